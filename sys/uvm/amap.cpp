// Anons and amaps.
#include "uvm/amap.h"

#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/sched/sched.h"
#include "kern/sync/rw_object.h"
#include "kern/sync/rwlock_reader.h"
#include "lib/atomic.h"
#include "uvm/anon_alloc.h"
#include "uvm/fault.h"
#include "uvm/map_private.h"
#include "uvm/page_free.h"
#include "uvm/state.h"
#include "uvm/swap.h"

constexpr size_t SLOT_BYTES = sizeof(vm_anon*) + 2 * sizeof(int);
static_assert(sizeof(vm_amap::inline_slots) == AMAP_INLINE_SLOTS * SLOT_BYTES);
constexpr int LARGE_AMAP = 256; // slots; a large entry gets its amaps in chunks, as it is touched
constexpr vsize_t CHUNK_SIZE = 64 << 10;
constexpr int ANONS_PER_BREATH = 32; // freed between two preemption points

constinit object_cache<vm_anon> uvm_anon_cache{};
static object_cache<vm_amap> uvm_amap_cache{};

// Every amap, the cached ones too: swap-off has to find them. The lock also guards the exchange of their
// locks.
static constinit list<vm_amap, &vm_amap::link> amap_list;
static mutex amap_list_lock;

void uvm_anon_init() { uvm_anon_cache.init("anonpl", IPL_NONE, PR_LARGECACHE | PR_BULKFILL); }

vm_anon* uvm_analloc() { return uvm_analloc_in_line(); }

void uvm_anon_dropswap(vm_anon* anon)
{
    if (anon->swslot != SWSLOT_NONE)
        uvm_swap_free(std::exchange(anon->swslot, SWSLOT_NONE), 1);
}

// The anons of a range that is being dropped: their pages go into the batch, and the removal of the pages'
// mappings is counted for the range at once, before anything else may run.
struct range_freeing : noncopyable {
    uvm_pagefree_batch& batch;
    unsigned protects = 0;

    explicit range_freeing(uvm_pagefree_batch& into) : batch(into) {}
    ~range_freeing() { count(); }
    void count()
    {
        if (protects != 0)
            pmap_count_page_protects(std::exchange(protects, 0));
    }
};

// The page goes into the range's batch where the anon is one of a range, else it is freed at once. In line
// where a range of slots is dropped.
template <bool Batched>
[[gnu::always_inline]] static inline void free_anon(vm_anon* anon, range_freeing* range)
{
    if (vm_page* pg = anon->page) {
        if (Batched) {
            range->protects++;
            pmap_page_protect_uncounted(pg, VM_PROT_NONE);
        } else {
            pmap_page_protect(pg, VM_PROT_NONE);
        }
        if (pg->flags & PG_BUSY) { // the end of the I/O calls uvm_anon_release()
            pg->flags |= PG_RELEASED;
            rw_obj_hold(anon->lock);
            return;
        }
        Batched ? range->batch.add_in_line(pg) : uvm_pagefree(pg);
    } else if (anon->swslot > 0) {
        atomic_dec(&uvmexp.swpgonly);
    }
    uvm_anon_dropswap(anon);
    uvm_anon_cache.put(anon);
}

static void uvm_anfree(vm_anon* anon) { free_anon<false>(anon, nullptr); }

void uvm_anon_unref(vm_anon* anon)
{
    if (--anon->refs == 0 && anon->holds == 0)
        uvm_anfree(anon);
}

// Both counts are tested at once: a range of anons comes here.
[[gnu::always_inline]] static inline void unref_into(vm_anon* anon, range_freeing& range)
{
    if ((--anon->refs | anon->holds) == 0)
        free_anon<true>(anon, &range);
}

void uvm_anon_release(vm_anon* anon)
{
    vm_page* pg = anon->page;
    rwlock* lock = anon->lock;
    const bool paging_out = pg->flags & PG_PAGEOUT;
    pg->flags &= ~(PG_PAGEOUT | PG_BUSY);
    uvm_anfree(anon);
    rw_exit(lock);
    rw_obj_free(lock);
    uvm_pageout_done(paging_out);
}

