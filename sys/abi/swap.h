// swapctl(): its commands and the record that describes a swap device.
#pragma once

#include "abi/types.h"

inline constexpr int SWCTL_ON = 1;         // path (null: the root device), priority
inline constexpr int SWCTL_OFF = 2;        // path
inline constexpr int SWCTL_COUNT = 3;      // returns the number of devices
inline constexpr int SWCTL_STATS13 = 4;    // SWCTL_STATS with an old record
inline constexpr int SWCTL_PRIO = 5;       // path, priority
inline constexpr int SWCTL_STATS50 = 6;    // SWCTL_STATS with an old record
inline constexpr int SWCTL_DUMPDEV = 7;    // path
inline constexpr int SWCTL_GETDUMPDEV = 8; // where to store a dev_t
inline constexpr int SWCTL_DUMPOFF = 9;
inline constexpr int SWCTL_STATS = 10; // array of swap_stat_entry, its length

inline constexpr int SWF_INUSE = 0x1;
inline constexpr int SWF_ENABLE = 0x2; // slots may be allocated
inline constexpr int SWF_BUSY = 0x4;   // requests for a swap file are being started
inline constexpr int SWF_FAKE = 0x8;   // still being added

inline constexpr size_t SWAP_PATH_SIZE = 1025;

struct swap_stat_entry {
    dev_t dev;
    int32_t flags;
    int32_t blocks;        // of 512 bytes
    int32_t blocks_in_use; // likewise
    int32_t priority;      // lower values are used first
    char path[SWAP_PATH_SIZE];
};
static_assert(sizeof(swap_stat_entry) == 1056);
