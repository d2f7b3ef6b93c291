// What programs see of the ISO 9660 file system: its mount record and settings.
#pragma once

#include "abi/types.h"

inline constexpr char MOUNT_CD9660[] = "cd9660";

// cd9660_args::flags
inline constexpr int32_t CD9660MNT_NO_RR = 0x01;       // ignore Rock Ridge
inline constexpr int32_t CD9660MNT_VERSIONS = 0x02;    // names keep their version suffix
inline constexpr int32_t CD9660MNT_EXTATTR = 0x04;     // attributes from extended attribute records
inline constexpr int32_t CD9660MNT_NO_JOLIET = 0x08;   // ignore Joliet
inline constexpr int32_t CD9660MNT_NO_CASEFOLD = 0x10; // plain names keep their case
inline constexpr int32_t CD9660MNT_RR_CASEFOLD = 0x20; // Rock Ridge names compare without case

struct cd9660_args {
    const char* fspec; // the block device; null in an answer
    uint32_t reserved[27];
    int32_t flags;
};
static_assert(sizeof(cd9660_args) == 116);
static_assert(__builtin_offsetof(cd9660_args, flags) == 112);

// Below the sysctl node "vfs", and below that.
inline constexpr int VFS_CD9660 = 14;
inline constexpr int CD9660_UTF8_JOLIET = 1;
