#include "arch/mips/param.h"
#include "kern/alloc/blist.h"
#include "kern/alloc/extent.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/alloc/pool.h"
#include "kern/alloc/pool_private.h"
#include "kern/alloc/vmem.h"
#include "kernel_test.h"
#include "lib/radix_tree.h"
#include "lib/string.h"
#include "range_model.h"
#include "test_thread.h"

constexpr unsigned STEPS = 4000, UNITS = 256;

constexpr unsigned NO_ROOM = ~0u;

struct request {
    unsigned size, align, boundary;
    unsigned first = NO_ROOM;
};

// Allocates and frees at random. `allocate` gives the first unit, or NO_ROOM only when there is none.
template <typename Allocate, typename Free>
static void compare_with_model(bool constrained, Allocate allocate, Free free)
{
    range_model<UNITS> model;
    request held[28] = {};
    test_random random(1);
    for (unsigned step = 0; step < STEPS; step++) {
        request& r = held[random.below(countof(held))];
        if (r.first != NO_ROOM) {
            free(r);
            model.set(std::exchange(r.first, NO_ROOM), r.size, false);
            continue;
        }
        r = {1 + random.below(32), 1, 32};
        if (constrained)
            r = {r.size, 1u << random.below(5), 32u << random.below(4)};
        r.first = allocate(r);
        if (r.first == NO_ROOM) {
            for (unsigned first = 0; first < UNITS; first++)
                CHECK(!model.suits(first, r.size, r.align, r.boundary));
        } else {
            CHECK(model.suits(r.first, r.size, r.align, r.boundary));
            model.set(r.first, r.size, true);
        }
    }
    for (const request& r : held)
        if (r.first != NO_ROOM)
            free(r);
}

KERNEL_TEST(vmem_matches_a_model)
{
    constexpr vmem_addr_t BASE = 0x10000, QUANTUM = 8;
    vmem* arena =
        vmem_create("test", BASE, UNITS * QUANTUM, QUANTUM, nullptr, nullptr, nullptr, 0, VM_SLEEP, IPL_NONE);
    const auto allocate = [=](const request& r) -> unsigned {
        vmem_addr_t addr;
        const int error =
            vmem_xalloc(arena, r.size * QUANTUM, r.align * QUANTUM, 0, r.boundary * QUANTUM, VMEM_ADDR_MIN,
                        VMEM_ADDR_MAX, VM_NOSLEEP | (r.size % 2 ? VM_BESTFIT : VM_INSTANTFIT), &addr);
        return error ? NO_ROOM : (addr - BASE) / QUANTUM;
    };
    compare_with_model(true, allocate, [=](const request& r) {
        vmem_xfree(arena, BASE + r.first * QUANTUM, r.size * QUANTUM);
    });
    CHECK_EQ(vmem_size(arena, VMEM_FREE), UNITS * QUANTUM);
    vmem_destroy(arena);
}

KERNEL_TEST(extent_matches_a_model)
{
    constexpr uint32_t BASE = -UNITS; // up to the very last number
    extent* map = extent_create("test", BASE, UINT32_MAX, nullptr, 0, EX_WAITOK);
    const auto allocate = [=](const request& r) {
        uint32_t start;
        return extent_alloc(map, r.size, r.align, r.boundary, r.size % 2 ? EX_FAST : 0, &start)
                   ? NO_ROOM
                   : start - BASE;
    };
    compare_with_model(true, allocate,
                       [=](const request& r) { CHECK_EQ(extent_free(map, BASE + r.first, r.size, 0), 0); });
    CHECK_EQ(extent_alloc_region(map, BASE, UNITS, 0), 0);
    CHECK_EQ(extent_alloc_region(map, BASE + 5, 1, 0), EAGAIN);
    extent_destroy(map);
}

