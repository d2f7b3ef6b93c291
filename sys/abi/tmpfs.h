// What programs see of the memory file system: its mount record.
#pragma once

#include "abi/types.h"

inline constexpr char MOUNT_TMPFS[] = "tmpfs";

inline constexpr int TMPFS_ARGS_VERSION = 1;

// A size limit below one page asks for no limit, and a node limit below TMPFS_NODES_MIN for the default.
inline constexpr int64_t TMPFS_SIZE_MIN = 4096;
inline constexpr uint64_t TMPFS_NODES_MIN = 4;

struct tmpfs_args {
    int32_t ta_version;
    int32_t ta_pad0;
    uint64_t ta_nodes_max;
    int64_t ta_size_max; // bytes; -1 in an answer: no limit
    uint32_t ta_root_uid;
    uint32_t ta_root_gid;
    uint32_t ta_root_mode;
    int32_t ta_pad1;
};
static_assert(sizeof(tmpfs_args) == 40);
static_assert(__builtin_offsetof(tmpfs_args, ta_nodes_max) == 8);
static_assert(__builtin_offsetof(tmpfs_args, ta_size_max) == 16);
static_assert(__builtin_offsetof(tmpfs_args, ta_root_uid) == 24);
static_assert(__builtin_offsetof(tmpfs_args, ta_root_mode) == 32);
