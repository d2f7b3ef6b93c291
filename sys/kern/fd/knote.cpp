// Knotes: registering them, activating them, and detaching them from their queue and their source.

#include "kern/alloc/kmem.h"
#include "kern/fd/kqueue.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/proc/resource.h"
#include "kern/proc/uidinfo.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "lib/atomic.h"
#include "lib/default_ops.h"

static bool is_descriptor_knote(const struct knote* kn) { return kn->ops->flags & FILTEROP_ISFD; }

// The sources' lists.

static constexpr filterops nop_filtops = {.flags = FILTEROP_MPSAFE, .detach = voidop, .event = nullop};

// A descriptor whose source has gone stays ready at end of file, as a pipe does once its writer has left, so
// that a program waiting on it wakes and learns it.
static int filt_gone(struct knote*, long) { return 1; }
static constexpr filterops gone_fd_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = voidop, .event = filt_gone};

void klist_insert(klist* list, struct knote* kn) { kn->next_on_source = std::exchange(list->first, kn); }

bool klist_remove(klist* list, struct knote* kn)
{
    struct knote** link = &list->first;
    while (*link != kn)
        link = &(*link)->next_on_source;
    *link = kn->next_on_source;
    return list->empty();
}

void klist_fini(klist* list)
{
    while (struct knote* kn = list->first) {
        // Whoever holds the lock may be about to free the knote, so never sleep on it.
        if (!mutex_tryenter(&kn->ops_lock)) {
            kpause("klist", false, 1, nullptr);
            continue;
        }
        list->first = kn->next_on_source;
        if (is_descriptor_knote(kn)) {
            kn->ops = &gone_fd_filtops;
            spin_guard held(kn->kq->lock);
            kn->kev.flags |= EV_EOF;
            kn->kev.data = 0;
            knote_activate_locked(kn);
        } else {
            kn->ops = &nop_filtops;
        }
        mutex_exit(&kn->ops_lock);
    }
}

// Activation.

// Tells those who watch the queue itself. They may be queues with watchers of their own, to any depth, so
// only the outermost call does the work, in a loop. The caller's queue lock keeps everybody else out.
static void announce(kqueue* kq)
{
    static constinit slist<kqueue, &kqueue::announce_link> waiting;
    static bool running;

    if (!std::exchange(kq->announcing, true))
        waiting.push_front(kq);
    if (std::exchange(running, true))
        return;
    while (kqueue* next = waiting.pop_front()) {
        next->announcing = false;
        selnotify(&next->sel, 0, NOTE_SUBMIT);
    }
    running = false;
}

void knote_activate_locked(struct knote* kn)
{
    if (kn->status & KN_WILLDETACH)
        return;
    kn->status |= KN_ACTIVE;
    if (kn->status & (KN_QUEUED | KN_DISABLED))
        return;
    kqueue* kq = kn->kq;
    kn->status |= KN_QUEUED;
    kq->pending.push_back(kn);
    kq->count++;
    cv_broadcast(&kq->cv);
    announce(kq);
}

void knote_dequeue(struct knote* kn)
{
    if (!(kn->status & KN_QUEUED))
        return;
    kn->status &= ~KN_QUEUED;
    kn->kq->pending.remove(kn);
    kn->kq->count--;
}

static void knote_activate(struct knote* kn)
{
    spin_guard held(kn->kq->lock);
    knote_activate_locked(kn);
}

void knote(klist* list, long hint)
{
    // The event operation may take its knote off the list.
    for (struct knote *kn = list->first, *next; kn; kn = next) {
        next = kn->next_on_source;
        if (kn->ops->event(kn, hint))
            knote_activate(kn);
    }
}

void knote_set_eof(struct knote* kn, uint32_t extra_flags)
{
    spin_guard held(kn->kq->lock);
    kn->kev.flags |= EV_EOF | extra_flags;
}

void knote_clear_eof(struct knote* kn)
{
    spin_guard held(kn->kq->lock);
    kn->kev.flags &= ~EV_EOF;
}

// Detaching.

static knote_owner_list& owner_list(const filedesc* fdp, const struct knote* kn)
{
    return is_descriptor_knote(kn) ? fdp->slots[kn->kev.ident]->knotes : knote_bucket(fdp, kn->kev.ident);
}

