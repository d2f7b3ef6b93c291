// Protocol statistics: sets of 64-bit counters, one copy per processor, summed when they are read.
//
// There are no 64-bit atomic operations: updates block network interrupts around them.
#pragma once

#include "lib/base.h"

struct percpu;
struct sysctl_request;

percpu* netstat_alloc(size_t count); // zeroed; may sleep
void netstat_add(percpu* counters, unsigned index, uint64_t amount);
inline void netstat_inc(percpu* counters, unsigned index) { netstat_add(counters, index, 1); }

// The sums of all processors' copies, into `out` of `count` entries.
void netstat_sum(percpu* counters, size_t count, uint64_t* out);

// A read-only sysctl node of the sums.
[[nodiscard]] int netstat_sysctl(percpu* counters, size_t count, const sysctl_request& rq);
