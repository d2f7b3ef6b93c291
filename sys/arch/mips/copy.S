// Accesses that may fault. Each names a recovery address in the pcb; trap() resumes there, with the error
// number in v0 and every other register as it was, when it cannot resolve a fault.
#include "arch/mips/asm.h"
#include "arch/mips/copy_limits.h"
#include "mips_offsets.h"

        .text
        .set    noreorder

// Leaves the pcb in t9, which memcpy() does not touch.
        .macro  protect recovery
        lw      $t9, LWP_UAREA($t8)
        protect_loaded \recovery
        .endm

// The same with the pcb in t9 already.
        .macro  protect_loaded recovery
        la      $v1, \recovery
        sw      $v1, PCB_ONFAULT($t9)
        .endm

        .macro  return_unprotected
        jr      $ra
         sw     $zero, PCB_ONFAULT($t9)
        .endm

// The whole range must lie below the kernel: with all three numbers below 2^31 the sum cannot wrap, and the
// user range cannot overlap the kernel's buffer. These never nest inside another protected access, so the
// exit just clears the protection. The return address waits in t7, which memcpy() leaves alone.
//
// A record of whole words, both ends aligned, of up to SMALL_COPY bytes (a stat record, a time, a rusage)
// is moved here without memcpy()'s tests for blocks: a jump into as many pairs of word moves as it holds,
// after the odd word, if there is one. The words go in ascending order, as memcpy() moves them, so a fault
// leaves in place what it would. A longer one, both ends aligned, enters memcpy() past its tests of them.
//
// The entry named with _pairs takes a record whose size the compiler has vouched for (copy.h): whole pairs
// of words, no more than SMALL_COPY bytes. Only the ends are left to test; where either is not aligned, the
// move is memcpy()'s.
#define SMALL_COPY COPY_PAIRS_LIMIT
        .macro  user_copy name, user_address, recovery=copyerr, pairs=1
FUNCTION(\name)
        addu    $t0, \user_address, $a2
        addiu   $t0, -1
        or      $t0, \user_address
        or      $t0, $a2
        bltz    $t0, 1f
         move   $t7, $ra
        or      $t1, $a0, $a1
        or      $t1, $a2
        andi    $t1, 3
        bnez    $t1, 2f
         sltiu  $t1, $a2, SMALL_COPY + 1
        beqz    $t1, 5f
         lw     $t9, LWP_UAREA($t8)
        andi    $t2, $a2, 4
        protect_loaded \recovery
        beqz    $t2, 3f
         subu   $a2, $t2
        lw      $t0, 0($a0)
        addiu   $a0, 4
        sw      $t0, 0($a1)
        addiu   $a1, 4
3:      la      $t0, 4f
        sll     $t1, $a2, 1                     // 16 bytes of code a pair of words
        subu    $t0, $t1
        addu    $a0, $a2
        jr      $t0
         addu   $a1, $a2
        .Lat = -SMALL_COPY
        .rept   SMALL_COPY / 8
        lw      $t0, .Lat($a0)
        lw      $t1, .Lat + 4($a0)
        sw      $t0, .Lat($a1)
        sw      $t1, .Lat + 4($a1)
        .Lat = .Lat + 8
        .endr
4:      sw      $zero, PCB_ONFAULT($t9)
        jr      $ra
         move   $v0, $zero
2:      protect \recovery
        move    $t0, $a0
        move    $a0, $a1
        jal     memcpy_disjoint
         move   $a1, $t0
        sw      $zero, PCB_ONFAULT($t9)
        jr      $t7
         move   $v0, $zero
1:      b       copyefault
         move   $t0, \user_address
// A longer record, aligned: memcpy() need not test the ends again. The pcb is in t9.
5:      protect_loaded \recovery
        move    $t0, $a0
        move    $a0, $a1
        jal     memcpy_aligned_long
         move   $a1, $t0
        sw      $zero, PCB_ONFAULT($t9)
        jr      $t7
         move   $v0, $zero
END(\name)

        .if     \pairs
FUNCTION(\name\()_pairs)
        addu    $t0, \user_address, $a2
        addiu   $t0, -1
        or      $t0, \user_address
        bltz    $t0, 1b
         or     $t1, $a0, $a1
        andi    $t1, 3
        bnez    $t1, 2b
         move   $t7, $ra
        protect copyerr
        la      $t0, 4b
        sll     $t1, $a2, 1
        subu    $t0, $t1
        addu    $a0, $a2
        jr      $t0
         addu   $a1, $a2
END(\name\()_pairs)
        .endif
        .endm

        user_copy copyin, $a0
        user_copy copyout, $a1

copyerr:
        sw      $zero, PCB_ONFAULT($t9)
        jr      $t7
         nop

