// Assembly macros for system-call stubs. The kernel answers with $a3 set when $v0 is an error number.
#pragma once

// clang-format off
#define FUNCTION(name) .section .text.name, "ax"; .globl name; .type name, @function; name:

#define SYSTEM_CALL(number) li $v0, number; syscall; beqz $a3, 9f; j syscall_failed; 9:

#define SYSCALL_STUB(name, number) FUNCTION(name) SYSTEM_CALL(number) jr $ra
