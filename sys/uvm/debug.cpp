// What the debugger shows of the virtual-memory system, and checks of a map's invariants. Nothing here locks.
#include "kern/alloc/pool.h"
#include "lib/format.h"
#include "uvm/map_private.h"
#include "uvm/physseg.h"
#include "uvm/state.h"

// A format for snprintb(): the first byte is the base of the printed number, 16, and the byte
// before each name is its bit, counted from 1 and written in octal. So \3BUSY is 0x4 and \10RDONLY
// is 0x80. The names must keep in step with the PG_ flags.
constexpr char PAGE_FLAG_NAMES[] =
    "\20\1CLEAN\2DIRTY\3BUSY\5PAGEOUT\6RELEASED\7FAKE\10RDONLY\11ZERO\12TABLED\13AOBJ"
    "\14ANON\15FILE\16READAHEAD\17FREE\20MARKER\21PAGER1\22PGLCA";
// \15 is bit 13, or 0x1000; the bits between PRIVATE2 and it have no name here.
constexpr char QUEUE_FLAG_NAMES[] =
    "\20\1INTENT_0\2INTENT_1\3INTENT_SET\4INTENT_QUEUED\5PRIVATE1\6PRIVATE2\15WANTED";

// For the formats that want a long.
static unsigned long wide(uintptr_t value) { return value; }

// The result is -1 in all cases, so a check can print and fail in one return.
template <typename... Args>
static int violation(const char* format, Args... args)
{
    printf(format, args...);
    return -1;
}

// Walks the ring of entries once, header included. first_free must be the first entry with a gap
// after it, so a gap met before first_free is an error: in a map from 0 with entries at 0-10,
// 10-20 and 30-40, it has to be the second. Both pointers must also be on the ring, or they are
// stale.
int _uvm_map_sanity(vm_map* map)
{
    bool first_free_seen = false, hint_seen = false;
    const vm_map_entry* entry = &map->header;
    do {
        // Noted before the gap test, since a gap right after first_free itself is as it should be.
        first_free_seen |= entry == map->first_free;
        hint_seen |= entry == map->hint;
        if (!first_free_seen && entry->next->start > entry->end)
            return violation("first_free %p should be %p\n", map->first_free, entry);
        KASSERT(!entry->is_submap() || (!entry->is_object() && !entry->aref.amap));
    } while ((entry = entry->next) != &map->header);
    return !first_free_seen ? violation("stale first_free\n") : !hint_seen ? violation("stale hint\n") : 0;
}

// Checks the entry's cached gaps first, then its place in the list against its place in the tree.
// Returns 0, or -1 at the first mismatch.
static int check_entry(vm_map* map, int index, const vm_map_entry* entry)
{
    // The list runs round through the header, which is not in the tree; where the list has the
    // header, the tree has null.
    const auto in_tree = [&](const vm_map_entry* e) { return e == &map->header ? nullptr : e; };
    // After the last entry `next` is the header, whose `start` serves as the end of the map.
    if (const vsize_t gap = entry->next->start - entry->end; entry->gap != gap)
        return violation("%d/%d gap %#lx != %#lx %s\n", index + 1, map->nentries, wide(entry->gap), wide(gap),
                         in_tree(entry->next) ? "" : "(last)");
    // The entry itself takes up part of the map, so no gap can be as large as the whole.
    if (entry->gap >= vm_map_max(map) - vm_map_min(map))
        return violation("too large gap %zu\n", entry->gap);

    // The largest gap in the entry's subtree: an own gap of 2 pages, a left child with a maxgap of
    // 5 and no right child make 5.
    vsize_t maxgap = entry->gap;
    for (const vm_map_entry* child : {vm_map_tree::left(entry), vm_map_tree::right(entry)})
        maxgap = max(maxgap, child ? child->maxgap : 0);
    if (entry->maxgap != maxgap)
        return violation("maxgap %#lx != %#lx\n", wide(entry->maxgap), wide(maxgap));
    if (in_tree(entry->prev) && entry->prev->start >= entry->start)
        return violation("corrupt: 0x%xx >= 0x%xx\n", entry->prev->start, entry->start);

    if (const vm_map_entry* prev = vm_map_tree::prev(entry); prev != in_tree(entry->prev))
        return violation("lookup: %d: %p->prev=%p: %p\n", index, entry, entry->prev, prev);
    if (const vm_map_entry* next = vm_map_tree::next(entry); next != in_tree(entry->next))
        return violation("lookup: %d: %p->next=%p: %p\n", index, entry, entry->next, next);
    // A search from the root by address must come to this very entry, whatever its neighbours'
    // links say.
    if (const vm_map_entry* found = map->tree.find(entry->start); found != entry)
        return violation("lookup: %d: %p - %p: %p\n", index, entry, found, vm_map_tree::parent(entry));
    return 0;
}

