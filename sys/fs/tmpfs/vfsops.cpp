// The memory file system as a type of mount: its arguments, mount and unmount, the root, the statistics,
// file handles and the module.
#include "abi/unistd.h"
#include "arch/mips/intr.h"
#include "fs/tmpfs/tmpfs.h"
#include "kern/alloc/kmem.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/vfs/extattr.h"
#include "kern/vfs/namecache.h"
#include "kern/vfs/vfs_module.h"
#include "lib/atomic.h"
#include "lib/default_ops.h"
#include "miscfs/genfs/genfs.h"
#include "uvm/uvm.h"

// A file handle: the node's number, and its generation to tell a later node at the same address apart.
struct tmpfs_fid {
    // Filled with the size of the whole handle; tmpfs_fhtovp refuses any other value.
    uint16_t length;
    uint16_t reserved;
    uint32_t gen;
    uint64_t id;
};
static_assert(sizeof(tmpfs_fid) == 16);

static constexpr uint64_t NO_MEMORY_LIMIT = ~uint64_t{0};
static constexpr uint64_t NODE_LIMIT_CAP = 0x7fffffff;
static constexpr uint64_t BYTES_PER_DEFAULT_NODE = 1024;
static constexpr uid_t NO_ID = VNOVAL;

// Writes owner, group and mode straight into the root node, leaving out mode bits beyond ALLPERMS,
// and then tells the name cache.
static void set_root_identity(mount* mp, const tmpfs_args* args)
{
    tmpfs_node* root = vfs_to_tmpfs(mp)->root;
    root->uid = args->ta_root_uid;
    root->gid = args->ta_root_gid;
    root->mode = args->ta_root_mode & ALLPERMS;
    // The name cache answers searches of the root from what it was told last.
    vnode_ref vp;
    if (vcache_get(mp, &root, sizeof root, vp.out()) == 0)
        cache_enter_id(vp, root->mode, root->uid, root->gid, true);
}

// Answers MNT_GETARGS from the live mount. A mount without a record gives EIO.
static int get_arguments(mount* mp, tmpfs_args* args, size_t* data_length)
{
    const tmpfs_mnt* mnt = vfs_to_tmpfs(mp);
    if (!mnt)
        return EIO;
    args->ta_nodes_max = mnt->nodes_max;
    // The argument is signed, so a mount without a limit is reported as -1, which limits_of reads
    // back as no limit given.
    args->ta_size_max = mnt->mem_limit == NO_MEMORY_LIMIT ? -1 : int64_t(mnt->mem_limit);
    args->ta_root_uid = mnt->root->uid;
    args->ta_root_gid = mnt->root->gid;
    args->ta_root_mode = mnt->root->mode;
    *data_length = sizeof *args;
    return 0;
}

// The limits to apply, each with a flag that tells a value from the caller apart from a default.
// An update changes only what was given.
struct limits {
    uint64_t memory;
    bool memory_given;
    uint32_t nodes;
    bool nodes_given;
};

// Values below the minimum count as not given. The default number of nodes follows the memory: a
// limit of 1 MiB adds 1048576 / 1024 = 1024 to TMPFS_NODES_MIN - 1. Without a memory limit the
// quotient is far above NODE_LIMIT_CAP, and the cap is used.
static limits limits_of(const tmpfs_args* args)
{
    limits chosen{};
    chosen.memory_given = args->ta_size_max >= TMPFS_SIZE_MIN;
    chosen.memory = chosen.memory_given ? uint64_t(args->ta_size_max) : NO_MEMORY_LIMIT;
    chosen.nodes_given = args->ta_nodes_max >= TMPFS_NODES_MIN;
    const uint64_t nodes = chosen.nodes_given ? args->ta_nodes_max
                                              : TMPFS_NODES_MIN - 1 + chosen.memory / BYTES_PER_DEFAULT_NODE;
    chosen.nodes = uint32_t(min(nodes, NODE_LIMIT_CAP));
    return chosen;
}

