// Callouts: a function called once, some clock ticks from now, in the clock soft interrupt.
//
// Arming and callout_stop() work in any context up to IPL_SCHED. callout_stop() does not wait for a function
// that is already running; before freeing a callout or what it uses, call callout_halt(), which may sleep. A
// function may re-arm, halt or destroy its own callout.
#pragma once

#include "lib/base.h"

struct cpu_info;
struct mutex;

using callout_func = void (*)(void* arg);

enum : uint32_t {
    CALLOUT_BOUND = 0x1,
    CALLOUT_PENDING = 0x2,  // armed
    CALLOUT_FIRED = 0x4,    // has come due since it was last armed
    CALLOUT_INVOKING = 0x8, // its function has been started since the last callout_ack()
    CALLOUT_MPSAFE = 0x100, // the one flag for callout_init()
};

// Circular, so that a callout can leave whichever list it is on and whole lists can be spliced.
struct callout_link {
    callout_link* next;
    callout_link* prev;
};

struct callout {
    callout_link link; // first: a link is converted back to its callout
    callout_func func;
    void* arg;
    int due_time;
    uint32_t flags;
    uint32_t magic;
};

void callout_startup();
void callout_init_cpu(cpu_info* ci);
void callout_hardclock();

void callout_init(callout* c, uint32_t flags);
void callout_destroy(callout* c);
void callout_setfunc(callout* c, callout_func func, void* arg);
void callout_reset(callout* c, int ticks, callout_func func, void* arg);
void callout_schedule(callout* c, int ticks);

// Returns whether the callout had fired.
bool callout_stop(callout* c);

// Returns whether it had to wait, in which case the interlock, if any, was released meanwhile.
bool callout_halt(callout* c, mutex* interlock);

bool callout_pending(const callout* c);
bool callout_expired(const callout* c);
bool callout_active(const callout* c);
bool callout_invoking(const callout* c);
void callout_ack(callout* c);

// The debugger's "show callout".
void db_show_callout(void (*print)(const char* format, ...));
