// Physical pages: one vm_page for each managed page frame.
//
// A page belongs to a memory object, to an anon, or to nobody. Its owner's lock guards `flags`; its interlock
// guards `pqflags` and the counts; changing its owner takes both. Whoever set PG_BUSY has the contents to
// itself and may drop the owner's lock; others wait with uvm_pagewait() and then look the page up again.
// Lock order: owner, replacement policy, interlock.
#pragma once

#include "arch/mips/pmap.h"
#include "kern/sync/mutex.h"
#include "lib/atomic.h"
#include "lib/list.h"
#include "uvm/types.h"

#include <span>

struct cpu_info;
struct rwlock;

// vm_page::flags
inline constexpr uint32_t PG_CLEAN = 0x1; // neither this nor PG_DIRTY: ask the physical map
inline constexpr uint32_t PG_DIRTY = 0x2;
inline constexpr uint32_t PG_BUSY = 0x4;
inline constexpr uint32_t PG_PAGEOUT = 0x10;  // the page daemon is writing it; free it when done
inline constexpr uint32_t PG_RELEASED = 0x20; // free it when it stops being busy
inline constexpr uint32_t PG_FAKE = 0x40;     // the contents are not valid yet
inline constexpr uint32_t PG_RDONLY = 0x80;   // must be mapped read-only
inline constexpr uint32_t PG_ZERO = 0x100;
inline constexpr uint32_t PG_TABLED = 0x200; // in its object's tree
inline constexpr uint32_t PG_AOBJ = 0x400;
inline constexpr uint32_t PG_ANON = 0x800;
inline constexpr uint32_t PG_FILE = 0x1000;
inline constexpr uint32_t PG_READAHEAD = 0x2000;
inline constexpr uint32_t PG_FREE = 0x4000;
inline constexpr uint32_t PG_MARKER = 0x8000;  // holds a place in a queue; not a real page
inline constexpr uint32_t PG_PAGER1 = 0x10000; // the pager's own
inline constexpr uint32_t PG_PGLCA = 0x20000;  // held by the search for contiguous pages
inline constexpr uint32_t PG_SWAPBACKED = PG_ANON | PG_AOBJ;
inline constexpr uint32_t PG_KIND = PG_SWAPBACKED | PG_FILE;

// vm_page::pqflags. Queue changes are recorded as an intent, which the policy carries out later.
inline constexpr uint32_t PQ_INTENT_ACTIVATE = 0x0;
inline constexpr uint32_t PQ_INTENT_DEACTIVATE = 0x1;
inline constexpr uint32_t PQ_INTENT_ENQUEUE = 0x2;
inline constexpr uint32_t PQ_INTENT_DEQUEUE = 0x3;
inline constexpr uint32_t PQ_INTENT_MASK = 0x3;
inline constexpr uint32_t PQ_INTENT_SET = 0x4;
inline constexpr uint32_t PQ_INTENT_QUEUED = 0x8;
inline constexpr uint32_t PQ_INACTIVE = 0x10;
inline constexpr uint32_t PQ_ACTIVE = 0x20;
inline constexpr uint32_t PQ_WANTED = 0x1000;

// The dirty status.
inline constexpr unsigned UVM_PAGE_STATUS_UNKNOWN = 0;
inline constexpr unsigned UVM_PAGE_STATUS_CLEAN = PG_CLEAN;
inline constexpr unsigned UVM_PAGE_STATUS_DIRTY = PG_DIRTY;

struct vm_page {
    list_link<vm_page> link; // on a free list, or on a pglist of whoever holds the page
    uint32_t pqflags;
    uint32_t flags;
    paddr_t phys_addr; // with the number of its free list in the low bits: see uvm_vm_page_to_phys()
    uint32_t loan_count;
    uint32_t wire_count;
    uint32_t pin_count; // transfers in progress; like a loan, they keep the page when its owner lets go
    vm_anon* uanon;
    uvm_object* uobject;
    mutex interlock;
    voff_t offset;
    list_link<vm_page> queue_link; // on the active or the inactive queue
    pmap_page_md md;
};

using pglist = list<vm_page, &vm_page::link>;

// In an array of pages: a place that the caller has no interest in.
#define PGF_DONTCARE (reinterpret_cast<vm_page*>(~uintptr_t{0}))

inline bool uvm_page_present_p(const vm_page* pg) { return pg != nullptr && pg != PGF_DONTCARE; }

