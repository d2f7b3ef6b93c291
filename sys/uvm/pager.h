// Pagers: how the pages of a memory object are fetched and put away, and the services that they share.
//
// get() and put() are called with the object write-locked. put() releases the lock. get() releases it too and
// returns busy pages, except under PGF_LOCKED, where it only looks at resident pages, leaves them as they
// are, never sleeps, keeps the lock and makes do with a read lock. fault() releases all the locks of the
// fault.
#pragma once

#include "uvm/object.h"

struct buf;
struct uvm_faultinfo;
struct uvm_ractx;
struct vnode;

inline constexpr int PGF_CLEANIT = 0x1; // write dirty pages
inline constexpr int PGF_SYNCIO = 0x2;
inline constexpr int PGF_DEACTIVATE = 0x4;
inline constexpr int PGF_FREE = 0x8;
inline constexpr int PGF_ALLPAGES = 0x10;    // ignore the range
inline constexpr int PGF_JOURNALHELD = 0x20; // the caller is inside a journal transaction
inline constexpr int PGF_LOCKED = 0x40;
inline constexpr int PGF_BUSYFAIL = 0x80;   // fail on a page that is already on its way out
inline constexpr int PGF_OVERWRITE = 0x200; // the caller fills the pages: read nothing
inline constexpr int PGF_PASTEOF = 0x400;
inline constexpr int PGF_NOBLOCKALLOC = 0x800;
inline constexpr int PGF_NOTIMESTAMP = 0x1000;
inline constexpr int PGF_RECLAIM = 0x2000;      // the vnode is going away: wait for everything
inline constexpr int PGF_NODELOCKHELD = 0x4000; // the caller holds the file's node lock
inline constexpr int PGF_LAZY = 0x8000;         // write at a low priority

struct pager_ops {
    void (*init)() = nullptr;
    void (*reference)(uvm_object* obj) = nullptr;
    void (*detach)(uvm_object* obj) = nullptr;
    int (*fault)(uvm_faultinfo* ufi, vaddr_t va, vm_page** pages, int npages, int centre, vm_prot_t access,
                 int flags) = nullptr;
    int (*get)(uvm_object* obj, voff_t offset, vm_page** pages, int* npages, int centre, vm_prot_t access,
               int advice, int flags) = nullptr;
    int (*put)(uvm_object* obj, voff_t start, voff_t stop, int flags) = nullptr;
    void (*markdirty)(uvm_object* obj) = nullptr; // the first page of a clean object is turning dirty
};

extern const pager_ops aobj_pager, uvm_deviceops, uvm_vnodeops, ubc_pager;

inline bool uvm_obj_is_vnode(const uvm_object* obj) { return obj->ops == &uvm_vnodeops; }

inline bool uvm_obj_is_aobj(const uvm_object* obj) { return obj->ops == &aobj_pager; }

inline bool uvm_obj_is_device(const uvm_object* obj) { return obj->ops == &uvm_deviceops; }

inline bool uvm_obj_is_kernel(const uvm_object* obj) { return obj->refs == UVM_OBJ_KERN; }

inline void uvm_obj_reference(uvm_object* obj)
{
    if (obj->ops->reference)
        obj->ops->reference(obj);
}

inline void uvm_obj_detach(uvm_object* obj)
{
    if (obj->ops->detach)
        obj->ops->detach(obj);
}

// Mapping busy pages into the kernel for I/O. The result is 0 only without UVMPAGER_MAPIN_WAITOK.
inline constexpr int UVMPAGER_MAPIN_WRITE = 0x0;
inline constexpr int UVMPAGER_MAPIN_WAITOK = 0x1;
inline constexpr int UVMPAGER_MAPIN_READ = 0x2; // the I/O stores into the pages

inline constexpr int UVM_PAGER_MAX_PAGES = MAXPHYS / PAGE_SIZE;

inline constexpr vsize_t pager_map_size = 16 << 20;
extern vm_map* pager_map;

void uvm_pager_init();
void uvm_pager_realloc_emerg();
[[nodiscard]] vaddr_t uvm_pagermapin(vm_page** pages, int npages, int flags);
void uvm_pagermapout(vaddr_t kva, int npages);
vm_page* uvm_pageratop(vaddr_t kva);

// The end of asynchronous I/O on pages mapped by uvm_pagermapin(); it releases the buffer.
void uvm_aio_aiodone(buf* bp);
void uvm_aio_aiodone_pages(vm_page** pages, int npages, bool write, int error);

// Anonymous memory objects: zero-filled on first use, paged to swap.
inline constexpr int UAO_FLAG_KERNOBJ = 0x1;  // start-up: make the kernel's object
inline constexpr int UAO_FLAG_KERNSWAP = 0x2; // start-up: let it use swap

void uao_init();
uvm_object* uao_create(voff_t size, int flags);
void uao_reference(uvm_object* obj);
void uao_detach(uvm_object* obj);
void uao_set_pgfl(uvm_object* obj, int free_list);

// With the object write-locked; these take page numbers. An `end` of 0 is the end of the object.
int uao_find_swslot(uvm_object* obj, voff_t page);
[[nodiscard]] int uao_set_swslot(uvm_object* obj, voff_t page, int slot); // the old slot; -1: no memory
void uao_dropswap(uvm_object* obj, voff_t page);
void uao_dropswap_range(uvm_object* obj, voff_t start, voff_t end);

// The referenced object for a character device's memory, or null if the range cannot be mapped.
uvm_object* udv_attach(dev_t dev, vm_prot_t prot, voff_t offset, vsize_t size);
// Whether some mapping still holds the device's object: the memory behind its pages must then stay.
bool udv_mapped(dev_t dev);

// The vnode pager.
inline constexpr unsigned UFP_ALL = 0x00;
inline constexpr unsigned UFP_NOWAIT = 0x01;
inline constexpr unsigned UFP_NOALLOC = 0x02;
inline constexpr unsigned UFP_NOCACHE = 0x04;   // skip resident pages
inline constexpr unsigned UFP_NORDONLY = 0x08;  // skip read-only pages
inline constexpr unsigned UFP_DIRTYONLY = 0x10; // stop at the first clean page
inline constexpr unsigned UFP_BACKWARD = 0x20;
inline constexpr unsigned UFP_NOBUSY = 0x40;

inline constexpr voff_t VSIZENOTSET = -1;

// Fills the null places of `pages`, for the offsets from `offset` on, and returns how many pages it found;
// *npages becomes the number of offsets visited. `array` may be null.
int uvn_findpages(uvm_object* obj, voff_t offset, int* npages, vm_page** pages, uvm_page_array* array,
                  unsigned flags);
bool uvn_text_p(const uvm_object* obj);
void uvm_vnp_setsize(vnode* vp, voff_t size);
void uvm_vnp_setwritesize(vnode* vp, voff_t size);

// Read-ahead.
void uvm_ra_init();
uvm_ractx* uvm_ra_allocctx();
void uvm_ra_freectx(uvm_ractx* context);
void uvm_ra_request(uvm_ractx* context, int advice, uvm_object* obj, voff_t offset, size_t size);
int uvm_readahead(uvm_object* obj, voff_t offset, voff_t size);
