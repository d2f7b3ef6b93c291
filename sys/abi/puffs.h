// The messages between the kernel and a user-space file server, carried as frames over /dev/putter, and the
// record with which the server mounts its file system. Everything is in the machine's own byte order and
// alignment. A reply is the request written back in place, never longer than the request's buffer.
#pragma once

#include "abi/fcntl.h"
#include "abi/putter.h"
#include "abi/types.h"
#include "abi/ucred.h"

inline constexpr char MOUNT_PUFFS[] = "puffs";
inline constexpr int32_t PUFFS_VERSION = 30;

// Message lengths the mount may choose, and the room in a bulk message that is not data.
inline constexpr uint32_t PUFFS_MESSAGE_MAX = PUTTER_MAX_FRAME;
inline constexpr uint32_t PUFFS_MESSAGE_MIN = 8192;
inline constexpr uint32_t PUFFS_BULK_OVERHEAD = 4096;

// puffs_header::op_class
inline constexpr uint16_t PUFFS_CLASS_VFS = 1;     // kernel to server
inline constexpr uint16_t PUFFS_CLASS_VNODE = 2;   // kernel to server
inline constexpr uint16_t PUFFS_CLASS_ERROR = 4;   // kernel to server, never answered
inline constexpr uint16_t PUFFS_CLASS_FLUSH = 5;   // server to kernel
inline constexpr uint16_t PUFFS_CLASS_UNMOUNT = 7; // server to kernel
inline constexpr uint16_t PUFFS_CLASS_MASK = 0x07;
inline constexpr uint16_t PUFFS_CLASS_NO_REPLY = 0x10; // fire and forget
inline constexpr uint16_t PUFFS_CLASS_RESPONSE = 0x20; // the kernel's answer to a server's message

// puffs_header::setbacks, set by the server in a reply.
inline constexpr uint32_t PUFFS_SETBACK_INACTIVE_FIRST = 0x1;
inline constexpr uint32_t PUFFS_SETBACK_INACTIVE_SECOND = 0x2;
inline constexpr uint32_t PUFFS_SETBACK_NOREF_FIRST = 0x4;
inline constexpr uint32_t PUFFS_SETBACK_NOREF_SECOND = 0x8;

// The largest error number a reply may carry.
inline constexpr int32_t PUFFS_RESULT_MAX = 98;

struct puffs_header {
    uint64_t frame_len; // the putter frame length
    uint64_t req_id;    // per mount, from 0; a reply keeps it
    uint32_t cookie;    // the server's node, or 0
    uint16_t op_class;
    uint16_t op_type;
    int32_t result; // the reply's error number
    uint32_t setbacks;
    pid_t pid;
    lwpid_t lwpid;
    uint32_t buf_len; // the room for the reply
    uint32_t pad;
};
static_assert(sizeof(puffs_header) == 48);
static_assert(__builtin_offsetof(puffs_header, cookie) == 16);
static_assert(__builtin_offsetof(puffs_header, result) == 24);
static_assert(__builtin_offsetof(puffs_header, buf_len) == 40);

// puffs_credential::type
inline constexpr uint8_t PUFFS_CRED_USER = 1;     // `user` holds it
inline constexpr uint8_t PUFFS_CRED_INTERNAL = 2; // `internal` says which
// puffs_credential::internal
inline constexpr uint8_t PUFFS_CRED_NONE = 1;
inline constexpr uint8_t PUFFS_CRED_FILE_SYSTEM = 2;

struct puffs_credential {
    uucred user;
    uint8_t type;
    uint8_t internal;
    uint16_t pad;
};
static_assert(sizeof(puffs_credential) == 84);

inline constexpr size_t PUFFS_NAME_ROOM = 1024;

struct puffs_component {
    uint32_t nameiop;
    uint32_t flags; // a lookup reply may clear the must-be-a-directory flag
    char name[PUFFS_NAME_ROOM];
    uint32_t namelen;
    uint32_t consumed; // ignored in replies
};
static_assert(sizeof(puffs_component) == 1040);

