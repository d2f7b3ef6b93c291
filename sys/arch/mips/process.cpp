// A thread's user registers as its tracer and exec see them, and the machine's own system call.
#include "arch/mips/process.h"

#include "arch/mips/cache.h"
#include "arch/mips/copy.h"
#include "arch/mips/fpu.h"
#include "arch/mips/instruction.h"
#include "arch/mips/options.h"
#include "arch/mips/trap.h"
#include "kern/exec/exec.h"
#include "kern/proc/proc.h"
#include "lib/string.h"
#include "syscalls/machine.h"

int user_frame_complete(lwp* l)
{
    if (likely(!l->md.frame_partial))
        return 0;
    uint32_t values[CALLEE_SAVED_COUNT];
    const partial_entry entry = mips_user_saved_registers(l, values);
    if (entry == partial_entry::not_found)
        return EIO;
    uint32_t* regs = l->md.frame->regs;
    for (unsigned reg = REG_S0; reg <= REG_S7; reg++)
        regs[reg] = values[reg - REG_S0];
    regs[REG_S8] = values[CALLEE_SAVED_COUNT - 1];
    if (entry == partial_entry::system_call)
        clear_call_scratch(l->md.frame);
    l->md.frame_partial = 0;
    return 0;
}

void clear_call_scratch(trap_frame* frame)
{
    for (unsigned reg = REG_T0; reg <= REG_T7; reg++)
        frame->regs[reg] = 0;
    frame->regs[REG_T9] = 0;
    frame->lo = 0;
    frame->hi = 0;
}

// The quick way out of a system call leaves s0-s8 as they are; only the way through ast() reloads them.
void user_frame_replaced(lwp* l)
{
    l->md.frame_partial = 0;
    l->md.ast_pending = true;
}

int process_read_regs(lwp* l, reg* regs)
{
    TRY(user_frame_complete(l));
    *regs = *l->md.frame;
    return 0;
}

int process_write_regs(lwp* l, const reg* regs)
{
    reg& frame = *l->md.frame;
    const uint32_t status = frame.status;
    frame = *regs;
    frame.status = status;
    user_frame_replaced(l);
    return 0;
}

// Until its first use, a thread's save area holds whatever it inherited.
static fpreg current_fp_state(lwp* l)
{
    fpu_save(l);
    return fpu_used_p(l) ? lwp_getpcb(l)->fp : fpreg{};
}

int process_read_fpregs(lwp* l, fpreg* regs, size_t*)
{
    *regs = current_fp_state(l);
    return 0;
}

int process_write_fpregs(lwp* l, const fpreg* regs, size_t size)
{
    fpreg state = current_fp_state(l);
    memcpy(&state, regs, min(size, sizeof(state)));
    fpu_replace(l, state);
    return 0;
}

// A breakpoint that is still in place from the last step will do for this one.
int process_sstep(lwp* l, int step) { return step && !l->md.step_address ? mips_singlestep(l) : 0; }

int process_set_pc(lwp* l, vaddr_t pc)
{
    l->md.frame->pc = pc;
    return 0;
}

// As an exception from user mode, with interrupts on, would have left it.
static uint32_t initial_user_status()
{
    if (cpu_is_mips3())
        return (MIPS_INT_MASK & ~MIPS_LINE_5) | SR3_KSU_USER | SR3_EXL | SR_INT_ENABLE;
    return MIPS_INT_MASK | SR1_USER_OLD | SR1_INT_ENABLE_OLD | SR1_USER_PREV | SR1_INT_ENABLE_PREV;
}

void setregs(lwp* l, exec_state* state, vaddr_t stack)
{
    fpu_discard(l);
    trap_frame* frame = l->md.frame;
    zero(*frame);
    user_frame_replaced(l);
    frame->pc = frame->regs[REG_T9] = rounddown2(state->entry, INSTRUCTION_SIZE);
    frame->regs[REG_SP] = frame->regs[REG_A0] = stack;
    frame->regs[REG_A3] = l->process->ps_strings_addr;
    frame->status = initial_user_status();
    l->md.step_address = 0;
}

int mips_user_cacheflush(proc*, vaddr_t, size_t, int which)
{
    if (which != MIPS_ICACHE && which != MIPS_DCACHE && which != MIPS_BCACHE)
        return EINVAL;
    mips_cache_sync_all();
    return 0;
}

int mips_user_cachectl(proc*, vaddr_t, size_t, int control)
{
    return control == MIPS_CACHEABLE || control == MIPS_UNCACHEABLE ? EOPNOTSUPP : EINVAL;
}

int sys_sysarch(lwp* l, const sys_sysarch_args& args, syscall_result&)
{
    switch (args.operation) {
    case MIPS_CACHEFLUSH: {
        mips_cacheflush_args request;
        TRY(copyin(args.request, &request, sizeof(request)));
        return mips_user_cacheflush(l->process, request.va, request.length, request.which);
    }
    case MIPS_CACHECTL: {
        mips_cachectl_args request;
        TRY(copyin(args.request, &request, sizeof(request)));
        return mips_user_cachectl(l->process, request.va, request.length, request.control);
    }
    default:
        return ENOSYS;
    }
}
