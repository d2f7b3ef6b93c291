// Directory operations: the bracket that keeps a change of the name space out of any segment write until it
// is whole, and the vnode operations that make and remove names.
#include "abi/stat.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/namei.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/lfs/dirhash.h"
#include "ufs/lfs/namespace.h"
#include "ufs/lfs/segment.h"
#include "uvm/pager.h"

uint32_t lfs_dirvcount;

// What one directory operation may need of the log: the directory and one more inode with their blocks.
inline constexpr int64_t DIROP_BLOCKS = 2 * 3 + 3;
// What one block written through the buffer cache may need: itself and three levels of indirect blocks.
inline constexpr int64_t BUFWRITE_BLOCKS = 3 + 1;

static bool over_global_limit() { return lfs_dirvcount > (desiredvnodes >> 2) + (desiredvnodes >> 3); }

int lfs_set_dirop(vnode* dvp, vnode* vp, lfs_reservation kind)
{
    lfs* fs = vnode_to_ulfs(dvp)->i_lfs;
    const int64_t reserved = DIROP_BLOCKS * fs->lfs_ulfs_seqinc;
    TRY(lfs_reserve(fs, dvp, vp, reserved, kind));
    scope_exit give_back([=] { (void)lfs_reserve(fs, dvp, nullptr, -reserved); });
    mutex_enter(&lfs_lock);
    for (;;) {
        if (fs->lfs_diropcnt == 0) { // only the first open operation may flush
            mutex_exit(&lfs_lock);
            if (const int error = lfs_check(dvp, -1, 0))
                return error;
            mutex_enter(&lfs_lock);
        }
        while (fs->lfs_writercnt != 0) {
            if (const int error = cv_wait_sig(&fs->lfs_diropcv, &lfs_lock);
                error == EINTR || error == ERESTART) {
                mutex_exit(&lfs_lock);
                return error;
            }
        }
        if (!over_global_limit())
            break;
        if (fs->lfs_diropcnt == 0) {
            cv_broadcast(&lfs_writerd_cv);
            mutex_exit(&lfs_lock);
            yield();
            mutex_enter(&lfs_lock);
            continue;
        }
        if (const int error = mtsleep(&lfs_dirvcount, SLEEP_CATCH, "lfs_maxdirop", 0, &lfs_lock)) {
            mutex_exit(&lfs_lock);
            return error;
        }
    }
    give_back.dismiss(); // until the operation ends
    fs->lfs_diropcnt++;
    mutex_exit(&lfs_lock);
    vref(dvp);
    if (vp) {
        vref(vp);
        lfs_mark_vnode(vp);
    }
    lfs_mark_vnode(dvp);
    return 0;
}

void lfs_unset_dirop(lfs* fs, vnode* dvp, const char* name)
{
    bool last;
    {
        mutex_guard held(lfs_lock);
        last = --fs->lfs_diropcnt == 0;
        if (last && fs->lfs_nadirops != 0)
            panic("lfs_unset_dirop: %s: no dirops but  nadirop=%d", name, int(fs->lfs_nadirops));
        if (last)
            wakeup(&fs->lfs_writercnt);
    }
    if (last)
        (void)lfs_check(dvp, -1, 0);
    (void)lfs_reserve(fs, dvp, nullptr, -DIROP_BLOCKS * fs->lfs_ulfs_seqinc);
}

void lfs_mark_vnode(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    mutex_guard held(lfs_lock);
    if (ip->i_state & IN_ADIROP)
        return;
    if (!(vp->uflag & VU_DIROP)) {
        {
            mutex_released unlocked(lfs_lock);
            vref(vp);
        }
        lfs_dirvcount++;
        fs->lfs_fsdirvcnt++;
        vp->uflag |= VU_DIROP;
        fs->lfs_diropchain.push_back(ip);
    }
    fs->lfs_nadirops++;
    ip->i_state = (ip->i_state & ~IN_CDIROP) | IN_ADIROP;
}

void lfs_unmark_vnode(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    mutex_guard held(lfs_lock);
    if (ip && (ip->i_state & IN_ADIROP)) {
        ip->i_lfs->lfs_nadirops--;
        ip->i_state &= ~IN_ADIROP;
    }
}