KERNEL_TEST(blist_matches_a_model)
{
    static_assert(BLIST_NONE == NO_ROOM);
    blist* blocks = blist_create(100);
    blist_free(blocks, 0, 100);
    blist_resize(&blocks, UNITS, true);
    compare_with_model(
        false, [=](const request& r) { return blist_alloc(blocks, r.size); },
        [=](const request& r) { blist_free(blocks, r.first, r.size); });
    CHECK_EQ(blist_fill(blocks, 0, UNITS), UNITS);
    blist_destroy(blocks);
}

KERNEL_TEST(radix_tree_matches_a_model)
{
    constexpr unsigned SLOTS = 62 * 2, TAG = 1;
    static struct {
        alignas(int) bool present;
        bool tagged;
    } model[SLOTS];
    // Ascending, in pairs of neighbours, at every height of the tree.
    const auto index_of = [](unsigned slot) { return (uint64_t{4} << slot / 2) + slot % 2; };

    radix_tree tree = {};
    test_random random(1);
    for (unsigned step = 0; step < STEPS; step++) {
        const unsigned slot = random.below(SLOTS);
        auto& entry = model[slot];
        if (entry.present) {
            CHECK(radix_tree_remove_node(&tree, index_of(slot)) == &entry);
            entry = {};
        } else {
            CHECK_EQ(radix_tree_insert_node(&tree, index_of(slot), &entry), 0);
            entry = {true, random.below(2) == 0};
            if (entry.tagged)
                radix_tree_set_tag(&tree, index_of(slot), TAG);
        }

        const int from = random.below(SLOTS);
        void* found[4];
        unsigned count = radix_tree_gang_lookup_tagged_node(&tree, index_of(from), found, countof(found),
                                                            false, TAG),
                 seen = 0;
        for (unsigned i = from; i < SLOTS && seen < countof(found); i++)
            CHECK(!model[i].tagged || found[seen++] == &model[i]);
        CHECK_EQ(count, seen);

        count = radix_tree_gang_lookup_node_reverse(&tree, index_of(from), found, countof(found), false),
        seen = 0;
        for (int i = from; i >= 0 && seen < countof(found); i--)
            CHECK(!model[i].present || found[seen++] == &model[i]);
        CHECK_EQ(count, seen);
    }
    for (unsigned slot = 0; slot < SLOTS; slot++)
        if (std::exchange(model[slot], {}).present)
            radix_tree_remove_node(&tree, index_of(slot));
    CHECK(radix_tree_empty_tree_p(&tree));
}

KERNEL_TEST(pools_hand_out_distinct_items_and_return_their_pages)
{
    constexpr struct {
        unsigned size, align;
        int flags;
    } shapes[] = {{12, 4, 0}, {100, 64, 0}, {24, 8, PR_OPAQUEITEMS}, {2048, 8, 0}, {4096, 8, 0}};
    static pool items;
    static char* held[150];
    for (const auto& shape : shapes) {
        pool_init(&items, shape.size, shape.align, 0, shape.flags, "test", nullptr, IPL_NONE);
        for (char*& item : held) {
            item = pool_get<char>(&items, PR_WAITOK);
            CHECK_EQ(uintptr_t(item) % shape.align, 0);
            memset(item, &item - held, shape.size);
        }
        CHECK_EQ(items.nout, countof(held));
        for (char*& item : held) {
            CHECK(item[0] == char(&item - held) && item[shape.size - 1] == item[0]);
            pool_put(&items, item);
        }
        CHECK_EQ(pool_chk(&items, "test"), 0);
        CHECK_EQ(items.nidle, items.npages);
        pool_destroy(&items);
        CHECK_EQ(items.npagefree, items.npagealloc);
    }
}

