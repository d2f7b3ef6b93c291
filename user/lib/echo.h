// The payload of echo requests as ping and ping6 send them: a send time, then a counting pattern, and the
// report of what a reply brought back.
#pragma once

#include "abi/time.h"
#include "runtime.h"

inline constexpr size_t ECHO_TIME_BYTES = sizeof(int64_t);

inline int64_t echo_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline uint8_t echo_pattern(size_t i) { return uint8_t(i); }

// Fills `size` bytes of request data.
inline void echo_fill(uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; i++)
        data[i] = echo_pattern(i);
    if (size >= ECHO_TIME_BYTES) {
        const int64_t stamp = echo_now_ns();
        memcpy(data, &stamp, sizeof stamp);
    }
}

// Prints the round-trip time and any difference from what was sent, after the caller's start of the line.
inline void echo_report(const uint8_t* data, size_t bytes, size_t sent_size)
{
    if (sent_size >= ECHO_TIME_BYTES && bytes >= ECHO_TIME_BYTES) {
        int64_t stamp;
        memcpy(&stamp, data, sizeof stamp);
        const int64_t us = (echo_now_ns() - stamp) / 1000;
        printf(" time=%lld.%03lld ms", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
    }
    if (bytes != sent_size)
        printf(" (wrong length: %zu data bytes)", bytes);
    else
        for (size_t i = ECHO_TIME_BYTES; i < bytes; i++)
            if (data[i] != echo_pattern(i)) {
                printf(" (wrong data byte #%zu)", i);
                break;
            }
    printf("\n");
}
