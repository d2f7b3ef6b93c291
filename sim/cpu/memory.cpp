// The long way to memory: segments, the TLB, the caches and the bus.
#include "cpu/cpu.h"

#include <cstring>

namespace decsim {

// A shortcut's context lies in the bits of its key that neither the page nor the alignment check uses.
static constexpr uint64_t context_user = 1 << 3;
// The ASID has at most eight bits, so it fits between the user bit and the page number: ASID 5 in
// user mode gives 5 << 4 | 8 = 0x58.
static constexpr unsigned context_asid_shift = 4;
// Lies above a 32-bit address. make_shortcut() builds its keys from context_, which lacks this
// bit, so a key that carries it matches no entry.
static constexpr uint64_t context_no_shortcuts = uint64_t(1) << 32;

static bool is_unmapped(uint32_t address) { return address >= kseg0 && address < kseg2; }

// Both contexts are copies of the ASID, the mode, the isolation and the watch, so a change to one
// of these takes effect only after a new call.
void cpu::update_context()
{
    context_ = tlb_.asid() << context_asid_shift | (user_mode_ ? context_user : 0);
    data_context_ = context_ | (isolated() || watch_ ? context_no_shortcuts : 0);
    code_page_ = no_page;
}

// Stores the host address minus the guest address, so that adding an address of the same page
// gives its host byte. Pages outside RAM get no shortcut, and with `stale_lines` there are none at
// all.
void cpu::make_shortcut(shortcut_table& table, uint32_t address, location at)
{
    if (at.physical < bus_.ram_size() && !config_.stale_lines)
        shortcut_for(table, address) = {(address & ~page_offset_mask) | context_,
                                        reinterpret_cast<uintptr_t>(bus_.ram() + at.physical) - address};
}

void cpu::drop_shortcuts(tlb::address_range range)
{
    // kseg0 and kseg1 bypass the TLB, so a change of entry cannot affect them.
    if (is_unmapped(range.base))
        return;
    for (uint32_t offset = 0; offset < std::min(range.size, shortcut_count * page_size); offset += page_size)
        shortcut_for(readable_, range.base + offset) = shortcut_for(writable_, range.base + offset) = {};
    code_page_ = no_page;
}

// Unlike translate(), this raises nothing, notes no fault and ignores mode, alignment and write
// permission, so a debugger-style access leaves the exception state alone.
std::optional<cpu::location> cpu::locate(uint32_t address) const
{
    if (is_unmapped(address))
        return location{address & unmapped_mask, address < kseg1};
    const tlb::translation t = tlb_.translate(address);
    return t.result == tlb::outcome::hit ? std::optional(location{t.physical, t.cached}) : std::nullopt;
}

bool cpu::translate(uint32_t address, unsigned size, access kind, location* at)
{
    const bool storing = kind == access::store;
    // The mask needs a size that is a power of two: for 4 bytes it is 3. This test precedes the
    // TLB, so a user access at or above kseg0 is an address error even where an entry maps it.
    if ((address & (size - 1)) || (user_mode_ && address >= kseg0)) {
        bad_address_ = address;
        return raise(storing ? exception_code::address_store : exception_code::address_load);
    }
    if (is_unmapped(address)) {
        *at = {address & unmapped_mask, address < kseg1};
        return true;
    }
    const tlb::translation t = tlb_.translate(address);
    if (t.result == tlb::outcome::hit && (t.writable || !storing)) {
        *at = {t.physical, t.cached};
        return true;
    }
    // The TLB's registers must hold the failing page before the handler runs. The address errors
    // above leave them as they were.
    bad_address_ = address;
    tlb_.note_fault(address);
    // A hit that comes this far is a store to a page whose entry does not allow writing.
    if (t.result == tlb::outcome::hit)
        return raise(exception_code::tlb_modified);
    const bool refill = t.result == tlb::outcome::miss && (config_.mips3 || address < kseg0);
    return raise(storing ? exception_code::tlb_store : exception_code::tlb_load, 0, refill);
}

bool cpu::fetch(uint32_t* word)
{
    if (observer_ && !observer_(pc_))
        return false;

    if (const shortcut* s = code_shortcut()) {
        if (!observer_)
            enter_code_page(*s);
        std::memcpy(word, reinterpret_cast<const void*>(s->to_host + pc_), sizeof *word);
        return true;
    }

    // A fetch that fails takes a cycle too, so time moves on even if the vector cannot be fetched either.
    location at;
    if (!translate(pc_, sizeof *word, access::fetch, &at)) {
        stall_ = 1;
        return false;
    }
    // Unsigned wrap-around lets one comparison check both ends of the ROM. Its code is not
    // executed: on_rom_entry() gets the offset instead, and no word is returned.
    if (at.physical - boot_rom < boot_rom_size) {
        note_side_effect();
        stall_ = 1;
        waiting_in_rom_ = true;
        on_rom_entry(at.physical - boot_rom);
        return false;
    }
    const auto value =
        uses_caches(at) ? caches_.fetch(pc_, at.physical) : bus_.read(at.physical, sizeof *word);
    if (!value) {
        stall_ = 1;
        return raise(exception_code::bus_fetch);
    }
    // Instruction fetches and data loads share the `readable_` table.
    make_shortcut(readable_, pc_, at);
    *word = *value;
    return true;
}

bool cpu::load(uint32_t address, unsigned size, uint64_t* value)
{
    location at;
    if (!translate(address, size, access::load, &at))
        return false;
    if (isolated() && at.cached) {
        *value = caches_.load_isolated(status_ & status::swap_caches, at.physical, size);
    } else if (uses_caches(at)) {
        *value = caches_.load(address, at.physical, size);
    } else {
        // A watched read from a place that cannot be polled may change a device, so it counts as a
        // side effect.
        if (watch_ && !bus_.can_poll(at.physical))
            note_side_effect();
        const auto answer = bus_.read(at.physical, size);
        if (!answer)
            return raise(exception_code::bus_data);
        *value = *answer;
        make_shortcut(readable_, address, at);
    }
    return true;
}

bool cpu::store(uint32_t address, unsigned size, uint64_t value)
{
    location at;
    if (!translate(address, size, access::store, &at))
        return false;
    if (watch_) {
        if (at.physical >= bus_.ram_size() || isolated())
            note_side_effect();
        else
            note_store(address);
    }
    if (isolated() && at.cached) {
        caches_.store_isolated(status_ & status::swap_caches, at.physical, size, value);
    } else if (uses_caches(at)) {
        caches_.store(address, at.physical, size, value);
    } else {
        bus_.write(at.physical, size, value);
        // A page enters `writable_` only after translate() has let a store through, so loading
        // from a write-protected page does not open it to stores.
        make_shortcut(writable_, address, at);
    }
    return true;
}

std::optional<uint8_t> cpu::peek(uint32_t address)
{
    const auto at = locate(address);
    // Reading some devices changes them, so those addresses give no value.
    if (!at || !bus_.can_poll(at->physical))
        return std::nullopt;
    return uses_caches(*at) ? caches_.peek(address, at->physical) : bus_.read(at->physical, 1);
}

bool cpu::poke(uint32_t address, uint8_t byte)
{
    const auto at = locate(address);
    if (!at || at->physical >= bus_.ram_size())
        return false;
    // The byte goes to the cache as well as to RAM, so that neither is left with the old value.
    if (uses_caches(*at))
        caches_.store(address, at->physical, 1, byte);
    bus_.write(at->physical, 1, byte);
    return true;
}

} // namespace decsim
