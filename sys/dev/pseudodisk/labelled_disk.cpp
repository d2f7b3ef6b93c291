/*
 * Gives a pseudo-disk its label and applies it to requests. A default label is built from the
 * disk's geometry, which must be set by then, and may be replaced by one read from the disk or
 * handed in; requests on a partition are then turned into blocks of the whole disk. Labels are
 * read and written through the driver's own strategy routine, so the driver must be able to carry
 * requests at that time. The masks of open partitions decide when the label is dropped and whether
 * others use the disk.
 */
#include "dev/pseudodisk/labelled_disk.h"

#include "abi/stat.h"
#include "arch/mips/curlwp.h"
#include "kern/device/bufq.h"
#include "kern/vfs/buf.h"
#include "lib/bits.h"
#include "lib/string.h"

#include <initializer_list>

void labelled_disk::default_label(disklabel* to) const
{
    constexpr uint16_t nominal_rpm = 3600;

    zero(*to);
    to->magic = to->magic2 = DISKLABEL_MAGIC;
    to->drive_type = drive_type;
    strncpy(to->type_name, type_name, sizeof(to->type_name));
    strncpy(to->pack_name, "fictitious", sizeof(to->pack_name));
    to->sector_size = geometry.sector_size;
    to->sectors_per_track = geometry.sectors_per_track;
    to->tracks_per_cylinder = geometry.tracks_per_cylinder;
    to->cylinders = geometry.cylinders;
    to->sectors_per_cylinder = geometry.sectors_per_track * geometry.tracks_per_cylinder;
    // A larger disk is entered with this limit. blocks() counts from the geometry instead, so
    // requests on the raw partition still reach the end.
    to->total_sectors = min<uint64_t>(geometry.total_sectors, DISKLABEL_SIZE_OVERFLOW);
    to->rpm = nominal_rpm;
    to->interleave = 1;
    to->partition_count = DISK_RAW_PARTITION + 1;
    to->partitions[DISK_RAW_PARTITION].size = to->total_sectors;
    disklabel_seal(to);
}

// What setdisklabel() would take, and a power of two: a label read from the disk is no more trusted than one
// given.
static bool is_usable_sector_size(uint32_t size)
{
    return size >= DEV_BSIZE && size <= MAXBSIZE && powerof2(size);
}

const char* labelled_disk::read_label(dev_t dev)
{
    zero(*machine_label);
    default_label(label);
    const char* reason = readdisklabel(disk_label_dev(dev), driver->strategy, label, machine_label);
    if (!reason && !is_usable_sector_size(label->sector_size))
        reason = "no disk label";
    // readdisklabel may have changed the label before it failed, and a label refused for its
    // sector size is still in place, so the default is built again.
    if (reason)
        default_label(label);
    return reason;
}

bool labelled_disk::has_partition(unsigned partition) const
{
    return partition < label->partition_count && label->partitions[partition].fstype != FSTYPE_UNUSED;
}

void labelled_disk::close(dev_t dev, int mode)
{
    mutex_guard held(open_lock);
    disk_mark_closed(this, disk_part(dev), mode);
    if (open_mask == 0 && !keep_label)
        label_valid = false;
}

bool labelled_disk::is_used_by_others(dev_t dev) const
{
    const uint32_t own = dev == DEV_NONE ? 0 : bit(disk_part(dev));
    // A partition has one bit however often it is open. With `dev` on partition 0, an open_mask of
    // 5 shows another user on partition 2; with a mask of 1, partition 0 must be open both as
    // block and as character device.
    return (open_mask & ~own) || (block_open_mask & char_open_mask & own);
}

bool labelled_disk::locate(buf* bp, daddr_t* block)
{
    const unsigned partition = disk_part(bp->b_dev);
    *block = bp->b_blkno;
    if (partition == DISK_RAW_PARTITION)
        return bounds_check_with_mediasize(bp, DEV_BSIZE, blocks()) > 0;
    // The partition's offset is in label sectors, while requests count in DEV_BSIZE blocks. With
    // 2048-byte sectors and 512-byte blocks, offset 100 moves block 3 to 403.
    if (bounds_check_with_label(this, bp, label_writable || labelling) <= 0)
        return false;

    // A label may claim more than there is.
    *block += daddr_t{label->partitions[partition].offset} * btodb(label->sector_size);
    if (uint64_t(*block) + howmany(bp->b_bcount, DEV_BSIZE) <= blocks())
        return true;
    bp->b_error = EINVAL;
    return false;
}

int labelled_disk::label_ioctl(dev_t dev, ioctl_word cmd, void* data)
{
    switch (cmd) {
    case DIOCSDINFO:
    case DIOCWDINFO: {
        // While this is set, locate() lets a write through to the label's own place, which
        // writedisklabel needs as it goes through the strategy routine. The scope's end clears it
        // on failure too.
        labelling = true;
        scope_exit done([this] { labelling = false; });
        {
            mutex_guard held(open_lock);
            TRY(setdisklabel(label, static_cast<disklabel*>(data), disk_partitions_in_use(this),
                             machine_label));
        }
        return cmd == DIOCWDINFO ? writedisklabel(disk_label_dev(dev), driver->strategy, label, machine_label)
                                 : 0;
    }
    case DIOCWLABEL:
        label_writable = *static_cast<int*>(data);
        return 0;
    case DIOCKEEPLABEL:
        keep_label = *static_cast<int*>(data);
        return 0;
    case DIOCGDEFAULTLABEL:
        default_label(static_cast<disklabel*>(data));
        return 0;
    default:
        return EPASSON;
    }
}

int labelled_disk::swap_size(dev_t dev)
{
    // An open made here is undone below, and a failing close makes the result -1 as well. The
    // label is looked at after the open, which may have read it.
    const bool must_open = !(open_mask & bit(disk_part(dev)));
    if (must_open && driver->open(dev, 0, S_IFBLK, curlwp) != 0)
        return -1;

    // Measured as the bounds check measures the partition, in the unit's own sectors.
    const disk_partition& partition = label->partitions[disk_part(dev)];
    const int size = partition.fstype == FSTYPE_SWAP
                         ? int(min<uint64_t>(uint64_t{partition.size} << block_shift, INT32_MAX))
                         : -1;
    return must_open && driver->close(dev, 0, S_IFBLK, curlwp) != 0 ? -1 : size;
}

bool disk_ioctl_changes_disk(ioctl_word cmd)
{
    for (ioctl_word changing : {DIOCSDINFO, DIOCWDINFO, DIOCWLABEL, DIOCKEEPLABEL, DIOCSYNCCACHE,
                                DIOCADDWEDGE, DIOCDELWEDGE, DIOCFINDWEDGES, DIOCDELIDLEWEDGES})
        if (cmd == changing)
            return true;
    return false;
}

void report_queue_strategy(const bufq* queue, void* data)
{
    auto* answer = static_cast<disk_queue_strategy*>(data);
    strlcpy(answer->name, bufq_getstrategyname(queue), sizeof(answer->name));
    answer->parameters_size = 0;
}
