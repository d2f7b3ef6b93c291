// What a process has used: processor time, the usage counters, and its profile.

#include "arch/mips/copy.h"
#include "kern/alloc/pool.h"
#include "kern/proc/resource.h"
#include "kern/time/time.h"
#include "syscalls/resource.h"
#include "uvm/uvm.h"

static constinit object_cache<pstats> pstats_cache{};

void pstats_init() { pstats_cache.init("pstatspl"); }

pstats* pstatscopy(const pstats* stats)
{
    pstats* copy = pstats_cache.create();
    copy->profile = stats->profile;
    return copy;
}

void pstatsfree(pstats* stats) { pstats_cache.put(stats); }

// Processor time.

static bintime total_run_time(const proc* p)
{
    bintime total = p->run_time;
    for (lwp* l : p->lwps) {
        lwp_guard held(l);
        total += l->run_time;
        const bool untimed_interrupt = (l->private_flags & (LPF_INTR | LPF_TIME_INTR)) == LPF_INTR;
        if ((l->private_flags & LPF_RUNNING) && !untimed_interrupt) {
            bintime now;
            binuptime(&now);
            total += now - l->switch_time;
        }
    }
    return total;
}

// value * part / whole, without overflowing for a process that has run for days.
static uint64_t share_of(uint64_t value, uint64_t part, uint64_t whole)
{
    if (part == 0 || part == whole)
        return part == 0 ? 0 : value;
    return value / whole * part + value % whole * part / whole;
}

static timeval from_microseconds(uint64_t microseconds)
{
    if (microseconds < USEC_PER_SEC)
        return {0, int32_t(microseconds), 0};
    return {time_t(microseconds / USEC_PER_SEC), int32_t(microseconds % USEC_PER_SEC), 0};
}

// Holds `time` at what was last reported, at the expense of `other`.
static void never_backwards(uint64_t* time, uint64_t reported, uint64_t* other, uint64_t other_reported)
{
    if (*time >= reported)
        return;
    *other = max(*other - min(*other, reported - *time), other_reported);
    *time = reported;
}

// The run time is measured exactly; the clock's samples only decide how it is divided.
void calcru(proc* p, timeval* user, timeval* system, timeval* interrupt, timeval* total)
{
    mutex_spin_enter(&p->stat_lock);
    const uint64_t user_ticks = p->user_ticks, system_ticks = p->system_ticks,
                   interrupt_ticks = p->interrupt_ticks;
    mutex_spin_exit(&p->stat_lock);
    const uint64_t ticks = user_ticks + system_ticks + interrupt_ticks;

    const timeval run = to_timeval(total_run_time(p));
    const uint64_t run_time = run.tv_sec * USEC_PER_SEC + run.tv_usec;
    uint64_t user_time = ticks == 0 ? run_time / 2 : share_of(run_time, user_ticks, ticks);
    uint64_t system_time = ticks == 0 ? run_time / 2 : share_of(run_time, system_ticks, ticks);
    never_backwards(&user_time, p->reported_user_time, &system_time, p->reported_system_time);
    never_backwards(&system_time, p->reported_system_time, &user_time, p->reported_user_time);

    if (user)
        *user = from_microseconds(p->reported_user_time = user_time);
    if (system)
        *system = from_microseconds(p->reported_system_time = system_time);
    if (interrupt)
        *interrupt = from_microseconds(share_of(run_time, interrupt_ticks, ticks));
    if (total)
        *total = run;
}

// The counters.

void ruspace(proc* p)
{
    constexpr int KB_PER_PAGE = PAGE_SIZE / 1024;
    const vmspace* vm = p->vmspace;
    rusage& usage = p->stats->own;
    usage.ru_maxrss = vm->rssmax * KB_PER_PAGE;
    usage.ru_ixrss = vm->tsize * KB_PER_PAGE;
    usage.ru_idrss = vm->dsize * KB_PER_PAGE;
    usage.ru_isrss = vm->ssize * KB_PER_PAGE;
}

