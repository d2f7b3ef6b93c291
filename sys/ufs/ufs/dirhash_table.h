// The table behind the directory hashes of FFS and LFS, whose directories are both runs of variable-length
// entries in 512-byte blocks: each name's entry offset in an open-addressed probe chain, and the free space
// of each block, with the lowest block of each class of free space, so that room is found without reading the
// directory. Each file system reads its own entries and hands the table names, offsets and sizes.
//
// A file system keeps one budget: the memory all its hashes share, its tunables, and the order in which the
// least used give their tables up when a new one needs the room. The caller holds the directory locked
// exclusively; a record's own lock guards it against recycling. A table that disagrees with the directory is
// dropped and the caller scans; with the budget's checks on, that is fatal instead.
#pragma once

#include <utility>

#include "abi/errno.h"
#include "kern/alloc/pool.h"
#include "kern/sync/mutex.h"
#include "lib/base.h"
#include "lib/hash.h"
#include "lib/list.h"

inline constexpr int DIRHASH_BLOCK_SIZE = 512;
// Free space is counted in 4-byte units; the largest entry of either format is 68 of them.
inline constexpr int DIRHASH_UNIT = 4;
inline constexpr int DIRHASH_EMPTY_BLOCK = DIRHASH_BLOCK_SIZE / DIRHASH_UNIT;
inline constexpr int DIRHASH_MOST_CLASSES = 69;

// A slot holds an entry's offset, or one of these. A tombstone keeps a probe chain together.
inline constexpr int32_t DIRHASH_SLOT_EMPTY = -1, DIRHASH_SLOT_DELETED = -2;

// A slot's tag is eight more bits of its name's hash. A probe reads the entry only where the tags agree, so a
// name that is not in the directory seldom costs a look at its blocks.
struct dirhash_slots {
    static constexpr unsigned SLOTS = 256;
    int32_t slots[SLOTS];
    uint8_t tags[SLOTS];
};

struct dirhash_table {
    mutex lock;           // guards all but the link, against recycling
    dirhash_slots** hash; // null once recycled
    int arrays;
    unsigned slots;
    unsigned used; // tombstones included

    uint8_t* block_free;                  // by directory block
    int capacity;                         // of that array
    int blocks;                           // in the directory
    int top_class;                        // blocks with room for any entry share it
    int first_free[DIRHASH_MOST_CLASSES]; // the lowest block of each class, or -1

    bool sequential;       // lookups are following the directory's order,
    int sequential_offset; // in which this comes next
    int score;
    bool listed; // this and the link: the budget's lock
    list_link<dirhash_table> link;

    int32_t& slot(unsigned index)
    {
        return hash[index / dirhash_slots::SLOTS]->slots[index % dirhash_slots::SLOTS];
    }
    uint8_t& tag(unsigned index)
    {
        return hash[index / dirhash_slots::SLOTS]->tags[index % dirhash_slots::SLOTS];
    }
    unsigned after(unsigned index) const { return index + 1 < slots ? index + 1 : 0; }
    unsigned before(unsigned index) const { return (index > 0 ? index : slots) - 1; }
    int class_of(int block) const { return min<int>(block_free[block], top_class); }
    size_t table_cost() const { return arrays * (sizeof(dirhash_slots*) + sizeof(dirhash_slots)) + capacity; }
};

// What differs between the file systems' hashes, and what all the hashes of one share.
struct dirhash_budget {
    const char* name; // of the file system's hash, in messages
    int top_class;    // the largest entry, in units
    int record_cost;  // charged for each record besides its tables

    mutex lock;                                      // taken before a record's lock
    list<dirhash_table, &dirhash_table::link> order; // least useful first
    object_cache<dirhash_table> records;
    object_cache<dirhash_slots> slot_blocks;

    int minblks; // the tunables
    int maxmem;
    int mem;
    int check;
};

void dirhash_budget_init(dirhash_budget& budget);
void dirhash_budget_done(dirhash_budget& budget);

// Whether a directory of `size` bytes deserves a hash, and the budget has room for hashes at all.
inline bool dirhash_deserved(const dirhash_budget& budget, int64_t size)
{
    return size > 0 && size >= int64_t{budget.minblks} * DIRHASH_BLOCK_SIZE;
}

// An empty table for a directory of `size` bytes whose smallest entry takes `smallest_entry`, or null when
// memory is short. Nobody else can find it until dirhash_listed(): the caller fills it with dirhash_insert()
// first.
dirhash_table* dirhash_create(dirhash_budget& budget, int size, int smallest_entry);
void dirhash_insert(dirhash_table* dh, const char* name, int length, int offset, int entry_size);
void dirhash_listed(dirhash_budget& budget, dirhash_table* dh);
void dirhash_destroy(dirhash_budget& budget, dirhash_table* dh);

