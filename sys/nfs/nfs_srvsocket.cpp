// The server's sockets: the receive up-call that hands a socket to an nfsd, the cutting of stream records,
// the taking of requests and the serialised sending of replies.
#include "abi/errno.h"
#include "abi/socket.h"
#include "kern/alloc/pool.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "nfs/nfs_srv.h"

// Takes data from the server's sockets, turns it into parsed requests for the nfsds and sends
// their replies. The up-call marks a socket NS_NEEDRECV and passes it to an idle nfsd or the
// pending list. nfsrv_rcv then reads the socket while it holds NS_BUSY and queues records, which
// nfsrv_dorec takes off one at a time. Replies leave through nfsdsock_sendreply, where one thread
// sends for those that arrive meanwhile. nfsd_lock covers the hand-over, each socket's lock its
// busy and sending state, and flags_lock its asynchronous bits.
static constexpr size_t RECEIVE_ALL = 1000000000;
static constexpr int RECORD_MARK = 4;

constinit mutex nfsd_lock;
static constinit pool_cache* nfs_srvdesc_pool;

extern list<nfsdsock, &nfsdsock::all_link> nfssvc_sockhead;

void nfsdreq_init()
{
    nfs_srvdesc_pool = pool_cache_init(sizeof(nfsrvdesc), 0, 0, 0, "nfsrvdescpl", nullptr, IPL_NONE, nullptr,
                                       nullptr, nullptr);
}

void nfsdreq_fini() { pool_cache_destroy(nfs_srvdesc_pool); }

// The pool has no constructor, so a descriptor comes with old contents. The credential is cleared
// for nfsdreq_free to test; the caller must set the other fields, as nfsrv_dorec does.
nfsrvdesc* nfsdreq_alloc()
{
    auto* nd = pool_cache_get<nfsrvdesc>(nfs_srvdesc_pool, PR_WAITOK);
    nd->credential = nullptr;
    return nd;
}

// Gives up the credential's reference and the descriptor, but no mbufs: request, reply and
// addresses must be freed or handed on first.
void nfsdreq_free(nfsrvdesc* nd)
{
    if (nd->credential)
        kauth_cred_free(nd->credential);
    pool_cache_put(nfs_srvdesc_pool, nd);
}

uint64_t nfsrv_now_us()
{
    timeval now;
    getmicrotime(&now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_usec);
}

// Hand-over to the nfsds

extern list<nfsdsock, &nfsdsock::pending_link> nfssvc_sockpending;
extern list<nfsd_state, &nfsd_state::idle_link> nfsd_idle_head;
extern int nfsd_head_flag;
inline constexpr int NFSD_CHECKPENDING = 0x1;

// Needs nfsd_lock. NS_PENDING keeps repeated up-calls from linking a socket into the pending list
// twice.
void nfsrv_wakenfsd(nfsdsock* slp)
{
    KASSERT(mutex_owned(&nfsd_lock));
    if (!(slp->flags & NS_VALID) || (slp->queue_flags & NS_PENDING))
        return;
    if (nfsd_state* nfsd = nfsd_idle_head.pop_front()) {
        if (nfsd->socket)
            panic("nfsd wakeup");
        // The nfsd gets a reference along with the socket; the pending path below takes none.
        slp->references++;
        nfsd->socket = slp;
        cv_signal(&nfsd->cv);
        return;
    }
    slp->queue_flags |= NS_PENDING;
    nfsd_head_flag |= NFSD_CHECKPENDING;
    nfssvc_sockpending.push_back(slp);
}

void nfsrv_soupcall(socket*, void* arg, int, mbuf_wait)
{
    auto* slp = static_cast<nfsdsock*>(arg);
    // Set before the wake-up, so that the nfsd given this socket finds the bit.
    nfsdsock_setbits(slp, NS_NEEDRECV);
    mutex_guard held(nfsd_lock);
    nfsrv_wakenfsd(slp);
}

// The receive side's lock

int nfsdsock_lock(nfsdsock* slp, bool wait)
{
    mutex_guard held(slp->lock);
    // Sleeps only while the socket is both valid and busy. After a drain has cleared NS_VALID, a
    // woken waiter leaves the loop and gets EINVAL.
    while ((slp->flags & (NS_VALID | NS_BUSY)) == (NS_VALID | NS_BUSY)) {
        if (!wait)
            return EWOULDBLOCK;
        cv_wait(&slp->cv, &slp->lock);
    }
    if (!(slp->flags & NS_VALID))
        return EINVAL;
    slp->flags |= NS_BUSY;
    return 0;
}