struct puffs_time {
    int64_t sec;
    int32_t nsec;
    int32_t pad;
};
static_assert(sizeof(puffs_time) == 16);

// The attributes of a node, field by field as the system's own record has them; unset fields are all ones.
struct puffs_attributes {
    uint32_t type;
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t pad0;
    uint64_t fsid;
    uint64_t fileid;
    uint64_t size;
    int32_t blocksize;
    uint32_t pad1;
    puffs_time atime, mtime, ctime, birthtime;
    uint32_t gen;
    uint32_t flags;
    uint64_t rdev;
    uint64_t bytes;
    uint64_t filerev;
    uint32_t vaflags;
    uint32_t spare;
};
static_assert(sizeof(puffs_attributes) == 160);
static_assert(__builtin_offsetof(puffs_attributes, fsid) == 24);
static_assert(__builtin_offsetof(puffs_attributes, atime) == 56);
static_assert(__builtin_offsetof(puffs_attributes, gen) == 120);
static_assert(__builtin_offsetof(puffs_attributes, rdev) == 128);
static_assert(__builtin_offsetof(puffs_attributes, vaflags) == 152);

// How long a name or attributes may be kept; both zero: not at all.
using puffs_ttl = puffs_time;

// The statistics of the earlier format, in the mount record and the statvfs reply.
struct puffs_statistics {
    uint32_t flag, bsize, frsize, iosize;
    uint64_t blocks, bfree, bavail, bresvd;
    uint64_t files, ffree, favail, fresvd;
    uint64_t syncreads, syncwrites, asyncreads, asyncwrites;
    uint32_t fsidx[2];
    uint32_t fsid;
    uint32_t namemax;
    uint32_t owner;
    uint32_t spare[4];
    char fstypename[32];
    char mntonname[1024];
    char mntfromname[1024];
    uint32_t pad;
};
static_assert(sizeof(puffs_statistics) == 2232);
static_assert(__builtin_offsetof(puffs_statistics, fsidx) == 112);
static_assert(__builtin_offsetof(puffs_statistics, fstypename) == 148);
static_assert(__builtin_offsetof(puffs_statistics, mntfromname) == 1204);

// puffs_mount_args::flags
inline constexpr uint32_t PUFFS_MOUNT_NO_NAME_CACHE = 0x001;
inline constexpr uint32_t PUFFS_MOUNT_NO_PAGE_CACHE = 0x002;
inline constexpr uint32_t PUFFS_MOUNT_ALL_OPERATIONS = 0x004;
inline constexpr uint32_t PUFFS_MOUNT_WRITE_THROUGH = 0x008;
inline constexpr uint32_t PUFFS_MOUNT_INACTIVE_ON_DEMAND = 0x010;
inline constexpr uint32_t PUFFS_MOUNT_FULL_PATH = 0x020;
inline constexpr uint32_t PUFFS_MOUNT_TTL_CACHE = 0x080;
inline constexpr uint32_t PUFFS_MOUNT_PARENT_CACHE = 0x100;
inline constexpr uint32_t PUFFS_MOUNT_NO_METADATA_CACHE = 0x200;
inline constexpr uint32_t PUFFS_MOUNT_FLAGS = 0x3bf;

// puffs_mount_args::handle_flags
inline constexpr uint32_t PUFFS_HANDLE_DYNAMIC = 0x1;
inline constexpr uint32_t PUFFS_HANDLE_NFS2 = 0x2;
inline constexpr uint32_t PUFFS_HANDLE_NFS3 = 0x4;
inline constexpr uint32_t PUFFS_HANDLE_PASS_THROUGH = 0x8;
inline constexpr uint32_t PUFFS_HANDLE_FLAGS = 0xf;

