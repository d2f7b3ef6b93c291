// Waiting for children, and freeing them once they are zombies.

#include "abi/wait.h"

#include "kern/alloc/kmem.h"
#include "kern/exec/arguments.h"
#include "kern/proc/birth.h"
#include "kern/proc/lifecycle.h"
#include "kern/proc/resource.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"
#include "syscalls/process.h"

static constexpr int WAIT_EVENTS = WSTOPPED | WCONTINUED | WEXITED | WTRAPPED;
static constexpr int WAIT_OPTIONS = WAIT_EVENTS | WNOHANG | WALTSIG | WALLSIG | WNOWAIT | WNOZOMBIE;

// The times are whole seconds from the process's own usage record; LWPs that are still live are
// not added in here.
signal_info child_info(const proc* p, int code, int status)
{
    signal_info info{};
    info.si_signo = SIGCHLD;
    info.si_code = code;
    info.child = {.pid = p->pid,
                  .uid = kauth_cred_geteuid(p->cred),
                  .status = status,
                  .user_seconds = uint32_t(p->stats->own.ru_utime.tv_sec),
                  .system_seconds = uint32_t(p->stats->own.ru_stime.tv_sec)};
    return info;
}

signal_info child_exit_info(const proc* p)
{
    // A zero xsig means that the process exited by itself, and the status is then its exit code;
    // otherwise the status is the signal that ended it.
    if (p->xsig == 0)
        return child_info(p, CLD_EXITED, p->exit_code);
    return child_info(p, p->state_flags & PSF_COREDUMPED ? CLD_DUMPED : CLD_KILLED, p->xsig);
}

// Finding a child. All with proc_lock.

namespace {

// What one wait call asks for. It stays the same while the caller sleeps, so each new search
// applies the same tests.
struct wait_request {
    proc* parent;
    int idtype;
    id_t id;
    int options;
};

enum class child_event { none, exited, stopped, continued };

} // namespace

static bool has_id(const proc* p, const wait_request& rq)
{
    switch (rq.idtype) {
    case P_ALL:
        return true;
    case P_PID:
        return id_t(p->pid) == rq.id;
    case P_PGID:
        return id_t(p->pgrp->id) == rq.id;
    case P_SID:
        return id_t(p->pgrp->session->id) == rq.id;
    case P_UID:
        return kauth_cred_geteuid(p->cred) == rq.id;
    case P_GID:
        return kauth_cred_getegid(p->cred) == rq.id;
    default:
        return false;
    }
}

// Whether p is a child this request could ever report, whatever its state is now; event_of()
// decides whether there is something to report yet. A zombie counts only if exits were asked for.
// WALLSIG takes precedence over WALTSIG, and without either a traced child matches whatever its
// exit signal.
static bool match_process(const proc* p, const wait_request& rq)
{
    if (p->state == PROC_LARVAL || !has_id(p, rq) || (p->state == PROC_ZOMBIE && !(rq.options & WEXITED)))
        return false;
    if (rq.options & WALLSIG)
        return true;
    return rq.options & WALTSIG ? p->exit_signal != SIGCHLD : p->exit_signal == SIGCHLD || p->is_traced();
}

static child_event event_of(const proc* p, int options)
{
    // With WNOZOMBIE a zombie has still passed match_process(), so the caller goes on waiting
    // instead of getting ECHILD.
    if (p->state == PROC_ZOMBIE)
        return options & WNOZOMBIE ? child_event::none : child_event::exited;
    // The waited flag is set by take_change(), so one stop is reported once. A traced child's stop
    // answers to either WSTOPPED or WTRAPPED, another child's to WSTOPPED only.
    if (p->state == PROC_STOPPED && !p->waited &&
        (options & (p->is_traced() ? WSTOPPED | WTRAPPED : WSTOPPED)))
        return child_event::stopped;
    if (p->state == PROC_ACTIVE && (options & WCONTINUED) && (p->state_flags & PSF_CONTINUED))
        return child_event::continued;
    return child_event::none;
}

// A child that a debugger has taken will come back, so it is still worth waiting for.
static bool has_borrowed_child(const wait_request& rq)
{
    if (!(rq.parent->debug_flags & PDF_CHILD_TRACED))
        return false;
    const auto borrowed = [&](const proc* p) {
        return p->original_parent == rq.parent && match_process(p, rq);
    };
    // Both lists are searched, since the child may have become a zombie while the debugger has it.
    return allproc.find(borrowed) || zombproc.find(borrowed);
}

