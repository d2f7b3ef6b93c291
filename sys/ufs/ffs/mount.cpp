// Mounting, changing and unmounting.
//
// Every file system starts out read-only, and one that is to be written is then upgraded. fs_clean says
// FS_IS_CLEAN on the disk only while nobody may write.
#include "abi/disk.h"
#include "abi/ufs.h"
#include "kern/alloc/kmem.h"
#include "kern/device/disk.h"
#include "kern/device/root.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/fstrans.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "ufs/ffs/ffs.h"
#include "ufs/ufs/dirhash.h"
#include "ufs/ufs/quota.h"
#include "uvm/pager.h"

int doforce = 1;

static int open_mode(bool writable) { return writable ? FREAD | FWRITE : FREAD; }

static int invalidate_device(vnode* devvp, int flags, kauth_cred* cred, lwp* l)
{
    vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
    return vinvalbuf(devvp, flags, cred, l, false, 0);
}

static int sync_device(vnode* devvp, kauth_cred* cred)
{
    vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
    return VOP_FSYNC(devvp, cred, FSYNC_WAIT, 0, 0);
}

// That is another file system with the same magic number.
static bool is_foreign_partition(vnode* devvp)
{
    kmem_ptr<wedge_info> info;
    return getdiskinfo(devvp, info.get()) == 0 && strcmp(info->partition_type, "appleufs") == 0;
}

static int check_flags(const ufs_mountdata* ump)
{
    const uint32_t flags = ump->fs->fs_flags;
    const bool forced = ump->mount->flag & MNT_FORCE;
    if (!(flags & ~FS_KNOWN_FLAGS))
        return 0;
    uprintf("%s: unknown ufs flags: 0x%08x%s\n", ump->name(), flags, forced ? "" : ", not mounting");
    return forced ? 0 : EINVAL;
}

// There are no access-control lists in this system.
static int ffs_acls(ufs_mountdata* ump)
{
    constexpr uint32_t BOTH = MNT_POSIX1EACLS | MNT_NFS4ACLS, FAST_LOOKUPS = IMNT_NCLOOKUP | IMNT_SHRLOOKUP;
    mount* mp = ump->mount;
    const uint32_t options = mp->flag & BOTH, flags = ump->fs->fs_flags & (FS_POSIX1E_ACLS | FS_NFS4_ACLS);
    if ((options || flags) && ump->fs->is_ufs2() && !(ump->flags & UFS_ATTRIBUTE_AREAS)) {
        printf("%s: ACLs requested but not supported by this fs\n", ump->name());
        return EINVAL;
    }
    if (flags & FS_POSIX1E_ACLS)
        printf("WARNING: %s: POSIX.1e ACLs flag on fs but no ACLs support\n", ump->name());
    if (flags & FS_NFS4_ACLS)
        printf("WARNING: %s: NFSv4 ACLs flag on fs but no ACLs support\n", ump->name());
    if (options == BOTH) {
        printf("%s: \"posix1eacls\" and \"nfsv4acls\" options are mutually exclusive\n", ump->name());
        return EINVAL;
    }
    mp->iflag = options ? mp->iflag & ~FAST_LOOKUPS : mp->iflag | FAST_LOOKUPS;
    return 0;
}

int ffs_statvfs(mount* mp, struct statvfs* sbp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    const fs* fs = ump->fs;
    {
        mutex_guard held(ump->ufs_summary_lock);
        sbp->f_bsize = sbp->f_iosize = fs->fs_bsize;
        sbp->f_frsize = fs->fs_fsize;
        sbp->f_blocks = fs->fs_dsize;
        sbp->f_bfree = fs->blocks_to_frags(fs->fs_cstotal.cs_nbfree) + fs->fs_cstotal.cs_nffree +
                       fs->sector_to_frag(fs->fs_pendingblocks);
        sbp->f_bresvd = fs->fs_dsize * fs->fs_minfree / 100;
        sbp->f_bavail = sbp->f_bfree - min(sbp->f_bfree, sbp->f_bresvd);
        sbp->f_files = fs->inode_count() - UFS_ROOT_INO;
        sbp->f_ffree = fs->fs_cstotal.cs_nifree + fs->fs_pendinginodes;
        sbp->f_fresvd = fs->reserved_inodes();
        sbp->f_favail = sbp->f_ffree - min(sbp->f_ffree, sbp->f_fresvd);
    }
    copy_statvfs_info(sbp, mp);
    return 0;
}