// Start-up.
void uvm_setpagesize();
vaddr_t uvm_pageboot_alloc(vsize_t size);
// The same, uncleared, for a caller that writes every byte of it before anything reads it.
vaddr_t uvm_pageboot_alloc_uncleared(vsize_t size);
void uvm_page_init(vaddr_t* kvm_start, vaddr_t* kvm_end);
void uvm_page_recolor(int ncolors);
void uvm_page_rebucket();
void uvm_cpu_attach(cpu_info* ci);

// Allocation never sleeps: on null, drop your locks, call uvm_wait() and start again. The new page is busy,
// clean and fake, and on no queue. Its owner, if it is to have one, is write-locked.
inline constexpr int UVM_PGA_USERESERVE = 0x1;
inline constexpr int UVM_PGA_ZERO = 0x2;
inline constexpr int UVM_PGA_COLORMATCH = 0x4000000; // take the colour from the offset

inline constexpr int UVM_PGA_STRAT_NORMAL = 0;
inline constexpr int UVM_PGA_STRAT_ONLY = 1;     // only the free list named
inline constexpr int UVM_PGA_STRAT_FALLBACK = 2; // that one first
inline constexpr int UVM_PGA_STRAT_NUMA = 3;     // near the processor, as all memory is here

[[nodiscard]] vm_page* uvm_pagealloc_strat(uvm_object* obj, voff_t offset, vm_anon* anon, int flags,
                                           int strategy, int free_list);

[[nodiscard]] inline vm_page* uvm_pagealloc(uvm_object* obj, voff_t offset, vm_anon* anon, int flags)
{
    return uvm_pagealloc_strat(obj, offset, anon, flags, UVM_PGA_STRAT_NORMAL, 0);
}

void uvm_pagefree(vm_page* pg);

// Frees pages as uvm_pagefree() does, with one hold of the free lists' lock for many: unmapping a range gives
// up its pages together. Each page is given up when it is added, and is filled (where the image fills freed
// pages) and reaches the free lists when the batch is full, is flushed, or ends.
class uvm_pagefree_batch : noncopyable {
public:
    ~uvm_pagefree_batch() { flush(); }
    void add(vm_page* pg);
    inline void add_in_line(vm_page* pg); // in uvm/page_free.h
    void flush()
    {
        if (count != 0)
            drain();
    }

private:
    void drain();

    static constexpr int PAGES = 16;
    vm_page* pages[PAGES];
    int count = 0;
};

// A frame's record as the boot first makes it, over memory that may hold anything: zero but for the address
// word (uvm_vm_page_to_phys()), which is what its interlock and pmap part want.
[[gnu::always_inline]] inline void uvm_page_fresh_record(vm_page* pg, paddr_t word)
{
    static_assert(sizeof(vm_page) % sizeof(uint32_t) == 0);
    auto* const words = reinterpret_cast<uint32_t*>(pg);
#pragma GCC unroll 32
    for (size_t i = 0; i < sizeof(vm_page) / sizeof(uint32_t); i++)
        words[i] = 0;
    pg->phys_addr = word;
}

// Makes the fresh records of one segment's free frames, the first with the address word `first_word`, and
// puts them on the free lists as uvm_pagefree() would one by one, under one hold of the lock.
void uvm_pagefree_fresh(std::span<vm_page> pages, paddr_t first_word);
int uvm_availmem(bool sync);

// Ownerless pages in [low, high), in at most `nsegs` runs of ascending addresses.
[[nodiscard]] int uvm_pglistalloc(psize_t size, paddr_t low, paddr_t high, paddr_t alignment,
                                  paddr_t boundary, pglist* pages, int nsegs, bool waitok);
void uvm_pglistfree(pglist* pages);
void uvm_pglistalloc_init();

// With the owner locked.
vm_page* uvm_pagelookup(uvm_object* obj, voff_t offset);
[[nodiscard]] int uvm_pagerealloc(vm_page* pg, uvm_object* obj, voff_t offset);
void uvm_pagereplace(vm_page* old_pg, vm_page* new_pg); // holds both interlocks too
void uvm_page_unbusy(vm_page** pages, int npages);
void uvm_pagewait(vm_page* pg, rwlock* owner_lock, const char* wmesg); // releases the lock
void uvm_pagemarkdirty(vm_page* pg, unsigned status);
bool uvm_pagecheckdirty(vm_page* pg, bool write_protected);
bool uvm_pagereadonly_p(const vm_page* pg);
bool uvm_page_owner_locked_p(const vm_page* pg, bool exclusive);
void uvm_pagezero(vm_page* pg);
void uvm_pagecopy(vm_page* from, vm_page* to);

