// Keeping memory in place: wired ranges of a map, pinned buffers, and keys that name the memory behind an
// address.
#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "uvm/fault.h"
#include "uvm/map_private.h"
#include "uvm/state.h"

// The kinds of a uvm_voaddr.
constexpr uintptr_t OWNER_OBJECT = 0x1, OWNER_ANON = 0x2, OWNER_KIND = 0x3;

// A user range wired and seen through a second mapping, made by uvm_vslock and taken apart by
// uvm_vsunlock. There is one pin per page of the rounded range, so pins.size() also gives the size
// of the window.
struct uvm_locked_buffer {
    vaddr_t addr;
    bool written;
    kmem_array<uvm_page_pin> pins;
    vaddr_t window; // in phys_map
};

// Faults the pages in one at a time. If the third page fails, va still names it, so the first two
// are unwired and the failing one is left out. An empty range succeeds.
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

// Takes the map lock itself, so a caller that already holds it must use uvm_fault_unwire_locked
// instead.
void uvm_fault_unwire(vm_map* map, vaddr_t start, vaddr_t end)
{
    rw_guard held(map->lock, RW_READER);
    uvm_fault_unwire_locked(map, start, end);
}

// Drops the wiring of one page in the pmap and, with it, one count on the page.
static void unwire_translation(struct pmap* pmap, vaddr_t va)
{
    paddr_t pa;
    if (!pmap_extract(pmap, va, &pa))
        return;
    // The pmap's count tells whether this translation was really wired: going from 5 to 4 takes
    // one off the page's wire_count, staying at 5 leaves it alone. Without the comparison, an
    // unwired mapping would use up a wiring that belongs to someone else.
    const size_t wired_before = pmap_wired_count(pmap);
    pmap_unwire(pmap, va);
    if (vm_page* pg = uvm_phys_to_vm_page(pa);
        pg && pg->wire_count != 0 && pmap_wired_count(pmap) != wired_before) {
        page_guard held(pg);
        uvm_pageunwire(pg);
    }
}

// Unlike uvm_fault_unwire_locked, this takes no entry lock and does not look at wired_count.
void uvm_unwire_translations(vm_map* map, const vm_map_entry* entry)
{
    for (vaddr_t va = entry->start; va < entry->end; va += PAGE_SIZE)
        unwire_translation(map->pmap, va);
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
        // The range may start or stop inside an entry, so only the overlap is walked.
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
        // Clipping comes before counting, or the parts of an entry outside the range would be
        // counted as wired too.
        range.clip(entry);

        // Once the entry is wired its faults cannot be allowed to clip or merge it.
        if (entry->needs_copy() && ((entry->max_protection & VM_PROT_WRITE) || !entry->object))
            amap_copy(map, entry, AMAP_COPY_NOCHUNK | AMAP_COPY_NOMERGE, entry->start, entry->end);
        // All counts go up before the first fault. The next pass then faults only entries that
        // reached 1; one that went from 1 to 2 has its pages wired already.
        entry->wired_count++;
    }

    int error = 0;
    {
        map_busy_scope busy(map);
        for (const vm_map_entry* entry : range)
            if (!error && accessible(entry) && entry->wired_count == 1)
                error = uvm_fault_wire(map, entry->start, entry->end, entry->max_protection, true);
    }
    // When uvm_fault_wire backs out, it skips these entries because their count is still nonzero,
    // so pages already faulted in stay wired until this point. The counts must fall first:
    // uvm_fault_unwire_locked then reaches the entries back at 0 and passes over those with an
    // earlier wiring.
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
        // The count is cleared before the call, since uvm_fault_unwire_locked ignores entries that
        // still have one. An entry that was not wired is left alone.
        if (std::exchange(entry->wired_count, 0) != 0)
            uvm_fault_unwire_locked(range.map, entry->start, entry->end);
    }
}

