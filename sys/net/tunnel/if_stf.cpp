// stf: the 6to4 interface (RFC 3056). It carries IPv6 inside IPv4 protocol 41 between sites whose
// prefixes 2002:V4ADDR::/48 are made from their IPv4 addresses, with no configured peer: the outer
// destination comes from the 6to4 destination or next hop, the outer source from the interface's own 6to4
// address. At most one exists.
//
// Locking: the match function, input and output run from the encapsulation table and IPv6 output with no
// interface lock. The own 6to4 address is copied out inside a read section. The single route cache is used
// under sc_ro_lock. The list and the encapsulation handle change under the encapsulation configuration lock.
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "abi/ip6.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/pserialize.h"
#include "lib/endian.h"
#include "lib/list.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "netinet/ip_ecn.h"
#include "netinet/ip_encap.h"
#include "netinet/ip_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"

struct stf_softc {
    ifnet sc_if; // first: the interface and the record share an address
    route sc_ro; // to the last outer destination
    mutex sc_ro_lock;
    encap_entry* encap_cookie;
    list_link<stf_softc> sc_list;
};

constexpr uint8_t IFT_STF = 0xd7;
constexpr uint32_t STF_MTU = 1280;
constexpr uint32_t STF_MTU_MAX = 8192;
constexpr uint8_t STF_TTL = 40;
constexpr int STF_PRIORITY = 32; // of a packet this interface takes
constexpr size_t STF_FAMILY_WORD = sizeof(uint32_t);
constexpr unsigned IP6_CLASS_SHIFT = 20; // the traffic class in the host-order first word
constexpr uint8_t PREFIX_6TO4_HIGH = 0x20, PREFIX_6TO4_LOW = 0x02;
constexpr int EMBEDDED_V4 = 2; // where a 6to4 address holds its IPv4 address

static constinit list<stf_softc, &stf_softc::sc_list> stf_softc_list;

static int stf_clone_create(if_clone* cloner, int unit);
static int stf_clone_destroy(ifnet* ifp);

static if_clone stf_cloner = {
    .ifc_name = "stf",
    .ifc_create = stf_clone_create,
    .ifc_destroy = stf_clone_destroy,
};

static stf_softc* stf_of(ifnet* ifp) { return static_cast<stf_softc*>(ifp->if_softc); }

static bool is_6to4(const in6_addr& a)
{
    return a.s6_addr[0] == PREFIX_6TO4_HIGH && a.s6_addr[1] == PREFIX_6TO4_LOW;
}

static in_addr embedded_v4(const in6_addr& a)
{
    in_addr v4;
    memcpy(&v4, &a.s6_addr[EMBEDDED_V4], sizeof v4);
    return v4;
}

static int ecn_mode(const ifnet* ifp) { return ifp->if_flags & IFF_LINK1 ? ECN_ALLOWED : ECN_NOCARE; }

// 10/8, 172.16/12 and 192.168/16.
static bool isrfc1918addr(in_addr address)
{
    const in_addr_t a = ntohl(address.s_addr);
    return (a & 0xff000000) == 0x0a000000 || (a & 0xfff00000) == 0xac100000 || (a & 0xffff0000) == 0xc0a80000;
}

// The interface's own 6to4 address and its prefix mask, copied inside the read section: the first IPv6
// address of the interface that embeds one of this host's IPv4 addresses.
struct own_6to4 {
    in6_addr addr;
    in6_addr mask;
};

static bool stf_getsrcifa6(ifnet* ifp, own_6to4* out)
{
    pserialize_read_guard reading;
    for (ifaddr* ifa : ifp->if_addrlist) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        const in6_ifaddr* ia6 = ifatoia6(ifa);
        if (!is_6to4(ia6->ia_addr.sin6_addr))
            continue;
        if (in_get_ia(embedded_v4(ia6->ia_addr.sin6_addr)) == nullptr)
            continue;
        out->addr = ia6->ia_addr.sin6_addr;
        out->mask = ia6->ia_prefixmask.sin6_addr;
        return true;
    }
    return false;
}

