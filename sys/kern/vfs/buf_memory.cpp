// The buffer cache's data memory: eight pools of power-of-two sizes, kept between two water marks.

#include "abi/vfs_stats.h"
#include "kern/alloc/pool.h"
#include "kern/init/init.h"
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"
#include "kern/time/time.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/journal.h"
#include "lib/bits.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/uvm.h"

static constexpr size_t BUFMEM_HIWATER_MIN = 512 * 1024;
static constexpr size_t BUFMEM_MARK_GAP = 16; // the least distance between the marks
static constexpr size_t BUFMEM_AVERAGE_BUFFER = 3072;
static constexpr int BUFCACHE_MIN_PERCENT = 5, BUFCACHE_MAX_PERCENT = 95;

// In bytes, and guarded by bufcache_lock.
size_t bufmem, bufmem_lowater, bufmem_hiwater;

size_t bufpages;
static int bufcache = 15;     // percent of physical memory
static size_t bufmem_valimit; // 0: no limit of its own on address space
static unsigned nbuf;
static vm_map* buf_map;

static constexpr const char* bmempool_names[] = {"buf512b", "buf1k",  "buf2k",  "buf4k",
                                                 "buf8k",   "buf16k", "buf32k", "buf64k"};
static constinit pool bmempools[countof(bmempool_names)] = {};

// A buffer larger than a page has pool pages of its own size. On pages of the largest size, one buffer in
// use, or the one that each pool keeps for a shortage, would hold a whole such page.
template <size_t Size>
static void* bufpool_page_alloc(pool*, int flags)
{
    const int wait = flags & PR_WAITOK ? 0 : UVM_KMF_NOWAIT | UVM_KMF_TRYLOCK;
    return reinterpret_cast<void*>(uvm_km_alloc(buf_map, Size, Size, UVM_KMF_WIRED | wait));
}

template <size_t Size>
static void bufpool_page_free(pool*, void* page)
{
    uvm_km_free(buf_map, reinterpret_cast<vaddr_t>(page), Size, UVM_KMF_WIRED);
}

template <size_t Size>
static constexpr pool_allocator bufmempool_allocator = {bufpool_page_alloc<Size>, bufpool_page_free<Size>,
                                                        Size};

static constexpr unsigned first_large_pool = 4; // of the eight sizes, those above a page
static_assert((DEV_BSIZE << (first_large_pool - 1)) == PAGE_SIZE && (DEV_BSIZE << 7) == MAXBSIZE);
static constexpr const pool_allocator* large_pool_allocators[] = {
    &bufmempool_allocator<DEV_BSIZE << 4>, &bufmempool_allocator<DEV_BSIZE << 5>,
    &bufmempool_allocator<DEV_BSIZE << 6>, &bufmempool_allocator<DEV_BSIZE << 7>};
static_assert(first_large_pool + countof(large_pool_allocators) == countof(bmempool_names));

static unsigned pool_index(int size)
{
    const unsigned index = size <= DEV_BSIZE ? 0 : fls(btodb(size - 1));
    if (index >= countof(bmempools))
        panic("buf mem pool index %d", index);
    return index;
}

int buf_setvalimit(size_t bytes)
{
    if (bytes < BUFMEM_HIWATER_MIN)
        return EINVAL;
    bufmem_valimit = bytes;
    return 0;
}

unsigned buf_nbuf() { return nbuf; }

size_t buf_memcalc()
{
    constexpr int share_of_kernel_map = 20, share_of_own_map = 100; // percent

    size_t bytes = ptoa(bufpages);
    if (bufpages == 0) {
        if (bufcache < BUFCACHE_MIN_PERCENT)
            printf("forcing bufcache %d -> 5\n", bufcache);
        if (bufcache > BUFCACHE_MAX_PERCENT)
            printf("forcing bufcache %d -> 95\n", bufcache);
        bufcache = clamp(bufcache, BUFCACHE_MIN_PERCENT, BUFCACHE_MAX_PERCENT);

        // The physical map asks before there is any map to be limited by.
        const size_t map_size = buf_map ? vm_map_max(buf_map) - vm_map_min(buf_map) : 0;
        bytes = trunc_page(calc_cache_size(map_size, bufcache,
                                           buf_map == kernel_map ? share_of_kernel_map : share_of_own_map));
    }
    return bufmem_valimit ? min(bytes, bufmem_valimit) : bytes;
}

static void set_water_marks()
{
    bufmem_hiwater = max(buf_memcalc(), BUFMEM_HIWATER_MIN);
    bufmem_lowater = bufmem_hiwater / 8;
}

void bufmem_init()
{
    buf_map = kernel_map;
    if (bufmem_valimit) {
        vaddr_t start = 0, end;
        buf_map = uvm_km_suballoc(kernel_map, &start, &end, bufmem_valimit, 0, false, nullptr);
        if (!buf_map)
            panic("bufinit: cannot allocate submap");
    }
    set_water_marks();
    nbuf = bufmem_hiwater / BUFMEM_AVERAGE_BUFFER;

    for (unsigned i = 0; i < countof(bmempools); i++) {
        const size_t size = DEV_BSIZE << i;
        pool_init(&bmempools[i], size, DEV_BSIZE, 0, 0, bmempool_names[i],
                  i < first_large_pool ? &pool_allocator_nointr : large_pool_allocators[i - first_large_pool],
                  IPL_NONE);
        pool_sethiwat(&bmempools[i], 1);
    }
}

static void free_data(buf* bp)
{
    if (bp->b_bufsize > 0)
        pool_put(&bmempools[pool_index(bp->b_bufsize)], bp->b_data);
}

