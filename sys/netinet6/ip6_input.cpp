// IPv6 input (RFC 8200): checks of the fixed header, the hop-by-hop options, the decision whether a packet is
// ours, and the walk through its chain of headers; the walkers over extension headers; the family's start.
#include "abi/errno.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Takes received IPv6 packets from a queue and delivers, forwards or drops them. ip6intr() drains
// the queue under softnet_lock and calls ip6_input(), which validates the fixed header, runs the
// input filter, embeds the interface's zone in the addresses and uses the route to decide whether
// the packet is ours. Packets for others go to ip6_forward(); ours pass from one protocol routine
// to the next through ip6_protox until one answers IPPROTO_DONE. ip6_init() must fill that table
// and create the queue, statistics and route caches first. The remaining functions step over or
// copy extension headers for other code.
constexpr size_t IP6_PKTQ_MAXLEN = 256;
constexpr int PACKET_TAG_INET6_DSTADDR = 26;
// Lies outside the 16-bit range of alert values, so an alert of 0 still counts as present.
constexpr uint32_t NO_ROUTER_ALERT = ~uint32_t{0};
constexpr int MBUF_CHAIN_INDEXED = 32;

pktqueue* ip6_pktq;
pfil_head* inet6_pfil_hook;
percpu* ip6stat_percpu;
percpu* ip6_forward_rt_percpu;

// The row of the protocol switch for each next header: the raw row for those without one of their own.
static const protosw* ip6_protox[IPPROTO_MAX];

const protosw* ip6_protocol_row(int nxt) { return ip6_protox[nxt & 0xff]; }

void ip6_statinc(int counter) { netstat_inc(ip6stat_percpu, counter); }
void ip6_statadd(int counter, uint64_t amount) { netstat_add(ip6stat_percpu, counter, amount); }

void ip6_init()
{
    in6_init();
    ip6stat_percpu = netstat_alloc(IP6_NSTATS);
    ip6_pktq = pktq_create(IP6_PKTQ_MAXLEN, ip6intr, nullptr);
    KASSERT(ip6_pktq != nullptr);
    ip6_sysctl_setup();
    const protosw* raw = pffindproto(AF_INET6, IPPROTO_RAW, SOCK_RAW);
    if (!raw || raw->protocol != IPPROTO_RAW)
        panic("ip6_init");
    // Every slot gets the raw row first, so the header walk can call through the table without a
    // null test.
    for (auto& row : ip6_protox)
        row = raw;
    // Rows for protocol 0 or raw, and rows without an input routine, are passed over. When two
    // rows name the same protocol, the later one wins.
    for (const protosw& row : inet6domain)
        if (row.domain == &inet6domain && row.protocol != 0 && row.protocol != IPPROTO_RAW && row.input6)
            ip6_protox[row.protocol] = &row;
    scope6_init();
    addrsel_policy_init();
    nd6_init();
    frag6_init();
    ip6flow_init(ip6_hashsize);
    inet6_pfil_hook = pfil_head_create(PFIL_TYPE_AF, reinterpret_cast<void*>(uintptr_t{AF_INET6}));
    ip6_forward_rt_percpu = rtcache_percpu_alloc();
    // Registered after the tables, hook and route caches above exist, since input uses them all.
    pktq_register_family(AF_INET6, ip6_pktq);
    if_register_csum_undefer(AF_INET6, in6_undefer_cksum);
}

// Holds softnet_lock for the whole drain, so ip6_input() and what it calls run with it held.
void ip6intr(void*)
{
    mutex_guard net(softnet_lock);
    while (mbuf* m = pktq_dequeue(ip6_pktq)) {
        psref ref;
        // The packet carries only an index, and the interface may have gone while it was queued.
        // The reference keeps it in place until ip6_input() returns.
        ifnet* ifp = if_get_byindex(m->pkthdr.rcvif, &ref);
        if (!ifp) {
            ip6_statinc(ip6_stat::if_drop);
            m_freem(m);
            continue;
        }
        // Null when IPv6 is not set up on the interface. That case and a disabled interface both
        // count as if_drop.
        const nd6_interface_info* info = nd6_ifinfo(ifp);
        if (!info || info->flags & ND6_IFF_IFDISABLED) {
            if_put(ifp, &ref);
            ip6_statinc(ip6_stat::if_drop);
            m_freem(m);
            continue;
        }
        ip6_input(m, ifp);
        if_put(ifp, &ref);
    }
}

