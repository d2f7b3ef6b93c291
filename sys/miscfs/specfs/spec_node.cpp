// The records that tie the vnodes of one device together.

#include "abi/device.h"
#include "abi/disk.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/security/kauth.h"
#include "kern/vfs/advlock.h"
#include "kern/vfs/mount.h"
#include "lib/string.h"
#include "miscfs/specfs/spec_io.h"

condvar specfs_iocv{};

static vnode* specfs_hash[64]; // guarded by device_lock

static vnode** chain_of(dev_t dev)
{
    return &specfs_hash[(uint32_t(dev) + (uint32_t(dev) >> 5)) % countof(specfs_hash)];
}

// The first vnode of the device, from `vp` on in its chain.
static vnode* find_alias(vnode* vp, vtype type, dev_t dev)
{
    while (vp && (vp->type != type || vnode_rdev(vp) != dev))
        vp = vp->specnode->sn_next;
    return vp;
}

static void unhash(vnode* vp)
{
    vnode** link = chain_of(vnode_rdev(vp));
    while (*link != vp)
        link = &(*link)->specnode->sn_next;
    *link = vp->specnode->sn_next;
}

// Access to a device is a matter of its node's permissions, unless a security model objects.
static kauth_result rawio_listener_cb(const kauth_request& rq)
{
    return kauth_allow_if(rq.action == KAUTH_DEVICE_RAWIO_SPEC || rq.action == KAUTH_DEVICE_RAWIO_PASSTHRU);
}

void spec_init()
{
    kauth_listen_scope(KAUTH_SCOPE_DEVICE, rawio_listener_cb);
    cv_init(&specfs_iocv, "specio");
}

bool is_memory_device(dev_t dev) { return cdev_flags(dev) & DEVSW_MEMORY; }

bool iskmemdev(dev_t dev)
{
    constexpr unsigned port_minor = 14; // reserved for I/O space
    return is_memory_device(dev) &&
           (minor(dev) == MEM_MINOR_PHYSICAL || minor(dev) == MEM_MINOR_KERNEL || minor(dev) == port_minor);
}

bool iskmemvp(vnode* vp) { return vp->type == VCHR && iskmemdev(vnode_rdev(vp)); }

void spec_node_init(vnode* vp, dev_t rdev)
{
    auto* node = kmem_new<specnode>();
    kmem_ptr<specdev_info> candidate;
    candidate->sd_rdev = node->sn_rdev = rdev;

    mutex_guard held(device_lock);
    const vnode* alias = find_alias(*chain_of(rdev), vp->type, rdev);
    node->sn_dev = alias ? alias->specnode->sn_dev : candidate.release();
    node->sn_dev->sd_refcnt++;
    vp->specnode = node;
    node->sn_next = std::exchange(*chain_of(rdev), vp);
}

// With device_lock, which it drops around the close. The opens through this vnode end in one close, on behalf
// of all who have it open, and the node takes no more. Unless the caller is reclaiming the vnode, the close
// goes below its file system, which would want the vnode locked to keep the times of the close.
static void end_opens(vnode* vp, bool reclaiming)
{
    specnode* node = vp->specnode;
    specdev_info* device = node->sn_dev;

    {
        // spec_io_enter() looks under the interlock alone: a call it lets in is counted before the close.
        mutex_guard held(vp->interlock);
        node->sn_gone = true;
    }
    if (node->sn_opencnt != 0) {
        device->sd_opencnt -= std::exchange(node->sn_opencnt, 1) - 1;
        mutex_released unlocked(device_lock);
        if (reclaiming) {
            VOP_CLOSE(vp, FNONBLOCK, NOCRED);
        } else {
            vop_close_args close{&vop_close_desc, vp, FNONBLOCK, NOCRED};
            (void)spec_close(&close);
        }
    }
    while (device->sd_closing)
        cv_wait(&specfs_iocv, &device_lock);
}

void spec_node_revoke(vnode* vp)
{
    mutex_guard held(device_lock);
    end_opens(vp, true);
    unhash(vp);
}

