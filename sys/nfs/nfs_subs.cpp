// XDR in mbuf chains, and the start and end of the state that client and server share.
#include "abi/errno.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "nfs/nfs.h"

uint32_t rpc_call, rpc_reply, rpc_vers, rpc_msgaccepted, rpc_msgdenied, rpc_mismatch, rpc_autherr,
    rpc_auth_unix, rpc_auth_kerb, nfs_prog, nfs_true, nfs_false, nfs_xdrneg1;

int nfs_ticks;
constinit nfs_reqq_list nfs_reqq;
constinit mutex nfs_reqq_lock;

static constinit mutex nfs_mutex{};
static int nfs_refcount;

// Above this a buffer gets a cluster.
static constexpr int CLUSTER_THRESHOLD = MB_MINCLSIZE;

static int trailing_space(mbuf* m) { return mbuf_trailingspace(m); }

static int capacity_of(const mbuf* m) { return mbuf_bufsize(m); }

void* nfsm_build_position::reserve(int n)
{
    if (trailing_space(mb) < n) {
        if (n > MLEN)
            panic("build > MLEN");
        mbuf* fresh = m_get(MB_WAIT, MBT_DATA);
        fresh->len = 0;
        mb->next = fresh;
        mb = fresh;
        bpos = fresh->data;
    }
    void* at = bpos;
    mb->len += n;
    bpos += n;
    return at;
}

void nfsm_build_position::put_hyper(uint64_t value)
{
    auto* words = static_cast<uint32_t*>(reserve(2 * NFSX_UNSIGNED));
    words[0] = htonl(uint32_t(value >> 32));
    words[1] = htonl(uint32_t(value));
}

void nfsm_build_position::put_opaque(const void* bytes, int n)
{
    const int padded = nfsm_rndup(n);
    if (padded + NFSX_UNSIGNED > trailing_space(mb)) {
        nfsm_strtmbuf(&mb, &bpos, static_cast<const char*>(bytes), n);
        return;
    }
    auto* at = static_cast<uint32_t*>(reserve(padded + NFSX_UNSIGNED));
    at[0] = htonl(uint32_t(n));
    if (padded > 0)
        at[padded / NFSX_UNSIGNED] = 0;
    memcpy(at + 1, bytes, size_t(n));
}

int nfsm_parse_position::left() const { return int(md->data + md->len - dpos); }

int nfsm_parse_position::take(int n, void** result)
{
    const int available = left();
    if (available >= n && (reinterpret_cast<uintptr_t>(dpos) & 3) == 0) {
        *result = dpos;
        dpos += n;
        return 0;
    }
    char* at;
    TRY(nfsm_disct(&md, &dpos, n, available, &at));
    *result = at;
    return 0;
}

int nfsm_parse_position::get32(uint32_t* word)
{
    void* at;
    TRY(take(NFSX_UNSIGNED, &at));
    *word = ntohl(*static_cast<uint32_t*>(at));
    return 0;
}

int nfsm_parse_position::get_hyper(uint64_t* value)
{
    void* at;
    TRY(take(2 * NFSX_UNSIGNED, &at));
    const auto* words = static_cast<uint32_t*>(at);
    *value = uint64_t(ntohl(words[0])) << 32 | ntohl(words[1]);
    return 0;
}

int nfsm_parse_position::skip(int n)
{
    const int available = left();
    if (available >= n) {
        dpos += n;
        return 0;
    }
    return nfs_adv(&md, &dpos, n, available);
}

mbuf* nfsm_reqh(int size_hint, char** bpos)
{
    mbuf* m = m_get(MB_WAIT, MBT_DATA);
    if (size_hint >= CLUSTER_THRESHOLD)
        m_clget(m, MB_WAIT);
    m->len = 0;
    *bpos = m->data;
    return m;
}

// Moves the bytes of `from` to the end of `target` while there is room.
static void pull_up(mbuf* target, mbuf* from)
{
    for (; from; from = from->next) {
        const int room = trailing_space(target);
        if (room == 0)
            return;
        const int moved = min(room, from->len);
        memcpy(target->data + target->len, from->data, size_t(moved));
        target->len += moved;
        from->data += moved;
        from->len -= moved;
    }
}

