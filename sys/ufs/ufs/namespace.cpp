// Creating and removing names. Each change is one journal operation; without a journal the writes are so
// ordered that a crash leaves at worst a link count that is too high.
#include "kern/security/kauth.h"
#include "kern/vfs/namecache.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/ufs/dirhash.h"
#include "ufs/ufs/ufs.h"
#include "uvm/pager.h"

// Makes an inode and has `name_it` fill it in and enter it, locked and inside a journal operation. If that
// fails, the inode is left without links and so destroyed when it is released.
template <typename NameIt>
static int create_inode(vnode* dvp, vnode** vpp, lookup_component* cnp, vattr* vap, int links, NameIt name_it)
{
    *vpp = nullptr;
    // Locals go in reverse order: the operation ends first, then the vnode is unlocked, then its
    // reference is dropped. Declaring the operation earlier would release the vnode inside it and
    // could nest a second one.
    vnode_ref vp;
    TRY(vcache_new(dvp->mount, dvp, vap, cnp->cred, nullptr, vp.out()));
    TRY(vn_lock(vp, VL_EXCLUSIVE));
    // Keeps the plain pointer because on success vp has given up its vnode by the time this runs.
    scope_exit unlock([locked = vp.get()] { VOP_UNLOCK(locked); });
    journal_op op(dvp->mount);
    TRY(op.begin());

    inode* ip = vnode_to_inode(vp);
    ip->nlink = links;
    ip->state |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    if (cnp->flags & NF_WHITEOUTENTRY)
        ip->flags |= UF_OPAQUE;
    if (const int error = name_it(ip)) {
        // Brings the count to zero whatever it was, one for a file or two for a directory, and
        // records that in the same operation.
        ip->add_links(-ip->nlink);
        ufs_journal_update(ip);
        return error;
    }
    cache_enter(dvp, vp, cnp->name, cnp->namelen, cnp->flags);
    *vpp = vp.release();
    return 0;
}

// The inode reaches the disk before the entry that names it.
static int write_and_name(vnode* dvp, inode* ip, const lookup_component* cnp)
{
    TRY(ufs_update(ip, UPDATE_DIROP));
    // The entry goes where the preceding lookup left its results in the directory's inode, so the
    // directory must stay locked from that lookup until here.
    return ufs_add_name(dvp, &vnode_to_inode(dvp)->lookup, ip, cnp);
}

static int store_link_text(inode* ip, const char* target, kauth_cred* cred)
{
    const int length = strlen(target);
    // A text that fits is kept in the inode's pointer area. The limit itself is already too long:
    // if it is 60, 59 bytes stay in the inode and 60 go to a data block. A limit of 0 sends every
    // text to a block.
    if (length >= ip->fs->fs_maxsymlinklen)
        return ufs_bufio(UIO_WRITE, ip->vnode, const_cast<char*>(target), length, 0,
                         VIO_NODELOCKED | VIO_JOURNALLOCKED, cred, nullptr);
    // No terminating null is copied; the size alone says where the text ends.
    memcpy(ip->pointers().data(), target, length);
    ip->size = length;
    uvm_vnp_setsize(ip->vnode, length);
    return 0;
}

// Anything but a directory; `target` is the text of a symbolic link.
static int ufs_makeinode(vnode* dvp, vnode** vpp, lookup_component* cnp, vattr* vap,
                         const char* target = nullptr)
{
    return create_inode(dvp, vpp, cnp, vap, 1, [=](inode* ip) {
        // A creator who may not set this bit still gets the file, only without the bit.
        if (ip->mode & S_ISGID) {
            const int verdict = genfs_can_chmod(ip->vnode, cnp->cred, ip->uid, ip->gid, ip->mode);
            if (kauth_authorize_vnode(cnp->cred, KAUTH_VNODE_CHANGE_MODE, ip->vnode, nullptr, verdict) != 0)
                ip->mode &= ~S_ISGID;
        }
        if (target)
            TRY(store_link_text(ip, target, cnp->cred));
        ip->state |= IN_CHANGE;
        return write_and_name(dvp, ip, cnp);
    });
}

int ufs_create(vop_create_args* ap) { return ufs_makeinode(ap->dvp, ap->vpp, ap->cnp, ap->vap); }
int ufs_mknod(vop_mknod_args* ap) { return ufs_makeinode(ap->dvp, ap->vpp, ap->cnp, ap->vap); }
int ufs_symlink(vop_symlink_args* ap)
{
    return ufs_makeinode(ap->dvp, ap->vpp, ap->cnp, ap->vap, ap->target);
}

static int write_empty_directory(inode* ip, const inode* parent, kauth_cred* cred)
{
    held_buf block;
    TRY(ip->ump->ops->balloc(ip->vnode, 0, UFS_DIRBLKSIZ, cred, BALLOC_FILLBUF, block.out()));
    ip->size = UFS_DIRBLKSIZ;
    uvm_vnp_setsize(ip->vnode, ip->size);

    // The two entries must fill the block exactly, so ".." takes all that "." leaves. With a block
    // of 512 and an offset of 12, the lengths are 12 and 500.
    direct *dot = block.at<direct>(), *dotdot = dot->at(DOTDOT_OFFSET);
    ufs_filldirentry(ip->ump, ip->number, DT_DIR, ".", 1, dot);
    ufs_filldirentry(ip->ump, parent->number, DT_DIR, "..", 2, dotdot);
    dot->d_reclen = DOTDOT_OFFSET;
    dotdot->d_reclen = UFS_DIRBLKSIZ - DOTDOT_OFFSET;
    return VOP_BWRITE(ip->vnode, block.release());
}

