// Extent maps. Bounds are inclusive; sums are made in 64 bits, so that nothing wraps at the top of the range.
#include "kern/alloc/extent.h"

#include <optional>

#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"

struct extent_region {
    list_link<extent_region> link;
    uint32_t start, end;
    // Tells pool descriptors from those in the caller's storage, which must never go to the pool.
    bool from_pool;
};

using region_list = list<extent_region, &extent_region::link>;

constexpr int EXF_FIXED = 0x1; // in the caller's storage
constexpr int EXF_NOCOALESCE = 0x2;
constexpr int EXF_EARLY = 0x4;

struct extent {
    const char* name;
    uint32_t start, end;
    int flags;
    mutex lock; // guards all below
    condvar cv;
    // Sorted by start and never overlapping; unless EXF_NOCOALESCE is set, neighbours that touch
    // are merged.
    region_list regions;
    region_list spare; // the unused descriptors of a fixed map
    // Set by a thread about to sleep for a descriptor; the next one released then goes to spare,
    // even if it came from the pool.
    bool wants_descriptor;
};

static_assert(sizeof(extent) <= extent_storage_size(0));
static_assert(sizeof(extent_region) == extent_storage_size(1) - extent_storage_size(0));

static pool region_pool{};

namespace {

class [[nodiscard]] extent_guard : noncopyable {
public:
    explicit extent_guard(extent* of) : map(of)
    {
        // An early map's mutex was never initialised, so it must not be touched.
        if (!(map->flags & EXF_EARLY))
            mutex_enter(&map->lock);
    }

    ~extent_guard()
    {
        if (!(map->flags & EXF_EARLY))
            mutex_exit(&map->lock);
    }

private:
    extent* map;
};

struct request {
    uint32_t substart, subend, size, alignment, skew, boundary;
    int flags;
};

struct placement {
    uint32_t start;
    extent_region* after;
};

} // namespace

void extent_init() { pool_init(&region_pool, sizeof(extent_region), 0, 0, 0, "extent", nullptr, IPL_VM); }

// Sleeping drops the lock, so callers must look at the map again after this returns.
static int wait_for_free(extent* map, int flags)
{
    if (flags & EX_CATCH)
        return cv_wait_sig(&map->cv, &map->lock);
    cv_wait(&map->cv, &map->lock);
    return 0;
}

// Must be called unlocked: it takes the lock itself, and the pool is asked only after the guard is
// gone, so a sleep there does not hold up the map.
static extent_region* extent_alloc_region_descriptor(extent* map, int flags)
{
    if (map->flags & EXF_FIXED) {
        extent_guard held(map);
        while (map->spare.empty() && !(flags & EX_MALLOCOK)) {
            if (!(flags & EX_WAITOK))
                return nullptr;
            map->wants_descriptor = true;
            if (wait_for_free(map, flags) != 0)
                return nullptr;
        }
        if (extent_region* region = map->spare.pop_front())
            return region;
    }
    auto* region = pool_get<extent_region>(&region_pool, flags & EX_WAITOK ? PR_WAITOK : PR_NOWAIT);
    if (region)
        region->from_pool = true;
    return region;
}

// With the map locked.
static void extent_free_region_descriptor(extent* map, extent_region* region)
{
    if (region->from_pool && !map->wants_descriptor) {
        pool_put(&region_pool, region);
        return;
    }
    map->spare.push_front(region);
    // Waiters for space share this condvar, so waking just one could miss the thread that needs
    // the descriptor.
    if (std::exchange(map->wants_descriptor, false))
        cv_broadcast(&map->cv);
}

static void remove_region(extent* map, extent_region* region)
{
    map->regions.remove(region);
    extent_free_region_descriptor(map, region);
}

extent* extent_create(const char* name, uint32_t start, uint32_t end, void* storage, size_t storage_size,
                      int flags)
{
    extent* map;
    if (storage) {
        KASSERT(storage_size >= extent_storage_size(0));
        map = new (memset(storage, 0, storage_size)) extent;
        auto* regions =
            reinterpret_cast<extent_region*>(static_cast<char*>(storage) + extent_storage_size(0));
        // Whatever follows the header becomes spare descriptors: 30 words hold 20 for the map and
        // two regions of 5.
        for (size_t i = 0; extent_storage_size(i + 1) <= storage_size; i++)
            map->spare.push_back(&regions[i]);
    } else if (!(map = kmem_new<extent>(flags & EX_WAITOK ? KM_SLEEP : KM_NOSLEEP))) {
        return nullptr;
    }

    map->name = name;
    map->start = start;
    map->end = end;
    map->flags = (storage ? EXF_FIXED : 0) | (flags & EX_NOCOALESCE ? EXF_NOCOALESCE : 0) |
                 (flags & EX_EARLY ? EXF_EARLY : 0);
    if (!(flags & EX_EARLY)) {
        mutex_init(&map->lock, MUTEX_DEFAULT, IPL_VM);
        cv_init(&map->cv, "extent");
    }
    return map;
}