int nfsm_disct(mbuf** mdp, char** dposp, int n, int left, char** result)
{
    mbuf* m = *mdp;
    mbuf* previous = nullptr;
    while (left == 0) {
        previous = m;
        m = m->next;
        if (!m)
            return EBADRPC;
        left = m->len;
        *mdp = m;
        *dposp = m->data;
        if (left >= n && (reinterpret_cast<uintptr_t>(m->data) & 3) == 0) {
            *result = m->data;
            *dposp = m->data + n;
            return 0;
        }
    }

    mbuf* target;
    mbuf* pull_from;
    char* at;
    char* position = *dposp;
    if (!(m->flags & MF_EXT)) {
        // Slide what is left to the start of the buffer, which is aligned.
        char* start = mbuf_bufaddr(m);
        memmove(start, position, size_t(left));
        m->data = start;
        m->len = left;
        target = m;
        at = start;
        pull_from = m->next;
    } else if (previous && trailing_space(previous) >= n &&
               (reinterpret_cast<uintptr_t>(previous->data + previous->len) & 3) == 0) {
        target = previous;
        at = previous->data + previous->len;
        pull_from = m;
    } else if (previous) {
        mbuf* fresh = m_get(MB_WAIT, MBT_DATA);
        if (m->flags & MF_PKTHDR) {
            m_move_pkthdr(fresh, m);
            fresh->data = fresh->packet_area;
        }
        fresh->len = 0;
        previous->next = fresh;
        fresh->next = m;
        m->data = position;
        m->len = left;
        target = fresh;
        at = fresh->data;
        pull_from = m;
    } else {
        // The unread bytes of a shared or external buffer move into fresh mbufs right after it.
        m->len -= left;
        mbuf* tail = m;
        int remaining = left;
        const char* source = position;
        while (remaining > 0) {
            mbuf* fresh = m_get(MB_WAIT, MBT_DATA);
            if (remaining >= CLUSTER_THRESHOLD)
                m_clget(fresh, MB_WAIT);
            const int moved = min(remaining, capacity_of(fresh));
            memcpy(fresh->data, source, size_t(moved));
            fresh->len = moved;
            fresh->next = tail->next;
            tail->next = fresh;
            tail = fresh;
            source += moved;
            remaining -= moved;
        }
        target = m->next;
        at = target->data;
        pull_from = target->next;
    }

    pull_up(target, pull_from);
    *mdp = target;
    *result = at;
    *dposp = at + n;
    if (target->data + target->len - at < n)
        return EBADRPC;
    return 0;
}

int nfs_adv(mbuf** mdp, char** dposp, int offset, int left)
{
    mbuf* m = *mdp;
    while (left < offset) {
        offset -= left;
        m = m->next;
        if (!m)
            return EBADRPC;
        left = m->len;
        *dposp = m->data;
    }
    *mdp = m;
    *dposp += offset;
    return 0;
}

int nfsm_mbuftouio(mbuf** mdp, uio* uiop, int n, char** dposp)
{
    mbuf* m = *mdp;
    char* position = *dposp;
    int available = int(m->data + m->len - position);
    const int padding = nfsm_rndup(n) - n;
    while (n > 0) {
        if (uiop->iovcnt == 0 || !uiop->iov)
            return EFBIG;
        iovec* segment = uiop->iov;
        const int this_segment = int(min<size_t>(segment->len, size_t(n)));
        int copied = 0;
        while (copied < this_segment) {
            while (available == 0) {
                m = m->next;
                if (!m)
                    return EBADRPC;
                position = m->data;
                available = m->len;
            }
            const int piece = min(available, this_segment - copied);
            auto* destination = static_cast<char*>(segment->base) + copied;
            if (uio_sysspace_p(uiop))
                memcpy(destination, position, size_t(piece));
            else
                TRY(copyout_vmspace(uiop->vm, position, vaddr_t(destination), size_t(piece)));
            available -= piece;
            position += piece;
            copied += piece;
            uiop->offset += piece;
            uiop->resid -= size_t(piece);
        }
        if (size_t(this_segment) == segment->len) {
            uiop->iov++;
            uiop->iovcnt--;
        } else {
            segment->base = static_cast<char*>(segment->base) + this_segment;
            segment->len -= size_t(this_segment);
        }
        n -= this_segment;
    }
    *mdp = m;
    *dposp = position;
    if (padding > 0)
        return nfs_adv(mdp, dposp, padding, available);
    return 0;
}

int nfsm_uiotombuf(uio* uiop, mbuf** mq, int n, char** bpos)
{
    mbuf* m = *mq;
    const int padding = nfsm_rndup(n) - n;
    const bool clusters = n > MLEN;
    iovec* segment = uiop->iov;
    while (n > 0) {
        if (trailing_space(m) == 0) {
            mbuf* fresh = m_get(MB_WAIT, MBT_DATA);
            if (clusters)
                m_clget(fresh, MB_WAIT);
            fresh->len = 0;
            m->next = fresh;
            m = fresh;
        }
        const int piece = min(n, trailing_space(m));
        char* destination = m->data + m->len;
        if (uio_sysspace_p(uiop))
            memcpy(destination, segment->base, size_t(piece));
        else
            TRY(copyin_vmspace(uiop->vm, vaddr_t(segment->base), destination, size_t(piece)));
        m->len += piece;
        uiop->offset += piece;
        uiop->resid -= size_t(piece);
        segment->base = static_cast<char*>(segment->base) + piece;
        segment->len -= size_t(piece);
        n -= piece;
    }
    if (padding > 0) {
        if (trailing_space(m) < padding) {
            mbuf* fresh = m_get(MB_WAIT, MBT_DATA);
            fresh->len = 0;
            m->next = fresh;
            m = fresh;
        }
        memset(m->data + m->len, 0, size_t(padding));
        m->len += padding;
    }
    *mq = m;
    *bpos = m->data + m->len;
    return 0;
}

