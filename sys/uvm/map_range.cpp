// Operations on the mappings in a range: attributes, flushing, and showing them in another map.
#include "kern/proc/proc.h"
#include "kern/security/pax.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_file.h"
#include "uvm/map_private.h"
#include "uvm/state.h"

static vnode* vnode_of(const vm_map_entry* entry)
{
    return entry->is_object() && uvm_obj_is_vnode(entry->object) ? uobj_to_vnode(entry->object) : nullptr;
}

static int check_protect(const vm_map_entry* entry, vm_prot_t prot)
{
    if (entry->is_submap())
        return EINVAL;
    if (prot & ~entry->max_protection)
        return EACCES;
    const vnode* vp = vnode_of(entry);
    const bool gains_execute = prot & ~entry->protection & VM_PROT_EXECUTE;
    return gains_execute && vp && vp->mount && (vp->mount->flag & MNT_NOEXEC) ? EACCES : 0;
}

static void set_protection(vm_map* map, vm_map_entry* entry, vm_prot_t prot)
{
    const vm_prot_t old_prot = std::exchange(entry->protection, prot);
    if (prot == old_prot)
        return;
    {
        // Only a fault may make a page writable: it may have to be copied, marked dirty or given disk blocks.
        entry_guard held(entry, RW_WRITER);
        const bool pageable = entry->is_object() || entry->aref.amap;
        const vm_prot_t mapped = pageable ? prot & ~VM_PROT_WRITE : prot;
        // Without read the translations go (see pmap_protect()), and the pages' wirings with them. The entry
        // stays wired, so that faults wire the pages again once they may be read.
        if (entry->wired_count != 0 && !(mapped & VM_PROT_READ))
            uvm_unwire_translations(map, entry);
        pmap_protect(map->pmap, entry->start, entry->end, mapped);
    }
    if (vnode* vp = vnode_of(entry); vp && (prot & ~old_prot & VM_PROT_EXECUTE))
        vn_markexec(vp);
}

int uvm_map_protect(vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t prot, bool set_max)
{
    map_guard held(map);
    const map_range range(map, start, end);
    for (const vm_map_entry* entry : range)
        TRY(check_protect(entry, prot));

    int error = 0;
    for (vm_map_entry* entry : range) {
        range.clip(entry);
        const bool was_inaccessible = entry->protection == VM_PROT_NONE;
        if (set_max)
            entry->max_protection = prot;
        set_protection(map, entry, set_max ? prot & entry->protection : prot);

        if ((map->flags & VM_MAP_WIREFUTURE) && was_inaccessible && entry->protection != VM_PROT_NONE &&
            entry->wired_count == 0) {
            pmap_update(map->pmap);
            if (uvm_map_pageable(map, entry->start, entry->end, false, UVM_LK_ENTER | UVM_LK_EXIT) != 0)
                error = ENOMEM;
        }
    }
    pmap_update(map->pmap);
    return error;
}

int uvm_map_protect_user(lwp* l, vaddr_t start, vaddr_t end, vm_prot_t prot)
{
    TRY(pax_mprotect_validate(__FILE__, __LINE__, l, prot));
    return uvm_map_protect(&l->process->vmspace->map, start, end, prot, false);
}

static void set_attribute(vm_map* map, vaddr_t start, vaddr_t end, uint8_t vm_map_entry::*attribute,
                          int value)
{
    map_guard held(map);
    const map_range range(map, start, end);
    for (vm_map_entry* entry : range) {
        range.clip(entry);
        entry->*attribute = value;
    }
}

int uvm_map_inherit(vm_map* map, vaddr_t start, vaddr_t end, int inheritance)
{
    if (unsigned(inheritance) > UVM_INH_NONE && inheritance != UVM_INH_ZERO)
        return EINVAL;
    set_attribute(map, start, end, &vm_map_entry::inheritance, inheritance);
    return 0;
}

int uvm_map_advice(vm_map* map, vaddr_t start, vaddr_t end, int advice)
{
    if (unsigned(advice) > UVM_ADV_SEQUENTIAL)
        return EINVAL;
    set_attribute(map, start, end, &vm_map_entry::advice, advice);
    return 0;
}

