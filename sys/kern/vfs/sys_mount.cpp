// The system calls that mount, unmount and report on file systems, and the events they post.

#include "abi/extattr.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "kern/security/kauth.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/syscall_support.h"
#include "lib/string.h"
#include "syscalls/vfs_mount.h"

// Mounts, updates, queries and unmounts file systems, and reports on the mounted ones.
// do_sys_mount() looks up the directory and branches: an update or an argument query works on the
// mount that holds it, while anything else finds a type by name and goes on to mount_domount().
// Arguments from a program pass through mount_data, which swaps the user address for a kernel copy
// before a file system sees them. Success ends in vfs_post_event(), which runs the kqueue notes
// under fs_klist_lock. The statvfs calls meet in dostatvfs(), which also rewrites mount points for
// chrooted callers.
static constexpr size_t MAX_MOUNT_DATA = 8192;
static constexpr size_t MIN_UPDATE_DATA = 112; // old programs pass export data of this size, and no length

// What an update leaves as it is.
static constexpr uint32_t MNT_KEPT_FLAGS = MNT_EXRDONLY | MNT_EXPORTED | MNT_DEFEXPORTED | MNT_EXPORTANON |
                                           MNT_LOCAL | MNT_QUOTA | MNT_ROOTFS | MNT_IGNORE | MNT_EXNORESPORT;
// The bits left over are those that an update takes from the caller. Changing either set breaks
// the build here until the new split has been thought through.
static_assert(~(MNT_KEPT_FLAGS | MNT_OP_FLAGS) == 0xf7a2887f);

static klist fs_klist;
static mutex fs_klist_lock; // also guards the notes' flags

void vfs_evfilt_fs_init() { klist_init(&fs_klist); }

void vfs_post_event(unsigned event)
{
    mutex_guard held(fs_klist_lock);
    knote(&fs_klist, NOTE_SUBMIT | event);
}

static int filt_fsattach(struct knote* kn)
{
    mutex_guard held(fs_klist_lock);
    kn->kev.flags |= EV_CLEAR;
    klist_insert(&fs_klist, kn);
    return 0;
}

static void filt_fsdetach(struct knote* kn)
{
    mutex_guard held(fs_klist_lock);
    klist_remove(&fs_klist, kn);
}

static int filt_fs(struct knote* kn, long hint)
{
    // NOTE_SUBMIT marks a call that brings new events. They gather in fflags, so a mount and then
    // an unmount before the next read leave VQ_MOUNT | VQ_UNMOUNT. A call without the mark only
    // asks whether something is pending.
    if (hint & NOTE_SUBMIT)
        kn->kev.fflags |= hint & ~NOTE_SUBMIT;
    return kn->kev.fflags != 0;
}

const filterops fs_filtops = {
    .flags = FILTEROP_MPSAFE, .attach = filt_fsattach, .detach = filt_fsdetach, .event = filt_fs};

// The type comes back referenced.
static int find_mount_type(either_string given, vfsops** type)
{
    char buffer[VFS_NAMELEN];
    const char* name = buffer;
    // When no string can be copied in, the pointer itself is tried as a type number from an old
    // program: an address of 1 picks entry 1 of mountcompatnames. A number past the end, or an
    // empty entry, gives ENODEV.
    if (given.copy_to(buffer, sizeof(buffer)) != 0)
        name = given.address() < countof(mountcompatnames) ? mountcompatnames[given.address()] : nullptr;
    if (!name)
        return ENODEV;
    if (strcmp(name, "ufs") == 0)
        name = "ffs";

    if (!(*type = vfs_getopsbyname(name))) {
        module_autoload(name, MODULE_CLASS_VFS);
        *type = vfs_getopsbyname(name);
    }
    return *type ? 0 : ENODEV;
}

namespace {

// A file system's mount arguments, in kernel memory.
struct mount_data {
    void* bytes;
    size_t length;
    kmem_buffer copy = {};

    int copy_in(const vfsops* type, uint32_t flags)
    {
        // Without a length the type's minimum is used, raised to 112 for an update. A type with a
        // minimum of 40 gets 40 bytes for a new mount and 112 for an update; a minimum of 0 fails
        // below for a new mount.
        if (length == 0)
            length = max(type->min_mount_data, flags & MNT_UPDATE ? MIN_UPDATE_DATA : 0);
        if (length == 0 || length > MAX_MOUNT_DATA)
            return EINVAL;
        copy = kmem_buffer(length);
        // The exchange yields the user address as the source and leaves bytes pointing to the
        // kernel copy. A second call would take that kernel address for a user one.
        return copyin(user_ptr(std::exchange(bytes, copy.data())), copy.data(), length);
    }
};

} // namespace

