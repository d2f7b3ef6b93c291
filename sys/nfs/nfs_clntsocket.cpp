// One remote procedure call of the client: the call goes out with its credential, waits on the queue where
// the timer sees it, and comes back with its reply, received by whichever caller held the mount's receive
// lock at the time.
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/socket.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/domain.h"
#include "kern/socket/socket.h"
#include "kern/sync/sleepq.h"
#include "kern/vfs/namecache.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs.h"

// These are the stamp, the machine name's length, the uid, the gid and the group count, five words
// in all, with the machine name empty.
static constexpr int AUTH_UNIX_FIXED = 20; // bytes of an AUTH_UNIX body before its groups
static constexpr size_t DATAGRAM_RESIDUAL = 1000000;
static constexpr int TRYLATER_MAX_DELAY = 60; // seconds
// Logged as the round trip when RQ_MEASURE is off, so that an unmeasured call cannot pass for a
// fast one.
static constexpr int NOT_MEASURED = 1000000;

constinit nfsrtt_log nfsrtt;
// Nonzero makes deliver() log each matched reply in nfsrtt.
int nfsrtton;

// Writes one record of the ring in nfsrtt. deliver() calls it with nfs_reqq_lock held, which keeps
// two replies from taking the same slot, and before it updates the window and the estimates, so
// the record shows the values from before this reply.
static void trace_reply(const nfsmnt* nmp, const nfs_rpcreq* req)
{
    nfsrtt_record& record = nfsrtt.records[nfsrtt.position];
    // Timed classes count from 1 and the estimate arrays from 0. Class 0, which is not timed,
    // would give -1, so it is shown with the first slot's figures.
    const int c = max(nfs_proct[req->procedure] - 1, 0);
    record.procedure = req->procedure;
    record.rtt = req->flags & RQ_MEASURE ? req->elapsed : NOT_MEASURED;
    record.timeout = nfs_class_timeout(nmp, req->procedure);
    record.requests_sent = nmp->requests_sent;
    record.congestion_window = nmp->congestion_window;
    record.srtt = nmp->rtt[c];
    record.sdrtt = nmp->rtt_deviation[c];
    record.fsid = nmp->mount->stat.f_fsidx;
    microtime(&record.when);
    nfsrtt.position = (nfsrtt.position + 1) % NFSRTTLOGSIZ;
}

static const char* source_name(const nfsmnt* nmp) { return nmp->mount->stat.f_mntfromname; }

// Whether a datagram on an unconnected socket came from the address and port the mount sends to, as it
// must on a connected one: any host on the way could otherwise answer in the server's stead, and a guessed
// transaction id would be enough. A server answers from the address it was called at.
static bool from_server(const nfsmnt* nmp, const mbuf* sender)
{
    const sockaddr* server = nmp->server_address->data_as<sockaddr>();
    // The sender's own length is bounded before its bytes are read as a socket address, and a
    // missing sender counts as foreign.
    if (!sender || size_t(sender->len) < server->sa_len)
        return false;
    const sockaddr* from = sender->data_as<sockaddr>();
    if (from->sa_len < server->sa_len || sockaddr_cmp(from, server) != 0)
        return false;
    // The port is compared separately, where the family is known to have one; for other families
    // the address comparison alone decides.
    switch (server->sa_family) {
    case AF_INET:
        return reinterpret_cast<const sockaddr_in*>(from)->sin_port ==
               reinterpret_cast<const sockaddr_in*>(server)->sin_port;
    case AF_INET6:
        return reinterpret_cast<const sockaddr_in6*>(from)->sin6_port ==
               reinterpret_cast<const sockaddr_in6*>(server)->sin6_port;
    default:
        return true;
    }
}

