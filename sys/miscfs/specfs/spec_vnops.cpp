// The operations on device vnodes.

#include "abi/disk.h"
#include "abi/poll.h"
#include "abi/unistd.h"
#include "kern/fd/file.h"
#include "kern/fd/uio.h"
#include "kern/module/module.h"
#include "kern/proc/proc.h"
#include "kern/security/kauth.h"
#include "kern/signal/signal.h"
#include "kern/tty/tty.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/mount.h"
#include "miscfs/specfs/spec_io.h"
#include "uvm/pager.h"

vnodeop_p spec_vnodeop_p;
const opv_desc spec_vnodeop_opv_desc = {&spec_vnodeop_p, &spec_vnodeop_entries};

namespace {

// What differs between the two switches.
struct device_switch {
    mode_t kind;
    dev_open_fn open, cancel, close;
    dev_ioctl_fn ioctl;
    int (*discard)(dev_t, off_t, off_t);
    int (*type)(dev_t);
    const char* (*driver_name)(int major);
};

constexpr device_switch block_switch = {S_IFBLK,    bdev_open,    bdev_cancel, bdev_close,
                                        bdev_ioctl, bdev_discard, bdev_type,   bdevsw_getname};
constexpr device_switch char_switch = {S_IFCHR,    cdev_open,    cdev_cancel, cdev_close,
                                       cdev_ioctl, cdev_discard, cdev_type,   cdevsw_getname};

} // namespace

static const device_switch& switch_of(const vnode* vp, const char* complaint)
{
    if (!vnode_is_device(vp))
        panic(complaint, vp->type);
    return vp->type == VBLK ? block_switch : char_switch;
}

int spec_lookup(vop_lookup_args* ap)
{
    *ap->vpp = nullptr;
    return ENOTDIR;
}

static int count_open(vnode* vp)
{
    specnode* node = vp->specnode;
    specdev_info* device = node->sn_dev;

    mutex_guard held(device_lock);
    // Two vnodes would each cache the device's blocks.
    if (vp->type == VBLK && (device->sd_opencnt != 0 || device->sd_mountpoint || device->sd_closing))
        return EBUSY;
    while (device->sd_closing)
        TRY(cv_wait_sig(&specfs_iocv, &device_lock));
    // A revoke has closed the node and is about to reclaim it.
    if (node->sn_gone)
        return ENXIO;
    if (vp->type == VBLK)
        device->sd_bdevvp = vp;
    device->sd_opencnt++;
    node->sn_opencnt++;
    return 0;
}

// With device_lock. Returns whether that was the device's last open.
static bool uncount_open(vnode* vp)
{
    specdev_info* device = vp->specnode->sn_dev;
    vp->specnode->sn_opencnt--;
    device->sd_bdevvp = nullptr;
    return --device->sd_opencnt == 0;
}

static bool load_driver(const vnode* vp, const device_switch& driver, dev_t dev)
{
    if (vp->type == VBLK ? bdevsw_lookup(dev) != nullptr : cdevsw_lookup(dev) != nullptr)
        return false;
    const unsigned generation = module_gen;
    if (const char* name = driver.driver_name(major(dev)))
        module_autoload(name, MODULE_CLASS_DRIVER);
    return module_gen != generation;
}

static int open_driver(vnode* vp, const device_switch& driver, int mode)
{
    vnode_unlock_guard unlocked(vp, VL_EXCLUSIVE);
    const spec_io io(vp);
    TRY(io.error);

    int error;
    do
        error = driver.open(io.dev, mode, driver.kind, curlwp);
    while (error == ENXIO && load_driver(vp, driver, io.dev));
    return error;
}

static int settle_open(vnode* vp, int error)
{
    specdev_info* device = vp->specnode->sn_dev;

    mutex_guard held(device_lock);
    if (vp->specnode->sn_gone)
        return error ? error : EBADF; // the revoke has closed for us

    if (!error) {
        device->sd_opened = true;
    } else if (device->sd_opencnt == 1 && device->sd_opened) {
        // Others came and went while we counted as a user, and left the last close to us.
        mutex_released unlocked(device_lock);
        VOP_CLOSE(vp, FNONBLOCK, NOCRED);
    } else {
        uncount_open(vp);
    }
    return error;
}

static kauth_device_request access_request(int mode)
{
    if (!(mode & FWRITE))
        return KAUTH_DEVICE_RAWIO_SPEC_READ;
    return mode & FREAD ? KAUTH_DEVICE_RAWIO_SPEC_READ_WRITE : KAUTH_DEVICE_RAWIO_SPEC_WRITE;
}