// The same for a caller that holds a mutex: a fault that the page tables cannot serve at once, which would
// have to wait for a page, is not served but ends the copy with EWOULDBLOCK. Their recovery address tells
// trap() so.
        user_copy copyin_nowait, $a0, copy_nowait_err, pairs=0
        user_copy copyout_nowait, $a1, copy_nowait_err, pairs=0

EXPORT(copy_nowait_err)
        sw      $zero, PCB_ONFAULT($t9)
        jr      $t7
         nop

// uiomove(): moves a0's buffer of a1 bytes to or from the descriptor in a2, and moves the descriptor on
// over them; after a fault it has not moved. A move that fits the first segment and the count left, in the
// current process's space while no switch is due, of at least a byte, all of it below the kernel, is made
// here without a frame; any other goes to uiomove_uncommon(). The tests are all made, whatever the first
// find, so that their loads overlap. The kernel's own space, and nothing at all, fail the test of the range:
// with n - 1 in the sum, a count of 0 sets its top bit, and a kernel's buffer lies above the user's range.
// A range that passes cannot overlap the kernel's buffer.
// Then the descriptor waits in t4, the count in t5 and the segment in t6; the segment's new base in v1 and
// the new residual count in v0, which memcpy_disjoint() leaves alone. Fewer bytes than a word, which no word
// copy could move, go a byte at a time here: memcpy()'s tests would cost more than the copy. The offset's
// upper word changes only with a carry out of the lower one.
FUNCTION(uiomove)
        lw      $t7, UIO_RESID($a2)
        lw      $t6, UIO_IOV($a2)
        lw      $t1, LWP_PROC($t8)
        lw      $t2, UIO_VMSPACE($a2)
        sltu    $t0, $t7, $a1           // more than is left
        lw      $t3, IOV_LEN($t6)
        lw      $t1, PROC_VMSPACE($t1)
        lui     $v1, %hi(cpu_info_store + CPU_WANT_RESCHED)
        lw      $v1, %lo(cpu_info_store + CPU_WANT_RESCHED)($v1)
        sltu    $t3, $t3, $a1           // more than the segment holds
        xor     $t1, $t2                // another process's space
        or      $t0, $t3
        or      $t0, $t1
        or      $t0, $v1
        bnez    $t0, 3f
         lw     $t0, IOV_BASE($t6)
        lw      $t1, UIO_RW($a2)
        addiu   $t3, $a1, -1
        addu    $t2, $t0, $t3
        or      $t2, $t0
        or      $t2, $t3
        bltz    $t2, 3f
         move   $t4, $a2
        protect copyerr
        move    $t5, $a1
        addu    $v1, $t0, $t5
        subu    $v0, $t7, $t5
        sltiu   $t3, $t5, 4
        bnez    $t1, 1f // a write fills the buffer from the segment
         move   $a1, $t0
        move    $a1, $a0
        move    $a0, $t0
1:      bnez    $t3, 4f
         move   $t7, $ra
        jal     memcpy_disjoint
         move   $a2, $t5
        sw      $zero, PCB_ONFAULT($t9)
5:      lw      $t0, UIO_OFFSET($t4)
        lw      $t2, IOV_LEN($t6)
        addu    $t1, $t0, $t5
        sltu    $t0, $t1, $t0           // the carry
        subu    $t2, $t5
        sw      $t2, IOV_LEN($t6)
        sw      $v1, IOV_BASE($t6)
        sw      $v0, UIO_RESID($t4)
        bnez    $t0, 2f
         sw     $t1, UIO_OFFSET($t4)
        jr      $t7
         move   $v0, $zero
2:      lw      $t1, UIO_OFFSET + 4($t4)
        move    $v0, $zero
        addiu   $t1, 1
        jr      $t7
         sw     $t1, UIO_OFFSET + 4($t4)
3:      j       uiomove_uncommon
         nop
4:      addu    $a3, $a0, $t5
6:      lbu     $t0, 0($a1)
        addiu   $a0, 1
        addiu   $a1, 1
        bne     $a0, $a3, 6b
         sb     $t0, -1($a0)
        b       5b
         sw     $zero, PCB_ONFAULT($t9)
END(uiomove)

// The sum is also out of range for nothing at all at address 0, which is no error.
copyefault:
        or      $t0, $a2
        beqz    $t0, 1f
         move   $v0, $zero
        li      $v0, EFAULT
1:      jr      $ra
         nop

FUNCTION(kcopy)
        addiu   $sp, -CALL_FRAME_SIZE
        lw      $t9, LWP_UAREA($t8)
        sw      $ra, CALL_FRAME_RA($sp)
        lw      $t7, PCB_ONFAULT($t9)
        la      $t0, kcopyerr
        sw      $t0, PCB_ONFAULT($t9)
        move    $t0, $a0
        move    $a0, $a1
        jal     memcpy
         move   $a1, $t0
        move    $v0, $zero
