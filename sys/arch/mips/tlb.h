// The TLB. Each operation exists for the R3000 and for the R4000, and is reached through an entry stub.
#pragma once

#include "arch/mips/pte.h"

inline constexpr uint32_t KERNEL_ASID = 0;
inline constexpr uint32_t MIPS1_ASID_MAX = 63;
inline constexpr unsigned MIPS1_ASID_SHIFT = 6; // in EntryHi
inline constexpr uint32_t MIPS3_ASID_MAX = 255;

// The first entries are never replaced at random; a mapped u-area is wired into them.
inline constexpr unsigned MIPS1_TLB_WIRED = 8;
inline constexpr unsigned MIPS3_TLB_WIRED = 1;
inline constexpr unsigned MIPS1_TLB_INDEX_SHIFT = 8;

// On the R3000 the last wired entry maps the page of the processor's record once more, read-only, at the top
// of the address space beyond the kernel's map: the user refill handler reaches it there with one load, at an
// offset from the zero register. Its caches are physically indexed, so the two addresses of a word agree.
inline constexpr vaddr_t MIPS1_CPU_ALIAS = 0xfffff000;
inline constexpr unsigned MIPS1_TLB_CPU_ALIAS_INDEX = MIPS1_TLB_WIRED - 1;
static_assert(MIPS1_CPU_ALIAS >= VM_MAX_KERNEL_ADDRESS && MIPS1_TLB_CPU_ALIAS_INDEX >= UPAGES);

struct tlb_entry {
    uint32_t hi, lo0;
    uint32_t lo1, page_mask; // R4000 only
};

extern "C" {
uint32_t tlb_get_asid();
void tlb_set_asid(uint32_t asid);

// Whether an entry was written. The R4000 makes a new one only with `insert`.
int tlb_update_addr(vaddr_t va, uint32_t asid, pt_entry pte, bool insert);

void tlb_invalidate_addr(vaddr_t va, uint32_t asid);
void tlb_invalidate_asids(uint32_t low, uint32_t high);
void tlb_invalidate_globals();
void tlb_invalidate_all();

// Marks the identifiers from 1 to `limit` that have entries; returns how many were not marked before. Should
// that be `flush_at` or more, the entries of those identifiers go as well, found in the same pass.
unsigned tlb_record_asids(uint32_t* bitmap, uint32_t limit, unsigned flush_at);

void tlb_read_entry(unsigned index, tlb_entry* entry);
void tlb_write_entry(unsigned index, const tlb_entry* entry);
}

// Visits every mapping until `visit` returns false. Global ones have the kernel's identifier.
void tlb_walk(void* context, bool (*visit)(void* context, vaddr_t va, uint32_t asid, pt_entry pte));
