// Event counters as the sysctl node kern.evcnt.<type filter>.<count filter> lists them.
#pragma once

#include "abi/types.h"

inline constexpr int EVCNT_TYPE_ANY = -1; // only as a filter
inline constexpr int EVCNT_TYPE_MISC = 0;
inline constexpr int EVCNT_TYPE_INTR = 1;
inline constexpr int EVCNT_TYPE_TRAP = 2;

inline constexpr int KERN_EVCNT_COUNT_ANY = 0;
inline constexpr int KERN_EVCNT_COUNT_NONZERO = 1;

inline constexpr unsigned EVCNT_RECORD_UNIT = 8;

struct evcnt_sysctl_record {
    uint64_t count;
    uint64_t id, parent_id;
    uint8_t type;
    uint8_t group_length, name_length;
    uint8_t units;  // the distance to the next record, in EVCNT_RECORD_UNITs
    char strings[]; // the group and the name, each with its NUL
};
static_assert(sizeof(evcnt_sysctl_record) == 32);
static_assert(__builtin_offsetof(evcnt_sysctl_record, strings) == 28);
