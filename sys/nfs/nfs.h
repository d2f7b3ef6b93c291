// The network file system's shared records: the client's mount and node, an outstanding call, and the
// routines that build and walk XDR in mbuf chains.
//
// Every chain has one owner at a time: a routine that takes a chain links it into its result or frees it,
// and the decoders never free the chain they walk. XDR words travel in network order; the client keeps a
// call's transaction id in network order too.
//
// Locks, in the order they nest: nfs_reqq_lock (at splsoftnet), then a socket's lock (the timer's resend);
// a mount's `lock` guards its counters, its send and receive bits and the fields said below. The send and
// receive "locks" of a mount are bits in internal_flags that sleepers wait on with send_cv and receive_cv.
#pragma once

#include "abi/nfs.h"
#include "abi/statvfs.h"
#include "abi/time.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sync/rwlock.h"
#include "kern/time/time.h"
#include "kern/vfs/buf.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/list.h"
#include "miscfs/genfs/genfs_node.h"

struct iostat;
struct kauth_cred;
struct lwp;
struct mbuf;
struct mount;
struct socket;
struct uio;

// The constant words, in network order, set by the first nfs_init() and only read afterwards.
extern uint32_t rpc_call, rpc_reply, rpc_vers, rpc_msgaccepted, rpc_msgdenied, rpc_mismatch, rpc_autherr,
    rpc_auth_unix, rpc_auth_kerb, nfs_prog, nfs_true, nfs_false, nfs_xdrneg1;

extern int nfs_ticks;            // clock ticks per timer tick
extern struct nfsstats nfsstats; // shared by client and server
extern const int nfsv2_procid[NFS_NPROCEDURES];
extern const int nfsv3_procid[NFS_NPROCEDURES];
extern const int nfs_proct[NFS_NPROCEDURES]; // the timer class of each procedure

// Sizes of XDR items, in bytes.
inline constexpr int NFSX_UNSIGNED = 4;
inline constexpr int NFSX_V2FATTR = 68;
inline constexpr int NFSX_V3FATTR = 84;
inline constexpr int NFSX_V3WCCATTR = 24; // the pre-operation attributes of weak cache consistency data
inline constexpr int NFS_MAXNAMLEN = 255;
inline constexpr int NFS_MAXPACKET = 65940;    // the largest record: a maximal transfer and its headers
inline constexpr int NFS_MAXDGRAMDATA = 61440; // the largest version 3 transfer over a datagram
inline constexpr int NFS_MAXDATA = 65536;      // and over a stream
inline constexpr int NFS_V2MAXDATA = 8192;
inline constexpr int NFS_MAXGRPS = RPCAUTH_UNIXGIDS;
inline constexpr int NFS_MINATTRTIMO = 5, NFS_MAXATTRTIMO = 60; // seconds
inline constexpr int NFS_MAXTIMEO = 60;                         // seconds
inline constexpr int NFS_MAXREXMIT = 100;
inline constexpr int NFS_RETRANS = 10;
inline constexpr int NFS_MAXDEADTHRESH = 9;
inline constexpr int NFS_DEFRAHEAD = 2, NFS_MAXRAHEAD = 32;
inline constexpr int NFS_CWNDSCALE = 256, NFS_MAXCWND = NFS_CWNDSCALE * 32;
inline constexpr int NFS_IOSIZE = 61440;
// How NFS statuses and RPC answers travel inside the system.
inline constexpr int NFSERR_RETERR = int(0x80000000); // a version 3 NFS error whose reply is kept
inline constexpr int NFSERR_TRYLATER = 10008;
inline constexpr int NFSERR_NOTSUPP = 10004;
inline constexpr int NFSERR_STALE = 70;
inline constexpr int NFSERR_STALEWRITEVERF = 30001; // a COMMIT saw a new write verifier: write again

// Timer ticks in a second.
inline int nfs_timer_hz();

