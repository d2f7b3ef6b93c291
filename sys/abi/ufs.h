// What programs see of the Fast File System and the memory file system.
#pragma once

#include "abi/types.h"

inline constexpr char MOUNT_FFS[] = "ffs";
inline constexpr char MOUNT_MFS[] = "mfs";

struct ufs_args {
    const char* fspec; // the block device; may be null in an update
};
static_assert(sizeof(ufs_args) == 4);

struct mfs_args {
    const char* fspec; // only a name to show
    uint32_t export_arguments[27];
    void* base; // the image, in the memory of the mounting process
    uint32_t size;
};
static_assert(sizeof(mfs_args) == 120);

// Further extattrctl commands of UFS1, where a file holds the values of each attribute.
inline constexpr int UFS_EXTATTR_CMD_ENABLE = 3;
inline constexpr int UFS_EXTATTR_CMD_DISABLE = 4;

// A record of a quota file of format 1. Usage must stay below a limit; a limit of 0 is none.
struct dqblk {
    struct amount {
        uint32_t hard_limit;
        uint32_t soft_limit;
        uint32_t usage;
    };
    amount amounts[2]; // by object type: 512-byte blocks, then files
    int32_t expiry[2]; // likewise; in the record of id 0, the grace periods
};
static_assert(sizeof(dqblk) == 32);

// Below the sysctl node "vfs",
inline constexpr int VFS_FFS = 1;
inline constexpr int VFS_MFS = 3;
// and below "vfs.ffs".
inline constexpr int FFS_CLUSTERREAD = 1;
inline constexpr int FFS_CLUSTERWRITE = 2;
inline constexpr int FFS_REALLOCBLKS = 3;
inline constexpr int FFS_LOG_CHANGEOPT = 5;
inline constexpr int FFS_EXTATTR_AUTOCREATE = 6;
