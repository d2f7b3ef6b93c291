// The small vnode operations, and the wrappers that keep the times of device nodes and FIFOs.
#include "abi/device.h"
#include "abi/unistd.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/vfs/advlock.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/ufs/ufs.h"

// Answers small requests from the inode, and marks times for device nodes and FIFOs before passing
// their calls on. A mark is just a bit in the inode's state, which a later fold turns into a time.
// ufs_strategy takes a buffer from its logical block to a disk address and on to the device, or
// completes it here for holes and for blocks held by an open log.
int ufs_open(vop_open_args* ap)
{
    // An append-only file may be opened for reading or with FWRITE and O_APPEND together; FWRITE
    // alone could change existing bytes and gives EPERM.
    const bool overwrites = (ap->mode & (FWRITE | O_APPEND)) == FWRITE;
    return overwrites && (vnode_to_inode(ap->vp)->flags & FLAGS_APPEND) ? EPERM : 0;
}

[[gnu::noinline]] static int fold_times(inode* ip)
{
    ufs_fold_times(ip);
    return 0;
}

// With the last reference, inactive does this. The fold is a call in tail position, so that a close with no
// times marked needs no frame.
int ufs_close(vop_close_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    if (vrefcnt(ap->vp) > 1 && unlikely(ip->state & IN_TIMES))
        return fold_times(ip);
    return 0;
}

// The mount flag holds back the access mark as well as the modification mark.
static void mark_device(vnode* vp, uint32_t state)
{
    if (!(vp->mount->flag & MNT_NODEVMTIME))
        vnode_to_inode(vp)->state |= state;
}

int ufsspec_read(vop_read_args* ap)
{
    mark_device(ap->vp, IN_ACCESS);
    return spec_read(ap);
}

int ufsspec_write(vop_write_args* ap)
{
    mark_device(ap->vp, IN_MODIFY);
    return spec_write(ap);
}

int ufsspec_close(vop_close_args* ap)
{
    // ufs_close always returns 0, so the result that counts is that of spec_close.
    ufs_close(ap);
    return spec_close(ap);
}

int ufsfifo_read(vop_read_args* ap)
{
    vnode_to_inode(ap->vp)->state |= IN_ACCESS;
    return vn_fifo_bypass(vop_generic(ap));
}

int ufsfifo_write(vop_write_args* ap)
{
    vnode_to_inode(ap->vp)->state |= IN_MODIFY;
    return vn_fifo_bypass(vop_generic(ap));
}

int ufsfifo_close(vop_close_args* ap)
{
    ufs_close(ap);
    return vn_fifo_bypass(vop_generic(ap));
}

int ufs_pathconf(vop_pathconf_args* ap)
{
    constexpr int FILESIZEBITS = 42, ACL_PATH_MAX = 3;
    static constexpr genfs_pathconf_answer answers[] = {
        {_PC_LINK_MAX, LINK_MAX},
        {_PC_NAME_MAX, NAME_MAX},
        {_PC_PATH_MAX, PATH_MAX},
        {_PC_SYMLINK_MAX, PATH_MAX},
        {_PC_PIPE_BUF, PIPE_BUF},
        {_PC_CHOWN_RESTRICTED, 1},
        {_PC_NO_TRUNC, 1},
        {_PC_SYNC_IO, 1},
        {_PC_2_SYMLINKS, 1},
        {_PC_FILESIZEBITS, FILESIZEBITS},
        {_PC_ACL_PATH_MAX, ACL_PATH_MAX},
    };
    return genfs_pathconf_answer_of(ap, answers);
}

int ufs_advlock(vop_advlock_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    // The size is needed for lock ranges given relative to the end of the file.
    return lf_advlock(ap, &ip->locks, ip->size);
}

// The log's copy must be in place before anybody is told that the read is done.
static int read_through_replay(wapbl_replay* replay, vnode* devvp, buf* bp)
{
    // The disk comes first and the log is laid over it; the other way round, old blocks would
    // cover the newer ones.
    TRY(wapbl_read(bp->b_data, bp->b_bcount, devvp, bp->b_blkno));
    return wapbl_replay_read(replay, bp->b_data, bp->b_blkno, bp->b_bcount);
}

int ufs_strategy(vop_strategy_args* ap)
{
    buf* bp = ap->bp;
    if (vnode_is_device(ap->vp))
        panic("ufs_strategy: spec");
    const ufs_mountdata* ump = vnode_to_inode(ap->vp)->ump;

    // Equal numbers are the sign of a buffer without a disk address. One that was mapped before
    // keeps its address.
    if (bp->b_blkno == bp->b_lblkno) // not mapped yet
        if (const int error = ufs_bmaparray(ap->vp, bp->b_lblkno, &bp->b_blkno, nullptr))
            return biocomplete(bp, error);
    // The mapping gives -1 for a hole, so a read is answered with zeros and the device is never
    // asked.
    if (bp->b_blkno < 0) {
        if (bp->b_flags & B_READ)
            memset(bp->b_data, 0, bp->b_bcount);
        return biocomplete(bp, 0);
    }

    wapbl_replay* replay = ufs_open_replay(ump->mount);
    // Only reads of blocks that the log can supply take this way.
    if (replay && (bp->b_flags & B_READ) && wapbl_replay_can_read(replay, bp->b_blkno, bp->b_bcount))
        return biocomplete(bp, read_through_replay(replay, ump->devvp, bp));
    // b_blkno is now an address on the device, so the request goes to the device's vnode.
    return VOP_STRATEGY(ump->devvp, bp);
}

int ufs_print(vop_print_args* ap)
{
    const inode* ip = vnode_to_inode(ap->vp);
    printf("tag VT_UFS, ino %llu, on dev %llu, %llu", ip->number, uint64_t(major(ip->ump->dev)),
           uint64_t(minor(ip->ump->dev)));
    printf(" flags 0x%x, nlink %d\n", ip->state, ip->nlink);
    printf("\tmode 0%o, owner %d, group %d, size %qd", ip->mode, ip->uid, ip->gid, ip->size);
    // The FIFO code adds its part to the same line, before the line is ended.
    if (ap->vp->type == VFIFO)
        vn_fifo_bypass(vop_generic(ap));
    printf("\n");
    return 0;
}
