// Mounting and unmounting, the root file system, and shutdown.

#include "abi/device.h"
#include "abi/extattr.h"
#include "kern/device/root.h"
#include "kern/module/module.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/time/time.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/syscall_support.h"
#include "kern/vfs/vnode_file.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "uvm/uvm.h"

// The flags that a new mount takes from the request; the others are for the system to set.
static constexpr uint32_t MNT_NEW_FLAGS =
    ~(MNT_EXRDONLY | MNT_EXPORTED | MNT_DEFEXPORTED | MNT_EXPORTANON | MNT_LOCAL | MNT_QUOTA | MNT_ROOTFS |
      MNT_UPDATE | MNT_RELOAD | MNT_GETARGS | MNT_EXNORESPORT);
// Pins the result: the eleven flags listed above are together 0x08457780, and the mask is the
// complement of that. Adding, dropping or renumbering one of them stops the build until this
// number is looked at again.
static_assert(MNT_NEW_FLAGS == 0xf7ba887f);

// Set by open_root_disk() when the root is on a disk, and left open for reading once the root is
// mounted. It is null again after a failed open or a failed root mount.
vnode* rootvp;

// The flag goes up before the call and comes down again if the file system refuses. A refusal is
// only printed: the mount stays usable without extended attributes.
static void start_extattr(mount* mp)
{
    mp->flag |= MNT_EXTATTR;
    if (const int error = VFS_EXTATTRCTL(mp, EXTATTR_CMD_START, nullptr, 0, nullptr)) {
        printf("%s: failed to start extattr: error = %d\n", mp->stat.f_mntonname, error);
        mp->flag &= ~MNT_EXTATTR;
    }
}

// The new reference is taken before the old one is given up, and a slot that points elsewhere is
// left alone. For a record, the caller holds its lock as writer.
static void replace_directory(vnode** slot, vnode* covered, vnode* root)
{
    if (*slot == covered) {
        vref(root);
        vrele(std::exchange(*slot, root)); // never the last: the mount holds one
    }
}

// A referenced record that has `dir` as its current or root directory.
static cwd_info* find_user_of(const vnode* dir)
{
    // Under proc_lock the record cannot be dropped by its process before the count is raised. The
    // caller then takes the record's own lock without holding proc_lock, which is why records are
    // handed out one at a time.
    mutex_guard held(proc_lock);
    for (proc* p : allproc) {
        cwd_info* cwdi = p->is_marker() ? nullptr : p->cwdi;
        if (cwdi && (cwdi->cdir == dir || cwdi->rdir == dir)) {
            atomic_inc(&cwdi->refcnt);
            return cwdi;
        }
    }
    return nullptr;
}

// Whoever stood in the covered directory now stands in the new root.
static void mount_checkdirs(vnode* covered)
{
    // The one reference is the mount's own, so no process can be standing in the directory and the
    // walk over all processes is saved.
    if (vrefcnt(covered) == 1)
        return;

    vnode_ref root;
    if (VFS_ROOT(covered->mountedhere, VL_NONE, root.out()) != 0)
        panic("mount: lost mount");

    // The search starts from the beginning each time. It comes to an end because a record that has
    // been dealt with no longer names the covered directory in either slot, and so is not found
    // again.
    for (cwd_info* cwdi; (cwdi = find_user_of(covered)); cwdfree(cwdi)) {
        rw_guard held(cwdi->lock, RW_WRITER);
        replace_directory(&cwdi->cdir, covered, root);
        replace_directory(&cwdi->rdir, covered, root);
    }
    replace_directory(&rootvnode, covered, root);
}

