// Every way into the kernel, and the ways back.
//
// In the kernel t8 is the current thread; k0 and k1 belong to this file and to the TLB refill handlers, and
// hold nothing once interrupts are on. The kernel stack is direct-mapped or wired, so saving a frame cannot
// miss in the TLB. The two processor generations share their entries, which differ only in how they treat
// Status and how they return.
#include "arch/mips/asm.h"
#include "mips_offsets.h"

        .text
        .set    noreorder
        .set    noat

// Stores (sw) or loads (lw) the listed registers in the frame at offset(base).
        .macro  registers op, offset, base, list:vararg
        .irp    number, \list
        \op     $\number, \offset + FRAME_REGS + 4 * \number(\base)
        .endr
        .endm

// The registers that a called function may change.
        .macro  scratch_registers op, offset, base
        registers \op, \offset, \base, 1
        call_scratch_registers \op, \offset, \base
        .endm

// The same but at, which a system call need not keep.
        .macro  call_scratch_registers op, offset, base
        registers \op, \offset, \base, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 25, 31
        .endm

// The interrupt entries keep their own state in s0-s2, and leave s3-s8 to the functions they call.
        .macro  low_saved_registers op, offset, base
        registers \op, \offset, \base, 16, 17, 18
        .endm

        .macro  high_saved_registers op, offset, base
        registers \op, \offset, \base, 19, 20, 21, 22, 23, 30
        .endm

// Completes the frame at offset(sp), leaving the interrupted Status and PC in the given registers.
        .macro  save_special_registers offset, status, pc
        mfc0    \status, CP0_STATUS
        mfc0    \pc, CP0_EPC
        mflo    $t0
        mfhi    $t1
        sw      \status, \offset + FRAME_STATUS($sp)
        sw      \pc, \offset + FRAME_PC($sp)
        sw      $t0, \offset + FRAME_LO($sp)
        sw      $t1, \offset + FRAME_HI($sp)
        .endm

// Moves from user mode to the thread's kernel stack, with s2 = CPU_BASE; `at_cpu_base` names the place after
// the load of CPU_BASE into k0, for a way in that has loaded it already, and `at_user_frame` the place after
// the load of the frame's address into k1 as well. Without `low_saved` it leaves s0-s2 alone, and out of the
// frame.
        .macro  enter_from_user at_cpu_base=, at_user_frame=, low_saved=1
        lui     $k0, CPU_BASE
        .ifnb   \at_cpu_base
\at_cpu_base:
        .endif
        lw      $k1, CPU(CPU_USER_FRAME)($k0)
        nop
        .ifnb   \at_user_frame
\at_user_frame:
        .endif
        scratch_registers sw, 0, $k1
        .if     \low_saved
        low_saved_registers sw, 0, $k1
        .endif
        registers sw, 0, $k1, 24, 28, 29
        .if     \low_saved
        move    $s2, $k0
        .endif
        lw      $t8, CPU(CPU_CURRENT_LWP)($k0)
        addiu   $sp, $k1, -USER_FRAME
        .endm

// Leaves the exception level: kernel mode, FPU off, interrupts on, masked as in `status`. The kernel makes
// no use of gp, so it stays the user's. `temp` is the register the new Status is made in.
// Given a process, it also loads the process's system-call handler into `handler`, where the load's delay
// costs nothing.
        .macro  allow_interrupts level, status, also_clear=0, process=, temp=$t0, handler=$t9
        .if     \level == 1
        .if     \also_clear == 0
        sll     \temp, \status, 3 // clears CU1, and CU2 and CU3, which a program's Status never has
        srl     \temp, 3
        .else
        li      \temp, ~(SR_COP1_USABLE | \also_clear)
        and     \temp, \status
        .endif
        .ifnb   \process
        lw      \handler, PROC_SYSCALL(\process)
        .endif
        ori     \temp, SR_INT_ENABLE
        .else
        li      \temp, ~(SR_COP1_USABLE | SR3_KSU_MASK | SR3_EXL | \also_clear)
        and     \temp, \status
        .ifnb   \process
        lw      \handler, PROC_SYSCALL(\process)
        .endif
        .endif
        mtc0    \temp, CP0_STATUS
        .endm

// An interrupt may still be taken in the instructions that follow the write.
        .macro  forbid_interrupts
        mtc0    $zero, CP0_STATUS
        nop
        nop
        .endm

// Serves the hardware interrupts and then the soft ones that the interrupted code allowed. On entry s1 is
// its Status, a1 its PC and s2 CPU_BASE. Ends with interrupts off and the priority level restored.
        .macro  serve_interrupts level
        lw      $s0, CPU(CPU_IPL)($s2)
        lw      $t1, CPU(CPU_INTR_DEPTH)($s2)
        li      $t0, IPL_HIGH
        sw      $t0, CPU(CPU_IPL)($s2)
        addiu   $t1, 1
        sw      $t1, CPU(CPU_INTR_DEPTH)($s2)
        allow_interrupts \level, $s1, MIPS_INT_MASK
        move    $a0, $s0
        jal     cpu_intr
         move   $a2, $s1

        lw      $t1, CPU(CPU_INTR_DEPTH)($s2)
        mfc0    $a0, CP0_CAUSE
        addiu   $t1, -1
        and     $a0, $s1
        andi    $a0, MIPS_SOFT_INT_MASK
        beqz    $a0, 1f
         sw     $t1, CPU(CPU_INTR_DEPTH)($s2)
        jal     softint_process
         nop