void nfsdsock_unlock(nfsdsock* slp)
{
    mutex_guard held(slp->lock);
    cv_broadcast(&slp->cv);
    slp->flags &= ~NS_BUSY;
}

// Clears NS_VALID first so that nobody new can take the receive lock, then waits for the present
// holder. A second caller gets EINVAL at once, without waiting.
int nfsdsock_drain(nfsdsock* slp)
{
    mutex_guard held(slp->lock);
    if (!(slp->flags & NS_VALID))
        return EINVAL;
    slp->flags &= ~NS_VALID;
    while (slp->flags & NS_BUSY)
        cv_wait(&slp->cv, &slp->lock);
    return 0;
}

void nfsdsock_setbits(nfsdsock* slp, int bits)
{
    mutex_guard held(slp->flags_lock);
    slp->async_flags |= bits;
}

void nfsdsock_clearbits(nfsdsock* slp, int bits)
{
    mutex_guard held(slp->flags_lock);
    slp->async_flags &= ~bits;
}

bool nfsdsock_testbits(const nfsdsock* slp, int bits) { return slp->async_flags & bits; }

// Records

static void append_record(nfsdsock* slp, mbuf* record)
{
    record->nextpkt = nullptr;
    if (slp->records)
        slp->records_end->nextpkt = record;
    else
        slp->records = record;
    slp->records_end = record;
    // Counts the whole chain, a datagram's address mbuf included; nfsrv_dorec must subtract the
    // same sum.
    int bytes = 0;
    for (const mbuf* m = record; m; m = m->next)
        bytes += m->len;
    slp->queued_bytes += bytes;
}

void nfsrv_free_records(nfsdsock* slp)
{
    m_freem(std::exchange(slp->raw, nullptr));
    slp->raw_end = nullptr;
    slp->raw_count = 0;
    while (mbuf* record = slp->records) {
        slp->records = record->nextpkt;
        record->nextpkt = nullptr;
        m_freem(record);
    }
    slp->records_end = nullptr;
    slp->queued_bytes = 0;
    m_freem(std::exchange(slp->fragment, nullptr));
    slp->record_total = 0;
    slp->record_length = 0;
}

// Takes `n` bytes off the front of `raw` into a word.
static uint32_t take_mark(nfsdsock* slp)
{
    uint8_t mark[RECORD_MARK];
    m_copydata(slp->raw, 0, RECORD_MARK, mark);
    m_adj(slp->raw, RECORD_MARK);
    slp->raw_count -= RECORD_MARK;
    // m_adj can leave emptied mbufs in front. The last one is kept even when empty, so that
    // raw_end still points into the chain.
    while (slp->raw && slp->raw->len == 0 && slp->raw->next)
        slp->raw = m_free(slp->raw);
    return load<be32>(mark);
}

// Cuts `raw` into records and can stop between any two bytes, as its state lives in the socket. A
// record_length of 0 means that a mark is due. Example: mark 0x80000064 announces a last fragment
// of 100 bytes; with 150 bytes behind it, 100 are split off and queued as a record, and the other
// 50 start with the next mark.
int nfsrv_getstream(nfsdsock* slp, bool wait)
{
    for (;;) {
        if (slp->record_length == 0) {
            if (slp->raw_count < RECORD_MARK)
                return 0;
            const uint32_t mark = take_mark(slp);
            // Without its top bit the length fits an int. It is tested alone before the sum, so
            // the sum cannot overflow.
            slp->record_length = int(mark & ~RPC_LASTFRAG);
            if (mark & RPC_LASTFRAG)
                slp->stream_flags |= NS_LASTFRAG;
            else
                slp->stream_flags &= ~NS_LASTFRAG;
            // The whole record is held to the largest request, not only each fragment.
            if (slp->record_length > NFS_MAXPACKET || slp->record_total + slp->record_length > NFS_MAXPACKET)
                return EPERM;
            if (slp->record_length == 0 && !(slp->stream_flags & NS_LASTFRAG))
                continue;
        }
        mbuf* piece;
        if (slp->raw_count == slp->record_length) {
            piece = slp->raw;
            slp->raw = slp->raw_end = nullptr;
            slp->raw_count = 0;
        } else if (slp->raw_count > slp->record_length) {
            if (slp->record_length == 0) {
                piece = nullptr;
            } else {
                // On failure record_length stays set, so the next call tries the split again
                // instead of taking data for a mark.
                mbuf* rest = m_split(slp->raw, slp->record_length, wait ? MB_WAIT : MB_DONTWAIT);
                if (!rest)
                    return EWOULDBLOCK;
                piece = slp->raw;
                slp->raw = rest;
                slp->raw_end = m_last(rest);
                slp->raw_count -= slp->record_length;
            }
        } else {
            return 0;
        }
        slp->record_total += slp->record_length;
        slp->record_length = 0;
        if (piece) {
            if (slp->fragment)
                m_cat(slp->fragment, piece);
            else
                slp->fragment = piece;
        }
        if (slp->stream_flags & NS_LASTFRAG) {
            if (slp->fragment) {
                mbuf* record = std::exchange(slp->fragment, nullptr);
                // A record put together from split pieces may lack a packet header. The empty mbuf
                // put in front is dropped again by nfsrv_dorec.
                if (!(record->flags & MF_PKTHDR)) {
                    mbuf* header = m_gethdr(MB_WAIT, MBT_DATA);
                    header->len = 0;
                    header->next = record;
                    record = header;
                }
                append_record(slp, record);
            }
            slp->record_total = 0;
        }
    }
}

