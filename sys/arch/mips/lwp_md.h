// The machine's fields in the thread record (lwp::md) and in the process record (proc::md).
#pragma once

#include "arch/mips/param.h"

struct lwp;
struct proc;
struct sysent;
struct trap_frame;

inline constexpr unsigned PCU_FPU = 0;
inline constexpr unsigned PCU_UNIT_COUNT = 2;

struct lwp_md_part {
    trap_frame* frame;           // the user registers, at the top of the u-area
    vaddr_t step_address;        // where the single-step breakpoint is; 0 without one
    uint32_t step_instruction;   // what it replaced
    volatile int ast_pending;    // pass through ast() before returning to user mode
    uint32_t frame_partial;      // nonzero while saved registers are out of the frame (see frame.h)
    uint32_t uarea_ptes[UPAGES]; // 0 when the u-area is direct-mapped
    uint32_t fp_exception;       // the FCSR of an exception that came as an interrupt and awaits ast()
    unsigned call_code;          // an uncommon system call's number, and where to make it again on a restart
    vaddr_t call_pc;
};

inline constexpr int MIPS_ABI_O32 = 1;
inline constexpr int MIPS_ABI_N32 = 2;

// syscall_intern() sets the first three whenever the process's emulation or tracing changes. The entry finds
// the call's number in v0, and returns the handler's error.
struct proc_md_part {
    int (*syscall)(proc* p, uint32_t cause);
    const struct sysent* calls; // the emulation's table
    const int* errno_map;       // and its translation of error numbers, or null
    int abi;
};