1:      mtc0    $zero, CP0_STATUS
        sw      $s0, CPU(CPU_IPL)($s2)
        .endm

// With interrupts off: reloads Status, LO and HI from the frame at offset(sp), and its PC into k1; they pass
// through t0, t1 and t2, which may hold them already, with k1 loaded too.
        .macro  load_special_registers offset, loaded=0
        .if     !\loaded
        lw      $t0, \offset + FRAME_STATUS($sp)
        lw      $t1, \offset + FRAME_LO($sp)
        lw      $t2, \offset + FRAME_HI($sp)
        lw      $k1, \offset + FRAME_PC($sp)
        .endif
        mtc0    $t0, CP0_STATUS
        mtlo    $t1
        mthi    $t2
        .endm

// The first half lies before the registers are reloaded, which covers its hazard.
        .macro  prepare_resume level
        .if     \level == 3
        mtc0    $k1, CP0_EPC
        .endif
        .endm

        .macro  resume level
        .if     \level == 1
        jr      $k1
         rfe
        .else
        .set    push
        .set    mips3
        eret
        .set    pop
        .endif
        .endm

// Goes on to user_ast with a complete frame; a partial one falls through, to be completed first.
        .macro  ast_unless_partial level
        lw      $t1, LWP_FRAME_PARTIAL($t8)
        nop
        beqz    $t1, mips\level\()_user_ast
         nop
        .endm

// The last of the way back to a program: the frame but s0-s8.
        .macro  resume_user_frame level, loaded=0
        load_special_registers USER_FRAME, \loaded
        prepare_resume \level
        scratch_registers lw, USER_FRAME, $sp
        registers lw, USER_FRAME, $sp, 24, 28, 29
        resume  \level
        .endm

// The way out of a system call, up to the reload of the registers. As at user_return, the look for pending
// work is the third instruction after interrupts are turned off. With nothing due, the thread leaves at its
// own priority, as userret() would have it, and with s0-s8 as they are, whether or not the frame was
// completed meanwhile: whatever replaces the frame during the call also sets ast_pending, for only the way
// through ast() reloads it whole. MIPS I turns interrupts off with the frame's Status, which rfe needs in any
// case; MIPS III must leave the exception level until it has done with the thread's records, which may lie in
// mapped memory. Nothing but the frame is read once k1 holds the PC, so no TLB miss can take it. The head is
// one instruction that the successful way runs in the delay slot of its test. The thread's priority passes
// through at, which a system call need not keep: the successful way leaves it there.
        .macro  system_call_return_head level
        .if     \level == 1
        lw      $t0, USER_FRAME + FRAME_STATUS($sp)
        .else
        lui     $t4, %hi(cpu_info_store + CPU_CURRENT_PRIORITY)
        .endif
        .endm

// The rest of the way out. A call leaves with what the convention of calls keeps: v0 and v1, a0-a3, ra, and
// s0-s8, t8, gp and sp. The registers that a called function may change besides (t0-t7, t9, LO and HI) are
// cleared, so that nothing of the kernel's stays in them; `reload` takes them from the frame instead, for
// the ways that keep them there (see the dispatcher) and for outcomes that syscall_unsuccessful() has seen
// to. `succeeded` clears a3 without reading it from the frame.
        .macro  system_call_exit level, ast, reload=0, succeeded=0
        .if     \level == 1
        lui     $t4, %hi(cpu_info_store + CPU_CURRENT_PRIORITY)
        mtc0    $t0, CP0_STATUS
        .else
        mtc0    $zero, CP0_STATUS
        .endif
        .if     \reload
        lw      $t2, USER_FRAME + FRAME_LO($sp)
        lw      $t1, USER_FRAME + FRAME_HI($sp)
        .else
        mtlo    $zero
        mthi    $zero
        .endif
        lw      $t0, LWP_AST_PENDING($t8)
        lw      $at, LWP_PRIORITY($t8)
        bnez    $t0, \ast
         lw     $k1, USER_FRAME + FRAME_PC($sp) // the way through ast() loads it again
        sb      $zero, LWP_KERNEL_PRI_BOOST($t8)
        sw      $at, %lo(cpu_info_store + CPU_CURRENT_PRIORITY)($t4)
        .if     \reload
        mtlo    $t2
        mthi    $t1
        .endif
        .if     \level == 3
        lw      $t0, USER_FRAME + FRAME_STATUS($sp)
        prepare_resume \level
        mtc0    $t0, CP0_STATUS
        .endif
        .if     \reload
        scratch_registers lw, USER_FRAME, $sp
        .else
        registers lw, USER_FRAME, $sp, 2, 3, 4, 5, 6, 31
        .if     \level == 3
        move    $t0, $zero // on MIPS I it holds the pending-work word, which is zero here
        .endif
        .irp    number, 9, 10, 11, 12, 13, 14, 15, 25
        move    $\number, $zero
        .endr
        .if     \succeeded
        move    $a3, $zero
        .else
        lw      $a3, USER_FRAME + FRAME_A3($sp)
        .endif
        .endif
        registers lw, USER_FRAME, $sp, 24, 28, 29
        resume  \level
        .endm

