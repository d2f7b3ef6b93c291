// The event filters for processes and for signals. Both kinds of knote lie on the process's list, under the
// process lock.

#include "kern/alloc/kmem.h"
#include "kern/fd/kqueue.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"

// Ties knotes to processes so that signals, exec, fork and exit reach the queues that watch for
// them. Attaching a process knote finds the process, asks kauth and links the knote into the
// process's list; the listener here allows this between processes of one user unless the target
// has PF_SUGID. The knote_proc functions later walk that list and post events under the lock of
// the knote's queue. Locks nest in the order proc_lock, process lock, queue lock.
static kauth_result kqueue_listener_cb(const kauth_request& rq)
{
    if (rq.action != KAUTH_PROCESS_KEVENT_FILTER)
        return KAUTH_RESULT_DEFER;
    const proc* p = rq.arg0.as<proc*>();
    return kauth_allow_if(kauth_cred_getuid(p->cred) == kauth_cred_getuid(rq.cred) && !(p->flags & PF_SUGID));
}

void kqueue_init() { kauth_listen_scope(KAUTH_SCOPE_PROCESS, kqueue_listener_cb); }

// With the process lock.
static void watch_process(struct knote* kn, proc* p)
{
    kn->object = p;
    // Forced whatever the caller asked for: these filters report things that happen, not a state
    // that lasts, so a delivered event must reset.
    kn->kev.flags |= EV_CLEAR;
    klist_insert(&p->knotes, kn);
}

static bool may_watch(proc* p)
{
    return kauth_authorize_process(curlwp->cred, KAUTH_PROCESS_KEVENT_FILTER, p) == 0;
}

static void filt_procdetach(struct knote* kn)
{
    // Exit drops its knotes under proc_lock, so one that is still attached has a process.
    mutex_guard tree(proc_lock);
    // True after exit has unlinked the knote, and from the start for a fork announcer. Neither is
    // on a list, so there is nothing to remove.
    if (kn->status & KN_DETACHED)
        return;
    auto* p = static_cast<proc*>(kn->object);
    mutex_guard held(p->lock);
    klist_remove(&p->knotes, kn);
}

// Signals.

static int filt_sigattach(struct knote* kn)
{
    mutex_guard held(curproc()->lock);
    watch_process(kn, curproc());
    return 0;
}

static int filt_signal(struct knote* kn, long hint)
{
    spin_guard held(kn->kq->lock);
    // The hint is the signal number with NOTE_SIGNAL added: NOTE_SIGNAL | 15 counts only for a
    // knote whose ident is 15. The data is thus the number of deliveries so far.
    if ((hint & NOTE_SIGNAL) && uintptr_t(hint & ~NOTE_SIGNAL) == kn->kev.ident)
        kn->kev.data++;
    return kn->kev.data != 0;
}

constinit const filterops sig_filtops = {
    .flags = FILTEROP_MPSAFE, .attach = filt_sigattach, .detach = filt_procdetach, .event = filt_signal};

// Processes.

static int filt_procattach(struct knote* kn)
{
    mutex_guard tree(proc_lock);
    proc* p = proc_find(kn->kev.ident);
    if (!p)
        return ESRCH;
    mutex_guard held(p->lock);
    if (!may_watch(p))
        return EACCES;
    // NOTE_CHILD is only for the fork code to report, so a caller cannot ask for it.
    kn->saved_fflags &= ~NOTE_CHILD;
    watch_process(kn, p);
    return 0;
}

static int filt_proc(struct knote* kn, long) { return kn->kev.fflags != 0; }

constinit const filterops proc_filtops = {
    .flags = FILTEROP_MPSAFE, .attach = filt_procattach, .detach = filt_procdetach, .event = filt_proc};

static void report(struct knote* kn, uint32_t events)
{
    spin_guard held(kn->kq->lock);
    kn->kev.fflags |= events;
    // Events left from an earlier report also activate the knote, even when this call adds none.
    if (kn->kev.fflags != 0)
        knote_activate_locked(kn);
}

