// An in-memory index of a large directory: its names, and the free space of each block.
//
// It only accelerates: whenever it is in doubt or memory is short it goes away, and the caller scans. The
// directory is locked exclusively. All but build and lookup may be called for a directory without a hash.
#pragma once

#include "ufs/ufs/dir.h"

void ufsdirhash_init();
void ufsdirhash_done();

// True if the directory has a hash, which is built if it deserves one.
bool ufsdirhash_build(inode* dp);
void ufsdirhash_free(inode* dp);

struct dirhash_match {
    int offset;
    int previous_offset; // its own for the first entry of a block
    uint32_t number;
    int record_length;
    bool is_whiteout;
};

// 0, ENOENT, or EJUSTRETURN when it cannot tell.
[[nodiscard]] int ufsdirhash_lookup(inode* dp, const char* name, int length, dirhash_match* match);

// The offset of consecutive entries with that much room between them, or -1.
int ufsdirhash_findfree(inode* dp, int needed, int* region_size);
// Where the trailing empty blocks begin, or -1.
int ufsdirhash_enduseful(inode* dp);

// These follow a change to the directory.
void ufsdirhash_add(inode* dp, const direct* ep, int offset);
void ufsdirhash_remove(inode* dp, const direct* ep, int offset);
void ufsdirhash_move(inode* dp, const direct* ep, int old_offset, int new_offset);
void ufsdirhash_newblk(inode* dp, int offset);
void ufsdirhash_dirtrunc(inode* dp, int offset);
void ufsdirhash_checkblock(inode* dp, direct* block, int offset);