// Puts a mount into the name space, provided that the path still leads to the directory it was made for.
static int cover_directory(lwp* l, mount* mp, user_ptr<const char> path)
{
    // The path is looked up afresh because the directory may have been renamed, or mounted upon,
    // while VFS_MOUNT() ran. A different vnode gives EINVAL, and one that already carries a mount
    // gives EBUSY.
    return with_path_vnode(AT_FDCWD, path, LOOKUP_FOLLOW | NF_LOCKRESULT, [=](vnode* vp) {
        if (vp != mp->vnodecovered)
            return EINVAL;
        if (vp->mountedhere)
            return EBUSY;
        // Everything that can fail comes before the mount is put on any list, so an error here
        // leaves nothing to take back. Purging the names keeps lookups from being led past the new
        // root into the covered directory's old children.
        TRY(vinvalbuf(vp, V_SAVE, l->cred, l, false, 0));
        cache_purge(vp);

        mp->iflag &= ~IMNT_WANTRDWR;
        mountlist_append(mp);
        if (mount_wants_syncer(mp))
            vfs_syncer_add_to_worklist(mp);
        vp->mountedhere = mp;
        return 0;
    });
}

// The suspension keeps everybody out of the file system until it is in place, or gone again.
static int attach_mount(lwp* l, mount* mp, user_ptr<const char> path)
{
    // A failed suspension does not stop the mount; it is only remembered, so that vfs_resume() is
    // called just when there is something to resume.
    const bool suspended = vfs_suspend_uninterruptible(mp) == 0;
    int error;
    {
        mutex_guard updating(mp->updating);
        error = cover_directory(l, mp, path);
        // Nothing has been able to use the file system yet, so a forced unmount has no reason to
        // fail. If it does, there is no state to go back to.
        if (error && VFS_UNMOUNT(mp, MNT_FORCE) != 0)
            panic("Unmounting fresh file system failed");
    }
    if (suspended)
        vfs_resume(mp);
    return error;
}

// Authorization comes first, so a caller without the right to mount gets that error whatever the
// vnode is. A request to export is refused with EINVAL, since a new mount cannot be exported in
// the same step.
static int check_new_mount(lwp* l, vnode* vp, uint32_t flags, void* data)
{
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_NEW, vp, flags, data));
    if (vp->type != VDIR)
        return ENOTDIR;
    return flags & MNT_EXPORTED ? EINVAL : 0;
}

// Uses up the caller's reference to `type`, on failure too. The reference in *vpp stays with the
// caller if the mount is never attached; once it is attached, *vpp is set to null and the mount
// owns the vnode, even if starting the file system fails afterwards.
int mount_domount(lwp* l, vnode** vpp, vfsops* type, user_ptr<const char> path, uint32_t flags, void* data,
                  size_t* data_length)
{
    if (const int error = check_new_mount(l, *vpp, flags, data)) {
        vfs_delref(type);
        return error;
    }

    mount* mp = vfs_mountalloc(type, *vpp);
    vfs_ref(mp); // for this call: once it is attached, anybody may unmount it
    scope_exit release([=] { vfs_rele(mp); });
    mp->stat.f_owner = kauth_cred_geteuid(l->cred);
    mp->flag = flags & MNT_NEW_FLAGS;

    int error = VFS_MOUNT(mp, path, data, data_length);
    // These flags describe the request and not the mount, so they go whether or not VFS_MOUNT()
    // succeeded.
    mp->flag &= ~MNT_OP_FLAGS;
    if (!error)
        error = attach_mount(l, mp, path);
    // This drops the reference from the allocation; the one taken for this call goes with the
    // scope guard. Here the mount is in no list, as attach_mount() has already unmounted it if it
    // got that far.
    if (error) {
        (void)vfs_set_lowermount(mp, nullptr);
        vfs_rele(mp);
        return error;
    }

    vnode* covered = std::exchange(*vpp, nullptr); // the mount's from here on
    // Failing to get the mount busy means that somebody has unmounted it already. The mounting
    // itself did succeed, so the answer is 0.
    if (vfs_busy(mp) != 0)
        return 0;
    VFS_STATVFS(mp, &mp->stat);
    vfs_unbusy(mp);

    // A memory file system is served from within this call, which then lasts until it has been unmounted.
    error = VFS_START(mp, 0);
    if (vfs_busy(mp) != 0)
        return error;
    if (!error && (flags & MNT_EXTATTR))
        start_extattr(mp);
    // The hold must go before dounmount(), which suspends the file system and would otherwise find
    // this thread still inside it.
    vfs_unbusy(mp);

    if (error)
        (void)dounmount(mp, MNT_FORCE, l);
    else if (!(mp->iflag & IMNT_GONE))
        mount_checkdirs(covered);
    return error;
}

