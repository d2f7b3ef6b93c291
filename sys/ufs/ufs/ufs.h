// The UFS layer: what file systems with UFS inodes and directories share, whichever way they allocate.
#pragma once

#include "kern/vfs/vnode_ops.h"
#include "lib/endian.h"
#include "ufs/ufs/inode.h"

// The way from an inode to a logical block beyond the direct ones. Indirect blocks are cached under the
// file's own vnode, with negative logical numbers.
struct indirect_path {
    struct step {
        daddr_t lbn; // of an indirect block
        int index;   // of the entry in it that leads on
    };
    int slot;  // in inode::pointers()
    int depth; // steps in use
    step steps[UFS_NIADDR];
};

// For a negative number, the path ends at the entry that names that indirect block.
[[nodiscard]] int ufs_getlbns(const inode* ip, daddr_t lbn, indirect_path* path);
// The address is known, so the parent block may be busy.
[[nodiscard]] int ufs_read_indirect(inode* ip, daddr_t lbn, daddr_t address, buf** bpp);
// Gives a DEV_BSIZE address, or -1 for a hole; and, if asked, how many further blocks follow on the disk.
[[nodiscard]] int ufs_bmaparray(vnode* vp, daddr_t lbn, daddr_t* sector, int* run);

void ufs_vinit(vnodeop_p special_ops, vnodeop_p fifo_ops, vnode* vp);
void ufs_cache_identity(inode* ip);
void ufs_reclaim(vnode* vp);

// These two make their own journal operations.
[[nodiscard]] int ufs_truncate_retry(vnode* vp, int ioflag, off_t length, kauth_cred* cred);
[[nodiscard]] int ufs_truncate_all(vnode* vp);

// Allocates under a range within one block of a regular file, so that nobody sees the block's old contents.
[[nodiscard]] int ufs_balloc_range(vnode* vp, off_t offset, off_t length, kauth_cred* cred, int flags);
[[nodiscard]] int ufs_put_pages(vnode* vp, off_t start, off_t end, int pager_flags);
int ufs_gop_alloc(vnode* vp, off_t offset, off_t length, int flags, kauth_cred* cred);
void ufs_gop_markupdate(vnode* vp, int which);

// Without `resid` a short transfer is EIO.
[[nodiscard]] int ufs_bufio(uio_rw rw, vnode* vp, void* buffer, size_t length, off_t offset, int ioflag,
                            kauth_cred* cred, size_t* resid);

// Vnode operations.
int ufs_lookup(vop_lookup_args* ap);
int ufs_create(vop_create_args* ap);
int ufs_mknod(vop_mknod_args* ap);
int ufs_mkdir(vop_mkdir_args* ap);
int ufs_symlink(vop_symlink_args* ap);
int ufs_link(vop_link_args* ap);
int ufs_remove(vop_remove_args* ap);
int ufs_rmdir(vop_rmdir_args* ap);
int ufs_rename(vop_rename_args* ap);
int ufs_whiteout(vop_whiteout_args* ap);
int ufs_readdir(vop_readdir_args* ap);
int ufs_readlink(vop_readlink_args* ap);
int ufs_open(vop_open_args* ap);
int ufs_close(vop_close_args* ap);
int ufs_accessx(vop_accessx_args* ap);
int ufs_getattr(vop_getattr_args* ap);
int ufs_setattr(vop_setattr_args* ap);
int ufs_pathconf(vop_pathconf_args* ap);
int ufs_advlock(vop_advlock_args* ap);
int ufs_inactive(vop_inactive_args* ap);
int ufs_bmap(vop_bmap_args* ap);
int ufs_strategy(vop_strategy_args* ap);
int ufs_print(vop_print_args* ap);
int ufsspec_read(vop_read_args* ap);
int ufsspec_write(vop_write_args* ap);
int ufsspec_close(vop_close_args* ap);
int ufsfifo_read(vop_read_args* ap);
int ufsfifo_write(vop_write_args* ap);
int ufsfifo_close(vop_close_args* ap);

// A file handle; it may lie at any alignment.
struct ufs_fid {
    le16 length;
    le16 padding;
    le32 generation;
    le64 number;
};
static_assert(sizeof(ufs_fid) == 16);

// File-system operations.
int ufs_start(mount* mp, int flags);
[[nodiscard]] int ufs_root(mount* mp, int lock_type, vnode** vpp);
[[nodiscard]] int ufs_vget(mount* mp, ino_t ino, int lock_type, vnode** vpp);
[[nodiscard]] int ufs_fhtovp(mount* mp, const ufs_fid* handle, int lock_type, vnode** vpp);
int ufs_quotactl(mount* mp, quotactl_request* request);

// Counted.
void ufs_init();
void ufs_reinit();
void ufs_done();

// Calls `action` with each live inode of a mount, locked, until it returns an error.
template <typename Action>
int ufs_for_each_inode(mount* mp, Action action)
{
    vnode_iterator vnodes(mp);
    while (vnode* vp = vnodes.next()) {
        if (vn_lock(vp, VL_EXCLUSIVE) != 0) {
            vrele(vp);
            continue;
        }
        const int error = vp->data && vp->type != VNON ? action(vnode_to_inode(vp)) : 0;
        vput(vp);
        TRY(error);
    }
    return 0;
}