// ECHILD if no child can ever match; otherwise *found is one with something to report, or null.
static int find_child(const wait_request& rq, proc** found)
{
    const auto reports = [&](proc* p) { return event_of(p, rq.options) != child_event::none; };
    bool any = false;
    *found = nullptr;

    if (rq.idtype == P_PID) {
        // A pid names one process at most, so it is looked up directly; the parent test then
        // rejects a process that is not the caller's child.
        proc* p = proc_find_raw(rq.id);
        any = p && p->parent == rq.parent && match_process(p, rq);
        if (any && reports(p))
            *found = p;
    } else {
        // Continued children are not counted among the stopped ones.
        const bool all_quiet = rq.parent->stopped_children == 0 && !(rq.options & WCONTINUED);
        // stopped_children covers zombies as well as unreported stops: proc_free() and
        // take_change() each take one off. When it is zero and continuations are not wanted, no
        // child can have news, so the first match settles that there is something to wait for and
        // the walk ends.
        for (proc* p : rq.parent->children) {
            if (!match_process(p, rq))
                continue;
            any = true;
            if (reports(p))
                *found = p;
            if (*found || all_quiet)
                break;
        }
    }
    return any || has_borrowed_child(rq) ? 0 : ECHILD;
}

// Collecting it.

static void current_usage(proc* p, wrusage* usage)
{
    mutex_guard held(p->lock);
    *usage = {p->stats->own, p->stats->children};
    // A live process needs its times worked out now; a zombie's are taken from its record as they
    // stand.
    if (p->state != PROC_ZOMBIE)
        calcru(p, &usage->wru_self.ru_utime, &usage->wru_self.ru_stime, nullptr, nullptr);
    rulwps(p, &usage->wru_self);
}

// With proc_lock, which it releases.
static void proc_free(proc* p, wrusage* usage)
{
    proc* parent = p->parent;
    // The debugger has seen the exit; now it is the real parent's turn.
    if (unlikely(p->is_traced() && p->original_parent != parent &&
                 (p->original_parent || parent != initproc))) {
        // Nothing has been added up or freed yet, so the zombie is handed over whole. A null
        // original_parent leads here only if the present parent is not initproc.
        proc_return_zombie(p);
        mutex_exit(&proc_lock);
        return;
    }

    lwp* l = p->lwps.first();
    pstats* stats = p->stats;
    sched_proc_exit(parent, p);
    // The order matters: the last LWP's counters go into the process's own usage, then its
    // children's usage is added, and the parent receives that sum. The LWP and the statistics are
    // freed further down, so this has to come first.
    ruadd_lwp(&stats->own, l);
    ruadd(&stats->own, &stats->children);
    ruadd(&parent->stats->children, &stats->own);
    if (usage)
        *usage = {stats->own, stats->children};

    // From here match_process() passes over the process. The lists, the parent's count and the pid
    // are dealt with before the memory that p refers to is released.
    p->state = PROC_LARVAL;
    zombproc.remove(p);
    parent->children.remove(p);
    parent->stopped_children--;
    proc_free_pid(p->pid);
    proc_leavepgrp(p);

    lwp_free(l, false, true);
    // Needs the credentials for the uid, so it comes before they are freed. The structure itself
    // goes last, as the calls up to then still read its fields.
    proc_uncount(kauth_cred_getuid(p->cred));
    lim_free(p->limit);
    pstatsfree(stats);
    kauth_cred_free(p->cred);
    if (p->text_vnode)
        vrele(p->text_vnode);
    if (p->path)
        kmem_strfree(p->path);
    mutex_obj_free(p->lock);
    proc_free_mem(p);
}

// Describes a stop or a continuation and, unless asked not to, marks it as seen.
static signal_info take_change(proc* p, int options, int* status)
{
    mutex_guard held(p->lock);
    // With WNOWAIT nothing is changed, and the next wait reports the same event again.
    const bool consume = !(options & WNOWAIT);
    // Zombies do not come here, so a child that is not stopped was chosen by event_of() for its
    // continuation.
    if (p->state != PROC_STOPPED) {
        if (consume)
            p->state_flags &= ~PSF_CONTINUED;
        *status = WAIT_CONTINUED;
        return child_info(p, CLD_CONTINUED, SIGCONT);
    }
    if (consume) {
        // The flag and the parent's count change together; find_child() relies on the count to cut
        // its search short.
        p->waited = true;
        p->parent->stopped_children--;
    }
    *status = wait_stop_status(p->xsig);
    return child_info(p, p->is_traced() ? CLD_TRAPPED : CLD_STOPPED, p->xsig);
}

