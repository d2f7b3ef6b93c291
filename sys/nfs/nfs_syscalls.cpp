// nfssvc(): sockets for the server, export lists for the mount daemon, and the nfsd service loop; with the
// server module that brings them.
#include "abi/errno.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/socket.h"
#include "abi/tcp.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/exec/syscall.h"
#include "kern/fd/file.h"
#include "kern/fd/filedesc.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/proc/proc.h"
#include "kern/sched/sched.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/socket/syscalls.h"
#include "kern/time/time.h"
#include "kern/vfs/mount.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs_srv.h"
#include "syscalls/nfsserver.h"

static constexpr int SOCKLIST_INIT = 0x1;
static constexpr int NFSD_CHECKPENDING = 0x1;
static constexpr int NFS_STREAM_RESERVE = NFS_MAXPACKET + 4;

constinit list<nfsdsock, &nfsdsock::all_link> nfssvc_sockhead;
constinit list<nfsdsock, &nfsdsock::pending_link> nfssvc_sockpending;
constinit list<nfsd_state, &nfsd_state::idle_link> nfsd_idle_head;
constinit int nfsd_head_flag;
static constinit int nfssvc_sockhead_flag;
static condvar nfsd_initcv{};
static constinit int nfs_numnfsd;
constinit nfsdsock* nfs_udpsock = nullptr;
constinit nfsdsock* nfs_udp6sock = nullptr;
constinit int nfsrvw_procrastinate = 10000;
constinit int nfsd_use_loan = 1;

// The round-trip trace of served requests, written while nfsrtton is set.
inline constexpr int NFSDRT_STREAM = 0x2, NFSDRT_CACHEREPLY = 0x4, NFSDRT_CACHEDROP = 0x8,
                     NFSDRT_NFSV3 = 0x10;
struct nfsdrt_record {
    int flags;
    int procedure;
    uint32_t inet_address;
    int response_us;
    timeval when;
};
struct nfsdrt_log {
    int position;
    nfsdrt_record records[NFSRTTLOGSIZ];
};
static constinit nfsdrt_log nfsdrt;

static void nfsd_rt(int socket_type, const nfsrvdesc* nd, int cache_answer)
{
    nfsdrt_record& record = nfsdrt.records[nfsdrt.position];
    record.flags = cache_answer == DRC_DOIT    ? 0
                   : cache_answer == DRC_REPLY ? NFSDRT_CACHEREPLY
                                               : NFSDRT_CACHEDROP;
    if (socket_type == SOCK_STREAM)
        record.flags |= NFSDRT_STREAM;
    if (nd->flags & ND_NFSV3)
        record.flags |= NFSDRT_NFSV3;
    record.procedure = nd->procedure;
    const mbuf* client = nd->client_address;
    record.inet_address = client && client->data_as<sockaddr>()->sa_family == AF_INET
                              ? client->data_as<sockaddr_in>()->sin_addr.s_addr
                              : 0;
    microtime(&record.when);
    record.response_us = int((record.when.tv_sec - nd->start_time.tv_sec) * 1000000 +
                             (record.when.tv_usec - nd->start_time.tv_usec));
    nfsdrt.position = (nfsdrt.position + 1) % NFSRTTLOGSIZ;
}

struct nfsd_order {
    static uint32_t key(const nfsd_state* nfsd) { return nfsd->cookie; }
    static int compare(const nfsd_state* nfsd, uint32_t cookie) { return three_way(nfsd->cookie, cookie); }
};
static constinit rb_tree<nfsd_state, &nfsd_state::tree_node, nfsd_order> nfsd_tree;

// The records programs hand in, and how they come in.
struct nfssvc_copy_ops {
    int (*nfssvc_addsock_in)(user_ptr<const void> from, nfssvc_sockargs* to);
    int (*nfssvc_setexports_in)(user_ptr<const void> from, nfssvc_exportlist* to);
    int (*nfssvc_nsd_in)(user_ptr<const void> from, nfssvc_srvargs* to);
    int (*nfssvc_nsd_out)(user_ptr<void> to, const nfssvc_srvargs* from);
    int (*nfssvc_exp_in)(user_ptr<const void> from, export_spec* to, size_t count);
};

