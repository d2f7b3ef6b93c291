// The records of kern.hashstat.
#pragma once

#include "abi/types.h"

// Reports how full one hash table is; 64 text bytes plus four 8-byte counts leave no padding.
struct hashstat_record {
    char name[32];
    char description[32];
    uint64_t buckets;
    uint64_t buckets_used;
    uint64_t items;
    uint64_t longest_chain;
};
static_assert(sizeof(hashstat_record) == 96);
