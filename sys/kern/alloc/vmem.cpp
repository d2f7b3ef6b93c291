// Resource arenas.
//
// Boundary tags live in memory that comes from arenas itself. The circle is broken by reserves: every arena
// keeps enough tags for one allocation with one import, and the three arenas that feed the tag pool are
// topped up whenever that pool is used.
#include "kern/alloc/vmem_private.h"

#include "kern/alloc/kmem.h"
#include "kern/log/evcnt.h"
#include "kern/sched/workqueue.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/bits.h"
#include "uvm/uvm.h"

// Hands out ranges of integers from arenas and merges them again when they are freed. Each arena
// keeps one ordered list of tags, in which a span's tag stands before the segments it is cut into;
// free segments are also on a list chosen by size, busy ones in a hash chosen by start. Small
// sizes go through quantum caches, whose pages come from the same arena. An allocation secures
// tags first, then searches, then imports or waits. Several steps drop the arena's lock, so what
// was found before them must be looked up again.
constexpr unsigned MIN_RESERVE = 5, MAX_RESERVE = 64;
constexpr unsigned STATIC_TAGS = 200;
constexpr unsigned LARGE_IMPORT_FACTOR = 16;
constexpr unsigned MAX_WANTED_BUCKETS = 65536;
constexpr int REHASH_SECONDS = 10;

// Null until vmem_subsystem_init() sets it, which bt_refill_locked() takes as the sign that there
// are no feeders to top up yet.
vmem* kmem_meta_arena;
vmem* kmem_va_meta_arena;

static constinit list<vmem, &vmem::link> vmem_list;
static mutex vmem_list_lock;

static bool vmem_bootstrapped;
static vmem_tag static_bts[STATIC_TAGS]{};
static constinit vmem_tag_list vmem_btag_freelist; // of the static tags
// Guards the static tags' free list and their in-use count.
static mutex vmem_btag_lock;
static mutex vmem_btag_refill_lock;
static pool vmem_btag_pool{};

static EVCNT_DEFINE(vmem_evcnt_static_bt_inuse, EVCNT_TYPE_MISC, "vmem", "static_bt_inuse");
static EVCNT_DEFINE(vmem_evcnt_static_bt_count, EVCNT_TYPE_MISC, "vmem", "static_bt_count");

static workqueue* vmem_rehash_wq;
static work vmem_rehash_wk;
static callout vmem_rehash_ch;

namespace {

// The size is already rounded to the quantum and the alignment is at least one quantum; both
// address bounds are inclusive.
struct request {
    vmem_size_t size, align, phase, nocross;
    vmem_addr_t min_addr, max_addr;
};

} // namespace

static void vmem_bootstrap()
{
    mutex_init(&vmem_btag_lock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&vmem_btag_refill_lock, MUTEX_DEFAULT, IPL_VM);
    for (vmem_tag& bt : static_bts)
        vmem_btag_freelist.push_front(&bt);
    vmem_evcnt_static_bt_count.count = STATIC_TAGS;
    vmem_bootstrapped = true;
}

static void bt_free(vmem* vm, vmem_tag* bt)
{
    vm->reserve.push_front(bt);
    vm->reserve_count++;
}

// Does not check for an empty reserve: callers must have gone through bt_reserve() or tested the
// count, with the arena locked.
static vmem_tag* bt_take(vmem* vm)
{
    vm->reserve_count--;
    return vm->reserve.pop_front();
}

// A static tag while they last, else one from the pool. No arena is locked.
static vmem_tag* bt_new()
{
    {
        mutex_guard held(vmem_btag_lock);
        if (vmem_tag* bt = vmem_btag_freelist.pop_front()) {
            vmem_evcnt_static_bt_inuse.count++;
            return bt;
        }
    }
    // Taken only after vmem_btag_lock is dropped, and held while the pool may fetch a page from
    // kmem_meta_arena.
    mutex_guard held(vmem_btag_refill_lock);
    return pool_get<vmem_tag>(&vmem_btag_pool, PR_NOWAIT);
}

