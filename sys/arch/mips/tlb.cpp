// The TLB operations of both processor families.
//
// They borrow EntryHi, which also holds the current identifier, so they run with interrupts off and touch no
// memory that could miss.
#include "arch/mips/tlb.h"

#include "arch/mips/options.h"
#include "lib/default_ops.h"

extern "C" {
void mips1_cpu_switch_resume(lwp*);
void mips3_cpu_switch_resume(lwp*);
void mips1_lwp_trampoline();
void mips1_tlb_set_asid(uint32_t asid);
void mips3_lwp_trampoline();
}

namespace {

class borrowed_tlb {
    interrupts_off quiet;
    cp0_saved<CP0_ENTRY_HI> hi;
};

[[gnu::always_inline]] inline void tlb_read() { asm volatile("tlbr\n nop\n nop\n nop"); }
[[gnu::always_inline]] inline void tlb_write_indexed() { asm volatile("tlbwi\n nop" ::: "memory"); }
[[gnu::always_inline]] inline void tlb_write_random() { asm volatile("tlbwr\n nop" ::: "memory"); }

// On a match, Index names the entry.
[[gnu::always_inline]] inline bool tlb_probe(uint32_t hi)
{
    cp0_write<CP0_ENTRY_HI>(hi);
    asm volatile("tlbp\n nop\n nop");
    return int32_t(cp0_read<CP0_INDEX>()) >= 0;
}

// The two families differ in these few steps; the walks over the whole TLB below are common.
struct r3000 {
    static constexpr uint32_t ASID_FIELD = MIPS1_ASID_MAX << MIPS1_ASID_SHIFT;
    static constexpr pt_entry GLOBAL = MIPS1_PTE.global;
    static constexpr cp0_register GLOBAL_REGISTER = CP0_ENTRY_LO0;

    using borrowed_for_reading = borrowed_tlb;

    static unsigned first_random() { return MIPS1_TLB_WIRED; }
    static void select(unsigned index) { cp0_write<CP0_INDEX>(index << MIPS1_TLB_INDEX_SHIFT); }
    static uint32_t entry_hi(vaddr_t va, uint32_t asid)
    {
        return trunc_page(va) | field_put(asid, ASID_FIELD);
    }

    // An unmapped address is never looked up.
    static void invalidate_selected(unsigned = 0)
    {
        cp0_write<CP0_ENTRY_HI>(MIPS_KSEG0_START);
        cp0_write<CP0_ENTRY_LO0>(0);
        tlb_write_indexed();
    }
};

struct r4000 {
    static constexpr uint32_t ASID_FIELD = bits(7, 0);
    static constexpr pt_entry GLOBAL = MIPS3_PTE.global;
    static constexpr cp0_register GLOBAL_REGISTER = CP0_ENTRY_LO1;
    static constexpr size_t PAIR_SIZE = 2 * PAGE_SIZE;

    class borrowed_for_reading : borrowed_tlb {
        cp0_saved<CP0_PAGE_MASK> page_mask;
    };

    static unsigned first_random() { return mips3_cp0_wired_read(); }
    static void select(unsigned index) { cp0_write<CP0_INDEX>(index); }
    static uint32_t entry_hi(vaddr_t va, uint32_t asid) { return rounddown2(va, PAIR_SIZE) | asid; }
    static bool odd_page(vaddr_t va) { return va & PAGE_SIZE; }

    // Two entries for one address would shut this TLB down, so each index has its own.
    static void invalidate_selected(unsigned index)
    {
        cp0_write<CP0_ENTRY_HI>(MIPS_KSEG0_START + index * PAIR_SIZE);
        cp0_write<CP0_ENTRY_LO0>(0);
        cp0_write<CP0_ENTRY_LO1>(0);
        cp0_write<CP0_PAGE_MASK>(0);
        tlb_write_indexed();
    }

