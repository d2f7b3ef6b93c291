// The family's tunables and their net.inet6.ip6 tree.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/sysctl.h"
#include "net/net_stats.h"
#include "net/pktqueue.h"
#include "netinet/in_pcb.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"

// Holds the defaults of the IPv6 settings and publishes them as a sysctl tree. The rest of the
// family reads these integers directly, so a written value takes effect at the next read. Most
// nodes are bound straight to their variable; the four port bounds go through a handler that
// checks a new value against its partner first. Statistics and the port-selection entries are
// produced by handlers when asked for.
int ip6_forwarding = 0;
int ip6_sendredirects = 1;
int ip6_defhlim = IPV6_DEFHLIM;
int ip6_defmcasthlim = IPV6_DEFAULT_MULTICAST_HOPS;
// Bounds on reassembly; the current counts are published beside them as nfragpackets and nfrags.
int ip6_maxfragpackets = 200;
int ip6_maxfrags = 200;
int ip6_keepfaith = 0;
// In seconds, as is ip6_log_time, which it is measured against.
int ip6_log_interval = 5;
int ip6_hdrnestlimit = 15;
int ip6_dad_count = 1;
int ip6_auto_flowlabel = 1;
int ip6_use_deprecated = 1;
int ip6_v6only = 1;
// The four port bounds form two pairs. sysctl_ip6_ports() recognises them by address, so a bound
// added here needs its own tests there.
int ip6_anonportmin = IPPORT_ANONMIN;
int ip6_anonportmax = IPPORT_ANONMAX;
int ip6_lowportmin = IPPORT_RESERVEDMIN;
int ip6_lowportmax = IPPORT_RESERVEDMAX;
int ip6_auto_linklocal = 1;
int ip6_prefer_tempaddr = 0;
int ip6_use_defzone = 0;
int ip6_mcast_pmtu = 0;
int ip6_neighborgcthresh = 2048;
int ip6_maxdynroutes = 4096;
int ip6_param_rt_msg = 1;
// Neither this nor the hash size below gets a node in ip6_sysctl_setup().
int ip6_maxflows = 256;
int ip6_hashsize = 64;

static constexpr char vuro_version[] = "Zorvik-current";

int sysctl_net_inet6_addrctlpolicy(const sysctl_request& rq);

static int sysctl_net_inet6_ip6_stats(const sysctl_request& rq)
{
    // The counters are kept per CPU; the helper gathers them into one array of IP6_NSTATS entries
    // for the reader.
    return netstat_sysctl(ip6stat_percpu, IP6_NSTATS, rq);
}

// The port ranges: each within 0-65535, the low one below IPPORT_RESERVED, a minimum below its maximum.
static int sysctl_ip6_ports(const sysctl_request& rq)
{
    // One handler serves four nodes: the node's data pointer tells which bound is meant.
    int* target = static_cast<int*>(rq.node->sysctl_data);
    // The exchange works on a copy, so a value that fails a check below never reaches the
    // variable.
    int value = *target;
    TRY(sysctl_exchange(rq, &value));
    // A plain read is finished once the old value has been handed out.
    if (!rq.is_write())
        return 0;
    const bool low = target == &ip6_lowportmin || target == &ip6_lowportmax;
    // The low range must stay under IPPORT_RESERVED: with that at 1024, 1023 is accepted for a low
    // bound and 1024 gives EINVAL.
    if (value < 0 || value > IPPORT_ANONMAX || (low && value >= IPPORT_RESERVED))
        return EINVAL;
    // Each bound is compared with its partner's present value; equal bounds pass and leave a range
    // of one port. To move a range from 50000-51000 up to 52000-53000, the maximum must be written
    // first, because a minimum of 52000 is refused while the maximum is still 51000.
    if ((target == &ip6_anonportmin && value > ip6_anonportmax) ||
        (target == &ip6_anonportmax && value < ip6_anonportmin) ||
        (target == &ip6_lowportmin && value > ip6_lowportmax) ||
        (target == &ip6_lowportmax && value < ip6_lowportmin))
        return EINVAL;
    // Input and output run with softnet_lock held, so the bound does not change under a packet
    // being handled.
    mutex_guard net(softnet_lock);
    *target = value;
    return 0;
}

