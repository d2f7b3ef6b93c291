// The fault handler.
//
// An entry has two layers: the anons of its amap above, the pages of its object below. A fault maps the page
// of the topmost layer that has one, after copying it into a new anon ("promoting" it) if it is about to be
// written and is not private yet. Resident neighbours are mapped along with it.
//
// An attempt starts without locks, takes the map's, the amap's and the object's, and has released them all
// when it returns. It never sleeps holding them: it lets go, sleeps, and asks with ERESTART for another
// attempt.
#include "uvm/fault.h"

#include "arch/mips/pmap_enter.h"
#include "kern/entropy/entropy.h"
#include "kern/proc/proc.h"
#include "kern/sync/rwlock_reader.h"
#include "kern/time/time.h"
#include "uvm/anon_alloc.h"
#include "uvm/map_lookup.h"
#include "uvm/page_alloc.h"
#include "uvm/page_free.h"
#include "uvm/state.h"
#include "uvm/swap.h"

constexpr int MAX_WINDOW = 16;
static_assert(MAX_WINDOW <= PMAP_RUN_MAX_PAGES);
constexpr unsigned FAULTS_PER_ENTROPY_SAMPLE = 503;

// The sections in which a fault takes and lets go of its locks end without the no-operations after the status
// write; the build checks what follows them.
using fault_section = interrupts_off_unpadded;

// How many neighbours to map, by advice.
constexpr struct {
    unsigned back, forward;
} uvmadvice[] = {{3, 4}, {0, 0}, {8, 7}};

namespace {

struct fault : uvm_faultinfo {
    // Member by member: a brace initialiser of the whole clears it with a call of memset(). The look-up's
    // part is set by the look-up.
    fault(vm_map* map, vaddr_t va, vm_prot_t access, int flags, uvm_page_pin* pin)
        : access(access), flags(flags), pin(pin)
    {
        orig_map = map;
        this->va = va;
    }

    vm_prot_t access;
    int flags;
    uvm_page_pin* pin;

    // These carry over to the next attempt.
    bool narrow = false;        // leave the neighbours alone
    bool looked_up = false;     // the first attempt's map is read-locked and its entry found already
    rw_op upper_op = RW_READER; // what it has turned out to need
    rw_op lower_op = RW_READER;

    // The layers, each set only while it is locked.
    vm_amap* amap = nullptr;
    uvm_object* obj = nullptr;

    // Set by check_entry() and open_window() in every attempt before anything reads them: left unset here.
    vm_prot_t enter_prot;
    bool wire;    // the translation, and with it the page
    bool cow_now; // resolve copy-on-write in this fault
    vaddr_t window_start;
    int npages, centre;
    int centre_slot; // in the amap, set by the look-up of the upper layer where there is one

    struct pmap* pmap() const { return orig_map->pmap; }
    vaddr_t window_va(int i) const { return window_start + ptoa(i); }
    vm_anon* anon_at(vaddr_t addr) const
    {
        return amap ? amap_lookup(entry->aref, addr - entry->start) : nullptr;
    }

    // The object of a private mapping is only ever read.
    vm_prot_t towards_object(vm_prot_t prot) const
    {
        return entry->copy_on_write() ? prot & ~VM_PROT_WRITE : prot;
    }

    void unlock() { uvmfault_unlockall(this, std::exchange(amap, nullptr), std::exchange(obj, nullptr)); }
};

} // namespace

void uvm_pause_for_pager(const char* wmesg) { kpause(wmesg, false, hz / 2, nullptr); }

bool uvmfault_lookup(uvm_faultinfo* ufi, rw_op op)
{
    for (ufi->map = ufi->orig_map;;) {
        vm_map* map = ufi->map;
        // Even as a writer a fault passes a busy map, whose holder may be waiting for the faulting thread.
        if (op == RW_WRITER) {
            rw_enter(&map->lock, RW_WRITER);
            map->version++;
        } else {
            rw_enter_reader(&map->lock);
        }
        const bool found = uvm_map_lookup_entry(map, ufi->va, &ufi->entry);
        if (likely(found && !ufi->entry->is_submap())) {
            ufi->version = map->version;
            return true;
        }
        if (found)
            ufi->map = ufi->entry->submap;
        rw_exit(&map->lock);
        if (!found)
            return false;
    }
}

static void uvmfault_update_stats(const uvm_faultinfo* ufi)
{
    if (vmspace* vm = curproc()->vmspace; likely(ufi->orig_map == &vm->map))
        vm->rssmax = max<int32_t>(vm->rssmax, pmap_resident_count(vm->map.pmap));
}

// The maximum resident size is brought up to date first. Where both the amap and the map go, their
// uncontended releases share one interrupts-off section, in the same order; a release that must wait for
// nothing but has waiters to wake is left to the calls, the amap's before the map's.
[[gnu::always_inline]] static inline void unlock_all(uvm_faultinfo* ufi, vm_amap* amap, uvm_object* obj)
{
    if (ufi)
        uvmfault_update_stats(ufi);
    if (obj)
        rw_exit_held(obj->lock);
    if (amap && ufi) {
        rwlock *amap_lock = amap->lock, *map_lock = &ufi->map->lock;
        bool amap_released, map_released = false;
        {
            fault_section blocked;
            amap_released = rw_exit_held_blocked(amap_lock);
            if (likely(amap_released))
                map_released = rw_exit_reader_blocked(map_lock);
        }
        if (unlikely(!amap_released)) {
            rw_exit(amap_lock);
            rw_exit_reader(map_lock);
        } else if (unlikely(!map_released)) {
            rw_exit(map_lock); // its uncontended case has just been tried
        }
        return;
    }
    if (amap)
        rw_exit_held(amap->lock);
    if (ufi)
        rw_exit_reader(&ufi->map->lock);
}