// The registers that a system call lets go, as they were, in the frame above the stack pointer.
        .macro  keep_call_scratch
        registers sw, USER_FRAME, $sp, 8, 9, 10, 11, 12, 13, 14, 15, 25
        mflo    $t0
        mfhi    $t1
        sw      $t0, USER_FRAME + FRAME_LO($sp)
        sw      $t1, USER_FRAME + FRAME_HI($sp)
        .endm

// A user's exception as far as its handler(status, cause, BadVAddr, -, frame), with the frame complete or,
// when `partial`, as far as handler(status, cause, BadVAddr) without s0-s8 (see below). The frame keeps the
// cause, as an interrupt's does.
        .macro  user_exception_entry level, handler, partial=0, at_cpu_base=, at_user_frame=
        enter_from_user \at_cpu_base, \at_user_frame, low_saved=!\partial
        .if     \partial
        sw      $k1, LWP_FRAME_PARTIAL($t8)
        .else
        high_saved_registers sw, 0, $k1
        sw      $zero, LWP_FRAME_PARTIAL($t8)
        .endif
        save_special_registers USER_FRAME, $a0, $a3
        mfc0    $a1, CP0_CAUSE
        mfc0    $a2, CP0_BADVADDR
        .if     !\partial
        sw      $k1, FIFTH_ARGUMENT($sp)
        .endif
        allow_interrupts \level, $a0
        jal     \handler
         sw     $a1, USER_FRAME + FRAME_CAUSE($sp)
        .endm

        .macro  entries level, user_bit

FUNCTION(mips\level\()_slowfault)
        mfc0    $k0, CP0_STATUS
        nop
        andi    $k0, \user_bit
        bnez    $k0, .Lmips\level\()_user_tlb_fault_at_cpu_base
         lui    $k0, CPU_BASE // the user's entry begins so, and the kernel's has no use for k0
        b       mips\level\()_kern_gen_exception
         nop
END(mips\level\()_slowfault)

FUNCTION(mips\level\()_kern_gen_exception)
        addiu   $sp, -KERNEL_FRAME_SIZE
        scratch_registers sw, KERNEL_FRAME, $sp
        low_saved_registers sw, KERNEL_FRAME, $sp
        high_saved_registers sw, KERNEL_FRAME, $sp
        registers sw, KERNEL_FRAME, $sp, 24, 28
        save_special_registers KERNEL_FRAME, $a0, $a3
        lui     $t2, CPU_BASE
        lw      $t2, CPU(CPU_IPL)($t2)
        mfc0    $a1, CP0_CAUSE
        mfc0    $a2, CP0_BADVADDR
        addiu   $t0, $sp, KERNEL_FRAME_SIZE
        sw      $t0, KERNEL_FRAME + FRAME_SP($sp)
        sw      $t2, KERNEL_FRAME + FRAME_PPL($sp)
        sw      $a1, KERNEL_FRAME + FRAME_CAUSE($sp)
        sw      $a2, KERNEL_FRAME + FRAME_BADVADDR($sp)
        addiu   $t0, $sp, KERNEL_FRAME
        sw      $t0, FIFTH_ARGUMENT($sp)

        // Interrupts are allowed as they were before, except at a breakpoint.
        .if     \level == 1
        andi    $t1, $a0, SR1_INT_ENABLE_PREV
        sltu    $t1, $zero, $t1
        or      $t1, $a0
        .else
        xori    $t1, $a0, SR3_EXL
        .endif
        andi    $t0, $a1, CAUSE_CODE_MASK
        xori    $t0, T_BREAK << 2
        bnez    $t0, 1f
         li     $t0, ~SR_INT_ENABLE
        and     $t1, $t0
1:      mtc0    $t1, CP0_STATUS
        jal     trap
         nop

        high_saved_registers lw, KERNEL_FRAME, $sp // the debugger may have changed them
        b       mips\level\()_kern_return
         mtc0   $zero, CP0_STATUS
END(mips\level\()_kern_gen_exception)

FUNCTION(mips\level\()_kern_intr)
        addiu   $sp, -KERNEL_FRAME_SIZE
        scratch_registers sw, KERNEL_FRAME, $sp
        low_saved_registers sw, KERNEL_FRAME, $sp
        save_special_registers KERNEL_FRAME, $s1, $a1
        lui     $s2, CPU_BASE
        serve_interrupts \level

mips\level\()_kern_return:
        low_saved_registers lw, KERNEL_FRAME, $sp
        load_special_registers KERNEL_FRAME
        la      $t0, _lock_ras_start
        xor     $t0, $k1
        sltiu   $t0, RAS_BLOCK_SIZE
        beqz    $t0, 1f
         nop
        jal     _restart_lock_ras
         nop
1:      prepare_resume \level
        scratch_registers lw, KERNEL_FRAME, $sp
        addiu   $sp, KERNEL_FRAME_SIZE
        resume  \level
END(mips\level\()_kern_intr)

FUNCTION(mips\level\()_user_gen_exception)
        user_exception_entry \level, trap
        b       mips\level\()_user_return
         nop
END(mips\level\()_user_gen_exception)

