// What the exception handlers share: the way out to user mode, trap signals and instruction emulation.
#pragma once

#include "arch/mips/cp0.h"
#include "arch/mips/pcb.h"
#include "kern/proc/lwp.h"
#include "kern/sched/sched.h"

#include <optional>

extern const char* const trap_names[T_COUNT];

inline pcb* lwp_getpcb(const lwp* l) { return static_cast<pcb*>(l->uarea); }

// The first step in the kernel on a user thread's behalf, for a caller that has read the thread's process
// flags already.
[[gnu::always_inline]] inline void user_entry(lwp* l, uint32_t process_flags)
{
    if (unlikely(process_flags & LRF_CRED_CHANGED))
        lwp_update_creds(l);
}

[[gnu::always_inline]] inline void user_entry(lwp* l) { user_entry(l, l->process_flags); }

// Whatever is due before the thread runs user code again: the switch that the scheduler asked for, the work
// of lwp_userret() and a deferred preemption.
[[gnu::always_inline]] inline void userret_checks(lwp* l)
{
    if (unlikely(curcpu()->want_resched))
        preempt();
    if (unlikely(l->flags & LWF_USERRET))
        lwp_userret(l);
    l->kernel_pri_boost = false;
    curcpu()->data.sched.current_priority = l->priority;
    if (unlikely(l->preempt_deferred))
        kpreempt(0);
}

// The last step on the way out of a thread that has run before. Whatever asks for one of those checks also
// sets the thread's ast_pending (a scheduler's request through cpu_need_resched(), the rest through
// lwp_need_userret()), and only ast() clears it, after which it makes the checks; the way out calls ast()
// while the word is set. Until then the word alone says that nothing is due. A frame replaced during a system
// call sets it as well, with nothing due, so that the way out reloads the frame whole.
[[gnu::always_inline]] inline void userret(lwp* l)
{
    if (unlikely(l->md.ast_pending))
        return userret_checks(l);
    l->kernel_pri_boost = false;
    curcpu()->data.sched.current_priority = l->priority;
}

// Signals the current thread. This may redirect its frame to a handler, so it comes after any other change.
void post_trap_signal(int signo, int code, vaddr_t address, int trap_number);

// Where execution goes on after the instruction at `pc`, together with its delay slot if it is a branch. For
// any other instruction that is the next one if `allow_nonbranch`, and a panic if not.
vaddr_t mips_emul_branch(const trap_frame* frame, vaddr_t pc, uint32_t fcsr, bool allow_nonbranch);

// The same for an instruction word already in hand; nothing if it is not a branch.
std::optional<vaddr_t> mips_branch_destination(const trap_frame* frame, uint32_t word, vaddr_t pc,
                                               uint32_t fcsr);

// Where the current thread goes on after the user instruction that trapped. Ask before changing a register.
// If its branch has vanished meanwhile the thread gets SIGILL, and the answer is nothing.
std::optional<vaddr_t> mips_user_next_pc(trap_frame* frame, uint32_t cause);

// The thread's FCSR as it stands.
uint32_t mips_user_fcsr(lwp* l);

void mips_emul_inst(uint32_t status, uint32_t cause, vaddr_t pc, trap_frame* frame);

// Plants a breakpoint on the next instruction that the stopped thread will reach.
[[nodiscard]] int mips_singlestep(lwp* l);

// Enters the debugger; true if the trapped code is to go on.
bool kdb_trap(int type, trap_frame* frame);