// Written since its operation ended, or gone from the name space with nothing left to write. lfs_lock held.
static bool releasable(const ulfs_inode* ip)
{
    return !(ip->i_state & IN_ADIROP) && ((ip->i_state & IN_CDIROP) || ip->i_nlink <= 0);
}

void lfs_unmark_dirop(lfs* fs)
{
    {
        mutex_guard held(lfs_lock);
        if ((fs->lfs_runflags & LFS_UNDIROP) || fs->lfs_diropchain.empty())
            return;
        fs->lfs_runflags |= LFS_UNDIROP;
    }
    // The chain holds a reference to each of its vnodes; the marker keeps the place while a vnode that
    // leaves the chain is released without the lock.
    ulfs_inode* marker = lfs_chain_marker_create();
    {
        mutex_guard held(lfs_lock);
        lfs_walk_dirop_chain(fs, marker, [fs](ulfs_inode* ip) {
            if (!releasable(ip))
                return true;
            vnode* vp = ip->i_vnode;
            fs->lfs_fsdirvcnt--;
            lfs_dirvcount--;
            vp->uflag &= ~VU_DIROP;
            fs->lfs_diropchain.remove(ip);
            ip->i_state &= ~IN_CDIROP;
            fs->lfs_unlockingvp = vp;
            wakeup(&lfs_dirvcount);
            {
                mutex_released unlocked(lfs_lock);
                vrele(vp); // the reference of the mark
            }
            fs->lfs_unlockingvp = nullptr;
            return true;
        });
        fs->lfs_runflags &= ~LFS_UNDIROP;
        wakeup(&fs->lfs_runflags);
    }
    lfs_chain_marker_destroy(marker);
}

// A revoke, or an unmount that forces its way, reclaims a vnode that is still in use, and so may reclaim one
// whose mark waits for the writer. The others' references keep it while it is reclaimed, so the mark's is
// not the last.
void lfs_forget_dirop(vnode* vp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    {
        mutex_guard held(lfs_lock);
        if (!(vp->uflag & VU_DIROP))
            return;
        fs->lfs_fsdirvcnt--;
        lfs_dirvcount--;
        vp->uflag &= ~VU_DIROP;
        fs->lfs_diropchain.remove(ip);
        ip->i_state &= ~IN_CDIROP;
        wakeup(&lfs_dirvcount);
    }
    KASSERT(vrefcnt(vp) > 1);
    vrele(vp);
}

int lfs_update(vnode* vp, int flags)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    if (fs->lfs_readonly)
        return 0;
    {
        // The times are taken when the inode is written; the mark brings the writer to it.
        mutex_guard held(lfs_lock);
        if (ip->i_state & (IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY))
            lfs_mark(ip, IN_MODIFIED);
    }
    if ((flags & (UPDATE_WAIT | UPDATE_DIROP)) != UPDATE_WAIT)
        return 0;
    return lfs_vflush(vp);
}

namespace {

// One directory operation on dvp and, if given, vp; the references it took go at the end.
class dirop_bracket {
public:
    dirop_bracket(vnode* dvp, vnode* vp, const char* name, lfs_reservation kind = lfs_reservation::takes_room)
        : dvp_(dvp), vp_(vp), name_(name), kind_(kind)
    {}
    dirop_bracket(const dirop_bracket&) = delete;
    ~dirop_bracket() { close(); }

    int open()
    {
        TRY(lfs_set_dirop(dvp_, vp_, kind_));
        open_ = true;
        return 0;
    }
    void also(vnode* vp)
    {
        lfs_mark_vnode(vp);
        others_[nothers_++] = vp;
    }
    void close()
    {
        if (!std::exchange(open_, false))
            return;
        lfs_unmark_vnode(dvp_);
        if (vp_)
            lfs_unmark_vnode(vp_);
        for (int i = 0; i < nothers_; i++)
            lfs_unmark_vnode(others_[i]);
        lfs_unset_dirop(vnode_to_ulfs(dvp_)->i_lfs, dvp_, name_);
        vrele(dvp_);
        if (vp_)
            vrele(vp_);
    }

private:
    vnode *dvp_, *vp_;
    const char* name_;
    lfs_reservation kind_;
    vnode* others_[3] = {};
    int nothers_ = 0;
    bool open_ = false;
};

} // namespace

