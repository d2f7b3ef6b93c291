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

struct lwp;

// A system call leaves the registers that the kernel's functions keep for their callers (s0-s7 and s8) out of
// the thread's frame, and marks it partial, as a user's TLB exception does; the other ways in save them all.
// Those that a called function may change (t0-t7, t9, LO and HI) a call leaves out too, and clears, unless it
// went an uncommon way (syscall.cpp).
// Whatever reads the frame, or changes part of it, first completes it: for the current thread in the midst of
// a call, or for one stopped in a call, the values are found where the kernel's functions put them on its
// stack. A completed frame holds what s0-s8 still do, so the quick way out of the call leaves them in place.
// A frame replaced whole (by exec, a return from a handler or a tracer) is marked complete instead, and sends
// the thread out through ast(), which reloads it whole. EIO if the thread's stack does not lead back to its
// call, which leaves the frame partial.
[[nodiscard]] int user_frame_complete(lwp* l);

// The same, cheaply, for the current thread's own system call; only a caller that keeps out of s0-s8, as the
// dispatcher does, may use it.
extern "C" void mips_store_saved_registers(lwp* l);

// Marks the frame complete once every register of it has been replaced, and has the way out reload it.
void user_frame_replaced(lwp* l);

// A system call's common way keeps neither t0-t7 and t9 nor LO and HI in the frame, and hands them back to
// the program cleared; a frame completed from the stack shows them as the program will find them.
void clear_call_scratch(trap_frame* frame);

inline constexpr int CALLEE_SAVED_COUNT = 9;

// How a thread with a partial frame came into the kernel, as its stack shows.
enum class partial_entry {
    not_found,   // the stack does not lead back to either way in
    system_call, // s0-s8 are out of the frame, and the registers that a called function may change too
    tlb_fault,   // s0-s8 are out of the frame, but not the registers that a called function may change
};

// The thread's saved registers as its system call or TLB exception found them, s8 last.
partial_entry mips_user_saved_registers(const lwp* l, uint32_t (&values)[CALLEE_SAVED_COUNT]);

// What the clock interrupt tells hardclock() about the code it interrupted.
struct clockframe {
    uint32_t pc;
    uint32_t status;
    bool intr; // it was itself an interrupt handler
};

// The Status bit that says "was in user mode" on this processor.
uint32_t cpu_clkf_usermode_mask();

inline bool clkf_usermode(const clockframe* frame) { return frame->status & cpu_clkf_usermode_mask(); }
