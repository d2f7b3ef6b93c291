// LWPs: the kernel's threads of execution. Every process has at least one; kernel threads belong to proc0.
//
// An LWP's scheduling state is guarded by whichever spin mutex its `lock` points at: its CPU's LWP lock while
// it is larval, stopped or suspended, otherwise the lock of the run queue, sleep queue or turnstile chain it
// is on. Only the holder of that lock may point `lock` elsewhere.
//
// Lock order: proc_lock, the process lock, the LWP's lock, the CPU's scheduler lock.
#pragma once

#include "abi/lwp.h"
#include "abi/resource.h"
#include "arch/mips/cpu.h"
#include "arch/mips/lwp_md.h"
#include "kern/signal/state.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sync/specificdata.h"
#include "kern/time/callout.h"

#include "lib/base.h"
#include "lib/list.h"

struct cpu_info;
struct filedesc;
struct fstrans_lwp_info;
struct kauth_cred;
struct kcpuset;
struct lwp_ctl_page;
struct proc;
struct selinfo;
struct sysent;
struct turnstile;

// lwp::flags
inline constexpr uint32_t LWF_IDLE = 0x00000001;          // a CPU's idle thread
inline constexpr uint32_t LWF_LWPCTL_UPDATE = 0x00000002; // refresh the borrowed control record
inline constexpr uint32_t LWF_TIMED_OUT = 0x00000040;     // the last sleep ended by its time-out
inline constexpr uint32_t LWF_SLEEP_INTR = 0x00000080;    // a signal can end the current sleep
inline constexpr uint32_t LWF_CATCH_INTR = 0x00000100;    // the sleeper asked to be interruptible
inline constexpr uint32_t LWF_SYSTEM = 0x00000200;
inline constexpr uint32_t LWF_SYSTEM_FPU = 0x00000400; // a kernel thread that may use the FPU
inline constexpr uint32_t LWF_DEBUG_SUSPEND = 0x00010000;
inline constexpr uint32_t LWF_WANT_SUSPEND = 0x00020000;
inline constexpr uint32_t LWF_BATCH = 0x00040000; // CPU-bound
inline constexpr uint32_t LWF_WANT_CORE = 0x00080000;
inline constexpr uint32_t LWF_WANT_EXIT = 0x00100000;
inline constexpr uint32_t LWF_PENDING_SIGNALS = 0x01000000;
inline constexpr uint32_t LWF_CANCELLED = 0x02000000; // the next interruptible sleep returns at once
inline constexpr uint32_t LWF_REBOOTING = 0x08000000;
inline constexpr uint32_t LWF_UNPARKED = 0x10000000;   // the next park returns at once
inline constexpr uint32_t LWF_CALL_ENDED = 0x20000000; // its device was closed under it while it was stopped

// Any of these means lwp_userret() has work to do.
inline constexpr uint32_t LWF_USERRET = LWF_LWPCTL_UPDATE | LWF_WANT_SUSPEND | LWF_WANT_CORE | LWF_WANT_EXIT |
                                        LWF_PENDING_SIGNALS | LWF_REBOOTING;

// lwp::process_flags
inline constexpr uint32_t LRF_CRED_CHANGED = 0x00000100; // call lwp_update_creds() on entering the kernel
inline constexpr uint32_t LRF_DETACHED = 0x00800000;     // freed without lwp_wait()
inline constexpr uint32_t LRF_DRAINING = 0x80000000;     // going away: no new holds

// lwp::private_flags
inline constexpr uint32_t LPF_TRACING = 0x00000001;     // making a trace record: make no other
inline constexpr uint32_t LPF_CSW_PENDING = 0x00000002; // a context-switch trace record is owed
inline constexpr uint32_t LPF_CSW_USER = 0x00000004;    // and that switch was in user context
inline constexpr uint32_t LPF_OWES_PROFTICK = 0x00000010;
inline constexpr uint32_t LPF_MPSAFE = 0x00000020;
inline constexpr uint32_t LPF_INTR = 0x00000040; // a soft-interrupt thread
inline constexpr uint32_t LPF_SYSCTL_WRITER = 0x00000080;
inline constexpr uint32_t LPF_MUST_JOIN = 0x00000100;
inline constexpr uint32_t LPF_SINGLE_STEP = 0x00000400;
inline constexpr uint32_t LPF_TIME_INTR = 0x00010000; // a soft-interrupt thread that accounts its time
inline constexpr uint32_t LPF_PREEMPTING = 0x00020000;
inline constexpr uint32_t LPF_RUNNING = 0x20000000; // on a CPU, until the next LWP has started there
inline constexpr uint32_t LPF_BOUND = 0x80000000;   // never leaves its CPU

// For lwp_create(), besides the flags of abi/lwp.h.
inline constexpr unsigned LWP_CREATE_VFORK = 0x80000000;

// Lock words keep flags in the low bits of their owner's address.
inline constexpr size_t LWP_ALIGNMENT = 128;

// What an LWP in select or poll is doing; guarded by the select lock.
struct lwp_select_state {
    int flag;
    selinfo* recorded;    // chain of the records that name this LWP
    uintptr_t descriptor; // what is being polled: a number for select, a pollfd address for poll
    uint32_t* sets;       // select's six bit sets; null in poll
    size_t set_words;
};