// With the mount suspended. A failure leaves it as it was, but for its extended attributes.
static int stop_file_system(mount* mp, int flags, lwp* l)
{
    mp->iflag |= IMNT_UNMOUNT;
    mutex_guard updating(mp->updating);
    // With the flag down, the sync and the unmount do not write asynchronously. The old value is
    // kept so that a failure can put it back.
    const uint32_t async = mp->flag & MNT_ASYNC;
    mp->flag &= ~MNT_ASYNC;
    cache_purgevfs(mp);
    vfs_syncer_remove_from_worklist(mp);

    int error = 0;
    // A read-only mount has nothing to write. A forced unmount skips the sync, so that an error
    // from it cannot keep the file system mounted.
    if (!(mp->flag & MNT_RDONLY) && !(flags & MNT_FORCE))
        error = VFS_SYNC(mp, MNT_WAIT, l->cred);
    if (!error)
        error = VFS_UNMOUNT(mp, flags);
    if (!error) {
        // Tells mount_domount(), which may still be at work on this mount, that it has gone.
        // Clearing mountedhere lets the covered directory be seen, and mounted upon, again.
        mp->iflag |= IMNT_GONE;
        if (mp->vnodecovered)
            mp->vnodecovered->mountedhere = nullptr;
        return 0;
    }

    // Undoes the steps above, except for the purged names, which later lookups fill in again.
    mp->iflag &= ~IMNT_UNMOUNT;
    mp->flag |= async;
    if (mount_wants_syncer(mp))
        vfs_syncer_add_to_worklist(mp);
    return error;
}

// A vnode that another thread is just done reclaiming may still have to move to the dead mount.
static bool has_live_vnodes(mount* mp)
{
    mutex_guard held(mp->vnodes_lock);
    return mp->vnodes.find([](vnode* vp) { return !vnis_marker(vp) && vp->state != VS_RECLAIMED; });
}

static bool stands_on(const mount* upper, const mount* mp)
{
    // Starts one below, so a mount does not stand on itself. With C on B on A, the search from C
    // meets B, then A, and answers true for either; from A it answers false for all three.
    for (const mount* below = upper->lower; below; below = below->lower)
        if (below == mp)
            return true;
    return false;
}

// A file system forced away takes with it the vnodes of every layer standing on it, roots included, so that
// the layers answer for the dead tree below instead of passing work down to it. The layers count their
// transactions at the bottom of the stack, which the caller has suspended: nobody holds or waits for the lock
// of a layer's node, which is the lock of the vnode below, while the node goes.
static void reclaim_layers_above(mount* mp)
{
    for (mount_iterator mounts; mount* upper = mounts.next();)
        if (stands_on(upper, mp))
            (void)vflush(upper, nullptr, VFLUSH_FORCE);
}

