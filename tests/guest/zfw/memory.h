// What the kernel's allocators hold, for the packet filter's tests to compare before and after: mbufs by
// type, the items out of the filter's pools and the bytes out of the general allocator's caches. A cache
// counts what it keeps as out: its full groups are taken off, and what it may keep for the processor is
// allowed as slack.
#pragma once

#include "abi/socket.h"
#include "abi/sysctl.h"
#include "abi/vmstat.h"
#include "check.h"

struct memory_level {
    mbstat mbufs;
    uint64_t filter_items, filter_slack;   // the filter's own pools, in items
    uint64_t general_bytes, general_slack; // the general allocator's caches, in bytes
};

inline bool filter_pool(const char* name) { return strncmp(name, "zfw", 3) == 0; }

inline memory_level memory_in_use()
{
    memory_level now{};
    size_t size = sizeof now.mbufs;
    const int path[] = {CTL_KERN, KERN_MBUF, MBUF_STATS};
    CHECK_OK(sysctl(path, 3, &now.mbufs, &size, nullptr, 0));
    size_t count;
    const pool_sysctl_record* records = pool_records(&count);
    for (size_t i = 0; i < count; i++) {
        const pool_sysctl_record& pool = records[i];
        const uint64_t used = pool.nout - pool.full_groups * pool.group_size;
        if (filter_pool(pool.name)) {
            now.filter_items += used;
            now.filter_slack += 2 * pool.group_size;
        } else if (strncmp(pool.name, "kmem-", 5) == 0) {
            now.general_bytes += used * pool.size;
            now.general_slack += 2 * pool.group_size * pool.size;
        }
    }
    return now;
}

inline bool memory_at_level(const memory_level& base, const memory_level& now)
{
    for (int type = 0; type < MBUF_TYPES; type++)
        if (now.mbufs.by_type[type] > base.mbufs.by_type[type])
            return false;
    return now.filter_items <= base.filter_items + base.filter_slack &&
           now.general_bytes <= base.general_bytes + base.general_slack;
}

// Waits up to `patience_ms` for what was freed late (after a grace period, by the worker) to be back; says
// what is not, for `what`.
inline bool memory_back_to(const memory_level& base, const char* what, unsigned patience_ms = 10000)
{
    memory_level now = memory_in_use();
    for (unsigned waited = 0; waited < patience_ms && !memory_at_level(base, now); waited += 50) {
        sleep_ms(50);
        now = memory_in_use();
    }
    if (memory_at_level(base, now))
        return true;
    dprintf(STDERR,
            "%s: filter pools %llu items, before %llu (slack %llu); general %llu bytes, before %llu "
            "(slack %llu)\n",
            what, now.filter_items, base.filter_items, base.filter_slack, now.general_bytes,
            base.general_bytes, base.general_slack);
    for (int type = 0; type < MBUF_TYPES; type++)
        if (now.mbufs.by_type[type] != base.mbufs.by_type[type])
            dprintf(STDERR, "mbufs of type %d: %u, before %u\n", type, now.mbufs.by_type[type],
                    base.mbufs.by_type[type]);
    return false;
}