// A user's TLB exception: mipsN_user_tlb_trap(status, cause, BadVAddr). Most are page faults, which the
// kernel's functions serve without changing s0-s8 for good, so these stay where they are, and the frame is
// partial as a system call's (frame.h); unlike a call's it keeps the registers a call may change. With
// nothing due the way out leaves s0-s8 as they are, whether or not the frame was completed meanwhile:
// whatever replaces the frame also sets ast_pending, and the way through ast() reloads it whole, from a frame
// completed first if need be. The look for pending work is the third instruction after interrupts are turned
// off; the way through ast() has no need of the registers loaded before it.
FUNCTION(mips\level\()_user_tlb_fault)
        user_exception_entry \level, mips\level\()_user_tlb_trap, partial=1, \
                             at_cpu_base=.Lmips\level\()_user_tlb_fault_at_cpu_base, \
                             at_user_frame=.Lmips\level\()_user_tlb_fault_at_user_frame
        mtc0    $zero, CP0_STATUS
        lw      $t0, USER_FRAME + FRAME_STATUS($sp)
        lw      $t1, USER_FRAME + FRAME_LO($sp)
        lw      $t2, LWP_AST_PENDING($t8)
        lw      $k1, USER_FRAME + FRAME_PC($sp)
        bnez    $t2, mips\level\()_user_tlb_fault_ast
         lw     $t2, USER_FRAME + FRAME_HI($sp)
        resume_user_frame \level, loaded=1
mips\level\()_user_tlb_fault_ast:
        ast_unless_partial \level
        low_saved_registers sw, USER_FRAME, $sp
        high_saved_registers sw, USER_FRAME, $sp
        b       mips\level\()_user_ast
         sw     $zero, LWP_FRAME_PARTIAL($t8)
END(mips\level\()_user_tlb_fault)

FUNCTION(mips\level\()_user_intr)
        enter_from_user
        mfc0    $t2, CP0_CAUSE
        save_special_registers USER_FRAME, $s1, $a1
        sw      $t2, USER_FRAME + FRAME_CAUSE($sp)
        serve_interrupts \level
        nop
        lw      $t0, LWP_AST_PENDING($t8)
        nop
        beqz    $t0, mips\level\()_user_intr_return
         nop
        high_saved_registers sw, USER_FRAME, $sp
        sw      $zero, LWP_FRAME_PARTIAL($t8)

// With a complete frame, which ast() may read and change.
mips\level\()_user_ast:
        li      $t0, MIPS_INT_MASK | SR_INT_ENABLE
        jal     ast
         mtc0   $t0, CP0_STATUS
        b       mips\level\()_user_return
         nop
END(mips\level\()_user_intr)

// A new thread's first switch returns here, with the previous thread in v0.
FUNCTION(mips\level\()_lwp_trampoline)
        move    $a0, $v0
        jal     lwp_startup
         move   $a1, $t8
        jalr    $s0
         move   $a0, $s1
        b       mips\level\()_user_return
         nop
END(mips\level\()_lwp_trampoline)

// A system call leaves the saved registers (s0-s8) where they are: the kernel's functions keep them for their
// callers, so they still hold the program's values when the dispatcher returns. The frame is marked partial
// until something completes it: the way through ast() here, or user_frame_complete(), which finds them where
// the kernel's functions put them. The way through ast() reloads the frame whole, for it may have been changed.
// Nor does it save the registers that the convention of calls lets a function change (t0-t7, t9, LO, HI), nor
// at: this code keeps out of them until the dispatcher has chosen its way, and only the uncommon ways store
// them (at only the way of a call in a delay slot, whose branch may have tested it).
// The vector leaves the frame's address in k1. The call is counted while interrupts are still off, and Cause
// is read before they are on, since an interrupt would replace it. The frame gets the next PC, and a first
// result of 0 in the call's delay slot; the dispatcher finds the call's number still in v0. A restart takes
// the number from the thread's current call, which stays set until syscall_unsuccessful() has looked at it,
// and the call's PC from the frame's, one instruction back; the uncommon ways keep both themselves.
FUNCTION(mips\level\()_systemcall)
        lui     $k0, CPU_BASE
        registers sw, 0, $k1, 3, 4, 5, 6, 7, 31
        registers sw, 0, $k1, 24, 28, 29
        lw      $t8, CPU(CPU_CURRENT_LWP)($k0)
        lw      $a3, CPU(CPU_SYSTEM_CALLS)($k0)
        mfc0    $a2, CP0_STATUS
        mfc0    $v1, CP0_EPC
        lw      $a0, LWP_PROC($t8)
        addiu   $v1, 4
        sw      $a2, FRAME_STATUS($k1)
        sw      $v1, FRAME_PC($k1)
        addiu   $a3, 1
        beqz    $a3, mips\level\()_system_call_carry
         sw     $a3, CPU(CPU_SYSTEM_CALLS)($k0)
mips\level\()_system_call_counted:
        mfc0    $a1, CP0_CAUSE
        sw      $k1, LWP_FRAME_PARTIAL($t8)
        addiu   $sp, $k1, -USER_FRAME
        .if     \level == 1
        sll     $a3, $a2, 3 // clears CU1, and CU2 and CU3, which a program's Status never has
        srl     $a3, 3
        lw      $v1, PROC_SYSCALL($a0)
        ori     $a3, SR_INT_ENABLE
        mtc0    $a3, CP0_STATUS
        .else
        allow_interrupts \level, $a2, process=$a0, temp=$a3, handler=$v1
        .endif
        jalr    $v1
         sw     $zero, USER_FRAME + FRAME_V0($sp)
        bnez    $v0, mips\level\()_system_call_unsuccessful
         system_call_return_head \level
        sw      $zero, LWP_CURRENT_CALL($t8)
        system_call_exit \level, mips\level\()_system_call_successful_ast, succeeded=1

