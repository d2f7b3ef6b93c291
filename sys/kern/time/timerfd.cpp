// Timer descriptors: open files that count a timer's expirations. itimer_mutex guards all their state.
#include "abi/filio.h"
#include "abi/stat.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/time/timer.h"
#include "syscalls/time.h"

static constexpr int POLL_READABLE = POLLIN | POLLRDNORM;

// itimer::overruns is the count of expirations not yet read.
struct timerfd : itimer {
    // Waited on with itimer_mutex. It is signalled by an expiry, a cancellation, a
    // TFD_IOC_SET_TICKS with a nonzero count, or a restart, so a woken reader must look again at
    // the state.
    condvar readable_cv;
    selinfo sel;
    unsigned readers; // asleep
    bool cancel_on_set;
    // Set by a step of the wall clock if cancel_on_set is true. It stays set, and reads keep
    // failing, until the next do_timerfd_settime().
    bool cancelled;
    bool restarting; // the descriptor is being closed under the readers
    timespec created, last_set, last_read;

    bool is_readable() const { return overruns != 0 || cancelled; }
};

// Called with itimer_mutex held. Reaches both kinds of waiter: readers asleep in
// wait_for_expiry(), and pollers and knotes recorded in sel.
static void notify(timerfd* tfd)
{
    cv_broadcast(&tfd->readable_cv);
    selnotify(&tfd->sel, POLL_READABLE, NOTE_SUBMIT);
}

static void timerfd_fire(itimer* it)
{
    // The count sticks at INT32_MAX, where the comparison adds 0, so the int cannot overflow
    // however long nobody reads.
    it->overruns += it->overruns < INT32_MAX;
    notify(static_cast<timerfd*>(it));
}

static void timerfd_realtime_changed(itimer* it)
{
    timerfd* const tfd = static_cast<timerfd*>(it);
    if (tfd->cancel_on_set) {
        tfd->cancelled = true;
        notify(tfd);
    }
}

// Only the wall clock can be stepped.
static constexpr itimer_ops timerfd_itimer_realtime_ops = {timerfd_fire, timerfd_realtime_changed};
static constexpr itimer_ops timerfd_itimer_monotonic_ops = {timerfd_fire, nullptr};

// Sleeps once, with itimer_mutex held on entry and again on return. A return of 0 says only that
// something was signalled; the caller tests for readability itself.
static int wait_for_expiry(timerfd* tfd)
{
    tfd->readers++;
    const int error = cv_wait_sig(&tfd->readable_cv, &itimer_mutex);
    // Copied before the last reader out clears the flag. With two readers asleep, the first leaves
    // with readers at 1 and the flag still set, the second brings it to 0 and clears it, and both
    // return ERESTART.
    const bool restarting = tfd->restarting;

    // Other descriptors may still lead to the file, and their reads must block again.
    if (--tfd->readers == 0)
        tfd->restarting = false;
    return error == 0 && restarting ? ERESTART : error;
}

static int take_count(file* fp, uint64_t* count)
{
    timerfd* const tfd = fp->data_as<timerfd>();
    spin_guard held(itimer_mutex);
    // A broadcast wakes all the readers but the count goes to one of them: with 3 expirations
    // pending, the first takes 3 and leaves 0, and the second goes back to sleep.
    while (!tfd->is_readable()) {
        if (fp->flags & FNONBLOCK)
            return EAGAIN;
        TRY(wait_for_expiry(tfd));
    }
    // Comes before the count is taken, so a cancelled read leaves both the count and last_read as
    // they were.
    if (tfd->cancelled)
        return ECANCELED;
    *count = std::exchange(tfd->overruns, 0);
    getnanotime(&tfd->last_read);
    return 0;
}

static int timerfd_fop_read(file* fp, off_t*, uio* transfer, kauth_cred*, int)
{
    uint64_t count;
    // Checked before take_count(), which zeroes the count: a buffer under 8 bytes must not cost
    // the caller its expirations.
    if (transfer->resid < sizeof(count))
        return EINVAL;
    TRY(take_count(fp, &count));
    // The spin mutex was released when take_count() returned. The copy may fault on user memory
    // and sleep, so it has to work from the local variable.
    return uiomove(&count, sizeof(count), transfer);
}

