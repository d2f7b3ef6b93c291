// File status: the record of the stat calls, file modes and file flags.
#pragma once

#include "abi/time.h"
#include "abi/types.h"

// Describes a file in a fixed 152-byte record, followed by the constants that take its words
// apart. st_mode holds the file type under S_IFMT with the permission bits below it, and the S_IS
// predicates test that type. st_flags is split into an owner half and a superuser half of 16 bits
// each.
struct stat {
    dev_t st_dev;
    mode_t st_mode;
    uint32_t st_pad0;
    ino_t st_ino;
    uint32_t st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    uint32_t st_pad1;
    dev_t st_rdev;
    timespec st_atim;
    timespec st_mtim;
    timespec st_ctim;
    timespec st_birthtim;
    off_t st_size;
    int64_t st_blocks; // in units of S_BLKSIZE
    int32_t st_blksize;
    uint32_t st_flags;
    uint32_t st_gen;
    uint32_t st_spare[3];
};
static_assert(sizeof(struct stat) == 152);

inline constexpr int S_BLKSIZE = 512;

// The type is a four-bit number, not a set of flags: S_IFBLK contains the bits of both S_IFDIR and
// S_IFCHR, so mask with S_IFMT and compare the whole result.
inline constexpr mode_t S_IFMT = 0170000;
inline constexpr mode_t S_IFIFO = 0010000;
inline constexpr mode_t S_IFCHR = 0020000;
inline constexpr mode_t S_IFDIR = 0040000;
inline constexpr mode_t S_IFBLK = 0060000;
inline constexpr mode_t S_IFREG = 0100000;
inline constexpr mode_t S_IFLNK = 0120000;
inline constexpr mode_t S_IFSOCK = 0140000;
inline constexpr mode_t S_IFWHT = 0160000;
// Brings the type down to a small number: S_IFREG >> 12 is 8.
inline constexpr int S_IFMT_SHIFT = 12;

inline constexpr mode_t S_ISUID = 04000;
inline constexpr mode_t S_ISGID = 02000;
inline constexpr mode_t S_ISVTX = 01000; // sticky
inline constexpr mode_t S_IRWXU = 0700, S_IRUSR = 0400, S_IWUSR = 0200, S_IXUSR = 0100;
inline constexpr mode_t S_IRWXG = 0070, S_IRGRP = 0040, S_IWGRP = 0020, S_IXGRP = 0010;
inline constexpr mode_t S_IRWXO = 0007, S_IROTH = 0004, S_IWOTH = 0002, S_IXOTH = 0001;
inline constexpr mode_t ACCESSPERMS = S_IRWXU | S_IRWXG | S_IRWXO;
inline constexpr mode_t ALLPERMS = S_ISUID | S_ISGID | S_ISVTX | ACCESSPERMS;

// For mode 0100644 the mask leaves 0100000, so of these predicates only S_ISREG holds.
constexpr bool S_ISFIFO(mode_t mode) { return (mode & S_IFMT) == S_IFIFO; }
constexpr bool S_ISCHR(mode_t mode) { return (mode & S_IFMT) == S_IFCHR; }
constexpr bool S_ISDIR(mode_t mode) { return (mode & S_IFMT) == S_IFDIR; }
constexpr bool S_ISBLK(mode_t mode) { return (mode & S_IFMT) == S_IFBLK; }
constexpr bool S_ISREG(mode_t mode) { return (mode & S_IFMT) == S_IFREG; }
constexpr bool S_ISLNK(mode_t mode) { return (mode & S_IFMT) == S_IFLNK; }
constexpr bool S_ISSOCK(mode_t mode) { return (mode & S_IFMT) == S_IFSOCK; }

// File flags that the owner may change.
inline constexpr uint32_t UF_SETTABLE = 0x0000ffff;
inline constexpr uint32_t UF_NODUMP = 0x00000001;
inline constexpr uint32_t UF_IMMUTABLE = 0x00000002;
inline constexpr uint32_t UF_APPEND = 0x00000004;
inline constexpr uint32_t UF_OPAQUE = 0x00000008;
// File flags that only the superuser, or only the system, may change.
inline constexpr uint32_t SF_SETTABLE = 0xffff0000;
// Immutable and append-only exist in both halves, so a test for either property has to look at the
// UF_ and the SF_ bit.
inline constexpr uint32_t SF_ARCHIVED = 0x00010000;
inline constexpr uint32_t SF_IMMUTABLE = 0x00020000;
inline constexpr uint32_t SF_APPEND = 0x00040000;
inline constexpr uint32_t SF_SNAPSHOT = 0x00200000;
inline constexpr uint32_t SF_LOG = 0x00400000;
inline constexpr uint32_t SF_SNAPINVAL = 0x00800000;

// In the fraction of a time given to the utimes calls.
inline constexpr int32_t UTIME_NOW = 0x3fffffff;
// Both marks exceed 999999999, the largest valid nanosecond count, so neither can be mistaken for
// a real time.
inline constexpr int32_t UTIME_OMIT = 0x3ffffffe;
