// Inodes on their way between the disk and the vnode cache.
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/vfs/namecache.h"
#include "lib/string.h"
#include "ufs/ffs/cg.h"
#include "ufs/ffs/ffs.h"
#include "ufs/ufs/dirhash.h"
#include "ufs/ufs/quota.h"
#include "uvm/pager.h"

// Builds the in-memory inode behind a vnode, keeps it in step with its record on the disk, and
// takes it apart again. ffs_loadvnode() and ffs_newvnode() both attach and read an inode through
// ffs_init_vnode(), and call finish_vnode() once nothing can fail. After that, changes gather in
// the inode's fields and in marks in its state; ffs_itimes() turns the marks into times, and
// ffs_update() copies the fields into the inode block. ffs_reclaim() settles what becomes of the
// inode number before the memory returns to these caches, which all mounts share.
static object_cache<inode> ffs_inode_cache{};
static object_cache<ufs1_dinode> ffs_dinode1_cache{};
static object_cache<ufs2_dinode> ffs_dinode2_cache{};
static int ffs_initcount;

static pool_cache* dinode_cache(const fs* fs)
{
    return fs->is_ufs2() ? static_cast<pool_cache*>(&ffs_dinode2_cache) : &ffs_dinode1_cache;
}

// Calls are counted: the first one creates the caches, and the ffs_done() that brings the count
// back to zero destroys them.
void ffs_init()
{
    if (ffs_initcount++ > 0)
        return;
    ffs_inode_cache.init("ffsino");
    ffs_dinode1_cache.init("ffsdino1");
    ffs_dinode2_cache.init("ffsdino2");
    ufs_init();
}

void ffs_reinit() { ufs_reinit(); }

void ffs_done()
{
    if (--ffs_initcount > 0)
        return;
    ufs_done();
    pool_cache_bootstrap_destroy(&ffs_dinode2_cache);
    pool_cache_bootstrap_destroy(&ffs_dinode1_cache);
    pool_cache_bootstrap_destroy(&ffs_inode_cache);
}

static int read_inode_block(const inode* ip, int flags, buf** bpp)
{
    return ffs_bread(ip->ump, ip->fs->frag_to_sector(ip->fs->ino_block(ip->number)), ip->fs->fs_bsize, flags,
                     bpp);
}

// The common fields exist twice from here on. The inode's own are the ones that count, since
// store_inode() overwrites the record's copy with them.
static int ffs_load_inode(inode* ip)
{
    held_buf block;
    TRY(read_inode_block(ip, 0, block.out()));
    memcpy(ip->dinode, block.at<char>(ip->fs->ino_offset(ip->number)), ip->fs->inode_size());
    ip->with_dinode([ip](const auto& di) {
        ip->mode = di.di_mode;
        ip->nlink = di.di_nlink;
        ip->size = di.di_size;
        ip->blocks = di.di_blocks;
        ip->flags = di.di_flags;
        ip->generation = di.di_gen;
        ip->uid = di.di_uid;
        ip->gid = di.di_gid;
    });
    // File systems with old ids keep owner and group in di_oldids, so the values just taken from
    // di_uid and di_gid are replaced.
    if (ip->fs->has_old_ids()) {
        ip->uid = ip->din1->di_oldids[0];
        ip->gid = ip->din1->di_oldids[1];
    }
    return 0;
}

// The reverse of ffs_load_inode(). Fields not listed here, such as the times, must be changed in
// the dinode itself to reach the disk.
static void store_inode(const inode* ip, buf* block)
{
    ip->with_dinode([ip](auto& di) {
        di.di_mode = ip->mode;
        di.di_nlink = ip->nlink;
        di.di_size = ip->size;
        di.di_blocks = ip->blocks;
        di.di_flags = ip->flags;
        di.di_gen = ip->generation;
        di.di_uid = ip->uid;
        di.di_gid = ip->gid;
    });
    if (ip->fs->has_old_ids()) {
        ip->din1->di_oldids[0] = ip->uid;
        ip->din1->di_oldids[1] = ip->gid;
    }
    memcpy(buf_bytes(block) + ip->fs->ino_offset(ip->number), ip->dinode, ip->fs->inode_size());
}