void nfsrv_rcv(nfsdsock* slp)
{
    if (nfsdsock_lock(slp, true) != 0) {
        nfsdsock_setbits(slp, NS_NEEDRECV);
        return;
    }
    // Cleared before the read, not after: an up-call that comes during the read sets the bit again
    // and is not lost.
    nfsdsock_clearbits(slp, NS_NEEDRECV);
    int marks = 0;
    socket* so = slp->socket;
    // A client that sends faster than the nfsds serve waits in its socket, not in the server's queues.
    const int queued = slp->raw_count + slp->queued_bytes;
    if (queued >= NFS_SOCK_BACKLOG) {
        nfsdsock_unlock(slp);
        nfsdsock_setbits(slp, NS_NEEDRECV);
        return;
    }
    if (so->type == SOCK_STREAM) {
        uio counter{};
        counter.resid = size_t(NFS_SOCK_BACKLOG - queued);
        uio_setup_sysspace(&counter);
        const size_t asked = counter.resid;
        mbuf* data = nullptr;
        int flags = MSG_DONTWAIT;
        const int error = so->receive(so, nullptr, &counter, &data, nullptr, &flags);
        const size_t received = asked - counter.resid;
        // No error, no data and no bytes counted mean that the peer has closed the stream.
        if (error == EWOULDBLOCK) {
            marks |= NS_NEEDRECV;
        } else if (error || (!data && received == 0)) {
            marks |= NS_DISCONNECT;
        }
        if (data) {
            if (slp->raw)
                slp->raw_end->next = data;
            else
                slp->raw = data;
            slp->raw_end = m_last(data);
            slp->raw_count += int(received);
            if (counter.resid == 0)
                marks |= NS_NEEDRECV; // the bound cut the read short
            // After EPERM the place of the next mark is no longer known, so the connection has to
            // go. Another error is a failed split, which can be tried again.
            const int cut = nfsrv_getstream(slp, true);
            if (cut == EPERM)
                marks |= NS_DISCONNECT;
            else if (cut)
                marks |= NS_NEEDRECV;
        }
    } else {
        for (;;) {
            if (slp->queued_bytes >= NFS_SOCK_BACKLOG) {
                marks |= NS_NEEDRECV;
                break;
            }
            uio counter{};
            counter.resid = RECEIVE_ALL;
            uio_setup_sysspace(&counter);
            mbuf* address = nullptr;
            mbuf* data = nullptr;
            int flags = MSG_DONTWAIT;
            const int error = so->receive(so, &address, &counter, &data, nullptr, &flags);
            if (data) {
                if (address) {
                    // The sender's address travels as the first mbuf of the record; nfsrv_dorec
                    // knows it by its type, MBT_SONAME.
                    address->next = data;
                    data = address;
                }
                append_record(slp, data);
            } else {
                m_freem(address);
            }
            if (error) {
                // On a connectionless socket an error only ends this round of reading, as there is
                // no connection to give up.
                if (error != EWOULDBLOCK && (so->proto->flags & PRF_CONNREQUIRED))
                    marks |= NS_DISCONNECT;
                break;
            }
            if (!data)
                break;
        }
    }
    nfsdsock_unlock(slp);
    if (marks)
        nfsdsock_setbits(slp, marks);
}

