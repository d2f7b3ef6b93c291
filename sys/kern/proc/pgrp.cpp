// Process groups, sessions and job control.

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/pid_table.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/tty/tty.h"
#include "lib/string.h"
#include "syscalls/identity.h"

// Sessions.

void proc_sesshold(session* s) { s->refcnt++; }

void proc_sessrele(session* s)
{
    pgrp* leaders_group = nullptr;
    const bool last = --s->refcnt == 0;
    if (last) {
        leaders_group = pid_table_group(s->id);
        pid_table_remove_group(leaders_group);
    }
    mutex_exit(&proc_lock);
    if (last) {
        kmem_delete(leaders_group);
        kmem_delete(s);
    }
}

// A terminal that no session controls may name a group too, as the owner it tells of input: the session
// does not lead to it.
static void forget_in_terminals(const pgrp* group)
{
    spin_guard held(tty_lock);
    if (tty* controlling = group->session->tty; controlling && controlling->pgrp == group)
        controlling->pgrp = nullptr;
    for (tty* tp : ttylist)
        if (tp->pgrp == group)
            tp->pgrp = nullptr;
}

// Releases proc_lock, and deletes the group if it is empty.
static void pg_delete(pgrp* group)
{
    if (!group->members.empty()) {
        mutex_exit(&proc_lock);
        return;
    }
    session* s = group->session;
    forget_in_terminals(group);
    // The leader's group keeps the session's identifier from being reused, and goes with the session.
    if (group->id != s->id) {
        pid_table_remove_group(group);
        kmem_delete(group);
    }
    proc_sessrele(s);
}

void proc_leavepgrp(proc* p)
{
    pgrp* group;
    {
        spin_guard held(tty_lock);
        group = std::exchange(p->pgrp, nullptr);
        group->members.remove(p);
    }
    pg_delete(group);
}

// Job control.

// Nobody is left to continue the group's stopped members.
static void orphanpg(pgrp* group)
{
    for (proc* p : group->members) {
        if (p->state != PROC_STOPPED)
            continue;
        p->tree_flags |= PTF_ORPHANED;
        psignal(p, SIGHUP);
        psignal(p, SIGCONT);
    }
}

// Counts, or uncounts, a member whose parent is in `parents_group`.
static void count_for_job_control(proc* member, pgrp* group, const pgrp* parents_group, bool entering)
{
    if (group == parents_group || group->session != parents_group->session)
        return;
    if (entering) {
        group->job_count++;
        member->tree_flags &= ~PTF_ORPHANED;
    } else if (group->job_count > 0 && --group->job_count == 0) {
        orphanpg(group);
    }
}

// A traced process counts through the parent that it goes back to, not through its debugger: the debugger
// takes it and gives it back without a change of the counts. Init stands for an original parent that has
// gone.
static const proc* job_parent(const proc* p)
{
    if (!p->is_traced())
        return p->parent;
    return p->original_parent ? p->original_parent : initproc;
}

void fixjobc(proc* p, pgrp* group, bool entering)
{
    count_for_job_control(p, group, job_parent(p)->pgrp, entering);
    // A dying child that has not yet uncounted itself still counts through us: once it has gone to init,
    // its own exit can no longer take that count away.
    const auto counts_through_us = [p](const proc* child) {
        return !(child->tree_flags & PTF_UNCOUNTED) && job_parent(child) == p;
    };
    for (proc* child : p->children)
        if (counts_through_us(child))
            count_for_job_control(child, child->pgrp, group, entering);
    // And so do those that a debugger has taken from us.
    if (unlikely(p->debug_flags & PDF_CHILD_TRACED))
        for (proc* other : allproc)
            if (other->parent != p && counts_through_us(other))
                count_for_job_control(other, other->pgrp, group, entering);
}

// Changing group.

static bool is_descendant(const proc* p, const proc* ancestor)
{
    // Bounded, because a process that traces its own ancestor makes a loop.
    for (int steps = nprocs; p && p != ancestor && steps > 0; steps--)
        p = p->parent;
    return p == ancestor;
}

static int find_target(proc* caller, pid_t pid, proc** target)
{
    *target = caller;
    if (pid == caller->pid)
        return 0;
    proc* p = proc_find(pid);
    if (!p || !is_descendant(p, caller))
        return ESRCH;
    if (p->pgrp->session != caller->pgrp->session)
        return EPERM;
    *target = p;
    return p->flags & PF_EXEC ? EACCES : 0;
}

// `group` is what the table has in the entry of `pgid`.
static bool may_enter(const proc* p, const pgrp* group, pid_t pgid, bool new_session)
{
    if (is_session_leader(p))
        return !new_session && group == p->pgrp && group->id == pgid;
    if (!group)
        return pgid == p->pid;
    return !new_session && group->id == pgid && !group->members.empty() && group->session == p->pgrp->session;
}

