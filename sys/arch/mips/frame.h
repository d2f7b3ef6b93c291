// The registers of interrupted code, as the exception entries save them.
#pragma once

#include "abi/reg.h"

// A thread's user registers lie at the top of its u-area; an exception in the kernel pushes a frame on the
// stack. An interrupt saves only the registers that a called function may change.
struct trap_frame : reg {
    uint32_t ppl; // the interrupted priority level, where the entry records it
    uint32_t reserved;
};
static_assert(sizeof(trap_frame) == 160);

// What the clock interrupt tells hardclock() about the code it interrupted.
struct clockframe {
    uint32_t pc;
    uint32_t status;
    bool intr; // it was itself an interrupt handler
};

// The Status bit that says "was in user mode" on this processor.
uint32_t cpu_clkf_usermode_mask();

inline bool clkf_usermode(const clockframe* frame) { return frame->status & cpu_clkf_usermode_mask(); }
