// The memory file system: the Fast File System on a disk that is memory.
#include "abi/device.h"
#include "abi/ufs.h"
#include "kern/device/root.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/vfs_module.h"
#include "lib/default_ops.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "ufs/ffs/ffs.h"
#include "ufs/mfs/mfsnode.h"

// Mounts a Fast File System on memory and turns the mounting process into its disk server.
// mfs_mount() records the caller as the server, and mfs_start(), run by the same process, stays in
// a loop that does transfers until the disk is closed. A signal makes that loop try an unmount,
// and a failed try sends it back to serving. The mini-root takes another path: mfs_initminiroot()
// notes an image in kernel memory, and mfs_mountroot() later mounts it without a server. Most
// other operations are those of FFS and UFS.
static int mfs_initcnt;
static unsigned mfs_minor = 1; // 0 is the mini-root
static void* mfs_rootbase;
static size_t mfs_rootsize;

static void mfs_init()
{
    // Only the first of several calls sets things up, and mfs_done() undoes it at the last, so the
    // calls must pair up.
    if (mfs_initcnt++ > 0)
        return;
    mutex_init(&mfs_lock, MUTEX_DEFAULT, IPL_NONE);
    ffs_init();
}

static void mfs_reinit() { ffs_reinit(); }

static void mfs_done()
{
    if (--mfs_initcnt > 0)
        return;
    ffs_done();
    mutex_destroy(&mfs_lock);
}

size_t mfs_initminiroot(void* base)
{
    static bool called;
    // Even a call that finds no file system counts as the one allowed.
    if (std::exchange(called, true))
        panic("mfs_initminiroot() called more than once");
    const auto* super = reinterpret_cast<const fs*>(static_cast<char*>(base) + SBLOCK_UFS1);
    // The block size is checked as well as the magic number, since a block must at least hold the
    // superblock.
    if (super->fs_magic != FS_UFS1_MAGIC || super->fs_bsize < int(sizeof(fs)) ||
        super->fs_bsize > FS_MAX_BSIZE)
        return 0;

    rootfstype = MOUNT_MFS;
    rootdev = makedev(MFS_MAJOR, 0);
    mfs_rootbase = base;
    // The size is in fragments: 4096 of them at 1024 bytes make 4 MiB.
    return mfs_rootsize = super->fs_fsize * (super->has_old_layout() ? super->fs_old_size : super->fs_size);
}

static int mfs_mountroot()
{
    if (!mfs_rootbase || rootdev != makedev(MFS_MAJOR, 0))
        return ENODEV;
    mount* mp;
    TRY(vfs_rootmountalloc(MOUNT_MFS, "mfs_root", &mp));
    // A root vnode that already carries the tag has its node. Attaching again would overwrite the
    // pointer to it.
    if (rootvp->tag != VT_MFS)
        mfs_attach(rootvp, mfs_rootbase, mfs_rootsize, nullptr);
    if (const int error = ffs_mountfs(rootvp, mp, curlwp)) {
        vfs_unbusy(mp);
        vfs_rele(mp);
        return error;
    }
    ffs_finish_root_mount(mp);
    return 0;
}

// Gives null while the mount has no UFS data or no disk vnode, which mfs_mount() turns into EIO.
static mfsnode* node_of(const mount* mp)
{
    const ufs_mountdata* ump = mount_to_ufs(mp);
    return ump && ump->devvp ? vnode_to_mfsnode(ump->devvp) : nullptr;
}

// An update can only switch between read-only and writable. Asking for the state the mount already
// has does nothing and succeeds.
static int update_mount(mount* mp)
{
    const bool writable = mount_to_ufs(mp)->is_writable();
    if (writable && (mp->iflag & IMNT_WANTRDONLY))
        return ffs_downgrade(mp);
    return !writable && (mp->iflag & IMNT_WANTRDWR) ? ffs_upgrade(mp) : 0;
}

static unsigned next_minor()
{
    // The lock keeps two mounts at the same time from getting the same device number.
    mutex_guard held(mfs_lock);
    return mfs_minor++;
}

