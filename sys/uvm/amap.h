// Anonymous memory. An anon stands for one page of it, resident or in swap; an amap is the array of anons
// behind one or more map entries.
//
// Copy-on-write works at both levels: entries share an amap until one of them writes, and the copies of the
// amap then share each anon until that page is written. Amaps that share anons share their lock, which guards
// the anons as well.
#pragma once

#include "uvm/map.h"
#include "uvm/page.h"

struct vm_anon {
    rwlock* lock;  // its amaps'
    int refs;      // amap slots; above 1, a write must copy it
    int holds;     // keep it alive without making it shared; each also holds the lock object
    vm_page* page; // null when it is only in swap
    int swslot;
};

// vm_amap::flags
inline constexpr int AMAP_SHARED = 0x1;  // its entries are meant to see each other's writes
inline constexpr int AMAP_SWAPOFF = 0x4; // swap-off is at work in it, and will wipe it out if need be

// An amap of this many slots or fewer keeps them in its own record, and needs no second allocation.
inline constexpr int AMAP_INLINE_SLOTS = 1;

struct vm_amap {
    rwlock* lock;
    int refs;
    int flags;
    int maxslots; // the length of the slot arrays and of the per-page references
    int nslots;   // the slots that the entries cover, at most maxslots
    int nused;
    vm_anon** anons; // by slot
    int* used;       // the slots that hold an anon, in no order
    int* used_index; // where in `used` such a slot is listed

    // For each slot, the references that cover it, so that unmapping a part frees that part. Null as long as
    // they all cover the same slots; amap_pp_untracked() when there was no memory for them. Kept as runs: a
    // run of one slot holds its reference + 1 at that slot, a longer one -(reference + 1) at its first slot
    // and its length at the next. Every slot belongs to exactly one run; the other words mean nothing.
    int* page_refs;
    list_link<vm_amap> link;
    alignas(vm_anon*) unsigned char inline_slots[AMAP_INLINE_SLOTS * (sizeof(vm_anon*) + 2 * sizeof(int))];
};

void uvm_anon_init();
vm_anon* uvm_analloc(); // never sleeps

// With the anon write-locked. The last one to let go frees the anon and its page or swap slot.
void uvm_anon_unref(vm_anon* anon);
void uvm_anon_dropswap(vm_anon* anon);

// Finishes off an anon that was freed while its page was busy, and unlocks it.
void uvm_anon_release(vm_anon* anon);

// A hold is taken with the anon locked, and dropped without.
void uvm_anon_hold(vm_anon* anon);
void uvm_anon_drop_hold(vm_anon* anon);

// For amap_ref(), besides AMAP_SHARED: the new reference covers less than the one it is made from.
inline constexpr int AMAP_PARTIAL = 0x2;

inline constexpr int AMAP_EXTEND_FORWARDS = 0x1;
inline constexpr int AMAP_NOWAIT = 0x2;
inline constexpr int AMAP_COPY_NOCHUNK = 0x4;
inline constexpr int AMAP_COPY_NOMERGE = 0x8;

void uvm_amap_init();

// Whether a program may have the kernel make an amap of this size on request.
bool amap_size_reasonable(vsize_t size);

// These lock the amap themselves.
vm_amap* amap_alloc(vsize_t size, vsize_t padding, int flags);
// One reference more over `size` bytes from the reference's slot. With AMAP_PARTIAL it covers a part of the
// reference that begins at slot `whole`: until references first differ in what they cover, each covers the
// slots from its first to the end of those in use, so the per-page counts start from that one's.
void amap_ref(const vm_aref& aref, vsize_t size, int flags, int whole);
void amap_unref(const vm_aref& aref, vsize_t size, uvm_pagefree_batch& freed); // the pages it frees go there
void amap_splitref(const vm_aref& front, vm_aref* back, vsize_t offset);
void amap_cow_now(vm_map_entry* entry);

// Makes room in an amap that only this entry refers to. Forwards the slots keep their numbers; backwards the
// entry's may move to the end of the arrays, its offset with them. E2BIG: better start another.
[[nodiscard]] int amap_extend(vm_map_entry* entry, vsize_t size, int flags);

// Gives an entry that needs one an amap of its own, at least for [start, end); it may clip or merge the
// entry. With AMAP_NOWAIT it may leave the entry still in need.
void amap_copy(vm_map* map, vm_map_entry* entry, int flags, vaddr_t start, vaddr_t end);

// Pages in the anons that use the swap slots [start, end); true if that failed.
bool amap_swap_off(int start, int end);

// With the amap locked. Offsets are in bytes from the start of the entry.
inline int amap_slot(const vm_aref& aref, vsize_t offset) { return aref.pageoff + atop(offset); }
inline vm_anon** amap_lookups(const vm_aref& aref, vsize_t offset)
{
    return &aref.amap->anons[amap_slot(aref, offset)];
}

inline vm_anon* amap_lookup(const vm_aref& aref, vsize_t offset) { return *amap_lookups(aref, offset); }

// The per-page references, with the amap locked. amap_pp_establish() starts them, without sleeping, for an
// amap that has none: slots before `offset` with reference 0, the rest with the amap's reference count.
// amap_pp_adjref() adds `delta` over `length` slots from `slot`; the anons of a run that no reference covers
// any more are dropped, their pages into `freed`.
inline int* amap_pp_untracked() { return reinterpret_cast<int*>(~uintptr_t{0}); }
void amap_pp_establish(vm_amap* amap, int offset);
void amap_pp_adjref(vm_amap* amap, int slot, int length, int delta, uvm_pagefree_batch& freed);

// Puts an anon into an empty slot and lists the slot as used.
inline void amap_fill_slot(vm_amap* amap, int slot, vm_anon* anon)
{
    amap->anons[slot] = anon;
    amap->used_index[slot] = amap->nused;
    amap->used[amap->nused++] = slot;
}

// amap_add() in place of an anon, or into an empty slot, which every fault of anonymous memory does: in line,
// with the slot that the fault has looked up.
void amap_add(const vm_aref& aref, vsize_t offset, vm_anon* anon, bool replace);
inline void amap_add_new(vm_amap* amap, int slot, vm_anon* anon) { amap_fill_slot(amap, slot, anon); }
void amap_unadd(const vm_aref& aref, vsize_t offset);
void amap_share_protect(vm_map_entry* entry, vm_prot_t prot);
