// Event queues as open files, and kevent: applying changes and collecting events.

#include "kern/fd/kqueue.h"

#include "abi/stat.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/default_ops.h"
#include "lib/format.h"
#include "lib/string.h"
#include "syscalls/event.h"
#include "uvm/uvm.h"

// Changes and events cross to and from user space this many at a time.
static constexpr size_t CHUNK = 8;

// The caller's event list.
struct event_sink {
    const kevent_ops* ops;
    user_ptr<void> events;
    size_t room;
    size_t written = 0;

    int put(const struct kevent* from, size_t count)
    {
        TRY(ops->put_events(ops->context, from, events, written, count));
        written += count;
        room -= count;
        return 0;
    }

    // Whether the next `count` records can be written, so that events that cannot be handed over are not
    // taken off their knotes. Memory is writable page by page: one byte of each page that the records reach
    // is written back with what it holds.
    int probe(size_t count) const
    {
        const vaddr_t start = events.address() + written * ops->record_size;
        const vaddr_t end = start + count * ops->record_size;
        if (end < start)
            return EFAULT;
        for (vaddr_t at = start; at < end; at = trunc_page(at) + PAGE_SIZE) {
            uint8_t held;
            TRY(ufetch_8(user_ptr<const void>(at), &held));
            TRY(ustore_8(user_ptr<void>(at), held));
        }
        return 0;
    }
};

// Collecting events.

enum class harvest { nothing, event, last_event };

// With the table's lock and the queue's. Takes a knote off the queue and, if its event still holds, reports
// it.
static harvest harvest_knote(struct knote* kn, struct kevent* out)
{
    kqueue* kq = kn->kq;
    knote_dequeue(kn);
    const uint32_t flags = kn->kev.flags;

    if (!(flags & EV_ONESHOT)) {
        kn->status |= KN_BUSY;
        mutex_spin_exit(&kq->lock);
        mutex_enter(&kn->ops_lock);
        const bool ready = kn->ops->event(kn, 0);
        mutex_exit(&kn->ops_lock);
        mutex_spin_enter(&kq->lock);
        kn->status &= ~KN_BUSY;

        // Activated again meanwhile: it is reported from its new place.
        if (kn->status & KN_QUEUED)
            return harvest::nothing;
        if (!ready) {
            kn->status &= ~KN_ACTIVE;
            return harvest::nothing;
        }
    }

    if (!(kn->ops->flags & FILTEROP_ISFD) && kn->ops->touch)
        kn->ops->touch(kn, out, touch_type::report);
    else
        *out = kn->kev;

    if (kn->kev.flags & EV_ONESHOT) {
        kn->status |= KN_WILLDETACH;
        return harvest::last_event;
    }
    if (flags & EV_CLEAR) {
        kn->kev.data = 0;
        kn->kev.fflags = 0;
    }
    if (flags & EV_DISPATCH)
        kn->status |= KN_DISABLED;
    if (flags & (EV_CLEAR | EV_DISPATCH)) {
        kn->status &= ~KN_ACTIVE;
    } else {
        kn->status |= KN_QUEUED;
        kq->pending.push_back(kn);
        kq->count++;
    }
    return harvest::event;
}

// Fills `batch` from the knotes ahead of the marker. Returns fewer than `wanted` only at the marker.
static size_t harvest_batch(kqueue* kq, const struct knote* marker, struct kevent* batch, size_t wanted)
{
    mutex_guard table_held(kq->fdp->lock);
    size_t count = 0;
    while (count < wanted) {
        mutex_spin_enter(&kq->lock);
        struct knote* kn = kq->pending.find(
            [&](const struct knote* next) { return next == marker || !(next->status & KN_MARKER); });
        // A knote in flux cannot be detached, which reporting it may call for.
        const bool in_flux = kn->influx != 0;
        const harvest outcome = kn == marker || in_flux ? harvest::nothing : harvest_knote(kn, &batch[count]);
        mutex_spin_exit(&kq->lock);

        if (kn == marker)
            break;
        if (in_flux)
            kpause("kqflux", false, 1, &kq->fdp->lock);
        if (outcome == harvest::last_event)
            knote_detach(kq->fdp, kn);
        count += outcome != harvest::nothing;
    }
    return count;
}