static bool bt_top_up(vmem* vm)
{
    while (vm->reserve_count < MIN_RESERVE) {
        mutex_exit(&vm->lock);
        vmem_tag* bt = bt_new();
        mutex_enter(&vm->lock);
        // Others may have filled the reserve while the lock was dropped, so a failed bt_new() need
        // not mean failure here.
        if (!bt)
            return vm->reserve_count >= MIN_RESERVE;
        bt_free(vm, bt);
    }
    return true;
}

static bool bt_refill_locked(vmem* vm)
{
    if (!bt_top_up(vm))
        return false;
    if (kmem_meta_arena) {
        // The arena may itself be one of the feeders, so its lock has to be dropped before theirs
        // are taken one at a time.
        mutex_released unlocked(vm->lock);
        for (vmem* feeder : {kmem_arena, kmem_va_meta_arena, kmem_meta_arena}) {
            mutex_guard held(feeder->lock);
            bt_top_up(feeder);
        }
    }
    return true;
}

// Makes sure that the reserve has two tags to give. It may unlock the arena meanwhile.
static int bt_reserve(vmem* vm, int flags)
{
    // This call comes from the tag pool's own page allocation, so asking for tags would recurse.
    // Two are enough for either carve() or vmem_add1().
    if (flags & VM_POPULATING)
        return vm->reserve_count >= 2 ? 0 : ENOMEM;
    // Five tags cover an import, which takes two, and a carve, which takes up to two. It loops
    // because the refill drops the lock and others may use up the reserve meanwhile.
    while (vm->reserve_count < MIN_RESERVE) {
        if (bt_refill_locked(vm))
            continue;
        if (!(flags & VM_SLEEP))
            return ENOMEM;
        uvm_kick_pdaemon();
        kpause("btalloc", false, 1, &vm->lock);
    }
    return 0;
}

// Cuts the reserve down to `limit`, and unlocks the arena.
static void bt_freetrim(vmem* vm, unsigned limit)
{
    // Surplus tags are collected under the lock but returned after it is dropped, so neither
    // vmem_btag_lock nor the pool is entered with this arena locked.
    vmem_tag_list surplus;
    while (vm->reserve_count > limit)
        surplus.push_front(bt_take(vm));
    mutex_exit(&vm->lock);

    while (vmem_tag* bt = surplus.pop_front()) {
        // The address tells where a tag came from; a static one must not reach pool_put().
        if (bt >= static_bts && bt < static_bts + STATIC_TAGS) {
            mutex_guard held(vmem_btag_lock);
            vmem_btag_freelist.push_front(bt);
            vmem_evcnt_static_bt_inuse.count--;
        } else {
            pool_put(&vmem_btag_pool, bt);
        }
    }
}

// A new tag in front of `position`; null stands for the end.
static vmem_tag* bt_insert(vmem* vm, vmem_tag* position, vmem_addr_t start, vmem_size_t size)
{
    // The tag still carries its old type, so the caller has to set one.
    vmem_tag* bt = bt_take(vm);
    bt->start = start;
    bt->size = size;
    vm->segments.insert_before(position, bt);
    return bt;
}

static void bt_delete(vmem* vm, vmem_tag* bt)
{
    vm->segments.remove(bt);
    bt_free(vm, bt);
}

// List i holds segments of 2^i up to 2^(i+1) - 1 quanta. With a quantum of 0x1000, size 0x5000 is
// 5 quanta and belongs on list 2.
static unsigned free_list_of(const vmem* vm, vmem_size_t size) { return ilog2(size >> vm->quantum_shift); }

static void mark_free(vmem* vm, vmem_tag* bt)
{
    bt->type = BT_TYPE_FREE;
    vm->free_lists[free_list_of(vm, bt->size)].push_front(bt);
}

static vmem_tag_list& bucket_of(const vmem* vm, vmem_addr_t start)
{
    constexpr uint32_t SEED = 5381, MULTIPLIER = 257;
    uint32_t hash = SEED;
    for (unsigned shift = 0; shift < 32; shift += 8)
        hash = hash * MULTIPLIER + (start >> shift & 0xff);
    // The mask needs a power of two as table size. Since the bucket depends on the start, a busy
    // tag must leave the hash before its start changes.
    return vm->hash[hash * MULTIPLIER & (vm->hash_size - 1)];
}

