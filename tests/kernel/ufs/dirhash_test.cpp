// The table behind the directory hashes of FFS and LFS, driven as their directory code drives it: names at
// the offsets they were entered at, misses that seldom read an entry, and the free space of each block
// followed as entries come and go.
#include "kernel_test.h"
#include "lib/text_format.h"
#include "ufs/ufs/dirhash_table.h"

static constexpr int ENTRY = 16, PER_BLOCK = DIRHASH_BLOCK_SIZE / ENTRY, NAMES = 1000, BLOCKS = 32;

static constinit dirhash_budget test_budget = {.name = "testdirhash", .top_class = 67, .record_cost = 344};

struct test_name {
    char text[8];
    int length;
};

static test_name name_of(char prefix, int number)
{
    test_name name;
    name.length = snprintf(name.text, sizeof name.text, "%c%04d", prefix, number);
    return name;
}

// The search's result for the name, with `*reads` counting the entries it had read; the entry at an offset
// is the name entered there.
static int find(dirhash_table* dh, const test_name& name, int number, int* reads)
{
    return dirhash_search(dh, name.text, name.length, ENTRY, [&](int offset) {
        ++*reads;
        return offset == number * ENTRY ? 0 : ENOENT;
    });
}

KERNEL_TEST(directory_hash_table_finds_names_and_room)
{
    dirhash_budget_init(test_budget);
    test_budget.maxmem = 1 << 20;
    scope_exit done([] { dirhash_budget_done(test_budget); });
    dirhash_table* dh = dirhash_create(test_budget, BLOCKS * DIRHASH_BLOCK_SIZE, ENTRY);
    CHECK(dh);
    scope_exit drop([&] { dirhash_destroy(test_budget, dh); });
    for (int i = 0; i < NAMES; i++) {
        const test_name name = name_of('n', i);
        dirhash_insert(dh, name.text, name.length, i * ENTRY, ENTRY);
    }

    // Backwards, so that each takes its chain rather than the guess that the directory is read in order. A
    // slot's tag keeps a probe from reading the entries of other names, all but a few of them.
    int reads = 0;
    for (int i = NAMES - 1; i >= 0; i--)
        CHECK_EQ(find(dh, name_of('n', i), i, &reads), 0);
    CHECK(reads < NAMES + NAMES / 25);
    reads = 0;
    for (int i = 0; i < NAMES; i++)
        CHECK_EQ(find(dh, name_of('m', i), -1, &reads), ENOENT);
    CHECK(reads < NAMES / 25);

    // Only the last block has room, until two neighbours leave a block that fits an entry of their size more
    // tightly; compaction slides the next entry down over them.
    constexpr int LAST = NAMES / PER_BLOCK, FREED = 5 * PER_BLOCK;
    CHECK_EQ(dirhash_block_with_room(dh, ENTRY), LAST);
    for (int i : {FREED, FREED + 1}) {
        const test_name name = name_of('n', i);
        CHECK(dirhash_remove(test_budget, dh, name.text, name.length, i * ENTRY, ENTRY));
    }
    CHECK_EQ(dirhash_block_with_room(dh, ENTRY), 5);
    CHECK_EQ(dirhash_block_with_room(dh, 3 * ENTRY), LAST);
    CHECK_EQ(find(dh, name_of('n', FREED), FREED, &reads), ENOENT);
    const test_name slid = name_of('n', FREED + 2);
    CHECK(dirhash_move(test_budget, dh, slid.text, slid.length, (FREED + 2) * ENTRY, FREED * ENTRY));
    CHECK_EQ(find(dh, slid, FREED, &reads), 0);
    CHECK(dirhash_block_agrees(test_budget, dh, 5 * DIRHASH_BLOCK_SIZE, 2 * ENTRY));

    // A block added at the end is empty; once the last names go, so is the one before it, and the directory
    // may be cut there.
    CHECK_EQ(dirhash_end_useful(dh), -1);
    CHECK(dirhash_new_block(dh, BLOCKS * DIRHASH_BLOCK_SIZE));
    CHECK_EQ(dirhash_end_useful(dh), BLOCKS * DIRHASH_BLOCK_SIZE);
    for (int i = LAST * PER_BLOCK; i < NAMES; i++) {
        const test_name name = name_of('n', i);
        CHECK(dirhash_remove(test_budget, dh, name.text, name.length, i * ENTRY, ENTRY));
    }
    CHECK_EQ(dirhash_end_useful(dh), LAST * DIRHASH_BLOCK_SIZE);
    CHECK(dirhash_truncate(test_budget, dh, LAST * DIRHASH_BLOCK_SIZE));
    CHECK_EQ(dirhash_block_with_room(dh, ENTRY), 5);

    drop.dismiss();
    dirhash_destroy(test_budget, dh);
    CHECK_EQ(test_budget.mem, 0);
}
