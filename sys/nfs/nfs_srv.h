// The network file system's server: the sockets nfsd threads serve, the requests they take from them, the
// duplicate request cache, file handles, export lists, and the procedures.
//
// User-space nfsd processes enter nfssvc() and serve until signalled; the server has no threads of its own.
//
// Locks, in the order they nest: a busy mount, its update lock, netexport_lock (every procedure runs with it
// held as reader); then vnode locks. nfsd_lock (softnet) guards the socket lists, the nfsd states, socket
// references and the write-gathering queues, and is never held across socket or file-system calls. A
// socket record's `lock` and `flags_lock` are never held together; nfsd_lock is taken without either.
// nfsrv_reqcache_lock guards only the cache's lists and each entry's `locked` bit.
#pragma once

#include "abi/nfs.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/sync/rwlock.h"
#include "lib/list.h"
#include "lib/rbtree.h"
#include "nfs/nfs.h"

struct file;
struct kauth_cred;
struct lwp;
struct mbuf;
struct mount;
struct namei_data;
struct socket;
struct vattr;
struct vnode;
struct vfs_hooks;
struct fhandle;
struct proc;

struct nfsrvdesc;

inline constexpr int NFS_SRVMAXDATA = NFS_MAXDATA;         // the most a WRITE may carry
inline constexpr int NFS_SRVREADDIR_MIN = 1024;            // a READDIR buffer, at the least
inline constexpr int NFS_SRVLINK_MAX = 1024;               // the longest link text served
inline constexpr int NFS_SRVNAMEI_MAX = 1024;              // room of a public multi-component lookup
inline constexpr int NFS_SRVHANDLE_MIN = 28;               // the shortest handle vfs_composefh() makes
inline constexpr int NFS_SOCK_BACKLOG = 2 * NFS_MAXPACKET; // bytes queued on a socket before it is read

// The error values the reply header understands besides NFS statuses.
inline constexpr int NFSERR_RETVOID = 0x20000000; // an accepted reply whose procedure writes its own body
inline constexpr int NFSERR_AUTHERR = 0x40000000; // joined with an RPC authentication status
inline constexpr int AUTH_BADCRED = 1, AUTH_REJECTCRED = 2, AUTH_BADVERF = 3, AUTH_REJECTVERF = 4,
                     AUTH_TOOWEAK = 5;
inline constexpr int NFSERR_TOOWEAK = NFSERR_AUTHERR | AUTH_TOOWEAK;
// RPC-level answers, as errno values.
inline constexpr int NFSERR_BADRPC = 72, NFSERR_RPCMISMATCH = 73, NFSERR_PROGUNAVAIL = 74,
                     NFSERR_PROGMISMATCH = 75, NFSERR_PROCUNAVAIL = 76;
// Version 3 statuses used as error values.
inline constexpr int NFSERR_BADHANDLE = 10001, NFSERR_NOT_SYNC = 10002, NFSERR_BAD_COOKIE = 10003,
                     NFSERR_TOOSMALL = 10005, NFSERR_SERVERFAULT = 10006, NFSERR_BADTYPE = 10007;

// A file handle as it travels: 32 bytes for version 2, 28 to 64 for version 3, 0 for the public handle.
struct nfsrv_fh {
    uint32_t size;
    uint8_t data[NFSX_V3FHMAX];
};

// nfsdsock::flags, under `lock`
inline constexpr int NS_VALID = 0x1;
inline constexpr int NS_BUSY = 0x10;    // one thread works on the receive side
inline constexpr int NS_SENDING = 0x80; // one thread empties the send queue
// nfsdsock::async_flags, under `flags_lock`
inline constexpr int NS_NEEDRECV = 0x1;
inline constexpr int NS_DISCONNECT = 0x4;
// nfsdsock::queue_flags, under nfsd_lock
inline constexpr int NS_PENDING = 0x2;
// nfsdsock::stream_flags, of the receiving thread
inline constexpr int NS_LASTFRAG = 0x40;

inline constexpr int NFSRVW_HASHSIZE = 16;

struct nfsdsock;

// nfsrvdesc::flags
inline constexpr int ND_NFSV3 = 0x8;
inline constexpr int ND_KERBNICK = 0x20;
inline constexpr int ND_KERBFULL = 0x40;
inline constexpr int ND_KERBAUTH = ND_KERBNICK | ND_KERBFULL;

// One request, from its receipt to its reply. Write gathering keeps version 2 writes on their socket's
// queues for a while (nfs_srvgather.cpp).
struct nfsrvdesc {
    uint64_t write_deadline; // microseconds; 0: the reply is ready
    int64_t write_start, write_end;
    int32_t write_length;
    int32_t write_stability;
    uint32_t arrival;                // the count of its socket's requests taken before it
    hlist_link<nfsrvdesc> hash_link; // in the socket's write hash
    list_link<nfsrvdesc> timer_link; // in the socket's write queue, or a coalesced list
    list<nfsrvdesc, &nfsrvdesc::timer_link> coalesced;
    nfsrvdesc* send_link;
    mbuf* request;           // null once the procedure has consumed it
    nfsm_parse_position pos; // in the request
    mbuf* reply;
    mbuf* client_address; // reply_address, else the socket's address; not owned
    mbuf* reply_address;  // the datagram's sender; owned
    int procedure;        // version 3 numbering
    int flags;            // ND_*
    int reply_status;
    uint32_t xid; // host order
    timeval start_time;
    nfsrv_fh fh;            // of a gathered write
    kauth_cred* credential; // released with the descriptor
};

