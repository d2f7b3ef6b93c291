// The net.inet tree: IPv4's tunables, the port ranges and algorithm, and the counters of IP, ICMP, IGMP,
// UDP and ARP.
#include "abi/if_arp.h"
#include "abi/igmp.h"
#include "abi/ip_icmp.h"
#include "abi/udp.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"
#include "net/net_stats.h"
#include "net/pktqueue.h"
#include "netinet/icmp_var.h"
#include "netinet/if_inarp.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_var.h"
#include "netinet/udp_var.h"

// Builds the net.inet sysctl tree and holds handlers for the nodes that need more than a variable.
// sysctl_net_inet_setup creates the directories and hangs the leaves on them: plain tunables are
// bound straight to their variables, while nodes that need a check, a lock or a reply made on
// request name a handler. The handlers for single integers copy the current value into a local,
// let sysctl_exchange report it and take in a new one, and on a write check that value or pass it
// to a setter.
extern percpu *ipstat_percpu, *icmpstat_percpu, *udpstat_percpu, *igmpstat_percpu;
extern percpu* arpstat_percpu;
int sysctl_arp_table(const sysctl_request& rq);
extern inpcb_table rawcbtable;
extern int rip_sendspace, rip_recvspace;
extern int portalgo_default, portalgo_default6;
// One bit for each port: 65536 / 32 gives 2048 words, or 8192 bytes, for each family.
extern uint32_t portalgo_reserve[65536 / 32], portalgo_reserve6[65536 / 32];

// The statistics handlers differ just in the per-CPU counters and the number of them that they
// pass on. The count must belong to the same protocol as the counters, since it tells
// netstat_sysctl how many there are.
static int sysctl_ipstat(const sysctl_request& rq) { return netstat_sysctl(ipstat_percpu, IP_NSTATS, rq); }
static int sysctl_icmpstat(const sysctl_request& rq)
{
    return netstat_sysctl(icmpstat_percpu, ICMP_NSTATS, rq);
}
static int sysctl_udpstat(const sysctl_request& rq) { return netstat_sysctl(udpstat_percpu, UDP_NSTATS, rq); }
static int sysctl_igmpstat(const sysctl_request& rq)
{
    return netstat_sysctl(igmpstat_percpu, IGMP_NSTATS, rq);
}
static int sysctl_arpstat(const sysctl_request& rq) { return netstat_sysctl(arpstat_percpu, ARP_NSTATS, rq); }

// The port ranges: each stays within 0-65535 and the low range below IPPORT_RESERVED, and a minimum stays
// below its maximum.
int sysctl_net_inet_ip_ports(const sysctl_request& rq)
{
    // One handler serves four leaves. The node's data pointer is the variable itself, and the
    // comparisons below use its address to tell which limit is being set.
    int* target = static_cast<int*>(rq.node->sysctl_data);
    // The exchange works on a copy, so a value that is refused below never reaches the variable.
    int value = *target;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // The low range has a tighter upper bound: with IPPORT_RESERVED at 1024, lowportmax takes 1023
    // and refuses 1024, while anonportmax may go up to IPPORT_ANONMAX.
    const bool low = target == &lowportmin || target == &lowportmax;
    if (value < 0 || value > IPPORT_ANONMAX || (low && value >= IPPORT_RESERVED))
        return EINVAL;
    // The new value is compared with the other end of its own range, and equal ends pass, which
    // leaves a range of one port. Because the ends are set one at a time, order matters when a
    // range moves: to go from 2000-3000 to 4000-5000, the maximum must be raised first, as a
    // minimum of 4000 is refused while the maximum is still 3000.
    if ((target == &anonportmin && value > anonportmax) || (target == &anonportmax && value < anonportmin) ||
        (target == &lowportmin && value > lowportmax) || (target == &lowportmax && value < lowportmin))
        return EINVAL;
    mutex_guard net(softnet_lock);
    *target = value;
    return 0;
}

// The reply is a fixed string and must name the same algorithms that portalgo_select accepts.
int sysctl_portalgo_available(const sysctl_request& rq) { return sysctl_reply_string(rq, "random_start"); }

// Shared by both families; `selected` is the default index of the one being set. A read leaves it
// alone.
static int portalgo_select(const sysctl_request& rq, int* selected)
{
    // Holds the name that a read reports, and is overwritten by the name that a write brings.
    char name[PORTALGO_NAME_SIZE] = "random_start";
    TRY(sysctl_exchange(rq, name, sizeof name));
    if (!rq.is_write())
        return 0;
    // A write may fill the whole buffer and leave no terminator, and strcmp would then run past
    // its end.
    name[sizeof name - 1] = 0;
    // The match is exact, and the one name accepted stands for index 0.
    if (strcmp(name, "random_start") != 0)
        return EINVAL;
    *selected = 0;
    return 0;
}

