#include "stub.h"

FUNCTION(ultrix_start)
    sw $gp, first_gp
    j _start

FUNCTION(ultrix_trap)
    lw $v0, call_number
    syscall
    beqz $a3, 1f
    j syscall_failed
1:  jr $ra

// ultrix_keeps_registers(number): makes the call with t0-t7, t9, LO and HI holding values of their own, and
// returns how many of them it changed.
#define KEPT 0x5a000000
FUNCTION(ultrix_keeps_registers)
    .irp n, 8, 9, 10, 11, 12, 13, 14, 15, 25
    li $\n, KEPT + \n
    .endr
    li $a1, KEPT + 32
    mtlo $a1
    li $a1, KEPT + 33
    mthi $a1
    move $v0, $a0
    syscall
    move $v0, $zero
    .irp n, 8, 9, 10, 11, 12, 13, 14, 15, 25
    li $a1, KEPT + \n
    beq $\n, $a1, 1f
    addiu $v0, 1
1:
    .endr
    mflo $a2
    li $a1, KEPT + 32
    beq $a2, $a1, 1f
    addiu $v0, 1
1:  mfhi $a2
    li $a1, KEPT + 33
    beq $a2, $a1, 1f
    addiu $v0, 1
1:  jr $ra
