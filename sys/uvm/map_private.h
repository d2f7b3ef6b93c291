// Private to the virtual-memory system: taking maps apart. Everything here needs the map write-locked, except
// that walking and locking entries make do with a read lock.
#pragma once

#include "uvm/amap.h"
#include "uvm/object.h"

vm_map_entry* uvm_mapent_alloc(bool nowait);
void uvm_mapent_free(vm_map_entry* entry);
void uvm_map_link(vm_map* map, vm_map_entry* after, vm_map_entry* entry);
void uvm_map_unlink(vm_map* map, vm_map_entry* entry);

// Takes references to whatever backs a copied entry: with AMAP_PARTIAL, a part of one whose slots begin at
// `whole` (see amap_ref()).
void uvm_mapent_reference(const vm_map_entry* entry, int amap_flags, int whole);

// Appends an unwired copy of an entry of another map, for a map that nobody else can reach yet: the copy goes
// on the list alone, and uvm_map_build_tree() then indexes all of them at once, before the map is handed out.
vm_map_entry* uvm_mapent_clone(vm_map* map, const vm_map_entry* entry, int amap_flags);
void uvm_map_build_tree(vm_map* map);

// These split an entry at an address strictly inside it; `entry` remains the back, or the front, piece.
void uvm_map_clip_start(vm_map* map, vm_map_entry* entry, vaddr_t addr);
void uvm_map_clip_end(vm_map* map, vm_map_entry* entry, vaddr_t addr);

// Cuts an entry down to its overlap with a range.
inline void uvm_map_clip(vm_map* map, vm_map_entry* entry, vaddr_t start, vaddr_t end)
{
    if (start > entry->start && start < entry->end)
        uvm_map_clip_start(map, entry, start);
    if (end > entry->start && end < entry->end)
        uvm_map_clip_end(map, entry, end);
}

// Lets an entry without an amap swallow its neighbours, and returns how many. When copying, it does so in
// order to move into a neighbour's amap, and then no longer needs a copy.
inline constexpr int UVM_MERGE_COPYING = 0x1;
int uvm_mapent_trymerge(vm_map* map, vm_map_entry* entry, int flags);

// Finds room at or beyond `hint`, in the map's direction, and returns the entry before it.
vm_map_entry* uvm_map_findspace(vm_map* map, vaddr_t hint, vsize_t length, vaddr_t* result, vsize_t align,
                                uvm_flag_t flags);

// A range of a map, clamped to it. Range-for yields the entries that overlap it; the body may clip its entry.
struct map_range {
    vm_map* map;
    vaddr_t low, high;

    map_range(vm_map* of, vaddr_t start, vaddr_t end)
        : map(of), low(min(max(start, vm_map_min(of)), min(end, vm_map_max(of)))),
          high(min(end, vm_map_max(of)))
    {}

    struct cursor {
        vm_map_entry* entry;

        vm_map_entry* operator*() const { return entry; }
        void operator++() { entry = entry->next; }
        bool operator!=(vaddr_t limit) const { return entry->start < limit; } // never true of the header
    };

    cursor begin() const
    {
        vm_map_entry* entry = &map->header;
        if (low != high && !uvm_map_lookup_entry(map, low, &entry))
            entry = entry->next;
        return {entry};
    }
    vaddr_t end() const { return high; }

    vaddr_t start_in(const vm_map_entry* entry) const { return max(low, entry->start); }
    vaddr_t end_in(const vm_map_entry* entry) const { return min(high, entry->end); }
    void clip(vm_map_entry* entry) const { uvm_map_clip(map, entry, low, high); }

    // Whether there is no hole, and every entry is as wanted.
    template <typename Predicate>
    bool covered_by(Predicate wanted) const
    {
        vaddr_t reached = low;
        for (const vm_map_entry* entry : *this) {
            if (entry->start > reached || !wanted(entry))
                return false;
            reached = entry->end;
        }
        return reached >= high;
    }

    bool covered() const
    {
        return covered_by([](const vm_map_entry*) { return true; });
    }
};

inline map_range whole_map(vm_map* map) { return {map, vm_map_min(map), vm_map_max(map)}; }

inline void uvm_map_lock_entry(const vm_map_entry* entry, rw_op op)
{
    if (entry->aref.amap)
        rw_enter_inline(entry->aref.amap->lock, op);
    if (entry->is_object())
        rw_enter_inline(entry->object->lock, op);
}

inline void uvm_map_unlock_entry(const vm_map_entry* entry)
{
    if (entry->is_object())
        rw_exit_held(entry->object->lock);
    if (entry->aref.amap)
        rw_exit_held(entry->aref.amap->lock);
}

class [[nodiscard]] entry_guard : noncopyable {
public:
    entry_guard(const vm_map_entry* of, rw_op op) : entry(of) { uvm_map_lock_entry(entry, op); }
    ~entry_guard() { uvm_map_unlock_entry(entry); }

private:
    const vm_map_entry* entry;
};

// Lets faults into a write-locked map for a scope, but no other writer.
class [[nodiscard]] map_busy_scope : noncopyable {
public:
    explicit map_busy_scope(vm_map* of) : map(of)
    {
        vm_map_busy(map);
        vm_map_unlock(map);
    }

    ~map_busy_scope()
    {
        vm_map_lock(map);
        vm_map_unbusy(map);
    }

private:
    vm_map* map;
};

// Unwires the translations of a locked entry, and the pages by as many, with the map write-locked: a page is
// wired once for each wired translation.
void uvm_unwire_translations(vm_map* map, const vm_map_entry* entry);

// Whether `size` more bytes may be wired in the map. A limit of 0 is none.
bool uvm_may_wire(vm_map* map, vsize_t size, vsize_t limit);
void uvmspace_init_cache();
