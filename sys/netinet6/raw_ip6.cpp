// Raw IPv6 input. Raw sockets of this family cannot be opened yet, so every packet that reaches here finds
// no socket: it is answered as a next header nobody handles, unless it says that nothing follows.
#include "netinet6/raw_ip6.h"

#include "abi/icmp6.h"
#include "arch/mips/intr.h"
#include "kern/socket/mbuf.h"
#include "kern/sysctl/sysctl.h"
#include "net/if.h"
#include "net/net_stats.h"
#include "netinet6/icmp6_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"

static percpu* rip6stat_percpu;

static void rip6_statinc(int counter) { netstat_inc(rip6stat_percpu, counter); }

static int sysctl_rip6stat(const sysctl_request& rq)
{
    return netstat_sysctl(rip6stat_percpu, RIP6_NSTATS, rq);
}

void rip6_init()
{
    rip6stat_percpu = netstat_alloc(RIP6_NSTATS);
    const auto inet6 =
        sysctl_dir(nullptr, {CTL_NET}).node("inet6", "PF_INET6 related settings", {.number = AF_INET6});
    const auto raw6 = inet6.node("raw6", "Raw IPv6 settings", {.number = IPPROTO_RAW});
    raw6.computed("stats", "Raw IPv6 statistics", sysctl_rip6stat, {.number = RAW6CTL_STATS});
}

int rip6_input(mbuf** mp, int* offset, int protocol)
{
    mbuf* m = *mp;
    *mp = nullptr;
    rip6_statinc(RIP6_STAT_IPACKETS);
    rip6_statinc(RIP6_STAT_NOSOCK);
    if (m->flags & MF_MCAST)
        rip6_statinc(RIP6_STAT_NOSOCKMCAST);
    if (protocol == IPPROTO_NONE)
        m_freem(m);
    else {
        psref ref;
        if (ifnet* ifp = if_get_byindex(m->pkthdr.rcvif, &ref)) {
            in6_ifstat_inc(ifp, IFS6_IN_PROTOUNKNOWN);
            if_put(ifp, &ref);
        }
        icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER, ip6_get_prevhdr(m, *offset));
    }
    ip6_statadd(IP6_STAT_DELIVERED, uint64_t(-1));
    return IPPROTO_DONE;
}

// No raw socket exists to be told of errors.
void rip6_ctlinput(int, const sockaddr*, void*) {}
