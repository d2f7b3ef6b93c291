// Socket buffers: their limits, their locks, and the records in them.
#include "kern/module/compat_hooks.h"
#include "kern/proc/resource.h"
#include "kern/proc/uidinfo.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "lib/string.h"

// Keeps a socket's data as records linked by `nextpkt`, each a chain of mbufs linked by `next`.
// insert_record() and sbcompress() link mbufs in and sbtake() takes them out, and all three keep
// `used`, `last_record` and `tail` in step with the chains. The append functions build on the
// first two, the drop functions on the last. sbreserve() sets a buffer's limits and charges them
// to the socket's user; sb_max_set() has to run before it, since sb_max_adj starts at 0 and larger
// sizes are refused.
constexpr size_t MIN_SB_MAX = 16 << 10;
constexpr int COMPRESS_LIMIT = MCLBYTES / 4; // larger mbufs are not worth copying to save one
constexpr size_t ATOMIC_WRITE = 512;         // always fits between a send buffer's two marks

size_t sb_max = 256 << 10;
static size_t sb_max_adj; // the most data that so much storage can hold

int sb_max_set(size_t bytes)
{
    if (bytes < MIN_SB_MAX)
        return EINVAL;
    spl_guard blocked(IPL_SOFTNET);
    sb_max = bytes;
    // Assumes clusters filled to the brim, each costing an mbuf as well. If MSIZE were 512 and
    // MCLBYTES 2048, 262144 bytes of storage would give 209715 of data. The 64-bit product cannot
    // overflow where size_t has 32 bits.
    sb_max_adj = uint64_t{bytes} * MCLBYTES / (MSIZE + MCLBYTES);
    return 0;
}

bool sbreserve(socket_buffer* sb, size_t size, socket* so)
{
    // An unlimited rlim_t does not fit the signed limit, hence the clamp.
    const int64_t limit = min<rlim_t>(proc_limit(curproc(), RLIMIT_SBSIZE), INT64_MAX);
    if (size == 0 || size > sb_max_adj || !chgsbsize(so->uidinfo, &sb->hiwat, size, limit))
        return false;
    // Storage may reach twice the data, as mbufs are seldom full, but not more than sb_max.
    sb->max_storage = min(2 * size, sb_max);
    // A low mark above the high one would ask for more than the buffer may hold.
    sb->lowat = min(sb->lowat, sb->hiwat);
    return true;
}

int soreserve(socket* so, size_t send_size, size_t receive_size)
{
    const size_t send_lowat = max(sock_loan_thresh, MCLBYTES);
    // The send buffer is made large enough for its default low mark with 512 bytes to spare,
    // whatever the caller asked for.
    if (!sbreserve(&so->snd, max(send_size, send_lowat + ATOMIC_WRITE), so))
        return ENOBUFS;
    if (!sbreserve(&so->rcv, receive_size, so)) {
        sbrelease(&so->snd, so);
        return ENOBUFS;
    }
    // Marks that are already set are kept, apart from the lowering in sbreserve().
    if (so->rcv.lowat == 0)
        so->rcv.lowat = 1;
    if (so->snd.lowat == 0)
        so->snd.lowat = send_lowat;
    return 0;
}

void sbflush(socket_buffer* sb)
{
    while (sb->first)
        sbdroprecord(sb);
}

void sbrelease(socket_buffer* sb, socket* so)
{
    sbflush(sb);
    // Shrinking to nothing must not fail, so the user's limit is not applied.
    chgsbsize(so->uidinfo, &sb->hiwat, 0, INT64_MAX);
    sb->max_storage = 0;
}

void sorflush(socket* so)
{
    socket_buffer* sb = &so->rcv;
    socantrcvmore(so);
    // Set before sblock(), so that a signal cannot cut the wait short. Taking the lock and
    // dropping it at once lets the present holder finish.
    sb->flags |= SB_NOINTR;
    if (sblock(sb, false) == 0)
        sbunlock(sb);

    // Must precede sbrelease(), which frees the mbufs: records may carry rights that the domain
    // has to dispose of first.
    if (const auto dispose = so->proto->domain->dispose; dispose && (so->proto->flags & PRF_RIGHTS))
        dispose(sb->first);
    sbrelease(sb, so);
    sb->flags &= SB_KNOTE;
    sb->lowat = sb->timeout = sb->overflows = 0;
    if (so->pcb && (so->proto->flags & PRF_WANTRCVD)) // a peer may be waiting for the room
        so->ops().rcvd(so, 0, curlwp);
}

static int sleep_on(socket* so, condvar* cv, bool interruptible, int ticks)
{
    // so->lock may point at another mutex after the sleep. The one slept with is remembered, so
    // that solockretry() can compare and change over.
    mutex* lock = so->lock;
    const int error = interruptible ? cv_timedwait_sig(cv, lock, ticks) : cv_timedwait(cv, lock, ticks);
    solockretry(so, lock);
    return error;
}

