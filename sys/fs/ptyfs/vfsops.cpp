// The pseudo-terminal file system as a type of mount, and the hooks through which the multiplexer allocates,
// names and grants terminals while one is mounted.
#include "abi/unistd.h"
#include "arch/mips/intr.h"
#include "fs/ptyfs/ptyfs.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/sysctl/sysctl.h"
#include "kern/tty/pty.h"
#include "kern/vfs/cwd.h"
#include "kern/vfs/vfs_module.h"
#include "lib/default_ops.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"

namespace {

// Mounts in the order they were made; changed by mount and unmount alone.
list<ptyfs_mount_data, &ptyfs_mount_data::link> ptyfs_head;
int ptyfs_count;
const pty_ops* ptyfs_save_ptm;

constexpr char MASTER_NAME[] = "/dev/null";
constexpr int CWD_LEVELS = MAXPATHLEN / 2 + 16;
constexpr size_t CWD_BUFFER_SIZE = MAXPATHLEN + 32;

} // namespace

static bool has_own_root(const lwp* l) { return l->process->cwdi->rdir != nullptr; }

static int ptyfs__allocvp(mount* mp, lwp*, vnode** vpp, dev_t dev, pty_side side)
{
    if (side != PTY_MASTER && side != PTY_SLAVE)
        return EINVAL;
    const int number = minor(dev);
    vnode* vp;
    TRY(ptyfs_allocvp(mp, &vp, side == PTY_MASTER ? PTYFS_MASTER : PTYFS_SLAVE, number));
    if (const int error = vn_lock(vp, VL_EXCLUSIVE); error != 0) {
        vrele(vp);
        *vpp = nullptr;
        return error;
    }
    if (side == PTY_MASTER)
        ptyfs_set_active(vfs_to_ptyfs(mp), number);
    *vpp = vp;
    return 0;
}

// The path of the mount point as the caller sees it from its root.
static int visible_mount_point(mount* mp, lwp* l, const char** path)
{
    const char* mounted_on = mp->stat.f_mntonname;
    if (!has_own_root(l)) {
        *path = mounted_on;
        return 0;
    }
    char* buffer = static_cast<char*>(kmem_alloc(CWD_BUFFER_SIZE, KM_SLEEP));
    scope_exit free_buffer([=] { kmem_free(buffer, CWD_BUFFER_SIZE); });
    char* cursor = buffer + CWD_BUFFER_SIZE;
    *--cursor = '\0';
    if (getcwd_common(mp->vnodecovered, nullptr, &cursor, buffer, CWD_LEVELS, 0, l) != 0)
        return EOPNOTSUPP;
    const size_t relative = strlen(cursor), whole = strlen(mounted_on);
    *path = relative >= MAXPATHLEN || relative > whole ? mounted_on : mounted_on + whole - relative;
    return 0;
}

static int ptyfs__makename(mount* mp, lwp* l, char* buffer, size_t size, dev_t dev, pty_side side)
{
    if (side != PTY_MASTER && side != PTY_SLAVE)
        return EINVAL;
    const int number = minor(dev);
    if (!has_own_root(l) && ptyfs_save_ptm && ptyfs_next_active(vfs_to_ptyfs(mp), number) != number)
        return ptyfs_save_ptm->makename(mp, l, buffer, size, dev, side);

    size_t length;
    if (side == PTY_MASTER) {
        length = strlcpy(buffer, MASTER_NAME, size);
    } else {
        const char* mount_point;
        TRY(visible_mount_point(mp, l, &mount_point));
        length = snprintf(buffer, size, "%s/%llu", mount_point, static_cast<unsigned long long>(number));
    }
    return length >= size ? ENOSPC : 0;
}

static void ptyfs__getvattr(mount* mp, lwp* l, vattr* attributes)
{
    const ptyfs_mount_data* pmnt = vfs_to_ptyfs(mp);
    vattr_null(attributes);
    attributes->uid = kauth_cred_getuid(l->cred);
    attributes->gid = pmnt->gid;
    attributes->mode = pmnt->mode;
}

static int ptyfs__getmp(lwp* l, mount** mpp)
{
    *mpp = nullptr;
    for (ptyfs_mount_data* pmnt : ptyfs_head) {
        mount* mp = pmnt->mount;
        if (!has_own_root(l) || vn_isunder(mp->vnodecovered, nullptr, l)) {
            *mpp = mp;
            return 0;
        }
    }
    return EOPNOTSUPP;
}

static constexpr pty_ops ptm_ptyfspty = {
    .allocvp = ptyfs__allocvp,
    .makename = ptyfs__makename,
    .getvattr = ptyfs__getvattr,
    .getmp = ptyfs__getmp,
};