// On success this gives up the mount's own reference and the one on the covered directory. A
// caller that touches the mount afterwards, as unmount_and_report() does to print its names, must
// hold a reference of its own.
int dounmount(mount* mp, int flags, lwp* l)
{
    TRY(veriexec_unmountchk(mp));
    // unmount_requested() arrives with the mount suspended by this same thread. In that case it is
    // neither suspended again nor resumed here, which is left to the caller.
    const bool suspend_here = !fstrans_is_owner(mp);
    if (suspend_here)
        TRY(vfs_suspend(mp, false));
    if (flags & MNT_FORCE)
        reclaim_layers_above(mp);

    const bool had_extattr = mp->flag & MNT_EXTATTR;
    const int error = stop_file_system(mp, flags, l);
    if (suspend_here)
        vfs_resume(mp);
    if (error) {
        if (had_extattr)
            start_extattr(mp);
        return error;
    }

    mountlist_remove(mp);
    if (has_live_vnodes(mp))
        panic("unmount: dangling vnode");
    vfs_hooks_unmount(mp);
    (void)vfs_set_lowermount(mp, nullptr);

    // Picked up before vfs_rele(), after which the mount may no longer exist. The directory is let
    // go on return, when nothing covers it any more.
    vnode_ref covered(mp->vnodecovered);
    vfs_rele(mp);
    return 0;
}

// Whether a file system is mounted on a directory of this one, or of a layer standing on it.
static bool carries_mounts(mount* mp)
{
    for (mount_iterator mounts; mount* other = mounts.next();)
        if (const vnode* covered = other->vnodecovered)
            if (covered->mount == mp || stands_on(covered->mount, mp))
                return true;
    return false;
}

// The suspension comes before the check, so that no mount can be made on a directory of this file
// system between finding none and unmounting. The caller needs a reference, because the mount is
// resumed after dounmount() has dropped its own.
int unmount_requested(mount* mp, int flags, lwp* l)
{
    TRY(vfs_suspend(mp, false));
    const int error = carries_mounts(mp) ? EBUSY : dounmount(mp, flags, l);
    vfs_resume(mp);
    return error;
}

// The new mount covers no directory and starts out read-only. *mpp is written only if the type is
// known, and on success the mount is returned busy, to be released with vfs_unbusy().
int vfs_rootmountalloc(const char* type_name, const char* device_name, mount** mpp)
{
    vfsops* type = vfs_getopsbyname(type_name);
    if (!type)
        return ENODEV;

    mount* mp = *mpp = vfs_mountalloc(type, nullptr);
    mp->flag = MNT_RDONLY;
    strlcpy(mp->stat.f_fstypename, type->name, sizeof(mp->stat.f_fstypename));
    strlcpy(mp->stat.f_mntonname, "/", sizeof(mp->stat.f_mntonname));
    strlcpy(mp->stat.f_mntfromname, device_name, sizeof(mp->stat.f_mntfromname));
    return vfs_busy(mp);
}

// On success rootvp is open for reading, and vfs_mountroot() closes it with the same FREAD if no
// file system accepts it. A failed open drops the vnode, so a rootvp that is not null is an open
// one.
static int open_root_disk()
{
    if (rootdev == DEV_NONE)
        panic("vfs_mountroot: rootdev not set for DV_DISK");
    if (bdevvp(rootdev, &rootvp) != 0)
        panic("vfs_mountroot: can't get vnode for rootdev");

    vn_lock(rootvp, VL_EXCLUSIVE | VL_RETRY);
    const int error = VOP_OPEN(rootvp, FREAD, FSCRED);
    VOP_UNLOCK(rootvp);
    if (error) {
        printf("vfs_mountroot: can't open root device\n");
        vrele(std::exchange(rootvp, nullptr));
    }
    return error;
}

// Only a disk needs opening. A network root must come without a device number, and a virtual
// device is left to the file system's own mountroot.
static int prepare_root_device()
{
    switch (device_class(root_device)) {
    case devclass::network:
        if (rootdev != DEV_NONE)
            panic("vfs_mountroot: rootdev set for DV_IFNET (0x%llx -> %llu,%llu)", rootdev,
                  uint64_t(major(rootdev)), uint64_t(minor(rootdev)));
        return 0;
    case devclass::disk:
        return open_root_disk();
    case devclass::virtual_device:
        return 0;
    default:
        printf("%s: inappropriate for root file system\n", device_xname(root_device));
        return ENODEV;
    }
}

