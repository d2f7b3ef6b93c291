// Pools: pages from an allocator, cut into items.
//
// A page is laid out as [header, if it is kept there][colour][items][rest]. Its free items are found through
// a bitmap in the header or, when that would be too small, a list threaded through the items themselves.
#include "arch/mips/curlwp.h"
#include "kern/alloc/pool_private.h"

#include "kern/alloc/vmem.h"
#include "kern/sync/xcall.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/bits.h"
#include "uvm/km.h"
#include "uvm/uvm.h"

#include <limits>

// Hands out items of one size from pages that it gets from an allocator and gives back when they
// are empty. pool_get() takes an item from curpage, growing the pool when no page has one free;
// pool_put() finds the item's page header and marks the item free. Each page sits on the empty,
// partial or full list according to nmissing. The pool's lock guards all this, and pages to be
// released are collected on a local list and freed after it is dropped. pool_subsystem_init() must
// run first, since headers kept apart from their pages come from pools of their own.
constexpr unsigned DEFAULT_ALIGN = 8;
// A free item must have room for the link to the next one.
constexpr unsigned MIN_ITEM_SIZE = 8;
constexpr unsigned IN_PAGE_HEADER_SIZE = 32;
constexpr unsigned SMALL_ITEM_SIZE = 256; // below this a header in the page is always worth its room
// Also the mark of a pool without a hard limit, which pool_get_more() tests for.
constexpr unsigned NO_LIMIT = ~0u;
constexpr unsigned HEADER_POOLS = 8; // for bitmaps of 32, 64, ... 4096 items
constexpr unsigned BIG_ALLOCATORS = 12;
constexpr uint32_t pool_inactive_time = 10; // seconds for which an empty page is kept

static_assert(sizeof(pool_page) <= IN_PAGE_HEADER_SIZE);

constinit list<pool, &pool::link> pool_head;
constinit mutex pool_head_lock{};
// The first pool on pool_head whose name begins with each byte, or null: a new pool's place is looked for
// among those of its first byte alone. Guarded by pool_head_lock.
static constinit pool* first_named_with[std::numeric_limits<unsigned char>::max() + 1];
// Signalled under pool_head_lock when a pool's busy count falls to zero; pool_unlist() waits for
// that.
static condvar pool_busy{};
static pool* drainpp; // the next one for pool_drain()
static unsigned poolid_counter;
static pool phpool[HEADER_POOLS]{};

static int arena_flags(int request) { return (request & PR_WAITOK ? VM_SLEEP : VM_NOSLEEP) | VM_INSTANTFIT; }

static void* pool_page_alloc(pool* pp, int flags)
{
    vmem_addr_t page;
    if (uvm_km_kmem_alloc(kmem_va_arena, pp->page_size, arena_flags(flags), &page) != 0)
        return nullptr;
    return reinterpret_cast<void*>(page);
}

static void pool_page_free(pool* pp, void* page)
{
    uvm_km_kmem_free(kmem_va_arena, reinterpret_cast<vmem_addr_t>(page), pp->page_size);
}

static void* pool_page_alloc_meta(pool* pp, int flags)
{
    vmem_addr_t page;
    if (vmem_alloc(kmem_meta_arena, pp->page_size, arena_flags(flags), &page) != 0)
        return nullptr;
    return reinterpret_cast<void*>(page);
}

static void pool_page_free_meta(pool* pp, void* page)
{
    vmem_free(kmem_meta_arena, reinterpret_cast<vmem_addr_t>(page), pp->page_size);
}

// These leave page_size at zero, which pool_init() reads as PAGE_SIZE.
const pool_allocator pool_allocator_kmem = {pool_page_alloc, pool_page_free};
const pool_allocator pool_allocator_nointr = {pool_page_alloc, pool_page_free};
const pool_allocator pool_allocator_meta = {pool_page_alloc_meta, pool_page_free_meta};
static pool_allocator pool_allocator_big[BIG_ALLOCATORS]{};

// Takes the first entry that is large enough, so the table has to be in ascending order: an item
// of three pages gets the allocator with pages of four. The entries are filled in by
// pool_subsystem_init().
const pool_allocator* pool_allocator_for_size(size_t size)
{
    if (size <= PAGE_SIZE)
        return &pool_allocator_nointr;
    for (const pool_allocator& allocator : pool_allocator_big)
        if (allocator.page_size >= size)
            return &allocator;
    panic("pool item size %zu too large, use a custom allocator", size);
}

