// DDP datagrams: the two input queues, delivery to a socket or forwarding, the checksum, and output
// through the routing table.
#include "abi/errno.h"
#include "appletalk/at_var.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/net_stats.h"
#include "net/pktqueue.h"

namespace {

// The long header. The kernel builds and strips its first 12 bytes; the type is the socket's data.
struct ddpehdr {
    be16 word;                      // hop count in bits 13-10, the datagram's length in bits 9-0
    be16 checksum;                  // 0: none
    uint8_t dst_net[2], src_net[2]; // network byte order, as stored in at_addr
    uint8_t dst_node, src_node;
    uint8_t dst_port, src_port;
    uint8_t type;
};
static_assert(sizeof(ddpehdr) == 13);

// The short header of phase 1, behind the link header.
struct ddpshdr {
    be16 length;
    uint8_t dst_port, src_port;
    uint8_t type;
};
static_assert(sizeof(ddpshdr) == 5);

struct llap_header {
    uint8_t dst_node, src_node, type;
};
static_assert(sizeof(llap_header) == 3);

constexpr uint8_t LLAP_TYPE_LONG = 2;
constexpr int DDP_LONG_STRIPPED = 12, DDP_SHORT_STRIPPED = 4;
constexpr uint16_t DDP_LENGTH_MASK = 0x3ff;
constexpr int DDP_HOP_SHIFT = 10;
constexpr uint16_t DDP_HOP_MASK = 0xf << DDP_HOP_SHIFT;
constexpr unsigned DDP_MAX_HOPS = 15;
constexpr int DDP_CKSUM_FROM = 4;                                 // after the checksum field
constexpr uint16_t STARTUP_FIRST = 0xff00, STARTUP_LAST = 0xfffe; // the start-up range, in host order

} // namespace

int ddp_forward = 1;
int ddp_firewall = 0;
int ddp_cksum = 1;
percpu* ddpstat_percpu;
pktqueue *at_pktq1, *at_pktq2;
static route forwro;

void ddp_statinc(ddp_stat counter) { netstat_inc(ddpstat_percpu, counter); }

static uint16_t net_of(const uint8_t bytes[2])
{
    uint16_t net;
    memcpy(&net, bytes, sizeof net);
    return net;
}

static int sum_bytes(void* arg, void* bytes, unsigned count)
{
    auto* sum = static_cast<uint16_t*>(arg);
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (unsigned i = 0; i < count; i++) {
        *sum = uint16_t(*sum + p[i]);
        *sum = uint16_t(*sum << 1 | *sum >> 15);
    }
    return 0;
}

uint16_t at_cksum(mbuf* m, int skip)
{
    uint16_t sum = 0;
    if (m->pkthdr.len > skip)
        (void)m_apply(m, skip, m->pkthdr.len - skip, sum_bytes, &sum);
    return sum == 0 ? 0xffff : sum; // 0 says that there is none
}

// Whether the interface has an AppleTalk address of the phase.
static bool carries_phase(ifnet* ifp, bool phase2)
{
    for (const atalk_ifaddr* aa : at_ifaddr)
        if (aa->ifaddr.ifa_ifp == ifp && bool(aa->flags & AAF_PHASE2) == phase2)
            return true;
    return false;
}

template <typename Handle>
static void drain(pktqueue* pq, Handle handle)
{
    mutex_guard net(softnet_lock);
    while (mbuf* m = pktq_dequeue(pq)) {
        psref ref;
        ifnet* ifp = if_get_byindex(m->pkthdr.rcvif, &ref);
        if (!ifp) {
            m_freem(m);
            continue;
        }
        handle(m, ifp);
        if_put(ifp, &ref);
    }
}

void atintr1(void*)
{
    drain(at_pktq1, [](mbuf* m, ifnet* ifp) {
        if (!carries_phase(ifp, false)) {
            m_freem(m);
            return;
        }
        if (m->len < int(sizeof(llap_header)) && !(m = m_pullup(m, sizeof(llap_header)))) {
            ddp_statinc(DDP_STAT_TOOSHORT);
            return;
        }
        const llap_header link = *m->data_as<llap_header>();
        m_adj(m, sizeof link);
        ddp_input(m, ifp, link.type == LLAP_TYPE_LONG ? nullptr : &link.dst_node, 1);
    });
}

