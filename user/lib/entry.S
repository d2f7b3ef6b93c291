// What cannot be said in C++: the program's start, the odd system calls and the way into a signal handler.
#include "stub.h"
#include "syscalls/numbers.h"

#define HOME_BYTES 16    // a callee may spill its four argument registers above the stack pointer
#define SIGINFO_BYTES 128 // in a signal frame, the user context follows the signal information

    // The kernel runs only programs that carry this note.
    .section .note.zorvik, "a", @note
    .balign 4
    .word 7, 4, 1 // sizes of the name and of the value; type
    .asciz "Zorvik"
    .balign 4
    .word 1000000000

FUNCTION(_start)
    la $gp, _gp
    addiu $sp, -HOME_BYTES
    j start_program

FUNCTION(syscall_failed)
    sw $v0, errno
    li $v0, -1
    li $v1, -1
    jr $ra

FUNCTION(syscall)
    SYSTEM_CALL(0)
    jr $ra

// $a0 survives the call, and the two descriptors come back in registers.
FUNCTION(pipe)
    SYSTEM_CALL(SYS_pipe)
    sw $v0, 0($a0)
    sw $v1, 4($a0)
    move $v0, $zero
    jr $ra

// Child and parent share a stack, so the return address must stay in its register.
FUNCTION(vfork)
    SYSTEM_CALL(SYS___vfork14)
    jr $ra

// The frame that the kernel builds leaves no home bytes, so every handler is entered through here.
FUNCTION(signal_entry)
    addiu $sp, -2 * HOME_BYTES
    sw $ra, HOME_BYTES($sp)
    jal run_signal_handler
    lw $ra, HOME_BYTES($sp)
    addiu $sp, 2 * HOME_BYTES
    jr $ra

FUNCTION(signal_trampoline)
    addiu $a0, $sp, SIGINFO_BYTES
    li $v0, SYS_setcontext
    syscall
    move $a0, $v0
    li $v0, SYS__exit
    syscall
