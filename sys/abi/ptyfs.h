// What programs see of the pseudo-terminal file system: its mount record.
#pragma once

#include "abi/types.h"

inline constexpr char MOUNT_PTYFS[] = "ptyfs";

// Version 1 records end before `flags`.
inline constexpr int PTYFS_ARGSVERSION = 2;

struct ptyfs_args {
    int32_t version;
    uint32_t gid;  // of the slaves that are granted
    uint32_t mode; // likewise
    int32_t flags;
};
static_assert(sizeof(ptyfs_args) == 16);
inline constexpr size_t PTYFS_ARGS_V1_SIZE = __builtin_offsetof(ptyfs_args, flags);
static_assert(PTYFS_ARGS_V1_SIZE == 12);

// Below the sysctl node "vfs".
inline constexpr int VFS_PTYFS = 23;