void atintr2(void*)
{
    drain(at_pktq2, [](mbuf* m, ifnet* ifp) {
        // Our own datagrams come back through the loopback interface, which need carry no address.
        if (!(ifp->if_flags & IFF_LOOPBACK) && !carries_phase(ifp, true)) {
            m_freem(m);
            return;
        }
        ddp_input(m, ifp, nullptr, 2);
    });
}

// The record a long-header datagram is for, or null when it is to be forwarded.
static atalk_ifaddr* long_header_record(const at_addr& to, ifnet* ifp, int phase)
{
    if (to.s_net == ATADDR_ANYNET) {
        // What comes round through the loopback interface is our own, sent to an address of another
        // interface (a phase 1 network 0 has no other number) or to the loopback's.
        const bool looped = ifp->if_flags & IFF_LOOPBACK;
        for (atalk_ifaddr* aa : at_ifaddr) {
            const bool here = aa->ifaddr.ifa_ifp == ifp;
            if (!here && !looped)
                continue;
            if (here && phase == 1 && aa->flags & AAF_PHASE2)
                continue;
            if (here && phase == 2 && !(aa->flags & AAF_PHASE2))
                continue;
            if (to.s_node == aa->addr.sat_addr.s_node || to.s_node == ATADDR_BCAST || (here && looped))
                return aa;
        }
        return nullptr;
    }
    for (atalk_ifaddr* aa : at_ifaddr) {
        if (to.s_net == aa->first_net && to.s_node == ATADDR_ANYNODE)
            return aa;
        const bool in_range = at_net_in(to.s_net, aa->first_net, aa->last_net) ||
                              (ntohs(to.s_net) >= STARTUP_FIRST && ntohs(to.s_net) <= STARTUP_LAST);
        if (in_range && (to.s_node == aa->addr.sat_addr.s_node || to.s_node == ATADDR_BCAST))
            return aa;
    }
    return nullptr;
}

static void forward(mbuf* m0, ifnet* ifp, const at_addr& to, uint16_t word)
{
    mbuf_chain m(m0);
    if (!ddp_forward)
        return;
    // A datagram at the last hop goes no further, so that a routing loop cannot keep it for ever.
    const unsigned hops = (word & DDP_HOP_MASK) >> DDP_HOP_SHIFT;
    if (hops >= DDP_MAX_HOPS) {
        ddp_statinc(DDP_STAT_CANTFORWARD);
        return;
    }
    const sockaddr_at destination = at_sockaddr(to.s_net, to.s_node);
    rtentry* rt = rtcache_lookup(&forwro, reinterpret_cast<const sockaddr*>(&destination));
    if (ddp_firewall && (!rt || rt->rt_ifp != ifp))
        return;
    const be16 raised = uint16_t((word & ~DDP_HOP_MASK) | (hops + 1) << DDP_HOP_SHIFT);
    m_copyback(m, 0, sizeof raised, &raised);
    ddp_statinc(ddp_route(m.release(), &forwro) == 0 ? DDP_STAT_FORWARD : DDP_STAT_CANTFORWARD);
}

