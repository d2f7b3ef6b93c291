// Turning tracing by records on and off.

#include "syscalls/ktrace.h"

#include "kern/exec/emul.h"
#include "kern/exec/syscall.h"
#include "kern/fd/filedesc.h"
#include "kern/security/kauth.h"
#include "kern/trace/trace_desc.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"

// Anybody may trace a process that is entirely their own, unless a privileged user traces it.
static kauth_result ktrace_listener_cb(const kauth_request& rq)
{
    // A request to make a trace persistent is deferred, so this listener never grants one.
    // start_trace() asks that same question to decide on TRF_PERSISTENT, and the flag then shuts
    // this rule out for later callers.
    if (rq.action != KAUTH_PROCESS_KTRACE || rq.arg1 == KAUTH_PROCESS_KTRACE_PERSISTENT)
        return KAUTH_RESULT_DEFER;
    const proc* p = rq.arg0.as<proc*>();
    const gid_t gid = kauth_cred_getgid(rq.cred);
    // The caller's effective uid must be the process's real uid, and its real uid the process's
    // saved one; its real gid must equal both gids there. With uid 100 throughout the test holds,
    // but a saved uid of 0 in the process fails it.
    return kauth_allow_if(!(p->trace_flags & TRF_PERSISTENT) && !(p->flags & PF_SUGID) &&
                          kauth_cred_geteuid(rq.cred) == kauth_cred_getuid(p->cred) &&
                          kauth_cred_getuid(rq.cred) == kauth_cred_getsvuid(p->cred) &&
                          gid == kauth_cred_getgid(p->cred) && gid == kauth_cred_getsvgid(p->cred));
}

void ktrinit()
{
    trace_entries_init();
    kauth_listen_scope(KAUTH_SCOPE_PROCESS, ktrace_listener_cb);
}

static bool may_trace(proc* p, kauth_arg request = {})
{
    return kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_KTRACE, p, request) == 0;
}

// A process's reference.

void ktradref(proc* p) { ktd_hold(p->trace_target); }

void ktrderef(proc* p)
{
    p->trace_flags = 0;
    p->trace_enabled = trace_is_enabled(p);
    // The exchange clears the target, so a second call finds null and releases nothing. Waiters
    // are woken before the release because the descriptor may be gone after it.
    if (trace_desc* desc = std::exchange(p->trace_target, nullptr)) {
        cv_broadcast(&desc->drain_cv);
        ktd_release(desc);
    }
}

int ktrderefall(trace_desc* desc, bool check)
{
    int error = 0;
    mutex_guard tree(proc_lock);
    for (proc* p : allproc) {
        // Tested without ktrace_lock, just to skip quickly; the target is tested again below with
        // the locks held.
        if (p->trace_target != desc)
            continue;
        mutex_guard held(p->lock);
        mutex_guard tracing(ktrace_lock);
        // A refusal is remembered but does not end the walk: processes the caller may trace still
        // lose their trace, and the call returns EPERM.
        if (check && !may_trace(p))
            error = EPERM;
        else if (p->trace_target == desc)
            ktrderef(p);
    }
    return error;
}

// Requests.

namespace {

struct trace_change {
    int operation; // with its flags and version
    uint32_t facilities;
    trace_desc* desc; // null to clear
};

} // namespace

static void start_trace(proc* p, const trace_change& change)
{
    // Tracing to the same descriptor again keeps the reference and adds to the facilities already
    // on. A different descriptor first drops the old trace with all its flags.
    if (p->trace_target != change.desc) {
        ktrderef(p);
        p->trace_target = change.desc;
        ktradref(p);
    }
    // The version is replaced rather than added, since two versions ORed together would make a
    // third: 1 and 2 would read as 3.
    p->trace_flags = (p->trace_flags & ~TRF_VERSION) | (change.operation & TRF_VERSION) | change.facilities;
    if (may_trace(p, KAUTH_PROCESS_KTRACE_PERSISTENT))
        p->trace_flags |= TRF_PERSISTENT;
}

// With proc_lock. Returns whether the process was changed.
static bool ktrops(proc* p, const trace_change& change)
{
    mutex_guard held(p->lock);
    mutex_guard tracing(ktrace_lock);
    // One that is exiting may have dropped its trace already, and would never drop this one.
    if (!p->is_live() || (p->flags & PF_SYSTEM) || !may_trace(p))
        return false;

    if (change.desc)
        start_trace(p, change);
    else
        p->trace_flags &= ~change.facilities;
    // This also catches a set that names only TRF_INHERIT on an untraced process: no facility is
    // on, so the reference just taken is given back.
    if (!(p->trace_flags & TRF_FACILITIES))
        ktrderef(p);
    if (p->trace_flags & trace_facility(TR_EMUL))
        p->trace_flags |= TRF_EMUL_PENDING;
    p->trace_enabled = trace_is_enabled(p);
    p->emul->syscall_intern(p);
    return true;
}