using nfsrvdesc_queue = list<nfsrvdesc, &nfsrvdesc::timer_link>;
using nfsrvdesc_hash = hlist<nfsrvdesc, &nfsrvdesc::hash_link>;

// A socket that nfsds serve. Zeroed at allocation; freed when invalid and no nfsd holds it.
struct nfsdsock {
    mutex lock;       // flags, the record hand-over, send_queue
    mutex flags_lock; // async_flags
    condvar cv;       // for NS_BUSY to clear
    list_link<nfsdsock> all_link;
    list_link<nfsdsock> pending_link;
    nickname_list nickname_lru; // these three under `lock`
    int nickname_count;
    nickname_chain nickname_hash[NFS_SOCKET_NICKHASH];
    file* socket_file; // referenced
    struct socket* socket;
    mbuf* address; // the client's, for a connected socket
    mbuf* raw;     // stream bytes not yet cut into records
    mbuf* raw_end;
    mbuf* records; // whole requests, linked as packets
    mbuf* records_end;
    mbuf* fragment; // of the record being assembled
    int flags;
    int async_flags;
    int queue_flags;
    int stream_flags;
    int raw_count;
    int record_length; // of the fragment still to be cut; 0: a record mark comes next
    int record_total;  // bytes in `fragment`
    int queued_bytes;  // in `records`
    int references;
    nfsrvdesc* send_head;
    nfsrvdesc** send_tail;
    nfsrvdesc_queue write_queue; // gathered writes by deadline; ready replies first
    nfsrvdesc_hash write_hash[NFSRVW_HASHSIZE];
    nfsrvdesc_hash writing; // gathered writes that a thread has taken and not yet answered
    uint32_t arrivals;      // requests taken off `records`, under the receive side's NS_BUSY
};

// nfsd_state::flags
inline constexpr int NFSD_AUTHPENDING = 0x4;
inline constexpr int NFSD_AUTHREFUSED = 0x8;

inline constexpr int NFS_AUTHENTICATOR = int(RPCAUTH_MAXSIZ);
inline constexpr int NFS_VERIFIER = 12;

// One nfsd thread, from its first nfssvc() until a signal ends it.
struct nfsd_state {
    rb_node tree_node;
    list_link<nfsd_state> idle_link;
    condvar cv;
    int flags;
    nfsdsock* socket; // one reference, or null while idle
    int authenticator_length;
    uint8_t authenticator[NFS_AUTHENTICATOR];
    int verifier_length;
    uint8_t verifier[NFS_VERIFIER];
    struct proc* process;
    nfsrvdesc* request; // the last one taken
    uint32_t cookie;    // never 0
};

extern mutex nfsd_lock;
extern int nfsrvw_procrastinate; // microseconds version 2 writes wait to be gathered; 0 or less: never
extern int nfsd_use_loan;
extern nfsdsock* nfs_udpsock;
extern nfsdsock* nfs_udp6sock;

// Request descriptors.
void nfsdreq_init();
void nfsdreq_fini();
nfsrvdesc* nfsdreq_alloc();
void nfsdreq_free(nfsrvdesc* nd);

// Sockets (nfs_srvsocket.cpp).
void nfsrv_soupcall(socket* so, void* arg, int events, mbuf_wait how);
void nfsrv_wakenfsd(nfsdsock* slp); // with nfsd_lock held
[[nodiscard]] int nfsdsock_lock(nfsdsock* slp, bool wait);
void nfsdsock_unlock(nfsdsock* slp);
[[nodiscard]] int nfsdsock_drain(nfsdsock* slp);
void nfsdsock_setbits(nfsdsock* slp, int bits);
void nfsdsock_clearbits(nfsdsock* slp, int bits);
bool nfsdsock_testbits(const nfsdsock* slp, int bits);
[[nodiscard]] int nfsrv_getstream(nfsdsock* slp, bool wait);
void nfsrv_rcv(nfsdsock* slp);
[[nodiscard]] int nfsrv_dorec(nfsdsock* slp, nfsd_state* nfsd, nfsrvdesc** ndp, bool* more);
[[nodiscard]] int nfsdsock_sendreply(nfsdsock* slp, nfsrvdesc* nd);
bool nfsrv_timer();
uint64_t nfsrv_now_us();
void nfsrv_free_records(nfsdsock* slp);

