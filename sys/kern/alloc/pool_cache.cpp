// Pool caches. Objects are stacked in groups: two at hand, and a list of full ones behind them. With one
// processor, keeping out interrupts at IPL_VM and below is all the locking they need. The getting and putting
// of an object does so with interrupts off in the processor, for fewer instructions than raising the priority
// and lowering it again: nothing in those steps waits, and a new group is taken from its pool without
// waiting.
#include "kern/alloc/pool_private.h"

#include "arch/mips/cp0.h"
#include "arch/mips/cpu.h"
#include "arch/mips/pmap.h"
#include "kern/sync/xcall.h"
#include "lib/counter.h"

namespace {

// The groups of one size, and those of them that are empty at the moment.
struct group_supply {
    unsigned size;
    struct pool pool = {};
    pool_cache_group* empty = nullptr;
};

} // namespace

int pool_cache_disable;

static constinit group_supply normal_groups = {.size = 14}, large_groups = {.size = 62};
static pool cache_pool{};

// Stands in where there is no group. It is both empty and full, which spares the fast paths a test.
static pool_cache_group pcg_dummy;

static void init_supply(group_supply* supply, const char* name)
{
    pool_init(&supply->pool, sizeof(pool_cache_group) + supply->size * sizeof(pool_cache_group::slot),
              COHERENCY_UNIT, 0, PR_HDRINPAGE, name, &pool_allocator_meta, IPL_VM);
}

void pool_cache_subsystem_init()
{
    init_supply(&normal_groups, "pcgnormal");
    init_supply(&large_groups, "pcglarge");
    pool_init(&cache_pool, sizeof(pool_cache), 0, 0, PR_HDRINPAGE, "pcache", &pool_allocator_meta, IPL_NONE);
}

static group_supply& supply_for(unsigned group_size)
{
    return group_size == large_groups.size ? large_groups : normal_groups;
}

static void push(pool_cache_group** stack, pool_cache_group* group)
{
    if (group != &pcg_dummy)
        group->next = std::exchange(*stack, group);
}

static pool_cache_group* pop(pool_cache_group** stack)
{
    return *stack ? std::exchange(*stack, (*stack)->next) : nullptr;
}

void pool_cache_bootstrap(pool_cache* pc, size_t size, unsigned align, unsigned align_offset, int flags,
                          const char* name, const pool_allocator* allocator, int ipl, pool_ctor_fn ctor,
                          pool_dtor_fn dtor, void* arg)
{
    if (!allocator && ipl == IPL_NONE) {
        allocator = pool_allocator_for_size(size);
        if (size > PAGE_SIZE)
            flags |= PR_UNALIGNEDPAGES;
    }

    *pc = {};
    pc->current = pc->previous = &pcg_dummy;
    pc->group_size = flags & PR_LARGECACHE ? large_groups.size : normal_groups.size;
    pc->ctor = ctor;
    pc->dtor = dtor;
    pc->arg = arg;
    pc->flags = flags;

    // The barrier before the destructor serves for the pool as well.
    pool_init(&pc->pool, size, align, align_offset, dtor ? flags & ~PR_READERSYNC : flags, name, allocator,
              ipl);
    pc->pool.cache = pc;
}

pool_cache* pool_cache_init(size_t size, unsigned align, unsigned align_offset, int flags, const char* name,
                            const pool_allocator* allocator, int ipl, pool_ctor_fn ctor, pool_dtor_fn dtor,
                            void* arg)
{
    auto* pc = pool_get<pool_cache>(&cache_pool, PR_WAITOK);
    if (pc)
        pool_cache_bootstrap(pc, size, align, align_offset, flags, name, allocator, ipl, ctor, dtor, arg);
    return pc;
}

void pool_cache_bootstrap_destroy(pool_cache* pc)
{
    pool_unlist(&pc->pool);
    pool_cache_invalidate(pc);
    pool_release(&pc->pool);
}

void pool_cache_destroy(pool_cache* pc)
{
    pool_cache_bootstrap_destroy(pc);
    pool_put(&cache_pool, pc);
}

// Every cache is born with the groups of the one processor there is.
void pool_cache_cpu_init(cpu_info* ci) { KASSERT(ci == curcpu()); }

static void destruct(pool_cache* pc, void* object)
{
    if (pc->dtor)
        pc->dtor(pc->arg, object);
    pool_put(&pc->pool, object);
}

