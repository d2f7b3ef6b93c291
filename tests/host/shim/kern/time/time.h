/*
 * Gives the kernel's uptime from the host's monotonic clock.
 */
#pragma once

#include <time.h>

inline void getnanouptime(timespec* t) { clock_gettime(CLOCK_MONOTONIC, t); }