static void mark_busy(vmem* vm, vmem_tag* bt)
{
    bt->type = BT_TYPE_BUSY;
    bucket_of(vm, bt->start).push_front(bt);
    vm->in_use += bt->size;
    vm->peak_busy_tags = max(vm->peak_busy_tags, ++vm->busy_tags);
}

static int vmem_add1(vmem* vm, vmem_addr_t addr, vmem_size_t size, int flags, vmem_tag_type type)
{
    // Comes before any change, so a failure leaves the arena as it was apart from its reserve.
    TRY(bt_reserve(vm, flags));
    // The span's tag goes in first, directly before its segment; vmem_xfree_bt() finds the span
    // through that order, and it also keeps segments of different spans from merging.
    bt_insert(vm, nullptr, addr, size)->type = type;
    mark_free(vm, bt_insert(vm, nullptr, addr, size));
    vm->size += size;
    // Wakes allocations that wait in vmem_xalloc() for space.
    cv_broadcast(&vm->cv);
    return 0;
}

int vmem_add(vmem* vm, vmem_addr_t addr, vmem_size_t size, int flags)
{
    mutex_guard held(vm->lock);
    // A static span is not given back to a source, even when all of it is free.
    return vmem_add1(vm, addr, size, flags, BT_TYPE_SPAN_STATIC);
}

static bool vmem_fit(const vmem_tag* bt, const request& rq, vmem_addr_t* result)
{
    const vmem_addr_t first = max(bt->start, rq.min_addr);
    // Inclusive ends keep a segment at the very top of the address range from overflowing.
    const vmem_addr_t last = min(bt->start + bt->size - 1, rq.max_addr);

    // The lowest start not below first that equals phase modulo align. With align 0x1000, phase
    // 0x200 and first 0x5300, it is 0x6200.
    vmem_addr_t start = roundup2(first - rq.phase, rq.align) + rq.phase;
    // The XOR shows whether the first and last address differ in a bit at or above nocross. With
    // nocross 0x10000, start 0xe000 and size 0x3000, the end is 0x10fff, so the start moves up to
    // 0x10000.
    if (rq.nocross != 0 && ((start ^ (start + rq.size - 1)) & -rq.nocross) != 0)
        start = roundup2(start - rq.phase + 1, rq.nocross) + rq.phase;
    *result = start;
    // The first test catches a start that wrapped around, the second keeps the subtraction in the
    // third from doing so.
    return start >= first && start <= last && last - start >= rq.size - 1;
}

static vmem_tag* find_segment(vmem* vm, const request& rq, int flags, vmem_addr_t* start)
{
    const unsigned lowest = free_list_of(vm, rq.size);
    if (flags & VM_INSTANTFIT) {
        // Starts at the first list where every segment is long enough, so looking at each head
        // suffices. For 3 quanta, list 1 may hold segments of 2, so it starts at list 2; for 4
        // quanta, list 2 itself will do.
        for (unsigned i = lowest + !powerof2(rq.size); i < VMEM_FREE_LISTS; i++)
            if (vmem_tag* bt = vm->free_lists[i].first(); bt && vmem_fit(bt, rq, start))
                return bt;
    }
    // Also the fallback when the quick pass finds nothing. The lowest list may hold segments that
    // are too short, so each one is tested.
    for (unsigned i = lowest; i < VMEM_FREE_LISTS; i++)
        for (vmem_tag* bt : vm->free_lists[i])
            if (vmem_fit(bt, rq, start))
                return bt;
    return nullptr;
}

