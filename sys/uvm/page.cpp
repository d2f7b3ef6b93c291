// Physical pages: the free lists, ownership, and the states a page goes through.
#include "uvm/page.h"

#include "arch/mips/cp0.h"
#include "kern/alloc/debug_fill.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/entropy.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/vnode.h"
#include "lib/atomic.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "uvm/amap.h"
#include "uvm/page_alloc.h"
#include "uvm/page_free.h"
#include "uvm/physseg.h"
#include "uvm/state.h"

constexpr int vm_page_reserve_kernel = 5;
constexpr int PAGEDAEMON_RESERVE = 1;

uvm_state uvm;
uvm_statistics uvmexp;
rndsource uvm_rndsource{};

unsigned uvm_next_color;

void uvm_setpagesize()
{
    if (uvmexp.pagesize == 0)
        uvmexp.pagesize = PAGE_SIZE;
    if (!powerof2(uvmexp.pagesize))
        panic("uvm_setpagesize: page size %u (%#x) not a power of two", uvmexp.pagesize, uvmexp.pagesize);
    uvmexp.pagemask = uvmexp.pagesize - 1;
    uvmexp.pageshift = ilog2(uvmexp.pagesize);
}

template <vaddr_t (*Steal)(size_t, vaddr_t*, vaddr_t*)>
static vaddr_t pageboot_alloc(vsize_t size)
{
    vaddr_t start, end;
    pmap_virtual_space(&start, &end);
    uvmexp.bootpages += atop(round_page(size));
    return Steal(round_page(size), &start, &end);
}

vaddr_t uvm_pageboot_alloc(vsize_t size) { return pageboot_alloc<pmap_steal_memory>(size); }
vaddr_t uvm_pageboot_alloc_uncleared(vsize_t size)
{
    return pageboot_alloc<pmap_steal_memory_uncleared>(size);
}

static void set_colors(int ncolors, pglist* heads)
{
    uvmexp.ncolors = ncolors;
    uvmexp.colormask = ncolors - 1;
    for (int i = 0; i < VM_NFREELIST; i++)
        uvm.free_lists[i].colors = heads + i * ncolors;
}

void uvm_page_init(vaddr_t* kvm_start, vaddr_t* kvm_end)
{
    uvmpdpol_init();
    mutex_init(&uvm.free_lock, MUTEX_DEFAULT, IPL_VM);

    const uvm_physseg_t first = uvm_physseg_get_first();
    if (!uvm_physseg_valid_p(first))
        panic("uvm_page_bootstrap: no memory pre-allocated");
    const auto frames_in = [](uvm_physseg_t seg) {
        return uvm_physseg_get_end(seg) - uvm_physseg_get_start(seg);
    };
    size_t frames = 0;
    for (auto seg = first; uvm_physseg_valid_p(seg); seg++)
        frames += frames_in(seg);

    // The pages that the records themselves take up need none.
    const size_t nrecords = (frames + 1) * PAGE_SIZE / (PAGE_SIZE + sizeof(vm_page));
    const int ncolors = max(uvmexp.ncolors, 1);
    const size_t size = nrecords * sizeof(vm_page) + VM_NFREELIST * ncolors * sizeof(pglist);
    // Each segment's set-up writes its records whole (uvm_physseg_init_seg()), so only the heads of the free
    // lists are cleared here; a record that no segment takes is never reached.
    auto* records = reinterpret_cast<vm_page*>(uvm_pageboot_alloc_uncleared(size));
    auto* const heads = reinterpret_cast<pglist*>(records + nrecords);
    memset(static_cast<void*>(heads), 0, VM_NFREELIST * ncolors * sizeof(pglist));
    set_colors(ncolors, heads);

    uvm_physseg_seg_chomp_slab(first, records, nrecords);
    for (auto seg = first; uvm_physseg_valid_p(seg); seg++)
        uvm_physseg_init_seg(seg, uvm_physseg_seg_alloc_from_slab(seg, frames_in(seg)));

    pmap_virtual_space(kvm_start, kvm_end);
    *kvm_start = round_page(*kvm_start);
    *kvm_end = trunc_page(*kvm_end);
    uvmexp.resv_pg = PAGEDAEMON_RESERVE;
    uvmexp.resv_kernel = vm_page_reserve_kernel;
    uvm.page_init_done = true;
}

static pglist& free_list_of(const vm_page* pg)
{
    return uvm_bucket_of(pg).colors[uvm_color_of(pg->phys_addr)];
}

