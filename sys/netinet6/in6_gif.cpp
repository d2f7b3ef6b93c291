// gif over IPv6 outer headers (next header 4 for IPv4 inside, 41 for IPv6).
#include "netinet6/in6_gif.h"

#include "abi/in.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "abi/ip6.h"
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if_gif.h"
#include "net/prc.h"
#include "net/route.h"
#include "netinet/in_gif.h"
#include "netinet/ip_ecn.h"
#include "netinet/ip_encap.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"

// Wraps IPv4 and IPv6 packets in an outer IPv6 header and unwraps them again. Attaching gives the
// generic tunnel code an output function and a table with the input and error handlers. Output
// builds the outer header from the variant's address pair and sends it along a route cached per
// CPU; input checks the outer header against the same pair before it strips it. An ICMPv6 error
// drops the cached route when it concerns that destination, so both the sender and the error
// handler must hold the lock that if_tunnel_get_ro returns.
constexpr unsigned IP6_CLASS_SHIFT = 20; // the traffic class in the host-order first word
constexpr uint32_t IP6_VERSION_WORD = 0x60000000;

static const sockaddr_in6* as_inet6(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in6*>(sa); }

// Used in both directions, so IFF_LINK1 switches the ECN treatment of wrapping and unwrapping
// together.
static int ecn_mode(const ifnet* ifp) { return ifp->if_flags & IFF_LINK1 ? ECN_ALLOWED : ECN_NOCARE; }

static int in6_gif_output(gif_variant* var, int family, mbuf* m0)
{
    mbuf_chain m(m0);
    gif_softc* sc = var->gv_softc;
    ifnet* ifp = &sc->gif_if;
    const sockaddr *src = var->gv_psrc, *dst = var->gv_pdst;
    // Either end may be unset, and the addresses are read as sockaddr_in6 below, so both are
    // checked first.
    if (!src || !dst || src->sa_family != AF_INET6 || dst->sa_family != AF_INET6)
        return EAFNOSUPPORT;

    uint8_t inner_class, protocol;
    switch (family) {
    case AF_INET:
        // m_pullup frees the chain when it fails, so ownership is released to it and its result,
        // null or not, is stored back. The same pattern recurs at each step that may replace the
        // first mbuf.
        if (m->len < int(sizeof(struct ip)) && !(*m.out() = m_pullup(m.release(), sizeof(struct ip))))
            return ENOBUFS;
        inner_class = m->data_as<struct ip>()->ip_tos;
        protocol = IPPROTO_IPV4;
        break;
    case AF_INET6: {
        if (m->len < int(sizeof(ip6_hdr)) && !(*m.out() = m_pullup(m.release(), sizeof(ip6_hdr))))
            return ENOBUFS;
        uint32_t flow;
        memcpy(&flow, m->data, sizeof flow);
        // The cast drops the version: 0x6b800000 shifted right by 20 is 0x6b8, and the low eight
        // bits give class 0xb8.
        inner_class = uint8_t(ntohl(flow) >> IP6_CLASS_SHIFT);
        protocol = IPPROTO_IPV6;
        break;
    }
    default:
        return EAFNOSUPPORT;
    }

    if (!(*m.out() = mbuf_prepend_fast(m.release(), sizeof(ip6_hdr), MB_DONTWAIT)))
        return ENOBUFS;
    if (m->len < int(sizeof(ip6_hdr)) && !(*m.out() = m_pullup(m.release(), sizeof(ip6_hdr))))
        return ENOBUFS;
    // The outer header is copied straight into the first mbuf below, so those 40 bytes must be
    // contiguous and not shared with another chain.
    TRY(m_makewritable(m.out(), 0, sizeof(ip6_hdr), MB_DONTWAIT));
    ip6_hdr header = {};
    header.ip6_flow = htonl(IP6_VERSION_WORD);
    header.ip6_nxt = protocol;
    header.ip6_hlim = uint8_t(ip6_gif_hlim);
    header.ip6_src = as_inet6(src)->sin6_addr;
    header.ip6_dst = as_inet6(dst)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(header.ip6_dst))
        return ENETUNREACH;
    uint8_t outer_class;
    // Derives the outer class from the inner one, after which the first word is built again. An
    // outer class of 0x02 gives 0x60200000.
    ip_ecn_ingress(ecn_mode(ifp), &outer_class, &inner_class);
    header.ip6_flow = htonl(IP6_VERSION_WORD | uint32_t(outer_class) << IP6_CLASS_SHIFT);
    memcpy(m->data, &header, sizeof header);

    mutex* lock;
    // The route stays locked until if_tunnel_put_ro, so every exit below has to make that call.
    route* ro = if_tunnel_get_ro(sc->gif_ro_percpu, &lock);
    rtentry* rt = rtcache_lookup2(ro, dst, 1, nullptr);
    if (rt == nullptr) {
        if_tunnel_put_ro(sc->gif_ro_percpu, lock);
        return ENETUNREACH;
    }
    // The outer packet would enter this tunnel again.
    if (rt->rt_ifp == ifp) {
        // The cached route is dropped as well as released, so that the next packet looks it up
        // anew and can pass once routing has changed.
        rtcache_unref(rt, ro);
        rtcache_free(ro);
        if_tunnel_put_ro(sc->gif_ro_percpu, lock);
        return ENETUNREACH;
    }
    // Only the reference goes; the route stays cached in ro for ip6_output, and the lock is still
    // held.
    rtcache_unref(rt, ro);
    // The tunnel's own setting wins over the system default. Only GIF_PMTU_OUTERMTU sends without
    // IPV6_MINMTU.
    const int pmtu = sc->gif_pmtu == GIF_PMTU_SYSDEFAULT ? ip6_gif_pmtu : sc->gif_pmtu;
    const int flags = pmtu == GIF_PMTU_OUTERMTU ? 0 : IPV6_MINMTU;
    const int error = ip6_output(m.release(), nullptr, ro, flags, nullptr, nullptr, nullptr);
    if_tunnel_put_ro(sc->gif_ro_percpu, lock);
    return error;
}