static constexpr uint32_t PROTECTED_FLAGS = UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND;
static constexpr uint32_t APPEND_FLAGS = UF_APPEND | SF_APPEND;

static int check_writable(vnode* dvp) { return vnode_to_ulfs(dvp)->i_lfs->lfs_readonly ? EROFS : 0; }

// A new inode, entered under its name once it is ready for the log. `fill` completes it first; on an error
// the inode is left without links, to be freed when its last reference goes. The vnode comes back locked.
template <typename Fill>
static int lfs_makeinode(dirop_bracket& op, vnode* dvp, vattr* vap, lookup_component* cnp, int links,
                         vnode** vpp, Fill fill)
{
    *vpp = nullptr;
    vnode* vp;
    TRY(vcache_new(dvp->mount, dvp, vap, cnp->cred, nullptr, &vp));
    if (const int error = vn_lock(vp, VL_EXCLUSIVE)) {
        vrele(vp);
        return error;
    }
    op.also(vp);
    ulfs_inode* ip = vnode_to_ulfs(vp);
    ip->i_state |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    ulfs_add_links(ip, links);
    if ((ip->i_mode & S_ISGID) &&
        kauth_authorize_vnode(cnp->cred, KAUTH_VNODE_CHANGE_MODE, vp, nullptr,
                              genfs_can_chmod(vp, cnp->cred, ip->i_uid, ip->i_gid, ip->i_mode)) != 0)
        ip->i_mode &= ~S_ISGID;
    if (cnp->flags & NF_WHITEOUTENTRY)
        ip->i_flags |= UF_OPAQUE;
    int error = fill(ip);
    if (error == 0)
        error = lfs_update(vp, UPDATE_DIROP);
    if (error == 0)
        error =
            ulfs_direnter(dvp, &vnode_to_ulfs(dvp)->i_lookup, ip->i_number, ulfs_entry_type(ip->i_mode), cnp);
    if (error != 0) {
        ulfs_add_links(ip, -ip->i_nlink);
        vput(vp);
        return error;
    }
    cache_enter(dvp, vp, cnp->name, cnp->namelen, cnp->flags);
    *vpp = vp;
    return 0;
}

static int no_fill(ulfs_inode*) { return 0; }

int lfs_create(vop_create_args* ap)
{
    TRY(check_writable(ap->dvp));
    dirop_bracket op(ap->dvp, nullptr, "create");
    TRY(op.open());
    TRY(lfs_makeinode(op, ap->dvp, ap->vap, ap->cnp, 1, ap->vpp, no_fill));
    VOP_UNLOCK(*ap->vpp);
    return 0;
}

int lfs_mknod(vop_mknod_args* ap)
{
    TRY(check_writable(ap->dvp));
    {
        dirop_bracket op(ap->dvp, nullptr, "mknod");
        TRY(op.open());
        TRY(lfs_makeinode(op, ap->dvp, ap->vap, ap->cnp, 1, ap->vpp, no_fill));
    }
    vnode* vp = *ap->vpp;
    vnode_to_ulfs(vp)->i_state |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    if (const int error = VOP_FSYNC(vp, FSCRED, FSYNC_WAIT, 0, 0)) {
        vput(std::exchange(*ap->vpp, nullptr));
        return error;
    }
    VOP_UNLOCK(vp);
    return 0;
}

// A short target lives where the block pointers would be; a longer one in blocks of its own.
static int store_target(ulfs_inode* ip, const char* target, kauth_cred* cred)
{
    lfs* fs = ip->i_lfs;
    vnode* vp = ip->i_vnode;
    const size_t length = strlen(target);
    if (int64_t(length) < fs->lfs_ulfs_maxsymlinklen) {
        memcpy(const_cast<char*>(ip->link_text()), target, length);
        ip->i_size = length;
        ip->with_dinode([ip](auto& di) { di.di_size = ip->i_size; });
        uvm_vnp_setsize(vp, off_t(length));
        ip->i_state |= IN_CHANGE | IN_UPDATE;
        return 0;
    }
    return ulfs_bufio(UIO_WRITE, vp, const_cast<char*>(target), length, 0, 0, cred, nullptr);
}

