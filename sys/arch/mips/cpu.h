// The processor as the rest of the kernel sees it: its record, and the hooks of start-up, scheduling and
// thread creation. Signal contexts, tracing and exec have theirs in arch/mips/process.h.
#pragma once

#include "arch/mips/curlwp.h"
#include "arch/mips/frame.h"
#include "arch/mips/intr.h"
#include "arch/mips/lwp_md.h"
#include "arch/mips/param.h"
#include "kern/log/evcnt.h"
#include "kern/sched/cpu_data.h"

struct device;
struct pmap_segtab;
struct pmap_tlb_info;
struct proc;
struct vm_map;

inline constexpr unsigned CPU_SOFTINT_LEVELS = 4;

// The fields down to kernel_segtab are reached from assembly through one base register.
struct alignas(64) cpu_info {
    lwp* current_lwp;          // equals curlwp, and survives a stay in user mode
    trap_frame* user_frame;    // that thread's
    volatile int ipl;          // changed only by the spl routines
    int intr_depth;            // hardware interrupt handlers in progress
    int spin_count;            // minus the number of spin mutexes held
    int spin_saved_ipl;        // the level before the first of them
    volatile int want_resched; // the scheduler's request flags

    volatile uint32_t softints_pending; // one bit for each level
    uint64_t nsyscall;                  // counted by the system-call exception
    lwp* softint_lwps[CPU_SOFTINT_LEVELS];

    // The TLB refill handlers start from these. Neither is ever null.
    pmap_segtab* user_segtab;
    pmap_segtab* kernel_segtab;
    uint32_t asid;
    pmap_tlb_info* tlb_info;
    vaddr_t read_window, write_window; // for pages that the direct map would give the wrong cache colour

    uint64_t ntrap, nintr;
    evcnt ev_tlb_misses, ev_fpu_loads, ev_fpu_saves;
    evcnt ev_count_compare, ev_count_compare_missed, ev_dsp_loads, ev_dsp_saves;

    device* dev;
    uint32_t cpuid; // the hardware's number for it

    cpu_data data; // the machine-independent part
};

extern cpu_info cpu_info_store;

[[gnu::always_inline]] inline cpu_info* curcpu() { return &cpu_info_store; }
inline unsigned cpu_number() { return 0; }

// Start-up and shutdown.

extern int boothowto;    // RB_* flags
extern unsigned physmem; // in pages
extern vm_map* phys_map; // where uvm_vslock() maps user buffers
extern void (*cpu_reset_address)();

void cpu_startup();
void cpu_configure();
void cpu_initclocks();
void setstatclockrate(int rate);
void cpu_rootconf();
[[noreturn]] void cpu_reboot(int howto, const char* bootstr);

extern long dumplo;       // the first block of the crash dump on the dump device
extern unsigned dumpsize; // in pages; 0 when there is no room
void cpu_dumpconf();
void dumpsys();

extern "C" {
// Spins for about that many microseconds.
void delay(int microseconds);

// Waits until earlier stores have reached their devices.
void wbflush();

// The cycle counter, where cpu_hascounter().
uint32_t cpu_counter32();
}
bool cpu_hascounter();

// Enters the kernel debugger.
void cpu_Debugger();
void stacktrace();

// Scheduling.

// Flags of cpu_need_resched() and of cpu_info::want_resched.
inline constexpr int RESCHED_REMOTE = 0x01;
inline constexpr int RESCHED_IDLE = 0x02;
inline constexpr int RESCHED_UPREEMPT = 0x04;
inline constexpr int RESCHED_KPREEMPT = 0x08;

void cpu_need_resched(cpu_info* ci, lwp* l, int flags);
void cpu_signotify(lwp* l);
void cpu_need_proftick(lwp* l);
void cpu_idle(); // returns when want_resched is set
void cpu_offline_md();

// Whether a hardware interrupt handler is running.
inline bool cpu_intr_p() { return curcpu()->intr_depth != 0; }

// Runs `next`. Returns, once `old` runs again, the thread that gave way to it.
extern "C" lwp* cpu_switchto(lwp* old, lwp* next, bool returning);

// 0 and its processor if the thread is running, ESRCH if it is not, EFAULT if it cannot be read.
[[nodiscard]] int lwp_oncpu(lwp* l, cpu_info** cpu);

// `cookie` is what softint_trigger() is to be given for the level.
void softint_init_md(lwp* l, unsigned level, uintptr_t* cookie);
void softint_trigger(uintptr_t cookie);

// Threads.

// The child starts in func(arg), and enters user mode if that returns. A user stack of 0 keeps the parent's.
void cpu_lwp_fork(lwp* parent, lwp* child, vaddr_t stack, size_t stack_size, void (*func)(void*), void* arg);
void cpu_proc_fork(proc* parent, proc* child);
inline void cpu_lwp_free(lwp*, int /* whole process */ = 0) {}
inline void cpu_lwp_free2(lwp*) {}
// User code reads its thread pointer through an instruction that the kernel emulates.
inline int cpu_lwp_setprivate(lwp*, vaddr_t) { return 0; }
vaddr_t cpu_lwp_pc(lwp* l);

// A direct-mapped u-area. Returns 0 if the caller is to provide a mapped one, which cpu_uarea_free()
// declines.
vaddr_t cpu_uarea_alloc(bool system);
bool cpu_uarea_free(vaddr_t uarea);

// A new thread's last steps in the kernel.
void md_child_return(lwp* l);
void cpu_spawn_return(lwp* l);
void startlwp(void* context); // a ucontext_t from kmem_alloc(), which it frees

// Addresses.

paddr_t kvtophys(vaddr_t va);
int ioaccess(vaddr_t va, paddr_t pa, size_t size);
int iounaccess(vaddr_t va, size_t size);
