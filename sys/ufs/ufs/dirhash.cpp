#include "ufs/ufs/dirhash.h"
#include "ufs/ufs/dirhash_steps.h"

#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/sysctl/sysctl.h"
#include "lib/atomic.h"
#include "lib/hash.h"

// Free space is counted in DIRECT_ALIGN units. Blocks with room for any entry share the highest class.
static constexpr int EMPTY_BLOCK = UFS_DIRBLKSIZ / DIRECT_ALIGN;
static constexpr int TOP_CLASS = direct_size(UFS_MAXNAMLEN + 1) / DIRECT_ALIGN;

// A slot holds an entry's offset, or one of these. A tombstone keeps a probe chain together.
static constexpr int32_t SLOT_EMPTY = -1, SLOT_DELETED = -2;

static constexpr int FIRST_SCORE = 8, MAX_SCORE = 64;
static constexpr size_t RECORD_COST = 344;

// A slot's tag is eight more bits of its name's hash. A probe reads the entry only where the tags agree, so a
// name that is not in the directory seldom costs a look at its blocks.
struct slot_block {
    static constexpr unsigned SLOTS = 256;
    int32_t slots[SLOTS];
    uint8_t tags[SLOTS];
};

struct dirhash {
    mutex lock;        // guards all but the link, against recycling
    slot_block** hash; // null once recycled
    int arrays;
    unsigned slots;
    unsigned used; // tombstones included

    uint8_t* block_free;           // by directory block
    int capacity;                  // of that array
    int blocks;                    // in the directory
    int first_free[TOP_CLASS + 1]; // the lowest block of each class, or -1

    bool sequential;       // lookups are following the directory's order,
    int sequential_offset; // in which this comes next
    int score;
    bool listed; // this and the link: ufsdirhash_lock
    list_link<dirhash> link;

    int32_t& slot(unsigned index)
    {
        return hash[index / slot_block::SLOTS]->slots[index % slot_block::SLOTS];
    }
    uint8_t& tag(unsigned index) { return hash[index / slot_block::SLOTS]->tags[index % slot_block::SLOTS]; }
    unsigned after(unsigned index) const { return index + 1 < slots ? index + 1 : 0; }
    unsigned before(unsigned index) const { return (index > 0 ? index : slots) - 1; }
    int class_of(int block) const { return min<int>(block_free[block], TOP_CLASS); }
    size_t table_cost() const { return arrays * (sizeof(slot_block*) + sizeof(slot_block)) + capacity; }
};
static_assert(sizeof(dirhash) <= RECORD_COST);

static mutex ufsdirhash_lock;                         // taken before a record's lock
static list<dirhash, &dirhash::link> ufsdirhash_list; // least useful first
static object_cache<dirhash> ufsdirhash_cache{};
static object_cache<slot_block> ufsdirhashblk_cache{};

static int ufs_dirhashminblks = 5;
static int ufs_dirhashmaxmem;
static int ufs_dirhashmem;
static int ufs_dirhashcheck;

struct name_hash {
    unsigned home; // the first slot of the name's chain
    uint8_t tag;
};

// The record's address keeps names that differ only at the end out of neighbouring slots.
static name_hash hash_name(const dirhash* dh, const char* name, int length)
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

static int find_offset(dirhash* dh, unsigned index, int offset)
{
    return dirhash_find_offset(dh, index, offset, SLOT_EMPTY);
}

static void adjust_free(dirhash* dh, int offset, int bytes)
{
    dirhash_adjust_free(dh, dh->block_free, dh->first_free, dh->blocks, offset / UFS_DIRBLKSIZ,
                        bytes / DIRECT_ALIGN);
}

static void insert(dirhash* dh, const direct* ep, int offset)
{
    const name_hash key = hash_name(dh, ep->d_name, ep->d_namlen);
    unsigned index = key.home;
    while (dh->slot(index) >= 0)
        index = dh->after(index);
    dh->used += dh->slot(index) == SLOT_EMPTY;
    dh->slot(index) = offset;
    dh->tag(index) = key.tag;
    adjust_free(dh, offset, -direct_size(ep->d_namlen));
}

