// The vnode operations: lookup with whiteouts, making and removing names, file data through the memory
// object, directory reading, attributes and their rules, and page-in and page-out.
#include "abi/fcntl.h"
#include "fs/tmpfs/tmpfs.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/atomic.h"
#include "miscfs/fifofs/fifofs.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"
#include "uvm/ubc.h"

// Carries out what the kernel asks of files, directories, links, devices and FIFOs of a mount. A
// lookup comes first and leaves its findings in the component's flags, above all that a whiteout
// holds the name, and the operations that create or remove names read them there. Removal only
// detaches the entry; the memory goes when the vnode falls idle in tmpfs_inactive and then
// tmpfs_reclaim. File data passes through the node's anonymous object, by read and write or by
// page faults. The tables at the end bind all this to three operation vectors.
static bool is_readonly(const vnode* vp) { return vp->mount->flag & MNT_RDONLY; }
static bool is_protected(const tmpfs_node* node) { return node->flags & (TMPFS_IMMUTABLE | TMPFS_APPEND); }
static int unmap_flag(const vnode* vp) { return vp->vflag & VF_MAPPED ? UBC_UNMAP : 0; }

// Lookup.

namespace {

// One search of a directory, made after the name cache had no answer. It lives for a single call
// and borrows its pointers.
class lookup {
public:
    lookup(vnode* dvp, lookup_component* cnp)
        : dvp_(dvp), dnode_(vnode_to_tmpfs(dvp)), cnp_(cnp), last_(cnp->flags & NF_LASTCOMP)
    {}

    int run(vnode** vpp)
    {
        const int error = search(vpp);
        // A refusal says nothing of whether the name exists.
        const bool cacheable = *vpp || error == ENOENT || error == EJUSTRETURN;
        // A name that is about to be created is not entered as missing; tmpfs_construct_node
        // enters it with its vnode once it exists.
        if (cnp_->nameiop != NAMEI_CREATE && cacheable)
            cache_enter(dvp_, *vpp, cnp_->name, cnp_->namelen, cnp_->flags);
        return error;
    }

private:
    // The operation matters only at the last component; those before it are just passed through.
    bool last_is(uint32_t operation) const { return last_ && cnp_->nameiop == operation; }
    bool may_create() const { return last_is(NAMEI_CREATE) || last_is(NAMEI_RENAME); }

    // A whiteout that is to be deleted is absent as well, but it may go.
    int absent(bool whiteout = false)
    {
        constexpr uint32_t DELETING_WHITEOUT = NF_WHITEOUTENTRY | NF_FINDWHITEOUT;
        // Both flags must be set, so the masked value is compared with the whole mask and not just
        // tested for nonzero.
        const bool deleting =
            whiteout && last_is(NAMEI_DELETE) && (cnp_->flags & DELETING_WHITEOUT) == DELETING_WHITEOUT;
        if (!may_create() && !deleting)
            return ENOENT;
        // EJUSTRETURN tells the caller that the name is free to be acted on, so the right to
        // change the directory is checked before saying so.
        TRY(VOP_ACCESS(dvp_, AM_WRITE, cnp_->cred));
        return EJUSTRETURN;
    }

    // Tries "..", then ".", then the entries. A directory without links has been removed and finds
    // nothing, not even itself.
    int search(vnode** vpp)
    {
        if (dnode_->links == 0)
            return ENOENT;
        if (cnp_->flags & NF_DOTDOT) {
            if (last_is(NAMEI_RENAME))
                return EINVAL;
            // The parent is null once the directory was removed.
            tmpfs_node* parent = dnode_->dir.parent;
            if (!parent)
                return ENOENT;
            return vcache_get(dvp_->mount, &parent, sizeof parent, vpp);
        }
        if (cnp_->namelen == 1 && cnp_->name[0] == '.') {
            if (last_is(NAMEI_RENAME))
                return EISDIR;
            // The directory is returned as its own child and needs a second reference;
            // release_target later drops just that one.
            vref(*vpp = dvp_);
            return 0;
        }

        tmpfs_dirent* de = tmpfs_dir_lookup(dnode_, cnp_);
        if (!de)
            return absent();
        if (tmpfs_is_whiteout(de)) {
            // Tells the operation that follows that the name is taken by a whiteout, which it has
            // to replace or delete.
            cnp_->flags |= NF_WHITEOUTENTRY;
            return absent(true);
        }
        tmpfs_node* node = de->node;
        // A path can only go on through a directory, or through a link that leads to one.
        if (!last_ && node->type != VDIR && node->type != VLNK)
            return ENOTDIR;
        vnode_ref vp;
        TRY(vcache_get(dvp_->mount, &node, sizeof node, vp.out()));
        // Checked once the vnode is there, because the sticky rule needs the file's owner. On a
        // refusal vnode_ref drops the reference and *vpp stays null.
        if (last_is(NAMEI_DELETE) || last_is(NAMEI_RENAME))
            TRY(check_may_remove(vp));
        *vpp = vp.release();
        return 0;
    }