// Turns a part of a free segment into a busy one.
static void carve(vmem* vm, vmem_tag* bt, vmem_addr_t start, vmem_size_t size)
{
    // Must come off its free list before the size changes, because the list is chosen by size.
    vmem_tag_list::remove(bt);
    // The new tag takes the front and the old one keeps the tail. Cutting 0x2000 at 0x3000 from a
    // segment at 0x1000 of size 0x8000 leaves 0x2000 free in front and 0x4000 free from 0x5000.
    const auto split_front = [&](vmem_size_t front) {
        vmem_tag* piece = bt_insert(vm, bt, bt->start, front);
        bt->start += front;
        bt->size -= front;
        return piece;
    };

    if (start != bt->start)
        mark_free(vm, split_front(start - bt->start));
    // A remainder smaller than a quantum stays with the busy segment, which is then larger than
    // the request.
    if (bt->size - size >= vm->quantum) {
        mark_busy(vm, split_front(size));
        mark_free(vm, bt);
    } else {
        mark_busy(vm, bt);
    }
}

static int import_span(vmem* vm, vmem_size_t size, int flags)
{
    if (vm->flags & VM_LARGEIMPORT)
        size *= LARGE_IMPORT_FACTOR;

    vmem_addr_t addr;
    {
        // The source takes its own locks and may sleep. The lock is held again on return, after an
        // error too.
        mutex_released unlocked(vm->lock);
        TRY(vm->flags & VM_XIMPORT ? vm->ximport(vm->source, size, &size, flags, &addr)
                                   : vm->import(vm->source, size, flags, &addr));
    }
    const int error = vmem_add1(vm, addr, size, flags, BT_TYPE_SPAN);
    // Without tags the span cannot be recorded, so it goes straight back to the source.
    if (error && vm->release) {
        mutex_released unlocked(vm->lock);
        vm->release(vm->source, addr, size);
    }
    return error;
}

int vmem_xalloc(vmem* vm, vmem_size_t size, vmem_size_t align, vmem_size_t phase, vmem_size_t nocross,
                vmem_addr_t min_addr, vmem_addr_t max_addr, int flags, vmem_addr_t* addr)
{
    KASSERT(size != 0);
    const request rq = {
        vmem_roundup_size(vm, size), max(align, vm->quantum), phase, nocross, min_addr, max_addr};
    // Rounding up a size close to the maximum wraps to zero.
    if (rq.size == 0)
        return ENOMEM;

    // A span that is imported need not meet any of the constraints.
    const bool aligned = rq.align != vm->quantum || phase != 0 || nocross != 0;
    // Address bounds rule out an import but not waiting for a range to be freed.
    const bool bounded = min_addr != VMEM_ADDR_MIN || max_addr != VMEM_ADDR_MAX;

    mutex_guard held(vm->lock);
    for (bool may_import = vm->import && !bounded;;) {
        // Repeated on each pass, since importing and waiting both drop the lock and others may
        // take tags. From here to carve() the lock stays held.
        TRY(bt_reserve(vm, flags));
        vmem_addr_t start;
        if (vmem_tag* bt = find_segment(vm, rq, flags, &start)) {
            carve(vm, bt, start, rq.size);
            if (addr)
                *addr = start;
            return 0;
        }
        // A constrained request fails at once, even with VM_SLEEP.
        if (aligned)
            return ENOMEM;

        if (may_import) { // that unlocks the arena, so look again even if it fails
            // After a failed import the next pass only searches, then waits or gives up. After a
            // successful one it may import again, in case others took the new span.
            may_import = import_span(vm, rq.size, flags) == 0;
            continue;
        }
        if (!(flags & VM_SLEEP))
            return ENOMEM;
        uvm_kick_pdaemon();
        cv_wait(&vm->cv, &vm->lock);
        may_import = vm->import && !bounded;
    }
}

