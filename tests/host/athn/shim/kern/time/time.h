// The clock's ticks on the host are the test's.
#pragma once
#include_next "kern/time/time.h"

extern int hz;
int getticks();
inline unsigned mstohz(unsigned ms) { return ms * unsigned(hz) / 1000; }
