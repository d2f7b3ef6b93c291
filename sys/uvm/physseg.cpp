// Physical segments.
#include "uvm/physseg.h"

#include "kern/alloc/extent.h"
#include "lib/string.h"
#include "uvm/state.h"

namespace {

// Keeps the physical segments in vm_physmem, sorted by start frame, and finds the segment and page
// record of a frame by binary search. During boot the segments are loaded and trimmed; then
// uvm_physseg_init_seg() gives each one its page records and frees its available frames. A handle
// indexes both vm_physmem and segment_hints, so the table must keep its order once records are
// attached.
struct segment {
    paddr_t start, end;
    paddr_t avail_start, avail_end;
    vm_page* pages;
    extent* slab; // where its page records came from
    int free_list;
    unsigned start_hint; // where uvm_pglistalloc() goes on, counted from avail_start
};

} // namespace

constexpr paddr_t NO_FRAME = ~paddr_t{0};

static segment vm_physmem[VM_PHYSSEG_MAX];
static int vm_nphysseg;

void uvm_physseg_init() { vm_nphysseg = 0; }

static void require_boot_time()
{
    if (uvm.page_init_done)
        panic("Tried to add RAM after uvm_page_init");
}

bool uvm_physseg_plug(paddr_t start, size_t pages, uvm_physseg_t* seg)
{
    if (uvmexp.pagesize == 0)
        panic("uvm_page_physload: page size not set!");
    require_boot_time();
    const paddr_t end = start + pages;
    if (vm_nphysseg == VM_PHYSSEG_MAX) {
        printf("uvm_page_physload: unable to load physical memory segment\n");
        printf("\t%d segments allocated, ignoring 0x%llx -> 0x%llx\n", VM_PHYSSEG_MAX, uint64_t{start},
               uint64_t{end});
        printf("\tincrease VM_PHYSSEG_MAX\n");
        return false;
    }

    // Segments that start higher move up one place, which changes their handles. Loading 0x100
    // when 0x80 and 0x200 are present puts it at 1 and moves 0x200 from 1 to 2.
    int place = vm_nphysseg++;
    for (; place > 0 && vm_physmem[place - 1].start > start; place--)
        vm_physmem[place] = vm_physmem[place - 1];
    vm_physmem[place] = {start, end, start, end, nullptr, nullptr, VM_FREELIST_DEFAULT, 0};
    if (seg)
        *seg = place;
    return true;
}

void uvm_page_physload(paddr_t start, paddr_t end, paddr_t avail_start, paddr_t avail_end, int free_list)
{
    if (uvm.page_init_done)
        panic("%s: unload attempted after uvm_page_init()\n", __func__);
    if (unsigned(free_list) >= VM_NFREELIST)
        panic("uvm_page_physload: bad free list %d", free_list);
    if (start >= end)
        panic("uvm_page_physload: start[%x] >= end[%x]", start, end);

    uvm_physseg_t seg;
    if (!uvm_physseg_plug(start, end - start, &seg))
        panic("uvm_physseg_plug() failed at boot.");
    // Plugging made every frame available on the default list; the caller's values replace that.
    // The available range must lie within the segment, as it is later turned into record indexes.
    vm_physmem[seg].avail_start = avail_start;
    vm_physmem[seg].avail_end = avail_end;
    vm_physmem[seg].free_list = free_list;
}

// Cuts a segment down to [start, end), and removes it if that leaves nothing.
static void shrink(uvm_physseg_t seg, paddr_t start, paddr_t end)
{
    segment& s = vm_physmem[seg];
    s.start = start;
    s.end = end;
    // The available range follows the cut. If it lay wholly in the part removed, both ends land on
    // the same frame and it is empty.
    s.avail_start = clamp(s.avail_start, start, end);
    s.avail_end = clamp(s.avail_end, start, end);
    if (start != end)
        return;
    if (vm_nphysseg == 1)
        panic("uvm_page_physget: out of memory!");
    // The count drops first: removing segment 1 of 4 moves 3 - 1 = 2 entries. Afterwards `s` names
    // the segment that followed.
    memmove(&s, &s + 1, (--vm_nphysseg - seg) * sizeof(s));
}

