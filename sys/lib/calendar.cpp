#include "lib/calendar.h"

#include "abi/errno.h"

// The arithmetic uses years that begin on 1 March, so that a leap day is the last day of its year, of its
// century and of its 400-year cycle. The months from March then repeat a pattern of 153 days in five.

static constexpr unsigned SECONDS_PER_MINUTE = 60, SECONDS_PER_HOUR = 3600, SECONDS_PER_DAY = 86400;
static constexpr unsigned DAYS_PER_WEEK = 7, MONTHS_PER_YEAR = 12, MARCH = 3;
static constexpr unsigned DAYS_PER_5_MONTHS = 153;
static constexpr unsigned DAYS_PER_YEAR = 365;
static constexpr unsigned DAYS_PER_4_YEARS = 4 * DAYS_PER_YEAR + 1;
static constexpr unsigned DAYS_PER_CENTURY = 25 * DAYS_PER_4_YEARS - 1;
static constexpr unsigned DAYS_PER_CYCLE = 4 * DAYS_PER_CENTURY + 1;
static constexpr unsigned YEARS_PER_CENTURY = 100, YEARS_PER_CYCLE = 400;

static constexpr unsigned EPOCH_YEAR = 1970;
static constexpr unsigned EPOCH_WEEKDAY = 4;        // a Thursday
static constexpr unsigned EPOCH_DAY = 719468;       // counted from 1 March of year 0
static constexpr uint64_t LAST_YEAR = 292277026596; // in which time_t runs out

static constexpr unsigned days_before_month(unsigned months_since_march)
{
    return (DAYS_PER_5_MONTHS * months_since_march + 2) / 5;
}

unsigned clock_days_in_month(uint64_t year, unsigned month)
{
    if (month < 1 || month > MONTHS_PER_YEAR)
        return 0;
    if (month == 2) {
        const bool leap = year % 4 == 0 && (year % YEARS_PER_CENTURY != 0 || year % YEARS_PER_CYCLE == 0);
        return leap ? 29 : 28;
    }
    const unsigned since_march = month < MARCH ? month + MONTHS_PER_YEAR - MARCH : month - MARCH;
    return days_before_month(since_march + 1) - days_before_month(since_march);
}

time_t clock_ymdhms_to_secs(const clock_ymdhms* date)
{
    if (date->year < EPOCH_YEAR || date->year > LAST_YEAR)
        return -1;

    const bool early = date->month < MARCH;
    const uint64_t year = date->year - early;
    const unsigned year_of_cycle = year % YEARS_PER_CYCLE;
    const unsigned day_of_cycle = year_of_cycle * DAYS_PER_YEAR + year_of_cycle / 4 -
                                  year_of_cycle / YEARS_PER_CENTURY +
                                  days_before_month(date->month + (early ? MONTHS_PER_YEAR : 0) - MARCH);
    const uint64_t days = year / YEARS_PER_CYCLE * DAYS_PER_CYCLE + day_of_cycle + date->day - 1 - EPOCH_DAY;

    const time_t seconds = days * SECONDS_PER_DAY + date->hour * SECONDS_PER_HOUR +
                           date->minute * SECONDS_PER_MINUTE + date->second;
    return seconds < 0 ? -1 : seconds;
}

// Takes whole periods off `days`. Of four periods the last may be a day longer; that day stays in `days`.
static unsigned take_up_to_three(unsigned* days, unsigned period)
{
    const unsigned count = *days < 4 * period ? *days / period : 3;
    *days -= count * period;
    return count;
}

int clock_secs_to_ymdhms(time_t seconds, clock_ymdhms* date)
{
    if (seconds < 0)
        return EINVAL;

    const uint64_t days = uint64_t(seconds) / SECONDS_PER_DAY;
    const unsigned time = uint64_t(seconds) % SECONDS_PER_DAY;
    date->hour = time / SECONDS_PER_HOUR;
    date->minute = time % SECONDS_PER_HOUR / SECONDS_PER_MINUTE;
    date->second = time % SECONDS_PER_MINUTE;
    date->weekday = (days + EPOCH_WEEKDAY) % DAYS_PER_WEEK;

    uint64_t year = (days + EPOCH_DAY) / DAYS_PER_CYCLE * YEARS_PER_CYCLE;
    unsigned day = (days + EPOCH_DAY) % DAYS_PER_CYCLE;
    year += YEARS_PER_CENTURY * take_up_to_three(&day, DAYS_PER_CENTURY);
    year += 4 * (day / DAYS_PER_4_YEARS);
    day %= DAYS_PER_4_YEARS;
    year += take_up_to_three(&day, DAYS_PER_YEAR);

    const unsigned months_since_march = (5 * day + 2) / DAYS_PER_5_MONTHS;
    const unsigned month = months_since_march + MARCH;
    date->day = day - days_before_month(months_since_march) + 1;
    date->month = month > MONTHS_PER_YEAR ? month - MONTHS_PER_YEAR : month;
    date->year = year + (month > MONTHS_PER_YEAR);
    return 0;
}
