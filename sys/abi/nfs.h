// What programs see of the network file system: its mount record and flags, its statistics, and the numbers
// of the remote programs that a mount speaks to (ONC RPC, RFC 1831; NFS, RFC 1094 and 1813; the port mapper,
// RFC 1833; MOUNT, RFC 1813 appendix I).
#pragma once

#include "abi/errno.h"
#include "abi/types.h"
#include "abi/ucred.h"

inline constexpr char MOUNT_NFS[] = "nfs";

// Below the sysctl node "vfs".
inline constexpr int VFS_NFS = 2;
inline constexpr int NFS_NFSSTATS = 1;  // vfs.nfs.nfsstats, an nfsstats record
inline constexpr int NFS_IOTHREADS = 2; // vfs.nfs.iothreads

inline constexpr int NFS_ARGSVERSION = 3; // the only layout of nfs_args there is

// nfs_args::flags
inline constexpr int32_t NFSARG_SOFT = 0x1;       // give up after the retransmissions
inline constexpr int32_t NFSARG_WSIZE = 0x2;      // asked_write_size is given
inline constexpr int32_t NFSARG_RSIZE = 0x4;      // asked_read_size
inline constexpr int32_t NFSARG_TIMEO = 0x8;      // asked_timeout
inline constexpr int32_t NFSARG_RETRANS = 0x10;   // asked_retransmits
inline constexpr int32_t NFSARG_MAXGRPS = 0x20;   // asked_max_groups
inline constexpr int32_t NFSARG_INTR = 0x40;      // signals end waits for the server
inline constexpr int32_t NFSARG_NOCONN = 0x80;    // a datagram socket stays unconnected
inline constexpr int32_t NFSARG_LEASES = 0x100;   // refused
inline constexpr int32_t NFSARG_V3 = 0x200;       // version 3, else 2
inline constexpr int32_t NFSARG_KERBEROS = 0x400; // refused
inline constexpr int32_t NFSARG_FIXEDTIMEO = 0x800;
inline constexpr int32_t NFSARG_LEASETERM = 0x1000; // ignored
inline constexpr int32_t NFSARG_READAHEAD = 0x2000;
inline constexpr int32_t NFSARG_DEADTHRESH = 0x4000;
inline constexpr int32_t NFSARG_RESVPORT = 0x8000; // from a reserved port, whoever mounts
inline constexpr int32_t NFSARG_RDIRPLUS = 0x10000;
inline constexpr int32_t NFSARG_READDIRSIZE = 0x20000;
inline constexpr int32_t NFSARG_XLATECOOKIE = 0x40000; // version 3 only
inline constexpr int32_t NFSARG_NOAC = 0x80000;        // no attribute cache

// The mount record. Asked back with MNT_GETARGS, the timeout comes in the kernel's timer ticks.
struct nfs_args {
    int32_t version;                // NFS_ARGSVERSION
    const struct sockaddr* address; // of the server
    int32_t address_length;
    int32_t socket_type;        // SOCK_STREAM or SOCK_DGRAM
    int32_t protocol;           // 0: what the family gives that type
    const uint8_t* file_handle; // of the exported root
    int32_t file_handle_size;   // version 2: 32; version 3: 1 to 64
    int32_t flags;              // NFSARG_*
    int32_t asked_write_size;   // bytes
    int32_t asked_read_size;
    int32_t asked_readdir_size;
    int32_t asked_timeout; // tenths of a second
    int32_t asked_retransmits;
    int32_t asked_max_groups;
    int32_t asked_readahead;      // blocks
    int32_t lease_term;           // ignored; 0 in an answer
    int32_t asked_dead_threshold; // time-outs before "not responding"
    const char* host_name;
};
static_assert(sizeof(nfs_args) == 72);
static_assert(__builtin_offsetof(nfs_args, flags) == 28);
static_assert(__builtin_offsetof(nfs_args, host_name) == 68);

// Counters of client and server, indexed by version 3 procedure where there is one a procedure.
inline constexpr int NFS_NPROCS = 26;

