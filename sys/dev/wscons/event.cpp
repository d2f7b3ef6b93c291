#include "dev/wscons/event.h"

#include "abi/filio.h"
#include "abi/tty.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/event.h"
#include "kern/fd/uio.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/proc.h"
#include "kern/sched/softint.h"
#include "kern/signal/signal.h"
#include "kern/sync/sleepq.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"

static int wsevent_default_version = WSEVENT_VERSION;

SYSCTL_SETUP(sysctl_wsevent_setup)
{
    sysctl_dir(log, {CTL_HW})
        .node("wsevent", nullptr)
        .value("default_version", "Set default event version for compatibility", &wsevent_default_version,
               {.flags = SYSCTL_F_READWRITE});
}

static unsigned queued(const wsevent_queue* queue) { return (queue->put - queue->get) % WSEVENT_SLOTS; }

static size_t record_size(const wsevent_queue* queue)
{
    return queue->version == WSEVENT_VERSION ? sizeof(wsevent_record) : sizeof(wsevent_record50);
}

// With proc_lock. The descriptor may have outlived the process that opened it.
static proc* living_opener(const wsevent_queue* queue)
{
    proc* p = proc_find(queue->opener_id);
    return p == queue->opener ? p : nullptr;
}

static void wsevent_intr(void* arg)
{
    const auto* queue = static_cast<const wsevent_queue*>(arg);
    if (!queue->async)
        return;
    mutex_guard held(proc_lock);
    if (proc* p = living_opener(queue))
        psignal(p, SIGIO);
}

void wsevent_init(wsevent_queue* queue, proc* opener)
{
    mutex_guard held(queue->read_lock);
    if (queue->ring)
        return;
    queue->version = wsevent_default_version ? WSEVENT_VERSION : WSEVENT_VERSION_50;
    queue->get = queue->put = 0;
    selinit(&queue->sel);
    queue->opener = opener;
    queue->opener_id = opener->pid;
    queue->softint = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, wsevent_intr, queue);
    queue->ring = kmem_new_array<wsevent_record>(WSEVENT_SLOTS);
}

void wsevent_fini(wsevent_queue* queue)
{
    mutex_guard held(queue->read_lock);
    if (!queue->ring)
        return;
    kmem_delete_array(std::exchange(queue->ring, nullptr), WSEVENT_SLOTS);
    queue->async = false;
    wakeup(queue);
    seldestroy(&queue->sel);
    if (queue->softint)
        softint_disestablish(queue->softint);
}

void wsevent_wakeup(wsevent_queue* queue)
{
    selnotify(&queue->sel, 0, 0);
    if (std::exchange(queue->wanted, false))
        wakeup(queue);
    if (queue->async && queue->softint)
        softint_schedule(queue->softint);
}

int wsevent_inject(wsevent_queue* queue, const wsevent* events, size_t count)
{
    spl_guard blocked(IPL_VM);
    if (count > WSEVENT_SLOTS - 1 - queued(queue))
        return ENOSPC;
    timespec now;
    getnanotime(&now);
    for (size_t i = 0; i < count; i++) {
        queue->ring[queue->put] = {events[i].type, events[i].value, now.tv_sec, now.tv_nsec, 0};
        queue->put = (queue->put + 1) % WSEVENT_SLOTS;
    }
    wsevent_wakeup(queue);
    return 0;
}

// Reading

static int wsevent_copyout_events(const wsevent_record* events, size_t count, uio* io, int version)
{
    switch (version) {
    case WSEVENT_VERSION:
        return uiomove(events, count * sizeof *events, io);
    case WSEVENT_VERSION_50:
        return wscons_copyout_events_50_hook.call_or(EINVAL, events, count, io);
    default:
        panic("%s: unknown version %d", __func__, version);
    }
}

