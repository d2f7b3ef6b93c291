// The machine-independent start-up. Its order is the point: each step relies on those before it.

#include "abi/reboot.h"
#include "abi/signal.h"
#include "kern/alloc/extent.h"
#include "kern/alloc/percpu.h"
#include "kern/alloc/pool.h"
#include "kern/alloc/vmem.h"
#include "kern/debugger/ksyms.h"
#include "kern/device/bufq.h"
#include "kern/device/configuration.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/disk.h"
#include "kern/device/iostat.h"
#include "kern/device/pmf.h"
#include "kern/device/root.h"
#include "kern/device/userconf.h"
#include "kern/device/wedge.h"
#include "kern/entropy/cprng.h"
#include "kern/entropy/entropy.h"
#include "kern/exec/exec.h"
#include "kern/fd/filedesc.h"
#include "kern/init/init.h"
#include "kern/log/evcnt.h"
#include "kern/log/msgbuf.h"
#include "kern/log/printf.h"
#include "kern/module/hook.h"
#include "kern/module/module.h"
#include "kern/proc/acct.h"
#include "kern/proc/lifecycle.h"
#include "kern/proc/resource.h"
#include "kern/proc/uidinfo.h"
#include "kern/sched/cpu.h"
#include "kern/sched/kcpuset.h"
#include "kern/sched/kthread.h"
#include "kern/sched/machine_hooks.h"
#include "kern/sched/sched.h"
#include "kern/sched/threadpool.h"
#include "kern/security/kauth.h"
#include "kern/security/pax.h"
#include "kern/security/secmodel.h"
#include "kern/security/veriexec.h"
#include "kern/signal/signal.h"
#include "kern/socket/init.h"
#include "kern/sync/futex.h"
#include "kern/sync/ipi.h"
#include "kern/sync/kernel_lock.h"
#include "kern/sync/once.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sync/turnstile.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/time/todr.h"
#include "kern/trace/ktrace.h"
#include "kern/tty/cons.h"
#include "kern/tty/tty.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/mount.h"
#include "lib/radix_tree.h"
#include "libprop/proplib.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/km.h"
#include "uvm/page.h"
#include "uvm/ubc.h"
#include "uvm/uvm.h"

// Takes the boot thread from the machine's early set-up to a running system. kernel_main() calls
// the stage functions one after another on lwp0 and ends in uvm_scheduler(), so a step belongs
// after the last one whose work it uses. The stages communicate through globals: boothowto steers
// prompts and messages, the configured limits are raised once memory is known, and cold and
// mp_online tell other code how far the start-up has come. Process 1 is forked midway but held
// back until the root is mounted and the daemons exist.
int cold = 1;
bool mp_online;

size_t calc_cache_size(size_t va_size, int percent, int va_percent)
{
    constexpr int WHOLE = 100;
    // The percentage is taken in pages and in 64 bits, so large memories do not overflow and the
    // result is a whole number of pages: 10 percent of 1005 pages is 100 pages.
    const size_t of_memory = ptoa<size_t>(uint64_t(physmem) * percent / WHOLE);
    return va_size == 0 ? of_memory : min<size_t>(of_memory, uint64_t(va_size) * va_percent / WHOLE);
}

static void init_early_services()
{
    // Nothing has switched to lwp0, which is executing already, so its running flag is set by
    // hand.
    lwp0.private_flags |= LPF_RUNNING;
    maxproc = configured_limits.maxproc;
    maxlwp = configured_limits.maxlwp;
    maxfiles = configured_limits.maxfiles;
    desiredvnodes = configured_limits.vnodes; // memory may raise it

    consinit();
    kernel_lock_init();
    once_init();
    todr_init();
    mi_cpu_init();
    kernconfig_lock_init();
    kthread_sysinit();
    devsw_init();
    evcnt_init();
}

static void init_memory()
{
    uvm_init();
    kcpuset_sysinit();
    prop_kern_init();
    ksyms_init();
    kprintf_init();
    percpu_init();
    mutex_obj_init();
    radix_tree_nodes_init();
    pserialize_init();
    extent_init();
    cpu_startup();
}

static void init_kernel_services()
{
    sysctl_init();
    callout_startup();
    kauth_init();
    secmodel_init();
    spec_init();
    ipi_sysinit();

    module_init();
    module_hook_init();
    // Security models come as modules too, so their class can start only after secmodel_init() and
    // module_init().
    module_init_class(MODULE_CLASS_SECMODEL);

    bufinit();
    biohist_init();
    soinit();
    rnd_init();
    cprng_init();
}

