// The system coprocessor's registers. MIPS I and MIPS III share the numbers and most of the bits.
#pragma once

#include "lib/base.h"

enum cp0_register : unsigned {
    CP0_INDEX = 0,
    CP0_RANDOM = 1,
    CP0_ENTRY_LO0 = 2, // MIPS I: the only one
    CP0_ENTRY_LO1 = 3,
    CP0_CONTEXT = 4,
    CP0_PAGE_MASK = 5,
    CP0_WIRED = 6,
    CP0_BADVADDR = 8,
    CP0_COUNT = 9,
    CP0_ENTRY_HI = 10,
    CP0_COMPARE = 11,
    CP0_STATUS = 12,
    CP0_CAUSE = 13,
    CP0_EPC = 14,
    CP0_PRID = 15,
    CP0_CONFIG = 16,
    CP0_LL_ADDRESS = 17,
    CP0_ERROR_CONTROL = 26,
    CP0_CACHE_ERROR = 27,
    CP0_TAG_LO = 28,
    CP0_TAG_HI = 29,
    CP0_ERROR_EPC = 30,
};

inline constexpr uint32_t SR_INT_ENABLE = 0x1;
inline constexpr uint32_t SR_TLB_SHUTDOWN = 0x200000;
inline constexpr uint32_t SR_BOOT_VECTORS = 0x400000;
inline constexpr uint32_t SR_REVERSE_ENDIAN = 0x2000000;
inline constexpr uint32_t SR_COP1_USABLE = 0x20000000;
inline constexpr uint32_t SR_COP3_USABLE = 0x80000000;

// MIPS I pushes the mode and the enable bit on a three-deep stack.
inline constexpr uint32_t SR1_INT_ENABLE_PREV = 0x4;
inline constexpr uint32_t SR1_USER_PREV = 0x8;
inline constexpr uint32_t SR1_INT_ENABLE_OLD = 0x10;
inline constexpr uint32_t SR1_USER_OLD = 0x20;
inline constexpr uint32_t SR1_ISOLATE_CACHE = 0x10000;
inline constexpr uint32_t SR1_SWAP_CACHES = 0x20000;

// MIPS III leaves them alone and overrides them with the exception level.
inline constexpr uint32_t SR3_EXL = 0x2;
inline constexpr uint32_t SR3_KSU_MASK = 0x18;
inline constexpr uint32_t SR3_KSU_USER = 0x10;
inline constexpr uint32_t SR3_KX = 0x80;
inline constexpr uint32_t SR3_NO_CACHE_ERRORS = 0x10000;
inline constexpr uint32_t SR3_NMI = 0x80000;
inline constexpr uint32_t SR3_FR = 0x4000000;

// Interrupt lines: their mask bits in Status and their pending bits in Cause.
inline constexpr uint32_t MIPS_SOFT_INT_0 = 0x100;
inline constexpr uint32_t MIPS_SOFT_INT_1 = 0x200;
inline constexpr uint32_t MIPS_LINE_0 = 0x400;
inline constexpr uint32_t MIPS_LINE_1 = 0x800;
inline constexpr uint32_t MIPS_LINE_2 = 0x1000;
inline constexpr uint32_t MIPS_LINE_3 = 0x2000;
inline constexpr uint32_t MIPS_LINE_4 = 0x4000;
inline constexpr uint32_t MIPS_LINE_5 = 0x8000;
inline constexpr uint32_t MIPS_SOFT_INT_MASK = 0x300;
inline constexpr uint32_t MIPS_HARD_INT_MASK = 0xfc00;
inline constexpr uint32_t MIPS_INT_MASK = 0xff00;

inline constexpr uint32_t CAUSE_CODE_MASK = 0x7c;
inline constexpr uint32_t CAUSE_COPROCESSOR_MASK = 0x30000000;
inline constexpr uint32_t CAUSE_BRANCH_DELAY = 0x80000000; // the exception PC is that of the branch before

enum exception_code : unsigned {
    T_INT = 0,
    T_TLB_MOD = 1,
    T_TLB_LD_MISS = 2,
    T_TLB_ST_MISS = 3,
    T_ADDR_ERR_LD = 4,
    T_ADDR_ERR_ST = 5,
    T_BUS_ERR_IFETCH = 6,
    T_BUS_ERR_LD_ST = 7,
    T_SYSCALL = 8,
    T_BREAK = 9,
    T_RES_INST = 10,
    T_COP_UNUSABLE = 11,
    T_OVFLOW = 12,
    T_TRAP = 13,
    T_VCEI = 14,
    T_FPE = 15,
    T_NMI = 16,
    T_WATCH = 23,
    T_DSP = 26,
    T_VCED = 31,
    T_COUNT = 32,
};