static void report_no_root_type()
{
    mutex_guard held(vfs_list_lock);
    if (vfs_list.empty()) {
        printf("WARNING: No file system modules have been loaded.\n");
    } else {
        printf("Supported file systems:");
        for (vfsops* type : vfs_list)
            printf(" %s", type->name);
        printf("\n");
    }
    printf("no file system for %s", device_xname(root_device));
    if (device_class(root_device) == devclass::disk)
        printf(" (dev 0x%llx)", rootdev);
    printf("\n");
}

// Returning true from the callback ends the search. A type that has no mountroot, or whose
// mountroot fails, is passed over and its error is lost, so the caller sees EFTYPE whatever went
// wrong.
static int mount_root_of_any_type()
{
    const bool mounted = for_each_vfs_type([](vfsops* type) {
        if (!type->mountroot || type->mountroot() != 0)
            return false;
        aprint_normal("root file system type: %s\n", type->name);
        return true;
    });
    if (!mounted)
        report_no_root_type();
    return mounted ? 0 : EFTYPE;
}

// An unknown type and one that cannot be a root both give EFTYPE; otherwise mountroot's own error
// is passed on.
static int mount_root_of_type(const char* name)
{
    vfsops* type = vfs_getopsbyname(name);
    if (!type)
        return EFTYPE;
    const int error = type->mountroot ? type->mountroot() : EFTYPE;
    vfs_delref(type);
    return error;
}

static void enter_root_directory()
{
    mount* mp = mount_iterator().next();
    mp->flag |= MNT_ROOTFS;
    vfs_getopsbyname(mp->op->name); // for good: the root's type can never be detached
    if (const int error = VFS_ROOT(mp, VL_NONE, &rootvnode))
        panic("cannot find root vnode, error=%d", error);

    // Process 0 and init were created before there was a root. Each record takes its own
    // reference, besides the one that rootvnode keeps; a null rdir means that the process is not
    // confined to a subtree.
    for (cwd_info* cwdi : {&cwdi0, initproc->cwdi}) {
        vref(rootvnode);
        cwdi->cdir = rootvnode;
        cwdi->rdir = nullptr;
    }
}

int vfs_mountroot()
{
    if (!root_device)
        panic("vfs_mountroot: root device unknown");
    TRY(prepare_root_device());

    const int error =
        strcmp(rootfstype, ROOT_FSTYPE_ANY) == 0 ? mount_root_of_any_type() : mount_root_of_type(rootfstype);
    if (error) {
        if (rootvp)
            vn_close(std::exchange(rootvp, nullptr), FREAD, FSCRED);
        return error;
    }
    enter_root_directory();
    module_load_vfs_init();
    return 0;
}

// Picks the highest generation below the limit and returns it referenced, for the caller to
// release. With generations 3, 7 and 9, a limit of 10 gives 9, then 9 gives 7, 7 gives 3, and 3
// gives null. Going from young to old takes a mount away before the older one whose directory it
// covers.
mount* vfs_unmount_next(uint64_t before_generation)
{
    mount* youngest = nullptr;
    for (mount_iterator mounts; mount* mp = mounts.next();) {
        if (mp->gen >= before_generation || (youngest && mp->gen < youngest->gen))
            continue;
        vfs_ref(mp);
        if (mount* older = std::exchange(youngest, mp))
            vfs_rele(older);
    }
    return youngest;
}

static int unmount_and_report(mount* mp, int flags, lwp* l, const char* manner)
{
    TRY(dounmount(mp, flags, l));
    aprint_verbose("%sunmounted %s on %s type %s\n", manner, mp->stat.f_mntfromname, mp->stat.f_mntonname,
                   mp->stat.f_fstypename);
    return 0;
}

// False means either that nothing was left to unmount or that the attempt failed.
bool vfs_unmount_forceone(lwp* l)
{
    mount* mp = vfs_unmount_next(mountgen);
    if (!mp)
        return false;
    const bool unmounted = unmount_and_report(mp, MNT_FORCE, l, "forcefully ") == 0;
    vfs_rele(mp);
    return unmounted;
}