int sowait(socket* so, bool interruptible, int ticks) { return sleep_on(so, &so->cv, interruptible, ticks); }

int sbwait(socket_buffer* sb)
{
    sb->flags |= SB_WAIT;
    return sleep_on(sb->so, &sb->cv, !(sb->flags & SB_NOINTR), sb->timeout);
}

int sblock(socket_buffer* sb, bool nowait)
{
    // Tested again after each sleep, since another waiter may have taken the lock first. An error
    // from the sleep is returned without the lock.
    while (unlikely(sb->flags & SB_LOCK))
        TRY(nowait ? EWOULDBLOCK : sowait(sb->so, !(sb->flags & SB_NOINTR), 0));
    sb->flags |= SB_LOCK;
    return 0;
}

void sbunlock(socket_buffer* sb)
{
    sb->flags &= ~SB_LOCK;
    // Waiters in sblock() sleep on the socket's condvar, not on the buffer's own, which sbwait()
    // uses.
    cv_broadcast(&sb->so->cv);
}

static void account(socket_buffer* sb, const mbuf* m, int sign)
{
    sb->used.bytes += sign * m->len;
    // An mbuf counts in full however little it holds, plus its external storage if it has some.
    sb->used.storage += sign * (MSIZE + (m->flags & MF_EXT ? m->ext().size : 0));
}

// Links a whole chain in as a record, in front of the one that *link points at.
static void insert_record(socket_buffer* sb, mbuf** link, mbuf* record)
{
    record->nextpkt = std::exchange(*link, record);
    mbuf* last = record;
    for (mbuf* m = record; m; m = m->next)
        account(sb, last = m, +1);
    // Without a successor the record is the last one, so both end pointers move to it.
    if (!record->nextpkt) {
        sb->last_record = record;
        sb->tail = last;
    }
}

static void append_record(socket_buffer* sb, mbuf* record)
{
    insert_record(sb, sb->first ? &sb->last_record->nextpkt : &sb->first, record);
}

// Gathers a chain's end-of-record marks onto its last mbuf.
static void move_mark_to_end(mbuf* m)
{
    // Only the last mbuf may keep the mark, or sbappend(), which looks at the tail alone, would
    // miss the end of the record.
    for (; m->next; m = m->next) {
        m->next->flags |= m->flags & MF_EOR;
        m->flags &= ~MF_EOR;
    }
}

// Continues the last record, copying what is small into the room that its last mbuf has.
static void sbcompress(socket_buffer* sb, mbuf* m)
{
    // Needs a tail to continue from, so callers make sure that the buffer is not empty.
    while (m) {
        mbuf* tail = sb->tail;
        if (m->type == tail->type && m->len <= min(COMPRESS_LIMIT, mbuf_trailingspace(tail))) {
            memcpy(tail->data + tail->len, m->data, m->len);
            tail->len += m->len;
            tail->flags |= m->flags & MF_EOR;
            // Only the bytes grow: the copy uses storage that the tail has already been charged
            // for.
            sb->used.bytes += m->len;
            m = m_free(m);
        } else {
            account(sb, m, +1);
            sb->tail = tail->next = m;
            m = std::exchange(m->next, nullptr);
        }
    }
}

void sbappendrecord(socket_buffer* sb, mbuf* data)
{
    if (!data)
        return;
    move_mark_to_end(data);
    // Only the first mbuf is linked in directly; the rest goes through sbcompress(), which can
    // then copy small ones into it.
    mbuf* rest = std::exchange(data->next, nullptr);
    append_record(sb, data);
    sbcompress(sb, rest);
}

void sbappend(socket_buffer* sb, mbuf* data)
{
    // A marked tail means that the last record is finished, so the data starts a new one.
    if (!data || !sb->first || (sb->tail->flags & MF_EOR))
        return sbappendrecord(sb, data);
    move_mark_to_end(data);
    sbcompress(sb, data);
}

void sbappendstream(socket_buffer* sb, mbuf* data) { sbappend(sb, data); }

static bool is_out_of_band(const mbuf* record)
{
    while (record && record->type == MBT_CONTROL)
        record = record->next;
    return record && record->type == MBT_OOBDATA;
}

void sbinsertoob(socket_buffer* sb, mbuf* data)
{
    if (!data)
        return;
    mbuf** link = &sb->first;
    // Skips the urgent records already at the front, so that they stay in order of arrival and
    // ahead of ordinary data.
    while (is_out_of_band(*link))
        link = &(*link)->nextpkt;
    move_mark_to_end(data);
    insert_record(sb, link, data);
}

static mbuf* address_mbuf(const sockaddr* address)
{
    mbuf* m = m_get_sized(MB_DONTWAIT, MBT_SONAME, address->sa_len);
    if (m)
        memcpy(m->data, address, m->len);
    return m;
}

