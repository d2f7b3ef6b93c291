// Page-table entries and the tables that hold them.
//
// An entry is the word that the TLB takes, plus two software bits. The R3000 and the R4000 lay it out
// differently; pte_format holds the bits of the running processor.
#pragma once

#include "arch/mips/param.h"

using pt_entry = uint32_t;

struct pte_layout {
    pt_entry valid;
    pt_entry dirty; // stores are allowed
    pt_entry global;
    pt_entry wired;     // software
    pt_entry read_only; // software; an entry with neither this nor `dirty` is waiting for its first store
    pt_entry cached, uncached, cache_mask;
    pt_entry frame_mask;
    unsigned frame_shift;    // from a physical address down to the frame field
    pt_entry invalid_kernel; // both halves of a global R4000 pair must say so, even the one not in use
};

inline constexpr pte_layout MIPS1_PTE = {
    .valid = 0x200,
    .dirty = 0x400,
    .global = 0x100,
    .wired = 0x2,
    .read_only = 0x1,
    .cached = 0,
    .uncached = 0x800,
    .cache_mask = 0x800,
    .frame_mask = 0xfffff000,
    .frame_shift = 0,
    .invalid_kernel = 0,
};

inline constexpr pte_layout MIPS3_PTE = {
    .valid = 0x2,
    .dirty = 0x4,
    .global = 0x1,
    .wired = 0x80000000,
    .read_only = 0x40000000,
    .cached = 0x18,
    .uncached = 0x10,
    .cache_mask = 0x38,
    .frame_mask = 0x3fffffc0,
    .frame_shift = 6,
    .invalid_kernel = 0x1,
};

inline constexpr pt_entry MIPS3_PTE_SOFTWARE = MIPS3_PTE.wired | MIPS3_PTE.read_only;

extern pte_layout pte_format;

inline bool pte_valid_p(pt_entry pte) { return pte & pte_format.valid; }
inline paddr_t pte_to_paddr(pt_entry pte, const pte_layout& format = pte_format)
{
    return (pte & format.frame_mask) << format.frame_shift;
}
inline pt_entry pte_from_paddr(paddr_t pa) { return trunc_page(pa) >> pte_format.frame_shift; }
inline pt_entry pte_with_caching(pt_entry pte, bool cached)
{
    return (pte & ~pte_format.cache_mask) | (cached ? pte_format.cached : pte_format.uncached);
}

// One page of entries covers a segment of 4 MB.
inline constexpr unsigned SEGMENT_SHIFT = 22;
inline constexpr size_t SEGMENT_SIZE = 1u << SEGMENT_SHIFT;
inline constexpr unsigned PTES_PER_PAGE = PAGE_SIZE / sizeof(pt_entry);
inline constexpr unsigned SEGTAB_SIZE = 512; // for one half of the address space

// The tables are all direct-mapped, so that walking them cannot miss in the TLB.
struct pmap_segtab {
    pt_entry* pages[SEGTAB_SIZE];
};

constexpr unsigned segment_index(vaddr_t va) { return (va >> SEGMENT_SHIFT) % SEGTAB_SIZE; }
constexpr unsigned pte_index(vaddr_t va) { return (va >> PAGE_SHIFT) % PTES_PER_PAGE; }

extern "C" pmap_segtab pmap_kern_segtab;
extern pmap_segtab pmap_empty_segtab; // stands in for the user's while a kernel thread runs