void uvm_anon_hold(vm_anon* anon)
{
    anon->holds++;
    rw_obj_hold(anon->lock);
}

void uvm_anon_drop_hold(vm_anon* anon)
{
    rwlock* lock = anon->lock;
    rw_enter(lock, RW_WRITER);
    if (--anon->holds == 0 && anon->refs == 0)
        uvm_anfree(anon);
    rw_exit(lock);
    rw_obj_free(lock);
}

// The amap's own room as its arrays. A cached amap has it so (amap_ctor() installs it, amap_free() puts it
// back where the allocator's arrays replaced it), and the usual allocation leaves it as it is.
static void use_own_room(vm_amap* amap)
{
    amap->maxslots = AMAP_INLINE_SLOTS;
    amap->anons = reinterpret_cast<vm_anon**>(amap->inline_slots);
    amap->used = reinterpret_cast<int*>(amap->anons + AMAP_INLINE_SLOTS);
    amap->used_index = amap->used + AMAP_INLINE_SLOTS;
}

static bool has_own_room(const vm_amap* amap, vm_anon* const* anons)
{
    return anons == reinterpret_cast<const vm_anon* const*>(amap->inline_slots);
}

static int amap_ctor(void*, void* object, int flags)
{
    auto* amap = new (object) vm_amap{};
    use_own_room(amap);
    if (!(amap->lock = flags & PR_WAITOK ? rw_obj_alloc() : rw_obj_tryalloc()))
        return ENOMEM;
    mutex_guard held(amap_list_lock);
    amap_list.push_front(amap);
    return 0;
}

static void amap_dtor(void*, void* object)
{
    auto* amap = static_cast<vm_amap*>(object);
    mutex_guard held(amap_list_lock);
    amap_list.remove(amap);
    rw_obj_free(amap->lock);
}

void uvm_amap_init()
{
    uvm_amap_cache.init("amappl", IPL_NONE, PR_LARGECACHE | PR_BULKFILL, amap_ctor, amap_dtor);
}

bool amap_size_reasonable(vsize_t size) { return atop(size) * SLOT_BYTES <= ptoa<size_t>(uvmexp.npages) / 8; }

// Takes over the caller's hold on the lock.
static void set_lock(vm_amap* amap, rwlock* lock)
{
    mutex_guard held(amap_list_lock);
    rw_obj_free(std::exchange(amap->lock, lock));
}

// The slots that arrays for `nslots` have room for: what the allocator gives for as many words.
static constexpr int slots_allocated(int nslots)
{
    return kmem_roundup_size(nslots * sizeof(int)) / sizeof(int);
}

// The three arrays are one block: the amap's own room, or one from the allocator.
static void* alloc_slots(int maxslots, int flags)
{
    void* block = kmem_alloc(maxslots * SLOT_BYTES, flags & AMAP_NOWAIT ? KM_NOSLEEP : KM_SLEEP);
    if (!block)
        atomic_add(&uvm_extrapages, atop(maxslots * SLOT_BYTES));
    return block;
}

static void free_slots(vm_amap* amap, vm_anon** anons, int maxslots)
{
    if (!has_own_room(amap, anons))
        kmem_free(anons, maxslots * SLOT_BYTES);
}

static void install_slots(vm_amap* amap, void* block, int maxslots, int nslots)
{
    amap->maxslots = maxslots;
    amap->nslots = nslots;
    amap->nused = 0;
    amap->anons = static_cast<vm_anon**>(block);
    amap->used = reinterpret_cast<int*>(amap->anons + maxslots);
    amap->used_index = amap->used + maxslots;
    if (block == amap->inline_slots)
        for (int slot = 0; slot < AMAP_INLINE_SLOTS; slot++) // in line, a word at a time
            amap->anons[slot] = nullptr;
    else
        memset(block, 0, maxslots * sizeof(vm_anon*));
}

