// Address maps: their locks, their two indexes (a list, and a tree that knows where the gaps are), and
// entering and removing mappings.
#include "uvm/map.h"

#include "kern/alloc/pool.h"
#include "kern/sync/rwlock_reader.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "uvm/map_lookup.h"
#include "uvm/map_private.h"
#include "uvm/state.h"

constexpr vsize_t AMAP_PADDING = 64 << 10;

static object_cache<vm_map_entry> uvm_map_entry_cache{};

void uvm_map_init_caches()
{
    uvm_map_entry_cache.init("vmmpepl", IPL_NONE, PR_LARGECACHE | PR_BULKFILL);
    uvmspace_init_cache();
}

vm_map_entry* uvm_mapent_alloc(bool nowait)
{
    return uvm_map_entry_cache.get(nowait ? PR_NOWAIT : PR_WAITOK);
}

void uvm_mapent_free(vm_map_entry* entry)
{
    KASSERT(!(entry->flags & UVM_MAP_STATIC));
    uvm_map_entry_cache.put(entry);
}

void uvm_map_setup(vm_map* map, vaddr_t min, vaddr_t max, int flags)
{
    struct pmap* pmap = map->pmap;
    zero(*map);
    map->pmap = pmap;
    map->flags = flags;
    map->refs = 1;
    map->header.end = min;
    map->header.start = max;
    map->header.prev = map->header.next = map->hint = map->first_free = &map->header;
    cv_init(&map->busy_cv, "vm_map");
}

void uvm_map_reference(vm_map* map) { atomic_inc(&map->refs); }

void vm_map_lock(vm_map* map)
{
    rw_enter_writer(&map->lock);
    while (unlikely(map->busy && map->busy != curlwp)) {
        {
            mutex_guard held(map->busy_lock);
            rw_exit(&map->lock);
            if (map->busy)
                cv_wait(&map->busy_cv, &map->busy_lock);
        }
        rw_enter(&map->lock, RW_WRITER);
    }
    map->version++;
}

bool vm_map_lock_try(vm_map* map)
{
    if (!rw_tryenter(&map->lock, RW_WRITER))
        return false;
    if (map->busy) {
        rw_exit(&map->lock);
        return false;
    }
    map->version++;
    return true;
}

void vm_map_busy(vm_map* map) { map->busy = curlwp; }

void vm_map_unbusy(vm_map* map)
{
    mutex_guard held(map->busy_lock);
    map->busy = nullptr;
    cv_broadcast(&map->busy_cv);
}

bool vm_map_locked_p(vm_map* map) { return rw_write_held(&map->lock); }

// The children are read one by one, each once, so that the maximum stays in a register.
static vsize_t subtree_maxgap(const vm_map_entry* entry)
{
    vsize_t maxgap = entry->gap;
    if (const vm_map_entry* left = vm_map_tree::left(entry); left && left->maxgap > maxgap)
        maxgap = left->maxgap;
    if (const vm_map_entry* right = vm_map_tree::right(entry); right && right->maxgap > maxgap)
        maxgap = right->maxgap;
    return maxgap;
}

static void update_maxgap(vm_map_entry* entry) { entry->maxgap = subtree_maxgap(entry); }

// Recomputes the subtree maxima from an entry up. Rotations disturb only the path to the root and its
// children, and none above `reshaped` (the highest node they moved, or null): from there on, a maximum that
// stays as it was leaves those above it as they were. The entry itself always counts as changed.
static void uvm_rb_fixup(vm_map_entry* entry, const vm_map_entry* reshaped)
{
    bool settled = !reshaped;
    for (const vm_map_entry* done = nullptr; entry; done = entry, entry = vm_map_tree::parent(entry)) {
        if (!settled) {
            vm_map_entry* const left = vm_map_tree::left(entry);
            vm_map_entry* const right = vm_map_tree::right(entry);
            if (left && left != done)
                update_maxgap(left);
            if (right && right != done)
                update_maxgap(right);
        }
        const vsize_t before = entry->maxgap, maxgap = subtree_maxgap(entry);
        entry->maxgap = maxgap;
        if (entry == reshaped)
            settled = true;
        else if (settled && done && maxgap == before)
            return;
    }
}

// Recomputes the subtree maxima from an entry up, as far as they change.
static void update_maxgaps(vm_map_entry* entry)
{
    for (; entry; entry = vm_map_tree::parent(entry)) {
        const vsize_t maxgap = subtree_maxgap(entry);
        if (std::exchange(entry->maxgap, maxgap) == maxgap)
            return;
    }
}