void pool_subsystem_init()
{
    cv_init(&pool_busy, "poolbusy");
    // The page sizes double from 2 pages at i = 0 to 4096 pages at i = 11.
    for (unsigned i = 0; i < BIG_ALLOCATORS; i++)
        pool_allocator_big[i] = {pool_page_alloc, pool_page_free, 2 * PAGE_SIZE << i};

    // Static because pool_init() keeps the pointer to the name and does not copy the text.
    static char names[HEADER_POOLS][sizeof("phpool-4096")];
    for (unsigned i = 0; i < HEADER_POOLS; i++) {
        const unsigned words = 1u << i;
        snprintf(names[i], sizeof(names[i]), "phpool-%d", words * POOL_BITMAP_BITS);
        // PR_HDRINPAGE keeps these pools from needing a header pool themselves, which would never
        // end. The struct has the first bitmap word already, so a header for 256 items adds 7
        // words.
        pool_init(&phpool[i], sizeof(pool_page_apart) + (words - 1) * sizeof(uint32_t), 0, 0, PR_HDRINPAGE,
                  names[i], &pool_allocator_meta, IPL_VM);
    }
    pool_cache_subsystem_init();
}

// Unless a flag decides, the header goes into the page when items are small or when it costs no
// item. With 4096-byte pages and a 32-byte header, items of 1000 bytes fit 4 times either way and
// get it in the page; items of 1024 would drop from 4 to 3, so their header is kept apart.
static bool header_belongs_in_page(const pool* pp)
{
    if (pp->roflags & PR_HDRINPAGE)
        return true;
    if (pp->roflags & (PR_OPAQUEITEMS | PR_UNALIGNEDPAGES))
        return false;
    const unsigned header = roundup2(IN_PAGE_HEADER_SIZE, pp->align);
    return pp->size < min(pp->page_size / 16, SMALL_ITEM_SIZE) ||
           pp->page_size / pp->size == (pp->page_size - header) / pp->size;
}

// Picks the smallest bitmap that covers a page: 100 items get phpool[2], with 128 bits.
static pool* header_pool_for(const pool* pp)
{
    for (unsigned i = 0; i < HEADER_POOLS; i++)
        if (POOL_BITMAP_BITS << i >= pp->itemsperpage)
            return &phpool[i];
    panic("%s: [%s] too large itemsperpage(%d) for PR_USEBMAP", "pool_init", pp->name, pp->itemsperpage);
}

// Needs size, align, page_size and roflags to be set. For items of 320 bytes aligned to 64 in a
// 4096-byte page, the header takes 64 bytes, 12 items fit and 192 bytes are left over, so
// successive pages can start their items 0, 64, 128 or 192 bytes further on.
static void lay_out_pages(pool* pp)
{
    const bool in_page = header_belongs_in_page(pp);
    pp->ioff = in_page ? roundup2(IN_PAGE_HEADER_SIZE, pp->align) : 0;
    const unsigned space = pp->page_size - pp->ioff;
    pp->itemsperpage = space / pp->size;
    KASSERT(pp->itemsperpage != 0);
    pp->max_color = rounddown2(min<unsigned>(space % pp->size, UINT16_MAX - pp->ioff), pp->align);

    if (in_page) {
        // The bitmap may use whatever lies between the header's fixed fields and the first item,
        // so a larger alignment leaves it more room. Opaque items have no list to fall back on,
        // hence the assertion.
        const bool bitmap_fits = pp->itemsperpage <= (pp->ioff - offsetof(pool_page, bitmap)) * 8;
        KASSERT(bitmap_fits || !(pp->roflags & PR_OPAQUEITEMS));
        pp->roflags |= PR_HDRINPAGE | (bitmap_fits ? PR_USEBMAP : 0);
    } else {
        pp->roflags |= PR_USEBMAP;
        pp->header_pool = header_pool_for(pp);
    }
}