// Tells whether a packet to this source would leave by the interface this one came in on. No route
// counts as no.
static bool source_routed_back(const in6_addr& source, const ifnet* rcvif)
{
    const sockaddr_in6 sin6 = {.sin6_len = sizeof(sockaddr_in6),
                               .sin6_family = AF_INET6,
                               .sin6_port = 0,
                               .sin6_flowinfo = 0,
                               .sin6_addr = source,
                               .sin6_scope_id = 0};
    rtentry* rt = rtalloc1(reinterpret_cast<const sockaddr*>(&sin6), 0);
    const bool back = rt && rt->rt_ifp == rcvif;
    if (rt)
        rt_unref(rt);
    return back;
}

// Decides whether a packet belongs to this tunnel. The variant and the receiving interface are
// held while their fields are read, and configured() is asked before gv_psrc is followed.
static bool accepted(gif_softc* sc, mbuf* m, const ip6_hdr& outer)
{
    ifnet* ifp = &sc->gif_if;
    if (!(ifp->if_flags & IFF_UP))
        return false;
    const gif_variant_ref held(sc);
    const gif_variant* var = held.var;
    if (!held.configured() || var->gv_psrc->sa_family != AF_INET6)
        return false;
    const held_interface rcvif(m->pkthdr.rcvif);
    if (rcvif.ifp == nullptr)
        return false;
    if (!in6_tunnel_validate(&outer, as_inet6(var->gv_psrc)->sin6_addr, as_inet6(var->gv_pdst)->sin6_addr))
        return false;
    // IFF_LINK2 turns the reverse route check off; the address pair has been checked by then in
    // either case.
    return ifp->if_flags & IFF_LINK2 || source_routed_back(outer.ip6_src, rcvif.ifp);
}