    static void set_half(bool odd, pt_entry lo)
    {
        if (odd)
            cp0_write<CP0_ENTRY_LO1>(lo);
        else
            cp0_write<CP0_ENTRY_LO0>(lo);
    }
};

template <typename Family>
uint32_t get_asid()
{
    return field_get(cp0_read<CP0_ENTRY_HI>(), Family::ASID_FIELD);
}

// The identifier alone changes: the rest of EntryHi stays as it was.
template <typename Family>
void set_asid(uint32_t asid)
{
    const uint32_t hi = cp0_read<CP0_ENTRY_HI>();
    cp0_write<CP0_ENTRY_HI>((hi & ~Family::ASID_FIELD) | field_put(asid, Family::ASID_FIELD));
}

// Calls visit(index, asid) for each entry of a user space, with that entry selected and the TLB borrowed.
template <typename Family, typename Visit>
void for_each_private_entry(Visit visit)
{
    typename Family::borrowed_for_reading borrowed;
    const unsigned entries = mips_options.tlb_entries;
    for (unsigned index = Family::first_random(); index < entries; index++) {
        Family::select(index);
        tlb_read();
        if (!(cp0_read<Family::GLOBAL_REGISTER>() & Family::GLOBAL))
            visit(index, get_asid<Family>());
    }
}

template <typename Family>
void invalidate_asids(uint32_t low, uint32_t high)
{
    for_each_private_entry<Family>([=](unsigned index, uint32_t asid) {
        if (asid >= low && asid <= high)
            Family::invalidate_selected(index);
    });
}

// The entries to flush are listed as the walk goes, so that the flush reads none of them again.
template <typename Family>
unsigned record_asids(uint32_t* bitmap, uint32_t limit, unsigned flush_at)
{
    static constexpr unsigned MOST_ENTRIES = 64;
    uint8_t owned[MOST_ENTRIES];
    unsigned owned_count = 0, found = 0;
    typename Family::borrowed_for_reading borrowed;
    const unsigned entries = mips_options.tlb_entries;
    KASSERT(entries <= MOST_ENTRIES);
    for (unsigned index = Family::first_random(); index < entries; index++) {
        Family::select(index);
        tlb_read();
        if (cp0_read<Family::GLOBAL_REGISTER>() & Family::GLOBAL)
            continue;
        const uint32_t asid = get_asid<Family>();
        if (asid > limit)
            continue;
        owned[owned_count++] = uint8_t(index); // the kernel's identifier has none of its own to lose
        if (!bitmap_test(bitmap, asid)) {
            bitmap_set(bitmap, asid);
            found++;
        }
    }
    if (found >= flush_at) {
        for (unsigned i = 0; i < owned_count; i++) {
            Family::select(owned[i]);
            Family::invalidate_selected(owned[i]);
        }
    }
    return found;
}

template <typename Family>
void invalidate_from(unsigned first)
{
    typename Family::borrowed_for_reading borrowed;
    for (unsigned index = first; index < mips_options.tlb_entries; index++) {
        Family::select(index);
        Family::invalidate_selected(index);
    }
}

void mips1_tlb_invalidate_all() { invalidate_from<r3000>(0); }
void mips3_tlb_invalidate_all() { invalidate_from<r4000>(r4000::first_random()); }

int mips3_tlb_update_addr(vaddr_t va, uint32_t asid, pt_entry pte, bool insert)
{
    borrowed_tlb borrowed;
    bool odd = r4000::odd_page(va);
    if (tlb_probe(r4000::entry_hi(va, asid))) {
        tlb_read();
        r4000::set_half(odd, pte & ~MIPS3_PTE_SOFTWARE);
        tlb_write_indexed();
        return true;
    }
    if (insert) {
        r4000::set_half(odd, pte & ~MIPS3_PTE_SOFTWARE);
        r4000::set_half(!odd, pte & MIPS3_PTE.global);
        tlb_write_random();
    }
    return insert;
}

// The opening of the two sequences below: interrupts off, then the EntryHi to keep read and the probe's one
// put together in the slots that the no-operations of borrowed_tlb and tlb_probe() would leave empty, the
// probe two instructions after the write of EntryHi and the read of Index two after the probe. `after_hi` and
// `after_probe` fill a slot each; the instruction after the read of Index must not use it.
#define MIPS1_PROBE(after_hi, after_probe)                                                                   \
    "       mfc0    %[status], $12\n"                                                                        \
    "       mtc0    $0, $12\n"                                                                               \
    "       sll     %[asid], %[asid], 6\n"                                                                   \
    "       li      %[page_mask], -4096\n"                                                                   \
    "       mfc0    %[saved_hi], $10\n"                                                                      \
    "       and     %[va], %[va], %[page_mask]\n"                                                            \
    "       andi    %[asid], %[asid], 0xfc0\n"                                                               \
    "       or      %[va], %[va], %[asid]\n"                                                                 \
    "       mtc0    %[va], $10\n"                                                                            \
    "       " after_hi "\n"                                                                                  \
    "       nop\n"                                                                                           \
    "       tlbp\n"                                                                                          \
    "       " after_probe "\n"                                                                               \
    "       nop\n"                                                                                           \
    "       mfc0    %[index], $0\n"

// The close: EntryHi back before interrupts come on again. A return follows, and nothing after it depends on
// the status.
#define MIPS1_GIVE_BACK                                                                                      \
    "       mtc0    %[saved_hi], $10\n"                                                                      \
    "       nop\n"                                                                                           \
    "       nop\n"                                                                                           \
    "       mtc0    %[status], $12\n"

static_assert(CP0_STATUS == 12 && CP0_ENTRY_HI == 10 && CP0_INDEX == 0 && CP0_ENTRY_LO0 == 2);
static_assert(r3000::ASID_FIELD == 0xfc0 && MIPS1_ASID_SHIFT == 6 && MIPS_KSEG0_START == 0x80000000);

// borrowed_tlb, tlb_probe() and the writes in one sequence: every fault that maps a page comes here. EntryLo
// is written in the delay of the read of Index, which leaves the branch and its delay slot between that write
// and the TLB write; each TLB write is followed by one instruction before EntryHi is put back, as
// tlb_write_indexed() and tlb_write_random() leave one.
int mips1_tlb_update_addr(vaddr_t va, uint32_t asid, pt_entry pte, bool)
{
    uint32_t status, saved_hi, index, page_mask, written;
    // clang-format off
    asm volatile(".set push\n"
                 ".set noreorder\n"
                 MIPS1_PROBE("sltu    %[written], $0, %[pte]", "nop")
                 "       mtc0    %[pte], $2\n"
                 "       bltz    %[index], 1f\n"
                 "        nop\n"
                 "       tlbwi\n"
                 "       b       2f\n"
                 "        li     %[written], 1\n"
                 "1:     beqz    %[written], 2f\n"
                 "        nop\n"
                 "       tlbwr\n"
                 "       nop\n"
                 "2:\n"
                 MIPS1_GIVE_BACK
                 ".set pop"
                 : [status] "=&r"(status), [saved_hi] "=&r"(saved_hi), [index] "=&r"(index),
                   [page_mask] "=&r"(page_mask), [written] "=&r"(written), [va] "+r"(va), [asid] "+r"(asid)
                 : [pte] "r"(pte)
                 : "memory");
    // clang-format on
    return written;
}

// The same for every unmapped page, with the invalidation's own EntryHi made in the probe's slot.
void mips1_tlb_invalidate_addr(vaddr_t va, uint32_t asid)
{
    uint32_t status, saved_hi, index, page_mask;
    // clang-format off
    asm volatile(".set push\n"
                 ".set noreorder\n"
                 MIPS1_PROBE("nop", "lui     %[page_mask], 0x8000")
                 "       nop\n"
                 "       bltz    %[index], 1f\n"
                 "        nop\n"
                 "       mtc0    %[page_mask], $10\n"
                 "       nop\n"
                 "       nop\n"
                 "       mtc0    $0, $2\n"
                 "       nop\n"
                 "       nop\n"
                 "       tlbwi\n"
                 "       nop\n"
                 "1:\n"
                 MIPS1_GIVE_BACK
                 ".set pop"
                 : [status] "=&r"(status), [saved_hi] "=&r"(saved_hi), [index] "=&r"(index),
                   [page_mask] "=&r"(page_mask), [va] "+r"(va), [asid] "+r"(asid)
                 :
                 : "memory");
    // clang-format on
}

void mips3_tlb_invalidate_addr(vaddr_t va, uint32_t asid)
{
    borrowed_tlb borrowed;
    if (!tlb_probe(r4000::entry_hi(va, asid)))
        return;
    tlb_read();
    bool odd = r4000::odd_page(va);
    pt_entry other = odd ? cp0_read<CP0_ENTRY_LO0>() : cp0_read<CP0_ENTRY_LO1>();
    if (other & MIPS3_PTE.valid) {
        r4000::set_half(odd, other & MIPS3_PTE.global);
        tlb_write_indexed();
    } else {
        r4000::invalidate_selected(cp0_read<CP0_INDEX>());
    }
}

// The caller's record is touched outside the borrowed section: it may lie in mapped memory.
void mips1_tlb_read_entry(unsigned index, tlb_entry* entry)
{
    *entry = [index] {
        borrowed_tlb borrowed;
        r3000::select(index);
        tlb_read();
        return tlb_entry{cp0_read<CP0_ENTRY_HI>(), cp0_read<CP0_ENTRY_LO0>(), 0, 0};
    }();
}

void mips3_tlb_read_entry(unsigned index, tlb_entry* entry)
{
    *entry = [index] {
        r4000::borrowed_for_reading borrowed;
        r4000::select(index);
        tlb_read();
        return tlb_entry{cp0_read<CP0_ENTRY_HI>(), cp0_read<CP0_ENTRY_LO0>(), cp0_read<CP0_ENTRY_LO1>(),
                         cp0_read<CP0_PAGE_MASK>()};
    }();
}

void mips1_tlb_write_entry(unsigned index, const tlb_entry* record)
{
    const tlb_entry entry = *record;
    borrowed_tlb borrowed;
    r3000::select(index);
    cp0_write<CP0_ENTRY_HI>(entry.hi);
    cp0_write<CP0_ENTRY_LO0>(entry.lo0);
    tlb_write_indexed();
}

void mips3_tlb_write_entry(unsigned index, const tlb_entry* record)
{
    const tlb_entry entry = *record;
    r4000::borrowed_for_reading borrowed;
    r4000::select(index);
    cp0_write<CP0_ENTRY_HI>(entry.hi);
    cp0_write<CP0_ENTRY_LO0>(entry.lo0);
    cp0_write<CP0_ENTRY_LO1>(entry.lo1);
    if (entry.page_mask != 0)
        cp0_write<CP0_PAGE_MASK>(entry.page_mask);
    tlb_write_indexed();
}

} // namespace

