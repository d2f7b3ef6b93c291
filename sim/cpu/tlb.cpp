/*
 * Translates mapped addresses through a table of entries and keeps the registers by which the
 * kernel manages it. Software fills the registers with write_register() and copies them into a
 * slot with write_entry(); translate() then matches an address and the current ASID against the
 * slots. After a failed translation note_fault() prepares the registers for the handler. One flag
 * chooses between the two register layouts, and the helpers for ASID and offset bits hide much of
 * the difference.
 */
#include "cpu/tlb.h"

namespace decsim {
namespace {

constexpr uint32_t probe_failed = 1u << 31;
constexpr uint32_t slot_mask = 63;

namespace r3000 {
constexpr unsigned index_shift = 8;
constexpr unsigned wired = 8;
constexpr unsigned asid_shift = 6;
constexpr uint32_t asid = 0xfc0;
constexpr uint32_t global = 0x100, valid = 0x200, dirty = 0x400, uncached = 0x800;
constexpr uint32_t lo_writable = 0xffffff00;
// The kernel owns the base and a fault fills in the rest. The shift turns a page number into an
// offset in a table of four-byte entries: address 0x3000, page 3, gives 0xc.
constexpr uint32_t context_base = 0xffe00000, context_page = 0x001ffffc;
constexpr unsigned context_shift = 10;
} // namespace r3000

namespace r4000 {
constexpr uint32_t asid = 0xff;
constexpr uint32_t global = 1, valid = 2, dirty = 4, cache_mode = 0x38, uncached = 0x10;
constexpr unsigned frame_shift = 6;
constexpr uint32_t lo_writable = 0x3fffffff;
constexpr uint32_t page_mask_writable = 0x01ffe000;
// Here the offset counts 16 bytes for each pair of pages: address 0x6000, pair 3, gives 0x30.
constexpr uint32_t context_base = 0xff800000, context_page = 0x007ffff0;
constexpr unsigned context_shift = 9;
} // namespace r4000

} // namespace

tlb::tlb(bool mips3) : mips3_(mips3)
{
    // Power-on contents are arbitrary. These match no mapped address.
    for (entry& e : entries_)
        e = {.hi = kseg1, .compared = ~offset_bits(0)};
}

uint32_t tlb::asid_bits() const { return mips3_ ? r4000::asid : r3000::asid; }

// The address bits that an entry does not compare. A MIPS III entry maps two pages, so a zero mask
// gives 0x1fff and a mask of 0x6000 gives 0x7fff.
uint32_t tlb::offset_bits(uint32_t page_mask) const
{
    return mips3_ ? page_mask | (2 * page_size - 1) : page_offset_mask;
}

unsigned tlb::asid() const { return (entry_hi_ & asid_bits()) >> (mips3_ ? 0 : r3000::asid_shift); }

// Counts down from the last slot and never picks a wired one: on the R3000 from 63 to 8. If every
// slot is wired the last is used, which also avoids a modulo by zero.
unsigned tlb::random(uint64_t cycle) const
{
    const unsigned wired = mips3_ ? wired_ : r3000::wired;
    return wired < size() ? size() - 1 - cycle % (size() - wired) : size() - 1;
}

// If several entries match, the lowest slot wins.
const tlb::entry* tlb::find(uint32_t hi) const
{
    for (unsigned slot = 0; slot < size(); slot++)
        if (!((entries_[slot].hi ^ hi) & entries_[slot].compared))
            return &entries_[slot];
    return nullptr;
}

tlb::translation tlb::translate(uint32_t address) const
{
    const entry* e = find((address & ~page_offset_mask) | (entry_hi_ & asid_bits()));
    if (!e)
        return {outcome::miss};
    if (!mips3_) {
        const uint32_t lo = e->lo[0];
        return {lo & r3000::valid ? outcome::hit : outcome::invalid,
                (lo & ~page_offset_mask) | (address & page_offset_mask), bool(lo & r3000::dirty),
                !(lo & r3000::uncached)};
    }
    // Half of the pair's span. For the smallest pages this is 0xfff, and address bit 0x1000
    // chooses the odd page.
    const uint32_t within_page = offset_bits(e->page_mask) >> 1;
    const uint32_t lo = e->lo[bool(address & (within_page + 1))];
    const uint32_t frame = (lo >> r4000::frame_shift) * page_size;
    return {lo & r4000::valid ? outcome::hit : outcome::invalid,
            (frame & ~within_page) | (address & within_page), bool(lo & r4000::dirty),
            (lo & r4000::cache_mode) != r4000::uncached};
}

// Leaves the ASID in place, so a refill handler can write an entry for the failing page without
// setting `entry_hi_` itself.
void tlb::note_fault(uint32_t address)
{
    entry_hi_ = (address & ~offset_bits(0)) | (entry_hi_ & asid_bits());
    if (mips3_)
        context_ = (context_ & r4000::context_base) | (address >> r4000::context_shift & r4000::context_page);
    else
        context_ = (context_ & r3000::context_base) | (address >> r3000::context_shift & r3000::context_page);
}

uint32_t tlb::read_register(cop0_register reg) const
{
    switch (reg) {
    case cop0_register::index:
        return index_;
    case cop0_register::entry_lo0:
        return entry_lo_[0];
    case cop0_register::entry_lo1:
        return entry_lo_[1];
    case cop0_register::context:
        return context_;
    case cop0_register::page_mask:
        return page_mask_;
    case cop0_register::wired:
        return wired_;
    case cop0_register::entry_hi:
        return entry_hi_;
    default:
        return 0;
    }
}

void tlb::write_register(cop0_register reg, uint32_t value)
{
    const uint32_t context_base = mips3_ ? r4000::context_base : r3000::context_base;
    switch (reg) {
    case cop0_register::index:
        // Writing cannot change the probe's failure flag. Slot 5 is written as 5 on MIPS III and
        // as 0x500 on the R3000.
        index_ = (index_ & probe_failed) | (value & slot_mask << (mips3_ ? 0 : r3000::index_shift));
        break;
    case cop0_register::entry_lo0:
        entry_lo_[0] = value & (mips3_ ? r4000::lo_writable : r3000::lo_writable);
        break;
    case cop0_register::entry_lo1:
        entry_lo_[1] = mips3_ ? value & r4000::lo_writable : 0;
        break;
    case cop0_register::context:
        context_ = (value & context_base) | (context_ & ~context_base);
        break;
    case cop0_register::page_mask:
        page_mask_ = mips3_ ? value & r4000::page_mask_writable : 0;
        break;
    case cop0_register::wired:
        wired_ = mips3_ ? value & slot_mask : 0;
        break;
    case cop0_register::entry_hi:
        entry_hi_ = value & (~offset_bits(0) | asid_bits());
        break;
    default:
        break;
    }
}

// The six-bit field can exceed the 48 slots of the R4000. The remainder keeps it in the table: 50
// becomes 2.
unsigned tlb::indexed_slot() const
{
    return (index_ >> (mips3_ ? 0 : r3000::index_shift) & slot_mask) % size();
}

// Success clears the failure flag; failure sets it and keeps the old slot number.
void tlb::probe()
{
    if (const entry* e = find(entry_hi_))
        index_ = uint32_t(e - entries_.data()) << (mips3_ ? 0 : r3000::index_shift);
    else
        index_ |= probe_failed;
}

void tlb::read_indexed()
{
    const entry& e = entries_[indexed_slot()];
    // This replaces the current ASID too, so contexts derived from asid() are out of date
    // afterwards.
    entry_hi_ = e.hi;
    entry_lo_[0] = e.lo[0];
    entry_lo_[1] = e.lo[1];
    page_mask_ = e.page_mask;
}

void tlb::write_entry(unsigned slot)
{
    entry& e = entries_[slot];
    e = {.hi = entry_hi_ & ~page_mask_,
         .compared = ~offset_bits(page_mask_),
         .page_mask = page_mask_,
         .lo = {entry_lo_[0], entry_lo_[1]}};
    // A MIPS III entry is global only if both halves say so. Otherwise the ASID is compared and
    // the bit is cleared in both.
    const bool global = mips3_ ? e.lo[0] & e.lo[1] & r4000::global : e.lo[0] & r3000::global;
    if (global)
        return;
    e.compared |= asid_bits();
    if (mips3_)
        for (uint32_t& lo : e.lo)
            lo &= ~r4000::global;
}

// Describes the entry as it stands, so the range of an entry about to be replaced has to be asked
// for before write_entry().
tlb::address_range tlb::mapped_by(unsigned slot) const
{
    const uint32_t offsets = offset_bits(entries_[slot].page_mask);
    return {entries_[slot].hi & ~offsets, offsets + 1};
}

} // namespace decsim