// Receives one datagram from the server, however long the socket's time-outs make it wait.
static int receive_datagram(nfsmnt* nmp, nfs_rpcreq* req, mbuf** message)
{
    socket* so = nmp->socket;
    if (!so)
        return EACCES;
    for (;;) {
        uio counter{};
        counter.resid = DATAGRAM_RESIDUAL;
        uio_setup_sysspace(&counter);
        mbuf* sender = nullptr;
        int flags = 0;
        const bool unconnected = !(so->state & SS_ISCONNECTED);
        const int error =
            so->receive(so, unconnected ? &sender : nullptr, &counter, message, nullptr, &flags);
        // A connected socket takes datagrams from its peer alone, so the sender is asked for and
        // compared only on an unconnected one. The comparison has to come before the sender is
        // freed.
        const bool foreign = unconnected && error == 0 && *message && !from_server(nmp, sender);
        m_freem(sender);
        if (foreign) {
            // A foreign datagram is dropped and the wait goes on. Returning an error instead would
            // let any stray packet end the receive.
            nfsstats.rpcunexpected++;
            m_freem(std::exchange(*message, nullptr));
            continue;
        }
        // The timer's wake-up for a request given up, which may be another thread's.
        if (error == EWOULDBLOCK || (error == EINTR && !(req->flags & RQ_GIVEUP))) {
            // A time-out alone does not end the wait; nfs_sigintr() decides whether this request
            // should stop. EINTR on a request already marked RQ_GIVEUP skips this and is returned
            // below.
            TRY(nfs_sigintr(nmp, req, req->l));
            continue;
        }
        // Success without data is turned into an error, so a caller that sees 0 can rely on having
        // a message.
        if (error == 0 && !*message)
            return EPIPE;
        return error;
    }
}

// Reads exactly `length` bytes of a stream; what came is in *data even when it fails.
static int receive_exactly(nfsmnt* nmp, nfs_rpcreq* req, size_t length, mbuf** data, size_t* got)
{
    socket* so = nmp->socket;
    *got = 0;
    mbuf* tail = nullptr;
    while (*got < length) {
        uio counter{};
        // Only the missing part is asked for, and the receive lowers resid by what it delivers.
        // With 60 of 100 bytes in hand resid starts at 40; if it ends at 10, then 100 - 60 - 10 =
        // 30 bytes came in this round.
        counter.resid = length - *got;
        uio_setup_sysspace(&counter);
        // Set anew on each round, because the receive gets a pointer to it and may change it. Even
        // with MSG_WAITALL a receive can end early, hence the loop.
        int flags = MSG_WAITALL;
        mbuf* piece = nullptr;
        const int error = so->receive(so, nullptr, &counter, &piece, nullptr, &flags);
        const size_t received = length - *got - counter.resid;
        if (piece) {
            if (tail)
                tail->next = piece;
            else
                *data = piece;
            // A piece may itself be a chain, so the next one is linked after its last mbuf.
            tail = m_last(piece);
        }
        *got += received;
        // An interrupted or timed-out receive keeps the bytes already gathered and asks for the
        // rest. Starting over would lose the place in the stream, and the next word read as a
        // record mark would be data.
        if (error == EWOULDBLOCK || error == EINTR || error == ERESTART) {
            if (req->flags & RQ_GIVEUP)
                return EINTR;
            if (req->retransmits >= nmp->max_retries) {
                nfsstats.rpctimeouts++;
                return EPIPE;
            }
            continue;
        }
        if (error != 0)
            return error;
        // No error and no bytes means the other end has closed the stream. EPIPE makes
        // receive_on_stream() reconnect without logging a receive error.
        if (received == 0)
            return EPIPE;
    }
    return 0;
}

// One record of a stream: its fragments joined, at most NFS_MAXPACKET bytes in all.
static int receive_record(nfsmnt* nmp, nfs_rpcreq* req, mbuf** record)
{
    size_t total = 0;
    mbuf* tail = nullptr;
    for (;;) {
        mbuf* mark_chain = nullptr;
        size_t got;
        int error = receive_exactly(nmp, req, sizeof(uint32_t), &mark_chain, &got);
        if (error != 0 || got != sizeof(uint32_t)) {
            if (got > 0)
                log(LOG_INFO, "short receive (%lu/%lu) from nfs server %s\n", (unsigned long)got,
                    (unsigned long)sizeof(uint32_t), source_name(nmp));
            m_freem(mark_chain);
            return error != 0 ? error : EPIPE;
        }
        uint32_t mark_word;
        // Copied out rather than read in place, since the four bytes may be spread over several
        // mbufs.
        m_copydata(mark_chain, 0, sizeof mark_word, &mark_word);
        m_freem(mark_chain);
        const uint32_t mark = ntohl(mark_word);
        // The top bit of the mark says whether this is the last fragment and the other 31 bits
        // give its length: 0x80000064 is a final fragment of 100 bytes.
        const size_t length = mark & ~RPC_LASTFRAG;
        // The length is tested alone first. As total never exceeds NFS_MAXPACKET either, the sum
        // in the second test cannot wrap, even where size_t has 32 bits.
        if (length > size_t(NFS_MAXPACKET) || total + length > size_t(NFS_MAXPACKET)) {
            log(LOG_ERR, "%s (%d) from nfs server %s\n", "impossible packet length", int(total + length),
                source_name(nmp));
            return EFBIG;
        }
        mbuf* fragment = nullptr;
        error = receive_exactly(nmp, req, length, &fragment, &got);
        if (error != 0 || got != length) {
            if (got > 0)
                log(LOG_INFO, "short receive (%lu/%d) from nfs server %s\n", (unsigned long)got, int(length),
                    source_name(nmp));
            m_freem(fragment);
            return error != 0 ? error : EPIPE;
        }
        if (fragment) {
            if (tail)
                tail->next = fragment;
            else
                *record = fragment;
            tail = m_last(fragment);
        }
        total += length;
        if (mark & RPC_LASTFRAG)
            return 0;
    }
}