void uvmfault_unlockall(uvm_faultinfo* ufi, vm_amap* amap, uvm_object* obj) { unlock_all(ufi, amap, obj); }

// Locks the map again, unless it has changed.
static bool uvmfault_relock(uvm_faultinfo* ufi)
{
    if (!ufi)
        return true;
    cpu_count(CPU_COUNT_FAULT_RELOCKS, 1);
    vm_map_lock_read(ufi->map);
    if (ufi->map->version != ufi->version) {
        vm_map_unlock_read(ufi->map);
        return false;
    }
    cpu_count(CPU_COUNT_FAULT_RELOCKS_OK, 1);
    return true;
}

// With no lock held.
static int wait_for_memory(const char* wmesg)
{
    if (!uvm_reclaimable()) {
        if (uvm_reclaim_cached())
            return ERESTART;
        cpu_count(CPU_COUNT_FAULT_NO_ANON, 1);
        return ENOMEM;
    }
    cpu_count(CPU_COUNT_FAULT_NO_MEMORY, 1);
    uvm_wait(wmesg);
    return ERESTART;
}

static int out_of_memory(fault& f, const char* wmesg)
{
    f.unlock();
    return wait_for_memory(wmesg);
}

[[gnu::noinline]] static int upgrade_reader(fault& f, rwlock* lock, rw_op& op)
{
    op = RW_WRITER;
    const bool upgraded = rw_tryupgrade_inline(lock);
    cpu_count(upgraded ? CPU_COUNT_FAULT_UPGRADES : CPU_COUNT_FAULT_UPGRADES_FAILED, 1);
    if (upgraded)
        return 0;
    f.unlock();
    return ERESTART;
}

// A writer already needs nothing, and no frame.
[[gnu::always_inline]] static inline int upgrade(fault& f, rwlock* lock, rw_op& op)
{
    return op == RW_WRITER ? 0 : upgrade_reader(f, lock, op);
}

static int upgrade_upper(fault& f) { return upgrade(f, f.amap->lock, f.upper_op); }
static int upgrade_lower(fault& f) { return upgrade(f, f.obj->lock, f.lower_op); }

// Ends the read of an anon's page, with the anon locked. On an error it unlocks it, and the anon may be gone.
static int finish_swap_in(vm_anon* anon, int error)
{
    vm_page* pg = anon->page;
    if (error && anon->swslot > 0)
        uvm_swap_markbad(std::exchange(anon->swslot, SWSLOT_BAD), 1);

    if (pg->flags & PG_RELEASED) {
        cpu_count(CPU_COUNT_FAULT_PAGES_RELEASED, 1);
        uvm_anon_release(anon);
        return error ? error : ERESTART;
    }
    if (error) {
        uvm_pagefree(pg);
        rw_exit(anon->lock);
        return error;
    }
    uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_UNKNOWN);
    uvm_page_ready(pg, uvm_pageactivate);
    return 0;
}

static int swap_in(uvm_faultinfo* ufi, vm_amap* amap, vm_anon* anon)
{
    vm_page* pg = uvm_pagealloc(nullptr, ufi ? ufi->va : 0, anon, ufi ? UVM_PGA_COLORMATCH : 0);
    const int slot = anon->swslot;
    uvmfault_unlockall(ufi, amap, nullptr);
    if (!pg)
        return wait_for_memory("flt_noram1");

    // The busy page keeps the anon and its lock in being.
    const int read_error = uvm_swap_get(pg, slot, PGF_SYNCIO);
    const bool unchanged = uvmfault_relock(ufi);
    rw_enter(anon->lock, RW_WRITER);
    int error = finish_swap_in(anon, read_error);
    if (!error && ufi && (!unchanged || amap_lookup(ufi->entry->aref, ufi->va - ufi->entry->start) != anon)) {
        rw_exit(anon->lock);
        error = ERESTART;
    }
    if (error && unchanged)
        uvmfault_unlockall(ufi, nullptr, nullptr);
    return error;
}

int uvmfault_anonget(uvm_faultinfo* ufi, vm_amap* amap, vm_anon* anon)
{
    vm_page* pg = anon->page;
    if (!pg && rw_lock_op(amap->lock) != RW_WRITER)
        return ENOLCK;

    cpu_count(CPU_COUNT_FAULT_ANON_GETS, 1);
    (pg ? curlwp->rusage.ru_minflt : curlwp->rusage.ru_majflt)++;
    if (likely(pg && !(pg->flags & PG_BUSY)))
        return 0;

    cpu_count(CPU_COUNT_FAULT_ANON_RETRIES, 1);
    if (!pg)
        return swap_in(ufi, amap, anon);
    cpu_count(CPU_COUNT_FAULT_PAGE_WAITS, 1);
    uvmfault_unlockall(ufi, nullptr, nullptr);
    uvm_pagewait(pg, anon->lock, "anonget2");
    return ERESTART;
}