// Also for tables that were only partly allocated.
static void free_tables(dirhash* dh)
{
    for (int i = 0; dh->hash && i < dh->arrays && dh->hash[i]; i++)
        ufsdirhashblk_cache.put(dh->hash[i]);
    kmem_delete_array(std::exchange(dh->hash, nullptr), dh->arrays);
    kmem_delete_array(std::exchange(dh->block_free, nullptr), dh->capacity);
    atomic_add_int(&ufs_dirhashmem, -dh->table_cost());
    dh->arrays = dh->capacity = 0;
}

void ufsdirhash_free(inode* dp)
{
    dirhash* dh = std::exchange(dp->hash, nullptr);
    if (!dh)
        return;
    {
        mutex_guard held(ufsdirhash_lock);
        if (dh->listed)
            ufsdirhash_list.remove(dh);
    }
    free_tables(dh);
    mutex_destroy(&dh->lock);
    ufsdirhash_cache.put(dh);
    atomic_add_int(&ufs_dirhashmem, -RECORD_COST);
}

// Runs `action` on the directory's hash, locked, if it has one. A result of false drops the hash.
template <typename Action>
static void with_hash(inode* dp, Action action)
{
    dirhash* dh = dp->hash;
    if (!dh)
        return;
    mutex_enter(&dh->lock);
    const bool keep = dh->hash && action(dh);
    mutex_exit(&dh->lock);
    if (!keep)
        ufsdirhash_free(dp);
}

// The hash and the directory disagree. A disk that changed its mind can cause that, so it is fatal only to
// those who asked for the checks.
[[gnu::format(printf, 1, 2)]] static bool inconsistent(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (ufs_dirhashcheck)
        vpanic(format, args);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    return false;
}

// Takes the tables of the least useful hashes, until `wanted` more bytes fit or one is still worth keeping.
static bool charge_memory(int wanted)
{
    mutex_guard held(ufsdirhash_lock);
    while (ufs_dirhashmem > ufs_dirhashmaxmem - wanted) {
        dirhash* dh = ufsdirhash_list.first();
        if (!dh || wanted > ufs_dirhashmaxmem / 2)
            return false;
        mutex_guard record(dh->lock);
        if (--dh->score > 0)
            return false;
        ufsdirhash_list.remove(dh);
        dh->listed = false;
        free_tables(dh);
    }
    atomic_add_int(&ufs_dirhashmem, wanted);
    return true;
}

static bool allocate_tables(dirhash* dh)
{
    dh->hash = kmem_new_array<slot_block*>(dh->arrays, KM_NOSLEEP);
    dh->block_free = kmem_new_array<uint8_t>(dh->capacity, KM_NOSLEEP);
    if (!dh->hash || !dh->block_free)
        return false;
    for (int i = 0; i < dh->arrays; i++) {
        if (!(dh->hash[i] = ufsdirhashblk_cache.get(PR_NOWAIT)))
            return false;
        for (int32_t& slot : dh->hash[i]->slots)
            slot = SLOT_EMPTY;
    }
    memset(dh->block_free, EMPTY_BLOCK, dh->blocks);
    for (int& first : dh->first_free)
        first = -1;
    dh->first_free[TOP_CLASS] = 0;
    return true;
}

// Half as many slots again as the directory could hold entries, and room for it to grow by half.
static dirhash* new_hash(int size)
{
    auto half_more = [](unsigned n) { return n + (n + 1) / 2; };
    dirhash* dh = ufsdirhash_cache.create(PR_NOWAIT);
    if (!dh)
        return nullptr;
    dh->arrays = howmany(half_more(size / DIRECT_MIN_SIZE), slot_block::SLOTS);
    dh->slots = dh->arrays * slot_block::SLOTS;
    dh->blocks = size / UFS_DIRBLKSIZ;
    dh->capacity = half_more(dh->blocks);
    dh->score = FIRST_SCORE;
    if (!charge_memory(RECORD_COST + dh->table_cost())) {
        ufsdirhash_cache.put(dh);
        return nullptr;
    }
    mutex_init(&dh->lock, MUTEX_DEFAULT, IPL_NONE);
    return dh;
}