// Brings the stream to a state in which a reply can be awaited: connected, and with this request
// sent again if RQ_RESEND asks for it. The caller holds the send lock, which keeps other senders'
// records from mixing with this one and covers the reconnect too.
static int resend_on_stream(nfsmnt* nmp, nfs_rpcreq* req)
{
    for (;;) {
        if (req->reply || (req->flags & RQ_GIVEUP))
            return EINTR;
        if (!nmp->socket) {
            TRY(nfs_reconnect(req));
            continue;
        }
        bool reconnected = false;
        // This loop does not clear RQ_RESEND itself; it goes on until the flag is cleared
        // elsewhere or a send fails.
        while (req->flags & RQ_RESEND) {
            nfsstats.rpcretries++;
            req->elapsed = 0;
            // Once a call has gone out twice, its reply could answer either sending, so it no
            // longer gives a usable round trip.
            req->flags &= ~RQ_MEASURE;
            // A copy is sent so that req->request remains for further sendings.
            mbuf* copy = m_copym(req->request, 0, MCOPY_ALL, MB_WAIT);
            const int error = nfs_send(nmp->socket, nmp->server_address, copy, req, req->l);
            if (error == EINTR || error == ERESTART)
                return error;
            if (error != 0) {
                TRY(nfs_reconnect(req));
                // The new connection takes the outer loop round again, which checks for a reply or
                // RQ_GIVEUP before any more is sent.
                reconnected = true;
                break;
            }
        }
        if (!reconnected)
            return 0;
    }
}

// Receives one whole record, replacing the connection when the stream fails. The send lock is held
// for resending and reconnecting but not while waiting for data, so other calls can send in the
// meantime.
static int receive_on_stream(nfsmnt* nmp, nfs_rpcreq* req, mbuf** message)
{
    for (;;) {
        TRY(nfs_sndlock(nmp, req));
        int error = resend_on_stream(nmp, req);
        nfs_sndunlock(nmp);
        TRY(error);
        mbuf* record = nullptr;
        error = receive_record(nmp, req, &record);
        if (error == 0) {
            *message = record;
            return 0;
        }
        // Part of a record is of no use on a new connection, so whatever receive_record() had
        // joined is dropped.
        m_freem(record);
        if (error == EINTR || error == ERESTART)
            return error;
        if (error != EPIPE)
            log(LOG_INFO, "receive error %d from nfs server %s\n", error, source_name(nmp));
        TRY(nfs_sndlock(nmp, req));
        const int reconnect_error = nfs_reconnect(req);
        nfs_sndunlock(nmp);
        // The caller gets the receive error that began this, not the one from reconnecting.
        if (reconnect_error != 0)
            return error;
    }
}

static int receive_one(nfsmnt* nmp, nfs_rpcreq* req, mbuf** message)
{
    *message = nullptr;
    if (nmp->socket_type == SOCK_DGRAM)
        return receive_datagram(nmp, req, message);
    return receive_on_stream(nmp, req, message);
}

