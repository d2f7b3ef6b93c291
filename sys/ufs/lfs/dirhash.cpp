// The hash of a large directory is the table FFS's directories use; what is LFS's own is the reading of its
// entries, whose header is 8 or 12 bytes by the volume's format, and its tunables under vfs.ulfs.dirhash.
#include "ufs/lfs/dirhash.h"

#include "kern/sched/sched.h"
#include "kern/sysctl/sysctl.h"
#include "ufs/ufs/buffer.h"
#include "ufs/ufs/dirhash_table.h"

static constexpr int MAX_SCORE = 64;
// 272 bytes, which no entry of either format exceeds.
static constexpr int TOP_CLASS = 68;
static_assert(LFS_DIRBLKSIZ == DIRHASH_BLOCK_SIZE && TOP_CLASS < DIRHASH_MOST_CLASSES);

static constinit dirhash_budget ulfsdirhash_budget = {
    .name = "ulfsdirhash",
    .top_class = TOP_CLASS,
    .record_cost = sizeof(dirhash_table),
    .minblks = 5,
};

static int entry_size(const lfs* fs, int namlen) { return fs->dirheader_size() + ((namlen + 4) & ~3); }
static int entry_used(const lfs* fs, const ulfs_entry& e)
{
    return e.ino != 0 ? entry_size(fs, e.namlen) : 0;
}

void ulfsdirhash_free(ulfs_inode* dp)
{
    dirhash_destroy(ulfsdirhash_budget, std::exchange(dp->i_dirhash, nullptr));
}

template <typename Action>
static void with_hash(ulfs_inode* dp, Action action)
{
    dirhash_with(ulfsdirhash_budget, dp->i_dirhash, action);
}

// The 512-byte directory block that holds `offset`.
static const char* dirblock_at(ulfs_inode* dp, held_buf& block, int offset)
{
    const lfs* fs = dp->i_lfs;
    const int64_t lbn = fs->lbn_of(offset);
    if (!block || block->b_lblkno != lbn)
        if (ulfs_blkatoff(dp, lbn, block.out()) != 0)
            return nullptr;
    const int in_block = offset - int(fs->lbn_to_byte(lbn));
    if (in_block >= block->b_bcount)
        return nullptr;
    return block.at<char>(in_block - in_block % LFS_DIRBLKSIZ);
}

static bool read_entries(ulfs_inode* dp, dirhash_table* dh)
{
    held_buf block;
    const int size = int(dp->i_size);
    for (int offset = 0; offset < size;) {
        const char* dirblock = dirblock_at(dp, block, offset);
        ulfs_entry e;
        if (!dirblock || !ulfs_read_entry(dp->i_lfs, dirblock, offset % LFS_DIRBLKSIZ, &e) || e.reclen == 0)
            return false;
        if (e.ino != 0)
            dirhash_insert(dh, e.name, e.namlen, offset, entry_size(dp->i_lfs, e.namlen));
        offset += e.reclen;
        preempt_point();
    }
    return true;
}

int ulfsdirhash_build(ulfs_inode* dp)
{
    dirhash_budget& budget = ulfsdirhash_budget;
    const bool large = dirhash_deserved(budget, int64_t(dp->i_size));
    if (dp->i_dirhash) {
        const bool wanted = large && budget.mem <= budget.maxmem;
        if (wanted && dp->i_dirhash->hash)
            return 0;
        ulfsdirhash_free(dp);
        if (!wanted)
            return -1;
    }
    if (!large || budget.maxmem <= 0 || dp->i_lfs->lfs_ulfs_maxsymlinklen <= 0 || dp->i_nlink == 0)
        return -1;

    dirhash_table* dh = dp->i_dirhash = dirhash_create(budget, int(dp->i_size), entry_size(dp->i_lfs, 1));
    if (!dh || !read_entries(dp, dh)) {
        ulfsdirhash_free(dp);
        return -1;
    }
    dirhash_listed(budget, dh);
    return 0;
}

// 0 if the entry at `offset` has the name, ENOENT if it has another, EJUSTRETURN when it cannot tell.
static int examine(ulfs_inode* dp, held_buf& block, int offset, const char* name, int length,
                   ulfsdirhash_match* match)
{
    if (offset < 0 || uint64_t(offset) >= dp->i_size) {
        dirhash_inconsistent(ulfsdirhash_budget, "lookup: bad offset in hash array");
        return EJUSTRETURN;
    }
    const lfs* fs = dp->i_lfs;
    const char* dirblock = dirblock_at(dp, block, offset);
    ulfs_entry e;
    if (!dirblock || !ulfs_read_entry(fs, dirblock, offset % LFS_DIRBLKSIZ, &e) || e.reclen == 0)
        return EJUSTRETURN;
    if (e.ino == 0 || e.namlen != length || memcmp(e.name, name, length) != 0)
        return ENOENT;
    int previous = offset - offset % LFS_DIRBLKSIZ;
    for (int at = previous; at < offset;) {
        ulfs_entry other;
        if (!ulfs_read_entry(fs, dirblock, at % LFS_DIRBLKSIZ, &other) || other.reclen == 0)
            return EJUSTRETURN;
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
    // A search for free space just before may have dropped the hash.
    if (dp->i_dirhash)
        dirhash_promote(ulfsdirhash_budget, dp->i_dirhash);
    with_hash(dp, [&](dirhash_table* dh) {
        dh->score = min(dh->score + 1, MAX_SCORE);
        held_buf block;
        result = dirhash_search(dh, name, length, entry_size(dp->i_lfs, length),
                                [&](int offset) { return examine(dp, block, offset, name, length, match); });
        return result != EJUSTRETURN;
    });
    return result;
}

int ulfsdirhash_findfree(ulfs_inode* dp, int needed, int* slot_size)
{
    int result = -1;
    with_hash(dp, [&](dirhash_table* dh) {
        const int block = dirhash_block_with_room(dh, needed);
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
            if (first >= 0)
                gathered += room;
            at += e.reclen;
            if (first >= 0 && gathered >= needed) {
                result = start + first;
                *slot_size = at - first;
                return true;
            }
        }
        return dirhash_inconsistent(ulfsdirhash_budget, "findfree: free mismatch");
    });
    return result;
}

