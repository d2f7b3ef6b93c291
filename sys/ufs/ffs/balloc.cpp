// Giving a logical block of a file its place on the disk.
#include "kern/vfs/fstrans.h"
#include "lib/string.h"
#include "ufs/ffs/ffs.h"
#include "ufs/ufs/quota.h"
#include "uvm/pager.h"

// Gives a buffer for a place on the disk without reading it. Unless `clear` is set, the caller
// must fill all of it, because its contents are undefined.
int ffs_getblk(vnode* vp, daddr_t lbn, daddr_t sector, int size, bool clear, buf** bpp)
{
    *bpp = nullptr;
    buf* bp = getblk(vp, lbn, size, 0, 0);
    if (!bp)
        return ENOMEM;
    // Set before fscow_run, so that the buffer already carries its place when copy-on-write looks
    // at it.
    bp->b_blkno = sector;
    if (const int error = fscow_run(bp, false)) {
        // A buffer that never had valid contents is thrown away, or a later lookup could find
        // rubbish in the cache.
        brelse(bp, buf_is_valid(bp) ? 0 : BC_INVAL);
        return error;
    }
    if (clear) {
        memset(bp->b_data, 0, bp->b_bcount);
        bp->b_resid = 0;
    }
    *bpp = bp;
    return 0;
}

namespace {

// One request to ffs_balloc, passed along as a whole. VIO_EXTATTR in the flags selects the
// attribute area, and the helpers below hide the difference from the rest.
struct block_allocation {
    inode* ip;
    kauth_cred* cred;
    int flags;
    buf** bpp; // null: only allocate

    struct fs* fs() const { return ip->fs; }
    bool in_attributes() const { return flags & VIO_EXTATTR; }
    bool synchronous() const { return flags & BALLOC_SYNCWRITE; }

    // The direct blocks and the attribute area are alike: a table in the inode whose last block may be short.
    block_table direct_table() const
    {
        return in_attributes() ? ip->table(ip->din2->di_extb) : ip->pointers();
    }
    off_t area_size() const { return in_attributes() ? ip->attribute_size() : ip->size; }
    // Attribute blocks have logical numbers of their own, so their buffers do not collide with
    // those of the file's blocks on the same vnode.
    daddr_t buffer_lbn(int index) const { return in_attributes() ? attribute_lbn(index) : index; }

    int give_new_buffer(daddr_t lbn, daddr_t address, int size, bool clear) const
    {
        return bpp ? ffs_getblk(ip->vnode, lbn, fs()->frag_to_sector(address), size, clear, bpp) : 0;
    }

    int give_contents(daddr_t lbn, int size) const
    {
        return bpp ? bread(ip->vnode, lbn, size, BREAD_MODIFY, bpp) : 0;
    }

    // Grows the block at `index` and records its new place in the table. With a null `grown` no
    // buffer is involved.
    int grow_fragments(int index, int old_size, int size, buf** grown) const
    {
        const block_table table = direct_table();
        const daddr_t preference = ffs_blkpref(ip, index, index, flags, table);
        daddr_t address = table[index];
        held_buf data;
        const int error = ffs_realloccg(ip, buffer_lbn(index), &address, preference, old_size, size, flags,
                                        cred, grown ? data.out() : nullptr);
        // Stored even after an error: the fragments may have moved before the buffer failed to
        // grow, and the inode must then point at the new place.
        table.set(index, address);
        if (error != 0 || !grown)
            return error;
        TRY(fscow_run(data, false));
        *grown = data.release();
        return 0;
    }

