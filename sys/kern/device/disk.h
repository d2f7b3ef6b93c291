// The disk record that every disk driver embeds, its label, and the checks and requests they all share.
//
// Life cycle: disk_init, disk_attach, use, disk_begindetach, disk_detach, disk_destroy. Drivers count each
// request three times, under their own I/O lock: disk_wait when it is queued, disk_busy when it is started
// and disk_unbusy when it is done. Block numbers are in 512-byte units, label values in sectors.
#pragma once

#include "abi/disk.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/sync/mutex.h"

struct dkwedge;
struct iostat;
struct vnode;

constexpr int disk_unit(dev_t dev) { return minor(dev) / DISK_NPARTITIONS; }

constexpr unsigned disk_part(dev_t dev) { return minor(dev) % DISK_NPARTITIONS; }

constexpr dev_t disk_makedev(int major, int unit, unsigned partition)
{
    return makedev(major, unit * DISK_NPARTITIONS + partition);
}

// The raw partition of the same disk, through which the label is read and written.
constexpr dev_t disk_label_dev(dev_t dev)
{
    return disk_makedev(major(dev), disk_unit(dev), DISK_RAW_PARTITION);
}

int disklabel_dev_unit(dev_t dev);

struct disk_geometry {
    uint64_t total_sectors;
    uint32_t sector_size;
    uint32_t sectors_per_track;
    uint32_t tracks_per_cylinder;
    uint32_t cylinders;
};

// The platform's addition to the label; it has no use for one.
struct cpu_disklabel {
    int unused;
};

// How the shared code calls back into a driver. Only `strategy` is required.
struct dkdriver {
    dev_strategy_fn strategy = nullptr;
    void (*minphys)(buf* bp) = nullptr;
    dev_open_fn open = nullptr;
    dev_open_fn close = nullptr;
    int (*diskstart)(device_t dev, buf* bp) = nullptr; // EAGAIN or ENOMEM: try again later
    void (*iosize)(device_t dev, int* bytes) = nullptr;
    int (*dumpblocks)(device_t dev, void* address, daddr_t sector, int count) = nullptr;
    int (*lastclose)(device_t dev) = nullptr;
    int (*discard)(device_t dev, off_t position, off_t length) = nullptr;
    dev_open_fn firstopen = nullptr;
    void (*label)(device_t dev, disklabel* label) = nullptr; // adjusts a default label
};

struct disk {
    const char* name; // the driver's string
    prop_dictionary* info;
    disk_geometry geometry;

    // Bit n: partition n is open.
    uint32_t block_open_mask;
    uint32_t char_open_mask;
    uint32_t open_mask;

    int block_shift; // sectors to 512-byte blocks
    int byte_shift;  // sectors to bytes
    iostat* stats;
    const dkdriver* driver;

    mutex raw_lock; // taken before open_lock; guards the two below
    unsigned raw_opens;
    vnode* raw_vnode; // the raw partition, while wedges hold it open

    mutex open_lock; // guards the masks, the info, the wedges and the label
    unsigned wedge_count;
    dkwedge* wedges;

    daddr_t label_sector;
    disklabel* label;
    cpu_disklabel* machine_label;
};

void disk_init(disk* dk, const char* name, const dkdriver* driver);
void disk_attach(disk* dk);
[[nodiscard]] int disk_begindetach(disk* dk, int (*lastclose)(device_t), device_t dev, int flags);
void disk_detach(disk* dk);
void disk_destroy(disk* dk);
void disk_rename(disk* dk, const char* name);
disk* disk_find(const char* name);

// With open_lock held: records that a partition was opened or closed through a node of that mode.
void disk_mark_open(disk* dk, unsigned partition, int mode);
void disk_mark_closed(disk* dk, unsigned partition, int mode);

void disk_wait(disk* dk);
void disk_busy(disk* dk);
void disk_unbusy(disk* dk, long bytes, bool read);
bool disk_isbusy(disk* dk);

// Describes a failed transfer, without ending the line. `blocks_done` is negative when not known.
inline constexpr int DISKERR_PRINTF = -1; // in place of a log priority
void diskerr(const buf* bp, const char* driver, const char* what, int priority, int blocks_done,
             const disklabel* label);

// Completes the geometry and rebuilds the "disk-info" dictionary. `type` must live as long as the disk.
void disk_set_info(device_t dev, disk* dk, const char* type);

// Returns EPASSON for a request that is the driver's to answer.
[[nodiscard]] int disk_ioctl(disk* dk, dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l);

// Labels

// 0 for a valid label. The caller has checked the number of partitions.
uint16_t dkcksum(const disklabel* label);
uint16_t dkcksum_sized(const disklabel* label, size_t partition_count);
void disklabel_seal(disklabel* label); // stores the checksum

[[nodiscard]] int setdisklabel(disklabel* current, disklabel* wanted, uint32_t open_mask,
                               cpu_disklabel* machine_label);
// With open_lock held: the partitions that a new label must leave where they are, because a file system, a
// swap area or a program is using them. The raw partition's transfers are bounded by the medium, not by its
// entry, so it is free to change.
uint32_t disk_partitions_in_use(const disk* dk);
[[nodiscard]] int disk_read_sectors(dev_strategy_fn strategy, const disklabel* label, buf* bp,
                                    unsigned sector, int count);
const char* convertdisklabel(disklabel* label, dev_strategy_fn strategy, buf* bp, uint32_t total_sectors);

// Supplied by the platform. readdisklabel() returns null, or the reason why there is no label.
const char* readdisklabel(dev_t dev, dev_strategy_fn strategy, disklabel* label,
                          cpu_disklabel* machine_label);
[[nodiscard]] int writedisklabel(dev_t dev, dev_strategy_fn strategy, disklabel* label,
                                 cpu_disklabel* machine_label);

// A result above 0: go on, with the byte count cut to fit. Otherwise complete the buffer as it is: it either
// carries an error or starts exactly at the end.
int bounds_check_with_label(disk* dk, buf* bp, bool label_writable);
int bounds_check_with_mediasize(buf* bp, int sector_size, uint64_t media_sectors);

// Disks as seen through their vnodes

vnode* opendisk(device_t dev); // the raw partition, open for reading and locked; or null
[[nodiscard]] int getdisksize(vnode* vp, uint64_t* sectors, unsigned* sector_size);
[[nodiscard]] int getdiskinfo(vnode* vp, wedge_info* info);