int ulfsdirhash_enduseful(ulfs_inode* dp)
{
    int result = -1;
    with_hash(dp, [&](dirhash_table* dh) {
        result = dirhash_end_useful(dh);
        return true;
    });
    return result;
}

void ulfsdirhash_add(ulfs_inode* dp, const ulfs_entry& e, int offset)
{
    with_hash(dp, [&](dirhash_table* dh) {
        return dirhash_add(dh, e.name, e.namlen, offset, entry_size(dp->i_lfs, e.namlen));
    });
}

void ulfsdirhash_remove(ulfs_inode* dp, const ulfs_entry& e, int offset)
{
    with_hash(dp, [&](dirhash_table* dh) {
        return dirhash_remove(ulfsdirhash_budget, dh, e.name, e.namlen, offset,
                              entry_size(dp->i_lfs, e.namlen));
    });
}

void ulfsdirhash_move(ulfs_inode* dp, const ulfs_entry& e, int old_offset, int new_offset)
{
    with_hash(dp, [&](dirhash_table* dh) {
        return dirhash_move(ulfsdirhash_budget, dh, e.name, e.namlen, old_offset, new_offset);
    });
}

void ulfsdirhash_newblk(ulfs_inode* dp, int offset)
{
    with_hash(dp, [=](dirhash_table* dh) { return dirhash_new_block(dh, offset); });
}

void ulfsdirhash_dirtrunc(ulfs_inode* dp, int offset)
{
    with_hash(dp, [=](dirhash_table* dh) { return dirhash_truncate(ulfsdirhash_budget, dh, offset); });
}

static bool block_agrees(const lfs* fs, dirhash_table* dh, const char* dirblock, int offset)
{
    const dirhash_budget& budget = ulfsdirhash_budget;
    if (offset % LFS_DIRBLKSIZ != 0 || offset / int(LFS_DIRBLKSIZ) >= dh->blocks)
        return dirhash_inconsistent(budget, "checkblock: bad offset");
    int at = 0, free_bytes = 0;
    while (at < int(LFS_DIRBLKSIZ)) {
        ulfs_entry e;
        if (!ulfs_read_entry(fs, dirblock, at, &e) || e.reclen == 0)
            return dirhash_inconsistent(budget, "checkblock: bad dir");
        if (e.ino != 0 && dirhash_find_slot(budget, dh, e.name, e.namlen, offset + at) < 0)
            return false;
        free_bytes += e.reclen - entry_used(fs, e);
        at += e.reclen;
    }
    if (at != int(LFS_DIRBLKSIZ))
        return dirhash_inconsistent(budget, "checkblock: bad dir end");
    return dirhash_block_agrees(budget, dh, offset, free_bytes);
}

void ulfsdirhash_checkblock(ulfs_inode* dp, const char* dirblock, int offset)
{
    if (ulfsdirhash_budget.check)
        with_hash(dp, [&](dirhash_table* dh) { return block_agrees(dp->i_lfs, dh, dirblock, offset); });
}

// The nodes under vfs.ulfs.dirhash live as long as the hashing does.
static constinit sysctllog* ulfsdirhash_sysctl_log = nullptr;

static void ulfsdirhash_sysctl_init()
{
    constexpr sysctl_options writable = {.flags = SYSCTL_F_READWRITE};
    dirhash_budget& budget = ulfsdirhash_budget;
    const sysctl_dir dir =
        sysctl_dir(&ulfsdirhash_sysctl_log, {CTL_VFS}).node("ulfs", "ulfs").node("dirhash", "dirhash");
    dir.value("minblocks", "minimum hashed directory size in blocks", &budget.minblks, writable);
    dir.value("maxmem", "maximum dirhash memory usage", &budget.maxmem, writable);
    dir.value("memused", "current dirhash memory usage", &budget.mem);
    dir.value("docheck", "enable extra sanity checks", &budget.check, writable);
}

void ulfsdirhash_init()
{
    dirhash_budget_init(ulfsdirhash_budget);
    ulfsdirhash_sysctl_init();
}

void ulfsdirhash_done()
{
    sysctl_teardown(&ulfsdirhash_sysctl_log);
    dirhash_budget_done(ulfsdirhash_budget);
}
