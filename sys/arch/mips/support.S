// Small routines whose exact instructions matter: timed loops, write buffers, caches and 64-bit accesses.
#include "arch/mips/asm.h"
#include "mips_offsets.h"

#define PAGE_BLOCK 1024 // bytes zeroed or copied by one pass of a loop

        .text
        .set    noreorder

// cpuspeed is calibrated for this loop of two instructions.
FUNCTION(delay)
        lw      $t0, cpuspeed
        blez    $a0, 2f
         multu  $a0, $t0
        mflo    $a0
1:      bgtz    $a0, 1b
         addiu  $a0, -1
2:      jr      $ra
         nop
END(delay)

// unsigned (uint32_t cause_bit): the passes until that interrupt is pending.
        .macro  tick_loop name, padding
FUNCTION(\name)
        move    $v0, $zero
1:      mfc0    $t0, CP0_CAUSE
        .rept   \padding
        nop
        .endr
        and     $t0, $a0
        beqz    $t0, 1b
         addiu  $v0, 1
        jr      $ra
         nop
END(\name)
        .endm

        tick_loop mips_mcclock_loop_without_clock, 2
        tick_loop mips_mcclock_loop_with_clock, 4

// The write buffer says on coprocessor condition 0 that it is empty, but needs some cycles to notice a store.
FUNCTION(mips1_wbflush)
        nop
        nop
        nop
        nop
1:      bc0f    1b
         nop
        jr      $ra
         nop
END(mips1_wbflush)

// EntryHi with the identifier alone. The kernel's code runs unmapped or through global entries, which match
// any identifier, so the new one may take effect after the return: the write goes in its delay slot.
FUNCTION(mips1_tlb_set_asid)
        sll     $a0, MIPS1_ASID_SHIFT
        andi    $a0, MIPS1_ASID_MAX << MIPS1_ASID_SHIFT
        jr      $ra
         mtc0   $a0, CP0_ENTRY_HI
END(mips1_tlb_set_asid)

// The DECsystem 5100 has it on condition 3. Its board's names serve as well.
        .globl  kn210_wbflush, kn230_wbflush
        .type   kn210_wbflush, @function
        .type   kn230_wbflush, @function
kn210_wbflush:
kn230_wbflush:
FUNCTION(dec_mips1_wbflush)
        mfc0    $v0, CP0_STATUS
        li      $v1, SR_COP3_USABLE
        or      $v1, $v0
        mtc0    $v1, CP0_STATUS
        nop
        nop
1:      bc3f    1b
         nop
        jr      $ra
         mtc0   $v0, CP0_STATUS
END(dec_mips1_wbflush)

// Zeroes a page a kilobyte a pass: a loop of 1 KiB keeps the instruction cache's share small, where a page's
// worth of straight stores would push out four times as much of the caller's code on every page zeroed.
FUNCTION(mips_pagezero)
        addiu   $a1, $a0, PAGE_SIZE
1:      addiu   $a0, PAGE_BLOCK
        .Lat = -PAGE_BLOCK
        .rept   PAGE_BLOCK / 4 - 1
        sw      $zero, .Lat($a0)
        .Lat = .Lat + 4
        .endr
        bne     $a0, $a1, 1b
         sw     $zero, -4($a0)
        jr      $ra
         nop
END(mips_pagezero)

// void mips_pagecopy(vaddr_t to, vaddr_t from). Eight loads before their stores, because the two pages may
// compete for the same cache lines.
FUNCTION(mips_pagecopy)
        addiu   $a2, $a0, PAGE_SIZE
1:      .Lat = 0
        .rept   PAGE_BLOCK / 32
        .irp    op, lw, sw
        .irp    number, 0, 1, 2, 3, 4, 5, 6, 7
        .ifc    \op, lw
        lw      $t\number, .Lat + 4 * \number($a1)
        .else
        sw      $t\number, .Lat + 4 * \number($a0)
        .endif
        .endr
        .endr
        .Lat = .Lat + 32
        .endr
        addiu   $a0, PAGE_BLOCK
        bne     $a0, $a2, 1b
         addiu  $a1, PAGE_BLOCK
        jr      $ra
         nop
END(mips_pagecopy)