static void describe_mount(ufs_mountdata* ump)
{
    mount* mp = ump->mount;
    mp->stat.f_fsidx = {{int32_t(ump->dev), makefstype(MOUNT_FFS)}};
    mp->stat.f_fsid = ump->dev;
    mp->stat.f_namemax = UFS_MAXNAMLEN;
    mp->fs_bshift = ump->fs->fs_bshift;
    mp->dev_bshift = DEV_BSHIFT;
    mp->flag |= MNT_LOCAL;
    mp->iflag =
        (mp->iflag & ~IMNT_DTYPE) | (ump->has_entry_types() ? IMNT_DTYPE : 0) | IMNT_MPSAFE | IMNT_CAN_RWTORO;
    ffs_statvfs(mp, &mp->stat);
}

static int write_replay(ufs_mountdata* ump, const char* name)
{
    printf("%s: replaying log to disk\n", name);
    TRY(wapbl_replay_write(ump->mount->wapbl_replay, ump->devvp));
    wapbl_replay_stop(ump->mount->wapbl_replay);
    return 0;
}

// The journal may hold a newer superblock, so that is read again once the journal has been opened.
static int read_superblock(ufs_mountdata* ump)
{
    mount* mp = ump->mount;
    TRY(ffs_load_superblock(ump));
    if (!(ump->fs->fs_flags & FS_JOURNALLED))
        return 0;
    if (const int error = ffs_wapbl_replay_start(mp)) {
        ump->fs->fs_clean = FS_NOT_CLEAN;
        return mp->flag & MNT_FORCE ? 0 : error;
    }

    if (mp->flag & MNT_RDONLY)
        printf("%s: replaying log to memory\n", ump->fs->fs_fsmnt);
    else
        TRY(write_replay(ump, ump->fs->fs_fsmnt));
    ffs_free_superblock(ump);
    return ffs_load_superblock(ump);
}

static int check_device_size(ufs_mountdata* ump)
{
    held_buf last;
    TRY(ffs_bread(ump, ump->fs->frag_to_sector(ump->fs->fs_size - 1), ump->fs->fs_fsize, 0, last.out()));
    last.invalidate();
    return 0;
}

// The layers above take a mounted file system's root for granted.
static int check_root(mount* mp)
{
    vnode_ref root;
    TRY(ufs_root(mp, VL_NONE, root.out()));
    return root->type == VDIR && vnode_to_inode(root)->nlink > 0 ? 0 : EINVAL;
}

static int write_state(ufs_mountdata* ump)
{
    journal_op op(ump->mount);
    TRY(op.begin());
    return ffs_write_if_modified(ump, MNT_WAIT);
}

// A device that does not say how it caches is taken to write through, as memory disks do.
static void write_through_cache(mount* mp, vnode* devvp)
{
    int cache = 0;
    if (mp->wapbl || VOP_IOCTL(devvp, DIOCGCACHEFLAGS, &cache, FREAD, FSCRED) != 0)
        cache = 0;
    const bool cached = cache & DISK_CACHE_WRITE, forced = cache & DISK_CACHE_FUA;
    mp->sync_media_flags = cached && forced ? B_MEDIA_FUA : 0;
    mp->sync_flush_device = cached && !forced ? devvp : nullptr;
}