// The system call and the service loop (nfs_syscalls.cpp).
[[nodiscard]] int nfssvc_addsock(file* fp, mbuf* address);
nfsdsock* nfsrv_sockalloc();
void nfsrv_zapsock(nfsdsock* slp);
void nfsrv_slpderef(nfsdsock* slp);
void nfsrv_init(bool terminating);
void nfsrv_fini();

// The duplicate request cache (nfs_srvcache.cpp). Answers of nfsrv_getcache():
inline constexpr int DRC_DROP = 0, DRC_REPLY = 1, DRC_DOIT = 2;
inline constexpr int NFS_DRC_ENTRIES = 64;
void nfsrv_initcache();
void nfsrv_finicache();
int nfsrv_getcache(nfsrvdesc* nd, nfsdsock* slp, mbuf** reply);
void nfsrv_updatecache(nfsrvdesc* nd, bool valid, mbuf* reply);
void nfsrv_cleancache();

// Export lists (nfs_export.cpp).
void netexport_init();
void netexport_fini();
[[nodiscard]] int mountd_set_exports_list(const nfssvc_exportlist* list, lwp* l, mount* mp, int command);
[[nodiscard]] int netexport_check(const fsid_t* fsid, mbuf* client, mount** mpp, int* flags,
                                  kauth_cred** anon);
void netexport_rdlock();
void netexport_rdunlock();
bool netexport_hasexports();
int netaddr_match(int family, const void* stored, const mbuf* client);
// Whether a socket's nickname serves a request from `client`, which is null when the socket is connected.
bool nickname_serves(const nickname_entry* entry, const mbuf* client);
extern vfs_hooks nfs_export_hooks;

// The public export (WebNFS), under netexport_lock.
struct nfs_public {
    int valid;
    fhandle* handle; // of its root, without version 2 padding
    struct mount* mount;
    char* index_name; // NFS_MAXNAMLEN + 1 bytes, or null
};
extern nfs_public nfs_pub;

// File handles and lookups (nfs_srvsubs.cpp).
bool nfs_ispublicfh(const nfsrv_fh& fh);
[[nodiscard]] int nfsrv_composefh(vnode* vp, nfsrv_fh* fh, bool v3);
int nfsrv_comparefh(const nfsrv_fh& a, const nfsrv_fh& b);
void nfsrv_copyfh(nfsrv_fh* to, const nfsrv_fh& from);
[[nodiscard]] int nfsrv_fhtovp(nfsrv_fh* fh, bool lock, vnode** vpp, kauth_cred* cred, mbuf* client,
                               int* rdonly, bool kerberos, bool pubflag);
[[nodiscard]] int nfs_namei(namei_data* nd, nfsrv_fh* fh, uint32_t length, mbuf* client,
                            nfsm_parse_position& pos, vnode** dirp, int* dirattr_result, vattr* dirattr,
                            bool kerberos, bool pubflag);

// RPC headers of the server.
[[nodiscard]] int nfs_getreq(nfsrvdesc* nd, nfsd_state* nfsd, bool has_header);
// Starts a reply; the procedure appends its body at `build`.
void nfs_rephead(int size_hint, nfsrvdesc* nd, nfsdsock* slp, int error, mbuf** reply,
                 nfsm_build_position* build);
int nfsrv_errmap(const nfsrvdesc* nd, int error);

// Procedures: 0 with a reply in *mrq, or an error (the request ended too soon) with no reply.
using nfsrv_proc = int(nfsrvdesc* nd, nfsdsock* slp, lwp* l, mbuf** mrq);
extern nfsrv_proc* const nfsrv3_procs[NFS_NPROCEDURES];
extern const bool nfsrv_nonidempotent[NFS_NPROCEDURES];
extern const bool nfsv2_repstat[18];

// Write gathering: `*ndp` is a new version 2 WRITE, or null; comes back with a descriptor whose reply is in
// *mrq, or null.
int nfsrv_writegather(nfsrvdesc** ndp, nfsdsock* slp, lwp* l, mbuf** mrq);
// Whether a thread would find work on the socket's time queue at `now`: a ready reply, or a due write whose
// turn has come (nfs_srvgather.cpp). Under nfsd_lock.
bool nfsrvw_due(nfsdsock* slp, uint64_t now);
void nfsrvw_sort_out(nfsdsock* slp); // frees what a socket being taken down still holds

// Shared by the procedures (nfs_srvproc.h has the rest).
void nfsm_srvfattr(const nfsrvdesc* nd, const vattr* vap, uint32_t* wire);
void nfsm_srvpostopattr(const nfsrvdesc* nd, int result, const vattr* vap, nfsm_build_position& build);
void nfsm_srvwcc(const nfsrvdesc* nd, int before_result, const vattr* before, int after_result,
                 const vattr* after, nfsm_build_position& build);
[[nodiscard]] int nfsrv_access(vnode* vp, int mode, kauth_cred* cred, int rdonly, lwp* l, bool override);
void nfsrv_verifier(uint8_t verifier[8]);