// Gives the entry an amap of its own, with the map write-locked. The read hold becomes the write hold when it
// is the only one, and the entry found stays valid; else the map is locked again and the entry looked up
// anew, which `looked_again` tells. On success the write lock is downgraded, not dropped, so the entry need
// not be looked for again.
static int copy_amap(fault& f, bool& looked_again)
{
    looked_again = !rw_tryupgrade_inline<fault_section>(&f.map->lock);
    if (!looked_again) {
        f.version = ++f.map->version;
    } else {
        vm_map_unlock_read(f.map);
        if (!uvmfault_lookup(&f, RW_WRITER))
            return EFAULT;
    }
    // The entry judged needs a copy, unless it was looked up anew.
    if (!looked_again || f.entry->needs_copy())
        amap_copy(f.map, f.entry, AMAP_NOWAIT | (f.map->busy ? AMAP_COPY_NOMERGE : 0), f.va,
                  f.va + PAGE_SIZE);
    if (f.entry->needs_copy()) {
        vm_map_unlock(f.map);
        return wait_for_memory("fltamapcopy");
    }
    cpu_count(CPU_COUNT_FAULT_AMAP_COPIES, 1);
    rw_downgrade_inline<fault_section>(&f.map->lock);
    return 0;
}

// uvmfault_lookup(&f, RW_READER) without its frame, and with the look-up in line, where the entry lies in
// the map itself. A submap, or no entry, takes the call, which looks again.
[[gnu::always_inline]] static inline bool look_up(fault& f)
{
    vm_map* map = f.orig_map;
    if (unlikely(!rw_enter_reader_uncontended<fault_section>(&map->lock)))
        rw_enter(&map->lock, RW_READER);
    if (likely(uvm_map_lookup_entry_in_line(map, f.va, &f.entry) && !f.entry->is_submap())) {
        f.map = map;
        f.version = map->version;
        return true;
    }
    rw_exit_reader(&map->lock);
    return uvmfault_lookup(&f, RW_READER);
}

// Finds the entry and decides what kind of fault this is. On success the map is locked.
static int check_entry(fault& f)
{
    if (!std::exchange(f.looked_up, false) && !look_up(f))
        return EFAULT;
    for (;;) {
        const vm_map_entry* entry = f.entry;
        const vm_prot_t allowed = f.flags & UVM_FAULT_MAXPROT ? entry->max_protection : entry->protection;
        // Both refusals are tested at once, without a branch for each field.
        const uintptr_t backing = reinterpret_cast<uintptr_t>(entry->aref.amap) |
                                  reinterpret_cast<uintptr_t>(entry->object) |
                                  (entry->etype & UVM_ET_NEEDSCOPY);
        if ((f.access & ~allowed) | (backing == 0)) {
            f.unlock();
            return EFAULT;
        }

        // A wired page is set up for everything it may be asked, so that it never faults again.
        f.enter_prot = entry->protection;
        f.wire = ((f.flags & UVM_FAULT_WIRE) | entry->wired_count) != 0;
        f.cow_now = (f.wire ? allowed : f.access) & VM_PROT_WRITE;
        if (f.wire || f.pin) {
            f.narrow = true;
            f.upper_op = f.lower_op = RW_WRITER;
        }

        if (likely(!entry->needs_copy()))
            return 0;
        if (!f.cow_now && entry->object) {
            f.enter_prot &= ~VM_PROT_WRITE;
            return 0;
        }
        // An entry looked up anew is judged anew; the one judged above changed only by its new amap.
        bool looked_again;
        TRY(copy_amap(f, looked_again));
        if (!looked_again)
            return 0;
    }
}

static vm_prot_t access_made(const fault& f) { return f.wire ? f.enter_prot : f.access; }

// Under sequential advice, what lies behind will not be wanted again.
static void drop_behind(fault& f)
{
    for (int i = 0; i < f.centre; i++) {
        if (const vm_anon* anon = f.anon_at(f.window_va(i));
            anon && anon->page && !(anon->page->flags & PG_BUSY)) {
            page_guard held(anon->page);
            uvm_pagedeactivate(anon->page);
        }
    }
    if (uvm_object* obj = f.entry->object; obj && obj->ops->put) {
        rw_enter(obj->lock, RW_WRITER);
        obj->ops->put(obj, f.entry->offset_of(f.window_start), f.entry->offset_of(f.va), PGF_DEACTIVATE);
    }
    f.window_start = f.va;
    f.npages -= std::exchange(f.centre, 0);
}

// Chooses the neighbours, and locks the amap.
static void open_window(fault& f)
{
    const vm_map_entry* entry = f.entry;
    const bool write = f.access & VM_PROT_WRITE;

    // A write to a private copy of a file has usually been preceded by reads, which mapped the neighbours.
    const bool both_layers = (entry->aref.amap != nullptr) & (entry->object != nullptr);
    const bool narrow = std::exchange(f.narrow, true) | (write & both_layers);
    const auto [back, forward] = uvmadvice[narrow ? UVM_ADV_RANDOM : entry->advice];
    f.centre = min(back, atop(f.va - entry->start));
    f.npages = f.centre + 1 + min(forward, atop(entry->end - f.va) - 1);
    f.window_start = f.va - ptoa(f.centre);

    if (write && !entry->copy_on_write())
        f.lower_op = RW_WRITER;
    if ((f.amap = entry->aref.amap)) {
        if (write || !(f.amap->flags & AMAP_SHARED))
            f.upper_op = RW_WRITER;
        rw_enter_inline<fault_section>(f.amap->lock, f.upper_op);
    }
    if (entry->advice == UVM_ADV_SEQUENTIAL && f.centre != 0)
        drop_behind(f);
}