// nfsmnt::internal_flags
inline constexpr int NMI_WRITEVERF = 0x1;
inline constexpr int NMI_GOTFSINFO = 0x4;
inline constexpr int NMI_DISMOUNT = 0x20;
inline constexpr int NMI_SNDLOCK = 0x40;
inline constexpr int NMI_RCVLOCK = 0x100;
inline constexpr int NMI_AGENTWAIT = 0x400;
inline constexpr int NMI_AGENTDONE = 0x800;
inline constexpr int NMI_AGENTWANT = 0x1000;
inline constexpr int NMI_AGENTFAIL = 0x2000;
inline constexpr int NMI_SWAPCOOKIE = 0x4000;
inline constexpr int NMI_STALEVERF = 0x8000;
inline constexpr int NMI_WCCOFF = 0x10000;
inline constexpr int NMI_FORCEDISMOUNT = 0x20000;

inline constexpr int NFS_TIMER_CLASSES = 4;

// nickname_entry::flags
inline constexpr int NICK_INETADDR = 0x1; // the address is an IPv4 address
inline constexpr int NICK_NAMEADDR = 0x2; // the address is a copied address mbuf

// A Kerberos nickname: the client keeps one per user for a mount, the server per client for a socket.
struct nickname_entry {
    list_link<nickname_entry> lru_link;
    list_link<nickname_entry> hash_link;
    int flags;
    union {
        uint32_t inet_address;
        mbuf* address;
    };
    kauth_cred* cred; // its own, released with the entry
    time_t expiry;    // second of time_second
    timeval stamp;
    uint32_t nickname;
    uint8_t key[2];
};
using nickname_list = list<nickname_entry, &nickname_entry::lru_link>;
using nickname_chain = list<nickname_entry, &nickname_entry::hash_link>;
inline constexpr int NFS_MOUNT_NICKHASH = 63, NFS_SOCKET_NICKHASH = 29;
inline constexpr int nuidhash_max = 64; // entries a mount or a socket keeps

// A client mount. Zeroed at mount; freed by unmount.
struct nfsmnt {
    mutex lock; // guards what the file's header says, and async_*, active_requests
    condvar receive_cv, send_cv;
    int flags; // NFSARG_*; changed at splsoftnet
    struct mount* mount;
    int max_groups;
    vnode* root_vnode;     // referenced while mounted
    struct socket* socket; // null while disconnected
    int socket_type, socket_protocol, protocol_flags;
    mbuf* server_address;
    int timeout; // the first retransmission time-out, in timer ticks
    int max_retries;
    int rtt[NFS_TIMER_CLASSES];           // smoothed round trips × 8, in timer ticks
    int rtt_deviation[NFS_TIMER_CLASSES]; // their mean deviations × 4
    int requests_sent, congestion_window; // in NFS_CWNDSCALE units of a request
    int consecutive_timeouts;
    int dead_threshold;
    int read_size, write_size, readdir_size;
    int readahead;
    // The hand-over of credentials to an agent, under `lock`; nothing here reaches it, as a Kerberos mount is
    // refused. Requesters wait on agent_cv ("nfsauth1") for the agent, and on delivered_cv ("nfsauth2") for
    // what it delivers.
    uid_t auth_uid;
    condvar agent_cv;
    int auth_length;
    condvar delivered_cv;
    char* auth_string;
    char* verifier_string;
    int verifier_length;
    rwlock commit_lock; // guards write_verifier and the commit state of the nodes
    uint8_t write_verifier[8];
    uint8_t auth_key[2];
    int nickname_count; // these three under `lock`
    nickname_list nickname_lru;
    nickname_chain nickname_hash[NFS_MOUNT_NICKHASH];
    buf_queue async_queue; // for the I/O threads
    int async_queue_length;
    condvar async_cv;
    int async_iods; // threads serving the mount, counted until they have left it
    uint64_t max_file_size;
    int internal_flags; // NMI_*
    int active_requests;
    condvar disconnect_cv;
    time_t wcc_disabled_time;
    iostat* io_stats;
};