int sysctl_portalgo_selected(const sysctl_request& rq) { return portalgo_select(rq, &portalgo_default); }
// The tree below does not use the two handlers with a 6; they serve the same nodes under
// net.inet6.ip6.
int sysctl_portalgo_selected6(const sysctl_request& rq) { return portalgo_select(rq, &portalgo_default6); }

// The bitmap is exchanged in place, without a copy on the stack or a check of its contents: any
// pattern of bits is a valid set of ports.
int sysctl_portalgo_reserve(const sysctl_request& rq)
{
    // Held across the whole transfer, so that code under the same lock does not meet a bitmap that
    // is half old and half new.
    mutex_guard net(softnet_lock);
    return sysctl_exchange(rq, portalgo_reserve, sizeof portalgo_reserve);
}

int sysctl_portalgo_reserve6(const sysctl_request& rq)
{
    mutex_guard net(softnet_lock);
    return sysctl_exchange(rq, portalgo_reserve6, sizeof portalgo_reserve6);
}

static int sysctl_ip_mtudisc_timeout(const sysctl_request& rq)
{
    // Taken before the current value is read and kept until the setter returns, so the value
    // reported and the change belong to one step.
    mutex_guard net(softnet_lock);
    int value = icmp_mtudisc_timeout;
    TRY(sysctl_exchange(rq, &value));
    // A write goes through the setter instead of storing into the variable here, and the setter's
    // result becomes the result of the request.
    return rq.is_write() ? icmp_set_mtudisc_timeout(value) : 0;
}

// Works like sysctl_ip_mtudisc_timeout, with the lifetime of redirect routes and its own setter.
static int sysctl_icmp_redirtimeout(const sysctl_request& rq)
{
    mutex_guard net(softnet_lock);
    int value = icmp_redirtimeout;
    TRY(sysctl_exchange(rq, &value));
    return rq.is_write() ? icmp_set_redirtimeout(value) : 0;
}

static int sysctl_ip_ttl(const sysctl_request& rq)
{
    int value = ip_defttl;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // The header field is one byte, so 256 would wrap to 0 there, and a datagram with a TTL of 0
    // cannot be forwarded. Both are refused before the default changes.
    if (value < 1 || value > IP_MAXTTL)
        return EINVAL;
    ip_defttl = value;
    return 0;
}

