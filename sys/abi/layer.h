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

inline constexpr char MOUNT_UMAP[] = "umap";
inline constexpr int VFS_UMAP = 10;

inline constexpr uint32_t UMAPFILEENTRIES = 64; // user pairs at most
inline constexpr uint32_t GMAPFILEENTRIES = 16; // group pairs at most

// Ids with no pair, in either direction.
inline constexpr uint32_t UMAP_UNMAPPED_USER = 32767;
inline constexpr uint32_t UMAP_UNMAPPED_GROUP = 65534;

// A pair is the id seen through the layer, then the id stored below.
struct umap_args {
    const char* target;
    uint32_t reserved[27];
    uint32_t nentries;  // user pairs
    uint32_t gnentries; // group pairs
    const uint32_t (*mapdata)[2];
    const uint32_t (*gmapdata)[2];
    uint32_t fsid; // 0: the system chooses
};
static_assert(sizeof(umap_args) == 132);
static_assert(__builtin_offsetof(umap_args, nentries) == 112);
static_assert(__builtin_offsetof(umap_args, mapdata) == 120);
static_assert(__builtin_offsetof(umap_args, fsid) == 128);