int _uvm_tree_sanity(vm_map* map)
{
    int count = 0;
    for (const vm_map_entry* entry = map->header.next; entry != &map->header; entry = entry->next)
        TRY(check_entry(map, count++, entry));
    // Reached only when every entry on the list has passed, as TRY returns at the first that
    // fails.
    return count == map->nentries ? 0 : violation("nentries: %d vs %d\n", count, map->nentries);
}

void uvm_map_printit(vm_map* map, bool full, print_function print)
{
    print("MAP %p: [%#lx->%#lx]\n", map, wide(vm_map_min(map)), wide(vm_map_max(map)));
    print("\t#ent=%d, sz=%d, ref=%d, version=%d, flags=%#x\n", map->nentries, map->size, map->refs,
          map->version, map->flags);
    print("\tpmap=%p(resident=%ld, wired=%ld)\n", map->pmap, wide(pmap_resident_count(map->pmap)),
          wide(pmap_wired_count(map->pmap)));

    const auto letter = [](bool truth) { return truth ? 'T' : 'F'; };
    // `full` is part of the loop condition: without it only the map's own lines are printed.
    for (const vm_map_entry* e = map->header.next; full && e != &map->header; e = e->next) {
        print(" - %p: %#lx->%#lx: obj=%p/%#llx, amap=%p/%d\n", e, wide(e->start), wide(e->end), e->object,
              e->offset, e->aref.amap, e->aref.pageoff);
        print("\tsubmap=%c, cow=%c, nc=%c, prot(max)=%d/%d, inh=%d, wc=%d, adv=%d%s\n",
              letter(e->is_submap()), letter(e->copy_on_write()), letter(e->needs_copy()), e->protection,
              e->max_protection, e->inheritance, e->wired_count, e->advice,
              e == map->first_free ? " (first_free)" : "");
    }
}

void uvm_whatis(uintptr_t addr, print_function print)
{
    const vm_map* map = kernel_map;
    // Goes down from the kernel's map through submaps, printing a line for each level, and stops
    // at an entry that is no submap or where no entry is found. An address 0x30 bytes into an
    // entry is shown as the entry's start +48. While kernel_map is null nothing is printed.
    for (const vm_map_entry* entry; map && (entry = map->tree.find(addr));) {
        print("%p is %p+%zu from VMMAP %p\n", reinterpret_cast<void*>(addr),
              reinterpret_cast<void*>(entry->start), addr - entry->start, map);
        map = entry->is_submap() ? entry->submap : nullptr;
    }
}

void uvm_object_printit(uvm_object* obj, bool full, print_function print)
{
    print("OBJECT %p: locked=%d, pgops=%p, npages=%d, ", obj, rw_write_held(obj->lock), obj->ops,
          obj->npages);
    // For these objects `refs` is a mark and not a count, so the number would mean nothing.
    if (uvm_obj_is_kernel(obj))
        print("refs=<SYSTEM>\n");
    else
        print("refs=%d\n", obj->refs);
    if (!full)
        return;

    constexpr int PAGES_PER_LINE = 3;
    print("  PAGES <pg,offset>:\n  ");
    uvm_page_array array;
    uvm_page_array_init(&array, obj, 0);
    voff_t offset = 0;
    // `offset` moves past each page shown, so that a refill of the array goes on from there.
    for (int count = 0; const vm_page* pg = uvm_page_array_fill_and_peek(&array, offset, 0); count++) {
        // Breaks the line before the 4th, 7th and 10th page and so on; the first line was begun
        // above.
        if (count != 0 && count % PAGES_PER_LINE == 0)
            print("\n  ");
        print("<%p,0x%llx> ", pg, pg->offset);
        offset = pg->offset + PAGE_SIZE;
        uvm_page_array_advance(&array);
    }
    print("\n");
}