    // Removing a name needs write access to the directory. If the directory is sticky,
    // genfs_can_sticky also weighs the owners of the directory and the file, and any refusal is
    // reported as EPERM.
    int check_may_remove(vnode* vp)
    {
        TRY(VOP_ACCESS(dvp_, AM_WRITE, cnp_->cred));
        if (!(dnode_->mode & S_ISVTX))
            return 0;
        const int verdict = genfs_can_sticky(vp, cnp_->cred, dnode_->uid, vnode_to_tmpfs(vp)->uid);
        return kauth_authorize_vnode(cnp_->cred, KAUTH_VNODE_DELETE, vp, dvp_, verdict) ? EPERM : 0;
    }

    vnode* dvp_;
    tmpfs_node* dnode_;
    lookup_component* cnp_;
    bool last_;
};

} // namespace

static int tmpfs_lookup(vop_lookup_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    *ap->vpp = nullptr;
    // Comes before the name cache is asked, so a cached name does not get around the search
    // permission of the directory.
    TRY(VOP_ACCESS(dvp, AM_EXEC, cnp->cred));
    if ((cnp->flags & NF_LASTCOMP) && is_readonly(dvp) &&
        (cnp->nameiop == NAMEI_DELETE || cnp->nameiop == NAMEI_RENAME))
        return EROFS;

    bool is_whiteout = false;
    const bool known =
        cache_lookup(dvp, cnp->name, cnp->namelen, cnp->nameiop, cnp->flags, &is_whiteout, ap->vpp);
    // The cache can remember a whiteout too, and the flag has to reach the caller just as from a
    // real search.
    if (is_whiteout)
        cnp->flags |= NF_WHITEOUTENTRY;
    // A known name without a vnode is a remembered absence.
    if (known)
        return *ap->vpp ? 0 : ENOENT;
    return lookup(dvp, cnp).run(ap->vpp);
}

// Making nodes.

static int tmpfs_construct_node(vnode* dvp, vnode** vpp, vattr* vap, lookup_component* cnp,
                                const char* target)
{
    tmpfs_mnt* mnt = vfs_to_tmpfs(dvp->mount);
    tmpfs_node* dnode = vnode_to_tmpfs(dvp);
    *vpp = nullptr;

    char* stored = nullptr;
    const size_t target_length = target ? strlen(target) : 0;
    // An empty target gets no storage: the node keeps size zero, and tmpfs_readlink and
    // tmpfs_free_node both test for that.
    if (target_length > 0) {
        if (!(stored = tmpfs_strname_alloc(mnt, target_length)))
            return ENOSPC;
        memcpy(stored, target, target_length);
    }
    // Until dismissed, this gives the target and its charge back on every early return.
    scope_exit free_target([=] {
        if (stored)
            tmpfs_strname_free(mnt, stored, target_length);
    });

    tmpfs_dirent* de;
    // The entry is allocated before the node, so that once the node exists nothing is left that
    // can fail.
    TRY(tmpfs_alloc_dirent(mnt, cnp->name, cnp->namelen, &de));
    scope_exit free_entry([=] { tmpfs_free_dirent(mnt, de); });

    TRY(vcache_new(dvp->mount, dvp, vap, cnp->cred, nullptr, vpp));
    vnode* vp = *vpp;
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    tmpfs_node* node = vnode_to_tmpfs(vp);
    // From here on the directory owns the entry and the node owns the target.
    free_entry.dismiss();
    free_target.dismiss();
    if (node->type == VLNK && stored) {
        node->lnk.target = stored;
        node->size = target_length;
        uvm_vnp_setsize(vp, node->size);
    }

    const bool over_whiteout = cnp->flags & NF_WHITEOUTENTRY;
    if (over_whiteout) {
        // The whiteout goes before the new entry comes, so that the name never has two entries.
        if (tmpfs_dirent* whiteout = tmpfs_dir_lookup(dnode, cnp)) {
            KASSERT(tmpfs_is_whiteout(whiteout));
            tmpfs_dir_detach(dnode, whiteout);
            tmpfs_free_dirent(mnt, whiteout);
        }
    }
    tmpfs_dir_attach(dnode, de, node);
    // What is made over a whiteout is marked opaque, whatever its type.
    if (over_whiteout)
        node->flags |= TMPFS_OPAQUE;

    tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    VOP_UNLOCK(vp);
    // Replaces what the lookup did not cache, so the next search for the name finds the vnode
    // directly.
    cache_enter(dvp, vp, cnp->name, cnp->namelen, cnp->flags);
    return 0;
}

