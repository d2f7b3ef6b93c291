// Reassembly of IPv6 fragments (RFC 8200 section 4.5): overlaps drop the newcomer (RFC 5722), an atomic
// fragment goes on at once (RFC 6946), and a queue gives up after 120 slow ticks.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/psref.h"
#include "lib/endian.h"
#include "lib/list.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"

namespace {

struct ip6_reass_fragment {
    list_link<ip6_reass_fragment> link; // by fragment offset
    mbuf* m;
    int data_offset; // of the fragment's data in m
    int length;      // of its data
    int offset;      // in bytes, within the original packet's fragmentable part
    bool more;
};

struct ip6_reass_queue {
    list_link<ip6_reass_queue> link; // on ip6q, newest first
    list<ip6_reass_fragment, &ip6_reass_fragment::link> fragments;
    uint8_t nxt;
    uint32_t ident;
    uint8_t ttl;
    in6_addr src, dst;
    int unfragmentable; // -1 until the first fragment came
    int count;
    uint32_t marks; // MF_AUTHIPHDR | MF_DECRYPTED of the packets
};

} // namespace

static constinit list<ip6_reass_queue, &ip6_reass_queue::link> ip6q;
static mutex frag6_lock;
int frag6_nfragpackets, frag6_nfrags;
static bool frag6_drainwanted;
static route frag6_route;

constexpr uint32_t REASS_MARKS = MF_AUTHIPHDR | MF_DECRYPTED;
constexpr int FRAGMENT_OFFSET_FIELD = offsetof(ip6_frag, ip6f_offlg);

void frag6_init() { mutex_init(&frag6_lock, MUTEX_DEFAULT, IPL_NONE); }

static void restore_addresses(mbuf* m, const ip6_reass_queue* q)
{
    auto* header = m->data_as<ip6_hdr>();
    header->ip6_src = q->src;
    header->ip6_dst = q->dst;
}

// Frees a queue; the fragment that starts the packet is answered with a reassembly time-out.
static void frag6_freef(ip6_reass_queue* q)
{
    while (ip6_reass_fragment* f = q->fragments.first()) {
        q->fragments.remove(f);
        if (f->offset == 0 && q->unfragmentable >= 0) {
            restore_addresses(f->m, q);
            icmp6_error(f->m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_REASSEMBLY, 0);
        } else
            m_freem(f->m);
        kmem_intr_free(f, sizeof *f);
    }
    ip6q.remove(q);
    frag6_nfrags -= q->count;
    frag6_nfragpackets--;
    kmem_intr_free(q, sizeof *q);
}

static ifnet* destination_interface(const in6_addr& dst)
{
    sockaddr_in6 sin6{};
    sin6.sin6_len = sizeof sin6;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = dst;
    rtentry* rt = rtcache_lookup(&frag6_route, reinterpret_cast<const sockaddr*>(&sin6));
    ifnet* ifp = rt && rt->rt_ifa ? rt->rt_ifa->ifa_ifp : nullptr;
    if (rt)
        rtcache_unref(rt, &frag6_route);
    return ifp;
}

// The upper layer finds the headers before its own in the first mbuf, as in any other packet; more than a
// plain mbuf holds go into a cluster. Frees the chain when that cannot be had.
static mbuf* gather_headers(mbuf* m, int len)
{
    if (len <= MHLEN)
        return m_pullup(m, len);
    mbuf* front = len <= MCLBYTES ? m_get(MB_DONTWAIT, m->type) : nullptr;
    if (!front) {
        m_freem(m);
        return nullptr;
    }
    m_move_pkthdr(front, m);
    front->next = m;
    if (!m_clget(front, MB_DONTWAIT)) {
        m_freem(front);
        return nullptr;
    }
    m_copydata(m, 0, len, front->data);
    front->len = len;
    m_adj(m, len);
    while (front->next && front->next->len == 0)
        front->next = m_free(front->next);
    return front;
}

