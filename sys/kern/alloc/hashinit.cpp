/*
 * Allocates hash tables with a power-of-two number of buckets, and reports statistics on
 * registered tables through a sysctl. Registering adds a callback to a locked list; a query walks
 * that list and has each callback fill a zeroed record, which hashstat_add_chain can build up
 * bucket by bucket. Allocating a table does not register it.
 */
#include "kern/alloc/hashinit.h"

#include "kern/alloc/kmem.h"
#include "kern/sync/rwlock.h"
#include "kern/sysctl/sysctl.h"
#include "lib/bits.h"
#include "lib/list.h"
#include "lib/string.h"

void* hashinit_zeroed(size_t elements, size_t bucket_size, bool may_sleep, uint32_t* mask)
{
    // Rounds up to a power of two so that the mask can pick a bucket: 100 gives fls(99) = 7 and
    // 128 buckets, while 0 or 1 gives one.
    const size_t buckets = bit(fls(clamp(elements, 1, bit(31)) - 1));
    size_t size;
    // A wrapped product would yield a table too small for its mask.
    if (__builtin_mul_overflow(buckets, bucket_size, &size))
        size = SIZE_MAX;

    void* table = kmem_zalloc(size, may_sleep ? KM_SLEEP : KM_NOSLEEP);
    if (table)
        *mask = buckets - 1;
    return table;
}

void hashdone_sized(void* buckets, size_t bucket_size, uint32_t mask)
{
    // bucket_size must match the one used at creation, since the size is worked out again.
    kmem_free(buckets, (mask + 1) * bucket_size);
}

struct hashstat_entry {
    const char* name;
    const char* description;
    void (*count)(hashstat_record*);
    list_link<hashstat_entry> link;
};

static constinit rwlock hashstat_lock{};
static constinit list<hashstat_entry, &hashstat_entry::link> hashstat_list;

void hashstat_register(const char* name, const char* description, void (*count)(hashstat_record*))
{
    // The entry keeps only pointers and is never removed, so both strings and the callback must
    // stay valid for good.
    auto entry = kmem_new<hashstat_entry>();
    *entry = {name, description, count};

    rw_guard held(hashstat_lock, RW_WRITER);
    hashstat_list.push_back(entry);
}

void hashstat_add_chain(hashstat_record* record, size_t length)
{
    // Called once per bucket, empty ones too: lengths 0, 2 and 1 give 3 buckets, 2 used, 3 items
    // and a longest chain of 2.
    ++record->buckets;
    record->buckets_used += length != 0;
    record->items += length;
    record->longest_chain = max<uint64_t>(record->longest_chain, length);
}

// A query names one table; a description leaves the counts out.
static int hashstat_sysctl(const sysctl_request& rq)
{
    const int operation = rq.namelen > 0 ? rq.name[0] : 0;
    const bool by_name = rq.oldp && operation == SYSCTL_OP_QUERY;

    char wanted[sizeof(hashstat_record::name)];
    if (by_name) {
        if (!rq.newp)
            return EINVAL;
        size_t length;
        TRY(sysctl_copyinstr(rq.l, rq.newp, wanted, sizeof(wanted), &length));
    }

    sysctl_unlocked unlocked;
    rw_guard held(hashstat_lock, RW_READER);
    sysctl_output output(rq);
    for (const hashstat_entry* entry : hashstat_list) {
        if (by_name && strcmp(entry->name, wanted) != 0)
            continue;

        hashstat_record record = {};
        strlcpy(record.name, entry->name, sizeof(record.name));
        strlcpy(record.description, entry->description, sizeof(record.description));
        // Counting is skipped when the record will not fit, but put still runs, as needed()
        // supplies the size when there is no buffer.
        if (operation != SYSCTL_OP_DESCRIBE && output.fits(sizeof(record)))
            entry->count(&record);
        TRY(output.put(&record, sizeof(record)));
    }
    *rq.oldlenp = rq.oldp ? output.written() : output.needed();
    return by_name && output.needed() == 0 ? ENOENT : 0;
}

SYSCTL_SETUP(sysctl_hash_setup)
{
    sysctl_dir(log, {CTL_KERN})
        .computed("hashstat", "kernel hash statistics", hashstat_sysctl, {.flags = SYSCTL_F_READWRITE});
}