// After the entry's end, or its successor's start, has moved.
static void update_gap(vm_map* map, vm_map_entry* entry)
{
    const vsize_t gap = entry->next->start - entry->end;
    if (entry == &map->header || std::exchange(entry->gap, gap) == gap)
        return;
    update_maxgaps(entry);
}

// The gap of an entry whose successor is about to change, set before the tree is changed and fixed up: the
// fix-up's walk then takes the new gap along wherever it passes the entry, and update_maxgaps() afterwards
// finds the rest, if any, to do. False for the header, which has no gap to keep.
static bool set_gap_early(vm_map* map, vm_map_entry* entry, vaddr_t next_start)
{
    if (entry == &map->header)
        return false;
    entry->gap = next_start - entry->end;
    return true;
}

static void link_in_list(vm_map* map, vm_map_entry* after, vm_map_entry* entry)
{
    entry->prev = after;
    entry->next = after->next;
    entry->prev->next = entry->next->prev = entry;
    map->nentries++;
    if (map->first_free == after && after->end == entry->start)
        map->first_free = entry;
}

void uvm_map_link(vm_map* map, vm_map_entry* after, vm_map_entry* entry)
{
    link_in_list(map, after, entry);
    entry->gap = entry->maxgap = entry->next->start - entry->end;
    const bool gap_before = set_gap_early(map, after, entry->start);
    vm_map_entry* reshaped = nullptr;
    // The list has placed it already, and the tree keeps the list's order.
    map->tree.insert_after(gap_before ? after : nullptr, entry, &reshaped);
    uvm_rb_fixup(entry, reshaped);
    if (gap_before)
        update_maxgaps(after);
}

// The lowest node that a removal changes, if `heir` is the one that moves up into the entry's place.
static vm_map_entry* vacated_by(vm_map_entry* heir, const vm_map_entry* entry)
{
    return vm_map_tree::parent(heir) == entry ? heir : vm_map_tree::parent(heir);
}

void uvm_map_unlink(vm_map* map, vm_map_entry* entry)
{
    vm_map_entry *prev = entry->prev, *next = entry->next;
    prev->next = next;
    next->prev = prev;
    map->nentries--;
    if (map->hint == entry)
        map->hint = prev;
    if (map->first_free != &map->header && map->first_free->start >= entry->start)
        map->first_free = prev;

    // A dying map loses every entry in one removal, which empties the tree at its end.
    if (map->flags & VM_MAP_DYING)
        return;
    const bool inner = vm_map_tree::left(entry) && vm_map_tree::right(entry);
    vm_map_entry* const changed[] = {inner ? vacated_by(prev, entry) : vm_map_tree::parent(entry),
                                     inner ? vacated_by(next, entry) : nullptr};
    const bool gap_before = set_gap_early(map, prev, next->start);
    const vm_map_entry* reshaped = map->tree.remove(entry);
    for (vm_map_entry* from : changed)
        uvm_rb_fixup(from, reshaped);
    if (gap_before)
        update_maxgaps(prev);
}

bool uvm_map_lookup_entry(vm_map* map, vaddr_t addr, vm_map_entry** result)
{
    return uvm_map_lookup_entry_in_line(map, addr, result);
}

void uvm_mapent_reference(const vm_map_entry* entry, int amap_flags, int whole)
{
    if (entry->aref.amap)
        amap_ref(entry->aref, entry->size(), amap_flags, whole);
    if (entry->is_object())
        uvm_obj_reference(entry->object);
}

vm_map_entry* uvm_mapent_clone(vm_map* map, const vm_map_entry* entry, int amap_flags)
{
    vm_map_entry* clone = uvm_mapent_alloc(false);
    *clone = *entry;
    clone->flags = 0;
    clone->wired_count = 0;
    uvm_mapent_reference(clone, amap_flags, clone->aref.pageoff);
    link_in_list(map, map->header.prev, clone);
    map->size += clone->size();
    return clone;
}

void uvm_map_build_tree(vm_map* map)
{
    map->tree.build(
        map->header.next, map->nentries, [](const vm_map_entry* entry) { return entry->next; },
        [](vm_map_entry* entry) {
            entry->gap = entry->next->start - entry->end;
            entry->maxgap = subtree_maxgap(entry);
        });
}