void spec_node_move_opens(vnode* to, vnode* from, uint32_t count)
{
    mutex_guard held(device_lock);
    specnode* source = from->specnode;
    count = min(count, source->sn_opencnt);
    source->sn_opencnt -= count;
    to->specnode->sn_opencnt += count;
}

void spec_node_destroy(vnode* vp)
{
    mutex_guard held(device_lock);
    specnode* node = vp->specnode;
    if (!node->sn_gone)
        unhash(vp); // its file system never finished loading it
    vp->specnode = nullptr;
    if (--node->sn_dev->sd_refcnt == 0) {
        lf_purge(&node->sn_dev->sd_lockf);
        kmem_delete(node->sn_dev);
    }
    kmem_delete(node);
}

static bool is_dying(vnode* vp)
{
    mutex_guard held(vp->interlock);
    return vdead_check(vp, VDEAD_NOWAIT) != 0;
}

// Consumes device_lock.
static int reference_found(vnode* vp, vnode** vpp)
{
    if (vp)
        mutex_enter(vp->interlock);
    mutex_exit(&device_lock);
    if (!vp)
        return ENOENT;
    if (vcache_vget(vp) != 0)
        return EAGAIN;
    *vpp = vp;
    return 0;
}

static vnode* choose_alias(vtype type, dev_t dev, bool skip_dying)
{
    for (vnode* vp = *chain_of(dev); (vp = find_alias(vp, type, dev)); vp = vp->specnode->sn_next) {
        // The buffers of an open block device belong to the vnode it was opened through.
        for (vnode* candidate : {vp->specnode->sn_dev->sd_bdevvp, vp})
            if (candidate && !is_dying(candidate))
                return candidate;
        if (!skip_dying && vp->state == VS_RECLAIMING)
            return vp;
    }
    return nullptr;
}

int spec_node_lookup_by_dev(vtype type, dev_t dev, int flags, vnode** vpp)
{
    for (;;) {
        mutex_enter(&device_lock);
        if (const int error = reference_found(choose_alias(type, dev, flags & VDEAD_NOWAIT), vpp);
            error != EAGAIN)
            return error;
    }
}

static vnode* open_alias(vtype type, dev_t dev)
{
    for (vnode* vp = *chain_of(dev); (vp = find_alias(vp, type, dev)); vp = vp->specnode->sn_next)
        if (!vp->specnode->sn_gone && !is_dying(vp))
            return vp;
    return nullptr;
}

void spec_node_end_opens(vtype type, dev_t dev)
{
    for (;;) {
        vnode* vp;
        mutex_enter(&device_lock);
        const int error = reference_found(open_alias(type, dev), &vp);
        if (error == ENOENT)
            return;
        if (error)
            continue;
        // The vnode is loaded, so it leaves only through a reclaim, whose spec_node_revoke() takes the gone
        // node off its chain.
        {
            mutex_guard held(device_lock);
            end_opens(vp, false);
        }
        vrele(vp);
    }
}

static vnode* device_carrying(const mount* mp)
{
    for (vnode* vp : specfs_hash)
        for (; vp; vp = vp->specnode->sn_next)
            if (const specdev_info* device = vp->specnode->sn_dev;
                device->sd_bdevvp && device->sd_mountpoint == mp)
                return device->sd_bdevvp;
    return nullptr;
}

int spec_node_lookup_by_mount(mount* mp, vnode** vpp)
{
    mutex_enter(&device_lock);
    return reference_found(device_carrying(mp), vpp) == 0 ? 0 : ENOENT;
}

void spec_node_setmountedfs(vnode* vp, mount* mp)
{
    // Even a device that has gone must forget its mount: its other vnodes share the record.
    const spec_io io(vp);
    if (!mp || !io.error)
        vp->specnode->sn_dev->sd_mountpoint = mp;
    if (!mp || io.error)
        return;

    wedge_info wedge;
    if (bdev_ioctl(io.dev, DIOCGWEDGEINFO, &wedge, FREAD, curlwp) == 0)
        strlcpy(mp->stat.f_mntfromlabel, wedge.name, sizeof(wedge.name));
}