int lfs_bufwr(vnode* vp, uio* io, int ioflag, kauth_cred* cred)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    lfs* fs = ip->i_lfs;
    const uint64_t most = fs->lfs_ulfs_maxfilesize;
    if (io->offset < 0 || io->resid > most || uint64_t(io->offset) > most - io->resid)
        return EFBIG;
    if (io->resid == 0)
        return 0;
    if (!(ip->i_state & IN_ADIROP)) // inside a directory operation nothing waits
        TRY(lfs_availwait(fs, fs->bytes_to_frags(off_t(io->resid))));
    TRY(lfs_check(vp, -1, 0));
    const off_t old_size = off_t(ip->i_size);
    const size_t asked = io->resid;
    // Each block reserves room for itself and its indirect blocks.
    const int64_t reserved = BUFWRITE_BLOCKS * fs->lfs_ulfs_seqinc;
    int error = 0;
    while (io->resid > 0) {
        const off_t offset = io->offset;
        const int64_t lbn = fs->lbn_of(offset);
        const int in_block = int(fs->block_offset(offset));
        const int chunk = int(min<size_t>(fs->bsize() - in_block, io->resid));
        const bool cleared = chunk < int(fs->bsize());
        if ((error = lfs_reserve(fs, vp, nullptr, reserved)) != 0)
            break;
        scope_exit give_back([=] { (void)lfs_reserve(fs, vp, nullptr, -reserved); });
        buf* bp;
        if ((error = lfs_balloc(vp, offset, chunk, cred, cleared ? BA_CLRBUF : 0, &bp)) != 0)
            break;
        if (uint64_t(offset + chunk) > ip->i_size) {
            ip->i_size = uint64_t(offset + chunk);
            ip->with_dinode([ip](auto& di) { di.di_size = ip->i_size; });
            uvm_vnp_setsize(vp, off_t(ip->i_size));
        }
        ip->i_ext->lfs_hiblk = fs->lbn_of(off_t(ip->i_size) + fs->bsize() - 1) - 1;
        const int n = int(min<off_t>(chunk, ip->lbn_size(lbn) - bp->b_resid - in_block));
        if ((error = uiomove(static_cast<char*>(bp->b_data) + in_block, size_t(max(n, 0)), io)) != 0 &&
            !cleared) {
            brelse(bp, BC_INVAL); // it could hold what another file had there
            break;
        }
        if (const int written = VOP_BWRITE(vp, bp))
            error = error ?: written;
        if (error || n <= 0)
            break;
    }
    return ulfs_post_write_update(vp, io, ioflag, cred, old_size, asked, error);
}

int ulfs_bufio(uio_rw rw, vnode* vp, void* buffer, size_t length, off_t offset, int ioflag, kauth_cred* cred,
               size_t* resid)
{
    single_uio transfer(rw, buffer, length, offset);
    const int error =
        rw == UIO_READ ? lfs_bufrd(vp, &transfer, ioflag) : lfs_bufwr(vp, &transfer, ioflag, cred);
    if (resid)
        *resid = transfer.resid;
    return !error && !resid && transfer.resid != 0 ? EIO : error;
}

int lfs_symlink(vop_symlink_args* ap)
{
    TRY(check_writable(ap->dvp));
    dirop_bracket op(ap->dvp, nullptr, "symlink");
    TRY(op.open());
    TRY(lfs_makeinode(op, ap->dvp, ap->vap, ap->cnp, 1, ap->vpp,
                      [ap](ulfs_inode* ip) { return store_target(ip, ap->target, ap->cnp->cred); }));
    VOP_UNLOCK(*ap->vpp);
    return 0;
}