inline constexpr size_t PUFFS_VNODE_OPERATIONS = 78; // positions in the operation mask
inline constexpr size_t PUFFS_MOUNT_SPARE = 127;

struct puffs_mount_args {
    int32_t version; // PUFFS_VERSION
    int32_t fd;      // the server's /dev/putter descriptor
    uint32_t flags;
    uint32_t max_message; // 0 for the largest; the length used is stored back
    uint32_t unused;
    uint32_t handle_size; // 0: no file handles
    uint32_t handle_flags;
    uint8_t operations[PUFFS_VNODE_OPERATIONS]; // non-zero: the server answers that vnode operation
    char type_name[32];
    char mounted_from[1024];
    uint16_t pad0;
    uint32_t root_cookie;
    uint32_t root_type;
    uint32_t pad1;
    int64_t root_size;
    uint64_t root_rdev;
    puffs_statistics statistics;
    uint32_t old_format; // non-zero: the messages of the earlier release
    uint32_t spare[PUFFS_MOUNT_SPARE];
};
static_assert(sizeof(puffs_mount_args) == 3936);
static_assert(__builtin_offsetof(puffs_mount_args, operations) == 28);
static_assert(__builtin_offsetof(puffs_mount_args, type_name) == 106);
static_assert(__builtin_offsetof(puffs_mount_args, root_cookie) == 1164);
static_assert(__builtin_offsetof(puffs_mount_args, root_size) == 1176);
static_assert(__builtin_offsetof(puffs_mount_args, statistics) == 1192);
static_assert(__builtin_offsetof(puffs_mount_args, old_format) == 3424);

// File-system requests (PUFFS_CLASS_VFS).
enum puffs_vfs_op : uint16_t {
    PUFFS_VFS_UNMOUNT = 2,
    PUFFS_VFS_STATVFS = 5,
    PUFFS_VFS_SYNC = 6,
    PUFFS_VFS_FHTOVP = 8,
    PUFFS_VFS_VPTOFH = 9,
    PUFFS_VFS_EXTATTRCTL = 13,
};

// Vnode requests (PUFFS_CLASS_VNODE); also the positions in the operation mask.
enum puffs_vnode_op : uint16_t {
    PUFFS_VN_LOOKUP = 0,
    PUFFS_VN_CREATE = 1,
    PUFFS_VN_MKNOD = 2,
    PUFFS_VN_OPEN = 3,
    PUFFS_VN_CLOSE = 4,
    PUFFS_VN_ACCESS = 5,
    PUFFS_VN_GETATTR = 6,
    PUFFS_VN_SETATTR = 7,
    PUFFS_VN_READ = 8,
    PUFFS_VN_WRITE = 9,
    PUFFS_VN_IOCTL = 10,
    PUFFS_VN_FCNTL = 11,
    PUFFS_VN_POLL = 12,
    PUFFS_VN_MMAP = 15,
    PUFFS_VN_FSYNC = 16,
    PUFFS_VN_SEEK = 17,
    PUFFS_VN_REMOVE = 18,
    PUFFS_VN_LINK = 19,
    PUFFS_VN_RENAME = 20,
    PUFFS_VN_MKDIR = 21,
    PUFFS_VN_RMDIR = 22,
    PUFFS_VN_SYMLINK = 23,
    PUFFS_VN_READDIR = 24,
    PUFFS_VN_READLINK = 25,
    PUFFS_VN_ABORTOP = 26,
    PUFFS_VN_INACTIVE = 27,
    PUFFS_VN_RECLAIM = 28,
    PUFFS_VN_PRINT = 33,
    PUFFS_VN_PATHCONF = 35,
    PUFFS_VN_ADVLOCK = 36,
    PUFFS_VN_GETEXTATTR = 41,
    PUFFS_VN_LISTEXTATTR = 42,
    PUFFS_VN_DELETEEXTATTR = 44,
    PUFFS_VN_SETEXTATTR = 45,
    PUFFS_VN_FALLOCATE = 47,
    PUFFS_VN_FDISCARD = 48,
};

