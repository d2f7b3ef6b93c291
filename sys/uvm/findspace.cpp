// The search for free addresses in a map. Each entry knows the gap after it and the largest gap in its
// subtree, so the search goes straight from one gap that is large enough to the next.
#include <optional>

#include "uvm/map_private.h"
#include "uvm/state.h"

namespace {

struct search {
    vm_map* map;
    vsize_t length;
    bool down;
    vsize_t modulus, residue; // the start must be `residue` modulo this power of two

    // The children in the direction of the search, and against it.
    vm_map_entry* ahead(const vm_map_entry* e) const
    {
        return down ? vm_map_tree::left(e) : vm_map_tree::right(e);
    }
    vm_map_entry* behind(const vm_map_entry* e) const
    {
        return down ? vm_map_tree::right(e) : vm_map_tree::left(e);
    }
    bool promising(const vm_map_entry* subtree) const { return subtree && subtree->maxgap >= length; }
};

} // namespace

// The start nearest to `hint`, but not behind it, in the gap after an entry.
static std::optional<vaddr_t> fit(const search& s, const vm_map_entry* entry, vaddr_t hint)
{
    if (entry->next->start - entry->end < s.length)
        return {};
    vaddr_t lowest = entry->end, highest = entry->next->start - s.length;
    if (s.down)
        highest = min(highest, hint);
    else
        lowest = max(lowest, hint);

    const vsize_t step = (s.down ? highest - s.residue : s.residue - lowest) & (s.modulus - 1);
    if (lowest > highest || step > highest - lowest)
        return {};
    return s.down ? highest - step : lowest + step;
}

static vm_map_entry* first_large_gap(const search& s, vm_map_entry* subtree)
{
    for (;;) {
        if (s.promising(s.behind(subtree)))
            subtree = s.behind(subtree);
        else if (subtree->gap >= s.length)
            return subtree;
        else
            subtree = s.ahead(subtree);
    }
}

// The header's gap is the lowest of all, and is not in the tree.
static vm_map_entry* next_large_gap(const search& s, vm_map_entry* entry)
{
    vm_map_entry* header = &s.map->header;
    if (entry == header)
        return !s.down && s.promising(s.map->tree.root()) ? first_large_gap(s, s.map->tree.root()) : nullptr;

    for (;;) {
        if (s.promising(s.ahead(entry)))
            return first_large_gap(s, s.ahead(entry));
        vm_map_entry* parent;
        while ((parent = vm_map_tree::parent(entry)) && s.ahead(parent) == entry)
            entry = parent;
        if (!parent)
            return s.down ? header : nullptr;
        if (parent->gap >= s.length)
            return parent;
        entry = parent;
    }
}

vm_map_entry* uvm_map_findspace(vm_map* map, vaddr_t hint, vsize_t length, vaddr_t* result, vsize_t align,
                                uvm_flag_t flags)
{
    const bool fixed = flags & UVM_FLAG_FIXED, by_color = flags & UVM_FLAG_COLORMATCH;
    if (hint > vm_map_max(map) || (fixed && hint < vm_map_min(map)))
        return nullptr;
    hint = max(hint, vm_map_min(map));
    const search s = {map, length, !fixed && (map->flags & VM_MAP_TOPDOWN),
                      by_color ? ptoa<vsize_t>(uvmexp.ncolors) : max<vsize_t>(align, PAGE_SIZE),
                      by_color ? ptoa(align) : 0};

    vm_map_entry* entry = map->first_free;
    if (fixed || s.down || hint != vm_map_min(map))
        uvm_map_lookup_entry(map, hint, &entry);

    for (; entry; entry = fixed ? nullptr : next_large_gap(s, entry)) {
        if (const auto start = fit(s, entry, hint); start && (!fixed || *start == hint)) {
            *result = *start;
            return map->hint = entry;
        }
    }
    return nullptr;
}
