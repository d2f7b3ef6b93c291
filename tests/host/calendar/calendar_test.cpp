/*
 * Checks the calendar conversions in both directions against the host's gmtime_r and timegm, which
 * serve as the reference. Fixed dates cover leap centuries and refused input, while long sweeps
 * cover ordinary days and month lengths. The sweeps stop at the first failure, so one mistake does
 * not flood the output.
 */
#include "lib/calendar.h"

#include <ctime>
#include <gtest/gtest.h>

static void expect_host_agrees(time_t seconds)
{
    clock_ymdhms date;
    tm host;
    ASSERT_EQ(clock_secs_to_ymdhms(seconds, &date), 0);
    ASSERT_TRUE(gmtime_r(&seconds, &host));
    ASSERT_EQ((std::array<int, 7>{int(date.year), date.month, date.day, date.weekday, date.hour, date.minute,
                                  date.second}),
              (std::array{host.tm_year + 1900, host.tm_mon + 1, host.tm_mday, host.tm_wday, host.tm_hour,
                          host.tm_min, host.tm_sec}));
    ASSERT_EQ(clock_ymdhms_to_secs(&date), seconds);
}

TEST(calendar, leap_centuries)
{
    // The weekday is given as 0 though this day was a Tuesday, so the conversion must not depend
    // on it.
    const clock_ymdhms leap_day = {2000, 2, 29, 0, 12, 34, 56}, last_day = {2400, 12, 31};
    EXPECT_EQ(clock_ymdhms_to_secs(&leap_day), 951827696);
    EXPECT_EQ(clock_ymdhms_to_secs(&last_day), 13601001600);
    expect_host_agrees(951827696);
    expect_host_agrees(13601001600);
}

TEST(calendar, every_day_of_five_centuries)
{
    // Stepping one second short of a day moves the time of day back by a second per step, so
    // 183000 steps meet every day and also every second of the day.
    constexpr time_t ALMOST_A_DAY = 86399, END = time_t{500} * 366 * ALMOST_A_DAY;
    for (time_t seconds = 0; seconds < END && !HasFailure(); seconds += ALMOST_A_DAY)
        expect_host_agrees(seconds);
}

TEST(calendar, times_out_of_range)
{
    clock_ymdhms date = {1969, 12, 31};
    EXPECT_EQ(clock_ymdhms_to_secs(&date), -1);
    // A year this large must be refused, not wrapped round into a plausible time.
    date.year = UINT64_MAX;
    EXPECT_EQ(clock_ymdhms_to_secs(&date), -1);
    EXPECT_EQ(clock_secs_to_ymdhms(-1, &date), EINVAL);
}

TEST(calendar, days_in_month)
{
    // 31 April must be refused by the clock chips' range checks, not read as 1 May.
    const struct {
        uint64_t year;
        // Months outside 1 to 12 have 0 days.
        unsigned month, days;
    } cases[] = {{2021, 4, 30}, {2021, 6, 30}, {2021, 9, 30}, {2021, 11, 30}, {2021, 1, 31}, {2021, 12, 31},
                 {2021, 2, 28}, {2024, 2, 29}, {1900, 2, 28}, {2000, 2, 29},  {2021, 0, 0},  {2021, 13, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(clock_days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;

    for (int year = 1970; year < 2401 && !HasFailure(); ++year) {
        for (int month = 1; month <= 12; ++month) {
            tm first = {.tm_mday = 1, .tm_mon = month - 1, .tm_year = year - 1900};
            // For December tm_mon is 12, which timegm carries into January of the next year.
            tm next = {.tm_mday = 1, .tm_mon = month, .tm_year = year - 1900};
            EXPECT_EQ(clock_days_in_month(year, month), unsigned((timegm(&next) - timegm(&first)) / 86400))
                << year << "-" << month;
        }
    }
}
