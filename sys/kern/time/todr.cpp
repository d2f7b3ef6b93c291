/*
 * Carries the time between a hardware clock chip and the system clock. inittodr() checks the
 * chip's reading against a time from the file system, falls back on that time or a fixed default
 * if the reading is missing or implausible, and passes the result to tc_setclock(). resettodr()
 * goes the other way, and writes nothing until inittodr() has run. Both work under todr_mutex and
 * reach the driver through access_chip().
 */
#include "kern/time/todr.h"

#include "arch/mips/intr.h"
#include "kern/device/root.h"
#include "kern/entropy/entropy.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "kern/time/timecounter.h"
#include "lib/calendar.h"

static constexpr time_t MINUTE = 60;
static constexpr time_t DAY = 24 * 60 * MINUTE;
// Comes to 157680000 s, which is 31 December 1974. An earlier file system time is not used as a
// base.
static constexpr time_t EARLIEST_FILE_SYSTEM_TIME = 5 * 365 * DAY;
static constexpr time_t EARLIEST_CHIP_TIME = 1608336000; // 2020-12-19
static constexpr time_t DEFAULT_TIME = 1262347200;       // 2010-01-01 12:00
static constexpr time_t NOTABLE_DIFFERENCE = 2 * DAY;

// Minutes to add to the chip's time to get system time, and to subtract on the way back: with 300,
// a chip showing 07:00 means 12:00.
int rtc_offset;

static mutex todr_mutex; // guards the chip and these two
static todr_chip* todr_handle;
static bool timeset; // until then the system time is not worth saving

void todr_init() { mutex_init(&todr_mutex, MUTEX_DEFAULT, IPL_NONE); }
void todr_lock() { mutex_enter(&todr_mutex); }
void todr_unlock() { mutex_exit(&todr_mutex); }
bool todr_lock_owned() { return mutex_owned(&todr_mutex); }

void todr_attach(todr_chip* chip)
{
    mutex_guard held(todr_mutex);
    if (todr_handle)
        printf("todr_attach: TOD already configured\n");
    else
        todr_handle = chip;
}

// Needs todr_mutex held and a chip attached. Value is deduced from the driver's function alone, so
// one wrapper serves both timeval and calendar drivers. Reads are bracketed by the write enable
// too.
template <typename Value>
static int access_chip(const char* who, int (*operation)(todr_chip*, Value*),
                       std::type_identity_t<Value>* value)
{
    todr_chip* const chip = todr_handle;
    if (chip->set_write_enable) {
        if (const int error = chip->set_write_enable(chip, true)) {
            printf("%s: cannot enable TODR writes\n", who);
            return error;
        }
    }
    const int error = operation(chip, value);
    // Failing to disable writes only earns a warning; the caller gets the result of the operation
    // itself.
    if (chip->set_write_enable && chip->set_write_enable(chip, false) != 0)
        printf("%s: WARNING: cannot disable TODR writes\n", who);
    return error;
}

// Second 60 may be a leap second.
static bool in_range(const clock_ymdhms& date)
{
    return date.day >= 1 && date.day <= clock_days_in_month(date.year, date.month) && date.hour <= 23 &&
           date.minute <= 59 && date.second <= 60;
}

static int todr_gettime(timeval* tv)
{
    *tv = {};
    if (todr_handle->gettime) {
        TRY(access_chip(__func__, todr_handle->gettime, tv));
    } else if (todr_handle->gettime_ymdhms) {
        clock_ymdhms date = {};
        TRY(access_chip(__func__, todr_handle->gettime_ymdhms, &date));
        if (!in_range(date))
            return EINVAL;
        tv->tv_sec = clock_ymdhms_to_secs(&date);
    } else {
        return ENXIO;
    }
    tv->tv_sec += rtc_offset * MINUTE;
    return 0;
}

static int todr_settime(timeval tv)
{
    tv.tv_sec -= rtc_offset * MINUTE;
    if (todr_handle->settime)
        return access_chip(__func__, todr_handle->settime, &tv);
    if (!todr_handle->settime_ymdhms)
        return ENXIO;

    clock_ymdhms date;
    // The calendar form has whole seconds, so the time is rounded to the nearest: 7.6 s is stored
    // as 8, 7.4 s as 7.
    TRY(clock_secs_to_ymdhms(tv.tv_sec + (tv.tv_usec >= USEC_PER_SEC / 2), &date));
    return access_chip(__func__, todr_handle->settime_ymdhms, &date);
}

// Returns false, after saying why, if the chip's time is not to be believed.
static bool read_believable_time(time_t base, bool base_is_real, timeval* tv)
{
    if (!todr_handle) {
        printf("WARNING: no TOD clock present\n");
        return false;
    }
    // Set before the reading, so that the driver can consult it.
    todr_handle->base_time = base;
    if (todr_gettime(tv) != 0 || tv->tv_sec < EARLIEST_CHIP_TIME) {
        printf("WARNING: preposterous TOD clock time\n");
        return false;
    }
    rnd_add_data(nullptr, tv, sizeof(*tv), 0);

    // The default base says nothing about the real date, so no gain or loss is worked out from it.
    const time_t gained = base_is_real ? tv->tv_sec - base : 0;
    // A chip 3 days behind the file system gives -259200, beyond the limit of -172800, and is
    // rejected. One 3 days ahead is accepted with a message, and a lag of one day passes silently.
    if (gained <= -NOTABLE_DIFFERENCE) {
        printf("WARNING: clock lost %lld days\n", -gained / DAY);
        return false;
    }
    if (gained >= NOTABLE_DIFFERENCE)
        aprint_verbose("WARNING: clock gained %lld days\n", gained / DAY);
    return true;
}

static void todr_set_systime(time_t file_system_time)
{
    rnd_add_data(nullptr, &file_system_time, sizeof(file_system_time), 0);

    const bool base_is_real = file_system_time >= EARLIEST_FILE_SYSTEM_TIME;
    // Zero gets no warning here, but still leads to the default base.
    if (!base_is_real && file_system_time != 0)
        printf("WARNING: preposterous time in file system\n");
    const time_t base = base_is_real ? file_system_time : DEFAULT_TIME;

    timeval tv;
    if (!read_believable_time(base, base_is_real, &tv)) {
        printf(base_is_real ? "WARNING: using filesystem time\n" : "WARNING: using default initial time\n");
        if (file_system_time != 0)
            printf("WARNING: CHECK AND RESET THE DATE!\n");
        tv = {base, 0};
    }

    const timespec ts = to_timespec(tv);
    // Set for a fallback time as well, so a later resettodr() writes whichever time was chosen, as
    // kept since.
    timeset = true;
    tc_setclock(&ts);
}

void inittodr(time_t base)
{
    mutex_guard held(todr_mutex);
    todr_set_systime(base);
}

static void todr_save_systime()
{
    timeval now;
    getmicrotime(&now);
    // The test for a chip must precede todr_settime(), which uses the handle unchecked.
    if (timeset && now.tv_sec != 0 && todr_handle && todr_settime(now) != 0)
        printf("Cannot set TOD clock time\n");
}

// On the way down the holder of the lock may never run again.
void resettodr()
{
    if (!shutting_down)
        todr_lock();
    else if (!mutex_tryenter(&todr_mutex))
        return printf("WARNING: Cannot set TOD clock time (busy)\n");
    todr_save_systime();
    todr_unlock();
}