static int mfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<mfs_args*>(data);
    if (!args || *data_length < sizeof *args)
        return EINVAL;
    if ((mp->flag & (MNT_GETARGS | MNT_UPDATE)) && !node_of(mp))
        return EIO;
    if (mp->flag & MNT_GETARGS) {
        args->fspec = nullptr;
        args->base = node_of(mp)->base;
        args->size = node_of(mp)->size;
        *data_length = sizeof *args;
        return 0;
    }

    // With dirty pages piling up, the server could need memory in order to free memory. A journal would guard
    // nothing.
    mp->flag = (mp->flag & ~(MNT_ASYNC | MNT_LOG | MNT_DISCARD)) | MNT_SYNCHRONOUS;
    if (mp->flag & MNT_UPDATE)
        return args->fspec ? update_mount(mp) : EINVAL;

    TRY(set_statvfs_info(path.for_user(), UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->op->name, mp,
                         curlwp));
    // Until release() below, each early return drops this reference, and with it the disk of a
    // mount that failed.
    vnode_ref devvp;
    TRY(bdevvp(makedev(MFS_MAJOR, next_minor()), devvp.out()));
    // The caller has to be the server from here on: ffs_mountfs() reads the disk before
    // mfs_start() runs, and mfs_strategy() copies directly only for the server.
    mfs_attach(devvp, args->base, args->size, curproc());
    fstrans_guard transaction(mp);
    TRY(ffs_mountfs(devvp, mp, curlwp));
    devvp.release(); // the mount keeps it

    fs* fs = mount_to_ufs(mp)->fs;
    strlcpy(fs->fs_fsmnt, mp->stat.f_mntonname, sizeof fs->fs_fsmnt);
    return 0;
}

// A signal that stayed pending would end every later wait at once.
static void discard_signals()
{
    // The signals are collected under the process lock and freed after it is dropped.
    ksiginfo_queue removed;
    {
        mutex_guard held(curproc()->lock);
        sigclearall(curproc(), nullptr, &removed);
    }
    ksiginfo_queue_drain(&removed);
}

// The server must not wait for those who wait for it. The pending signal keeps the suspension from doing so,
// and once that holds nobody else can add to the queue.
static int try_unmount(mount* mp, mfsnode* node)
{
    TRY(vfs_suspend(mp, true));
    {
        mutex_guard held(mfs_lock);
        // Buffers queued before the suspension are finished here, as their owners would otherwise
        // wait while this process is busy unmounting.
        mfs_serve_requests(node);
    }
    // Without a force flag a file system in use refuses, and the server carries on.
    const int error = dounmount(mp, 0, curlwp);
    vfs_resume(mp);
    return error;
}

// The server. A signal asks it to unmount.
static int mfs_start(mount* mp, int)
{
    TRY(vfs_busy(mp));
    mfsnode* node = node_of(mp);
    {
        // Taken while the mount is busy, so that the node is still there. It keeps the node alive
        // when the unmount reclaims the vnode.
        mutex_guard held(mfs_lock);
        node->refs++;
    }
    vfs_unbusy(mp);
    scope_exit release([node] { mfs_release(node); });
    if (node->server != curproc())
        return 0;

    int interruption = 0;
    // The lock is held at each test, and the queue is emptied before the flag is read. A signal
    // seen by the wait therefore leads to one more round of serving before the unmount is tried.
    for (mutex_guard held(mfs_lock); mfs_serve_requests(node), !node->shutdown;) {
        if (interruption == 0) {
            interruption = cv_wait_sig(&node->work, &mfs_lock);
            continue;
        }
        // try_unmount() and the close it leads to take mfs_lock themselves.
        mutex_released unlocked(mfs_lock);
        if (try_unmount(mp, node) != 0) {
            discard_signals();
            // After a successful unmount the value is kept instead, because it becomes the result
            // below.
            interruption = 0;
        }
    }
    return interruption == ERESTART ? EINTR : interruption; // a restart would mount again
}

static int mfs_statvfs(mount* mp, struct statvfs* sbp)
{
    TRY(ffs_statvfs(mp, sbp));
    // ffs_statvfs() has filled in the record, and the type name is then replaced by this file
    // system's own.
    strncpy(sbp->f_fstypename, mp->op->name, sizeof sbp->f_fstypename - 1);
    return 0;
}

static constinit vfsops mfs_vfsops = {
    .name = MOUNT_MFS,
    .min_mount_data = sizeof(mfs_args),
    .mount = mfs_mount,
    .start = mfs_start,
    .unmount = ffs_unmount,
    .root = ufs_root,
    .quotactl = ufs_quotactl,
    .statvfs = mfs_statvfs,
    .sync = ffs_sync,
    .vget = ufs_vget,
    .loadvnode = ffs_loadvnode,
    .newvnode = ffs_newvnode,
    .fhtovp = ffs_fhtovp,
    .vptofh = ffs_vptofh,
    .init = mfs_init,
    .reinit = mfs_reinit,
    .done = mfs_done,
    .mountroot = mfs_mountroot,
    .snapshot = eopnotsupp,
    .extattrctl = vfs_stdextattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = eopnotsupp,
    .opv_descs = mfs_vnodeopv_descs,
};

MODULE(MODULE_CLASS_VFS, mfs, "ffs");

static int mfs_modcmd(module_cmd command, void* arg) { return vfs_module_command<&mfs_vfsops>(command, arg); }

SYSCTL_SETUP(mfs_sysctl_setup)
{
    sysctl_createv(log, nullptr, nullptr,
                   {SYSCTL_F_ALIAS, SYSCTL_TYPE_NODE, "mfs", "Memory based file system", nullptr, VFS_FFS},
                   {CTL_VFS, VFS_MFS});
}