int spec_open(vop_open_args* ap)
{
    vnode* vp = ap->vp;
    const device_switch& driver = switch_of(vp, "invalid specfs vnode type: %d");
    const dev_t dev = vnode_rdev(vp);

    if (vp->mount->flag & MNT_NODEV)
        return ENXIO;
    TRY(kauth_authorize_device_spec(ap->cred, access_request(ap->mode), vp));
    TRY(count_open(vp));
    if (driver.type(dev) == DEVSW_TYPE_TTY)
        vp->vflag |= VF_ISTTY;
    TRY(settle_open(vp, open_driver(vp, driver, ap->mode)));

    partition_info partition;
    if (driver.type(dev) == DEVSW_TYPE_DISK &&
        driver.ioctl(dev, DIOCGPARTITION, &partition, FREAD, curlwp) == 0)
        uvm_vnp_setsize(vp, partition.size * partition.sector_size);
    return 0;
}

// Returns whether the terminal held a reference on its session. A terminal whose last close came from
// outside the session holds none: it belongs to no session, or to another that has taken it since, and
// the group that it names is not this session's to clear.
static bool disown_terminal(session* s)
{
    spin_guard held(tty_lock);
    s->tty_vnode = nullptr;
    tty* tp = s->tty;
    if (!tp || tp->session != s)
        return false;
    tp->pgrp = nullptr;
    tp->session = nullptr;
    return true;
}

// A session's reference would keep its terminal's vnode for ever after the last descriptor has gone.
static void release_controlling_terminal(vnode* vp)
{
    mutex_enter(&proc_lock);
    session* s = curproc()->pgrp ? curproc()->pgrp->session : nullptr;
    if (!s || s->tty_vnode != vp || vp->specnode->sn_opencnt != 1)
        return mutex_exit(&proc_lock);

    if (disown_terminal(s))
        proc_sessrele(s); // releases proc_lock
    else
        mutex_exit(&proc_lock);
    vrele(vp);
}

// The device is closed whether or not its blocks can be written.
static int flush_blocks(vnode* vp, kauth_cred* cred)
{
    const int error = vinvalbuf(vp, V_SAVE, cred, curlwp, false, 0);
    if (error)
        (void)vinvalbuf(vp, 0, cred, curlwp, false, 0);
    return error;
}

// A terminal's stopped callers are let out rather than waited for: a session's leader takes the terminal as
// it exits, and nobody may ever continue the job it left stopped in a read. Every sleep in a terminal
// restarts once the terminal has been closed, so what they would find there is gone anyway.
static void drain_calls(specdev_info* device, bool terminal)
{
    mutex_guard held(device_lock);
    while (device->sd_iocnt != 0) {
        if (terminal) {
            {
                mutex_released unlocked(device_lock);
                release_stopped_callers(device);
            }
            if (device->sd_iocnt == 0)
                break;
        }
        cv_wait(&specfs_iocv, &device_lock);
    }
}

static int close_driver(specdev_info* device, const device_switch& driver, int flags)
{
    const bool terminal = driver.type(device->sd_rdev) == DEVSW_TYPE_TTY;
    // A driver that cannot cancel wakes its sleepers only by closing.
    if (driver.cancel(device->sd_rdev, flags, driver.kind, curlwp) == 0)
        drain_calls(device, terminal);
    const int error = driver.close(device->sd_rdev, flags, driver.kind, curlwp);
    drain_calls(device, terminal);

    mutex_guard held(device_lock);
    device->sd_closing = false;
    cv_broadcast(&specfs_iocv);
    return error;
}

int spec_close(vop_close_args* ap)
{
    vnode* vp = ap->vp;
    const device_switch& driver = switch_of(vp, "spec_close: not special");
    specdev_info* device = vp->specnode->sn_dev;
    const int flags = ap->fflag | (vp->state == VS_RECLAIMING ? FNONBLOCK : 0);

    int flush_error = 0;
    if (vp->type == VBLK)
        flush_error = flush_blocks(vp, ap->cred);
    else
        release_controlling_terminal(vp);
    {
        mutex_guard held(device_lock);
        // A revoke has closed the device for every open of the node.
        if (vp->specnode->sn_opencnt == 0)
            return flush_error;
        if (!uncount_open(vp))
            return flush_error;
        device->sd_opened = false;
        device->sd_closing = true;
    }

    const bool may_block = !(flags & FNONBLOCK);
    if (may_block)
        VOP_UNLOCK(vp);
    const int error = close_driver(device, driver, flags);
    if (may_block)
        vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    return flush_error ? flush_error : error;
}

