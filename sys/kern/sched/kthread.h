// Kernel threads: threads of the kernel's own process. The function must end in kthread_exit().
#pragma once

#include "kern/sched/priority.h"
#include "lib/base.h"

struct cpu_info;
struct lwp;

enum : int {
    KTHREAD_IDLE = 0x01, // not started: the processor enters it directly
    KTHREAD_MPSAFE = 0x02,
    KTHREAD_INTR = 0x04,     // serves a soft-interrupt level
    KTHREAD_TS = 0x08,       // time-shared rather than round-robin
    KTHREAD_MUSTJOIN = 0x10, // its exit waits for kthread_join()
};

void kthread_sysinit();

// priority may be PRI_NONE for the default. A thread given a processor is bound to it. ci, result and the
// format of the name may be null.
[[nodiscard, gnu::format(printf, 7, 8)]] int kthread_create(int priority, int flags, cpu_info* ci,
                                                            void (*function)(void*), void* arg, lwp** result,
                                                            const char* format, ...);
[[noreturn]] void kthread_exit(int status);
void kthread_join(lwp* l);

// Brackets a kernel thread's use of the floating-point unit; these nest.
int kthread_fpu_enter();
void kthread_fpu_exit(int previous);

int create_idle_lwp(cpu_info* ci);
