// Switching threads, and the other routines that trade one set of registers for another.
#include "arch/mips/asm.h"
#include "mips_offsets.h"

        .text

// Stores (sw) or loads (lw) the registers that survive a call, in the label_t at `base`.
        .macro  context op, base
        .irp    number, 0, 1, 2, 3, 4, 5, 6, 7
        \op     $s\number, LABEL_S + 4 * \number(\base)
        .endr
        \op     $s8, LABEL_S8(\base)
        \op     $sp, LABEL_SP(\base)
        .endm

        .macro  save_context base, resume_at=$ra
        mfc0    $t0, CP0_STATUS
        context sw, \base
        sw      \resume_at, LABEL_RA(\base)
        sw      $t0, LABEL_STATUS(\base)
        .endm

        .macro  load_context base
        lw      $t0, LABEL_STATUS(\base)
        lw      $ra, LABEL_RA(\base)
        context lw, \base
        mtc0    $t0, CP0_STATUS
        .endm

// lwp* cpu_switchto(lwp* old, lwp* next, bool returning), with every interrupt masked.
FUNCTION(cpu_switchto)
        lw      $v1, LWP_UAREA($a0)
        move    $t8, $a1
        save_context $v1
        move    $s0, $a0
        move    $a0, $a1
        jal     mips_cpu_switch_resume

        lw      $v1, LWP_UAREA($t8)
        lw      $t1, LWP_FRAME($t8)
        lw      $t2, LWP_PROC($t8)
        lui     $t0, CPU_BASE
        sw      $t8, CPU(CPU_CURRENT_LWP)($t0)
        sw      $t1, CPU(CPU_USER_FRAME)($t0)
        lw      $t2, PROC_RAS_LIST($t2)
        move    $a0, $s0
        lw      $t0, LABEL_STATUS($v1)
        lw      $ra, LABEL_RA($v1)
        context lw, $v1
        .set    noreorder
.Lswitched_in:
        bnez    $t2, 1f
         mtc0   $t0, CP0_STATUS
        jr      $ra
         move   $v0, $a0
1:      j       cpu_switch_restart_ras // which returns `old` in our place
         nop
        .set    reorder
END(cpu_switchto)

// These wire a mapped u-area into the TLB. They use no stack: the one they were called on is unwired here.

FUNCTION(mips1_cpu_switch_resume)
        lw      $t0, LWP_UAREA_PTES($a0)
        bnez    $t0, 1f
        jr      $ra

1:      lw      $a1, LWP_UAREA($a0)
        mfc0    $a2, CP0_ENTRY_HI
        li      $a3, 0
2:      lw      $t0, LWP_UAREA_PTES($a0)
        mtc0    $a1, CP0_ENTRY_HI
        nop
        tlbp
        nop
        mfc0    $t1, CP0_INDEX
        bltz    $t1, 3f
        li      $t1, MIPS_KSEG0_START
        mtc0    $t1, CP0_ENTRY_HI
        mtc0    $zero, CP0_ENTRY_LO0
        nop
        tlbwi
3:      mtc0    $a3, CP0_INDEX
        mtc0    $a1, CP0_ENTRY_HI
        mtc0    $t0, CP0_ENTRY_LO0
        nop
        tlbwi
        addu    $a0, 4
        addu    $a1, PAGE_SIZE
        addu    $a3, 1 << MIPS1_TLB_INDEX_SHIFT
        bne     $a3, UPAGES << MIPS1_TLB_INDEX_SHIFT, 2b
        mtc0    $a2, CP0_ENTRY_HI
        jr      $ra
END(mips1_cpu_switch_resume)

FUNCTION(mips3_cpu_switch_resume)
        lw      $t0, LWP_UAREA_PTES($a0)
        bnez    $t0, 1f
        jr      $ra

1:      lw      $t1, LWP_UAREA_PTES + 4($a0)
        lw      $a1, LWP_UAREA($a0)
        mfc0    $a2, CP0_ENTRY_HI
        mtc0    $a1, CP0_ENTRY_HI
        nop
        tlbp
        nop
        nop
        mfc0    $t2, CP0_INDEX
        bltz    $t2, 2f
        sll     $t2, PAGE_SHIFT + 1
        or      $t2, MIPS_KSEG0_START
        mtc0    $t2, CP0_ENTRY_HI
        mtc0    $zero, CP0_ENTRY_LO0
        mtc0    $zero, CP0_ENTRY_LO1
        nop
        tlbwi
        nop