// Whether the neighbour in slot i has a translation: read from the window's entries where the map gave them.
[[gnu::always_inline]] static inline bool neighbour_mapped(const fault& f, const pt_entry* ptes, int i)
{
    return ptes ? pte_valid_p(ptes[i]) : pmap_mapped_p(f.pmap(), f.window_va(i));
}

// For a place without a translation.
[[gnu::always_inline]] static inline void enter_neighbour(fault& f, vaddr_t va, vm_page* pg, vm_prot_t prot,
                                                          cpu_counter counter)
{
    if (pg->wire_count == 0 && !uvmpdpol_pageisqueued_p(pg)) {
        page_guard held(pg);
        uvm_pageenqueue(pg);
    }
    cpu_count(counter, 1);
    pmap_enter_vm_page(f.pmap(), va, pg, prot, PMAP_CANFAIL);
}

// Maps the neighbour in slot i if its anon has a page fit for it, and tells the lower layer, if asked,
// whether the place is the upper layer's. Without the lower layer to tell, the caller has already passed
// over a slot that is mapped.
template <bool TELL_LOWER>
[[gnu::always_inline]] static inline void map_upper_neighbour(fault& f, vm_anon* const* anons, int i,
                                                              vm_page** pages, const pt_entry* ptes)
{
    const vm_anon* anon = anons[i];
    if (TELL_LOWER)
        pages[i] = anon ? PGF_DONTCARE : nullptr;
    if (vm_page* pg = anon ? anon->page : nullptr;
        pg && pg->loan_count == 0 && !(pg->flags & PG_BUSY) && (!TELL_LOWER || !neighbour_mapped(f, ptes, i)))
        enter_neighbour(f, f.window_va(i), pg, anon->refs > 1 ? f.enter_prot & ~VM_PROT_WRITE : f.enter_prot,
                        CPU_COUNT_FAULT_ANON_NEIGHBOURS);
}

// The window lies in one entry, so its slots are side by side in the amap. The centre is the fault's own:
// its anon, or null, is returned.
template <bool TELL_LOWER>
static vm_anon* map_upper_neighbours_of(fault& f, vm_page** pages)
{
    const int npages = f.npages, centre = f.centre;
    const int first = amap_slot(f.entry->aref, f.window_start - f.entry->start);
    vm_anon* const* anons = &f.amap->anons[first];
    f.centre_slot = first + centre;
    const pt_entry* ptes = pmap_run_ptes(f.pmap(), f.window_start, npages);
    if (!TELL_LOWER && ptes) {
        // Most neighbours are mapped or have no anon. Behind the fault they have mostly been mapped already,
        // ahead of it they mostly have no anon yet: each side first asks that of all its slots at once, by a
        // loop without a branch in it, and then tests first, slot by slot, what usually passes one over.
        const pt_entry valid = pte_format.valid;
        pt_entry all_behind = valid;
        for (int i = 0; i < centre; i++)
            all_behind &= ptes[i];
        if (!(all_behind & valid))
            for (int i = 0; i < centre; i++)
                if (!(ptes[i] & valid) && anons[i])
                    map_upper_neighbour<false>(f, anons, i, pages, ptes);
        uintptr_t any_ahead = 0;
        for (int i = centre + 1; i < npages; i++)
            any_ahead |= reinterpret_cast<uintptr_t>(anons[i]);
        if (any_ahead)
            for (int i = centre + 1; i < npages; i++)
                if (anons[i] && !(ptes[i] & valid))
                    map_upper_neighbour<false>(f, anons, i, pages, ptes);
        return anons[centre];
    }
    if (TELL_LOWER)
        pages[centre] = nullptr;
    for (int i = 0; i < npages; i++)
        if (i != centre && (TELL_LOWER || !neighbour_mapped(f, ptes, i)))
            map_upper_neighbour<TELL_LOWER>(f, anons, i, pages, ptes);
    return anons[centre];
}

// Maps the anons around the centre, and tells the lower layer which places they hide. Without an object
// there is no lower layer to tell: nothing reads the pages. Returns the centre's anon, which makes the fault
// an upper one, or null.
static vm_anon* map_upper_neighbours(fault& f, vm_page** pages)
{
    const bool lower = f.entry->object;
    if (f.npages == 1 || !f.amap) {
        for (int i = 0; lower && i < f.npages; i++)
            pages[i] = nullptr;
        if (!f.amap)
            return nullptr;
        f.centre_slot = amap_slot(f.entry->aref, f.va - f.entry->start);
        return f.amap->anons[f.centre_slot];
    }
    if (lower)
        return map_upper_neighbours_of<true>(f, pages);
    return map_upper_neighbours_of<false>(f, pages);
}