// nfsnode::flags
inline constexpr uint16_t NN_FLUSHWANT = 0x1;
inline constexpr uint16_t NN_FLUSHINPROG = 0x2;
inline constexpr uint16_t NN_MODIFIED = 0x4;
inline constexpr uint16_t NN_WRITEERR = 0x8;
inline constexpr uint16_t NN_ACC = 0x100;
inline constexpr uint16_t NN_UPD = 0x200;
inline constexpr uint16_t NN_CHG = 0x400;
inline constexpr uint16_t NN_TRUNCDELAYED = 0x1000;
inline constexpr uint16_t NN_REMOVED = 0x2000;
inline constexpr uint16_t NN_USEOPENCRED = 0x4000;
inline constexpr uint16_t NN_EOFVALID = 0x8000;
inline constexpr uint16_t NN_KEPT_BY_INACTIVE = 0x9007;

// nfsnode::commit_flags, under commit_mutex
inline constexpr int NFS_COMMIT_PUSH_VALID = 0x1;   // push_lo..push_hi awaits a COMMIT
inline constexpr int NFS_COMMIT_PUSHED_VALID = 0x2; // pushed_lo..pushed_hi is on the server's disk

// The stability a WRITE asks for and is granted.
enum : int { NFSV3WRITE_UNSTABLE = 0, NFSV3WRITE_DATASYNC = 1, NFSV3WRITE_FILESYNC = 2 };

struct sillyrename;

// dircache_entry::flags
inline constexpr int NFSDC_INVALID = 0x1; // remembers only its translated cookie

// Where the entry after a directory cookie lies: which block (by the cookie it starts at), how many entries
// of it come first. The cache holds one reference while the entry is linked; holders hold one each.
struct dircache_entry {
    off_t cookie;
    off_t block_cookie;
    hlist_link<dircache_entry> hash_link;
    list_link<dircache_entry> chain_link;
    uint32_t cookie32; // bucket in the top 8 bits, generation below
    int entry_index;
    int refcount;
    int flags;
};
static_assert(sizeof(dircache_entry) == 48);
using dircache_bucket = hlist<dircache_entry, &dircache_entry::hash_link>;
using dircache_chain = list<dircache_entry, &dircache_entry::chain_link>;

// A listing of a directory that each read takes on from where the one before ended. Each cookie handed over
// is compared with one kept from earlier in the listing, and another is kept after twice as many cookies each
// time (Brent's search for a cycle): a cookie met again means that the server's cookies go round, and the
// listing would never end. A read from the start begins a listing; only one read at a time takes it on.
// Changed by reads of the directory, with its vnode locked, and never across a sleep.
struct nfs_dir_walk {
    off_t next;        // the offset of the read that takes it on
    off_t kept;        // the cookie compared with
    uint32_t since;    // cookies handed over since it was kept
    uint32_t span;     // how many go by before another is kept
    const lwp* reader; // the read taking it on now, if any
    bool on;
};

// A remote file: the private data of its vnode. The vnode lock guards the attribute and access caches.
struct nfsnode {
    genfs_node gnode;                  // first: the generic I/O code finds its lock here
    uint64_t size;                     // as this client sees it
    timespec local_atime, local_mtime; // of a device or FIFO node, read and written here
    mutex commit_mutex;                // of a regular file
    int commit_flags;
    int64_t pushed_lo, pushed_hi; // committed, with NFS_COMMIT_PUSHED_VALID
    int64_t push_lo, push_hi;     // written unstable, with NFS_COMMIT_PUSH_VALID
    sillyrename* silly_rename;    // the temporary name the file was given while open, if any
    // Of a directory: where its entries end (with NN_EOFVALID), the server's cookie verifier, and the cookie
    // cache, under the vnode's interlock.
    off_t dir_eof_offset;
    uint8_t cookie_verifier[8];
    dircache_bucket* dircache_table;
    dircache_chain dircache_lru; // oldest first
    int dircache_size;
    uint32_t* dircache_gens; // of translated cookies, per bucket
    nfs_dir_walk dir_walk;
    timespec name_cache_mtime; // of a directory: its modification time when its first entry was cached
    int write_error;           // of a failed asynchronous write, with NN_WRITEERR
    uint8_t* fh;               // fh_inline, or allocated for a longer handle
    vattr* attrs;              // the attribute cache
    vnode* vp;
    void* locks;       // advisory locks
    time_t attr_stamp; // when attrs was loaded; 0: invalid
    timespec cached_mtime;
    time_t name_cache_ctime; // the change time's seconds when a positive entry naming the node was made
    int16_t fh_size;
    uint16_t flags; // NN_*
    uint8_t fh_inline[NFSX_V3FHMAX];
    int64_t access_stamp; // uptime second the access cache was filled; -1: empty
    uid_t access_uid;
    int access_mode;
    int access_error;
    kauth_cred* read_cred;
    kauth_cred* write_cred;
};

