// Processors, as the machine-independent code knows them. There is exactly one.
#pragma once

#include "abi/ioctl.h"
#include "arch/mips/cpu.h"
#include "kern/sync/mutex.h"
#include "lib/counter.h"

struct kcpuset;

inline constexpr unsigned maxcpus = MAXCPUS;

extern int ncpu;
extern cpu_info* cpu_infos[MAXCPUS]; // null past the attached ones
extern int ncpuonline;
extern mutex cpu_lock; // serialises changes of a processor's state
extern kcpuset* kcpuset_attached;
extern kcpuset* kcpuset_running;

void mi_cpu_init();
[[nodiscard]] int mi_cpu_attach(cpu_info* ci);
cpu_info* cpu_lookup(unsigned index); // null if there is no such processor

// clang-format off
inline unsigned cpu_index(const cpu_info* ci) { return ci->data.index; }
inline const char* cpu_name(const cpu_info* ci) { return ci->data.name; }
// clang-format on

// With cpu_lock.
[[nodiscard]] int cpu_setstate(cpu_info* ci, bool online);
[[nodiscard]] int cpu_setintr(cpu_info* ci, bool on);
int cpu_intr_count(cpu_info* ci);

// Takes the cpuctl commands of earlier releases.
extern int (*compat_cpuctl_ioctl)(lwp* l, ioctl_word command, void* data);

void cpu_setmodel(const char* format, ...);
const char* cpu_getmodel();

bool cpu_softintr_p(); // whether a soft-interrupt thread is running

void cpu_topology_set(cpu_info* ci, unsigned package_id, unsigned core_id, unsigned smt_id, unsigned numa_id);
void cpu_topology_setspeed(cpu_info* ci, bool slow);
void cpu_topology_init();

// The kernel is never preempted, so only an interrupt could lose an update: a counter that interrupts also
// change must be counted with them blocked. A step of one either way touches the high word only when the low
// one wraps.
[[gnu::always_inline]] inline void cpu_count(cpu_counter counter, int delta)
{
    int64_t& count = curcpu()->data.counts[counter];
    if (__builtin_constant_p(delta) && delta == 1)
        count_event(reinterpret_cast<uint64_t&>(count));
    else if (__builtin_constant_p(delta) && delta == -1)
        uncount_event(reinterpret_cast<uint64_t&>(count));
    else
        count += delta;
}

// The sums over all processors, as of the last cpu_count_sync(). With poll, last tick's sums are good enough.
extern int64_t cpu_counts[CPU_COUNTERS];
void cpu_count_sync(bool poll);

void cpufreq_init();