void pool_init(pool* pp, size_t size, unsigned align, unsigned, int flags, const char* name,
               const pool_allocator* allocator, int ipl)
{
    // Readers may still be looking at a freed item, so no list link may be written into it.
    if (flags & PR_READERSYNC)
        flags |= PR_OPAQUEITEMS;

    *pp = {};
    pp->name = name;
    pp->allocator = allocator ? allocator : &pool_allocator_kmem;
    pp->page_size = pp->allocator->page_size ? pp->allocator->page_size : PAGE_SIZE;
    pp->id = atomic_inc_nv(&poolid_counter);
    pp->roflags = flags;
    pp->ipl = ipl;
    pp->align = align ? align : DEFAULT_ALIGN;
    pp->requested_size = size;
    // A request for 20 bytes aligned to 8 becomes 24, and one for 3 becomes 8. requested_size
    // keeps the original figure, which is all that PR_ZEROFILL clears.
    pp->size = roundup2(flags & PR_OPAQUEITEMS ? size : max(size, MIN_ITEM_SIZE), pp->align);
    pp->maxpages = pp->hardlimit = NO_LIMIT;
    lay_out_pages(pp);
    mutex_init(&pp->lock, MUTEX_DEFAULT, ipl);
    cv_init(&pp->cv, name);

    // In the order of the names: the new pool goes before the first that comes after it, which is among
    // those of its first byte or else the first of a later one.
    const unsigned char letter = name[0];
    // From the insertion on, other threads can find the pool through pool_head, so everything
    // above must be finished first.
    mutex_guard held(pool_head_lock);
    pool* const first_alike = first_named_with[letter];
    pool* place = first_alike;
    if (place) {
        // Equal names are stepped over, so a duplicate goes after the older pool. The casts match
        // strcmp(), which compares bytes as unsigned.
        while (place && static_cast<unsigned char>(place->name[0]) == letter &&
               strcmp(place->name, name) <= 0)
            place = pool_head.next(place);
    } else {
        for (size_t later = letter + 1; later <= std::numeric_limits<unsigned char>::max() && !place; later++)
            place = first_named_with[later];
    }
    pool_head.insert_before(place, pp);
    // The index changes only if the byte is new or the pool sorts before the former first one.
    if (!first_alike || place == first_alike)
        first_named_with[letter] = pp;
}

static pool_page_apart* apart_of(pool_page* ph) { return container_of(ph, pool_page_apart, header); }

// The tree gives the last page that starts at or below the address, which may still end before it.
// With 0x1000-byte pages at 0x10000 and 0x14000, address 0x11008 finds the first, but lies 0x1008
// into it and so yields null.
pool_page* pool_find_apart(const pool* pp, uintptr_t addr)
{
    pool_page_apart* apart = pp->header_tree.find_leq(addr);
    return apart && addr - apart->header.page < pp->page_size ? &apart->header : nullptr;
}

// Does not return: it only works out which message fits the mismatch.
void pool_foreign_item(const pool* pp, const pool_page* ph, void* item)
{
    constexpr const char* tag = "pr_phinpage_check";
    if (ph->page != reinterpret_cast<uintptr_t>(ph))
        panic("%s: [%s] item %p not part of pool", tag, pp->name, item);
    if (reinterpret_cast<uintptr_t>(item) - ph->page < ph->first)
        panic("%s: [%s] item %p below item space", tag, pp->name, item);
    panic("%s: [%s] item %p poolid %u != %u", tag, pp->name, item, ph->pool_id, pp->id);
}

// The division rounds down, so an address inside an item gives that item's index. With first = 32
// and size = 48, offsets 128 and 140 both give 2.
unsigned pr_item_bitmap_index(const pool* pp, const pool_page* ph, uintptr_t addr)
{
    const unsigned index = (addr - ph->page - ph->first) / pp->size;
    if (index >= pp->itemsperpage)
        panic("%s: [%s] %u >= %u", __func__, pp->name, index, pp->itemsperpage);
    return index;
}

// A set bit is a free item. The page must have one, since the scan has no other end. If word 0 is
// empty and word 1 is binary 1100, the index is 32 + 3 - 1 = 34, and word 1 becomes 1000.
static void* pr_item_bitmap_get(const pool* pp, pool_page* ph)
{
    uint32_t* word = ph->bitmap;
    while (*word == 0)
        word++;
    const unsigned index = (word - ph->bitmap) * POOL_BITMAP_BITS + ffs(*word) - 1;
    *word &= *word - 1;
    return reinterpret_cast<void*>(ph->page + ph->first + index * pp->size);
}

