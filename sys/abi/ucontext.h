// The user context: everything needed to resume a thread, as saved for a signal handler or by getcontext.
#pragma once

#include "abi/mcontext.h"
#include "abi/signal.h"

// Which parts of a context are valid.
inline constexpr uint32_t UC_SIGMASK = 0x00001;
inline constexpr uint32_t UC_STACK = 0x00002;
inline constexpr uint32_t UC_CPU = 0x00004;
inline constexpr uint32_t UC_SETSTACK = 0x10000; // resume on the alternate stack
inline constexpr uint32_t UC_CLRSTACK = 0x20000; // resume off it

struct ucontext_t {
    uint32_t uc_flags;
    uintptr_t uc_link;
    sigset_t uc_sigmask;
    stack_t uc_stack;
    uint32_t uc_pad;
    mcontext_t uc_mcontext;
    uint32_t uc_reserved[15];
};
static_assert(sizeof(ucontext_t) == 392);
