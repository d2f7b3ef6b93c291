// The encoding of MIPS instructions, for the code that emulates, rewrites or steps over them.
#pragma once

#include "lib/bits.h"

// clang-format off
enum opcode : unsigned {
    // Each row starts at a multiple of eight and counts on from there, so the position gives the
    // value: OP_LW is 32 + 3 = 35. These are the top six bits of the word.
    OP_SPECIAL = 0, OP_REGIMM, OP_J, OP_JAL, OP_BEQ, OP_BNE, OP_BLEZ, OP_BGTZ,
    OP_ADDI = 8, OP_ADDIU, OP_SLTI, OP_SLTIU, OP_ANDI, OP_ORI, OP_XORI, OP_LUI,
    OP_COP0 = 16, OP_COP1, OP_COP2, OP_COP3, OP_BEQL, OP_BNEL, OP_BLEZL, OP_BGTZL,
    OP_DADDI = 24, OP_DADDIU, OP_LDL, OP_LDR, OP_SPECIAL2, OP_JALX, OP_MDMX, OP_SPECIAL3,
    OP_LB = 32, OP_LH, OP_LWL, OP_LW, OP_LBU, OP_LHU, OP_LWR, OP_LWU,
    OP_SB = 40, OP_SH, OP_SWL, OP_SW, OP_SDL, OP_SDR, OP_SWR, OP_CACHE,
    OP_LL = 48, OP_LWC1, OP_LWC2, OP_PREF, OP_LLD, OP_LDC1, OP_LDC2, OP_LD,
    OP_SC = 56, OP_SWC1, OP_SWC2, OP_SWC3, OP_SCD, OP_SDC1, OP_SDC2, OP_SD,
};

// Function fields.
enum : unsigned {
    // A number here means something only together with its major opcode: the SPECIAL_ values go
    // with OP_SPECIAL, the SPECIAL3_ values with OP_SPECIAL3.
    SPECIAL_SLL = 0, SPECIAL_JR = 8, SPECIAL_JALR = 9, SPECIAL_SYSCALL = 12, SPECIAL_BREAK = 13,
    SPECIAL_SYNC = 15, SPECIAL_ADDU = 33, SPECIAL_SUBU = 35, SPECIAL_AND = 36, SPECIAL_OR = 37, SPECIAL_TEQ = 52,
    SPECIAL3_LX = 10, SPECIAL3_RDHWR = 59,
};

// The rt field of OP_REGIMM: a branch is any combination of these.
enum : unsigned { REGIMM_GEZ = 0x01, REGIMM_LIKELY = 0x02, REGIMM_LINK = 0x10 };

// The rs field of a coprocessor instruction.
enum : unsigned { COP_MF = 0, COP_DMF = 1, COP_CF = 2, COP_MT = 4, COP_DMT = 5, COP_CT = 6, COP_BC = 8 };
// clang-format on

// Codes of break and teq by which compilers report arithmetic errors.
inline constexpr unsigned BREAK_OVERFLOW = 6;
inline constexpr unsigned BREAK_DIVIDE_BY_ZERO = 7;

// A break (function 13) whose break_code() is 0x201, which tells it from the compilers' codes
// above.
inline constexpr uint32_t BREAK_SINGLE_STEP = 0x0201000d;
// Splits into OP_SPECIAL3, rt 3 (v1), rd 29 (HWR_THREAD_POINTER) and function 59 (SPECIAL3_RDHWR).
inline constexpr uint32_t RDHWR_V1_THREAD_POINTER = 0x7c03e83b;
inline constexpr unsigned HWR_THREAD_POINTER = 29;
inline constexpr size_t INSTRUCTION_SIZE = 4;

struct instruction {
    uint32_t word;

    static constexpr uint32_t JUMP_INDEX = bits(25, 0);
    static constexpr uint32_t IMMEDIATE = bits(15, 0);

    constexpr opcode op() const { return opcode(word >> 26); }
    constexpr unsigned rs() const { return field_get(word, bits(25, 21)); }
    constexpr unsigned rt() const { return field_get(word, bits(20, 16)); }
    constexpr unsigned rd() const { return field_get(word, bits(15, 11)); }
    constexpr unsigned shift() const { return field_get(word, bits(10, 6)); }
    constexpr unsigned function() const { return field_get(word, bits(5, 0)); }
    // Sign-extends, as branches and address offsets need: 0xffff gives -1 here, but 65535 from
    // unsigned_immediate().
    constexpr int immediate() const { return int16_t(word); }
    constexpr unsigned unsigned_immediate() const { return uint16_t(word); }
    constexpr unsigned break_code() const { return field_get(word, bits(25, 16)); }
    constexpr unsigned trap_code() const { return field_get(word, bits(15, 6)); }

    constexpr bool is_special(unsigned wanted) const { return op() == OP_SPECIAL && function() == wanted; }
    constexpr bool is_register_jump() const { return is_special(SPECIAL_JR) || is_special(SPECIAL_JALR); }
    constexpr bool is_regimm_branch() const
    {
        // Any rt bit outside 0x13 means something other than a branch. So 0x11, a linking branch
        // on greater or equal to zero, passes, and 0x08, a trap, does not.
        return op() == OP_REGIMM && !(rt() & ~(REGIMM_GEZ | REGIMM_LIKELY | REGIMM_LINK));
    }

    // For the instruction at `pc`.
    constexpr vaddr_t branch_target(vaddr_t pc) const { return pc + (1 + immediate()) * INSTRUCTION_SIZE; }
    // The index counts words and covers 28 bits of address; the top four come from `pc`. At
    // 0x80002000, an index of 0x100 leads to 0x80000400.
    constexpr vaddr_t jump_target(vaddr_t pc) const { return (pc & bits(31, 28)) | (word & JUMP_INDEX) << 2; }
};
