// Attaching the processor, its topology and counters, and the cpuctl device.
#include "kern/sched/cpu.h"

#include "kern/alloc/percpu.h"
#include "kern/alloc/pool.h"
#include "kern/device/devsw.h"
#include "kern/fd/select.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kcpuset.h"
#include "kern/sched/kthread.h"
#include "kern/sched/sched.h"
#include "kern/sched/softint.h"
#include "kern/security/kauth.h"
#include "kern/sync/xcall.h"
#include "kern/vfs/namecache.h"

// ncpu is also the index that the next processor to attach will get.
int ncpu, ncpuonline;
cpu_info* cpu_infos[MAXCPUS]; // by index, as they attached
mutex cpu_lock;
kcpuset* kcpuset_attached;
kcpuset* kcpuset_running;
int64_t cpu_counts[CPU_COUNTERS];

static char cpu_model[128];

void mi_cpu_init()
{
    mutex_init(&cpu_lock, MUTEX_DEFAULT, IPL_NONE);
    kcpuset_create(&kcpuset_attached, true);
    kcpuset_create(&kcpuset_running, true);
    // Processor 0 is marked as running here, since mi_cpu_attach() sets only the attached set.
    kcpuset_set(kcpuset_running, 0);
    curcpu()->data.on_cpu = curlwp;
    cpu_topology_init();
}

int mi_cpu_attach(cpu_info* ci)
{
    if (unsigned(ncpu) >= maxcpus)
        panic("Too many CPUs.  Increase MAXCPUS?");

    cpu_data& data = ci->data;
    data.index = ncpu;
    snprintf(data.name, sizeof(data.name), "cpu%d", data.index);
    kcpuset_set(kcpuset_attached, data.index);
    kcpuset_create(&data.own_set, true);
    kcpuset_set(data.own_set, data.index);

    sched_cpuattach(ci);
    // Failure returns before the processor is entered in cpu_infos or counted, so cpu_lookup()
    // does not find it.
    TRY(create_idle_lwp(ci));
    data.on_cpu = curlwp;

    percpu_init_cpu(ci);
    softint_init(ci);
    callout_init_cpu(ci);
    xc_init_cpu(ci);
    pool_cache_cpu_init(ci);
    selsysinit(ci);
    cache_cpu_init(ci);

    // Entered in the table only after the per-processor parts of the other subsystems are set up,
    // so whoever looks it up finds them ready.
    cpu_infos[data.index] = ci;
    ncpu++;
    ncpuonline++;
    return 0;
}

// Null both for an index out of range and for a slot where nothing has attached; callers turn that
// into ESRCH.
cpu_info* cpu_lookup(unsigned index) { return index < maxcpus ? cpu_infos[index] : nullptr; }
bool cpu_softintr_p() { return curlwp->private_flags & LPF_INTR; }
const char* cpu_getmodel() { return cpu_model; }

void cpu_setmodel(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A longer name is cut to 127 characters and its terminator.
    vsnprintf(cpu_model, sizeof(cpu_model), format, args);
    va_end(args);
}

static bool cpu_topology_present;  // a driver has said where the processors sit
static bool cpu_topology_haveslow; // and that some are slower than others

void cpu_topology_set(cpu_info* ci, unsigned package_id, unsigned core_id, unsigned smt_id, unsigned numa_id)
{
    // The speed is carried over from the old value, so cpu_topology_set() and
    // cpu_topology_setspeed() may be called in either order.
    ci->data.topology = {package_id, core_id, smt_id, numa_id, ci->data.topology.is_slow};
    cpu_topology_present = true;
}

void cpu_topology_setspeed(cpu_info* ci, bool slow)
{
    ci->data.topology.is_slow = slow;
    // Once set this stays set; a later call for a fast processor does not clear it.
    cpu_topology_haveslow |= slow;
}