[[gnu::always_inline]] static inline void start_life(vm_amap* amap)
{
    amap->refs = 1;
    amap->flags = 0;
}

static vm_amap* finish_amap(vm_amap* amap, void* block, int maxslots, int nslots)
{
    start_life(amap);
    install_slots(amap, block, maxslots, nslots);
    return amap;
}

// Going on sharing the lock of an earlier life would be correct, only slow.
static bool shares_old_lock(const vm_amap* amap) { return rw_obj_refcnt_in_line(amap->lock) > 1; }

// An amap larger than its own room, or one whose lock is still shared: out of line, so that the usual one
// keeps fewer registers.
// The padding is room to grow into; the slot count covers `nslots` only.
[[gnu::noinline]] static vm_amap* alloc_unusual_amap(vm_amap* amap, int nslots, int padslots, int flags)
{
    const bool own_room = nslots + padslots <= AMAP_INLINE_SLOTS;
    const int maxslots = own_room ? AMAP_INLINE_SLOTS : slots_allocated(nslots + padslots);
    void* block = own_room ? amap->inline_slots : alloc_slots(maxslots, flags);
    if (!block) {
        uvm_amap_cache.put(amap);
        return nullptr;
    }
    if (shares_old_lock(amap))
        if (rwlock* own = rw_obj_tryalloc())
            set_lock(amap, own);
    return finish_amap(amap, block, maxslots, nslots);
}

[[gnu::always_inline]] static inline vm_amap* alloc_amap(vsize_t size, vsize_t padding, int flags)
{
    vm_amap* amap = uvm_amap_cache.get(flags & AMAP_NOWAIT ? PR_NOWAIT : PR_WAITOK);
    if (!amap)
        return nullptr;
    const int nslots = atop(size), padslots = atop(padding);
    if (nslots + padslots > AMAP_INLINE_SLOTS || shares_old_lock(amap))
        return alloc_unusual_amap(amap, nslots, padslots, flags);
    // Its own room is installed already; its anons are cleared in line, a word at a time.
    start_life(amap);
    amap->nslots = nslots;
    amap->nused = 0;
    for (int slot = 0; slot < AMAP_INLINE_SLOTS; slot++)
        reinterpret_cast<vm_anon**>(amap->inline_slots)[slot] = nullptr;
    return amap;
}

vm_amap* amap_alloc(vsize_t size, vsize_t padding, int flags) { return alloc_amap(size, padding, flags); }

static bool pp_tracked(const int* refs) { return refs && refs != amap_pp_untracked(); }

static void amap_free(vm_amap* amap)
{
    if (int* refs = std::exchange(amap->page_refs, nullptr); pp_tracked(refs))
        kmem_delete_array(refs, amap->maxslots);
    if (!has_own_room(amap, amap->anons)) {
        free_slots(amap, amap->anons, amap->maxslots);
        use_own_room(amap);
    }
    uvm_amap_cache.put(amap);
}

// An amap's slot arrays in locals: a store through one of them could otherwise change the amap, for all the
// compiler knows. The used count is written back with each change.
struct slot_arrays {
    vm_amap* amap;
    vm_anon** anons;
    int* used;
    int* used_index;
    int nused;

    explicit slot_arrays(vm_amap* of)
        : amap(of), anons(of->anons), used(of->used), used_index(of->used_index), nused(of->nused)
    {}

    // Takes the slot off the used list by moving the list's last entry into its place.
    [[gnu::always_inline]] vm_anon* clear(int slot)
    {
        const int last = used[--nused];
        amap->nused = nused;
        used[used_index[slot]] = last;
        used_index[last] = used_index[slot];
        return std::exchange(anons[slot], nullptr);
    }
};

[[gnu::always_inline]] static inline vm_anon* clear_slot(vm_amap* amap, int slot)
{
    return slot_arrays(amap).clear(slot);
}