static void count_shape(const mbuf* m, const ifnet* ifp)
{
    if (m->flags & MF_EXT)
        ip6_statinc(m->next ? ip6_stat::cluster_chain : ip6_stat::one_cluster);
    else if (!m->next)
        ip6_statinc(ip6_stat::one_mbuf);
    else {
        const unsigned index = ifp->if_flags & IFF_LOOPBACK ? lo0ifp->if_index : ifp->if_index;
        // Interface 3 counts in slot 3, while indexes of 32 and above share slot 0.
        ip6_statinc(ip6_stat::mbuf_chain + (index < MBUF_CHAIN_INDEXED ? int(index) : 0));
    }
}

// An unspecified source passes, because a node that has no address yet sends with it.
static bool bad_addresses(const ip6_hdr* header)
{
    const in6_addr& src = header->ip6_src;
    const in6_addr& dst = header->ip6_dst;
    return IN6_IS_ADDR_MULTICAST(src) || IN6_IS_ADDR_UNSPECIFIED(dst) || IN6_IS_ADDR_V4MAPPED(src) ||
           IN6_IS_ADDR_V4MAPPED(dst) || IN6_IS_ADDR_V4COMPAT(src) || IN6_IS_ADDR_V4COMPAT(dst);
}

static void log_unready(const ip6_hdr* header)
{
    if (!nd6_debug)
        return;
    char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
    in6_print(src, sizeof src, header->ip6_src.s6_addr);
    in6_print(dst, sizeof dst, header->ip6_dst.s6_addr);
    log(LOG_INFO, "%s: packet to an unready address %s->%s\n", "ip6_input", src, dst);
}

// The address the packet was for, as a tag for the protocols above.
static void tag_destination(mbuf* m, ifnet* ifp, const in6_addr& dst)
{
    // A tag already there is kept, so ip6_input() removes an old one before it starts.
    if (m_tag_find(m, PACKET_TAG_INET6_DSTADDR))
        return;
    // ia has no reference and is valid only inside this section, so the allocation below must not
    // sleep. If it fails, the packet goes on without a tag.
    pserialize_read_guard read;
    in6_ifaddr* ia = in6ifa_ifpwithaddr(ifp, dst);
    if (!ia)
        return;
    m_tag* tag = m_tag_get(PACKET_TAG_INET6_DSTADDR, sizeof(ip6_dstaddr_tag), M_NOWAIT);
    if (!tag)
        return;
    auto* aux = reinterpret_cast<ip6_dstaddr_tag*>(tag + 1);
    // The copy serves only to learn the zone. When that fails the error is counted and the tag is
    // still attached.
    in6_addr copy = ia6_addr(ia);
    uint32_t zone = 0;
    if (in6_setscope(copy, ia->ia_ifa.ifa_ifp, &zone) != 0)
        ip6_statinc(ip6_stat::bad_scope);
    aux->ip6a_src = ia6_addr(ia);
    aux->ip6a_scope_id = zone;
    aux->ip6a_flags = ia->ia6_flags;
    m_tag_prepend(m, tag);
}

// Null when no tag was attached. The result points into the tag and lasts only as long as the tag
// stays on the packet.
const ip6_dstaddr_tag* ip6_getdstifaddr(const mbuf* m)
{
    const m_tag* tag = m_tag_find(m, PACKET_TAG_INET6_DSTADDR);
    return tag ? reinterpret_cast<const ip6_dstaddr_tag*>(tag + 1) : nullptr;
}

