// The windows of the unified buffer cache.
//
// The window object's lock guards the hash, the inactive queue and the windows; it comes before the lock of
// any object they show. A window that is in use keeps its object and offset, so its faults need no lock.
#include "uvm/ubc.h"

#include "arch/mips/copy.h"
#include "kern/alloc/hashinit.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/sync/rwlock_reader.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "uvm/fault.h"
#include "uvm/state.h"

constexpr int WINDOW_PAGES = atop(ubc_winsize);
constexpr int RETRIES_PER_SECOND = 4;

namespace {

using window_chain = hlist<ubc_map, &ubc_map::hash_link>;

struct window_set {
    uvm_object obj;
    vaddr_t kva;
    ubc_map* windows;
    window_chain* hash;
    uint32_t hash_mask;
    // The first that is not in use is the next to be reused. A window stays where it is while it is used,
    // and goes to the back at the end of its use, unless it is there already.
    list<ubc_map, &ubc_map::inactive_link> inactive;
};

// The use of one window, for a scope.
// The common case of both ends, a window that shows the place already and a reader's release, is in line;
// the rest are calls, so that a copy through a window needs one stack frame.
class window_use : noncopyable {
public:
    [[gnu::always_inline]] window_use(uvm_object* obj, voff_t offset, size_t wanted, int advice, int flags);
    [[gnu::always_inline]] ~window_use();

    char* data() const { return reinterpret_cast<char*>(va); }
    size_t size() const { return length; }

    // Then the pages are in place, and hold rubbish until they are written.
    bool pages_locked() const { return npages != 0; }

private:
    [[gnu::noinline]] void lock_pages(voff_t offset);
    [[gnu::noinline]] void unlock_pages();

    const size_t length;
    const int flags;
    ubc_map* window;
    vaddr_t va;
    int npages = 0;
    vm_page* pages[WINDOW_PAGES];
};

} // namespace

static window_set ubc_object{};

// The windows' records and their places in the area lie in the same order, so the distance between records
// scales to the distance between windows without a division.
static vaddr_t address_of(const ubc_map* window)
{
    static_assert(ubc_winsize % sizeof(ubc_map) == 0);
    const uintptr_t distance =
        reinterpret_cast<uintptr_t>(window) - reinterpret_cast<uintptr_t>(ubc_object.windows);
    return ubc_object.kva + distance * (ubc_winsize / sizeof(ubc_map));
}

static size_t offset_in_window(voff_t offset) { return offset & (ubc_winsize - 1); }
// The offset of the window that shows `offset`: a mask, which leaves the upper word as it is.
static voff_t window_offset(voff_t offset) { return offset & ~voff_t(ubc_winsize - 1); }

// The chain of a window: the object's address and the window's offset in pages, of its lower word only.
static window_chain& chain_for(const uvm_object* obj, voff_t offset)
{
    const uint32_t hash = (reinterpret_cast<uintptr_t>(obj) >> 8) + (uint32_t(offset) >> PAGE_SHIFT);
    return ubc_object.hash[hash & ubc_object.hash_mask];
}

static void ubchash_stats(hashstat_record* record)
{
    rw_guard held(ubc_object.obj.lock, RW_READER);
    for (uint32_t i = 0; i <= ubc_object.hash_mask; i++)
        hashstat_add_chain(record, ubc_object.hash[i].count());
}

void ubc_init()
{
    uvm_obj_init(&ubc_object.obj, &ubc_pager, true, UVM_OBJ_KERN);
    if (!(ubc_object.windows = kmem_new_array<ubc_map>(ubc_nwins, KM_NOSLEEP)))
        panic("ubc_init: failed to allocate ubc_map");
    for (int i = 0; i < ubc_nwins; i++) {
        ubc_object.inactive.push_back(&ubc_object.windows[i]);
        ubc_object.windows[i].queued = true;
    }
    ubc_object.hash = hashinit<window_chain>(ubc_nwins, true, &ubc_object.hash_mask);

    const uvm_flag_t flags =
        uvm_mapflag(VM_PROT_RW, VM_PROT_RW, UVM_INH_NONE, UVM_ADV_RANDOM, UVM_FLAG_NOMERGE);
    if (uvm_map(kernel_map, &ubc_object.kva, ubc_nwins * ubc_winsize, &ubc_object.obj, 0, ubc_winsize, flags))
        panic("ubc_init: failed to map ubc_object");
    hashstat_register("ubchash", "ubc object hash", ubchash_stats);
}

// With the window's object locked.
static void drop_translations(ubc_map* window)
{
    if (std::exchange(window->mapping_cached, false)) {
        pmap_remove(pmap_kernel(), address_of(window), address_of(window) + ubc_winsize);
        pmap_update(pmap_kernel());
    }
}