void amap_add(const vm_aref& aref, vsize_t offset, vm_anon* anon, bool replace)
{
    vm_amap* amap = aref.amap;
    const int slot = aref.pageoff + atop(offset);
    if (!replace) {
        amap_fill_slot(amap, slot, anon);
        return;
    }
    vm_anon* old = std::exchange(amap->anons[slot], anon);
    if (old->page && (amap->flags & AMAP_SHARED)) // the other address spaces must see the new one too
        pmap_page_protect(old->page, VM_PROT_NONE);
}

void amap_unadd(const vm_aref& aref, vsize_t offset) { clear_slot(aref.amap, aref.pageoff + atop(offset)); }

// Visits the slots in [start, end) that hold an anon, by the shorter way. The visitor may clear its slot.
template <typename Visit>
[[gnu::always_inline]] static inline void for_each_used(vm_amap* amap, int start, int end, Visit visit)
{
    if (end - start < amap->nused) {
        for (int slot = start; slot < end; slot++)
            if (amap->anons[slot])
                visit(slot);
    } else {
        for (int i = amap->nused; i-- > 0;)
            if (const int slot = amap->used[i]; slot >= start && slot < end)
                visit(slot);
    }
}

static void amap_wiperange(vm_amap* amap, int slotoff, int slots, uvm_pagefree_batch& freed)
{
    // In line, with the arrays in locals: a range is dropped whenever a part of a mapping goes.
    slot_arrays arrays(amap);
    range_freeing range(freed);
    for_each_used(
        amap, slotoff, slotoff + slots, [&](int slot) __attribute__((always_inline)) {
            unref_into(arrays.clear(slot), range);
        });
}

// For an amap that has lost its last reference; unlocks it.
static void amap_wipeout(vm_amap* amap, uvm_pagefree_batch& freed)
{
    if (amap->flags & AMAP_SWAPOFF) {
        rw_exit(amap->lock);
        return;
    }
    range_freeing range(freed);
    for (int i = 0; i < amap->nused; i++) {
        unref_into(amap->anons[amap->used[i]], range);
        if (i % ANONS_PER_BREATH == ANONS_PER_BREATH - 1) {
            freed.flush();
            range.count();
            preempt_point();
        }
    }
    range.count();
    amap->nused = 0;
    rw_exit(amap->lock);
    amap_free(amap);
}

struct pp_run {
    int ref, length;
};

static pp_run pp_getreflen(const int* refs, int slot)
{
    const int word = refs[slot];
    return word > 0 ? pp_run{word - 1, 1} : pp_run{-word - 1, refs[slot + 1]};
}

static void pp_setreflen(int* refs, int slot, int ref, int length)
{
    if (length == 1) {
        refs[slot] = ref + 1;
    } else if (length > 1) {
        refs[slot] = -(ref + 1);
        refs[slot + 1] = length;
    }
}

// Makes a run begin at `slot` (at most the slot count), splitting the one it falls in. Returns the start of
// the run before it, or -1.
static int pp_split(int* refs, int slot)
{
    int previous = -1;
    for (int start = 0; start < slot;) {
        auto [ref, length] = pp_getreflen(refs, start);
        if (start + length > slot) { // the second half first: the first may be one word
            pp_setreflen(refs, slot, ref, start + length - slot);
            pp_setreflen(refs, start, ref, length = slot - start);
        }
        previous = std::exchange(start, start + length);
    }
    return previous;
}

// Called before the references first come to differ in what they cover. It cannot sleep for memory, since the
// page daemon may need the lock; without the counts, anons stay until the whole amap goes.
void amap_pp_establish(vm_amap* amap, int offset)
{
    KASSERT(!amap->page_refs && offset >= 0 && offset <= amap->nslots);
    int* const refs = kmem_new_array<int>(amap->maxslots, KM_NOSLEEP);
    if (!refs) {
        amap->page_refs = amap_pp_untracked(); // for good
        return;
    }
    amap->page_refs = refs;
    pp_setreflen(refs, 0, 0, offset);
    pp_setreflen(refs, offset, amap->refs, amap->nslots - offset);
}

