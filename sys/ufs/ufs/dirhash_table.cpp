/*
 * Builds, updates and frees the tables that index directories, and keeps their memory within a
 * shared budget. dirhash_create() charges the memory and makes an empty table, the caller fills it
 * with dirhash_insert(), and dirhash_listed() then puts it where charge_memory() may take its
 * tables for a newer one. Later changes go to the probe slots, to the free counts of the blocks,
 * or to both, and a false result tells the caller to drop the hash. Where both locks are held, the
 * budget's is taken before the record's.
 */
#include "ufs/ufs/dirhash_table.h"

#include <cstdarg>

#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/atomic.h"
#include "lib/text_format.h"

static constexpr int FIRST_SCORE = 8;
static constexpr size_t MESSAGE_SIZE = 128;

void dirhash_budget_init(dirhash_budget& budget)
{
    constexpr size_t MEMORY_SHARE = 64, WORTHWHILE = 2 << 20, ENOUGH = 32 << 20;
    // With 4096-byte pages each page contributes 64 bytes, so 1 GB of memory allows 16 MB. Below a
    // 2 MB share maxmem stays 0 and charge_memory() refuses each request; a maxmem set beforehand
    // is kept.
    if (const size_t share = physmem * (PAGE_SIZE / MEMORY_SHARE); budget.maxmem == 0 && share >= WORTHWHILE)
        budget.maxmem = int(min(share, ENOUGH));
    mutex_init(&budget.lock, MUTEX_DEFAULT, IPL_NONE);
    budget.slot_blocks.init("dirhashblk");
    budget.records.init("dirhash");
}

void dirhash_budget_done(dirhash_budget& budget)
{
    // Hashes must be gone by now: dirhash_destroy() takes this lock and gives memory back to these
    // caches.
    pool_cache_bootstrap_destroy(&budget.slot_blocks);
    pool_cache_bootstrap_destroy(&budget.records);
    mutex_destroy(&budget.lock);
}

