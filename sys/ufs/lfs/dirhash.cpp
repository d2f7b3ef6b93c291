// Slots hold entry offsets in open-addressed probe chains; a table of free space per 512-byte block, with
// the lowest block of each class of free space, finds room without reading the directory. All hashes share
// one memory budget, and the least used give their tables up when a new one needs the room.
#include "ufs/lfs/dirhash.h"

#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/sched/sched.h"
#include "kern/sysctl/sysctl.h"
#include "lib/atomic.h"
#include "lib/list.h"
#include "lib/string.h"
#include "ufs/ufs/buffer.h"
#include "ufs/ufs/dirhash_steps.h"

// Free space is counted in 4-byte units. Blocks with room for any entry share the highest class.
static constexpr int UNIT = 4;
// 512 / 4 = 128 units, the count of a wholly free block, which still fits the one-byte table
// entries.
static constexpr int EMPTY_BLOCK = LFS_DIRBLKSIZ / UNIT;
// Class 68 stands for 272 bytes or more. The longest name takes 256 bytes besides its header, so a
// header of up to 16 bytes still fits.
static constexpr int TOP_CLASS = 68;

// A slot holds an entry's offset, or one of these. A deleted slot keeps a probe chain together.
static constexpr int32_t SLOT_EMPTY = -1, SLOT_DELETED = -2;
// The score rises by one with each lookup, up to the maximum, and falls by one each time another
// hash wants the tables.
static constexpr int FIRST_SCORE = 8, MAX_SCORE = 64;

struct slot_block {
    static constexpr unsigned SLOTS = 256;
    int32_t slots[SLOTS];
};

// The record belongs to the inode and outlives its tables: recycling takes only the tables, and
// the record goes when its directory next uses it.
struct ulfsdirhash {
    mutex dh_lock;                       // guards all but the link, against recycling
    slot_block** dh_arrays;              // null once recycled
    int dh_narrays, dh_nslots, dh_nused; // deleted slots count as used
    uint8_t* dh_blkfree;                 // by directory block
    int dh_nblk;                         // entries of that table
    int dh_arraysbytes, dh_blkfreebytes; // what the two tables take, as charged
    int dh_dirblks;                      // blocks of the directory
    // The lowest block with exactly that many free units, or -1 if there is none.
    int dh_firstfree[TOP_CLASS + 1];
    // True while lookups find names in directory order. dh_seqoff is where the next one is then
    // expected.
    bool dh_seqmode;
    int dh_seqoff;
    int dh_score;
    bool dh_onlist; // this and the link: ulfsdirhash_lock
    list_link<ulfsdirhash> dh_lru;

    int32_t& slot(int index)
    {
        // Index 300 is slot 44 of the second array.
        return dh_arrays[index / slot_block::SLOTS]->slots[index % slot_block::SLOTS];
    }
    int after(int index) const { return index + 1 < dh_nslots ? index + 1 : 0; }
    int before(int index) const { return (index > 0 ? index : dh_nslots) - 1; }
    int class_of(int block) const { return min<int>(dh_blkfree[block], TOP_CLASS); }
    int table_cost() const { return dh_narrays * int(sizeof(slot_block)) + dh_arraysbytes + dh_blkfreebytes; }
};

static mutex ulfsdirhash_lock;                                   // taken before a record's lock
static list<ulfsdirhash, &ulfsdirhash::dh_lru> ulfsdirhash_list; // least useful first
static object_cache<ulfsdirhash> ulfsdirhash_cache{};
static object_cache<slot_block> ulfsdirhashblk_cache{};

static int ulfs_dirhashminblks = 5;
// Hashing stays off while this is 0.
static int ulfs_dirhashmaxmem;
static int ulfs_dirhashmem;
static int ulfs_dirhashcheck;

static int entry_size(const lfs* fs, int namlen) { return fs->dirheader_size() + ((namlen + 4) & ~3); }
static int entry_used(const lfs* fs, const ulfs_entry& e)
{
    return e.ino != 0 ? entry_size(fs, e.namlen) : 0;
}