void amap_pp_adjref(vm_amap* amap, int slot, int length, int delta, uvm_pagefree_batch& freed)
{
    int* const refs = amap->page_refs;
    const int stop = slot + length;
    KASSERT(pp_tracked(refs) && slot >= 0 && length >= 0 && stop <= amap->nslots);
    int previous = pp_split(refs, slot);
    pp_split(refs, stop);
    for (int start = slot; start < stop;) {
        auto [ref, run] = pp_getreflen(refs, start);
        ref += delta;
        KASSERT(ref >= 0);
        if (const pp_run before = previous >= 0 ? pp_getreflen(refs, previous) : pp_run{-1, 0};
            before.ref == ref) {
            pp_setreflen(refs, previous, ref, before.length + run);
        } else {
            pp_setreflen(refs, start, ref, run);
            previous = start;
        }
        if (ref == 0)
            amap_wiperange(amap, start, run, freed);
        start += run;
    }
    // The run after the range may now continue the last one in it.
    if (previous >= 0 && stop < amap->nslots) {
        const pp_run last = pp_getreflen(refs, previous), next = pp_getreflen(refs, stop);
        if (last.ref == next.ref)
            pp_setreflen(refs, previous, last.ref, last.length + next.length);
    }
}

// One reference more over the slots, where the references are counted per page.
static void pp_cover(vm_amap* amap, int slot, int length)
{
    if (pp_tracked(amap->page_refs)) {
        uvm_pagefree_batch none; // a reference more frees nothing
        amap_pp_adjref(amap, slot, length, +1, none);
    }
}

void amap_ref(const vm_aref& aref, vsize_t size, int flags, int whole)
{
    vm_amap* amap = aref.amap;
    rw_write_guard held(*amap->lock);
    if ((flags & AMAP_PARTIAL) && !amap->page_refs)
        amap_pp_establish(amap, whole);
    amap->flags |= flags & AMAP_SHARED;
    amap->refs++;
    pp_cover(amap, aref.pageoff, atop(size));
}

// Drops a reference that is not the last.
static void unref_locked(const vm_aref& aref, vsize_t size, uvm_pagefree_batch& freed)
{
    if (--aref.amap->refs == 1)
        aref.amap->flags &= ~AMAP_SHARED;
    if (pp_tracked(aref.amap->page_refs))
        amap_pp_adjref(aref.amap, aref.pageoff, atop(size), -1, freed);
}

void amap_unref(const vm_aref& aref, vsize_t size, uvm_pagefree_batch& freed)
{
    vm_amap* amap = aref.amap;
    rw_enter_writer(amap->lock);
    if (amap->refs == 1) {
        amap->refs = 0;
        amap_wipeout(amap, freed);
    } else {
        // Until now every reference covered the same slots as this one; from here on they may differ.
        if (!amap->page_refs)
            amap_pp_establish(amap, aref.pageoff);
        unref_locked(aref, size, freed);
        rw_exit_held(amap->lock);
    }
}

void amap_splitref(const vm_aref& front, vm_aref* back, vsize_t offset)
{
    rw_write_guard held(*front.amap->lock);
    if (!front.amap->page_refs)
        amap_pp_establish(front.amap, front.pageoff);
    front.amap->refs++;
    *back = {front.pageoff + int(atop(offset)), front.amap};
}

[[gnu::noinline]] static void give_first_amap(vm_map* map, vm_map_entry* entry, int flags, vaddr_t start,
                                              vaddr_t end)
{
    if (!(flags & AMAP_COPY_NOCHUNK) && atop(entry->size()) >= LARGE_AMAP)
        uvm_map_clip(map, entry, rounddown2(start, CHUNK_SIZE), roundup2(end, CHUNK_SIZE));
    if (!(flags & AMAP_COPY_NOMERGE) && uvm_mapent_trymerge(map, entry, UVM_MERGE_COPYING) != 0)
        return;
    // In line: the first fault of every entry without an amap comes here.
    if (vm_amap* amap = alloc_amap(entry->size(), 0, flags)) {
        entry->aref = {0, amap};
        entry->etype &= ~UVM_ET_NEEDSCOPY;
    }
}

