// memcpy, memmove and memset, for the kernel and for user programs.
//
// They use no stack and no registers but v0, a0-a3 and t0-t3: kcopy() relies on t7 and t9 when one of them
// faults, and uiomove() on t4-t7 and t9.
#include "arch/mips/asm.h"

// The loop's own instructions come once a block: a long copy costs little more than its loads and stores.
// The kernel moves a page's worth at a time, then a quarter of that for what is left of a long copy or a
// shorter one. The programs' copy, built with SHORT_TEXT defined, keeps to the quarter: their copies are
// short, and each page of text costs them a fault.
#define MIDDLE_BLOCK 1024
#ifdef SHORT_TEXT
#define BLOCK MIDDLE_BLOCK
#else
#define BLOCK 4096
#endif
#define FILL_BLOCK 128

        .text
        .set    noreorder

// Moves 16 bytes to an aligned destination; the source is aligned or not.
        .macro  quad_aligned at
        lw      $t0, \at + 0($a1)
        lw      $t1, \at + 4($a1)
        lw      $t2, \at + 8($a1)
        lw      $t3, \at + 12($a1)
        quad_store \at
        .endm

        .macro  quad_unaligned at
        lwr     $t0, \at + 0($a1)
        lwr     $t1, \at + 4($a1)
        lwr     $t2, \at + 8($a1)
        lwr     $t3, \at + 12($a1)
        lwl     $t0, \at + 3($a1)
        lwl     $t1, \at + 7($a1)
        lwl     $t2, \at + 11($a1)
        lwl     $t3, \at + 15($a1)
        quad_store \at
        .endm

        .macro  quad_store at
        sw      $t0, \at + 0($a0)
        sw      $t1, \at + 4($a0)
        sw      $t2, \at + 8($a0)
        sw      $t3, \at + 12($a0)
        .endm

// Runs `body` over as many whole pieces of `size` bytes as the count in a2 holds, and leaves the rest there.
// A body moves `step` bytes at the offset it is given.
// With `split` the caller has already put the count of the rest in t0.
        .macro  pieces size, body, step=16, split=0
        .if     !\split
        andi    $t0, $a2, \size - 1
        .endif
        beq     $t0, $a2, 9f
         subu   $a3, $a2, $t0
        addu    $a3, $a0
        move    $a2, $t0
8:      .Lpiece = 0
        .rept   \size / \step
        \body   .Lpiece
        .Lpiece = .Lpiece + \step
        .endr
        addiu   $a0, \size
        bne     $a0, $a3, 8b
         addiu  $a1, \size
9:
        .endm

        .macro  word_aligned at
        lw      $t0, 0($a1)
        nop
        sw      $t0, 0($a0)
        .endm

        .macro  word_unaligned at
        lwr     $t0, 0($a1)
        nop
        lwl     $t0, 3($a1)
        nop
        sw      $t0, 0($a0)
        .endm

// One routine, safe for overlapping regions.
FUNCTION(memmove)
END(memmove)
FUNCTION(memcpy)
        subu    $t0, $a0, $a1
        sltu    $t0, $t0, $a2
        bnez    $t0, .Lbackwards
         move   $v0, $a0
// Regions that cannot overlap, such as a user buffer and a kernel one, may start here; v0 is then left alone.
EXPORT(memcpy_disjoint)
        or      $t0, $a0, $a1
        andi    $t0, 3
        bnez    $t0, .Lalign
         sltiu  $t1, $a2, 8
// t1 is set for fewer than 8 bytes, which skip the tests for blocks; a copy of whole blocks ends after them.
// A copy shorter than a middle block goes straight to the pieces of 64 bytes.
.Laligned:
        bnez    $t1, .Lwords
// Both ends aligned to words and at least 8 bytes, with v0 left alone, may start here.
EXPORT(memcpy_aligned_long)
         andi   $t0, $a2, MIDDLE_BLOCK - 1
        .if     BLOCK > MIDDLE_BLOCK
        beq     $t0, $a2, .Lshort
         andi   $t0, $a2, BLOCK - 1
        pieces  BLOCK, quad_aligned, split=1
        beqz    $a2, .Ldone
         andi   $t0, $a2, MIDDLE_BLOCK - 1
        .endif
        pieces  MIDDLE_BLOCK, quad_aligned, split=1
        beqz    $a2, .Ldone