// Hands a reply to the oldest waiting call of this mount with its xid; false when none waits. The queue holds
// every mount's calls, and a reply on one mount's socket answers none of another's: its server does not speak
// for the other's.
static bool deliver(nfsmnt* nmp, uint32_t xid, mbuf* message, mbuf* md, char* dpos, nfs_rpcreq** owner)
{
    // The queue, the replies hung on it and the window counters change under this lock, at
    // splsoftnet. queue_and_send() takes both in the same order.
    spl_guard at_softnet(splsoftnet());
    mutex_guard held(nfs_reqq_lock);
    for (nfs_rpcreq* req : nfs_reqq) {
        // A call that already has its reply is passed over, so a duplicate reply cannot replace
        // the first and is left for the caller to free.
        if (req->reply || req->xid != xid || req->nmp != nmp)
            continue;
        req->reply = message;
        req->reply_mbuf = md;
        req->reply_position = dpos;
        if (nfsrtton)
            trace_reply(nmp, req);
        // The window grows only when it is full, and by less the larger it is: at four times
        // NFS_CWNDSCALE one reply adds a quarter of NFS_CWNDSCALE, so a full window of replies
        // adds about one call. This must come before the call's own share is taken off below, or
        // the window would look less full than it was.
        if (nmp->requests_sent >= nmp->congestion_window)
            nmp->congestion_window =
                min(nmp->congestion_window +
                        (NFS_CWNDSCALE * NFS_CWNDSCALE + nmp->congestion_window / 2) / nmp->congestion_window,
                    NFS_MAXCWND);
        if (req->flags & RQ_INWINDOW) {
            req->flags &= ~RQ_INWINDOW;
            nmp->requests_sent -= NFS_CWNDSCALE;
        }
        if (req->flags & RQ_MEASURE) {
            // RQ_MEASURE is set only for procedures whose class is above 0, so the index is never
            // negative.
            const int c = nfs_proct[req->procedure] - 1;
            // The mean is stored times 8 and the deviation times 4, which makes the updates gains
            // of 1/8 and 1/4 without fractions. With rtt 80 (a mean of 10), a deviation of 8 and
            // elapsed 13, delta is 14 - 10 = 4 and rtt becomes 84; then 4 - 2 = 2 takes the
            // deviation to 10.
            int delta = req->elapsed + 1 - (nmp->rtt[c] >> 3);
            nmp->rtt[c] += delta;
            if (delta < 0)
                delta = -delta;
            delta -= nmp->rtt_deviation[c] >> 2;
            nmp->rtt_deviation[c] += delta;
            nmp->consecutive_timeouts = 0;
        }
        *owner = req;
        return true;
    }
    return false;
}

// Waits until req has its reply. The thread that gets the receive lock reads for everybody: it
// hands each message to its owner through deliver(), and goes round again if the message was not
// its own.
static int wait_for_reply(nfsmnt* nmp, nfs_rpcreq* req)
{
    for (;;) {
        int error = nfs_rcvlock(nmp, req);
        // Another thread has received this call's reply in the meantime, so there is nothing left
        // to read.
        if (error == EALREADY)
            return 0;
        TRY(error);

        mbuf* message;
        {
            mutex_guard held(nmp->lock);
            // Counts the threads inside the socket's receive. The signal after the decrement lets
            // a thread waiting on disconnect_cv look at the count again.
            nmp->active_requests++;
        }
        error = receive_one(nmp, req, &message);
        {
            mutex_guard held(nmp->lock);
            nmp->active_requests--;
            cv_signal(&nmp->disconnect_cv);
        }
        if (error != 0) {
            nfs_rcvunlock(nmp);
            if (nmp->internal_flags & NMI_DISMOUNT)
                return error;
            // On a transport without connections an error may have nothing to do with this call,
            // so the socket's pending error is cleared and the wait resumes. Interrupts, time-outs
            // and errors on connections go back to the caller.
            if (!(nmp->protocol_flags & PRF_CONNREQUIRED) && error != EINTR && error != ERESTART &&
                error != EWOULDBLOCK) {
                if (nmp->socket)
                    nmp->socket->error = 0;
                continue;
            }
            return error;
        }

        nfsm_parse_position pos{message, message->data};
        void* words;
        if (message->len == 0 && !message->next) {
            m_freem(message);
            nfs_rcvunlock(nmp);
            continue;
        }
        if (pos.take(2 * NFSX_UNSIGNED, &words) != 0) {
            m_freem(message);
            nfs_rcvunlock(nmp);
            continue;
        }
        const auto* header = static_cast<const uint32_t*>(words);
        // Both header words are compared as they came, in network order; the transaction id is
        // passed to deliver() unswapped as well.
        if (header[1] != rpc_reply) {
            nfsstats.rpcinvalid++;
            m_freem(message);
            nfs_rcvunlock(nmp);
            continue;
        }
        nfs_rpcreq* owner = nullptr;
        // The reply is delivered before the receive lock is released, so its owner finds it when
        // it next asks for the lock. After a match the message belongs to the owner's request and
        // must not be freed here.
        const bool matched = deliver(nmp, header[0], message, pos.md, pos.dpos, &owner);
        nfs_rcvunlock(nmp);
        if (!matched) {
            nfsstats.rpcunexpected++;
            m_freem(message);
            continue;
        }
        if (owner == req) {
            if (!req->reply)
                panic("nfsreply nil");
            return 0;
        }
    }
}

