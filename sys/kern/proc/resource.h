// Resource limits, CPU-time and usage accounting, and statistical profiling.
//
// Processes share one plimit until one of them changes it: a writer calls lim_privatise() first. The shared
// record stays referenced by the copy, so a process may read its own limits without a lock.
#pragma once

#include "abi/resource.h"
#include "kern/proc/proc.h"

struct plimit {
    rlimit limits[RLIM_NLIMITS];
    char* corename;      // defcorename, or an allocated copy
    size_t corename_len; // of the copy, with its terminator; 0 for the default
    unsigned refcnt;     // changed atomically: the sharers hold no common lock
    bool is_private;
    mutex lock;       // guards changes to the limits and the name
    plimit* previous; // the shared record this one was copied from
};

// Guarded by the process's stat_lock.
struct profile_state {
    vaddr_t base;
    size_t size;
    vaddr_t offset;
    unsigned scale; // 16.16 fixed point
    vaddr_t pending_pc;
    unsigned pending_ticks;
};

struct pstats {
    rusage own; // of exited LWPs; the live ones keep their own
    rusage children;
    profile_state profile;
    timeval start;
};

inline constexpr size_t CORENAME_MAX = 1024;
extern char defcorename[CORENAME_MAX];

// The soft limit of a resource.
inline rlim_t proc_limit(const proc* p, int resource) { return p->limit->limits[resource].rlim_cur; }

// Whether the process may have `count` of a resource: within its soft limit, or by the privilege of `cred`.
bool proc_may_have(kauth_cred* cred, proc* p, int resource, rlim_t count);

void resource_init();
void pstats_init();
void sysctl_proc_setup();

void lim_init_first(plimit* lim);
plimit* lim_copy(plimit* lim, bool may_sleep = true); // null only if it may not sleep
void lim_addref(plimit* lim);
void lim_free(plimit* lim);
void lim_privatise(proc* p);
// For a caller that holds the process's lock and must not sleep: false if there was no memory for a copy.
[[nodiscard]] bool lim_privatise_locked(proc* p);
// Takes over `name`, an allocation of `length` bytes, unless it is defcorename.
void lim_setcorename(proc* p, char* name, size_t length);
[[nodiscard]] int dosetrlimit(lwp* l, proc* p, int which, rlimit* limit);

pstats* pstatscopy(const pstats* stats);
void pstatsfree(pstats* stats);

void ruadd(rusage* sum, const rusage* more);
void ruadd_lwp(rusage* sum, const lwp* l);
[[nodiscard]] int getrusage1(proc* p, int who, rusage* usage);

// With the process lock. Any of calcru()'s results may be null.
void ruspace(proc* p);
void rulwps(proc* p, rusage* usage);
void calcru(proc* p, timeval* user, timeval* system, timeval* interrupt, timeval* total);
[[nodiscard]] int donice(lwp* l, proc* p, int nice);

// From the statistics clock, with the process's stat_lock.
void addupc_intr(lwp* l, vaddr_t pc);
// On the way to user mode, with the pending sample.
void addupc_task(lwp* l, vaddr_t pc, unsigned ticks);
