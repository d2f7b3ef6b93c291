// The machine-independent start-up.
#pragma once

#include "lib/base.h"
#include "lib/link_set.h"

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

// The stages of the start-up that the subsystems above the core join, by adding a record to the link set
// start_hooks; the start-up calls each record's steps at their stage, and knows nothing of who joins. Any
// step may be null.
struct start_hook {
    void (*before_devices)();      // before the drivers' modules and the devices are attached
    void (*before_domains)();      // with the scheduler running, before the protocol domains start
    void (*after_domains)();       // once the domains are attached
    void (*after_configuration)(); // once every device and built-in module is there
};
LINK_SET_DECLARE(start_hooks, const start_hook);
