// The machine's part of a user context, and the signal frame of programs built for earlier releases.
#pragma once

#include "abi/reg.h"

// The machine's own bits among a user context's flags.
inline constexpr uint32_t UC_FPU = 0x08;
inline constexpr uint32_t UC_TLSBASE = 0x40000;

// Lies at offset 40 of a user context.
struct mcontext_t {
    uint32_t regs[REG_COUNT];
    uint32_t lo, hi;
    uint32_t cause;
    uint32_t pc;
    uint32_t status;
    uint32_t pad0;
    fpreg fp;
    uint32_t pad1;
    uint32_t tls_base;
};
static_assert(sizeof(mcontext_t) == 292);

inline constexpr uint32_t SIGCONTEXT_MAGIC = 0xacedbade;

// The form that Ultrix programs use.
struct sigcontext13 {
    uint32_t onstack;
    uint32_t mask13; // the first 32 signals
    uint32_t pc;
    uint32_t regs[REG_COUNT]; // the slot of register zero holds SIGCONTEXT_MAGIC
    uint32_t lo, hi;
    uint32_t fp_used;
    fpreg fp;
    uint32_t fp_exception_instruction;
    uint32_t reserved[8];
};
static_assert(sizeof(sigcontext13) == 320);

struct sigcontext : sigcontext13 {
    uint32_t mask[4];
};
static_assert(sizeof(sigcontext) == 336);
