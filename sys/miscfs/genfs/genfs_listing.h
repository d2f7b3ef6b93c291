// Directory listings of the pseudo file systems: records of one length, zeroed, a name cut to fit.
//
// A reader puts a record only where the transfer has room for a whole one. When the caller of the read asks
// for cookies, each record's cookie is the offset to go on from after it; genfs_listing_end() hands them
// over, or frees them after an error.
#pragma once

#include "abi/types.h"

struct uio;
struct vop_readdir_args;

inline constexpr size_t GENFS_LISTING_LONGEST_RECORD = 32;

struct genfs_listing {
    uio* io;
    size_t record_length; // of every record, at most GENFS_LISTING_LONGEST_RECORD
    off_t* cookies;       // null unless the caller asked for them
    int count;            // records put
};

// A listing of at most `most` records into the read's transfer.
genfs_listing genfs_listing_begin(vop_readdir_args* ap, size_t record_length, off_t most);
int genfs_listing_put(genfs_listing* out, off_t next, ino_t fileno, uint8_t type, const char* name,
                      size_t length);
// Returns `error`.
int genfs_listing_end(vop_readdir_args* ap, genfs_listing* out, int error);
