// Processes, process groups and sessions, and the table that gives them and their LWPs identifiers.
//
// proc_lock guards the table, the process lists, the family tree, groups and sessions. It is taken before any
// process's own lock, and before tty_lock, which is also held while a group's membership changes.
#pragma once

#include "abi/proc.h"
#include "kern/fd/klist.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc_mark.h"
#include "kern/signal/state.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sync/rwlock.h"
#include "kern/sync/specificdata.h"
#include "lib/base.h"
#include "lib/list.h"
#include "lib/user_ptr.h"

struct aioproc;
struct cwd_info;
struct emul;
struct execsw;
struct lwp_ctl_area;
struct pgrp;
struct plimit;
struct ps_strings;
struct pstats;
struct ptimers;
struct ras;
struct sigacts;
struct trace_desc;
struct tty;
struct vmspace;
struct vnode;

// proc::flags
inline constexpr uint32_t PF_ADVLOCK = 0x00000001; // may hold record locks
inline constexpr uint32_t PF_SYSTEM = 0x00000002;  // only kernel threads
inline constexpr uint32_t PF_SYSVSEM = 0x00000004; // has used System V semaphores
inline constexpr uint32_t PF_SUGID = 0x00000100;   // its identity has changed since exec
inline constexpr uint32_t PF_KMEM = 0x00000200;    // has opened kernel memory
inline constexpr uint32_t PF_EXEC = 0x00004000;    // has executed a program since fork
inline constexpr uint32_t PF_NOCLDWAIT = 0x00020000;
inline constexpr uint32_t PF_COMPAT32 = 0x00040000; // never set on a 32-bit kernel
inline constexpr uint32_t PF_CLDSIGIGN = 0x00080000;
inline constexpr uint32_t PF_MARKER = 0x80000000; // a walker's placeholder in a process list

// proc::state_flags
inline constexpr uint32_t PSF_NOCLDSTOP = 0x00000008;
inline constexpr uint32_t PSF_DUMPING = 0x00001000;
inline constexpr uint32_t PSF_EXITING = 0x00002000;
inline constexpr uint32_t PSF_STOPFORK = 0x00800000;
inline constexpr uint32_t PSF_STOPEXEC = 0x01000000;
inline constexpr uint32_t PSF_STOPEXIT = 0x02000000;
inline constexpr uint32_t PSF_COREDUMPED = 0x20000000;
inline constexpr uint32_t PSF_CONTINUED = 0x40000000;
inline constexpr uint32_t PSF_STOPPING = 0x80000000;

// proc::debug_flags, above the TRACE_EVENT_ bits of abi/ptrace.h
inline constexpr uint32_t PDF_TRACED = 0x00000800;
inline constexpr uint32_t PDF_TRACED_CHILD = 0x00001000; // traced from birth
inline constexpr uint32_t PDF_CHILD_TRACED = 0x00400000; // a debugger has taken one of its children
inline constexpr uint32_t PDF_SYSCALL = 0x04000000;      // stop at system calls
inline constexpr uint32_t PDF_SYSCALL_EMU = 0x08000000;  // the debugger emulates the current call

// proc::tree_flags
inline constexpr uint32_t PTF_CONTROLT = 0x00000002;  // has a controlling terminal
inline constexpr uint32_t PTF_PPWAIT = 0x00000010;    // its parent waits in vfork
inline constexpr uint32_t PTF_SIGCOMPAT = 0x00000200; // the old signal frames have been looked for
inline constexpr uint32_t PTF_UNCOUNTED = 0x00000400; // its exit has taken it out of the job-control counts
inline constexpr uint32_t PTF_ORPHANED = 0x20000000;  // was stopped when its group was orphaned

// proc::stat_flags
inline constexpr uint32_t PST_PROFILING = 0x20;

// proc::acct_flags
inline constexpr uint16_t ACCT_FORKED = 0x01; // and has not executed a program
inline constexpr uint16_t ACCT_SUPERUSER = 0x02;
inline constexpr uint16_t ACCT_COREDUMPED = 0x08;
inline constexpr uint16_t ACCT_SIGNALLED = 0x10;

// Guards: (P) proc_lock, (p) the process lock, (s) stat_lock, (c) constant, or changed only by exec.
struct proc {
    list_link<proc> link;    // P: on allproc or zombproc
    mutex* lock;             // c: the process lock
    condvar wait_cv;         // it waits here for its children, under proc_lock
    condvar lwp_cv;          // p: its LWPs wait here for each other
    kauth_cred* cred;        // p: LWPs cache a reference
    filedesc* fd;            // c
    cwd_info* cwdi;          // c
    pstats* stats;           // c
    plimit* limit;           // p
    struct vmspace* vmspace; // c
    struct sigacts* sigacts; // c
    aioproc* aio;            // p
    unsigned mqueue_count;   // message-queue files it opened that are still open; mqlist_lock
    specificdata_holder specific;

