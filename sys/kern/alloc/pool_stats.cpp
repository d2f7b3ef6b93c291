// Read-only views of the pools: totals, kern.pool, a consistency check and the debugger's commands.
#include "kern/alloc/pool_private.h"

#include "abi/vmstat.h"
#include "arch/mips/param.h"
#include "kern/sysctl/sysctl.h"
#include "lib/bits.h"

// Reports on the pools: total pages, one record per pool for sysctl, a check of page headers and
// free lists, and text for the debugger. Page searches go through find_page(), which takes a
// predicate; pool_chk() asks it for an unsound page and pool_whatis() for the one that holds an
// address. The sysctl handler and pool_totalpages() take pool_head_lock and pool_chk() takes the
// pool's own lock, while the printing functions take none.
int pool_totalpages_locked()
{
    size_t bytes = 0;
    for (const pool* pp : pool_head) {
        bytes += pp->npages * pp->page_size;
        // Items of a nested pool, such as an arena's quantum cache, back other allocations, so
        // those handed out are subtracted and only the rest of its pages counts here.
        if (pp->roflags & PR_NESTED)
            bytes -= pp->nout * pp->size;
    }
    return atop(bytes);
}

int pool_totalpages()
{
    mutex_guard held(pool_head_lock);
    return pool_totalpages_locked();
}

static void describe(const pool* pp, pool_sysctl_record* record)
{
    // Clears the cache fields too, which stay zero for a pool without a cache.
    zero(*record);
    strlcpy(record->name, pp->name, sizeof(record->name));
    record->flags = pp->flags | pp->roflags;
    record->size = pp->size;
    record->pagesize = pp->page_size;
    record->itemsperpage = pp->itemsperpage;
    record->nitems = pp->nitems;
    record->nout = pp->nout;
    record->hardlimit = pp->hardlimit;
    record->npages = pp->npages;
    record->minpages = pp->minpages;
    record->maxpages = pp->maxpages;
    record->nget = pp->nget;
    record->nfail = pp->nfail;
    record->nput = pp->nput;
    record->npagealloc = pp->npagealloc;
    record->npagefree = pp->npagefree;
    record->hiwat = pp->hiwat;
    record->nidle = pp->nidle;
    if (const pool_cache* pc = pp->cache) {
        record->group_size = pc->group_size;
        record->full_groups = pc->nfull;
        record->cache_misses = pc->pool_misses;
        // A miss in the CPU layer becomes a lookup in the cache layer, and pool_misses counts
        // those that went on to the pool. With 100 misses and 30 pool misses, the cache layer had
        // 70 hits.
        record->cache_hits = pc->misses - pc->pool_misses;
        record->cpu_misses = pc->misses;
        record->cpu_hits = pc->hits;
    }
}

static int pool_sysctl(const sysctl_request& rq)
{
    sysctl_output out(rq);
    mutex_guard held(pool_head_lock);
    for (pool* pp : pool_head) {
        pool_sysctl_record record;
        describe(pp, &record);
        pool_hold hold(pp);
        // A failed copy ends the walk early, and the length is then not stored.
        TRY(out.put(&record, sizeof(record)));
    }
    *rq.oldlenp = rq.oldp ? out.written() : out.needed();
    return 0;
}

SYSCTL_SETUP(sysctl_pool_setup)
{
    sysctl_dir(log, {CTL_KERN}).computed("pool", "Get pool statistics", pool_sysctl);
}

static void* pointer(uintptr_t addr) { return reinterpret_cast<void*>(addr); }