static int mount_getargs(lwp* l, vnode* vp, user_ptr<const char> path, uint32_t flags, mount_data& data)
{
    mount* mp = vp->mount;
    if (flags != MNT_GETARGS || data.length == 0)
        return EINVAL;
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_GET, mp, data.bytes));
    if (!(vp->vflag & VF_ROOT))
        return EINVAL;
    if (vfs_busy(mp) != 0)
        return EPERM;
    scope_exit unbusy([=] { vfs_unbusy(mp); });

    mutex_guard updating(mp->updating);
    // VFS_MOUNT serves queries as well as mounts, and the file system tells them apart by this bit
    // in the mount's own flags. The updating mutex keeps an update from disturbing it.
    mp->flag = (mp->flag & ~MNT_OP_FLAGS) | MNT_GETARGS;
    const int error = VFS_MOUNT(mp, path, data.bytes, &data.length);
    mp->flag &= ~MNT_OP_FLAGS;
    return error;
}

// With the mount suspended. The file system goes on writing until it has agreed to be read-only.
static int apply_update(mount* mp, user_ptr<const char> path, uint32_t flags, mount_data& data)
{
    mutex_guard updating(mp->updating);
    const uint32_t saved = mp->flag;

    if ((saved ^ flags) & MNT_RDONLY)
        mp->iflag |= flags & MNT_RDONLY ? IMNT_WANTRDONLY : IMNT_WANTRDWR;
    // Kept bits come from the mount and the rest from the caller, operation bits included, so that
    // the file system sees what is asked. Leaving out MNT_QUOTA therefore changes nothing, but
    // leaving out MNT_UNION clears it.
    mp->flag = (saved & MNT_KEPT_FLAGS) | (flags & ~MNT_KEPT_FLAGS);
    if (mp->iflag & IMNT_WANTRDONLY)
        mp->flag &= ~MNT_RDONLY;

    int error = VFS_MOUNT(mp, path, data.bytes, &data.length);
    // A failed update is offered to the re-export hooks, as the data may be an old program's
    // export request. EJUSTRETURN keeps the first error; another answer replaces it, and 0 turns
    // the failure into success.
    if (error && data.bytes)
        if (const int answer = vfs_hooks_reexport(mp, path, data.bytes, data.length); answer != EJUSTRETURN)
            error = answer;

    // On failure the old flags return whole. MNT_RDONLY, held back above, goes in only once the
    // file system has accepted the change.
    if (error)
        mp->flag = saved;
    else if (mp->iflag & IMNT_WANTRDONLY)
        mp->flag |= MNT_RDONLY;
    mp->flag &= ~MNT_OP_FLAGS;
    mp->iflag &= ~(IMNT_WANTRDONLY | IMNT_WANTRDWR);

    if (!mount_wants_syncer(mp))
        vfs_syncer_remove_from_worklist(mp);
    else if (!(mp->iflag & IMNT_ONWORKLIST))
        vfs_syncer_add_to_worklist(mp);
    return error;
}

static void switch_extattr(mount* mp, bool on)
{
    const int error = VFS_EXTATTRCTL(mp, on ? EXTATTR_CMD_START : EXTATTR_CMD_STOP, nullptr, 0, nullptr);
    if (!error)
        return;
    printf(on ? "%s: failed to start extattr, error = %d\n" : "%s: failed to stop extattr, error = %d\n",
           mp->stat.f_mntonname, error);
    // The update has already stored the caller's bit, so a failure is put right in the flag alone
    // and the update still succeeds. A failed start clears MNT_EXTATTR, and a failed stop sets it
    // again.
    mp->flag = on ? mp->flag & ~MNT_EXTATTR : mp->flag | MNT_EXTATTR;
}