void ddp_input(mbuf* m0, ifnet* ifp, const uint8_t* link_header, int phase)
{
    mbuf_chain m(m0);
    at_addr from{}, to{};
    uint8_t from_port, to_port;
    uint16_t word, checksum = 0;
    int stripped, header_size;
    atalk_ifaddr* aa = nullptr;
    if (link_header) {
        ddp_statinc(DDP_STAT_SHORT);
        if (m->len < DDP_SHORT_STRIPPED && !(*m.out() = m_pullup(m.release(), DDP_SHORT_STRIPPED))) {
            ddp_statinc(DDP_STAT_TOOSHORT);
            return;
        }
        const auto* header = m->data_as<ddpshdr>();
        word = header->length;
        to.s_node = link_header[0];
        from.s_node = link_header[1];
        to_port = header->dst_port;
        from_port = header->src_port;
        for (atalk_ifaddr* candidate : at_ifaddr)
            if (candidate->ifaddr.ifa_ifp == ifp && !(candidate->flags & AAF_PHASE2) &&
                (candidate->addr.sat_addr.s_node == to.s_node || to.s_node == ATADDR_BCAST)) {
                aa = candidate;
                break;
            }
        if (!aa)
            return;
        // A short header names no network: the datagram is for the receiving interface's.
        to.s_net = aa->addr.sat_addr.s_net;
        stripped = DDP_SHORT_STRIPPED;
        header_size = sizeof(ddpshdr);
    } else {
        ddp_statinc(DDP_STAT_LONG);
        if (m->len < DDP_LONG_STRIPPED && !(*m.out() = m_pullup(m.release(), DDP_LONG_STRIPPED))) {
            ddp_statinc(DDP_STAT_TOOSHORT);
            return;
        }
        const auto* header = m->data_as<ddpehdr>();
        word = header->word;
        checksum = header->checksum;
        if (checksum == 0)
            ddp_statinc(DDP_STAT_NOSUM);
        to = {.s_net = net_of(header->dst_net), .s_node = header->dst_node, .s_pad = 0};
        from = {.s_net = net_of(header->src_net), .s_node = header->src_node, .s_pad = 0};
        to_port = header->dst_port;
        from_port = header->src_port;
        aa = long_header_record(to, ifp, phase);
        stripped = DDP_LONG_STRIPPED;
        header_size = sizeof(ddpehdr);
    }

    const int length = word & DDP_LENGTH_MASK;
    // A length that ends inside the header would have the header read past the datagram's end.
    if (length < header_size) {
        ddp_statinc(DDP_STAT_TOOSHORT);
        return;
    }
    if (m->pkthdr.len < length) {
        ddp_statinc(DDP_STAT_TOOSMALL);
        return;
    }
    if (m->pkthdr.len > length)
        m_adj(m, length - m->pkthdr.len);

    if (!aa || (to.s_node == ATADDR_BCAST && aa->ifaddr.ifa_ifp != ifp && !(ifp->if_flags & IFF_LOOPBACK))) {
        forward(m.release(), ifp, to, word);
        return;
    }

    const sockaddr_at source = at_sockaddr(from.s_net, from.s_node, from_port);
    if (!link_header && ddp_cksum && checksum && at_cksum(m, DDP_CKSUM_FROM) != checksum) {
        ddp_statinc(DDP_STAT_BADSUM);
        return;
    }
    m_adj(m, stripped);
    const sockaddr_at destination = at_sockaddr(to.s_net, to.s_node, to_port);
    ddp_pcb* pcb = ddp_search(&source, &destination, aa);
    if (!pcb)
        return;
    socket* so = pcb->owner_socket;
    if (!sbappendaddr(&so->rcv, reinterpret_cast<const sockaddr*>(&source), m, nullptr)) {
        ddp_statinc(DDP_STAT_NOSOCKSPACE);
        soroverflow(so);
        return;
    }
    m.release();
    sorwakeup(so);
}