// A pool with its headers in its pages tells its own items from any other address: one in another pool's
// page, one in its header before the items, one in a page that holds no pool's header.
KERNEL_TEST(pool_knows_its_items_by_their_page_header)
{
    static pool mine, other;
    pool_init(&mine, 12, 4, 0, 0, "test", nullptr, IPL_NONE);
    pool_init(&other, 12, 4, 0, 0, "test2", nullptr, IPL_NONE);
    CHECK(mine.roflags & PR_HDRINPAGE);
    char* item = pool_get<char>(&mine, PR_WAITOK);
    char* foreign = pool_get<char>(&other, PR_WAITOK);
    alignas(PAGE_SIZE) static char page[PAGE_SIZE]; // zeros: it names no page as its own
    const struct {
        const char* address;
        bool ours;
    } cases[] = {
        {item, true},
        {foreign, false},
        {reinterpret_cast<char*>(pr_phinpage_of(&mine, item)) + mine.ioff - 4, false},
        {page + 64, false},
    };
    for (const auto& c : cases)
        CHECK_EQ(pr_phinpage_ok(&mine, c.address), c.ours);
    pool_put(&other, foreign);
    pool_put(&mine, item);
    pool_destroy(&other);
    pool_destroy(&mine);
}

KERNEL_TEST(pool_waits_at_its_limit)
{
    static pool items;
    pool_init(&items, 32, 0, 0, 0, "test", nullptr, IPL_NONE);
    pool_sethardlimit(&items, 1, nullptr, 0);
    void* only = pool_get(&items, PR_WAITOK);
    CHECK(!pool_get(&items, PR_NOWAIT));
    CHECK(!pool_get(&items, PR_WAITOK | PR_FAILATLIMIT));
    {
        test_thread giver([=] { pool_put(&items, only); });
        pool_put(&items, pool_get(&items, PR_WAITOK));
    }
    pool_destroy(&items);
}

static bool pools_are_in_order()
{
    mutex_guard held(pool_head_lock);
    const pool* before = nullptr;
    for (const pool* pp : pool_head) {
        if (before && strcmp(before->name, pp->name) > 0)
            return false;
        before = pp;
    }
    return true;
}

static bool pool_is_listed(const pool* wanted)
{
    mutex_guard held(pool_head_lock);
    return pool_head.contains(wanted);
}

// Names that share a first byte with a listed pool and names whose first byte no pool has, each before,
// among and after the others, and pools destroyed from the front, middle and back of their kind.
KERNEL_TEST(pools_are_listed_by_name_as_they_come_and_go)
{
    static constexpr const char* names[] = {"zz_last",     "\x01first", "pooltest_b", "pooltest_a",
                                            "pooltest_c",  "~tilde",    "pooltest",   "\xffhigh",
                                            "pooltest_bb", "pooltest_a"};
    static pool pools[countof(names)];
    for (size_t i = 0; i < countof(names); i++) {
        pool_init(&pools[i], 32, 0, 0, 0, names[i], nullptr, IPL_NONE);
        CHECK(pools_are_in_order());
    }
    for (size_t i : {6, 3, 1, 9, 4}) {
        pool_destroy(&pools[i]);
        CHECK(!pool_is_listed(&pools[i]));
        CHECK(pools_are_in_order());
    }
    for (size_t i : {3, 6, 1}) {
        pool_init(&pools[i], 32, 0, 0, 0, names[i], nullptr, IPL_NONE);
        CHECK(pools_are_in_order());
    }
    for (size_t i : {0, 1, 2, 3, 5, 6, 7, 8}) {
        CHECK(pool_is_listed(&pools[i]));
        pool_destroy(&pools[i]);
        CHECK(pools_are_in_order());
    }
}

KERNEL_TEST(cache_keeps_objects_constructed)
{
    static object_cache<uint64_t> cache;
    static int constructed;
    static uint64_t* held[100];
    cache.init(
        "test", IPL_NONE, 0, [](void*, void*, int) { return constructed++, 0; },
        [](void*, void*) { constructed--; });
    for (int round = 0; round < 3; round++) {
        for (uint64_t*& object : held)
            object = cache.get();
        for (uint64_t* object : held)
            cache.put(object);
        CHECK_EQ(constructed, countof(held));
    }
    pool_cache_bootstrap_destroy(&cache);
    CHECK_EQ(constructed, 0);
}