// Only this map, which is locked, could add a reference to an amap that has one.
[[gnu::noinline]] static void copy_shared_amap(vm_map_entry* entry, int flags)
{
    const vm_aref source = entry->aref;
    if (source.amap->refs > 1) {
        vm_amap* copy = amap_alloc(entry->size(), 0, flags);
        if (!copy)
            return;
        rw_obj_hold(source.amap->lock);
        set_lock(copy, source.amap->lock);

        rw_guard held(copy->lock, RW_WRITER);
        if (source.amap->refs == 1) {
            amap_free(copy);
        } else {
            for_each_used(source.amap, source.pageoff, source.pageoff + copy->nslots, [&](int slot) {
                source.amap->anons[slot]->refs++;
                amap_fill_slot(copy, slot - source.pageoff, source.amap->anons[slot]);
            });
            uvm_pagefree_batch freed;
            unref_locked(source, entry->size(), freed);
            entry->aref = {0, copy};
        }
    }
    entry->etype &= ~UVM_ET_NEEDSCOPY;
}

// Each way has its own frame, the dispatch none.
void amap_copy(vm_map* map, vm_map_entry* entry, int flags, vaddr_t start, vaddr_t end)
{
    if (!entry->aref.amap)
        return give_first_amap(map, entry, flags, start, end);
    copy_shared_amap(entry, flags);
}

// Replaces a shared anon by a copy. False if it had to sleep instead, unlocking the amap.
static bool unshare_slot(vm_amap* amap, int slot)
{
    vm_anon* shared = amap->anons[slot];
    if (shared->page->flags & PG_BUSY) {
        uvm_pagewait(shared->page, amap->lock, "cownow");
        return false;
    }

    vm_anon* anon = uvm_analloc();
    if (anon)
        anon->lock = amap->lock;
    if (!anon || !uvm_pagealloc(nullptr, 0, anon, 0)) {
        if (anon)
            uvm_anon_unref(anon);
        rw_exit(amap->lock);
        uvm_wait("cownowpage");
        return false;
    }
    uvm_pagecopy(shared->page, anon->page);
    uvm_page_ready(anon->page, uvm_pageactivate);
    amap->anons[slot] = anon;
    uvm_anon_unref(shared);
    return true;
}

// Nobody else knows the entry yet, so its slots keep still while the lock is dropped. A page that is absent
// or on loan is not mapped writable anywhere, and can stay shared.
void amap_cow_now(vm_map_entry* entry)
{
    vm_amap* amap = entry->aref.amap;
    rw_enter(amap->lock, RW_WRITER);
    for (int i = 0; i < amap->nused;) {
        const int slot = amap->used[i];
        const vm_anon* anon = amap->anons[slot];
        if (anon->refs == 1 || !anon->page || anon->page->loan_count != 0 || unshare_slot(amap, slot))
            i++;
        else
            rw_enter(amap->lock, RW_WRITER);
    }
    rw_exit(amap->lock);
}

// The entry's slots [first, first + mapped) of an amap, and the `added` slots it grows by.
struct extent {
    int first, mapped, added;
    bool forwards;

    int grown() const { return forwards ? first + mapped : first - added; } // the first added slot
};

// The per-page references of the entry move with its slots, to `new_first` of `to` (which may be `from`),
// and the others up to `nslots` get reference 0; the caller then covers the slots it grows into.
static void pp_move(int* to, int nslots, int* from, const extent& old, int new_first)
{
    pp_split(from, old.first);
    pp_split(from, old.first + old.mapped);
    memmove(to + new_first, from + old.first, old.mapped * sizeof(int));
    pp_setreflen(to, 0, 0, new_first);
    pp_setreflen(to, new_first + old.mapped, 0, nslots - new_first - old.mapped);
}