static void pr_item_bitmap_put(const pool* pp, pool_page* ph, void* item)
{
    uint32_t* bitmap = ph->bitmap;
    const unsigned index = pr_item_bitmap_index(pp, ph, reinterpret_cast<uintptr_t>(item));
    // The bit of an item that is out is clear, so a set bit here means a second free.
    if (bitmap_test(bitmap, index))
        panic("%s: [%s] %p already freed", __func__, pp->name, item);
    bitmap_set(bitmap, index);
}

static void* pr_item_linkedlist_get(const pool* pp, pool_page* ph)
{
    if (!ph->free_items)
        panic("%s: [%s] page empty", __func__, pp->name);
    return std::exchange(ph->free_items, ph->free_items->next);
}

// The link lives in the item's own first bytes, so freeing overwrites what was there, and the last
// item freed is the first to go out again.
static void pr_item_linkedlist_put(pool_page* ph, void* item)
{
    ph->free_items = new (item) pool_free_item{ph->free_items};
}

// Prefers a page already in use, which gives empty ones the chance to stay empty and be reclaimed.
// Null means that no page has a free item.
static void update_curpage(pool* pp)
{
    pp->curpage = pp->partial_pages.empty() ? pp->empty_pages.first() : pp->partial_pages.first();
}

static pool_page_list& list_of(pool* pp, unsigned nmissing)
{
    return nmissing == 0                  ? pp->empty_pages
           : nmissing == pp->itemsperpage ? pp->full_pages
                                          : pp->partial_pages;
}

// Changes the count of a page's items that are out; tells whether that moved it to another list.
static bool set_nmissing(pool* pp, pool_page* ph, unsigned nmissing)
{
    // Worked out before nmissing is overwritten, because the old count is what tells which list
    // the page is on.
    pool_page_list& from = list_of(pp, ph->nmissing);
    pool_page_list& to = list_of(pp, nmissing);
    ph->nmissing = nmissing;
    if (&from == &to)
        return false;
    from.remove(ph);
    to.push_front(ph);
    // Adds 1 when the page becomes empty, takes 1 off when it stops being empty, and is otherwise
    // 0.
    pp->nidle += (&to == &pp->empty_pages) - (&from == &pp->empty_pages);
    return true;
}

// The common cases of set_nmissing(), in line: a page that keeps items out and items free.
static bool stays_partial_after_get(const pool* pp, const pool_page* ph)
{
    // With 10 items to a page, counts of 1 to 8 stay partial; 0 leaves the empty list and 9 fills
    // the page.
    return ph->nmissing != 0 && ph->nmissing + 1u != pp->itemsperpage;
}

static bool stays_partial_after_put(const pool* pp, const pool_page* ph)
{
    // With 10 items to a page, counts of 2 to 9 stay partial; 10 leaves the full list and 1
    // empties the page.
    return ph->nmissing != pp->itemsperpage && ph->nmissing != 1;
}

static void add_page(pool* pp, void* page, pool_page* ph)
{
    ph->page = reinterpret_cast<uintptr_t>(page);
    ph->time = time_uptime;
    ph->nmissing = 0;
    ph->pool_id = pp->id;
    ph->first = pp->ioff + pp->color;
    // Each new page starts its items one alignment step further on, and goes back to 0 after
    // max_color.
    pp->color = pp->color < pp->max_color ? pp->color + pp->align : 0;

    if (pp->roflags & PR_USEBMAP) {
        uint32_t* word = ph->bitmap;
        unsigned left = pp->itemsperpage;
        // For 100 items this writes three full words and leaves 4, for which the last word gets
        // 0xf. When nothing is left no further word is touched, as it could lie beyond the bitmap.
        for (; left >= POOL_BITMAP_BITS; left -= POOL_BITMAP_BITS)
            *word++ = ~0u;
        if (left != 0)
            *word = bit(left) - 1;
    } else {
        ph->free_items = nullptr;
        // Each item goes to the front of the list, so the highest address is handed out first.
        for (unsigned i = 0; i < pp->itemsperpage; i++)
            pr_item_linkedlist_put(ph, static_cast<char*>(page) + ph->first + i * pp->size);
    }

    if (pp->header_pool)
        pp->header_tree.insert(apart_of(ph));
    pp->empty_pages.push_front(ph);
    if (!pp->curpage)
        pp->curpage = ph;
    pp->nidle++;
    pp->nitems += pp->itemsperpage;
    pp->npagealloc++;
    pp->hiwat = max(pp->hiwat, ++pp->npages);
}