void extent_destroy(extent* map)
{
    // No lock is taken, so the map must have no other users. Joining the lists lets one loop
    // return every pool descriptor.
    map->regions.append(map->spare);
    while (extent_region* region = map->regions.pop_front())
        if (region->from_pool)
            pool_put(&region_pool, region);
    if (!(map->flags & EXF_EARLY)) {
        cv_destroy(&map->cv);
        mutex_destroy(&map->lock);
    }
    if (!(map->flags & EXF_FIXED))
        kmem_delete(map);
}

static void extent_insert_and_optimize(extent* map, placement at, uint32_t size, extent_region* region)
{
    region->start = at.start;
    region->end = at.start + size - 1;
    map->regions.insert_after(at.after, region);
    if (map->flags & EXF_NOCOALESCE)
        return;

    // With [0, 9] and [20, 29] present, adding [10, 19] first widens the next region to [10, 29],
    // then the previous one to [0, 29], and releases the other two descriptors. The caller must
    // therefore not use region afterwards.
    if (extent_region* next = map->regions.next(region); next && next->start == region->end + 1) {
        next->start = region->start;
        remove_region(map, std::exchange(region, next));
    }
    if (at.after && at.after->end + 1 == region->start) {
        at.after->end = region->end;
        remove_region(map, region);
    }
}

// The lowest start for the request in the free range [low, high].
static std::optional<uint32_t> fit(const extent* map, const request& rq, uint64_t low, uint64_t high)
{
    // Gives the lowest address from addr up that is congruent to skew: 0x11 with alignment 8 and
    // skew 3 gives 0x13. The alignment must be a power of two. A skew above addr wraps, and adding
    // it wraps back.
    const auto align = [&](uint64_t addr) {
        return roundup2<uint64_t>(addr - rq.skew, rq.alignment) + rq.skew;
    };
    const uint64_t origin = rq.flags & EX_BOUNDZERO ? 0 : map->start;
    const auto boundary_after = [&](uint64_t addr) {
        return addr + rq.boundary - (addr - origin) % rq.boundary;
    };

    uint64_t start = align(low);
    // A run may end right at a boundary but not cross it. With boundaries every 0x100, size 0x20
    // at 0xf0 moves to 0x100; a size above the boundary fails the second test too.
    if (rq.boundary != EX_NOBOUNDARY && start + rq.size > boundary_after(start)) {
        start = align(boundary_after(start));
        if (start + rq.size > boundary_after(start))
            return {};
    }
    // Also rejects an empty range: find_space passes low above high when the gap misses the
    // requested bounds.
    if (start + rq.size - 1 > high)
        return {};
    return start;
}

static std::optional<placement> find_space(const extent* map, const request& rq)
{
    std::optional<placement> best;
    uint64_t best_waste = UINT64_MAX;

    extent_region* after = nullptr;
    for (extent_region* next = map->regions.first();; after = next, next = map->regions.next(next)) {
        // In 64 bits a region that ends at 0xffffffff leaves no gap after it, instead of wrapping
        // to 0.
        const uint64_t gap_start = after ? uint64_t{after->end} + 1 : map->start;
        const uint64_t gap_limit = next ? next->start : uint64_t{map->end} + 1;
        if (gap_start < gap_limit) {
            const auto start =
                fit(map, rq, max<uint64_t>(gap_start, rq.substart), min<uint64_t>(gap_limit - 1, rq.subend));
            // Waste is what remains behind the run, not what alignment skips before it, and ties
            // keep the lower gap. For size 0x10, gaps of 0x20 and then 0x10 leave 0x10 and 0, so
            // the second wins unless EX_FAST takes the first.
            if (start && gap_limit - *start - rq.size < best_waste) {
                best = {*start, after};
                best_waste = gap_limit - *start - rq.size;
                if (best_waste == 0 || (rq.flags & EX_FAST))
                    return best;
            }
        }
        if (!next)
            return best;
    }
}