inline nfsnode* VTONFS(const vnode* vp) { return static_cast<nfsnode*>(vp->data); }
inline nfsmnt* VFSTONFS(const struct mount* mp) { return static_cast<nfsmnt*>(mp->data); }
inline bool nfs_is_v3(const nfsmnt* nmp) { return nmp->flags & NFSARG_V3; }

// nfs_rpcreq::flags
inline constexpr int RQ_MEASURE = 0x1;
inline constexpr int RQ_INWINDOW = 0x2;
inline constexpr int RQ_GIVEUP = 0x4;
inline constexpr int RQ_REPORTED = 0x20;
inline constexpr int RQ_RESEND = 0x40;
inline constexpr int RQ_WASRESENT = 0x100;

// An outstanding call, on nfs_reqq from just before its first send until its waiter is done with it.
struct nfs_rpcreq {
    list_link<nfs_rpcreq> queue_link;
    mbuf* request; // the whole call; copies of it are sent
    mbuf* reply;   // once matched
    mbuf* reply_mbuf;
    char* reply_position; // after the xid and the message type
    nfsmnt* nmp;
    uint32_t xid; // network order
    int flags;
    int retry_limit;
    int retransmits;
    int procedure;
    int elapsed; // timer ticks since sent; -1: for the timer to send
    lwp* l;
};

using nfs_reqq_list = list<nfs_rpcreq, &nfs_rpcreq::queue_link>;
extern nfs_reqq_list nfs_reqq;
extern mutex nfs_reqq_lock;

// Building: the last mbuf of the chain and the byte after the last one written.
struct nfsm_build_position {
    mbuf* mb;
    char* bpos;

    // n bytes at the end, in a new mbuf when they do not fit; n is at most MLEN.
    void* reserve(int n);
    void put32(uint32_t word) { *static_cast<uint32_t*>(reserve(NFSX_UNSIGNED)) = word; }
    void put_hyper(uint64_t value);
    // An opaque or string: its length, its bytes and zero padding.
    void put_opaque(const void* bytes, int n);
};

// Walking: the current mbuf and a byte within it.
struct nfsm_parse_position {
    mbuf* md;
    char* dpos;

    int left() const;
    // The next n bytes, contiguous and aligned; n is at most what one buffer holds.
    [[nodiscard]] int take(int n, void** result);
    [[nodiscard]] int get32(uint32_t* word);
    [[nodiscard]] int get_hyper(uint64_t* value);
    [[nodiscard]] int skip(int n);
};

inline constexpr int nfsm_rndup(int n) { return (n + 3) & ~3; }

// XDR in mbuf chains.
mbuf* nfsm_reqh(int size_hint, char** bpos);
[[nodiscard]] int nfsm_disct(mbuf** md, char** dpos, int n, int left, char** result);
[[nodiscard]] int nfs_adv(mbuf** md, char** dpos, int offset, int left);
[[nodiscard]] int nfsm_mbuftouio(mbuf** md, uio* uiop, int n, char** dpos);
[[nodiscard]] int nfsm_uiotombuf(uio* uiop, mbuf** mq, int n, char** bpos);
int nfsm_strtmbuf(mbuf** mb, char** bpos, const char* bytes, long n);
void nfs_zeropad(mbuf* chain, int trim, int pad);
[[nodiscard]] int nfs_init();
void nfs_fini();