// Unlocks the arena.
static void vmem_xfree_bt(vmem* vm, vmem_tag* bt)
{
    // Leaves the hash, and in_use is reduced, while the tag still has its own start and size;
    // merging changes both.
    vmem_tag_list::remove(bt);
    vm->busy_tags--;
    vm->in_use -= bt->size;

    // Both neighbours are fetched before the loop deletes either. Freeing 0x1000 at 0x3000 between
    // free segments at 0x2000 (0x1000) and 0x4000 (0x2000) gives one of 0x4000 at 0x2000.
    for (vmem_tag* neighbour : {vm->segments.next(bt), vm->segments.prev(bt)}) {
        if (neighbour && neighbour->type == BT_TYPE_FREE) {
            bt->start = min(bt->start, neighbour->start);
            bt->size += neighbour->size;
            vmem_tag_list::remove(neighbour);
            bt_delete(vm, neighbour);
        }
    }

    vmem_tag* span = vm->segments.prev(bt);
    const vmem_addr_t start = bt->start;
    const vmem_size_t size = bt->size;
    // A free segment as large as the imported span's tag before it means that the whole span is
    // free.
    const bool give_back = vm->release && span->type == BT_TYPE_SPAN && span->size == size;
    if (give_back) {
        // The tags go while the arena is still locked, so nobody can allocate from the span once
        // it is on its way back. Start and size were copied because the tags may be reused.
        bt_delete(vm, bt);
        bt_delete(vm, span);
        vm->size -= size;
    } else {
        mark_free(vm, bt);
    }
    cv_broadcast(&vm->cv);
    bt_freetrim(vm, MAX_RESERVE);
    if (give_back)
        vm->release(vm->source, start, size);
}

void vmem_xfree(vmem* vm, vmem_addr_t addr, vmem_size_t size)
{
    mutex_enter(&vm->lock);
    vmem_tag* bt = bucket_of(vm, addr).find([&](vmem_tag* busy) { return busy->start == addr; });
    // Rounding adds less than one quantum and an uncut remainder less than another. A size larger
    // than the segment wraps and fails as well.
    KASSERT(bt != nullptr && bt->size - size < 2 * vm->quantum);
    vmem_xfree_bt(vm, bt);
}

void vmem_xfreeall(vmem* vm)
{
    mutex_enter(&vm->lock);
    // Each round frees one segment and drops the lock, so the search starts over.
    while (vmem_tag* bt = vm->segments.find([](vmem_tag* any) { return any->type == BT_TYPE_BUSY; })) {
        vmem_xfree_bt(vm, bt);
        mutex_enter(&vm->lock);
    }
    mutex_exit(&vm->lock);
}

static pool_cache* qcache_for(const vmem* vm, vmem_size_t size)
{
    // With a quantum of 0x1000, sizes 0x2001 to 0x3000 use index 2.
    return vm->qcache[(size - 1) >> vm->quantum_shift];
}

int vmem_alloc(vmem* vm, vmem_size_t size, int flags, vmem_addr_t* addr)
{
    // Size zero wraps and goes to vmem_xalloc(), whose assertion rejects it. Without quantum
    // caches everything takes this path.
    if (size - 1 >= vm->qcache_max)
        return vmem_xalloc(vm, size, 0, 0, 0, VMEM_ADDR_MIN, VMEM_ADDR_MAX, flags, addr);

    void* item = pool_cache_get(qcache_for(vm, size), flags & VM_SLEEP ? PR_WAITOK : PR_NOWAIT);
    // Null means failure, so address 0 cannot be handed out through a cache.
    if (!item)
        return ENOMEM;
    if (addr)
        *addr = reinterpret_cast<vmem_addr_t>(item);
    return 0;
}

void vmem_free(vmem* vm, vmem_addr_t addr, vmem_size_t size)
{
    // The size alone selects the path and the cache, so it has to match the one given to
    // vmem_alloc().
    if (size > vm->qcache_max)
        vmem_xfree(vm, addr, size);
    else
        pool_cache_put(qcache_for(vm, size), reinterpret_cast<void*>(addr));
}

vmem_size_t vmem_roundup_size(vmem* vm, vmem_size_t size) { return roundup2(size, vm->quantum); }

vmem_size_t vmem_size(vmem* vm, int what)
{
    switch (what) {
    case VMEM_ALLOC:
        // Whole pages held by the quantum caches count as in use, even where their items are free.
        return vm->in_use;
    case VMEM_FREE:
        return vm->size - vm->in_use;
    case VMEM_ALLOC | VMEM_FREE:
        return vm->size;
    }
    panic("vmem_size");
}