// The steps that can refuse come first and the plain assignments last, so a refused memory limit
// leaves the node limit and the root's identity unchanged.
static int update_mount(mount* mp, const tmpfs_args* args, const limits& chosen)
{
    tmpfs_mnt* mnt = vfs_to_tmpfs(mp);
    if (chosen.nodes_given && chosen.nodes < mnt->nodes_cnt)
        return EBUSY;
    if (mp->iflag & IMNT_WANTRDONLY)
        TRY(vflush(mp, nullptr, VFLUSH_WRITERS_ONLY | (mp->flag & MNT_FORCE ? VFLUSH_FORCE : 0)));
    if (chosen.memory_given)
        TRY(tmpfs_mntmem_set(mnt, chosen.memory));
    if (chosen.nodes_given)
        mnt->nodes_max = chosen.nodes;
    set_root_identity(mp, args);
    return 0;
}

static void free_mount_record(mount* mp)
{
    tmpfs_mnt* mnt = vfs_to_tmpfs(mp);
    // The pointer is cleared before the record goes, so the mount never points to freed memory.
    mp->data = nullptr;
    tmpfs_mntmem_destroy(mnt);
    mutex_destroy(&mnt->node_lock);
    kmem_delete(mnt);
}

static int make_root(mount* mp, const tmpfs_args* args)
{
    vattr va;
    vattr_null(&va);
    va.type = VDIR;
    va.mode = args->ta_root_mode & ALLPERMS;
    va.uid = args->ta_root_uid;
    va.gid = args->ta_root_gid;
    vnode* vp;
    TRY(vcache_new(mp, nullptr, &va, FSCRED, nullptr, &vp));
    tmpfs_node* root = vnode_to_tmpfs(vp);
    // A root is its own parent, which makes ".." stay in place and lets tmpfs_init_vnode recognise
    // it.
    root->dir.parent = root;
    // No directory has an entry for the root, so this link stands in for one. With the "." from
    // tmpfs_newvnode the count is 2, and tmpfs_unmount takes both away.
    root->links++;
    vfs_to_tmpfs(mp)->root = root;
    // The node lives on through its links without a vnode reference; tmpfs_root finds the vnode
    // again by the node's address.
    vrele(vp);
    return 0;
}

static int new_mount(mount* mp, user_ptr<const char> path, const tmpfs_args* args, const limits& chosen)
{
    mp->flag |= MNT_LOCAL;
    mp->stat.f_namemax = NAME_MAX;
    mp->fs_bshift = PAGE_SHIFT;
    mp->dev_bshift = DEV_BSHIFT;
    mp->iflag |= IMNT_MPSAFE | IMNT_CAN_RWTORO | IMNT_SHRLOOKUP | IMNT_NCLOOKUP;
    vfs_getnewfsid(mp);

    auto* mnt = kmem_new<tmpfs_mnt>();
    mnt->nodes_max = chosen.nodes;
    mutex_init(&mnt->node_lock, MUTEX_DEFAULT, IPL_NONE);
    tmpfs_mntmem_init(mnt, chosen.memory);
    // Has to be set before make_root, because creating the root vnode leads to tmpfs_newvnode,
    // which reads the record from the mount.
    mp->data = mnt;

    int error =
        set_statvfs_info(path.for_user(), UIO_USERSPACE, MOUNT_TMPFS, UIO_SYSSPACE, mp->op->name, mp, curlwp);
    // Making the root is the last step that can fail, so on an error there is just the record to
    // free.
    if (error == 0)
        error = make_root(mp, args);
    if (error != 0)
        free_mount_record(mp);
    return error;
}

static int tmpfs_mount(mount* mp, user_ptr<const char> path, void* data, size_t* data_length)
{
    auto* args = static_cast<tmpfs_args*>(data);
    if (!args || *data_length < sizeof *args || args->ta_version != TMPFS_ARGS_VERSION)
        return EINVAL;
    // Handled before the checks below, since the caller wants these fields filled in and need not
    // have set them.
    if (mp->flag & MNT_GETARGS)
        return get_arguments(mp, args, data_length);

    if (tmpfs_mem_info(true) < size_t(uvmexp.free_target))
        return EINVAL; // not even room for the page daemon
    // VNOVAL is the value for "not set", so it cannot serve as an owner or group.
    if (args->ta_root_uid == NO_ID || args->ta_root_gid == NO_ID)
        return EINVAL;
    const limits chosen = limits_of(args);
    if (mp->flag & MNT_UPDATE)
        return update_mount(mp, args, chosen);
    return new_mount(mp, path, args, chosen);
}

