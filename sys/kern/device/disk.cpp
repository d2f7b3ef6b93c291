// The disk record, and the requests that depend on nothing else.
#include "kern/device/disk.h"

#include "abi/stat.h"
#include "arch/mips/intr.h"
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/device/iostat.h"
#include "kern/device/wedge.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "libprop/proplib.h"

// Keeps the record that a disk driver embeds: its locks, open partitions, geometry, label and
// statistics, and answers the ioctls that need nothing from the driver. disk_init() sets the
// fields and locks, and disk_attach() then allocates the labels and the statistics that the busy
// counters and disk_find() work through. disk_set_info() completes the geometry and publishes it
// as a dictionary, which disk_ioctl() later copies out. Requests it does not know come back as
// EPASSON for the driver to handle.
void disk_init(disk* dk, const char* name, const dkdriver* driver)
{
    mutex_init(&dk->raw_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&dk->open_lock, MUTEX_DEFAULT, IPL_NONE);
    dk->wedge_count = 0;
    dk->wedges = {};
    dk->label_sector = 0;
    dk->block_shift = 0;
    dk->byte_shift = DEV_BSHIFT;
    dk->name = name;
    dk->driver = driver;
}

void disk_attach(disk* dk)
{
    dk->label = kmem_new<disklabel>();
    dk->machine_label = kmem_new<cpu_disklabel>();
    dk->stats = iostat_alloc(IOSTAT_DISK, dk, dk->name);
}

// Open partitions block the detach with EBUSY unless it is forced, and then lastclose decides the
// result. It runs with open_lock held, so it must not take that lock itself.
int disk_begindetach(disk* dk, int (*lastclose)(device_t), device_t dev, int flags)
{
    mutex_guard held(dk->open_lock);
    if (!dk->open_mask)
        return 0;
    if (!(flags & CFDETACH_FORCE))
        return EBUSY;
    return lastclose ? lastclose(dev) : 0;
}

void disk_detach(disk* dk)
{
    // The pointers are cleared as their objects go, so a later request for the label gets EBUSY
    // and one for the dictionary gets ENOTSUP.
    iostat_free(std::exchange(dk->stats, nullptr));
    if (prop_dictionary* info = std::exchange(dk->info, nullptr))
        prop_object_release(info);
    kmem_delete(std::exchange(dk->label, nullptr));
    kmem_delete(std::exchange(dk->machine_label, nullptr));
}

void disk_destroy(disk* dk)
{
    mutex_destroy(&dk->open_lock);
    mutex_destroy(&dk->raw_lock);
}

// Both names must change together, because disk_find() searches the statistics records. The
// pointer is kept, not the text, so the new string has to outlive its use here.
void disk_rename(disk* dk, const char* name)
{
    dk->name = name;
    iostat_rename(dk->stats, name);
}

disk* disk_find(const char* name)
{
    const iostat* stats = iostat_find(name);
    return stats ? static_cast<disk*>(iostat_owner(stats, IOSTAT_DISK)) : nullptr;
}

static uint32_t& open_mask_for(disk* dk, int mode)
{
    // Whatever is not S_IFCHR counts as the block node.
    return mode == S_IFCHR ? dk->char_open_mask : dk->block_open_mask;
}

void disk_mark_open(disk* dk, unsigned partition, int mode)
{
    open_mask_for(dk, mode) |= bit(partition);
    dk->open_mask = dk->char_open_mask | dk->block_open_mask;
}

void disk_mark_closed(disk* dk, unsigned partition, int mode)
{
    open_mask_for(dk, mode) &= ~bit(partition);
    // Rebuilt from both masks, because the partition may still be open through the other node. If
    // partition 2 is open both ways and the character side closes, the block mask keeps 0x4 and so
    // does open_mask.
    dk->open_mask = dk->char_open_mask | dk->block_open_mask;
}

// These four need the statistics record, so they may be used only between disk_attach() and
// disk_detach().
void disk_wait(disk* dk) { iostat_wait(dk->stats); }
void disk_busy(disk* dk) { iostat_busy(dk->stats); }
void disk_unbusy(disk* dk, long bytes, bool read) { iostat_unbusy(dk->stats, bytes, read); }
bool disk_isbusy(disk* dk) { return iostat_isbusy(dk->stats); }