static int timerfd_fop_ioctl(file* fp, ioctl_word request, void* data)
{
    timerfd* const tfd = fp->data_as<timerfd>();
    spin_guard held(itimer_mutex);
    switch (request) {
    // Nothing to store here: take_count() looks at the file's own flags each time it would have to
    // wait.
    case FIONBIO:
        return 0;
    // A read delivers a single 8-byte count however many expirations it stands for, so the answer
    // is 8 or 0.
    case FIONREAD:
        *static_cast<int*>(data) = tfd->is_readable() ? sizeof(uint64_t) : 0;
        return 0;
    case TFD_IOC_SET_TICKS:
        // Keeps the value within what overruns can hold, the same limit at which timerfd_fire()
        // stops counting.
        if (*static_cast<uint64_t*>(data) > INT32_MAX)
            return EINVAL;
        tfd->overruns = *static_cast<uint64_t*>(data);
        if (tfd->overruns != 0)
            notify(tfd);
        return 0;
    default:
        return EPASSON;
    }
}

static int timerfd_fop_poll(file* fp, int events)
{
    timerfd* const tfd = fp->data_as<timerfd>();
    spin_guard held(itimer_mutex);
    if (tfd->is_readable())
        return events & (POLL_READABLE | POLLOUT);
    // Recorded under the same hold of the lock as the test above, so an expiry cannot slip in
    // between and leave the poller asleep.
    if (events & POLL_READABLE)
        selrecord(curlwp, &tfd->sel);
    return events & POLLOUT;
}

// The size reported is the number of unread expirations, not bytes. Both the modification and
// change times are those of the last setting.
static int timerfd_fop_stat(file* fp, struct stat* st)
{
    const timerfd* const tfd = fp->data_as<timerfd>();
    spin_guard held(itimer_mutex);
    *st = {
        .st_mode = S_IFIFO | S_IRUSR | S_IWUSR,
        .st_uid = kauth_cred_geteuid(fp->cred),
        .st_gid = kauth_cred_getegid(fp->cred),
        .st_atim = tfd->last_read,
        .st_mtim = tfd->last_set,
        .st_ctim = tfd->last_set,
        .st_birthtim = tfd->created,
        .st_size = tfd->overruns,
        .st_blocks = 1,
        .st_blksize = sizeof(uint64_t),
    };
    return 0;
}

static int timerfd_fop_close(file* fp)
{
    timerfd* const tfd = static_cast<timerfd*>(std::exchange(fp->data, nullptr));
    itimer_lock();
    // The order matters. Poisoning may drop the lock for a while, and itimer_fini() releases it
    // for good, hence no unlock here. Only then may the condvar, the selinfo and the memory go,
    // since an expiry would still use them.
    itimer_poison(tfd);
    itimer_fini(tfd);
    cv_destroy(&tfd->readable_cv);
    seldestroy(&tfd->sel);
    kmem_delete(tfd);
    return 0;
}

static void timerfd_filt_read_detach(struct knote* kn)
{
    spin_guard held(itimer_mutex);
    selremove_knote(&static_cast<timerfd*>(kn->hook)->sel, kn);
}

// The count and the flag are one word each, so it does not matter whether the caller holds the lock. A
// cancelled timer is ready as it is for poll: its read fails at once.
static int timerfd_filt_read(struct knote* kn, long)
{
    const timerfd* tfd = static_cast<timerfd*>(kn->hook);
    kn->kev.data = tfd->overruns;
    return tfd->is_readable();
}

static constexpr filterops timerfd_read_filterops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
    .detach = timerfd_filt_read_detach,
    .event = timerfd_filt_read,
};

static int timerfd_fop_kqfilter(file* fp, struct knote* kn)
{
    if (kn->kev.filter != EVFILT_READ)
        return EINVAL;
    // The filter's functions and hook are filled in before the knote joins the list, where a
    // notification can find it.
    kn->ops = &timerfd_read_filterops;
    kn->hook = fp->data;
    spin_guard held(itimer_mutex);
    selrecord_knote(&fp->data_as<timerfd>()->sel, kn);
    return 0;
}

static void timerfd_fop_restart(file* fp)
{
    timerfd* const tfd = fp->data_as<timerfd>();
    spin_guard held(itimer_mutex);
    // With nobody asleep the flag must stay clear, since only a departing reader resets it: the
    // next read to block would otherwise return ERESTART at its first ordinary wakeup.
    if (tfd->readers != 0) {
        tfd->restarting = true;
        cv_broadcast(&tfd->readable_cv);
    }
}

static constexpr fileops timerfd_fileops = {
    .name = "timerfd",
    .read = timerfd_fop_read,
    .ioctl = timerfd_fop_ioctl,
    .poll = timerfd_fop_poll,
    .stat = timerfd_fop_stat,
    .close = timerfd_fop_close,
    .kqfilter = timerfd_fop_kqfilter,
    .restart = timerfd_fop_restart,
};

