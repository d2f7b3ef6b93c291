// IPv4 output: routing, source selection, broadcast and multicast rules, fragmentation, and the IP-level
// socket options.
#include "kern/entropy/cprng.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/pfil.h"
#include "net/route.h"
#include "netinet/in_pcb.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

// Takes a datagram from a transport, a raw socket or the forwarding path and hands it to an
// interface. ip_output drives the rest: it inserts socket options, completes the header, lets
// choose_route fill a next_hop, supplies a missing source address, applies the multicast or
// broadcast rules, runs the packet filter, and sends the packet whole or through ip_fragment and
// send_fragments. The order matters: the source depends on the interface, and the final checksum
// must follow the last header change. The caller holds softnet_lock throughout and gives up the
// packet, whether the call succeeds or not.
int ip_do_randomid = 1;
int ip_mtudisc = 1;
int ip_defmcttl = IP_DEFAULT_MULTICAST_TTL;

static uint16_t ip_id_counter;

// The result is in host order, so callers apply htons. A random zero is drawn again, because
// ip_output takes a zero id in a raw header to mean that none was given.
uint16_t ip_newid(const in_ifaddr*)
{
    if (ip_do_randomid) {
        uint16_t id;
        do
            id = uint16_t(cprng_fast32());
        while (id == 0);
        return id;
    }
    return ++ip_id_counter;
}

static sockaddr_in sin_of(in_addr address)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = address;
    return sin;
}

static const sockaddr* sintosa(const sockaddr_in* sin) { return reinterpret_cast<const sockaddr*>(sin); }

// Puts the socket's options behind the header; a source route's first hop becomes the destination. A
// datagram that they would make larger than IP allows is refused rather than sent without them.
static int ip_insertoptions(mbuf_chain& m, mbuf* opt)
{
    const auto* options = opt->data_as<ipoption>();
    // The mbuf holds the first-hop address and then the option bytes, so an mbuf of 12 bytes
    // carries 8 bytes of options.
    const int optlen = opt->len - int(sizeof(in_addr));
    if (optlen <= 0 || optlen > int(MAX_IPOPTLEN))
        return 0;
    struct ip header;
    m_copydata(m, 0, sizeof header, &header);
    if (ip_header_length(header) != sizeof header)
        return 0; // it has options already
    if (ntohs(header.ip_len) + optlen > int(IP_MAXPACKET))
        return EMSGSIZE;
    // This happens before ip_output calls choose_route, so the route is looked up for the first
    // hop and not for the final destination.
    if (options->ipopt_dst.s_addr)
        header.ip_dst = options->ipopt_dst;
    m_adj(m, sizeof header);
    // Taken after the old header is cut off, so it counts the payload alone. With 1000 bytes of
    // payload and 8 of options the new total is 1000 + 20 + 8 = 1028, and the header length
    // becomes 28.
    const int packet_length = m->pkthdr.len;
    *m.out() = m_prepend(m.release(), sizeof header + optlen, MB_DONTWAIT);
    if (!m)
        return ENOBUFS;
    m->pkthdr.len = packet_length + int(sizeof header) + optlen;
    header.ip_vhl = ip_make_vhl(sizeof header + optlen);
    header.ip_len = htons(uint16_t(m->pkthdr.len));
    memcpy(m->data, &header, sizeof header);
    memcpy(m->data + sizeof header, options->ipopt_list, optlen);
    return 0;
}

// The options that fragments after the first carry: those with the copied bit.
static int ip_optcopy(const uint8_t* from, int length, uint8_t* to)
{
    // The result never outgrows the input: padding bytes and options without the copied bit are
    // left out, and the input is itself a multiple of 4 and at most 40 bytes long.
    int copied = 0;
    for (int i = 0; i < length;) {
        const uint8_t kind = from[i];
        if (kind == IPOPT_EOL)
            break;
        if (kind == IPOPT_NOP) {
            i++;
            continue;
        }
        // The first test keeps the length byte from being read past the end. A length below 2
        // cannot cover its own two bytes, and a length of 0 would keep the loop in place forever.
        // Copying stops here, but the options already copied are kept.
        if (i + 1 >= length || from[i + 1] < 2 || i + from[i + 1] > length)
            break;
        const int optlen = from[i + 1];
        if (kind & IPOPT_COPIED) {
            memcpy(to + copied, from + i, optlen);
            copied += optlen;
        }
        i += optlen;
    }
    // The header length field counts 4-byte words, so 7 copied bytes are padded to 8.
    while (copied % 4)
        to[copied++] = IPOPT_EOL;
    return copied;
}

