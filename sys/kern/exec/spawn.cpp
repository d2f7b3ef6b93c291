// posix_spawn: a new process running a new program, without copying the caller's address space first.
//
// The caller does the first half of the exec. The new process applies the attributes and file actions to
// itself, and does the second half.

#include "abi/spawn.h"

#include "abi/ptrace.h"
#include "abi/sched.h"
#include "abi/unistd.h"
#include "kern/alloc/kmem.h"
#include "kern/exec/arguments.h"
#include "kern/exec/exec.h"
#include "kern/fd/filedesc.h"
#include "kern/module/hook.h"
#include "kern/proc/birth.h"
#include "kern/proc/lifecycle.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/syscalls.h"
#include "syscalls/process.h"
#include "uvm/uvm.h"

static constexpr int SPAWN_FAILED_STATUS = 127;

static bool has_path(const spawn_action& action)
{
    return action.type == SPAWN_OPEN || action.type == SPAWN_CHDIR;
}

// Shared by the caller and the new process.
struct spawn_exec_data {
    exec_state state;
    spawn_attributes attributes; // no flags if there were none
    kmem_array<spawn_action> actions;
    size_t owned_paths; // the actions, from the first, whose paths are kernel copies
    unsigned refcnt = 1;

    mutex lock; // guards the rest
    condvar answered;
    bool has_answer;
    int error;

    ~spawn_exec_data()
    {
        for (size_t i = 0; i < owned_paths; i++)
            if (has_path(actions[i]))
                kmem_strfree(actions[i].path);
    }
};

static void spawn_exec_data_release(spawn_exec_data* spawn)
{
    if (--spawn->refcnt == 0)
        kmem_delete(spawn);
}

// In the new process.

static int reset_signals(lwp* l, const sigset_t& signals)
{
    const struct sigaction by_default = {};
    for (int signo = 1; signo < NSIG; signo++)
        if (signals.has(signo) && !sigcantmask.has(signo))
            TRY(sigaction1(l, signo, &by_default, nullptr, 0, SIGTRAMP_KERNEL));
    return 0;
}

static int apply_attributes(lwp* l, const spawn_attributes& attributes)
{
    proc* p = l->process;
    const unsigned flags = attributes.flags;
    if (flags & POSIX_SPAWN_SETPGROUP)
        TRY(attributes.pgroup < 0
                ? EINVAL
                : proc_enterpgrp(p, p->pid, attributes.pgroup != 0 ? attributes.pgroup : p->pid, false));
    if (flags & (POSIX_SPAWN_SETSCHEDULER | POSIX_SPAWN_SETSCHEDPARAM)) {
        const sched_param parameter = {attributes.priority};
        TRY(do_sched_setparam(p->pid, 0, flags & POSIX_SPAWN_SETSCHEDULER ? attributes.policy : SCHED_NONE,
                              &parameter));
    }
    if (flags & POSIX_SPAWN_RESETIDS) {
        TRY(do_setresgid(l, ID_UNCHANGED, kauth_cred_getgid(l->cred), ID_UNCHANGED, ID_E_EQ_R | ID_E_EQ_S));
        TRY(do_setresuid(l, ID_UNCHANGED, kauth_cred_getuid(l->cred), ID_UNCHANGED, ID_E_EQ_R | ID_E_EQ_S));
    }
    if (flags & POSIX_SPAWN_SETSIGMASK) {
        mutex_guard held(p->lock);
        TRY(sigprocmask1(l, SIG_SETMASK, &attributes.sigmask, nullptr));
    }
    return flags & POSIX_SPAWN_SETSIGDEF ? reset_signals(l, attributes.sigdefault) : 0;
}

static int open_at_number(lwp* l, const spawn_action& action)
{
    fd_close_number(action.fd);
    int fd;
    TRY(fd_open(action.path, action.open_flags, action.mode, &fd));
    if (fd == action.fd)
        return 0;
    const int error = dodup(l, fd, action.fd, action.open_flags & O_CLOEXEC);
    fd_close_number(fd);
    return error;
}

// A descriptor duplicated onto itself is one that the new program is to have: it loses close-on-exec.
static int duplicate(lwp* l, const spawn_action& action)
{
    if (action.fd != action.new_fd)
        return dodup(l, action.fd, action.new_fd, 0);
    if (!fd_getfile(action.fd))
        return EBADF;
    fd_set_exclose(l, action.fd, false);
    fd_putfile(action.fd);
    return 0;
}

static int apply_action(lwp* l, const spawn_action& action)
{
    switch (action.type) {
    case SPAWN_OPEN:
        return open_at_number(l, action);
    case SPAWN_DUP2:
        return duplicate(l, action);
    case SPAWN_CLOSE:
        return fd_close_number(action.fd);
    case SPAWN_CHDIR:
        return do_sys_chdir(l, action.path);
    case SPAWN_FCHDIR:
        return do_sys_fchdir(l, action.fd);
    }
    return 0;
}

static int apply_requests(lwp* l, const spawn_exec_data* spawn)
{
    TRY(apply_attributes(l, spawn->attributes));
    for (const spawn_action& action : spawn->actions)
        TRY(apply_action(l, action));
    return 0;
}

static void answer_caller(spawn_exec_data* spawn, int error)
{
    mutex_guard held(spawn->lock);
    spawn->error = error == ERESTART ? EINTR : error;
    spawn->has_answer = true;
    cv_signal(&spawn->answered);
}