.Lshort:
         andi   $t0, $a2, 64 - 1
        pieces  64, quad_aligned, split=1
        pieces  16, quad_aligned
.Lwords:
        pieces  4, word_aligned, 4
.Lbytes:
        beqz    $a2, 2f
         addu   $a3, $a0, $a2
1:      lbu     $t0, 0($a1)
        addiu   $a0, 1
        addiu   $a1, 1
        bne     $a0, $a3, 1b
         sb     $t0, -1($a0)
.Ldone:
2:      jr      $ra
         nop

.Lalign:
        bnez    $t1, .Lbytes
1:       andi   $t0, $a0, 3
        beqz    $t0, 2f
         andi   $t1, $a1, 3
        lbu     $t0, 0($a1)
        addiu   $a1, 1
        addiu   $a2, -1
        sb      $t0, 0($a0)
        b       1b
         addiu  $a0, 1
2:      beqz    $t1, .Laligned
         nop
        pieces  32, quad_unaligned
        pieces  4, word_unaligned, 4
        b       .Lbytes
         nop

// The destination begins inside the source. Whole words, if the two ends allow it; then bytes.
.Lbackwards:
        addu    $a0, $a2
        addu    $a1, $a2
        or      $t0, $a0, $a1
        andi    $t0, 3
        bnez    $t0, 2f
         andi   $a3, $a2, 3
        addu    $a3, $v0
        beq     $a0, $a3, 2f
         nop
1:      lw      $t0, -4($a1)
        addiu   $a0, -4
        addiu   $a1, -4
        bne     $a0, $a3, 1b
         sw     $t0, 0($a0)
2:      beq     $a0, $v0, 4f
         nop
3:      lbu     $t0, -1($a1)
        addiu   $a0, -1
        addiu   $a1, -1
        bne     $a0, $v0, 3b
         sb     $t0, 0($a0)
4:      jr      $ra
         nop
END(memcpy)

// Fills as many whole pieces of `size` bytes as the count in a2 holds.
        .macro  fill size
        andi    $t0, $a2, \size - 1
        beq     $t0, $a2, 9f
         subu   $a3, $a2, $t0
        addu    $a3, $a0
        move    $a2, $t0
8:      addiu   $a0, \size
        .Lat = -\size
        .rept   \size / 4 - 1
        sw      $a1, .Lat($a0)
        .Lat = .Lat + 4
        .endr
        bne     $a0, $a3, 8b
         sw     $a1, -4($a0)
9:
        .endm

FUNCTION(memset)
        sltiu   $t0, $a2, 8
        bnez    $t0, 2f
         move   $v0, $a0
        andi    $a1, 0xff
        sll     $t0, $a1, 8
        or      $a1, $t0
        sll     $t0, $a1, 16
        negu    $t1, $a0
        andi    $t1, 3
        beqz    $t1, 1f
         or     $a1, $t0
        swr     $a1, 0($a0) // up to the word boundary
        addu    $a0, $t1
        subu    $a2, $t1
1:      fill    FILL_BLOCK
        // Fewer than a block's bytes are left: the whole words by a jump into as many of the stores below, the
        // bytes after them by one store that ends at the last byte (what it writes over again is already filled).
        andi    $t0, $a2, FILL_BLOCK - 4
        addu    $t2, $a0, $t0
        addu    $a3, $a0, $a2
        lui     $t1, %hi(6f)
        addiu   $t1, %lo(6f)
        subu    $t1, $t0
        jr      $t1
         swl    $a1, -1($a3)
        .Lat = 4 - FILL_BLOCK
        .rept   FILL_BLOCK / 4 - 1
        sw      $a1, .Lat($t2)
        .Lat = .Lat + 4
        .endr
6:      jr      $ra
         nop
2:      beqz    $a2, 4f
         addu   $a3, $a0, $a2
3:      addiu   $a0, 1
        bne     $a0, $a3, 3b
         sb     $a1, -1($a0)
4:      jr      $ra
         nop
END(memset)
