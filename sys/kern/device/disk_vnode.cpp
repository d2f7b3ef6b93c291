// Disks as the rest of the kernel meets them: through a vnode.
#include "arch/mips/param.h"
#include "kern/device/disk.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/format.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"

// Gives the kernel a disk as a block-device vnode and answers questions about its size and place.
// opendisk() hands back a vnode that is open and locked; getdisksize() and getdiskinfo() take a
// vnode and query it with ioctls. Both ask for wedge information first and turn to the partition
// entry when that fails, so a caller need not know which kind it holds.
vnode* opendisk(device_t dev)
{
    const char* name = device_xname(dev);
    const int major = devsw_name2blk(name, nullptr, 0);
    if (major == DEVSW_NO_MAJOR)
        return nullptr;

    const int unit = device_unit(dev);
    vnode* vp;
    // A "dk" device uses its unit directly as the minor number. Other disks are opened at the raw
    // partition.
    if (bdevvp(device_is_a(dev, "dk") ? makedev(major, unit) : disk_makedev(major, unit, DISK_RAW_PARTITION),
               &vp))
        panic("%s: can't alloc vnode for %s", __func__, name);

    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    const int error = VOP_OPEN(vp, FREAD | FSILENT, NOCRED);
    if (!error)
        return vp;
    // These three errors are passed over without a message; the caller just gets a null pointer.
    if (error != ENXIO && error != EBUSY && error != ENODEV)
        printf("%s: can't open dev %s (%d)\n", __func__, name, error);
    vput(vp);
    return nullptr;
}

int getdisksize(vnode* vp, uint64_t* sectors, unsigned* sector_size)
{
    wedge_info wedge;
    partition_info partition;
    // Wedge information gives no sector size here, so it comes from the parent disk: a block_shift
    // of 3 makes sectors of eight DEV_BSIZE blocks.
    const disk* parent =
        VOP_IOCTL(vp, DIOCGWEDGEINFO, &wedge, FREAD, NOCRED) ? nullptr : disk_find(wedge.parent);
    if (parent)
        partition = {.size = wedge.size, .sector_size = uint32_t{DEV_BSIZE} << parent->block_shift};
    else
        TRY(VOP_IOCTL(vp, DIOCGPARTITION, &partition, FREAD, NOCRED));

    if (!partition.size || !partition.sector_size || partition.sector_size > MAXBSIZE ||
        !powerof2(partition.sector_size))
        return EINVAL;
    *sectors = partition.size;
    *sector_size = partition.sector_size;
    return 0;
}

int getdiskinfo(vnode* vp, wedge_info* info)
{
    if (VOP_IOCTL(vp, DIOCGWEDGEINFO, info, FREAD, NOCRED) == 0)
        return 0;
    partition_info partition;
    TRY(VOP_IOCTL(vp, DIOCGPARTITION, &partition, FREAD, NOCRED));

    const dev_t dev = vnode_rdev(vp);
    const char* driver = vp->type == VCHR ? cdevsw_getname(major(dev)) : devsw_blk2name(major(dev));
    if (!driver)
        return ENXIO;
    zero(*info);
    // Driver "sd", unit 1, partition 2 becomes "sd1c", with "sd1" as the parent.
    snprintf(info->device_name, sizeof(info->device_name), "%s%d%c", driver, disk_unit(dev),
             'a' + disk_part(dev));
    snprintf(info->parent, sizeof(info->parent), "%s%d", driver, disk_unit(dev));
    info->offset = partition.offset;
    info->size = partition.size;
    strlcpy(info->partition_type, getfstypename(partition.fstype), sizeof(info->partition_type));
    return 0;
}