static int in6_gif_input(mbuf** mp, int* offset, int protocol, void* arg)
{
    mbuf_chain m(*mp);
    *mp = nullptr;
    auto* sc = static_cast<gif_softc*>(arg);
    ifnet* ifp = &sc->gif_if;
    ip6_hdr outer;
    // Copied out because m_adj removes the outer header, while its traffic class is still needed
    // for the ECN step.
    m_copydata(m, 0, sizeof outer, &outer);
    if (!accepted(sc, m, outer)) {
        ip6_statinc(ip6_stat::no_tunnel);
        return IPPROTO_DONE;
    }
    const uint32_t outer_flow = outer.ip6_flow;
    const int mode = ecn_mode(ifp);
    m_adj(m, *offset);

    int family;
    switch (protocol) {
    case IPPROTO_IPV4: {
        if (m->len < int(sizeof(struct ip)) && !(*m.out() = m_pullup(m.release(), sizeof(struct ip))))
            return IPPROTO_DONE;
        // The ECN step may change the inner header, so it must not be shared with another chain.
        if (m_makewritable(m.out(), 0, sizeof(struct ip), MB_DONTWAIT) != 0)
            return IPPROTO_DONE;
        ip_ecn_egress_header(mode, uint8_t(ntohl(outer_flow) >> IP6_CLASS_SHIFT), m->data_as<struct ip>());
        family = AF_INET;
        break;
    }
    case IPPROTO_IPV6: {
        if (m->len < int(sizeof(ip6_hdr)) && !(*m.out() = m_pullup(m.release(), sizeof(ip6_hdr))))
            return IPPROTO_DONE;
        if (m_makewritable(m.out(), 0, sizeof(ip6_hdr), MB_DONTWAIT) != 0)
            return IPPROTO_DONE;
        uint32_t flow;
        memcpy(&flow, m->data, sizeof flow);
        // Works on local copies of both first words, and the inner one is written back whether or
        // not it changed.
        ip6_ecn_egress(mode, &outer_flow, &flow);
        memcpy(m->data, &flow, sizeof flow);
        family = AF_INET6;
        break;
    }
    default:
        ip6_statinc(ip6_stat::no_tunnel);
        return IPPROTO_DONE;
    }
    gif_input(m.release(), family, ifp);
    return IPPROTO_DONE;
}

// An ICMPv6 error about a packet we sent through the tunnel: the cached route to its destination is stale.
static void* in6_gif_ctlinput(int command, const sockaddr* sa, void* argument, void* arg)
{
    // The command indexes inet6ctlerrmap below. As unsigned, a negative value becomes a very large
    // one and fails the same range test.
    if (sa->sa_family != AF_INET6 || sa->sa_len != sizeof(sockaddr_in6) || unsigned(command) >= PRC_NCMDS6)
        return nullptr;
    // PRC_MSGSIZE goes through even if the map holds no error for it; other commands without an
    // error are ignored.
    if (command == PRC_HOSTDEAD || (command != PRC_MSGSIZE && inet6ctlerrmap[command] == 0))
        return nullptr;
    const auto* parameter = static_cast<const ip6ctlparam*>(argument);
    if (parameter == nullptr || parameter->ip6c_ip6 == nullptr)
        return nullptr;
    auto* sc = static_cast<gif_softc*>(arg);
    const gif_variant_ref held(sc);
    if (held.configured() && held.var->gv_psrc->sa_family == AF_INET6) {
        ip6_hdr quoted;
        memcpy(&quoted, parameter->ip6c_ip6, sizeof quoted);
        mutex* lock;
        route* ro = if_tunnel_get_ro(sc->gif_ro_percpu, &lock);
        const sockaddr* cached = rtcache_getdst(ro);
        // The error may be about an older destination, so the cache is emptied only if it still
        // holds the one in the quoted packet.
        if (cached && cached->sa_family == AF_INET6 &&
            IN6_ARE_ADDR_EQUAL(as_inet6(cached)->sin6_addr, quoted.ip6_dst))
            rtcache_free(ro);
        if_tunnel_put_ro(sc->gif_ro_percpu, lock);
    }
    return nullptr;
}

// The handler switch's entry, which the encapsulation table would call.
static void* in6_gif_ctlinput_wrapper(int command, const sockaddr* sa, void* argument, void* arg)
{
    return in6_gif_ctlinput(command, sa, argument, arg);
}

// There is no IPv4 input, since packets reach this table by their IPv6 outer header.
static const encapsw in6_gif_encapsw = {
    .input4 = nullptr, .input6 = in6_gif_input, .ctlinput6 = in6_gif_ctlinput_wrapper};

int in6_gif_attach(gif_variant* var)
{
    return gif_encap_attach(var, AF_INET6, &var->gv_encap_cookie6, &in6_gif_encapsw, in6_gif_output);
}

int in6_gif_detach(gif_variant* var) { return gif_encap_detach(var, &var->gv_encap_cookie6); }