static int tmpfs_start(mount*, int) { return 0; }

static int tmpfs_unmount(mount* mp, int flags)
{
    // The vnodes have to go first; if some are still in use and the unmount is not forced, this
    // fails with the tree untouched.
    TRY(vflush(mp, nullptr, flags & MNT_FORCE ? VFLUSH_FORCE : 0));
    tmpfs_mnt* mnt = vfs_to_tmpfs(mp);

    // Take the tree apart first, so that every node is free of links, then free the nodes.
    for (tmpfs_node* node : mnt->nodes) {
        node->vnode = nullptr;
        if (node->type != VDIR)
            continue;
        while (tmpfs_dirent* de = node->dir.entries.first()) {
            if (!tmpfs_is_whiteout(de))
                de->node->vnode = nullptr;
            tmpfs_dir_detach(node, de);
            tmpfs_free_dirent(mnt, de);
        }
        // Together with the detached entries this brings a directory to zero links; the root still
        // has its extra one, dropped after the loop.
        KASSERT(node->links > 0);
        node->links--; // its "."
    }
    KASSERT(mnt->root->links > 0);
    mnt->root->links--;
    // tmpfs_free_node takes the node off the list, which is what moves this loop on. It relies on
    // no node being held, as a held one would stay first.
    while (tmpfs_node* node = mnt->nodes.first())
        tmpfs_free_node(mnt, node);

    free_mount_record(mp);
    return 0;
}

static int tmpfs_root(mount* mp, int lock_type, vnode** vpp)
{
    *vpp = nullptr;
    tmpfs_node* root = vfs_to_tmpfs(mp)->root;
    vnode_ref vp;
    // The key is the address held in `root`, so the address of the variable is passed. If the lock
    // fails below, vnode_ref drops the reference.
    TRY(vcache_get(mp, &root, sizeof root, vp.out()));
    if (lock_type != VL_NONE)
        TRY(vn_lock(vp, lock_type));
    *vpp = vp.release();
    return 0;
}

static int tmpfs_statvfs(mount* mp, struct statvfs* sbp)
{
    tmpfs_mnt* mnt = vfs_to_tmpfs(mp);
    sbp->f_bsize = sbp->f_frsize = sbp->f_iosize = PAGE_SIZE;
    {
        // tmpfs_pages_avail and tmpfs_bytes_max need this lock, and one hold keeps the block
        // figures consistent with each other.
        mutex_guard held(mnt->acc_lock);
        const uint64_t avail = tmpfs_pages_avail(mnt);
        sbp->f_blocks = tmpfs_bytes_max(mnt) / PAGE_SIZE;
        sbp->f_bfree = sbp->f_bavail = avail;
        sbp->f_bresvd = 0;
        const uint32_t count = mnt->nodes_cnt;
        const uint64_t below_limit = mnt->nodes_max > count ? mnt->nodes_max - count : 0;
        // Free nodes are bounded by the node limit and by memory. With nodes_max 100, 40 in use
        // and memory for 25 more, 25 are free and f_files is 65.
        const uint64_t free_nodes = min<uint64_t>(below_limit, avail * PAGE_SIZE / sizeof(tmpfs_node));
        sbp->f_files = count + free_nodes;
        sbp->f_ffree = sbp->f_favail = free_nodes;
        sbp->f_fresvd = 0;
    }
    copy_statvfs_info(sbp, mp);
    return 0;
}

static int tmpfs_sync(mount*, int, kauth_cred*) { return 0; }
static int tmpfs_vget(mount*, ino_t, int, vnode**) { return EOPNOTSUPP; }
static int tmpfs_snapshot(mount*, vnode*, timespec*) { return EOPNOTSUPP; }