// Prints at most one complaint, prefixed with the label unless that is null, and returns false at
// the first mismatch.
static bool page_is_sound(const pool* pp, const pool_page* ph, const char* label)
{
    const auto page_of = [&](const void* p) {
        // Needs a power of two as page size: with 0x1000, address 0x5a40 gives page 0x5000.
        return rounddown2(reinterpret_cast<uintptr_t>(p), pp->page_size);
    };
    const auto begin_report = [&] {
        if (label)
            printf("%s: ", label);
    };

    // A header inside its page must round down to the very page it records.
    if ((pp->roflags & PR_HDRINPAGE) && ph->page != page_of(ph)) {
        begin_report();
        printf("pool(%p:%s): page inconsistency: page %p; at page head addr %p (p %p)\n", pp, pp->name,
               pointer(ph->page), ph, pointer(page_of(ph)));
        return false;
    }
    // A bitmap pool has no linked free items to follow.
    if (pp->roflags & PR_USEBMAP)
        return true;

    int ordinal = 0;
    for (const pool_free_item* item = ph->free_items; item; item = item->next, ordinal++) {
        // Tested before item->next is read, so a link that leaves the page is reported and not
        // followed.
        if (page_of(item) != ph->page) {
            begin_report();
            printf("pool(%p:%s): page inconsistency: page %p; item ordinal %d; addr %p (p %p)\n", pp,
                   pp->name, pointer(ph->page), ordinal, item, pointer(page_of(item)));
            return false;
        }
    }
    return true;
}

// Returns the first match among the empty, full and partial pages, in that order, or null. Any
// locking is up to the caller.
template <typename Predicate>
static const pool_page* find_page(const pool* pp, Predicate wanted)
{
    for (const pool_page_list* pages : {&pp->empty_pages, &pp->full_pages, &pp->partial_pages})
        if (const pool_page* ph = pages->find(wanted))
            return ph;
    return nullptr;
}

int pool_chk(pool* pp, const char* label)
{
    mutex_guard held(pp->lock);
    // The predicate is negated, so the search stops at the first bad page and the result is
    // nonzero when there is one.
    return find_page(pp, [&](const pool_page* ph) { return !page_is_sound(pp, ph, label); }) != nullptr;
}

static void print_page_list(const char* heading, const pool_page_list& pages, print_function print)
{
    if (!pages.empty())
        print("%s", heading);
    for (const pool_page* ph : pages)
        print("\t\tpage %p, nmissing %d, time %u\n", pointer(ph->page), ph->nmissing, ph->time);
}

static void print_pages(const pool* pp, print_function print)
{
    print_page_list("\n\tempty page list:\n", pp->empty_pages, print);
    print_page_list("\n\tfull page list:\n", pp->full_pages, print);
    print_page_list("\n\tpartial-page list:\n", pp->partial_pages, print);
    if (pp->curpage)
        print("\tcurpage %p\n", pointer(pp->curpage->page));
    else
        print("\tno current page\n");
}

static void print_cache(const pool_cache* pc, bool groups, print_function print)
{
    print("\tcpu layer hits %llu misses %llu\n", pc->hits, pc->misses);
    print("\tcache layer hits %llu misses %llu\n", pc->misses - pc->pool_misses, pc->pool_misses);
    print("\tcache layer full groups %u\n", pc->nfull);
    if (!groups)
        return;
    print("\tfull cache groups:\n");
    for (const pool_cache_group* group = pc->full_groups; group; group = group->next) {
        print("\t\tgroup %p: avail %d\n", group, group->avail);
        for (unsigned i = 0; i < group->avail; i++) {
            // Only the slots below avail hold objects.
            const auto [object, pa] = group->slots[i];
            if (pa == POOL_PADDR_INVALID)
                print("\t\t\t%p\n", object);
            else
                print("\t\t\t%p, 0x%llx\n", object, uint64_t{pa});
        }
    }
}

