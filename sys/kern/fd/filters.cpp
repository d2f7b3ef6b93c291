// The built-in event filters for descriptors, queues, timers and user events.

#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/kqueue.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/default_ops.h"

// Any descriptor: its file supplies the real operations.

static int filt_fileattach(struct knote* kn)
{
    auto* fp = static_cast<file*>(kn->object);
    // The file's kqfilter is expected to point kn->ops at a table with detach and event
    // operations, as seltrue_kqfilter() and kqueue_kqfilter() do, since file_filtops has neither.
    return fp->ops->kqfilter(fp, kn);
}

constinit const filterops file_filtops = {.flags = FILTEROP_ISFD, .attach = filt_fileattach};

// Devices that are always ready.

static int filt_seltrue(struct knote* kn, long)
{
    kn->kev.data = 0;
    return true;
}

constinit const filterops seltrue_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = voidop, .event = filt_seltrue};

int seltrue_kqfilter(dev_t, struct knote* kn)
{
    // EVFILT_VNODE and EVFILT_EMPTY also arrive through file_filtops, and are refused here.
    if (kn->kev.filter != EVFILT_READ && kn->kev.filter != EVFILT_WRITE)
        return EINVAL;
    kn->ops = &seltrue_filtops;
    return 0;
}

// Another queue.

static void filt_kqdetach(struct knote* kn)
{
    auto* watched = static_cast<kqueue*>(kn->hook);
    // This is the lock of the queue being watched, which guards its sel list, not that of kn->kq,
    // the queue the knote reports to.
    spin_guard held(watched->lock);
    selremove_knote(&watched->sel, kn);
}

static int filt_kqueue(struct knote* kn, long)
{
    // The count is read once, so that the reported data and the result agree.
    const unsigned count = static_cast<kqueue*>(kn->hook)->count;
    kn->kev.data = count;
    return count != 0;
}

static constexpr filterops kqread_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE, .detach = filt_kqdetach, .event = filt_kqueue};

int kqueue_kqfilter(file* fp, struct knote* kn)
{
    if (kn->kev.filter != EVFILT_READ)
        return EINVAL;
    kqueue* watched = fp->data_as<kqueue>();
    kn->ops = &kqread_filtops;
    kn->hook = watched;
    spin_guard held(watched->lock);
    selrecord_knote(&watched->sel, kn);
    return 0;
}

// Timers. The hook is a callout, and saved_data the period in ticks.

static constexpr int64_t TIMER_NO_PERIOD = -1;
static constexpr unsigned TIMER_KNOTE_LIMIT = 4096;

static unsigned kq_ncallouts;

struct timer_setting {
    uint32_t flags;
    int first_ticks; // 0: it is due already
    int64_t period;
};

static timespec timer_duration(uint32_t unit, int64_t amount)
{
    const int32_t per_second = unit == NOTE_SECONDS    ? 1
                               : unit == NOTE_MSECONDS ? MSEC_PER_SEC
                               : unit == NOTE_USECONDS ? USEC_PER_SEC
                                                       : NSEC_PER_SEC;
    // A negative amount counts as zero. For 1500 with NOTE_MSECONDS the result is 1 s and 500 *
    // 1000000 ns.
    amount = max<int64_t>(amount, 0);
    return {amount / per_second, int32_t(amount % per_second) * (NSEC_PER_SEC / per_second), 0};
}

// tstohz stops at MAX_TIMEOUT_TICKS; a timer longer than that cannot be kept and is refused, not cut short.
static bool timer_exceeds_ticks(const timespec& duration)
{
    // Ruling out long durations first keeps the product below from overflowing.
    if (duration.tv_sec > MAX_TIMEOUT_TICKS / hz)
        return true;
    // The division drops a fraction of a microsecond, but a duration of 1 ns still counts as one
    // microsecond rather than none.
    const int64_t microseconds = max<int64_t>(duration.tv_nsec / NSEC_PER_USEC, duration.tv_nsec != 0);
    // Part of a tick counts as a whole one, and one more is added for the tick already under way.
    // With hz at 100 and tick at 10000, 2.025 s gives 200 + 3 + 1 = 204.
    return int64_t(duration.tv_sec) * hz + howmany<int64_t>(microseconds, tick) + 1 > MAX_TIMEOUT_TICKS;
}

