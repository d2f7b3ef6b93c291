// The kernel's first instruction. The loader's arguments are in a0-a3 and on its stack.
#include "arch/mips/asm.h"
#include "mips_offsets.h"

        .section .text.start, "ax"
FUNCTION(start)
        // Interrupts off first; then our own vectors, no coprocessors and no software interrupt.
        mfc0    $t0, CP0_STATUS
        and     $t0, ~SR_INT_ENABLE
        mtc0    $t0, CP0_STATUS
        and     $t0, SR_REVERSE_ENDIAN | SR_TLB_SHUTDOWN
        mtc0    $t0, CP0_STATUS
        mtc0    $zero, CP0_CAUSE

        // Keep the loader's stack only if it lies well below the kernel.
        la      $t1, start
        subu    $t2, $t1, PAGE_SIZE
        bleu    $sp, $t2, 1f
        subu    $sp, $t1, CALL_FRAME_SIZE
1:      la      $gp, _gp

        mfc0    $t1, CP0_PRID
        or      $t2, $t0, SR_COP1_USABLE
        mtc0    $t2, CP0_STATUS
        nop
        nop
        .set    push
        .set    hardfloat
        cfc1    $t2, FPU_ID_REGISTER
        .set    pop
        mtc0    $t0, CP0_STATUS
        sw      $t1, mips_options + OPTIONS_CPU_ID
        sw      $t2, mips_options + OPTIONS_FPU_ID

        la      $t8, lwp0
        jal     mach_init

        lw      $sp, LWP_UAREA($t8)
        addu    $sp, KERNEL_STACK_TOP
        jal     splhigh_noprof
        mfc0    $t0, CP0_STATUS
        or      $t0, SR_INT_ENABLE
        mtc0    $t0, CP0_STATUS
        jal     main
        jal     mips_main_returned
END(start)