// Whether a route found for the destination says it is one of our usable addresses; *ia is set to it when
// it is ours at all.
static bool local_and_ready(const rtentry* rt, const ip6_hdr* header, in6_ifaddr** iap, mbuf* m)
{
    *iap = nullptr;
    // One of our addresses shows as a host route without a gateway, through a loopback interface,
    // with an IPv6 address attached. Anything else leaves *iap null, and the packet may be
    // forwarded.
    if (!rt || (rt->rt_flags & (RTF_HOST | RTF_GATEWAY)) != RTF_HOST || !rt->rt_ifp ||
        rt->rt_ifp->if_type != IFT_LOOP || !rt->rt_ifa || rt->rt_ifa->ifa_addr->sa_family != AF_INET6)
        return false;
    in6_ifaddr* ia = ifatoia6(rt->rt_ifa);
    *iap = ia;
    if (ia->ia6_flags & IN6_IFF_ANYCAST)
        m->flags |= MF_ANYCAST6;
    // False with *iap set: the caller drops the packet instead of forwarding something meant for
    // this node.
    if (ia->ia6_flags & IN6_IFF_NOTREADY)
        return false;
    // A detached address accepts only packets from one of our own addresses, or from the
    // unspecified one.
    if (ia->ia6_flags & IN6_IFF_DETACHED && !IN6_IS_ADDR_UNSPECIFIED(header->ip6_src)) {
        pserialize_read_guard read;
        bool from_us = false;
        for (in6_ifaddr* own : in6_ifaddr_list)
            from_us = from_us || IN6_ARE_ADDR_EQUAL(ia6_addr(own), header->ip6_src);
        return from_us;
    }
    return true;
}