// frag6_input's work; *failed says whether a taken packet was dropped rather than held.
static int reassemble(mbuf** mp, int* offp, bool* failed)
{
    *failed = true;
    const int offset = *offp;
    int within;
    mbuf* n = m_pulldown(*mp, offset, sizeof(ip6_frag), &within);
    if (!n) {
        *mp = nullptr;
        return IPPROTO_DONE;
    }
    mbuf* m = *mp;
    *mp = nullptr;
    ip6_frag frag;
    memcpy(&frag, n->data + within, sizeof frag);
    auto* header = m->data_as<ip6_hdr>();
    ifnet* dstifp = destination_interface(header->ip6_dst);

    const int plen = ntohs(header->ip6_plen);
    if (plen == 0) {
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, offset);
        in6_ifstat_inc(dstifp, ifs6::reass_fail);
        return IPPROTO_DONE;
    }
    // The packet filter reassembles before input has held the payload length against the packet: a
    // fragment with fewer bytes than its header claims would be cut from the wrong end when it is joined.
    if (m->pkthdr.len < int(sizeof(ip6_hdr)) + plen) {
        ip6_statinc(ip6_stat::too_short);
        in6_ifstat_inc(dstifp, ifs6::reass_fail);
        m_freem(m);
        return IPPROTO_DONE;
    }
    const uint16_t offlg = ntohs(frag.ip6f_offlg);
    const bool more = offlg & IP6F_MORE_FRAG;
    const int after = offset + int(sizeof frag);
    const int length = int(sizeof(ip6_hdr)) + plen - after;
    if (more && (length <= 0 || length % 8 != 0)) {
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, offsetof(ip6_hdr, ip6_plen));
        in6_ifstat_inc(dstifp, ifs6::reass_fail);
        return IPPROTO_DONE;
    }
    // Nor has it held the headers against that length: a last fragment whose payload ends inside its own
    // headers would be queued with fewer than no bytes, and would close the packet short.
    if (length < 0) {
        ip6_statinc(ip6_stat::too_short);
        in6_ifstat_inc(dstifp, ifs6::reass_fail);
        m_freem(m);
        return IPPROTO_DONE;
    }
    ip6_statinc(ip6_stat::fragments);
    in6_ifstat_inc(dstifp, ifs6::reass_required);
    const int fragment_offset = offlg & IP6F_OFF_MASK;
    if (fragment_offset == 0 && !more) {
        ip6_statinc(ip6_stat::reassembled);
        in6_ifstat_inc(dstifp, ifs6::reass_ok);
        *offp = after;
        *mp = m;
        *failed = false;
        return frag.ip6f_nxt;
    }

    const auto drop = [&] {
        mutex_exit(&frag6_lock);
        in6_ifstat_inc(dstifp, ifs6::reass_fail);
        ip6_statinc(ip6_stat::frag_dropped);
        m_freem(m);
        return IPPROTO_DONE;
    };
    mutex_enter(&frag6_lock);
    if (ip6_maxfrags >= 0 && frag6_nfrags >= ip6_maxfrags)
        return drop();
    ip6_reass_queue* q = ip6q.find([&](ip6_reass_queue* candidate) {
        return candidate->ident == frag.ip6f_ident && IN6_ARE_ADDR_EQUAL(candidate->src, header->ip6_src) &&
               IN6_ARE_ADDR_EQUAL(candidate->dst, header->ip6_dst);
    });
    if (q && q->marks != (m->flags & REASS_MARKS))
        return drop();
    if (!q) {
        if (ip6_maxfragpackets >= 0 && frag6_nfragpackets >= ip6_maxfragpackets)
            return drop();
        q = static_cast<ip6_reass_queue*>(kmem_intr_zalloc(sizeof(ip6_reass_queue), KM_NOSLEEP));
        if (!q)
            return drop();
        ip6q.push_front(q);
        frag6_nfragpackets++;
        q->ident = frag.ip6f_ident;
        q->ttl = IPV6_FRAGTTL;
        q->src = header->ip6_src;
        q->dst = header->ip6_dst;
        q->unfragmentable = -1;
        q->marks = m->flags & REASS_MARKS;
    }
    // What the first fragment tells of the packet is taken only once that fragment is kept: one dropped
    // as an overlap must leave the queue as it was.
    // A queue made for a fragment that is then refused would hold nothing until it timed out.
    const auto forget_if_empty = [&] {
        if (q->fragments.empty()) {
            ip6q.remove(q);
            frag6_nfragpackets--;
            kmem_intr_free(q, sizeof *q);
        }
    };
    const int unfragmentable = fragment_offset == 0 ? offset - int(sizeof(ip6_hdr)) : q->unfragmentable;
    const int base = unfragmentable >= 0 ? unfragmentable : 0;
    if (base + fragment_offset + length > int(IPV6_MAXPACKET)) {
        forget_if_empty();
        mutex_exit(&frag6_lock);
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, offset + FRAGMENT_OFFSET_FIELD);
        return IPPROTO_DONE;
    }
    auto* entry = static_cast<ip6_reass_fragment*>(kmem_intr_zalloc(sizeof(ip6_reass_fragment), KM_NOSLEEP));
    if (!entry) {
        forget_if_empty();
        return drop();
    }
    *entry = {
        .link = {}, .m = m, .data_offset = after, .length = length, .offset = fragment_offset, .more = more};

    ip6_reass_fragment* successor =
        q->fragments.find([&](ip6_reass_fragment* f) { return f->offset > fragment_offset; });
    ip6_reass_fragment* predecessor = successor ? q->fragments.prev(successor) : q->fragments.last();
    if ((predecessor && predecessor->offset + predecessor->length > fragment_offset) ||
        (successor && fragment_offset + length > successor->offset)) {
        kmem_intr_free(entry, sizeof *entry);
        return drop();
    }
    if (successor)
        q->fragments.insert_before(successor, entry);
    else
        q->fragments.push_back(entry);
    frag6_nfrags++;
    q->count++;
    if (fragment_offset == 0) {
        q->unfragmentable = unfragmentable;
        q->nxt = frag.ip6f_nxt;
        // The others queued are checked against the unfragmentable part now known.
        for (ip6_reass_fragment* f = q->fragments.next(entry); f;) {
            ip6_reass_fragment* next = q->fragments.next(f);
            if (q->unfragmentable + f->offset + f->length > int(IPV6_MAXPACKET)) {
                q->fragments.remove(f);
                q->count--;
                frag6_nfrags--;
                restore_addresses(f->m, q);
                const int field = f->data_offset - int(sizeof(ip6_frag)) + FRAGMENT_OFFSET_FIELD;
                mbuf* bad = f->m;
                kmem_intr_free(f, sizeof *f);
                icmp6_error(bad, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, field);
            }
            f = next;
        }
    }

    int expected = 0;
    bool complete = true;
    for (ip6_reass_fragment* f : q->fragments) {
        if (f->offset != expected) {
            complete = false;
            break;
        }
        expected += f->length;
    }
    if (!complete || q->fragments.last()->more || q->unfragmentable < 0) {
        mutex_exit(&frag6_lock);
        *failed = false;
        return IPPROTO_DONE;
    }

    // Whole: the first fragment's packet takes the others' data behind it.
    ip6_reass_fragment* first = q->fragments.first();
    mbuf* whole = first->m;
    const int header_offset = first->data_offset - int(sizeof(ip6_frag));
    whole->pkthdr.len = first->data_offset + first->length;
    m_adj(whole, -(int(mbuf_chain_length(whole)) - whole->pkthdr.len));
    for (ip6_reass_fragment* f = q->fragments.next(first); f; f = q->fragments.next(f)) {
        m_adj(f->m, f->data_offset);
        m_adj(f->m, f->length - f->m->pkthdr.len);
        m_remove_pkthdr(f->m);
        m_cat(whole, f->m);
        f->m = nullptr;
    }
    first->m = nullptr;
    const uint8_t nxt = q->nxt;
    auto* wh = whole->data_as<ip6_hdr>();
    wh->ip6_src = q->src;
    wh->ip6_dst = q->dst;
    wh->ip6_plen = htons(uint16_t(expected + header_offset - int(sizeof(ip6_hdr))));
    while (ip6_reass_fragment* f = q->fragments.first()) {
        q->fragments.remove(f);
        kmem_intr_free(f, sizeof *f);
    }
    ip6q.remove(q);
    frag6_nfrags -= q->count;
    frag6_nfragpackets--;
    kmem_intr_free(q, sizeof *q);

    // Take the fragment header out.
    if (whole->len >= header_offset + int(sizeof(ip6_frag))) {
        memmove(whole->data + sizeof(ip6_frag), whole->data, size_t(header_offset));
        whole->data += sizeof(ip6_frag);
        whole->len -= int(sizeof(ip6_frag));
    } else {
        mbuf* tail = m_split(whole, header_offset, MB_DONTWAIT);
        if (!tail) {
            mutex_exit(&frag6_lock);
            in6_ifstat_inc(dstifp, ifs6::reass_fail);
            ip6_statinc(ip6_stat::frag_dropped);
            m_freem(whole);
            return IPPROTO_DONE;
        }
        m_adj(tail, sizeof(ip6_frag));
        m_cat(whole, tail);
    }
    int total = 0;
    for (mbuf* part = whole; part; part = part->next)
        total += part->len;
    whole->pkthdr.len = total;
    const int previous = ip6_get_prevhdr(whole, header_offset);
    if (whole->len < header_offset && !(whole = gather_headers(whole, header_offset))) {
        mutex_exit(&frag6_lock);
        in6_ifstat_inc(dstifp, ifs6::reass_fail);
        ip6_statinc(ip6_stat::frag_dropped);
        return IPPROTO_DONE;
    }
    whole->data[previous] = char(nxt);
    ip6_statinc(ip6_stat::reassembled);
    in6_ifstat_inc(dstifp, ifs6::reass_ok);
    mutex_exit(&frag6_lock);
    *mp = whole;
    *offp = header_offset;
    *failed = false;
    return nxt;
}