// RPC headers.
uint32_t nfs_getxid();
void nfs_renewxid(nfs_rpcreq* req);
mbuf* nfsm_rpchead(kauth_cred* cred, int mount_flags, int procedure, int auth_type, int auth_length,
                   const char* auth_string, int verifier_length, const char* verifier_string, mbuf* arguments,
                   int argument_length, mbuf** last_header, uint32_t* xid);

// Kerberos credentials of the client, from the mount's nicknames or from its agent.
[[nodiscard]] int nfs_getauth(nfsmnt* nmp, nfs_rpcreq* req, kauth_cred* cred, char** auth_string,
                              int* auth_length, char* verifier_string, int* verifier_length, uint8_t* key);
[[nodiscard]] int nfs_getnickauth(nfsmnt* nmp, kauth_cred* cred, char** auth_string, int* auth_length,
                                  char* verifier_string, int verifier_length);
[[nodiscard]] int nfs_savenickauth(nfsmnt* nmp, kauth_cred* cred, int verifier_length, const uint8_t* key,
                                   nfsm_parse_position& pos);
void nfs_freenicknames(nfsmnt* nmp);
inline constexpr int RPCAUTH_BUFFER = int(RPCAUTH_MAXSIZ); // the credential the agent fills

// The client's transport.
[[nodiscard]] int nfs_connect(nfsmnt* nmp, nfs_rpcreq* req, lwp* l);
void nfs_disconnect(nfsmnt* nmp);
[[nodiscard]] int nfs_reconnect(nfs_rpcreq* req);
void nfs_safedisconnect(nfsmnt* nmp);
[[nodiscard]] int nfs_send(socket* so, mbuf* address, mbuf* chain, nfs_rpcreq* req, lwp* l);
[[nodiscard]] int nfs_sndlock(nfsmnt* nmp, nfs_rpcreq* req);
void nfs_sndunlock(nfsmnt* nmp);
[[nodiscard]] int nfs_rcvlock(nfsmnt* nmp, nfs_rpcreq* req);
void nfs_rcvunlock(nfsmnt* nmp);
[[nodiscard]] int nfs_sigintr(nfsmnt* nmp, nfs_rpcreq* req, lwp* l);
int nfs_class_timeout(const nfsmnt* nmp, int procedure);
int nfs_retransmit_timeout(const nfsmnt* nmp, int procedure);
void nfs_timer_start();
void nfs_timer_init();
void nfs_timer_fini();
void nfs_timer_srvinit(bool (*hook)());
void nfs_timer_srvfini();
int nfs_msg(lwp* l, const char* server, const char* text);

// The client's calls. A version 3 NFS error comes with NFSERR_RETERR set and the reply kept.
[[nodiscard]] int nfs_request(nfsnode* np, mbuf* arguments, int procedure, lwp* l, kauth_cred* cred,
                              mbuf** reply, mbuf** reply_mbuf, char** reply_position, int* retransmitted);

// The round-trip trace: while nfsrtton is set, each matched reply leaves a record.
inline constexpr int NFSRTTLOGSIZ = 128;
struct nfsrtt_record {
    int procedure;
    int rtt;     // timer ticks; 1000000 when not measured
    int timeout; // of the procedure's class, before backoff
    int requests_sent, congestion_window;
    int srtt, sdrtt;
    fsid_t fsid;
    timeval when;
};
struct nfsrtt_log {
    int position;
    nfsrtt_record records[NFSRTTLOGSIZ];
};
extern nfsrtt_log nfsrtt;
extern int nfsrtton;
int nfs_null(vnode* vp, kauth_cred* cred, lwp* l);