// With uvm.free_lock. The bucket is found once: after the stores into the list it would be found again. A
// caller that puts many pages passes the colour mask, read once.
[[gnu::always_inline]] static inline void put_on_free_list(vm_page* pg, unsigned colormask = uvmexp.colormask)
{
    page_bucket& bucket = uvm_bucket_of(pg);
    pg->flags = PG_FREE;
    bucket.colors[atop(pg->phys_addr) & colormask].push_front(pg);
    bucket.nfree++;
}

void uvm_page_recolor(int ncolors)
{
    static kmem_array<pglist>* installed; // null while the lists are those made at boot
    if (ncolors <= uvmexp.ncolors)
        return;
    if (!uvm.page_init_done) {
        uvmexp.ncolors = ncolors;
        return;
    }

    kmem_ptr<kmem_array<pglist>> heads;
    *heads = kmem_array<pglist>(VM_NFREELIST * ncolors);
    {
        spin_guard held(uvm.free_lock);
        if (ncolors <= uvmexp.ncolors)
            return;
        pglist all;
        for (int i = 0; i < VM_NFREELIST * uvmexp.ncolors; i++)
            all.append(uvm.free_lists[0].colors[i]);
        set_colors(ncolors, heads->data());
        while (vm_page* pg = all.pop_front())
            free_list_of(pg).push_front(pg);
    }
    kmem_delete(std::exchange(installed, heads.release()));
    uvm_pager_realloc_emerg();
}

// There is one package, so its bucket already has every page.
void uvm_page_rebucket()
{
    aprint_debug("UVM: using package allocation scheme, %d package(s) per bucket\n", 1);
}

void uvm_cpu_attach(cpu_info* ci)
{
    rnd_attach_source(&uvm_rndsource, ci->data.name, RND_TYPE_VM,
                      RNDSRC_COLLECT_TIME | RNDSRC_COLLECT_VALUE | RNDSRC_ESTIMATE_VALUE);
}

int uvm_availmem(bool sync)
{
    if (sync)
        cpu_count_sync(false);
    return uvm_counter(CPU_COUNT_FREE_PAGES);
}

// Out of line, so that the count of an anonymous page needs no frame.
[[gnu::noinline]] void count_file_page(const vm_page* pg, int delta)
{
    page_counts_guard quiet;
    count_status(pg, CPU_COUNT_FILE_UNKNOWN, delta);
    if (uvn_text_p(pg->uobject))
        cpu_count(CPU_COUNT_EXEC_PAGES, delta);
}

void uvm_page_give_to_anon(vm_page* pg, vm_anon* anon) { uvm_page_give_to_anon_in_line(pg, anon); }

void uvm_page_take_from_anon(vm_page* pg) { take_from_anon(pg, pg->uanon); }

static void enter_identity(vm_page* pg, uvm_object* obj, voff_t offset)
{
    pg->uobject = obj;
    pg->offset = offset;
    pg->flags |= PG_TABLED | (uvm_obj_is_vnode(obj) ? PG_FILE : uvm_obj_is_aobj(obj) ? PG_AOBJ : 0);
    count_page(pg, +1);
}

void clear_identity(vm_page* pg)
{
    count_page(pg, -1);
    pg->flags &= ~(PG_TABLED | PG_FILE | PG_AOBJ);
    pg->uobject = nullptr;
}

// A vnode is held for as long as it has pages.
static void count_in_object(uvm_object* obj, int delta)
{
    const bool had_pages = obj->npages != 0;
    obj->npages += delta;
    if (had_pages == (obj->npages != 0) || !uvm_obj_is_vnode(obj))
        return;
    vnode* vp = uobj_to_vnode(obj);
    mutex_guard held(vp->interlock);
    if (had_pages) {
        vp->iflag &= ~VI_PAGES;
        holdrelel(vp);
    } else {
        vp->iflag |= VI_PAGES;
        vholdl(vp);
    }
}

static void tag_dirty(vm_page* pg)
{
    uvm_object* obj = pg->uobject;
    if (uvm_obj_clean_p(obj) && obj->ops->markdirty)
        obj->ops->markdirty(obj);
    uvm_obj_page_set_dirty(pg);
}

static int give_to_object(vm_page* pg, uvm_object* obj, voff_t offset)
{
    TRY(radix_tree_insert_node(&obj->pages, atop(offset), pg));
    {
        mutex_guard held(pg->interlock);
        enter_identity(pg, obj, offset);
    }
    count_in_object(obj, +1);
    if (!(pg->flags & PG_CLEAN))
        tag_dirty(pg);
    return 0;
}