// A node is created through the handle of its parent, so a directory has to come before its
// leaves. The numbers form the numeric name that programs may use in place of the text, as in
// CTL_NET, AF_INET, IPPROTO_IP, IPCTL_DEFTTL for net.inet.ip.ttl; changing one breaks those
// programs.
SYSCTL_SETUP(sysctl_net_inet_setup)
{
    const auto inet =
        sysctl_dir(log, {CTL_NET}).node("inet", "PF_INET related settings", {.number = AF_INET});

    const auto ip = inet.node("ip", "IPv4 related settings", {.number = IPPROTO_IP});
    // Nodes made with value() name a variable and no handler, so nothing in this file limits what
    // is written to them. A tunable that needs a range or a lock should be made with computed() or
    // leaf() and a handler, as "ttl" is.
    ip.value("forwarding", "Enable forwarding of INET datagrams", &ipforwarding,
             {.number = IPCTL_FORWARDING, .flags = SYSCTL_F_READWRITE});
    ip.value("redirect", "Enable sending of ICMP redirect messages", &ipsendredirects,
             {.number = IPCTL_SENDREDIRECTS, .flags = SYSCTL_F_READWRITE});
    ip.computed<int>("ttl", "Default TTL for an INET datagram", sysctl_ip_ttl,
                     {.number = IPCTL_DEFTTL, .flags = SYSCTL_F_READWRITE});
    ip.value("maxfragpackets", "Maximum number of fragments to retain", &ip_maxfragpackets,
             {.number = IPCTL_MAXFRAGPACKETS, .flags = SYSCTL_F_READWRITE});
    ip.value("maxfrags", "Maximum number of fragments held for reassembly in all", &ip_maxfrags,
             {.number = IPCTL_MAXFRAGS, .flags = SYSCTL_F_READWRITE});
    ip.value("mtudisc", "Use RFC1191 Path MTU Discovery", &ip_mtudisc,
             {.number = IPCTL_MTUDISC, .flags = SYSCTL_F_READWRITE});
    ip.computed<int>("mtudisctimeout", "Seconds a learned path MTU is kept", sysctl_ip_mtudisc_timeout,
                     {.number = IPCTL_MTUDISCTIMEOUT, .flags = SYSCTL_F_READWRITE});
    ip.value("hostzerobroadcast", "All zeroes address is broadcast address", &ip_hostzeroisbroadcast,
             {.number = IPCTL_HOSTZEROBROADCAST, .flags = SYSCTL_F_READWRITE});
    ip.value("directed-broadcast", "Enable forwarding of broadcast datagrams", &ip_directedbcast,
             {.number = IPCTL_DIRECTEDBCAST, .flags = SYSCTL_F_READWRITE});
    ip.value("allowsrcrt", "Accept source routed INET datagrams", &ip_allowsrcrt,
             {.number = IPCTL_ALLOWSRCRT, .flags = SYSCTL_F_READWRITE});
    ip.value("forwsrcrt", "Forward source routed INET datagrams", &ip_forwsrcrt,
             {.number = IPCTL_FORWSRCRT, .flags = SYSCTL_F_READWRITE});
    ip.value("gifttl", "Default TTL for a gif tunnel datagram", &ip_gif_ttl,
             {.number = IPCTL_GIFTTL, .flags = SYSCTL_F_READWRITE});
    ip.value("checkinterface", "Verify packet arrives on correct interface", &ip_checkinterface,
             {.number = IPCTL_CHECKINTERFACE, .flags = SYSCTL_F_READWRITE});
    ip.value("random_id", "Assign random ip_id values", &ip_do_randomid,
             {.number = IPCTL_RANDOMID, .flags = SYSCTL_F_READWRITE});
    ip.value("do_loopback_cksum", "Perform IP checksum on loopback", &udp_do_loopback_cksum,
             {.number = IPCTL_LOOPBACKCKSUM, .flags = SYSCTL_F_READWRITE});
    // These four use leaf() because their handler needs both the variable's address and its own
    // code. The pointer must be the port variable itself: with another address the handler would
    // skip the low-range and minimum-maximum checks.
    ip.leaf(SYSCTL_TYPE_INT, "anonportmin", "Lowest ephemeral port number to assign", &anonportmin,
            sizeof(int), {IPCTL_ANONPORTMIN, SYSCTL_F_READWRITE, sysctl_net_inet_ip_ports});
    ip.leaf(SYSCTL_TYPE_INT, "anonportmax", "Highest ephemeral port number to assign", &anonportmax,
            sizeof(int), {IPCTL_ANONPORTMAX, SYSCTL_F_READWRITE, sysctl_net_inet_ip_ports});
    ip.leaf(SYSCTL_TYPE_INT, "lowportmin", "Lowest privileged ephemeral port number to assign", &lowportmin,
            sizeof(int), {IPCTL_LOWPORTMIN, SYSCTL_F_READWRITE, sysctl_net_inet_ip_ports});
    ip.leaf(SYSCTL_TYPE_INT, "lowportmax", "Highest privileged ephemeral port number to assign", &lowportmax,
            sizeof(int), {IPCTL_LOWPORTMAX, SYSCTL_F_READWRITE, sysctl_net_inet_ip_ports});
    const auto algo =
        ip.node("anonportalgo", "Port randomization algorithms", {.number = IPCTL_ANONPORTALGO});
    algo.computed<char>("available", "available algorithms", sysctl_portalgo_available,
                        {.number = PORTALGO_AVAILABLE});
    algo.computed<char>("selected", "selected algorithm", sysctl_portalgo_selected,
                        {.number = PORTALGO_SELECTED, .flags = SYSCTL_F_READWRITE});
    // The data is the raw array of words, not text or a single integer, so no value type is given.
    algo.computed("reserve", "bitmap of reserved ports", sysctl_portalgo_reserve,
                  {.number = PORTALGO_RESERVE, .flags = SYSCTL_F_READWRITE});
    ip.computed("stats", "IP statistics", sysctl_ipstat, {.number = IPCTL_STATS});

    const auto icmp = inet.node("icmp", "ICMPv4 related settings", {.number = IPPROTO_ICMP});
    icmp.value("maskrepl", "Respond to ICMP_MASKREQ messages", &icmpmaskrepl,
               {.number = ICMPCTL_MASKREPL, .flags = SYSCTL_F_READWRITE});
    icmp.value("returndatabytes", "Number of bytes to return in an ICMP error message", &icmpreturndatabytes,
               {.number = ICMPCTL_RETURNDATABYTES, .flags = SYSCTL_F_READWRITE});
    icmp.value("errppslimit", "Maximum number of outgoing ICMP error messages per second", &icmperrppslim,
               {.number = ICMPCTL_ERRPPSLIMIT, .flags = SYSCTL_F_READWRITE});
    icmp.value("rediraccept", "Accept ICMP_REDIRECT messages", &icmp_rediraccept,
               {.number = ICMPCTL_REDIRACCEPT, .flags = SYSCTL_F_READWRITE});
    // Computed, unlike its neighbours, because a change has to go through icmp_set_redirtimeout
    // under softnet_lock.
    icmp.computed<int>("redirtimeout", "Lifetime of ICMP_REDIRECT generated routes", sysctl_icmp_redirtimeout,
                       {.number = ICMPCTL_REDIRTIMEOUT, .flags = SYSCTL_F_READWRITE});
    icmp.value("bmcastecho", "Respond to ICMP_ECHO or ICMP_TIMESTAMP to broadcast or multicast",
               &icmpbmcastecho, {.number = ICMPCTL_BMCASTECHO, .flags = SYSCTL_F_READWRITE});
    icmp.computed("stats", "ICMPv4 statistics", sysctl_icmpstat, {.number = ICMPCTL_STATS});

    const auto igmp = inet.node("igmp", "IGMP related settings", {.number = IPPROTO_IGMP});
    igmp.computed("stats", "IGMP statistics", sysctl_igmpstat, {.number = 1});

    const auto udp = inet.node("udp", "UDPv4 related settings", {.number = IPPROTO_UDP});
    udp.value("checksum", "Compute UDP checksums", &udpcksum,
              {.number = UDPCTL_CHECKSUM, .flags = SYSCTL_F_READWRITE});
    udp.value("sendspace", "Default UDP send buffer size", &udp_sendspace,
              {.number = UDPCTL_SENDSPACE, .flags = SYSCTL_F_READWRITE});
    udp.value("recvspace", "Default UDP receive buffer size", &udp_recvspace,
              {.number = UDPCTL_RECVSPACE, .flags = SYSCTL_F_READWRITE});
    udp.value("do_loopback_cksum", "Perform UDP checksum on loopback", &udp_do_loopback_cksum,
              {.number = UDPCTL_LOOPBACKCKSUM, .flags = SYSCTL_F_READWRITE});
    udp.computed("stats", "UDP statistics", sysctl_udpstat, {.number = UDPCTL_STATS});
    // The data pointer is the table to list and the size is 0, as the length of the reply depends
    // on how many blocks exist. The raw list below uses the same handler with rawcbtable.
    udp.leaf(SYSCTL_TYPE_STRUCT, "pcblist", "UDP protocol control block list", &udbtable, 0,
             {UDPCTL_PCBLIST, SYSCTL_F_READONLY, sysctl_inpcblist});

    const auto raw = inet.node("raw", "Raw IPv4 settings", {.number = IPPROTO_RAW});
    raw.value("sendspace", "Default raw send buffer size", &rip_sendspace,
              {.number = RAWCTL_SENDSPACE, .flags = SYSCTL_F_READWRITE});
    raw.value("recvspace", "Default raw receive buffer size", &rip_recvspace,
              {.number = RAWCTL_RECVSPACE, .flags = SYSCTL_F_READWRITE});
    raw.leaf(SYSCTL_TYPE_STRUCT, "pcblist", "Raw IPv4 control block list", &rawcbtable, 0,
             {RAWCTL_PCBLIST, SYSCTL_F_READONLY, sysctl_inpcblist});

    // ARP has no IP protocol number, yet its node sits beside siblings numbered by IPPROTO_*, so
    // INETCTL_ARP must differ from all of theirs.
    const auto arp = inet.node("arp", "Address Resolution Protocol", {.number = INETCTL_ARP});
    arp.value("keep", "Valid ARP entry lifetime in seconds", &arp_reachable,
              {.number = ARPCTL_KEEP, .flags = SYSCTL_F_READWRITE});
    arp.value("log_movements", "log ARP replies from MACs different than the one in the cache",
              &arp_log_movements, {.number = ARPCTL_LOG_MOVED, .flags = SYSCTL_F_READWRITE});
    arp.value("log_wrong_iface", "log ARP packets arriving on the wrong interface", &arp_log_wrong_iface,
              {.number = ARPCTL_LOG_WRONG_IFACE, .flags = SYSCTL_F_READWRITE});
    arp.value("neighborgcthresh", "Maximum number of entries in an interface's ARP table",
              &arp_neighborgcthresh, {.number = ARPCTL_NEIGHBORGCTHRESH, .flags = SYSCTL_F_READWRITE});
    arp.computed("stats", "ARP statistics", sysctl_arpstat, {.number = ARPCTL_STATS});
    // The table is produced by its handler on request, and no write flag is given.
    arp.computed("table", "The IPv4 neighbours of every interface", sysctl_arp_table,
                 {.number = ARPCTL_TABLE});
}