// Moves an empty page to `doomed`, for free_pages() to finish once the pool is unlocked.
static void pr_rmpage(pool* pp, pool_page* ph, pool_page_list* doomed)
{
    if (ph->pool_id != pp->id)
        panic("%s: [%s] ph %p poolid %u != %u", __func__, pp->name, ph, ph->pool_id, pp->id);
    if (pp->header_pool)
        pp->header_tree.remove(apart_of(ph));
    pp->empty_pages.remove(ph);
    doomed->push_front(ph);
    pp->nidle--;
    // The page is empty, so all its items were counted as available.
    pp->nitems -= pp->itemsperpage;
    pp->npages--;
    pp->npagefree++;
    // The page may have been curpage, which must not go on pointing at it.
    update_curpage(pp);
}

static void free_pages(pool* pp, pool_page_list* doomed)
{
    // Waits until readers on other processors can no longer hold a pointer into these pages. One
    // barrier serves the whole batch.
    if (!doomed->empty() && (pp->roflags & PR_READERSYNC))
        xc_barrier(0);
    // Each header is popped before its page is freed, since a header inside the page goes with it.
    // One kept apart is returned afterwards.
    while (pool_page* ph = doomed->pop_front()) {
        pp->allocator->free(pp, reinterpret_cast<void*>(ph->page));
        if (pp->header_pool)
            pool_put(pp->header_pool, apart_of(ph));
    }
}

// With 10 items to a page and minitems at 15, a pool with 24 free items keeps its page, because
// only 14 would remain.
static bool can_spare_page(const pool* pp)
{
    return pp->npages > pp->minpages && pp->nitems - pp->itemsperpage >= pp->minitems;
}

// The pool is unlocked while the hook runs, so callers must look at its state afresh afterwards.
static void call_drain_hook(pool* pp, int flags)
{
    mutex_released unlocked(pp->lock);
    pp->drain_hook(pp->drain_arg, flags);
}

static pool_page* allocate_page(pool* pp, int flags, void** page)
{
    *page = pp->allocator->alloc(pp, flags);
    if (!*page || !pp->header_pool)
        return static_cast<pool_page*>(*page);
    // Only the sleeping flags are passed on; the others concern the caller's item and not the
    // header.
    if (auto* apart = pool_get<pool_page_apart>(pp->header_pool, flags & (PR_WAITOK | PR_NOWAIT)))
        return &apart->header;
    pp->allocator->free(pp, *page); // no reader can have seen it
    return nullptr;
}

// Adds a page. ERESTART: somebody else did meanwhile, so look again.
//
// The pagedaemon does not wait for another grower, which may itself be waiting for the pagedaemon to free
// memory: it grows the pool alongside, from the pages kept for it.
static int pool_grow(pool* pp, int flags)
{
    if (pp->flags & PR_GROWBUSY) {
        if (!(flags & PR_WAITOK))
            return EWOULDBLOCK;
        if (!uvm_lwp_is_pagedaemon(curlwp)) {
            while (pp->flags & PR_GROWBUSY)
                cv_wait(&pp->cv, &pp->lock);
            return ERESTART;
        }
    }

    void* page;
    pool_page* ph;
    // The lock is dropped because the allocator may sleep; PR_GROWBUSY meanwhile holds off other
    // growers. It is held again by the time add_page() runs.
    if (flags & PR_WAITOK) {
        pp->flags |= PR_GROWBUSY;
        mutex_released unlocked(pp->lock);
        ph = allocate_page(pp, flags, &page);
    } else {
        // Without sleeping the lock is kept throughout, except while the drain hook runs. A failed
        // attempt is repeated once after the hook.
        pp->flags |= PR_GROWBUSY | PR_GROWBUSYNOSLEEP;
        ph = allocate_page(pp, flags, &page);
        if (!ph && pp->drain_hook) {
            call_drain_hook(pp, flags);
            ph = allocate_page(pp, flags, &page);
        }
    }
    if (ph)
        add_page(pp, page, ph);
    pp->flags &= ~(PR_GROWBUSY | PR_GROWBUSYNOSLEEP);
    // Needed after a failure too, since those waiting for this attempt must wake and try for
    // themselves.
    cv_broadcast(&pp->cv);
    return ph ? 0 : ENOMEM;
}

