// The requests that disks answer, and the I/O statistics of hw.iostats.
#pragma once

#include "abi/disklabel.h"
#include "abi/ioctl.h"
#include "abi/types.h"

struct partition_info {
    uint64_t offset; // first sector
    uint64_t size;   // in sectors
    uint32_t sector_size;
    uint32_t block_size;
    uint8_t fstype;
    uint8_t fragments_per_block;
    uint16_t cylinders_per_group;
    uint32_t fragment_size;
};

// A wedge: a named slice of a parent disk.
struct wedge_info {
    char device_name[16];
    char name[128];
    char parent[16];
    int64_t offset; // in the parent's sectors
    uint64_t size;
    char partition_type[32];
};

struct wedge_list {
    uint32_t buffer; // user address of an array of wedge_info
    uint32_t buffer_size;
    uint32_t wedge_count;
    uint32_t copied_count;
};

struct disk_queue_strategy {
    char name[32];
    uint32_t parameters; // user address; no strategy takes any
    uint32_t parameters_size;
};

struct disk_sector_alignment {
    uint32_t first_aligned;
    uint32_t alignment;
};
static_assert(sizeof(disk_sector_alignment) == 8);

// DIOCGCACHEFLAGS and DIOCSCACHEFLAGS
inline constexpr int DISK_CACHE_READ = 0x1;
inline constexpr int DISK_CACHE_WRITE = 0x2;
inline constexpr int DISK_CACHE_READ_CHANGEABLE = 0x100;
inline constexpr int DISK_CACHE_WRITE_CHANGEABLE = 0x200;
inline constexpr int DISK_CACHE_SAVE = 0x10000; // the setting can, or shall, outlast a power cycle
inline constexpr int DISK_CACHE_FUA = 0x20000;  // forced unit access
inline constexpr int DISK_CACHE_DPO = 0x40000;  // disable page out

inline constexpr auto DIOCGDINFO = ioctl_out<disklabel>('d', 101);
inline constexpr auto DIOCSDINFO = ioctl_in<disklabel>('d', 102); // in memory only
inline constexpr auto DIOCWDINFO = ioctl_in<disklabel>('d', 103); // on the disk as well
// Marked "in" although it answers: only the kernel's own callers get the record back.
inline constexpr auto DIOCGPARTITION = ioctl_in<partition_info>('d', 104);
inline constexpr auto DIOCWLABEL = ioctl_in<int>('d', 109); // allow writes over the label
inline constexpr auto DIOCEJECT_OLD = ioctl_void('d', 112);
inline constexpr auto DIOCEJECT = ioctl_in<int>('d', 112); // non-zero: even when in use
inline constexpr auto DIOCLOCK = ioctl_in<int>('d', 113);
inline constexpr auto DIOCGDEFAULTLABEL = ioctl_out<disklabel>('d', 114);
inline constexpr auto DIOCGCACHEFLAGS = ioctl_out<int>('d', 116);
inline constexpr auto DIOCSCACHEFLAGS = ioctl_in<int>('d', 117);
inline constexpr auto DIOCSYNCCACHE = ioctl_in<int>('d', 118); // non-zero: even when nothing was written
inline constexpr auto DIOCKEEPLABEL = ioctl_in<int>('d', 119);
inline constexpr auto DIOCADDWEDGE = ioctl_inout<wedge_info>('d', 121);
inline constexpr auto DIOCGWEDGEINFO = ioctl_out<wedge_info>('d', 122);
inline constexpr auto DIOCDELWEDGE = ioctl_in<wedge_info>('d', 123);
inline constexpr auto DIOCLISTWEDGES = ioctl_inout<wedge_list>('d', 124);
inline constexpr auto DIOCGQUEUESTRAT = ioctl_out<disk_queue_strategy>('d', 125);
inline constexpr auto DIOCSQUEUESTRAT = ioctl_in<disk_queue_strategy>('d', 126);
inline constexpr auto DIOCGINFODICT = ioctl_out<uint32_t[2]>('d', 127); // a property-list reference
inline constexpr auto DIOCTESTREADY = ioctl_out<int>('d', 128);
inline constexpr auto DIOCFINDWEDGES = ioctl_out<int>('d', 131);
inline constexpr auto DIOCGMEDIABYTES = ioctl_out<int64_t>('d', 132);
inline constexpr auto DIOCGSECSIZE = ioctl_out<uint32_t>('d', 133);
inline constexpr auto DIOCDELIDLEWEDGES = ioctl_out<int>('d', 134);
inline constexpr auto DIOCGSECTORALIGN = ioctl_out<disk_sector_alignment>('d', 135);

static_assert(DIOCGDINFO == 0x41186465 && DIOCGPARTITION == 0x80206468 && DIOCADDWEDGE == 0xc0d06479);
static_assert(DIOCLISTWEDGES == 0xc010647c && DIOCGQUEUESTRAT == 0x4028647d && DIOCGINFODICT == 0x4008647f);

struct iostat_report_time {
    uint32_t seconds;
    uint32_t microseconds;
};
static_assert(sizeof(iostat_report_time) == 8);

// One element of hw.iostats.
struct iostat_report {
    char name[16];
    int32_t busy;
    int32_t padding;
    uint64_t transfers;
    uint64_t seeks;
    uint64_t bytes;
    iostat_report_time attach_time;
    iostat_report_time busy_stamp;
    iostat_report_time busy_time;
    uint64_t read_transfers;
    uint64_t read_bytes;
    uint64_t write_transfers;
    uint64_t write_bytes;
    iostat_report_time wait_time;
    iostat_report_time wait_sum;
    iostat_report_time busy_sum;
};
static_assert(sizeof(iostat_report) == 128);