// From now on the page in memory is the only copy that counts.
static void wire_page(vm_page* pg)
{
    {
        page_guard held(pg);
        uvm_pagewire(pg);
    }
    if (pg->flags & PG_SWAPBACKED) {
        uvmpd_dropswap(pg);
        uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
    }
}

// A page has one wiring for each wired translation, and one for each pin. Out of line: few faults wire.
[[gnu::noinline]] static void wire_or_pin(fault& f, vm_page* pg, size_t wired_before)
{
    if (f.wire && pmap_wired_count(f.pmap()) != wired_before)
        wire_page(pg);
    if (f.pin) {
        wire_page(pg);
        *f.pin = {pg->uanon ? uvm_voaddr_of(pg->uanon) : uvm_voaddr_of(pg->uobject, pg->offset), pg};
        page_guard held(pg);
        pg->pin_count++;
    }
}

// The last step of every successful fault. A new page that is neither wired nor pinned has been asked onto
// the queue already where `Asked`.
template <bool Asked = false>
[[gnu::always_inline]] static inline int enter_page_in_line(fault& f, vm_page* pg, vm_prot_t prot,
                                                            const char* wmesg)
{
    const size_t wired_before = f.wire ? pmap_wired_count(f.pmap()) : 0;
    const unsigned flags = (access_made(f) & prot) | PMAP_CANFAIL | (f.wire ? PMAP_WIRED : 0);
    const bool entered = pmap_enter_vm_page(f.pmap(), f.va, pg, prot, flags) == 0;

    const bool wired_or_pinned = f.wire | (f.pin != nullptr);
    if (unlikely(entered & wired_or_pinned))
        wire_or_pin(f, pg, wired_before);
    if ((!Asked || wired_or_pinned) && uvmpdpol_pageactivate_p(pg)) {
        page_guard_realizing held(pg);
        uvm_pageactivate_in_line(pg);
    }

    pmap_update(f.pmap());
    if (!entered)
        return out_of_memory(f, wmesg);
    unlock_all(&f, f.amap, f.obj); // in line, as most faults end here; the record is done with
    return 0;
}

static int enter_page(fault& f, vm_page* pg, vm_prot_t prot, const char* wmesg)
{
    return enter_page_in_line(f, pg, prot, wmesg);
}

// Removes this fault's translation of the page that is being replaced by a copy.
static void unmap_original(fault& f, vm_page* original)
{
    const size_t wired_before = f.wire ? pmap_wired_count(f.pmap()) : 0;
    pmap_remove(f.pmap(), f.va, f.va + PAGE_SIZE);
    pmap_update(f.pmap());
    if (f.wire && pmap_wired_count(f.pmap()) != wired_before && original->wire_count != 0) {
        page_guard held(original);
        uvm_pageunwire(original);
    }
}

// Puts a new anon into the amap, in place of `old_anon` if there is one, with a copy of `source` or with
// zeros. The zero-filled page of a first touch, which every fault of new anonymous memory makes, is taken
// off the free lists in line; a copy's page, by the call.
template <bool ZeroFill = false>
[[gnu::always_inline]] static inline int uvmfault_promote(fault& f, vm_anon* old_anon, vm_page* source,
                                                          vm_page** result)
{
    TRY(upgrade_upper(f));
    vm_anon* anon = uvm_analloc_in_line(f.amap->lock);
    if (!anon)
        return out_of_memory(f, "flt_noram5");
    // A page that is neither wired nor pinned is asked onto the queue at once, which spares the mapping a
    // second hold of its interlock.
    vm_page* pg = ZeroFill
                      ? uvm_pagealloc_anon_in_line(f.va, anon, UVM_PGA_COLORMATCH | UVM_PGA_ZERO,
                                                   !f.wire && !f.pin, true)
                      : uvm_pagealloc(nullptr, f.va, anon, UVM_PGA_COLORMATCH | (source ? 0 : UVM_PGA_ZERO));
    if (!pg) {
        uvm_anon_unref(anon);
        return out_of_memory(f, "flt_noram5");
    }

    if (source) {
        unmap_original(f, source);
        uvm_pagecopy(source, pg);
    }
    if (old_anon)
        amap_add(f.entry->aref, f.va - f.entry->start, anon, true);
    else
        amap_add_new(f.amap, f.centre_slot, anon);
    if (!ZeroFill)                         // a zero-filled page comes ready
        pg->flags &= ~(PG_BUSY | PG_FAKE); // nobody has had the chance to wait for it
    *result = pg;
    return 0;
}

static int fault_upper(fault& f, vm_anon* anon)
{
    if (!anon->page)
        TRY(upgrade_upper(f));
    if (const int error = uvmfault_anonget(&f, f.amap, anon)) {
        f.amap = nullptr;
        if (error != EAGAIN)
            return error;
        uvm_pause_for_pager("fltagain1");
        return ERESTART;
    }

    vm_page* pg = anon->page;
    if (f.cow_now && anon->refs > 1) {
        cpu_count(CPU_COUNT_FAULT_ANON_COW, 1);
        TRY(uvmfault_promote(f, anon, anon->page, &pg));
        uvm_anon_unref(anon);
        return enter_page(f, pg, f.enter_prot, "flt_pmfail1");
    }

    if (f.cow_now && pg->loan_count != 0) {
        TRY(upgrade_upper(f));
        if (uvm_loanbreak_anon(anon) != 0)
            return out_of_memory(f, "flt_noram2");
        pg = anon->page;
    }
    cpu_count(CPU_COUNT_FAULT_ANON, 1);
    const bool shared = anon->refs > 1 || pg->loan_count != 0;
    return enter_page(f, pg, shared ? f.enter_prot & ~VM_PROT_WRITE : f.enter_prot, "flt_pmfail1");
}