// Refills the reserves set by pool_setlowat() and pool_prime() without sleeping. It gives up at
// the first failure, and the next pool_get() tries again.
static void catch_up(pool* pp)
{
    while ((pp->nitems < pp->minitems || pp->npages < pp->minpages) && pool_grow(pp, PR_NOWAIT) == 0) {
    }
}

// False if the request is to fail; otherwise things may have changed.
static bool wait_at_limit(pool* pp, int flags)
{
    if (pp->drain_hook) {
        call_drain_hook(pp, flags);
        if (pp->nout < pp->hardlimit)
            return true;
    }
    // Sleeps only if the caller can wait and did not ask to fail at the limit. The flag is cleared
    // by wake_limit_waiters(), after which the caller must check the limit again, as another
    // thread may have been quicker.
    if ((flags & (PR_WAITOK | PR_FAILATLIMIT)) == PR_WAITOK) {
        pp->flags |= PR_HASWAITERS;
        while (pp->flags & PR_HASWAITERS)
            cv_wait(&pp->cv, &pp->lock);
        return true;
    }
    if (pp->limit_warning && ratecheck(&pp->last_warning, &pp->warning_interval))
        log(LOG_ERR, "%s\n", pp->limit_warning);
    return false;
}

static bool make_item_available(pool* pp, int flags)
{
    for (;;) {
        // Tested before curpage, so that a free item is not handed out beyond the hard limit.
        if (unlikely(pp->nout >= pp->hardlimit)) {
            if (!wait_at_limit(pp, flags))
                return false;
        } else if (likely(pp->curpage)) {
            // A failed growth still leads to another round if curpage is set by then, because an
            // item may have been returned while the lock was dropped. Success also goes round
            // again and leaves through the test above.
            return true;
        } else if (const int error = pool_grow(pp, flags); error != ERESTART && !pp->curpage) {
            return false;
        }
    }
}

// A pool's lock that is a spin mutex is taken straight by the spin routines in the two busiest holds, past
// the test of its kind that mutex_enter() and mutex_exit() make to send it there.
static void pool_lock_enter(mutex* m)
{
    if (m->owner & MUTEX_BIT_SPIN)
        mutex_spin_enter(m);
    else
        mutex_enter(m);
}

static void pool_lock_exit(mutex* m)
{
    if (m->owner & MUTEX_BIT_SPIN)
        mutex_spin_exit(m);
    else
        mutex_exit(m);
}

using pool_lock_guard = mutex_scope<pool_lock_enter, pool_lock_exit>;

// From the current page, which has a free item.
[[gnu::always_inline]] static inline void* take_item(pool* pp)
{
    pool_page* ph = pp->curpage;
    void* item = pp->roflags & PR_USEBMAP ? pr_item_bitmap_get(pp, ph) : pr_item_linkedlist_get(pp, ph);
    // Most gets only raise the count. When the page changes list, curpage is chosen again, which
    // matters if the page has just become full.
    if (stays_partial_after_get(pp, ph))
        ph->nmissing++;
    else if (set_nmissing(pp, ph, ph->nmissing + 1))
        update_curpage(pp);
    pp->nitems--;
    pp->nout++;
    pp->nget++;
    return item;
}

void* pool_get(pool* pp, int flags)
{
    void* item;
    {
        pool_lock_guard held(pp->lock);
        if (!make_item_available(pp, flags)) {
            pp->nfail++;
            return nullptr;
        }
        item = take_item(pp);
        // Comes after the item is taken, since that is what may bring nitems below its minimum.
        catch_up(pp);
    }
    // Outside the lock, as the item is already the caller's alone.
    if (flags & PR_ZEROFILL)
        memset(item, 0, pp->requested_size);
    return item;
}

