// Soft interrupts: short deferred work, usually the second half of an interrupt handler.
//
// A handler runs soon after it is scheduled, before the interrupted thread resumes, and once however often it
// was scheduled meanwhile. It may wait briefly for an adaptive lock, but must not sleep for anything else.
#pragma once

#include "lib/base.h"

struct cpu_info;
struct lwp;
struct softint_handler;

enum : unsigned {
    SOFTINT_BIO,
    SOFTINT_CLOCK,
    SOFTINT_SERIAL,
    SOFTINT_NET,
    SOFTINT_COUNT,

    SOFTINT_LEVEL_MASK = 0xff,
    SOFTINT_MPSAFE = 0x100,
    SOFTINT_REMOTE = 0x200, // may be scheduled on another processor
};

extern int softint_timing;

void softint_init(cpu_info* ci);

// flags is a level, and options. Null when the table is full.
softint_handler* softint_establish(unsigned flags, void (*function)(void*), void* arg);
// Sleeps until the handler is not running. Nobody may schedule it any more.
void softint_disestablish(softint_handler* handler);

// From any context.
void softint_schedule(softint_handler* handler);
void softint_schedule_cpu(softint_handler* handler, cpu_info* ci);

// Called by the processor code on the level's thread, with interrupts blocked.
extern "C" void softint_dispatch(lwp* pinned, int ipl);
void softint_block(lwp* l);