static vm_prot_t object_page_protection(const fault& f, const vm_page* pg)
{
    const bool read_only = pg->loan_count != 0 || uvm_pagereadonly_p(pg);
    return read_only ? f.enter_prot & ~VM_PROT_WRITE : f.towards_object(f.enter_prot);
}

// Maps the object's resident pages around the centre, and returns the centre's if that is resident too.
static vm_page* map_lower_neighbours(fault& f, vm_page** pages)
{
    cpu_count(CPU_COUNT_FAULT_LOCKED_GETS, 1);
    int found = f.npages;
    const int error = f.obj->ops->get(f.obj, f.entry->offset_of(f.window_start), pages, &found, f.centre,
                                      f.towards_object(access_made(f)), f.entry->advice, PGF_LOCKED);
    if (error != 0 && error != EBUSY) // the get that may sleep will report it
        return nullptr;

    const pt_entry* ptes = pmap_run_ptes(f.pmap(), f.window_start, f.npages);
    for (int i = 0; i < f.npages; i++)
        if (i != f.centre && uvm_page_present_p(pages[i]) && !neighbour_mapped(f, ptes, i))
            enter_neighbour(f, f.window_va(i), pages[i], object_page_protection(f, pages[i]),
                            CPU_COUNT_FAULT_OBJECT_NEIGHBOURS);
    return pages[f.centre];
}

// Has the pager fetch the page, with all locks released meanwhile.
static int read_object_page(fault& f, vm_page** result)
{
    TRY(upgrade_lower(f));
    uvm_object* obj = std::exchange(f.obj, nullptr);
    const voff_t offset = f.entry->offset_of(f.va);
    const vm_prot_t access = f.towards_object(access_made(f));
    const int advice = f.entry->advice;

    // Another thread may unmap the object while the pager sleeps.
    uvm_obj_reference(obj);
    scope_exit let_go([&] { uvm_obj_detach(obj); });
    f.unlock();

    curlwp->rusage.ru_majflt++;
    cpu_count(CPU_COUNT_FAULT_UNLOCKED_GETS, 1);
    vm_page* pg = nullptr;
    int npages = 1;
    switch (const int error = obj->ops->get(obj, offset, &pg, &npages, 0, access, advice, PGF_SYNCIO)) {
    case 0:
        break;
    case EAGAIN:
        uvm_pause_for_pager("fltagain2");
        return ERESTART;
    default:
        return error == ERESTART ? EIO : error;
    }

    const bool unchanged = uvmfault_relock(&f);
    if (unchanged && (f.amap = f.entry->aref.amap))
        rw_enter(f.amap->lock, f.upper_op);
    rw_enter(obj->lock, RW_WRITER);

    const bool released = pg->flags & PG_RELEASED;
    if (released) {
        cpu_count(CPU_COUNT_FAULT_PAGES_RELEASED, 1);
        uvm_pagefree(pg);
    } else {
        uvm_page_ready(pg, uvm_pageactivate);
    }
    if (released || !unchanged || f.anon_at(f.va)) {
        uvmfault_unlockall(unchanged ? &f : nullptr, std::exchange(f.amap, nullptr), obj);
        return ERESTART;
    }

    let_go.dismiss();
    f.obj = obj;
    *result = pg;
    return 0;
}

static int map_object_page(fault& f, vm_page* pg)
{
    cpu_count(CPU_COUNT_FAULT_OBJECT, 1);
    if (f.cow_now && pg->loan_count != 0) {
        TRY(upgrade_lower(f));
        if (!(pg = uvm_loanbreak(pg)))
            return out_of_memory(f, "flt_noram4");
        uvm_page_ready(pg, nullptr);
    }
    return enter_page(f, pg, object_page_protection(f, pg), "flt_pmfail2");
}

template <bool ZeroFill = false>
[[gnu::always_inline]] static inline int copy_object_page(fault& f, vm_page* original)
{
    vm_page* pg = nullptr; // set on success; the compiler cannot see it
    TRY(uvmfault_promote<ZeroFill>(f, nullptr, original, &pg));
    cpu_count(original ? CPU_COUNT_FAULT_PROMOTE_COPY : CPU_COUNT_FAULT_PROMOTE_ZERO, 1);
    if (original && (f.amap->flags & AMAP_SHARED)) // the other users of the amap must come to see the anon
        pmap_page_protect(original, VM_PROT_NONE);
    return enter_page_in_line<ZeroFill>(f, pg, f.enter_prot, "flt_pmfail2"); // in line: most faults end here
}

static int fault_by_pager(fault& f, vm_page** pages)
{
    uvm_object* obj = f.entry->object;
    rw_enter(obj->lock, RW_WRITER);
    f.amap = nullptr; // the pager unlocks everything
    const int error = obj->ops->fault(&f, f.window_start, pages, f.npages, f.centre, access_made(f),
                                      PGF_LOCKED | PGF_SYNCIO);
    return error == ENOMEM ? wait_for_memory("pgo_fault") : error;
}