static void* alloc_pool_page(vmem* vm, const pool* pp, int request_flags, int extra_flags)
{
    const int flags = (request_flags & PR_WAITOK ? VM_SLEEP : VM_NOSLEEP) | VM_INSTANTFIT | extra_flags;
    vmem_addr_t addr;
    return vmem_alloc(vm, pp->page_size, flags, &addr) == 0 ? reinterpret_cast<void*>(addr) : nullptr;
}

// Works only for pools whose allocator is the one embedded in an arena.
static vmem* arena_of(const pool* pp) { return container_of(pp->allocator, vmem, qcache_allocator); }
static void* qc_poolpage_alloc(pool* pp, int flags) { return alloc_pool_page(arena_of(pp), pp, flags, 0); }

static void qc_poolpage_free(pool* pp, void* page)
{
    vmem_free(arena_of(pp), reinterpret_cast<vmem_addr_t>(page), pp->page_size);
}

static void* pool_page_alloc_vmem_meta(pool* pp, int flags)
{
    // The tag pool gets its pages here, so the arena must manage with the tags it has in reserve.
    return alloc_pool_page(kmem_meta_arena, pp, flags, VM_POPULATING);
}

static void pool_page_free_vmem_meta(pool* pp, void* page) { pool_allocator_meta.free(pp, page); }

static const pool_allocator pool_allocator_vmem_meta = {pool_page_alloc_vmem_meta, pool_page_free_vmem_meta};

static void init_qcaches(vmem* vm, vmem_size_t qcache_max, int ipl)
{
    const unsigned count = min(qcache_max >> vm->quantum_shift, VMEM_QCACHE_QUANTA);
    vm->qcache_max = count * vm->quantum;
    // The power of two above three times the largest cached size: 0x8000 gives 0x20000, which
    // holds four such items. Being larger than qcache_max, the page itself bypasses the caches.
    const unsigned page_size = bit(fls(3 * vm->qcache_max));
    vm->qcache_allocator = {qc_poolpage_alloc, qc_poolpage_free, page_size};

    // A size that gets no more items out of a page than the next larger one uses that one's cache.
    pool_cache* cache = nullptr;
    for (unsigned i = count; i-- > 0;) {
        const size_t size = (i + 1) * vm->quantum;
        // Goes from the largest size down. With pages of 32 quanta, sizes of 7 and 8 both fit four
        // times and share a cache, while 6 fits five times and gets its own.
        if (!cache || page_size / size != cache->pool.itemsperpage) {
            char* name = vm->qcache_names[i];
            snprintf(name, sizeof(vm->qcache_names[i]), "%s-%zu", vm->name, size);
            cache = pool_cache_init(size, vm->quantum, 0, PR_UNALIGNEDPAGES | PR_OPAQUEITEMS | PR_NESTED,
                                    name, &vm->qcache_allocator, ipl, nullptr, nullptr, nullptr);
        }
        vm->qcache[i] = cache;
    }
}

static void vmem_destroy1(vmem* vm)
{
    pool_cache* last = nullptr;
    // Sizes that share a cache are adjacent, so comparing with the previous entry destroys each
    // one once. The caches go before the tags, which qc_poolpage_free() still needs for their
    // pages.
    for (pool_cache* cache : vm->qcache)
        if (cache && std::exchange(last, cache) != cache)
            pool_cache_destroy(cache);

    mutex_enter(&vm->lock);
    while (vmem_tag* bt = vm->segments.first())
        bt_delete(vm, bt);
    // A limit of zero empties the reserve, and this also unlocks the arena.
    bt_freetrim(vm, 0);

    if (vm->hash != &vm->first_bucket)
        kmem_delete_array(vm->hash, vm->hash_size);
    cv_destroy(&vm->cv);
    mutex_destroy(&vm->lock);
}