// The record's own address is mixed in after the name, so a slot number means something only for
// this hash and its current dh_nslots.
static int home_slot(const ulfsdirhash* dh, const char* name, int length)
{
    constexpr uint32_t MULTIPLIER = 257;
    uint32_t hash = 5381;
    auto mix = [&hash](const void* bytes, size_t count) {
        for (size_t i = 0; i < count; i++)
            hash = hash * MULTIPLIER + static_cast<const uint8_t*>(bytes)[i];
        hash *= MULTIPLIER;
    };
    mix(name, length);
    mix(&dh, sizeof dh);
    return int(hash % uint32_t(dh->dh_nslots));
}

static int find_offset(ulfsdirhash* dh, int index, int offset)
{
    return dirhash_find_offset(dh, index, offset, SLOT_EMPTY);
}

// The byte count is signed: negative when an entry takes space, positive when it gives space back.
// Taking 16 bytes lowers the block by 4 units.
static void ulfsdirhash_adjfree(ulfsdirhash* dh, int offset, int bytes)
{
    dirhash_adjust_free(dh, dh->dh_blkfree, dh->dh_firstfree, dh->dh_dirblks, offset / LFS_DIRBLKSIZ,
                        bytes / UNIT);
}

static void insert(const lfs* fs, ulfsdirhash* dh, const ulfs_entry& e, int offset)
{
    int index = home_slot(dh, e.name, e.namlen);
    // Both empty and deleted slots can be reused. A table built from a directory has about one and
    // a half slots for each entry that could fit, so the loop finds one.
    while (dh->slot(index) >= 0)
        index = dh->after(index);
    // A deleted slot is already counted as used.
    dh->dh_nused += dh->slot(index) == SLOT_EMPTY;
    dh->slot(index) = offset;
    ulfsdirhash_adjfree(dh, offset, -entry_size(fs, e.namlen));
}

// Also for tables that were only partly allocated.
static void free_tables(ulfsdirhash* dh)
{
    // allocate_tables fills the arrays in order, so the first null marks the end of a partial
    // allocation.
    for (int i = 0; dh->dh_arrays && i < dh->dh_narrays && dh->dh_arrays[i]; i++)
        ulfsdirhashblk_cache.put(dh->dh_arrays[i]);
    kmem_delete_array(std::exchange(dh->dh_arrays, nullptr), dh->dh_narrays);
    kmem_delete_array(std::exchange(dh->dh_blkfree, nullptr), dh->dh_nblk);
    // The cost is computed from the counts cleared below, so it must come first. Once they are
    // zero, a second call for a recycled record gives nothing back twice.
    atomic_add_int(&ulfs_dirhashmem, -dh->table_cost());
    dh->dh_narrays = dh->dh_nblk = dh->dh_arraysbytes = dh->dh_blkfreebytes = 0;
}

void ulfsdirhash_free(ulfs_inode* dp)
{
    ulfsdirhash* dh = std::exchange(dp->i_dirhash, nullptr);
    if (!dh)
        return;
    {
        mutex_guard held(ulfsdirhash_lock);
        // Recycling finds records through the list while holding this lock, so once the record is
        // off the list nothing else reaches its tables. A recycled record is already off.
        if (dh->dh_onlist)
            ulfsdirhash_list.remove(dh);
    }
    free_tables(dh);
    mutex_destroy(&dh->dh_lock);
    ulfsdirhash_cache.put(dh);
    // The record's own size was charged along with the tables but is not part of table_cost().
    atomic_add_int(&ulfs_dirhashmem, -int(sizeof(ulfsdirhash)));
}

// Runs `action` on the directory's hash, locked, if it has one. A result of false drops the hash.
template <typename Action>
static void with_hash(ulfs_inode* dp, Action action)
{
    ulfsdirhash* dh = dp->i_dirhash;
    if (!dh)
        return;
    mutex_enter(&dh->dh_lock);
    // Null arrays mean the tables were recycled. The action is then skipped and the bare record is
    // dropped as well.
    const bool keep = dh->dh_arrays && action(dh);
    // Unlocked before the drop, because ulfsdirhash_free takes the list lock, which comes before
    // this one, and then destroys this mutex.
    mutex_exit(&dh->dh_lock);
    if (!keep)
        ulfsdirhash_free(dp);
}

// The hash and the directory disagree: the hash's own invariant is broken.
[[noreturn]] static void inconsistent(const char* message) { panic("%s", message); }

