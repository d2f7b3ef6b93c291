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
    bool writable() const { return value < EVENTFD_MAX; }
};

} // namespace

static int await_change(const file* fp, event_counter* counter, waiting_side& side)
{
    if (fp->flags & FNONBLOCK)
        return EAGAIN;
    const unsigned restarts = counter->restarts;
    TRY(cv_wait_sig(&side.changed, &counter->lock));
    return counter->restarts == restarts ? 0 : ERESTART;
}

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
        taken = counter->semaphore ? 1 : counter->value;
        counter->value -= taken;
        announce(counter->readers, counter->writers, POLLOUT);
    }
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
    if (addend > EVENTFD_MAX)
        return EINVAL;

    mutex_guard held(counter->lock);
    while (addend > EVENTFD_MAX - counter->value)
        TRY(await_change(fp, counter, counter->writers));
    counter->value += addend;
    announce(counter->writers, counter->readers, counter->readable() ? POLLIN | POLLRDNORM : 0);
    give_back.dismiss();
    return 0;
}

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
    auto poll_side = [&](waiting_side& side, bool ready, int wanted) {
        if (wanted && !ready)
            selrecord(curlwp, &side.pollers);
        return ready ? wanted : 0;
    };

    mutex_guard held(counter->lock);
    return poll_side(counter->readers, counter->readable(), events & (POLLIN | POLLRDNORM)) |
           poll_side(counter->writers, counter->writable(), events & POLLOUT);
}

static selinfo* pollers_of(const struct knote* kn)
{
    auto counter = static_cast<event_counter*>(kn->hook);
    return &(kn->kev.filter == EVFILT_READ ? counter->readers : counter->writers).pollers;
}

static void eventfd_filt_detach(struct knote* kn)
{
    mutex_guard held(static_cast<event_counter*>(kn->hook)->lock);
    selremove_knote(pollers_of(kn), kn);
}

static int eventfd_filt_event(struct knote* kn, long hint)
{
    auto counter = static_cast<event_counter*>(kn->hook);
    auto ready = [&] {
        kn->kev.data = counter->value;
        return kn->kev.filter == EVFILT_READ ? counter->readable() : counter->writable();
    };

    if (hint == NOTE_SUBMIT)
        return ready();
    mutex_guard held(counter->lock);
    return ready();
}

static int eventfd_fop_kqfilter(file* fp, struct knote* kn)
{
    static constexpr filterops eventfd_filterops = {
        .flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
        .detach = eventfd_filt_detach,
        .event = eventfd_filt_event,
    };

    if (kn->kev.filter != EVFILT_READ && kn->kev.filter != EVFILT_WRITE)
        return EINVAL;
    kn->ops = &eventfd_filterops;
    kn->hook = fp->data;

    mutex_guard held(fp->data_as<event_counter>()->lock);
    selrecord_knote(pollers_of(kn), kn);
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
    ++counter->restarts;
    cv_broadcast(&counter->readers.changed);
    cv_broadcast(&counter->writers.changed);
}

static int eventfd_fop_close(file* fp)
{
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

int sys_eventfd(lwp* l, const sys_eventfd_args& args, syscall_result& result)
{
    if (args.flags & ~(EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC))
        return EINVAL;

    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));

    auto counter = kmem_new<event_counter>();
    counter->value = args.value;
    counter->semaphore = args.flags & EFD_SEMAPHORE;
    cv_init(&counter->readers.changed, "efdread");
    cv_init(&counter->writers.changed, "efdwrite");
    getnanotime(&counter->birth);

    fp->flags = FREAD | FWRITE | (args.flags & EFD_NONBLOCK);
    fp->type = DTYPE_EVENTFD;
    fp->ops = &eventfd_fileops;
    fp->data = counter;
    fd_set_exclose(l, fd, args.flags & EFD_CLOEXEC);
    fd_affix(l->process, fp, fd);
    result = fd;
    return 0;
}