// Given two copies of an entry, makes them its parts before and after the address.
static void uvm_mapent_splitadj(vm_map_entry* front, vm_map_entry* back, vaddr_t addr)
{
    const vsize_t offset = addr - front->start;
    front->end = back->start = addr;
    if (front->aref.amap)
        amap_splitref(front->aref, &back->aref, offset);
    if (front->is_submap()) {
        uvm_map_reference(front->submap);
    } else if (front->is_object()) {
        back->offset += offset;
        uvm_obj_reference(front->object);
    }
}

// What an entry maps, and how: all but its place in the list and the tree, which linking it gives it.
static void copy_mapping(vm_map_entry* to, const vm_map_entry& from)
{
    to->start = from.start;
    to->end = from.end;
    to->object = from.object;
    to->offset = from.offset;
    to->etype = from.etype;
    to->flags = from.flags;
    to->advice = from.advice;
    to->inheritance = from.inheritance;
    to->protection = from.protection;
    to->max_protection = from.max_protection;
    to->wired_count = from.wired_count;
    to->aref = from.aref;
}

static vm_map_entry* copy_for_split(const vm_map_entry* entry)
{
    vm_map_entry* piece = uvm_mapent_alloc(false);
    copy_mapping(piece, *entry);
    piece->flags = 0;
    return piece;
}

void uvm_map_clip_start(vm_map* map, vm_map_entry* entry, vaddr_t addr)
{
    vm_map_entry* front = copy_for_split(entry);
    uvm_mapent_splitadj(front, entry, addr);
    uvm_map_link(map, entry->prev, front);
}

void uvm_map_clip_end(vm_map* map, vm_map_entry* entry, vaddr_t addr)
{
    vm_map_entry* back = copy_for_split(entry);
    uvm_mapent_splitadj(entry, back, addr);
    uvm_map_link(map, entry, back);
}

// Whether `back` continues `front` in everything but its amap and the type bits to be ignored.
static bool continues(const vm_map_entry* front, const vm_map_entry* back, uint8_t ignored = 0)
{
    return front->end == back->start && !((front->flags | back->flags) & UVM_MAP_NOMERGE) &&
           !((front->etype ^ back->etype) & ~ignored) && !front->is_submap() &&
           front->object == back->object &&
           (!front->object || front->offset_of(front->end) == back->offset) &&
           front->protection == back->protection && front->max_protection == back->max_protection &&
           front->inheritance == back->inheritance && front->advice == back->advice &&
           front->wired_count == back->wired_count;
}

// Stretches `entry` over an adjacent range that has no amap and is not in the map. The caller then updates
// the gaps, and drops the other's reference to the object.
static bool stretch(vm_map_entry* entry, const vm_map_entry* over, int amap_flags)
{
    const bool forwards = over->start == entry->end;
    if (entry->aref.amap &&
        (entry->aref.amap->refs != 1 ||
         amap_extend(entry, over->size(), amap_flags | (forwards ? AMAP_EXTEND_FORWARDS : 0))))
        return false;
    if (forwards) {
        entry->end = over->end;
    } else {
        entry->start = over->start;
        entry->offset = over->offset;
    }
    return true;
}

// Makes `entry` cover a neighbour that continues it. At most one of the two has an amap.
static bool swallow(vm_map* map, vm_map_entry* entry, vm_map_entry* neighbour, int amap_flags)
{
    const bool inherit_amap = neighbour->aref.amap != nullptr;
    const vm_map_entry& keeper = inherit_amap ? *neighbour : *entry;
    // The fields that stretching reads and changes, and no others.
    vm_map_entry merged;
    merged.start = keeper.start;
    merged.end = keeper.end;
    merged.offset = keeper.offset;
    merged.etype = keeper.etype;
    merged.aref = keeper.aref;
    if (!stretch(&merged, inherit_amap ? entry : neighbour, amap_flags))
        return false;

    // The entry grows first, so that the unlinking brings the one gap that changes up to date: the entry's
    // own where the next one goes, none where the previous one goes (the entry starts where it started).
    entry->start = merged.start;
    entry->end = merged.end;
    entry->offset = merged.offset;
    entry->etype = merged.etype;
    entry->aref = merged.aref;
    uvm_map_unlink(map, neighbour);
    if (entry->is_object())
        uvm_obj_detach(entry->object); // not the last reference
    uvm_mapent_free(neighbour);
    return true;
}