// The frame's a3 says "success" only once something may read it.
mips\level\()_system_call_successful_ast:
        b       mips\level\()_system_call_ast
         sw     $zero, USER_FRAME + FRAME_A3($sp)

// An error number goes to the program as it is unless the emulation translates it; the other outcomes, a
// restart and a frame that the handler or an uncommon way has set itself, are negative, and
// syscall_unsuccessful() sees to the first two.
mips\level\()_system_call_unsuccessful:
        bltz    $v0, mips\level\()_system_call_settled_in_c
         lw     $a0, LWP_PROC($t8)
        li      $t1, 1
        lw      $t0, PROC_ERRNO_MAP($a0)
        sw      $v0, USER_FRAME + FRAME_V0($sp)
        bnez    $t0, mips\level\()_system_call_settled_in_c
         sw     $t1, USER_FRAME + FRAME_A3($sp) // failure
        sw      $zero, LWP_CURRENT_CALL($t8)
        system_call_return_head \level
        system_call_exit \level, mips\level\()_system_call_ast

// A frame that is set already, by the handler or by an uncommon way, needs nothing more.
mips\level\()_system_call_settled_in_c:
        li      $t0, EJUSTRETURN
        beq     $v0, $t0, 1f
         move   $a1, $v0
        jal     syscall_unsuccessful
         move   $a0, $t8
1:      sw      $zero, LWP_CURRENT_CALL($t8)
        system_call_return_head \level
        system_call_exit \level, mips\level\()_system_call_ast, reload=1

mips\level\()_system_call_carry:
        lw      $a3, CPU(CPU_SYSTEM_CALLS + 4)($k0)
        nop
        addiu   $a3, 1
        b       mips\level\()_system_call_counted
         sw     $a3, CPU(CPU_SYSTEM_CALLS + 4)($k0)

// A frame that is still partial lacks the registers the call let go as well: the program gets them cleared.
mips\level\()_system_call_ast:
        ast_unless_partial \level
        low_saved_registers sw, USER_FRAME, $sp
        high_saved_registers sw, USER_FRAME, $sp
        .irp    number, 8, 9, 10, 11, 12, 13, 14, 15, 25
        sw      $zero, USER_FRAME + FRAME_REGS + 4 * \number($sp)
        .endr
        sw      $zero, USER_FRAME + FRAME_LO($sp)
        sw      $zero, USER_FRAME + FRAME_HI($sp)
        b       mips\level\()_user_ast
         sw     $zero, LWP_FRAME_PARTIAL($t8)

// The last look for pending work is taken with interrupts off, so that none can be missed. The saved
// registers are reloaded while the write to Status takes effect: an interrupt taken meanwhile keeps them,
// and the way through ast() loads them again.
mips\level\()_user_return:
        mtc0    $zero, CP0_STATUS
        registers lw, USER_FRAME, $sp, 19, 20
        lw      $t0, LWP_AST_PENDING($t8)
        registers lw, USER_FRAME, $sp, 21, 22, 23, 30
        bnez    $t0, mips\level\()_user_ast
mips\level\()_user_intr_return:
         low_saved_registers lw, USER_FRAME, $sp
        resume_user_frame \level
END(mips\level\()_systemcall)
        .endm

// mips_store_saved_registers(l): completes the frame of the current thread, in a system call, from s0-s8.
FUNCTION(mips_store_saved_registers)
        lw      $t0, LWP_FRAME($a0)
        sw      $zero, LWP_FRAME_PARTIAL($a0)
        low_saved_registers sw, 0, $t0
        high_saved_registers sw, 0, $t0
        jr      $ra
         nop
END(mips_store_saved_registers)

// syscall(p, cause), the dispatcher's common case (see syscall.cpp), with the call's number still in v0, t8
// the current thread and the frame above the stack pointer. It has no stack frame and jumps to the handler
// with (thread, the frame's a0, the frame's v0); the handler returns to the exception code. It keeps out of
// s0-s8, and out of the registers the call lets go until it knows that the call takes no uncommon way, which
// keeps them for the C code that may read them and leaves through the way that reloads the frame. The flag
// that sends a call out of the common case is the entry's sign bit, and a number beyond the table goes there
// too; both uncommon ways are given the call's number. Some processes have the other entry, below.
#define SYSCALL_DISPATCHER _Z7syscallP4procj
FUNCTION(SYSCALL_DISPATCHER)
        bltz    $a1, mips_syscall_delay_slot_way // the call is in a branch's delay slot
         lw     $a2, PROC_CALLS($a0)
        sltiu   $at, $v0, SYS_NSYSENT
        beqz    $at, mips_syscall_uncommon_way
         sll    $at, $v0, SYSENT_SHIFT
        addu    $at, $a2
        lw      $v1, SYSENT_FLAGS($at)
        addiu   $a2, $sp, USER_FRAME + FRAME_V0
        bltz    $v1, mips_syscall_gathering_way
         lw     $a1, SYSENT_CALL($at)
        sw      $at, LWP_CURRENT_CALL($t8)
        move    $a0, $t8
        jr      $a1
         addiu  $a1, $sp, USER_FRAME + FRAME_A0