// The anons outside the entry's slots, where nothing says which slots other entries left: growing over them
// would show their contents. Where the references are counted per page, a slot that none covers any more has
// lost its anons already.
static void drop_outside(vm_amap* amap, const extent& old)
{
    uvm_pagefree_batch freed;
    const int end = old.first + old.mapped;
    if (old.first + (amap->nslots - end) < amap->nused) {
        amap_wiperange(amap, 0, old.first, freed);
        amap_wiperange(amap, end, amap->nslots - end, freed);
        return;
    }
    // One pass over the used-slot list for both sides.
    slot_arrays arrays(amap);
    range_freeing range(freed);
    for (int i = arrays.nused; i-- > 0;)
        if (const int slot = arrays.used[i]; slot < old.first || slot >= end)
            unref_into(arrays.clear(slot), range);
}

// Backwards growth within the arrays: the entry's slots move to their end, with room for the growth before
// them. Returns the first added slot.
static int move_to_end(vm_amap* amap, const extent& old)
{
    const int to = amap->maxslots - old.mapped, shift = to - old.first;
    memmove(amap->anons + to, amap->anons + old.first, old.mapped * sizeof(vm_anon*));
    memmove(amap->used_index + to, amap->used_index + old.first, old.mapped * sizeof(int));
    memset(amap->anons, 0, to * sizeof(vm_anon*));
    for (int i = 0; i < amap->nused; i++)
        amap->used[i] += shift;
    if (pp_tracked(amap->page_refs))
        pp_move(amap->page_refs, amap->maxslots, amap->page_refs, old, to);
    amap->nslots = amap->maxslots;
    pp_cover(amap, to - old.added, old.added);
    return to - old.added;
}

// Grows the entry's part of the amap where its arrays have room, with it locked. Returns the entry's new
// first slot, or -1 when the arrays are too short.
static int grow_in_place(vm_amap* amap, const extent& old)
{
    const int end = old.first + old.mapped;
    if (old.forwards) {
        const int needed = end + old.added;
        if (needed > amap->maxslots)
            return -1;
        if (needed > amap->nslots) { // slots nothing used yet: reference 0 until the entry covers them
            if (pp_tracked(amap->page_refs))
                pp_setreflen(amap->page_refs, amap->nslots, 0, needed - amap->nslots);
            amap->nslots = needed;
        }
        pp_cover(amap, end, old.added);
        return old.first;
    }
    if (old.added <= old.first) {
        pp_cover(amap, old.grown(), old.added);
        return old.grown();
    }
    return old.mapped + old.added <= amap->maxslots ? move_to_end(amap, old) : -1;
}

// Moves the anons to new arrays of `maxslots`, which have room for the growth, and grows the entry there.
// Forwards every slot keeps its number, so that the entry's offset stays; backwards the entry's slots go to
// the end, the growth before them.
static int relocate(vm_amap* amap, int maxslots, const extent& old, int flags, int& first)
{
    const bool tracked = pp_tracked(amap->page_refs);
    int* const refs =
        tracked ? kmem_new_array<int>(maxslots, flags & AMAP_NOWAIT ? KM_NOSLEEP : KM_SLEEP) : nullptr;
    void* block = !tracked || refs ? alloc_slots(maxslots, flags) : nullptr;
    if (!block) {
        kmem_delete_array(refs, maxslots);
        return ENOMEM;
    }

    rw_guard held(amap->lock, RW_WRITER);
    const vm_amap before = *amap;
    const int new_first = old.forwards ? old.first : maxslots - old.mapped, shift = new_first - old.first;
    install_slots(amap, block, maxslots, old.forwards ? before.nslots : maxslots);
    for (int i = 0; i < before.nused; i++)
        amap_fill_slot(amap, before.used[i] + shift, before.anons[before.used[i]]);
    if (tracked) {
        if (old.forwards)
            memcpy(refs, before.page_refs, before.nslots * sizeof(int));
        else
            pp_move(refs, maxslots, before.page_refs, old, new_first);
        kmem_delete_array(before.page_refs, before.maxslots);
        amap->page_refs = refs;
    }
    free_slots(amap, before.anons, before.maxslots);
    first = grow_in_place(amap, {new_first, old.mapped, old.added, old.forwards});
    KASSERT(first >= 0);
    return 0;
}