int nfsm_strtmbuf(mbuf** mb, char** bpos, const char* bytes, long n)
{
    mbuf* m = *mb;
    bool length_written = false;
    long remaining = n;
    if (trailing_space(m) >= NFSX_UNSIGNED) {
        store<be32>(m->data + m->len, uint32_t(n));
        m->len += NFSX_UNSIGNED;
        length_written = true;
        const long fits = min<long>(remaining, trailing_space(m) & ~3);
        if (fits > 0 && fits < remaining) {
            memcpy(m->data + m->len, bytes, size_t(fits));
            m->len += int(fits);
            bytes += fits;
            remaining -= fits;
        }
    }
    while (remaining > 0 || !length_written) {
        mbuf* fresh = m_get(MB_WAIT, MBT_DATA);
        if (remaining >= MLEN + 1)
            m_clget(fresh, MB_WAIT);
        fresh->len = 0;
        m->next = fresh;
        m = fresh;
        int capacity = capacity_of(fresh);
        if (!length_written) {
            store<be32>(m->data, uint32_t(n));
            m->len = NFSX_UNSIGNED;
            capacity -= NFSX_UNSIGNED;
            length_written = true;
        }
        if (remaining < capacity) {
            const int padded = nfsm_rndup(int(remaining));
            if (padded > 0)
                memset(m->data + m->len + padded - NFSX_UNSIGNED, 0, NFSX_UNSIGNED);
            memcpy(m->data + m->len, bytes, size_t(remaining));
            m->len += padded;
            remaining = 0;
        } else {
            memcpy(m->data + m->len, bytes, size_t(capacity));
            m->len += capacity;
            bytes += capacity;
            remaining -= capacity;
        }
    }
    *mb = m;
    *bpos = m->data + m->len;
    return 0;
}

void nfs_zeropad(mbuf* chain, int trim, int pad)
{
    int total = 0;
    mbuf* last = chain;
    for (mbuf* m = chain; m; m = m->next) {
        total += m->len;
        last = m;
    }
    if (last->len >= trim) {
        last->len -= trim;
    } else {
        const int wanted = total - trim;
        int running = 0;
        for (mbuf* m = chain; m; m = m->next) {
            if (running + m->len >= wanted) {
                m->len = wanted - running;
                m_freem(m->next);
                m->next = nullptr;
                last = m;
                break;
            }
            running += m->len;
        }
    }
    if (pad > 0) {
        char* at;
        if (trailing_space(last) >= pad) {
            at = last->data + last->len;
            last->len += pad;
        } else {
            mbuf* fresh = m_get(MB_WAIT, MBT_DATA);
            fresh->len = pad;
            last->next = fresh;
            at = fresh->data;
        }
        memset(at, 0, size_t(pad));
    }
}

int nfs_init()
{
    mutex_guard held(nfs_mutex);
    if (nfs_refcount++ > 0)
        return 0;
    rpc_call = htonl(RPC_CALL);
    rpc_reply = htonl(RPC_REPLY);
    rpc_vers = htonl(RPC_VERSION);
    rpc_msgaccepted = htonl(RPC_MSGACCEPTED);
    rpc_msgdenied = htonl(RPC_MSGDENIED);
    rpc_mismatch = htonl(RPC_MISMATCH);
    rpc_autherr = htonl(RPC_AUTHERR);
    rpc_auth_unix = htonl(RPCAUTH_UNIX);
    rpc_auth_kerb = htonl(RPCAUTH_KERB4);
    nfs_prog = htonl(NFS_PROG);
    nfs_true = htonl(1);
    nfs_false = htonl(0);
    nfs_xdrneg1 = htonl(~uint32_t{0});
    static constexpr int MS_PER_TICK = 5;
    nfs_ticks = hz * MS_PER_TICK < 500 ? 1 : (hz * MS_PER_TICK + 500) / 1000;
    mutex_init(&nfs_reqq_lock, MUTEX_DEFAULT, IPL_NONE);
    nfs_timer_init();
    return 0;
}

void nfs_fini()
{
    mutex_guard held(nfs_mutex);
    if (--nfs_refcount > 0)
        return;
    nfs_timer_fini();
    mutex_destroy(&nfs_reqq_lock);
}