bool uvm_physseg_unplug(paddr_t start, size_t pages)
{
    KASSERT(!uvm.page_init_done);
    const uvm_physseg_t seg = uvm_physseg_find(start, nullptr);
    if (seg == UVM_PHYSSEG_NONE) {
        printf("%s: Tried to unplug from unknown offset\n", __func__);
        return false;
    }
    const segment& s = vm_physmem[seg];
    if (pages > s.end - start) {
        printf("%s: Tried to unplug oversized span \n", __func__);
        return false;
    }

    // A span that covers the whole segment comes here too, and shrink() then removes the segment.
    if (start == s.start)
        shrink(seg, start + pages, s.end);
    else if (start + pages == s.end)
        shrink(seg, s.start, start);
    else
        panic("%s: can't unplug() from the middle of a segment without UVM_HOTPLUG\n", __func__);
    return true;
}

bool uvm_page_physunload_force(uvm_physseg_t seg, int, paddr_t* pa)
{
    require_boot_time();
    const segment& s = vm_physmem[seg];
    if (s.avail_start >= s.avail_end)
        return false;
    *pa = ptoa(s.avail_start);
    // Frames below avail_start leave the segment along with the stolen one. With start 10 and
    // avail_start 14, frame 14 is stolen and the segment now starts at 15.
    shrink(seg, s.avail_start + 1, s.end);
    return true;
}

bool uvm_page_physunload(uvm_physseg_t seg, int free_list, paddr_t* pa)
{
    require_boot_time();
    const segment& s = vm_physmem[seg];
    if (s.free_list != free_list || s.avail_start >= s.avail_end)
        return false;
    // A frame is taken only from an edge where the available range meets the segment's own, so
    // that no other frame is lost. The front is tried first.
    if (s.avail_start == s.start)
        return uvm_page_physunload_force(seg, free_list, pa);
    if (s.avail_end != s.end)
        return false;
    *pa = ptoa(s.end - 1);
    shrink(seg, s.start, s.end - 1);
    return true;
}

[[gnu::always_inline]] static inline segment* segment_of(paddr_t frame)
{
    // Relies on segments that are sorted and do not overlap. `end` is exclusive, so a frame equal
    // to it is looked for higher up.
    for (unsigned low = 0, high = vm_nphysseg; low < high;) {
        const unsigned middle = (low + high) / 2;
        segment* s = &vm_physmem[middle];
        if (frame < s->start)
            high = middle;
        else if (frame >= s->end)
            low = middle + 1;
        else
            return s;
    }
    return nullptr;
}

uvm_physseg_t uvm_physseg_find(paddr_t frame, psize_t* offset)
{
    const segment* s = segment_of(frame);
    if (!s)
        return UVM_PHYSSEG_NONE;
    if (offset)
        *offset = frame - s->start;
    return s - vm_physmem;
}

// Filled for each segment when it gets its records.
static uvm_physseg_hint segment_hints[VM_PHYSSEG_MAX];
// Gives uvm_phys_hint an entry to point at before the first successful search.
static constexpr uvm_physseg_hint NO_HINT{};
constinit const uvm_physseg_hint* uvm_phys_hint = &NO_HINT;

vm_page* uvm_phys_to_vm_page_search(paddr_t frame)
{
    const segment* s = segment_of(frame);
    // A segment can be loaded and still have no records; the hint must not lead to it then.
    if (!s || !s->pages)
        return nullptr;
    atomic_store_relaxed(&uvm_phys_hint, &segment_hints[s - vm_physmem]);
    return &s->pages[frame - s->start];
}

bool uvm_pageismanaged(paddr_t pa) { return uvm_physseg_find(atop(pa), nullptr) != UVM_PHYSSEG_NONE; }

int uvm_page_lookup_freelist(const vm_page* pg)
{
    // atop() drops the low bits of phys_addr, where the free list's number is kept. The page must
    // lie in a segment, as the result of the search is not checked.
    return vm_physmem[uvm_physseg_find(atop(pg->phys_addr), nullptr)].free_list;
}

bool uvm_physseg_valid_p(uvm_physseg_t seg) { return seg >= 0 && seg < vm_nphysseg; }
uvm_physseg_t uvm_physseg_get_first() { return 0; }
// Without segments this is -1, the same as UVM_PHYSSEG_NONE.
uvm_physseg_t uvm_physseg_get_last() { return vm_nphysseg - 1; }
uvm_physseg_t uvm_physseg_get_next(uvm_physseg_t seg)
{
    // The last segment yields a handle one past the end, not UVM_PHYSSEG_NONE, so a loop must stop
    // on uvm_physseg_valid_p().
    return uvm_physseg_valid_p(seg) ? seg + 1 : UVM_PHYSSEG_NONE;
}
uvm_physseg_t uvm_physseg_get_prev(uvm_physseg_t seg)
{
    return uvm_physseg_valid_p(seg) ? seg - 1 : UVM_PHYSSEG_NONE;
}