// Consumes m on failure; on success m is the first fragment and the others follow through nextpkt.
// The datagram must be longer than the MTU, because the final m_adj relies on a negative count to
// trim the tail.
int ip_fragment(mbuf* m, ifnet* ifp, unsigned mtu)
{
    (void)ifp;
    auto* header = m->data_as<struct ip>();
    const int header_length = ip_header_length(*header);
    // Offsets are written in units of 8 bytes, so each piece but the last must be a multiple of 8:
    // an MTU of 576 with a 20-byte header leaves 556, rounded down to 552. An MTU below the header
    // length wraps around and turns negative as an int, which the next test also catches.
    const int payload_per_fragment = int((mtu - header_length) & ~7u);
    if (payload_per_fragment < 8) {
        ip_statinc(IP_STAT_CANTFRAG);
        m_freem(m);
        return EMSGSIZE;
    }
    const int total = ntohs(header->ip_len);
    const uint16_t original_off = ntohs(header->ip_off);
    const int base = (original_off & IP_OFFMASK) * 8;
    // A fragment whose data would end past the largest datagram has pieces whose offsets cannot be written
    // in the offset field: they would run into the flags.
    if (base + total - header_length > int(IP_MAXPACKET)) {
        ip_statinc(IP_STAT_CANTFRAG);
        m_freem(m);
        return EMSGSIZE;
    }

    uint8_t copied_options[MAX_IPOPTLEN];
    const int copied_length = ip_optcopy(reinterpret_cast<const uint8_t*>(header + 1),
                                         header_length - int(sizeof(struct ip)), copied_options);

    // Every fragment but the first is built afresh; the first is the original, trimmed.
    mbuf* chain = m;
    mbuf** link = &m->nextpkt;
    int error = 0;
    // The offset counts from the start of the original packet, header included. For 4020 bytes, a
    // 20-byte header and 1480 per fragment, it takes the values 1500 and 2980, giving lengths 1480
    // and 1040 and offset fields 185 and 370. The original is trimmed only after the loop, since
    // the pieces are copied out of it.
    for (int offset = header_length + payload_per_fragment; offset < total; offset += payload_per_fragment) {
        const int length = min(payload_per_fragment, total - offset);
        mbuf* f = m_gethdr(MB_DONTWAIT, MBT_HEADER);
        if (!f) {
            error = ENOBUFS;
            break;
        }
        const int fragment_header_length = int(sizeof(struct ip)) + copied_length;
        // Leaves room in front for the link header, so that the interface can prepend it in place.
        f->data += max_linkhdr;
        f->len = fragment_header_length;
        struct ip fragment_header = *header;
        fragment_header.ip_vhl = ip_make_vhl(fragment_header_length);
        uint16_t off = uint16_t((base + offset - header_length) / 8);
        // When the input is itself a middle fragment, its last piece must keep the flag too, or
        // the receiver would take that piece for the end of the datagram.
        if (offset + length < total || original_off & IP_MF)
            off |= IP_MF;
        fragment_header.ip_off = htons(off | (original_off & IP_DF));
        fragment_header.ip_len = htons(uint16_t(fragment_header_length + length));
        fragment_header.ip_sum = 0;
        memcpy(f->data, &fragment_header, sizeof fragment_header);
        memcpy(f->data + sizeof fragment_header, copied_options, copied_length);
        f->next = m_copym(m, offset, length, MB_DONTWAIT);
        if (!f->next) {
            m_free(f);
            error = ENOBUFS;
            break;
        }
        f->pkthdr.len = fragment_header_length + length;
        f->pkthdr.rcvif = 0;
        f->flags |= m->flags & (MF_BCAST | MF_MCAST);
        // The checksum field was zeroed above, as the sum requires, and is filled in only now that
        // the options are in place.
        const uint16_t sum = in_cksum(f, fragment_header_length);
        memcpy(f->data + offsetof(struct ip, ip_sum), &sum, sizeof sum);
        *link = f;
        link = &f->nextpkt;
        ip_statinc(IP_STAT_OFRAGMENTS);
    }

    // The first: the original cut down.
    m_adj(m, header_length + payload_per_fragment - total);
    m->pkthdr.len = header_length + payload_per_fragment;
    header->ip_len = htons(uint16_t(m->pkthdr.len));
    header->ip_off = htons(original_off | IP_MF);
    header->ip_sum = 0;
    header->ip_sum = in_cksum(m, header_length);
    ip_statinc(IP_STAT_OFRAGMENTS);

    // A partial set is useless to the receiver, so everything goes, the original included; the
    // caller must not free it again.
    if (error) {
        while (mbuf* f = chain) {
            chain = f->nextpkt;
            f->nextpkt = nullptr;
            m_freem(f);
        }
        return error;
    }
    ip_statinc(IP_STAT_FRAGMENTED);
    return 0;
}