static int wait_for_events(wsevent_queue* queue, int ioflags)
{
    spl_guard blocked(IPL_VM);
    while (queue->ring && queued(queue) == 0) {
        if (ioflags & VIO_NDELAY)
            return EWOULDBLOCK;
        queue->wanted = true;
        TRY(tsleep(queue, SLEEP_CATCH, "wsevent_read", 0));
    }
    return queue->ring ? 0 : EIO;
}

// As many as are wanted and lie together in the ring. They count as read even if the last is cut short, or
// the copy fails.
static int copy_run(wsevent_queue* queue, uio* io)
{
    const size_t together = min(queued(queue), WSEVENT_SLOTS - queue->get);
    const size_t count = min(together, howmany(io->resid, record_size(queue)));
    const int error = wsevent_copyout_events(&queue->ring[queue->get], count, io, queue->version);
    queue->get = (queue->get + count) % WSEVENT_SLOTS;
    return error;
}

int wsevent_read(wsevent_queue* queue, uio* io, int ioflags)
{
    if (io->resid < record_size(queue))
        return EMSGSIZE;
    for (;;) {
        TRY(wait_for_events(queue, ioflags));
        mutex_guard held(queue->read_lock);
        if (!queue->ring || queued(queue) == 0)
            continue; // somebody else had the lock first
        TRY(copy_run(queue, io));
        return queue->get == 0 ? copy_run(queue, io) : 0;
    }
}

int wsevent_poll(wsevent_queue* queue, int events, lwp* l)
{
    const int readable = events & (POLLIN | POLLRDNORM);
    spl_guard blocked(IPL_VM);
    if (!readable || queued(queue) != 0)
        return readable;
    selrecord(l, &queue->sel);
    return 0;
}

static void filt_wseventrdetach(struct knote* kn)
{
    spl_guard blocked(IPL_VM);
    selremove_knote(&static_cast<wsevent_queue*>(kn->hook)->sel, kn);
}

static int filt_wseventread(struct knote* kn, long)
{
    const auto* queue = static_cast<const wsevent_queue*>(kn->hook);
    kn->kev.data = queued(queue) * record_size(queue);
    return kn->kev.data != 0;
}

static constexpr filterops wsevent_filtops = {
    .flags = FILTEROP_ISFD,
    .detach = filt_wseventrdetach,
    .event = filt_wseventread,
};

int wsevent_kqfilter(wsevent_queue* queue, struct knote* kn)
{
    if (kn->kev.filter != EVFILT_READ)
        return EINVAL;
    kn->ops = &wsevent_filtops;
    kn->hook = queue;
    spl_guard blocked(IPL_VM);
    selrecord_knote(&queue->sel, kn);
    return 0;
}

// Requests

int wsevent_setversion(wsevent_queue* queue, int version)
{
    if (!queue || unsigned(version) > WSEVENT_VERSION)
        return EINVAL;
    mutex_guard held(queue->read_lock);
    spl_guard blocked(IPL_VM);
    if (std::exchange(queue->version, version) != version)
        queue->get = queue->put = 0;
    return 0;
}

// The signal always goes to the opener, so only names for that process are accepted.
static int check_owner(const wsevent_queue* queue, ioctl_word cmd, int id)
{
    mutex_guard held(proc_lock);
    const proc* p = living_opener(queue);
    if (!p)
        return EPERM;
    const bool same = cmd == TIOCSPGRP ? id == p->pgrp->id : id == -p->pgrp->id || id == p->pid;
    return same ? 0 : EPERM;
}

int wsevent_ioctl(wsevent_queue* queue, ioctl_word cmd, const void* data)
{
    const int* value = static_cast<const int*>(data);
    switch (cmd) {
    case FIONBIO:
        return 0;
    case FIOASYNC:
        if (!queue)
            return EINVAL;
        queue->async = *value != 0;
        return 0;
    case FIOSETOWN:
    case TIOCSPGRP:
        return queue ? check_owner(queue, cmd, *value) : EINVAL;
    default:
        return EPASSON;
    }
}