// Fills `items` with up to `count` extras and returns how many. It never grows the pool, and stops
// at the reserve: with nitems at 12 and minitems at 10 it takes at most 2.
unsigned pool_get_more(pool* pp, void** items, unsigned count)
{
    unsigned taken = 0;
    // A pool with a hard limit gives nothing here, so the loop need not watch nout.
    if (pp->hardlimit != NO_LIMIT)
        return 0;
    mutex_guard held(pp->lock);
    // Only from a page that has items out already, whose reclaim they do not hold up.
    while (taken < count && pp->curpage && pp->curpage->nmissing != 0 && pp->nitems > pp->minitems)
        items[taken++] = take_item(pp);
    return taken;
}

static void wake_limit_waiters(pool* pp)
{
    if (pp->flags & PR_HASWAITERS) {
        // Everyone is woken for what may be a single item; those who find the limit reached again
        // set the flag anew.
        pp->flags &= ~PR_HASWAITERS;
        cv_broadcast(&pp->cv);
    }
}

// The caller holds the lock and must pass `doomed` to free_pages() after dropping it.
static void pool_do_put(pool* pp, void* item, pool_page_list* doomed)
{
    pool_page* ph = pp->header_pool ? pool_find_apart(pp, reinterpret_cast<uintptr_t>(item))
                                    : pr_phinpage_check(pp, item);
    if (!ph)
        panic("%s: [%s] page header missing", __func__, pp->name);

    if (pp->roflags & PR_USEBMAP)
        pr_item_bitmap_put(pp, ph, item);
    else
        pr_item_linkedlist_put(ph, item);
    pp->nitems++;
    pp->nout--;
    pp->nput++;
    wake_limit_waiters(pp);

    // A page that was full is the next to be used, so that the emptier ones can drain.
    if (stays_partial_after_put(pp, ph))
        ph->nmissing--;
    else if (set_nmissing(pp, ph, ph->nmissing - 1))
        update_curpage(pp);
    if (ph->nmissing == 0) {
        // pool_reclaim() measures from here how long the page has been empty.
        ph->time = time_uptime;
        if (pp->npages > pp->maxpages && can_spare_page(pp))
            pr_rmpage(pp, ph, doomed);
    }
}

void pool_put(pool* pp, void* item)
{
    pool_page_list doomed;
    {
        pool_lock_guard held(pp->lock);
        pool_do_put(pp, item, &doomed);
    }
    if (unlikely(!doomed.empty()))
        free_pages(pp, &doomed);
}

// May sleep. With 10 items to a page, 25 items make minpages 3, and maxpages is raised to at least
// 4. ERESTART from pool_grow() just goes round again; ENOMEM ends the loop, but minpages stands
// and catch_up() keeps trying for it.
void pool_prime(pool* pp, unsigned items)
{
    mutex_guard held(pp->lock);
    pp->minpages = howmany(items, pp->itemsperpage);
    if (pp->maxpages <= pp->minpages)
        pp->maxpages = pp->minpages + 1;
    while (pp->npages < pp->minpages && pool_grow(pp, PR_WAITOK) != ENOMEM) {
    }
}

void pool_setlowat(pool* pp, unsigned items)
{
    mutex_guard held(pp->lock);
    pp->minitems = items;
    catch_up(pp);
}

void pool_sethiwat(pool* pp, unsigned items)
{
    mutex_guard held(pp->lock);
    pp->maxitems = items;
}

void pool_sethardlimit(pool* pp, unsigned items, const char* warning, int warning_seconds)
{
    mutex_guard held(pp->lock);
    pp->hardlimit = items;
    pp->limit_warning = warning;
    pp->warning_interval = {.tv_sec = warning_seconds, .tv_usec = 0};
    pp->last_warning = {};
    // Rounds up without adding first, which could overflow for a limit near NO_LIMIT: 25 items at
    // 10 to a page give 3.
    pp->maxpages = items / pp->itemsperpage + (items % pp->itemsperpage != 0);
    // The new limit may have room for those who waited at the old one.
    wake_limit_waiters(pp);
}

