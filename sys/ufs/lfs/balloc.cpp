// Block allocation. A block gets no disk address here: the segment writer gives it one. Allocation decides
// the block's size, charges the free counts before anything changes (so that a full disk fails cleanly),
// and marks the block and any new indirect blocks unwritten (LFS_UNWRITTEN) until the writer has them.
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "lib/string.h"
#include "ufs/lfs/segment.h"
#include "ufs/ufs/buffer.h"
#include "uvm/pager.h"

// Room for n fragments: the estimate leaves out the metadata of clean segments, and ordinary users stop at
// the dlfs_minfree reserve.
static bool has_space(const lfs* fs, int64_t n, const kauth_cred* cred)
{
    const int64_t clean_meta = int64_t(fs->dmeta()) * fs->nclean() / fs->nseg();
    const int64_t free = fs->bfree() > clean_meta ? fs->bfree() - clean_meta : 0;
    const int64_t reserved =
        int64_t(uint64_t(fs->minfree()) * uint64_t(int64_t(fs->dsize()) - fs->dmeta() - clean_meta) / 100);
    const bool privileged = cred == NOCRED || cred == FSCRED || kauth_cred_geteuid(cred) == 0;
    return free >= n + (privileged ? 0 : reserved);
}

static void charge(ulfs_inode* ip, int64_t frags)
{
    lfs* fs = ip->i_lfs;
    {
        mutex_guard held(lfs_lock);
        fs->set_bfree(fs->bfree() - frags);
        fs->lfs_unlogged += frags;
    }
    ip->i_ext->lfs_effnblks += frags;
}

// Reads a block that has a disk address into a buffer the caller got busy.
static int read_into(vnode* vp, buf* bp, int64_t address)
{
    const lfs* fs = vnode_to_ulfs(vp)->i_lfs;
    bp->b_blkno = fs->fsb_to_db(address);
    bp->b_flags |= B_READ;
    VOP_STRATEGY(vp, bp);
    curlwp->rusage.ru_inblock++;
    const int error = biowait(bp);
    if (error)
        brelse(bp, 0);
    return error;
}

static int unwritten_sector(const lfs* fs) { return int(fs->fsb_to_db(LFS_UNWRITTEN)); }

int lfs_fragextend(vnode* vp, int osize, int nsize, int64_t lbn, buf** bpp, kauth_cred* cred)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    const int64_t frags = (nsize - osize) >> fs->ffshift();
    for (;;) {
        if (bpp)
            rw_enter(&fs->lfs_fraglk, RW_READER);
        if (!has_space(fs, frags, cred)) {
            if (bpp)
                rw_exit(&fs->lfs_fraglk);
            return ENOSPC;
        }
        buf* bp = nullptr;
        if (bpp) {
            if (const int error = bread(vp, lbn, osize, 0, &bp)) {
                rw_exit(&fs->lfs_fraglk);
                return error;
            }
            // A dirty block that grows needs the growth's room in the log too.
            if (bp->b_dstate & BD_DELWRI) {
                if (!lfs_fits(fs, frags)) {
                    brelse(bp, 0);
                    rw_exit(&fs->lfs_fraglk);
                    TRY(lfs_availwait(fs, frags));
                    continue;
                }
                mutex_guard held(lfs_lock);
                fs->set_avail(fs->avail() - frags);
            }
        }
        charge(ip, frags);
        ip->i_state |= IN_CHANGE | IN_UPDATE;
        if (bp) {
            const int before = bp->b_bufsize;
            if (const int error = allocbuf(bp, nsize, true)) {
                brelse(bp, 0);
                rw_exit(&fs->lfs_fraglk);
                return error;
            }
            if ((bp->b_flags & B_LOCKED) && !bp->b_iodone) {
                mutex_guard held(lfs_lock);
                locked_queue_bytes += bp->b_bufsize - before;
            }
            memset(buf_bytes(bp) + osize, 0, nsize - osize);
            rw_exit(&fs->lfs_fraglk);
            *bpp = bp;
        }
        return 0;
    }
}

// The pointers on the way to a block: whether each indirect block exists, and the block's own pointer.
struct block_path {
    ulfs_indir chain[LFS_NIADDR + 2];
    int count;
    bool exists[LFS_NIADDR + 2];
    int64_t pointer;
};

static int find_path(vnode* vp, int64_t lbn, block_path* path)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    const lfs* fs = ip->i_lfs;
    TRY(ulfs_getlbns(fs, lbn, path->chain, &path->count));
    if (path->count == 0) {
        path->pointer = ip->db(unsigned(lbn));
        return 0;
    }
    int64_t pointer = ip->ib(unsigned(path->chain[0].in_off));
    for (int i = 1; i < path->count; i++) {
        path->exists[i] = pointer != 0;
        if (!path->exists[i]) {
            for (int j = i + 1; j < path->count; j++)
                path->exists[j] = false;
            pointer = 0;
            break;
        }
        buf* bp;
        TRY(bread(vp, path->chain[i].in_lbn, fs->bsize(), 0, &bp));
        pointer = lfs_indirect_entry(fs, bp, path->chain[i].in_off);
        brelse(bp, 0);
    }
    path->pointer = pointer;
    return 0;
}