static int fault_lower(fault& f, vm_page** pages)
{
    f.obj = f.entry->object;
    rw_enter_inline<fault_section>(f.obj->lock, f.lower_op);

    uvm_object* extra_reference = nullptr;
    vm_page* pg = map_lower_neighbours(f, pages);
    if (pg) {
        curlwp->rusage.ru_minflt++;
    } else {
        TRY(read_object_page(f, &pg));
        extra_reference = f.obj;
    }

    const int error =
        f.cow_now && f.entry->copy_on_write() ? copy_object_page(f, pg) : map_object_page(f, pg);
    if (extra_reference)
        uvm_obj_detach(extra_reference);
    return error;
}

static int attempt(fault& f)
{
    TRY(check_entry(f));
    open_window(f);

    vm_page* pages[MAX_WINDOW];
    if (vm_anon* anon = map_upper_neighbours(f, pages))
        return fault_upper(f, anon);
    if (const uvm_object* obj = f.entry->object)
        return obj->ops->fault ? fault_by_pager(f, pages) : fault_lower(f, pages);

    curlwp->rusage.ru_minflt++;
    return copy_object_page<true>(f, nullptr);
}

[[gnu::always_inline]] static inline void count_fault(vaddr_t va)
{
    static unsigned since_sample;
    if (!initproc)
        return;
    // Both counts are read before either is stored, so that each load's delay holds other work.
    uint64_t& faults = reinterpret_cast<uint64_t&>(curcpu()->data.counts[CPU_COUNT_FAULTS]);
    const uint32_t counted = counted_low_word(faults);
    const unsigned since = since_sample + 1;
    asm("" : : "r"(counted), "r"(since));
    store_count(faults, counted);
    since_sample = since;
    if (since >= FAULTS_PER_ENTROPY_SAMPLE) {
        since_sample = 0;
        rnd_add_uint32(&uvm_rndsource, va);
    }
}

// Out of line, so that the first touch of anonymous memory needs neither its record nor its frame. Where
// `entry` is given, the map is read-locked and the entry holds the address; `again` tells that an attempt has
// been made, which leaves the neighbours alone from then on.
[[gnu::noinline]] static int fault_by_attempts(vm_map* map, vaddr_t va, vm_prot_t access, int flags,
                                               uvm_page_pin* pin, vm_map_entry* entry = nullptr,
                                               bool again = false)
{
    fault f(map, va, access, flags, pin);
    f.narrow = again;
    if (entry) {
        f.looked_up = true;
        f.map = map;
        f.entry = entry;
        f.version = map->version;
    }
    int error;
    while ((error = attempt(f)) == ERESTART) {
    }
    return error;
}

// Whether the window holds a neighbour that the general way would look at to map: an anon at a place
// without a translation. Behind the fault the places are mostly mapped, ahead of it the slots mostly empty.
[[gnu::always_inline]] static inline bool neighbour_to_map(vm_anon* const* anons, const pt_entry* ptes,
                                                           int centre, int npages)
{
    const pt_entry valid = pte_format.valid;
    pt_entry all_behind = valid;
    for (int i = 0; i < centre; i++)
        all_behind &= ptes[i];
    uintptr_t any_ahead = 0;
    for (int i = centre + 1; i < npages; i++)
        any_ahead |= reinterpret_cast<uintptr_t>(anons[i]);
    if ((all_behind & valid) && !any_ahead)
        return false;
    for (int i = 0; i < npages; i++)
        if (i != centre && anons[i] && !(ptes[i] & valid))
            return true;
    return false;
}

// The first touch of a private anonymous entry that has no amap yet: the amap is given as the general way's
// check of the entry gives it, where the read hold becomes the write hold at once. The map stays read-locked.
// False where the entry has no amap after all; the general way then tries again, and waits for memory.
[[gnu::noinline]] static bool give_first_touch_amap(vm_map* map, vm_map_entry* entry, vaddr_t va)
{
    if (!rw_tryupgrade_inline<fault_section>(&map->lock))
        return false;
    ++map->version;
    amap_copy(map, entry, AMAP_NOWAIT | (map->busy ? AMAP_COPY_NOMERGE : 0), va, va + PAGE_SIZE);
    const bool given = !entry->needs_copy();
    if (given)
        cpu_count(CPU_COUNT_FAULT_AMAP_COPIES, 1);
    rw_downgrade_inline<fault_section>(&map->lock);
    return given;
}

