// A thread's registers as tracers and core files see them, and the machine's own system call.
#pragma once

#include "abi/types.h"

// Numbers of the general registers.
enum mips_register : unsigned {
    // clang-format off
    REG_ZERO, REG_AT, REG_V0, REG_V1, REG_A0, REG_A1, REG_A2, REG_A3,
    REG_T0, REG_T1, REG_T2, REG_T3, REG_T4, REG_T5, REG_T6, REG_T7,
    REG_S0, REG_S1, REG_S2, REG_S3, REG_S4, REG_S5, REG_S6, REG_S7,
    REG_T8, REG_T9, REG_K0, REG_K1, REG_GP, REG_SP, REG_S8, REG_RA,
    // clang-format on
    REG_COUNT
};

struct reg {
    uint32_t regs[REG_COUNT];
    uint32_t status;
    uint32_t lo, hi;
    uint32_t badvaddr;
    uint32_t cause;
    uint32_t pc;
};
static_assert(sizeof(reg) == 152);

struct fpreg {
    uint32_t regs[32];
    uint32_t fcsr;
};
static_assert(sizeof(fpreg) == 132);

// Operations of sysarch().
inline constexpr int MIPS_CACHEFLUSH = 0;
inline constexpr int MIPS_CACHECTL = 1;

inline constexpr int MIPS_ICACHE = 1;
inline constexpr int MIPS_DCACHE = 2;
inline constexpr int MIPS_BCACHE = MIPS_ICACHE | MIPS_DCACHE;

struct mips_cacheflush_args {
    uint32_t va;
    uint32_t length;
    int which;
};
static_assert(sizeof(mips_cacheflush_args) == 12);

inline constexpr int MIPS_CACHEABLE = 0;
inline constexpr int MIPS_UNCACHEABLE = 1;

struct mips_cachectl_args {
    uint32_t va;
    uint32_t length;
    int control;
};
static_assert(sizeof(mips_cachectl_args) == 12);

// Children of the sysctl node "machdep".
inline constexpr int CPU_CONSDEV = 1;
inline constexpr int CPU_BOOTED_KERNEL = 2;
inline constexpr int CPU_ROOT_DEVICE = 3;
inline constexpr int CPU_LLSC = 4;
