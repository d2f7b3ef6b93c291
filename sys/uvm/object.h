// Memory objects: anything whose pages can be mapped. Files, anonymous memory and devices each embed one as
// their first member and serve it with a table of pager operations (uvm/pager.h).
//
// The object's lock is reference-counted and may be shared with other objects. It guards the page tree and
// the owner-side state of every page in it.
#pragma once

#include "lib/list.h"
#include "lib/radix_tree.h"
#include "uvm/page.h"
#include "uvm/ubc_window.h"

struct pager_ops;
struct rwlock;

inline constexpr int UVM_OBJ_KERN = -2; // as a reference count: lives as long as the kernel

// The tags of the page tree.
inline constexpr unsigned UVM_PAGE_DIRTY_TAG = 0x1;     // the page's status is not clean
inline constexpr unsigned UVM_PAGE_WRITEBACK_TAG = 0x2; // it is being written

struct uvm_object {
    rwlock* lock;
    const pager_ops* ops;
    int npages;
    int refs;
    radix_tree pages; // by page number
    hlist<ubc_map, &ubc_map::object_link> windows;
};

// Without `own_lock` the object needs uvm_obj_setlock() before its first use.
void uvm_obj_init(uvm_object* obj, const pager_ops* ops, bool own_lock, int refs);

// Takes over the caller's hold on `lock`; null asks for a new one.
void uvm_obj_setlock(uvm_object* obj, rwlock* lock);
void uvm_obj_destroy(uvm_object* obj, bool free_lock);

// These lock the object themselves. `wired`, if given, collects the pages of [start, end) in order.
[[nodiscard]] int uvm_obj_wirepages(uvm_object* obj, voff_t start, voff_t end, pglist* wired);
void uvm_obj_unwirepages(uvm_object* obj, voff_t start, voff_t end);

inline bool uvm_obj_clean_p(const uvm_object* obj)
{
    return radix_tree_empty_tagged_tree_p(&obj->pages, UVM_PAGE_DIRTY_TAG);
}

inline bool uvm_obj_nowriteback_p(const uvm_object* obj)
{
    return radix_tree_empty_tagged_tree_p(&obj->pages, UVM_PAGE_WRITEBACK_TAG);
}

bool uvm_obj_page_dirty_p(const vm_page* pg);
void uvm_obj_page_set_dirty(vm_page* pg);
void uvm_obj_page_clear_dirty(vm_page* pg);
bool uvm_obj_page_writeback_p(const vm_page* pg);
void uvm_obj_page_set_writeback(vm_page* pg);
void uvm_obj_page_clear_writeback(vm_page* pg);

void uvm_object_printit(uvm_object* obj, bool full, print_function print);