// Starts or stops what a writable file system runs, as the mount's flags ask. Quotas come before the files
// that a crash left unlinked are freed, which refunds them.
//
// Without a journal, a crash must find each name written after its inode, and gone before the inode is
// freed. The synchronous writes keep that order only if each is on the medium before the next begins,
// which a disk that caches writes must be told.
static int apply_options(ufs_mountdata* ump)
{
    mount* mp = ump->mount;
    scope_exit through([ump] { write_through_cache(ump->mount, ump->devvp); });
    if (!(mp->flag & MNT_LOG))
        TRY(ffs_wapbl_stop(mp, mp->flag & MNT_FORCE));
    else if (ump->flags & UFS_QUOTA1)
        return quota1_refuse_journal(ump);
    TRY(ffs_wapbl_start(mp));
    TRY(ffs_quota2_mount(mp));
    if (mp->flag & MNT_DISCARD)
        ffs_discard_init(ump);
    else
        ffs_discard_finish(ump);
    return 0;
}

// The mark that says the file system is clean goes past the disk's write cache like every synchronous write,
// and so could reach the medium without the writes before it, which the cache holds: those go first.
static int flush_write_cache(const ufs_mountdata* ump)
{
    const mount* mp = ump->mount;
    if (!mp->sync_media_flags && !mp->sync_flush_device)
        return 0;
    int force = 0; // only if the disk has taken writes since its last flush
    return VOP_IOCTL(ump->devvp, DIOCSYNCCACHE, &force, FWRITE, FSCRED);
}

// Writes everything that is not a file's, and marks the file system clean if it was so at the start.
static int stop_writing(ufs_mountdata* ump, bool force)
{
    fs* fs = ump->fs;
    if (ump->mount->lost_write)
        fs->fs_clean = FS_NOT_CLEAN;
    const uint8_t state = fs->fs_clean;
    int error;
    {
        journal_op op(ump->mount);
        if ((error = op.begin()) == 0) {
            fs->fs_fmod = 1;
            error = ffs_write_if_modified(ump, MNT_WAIT);
        }
        if (error == 0 && (state & FS_WAS_CLEAN) && (error = flush_write_cache(ump)) == 0) {
            fs->fs_clean = FS_IS_CLEAN;
            error = ffs_sbupdate(ump, MNT_WAIT);
        }
    }
    // Still writable, so what flushing the files stopped goes on.
    if (const int stop_error = ffs_wapbl_stop(ump->mount, force)) {
        fs->fs_clean = state;
        fs->fs_fmod = 1;
        ffs_snapshot_mount(ump->mount);
        (void)ffs_quota2_mount(ump->mount);
        return stop_error;
    }
    // On an asynchronous mount those writes were only delayed.
    if (error != 0 || sync_device(ump->devvp, FSCRED) != 0)
        fs->fs_clean = FS_NOT_CLEAN;
    fs->fs_ronly = 1;
    fs->fs_fmod = 0;
    ump->mount->sync_media_flags = 0;
    ump->mount->sync_flush_device = nullptr;
    return 0;
}

int ffs_upgrade(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    fs* fs = ump->fs;
    TRY(check_device_size(ump));
    const bool journalled = fs->fs_flags & FS_JOURNALLED;
    if (ufs_open_replay(mp)) {
        TRY(write_replay(ump, ump->name()));
    } else if (journalled && !mp->wapbl_replay && (mp->flag & MNT_UPDATE)) {
        printf("%s: log corrupted; replay cancelled\n", ump->name());
        return EFTYPE;
    }

    const bool sound = fs->fs_clean == FS_IS_CLEAN || (mp->wapbl_replay && (fs->fs_clean & FS_WAS_CLEAN));
    fs->fs_clean = sound ? FS_WAS_CLEAN : FS_NOT_CLEAN;
    fs->fs_flags &= ~FS_SOFTDEP;
    fs->fs_ronly = 0;
    fs->fs_fmod = 1;
    strlcpy(fs->fs_fsmnt, ump->name(), sizeof fs->fs_fsmnt);

    ffs_snapshot_mount(mp);
    int error = apply_options(ump);
    if (error == 0 && mp->wapbl_replay)
        error = ffs_snapshot_recover(mp);
    if (error == 0)
        error = write_state(ump);
    if (error == 0) {
        ffs_wapbl_replay_finish(mp);
        return 0;
    }

    if (mp->wapbl_replay && mp->wapbl_replay->jr_ino_count > 0)
        fs->fs_clean = FS_NOT_CLEAN; // nothing will remember its unlinked files
    ffs_wapbl_replay_free(mp);
    ffs_discard_finish(ump);
    (void)ffs_flushfiles(mp, VFLUSH_WRITERS_ONLY | VFLUSH_FORCE, curlwp);
    (void)stop_writing(ump, true);
    return error;
}