int amap_extend(vm_map_entry* entry, vsize_t size, int flags)
{
    vm_amap* amap = entry->aref.amap;
    int& first = entry->aref.pageoff;
    const extent old{first, int(atop(entry->size())), int(atop(size)), bool(flags & AMAP_EXTEND_FORWARDS)};
    {
        rw_write_guard held(*amap->lock);
        if (amap->page_refs == amap_pp_untracked())
            drop_outside(amap, old);
        if (const int grown = grow_in_place(amap, old); grown >= 0) {
            first = grown;
            return 0;
        }
    }

    // Forwards the slots before the entry stay, and count.
    const int needed = (old.forwards ? old.first : 0) + old.mapped + old.added;
    if (needed >= LARGE_AMAP)
        return E2BIG;
    return relocate(amap, slots_allocated(needed), old, flags, first);
}

void amap_share_protect(vm_map_entry* entry, vm_prot_t prot)
{
    const auto [first, amap] = entry->aref;
    for_each_used(amap, first, first + atop(entry->size()), [&](int slot) {
        if (vm_page* pg = amap->anons[slot]->page)
            pmap_page_protect(pg, prot);
    });
}

// Brings an anon in for good, and unlocks it. Data that cannot be read is lost, which is not a failure here.
static bool uvm_anon_pagein(vm_amap* amap, vm_anon* anon)
{
    if (const int error = uvmfault_anonget(nullptr, amap, anon))
        return error != EIO && error != ERESTART;

    uvm_anon_dropswap(anon);
    uvm_pagemarkdirty(anon->page, UVM_PAGE_STATUS_DIRTY);
    uvm_page_ready(anon->page, uvm_pagedeactivate);
    rw_exit(anon->lock);
    return false;
}

// Unlocks the amap. Its list of slots is reshuffled while a page comes in, so only a pass that finds nothing
// counts.
static bool swap_off_one(vm_amap* amap, int start, int end)
{
    bool failed = false;
    amap->flags |= AMAP_SWAPOFF;
    for (bool found = true; std::exchange(found, false);) {
        for (int i = 0; i < amap->nused && amap->refs != 0 && !failed; i++) {
            vm_anon* anon = amap->anons[amap->used[i]];
            if (anon->swslot >= start && anon->swslot < end) {
                found = true;
                failed = uvm_anon_pagein(amap, anon);
                rw_enter(amap->lock, RW_WRITER);
            }
        }
    }
    amap->flags &= ~AMAP_SWAPOFF;
    uvm_pagefree_batch freed;
    if (amap->refs == 0)
        amap_wipeout(amap, freed);
    else
        rw_exit(amap->lock);
    return failed;
}

bool amap_swap_off(int start, int end)
{
    vm_amap marker{};
    bool failed = false;

    mutex_guard held(amap_list_lock);
    amap_list.push_front(&marker);
    for (vm_amap* amap; !failed && (amap = amap_list.next(&marker));) {
        const bool empty = amap->nused == 0; // and perhaps not even in use
        if (!empty && !rw_tryenter(amap->lock, RW_WRITER)) {
            kpause("amapswpo", false, 1, &amap_list_lock);
            continue;
        }
        amap_list.remove(&marker);
        amap_list.insert_after(amap, &marker);
        if (!empty) {
            mutex_released unlocked(amap_list_lock);
            failed = swap_off_one(amap, start, end);
        }
    }
    amap_list.remove(&marker);
    return failed;
}
