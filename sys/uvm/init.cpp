// Start-up of the virtual-memory system, kernel stacks, and the swapper's loop.
#include "kern/alloc/debug_fill.h"
#include "kern/alloc/pool.h"
#include "kern/proc/resource.h"
#include "kern/sched/sched.h"
#include "kern/time/time.h"
#include "uvm/amap.h"
#include "uvm/physseg.h"
#include "uvm/state.h"

constexpr rlim_t INITIAL_STACK_LIMIT = 4 << 20, INITIAL_DATA_LIMIT = 128 << 20;
constexpr int SWAPPER_PRIORITY = PRI_VM;

vsize_t maxsmap = MAXSSIZ, maxdmap = MAXDSIZ;

// Kernel threads have a cache of their own, since their stacks must be direct-mapped.
static pool_cache uvm_uarea_cache{}, uvm_uarea_system_cache{};

static void* uarea_poolpage_alloc(pool* pp, int flags)
{
    const bool system = pp == &uvm_uarea_system_cache.pool;
    vaddr_t uarea = cpu_uarea_alloc(system);
    if (uarea == 0 && !system) {
        const int wait = flags & PR_WAITOK ? UVM_KMF_WAITVA : UVM_KMF_NOWAIT | UVM_KMF_TRYLOCK;
        uarea = uvm_km_alloc(kernel_map, USPACE, USPACE_ALIGN, UVM_KMF_WIRED | wait);
    }
    return reinterpret_cast<void*>(uarea);
}

static void uarea_poolpage_free(pool*, void* page)
{
    const auto uarea = reinterpret_cast<vaddr_t>(page);
    if (!cpu_uarea_free(uarea))
        uvm_km_free(kernel_map, uarea, USPACE, UVM_KMF_WIRED);
}

static const pool_allocator uvm_uarea_allocator = {uarea_poolpage_alloc, uarea_poolpage_free, USPACE};

static void init_uarea_cache(pool_cache* cache, const char* name)
{
    pool_cache_bootstrap(cache, USPACE, USPACE_ALIGN, 0, PR_OPAQUEITEMS, name, &uvm_uarea_allocator, IPL_NONE,
                         nullptr, nullptr, nullptr);
}

static vaddr_t get_uarea(pool_cache* cache)
{
    // A system thread's stack can be refused even when waiting is allowed: it must be direct-mapped.
    const auto uarea = reinterpret_cast<vaddr_t>(pool_cache_get(cache, PR_WAITOK));
    if (uarea != 0)
        debug_fill_stack(uarea);
    return uarea;
}

static void put_uarea(pool_cache* cache, vaddr_t uarea)
{
    debug_measure_stack(uarea);
    pool_cache_put(cache, reinterpret_cast<void*>(uarea));
}

vaddr_t uvm_uarea_alloc() { return get_uarea(&uvm_uarea_cache); }
vaddr_t uvm_uarea_system_alloc() { return get_uarea(&uvm_uarea_system_cache); }
void uvm_uarea_free(vaddr_t addr) { put_uarea(&uvm_uarea_cache, addr); }
void uvm_uarea_system_free(vaddr_t addr) { put_uarea(&uvm_uarea_system_cache, addr); }
vaddr_t uvm_lwp_getuarea(lwp* l) { return reinterpret_cast<vaddr_t>(l->uarea); }
void uvm_lwp_setuarea(lwp* l, vaddr_t addr) { l->uarea = reinterpret_cast<void*>(addr); }

void uvm_lwp_fork(lwp* parent, lwp* child, vaddr_t stack, size_t stack_size, void (*func)(void*), void* arg)
{
    cpu_lwp_fork(parent, child, stack, stack_size, func, arg);
}

void uvm_lwp_exit(lwp* l)
{
    put_uarea(l->flags & LWF_SYSTEM ? &uvm_uarea_system_cache : &uvm_uarea_cache, uvm_lwp_getuarea(l));
}

void uvm_md_init()
{
    uvm_setpagesize();
    uvm_physseg_init();
}

void uvm_init()
{
    if (uvmexp.pagesize == 0)
        panic("uvm_init: page size not set");
    averunnable.fscale = FSCALE;

    // Pages, then kernel addresses and the pools on top of them, then whatever allocates.
    vaddr_t kvm_start, kvm_end;
    uvmpd_init();
    uvm_page_init(&kvm_start, &kvm_end);
    uvm_pglistalloc_init();
    uvm_km_bootstrap(kvm_start, kvm_end);
    uao_init();
    uvm_map_init_caches();
    uvm_amap_init();
    pmap_init();
    uvm_km_init();
    uvm_pager_init();
    rw_obj_init();
    uvm_loan_init();
    uao_create(VM_MAX_KERNEL_ADDRESS - VM_MIN_KERNEL_ADDRESS, UAO_FLAG_KERNSWAP);
    uvm_anon_init();
    init_uarea_cache(&uvm_uarea_cache, "uarea");
    init_uarea_cache(&uvm_uarea_system_cache, "uareasys");
    uvm_ra_init();
}

void uvm_init_limits(proc* p)
{
    rlimit* limits = p->limit->limits;
    limits[RLIMIT_STACK] = {INITIAL_STACK_LIMIT, maxsmap};
    limits[RLIMIT_DATA] = {INITIAL_DATA_LIMIT, maxdmap};
    limits[RLIMIT_AS] = {RLIM_INFINITY, RLIM_INFINITY};
    limits[RLIMIT_RSS].rlim_cur = min<rlim_t>(VM_MAXUSER_ADDRESS, ptoa<rlim_t>(uvm_availmem(false)));
}

bool uvm_kernacc(vaddr_t addr, size_t length, vm_prot_t prot)
{
    rw_guard held(kernel_map->lock, RW_READER);
    return uvm_map_checkprot(kernel_map, trunc_page(addr), round_page(addr + length), prot);
}

void uvm_scheduler()
{
    {
        lwp_guard held(curlwp);
        curlwp->sched_class = SCHED_FIFO;
        lwp_changepri(curlwp, SWAPPER_PRIORITY);
    }
    for (;;) {
        uvm_update_uvmexp();
        uvm_kick_pdaemon();
        sched_pstats();
        kpause("uvm", false, hz, nullptr);
    }
}

void uvm_idle(cpu_info* ci)
{
    if (!ci->want_resched)
        uvmpdpol_idle();
}