void leave_object(vm_page* pg)
{
    radix_tree_remove_node(&pg->uobject->pages, atop(pg->offset));
    count_in_object(pg->uobject, -1);
}

void uvm_page_unfree(vm_page* pg) { uvm_page_unfree_in_line(pg); }

vm_page* uvm_pagealloc_strat(uvm_object* obj, voff_t offset, vm_anon* anon, int flags, int strategy,
                             int free_list)
{
    const bool owned = (reinterpret_cast<uintptr_t>(obj) | reinterpret_cast<uintptr_t>(anon)) != 0;
    vm_page* pg = uvm_pagealloc_start(offset, flags, strategy, free_list, owned);
    if (!pg)
        return nullptr;
    if (anon) {
        mutex_guard held(pg->interlock);
        uvm_page_give_to_anon_in_line(pg, anon);
    } else if (obj && give_to_object(pg, obj, offset) != 0) {
        uvm_pagefree(pg);
        return nullptr;
    }
    return pg;
}

[[gnu::noinline]] void unwire_freed(vm_page* pg)
{
    pg->wire_count = 0;
    atomic_dec(&uvmexp.wired);
}

void uvm_pagefree(vm_page* pg)
{
    if (!give_up(pg))
        return;
    if (unlikely(debug_page_fills))
        debug_fill_freed_page(uvm_vm_page_to_phys(pg));
    bool memory_back;
    {
        spin_guard held(uvm.free_lock);
        put_on_free_list(pg);
        cpu_count(CPU_COUNT_FREE_PAGES, 1);
        memory_back = uvm_pages_past_stall_mark();
    }
    if (memory_back)
        uvmpd_memory_back();
}

void uvm_pagefree_batch::add(vm_page* pg) { add_in_line(pg); }

void uvm_pagefree_batch::drain()
{
    const int n = std::exchange(count, 0); // in a local: the stores into the lists may alias it
    if (unlikely(debug_page_fills)) {
        for (int i = 0; i < n; i++)
            debug_fill_freed_page(uvm_vm_page_to_phys(pages[i]));
    }
    bool memory_back;
    {
        spin_guard held(uvm.free_lock);
        const unsigned colormask = uvmexp.colormask;
        for (int i = 0; i < n; i++)
            put_on_free_list(pages[i], colormask);
        cpu_count(CPU_COUNT_FREE_PAGES, n);
        memory_back = uvm_pages_past_stall_mark();
    }
    if (memory_back)
        uvmpd_memory_back();
}

// Pushing the pages one by one on the front of their lists would link each to the one of its colour below
// it, `ncolors` records away (consecutive frames take consecutive colours), and leave the last of each colour
// in front: the links are written so at once, and each colour's chain then goes in front of its list. The
// first and the last pages of each colour have a neighbour on one side only, so they have loops of their own.
void uvm_pagefree_fresh(std::span<vm_page> pages, paddr_t first_word)
{
    const bool fill = debug_page_fills; // read once: the stores below may alias it
    const size_t count = pages.size(), stride = uvmexp.ncolors;
    const size_t lead = min(stride, count), trail = count > stride ? count - stride : 0;
    // Each record is made here, so none can be free, owned or wired already. The free list's number lies
    // below the page's offset bits, so the next page's word is a page size on.
    const auto give = [fill, first_word, &pages](size_t i, vm_page* next, vm_page* prev) {
        vm_page& pg = pages[i];
        uvm_page_fresh_record(&pg, first_word + ptoa(i));
        pg.flags = PG_FREE;
        pg.link = {next, prev};
        if (unlikely(fill))
            debug_fill_freed_page(uvm_vm_page_to_phys(&pg));
    };

    spin_guard held(uvm.free_lock);
    for (size_t i = 0; i < lead; i++)
        give(i, nullptr, i < trail ? &pages[i + stride] : nullptr);
    for (size_t i = lead; i < trail; i++)
        give(i, &pages[i - stride], &pages[i + stride]);
    for (size_t i = max(lead, trail); i < count; i++)
        give(i, &pages[i - stride], nullptr);
    for (size_t first = 0; first < lead; first++) {
        const size_t last = first + (count - 1 - first) / stride * stride;
        free_list_of(&pages[first]).push_front_chain(&pages[last], &pages[first]);
    }
    if (count != 0)
        uvm_bucket_of(&pages[0]).nfree += count;
    cpu_count(CPU_COUNT_FREE_PAGES, count);
}