static timerfd* timerfd_new(int clock)
{
    timerfd* const tfd = kmem_new<timerfd>();
    cv_init(&tfd->readable_cv, "tfdread");
    selinit(&tfd->sel);
    getnanotime(&tfd->created);
    spin_guard held(itimer_mutex);
    // itimer_init() needs the lock held. The countdown list is null because only virtual and
    // profiling timers have one. The choice of ops decides whether steps of the clock are heard
    // of.
    itimer_init(tfd, clock == CLOCK_REALTIME ? &timerfd_itimer_realtime_ops : &timerfd_itimer_monotonic_ops,
                clock, nullptr);
    return tfd;
}

int do_timerfd_create(lwp* l, int clock, int flags, int* fd)
{
    if ((flags & ~(O_NONBLOCK | O_CLOEXEC)) || (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC))
        return EINVAL;

    file* fp;
    TRY(fd_allocfile(&fp, fd));
    // Readable only. O_NONBLOCK was accepted above and is picked out here as FNONBLOCK, so the two
    // must be the same bit.
    fp->flags = FREAD | (flags & FNONBLOCK);
    fp->type = DTYPE_TIMERFD;
    fp->ops = &timerfd_fileops;
    fp->data = timerfd_new(clock);
    fd_set_exclose(l, *fd, flags & O_CLOEXEC);
    // Comes last, as it makes the descriptor usable by other threads: the file's ops and data must
    // be in place by then.
    fd_affix(l->process, fp, *fd);
    return 0;
}

// The ops pointer is what identifies a timer descriptor. This must succeed before
// data_as<timerfd>() is used on a file that came from a user's number.
static int check_timerfd(const file* fp) { return !fp ? EBADF : fp->ops != &timerfd_fileops ? EINVAL : 0; }
static bool is_valid(const timespec& ts) { return ts.tv_sec >= 0 && time_is_normal(ts); }

int do_timerfd_settime(int fd, int flags, const itimerspec* wanted, itimerspec* old)
{
    if (flags & ~(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET))
        return EINVAL;
    const fd_ref fp(fd);
    TRY(check_timerfd(fp));
    if (!is_valid(wanted->it_value) || !is_valid(wanted->it_interval))
        return EINVAL;

    timerfd* const tfd = fp->data_as<timerfd>();
    spin_guard held(itimer_mutex);
    itimerspec setting = *wanted;
    // Done once, outside the loop, so that retries do not push the expiry back. At time 100 s, a
    // relative 5 s becomes 105 s and stays so; zero remains zero.
    if (!(flags & TFD_TIMER_ABSTIME))
        TRY(itimer_make_absolute(tfd, &setting.it_value));
    // ERESTART means the lock was dropped while an expiry ran, so the old setting is read afresh
    // before each attempt. The reference in fp keeps the timer in existence meanwhile.
    do {
        if (old)
            itimer_gettime(tfd, old);
    } while (itimer_settime(tfd, &setting) == ERESTART);

    // Drops expirations of the previous setting, including one that ran during a retry above, so
    // the next read counts only the new one's.
    tfd->overruns = 0;
    tfd->cancelled = false;
    tfd->cancel_on_set = flags & TFD_TIMER_CANCEL_ON_SET;
    getnanotime(&tfd->last_set);
    return 0;
}

int do_timerfd_gettime(int fd, itimerspec* setting)
{
    const fd_ref fp(fd);
    TRY(check_timerfd(fp));
    spin_guard held(itimer_mutex);
    itimer_gettime(fp->data_as<timerfd>(), setting);
    return 0;
}

int sys_timerfd_create(lwp* l, const sys_timerfd_create_args& args, syscall_result& result)
{
    int fd;
    TRY(do_timerfd_create(l, args.clock, args.flags, &fd));
    result = fd;
    return 0;
}

int sys_timerfd_settime(lwp*, const sys_timerfd_settime_args& args, syscall_result&)
{
    itimerspec setting, old;
    TRY(copyin(args.setting, &setting));
    TRY(do_timerfd_settime(args.fd, args.flags, &setting, &old));
    // The new setting is already in force here, and remains so if this copy fails.
    return args.old_setting ? copyout(old, args.old_setting) : 0;
}

int sys_timerfd_gettime(lwp*, const sys_timerfd_gettime_args& args, syscall_result&)
{
    itimerspec setting;
    TRY(do_timerfd_gettime(args.fd, &setting));
    return copyout(setting, args.setting);
}