// Flushing the files stops the attributes kept in backing files, so a refused downgrade starts them again,
// as a refused unmount does.
int ffs_downgrade(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    const bool force = mp->flag & MNT_FORCE, had_attributes = ump->extattr.started;
    int error = ffs_flushfiles(mp, VFLUSH_WRITERS_ONLY | (force ? VFLUSH_FORCE : 0), curlwp);
    if (error == 0)
        error = stop_writing(ump, force);
    if (error != 0 && had_attributes && ufs_extattr_autostart(mp, curlwp) == 0)
        mp->flag |= MNT_EXTATTR;
    return error;
}

static void free_mountdata(ufs_mountdata* ump)
{
    mount* mp = ump->mount;
    ffs_wapbl_replay_free(mp);
    if (ump->devvp->type != VBAD)
        spec_node_setmountedfs(ump->devvp, nullptr);
    ffs_free_superblock(ump);
    ffs_snapshot_fini(ump);
    mutex_destroy(&ump->ufs_summary_lock);
    kmem_delete(ump);
    mp->data = nullptr;
    mp->flag &= ~MNT_LOCAL;
}

int ffs_mountfs(vnode* devvp, mount* mp, lwp* l)
{
    TRY(invalidate_device(devvp, V_SAVE, l ? l->cred : NOCRED, l));
    auto* ump = kmem_new<ufs_mountdata>();
    ump->mount = mp;
    ump->dev = vnode_rdev(devvp);
    ump->devvp = devvp;
    ump->ops = &ffs_ufsops;
    mutex_init(&ump->ufs_summary_lock, MUTEX_DEFAULT, IPL_NONE);
    ffs_snapshot_init(ump);
    mp->data = ump;
    scope_exit undo([ump] {
        (void)vflush(ump->mount, nullptr, VFLUSH_FORCE);
        free_mountdata(ump);
    });

    TRY(read_superblock(ump));
    TRY(check_flags(ump));
    if (is_foreign_partition(devvp))
        return EINVAL;
    TRY(ffs_read_summary(ump));
    describe_mount(ump);
    TRY(ffs_acls(ump));
    spec_node_setmountedfs(devvp, mp);
    if (check_root(mp) != 0)
        return EINVAL;
    if (!(mp->flag & MNT_RDONLY))
        TRY(ffs_upgrade(mp));
    undo.dismiss();
    return 0;
}

void ffs_finish_root_mount(mount* mp)
{
    fs* fs = mount_to_ufs(mp)->fs;
    mountlist_append(mp);
    strncpy(fs->fs_fsmnt, mp->stat.f_mntonname, sizeof fs->fs_fsmnt - 1);
    ffs_statvfs(mp, &mp->stat);
    vfs_unbusy(mp);
    setrootfstime(fs->fs_time);
}

int ffs_mountroot()
{
    if (device_class(root_device) != devclass::disk)
        return ENODEV;
    mount* mp;
    TRY(vfs_rootmountalloc(MOUNT_FFS, "root_device", &mp));

    // Better a doubtful root, which can be repaired from, than none.
    mp->flag |= MNT_FORCE;
    if (const int error = ffs_mountfs(rootvp, mp, curlwp)) {
        vfs_unbusy(mp);
        vfs_rele(mp);
        return error;
    }
    mp->flag &= ~MNT_FORCE;
    ffs_finish_root_mount(mp);
    return 0;
}