bool sbappendaddr(socket_buffer* sb, const sockaddr* from, mbuf* data, mbuf* control)
{
    if (data && !(data->flags & MF_PKTHDR))
        panic("sbappendaddr");
    const size_t size = from->sa_len + mbuf_bytes(control) + (data ? data->pkthdr.len : 0);
    mbuf* record = size <= sbspace(sb) ? address_mbuf(from) : nullptr;
    // Nothing has been linked yet, so the caller still has `data` and `control`.
    if (!record)
        return false;
    record->next = m_add(control, data);
    move_mark_to_end(record);
    append_record(sb, record);
    return true;
}

bool sbappendaddrchain(socket_buffer* sb, const sockaddr* from, mbuf* packets)
{
    if (packets && !(packets->flags & MF_PKTHDR))
        panic("sbappendaddrchain");
    mbuf_chain addresses;
    // All addresses are allocated before the first record goes in, so a failure leaves the buffer
    // as it was.
    for (const mbuf* packet = packets; packet; packet = packet->nextpkt) {
        mbuf* address = address_mbuf(from);
        if (!address)
            return false;
        address->next = std::exchange(*addresses.out(), address);
    }
    while (mbuf* record = addresses) {
        *addresses.out() = std::exchange(record->next, packets);
        packets = std::exchange(packets->nextpkt, nullptr);
        append_record(sb, record);
    }
    return true;
}

bool sbappendcontrol(socket_buffer* sb, mbuf* data, mbuf* control)
{
    if (!control)
        panic("sbappendcontrol");
    if (size_t(mbuf_bytes(control) + mbuf_bytes(data)) > sbspace(sb))
        return false;
    sbappendrecord(sb, m_add(control, data));
    return true;
}

mbuf* sbtake(socket_buffer* sb)
{
    mbuf* m = sb->first;
    account(sb, m, -1);
    mbuf *rest = std::exchange(m->next, nullptr), *next_record = std::exchange(m->nextpkt, nullptr);
    sb->first = rest ? rest : next_record;
    // The next mbuf now heads the record and inherits its link to the following one.
    if (rest)
        rest->nextpkt = next_record;
    if (!next_record)
        sb->last_record = rest;
    if (!sb->first)
        sb->tail = nullptr;
    return m;
}

void sbdrop(socket_buffer* sb, size_t bytes)
{
    if (bytes > sb->used.bytes)
        panic("sbdrop(%p,%d): cc=%lu", sb, bytes, static_cast<unsigned long>(sb->used.bytes));
    // Whole mbufs go first, across record boundaries, and the next is trimmed. Dropping 120 bytes
    // from mbufs of 100 and 50 frees the first, then moves the second on by 20 and leaves it 30.
    while (sb->first && size_t(sb->first->len) <= bytes) {
        bytes -= sb->first->len;
        m_free(sbtake(sb));
    }
    if (bytes != 0) {
        sb->first->data += bytes;
        sb->first->len -= bytes;
        sb->used.bytes -= bytes;
    }
}

void sbdroprecord(socket_buffer* sb)
{
    for (bool more = sb->first; more;) {
        // Read before sbtake() clears the link; it tells whether the record goes on.
        more = sb->first->next;
        m_free(sbtake(sb));
    }
}

// Protocol input asks for messages built from what a peer sent (an extension header, say): a peer that sends
// many too large for a cluster is told of about once a second, not for every packet.
mbuf* sbcreatecontrol1(void** data, size_t size, int type, int level, mbuf_wait how)
{
    static constinit timeval last_told = {};
    constexpr timeval TELLING_INTERVAL = {.tv_sec = 1, .tv_usec = 0};
    const int total = CMSG_SPACE(size);
    if (how == MB_DONTWAIT && total > MCLBYTES) {
        if (ratecheck(&last_told, &TELLING_INTERVAL))
            printf("%s: message too large %d\n", __func__, total);
        return nullptr;
    }
    mbuf* m = m_get_sized(how, MBT_CONTROL, total);
    if (m) {
        // Clearing the total covers the alignment padding too, which would otherwise carry old
        // memory along.
        auto* header = static_cast<cmsghdr*>(memset(m->data, 0, total));
        *header = {CMSG_LEN(size), level, type, 0};
        *data = CMSG_DATA(header);
    }
    return m;
}

mbuf* sbcreatecontrol(const void* data, size_t size, int type, int level)
{
    void* place;
    mbuf* m = sbcreatecontrol1(&place, size, type, level, MB_DONTWAIT);
    if (m)
        memcpy(place, data, size);
    return m;
}

mbuf** sbsavetimestamp(int options, mbuf** link)
{
    timeval now = {};
    microtime(&now);
    // The hook may serve an older form of the option and move `link` on itself; 0 means that it
    // has.
    if (uipc_socket_50_sbts_hook.call_or(ENOSYS, options, &link) == 0 || !(options & SO_TIMESTAMP))
        return link;
    *link = sbcreatecontrol(&now, sizeof(now), SCM_TIMESTAMP, SOL_SOCKET);
    // If no mbuf was to be had, the message goes without a timestamp and the next control message
    // takes its place.
    return *link ? &(*link)->next : link;
}