// Depth first, without recursion. The top is among its own descendants if one of them traces it.
static proc* next_descendant(proc* p, const proc* top)
{
    // Stepping over the top in any sibling list keeps the walk from entering its own start again
    // and going round for ever.
    const auto skip_top = [&](proc* next) { return next == top ? next->sibling_link.next : next; };
    if (proc* child = skip_top(p->children.first()))
        return child;
    // Climbs to the nearest ancestor that has a next sibling. Stopping at the top keeps the top's
    // own siblings out of the walk.
    for (; p != top; p = p->parent)
        if (proc* sibling = skip_top(p->sibling_link.next))
            return sibling;
    return nullptr;
}

static bool change_family(proc* top, const trace_change& change)
{
    bool changed = false;
    for (proc* p = top; p; p = change.operation & TROP_DESCEND ? next_descendant(p, top) : nullptr)
        changed |= ktrops(p, change);
    return changed;
}

static int change_selected(pid_t pid, const trace_change& change)
{
    mutex_guard tree(proc_lock);
    bool changed = false;
    if (pid >= 0) {
        proc* p = proc_find(pid);
        if (!p)
            return ESRCH;
        changed = change_family(p, change);
    } else {
        // Negating as unsigned cannot overflow, even for the lowest pid; -5 selects group 5.
        const pgrp* group = pgrp_find(-unsigned(pid));
        if (!group)
            return ESRCH;
        for (proc* p : group->members)
            changed |= change_family(p, change);
    }
    // One changed process is enough for success: if two of three members refuse, the result is
    // still 0.
    return changed ? 0 : EPERM;
}

static int ktrace_common(int operation, uint32_t facilities, pid_t pid, file* fp)
{
    tracing_guard no_records;
    trace_change change = {operation, facilities & (TRF_FACILITIES | TRF_INHERIT), nullptr};
    // Drops the reference that this call holds, apart from those that ktradref() counts for each
    // process. On any return, a descriptor that no process took is let go here.
    scope_exit release([&] {
        mutex_guard held(ktrace_lock);
        if (change.desc)
            ktd_release(change.desc);
    });

    const int kind = operation & TROP_MASK;
    if (kind == TROP_CLEARFILE) {
        change.desc = ktd_lookup(fp);
        return change.desc ? ktrderefall(change.desc, true) : 0;
    }
    if (change.facilities == 0 || (kind != TROP_SET && kind != TROP_CLEAR))
        return EINVAL;
    if ((operation & TRF_VERSION) >> TRF_VERSION_SHIFT > TRACE_VERSION_LATEST)
        return EPERM;
    if (kind == TROP_SET)
        TRY(ktd_open(fp, &change.desc));
    return change_selected(pid, change);
}

// The file gets no descriptor: only the trace keeps it open.
static int open_trace_file(lwp* l, user_ptr<const char> path, file** result)
{
    pathbuf_ref name;
    TRY(pathbuf_copyin(path, name.out()));
    vnode* vp;
    TRY(vn_open(nullptr, name, 0, FREAD | FWRITE, 0, &vp, nullptr, nullptr));
    const bool regular = vp->type == VREG;
    VOP_UNLOCK(vp);

    file* fp = regular ? file_alloc() : nullptr;
    if (!fp) {
        vn_close(vp, FREAD | FWRITE, l->cred);
        return regular ? ENFILE : EACCES;
    }
    fp->flags = FWRITE;
    fp->type = DTYPE_VNODE;
    fp->ops = &vnops;
    fp->data = vp;
    // This is the reference that closef() in sys_ktrace() drops, whether or not a trace took the
    // file.
    file_hold(fp);
    *result = fp;
    return 0;
}

int sys_ktrace(lwp* l, const sys_ktrace_args& args, syscall_result&)
{
    if ((args.operation & TROP_MASK) == TROP_CLEAR)
        return ktrace_common(args.operation, args.facilities, args.pid, nullptr);
    file* fp;
    TRY(open_trace_file(l, args.path, &fp));
    const int error = ktrace_common(args.operation, args.facilities, args.pid, fp);
    closef(fp);
    return error;
}

int sys_fktrace(lwp*, const sys_fktrace_args& args, syscall_result&)
{
    fd_ref fp(args.fd);
    // An event queue must not outlive the descriptor table that it belongs to.
    if (!fp || !(fp->flags & FWRITE) || fp->type == DTYPE_KQUEUE)
        return EBADF;
    return ktrace_common(args.operation, args.facilities, args.pid, fp);
}
