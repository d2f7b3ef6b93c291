// The record of an arena, for those that must keep one in static storage because no allocator runs yet.
#pragma once

#include "kern/alloc/pool.h"
#include "kern/alloc/vmem.h"

inline constexpr unsigned VMEM_FREE_LISTS = 32;
inline constexpr unsigned VMEM_QCACHE_QUANTA = 16;

enum vmem_tag_type : int { BT_TYPE_SPAN = 1, BT_TYPE_SPAN_STATIC, BT_TYPE_FREE, BT_TYPE_BUSY };

// A boundary tag describes a span, or one of the free and busy segments that follow it and make it up.
struct vmem_tag {
    list_link<vmem_tag> segment_link;
    hlist_link<vmem_tag> link; // on a free list, in the hash of busy tags, or among the unused tags
    vmem_addr_t start;
    vmem_size_t size;
    vmem_tag_type type;
};

using vmem_tag_list = hlist<vmem_tag, &vmem_tag::link>;

struct vmem {
    list_link<vmem> link; // on vmem_list
    char name[17];
    int flags;
    vmem_size_t quantum;
    unsigned quantum_shift;
    vmem* source;
    union {
        vmem_import_fn import;
        vmem_ximport_fn ximport;
    };
    vmem_release_fn release;

    vmem_size_t qcache_max;
    pool_allocator qcache_allocator;
    pool_cache* qcache[VMEM_QCACHE_QUANTA]; // by quanta less one; neighbours may share one
    char qcache_names[VMEM_QCACHE_QUANTA][16];

    mutex lock; // guards all below
    condvar cv;
    vmem_size_t size, in_use;
    list<vmem_tag, &vmem_tag::segment_link> segments;
    vmem_tag_list free_lists[VMEM_FREE_LISTS]; // list i: 2^i quanta and more
    vmem_tag_list reserve;
    unsigned reserve_count;
    vmem_tag_list* hash;
    vmem_tag_list first_bucket; // the whole hash, until the first rehashing
    unsigned hash_size;
    unsigned busy_tags, peak_busy_tags;
};