// 0 to accept an outer IPv4 address, -1 to reject it. With a receiving interface, the address must also be
// routed back through it (unless link flag 2 is set).
static int stf_checkaddr4(stf_softc* sc, in_addr address, ifnet* rcvif)
{
    const in_addr_t a = ntohl(address.s_addr);
    const uint8_t first = uint8_t(a >> 24);
    if (IN_MULTICAST(a))
        return -1;
    if (first == 0 || first == IN_LOOPBACKNET || first == 255)
        return -1;
    if (isrfc1918addr(address) || (a & 0xffff0000) == 0xa9fe0000) // 169.254/16
        return -1;
    {
        pserialize_read_guard reading;
        for (const in_ifaddr* ia : in_ifaddrhead)
            if (ia->ia_ifa.ifa_ifp->if_flags & IFF_BROADCAST &&
                ia->ia_dstaddr.sin_addr.s_addr == address.s_addr)
                return -1;
    }
    if (sc && rcvif && !(sc->sc_if.if_flags & IFF_LINK2)) {
        const sockaddr_in sin = {.sin_len = sizeof(sockaddr_in),
                                 .sin_family = AF_INET,
                                 .sin_port = 0,
                                 .sin_addr = address,
                                 .sin_zero = {}};
        rtentry* rt = rtalloc1(reinterpret_cast<const sockaddr*>(&sin), 0);
        const bool back = rt && rt->rt_ifp == rcvif;
        if (rt)
            rt_unref(rt);
        if (!back)
            return -1;
    }
    return 0;
}

static int stf_checkaddr6(stf_softc* sc, const in6_addr& address, ifnet* rcvif)
{
    if (is_6to4(address))
        return stf_checkaddr4(sc, embedded_v4(address), rcvif);
    // IPv4-compatible (but not :: and ::1) and IPv4-mapped addresses.
    if (in6_bytes_zero(address, 0, 12)) {
        const in_addr_t last = ntohl(embedded_v4(address).s_addr);
        if (last != 0 && last != 1)
            return -1;
    }
    if (IN6_IS_ADDR_V4MAPPED(address) || IN6_IS_ADDR_LINKLOCAL(address) || IN6_IS_ADDR_SITELOCAL(address))
        return -1;
    if (IN6_IS_ADDR_MULTICAST(address) && IPV6_ADDR_MC_SCOPE(address) <= IPV6_ADDR_SCOPE_LINKLOCAL)
        return -1;
    return 0;
}

static int stf_encapcheck(mbuf* m, int, int protocol, void* arg)
{
    auto* sc = static_cast<stf_softc*>(arg);
    if (sc == nullptr)
        return 0;
    ifnet* ifp = &sc->sc_if;
    if (!(ifp->if_flags & IFF_UP) || ifp->if_flags & IFF_LINK0 || protocol != IPPROTO_IPV6)
        return 0;
    struct ip outer;
    m_copydata(m, 0, sizeof outer, &outer);
    if (ip_version(outer) != IPVERSION)
        return 0;
    own_6to4 own;
    if (!stf_getsrcifa6(ifp, &own))
        return 0;
    const in_addr ours = embedded_v4(own.addr);
    if (ours.s_addr != outer.ip_dst.s_addr)
        return 0;
    const in_addr mask = embedded_v4(own.mask);
    if ((ours.s_addr & mask.s_addr) != (outer.ip_src.s_addr & mask.s_addr))
        return 0;
    return STF_PRIORITY;
}

