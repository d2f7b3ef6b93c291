// The memory device: physical and kernel memory, null, zero and full.
#pragma once

#include "kern/device/devsw.h"

enum : unsigned {
    MEM_MINOR_PHYSICAL = 0,
    MEM_MINOR_KERNEL = 1,
    MEM_MINOR_NULL = 2,
    MEM_MINOR_FULL = 11,
    MEM_MINOR_ZERO = 12,
};

extern const cdevsw mem_cdevsw;
extern const cdevsw mem_ultrix_cdevsw; // the same driver, at the major that Ultrix programs know

void memattach(int count); // the configuration's pseudo-device line calls it
