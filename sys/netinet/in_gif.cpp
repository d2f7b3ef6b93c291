// gif over IPv4 outer headers (protocol 4 for IPv4 inside, 41 for IPv6).
#include "netinet/in_gif.h"

#include "abi/in.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "abi/ip6.h"
#include "kern/socket/mbuf.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if_gif.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "netinet/ip_ecn.h"
#include "netinet/ip_encap.h"
#include "netinet/ip_var.h"

// Carries IPv4 and IPv6 packets inside IPv4 for a tunnel interface. Attaching registers the
// variant's address pair with the encapsulation table and then installs the output routine. Output
// builds an outer header from that pair, puts it in front of the packet and sends it over a cached
// route that stays locked during the send. Input checks the outer header against the tunnel,
// strips it, carries its congestion marks into the inner header and hands the packet to the
// interface.
constexpr unsigned IP6_CLASS_SHIFT = 20; // the traffic class in the host-order first word

static const sockaddr_in* as_inet(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in*>(sa); }

// Both directions ask here, so link flag 1 decides for wrapping and unwrapping alike whether
// congestion marks cross between the headers.
static int ecn_mode(const ifnet* ifp) { return ifp->if_flags & IFF_LINK1 ? ECN_ALLOWED : ECN_NOCARE; }

// The shift drops the 20-bit flow label and the cast drops the version: 0x6b812345 becomes 0x6b8,
// then 0xb8.
static uint8_t class_of_flow(uint32_t network_flow)
{
    return uint8_t(ntohl(network_flow) >> IP6_CLASS_SHIFT);
}

static int in_gif_output(gif_variant* var, int family, mbuf* m0)
{
    mbuf_chain m(m0);
    ifnet* ifp = &var->gv_softc->gif_if;
    const sockaddr *src = var->gv_psrc, *dst = var->gv_pdst;
    if (!src || !dst || src->sa_family != AF_INET || dst->sa_family != AF_INET)
        return EAFNOSUPPORT;

    uint8_t inner_class, protocol;
    switch (family) {
    case AF_INET: {
        // m_pullup() may return a different first mbuf, and frees the chain when it fails, so its
        // result must replace the old pointer.
        if (m->len < int(sizeof(struct ip)) && !(*m.out() = m_pullup(m.release(), sizeof(struct ip))))
            return ENOBUFS;
        inner_class = m->data_as<struct ip>()->ip_tos;
        protocol = IPPROTO_IPV4;
        break;
    }
    case AF_INET6: {
        if (m->len < int(sizeof(ip6_hdr)) && !(*m.out() = m_pullup(m.release(), sizeof(ip6_hdr))))
            return ENOBUFS;
        uint32_t flow;
        memcpy(&flow, m->data, sizeof flow);
        inner_class = class_of_flow(flow);
        protocol = IPPROTO_IPV6;
        break;
    }
    default:
        return EAFNOSUPPORT;
    }

    // Zeroed first, so the fields not set below, such as the identification and the checksum,
    // reach ip_output() as zero.
    struct ip header = {};
    header.ip_src = as_inet(src)->sin_addr;
    header.ip_dst = as_inet(dst)->sin_addr;
    if (header.ip_dst.s_addr == INADDR_ANY)
        return ENETUNREACH;
    header.ip_vhl = ip_make_vhl(sizeof header); // output reads the length from it
    header.ip_p = protocol;
    header.ip_ttl = uint8_t(ip_gif_ttl);
    header.ip_len = htons(uint16_t(m->pkthdr.len + int(sizeof header)));
    ip_ecn_ingress(ecn_mode(ifp), &header.ip_tos, &inner_class);

    if (!(*m.out() = mbuf_prepend_fast(m.release(), sizeof header, MB_DONTWAIT)))
        return ENOBUFS;
    if (m->len < int(sizeof header) && !(*m.out() = m_pullup(m.release(), sizeof header)))
        return ENOBUFS;
    // The storage may be shared with another chain, such as a copy kept for retransmission;
    // writing the header without this could change that one too.
    TRY(m_makewritable(m.out(), 0, sizeof header, MB_DONTWAIT));
    memcpy(m->data, &header, sizeof header);

    mutex* lock;
    // The cached route comes with its lock held, so each return from here on has to pass through
    // if_tunnel_put_ro().
    route* ro = if_tunnel_get_ro(var->gv_softc->gif_ro_percpu, &lock);
    rtentry* rt = rtcache_lookup2(ro, dst, 1, nullptr);
    if (rt == nullptr) {
        if_tunnel_put_ro(var->gv_softc->gif_ro_percpu, lock);
        return ENETUNREACH;
    }
    // The outer packet would enter this tunnel again.
    if (rt->rt_ifp == ifp) {
        // The cache is emptied as well as released, so the next packet looks the destination up
        // again instead of meeting the same looping route.
        rtcache_unref(rt, ro);
        rtcache_free(ro);
        if_tunnel_put_ro(var->gv_softc->gif_ro_percpu, lock);
        return ENETUNREACH;
    }
    rtcache_unref(rt, ro);
    // ip_output() takes the packet over whether it succeeds or fails. It uses the cached route,
    // hence the lock is given back only afterwards.
    const int error = ip_output(m.release(), nullptr, ro, 0, nullptr, nullptr);
    if_tunnel_put_ro(var->gv_softc->gif_ro_percpu, lock);
    return error;
}

