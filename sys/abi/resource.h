// Resource limits, priorities and usage.
#pragma once

#include "abi/time.h"
#include "abi/types.h"

inline constexpr rlim_t RLIM_INFINITY = 0x7fffffffffffffff;

enum : int {
    RLIMIT_CPU,
    RLIMIT_FSIZE,
    RLIMIT_DATA,
    RLIMIT_STACK,
    RLIMIT_CORE,
    RLIMIT_RSS,
    RLIMIT_MEMLOCK,
    RLIMIT_NPROC,
    RLIMIT_NOFILE,
    RLIMIT_SBSIZE,
    RLIMIT_AS,
    RLIMIT_NTHR,
    RLIM_NLIMITS,
};

struct rlimit {
    rlim_t rlim_cur;
    rlim_t rlim_max;
};
static_assert(sizeof(rlimit) == 16);

enum : int { PRIO_PROCESS, PRIO_PGRP, PRIO_USER };
inline constexpr int PRIO_MIN = -20;
inline constexpr int PRIO_MAX = 20;

inline constexpr int RUSAGE_SELF = 0;
inline constexpr int RUSAGE_CHILDREN = -1;

struct rusage {
    timeval ru_utime;
    timeval ru_stime;
    int32_t ru_maxrss; // this and the next three in kilobytes
    int32_t ru_ixrss;
    int32_t ru_idrss;
    int32_t ru_isrss;
    int32_t ru_minflt;
    int32_t ru_majflt;
    int32_t ru_nswap;
    int32_t ru_inblock;
    int32_t ru_oublock;
    int32_t ru_msgsnd;
    int32_t ru_msgrcv;
    int32_t ru_nsignals;
    int32_t ru_nvcsw;
    int32_t ru_nivcsw;
};
static_assert(sizeof(rusage) == 88);

// What wait6 reports: the child's own usage, and that of the children it collected.
struct wrusage {
    rusage wru_self;
    rusage wru_children;
};
static_assert(sizeof(wrusage) == 176);

// Sysctl names below proc.<pid>.
inline constexpr int PROC_CURPROC = 0x7fffffff;
enum : int {
    PROC_PID_CORENAME = 1,
    PROC_PID_LIMIT, // then the resource plus one, then soft or hard
    PROC_PID_STOPFORK,
    PROC_PID_STOPEXEC,
    PROC_PID_STOPEXIT,
    PROC_PID_PAXFLAGS,
};
enum : int { PROC_LIMIT_SOFT = 1, PROC_LIMIT_HARD };