void diskerr(const buf* bp, const char* driver, const char* what, int priority, int blocks_done,
             const disklabel* label)
{
    const print_function print = priority == DISKERR_PRINTF ? printf : addlog;
    // Starts a log entry at the wanted priority, which the addlog() calls below then continue.
    if (priority != DISKERR_PRINTF)
        log(priority, "%s", "");

    const int unit = disk_unit(bp->b_dev);
    const unsigned partition = disk_part(bp->b_dev);
    print("%s%d%c: %s %sing fsbn ", driver, unit, 'a' + partition, what,
          bp->b_flags & B_READ ? "read" : "writ");

    daddr_t block = bp->b_blkno;
    if (bp->b_bcount <= DEV_BSIZE) {
        print("%lld", block);
    } else {
        // A transfer of 4096 bytes at block 100 that failed after 3 blocks prints "103 of
        // 100-107". With the count unknown, just the range appears.
        if (blocks_done >= 0) {
            block += blocks_done;
            print("%lld of ", block);
        }
        print("%lld-%lld", bp->b_blkno, bp->b_blkno + btodb(bp->b_bcount - 1));
    }

    // These values are divisors below, so a label with a zero in either gets no cylinder details.
    if (!label || !label->sectors_per_cylinder || !label->sectors_per_track)
        return;
    // The failing sector of a longer transfer is not known here, so a position would mislead.
    if (blocks_done < 0 && uint32_t(bp->b_bcount) > label->sector_size)
        return;
    block += label->partitions[partition].offset;
    // With 1008 sectors per cylinder and 63 per track, block 1100 is cylinder 1 with 92 left over,
    // which is track 1, sector 29.
    const daddr_t in_cylinder = block % label->sectors_per_cylinder;
    print(" (%s%d bn %lld; cn %lld", driver, unit, block, block / label->sectors_per_cylinder);
    print(" tn %lld sn %lld)", in_cylinder / label->sectors_per_track,
          in_cylinder % label->sectors_per_track);
}

static void complete_geometry(disk* dk)
{
    disk_geometry& geometry = dk->geometry;
    if (!geometry.sector_size)
        geometry.sector_size = DEV_BSIZE;
    // ffs() finds the lowest set bit, so the shifts are exact for powers of two: 2048 gives a byte
    // shift of 11 and a block shift of 2. Below 512 bytes btodb() yields 0, and max() keeps the
    // shift from becoming -1.
    dk->byte_shift = ffs(geometry.sector_size) - 1;
    dk->block_shift = max(ffs(btodb(geometry.sector_size)) - 1, 0);

    // Widened before multiplying, so the product is formed in 64 bits. Whichever of total and
    // cylinders is missing is derived from the other: 1000000 sectors at 1008 per cylinder give
    // 992, rounded down.
    const uint64_t per_cylinder = uint64_t{geometry.sectors_per_track} * geometry.tracks_per_cylinder;
    if (!geometry.total_sectors)
        geometry.total_sectors = per_cylinder * geometry.cylinders;
    if (!geometry.cylinders && per_cylinder)
        geometry.cylinders = geometry.total_sectors / per_cylinder;
}

static prop_dictionary* describe_geometry(const disk_geometry& geometry)
{
    prop_dictionary* dict = prop_dictionary_create();
    prop_dictionary_set_uint64(dict, "sectors-per-unit", geometry.total_sectors);
    prop_dictionary_set_uint32(dict, "sector-size", geometry.sector_size);
    // A zero means the value is not known, and the key is then left out.
    if (geometry.sectors_per_track)
        prop_dictionary_set_uint16(dict, "sectors-per-track", geometry.sectors_per_track);
    if (geometry.tracks_per_cylinder)
        prop_dictionary_set_uint16(dict, "tracks-per-cylinder", geometry.tracks_per_cylinder);
    if (geometry.cylinders)
        prop_dictionary_set_uint64(dict, "cylinders-per-unit", geometry.cylinders);
    return dict;
}