// With the table's lock.
static void knote_destroy(filedesc* fdp, struct knote* kn)
{
    owner_list(fdp, kn).remove(kn);
    {
        spin_guard held(kn->kq->lock);
        knote_dequeue(kn);
    }
    kn->filter->refcnt--;
    // This table need not be the current one, which rules fd_putfile() out.
    if (is_descriptor_knote(kn)) {
        fdfile* ff = fdp->slots[kn->kev.ident];
        ff->refcnt--;
        cv_broadcast(&ff->closing);
    }
    if (kn->charged)
        atomic_add(&kn->charged->knote_count, -1);
    kmem_delete(kn);
}

bool knote_detach(filedesc* fdp, struct knote* kn)
{
    kqueue* kq = kn->kq;
    mutex_spin_enter(&kq->lock);
    kn->status |= KN_WILLDETACH;
    knote_dequeue(kn);
    const bool in_flux = kn->influx != 0;
    mutex_spin_exit(&kq->lock);

    if (in_flux) {
        // Its user needs the table's lock. Both knote and queue may be gone by the time this returns.
        kpause("kqflux", false, 1, &fdp->lock);
        return false;
    }
    {
        mutex_guard held(kn->ops_lock);
        kn->ops->detach(kn);
    }
    knote_destroy(fdp, kn);
    return true;
}

void knote_fdclose(int fd)
{
    filedesc* fdp = curlwp->fd;
    mutex_guard held(fdp->lock);
    while (struct knote* kn = fdp->slots[fd]->knotes.first())
        knote_detach(fdp, kn);
}

static void detach_from(knote_owner_list& knotes, kqueue* kq)
{
    while (struct knote* kn = knotes.find([&](const struct knote* candidate) { return candidate->kq == kq; }))
        knote_detach(kq->fdp, kn);
}

void kqueue_detach_all(kqueue* kq)
{
    filedesc* fdp = kq->fdp;
    mutex_guard held(fdp->lock);
    kq->closing = true;
    for (int fd = 0; fd <= fdp->last_knote_fd; fd++)
        if (fdfile* ff = fdp->slots[fd])
            detach_from(ff->knotes, kq);
    for (unsigned bucket = 0; fdp->knote_hash && bucket < KNOTE_HASH_SIZE; bucket++)
        detach_from(fdp->knote_hash[bucket], kq);
}

// Registration. All of these run with the table's lock.

static struct knote* find_knote(const kqueue* kq, const kfilter* filter, uintptr_t ident)
{
    const filedesc* fdp = kq->fdp;
    const bool on_descriptor = filter->ops->flags & FILTEROP_ISFD;
    if (!on_descriptor && !fdp->knote_hash)
        return nullptr;
    const knote_owner_list& knotes = on_descriptor ? fdp->slots[ident]->knotes : knote_bucket(fdp, ident);
    return knotes.find([&](const struct knote* kn) {
        return kn->kq == kq && kn->filter == filter && kn->kev.ident == ident;
    });
}

// How many notes one user may have registered, unless privileged; each costs a little kernel memory that
// is not otherwise bounded.
static int knote_user_max = 16384;

// Whoever may pass resource limits may pass this one. Asked before the table's lock is taken, and only where
// the answer counts: at the limit, or for a knote that tracks new children, which adds knotes later.
static bool may_pass_knote_limit(const uidinfo* user, const struct kevent* change)
{
    lwp* l = curlwp;
    const bool tracks = change->filter == EVFILT_PROC && (change->fflags & NOTE_TRACK);
    return (user->knote_count >= knote_user_max || tracks) &&
           kauth_authorize_process(l->cred, KAUTH_PROCESS_RLIMIT, l->process, KAUTH_PROCESS_RLIMIT_BYPASS,
                                   nullptr, RLIMIT_NOFILE) == 0;
}

bool knote_charge(uidinfo* user, int count, bool unlimited)
{
    if (!user)
        return true;
    if (atomic_add_nv(&user->knote_count, count) > knote_user_max && !unlimited) {
        atomic_add(&user->knote_count, -count);
        return false;
    }
    return true;
}

