// IPv4 input: checks, options, delivery to the protocols, and forwarding (RFC 791, RFC 1122, RFC 1812).
#include "abi/if.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/sysctl.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_llatbl.h"
#include "net/net_stats.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "netinet/icmp_var.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

constexpr size_t IP_PKTQ_MAXLEN = 256;

int ip_defttl = IP_DEFTTL;
int ipforwarding = 0;
int ipsendredirects = 1;
int ip_directedbcast = 0;
int ip_forwsrcrt = 0;
int ip_allowsrcrt = 0;
int ip_checkinterface = 0;
int ip_gif_ttl = 30;

pktqueue* ip_pktq;
pfil_head* inet_pfil_hook;
percpu* ipstat_percpu;

// Which protocol switch row takes each protocol number: the raw row for those without one of their own.
static const protosw* ip_protox[IPPROTO_MAX];

void ip_statinc(int counter) { netstat_inc(ipstat_percpu, counter); }
void ip_statadd(int counter, uint64_t amount) { netstat_add(ipstat_percpu, counter, amount); }

static void ipintr(void*);

void ip_init()
{
    const protosw* raw = pffindproto(AF_INET, IPPROTO_RAW, SOCK_RAW);
    KASSERT(raw != nullptr);
    for (auto& row : ip_protox)
        row = raw;
    for (const protosw& row : inetdomain)
        if (row.domain == &inetdomain && row.protocol != 0 && row.protocol != IPPROTO_RAW && row.input)
            ip_protox[row.protocol] = &row;

    lltableinit();
    ipstat_percpu = netstat_alloc(IP_NSTATS);
    ip_pktq = pktq_create(IP_PKTQ_MAXLEN, ipintr, nullptr);
    KASSERT(ip_pktq != nullptr);
    pktq_register_family(AF_INET, ip_pktq);
    if_register_csum_undefer(AF_INET, in_undefer_cksum);
    pktq_sysctl_setup(ip_pktq, sysctl_dir(nullptr, {CTL_NET, AF_INET, IPPROTO_IP}), IPCTL_IFQ);
    inet_pfil_hook = pfil_head_create(PFIL_TYPE_AF, reinterpret_cast<void*>(uintptr_t{AF_INET}));
    ip_reass_init();
    ipflow_init();
}

static void ipintr(void*)
{
    mutex_guard net(softnet_lock);
    while (mbuf* m = pktq_dequeue(ip_pktq)) {
        psref ref;
        ifnet* ifp = if_get_byindex(m->pkthdr.rcvif, &ref);
        if (!ifp) {
            m_freem(m);
            continue;
        }
        ip_input(m, ifp);
        if_put(ifp, &ref);
    }
}

// Is the destination one of ours, as received on `ifp`?
static bool ip_for_us(const struct ip* header, ifnet* ifp, mbuf* m)
{
    const in_addr dst = header->ip_dst;
    if (in_ifaddr* ia = in_get_ia(dst); ia && !(ia->ia4_flags & IN_IFF_DETACHED)) {
        // With the strong model only on the interface that has it, unless that is the loopback.
        if (!ip_checkinterface || ia->ia_ifa.ifa_ifp == ifp || ifp->if_flags & IFF_LOOPBACK)
            return true;
    }
    if (in_broadcast(dst, ifp)) {
        m->flags |= MF_BCAST;
        return true;
    }
    // An interface whose only address is 0.0.0.0 is asking for one, and takes any unicast (RFC 2131).
    if (ifp->if_flags & IFF_BROADCAST) {
        bool unspecified_only = false;
        for (ifaddr* ifa : ifp->if_addrlist) {
            if (ifa->ifa_addr->sa_family != AF_INET)
                continue;
            if (ia_addr_of(ifatoia(ifa)) != 0)
                return false;
            unspecified_only = true;
        }
        return unspecified_only;
    }
    return false;
}

