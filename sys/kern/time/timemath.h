// Arithmetic on time values. Operands are normalised: the fraction lies within one second.
#pragma once

#include "abi/time.h"
#include "lib/base.h"

#include <type_traits>

inline constexpr int32_t MSEC_PER_SEC = 1000;
inline constexpr int32_t USEC_PER_SEC = 1000000;
inline constexpr int32_t NSEC_PER_SEC = 1000000000;
inline constexpr int32_t NSEC_PER_USEC = 1000;

// Seconds wrap rather than overflow; timespecaddok() and timespecsubok() tell beforehand.
constexpr time_t seconds_add(time_t a, time_t b, bool carry)
{
    return time_t(uint64_t(a) + uint64_t(b) + carry);
}

constexpr time_t seconds_sub(time_t a, time_t b, bool borrow)
{
    return time_t(uint64_t(a) - uint64_t(b) - borrow);
}

constexpr timespec operator+(const timespec& a, const timespec& b)
{
    const int32_t nsec = a.tv_nsec + b.tv_nsec;
    const bool carry = nsec >= NSEC_PER_SEC;
    return {seconds_add(a.tv_sec, b.tv_sec, carry), carry ? nsec - NSEC_PER_SEC : nsec, 0};
}

constexpr timespec operator-(const timespec& a, const timespec& b)
{
    const int32_t nsec = a.tv_nsec - b.tv_nsec;
    return {seconds_sub(a.tv_sec, b.tv_sec, nsec < 0), nsec < 0 ? nsec + NSEC_PER_SEC : nsec, 0};
}

constexpr timeval operator+(const timeval& a, const timeval& b)
{
    const int32_t usec = a.tv_usec + b.tv_usec;
    const bool carry = usec >= USEC_PER_SEC;
    return {seconds_add(a.tv_sec, b.tv_sec, carry), carry ? usec - USEC_PER_SEC : usec, 0};
}

constexpr timeval operator-(const timeval& a, const timeval& b)
{
    const int32_t usec = a.tv_usec - b.tv_usec;
    return {seconds_sub(a.tv_sec, b.tv_sec, usec < 0), usec < 0 ? usec + USEC_PER_SEC : usec, 0};
}

// The fractions go a half at a time, each half's carry or borrow found by one comparison: a comparison of
// 64-bit words would take branches on a 32-bit processor, and these run on every switch.
constexpr uint32_t low_half(uint64_t word) { return uint32_t(word); }
constexpr uint32_t high_half(uint64_t word) { return uint32_t(word >> 32); }
constexpr uint64_t from_halves(uint32_t high, uint32_t low) { return uint64_t(high) << 32 | low; }

constexpr bintime operator+(const bintime& a, const bintime& b)
{
    const uint32_t low = low_half(a.frac) + low_half(b.frac);
    const uint32_t high_without = high_half(a.frac) + high_half(b.frac);
    const uint32_t high = high_without + (low < low_half(b.frac));
    const bool carry = (high_without < high_half(b.frac)) | (high < high_without);
    return {seconds_add(a.sec, b.sec, carry), from_halves(high, low)};
}

constexpr bintime operator-(const bintime& a, const bintime& b)
{
    const uint32_t low = low_half(a.frac) - low_half(b.frac);
    const uint32_t high_without = high_half(a.frac) - high_half(b.frac);
    const bool low_borrow = low_half(a.frac) < low_half(b.frac);
    const uint32_t high = high_without - low_borrow;
    const bool borrow = (high_half(a.frac) < high_half(b.frac)) | (high_without < uint32_t(low_borrow));
    return {seconds_sub(a.sec, b.sec, borrow), from_halves(high, low)};
}

constexpr bool operator==(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

constexpr bool operator==(const timeval& a, const timeval& b)
{
    return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

constexpr bool operator==(const bintime& a, const bintime& b) { return a.sec == b.sec && a.frac == b.frac; }

constexpr bool operator<(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

constexpr bool operator<(const timeval& a, const timeval& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

constexpr bool operator<(const bintime& a, const bintime& b)
{
    return a.sec != b.sec ? a.sec < b.sec : a.frac < b.frac;
}

template <typename T>
concept time_value = __is_same(T, timespec) || __is_same(T, timeval) || __is_same(T, bintime);

// clang-format off
template <time_value T> constexpr bool operator>(const T& a, const T& b) { return b < a; }
template <time_value T> constexpr bool operator<=(const T& a, const T& b) { return !(b < a); }
template <time_value T> constexpr bool operator>=(const T& a, const T& b) { return !(a < b); }
template <time_value T> constexpr T& operator+=(T& a, const T& b) { return a = a + b; }
template <time_value T> constexpr T& operator-=(T& a, const T& b) { return a = a - b; }
template <time_value T> constexpr bool time_is_set(const T& t) { return t != T{}; }
// clang-format on

// Whether the fraction lies within one second. The seconds may still be negative.
constexpr bool time_is_normal(const timespec& ts) { return uint32_t(ts.tv_nsec) < NSEC_PER_SEC; }

constexpr bool time_is_normal(const timeval& tv) { return uint32_t(tv.tv_usec) < USEC_PER_SEC; }

constexpr timespec to_timespec(const timeval& tv)
{
    return {tv.tv_sec, int32_t(uint32_t(tv.tv_usec) * NSEC_PER_USEC), 0};
}

constexpr timeval to_timeval(const timespec& ts) { return {ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC, 0}; }

// The upper word of a 32 by 32-bit product. Given a constant with few bits set, the compiler would build
// the product from some thirty shifts and additions, where one multiplication does: so it does not see it.
constexpr uint32_t product_high_word(uint32_t constant, uint32_t x)
{
    if (!std::is_constant_evaluated())
        asm("" : "+r"(constant));
    return uint64_t(constant) * x >> 32;
}

// Only the upper half of the binary fraction counts: one 32-bit multiplication.
constexpr timespec to_timespec(const bintime& bt)
{
    return {bt.sec, int32_t(product_high_word(NSEC_PER_SEC, uint32_t(bt.frac >> 32))), 0};
}

constexpr timeval to_timeval(const bintime& bt)
{
    return {bt.sec, int32_t(product_high_word(USEC_PER_SEC, uint32_t(bt.frac >> 32))), 0};
}

constexpr bintime to_bintime(const timespec& ts)
{
    return {ts.tv_sec, uint32_t(ts.tv_nsec) * (~uint64_t(0) / NSEC_PER_SEC)};
}

constexpr bintime to_bintime(const timeval& tv)
{
    return {tv.tv_sec, uint32_t(tv.tv_usec) * (~uint64_t(0) / USEC_PER_SEC)};
}

bool timespecaddok(const timespec* a, const timespec* b);
bool timespecsubok(const timespec* a, const timespec* b);
