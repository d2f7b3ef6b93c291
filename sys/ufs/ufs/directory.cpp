// Reading and changing the blocks of a directory.
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "ufs/ufs/dirhash.h"
#include "ufs/ufs/ufs.h"
#include "uvm/pager.h"

// Edits directory blocks in their buffers: an existing block is fetched through ufs_blkatoff,
// changed, and handed to write_block, which drops the in-memory hash if the write fails. New names
// come through ufs_direnter, which packs a region or appends a block; removal and rewriting end in
// drop_link, which also lowers the link count. Hash calls sit beside the edits they mirror,
// because the hash keeps offsets and free space that must match the block when write_block checks
// it.
int dirchk = 0;
int ufs_dirrablks = 0;

static object_cache<direct> ufs_direct_cache{};

void ufs_directory_init() { ufs_direct_cache.init("ufsdir"); }
void ufs_directory_done() { pool_cache_bootstrap_destroy(&ufs_direct_cache); }

const char* ufs_dirbadentry(vnode* dvp, const direct* ep, int offset)
{
    // The first four tests mirror direct_fits, so an entry that fails there gets a non-null reason
    // here, which directory_walk needs to notice damage. Offset 508 leaves 4 bytes of its block,
    // fewer than the smallest entry's 12, so no field is read.
    if (dirblock_room(offset) < DIRECT_MIN_SIZE)
        return "too big";
    const size_t length = ep->name_length(vnode_to_inode(dvp)->ump->has_entry_types());
    if (ep->d_reclen % DIRECT_ALIGN != 0)
        return "not rounded";
    if (ep->d_reclen > dirblock_room(offset))
        return "too big";
    if (ep->d_reclen < direct_size(length))
        return "too small";
    if (ep->d_fileno == 0)
        return nullptr;
    if (strnlen(ep->d_name, length) < length)
        return "NUL in name";
    // In bounds because d_reclen covers direct_size(length), which leaves room for a NUL: a 4-byte
    // name takes 8 + 8 bytes.
    return ep->d_name[length] != '\0' ? "missing NUL in name" : nullptr;
}

int ufs_dirbad(inode* dp, int offset, const char* fault)
{
    return ufs_corrupt(dp->fs, "%s: bad dir ino %ju at offset %d: %s", dp->ump->name(), dp->number, offset,
                       fault);
}

int ufs_blkatoff(vnode* dvp, off_t offset, direct** entry, buf** bpp, bool modify)
{
    constexpr int MAX_READ_AHEAD = 4;
    inode* dp = vnode_to_inode(dvp);
    const daddr_t lbn = dp->fs->byte_to_lbn(offset);
    if (offset >= directory_end(dp))
        return ufs_dirbad(dp, offset, "i_size too small");

    daddr_t ahead[MAX_READ_AHEAD];
    int sizes[MAX_READ_AHEAD], count = 0;
    for (; count < min(ufs_dirrablks, MAX_READ_AHEAD) && dp->fs->lbn_to_byte(lbn + count + 1) < dp->size;
         count++) {
        ahead[count] = lbn + count + 1;
        sizes[count] = dp->lbn_size(ahead[count]);
    }

    held_buf block;
    TRY(breadn(dvp, lbn, dp->lbn_size(lbn), ahead, sizes, count, modify ? BREAD_MODIFY : 0, block.out()));
    if (unlikely(block->b_blkno < 0))
        return ufs_dirbad(dp, offset, "hole");
    if (entry)
        *entry = block.at<direct>(dp->fs->byte_in_block(offset));
    *bpp = block.release();
    return 0;
}

bool directory_walk::read_block()
{
    // Lets go of the old buffer before the next read, so a walk holds one block at a time.
    block_.reset();
    preempt_point();
    error_ = ufs_blkatoff(dp_->vnode, offset_, nullptr, block_.out(), false);
    if (error_ != 0)
        return false;
    block_start_ = offset_ - dp_->fs->byte_in_block(offset_);
    block_end_ = block_start_ + dp_->fs->fs_bsize;
    return true;
}

void ufs_filldirentry(const ufs_mountdata* ump, ino_t number, uint8_t type, const char* name, int length,
                      direct* ep)
{
    ep->d_fileno = number;
    ep->d_type = ump->has_entry_types() ? type : length;
    ep->d_namlen = ump->has_entry_types() ? length : 0;
    // Clears the last four bytes first, then the name overwrites its part: a length of 5 zeroes
    // d_name[4] to d_name[7], of which the last three stay NUL.
    memset(ep->d_name + rounddown2(length, DIRECT_ALIGN), 0, DIRECT_ALIGN);
    memcpy(ep->d_name, name, length);
}

void ufs_makedirentry(const inode* ip, const lookup_component* cnp, direct* ep)
{
    ufs_filldirentry(ip->ump, ip->number, ip->mode >> S_IFMT_SHIFT, cnp->name, cnp->namelen, ep);
}

