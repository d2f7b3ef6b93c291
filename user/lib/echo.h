// The payload of echo requests as ping and ping6 send them: a send time, then a counting pattern; the
// report of what a reply brought back; the tally of replies behind the closing statistics; and the raw
// socket they send from.
#pragma once

#include "abi/time.h"
#include "inet.h"
#include "runtime.h"

// Opens the raw socket while the program may (it is set-user-id root), then keeps only its caller's
// rights. Either failure ends the program with its error.
inline int echo_open_raw(const char* program, int family, int protocol)
{
    const int fd = socket(family, SOCK_RAW, protocol);
    const int open_error = errno;
    if (setuid(getuid()) != 0)
        die_named(program, "setuid");
    if (fd < 0) {
        errno = open_error;
        die_named(program, "socket");
    }
    return fd;
}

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

// Prints the round-trip time, the mark of a repeated reply and any difference from what was sent, after the
// caller's start of the line.
inline void echo_report(const uint8_t* data, size_t bytes, size_t sent_size, bool duplicate)
{
    if (sent_size >= ECHO_TIME_BYTES && bytes >= ECHO_TIME_BYTES) {
        int64_t stamp;
        memcpy(&stamp, data, sizeof stamp);
        const int64_t us = (echo_now_ns() - stamp) / 1000;
        printf(" time=%lld.%03lld ms", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
    }
    if (duplicate)
        printf(" (DUP!)");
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

// Requests sent and replies taken, by 16-bit sequence number. A sequence's first reply is received, any later
// one a duplicate (a peer or a path that repeats itself), so the loss stays within what was sent; a reply to
// a sequence not sent is not ours. Sending a sequence again, once the numbers wrap, forgets its old answer.
struct echo_tally {
    static constexpr size_t SEQUENCES = size_t{1} << 16, WORD_BITS = 32;

    long sent, received, duplicates;
    uint32_t asked[SEQUENCES / WORD_BITS], answered[SEQUENCES / WORD_BITS];
};

inline bool echo_bit(const uint32_t* bits, uint16_t sequence)
{
    return bits[sequence / echo_tally::WORD_BITS] >> sequence % echo_tally::WORD_BITS & 1;
}

inline void echo_set_bit(uint32_t* bits, uint16_t sequence, bool on)
{
    const uint32_t mask = uint32_t{1} << sequence % echo_tally::WORD_BITS;
    uint32_t& word = bits[sequence / echo_tally::WORD_BITS];
    word = on ? word | mask : word & ~mask;
}

inline void echo_sent(echo_tally& tally, uint16_t sequence)
{
    tally.sent++;
    echo_set_bit(tally.asked, sequence, true);
    echo_set_bit(tally.answered, sequence, false);
}

enum class echo_reply { stray, first, duplicate };

inline echo_reply echo_take(echo_tally& tally, uint16_t sequence)
{
    if (!echo_bit(tally.asked, sequence))
        return echo_reply::stray;
    if (echo_bit(tally.answered, sequence)) {
        tally.duplicates++;
        return echo_reply::duplicate;
    }
    echo_set_bit(tally.answered, sequence, true);
    tally.received++;
    return echo_reply::first;
}

// The closing line: duplicates are counted apart, and only when there are any.
inline void echo_statistics(const echo_tally& tally)
{
    printf("%ld packets transmitted, %ld packets received, ", tally.sent, tally.received);
    if (tally.duplicates)
        printf("+%ld duplicates, ", tally.duplicates);
    printf("%ld%% packet loss\n", tally.sent ? (tally.sent - tally.received) * 100 / tally.sent : 0);
}
