// IPv4 reassembly (RFC 791, RFC 815). Fragments of one datagram wait on a queue of their own, in order of
// offset. An exact duplicate is dropped alone; a fragment that overlaps another, or that would take the
// datagram past 65,535 bytes or past its last fragment, drops the whole datagram. A datagram not complete
// within 30 seconds goes, with "time exceeded" when its first fragment came. The fragments of all datagrams
// together are bounded as well: past the bound the oldest datagrams go, so that many half-sent datagrams
// cannot hold the clusters that all input needs.
//
// Everything runs with softnet_lock held: input, and the slow timer, which takes it.
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "lib/endian.h"
#include "lib/list.h"
#include "netinet/icmp_var.h"
#include "netinet/ip_var.h"

constexpr int FRAGMENT_UNIT = 8;
constexpr int IPFRAGTTL_TICKS = IP_FRAGTTL_SECONDS * 2; // of the slow timer

int ip_maxfragpackets = 200;
int ip_maxfrags = 200;
static int ip_maxfrags_per_packet = 64; // a datagram of more is an attack, not a network

namespace {

struct ipq {
    list_link<ipq> link;
    in_addr src, dst;
    uint16_t id;
    uint8_t protocol;
    int ttl; // slow-timer ticks left
    int nfrags;
    mbuf* fragments; // by offset, through nextpkt; each still has its header
    int total;       // the datagram's payload length, once its last fragment came; else -1
};

constinit list<ipq, &ipq::link> reassembly_queue; // oldest first
int queued_datagrams, queued_fragments;

const struct ip* header_of(const mbuf* m) { return m->data_as<const struct ip>(); }
int fragment_offset(const mbuf* m) { return (ntohs(header_of(m)->ip_off) & IP_OFFMASK) * FRAGMENT_UNIT; }
int fragment_length(const mbuf* m)
{
    return ntohs(header_of(m)->ip_len) - int(ip_header_length(*header_of(m)));
}
bool more_fragments(const mbuf* m) { return ntohs(header_of(m)->ip_off) & IP_MF; }

void free_queue(ipq* q)
{
    queued_fragments -= q->nfrags;
    while (mbuf* m = q->fragments) {
        q->fragments = m->nextpkt;
        m->nextpkt = nullptr;
        m_freem(m);
    }
    reassembly_queue.remove(q);
    queued_datagrams--;
    kmem_intr_free(q, sizeof *q);
}

void drop_datagram(ipq* q, int counter)
{
    ip_statadd(IP_STAT_FRAGDROPPED, q->nfrags);
    if (counter != IP_STAT_FRAGDROPPED)
        ip_statinc(counter);
    free_queue(q);
}

ipq* find_queue(const struct ip* header)
{
    return reassembly_queue.find([&](ipq* q) {
        return q->id == header->ip_id && q->src.s_addr == header->ip_src.s_addr &&
               q->dst.s_addr == header->ip_dst.s_addr && q->protocol == header->ip_p;
    });
}

// The whole datagram, from the fragments of a complete queue: the first keeps its header.
mbuf* join(ipq* q)
{
    mbuf* whole = q->fragments;
    q->fragments = whole->nextpkt;
    whole->nextpkt = nullptr;
    const int header_length = ip_header_length(*header_of(whole));
    while (mbuf* m = q->fragments) {
        q->fragments = m->nextpkt;
        m->nextpkt = nullptr;
        m_adj(m, ip_header_length(*header_of(m)));
        m_remove_pkthdr(m);
        m_cat(whole, m);
    }
    auto* header = whole->data_as<struct ip>();
    header->ip_len = htons(uint16_t(header_length + q->total));
    header->ip_off = 0;
    whole->pkthdr.len = header_length + q->total;
    free_queue(q);
    ip_statinc(IP_STAT_REASSEMBLED);
    return whole;
}

bool complete(const ipq* q)
{
    if (q->total < 0)
        return false;
    int next = 0;
    for (const mbuf* m = q->fragments; m; m = m->nextpkt) {
        if (fragment_offset(m) != next)
            return false;
        next += fragment_length(m);
    }
    return next == q->total;
}

// Makes room for `wanted` more fragments by dropping the oldest datagrams other than `keep`; false when
// that is not enough.
bool make_room(int wanted, const ipq* keep)
{
    if (ip_maxfrags < 0)
        return true;
    for (ipq* q : reassembly_queue.removable()) {
        if (queued_fragments + wanted <= ip_maxfrags)
            break;
        if (q != keep)
            drop_datagram(q, IP_STAT_FRAGDROPPED);
    }
    return queued_fragments + wanted <= ip_maxfrags;
}

} // namespace

size_t ip_reass_count() { return queued_datagrams; }

void ip_reass_init() {}