// Shows each entry in a range to `choose`, with the map locked. Its object, if chosen, then goes to `act`
// with the map unlocked: a pager may wait for a thread that is faulting on this map. The first error is
// returned.
template <typename Choose, typename Act>
static int for_each_object(vm_map* map, vaddr_t start, vaddr_t end, Choose choose, Act act)
{
    int first_error = 0;
    while (start < end) {
        uvm_object* obj;
        voff_t offset;
        vsize_t size;
        {
            rw_guard held(map->lock, RW_READER);
            const map_range range(map, start, end);
            if (!(range.begin() != range.end()))
                break;
            const vm_map_entry* entry = *range.begin();
            const vaddr_t from = range.start_in(entry);
            start = range.end_in(entry);
            if (!choose(entry, from, start) || !entry->is_object())
                continue;
            uvm_obj_reference(obj = entry->object);
            offset = entry->offset_of(from);
            size = start - from;
        }
        const int error = act(obj, offset, size);
        first_error = first_error ? first_error : error;
        uvm_obj_detach(obj);
    }
    return first_error;
}

int uvm_map_willneed(vm_map* map, vaddr_t start, vaddr_t end)
{
    const auto without_copies = [](const vm_map_entry* entry, vaddr_t, vaddr_t) { return !entry->aref.amap; };
    return for_each_object(map, start, end, without_copies, [](uvm_object* obj, voff_t offset, vsize_t size) {
        uvm_readahead(obj, offset, size);
        return 0;
    });
}

bool uvm_map_checkprot(vm_map* map, vaddr_t start, vaddr_t end, vm_prot_t prot)
{
    const map_range range(map, start, end);
    return range.low == start && range.high == end &&
           range.covered_by([&](const vm_map_entry* entry) { return !(prot & ~entry->protection); });
}

// Anonymous pages have nowhere to be cleaned to. They are thrown away only when that is all that was asked,
// and nobody else sees them.
static void clean_anons(vm_map* map, const vm_map_entry* entry, vaddr_t start, vaddr_t end, int flags)
{
    vm_amap* amap = entry->aref.amap;
    rw_guard held(amap->lock, RW_WRITER);
    const bool discard = !(flags & (PGF_CLEANIT | PGF_DEACTIVATE)) && amap->refs == 1;

    for (vaddr_t va = start; va < end; va += PAGE_SIZE) {
        vm_anon* anon = amap_lookup(entry->aref, va - entry->start);
        vm_page* pg = anon ? anon->page : nullptr;
        if (!pg || (pg->flags & PG_BUSY) || pg->wire_count != 0)
            continue;
        if (discard) {
            pmap_remove(map->pmap, va, va + PAGE_SIZE); // the anon may live on in another process
            amap_unadd(entry->aref, va - entry->start);
            uvm_anon_unref(anon);
        } else if (pg->loan_count == 0) {
            page_guard page_held(pg);
            uvm_pagedeactivate(pg);
        }
    }
    pmap_update(map->pmap);
}

static int check_cleanable(vm_map* map, vaddr_t start, vaddr_t end, int flags)
{
    rw_guard held(map->lock, RW_READER);
    const map_range range(map, start, end);
    for (const vm_map_entry* entry : range) {
        if (entry->is_submap())
            return EINVAL;
        if ((flags & PGF_FREE) && entry->wired_count != 0)
            return EBUSY;
    }
    return range.covered() ? 0 : EFAULT;
}

int uvm_map_clean(vm_map* map, vaddr_t start, vaddr_t end, int flags)
{
    TRY(check_cleanable(map, start, end, flags));
    const auto clean_upper = [=](const vm_map_entry* entry, vaddr_t from, vaddr_t to) {
        if (entry->aref.amap && (flags & (PGF_DEACTIVATE | PGF_FREE)))
            clean_anons(map, entry, from, to, flags);
        return entry->is_object() && entry->object->ops->put;
    };
    return for_each_object(map, start, end, clean_upper, [=](uvm_object* obj, voff_t offset, vsize_t size) {
        rw_enter(obj->lock, RW_WRITER);
        const int error = obj->ops->put(obj, offset, offset + size, flags | PGF_CLEANIT);
        // A synchronous flush promises the file's data on the disk: earlier write-backs whose data was lost
        // (the page daemon's, the syncer's, an asynchronous msync's) break that promise too.
        if (!(flags & PGF_SYNCIO) || !uvm_obj_is_vnode(obj))
            return error;
        const int lost = vnode_unreported_write_error(uobj_to_vnode(obj));
        return error ? error : lost;
    });
}

// The entry with nothing behind it that covers a range, cut to fit; or null.
static vm_map_entry* find_blank(vm_map* map, vaddr_t start, vaddr_t end)
{
    vm_map_entry* entry;
    if (!uvm_map_lookup_entry(map, start, &entry) || entry->end < end || entry->etype != 0 ||
        entry->aref.amap)
        return nullptr;
    uvm_map_clip(map, entry, start, end);
    return entry;
}