vmem* vmem_init(vmem* storage, const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                vmem_import_fn import, vmem_release_fn release, vmem* source, vmem_size_t qcache_max,
                int flags, int ipl)
{
    // Tested without a lock, so the first arena has to be set up before others are created
    // concurrently.
    if (!vmem_bootstrapped)
        vmem_bootstrap();
    vmem* vm = storage ? storage : kmem_new<vmem>(flags & VM_SLEEP ? KM_SLEEP : KM_NOSLEEP);
    if (!vm)
        return nullptr;

    zero(*vm);
    strlcpy(vm->name, name, sizeof(vm->name));
    vm->flags = flags;
    vm->quantum = quantum;
    vm->quantum_shift = ilog2(quantum);
    vm->source = source;
    vm->import = import;
    vm->release = release;
    // The embedded single bucket lets an arena work without allocating a table; vmem_rehash()
    // replaces it later.
    vm->hash = &vm->first_bucket;
    vm->hash_size = 1;
    mutex_init(&vm->lock, MUTEX_DEFAULT, ipl);
    cv_init(&vm->cv, "vmem");
    init_qcaches(vm, qcache_max, ipl);

    // With size zero the arena starts empty and lives on imports or later vmem_add() calls.
    if (size != 0 && vmem_add(vm, base, size, flags) != 0) {
        vmem_destroy1(vm);
        if (!storage)
            kmem_delete(vm);
        return nullptr;
    }
    if (flags & VM_BOOTSTRAP) {
        mutex_guard held(vm->lock);
        bt_refill_locked(vm);
    }

    mutex_guard held(vmem_list_lock);
    // Listed last, so the rehash and the debugger's walks meet only arenas that are set up.
    vmem_list.push_front(vm);
    return vm;
}

vmem* vmem_create(const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                  vmem_import_fn import, vmem_release_fn release, vmem* source, vmem_size_t qcache_max,
                  int flags, int ipl)
{
    return vmem_init(nullptr, name, base, size, quantum, import, release, source, qcache_max, flags, ipl);
}

vmem* vmem_xcreate(const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                   vmem_ximport_fn import, vmem_release_fn release, vmem* source, vmem_size_t qcache_max,
                   int flags, int ipl)
{
    vmem* vm =
        vmem_create(name, base, size, quantum, nullptr, release, source, qcache_max, flags | VM_XIMPORT, ipl);
    // The function has a different signature, so it is stored afterwards; VM_XIMPORT tells
    // import_span() which one to call.
    if (vm)
        vm->ximport = import;
    return vm;
}

void vmem_destroy(vmem* vm)
{
    {
        mutex_guard held(vmem_list_lock);
        // Taken off the list first; the rehash holds the list's lock for its whole pass and so
        // cannot be working on this arena afterwards.
        vmem_list.remove(vm);
    }
    vmem_destroy1(vm);
    kmem_delete(vm);
}

void vmem_subsystem_init(vmem* kernel_addresses)
{
    static vmem va_meta_store, meta_store;
    // The order matters: this arena is the source of the next one, and that one supplies the tag
    // pool's pages. Until the pool exists, tags come from the static ones.
    kmem_va_meta_arena = vmem_init(&va_meta_store, "vmem-va", 0, 0, PAGE_SIZE, vmem_alloc, vmem_free,
                                   kernel_addresses, 0, VM_NOSLEEP | VM_BOOTSTRAP | VM_LARGEIMPORT, IPL_VM);
    kmem_meta_arena = vmem_init(&meta_store, "vmem-meta", 0, 0, PAGE_SIZE, uvm_km_kmem_alloc,
                                uvm_km_kmem_free, kmem_va_meta_arena, 0, VM_NOSLEEP | VM_BOOTSTRAP, IPL_VM);
    pool_init(&vmem_btag_pool, sizeof(vmem_tag), 0, 0, PR_HDRINPAGE, "vmembt", &pool_allocator_vmem_meta,
              IPL_VM);
}

