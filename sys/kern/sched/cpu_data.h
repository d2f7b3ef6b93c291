// The machine-independent part of a processor's record, cpu_info::data.
#pragma once

#include "arch/mips/lwp_md.h"
#include "kern/sched/priority.h"
#include "kern/sync/condvar.h"
#include "lib/base.h"

struct cpu_info;
struct kcpuset;
struct lwp;

// Event counters; see cpu_count().
enum cpu_counter : unsigned {
    CPU_COUNT_SWITCHES = 0,
    CPU_COUNT_SYSCALLS = 1, // these three are kept in cpu_info, and gathered by cpu_count_sync()
    CPU_COUNT_TRAPS = 2,
    CPU_COUNT_INTERRUPTS = 3,
    CPU_COUNT_SOFTINTS = 4,
    CPU_COUNT_FORKS = 5,
    CPU_COUNT_FORKS_PARENT_WAITS = 6,
    CPU_COUNT_FORKS_SHARING_VM = 7,
    CPU_COUNT_COLOUR_HITS = 8,
    CPU_COUNT_COLOUR_MISSES = 9,
    CPU_COUNT_CPU_HITS = 12,
    CPU_COUNT_CPU_MISSES = 13,
    CPU_COUNT_FREE_PAGES = 14,
    CPU_COUNT_PAGEINS = 16,
    CPU_COUNT_FAULT_UPGRADES = 17,
    CPU_COUNT_FAULT_UPGRADES_FAILED = 18,
    CPU_COUNT_FAULT_PAGE_WAITS = 19,
    CPU_COUNT_FAULT_RELOCKS = 20,
    CPU_COUNT_FAULT_RELOCKS_OK = 21,
    CPU_COUNT_FAULTS = 24,
    CPU_COUNT_FAULT_ANON_COW = 25,
    CPU_COUNT_FAULT_ANON = 26,
    CPU_COUNT_FAULT_OBJECT = 27,
    CPU_COUNT_FAULT_PROMOTE_COPY = 28,
    CPU_COUNT_FAULT_PROMOTE_ZERO = 29,
    CPU_COUNT_FAULT_AMAP_COPIES = 30,
    CPU_COUNT_FAULT_ANON_GETS = 31,
    CPU_COUNT_FAULT_ANON_RETRIES = 32,
    CPU_COUNT_FAULT_UNLOCKED_GETS = 33,
    CPU_COUNT_FAULT_LOCKED_GETS = 34,
    CPU_COUNT_FAULT_ANON_NEIGHBOURS = 35,
    CPU_COUNT_FAULT_OBJECT_NEIGHBOURS = 36,
    CPU_COUNT_FAULT_NO_ANON = 37,
    CPU_COUNT_FAULT_NO_MEMORY = 38,
    CPU_COUNT_FAULT_PAGES_RELEASED = 39,
    CPU_COUNT_ANON_UNKNOWN = 40, // pages by status
    CPU_COUNT_ANON_CLEAN = 41,
    CPU_COUNT_ANON_DIRTY = 42,
    CPU_COUNT_FILE_UNKNOWN = 43,
    CPU_COUNT_FILE_CLEAN = 44,
    CPU_COUNT_FILE_DIRTY = 45,
    CPU_COUNT_EXEC_PAGES = 46,
    CPU_COUNT_SYNCS = 47,
    CPU_COUNTERS = 48,
};

// What the statistics clock found the processor doing.
enum cpu_time_state { CP_USER, CP_NICE, CP_SYS, CP_INTR, CP_IDLE, CP_STATES };

// cpu_sched_state::flags
enum : uint32_t {
    SPCF_SEEN_RR = 0x01,      // the running thread has been through one round-robin tick
    SPCF_SHOULD_YIELD = 0x02, // and through a second
    SPCF_OFFLINE = 0x04,
    SPCF_RUNNING = 0x08, // the idle loop has started
    SPCF_NO_INTR = 0x10, // shielded from device interrupts
    SPCF_IDLE = 0x20,
    SPCF_FIRST_CLASS = 0x40,
    SPCF_CORE_FIRST = 0x100,
    SPCF_PACKAGE_FIRST = 0x200,
};

struct cpu_sched_state {
    mutex* runq_lock; // guards the run queues and the threads on them
    mutex* lwp_lock;  // guards threads that are running, larval, stopped or suspended
    uint32_t flags;
    int current_priority; // of the running thread
    int max_priority;     // of the queued threads; 0 when there are none
    unsigned count;       // queued threads
    int round_robin_ticks;
    int schedclock_ticks;
    int statclock_divisor;
    int statclock_ticks;
    psetid_t pset_id;
    time_t last_change; // of SPCF_OFFLINE or SPCF_NO_INTR
    uint64_t state_ticks[CP_STATES];
};

struct cpu_topology {
    unsigned package_id, core_id, smt_id, numa_id;
    bool is_slow;
};

struct cpu_data {
    lwp* on_cpu; // the thread that runs underneath any soft interrupt
    lwp* idle_lwp;
    cpu_sched_state sched;
    lwp* unit_owner[PCU_UNIT_COUNT]; // whose state each lazily switched unit holds
    unsigned pserialize_depth;
    int64_t counts[CPU_COUNTERS];

    unsigned index;
    char name[8];
    kcpuset* own_set;
    cpu_topology topology;

    condvar xcall_wanted;
    bool xcall_pending;
    uint32_t ipis_pending;

    int kernel_lock_holds;
    lwp* kernel_lock_wanted; // a thread of this processor that waits for the big lock
};
