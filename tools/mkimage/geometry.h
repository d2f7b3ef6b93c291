// Chooses the layout of a new file system.
#pragma once

#include "diskformat/format.h"

struct format_options {
    uint64_t bytes = 0;
    bool ufs2 = false;
    bool attributes = false; // UFS2 with the extended-attribute area
    bool old_format = false; // the oldest UFS1: 32-bit totals, 16-bit owners, no entry types
    unsigned block_size = 8192;
    unsigned fragment_size = 1024;
    unsigned bytes_per_inode = 8192;
    unsigned cluster_length = 0; // longest free cluster that the groups count
    bool quotas[disk::quota_types] = {};
    int64_t time = 0;
};

// Everything but the counts, the quota fields and the clean state.
disk::superblock plan_superblock(const format_options&, uint64_t inodes_needed);

// An empty header with the offsets of the maps filled in.
disk::group_header plan_group(const disk::superblock&);