// Takes m on every path. The caller keeps rcvif referenced for the duration of the call.
void ip6_input(mbuf* m, ifnet* rcvif)
{
    int offset = sizeof(ip6_hdr);
    uint32_t rtalert = NO_ROUTER_ALERT;
    if (m_tag* tag = m_tag_find(m, PACKET_TAG_INET6_DSTADDR))
        m_tag_delete(m, tag);

    count_shape(m, rcvif);
    in6_ifstat_inc(rcvif, ifs6::in_receive);
    ip6_statinc(ip6_stat::received);

    // The header is read as 32-bit words and must be aligned and in one piece. Both helpers free
    // the chain when they fail, so only the counters are left to do.
    if (reinterpret_cast<uintptr_t>(m->data) % 4 != 0) {
        m = m_copyup(m, sizeof(ip6_hdr), (max_linkhdr + 3) & ~3);
        if (!m) {
            ip6_statinc(ip6_stat::too_small);
            in6_ifstat_inc(rcvif, ifs6::in_header_errors);
            return;
        }
    } else if (m->len < int(sizeof(ip6_hdr)) && !(m = m_pullup(m, sizeof(ip6_hdr)))) {
        ip6_statinc(ip6_stat::too_small);
        in6_ifstat_inc(rcvif, ifs6::in_header_errors);
        return;
    }
    // Owns the chain from here, which is why the early returns below do not free it. release()
    // hands it to whoever takes it next.
    mbuf_chain packet(m);
    auto* header = m->data_as<ip6_hdr>();
    if ((ip6_version_byte(*header) & IPV6_VERSION_MASK) != IPV6_VERSION) {
        ip6_statinc(ip6_stat::bad_version);
        in6_ifstat_inc(rcvif, ifs6::in_header_errors);
        return;
    }
    if (bad_addresses(header)) {
        ip6_statinc(ip6_stat::bad_scope);
        in6_ifstat_inc(rcvif, ifs6::in_address_errors);
        return;
    }

    m->flags |= MF_CANFASTFWD;
    // Kept to see whether a hook rewrites the destination. If one does, ip6_forward() looks up the
    // route afresh and sends no redirect.
    const in6_addr original_destination = header->ip6_dst;
    mbuf* filtered = packet.release();
    if (pfil_run_hooks(inet6_pfil_hook, &filtered, rcvif, PFIL_IN) != 0 || !filtered) {
        ip6_statinc(ip6_stat::pfil_drop_in);
        m_freem(filtered);
        return;
    }
    m = filtered;
    // A hook may return a chain whose first mbuf no longer holds the whole header.
    if (m->len < int(sizeof(ip6_hdr)) && !(m = m_pullup(m, sizeof(ip6_hdr)))) {
        ip6_statinc(ip6_stat::too_small);
        in6_ifstat_inc(rcvif, ifs6::in_header_errors);
        return;
    }
    *packet.out() = m;
    header = m->data_as<ip6_hdr>();
    const int source_routed = IN6_ARE_ADDR_EQUAL(original_destination, header->ip6_dst) ? 0 : 1;
    ip6_statinc(ip6_stat::next_header + header->ip6_nxt);

    // Zones are written into the addresses below, so the header must not be shared with another
    // chain.
    if (m_makewritable(packet.out(), 0, sizeof(ip6_hdr), MB_DONTWAIT) != 0) {
        ip6_statinc(ip6_stat::in_dropped);
        return;
    }
    m = packet;
    header = m->data_as<ip6_hdr>();
    // A packet that arrives with zone bits already in an address is refused. This must precede
    // in6_setscope(), which puts our own there.
    if (in6_clearscope(header->ip6_src) || in6_clearscope(header->ip6_dst)) {
        ip6_statinc(ip6_stat::bad_scope);
        return;
    }
    if (in6_setscope(header->ip6_src, rcvif, nullptr) != 0 ||
        in6_setscope(header->ip6_dst, rcvif, nullptr) != 0) {
        ip6_statinc(ip6_stat::bad_scope);
        return;
    }

    route* ro = rtcache_percpu_getref(ip6_forward_rt_percpu);
    rtentry* rt = nullptr;
    // Nulls what it gives back, so a second call does nothing.
    const auto release_route = [&] {
        if (rt)
            rtcache_unref(rt, ro);
        rt = nullptr;
        if (ro)
            rtcache_percpu_putref(ip6_forward_rt_percpu);
        ro = nullptr;
    };

    bool ours = false;
    ifnet* deliverifp = nullptr;
    if (IN6_IS_ADDR_MULTICAST(header->ip6_dst)) {
        in6_ifstat_inc(rcvif, ifs6::in_multicast);
        // Without membership the packet goes on only if a multicast router is active, which may
        // forward it though it is not delivered here.
        if (in6_multi_group(header->ip6_dst, rcvif))
            ours = true;
        else if (!ip6_mrouter) {
            ip6_statinc(ip6_stat::not_member);
            ip6_statinc(ip6_stat::cant_forward);
            in6_ifstat_inc(rcvif, ifs6::in_discards);
            release_route();
            return;
        }
        deliverifp = rcvif;
    } else {
        sockaddr_in6 dst{};
        dst.sin6_len = sizeof dst;
        dst.sin6_family = AF_INET6;
        dst.sin6_addr = header->ip6_dst;
        int hit = 0;
        rt = rtcache_lookup2(ro, reinterpret_cast<const sockaddr*>(&dst), 1, &hit);
        ip6_statinc(hit ? ip6_stat::forward_cache_hit : ip6_stat::forward_cache_miss);
        in6_ifaddr* ia;
        if (local_and_ready(rt, header, &ia, m)) {
            ours = true;
            deliverifp = ia->ia_ifa.ifa_ifp;
        } else if (ia) {
            log_unready(header);
            ip6_statinc(ip6_stat::in_dropped);
            release_route();
            return;
        } else if (!ip6_forwarding) {
            ip6_statinc(ip6_stat::cant_forward);
            in6_ifstat_inc(rcvif, ifs6::in_discards);
            release_route();
            return;
        }
    }
    if (deliverifp)
        tag_destination(m, deliverifp, header->ip6_dst);

    uint32_t plen = ntohs(header->ip6_plen);
    int nxt;
    if (header->ip6_nxt == IPPROTO_HOPOPTS) {
        // The options routine may free the chain or have an error sent with it, so it gets full
        // ownership and hands the chain back through hm only on success.
        mbuf* hm = packet.release();
        if (ip6_hopopts_input(&plen, &rtalert, &hm, &offset) != 0) {
            in6_ifstat_inc(rcvif, ifs6::in_discards);
            release_route();
            return;
        }
        *packet.out() = hm;
        m = hm;
        header = m->data_as<ip6_hdr>();
        // A payload length of 0 is valid with hop-by-hop options only if a jumbo option supplied
        // the real one. The error points at the length field.
        if (plen == 0 && header->ip6_plen == 0) {
            ip6_statinc(ip6_stat::bad_options);
            in6_ifstat_inc(rcvif, ifs6::in_discards);
            in6_ifstat_inc(rcvif, ifs6::in_header_errors);
            release_route();
            icmp6_error(packet.release(), ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER,
                        int(offsetof(ip6_hdr, ip6_plen)));
            return;
        }
        uint8_t next;
        // The first byte of the hop-by-hop header, at offset 40, names the header after it.
        m_copydata(m, sizeof(ip6_hdr), 1, &next);
        nxt = next;
        if (rtalert != NO_ROUTER_ALERT && ip6_forwarding)
            ours = true;
    } else
        nxt = header->ip6_nxt;

    // Less data than the header promises means the packet was cut short on its way.
    if (uint32_t(m->pkthdr.len) - sizeof(ip6_hdr) < plen) {
        ip6_statinc(ip6_stat::too_short);
        in6_ifstat_inc(rcvif, ifs6::in_truncated);
        release_route();
        return;
    }
    // Link padding must not reach the protocols: with a payload length of 20, a packet arriving as
    // 66 bytes is cut to 60. For a single mbuf, setting the two lengths is enough.
    if (uint32_t(m->pkthdr.len) > sizeof(ip6_hdr) + plen) {
        if (!m->next) {
            m->len = int(sizeof(ip6_hdr) + plen);
            m->pkthdr.len = m->len;
        } else
            m_adj(m, int(sizeof(ip6_hdr) + plen) - m->pkthdr.len);
    }

    if (IN6_IS_ADDR_MULTICAST(header->ip6_dst)) {
        // A multicast packet can be both routed on and delivered here, so the router sees it
        // before the header walk consumes it.
        if (ip6_mrouter && ip6_mforward(header, rcvif, m) != 0) {
            ip6_statinc(ip6_stat::cant_forward);
            release_route();
            return;
        }
        if (!ours) {
            ip6_statinc(ip6_stat::cant_forward);
            release_route();
            return;
        }
    } else if (!ours) {
        // Must come before ip6_forward(), which takes a reference to the same per-CPU route cache.
        release_route();
        ip6_forward(packet.release(), source_routed, rcvif);
        return;
    }
    // Checked again because the input hooks ran after bad_addresses() and may have rewritten the
    // header.
    if (IN6_IS_ADDR_V4MAPPED(header->ip6_src) || IN6_IS_ADDR_V4MAPPED(header->ip6_dst)) {
        ip6_statinc(ip6_stat::bad_scope);
        in6_ifstat_inc(rcvif, ifs6::in_address_errors);
        release_route();
        return;
    }
    ip6_statinc(ip6_stat::delivered);
    in6_ifstat_inc(deliverifp, ifs6::in_delivered);
    release_route();

    // The header walk. Each routine answers the next header, or IPPROTO_DONE once the packet is taken.
    mbuf* walking = packet.release();
    // A second routing or fragment header in one packet is refused.
    bool seen_routing = false, seen_fragment = false;
    for (int passes = 0; nxt != IPPROTO_DONE; passes++) {
        // The limit counts calls, the final protocol's included: with 2, two routines run and a
        // third header drops the packet. 0 means no limit.
        if (ip6_hdrnestlimit != 0 && passes >= ip6_hdrnestlimit) {
            ip6_statinc(ip6_stat::too_many_headers);
            in6_ifstat_inc(rcvif, ifs6::in_header_errors);
            m_freem(walking);
            return;
        }
        // A routine may have moved offset past the end of the data.
        if (walking->pkthdr.len < offset) {
            ip6_statinc(ip6_stat::too_short);
            in6_ifstat_inc(rcvif, ifs6::in_truncated);
            m_freem(walking);
            return;
        }
        if ((nxt == IPPROTO_ROUTING && std::exchange(seen_routing, true)) ||
            (nxt == IPPROTO_FRAGMENT && std::exchange(seen_fragment, true))) {
            in6_ifstat_inc(rcvif, ifs6::in_header_errors);
            ip6_statinc(ip6_stat::bad_options);
            m_freem(walking);
            return;
        }
        // The routine may replace the chain and advances offset past its header. Once it answers
        // IPPROTO_DONE, walking must not be touched.
        nxt = ip6_protox[nxt]->input6(&walking, &offset, nxt);
    }
}

