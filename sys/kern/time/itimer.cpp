/*
 * Runs interval timers of two kinds behind one set of calls. A timer on the real-time or monotonic
 * clock keeps an absolute expiry time and owns a callout, which fires it and schedules the next
 * period. A countdown timer sits on a list sorted by expiry, each entry holding only the time
 * beyond the one before it, and itimer_decr() moves that list on. itimer_mutex guards both kinds,
 * and functions that change a timer expect it held, except itimer_realtime_changed() and the
 * callout, which take it themselves. A timer's life runs from itimer_init() through
 * itimer_settime() to itimer_poison() and then itimer_fini().
 */
#include "arch/mips/intr.h"
#include "kern/time/time.h"
#include "kern/time/timer.h"

constinit mutex itimer_mutex = {.owner = MUTEX_BIT_SPIN, .ipl = IPL_SCHED};

static itimer_list itimer_realtime_changed_notify;

hlist_link<itimer>& itimer_link_of(itimer* it) { return it->link; }

timespec itimer_now(const itimer* it)
{
    timespec now;
    (it->clock == CLOCK_REALTIME ? getnanotime : getnanouptime)(&now);
    return now;
}

// Never for 0 ticks: from within the soft interrupt that would run again at once, perhaps without end.
static void schedule_expiry(itimer* it)
{
    const int ticks = (it->clock == CLOCK_REALTIME ? tshzto : tshztoup)(&it->time.it_value);
    // The largest tick count may be a capped one, so the callout has to look at the clock before
    // it fires.
    it->far_off = ticks == MAX_TIMEOUT_TICKS;
    callout_schedule(&it->callout, max(ticks, 1));
}