static int mount_update(lwp* l, vnode* vp, user_ptr<const char> path, uint32_t flags, mount_data& data)
{
    mount* mp = vp->mount;
    if (!(vp->vflag & VF_ROOT))
        return EINVAL;
    // A writable mount may turn read-only or be reloaded only if it carries IMNT_CAN_RWTORO. One
    // that is already read-only passes.
    if ((flags & (MNT_RDONLY | MNT_RELOAD)) && !(mp->flag & MNT_RDONLY) && !(mp->iflag & IMNT_CAN_RWTORO))
        return EOPNOTSUPP;
    if ((flags & MNT_UNION) && !mp->vnodecovered)
        return EOPNOTSUPP;
    TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_UPDATE, mp, flags,
                               data.bytes));

    TRY(vfs_suspend(mp, false));
    const uint32_t before = mp->flag;
    const int error = apply_update(mp, path, flags, data);
    vfs_resume(mp);

    if (!error && ((before ^ flags) & MNT_EXTATTR))
        switch_extattr(mp, flags & MNT_EXTATTR);
    return error;
}

static int mount_new(lwp* l, vnode_ref& vp, either_string type_name, user_ptr<const char> path,
                     uint32_t flags, mount_data& data, bool from_user)
{
    vfsops* type;
    TRY(find_mount_type(type_name, &type));
    // Data from inside the kernel is used where it lies. The type's reference is dropped here only
    // when the copy fails; otherwise it goes on to mount_domount().
    if (const int error = from_user ? data.copy_in(type, flags) : 0) {
        vfs_delref(type);
        return error;
    }
    return mount_domount(l, vp.out(), type, path, flags, data.bytes, &data.length);
}

int do_sys_mount(lwp* l, either_string type, user_ptr<const char> path, uint32_t flags, void* address,
                 uio_seg data_seg, size_t data_length, int* returned_length)
{
    vnode_ref vp;
    TRY(namei_simple_user(path, NSM_FOLLOW_TRYEMULROOT, vp.out()));

    mount_data data = {address, address ? data_length : 0};
    const bool from_user = address && data_seg == UIO_USERSPACE;
    *returned_length = 0;

    if (flags & (MNT_UPDATE | MNT_GETARGS)) {
        if (from_user)
            TRY(data.copy_in(vp->mount->op, flags));
        mount* mp = vp->mount;
        vfs_ref(mp);
        scope_exit release([=] { vfs_rele(mp); });
        TRY((flags & MNT_GETARGS ? mount_getargs : mount_update)(l, vp, path, flags, data));
    } else {
        TRY(mount_new(l, vp, type, path, flags, data, from_user));
    }

    if (flags & MNT_GETARGS) {
        *returned_length = data.length;
        // The file system may report more than was allocated, so the copy stops at the buffer's
        // size. With 112 bytes allocated and 160 reported, 112 are copied out and the caller still
        // learns of 160.
        if (from_user)
            TRY(copyout(data.bytes, user_ptr(address), min(data.length, data.copy.size())));
    }
    vfs_post_event(VQ_MOUNT);
    return 0;
}

int sys___mount50(lwp* l, const sys___mount50_args& args, syscall_result& result)
{
    int length;
    TRY(do_sys_mount(l, args.type, args.path, args.flags, args.data.for_user(), UIO_USERSPACE,
                     args.data_length, &length));
    result = length;
    return 0;
}

int do_sys_unmount(lwp* l, either_string path, int flags)
{
    mount* mp;
    TRY(with_path_vnode(AT_FDCWD, path, LOOKUP_NOFOLLOW | NF_LOCKRESULT | NF_ROOTLESSMOUNTOK, [&](vnode* vp) {
        // A layer whose root went with the file system below is named by the directory it covers.
        const bool rootless = vp->type == VDIR && vp->mountedhere;
        mp = rootless ? vp->mountedhere : vp->mount;
        TRY(kauth_authorize_system(l->cred, KAUTH_SYSTEM_MOUNT, KAUTH_SYSTEM_MOUNT_UNMOUNT, mp));
        if ((mp->flag & MNT_ROOTFS) || !(rootless || (vp->vflag & VF_ROOT)))
            return EINVAL;
        // Taken while the vnode is still held, because the mount is used after with_path_vnode()
        // has let the vnode go.
        vfs_ref(mp);
        return 0;
    }));
    scope_exit release([=] { vfs_rele(mp); });

    TRY(unmount_requested(mp, flags, l));
    vfs_post_event(VQ_UNMOUNT);
    return 0;
}

int sys_unmount(lwp* l, const sys_unmount_args& args, syscall_result&)
{
    return do_sys_unmount(l, args.path, args.flags);
}

int sys_sync(lwp* l, const sys_sync_args&, syscall_result&)
{
    do_sys_sync(l);
    return 0;
}