vm_page* uvm_pagelookup(uvm_object* obj, voff_t offset)
{
    return static_cast<vm_page*>(radix_tree_lookup_node(&obj->pages, atop(offset)));
}

int uvm_pagerealloc(vm_page* pg, uvm_object* obj, voff_t offset)
{
    if (pg->uobject) {
        leave_object(pg);
        mutex_guard held(pg->interlock);
        clear_identity(pg);
    }
    return obj ? give_to_object(pg, obj, offset) : 0;
}

void uvm_pagereplace(vm_page* old_pg, vm_page* new_pg)
{
    uvm_object* obj = old_pg->uobject;
    radix_tree_replace_node(&obj->pages, atop(old_pg->offset), new_pg);
    enter_identity(new_pg, obj, old_pg->offset);
    clear_identity(old_pg);
    if (new_pg->flags & PG_CLEAN)
        uvm_obj_page_clear_dirty(new_pg);
    else
        tag_dirty(new_pg);
}

void uvm_page_unbusy(vm_page** pages, int npages)
{
    int paged_out = 0;
    for (int i = 0; i < npages; i++) {
        vm_page* pg = pages[i];
        if (!uvm_page_present_p(pg))
            continue;
        if (pg->flags & (PG_PAGEOUT | PG_RELEASED)) {
            paged_out += (pg->flags & PG_PAGEOUT) != 0;
            pg->flags &= ~PG_PAGEOUT;
            uvm_pagefree(pg);
        } else {
            page_guard held(pg);
            pg->flags &= ~PG_BUSY;
            uvm_pagewakeup(pg);
        }
    }
    if (paged_out != 0) {
        atomic_add(&uvmexp.pd_freed, paged_out);
        uvm_pageout_done(paged_out);
    }
}

void uvm_page_ready(vm_page* pg, void (*requeue)(vm_page*))
{
    page_guard held(pg);
    pg->flags &= ~(PG_BUSY | PG_FAKE);
    if (requeue)
        requeue(pg);
    uvm_pagewakeup(pg);
}

void uvm_pagewait(vm_page* pg, rwlock* owner_lock, const char* wmesg)
{
    mutex_enter(&pg->interlock);
    pg->pqflags |= PQ_WANTED;
    rw_exit(owner_lock);
    mtsleep(pg, SLEEP_NO_RELOCK, wmesg, 0, &pg->interlock);
}

void uvm_pagewakeup(vm_page* pg) { uvm_pagewakeup_in_line(pg); }

// Releases the interlock, and tells whether there was news.
static bool unlock_with_news(vm_page* pg)
{
    const bool news = has_news(pg);
    if (news)
        pg->pqflags |= PQ_INTENT_QUEUED;
    mutex_exit(&pg->interlock);
    return news;
}

[[gnu::noinline]] void unlock_and_realize(vm_page* pg)
{
    unlock_with_news(pg);
    uvmpdpol_pagerealize(pg);
}

// Without news the interlock's release is all, and needs no frame.
void uvm_pageunlock(vm_page* pg) { uvm_pageunlock_in_line(pg); }

void uvm_pagelock2(vm_page* a, vm_page* b)
{
    uvm_pagelock(min(a, b));
    uvm_pagelock(max(a, b));
}

void uvm_pageunlock2(vm_page* a, vm_page* b)
{
    const bool news = unlock_with_news(a);
    uvm_pageunlock(b);
    if (news)
        uvmpdpol_pagerealize(a);
}

void uvm_pagewire(vm_page* pg)
{
    if (pg->wire_count++ == 0) {
        uvm_pagedequeue(pg);
        atomic_inc(&uvmexp.wired);
    }
}

void uvm_pageunwire(vm_page* pg)
{
    KASSERT(pg->wire_count != 0);
    if (--pg->wire_count == 0) {
        uvm_pageactivate(pg);
        atomic_dec(&uvmexp.wired);
    }
}

void uvm_pageactivate(vm_page* pg) { uvm_pageactivate_in_line(pg); }

void uvm_pagedeactivate(vm_page* pg)
{
    if (pg->wire_count == 0) {
        pmap_clear_reference(pg);
        uvmpdpol_set_intent(pg, PQ_INTENT_DEACTIVATE);
    }
}

