// Posting, choosing and delivering signals, and stopping and continuing processes.
//
// A process's signal state, and that of its LWPs, is guarded by the process lock. Posting also needs
// proc_lock, because it may look at the parent and the group. Each group below says what its caller holds.
#pragma once

#include <array>

#include "kern/signal/state.h"
#include "kern/sync/mutex.h"
#include "lib/user_ptr.h"

struct coredump_iostate;
struct filterops;
struct lwp;
struct pgrp;
struct proc;
struct timespec;
struct ucontext_t;

// What a signal does by default: the bits of sigprop[].
inline constexpr unsigned SIGPROP_KILL = 0x001;
inline constexpr unsigned SIGPROP_CORE = 0x002;
inline constexpr unsigned SIGPROP_STOP = 0x004;
inline constexpr unsigned SIGPROP_TTYSTOP = 0x008;
inline constexpr unsigned SIGPROP_IGNORE = 0x010;
inline constexpr unsigned SIGPROP_CONT = 0x020;
inline constexpr unsigned SIGPROP_CANTMASK = 0x040;
inline constexpr unsigned SIGPROP_NORESET = 0x080;
inline constexpr unsigned SIGPROP_TOLWP = 0x100;
inline constexpr unsigned SIGPROP_TOALL = 0x200;

extern const std::array<uint16_t, NSIG> sigprop;

inline constexpr sigset_t sigcantmask = sigset_t::of(SIGKILL, SIGSTOP);
inline constexpr sigset_t stopsigmask = sigset_t::of(SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU);
inline constexpr sigset_t contsigmask = sigset_t::of(SIGCONT);
inline constexpr sigset_t vforksigmask = stopsigmask - sigcantmask; // held back while a vfork parent waits

struct sigaction_slot {
    struct sigaction action;
    vaddr_t trampoline;
    int version; // SIGTRAMP_
};

// What to do for each signal. Processes that share one of these share their process lock too.
struct sigacts {
    sigaction_slot slots[NSIG];
    unsigned refcnt;
    mutex lock; // spin; held with the process lock to change a slot
};

extern int kern_logsigexit;
extern const filterops sig_filtops;

void signal_init();
void siginit(proc* p);
sigacts* sigactsinit(proc* p, bool share);
void sigactsunshare(proc* p);
void sigactsfree(sigacts* actions);
void execsigs(proc* p);

// Posting, with proc_lock held.
void psignal(proc* p, int signo);
void kpsignal(proc* p, ksiginfo* ksi, void* file_data);
void pgsignal(pgrp* group, int signo, bool only_with_terminal);
void kpgsignal(pgrp* group, ksiginfo* ksi, void* file_data, bool only_with_terminal);
void killproc(proc* p, const char* why);

// With proc_lock and the process lock. The only error is EAGAIN: pending, but the queue had no room.
int kpsignal2(proc* p, ksiginfo* ksi);
void child_psignal(proc* p, unsigned unless_parent_has);
void proc_unstop(proc* p);
// Makes a process whose LWPs stand still count as stopped, and wakes its parent's wait.
void proc_mark_stopped(proc* p, int signo);

// With the process lock, in a process's only LWP: stops until continued, as the stop flags ask.
void proc_stop_self(lwp* l);

// With no lock. The stopped LWPs inside a call of `device`, which is being closed under them, are let out:
// the sleep each stopped in ends with ERESTART, and each stops again on its way to user mode. Continued, they
// repeat the call against what the close has left. Traced processes are left to their debugger.
void release_stopped_callers(const void* device);

// A signal that `sender` sends.
ksiginfo ksiginfo_from(const lwp* sender, int signo, int code);

// With no lock.
void trapsignal(lwp* l, ksiginfo* ksi);
[[nodiscard]] int killpg1(lwp* l, ksiginfo* ksi, pid_t pgid, bool all);
[[nodiscard]] int kill1(lwp* l, pid_t pid, ksiginfo* ksi);

// With the LWP's lock: make it look for signals before it next runs user code.
void signotify(lwp* l);
// The same, with no LWP lock, if it has a signal to take.
void signotify_if_pending(lwp* l);

// These only read, so the answer is a snapshot unless the process lock is held.
int sigispending(lwp* l, int signo);
bool sigismasked(lwp* l, int signo);

// Taking signals, with the process lock. issignal() may drop it and stop the process.
int issignal(lwp* l);
void postsig(int signo);
[[noreturn]] void sigexit(lwp* l, int signo);
void sendsig(const ksiginfo* ksi, const sigset_t* mask);
void sendsig_reset(lwp* l, int signo);
void kpsendsig(lwp* l, const ksiginfo* ksi, const sigset_t* mask);
int sigchecktrace();

// Pending sets, with the process lock. Free the records they hand back after releasing it.
int sigget(sigpend* pending, ksiginfo* out, int signo, const sigset_t* mask);
void sigclear(sigpend* pending, const sigset_t* mask, ksiginfo_queue* removed);
void sigclearall(proc* p, const sigset_t* mask, ksiginfo_queue* removed);
void ksiginfo_queue_drain0(ksiginfo_queue* queue);

inline void ksiginfo_queue_drain(ksiginfo_queue* queue)
{
    if (!queue->empty())
        ksiginfo_queue_drain0(queue);
}

// Stops for the debugger. eventswitch() is entered with proc_lock and the process lock and releases both.
void eventswitch(int code, int event, int entity);
void eventswitchchild(proc* p, int code, int event);
void proc_stoptrace(int trapno, int sysnum, const register_t* args, const register_t* results, int error);

// The bodies of the system calls, for other emulations. These three need the process lock:
[[nodiscard]] int sigprocmask1(lwp* l, int how, const sigset_t* set, sigset_t* old_set);
void getucontext(lwp* l, ucontext_t* context);
[[nodiscard]] int setucontext(lwp* l, const ucontext_t* context);

// and these take it themselves.
[[nodiscard]] int sigaction1(lwp* l, int signo, const struct sigaction* action, struct sigaction* old_action,
                             vaddr_t trampoline, int version);
void sigpending1(lwp* l, sigset_t* set);
[[nodiscard]] int sigsuspend1(lwp* l, const sigset_t* set);
void sigsuspendsetup(lwp* l, const sigset_t* set);
void sigsuspendteardown(lwp* l);
[[nodiscard]] int sigaltstack1(lwp* l, const stack_t* stack, stack_t* old_stack);

// How sigtimedwait1() reaches the caller's time-out, whose layout differs between releases.
struct sigwait_timeout_ops {
    int (*fetch)(user_ptr<void> from, timespec* to);
    int (*store)(const timespec* from, user_ptr<void> to);
};
[[nodiscard]] int sigtimedwait1(lwp* l, user_ptr<const sigset_t> set, user_ptr<signal_info> info,
                                user_ptr<void> timeout, const sigwait_timeout_ops* ops, int* signo);