    int exit_signal;      // P: sent to the parent at exit
    uint32_t flags;       // p: PF_
    uint32_t state_flags; // p: PSF_
    uint32_t debug_flags; // P and p: PDF_
    uint32_t tree_flags;  // P: PTF_
    uint32_t stat_flags;  // s: PST_
    proc_state state;     // p
    bool trace_enabled;   // system calls go through the tracing hooks
    bool creds_due;       // p: an LWP has LRF_CRED_CHANGED, for its next call
    pid_t pid;            // c
    uint64_t serial;      // c: given with the pid, and to no other process ever

    list_link<proc> group_link;               // P and tty_lock
    proc* parent;                             // P
    list_link<proc> sibling_link;             // P
    list<proc, &proc::sibling_link> children; // P
    list<lwp, &lwp::sibling_link> lwps;       // p
    ras* ras_list;                            // aux_lock to change

    int lwp_count;             // p
    int zombie_lwps;           // p
    int running_lwps;          // p: neither stopped, suspended nor dead
    int lwp_waiters;           // p
    int detached_lwps;         // p
    unsigned stopped_children; // P: those with something for wait to report
    bool waited;               // P: the parent has seen the current stop
    lwp* zombie_lwp;           // p: a detached LWP that has exited
    lwp* vfork_lwp;            // P: the parent's waiting LWP

    void* sched_info; // p
    uint32_t estcpu;  // p: fixed point, as are the next and cpu_share
    uint32_t estcpu_inherited;
    unsigned fork_time;
    uint32_t cpu_share;    // p: of exited LWPs
    proc* original_parent; // P: while a debugger is the parent
    ptimers* timers;
    bintime run_time;            // p: of exited LWPs
    uint64_t user_ticks;         // s
    uint64_t system_ticks;       // s
    uint64_t interrupt_ticks;    // s
    uint64_t reported_user_time; // p: microseconds, so that calcru() never goes backwards
    uint64_t reported_system_time;

    uint32_t trace_flags;     // ktrace_lock: facilities and TRF_
    trace_desc* trace_target; // ktrace_lock
    vnode* text_vnode;        // c
    const struct emul* emul;  // c
    void* emul_data;
    const struct execsw* execsw;              // c
    klist knotes;                             // p
    list<lwp, &lwp::sigwait_link> sigwaiters; // p
    sigpend pending;                          // p
    lwp_ctl_area* ctl_area;                   // p
    pid_t ppid;
    pid_t original_ppid;
    char* path; // c: of the executable, or null

    // Fork copies from here to exit_code.
    struct sigctx sigctx; // p
    uint8_t nice;         // p: biased by NZERO
    char comm[MAXCOMLEN + 1];
    struct pgrp* pgrp;       // P
    vaddr_t ps_strings_addr; // c
    uint32_t pax_flags;      // c
    int exit_code;           // p

    uint16_t xsig; // p: the signal that stopped or ended it, or that its debugger chose
    uint16_t acct_flags;
    proc_md_part md;
    vaddr_t stack_base; // c

    mutex aux_lock;
    mutex stat_lock; // spin, at the highest level
    rwlock ref_lock; // readers keep exec and exit out

    bool is_marker() const { return (flags & PF_MARKER) != 0; }
    bool is_traced() const { return (debug_flags & PDF_TRACED) != 0; }
    bool is_live() const { return state == PROC_ACTIVE || state == PROC_STOPPED; }
    bool is_defunct() const { return state == PROC_DYING || state == PROC_DEAD || state == PROC_ZOMBIE; }
    bool is_halting() const { return state == PROC_STOPPED || (state_flags & PSF_STOPPING); }
    bool traces(uint32_t event) const { return is_traced() && (debug_flags & event); }
    int wait_status() const;
};

inline constexpr uint32_t SESSION_LOGIN_SET = 0x1;

struct session {
    int refcnt; // one for each group, and proc_sesshold()
    uint32_t flags;
    proc* leader;
    vnode* tty_vnode;
    struct tty* tty;        // stays set after the terminal is revoked
    char login[MAXLOGNAME]; // not terminated when full
    pid_t id;
};

struct pgrp {
    list<proc, &proc::group_link> members;
    struct session* session;
    pid_t id;
    int job_count; // members whose parent is in another group of the session; 0: orphaned
};

using proclist = list<proc, &proc::link>;

extern mutex proc_lock;
extern proclist allproc;
extern proclist zombproc;
extern proclist* const proclists[]; // both, then null
extern proc proc0;
extern proc* initproc;
extern int maxproc;
extern int nprocs;

