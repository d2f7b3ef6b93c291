// Process tracing: who may trace whom, and the requests that attach, stop and resume.

#include "kern/trace/ptrace.h"

#include "arch/mips/process.h"
#include "kern/exec/emul.h"
#include "kern/exec/syscall.h"
#include "kern/module/module.h"
#include "kern/proc/lifecycle.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/vfs/cwd.h"
#include "syscalls/ptrace.h"
#include "uvm/uvm.h"

// What a request needs and does.
static constexpr unsigned RQ_KNOWN = 0x01;
static constexpr unsigned RQ_OWNER = 0x02;     // only for the process's own user, and not if it is set-id
static constexpr unsigned RQ_SAME_ROOT = 0x04; // the process must lie within the caller's root directory
static constexpr unsigned RQ_CONTROL = 0x08;   // runs with proc_lock and the process lock
static constexpr unsigned RQ_RUNNING = 0x10;   // the process need not be stopped

static constexpr unsigned properties_of(int request)
{
    switch (request) {
    case TRQ_TRACE_ME:
        return RQ_KNOWN | RQ_OWNER | RQ_CONTROL;
    case TRQ_ATTACH:
        return RQ_KNOWN | RQ_OWNER | RQ_CONTROL | RQ_SAME_ROOT;
    case TRQ_KILL:
    case TRQ_STOP:
        return RQ_KNOWN | RQ_CONTROL | RQ_RUNNING;
    case TRQ_CONTINUE:
    case TRQ_DETACH:
    case TRQ_SYSCALL:
    case TRQ_SYSCALL_EMU:
        return RQ_KNOWN | RQ_CONTROL;
    case TRQ_READ_TEXT:
    case TRQ_READ_DATA:
    case TRQ_WRITE_TEXT:
    case TRQ_WRITE_DATA:
    case TRQ_IO:
    case TRQ_SET_SIGINFO:
    case TRQ_GET_SIGINFO:
    case TRQ_GET_REGS:
    case TRQ_SET_REGS:
    case TRQ_GET_FPREGS:
    case TRQ_SET_FPREGS:
        return RQ_KNOWN | RQ_OWNER | RQ_SAME_ROOT;
    case TRQ_SET_EVENT_MASK:
    case TRQ_GET_EVENT_MASK:
    case TRQ_GET_PROCESS_STATE:
        return RQ_KNOWN | RQ_OWNER;
    case TRQ_DUMP_CORE:
    case TRQ_LWP_INFO:
    case TRQ_RESUME:
    case TRQ_SUSPEND:
    case TRQ_LWP_STATUS:
    case TRQ_LWP_NEXT:
    case TRQ_SET_SIGPASS:
    case TRQ_GET_SIGPASS:
        return RQ_KNOWN;
    default:
        return 0;
    }
}

// Permission.

static kauth_result ptrace_listener_cb(const kauth_request& rq)
{
    if (rq.action != KAUTH_PROCESS_PTRACE)
        return KAUTH_RESULT_DEFER;
    const proc* p = rq.arg0.as<proc*>();
    const unsigned properties = properties_of(rq.arg1.as<int>());
    const bool owns = kauth_cred_getuid(rq.cred) == kauth_cred_getuid(p->cred) && !(p->flags & PF_SUGID);
    return kauth_allow_if((properties & RQ_KNOWN) && (owns || !(properties & RQ_OWNER)));
}

// With proc_lock and the process lock.
static int check_request(const proc* caller, const proc* p, int request)
{
    switch (request) {
    case TRQ_TRACE_ME:
        if (p == initproc || p->parent == initproc)
            return EPERM;
        return p->is_traced() ? EBUSY : 0;
    case TRQ_ATTACH:
        if (p == caller)
            return EINVAL;
        if ((p->flags & PF_SYSTEM) || caller == initproc)
            return EPERM;
        if (p->is_traced())
            return EBUSY;
        // A parent that waits in vfork would never get to stop.
        return (caller->tree_flags & PTF_PPWAIT) && caller->vfork_lwp->process == p ? EPERM : 0;
    }
    if (!p->is_traced())
        return EPERM;
    const bool ready = (properties_of(request) & RQ_RUNNING) || (p->state == PROC_STOPPED && p->waited);
    return p->parent == caller && ready ? 0 : EBUSY;
}

// The requests that control the process. All with proc_lock and the process lock.

static void send_signal(proc* p, int signo)
{
    ksiginfo ksi = ksiginfo_from(curlwp, signo, SI_USER);
    kpsignal2(p, &ksi);
}

// It stays stopped, and its parent hears of that afresh.
static void report_stop(proc* p, int signo)
{
    proc_mark_stopped(p, signo);
    child_psignal(p, 0);
}

static void begin_tracing(proc* p, proc* debugger)
{
    // What an earlier stop left there is not the debugger's choice.
    if (!p->is_halting())
        p->xsig = 0;
    proc_changeparent(p, debugger);
}

static void stop(proc* p)
{
    if (p->state == PROC_STOPPED)
        report_stop(p, SIGSTOP);
    else
        send_signal(p, SIGSTOP);
}

static bool can_run(const lwp* l)
{
    return lwp_alive(l) && !(l->flags & (LWF_WANT_SUSPEND | LWF_DEBUG_SUSPEND));
}

static void set_syscall_stops(proc* p, bool wanted)
{
    p->debug_flags = wanted ? p->debug_flags | PDF_SYSCALL : p->debug_flags & ~PDF_SYSCALL;
    p->trace_enabled = trace_is_enabled(p);
    p->emul->syscall_intern(p);
}

