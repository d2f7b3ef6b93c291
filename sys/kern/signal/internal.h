// What the files of the signal code share. All need the process lock.
#pragma once

#include "kern/proc/proc.h"
#include "kern/signal/signal.h"

void sigqueue_init();
void sigstop_init();

// Adds a signal, and a copy of its record if there is room for one.
[[nodiscard]] int sigput(sigpend* pending, const ksiginfo* ksi);

// Sets a signal's handler back to the default, and keeps the process's sets in step.
void sigaction_reset(proc* p, int signo);

// The process's signals that the LWP blocks, though one may have been offered to it alone before it blocked
// it, go to another LWP that takes them.
void sigpass_blocked(lwp* l);

// Stops the current process, and this LWP with it. Entered with the process lock, and with proc_lock if
// `have_proc_lock`; returns with neither, once continued. The parent gets no SIGCHLD if it has `quiet_flag`.
void sigswitch(unsigned quiet_flag, int signo, bool have_proc_lock);

// Stops this LWP if its process is stopped or stopping. Releases the process lock either way.
void sigswitch_unlock_and_switch_away(lwp* l);

// With proc_lock too: ends a stop, or abandons one that is under way, without touching the LWPs.
void proc_mark_active(proc* p);

// With the lock of a stopped LWP, which it releases: back to its sleep, unless it has a signal to take.
void lwp_resume(lwp* l, bool interrupt_sleep);

// Whether signals stop the process for a debugger. A vfork child cannot stop for a parent that waits for it.
inline bool debugger_intercepts(const proc* p)
{
    const bool debugger_waits = (p->tree_flags & PTF_PPWAIT) && p->parent == p->vfork_lwp->process;
    return p->is_traced() && !debugger_waits;
}

// With proc_lock too, and releases both. Returns false, with both still held, if the debugger is not to know.
bool stop_for_debugger(lwp* l, const ksiginfo* ksi);

void trace_signal(lwp* l, vaddr_t handler, const sigset_t* mask, const ksiginfo* ksi);