// The map from an NFS status to the error a caller sees.
static int nfs_status_error(uint32_t status)
{
    // For the listed statuses the protocol's number is the local errno, so it passes unchanged.
    // Any other is folded into EINVAL, which keeps a server from handing arbitrary numbers to
    // callers as errors.
    switch (status) {
    case EPERM:
    case ENOENT:
    case EIO:
    case ENXIO:
    case EACCES:
    case EEXIST:
    case EXDEV:
    case ENODEV:
    case ENOTDIR:
    case EISDIR:
    case EFBIG:
    case ENOSPC:
    case EROFS:
    case EMLINK:
    case ETIMEDOUT:
    case ENAMETOOLONG:
    case ENOTEMPTY:
    case EDQUOT:
    case ESTALE:
    case EREMOTE:
        return int(status);
    case NFSERR_NOTSUPP:
        return ENOTSUP;
    default:
        return EINVAL;
    }
}

namespace {

// What one call owns until it ends.
struct call_state : noncopyable {
    nfs_rpcreq* req = nullptr;
    kauth_cred* spare_cred = nullptr;
    mbuf* kept_arguments = nullptr; // for a retry with the other credential

    // Runs on every way out of nfs_request(). The request can be deleted because queue_and_send()
    // takes it off nfs_reqq before returning; what goes to the caller has been exchanged for null
    // by then.
    ~call_state()
    {
        if (spare_cred)
            kauth_cred_free(spare_cred);
        m_freem(kept_arguments);
        if (req) {
            m_freem(req->request);
            m_freem(req->reply);
            kmem_delete(req);
        }
    }
};

} // namespace

// Whether a READ, WRITE or COMMIT goes out as the file's owner rather than as the caller.
static bool use_owner_credential(const nfsnode* np, const kauth_cred* cred, int procedure)
{
    if (procedure != NFSPROC_READ && procedure != NFSPROC_WRITE && procedure != NFSPROC_COMMIT)
        return false;
    if (!np->attrs)
        return false;
    // The caller already is the owner by both uid and gid, so the other credential would be no
    // different.
    if (kauth_cred_geteuid(cred) == np->attrs->uid && kauth_cred_getegid(cred) == np->attrs->gid)
        return false;
    return true;
}