// "." and "..", in the first block of a new directory.
static int write_empty_directory(ulfs_inode* ip, const ulfs_inode* parent, kauth_cred* cred)
{
    lfs* fs = ip->i_lfs;
    buf* bp;
    TRY(lfs_balloc(ip->i_vnode, 0, LFS_DIRBLKSIZ, cred, BA_CLRBUF, &bp));
    ip->i_size = LFS_DIRBLKSIZ;
    ip->with_dinode([ip](auto& di) { di.di_size = ip->i_size; });
    ip->i_ext->lfs_hiblk = 0;
    uvm_vnp_setsize(ip->i_vnode, LFS_DIRBLKSIZ);
    ip->i_state |= IN_ACCESS | IN_CHANGE | IN_UPDATE;

    char* block = static_cast<char*>(bp->b_data);
    const int dot = ulfs_entry_size(fs, 1);
    ulfs_fill_entry(fs, block, ip->i_number, DT_DIR, ".", 1, dot);
    ulfs_fill_entry(fs, block + dot, parent->i_number, DT_DIR, "..", 2, LFS_DIRBLKSIZ - dot);
    return VOP_BWRITE(ip->i_vnode, bp);
}

int lfs_mkdir(vop_mkdir_args* ap)
{
    TRY(check_writable(ap->dvp));
    ulfs_inode* dp = vnode_to_ulfs(ap->dvp);
    if (dp->i_nlink >= LINK_MAX)
        return EMLINK;
    dirop_bracket op(ap->dvp, nullptr, "mkdir");
    TRY(op.open());
    bool raised = false;
    const int error = lfs_makeinode(op, ap->dvp, ap->vap, ap->cnp, 2, ap->vpp, [&](ulfs_inode* ip) {
        ulfs_add_links(dp, 1);
        raised = true;
        TRY(lfs_update(ap->dvp, UPDATE_DIROP));
        return write_empty_directory(ip, dp, ap->cnp->cred);
    });
    if (error != 0) {
        if (raised)
            ulfs_add_links(dp, -1);
        return error;
    }
    VOP_UNLOCK(*ap->vpp);
    return 0;
}

// Remove and rmdir consume their target, which shares the directory's lock when it is the directory.
static void release_target(vnode* dvp, vnode* vp) { vp == dvp ? vrele(vp) : vput(vp); }

static bool may_unlink(const ulfs_inode* dp, const ulfs_inode* ip)
{
    return !(ip->i_flags & PROTECTED_FLAGS) && !(dp->i_flags & APPEND_FLAGS);
}

// The changes of the name space themselves, inside the caller's directory operation.
static int ulfs_remove(vnode* dvp, vnode* vp, const lookup_component* cnp, uint32_t* nlink)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    TRY(ulfs_dirremove(dvp, &vnode_to_ulfs(dvp)->i_lookup, ip, cnp->flags));
    *nlink = uint32_t(ip->i_nlink);
    if (ip->i_nlink <= 0)
        lfs_orphan(ip->i_lfs, ip->i_number);
    return 0;
}

static int ulfs_rmdir(vnode* dvp, vnode* vp, const lookup_component* cnp, kauth_cred* cred)
{
    ulfs_inode *dp = vnode_to_ulfs(dvp), *ip = vnode_to_ulfs(vp);
    TRY(ulfs_dirremove(dvp, &dp->i_lookup, ip, cnp->flags));
    cache_purge(dvp);
    ulfs_add_links(dp, -1);
    (void)lfs_update(dvp, UPDATE_DIROP);
    ulfs_add_links(ip, -ip->i_nlink);
    ulfsdirhash_free(ip);
    (void)lfs_truncate(vp, 0, cred); // what cannot go now goes with the last reference
    cache_purge(vp);
    lfs_orphan(ip->i_lfs, ip->i_number);
    return 0;
}

static int ulfs_link(vnode* dvp, vnode* vp, const lookup_component* cnp)
{
    ulfs_inode* ip = vnode_to_ulfs(vp);
    ulfs_add_links(ip, 1);
    int error = lfs_update(vp, UPDATE_DIROP);
    if (error == 0)
        error =
            ulfs_direnter(dvp, &vnode_to_ulfs(dvp)->i_lookup, ip->i_number, ulfs_entry_type(ip->i_mode), cnp);
    if (error != 0)
        ulfs_add_links(ip, -1);
    return error;
}

