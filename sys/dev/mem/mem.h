// The memory device: physical and kernel memory, null, zero and full.
#pragma once

#include "abi/device.h"
#include "kern/device/devsw.h"

extern const cdevsw mem_cdevsw;
extern const cdevsw mem_ultrix_cdevsw; // the same driver, at the major that Ultrix programs know

void memattach(int count); // the configuration's pseudo-device line calls it
