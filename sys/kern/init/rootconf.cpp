// From the device that the machine booted from to the choice of the root device.

#include "abi/disk.h"
#include "kern/alloc/kmem.h"
#include "kern/device/disk.h"
#include "kern/device/root.h"
#include "kern/device/wedge.h"
#include "kern/fd/file.h"
#include "kern/init/init.h"
#include "kern/security/kauth.h"
#include "kern/vfs/vnode_ops.h"

// Finds which partition the machine booted from and hands it to setroot(). The disk label supplies
// the partition's start and size, and if a wedge covers just that extent, the wedge replaces the
// booted device. When the label cannot be read, the device is passed on as it was.
static int read_booted_partition(disk_partition* partition)
{
    vnode* vp = opendisk(booted_device);
    if (!vp)
        return ENXIO;
    kmem_ptr<disklabel> label;
    // The ioctl is made with the vnode unlocked; closing needs the lock back.
    VOP_UNLOCK(vp);
    const int error = VOP_IOCTL(vp, DIOCGDINFO, label.get(), FREAD, NOCRED);
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    (void)VOP_CLOSE(vp, FREAD, NOCRED);
    vput(vp);

    TRY(error);
    // The cast lets one test refuse negative numbers too: -1 becomes a huge index.
    if (unsigned(booted_partition) >= countof(label->partitions))
        return ENXIO;
    *partition = label->partitions[booted_partition];
    return 0;
}

daddr_t booted_startblk;
uint64_t booted_nblks;
const char* booted_method;

int booted_extent()
{
    // Cleared first, so a failure leaves an empty extent and not an old one.
    booted_startblk = 0;
    booted_nblks = 0;
    disk_partition partition;
    TRY(read_booted_partition(&partition));
    booted_startblk = partition.offset;
    booted_nblks = partition.size;
    return 0;
}

// A partition that a wedge covers can be reached only through the wedge.
static void rootconf_handle_wedges()
{
    if (booted_extent() != 0)
        return;
    if (device_t wedge = dkwedge_find_partition(booted_device, booted_startblk, booted_nblks)) {
        booted_device = wedge;
        booted_partition = 0;
    }
}

void rootconf()
{
    if (booted_device)
        rootconf_handle_wedges();
    // Also called when no booted device is known, so that setroot() can choose by other means.
    setroot(booted_device, booted_partition);
}