// Runs one exchange for a request that is already built, and can be called again for the same
// request. On 0, req->reply holds the reply; whatever the result, the request is off the queue and
// holds no share of the window.
static int queue_and_send(nfsmnt* nmp, nfs_rpcreq* req)
{
    req->retry_limit = nmp->flags & NFSARG_SOFT ? nmp->max_retries : NFS_MAXREXMIT + 1;
    req->elapsed = 0;
    req->retransmits = 0;
    req->reply = nullptr;
    // Only procedures with a timer class, a value above 0 in nfs_proct, feed the round-trip
    // estimates.
    req->flags = nfs_proct[req->procedure] > 0 ? RQ_MEASURE : 0;
    nfsstats.rpcrequests++;
    {
        spl_guard at_softnet(splsoftnet());
        mutex_guard held(nfs_reqq_lock);
        // Queued before it is sent, because another thread may receive the reply before the send
        // below has returned.
        nfs_reqq.push_back(req);
    }
    nfs_timer_start();

    int error = 0;
    // Only datagrams without fixed time-outs are held back by the congestion window; a stream has
    // its own flow control.
    if (nmp->socket && (nmp->socket_type != SOCK_DGRAM || (nmp->flags & NFSARG_FIXEDTIMEO) ||
                        nmp->requests_sent < nmp->congestion_window)) {
        // On a connection, records from two senders must not interleave; a datagram goes out whole
        // and needs no lock.
        const bool locking = nmp->protocol_flags & PRF_CONNREQUIRED;
        if (locking)
            error = nfs_sndlock(nmp, req);
        if (error == 0) {
            mbuf* copy = m_copym(req->request, 0, MCOPY_ALL, MB_WAIT);
            error = nfs_send(nmp->socket, nmp->server_address, copy, req, req->l);
            if (locking)
                nfs_sndunlock(nmp);
        }
        spl_guard at_softnet(splsoftnet());
        mutex_guard held(nfs_reqq_lock);
        // RQ_INWINDOW stands for exactly one NFS_CWNDSCALE in requests_sent. Testing it under the
        // queue lock keeps a call from being counted twice, and whoever clears it takes the share
        // off again.
        if (error == 0 && !(req->flags & RQ_RESEND) && !(req->flags & RQ_INWINDOW)) {
            req->flags |= RQ_INWINDOW;
            nmp->requests_sent += NFS_CWNDSCALE;
        }
    } else {
        // The call stays queued without having been sent; -1 tells it from one sent just now,
        // which has 0.
        req->elapsed = -1;
    }

    // A broken pipe or a full socket does not end the call, since it can still be sent again while
    // it waits.
    if (error == 0 || error == EPIPE || error == EWOULDBLOCK)
        error = wait_for_reply(nmp, req);

    spl_guard at_softnet(splsoftnet());
    mutex_guard held(nfs_reqq_lock);
    nfs_reqq.remove(req);
    // deliver() has normally returned the share already; this covers a call that ends without a
    // reply.
    if (req->flags & RQ_INWINDOW) {
        req->flags &= ~RQ_INWINDOW;
        nmp->requests_sent -= NFS_CWNDSCALE;
    }
    return error;
}

// A Kerberos credential and verifier for one call: a nickname, or else one the agent hands over.
struct kerberos_credential : noncopyable {
    char* string = nullptr;
    int length = 0;
    // The buffer's size as kmem_free() needs it, which differs between the two sources and is not
    // the same as length.
    int allocated = 0;
    char verifier[4 * NFSX_UNSIGNED] = {};
    int verifier_length = sizeof verifier;
    uint8_t key[2] = {};

    ~kerberos_credential()
    {
        if (string)
            kmem_free(string, size_t(allocated));
    }
};

static int get_kerberos_credential(nfsmnt* nmp, nfs_rpcreq* req, kauth_cred* cred, bool failed_before,
                                   kerberos_credential* kc)
{
    static constexpr int NICKNAME_CREDENTIAL = 2 * NFSX_UNSIGNED;
    // A nickname is tried first, but not after the server has refused the credentials once: the
    // retry must go to the agent or it could repeat the failure.
    if (!failed_before &&
        nfs_getnickauth(nmp, cred, &kc->string, &kc->length, kc->verifier, kc->verifier_length) == 0) {
        kc->allocated = NICKNAME_CREDENTIAL;
        return 0;
    }
    TRY(nfs_getauth(nmp, req, cred, &kc->string, &kc->length, kc->verifier, &kc->verifier_length, kc->key));
    kc->allocated = RPCAUTH_BUFFER;
    return 0;
}