static void start_session(session* s, proc* leader)
{
    const session* old = leader->pgrp->session;
    s->refcnt = 1;
    s->flags = old->flags & ~SESSION_LOGIN_SET;
    s->leader = leader;
    s->id = leader->pid;
    memcpy(s->login, old->login, sizeof(s->login));
    leader->tree_flags &= ~PTF_CONTROLT;
}

int proc_enterpgrp(proc* caller, pid_t pid, pid_t pgid, bool new_session)
{
    kmem_ptr<session> spare_session(new_session ? kmem_new<session>() : nullptr);
    kmem_ptr<pgrp> spare_group;

    mutex_enter(&proc_lock); // released by pg_delete()
    proc* p;
    pgrp* group = pid_table_group(pgid);
    int error = find_target(caller, pid, &p);
    if (error == 0 && ((new_session && p != caller) || !may_enter(p, group, pgid, new_session)))
        error = EPERM;
    if (error != 0 || group == p->pgrp) {
        mutex_exit(&proc_lock);
        return error;
    }

    pgrp* old_group = p->pgrp;
    if (!group) {
        group = spare_group.release();
        group->id = pgid;
        group->session = new_session ? spare_session.release() : old_group->session;
        if (new_session)
            start_session(group->session, p);
        else
            proc_sesshold(group->session);
        pid_table_add_group(group);
    }
    // In this order no count passes through zero on its way.
    fixjobc(p, group, true);
    fixjobc(p, old_group, false);
    {
        spin_guard held(tty_lock);
        old_group->members.remove(p);
        p->pgrp = group;
        group->members.push_front(p);
    }
    pg_delete(old_group);
    return 0;
}

int pgid_in_session(proc* p, pid_t id)
{
    if (id == INT32_MIN)
        return EINVAL;
    mutex_guard held(proc_lock);
    const proc* member = id < 0 ? proc_find(-id) : nullptr;
    const pgrp* group = member ? member->pgrp : id < 0 ? nullptr : pgrp_find(id);
    if (!group)
        return EINVAL;
    return group->session == p->pgrp->session ? 0 : EPERM;
}

// System calls.

int sys_getpgrp(lwp* l, const sys_getpgrp_args&, syscall_result& result)
{
    mutex_guard held(proc_lock);
    result = l->process->pgrp->id;
    return 0;
}

int sys_getpgid(lwp* l, const sys_getpgid_args& args, syscall_result& result)
{
    mutex_guard held(proc_lock);
    const proc* p = args.pid == 0 ? l->process : proc_find(args.pid);
    if (!p)
        return ESRCH;
    result = p->pgrp->id;
    return 0;
}

int sys_getsid(lwp* l, const sys_getsid_args& args, syscall_result& result)
{
    mutex_guard held(proc_lock);
    const proc* p = args.pid == 0 ? l->process : proc_find(args.pid);
    if (!p)
        return ESRCH;
    result = p->pgrp->session->id;
    return 0;
}

int sys_setpgid(lwp* l, const sys_setpgid_args& args, syscall_result&)
{
    if (args.pgid < 0)
        return EINVAL;
    const pid_t pid = args.pid == 0 ? l->process->pid : args.pid;
    return proc_enterpgrp(l->process, pid, args.pgid == 0 ? pid : args.pgid, false);
}

int sys_setsid(lwp* l, const sys_setsid_args&, syscall_result& result)
{
    proc* p = l->process;
    result = p->pid;
    return proc_enterpgrp(p, p->pid, p->pid, true);
}

int sys___getlogin(lwp* l, const sys___getlogin_args& args, syscall_result&)
{
    char login[MAXLOGNAME];
    {
        mutex_guard held(proc_lock);
        memcpy(login, l->process->pgrp->session->login, sizeof(login));
    }
    return copyout(login, args.buffer, min(args.length, sizeof(login)));
}

int sys___setlogin(lwp* l, const sys___setlogin_args& args, syscall_result&)
{
    proc* p = l->process;
    TRY(kauth_authorize_process(l->cred, KAUTH_PROCESS_SET_IDS, p));
    char name[MAXLOGNAME + 1];
    if (int error = copyinstr(args.name, name, sizeof(name), nullptr))
        return error == ENAMETOOLONG ? EINVAL : error;

    mutex_guard held(proc_lock);
    session* s = p->pgrp->session;
    if ((s->flags & SESSION_LOGIN_SET) && s->leader != p && strncmp(name, s->login, MAXLOGNAME) != 0)
        log(LOG_WARNING, "%s (pid %d) changing logname from %.*s to %s\n", p->comm, p->pid, int(MAXLOGNAME),
            s->login, name);
    s->flags |= SESSION_LOGIN_SET;
    strncpy(s->login, name, sizeof(s->login));
    return 0;
}
