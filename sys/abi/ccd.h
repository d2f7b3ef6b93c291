// The concatenated disk: several disks as one, end to end or in stripes. Blocks are of 512 bytes.
#pragma once

#include "abi/ioctl.h"

// Only the first two may be asked for.
inline constexpr uint32_t CCD_F_UNIFORM = 0x002; // use as much of each component as the smallest has
inline constexpr uint32_t CCD_F_NOLABEL = 0x004; // ignore a label on the disk
inline constexpr uint32_t CCD_F_CONFIGURED = 0x010;
inline constexpr uint32_t CCD_F_LABEL_WRITABLE = 0x020;
inline constexpr uint32_t CCD_F_LABELLING = 0x040;
inline constexpr uint32_t CCD_F_KEEP_LABEL = 0x080;
inline constexpr uint32_t CCD_F_LABEL_VALID = 0x100;

inline constexpr unsigned CCD_MAX_COMPONENTS = 65536;

struct ccd_config {
    const char* const* paths; // of the components' block devices
    uint32_t component_count;
    int32_t interleave; // in blocks; 0 concatenates
    uint32_t flags;
    int32_t unit; // out
    uint32_t reserved;
    uint64_t size; // out
};
static_assert(sizeof(ccd_config) == 32);

inline constexpr auto CCDIOCCONFIG = ioctl_inout<ccd_config>('F', 16);
inline constexpr auto CCDIOCUNCONFIG = ioctl_in<ccd_config>('F', 17);

// kern.ccd.info, given a unit's number as the new value.
struct ccd_unit_info {
    int32_t interleave;
    uint32_t component_count;
    uint64_t size;
    uint32_t flags;
    uint32_t reserved;
};
static_assert(sizeof(ccd_unit_info) == 24);