static void detach(proc* p, int signo)
{
    p->sigctx.sigpass = {};
    // Nobody else could let a thread that the debugger suspended run again.
    for (lwp* l : p->lwps) {
        l->private_flags &= ~LPF_SINGLE_STEP;
        lwp_guard held(l);
        l->flags &= ~LWF_DEBUG_SUSPEND;
    }
    proc_untrace(p);
    if (signo != 0 && stopsigmask.has(signo)) {
        report_stop(p, signo);
        return;
    }
    // No longer traced, it would not look for a debugger's choice: the signal has to be sent.
    p->xsig = 0;
    proc_unstop(p);
    if (signo != 0)
        send_signal(p, signo);
}

// Data is a signal to deliver, or the negated id of the one LWP that is to run.
static int resume(const ptrace_call& call)
{
    proc* p = call.p;
    const bool one_lwp = call.data < 0;
    if (call.data >= NSIG || (one_lwp && call.request == TRQ_DETACH))
        return EINVAL;
    lwp* l = one_lwp ? lwp_find(p, -unsigned(call.data)) : call.target;
    if (!l)
        return ESRCH;
    if (one_lwp ? !can_run(l) : !p->lwps.find(can_run))
        return EDEADLK;
    if (!call.address && user_va0_disable)
        return EINVAL;
    if (call.address.address() != TRACE_SAME_PC)
        TRY(process_set_pc(l, call.address.address()));

    const int signo = one_lwp ? 0 : call.data;
    set_syscall_stops(p, call.request == TRQ_SYSCALL);
    if (call.request == TRQ_DETACH) {
        detach(p, signo);
    } else if (signo != 0 && stopsigmask.has(signo)) {
        report_stop(p, signo);
    } else {
        p->xsig = signo;
        if (one_lwp)
            lwp_unstop(l);
        else
            proc_unstop(p);
    }
    return 0;
}

static int control(const ptrace_call& call)
{
    proc* p = call.p;
    switch (call.request) {
    case TRQ_TRACE_ME:
        begin_tracing(p, p->parent);
        return 0;
    case TRQ_ATTACH:
        begin_tracing(p, curproc());
        stop(p);
        return 0;
    case TRQ_STOP:
        stop(p);
        return 0;
    case TRQ_KILL:
        send_signal(p, SIGKILL);
        return 0;
    case TRQ_SYSCALL_EMU:
        if (!(p->debug_flags & PDF_SYSCALL))
            return EINVAL;
        p->debug_flags |= PDF_SYSCALL_EMU;
        return 0;
    default:
        return resume(call);
    }
}

// The call.

// Returns the process with its ref_lock held for reading.
static int hold_process(lwp* l, int request, pid_t pid, proc** result)
{
    mutex_guard tree(proc_lock);
    proc* p = request == TRQ_TRACE_ME ? l->process : proc_find(pid);
    if (!p)
        return ESRCH;
    mutex_guard held(p->lock);
    if (kauth_authorize_process(l->cred, KAUTH_PROCESS_VIEW, p, KAUTH_PROCESS_VIEW_ENTRY) != 0)
        return ESRCH;
    *result = p;
    return rw_tryenter(&p->ref_lock, RW_READER) ? 0 : EBUSY;
}

int do_ptrace(const ptrace_methods* ptm, lwp* l, int request, pid_t pid, user_ptr<void> address, int data,
              register_t* result)
{
    proc* p;
    TRY(hold_process(l, request, pid, &p));
    scope_exit release([&] { rw_exit(&p->ref_lock); });

    const unsigned properties = properties_of(request);
    if (!(properties & RQ_KNOWN))
        return EINVAL;
    if ((properties & RQ_SAME_ROOT) && !proc_isunder(p, l))
        return EPERM;

    ptrace_call call = {ptm, request, address, data, result, p, nullptr};
    {
        mutex_guard tree(proc_lock);
        mutex_guard held(p->lock);
        TRY(check_request(l->process, p, request));
        TRY(kauth_authorize_process(l->cred, KAUTH_PROCESS_PTRACE, p, request));
        call.target = lwp_find_first(p);
        if (!call.target || !p->is_live())
            return ESRCH;
        if (properties & RQ_CONTROL)
            return control(call);
        lwp_addref(call.target);
    }
    const int error = ptrace_inspect(&call);
    lwp_delref(call.target);
    return error;
}

int sys_ptrace(lwp* l, const sys_ptrace_args& args, syscall_result& result)
{
    result = 0;
    return do_ptrace(&native_ptm, l, args.request, args.pid, args.address, args.data, &result.first);
}

MODULE(MODULE_CLASS_EXEC, ptrace_common, nullptr);
MODULE(MODULE_CLASS_EXEC, ptrace, "ptrace_common");

static int ptrace_common_modcmd(module_cmd command, void*)
{
    static kauth_listener* listener;
    switch (command) {
    case MODULE_CMD_INIT:
        listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, ptrace_listener_cb);
        return 0;
    case MODULE_CMD_FINI:
        kauth_unlisten_scope(listener);
        return 0;
    default:
        return ENOTTY;
    }
}

static int ptrace_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return syscall_establish(&emul_zorvik, ptrace_syscalls);
    case MODULE_CMD_FINI:
        return syscall_disestablish(&emul_zorvik, ptrace_syscalls);
    default:
        return ENOTTY;
    }
}
