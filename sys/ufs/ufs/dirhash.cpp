#include "ufs/ufs/dirhash.h"

#include "kern/sysctl/sysctl.h"
#include "ufs/ufs/dirhash_table.h"

static constexpr int MAX_SCORE = 64;
static constexpr int RECORD_COST = 344;
static_assert(sizeof(dirhash_table) <= RECORD_COST);

static constinit dirhash_budget ufsdirhash_budget = {
    .name = "ufsdirhash",
    .top_class = direct_size(UFS_MAXNAMLEN + 1) / DIRECT_ALIGN,
    .record_cost = RECORD_COST,
    .minblks = 5,
};
static_assert(UFS_DIRBLKSIZ == DIRHASH_BLOCK_SIZE && DIRECT_ALIGN == DIRHASH_UNIT);
static_assert(direct_size(UFS_MAXNAMLEN + 1) / DIRECT_ALIGN < DIRHASH_MOST_CLASSES);

void ufsdirhash_free(inode* dp) { dirhash_destroy(ufsdirhash_budget, std::exchange(dp->hash, nullptr)); }

template <typename Action>
static void with_hash(inode* dp, Action action)
{
    dirhash_with(ufsdirhash_budget, dp->hash, action);
}

static bool read_entries(inode* dp, dirhash_table* dh)
{
    directory_walk walk(dp, 0, directory_end(dp));
    while (const direct* ep = walk.next())
        if (ep->d_fileno != 0)
            dirhash_insert(dh, ep->d_name, ep->d_namlen, walk.offset(), direct_size(ep->d_namlen));
    return !walk.failed();
}

bool ufsdirhash_build(inode* dp)
{
    dirhash_budget& budget = ufsdirhash_budget;
    const bool large = dirhash_deserved(budget, dp->size);
    if (dp->hash) {
        const bool wanted = large && budget.mem <= budget.maxmem;
        if (wanted && dp->hash->hash)
            return true;
        ufsdirhash_free(dp);
        if (!wanted)
            return false;
    }
    if (!large || budget.maxmem <= 0 || !dp->ump->has_entry_types() || dp->nlink == 0)
        return false;

    dirhash_table* dh = dp->hash = dirhash_create(budget, directory_end(dp), DIRECT_MIN_SIZE);
    if (!dh || !read_entries(dp, dh)) {
        ufsdirhash_free(dp);
        return false;
    }
    dirhash_listed(budget, dh);
    return true;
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
        dirhash_inconsistent(ufsdirhash_budget, "lookup: bad offset in hash array");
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

int ufsdirhash_lookup(inode* dp, const char* name, int length, dirhash_match* match)
{
    int result = EJUSTRETURN;
    dirhash_promote(ufsdirhash_budget, dp->hash);
    with_hash(dp, [&](dirhash_table* dh) {
        dh->score = min(dh->score + 1, MAX_SCORE);
        held_buf block;
        result = dirhash_search(dh, name, length, direct_size(length),
                                [&](int offset) { return examine(dp, block, offset, name, length, match); });
        return result != EJUSTRETURN;
    });
    return result;
}

int ufsdirhash_findfree(inode* dp, int needed, int* region_size)
{
    int result = -1;
    with_hash(dp, [&](dirhash_table* dh) {
        const int block = dirhash_block_with_room(dh, needed);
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
        return !walk.failed() && dirhash_inconsistent(ufsdirhash_budget, "findfree: free mismatch");
    });
    return result;
}

int ufsdirhash_enduseful(inode* dp)
{
    int result = -1;
    with_hash(dp, [&](dirhash_table* dh) {
        result = dirhash_end_useful(dh);
        return true;
    });
    return result;
}

void ufsdirhash_add(inode* dp, const direct* ep, int offset)
{
    with_hash(dp, [=](dirhash_table* dh) {
        return dirhash_add(dh, ep->d_name, ep->d_namlen, offset, direct_size(ep->d_namlen));
    });
}

void ufsdirhash_remove(inode* dp, const direct* ep, int offset)
{
    with_hash(dp, [=](dirhash_table* dh) {
        return dirhash_remove(ufsdirhash_budget, dh, ep->d_name, ep->d_namlen, offset,
                              direct_size(ep->d_namlen));
    });
}

void ufsdirhash_move(inode* dp, const direct* ep, int old_offset, int new_offset)
{
    with_hash(dp, [=](dirhash_table* dh) {
        return dirhash_move(ufsdirhash_budget, dh, ep->d_name, ep->d_namlen, old_offset, new_offset);
    });
}

void ufsdirhash_newblk(inode* dp, int offset)
{
    with_hash(dp, [=](dirhash_table* dh) { return dirhash_new_block(dh, offset); });
}

void ufsdirhash_dirtrunc(inode* dp, int offset)
{
    with_hash(dp, [=](dirhash_table* dh) { return dirhash_truncate(ufsdirhash_budget, dh, offset); });
}

static bool block_agrees(dirhash_table* dh, direct* entries, int offset)
{
    const dirhash_budget& budget = ufsdirhash_budget;
    if (offset != dirblock_start(offset) || offset / UFS_DIRBLKSIZ >= dh->blocks)
        return dirhash_inconsistent(budget, "checkblock: bad offset");

    int at = 0, free_bytes = UFS_DIRBLKSIZ;
    for (; at <= UFS_DIRBLKSIZ - DIRECT_MIN_SIZE; at += entries->at(at)->d_reclen) {
        const direct* ep = entries->at(at);
        if (!direct_fits(ep, at, true))
            return dirhash_inconsistent(budget, "checkblock: bad dir");
        if (ep->d_fileno != 0 && dirhash_find_slot(budget, dh, ep->d_name, ep->d_namlen, offset + at) < 0)
            return false;
        free_bytes -= ep->used(true);
    }
    if (at != UFS_DIRBLKSIZ)
        return dirhash_inconsistent(budget, "checkblock: bad dir end");
    return dirhash_block_agrees(budget, dh, offset, free_bytes);
}

void ufsdirhash_checkblock(inode* dp, direct* block, int offset)
{
    if (ufsdirhash_budget.check)
        with_hash(dp, [=](dirhash_table* dh) { return block_agrees(dh, block, offset); });
}

void ufsdirhash_init() { dirhash_budget_init(ufsdirhash_budget); }

void ufsdirhash_done() { dirhash_budget_done(ufsdirhash_budget); }

SYSCTL_SETUP(ufsdirhash_sysctl_init)
{
    constexpr sysctl_options writable = {.flags = SYSCTL_F_READWRITE};
    const sysctl_dir dir = sysctl_dir(log, {CTL_VFS}).node("ufs", "ufs").node("dirhash", "dirhash");
    dir.value("minblocks", "minimum hashed directory size in blocks", &ufsdirhash_budget.minblks, writable);
    dir.value("maxmem", "maximum dirhash memory usage", &ufsdirhash_budget.maxmem, writable);
    dir.value("memused", "current dirhash memory usage", &ufsdirhash_budget.mem);
    dir.value("docheck", "enable extra sanity checks", &ufsdirhash_budget.check, writable);
}