// Error notices (PUFFS_CLASS_ERROR): the kind is the operation number.
enum puffs_error_kind : uint16_t {
    PUFFS_ERROR_RESULT = 0,   // a result outside 0..PUFFS_RESULT_MAX
    PUFFS_ERROR_NEW_NODE = 1, // a bad type or size, or a cookie already in use
    PUFFS_ERROR_LOOKUP = 2,   // a lookup that named the directory itself
    PUFFS_ERROR_READDIR = 3,  // a residual that grew, too many cookies, a bad entry
    PUFFS_ERROR_READLINK = 4, // a link longer than its room
    PUFFS_ERROR_READ = 5,     // a residual that grew
    PUFFS_ERROR_WRITE = 6,    // likewise
    PUFFS_ERROR_VPTOFH = 7,   // a handle too big
    PUFFS_ERROR_GETEXTATTR = 8,
    PUFFS_ERROR_LISTEXTATTR = 9,
};

struct puffs_error_notice {
    puffs_header header;
    int32_t error;
    char text[256];
    uint32_t pad;
};
static_assert(sizeof(puffs_error_notice) == 312);

// puffs_flush::type
inline constexpr int32_t PUFFS_FLUSH_NAMES_OF_DIRECTORY = 1;
inline constexpr int32_t PUFFS_FLUSH_ALL_NAMES = 2;
inline constexpr int32_t PUFFS_FLUSH_DISCARD_PAGES = 3;
inline constexpr int32_t PUFFS_FLUSH_WRITE_PAGES = 4;

struct puffs_flush {
    puffs_header header;
    uint32_t cookie;
    int32_t type;
    int64_t start;
    int64_t end; // 0: to the end of the file
};
static_assert(sizeof(puffs_flush) == 72);

// The file-system requests.

struct puffs_vfs_unmount {
    puffs_header header;
    uint32_t flags;
    uint32_t pad;
};
static_assert(sizeof(puffs_vfs_unmount) == 56);

struct puffs_vfs_statvfs {
    puffs_header header;
    puffs_statistics statistics;
};
static_assert(sizeof(puffs_vfs_statvfs) == 2280);

// puffs_vfs_sync::waitfor
inline constexpr uint32_t PUFFS_SYNC_WAIT = 1;
inline constexpr uint32_t PUFFS_SYNC_LAZY = 3;

struct puffs_vfs_sync {
    puffs_header header;
    puffs_credential cred;
    uint32_t waitfor;
};
static_assert(sizeof(puffs_vfs_sync) == 136);

struct puffs_vfs_fhtovp {
    puffs_header header;
    uint32_t cookie; // the reply's node
    uint32_t type;
    int64_t size;
    uint64_t rdev;
    uint32_t handle_length;
    uint32_t pad;
    uint8_t handle[]; // handle_length bytes
};
static_assert(sizeof(puffs_vfs_fhtovp) == 80);

struct puffs_vfs_vptofh {
    puffs_header header;
    uint32_t cookie;
    uint32_t handle_length; // room in the request, the length in the reply
    uint8_t handle[];
};
static_assert(sizeof(puffs_vfs_vptofh) == 56);

// puffs_vfs_extattrctl::flags
inline constexpr uint32_t PUFFS_EXTATTRCTL_NODE = 0x1;
inline constexpr uint32_t PUFFS_EXTATTRCTL_NAME = 0x2;

struct puffs_vfs_extattrctl {
    puffs_header header; // cookie: the node, if one is given
    int32_t command;
    int32_t attrnamespace;
    uint32_t flags;
    char name[255];
    uint8_t pad[5];
};
static_assert(sizeof(puffs_vfs_extattrctl) == 320);

// The vnode requests. Those that name a node made by the server answer with its cookie.