static void unlink_window(ubc_map* window)
{
    window_chain::remove(window);
    window->obj->windows.remove(window);
    window->obj = nullptr;
}

static void empty_window(ubc_map* window)
{
    if (window->mapping_cached) {
        rw_guard held(window->obj->lock, RW_WRITER);
        drop_translations(window);
    }
    unlink_window(window);
}

// The least recently used window that is not in use; null if all are. Those in use that it passes leave the
// queue, and the end of their use queues them again.
static ubc_map* least_recently_used()
{
    ubc_map* window;
    while ((window = ubc_object.inactive.first()) && window->refs != 0) {
        ubc_object.inactive.remove(window);
        window->queued = false;
    }
    return window;
}

static void show(ubc_map* window, window_chain& chain, uvm_object* obj, voff_t offset)
{
    window->obj = obj;
    window->offset = offset;
    chain.push_front(window);
    obj->windows.push_front(window);
}

// The least recently used window, made to show the offset; null if all are in use.
[[gnu::always_inline]] static inline ubc_map* reuse_window(window_chain& chain, uvm_object* obj,
                                                           voff_t offset)
{
    ubc_map* window = least_recently_used();
    if (!window)
        return nullptr;
    if (window->obj)
        empty_window(window);
    show(window, chain, obj, offset);
    return window;
}

// The same where that window maps nothing, so that no lock of its object is needed; else null. It may run
// in a section that stands for the window object's lock (see windows_lock_idle()).
[[gnu::always_inline]] static inline ubc_map* reuse_unmapped_window(window_chain& chain, uvm_object* obj,
                                                                    voff_t offset)
{
    ubc_map* window = least_recently_used();
    if (!window || window->mapping_cached)
        return nullptr;
    if (window->obj)
        unlink_window(window);
    show(window, chain, obj, offset);
    return window;
}

// The window of the chain that shows the offset, if there is one.
[[gnu::always_inline]] static inline ubc_map* window_in(window_chain& chain, const uvm_object* obj,
                                                        voff_t offset)
{
    // Both fields are read before either is tested, so that the loads fill each other's delays.
    return chain.find([&](const ubc_map* w) {
        return ((reinterpret_cast<uintptr_t>(w->obj) ^ reinterpret_cast<uintptr_t>(obj)) |
                uint32_t(w->offset ^ offset) | uint32_t((w->offset ^ offset) >> 32)) == 0;
    });
}

// The window that shows the offset, or one that now does; null if all are in use.
static ubc_map* find_window(uvm_object* obj, voff_t offset)
{
    window_chain& chain = chain_for(obj, offset);
    ubc_map* window = window_in(chain, obj, offset);
    return window ? window : reuse_window(chain, obj, offset);
}

// The use of a window begins, with the window object's lock or in a section that stands for it.
[[gnu::always_inline]] static inline void begin_use(ubc_map* window, size_t start, size_t length, int advice,
                                                    int flags)
{
    window->refs++;
    if (flags & UBC_WRITE) {
        window->write_offset = start;
        window->write_length = length;
    }
    window->advice = advice;
}

// When all windows are in use. With the window object's lock, which it gives up while it waits.
[[gnu::noinline]] static ubc_map* wait_for_window(uvm_object* obj, voff_t offset)
{
    ubc_map* window;
    do {
        rw_exit(ubc_object.obj.lock);
        kpause("ubc_alloc", false, hz / RETRIES_PER_SECOND, nullptr);
        rw_enter(ubc_object.obj.lock, RW_WRITER);
    } while (!(window = find_window(obj, offset)));
    return window;
}

// take_window() in every case but the lock found idle and the window in its chain, so that the common case
// keeps no value across a call.
[[gnu::noinline]] static ubc_map* take_window_slowly(uvm_object* obj, voff_t offset, size_t length,
                                                     int advice, int flags)
{
    rw_writer_guard<> held(*ubc_object.obj.lock);
    ubc_map* window = find_window(obj, window_offset(offset));
    if (unlikely(!window))
        window = wait_for_window(obj, window_offset(offset));
    begin_use(window, offset_in_window(offset), length, advice, flags);
    return window;
}

// Whether the window object's lock is free, with no waiter and no writer's claim: with interrupts off, on our
// one processor, nothing else can take it then, so a section that finds it so may do what the lock guards
// and leave the owner word as it is, in place of a take and a release of two sections. The lock's address is
// loaded by the caller before the section begins.
static bool windows_lock_idle(const rwlock* lock) { return lock->owner == 0; }