int frag6_input(mbuf** mp, int* offp, int)
{
    bool failed;
    return reassemble(mp, offp, &failed);
}

// The packet filter sees a packet as it came off the wire, before input has embedded the receiving
// interface's zones in its addresses. Queues hold addresses with their zones, as input gives them, and the
// errors that reassembly sends need the zones to find their way back to a link-local sender. A wire form
// that already carries a zone, or the loopback address, is left for input to refuse.
static bool embed_receiving_zones(mbuf* m)
{
    auto* header = m->data_as<ip6_hdr>();
    in6_addr src = header->ip6_src, dst = header->ip6_dst;
    if (in6_clearscope(src) || in6_clearscope(dst) || IN6_IS_ADDR_LOOPBACK(src) || IN6_IS_ADDR_LOOPBACK(dst))
        return false;
    psref ref;
    ifnet* ifp = m->pkthdr.rcvif ? if_get_byindex(m->pkthdr.rcvif, &ref) : nullptr;
    if (!ifp)
        return false;
    const bool embedded = in6_setscope(src, ifp, nullptr) == 0 && in6_setscope(dst, ifp, nullptr) == 0;
    if_put(ifp, &ref);
    if (embedded) {
        header->ip6_src = src;
        header->ip6_dst = dst;
    }
    return embedded;
}

