// Open flags, descriptor control commands and advisory locks.
#pragma once

#include "abi/types.h"

inline constexpr int O_RDONLY = 0;
inline constexpr int O_WRONLY = 1;
inline constexpr int O_RDWR = 2;
inline constexpr int O_ACCMODE = 3;
inline constexpr int O_NONBLOCK = 0x0000004;
inline constexpr int O_APPEND = 0x0000008;
inline constexpr int O_SHLOCK = 0x0000010;
inline constexpr int O_EXLOCK = 0x0000020;
inline constexpr int O_ASYNC = 0x0000040;
inline constexpr int O_SYNC = 0x0000080;
inline constexpr int O_NOFOLLOW = 0x0000100;
inline constexpr int O_CREAT = 0x0000200;
inline constexpr int O_TRUNC = 0x0000400;
inline constexpr int O_EXCL = 0x0000800;
inline constexpr int O_NOCTTY = 0x0008000;
inline constexpr int O_DSYNC = 0x0010000;
inline constexpr int O_RSYNC = 0x0020000;
inline constexpr int O_ALT_IO = 0x0040000;
inline constexpr int O_DIRECT = 0x0080000;
inline constexpr int O_DIRECTORY = 0x0200000;
inline constexpr int O_CLOEXEC = 0x0400000;
inline constexpr int O_SEARCH = 0x0800000;
inline constexpr int O_NOSIGPIPE = 0x1000000;
inline constexpr int O_REGULAR = 0x2000000;
inline constexpr int O_EXEC = 0x4000000;

// For the calls that take a directory descriptor.
inline constexpr int AT_FDCWD = -100;
inline constexpr int AT_EACCESS = 0x100;
inline constexpr int AT_SYMLINK_NOFOLLOW = 0x200;
inline constexpr int AT_SYMLINK_FOLLOW = 0x400;
inline constexpr int AT_REMOVEDIR = 0x800;

enum : int {
    F_DUPFD,
    F_GETFD,
    F_SETFD,
    F_GETFL,
    F_SETFL,
    F_GETOWN,
    F_SETOWN,
    F_GETLK,
    F_SETLK,
    F_SETLKW,
    F_CLOSEM, // close every descriptor from the given one up
    F_MAXFD,  // the highest descriptor in use
    F_DUPFD_CLOEXEC,
    F_GETNOSIGPIPE,
    F_SETNOSIGPIPE,
    F_GETPATH,
};

inline constexpr int FD_CLOEXEC = 1;

// A command with F_FSCTL goes to the file system. It encodes its parameter's direction and length.
inline constexpr unsigned F_FSCTL = 0x80000000;
inline constexpr unsigned F_FSVOID = 0x40000000;
inline constexpr unsigned F_FSOUT = 0x20000000;
inline constexpr unsigned F_FSIN = 0x10000000;
inline constexpr unsigned F_PARAM_SHIFT = 16;
inline constexpr unsigned F_PARAM_MAX = 0xfff;

// Record locks.
inline constexpr int F_RDLCK = 1;
inline constexpr int F_UNLCK = 2;
inline constexpr int F_WRLCK = 3;

struct flock {
    off_t l_start;
    off_t l_len; // 0: to the end of the file
    pid_t l_pid;
    int16_t l_type;
    int16_t l_whence;
};
static_assert(sizeof(struct flock) == 24);

// Whole-file locks.
inline constexpr int LOCK_SH = 1;
inline constexpr int LOCK_EX = 2;
inline constexpr int LOCK_NB = 4;
inline constexpr int LOCK_UN = 8;

enum : int {
    POSIX_FADV_NORMAL,
    POSIX_FADV_RANDOM,
    POSIX_FADV_SEQUENTIAL,
    POSIX_FADV_WILLNEED,
    POSIX_FADV_DONTNEED,
    POSIX_FADV_NOREUSE,
};