void ip_input(mbuf* m, ifnet* ifp)
{
    ip_statinc(IP_STAT_TOTAL);
    // The link layer leaves the header aligned; loopback, fragments and crafted frames may not.
    if (reinterpret_cast<uintptr_t>(m->data) % alignof(struct ip) != 0) {
        m = m_copyup(m, sizeof(struct ip), 0);
        if (!m) {
            ip_statinc(IP_STAT_TOOSMALL);
            return;
        }
    }
    if (m->len < int(sizeof(struct ip)) && !(m = m_pullup(m, sizeof(struct ip)))) {
        ip_statinc(IP_STAT_TOOSMALL);
        return;
    }
    auto* header = m->data_as<struct ip>();
    if (ip_version(*header) != IPVERSION) {
        ip_statinc(IP_STAT_BADVERS);
        m_freem(m);
        return;
    }
    const size_t header_length = ip_header_length(*header);
    if (header_length < sizeof(struct ip)) {
        ip_statinc(IP_STAT_BADHLEN);
        m_freem(m);
        return;
    }
    if (header_length > size_t(m->len)) {
        if (header_length > size_t(m->pkthdr.len) || !(m = m_pullup(m, header_length))) {
            ip_statinc(IP_STAT_BADHLEN);
            m_freem(m);
            return;
        }
        header = m->data_as<struct ip>();
    }
    // Addresses that no packet may come from, and destinations in 0/8 or the loopback network from outside.
    const in_addr_t source = ntohl(header->ip_src.s_addr), destination = ntohl(header->ip_dst.s_addr);
    if (IN_MULTICAST(source) || source == INADDR_BROADCAST ||
        (!(ifp->if_flags & IFF_LOOPBACK) && ((source >> IN_CLASSA_NSHIFT) == IN_LOOPBACKNET ||
                                             (destination >> IN_CLASSA_NSHIFT) == IN_LOOPBACKNET))) {
        ip_statinc(IP_STAT_BADADDR);
        m_freem(m);
        return;
    }

    // A driver that checked the sum says so; otherwise it is ours to check.
    const uint32_t offloaded = m->pkthdr.csum_flags & (CSUMF_IPv4 | CSUMF_IPv4_BAD);
    if (offloaded == (CSUMF_IPv4 | CSUMF_IPv4_BAD) ||
        (offloaded != CSUMF_IPv4 && in_cksum(m, header_length) != 0)) {
        ip_statinc(IP_STAT_BADSUM);
        m_freem(m);
        return;
    }

    const size_t total = ntohs(header->ip_len);
    if (total < header_length) {
        ip_statinc(IP_STAT_BADLEN);
        m_freem(m);
        return;
    }
    if (size_t(m->pkthdr.len) < total) {
        ip_statinc(IP_STAT_TOOSHORT);
        m_freem(m);
        return;
    }
    if (size_t(m->pkthdr.len) > total)
        m_adj(m, int(total) - m->pkthdr.len); // link-level padding

    if (pfil_run_hooks(inet_pfil_hook, &m, ifp, PFIL_IN) != 0 || !m)
        return;
    header = m->data_as<struct ip>();

    // Options are processed before anything else; a source route may forward the packet from here.
    int source_routed = 0;
    if (header_length > sizeof(struct ip)) {
        if (!ip_dooptions(m))
            return;
        source_routed = m->flags & MF_PROTO1 ? 1 : 0;
        header = m->data_as<struct ip>();
    }

    if (IN_MULTICAST(destination)) {
        m->flags |= MF_MCAST;
        // The all-hosts group is always ours; others when a socket joined them on this interface.
        if (!in_multi_group(header->ip_dst, ifp, 0) && destination != INADDR_ALLHOSTS_GROUP) {
            ip_statinc(IP_STAT_NOTMEMBER);
            m_freem(m);
            return;
        }
    } else if (!ip_for_us(header, ifp, m)) {
        if (!ipforwarding || m->flags & (MF_BCAST | MF_MCAST)) {
            ip_statinc(IP_STAT_CANTFORWARD);
            m_freem(m);
            return;
        }
        ip_forward(m, source_routed, ifp);
        return;
    }

    if (ntohs(header->ip_off) & (IP_MF | IP_OFFMASK)) {
        if (ip_reass_packet(&m) != 0 || !m)
            return;
        header = m->data_as<struct ip>();
    }

    ip_statinc(IP_STAT_DELIVERED);
    const protosw* row = ip_protox[header->ip_p];
    row->input(m, int(ip_header_length(*header)), int(header->ip_p));
}