// Fits the hash to the recent peak of busy tags, which decays with every change.
static void vmem_rehash(vmem* vm)
{
    const unsigned wanted = clamp(vm->peak_busy_tags, 1, MAX_WANTED_BUCKETS);
    // Leaves the table alone within a factor of two. With 64 buckets, 32 to 128 tags change
    // nothing, while 129 lead to 256 buckets.
    if (wanted <= 2 * vm->hash_size && 2 * wanted >= vm->hash_size)
        return;
    unsigned size = bit(fls(wanted));
    // Allocated before the arena is locked, since the memory may come from that very arena. On
    // failure the old table stays in use.
    auto* table = kmem_new_array<vmem_tag_list>(size, KM_NOSLEEP);
    if (!table)
        return;

    {
        mutex_guard held(vm->lock);
        // The inner max keeps the subtraction from wrapping. With 10 busy tags, a peak of 100
        // falls to 49, then 23, then 10.
        vm->peak_busy_tags = max(max(vm->peak_busy_tags / 2, 1u) - 1, vm->busy_tags);
        std::swap(vm->hash, table);
        std::swap(vm->hash_size, size);
        // After the swap, table and size describe the old hash, while bucket_of() already uses the
        // new one.
        for (unsigned i = 0; i < size; i++)
            while (vmem_tag* bt = table[i].pop_front())
                bucket_of(vm, bt->start).push_front(bt);
    }
    if (table != &vm->first_bucket)
        kmem_delete_array(table, size);
}

static void vmem_rehash_all(work*, void*)
{
    mutex_guard held(vmem_list_lock);
    for (vmem* vm : vmem_list)
        vmem_rehash(vm);
    // Scheduled again only after a full pass, so the work is not queued while it is still running.
    callout_schedule(&vmem_rehash_ch, REHASH_SECONDS * hz);
}

// The callout runs in a soft interrupt, so it leaves the locking and allocating to the workqueue's
// thread.
static void vmem_rehash_all_kick(void*) { workqueue_enqueue(vmem_rehash_wq, &vmem_rehash_wk, nullptr); }

void vmem_rehash_start()
{
    if (const int error = workqueue_create(&vmem_rehash_wq, "vmem_rehash", vmem_rehash_all, nullptr, PRI_VM,
                                           IPL_SOFTCLOCK, WQ_MPSAFE))
        panic("%s: workqueue_create %d\n", __func__, error);
    callout_init(&vmem_rehash_ch, CALLOUT_MPSAFE);
    callout_reset(&vmem_rehash_ch, REHASH_SECONDS * hz, vmem_rehash_all_kick, nullptr);
}

void vmem_whatis(uintptr_t addr, print_function print)
{
    const auto holds_addr = [&](const vmem_tag* bt) {
        // Span tags cover the same addresses as their segments and have lower types, so this
        // leaves them out. The unsigned difference checks both ends.
        return bt->type >= BT_TYPE_FREE && addr - bt->start < bt->size;
    };
    for (const vmem* vm : vmem_list)
        if (const vmem_tag* bt = vm->segments.find(holds_addr))
            print("%p is %p+%zu in VMEM '%s' (%s)\n", reinterpret_cast<void*>(addr),
                  reinterpret_cast<void*>(bt->start), addr - bt->start, vm->name,
                  bt->type == BT_TYPE_BUSY ? "allocated" : "free");
}

static void print_tag(const vmem_tag* bt, print_function print)
{
    static constexpr const char* names[] = {"BOGUS", "span", "static span", "free", "busy"};
    // A type outside the table, negative ones included, is shown as BOGUS with its number.
    print("\t%p: %llu, %llu, %d(%s)\n", bt, uint64_t{bt->start}, uint64_t{bt->size}, bt->type,
          names[unsigned(bt->type) < countof(names) ? bt->type : 0]);
}

void vmem_print(const vmem* vm, const char*, print_function print)
{
    print("vmem %p '%s'\n", vm, vm->name);
    // A free segment appears twice, here in order and below on its free list.
    for (const vmem_tag* bt : vm->segments)
        print_tag(bt, print);
    for (unsigned i = 0; i < VMEM_FREE_LISTS; i++) {
        if (!vm->free_lists[i].empty())
            print("freelist[%d]\n", i);
        for (const vmem_tag* bt : vm->free_lists[i])
            print_tag(bt, print);
    }
}

void vmem_printall(const char* modifiers, print_function print)
{
    for (const vmem* vm : vmem_list)
        vmem_print(vm, modifiers, print);
}