// Takes the tables of the least useful hashes until `wanted` more bytes fit, or one is still worth keeping.
static bool charge_memory(int wanted)
{
    for (;;) {
        // Adding first and testing the result keeps two callers from both claiming the last free
        // bytes. A charge that does not fit is taken back.
        if (atomic_add_int_nv(&ulfs_dirhashmem, wanted) <= ulfs_dirhashmaxmem)
            return true;
        atomic_add_int(&ulfs_dirhashmem, -wanted);
        // One hash may not claim more than half the budget, and a refusal here costs the others
        // nothing.
        if (wanted > ulfs_dirhashmaxmem / 2)
            return false;
        mutex_guard held(ulfsdirhash_lock);
        while (ulfs_dirhashmem + wanted > ulfs_dirhashmaxmem) {
            ulfsdirhash* dh = ulfsdirhash_list.first();
            if (!dh)
                return false;
            mutex_guard record(dh->dh_lock);
            // Each attempt costs the first hash a point. One with score 8 survives seven attempts
            // and loses its tables at the eighth, unless lookups raise the score in between.
            if (--dh->dh_score > 0)
                return false;
            ulfsdirhash_list.remove(dh);
            dh->dh_onlist = false;
            // The inode still points at the record, so only the tables go. The outer loop then
            // charges again, since another caller may have taken the room.
            free_tables(dh);
        }
    }
}

// A failure may leave the tables half built. The caller must then free the hash, which copes with
// that.
static bool allocate_tables(ulfsdirhash* dh)
{
    dh->dh_arrays = kmem_new_array<slot_block*>(dh->dh_narrays, KM_NOSLEEP);
    dh->dh_blkfree = kmem_new_array<uint8_t>(dh->dh_nblk, KM_NOSLEEP);
    if (!dh->dh_arrays || !dh->dh_blkfree)
        return false;
    for (int i = 0; i < dh->dh_narrays; i++) {
        if (!(dh->dh_arrays[i] = ulfsdirhashblk_cache.get(PR_NOWAIT)))
            return false;
        for (int32_t& slot : dh->dh_arrays[i]->slots)
            slot = SLOT_EMPTY;
    }
    // Every block starts out wholly free, the spare ones included. read_entries then subtracts
    // each live entry.
    memset(dh->dh_blkfree, EMPTY_BLOCK, dh->dh_nblk);
    for (int& first : dh->dh_firstfree)
        first = -1;
    // All blocks are in the top class at this point, so the lowest of them is 0.
    dh->dh_firstfree[TOP_CLASS] = 0;
    return true;
}

static ulfsdirhash* new_hash(const lfs* fs, int size)
{
    ulfsdirhash* dh = ulfsdirhash_cache.create(PR_NOWAIT);
    if (!dh)
        return nullptr;
    // Three slots for every two of the shortest entries that fit, rounded up to whole arrays. If
    // such an entry takes 12 bytes, a directory of 2560 bytes has room for 213, which gives 320
    // slots and so two arrays, 512 slots.
    const int slots = (size / entry_size(fs, 1) * 3 + 1) / 2;
    dh->dh_narrays = howmany(slots, int(slot_block::SLOTS));
    dh->dh_nslots = dh->dh_narrays * slot_block::SLOTS;
    dh->dh_dirblks = howmany(size, int(LFS_DIRBLKSIZ));
    // Half as many entries again as there are blocks, so the directory can grow before the table
    // is outgrown: 5 blocks get 8.
    dh->dh_nblk = (dh->dh_dirblks * 3 + 1) / 2;
    dh->dh_arraysbytes = dh->dh_narrays * int(sizeof(slot_block*));
    dh->dh_blkfreebytes = dh->dh_nblk * int(sizeof(uint8_t));
    dh->dh_score = FIRST_SCORE;
    // The memory is charged before any table is allocated, and free_tables later returns the same
    // sum.
    if (!charge_memory(int(sizeof(ulfsdirhash)) + dh->table_cost())) {
        ulfsdirhash_cache.put(dh);
        return nullptr;
    }
    mutex_init(&dh->dh_lock, MUTEX_DEFAULT, IPL_NONE);
    return dh;
}

// The 512-byte directory block that holds `offset`.
static const char* dirblock_at(ulfs_inode* dp, held_buf& block, int offset)
{
    const lfs* fs = dp->i_lfs;
    const int64_t lbn = fs->lbn_of(offset);
    // A buffer from an earlier call is reused while it covers the offset. The returned pointer is
    // good only as long as the caller holds that buffer.
    if (!block || block->b_lblkno != lbn)
        if (ulfs_blkatoff(dp, lbn, block.out()) != 0)
            return nullptr;
    const int in_block = offset - int(fs->lbn_to_byte(lbn));
    if (in_block >= block->b_bcount)
        return nullptr;
    return block.at<char>(in_block - in_block % LFS_DIRBLKSIZ);
}

