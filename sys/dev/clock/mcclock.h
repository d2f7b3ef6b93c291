// The MC146818 real-time clock: the periodic interrupt, the time of day, and a yardstick for the processor.
//
// `base` is the uncached address of its registers, each of which is the low byte of a word.
#pragma once

#include "lib/base.h"

// Measures the processor against one tick, which shows as `cause_bit`, and sets cpu_mhz and cpuspeed.
// For start-up, before the driver attaches. Returns the raw count.
unsigned mc_cpuspeed(vaddr_t base, uint32_t cause_bit);

// Withdraws the periodic interrupt.
void mcclock_acknowledge(vaddr_t base);
