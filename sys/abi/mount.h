// Mounting: the mount flags, file handles and file-system events.
#pragma once

#include "abi/statvfs.h"

inline constexpr uint32_t MNT_RDONLY = 0x00000001;
inline constexpr uint32_t MNT_SYNCHRONOUS = 0x00000002;
inline constexpr uint32_t MNT_NOEXEC = 0x00000004;
inline constexpr uint32_t MNT_NOSUID = 0x00000008;
inline constexpr uint32_t MNT_NODEV = 0x00000010;
inline constexpr uint32_t MNT_UNION = 0x00000020;
inline constexpr uint32_t MNT_ASYNC = 0x00000040;
inline constexpr uint32_t MNT_EXRDONLY = 0x00000080;
inline constexpr uint32_t MNT_EXPORTED = 0x00000100;
inline constexpr uint32_t MNT_DEFEXPORTED = 0x00000200;
inline constexpr uint32_t MNT_EXPORTANON = 0x00000400;
inline constexpr uint32_t MNT_EXKERB = 0x00000800;
inline constexpr uint32_t MNT_LOCAL = 0x00001000;
inline constexpr uint32_t MNT_QUOTA = 0x00002000;
inline constexpr uint32_t MNT_ROOTFS = 0x00004000;
inline constexpr uint32_t MNT_NOCOREDUMP = 0x00008000;
inline constexpr uint32_t MNT_UPDATE = 0x00010000;
inline constexpr uint32_t MNT_RELATIME = 0x00020000;
inline constexpr uint32_t MNT_RELOAD = 0x00040000;
inline constexpr uint32_t MNT_FORCE = 0x00080000;
inline constexpr uint32_t MNT_IGNORE = 0x00100000;
inline constexpr uint32_t MNT_NFS4ACLS = 0x00200000;
inline constexpr uint32_t MNT_GETARGS = 0x00400000;
inline constexpr uint32_t MNT_DISCARD = 0x00800000;
inline constexpr uint32_t MNT_EXTATTR = 0x01000000;
inline constexpr uint32_t MNT_LOG = 0x02000000;
inline constexpr uint32_t MNT_NOATIME = 0x04000000;
inline constexpr uint32_t MNT_EXNORESPORT = 0x08000000;
inline constexpr uint32_t MNT_EXPUBLIC = 0x10000000;
inline constexpr uint32_t MNT_SYMPERM = 0x20000000;
inline constexpr uint32_t MNT_NODEVMTIME = 0x40000000;
inline constexpr uint32_t MNT_SOFTDEP = 0x80000000;
inline constexpr uint32_t MNT_POSIX1EACLS = MNT_EXKERB;

// These say what a request is to do; they never stay set on a mount.
inline constexpr uint32_t MNT_OP_FLAGS = MNT_UPDATE | MNT_RELOAD | MNT_FORCE | MNT_GETARGS;

// How long a sync of a file system waits.
inline constexpr int MNT_WAIT = 1;
inline constexpr int MNT_NOWAIT = 2;
inline constexpr int MNT_LAZY = 3;

// A file's identity within its file system. The file system's own data follows.
struct fid {
    uint16_t fid_len; // with this header
    uint16_t fid_reserved;
};
static_assert(sizeof(fid) == 4);

struct fhandle {
    fsid_t fh_fsid;
    fid fh_fid;
};
static_assert(sizeof(fhandle) == 12);

inline constexpr size_t FHANDLE_SIZE_MIN = 28;
inline constexpr size_t FHANDLE_SIZE_MAX = 1024;

// Events of the file-system filter.
inline constexpr unsigned VQ_MOUNT = 0x1;
inline constexpr unsigned VQ_UNMOUNT = 0x2;

// Below the sysctl node vfs.generic.
inline constexpr int VFS_MAGICLINKS = 4;
inline constexpr int VFS_TIMESTAMP_PRECISION = 5;
