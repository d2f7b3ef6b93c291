// Keeping memory in place: wired ranges of a map, pinned buffers, and keys that name the memory behind an
// address.
#include "kern/alloc/kmem.h"
#include "uvm/fault.h"
#include "uvm/map_private.h"
#include "uvm/state.h"

// The kinds of a uvm_voaddr.
constexpr uintptr_t OWNER_OBJECT = 0x1, OWNER_ANON = 0x2, OWNER_KIND = 0x3;

namespace {

struct locked_buffer {
    list_link<locked_buffer> link;
    vm_map* map;
    vaddr_t addr;
    size_t length;
    kmem_array<uvm_page_pin> pins;
};

} // namespace

static constinit list<locked_buffer, &locked_buffer::link> locked_buffers;
static mutex locked_buffers_lock;

int uvm_fault_wire(vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t access, bool maxprot)
{
    if (end < start)
        return EFAULT;
    for (vaddr_t va = start; va < end; va += PAGE_SIZE) {
        if (const int error =
                uvm_fault_internal(map, va, access, UVM_FAULT_WIRE | (maxprot ? UVM_FAULT_MAXPROT : 0))) {
            uvm_fault_unwire(map, start, va);
            return error;
        }
    }
    return 0;
}

void uvm_fault_unwire(vm_map* map, vaddr_t start, vaddr_t end)
{
    rw_guard held(map->lock, RW_READER);
    uvm_fault_unwire_locked(map, start, end);
}

static void unwire_translation(struct pmap* pmap, vaddr_t va)
{
    paddr_t pa;
    if (!pmap_extract(pmap, va, &pa))
        return;
    const size_t wired_before = pmap_wired_count(pmap);
    pmap_unwire(pmap, va);
    if (vm_page* pg = uvm_phys_to_vm_page(pa);
        pg && pg->wire_count != 0 && pmap_wired_count(pmap) != wired_before) {
        page_guard held(pg);
        uvm_pageunwire(pg);
    }
}

// Entries that are wired themselves keep their pages wired, and what is no longer mapped has nothing to
// unwire.
void uvm_fault_unwire_locked(vm_map* map, vaddr_t start, vaddr_t end)
{
    const map_range range(map, start, end);
    for (const vm_map_entry* entry : range) {
        if (entry->wired_count != 0)
            continue;
        entry_guard held(entry, RW_WRITER);
        for (vaddr_t va = range.start_in(entry); va < range.end_in(entry); va += PAGE_SIZE)
            unwire_translation(map->pmap, va);
    }
}

static bool accessible(const vm_map_entry* entry) { return entry->protection != VM_PROT_NONE; }

// Wires the accessible entries in a range of a write-locked map, all or none.
static int wire_range(const map_range& range)
{
    vm_map* map = range.map;
    for (vm_map_entry* entry : range) {
        if (!accessible(entry))
            continue;
        range.clip(entry);

        // Once the entry is wired its faults cannot be allowed to clip or merge it.
        if (entry->needs_copy() && ((entry->max_protection & VM_PROT_WRITE) || !entry->object))
            amap_copy(map, entry, AMAP_COPY_NOCHUNK | AMAP_COPY_NOMERGE, entry->start, entry->end);
        entry->wired_count++;
    }

    int error = 0;
    {
        map_busy_scope busy(map);
        for (const vm_map_entry* entry : range)
            if (!error && accessible(entry) && entry->wired_count == 1)
                error = uvm_fault_wire(map, entry->start, entry->end, entry->max_protection, true);
    }
    if (error) {
        for (vm_map_entry* entry : range)
            entry->wired_count -= accessible(entry);
        uvm_fault_unwire_locked(map, range.low, range.high);
    }
    return error;
}

// One unwiring undoes any number of wirings.
static void unwire_range(const map_range& range)
{
    for (vm_map_entry* entry : range) {
        range.clip(entry);
        if (std::exchange(entry->wired_count, 0) != 0)
            uvm_fault_unwire_locked(range.map, entry->start, entry->end);
    }
}

static bool wiring_is_affordable(const map_range& range)
{
    for (const vm_map_entry* entry : range)
        if (accessible(entry) && !amap_size_reasonable(range.end_in(entry) - range.start_in(entry)))
            return false;
    return true;
}

int uvm_map_pageable(vm_map* map, vaddr_t start, vaddr_t end, bool pageable, int lock_flags)
{
    if (!(lock_flags & UVM_LK_ENTER))
        vm_map_lock(map);
    scope_exit unlock([&] {
        if (!(lock_flags & UVM_LK_EXIT))
            vm_map_unlock(map);
    });

    const map_range range(map, start, end);
    if (range.low == range.high)
        return 0;
    if (vm_map_entry * first; !uvm_map_lookup_entry(map, range.low, &first))
        return EFAULT;

    if (!pageable)
        return !range.covered_by(accessible) ? EINVAL
               : wiring_is_affordable(range) ? wire_range(range)
                                             : ENOMEM;
    if (!range.covered_by([](const vm_map_entry* entry) { return entry->wired_count != 0; }))
        return EINVAL;
    unwire_range(range);
    return 0;
}

bool uvm_may_wire(vm_map* map, vsize_t size, vsize_t limit)
{
    return int(atop(size)) + uvmexp.wired <= uvmexp.wired_max &&
           (limit == 0 || uint64_t{size} + ptoa(pmap_wired_count(map->pmap)) <= limit);
}