static int tmpfs_create(vop_create_args* ap)
{
    return tmpfs_construct_node(ap->dvp, ap->vpp, ap->vap, ap->cnp, nullptr);
}

static int tmpfs_mkdir(vop_mkdir_args* ap)
{
    return tmpfs_construct_node(ap->dvp, ap->vpp, ap->vap, ap->cnp, nullptr);
}

static int tmpfs_symlink(vop_symlink_args* ap)
{
    return tmpfs_construct_node(ap->dvp, ap->vpp, ap->vap, ap->cnp, ap->target);
}

static int tmpfs_mknod(vop_mknod_args* ap)
{
    const vtype type = ap->vap->type;
    // Only devices and FIFOs are made this way. The null result keeps the caller from using a
    // stale pointer.
    if (type != VBLK && type != VCHR && type != VFIFO) {
        *ap->vpp = nullptr;
        return EINVAL;
    }
    return tmpfs_construct_node(ap->dvp, ap->vpp, ap->vap, ap->cnp, nullptr);
}

// Opening.

static int tmpfs_open(vop_open_args* ap)
{
    const tmpfs_node* node = vnode_to_tmpfs(ap->vp);
    // An append-only file may be opened for writing only along with O_APPEND: FWRITE alone is
    // refused, while FWRITE with O_APPEND or reading alone passes.
    if ((node->flags & TMPFS_APPEND) && (ap->mode & (FWRITE | O_APPEND)) == FWRITE)
        return EPERM;
    return 0;
}

// File data.

static int tmpfs_read(vop_read_args* ap)
{
    vnode* vp = ap->vp;
    uio* io = ap->uio;
    tmpfs_node* node = vnode_to_tmpfs(vp);
    if (vp->type == VDIR)
        return EISDIR;
    if (io->offset < 0 || vp->type != VREG)
        return EINVAL;
    // A read of nothing succeeds without touching the access time.
    if (io->resid == 0)
        return 0;

    int error = 0;
    while (error == 0 && io->offset < node->size && io->resid > 0) {
        // Stops at the end of the file: with 100 bytes in the file, an offset of 90 and 50 wanted,
        // 10 are copied. An offset at or past the end copies nothing and is no error.
        const size_t length = min<off_t>(io->resid, node->size - io->offset);
        error = ubc_uiomove(node->reg.aobj, io, length, ap->ioflag & VIO_ADVICE_MASK,
                            UBC_READ | UBC_PARTIALOK | unmap_flag(vp));
    }
    // The access time is marked even if the copy failed part of the way.
    if (!(vp->mount->flag & MNT_NOATIME))
        tmpfs_update(vp, TMPFS_UPDATE_ATIME);
    return error;
}