struct nfsstats {
    uint32_t attrcache_hits, attrcache_misses;
    uint32_t lookupcache_hits, lookupcache_misses;
    uint32_t direofcache_hits, direofcache_misses;
    uint32_t biocache_reads, read_bios, read_physios;
    uint32_t biocache_writes, write_bios, write_physios;
    uint32_t biocache_readlinks, readlink_bios;
    uint32_t biocache_readdirs, readdir_bios;
    uint32_t rpccnt[NFS_NPROCS];
    uint32_t rpcretries;
    uint32_t srvrpccnt[NFS_NPROCS];
    uint32_t srvrpc_errs, srv_errs;
    uint32_t rpcrequests, rpctimeouts, rpcunexpected, rpcinvalid;
    uint32_t srvcache_inproghits, srvcache_idemdonehits, srvcache_nonidemdonehits, srvcache_misses;
    uint32_t srvnqnfs_leases, srvnqnfs_maxleases, srvnqnfs_getleases; // never counted
    uint32_t srvvop_writes;
};
static_assert(sizeof(nfsstats) == 332);
static_assert(__builtin_offsetof(nfsstats, rpcretries) == 168);
static_assert(__builtin_offsetof(nfsstats, rpcrequests) == 284);

// ONC RPC.
inline constexpr uint32_t RPC_VERSION = 2;
inline constexpr uint32_t RPC_CALL = 0, RPC_REPLY = 1;
inline constexpr uint32_t RPC_MSGACCEPTED = 0, RPC_MSGDENIED = 1;
inline constexpr uint32_t RPC_MISMATCH = 0, RPC_AUTHERR = 1; // why a call was denied
inline constexpr uint32_t RPC_SUCCESS = 0, RPC_PROGUNAVAIL = 1, RPC_PROGMISMATCH = 2, RPC_PROCUNAVAIL = 3,
                          RPC_GARBAGE = 4, RPC_SYSTEMERR = 5; // how an accepted call went
inline constexpr uint32_t RPCAUTH_NULL = 0, RPCAUTH_UNIX = 1, RPCAUTH_KERB4 = 4;
inline constexpr uint32_t RPCAUTH_MAXSIZ = 400;      // bytes of a credential or verifier body
inline constexpr uint32_t RPCAUTH_UNIXGIDS = 16;     // groups in an AUTH_UNIX credential
inline constexpr uint32_t RPC_LASTFRAG = 0x80000000; // in a record mark

// The programs.
inline constexpr uint32_t PMAPPROG = 100000, PMAPVERS = 2;
inline constexpr uint32_t PMAPPROC_NULL = 0, PMAPPROC_SET = 1, PMAPPROC_UNSET = 2, PMAPPROC_GETPORT = 3,
                          PMAPPROC_DUMP = 4;
inline constexpr uint16_t PMAPPORT = 111;
inline constexpr uint32_t NFS_PROG = 100003, NFS_VER2 = 2, NFS_VER3 = 3;
inline constexpr uint16_t NFS_PORT = 2049;
inline constexpr uint32_t RPCPROG_MNT = 100005, RPCMNT_VER1 = 1, RPCMNT_VER3 = 3;
inline constexpr uint32_t RPCMNT_MOUNT = 1, RPCMNT_DUMP = 2, RPCMNT_UMOUNT = 3, RPCMNT_UMNTALL = 4,
                          RPCMNT_EXPORT = 5;
inline constexpr uint32_t RPCMNT_PATHLEN = 1024;

// A MOUNT daemon's status words (version 3's mountstat3; version 1 sends the same values as error numbers).
inline constexpr uint32_t MNT3_OK = 0, MNT3ERR_PERM = 1, MNT3ERR_NOENT = 2, MNT3ERR_IO = 5,
                          MNT3ERR_ACCES = 13, MNT3ERR_NOTDIR = 20, MNT3ERR_INVAL = 22,
                          MNT3ERR_NAMETOOLONG = 63, MNT3ERR_NOTSUPP = 10004, MNT3ERR_SERVERFAULT = 10006;

// The error number a MOUNT status stands for; a word the protocol does not define is an I/O error.
constexpr int mount_status_error(uint32_t status)
{
    switch (status) {
    case MNT3_OK:
        return 0;
    case MNT3ERR_PERM:
        return EPERM;
    case MNT3ERR_NOENT:
        return ENOENT;
    case MNT3ERR_ACCES:
        return EACCES;
    case MNT3ERR_NOTDIR:
        return ENOTDIR;
    case MNT3ERR_INVAL:
        return EINVAL;
    case MNT3ERR_NAMETOOLONG:
        return ENAMETOOLONG;
    case MNT3ERR_NOTSUPP:
        return ENOTSUP;
    default:
        return EIO;
    }
}

// File handles, in bytes.
inline constexpr int NFSX_V2FH = 32;
inline constexpr int NFSX_V3FHMAX = 64;