// take_window()'s common cases: the lock idle, and the window in its chain or one to reuse that maps
// nothing. Null in any other case.
[[gnu::always_inline]] static inline ubc_map* take_window_quickly(uvm_object* obj, voff_t offset,
                                                                  size_t length, int advice, int flags)
{
    const rwlock* lock = ubc_object.obj.lock;
    interrupts_off_unpadded blocked; // what follows in line are loads or a jump, and the build's scan vouches
    if (unlikely(!windows_lock_idle(lock)))
        return nullptr;
    window_chain& chain = chain_for(obj, window_offset(offset));
    ubc_map* window = window_in(chain, obj, window_offset(offset));
    if (unlikely(!window) && !(window = reuse_unmapped_window(chain, obj, window_offset(offset))))
        return nullptr;
    begin_use(window, offset_in_window(offset), length, advice, flags);
    return window;
}

// A use of the window that shows the offset, for `length` bytes from its place in the window.
[[gnu::always_inline]] static inline ubc_map* take_window(uvm_object* obj, voff_t offset, size_t length,
                                                          int advice, int flags)
{
    ubc_map* window = take_window_quickly(obj, offset, length, advice, flags);
    return likely(window) ? window : take_window_slowly(obj, offset, length, advice, flags);
}

inline window_use::window_use(uvm_object* obj, voff_t offset, size_t wanted, int advice, int request_flags)
    : length(min(wanted, ubc_winsize - offset_in_window(offset))), flags(request_flags),
      window(take_window(obj, offset, length, advice, flags)),
      va(address_of(window) + offset_in_window(offset))
{
    if (unlikely(flags & UBC_FAULTBUSY))
        lock_pages(offset);
}

// Replaces a busy page that is on loan, so that it can be written. False for lack of memory.
static bool make_writable(vm_page** pg)
{
    vm_page* own = (*pg)->loan_count == 0 ? *pg : uvm_loanbreak(*pg);
    if (own)
        *pg = own;
    return own != nullptr;
}

// If the pager refuses, the pages are left to be faulted in, which reports the error. Short of memory to
// break a loan, it lets go of every page before it waits, so that the page daemon may take them, and
// starts again.
void window_use::lock_pages(voff_t offset)
{
    constexpr int PAGER_FLAGS = PGF_SYNCIO | PGF_OVERWRITE | PGF_PASTEOF | PGF_NOBLOCKALLOC | PGF_NOTIMESTAMP;
    uvm_object* obj = window->obj;
    const vaddr_t start = trunc_page(va);

    for (;;) {
        int count = atop(round_page(va + length) - start);
        rw_enter(obj->lock, RW_WRITER);
        drop_translations(window);
        zero(pages);
        if (obj->ops->get(obj, trunc_page(offset), pages, &count, 0, VM_PROT_RW, window->advice,
                          PAGER_FLAGS) != 0)
            return;

        int entered = 0;
        for (; entered < count; entered++) {
            if (unlikely(pages[entered]->loan_count != 0)) {
                rw_guard held(obj->lock, RW_WRITER);
                if (!make_writable(&pages[entered]))
                    break;
            }
            pmap_kenter_pa(start + ptoa(entered), uvm_vm_page_to_phys(pages[entered]), VM_PROT_RW, 0);
        }
        if (entered == count) {
            npages = count;
            pmap_update(pmap_kernel());
            return;
        }

        pmap_kremove(start, ptoa(entered));
        pmap_update(pmap_kernel());
        {
            rw_guard held(obj->lock, RW_WRITER);
            uvm_page_unbusy(pages, count);
        }
        uvm_wait("ubc_alloc");
    }
}

void window_use::unlock_pages()
{
    const vaddr_t end = va + length;
    memset(data() + length, 0, round_page(end) - end);

    rw_guard held(window->obj->lock, RW_WRITER);
    pmap_kremove(trunc_page(va), ptoa(npages));
    pmap_update(pmap_kernel());
    for (int i = 0; i < npages; i++) {
        pages[i]->flags &= ~PG_FAKE;
        page_guard page_held(pages[i]);
        uvm_pageactivate(pages[i]);
    }
    uvm_page_unbusy(pages, npages);
}

// With the window object's lock. The window is reused first.
[[gnu::noinline]] static void release_unmapped(ubc_map* window)
{
    empty_window(window);
    if (window->queued)
        ubc_object.inactive.remove(window);
    ubc_object.inactive.push_front(window);
    window->queued = true;
}

// A window whose use has ended goes to the back of the inactive queue. Out of line: a window used again and
// again is there already.
[[gnu::noinline]] static void queue_last(ubc_map* window)
{
    if (window->queued)
        ubc_object.inactive.remove(window);
    ubc_object.inactive.push_back(window);
    window->queued = true;
}