// The most common fault of all, the first touch of a page of private anonymous memory: an entry with an amap
// and no object, needing no copy and not wired, an access its protection allows, an empty slot and no
// neighbour to map, and a fault neither to wire nor to pin. It takes the same locks in the same order as the
// general way, counts the same events and leaves the same state, without the general way's record and
// choices. Anything else it finds before it has changed anything, and it hands that to the general way: with
// the map still read-locked and the entry found where the entry is not one for it, else with nothing held.
// After a wait for memory, the general way makes the next attempt.
[[gnu::always_inline]] static inline int first_touch(vm_map* map, vaddr_t va, vm_prot_t access)
{
    auto general = [=](vm_map_entry* found = nullptr) {
        return fault_by_attempts(map, va, access, 0, nullptr, found);
    };
    auto again = [=](int error) {
        return error == ERESTART ? fault_by_attempts(map, va, access, 0, nullptr, nullptr, true) : error;
    };
    if (unlikely(!rw_enter_reader_uncontended<fault_section>(&map->lock)))
        return general();
    uvm_faultinfo where{.orig_map = map, .va = va, .map = map};
    vm_map_entry* entry;
    const bool found = uvm_map_lookup_entry_in_line(map, va, &entry);
    vm_amap* amap = entry->aref.amap;
    const bool write = access & VM_PROT_WRITE;
    if (unlikely(!found || entry->is_submap())) {
        unlock_all(&where, nullptr, nullptr);
        return general();
    }
    // The entry's refusals are tested at once, without a branch for each field.
    uintptr_t refusals = reinterpret_cast<uintptr_t>(entry->object) | (entry->etype & UVM_ET_NEEDSCOPY) |
                         entry->wired_count | (access & ~entry->protection) |
                         (entry->advice == UVM_ADV_SEQUENTIAL);
    asm("" : "+r"(refusals));
    if (unlikely(refusals != 0 || !amap || (!write && (amap->flags & AMAP_SHARED)))) {
        // A new private mapping's first touch gives it its amap, and is then a first touch like any other.
        if (refusals != UVM_ET_NEEDSCOPY || amap || !give_first_touch_amap(map, entry, va))
            return general(entry);
        amap = entry->aref.amap;
        if (!write && (amap->flags & AMAP_SHARED))
            return general(entry);
    }

    const int behind = atop(va - entry->start), ahead = atop(entry->end - va) - 1; // pages in the entry
    const int slot = entry->aref.pageoff + behind;
    if (unlikely(!rw_enter_writer_uncontended<fault_section>(amap->lock))) {
        unlock_all(&where, nullptr, nullptr);
        return general();
    }
    vm_anon* const* own = &amap->anons[slot];
    if (unlikely(*own != nullptr)) {
        unlock_all(&where, amap, nullptr);
        return general();
    }
    pmap* const pm = map->pmap;
    // The usual window, which the entry does not clip, has its bounds known.
    constexpr int BACK = uvmadvice[UVM_ADV_NORMAL].back, FORWARD = uvmadvice[UVM_ADV_NORMAL].forward;
    bool clear = true;
    pt_entry* centre_pte = nullptr; // the fault's own entry, where the run found its table: no second look-up
    if (likely((entry->advice == UVM_ADV_NORMAL) & (behind >= BACK) & (ahead >= FORWARD))) {
        const pt_entry* ptes = pmap_run_ptes(pm, va - ptoa(BACK), BACK + 1 + FORWARD);
        clear = ptes && !neighbour_to_map(own - BACK, ptes, BACK, BACK + 1 + FORWARD);
        if (clear && ptes != pmap_no_ptes)
            centre_pte = const_cast<pt_entry*>(ptes) + BACK;
    } else {
        const auto [back, forward] = uvmadvice[entry->advice];
        const int centre = min<int>(back, behind), npages = centre + 1 + min<int>(forward, ahead);
        if (npages > 1) {
            const pt_entry* ptes = pmap_run_ptes(pm, va - ptoa(centre), npages);
            clear = ptes && !neighbour_to_map(own - centre, ptes, centre, npages);
        }
    }
    if (unlikely(!clear)) {
        unlock_all(&where, amap, nullptr);
        return general();
    }

    curlwp->rusage.ru_minflt++;
    vm_anon* anon = uvm_analloc_in_line(amap->lock);
    if (unlikely(!anon)) {
        unlock_all(&where, amap, nullptr);
        return again(wait_for_memory("flt_noram5"));
    }
    // Asked onto the queue, and ready: the amap stays locked until the anon is in its slot.
    vm_page* pg = uvm_pagealloc_anon_in_line(va, anon, UVM_PGA_COLORMATCH | UVM_PGA_ZERO, true, true);
    if (unlikely(!pg)) {
        uvm_anon_unref(anon);
        unlock_all(&where, amap, nullptr);
        return again(wait_for_memory("flt_noram5"));
    }
    amap_add_new(amap, slot, anon);
    cpu_count(CPU_COUNT_FAULT_PROMOTE_ZERO, 1);

    const vm_prot_t prot = entry->protection;
    const bool entered =
        pmap_enter_vm_page_in_line(pm, va, pg, prot, (access & prot) | PMAP_CANFAIL, centre_pte) == 0;
    pmap_update(pm);
    unlock_all(&where, amap, nullptr);
    return likely(entered) ? 0 : again(wait_for_memory("flt_pmfail2"));
}

int uvm_fault(vm_map* map, vaddr_t va, vm_prot_t access)
{
    count_fault(va);
    return first_touch(map, trunc_page(va), access);
}

int uvm_fault_pin(vm_map* map, vaddr_t va, vm_prot_t access, int flags, uvm_page_pin* pin)
{
    if ((flags | reinterpret_cast<uintptr_t>(pin)) == 0)
        return uvm_fault(map, va, access);
    count_fault(va);
    if (pin)
        *pin = {};
    return fault_by_attempts(map, trunc_page(va), access, flags, pin);
}