// Hop-by-hop options.

// Makes `length` bytes at `offset` contiguous; the region comes back in *region. False when the packet went.
bool ip6_pull_region(mbuf** mp, int offset, int length, const uint8_t** region)
{
    // m_pulldown() frees the whole chain when it fails, so *mp is nulled to keep the caller from
    // using it. On success the region starts `within` bytes into the returned mbuf.
    int within = 0;
    mbuf* n = m_pulldown(*mp, offset, length, &within);
    if (!n) {
        *mp = nullptr;
        return false;
    }
    if (n->len - within < length)
        panic("m_pulldown malfunction");
    *region = reinterpret_cast<const uint8_t*>(n->data) + within;
    return true;
}

static void param_problem(mbuf* m, int code, int pointer) { icmp6_error(m, ICMP6_PARAM_PROB, code, pointer); }

// Returns the option's data length, to which the caller adds 2 for the type and length bytes, or
// -1 when the packet is gone. The type's two high bits choose the case. offset counts from the
// start of the packet and becomes the pointer in the error.
int ip6_unknown_opt(const uint8_t* option, mbuf* m, int offset)
{
    switch (IP6OPT_TYPE(option[0])) {
    case IP6OPT_TYPE_SKIP:
        return option[1];
    case IP6OPT_TYPE_DISCARD:
        m_freem(m);
        return -1;
    case IP6OPT_TYPE_FORCEICMP:
        ip6_statinc(ip6_stat::bad_options);
        param_problem(m, ICMP6_PARAMPROB_OPTION, offset);
        return -1;
    // The remaining type also asks for an error, but not for a multicast packet, where every
    // receiver would answer.
    default: {
        ip6_statinc(ip6_stat::bad_options);
        in6_addr dst;
        m_copydata(m, offsetof(ip6_hdr, ip6_dst), sizeof dst, &dst);
        if (IN6_IS_ADDR_MULTICAST(dst) || m->flags & (MF_BCAST | MF_MCAST))
            m_freem(m);
        else
            param_problem(m, ICMP6_PARAMPROB_OPTION, offset);
        return -1;
    }
    }
}

