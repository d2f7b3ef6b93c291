// The mount operations that the layer flavours share, the loading of a layer vnode, and the core's module.
#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"
#include "miscfs/genfs/genfs.h"
#include "miscfs/genfs/genfs_stack.h"
#include "miscfs/layerfs/layer.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/object.h"

// Serves a stacked mount by combining a small record of its own with calls to the mount below.
// Mounting takes over a referenced lower root, fills the record and then asks the node layer for a
// root, whose loading here reads the record back for the node size, tag and vector. Later lookups
// by inode number or file handle find the lower vnode first and wrap it the same way. Unmounting
// flushes the nodes, then discards the root, then the record, because each step still uses what
// the next one destroys.
int layerfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length, const void** new_key)
{
    KASSERT(key_length == sizeof(vnode*));
    vnode* lowervp;
    memcpy(&lowervp, key, sizeof lowervp);
    const layer_mount* lmp = mount_to_layer(mp);
    auto* node = static_cast<layer_node*>(kmem_zalloc(lmp->size, KM_SLEEP));

    vshareilock(vp, lowervp);
    // Taken before the lock is installed in vp, so that each of the two objects sharing it owns a
    // hold.
    rw_obj_hold(lowervp->uobj.lock);
    uvm_obj_setlock(&vp->uobj, lowervp->uobj.lock);
    vshareklist(vp, lowervp);

    vp->tag = lmp->tag;
    vp->type = lowervp->type;
    vp->op = *lmp->vector;
    if (vnode_is_special(lowervp))
        spec_node_init(vp, vnode_rdev(lowervp));

    vp->data = node;
    node->uppervp = vp;
    // The cache key becomes the address of this field, so the field must keep its value, and the
    // node its place, for as long as vp is cached.
    node->lowervp = lowervp;
    node->flags = 0;
    vp->size = 0;
    vref(lowervp);
    *new_key = &node->lowervp;
    return 0;
}

static void free_layer_mount(mount* mp)
{
    // The free must name the allocated size, which exceeds sizeof(layer_mount) when a flavour
    // appended fields.
    kmem_free(mount_to_layer(mp), mount_to_layer(mp)->record_size);
    mp->data = nullptr;
}

int layerfs_mount_root(mount* mp, vnode* lowerrootvp, const layer_flavour& flavour, user_ptr<const char> path,
                       user_ptr<const char> target)
{
    auto* lmp = mount_to_layer(mp);
    if (!lmp) {
        lmp = kmem_new<layer_mount>();
        lmp->record_size = sizeof *lmp;
        mp->data = lmp;
        vfs_getnewfsid(mp);
    }
    int error = vfs_set_lowermount(mp, lowerrootvp->mount);
    if (error) {
        // The root is still locked here and needs vput; after the unlock below, the failure path
        // uses vrele instead.
        vput(lowerrootvp);
        free_layer_mount(mp);
        return error;
    }
    // These fields must be set before layer_node_create, since layerfs_loadvnode sizes and labels
    // the new node from them.
    lmp->size = sizeof(layer_node);
    lmp->tag = flavour.tag;
    lmp->bypass = flavour.bypass;
    lmp->vector = flavour.vector;

    VOP_UNLOCK(lowerrootvp);
    vnode* vp;
    error = layer_node_create(mp, lowerrootvp, &vp);
    if (error) {
        vrele(lowerrootvp);
        free_layer_mount(mp);
        return error;
    }
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    vp->vflag |= VF_ROOT;
    // One reference, two pointers: rootvp may be cleared by a reclaim, while held_root still lets
    // unmount drop the reference.
    lmp->rootvp = lmp->held_root = vp;
    VOP_UNLOCK(vp);

    error = set_statvfs_info(path.for_user(), UIO_USERSPACE, target.for_user(), UIO_USERSPACE,
                             flavour.type_name, mp, curlwp);
    if (error) {
        // The mount code discards the record; the root must not outlive it.
        vgone(vp);
        free_layer_mount(mp);
        return error;
    }
    if (mp->lower->flag & MNT_LOCAL)
        mp->flag |= MNT_LOCAL;
    return 0;
}

// The target is not given back.
int layerfs_getargs(mount* mp, layer_args* args, size_t* data_length)
{
    if (!mp->data)
        return EIO;
    args->target = nullptr;
    *data_length = sizeof *args;
    return 0;
}

// Without MNT_FORCE, a live root may carry only the mount's own reference: a count of 1 goes on, 2
// gives EBUSY. The flush skips the root, and if it fails the record and root stay in place.
int layerfs_unmount(mount* mp, int flags)
{
    layer_mount* lmp = mount_to_layer(mp);
    vnode* rootvp = lmp->rootvp;
    int flush = 0;
    if (flags & MNT_FORCE)
        flush = VFLUSH_FORCE;
    else if (rootvp && vrefcnt(rootvp) > 1)
        return EBUSY;
    TRY(vflush(mp, rootvp, flush));
    vgone(lmp->held_root); // perhaps reclaimed already, when the file system below was forced away
    free_layer_mount(mp);
    return 0;
}

int layerfs_start(mount*, int) { return 0; }