2:      mtc0    $zero, CP0_INDEX
        mtc0    $a1, CP0_ENTRY_HI
        mtc0    $t0, CP0_ENTRY_LO0
        mtc0    $t1, CP0_ENTRY_LO1
        nop
        tlbwi
        nop
        nop
        mtc0    $a2, CP0_ENTRY_HI
        jr      $ra
END(mips3_cpu_switch_resume)

// void softint_fast_dispatch(lwp* soft, int ipl), at IPL_HIGH.
//
// Runs a soft-interrupt thread in the place of the current one, whose context is saved only in case the
// handler blocks: the scheduler then resumes it at softint_cleanup.
FUNCTION(softint_fast_dispatch)
        subu    $sp, CALL_FRAME_SIZE
        sw      $ra, CALL_FRAME_RA($sp)
        lw      $v1, LWP_UAREA($t8)
        la      $t1, softint_cleanup
        save_context $v1, $t1

        move    $s0, $t8
        move    $s1, $v1
        move    $t8, $a0
        lw      $sp, LWP_UAREA($t8)
        sw      $t8, cpu_info_store + CPU_CURRENT_LWP
        addu    $sp, KERNEL_STACK_TOP
        move    $a0, $s0
        jal     softint_dispatch

        move    $t8, $s0
        lw      $sp, LABEL_SP($s1)
.Lthread_returned:
        sw      $t8, cpu_info_store + CPU_CURRENT_LWP
        lw      $s0, LABEL_S($s1)
        lw      $s1, LABEL_S + 4($s1)
        lw      $ra, CALL_FRAME_RA($sp)
        addu    $sp, CALL_FRAME_SIZE
        jr      $ra

// The switch that leads here left one spin mutex counted.
softint_cleanup:
        lw      $t0, cpu_info_store + CPU_SPIN_COUNT
        addu    $t0, 1
        sw      $t0, cpu_info_store + CPU_SPIN_COUNT
        lw      $ra, CALL_FRAME_RA($sp)
        addu    $sp, CALL_FRAME_SIZE
        j       splhigh_noprof
END(softint_fast_dispatch)

// Where a thread that gave the processor away carries on, with its own registers: for the debugger, which
// follows one thread across a switch.
        .pushsection .rodata
        .balign 4
EXPORT(thread_resume_points)
        .word   .Lswitched_in, .Lthread_returned
        .popsection

FUNCTION(savectx)
        sw      $t8, LABEL_T8($a0)
        // Falls into setjmp: a pcb begins with its label.
END(savectx)

FUNCTION(setjmp)
        save_context $a0
        move    $v0, $zero
        jr      $ra
END(setjmp)

FUNCTION(longjmp)
        load_context $a0
        li      $v0, 1
        jr      $ra
END(longjmp)

// The FPU's registers. The caller has made the coprocessor usable.
        .set    push
        .set    hardfloat

        .macro  fp_registers op
        .irp    number, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, \
                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
        \op     $f\number, 4 * \number($a0)
        .endr
        .endm

// The first read waits for the operation in progress.
FUNCTION(mips_fcsr_read)
        cfc1    $v0, FPU_CSR_REGISTER
        cfc1    $v0, FPU_CSR_REGISTER
        jr      $ra
END(mips_fcsr_read)

FUNCTION(mips_fcsr_write)
        ctc1    $a0, FPU_CSR_REGISTER
        nop
        jr      $ra
END(mips_fcsr_write)

FUNCTION(mips_fp_registers_save)
        fp_registers swc1
        jr      $ra
END(mips_fp_registers_save)

FUNCTION(mips_fp_registers_load)
        fp_registers lwc1
        jr      $ra
END(mips_fp_registers_load)

        .set    pop

#define SYS_SIGRETURN14 295
#define ULTRIX_SYS_SIGRETURN 103

// User code for returning from an old-style signal handler; exec copies it into the process.
        .macro  return_trampoline name, end, number
EXPORT(\name)
        move    $a0, $sp
        li      $v0, \number
        syscall
        break
EXPORT(\end)
        .endm

        .section .rodata
        .balign 4
        return_trampoline sigcode, esigcode, SYS_SIGRETURN14
        return_trampoline ultrix_sigcode, ultrix_esigcode, ULTRIX_SYS_SIGRETURN