// On success returns 0 with *offset moved past the header. On failure returns -1 with the packet
// consumed and *mp null. *plen changes only when a jumbo option gives the real length.
int ip6_hopopts_input(uint32_t* plen, uint32_t* rtalert, mbuf** mp, int* offset)
{
    constexpr int HEADER = sizeof(ip6_hdr);
    const uint8_t* p;
    if (!ip6_pull_region(mp, HEADER, sizeof(ip6_hbh), &p)) {
        ip6_statinc(ip6_stat::too_short);
        return -1;
    }
    // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24. It has to
    // be read before the whole header can be pulled up, and p is then set again, as the data may
    // have moved.
    const int length = (p[1] + 1) * 8;
    if (!ip6_pull_region(mp, HEADER, length, &p)) {
        ip6_statinc(ip6_stat::too_short);
        return -1;
    }
    mbuf* m = *mp;
    const auto too_small = [&] {
        ip6_statinc(ip6_stat::too_small);
        m_freem(m);
        *mp = nullptr;
        return -1;
    };
    // pointer is the offset of the offending byte from the start of the packet, which the error
    // reports to the sender.
    const auto problem = [&](int pointer) {
        ip6_statinc(ip6_stat::bad_options);
        param_problem(m, ICMP6_PARAMPROB_HEADER, pointer);
        *mp = nullptr;
        return -1;
    };
    const uint8_t* options = p + sizeof(ip6_hbh);
    // The next-header and length bytes are not options, so an 8-byte header leaves 6 bytes to
    // scan, from packet offset 42.
    const int area = length - int(sizeof(ip6_hbh));
    for (int at = 0; at < area;) {
        const int left = area - at;
        const uint8_t* option = options + at;
        const int position = HEADER + int(sizeof(ip6_hbh)) + at; // from the start of the packet
        int step;
        switch (option[0]) {
        // The one option without a length byte; every other takes at least two bytes.
        case IP6OPT_PAD1:
            step = 1;
            break;
        case IP6OPT_PADN:
            // A length that runs past the header is refused, as for destination options.
            if (left < int(IP6OPT_MINLEN) || option[1] + 2 > left)
                return too_small();
            step = option[1] + 2;
            break;
        case IP6OPT_ROUTER_ALERT:
            if (left < int(IP6OPT_RTALERT_LEN))
                return too_small();
            // The length byte counts only the data, hence the 2 taken off. The error points at
            // that byte, one past the type.
            if (option[1] != IP6OPT_RTALERT_LEN - 2)
                return problem(position + 1);
            *rtalert = uint32_t{option[2]} << 8 | option[3];
            step = IP6OPT_RTALERT_LEN;
            break;
        case IP6OPT_JUMBO: {
            if (left < int(IP6OPT_JUMBO_LEN))
                return too_small();
            if (option[1] != IP6OPT_JUMBO_LEN - 2)
                return problem(position + 1);
            const auto* header = m->data_as<ip6_hdr>();
            // A jumbo length and an ordinary one exclude each other.
            if (header->ip6_plen != 0)
                return problem(position);
            const uint32_t jumbo = load<be32>(option + 2);
            // *plen started as the header's 0, so a non-zero value means a jumbo option came
            // before. A length that fits the ordinary field is refused too. The error points at
            // the value after the type and length bytes.
            if (*plen != 0 || jumbo <= IPV6_MAXPACKET)
                return problem(position + 2);
            *plen = jumbo;
            step = IP6OPT_JUMBO_LEN;
            break;
        }
        default: {
            // The length is checked here because ip6_unknown_opt() returns it unchecked.
            if (left < int(IP6OPT_MINLEN) || option[1] + 2 > left)
                return too_small();
            const int skipped = ip6_unknown_opt(option, m, position);
            if (skipped < 0) {
                *mp = nullptr;
                return -1;
            }
            step = skipped + 2;
            break;
        }
        }
        // Every case steps by at least 1, so the scan ends.
        at += step;
    }
    *offset += length;
    return 0;
}