static void init_processes()
{
    procinit();
    lwpinit();
    psref_init();
    signal_init();
    resource_init();
    proc0_init();
    lwp0_init();
    // Undone by the kpreempt_enable() at the end of start_clocks_and_scheduler().
    kpreempt_disable(); // until the scheduler has started

    threadpools_init();
    uid_init();
    // Process 0 did not come from a fork, so it is charged to user 0 by hand, once uid_init() has
    // run.
    chgproccnt(0, 1);
}

static void init_scheduling()
{
    sched_rqinit();
    turnstile_init();
    sleeptab_init();
    sched_init();
    psets_init();
    cpufreq_init();
    if (int error = mi_cpu_attach(curcpu()))
        panic("cannot attach the boot processor, error = %d", error);
    time_init();

    mbinit();
    iostat_init();
    loginit();
    module_start_unload_thread();
    config_init_mi();
}

static void scale_limits_to_memory()
{
    constexpr size_t VNODE_COST = 2048; // bytes, with what the file system keeps for it
    constexpr int VNODE_MEMORY_PERCENT = 10, VNODE_ARENA_PERCENT = 60;
    // Allocated and free parts together make up the arena's full size, whatever is in use by now.
    const size_t arena_size = vmem_size(kmem_arena, VMEM_ALLOC | VMEM_FREE);
    // The configured number can only grow here. With 1 GiB of memory and an arena large enough not
    // to matter, 10 percent is about 107 million bytes, which allows about 52,400 vnodes.
    desiredvnodes = max(desiredvnodes,
                        calc_cache_size(arena_size, VNODE_MEMORY_PERCENT, VNODE_ARENA_PERCENT) / VNODE_COST);

    static constexpr struct {
        unsigned gigabytes;
        int files;
    } file_limits[] = {{1, 10000}, {16, 20000}};
    constexpr unsigned PAGES_PER_GIGABYTE = atop(1u << 30);
    // Every row that fits is applied and the larger value stays: 4 GiB gives at least 10000 files,
    // 16 GiB at least 20000. Below 1 GiB, or with a higher configured limit, maxfiles is
    // unchanged.
    for (const auto& limit : file_limits)
        if (physmem >= limit.gigabytes * PAGES_PER_GIGABYTE)
            maxfiles = max(maxfiles, limit.files);
}

static void init_files()
{
    fstrans_init();
    vfsinit();
    lf_init();
    fd_sys_init();
    cwd_sys_init();
    kqueue_init();
    inittimecounter();
    ntp_init();
    tty_init();
    ttyldisc_init();
    bufinit2();
    dkwedge_init();
    soinit1();
    bufq_init();
    // The modules of this class need bufq_init() to have run.
    module_init_class(MODULE_CLASS_BUFQ);
}

// Calls the step that `step` picks of every start hook that has one.
static void run_start_hooks(void (*start_hook::*step)())
{
    // Within one stage the hooks run in the order of the link set, so a step must not count on
    // another hook's step of the same stage.
    for (const start_hook* hook : link_set_start_hooks())
        if (hook->*step)
            (hook->*step)();
}

static void configure_devices()
{
    config_twiddle_init();
    pmf_init();
    run_start_hooks(&start_hook::before_devices);
    module_init_class(MODULE_CLASS_DRIVER);
    userconf_init();
    // The prompt comes before cpu_configure(), so that what is entered there can still affect
    // which devices attach.
    if (boothowto & RB_USERCONF)
        userconf_prompt();
    // True only if RB_SILENT is set and RB_VERBOSE is clear; with both set, the normal messages
    // appear and this line is not needed.
    if ((boothowto & (RB_SILENT | RB_VERBOSE)) == RB_SILENT)
        printf_nolog("Detecting hardware...");
    cpu_configure();

    rnd_init_softint();
    cprng_fast_init();
    ssp_init();
    ubc_init();
}

static void start_clocks_and_scheduler()
{
    cpu_topology_init();
    initclocks();
    {
        // With interrupts up to IPL_SCHED held off, none of their handlers can run between the
        // clearing of cold and the setting of this CPU's running flag.
        spl_guard quiet(IPL_SCHED);
        cold = 0;
        curcpu()->data.sched.flags |= SPCF_RUNNING;
    }
    runq_init();
    synch_init();
    uvm_cpu_attach(curcpu());
    uvm_page_rebucket();
    mp_online = true;
    config_twiddle_fn(nullptr);
    config_create_interruptthreads();
    ipi_percpu_init();
    futex_sys_init();

    // Let the threads made so far get as far as their first sleep.
    kpreempt_enable();
    yield();
}

