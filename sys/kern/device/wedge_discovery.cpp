// Making wedges from a disk's partition map, through whatever readers of such maps are linked in.

#include "kern/device/wedge_private.h"
#include "kern/fd/file.h"
#include "kern/security/kauth.h"
#include "kern/vfs/vnode_file.h"
#include "miscfs/specfs/specfs.h"

// While this is zero, dkwedge_discover does nothing.
int dkwedge_autodiscover = 0;

// In the order of their priorities; constant after start-up.
static constinit list<dkwedge_discovery_method, &dkwedge_discovery_method::link> dkwedge_discovery_methods{};

void dkwedge_discovery_init()
{
    for (dkwedge_discovery_method* method : link_set_dkwedge_methods()) {
        // Stops at the first reader whose number is not lower. With 5 and 20 listed, 10 goes in
        // before 20; a second 10 is reported and left out.
        auto* next =
            dkwedge_discovery_methods.find([=](auto* other) { return other->priority >= method->priority; });
        if (next && next->priority == method->priority)
            aprint_error("dk-method-%s: method \"%s\" already exists at priority %d\n", method->name,
                         next->name, next->priority);
        else
            dkwedge_discovery_methods.insert_before(next, method);
    }
}

// Says what went wrong, if anything did.
static int checked(const disk* parent, const char* format, int error)
{
    if (error)
        aprint_error(format, parent->name, error);
    return error;
}

// On success the vnode is open, unlocked and referenced by vp, and the caller has to close it.
static int open_raw(const disk* parent, vnode_ref& vp)
{
    dev_t dev;
    TRY(checked(parent, "%s: unable to compute pdev, error = %d\n",
                dkwedge_compute_pdev(parent->name, false, &dev)));
    TRY(checked(parent, "%s: unable to find vnode for pdev, error = %d\n", cdevvp(dev, vp.out())));
    TRY(checked(parent, "%s: unable to lock vnode for pdev, error = %d\n", vn_lock(vp, VL_EXCLUSIVE)));
    const int error = VOP_OPEN(vp, FREAD | FSILENT, NOCRED);
    VOP_UNLOCK(vp);
    return error == ENXIO ? error
                          : checked(parent, "%s: unable to open device, error = %d\n", error); // no medium
}

void dkwedge_discover(disk* parent)
{
    vnode_ref vp;
    if (!dkwedge_autodiscover || open_raw(parent, vp) != 0)
        return;

    // Clears away wedges that nobody has open, which could otherwise overlap what the map now
    // says.
    dkwedge_delidle(parent);
    // find serves as a loop that ends at the first reader to return 0.
    dkwedge_discovery_methods.find([&](auto* method) { return method->discover(parent, vp) == 0; });
    checked(parent, "%s: unable to close device, error = %d\n", vn_close(vp.release(), FREAD, NOCRED));
}

int dkwedge_read(disk* parent, vnode* raw, daddr_t block, void* buffer, size_t length)
{
    // A block device can be open only once, and the wedges may have it.
    mutex_guard held(parent->raw_lock);
    // Keeping raw_lock to the end stops dkclose from closing a borrowed vnode during the transfer.
    vnode* vp = parent->raw_vnode;
    const bool borrowed = vp;
    // raw is the character device, so its block counterpart is opened for this one read.
    if (!borrowed)
        TRY(dk_open_parent(devsw_chr2blk(vnode_rdev(raw)), FREAD, &vp));

    buf* bp = getiobuf(vp, true);
    bp->b_flags = B_READ;
    bp->b_cstate = BC_BUSY;
    bp->b_data = buffer;
    bp->b_blkno = block;
    bp->b_bufsize = bp->b_bcount = length;
    VOP_STRATEGY(vp, bp);
    // Sleeps until the transfer is over; the device fills the caller's buffer directly.
    const int error = biowait(bp);
    putiobuf(bp);

    if (!borrowed)
        vn_close(vp, FREAD, NOCRED);
    return error;
}
