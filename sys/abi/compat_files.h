// Files, directories and file systems as earlier releases described them.
#pragma once

#include "abi/compat_time.h"
#include "abi/statvfs.h"

struct stat43 {
    uint16_t st_dev;
    uint32_t st_ino;
    uint16_t st_mode, st_nlink, st_uid, st_gid, st_rdev;
    int32_t st_size;
    timespec50 st_atim, st_mtim, st_ctim;
    int32_t st_blksize, st_blocks;
    uint32_t st_flags, st_gen;
};
inline constexpr int32_t STAT43_SIZE_TOO_LARGE = -2;

struct stat12 {
    uint32_t st_dev, st_ino;
    uint16_t st_mode, st_nlink;
    uint32_t st_uid, st_gid, st_rdev;
    timespec50 st_atim, st_mtim, st_ctim;
    int64_t st_size, st_blocks;
    uint32_t st_blksize, st_flags, st_gen;
    uint32_t st_spare[5];
};
static_assert(sizeof(stat12) == 96);

struct stat13 {
    uint32_t st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev;
    timespec50 st_atim, st_mtim, st_ctim;
    int64_t st_size, st_blocks;
    uint32_t st_blksize, st_flags, st_gen, st_pad;
    timespec50 st_birthtim;
    uint32_t st_spare[2];
};
static_assert(sizeof(stat13) == 104);

struct stat30 {
    uint32_t st_dev, st_mode;
    uint64_t st_ino;
    uint32_t st_nlink, st_uid, st_gid, st_rdev;
    timespec50 st_atim, st_mtim, st_ctim, st_birthtim;
    int64_t st_size, st_blocks;
    uint32_t st_blksize, st_flags, st_gen;
    uint32_t st_spare[3];
};
static_assert(sizeof(stat30) == 104);
static_assert(sizeof(stat43) == 64 && sizeof(stat12) == 96 && sizeof(stat13) == 104 && sizeof(stat30) == 104);

// Numbers that do not fit are clamped; names that fill their field are not terminated.
struct statfs12 {
    int16_t f_type;
    uint16_t f_short_flags;
    int32_t f_bsize, f_iosize;
    int32_t f_blocks, f_bfree, f_bavail; // the last may be negative
    int32_t f_files, f_ffree;
    fsid_t f_fsid;
    uid_t f_owner;
    uint32_t f_flags;
    int32_t f_syncwrites, f_asyncwrites, f_spare;
    char f_fstypename[16];
    char f_mntonname[90], f_mntfromname[90];
};

struct statvfs90 {
    uint32_t f_flag, f_bsize, f_frsize, f_iosize;
    uint64_t f_blocks, f_bfree, f_bavail, f_bresvd;
    uint64_t f_files, f_ffree, f_favail, f_fresvd;
    uint64_t f_syncreads, f_syncwrites, f_asyncreads, f_asyncwrites;
    fsid_t f_fsidx;
    uint32_t f_fsid, f_namemax;
    uid_t f_owner; // so far it is the current record
    uint32_t f_spare[4];
    char f_fstypename[VFS_NAMELEN];
    char f_mntonname[VFS_MNAMELEN], f_mntfromname[VFS_MNAMELEN];
};
static_assert(sizeof(statvfs90) == 2232);
static_assert(sizeof(statfs12) == 256 && sizeof(statvfs90) == 2232);

// Handles had one size.
struct fhandle30 {
    uint32_t words[7];
};
static_assert(sizeof(fhandle30) == 28);

// Only the record's length is present.
inline constexpr size_t OLD_MAXNAMLEN = 255;

struct dirent43 {
    uint32_t d_fileno;
    uint16_t d_reclen;
    uint16_t d_namlen;
    char d_name[OLD_MAXNAMLEN + 1];
};
static_assert(sizeof(dirent43) == 264);

struct dirent12 {
    uint32_t d_fileno;
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[OLD_MAXNAMLEN + 1];
};
static_assert(sizeof(dirent12) == 264);

// Below vfs.generic. The second takes a type's number.
inline constexpr int VFS_MAXTYPENUM = 1;
inline constexpr int VFS_CONF = 2;

struct vfsconf {
    uint32_t operations; // this and mountroot: kernel addresses, for those who may see them
    char name[16];
    int32_t type, refcount, flags;
    uint32_t mountroot;
    uint32_t next;
};
static_assert(sizeof(vfsconf) == 40);

// The quota call takes one of these, and the kind of id in the bits below.
enum : int { Q_QUOTAON = 1, Q_QUOTAOFF, Q_GETQUOTA, Q_SETQUOTA, Q_SYNC = 6 };
inline constexpr int Q_COMMAND_SHIFT = 8;
