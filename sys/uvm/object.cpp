// What all memory objects have in common.
#include "uvm/object.h"

#include "uvm/state.h"
#include "uvm/ubc.h"

void uvm_obj_init(uvm_object* obj, const pager_ops* ops, bool own_lock, int refs)
{
    *obj = {.lock = own_lock ? rw_obj_alloc() : nullptr,
            .ops = ops,
            .npages = 0,
            .refs = refs,
            .pages = {},
            .windows = {}};
}

void uvm_obj_setlock(uvm_object* obj, rwlock* lock)
{
    if (rwlock* old = std::exchange(obj->lock, lock ? lock : rw_obj_alloc()))
        rw_obj_free(old);
}

void uvm_obj_destroy(uvm_object* obj, bool free_lock)
{
    ubc_purge(obj);
    if (free_lock)
        rw_obj_free(obj->lock);
    radix_tree_fini_tree(&obj->pages);
}

static bool tagged(const vm_page* pg, unsigned tag)
{
    return radix_tree_get_tag(&pg->uobject->pages, atop(pg->offset), tag) != 0;
}

static void set_tag(vm_page* pg, unsigned tag)
{
    radix_tree_set_tag(&pg->uobject->pages, atop(pg->offset), tag);
}
static void clear_tag(vm_page* pg, unsigned tag)
{
    radix_tree_clear_tag(&pg->uobject->pages, atop(pg->offset), tag);
}

bool uvm_obj_page_dirty_p(const vm_page* pg) { return tagged(pg, UVM_PAGE_DIRTY_TAG); }
void uvm_obj_page_set_dirty(vm_page* pg) { set_tag(pg, UVM_PAGE_DIRTY_TAG); }
void uvm_obj_page_clear_dirty(vm_page* pg) { clear_tag(pg, UVM_PAGE_DIRTY_TAG); }
bool uvm_obj_page_writeback_p(const vm_page* pg) { return tagged(pg, UVM_PAGE_WRITEBACK_TAG); }
void uvm_obj_page_set_writeback(vm_page* pg) { set_tag(pg, UVM_PAGE_WRITEBACK_TAG); }
void uvm_obj_page_clear_writeback(vm_page* pg) { clear_tag(pg, UVM_PAGE_WRITEBACK_TAG); }

// Wires a busy page, or the copy that takes its place if it is on loan.
static vm_page* wire_page(uvm_object* obj, vm_page* pg)
{
    while (pg->loan_count != 0) {
        if (vm_page* copy = uvm_loanbreak(pg)) {
            pg = copy;
        } else {
            rw_exit(obj->lock);
            uvm_wait("uobjwirepg");
            rw_enter(obj->lock, RW_WRITER);
        }
    }
    if (pg->flags & PG_AOBJ) {
        uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
        uao_dropswap(obj, atop(pg->offset));
    }
    uvm_page_ready(pg, uvm_pagewire);
    return pg;
}

int uvm_obj_wirepages(uvm_object* obj, voff_t start, voff_t end, pglist* wired)
{
    pglist done;
    for (voff_t offset = start; offset < end;) {
        vm_page* pages[UVM_PAGER_MAX_PAGES] = {};
        int npages = min<voff_t>(atop(round_page(end - offset)), countof(pages));
        rw_enter(obj->lock, RW_WRITER);
        if (const int error =
                obj->ops->get(obj, offset, pages, &npages, 0, VM_PROT_RW, UVM_ADV_SEQUENTIAL, PGF_SYNCIO)) {
            uvm_obj_unwirepages(obj, start, offset);
            return error;
        }

        rw_guard held(obj->lock, RW_WRITER);
        for (int i = 0; i < npages; i++) {
            vm_page* pg = wire_page(obj, pages[i]);
            if (wired)
                done.push_back(pg);
        }
        offset += ptoa(npages);
    }
    if (wired)
        wired->append(done);
    return 0;
}

void uvm_obj_unwirepages(uvm_object* obj, voff_t start, voff_t end)
{
    rw_guard held(obj->lock, RW_WRITER);
    for (voff_t offset = start; offset < end; offset += PAGE_SIZE) {
        vm_page* pg = uvm_pagelookup(obj, offset);
        page_guard page_held(pg);
        uvm_pageunwire(pg);
    }
}
