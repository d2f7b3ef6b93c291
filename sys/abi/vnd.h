// The file-backed disk: a regular file presented as a disk.
#pragma once

#include "abi/ioctl.h"

inline constexpr uint32_t VND_CONFIG_GEOMETRY = 0x001; // the request gives one
inline constexpr uint32_t VND_CONFIG_READONLY = 0x002;
inline constexpr uint32_t VND_CONFIG_FORCE = 0x004;      // unconfigure even when in use
inline constexpr uint32_t VND_CONFIG_FILE_IO = 0x008;    // never go straight to the file's blocks
inline constexpr uint32_t VND_CONFIG_COMPRESSED = 0x400; // not supported

struct vnd_geometry {
    uint32_t sector_size;
    uint32_t sectors_per_track;
    uint32_t tracks_per_cylinder;
    uint32_t cylinders; // 0: as many as fit
};
static_assert(sizeof(vnd_geometry) == 16);

// As earlier releases had it.
struct vnd_config_50 {
    const char* path;
    uint32_t flags;
    vnd_geometry geometry;
    uint32_t size_low; // out: bytes, cut to 32 bits
};
static_assert(sizeof(vnd_config_50) == 28);

struct vnd_config {
    const char* path;
    uint32_t flags;
    vnd_geometry geometry;
    uint32_t size_low;
    uint32_t reserved;
    uint64_t size; // out: bytes
};
static_assert(sizeof(vnd_config) == 40);

inline constexpr int32_t VND_OWN_UNIT = -1;

// Which file a unit presents; zeros if none.
struct vnd_unit_status {
    int32_t unit;
    uint32_t reserved;
    dev_t file_system;
    ino_t file_number;
};
static_assert(sizeof(vnd_unit_status) == 24);

inline constexpr auto VNDIOCCONFIG = ioctl_inout<vnd_config>('F', 0);
inline constexpr auto VNDIOCUNCONFIG = ioctl_in<vnd_config>('F', 1);
inline constexpr auto VNDIOCSTATUS = ioctl_inout<vnd_unit_status>('F', 3);
inline constexpr auto VNDIOCCONFIG_50 = ioctl_inout<vnd_config_50>('F', 0);
inline constexpr auto VNDIOCUNCONFIG_50 = ioctl_in<vnd_config_50>('F', 1);