static int add_knote(kqueue* kq, kfilter* filter, const struct kevent* change, uidinfo* user, bool unlimited,
                     struct knote** added)
{
    // The touch operation runs under a spin lock, which only the built-in filters are written for.
    if (filter->ops->touch && filter->ops != &timer_filtops && filter->ops != &user_filtops)
        return ENOTSUP;
    if (!knote_charge(user, 1, unlimited))
        return ENOMEM;

    filedesc* fdp = kq->fdp;
    auto* kn = kmem_new<struct knote>();
    kn->charged = user;
    kn->unlimited = unlimited;
    kn->kq = kq;
    kn->filter = filter;
    kn->ops = filter->ops;
    kn->kev = {.ident = change->ident,
               .filter = change->filter,
               .flags = change->flags,
               .fflags = 0,
               .data = 0,
               .udata = change->udata,
               .pad = 0};
    kn->saved_fflags = change->fflags;
    kn->saved_data = change->data;

    if (is_descriptor_knote(kn)) {
        fdfile* ff = fdp->slots[change->ident];
        ff->refcnt++;
        kn->object = ff->file;
        fdp->last_knote_fd = max<int>(fdp->last_knote_fd, change->ident);
    } else if (!fdp->knote_hash) {
        fdp->knote_hash = kmem_new_array<knote_owner_list>(KNOTE_HASH_SIZE);
    }
    owner_list(fdp, kn).push_front(kn);
    filter->refcnt++;

    mutex_enter(&kn->ops_lock);
    const int error = kn->ops->attach(kn);
    mutex_exit(&kn->ops_lock);
    if (error != 0)
        knote_destroy(fdp, kn);
    *added = kn;
    return error;
}

static int modify_knote(struct knote* kn, const struct kevent* change)
{
    mutex_guard ops_held(kn->ops_lock);
    spin_guard held(kn->kq->lock);
    kn->kev.udata = change->udata;
    if (!is_descriptor_knote(kn) && kn->ops->touch) {
        struct kevent copy = *change;
        return kn->ops->touch(kn, &copy, touch_type::change);
    }
    kn->saved_fflags = change->fflags;
    kn->saved_data = change->data;
    return 0;
}

// Applies the enable and disable flags, and queues the knote if its event holds already.
static void evaluate_knote(struct knote* kn, uint32_t flags)
{
    mutex_guard ops_held(kn->ops_lock);
    const bool ready = kn->ops->event(kn, 0);

    spin_guard held(kn->kq->lock);
    if (flags & EV_ENABLE) {
        kn->status &= ~KN_DISABLED;
    } else if (flags & EV_DISABLE) {
        kn->status |= KN_DISABLED;
        knote_dequeue(kn);
    }
    if (ready || (kn->status & KN_ACTIVE))
        knote_activate_locked(kn);
}

int kqueue_register(kqueue* kq, const struct kevent* change)
{
    uidinfo* user = uid_find(kauth_cred_geteuid(curlwp->cred));
    const bool unlimited = may_pass_knote_limit(user, change);
    rw_guard registry(kqueue_filter_lock, RW_READER);
    kfilter* filter = kfilter_by_number(change->filter);
    if (!filter || !filter->ops)
        return EINVAL;

    filedesc* fdp = kq->fdp;
    mutex_guard held(fdp->lock);
    struct knote* kn;
    do {
        if (filter->ops->flags & FILTEROP_ISFD) {
            if (const fdfile* ff = fdp->slot(change->ident); !ff || !ff->file)
                return EBADF;
        }
        kn = find_knote(kq, filter, change->ident);
        if (kn && (change->flags & EV_DELETE) && knote_detach(fdp, kn))
            return 0;
    } while (kn && (change->flags & EV_DELETE));

    if (kn)
        TRY(modify_knote(kn, change));
    else if (change->flags & EV_ADD)
        TRY(add_knote(kq, filter, change, user, unlimited, &kn));
    else
        return ENOENT;
    evaluate_knote(kn, change->flags);
    return 0;
}

SYSCTL_SETUP(sysctl_knote_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .value("knote_user_max", "Maximum number of kqueue notes that one unprivileged user may hold",
               &knote_user_max, {.flags = SYSCTL_F_READWRITE});
}
