// The defaults of the machine hooks. No board here supplies its own.
#include "kern/sched/machine_hooks.h"

// Answers the hooks with fixed values: preemption is refused, no interrupt source is listed or
// counted, redirecting one fails with EOPNOTSUPP, and the void hooks do nothing. The weak bodies
// give way at link time to an ordinary definition of the same name.
[[gnu::weak]] bool cpu_kpreempt_enter(uintptr_t, int) { return false; }
[[gnu::weak]] void cpu_kpreempt_exit(uintptr_t) {}
[[gnu::weak]] bool cpu_kpreempt_disabled() { return true; }

[[gnu::weak]] void kthread_fpu_enter_md() {}
[[gnu::weak]] void kthread_fpu_exit_md() {}

[[gnu::weak]] interrupt_id_list* interrupt_construct_intrids(const kcpuset*) { return nullptr; }
[[gnu::weak]] void interrupt_destruct_intrids(interrupt_id_list*) {}
[[gnu::weak]] void interrupt_get_available(kcpuset*) {}
[[gnu::weak]] void interrupt_get_assigned(const char*, kcpuset*) {}
[[gnu::weak]] void interrupt_get_devname(const char*, char*, size_t) {}
[[gnu::weak]] uint64_t interrupt_get_count(const char*, unsigned) { return 0; }
[[gnu::weak]] int interrupt_distribute_handler(const char*, const kcpuset*, kcpuset*) { return EOPNOTSUPP; }
[[gnu::weak]] int interrupt_distribute(void*, const kcpuset*, kcpuset*) { return EOPNOTSUPP; }

[[gnu::weak]] void machdep_init() {}
[[gnu::weak]] void spldebug_start() {}
[[gnu::weak]] void spldebug_stop() {}
// Not weak, unlike the rest: a second definition would fail to link.
void ssp_init() {}