// A cache that stocks up when it runs dry constructs the extra objects without waiting, keeps them for later
// gets, and destroys them with itself.
KERNEL_TEST(bulk_filled_cache_keeps_its_extra_objects)
{
    constexpr unsigned EXTRA = 7; // at most, on top of the one asked for
    static object_cache<uint64_t> cache;
    static unsigned constructed, waiting_ones;
    static uint64_t* held[100];
    cache.init(
        "test", IPL_NONE, PR_BULKFILL,
        [](void*, void*, int flags) {
            constructed++;
            waiting_ones += (flags & PR_WAITOK) != 0;
            return 0;
        },
        [](void*, void*) { constructed--; });
    for (uint64_t*& object : held)
        object = cache.get(PR_WAITOK);
    const unsigned after_first_round = constructed;
    CHECK(after_first_round >= countof(held) && after_first_round <= countof(held) + EXTRA);
    CHECK(waiting_ones < after_first_round); // the extras were made without waiting
    for (unsigned i = 0; i < countof(held); i++)
        for (unsigned j = i + 1; j < countof(held); j++)
            CHECK(held[i] != held[j]);
    for (uint64_t* object : held)
        cache.put(object);
    for (uint64_t*& object : held)
        object = cache.get(PR_WAITOK);
    CHECK_EQ(constructed, after_first_round);
    for (uint64_t* object : held)
        cache.put(object);
    pool_cache_bootstrap_destroy(&cache);
    CHECK_EQ(constructed, 0);
}

// A put that finds the cache's groups full looks for an empty group; with none to be had it destroys the
// object and gives it back to the pool. Groups are turned away here by the switch that disables new ones,
// and the stock of empty groups, which gets fill as they empty them, is used up first by the puts themselves.
KERNEL_TEST(cache_without_room_destroys_what_it_is_given)
{
    constexpr unsigned GROUP = 14; // the size of a normal group
    static object_cache<uint64_t> cache;
    static unsigned constructed;
    static uint64_t* held[8 * GROUP];
    cache.init(
        "test", IPL_NONE, 0, [](void*, void*, int) { return constructed++, 0; },
        [](void*, void*) { constructed--; });
    for (uint64_t*& object : held)
        object = cache.get(PR_WAITOK);
    CHECK_EQ(constructed, countof(held));
    const uint64_t misses = cache.pool_misses;
    const int disabled = std::exchange(pool_cache_disable, 1);
    for (uint64_t* object : held)
        cache.put(object);
    pool_cache_disable = disabled;
    const unsigned kept = constructed;
    CHECK(kept < countof(held));
    CHECK_EQ(kept % GROUP, 0u); // whole groups were filled before room ran out
    CHECK(cache.pool_misses > misses);
    CHECK_EQ(cache.pool.nout, kept); // the others went back to the pool
    // With groups to be had again, nothing more is destroyed.
    for (uint64_t*& object : held)
        object = cache.get(PR_WAITOK);
    for (uint64_t* object : held)
        cache.put(object);
    CHECK_EQ(constructed, countof(held));
    pool_cache_bootstrap_destroy(&cache);
    CHECK_EQ(constructed, 0u);
}

KERNEL_TEST(percpu_contents_survive_growth)
{
    constexpr size_t LARGE = 20000;
    percpu* small = percpu_alloc(sizeof(int));
    *percpu_ref<int>(small) = 42;
    percpu* large = percpu_alloc(LARGE);
    CHECK_EQ(percpu_ref<char>(large).get()[LARGE - 1], 0);
    CHECK_EQ(*percpu_ref<int>(small), 42);
    percpu_free(large, LARGE);
    percpu_free(small, sizeof(int));
}
