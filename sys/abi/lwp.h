// Threads as a user-level threads library sees them.
#pragma once

#include "abi/types.h"

// States, as the kernel keeps and reports them.
enum lwp_state : int {
    LWP_LARVAL = 1, // being created or freed
    LWP_RUNNABLE = 2,
    LWP_SLEEPING = 3,
    LWP_STOPPED = 4, // by job control or a debugger
    LWP_ZOMBIE = 5,
    LWP_ONCPU = 7,
    LWP_SUSPENDED = 8,
};

inline constexpr unsigned LWP_CREATE_DETACHED = 0x40;
inline constexpr unsigned LWP_CREATE_SUSPENDED = 0x80;

inline constexpr size_t LWP_NAME_MAX = 16; // with the terminator
inline constexpr size_t LWP_UNPARK_MAX = 1024;

// What the kernel keeps up to date in user memory for each LWP that asked with _lwp_ctl.
struct lwp_ctl_record {
    int cur_cpu;       // a CPU number, or one of the two below
    int preempt_count; // goes up whenever the LWP resumes after a switch
};
static_assert(sizeof(lwp_ctl_record) == 8);
inline constexpr int LWP_CTL_CPU_NONE = -1;
inline constexpr int LWP_CTL_CPU_EXITED = -2;

inline constexpr int LWP_CTL_FEATURE_CURCPU = 0x1;
inline constexpr int LWP_CTL_FEATURE_PCTR = 0x2;

// Operations of rasctl.
enum : int { RAS_INSTALL, RAS_PURGE, RAS_PURGE_ALL };