// Whether `neighbour` may be merged into `entry` as far as their amaps go.
static bool merge_candidate(const vm_map* map, const vm_map_entry* entry, const vm_map_entry* neighbour,
                            bool copying)
{
    if (entry->aref.amap || neighbour == &map->header)
        return false;
    return copying ? neighbour->aref.amap && !neighbour->needs_copy() : !neighbour->aref.amap;
}

[[gnu::noinline]] static bool try_neighbour(vm_map* map, vm_map_entry* entry, vm_map_entry* neighbour,
                                            bool copying)
{
    const uint8_t ignored = copying ? UVM_ET_NEEDSCOPY : 0;
    return (continues(entry, neighbour, ignored) || continues(neighbour, entry, ignored)) &&
           swallow(map, entry, neighbour, AMAP_NOWAIT);
}

// Swallowing the next entry leaves the previous one where it was.
[[gnu::noinline]] static int merge_with_neighbours(vm_map* map, vm_map_entry* entry, bool copying)
{
    vm_map_entry* prev = entry->prev;
    int merged = 0;
    if (merge_candidate(map, entry, entry->next, copying))
        merged += try_neighbour(map, entry, entry->next, copying);
    if (merge_candidate(map, entry, prev, copying))
        merged += try_neighbour(map, entry, prev, copying);
    return merged;
}

// Most entries have neither neighbour to merge with, which takes no frame to find.
int uvm_mapent_trymerge(vm_map* map, vm_map_entry* entry, int flags)
{
    const bool copying = flags & UVM_MERGE_COPYING;
    if (!merge_candidate(map, entry, entry->next, copying) &&
        !merge_candidate(map, entry, entry->prev, copying))
        return 0;
    return merge_with_neighbours(map, entry, copying);
}

// Unlocks the map, and waits for somebody to unmap something.
static void wait_for_space(vm_map* map)
{
    mutex_guard held(map->busy_lock);
    map->flags |= VM_MAP_WANTVA;
    vm_map_unlock(map);
    cv_timedwait(&map->busy_cv, &map->busy_lock, hz);
}

// Locks the map and finds a place. When the range is to be emptied first, that place is only an address.
static int lock_and_place(vm_map* map, uvm_map_plan* plan, vsize_t align)
{
    for (;;) {
        if (!(plan->flags & UVM_FLAG_TRYLOCK))
            vm_map_lock(map);
        else if (!vm_map_lock_try(map))
            return EAGAIN;

        if (plan->flags & UVM_FLAG_UNMAP) {
            if (plan->start >= vm_map_min(map) && plan->start <= vm_map_max(map) &&
                plan->size <= vm_map_max(map) - plan->start)
                return 0;
        } else if ((plan->prev =
                        uvm_map_findspace(map, plan->start, plan->size, &plan->start, align, plan->flags))) {
            return 0;
        }

        if (!(plan->flags & UVM_FLAG_WAITVA)) {
            vm_map_unlock(map);
            return ENOMEM;
        }
        wait_for_space(map);
    }
}

static vm_prot_t protection_in(uvm_flag_t flags) { return flags & VM_PROT_ALL; }
static vm_prot_t max_protection_in(uvm_flag_t flags) { return flags >> UVM_MAXPROT_SHIFT & VM_PROT_ALL; }

int uvm_map_prepare(vm_map* map, vaddr_t start, vsize_t size, uvm_object* object, voff_t offset,
                    vsize_t align, uvm_flag_t flags, uvm_map_plan* plan)
{
    if (protection_in(flags) & ~max_protection_in(flags))
        return EACCES;
    if (size == 0)
        return EINVAL;
    *plan = {nullptr, start, size, object, object ? offset : 0, flags};
    TRY(lock_and_place(map, plan, align));

    if (map == kernel_map && plan->start + size > uvm_maxkaddr)
        uvm_maxkaddr = pmap_growkernel(plan->start + size);
    if (plan->offset == UVM_UNKNOWN_OFFSET)
        plan->offset = plan->start - vm_map_min(kernel_map);
    return 0;
}