static int reload_vnode(vnode* vp, kauth_cred* cred, lwp* l)
{
    if (vrecycle(vp))
        return 0;
    const vnode_ref reference(vp);
    if (vn_lock(vp, VL_EXCLUSIVE) != 0)
        return 0;
    scope_exit unlock([vp] { VOP_UNLOCK(vp); });
    if (vinvalbuf(vp, 0, cred, l, false, 0) != 0)
        panic("%s: dirty2", "ffs_reload");
    return ffs_reload_inode(vnode_to_inode(vp));
}

// After the file system has been repaired underneath a read-only mount.
int ffs_reload(mount* mp, kauth_cred* cred, lwp* l)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    if (ump->is_writable())
        return EINVAL;
    if (invalidate_device(ump->devvp, 0, cred, l) != 0)
        panic("%s: dirty1", __func__);
    if (is_foreign_partition(ump->devvp))
        return EIO;

    // The repair may have dealt with the journal; an old replay would undo that.
    ffs_wapbl_replay_free(mp);
    TRY(ffs_reload_superblock(ump));
    if ((ump->fs->fs_flags & FS_JOURNALLED) && ffs_wapbl_replay_start(mp) == 0)
        TRY(ffs_reload_superblock(ump));
    TRY(check_flags(ump));
    TRY(ffs_read_summary(ump));
    describe_mount(ump);

    for (vnode_iterator vnodes(mp); vnode* vp = vnodes.next();)
        TRY(reload_vnode(vp, cred, l));
    return 0;
}

// Options are checked before anything changes: a refused update leaves the mount as it was, and the
// mount must not be made read-only underneath flags that say it is writable.
static int update_mount(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    TRY(ffs_acls(ump));
    if (ump->is_writable() && (mp->iflag & IMNT_WANTRDONLY))
        TRY(ffs_downgrade(mp));
    if (mp->flag & MNT_RELOAD)
        TRY(ffs_reload(mp, curlwp->cred, curlwp));
    if (ump->is_writable())
        return apply_options(ump);
    return mp->iflag & IMNT_WANTRDWR ? ffs_upgrade(mp) : 0;
}

static int new_mount(mount* mp, vnode* devvp)
{
    const int mode = open_mode(!(mp->flag & MNT_RDONLY));
    {
        vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
        TRY(VOP_OPEN(devvp, mode, FSCRED));
    }
    fstrans_guard transaction(mp);
    const int error = ffs_mountfs(devvp, mp, curlwp);
    if (error != 0) {
        vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
        VOP_CLOSE(devvp, mode, NOCRED);
    }
    return error;
}

// For an update, the path may be null, and must otherwise name the device that is mounted.
static int find_device(mount* mp, user_ptr<const char> path, vnode_ref& devvp)
{
    if (path)
        TRY(vfs_lookup_block_device(path, devvp.out()));
    if (!(mp->flag & MNT_UPDATE))
        return path ? 0 : EINVAL;

    const ufs_mountdata* ump = mount_to_ufs(mp);
    if (path && vnode_rdev(devvp) != ump->dev)
        return EINVAL;
    vref(ump->devvp);
    devvp.reset(ump->devvp);
    return 0;
}

static int authorize_device(mount* mp, vnode* devvp)
{
    const bool writing = mp->flag & MNT_UPDATE ? mp->iflag & IMNT_WANTRDWR : !(mp->flag & MNT_RDONLY);
    vnode_lock_guard locked(devvp, VL_EXCLUSIVE);
    return kauth_authorize_system(curlwp->cred, KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_DEVICE, mp, devvp,
                                  writing ? AM_READ | AM_WRITE : AM_READ);
}

static void report_state(mount* mp)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    fs* fs = ump->fs;
    strlcpy(fs->fs_fsmnt, ump->name(), sizeof fs->fs_fsmnt);
    if (!(fs->fs_clean & (ump->is_writable() ? FS_WAS_CLEAN : FS_IS_CLEAN)))
        printf("%s: file system not clean (fs_clean=%#x); please fsck(8)\n", mp->stat.f_mntfromname,
               fs->fs_clean);
    if (mp->flag & MNT_SOFTDEP)
        printf("%s: `-o softdep' is no longer supported, consider `-o log'\n", mp->stat.f_mntfromname);
    mp->flag &= ~MNT_SOFTDEP;
}

