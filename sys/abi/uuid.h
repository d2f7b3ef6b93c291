// Universally unique identifiers (RFC 4122), with their numbers in the machine's byte order.
#pragma once

#include "abi/types.h"

struct uuid {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};
static_assert(sizeof(uuid) == 16);

inline constexpr int UUIDGEN_MAX = 2048; // per call