static bool read_entries(inode* dp, dirhash* dh)
{
    directory_walk walk(dp, 0, directory_end(dp));
    while (const direct* ep = walk.next())
        if (ep->d_fileno != 0)
            insert(dh, ep, walk.offset());
    return !walk.failed();
}

bool ufsdirhash_build(inode* dp)
{
    const bool large = dp->size > 0 && dp->size >= off_t{ufs_dirhashminblks} * UFS_DIRBLKSIZ;
    if (dp->hash) {
        const bool wanted = large && ufs_dirhashmem <= ufs_dirhashmaxmem;
        if (wanted && dp->hash->hash)
            return true;
        ufsdirhash_free(dp);
        if (!wanted)
            return false;
    }
    if (!large || ufs_dirhashmaxmem <= 0 || !dp->ump->has_entry_types() || dp->nlink == 0)
        return false;

    // Nobody else can find the record before it is listed.
    dirhash* dh = dp->hash = new_hash(directory_end(dp));
    if (!dh || !allocate_tables(dh) || !read_entries(dp, dh)) {
        ufsdirhash_free(dp);
        return false;
    }
    mutex_guard held(ufsdirhash_lock);
    ufsdirhash_list.push_back(dh);
    dh->listed = true;
    return true;
}

// Moves a hash one place away from recycling if it is used as much as its successor.
static void promote(dirhash* dh)
{
    if (!ufsdirhash_list.next(dh))
        return;
    mutex_guard held(ufsdirhash_lock);
    dirhash* next = dh->listed ? ufsdirhash_list.next(dh) : nullptr;
    if (next && dh->score >= next->score) {
        ufsdirhash_list.remove(dh);
        ufsdirhash_list.insert_after(next, dh);
    }
}

// The offset of the entry before the one at `offset` in the same block, its own for the first; -1: damage.
static int previous_entry(direct* ep, int offset)
{
    int previous = dirblock_start(offset), at = previous;
    while (at < offset) {
        const direct* other = ep->at(at - offset);
        if (!direct_fits(other, at, true))
            return -1;
        previous = std::exchange(at, at + other->d_reclen);
    }
    return at == offset ? previous : -1;
}

// 0 if the entry at `offset` has the name, ENOENT if it has another.
static int examine(inode* dp, held_buf& block, int offset, const char* name, int length, dirhash_match* match)
{
    if (offset >= dp->size) {
        inconsistent("ufsdirhash_lookup: bad offset in hash array");
        return EJUSTRETURN;
    }
    if (!block || block->b_lblkno != dp->fs->byte_to_lbn(offset))
        if (ufs_blkatoff(dp->vnode, offset, nullptr, block.out(), false) != 0)
            return EJUSTRETURN;

    direct* ep = block.at<direct>(dp->fs->byte_in_block(offset));
    if (!direct_fits(ep, offset, true))
        return EJUSTRETURN;
    if (!ep->is_named(name, length, true))
        return ENOENT;
    *match = {offset, previous_entry(ep, offset), ep->d_fileno, ep->d_reclen, ep->is_whiteout(true)};
    return match->previous_offset >= 0 ? 0 : EJUSTRETURN;
}

static int search(inode* dp, dirhash* dh, const char* name, int length, dirhash_match* match)
{
    held_buf block;
    const name_hash key = hash_name(dh, name, length);
    int result = ENOENT;
    if (dh->sequential)
        if (const int index = find_offset(dh, key.home, dh->sequential_offset);
            index >= 0 && dh->tag(index) == key.tag)
            result = examine(dp, block, dh->sequential_offset, name, length, match);
    for (unsigned index = key.home; result == ENOENT && dh->slot(index) != SLOT_EMPTY;
         index = dh->after(index))
        if (dh->slot(index) != SLOT_DELETED && dh->tag(index) == key.tag)
            result = examine(dp, block, dh->slot(index), name, length, match);

    dh->sequential = result == 0 && match->offset == dh->sequential_offset;
    if (result == 0)
        dh->sequential_offset = match->offset + direct_size(length);
    return result;
}

