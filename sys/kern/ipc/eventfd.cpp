/*
 * Keeps a 64-bit counter behind a descriptor: a write adds to it, and a read takes the whole value
 * or, in semaphore mode, 1. do_eventfd hangs the counter on a new file, whose operations find it
 * again through the file's data. Readers sleep while the value is 0, writers while their addend
 * does not fit. Each success goes through announce, which wakes the sleepers, pollers and knotes
 * of the opposite side. One lock per counter covers the value, both sides and the restart count.
 */
#include "kern/ipc/eventfd.h"

#include "abi/eventfd.h"

#include "abi/filio.h"
#include "abi/stat.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "syscalls/eventfd.h"

namespace {

// Those who wait to read, or those who wait to write.
struct waiting_side {
    // Broadcast by the opposite side's operations and by a restart, so waking up proves nothing:
    // the sleeper tests its condition again.
    condvar changed;
    selinfo pollers;
    timespec last_use;
};

struct event_counter {
    mutex lock; // guards all below
    uint64_t value;
    bool semaphore;
    unsigned restarts; // a sleeper that sees this change has lost its descriptor, or may have
    waiting_side readers, writers;
    timespec birth;

    bool readable() const { return value != 0; }
    // Says that an addend of 1 would fit. A larger write may still have to wait.
    bool writable() const { return value < EVENTFD_MAX; }
};

} // namespace

// Sleeps once, with the counter's lock held on entry and on return. A result of 0 means only that
// something changed, so callers loop on their own condition. The restart count is read before the
// lock is given up in the wait, so a restart during the sleep shows as a difference.
static int await_change(const file* fp, event_counter* counter, waiting_side& side)
{
    if (fp->flags & FNONBLOCK)
        return EAGAIN;
    const unsigned restarts = counter->restarts;
    TRY(cv_wait_sig(&side.changed, &counter->lock));
    return counter->restarts == restarts ? 0 : ERESTART;
}

// Called with the counter's lock held. All sleepers are woken, since one read may make room for
// several writers. NOTE_SUBMIT tells filter_event that the lock is already taken.
static void announce(waiting_side& acting, waiting_side& other, int events)
{
    getnanotime(&acting.last_use);
    cv_broadcast(&other.changed);
    selnotify(&other.pollers, events, NOTE_SUBMIT);
}

static int eventfd_fop_read(file* fp, off_t*, uio* transfer, kauth_cred*, int)
{
    auto counter = fp->data_as<event_counter>();
    uint64_t taken;
    if (transfer->resid < sizeof(taken))
        return EINVAL;
    {
        mutex_guard held(counter->lock);
        while (!counter->readable())
            TRY(await_change(fp, counter, counter->readers));
        // With a value of 5, a semaphore gives 1 and keeps 4; a plain counter gives 5 and keeps 0.
        taken = counter->semaphore ? 1 : counter->value;
        counter->value -= taken;
        announce(counter->readers, counter->writers, POLLOUT);
    }
    // Copied from the local after the lock is released, as touching user memory may fault and
    // sleep.
    return uiomove(&taken, sizeof(taken), transfer);
}

static int eventfd_fop_write(file* fp, off_t*, uio* transfer, kauth_cred*, int)
{
    auto counter = fp->data_as<event_counter>();
    uint64_t addend;
    if (transfer->resid < sizeof(addend))
        return EINVAL;
    TRY(uiomove(&addend, sizeof(addend), transfer));

    // Otherwise the caller would take a failure for a partial write.
    scope_exit give_back([&] { transfer->resid += sizeof(addend); });
    // Such an addend could never fit, not even at 0, and the loop below would wait for good.
    if (addend > EVENTFD_MAX)
        return EINVAL;

    mutex_guard held(counter->lock);
    // The value never exceeds EVENTFD_MAX, so the subtraction cannot wrap, while a sum of value
    // and addend could. With room for 2, an addend of 3 waits.
    while (addend > EVENTFD_MAX - counter->value)
        TRY(await_change(fp, counter, counter->writers));
    counter->value += addend;
    // Adding 0 to a counter at 0 leaves nothing to read, so no poll events are passed then.
    announce(counter->writers, counter->readers, counter->readable() ? POLLIN | POLLRDNORM : 0);
    give_back.dismiss();
    return 0;
}

// FIONREAD yields the 8 bytes that a read would transfer, or 0, and not the counter's value.
// FIONWRITE yields 0, and FIONBIO is accepted with nothing to do here.
static int eventfd_ioctl(file* fp, ioctl_word command, void* data)
{
    if (command == FIONREAD || command == FIONWRITE)
        *static_cast<int*>(data) =
            command == FIONREAD && fp->data_as<event_counter>()->readable() ? sizeof(uint64_t) : 0;
    else if (command != FIONBIO)
        return EPASSON;
    return 0;
}

static int eventfd_fop_poll(file* fp, int events)
{
    auto counter = fp->data_as<event_counter>();
    // Registers the caller only for a side it asked about and found not ready. Test and
    // registration share one hold of the lock, so no change is missed between them. At value 0, a
    // poll for both directions registers with the readers and returns POLLOUT.
    auto poll_side = [&](waiting_side& side, bool ready, int wanted) {
        if (wanted && !ready)
            selrecord(curlwp, &side.pollers);
        return ready ? wanted : 0;
    };

    mutex_guard held(counter->lock);
    return poll_side(counter->readers, counter->readable(), events & (POLLIN | POLLRDNORM)) |
           poll_side(counter->writers, counter->writable(), events & POLLOUT);
}