// Asks before wire_range clips anything, so it measures the overlap with the range, not the whole
// entry. Each entry is judged by itself, not the total.
static bool wiring_is_affordable(const map_range& range)
{
    for (const vm_map_entry* entry : range)
        if (accessible(entry) && !amap_size_reasonable(range.end_in(entry) - range.start_in(entry)))
            return false;
    return true;
}

// Wires the range if pageable is false and unwires it if true. UVM_LK_ENTER says the caller
// already holds the map lock, UVM_LK_EXIT that it wants to keep it; the latter holds on error
// returns too.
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

    // An inaccessible entry is an error here, whereas uvm_map_pageable_all lets wire_range skip
    // it.
    if (!pageable)
        return !range.covered_by(accessible) ? EINVAL
               : wiring_is_affordable(range) ? wire_range(range)
                                             : ENOMEM;
    // Checked for the whole range before anything changes, so a refusal leaves every wiring in
    // place.
    if (!range.covered_by([](const vm_map_entry* entry) { return entry->wired_count != 0; }))
        return EINVAL;
    unwire_range(range);
    return 0;
}

// The system-wide limit is compared in pages, the caller's in bytes, and a caller's limit of 0
// means none. With 4 KB pages, 12 of them wired and a limit of 64 KB, another 16 KB just fits and
// 20 KB does not. The sum is 64 bits wide so that it cannot wrap.
bool uvm_may_wire(vm_map* map, vsize_t size, vsize_t limit)
{
    return int(atop(size)) + uvmexp.wired <= uvm_wired_limit() &&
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
    // A request refused leaves the map as it was: wiring what comes later is taken up only once what is
    // there now is wired.
    if (mcl_flags & MCL_CURRENT) {
        // Entries already wired are left out, because uvm_may_wire adds what is wired now.
        vsize_t size = 0;
        for (const vm_map_entry* entry : all)
            if (accessible(entry) && entry->wired_count == 0)
                size += entry->size();
        TRY(uvm_may_wire(map, size, limit) ? wire_range(all) : ENOMEM);
    }
    if (mcl_flags & MCL_FUTURE)
        map->flags |= VM_MAP_WIREFUTURE;
    return 0;
}

// The key holds the anon until uvm_voaddr_release. The kind sits in the low two bits of the
// pointer, which alignment must keep zero.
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

// Null if the key is of another kind. An empty key has kind 0 and matches neither, which is why
// releasing a key twice panics.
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

// Orders by kind, then owner, then offset; keys are equal only if all three agree.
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
    // The maximum protection counts, not the current one: a page that is read-only now may be made
    // writable later, and a write would then move it.
    const bool writable = entry->max_protection & VM_PROT_WRITE;
    if (entry->aref.amap) {
        rw_guard amap_held(entry->aref.amap->lock, RW_WRITER);
        if (vm_anon* anon = amap_lookup(entry->aref, page - entry->start)) {
            if (!writable || (anon->refs == 1 && !entry->needs_copy()))
                *key = uvm_voaddr_of(anon);
            // The anon hides the object below, so the search ends here even when no key was
            // settled.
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
    // Nothing settled yet: fault with the maximum protection, so that any copy a write would cause
    // is made now, and take the owner from the pin.
    if (key->owner == 0) {
        uvm_page_pin pin;
        if (uvm_fault_pin(map, va, access, UVM_FAULT_MAXPROT, &pin) != 0 || !pin.page)
            return false;
        // Unpinning lets go of the page but not of the owner; that reference passes to the key.
        uvm_page_unpin(&pin, false);
        *key = pin.owner;
    }
    key->offset += va % PAGE_SIZE;
    return true;
}

// The page may have lost its owner meanwhile: truncating a file takes even wired pages from it.
void uvm_page_unpin(uvm_page_pin* pin, bool written)
{
    auto* obj = owner_of<uvm_object>(&pin->owner, OWNER_OBJECT);
    // Locks the owner recorded in the pin, even if the page has since lost it. The pin's reference
    // must therefore still be held, so uvm_voaddr_release comes after this function.
    rw_guard held(obj ? obj->lock : owner_of<vm_anon>(&pin->owner, OWNER_ANON)->lock, RW_WRITER);
    vm_page* pg = pin->page;
    const bool owned = pg->uobject || pg->uanon;
    if (owned && written)
        uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);

    uvm_pagelock(pg);
    if (owned && pg->wire_count != 0)
        uvm_pageunwire(pg);
    pg->pin_count--;
    const bool abandoned = !owned && !uvm_page_borrowed_p(pg);
    uvm_pageunlock(pg);
    if (abandoned)
        uvm_pagefree(pg);
}

