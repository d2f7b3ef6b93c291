// File-system types, the VFS hooks, and the start-up of the layer.

#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/security/kauth.h"
#include "kern/vfs/internal.h"
#include "kern/vfs/namecache.h"
#include "lib/string.h"

// Keeps the list of file-system types, runs the hooks called on unmount and re-export, answers
// authorization requests about mounting, and starts the layer. Types enter and leave the list
// under vfs_list_lock, which also guards their reference counts; a count keeps a type from being
// detached while a lookup's caller, or a walk that has let go of the lock, still uses it. The
// hooks have a list and a lock of their own. vfsinit() sets up the caches and the hooks' lock
// before it starts the file-system modules.
constinit hlist<vfsops, &vfsops::link> vfs_list;
mutex vfs_list_lock;
int vfs_magiclinks = 0;
int vfs_timestamp_precision = 3;

static constinit hlist<vfs_hooks, &vfs_hooks::link> vfs_hooks_head; // newest first
static mutex vfs_hooks_lock;                                        // held while a hook runs

// Call with vfs_list_lock; a caller that keeps the result must count a reference before it lets go
// of the lock.
static vfsops* find_type(const char* name)
{
    return vfs_list.find([=](vfsops* type) { return strcmp(type->name, name) == 0; });
}

int vfs_attach(vfsops* type)
{
    mutex_guard held(vfs_list_lock);
    if (find_type(type->name))
        return EEXIST;

    // The type is listed last, after its operation vectors and its own init() are done. A
    // duplicate name was turned away before any of this, so there is nothing to undo.
    vfs_opv_init(type->opv_descs);
    type->init();
    type->refcount = 0;
    vfs_list.push_front(type);
    return 0;
}

int vfs_detach(vfsops* type)
{
    mutex_guard held(vfs_list_lock);
    // A walk of for_each_vfs_type() counts too, so EBUSY may last only for a moment.
    if (type->refcount != 0)
        return EBUSY;
    if (!vfs_list.contains(type))
        return ESRCH;

    vfs_list.remove(type);
    type->done();
    vfs_opv_free(type->opv_descs);
    return 0;
}

void vfs_reinit()
{
    for_each_vfs_type([](vfsops* type) {
        if (type->reinit)
            type->reinit();
        return false;
    });
}

vfsops* vfs_getopsbyname(const char* name)
{
    mutex_guard held(vfs_list_lock);
    vfsops* type = find_type(name);
    if (type)
        type->refcount++;
    return type;
}

void vfs_delref(vfsops* type)
{
    mutex_guard held(vfs_list_lock);
    type->refcount--;
}

int usermount_common_policy(mount* mp, uint32_t flags)
{
    // MNT_NOEXEC is demanded only if the mount has it already: on such a mount, MNT_NOSUID |
    // MNT_NODEV alone gives EPERM.
    const uint32_t required = MNT_NOSUID | MNT_NODEV | (mp->flag & MNT_NOEXEC);
    return (flags & MNT_EXPORTED) || (flags & required) != required ? EPERM : 0;
}

static kauth_result mount_listener_cb(const kauth_request& rq)
{
    if (rq.action != KAUTH_SYSTEM_MOUNT)
        return KAUTH_RESULT_DEFER;

    switch (rq.arg0.as<kauth_system_request>()) {
    case KAUTH_SYSTEM_MOUNT_GET:
        return KAUTH_RESULT_ALLOW;
    case KAUTH_SYSTEM_MOUNT_DEVICE:
        return kauth_allow_if(VOP_ACCESS(rq.arg2.as<vnode*>(), rq.arg3.as<accmode_t>(), rq.cred) == 0);
    default:
        return KAUTH_RESULT_DEFER;
    }
}

static int sysctl_vfs_generic_fstypes(const sysctl_request& rq)
{
    if (rq.newp)
        return EPERM;
    if (rq.namelen != 0)
        return EINVAL;

    sysctl_unlocked unlocked;
    size_t length = 0;
    int error = 0;
    // With types "ffs" and "nfs", the first call writes "ffs" and its NUL and leaves length at 3;
    // the second writes " nfs" over that NUL and leaves 7. Without a buffer the answer is 8, each
    // name with one byte more. A buffer that is too short ends the list at the last name that
    // fits, without an error.
    for_each_vfs_type([&](vfsops* type) {
        if (!rq.oldp) {
            length += strlen(type->name) + 1;
            return false;
        }
        char word[VFS_NAMELEN];
        snprintf(word, sizeof(word), "%s%s", length ? " " : "", type->name);
        const size_t size = strlen(word) + 1;
        if (*rq.oldlenp - length < size)
            return true;
        error = sysctl_copyout(rq.l, word, static_cast<char*>(rq.oldp) + length, size);
        if (!error)
            length += size - 1; // the next word replaces the NUL
        return error != 0;
    });
    *rq.oldlenp = length;
    return error;
}

SYSCTL_SETUP(sysctl_vfs_setup)
{
    const auto generic =
        sysctl_dir(log, {CTL_VFS})
            .node("generic", "Non-specific vfs related information", {.number = VFS_GENERIC});
    generic.computed<char>("fstypes", "List of file systems present", sysctl_vfs_generic_fstypes);
    generic.value("magiclinks", "Whether \"magic\" symlinks are expanded", &vfs_magiclinks,
                  {.number = VFS_MAGICLINKS, .flags = SYSCTL_F_READWRITE});
    generic.value("timestamp_precision", "File timestamp precision", &vfs_timestamp_precision,
                  {.number = VFS_TIMESTAMP_PRECISION, .flags = SYSCTL_F_READWRITE});
}

void vfs_hooks_init() { mutex_init(&vfs_hooks_lock, MUTEX_DEFAULT, IPL_NONE); }

void vfs_hooks_attach(vfs_hooks* hooks)
{
    mutex_guard held(vfs_hooks_lock);
    vfs_hooks_head.push_front(hooks);
}

int vfs_hooks_detach(vfs_hooks* hooks)
{
    mutex_guard held(vfs_hooks_lock);
    if (!vfs_hooks_head.contains(hooks))
        return ESRCH;
    vfs_hooks_head.remove(hooks);
    return 0;
}

void vfs_hooks_unmount(mount* mp)
{
    // A hook must not attach or detach hooks itself, as it would wait for the lock that is held
    // around it.
    mutex_guard held(vfs_hooks_lock);
    for (vfs_hooks* hooks : vfs_hooks_head)
        if (hooks->unmount)
            hooks->unmount(mp);
}

int vfs_hooks_reexport(mount* mp, user_ptr<const char> path, void* data, size_t length)
{
    mutex_guard held(vfs_hooks_lock);
    // Stays so if no hook has a reexport function. The first hook to fail ends the walk with its
    // error, and those after it are not asked.
    int answer = EJUSTRETURN;
    for (vfs_hooks* hooks : vfs_hooks_head) {
        if (hooks->reexport) {
            TRY(hooks->reexport(mp, path, data, length));
            answer = 0;
        }
    }
    return answer;
}

static void vntblinit()
{
    vn_initialize_syncerd();
    vfs_mount_sysinit();
    vfs_vnode_sysinit();
}

void vfsinit()
{
    pnbuf_init();
    vntblinit();
    nchinit();
    vfs_opv_init(vfs_special_vnodeopv_descs);
    dirhash_init();
    vfs_hooks_init();
    kauth_listen_scope(KAUTH_SCOPE_SYSTEM, mount_listener_cb);
    // The modules come after the caches and the hooks' lock, so that they may use them as they
    // start.
    module_init_class(MODULE_CLASS_VFS);
    vfs_evfilt_fs_init();
}
