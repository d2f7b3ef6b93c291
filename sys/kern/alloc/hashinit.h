// Bucket arrays for hash tables, and their statistics under kern.hashstat.
//
//     using chain = hlist<buf, &buf::hash_link>;
//     chain* table = hashinit<chain>(expected, true, &mask);
#pragma once

#include "abi/hashstat.h"
#include "lib/base.h"

void* hashinit_zeroed(size_t elements, size_t bucket_size, bool may_sleep, uint32_t* mask);
void hashdone_sized(void* buckets, size_t bucket_size, uint32_t mask);

// At least `elements` empty buckets, a power of two; `*mask` is one less. Null only if it may not sleep.
template <typename Bucket>
Bucket* hashinit(size_t elements, bool may_sleep, uint32_t* mask)
{
    return static_cast<Bucket*>(hashinit_zeroed(elements, sizeof(Bucket), may_sleep, mask));
}

template <typename Bucket>
void hashdone(Bucket* buckets, uint32_t mask)
{
    hashdone_sized(buckets, sizeof(Bucket), mask);
}

// `count` calls hashstat_add_chain() for each bucket, under whatever lock the table needs.
void hashstat_register(const char* name, const char* description, void (*count)(hashstat_record* record));
void hashstat_add_chain(hashstat_record* record, size_t length);