static const nfssvc_copy_ops native_ops = {
    .nfssvc_addsock_in = [](user_ptr<const void> from,
                            nfssvc_sockargs* to) { return copyin(from, to, sizeof *to); },
    .nfssvc_setexports_in = [](user_ptr<const void> from,
                               nfssvc_exportlist* to) { return copyin(from, to, sizeof *to); },
    .nfssvc_nsd_in = [](user_ptr<const void> from,
                        nfssvc_srvargs* to) { return copyin(from, to, sizeof *to); },
    .nfssvc_nsd_out = [](user_ptr<void> to,
                         const nfssvc_srvargs* from) { return copyout(from, to, sizeof *from); },
    .nfssvc_exp_in = [](user_ptr<const void> from, export_spec* to,
                        size_t count) { return copyin(from, to, count * sizeof *to); },
};

// Socket records

nfsdsock* nfsrv_sockalloc()
{
    auto* slp = kmem_new<nfsdsock>();
    mutex_init(&slp->lock, MUTEX_DRIVER, IPL_SOFTNET);
    mutex_init(&slp->flags_lock, MUTEX_DRIVER, IPL_SOFTNET);
    cv_init(&slp->cv, "nfsdsock");
    slp->send_tail = &slp->send_head;
    mutex_guard held(nfsd_lock);
    nfssvc_sockhead.push_back(slp);
    return slp;
}

// Entries are chained by a word the nfsd chose: the chain is found by looking.
static void unchain_nickname(nfsdsock* slp, nickname_entry* entry)
{
    for (nickname_chain& chain : slp->nickname_hash)
        if (chain.contains(entry)) {
            chain.remove(entry);
            return;
        }
}

static void free_nickname(nickname_entry* entry)
{
    if (entry->flags & NICK_NAMEADDR)
        m_freem(entry->address);
    kauth_cred_free(entry->cred);
    kmem_delete(entry);
}

void nfsrv_zapsock(nfsdsock* slp)
{
    if (nfsdsock_drain(slp) != 0)
        return;
    {
        mutex_guard held(nfsd_lock);
        if (slp->queue_flags & NS_PENDING) {
            slp->queue_flags &= ~NS_PENDING;
            nfssvc_sockpending.remove(slp);
        }
    }
    // The shutdown runs the protocol, which the network's soft interrupt may enter at any moment for the
    // same connection: a reset taken meanwhile would free the connection under the shutdown's feet.
    {
        socket* so = slp->socket;
        socket_guard held(so);
        so->upcall = nullptr;
        so->upcall_arg = nullptr;
        so->rcv.flags &= ~SB_UPCALL;
        (void)soshutdown(so, SHUT_RDWR);
    }
    nfsrv_free_records(slp);
    {
        mutex_guard held(slp->lock);
        while (nickname_entry* entry = slp->nickname_lru.pop_front()) {
            unchain_nickname(slp, entry);
            free_nickname(entry);
        }
        slp->nickname_count = 0;
    }
    nfsrvw_sort_out(slp);
}

void nfsrv_slpderef(nfsdsock* slp)
{
    mutex_enter(&nfsd_lock);
    if (--slp->references > 0 || (slp->flags & NS_VALID)) {
        mutex_exit(&nfsd_lock);
        return;
    }
    nfssvc_sockhead.remove(slp);
    mutex_exit(&nfsd_lock);
    if (slp->socket_file)
        closef(slp->socket_file);
    m_freem(slp->address);
    mutex_destroy(&slp->lock);
    mutex_destroy(&slp->flags_lock);
    cv_destroy(&slp->cv);
    kmem_delete(slp);
}

// Registration