// The room for each exception vector at the start of memory.
inline constexpr size_t VECTOR_SIZE = 128;

constexpr exception_code cause_code(uint32_t cause) { return exception_code((cause & CAUSE_CODE_MASK) >> 2); }
constexpr uint32_t cause_with_code(uint32_t cause, exception_code code)
{
    return (cause & ~CAUSE_CODE_MASK) | code << 2;
}

// The address of the instruction that raised an exception.
constexpr vaddr_t faulting_pc(vaddr_t pc, uint32_t cause) { return cause & CAUSE_BRANCH_DELAY ? pc + 4 : pc; }

// The trailing no-operations cover the longest hazard that a following instruction can meet.
template <cp0_register Register>
[[gnu::always_inline]] inline uint32_t cp0_read()
{
    uint32_t value;
    asm volatile("mfc0 %0, $%1\n nop" : "=r"(value) : "i"(Register));
    return value;
}

template <cp0_register Register>
[[gnu::always_inline]] inline void cp0_write(uint32_t value)
{
    asm volatile("mtc0 %z0, $%1\n nop\n nop" : : "Jr"(value), "i"(Register) : "memory");
}

inline uint32_t mips_cp0_status_read() { return cp0_read<CP0_STATUS>(); }
inline void mips_cp0_status_write(uint32_t value) { cp0_write<CP0_STATUS>(value); }
inline uint32_t mips_cp0_cause_read() { return cp0_read<CP0_CAUSE>(); }
inline void mips_cp0_cause_write(uint32_t value) { cp0_write<CP0_CAUSE>(value); }

inline uint32_t mips3_cp0_count_read() { return cp0_read<CP0_COUNT>(); }
inline void mips3_cp0_count_write(uint32_t value) { cp0_write<CP0_COUNT>(value); }
inline uint32_t mips3_cp0_compare_read() { return cp0_read<CP0_COMPARE>(); }
inline void mips3_cp0_compare_write(uint32_t value) { cp0_write<CP0_COMPARE>(value); }
inline uint32_t mips3_cp0_config_read() { return cp0_read<CP0_CONFIG>(); }
inline void mips3_cp0_config_write(uint32_t value) { cp0_write<CP0_CONFIG>(value); }
inline uint32_t mips3_cp0_wired_read() { return cp0_read<CP0_WIRED>(); }
inline void mips3_cp0_wired_write(uint32_t value) { cp0_write<CP0_WIRED>(value); }
inline void mips3_cp0_pg_mask_write(uint32_t value) { cp0_write<CP0_PAGE_MASK>(value); }

// Holds one register's value for a scope, and puts it back at the end.
template <cp0_register Register>
class cp0_saved : noncopyable {
public:
    [[gnu::always_inline]] ~cp0_saved() { cp0_write<Register>(value); }
    const uint32_t value = cp0_read<Register>();
};

// Turns interrupts off in the processor, whatever the priority level, and returns the status to put back.
// The write of zero follows the read at once: it does not use the register that the read fills, so the read's
// delay needs no slot of its own.
[[gnu::always_inline]] inline uint32_t turn_interrupts_off()
{
    uint32_t saved;
    asm volatile("mfc0 %0, $%1\n mtc0 $0, $%1\n nop\n nop" : "=r"(saved) : "i"(CP0_STATUS) : "memory");
    return saved;
}

// Interrupts off for a scope.
class interrupts_off : noncopyable {
public:
    [[gnu::always_inline]] interrupts_off() : saved_(turn_interrupts_off()) {}
    [[gnu::always_inline]] ~interrupts_off() { cp0_write<CP0_STATUS>(saved_); }

private:
    uint32_t saved_;
};

// The same for a scope whose status write at the end leaves out the two no-operations after it, for the
// hottest paths: the two instructions that run next must not depend on the status. Each linked image is
// scanned for that (tools/build/status_hazards.py), and the build fails where one does.
class interrupts_off_unpadded : noncopyable {
public:
    [[gnu::always_inline]] interrupts_off_unpadded() : saved_(turn_interrupts_off()) {}
    [[gnu::always_inline]] ~interrupts_off_unpadded()
    {
        asm volatile("mtc0 %z0, $%1" : : "Jr"(saved_), "i"(CP0_STATUS) : "memory");
    }

private:
    uint32_t saved_;
};

// For a scope that a call or the function's return follows: the jump and its delay slot stand between the
// status write and the next instruction that could depend on it.
using interrupts_off_to_jump = interrupts_off_unpadded;