int layerfs_root(mount* mp, int lock_type, vnode** vpp)
{
    vnode* vp = mount_to_layer(mp)->rootvp;
    if (!vp) {
        *vpp = nullptr;
        return EINVAL;
    }
    // The caller gets a reference of its own, besides the one in held_root.
    vref(vp);
    if (lock_type != VL_NONE)
        vn_lock(vp, lock_type | VL_RETRY);
    *vpp = vp;
    return 0;
}

int layerfs_quotactl(mount* mp, quotactl_request* request)
{
    TRY(vfs_busy(mp));
    const int error = VFS_QUOTACTL(mp->lower, request);
    vfs_unbusy(mp);
    return error;
}

int layerfs_statvfs(mount* mp, struct statvfs* sbp)
{
    // The lower figures go through a temporary, so a failure leaves *sbp untouched.
    auto* lower = kmem_new<struct statvfs>();
    int error = vfs_busy(mp);
    if (error == 0) {
        error = VFS_STATVFS(mp->lower, lower);
        vfs_unbusy(mp);
    }
    if (error == 0) {
        sbp->f_flag = lower->f_flag;
        sbp->f_bsize = lower->f_bsize;
        sbp->f_frsize = lower->f_frsize;
        sbp->f_iosize = lower->f_iosize;
        sbp->f_blocks = lower->f_blocks;
        sbp->f_bfree = lower->f_bfree;
        sbp->f_bavail = lower->f_bavail;
        sbp->f_bresvd = lower->f_bresvd;
        sbp->f_files = lower->f_files;
        sbp->f_ffree = lower->f_ffree;
        sbp->f_favail = lower->f_favail;
        sbp->f_fresvd = lower->f_fresvd;
        sbp->f_namemax = lower->f_namemax;
        // Capacity comes from below, but the mount's identity comes from this layer.
        copy_statvfs_info(sbp, mp);
    }
    kmem_delete(lower);
    return error;
}

// Reports success without passing the request down, so syncing this mount does not sync the one
// below.
int layerfs_sync(mount*, int, kauth_cred*) { return 0; }

// Wraps a referenced lower vnode that vget or fhtovp gave, locked as asked.
static int wrap_found(mount* mp, int error, vnode* lowervp, int lock_type, vnode** vpp)
{
    *vpp = nullptr;
    TRY(error);
    if (lock_type != VL_NONE)
        VOP_UNLOCK(lowervp);
    vnode* vp;
    // On success the node takes over the caller's reference on lowervp; only on failure is it
    // still ours to release.
    error = layer_node_create(mp, lowervp, &vp);
    if (error) {
        vrele(lowervp);
        return error;
    }
    // Without VL_RETRY the lock can fail, for instance on a node reclaimed meanwhile, and the new
    // reference is then dropped.
    error = lock_type != VL_NONE ? vn_lock(vp, lock_type) : 0;
    if (error) {
        vrele(vp);
        return error;
    }
    *vpp = vp;
    return 0;
}

int layerfs_vget(mount* mp, ino_t ino, int lock_type, vnode** vpp)
{
    TRY(vfs_busy(mp));
    vnode* lowervp = nullptr;
    const int error = VFS_VGET(mp->lower, ino, lock_type, &lowervp);
    vfs_unbusy(mp);
    return wrap_found(mp, error, lowervp, lock_type, vpp);
}

int layerfs_fhtovp(mount* mp, fid* fidp, int lock_type, vnode** vpp)
{
    TRY(vfs_busy(mp));
    vnode* lowervp = nullptr;
    const int error = VFS_FHTOVP(mp->lower, fidp, lock_type, &lowervp);
    vfs_unbusy(mp);
    return wrap_found(mp, error, lowervp, lock_type, vpp);
}

// The handle is the lower file system's own, which is why layerfs_fhtovp can pass it straight down
// for decoding.
int layerfs_vptofh(vnode* vp, fid* fidp, size_t* size) { return VFS_VPTOFH(layer_lower(vp), fidp, size); }

void layerfs_init() { genfs_stacked_file_system(layer_writers_below); }

void layerfs_done() {}

int layerfs_snapshot(mount*, vnode*, timespec*) { return EOPNOTSUPP; }

int layerfs_suspendctl(mount* mp, int command) { return genfs_suspendctl(mp, command); }

// Renames are carried out below, so the lock that serializes them is the lower mount's.
int layerfs_renamelock_enter(mount* mp) { return mp->lower->op->renamelock_enter(mp->lower); }

void layerfs_renamelock_exit(mount* mp) { mp->lower->op->renamelock_exit(mp->lower); }

int layerfs_fsync(vnode*, int) { return EOPNOTSUPP; }

MODULE(MODULE_CLASS_MISC, layerfs, nullptr);

static int layerfs_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
    case MODULE_CMD_FINI:
        return 0;
    default:
        return ENOTTY;
    }
}

SYSCTL_SETUP(sysctl_vfs_layerfs_setup)
{
    sysctl_dir(log, {CTL_VFS}).node("layerfs", "Generic layered file system");
}

int layerfs_flavour_modcmd(vfsops* ops, module_cmd command)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return vfs_attach(ops);
    case MODULE_CMD_FINI:
        return vfs_detach(ops);
    default:
        return ENOTTY;
    }
}