// Guards: (l) the LWP's lock, (p) the process lock, (P) proc_lock, (s) the scheduler, (o) only the LWP
// itself, (c) constant.
struct alignas(LWP_ALIGNMENT) lwp {
    // These survive while the record sits in its cache. Everything from runq_link on starts as zero.
    cpu_info* cpu; // s
    mutex* volatile lock;
    turnstile* own_turnstile; // l
    lwp_state state;          // l

    list_link<lwp> runq_link; // s
    void* sched_info;         // s
    void* uarea;              // c: the control block, then the kernel stack
    lwp_md_part md;
    bintime run_time;    // l
    bintime switch_time; // l: when it last went on a CPU
    uint32_t flags;      // l: LWF_
    unsigned swap_time;  // l

    unsigned run_ticks; // s: tick stamp of its last start
    unsigned run_ticks_sum;
    unsigned sleep_ticks; // s: tick stamp of its last sleep
    unsigned sleep_ticks_sum;
    int sched_class;       // l
    bool kernel_pri_boost; // l
    int kernel_pri_base;   // l
    int priority;          // l
    int inherited_pri;     // l: through a turnstile, or -1
    int protect_pri;       // l: from a priority-protected lock, or -1
    int aux_pri;           // l: the larger of the two
    int protect_depth;     // l
    turnstile* lenders;    // l: chain of the turnstiles lending it priority
    unsigned cpu_ticks;    // s
    uint32_t cpu_share;    // s: fixed point
    uint32_t estcpu;       // s: fixed point
    int pset_id;           // P
    uint64_t switches;     // l
    uint64_t involuntary_switches;
    cpu_info* move_to_cpu; // l
    lwp* switch_to;        // s: the LWP a soft interrupt has pinned
    kcpuset* affinity;     // l
    lwp_ctl_record* ctl_record;
    lwp_ctl_page* ctl_page;

    const syncobj* sleep_obj;   // l: sched_syncobj while awake
    hlist_link<lwp> sleep_link; // l
    sleepq* sleep_queue;        // l
    wchan_t wchan;              // l: null while awake
    const char* wmesg;          // l
    callout timeout;            // l
    unsigned sleep_time;        // s: seconds since it last blocked
    condvar wait_cv;            // a vfork parent waits here
    bool vfork_waiting;         // P

    vaddr_t robust_futex_list;          // o
    cpu_info* unit_cpu[PCU_UNIT_COUNT]; // the CPU holding each lazily switched unit's state
    uint32_t valid_unit_state;

    lwpid_t lid;                 // c
    list_link<lwp> all_link;     // P
    proc* process;               // c
    list_link<lwp> sibling_link; // p
    char* name;                  // p, l: LWP_NAME_MAX bytes, or null
    lwpid_t waiter;              // p: the first LWP waiting for this one
    lwpid_t waiting_for;         // p
    uint32_t process_flags;      // p: LRF_
    int holds;                   // p

    // Signals (p).
    sigset_t sigmask;
    sigset_t saved_sigmask; // to restore after the handler, if restore_sigmask
    bool restore_sigmask;
    stack_t sigstack;
    sigpend pending;
    sigpend* taken_from;  // where issignal() found its signal; null for the debugger's
    sigset_t sigwait_set; // this and the next three: sigtimedwait
    ksiginfo* sigwait_info;
    list_link<lwp> sigwait_link;
    condvar sigwait_cv;
    vaddr_t context_link;

    lwp_select_state select;
    specificdata_holder specific;
    timespec csw_time;                 // o: of the owed context-switch record
    void* private_data;                // the thread pointer; in a soft-interrupt thread, its level's record
    kauth_cred* cred;                  // o
    filedesc* fd;                      // c
    int dupfd;                         // o: the descriptor that goes with EDUPFD or EMOVEFD
    fstrans_lwp_info* fstrans;         // o
    const struct sysent* current_call; // o: null outside a system call
    const void* device_call;           // o: the specfs record of the device it is calling, or null
    unsigned tc_generation;            // o: non-zero inside a precise time read
    int preempt_off_depth;             // o
    int preempt_deferred;
    uint16_t kernel_lock_holds; // o
    uint32_t private_flags;     // o: LPF_
    struct rusage rusage;       // o
};

extern lwp lwp0;
extern list<lwp, &lwp::all_link> alllwp; // newest first; proc_lock
extern int maxlwp;

inline void lwp_lock(lwp* l)
{
    mutex* held = l->lock;
    mutex_spin_enter(held);
    // An interrupt may have moved the LWP before the level was raised.
    while (unlikely(held != l->lock)) {
        mutex_spin_exit(held);
        held = l->lock;
        mutex_spin_enter(held);
    }
}

inline void lwp_unlock(lwp* l) { mutex_spin_exit(l->lock); }

// Hands the LWP to another lock and returns the old one, which the caller still holds.
inline mutex* lwp_setlock(lwp* l, mutex* lock)
{
    mutex* old = l->lock;
    l->lock = lock;
    return old;
}