static paddr_t frame_of(uvm_physseg_t seg, paddr_t segment::*field)
{
    return uvm_physseg_valid_p(seg) ? vm_physmem[seg].*field : NO_FRAME;
}

paddr_t uvm_physseg_get_start(uvm_physseg_t seg) { return frame_of(seg, &segment::start); }
paddr_t uvm_physseg_get_end(uvm_physseg_t seg) { return frame_of(seg, &segment::end); }
paddr_t uvm_physseg_get_avail_start(uvm_physseg_t seg) { return frame_of(seg, &segment::avail_start); }
paddr_t uvm_physseg_get_avail_end(uvm_physseg_t seg) { return frame_of(seg, &segment::avail_end); }
paddr_t uvm_physseg_get_highest_frame() { return vm_nphysseg ? vm_physmem[vm_nphysseg - 1].end : 0; }
vm_page* uvm_physseg_get_pg(uvm_physseg_t seg, paddr_t index) { return &vm_physmem[seg].pages[index]; }
int uvm_physseg_get_free_list(uvm_physseg_t seg) { return vm_physmem[seg].free_list; }
unsigned uvm_physseg_get_start_hint(uvm_physseg_t seg) { return vm_physmem[seg].start_hint; }

bool uvm_physseg_set_start_hint(uvm_physseg_t seg, unsigned hint)
{
    if (!uvm_physseg_valid_p(seg))
        return false;
    vm_physmem[seg].start_hint = hint;
    return true;
}

void uvm_physseg_seg_chomp_slab(uvm_physseg_t seg, vm_page* slab, size_t count)
{
    // There is a single static store for the extent's bookkeeping, so only one slab can be
    // registered.
    alignas(void*) static char btslab_ex_storage[extent_storage_size(2)];
    const auto start = reinterpret_cast<uintptr_t>(slab);
    vm_physmem[seg].slab = extent_create("Boot time slab", start, start + count * sizeof(vm_page) - 1,
                                         btslab_ex_storage, sizeof(btslab_ex_storage), EX_EARLY);
}

vm_page* uvm_physseg_seg_alloc_from_slab(uvm_physseg_t seg, size_t pages)
{
    segment& s = vm_physmem[seg];
    // The slab is inherited from the segment before, so segments must ask in ascending order,
    // beginning with the one that was given the slab.
    if (!s.slab)
        s.slab = vm_physmem[seg - 1].slab;
    uint32_t records;
    if (extent_alloc(s.slab, pages * sizeof(vm_page), EX_NOALIGN, EX_NOBOUNDARY, EX_FAST, &records) != 0)
        panic("%s: out of page records", __func__);
    return reinterpret_cast<vm_page*>(records);
}

void uvm_physseg_init_seg(uvm_physseg_t seg, vm_page* records)
{
    segment& s = vm_physmem[seg];
    s.pages = records;
    segment_hints[seg] = {s.start, s.end - s.start, records};
    // The records' memory holds anything: each is written whole, the free ones as they go on the free lists.
    // The segment's fields are read once: the stores into the records could be taken to change them. The
    // free list's number lies below the page's offset bits, so the next page's word is a page size on.
    const paddr_t first_word = ptoa(s.start) | s.free_list;
    const size_t frames = s.end - s.start;
    // With frames 100 to 200 and 110 to 190 available, records 10 to 89 are freed, and the loops
    // write 0 to 9 and 90 to 99. If nothing is available both indexes equal `frames`, and the
    // first loop writes every record.
    const size_t free_first = s.avail_start < s.avail_end ? s.avail_start - s.start : frames;
    const size_t free_end = s.avail_start < s.avail_end ? s.avail_end - s.start : frames;
    for (size_t i = 0; i < free_first; i++)
        uvm_page_fresh_record(&records[i], first_word + ptoa(i));
    for (size_t i = free_end; i < frames; i++)
        uvm_page_fresh_record(&records[i], first_word + ptoa(i));
    if (free_first < free_end) {
        // Counts available frames only; the others have records but are not part of the total.
        uvmexp.npages += free_end - free_first;
        uvm_pagefree_fresh({records + free_first, free_end - free_first}, first_word + ptoa(free_first));
    }
}