int nfssvc_addsock(file* fp, mbuf* address)
{
    auto* so = fp->data_as<socket>();
    const int family = sofamily(so);
    nfsdsock* reserved = nullptr;
    if (so->type == SOCK_DGRAM) {
        // One datagram socket per family: a second would overwrite the live record.
        reserved = family == AF_INET6 ? nfs_udp6sock : nfs_udpsock;
        if (reserved->flags & NS_VALID) {
            m_freem(address);
            return EPERM;
        }
    }
    const size_t reserve = so->type == SOCK_STREAM ? NFS_STREAM_RESERVE : NFS_MAXPACKET;
    solock(so);
    int error = soreserve(so, reserve, reserve);
    sounlock(so);
    if (error) {
        m_freem(address);
        return error;
    }
    if (so->type == SOCK_STREAM) {
        int on = 1;
        (void)so_setsockopt(nullptr, so, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        if (so->proto->protocol == IPPROTO_TCP)
            (void)so_setsockopt(nullptr, so, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    solock(so);
    so->rcv.flags &= ~SB_NOINTR;
    so->rcv.timeout = 0;
    so->snd.flags &= ~SB_NOINTR;
    so->snd.timeout = 0;
    sounlock(so);

    nfsdsock* slp = reserved ? reserved : nfsrv_sockalloc();
    slp->socket = so;
    slp->address = address;
    file_hold(fp);
    slp->socket_file = fp;
    slp->async_flags = NS_NEEDRECV;
    slp->queue_flags = 0;
    slp->stream_flags = 0;
    {
        mutex_guard held(slp->lock);
        slp->flags = NS_VALID;
    }
    solock(so);
    so->upcall_arg = slp;
    so->upcall = nfsrv_soupcall;
    so->rcv.flags |= SB_UPCALL;
    sounlock(so);
    mutex_guard held(nfsd_lock);
    nfsrv_wakenfsd(slp);
    return 0;
}

static int register_socket(const nfssvc_copy_ops& ops, user_ptr<void> argument)
{
    nfssvc_sockargs args;
    TRY(ops.nfssvc_addsock_in(argument, &args));
    file* fp = fd_getfile(unsigned(args.sock));
    if (!fp)
        return EBADF;
    scope_exit put([&] { fd_putfile(unsigned(args.sock)); });
    if (fp->type != DTYPE_SOCKET)
        return ENOTSOCK;
    mbuf* address = nullptr;
    if (args.name && args.namelen > 0)
        TRY(sockargs(&address, user_ptr<const void>(args.name), size_t(args.namelen), MBT_SONAME));
    return nfssvc_addsock(fp, address);
}

static int set_exports(const nfssvc_copy_ops& ops, user_ptr<void> argument, lwp* l, int command)
{
    nfssvc_exportlist args;
    TRY(ops.nfssvc_setexports_in(argument, &args));
    if (args.count > NFS_MAXEXPORTS)
        return EINVAL;
    const uint64_t bytes = uint64_t(args.count) * sizeof(export_spec);
    export_spec* entries = nullptr;
    if (bytes > 0) {
        entries = static_cast<export_spec*>(kmem_alloc(size_t(bytes), KM_SLEEP));
        if (const int error = ops.nfssvc_exp_in(user_ptr<const void>(args.entries), entries, args.count)) {
            kmem_free(entries, size_t(bytes));
            return error;
        }
    }
    nfssvc_exportlist list = args;
    list.entries = entries;
    const int error = mountd_set_exports_list(&list, l, nullptr, command);
    if (entries)
        kmem_free(entries, size_t(bytes));
    return error;
}

// Kerberos credentials that user space installs for the request it was handed.

// The request is served with the nickname's credential.
static void adopt_nickname(nfsrvdesc* nd, const nickname_entry* entry)
{
    kauth_cred_hold(entry->cred);
    if (nd->credential)
        kauth_cred_free(nd->credential);
    nd->credential = entry->cred;
    nd->flags |= ND_KERBFULL;
}

static int install_credential(nfsd_state* nfsd, const nfssvc_srvargs& args)
{
    nfsdsock* slp = nfsd->socket;
    nfsrvdesc* nd = nfsd->request;
    if (!slp || !(slp->flags & NS_VALID) || !nd)
        return 0;
    const uid_t uid = args.credential.uid;
    mutex_guard held(slp->lock);
    nickname_chain& chain = slp->nickname_hash[uid % NFS_SOCKET_NICKHASH];
    for (nickname_entry* entry : chain) {
        if (kauth_cred_geteuid(entry->cred) != uid)
            continue;
        if (!nickname_serves(entry, nd->reply_address))
            continue;
        adopt_nickname(nd, entry);
        return 0;
    }
    nickname_entry* entry;
    if (slp->nickname_count < nuidhash_max) {
        entry = kmem_new<nickname_entry>();
        entry->cred = kauth_cred_alloc();
        slp->nickname_count++;
    } else {
        entry = slp->nickname_lru.pop_front();
        unchain_nickname(slp, entry);
        if (entry->flags & NICK_NAMEADDR)
            m_freem(entry->address);
    }
    entry->flags = 0;
    kauth_uucred_to_cred(entry->cred, &args.credential);
    entry->stamp = {time_t(args.stamp_seconds), args.stamp_microseconds};
    entry->expiry = time_second + time_t(args.lifetime);
    memcpy(entry->key, args.key, sizeof entry->key);
    if (mbuf* from = nd->reply_address) {
        const auto* sa = from->data_as<sockaddr>();
        if (sa->sa_family == AF_INET) {
            entry->flags |= NICK_INETADDR;
            entry->inet_address = from->data_as<sockaddr_in>()->sin_addr.s_addr;
        } else if (sa->sa_family == AF_INET6) {
            entry->flags |= NICK_NAMEADDR;
            entry->address = m_copym(from, 0, int(MCOPY_ALL), MB_WAIT);
        } else {
            slp->nickname_count--;
            kauth_cred_free(entry->cred);
            kmem_delete(entry);
            return EAFNOSUPPORT;
        }
    }
    slp->nickname_lru.push_back(entry);
    // The chain is chosen by the word at offset 4 of the caller's record.
    slp->nickname_hash[args.hash_uid % NFS_SOCKET_NICKHASH].push_front(entry);
    adopt_nickname(nd, entry);
    return 0;
}

// The service loop

static void detach_socket(nfsd_state* nfsd)
{
    if (nfsdsock* slp = std::exchange(nfsd->socket, nullptr))
        nfsrv_slpderef(slp);
}

static void drop_request(nfsrvdesc* nd)
{
    m_freem(std::exchange(nd->request, nullptr));
    m_freem(std::exchange(nd->reply_address, nullptr));
    nfsdreq_free(nd);
}

static bool writes_due(nfsdsock* slp)
{
    mutex_guard held(nfsd_lock);
    return nfsrvw_due(slp, nfsrv_now_us());
}

// Sends a reply the cache or a procedure produced. Returns an error that ends the nfsd, or 0.
static int send_reply(nfsd_state* nfsd, nfsdsock* slp, nfsrvdesc* nd, mbuf* reply, int cache_answer)
{
    int length = 0;
    for (const mbuf* m = reply; m; m = m->next)
        length += m->len;
    if (length <= 0 || length > NFS_MAXPACKET) {
        printf("mbuf siz=%d\n", length);
        panic("Bad nfs svc reply");
    }
    reply->pkthdr.len = length;
    reply->pkthdr.rcvif = 0;
    if (slp->socket->type == SOCK_STREAM) {
        reply = m_prepend(reply, NFSX_UNSIGNED, MB_WAIT);
        reply->pkthdr.len = length + NFSX_UNSIGNED;
        store<be32>(reply->data, RPC_LASTFRAG | uint32_t(length));
    }
    nd->reply = reply;
    if (nfsrtton)
        nfsd_rt(slp->socket->type, nd, cache_answer);
    const int error = nfsdsock_sendreply(slp, nd);
    if (nfsd->request == nd)
        nfsd->request = nullptr;
    if (error == EPIPE)
        nfsrv_zapsock(slp);
    if (error == EINTR || error == ERESTART)
        return error;
    return 0;
}

static bool is_gathered_write(const nfsrvdesc* nd)
{
    return nd && nd->procedure == NFSPROC_WRITE && !(nd->flags & ND_NFSV3) && nfsrvw_procrastinate > 0;
}

// Serves what the cache said of one request, and the gathered writes that fall due. An error ends the nfsd.
static int serve(nfsd_state* nfsd, nfsdsock* slp, nfsrvdesc* nd, int cache_answer, bool due, lwp* l)
{
    mbuf* reply = nullptr;
    for (;;) {
        if (cache_answer == DRC_DOIT) {
            netexport_rdlock();
            int error = 0;
            if (due || !nd || is_gathered_write(nd)) {
                error = nfsrv_writegather(&nd, slp, l, &reply);
            } else {
                error = nfsrv3_procs[nd->procedure](nd, slp, l, &reply);
            }
            netexport_rdunlock();
            if (nd && !reply) {
                if (error) {
                    nfsstats.srv_errs++;
                    nfsrv_updatecache(nd, false, nullptr);
                }
                if (nfsd->request == nd)
                    nfsd->request = nullptr;
                drop_request(nd);
                nd = nullptr;
            } else if (nd) {
                if (nd->procedure < NFS_NPROCS)
                    nfsstats.srvrpccnt[nd->procedure]++;
                nfsrv_updatecache(nd, true, reply);
                nd->request = nullptr;
                cache_answer = DRC_REPLY;
            }
        }
        if (nd && cache_answer == DRC_REPLY) {
            TRY(send_reply(nfsd, slp, nd, std::exchange(reply, nullptr), DRC_DOIT));
            nd = nullptr;
        } else if (nd && cache_answer == DRC_DROP) {
            if (nfsrtton)
                nfsd_rt(slp->socket->type, nd, DRC_DROP);
            if (nfsd->request == nd)
                nfsd->request = nullptr;
            drop_request(nd);
            nd = nullptr;
        }
        if (!writes_due(slp))
            return 0;
        cache_answer = DRC_DOIT;
        due = true;
    }
}

// Hands the current request up for authentication; true when the nfsd should return ENEEDAUTH.
static bool hand_up(const nfssvc_copy_ops& ops, nfsd_state* nfsd, nfsrvdesc* nd, user_ptr<void> argument,
                    nfssvc_srvargs& args)
{
    nfsd->flags &= ~NFSD_AUTHPENDING;
    args.inet_address = 0;
    if (nd->client_address && nd->client_address->data_as<sockaddr>()->sa_family == AF_INET)
        args.inet_address = nd->client_address->data_as<sockaddr_in>()->sin_addr.s_addr;
    args.authenticator_length = nfsd->authenticator_length;
    args.verifier_length = nfsd->verifier_length;
    if (copyout(nfsd->authenticator, user_ptr<void>(args.authenticator), size_t(nfsd->authenticator_length)))
        return false;
    if (copyout(nfsd->verifier, user_ptr<void>(args.verifier), size_t(nfsd->verifier_length)))
        return false;
    return ops.nfssvc_nsd_out(argument, &args) == 0;
}

static void end_nfsd(nfsd_state* nfsd)
{
    bool last;
    {
        mutex_guard held(nfsd_lock);
        nfsd_tree.remove(nfsd);
        nfsd->cookie = 0;
        last = --nfs_numnfsd == 0;
        if (last)
            nfssvc_sockhead_flag |= SOCKLIST_INIT;
    }
    cv_destroy(&nfsd->cv);
    kmem_delete(nfsd);
    if (last)
        nfsrv_init(true);
}

// Waits, idle, until a socket is handed over; a signal ends the nfsd.
static int wait_for_socket(nfsd_state* nfsd)
{
    mutex_guard held(nfsd_lock);
    while (!nfsd->socket) {
        if (nfsd_head_flag & NFSD_CHECKPENDING) {
            if (nfsdsock* slp = nfssvc_sockpending.pop_front()) {
                slp->queue_flags &= ~NS_PENDING;
                slp->references++;
                nfsd->socket = slp;
                return 0;
            }
            nfsd_head_flag &= ~NFSD_CHECKPENDING;
            continue;
        }
        nfsd_idle_head.push_front(nfsd);
        if (const int error = cv_wait_sig(&nfsd->cv, &nfsd_lock)) {
            if (nfsdsock* slp = std::exchange(nfsd->socket, nullptr)) {
                // Handed over as the signal came: pass it on.
                nfsrv_wakenfsd(slp);
                slp->references--;
            } else {
                nfsd_idle_head.remove(nfsd);
            }
            return error;
        }
    }
    return 0;
}

static int run_nfsd(const nfssvc_copy_ops& ops, user_ptr<void> argument, int flags, lwp* l)
{
    nfssvc_srvargs args;
    TRY(ops.nfssvc_nsd_in(argument, &args));
    nfsd_state* nfsd;
    nfsrvdesc* nd = nullptr;
    if (args.cookie) {
        {
            mutex_guard held(nfsd_lock);
            nfsd = nfsd_tree.find(args.cookie);
        }
        if (!nfsd)
            return EINVAL;
        if ((flags & NFSSVC_AUTHIN) && nfsd->socket && (nfsd->socket->flags & NS_VALID))
            TRY(install_credential(nfsd, args));
        if (flags & NFSSVC_AUTHINFAIL)
            nfsd->flags |= NFSD_AUTHREFUSED;
        // The request handed up is taken up again where the loop left it.
        nd = std::exchange(nfsd->request, nullptr);
        if (nd && (nfsd->flags & NFSD_AUTHREFUSED)) {
            nfsd->flags &= ~NFSD_AUTHREFUSED;
            nd->procedure = NFSPROC_NOOP;
            nd->reply_status = NFSERR_TOOWEAK;
        }
        if (nd)
            nfsd->request = nd;
    } else {
        nfsd = kmem_new<nfsd_state>();
        cv_init(&nfsd->cv, "nfsd");
        nfsd->process = l->process;
        mutex_guard held(nfsd_lock);
        while (nfssvc_sockhead_flag & SOCKLIST_INIT)
            cv_wait(&nfsd_initcv, &nfsd_lock);
        do {
            nfsd->cookie = cprng_fast32();
        } while (nfsd->cookie == 0 || nfsd_tree.insert(nfsd) != nfsd);
        nfs_numnfsd++;
        args.cookie = nfsd->cookie;
        // The cookie goes back with the first authentication request; a copy is kept here until then.
    }

    int error = 0;
    bool resumed = nd != nullptr;
    for (;;) {
        preempt_point();
        if (!nfsd->socket && (error = wait_for_socket(nfsd)) != 0)
            break;
        nfsdsock* slp = nfsd->socket;
        bool due = false;
        if (!nd) {
            bool more = false;
            int got = ENOBUFS;
            if (slp->flags & NS_VALID) {
                if (nfsdsock_testbits(slp, NS_NEEDRECV))
                    nfsrv_rcv(slp);
                if (nfsdsock_testbits(slp, NS_DISCONNECT))
                    nfsrv_zapsock(slp);
                got = nfsrv_dorec(slp, nfsd, &nd, &more);
                if (got && writes_due(slp)) {
                    got = 0;
                    due = true;
                    nd = nullptr;
                }
                if (got == 0 && more) {
                    mutex_guard held(nfsd_lock);
                    nfsrv_wakenfsd(slp);
                }
            }
            // A request that did not parse is dropped, and the socket's next one is taken: ending the turn
            // would leave every request queued behind it until further data came.
            if (got && got != ENOBUFS && (slp->flags & NS_VALID))
                continue;
            if (!(slp->flags & NS_VALID) || got) {
                if (nd)
                    drop_request(std::exchange(nd, nullptr));
                nfsd->request = nullptr;
                detach_socket(nfsd);
                continue;
            }
        }
        int cache_answer = DRC_DOIT;
        if (nd) {
            microtime(&nd->start_time);
            nd->client_address = nd->reply_address ? nd->reply_address : slp->address;
            if (!resumed && (nfsd->flags & NFSD_AUTHPENDING)) {
                if (hand_up(ops, nfsd, nd, argument, args))
                    return ENEEDAUTH;
                cache_answer = DRC_DROP;
            } else {
                cache_answer = nfsrv_getcache(nd, slp, &nd->reply);
            }
            resumed = false;
            if (nfsd->flags & NFSD_AUTHREFUSED) {
                nfsd->flags &= ~NFSD_AUTHREFUSED;
                nd->procedure = NFSPROC_NOOP;
                nd->reply_status = NFSERR_TOOWEAK;
                cache_answer = DRC_DOIT;
            }
        }
        if (nd && cache_answer == DRC_REPLY) {
            error = send_reply(nfsd, slp, nd, std::exchange(nd->reply, nullptr), DRC_REPLY);
            if (!error && writes_due(slp))
                error = serve(nfsd, slp, nullptr, DRC_DOIT, true, l);
        } else {
            error = serve(nfsd, slp, nd, cache_answer, due, l);
        }
        nd = nullptr;
        nfsd->request = nullptr;
        if (error) {
            detach_socket(nfsd);
            break;
        }
    }
    end_nfsd(nfsd);
    return error;
}

static int do_nfssvc(const nfssvc_copy_ops& ops, lwp* l, int flags, user_ptr<void> argument)
{
    {
        mutex_guard held(nfsd_lock);
        while (nfssvc_sockhead_flag & SOCKLIST_INIT)
            cv_wait(&nfsd_initcv, &nfsd_lock);
    }
    int error;
    if (flags & NFSSVC_BIOD) {
        mutex mx;
        condvar never;
        mutex_init(&mx, MUTEX_DEFAULT, IPL_NONE);
        cv_init(&never, "nfsbiod");
        mutex_enter(&mx);
        while ((error = cv_wait_sig(&never, &mx)) == 0)
            ;
        mutex_exit(&mx);
        mutex_destroy(&mx);
        error = 0;
    } else if (flags & NFSSVC_MNTD) {
        error = ENOSYS;
    } else if (flags & NFSSVC_ADDSOCK) {
        error = register_socket(ops, argument);
    } else if (flags & (NFSSVC_SETEXPORTSLIST | NFSSVC_REPLACEEXPORTSLIST)) {
        error = set_exports(ops, argument, l, flags & (NFSSVC_SETEXPORTSLIST | NFSSVC_REPLACEEXPORTSLIST));
    } else {
        error = run_nfsd(ops, argument, flags, l);
    }
    return error == EINTR || error == ERESTART ? 0 : error;
}

int sys_nfssvc(lwp* l, const sys_nfssvc_args& args, syscall_result&)
{
    TRY(kauth_authorize_network(l->cred, KAUTH_NETWORK_NFS, KAUTH_NETWORK_NFS_SVC));
    return do_nfssvc(native_ops, l, args.flags, args.argument);
}

// Start and reset

void nfsrv_init(bool terminating)
{
    if (terminating) {
        mutex_enter(&nfsd_lock);
        nfssvc_sockhead_flag |= SOCKLIST_INIT;
        while (nfsdsock* slp = nfssvc_sockhead.first()) {
            slp->references++;
            mutex_exit(&nfsd_lock);
            nfsrv_zapsock(slp);
            // A record never registered was never valid; it goes all the same.
            {
                mutex_guard held(slp->lock);
                slp->flags &= ~NS_VALID;
            }
            nfsrv_slpderef(slp);
            mutex_enter(&nfsd_lock);
        }
        mutex_exit(&nfsd_lock);
        nfsrv_cleancache();
    } else {
        mutex_init(&nfsd_lock, MUTEX_DRIVER, IPL_SOFTNET);
        cv_init(&nfsd_initcv, "nfsdinit");
        mutex_guard held(nfsd_lock);
        if (nfssvc_sockhead_flag & SOCKLIST_INIT)
            panic("nfsd init");
        nfssvc_sockhead_flag |= SOCKLIST_INIT;
        nfs_pub.valid = 0;
    }
    {
        mutex_guard held(nfsd_lock);
        nfssvc_sockhead = {};
        nfssvc_sockpending = {};
        nfsd_head_flag &= ~NFSD_CHECKPENDING;
        nfsd_idle_head = {};
    }
    nfs_udpsock = nfsrv_sockalloc();
    nfs_udp6sock = nfsrv_sockalloc();
    mutex_guard held(nfsd_lock);
    nfssvc_sockhead_flag &= ~SOCKLIST_INIT;
    cv_broadcast(&nfsd_initcv);
}

void nfsrv_fini()
{
    nfsrv_init(true);
    mutex_enter(&nfsd_lock);
    nfssvc_sockhead_flag |= SOCKLIST_INIT;
    while (nfsdsock* slp = nfssvc_sockhead.first()) {
        nfssvc_sockhead.remove(slp);
        mutex_destroy(&slp->lock);
        mutex_destroy(&slp->flags_lock);
        kmem_delete(slp);
    }
    // The list is empty and nobody is inside the calls: a later start finds it as the first did.
    nfssvc_sockhead_flag &= ~SOCKLIST_INIT;
    mutex_exit(&nfsd_lock);
    cv_destroy(&nfsd_initcv);
    mutex_destroy(&nfsd_lock);
}

// The module

MODULE(MODULE_CLASS_MISC, nfsserver, "nfs");

static int nfsserver_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        TRY(syscall_establish(nullptr, nfsserver_syscalls));
        TRY(nfs_init());
        nfsdreq_init();
        netexport_init();
        nfsrv_initcache();
        nfsrv_init(false);
        vfs_hooks_attach(&nfs_export_hooks);
        nfs_timer_srvinit(nfsrv_timer);
        return 0;
    case MODULE_CMD_FINI:
        TRY(syscall_disestablish(nullptr, nfsserver_syscalls));
        netexport_fini();
        (void)vfs_hooks_detach(&nfs_export_hooks);
        nfs_timer_srvfini();
        nfsrv_fini();
        nfsrv_finicache();
        nfsdreq_fini();
        nfs_fini();
        return 0;
    case MODULE_CMD_AUTOUNLOAD:
        return netexport_hasexports() ? EBUSY : ENOTTY;
    default:
        return ENOTTY;
    }
}
