// Interrupt priority levels and the lock fast paths.
//
// A level is recorded after Status has been tightened and before it is loosened. An interrupt in between
// finds the lower level recorded, which is harmless: the protected section has not begun, or is over.
#include "arch/mips/asm.h"
#include "mips_offsets.h"

        .text
        .set    noreorder

// Loads into t0 the Status for the level in a0.
        .macro  status_for_level
        sll     $t1, $a0, 2
        lui     $t2, %hi(ipl_sr_map)
        addu    $t1, $t2
        mfc0    $t0, CP0_STATUS
        lw      $t1, %lo(ipl_sr_map)($t1)
        ori     $t0, MIPS_INT_MASK
        xor     $t0, $t1
        .endm

        .macro  fixed_raise name, level
FUNCTION(\name)
        b       _splsw_splraise
         li     $a0, \level
END(\name)
        .endm

        fixed_raise _splsw_splsched, IPL_SCHED
        fixed_raise _splsw_splvm, IPL_VM
        fixed_raise _splsw_splsoftserial, IPL_SOFTSERIAL
        fixed_raise _splsw_splsoftnet, IPL_SOFTNET
        fixed_raise _splsw_splsoftbio, IPL_SOFTBIO
        fixed_raise _splsw_splsoftclock, IPL_SOFTCLOCK

FUNCTION(_splsw_splraise)
        lui     $v1, CPU_BASE
        lw      $v0, CPU(CPU_IPL)($v1)
        status_for_level
        slt     $t1, $v0, $a0
        beqz    $t1, 1f
         nop
        mtc0    $t0, CP0_STATUS
        sw      $a0, CPU(CPU_IPL)($v1)
1:      jr      $ra
         nop
END(_splsw_splraise)

FUNCTION(_splsw_splhigh)
        mfc0    $t0, CP0_STATUS
        lui     $v1, CPU_BASE
        ori     $t0, MIPS_INT_MASK
        xori    $t0, MIPS_INT_MASK
        mtc0    $t0, CP0_STATUS
        lw      $v0, CPU(CPU_IPL)($v1)
        li      $t0, IPL_HIGH
        jr      $ra
         sw     $t0, CPU(CPU_IPL)($v1)
END(_splsw_splhigh)

FUNCTION(_splsw_spl0)
        mfc0    $t0, CP0_STATUS
        lui     $v1, CPU_BASE
        ori     $t0, MIPS_INT_MASK | SR_INT_ENABLE
        sw      $zero, CPU(CPU_IPL)($v1)
        jr      $ra
         mtc0   $t0, CP0_STATUS
END(_splsw_spl0)

// On one processor a spin mutex is its level and nothing more. An interrupt above that level may come at any
// point, but leaves the count as it found it, and the saved level too while the count is not zero; so the
// count may be read before the level is raised, and the level that the first holder saves is the one read
// at the start. spin.h has the same two in line, for the hottest holds: a change here goes there too.
FUNCTION(ras_mutex_spin_enter)
        lui     $v1, CPU_BASE
        lw      $a0, MUTEX_IPL($a0)
        lw      $v0, CPU(CPU_IPL)($v1)
        lw      $t3, CPU(CPU_SPIN_COUNT)($v1)
        slt     $t0, $v0, $a0
        beqz    $t0, 1f
         addiu  $t4, $t3, -1
        sll     $t1, $a0, 2
        lui     $t2, %hi(ipl_sr_map)
        addu    $t1, $t2
        mfc0    $t0, CP0_STATUS
        lw      $t1, %lo(ipl_sr_map)($t1)
        ori     $t0, MIPS_INT_MASK
        xor     $t0, $t1
        mtc0    $t0, CP0_STATUS
        sw      $a0, CPU(CPU_IPL)($v1)
1:      bnez    $t3, 2f
         sw     $t4, CPU(CPU_SPIN_COUNT)($v1)
        jr      $ra
         sw     $v0, CPU(CPU_SPIN_SAVED_IPL)($v1)
2:      jr      $ra
         nop
END(ras_mutex_spin_enter)

// The saved level is read while the count still protects it from an interrupt's own spin mutexes.
FUNCTION(ras_mutex_spin_exit)
        lui     $v1, CPU_BASE
        lw      $t0, CPU(CPU_SPIN_COUNT)($v1)
        lw      $a0, CPU(CPU_SPIN_SAVED_IPL)($v1)
        addiu   $t0, 1
        bgez    $t0, 1f
         sw     $t0, CPU(CPU_SPIN_COUNT)($v1)
        jr      $ra
         nop
