#include "cpu/instruction.h"

namespace decsim {

bool instruction::reads(unsigned reg) const
{
    switch (op()) {
    case opcode::special:
        if (special(function()) == special::syscall || special(function()) == special::break_)
            return false;
        return rs() == reg || rt() == reg; // fields that an operation does not use are zero
    case opcode::j:
    case opcode::jal:
    case opcode::lui:
        return false;
    case opcode::cop0:
    case opcode::cop1:
    case opcode::cop2:
    case opcode::cop3:
        return rt() == reg && (cop_op(rs()) == cop_op::mt || cop_op(rs()) == cop_op::ct);
    case opcode::beq:
    case opcode::bne:
    case opcode::sb:
    case opcode::sh:
    case opcode::swl:
    case opcode::sw:
    case opcode::swr:
        return rs() == reg || rt() == reg;
    default:
        return rs() == reg; // the pipeline forwards rt to lwl and lwr
    }
}

} // namespace decsim