static void check_whereabouts(vm_page* pg, print_function print)
{
    // The flags decide where the page ought to be. The list searched is the one for its own free
    // list and colour, so a page put on another is reported as missing.
    if (pg->flags & PG_FREE) {
        print("  checking pageq list\n");
        const pglist& pages =
            uvm.free_lists[uvm_page_lookup_freelist(pg)].colors[uvm_color_of(pg->phys_addr)];
        print(pages.contains(pg) ? "  page found on pageq list\n"
                                 : "  >>> PAGE NOT FOUND ON PAGEQ LIST! <<<\n");
    } else if (pg->flags & PG_ANON) {
        // A page without an anon counts as a mismatch too, and is shown with a null pointer.
        if (const vm_page* seen = pg->uanon ? pg->uanon->page : nullptr; seen == pg)
            print("  anon backpointer is OK\n");
        else
            print("  >>> ANON DOES NOT POINT HERE <<< (%p)\n", seen);
    } else if (pg->uobject) {
        print("  checking object list\n");
        print(uvm_pagelookup(pg->uobject, pg->offset) == pg ? "  page found on object list\n"
                                                            : "  >>> PAGE NOT FOUND ON OBJECT LIST! <<<\n");
    }
}

void uvm_page_printit(vm_page* pg, bool full, print_function print)
{
    char names[128];
    print("PAGE %p:\n", pg);
    snprintb(names, sizeof(names), PAGE_FLAG_NAMES, pg->flags);
    print("  flags=%s\n", names);
    snprintb(names, sizeof(names), QUEUE_FLAG_NAMES, pg->pqflags);
    print("  pqflags=%s\n", names);
    print("  uobject=%p, uanon=%p, offset=0x%llx\n", pg->uobject, pg->uanon, pg->offset);
    // The bucket is always 0, as each free list has just one. The bits of phys_addr below the page
    // size are shown as the free list, so the address itself is taken from uvm_vm_page_to_phys()
    // and not from the field.
    print("  loan_count=%d wire_count=%d bucket=%d freelist=%d\n", pg->loan_count, pg->wire_count, 0,
          pg->phys_addr % PAGE_SIZE);
    print("  pa=0x%lx\n", wide(uvm_vm_page_to_phys(pg)));
    print("  [page ownership tracking disabled]\n");
    if (full)
        check_whereabouts(pg, print);
}

void uvm_page_printall(print_function print)
{
    print("%18s %4s %4s %18s %18s\n", "PAGE", "FLAG", "PQ", "UOBJECT", "UANON");
    for (auto seg = uvm_physseg_get_first(); uvm_physseg_valid_p(seg); seg++) {
        // `i` is relative to the segment: one that starts at 256 and ends at 260 gives 0 to 3.
        for (paddr_t i = 0; i < uvm_physseg_get_end(seg) - uvm_physseg_get_start(seg); i++) {
            const vm_page* pg = uvm_physseg_get_pg(seg, i);
            print("%18p %04x %08x %18p %18p\n", pg, pg->flags, pg->pqflags, pg->uobject, pg->uanon);
        }
    }
}

void uvm_page_print_freelists(print_function print)
{
    print("There are %d freelists with %d buckets of %d colors.\n\n", VM_NFREELIST, 1, uvmexp.ncolors);
    for (int i = 0; i < VM_NFREELIST; i++) {
        const page_bucket* bucket = &uvm.free_lists[i];
        print("freelist(%d) @ %p\n", i, bucket);
        print("    bucket(%d) @ %p, nfree = %d, lock @ %p:\n", 0, bucket, bucket->nfree, &uvm.free_lock);
        // Shows only the head of each colour's list; nfree above is for the whole bucket.
        for (int color = 0; color < uvmexp.ncolors; color++)
            print("        color(%d) @ %p, first page = %p\n", color, &bucket->colors[color],
                  bucket->colors[color].first());
    }
}

