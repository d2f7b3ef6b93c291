// The mount record of the process file system.
#pragma once

#include "abi/types.h"

inline constexpr char MOUNT_PROCFS[] = "procfs";

inline constexpr int PROCFS_ARGSVERSION = 1;
inline constexpr int32_t PROCFS_ARGS_LINUX = 0x1; // the Linux-format files, and names as thread ids

struct procfs_args {
    int32_t version;
    int32_t flags;
};
static_assert(sizeof(procfs_args) == 8);

// Below the sysctl node "vfs".
inline constexpr int VFS_PROCFS = 12;