// The attribute cache.
inline constexpr int LOADATTR_NOTRUNC = 0x1;
[[nodiscard]] int nfsm_loadattrcache(vnode** vpp, nfsm_parse_position& pos, vattr* vap, int flags);
[[nodiscard]] int nfs_loadattrcache(vnode** vpp, const uint32_t* wire, vattr* vap, int flags);
[[nodiscard]] int nfs_getattrcache(vnode* vp, vattr* vap);
int nfs_attrtimeo(const nfsmnt* nmp, const nfsnode* np);
void nfs_delayedtruncate(vnode* vp);
[[nodiscard]] int nfs_check_wccdata(nfsnode* np, const timespec& ctime, const timespec& mtime, bool check);
// Optional post-operation attributes; wcc data.
[[nodiscard]] int nfsm_postop_attr(vnode** vpp, nfsm_parse_position& pos, bool* present, int flags);
// With `check`, the data is held against what is cached, and *mtime_unchanged tells whether the file was as
// cached before the call; *post_attributes whether attributes after it came.
[[nodiscard]] int nfsm_wcc_data(vnode** vpp, nfsm_parse_position& pos, int flags, bool check = false,
                                bool* mtime_unchanged = nullptr, bool* post_attributes = nullptr);
// The handle of a node in a call.
void nfsm_fhtom(nfsm_build_position& build, const nfsnode* np, bool v3);
// A handle in a reply: version 3 from 1 to 64 bytes, version 2 exactly 32.
[[nodiscard]] int nfsm_getfh(nfsm_parse_position& pos, bool v3, uint8_t** fh, int* size);

// Data.
struct buf;
[[nodiscard]] int nfs_readrpc(vnode* vp, uio* uiop);
// Writes the uio's one segment. *stability goes in as the level asked for and comes back as the lowest one
// granted; *verifier_changed is set, never cleared, when this call saw the server's verifier change.
[[nodiscard]] int nfs_writerpc(vnode* vp, uio* uiop, int* stability, bool pages_protected,
                               bool* verifier_changed);
// The free routine of the request mbufs that point into a write call's protected pages.
void nfs_writerpc_extfree(mbuf* m, void* buffer, size_t size, void* arg);
[[nodiscard]] int nfs_commit(vnode* vp, uint64_t offset, uint32_t count, lwp* l);
// The commit ranges of a regular file, under its commit_mutex.
void nfs_add_committed_range(vnode* vp, int64_t offset, int64_t length);
void nfs_del_committed_range(vnode* vp, int64_t offset, int64_t length);
bool nfs_in_committed_range(vnode* vp, int64_t offset, int64_t length);
void nfs_add_tobecommitted_range(vnode* vp, int64_t offset, int64_t length);
void nfs_del_tobecommitted_range(vnode* vp, int64_t offset, int64_t length);
bool nfs_in_tobecommitted_range(vnode* vp, int64_t offset, int64_t length);
void nfs_merge_commit_ranges(vnode* vp);
// After a new write verifier: everything not committed is written again.
void nfs_clearcommit(mount* mp);
extern uint64_t nfs_commitsize;
int nfs_write(vop_write_args* ap);
[[nodiscard]] int nfs_readlinkrpc(vnode* vp, uio* uiop, kauth_cred* cred);
int nfs_readlink(vop_readlink_args* ap);
// A buffer of the cache, waited for as the mount lets signals end waits; null when one did.
buf* nfs_getcacheblk(vnode* vp, daddr_t block, int size, lwp* l);
[[nodiscard]] int nfs_vinvalbuf(vnode* vp, int flags, kauth_cred* cred, lwp* l, bool interruptible);
[[nodiscard]] int nfs_flushstalebuf(vnode* vp, kauth_cred* cred, lwp* l, bool own_writes);
int nfs_doio(buf* bp);
int nfs_read(vop_read_args* ap);
int nfs_getpages(vop_getpages_args* ap);
int nfs_strategy(vop_strategy_args* ap);