// The caller is told that there is no new process, so it must not be left with a zombie to collect.
static void disown(proc* p)
{
    mutex_guard held(proc_lock);
    fixjobc(p, p->pgrp, false);
    // A debugger that was to hear of the spawn never will: init alone is to have the process, not the
    // caller once the debugger has seen it end.
    if (unlikely(p->is_traced())) {
        mutex_guard locked(p->lock);
        proc_untrace(p);
    }
    proc_reparent(p, initproc);
    fixjobc(p, p->pgrp, true);
}

// Consumes the state and the locks, as execve_runproc() does.
static int finish_exec(lwp* l, spawn_exec_data* spawn, bool caller_waits)
{
    rw_enter(&l->process->ref_lock, RW_WRITER);
    const int error = apply_requests(l, spawn);
    if (error == 0)
        return execve_runproc(l, &spawn->state, caller_waits, true);
    execve_free_data(&spawn->state);
    rw_exit(&l->process->ref_lock);
    if (!caller_waits)
        rw_exit(&exec_lock);
    return error;
}

static void spawn_return(void* arg)
{
    auto* spawn = static_cast<spawn_exec_data*>(arg);
    lwp* l = curlwp;
    proc* p = l->process;

    // The caller may go at once, unless it needs the outcome or has to go on holding exec_lock for this
    // process.
    const bool caller_waits = (spawn->attributes.flags & (POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_RETURNERROR)) ||
                              !rw_tryenter(&exec_lock, RW_READER);
    if (!caller_waits)
        answer_caller(spawn, 0);

    const int result = finish_exec(l, spawn, caller_waits);
    const bool failed = result != EJUSTRETURN;
    if (caller_waits && failed)
        disown(p);
    if (caller_waits)
        answer_caller(spawn, failed ? result : 0);
    spawn_exec_data_release(spawn);

    if (failed) {
        mutex_enter(p->lock);
        exit1(l, SPAWN_FAILED_STATUS, 0);
    }
    exec_stop_if_asked(l, true);
    eventswitchchild(p, TRAP_CHILD, TRACE_EVENT_SPAWN);
    cpu_spawn_return(l);
}

// In the caller.

static int copyin_actions(lwp* l, user_ptr<const spawn_file_actions> user_list, spawn_exec_data* spawn)
{
    spawn_file_actions list;
    TRY(copyin(user_list, &list));
    if (list.used > 2 * fd_limit(l->process))
        return EINVAL;
    if (list.used == 0)
        return 0;
    spawn->actions = kmem_array<spawn_action>(list.used);
    TRY(copyin(user_ptr(list.entries), spawn->actions.data(), spawn->actions.size_bytes()));

    path_buffer path;
    for (spawn_action& action : spawn->actions) {
        if (has_path(action)) {
            TRY(copyinstr(user_ptr(action.path), path, MAXPATHLEN, nullptr));
            action.path = kmem_strdup(path);
        }
        spawn->owned_paths++;
    }
    return 0;
}

// Returns whether a debugger of the caller gets the new process too.
static bool start_process(lwp* l, spawn_exec_data* spawn, vaddr_t uarea, pid_t* pid)
{
    proc* parent = l->process;
    proc* child = proc_inherit(l, 0);
    *pid = child->pid;
    child->vmspace = proc0.vmspace; // borrowed until the exec
    cpu_proc_fork(parent, child);
    spawn->refcnt++;
    (void)lwp_create(l, child, uarea, 0, nullptr, 0, spawn_return, spawn, nullptr, l->sched_class,
                     &l->sigmask, &lwp_ss_init);
    if (!parent->knotes.empty())
        knote_proc_fork(parent, child);

    mutex_guard held(proc_lock);
    const bool traced = proc_publish(parent, child, SIGCHLD, TRACE_EVENT_SPAWN);
    proc_launch(child, false);
    return traced;
}

static int do_posix_spawn(lwp* l, const sys_posix_spawn_args& args, spawn_exec_data* spawn, pid_t* pid)
{
    proc* p = l->process;
    TRY(proc_count_new(l, false));
    scope_exit uncount([&] { proc_uncount(kauth_cred_getuid(l->cred)); });
    if (args.actions)
        TRY(copyin_actions(l, args.actions, spawn));
    if (args.attributes)
        TRY(copyin(args.attributes, &spawn->attributes));
    const vaddr_t uarea = uvm_uarea_alloc();
    if (uarea == 0)
        return ENOMEM;
    if (int error = execve_loadvm(l, true, args.path, -1, exec_vector(args.argv.address()),
                                  exec_vector(args.envp.address()), &spawn->state)) {
        uvm_uarea_free(uarea);
        return error;
    }

    uncount.dismiss();
    const bool traced = start_process(l, spawn, uarea, pid);
    {
        mutex_guard held(spawn->lock);
        while (!spawn->has_answer)
            cv_wait(&spawn->answered, &spawn->lock);
    }
    rw_exit(&p->ref_lock);
    rw_exit(&exec_lock);

    mutex_enter(&proc_lock);
    proc_report_child(traced && spawn->error == 0, TRACE_EVENT_SPAWN, *pid);
    return spawn->error;
}

int sys_posix_spawn(lwp* l, const sys_posix_spawn_args& args, syscall_result& result)
{
    auto* spawn = kmem_new<spawn_exec_data>();
    cv_init(&spawn->answered, "pspawn");
    pid_t pid = 0;
    const int error = do_posix_spawn(l, args, spawn, &pid);
    spawn_exec_data_release(spawn);

    // The error is the call's value.
    result = error != 0 ? error : copyout_if_wanted(pid, args.pid);
    return 0;
}