int lfs_balloc(vnode* vp, off_t startoffset, int iosize, kauth_cred* cred, int flags, buf** bpp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    const int64_t lbn = fs->lbn_of(startoffset);
    const int offset = int(fs->block_offset(startoffset));
    const int bsize = int(fs->bsize());
    if (bpp)
        *bpp = nullptr;

    // A fragment tail in front of the new block grows to a whole block first.
    const int64_t last = fs->lbn_of(off_t(ip->i_size));
    if (last < int64_t(LFS_NDADDR) && last < lbn) {
        const int osize = int(ip->lbn_size(last));
        if (ip->db(unsigned(last)) != 0 && osize > 0 && osize < bsize) {
            buf* bp = nullptr;
            TRY(lfs_fragextend(vp, osize, bsize, last, bpp ? &bp : nullptr, cred));
            ip->i_size = uint64_t(last + 1) << fs->bshift();
            ip->with_dinode([ip](auto& di) { di.di_size = ip->i_size; });
            uvm_vnp_setsize(vp, off_t(ip->i_size));
            ip->i_state |= IN_CHANGE | IN_UPDATE;
            if (bp)
                (void)lfs_bwrite_ext(bp, 0);
        }
    }

    // The file's last direct block is fragments. Pages allocated this way commit room in the log as a
    // whole block's do: without it a log filled through pages keeps no room for removing files.
    if (lbn < int64_t(LFS_NDADDR) && lbn >= fs->lbn_of(off_t(ip->i_size))) {
        const int nsize = int(fs->frag_roundup(offset + iosize));
        if (fs->lbn_to_byte(lbn) >= off_t(ip->i_size)) {
            const int64_t frags = nsize >> fs->ffshift();
            if (!has_space(fs, frags, cred))
                return ENOSPC;
            if (bpp) {
                buf* bp = getblk(vp, lbn, nsize, 0, 0);
                if (!bp)
                    return ENOMEM;
                bp->b_blkno = unwritten_sector(fs);
                if (flags & BA_CLRBUF)
                    memset(bp->b_data, 0, nsize);
                *bpp = bp;
            }
            charge(ip, frags);
            ip->set_pointer(false, unsigned(lbn), LFS_UNWRITTEN);
        } else {
            const int osize = int(ip->lbn_size(lbn));
            if (bpp)
                return nsize <= osize ? bread(vp, lbn, osize, 0, bpp)
                                      : lfs_fragextend(vp, osize, nsize, lbn, bpp, cred);
            if (nsize > osize)
                TRY(lfs_fragextend(vp, osize, nsize, lbn, nullptr, cred));
        }
        if (!bpp)
            lfs_register_block(vp, lbn);
        return 0;
    }

    // Any other block is whole; its missing indirect blocks are charged with it, before anything changes.
    block_path path{};
    TRY(find_path(vp, lbn, &path));
    const bool unassigned = path.pointer == 0;
    int64_t needed = unassigned ? fs->lfs_ulfs_seqinc : 0;
    for (int i = 1; i < path.count; i++)
        if (!path.exists[i])
            needed += fs->lfs_ulfs_seqinc;
    if (needed > 0 && !has_space(fs, needed, cred))
        return ENOSPC;
    if (needed > 0)
        charge(ip, needed);

    if (unassigned && path.count > 0) {
        const unsigned top = unsigned(path.chain[0].in_off);
        if (ip->ib(top) == 0)
            ip->set_pointer(true, top, LFS_UNWRITTEN);
        int64_t address = ip->ib(top);
        for (int i = 1; i < path.count; i++) {
            buf* bp = getblk(vp, path.chain[i].in_lbn, bsize, 0, 0);
            if (!bp)
                return ENOMEM;
            if (!path.exists[i]) {
                memset(bp->b_data, 0, bsize);
                bp->b_blkno = unwritten_sector(fs);
            } else if (!buf_is_valid(bp)) {
                TRY(read_into(vp, bp, address));
            }
            if (lfs_indirect_entry(fs, bp, path.chain[i].in_off) == 0)
                lfs_set_indirect_entry(fs, bp, path.chain[i].in_off, LFS_UNWRITTEN);
            address = lfs_indirect_entry(fs, bp, path.chain[i].in_off);
            TRY(lfs_bwrite_ext(bp, 0));
        }
    }

    buf* bp = nullptr;
    if (bpp) {
        bp = getblk(vp, lbn, bsize, 0, 0);
        if (!bp)
            return ENOMEM;
    } else {
        lfs_register_block(vp, lbn); // its pages will be written: the block commits room in the log
    }
    if (unassigned) {
        if (bp) {
            if (flags & BA_CLRBUF)
                memset(bp->b_data, 0, bsize);
            bp->b_blkno = unwritten_sector(fs);
        }
        if (path.count == 0)
            ip->set_pointer(false, unsigned(lbn), LFS_UNWRITTEN);
    } else if (bp && !buf_is_valid(bp)) {
        if (iosize < bsize)
            TRY(read_into(vp, bp, path.pointer));
        else
            bp->b_blkno = fs->fsb_to_db(path.pointer);
    }
    if (bpp)
        *bpp = bp;
    return 0;
}