// A null argument stands for the present time. The marks are used up and replaced by what is due
// for writing: IN_CHANGE or IN_UPDATE adds IN_MODIFIED, while IN_MODIFY alone adds just
// IN_ACCESSED, which ffs_update() heeds only with UPDATE_CLOSE.
void ffs_itimes(inode* ip, const timespec* accessed, const timespec* modified, const timespec* changed)
{
    const uint32_t marks = ip->state;
    if (!(marks & IN_TIMES))
        return;
    timespec now;
    vfs_timestamp(&now);
    auto set = [&now](auto& seconds, int32_t& nanoseconds, const timespec* given) {
        seconds = (given ? given : &now)->tv_sec;
        nanoseconds = (given ? given : &now)->tv_nsec;
    };
    ip->with_dinode([&](auto& di) {
        if (marks & IN_ACCESS)
            set(di.di_atime, di.di_atimensec, accessed);
        if ((marks & (IN_UPDATE | IN_MODIFY)) && !ip->is_snapshot()) // a snapshot's says when it was taken
            set(di.di_mtime, di.di_mtimensec, modified);
        if (marks & (IN_CHANGE | IN_MODIFY))
            set(di.di_ctime, di.di_ctimensec, changed);
    });
    if (marks & (IN_UPDATE | IN_MODIFY))
        ip->revision++;

    ip->state &= ~IN_TIMES;
    if (marks & (IN_ACCESS | IN_MODIFY))
        ip->state |= IN_ACCESSED;
    if (marks & (IN_CHANGE | IN_UPDATE))
        ip->state |= IN_MODIFIED;
}

int ffs_update(vnode* vp, const timespec* accessed, const timespec* modified, int flags)
{
    inode* ip = vnode_to_inode(vp);
    const mount* mp = ip->ump->mount;
    if (!ip->ump->is_writable())
        return 0;
    ffs_itimes(ip, accessed, modified, nullptr);
    const uint32_t due = ip->state & (flags & UPDATE_CLOSE ? IN_MODIFIED | IN_ACCESSED : IN_MODIFIED);
    if (due == 0)
        return 0;

    held_buf block;
    TRY(read_inode_block(ip, BREAD_MODIFY, block.out()));
    // Cleared before the write, and put back if it fails. A failed read has returned earlier with
    // the bits untouched, so in both cases a later update tries again.
    ip->state &= ~(IN_MODIFIED | IN_ACCESSED);
    // The journal lists the files without a name, so that they are freed after a crash.
    if (mp->wapbl && ip->mode != 0)
        (ip->nlink > 0 ? wapbl_unregister_inode : wapbl_register_inode)(mp->wapbl, ip->number, ip->mode);
    store_inode(ip, block);

    // Asks to wait only if IN_MODIFIED was due, the caller wants it and the mount is not
    // asynchronous. Access times alone do not justify waiting.
    const bool wait =
        (due & IN_MODIFIED) && (flags & (UPDATE_WAIT | UPDATE_DIROP)) && !(mp->flag & MNT_ASYNC);
    const int error = block.write_or_delay(wait);
    if (error != 0)
        ip->state |= due;
    return error;
}

static void ffs_deinit_vnode(vnode* vp)
{
    inode* ip = vnode_to_inode(vp);
    ufsquota_free(ip);
    genfs_node_destroy(vp);
    {
        mutex_guard held(vp->interlock); // sync looks at inodes under this alone
        vp->data = nullptr;
    }
    // The inode goes last, because its fs and dinode are still needed to return the record to the
    // right cache.
    pool_cache_put(dinode_cache(ip->fs), ip->dinode);
    ffs_inode_cache.put(ip);
}

// On failure the vnode has been stripped already. Callers must therefore set up their own
// ffs_deinit_vnode() only after this succeeds, or the inode would be freed twice.
static int ffs_init_vnode(ufs_mountdata* ump, vnode* vp, ino_t ino)
{
    inode* ip = ffs_inode_cache.create();
    ip->vnode = vp;
    ip->ump = ump;
    ip->fs = ump->fs;
    ip->number = ino;
    ip->dinode = pool_cache_get(dinode_cache(ump->fs), PR_WAITOK);
    ufsquota_init(ip);
    vp->tag = VT_UFS;
    vp->op = ffs_vnodeop_p;
    vp->data = ip;
    genfs_node_init(vp, &ffs_genfsops);

    const int error = ffs_load_inode(ip);
    if (error != 0)
        ffs_deinit_vnode(vp);
    return error;
}

// Must run when nothing can fail any more, because ffs_deinit_vnode() does not drop the device
// reference taken here. The key points into the inode and is valid only as long as the inode is.
static void finish_vnode(inode* ip, const void** key)
{
    ufs_vinit(ffs_specop_p, ffs_fifoop_p, ip->vnode);
    vref(ip->ump->devvp);
    uvm_vnp_setsize(ip->vnode, ip->size);
    ufs_cache_identity(ip);
    *key = &ip->number;
}