struct puffs_vn_lookup {
    puffs_header header;
    puffs_component cn;
    puffs_credential cn_cred;
    uint32_t new_cookie;
    uint32_t vtype;
    uint32_t pad;
    int64_t size;
    uint64_t rdev;
    puffs_attributes va;
    puffs_ttl va_ttl;
    puffs_ttl cn_ttl;
};
static_assert(sizeof(puffs_vn_lookup) == 1392);
static_assert(__builtin_offsetof(puffs_vn_lookup, new_cookie) == 1172);
static_assert(__builtin_offsetof(puffs_vn_lookup, va) == 1200);

// Also mknod and mkdir.
struct puffs_vn_create {
    puffs_header header;
    puffs_component cn;
    puffs_credential cn_cred;
    uint32_t pad0;
    puffs_attributes va;
    uint32_t new_cookie;
    uint32_t pad1;
    puffs_ttl va_ttl;
    puffs_ttl cn_ttl;
};
static_assert(sizeof(puffs_vn_create) == 1376);
static_assert(__builtin_offsetof(puffs_vn_create, va) == 1176);
static_assert(__builtin_offsetof(puffs_vn_create, new_cookie) == 1336);

// puffs_vn_open::result_flags
inline constexpr uint32_t PUFFS_OPEN_DIRECT_IO = 0x1;

struct puffs_vn_open {
    puffs_header header;
    puffs_credential cred;
    uint32_t mode;
    uint32_t result_flags;
    uint32_t pad;
};
static_assert(sizeof(puffs_vn_open) == 144);

struct puffs_vn_close {
    puffs_header header;
    puffs_credential cred;
    uint32_t fflag;
};
static_assert(sizeof(puffs_vn_close) == 136);

struct puffs_vn_access {
    puffs_header header;
    puffs_credential cred;
    uint32_t mode;
};
static_assert(sizeof(puffs_vn_access) == 136);

// Also setattr.
struct puffs_vn_getattr {
    puffs_header header;
    puffs_credential cred;
    uint32_t pad;
    puffs_attributes va;
    puffs_ttl va_ttl;
};
static_assert(sizeof(puffs_vn_getattr) == 312);
static_assert(__builtin_offsetof(puffs_vn_getattr, va) == 136);

// Also write; the data follows.
struct puffs_vn_read {
    puffs_header header;
    puffs_credential cred;
    uint32_t pad;
    int64_t offset;
    uint32_t resid;
    uint32_t ioflag;
    uint8_t data[];
};
static_assert(sizeof(puffs_vn_read) == 152);

struct puffs_vn_poll {
    puffs_header header;
    uint32_t events;
    uint32_t pad;
};
static_assert(sizeof(puffs_vn_poll) == 56);

struct puffs_vn_mmap {
    puffs_header header;
    uint32_t prot;
    puffs_credential cred;
};
static_assert(sizeof(puffs_vn_mmap) == 136);

struct puffs_vn_fsync {
    puffs_header header;
    puffs_credential cred;
    uint32_t pad0;
    int64_t offlo;
    int64_t offhi;
    uint32_t flags;
    uint32_t pad1;
};
static_assert(sizeof(puffs_vn_fsync) == 160);

struct puffs_vn_seek {
    puffs_header header;
    puffs_credential cred;
    uint32_t pad;
    int64_t oldoff;
    int64_t newoff;
};
static_assert(sizeof(puffs_vn_seek) == 152);

// Also link and rmdir.
struct puffs_vn_remove {
    puffs_header header;
    puffs_component cn;
    puffs_credential cn_cred;
    uint32_t target_cookie;
};
static_assert(sizeof(puffs_vn_remove) == 1176);

