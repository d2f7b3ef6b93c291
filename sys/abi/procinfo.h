// Process information through sysctl: kern.proc2, the older kern.proc, and kern.proc_args.
// Kernel addresses in the records are replaced by keyed hashes unless the caller may see them.
#pragma once

#include "abi/proc.h"
#include "abi/signal.h"
#include "abi/types.h"
#include "abi/ucred.h"

// Which processes: the first element below kern.proc and kern.proc2. The second is the id to match;
// kern.proc2 then takes a record size and a count.
enum : int {
    KERN_PROC_ALL,
    KERN_PROC_PID,
    KERN_PROC_PGRP,
    KERN_PROC_SESSION,
    KERN_PROC_TTY,
    KERN_PROC_UID,
    KERN_PROC_RUID,
    KERN_PROC_GID,
    KERN_PROC_RGID,
};
inline constexpr int KERN_PROC_TTY_NONE = -1;
inline constexpr int KERN_PROC_TTY_REVOKED = -2;

// kern.proc_args is followed by a process id and one of these.
enum : int {
    KERN_PROC_ARGV = 1,
    KERN_PROC_NARGV,
    KERN_PROC_ENV,
    KERN_PROC_NENV,
    KERN_PROC_PATHNAME,
    KERN_PROC_CWD,
};

// extra_flags
inline constexpr uint32_t PROC_INFO_HAS_TERMINAL = 0x1;
inline constexpr uint32_t PROC_INFO_SESSION_LEADER = 0x2;

// Some of `flags`.
inline constexpr uint32_t PROC_INFO_CONTROLT = 0x2;
inline constexpr uint32_t PROC_INFO_IN_MEMORY = 0x4;
inline constexpr uint32_t PROC_INFO_SLEEP_INTR = 0x80;
inline constexpr uint32_t PROC_INFO_SUGID = 0x100;
inline constexpr uint32_t PROC_INFO_SYSTEM = 0x200;
inline constexpr uint32_t PROC_INFO_TRACED = 0x800;

struct short_timeval {
    uint32_t seconds;
    uint32_t microseconds;
};
static_assert(sizeof(short_timeval) == 8);

// "The LWP" is the process's most active one. A process that has begun to exit has none.
struct proc2_info {
    uint64_t links[2];
    uint64_t address;
    uint64_t uarea;
    uint64_t descriptor_table;
    uint64_t directories;
    uint64_t statistics;
    uint64_t limits;
    uint64_t address_space;
    uint64_t signal_actions;
    uint64_t session;
    uint64_t terminal_session;
    uint64_t usage;
    uint32_t extra_flags;
    int32_t exit_signal;
    uint32_t flags;
    pid_t pid;
    pid_t ppid;
    pid_t sid;
    pid_t pgid;
    pid_t terminal_pgid; // -1: none
    uid_t euid;
    uid_t ruid;
    gid_t egid;
    gid_t rgid;
    gid_t groups[NGROUPS];
    int16_t group_count;
    int16_t job_count;
    int32_t terminal; // its device number; -1: none
    uint32_t estcpu;
    short_timeval run_time;
    uint32_t cpu_ticks;
    uint32_t cpu_share;
    uint32_t swap_time;
    uint32_t sleep_time;
    uint32_t cpu_sched_flags;
    uint64_t user_ticks;
    uint64_t system_ticks;
    uint64_t interrupt_ticks;
    uint64_t trace_target;
    uint32_t trace_flags;
    uint32_t hold_count;
    sigset_t pending;
    sigset_t masked;
    sigset_t ignored;
    sigset_t caught;
    int8_t state; // the LWP's lwp_state, or without one the proc_state
    uint8_t effective_priority;
    uint8_t priority;
    uint8_t nice; // with NZERO added
    uint16_t exit_status;
    uint16_t acct_flags;
    char comm[24];
    char wmesg[8]; // not terminated when full
    uint64_t wchan;
    char login[24];
    int32_t resident_pages;
    int32_t text_pages;
    int32_t data_pages;
    int32_t stack_pages;
    uint64_t times_valid; // from here to children_time
    short_timeval start_time;
    short_timeval user_time;
    short_timeval system_time;
    uint64_t maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals;
    uint64_t nvcsw, nivcsw;
    short_timeval children_time;
    uint64_t cpu;
    uint64_t process_flags; // `flags` without the LWP's
    uint64_t lwp_count;
    uint64_t running_lwps;
    uint64_t process_state;
    uid_t saved_uid;
    gid_t saved_gid;
    char emulation[16];
    uint64_t map_pages;
    uint64_t used_map_pages; // without the stack that has not been touched
};
static_assert(sizeof(proc2_info) == 680);

// The older record.

struct old_vmspace_info {
    int32_t resident_pages;
    uint32_t map_size;
    int32_t text_pages;
    int32_t data_pages;
    int32_t stack_pages;
    uint32_t spare[49];
};
static_assert(sizeof(old_vmspace_info) == 216);

struct extended_proc_info {
    uint32_t address;
    uint32_t session;
    pcred process_cred;
    ucred user_cred;
    old_vmspace_info vm;
    pid_t ppid;
    pid_t pgid;
    int16_t job_count;
    int16_t pad;
    int32_t terminal;
    pid_t terminal_pgid;
    uint32_t terminal_session;
    char wmesg[8];
    uint32_t text_statistics[3]; // zero
    uint32_t extra_flags;
    char login[MAXLOGNAME];
    pid_t sid;
    uint32_t spare[3];
};
static_assert(sizeof(extended_proc_info) == 408);

struct old_proc_info {
    uint8_t image[768]; // the kernel's own process record, for programs built with this kernel
    extended_proc_info extended;
    uint8_t spare[104];
};
static_assert(sizeof(old_proc_info) == 1280);