void knote_proc_exec(proc* p)
{
    mutex_guard held(p->lock);
    // Signal knotes share the list, so the filter's operations tell them apart.
    for (struct knote* kn = p->knotes.first; kn; kn = kn->next_on_source)
        if (kn->ops == &proc_filtops)
            report(kn, kn->saved_fflags & NOTE_EXEC);
}

// Gives the queue of `kn` a knote that follows the child, and another that announces the child once.
static int knote_proc_fork_track(const struct knote* kn, const proc* parent, proc* child)
{
    kmem_ptr<struct knote> tracker(KM_NOSLEEP);
    kmem_ptr<struct knote> announcer(KM_NOSLEEP);
    if (!tracker || !announcer)
        return ENOMEM;

    tracker->charged = kn->charged;
    tracker->unlimited = kn->unlimited;
    tracker->kq = kn->kq;
    tracker->filter = kn->filter;
    tracker->ops = kn->ops;
    tracker->kev = {.ident = uintptr_t(child->pid),
                    .filter = kn->kev.filter,
                    .flags = kn->kev.flags | EV_ADD | EV_ENABLE | EV_CLEAR,
                    .fflags = 0,
                    .data = 0,
                    .udata = kn->kev.udata,
                    .pad = 0};
    *announcer = *tracker;
    // Set after the copy, so the announcer does not inherit the request. The tracker does,
    // NOTE_TRACK included, and will follow the child's own forks too.
    tracker->saved_fflags = kn->saved_fflags;
    tracker->saved_data = parent->pid;
    // The announcer is never put on the child's list; this makes filt_procdetach() leave it alone.
    announcer->status = KN_DETACHED;
    announcer->kev.flags |= EV_ONESHOT;
    announcer->kev.data = parent->pid;

    filedesc* fdp = kn->kq->fdp;
    mutex_guard table_held(fdp->lock);
    // A closing queue takes no new knotes. That is no tracking failure, and both allocations are
    // freed on return.
    if (kn->kq->closing)
        return 0;
    {
        mutex_guard held(child->lock);
        if (!may_watch(child))
            return EACCES;
        // Both count against the watcher's user, as the knote they come from does.
        if (!knote_charge(kn->charged, 2, kn->unlimited))
            return ENOMEM;
        // Nothing can fail from here on, so the charge and the list entry need no undoing.
        watch_process(tracker.get(), child);
    }
    knote_bucket(fdp, child->pid).push_front(announcer.get());
    knote_bucket(fdp, child->pid).push_front(tracker.release());
    kn->filter->refcnt += 2;
    report(announcer.release(), NOTE_CHILD);
    return 0;
}

void knote_proc_fork(proc* parent, proc* child)
{
    mutex_guard held(parent->lock);
    for (struct knote* kn = parent->knotes.first; kn; kn = kn->next_on_source) {
        if (kn->ops != &proc_filtops || (kn->status & KN_WILLDETACH))
            continue;
        uint32_t events = kn->saved_fflags & NOTE_FORK;
        if (kn->saved_fflags & NOTE_TRACK) {
            // In flux the knote, and with it its queue and its table, stay where they are.
            kn->influx++;
            {
                // Tracking takes the table's lock and the child's, so the parent's is dropped
                // meanwhile and held again before the loop reads the next link.
                mutex_released unlocked(parent->lock);
                if (knote_proc_fork_track(kn, parent, child) != 0)
                    events |= NOTE_TRACKERR;
            }
            kn->influx--;
        }
        report(kn, events);
    }
}

void knote_proc_exit(proc* p)
{
    // Needs proc_lock held, as filt_procdetach() relies on it. Each turn removes the head, signal
    // knotes included, until the list is empty.
    while (struct knote* kn = p->knotes.first) {
        klist_remove(&p->knotes, kn);
        spin_guard held(kn->kq->lock);
        kn->status |= KN_DETACHED;
        kn->kev.data = p->wait_status();
        kn->kev.flags |= EV_EOF | EV_ONESHOT;
        // Only the NOTE_EXIT bit depends on the request; the knote is activated with EV_EOF either
        // way.
        kn->kev.fflags |= kn->saved_fflags & NOTE_EXIT;
        knote_activate_locked(kn);
    }
}