int ufsdirhash_lookup(inode* dp, const char* name, int length, dirhash_match* match)
{
    int result = EJUSTRETURN;
    promote(dp->hash);
    with_hash(dp, [&](dirhash* dh) {
        dh->score = min(dh->score + 1, MAX_SCORE);
        result = search(dp, dh, name, length, match);
        return result != EJUSTRETURN;
    });
    return result;
}

int ufsdirhash_findfree(inode* dp, int needed, int* region_size)
{
    int result = -1;
    with_hash(dp, [&](dirhash* dh) {
        int block = -1;
        for (int size_class = howmany(needed, DIRECT_ALIGN); block < 0 && size_class <= TOP_CLASS;
             size_class++)
            block = dh->first_free[size_class];
        if (block < 0)
            return true;

        directory_walk walk(dp, block * UFS_DIRBLKSIZ, (block + 1) * UFS_DIRBLKSIZ);
        for (int start = 0, gathered = 0; const direct *ep = walk.next();) {
            if (gathered == 0)
                start = walk.offset();
            gathered += ep->d_reclen - ep->used(true);
            if (gathered >= needed) {
                result = start;
                *region_size = walk.offset() + ep->d_reclen - start;
                return true;
            }
        }
        return !walk.failed() && inconsistent("ufsdirhash_findfree: free mismatch");
    });
    return result;
}

int ufsdirhash_enduseful(inode* dp)
{
    int result = -1;
    with_hash(dp, [&](dirhash* dh) {
        int blocks = dh->blocks;
        while (blocks > 0 && dh->block_free[blocks - 1] == EMPTY_BLOCK)
            blocks--;
        if (blocks < dh->blocks)
            result = blocks * UFS_DIRBLKSIZ;
        return true;
    });
    return result;
}

// A hash that is three quarters full is dropped, to be built again larger.
void ufsdirhash_add(inode* dp, const direct* ep, int offset)
{
    with_hash(dp, [=](dirhash* dh) {
        if (dh->used >= dh->slots / 4 * 3 || offset / UFS_DIRBLKSIZ >= dh->blocks)
            return false;
        insert(dh, ep, offset);
        return true;
    });
}

static int ufsdirhash_findslot(dirhash* dh, const direct* ep, int offset)
{
    const int index = find_offset(dh, hash_name(dh, ep->d_name, ep->d_namlen).home, offset);
    if (index < 0)
        inconsistent("ufsdirhash_findslot: '%.*s' not found", ep->d_namlen, ep->d_name);
    return index;
}

// Tombstones at the end of a chain hold nothing together.
static void delete_slot(dirhash* dh, unsigned index)
{
    dh->slot(index) = SLOT_DELETED;
    while (dh->slot(index) == SLOT_DELETED)
        index = dh->after(index);
    if (dh->slot(index) != SLOT_EMPTY)
        return;
    for (index = dh->before(index); dh->slot(index) == SLOT_DELETED; index = dh->before(index)) {
        dh->slot(index) = SLOT_EMPTY;
        dh->used--;
    }
}

void ufsdirhash_remove(inode* dp, const direct* ep, int offset)
{
    with_hash(dp, [=](dirhash* dh) {
        const int index = ufsdirhash_findslot(dh, ep, offset);
        if (index >= 0) {
            delete_slot(dh, index);
            adjust_free(dh, offset, direct_size(ep->d_namlen));
        }
        return index >= 0;
    });
}

void ufsdirhash_move(inode* dp, const direct* ep, int old_offset, int new_offset)
{
    with_hash(dp, [=](dirhash* dh) {
        const int index = ufsdirhash_findslot(dh, ep, old_offset);
        if (index >= 0)
            dh->slot(index) = new_offset;
        return index >= 0;
    });
}

void ufsdirhash_newblk(inode* dp, int offset)
{
    with_hash(dp, [block = offset / UFS_DIRBLKSIZ](dirhash* dh) {
        if (block != dh->blocks || block >= dh->capacity)
            return false;
        dh->block_free[dh->blocks++] = EMPTY_BLOCK;
        if (dh->first_free[TOP_CLASS] < 0)
            dh->first_free[TOP_CLASS] = block;
        return true;
    });
}

