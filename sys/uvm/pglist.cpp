// Pages with demands on their physical addresses, for DMA and for kernel stacks. All numbers here are frames.
#include <optional>

#include "uvm/physseg.h"
#include "uvm/state.h"

namespace {

struct request {
    paddr_t count;
    paddr_t low, high;
    paddr_t alignment, boundary;
    pglist* pages;
};

// The part of a segment that a request may use.
struct window {
    uvm_physseg_t seg;
    paddr_t low, high;

    window(uvm_physseg_t of, const request& rq)
        : seg(of), low(max(rq.low, uvm_physseg_get_avail_start(of))),
          high(min(rq.high, uvm_physseg_get_avail_end(of)))
    {}

    vm_page* page(paddr_t frame) const { return uvm_physseg_get_pg(seg, frame - uvm_physseg_get_start(seg)); }
    paddr_t hint() const
    {
        return clamp(uvm_physseg_get_avail_start(seg) + uvm_physseg_get_start_hint(seg), low, high);
    }
    void set_hint(paddr_t frame) const
    {
        uvm_physseg_set_start_hint(seg, frame - uvm_physseg_get_avail_start(seg));
    }
};

} // namespace

static mutex uvm_pglistalloc_contig_lock;

void uvm_pglistalloc_init() { mutex_init(&uvm_pglistalloc_contig_lock, MUTEX_DEFAULT, IPL_NONE); }

static void uvm_pglist_add(vm_page* pg, pglist* pages)
{
    uvm_page_unfree(pg);
    pg->flags = PG_CLEAN;
    pages->push_back(pg);
}

// Offers each window to `take` until that is content. EINVAL: there is no window at all.
template <typename Take>
static int search_segments(const request& rq, Take take)
{
    spin_guard held(uvm.free_lock);
    const bool plenty = uvm_availmem(false) > uvmexp.resv_pg + uvmexp.resv_kernel;
    int error = EINVAL;
    for (int free_list = 0; free_list < VM_NFREELIST; free_list++) {
        for (auto seg = uvm_physseg_get_first(); uvm_physseg_valid_p(seg); seg++) {
            const window w(seg, rq);
            if (uvm_physseg_get_free_list(seg) != free_list || w.low >= w.high)
                continue;
            if (plenty && take(w))
                return 0;
            error = ENOMEM;
        }
    }
    return error;
}

static int allocate_scattered(const request& rq, bool waitok)
{
    paddr_t missing = rq.count;
    const auto take = [&](const window& w) {
        paddr_t frame = w.hint();
        for (paddr_t unseen = w.high - w.low; unseen != 0 && missing != 0; unseen--, frame++) {
            if (frame == w.high)
                frame = w.low;
            if (w.page(frame)->flags & PG_FREE) {
                uvm_pglist_add(w.page(frame), rq.pages);
                missing--;
            }
        }
        w.set_hint(frame);
        return missing == 0;
    };

    // The pages gathered so far stay while the page daemon frees more; once they are all it could have
    // freed, the request would wait for ever.
    for (;;) {
        const int error = search_segments(rq, take);
        uvm_kick_pdaemon();
        if (error != ENOMEM || !waitok || !uvm_reclaimable() || uvm_pageable_gone()) {
            if (error)
                uvm_pglistfree(rq.pages);
            return error;
        }
        uvm_wait("pglalloc");
    }
}

// The first run in [from, to) that suits the request and whose pages all have `flag`.
static std::optional<paddr_t> find_run(const window& w, const request& rq, paddr_t from, paddr_t to,
                                       uint32_t flag)
{
    for (paddr_t start = from; (start = roundup2(start, rq.alignment)) + rq.count <= to;) {
        paddr_t end = start + rq.count;
        if (rq.boundary != 0 && rounddown2(end - 1, rq.boundary) > start) {
            start = rounddown2(end - 1, rq.boundary);
            continue;
        }
        // From the back: the last page that will not do tells how far to skip.
        while (end > start && (w.page(end - 1)->flags & flag))
            end--;
        if (end == start)
            return start;
        start = end;
    }
    return {};
}

static int allocate_free_run(const request& rq)
{
    return search_segments(rq, [&](const window& w) {
        auto start = find_run(w, rq, w.hint(), w.high, PG_FREE);
        if (!start && !(start = find_run(w, rq, w.low, min(w.hint() + rq.count - 1, w.high), PG_FREE)))
            return false;
        for (paddr_t i = 0; i < rq.count; i++)
            uvm_pglist_add(w.page(*start + i), rq.pages);
        w.set_hint(*start + rq.count);
        return true;
    });
}

// Hoards pages, so that the page daemon frees others, until some of the hoard form a run. Once the hoard
// holds every page the daemon could have taken, it would wait for ever.
static int allocate_run_by_force(const request& rq)
{
    mutex_guard held(uvm_pglistalloc_contig_lock);
    pglist hoard;
    scope_exit give_back([&] { uvm_pglistfree(&hoard); });

    while (uvm_reclaimable() && !uvm_pageable_gone()) {
        vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
        if (!pg) {
            uvm_wait("pglac2");
            continue;
        }
        pg->flags |= PG_PGLCA;
        hoard.push_front(pg);

        const paddr_t frame = atop(pg->phys_addr);
        const window w(uvm_physseg_find(frame, nullptr), rq);
        const paddr_t from = max(w.low, max(frame + 1, rq.count) - rq.count);
        if (const auto start = find_run(w, rq, from, min(frame + rq.count, w.high), PG_PGLCA)) {
            for (paddr_t i = 0; i < rq.count; i++) {
                vm_page* member = w.page(*start + i);
                hoard.remove(member);
                member->flags = PG_CLEAN;
                rq.pages->push_back(member);
            }
            return 0;
        }
    }
    return ENOMEM;
}

int uvm_pglistalloc(psize_t size, paddr_t low, paddr_t high, paddr_t alignment, paddr_t boundary,
                    pglist* pages, int nsegs, bool waitok)
{
    *pages = {};
    const paddr_t count = atop(round_page(size));
    if (count == 0 || (boundary != 0 && atop(boundary) < count))
        return EINVAL;
    const paddr_t align = atop(max<paddr_t>(alignment, PAGE_SIZE));
    const paddr_t first = roundup2<paddr_t>(atop(low) + (low % PAGE_SIZE != 0), align);
    const request rq = {count, first, atop(high), align, atop(boundary), pages};

    if (paddr_t(nsegs) >= count && align == 1 && boundary == 0)
        return allocate_scattered(rq, waitok);
    const int error = allocate_free_run(rq);
    return error == ENOMEM && waitok ? allocate_run_by_force(rq) : error;
}

void uvm_pglistfree(pglist* pages)
{
    while (vm_page* pg = pages->pop_front())
        uvm_pagefree(pg);
}