int extent_alloc_subregion1(extent* map, uint32_t substart, uint32_t subend, uint32_t size,
                            uint32_t alignment, uint32_t skew, uint32_t boundary, int flags, uint32_t* result)
{
    if (size == 0 || substart < map->start || subend > map->end || substart > subend)
        return EINVAL;
    const request rq = {substart, subend, size, max(alignment, EX_NOALIGN), skew, boundary, flags};
    // Got before the lock and the search, so a placement once found cannot fail for want of a
    // descriptor.
    extent_region* region = extent_alloc_region_descriptor(map, flags);
    if (!region)
        return ENOMEM;

    extent_guard held(map);
    for (;;) {
        if (const auto at = find_space(map, rq)) {
            extent_insert_and_optimize(map, *at, size, region);
            *result = at->start;
            return 0;
        }
        // A wait that succeeds gives 0 and loops to search afresh, since other threads may have
        // changed the map meanwhile.
        if (const int error = flags & EX_WAITSPACE ? wait_for_free(map, flags) : EAGAIN) {
            extent_free_region_descriptor(map, region);
            return error;
        }
    }
}

int extent_alloc_subregion(extent* map, uint32_t substart, uint32_t subend, uint32_t size, uint32_t alignment,
                           uint32_t boundary, int flags, uint32_t* result)
{
    return extent_alloc_subregion1(map, substart, subend, size, alignment, 0, boundary, flags, result);
}

int extent_alloc1(extent* map, uint32_t size, uint32_t alignment, uint32_t skew, uint32_t boundary, int flags,
                  uint32_t* result)
{
    return extent_alloc_subregion1(map, map->start, map->end, size, alignment, skew, boundary, flags, result);
}

int extent_alloc(extent* map, uint32_t size, uint32_t alignment, uint32_t boundary, int flags,
                 uint32_t* result)
{
    return extent_alloc1(map, size, alignment, 0, boundary, flags, result);
}

int extent_alloc_region(extent* map, uint32_t start, uint32_t size, int flags)
{
    // The bounds leave room for just one placement. A size of 0 is refused, as is a sum that
    // wraps, since the end then lies below start.
    return extent_alloc_subregion(map, start, start + size - 1, size, EX_NOALIGN, EX_NOBOUNDARY, flags,
                                  &start);
}

int extent_free(extent* map, uint32_t start, uint32_t size, int flags)
{
    const uint32_t end = start + size - 1;
    const bool coalesces = !(map->flags & EXF_NOCOALESCE);
    extent_region* spare = nullptr;
    // Freeing the middle of a region makes two, so a descriptor is secured first; even a free that
    // turns out not to split can fail with ENOMEM.
    if (coalesces && !(spare = extent_alloc_region_descriptor(map, flags)))
        return ENOMEM;

    extent_guard held(map);
    extent_region* region = map->regions.find([&](const extent_region* r) {
        // Uncoalesced maps free only whole regions, so the branches below that may need spare
        // never run with it null.
        return coalesces ? r->start <= start && end <= r->end : r->start == start && r->end == end;
    });
    if (!region) {
        extent_print(map);
        printf("extent_free: start 0x%lx, end 0x%lx\n", long(start), long(end));
        panic("extent_free: region not found");
    }

    if (region->start == start && region->end == end) {
        remove_region(map, region);
    } else if (region->start == start) {
        region->start = end + 1;
    } else {
        // Freeing [40, 59] of [0, 99] gives spare [60, 99] and cuts region to [0, 39]; the old end
        // must be copied before it is cut.
        if (region->end != end) {
            spare->start = end + 1;
            spare->end = region->end;
            map->regions.insert_after(region, std::exchange(spare, nullptr));
        }
        region->end = start - 1;
    }
    if (spare)
        extent_free_region_descriptor(map, spare);
    cv_broadcast(&map->cv);
    return 0;
}

void extent_print(const extent* map)
{
    // Does not lock, as extent_free calls it with the lock held.
    if (!map)
        panic("extent_print: NULL extent");
    printf("extent `%s' (0x%lx - 0x%lx), flags = 0x%x\n", map->name, long(map->start), long(map->end),
           map->flags);
    for (const extent_region* region : map->regions)
        printf("     0x%lx - 0x%lx\n", long(region->start), long(region->end));
}
