// Event counters: descriptors whose 8-byte writes add to a count, and whose reads take it.
#pragma once

#include "abi/fcntl.h"

inline constexpr int EFD_SEMAPHORE = 0x2; // a read takes 1
inline constexpr int EFD_NONBLOCK = O_NONBLOCK;
inline constexpr int EFD_CLOEXEC = O_CLOEXEC;

inline constexpr uint64_t EVENTFD_MAX = UINT64_MAX - 1;