bool vfs_unmountall1(lwp* l, bool force, bool verbose)
{
    bool progress = false, failed = false;
    // The limit falls with every round, so a mount that refuses is tried once and the loop ends.
    // Mounts made in the meantime have higher generations and are passed over.
    for (uint64_t limit = mountgen; mount* mp = vfs_unmount_next(limit); vfs_rele(mp)) {
        limit = mp->gen;
        const int error = unmount_and_report(mp, force ? MNT_FORCE : 0, l, "");
        (error ? failed : progress) = true;
        if (error && verbose)
            printf("unmount of %s failed with error %d\n", mp->stat.f_mntonname, error);
    }
    if (verbose) {
        printf("unmounting done\n");
        if (failed)
            printf("WARNING: some file systems would not unmount\n");
    }
    // Swap may live in a file, so it is shut down only when no file system is left.
    if (!mount_iterator().next())
        uvm_swap_shutdown(l);
    return progress;
}

bool vfs_unmountall(lwp* l)
{
    printf("unmounting file systems...\n");
    return vfs_unmountall1(l, true, true);
}

// Starts the writes without waiting for them; vfs_syncwait() does the waiting. MNT_ASYNC is
// cleared and restored under the mount's updating lock, so no other holder of that lock sees it
// missing.
void do_sys_sync(lwp* l)
{
    for (mount_iterator mounts; mount* mp = mounts.next();) {
        mutex_guard updating(mp->updating);
        if (mp->flag & MNT_RDONLY)
            continue;
        const uint32_t async = mp->flag & MNT_ASYNC;
        mp->flag &= ~MNT_ASYNC;
        VFS_SYNC(mp, MNT_NOWAIT, l->cred);
        mp->flag |= async;
    }
}

static int count_vnodes_being_written()
{
    // By rejecting each vnode it is shown, the filter makes a single next() run through the whole
    // mount, adding one for each vnode with output pending.
    const auto count_and_reject = [](void* count, vnode* vp) {
        *static_cast<int*>(count) += vp->numoutput > 0;
        return false;
    };
    int count = 0;
    for (mount_iterator mounts; mount* mp = mounts.next();)
        vnode_iterator(mp).next(count_and_reject, &count);
    return count;
}

// Gives up after twenty passes that bring no new low, and returns what is still pending. Counts of
// 5, 5, 3, 3 make passes one, two and four idle; the third sets a new low and is free.
int vfs_syncwait()
{
    constexpr int max_idle_passes = 20, pauses_per_second = 25;

    int count = 0, lowest = 0;
    for (int idle_passes = 0; idle_passes < max_idle_passes;) {
        count = count_vnodes_being_written();
        if (count == 0)
            break;
        printf("%d ", count);
        // The pause grows with the idle passes. At hz = 100 it is 1 tick at first, then 4, 8 and
        // so on up to 76. The lower bound of 1 also covers an hz below 25, where the division
        // gives 0.
        kpause("syncwait", false, max(1, hz / pauses_per_second * idle_passes), nullptr);

        if (count >= lowest)
            idle_passes++;
        if (count < lowest || lowest == 0)
            lowest = count;
    }
    return count;
}

void vfs_sync_all(lwp* l)
{
    printf("syncing disks... ");
    // Processes are stopped first, so that they do not go on producing dirty data behind the sync.
    suspendsched();
    spl0();
    doing_shutdown = 1;

    do_sys_sync(l);
    printf(vfs_syncwait() != 0 ? "giving up\n" : "done\n");
}

// After a panic the data is still synced, but the file systems stay mounted, since their state may
// no longer bear an orderly unmount.
void vfs_shutdown()
{
    vfs_sync_all(curlwp);
    if (!panicstr)
        vfs_unmountall(curlwp);
}