static bool read_entries(ulfs_inode* dp, ulfsdirhash* dh)
{
    held_buf block;
    const int size = int(dp->i_size);
    for (int offset = 0; offset < size;) {
        const char* dirblock = dirblock_at(dp, block, offset);
        ulfs_entry e;
        // One unreadable entry abandons the whole build. A hash with gaps would report existing
        // names as absent.
        if (!dirblock || !ulfs_read_entry(dp->i_lfs, dirblock, offset % LFS_DIRBLKSIZ, &e) || e.reclen == 0)
            return false;
        if (e.ino != 0)
            insert(dp->i_lfs, dh, e, offset);
        offset += e.reclen;
        preempt_point();
    }
    return true;
}

// Returns 0 when the hash can be used and -1 when the caller has to scan the directory.
int ulfsdirhash_build(ulfs_inode* dp)
{
    const bool large = dp->i_size >= uint64_t(ulfs_dirhashminblks) * LFS_DIRBLKSIZ && dp->i_size > 0;
    if (dp->i_dirhash) {
        // The limits are compared at every call, so lowering maxmem below current use drops a
        // directory's hash at its next lookup. A hash that lost its tables is freed and built
        // anew.
        const bool wanted = large && ulfs_dirhashmem <= ulfs_dirhashmaxmem;
        if (wanted && dp->i_dirhash->dh_arrays)
            return 0;
        ulfsdirhash_free(dp);
        if (!wanted)
            return -1;
    }
    if (!large || ulfs_dirhashmaxmem <= 0 || dp->i_lfs->lfs_ulfs_maxsymlinklen <= 0 || dp->i_nlink == 0)
        return -1;

    // Nobody else can find the record before it is listed.
    ulfsdirhash* dh = dp->i_dirhash = new_hash(dp->i_lfs, int(dp->i_size));
    if (!dh || !allocate_tables(dh) || !read_entries(dp, dh)) {
        ulfsdirhash_free(dp);
        return -1;
    }
    mutex_guard held(ulfsdirhash_lock);
    // The end of the list is the place furthest from recycling.
    ulfsdirhash_list.push_back(dh);
    dh->dh_onlist = true;
    return 0;
}

// Moves a hash one place away from recycling if it is used as much as its successor.
static void promote(ulfsdirhash* dh)
{
    // A look without the lock spares most of the cost when the hash is already last. Its place is
    // checked again once the lock is held.
    if (!dh || !ulfsdirhash_list.next(dh))
        return;
    mutex_guard held(ulfsdirhash_lock);
    ulfsdirhash* next = dh->dh_onlist ? ulfsdirhash_list.next(dh) : nullptr;
    if (next && dh->dh_arrays && dh->dh_score >= next->dh_score) {
        ulfsdirhash_list.remove(dh);
        ulfsdirhash_list.insert_after(next, dh);
    }
}

// 0 if the entry at `offset` has the name, ENOENT if it has another, EJUSTRETURN when it cannot tell.
static int examine(ulfs_inode* dp, held_buf& block, int offset, const char* name, int length,
                   ulfsdirhash_match* match)
{
    if (offset < 0 || uint64_t(offset) >= dp->i_size)
        inconsistent("ulfsdirhash_lookup: bad offset in hash array");
    const lfs* fs = dp->i_lfs;
    const char* dirblock = dirblock_at(dp, block, offset);
    ulfs_entry e;
    // A bad block is no proof that the name is absent, so the answer is left open.
    if (!dirblock || !ulfs_read_entry(fs, dirblock, offset % LFS_DIRBLKSIZ, &e) || e.reclen == 0)
        return EJUSTRETURN;
    // Different names can share a probe chain, so the name in the directory decides.
    if (e.ino == 0 || e.namlen != length || memcmp(e.name, name, length) != 0)
        return ENOENT;
    int previous = offset - offset % LFS_DIRBLKSIZ;
    for (int at = previous; at < offset;) {
        ulfs_entry other;
        if (!ulfs_read_entry(fs, dirblock, at % LFS_DIRBLKSIZ, &other) || other.reclen == 0)
            return EJUSTRETURN;
        // For records at 0, 12 and 36 in a block and a target at 36, previous becomes 0, then 12,
        // and the walk stops with at equal to 36. Stepping over the target means that the records
        // do not line up.
        previous = std::exchange(at, at + other.reclen);
        if (at > offset)
            return EJUSTRETURN;
    }
    *match = {offset, previous, e};
    return 0;
}

