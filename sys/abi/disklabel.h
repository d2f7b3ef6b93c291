// The disk label: a disk's geometry and partitions, as stored in its first sector and as passed by ioctl.
#pragma once

#include "abi/types.h"

inline constexpr uint32_t DISKLABEL_MAGIC = 0x82564557;
inline constexpr uint32_t DISKLABEL_INVALID_MAGIC = 0xffffffff; // setting such a label drops the old one
inline constexpr uint32_t DISKLABEL_SIZE_OVERFLOW = 0xffffffff; // the disk is larger than a label can say

inline constexpr unsigned DISK_NPARTITIONS = 8;
inline constexpr unsigned DISK_SWAP_PARTITION = 1;
inline constexpr unsigned DISK_RAW_PARTITION = 2; // the whole disk; opens without a label

// Where the label lies on a disk.
inline constexpr unsigned LABELSECTOR = 0;
inline constexpr unsigned LABELOFFSET = 64;

enum : uint8_t {
    FSTYPE_UNUSED = 0,
    FSTYPE_SWAP = 1,
    FSTYPE_FFS = 7,
    FSTYPE_LFS = 9,
    FSTYPE_ISO9660 = 12,
    FSTYPE_RAID = 19,
    FSTYPE_UDF = 24,
};

enum : uint16_t {
    DISKTYPE_UNKNOWN = 0,
    DISKTYPE_SCSI = 4,
    DISKTYPE_CCD = 11,
    DISKTYPE_VND = 12,
    DISKTYPE_ATAPI = 13,
    DISKTYPE_RAID = 14,
};

inline constexpr uint32_t DISKLABEL_REMOVABLE = 0x01;
inline constexpr uint32_t DISKLABEL_MULTIMEDIA = 0x20; // the drive answers the recording requests

struct disk_partition {
    uint32_t size;   // in sectors
    uint32_t offset; // first sector
    union {
        uint32_t fragment_size;
        uint32_t session_start; // of an ISO 9660 partition: the last session's first sector
    };
    uint8_t fstype;
    uint8_t fragments_per_block;
    uint16_t cylinders_per_group;
};
static_assert(sizeof(disk_partition) == 16);

struct disklabel {
    uint32_t magic;
    uint16_t drive_type;
    uint16_t drive_subtype;
    char type_name[16]; // NUL-padded, not always terminated
    char pack_name[16];
    uint32_t sector_size;
    uint32_t sectors_per_track;
    uint32_t tracks_per_cylinder;
    uint32_t cylinders;
    uint32_t sectors_per_cylinder;
    uint32_t total_sectors;
    uint8_t reserved1[8];
    uint16_t rpm;
    uint16_t interleave;
    uint8_t reserved2[12];
    uint32_t flags;
    uint8_t reserved3[40];
    uint32_t magic2;
    uint16_t checksum; // makes the 16-bit words up to the last used partition XOR to 0
    uint16_t partition_count;
    uint32_t boot_area_size;
    uint32_t superblock_size;
    disk_partition partitions[DISK_NPARTITIONS];
    uint32_t padding;
};
static_assert(sizeof(disklabel) == 280);