// Works out a setting without touching the knote, so that attach and touch can fail before they
// have changed anything.
static int filt_timercompute(uint32_t flags, uint32_t fflags, int64_t data, timer_setting* setting)
{
    if (fflags & ~(NOTE_TIMER_UNITMASK | NOTE_ABSTIME))
        return EINVAL;
    timespec duration = timer_duration(fflags & NOTE_TIMER_UNITMASK, data);
    *setting = {.flags = flags, .first_ticks = 0, .period = TIMER_NO_PERIOD};

    if (fflags & NOTE_ABSTIME) {
        timespec now;
        nanotime(&now);
        // A deadline that has passed is no error: first_ticks stays 0, and timer_start() marks the
        // timer as expired without a callout.
        if (duration <= now)
            return 0;
        duration -= now;
    } else if (data == 0) {
        return EINVAL;
    } else {
        // filt_timerexpire() adds up expirations in kev.data; with EV_CLEAR each report starts the
        // count afresh.
        setting->flags |= EV_CLEAR;
    }
    const int ticks = tstohz(&duration);
    // tstohz() gives MAX_TIMEOUT_TICKS both for a duration of just that length and for one it has
    // cut short, so only this value needs the exact sum.
    if (ticks == MAX_TIMEOUT_TICKS && timer_exceeds_ticks(duration))
        return EINVAL;
    setting->first_ticks = max(ticks, 1);
    if (!(flags & EV_ONESHOT))
        setting->period = setting->first_ticks;
    return 0;
}

static void filt_timerexpire(void* arg)
{
    auto* kn = static_cast<struct knote*>(arg);
    spin_guard held(kn->kq->lock);
    // Expirations that nobody has collected yet add up here, and the reader learns how many there
    // were.
    kn->kev.data++;
    knote_activate_locked(kn);
    if (kn->saved_data != TIMER_NO_PERIOD)
        callout_schedule(static_cast<callout*>(kn->hook), kn->saved_data);
}

// These two need the queue's lock; stopping may drop it for a while.
static void timer_start(struct knote* kn, const timer_setting& setting)
{
    kn->kev.flags = setting.flags;
    kn->saved_data = setting.period;
    // No callout is needed for a timer already due: evaluate_knote() runs after attach and touch,
    // and finds the count of 1 through filt_timer().
    if (setting.first_ticks == 0)
        kn->kev.data = 1;
    else
        callout_reset(static_cast<callout*>(kn->hook), setting.first_ticks, filt_timerexpire, kn);
}

static void timer_stop(struct knote* kn)
{
    // The period goes first. If the handler is already waiting for the queue's lock, it runs while
    // callout_halt() has let go of it, and must not schedule itself again.
    kn->saved_data = TIMER_NO_PERIOD;
    callout_halt(static_cast<callout*>(kn->hook), &kn->kq->lock);
}

static int filt_timerattach(struct knote* kn)
{
    timer_setting setting;
    TRY(filt_timercompute(kn->kev.flags, kn->saved_fflags, kn->saved_data, &setting));
    // The new timer is counted in before the test: with 4094 in being, 4095 passes; with 4095,
    // 4096 is refused.
    if (kq_ncallouts + 1 >= TIMER_KNOTE_LIMIT)
        return ENOMEM;
    auto* timer = kmem_new<callout>(KM_NOSLEEP);
    if (!timer)
        return ENOMEM;
    // Counted only once nothing can fail any more, because add_knote() destroys a knote whose
    // attach failed without calling its detach, where the count goes down.
    kq_ncallouts++;
    callout_init(timer, CALLOUT_MPSAFE);
    kn->hook = timer;

    spin_guard held(kn->kq->lock);
    timer_start(kn, setting);
    return 0;
}