void pool_cache_destruct_object(pool_cache* pc, void* object)
{
    if (pc->flags & PR_READERSYNC)
        xc_barrier(0);
    destruct(pc, object);
}

// Makes the current group one that has objects, if there is any.
static bool find_objects(pool_cache* pc)
{
    if (pc->previous->avail != 0) {
        std::swap(pc->current, pc->previous);
        return true;
    }
    count_event(pc->misses);
    pool_cache_group* full = pop(&pc->full_groups);
    if (!full) {
        count_event(pc->pool_misses);
        return false;
    }
    pc->nfull--;
    push(&supply_for(pc->group_size).empty, std::exchange(pc->current, full));
    return true;
}

static paddr_t paddr_of(void* object)
{
    const auto addr = reinterpret_cast<vaddr_t>(object);
    return pmap_md_direct_mapped_vaddr_p(addr) ? pmap_md_pool_vtophys(addr) : POOL_PADDR_INVALID;
}

static bool find_room(pool_cache* pc);

// After the pool has given a PR_BULKFILL cache the object asked for, the cache stocks up on what the pool has
// free in the pages it uses already, constructed without waiting: a cache whose objects are being used up,
// not given back, then goes to the pool and its lock once for eight objects rather than for each.
static void refill(pool_cache* pc)
{
    constexpr unsigned MORE = 7;
    void* objects[MORE];
    const unsigned count = pool_get_more(&pc->pool, objects, MORE);
    unsigned ready = 0;
    for (unsigned i = 0; i < count; i++) {
        if (!pc->ctor || pc->ctor(pc->arg, objects[i], PR_NOWAIT) == 0)
            objects[ready++] = objects[i];
        else
            pool_put(&pc->pool, objects[i]);
    }
    unsigned stored = 0;
    {
        interrupts_off blocked;
        for (; stored < ready && (pc->current->avail < pc->current->size || find_room(pc)); stored++)
            pc->current->slots[pc->current->avail++] = {objects[stored], paddr_of(objects[stored])};
    }
    for (; stored < ready; stored++)
        pool_cache_destruct_object(pc, objects[stored]);
}

[[gnu::noinline]] static void* pool_cache_get_slow(pool_cache* pc, int flags, paddr_t* pa)
{
    void* object = pool_get(&pc->pool, flags);
    if (!object)
        return nullptr;
    if (pc->ctor && pc->ctor(pc->arg, object, flags) != 0) {
        pool_put(&pc->pool, object);
        return nullptr;
    }
    if (pa)
        *pa = paddr_of(object);
    if ((pc->flags & PR_BULKFILL) && !pool_cache_disable)
        refill(pc);
    return object;
}

// With interrupts off, from a current group that has an object.
[[gnu::always_inline]] static inline void* take(pool_cache* pc, paddr_t* pa)
{
    pool_cache_group* group = pc->current;
    const unsigned avail = group->avail - 1;
    void* object = group->slots[avail].object;
    count_event(pc->hits);
    group->avail = avail;
    if (pa)
        *pa = group->slots[avail].pa;
    return object;
}

// The object and the count of hits are read before the group is changed, so that no load waits for a store;
// the count is read before the test of the group, in the delays of its loads.
void* pool_cache_get_paddr(pool_cache* pc, int flags, paddr_t* pa)
{
    {
        interrupts_off_to_jump blocked; // the return, or the slow way's call
        // The load stays here, in the delay of the group's, and count_event() in take() finds it made.
        uint32_t hits = reinterpret_cast<uint32_t*>(&pc->hits)[COUNTER_LOW_WORD];
        asm("" : "+r"(hits));
        if (likely(pc->current->avail != 0))
            return take(pc, pa);
        if (find_objects(pc))
            return take(pc, pa);
    }
    return pool_cache_get_slow(pc, flags, pa);
}

static pool_cache_group* get_empty_group(group_supply* supply)
{
    pool_cache_group* group = pop(&supply->empty);
    if (!group && !pool_cache_disable && (group = pool_get<pool_cache_group>(&supply->pool, PR_NOWAIT))) {
        group->avail = 0;
        group->size = supply->size;
    }
    return group;
}

