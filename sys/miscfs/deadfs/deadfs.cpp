/*
 * Provides the operations of vnodes that have no working file system behind them, and the table of
 * the file system they belong to. The vnode operations mostly fail with a fixed error or succeed
 * without doing anything. The file-system operations mostly panic; the one with real work is
 * dead_newvnode(), which sets up device vnodes and gives them the special-file operations instead
 * of the dead ones. The descriptor list in dead_vfsops ties the vnode table to dead_vnodeop_p.
 */
#include "miscfs/deadfs/deadfs.h"

#include "lib/default_ops.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/pager.h"

vnodeop_p dead_vnodeop_p;

// Serves the operations without an entry in the table, getattr among them.
static int dead_default_error(vop_args*) { return EBADF; }
static int dead_open(vop_open_args*) { return ENXIO; }
static int dead_write(vop_write_args*) { return EIO; }
static int dead_ioctl(vop_ioctl_args*) { return EBADF; }
static int dead_link(vop_link_args*) { return EIO; }
static int dead_bmap(vop_bmap_args*) { return EIO; }

// A terminal that has been taken away looks hung up.
static int dead_read(vop_read_args* ap) { return ap->vp->vflag & VF_ISTTY ? 0 : EIO; }

// Always ready, so that the caller goes on to learn of the error.
static int dead_poll(vop_poll_args* ap) { return ap->events; }

static int dead_lookup(vop_lookup_args* ap)
{
    *ap->vpp = nullptr;
    return ENOENT;
}

// A name can no longer change, but the vnodes given up by such calls are still given up.
static int dead_name_change(vop_args* ap)
{
    genfs_release_arguments(ap);
    return EIO;
}

// vop_generic() gives the three calls one common argument type, so that a single function can
// release their vnodes.
static int dead_remove(vop_remove_args* ap) { return dead_name_change(vop_generic(ap)); }
static int dead_rmdir(vop_rmdir_args* ap) { return dead_name_change(vop_generic(ap)); }
static int dead_rename(vop_rename_args* ap) { return dead_name_change(vop_generic(ap)); }

static int dead_inactive(vop_inactive_args* ap)
{
    *ap->recycle = false;
    return 0;
}

static int dead_strategy(vop_strategy_args* ap)
{
    // The failure is reported both through the buffer and as the result.
    biofail(ap->bp, EIO);
    return EIO;
}

static int dead_print(vop_print_args*)
{
    printf("tag VT_NON, dead vnode\n");
    return 0;
}

static int dead_putpages(vop_putpages_args* ap)
{
    // The caller enters with the object's lock held and expects it released on return, on failure
    // too.
    rw_exit(ap->vp->uobj.lock);
    return EFAULT;
}

// Close, fsync, revoke and reclaim succeed with nothing to do, so that a holder can still finish
// with a dead vnode.
static constexpr vnodeops dead_vnodeop_entries = {
    .fallback = dead_default_error,
    .bwrite = vn_bwrite,
    .parsepath = genfs_parsepath,
    .lookup = dead_lookup,
    .open = dead_open,
    .close = genfs_nullop,
    .read = dead_read,
    .write = dead_write,
    .fallocate = genfs_eopnotsupp,
    .fdiscard = genfs_eopnotsupp,
    .ioctl = dead_ioctl,
    .fcntl = genfs_nullop,
    .poll = dead_poll,
    .revoke = genfs_nullop,
    .fsync = genfs_nullop,
    .seek = genfs_nullop,
    .remove = dead_remove,
    .link = dead_link,
    .rename = dead_rename,
    .rmdir = dead_rmdir,
    .inactive = dead_inactive,
    .reclaim = genfs_nullop,
    .lock = genfs_deadlock,
    .unlock = genfs_deadunlock,
    .bmap = dead_bmap,
    .strategy = dead_strategy,
    .print = dead_print,
    .islocked = genfs_islocked,
    .getpages = genfs_efault_getpages,
    .putpages = dead_putpages,
};

const opv_desc dead_vnodeop_opv_desc = {&dead_vnodeop_p, &dead_vnodeop_entries};
// The null entry ends the list.
static const opv_desc* const dead_vnodeopv_descs[] = {&dead_vnodeop_opv_desc, nullptr};

// Makes the vnode of bdevvp() or cdevvp(), which has no key.
static int dead_newvnode(mount*, vnode*, vnode* vp, vattr* vap, kauth_cred*, void*, size_t* key_length,
                         const void** key)
{
    vp->tag = VT_NON;
    vp->type = vap->type;
    // From here on the vnode's calls go to the device code, although its mount is the dead one.
    vp->op = spec_vnodeop_p;
    vp->vflag |= VF_MPSAFE;
    uvm_vnp_setsize(vp, 0);
    spec_node_init(vp, vap->rdev);
    *key_length = 0;
    *key = nullptr;
    return 0;
}

// The result and parameter types are deduced from the slot being filled, so one body fits every
// signature. No value is needed, as panic() does not return.
template <typename Result, typename... Args>
static Result dead_panic(Args...)
{
    panic("dead fs operation used");
}

// Initialized at compile time, so the table is complete before any constructor runs.
constinit vfsops dead_vfsops = {
    .name = "dead",
    .mount = dead_panic,
    .start = dead_panic,
    .unmount = dead_panic,
    .root = dead_panic,
    .quotactl = dead_panic,
    .statvfs = eopnotsupp,
    .sync = dead_panic,
    .vget = dead_panic,
    .loadvnode = dead_panic,
    .newvnode = dead_newvnode,
    .fhtovp = dead_panic,
    .vptofh = eopnotsupp,
    .init = dead_panic,
    .reinit = dead_panic,
    .done = dead_panic,
    .mountroot = dead_panic,
    .snapshot = dead_panic,
    .extattrctl = dead_panic,
    .suspendctl = dead_panic,
    .renamelock_enter = dead_panic,
    .renamelock_exit = dead_panic,
    .fsync = eopnotsupp,
    .opv_descs = dead_vnodeopv_descs,
};