void uvm_pageenqueue(vm_page* pg)
{
    if (pg->wire_count == 0 && !uvmpdpol_pageisqueued_p(pg))
        uvmpdpol_set_intent(pg, PQ_INTENT_ENQUEUE);
}

void uvm_pagedequeue(vm_page* pg) { uvm_pagedequeue_in_line(pg); }

void uvm_pagemarkdirty(vm_page* pg, unsigned status)
{
    const unsigned old_status = uvm_pagegetdirty(pg);
    if (status == old_status)
        return;

    if (pg->uobject && status == UVM_PAGE_STATUS_CLEAN)
        uvm_obj_page_clear_dirty(pg);
    else if (pg->uobject && old_status == UVM_PAGE_STATUS_CLEAN)
        tag_dirty(pg);
    if (status == UVM_PAGE_STATUS_UNKNOWN)
        pmap_clear_modify(pg);

    pg->flags ^= old_status ^ status;
    if (pg->flags & PG_KIND) {
        const unsigned base = pg->flags & PG_FILE ? CPU_COUNT_FILE_UNKNOWN : CPU_COUNT_ANON_UNKNOWN;
        page_counts_guard quiet;
        cpu_count(cpu_counter(base + old_status), -1);
        cpu_count(cpu_counter(base + status), +1);
    }
}

bool uvm_pagecheckdirty(vm_page* pg, bool write_protected)
{
    const unsigned status = uvm_pagegetdirty(pg);
    if (status == UVM_PAGE_STATUS_CLEAN)
        return false;
    const bool modified = status == UVM_PAGE_STATUS_DIRTY || pmap_clear_modify(pg);
    uvm_pagemarkdirty(pg, write_protected ? UVM_PAGE_STATUS_CLEAN : UVM_PAGE_STATUS_UNKNOWN);
    return modified;
}

// A clean page stays read-only so that its first write is noticed. One that is not clean is tagged, so its
// object is not clean either.
bool uvm_pagereadonly_p(const vm_page* pg) { return pg->flags & (PG_RDONLY | PG_CLEAN); }

rwlock* uvm_page_owner_lock(const vm_page* pg)
{
    return pg->uobject ? pg->uobject->lock : pg->uanon ? pg->uanon->lock : nullptr;
}

bool uvm_page_owner_locked_p(const vm_page* pg, bool exclusive)
{
    const rwlock* lock = uvm_page_owner_lock(pg);
    return !lock || (exclusive ? rw_write_held(lock) : rw_lock_held(lock));
}

void uvm_pagezero(vm_page* pg)
{
    uvm_pagemarkdirty(pg, UVM_PAGE_STATUS_DIRTY);
    pmap_zero_vm_page(pg);
}

void uvm_pagecopy(vm_page* from, vm_page* to)
{
    uvm_pagemarkdirty(to, UVM_PAGE_STATUS_DIRTY);
    pmap_copy_page(uvm_vm_page_to_phys(from), uvm_vm_page_to_phys(to));
}

int uvm_page_array_fill(uvm_page_array* array, voff_t offset, unsigned wanted)
{
    if (wanted == 0 || wanted > countof(array->pages))
        wanted = countof(array->pages);
    unsigned tags = 0;
    if (array->flags & UVM_PAGE_ARRAY_FILL_DIRTY)
        tags =
            UVM_PAGE_DIRTY_TAG | (array->flags & UVM_PAGE_ARRAY_FILL_WRITEBACK ? UVM_PAGE_WRITEBACK_TAG : 0);
    const auto lookup = array->flags & UVM_PAGE_ARRAY_FILL_BACKWARD
                            ? radix_tree_gang_lookup_tagged_node_reverse
                            : radix_tree_gang_lookup_tagged_node;

    array->position = 0;
    array->count = lookup(&array->obj->pages, atop(offset), reinterpret_cast<void**>(array->pages), wanted,
                          array->flags & UVM_PAGE_ARRAY_FILL_DENSE, tags);
    if (array->count != 0)
        return 0;

    // A plain walk remembers that nothing follows, which spares it further searches.
    if (array->flags == 0) {
        array->pages[0] = nullptr;
        array->count = 1;
    }
    return ENOENT;
}

vm_page* uvm_page_array_fill_and_peek(uvm_page_array* array, voff_t offset, unsigned wanted)
{
    if (array->position >= array->count && uvm_page_array_fill(array, offset, wanted) != 0)
        return nullptr;
    return array->pages[array->position];
}