void disk_set_info(device_t dev, disk* dk, const char* type)
{
    complete_geometry(dk);

    prop_dictionary* info = prop_dictionary_create();
    prop_dictionary_set_and_rel(info, "geometry", describe_geometry(dk->geometry));
    if (type)
        prop_dictionary_set_string_nocopy(info, "type", type);

    // Takes over the old dictionary's reference and drops it on return, once the new one is in
    // place.
    const prop_ref previous(std::exchange(dk->info, info));
    if (dev)
        prop_dictionary_set(device_properties(dev), "disk-info", info);
}

static int copy_out_info(disk* dk, ioctl_word cmd, void* data)
{
    prop_ref<prop_dictionary> info;
    {
        mutex_guard held(dk->open_lock);
        if (!dk->info)
            return ENOTSUP;
        // The extra reference keeps the dictionary alive after the lock is dropped, so the copy to
        // the caller runs unlocked even if dk->info is replaced meanwhile.
        prop_object_retain(dk->info);
        info.reset(dk->info);
    }
    return prop_dictionary_copyout_ioctl(static_cast<prop_ioctl_ref*>(data), cmd, info);
}

static int get_partition_info(const disk* dk, unsigned number, partition_info* info)
{
    *info = {.sector_size = dk->geometry.sector_size,
             .block_size = max<uint32_t>(dk->geometry.sector_size, BLKDEV_IOSIZE)};
    // Answered from the geometry, so the raw partition can be queried on a disk without a label.
    if (number == DISK_RAW_PARTITION) {
        info->size = dk->geometry.total_sectors;
        return 0;
    }
    if (!dk->label)
        return EBUSY;

    const disk_partition& partition = dk->label->partitions[number];
    info->offset = partition.offset;
    info->size = partition.size;
    info->fstype = partition.fstype;
    info->fragments_per_block = partition.fragments_per_block;
    info->cylinders_per_group = partition.cylinders_per_group;
    info->fragment_size = partition.fragment_size;
    // A file system's own block size replaces the default: fragments of 2048 bytes, 8 to a block,
    // give 16384.
    if (partition.fstype == FSTYPE_FFS && partition.fragment_size && partition.fragments_per_block)
        info->block_size = partition.fragment_size * partition.fragments_per_block;
    return 0;
}

static int change_wedges(disk* dk, ioctl_word cmd, void* data)
{
    if (cmd == DIOCFINDWEDGES) {
        dkwedge_discover(dk);
        return 0;
    }
    if (cmd == DIOCDELIDLEWEDGES) {
        dkwedge_delidle(dk);
        return 0;
    }
    auto* info = static_cast<wedge_info*>(data);
    // Overwrites the parent named by the caller, so a request can add or delete wedges only under
    // the disk it was sent to.
    strlcpy(info->parent, dk->name, sizeof(info->parent));
    return cmd == DIOCADDWEDGE ? dkwedge_add(info) : dkwedge_del(info);
}

int disk_ioctl(disk* dk, dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    // These requests concern the whole disk and need no partition, so they are answered even when
    // `dev` is DEV_NONE.
    switch (cmd) {
    case DIOCGINFODICT:
        return copy_out_info(dk, cmd, data);
    case DIOCGMEDIABYTES:
        *static_cast<int64_t*>(data) = dk->geometry.total_sectors * dk->geometry.sector_size;
        return 0;
    case DIOCGSECSIZE:
        *static_cast<uint32_t*>(data) = dk->geometry.sector_size;
        return 0;
    }
    if (dev == DEV_NONE)
        return EPASSON;

    switch (cmd) {
    case DIOCGDINFO:
        if (!dk->label)
            return EBUSY;
        *static_cast<disklabel*>(data) = *dk->label;
        return 0;
    case DIOCGPARTITION:
        return get_partition_info(dk, disk_part(dev), static_cast<partition_info*>(data));
    case DIOCFINDWEDGES:
    case DIOCDELIDLEWEDGES:
    case DIOCADDWEDGE:
    case DIOCDELWEDGE:
        // Changing wedges needs a descriptor open for writing, while listing them does not.
        return flags & FWRITE ? change_wedges(dk, cmd, data) : EBADF;
    case DIOCLISTWEDGES:
        return dkwedge_list(dk, static_cast<wedge_list*>(data), l);
    default:
        return EPASSON;
    }
}