END(ras_mutex_spin_exit)

FUNCTION(_splsw_splx)
        lui     $v1, CPU_BASE
1:      status_for_level
        sw      $a0, CPU(CPU_IPL)($v1)
        jr      $ra
         mtc0   $t0, CP0_STATUS
END(_splsw_splx)

// Restartable sequences. Each begins with its load, in the last word of an even 16-byte cell, and lies in
// the odd cell that follows. Its one store is that cell's last instruction, or sits in the delay slot of
// it. _restart_lock_ras() sends an exception that hit an odd cell back to the load.

        .macro  sequence cell
        .org    _lock_ras_start + RAS_CELL_SIZE * \cell - 4
        .endm

        .macro  compare_and_swap name, start, end
FUNCTION(\name)
EXPORT(\start)
        lw      $v0, 0($a0)
        nop
        bne     $v0, $a1, ras_atomic_cas_noupdate
         nop
        jr      $ra
         sw     $a2, 0($a0)
EXPORT(\end)
END(\name)
        .endm

        .balign RAS_BLOCK_SIZE
EXPORT(_lock_ras_start)
ras_atomic_cas_noupdate:
        jr      $ra
         nop

        sequence 1
        compare_and_swap ras_atomic_cas_ulong, _atomic_cas_ulong_ras_start, _atomic_cas_ulong_ras_end

        sequence 3
        compare_and_swap ras_atomic_cas_uint, _atomic_cas_uint_ras_start, _atomic_cas_uint_ras_end

        sequence 5
_ucas_32_ras:
EXPORT(_ucas_32_ras_start)
        lw      $t0, 0($a0)
        nop
        bne     $t0, $a1, .Lucas_done
         nop
        b       .Lucas_done
         sw     $a2, 0($a0)
EXPORT(_ucas_32_ras_end)

        sequence 7
FUNCTION(ras_mutex_enter)
EXPORT(_mutex_enter_ras_start)
        lw      $t0, MUTEX_OWNER($a0)
        nop
        bnez    $t0, ras_mutex_vector_enter
         nop
        jr      $ra
         sw     $t8, MUTEX_OWNER($a0)
EXPORT(_mutex_enter_ras_end)
END(ras_mutex_enter)

        sequence 9
FUNCTION(ras_mutex_exit)
EXPORT(_mutex_exit_ras_start)
        lw      $t0, MUTEX_OWNER($a0)
        nop
        bne     $t0, $t8, ras_mutex_vector_exit
         nop
        jr      $ra
         sw     $zero, MUTEX_OWNER($a0)
EXPORT(_mutex_exit_ras_exit)
END(ras_mutex_exit)

        .org    _lock_ras_start + RAS_BLOCK_SIZE

// The PC in k1 lies in the block.
FUNCTION(_restart_lock_ras)
        andi    $k0, $k1, RAS_CELL_SIZE
        beqz    $k0, 1f
         ori    $k0, $k1, RAS_CELL_SIZE - 1
        addiu   $k1, $k0, -(RAS_CELL_SIZE - 1) - 4
1:      jr      $ra
         nop
END(_restart_lock_ras)

// mutex_enter() and mutex_exit() serve spin mutexes too; those need not go the long way.
FUNCTION(ras_mutex_vector_enter)
        andi    $t0, MUTEX_BIT_SPIN
        bnez    $t0, ras_mutex_spin_enter
         nop
        j       mutex_vector_enter
         nop
END(ras_mutex_vector_enter)

FUNCTION(ras_mutex_vector_exit)
        andi    $t0, MUTEX_BIT_SPIN
        bnez    $t0, ras_mutex_spin_exit
         nop
        j       mutex_vector_exit
         nop
END(ras_mutex_vector_exit)

FUNCTION(ras_ucas_32)
        lw      $v1, LWP_UAREA($t8)
        lui     $t0, %hi(ras_ucaserr)
        bltz    $a0, ras_ucaserr
         addiu  $t0, %lo(ras_ucaserr)
        b       _ucas_32_ras
         sw     $t0, PCB_ONFAULT($v1)
.Lucas_done:
        sw      $zero, PCB_ONFAULT($v1)
        sw      $t0, 0($a3)
        jr      $ra
         move   $v0, $zero
ras_ucaserr:
        sw      $zero, PCB_ONFAULT($v1)
        jr      $ra
         li     $v0, EFAULT
END(ras_ucas_32)