kcopyerr:
        lw      $ra, CALL_FRAME_RA($sp)
        sw      $t7, PCB_ONFAULT($t9)
        jr      $ra
         addiu  $sp, CALL_FRAME_SIZE
END(kcopy)

// Its user destination is written a byte at a time, so that nothing past the string's end is touched.
FUNCTION(copyoutstr)
        move    $t0, $a1
        b       1f
         li     $t6, 1
END(copyoutstr)

// With t0 the user's address, and t6 zero where the string may go a word at a time. The copy stops at the
// end of user space, if that comes before the size.
FUNCTION(copyinstr)
        move    $t0, $a0
        or      $t6, $a0, $a1
        andi    $t6, 3
1:      protect copystrerr
        bltz    $t0, copystrefault
         lui    $t1, MIPS_KSEG0_START >> 16
        subu    $t1, $t0
        sltu    $t2, $t1, $a2
        bnez    $t2, 2f
         li     $v0, EFAULT
        move    $t1, $a2
        li      $v0, ENAMETOOLONG
2:      move    $t2, $a0
        beqz    $t1, 4f
         addu   $t1, $a0
        bnez    $t6, 3f
         srl    $t3, $t1, 2

// Whole words while one fits below the end and holds no zero byte: (w - 0x01010101) & ~w & 0x80808080 is
// not zero just when w has one. A word is read only where its first byte may be, on that byte's page. The
// words end where the end, rounded down to a word, is reached.
        sll     $t3, 2
        lui     $t4, 0x0101
        ori     $t4, 0x0101
        beq     $a0, $t3, 8f
         sll    $t7, $t4, 7
6:      lw      $t0, 0($a0)
        addiu   $a0, 4
        subu    $t5, $t0, $t4
        nor     $t6, $t0, $zero
        and     $t5, $t6
        and     $t5, $t7
        bnez    $t5, 7f
         sw     $t0, 0($a1)
        bne     $a0, $t3, 6b
         addiu  $a1, 4
8:      beq     $a0, $t1, 4f
         nop

3:      lbu     $t0, 0($a0)
        addiu   $a0, 1
        beqz    $t0, 5f
         sb     $t0, 0($a1)
        bne     $a0, $t1, 3b
         addiu  $a1, 1

4:      beqz    $a3, copystrerr
         subu   $a0, $t2
        sw      $a0, 0($a3)
copystrerr:
        return_unprotected
5:      b       4b
         move   $v0, $zero
// The word with the zero went whole into the kernel's buffer, which has room for it: the count goes up to
// its first zero byte, the lowest, and includes it. The source had moved past the word. In the test's
// result the top bit of the first zero byte is set, and none below it: a choice between the lower and the
// upper half, then one between its two bytes, finds it in as many instructions wherever it is.
7:      andi    $t6, $t5, 0x8080
        bnez    $t6, 9f
         move   $v0, $zero
        sll     $t5, 8                  // none in the lower three bytes: the zero is the top one
        sltiu   $t5, $t5, 1
        addiu   $a0, -1
        b       4b
         addu   $a0, $t5
9:      andi    $t5, 0x80               // none in the lowest: the zero is the second
        sltiu   $t5, $t5, 1
        addiu   $a0, -3
        b       4b
         addu   $a0, $t5
copystrefault:
        b       copystrerr
         li     $v0, EFAULT
END(copyinstr)

        .macro  fetch name, load, store
FUNCTION(\name)
        protect ufetchstore_fault
        bltz    $a0, ufetchstore_efault
         move   $v0, $zero
        \load   $t0, 0($a0)
        sw      $zero, PCB_ONFAULT($t9)
        jr      $ra
         \store $t0, 0($a1)
END(\name)
        .endm

        .macro  store name, store
FUNCTION(\name)
        protect ufetchstore_fault
        bltz    $a0, ufetchstore_efault
         move   $v0, $zero
        \store  $a1, 0($a0)
        return_unprotected
END(\name)
        .endm

        fetch   _ufetch_8, lbu, sb
        fetch   _ufetch_16, lhu, sh
        fetch   _ufetch_32, lw, sw
        store   _ustore_8, sb
        store   _ustore_16, sh
        store   _ustore_32, sw

ufetchstore_efault:
        li      $v0, EFAULT
ufetchstore_fault:
        return_unprotected

// The value that ends the protection is computed from the one loaded, so it cannot come too early.
FUNCTION(badaddr)
        protect baderr
        li      $t0, 1
        bne     $a1, $t0, 1f
         li     $t0, 2
        b       3f
         lbu    $v0, 0($a0)
1:      bne     $a1, $t0, 2f
         nop
        b       3f
         lhu    $v0, 0($a0)
2:      lw      $v0, 0($a0)
3:      nop
        xor     $v0, $v0
        jr      $ra
         sw     $v0, PCB_ONFAULT($t9)
baderr:
        li      $v0, -1
        return_unprotected
END(badaddr)