// Returns ENOBUFS if the socket is no longer valid or has no record, otherwise the result of
// parsing. A record that fails to parse is used up all the same. `more` tells the caller that work
// is left on the socket even when an error is returned.
int nfsrv_dorec(nfsdsock* slp, nfsd_state* nfsd, nfsrvdesc** ndp, bool* more)
{
    *ndp = nullptr;
    *more = false;
    if (nfsdsock_lock(slp, true) != 0)
        return ENOBUFS;
    mbuf* record = slp->records;
    if (!record) {
        nfsdsock_unlock(slp);
        return ENOBUFS;
    }
    slp->records = record->nextpkt;
    record->nextpkt = nullptr;
    if (slp->records)
        *more = true;
    else
        slp->records_end = nullptr;
    // Must run while the address is still linked in, to match what append_record added.
    for (const mbuf* m = record; m; m = m->next)
        slp->queued_bytes -= m->len;
    const uint32_t arrival = slp->arrivals++;
    nfsdsock_unlock(slp);
    // Reading was held back while the queue was full: somebody must read again.
    if (nfsdsock_testbits(slp, NS_NEEDRECV))
        *more = true;

    mbuf* address = nullptr;
    mbuf* request = record;
    if (record->type == MBT_SONAME) {
        address = record;
        request = record->next;
        address->next = nullptr;
    }
    while (request && request->len == 0 && request->next)
        request = m_free(request);
    if (!request) {
        m_freem(address);
        return EBADRPC;
    }
    nfsrvdesc* nd = nfsdreq_alloc();
    nd->request = request;
    nd->pos = {request, request->data};
    nd->reply_address = address;
    nd->reply = nullptr;
    nd->client_address = nullptr;
    nd->flags = 0;
    nd->procedure = 0;
    nd->arrival = arrival;
    // On failure nfs_getreq has already freed the request and the credential, so the address and
    // the descriptor are left to free.
    if (const int error = nfs_getreq(nd, nfsd, true)) {
        m_freem(address);
        nfsdreq_free(nd);
        return error;
    }
    *ndp = nd;
    if (nfsd)
        nfsd->request = nd;
    return 0;
}

// Replies

static int send_one(nfsdsock* slp, nfsrvdesc* nd)
{
    // The reply belongs to nfs_send from here on. Address and descriptor are freed whether or not
    // the send worked.
    const int error =
        nfs_send(slp->socket, nd->reply_address, std::exchange(nd->reply, nullptr), nullptr, curlwp);
    m_freem(std::exchange(nd->reply_address, nullptr));
    nfsdreq_free(nd);
    return error;
}

// Uses up `nd` in either case. If another thread is sending, the reply is queued and 0 means
// accepted, not sent. Otherwise this thread sends its own reply and then the queued ones, outside
// the lock.
int nfsdsock_sendreply(nfsdsock* slp, nfsrvdesc* nd)
{
    m_freem(std::exchange(nd->request, nullptr));
    {
        mutex_guard held(slp->lock);
        if (slp->flags & NS_SENDING) {
            nd->send_link = nullptr;
            *slp->send_tail = nd;
            slp->send_tail = &nd->send_link;
            return 0;
        }
        slp->flags |= NS_SENDING;
    }
    int error;
    for (;;) {
        error = send_one(slp, nd);
        mutex_guard held(slp->lock);
        nd = slp->send_head;
        // Finding the queue empty and clearing NS_SENDING share one hold of the lock; otherwise a
        // reply queued in between would wait with nobody to send it.
        if (!nd) {
            slp->flags &= ~NS_SENDING;
            break;
        }
        slp->send_head = nd->send_link;
        if (!slp->send_head)
            slp->send_tail = &slp->send_head;
    }
    return error;
}

// Wakes nfsds for sockets whose gathered writes are due. Returns true while a socket has queued
// writes, due or not.
bool nfsrv_timer()
{
    const uint64_t now = nfsrv_now_us();
    bool more = false;
    mutex_guard held(nfsd_lock);
    for (nfsdsock* slp : nfssvc_sockhead) {
        nfsrvdesc* first = slp->write_queue.first();
        if (!first)
            continue;
        more = true;
        if ((slp->flags & NS_VALID) && nfsrvw_due(slp, now))
            nfsrv_wakenfsd(slp);
    }
    return more;
}