static int transfer_characters(vnode* vp, dev_transfer_fn call, uio* transfer, int ioflag, int relock)
{
    vnode_unlock_guard unlocked(vp, relock);
    const spec_io io(vp);
    return io.error ? io.error : call(io.dev, transfer, ioflag);
}

int spec_read(vop_read_args* ap)
{
    if (ap->uio->resid == 0)
        return 0;
    if (&switch_of(ap->vp, "spec_read type") == &block_switch)
        return spec_read_blocks(ap->vp, ap->uio);
    return transfer_characters(ap->vp, cdev_read, ap->uio, ap->ioflag, VL_SHARED);
}

int spec_write(vop_write_args* ap)
{
    if (ap->uio->resid == 0)
        return 0;
    if (&switch_of(ap->vp, "spec_write type") == &block_switch)
        return spec_write_blocks(ap->vp, ap->uio);
    return transfer_characters(ap->vp, cdev_write, ap->uio, ap->ioflag, VL_EXCLUSIVE);
}

int spec_fdiscard(vop_fdiscard_args* ap)
{
    return switch_of(ap->vp, "spec_fdiscard: not a device\n").discard(vnode_rdev(ap->vp), ap->pos, ap->len);
}

int spec_ioctl(vop_ioctl_args* ap)
{
    const spec_io io(ap->vp);
    TRY(io.error);
    return switch_of(ap->vp, "spec_ioctl").ioctl(io.dev, ap->command, ap->data, ap->fflag, curlwp);
}

int spec_poll(vop_poll_args* ap)
{
    const spec_io io(ap->vp);
    if (io.error)
        return POLLERR;
    return ap->vp->type == VCHR ? cdev_poll(io.dev, ap->events, curlwp) : genfs_poll(ap);
}

int spec_kqfilter(vop_kqfilter_args* ap)
{
    const spec_io io(ap->vp);
    TRY(io.error);
    return ap->vp->type == VCHR ? cdev_kqfilter(io.dev, ap->kn) : EOPNOTSUPP;
}

int spec_mmap(vop_mmap_args* ap) { return spec_io(ap->vp).error; }

int spec_fsync(vop_fsync_args* ap)
{
    vnode* vp = ap->vp;
    if (vp->type != VBLK)
        return 0;
    if (const mount* mp = spec_node_getmountedfs(vp); mp && mp->op->fsync)
        if (const int error = mp->op->fsync(vp, ap->flags); error != EOPNOTSUPP)
            return error;
    return vflushbuf(vp, ap->flags);
}

static int start_transfer(vnode* vp, buf* bp)
{
    const spec_io io(vp, spec_io::flushing);
    TRY(io.error);
    bp->b_dev = io.dev;
    if (!(bp->b_flags & B_READ))
        TRY(fscow_run(bp, false));
    bdev_strategy(bp);
    return 0;
}

int spec_strategy(vop_strategy_args* ap)
{
    const int error = start_transfer(ap->vp, ap->bp);
    if (error)
        biofail(ap->bp, error);
    return error;
}

int spec_bmap(vop_bmap_args* ap)
{
    if (ap->vpp)
        *ap->vpp = ap->vp;
    if (ap->bnp)
        *ap->bnp = ap->bn;
    if (ap->runp)
        *ap->runp = btodb(MAXBSIZE) - 1;
    return 0;
}

// Without a file system there is no way to find the vnode again.
int spec_inactive(vop_inactive_args* ap)
{
    *ap->recycle = true;
    return 0;
}

int spec_reclaim(vop_reclaim_args* ap)
{
    VOP_UNLOCK(ap->vp);
    return 0;
}

int spec_print(vop_print_args* ap)
{
    const dev_t dev = vnode_rdev(ap->vp);
    printf("dev %llu, %llu\n", uint64_t(major(dev)), uint64_t(minor(dev)));
    return 0;
}

int spec_pathconf(vop_pathconf_args* ap)
{
    constexpr int line_length = 255, disabled_character = 255;

    switch (ap->name) {
    case _PC_MAX_CANON:
    case _PC_MAX_INPUT:
        *ap->retval = line_length;
        return 0;
    case _PC_VDISABLE:
        *ap->retval = disabled_character;
        return 0;
    default:
        return genfs_special_pathconf(ap);
    }
}

int spec_advlock(vop_advlock_args* ap) { return lf_advlock(ap, &ap->vp->specnode->sn_dev->sd_lockf, 0); }