int lfs_remove(vop_remove_args* ap)
{
    scope_exit release([ap] { release_target(ap->dvp, ap->vp); });
    ulfs_inode *dp = vnode_to_ulfs(ap->dvp), *ip = vnode_to_ulfs(ap->vp);
    if (ap->vp->type == VDIR || !may_unlink(dp, ip))
        return EPERM;
    dirop_bracket op(ap->dvp, ap->vp, "remove", lfs_reservation::frees_room);
    TRY(op.open());
    return ulfs_remove(ap->dvp, ap->vp, ap->cnp, &ap->results.nlink);
}

int lfs_rmdir(vop_rmdir_args* ap)
{
    scope_exit release([ap] { release_target(ap->dvp, ap->vp); });
    ulfs_inode *dp = vnode_to_ulfs(ap->dvp), *ip = vnode_to_ulfs(ap->vp);
    if (ip == dp || ap->vp->mountedhere)
        return EINVAL;
    if (ip->i_nlink != 2 || !ulfs_dirempty(ip, dp->i_number))
        return ENOTEMPTY;
    if (!may_unlink(dp, ip))
        return EPERM;
    dirop_bracket op(ap->dvp, ap->vp, "rmdir", lfs_reservation::frees_room);
    TRY(op.open());
    return ulfs_rmdir(ap->dvp, ap->vp, ap->cnp, ap->cnp->cred);
}

int lfs_link(vop_link_args* ap)
{
    vnode *dvp = ap->dvp, *vp = ap->vp;
    scope_exit abort([ap] { VOP_ABORTOP(ap->dvp, ap->cnp); });
    TRY(check_writable(dvp));
    if (dvp->mount != vp->mount)
        return EXDEV;
    TRY(vn_lock(vp, VL_EXCLUSIVE));
    scope_exit unlock([vp] { VOP_UNLOCK(vp); });
    ulfs_inode* ip = vnode_to_ulfs(vp);
    // A remove may have taken the last name since the lookup: the file is an orphan, which the next mount
    // frees, and a name given to it now would outlive it.
    if (ip->i_nlink <= 0)
        return ENOENT;
    if (ip->i_nlink >= LINK_MAX)
        return EMLINK;
    if (ip->i_flags & PROTECTED_FLAGS)
        return EPERM;
    TRY(kauth_authorize_vnode(ap->cnp->cred, KAUTH_VNODE_LINK, vp, dvp, 0));
    abort.dismiss();
    dirop_bracket op(dvp, vp, "link");
    TRY(op.open());
    return ulfs_link(dvp, vp, ap->cnp);
}

// Whiteouts are kept where entries carry types.
int ulfs_whiteout(vop_whiteout_args* ap)
{
    ulfs_inode* dp = vnode_to_ulfs(ap->dvp);
    switch (ap->flags) {
    case int{NAMEI_LOOKUP}:
        return dp->i_lfs->lfs_hasolddirfmt ? EOPNOTSUPP : 0;
    case int{NAMEI_CREATE}:
    case int{NAMEI_DELETE}:
        break;
    default:
        panic("ulfs_whiteout: unknown op");
    }
    if (dp->i_lfs->lfs_hasolddirfmt)
        return EOPNOTSUPP;
    TRY(check_writable(ap->dvp));
    dirop_bracket op(ap->dvp, nullptr, "whiteout");
    TRY(op.open());
    if (ap->flags == NAMEI_CREATE) {
        constexpr uint8_t DT_WHITEOUT = 14;
        return ulfs_direnter(ap->dvp, &dp->i_lookup, ULFS_WINO, DT_WHITEOUT, ap->cnp);
    }
    ap->cnp->flags &= ~NF_FINDWHITEOUT;
    return ulfs_dirremove(ap->dvp, &dp->i_lookup, nullptr, ap->cnp->flags);
}