static uint64_t to_nanoseconds(const timespec& ts) { return uint64_t(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec; }

static timespec next_expiry(const itimerspec& time, const timespec& now)
{
    constexpr timespec never = {INT64_MAX, 0};
    // The result below is less than two intervals ahead, so intervals up to this length cannot
    // overflow it in nanoseconds. Longer ones are simply added.
    constexpr time_t MAX_NANOSECOND_SPAN = INT64_MAX / NSEC_PER_SEC / 2;

    // A timer that has fallen behind fires on every tick until it has caught up.
    if (time.it_value <= now || time.it_interval.tv_sec > MAX_NANOSECOND_SPAN)
        return timespecaddok(&time.it_value, &time.it_interval) ? time.it_value + time.it_interval : never;

    // The clock was stepped back: go on between one and two intervals from now.
    const uint64_t interval = to_nanoseconds(time.it_interval);
    // The remainder keeps the timer in its old rhythm. With an expiry at 100 s, an interval of 10
    // s and the clock now at 73, 27 % 10 = 7, so it goes off in 17 s, at 90.
    const uint64_t ahead = interval + to_nanoseconds(time.it_value - now) % interval;
    return now + timespec{time_t(ahead / NSEC_PER_SEC), int32_t(ahead % NSEC_PER_SEC)};
}

static void itimer_callout(void* arg)
{
    itimer* const it = static_cast<itimer*>(arg);
    spin_guard held(itimer_mutex);

    // A time further off than one callout waits is reached in steps, and the timer never fires early.
    if (it->far_off && itimer_now(it) < it->time.it_value) {
        if (!it->dying)
            schedule_expiry(it);
        return;
    }
    it->ops->fire(it);
    // A one-shot timer is done: the zero it_value marks it as not armed, which
    // itimer_realtime_changed() tests.
    if (!time_is_set(it->time.it_interval)) {
        it->time.it_value = {};
        return;
    }
    it->time.it_value = next_expiry(it->time, itimer_now(it));
    if (!it->dying)
        schedule_expiry(it);
}

void itimer_init(itimer* it, const itimer_ops* ops, int clock, itimer_list* countdown)
{
    *it = {.countdown = countdown, .ops = ops, .clock = clock};
    // A countdown timer uses its link for the countdown list and has no callout. For the others
    // the link is free to join the notification list.
    if (countdown)
        return;
    callout_init(&it->callout, CALLOUT_MPSAFE);
    callout_setfunc(&it->callout, itimer_callout, it);
    if (clock == CLOCK_REALTIME && ops->realtime_changed)
        itimer_realtime_changed_notify.push_front(it);
}

// Both leave the remaining time of every other timer on the list as it was.
static void countdown_remove(itimer* it)
{
    if (!it->link.linked())
        return;
    // The follower's time was counted from this entry, so it takes over this entry's share. After
    // an overshoot that share is negative and shortens the follower's wait as it should.
    if (itimer* next = itimer_list::next(it))
        next->time.it_value += it->time.it_value;
    itimer_list::remove(it);
    it->time.it_value = {};
}

// Takes off the time of each entry passed. Inserting 5 into a list of 3, 4 (due at 3 and 7) leaves
// 2 after the first entry; the second drops to 2, and the list 3, 2, 2 is due at 3, 5 and 7.
static void countdown_insert(itimer* it, timespec left)
{
    itimer* behind = nullptr;
    for (itimer* other : *it->countdown) {
        if (other->time.it_value >= left) {
            other->time.it_value -= left;
            break;
        }
        left -= other->time.it_value;
        behind = other;
    }

    it->time.it_value = left;
    if (behind)
        itimer_list::insert_after(behind, it);
    else
        it->countdown->push_front(it);
}

// ERESTART means that the callout was already running and the mutex was let go to wait for it. The
// timer may have changed or gone, so the caller must look it up again. A callout timer takes an
// absolute it_value, a countdown timer a relative one; zero leaves either disarmed.
int itimer_settime(itimer* it, const itimerspec* setting)
{
    if (it->countdown)
        countdown_remove(it);
    else if (callout_halt(&it->callout, &itimer_mutex))
        return ERESTART;

    it->time = {{setting->it_interval.tv_sec, setting->it_interval.tv_nsec},
                {setting->it_value.tv_sec, setting->it_value.tv_nsec}};
    if (!time_is_set(it->time.it_value))
        return 0;
    if (it->countdown)
        countdown_insert(it, it->time.it_value);
    else
        schedule_expiry(it);
    return 0;
}

int itimer_make_absolute(const itimer* it, timespec* value)
{
    // Zero means "disarm" and must not turn into a real time.
    if (!time_is_set(*value))
        return 0;
    const timespec now = itimer_now(it);
    if (!timespecaddok(value, &now))
        return EINVAL;
    *value += now;
    return 0;
}

// A countdown timer's remaining time is its own plus that of all entries before it. For a disarmed
// callout timer the subtraction goes negative, and the max() turns it into 0.
void itimer_gettime(const itimer* it, itimerspec* remaining)
{
    timespec left = it->time.it_value;
    if (!it->countdown) {
        left -= itimer_now(it);
    } else if (it->link.linked()) {
        for (const itimer* other = it->countdown->first(); other != it; other = itimer_list::next(other))
            left += other->time.it_value;
    }
    *remaining = {it->time.it_interval, max(left, timespec{})};
}

// The timer must be the first on its list: the others are counted from it, so this one subtraction
// brings them all forward.
bool itimer_decr(itimer* it, int nanoseconds)
{
    const timespec left = it->time.it_value -= timespec{0, nanoseconds};
    if (left > timespec{})
        return false;

    // The overshoot counts towards the next period.
    countdown_remove(it);
    // With a 10 ms interval and 1 ms left, a step of 4 ms overshoots by 3, so the next period is 7
    // ms. The minimum of 1 ns keeps the new time positive when the overshoot exceeds the interval.
    if (time_is_set(it->time.it_interval))
        countdown_insert(it, max(it->time.it_interval + left, timespec{0, 1}));
    return true;
}

void itimer_realtime_changed()
{
    spin_guard held(itimer_mutex);
    for (itimer* it : itimer_realtime_changed_notify) {
        if (time_is_set(it->time.it_value))
            it->ops->realtime_changed(it);
    }
}

void itimer_poison(itimer* it)
{
    // Set before the callout is halted, because waiting for a running one can release the mutex.
    // That callout then sees the flag and does not schedule itself again.
    it->dying = true;
    if (it->countdown)
        return countdown_remove(it);
    callout_halt(&it->callout, &itimer_mutex);
    if (it->link.linked())
        itimer_list::remove(it);
}

// Entered with the mutex held and left without it. itimer_poison() must come first, so that the
// callout is idle when it is destroyed.
void itimer_fini(itimer* it)
{
    itimer_unlock();
    if (!it->countdown)
        callout_destroy(&it->callout);
}
