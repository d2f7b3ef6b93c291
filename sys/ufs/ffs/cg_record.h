// A cylinder group's record as it lies on the disk; the maps follow it at the offsets it gives.
#pragma once

#include "ufs/ffs/fs.h"

inline constexpr int32_t CG_MAGIC = 0x090255;

// The maps follow, at byte offsets from the start of the record.
struct cg {
    int32_t cg_link;
    int32_t cg_magic;
    int32_t cg_old_time;
    uint32_t cg_index;
    int16_t cg_old_ncyl, cg_old_inoblks;
    int32_t cg_nfrags;
    csum cg_counts;
    uint32_t cg_blkrotor, cg_fragrotor, cg_inorotor; // where the last searches ended
    int32_t cg_fragruns[FS_MAX_FRAG];         // free runs of each length, in blocks that are partly used
    uint32_t cg_old_cyltotoff, cg_old_posoff; // free blocks by cylinder, and by rotational position
    uint32_t cg_inomapoff, cg_fragmapoff, cg_mapendoff;
    uint32_t cg_clsumoff, cg_clmapoff, cg_clmapblks; // free clusters by length; the map of free blocks
    uint32_t cg_ninodes;
    uint32_t cg_initinodes; // UFS2 initialises inode blocks as they are needed
    int32_t cg_spare32[3];
    int64_t cg_time;
    int64_t cg_spare64[3];
};
static_assert(sizeof(cg) == 168);

// The oldest layout shares the fields up to cg_fragruns, and has its tables at fixed places.
struct old_cg {
    static constexpr int CYLINDERS = 32, POSITIONS = 8;

    char shared[offsetof(cg, cg_old_cyltotoff)];
    int32_t cylinder_totals[CYLINDERS];
    int16_t positions[CYLINDERS][POSITIONS];
    uint8_t inode_map[256];
    int32_t magic; // the fragment map follows
};
static_assert(offsetof(old_cg, inode_map) == 724 && sizeof(old_cg) == 984);
