// Lays a tree of files out as a log-structured file system: one run of partial segments from segment 0 on,
// ending with the index file and a checkpoint, as a clean unmount leaves it.
#pragma once

#include "mkimage/geometry.h"
#include "mkimage/tree.h"

struct lfs_options {
    bool wide = false;               // 64-bit addresses and inodes
    unsigned version = 2;            // 1: the older format, whose addresses count sectors
    uint64_t segment_size = 1 << 20; // bytes
    unsigned min_free = 10;          // percent kept for root
    unsigned min_free_segments = 0;  // 0: a tenth of the segments, at least 2
    bool old_directories = false;    // entries without types, links never in the inode
};

// `image` is options.bytes long and zero-filled.
void write_lfs(uint8_t* image, const format_options& options, const lfs_options& lfs, node& root);
