// Limits and argument values of the file-system calls.
#pragma once

#include "abi/types.h"

inline constexpr size_t PATH_MAX = 1024; // with the NUL
inline constexpr size_t MAXPATHLEN = PATH_MAX;
inline constexpr size_t NAME_MAX = 255;
inline constexpr unsigned MAXSYMLINKS = 32;
inline constexpr int LINK_MAX = 32767;
inline constexpr int PIPE_BUF = 512;

// access
inline constexpr int F_OK = 0, X_OK = 0x1, W_OK = 0x2, R_OK = 0x4;

// lseek, and the ranges of record locks
inline constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2;

// fsync_range
inline constexpr int FDATASYNC = 0x10; // the data, and the metadata needed to read it
inline constexpr int FFILESYNC = 0x20; // data and all metadata
inline constexpr int FDISKSYNC = 0x40; // also flush the disk's cache

// pathconf
enum {
    _PC_LINK_MAX = 1,
    _PC_MAX_CANON = 2,
    _PC_MAX_INPUT = 3,
    _PC_NAME_MAX = 4,
    _PC_PATH_MAX = 5,
    _PC_PIPE_BUF = 6,
    _PC_CHOWN_RESTRICTED = 7,
    _PC_NO_TRUNC = 8,
    _PC_VDISABLE = 9,
    _PC_SYNC_IO = 10,
    _PC_FILESIZEBITS = 11,
    _PC_SYMLINK_MAX = 12,
    _PC_2_SYMLINKS = 13,
    _PC_ACL_EXTENDED = 14,
    _PC_MIN_HOLE_SIZE = 15,
    _PC_ACL_PATH_MAX = 16,
    _PC_ACL_NFS4 = 17,
};
