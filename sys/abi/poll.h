// The records of poll and select.
#pragma once

#include "abi/types.h"

// Defines poll's event bits and its eight-byte record, and for select a bitmap holding 32
// descriptors to a word.
inline constexpr int POLLIN = 0x001;
inline constexpr int POLLPRI = 0x002;
inline constexpr int POLLOUT = 0x004;
// Shares POLLOUT's bit, so the two can't be told apart in a pollfd.
inline constexpr int POLLWRNORM = POLLOUT;
inline constexpr int POLLERR = 0x008;
inline constexpr int POLLHUP = 0x010;
inline constexpr int POLLNVAL = 0x020;
inline constexpr int POLLRDNORM = 0x040;
inline constexpr int POLLRDBAND = 0x080;
inline constexpr int POLLWRBAND = 0x100;

inline constexpr int INFTIM = -1; // poll without a time-out

struct pollfd {
    int fd;
    int16_t events;
    int16_t revents;
};
static_assert(sizeof(pollfd) == 8);

inline constexpr unsigned NFDBITS = 32;
inline constexpr unsigned FD_SETSIZE = 256; // the kernel accepts longer sets

struct fd_set {
    uint32_t bits[FD_SETSIZE / NFDBITS];

    // Descriptor 37 is bit 5 of bits[1]. The index is not range-checked here or below, so fd must
    // be under FD_SETSIZE.
    constexpr bool has(unsigned fd) const { return (bits[fd / NFDBITS] >> fd % NFDBITS & 1) != 0; }
    constexpr void add(unsigned fd) { bits[fd / NFDBITS] |= 1u << fd % NFDBITS; }
    constexpr void remove(unsigned fd) { bits[fd / NFDBITS] &= ~(1u << fd % NFDBITS); }
};
static_assert(sizeof(fd_set) == 32);