int ip6_reass_packet(mbuf** mp, int offset)
{
    if (m_makewritable(mp, 0, sizeof(ip6_hdr), MB_DONTWAIT) != 0) {
        m_freem(*mp);
        *mp = nullptr;
        return ENOBUFS;
    }
    const bool zoned = embed_receiving_zones(*mp);
    bool failed;
    int off = offset;
    const int nxt = reassemble(mp, &off, &failed);
    if (nxt == IPPROTO_DONE) {
        *mp = nullptr;
        return failed ? EINVAL : 0;
    }
    // Handed back in the wire's form, as the filter gave it.
    if (zoned) {
        auto* header = (*mp)->data_as<ip6_hdr>();
        in6_clearscope(header->ip6_src);
        in6_clearscope(header->ip6_dst);
    }
    return 0;
}

void frag6_slowtimo()
{
    mutex_guard net(softnet_lock);
    mutex_guard held(frag6_lock);
    for (ip6_reass_queue* q = ip6q.first(); q;) {
        ip6_reass_queue* next = ip6q.next(q);
        if (--q->ttl == 0) {
            ip6_statadd(ip6_stat::frag_timeout, uint64_t(q->count));
            frag6_freef(q);
        }
        q = next;
    }
    while (unsigned(frag6_nfragpackets) > unsigned(ip6_maxfragpackets) && ip6q.last()) {
        ip6_statadd(ip6_stat::frag_overflow, uint64_t(ip6q.last()->count));
        frag6_freef(ip6q.last());
    }
}

static void frag6_drain()
{
    if (!mutex_tryenter(&frag6_lock))
        return;
    while (ip6_reass_queue* q = ip6q.first()) {
        ip6_statinc(ip6_stat::frag_dropped);
        frag6_freef(q);
    }
    mutex_exit(&frag6_lock);
}

void frag6_fasttimo()
{
    mutex_guard net(softnet_lock);
    if (std::exchange(frag6_drainwanted, false))
        frag6_drain();
}

void frag6_drainstub() { frag6_drainwanted = true; }