// The frame is that of the pin: by the time the last page is in, other threads may have remapped the first.
static int pin_and_map(vm_map* map, vaddr_t va, vm_prot_t access, uvm_page_pin* pin, vaddr_t kva)
{
    TRY(uvm_fault_pin(map, va, access, 0, pin));
    paddr_t pa;
    // Memory without a vm_page has no page in its pin, so its address is taken from the pmap.
    if (pin->page)
        pa = uvm_vm_page_to_phys(pin->page);
    else if (!pmap_extract(map->pmap, va, &pa))
        return EFAULT;
    pmap_kenter_pa(kva, pa, access | VM_PROT_READ, PMAP_WIRED);
    return 0;
}

int uvm_vslock(vm_map* map, vaddr_t addr, size_t length, vm_prot_t access, uvm_locked_buffer** result)
{
    const vaddr_t start = trunc_page(addr), end = round_page(addr + length);
    // The first test catches a sum that wraps, the second a round_page that wraps to 0 or a zero
    // length on a page boundary. A zero length inside a page passes and locks that page.
    if (addr + length < addr || end <= start)
        return EFAULT;
    // A window larger than phys_map could never be found, and the allocation below waits for
    // space.
    if (atop(end - start) > size_t(uvmexp.npages) / 2 ||
        end - start > vm_map_max(phys_map) - vm_map_min(phys_map))
        return ENOMEM;

    auto* buffer = kmem_new<uvm_locked_buffer>();
    *buffer = {addr, (access & VM_PROT_WRITE) != 0, kmem_array<uvm_page_pin>(atop(end - start)),
               uvm_km_alloc(phys_map, end - start, atop(start) & uvmexp.colormask,
                            UVM_KMF_VAONLY | UVM_KMF_WAITVA | UVM_KMF_COLORMATCH)};
    int error = 0;
    for (size_t i = 0; i < buffer->pins.size() && !error; i++)
        error = pin_and_map(map, start + ptoa(i), access, &buffer->pins[i], buffer->window + ptoa(i));
    pmap_update(pmap_kernel());
    // uvm_vsunlock also cleans up a half-filled buffer; it relies on pins not yet reached having a
    // null page.
    if (error)
        uvm_vsunlock(buffer);
    else
        *result = buffer;
    return error;
}

void* uvm_vsaddress(const uvm_locked_buffer* buffer)
{
    return reinterpret_cast<void*>(buffer->window + buffer->addr % PAGE_SIZE);
}

vaddr_t uvm_vsunlock(uvm_locked_buffer* buffer)
{
    const vsize_t size = ptoa(buffer->pins.size());
    // The window goes before the pins: unpinning may free a page, and the kernel must not still
    // have it mapped then.
    pmap_kremove(buffer->window, size);
    pmap_update(pmap_kernel());
    uvm_km_free(phys_map, buffer->window, size, UVM_KMF_VAONLY);

    for (uvm_page_pin& pin : buffer->pins) {
        if (pin.page) {
            uvm_page_unpin(&pin, buffer->written);
            uvm_voaddr_release(&pin.owner);
        }
    }
    const vaddr_t addr = buffer->addr;
    kmem_delete(buffer);
    return addr;
}
