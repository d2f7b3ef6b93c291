#include "stub.h"

FUNCTION(ultrix_start)
    j _start

FUNCTION(ultrix_trap)
    lw $v0, call_number
    syscall
    beqz $a3, 1f
    j syscall_failed
1:  jr $ra
