// Fast user mutexes.
#pragma once

#include "abi/types.h"

// The operation word: a command and two flags.
enum : int {
    FUTEX_WAIT = 0, // the time-out is relative
    FUTEX_WAKE = 1,
    FUTEX_REQUEUE = 3,
    FUTEX_CMP_REQUEUE = 4,
    FUTEX_WAKE_OP = 5,
    FUTEX_WAIT_BITSET = 9, // the time-out is absolute
    FUTEX_WAKE_BITSET = 10,

    FUTEX_PRIVATE_FLAG = 0x80,
    FUTEX_CLOCK_REALTIME = 0x100,
};

inline constexpr uint32_t FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// FUTEX_WAKE_OP changes the second word, and compares its old value to decide whether to wake there too.
enum futex_operation : uint32_t { FUTEX_OP_SET, FUTEX_OP_ADD, FUTEX_OP_OR, FUTEX_OP_ANDN, FUTEX_OP_XOR };
enum futex_comparison : uint32_t {
    FUTEX_OP_CMP_EQ,
    FUTEX_OP_CMP_NE,
    FUTEX_OP_CMP_LT,
    FUTEX_OP_CMP_LE,
    FUTEX_OP_CMP_GT,
    FUTEX_OP_CMP_GE,
};

struct futex_wake_op {
    uint32_t comparand : 12;
    uint32_t operand : 12;
    uint32_t comparison : 4;
    uint32_t operation : 3;
    uint32_t shift : 1; // the operand is a bit number
};
static_assert(sizeof(futex_wake_op) == 4);

// The word of a robust lock.
inline constexpr uint32_t FUTEX_WAITERS = 0x80000000;
inline constexpr uint32_t FUTEX_OWNER_DIED = 0x40000000;
inline constexpr uint32_t FUTEX_TID_MASK = 0x0fffffff;

// Each entry of the list begins with the address of the next; the last points back at the head. The low bit
// of these addresses is a flag that the kernel ignores.
struct futex_robust_head {
    vaddr_t first;
    int32_t word_offset; // from an entry to its lock word
    vaddr_t pending;     // the entry being added or removed, or 0
};
static_assert(sizeof(futex_robust_head) == 12);
