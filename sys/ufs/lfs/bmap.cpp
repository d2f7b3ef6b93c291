// From a file's logical blocks to disk addresses, through the direct and indirect pointers of its inode.
//
// Indirect blocks are cached under the file's own vnode, with their negative logical numbers.
#include "abi/stat.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"
#include "ufs/lfs/lfs.h"
#include "ufs/ufs/buffer.h"

static bool ulfs_issequential(const lfs* fs, int64_t first, int64_t second)
{
    return first != 0 && first + int64_t(fs->lfs_ulfs_seqinc) == second;
}

// An indirect block, read through the file's own vnode so that it is cached under its logical number.
int ulfs_read_indirect(vnode* vp, const lfs* fs, int64_t lbn, int64_t address, buf** bpp,
                       const char* bad_size)
{
    buf* bp = getblk(vp, lbn, fs->bsize(), 0, 0);
    if (!bp)
        return ENOMEM;
    if (!buf_is_valid(bp) && address <= 0) { // not in the log, and not in memory either
        brelse(bp, 0);
        return EIO;
    }
    if (!buf_is_valid(bp)) {
        if (bp->b_bcount > bp->b_bufsize) // the cache handed out a buffer smaller than it says
            panic("%s", bad_size);
        bp->b_blkno = fs->fsb_to_db(address);
        bp->b_flags |= B_READ;
        bp->b_priority = BPRIO_TIMECRITICAL;
        VOP_STRATEGY(vp, bp);
        curlwp->rusage.ru_inblock++;
        if (const int error = biowait(bp)) {
            brelse(bp, 0);
            return error;
        }
    }
    *bpp = bp;
    return 0;
}

int64_t lfs_indirect_entry(const lfs* fs, const buf* bp, int index)
{
    if (fs->lfs_is64) {
        int64_t wide;
        memcpy(&wide, buf_bytes(bp) + index * sizeof wide, sizeof wide);
        return wide;
    }
    uint32_t narrow;
    memcpy(&narrow, buf_bytes(bp) + index * sizeof narrow, sizeof narrow);
    return ulfs_inode::pointer32(narrow);
}

void lfs_set_indirect_entry(const lfs* fs, buf* bp, int index, int64_t value)
{
    if (fs->lfs_is64) {
        memcpy(buf_bytes(bp) + index * sizeof value, &value, sizeof value);
    } else {
        const uint32_t narrow = uint32_t(value);
        memcpy(buf_bytes(bp) + index * sizeof narrow, &narrow, sizeof narrow);
    }
}

// The pointer that names block bn: 0 for a hole, LFS_UNWRITTEN for a block not in the log yet. The run
// counts the blocks after it that `sequential` finds contiguous with their predecessors.
static int find_pointer(vnode* vp, int64_t bn, ulfs_indir* chain, int* count, int* runp, int64_t* found,
                        ulfs_sequential_test sequential = ulfs_issequential)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    const lfs* fs = ip->i_lfs;
    const int longest_run = MAXBSIZE / vp->mount->stat.f_iosize - 1;
    if (runp)
        *runp = 0;

    int64_t pointer;
    if (bn >= 0 && bn < int64_t(LFS_NDADDR)) {
        if (count)
            *count = 0;
        pointer = ip->db(bn);
        if (runp)
            for (int64_t next = bn + 1; next < int64_t(LFS_NDADDR) && *runp < longest_run &&
                                        sequential(fs, ip->db(next - 1), ip->db(next));
                 next++)
                ++*runp;
    } else {
        ulfs_indir local[LFS_NIADDR + 1];
        ulfs_indir* path = chain ? chain : local;
        int depth;
        TRY(ulfs_getlbns(fs, bn, path, &depth));
        // Between -1 (the inode itself) and the first indirect block's number lies no block.
        if (depth == 0)
            return EINVAL;
        if (count)
            *count = depth;
        pointer = ip->ib(path[0].in_off);
        held_buf indirect;
        for (int i = 1; i < depth; i++) {
            if (path[i].in_lbn == bn)
                break;
            if (pointer == 0) {
                // An indirect block that is not on the disk yet may be in memory.
                mutex_guard held(bufcache_lock);
                if (!incore(vp, path[i].in_lbn))
                    break;
            }
            indirect.reset();
            path[i].in_exists = 1;
            TRY(ulfs_read_indirect(vp, fs, path[i].in_lbn, pointer, indirect.out()));
            pointer = lfs_indirect_entry(fs, indirect, path[i].in_off);
            if (i + 1 == depth && runp)
                for (uint32_t next = path[i].in_off + 1;
                     next < fs->lfs_ulfs_nindir && *runp < longest_run &&
                     sequential(fs, lfs_indirect_entry(fs, indirect, next - 1),
                                lfs_indirect_entry(fs, indirect, next));
                     next++)
                    ++*runp;
        }
    }

    *found = pointer;
    return 0;
}

int ulfs_pointer(vnode* vp, int64_t bn, int64_t* pointer)
{
    return find_pointer(vp, bn, nullptr, nullptr, nullptr, pointer);
}

int ulfs_pointer_run(vnode* vp, int64_t bn, int64_t* pointer, int* runp, ulfs_sequential_test sequential)
{
    return find_pointer(vp, bn, nullptr, nullptr, runp, pointer, sequential);
}

int ulfs_bmaparray(vnode* vp, int64_t bn, daddr_t* bnp, ulfs_indir* chain, int* count, int* runp)
{
    const ulfs_inode* ip = vnode_to_ulfs(vp);
    const lfs* fs = ip->i_lfs;
    int64_t pointer;
    TRY(find_pointer(vp, bn, chain, count, runp, &pointer));
    const bool snapshot = (ip->i_flags & (SF_SNAPSHOT | SF_SNAPINVAL)) == SF_SNAPSHOT;
    if (snapshot && pointer > 0 && pointer < int64_t(fs->lfs_ulfs_seqinc))
        *bnp = ULFS_HOLE;
    else if (pointer == 0)
        *bnp = snapshot ? fs->fsb_to_db(bn * int64_t(fs->lfs_ulfs_seqinc)) : ULFS_HOLE;
    else if (pointer < 0)
        *bnp = ULFS_HOLE; // not on the disk yet: there is nothing to read there
    else
        *bnp = fs->fsb_to_db(pointer);
    return 0;
}

int ulfs_bmap(vop_bmap_args* ap)
{
    if (ap->vpp)
        *ap->vpp = vnode_to_ulfs(ap->vp)->i_devvp;
    return ap->bnp ? ulfs_bmaparray(ap->vp, ap->bn, ap->bnp, nullptr, nullptr, ap->runp) : 0;
}