// A call of more argument words than the registers hold gets them in the pcb: a0-a3 from the frame, the rest
// from the program's stack, from sp + 16 upwards, under the protection of the copy routines. A call that needs
// the whole frame, an indirect one and one of more words than the pcb holds take the uncommon way. A fault on
// the program's stack is the call's error; the handler is not run.
mips_syscall_gathering_way:
        li      $a0, SYCALL_GATHER_IN_C
        and     $a0, $v1
        lhu     $v1, SYSENT_ARGSIZE($at)
        bnez    $a0, mips_syscall_uncommon_way
         lw     $a3, USER_FRAME + FRAME_SP($sp)
        sltiu   $a0, $v1, 4 * (CALL_ARGUMENT_WORDS + 1)
        beqz    $a0, mips_syscall_uncommon_way
         addiu  $t0, $a3, 4 * ARGUMENT_REGISTERS // the first word on the stack
        addu    $t7, $a3, $v1 // the end of the last, as far from sp as the words' size
        addiu   $t4, $t7, -1
        or      $t4, $t0
        bltz    $t4, mips_syscall_gathering_efault // the words must lie below the kernel
         lw     $t6, LWP_UAREA($t8)
        lw      $t1, USER_FRAME + FRAME_A0($sp)
        lw      $t2, USER_FRAME + FRAME_A0 + 4($sp)
        lw      $t3, USER_FRAME + FRAME_A0 + 8($sp)
        lw      $t5, USER_FRAME + FRAME_A3($sp)
        sw      $t1, PCB_CALL_ARGUMENTS($t6)
        sw      $t2, PCB_CALL_ARGUMENTS + 4($t6)
        sw      $t3, PCB_CALL_ARGUMENTS + 8($t6)
        sw      $t5, PCB_CALL_ARGUMENTS + 12($t6)
        la      $t4, mips_syscall_gathering_fault
        sw      $t4, PCB_ONFAULT($t6)
        addiu   $t5, $t6, PCB_CALL_ARGUMENTS + 4 * ARGUMENT_REGISTERS
1:      lw      $t4, 0($t0)
        addiu   $t0, 4
        sw      $t4, 0($t5)
        bne     $t0, $t7, 1b
         addiu  $t5, 4
        sw      $zero, PCB_ONFAULT($t6)
        sw      $at, LWP_CURRENT_CALL($t8)
        move    $a0, $t8
        jr      $a1
         addiu  $a1, $t6, PCB_CALL_ARGUMENTS

// trap() resumes here with the error in v0 and the other registers as they were.
mips_syscall_gathering_fault:
        jr      $ra
         sw     $zero, PCB_ONFAULT($t6)
mips_syscall_gathering_efault:
        jr      $ra
         li     $v0, EFAULT

mips_syscall_uncommon_way:
        keep_call_scratch
        j       mips_syscall_uncommon
         move   $a0, $v0
mips_syscall_delay_slot_way:
        keep_call_scratch
        registers sw, USER_FRAME, $sp, 1
        j       mips_syscall_in_delay_slot
         move   $a0, $v0
END(SYSCALL_DISPATCHER)

// syscall_all_uncommon(p, cause), the entry of a process each of whose calls takes an uncommon way: a traced
// one, one with a credential update due to one of its threads, and one whose emulation keeps every register
// across a call.
#define ALL_UNCOMMON_ENTRY _Z20syscall_all_uncommonP4procj
FUNCTION(ALL_UNCOMMON_ENTRY)
        bltz    $a1, mips_syscall_delay_slot_way
         nop
        b       mips_syscall_uncommon_way
         nop
END(ALL_UNCOMMON_ENTRY)

        entries 1, SR1_USER_PREV
        entries 3, SR3_KSU_USER

// The vectors are copied to the start of memory, so they may branch only within themselves.

// Jumps to the handler for the mode and the exception code.
        .macro  dispatch table, user_bit, shift
        mfc0    $k0, CP0_STATUS
        mfc0    $k1, CP0_CAUSE
        andi    $k0, \user_bit
        sll     $k0, \shift
        andi    $k1, CAUSE_CODE_MASK
        or      $k1, $k0
        lui     $k0, %hi(\table)
        addu    $k0, $k1
        lw      $k0, %lo(\table)($k0)
        lui     $k1, CPU_BASE
        jr      $k0
         lw     $k1, CPU(CPU_USER_FRAME)($k1) // the system call's frame; the others set k1 before use
        .endm

// Turns the segment table in k1 into the address of the faulting page's entry, or with a mask of
// PTE_PAIR_MASK into that of its pair. k0 holds the faulting address.
        .macro  find_pte mask, missing
        srl     $k0, SEGMENT_SHIFT - 2
        andi    $k0, SEGTAB_MASK
        addu    $k1, $k0
        lw      $k1, 0($k1)
        mfc0    $k0, CP0_BADVADDR
        beqz    $k1, \missing
         srl    $k0, PAGE_SHIFT - 2
        andi    $k0, \mask
        addu    $k1, $k0
        .endm

