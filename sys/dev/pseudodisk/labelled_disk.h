// What the concatenated and the file-backed disk share: a disk record whose label and partitions they keep
// themselves. The driver serialises the calls that change something.
#pragma once

#include "arch/mips/param.h"
#include "kern/device/disk.h"

inline constexpr int PRI_BLOCK_IO = 123; // of threads that carry requests

struct labelled_disk : disk {
    const char* type_name;
    uint16_t drive_type;
    bool label_valid;
    bool keep_label;     // beyond the last close
    bool label_writable; // through a partition
    bool labelling;

    uint64_t blocks() const { return geometry.total_sectors * btodb(geometry.sector_size); }

    void default_label(disklabel* to) const;

    // Returns null, or the reason why there is no label; the default one is in place then.
    const char* read_label(dev_t dev);

    bool has_partition(unsigned partition) const;
    void close(dev_t dev, int mode);

    // Whether anybody but the caller, who has `dev` open once, is using the disk.
    bool is_used_by_others(dev_t dev) const;

    // Cuts a request to its partition and finds its first block on the disk. False: complete it as it is.
    bool locate(buf* bp, daddr_t* block);

    // The requests that concern the label; EPASSON for others.
    [[nodiscard]] int label_ioctl(dev_t dev, ioctl_word cmd, void* data);

    // The size of a swap partition in blocks, or -1. Opens it for the purpose if need be.
    int swap_size(dev_t dev);
};

// The requests that these disks allow only through a descriptor open for writing.
bool disk_ioctl_changes_disk(ioctl_word cmd);

void report_queue_strategy(const struct bufq* queue, void* data);