// Reads the totals as they stand, so the caller must have run cpu_count_sync() first.
static void print_fault_counts(print_function print)
{
    const int64_t* count = cpu_counts;
    print("  fault counts:\n");
    print("    noram=%lld, noanon=%lld, pgwait=%lld, pgrele=%lld\n", count[CPU_COUNT_FAULT_NO_MEMORY],
          count[CPU_COUNT_FAULT_NO_ANON], count[CPU_COUNT_FAULT_PAGE_WAITS],
          count[CPU_COUNT_FAULT_PAGES_RELEASED]);
    print("    ok relocks(total)=%lld(%lld), anget(retrys)=%lld(%lld), amapcopy=%lld\n",
          count[CPU_COUNT_FAULT_RELOCKS_OK], count[CPU_COUNT_FAULT_RELOCKS], count[CPU_COUNT_FAULT_ANON_GETS],
          count[CPU_COUNT_FAULT_ANON_RETRIES], count[CPU_COUNT_FAULT_AMAP_COPIES]);
    print("    neighbor anon/obj pg=%lld/%lld, gets(lock/unlock)=%lld/%lld\n",
          count[CPU_COUNT_FAULT_ANON_NEIGHBOURS], count[CPU_COUNT_FAULT_OBJECT_NEIGHBOURS],
          count[CPU_COUNT_FAULT_LOCKED_GETS], count[CPU_COUNT_FAULT_UNLOCKED_GETS]);
    print("    cases: anon=%lld, anoncow=%lld, obj=%lld, prcopy=%lld, przero=%lld\n",
          count[CPU_COUNT_FAULT_ANON], count[CPU_COUNT_FAULT_ANON_COW], count[CPU_COUNT_FAULT_OBJECT],
          count[CPU_COUNT_FAULT_PROMOTE_COPY], count[CPU_COUNT_FAULT_PROMOTE_ZERO]);
}

// Takes no snapshot: uvmexp is read through a reference and without a lock, so on a running
// machine the figures need not add up.
void uvmexp_print(print_function print)
{
    const uvm_statistics& s = uvmexp;
    const int64_t* count = cpu_counts;
    int active, inactive;
    uvm_estimatepageable(&active, &inactive);
    // Must come before the first use of `count`, which only points at the totals; the lines below
    // then read them as the sync left them.
    cpu_count_sync(false);

    print("Current UVM status:\n");
    print("  pagesize=%d (0x%x), pagemask=0x%x, pageshift=%d, ncolors=%d\n", s.pagesize, s.pagesize,
          s.pagemask, s.pageshift, s.ncolors);
    print("  %d VM pages: %d active, %d inactive, %d wired, %d free\n", s.npages, active, inactive, s.wired,
          uvm_availmem(false));
    print("  pages  %lld anon, %lld file, %lld exec\n", int64_t{uvm_anon_pages()}, int64_t{uvm_file_pages()},
          int64_t{uvm_exec_pages()});
    print("  freemin=%d, free-target=%d, wired-max=%d\n", s.freemin, s.free_target, s.wired_max);
    print("  resv-pg=%d, resv-kernel=%d\n", s.resv_pg, s.resv_kernel);
    print("  bootpages=%d, poolpages=%d\n", s.bootpages, pool_totalpages_locked());
    print("  faults=%lld, traps=%lld, intrs=%lld, ctxswitch=%lld\n", count[CPU_COUNT_FAULTS],
          count[CPU_COUNT_TRAPS], count[CPU_COUNT_INTERRUPTS], count[CPU_COUNT_SWITCHES]);
    print("   softint=%lld, syscalls=%lld\n", count[CPU_COUNT_SOFTINTS], count[CPU_COUNT_SYSCALLS]);
    print_fault_counts(print);
    // From here on the numbers are fields of uvmexp, printed with %d, where the 64-bit counts
    // above take %lld.
    print("  daemon and swap counts:\n");
    print("    woke=%d, revs=%d, scans=%d, obscans=%d, anscans=%d\n", s.pd_woke, s.pd_revs, s.pd_scans,
          s.pd_obscans, s.pd_anscans);
    print("    busy=%d, freed=%d, reactivate=%d, deactivate=%d\n", s.pd_busy, s.pd_freed, s.pd_reactivate,
          s.pd_deactivate);
    print("    pageouts=%d, pending=%d, nswget=%d\n", s.pd_pageouts, s.pd_pending, s.nswget);
    print("    nswapdev=%d, swpgavail=%d\n", s.nswapdev, s.swpgavail);
    print("    swpages=%d, swpginuse=%d, swpgonly=%d, paging=%d\n", s.swpages, s.swpginuse, s.swpgonly,
          s.paging);
}
