// Private to the virtual-memory system: what pagers, loans and wiring need of the fault handler.
#pragma once

#include "uvm/amap.h"

// Where a fault is. The last three are valid while the map stays read-locked, or keeps its version.
// A brace initialiser clears what it does not name; the fault handler's own record leaves the look-up's
// results unset until the look-up makes them.
struct uvm_faultinfo {
    vm_map* orig_map;
    vaddr_t va;  // of the page
    vm_map* map; // orig_map, or the submap that has the entry
    vm_map_entry* entry;
    unsigned version;
};

// Locks the map and finds the entry; if there is none, nothing is left locked.
[[nodiscard]] bool uvmfault_lookup(uvm_faultinfo* ufi, rw_op op);

// Any of the three may be null.
void uvmfault_unlockall(uvm_faultinfo* ufi, vm_amap* amap, uvm_object* obj);

// Makes an anon's page resident and not busy. On success the locks are as they were, as they are with ENOLCK:
// the amap must be write-locked for this. On any other error all are released; ERESTART asks for another try.
[[nodiscard]] int uvmfault_anonget(uvm_faultinfo* ufi, vm_amap* amap, vm_anon* anon);

// A wired page and a hold on its owner: it stays in place whatever becomes of the mapping. uvm_fault_pin()
// (uvm.h) makes one.
struct uvm_page_pin {
    uvm_voaddr owner;
    vm_page* page; // null for device memory, which needs no pinning
};

// Unwires the page, and leaves pin->owner for uvm_voaddr_release().
void uvm_page_unpin(uvm_page_pin* pin, bool written);

// These take the hold; the anon is locked.
uvm_voaddr uvm_voaddr_of(vm_anon* anon);
uvm_voaddr uvm_voaddr_of(uvm_object* obj, voff_t offset);

// After a pager has answered EAGAIN.
void uvm_pause_for_pager(const char* wmesg);