static void in_stf_input(mbuf* m0, int offset, int protocol, void* arg)
{
    mbuf_chain m(m0);
    auto* sc = static_cast<stf_softc*>(arg);
    ifnet* ifp = &sc->sc_if;
    if (protocol != IPPROTO_IPV6 || !(ifp->if_flags & IFF_UP))
        return;
    struct ip outer;
    m_copydata(m, 0, sizeof outer, &outer);
    {
        psref ref;
        ifnet* rcvif = if_get_byindex(m->pkthdr.rcvif, &ref);
        const bool rejected =
            stf_checkaddr4(sc, outer.ip_dst, nullptr) < 0 || stf_checkaddr4(sc, outer.ip_src, rcvif) < 0;
        if (rcvif)
            if_put(rcvif, &ref);
        if (rejected)
            return;
    }
    const uint8_t outer_class = outer.ip_tos;
    m_adj(m, offset);
    if (m->len < int(sizeof(ip6_hdr)) && !(*m.out() = m_pullup(m.release(), sizeof(ip6_hdr))))
        return;
    ip6_hdr inner;
    memcpy(&inner, m->data, sizeof inner);
    {
        psref ref;
        ifnet* rcvif = if_get_byindex(m->pkthdr.rcvif, &ref);
        const bool rejected =
            stf_checkaddr6(sc, inner.ip6_dst, nullptr) < 0 || stf_checkaddr6(sc, inner.ip6_src, rcvif) < 0;
        if (rcvif)
            if_put(rcvif, &ref);
        if (rejected)
            return;
    }
    if (m_makewritable(m.out(), 0, sizeof(ip6_hdr), MB_DONTWAIT) != 0)
        return;
    uint32_t flow;
    memcpy(&flow, m->data, sizeof flow);
    uint8_t inner_class = uint8_t(ntohl(flow) >> IP6_CLASS_SHIFT);
    ip_ecn_egress(ecn_mode(ifp), &outer_class, &inner_class);
    flow = htonl((ntohl(flow) & ~(0xffu << IP6_CLASS_SHIFT)) | uint32_t(inner_class) << IP6_CLASS_SHIFT);
    memcpy(m->data, &flow, sizeof flow);

    m->pkthdr.rcvif = ifp->if_index;
    bpf_mtap_af(ifp, AF_INET6, m, BPF_TAP_IN);
    const int length = m->pkthdr.len;
    spl_guard net(IPL_NET);
    if (!pktq_enqueue(ip6_pktq, m, 0))
        return;
    m.release();
    if_statadd2(ifp, if_ipackets, 1, if_ibytes, uint64_t(length));
}

static int stf_output(ifnet* ifp, mbuf* m0, const sockaddr* dst, const rtentry*)
{
    mbuf_chain m(m0);
    stf_softc* sc = stf_of(ifp);
    if (!(ifp->if_flags & IFF_UP))
        return ENETDOWN;
    const auto failed = [ifp](int error) {
        if_statinc(ifp, if_oerrors);
        return error;
    };
    own_6to4 own;
    if (!stf_getsrcifa6(ifp, &own))
        return failed(ENETDOWN);
    if (m->len < int(sizeof(ip6_hdr)) && !(*m.out() = m_pullup(m.release(), sizeof(ip6_hdr))))
        return failed(ENOBUFS);
    ip6_hdr inner;
    memcpy(&inner, m->data, sizeof inner);
    const uint8_t inner_class = uint8_t(ntohl(inner.ip6_flow) >> IP6_CLASS_SHIFT);

    in_addr outer_dst;
    const auto* next_hop = reinterpret_cast<const sockaddr_in6*>(dst);
    if (is_6to4(inner.ip6_dst))
        outer_dst = embedded_v4(inner.ip6_dst);
    else if (dst->sa_family == AF_INET6 && is_6to4(next_hop->sin6_addr))
        outer_dst = embedded_v4(next_hop->sin6_addr);
    else
        return failed(ENETUNREACH);

    bpf_mtap_af(ifp, AF_INET6, m, BPF_TAP_OUT);
    if (!(*m.out() = mbuf_prepend_fast(m.release(), sizeof(struct ip), MB_DONTWAIT)))
        return failed(ENOBUFS);
    if (m->len < int(sizeof(struct ip)) && !(*m.out() = m_pullup(m.release(), sizeof(struct ip))))
        return failed(ENOBUFS);
    struct ip header = {};
    header.ip_src = embedded_v4(own.addr);
    header.ip_dst = outer_dst;
    header.ip_vhl = ip_make_vhl(sizeof header); // output reads the length from it
    header.ip_p = IPPROTO_IPV6;
    header.ip_ttl = STF_TTL;
    header.ip_len = htons(uint16_t(m->pkthdr.len));
    ip_ecn_ingress(ecn_mode(ifp), &header.ip_tos, &inner_class);
    memcpy(m->data, &header, sizeof header);

    const sockaddr_in outer_sin = {.sin_len = sizeof(sockaddr_in),
                                   .sin_family = AF_INET,
                                   .sin_port = 0,
                                   .sin_addr = outer_dst,
                                   .sin_zero = {}};
    mutex_guard cached(sc->sc_ro_lock);
    rtentry* rt = rtcache_lookup2(&sc->sc_ro, reinterpret_cast<const sockaddr*>(&outer_sin), 1, nullptr);
    if (rt == nullptr)
        return failed(ENETUNREACH);
    if (rt->rt_ifp == ifp) {
        rtcache_unref(rt, &sc->sc_ro);
        rtcache_free(&sc->sc_ro);
        return failed(ENETUNREACH);
    }
    rtcache_unref(rt, &sc->sc_ro);
    if_statadd2(ifp, if_opackets, 1, if_obytes, uint64_t(m->pkthdr.len - int(sizeof(struct ip))));
    return ip_output(m.release(), nullptr, &sc->sc_ro, 0, nullptr, nullptr);
}

