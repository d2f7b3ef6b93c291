// What the allocators of blocks and of inodes share.
#pragma once

#include "ufs/ffs/cg.h"

// A group that cannot be read is passed over like a full one, but a search that finds nothing elsewhere
// answers with the first such error: a failing disk is not a full one.
inline void ffs_keep_first_error(int& kept, int error)
{
    if (kept == 0)
        kept = error;
}

// Offers groups to `try_group(group, is_first)` until it gives a result other than 0: the preferred one,
// then ever more distant ones, which gets out of a full region quickly, and at last all.
template <typename TryGroup>
auto ffs_hashalloc(const fs* fs, uint32_t preferred, TryGroup try_group)
{
    auto result = try_group(preferred, true);
    for (uint32_t step = 1, group = preferred; !result && step < fs->fs_ncg; step *= 2)
        result = try_group(group = (group + step) % fs->fs_ncg, false);
    for (uint32_t step = 2; !result && step < fs->fs_ncg; step++)
        result = try_group((preferred + step) % fs->fs_ncg, false);
    return result;
}

// The first group from `start` on, wrapping round, that is wanted; or -1.
template <typename Wanted>
int ffs_find_group(const fs* fs, uint32_t start, Wanted wanted)
{
    for (uint32_t left = fs->fs_ncg, group = start; left > 0;
         left--, group = group + 1 < fs->fs_ncg ? group + 1 : 0)
        if (wanted(group))
            return group;
    return -1;
}
