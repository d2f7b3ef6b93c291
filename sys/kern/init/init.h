// The machine-independent start-up.
#pragma once

#include "lib/base.h"

extern int cold;       // until the clocks run: only the boot thread exists, and nothing can sleep
extern bool mp_online; // every CPU is ready to schedule

// Runs on lwp0, with memory sized and the physical map ready.
extern "C" [[noreturn]] void kernel_main() asm("main");

// Chooses the root device from the one the machine booted from.
void rootconf();

// `percent` of physical memory, but no more than `va_percent` of an address space of `va_size` (0: any size).
size_t calc_cache_size(size_t va_size, int percent, int va_percent);

// The body of process 1, which waits for start_init_release() and then executes the first user program.
void start_init(void* arg);
void start_init_release();