int ulfsdirhash_lookup(ulfs_inode* dp, const char* name, int length, ulfsdirhash_match* match)
{
    int result = EJUSTRETURN;
    // Done before the record is locked, because promote takes the list lock.
    promote(dp->i_dirhash);
    with_hash(dp, [&](ulfsdirhash* dh) {
        dh->dh_score = min(dh->dh_score + 1, MAX_SCORE);
        // match.entry.name points into this buffer, so it must not be used after the lookup
        // returns.
        held_buf block;
        const int home = home_slot(dh, name, length);
        result = ENOENT;
        // Tries the expected entry first, but only if its offset is in this name's chain;
        // otherwise it cannot be the name.
        if (dh->dh_seqmode && find_offset(dh, home, dh->dh_seqoff) >= 0)
            result = examine(dp, block, dh->dh_seqoff, name, length, match);
        // A deleted slot is passed over and only an empty one ends the chain, which proves that
        // the name is absent.
        for (int index = home; result == ENOENT && dh->slot(index) != SLOT_EMPTY; index = dh->after(index))
            if (dh->slot(index) != SLOT_DELETED)
                result = examine(dp, block, dh->slot(index), name, length, match);
        // Compares with the old dh_seqoff, so it must come before the update below.
        dh->dh_seqmode = result == 0 && match->offset == dh->dh_seqoff;
        // Where the next entry begins if this one has no spare room: 16 bytes found at 1024 give
        // 1040.
        if (result == 0)
            dh->dh_seqoff = match->offset + entry_size(dp->i_lfs, length);
        // An undecided lookup drops the hash, and the caller scans instead.
        return result != EJUSTRETURN;
    });
    return result;
}

int ulfsdirhash_findfree(ulfs_inode* dp, int needed, int* slot_size)
{
    int result = -1;
    with_hash(dp, [&](ulfsdirhash* dh) {
        int block = -1;
        // 20 bytes need class 5, and the search goes upwards from there. A block's class counts
        // all its free space, which may be spread over several records.
        for (int size_class = howmany(needed, UNIT); block < 0 && size_class <= TOP_CLASS; size_class++)
            block = dh->dh_firstfree[size_class];
        if (block < 0)
            return true;
        held_buf buffer;
        const int start = block * LFS_DIRBLKSIZ;
        const char* dirblock = dirblock_at(dp, buffer, start);
        if (!dirblock)
            return false;
        int first = -1, gathered = 0;
        for (int at = 0; at < int(LFS_DIRBLKSIZ);) {
            ulfs_entry e;
            if (!ulfs_read_entry(dp->i_lfs, dirblock, at, &e) || e.reclen == 0)
                return false;
            const int room = e.reclen - entry_used(dp->i_lfs, e);
            if (first < 0 && room > 0)
                first = at;
            // Counting starts at the first record with room, and the slot runs to the end of the
            // record that completes the sum.
            if (first >= 0)
                gathered += room;
            at += e.reclen;
            if (first >= 0 && gathered >= needed) {
                result = start + first;
                *slot_size = at - first;
                return true;
            }
        }
        // The free-space table promised enough room in this block, so running out of records means
        // that the table is wrong.
        inconsistent("ulfsdirhash_findfree: free mismatch");
    });
    return result;
}

int ulfsdirhash_enduseful(ulfs_inode* dp)
{
    int result = -1;
    with_hash(dp, [&](ulfsdirhash* dh) {
        int blocks = dh->dh_dirblks;
        // Steps back over wholly free blocks at the end: if the last two of 8 are free, the result
        // is 6 * 512 = 3072. If the last block is in use, the result stays -1.
        while (blocks > 0 && dh->dh_blkfree[blocks - 1] == EMPTY_BLOCK)
            blocks--;
        if (blocks < dh->dh_dirblks)
            result = blocks * LFS_DIRBLKSIZ;
        return true;
    });
    return result;
}

