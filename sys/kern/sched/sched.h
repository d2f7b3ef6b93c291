// The scheduler: run queues, the context switch and the time-sharing class.
//
// Kernel code is never preempted by another thread: a switch that is asked for happens on the way back to
// user mode, at a preemption point, or when the thread sleeps. Only interrupts, hard and soft, break in.
//
// Lock order: a thread's lock, then the run-queue lock.
#pragma once

#include "abi/sched.h"
#include "kern/sched/priority.h"
#include "kern/sync/condvar.h"
#include "kern/sync/sleepq.h"
#include "lib/base.h"

struct bintime;
struct cpu_info;
struct lwp;
struct proc;

extern condvar lbolt; // broadcast once a second, under proc_lock
extern loadavg averunnable;
extern const uint32_t ccpu; // the decay of a processor share per second
extern unsigned sched_pstats_ticks;
extern int sched_rrticks; // the round-robin quantum

// Start-up.
void sched_init();
void runq_init();
void synch_init();
void psets_init();
void sched_cpuattach(cpu_info* ci);
inline void sched_rqinit() {}

// Giving up the processor: always, or only if something more urgent waits.
void yield();
void preempt();
bool preempt_needed();
void preempt_point();

void kpreempt_disable();
void kpreempt_enable();
bool kpreempt_disabled();
bool kpreempt(uintptr_t where); // true if a requested preemption was put off

class [[nodiscard]] kpreempt_guard : noncopyable {
public:
    kpreempt_guard() { kpreempt_disable(); }
    ~kpreempt_guard() { kpreempt_enable(); }
};

// Take and release a processor's run-queue lock.
void spc_lock(cpu_info* ci);
void spc_unlock(cpu_info* ci);

// Switches away from l, the current thread. Entered with l's lock and the run-queue lock and no other spin
// mutex; returns with neither. If l's state is still LWP_ONCPU it is queued to run again.
void mi_switch(lwp* l);

// The first thing a new thread does: finishes the switch that `previous` began, and drops to IPL_NONE.
void sched_first_switch(lwp* previous);

// With l's lock, which it releases, and its process's lock.
void setrunnable(lwp* l);

// Shutdown: stops every user process.
void suspendsched();

void updatertime(lwp* l, const bintime* now);

// With the thread's lock.
int lwp_eprio(const lwp* l); // the priority that counts, with boosts and loans
void lwp_changepri(lwp* l, int priority);

// With the run-queue lock, which the last two release if asked.
void sched_enqueue(lwp* l);
void sched_dequeue(lwp* l);
lwp* sched_nextlwp();
void sched_resched_cpu(cpu_info* ci, int priority, bool unlock);
void sched_resched_lwp(lwp* l, bool unlock);

bool sched_curcpu_runnable_p();
cpu_info* sched_takecpu(lwp* l);
inline void sched_vforkexec(lwp*, bool) {}
void sched_print_runqueue(void (*print)(const char* format, ...));

// The time-sharing class.
void sched_tick(cpu_info* ci);
void sched_schedclock(lwp* l);
void sched_setrunnable(lwp* l);     // with the thread's lock
void sched_nice(proc* p, int nice); // with the process lock
void sched_proc_fork(proc* parent, proc* child);
void sched_proc_exit(proc* parent, proc* child);
void sched_lwp_fork(lwp* parent, lwp* child);
void sched_lwp_collect(lwp* reaped);
// What a scheduler with a queue per processor would be told; with one queue none of it matters. Those of the
// sleep queues and the switch are empty here, so that a sleep, a wake-up and a switch keep their registers
// for their own work, and the run queue's operations need no frame.
inline void sched_newts(lwp*) {}
inline void sched_oncpu(lwp*) {}
inline void sched_slept(lwp*) {}
inline void sched_wakeup(lwp*) {}
void sched_idle();
inline void sched_preempted(lwp*) {}

// Once a second, from thread context.
void sched_pstats();

[[nodiscard]] int do_sched_setparam(pid_t pid, lwpid_t lid, int policy, const sched_param* params);
[[nodiscard]] int do_sched_getparam(pid_t pid, lwpid_t lid, int* policy, sched_param* params);