// Nodes.
[[nodiscard]] int nfs_nget1(mount* mp, const uint8_t* fh, int size, nfsnode** npp, int lock_flags);
[[nodiscard]] int nfs_loadvnode(mount* mp, vnode* vp, const void* key, size_t key_length,
                                const void** new_key);
void nfs_node_init();
void nfs_node_done();
extern vnodeop_p nfsv2_vnodeop_p, spec_nfsv2nodeop_p, fifo_nfsv2nodeop_p;
extern const opv_desc* const nfs_vnodeopv_descs[];

// Directories: their blocks, filled by READDIR or READDIRPLUS, and the cookie cache that finds entries in
// them. nfs_invaldircache() flags:
inline constexpr int NFS_INVALDIRCACHE_FORCE = 0x1;
inline constexpr int NFS_INVALDIRCACHE_KEEPEOF = 0x2;
inline constexpr int NFS_DIRBLKSIZ = 8192;
[[nodiscard]] int nfs_readdirrpc(vnode* vp, uio* uiop, kauth_cred* cred);
[[nodiscard]] int nfs_readdirplusrpc(vnode* vp, uio* uiop, kauth_cred* cred);
int nfs_readdir(vop_readdir_args* ap);
[[nodiscard]] int nfs_read_directory(vnode* vp, uio* uiop, kauth_cred* cred, bool cache_cookies);
dircache_entry* nfs_searchdircache(vnode* vp, off_t offset, bool translated, int* bucket);
dircache_entry* nfs_enterdircache(vnode* vp, off_t offset, off_t block_cookie, int entry_index);
void nfs_putdircache(nfsnode* np, dircache_entry* entry);
void nfs_invaldircache(vnode* vp, int flags);
// Sets NMI_SWAPCOOKIE in *flags when the directory's cookies show the server's 32 bits in the upper half.
void nfs_cookieheuristic(vnode* vp, int* flags, lwp* l, kauth_cred* cred);
void nfs_dircache_free(vnode* vp); // at reclaim

// The I/O threads. nfs_asyncio() gives a buffer to one, or EIO when the caller must do it itself.
[[nodiscard]] int nfs_asyncio(buf* bp);
[[nodiscard]] int nfs_set_niothreads(int wanted);
int nfs_iodbusy(nfsmnt* nmp);
void nfs_iodinit();
void nfs_iodfini();
extern int nfs_niothreads;

// Kernel events on remote files, by polling their attributes.
int nfs_kqfilter(vop_kqfilter_args* ap);
void nfs_kqinit();
void nfs_kqfini();

// Changes of names. A file removed while open here is renamed; its node's last use queues the removal of
// the temporary name.
int nfs_create(vop_create_args* ap);
int nfs_mknod(vop_mknod_args* ap);
int nfs_mkdir(vop_mkdir_args* ap);
int nfs_symlink(vop_symlink_args* ap);
int nfs_remove(vop_remove_args* ap);
int nfs_rmdir(vop_rmdir_args* ap);
int nfs_rename(vop_rename_args* ap);
int nfs_link(vop_link_args* ap);
sillyrename* nfs_take_sillyrename(vnode* vp);
kauth_cred* nfs_sillyrename_cred(const sillyrename* sp);
void nfs_queue_sillyrename(sillyrename* sp);
void nfs_names_init();
void nfs_names_done();

// The mount. mountnfs() takes the server's address; `address` and the arguments' handle are the caller's
// copies in the kernel, and the root vnode comes back unlocked.
[[nodiscard]] int mountnfs(nfs_args* argp, mount* mp, mbuf* address, const char* path, const char* host,
                           vnode** vpp, lwp* l);
[[nodiscard]] int nfs_fsinfo(nfsmnt* nmp, vnode* vp, kauth_cred* cred, lwp* l);
void nfs_cache_enter(vnode* dvp, vnode* vp, const struct lookup_component* cnp);
[[nodiscard]] int nfs_lookitup(vnode* dvp, const char* name, int length, kauth_cred* cred, lwp* l,
                               nfsnode** npp);

inline int nfs_timer_hz() { return hz / nfs_ticks; }