// With the window object's lock or in a section that stands for it. `refs` is the window's count of uses,
// for a caller that has read it already.
[[gnu::always_inline]] static inline void end_use(ubc_map* window, int flags, int refs)
{
    if (flags & UBC_WRITE)
        window->write_length = 0;
    window->refs = --refs;
    if (refs == 0 && ubc_object.inactive.last() != window)
        queue_last(window);
}

[[gnu::always_inline]] static inline void end_use(ubc_map* window, int flags)
{
    end_use(window, flags, window->refs);
}

// give_window() when the lock is not idle, or the window's translations are to go. Returns `error`, so that
// the caller need keep it across no call.
[[gnu::noinline]] static int give_window_slowly(ubc_map* window, int flags, int error = 0)
{
    rw_writer_guard<> held(*ubc_object.obj.lock);
    if (unlikely(flags & UBC_UNMAP)) {
        if (flags & UBC_WRITE)
            window->write_length = 0;
        if (--window->refs == 0)
            release_unmapped(window);
        return error;
    }
    end_use(window, flags);
    return error;
}

// The end of a use that take_window() began; returns `error`. `Section` is that of the section's end (see
// rw_change_unless()).
template <typename Section = interrupts_off>
[[gnu::always_inline]] static inline int give_window(ubc_map* window, int flags, int error = 0)
{
    if (likely(!(flags & UBC_UNMAP))) {
        const rwlock* lock = ubc_object.obj.lock;
        Section blocked;
        // The count of uses is read with the lock's word, so that their loads overlap.
        const auto owner = lock->owner;
        const int refs = window->refs;
        asm("" : : "r"(owner), "r"(refs));
        if (likely(windows_lock_idle(lock))) {
            end_use(window, flags, refs);
            return error;
        }
    }
    return give_window_slowly(window, flags, error);
}

inline window_use::~window_use()
{
    if (unlikely(pages_locked()))
        unlock_pages();
    give_window(window, flags);
}

// Maps and un-busies a page. False for lack of memory: the access will fault again.
static bool enter_page(vaddr_t va, vm_page* pg, vm_prot_t access)
{
    if (pg->flags & PG_RELEASED) {
        uvm_pagefree(pg);
        return true;
    }

    bool entered = !(access & VM_PROT_WRITE) || make_writable(&pg);
    if (entered) {
        const vm_prot_t prot = pg->loan_count != 0 || uvm_pagereadonly_p(pg) ? VM_PROT_READ : VM_PROT_RW;
        entered =
            pmap_enter(pmap_kernel(), va, uvm_vm_page_to_phys(pg), prot, PMAP_CANFAIL | (access & prot)) == 0;
    }
    uvm_page_ready(pg, uvm_pageactivate);
    return entered;
}

static int ubc_fault(uvm_faultinfo* ufi, vaddr_t, vm_page**, int, int, vm_prot_t access, int flags)
{
    if (flags & PGF_LOCKED)
        uvmfault_unlockall(ufi, nullptr, &ubc_object.obj);
    flags = (flags & ~PGF_LOCKED) | PGF_NOBLOCKALLOC | PGF_NOTIMESTAMP;

    ubc_map* window = &ubc_object.windows[(ufi->va - ubc_object.kva) >> ubc_winshift];
    uvm_object* obj = window->obj;
    const size_t start = ufi->va - address_of(window);
    size_t end = ubc_winsize;
    if (window->refs == 0) // a stray access, through /dev/kmem for instance
        return EFAULT;
    if (access & VM_PROT_WRITE) {
        end = round_page(window->write_offset + window->write_length);
        if (window->write_length == 0 || start >= end)
            return EFAULT;
        flags |= PGF_PASTEOF;
    }

    vm_page* pages[WINDOW_PAGES] = {};
    int npages = atop(end - start);
    rw_enter(obj->lock, RW_WRITER);
    const int error =
        obj->ops->get(obj, window->offset + start, pages, &npages, 0, access, window->advice, flags);
    if (error == EAGAIN) {
        kpause("ubc_fault", false, hz / RETRIES_PER_SECOND, nullptr);
        return ERESTART;
    }
    TRY(error);

    bool short_of_memory = false;
    {
        rw_guard held(obj->lock, RW_WRITER);
        window->mapping_cached = true;
        for (int i = 0; i < npages; i++)
            if (uvm_page_present_p(pages[i]) && !enter_page(ufi->va + ptoa(i), pages[i], access))
                short_of_memory = true;
        pmap_update(pmap_kernel());
    }
    if (short_of_memory)
        uvm_wait("ubc_fault");
    return 0;
}

