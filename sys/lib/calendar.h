// Conversion between seconds since 1970-01-01 00:00:00 UTC and the Gregorian calendar.
#pragma once

#include "abi/types.h"

struct clock_ymdhms {
    uint64_t year;   // in full: 2001
    uint8_t month;   // 1 to 12
    uint8_t day;     // 1 to 31
    uint8_t weekday; // 0 is Sunday
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};

// 28 to 31; 0 for a month outside 1 to 12.
unsigned clock_days_in_month(uint64_t year, unsigned month);

// Returns -1 for a time before 1970 or too large to hold. The weekday is ignored; the caller validates the
// other fields.
time_t clock_ymdhms_to_secs(const clock_ymdhms* date);

// EINVAL for negative seconds.
[[nodiscard]] int clock_secs_to_ymdhms(time_t seconds, clock_ymdhms* date);
