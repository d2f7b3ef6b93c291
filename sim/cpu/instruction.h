// The encoding of MIPS I to MIPS III instructions.
#pragma once

#include <cstdint>

namespace decsim {

// clang-format off
enum class opcode : uint8_t {
    special, regimm, j,    jal,   beq,  bne,  blez,  bgtz,
    addi,    addiu,  slti, sltiu, andi, ori,  xori,  lui,
    cop0,    cop1,   cop2, cop3,  beql, bnel, blezl, bgtzl,
    daddi,   daddiu, ldl,  ldr,
    lb = 32, lh,     lwl,  lw,    lbu,  lhu,  lwr,   lwu,
    sb,      sh,     swl,  sw,    sdl,  sdr,  swr,   cache,
    ll,      lwc1,   lwc2, lwc3,  lld,  ldc1, ldc2,  ld,
    sc,      swc1,   swc2, swc3,  scd,  sdc1, sdc2,  sd,
};

enum class special : uint8_t {
    sll,        srl = 2,     sra,          sllv,     srlv = 6,   srav,
    jr,         jalr,        syscall = 12, break_,   sync = 15,
    mfhi,       mthi,        mflo,         mtlo,     dsllv,      dsrlv = 22, dsrav,
    mult,       multu,       div,          divu,     dmult,      dmultu,     ddiv, ddivu,
    add,        addu,        sub,          subu,     and_,       or_,        xor_, nor,
    slt = 42,   sltu,        dadd,         daddu,    dsub,       dsubu,
    tge,        tgeu,        tlt,          tltu,     teq,        tne = 54,
    dsll = 56,  dsrl = 58,   dsra,         dsll32,   dsrl32 = 62, dsra32,
};
// clang-format on

// The rt field of a `regimm` instruction is a set of these bits; a trap adds the low bits of its `special`
// twin.
enum regimm_bits : unsigned { regimm_not_negative = 1, regimm_likely = 2, regimm_trap = 8, regimm_link = 16 };

// The rs field of a coprocessor instruction.
enum class cop_op : uint8_t { mf, dmf, cf, mt = 4, dmt, ct, branch = 8, first_operation = 16 };
enum cop_branch_bits : unsigned { branch_on_true = 1, branch_likely = 2 };

// clang-format off
enum gpr : unsigned {
    zero, at, v0, v1, a0, a1, a2, a3, t0, t7 = 15, s0, t8 = 24, t9, k0, k1, gp, sp, fp, ra, gpr_count
};
// clang-format on

struct instruction {
    uint32_t word;

    opcode op() const { return opcode(word >> 26); }
    unsigned rs() const { return word >> 21 & 31; }
    unsigned rt() const { return word >> 16 & 31; }
    unsigned rd() const { return word >> 11 & 31; }
    unsigned shift() const { return word >> 6 & 31; }
    unsigned function() const { return word & 63; }
    int64_t immediate() const { return int16_t(word); }
    uint64_t unsigned_immediate() const { return uint16_t(word); }
    unsigned coprocessor() const { return word >> 26 & 3; }

    uint32_t branch_target(uint32_t pc) const { return pc + 4 + 4 * immediate(); }
    uint32_t jump_target(uint32_t pc) const { return ((pc + 4) & 0xf0000000) | (word << 6 >> 4); }

    // Whether this MIPS I instruction needs the register's value as it stands after a load.
    bool reads(unsigned reg) const;
};

constexpr uint64_t sign_extend(uint32_t word) { return uint64_t(int64_t(int32_t(word))); }

} // namespace decsim