// The hash and the directory disagree. A disk that changed its mind can cause that, so it is fatal only to
// those who asked for the checks. False, to drop the hash.
[[gnu::format(printf, 2, 3)]] bool dirhash_inconsistent(const dirhash_budget& budget, const char* format,
                                                        ...);

// Runs `action` on the directory's hash, locked, if it has one. A result of false drops the hash.
template <typename Action>
inline void dirhash_with(dirhash_budget& budget, dirhash_table*& hash, Action action)
{
    dirhash_table* dh = hash;
    if (!dh)
        return;
    mutex_enter(&dh->lock);
    const bool keep = dh->hash && action(dh);
    mutex_exit(&dh->lock);
    if (!keep)
        dirhash_destroy(budget, std::exchange(hash, nullptr));
}

// Moves a hash one place away from recycling if it is used as much as its successor.
inline void dirhash_promote(dirhash_budget& budget, dirhash_table* dh)
{
    if (!budget.order.next(dh))
        return;
    mutex_guard held(budget.lock);
    dirhash_table* next = dh->listed ? budget.order.next(dh) : nullptr;
    if (next && dh->score >= next->score) {
        budget.order.remove(dh);
        budget.order.insert_after(next, dh);
    }
}

struct dirhash_key {
    unsigned home; // the first slot of the name's chain
    uint8_t tag;
};

// The record's address keeps names that differ only at the end out of neighbouring slots.
inline dirhash_key dirhash_hash_name(const dirhash_table* dh, const char* name, int length)
{
    uint32_t hash = 5381;
    auto mix = [&hash](const void* bytes, size_t count) {
        constexpr uint32_t MULTIPLIER = 257;
        for (size_t i = 0; i < count; i++)
            hash = hash * MULTIPLIER + static_cast<const uint8_t*>(bytes)[i];
        hash *= MULTIPLIER;
    };
    mix(name, length);
    mix(&dh, sizeof dh);

    // The low byte is just the sum of the bytes, and the slot count a multiple of 256: unless the bits are
    // stirred, numbered names crowd into a few long chains.
    const uint32_t stirred = murmurhash2(&hash, sizeof hash, 0);
    return {stirred % dh->slots, static_cast<uint8_t>(stirred >> 24)};
}

// The slot that holds the offset, if it is in the chain from `index` on; else -1.
inline int dirhash_find_offset(dirhash_table* dh, unsigned index, int offset)
{
    for (; dh->slot(index) != DIRHASH_SLOT_EMPTY; index = dh->after(index))
        if (dh->slot(index) == offset)
            return index;
    return -1;
}

// Probes the name's chain, the entry after the one last found first. `examine`(offset) reads the entry there:
// 0 if it has the name, ENOENT if another, EJUSTRETURN when it cannot tell. `entry_size` is the size of an
// entry with this name: where the next in the directory's order begins.
template <typename Examine>
inline int dirhash_search(dirhash_table* dh, const char* name, int length, int entry_size, Examine examine)
{
    const dirhash_key key = dirhash_hash_name(dh, name, length);
    int result = ENOENT, found = -1;
    if (dh->sequential)
        if (const int index = dirhash_find_offset(dh, key.home, dh->sequential_offset);
            index >= 0 && dh->tag(index) == key.tag)
            result = examine(found = dh->sequential_offset);
    for (unsigned index = key.home; result == ENOENT && dh->slot(index) != DIRHASH_SLOT_EMPTY;
         index = dh->after(index))
        if (dh->slot(index) != DIRHASH_SLOT_DELETED && dh->tag(index) == key.tag)
            result = examine(found = dh->slot(index));

    dh->sequential = result == 0 && found == dh->sequential_offset;
    if (result == 0)
        dh->sequential_offset = found + entry_size;
    return result;
}

// These follow a change to the directory; false drops the hash.
bool dirhash_add(dirhash_table* dh, const char* name, int length, int offset, int entry_size);
bool dirhash_remove(const dirhash_budget& budget, dirhash_table* dh, const char* name, int length, int offset,
                    int entry_size);
bool dirhash_move(const dirhash_budget& budget, dirhash_table* dh, const char* name, int length,
                  int old_offset, int new_offset);
bool dirhash_new_block(dirhash_table* dh, int offset);
bool dirhash_truncate(const dirhash_budget& budget, dirhash_table* dh, int offset);

// The slot of the entry at `offset`, or -1 (reported) when the name's chain does not hold it.
int dirhash_find_slot(const dirhash_budget& budget, dirhash_table* dh, const char* name, int length,
                      int offset);
// The lowest block with room for `needed` bytes, or -1.
int dirhash_block_with_room(dirhash_table* dh, int needed);
// Where the trailing empty blocks begin, or -1.
int dirhash_end_useful(dirhash_table* dh);
// Whether the counts of the block at `offset`, whose entries leave `free_bytes`, agree with the directory.
bool dirhash_block_agrees(const dirhash_budget& budget, dirhash_table* dh, int offset, int free_bytes);