// A hash that is three quarters full is dropped, to be built again larger.
void ulfsdirhash_add(ulfs_inode* dp, const ulfs_entry& e, int offset)
{
    with_hash(dp, [&](ulfsdirhash* dh) {
        // The limit also keeps empty slots in the table, without which the probe loops would not
        // end. With 256 slots an add is refused once 192 are used.
        if (dh->dh_nused >= dh->dh_nslots / 4 * 3)
            return false;
        int index = home_slot(dh, e.name, e.namlen);
        while (dh->slot(index) >= 0)
            index = dh->after(index);
        dh->dh_nused += dh->slot(index) == SLOT_EMPTY;
        dh->slot(index) = offset;
        ulfsdirhash_adjfree(dh, offset, -entry_size(dp->i_lfs, e.namlen));
        return true;
    });
}

// The caller vouches that the entry is hashed at this offset, so its absence is a panic and not an
// error code.
static int findslot(ulfsdirhash* dh, const ulfs_entry& e, int offset)
{
    const int index = find_offset(dh, home_slot(dh, e.name, e.namlen), offset);
    if (index < 0)
        panic("ulfsdirhash_findslot: '%.*s' not found", int(e.namlen), e.name);
    return index;
}

void ulfsdirhash_remove(ulfs_inode* dp, const ulfs_entry& e, int offset)
{
    with_hash(dp, [&](ulfsdirhash* dh) {
        int index = findslot(dh, e, offset);
        dh->slot(index) = SLOT_DELETED;
        // Deleted slots at the end of a chain hold nothing together.
        while (dh->slot(index) == SLOT_DELETED)
            index = dh->after(index);
        // If slot 7 was just deleted, 6 was deleted earlier and 8 is empty, both 7 and 6 become
        // empty and dh_nused falls by two. If a live slot follows instead, the markers must stay.
        if (dh->slot(index) == SLOT_EMPTY)
            for (index = dh->before(index); dh->slot(index) == SLOT_DELETED; index = dh->before(index)) {
                dh->slot(index) = SLOT_EMPTY;
                dh->dh_nused--;
            }
        ulfsdirhash_adjfree(dh, offset, entry_size(dp->i_lfs, e.namlen));
        return true;
    });
}

// The name and so the chain stay the same, and only the offset is replaced. The free-space table
// is not touched, so both offsets must lie in the same 512-byte block.
void ulfsdirhash_move(ulfs_inode* dp, const ulfs_entry& e, int old_offset, int new_offset)
{
    with_hash(dp, [&](ulfsdirhash* dh) {
        dh->slot(findslot(dh, e, old_offset)) = new_offset;
        return true;
    });
}

void ulfsdirhash_newblk(ulfs_inode* dp, int offset)
{
    with_hash(dp, [block = offset / int(LFS_DIRBLKSIZ)](ulfsdirhash* dh) {
        // The spare entries are used up. The hash is dropped, and a later build sizes the table
        // anew.
        if (block >= dh->dh_nblk)
            return false;
        dh->dh_dirblks = block + 1;
        dh->dh_blkfree[block] = EMPTY_BLOCK;
        // The block is added at the end, so it is the lowest of its class only if there was no
        // other.
        if (dh->dh_firstfree[TOP_CLASS] < 0)
            dh->dh_firstfree[TOP_CLASS] = block;
        return true;
    });
}

void ulfsdirhash_dirtrunc(ulfs_inode* dp, int offset)
{
    // Rounded up, so a block that is partly kept stays: offset 1025 keeps three blocks.
    with_hash(dp, [block = howmany(offset, int(LFS_DIRBLKSIZ))](ulfsdirhash* dh) {
        // After shrinking below an eighth of its table, a hash with more than one slot array is
        // dropped, not kept at its old size.
        if (block < dh->dh_nblk / 8 && dh->dh_narrays > 1)
            return false;
        // If the lowest block of the top class is cut off, every other one in that class lies
        // higher and is cut off too.
        if (dh->dh_firstfree[TOP_CLASS] >= block)
            dh->dh_firstfree[TOP_CLASS] = -1;
        for (int i = block; i < dh->dh_dirblks; i++)
            if (dh->dh_blkfree[i] != EMPTY_BLOCK)
                inconsistent("ulfsdirhash_dirtrunc: blocks in use");
        for (int first : dh->dh_firstfree)
            if (first >= block)
                inconsistent("ulfsdirhash_dirtrunc: first free corrupt");
        dh->dh_dirblks = block;
        return true;
    });
}