int uvm_map_submap(vm_map* map, vaddr_t start, vaddr_t end, vm_map* submap)
{
    map_guard held(map);
    vm_map_entry* entry = find_blank(map, start, end);
    if (!entry)
        return EINVAL;
    entry->etype = UVM_ET_SUBMAP;
    entry->submap = submap;
    entry->offset = 0;
    uvm_map_reference(submap);
    return 0;
}

// Puts a chain of entries in the place of a reservation.
static bool uvm_map_replace(vm_map* map, vaddr_t start, vaddr_t end, vm_map_entry* chain)
{
    map_guard held(map);
    vm_map_entry* blank = find_blank(map, start, end);
    if (!blank)
        return false;

    vm_map_entry* after = blank->prev;
    uvm_map_unlink(map, blank);
    map->size -= blank->size();
    uvm_mapent_free(blank);
    while (chain) {
        vm_map_entry* entry = std::exchange(chain, chain->next);
        uvm_map_link(map, std::exchange(after, entry), entry);
        map->size += entry->size();
    }
    return true;
}

// A new entry that shares the part of `entry` in the range, moved by `shift`.
static vm_map_entry* extract_entry(const map_range& range, const vm_map_entry* entry, vaddr_t shift,
                                   int flags)
{
    const vaddr_t start = range.start_in(entry);
    vm_map_entry* copy = uvm_mapent_alloc(false);
    *copy = *entry;
    copy->next = nullptr;
    copy->start = start + shift;
    copy->end = range.end_in(entry) + shift;
    copy->offset = entry->object ? entry->offset_of(start) : 0;
    copy->aref.pageoff += atop(start - entry->start);
    copy->wired_count = 0;
    copy->flags = flags & UVM_EXTRACT_QREF ? UVM_MAP_NOMERGE : 0;

    // Through a shared mapping, more than its maximum would be more than the file's permissions allow.
    if ((flags & UVM_EXTRACT_PROT_ALL) && entry->copy_on_write())
        copy->max_protection = VM_PROT_ALL;
    if (flags & (UVM_EXTRACT_PROT_ALL | UVM_EXTRACT_FIXPROT))
        copy->protection = copy->max_protection;

    uvm_mapent_reference(copy, AMAP_SHARED | (copy->size() != entry->size() ? AMAP_PARTIAL : 0),
                         entry->aref.pageoff);
    return copy;
}

static int extract_chain(vm_map* src, vaddr_t start, vsize_t length, vaddr_t shift, int flags,
                         vm_map_entry** chain, vm_map_entry** dead)
{
    map_guard held(src);
    const map_range range(src, start, start + length);
    if ((flags & UVM_EXTRACT_CONTIG) && (range.high - range.low != length || !range.covered()))
        return EINVAL;

    for (vm_map_entry* entry : range) {
        if (entry->is_submap())
            return EINVAL;
        if (!(flags & UVM_EXTRACT_QREF))
            range.clip(entry);
        if (entry->needs_copy()) // both sides are to see the same pages
            amap_copy(src, entry, AMAP_NOWAIT | AMAP_COPY_NOMERGE, range.start_in(entry),
                      range.end_in(entry));
        if (entry->needs_copy())
            return ENOMEM;
        *chain = extract_entry(range, entry, shift, flags);
        chain = &(*chain)->next;
    }
    if (flags & UVM_EXTRACT_REMOVE)
        uvm_unmap_remove(src, start, start + length, dead, 0);
    return 0;
}

int uvm_map_extract(vm_map* src, vaddr_t start, vsize_t length, vm_map* dst, vaddr_t* dst_addr, int flags)
{
    length = round_page(length);
    const bool reserve = !(flags & UVM_EXTRACT_RESERVED);
    if (reserve) {
        *dst_addr = dst->flags & VM_MAP_TOPDOWN ? vm_map_max(dst) : vm_map_min(dst);
        if (!uvm_map_reserve(dst, length, start, uvm_color_of(start), dst_addr, UVM_FLAG_COLORMATCH))
            return ENOMEM;
    }

    // The two maps are never locked together.
    vm_map_entry *chain = nullptr, *dead = nullptr;
    int error = extract_chain(src, start, length, *dst_addr - start, flags, &chain, &dead);
    uvm_unmap_detach(dead);
    if (!error && !uvm_map_replace(dst, *dst_addr, *dst_addr + length, chain))
        error = EIO;
    if (error) {
        uvm_unmap_detach(chain);
        if (reserve)
            uvm_unmap(dst, *dst_addr, *dst_addr + length);
    }
    return error;
}