int ip_reass_packet(mbuf** mp)
{
    mbuf* m = *mp;
    *mp = nullptr;
    const struct ip* header = header_of(m);
    const int offset = fragment_offset(m), length = fragment_length(m);
    const bool more = more_fragments(m);
    ip_statinc(IP_STAT_FRAGMENTS);

    // All but the last carry whole units, and none may end past the largest datagram.
    if (length <= 0 || (more && length % FRAGMENT_UNIT) ||
        offset + length + ip_header_length(*header) > IP_MAXPACKET) {
        if (ipq* q = find_queue(header))
            drop_datagram(q, IP_STAT_TOOLONG);
        else
            ip_statinc(IP_STAT_TOOLONG);
        ip_statinc(IP_STAT_FRAGDROPPED);
        m_freem(m);
        return EINVAL;
    }

    ipq* q = find_queue(header);
    if (!q) {
        if (ip_maxfragpackets == 0 || (ip_maxfragpackets > 0 && queued_datagrams >= ip_maxfragpackets)) {
            ip_statinc(IP_STAT_FRAGDROPPED);
            m_freem(m);
            return ENOBUFS;
        }
        q = static_cast<ipq*>(kmem_intr_zalloc(sizeof *q, KM_NOSLEEP));
        if (!q) {
            ip_statinc(IP_STAT_FRAGDROPPED);
            m_freem(m);
            return ENOBUFS;
        }
        q->src = header->ip_src;
        q->dst = header->ip_dst;
        q->id = header->ip_id;
        q->protocol = header->ip_p;
        q->ttl = IPFRAGTTL_TICKS;
        q->total = -1;
        reassembly_queue.push_back(q);
        queued_datagrams++;
    }

    // Where it goes, and whether it clashes with its neighbours.
    mbuf** position = &q->fragments;
    while (*position && fragment_offset(*position) < offset)
        position = &(*position)->nextpkt;
    mbuf* after = *position;
    if (after && fragment_offset(after) == offset && fragment_length(after) == length &&
        more_fragments(after) == more) {
        // A copy of one we have.
        ip_statinc(IP_STAT_FRAGDROPPED);
        m_freem(m);
        return 0;
    }
    bool overlaps = after && offset + length > fragment_offset(after);
    for (mbuf* before = q->fragments; before && before != after; before = before->nextpkt)
        if (fragment_offset(before) + fragment_length(before) > offset)
            overlaps = true;
    // The end, once known, is the same for every fragment that tells it, and nothing lies beyond it.
    bool past_end = q->total >= 0 && (offset + length > q->total || (!more && offset + length != q->total));
    if (!more && q->total < 0)
        for (mbuf* f = q->fragments; f; f = f->nextpkt)
            past_end |= fragment_offset(f) + fragment_length(f) > offset + length;
    if (overlaps || past_end || q->nfrags >= ip_maxfrags_per_packet) {
        m_freem(m);
        drop_datagram(q, overlaps ? IP_STAT_FRAGOVERLAP : IP_STAT_BADLEN);
        ip_statinc(IP_STAT_FRAGDROPPED);
        return EINVAL;
    }

    if (!make_room(1, q)) {
        if (q->nfrags == 0)
            free_queue(q);
        ip_statinc(IP_STAT_FRAGDROPPED);
        m_freem(m);
        return ENOBUFS;
    }
    m->nextpkt = after;
    *position = m;
    q->nfrags++;
    queued_fragments++;
    if (!more)
        q->total = offset + length;
    if (!complete(q))
        return 0;
    // Each fragment was bounded with its own header; the whole takes the first one's, which may be longer.
    if (ip_header_length(*header_of(q->fragments)) + size_t(q->total) > IP_MAXPACKET) {
        drop_datagram(q, IP_STAT_TOOLONG);
        return EINVAL;
    }
    *mp = join(q);
    return 0;
}

void ip_reass_slowtimo()
{
    (void)make_room(0, nullptr); // a bound lowered meanwhile
    for (ipq* q : reassembly_queue.removable()) {
        if (--q->ttl > 0)
            continue;
        ip_statadd(IP_STAT_FRAGTIMEOUT, q->nfrags);
        // Tell the sender, when we have the start of what it sent.
        if (q->fragments && fragment_offset(q->fragments) == 0) {
            mbuf* first = q->fragments;
            q->fragments = first->nextpkt;
            first->nextpkt = nullptr;
            q->nfrags--;
            queued_fragments--;
            icmp_error(first, ICMP_TIMXCEED, ICMP_TIMXCEED_REASS, 0, 0);
        }
        free_queue(q);
    }
}

void ip_reass_drain()
{
    for (ipq* q : reassembly_queue.removable())
        drop_datagram(q, IP_STAT_FRAGDROPPED);
}