static void filt_timerdetach(struct knote* kn)
{
    {
        // The callout must be stopped before it is destroyed, as its handler uses both the knote
        // and the callout. An expiry that slips in meanwhile does not queue the knote, which
        // knote_detach() has marked KN_WILLDETACH.
        spin_guard held(kn->kq->lock);
        timer_stop(kn);
    }
    auto* timer = static_cast<callout*>(kn->hook);
    callout_destroy(timer);
    kmem_delete(timer);
    kq_ncallouts--;
}

static int filt_timer(struct knote* kn, long)
{
    // evaluate_knote() calls this before it takes the queue's lock, while the handler may be
    // counting.
    spin_guard held(kn->kq->lock);
    return kn->kev.data != 0;
}

static int filt_timertouch(struct knote* kn, struct kevent* kev, touch_type type)
{
    if (type == touch_type::report) {
        *kev = kn->kev;
        return 0;
    }
    // A change without EV_ADD, such as a bare enable or disable, leaves the timer running as it
    // was.
    if (!(kev->flags & EV_ADD))
        return 0;

    timer_setting setting;
    // Computed before the stop, so that a refused change leaves the old timing in force.
    TRY(filt_timercompute(kev->flags, kev->fflags, kev->data, &setting));
    timer_stop(kn);
    // Only after the stop, since a last expiry may have queued the knote and raised its count
    // while the lock was dropped. The new timer then starts with no trace of the old.
    knote_dequeue(kn);
    kn->status &= ~KN_ACTIVE;
    kn->kev.data = 0;
    kn->saved_fflags = kev->fflags;
    timer_start(kn, setting);
    return 0;
}

constinit const filterops timer_filtops = {
    .flags = FILTEROP_MPSAFE,
    .attach = filt_timerattach,
    .detach = filt_timerdetach,
    .event = filt_timer,
    .touch = filt_timertouch,
};

// User events. The hook number says whether the knote has been triggered.

static int filt_userattach(struct knote* kn)
{
    kn->hook_number = (kn->saved_fflags & NOTE_TRIGGER) != 0;
    // Drops the trigger and control bits, leaving the flags that belong to the user.
    kn->saved_fflags &= NOTE_FFLAGSMASK;
    return 0;
}

static int filt_user(struct knote* kn, long) { return kn->hook_number; }

// With 0x5 saved and 0x3 given, NOTE_FFAND yields 0x1, NOTE_FFOR 0x7 and NOTE_FFCOPY 0x3;
// otherwise 0x5 stays.
static uint32_t combine_user_flags(uint32_t saved, uint32_t change)
{
    const uint32_t given = change & NOTE_FFLAGSMASK;
    switch (change & NOTE_FFCTRLMASK) {
    case NOTE_FFAND:
        return saved & given;
    case NOTE_FFOR:
        return saved | given;
    case NOTE_FFCOPY:
        return given;
    default:
        return saved;
    }
}

static int filt_usertouch(struct knote* kn, struct kevent* kev, touch_type type)
{
    if (type == touch_type::change) {
        if (kev->fflags & NOTE_TRIGGER)
            kn->hook_number = true;
        kn->saved_fflags = combine_user_flags(kn->saved_fflags, kev->fflags);
        kn->saved_data = kev->data;
    } else {
        *kev = kn->kev;
        // The user's flags and data live in the saved fields, so they replace those just copied
        // from kn->kev.
        kev->fflags = kn->saved_fflags;
        kev->data = kn->saved_data;
    }
    // For a report these are the knote's own flags, copied above; for a change they are the
    // caller's.
    if (kev->flags & EV_CLEAR) {
        kn->hook_number = false;
        kn->kev.data = 0;
        kn->kev.fflags = 0;
    }
    return 0;
}

constinit const filterops user_filtops = {
    .flags = FILTEROP_MPSAFE,
    .attach = filt_userattach,
    .detach = voidop,
    .event = filt_user,
    .touch = filt_usertouch,
};