// A copy for ourselves, as members of the group, received on the interface it was sent on.
static void ip_mloopback(ifnet* ifp, const mbuf* m, const sockaddr_in* dst)
{
    // A full copy rather than shared data, so that input processing can change it while the
    // original goes out. If no memory is left, only the local delivery is lost.
    mbuf* copy = m_dup(const_cast<mbuf*>(m), 0, MCOPY_ALL, MB_DONTWAIT);
    if (!copy)
        return;
    copy->flags |= MF_LOOP;
    (void)looutput(ifp, copy, sintosa(dst), nullptr);
}

// The interface of a limited broadcast: the one the multicast options name, or that has the source address,
// or the first that can broadcast.
static ifnet* ip_broadcast_interface(const struct ip* header, const ip_moptions* imo)
{
    if (imo && imo->imo_multicast_if_index)
        return if_byindex(imo->imo_multicast_if_index);
    // A sender bound to one of our addresses thus broadcasts on that address's own interface.
    if (header->ip_src.s_addr)
        if (in_ifaddr* ia = in_get_ia(header->ip_src))
            return ia->ia_ifa.ifa_ifp;
    for (in_ifaddr* ia : in_ifaddrhead)
        if (ia->ia_ifa.ifa_ifp->if_flags & IFF_BROADCAST && ia->ia_ifa.ifa_ifp->if_flags & IFF_UP)
            return ia->ia_ifa.ifa_ifp;
    return nullptr;
}