inline unsigned uvm_pagegetdirty(const vm_page* pg) { return pg->flags & (PG_CLEAN | PG_DIRTY); }

// The interlock. Releasing it hands a new intent to the replacement policy.
inline void uvm_pagelock(vm_page* pg) { mutex_enter(&pg->interlock); }

void uvm_pageunlock(vm_page* pg);
void uvm_pagelock2(vm_page* a, vm_page* b);
void uvm_pageunlock2(vm_page* a, vm_page* b);

class [[nodiscard]] page_guard : noncopyable {
public:
    explicit page_guard(vm_page* of) : pg(of) { uvm_pagelock(pg); }
    ~page_guard() { uvm_pageunlock(pg); }

private:
    vm_page* pg;
};

// With the interlock held.
void uvm_pagewakeup(vm_page* pg);
void uvm_pagewire(vm_page* pg);
void uvm_pageunwire(vm_page* pg);
void uvm_pageactivate(vm_page* pg);
void uvm_pagedeactivate(vm_page* pg);
void uvm_pageenqueue(vm_page* pg);
void uvm_pagedequeue(vm_page* pg);

inline bool uvm_page_borrowed_p(const vm_page* pg) { return (pg->loan_count | pg->pin_count) != 0; }
inline bool uvm_pagewanted_p(const vm_page* pg) { return pg->pqflags & PQ_WANTED; }

// Addresses.
inline paddr_t uvm_vm_page_to_phys(const vm_page* pg) { return trunc_page(pg->phys_addr); }

// The frames of a segment and their records. The look-up tries the segment of the last frame it found before
// the search: most frames lie in the largest one. The hint changes by one store of a pointer, since an
// interrupt may look a frame up while the thread it interrupted is between the stores of a new hint's
// fields; it points at an empty run until the records are made, and the segments do not change after that.
struct uvm_physseg_hint {
    paddr_t start, frames;
    vm_page* pages;
};
extern const uvm_physseg_hint* uvm_phys_hint;
vm_page* uvm_phys_to_vm_page_search(paddr_t frame);

// Null for a frame that is not managed.
inline vm_page* uvm_phys_to_vm_page(paddr_t pa)
{
    const paddr_t frame = atop(pa);
    const uvm_physseg_hint* hint = atomic_load_relaxed(&uvm_phys_hint); // once: an interrupt may move it
    if (likely(frame - hint->start < hint->frames))
        return &hint->pages[frame - hint->start];
    return uvm_phys_to_vm_page_search(frame);
}
bool uvm_pageismanaged(paddr_t pa);
int uvm_page_lookup_freelist(const vm_page* pg);

// Walks an object's resident pages a batch at a time. Clear it whenever the object was unlocked.
inline constexpr unsigned UVM_PAGE_ARRAY_FILL_DIRTY = 0x1;
inline constexpr unsigned UVM_PAGE_ARRAY_FILL_WRITEBACK = 0x2; // with DIRTY: also pages being written
inline constexpr unsigned UVM_PAGE_ARRAY_FILL_DENSE = 0x4;     // stop at the first gap
inline constexpr unsigned UVM_PAGE_ARRAY_FILL_BACKWARD = 0x8;

struct uvm_page_array {
    unsigned count;
    unsigned position;
    uvm_object* obj;
    unsigned flags;
    vm_page* pages[16];
};

inline void uvm_page_array_clear(uvm_page_array* array) { array->count = array->position = 0; }

inline void uvm_page_array_init(uvm_page_array* array, uvm_object* obj, unsigned flags)
{
    uvm_page_array_clear(array);
    array->obj = obj;
    array->flags = flags;
}

inline void uvm_page_array_fini(uvm_page_array*) {}

inline vm_page* uvm_page_array_peek(const uvm_page_array* array)
{
    return array->position < array->count ? array->pages[array->position] : nullptr;
}

inline void uvm_page_array_advance(uvm_page_array* array) { array->position++; }

// `wanted` is a hint; 0 asks for a whole batch.
[[nodiscard]] int uvm_page_array_fill(uvm_page_array* array, voff_t offset, unsigned wanted);
vm_page* uvm_page_array_fill_and_peek(uvm_page_array* array, voff_t offset, unsigned wanted);

void uvm_page_printit(vm_page* pg, bool full, print_function print);
void uvm_page_printall(print_function print);
void uvm_page_print_freelists(print_function print);

// The physical map's in-line operations on the record above.
#include "arch/mips/pmap_page.h"