// Makes the current group one that has room, if one can be had.
[[gnu::noinline]] static bool find_room(pool_cache* pc)
{
    if (pc->previous->avail < pc->previous->size) {
        std::swap(pc->current, pc->previous);
        return true;
    }
    count_event(pc->misses);
    pool_cache_group* empty = get_empty_group(&supply_for(pc->group_size));
    if (!empty) {
        count_event(pc->pool_misses);
        return false;
    }
    pool_cache_group* full = std::exchange(pc->current, empty);
    if (pc->previous == &pcg_dummy) {
        pc->previous = full;
    } else if (full != &pcg_dummy) {
        push(&pc->full_groups, full);
        pc->nfull++;
    }
    return true;
}

// With interrupts off, into a current group that has room, with the count of hits that the store makes.
[[gnu::always_inline]] static inline void put_in(pool_cache* pc, void* object, paddr_t pa, uint32_t hits)
{
    pc->current->slots[pc->current->avail++] = {object, pa};
    store_count(pc->hits, hits);
}

// Stores the object if the current group has room, or if room can be found and `find` says to look. Its
// callers return, or call the slow way or the destructor, once it is done. The count of hits is read first,
// where its load fills the delay of the group's.
[[gnu::always_inline]] static inline bool store(pool_cache* pc, void* object, paddr_t pa, bool find)
{
    interrupts_off_to_jump blocked;
    const uint32_t hits = counted_low_word(pc->hits);
    if (likely(pc->current->avail < pc->current->size)) {
        put_in(pc, object, pa, hits);
        return true;
    }
    if (find && find_room(pc)) {
        put_in(pc, object, pa, counted_low_word(pc->hits));
        return true;
    }
    return false;
}

// Also where the object is not this pool's, which it reports.
[[gnu::noinline]] static void pool_cache_put_slow(pool_cache* pc, void* object, paddr_t pa)
{
    if (pc->pool.roflags & PR_HDRINPAGE)
        pr_phinpage_check(&pc->pool, object);
    if (!store(pc, object, pa, true))
        pool_cache_destruct_object(pc, object);
}

// Without a call on the way where the current group has room, so that it needs no stack frame.
void pool_cache_put_paddr(pool_cache* pc, void* object, paddr_t pa)
{
    if (unlikely((pc->pool.roflags & PR_HDRINPAGE) && !pr_phinpage_ok(&pc->pool, object)) ||
        !store(pc, object, pa, false))
        pool_cache_put_slow(pc, object, pa);
}

void pool_cache_invalidate(pool_cache* pc)
{
    pool_cache_group* chains[3];
    {
        spl_guard blocked(IPL_VM);
        chains[0] = std::exchange(pc->full_groups, nullptr);
        push(&chains[0], std::exchange(pc->current, &pcg_dummy));
        push(&chains[0], std::exchange(pc->previous, &pcg_dummy));
        pc->nfull = 0;
        chains[1] = std::exchange(normal_groups.empty, nullptr);
        chains[2] = std::exchange(large_groups.empty, nullptr);
    }
    if (chains[0] && (pc->flags & PR_READERSYNC))
        xc_barrier(0);

    for (pool_cache_group* chain : chains) {
        while (pool_cache_group* group = pop(&chain)) {
            for (unsigned i = 0; i < group->avail; i++)
                destruct(pc, group->slots[i].object);
            pool_put(&supply_for(group->size).pool, group);
        }
    }
}

void pool_cache_prime(pool_cache* pc, unsigned items) { pool_prime(&pc->pool, items); }
void pool_cache_setlowat(pool_cache* pc, unsigned items) { pool_setlowat(&pc->pool, items); }
void pool_cache_sethiwat(pool_cache* pc, unsigned items) { pool_sethiwat(&pc->pool, items); }
unsigned long pool_cache_nget(const pool_cache* pc) { return pool_nget(&pc->pool); }
unsigned long pool_cache_nput(const pool_cache* pc) { return pool_nput(&pc->pool); }
bool pool_cache_reclaim(pool_cache* pc) { return pool_reclaim(&pc->pool); }

void pool_cache_sethardlimit(pool_cache* pc, unsigned items, const char* warning, int warning_seconds)
{
    pool_sethardlimit(&pc->pool, items, warning, warning_seconds);
}

void pool_cache_set_drain_hook(pool_cache* pc, pool_drain_fn hook, void* arg)
{
    pool_set_drain_hook(&pc->pool, hook, arg);
}