static event_counter* counter_of(const struct knote* kn) { return static_cast<event_counter*>(kn->hook); }

static void eventfd_filt_read_detach(struct knote* kn)
{
    mutex_guard held(counter_of(kn)->lock);
    selremove_knote(&counter_of(kn)->readers.pollers, kn);
}

static void eventfd_filt_write_detach(struct knote* kn)
{
    mutex_guard held(counter_of(kn)->lock);
    selremove_knote(&counter_of(kn)->writers.pollers, kn);
}

// The counter's lock is held already when the hint says the event comes from a change of it.
static int filter_event(struct knote* kn, long hint, bool (event_counter::*ready)() const)
{
    event_counter* counter = counter_of(kn);
    // Both filters report the counter's value as data; only the readiness test differs.
    auto report = [&] {
        kn->kev.data = counter->value;
        return (counter->*ready)();
    };

    // Taking the lock here would deadlock against announce, which calls in with it held.
    if (hint == NOTE_SUBMIT)
        return report();
    mutex_guard held(counter->lock);
    return report();
}

static int eventfd_filt_read(struct knote* kn, long hint)
{
    return filter_event(kn, hint, &event_counter::readable);
}
static int eventfd_filt_write(struct knote* kn, long hint)
{
    return filter_event(kn, hint, &event_counter::writable);
}

static constexpr filterops eventfd_read_filterops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
    .detach = eventfd_filt_read_detach,
    .event = eventfd_filt_read,
};

static constexpr filterops eventfd_write_filterops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
    .detach = eventfd_filt_write_detach,
    .event = eventfd_filt_write,
};

static int eventfd_fop_kqfilter(file* fp, struct knote* kn)
{
    auto counter = fp->data_as<event_counter>();
    waiting_side* side;
    switch (kn->kev.filter) {
    case EVFILT_READ:
        kn->ops = &eventfd_read_filterops;
        side = &counter->readers;
        break;
    case EVFILT_WRITE:
        kn->ops = &eventfd_write_filterops;
        side = &counter->writers;
        break;
    default:
        return EINVAL;
    }
    // Set before the knote is recorded, because a change may run its filter from then on.
    kn->hook = counter;

    mutex_guard held(counter->lock);
    selrecord_knote(&side->pollers, kn);
    return 0;
}

static int eventfd_fop_stat(file* fp, struct stat* status)
{
    auto counter = fp->data_as<event_counter>();

    zero(*status);
    status->st_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    status->st_blksize = sizeof(counter->value);
    status->st_blocks = 1;
    status->st_uid = kauth_cred_geteuid(fp->cred);
    status->st_gid = kauth_cred_getegid(fp->cred);

    mutex_guard held(counter->lock);
    status->st_size = counter->value;
    status->st_atim = counter->readers.last_use;
    status->st_mtim = counter->writers.last_use;
    status->st_ctim = status->st_birthtim = counter->birth;
    return 0;
}

static void eventfd_fop_restart(file* fp)
{
    auto counter = fp->data_as<event_counter>();

    mutex_guard held(counter->lock);
    // Counted under the lock and before the broadcasts, so each woken sleeper sees the difference.
    // Both sides are woken, as either may have sleepers from this file.
    ++counter->restarts;
    cv_broadcast(&counter->readers.changed);
    cv_broadcast(&counter->writers.changed);
}

static int eventfd_fop_close(file* fp)
{
    // Takes ownership, so the counter goes away on return, after both poller lists are destroyed.
    kmem_ptr counter(static_cast<event_counter*>(std::exchange(fp->data, nullptr)));
    seldestroy(&counter->readers.pollers);
    seldestroy(&counter->writers.pollers);
    return 0;
}

static constexpr fileops eventfd_fileops = {
    .name = "eventfd",
    .read = eventfd_fop_read,
    .write = eventfd_fop_write,
    .ioctl = eventfd_ioctl,
    .poll = eventfd_fop_poll,
    .stat = eventfd_fop_stat,
    .close = eventfd_fop_close,
    .kqfilter = eventfd_fop_kqfilter,
    .restart = eventfd_fop_restart,
};

int do_eventfd(lwp* l, unsigned value, int flags, syscall_result& result)
{
    if (flags & ~(EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC))
        return EINVAL;

    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));

    auto counter = kmem_new<event_counter>();
    counter->value = value;
    counter->semaphore = flags & EFD_SEMAPHORE;
    cv_init(&counter->readers.changed, "efdread");
    cv_init(&counter->writers.changed, "efdwrite");
    getnanotime(&counter->birth);

    // EFD_NONBLOCK goes in unconverted, so it has to be the same bit as FNONBLOCK, which
    // await_change tests.
    fp->flags = FREAD | FWRITE | (flags & EFD_NONBLOCK);
    fp->type = DTYPE_EVENTFD;
    fp->ops = &eventfd_fileops;
    fp->data = counter;
    fd_set_exclose(l, fd, flags & EFD_CLOEXEC);
    // Comes last: from here other threads can use the descriptor, and the file must be complete.
    fd_affix(l->process, fp, fd);
    result = fd;
    return 0;
}

int sys_eventfd(lwp* l, const sys_eventfd_args& args, syscall_result& result)
{
    return do_eventfd(l, args.value, args.flags, result);
}
