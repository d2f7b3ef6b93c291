// Filter programs: arrays of 8-byte instructions run over a packet, with an accumulator A, an index X and
// BPF_MEMWORDS scratch words. A program answers how many bytes of the packet to keep; 0 rejects it.
#pragma once

#include "abi/types.h"

struct bpf_insn {
    uint16_t code;
    uint8_t jt, jf; // forward jumps, in instructions after the next one
    uint32_t k;
};
static_assert(sizeof(bpf_insn) == 8);

inline constexpr uint32_t BPF_MAXINSNS = 512;
inline constexpr uint32_t BPF_MEMWORDS = 16;     // what a program run by the capture device has
inline constexpr uint32_t BPF_MAX_MEMWORDS = 30; // what a context may give its programs

// Instruction classes and their fields.
inline constexpr uint16_t BPF_LD = 0x00;
inline constexpr uint16_t BPF_LDX = 0x01;
inline constexpr uint16_t BPF_ST = 0x02;
inline constexpr uint16_t BPF_STX = 0x03;
inline constexpr uint16_t BPF_ALU = 0x04;
inline constexpr uint16_t BPF_JMP = 0x05;
inline constexpr uint16_t BPF_RET = 0x06;
inline constexpr uint16_t BPF_MISC = 0x07;
constexpr uint16_t BPF_CLASS(uint16_t code) { return code & 0x07; }

inline constexpr uint16_t BPF_W = 0x00;
inline constexpr uint16_t BPF_H = 0x08;
inline constexpr uint16_t BPF_B = 0x10;
constexpr uint16_t BPF_SIZE(uint16_t code) { return code & 0x18; }

inline constexpr uint16_t BPF_IMM = 0x00;
inline constexpr uint16_t BPF_ABS = 0x20;
inline constexpr uint16_t BPF_IND = 0x40;
inline constexpr uint16_t BPF_MEM = 0x60;
inline constexpr uint16_t BPF_LEN = 0x80;
inline constexpr uint16_t BPF_MSH = 0xa0;
constexpr uint16_t BPF_MODE(uint16_t code) { return code & 0xe0; }

inline constexpr uint16_t BPF_ADD = 0x00;
inline constexpr uint16_t BPF_SUB = 0x10;
inline constexpr uint16_t BPF_MUL = 0x20;
inline constexpr uint16_t BPF_DIV = 0x30;
inline constexpr uint16_t BPF_OR = 0x40;
inline constexpr uint16_t BPF_AND = 0x50;
inline constexpr uint16_t BPF_LSH = 0x60;
inline constexpr uint16_t BPF_RSH = 0x70;
inline constexpr uint16_t BPF_NEG = 0x80;
inline constexpr uint16_t BPF_MOD = 0x90;
inline constexpr uint16_t BPF_XOR = 0xa0;
constexpr uint16_t BPF_OP(uint16_t code) { return code & 0xf0; }

inline constexpr uint16_t BPF_JA = 0x00;
inline constexpr uint16_t BPF_JEQ = 0x10;
inline constexpr uint16_t BPF_JGT = 0x20;
inline constexpr uint16_t BPF_JGE = 0x30;
inline constexpr uint16_t BPF_JSET = 0x40;

inline constexpr uint16_t BPF_K = 0x00;
inline constexpr uint16_t BPF_X = 0x08;
constexpr uint16_t BPF_SRC(uint16_t code) { return code & 0x08; }

inline constexpr uint16_t BPF_A = 0x10; // return the accumulator
constexpr uint16_t BPF_RVAL(uint16_t code) { return code & 0x18; }

inline constexpr uint16_t BPF_TAX = 0x00;
inline constexpr uint16_t BPF_COP = 0x20;  // call coprocessor function k
inline constexpr uint16_t BPF_COPX = 0x40; // call coprocessor function X
inline constexpr uint16_t BPF_TXA = 0x80;
constexpr uint16_t BPF_MISCOP(uint16_t code) { return code & 0xf8; }
static_assert((BPF_MISC | BPF_COP) == 0x27 && (BPF_MISC | BPF_COPX) == 0x47);

constexpr bpf_insn BPF_STMT(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
constexpr bpf_insn BPF_JUMP(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return {code, jt, jf, k}; }