// One pass over what is pending now. The marker keeps it from meeting the level-triggered knotes again.
static int collect_pending(kqueue* kq, event_sink* sink, struct kevent* batch)
{
    // Another thread unmapping or protecting the list between a batch's probe and its copy would lose the
    // batch: the map's writers wait until the pass is done.
    map_writers_held_off list_held(&curproc()->vmspace->map);
    struct knote marker {};
    marker.kq = kq;
    marker.status = KN_MARKER;
    {
        spin_guard held(kq->lock);
        kq->pending.push_back(&marker);
    }
    scope_exit unmark([&] {
        spin_guard held(kq->lock);
        kq->pending.remove(&marker);
    });

    size_t count, wanted;
    do {
        // Only records that may be filled are tried. A list that ends in memory that cannot be written
        // returns what it holds; the error is for a call that could hand over nothing.
        wanted = min(min(CHUNK, sink->room), size_t{max(atomic_load_relaxed(&kq->count), 1u)});
        if (const int error = sink->probe(wanted)) {
            sink->room = 0;
            return sink->written != 0 ? 0 : error;
        }
        count = harvest_batch(kq, &marker, batch, wanted);
        if (count != 0)
            TRY(sink->put(batch, count));
    } while (count == wanted && sink->room != 0);
    return 0;
}

// EWOULDBLOCK when the time has run out. `restarts` is the queue's count of restarts when the scan began.
static int wait_for_pending(kqueue* kq, timespec* timeout, timespec* start, unsigned restarts)
{
    spin_guard held(kq->lock);
    while (kq->count == 0) {
        const int ticks = timeout && time_is_set(*timeout) ? gettimeleft(timeout, start) : 0;
        if (timeout && ticks <= 0)
            return EWOULDBLOCK;
        if (int error = cv_timedwait_sig(&kq->cv, &kq->lock, ticks))
            return error == ERESTART ? EINTR : error;
        // Let go of the descriptor, so that its close can finish.
        if (kq->count == 0 && kq->restarts != restarts)
            return ERESTART;
    }
    return 0;
}

static int kqueue_scan(kqueue* kq, event_sink* sink, timespec* timeout, struct kevent* batch)
{
    timespec start;
    if (sink->room == 0)
        return 0;
    if (timeout && inittimeleft(timeout, &start) != 0)
        return EINVAL;
    const unsigned restarts = atomic_load_relaxed(&kq->restarts);
    while (sink->written == 0) {
        if (int error = wait_for_pending(kq, timeout, &start, restarts))
            return error == EWOULDBLOCK ? 0 : error;
        TRY(collect_pending(kq, sink, batch));
    }
    return 0;
}

static int apply_change(kqueue* kq, struct kevent* change, event_sink* sink, bool* stop)
{
    change->flags &= ~EV_SYSFLAGS;
    const int error = kqueue_register(kq, change);
    if (error == 0 && !(change->flags & EV_RECEIPT))
        return 0;
    if (sink->room == 0) {
        *stop = true;
        return error;
    }
    change->flags = EV_ERROR;
    change->data = error;
    return sink->put(change, 1);
}

int kevent1(size_t* result, int fd, user_ptr<const void> changes, size_t change_count, user_ptr<void> events,
            size_t event_count, user_ptr<const void> user_timeout, const kevent_ops* ops)
{
    fd_ref fp(fd);
    if (!fp || fp->type != DTYPE_KQUEUE)
        return EBADF;
    kqueue* kq = fp->data_as<kqueue>();
    timespec timeout;
    if (user_timeout)
        TRY(ops->fetch_timeout(user_timeout, &timeout));

    event_sink sink = {.ops = ops, .events = events, .room = event_count};
    struct kevent batch[CHUNK];
    bool stop = false;
    for (size_t index = 0; index < change_count && !stop; index++) {
        if (index % CHUNK == 0)
            TRY(ops->fetch_changes(ops->context, changes, batch, index, min(CHUNK, change_count - index)));
        TRY(apply_change(kq, &batch[index % CHUNK], &sink, &stop));
    }
    if (sink.written == 0)
        TRY(kqueue_scan(kq, &sink, user_timeout ? &timeout : nullptr, batch));
    *result = sink.written;
    return 0;
}

static int kevent_fetch_timeout(user_ptr<const void> from, timespec* to)
{
    return copyin(from, to, sizeof(*to));
}

static int kevent_fetch_changes(void*, user_ptr<const void> changes, struct kevent* to, size_t index,
                                size_t count)
{
    return copyin(changes.cast<const struct kevent>() + index, to, count * sizeof(*to));
}