// Frees one buffer, and returns its size.
static int buf_trim()
{
    buf* bp = getnewbuf(GETBLK_CATCH, 1, true);
    if (!bp)
        return 0;

    free_data(bp);
    const int freed = std::exchange(bp->b_bufsize, 0);
    bufmem -= freed;
    brelsel(bp, 0);
    return freed;
}

int buf_drain(int bytes, bool below_lowater)
{
    int total = 0;
    while (total < bytes && bufmem > (below_lowater ? 0 : bufmem_lowater)) {
        const int freed = buf_trim();
        if (freed == 0)
            break;
        total += freed;
    }
    return total;
}

void buf_give_back_pages()
{
    for (pool& data : bmempools)
        pool_reclaim(&data, pool_need::out_of_memory);
}

// Whether the cache should shrink even below its high mark: it holds aged buffers, or pages are short.
static bool has_memory_to_release()
{
    constexpr size_t share_at_a_time = 16;
    return bufqueues[BQ_AGE].bytes != 0 ||
           (uvm_availmem(false) < uvmexp.free_target && bufmem - bufmem_lowater >= share_at_a_time);
}

static void account_growth(int bytes)
{
    mutex_guard held(bufcache_lock);
    bufmem += bytes;
    if (bufmem <= bufmem_hiwater)
        return;

    while (bufmem >= bufmem_lowater && (bufmem > bufmem_hiwater || has_memory_to_release())) {
        if (preempt_needed()) {
            mutex_released unlocked(bufcache_lock);
            preempt();
        }
        if (buf_trim() == 0)
            break;
    }
}

// A size in use keeps a spare buffer, so that reading a block on the way to freeing memory need not wait for
// it. Sizes that no file system uses keep none: on an 8 MB machine the 64 KB and 32 KB spares alone would
// hold 24 pages for good.
static void keep_a_spare(pool* source)
{
    if (unlikely(atomic_load_relaxed(&source->minitems) == 0))
        pool_setlowat(source, 1);
}

// Null only for the page daemon, which must not wait for memory.
//
// Below the low-water mark the cache grows rather than reuse its buffers, but once no page is to be had it
// takes the memory of one of its own: the mark is memory kept for the cache, and waiting for the page daemon
// instead can last for ever, since what it would free may be the very pages whose writing needs this buffer.
static void* get_data(pool* source)
{
    for (;;) {
        if (void* data = pool_get(source, PR_NOWAIT)) {
            keep_a_spare(source);
            return data;
        }

        mutex_guard held(bufcache_lock);
        if (buf_trim() != 0)
            continue;
        if (uvm_lwp_is_pagedaemon(curlwp))
            return nullptr;
        uvm_kick_pdaemon();
        cv_timedwait(&needbuffer_cv, &bufcache_lock, hz / 4);
    }
}

int allocbuf(buf* bp, int size, bool preserve)
{
    const unsigned index = pool_index(size);
    const int new_size = DEV_BSIZE << index;
    const int old_size = bp->b_bufsize, old_count = bp->b_bcount;

    if (new_size != old_size) {
        void* data = get_data(&bmempools[index]);
        if (!data)
            return ENOMEM;
        if (preserve)
            memcpy(data, bp->b_data, min(old_size, new_size));
        free_data(bp);
        bp->b_data = data;
        bp->b_bufsize = new_size;
        account_growth(new_size - old_size);
    }
    bp->b_bcount = size;

    if (bp->b_flags & B_LOCKED)
        if (mount* mp = vnode_block_mount(bp->b_vp); mp && mp->wapbl)
            mp->wapbl_op->resize_buf(mp->wapbl, bp, old_size, old_count);
    return 0;
}

static bool are_valid_marks(size_t low, size_t high) { return low < high && high - low >= BUFMEM_MARK_GAP; }

static int apply_setting(const void* variable, unsigned value)
{
    if (variable == &bufcache) {
        if (value > 100)
            return EINVAL;
        bufcache = value;
        set_water_marks();
        return 0;
    }

    const size_t low = variable == &bufmem_lowater ? value : bufmem_lowater;
    const size_t high = variable == &bufmem_hiwater ? value : bufmem_hiwater;
    if (!are_valid_marks(low, high))
        return EINVAL;
    bufmem_lowater = low;
    bufmem_hiwater = high;
    return 0;
}

static int sysctl_bufvm_update(const sysctl_request& rq)
{
    const void* variable = rq.node->sysctl_data;
    unsigned value = *static_cast<const unsigned*>(variable);
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;

    sysctl_unlocked unlocked;
    mutex_guard held(bufcache_lock);
    TRY(apply_setting(variable, value));
    if (bufmem > bufmem_hiwater)
        buf_drain(bufmem - bufmem_hiwater);
    return 0;
}

SYSCTL_SETUP(sysctl_vm_buf_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .node("buf", "Kernel buffer cache information", {.number = KERN_BUF, .handler = sysctl_dobuf});

    const sysctl_dir vm(log, {CTL_VM});
    const sysctl_options checked = {.flags = SYSCTL_F_READWRITE, .handler = sysctl_bufvm_update};
    vm.value("bufcache", "Percentage of physical memory to use for buffer cache", &bufcache, checked);
    vm.value("bufmem", "Amount of kernel memory used by buffer cache", &bufmem);
    vm.value("bufmem_lowater", "Minimum amount of kernel memory to reserve for buffer cache", &bufmem_lowater,
             checked);
    vm.value("bufmem_hiwater", "Maximum amount of kernel memory to use for buffer cache", &bufmem_hiwater,
             checked);
}
