// What programs see of the stacked file systems that show another tree: their names and mount record.
#pragma once

#include "abi/types.h"

inline constexpr char MOUNT_NULL[] = "null";
inline constexpr char MOUNT_OVERLAY[] = "overlay";

// Below the sysctl node "vfs".
inline constexpr int VFS_NULL = 9;

struct layer_args {
    const char* target; // the tree to show; for an overlay only the name it is mounted from
    uint32_t reserved[27];
};
static_assert(sizeof(layer_args) == 112);
static_assert(__builtin_offsetof(layer_args, reserved) == 4);