bool dirhash_inconsistent(const dirhash_budget& budget, const char* format, ...)
{
    char message[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (budget.check)
        panic("%s_%s", budget.name, message);
    printf("%s_%s\n", budget.name, message);
    return false;
}

// `bytes` is negative when an entry takes space. With a top_class of 68, a 24-byte entry brings an
// empty block from 128 units to 122, both of class 68, so first_free stays as it is.
static void adjust_free(dirhash_table* dh, int offset, int bytes)
{
    const int block = offset / DIRHASH_BLOCK_SIZE, old_class = dh->class_of(block);
    dh->block_free[block] += bytes / DIRHASH_UNIT;
    const int new_class = dh->class_of(block);
    if (new_class == old_class)
        return;

    // The block was the lowest of its old class, so a successor can only lie above it.
    if (dh->first_free[old_class] == block) {
        int next = block + 1;
        while (next < dh->blocks && dh->class_of(next) != old_class)
            next++;
        dh->first_free[old_class] = next < dh->blocks ? next : -1;
    }
    if (dh->first_free[new_class] < 0 || dh->first_free[new_class] > block)
        dh->first_free[new_class] = block;
}

// Some slot must be empty or a tombstone, or the probe would not end; dirhash_add() sees to that
// with its limit. The name is not looked for first.
void dirhash_insert(dirhash_table* dh, const char* name, int length, int offset, int entry_size)
{
    const dirhash_key key = dirhash_hash_name(dh, name, length);
    unsigned index = key.home;
    while (dh->slot(index) >= 0)
        index = dh->after(index);
    // A reused tombstone is already counted in `used`.
    dh->used += dh->slot(index) == DIRHASH_SLOT_EMPTY;
    dh->slot(index) = offset;
    dh->tag(index) = key.tag;
    adjust_free(dh, offset, -entry_size);
}

// Also for tables that were only partly allocated.
static void free_tables(dirhash_budget& budget, dirhash_table* dh)
{
    for (int i = 0; dh->hash && i < dh->arrays && dh->hash[i]; i++)
        budget.slot_blocks.put(dh->hash[i]);
    // The null pointer marks the record as recycled for dirhash_with(). table_cost() reads arrays
    // and capacity, so they are zeroed after the refund, and a second call refunds nothing.
    kmem_delete_array(std::exchange(dh->hash, nullptr), dh->arrays);
    kmem_delete_array(std::exchange(dh->block_free, nullptr), dh->capacity);
    atomic_add_int(&budget.mem, -dh->table_cost());
    dh->arrays = dh->capacity = 0;
}

void dirhash_destroy(dirhash_budget& budget, dirhash_table* dh)
{
    if (!dh)
        return;
    {
        // Once off the order, the record is out of charge_memory()'s reach and its tables can be
        // freed without its lock.
        mutex_guard held(budget.lock);
        if (dh->listed)
            budget.order.remove(dh);
    }
    free_tables(budget, dh);
    mutex_destroy(&dh->lock);
    budget.records.put(dh);
    atomic_add_int(&budget.mem, -budget.record_cost);
}

// Takes the tables of the least useful hashes, until `wanted` more bytes fit or one is still worth keeping.
static bool charge_memory(dirhash_budget& budget, int wanted)
{
    mutex_guard held(budget.lock);
    while (budget.mem > budget.maxmem - wanted) {
        dirhash_table* dh = budget.order.first();
        // A request for more than half the budget pushes nobody out, but is granted if it fits:
        // with a maxmem of 32 MB, 20 MB are granted beside 10 MB in use and refused beside 15 MB.
        if (!dh || wanted > budget.maxmem / 2)
            return false;
        mutex_guard record(dh->lock);
        // An attempt costs the first hash a point. From a score of 8 it withstands seven and
        // yields at the eighth, unless its score rises in between.
        if (--dh->score > 0)
            return false;
        budget.order.remove(dh);
        dh->listed = false;
        // The record itself stays, since its directory still points to it; dirhash_with() finds
        // `hash` null and destroys it.
        free_tables(budget, dh);
    }
    // Atomic even under the lock, because dirhash_destroy() lowers `mem` without it.
    atomic_add_int(&budget.mem, wanted);
    return true;
}

static bool allocate_tables(dirhash_budget& budget, dirhash_table* dh)
{
    dh->hash = kmem_new_array<dirhash_slots*>(dh->arrays, KM_NOSLEEP);
    dh->block_free = kmem_new_array<uint8_t>(dh->capacity, KM_NOSLEEP);
    if (!dh->hash || !dh->block_free)
        return false;
    for (int i = 0; i < dh->arrays; i++) {
        if (!(dh->hash[i] = budget.slot_blocks.get(PR_NOWAIT)))
            return false;
        for (int32_t& slot : dh->hash[i]->slots)
            slot = DIRHASH_SLOT_EMPTY;
    }
    // Spare entries beyond `blocks` are set by dirhash_new_block() when they come into use.
    memset(dh->block_free, DIRHASH_EMPTY_BLOCK, dh->blocks);
    for (int& first : dh->first_free)
        first = -1;
    dh->first_free[dh->top_class] = 0;
    return true;
}

// Half as many slots again as the directory could hold entries, and room for it to grow by half.
dirhash_table* dirhash_create(dirhash_budget& budget, int size, int smallest_entry)
{
    auto half_more = [](unsigned n) { return n + (n + 1) / 2; };
    dirhash_table* dh = budget.records.create(PR_NOWAIT);
    if (!dh)
        return nullptr;
    // A 4096-byte directory with 12-byte smallest entries could hold 341, which makes 512 slots in
    // 2 arrays; its 8 blocks get a capacity of 12.
    dh->arrays = howmany(half_more(size / smallest_entry), dirhash_slots::SLOTS);
    dh->slots = dh->arrays * dirhash_slots::SLOTS;
    dh->blocks = size / DIRHASH_BLOCK_SIZE;
    dh->capacity = half_more(dh->blocks);
    dh->top_class = budget.top_class;
    dh->score = FIRST_SCORE;
    // Until this succeeds there is no lock or charge to undo, so the record alone goes back. After
    // it, dirhash_destroy() undoes everything, partly allocated tables included.
    if (!charge_memory(budget, budget.record_cost + dh->table_cost())) {
        budget.records.put(dh);
        return nullptr;
    }
    mutex_init(&dh->lock, MUTEX_DEFAULT, IPL_NONE);
    if (!allocate_tables(budget, dh)) {
        dirhash_destroy(budget, dh);
        return nullptr;
    }
    return dh;
}

void dirhash_listed(dirhash_budget& budget, dirhash_table* dh)
{
    mutex_guard held(budget.lock);
    budget.order.push_back(dh);
    dh->listed = true;
}

int dirhash_block_with_room(dirhash_table* dh, int needed)
{
    int block = -1;
    // Below the top class, a class is an exact count of free units, so going upwards finds the
    // tightest fit: 30 bytes start at class 8. The count is a block's total, which may be split
    // among its entries.
    for (int size_class = howmany(needed, DIRHASH_UNIT); block < 0 && size_class <= dh->top_class;
         size_class++)
        block = dh->first_free[size_class];
    return block;
}

int dirhash_end_useful(dirhash_table* dh)
{
    // With 8 blocks of which the last 3 are empty, this gives 5 * 512 = 2560.
    int blocks = dh->blocks;
    while (blocks > 0 && dh->block_free[blocks - 1] == DIRHASH_EMPTY_BLOCK)
        blocks--;
    return blocks < dh->blocks ? blocks * DIRHASH_BLOCK_SIZE : -1;
}

// A hash that is three quarters full is dropped, to be built again larger.
bool dirhash_add(dirhash_table* dh, const char* name, int length, int offset, int entry_size)
{
    // Tombstones count as used, so the limit keeps truly empty slots, at which probes end. With
    // 512 slots it is 384.
    if (dh->used >= dh->slots / 4 * 3 || offset / DIRHASH_BLOCK_SIZE >= dh->blocks)
        return false;
    dirhash_insert(dh, name, length, offset, entry_size);
    return true;
}

int dirhash_find_slot(const dirhash_budget& budget, dirhash_table* dh, const char* name, int length,
                      int offset)
{
    const int index = dirhash_find_offset(dh, dirhash_hash_name(dh, name, length).home, offset);
    if (index < 0)
        dirhash_inconsistent(budget, "findslot: '%.*s' not found", length, name);
    return index;
}

// Tombstones at the end of a chain hold nothing together.
static void delete_slot(dirhash_table* dh, unsigned index)
{
    dh->slot(index) = DIRHASH_SLOT_DELETED;
    // If the run of tombstones leads to a live entry, probes must still pass through it. If it
    // leads to an empty slot, the whole run is cleared backwards from there.
    while (dh->slot(index) == DIRHASH_SLOT_DELETED)
        index = dh->after(index);
    if (dh->slot(index) != DIRHASH_SLOT_EMPTY)
        return;
    for (index = dh->before(index); dh->slot(index) == DIRHASH_SLOT_DELETED; index = dh->before(index)) {
        dh->slot(index) = DIRHASH_SLOT_EMPTY;
        dh->used--;
    }
}

bool dirhash_remove(const dirhash_budget& budget, dirhash_table* dh, const char* name, int length, int offset,
                    int entry_size)
{
    const int index = dirhash_find_slot(budget, dh, name, length, offset);
    if (index < 0)
        return false;
    delete_slot(dh, index);
    adjust_free(dh, offset, entry_size);
    return true;
}

bool dirhash_move(const dirhash_budget& budget, dirhash_table* dh, const char* name, int length,
                  int old_offset, int new_offset)
{
    const int index = dirhash_find_slot(budget, dh, name, length, old_offset);
    // The name's chain does not depend on the offset, so the slot stays. No free count changes,
    // which is right only while both offsets lie in one block.
    if (index >= 0)
        dh->slot(index) = new_offset;
    return index >= 0;
}

bool dirhash_new_block(dirhash_table* dh, int offset)
{
    const int block = offset / DIRHASH_BLOCK_SIZE;
    // Blocks are added one at a time at the end, and only within the room reserved at creation.
    if (block != dh->blocks || block >= dh->capacity)
        return false;
    dh->block_free[dh->blocks++] = DIRHASH_EMPTY_BLOCK;
    if (dh->first_free[dh->top_class] < 0)
        dh->first_free[dh->top_class] = block;
    return true;
}

bool dirhash_truncate(const dirhash_budget& budget, dirhash_table* dh, int offset)
{
    const int blocks = howmany(offset, DIRHASH_BLOCK_SIZE);
    if (blocks < dh->capacity / 8 && dh->arrays > 1) // far too big now
        return false;
    // Blocks cut off must be empty and so of the top class. If the lowest of that class is among
    // them, none remains.
    if (dh->first_free[dh->top_class] >= blocks)
        dh->first_free[dh->top_class] = -1;
    for (; dh->blocks > blocks; dh->blocks--)
        if (dh->block_free[dh->blocks - 1] != DIRHASH_EMPTY_BLOCK)
            return dirhash_inconsistent(budget, "dirtrunc: blocks in use");
    for (int first : dh->first_free)
        if (first >= blocks)
            return dirhash_inconsistent(budget, "dirtrunc: first free corrupt");
    return true;
}

bool dirhash_block_agrees(const dirhash_budget& budget, dirhash_table* dh, int offset, int free_bytes)
{
    const int block = offset / DIRHASH_BLOCK_SIZE;
    if (dh->block_free[block] * DIRHASH_UNIT != free_bytes)
        return dirhash_inconsistent(budget, "checkblock: bad free count");
    for (int size_class = 0; size_class <= dh->top_class; size_class++)
        if (dh->first_free[size_class] == block && size_class != dh->class_of(block))
            return dirhash_inconsistent(budget, "checkblock: bad first-free");
    // The block itself belongs to this class, so the class cannot be without a lowest block.
    return dh->first_free[dh->class_of(block)] >= 0 ||
           dirhash_inconsistent(budget, "checkblock: missing first-free entry");
}