// Rewrites a mount point as a chrooted caller knows it.
static int relative_to_chroot(char* name, lwp* l, bool is_root)
{
    path_buffer buffer;
    char* root;
    TRY(chroot_path(l, buffer, &root));
    if (strcmp(root, "/") == 0)
        return 0;

    const size_t length = strlen(root);
    // With a root of /jail, /jail/usr becomes /usr and /jail becomes /. For /jailbird the rest is
    // "bird", which neither starts with a slash nor is empty, so the mount counts as outside:
    // EPERM, or / if is_root is set.
    const char* rest = strncmp(name, root, length) == 0 ? name + length : nullptr;
    if (rest && *rest == '/') {
        memmove(name, rest, strlen(rest) + 1);
    } else if (is_root || (rest && *rest == '\0')) {
        strcpy(name, "/");
    } else {
        return EPERM;
    }
    const size_t used = strlen(name);
    // Clears what a shorter name leaves behind, since the whole field is copied out to the caller.
    memset(name + used, 0, VFS_MNAMELEN - used);
    return 0;
}

int dostatvfs(mount* mp, struct statvfs* sbp, lwp* l, int flags, bool is_root)
{
    if (flags == 0 || flags == ST_WAIT) {
        zero(*sbp);
        TRY(VFS_STATVFS(mp, sbp));
    } else {
        *sbp = mp->stat;
    }
    if (l->process->cwdi->rdir)
        TRY(relative_to_chroot(sbp->f_mntonname, l, is_root));
    sbp->f_flag = mp->flag & ~(MNT_OP_FLAGS | MNT_RELATIME);
    return 0;
}

int vnode_statvfs(vnode* vp, struct statvfs* sbp, lwp* l, int flags)
{
    // is_root is true here, so a file whose mount point lies outside the caller's root still gets
    // an answer, with / as the mount point.
    return with_mount_of(vp, [=](mount* mp) { return dostatvfs(mp, sbp, l, flags, true); });
}

int do_sys_pstatvfs(lwp* l, user_ptr<const char> path, int flags, struct statvfs* sbp)
{
    return with_path_vnode(AT_FDCWD, path, LOOKUP_FOLLOW,
                           [=](vnode* vp) { return vnode_statvfs(vp, sbp, l, flags); });
}

int do_sys_fstatvfs(lwp* l, int fd, int flags, struct statvfs* sbp)
{
    return with_fd_vnode(fd, [=](vnode* vp) { return vnode_statvfs(vp, sbp, l, flags); });
}

int sys___statvfs190(lwp* l, const sys___statvfs190_args& args, syscall_result&)
{
    const kmem_ptr<struct statvfs> status;
    TRY(do_sys_pstatvfs(l, args.path, args.flags, status.get()));
    return copyout(*status, args.buffer);
}

int sys___fstatvfs190(lwp* l, const sys___fstatvfs190_args& args, syscall_result&)
{
    const kmem_ptr<struct statvfs> status;
    TRY(do_sys_fstatvfs(l, args.fd, args.flags, status.get()));
    return copyout(*status, args.buffer);
}

int do_sys_getvfsstat(lwp* l, user_ptr<void> buffer, size_t size, int flags, statvfs_copy_fn copy,
                      size_t entry_size, int* count)
{
    const size_t room = buffer ? size / entry_size : 0;
    const kmem_ptr<struct statvfs> status;
    size_t entries = 0;
    bool root_seen = false;

    const auto add_entry = [&] {
        if (entries < room) {
            TRY(copy(status.get(), buffer + entries * entry_size, entry_size));
            root_seen |= strcmp(status->f_mntonname, "/") == 0;
        }
        entries++;
        return 0;
    };

    // Once the room is used up, mounts are counted without being asked, and with a null buffer
    // that holds from the start. Before that, a mount that fails, such as one outside the caller's
    // root, is left out without ending the call.
    for (mount_iterator mounts; mount* mp = mounts.next();)
        if (entries >= room || dostatvfs(mp, status.get(), l, flags, false) == 0)
            TRY(add_entry());

    // A chrooted caller always sees a mount at "/".
    if (vnode* root = l->process->cwdi->rdir; root && !root_seen) {
        TRY(vnode_statvfs(root, status.get(), l, flags));
        TRY(add_entry());
    }
    *count = buffer ? min(entries, room) : entries;
    return 0;
}

int sys___getvfsstat90(lwp* l, const sys___getvfsstat90_args& args, syscall_result& result)
{
    int count;
    TRY(do_sys_getvfsstat(l, args.buffer, args.size, args.flags, copyout, sizeof(struct statvfs), &count));
    result = count;
    return 0;
}