struct puffs_vn_rename {
    puffs_header header; // cookie: the source directory
    puffs_component source_cn;
    puffs_credential source_cred;
    puffs_component target_cn;
    puffs_credential target_cred;
    uint32_t source_cookie;
    uint32_t target_cookie; // 0: the name is new
    uint32_t target_directory;
    uint32_t pad;
};
static_assert(sizeof(puffs_vn_rename) == 2312);
static_assert(__builtin_offsetof(puffs_vn_rename, target_cn) == 1172);
static_assert(__builtin_offsetof(puffs_vn_rename, source_cookie) == 2296);

struct puffs_vn_symlink {
    puffs_header header;
    puffs_component cn;
    puffs_credential cn_cred;
    uint32_t pad0;
    puffs_attributes va;
    uint32_t new_cookie;
    char link[1024];
    uint32_t pad1;
    puffs_ttl va_ttl;
    puffs_ttl cn_ttl;
};
static_assert(sizeof(puffs_vn_symlink) == 2400);
static_assert(__builtin_offsetof(puffs_vn_symlink, link) == 1340);
static_assert(__builtin_offsetof(puffs_vn_symlink, va_ttl) == 2368);

// The cookies come first in the data, then the entries.
struct puffs_vn_readdir {
    puffs_header header;
    puffs_credential cred;
    uint32_t pad;
    int64_t offset;
    uint32_t resid;
    uint32_t ncookies;
    uint32_t eofflag;
    uint32_t cookie_room; // bytes
    uint8_t data[];
};
static_assert(sizeof(puffs_vn_readdir) == 160);

struct puffs_vn_readlink {
    puffs_header header;
    puffs_credential cred;
    uint32_t linklen; // room in the request, the length in the reply
    char link[1024];
};
static_assert(sizeof(puffs_vn_readlink) == 1160);

struct puffs_vn_abortop {
    puffs_header header;
    puffs_component cn;
    puffs_credential cn_cred;
    uint32_t pad;
};
static_assert(sizeof(puffs_vn_abortop) == 1176);

struct puffs_vn_reclaim {
    puffs_header header;
    uint32_t nlookup; // lookups and creations since the server last heard of the node
    uint32_t pad;
};
static_assert(sizeof(puffs_vn_reclaim) == 56);

struct puffs_vn_pathconf {
    puffs_header header;
    int32_t name;
    int32_t value;
};
static_assert(sizeof(puffs_vn_pathconf) == 56);

struct puffs_vn_advlock {
    puffs_header header;
    struct flock lock;
    uint32_t id;
    int32_t op;
    int32_t flags;
    uint32_t pad;
};
static_assert(sizeof(puffs_vn_advlock) == 88);

inline constexpr size_t PUFFS_EXTATTR_NAME_ROOM = 256;

// Also setextattr, whose residual is the value's length.
struct puffs_vn_getextattr {
    puffs_header header;
    int32_t attrnamespace;
    char name[PUFFS_EXTATTR_NAME_ROOM];
    puffs_credential cred;
    uint32_t size; // 1 when asked for: the size in the reply
    uint32_t resid;
    uint8_t data[];
};
static_assert(sizeof(puffs_vn_getextattr) == 400);
static_assert(__builtin_offsetof(puffs_vn_getextattr, cred) == 308);

struct puffs_vn_listextattr {
    puffs_header header;
    int32_t attrnamespace;
    puffs_credential cred;
    uint32_t size;
    uint32_t resid;
    uint32_t flags;
    uint32_t pad;
    uint8_t data[];
};
static_assert(sizeof(puffs_vn_listextattr) == 152);

struct puffs_vn_deleteextattr {
    puffs_header header;
    int32_t attrnamespace;
    char name[PUFFS_EXTATTR_NAME_ROOM];
    puffs_credential cred;
};
static_assert(sizeof(puffs_vn_deleteextattr) == 392);

// Also discard.
struct puffs_vn_fallocate {
    puffs_header header;
    int64_t offset;
    int64_t length;
};
static_assert(sizeof(puffs_vn_fallocate) == 64);