// Is the outer source routed back through the interface the packet came in on?
static bool source_routed_back(in_addr source, const ifnet* rcvif)
{
    const sockaddr_in sin = {.sin_len = sizeof(sockaddr_in),
                             .sin_family = AF_INET,
                             .sin_port = 0,
                             .sin_addr = source,
                             .sin_zero = {}};
    // No route at all counts as not routed back. The interface is compared before the reference is
    // dropped.
    rtentry* rt = rtalloc1(reinterpret_cast<const sockaddr*>(&sin), 0);
    const bool back = rt && rt->rt_ifp == rcvif;
    if (rt)
        rt_unref(rt);
    return back;
}

// Whether the tunnel takes the packet: its interface is up, its addresses are the tunnel's, and (unless link
// flag 2 is set) the outer source is routed back through the receiving interface.
static bool accepted(gif_softc* sc, mbuf* m, const struct ip& outer)
{
    ifnet* ifp = &sc->gif_if;
    if (!(ifp->if_flags & IFF_UP))
        return false;
    // The variant and its addresses are used only while this reference is held, which lasts to the
    // end of the function.
    const gif_variant_ref held(sc);
    const gif_variant* var = held.var;
    if (!held.configured() || var->gv_psrc->sa_family != AF_INET)
        return false;
    if (!in_tunnel_validate(&outer, as_inet(var->gv_psrc)->sin_addr, as_inet(var->gv_pdst)->sin_addr))
        return false;
    if (ifp->if_flags & IFF_LINK2)
        return true;
    const held_interface rcvif(m->pkthdr.rcvif);
    return rcvif.ifp == nullptr || source_routed_back(outer.ip_src, rcvif.ifp);
}

static void in_gif_input(mbuf* m0, int offset, int protocol, void* arg)
{
    mbuf_chain m(m0);
    auto* sc = static_cast<gif_softc*>(arg);
    ifnet* ifp = &sc->gif_if;
    struct ip outer;
    // A copy is needed because m_adj() below cuts the outer header off, and its bytes need not be
    // contiguous in the chain.
    m_copydata(m, 0, sizeof outer, &outer);
    if (!accepted(sc, m, outer)) {
        ip_statinc(IP_STAT_NOGIF);
        return;
    }
    const uint8_t outer_class = outer.ip_tos;
    const int mode = ecn_mode(ifp);
    m_adj(m, offset);

    int family;
    switch (protocol) {
    case IPPROTO_IPV4: {
        if (m->len < int(sizeof(struct ip)) && !(*m.out() = m_pullup(m.release(), sizeof(struct ip))))
            return;
        if (m_makewritable(m.out(), 0, sizeof(struct ip), MB_DONTWAIT) != 0)
            return;
        ip_ecn_egress_header(mode, outer_class, m->data_as<struct ip>());
        family = AF_INET;
        break;
    }
    case IPPROTO_IPV6: {
        if (m->len < int(sizeof(ip6_hdr)) && !(*m.out() = m_pullup(m.release(), sizeof(ip6_hdr))))
            return;
        if (m_makewritable(m.out(), 0, sizeof(ip6_hdr), MB_DONTWAIT) != 0)
            return;
        uint32_t flow;
        memcpy(&flow, m->data, sizeof flow);
        uint8_t inner_class = class_of_flow(flow);
        ip_ecn_egress(mode, &outer_class, &inner_class);
        // Only the eight class bits change: with the class going from 0x02 to 0x03, 0x60212345
        // becomes 0x60312345, keeping version and flow label.
        flow = htonl((ntohl(flow) & ~(0xffu << IP6_CLASS_SHIFT)) | uint32_t(inner_class) << IP6_CLASS_SHIFT);
        memcpy(m->data, &flow, sizeof flow);
        family = AF_INET6;
        break;
    }
    default:
        ip_statinc(IP_STAT_NOGIF);
        return;
    }
    gif_input(m.release(), family, ifp);
}

static const encapsw in_gif_encapsw = {.input4 = in_gif_input, .input6 = nullptr, .ctlinput6 = nullptr};

// The output routine is installed only after the table has accepted the pair, so a failed attach
// leaves the previous one in place.
int gif_encap_attach(gif_variant* var, int family, encap_entry** cookie, const encapsw* handlers,
                     int (*output)(gif_variant* var, int family, mbuf* m))
{
    if (var->gv_psrc == nullptr || var->gv_pdst == nullptr)
        return EINVAL;
    *cookie = encap_attach_addr(family, -1, var->gv_psrc, var->gv_pdst, nullptr, handlers, var->gv_softc);
    if (*cookie == nullptr)
        return EEXIST;
    var->gv_output = output;
    return 0;
}

// The cookie is cleared only when the table lets the entry go, so a failed detach can be tried
// again. The route caches are emptied in either case, even when nothing was attached and the
// answer is ENOENT.
int gif_encap_detach(gif_variant* var, encap_entry** cookie)
{
    int error = ENOENT;
    if (*cookie) {
        error = encap_detach(*cookie);
        if (error == 0)
            *cookie = nullptr;
    }
    if_tunnel_ro_percpu_rtcache_free(var->gv_softc->gif_ro_percpu);
    return error;
}

int in_gif_attach(gif_variant* var)
{
    return gif_encap_attach(var, AF_INET, &var->gv_encap_cookie4, &in_gif_encapsw, in_gif_output);
}

int in_gif_detach(gif_variant* var) { return gif_encap_detach(var, &var->gv_encap_cookie4); }