// Walkers over the chain of headers.

int ip6_nexthdr(const mbuf* m, int offset, int protocol, int* nexthdr)
{
    if (!m)
        panic("%s: m == NULL", "ip6_nexthdr");
    // From here the answer is the offset of the header after this one, or -1 at the end of the
    // chain or when the data runs out. *nexthdr is written only on success.
    if (!(m->flags & MF_PKTHDR) || m->pkthdr.len < offset)
        return -1;
    uint8_t bytes[2];
    switch (protocol) {
    case IPPROTO_IPV6:
        // A fixed header is accepted only at the start, so the walk does not enter a tunnelled
        // packet.
        if (offset != 0 || m->pkthdr.len < int(sizeof(ip6_hdr)))
            return -1;
        m_copydata(m, offsetof(ip6_hdr, ip6_nxt), 1, bytes);
        if (nexthdr)
            *nexthdr = bytes[0];
        return sizeof(ip6_hdr);
    case IPPROTO_FRAGMENT: {
        if (m->pkthdr.len < offset + int(sizeof(ip6_frag)))
            return -1;
        ip6_frag frag;
        m_copydata(m, offset, sizeof frag, &frag);
        // Only the first fragment, with offset 0, is followed by a header. In later ones the bytes
        // are the middle of the payload.
        if (ntohs(frag.ip6f_offlg) & IP6F_OFF_MASK)
            return -1;
        if (nexthdr)
            *nexthdr = frag.ip6f_nxt;
        return offset + int(sizeof frag);
    }
    case IPPROTO_AH:
    case IPPROTO_HOPOPTS:
    case IPPROTO_ROUTING:
    case IPPROTO_DSTOPTS: {
        if (m->pkthdr.len < offset + 2)
            return -1;
        m_copydata(m, offset, 2, bytes);
        // AH counts 4-byte words less two, the others 8-byte units less one: a length byte of 4
        // means 24 bytes for AH and 40 for the rest.
        const int length = protocol == IPPROTO_AH ? (bytes[1] + 2) * 4 : (bytes[1] + 1) * 8;
        if (offset + length > m->pkthdr.len)
            return -1;
        if (nexthdr)
            *nexthdr = bytes[0];
        return offset + length;
    }
    default:
        return -1;
    }
}