// What the rest of the code takes for granted about an inode in use.
static bool is_plausible(const inode* ip)
{
    // A directory may have 2147483647 - 65536 = 2147418111 bytes, so that rounding its size up to
    // a block of any permitted size still fits 31 bits.
    constexpr off_t LARGEST_FILE = off_t{1} << 62, LARGEST_DIRECTORY = INT32_MAX - FS_MAX_BSIZE;
    if (ip->size < 0 || ip->size > (S_ISDIR(ip->mode) ? LARGEST_DIRECTORY : LARGEST_FILE) ||
        iftovt(ip->mode) == VBAD)
        return false;
    if (ip->is_short_link() && ip->size > UFS_NPOINTERS * ip->fs->address_size())
        return false;
    if (ip->attribute_size() > 0 && (S_ISCHR(ip->mode) || S_ISBLK(ip->mode)))
        return false;
    return !ip->is_snapshot() || S_ISREG(ip->mode);
}

int ffs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    ino_t ino;
    KASSERT(key_length == sizeof ino);
    memcpy(&ino, key, sizeof ino);
    if (ino < UFS_ROOT_INO || ino >= ump->fs->inode_count())
        return ENOENT;

    TRY(ffs_init_vnode(ump, vp, ino));
    scope_exit undo([vp] { ffs_deinit_vnode(vp); });
    inode* ip = vnode_to_inode(vp);
    // A mode of zero marks an unused inode. Returning here runs the undo, which strips the vnode.
    if (ip->mode == 0)
        return ENOENT;
    if (!is_plausible(ip))
        return ufs_corrupt(ip->fs, "%s: bad inode %llu", ump->name(), ino);
    undo.dismiss();
    finish_vnode(ip, new_key);
    return 0;
}

// Reads the inode again beneath an existing vnode. The directory hash and cached names go first,
// since they describe the old contents. A changed type or an implausible inode still returns 0,
// with the file emptied; only a failed read is reported, and it leaves the inode's fields as they
// were.
int ffs_reload_inode(inode* ip)
{
    const uint16_t old_type = ip->mode & S_IFMT;
    ufsdirhash_free(ip);
    cache_purge(ip->vnode);
    TRY(ffs_load_inode(ip));
    const bool same = (ip->mode & S_IFMT) == old_type && is_plausible(ip);
    if (!same) { // its users see an empty file
        memset(ip->dinode, 0, ip->fs->inode_size());
        ip->size = ip->blocks = ip->flags = ip->nlink = ip->mode = 0;
    }
    uvm_vnp_setsize(ip->vnode, ip->size);
    ufs_cache_identity(ip);
    return 0;
}

// Checks that an inode which the map called free really is.
static int check_unused(inode* ip)
{
    constexpr const char* caller = "ffs_newvnode";
    // A live vnode for the number counts as use too, even if the record on the disk is blank.
    if (ip->mode != 0 || vcache_is_live(ip->ump->mount, &ip->number, sizeof ip->number))
        return ufs_corrupt(ip->fs, "%s: dup alloc ino=%lld on %s: mode %o/%o gen %x/%x size %llx blocks %llx",
                           caller, ip->number, ip->fs->fs_fsmnt, ip->mode, ip->mode, ip->generation,
                           ip->generation, ip->size, ip->blocks);
    if (ip->size == 0 && ip->blocks == 0)
        return 0;
    printf("%s: ino=%lld on %s: gen %x/%x has non zero blocks %llx or size %llx\n", caller, ip->number,
           ip->fs->fs_fsmnt, ip->generation, ip->generation, ip->blocks, ip->size);
    // The inode blocks of UFS2 are initialised late, and may hold anything.
    return ip->fs->is_ufs2() ? 0 : ufs_corrupt(ip->fs, "%s: dirty filesystem?", caller);
}

static void fill_new_inode(inode* ip, const inode* parent, mode_t mode, dev_t rdev, kauth_cred* cred)
{
    const bool by_kernel = cred == NOCRED || cred == FSCRED;
    memset(ip->dinode, 0, ip->fs->inode_size());
    ip->mode = mode;
    ip->nlink = 0;
    ip->size = ip->blocks = ip->flags = 0;
    // The generation outlives the clearing above, because it was loaded into the inode, and moves
    // on by one. ffs_vptofh() puts it into file handles, so one made for the number's former file
    // differs from the new file's.
    ip->generation++;
    ip->uid = by_kernel ? 0 : kauth_cred_geteuid(cred);
    ip->gid = by_kernel ? 0 : parent->gid;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        ip->pointers().set(0, rdev);
    if (ip->fs->is_ufs2()) {
        timespec now;
        vfs_timestamp(&now);
        ip->din2->di_birthtime = now.tv_sec;
        ip->din2->di_birthnsec = now.tv_nsec;
    }
}