// Reads the reply header. 0 leaves the position after the NFS status word, whose value comes back. EAUTH
// is a Kerberos mount's authentication error.
static int read_reply_header(nfs_rpcreq* req, nfsm_parse_position& pos, kauth_cred* cred,
                             const kerberos_credential& kc, uint32_t* nfs_status)
{
    const nfsmnt* nmp = req->nmp;
    const bool kerberos = nmp->flags & NFSARG_KERBEROS;
    uint32_t reply_status;
    // The position starts at the reply status, because wait_for_reply() has already taken the
    // transaction id and the message type.
    TRY(pos.get32(&reply_status));
    if (reply_status == RPC_MSGDENIED) {
        uint32_t why;
        TRY(pos.get32(&why));
        if (why == RPC_MISMATCH)
            return EOPNOTSUPP;
        return why == RPC_AUTHERR && kerberos ? EAUTH : EACCES;
    }
    uint32_t verifier_flavour, verifier_length;
    TRY(pos.get32(&verifier_flavour));
    TRY(pos.get32(&verifier_length));
    // Bounded before the casts to int below, so a huge length can neither turn negative nor
    // overflow when rounded up.
    if (verifier_length > RPCAUTH_MAXSIZ)
        return EBADRPC;
    if (kerberos && verifier_flavour == RPCAUTH_KERB4)
        TRY(nfs_savenickauth(req->nmp, cred, int(verifier_length), kc.key, pos));
    else
        TRY(pos.skip(nfsm_rndup(int(verifier_length))));
    uint32_t accept_status;
    TRY(pos.get32(&accept_status));
    if (accept_status != RPC_SUCCESS)
        return EPROTONOSUPPORT;
    // The null procedure has no results, so there is no status word to read.
    if (req->procedure == NFSPROC_NULL) {
        *nfs_status = 0;
        return 0;
    }
    return pos.get32(nfs_status);
}

// Sleeps out a try-later answer; the delay doubles each time.
static void wait_to_try_again(int* delay)
{
    // Called with a delay of 1 at first, it sleeps 1, 2, 4, 8, 16 and 32 seconds, then 60 each
    // time, since 64 is cut to the maximum. The clock is checked again after each pause of about a
    // second.
    const time_t until = time_second + *delay;
    while (time_second < until)
        kpause("nfstrylater", false, hz, nullptr);
    *delay = min(*delay * 2, TRYLATER_MAX_DELAY);
}