// Compares the hash with the contents of one directory block and panics at any difference. The
// entries must already be hashed as the block shows them.
void ulfsdirhash_checkblock(ulfs_inode* dp, const char* dirblock, int offset)
{
    if (!ulfs_dirhashcheck)
        return;
    with_hash(dp, [&](ulfsdirhash* dh) {
        const lfs* fs = dp->i_lfs;
        const int block = offset / LFS_DIRBLKSIZ;
        if (offset % LFS_DIRBLKSIZ != 0 || block >= dh->dh_dirblks)
            inconsistent("ulfsdirhash_checkblock: bad offset");
        int at = 0, free_bytes = 0;
        while (at < int(LFS_DIRBLKSIZ)) {
            ulfs_entry e;
            if (!ulfs_read_entry(fs, dirblock, at, &e) || e.reclen == 0)
                inconsistent("ulfsdirhash_checkblock: bad dir");
            if (e.ino != 0 && find_offset(dh, home_slot(dh, e.name, e.namlen), offset + at) < 0)
                inconsistent("ulfsdirhash_checkblock: bad dir");
            free_bytes += e.reclen - entry_used(fs, e);
            at += e.reclen;
        }
        if (at != int(LFS_DIRBLKSIZ))
            inconsistent("ulfsdirhash_checkblock: bad dir end");
        if (dh->dh_blkfree[block] * UNIT != free_bytes)
            inconsistent("ulfsdirhash_checkblock: bad free count");
        // The block may be listed as the lowest only under its own class, and that class must list
        // some block, since this one belongs to it.
        for (int size_class = 0; size_class <= TOP_CLASS; size_class++)
            if (dh->dh_firstfree[size_class] == block && size_class != dh->class_of(block))
                inconsistent("ulfsdirhash_checkblock: bad first-free");
        if (dh->dh_firstfree[dh->class_of(block)] < 0)
            inconsistent("ulfsdirhash_checkblock: missing first-free entry");
        return true;
    });
}

// The nodes under vfs.ulfs.dirhash live as long as the hashing does.
static constinit sysctllog* ulfsdirhash_sysctl_log = nullptr;

static void ulfsdirhash_sysctl_init()
{
    // Only memused is left read-only. The other values are read where they are used, so a change
    // works without a restart.
    constexpr sysctl_options writable = {.flags = SYSCTL_F_READWRITE};
    const sysctl_dir dir =
        sysctl_dir(&ulfsdirhash_sysctl_log, {CTL_VFS}).node("ulfs", "ulfs").node("dirhash", "dirhash");
    dir.value("minblocks", "minimum hashed directory size in blocks", &ulfs_dirhashminblks, writable);
    dir.value("maxmem", "maximum dirhash memory usage", &ulfs_dirhashmaxmem, writable);
    dir.value("memused", "current dirhash memory usage", &ulfs_dirhashmem);
    dir.value("docheck", "enable extra sanity checks", &ulfs_dirhashcheck, writable);
}

void ulfsdirhash_init()
{
    constexpr uint64_t WORTHWHILE = 128 << 20, ENOUGH = 32 << 20;
    constexpr unsigned SHARE = 64;
    const uint64_t memory = uint64_t(physmem) * PAGE_SIZE;
    // A limit that is already set is kept. With 256 MB of memory the share is 4 MB, from 2 GB up
    // it is 32 MB, and below 128 MB the limit stays 0 and no hash is built.
    if (ulfs_dirhashmaxmem == 0 && memory >= WORTHWHILE)
        ulfs_dirhashmaxmem = int(min(memory / SHARE, ENOUGH));
    mutex_init(&ulfsdirhash_lock, MUTEX_DEFAULT, IPL_NONE);
    ulfsdirhashblk_cache.init("dirhashblk");
    ulfsdirhash_cache.init("dirhash");
    ulfsdirhash_sysctl_init();
}

// Every hash must have been freed before this, as the caches that hold the records and slot arrays
// are destroyed.
void ulfsdirhash_done()
{
    sysctl_teardown(&ulfsdirhash_sysctl_log);
    pool_cache_bootstrap_destroy(&ulfsdirhashblk_cache);
    pool_cache_bootstrap_destroy(&ulfsdirhash_cache);
    mutex_destroy(&ulfsdirhash_lock);
}