// The inode goes into the same transaction as its charge, so that a replay which frees it can refund that.
static int charge_new_inode(inode* ip, kauth_cred* cred)
{
    if (!(ip->ump->flags & (UFS_QUOTA1 | UFS_QUOTA2)))
        return 0;
    journal_op op(ip->ump->mount);
    TRY(op.begin());
    TRY(chkiq(ip, 1, cred, 0));
    ip->state |= IN_CHANGE;
    ufs_journal_update(ip);
    return 0;
}

// The inode stays allocated, and the journal must not free it either.
static void abandon_inode(ufs_mountdata* ump, ino_t ino, mode_t mode)
{
    if (ump->mount->wapbl)
        wapbl_unregister_inode(ump->mount->wapbl, ino, mode);
}

static void free_inode(ufs_mountdata* ump, ino_t ino, mode_t mode)
{
    // If no transaction can be started, the number stays allocated: space is lost, but the map is
    // not changed outside the journal.
    journal_op op(ump->mount);
    if (op.begin() == 0)
        ffs_freefile(ump, ino, mode);
    else
        abandon_inode(ump, ino, mode);
}

int ffs_newvnode(mount* mp, vnode* dvp, vnode* vp, vattr* vap, kauth_cred* cred, void*, size_t* key_length,
                 const void** new_key)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    const mode_t mode = vttoif(vap->type) | (vap->mode & ALLPERMS);
    ino_t ino;
    *key_length = sizeof ino;
    TRY(ffs_valloc(dvp, mode, cred, &ino));
    scope_exit give_back([=] { free_inode(ump, ino, mode); });
    TRY(ffs_init_vnode(ump, vp, ino));
    // The guards run in reverse order: the vnode is stripped before the number is given back, so
    // the number cannot be reused while this inode still stands for it.
    scope_exit deinit([vp] { ffs_deinit_vnode(vp); });

    inode* ip = vnode_to_inode(vp);
    if (const int error = check_unused(ip)) {
        // The number may belong to an existing file, so giving it back could free an inode in use.
        // The other guard still strips the vnode.
        give_back.dismiss();
        abandon_inode(ump, ino, mode);
        return error;
    }
    fill_new_inode(ip, vnode_to_inode(dvp), mode, vap->rdev, cred);
    TRY(charge_new_inode(ip, cred));

    give_back.dismiss();
    deinit.dismiss();
    finish_vnode(ip, new_key);
    return 0;
}

// The cleared inode is written before its number can be taken again.
int ffs_reclaim(vop_reclaim_args* ap)
{
    vnode* vp = ap->vp;
    inode* ip = vnode_to_inode(vp);
    if (ip->is_snapshot())
        ffs_snapshot_deactivate(ip);
    VOP_UNLOCK(vp);
    ufs_reclaim(vp);
    // ffs_update() sets IN_MODIFIED again when a write fails, so the bit here means that the
    // cleared inode may not be on the disk. Freeing the number then would offer a record that
    // still describes the old file.
    if (ip->old_mode != 0 && ip->ump->is_writable() && !(ip->state & IN_MODIFIED))
        free_inode(ip->ump, ip->number, ip->old_mode);
    else if (ip->nlink <= 0)
        abandon_inode(ip->ump, ip->number, ip->mode);
    ffs_deinit_vnode(vp);
    return 0;
}

int ffs_vptofh(vnode* vp, fid* fidp, size_t* size)
{
    const inode* ip = vnode_to_inode(vp);
    // The size needed is stored even when the caller's buffer is too small, so the caller can try
    // again with enough room.
    if (std::exchange(*size, sizeof(ufs_fid)) < sizeof(ufs_fid))
        return E2BIG;
    *reinterpret_cast<ufs_fid*>(fidp) = {sizeof(ufs_fid), 0, ip->generation, ip->number};
    return 0;
}

static bool is_initialised(ufs_mountdata* ump, uint32_t ino)
{
    cylinder_group group(ump, ump->fs->ino_group(ino));
    // UFS1 passes without a read. In a UFS2 group with cg_initinodes at 128, slot 127 passes and
    // slot 128 does not, as its record may hold anything. A group that cannot be read fails too,
    // which makes the handle stale.
    return !ump->fs->is_ufs2() || (group.read(0) == 0 && ino % ump->fs->fs_ipg < group->cg_initinodes);
}

int ffs_fhtovp(mount* mp, fid* fidp, int lock_type, vnode** vpp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    const auto* handle = reinterpret_cast<const ufs_fid*>(fidp);
    if (handle->length != sizeof *handle)
        return EINVAL;
    const ino_t ino = handle->number;
    if (ino < UFS_ROOT_INO || ino >= ump->fs->inode_count() || !is_initialised(ump, ino))
        return ESTALE;
    return ufs_fhtovp(mp, handle, lock_type, vpp);
}
