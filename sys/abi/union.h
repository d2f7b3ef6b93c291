// What programs see of the union file system: its name and mount record.
#pragma once

#include "abi/types.h"

inline constexpr char MOUNT_UNION[] = "union";

// Below the sysctl node "vfs".
inline constexpr int VFS_UNION = 15;

// union_args::mntflags: which tree takes the changes.
inline constexpr uint32_t UNMNT_ABOVE = 0x1;   // the target, over the tree at the mount point
inline constexpr uint32_t UNMNT_BELOW = 0x2;   // the tree at the mount point, over the target
inline constexpr uint32_t UNMNT_REPLACE = 0x3; // the target alone; the tree at the mount point is hidden
inline constexpr uint32_t UNMNT_OPMASK = 0x3;

struct union_args {
    const char* target; // the directory merged with the mount point
    uint32_t mntflags;
};
static_assert(sizeof(union_args) == 8);