// Loads a page-table entry into an EntryLo register, without its two software bits.
        .macro  set_entry_lo entry, register
        sll     \entry, 2
        srl     \entry, 2
        mtc0    \entry, \register
        .endm

// From here to mips1_exception_end is copied to the vectors.
EXPORT(mips1_exceptionentry_start)
// Context holds the faulting page's number times four, which is the entry's offset in its table page; its
// base field is never set, and the masks leave it out in any case. The processor comes here only for a miss
// on a user address: one in the kernel's mapped segment takes the general vector, so the user's table is
// the one to walk. Its pointer is read through the wired alias of the processor's record (tlb.h), whose
// offset the start-up writes into the load.
FUNCTION(mips1_utlb_miss)
        mfc0    $k0, CP0_BADVADDR
EXPORT(mips1_utlb_segtab_load)
        lw      $k1, 0($zero)
        srl     $k0, SEGMENT_SHIFT - 2
        andi    $k0, SEGTAB_MASK
        addu    $k1, $k0
        lw      $k1, 0($k1)
        mfc0    $k0, CP0_CONTEXT
        beqz    $k1, 1f
         andi   $k0, PTE_MASK
        addu    $k1, $k0
        lw      $k0, 0($k1)
        mfc0    $k1, CP0_EPC
        beqz    $k0, 1f
         mtc0   $k0, CP0_ENTRY_LO0
        nop
        tlbwr
        resume  1
// No valid entry: as mips1_slowfault, but a user's fault enters with the frame's address loaded already.
1:      mfc0    $k0, CP0_STATUS
        lui     $k1, CPU_BASE
        andi    $k0, SR1_USER_PREV
        beqz    $k0, 2f
         lw     $k1, CPU(CPU_USER_FRAME)($k1)
        j       .Lmips1_user_tlb_fault_at_user_frame
         lui    $k0, CPU_BASE
2:      j       mips1_kern_gen_exception
         nop
END(mips1_utlb_miss)
EXPORT(mips1_utlb_miss_end)

        .org    mips1_utlb_miss + VECTOR_SIZE
FUNCTION(mips1_exception)
        dispatch mips1_excpt_sw, SR1_USER_PREV, 4
END(mips1_exception)
EXPORT(mips1_exception_end)

// A miss on a kernel address; also any access by the kernel through an invalid entry.
FUNCTION(mips1_kern_tlb_miss)
        mfc0    $k0, CP0_BADVADDR
        lui     $k1, %hi(pmap_kern_segtab)
        bgez    $k0, mips1_kern_gen_exception
         addiu  $k1, %lo(pmap_kern_segtab)
        find_pte PTE_MASK, mips1_kern_gen_exception
        lw      $k0, 0($k1)
        mfc0    $k1, CP0_EPC
        mtc0    $k0, CP0_ENTRY_LO0
        andi    $k0, MIPS1_PTE_VALID
        beqz    $k0, mips1_kern_gen_exception
         nop
        tlbwr
        resume  1
END(mips1_kern_tlb_miss)

        .set    push
        .set    mips3

// Serves both halves of the address space. An invalid entry is loaded like any other, and faults again.
FUNCTION(mips3_tlb_miss)
        mfc0    $k0, CP0_BADVADDR
        lui     $k1, CPU_BASE
        srl     $k0, 31
        sll     $k0, 2
        addu    $k1, $k0
        mfc0    $k0, CP0_BADVADDR
        lw      $k1, CPU(CPU_USER_SEGTAB)($k1) // or the kernel's, which follows it
        find_pte PTE_PAIR_MASK, 1f
        lw      $k0, 0($k1)
        lw      $k1, 4($k1)
        set_entry_lo $k0, CP0_ENTRY_LO0
        set_entry_lo $k1, CP0_ENTRY_LO1
        lui     $k0, %hi(cpu_info_store + CPU_TLB_MISSES)
        tlbwr
        lw      $k1, CPU(CPU_TLB_MISSES)($k0)
        addiu   $k1, 1
        sw      $k1, CPU(CPU_TLB_MISSES)($k0)
        eret
1:      j       mips3_slowfault
         nop
END(mips3_tlb_miss)

        .org    mips3_tlb_miss + VECTOR_SIZE
FUNCTION(mips3_xtlb_miss)
        dmfc0   $k0, CP0_BADVADDR
        nop
        sll     $k1, $k0, 0
        beq     $k0, $k1, mips3_tlb_miss
         nop
        j       mips3_slowfault
         nop
END(mips3_xtlb_miss)

        .org    mips3_tlb_miss + 2 * VECTOR_SIZE
FUNCTION(mips3_cache)
        la      $k0, mips3_cache_exception + (MIPS_KSEG1_START - MIPS_KSEG0_START)
        jr      $k0
         nop
END(mips3_cache)

        .org    mips3_tlb_miss + 3 * VECTOR_SIZE
FUNCTION(mips3_exception)
        dispatch mips3_excpt_sw, SR3_KSU_USER, 3
END(mips3_exception)
EXPORT(mips3_exception_end)