void ufsdirhash_dirtrunc(inode* dp, int offset)
{
    with_hash(dp, [blocks = howmany(offset, UFS_DIRBLKSIZ)](dirhash* dh) {
        if (blocks < dh->capacity / 8 && dh->arrays > 1) // far too big now
            return false;
        if (dh->first_free[TOP_CLASS] >= blocks)
            dh->first_free[TOP_CLASS] = -1;
        for (; dh->blocks > blocks; dh->blocks--)
            if (dh->block_free[dh->blocks - 1] != EMPTY_BLOCK)
                return inconsistent("ufsdirhash_dirtrunc: blocks in use");
        for (int first : dh->first_free)
            if (first >= blocks)
                return inconsistent("ufsdirhash_dirtrunc: first free corrupt");
        return true;
    });
}

static bool block_agrees(dirhash* dh, direct* entries, int offset)
{
    const int block = offset / UFS_DIRBLKSIZ;
    if (offset != dirblock_start(offset) || block >= dh->blocks)
        return inconsistent("ufsdirhash_checkblock: bad offset");

    int at = 0, free_bytes = UFS_DIRBLKSIZ;
    for (; at <= UFS_DIRBLKSIZ - DIRECT_MIN_SIZE; at += entries->at(at)->d_reclen) {
        const direct* ep = entries->at(at);
        if (!direct_fits(ep, at, true))
            return inconsistent("ufsdirhash_checkblock: bad dir");
        if (ep->d_fileno != 0 && ufsdirhash_findslot(dh, ep, offset + at) < 0)
            return false;
        free_bytes -= ep->used(true);
    }
    if (at != UFS_DIRBLKSIZ)
        return inconsistent("ufsdirhash_checkblock: bad dir end");
    if (dh->block_free[block] * DIRECT_ALIGN != free_bytes)
        return inconsistent("ufsdirhash_checkblock: bad free count");
    for (int size_class = 0; size_class <= TOP_CLASS; size_class++)
        if (dh->first_free[size_class] == block && size_class != dh->class_of(block))
            return inconsistent("ufsdirhash_checkblock: bad first-free");
    return dh->first_free[dh->class_of(block)] >= 0 ||
           inconsistent("ufsdirhash_checkblock: missing first-free entry");
}

void ufsdirhash_checkblock(inode* dp, direct* block, int offset)
{
    if (ufs_dirhashcheck)
        with_hash(dp, [=](dirhash* dh) { return block_agrees(dh, block, offset); });
}

void ufsdirhash_init()
{
    constexpr size_t MEMORY_SHARE = 64, WORTHWHILE = 2 << 20, ENOUGH = 32 << 20;
    if (const size_t share = physmem * (PAGE_SIZE / MEMORY_SHARE);
        ufs_dirhashmaxmem == 0 && share >= WORTHWHILE)
        ufs_dirhashmaxmem = min(share, ENOUGH);
    mutex_init(&ufsdirhash_lock, MUTEX_DEFAULT, IPL_NONE);
    ufsdirhashblk_cache.init("dirhashblk");
    ufsdirhash_cache.init("dirhash");
}

void ufsdirhash_done()
{
    pool_cache_bootstrap_destroy(&ufsdirhashblk_cache);
    pool_cache_bootstrap_destroy(&ufsdirhash_cache);
    mutex_destroy(&ufsdirhash_lock);
}

SYSCTL_SETUP(ufsdirhash_sysctl_init)
{
    constexpr sysctl_options writable = {.flags = SYSCTL_F_READWRITE};
    const sysctl_dir dir = sysctl_dir(log, {CTL_VFS}).node("ufs", "ufs").node("dirhash", "dirhash");
    dir.value("minblocks", "minimum hashed directory size in blocks", &ufs_dirhashminblks, writable);
    dir.value("maxmem", "maximum dirhash memory usage", &ufs_dirhashmaxmem, writable);
    dir.value("memused", "current dirhash memory usage", &ufs_dirhashmem);
    dir.value("docheck", "enable extra sanity checks", &ufs_dirhashcheck, writable);
}