static vm_map_entry entry_for(const uvm_map_plan* plan)
{
    constexpr uvm_flag_t INHERIT_MASK = 0x3, ADVICE_MASK = 0x7;
    const uvm_flag_t flags = plan->flags;

    vm_map_entry entry{};
    entry.start = plan->start;
    entry.end = plan->start + plan->size;
    entry.object = plan->object;
    entry.offset = plan->offset;
    entry.etype = plan->object ? UVM_ET_OBJ : 0;
    if (flags & UVM_FLAG_COPYONW)
        entry.etype |= UVM_ET_COPYONWRITE | (flags & UVM_FLAG_OVERLAY ? 0 : UVM_ET_NEEDSCOPY);
    entry.flags = flags & UVM_FLAG_NOMERGE ? UVM_MAP_NOMERGE : 0;
    entry.advice = flags >> UVM_ADVICE_SHIFT & ADVICE_MASK;
    entry.inheritance = flags >> UVM_INHERIT_SHIFT & INHERIT_MASK;
    entry.protection = protection_in(flags);
    entry.max_protection = max_protection_in(flags);
    return entry;
}

// Lets the neighbours of a new mapping grow over it, so that it needs no entry of its own.
static bool merge_new(vm_map* map, vm_map_entry* prev, const vm_map_entry* wanted, bool overlay,
                      int amap_flags)
{
    vm_map_entry* next = prev->next;
    const auto absorbs = [&](vm_map_entry* neighbour) {
        return neighbour != &map->header && (!overlay || neighbour->aref.amap) &&
               stretch(neighbour, wanted, amap_flags);
    };

    const bool backwards = continues(prev, wanted) && absorbs(prev);
    if (!backwards && !(continues(wanted, next) && absorbs(next)))
        return false;
    update_gap(map, prev);
    if (backwards && next != &map->header && continues(prev, next) && !(prev->aref.amap && next->aref.amap))
        swallow(map, prev, next, amap_flags);
    if (wanted->object)
        uvm_obj_detach(wanted->object); // the neighbour has a reference already
    return true;
}

// Takes *spare if it can use it.
static int insert_new(vm_map* map, vm_map_entry* prev, const uvm_map_plan* plan, vm_map_entry** spare)
{
    const bool nowait = plan->flags & UVM_FLAG_NOWAIT, overlay = plan->flags & UVM_FLAG_OVERLAY;
    const int amap_flags = nowait ? AMAP_NOWAIT : 0;
    vm_map_entry wanted = entry_for(plan);
    if (merge_new(map, prev, &wanted, overlay, amap_flags))
        return 0;

    if (!*spare && !(*spare = uvm_mapent_alloc(nowait)))
        return ENOMEM;
    const vsize_t padding = plan->flags & UVM_FLAG_AMAPPAD ? AMAP_PADDING : 0;
    if (overlay && !(amap_size_reasonable(plan->size) &&
                     (wanted.aref.amap = amap_alloc(plan->size, padding, amap_flags))))
        return ENOMEM;
    copy_mapping(*spare, wanted);
    uvm_map_link(map, prev, std::exchange(*spare, nullptr));
    return 0;
}

int uvm_map_enter(vm_map* map, const uvm_map_plan* plan, vm_map_entry* new_entry)
{
    vm_map_entry *dead = nullptr, *prev = plan->prev;
    if (plan->flags & UVM_FLAG_UNMAP) {
        uvm_unmap_remove(map, plan->start, plan->start + plan->size, &dead, 0);
        uvm_map_lookup_entry(map, plan->start, &prev);
    }
    const int error = insert_new(map, prev, plan, &new_entry);
    if (!error)
        map->size += plan->size;
    vm_map_unlock(map);

    if (new_entry)
        uvm_mapent_free(new_entry);
    uvm_unmap_detach(dead);
    return error;
}

int uvm_map(vm_map* map, vaddr_t* start, vsize_t size, uvm_object* object, voff_t offset, vsize_t align,
            uvm_flag_t flags)
{
    // The end of I/O locks the pager map, so nobody may wait for memory while holding it.
    vm_map_entry* entry = nullptr;
    if (map == pager_map) {
        flags |= UVM_FLAG_NOMERGE;
        if (!(entry = uvm_mapent_alloc(flags & UVM_FLAG_NOWAIT)))
            return ENOMEM;
    }

    uvm_map_plan plan;
    if (const int error = uvm_map_prepare(map, *start, size, object, offset, align, flags, &plan)) {
        if (entry)
            uvm_mapent_free(entry);
        return error;
    }
    TRY(uvm_map_enter(map, &plan, entry));
    *start = plan.start;
    return 0;
}