static int kevent_put_events(void*, const struct kevent* from, user_ptr<void> events, size_t index,
                             size_t count)
{
    return copyout(from, events.cast<struct kevent>() + index, count * sizeof(*from));
}

constinit const kevent_ops kevent_native_ops = {.context = nullptr,
                                                .fetch_timeout = kevent_fetch_timeout,
                                                .fetch_changes = kevent_fetch_changes,
                                                .put_events = kevent_put_events,
                                                .record_size = sizeof(struct kevent)};

int sys___kevent50(lwp*, const sys___kevent50_args& args, syscall_result& result)
{
    size_t count;
    TRY(kevent1(&count, args.fd, args.changes, args.change_count, args.events, args.event_count, args.timeout,
                &kevent_native_ops));
    result = count;
    return 0;
}

// The queue as a file.

static int kqueue_poll(file* fp, int events)
{
    kqueue* kq = fp->data_as<kqueue>();
    events &= POLLIN | POLLRDNORM;
    if (events == 0)
        return 0;
    spin_guard held(kq->lock);
    if (kq->count != 0)
        return events;
    selrecord(curlwp, &kq->sel);
    return 0;
}

static int kqueue_stat(file* fp, struct stat* st)
{
    zero(*st);
    st->st_size = fp->data_as<kqueue>()->count;
    st->st_blksize = sizeof(struct kevent);
    st->st_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    st->st_blocks = 1;
    st->st_uid = kauth_cred_geteuid(fp->cred);
    st->st_gid = kauth_cred_getegid(fp->cred);
    return 0;
}

static void kqueue_restart(file* fp)
{
    kqueue* kq = fp->data_as<kqueue>();
    spin_guard held(kq->lock);
    ++kq->restarts;
    cv_broadcast(&kq->cv);
}

static int kqueue_close(file* fp)
{
    auto* kq = static_cast<kqueue*>(std::exchange(fp->data, nullptr));
    fp->type = DTYPE_NONE;
    kqueue_detach_all(kq);
    seldestroy(&kq->sel);
    kmem_delete(kq);
    return 0;
}

static constexpr fileops kqueueops = {
    .name = "kqueue",
    .read = enxio,
    .write = enxio,
    .ioctl = kfilter_ioctl,
    .fcntl = enoioctl,
    .poll = kqueue_poll,
    .stat = kqueue_stat,
    .close = kqueue_close,
    .kqfilter = kqueue_kqfilter,
    .restart = kqueue_restart,
};

static int kqueue1(lwp* l, int flags, syscall_result& result)
{
    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));

    auto* kq = kmem_new<kqueue>();
    mutex_init(&kq->lock, MUTEX_DEFAULT, IPL_SCHED);
    cv_init(&kq->cv, "kqueue");
    kq->fdp = l->fd;

    fp->flags = FREAD | FWRITE | (flags & (FNONBLOCK | FNOSIGPIPE));
    fp->type = DTYPE_KQUEUE;
    fp->ops = &kqueueops;
    fp->data = kq;
    fd_set_exclose(l, fd, flags & O_CLOEXEC);
    fd_affix(l->process, fp, fd);
    result = fd;
    return 0;
}

int sys_kqueue(lwp* l, const sys_kqueue_args&, syscall_result& result) { return kqueue1(l, 0, result); }

int sys_kqueue1(lwp* l, const sys_kqueue1_args& args, syscall_result& result)
{
    return kqueue1(l, args.flags, result);
}

void kqueue_printit(kqueue* kq, bool full, void (*print)(const char*, ...))
{
    static constexpr char status_bits[] =
        "\020\1ACTIVE\2QUEUED\3DISABLED\4DETACHED\5MARKER\6BUSY\7WILLDETACH";

    print("kqueue %p (restart=%d count=%u):\n", kq, kq->restarts, kq->count);
    if (!full)
        return;
    print("  Queued knotes:\n");
    unsigned count = 0;
    for (const struct knote* kn : kq->pending) {
        char status[sizeof(status_bits) + 16];
        snprintb(status, sizeof(status), status_bits, kn->status);
        print("    knote %p: kq=%p status=%s\n", kn, kn->kq, status);
        print("      id=0x%lx (%lu) filter=%d\n", kn->kev.ident, kn->kev.ident, kn->kev.filter);
        if (kn->kq != kq)
            print("      !!! kn->kn_kq != kq\n");
        count += !(kn->status & KN_MARKER);
    }
    if (count != kq->count)
        print("  !!! count(%u) != KQ_COUNT(%u)\n", count, kq->count);
}