void pool_set_drain_hook(pool* pp, pool_drain_fn hook, void* arg)
{
    pp->drain_arg = arg;
    pp->drain_hook = hook;
}

unsigned long pool_nget(const pool* pp) { return pp->nget; }
unsigned long pool_nput(const pool* pp) { return pp->nput; }

bool pool_reclaim(pool* pp, pool_need need)
{
    if (pp->drain_hook && need != pool_need::tidy)
        pp->drain_hook(pp->drain_arg, PR_NOWAIT);
    // Done before the scan, so that items the cache gives back can empty pages in time for it.
    if (pp->cache)
        pool_cache_invalidate(pp->cache);

    // Does not wait for a pool in use, and reports that nothing was freed.
    if (!mutex_tryenter(&pp->lock))
        return false;
    pool_page_list doomed;
    const uint32_t now = time_uptime;
    // A page emptied at second 96 is kept at 105, after 9 seconds, and may go at 106. Running out
    // of memory waives the age but not the reserves. The unsigned difference holds even if the
    // clock wraps.
    for (pool_page* ph : pp->empty_pages.removable())
        if ((need == pool_need::out_of_memory || now - ph->time >= pool_inactive_time) && can_spare_page(pp))
            pr_rmpage(pp, ph, &doomed);
    mutex_exit(&pp->lock);

    // Read now, because free_pages() empties the list.
    const bool freed = !doomed.empty();
    free_pages(pp, &doomed);
    return freed;
}

// Called with pool_head_lock held, which it drops. The count keeps pool_unlist() waiting, and so
// the pool on the list, until the destructor has taken the lock again.
pool_hold::pool_hold(pool* held) : pp(held)
{
    pp->busy++;
    mutex_exit(&pool_head_lock);
}

pool_hold::~pool_hold()
{
    mutex_enter(&pool_head_lock);
    if (--pp->busy == 0)
        cv_broadcast(&pool_busy);
}

size_t pool_count()
{
    mutex_guard held(pool_head_lock);
    return pool_head.count();
}

// Each call takes the next pool in turn, so repeated calls work through the whole list.
bool pool_drain(pool** drained, pool_need need)
{
    mutex_guard held(pool_head_lock);
    pool* pp;
    do { // the pools of headers always have pages
        pp = drainpp ? drainpp : pool_head.first();
        // Moved on while the lock is held; if that pool goes away before the next call,
        // pool_unlist() moves it again.
        drainpp = pool_head.next(pp);
    } while (pp->npages == 0);

    if (drained)
        *drained = pp;
    // Declared after `held` and so destroyed before it, which means pool_head_lock is back in hand
    // when the guard releases it.
    pool_hold hold(pp);
    return pool_reclaim(pp, need);
}

void pool_unlist(pool* pp)
{
    mutex_guard held(pool_head_lock);
    // cv_wait() lets go of pool_head_lock, which the holder needs in order to lower the count.
    while (pp->busy != 0)
        cv_wait(&pool_busy, &pool_head_lock);
    if (drainpp == pp)
        drainpp = pool_head.next(pp);
    const unsigned char letter = pp->name[0];
    // The successor takes over the index entry only if it starts with the same byte. It must be
    // looked up before the pool leaves the list.
    if (first_named_with[letter] == pp) {
        pool* const next = pool_head.next(pp);
        first_named_with[letter] =
            next && static_cast<unsigned char>(next->name[0]) == letter ? next : nullptr;
    }
    pool_head.remove(pp);
}

// Frees every empty page, whatever the minimums say. Pages with items still out are not on that
// list, so all items should have been returned first.
void pool_release(pool* pp)
{
    pool_page_list doomed;
    {
        mutex_guard held(pp->lock);
        while (pool_page* ph = pp->empty_pages.first())
            pr_rmpage(pp, ph, &doomed);
    }
    free_pages(pp, &doomed);
    cv_destroy(&pp->cv);
    mutex_destroy(&pp->lock);
}

// Unlisting comes first, so that pool_drain() can neither choose the pool nor still be working on
// it when its lock is destroyed.
void pool_destroy(pool* pp)
{
    pool_unlist(pp);
    pool_release(pp);
}