static void init_program_services()
{
    vmem_rehash_start();
    exec_init();
    veriexec_init();
    pax_init();
    run_start_hooks(&start_hook::before_domains);
    {
        // Interrupts up to IPL_VM stay out until every domain is attached, so their handlers do
        // not meet half of the protocols.
        spl_guard quiet(IPL_VM);
        domaininit(true);
    }
    run_start_hooks(&start_hook::after_domains);
    acct_init();
    pipe_init();
    ktrinit();
    procinit_sysctl();
}

// The child begins in start_init() and sleeps there until start_init_release(), so forking it this
// early does not run any user program yet. Without process 1 the system is of no use, hence the
// panic.
static void create_init()
{
    pid_t pid;
    if (fork1(&lwp0, 0, SIGCHLD, nullptr, 0, start_init, nullptr, &pid) != 0)
        panic("fork init");
    // One hold of proc_lock covers both the lookup and the store.
    mutex_guard held(proc_lock);
    initproc = proc_find_raw(pid);
}

static void finish_configuration()
{
    // Starts the built-in modules that remain after the security model, buffer queue and driver
    // classes, which had to come earlier.
    module_init_class(MODULE_CLASS_ANY);
    module_builtin_require_force();
    config_finalize();
    run_start_hooks(&start_hook::after_configuration);
    sysctl_finalize();
    cpu_rootconf();
    cpu_dumpconf();
}

static void mount_root()
{
    for (;;) {
        // The hooks run again before each attempt, so they are destroyed only after a mount has
        // succeeded.
        domountroothook(root_device);
        const int error = vfs_mountroot();
        if (error == 0)
            break;
        printf("cannot mount root, error = %d\n", error);
        // From the first failure on, setroot() is told to ask for the device. This function does
        // not clear the flag, and while it is set choose_path() asks for the first program as
        // well.
        boothowto |= RB_ASKNAME;
        // With no root device chosen yet, partition 0 is offered.
        setroot(root_device, rootdev == DEV_NONE ? 0 : disk_part(rootdev));
    }
    mountroothook_destroy();
    config_create_mountrootthreads();
    yield();
}

// Only now is the time known, so everything that runs already is taken to start here.
static void set_time()
{
    // The root file system's own time is an input here, so this cannot run before mount_root().
    inittodr(rootfstime);
    timeval now;
    getmicrotime(&now);

    mutex_guard tree(proc_lock);
    for (proc* p : allproc) {
        // Markers only hold a place in the list for someone walking it and have no statistics to
        // set.
        if (p->is_marker())
            continue;
        mutex_guard held(p->lock);
        p->stats->start = now;
        for (lwp* l : p->lwps) {
            lwp_guard lwp_held(l);
            l->run_time = {};
        }
    }
    // The current thread's running slice also restarts now; otherwise the jump of the clock would
    // be counted as time it ran.
    binuptime(&curlwp->switch_time);
    curcpu()->data.sched.last_change = time_second;
}

static void start_daemons()
{
    constexpr int PAGE_DAEMON_PRIORITY = MAXPRI_KTHREAD - 1;
    // Two below the page daemon, so that freeing memory goes ahead of writing back files.
    constexpr int SYNCER_PRIORITY = MAXPRI_KTHREAD - 3;

    uvm_swap_init();
    if (kthread_create(PAGE_DAEMON_PRIORITY, KTHREAD_MPSAFE, nullptr, uvm_pageout, nullptr, nullptr,
                       "pgdaemon") != 0)
        panic("fork pagedaemon");
    if (kthread_create(SYNCER_PRIORITY, KTHREAD_MPSAFE, nullptr, sched_sync, nullptr, nullptr, "ioflush") !=
        0)
        panic("fork syncer");
    config_finalize_mountroot();
}

void kernel_main()
{
    init_early_services();
    init_memory();
    init_kernel_services();
    init_processes();
    init_scheduling();
    scale_limits_to_memory();
    init_files();
    configure_devices();
    start_clocks_and_scheduler();
    init_program_services();
    create_init();
    finish_configuration();
    mount_root();
    set_time();
    start_daemons();
    // Last, so that the first user program finds the root mounted, the time set, and paging and
    // syncing at work.
    start_init_release();
    uvm_scheduler();
}
