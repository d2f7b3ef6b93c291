// What pools, pool caches and their statistics share.
#pragma once

#include "kern/alloc/pool.h"

// A stack of constructed objects.
struct pool_cache_group {
    struct slot {
        void* object;
        paddr_t pa;
    };

    pool_cache_group* next;
    unsigned avail, size;
    slot slots[];
};

inline constexpr unsigned POOL_BITMAP_BITS = 32;

extern list<pool, &pool::link> pool_head; // sorted by name
extern mutex pool_head_lock;

// Keeps a pool from being destroyed, and lets go of pool_head_lock, for a scope.
class [[nodiscard]] pool_hold : noncopyable {
public:
    explicit pool_hold(pool* held);
    ~pool_hold();

private:
    pool* pp;
};

void pool_cache_subsystem_init();
const pool_allocator* pool_allocator_for_size(size_t size);

// Takes a pool off pool_head once nobody holds it; pool_release() then does the rest of pool_destroy().
void pool_unlist(pool* pp);
void pool_release(pool* pp);

// The page that holds the address, or null, for a pool whose headers are kept apart.
pool_page* pool_find_apart(const pool* pp, uintptr_t addr);
unsigned pr_item_bitmap_index(const pool* pp, const pool_page* ph, uintptr_t addr);

[[noreturn]] void pool_foreign_item(const pool* pp, const pool_page* ph, void* item);

inline pool_page* pr_phinpage_of(const pool* pp, const void* item)
{
    return reinterpret_cast<pool_page*>(rounddown2(reinterpret_cast<uintptr_t>(item), pp->page_size));
}

// Whether the item lies in the items of a page of this pool, whose header is at the start of the page. The
// three tests are made at once, without a branch for each: the header's fields all lie in the item's own
// page, which can be read wherever its first field can.
inline bool pr_phinpage_ok(const pool* pp, const void* item)
{
    const pool_page* ph = pr_phinpage_of(pp, item);
    const auto page = reinterpret_cast<uintptr_t>(ph);
    const bool before_items = reinterpret_cast<uintptr_t>(item) - page < ph->first;
    return ((ph->page ^ page) | (ph->pool_id ^ pp->id) | before_items) == 0;
}

// The header at the start of an item's page, after making sure that the item is this pool's.
inline pool_page* pr_phinpage_check(const pool* pp, void* item)
{
    pool_page* ph = pr_phinpage_of(pp, item);
    if (unlikely(!pr_phinpage_ok(pp, item)))
        pool_foreign_item(pp, ph, item);
    return ph;
}