void ip_slowtimo()
{
    mutex_guard net(softnet_lock);
    ip_reass_slowtimo();
}

void ip_fasttimo() {}

bool softnet_lock_for_drain(bool* taken)
{
    *taken = false;
    if (mutex_owned(softnet_lock))
        return true;
    *taken = mutex_tryenter(softnet_lock);
    return *taken;
}

void ip_drain()
{
    bool taken;
    if (!softnet_lock_for_drain(&taken))
        return;
    ip_reass_drain();
    if (taken)
        mutex_exit(softnet_lock);
}

void ip_drainstub() { ip_drain(); }

// The route cache of forwarding; its generation keeps it honest.
static route ipforward_rt;

void ip_forward(mbuf* m, int srcrt, ifnet* rcvif)
{
    auto* header = m->data_as<struct ip>();
    if (!in_canforward(header->ip_dst) || in_broadcast(header->ip_dst, rcvif)) {
        ip_statinc(IP_STAT_CANTFORWARD);
        m_freem(m);
        return;
    }
    if (header->ip_ttl <= 1) {
        icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0);
        return;
    }

    sockaddr_in dst{};
    dst.sin_len = sizeof dst;
    dst.sin_family = AF_INET;
    dst.sin_addr = header->ip_dst;
    rtentry* rt = rtcache_lookup(&ipforward_rt, reinterpret_cast<const sockaddr*>(&dst));
    if (!rt) {
        ip_statinc(IP_STAT_NOROUTE);
        icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_NET, 0, 0);
        return;
    }

    // Whoever sent it could have sent it to the next hop itself: a redirect tells it so.
    in_addr_t redirect_to = 0;
    if (rt->rt_ifp == rcvif && !(rt->rt_flags & (RTF_DYNAMIC | RTF_MODIFIED)) && ipsendredirects && !srcrt &&
        rt->rt_ifa && rt->rt_ifa->ifa_addr->sa_family == AF_INET) {
        const in_ifaddr* ia = ifatoia(rt->rt_ifa);
        if ((header->ip_src.s_addr & ia->ia_netmask) == ia->ia_net) {
            if (const sockaddr* gateway = rt_gateway_of_family(rt, AF_INET))
                redirect_to = reinterpret_cast<const sockaddr_in*>(gateway)->sin_addr.s_addr;
            else
                redirect_to = header->ip_dst.s_addr;
        }
    }
    rtcache_unref(rt, &ipforward_rt);

    // The start of the packet as it came, for an error about it: a copy of its own, since output changes the
    // header that a shared cluster would show the error too.
    mbuf* copy =
        m_dup(m, 0, min(ntohs(header->ip_len), uint16_t{sizeof(struct ip) + 8 + MAX_IPOPTLEN}), MB_DONTWAIT);
    header->ip_ttl--;

    const int error = ip_output(m, nullptr, &ipforward_rt,
                                IP_FORWARDING | (ip_directedbcast ? IP_ALLOWBROADCAST : 0), nullptr, nullptr);
    if (error == 0) {
        ip_statinc(IP_STAT_FORWARD);
        if (redirect_to && copy) {
            ip_statinc(IP_STAT_REDIRECTSENT);
            icmp_error(copy, ICMP_REDIRECT, ICMP_REDIRECT_HOST, redirect_to, 0);
        } else
            m_freem(copy);
        return;
    }
    ip_statinc(IP_STAT_CANTFORWARD);
    if (!copy)
        return;
    switch (error) {
    case EMSGSIZE: {
        unsigned mtu = 0;
        if (rtentry* out = rtcache_validate(&ipforward_rt)) {
            mtu = out->rt_rmx.rmx_mtu ? out->rt_rmx.rmx_mtu : out->rt_ifp->if_mtu;
            rtcache_unref(out, &ipforward_rt);
        }
        icmp_error(copy, ICMP_UNREACH, ICMP_UNREACH_NEEDFRAG, 0, int(mtu));
        return;
    }
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        icmp_error(copy, ICMP_UNREACH, ICMP_UNREACH_HOST, 0, 0);
        return;
    default:
        m_freem(copy); // out of buffers: the sender's own timers will tell it
        return;
    }
}