static int tmpfs_vptofh(vnode* vp, fid* fidp, size_t* size)
{
    // The size needed is stored even when the buffer is too small, so after E2BIG the caller knows
    // what to provide.
    if (std::exchange(*size, sizeof(tmpfs_fid)) < sizeof(tmpfs_fid))
        return E2BIG;
    const tmpfs_node* node = vnode_to_tmpfs(vp);
    // The whiteout bit is masked off because it may be set later in the node's life, and the
    // handle must stay valid then.
    const tmpfs_fid handle = {sizeof(tmpfs_fid), 0, node->gen & TMPFS_NODE_GEN_MASK, node->id};
    memcpy(fidp, &handle, sizeof handle);
    return 0;
}

// Finds the node of a handle and keeps it from being freed until its vnode is got. The caller keeps the
// mount busy meanwhile: an unmount, which waits for that, then never meets a node held.
static tmpfs_node* hold_node(tmpfs_mnt* mnt, uint64_t id)
{
    // The lock that tmpfs_free_node takes for its test: a node found here is either held before
    // that test or already off the list.
    mutex_guard held(mnt->node_lock);
    tmpfs_node* node = mnt->nodes.find([id](const tmpfs_node* candidate) { return candidate->id == id; });
    if (node)
        atomic_inc_32(&node->holdcount);
    return node;
}

// Turns a handle back into a vnode, locked as asked. Handles whose node is gone or replaced give
// ESTALE.
static int tmpfs_fhtovp(mount* mp, fid* fidp, int lock_type, vnode** vpp)
{
    *vpp = nullptr;
    tmpfs_fid handle;
    memcpy(&handle, fidp, sizeof handle);
    if (handle.length != sizeof handle)
        return EINVAL;

    // A file server's lookup comes without a busy hold of its own, and may come while the mount goes.
    if (vfs_busy(mp) != 0)
        return ESTALE;
    scope_exit unbusy([=] { vfs_unbusy(mp); });
    tmpfs_mnt* mnt = vfs_to_tmpfs(mp);
    tmpfs_node* node = hold_node(mnt, handle.id);
    if (!node)
        return ESTALE;
    vnode_ref vp;
    const int error = vcache_get(mp, &node, sizeof node, vp.out());
    // The hold is needed only until the vnode is there or refused. If the reclaimer came by
    // meanwhile, just its mark remains and freeing the node falls to this caller.
    if (atomic_dec_32_nv(&node->holdcount) == TMPFS_NODE_RECLAIMED)
        tmpfs_free_node(mnt, node); // its reclaimer found it held
    // tmpfs_loadvnode answers ENOENT for a node without links, which for a handle means a stale
    // one.
    if (error != 0)
        return error == ENOENT ? ESTALE : error;

    TRY(vn_lock(vp, lock_type));
    // Compared with the vnode locked. A reused address gives the same id with a newly drawn
    // generation, and a removed file has its generation bits cleared.
    if (handle.gen != (vnode_to_tmpfs(vp)->gen & TMPFS_NODE_GEN_MASK)) {
        VOP_UNLOCK(vp);
        return ESTALE;
    }
    *vpp = vp.release();
    return 0;
}

constinit vfsops tmpfs_vfsops = {
    .name = MOUNT_TMPFS,
    .min_mount_data = sizeof(tmpfs_args),
    .mount = tmpfs_mount,
    .start = tmpfs_start,
    .unmount = tmpfs_unmount,
    .root = tmpfs_root,
    .quotactl = eopnotsupp,
    .statvfs = tmpfs_statvfs,
    .sync = tmpfs_sync,
    .vget = tmpfs_vget,
    .loadvnode = tmpfs_loadvnode,
    .newvnode = tmpfs_newvnode,
    .fhtovp = tmpfs_fhtovp,
    .vptofh = tmpfs_vptofh,
    .init = tmpfs_init,
    .reinit = nullptr,
    .done = tmpfs_done,
    .mountroot = nullptr,
    .snapshot = tmpfs_snapshot,
    .extattrctl = vfs_stdextattrctl,
    .suspendctl = genfs_suspendctl,
    .renamelock_enter = genfs_renamelock_enter,
    .renamelock_exit = genfs_renamelock_exit,
    .fsync = eopnotsupp,
    .opv_descs = tmpfs_vnodeopv_descs,
};

MODULE(MODULE_CLASS_VFS, tmpfs, nullptr);

static int tmpfs_modcmd(module_cmd command, void* arg)
{
    return vfs_module_command<&tmpfs_vfsops>(command, arg);
}