void ip6_sysctl_setup()
{
    // in6_sysctl_multicast_setup() asks for this same node with the same number and text; keep the
    // two alike.
    const auto inet6 =
        sysctl_dir(nullptr, {CTL_NET}).node("inet6", "PF_INET6 related settings", {.number = AF_INET6});
    const auto ip6 = inet6.node("ip6", "IPv6 related settings", {.number = IPPROTO_IPV6});
    // Nodes registered without this flag can be read but not written.
    constexpr uint32_t RW = SYSCTL_F_READWRITE;
    // The value nodes name no handler here, so nothing in this file checks the range of what is
    // written to them.
    ip6.value("forwarding", "Enable forwarding of INET6 datagrams", &ip6_forwarding,
              {.number = IPV6CTL_FORWARDING, .flags = RW});
    ip6.value("redirect", "Enable sending of ICMPv6 redirect messages", &ip6_sendredirects,
              {.number = IPV6CTL_SENDREDIRECTS, .flags = RW});
    ip6.value("hlim", "Hop limit for an INET6 datagram", &ip6_defhlim,
              {.number = IPV6CTL_DEFHLIM, .flags = RW});
    ip6.value("maxfragpackets", "Maximum number of fragments to buffer for reassembly", &ip6_maxfragpackets,
              {.number = IPV6CTL_MAXFRAGPACKETS, .flags = RW});
    // Takes the queue pointer as it is now, so the input queue must exist before this function
    // runs.
    pktq_sysctl_setup(ip6_pktq, ip6, IPV6CTL_IFQ);
    ip6.value("keepfaith", "Activate faith interface", &ip6_keepfaith,
              {.number = IPV6CTL_KEEPFAITH, .flags = RW});
    ip6.value("log_interval", "Minimum interval between logging unroutable packets", &ip6_log_interval,
              {.number = IPV6CTL_LOG_INTERVAL, .flags = RW});
    ip6.value("hdrnestlimit", "Maximum number of nested IPv6 headers", &ip6_hdrnestlimit,
              {.number = IPV6CTL_HDRNESTLIMIT, .flags = RW});
    ip6.value("dad_count", "Number of Duplicate Address Detection probes to send", &ip6_dad_count,
              {.number = IPV6CTL_DAD_COUNT, .flags = RW});
    ip6.value("auto_flowlabel", "Assign random IPv6 flow labels", &ip6_auto_flowlabel,
              {.number = IPV6CTL_AUTO_FLOWLABEL, .flags = RW});
    ip6.value("defmcasthlim", "Default multicast hop limit", &ip6_defmcasthlim,
              {.number = IPV6CTL_DEFMCASTHLIM, .flags = RW});
    ip6.string("vuro_version", "VURO Version", vuro_version, 0, {.number = IPV6CTL_VURO_VERSION});
    ip6.value("use_deprecated", "Allow use of deprecated addresses as source addresses", &ip6_use_deprecated,
              {.number = IPV6CTL_USE_DEPRECATED, .flags = RW});
    ip6.value("v6only", "Disallow PF_INET6 sockets from connecting to PF_INET sockets", &ip6_v6only,
              {.number = IPV6CTL_V6ONLY, .flags = RW});
    // The ports use leaf() because they need sysctl_ip6_ports() in front of the variable; a plain
    // value node would skip the checks between minimum and maximum.
    ip6.leaf(SYSCTL_TYPE_INT, "anonportmin", "Lowest ephemeral port number to assign", &ip6_anonportmin,
             sizeof(int), {IPV6CTL_ANONPORTMIN, RW, sysctl_ip6_ports});
    ip6.leaf(SYSCTL_TYPE_INT, "anonportmax", "Highest ephemeral port number to assign", &ip6_anonportmax,
             sizeof(int), {IPV6CTL_ANONPORTMAX, RW, sysctl_ip6_ports});
    ip6.leaf(SYSCTL_TYPE_INT, "lowportmin", "Lowest privileged ephemeral port number to assign",
             &ip6_lowportmin, sizeof(int), {IPV6CTL_LOWPORTMIN, RW, sysctl_ip6_ports});
    ip6.leaf(SYSCTL_TYPE_INT, "lowportmax", "Highest privileged ephemeral port number to assign",
             &ip6_lowportmax, sizeof(int), {IPV6CTL_LOWPORTMAX, RW, sysctl_ip6_ports});
    ip6.value("auto_linklocal",
              "Default value of per-interface flag for adding an IPv6 link-local address to interfaces when "
              "attached",
              &ip6_auto_linklocal, {.number = IPV6CTL_AUTO_LINKLOCAL, .flags = RW});
    ip6.computed("addctlpolicy", "Return the current address control policy", sysctl_net_inet6_addrctlpolicy,
                 {.number = IPV6CTL_ADDRCTLPOLICY});
    // No fixed number is given for this node, nor for a few below; programs should find them by
    // name.
    ip6.value("prefer_tempaddr", "Prefer temporary address as source address", &ip6_prefer_tempaddr,
              {.flags = RW});
    ip6.value("maxfrags", "Maximum fragments in reassembly queue", &ip6_maxfrags,
              {.number = IPV6CTL_MAXFRAGS, .flags = RW});
    // Read-only, as is the next: these are reassembly's own running counts, and a write from
    // outside would put them out of step with the queues.
    ip6.value("nfragpackets", "Number of packets held for reassembly", &frag6_nfragpackets);
    ip6.value("nfrags", "Number of fragments held for reassembly", &frag6_nfrags);
    ip6.computed("stats", "IPv6 statistics", sysctl_net_inet6_ip6_stats, {.number = IPV6CTL_STATS});
    ip6.value("use_defaultzone", "Whether to use the default scope zones", &ip6_use_defzone,
              {.number = IPV6CTL_USE_DEFAULTZONE, .flags = RW});
    ip6.value("mcast_pmtu", "Enable pMTU discovery for multicast packet", &ip6_mcast_pmtu, {.flags = RW});
    const auto algo = ip6.node("anonportalgo", "Anonymous port algorithm selection (RFC 6056)");
    // The entries typed char exchange text, the names of algorithms; the reserve entry below
    // carries a bitmap.
    algo.computed<char>("available", "available algorithms", sysctl_portalgo_available,
                        {.number = PORTALGO_AVAILABLE});
    algo.computed<char>("selected", "selected algorithm", sysctl_portalgo_selected6,
                        {.number = PORTALGO_SELECTED, .flags = RW});
    algo.computed("reserve", "bitmap of reserved ports", sysctl_portalgo_reserve6,
                  {.number = PORTALGO_RESERVE, .flags = RW});
    ip6.value("neighborgcthresh", "Maximum number of entries in neighbor cache", &ip6_neighborgcthresh,
              {.flags = RW});
    ip6.value("maxdynroutes", "Maximum number of routes created via redirect", &ip6_maxdynroutes,
              {.flags = RW});
    ip6.value("param_rt_msg", "How to send parameter changing routing message", &ip6_param_rt_msg,
              {.flags = RW});
}