// Counters wrap rather than overflow. The members are template arguments, so the fold adds each in line: a
// process's usage is added up twice at every wait, and a loop over a table of members cost a pass a counter.
template <int32_t rusage::*... counters>
static void add_counters(rusage* sum, const rusage* more)
{
    ((sum->*counters = int32_t(uint32_t(sum->*counters) + uint32_t(more->*counters))), ...);
}

void ruadd(rusage* sum, const rusage* more)
{
    sum->ru_utime += more->ru_utime;
    sum->ru_stime += more->ru_stime;
    sum->ru_maxrss = max(sum->ru_maxrss, more->ru_maxrss);
    add_counters<&rusage::ru_ixrss, &rusage::ru_idrss, &rusage::ru_isrss, &rusage::ru_minflt,
                 &rusage::ru_majflt, &rusage::ru_nswap, &rusage::ru_inblock, &rusage::ru_oublock,
                 &rusage::ru_msgsnd, &rusage::ru_msgrcv, &rusage::ru_nsignals, &rusage::ru_nvcsw,
                 &rusage::ru_nivcsw>(sum, more);
}

void ruadd_lwp(rusage* sum, const lwp* l)
{
    ruadd(sum, &l->rusage);
    sum->ru_nvcsw += l->switches - l->involuntary_switches;
    sum->ru_nivcsw += l->involuntary_switches;
}

void rulwps(proc* p, rusage* usage)
{
    for (const lwp* l : p->lwps)
        ruadd_lwp(usage, l);
}

int getrusage1(proc* p, int who, rusage* usage)
{
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN)
        return EINVAL;
    mutex_guard held(p->lock);
    if (who == RUSAGE_CHILDREN) {
        *usage = p->stats->children;
        return 0;
    }
    ruspace(p);
    *usage = p->stats->own;
    calcru(p, &usage->ru_utime, &usage->ru_stime, nullptr, nullptr);
    rulwps(p, usage);
    return 0;
}

int sys___getrusage50(lwp* l, const sys___getrusage50_args& args, syscall_result&)
{
    rusage usage;
    TRY(getrusage1(l->process, args.who, &usage));
    return copyout(usage, args.usage);
}

// Profiling. The clock cannot touch user memory, so it leaves its sample for the way back to user mode.

static constexpr unsigned PROFILE_SCALE_SHIFT = 16;
static constexpr unsigned PROFILE_SCALE_ONE = 1u << PROFILE_SCALE_SHIFT;

// The counter for a program counter, or null if it is out of range.
static user_ptr<uint16_t> profile_counter(const profile_state& profile, vaddr_t pc)
{
    if (pc < profile.offset)
        return nullptr;
    const size_t slot = rounddown2<size_t>(
        uint64_t(pc - profile.offset) * profile.scale >> PROFILE_SCALE_SHIFT, sizeof(uint16_t));
    return slot < profile.size ? user_ptr<uint16_t>(profile.base + slot) : nullptr;
}

int sys_profil(lwp* l, const sys_profil_args& args, syscall_result&)
{
    if (args.scale > PROFILE_SCALE_ONE)
        return EINVAL;
    proc* p = l->process;
    spin_guard held(p->stat_lock);
    if (args.scale == 0) {
        stopprofclock(p);
        return 0;
    }
    p->stats->profile = {args.samples.address(), args.size, args.offset, args.scale, 0, 0};
    startprofclock(p);
    return 0;
}

void addupc_intr(lwp* l, vaddr_t pc)
{
    profile_state& profile = l->process->stats->profile;
    if (!profile_counter(profile, pc))
        return;
    profile.pending_pc = pc;
    profile.pending_ticks++;
    cpu_need_proftick(l);
}

void addupc_task(lwp* l, vaddr_t pc, unsigned ticks)
{
    proc* p = l->process;
    if (ticks == 0 || !(p->stat_flags & PST_PROFILING))
        return;
    const user_ptr<uint16_t> counter = profile_counter(p->stats->profile, pc);
    uint16_t count;
    if (!counter || (copyin(counter, &count) == 0 && copyout(uint16_t(count + ticks), counter) == 0))
        return;
    spin_guard held(p->stat_lock);
    stopprofclock(p);
}