bool uvm_map_reserve(vm_map* map, vsize_t size, vaddr_t offset, vsize_t align, vaddr_t* addr,
                     uvm_flag_t flags)
{
    flags = uvm_mapflag(VM_PROT_NONE, VM_PROT_NONE, UVM_INH_NONE, UVM_ADV_RANDOM, UVM_FLAG_NOMERGE | flags);
    return uvm_map(map, addr, round_page(size), nullptr, offset, align, flags) == 0;
}

static void remove_translations(vm_map* map, const vm_map_entry* entry)
{
    if (!(map->flags & VM_MAP_PAGEABLE)) {
        uvm_km_pgremove_intrsafe(map, entry->start, entry->end);
    } else if (entry->is_object() && uvm_obj_is_kernel(entry->object)) {
        panic("%s: kernel object %p %p\n", "uvm_unmap_remove", map, entry);
    } else if (entry->is_object() || entry->aref.amap) {
        entry_guard held(entry, RW_WRITER);
        pmap_remove(map->pmap, entry->start, entry->end);
        if (!(map->flags & VM_MAP_DYING))
            pmap_update(map->pmap);
    }
}

// Where a removal ends inside an entry on one side only, the part removed is cut off without being linked:
// the entry keeps its place in the tree with the rest of its range, which spares the link and the unlink
// that clipping and then removing the part would take. A wired entry is clipped, since unwiring looks its
// range up in the map, and so is every entry of a dying map; null for those. Out of line: only the first and
// the last entry of a range can be cut so, and a process's exit removes every entry.
[[gnu::noinline]] static vm_map_entry* cut_off(vm_map* map, vm_map_entry* entry, vaddr_t start, vaddr_t end)
{
    const bool from_start = start <= entry->start;
    if (entry->wired_count != 0 || (map->flags & VM_MAP_DYING))
        return nullptr;
    vm_map_entry* part = copy_for_split(entry);
    if (from_start)
        uvm_mapent_splitadj(part, entry, end);
    else
        uvm_mapent_splitadj(entry, part, start);

    // As the part's unlinking would leave them, had it been linked before the entry or after it.
    vm_map_entry* const before = from_start ? entry->prev : entry;
    if (map->first_free != &map->header && map->first_free->start >= part->start)
        map->first_free = before;
    update_gap(map, before);
    return part;
}

void uvm_unmap_remove(vm_map* map, vaddr_t start, vaddr_t end, vm_map_entry** dead, uvm_flag_t flags)
{
    *dead = nullptr;
    const map_range range(map, start, end);
    for (auto cursor = range.begin(); cursor != range.end();) {
        vm_map_entry* const entry = *cursor;
        // The range holds part of every entry it meets, so these are the tests that clipping makes.
        const bool cuts_front = range.low > entry->start, cuts_back = range.high < entry->end;
        vm_map_entry* const part =
            cuts_front != cuts_back ? cut_off(map, entry, range.low, range.high) : nullptr;
        if (!part && cuts_front)
            uvm_map_clip_start(map, entry, range.low);
        if (!part && cuts_back)
            uvm_map_clip_end(map, entry, range.high);
        ++cursor;

        vm_map_entry* const gone = part ? part : entry;
        if (std::exchange(gone->wired_count, 0) != 0)
            uvm_fault_unwire_locked(map, gone->start, gone->end);
        if (!(flags & UVM_FLAG_VAONLY))
            remove_translations(map, gone);
        if (!part)
            uvm_map_unlink(map, entry);
        map->size -= gone->size();
        gone->prev = nullptr;
        gone->next = std::exchange(*dead, gone);
    }
    if (map->flags & VM_MAP_DYING) {
        KASSERT(map->nentries == 0);
        map->tree.forget_all();
    }

    if (unlikely(map->flags & VM_MAP_WANTVA)) {
        mutex_guard held(map->busy_lock);
        map->flags &= ~VM_MAP_WANTVA;
        cv_broadcast(&map->busy_cv);
    }
}

void uvm_unmap_detach(vm_map_entry* dead)
{
    uvm_pagefree_batch freed;
    while (dead) {
        if (dead->aref.amap)
            amap_unref(dead->aref, dead->size(), freed);
        if (dead->is_object())
            uvm_obj_detach(dead->object);
        uvm_mapent_free(std::exchange(dead, dead->next));
    }
}

void uvm_unmap1(vm_map* map, vaddr_t start, vaddr_t end, uvm_flag_t flags)
{
    vm_map_entry* dead;
    {
        map_guard held(map);
        uvm_unmap_remove(map, start, end, &dead, flags);
    }
    uvm_unmap_detach(dead);
}