static void stf_rtrequest(int, rtentry* rt, const rt_addrinfo*)
{
    if (rt == nullptr)
        return;
    rt->rt_rmx.rmx_mtu = stf_softc_list.empty() ? STF_MTU : stf_softc_list.first()->sc_if.if_mtu;
}

static int stf_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    auto* ifr = static_cast<ifreq*>(data);
    switch (command) {
    case SIOCINITIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            return EAFNOSUPPORT;
        const in6_addr& address = ifatoia6(ifa)->ia_addr.sin6_addr;
        if (!is_6to4(address) || isrfc1918addr(embedded_v4(address)))
            return EINVAL;
        ifa->ifa_rtrequest = stf_rtrequest;
        ifp->if_flags |= IFF_UP;
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        return ifreq_getaddr(command, ifr)->sa_family == AF_INET6 ? 0 : EAFNOSUPPORT;
    case SIOCSIFMTU: {
        const int32_t mtu = ifr->ifr_ifru.ifru_mtu;
        if (mtu < int32_t(STF_MTU) || mtu > int32_t(STF_MTU_MAX))
            return EINVAL;
        const int error = ifioctl_common(ifp, command, data);
        return error == ENETRESET ? 0 : error;
    }
    default:
        return ifioctl_common(ifp, command, data);
    }
}

static const encapsw in_stf_encapsw = {.input4 = in_stf_input, .input6 = nullptr, .ctlinput6 = nullptr};

static int stf_clone_create(if_clone*, int unit)
{
    auto* sc = kmem_new<stf_softc>();
    ifnet* ifp = &sc->sc_if;
    if_initname(ifp, stf_cloner.ifc_name, unit);
    ifp->if_softc = sc;
    if (const int error = encap_lock_enter()) {
        kmem_delete(sc);
        return error;
    }
    if (!stf_softc_list.empty()) {
        encap_lock_exit();
        kmem_delete(sc);
        return EEXIST;
    }
    sc->encap_cookie = encap_attach_func(AF_INET, IPPROTO_IPV6, stf_encapcheck, &in_stf_encapsw, sc);
    encap_lock_exit();
    if (sc->encap_cookie == nullptr) {
        printf("%s: unable to attach encap\n", ifp->if_xname);
        kmem_delete(sc);
        return EIO;
    }
    mutex_init(&sc->sc_ro_lock, MUTEX_DEFAULT, IPL_NONE);
    ifp->if_mtu = STF_MTU;
    ifp->if_ioctl = stf_ioctl;
    ifp->if_output = stf_output;
    ifp->if_type = IFT_STF;
    ifp->if_flags = 0;
    ifp->if_dlt = DLT_NULL;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_NULL, STF_FAMILY_WORD);
    stf_softc_list.push_front(sc);
    return 0;
}

static int stf_clone_destroy(ifnet* ifp)
{
    stf_softc* sc = stf_of(ifp);
    TRY(encap_lock_enter());
    stf_softc_list.remove(sc);
    (void)encap_detach(sc->encap_cookie);
    encap_lock_exit();
    bpf_detach(ifp);
    if_detach(ifp);
    rtcache_free(&sc->sc_ro);
    mutex_destroy(&sc->sc_ro_lock);
    kmem_delete(sc);
    return 0;
}

MODULE(MODULE_CLASS_DRIVER, if_stf, "ip_ecn");

static int if_stf_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        if_clone_attach(&stf_cloner);
        return 0;
    case MODULE_CMD_FINI:
        if (!stf_softc_list.empty())
            return EBUSY;
        if_clone_detach(&stf_cloner);
        return 0;
    default:
        return ENOTTY;
    }
}

// Everything starts with the module.
void stfattach(int) {}