// The kernel touched the invalid half of a pair. If that page has been mapped since, reload the pair.
FUNCTION(mips3_kern_tlb_invalid_exception)
        mfc0    $k0, CP0_BADVADDR
        lui     $k1, %hi(pmap_kern_segtab)
        bgez    $k0, mips3_kern_gen_exception
         addiu  $k1, %lo(pmap_kern_segtab)
        find_pte PTE_MASK, mips3_kern_gen_exception
        lw      $k0, 0($k1)
        andi    $k0, MIPS3_PTE_VALID
        beqz    $k0, mips3_kern_gen_exception
         ori    $k1, 4 // to the odd entry of the pair
        tlbp
        lw      $k0, -4($k1)
        lw      $k1, 0($k1)
        set_entry_lo $k0, CP0_ENTRY_LO0
        mfc0    $k0, CP0_INDEX
        set_entry_lo $k1, CP0_ENTRY_LO1
        bltz    $k0, mips3_kern_gen_exception
         nop
        tlbwi
        nop
        nop
        nop
        eret
END(mips3_kern_tlb_invalid_exception)

// The secondary cache found the line in a primary cache under another virtual address.
        .macro  coherency_exception name, primary_operation
FUNCTION(\name)
        dmfc0   $k0, CP0_BADVADDR
        li      $k1, -16
        and     $k0, $k1
        cache   SDCACHE_HIT_WB_INV, 0($k0)
        cache   \primary_operation, 0($k0)
        eret
END(\name)
        .endm

        coherency_exception mips3_VCED, PDCACHE_HIT_INV
        coherency_exception mips3_VCEI, ICACHE_HIT_INV

// Reading the thread pointer is too frequent to go through trap().
FUNCTION(mips3_user_reserved_insn)
        mfc0    $k0, CP0_CAUSE
        mfc0    $k1, CP0_EPC
        bltz    $k0, mips3_user_gen_exception // in a branch delay slot
         nop
        lw      $k0, 0($k1)
        li      $k1, RDHWR_V1_THREAD_POINTER
        bne     $k0, $k1, mips3_user_gen_exception
         mfc0   $k0, CP0_EPC
        lui     $k1, CPU_BASE
        addiu   $k0, 4
        mtc0    $k0, CP0_EPC
        lw      $k1, CPU(CPU_CURRENT_LWP)($k1)
        lw      $v1, LWP_PRIVATE($k1)
        nop
        eret
END(mips3_user_reserved_insn)

// Runs uncached. It "returns" into the report, in kernel mode, with cache errors and interrupts off.
FUNCTION(mips3_cache_exception)
        mfc0    $a0, CP0_ERROR_EPC
        mfc0    $a1, CP0_ERROR_CONTROL
        mfc0    $a2, CP0_CACHE_ERROR
        mfc0    $k0, CP0_STATUS
        lui     $k1, CPU_BASE
        andi    $t0, $k0, SR3_KSU_USER
        beqz    $t0, 1f
         lw     $t8, CPU(CPU_CURRENT_LWP)($k1)
        lw      $sp, CPU(CPU_USER_FRAME)($k1)
1:      addiu   $sp, -CALL_FRAME_SIZE
        la      $k1, mips3_cache_error
        mtc0    $k1, CP0_ERROR_EPC
        li      $k1, ~(SR3_KSU_MASK | SR3_EXL | SR_INT_ENABLE)
        and     $k0, $k1
        li      $k1, SR3_NO_CACHE_ERRORS
        or      $k0, $k1
        mtc0    $k0, CP0_STATUS
        nop
        nop
        nop
        eret
END(mips3_cache_exception)

        .set    pop

// The handlers by exception code: first for kernel mode, then for user mode.
        .macro  handlers level, mode, tlb_miss, system_call, reserved_instruction, vcei, vced, tlb_mod
        .Lcode = 0
        .rept   T_COUNT
        .if     .Lcode == T_INT
        .word   mips\level\()_\mode\()_intr
        .elseif .Lcode == T_TLB_MOD
        handler \level, \mode, \tlb_mod
        .elseif .Lcode == T_TLB_LD_MISS || .Lcode == T_TLB_ST_MISS
        handler \level, \mode, \tlb_miss
        .elseif .Lcode == T_SYSCALL
        handler \level, \mode, \system_call
        .elseif .Lcode == T_RES_INST
        handler \level, \mode, \reserved_instruction
        .elseif .Lcode == T_VCEI
        handler \level, \mode, \vcei
        .elseif .Lcode == T_VCED
        handler \level, \mode, \vced
        .else
        handler \level, \mode
        .endif
        .Lcode = .Lcode + 1
        .endr
        .endm

        .macro  handler level, mode, special
        .ifb    \special
        .word   mips\level\()_\mode\()_gen_exception
        .else
        .word   \special
        .endif
        .endm

        .section .rodata
        .balign 4
mips1_excpt_sw:
        handlers 1, kern, tlb_miss=mips1_kern_tlb_miss
        handlers 1, user, tlb_miss=mips1_user_tlb_fault, system_call=mips1_systemcall, tlb_mod=mips1_user_tlb_fault
mips3_excpt_sw:
        handlers 3, kern, tlb_miss=mips3_kern_tlb_invalid_exception, vcei=mips3_VCEI, vced=mips3_VCED
        handlers 3, user, tlb_miss=mips3_user_tlb_fault, system_call=mips3_systemcall, \
                 reserved_instruction=mips3_user_reserved_insn, vcei=mips3_VCEI, vced=mips3_VCED, \
                 tlb_mod=mips3_user_tlb_fault
