// File-system status, as the statvfs calls return it.
#pragma once

#include "abi/types.h"

inline constexpr size_t VFS_NAMELEN = 32;    // a file-system type's name, with the NUL
inline constexpr size_t VFS_MNAMELEN = 1024; // a mount's names, with the NUL

struct fsid_t {
    int32_t val[2];

    friend constexpr bool operator==(const fsid_t&, const fsid_t&) = default;
};
static_assert(sizeof(fsid_t) == 8);

struct statvfs {
    uint32_t f_flag; // MNT_*
    uint32_t f_bsize;
    uint32_t f_frsize;
    uint32_t f_iosize;
    uint64_t f_blocks; // the four block counts are in units of f_frsize
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_bresvd;
    uint64_t f_files;
    uint64_t f_ffree;
    uint64_t f_favail;
    uint64_t f_fresvd;
    uint64_t f_syncreads;
    uint64_t f_syncwrites;
    uint64_t f_asyncreads;
    uint64_t f_asyncwrites;
    fsid_t f_fsidx;
    uint32_t f_fsid; // the first word of f_fsidx
    uint32_t f_namemax;
    uid_t f_owner;
    uint32_t f_pad;
    uint64_t f_spare[4];
    char f_fstypename[VFS_NAMELEN];
    char f_mntonname[VFS_MNAMELEN];
    char f_mntfromname[VFS_MNAMELEN];
    char f_mntfromlabel[VFS_MNAMELEN];
};
static_assert(sizeof(struct statvfs) == 3272);

// Whether the statvfs calls ask the file system or return what the mount has cached.
inline constexpr int ST_WAIT = 1;
inline constexpr int ST_NOWAIT = 2;
