// The instruction sequences of traps_test.cpp. All are leaves, and take an address or a number in $a0.
#include "stub.h"
#include "syscalls/numbers.h"

    .set noreorder
    .set mips2

#define SEQUENCE(name, ...) FUNCTION(name) __VA_ARGS__; jr $ra; nop

SEQUENCE(do_load, lw $v0, 0($a0))
SEQUENCE(do_store, sw $zero, 0($a0))
SEQUENCE(do_load_and_store, lw $v0, 0($a0); nop; sw $v0, 0($a0))
SEQUENCE(read_f20, mfc1 $v0, $f20)
SEQUENCE(do_jump, jr $a0; nop)
SEQUENCE(do_add, add $v0, $a0, $a0)
SEQUENCE(do_break, break)
SEQUENCE(do_break_overflow, break 6)
SEQUENCE(do_break_division, break 7)
SEQUENCE(do_reserved, .word 0xec000000)
SEQUENCE(do_privileged, mfc0 $v0, $12)
SEQUENCE(do_load_linked, ll $v0, 0($a0))
// Neither the unit nor its emulation knows these: a format that does not exist, and cvt.s.s.
SEQUENCE(do_fp_unknown_format, .word 0x46c01000; nop)
SEQUENCE(do_fp_same_format, .word 0x46001020; nop)
SEQUENCE(do_fp_division, ctc1 $a0, $31; li $t0, 0x3f800000; mtc1 $t0, $f0; mtc1 $zero, $f2; nop; div.s $f0, $f0, $f2; mfc1 $v0, $f0)

// Returns the number of tries that it took.
FUNCTION(atomic_increment)
    move $v0, $zero
1:  ll $t0, 0($a0)
    addiu $v0, 1
    addiu $t0, 1
    sc $t0, 0($a0)
    beqz $t0, 1b
    sync
    jr $ra
    nop

FUNCTION(thread_pointer)
    .word 0x7c03e83b // rdhwr $v1, $29
    jr $ra
    move $v0, $v1

FUNCTION(raw_call)
    move $v0, $a0
    syscall
    jr $ra
    nop

FUNCTION(syscall_64)
    li $v0, 198
    syscall
    jr $ra
    nop

// getpid(), plus 1 if the branch was not taken.
FUNCTION(getpid_in_delay_slot)
    li $v0, SYS_getpid
    bnez $a0, 1f
    syscall
    addiu $v0, 1
1:  jr $ra
    nop

// The same with the branch on $at. A fault on a1's fresh page just before leaves the opposite value in the
// frame's slot for $at.
    .set noat
FUNCTION(getpid_in_delay_slot_at)
    sltiu $at, $a0, 1
    lw $zero, 0($a1)
    move $at, $a0
    li $v0, SYS_getpid
    bnez $at, 1f
    syscall
    addiu $v0, 1
1:  jr $ra
    nop
    .set at

// read(a0, a1, 1) in a branch's delay slot, plus 0x1000 if the branch on a2 was not taken.
FUNCTION(read_in_delay_slot)
    move $t0, $a2
    li $a2, 1
    li $v0, SYS_read
    bnez $t0, 1f
    syscall
    addiu $v0, 0x1000
1:  jr $ra
    nop

// A call with arguments on the stack, and $a0 for a stack pointer. Returns the error. $a2 survives the call.
FUNCTION(mmap_on_stack)
    move $a2, $sp
    move $sp, $a0
    li $v0, SYS_mmap
    syscall
    jr $ra
    move $sp, $a2

// hold_registers(seed, &stop, &seen): gives register n the value seed + n, waits, and stores them all.
#define SAVED 16, 17, 18, 19, 20, 21, 22, 23, 28, 30, 31
#define HELD 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, SAVED
#define ALL 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
#define FRAME 128
#define SEEN_LO 132
#define SEEN_HI 136
#define SEEN_FP 152
    .set noat
    .set mips1
FUNCTION(hold_registers)
    addiu $sp, -FRAME
    .irp n, SAVED
    sw $\n, 4 * \n($sp)
    .endr
    .irp n, ALL
    addiu $t0, $a0, 100 + \n
    mtc1 $t0, $f\n
    .endr
    andi $t0, $a0, 3
    ctc1 $t0, $31
    .irp n, HELD
    addiu $\n, $a0, \n
    .endr
    mtlo $2
    mthi $3
1:  lw $a0, 0($a1)
    nop
    beqz $a0, 1b
    nop
    .irp n, HELD
    sw $\n, 4 * \n($a2)
    .endr
    .irp n, ALL
    swc1 $f\n, SEEN_FP + 4 * \n($a2)
    .endr
    mflo $t0
    mfhi $t1
    cfc1 $t2, $31
    sw $t0, SEEN_LO($a2)
    sw $t1, SEEN_HI($a2)
    sw $t2, SEEN_FP + 128($a2)
    .irp n, SAVED
    lw $\n, 4 * \n($sp)
    .endr
    addiu $sp, FRAME
    jr $ra
    nop

// saved_call(&call): makes call.number with call.args, s0-s7 and s8 holding call.seed + their number, and
// t0-t7, t9, LO and HI call.seed + SCRATCH_SEED + theirs (LO's 32, HI's 33), and stores what the saved ones
// hold afterwards, then v0 and a3, then what the scratch ones hold.
#define CALLEE_SAVED 16, 17, 18, 19, 20, 21, 22, 23, 30
#define CALL_SEED 16
#define CALL_AFTER 20
#define CALL_RESULT 56
#define CALL_ERROR 60
#define CALL_SCRATCH 64
#define SCRATCH_SEED 0x100
    .macro saved_registers_around action:vararg
    addiu $sp, -FRAME
    .irp n, CALLEE_SAVED, 31
    sw $\n, 4 * \n($sp)
    .endr
    sw $a0, 0($sp)
    lw $t0, CALL_SEED($a0)
    nop
    .irp n, CALLEE_SAVED
    addiu $\n, $t0, \n
    .endr
    addiu $t1, $t0, SCRATCH_SEED + 32
    mtlo $t1
    addiu $t1, $t0, SCRATCH_SEED + 33
    mthi $t1
    .irp n, 9, 10, 11, 12, 13, 14, 15, 25
    addiu $\n, $t0, SCRATCH_SEED + \n
    .endr
    addiu $t0, SCRATCH_SEED + 8
    lw $v0, 0($a0)
    lw $a1, 8($a0)
    lw $a2, 12($a0)
    lw $a0, 4($a0)
    nop
    \action
    lw $at, 0($sp)
    nop
    .irp n, 8, 9, 10, 11, 12, 13, 14, 15
    sw $\n, CALL_SCRATCH + 4 * (\n - 8)($at)
    .endr
    sw $25, CALL_SCRATCH + 32($at)
    mflo $t0
    mfhi $t1
    sw $t0, CALL_SCRATCH + 36($at)
    sw $t1, CALL_SCRATCH + 40($at)
    sw $v0, CALL_RESULT($at)
    sw $a3, CALL_ERROR($at)
    .irp n, 16, 17, 18, 19, 20, 21, 22, 23
    sw $\n, CALL_AFTER + 4 * (\n - 16)($at)
    .endr
    sw $30, CALL_AFTER + 32($at)
    .irp n, CALLEE_SAVED, 31
    lw $\n, 4 * \n($sp)
    .endr
    addiu $sp, FRAME
    jr $ra
    nop
    .endm
FUNCTION(saved_call)
    saved_registers_around syscall
// saved_store(&call): the same, with a store of zero at call.args[0] where the call is made.
FUNCTION(saved_store)
    saved_registers_around sw $zero, 0($a0)