// The R3000's caches can be reached only while they are cut off from memory. That needs uncached
// instructions, no interrupt and an empty write buffer. The interrupted Status is kept in t0.
        .macro  isolate status
        mfc0    $t0, CP0_STATUS
        mtc0    $zero, CP0_STATUS
        la      $t1, 1f + (MIPS_KSEG1_START - MIPS_KSEG0_START)
        jr      $t1
         nop
1:      lw      $zero, 0($t1) // an uncached load waits for the write buffer
        mtc0    \status, CP0_STATUS
        nop
        nop
        .endm

        .macro  reconnect_and_return
        nop
        nop
        mtc0    $zero, CP0_STATUS
        nop
        nop
        jr      $ra
         mtc0   $t0, CP0_STATUS
        .endm

// void r3k_invalidate(vaddr_t start, vaddr_t end, uint32_t status), over a multiple of 32 bytes that is not
// empty. A partial store invalidates its line.
FUNCTION(r3k_invalidate)
        isolate $a2
2:      addiu   $a0, 32
        .irp    at, -32, -28, -24, -20, -16, -12, -8
        sb      $zero, \at($a0)
        .endr
        bne     $a0, $a1, 2b
         sb     $zero, -4($a0)
        reconnect_and_return
END(r3k_invalidate)

// size_t r3k_size_cache(uint32_t status). Each candidate size is stored at its own offset, the largest
// first; the last to wrap around to offset 0 is the true one.
FUNCTION(r3k_size_cache)
        isolate $a0
        li      $t2, MIPS_KSEG0_START
        li      $t3, R3K_CACHE_MAX
        sw      $zero, 0($t2)
2:      addu    $t1, $t2, $t3
        sw      $t3, 0($t1)
        srl     $t3, 1
        sltiu   $t1, $t3, R3K_CACHE_MIN
        beqz    $t1, 2b
         nop
        lw      $v0, 0($t2)
        nop

        // Give every line good parity, and leave it invalid; eight lines a pass (a size is a multiple of 32).
        beqz    $v0, 4f
         addu   $t3, $t2, $v0
3:      addiu   $t2, 32
        .irp    at, -32, -28, -24, -20, -16, -12, -8, -4
        sw      $zero, \at($t2)
        .endr
        .irp    at, -32, -28, -24, -20, -16, -12, -8
        sb      $zero, \at($t2)
        .endr
        bne     $t2, $t3, 3b
         sb     $zero, -4($t2)
4:      reconnect_and_return
END(r3k_size_cache)

        .set    mips3

// The later processors drain the same way, under their own name.
        .globl  mips32_wbflush
        .type   mips32_wbflush, @function
mips32_wbflush:
FUNCTION(mips3_wbflush)
        sync
        jr      $ra
         nop
END(mips3_wbflush)

// An interrupt would save only the low halves of the registers.
        .macro  begin_64_bits
        mfc0    $t0, CP0_STATUS
        mtc0    $zero, CP0_STATUS
        nop
        nop
        nop
        .endm

        .macro  return_64_bits value
        dsra32  $v1, \value, 0
        sll     $v0, \value, 0
        jr      $ra
         mtc0   $t0, CP0_STATUS
        .endm

FUNCTION(mips3_ld)
        begin_64_bits
        ld      $v0, 0($a0)
        return_64_bits $v0
END(mips3_ld)

FUNCTION(mips3_sd)
        begin_64_bits
        dsll32  $t1, $a2, 0
        dsrl32  $t1, $t1, 0
        dsll32  $t2, $a3, 0
        or      $t1, $t2
        sd      $t1, 0($a0)
        jr      $ra
         mtc0   $t0, CP0_STATUS
END(mips3_sd)

// Writes t1 to a TLB register and returns what reads back: the bits that it implements.
        .macro  probe register
        dmfc0   $t2, \register
        dmtc0   $t1, \register
        nop
        nop
        dmfc0   $v0, \register
        dmtc0   $t2, \register
        return_64_bits $v0
        .endm

FUNCTION(mips3_cp0_tlb_entry_hi_probe)
        begin_64_bits
        li      $t1, -1
        dsrl    $t1, 2 // not the region bits
        probe   CP0_ENTRY_HI
END(mips3_cp0_tlb_entry_hi_probe)

FUNCTION(mips3_cp0_tlb_entry_lo_probe)
        begin_64_bits
        li      $t1, -1 << 6 // the frame number
        probe   CP0_ENTRY_LO0
END(mips3_cp0_tlb_entry_lo_probe)