static int get_arguments(mount* mp, ptyfs_args* args, size_t* data_length)
{
    const ptyfs_mount_data* pmnt = vfs_to_ptyfs(mp);
    if (!pmnt)
        return EIO;
    args->gid = pmnt->gid;
    args->mode = pmnt->mode;
    if (args->version >= PTYFS_ARGSVERSION) {
        args->flags = pmnt->flags;
        *data_length = sizeof *args;
    } else {
        *data_length = PTYFS_ARGS_V1_SIZE;
    }
    return 0;
}

static void free_mount_record(ptyfs_mount_data* pmnt)
{
    if (pmnt->map_size)
        kmem_free(pmnt->map, pmnt->map_size);
    mutex_destroy(&pmnt->lock);
    kmem_delete(pmnt);
}

static int ptyfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<ptyfs_args*>(data);
    if (!args)
        return EINVAL;
    const bool whole = *data_length == sizeof *args;
    if (!whole && !(*data_length == PTYFS_ARGS_V1_SIZE && args->version < PTYFS_ARGSVERSION))
        return EINVAL;
    if (mp->flag & MNT_GETARGS)
        return get_arguments(mp, args, data_length);
    if (mp->flag & MNT_UPDATE)
        return EOPNOTSUPP;
    if (args->version > PTYFS_ARGSVERSION)
        return EINVAL;

    auto* pmnt = kmem_new<ptyfs_mount_data>();
    mutex_init(&pmnt->lock, MUTEX_DEFAULT, IPL_NONE);
    pmnt->mount = mp;
    pmnt->gid = args->gid;
    pmnt->mode = args->mode;
    pmnt->flags = args->version >= PTYFS_ARGSVERSION ? args->flags : 0;
    mp->data = pmnt;
    mp->flag |= MNT_LOCAL;
    vfs_getnewfsid(mp);
    if (const int error = set_statvfs_info(path.for_user(), UIO_USERSPACE, MOUNT_PTYFS, UIO_SYSSPACE,
                                           mp->op->name, mp, curlwp);
        error != 0) {
        mp->data = nullptr;
        free_mount_record(pmnt);
        return error;
    }

    ptyfs_head.push_back(pmnt);
    if (ptyfs_count++ == 0)
        ptyfs_save_ptm = pty_sethandler(&ptm_ptyfspty);
    return 0;
}

static int ptyfs_start(mount*, int) { return 0; }

static int ptyfs_unmount(mount* mp, int flags)
{
    TRY(vflush(mp, nullptr, flags & MNT_FORCE ? VFLUSH_FORCE : 0));
    ptyfs_mount_data* pmnt = vfs_to_ptyfs(mp);
    if (--ptyfs_count == 0)
        pty_sethandler(std::exchange(ptyfs_save_ptm, nullptr));
    ptyfs_head.remove(pmnt);
    mp->data = nullptr;
    free_mount_record(pmnt);
    return 0;
}

static int ptyfs_root(mount* mp, int lock_type, vnode** vpp)
{
    *vpp = nullptr;
    vnode_ref vp;
    TRY(ptyfs_allocvp(mp, vp.out(), PTYFS_ROOT, 0));
    if (lock_type != VL_NONE)
        TRY(vn_lock(vp, lock_type));
    *vpp = vp.release();
    return 0;
}

static int ptyfs_sync(mount*, int, kauth_cred*) { return 0; }
static int ptyfs_vget(mount*, ino_t, int, vnode**) { return EOPNOTSUPP; }

static void ptyfs_init() { ptyfs_hashinit(); }
static void ptyfs_reinit() {}
static void ptyfs_done() { ptyfs_hashdone(); }

constinit vfsops ptyfs_vfsops = {
    .name = MOUNT_PTYFS,
    .min_mount_data = sizeof(ptyfs_args),
    .mount = ptyfs_mount,
    .start = ptyfs_start,
    .unmount = ptyfs_unmount,
    .root = ptyfs_root,
    .quotactl = eopnotsupp,
    .statvfs = genfs_statvfs,
    .sync = ptyfs_sync,
    .vget = ptyfs_vget,
    .loadvnode = ptyfs_loadvnode,
    .newvnode = nullptr,
    .fhtovp = eopnotsupp,
    .vptofh = eopnotsupp,
    .init = ptyfs_init,
    .reinit = ptyfs_reinit,
    .done = ptyfs_done,
    .mountroot = nullptr,
    .snapshot = eopnotsupp,
    .extattrctl = eopnotsupp,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = eopnotsupp,
    .opv_descs = ptyfs_vnodeopv_descs,
};

MODULE(MODULE_CLASS_VFS, ptyfs, nullptr);

static int ptyfs_modcmd(module_cmd command, void* arg)
{
    return vfs_module_command<&ptyfs_vfsops>(command, arg);
}

SYSCTL_SETUP(ptyfs_sysctl_setup)
{
    sysctl_dir(log, {CTL_VFS}).node("ptyfs", "Pty file system", {.number = VFS_PTYFS});
}
