// Physical segments: the runs of page frames that make up managed memory, sorted by address.
//
// The machine layer loads them, and may take frames off their ends, before uvm_page_init(); they never change
// afterwards. A handle is an index, so removing a segment renumbers those after it. All numbers here are page
// frame numbers.
#pragma once

#include "uvm/types.h"

using uvm_physseg_t = int;

inline constexpr uvm_physseg_t UVM_PHYSSEG_NONE = -1;

void uvm_physseg_init();
void uvm_page_physload(paddr_t start, paddr_t end, paddr_t avail_start, paddr_t avail_end, int free_list);
bool uvm_physseg_plug(paddr_t start, size_t pages, uvm_physseg_t* seg);
bool uvm_physseg_unplug(paddr_t start, size_t pages);

// These steal one page and store its physical address.
bool uvm_page_physunload(uvm_physseg_t seg, int free_list, paddr_t* pa);
bool uvm_page_physunload_force(uvm_physseg_t seg, int free_list, paddr_t* pa);

uvm_physseg_t uvm_physseg_find(paddr_t frame, psize_t* offset);
bool uvm_physseg_valid_p(uvm_physseg_t seg);
uvm_physseg_t uvm_physseg_get_first();
uvm_physseg_t uvm_physseg_get_last();
uvm_physseg_t uvm_physseg_get_next(uvm_physseg_t seg);
uvm_physseg_t uvm_physseg_get_prev(uvm_physseg_t seg);

// All ones for a handle that is not valid.
paddr_t uvm_physseg_get_start(uvm_physseg_t seg);
paddr_t uvm_physseg_get_end(uvm_physseg_t seg);
paddr_t uvm_physseg_get_avail_start(uvm_physseg_t seg);
paddr_t uvm_physseg_get_avail_end(uvm_physseg_t seg);
paddr_t uvm_physseg_get_highest_frame();

vm_page* uvm_physseg_get_pg(uvm_physseg_t seg, paddr_t index);
int uvm_physseg_get_free_list(uvm_physseg_t seg);
unsigned uvm_physseg_get_start_hint(uvm_physseg_t seg);
bool uvm_physseg_set_start_hint(uvm_physseg_t seg, unsigned hint);

// For uvm_page_init(): shares a slab of page records out among the segments.
void uvm_physseg_seg_chomp_slab(uvm_physseg_t seg, vm_page* slab, size_t count);
vm_page* uvm_physseg_seg_alloc_from_slab(uvm_physseg_t seg, size_t pages);
void uvm_physseg_init_seg(uvm_physseg_t seg, vm_page* records);