// Takes over the arguments and runs the call to its end. The outer loop builds a request, at most
// once more with another credential; the inner loop sends the built request again after each
// try-later answer. On success, and for an NFS error on version 3, *reply goes to the caller, with
// *reply_mbuf and *reply_position pointing just past the status.
int nfs_request(nfsnode* np, mbuf* arguments, int procedure, lwp* l, kauth_cred* cred, mbuf** reply,
                mbuf** reply_mbuf, char** reply_position, int* retransmitted)
{
    if (retransmitted)
        *retransmitted = 0;
    nfsmnt* nmp = VFSTONFS(np->vp->mount);
    const bool v3 = nfs_is_v3(nmp);
    const bool kerberos = nmp->flags & NFSARG_KERBEROS;
    bool owner_credential =
        !kerberos && use_owner_credential(np, cred, procedure) && !(np->flags & NN_USEOPENCRED);
    // Allows one second attempt with the other identity. For a READ by uid 100 of a file owned by
    // uid 200, with NN_USEOPENCRED clear, the call goes out as 200 and, if refused with EACCES,
    // again as 100.
    bool may_retry = !kerberos && use_owner_credential(np, cred, procedure);
    bool kerberos_failed = false;
    call_state call;

    for (;;) {
        int argument_length = mbuf_bytes(arguments);
        if (may_retry)
            call.kept_arguments = m_copym(arguments, 0, MCOPY_ALL, MB_WAIT);
        kauth_cred* sent = cred;
        if (owner_credential) {
            if (!call.spare_cred)
                call.spare_cred = kauth_cred_alloc();
            kauth_cred* spare = call.spare_cred;
            kauth_cred_setuid(spare, np->attrs->uid);
            kauth_cred_seteuid(spare, np->attrs->uid);
            kauth_cred_setsvuid(spare, np->attrs->uid);
            kauth_cred_setgid(spare, np->attrs->gid);
            kauth_cred_setegid(spare, np->attrs->gid);
            kauth_cred_setsvgid(spare, np->attrs->gid);
            sent = spare;
        }
        // The group list is cut to what the mount allows, and the length must agree with it: three
        // groups make 20 + 3 * 4 = 32 bytes.
        const int groups = int(min<unsigned>(kauth_cred_ngroups(sent), unsigned(nmp->max_groups)));
        const int auth_length = AUTH_UNIX_FIXED + groups * NFSX_UNSIGNED;

        call.req = kmem_new<nfs_rpcreq>();
        nfs_rpcreq* req = call.req;
        req->nmp = nmp;
        req->procedure = procedure;
        req->l = l;
        kerberos_credential kc;
        if (kerberos) {
            if (const int error = get_kerberos_credential(nmp, req, cred, kerberos_failed, &kc); error != 0) {
                m_freem(arguments);
                return error;
            }
        }
        mbuf* last_header;
        mbuf* chain = kerberos
                          ? nfsm_rpchead(sent, nmp->flags, procedure, int(RPCAUTH_KERB4), kc.length,
                                         kc.string, kc.verifier_length, kc.verifier, arguments,
                                         argument_length, &last_header, &req->xid)
                          : nfsm_rpchead(sent, nmp->flags, procedure, int(RPCAUTH_UNIX), auth_length, nullptr,
                                         0, nullptr, arguments, argument_length, &last_header, &req->xid);
        // The arguments are now part of the request's chain; keeping the pointer would leave two
        // owners.
        arguments = nullptr;
        if (nmp->socket_type == SOCK_STREAM) {
            // The mark counts the message without itself, so it is computed before the four bytes
            // are put in front. The message is always sent as a single, last fragment.
            const uint32_t mark = htonl(RPC_LASTFRAG | uint32_t(chain->pkthdr.len));
            chain = m_prepend(chain, NFSX_UNSIGNED, MB_WAIT);
            memcpy(chain->data, &mark, sizeof mark);
            chain->pkthdr.len += NFSX_UNSIGNED;
        }
        req->request = chain;

        int delay = 1;
        int error;
        for (;;) {
            error = queue_and_send(nmp, req);
            // For datagrams this is the number of retransmissions, for streams just 0 or 1.
            if (retransmitted)
                *retransmitted =
                    nmp->socket_type == SOCK_DGRAM ? req->retransmits : (req->flags & RQ_WASRESENT) != 0;
            if (error == 0 && (req->flags & RQ_REPORTED))
                nfs_msg(l, source_name(nmp), "is alive again");
            TRY(error);

            nfsm_parse_position pos{req->reply_mbuf, req->reply_position};
            uint32_t status;
            error = read_reply_header(req, pos, sent, kc, &status);
            if (error == EAUTH && !kerberos_failed) {
                // Once more, with credentials from the agent.
                kerberos_failed = true;
                // Cut loose from the old header, so that freeing the request below spares the
                // arguments for the next round.
                arguments = std::exchange(last_header->next, nullptr);
                break;
            }
            TRY(error);
            if (status == 0) {
                if (owner_credential)
                    np->flags &= ~NN_USEOPENCRED;
                else if (may_retry)
                    np->flags |= NN_USEOPENCRED;
                *reply = std::exchange(req->reply, nullptr);
                *reply_mbuf = pos.md;
                *reply_position = pos.dpos;
                return 0;
            }
            if (status == uint32_t(NFSERR_TRYLATER) && v3) {
                m_freem(std::exchange(req->reply, nullptr));
                wait_to_try_again(&delay);
                // The server has answered the old transaction id, so the repeat needs a new one to
                // count as a new call and not as a duplicate.
                nfs_renewxid(req);
                continue;
            }
            if (status == uint32_t(EACCES) && may_retry)
                break; // once more with the other credential
            error = nfs_status_error(status);
            // The server no longer knows this handle, so names cached for the vnode must not lead
            // to it again.
            if (error == ESTALE)
                cache_purge(np->vp);
            // A version 2 error carries no results, and the reply is freed with the call. Version
            // 3 can send attributes along with an error, so there the reply is handed over and
            // NFSERR_RETERR tells the caller that it owns one.
            if (!v3)
                return error;
            *reply = std::exchange(req->reply, nullptr);
            *reply_mbuf = pos.md;
            *reply_position = pos.dpos;
            return error | NFSERR_RETERR;
        }

        // Both retries start with a fresh request, since the header holds the old credential.
        // Exchanging each pointer for null keeps the destructor from freeing it a second time if
        // the next round returns early.
        m_freem(std::exchange(req->request, nullptr));
        m_freem(std::exchange(req->reply, nullptr));
        kmem_delete(std::exchange(call.req, nullptr));
        if (arguments)
            continue; // the Kerberos retry
        // The copy made before the first attempt can have failed, and the original arguments went
        // with the request just freed.
        if (!call.kept_arguments)
            return ENOMEM;
        arguments = std::exchange(call.kept_arguments, nullptr);
        owner_credential = !owner_credential;
        // A second EACCES is returned to the caller, so the two credentials cannot alternate for
        // ever.
        may_retry = false;
    }
}
