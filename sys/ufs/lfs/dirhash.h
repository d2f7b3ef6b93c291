// An in-memory index of a large directory: its names, and the free space of each 512-byte block.
//
// It only accelerates: whenever it is in doubt or memory is short it goes away, and the caller scans. The
// directory is locked exclusively. All but build and lookup may be called for a directory without a hash.
#pragma once

#include "ufs/lfs/lfs.h"

void ulfsdirhash_init();
void ulfsdirhash_done();

// 0 if the directory has a hash, which is built if it deserves one; -1 if the caller must scan.
int ulfsdirhash_build(ulfs_inode* dp);
void ulfsdirhash_free(ulfs_inode* dp);

struct ulfsdirhash_match {
    int offset;
    int previous_offset; // its own for the first entry of a 512-byte block
    ulfs_entry entry;    // its name is not kept
};

// 0, ENOENT, or EJUSTRETURN when it cannot tell.
[[nodiscard]] int ulfsdirhash_lookup(ulfs_inode* dp, const char* name, int length, ulfsdirhash_match* match);

// The offset of consecutive entries with that much room between them, or -1.
int ulfsdirhash_findfree(ulfs_inode* dp, int needed, int* slot_size);
// Where the trailing empty blocks begin, or -1.
int ulfsdirhash_enduseful(ulfs_inode* dp);

// These follow a change to the directory.
void ulfsdirhash_add(ulfs_inode* dp, const ulfs_entry& entry, int offset);
void ulfsdirhash_remove(ulfs_inode* dp, const ulfs_entry& entry, int offset);
void ulfsdirhash_move(ulfs_inode* dp, const ulfs_entry& entry, int old_offset, int new_offset);
void ulfsdirhash_newblk(ulfs_inode* dp, int offset);
void ulfsdirhash_dirtrunc(ulfs_inode* dp, int offset);
void ulfsdirhash_checkblock(ulfs_inode* dp, const char* block, int offset);