const pager_ops ubc_pager = {.fault = ubc_fault};

// Without UBC_PARTIALOK the caller has already made the whole range part of the file, so even after an error
// none of it may be left holding rubbish.
[[gnu::noinline]] static int move_through_windows(uvm_object* obj, uio* transfer, vsize_t length, int advice,
                                                  int flags)
{
    int error = 0;
    for (voff_t offset = transfer->offset; length != 0;) {
        const window_use window(obj, offset, length, advice, flags);
        if (!error)
            error = uiomove(window.data(), window.size(), transfer);
        if (error && window.pages_locked())
            memset(window.data(), 0, window.size());
        if (error && ((flags & UBC_PARTIALOK) || !(flags & UBC_FAULTBUSY)))
            break;
        offset += window.size();
        length -= window.size();
    }
    return error;
}

// move_in_one_window() where the window's take is not the common one.
[[gnu::noinline]] static int move_in_one_window_slowly(uvm_object* obj, uio* transfer, vsize_t length,
                                                       int advice, int flags)
{
    ubc_map* window = take_window_slowly(obj, transfer->offset, length, advice, flags);
    const int error = uiomove(
        reinterpret_cast<char*>(address_of(window) + offset_in_window(transfer->offset)), length, transfer);
    return give_window(window, flags, error);
}

// `Writes` is whether the flags hold UBC_WRITE, so that a read leaves out the write range's bookkeeping.
// Where the window's take is not the common one, a call does it all; so no value waits in a register across
// a call before the copy.
template <bool Writes>
[[gnu::always_inline]] static inline int move_in_one_window(uvm_object* obj, uio* transfer, vsize_t length,
                                                            int advice, int flags)
{
    flags = Writes ? flags | UBC_WRITE : flags & ~UBC_WRITE;
    ubc_map* window = take_window_quickly(obj, transfer->offset, length, advice, flags);
    if (unlikely(!window))
        return move_in_one_window_slowly(obj, transfer, length, advice, flags);
    const int error = uiomove(
        reinterpret_cast<char*>(address_of(window) + offset_in_window(transfer->offset)), length, transfer);
    return give_window<interrupts_off_to_jump>(window, flags, error); // and return
}

// A range within one window whose pages come in by faulting, the common case, is moved without the loop and
// its bookkeeping.
[[gnu::always_inline]] static inline int move_range(uvm_object* obj, uio* transfer, vsize_t length,
                                                    int advice, int flags)
{
    if (unlikely(length == 0 || length > ubc_winsize - offset_in_window(transfer->offset) ||
                 (flags & UBC_FAULTBUSY)))
        return move_through_windows(obj, transfer, length, advice, flags);
    return flags & UBC_WRITE ? move_in_one_window<true>(obj, transfer, length, advice, flags)
                             : move_in_one_window<false>(obj, transfer, length, advice, flags);
}

int ubc_uiomove(uvm_object* obj, uio* transfer, vsize_t length, int advice, int flags)
{
    return move_range(obj, transfer, length, advice, flags);
}

int ubc_read_rest(uvm_object* obj, uio* transfer, int advice, int flags)
{
    return move_range(obj, transfer, transfer->resid, advice, flags & ~UBC_WRITE);
}

// The pages may fail to come in, which only a protected copy survives.
static int zero_bytes(char* to, size_t length)
{
    alignas(uint64_t) static const char zeros[512] = {};
    for (size_t done = 0; done < length; done += sizeof(zeros))
        TRY(kcopy(zeros, to + done, min(length - done, sizeof(zeros))));
    return 0;
}

void ubc_zerorange(uvm_object* obj, voff_t offset, size_t length, int flags)
{
    while (length != 0) {
        const window_use window(obj, offset, length, UVM_ADV_NORMAL, flags | UBC_WRITE);
        zero_bytes(window.data(), window.size());
        offset += window.size();
        length -= window.size();
    }
}

void ubc_zero_behind_end(uvm_object* obj, voff_t size, voff_t until, int flags)
{
    const size_t in_page = size_t(size) % PAGE_SIZE;
    if (in_page != 0 && until > size)
        ubc_zerorange(obj, size, size_t(min<voff_t>(until - size, PAGE_SIZE - in_page)), flags);
}

void ubc_purge(uvm_object* obj)
{
    if (obj->windows.empty())
        return;
    rw_guard held(ubc_object.obj.lock, RW_WRITER);
    while (ubc_map* window = obj->windows.first()) {
        window->mapping_cached = false; // the translations went with the pages
        unlink_window(window);
    }
}
