// The life of an inode, and allocation on behalf of the page cache.
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/namecache.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/ufs/dirhash.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufs.h"
#include "uvm/pager.h"

void ufs_vinit(vnodeop_p special_ops, vnodeop_p fifo_ops, vnode* vp)
{
    inode* ip = vnode_to_inode(vp);
    vp->type = iftovt(ip->mode);
    if (vnode_is_device(vp)) {
        vp->op = special_ops;
        spec_node_init(vp, ip->pointers()[0]);
    } else if (vp->type == VFIFO) {
        vp->op = fifo_ops;
    }
    if (ip->number == UFS_ROOT_INO)
        vp->vflag |= VF_ROOT;

    // The uptime in fixed point: higher than any revision that an earlier life of this inode reached.
    constexpr uint32_t MICROSECOND = 4294;
    timeval now;
    getmicrouptime(&now);
    ip->revision = uint64_t(now.tv_sec) << 32 | uint32_t(now.tv_usec) * MICROSECOND;
}

// An attribute area could hold access rights that the name cache knows nothing of.
void ufs_cache_identity(inode* ip)
{
    cache_enter_id(ip->vnode, ip->mode, ip->uid, ip->gid, ip->attribute_size() == 0);
}

int ufs_truncate_retry(vnode* vp, int ioflag, off_t length, kauth_cred* cred)
{
    const ufs_mountdata* ump = vnode_to_inode(vp)->ump;
    journal_op op(ump->mount);
    int error;
    do {
        TRY(op.restart());
        error = ump->ops->truncate(vp, length, ioflag, cred);
    } while (error == EAGAIN);
    return error;
}

int ufs_truncate_all(vnode* vp)
{
    const inode* ip = vnode_to_inode(vp);
    if (ip->size == 0 && ip->attribute_size() == 0 && !ip->is_snapshot())
        return 0;
    return ufs_truncate_retry(vp, VIO_NORMAL | VIO_EXTATTR, 0, NOCRED);
}

// Frees all that an unlinked file holds but its number, which must stay taken as long as the vnode is cached.
static int destroy_file(inode* ip)
{
    ufs_extattr_vnode_inactive(ip->vnode, curlwp);
    const int error = ufs_truncate_all(ip->vnode);
    if (ip->size != 0 || ip->blocks != 0) {
        printf("%s: unlinked ino %lld on \"%s\" has non zero size %llx or blocks %llx with allerror %d\n",
               "ufs_inactive", ip->number, ip->ump->name(), ip->size, ip->blocks, error);
        return ufs_corrupt(ip->fs, "%s: dirty filesystem?", "ufs_inactive");
    }

    journal_op op(ip->ump->mount);
    TRY(op.begin());
    chkiq(ip, -1, NOCRED, 0);
    ip->pointers().set(0, 0); // a device's number
    ip->old_mode = std::exchange(ip->mode, 0);
    ip->state |= IN_CHANGE | IN_UPDATE;
    return ufs_update(ip, 0);
}

static int update_in_own_operation(inode* ip, int flags)
{
    journal_op op(ip->ump->mount);
    TRY(op.begin());
    return ufs_update(ip, flags);
}

int ufs_inactive(vop_inactive_args* ap)
{
    inode* ip = vnode_to_inode(ap->vp);
    *ap->recycle = ip->mode == 0 || (ip->nlink <= 0 && ip->ump->is_writable());
    if (*ap->recycle)
        return ip->mode != 0 && !(ip->state & IN_DAMAGED) ? destroy_file(ip) : 0;
    return ip->state & (IN_CHANGE | IN_UPDATE | IN_MODIFIED) ? update_in_own_operation(ip, 0) : 0;
}

void ufs_reclaim(vnode* vp)
{
    inode* ip = vnode_to_inode(vp);
    // This is the last chance, so a journal that cannot start an operation does not stop the write.
    if ((ip->state & IN_PENDING) && update_in_own_operation(ip, UPDATE_CLOSE) != 0)
        (void)ufs_update(ip, UPDATE_CLOSE);
    lf_purge(&ip->locks);
    vrele(ip->ump->devvp);
    ufsquota_free(ip);
    ufsdirhash_free(ip);
}

int ufs_gop_alloc(vnode* vp, off_t offset, off_t length, int flags, kauth_cred* cred)
{
    inode* ip = vnode_to_inode(vp);
    const int block_size = ip->fs->fs_bsize;
    const off_t end = offset + length;
    scope_exit update([ip] { ufs_journal_update(ip); });

    for (offset -= ip->fs->byte_in_block(offset); offset < end; offset += block_size) {
        const int size = min<off_t>(block_size, end - offset);
        TRY(ip->ump->ops->balloc(vp, offset, size, cred, flags, nullptr));
        // The size says how many fragments the last block has, so it must keep up.
        ip->size = max(ip->size, offset + size);
    }
    return 0;
}

void ufs_gop_markupdate(vnode* vp, int which)
{
    inode* ip = vnode_to_inode(vp);
    if (which & GOP_UPDATE_ACCESSED)
        ip->state |= IN_ACCESS;
    if (which & GOP_UPDATE_MODIFIED)
        ip->state |= vp->type == VREG ? IN_CHANGE | IN_UPDATE : IN_MODIFY;
}

int ufs_put_pages(vnode* vp, off_t start, off_t end, int pager_flags)
{
    rw_enter(vp->uobj.lock, RW_WRITER); // the operation releases it
    return VOP_PUTPAGES(vp, start, end, pager_flags);
}

static off_t stored_end(inode* ip, off_t size)
{
    off_t end;
    ip->node.ops->size(ip->vnode, size, &end, 0);
    return end;
}

// The block's pages are held busy across the allocation, and left dirty: they hold zeros or, if the
// allocator moved a fragment, the data that must follow it.
int ufs_balloc_range(vnode* vp, off_t offset, off_t length, kauth_cred* cred, int flags)
{
    inode* ip = vnode_to_inode(vp);
    const off_t end = offset + length, start = offset - ip->fs->byte_in_block(offset);
    vm_page* pages[FS_MAX_BSIZE / PAGE_SIZE] = {};
    int count =
        atop<size_t>(min<off_t>(ip->fs->fs_bsize, round_page(stored_end(ip, max(vp->size, end))) - start));

    int error;
    {
        rw_guard node_lock(ip->node.lock, RW_WRITER);
        rw_enter(vp->uobj.lock, RW_WRITER); // the operation releases it
        TRY(VOP_GETPAGES(vp, start, pages, &count, 0, VM_PROT_WRITE, 0,
                         PGF_SYNCIO | PGF_PASTEOF | PGF_NOBLOCKALLOC | PGF_NOTIMESTAMP | PGF_NODELOCKHELD));
        error = ip->node.ops->alloc(vp, start, end - start, flags, cred);
    }

    genfs_release_allocated(vp, pages, count, stored_end(ip, end), error);
    return error;
}

int ufs_bufio(uio_rw rw, vnode* vp, void* buffer, size_t length, off_t offset, int ioflag, kauth_cred* cred,
              size_t* resid)
{
    if (rw != UIO_READ && rw != UIO_WRITE)
        panic("invalid uio rw: %d", rw);
    const ufsops* ops = vnode_to_inode(vp)->ump->ops;
    single_uio io(rw, buffer, length, offset);
    const int error = (rw == UIO_READ ? ops->bufrd : ops->bufwr)(vp, &io, ioflag, cred);
    if (resid)
        *resid = io.resid;
    return error == 0 && !resid && io.resid != 0 ? EIO : error;
}