static int wait_for_child(const wait_request& rq, proc** child)
{
    for (;;) {
        TRY(find_child(rq, child));
        if (*child || (rq.options & WNOHANG))
            return 0;
        // The lock is given up during the sleep and children may come and go, so the search starts
        // afresh after each wakeup. A signal ends the wait with an error. A null child with a zero
        // return therefore happens only under WNOHANG.
        TRY(cv_wait_sig(&rq.parent->wait_cv, &proc_lock));
    }
}

int do_sys_waitid(int idtype, int id, pid_t* pid, int* status, int options, wrusage* usage, siginfo_t* info)
{
    *pid = 0;
    *status = 0;
    if (usage)
        zero(*usage);
    if (info)
        zero(*info);
    // Unknown option bits are refused, and so is a request that names no event, which could never
    // be satisfied.
    if ((options & ~WAIT_OPTIONS) || !(options & WAIT_EVENTS))
        return EINVAL;

    mutex_enter(&proc_lock); // released by proc_free()
    wait_request rq = {curproc(), idtype, id_t(id), options};
    // Id 0 stands for the caller's own process group, for P_PID as well as P_PGID.
    if (id == 0 && (idtype == P_PID || idtype == P_PGID))
        rq = {curproc(), P_PGID, id_t(curproc()->pgrp->id), options};

    proc* child;
    if (const int error = wait_for_child(rq, &child); error != 0 || !child) {
        mutex_exit(&proc_lock);
        return error;
    }
    *pid = child->pid;
    // For a zombie that is freed below, proc_free() replaces these figures with the final totals.
    // They stand for a live child, under WNOWAIT, and when the zombie goes back to its real
    // parent.
    if (usage)
        current_usage(child, usage);

    const bool exited = child->state == PROC_ZOMBIE;
    if (exited)
        *status = child->wait_status();
    // A stop or continuation is taken even if the caller wants no info, since take_change() also
    // sets the status and marks the event as seen.
    if (!exited || info) {
        const signal_info what = exited ? child_exit_info(child) : take_change(child, options, status);
        if (info)
            static_cast<signal_info&>(*info) = what;
    }

    if (exited && !(options & WNOWAIT))
        proc_free(child, usage);
    else
        mutex_exit(&proc_lock);
    return 0;
}

int do_sys_wait(pid_t* pid, int* status, int options, rusage* usage)
{
    // The traditional pid forms: WAIT_ANY is any child, -5 is process group 5, 7 is process 7, and
    // 0 passes as P_PID with id 0, which do_sys_waitid() turns into the caller's group.
    const int idtype = *pid == WAIT_ANY ? P_ALL : *pid < 0 ? P_PGID : P_PID;
    // Converted to unsigned before negating, because the most negative pid has no positive
    // counterpart.
    const id_t id = *pid < 0 ? -id_t(*pid) : *pid;
    wrusage both;
    TRY(do_sys_waitid(idtype, id, pid, status, options | WEXITED | WTRAPPED, usage ? &both : nullptr,
                      nullptr));
    if (usage)
        *usage = both.wru_self;
    return 0;
}

int sys___wait450(lwp*, const sys___wait450_args& args, syscall_result& result)
{
    pid_t pid = args.pid;
    int status;
    rusage usage;
    TRY(do_sys_wait(&pid, &status, args.options, args.usage ? &usage : nullptr));
    result = pid;
    // WNOHANG found nothing to report, so the user's status and usage are left untouched.
    if (pid == 0)
        return 0;
    TRY(copyout_if_wanted(status, args.status));
    return copyout_if_wanted(usage, args.usage);
}

int sys_wait6(lwp*, const sys_wait6_args& args, syscall_result& result)
{
    int status;
    wrusage usage;
    siginfo_t info;
    TRY(do_sys_waitid(args.idtype, args.id, &result.first, &status, args.options,
                      args.usage ? &usage : nullptr, &info));
    // Unlike sys___wait450(), this copies out even when no child was found; the status, usage and
    // info are then all zero.
    TRY(copyout_if_wanted(status, args.status));
    TRY(copyout_if_wanted(usage, args.usage));
    return copyout_if_wanted(info, args.info);
}