namespace {

// Where a packet goes next.
struct next_hop {
    ifnet* ifp = nullptr;
    // May stay null when the route's address is not an IPv4 one; ip_output then asks the interface
    // for an address.
    in_ifaddr* ia = nullptr;
    // Set only when the routing table was consulted; a held route is given back with rtcache_unref
    // after sending.
    rtentry* rt = nullptr;
    // The address the link layer resolves: the destination itself, unless the route leads through
    // a gateway. The IP header keeps the real destination.
    sockaddr_in gateway{};
    unsigned mtu = 0;
};

// The cases are tried in order: IP_ROUTETOIF bypasses the routing table, a multicast with a chosen
// interface uses that one, and a limited broadcast searches for an interface. Everything else,
// including multicast without a chosen interface, takes the route.
int choose_route(struct ip* header, route* ro, int flags, const ip_moptions* imo, next_hop& hop)
{
    const sockaddr_in dst = sin_of(header->ip_dst);
    hop.gateway = dst;
    const in_addr_t destination = ntohl(header->ip_dst.s_addr);

    if (flags & IP_ROUTETOIF) {
        // Only to a directly reachable host: no gateway.
        ifaddr* ifa = ifa_ifwithdstaddr(sintosa(&dst));
        if (!ifa)
            ifa = ifa_ifwithnet(sintosa(&dst));
        if (!ifa && destination == INADDR_BROADCAST)
            if (ifnet* ifp = ip_broadcast_interface(header, imo))
                ifa = &in_get_ia_from_ifp(ifp)->ia_ifa;
        if (!ifa) {
            ip_statinc(IP_STAT_NOROUTE);
            return ENETUNREACH;
        }
        hop.ifp = ifa->ifa_ifp;
        hop.ia = ifa->ifa_addr->sa_family == AF_INET ? ifatoia(ifa) : in_get_ia_from_ifp(hop.ifp);
    } else if (IN_MULTICAST(destination) && imo && imo->imo_multicast_if_index) {
        hop.ifp = if_byindex(imo->imo_multicast_if_index);
        if (!hop.ifp)
            return ENETUNREACH;
        hop.ia = in_get_ia_from_ifp(hop.ifp);
    } else if (destination == INADDR_BROADCAST) {
        hop.ifp = ip_broadcast_interface(header, imo);
        if (!hop.ifp) {
            ip_statinc(IP_STAT_NOROUTE);
            return ENETUNREACH;
        }
        hop.ia = in_get_ia_from_ifp(hop.ifp);
    } else {
        hop.rt = rtcache_lookup(ro, sintosa(&dst));
        if (!hop.rt) {
            ip_statinc(IP_STAT_NOROUTE);
            return EHOSTUNREACH;
        }
        TRY(rt_check_reject_route(hop.rt, hop.rt->rt_ifp));
        hop.ifp = hop.rt->rt_ifp;
        if (hop.rt->rt_ifa && hop.rt->rt_ifa->ifa_addr->sa_family == AF_INET)
            hop.ia = ifatoia(hop.rt->rt_ifa);
        hop.rt->rt_use++;
        if (hop.rt->rt_flags & RTF_GATEWAY && hop.rt->rt_gateway->sa_family == AF_INET)
            memcpy(&hop.gateway, hop.rt->rt_gateway, sizeof hop.gateway);
        if (hop.rt->rt_rmx.rmx_mtu)
            hop.mtu = unsigned(hop.rt->rt_rmx.rmx_mtu);
    }
    if (!(hop.ifp->if_flags & IFF_UP))
        return ENETDOWN;
    // The smaller limit wins: a route MTU of 1400 on a 1500-byte interface gives 1400, while a
    // route MTU of 0 means none is set and gives 1500.
    hop.mtu = hop.mtu ? min(hop.mtu, hop.ifp->if_mtu) : hop.ifp->if_mtu;
    return 0;
}

int send_fragments(mbuf* chain, ifnet* ifp, const sockaddr_in* gateway, const rtentry* rt)
{
    int error = 0;
    // The link is read and cleared before if_output consumes the fragment. After a failure the
    // remaining fragments are freed unsent, as the datagram can no longer be completed.
    while (mbuf* f = chain) {
        chain = f->nextpkt;
        f->nextpkt = nullptr;
        if (error) {
            m_freem(f);
            continue;
        }
        error = ifp->if_output(ifp, f, sintosa(gateway), rt);
    }
    return error;
}

} // namespace