static uint32_t mips1_tlb_get_asid() { return get_asid<r3000>(); }
static uint32_t mips3_tlb_get_asid() { return get_asid<r4000>(); }

constinit const mips_jump_vector mips1_locore_vec = {
    .cpu_switch_resume = mips1_cpu_switch_resume,
    .lwp_trampoline = mips1_lwp_trampoline,
    .wbflush = mips1_wbflush,
    .tlb_get_asid = mips1_tlb_get_asid,
    .tlb_set_asid = mips1_tlb_set_asid,
    .tlb_invalidate_asids = invalidate_asids<r3000>,
    .tlb_invalidate_addr = mips1_tlb_invalidate_addr,
    .tlb_invalidate_globals = voidop,
    .tlb_invalidate_all = mips1_tlb_invalidate_all,
    .tlb_record_asids = record_asids<r3000>,
    .tlb_update_addr = mips1_tlb_update_addr,
    .tlb_read_entry = mips1_tlb_read_entry,
    .tlb_write_entry = mips1_tlb_write_entry,
};

constinit const mips_jump_vector mips3_locore_vec = {
    .cpu_switch_resume = mips3_cpu_switch_resume,
    .lwp_trampoline = mips3_lwp_trampoline,
    .wbflush = mips3_wbflush,
    .tlb_get_asid = mips3_tlb_get_asid,
    .tlb_set_asid = set_asid<r4000>,
    .tlb_invalidate_asids = invalidate_asids<r4000>,
    .tlb_invalidate_addr = mips3_tlb_invalidate_addr,
    .tlb_invalidate_globals = voidop,
    .tlb_invalidate_all = mips3_tlb_invalidate_all,
    .tlb_record_asids = record_asids<r4000>,
    .tlb_update_addr = mips3_tlb_update_addr,
    .tlb_read_entry = mips3_tlb_read_entry,
    .tlb_write_entry = mips3_tlb_write_entry,
};

void tlb_walk(void* context, bool (*visit)(void* context, vaddr_t va, uint32_t asid, pt_entry pte))
{
    const size_t span = cpu_is_mips3() ? r4000::PAIR_SIZE : PAGE_SIZE;
    for (unsigned index = 0; index < mips_options.tlb_entries; index++) {
        tlb_entry entry;
        tlb_read_entry(index, &entry);
        uint32_t asid = field_get(entry.hi, cpu_is_mips3() ? r4000::ASID_FIELD : r3000::ASID_FIELD);
        vaddr_t va = rounddown2(entry.hi, span);
        const pt_entry halves[] = {entry.lo0, entry.lo1};
        for (pt_entry lo : halves) {
            if (lo != 0 && !visit(context, va, lo & pte_format.global ? KERNEL_ASID : asid, lo))
                return;
            va += PAGE_SIZE;
        }
    }
}