int ddp_output(mbuf* m0, ddp_pcb* pcb)
{
    // The socket layer keeps a send buffer larger than any datagram, so the limit is kept here: beyond it
    // the length field would wrap.
    if (m0->pkthdr.len > DDP_MAXSZ) {
        m_freem(m0);
        return EMSGSIZE;
    }
    // The data begin with the datagram's DDP type, the last byte of its header: without it no receiver,
    // our own input included, takes the datagram.
    if (m0->pkthdr.len < int(sizeof(ddpehdr) - DDP_LONG_STRIPPED)) {
        m_freem(m0);
        return EINVAL;
    }
    mbuf* m = mbuf_prepend_fast(m0, DDP_LONG_STRIPPED, MB_DONTWAIT);
    if (!m)
        return ENOBUFS;
    if (m->len < DDP_LONG_STRIPPED && !(m = m_pullup(m, DDP_LONG_STRIPPED)))
        return ENOBUFS;
    auto* header = m->data_as<ddpehdr>();
    header->word = uint16_t(m->pkthdr.len & DDP_LENGTH_MASK);
    header->checksum = 0;
    // Network 0 with a node names the socket's own network, as at_pcbconnect routed it: the header carries
    // the number, so that the next hop is chosen by it and our own input takes it back.
    uint16_t dst_net = pcb->faddr.sat_addr.s_net;
    if (dst_net == ATADDR_ANYNET && pcb->faddr.sat_addr.s_node != ATADDR_ANYNODE)
        dst_net = pcb->laddr.sat_addr.s_net;
    memcpy(header->dst_net, &dst_net, 2);
    memcpy(header->src_net, &pcb->laddr.sat_addr.s_net, 2);
    header->dst_node = pcb->faddr.sat_addr.s_node;
    header->src_node = pcb->laddr.sat_addr.s_node;
    header->dst_port = pcb->faddr.sat_port;
    header->src_port = pcb->laddr.sat_port;
    if (ddp_cksum) {
        const be16 sum = at_cksum(m, DDP_CKSUM_FROM);
        m_copyback(m, offsetof(ddpehdr, checksum), sizeof sum, &sum);
    }
    // Any change of any routing table makes the cache stale; a connected socket keeps its destination in
    // it, so the route is looked up again for that.
    if (!rtcache_validate(&pcb->route))
        (void)rtcache_update(&pcb->route, 1);
    return ddp_route(m, &pcb->route);
}

int ddp_route(mbuf* m0, route* ro)
{
    mbuf_chain m(m0);
    rtentry* rt = rtcache_validate(ro);
    if (!rt || !rt->rt_ifp)
        return EINVAL;
    const auto* gateway = reinterpret_cast<const sockaddr_at*>(rt->rt_gateway);
    atalk_ifaddr* aa = nullptr;
    if (gateway && gateway->sat_family == AF_APPLETALK)
        for (atalk_ifaddr* candidate : at_ifaddr)
            if (at_net_in(gateway->sat_addr.s_net, candidate->first_net, candidate->last_net)) {
                aa = candidate;
                break;
            }
    if (!aa)
        return EINVAL;

    ddpehdr header;
    if (m->len < DDP_LONG_STRIPPED && !(*m.out() = m_pullup(m.release(), DDP_LONG_STRIPPED)))
        return ENOBUFS;
    memcpy(&header, m->data, DDP_LONG_STRIPPED);
    const at_addr to = {.s_net = net_of(header.dst_net), .s_node = header.dst_node, .s_pad = 0};

    ifnet* ifp = rt->rt_ifp;
    bool local_copy = false;
    if (to.s_net == aa->addr.sat_addr.s_net) {
        if (to.s_node == aa->addr.sat_addr.s_node)
            ifp = lo0ifp;
        else if (to.s_node == ATADDR_BCAST)
            local_copy = !(ifp->if_flags & IFF_LOOPBACK); // there the datagram itself comes back
    }
    const bool in_range = at_net_in(to.s_net, aa->first_net, aa->last_net);
    const sockaddr_at hop = in_range ? at_sockaddr(to.s_net, to.s_node) : *gateway;

    rt->rt_use++;
    // The copy and what goes round through the loopback interface stay without link header: both meet
    // the input of phase 2.
    if (local_copy)
        if (mbuf* copy = m_copypacket(m, MB_DONTWAIT))
            (void)looutput(lo0ifp, copy, reinterpret_cast<const sockaddr*>(&hop), nullptr);
    if (!(aa->flags & AAF_PHASE2) && ifp != lo0ifp) {
        *m.out() = mbuf_prepend_fast(m.release(), sizeof(llap_header), MB_DONTWAIT);
        if (!m)
            return ENOBUFS;
        auto* link = m->data_as<llap_header>();
        link->dst_node = in_range ? to.s_node : gateway->sat_addr.s_node;
        link->src_node = aa->addr.sat_addr.s_node;
        link->type = LLAP_TYPE_LONG;
    }
    return ifp->if_output(ifp, m.release(), reinterpret_cast<const sockaddr*>(&hop), rt);
}