// Writes back the buffer in which the entry at `offset` has changed.
static int write_block(inode* dp, held_buf& block, int offset)
{
    const int start = dirblock_start(offset);
    ufsdirhash_checkblock(dp, block.at<direct>(dp->fs->byte_in_block(start)), start);
    const int error = VOP_BWRITE(dp->vnode, block.release());
    if (error != 0)
        ufsdirhash_free(dp); // it holds a change that the disk does not
    return error;
}

// Adds a block that holds just the new entry.
static int ufs_dirgrow(inode* dp, int offset, direct* ep, kauth_cred* cred)
{
    if (offset != dirblock_start(offset))
        panic("%s: newblk", __func__);
    held_buf block;
    TRY(dp->ump->ops->balloc(dp->vnode, offset, UFS_DIRBLKSIZ, cred, BALLOC_FILLBUF | BALLOC_SYNCWRITE,
                             block.out()));
    dp->size = offset + UFS_DIRBLKSIZ;
    dp->state |= IN_CHANGE | IN_UPDATE;
    uvm_vnp_setsize(dp->vnode, dp->size);

    ep->d_reclen = UFS_DIRBLKSIZ;
    memcpy(block.at<direct>(dp->fs->byte_in_block(offset)), ep, ep->used(dp->ump->has_entry_types()));
    // The hash must learn of the block first: ufsdirhash_add drops the whole hash when an offset
    // lies past the blocks it counts.
    ufsdirhash_newblk(dp, offset);
    ufsdirhash_add(dp, ep, offset);

    const int error = write_block(dp, block, offset);
    const int update_error = ufs_update(dp, UPDATE_DIROP);
    return error ? error : update_error;
}

// Moves the entries of a region to its start. Returns where the last one now lies; it has all the slack.
static int pack_region(inode* dp, direct* region, int start, int length)
{
    const bool typed = dp->ump->has_entry_types();
    int last = 0;
    for (int from = region->d_reclen; from < length;) {
        direct* ep = region->at(from);
        // Steps on before anything moves, since the memmove below may overwrite this entry's
        // d_reclen.
        const int old_offset = std::exchange(from, from + ep->d_reclen);
        if (ep->d_fileno == 0)
            continue;
        // Trims the last kept entry to its own size and steps past it. A free first entry uses 0
        // bytes, so the next live one lands on top of it.
        last += region->at(last)->d_reclen = region->at(last)->used(typed);
        // Finds the slot by the entry's name, so it must run before the memmove, whose ranges can
        // overlap.
        ufsdirhash_move(dp, ep, start + old_offset, start + last);
        memmove(region->at(last), ep, ep->used(typed));
    }
    region->at(last)->d_reclen = length - last;
    return last;
}

// The block may have been read again since the lookup checked it.
static int check_region(inode* dp, direct* region, int start, int length, int* slack)
{
    const bool typed = dp->ump->has_entry_types();
    int at = 0;
    for (*slack = 0; at < length; at += region->at(at)->d_reclen) {
        const direct* ep = region->at(at);
        if (!direct_fits(ep, start + at, typed))
            return ufs_dirbad(dp, start + at, ufs_dirbadentry(dp->vnode, ep, start + at));
        *slack += ep->d_reclen - ep->used(typed);
    }
    return at == length ? 0 : ufs_dirbad(dp, start, "too big");
}

static int ufs_dircompact(inode* dp, const ufs_lookup_results* where, direct* new_entry, kauth_cred* cred)
{
    const bool typed = dp->ump->has_entry_types();
    const int needed = new_entry->used(typed);
    held_buf block;
    direct* region;
    int slack;
    TRY(ufs_blkatoff(dp->vnode, where->offset, &region, block.out(), true));
    TRY(check_region(dp, region, where->offset, where->count, &slack));

    // A whiteout of the same name that fills the region is overwritten where it lies; its hash
    // slot and free count already suit the new entry.
    const bool over_whiteout = region->d_fileno == UFS_WHITEOUT_INO && region->d_reclen == where->count &&
                               region->is_named(new_entry->d_name, new_entry->name_length(typed), typed);
    int place = 0;
    if (!over_whiteout) {
        // Tested before packing, so that running short leaves the block's entries where they were.
        if (slack < needed)
            return ufs_corrupt(dp->fs, region->d_fileno == 0 ? "%s: too big" : "%s: nospace", __func__);
        place = pack_region(dp, region, where->offset, where->count);
        // With entries of 12 and 16 used bytes in a 64-byte region, packing returns 12, this makes
        // place 28, and the new entry gets the remaining 36.
        place += region->at(place)->d_reclen = region->at(place)->used(typed);
        ufsdirhash_add(dp, new_entry, where->offset + place);
    }
    new_entry->d_reclen = where->count - place;
    memcpy(region->at(place), new_entry, needed);

    dp->size = max<off_t>(dp->size, where->offset + where->count);
    dp->state |= IN_CHANGE | IN_UPDATE;
    const int error = write_block(dp, block, where->offset);
    if (error == 0 && where->end_offset != 0 && where->end_offset < dp->size) {
        // The hash forgets the cut blocks first; if the truncation then fails, it no longer
        // matches the directory and is dropped. The new name is already written, so that failure
        // is not returned.
        ufsdirhash_dirtrunc(dp, where->end_offset);
        if (dp->ump->ops->truncate(dp->vnode, where->end_offset, UFS_IO_SYNC, cred) != 0)
            ufsdirhash_free(dp);
    }
    ufs_journal_update(dp, UPDATE_DIROP);
    return error;
}

