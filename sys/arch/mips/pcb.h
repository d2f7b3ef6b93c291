// The control block at the start of a thread's u-area, and the kernel's non-local jump.
#pragma once

#include "arch/mips/frame.h"
#include "arch/mips/param.h"

// The registers that survive a function call.
struct label_t {
    uint32_t s[8];
    uint32_t t8;
    uint32_t spare;
    uint32_t sp, s8, ra;
    uint32_t status;
};

struct pcb {
    label_t context; // valid while the thread is off the processor
    void* onfault;   // where an unresolved fault resumes, with the error number as the result
    uint32_t spare;
    fpreg fp; // current after fpu_save()
    // The argument words of a system call with more than the registers hold, gathered by the dispatcher's
    // common case while the call runs.
    alignas(uint64_t) uint32_t call_arguments[8];
};

// The stack that a caller owes the function it calls: four argument slots and two words of its own.
inline constexpr size_t CALL_FRAME_SIZE = 24;

// Where, in the u-area, the user's registers lie and the kernel stack begins.
inline constexpr size_t USER_FRAME_OFFSET = USPACE - sizeof(trap_frame);
inline constexpr size_t KERNEL_STACK_TOP = USER_FRAME_OFFSET - CALL_FRAME_SIZE;

// What an exception in the kernel pushes: the arguments of its handler, then a trap frame.
inline constexpr size_t KERNEL_FRAME_OFFSET = 32;
inline constexpr size_t KERNEL_FRAME_SIZE = KERNEL_FRAME_OFFSET + sizeof(trap_frame);

extern "C" {
int savectx(pcb* into);

// No destructor runs in the frames that longjmp() leaves. It restores Status, but not the priority level.
[[gnu::returns_twice]] int setjmp(label_t* label);
[[noreturn]] void longjmp(label_t* label);
}