int ip_output(mbuf* m0, mbuf* opt, route* ro, int flags, ip_moptions* imo, inpcb* inp)
{
    mbuf_chain packet(m0);
    if (opt && !(flags & (IP_FORWARDING | IP_RAWOUTPUT)))
        TRY(ip_insertoptions(packet, opt));
    // The header is accessed through a struct pointer below, so it must be aligned and lie within
    // the first mbuf.
    if (reinterpret_cast<uintptr_t>(packet->data) % alignof(struct ip) ||
        packet->len < int(sizeof(struct ip))) {
        *packet.out() = m_pullup(packet.release(), sizeof(struct ip));
        if (!packet)
            return ENOBUFS;
    }
    auto* header = packet->data_as<struct ip>();
    const size_t header_length = ip_header_length(*header);
    if (!(flags & (IP_FORWARDING | IP_RAWOUTPUT))) {
        header->ip_vhl = ip_make_vhl(header_length);
        // Of what the transport left in this field only DF survives; the flags and offset of a
        // fresh datagram start at zero.
        header->ip_off &= htons(IP_DF);
        header->ip_id = htons(ip_newid(nullptr));
        ip_statinc(IP_STAT_LOCALOUT);
    } else if (flags & IP_RAWOUTPUT && header->ip_id == 0)
        header->ip_id = htons(ip_newid(nullptr));
    if (flags & IP_MTUDISC)
        header->ip_off |= htons(IP_DF);
    if (size_t(packet->len) < header_length) {
        *packet.out() = m_pullup(packet.release(), header_length);
        if (!packet)
            return ENOBUFS;
        // m_pullup may have moved the header to another mbuf, so the old pointer must not be used.
        header = packet->data_as<struct ip>();
    }

    // Serves this one packet and is freed on every way out by release_local; a route passed by the
    // caller stays cached for its next packet.
    route local_route{};
    if (!ro)
        ro = &local_route;
    struct route_release {
        route* r;
        ~route_release()
        {
            if (r)
                rtcache_free(r);
        }
    } release_local{ro == &local_route ? ro : nullptr};

    // Addresses and interfaces found here stay while softnet_lock is held, which the caller does.
    next_hop hop;
    {
        pserialize_read_guard reading;
        TRY(choose_route(header, ro, flags, imo, hop));
        // An unbound sender leaves the source zero. It can be chosen only now that the outgoing
        // interface is known.
        if (header->ip_src.s_addr == 0) {
            const in_ifaddr* source = hop.ia ? hop.ia : in_get_ia_from_ifp(hop.ifp);
            if (!source)
                return EADDRNOTAVAIL;
            header->ip_src = source->ia_addr.sin_addr;
        }
    }
    ifnet* ifp = hop.ifp;
    const in_addr_t destination = ntohl(header->ip_dst.s_addr);

    if (IN_MULTICAST(destination)) {
        packet->flags |= MF_MCAST;
        // Forwarded packets keep their TTL, and so does a raw header that brings a nonzero one.
        if (!(flags & (IP_FORWARDING | IP_RAWOUTPUT)) || (flags & IP_RAWOUTPUT && !header->ip_ttl))
            header->ip_ttl = imo ? imo->imo_multicast_ttl : uint8_t(ip_defmcttl);
        if (!(ifp->if_flags & IFF_MULTICAST)) {
            ip_statinc(IP_STAT_NOROUTE);
            return ENETUNREACH;
        }
        // The local copy is made from this packet, so its checksum must be right already; it is
        // computed again after the filter has run.
        header->ip_sum = 0;
        header->ip_sum = in_cksum(packet, header_length);
        if ((!imo || imo->imo_multicast_loop) && in_multi_group(header->ip_dst, ifp, 0) &&
            !(ifp->if_flags & IFF_LOOPBACK))
            ip_mloopback(ifp, packet, &hop.gateway);
        // Beyond this host only with a TTL, and never into the loopback interface twice.
        if (header->ip_ttl == 0)
            return 0;
    } else if (destination == INADDR_BROADCAST || in_broadcast(header->ip_dst, ifp)) {
        if (!(ifp->if_flags & IFF_BROADCAST))
            return EADDRNOTAVAIL;
        if (!(flags & IP_ALLOWBROADCAST))
            return EACCES;
        if (ntohs(header->ip_len) > hop.mtu) {
            ip_statinc(IP_STAT_CANTFRAG);
            return EMSGSIZE; // broadcasts are never fragmented
        }
        packet->flags |= MF_BCAST;
        // A limited broadcast goes to the link itself.
        if (destination == INADDR_BROADCAST || !(hop.rt && hop.rt->rt_flags & RTF_GATEWAY))
            hop.gateway = sin_of(header->ip_dst);
    } else
        packet->flags &= ~MF_BCAST;

    if (pfil_run_hooks(inet_pfil_hook, packet.out(), ifp, PFIL_OUT) != 0 || !packet)
        return 0;
    // The hooks may have replaced the mbuf or changed the header, so the pointer and the length
    // are read afresh.
    header = packet->data_as<struct ip>();

    const unsigned length = ntohs(header->ip_len);
    if (length <= hop.mtu) {
        header->ip_sum = 0;
        header->ip_sum = in_cksum(packet, header_length);
        // The interface takes the packet over even on error, so nothing is freed here; the route
        // is let go only afterwards because the call still uses it.
        const int error = ifp->if_output(ifp, packet.release(), sintosa(&hop.gateway), hop.rt);
        if (hop.rt)
            rtcache_unref(hop.rt, ro);
        return error;
    }
    if (ntohs(header->ip_off) & IP_DF) {
        ip_statinc(IP_STAT_CANTFRAG);
        // Leaves the limit with the socket, so that its owner can find out which size would have
        // fitted.
        if (inp)
            inp->inp_errormtu = int(hop.mtu);
        return EMSGSIZE;
    }
    // Ownership moves out first, because ip_fragment frees the packet itself when it fails.
    mbuf* fragments = packet.release();
    TRY(ip_fragment(fragments, ifp, hop.mtu));
    const int error = send_fragments(fragments, ifp, &hop.gateway, hop.rt);
    if (hop.rt)
        rtcache_unref(hop.rt, ro);
    return error;
}