int ufs_direnter(vnode* dvp, const ufs_lookup_results* where, direct* ep, const lookup_component* cnp)
{
    inode* dp = vnode_to_inode(dvp);
    // A count of 0 asks for a new block at where->offset; otherwise count is the length of the
    // region to pack.
    return where->count == 0 ? ufs_dirgrow(dp, where->offset, ep, cnp->cred)
                             : ufs_dircompact(dp, where, ep, cnp->cred);
}

int ufs_add_name(vnode* dvp, const ufs_lookup_results* where, const inode* ip, const lookup_component* cnp)
{
    direct* ep = ufs_direct_cache.get();
    scope_exit put([ep] { ufs_direct_cache.put(ep); });
    if (ip)
        ufs_makedirentry(ip, cnp, ep);
    else
        ufs_filldirentry(vnode_to_inode(dvp)->ump, UFS_WHITEOUT_INO, DT_WHT, cnp->name, cnp->namelen, ep);
    return ufs_direnter(dvp, where, ep, cnp);
}

// Finishes a change by which `ip`, if there is one, has lost the entry at `offset`.
static int drop_link(inode* dp, held_buf& block, int offset, inode* ip, uint32_t dp_state)
{
    const int error = write_block(dp, block, offset);
    if (ip) {
        ip->add_links(-1);
        ufs_journal_update(ip);
        if (ip->is_snapshot() && ip->nlink == 0)
            ip->ump->ops->snapgone(ip->vnode);
    }
    dp->state |= dp_state;
    ufs_journal_update(dp);
    return error;
}

int ufs_dirremove(vnode* dvp, const ufs_lookup_results* where, inode* ip, uint32_t namei_flags)
{
    inode* dp = vnode_to_inode(dvp);
    held_buf block;
    direct* ep;
    TRY(ufs_blkatoff(dvp, where->offset, &ep, block.out(), true));
    if (!direct_fits(ep, where->offset, dp->ump->has_entry_types()))
        return ufs_dirbad(dp, where->offset, ufs_dirbadentry(dvp, ep, where->offset));

    if ((namei_flags & NF_FINDWHITEOUT) && dp->ump->has_entry_types()) {
        // The name and its length stay, so the hash slot and the free count remain right.
        ep->d_fileno = UFS_WHITEOUT_INO;
        ep->d_type = DT_WHT;
    } else {
        ufsdirhash_remove(dp, ep, where->offset);
        // Here count is the distance back to the previous entry in the block, 0 for the first.
        // With the previous entry at 12, 12 bytes long, and this one at 24 with 488, the previous
        // grows to 500 and still ends at 512.
        if (where->count == 0)
            ep->d_fileno = 0;
        else
            ep->at(-where->count)->d_reclen += ep->d_reclen;
    }
    return drop_link(dp, block, where->offset, ip, IN_CHANGE | IN_UPDATE);
}

int ufs_dirrewrite(inode* dp, int offset, inode* old_ip, const inode* new_ip, uint32_t dp_state)
{
    held_buf block;
    direct* ep;
    TRY(ufs_blkatoff(dp->vnode, offset, &ep, block.out(), true));
    ep->d_fileno = new_ip->number;
    // In the old format this byte holds the name's length and must be left alone.
    if (dp->ump->has_entry_types())
        ep->d_type = new_ip->mode >> S_IFMT_SHIFT;
    return drop_link(dp, block, offset, old_ip, dp_state);
}

bool ufs_dirempty(inode* ip, ino_t parent)
{
    const bool typed = ip->ump->has_entry_types();
    directory_walk walk(ip, 0, directory_end(ip));
    while (const direct* ep = walk.next()) {
        const bool is_dot = ep->d_fileno == ip->number && ep->is_named(".", 1, typed);
        const bool is_dotdot = ep->d_fileno == parent && ep->is_named("..", 2, typed);
        // Passes over free entries and whiteouts; a "." or ".." with an unexpected inode number
        // counts as content.
        if (ep->d_fileno > UFS_WHITEOUT_INO && !is_dot && !is_dotdot)
            return false;
    }
    // Damage or a read error also ends the walk, and then the directory counts as not empty.
    return walk.error() == 0;
}