// A lone processor leads its core and its package, and is of the first class unless it is slow. It has no
// siblings, so the mixed case of slow processors with several threads a core cannot arise.
void cpu_topology_init()
{
    cpu_data& data = curcpu()->data;
    // Without word from a driver the processor's index serves as its package and the other ids
    // become zero. The speed is kept, as it may have been given separately.
    if (!cpu_topology_present)
        data.topology = {.package_id = data.index, .is_slow = data.topology.is_slow};
    // Cleared first, so that a repeated call after the speed has changed does not leave an old
    // first-class flag behind.
    data.sched.flags &= ~(SPCF_CORE_FIRST | SPCF_PACKAGE_FIRST | SPCF_FIRST_CLASS);
    data.sched.flags |= SPCF_CORE_FIRST | SPCF_PACKAGE_FIRST;
    if (!cpu_topology_haveslow || !data.topology.is_slow)
        data.sched.flags |= SPCF_FIRST_CLASS;
}

void cpu_count_sync(bool)
{
    cpu_info* const ci = curcpu();
    // Interrupts are held off so that the counters do not move between being gathered and being
    // copied to cpu_counts.
    spl_guard raised(IPL_HIGH);
    ci->data.counts[CPU_COUNT_SYSCALLS] = ci->nsyscall;
    ci->data.counts[CPU_COUNT_TRAPS] = ci->ntrap;
    ci->data.counts[CPU_COUNT_INTERRUPTS] = ci->nintr;
    ci->data.counts[CPU_COUNT_SYNCS]++;
    memcpy(cpu_counts, ci->data.counts, sizeof(cpu_counts));
}

// The last processor of a set cannot go offline, so this one never is.
int cpu_setstate(cpu_info*, bool online) { return online ? 0 : EBUSY; }
int cpu_setintr(cpu_info*, bool) { return EOPNOTSUPP; }
int cpu_intr_count(cpu_info*) { return 0; }

static int set_state(const cpustate* state, lwp* l)
{
    // Permission is checked before the index is looked up, so a caller without it gets the same
    // refusal whether or not the processor exists.
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_CPU, KAUTH_SYSTEM_CPU_SET_STATE, state));
    cpu_info* const ci = cpu_lookup(state->index);
    return ci ? cpu_setstate(ci, state->online) : ESRCH;
}

static int get_state(cpustate* state)
{
    cpu_info* const ci = cpu_lookup(state->index);
    if (!ci)
        return ESRCH;

    // The time of the last change is split into two 32-bit halves for the caller to join. The
    // interrupt count is reported one higher than cpu_intr_count() returns, which makes it 1 here.
    const cpu_sched_state& sched = ci->data.sched;
    *state = {
        .index = cpu_index(ci),
        .online = !(sched.flags & SPCF_OFFLINE),
        .interrupts = !(sched.flags & SPCF_NO_INTR),
        .last_change_low = uint32_t(sched.last_change),
        .last_change_high = uint32_t(sched.last_change >> 32),
        .interrupt_count = uint32_t(cpu_intr_count(ci) + 1),
        .hardware_id = ci->cpuid,
    };
    return 0;
}

// A hook for commands that cpuctl_ioctl() does not know. It is called with cpu_lock held, so a
// handler must not take that lock again; until one is installed, enosys answers.
int (*compat_cpuctl_ioctl)(lwp* l, ioctl_word command, void* data) = enosys;

static int cpuctl_ioctl(dev_t, ioctl_word command, void* data, int, lwp* l)
{
    mutex_guard held(cpu_lock);
    switch (command) {
    case IOC_CPU_SETSTATE:
        return set_state(static_cast<cpustate*>(data), l);
    case IOC_CPU_GETSTATE:
        return get_state(static_cast<cpustate*>(data));
    case IOC_CPU_GETCOUNT:
        *static_cast<int*>(data) = ncpu;
        return 0;
    case IOC_CPU_MAPID:
        // The argument is read as a position and overwritten with an index. With a single
        // processor, position 0 is the only one accepted.
        if (*static_cast<int*>(data) != 0)
            return ESRCH;
        *static_cast<int*>(data) = cpu_index(curcpu());
        return 0;
    default:
        return compat_cpuctl_ioctl(l, command, data);
    }
}

extern constexpr cdevsw cpuctl_cdevsw = {.read = nullop, .write = nullop, .ioctl = cpuctl_ioctl};

void cpuctlattach(int) {}