    // A short last block must become whole before there can be a block behind it.
    int complete_last_block(daddr_t lbn) const
    {
        // The block in which the area ends: with blocks of 8192 bytes and a size of 10000 this is
        // block 1.
        const daddr_t last = fs()->byte_to_lbn(area_size());
        // Nothing to do if the request is for this block or an earlier one, if the block lies
        // beyond the direct ones, which alone can be short, or if it is a hole.
        if (last >= lbn || last >= UFS_NDADDR || direct_table()[last] == 0)
            return 0;
        const int old_size = fs()->lbn_size(last, area_size());
        if (old_size == 0 || old_size == fs()->fs_bsize)
            return 0;

        held_buf data;
        TRY(grow_fragments(last, old_size, fs()->fs_bsize, bpp ? data.out() : nullptr));
        // The size tells how many fragments the last block has, so it must follow the growth:
        // 10000 becomes 16384.
        if (in_attributes()) {
            ip->din2->di_extsize = fs()->lbn_to_byte(last + 1);
        } else {
            ip->size = fs()->lbn_to_byte(last + 1);
            // The memory system keeps its own idea of the file's size and has to hear of the
            // change.
            uvm_vnp_setsize(ip->vnode, ip->size);
        }
        // A synchronous caller waits for the write and gets its error; otherwise the write is only
        // started.
        if (data && synchronous())
            return data.write();
        if (data)
            data.write_async();
        return 0;
    }

    int direct_block(int index, int bytes) const
    {
        const block_table table = direct_table();
        const int held = fs()->lbn_size(index, area_size());
        // A block never shrinks here. With fragments of 1024 bytes and 3072 held, 2500 bytes
        // change nothing, while 4000 are rounded up and grow it to 4096.
        const int size = max<int>(held, fs()->frag_roundup(bytes));
        if (table[index] != 0 && held > 0)
            return size == held ? give_contents(buffer_lbn(index), size)
                                : grow_fragments(index, held, size, bpp);

        daddr_t address;
        TRY(ffs_alloc(ip, ffs_blkpref(ip, index, index, flags, table), size, flags, cred, &address));
        table.set(index, address);
        // Without BALLOC_FILLBUF the buffer is not cleared, and the caller has to overwrite all of
        // it.
        return give_new_buffer(buffer_lbn(index), address, size, flags & BALLOC_FILLBUF);
    }

