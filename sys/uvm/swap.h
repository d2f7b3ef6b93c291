// Swap space: the devices and files that are turned on form one range of page-sized slots, counted from 1.
#pragma once

#include "abi/swap.h"
#include "kern/exec/sysent.h"
#include "kern/sync/rwlock.h"
#include "uvm/types.h"

// The first of *nslots consecutive slots, or SWSLOT_NONE. With `fewer_ok` it may lower *nslots.
[[nodiscard]] int uvm_swap_alloc(int* nslots, bool fewer_ok);
void uvm_swap_free(int slot, int nslots);

// These take slots out of use for good: after a failed write, and after a failed read, which loses the pages.
void uvm_swap_retire(int slot, int nslots);
void uvm_swap_markbad(int slot, int nslots);

bool uvm_swapisfull();

// On busy pages. A write without PGF_SYNCIO ends in uvm_aio_aiodone_pages(), even when it cannot be started.
[[nodiscard]] int uvm_swap_get(vm_page* pg, int slot, int flags);
int uvm_swap_put(int slot, vm_page** pages, int npages, int flags);

// Pages in what anonymous objects keep in the slots [start, end); true if that failed.
bool uao_swap_off(int start, int end);

// Keeps the set of devices steady.
void swapsys_lock(rw_op op);
void swapsys_unlock();

// With that lock: copies out up to `count` records of `size` bytes, each made by `convert` if one is given.
using swap_stat_converter = void (*)(void* record, const swap_stat_entry* from);
[[nodiscard]] int uvm_swap_stats(user_ptr<void> records, int count, swap_stat_converter convert, size_t size,
                                 syscall_result& result);

// The commands for older records. They answer ENOSYS until a compatibility module sets them.
using swap_stats_hook = int (*)(user_ptr<void> records, int count, syscall_result& result);
extern swap_stats_hook uvm_swap_stats13, uvm_swap_stats50;