inline void lwp_unlock_to(lwp* l, mutex* lock) { mutex_spin_exit(lwp_setlock(l, lock)); }

bool lwp_trylock(lwp* l);

// Holds an LWP's lock for a scope in which it is not handed over.
class lwp_guard {
public:
    explicit lwp_guard(lwp* l) : held(l) { lwp_lock(l); }
    ~lwp_guard() { lwp_unlock(held); }
    lwp_guard(const lwp_guard&) = delete;
    lwp_guard& operator=(const lwp_guard&) = delete;

private:
    lwp* held;
};

inline bool lwp_alive(const lwp* l) { return l->state != LWP_LARVAL && l->state != LWP_ZOMBIE; }

inline bool lwp_sleeps_interruptibly(const lwp* l)
{
    return l->state == LWP_SLEEPING && (l->flags & LWF_SLEEP_INTR);
}

// Another LWP is ending the process or replacing its program: this one will never run user code again.
inline bool lwp_is_doomed(const lwp* l) { return (l->flags & (LWF_WANT_EXIT | LWF_WANT_CORE)) != 0; }

// Changes whenever the current LWP has been switched out.
inline uint64_t lwp_pctr() { return curlwp->switches; }

void lwpinit();
void lwp0_init();

// Lookup, with the process lock. lwp_find2() takes no lock and returns with the found LWP's process locked:
// pid 0 is the caller's process and -1 any; lid 0 is the first live LWP.
lwp* lwp_find(proc* p, lwpid_t lid);
lwp* lwp_find_first(proc* p);
lwp* lwp_find2(pid_t pid, lwpid_t lid);

// A hold keeps an LWP from exiting. All but lwp_delref() need the process lock.
void lwp_addref(lwp* l);
void lwp_delref(lwp* l);
void lwp_delref2(lwp* l);
bool lwp_drainrefs(lwp* l);

void lwp_update_creds(lwp* l);
// With the process lock, after an LWP's LRF_CRED_CHANGED was set or cleared, or the LWP left: keeps the
// process's creds_due, and its system-call entry, in step with its LWPs.
void lwp_note_cred_updates(proc* p);
int lwp_setprivate(lwp* l, vaddr_t pointer);

// The new LWP is larval until lwp_start() or setrunnable(). It runs func(arg), or func(itself) without arg.
[[nodiscard]] int lwp_create(lwp* creator, proc* p, vaddr_t uarea, unsigned flags, void* stack,
                             size_t stack_size, void (*func)(void*), void* arg, lwp** result, int sched_class,
                             const sigset_t* sigmask, const stack_t* sigstack);
void lwp_start(lwp* l, unsigned flags);
extern "C" void lwp_startup(lwp* previous, lwp* l);

// Does not return when l is the current LWP.
void lwp_exit(lwp* l);

// With the process lock. lwp_free() releases it, unless `last`, when it is not held; so does
// lwp_thread_cleanup().
[[nodiscard]] int lwp_wait(lwp* l, lwpid_t lid, lwpid_t* departed, bool exiting);
void lwp_free(lwp* l, bool recycle, bool last);
void lwp_thread_cleanup(lwp* l);

// With proc_lock and the process lock.
void lwp_unstop(lwp* l);

// With the target's lock, which they release. The first two need the process lock as well.
int lwp_suspend(lwp* current, lwp* target);
void lwp_continue(lwp* l);
void lwp_migrate(lwp* l, cpu_info* cpu);

// With the LWP's lock.
void lwp_unsleep(lwp* l, bool unlock);
void lwp_need_userret(lwp* l);

// For the current LWP. The first is entered with its lock, the second with the process lock. They release it,
// and return once the LWP has been made runnable again.
void lwp_switch_away(lwp* l);
void lwp_park_in_state(lwp* l, lwp_state state);

// With the process lock, before beginning to end the process. Does not return if another LWP got there first.
void lwp_yield_to_exit(lwp* l);

// Takes signals, suspends or exits, as LWF_USERRET asks.
void lwp_userret(lwp* l);

extern const stack_t lwp_ss_init; // a disabled signal stack
extern const syncobj lwp_park_syncobj;

[[nodiscard]] int do_lwp_create(lwp* creator, void* context, unsigned flags, lwp** result,
                                const sigset_t* sigmask);
[[nodiscard]] int lwp_park(clockid_t clock, int flags, timespec* timeout);
[[nodiscard]] int lwp_unpark(const lwpid_t* ids, size_t count);

void lwp_initspecific(lwp* l);
void lwp_finispecific(lwp* l);
// Values that others hang on an LWP. Its exit runs the destructors, with no LWP lock held.
[[nodiscard]] int lwp_specific_key_create(specificdata_key* key, void (*destructor)(void*));
void lwp_specific_key_delete(specificdata_key key);
// Of the current LWP.
void* lwp_getspecific(specificdata_key key);
void lwp_setspecific(specificdata_key key, void* value);

[[nodiscard]] int lwp_ctl_alloc(vaddr_t* user_address);
void lwp_ctl_free(lwp* l);
void lwp_ctl_exit();