    int indirect_block(daddr_t lbn) const;
    int add_branch(daddr_t lbn, const indirect_path& path, int level, held_buf& parent, daddr_t* last) const;
    int write_indirect(const indirect_path::step& step, daddr_t address, daddr_t child) const;
};

// Writes a new indirect block with its one entry, before anything points at it.
int block_allocation::write_indirect(const indirect_path::step& step, daddr_t address, daddr_t child) const
{
    held_buf block;
    // Cleared first, so that all other entries read as holes.
    TRY(ffs_getblk(ip->vnode, step.lbn, fs()->frag_to_sector(address), fs()->fs_bsize, true, block.out()));
    ip->table(block).set(step.index, child);
    return block.write();
}

// Makes the missing rest of a path, from `level` down, and hangs it into `parent`, or into the inode. The
// branch is complete before it is linked, so a failure only has to free it. *last is its lowest block.
int block_allocation::add_branch(daddr_t lbn, const indirect_path& path, int level, held_buf& parent,
                                 daddr_t* last) const
{
    // Entries of `branch` below path.depth are indirect blocks, and the one at path.depth is the
    // data block. With a depth of 2 and level 1, branch[1] is an indirect block, branch[2] the
    // data and `end` 3; BALLOC_INDIRONLY leaves out the data and makes it 2.
    const int block_size = fs()->fs_bsize, end = path.depth + !(flags & BALLOC_INDIRONLY);
    const block_table table = parent ? ip->table(parent) : ip->pointers();
    const int index = parent ? path.steps[level - 1].index : path.slot;
    // Done before anything is allocated, as the parent is about to change and a failure now costs
    // nothing.
    if (parent)
        TRY(fscow_run(parent, true));

    daddr_t branch[UFS_NIADDR + 1] = {};
    // Takes back what ffs_alloc charged to the quota and the inode. The slots are filled in order,
    // so the first 0 ends the list. Cached indirect blocks are dropped too, or they would outlive
    // their places on the disk.
    scope_exit undo([&] {
        for (int i = level; i < end && branch[i] != 0; i++) {
            if (i < path.depth)
                binvalbuf(ip->vnode, path.steps[i].lbn);
            ffs_blkfree(ip->ump, branch[i], block_size, ip->number);
            chkdq(ip, -btodb(block_size), cred, QUOTA_FORCE);
            ip->blocks -= btodb(block_size);
        }
    });

    for (int i = level; i < end; i++) {
        const int kind = i < path.depth ? flags | BALLOC_INDIRONLY : flags;
        // A snapshot makes all its indirect blocks in one go, so they follow each other as data does.
        const bool follows_sibling = parent && i == level && (i == path.depth || ip->is_snapshot());
        const daddr_t preference = ffs_blkpref(ip, lbn, index, kind, follows_sibling ? table : block_table{});
        TRY(ffs_alloc(ip, preference, block_size, kind, cred, &branch[i]));
    }
    // From the bottom up, so each block is written when its child is complete. With
    // BALLOC_INDIRONLY the lowest one gets the entry 0 from the cleared array, which is a hole.
    for (int i = path.depth - 1; i >= level; i--)
        TRY(write_indirect(path.steps[i], branch[i], branch[i + 1]));

    // Dismissed before the link is made: once the parent points at the branch, a failed write must
    // not free it.
    undo.dismiss();
    table.set(index, branch[level]);
    *last = branch[end - 1];
    return parent ? parent.write_or_delay(synchronous()) : 0;
}

int block_allocation::indirect_block(daddr_t lbn) const
{
    indirect_path path;
    TRY(ufs_getlbns(ip, lbn, &path));
    held_buf parent;
    daddr_t address = ip->pointers()[path.slot];
    int level = 0;
    // Goes down until it meets a hole. `level` then counts the indirect blocks that exist, and
    // `parent` holds the last of them, or nothing if the inode's own pointer is 0.
    for (; level < path.depth && address != 0; level++) {
        TRY(ufs_read_indirect(ip, path.steps[level].lbn, address, parent.out()));
        address = ip->table(parent)[path.steps[level].index];
    }

    // Here the lowest indirect block itself is the result, so bpp must not be null.
    if (flags & BALLOC_INDIRONLY) {
        if (level < path.depth) {
            TRY(add_branch(lbn, path, level, parent, &address));
            // add_branch has let go of the buffers it wrote, so the new block is fetched again.
            TRY(ufs_read_indirect(ip, path.steps[path.depth - 1].lbn, address, parent.out()));
        }
        // The caller gets this block to change it, so snapshots must have their copy first.
        TRY(fscow_run(parent, true));
        *bpp = parent.release();
        return 0;
    }
    if (address == 0) {
        TRY(add_branch(lbn, path, level, parent, &address));
        return give_new_buffer(lbn, address, fs()->fs_bsize, flags & BALLOC_FILLBUF);
    }
    // The indirect block is let go before the data block's buffer is taken.
    parent.reset();
    // Without BALLOC_FILLBUF the old contents are not read and the buffer comes cleared, so only a
    // caller that writes the whole block may leave the flag out.
    return flags & BALLOC_FILLBUF ? give_contents(lbn, fs()->fs_bsize)
                                  : give_new_buffer(lbn, address, fs()->fs_bsize, true);
}

} // namespace

// Makes sure that the bytes from `offset` on have a place on the disk, and hands out the block's
// buffer if bpp is given.
int ffs_balloc(vnode* vp, off_t offset, int size, kauth_cred* cred, int flags, buf** bpp)
{
    inode* ip = vnode_to_inode(vp);
    const daddr_t lbn = ip->fs->byte_to_lbn(offset);
    // The range must stay within one block: with blocks of 8192 bytes, 7000 bytes at offset 10000
    // would end at 8808 and panic.
    const int bytes = ip->fs->byte_in_block(offset) + size;
    if (bytes > ip->fs->fs_bsize)
        panic("ffs_balloc: blk too big");
    if (bpp)
        *bpp = nullptr;
    // Attributes have only a few direct blocks, and only in UFS2 inodes.
    if (lbn < 0 || ((flags & VIO_EXTATTR) && (lbn >= UFS_NXADDR || !ip->fs->is_ufs2())))
        return EFBIG;

    const block_allocation allocation = {ip, cred, flags, bpp};
    // Comes first because it can change the size, from which direct_block works out what is held.
    TRY(allocation.complete_last_block(lbn));
    return lbn < UFS_NDADDR ? allocation.direct_block(lbn, bytes) : allocation.indirect_block(lbn);
}
