// Library code that programs reach through system calls.
#include "abi/hashstat.h"
#include "abi/sysctl.h"
#include "abi/uuid.h"
#include "abi/vmstat.h"
#include "check.h"

// Checks random identifiers, the bounds of a statistics copy and the names of the allocator's
// pools, each in a test that stands alone.
TEST(uuids_are_random_ones)
{
    uuid made[8];
    CHECK_OK(uuidgen(made, countof(made)));
    for (const uuid& id : made) {
        // The top four bits hold the version, 4 for random; the top two bits of the clock byte
        // hold the variant, binary 10.
        CHECK_EQ(id.time_hi_and_version >> 12, 4);
        CHECK_EQ(id.clock_seq_hi_and_reserved >> 6, 2);
        CHECK(&id == made || memcmp(&id, made, sizeof(id)) != 0);
    }
    CHECK_ERROR(uuidgen(made, 0), EINVAL);
    CHECK_ERROR(uuidgen(made, UUIDGEN_MAX + 1), EINVAL);
    CHECK_ERROR(uuidgen(nullptr, 1), EFAULT);
}

TEST(hash_statistics_stay_within_the_buffer)
{
    int path[SYSCTL_MAX_DEPTH];
    unsigned length;
    size_t size;
    CHECK_OK(sysctl_resolve("kern.hashstat", path, &length));
    CHECK(sysctl_fetch(path, length, &size) && size > sizeof(hashstat_record));

    // The second record is a guard: the size passed covers the first alone, though the whole table
    // needs more, so a copy that ignored the size would spoil the pattern.
    hashstat_record records[2];
    fill_pattern(&records[1], sizeof(records[1]), 1);
    size = sizeof(records[0]);
    sysctl(path, length, records, &size, nullptr, 0);
    CHECK(records[0].buckets >= records[0].buckets_used && records[0].buckets > 0);
    CHECK(has_pattern(&records[1], sizeof(records[1]), 1));
}

// Sizes that would straddle cache lines get no cache of their own; their requests go to the next size up.
TEST(general_allocator_has_the_cache_line_friendly_classes)
{
    size_t count;
    const pool_sysctl_record* records = pool_records(&count);
    char found[512] = "";
    for (size_t i = 0; i < count; i++) {
        if (strncmp(records[i].name, "kmem-", 5) == 0) {
            // Skipping the five characters of the prefix turns "kmem-00008" into "00008"; the
            // comparison below also depends on the order in which the pools are listed.
            strcat(found, records[i].name + 5);
            strcat(found, " ");
        }
    }
    CHECK_TEXT(found, "00008 00016 00032 00064 00128 00256 00384 00512 00768 01024 02048 04096 ");
}