// Version 3 procedures; version 2 calls are counted under these numbers too.
inline constexpr int NFSPROC_NULL = 0, NFSPROC_GETATTR = 1, NFSPROC_SETATTR = 2, NFSPROC_LOOKUP = 3,
                     NFSPROC_ACCESS = 4, NFSPROC_READLINK = 5, NFSPROC_READ = 6, NFSPROC_WRITE = 7,
                     NFSPROC_CREATE = 8, NFSPROC_MKDIR = 9, NFSPROC_SYMLINK = 10, NFSPROC_MKNOD = 11,
                     NFSPROC_REMOVE = 12, NFSPROC_RMDIR = 13, NFSPROC_RENAME = 14, NFSPROC_LINK = 15,
                     NFSPROC_READDIR = 16, NFSPROC_READDIRPLUS = 17, NFSPROC_FSSTAT = 18, NFSPROC_FSINFO = 19,
                     NFSPROC_PATHCONF = 20, NFSPROC_COMMIT = 21, NFSPROC_NOOP = 22;
inline constexpr int NFS_NPROCEDURES = 23; // with the server's no-op
// Version 2 numbers without a version 3 twin.
inline constexpr int NFSV2PROC_ROOT = 3, NFSV2PROC_WRITECACHE = 7, NFSV2PROC_STATFS = 17;

// nfssvc() requests, by flag; one call does one of them, tested in this order.
inline constexpr int NFSSVC_BIOD = 0x002;    // sleep until a signal comes
inline constexpr int NFSSVC_NFSD = 0x004;    // serve requests as one nfsd (also: no other bit)
inline constexpr int NFSSVC_ADDSOCK = 0x008; // an nfssvc_sockargs
inline constexpr int NFSSVC_AUTHIN = 0x010;  // with NFSSVC_NFSD: the credential for the request handed up
inline constexpr int NFSSVC_GOTAUTH = 0x040;
inline constexpr int NFSSVC_AUTHINFAIL = 0x080; // with NFSSVC_NFSD: that request could not be authenticated
inline constexpr int NFSSVC_MNTD = 0x100;       // a mount agent: refused
inline constexpr int NFSSVC_SETEXPORTSLIST = 0x200;     // an nfssvc_exportlist of 0 or 1 entry
inline constexpr int NFSSVC_REPLACEEXPORTSLIST = 0x400; // an nfssvc_exportlist that replaces all entries

// A socket for the server: bound (datagram) or connected (stream), with the client's address for the latter.
struct nfssvc_sockargs {
    int32_t sock;
    const struct sockaddr* name;
    int32_t namelen;
};
static_assert(sizeof(nfssvc_sockargs) == 12);

// One export entry for a file system: who may mount it, and how.
struct export_spec {
    int32_t flags;      // MNT_EXPORTED and the MNT_EX* bits; ignored without MNT_EXPORTED
    uid_t root_uid;     // carried, not used
    struct uucred anon; // the credential of mapped requests
    const struct sockaddr* address;
    int32_t address_length; // 0: the default entry
    const struct sockaddr* mask;
    int32_t mask_length;    // 0: a host
    const char* index_file; // with MNT_EXPUBLIC: what a public lookup of a directory opens, or null
};
static_assert(sizeof(export_spec) == 108);

inline constexpr uint32_t NFS_MAXEXPORTS = 10000; // entries in one export command

struct nfssvc_exportlist {
    const char* path; // of a file in the file system
    uint32_t count;   // of entries
    const struct export_spec* entries;
};
static_assert(sizeof(nfssvc_exportlist) == 12);

// What an nfsd passes in, and gets back when a request needs user-space authentication (ENEEDAUTH).
struct nfssvc_srvargs {
    uint32_t cookie;       // 0 on first entry; afterwards the kernel's name for this nfsd
    uid_t hash_uid;        // under which a new nickname is kept
    uint32_t inet_address; // of the client, for authentication
    struct uucred credential;
    int32_t authenticator_length;
    uint8_t* authenticator; // at least RPCAUTH_MAXSIZ bytes
    int32_t verifier_length;
    uint8_t* verifier; // at least 12 bytes
    uint32_t unused;
    int64_t stamp_seconds;
    int32_t stamp_microseconds;
    uint32_t stamp_pad;
    uint32_t lifetime; // seconds
    uint8_t key[2];
    uint8_t key_pad[2];
};
static_assert(sizeof(nfssvc_srvargs) == 136);