int uvm_map_pageable_all(vm_map* map, int mcl_flags, vsize_t limit)
{
    map_guard held(map);
    const map_range all = whole_map(map);
    if (mcl_flags == 0) {
        map->flags &= ~VM_MAP_WIREFUTURE;
        unwire_range(all);
        return 0;
    }
    if (mcl_flags & MCL_FUTURE)
        map->flags |= VM_MAP_WIREFUTURE;
    if (!(mcl_flags & MCL_CURRENT))
        return 0;

    vsize_t size = 0;
    for (const vm_map_entry* entry : all)
        if (accessible(entry) && entry->wired_count == 0)
            size += entry->size();
    return uvm_may_wire(map, size, limit) ? wire_range(all) : ENOMEM;
}

uvm_voaddr uvm_voaddr_of(vm_anon* anon)
{
    uvm_anon_hold(anon);
    return {reinterpret_cast<uintptr_t>(anon) | OWNER_ANON, 0};
}

uvm_voaddr uvm_voaddr_of(uvm_object* obj, voff_t offset)
{
    uvm_obj_reference(obj);
    return {reinterpret_cast<uintptr_t>(obj) | OWNER_OBJECT, offset};
}

template <typename Owner>
static Owner* owner_of(const uvm_voaddr* key, uintptr_t kind)
{
    return (key->owner & OWNER_KIND) == kind ? reinterpret_cast<Owner*>(key->owner - kind) : nullptr;
}

void uvm_voaddr_release(uvm_voaddr* key)
{
    if (auto* obj = owner_of<uvm_object>(key, OWNER_OBJECT))
        uvm_obj_detach(obj);
    else if (auto* anon = owner_of<vm_anon>(key, OWNER_ANON))
        uvm_anon_drop_hold(anon);
    else
        panic("uvm_voaddr_release: bad type");
    *key = {};
}

int uvm_voaddr_compare(const uvm_voaddr* a, const uvm_voaddr* b)
{
    if (const int order = three_way(a->owner & OWNER_KIND, b->owner & OWNER_KIND))
        return order;
    return a->owner != b->owner ? three_way(a->owner, b->owner) : three_way(a->offset, b->offset);
}

// The key of a page that a write would not move. Otherwise 0, and *access says what fault will settle it.
static int settled_key(vm_map* map, vaddr_t page, uvm_voaddr* key, vm_prot_t* access)
{
    rw_guard held(map->lock, RW_READER);
    vm_map_entry* entry;
    if (!uvm_map_lookup_entry(map, page, &entry) || !accessible(entry) || entry->is_submap())
        return EFAULT;

    *access = entry->max_protection;
    const bool writable = entry->max_protection & VM_PROT_WRITE;
    if (entry->aref.amap) {
        rw_guard amap_held(entry->aref.amap->lock, RW_WRITER);
        if (vm_anon* anon = amap_lookup(entry->aref, page - entry->start)) {
            if (!writable || (anon->refs == 1 && !entry->needs_copy()))
                *key = uvm_voaddr_of(anon);
            return 0;
        }
    }
    if (entry->object && !(writable && entry->copy_on_write()))
        *key = uvm_voaddr_of(entry->object, entry->offset_of(page));
    return 0;
}

bool uvm_voaddr_acquire(vm_map* map, vaddr_t va, uvm_voaddr* key)
{
    *key = {};
    vm_prot_t access;
    if (settled_key(map, trunc_page(va), key, &access) != 0)
        return false;
    if (key->owner == 0) {
        uvm_page_pin pin;
        if (uvm_fault_pin(map, va, access, UVM_FAULT_MAXPROT, &pin) != 0 || !pin.page)
            return false;
        uvm_page_unpin(&pin);
        *key = pin.owner;
    }
    key->offset += va % PAGE_SIZE;
    return true;
}

// A file may have been truncated meanwhile, which frees even wired pages.
void uvm_page_unpin(uvm_page_pin* pin)
{
    auto* obj = owner_of<uvm_object>(&pin->owner, OWNER_OBJECT);
    auto* anon = owner_of<vm_anon>(&pin->owner, OWNER_ANON);
    rw_guard held(obj ? obj->lock : anon->lock, RW_WRITER);
    vm_page* pg = obj ? uvm_pagelookup(obj, pin->owner.offset) : anon->page;
    if (pg == pin->page && pg->wire_count != 0) {
        page_guard page_held(pg);
        uvm_pageunwire(pg);
    }
}

static void release_buffer(locked_buffer* buffer)
{
    for (uvm_page_pin& pin : buffer->pins) {
        if (pin.page) {
            uvm_page_unpin(&pin);
            uvm_voaddr_release(&pin.owner);
        }
    }
    kmem_delete(buffer);
}

int uvm_vslock(vm_map* map, vaddr_t addr, size_t length, vm_prot_t access)
{
    const vaddr_t start = trunc_page(addr), end = round_page(addr + length);
    if (addr + length < addr || end < start)
        return EFAULT;
    if (atop(end - start) > size_t(uvmexp.npages) / 2)
        return ENOMEM;

    auto* buffer = kmem_new<locked_buffer>();
    *buffer = {{}, map, addr, length, kmem_array<uvm_page_pin>(atop(end - start))};
    for (size_t i = 0; i < buffer->pins.size(); i++) {
        if (const int error = uvm_fault_pin(map, start + ptoa(i), access, 0, &buffer->pins[i])) {
            release_buffer(buffer);
            return error;
        }
    }
    mutex_guard held(locked_buffers_lock);
    locked_buffers.push_back(buffer);
    return 0;
}

void uvm_vsunlock(vm_map* map, vaddr_t addr, size_t length)
{
    locked_buffer* buffer;
    {
        mutex_guard held(locked_buffers_lock);
        buffer = locked_buffers.find(
            [&](const locked_buffer* b) { return b->map == map && b->addr == addr && b->length == length; });
        KASSERT(buffer != nullptr);
        locked_buffers.remove(buffer);
    }
    release_buffer(buffer);
}