// Returns the offset of the last header reached, with its protocol in *nexthdr. With 8 bytes of
// hop-by-hop options before TCP the steps are 0, 40, 48, and 48 is returned. If the first step
// already fails, *nexthdr keeps the caller's value.
int ip6_lasthdr(const mbuf* m, int offset, int protocol, int* nexthdr)
{
    int scratch = 0;
    // The loop needs each protocol for its next step even when the caller does not want it.
    if (!nexthdr)
        nexthdr = &scratch;
    for (;;) {
        const int next = ip6_nexthdr(m, offset, protocol, nexthdr);
        if (next < 0)
            return offset;
        if (next < offset)
            return -1;
        if (next == offset)
            return offset;
        offset = next;
        protocol = *nexthdr;
    }
}

// Returns the offset of the byte that names the header at `offset`. For 40 that is the fixed
// header's field at 6; for 48 after 8 bytes of options it is 40, since an extension header begins
// with that byte. offset must be the start of a header already known to lie in the packet, as the
// lengths are not checked against its end.
int ip6_get_prevhdr(const mbuf* m, int offset)
{
    if (offset == int(sizeof(ip6_hdr)))
        return offsetof(ip6_hdr, ip6_nxt);
    if (offset < int(sizeof(ip6_hdr)))
        panic("%s: off < sizeof(struct ip6_hdr)", "ip6_get_prevhdr");
    uint8_t nxt;
    m_copydata(m, offsetof(ip6_hdr, ip6_nxt), 1, &nxt);
    int at = sizeof(ip6_hdr), previous = offsetof(ip6_hdr, ip6_nxt);
    while (at < offset) {
        uint8_t bytes[2];
        m_copydata(m, at, 2, bytes);
        // A fragment header is 8 bytes long and its second byte is not a length.
        const int length = nxt == IPPROTO_FRAGMENT ? 8
                           : nxt == IPPROTO_AH     ? (bytes[1] + 2) * 4
                                                   : (bytes[1] + 1) * 8;
        previous = at;
        nxt = bytes[0];
        at += length;
    }
    return previous;
}

// Copies one extension header into an mbuf of its own, which the caller must free, and leaves m
// unchanged. Null when the header runs past the packet or no memory is to be had.
mbuf* ip6_pullexthdr(mbuf* m, size_t offset, int protocol)
{
    constexpr size_t CLUSTER_FROM = 224;
    if (size_t(m->pkthdr.len) < offset + 2)
        return nullptr;
    uint8_t bytes[2];
    m_copydata(m, int(offset), 2, bytes);
    const size_t length = protocol == IPPROTO_AH ? (bytes[1] + 2) * 4 : (bytes[1] + 1) * 8;
    if (offset + length > size_t(m->pkthdr.len))
        return nullptr;
    mbuf* n = m_get(MB_DONTWAIT, MBT_DATA);
    if (n && length >= CLUSTER_FROM && !m_clget(n, MB_DONTWAIT)) {
        m_free(n);
        return nullptr;
    }
    // The copy below writes the header in one piece, so all of it must fit in this one mbuf.
    if (!n || int(length) > mbuf_trailingspace(n)) {
        m_freem(n);
        return nullptr;
    }
    m_copydata(m, int(offset), int(length), n->data);
    n->len = int(length);
    return n;
}