inline proc* curproc() { return curlwp->process; }

inline bool is_session_leader(const proc* p) { return p->pgrp->session->leader == p; }

void procinit();
void proc0_init();
void procinit_sysctl();

// Identifiers. proc_free_pid() and proc_free_lwpid() need proc_lock; the others take it.
proc* proc_alloc();
pid_t proc_alloc_pid(proc* p);
lwpid_t proc_alloc_lwpid(proc* p, lwp* l);
void proc_free_lwpid(proc* p, lwpid_t lid);
void proc_free_pid(pid_t pid);
void proc_free_mem(proc* p);

// Lookup, with proc_lock. Only proc_find_raw() finds processes that are not active or stopped.
proc* proc_find(pid_t pid);

proc* proc_find_raw(pid_t pid);
proc* proc_find_lwpid(lwpid_t id);
pgrp* pgrp_find(pid_t pgid);

// With the process lock. Zombies are found, larval LWPs are not.
lwp* proc_find_lwp(proc* p, lwpid_t lid);
lwp* proc_active_lwp(proc* p);
// In a passive-serialisation read section; returns the LWP locked.
lwp* proc_find_lwp_unlocked(proc* p, lwpid_t lid);
// With no lock; returns with the LWP's process locked.
lwp* proc_find_lwp_acquire_proc(lwpid_t lid, proc** p);
// With no lock; if the caller may see it, returns the process locked, except for pid -1, the caller's own.
[[nodiscard]] int proc_find_locked(lwp* l, proc** p, pid_t pid);

// Calls fn with proc_lock held for each process, until it returns non-zero. fn may drop the lock meanwhile.
int proclist_foreach_call(proclist* processes, int (*fn)(proc*, void*), void* arg);

[[nodiscard]] int proc_vmspace_getref(proc* p, vmspace** vm);

// Bracket a change of the current process's credential; the process lock is held in between.
void proc_crmod_enter();
void proc_crmod_leave(kauth_cred* install, kauth_cred* release, bool sugid);
[[nodiscard]] int proc_uidmatch(kauth_cred* cred, kauth_cred* target);

// Which of its current ids an unprivileged process may give each new id.
inline constexpr unsigned ID_E_EQ_E = 0x001;
inline constexpr unsigned ID_E_EQ_R = 0x002;
inline constexpr unsigned ID_E_EQ_S = 0x004;
inline constexpr unsigned ID_R_EQ_E = 0x010;
inline constexpr unsigned ID_R_EQ_R = 0x020;
inline constexpr unsigned ID_R_EQ_S = 0x040;
inline constexpr unsigned ID_S_EQ_E = 0x100;
inline constexpr unsigned ID_S_EQ_R = 0x200;
inline constexpr unsigned ID_S_EQ_S = 0x400;
inline constexpr uid_t ID_UNCHANGED = uid_t(-1);
[[nodiscard]] int do_setresuid(lwp* l, uid_t real, uid_t effective, uid_t saved, unsigned allowed);
[[nodiscard]] int do_setresgid(lwp* l, gid_t real, gid_t effective, gid_t saved, unsigned allowed);

[[nodiscard]] int proc_specific_key_create(specificdata_key* key, void (*destructor)(void*));
void proc_specific_key_delete(specificdata_key key);
void proc_initspecific(proc* p);
void proc_finispecific(proc* p);
void* proc_getspecific(proc* p, specificdata_key key);
void proc_setspecific(proc* p, specificdata_key key, void* value);

// Groups and sessions. These two take proc_lock,
[[nodiscard]] int proc_enterpgrp(proc* caller, pid_t pid, pid_t pgid, bool new_session);
[[nodiscard]] int pgid_in_session(proc* p, pid_t id);
// these need it,
void fixjobc(proc* p, pgrp* group, bool entering);
void proc_sesshold(session* s);
// and these need it and release it.
void proc_leavepgrp(proc* p);
void proc_sessrele(session* s);

// Process information.
bool get_expose_address(proc* p);
[[nodiscard]] int copyin_psstrings(proc* p, ps_strings* strings);
[[nodiscard]] int proc_getauxv(proc* p, void** buffer, size_t* length);

// Restartable atomic sequences.
inline constexpr vaddr_t RAS_NONE = vaddr_t(-1);
extern "C" vaddr_t ras_lookup(proc* p, vaddr_t pc);
// Whether a write of `length` bytes at `address` begins inside a sequence or reaches past its first
// instruction.
bool ras_covers(proc* p, vaddr_t address, size_t length);
void ras_fork(proc* parent, proc* child);
void ras_purgeall();

void pidtbl_dump();