void pool_printit(pool* pp, const char* modifiers, print_function print)
{
    // Letters: S skips pools that were never used, s prints one line, p adds the pages, c the
    // cached groups, and l drops the blank line.
    const auto asked = [&](char letter) { return strchr(modifiers, letter) != nullptr; };
    if (!pp) {
        print("Must specify a pool to print.\n");
        return;
    }
    // Must follow the null check, since it reads the pool.
    if (asked('S') && pp->nget == 0)
        return;

    print(pp->cache ? "POOLCACHE" : "POOL");
    if (asked('s')) {
        print(" %s:%p:%u:%u:%u:%u:%u:%u:%u:%u:%u:%u\n", pp->name, pp, pp->size, pp->align, pp->npages,
              pp->nitems, pp->nout, unsigned(pp->nget), unsigned(pp->nput), unsigned(pp->npagealloc),
              unsigned(pp->npagefree), pp->nidle);
        return;
    }
    print(" %s: size %u, align %u, ioff %u, roflags 0x%08x\n", pp->name, pp->size, pp->align, pp->ioff,
          pp->roflags);
    print("\tpool %p, alloc %p\n", pp, pp->allocator);
    print("\tminitems %u, minpages %u, maxpages %u, npages %u\n", pp->minitems, pp->minpages, pp->maxpages,
          pp->npages);
    print("\titemsperpage %u, nitems %u, nout %u, hardlimit %u\n", pp->itemsperpage, pp->nitems, pp->nout,
          pp->hardlimit);
    print("\tnget %lu, nfail %lu, nput %lu\n", pp->nget, pp->nfail, pp->nput);
    print("\tnpagealloc %lu, npagefree %lu, hiwat %u, nidle %lu\n", pp->npagealloc, pp->npagefree, pp->hiwat,
          static_cast<unsigned long>(pp->nidle));
    if (asked('p'))
        print_pages(pp, print);
    if (!asked('l'))
        print("\n");
    if (pp->cache)
        print_cache(pp->cache, asked('c'), print);
}

void pool_printall(const char* modifiers, print_function print)
{
    for (pool* pp : pool_head)
        pool_printit(pp, modifiers, print);
}

static bool pool_allocated(const pool* pp, const pool_page* ph, uintptr_t item)
{
    // A set bit marks a free item, hence the negation.
    if (pp->roflags & PR_USEBMAP)
        return !bitmap_test(&ph->bitmap[0], pr_item_bitmap_index(pp, ph, item));
    for (const pool_free_item* free = ph->free_items; free; free = free->next)
        if (free == pointer(item))
            return false;
    return true;
}

static bool group_holds(const pool_cache_group* group, uintptr_t item)
{
    for (unsigned i = 0; i < group->avail; i++)
        if (group->slots[i].object == pointer(item))
            return true;
    return false;
}

static const char* item_state(const pool* pp, const pool_page* ph, uintptr_t item)
{
    // To the pool, an object kept in a cache is still handed out. So the free test comes first,
    // and the cache's groups are searched only for items that the pool counts as allocated.
    if (!pool_allocated(pp, ph, item))
        return "free";
    if (const pool_cache* pc = pp->cache) {
        for (const pool_cache_group* group = pc->full_groups; group; group = group->next)
            if (group_holds(group, item))
                return "cached";
        if (group_holds(pc->current, item) || group_holds(pc->previous, item))
            return "cached by CPU 0";
    }
    return "allocated";
}

void pool_whatis(uintptr_t addr, print_function print)
{
    // The walk goes on after a match, because a nested pool's items may themselves hold another
    // pool's pages, and then both are printed.
    for (const pool* pp : pool_head) {
        const auto in_item = [&](const pool_page* ph) {
            // One unsigned comparison checks both ends: an address below the first item wraps to a
            // huge value. Space behind the last whole item does not match.
            return addr - (ph->page + ph->first) < pp->itemsperpage * pp->size;
        };
        if (const pool_page* ph = find_page(pp, in_item)) {
            // With page 0xc000, first 0x40 and size 0x60, address 0xc130 lies 0xf0 past the first
            // item; the remainder is 0x30, so the item starts at 0xc100.
            const size_t offset = (addr - ph->page - ph->first) % pp->size;
            print("%p is %p+%zu in POOL '%s' (%s)\n", pointer(addr), pointer(addr - offset), offset, pp->name,
                  item_state(pp, ph, addr - offset));
        }
    }
}