int ufs_mkdir(vop_mkdir_args* ap)
{
    inode* dp = vnode_to_inode(ap->dvp);
    // The ".." of the new directory is one more link to the parent, so a full count is refused
    // before any inode is made.
    if (dp->nlink >= LINK_MAX)
        return EMLINK;
    // Two links: the entry in the parent and the directory's own ".".
    return create_inode(ap->dvp, ap->vpp, ap->cnp, ap->vap, 2, [=](inode* ip) {
        return with_new_link(dp, [=] {
            TRY(write_empty_directory(ip, dp, ap->cnp->cred));
            return write_and_name(ap->dvp, ip, ap->cnp);
        });
    });
}

int ufs_link(vop_link_args* ap)
{
    // Covers the returns before the name is entered. It is dismissed once ufs_add_name is about to
    // take over, and being declared first, it runs after the unlock.
    scope_exit abort([ap] { VOP_ABORTOP(ap->dvp, ap->cnp); });
    TRY(vn_lock(ap->vp, VL_EXCLUSIVE));
    scope_exit unlock([ap] { VOP_UNLOCK(ap->vp); });

    inode* ip = vnode_to_inode(ap->vp);
    if (ip->nlink >= LINK_MAX)
        return EMLINK;
    if (ip->flags & FLAGS_PROTECTED)
        return EPERM;
    TRY(kauth_authorize_vnode(ap->cnp->cred, KAUTH_VNODE_LINK, ap->vp, ap->dvp, 0));
    journal_op op(ap->dvp->mount);
    TRY(op.begin());

    abort.dismiss();
    return with_new_link(
        ip, [=] { return ufs_add_name(ap->dvp, &vnode_to_inode(ap->dvp)->lookup, ip, ap->cnp); });
}

// For remove and rmdir, which consume their target. It shares the directory's lock if it is the directory.
static void release_target(vnode* dvp, vnode* vp) { vp == dvp ? vrele(vp) : vput(vp); }

static bool may_unlink(const inode* dp, const inode* ip)
{
    // An append-only directory may gain names but not lose them, so its flag counts here as well
    // as those of the target.
    return !(ip->flags & FLAGS_PROTECTED) && !(dp->flags & FLAGS_APPEND);
}

int ufs_remove(vop_remove_args* ap)
{
    // Declared before the operation so that it runs after the operation's end: dropping the last
    // reference to an unlinked inode frees it, which must not happen inside this one.
    scope_exit release([ap] { release_target(ap->dvp, ap->vp); });
    inode *dp = vnode_to_inode(ap->dvp), *ip = vnode_to_inode(ap->vp);
    if (ap->vp->type == VDIR || !may_unlink(dp, ip))
        return EPERM;

    journal_op op(ap->dvp->mount);
    TRY(op.begin());
    TRY(ufs_dirremove(ap->dvp, &dp->lookup, ip, ap->cnp->flags));
    ap->results.nlink = ip->nlink;
    return 0;
}

void ufs_empty_directory(inode* ip, kauth_cred* cred)
{
    ip->add_links(-ip->nlink);
    // The hash describes the entries that the truncation is about to throw away.
    ufsdirhash_free(ip);
    // What cannot be freed now goes when the last reference does.
    ip->ump->ops->truncate(ip->vnode, 0, UFS_IO_SYNC, cred);
    ufs_journal_update(ip);
    cache_purge(ip->vnode);
}

int ufs_rmdir(vop_rmdir_args* ap)
{
    scope_exit release([ap] { release_target(ap->dvp, ap->vp); });
    inode *dp = vnode_to_inode(ap->dvp), *ip = vnode_to_inode(ap->vp);
    if (ip == dp || ap->vp->mountedhere)
        return EINVAL;
    // Each subdirectory adds a link through its "..", so a count of 3 already means one is left,
    // and the entries need not be read.
    if (ip->nlink != 2 || !ufs_dirempty(ip, dp->number))
        return ENOTEMPTY;
    if (!may_unlink(dp, ip))
        return EPERM;

    journal_op op(ap->dvp->mount);
    TRY(op.begin());
    TRY(ufs_dirremove(ap->dvp, &dp->lookup, ip, ap->cnp->flags));
    cache_purge(ap->dvp);
    // The parent loses the link of the removed "..". This follows the removal of the entry, so a
    // crash between the two leaves the count too high, not too low.
    dp->add_links(-1);
    ufs_journal_update(dp, UPDATE_DIROP);
    ufs_empty_directory(ip, ap->cnp->cred);
    return 0;
}

int ufs_whiteout(vop_whiteout_args* ap)
{
    inode* dp = vnode_to_inode(ap->dvp);
    if (ap->flags != int{NAMEI_LOOKUP} && ap->flags != int{NAMEI_CREATE} && ap->flags != int{NAMEI_DELETE})
        panic("ufs_whiteout: unknown op");
    // A whiteout is told by its entry type, so a directory format without types cannot hold one.
    if (!dp->ump->has_entry_types())
        return EOPNOTSUPP;
    // A lookup only asks whether whiteouts are supported.
    if (ap->flags == NAMEI_LOOKUP)
        return 0;

    journal_op op(ap->dvp->mount);
    TRY(op.begin());
    // A null inode stands for a whiteout, both when adding here and when removing below.
    if (ap->flags == NAMEI_CREATE)
        return ufs_add_name(ap->dvp, &dp->lookup, nullptr, ap->cnp);
    ap->cnp->flags &= ~NF_FINDWHITEOUT;
    return ufs_dirremove(ap->dvp, &dp->lookup, nullptr, ap->cnp->flags);
}