static int tmpfs_write(vop_write_args* ap)
{
    vnode* vp = ap->vp;
    uio* io = ap->uio;
    tmpfs_node* node = vnode_to_tmpfs(vp);
    if (is_readonly(vp))
        return EROFS;
    if (io->offset < 0 || vp->type != VREG)
        return EINVAL;
    if (io->resid == 0)
        return 0;

    // Kept so that a failed write can undo its extension.
    const off_t old_size = node->size;
    if (ap->ioflag & VIO_APPEND)
        io->offset = node->size;
    // Compares with the room that is left instead of adding offset and length, since that sum
    // could overflow.
    if (io->offset > TMPFS_MAX_FILE_SIZE || io->resid > uint64_t(TMPFS_MAX_FILE_SIZE - io->offset))
        return EFBIG;
    const off_t end = io->offset + off_t(io->resid);
    if (end > node->size) {
        // The stretch from the old end to the start of the write becomes part of the file and has
        // to read as zeros.
        ubc_zero_behind_end(node->reg.aobj, node->size, io->offset, unmap_flag(vp));
        // The whole extension is charged before a byte is copied, so a full mount gives ENOSPC
        // with the old length kept.
        TRY(tmpfs_reg_resize(vp, end));
    }

    int error = 0;
    while (io->resid > 0) {
        const size_t length = min<off_t>(io->resid, node->size - io->offset);
        if (length == 0)
            break;
        error =
            ubc_uiomove(node->reg.aobj, io, length, ap->ioflag & VIO_ADVICE_MASK, UBC_WRITE | unmap_flag(vp));
        // A failed copy cuts the file back to its old length: if 50 bytes added to a file of 100
        // fail, it has 100 again. For a write within the file the resize finds the same length and
        // does nothing.
        if (error != 0) {
            (void)tmpfs_reg_resize(vp, old_size);
            break;
        }
    }
    tmpfs_update(vp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    return error;
}

static int tmpfs_close(vop_close_args*) { return 0; }
// There is no stable storage behind the file, so there is nothing to write out.
static int tmpfs_fsync(vop_fsync_args*) { return 0; }

// Names.

static int tmpfs_link(vop_link_args* ap)
{
    vnode *dvp = ap->dvp, *vp = ap->vp;
    lookup_component* cnp = ap->cnp;
    tmpfs_node *dnode = vnode_to_tmpfs(dvp), *node = vnode_to_tmpfs(vp);
    // The directory comes locked from the caller, but the file does not; its links and flags must
    // not change during the checks.
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    scope_exit unlock([vp] { VOP_UNLOCK(vp); });

    if (node->links >= TMPFS_LINK_MAX)
        return EMLINK;
    if (is_protected(node))
        return EPERM;
    TRY(kauth_authorize_vnode(cnp->cred, KAUTH_VNODE_LINK, vp, dvp, 0));

    tmpfs_mnt* mnt = vfs_to_tmpfs(dvp->mount);
    tmpfs_dirent* de;
    // Allocated before the whiteout is taken away, so a failure here leaves the directory as it
    // was.
    TRY(tmpfs_alloc_dirent(mnt, cnp->name, cnp->namelen, &de));
    if (cnp->flags & NF_WHITEOUTENTRY)
        (void)tmpfs_dir_take_whiteout(mnt, dnode, cnp);
    tmpfs_dir_attach(dnode, de, node);
    tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    // A new link changes the file's own status as well, so its change time is marked besides the
    // directory's times.
    tmpfs_update(vp, TMPFS_UPDATE_CTIME);
    return 0;
}

// For remove and rmdir, which consume their target. It shares the directory's lock if it is the directory.
static void release_target(vnode* dvp, vnode* vp) { vp == dvp ? vrele(vp) : vput(vp); }

// A node with one link, or a directory, has its only entry in the directory it is removed from.
static tmpfs_dirent* entry_of(tmpfs_node* dnode, tmpfs_node* node, const lookup_component* cnp)
{
    // The cached entry saves a search of the directory; if there is none, the entry is found by
    // name.
    tmpfs_dirent* de = tmpfs_dir_cached(node);
    if (!de)
        de = tmpfs_dir_lookup(dnode, cnp);
    KASSERT(de && de->node == node);
    return de;
}

// Leaves a whiteout in place of a removed name, if the component asks for one.
static void finish_removal(tmpfs_mnt* mnt, tmpfs_node* dnode, tmpfs_dirent* de, const lookup_component* cnp)
{
    // The detached entry is used again for the whiteout. It has the right name and is charged
    // already, so this step cannot run out of memory.
    if (cnp->flags & NF_FINDWHITEOUT)
        tmpfs_dir_attach(dnode, de, tmpfs_whiteout_marker());
    else
        tmpfs_free_dirent(mnt, de);
}

static int tmpfs_remove(vop_remove_args* ap)
{
    vnode *dvp = ap->dvp, *vp = ap->vp;
    // Runs on every return, including the refusals, because the operation consumes its target in
    // any case.
    scope_exit release([=] { release_target(dvp, vp); });
    tmpfs_node *dnode = vnode_to_tmpfs(dvp), *node = vnode_to_tmpfs(vp);
    if (vp->type == VDIR || is_protected(node) || (dnode->flags & TMPFS_APPEND))
        return EPERM;

    tmpfs_dirent* de = entry_of(dnode, node, ap->cnp);
    tmpfs_dir_detach(dnode, de);
    finish_removal(vfs_to_tmpfs(dvp->mount), dnode, de, ap->cnp);
    // Read after the entry is detached, so the caller sees how many links remain. The node itself
    // lives until its vnode is reclaimed.
    ap->results.nlink = node->links;
    tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    return 0;
}

static bool holds_only_whiteouts(const tmpfs_node* node)
{
    // Without the bit the directory never held a whiteout, and since the caller saw a size other
    // than zero there must be real entries. That spares the walk.
    if (!(node->gen & TMPFS_WHITEOUT_BIT))
        return false;
    for (const tmpfs_dirent* de : node->dir.entries)
        if (!tmpfs_is_whiteout(de))
            return false;
    return true;
}

static int tmpfs_rmdir(vop_rmdir_args* ap)
{
    vnode *dvp = ap->dvp, *vp = ap->vp;
    scope_exit release([=] { release_target(dvp, vp); });
    tmpfs_mnt* mnt = vfs_to_tmpfs(dvp->mount);
    tmpfs_node *dnode = vnode_to_tmpfs(dvp), *node = vnode_to_tmpfs(vp);
    if (node->size != 0 && !holds_only_whiteouts(node))
        return ENOTEMPTY;
    // Removing "." would have the directory serve as its own parent here.
    if (node == dnode)
        return EINVAL;
    tmpfs_dirent* de = entry_of(dnode, node, ap->cnp);
    if ((dnode->flags & TMPFS_APPEND) || is_protected(node))
        return EPERM;

    KASSERT(node->links > 0);
    // Taken off by hand, since "." has no entry to detach. An empty directory goes from 2 links to
    // 1 here, and detaching its entry takes the last, so tmpfs_inactive sees it as dead.
    node->links--; // its "."
    tmpfs_dir_detach(dnode, de);
    // Cached names in and around the parent may still lead to the removed directory.
    cache_purge1(dvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    finish_removal(mnt, dnode, de, ap->cnp);

    // The whiteouts that did not prevent the removal have their entries and names charged to the
    // mount, so they are freed now.
    while (tmpfs_dirent* whiteout = node->dir.entries.first()) {
        tmpfs_dir_detach(node, whiteout);
        tmpfs_free_dirent(mnt, whiteout);
    }
    tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    return 0;
}

static int tmpfs_whiteout(vop_whiteout_args* ap)
{
    vnode* dvp = ap->dvp;
    lookup_component* cnp = ap->cnp;
    tmpfs_mnt* mnt = vfs_to_tmpfs(dvp->mount);
    tmpfs_node* dnode = vnode_to_tmpfs(dvp);
    switch (ap->flags) {
    case NAMEI_CREATE: {
        // A name that a whiteout holds already keeps that one: a name never has two entries.
        if (const tmpfs_dirent* held = tmpfs_dir_lookup(dnode, cnp); held && tmpfs_is_whiteout(held))
            break;
        tmpfs_dirent* de;
        TRY(tmpfs_alloc_dirent(mnt, cnp->name, cnp->namelen, &de));
        tmpfs_dir_attach(dnode, de, tmpfs_whiteout_marker());
        break;
    }
    case NAMEI_DELETE: {
        // The request is to be rid of the whiteout, so the flag that asks for one to be left
        // behind is cleared.
        cnp->flags &= ~NF_FINDWHITEOUT;
        tmpfs_dirent* de = tmpfs_dir_lookup(dnode, cnp);
        if (!de)
            return ENOENT;
        tmpfs_dir_detach(dnode, de);
        tmpfs_free_dirent(mnt, de);
        break;
    }
    default:
        break;
    }
    tmpfs_update(dvp, TMPFS_UPDATE_MTIME | TMPFS_UPDATE_CTIME);
    return 0;
}

// Directories and links as programs read them.

// The cookie that follows each record delivered from `start` on, walking the entries once.
static off_t* make_cookies(tmpfs_node* dnode, off_t start, uint64_t count)
{
    // At least one element is allocated, so a read that delivered no records still has an array to
    // hand over.
    auto* cookies = static_cast<off_t*>(kern_malloc(max<uint64_t>(count, 1) * sizeof(off_t), M_WAITOK));
    off_t offset = start;
    tmpfs_dirent* de = nullptr;
    // From offset 0 in a directory with a single entry numbered 3, three records give the cookies
    // 1, 3 and 2: on to "..", on to the entry, and the end.
    for (uint64_t i = 0; i < count; i++) {
        if (offset == TMPFS_DIRCOOKIE_DOT) {
            offset = TMPFS_DIRCOOKIE_DOTDOT;
        } else if (offset == TMPFS_DIRCOOKIE_DOTDOT) {
            de = dnode->dir.entries.first();
            offset = de ? off_t{tmpfs_dir_getseq(dnode, de)} : TMPFS_DIRCOOKIE_EOF;
        } else {
            // Only the first entry has to be found from its cookie, when the read began in the
            // middle; after that the walk follows the list.
            if (!de)
                de = tmpfs_dir_lookupbyseq(dnode, offset);
            KASSERT(de);
            de = de->link.next;
            offset = de ? off_t{tmpfs_dir_getseq(dnode, de)} : TMPFS_DIRCOOKIE_EOF;
        }
        cookies[i] = offset;
    }
    return cookies;
}

static int tmpfs_readdir(vop_readdir_args* ap)
{
    vnode* vp = ap->vp;
    uio* io = ap->uio;
    if (vp->type != VDIR)
        return ENOTDIR;
    tmpfs_node* dnode = vnode_to_tmpfs(vp);
    // Saved now because reading moves the offset, and make_cookies has to begin where this read
    // began.
    const off_t start = io->offset;
    uint64_t count = 0;
    // A removed directory delivers no records, not even "." and "..".
    if (dnode->links != 0) {
        if (const int error = tmpfs_dir_getdents(dnode, io, &count); error != 0) {
            if (ap->eofflag)
                *ap->eofflag = false;
            return error;
        }
    }
    if (ap->eofflag)
        *ap->eofflag = io->offset == TMPFS_DIRCOOKIE_EOF;
    if (ap->cookies && ap->ncookies) {
        *ap->cookies = make_cookies(dnode, start, count);
        *ap->ncookies = int(count);
    }
    return 0;
}

static int tmpfs_readlink(vop_readlink_args* ap)
{
    vnode* vp = ap->vp;
    tmpfs_node* node = vnode_to_tmpfs(vp);
    int error = 0;
    // At most the smaller of the target's length and the buffer is copied; a longer target is cut
    // off without an error.
    if (node->size > 0)
        error = uiomove(node->lnk.target, min<off_t>(node->size, ap->uio->resid), ap->uio);
    tmpfs_update(vp, TMPFS_UPDATE_ATIME);
    return error;
}

// The end of a vnode's life.

static int tmpfs_inactive(vop_inactive_args* ap)
{
    vnode* vp = ap->vp;
    tmpfs_node* node = vnode_to_tmpfs(vp);
    // A node that still has a name stays as it is. Zero bits write out the times that page faults
    // left pending.
    if (node->links > 0) {
        tmpfs_update(vp, 0);
        *ap->recycle = false;
        return 0;
    }
    // Clears the generation and keeps only the whiteout bit. New nodes never get generation zero,
    // so handles given out while the file was alive no longer match.
    atomic_and_32(&node->gen, TMPFS_WHITEOUT_BIT);
    *ap->recycle = true;
    // Gives the pages and their charge back now, without waiting for the vnode to be reclaimed.
    return node->type == VREG ? tmpfs_reg_resize(vp, 0) : 0;
}

static int tmpfs_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    tmpfs_node* node = vnode_to_tmpfs(vp);
    VOP_UNLOCK(vp);
    lf_purge(&node->lockf);
    // Node and vnode forget each other before the node may be freed. A node with links stays in
    // memory and gets another vnode from tmpfs_loadvnode.
    node->vnode = nullptr;
    vp->data = nullptr;
    if (node->links == 0)
        tmpfs_free_node(vfs_to_tmpfs(vp->mount), node);
    return 0;
}

// Pages.

static int tmpfs_getpages(vop_getpages_args* ap)
{
    vnode* vp = ap->vp;
    tmpfs_node* node = vnode_to_tmpfs(vp);
    const int flags = ap->flags;
    const bool locked = flags & PGF_LOCKED;
    // The object's lock is held on entry and has to be released on failure, except with
    // PGF_LOCKED, where the caller keeps it.
    auto fail = [&](int error) {
        if (!locked)
            rw_exit(vp->uobj.lock);
        return error;
    };

    if (vp->type != VREG)
        return fail(EINVAL);
    const off_t offset = ap->offset;
    // The page that is really wanted must begin below the end of the file. With a size of 5000 and
    // 4096-byte pages, page 1 is served and page 2 is refused.
    if (offset + off_t(ptoa(ap->centeridx)) >= vp->size)
        return fail(EINVAL);
    int count = *ap->count;
    // The neighbours are optional, so the range is cut at the last page of the file: 4 pages from
    // offset 0 of a 5000-byte file become 8192 / 4096 = 2.
    if (offset + off_t(ptoa(count)) > vp->size)
        count = (round_page(vp->size) - offset) >> PAGE_SHIFT;

    // A vnode being torn down may have lost its node already, so `node` is not used until this
    // check has passed. VDEAD_NOWAIT keeps it from sleeping with the object's lock held.
    if (vp->iflag & VI_DEADCHECK) {
        mutex_guard held(vp->interlock);
        if (const int error = vdead_check(vp, VDEAD_NOWAIT); error != 0)
            return fail(error);
    }

    if (!(flags & PGF_NOTIMESTAMP)) {
        const uint32_t mount_flags = vp->mount->flag;
        unsigned bits = 0;
        if (!(mount_flags & MNT_NOATIME))
            bits |= TMPFS_UPDATE_ATIME;
        if (ap->access_type & VM_PROT_WRITE) {
            bits |= TMPFS_UPDATE_MTIME;
            // With MNT_RELATIME a write also marks the access time, even on a mount that has
            // MNT_NOATIME set.
            if (mount_flags & MNT_RELATIME)
                bits |= TMPFS_UPDATE_ATIME;
        }
        // Only bits are set here, as a fault must not wait for the time lock; a later tmpfs_update
        // turns them into times.
        if (bits)
            tmpfs_update_lazily(vp, bits);
    }

    uvm_object* aobj = node->reg.aobj;
    // The anonymous object works under the lock taken for the vnode's object, which is right only
    // because tmpfs_init_vnode made them share one.
    KASSERT(aobj->lock == vp->uobj.lock);
    return aobj->ops->get(aobj, offset, ap->pages, &count, ap->centeridx, ap->access_type, ap->advice, flags);
}

static int tmpfs_putpages(vop_putpages_args* ap)
{
    vnode* vp = ap->vp;
    // The lock arrives held and is to be released even when there are no pages to put.
    if (vp->type != VREG) {
        rw_exit(vp->uobj.lock);
        return 0;
    }
    uvm_object* aobj = vnode_to_tmpfs(vp)->reg.aobj;
    const int error = aobj->ops->put(aobj, ap->offlo, ap->offhi, ap->flags);
    // A good moment to write out times left pending by faults, since the file may have been
    // changed through a mapping.
    tmpfs_update(vp, 0);
    return error;
}

// The rest.

static int tmpfs_pathconf(vop_pathconf_args* ap)
{
    static constexpr int FILE_SIZE_BITS = 64;
    static constexpr genfs_pathconf_answer answers[] = {
        {_PC_LINK_MAX, TMPFS_LINK_MAX},
        {_PC_NAME_MAX, NAME_MAX},
        {_PC_FILESIZEBITS, FILE_SIZE_BITS},
    };
    return genfs_pathconf_answer_of(ap, answers, genfs_local_pathconf);
}

static int tmpfs_advlock(vop_advlock_args* ap)
{
    tmpfs_node* node = vnode_to_tmpfs(ap->vp);
    // The current size is passed for locks that are given relative to the end of the file.
    return lf_advlock(ap, &node->lockf, node->size);
}

static int tmpfs_print(vop_print_args* ap)
{
    vnode* vp = ap->vp;
    const tmpfs_node* node = vnode_to_tmpfs(vp);
    printf("tag VT_TMPFS, tmpfs_node %p, flags 0x%x, links %d\n\tmode 0%o, owner %d, group %d, size %lld",
           node, node->flags, int(node->links), unsigned(node->mode), int(node->uid), int(node->gid),
           static_cast<long long>(node->size));
    // For a FIFO the generic code adds its own state to the same line, so the newline comes last.
    if (vp->type == VFIFO)
        (void)vop_call(fifo_vnodeop_p, ap);
    printf("\n");
    return 0;
}

// Devices and FIFOs: the generic operations, with the times kept here.

static int tmpfs_spec_read(vop_read_args* ap)
{
    // The time is marked before the call, which may wait long for data and may fail.
    tmpfs_update(ap->vp, TMPFS_UPDATE_ATIME);
    return vop_call(spec_vnodeop_p, ap);
}

static int tmpfs_spec_write(vop_write_args* ap)
{
    tmpfs_update(ap->vp, TMPFS_UPDATE_MTIME);
    return vop_call(spec_vnodeop_p, ap);
}

static int tmpfs_spec_close(vop_close_args* ap) { return vop_call(spec_vnodeop_p, ap); }

static int tmpfs_fifo_read(vop_read_args* ap)
{
    tmpfs_update(ap->vp, TMPFS_UPDATE_ATIME);
    return vop_call(fifo_vnodeop_p, ap);
}

static int tmpfs_fifo_write(vop_write_args* ap)
{
    tmpfs_update(ap->vp, TMPFS_UPDATE_MTIME);
    return vop_call(fifo_vnodeop_p, ap);
}

static int tmpfs_fifo_close(vop_close_args* ap) { return vop_call(fifo_vnodeop_p, ap); }

// The operations that every kind of node has.
static constexpr vnodeops with_node_operations(vnodeops ops)
{
    // These are set over whatever the given table holds, so for devices and FIFOs they replace the
    // generic entries of the same name.
    ops.access = tmpfs_access;
    ops.accessx = genfs_accessx;
    ops.getattr = tmpfs_getattr;
    ops.setattr = tmpfs_setattr;
    ops.fcntl = genfs_fcntl;
    ops.inactive = tmpfs_inactive;
    ops.reclaim = tmpfs_reclaim;
    ops.lock = genfs_lock;
    ops.unlock = genfs_unlock;
    ops.islocked = genfs_islocked;
    ops.print = tmpfs_print;
    return ops;
}

static constexpr vnodeops tmpfs_vnodeop_entries = with_node_operations({
    .fallback = vn_default_error,
    .bwrite = genfs_nullop,
    .parsepath = genfs_parsepath,
    .lookup = tmpfs_lookup,
    .create = tmpfs_create,
    .mknod = tmpfs_mknod,
    .open = tmpfs_open,
    .close = tmpfs_close,
    .read = tmpfs_read,
    .write = tmpfs_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = genfs_enoioctl,
    .poll = genfs_poll,
    .kqfilter = genfs_kqfilter,
    .revoke = genfs_revoke,
    .mmap = genfs_mmap,
    .fsync = tmpfs_fsync,
    .seek = genfs_seek,
    .remove = tmpfs_remove,
    .link = tmpfs_link,
    .rename = tmpfs_rename,
    .mkdir = tmpfs_mkdir,
    .rmdir = tmpfs_rmdir,
    .symlink = tmpfs_symlink,
    .readdir = tmpfs_readdir,
    .readlink = tmpfs_readlink,
    .abortop = genfs_abortop,
    .bmap = genfs_eopnotsupp,
    .strategy = genfs_eopnotsupp,
    .pathconf = tmpfs_pathconf,
    .advlock = tmpfs_advlock,
    .whiteout = tmpfs_whiteout,
    .getpages = tmpfs_getpages,
    .putpages = tmpfs_putpages,
});

// Starts from a copy of the generic device table and replaces only the operations that keep times,
// and close; with_node_operations then puts the shared ones on top.
static constexpr vnodeops tmpfs_specop_entries = with_node_operations([] {
    vnodeops ops = spec_node_vnodeop_entries;
    ops.close = tmpfs_spec_close;
    ops.read = tmpfs_spec_read;
    ops.write = tmpfs_spec_write;
    return ops;
}());

static constexpr vnodeops tmpfs_fifoop_entries = with_node_operations([] {
    vnodeops ops = fifo_node_vnodeop_entries;
    ops.close = tmpfs_fifo_close;
    ops.read = tmpfs_fifo_read;
    ops.write = tmpfs_fifo_write;
    return ops;
}());

// tmpfs_init_vnode picks one of these by the node's type: the second for devices, the third for
// FIFOs, the first for the rest.
vnodeop_p tmpfs_vnodeop_p, tmpfs_specop_p, tmpfs_fifoop_p;

static constexpr opv_desc tmpfs_fifoop_opv_desc = {&tmpfs_fifoop_p, &tmpfs_fifoop_entries};
static constexpr opv_desc tmpfs_specop_opv_desc = {&tmpfs_specop_p, &tmpfs_specop_entries};
static constexpr opv_desc tmpfs_vnodeop_opv_desc = {&tmpfs_vnodeop_p, &tmpfs_vnodeop_entries};
// Each descriptor pairs the address of a vector pointer with its table. The null at the end marks
// the end of the list.
const opv_desc* const tmpfs_vnodeopv_descs[] = {&tmpfs_fifoop_opv_desc, &tmpfs_specop_opv_desc,
                                                &tmpfs_vnodeop_opv_desc, nullptr};
