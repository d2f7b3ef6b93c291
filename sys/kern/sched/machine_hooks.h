// What the scheduler and the interrupt controls ask of the machine.
//
// Each has a default body that a platform replaces by defining the same name. The defaults describe a
// machine that preempts no kernel code and cannot route its interrupts, which is what every board here is.
#pragma once

#include "lib/base.h"

struct kcpuset;

// Kernel preemption: whether it may happen at `where` (the saved level is the one to return to).
bool cpu_kpreempt_enter(uintptr_t where, int saved_level);
void cpu_kpreempt_exit(uintptr_t where);
bool cpu_kpreempt_disabled();

// Around a kernel thread's use of the FPU.
void kthread_fpu_enter_md();
void kthread_fpu_exit_md();

// Interrupt sources, by their names. A list is freed by the one who asked for it.
struct interrupt_id_list {
    uint32_t count;
    char (*ids)[64];
};
interrupt_id_list* interrupt_construct_intrids(const kcpuset* cpus); // null: none are known
void interrupt_destruct_intrids(interrupt_id_list* list);
void interrupt_get_available(kcpuset* cpus);
void interrupt_get_assigned(const char* id, kcpuset* cpus);
void interrupt_get_devname(const char* id, char* name, size_t size);
uint64_t interrupt_get_count(const char* id, unsigned cpu_index);
// Sends an interrupt to other processors; `previous`, if not null, receives where it went before.
[[nodiscard]] int interrupt_distribute_handler(const char* id, const kcpuset* cpus, kcpuset* previous);
[[nodiscard]] int interrupt_distribute(void* handler_cookie, const kcpuset* cpus, kcpuset* previous);

// Start-up hooks.
void machdep_init();
void spldebug_start();
void spldebug_stop();
void ssp_init(); // no stack guard is kept