int ffs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<ufs_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    if ((mp->flag & (MNT_GETARGS | MNT_UPDATE)) && !mp->data)
        return EIO;
    if (mp->flag & MNT_GETARGS) {
        args->fspec = nullptr;
        *data_length = sizeof *args;
        return 0;
    }

    vnode_ref devvp;
    TRY(find_device(mp, user_ptr(args->fspec), devvp));
    TRY(authorize_device(mp, devvp));
    if (((mp->flag & MNT_RDONLY) && !(mp->iflag & IMNT_WANTRDWR)) || (mp->iflag & IMNT_WANTRDONLY))
        mp->flag &= ~MNT_LOG;
    TRY(set_statvfs_info(path.for_user(), UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->op->name, mp,
                         curlwp));

    if (mp->flag & MNT_UPDATE) {
        const bool was_writable = mount_to_ufs(mp)->is_writable();
        TRY(update_mount(mp));
        if (!args->fspec && was_writable == mount_to_ufs(mp)->is_writable())
            return 0;
    } else {
        TRY(new_mount(mp, devvp));
        devvp.release(); // the mount keeps it
    }
    report_state(mp);
    return 0;
}

static int flush_metadata(ufs_mountdata* ump, kauth_cred* cred)
{
    ffs_discard_finish(ump);
    int error = ffs_sync(ump->mount, MNT_WAIT, cred);
    keep_first(error, sync_device(ump->devvp, cred));
    return error;
}

// Quotas and snapshots must see every change, so they are stopped only once nothing can refuse any more
// and all else has been written.
int ffs_flushfiles(mount* mp, int flags, lwp* l)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    if (!doforce)
        flags &= ~VFLUSH_FORCE;
    const bool force = flags & VFLUSH_FORCE;

    if (ump->extattr.initialised) {
        ufs_extattr_stop(mp, l);
        ufs_extattr_uepm_destroy(&ump->extattr);
    }
    mp->flag &= ~MNT_EXTATTR;
    TRY(vflush(mp, nullptr, flags | VFLUSH_SKIP_SYSTEM));
    if (!force && (ffs_snapshots_busy(ump) || quota1_files_busy(ump, flags & VFLUSH_WRITERS_ONLY)))
        return EBUSY;

    // Format-1 quotas cannot be switched on again from here (that takes their files' paths), so their
    // records are written out before they go off, and a disk that refuses them leaves them on.
    const bool quota1 = ump->flags & UFS_QUOTA1;
    if (quota1)
        (void)qsync(mp);
    if (ffs_snapshots_exist(ump) || quota1)
        if (const int error = flush_metadata(ump, l->cred); error != 0 && !force)
            return error;
    ffs_snapshot_unmount(mp);
    TRY(quota2_umount(mp));
    quota1_umount(mp);

    int error = vflush(mp, nullptr, flags);
    if (error == 0)
        error = flush_metadata(ump, l->cred);
    if (error != 0 && !force && ump->is_writable()) {
        ffs_snapshot_mount(mp);
        (void)ffs_quota2_mount(mp);
    }
    if (error != 0 && ump->is_writable() && force)
        ump->fs->fs_clean = FS_NOT_CLEAN;
    return force ? 0 : error;
}

int ffs_unmount(mount* mp, int flags)
{
    ufs_mountdata* ump = mount_to_ufs(mp);
    const bool force = (flags & MNT_FORCE) && doforce, was_writable = ump->is_writable();
    TRY(ffs_flushfiles(mp, force ? VFLUSH_FORCE : 0, curlwp));
    if (was_writable)
        TRY(stop_writing(ump, force));

    vnode* devvp = ump->devvp;
    free_mountdata(ump);
    vn_lock(devvp, VL_EXCLUSIVE | VL_RETRY);
    VOP_CLOSE(devvp, open_mode(was_writable), NOCRED);
    vput(devvp);
    return 0;
}
