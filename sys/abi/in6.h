// The Internet version 6 family: addresses, socket addresses, IPv6-level socket options, the address,
// neighbour and policy requests, and the net.inet6 sysctl names.
//
// Addresses and ports are in network byte order. An in6_addr is 16 bytes with no alignment of its own: read
// and compare it bytewise, or copy it into an aligned local first. Programs see a link-scoped address's zone
// only in sin6_scope_id; bytes 2 and 3 of such an address are zero whenever it crosses this boundary.
#pragma once

#include "abi/if.h"
#include "abi/in.h"
#include "abi/ioctl.h"
#include "abi/socket.h"
#include "abi/types.h"

struct in6_addr {
    uint8_t s6_addr[16];
};
static_assert(sizeof(in6_addr) == 16 && alignof(in6_addr) == 1);

struct sockaddr_in6 {
    uint8_t sin6_len;
    uint8_t sin6_family;
    in_port_t sin6_port;
    uint32_t sin6_flowinfo; // traffic class and flow label, network order
    in6_addr sin6_addr;
    uint32_t sin6_scope_id; // the zone: an interface index for link- and interface-local addresses
};
static_assert(sizeof(sockaddr_in6) == 28);
static_assert(offsetof(sockaddr_in6, sin6_addr) == 8 && offsetof(sockaddr_in6, sin6_scope_id) == 24);

inline constexpr size_t INET6_ADDRSTRLEN = 46;

inline constexpr in6_addr IN6ADDR_ANY_INIT{};
inline constexpr in6_addr IN6ADDR_LOOPBACK_INIT{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr in6_addr IN6ADDR_LINKLOCAL_ALLNODES_INIT{
    {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr in6_addr IN6ADDR_LINKLOCAL_ALLROUTERS_INIT{
    {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
inline constexpr in6_addr IN6ADDR_NODELOCAL_ALLNODES_INIT{
    {0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// Kinds of address, by their leading bytes.
constexpr bool in6_bytes_zero(const in6_addr& a, int from, int to)
{
    for (int i = from; i < to; i++)
        if (a.s6_addr[i] != 0)
            return false;
    return true;
}
constexpr bool IN6_IS_ADDR_UNSPECIFIED(const in6_addr& a) { return in6_bytes_zero(a, 0, 16); }
constexpr bool IN6_IS_ADDR_LOOPBACK(const in6_addr& a)
{
    return in6_bytes_zero(a, 0, 15) && a.s6_addr[15] == 1;
}
constexpr bool IN6_IS_ADDR_V4MAPPED(const in6_addr& a)
{
    return in6_bytes_zero(a, 0, 10) && a.s6_addr[10] == 0xff && a.s6_addr[11] == 0xff;
}
// The first 96 bits zero and the last 32 neither 0 nor 1.
constexpr bool IN6_IS_ADDR_V4COMPAT(const in6_addr& a)
{
    return in6_bytes_zero(a, 0, 12) && !(in6_bytes_zero(a, 12, 15) && a.s6_addr[15] <= 1);
}
constexpr bool IN6_IS_ADDR_LINKLOCAL(const in6_addr& a)
{
    return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}
constexpr bool IN6_IS_ADDR_SITELOCAL(const in6_addr& a)
{
    return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0xc0;
}
constexpr bool IN6_IS_ADDR_MULTICAST(const in6_addr& a) { return a.s6_addr[0] == 0xff; }

// The scope field of a group address (the low four bits of its second byte).
inline constexpr int IPV6_ADDR_SCOPE_NODELOCAL = 0x01; // interface-local
inline constexpr int IPV6_ADDR_SCOPE_INTFACELOCAL = 0x01;
inline constexpr int IPV6_ADDR_SCOPE_LINKLOCAL = 0x02;
inline constexpr int IPV6_ADDR_SCOPE_SITELOCAL = 0x05;
inline constexpr int IPV6_ADDR_SCOPE_ORGLOCAL = 0x08;
inline constexpr int IPV6_ADDR_SCOPE_GLOBAL = 0x0e;
constexpr int IPV6_ADDR_MC_SCOPE(const in6_addr& a) { return a.s6_addr[1] & 0x0f; }
constexpr bool IN6_IS_ADDR_MC_INTFACELOCAL(const in6_addr& a)
{
    return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_INTFACELOCAL;
}
constexpr bool IN6_IS_ADDR_MC_LINKLOCAL(const in6_addr& a)
{
    return IN6_IS_ADDR_MULTICAST(a) && IPV6_ADDR_MC_SCOPE(a) == IPV6_ADDR_SCOPE_LINKLOCAL;
}
constexpr bool IN6_ARE_ADDR_EQUAL(const in6_addr& a, const in6_addr& b)
{
    for (int i = 0; i < 16; i++)
        if (a.s6_addr[i] != b.s6_addr[i])
            return false;
    return true;
}

// Options at level IPPROTO_IPV6. The numbers below 26 that are marked old are the earlier interface's, kept
// for programs that use it; a socket that has used one refuses the newer receive options.
inline constexpr int IPV6_SOCKOPT_RESERVED1 = 3;
inline constexpr int IPV6_UNICAST_HOPS = 4;    // int, -1..255
inline constexpr int IPV6_MULTICAST_IF = 9;    // unsigned: interface index
inline constexpr int IPV6_MULTICAST_HOPS = 10; // int, -1..255
inline constexpr int IPV6_MULTICAST_LOOP = 11; // unsigned, 0 or 1
inline constexpr int IPV6_JOIN_GROUP = 12;     // ipv6_mreq
inline constexpr int IPV6_LEAVE_GROUP = 13;    // ipv6_mreq
inline constexpr int IPV6_PORTRANGE = 14;      // int: IPV6_PORTRANGE_*
inline constexpr int ICMP6_FILTER = 18;        // icmp6_filter, at level IPPROTO_ICMPV6
inline constexpr int IPV6_PORTALGO = 17;       // int
inline constexpr int IPV6_2292PKTINFO = 19;    // old
inline constexpr int IPV6_2292HOPLIMIT = 20;   // old
inline constexpr int IPV6_2292NEXTHOP = 21;    // old
inline constexpr int IPV6_2292HOPOPTS = 22;    // old
inline constexpr int IPV6_2292DSTOPTS = 23;    // old
inline constexpr int IPV6_2292RTHDR = 24;      // old
inline constexpr int IPV6_2292PKTOPTIONS = 25; // old: sticky options as a buffer of control messages
inline constexpr int IPV6_CHECKSUM = 26;       // int: offset of the checksum in a raw socket's payload
inline constexpr int IPV6_V6ONLY = 27;         // int
inline constexpr int IPV6_FAITH = 29;          // int
inline constexpr int IPV6_RTHDRDSTOPTS = 35;   // destination options header before a routing header
inline constexpr int IPV6_RECVPKTINFO = 36;
inline constexpr int IPV6_RECVHOPLIMIT = 37;
inline constexpr int IPV6_RECVRTHDR = 38;
inline constexpr int IPV6_RECVHOPOPTS = 39;
inline constexpr int IPV6_RECVDSTOPTS = 40;
inline constexpr int IPV6_RECVRTHDRDSTOPTS = 41;
inline constexpr int IPV6_USE_MIN_MTU = 42; // int, -1 (for groups only), 0 or 1
inline constexpr int IPV6_RECVPATHMTU = 43;
inline constexpr int IPV6_PATHMTU = 44;  // ip6_mtuinfo, read only; also the control message of RECVPATHMTU
inline constexpr int IPV6_PKTINFO = 46;  // in6_pktinfo, as an option and a control message
inline constexpr int IPV6_HOPLIMIT = 47; // int, a control message only
inline constexpr int IPV6_NEXTHOP = 48;  // sockaddr_in6
inline constexpr int IPV6_HOPOPTS = 49;
inline constexpr int IPV6_DSTOPTS = 50;
inline constexpr int IPV6_RTHDR = 51;
inline constexpr int IPV6_RECVTCLASS = 57;
inline constexpr int IPV6_OTCLASS = 58;         // one byte, set only
inline constexpr int IPV6_TCLASS = 61;          // int, -1..255
inline constexpr int IPV6_DONTFRAG = 62;        // int
inline constexpr int IPV6_PREFER_TEMPADDR = 63; // int, -1..1
inline constexpr int IPV6_BINDANY = 64;         // int

inline constexpr int IPV6_PORTRANGE_DEFAULT = 0;
inline constexpr int IPV6_PORTRANGE_HIGH = 1;
inline constexpr int IPV6_PORTRANGE_LOW = 2;

inline constexpr int IPV6_DEFAULT_MULTICAST_HOPS = 1;
inline constexpr int IPV6_DEFAULT_MULTICAST_LOOP = 1;

// A group to join or leave on an interface; index 0 lets the routing table choose.
struct ipv6_mreq {
    in6_addr ipv6mr_multiaddr;
    uint32_t ipv6mr_interface;
};
static_assert(sizeof(ipv6_mreq) == 20);

// The source and interface of one send, or the destination and arriving interface of one datagram.
struct in6_pktinfo {
    in6_addr ipi6_addr;
    uint32_t ipi6_ifindex;
};
static_assert(sizeof(in6_pktinfo) == 20);

struct ip6_mtuinfo {
    sockaddr_in6 ip6m_addr;
    uint32_t ip6m_mtu;
};
static_assert(sizeof(ip6_mtuinfo) == 32);

// The types a raw ICMPv6 socket takes: bit T of the 256 set means type T is delivered.
struct icmp6_filter {
    uint32_t icmp6_filt[8];
};
static_assert(sizeof(icmp6_filter) == 32);
constexpr bool ICMP6_FILTER_WILLPASS(int type, const icmp6_filter& f)
{
    return (f.icmp6_filt[type >> 5] & (uint32_t{1} << (type & 31))) != 0;
}
constexpr void ICMP6_FILTER_SETPASS(int type, icmp6_filter& f)
{
    f.icmp6_filt[type >> 5] |= uint32_t{1} << (type & 31);
}
constexpr void ICMP6_FILTER_SETBLOCK(int type, icmp6_filter& f)
{
    f.icmp6_filt[type >> 5] &= ~(uint32_t{1} << (type & 31));
}
constexpr void ICMP6_FILTER_SETPASSALL(icmp6_filter& f)
{
    for (auto& word : f.icmp6_filt)
        word = ~uint32_t{0};
}
constexpr void ICMP6_FILTER_SETBLOCKALL(icmp6_filter& f)
{
    for (auto& word : f.icmp6_filt)
        word = 0;
}

// Flags of an interface address.
inline constexpr uint32_t IN6_IFF_ANYCAST = 0x01;
inline constexpr uint32_t IN6_IFF_TENTATIVE = 0x02;  // duplicate address detection not finished
inline constexpr uint32_t IN6_IFF_DUPLICATED = 0x04; // another node uses it
inline constexpr uint32_t IN6_IFF_DETACHED = 0x08;   // the link is down
inline constexpr uint32_t IN6_IFF_DEPRECATED = 0x10; // its preferred lifetime is over
inline constexpr uint32_t IN6_IFF_NODAD = 0x20;      // an add request's: skip duplicate address detection
inline constexpr uint32_t IN6_IFF_AUTOCONF = 0x40;
inline constexpr uint32_t IN6_IFF_TEMPORARY = 0x80;
inline constexpr uint32_t IN6_IFF_NOTREADY = IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED;

inline constexpr uint32_t ND6_INFINITE_LIFETIME = 0xffffffff;

// Lifetimes. In requests the two times are wall-clock seconds, 0 for never.
struct in6_addrlifetime {
    int64_t ia6t_expire;
    int64_t ia6t_preferred;
    uint32_t ia6t_vltime; // seconds, ND6_INFINITE_LIFETIME for ever
    uint32_t ia6t_pltime;
};
static_assert(sizeof(in6_addrlifetime) == 24);

// The earlier form, with 32-bit times; the kernel widens it.
struct in6_addrlifetime_old {
    int32_t ia6t_expire;
    int32_t ia6t_preferred;
    uint32_t ia6t_vltime;
    uint32_t ia6t_pltime;
};
static_assert(sizeof(in6_addrlifetime_old) == 16);

// Add or change an address. The mask's address bytes hold the prefix mask; its family may be 0.
template <typename Lifetime>
struct in6_addr_request_form {
    char ifra_name[IFNAMSIZ];
    sockaddr_in6 ifra_addr;
    sockaddr_in6 ifra_dstaddr; // the peer of a point-to-point link, length 0 when none
    sockaddr_in6 ifra_prefixmask;
    uint32_t ifra_flags;
    Lifetime ifra_lifetime;
};
using in6_addr_request = in6_addr_request_form<in6_addrlifetime>;
using in6_addr_request_old = in6_addr_request_form<in6_addrlifetime_old>;
static_assert(sizeof(in6_addr_request) == 128 && offsetof(in6_addr_request, ifra_flags) == 100);
static_assert(offsetof(in6_addr_request, ifra_lifetime) == 104);
static_assert(sizeof(in6_addr_request_old) == 120);

// The per-interface IPv6 counters, in this order.
namespace ifs6 {
enum index : unsigned {
    in_receive,
    in_header_errors,
    in_too_big,
    in_no_route,
    in_address_errors,
    in_no_consumer,
    in_truncated,
    in_discards,
    in_delivered,
    out_forwarded,
    out_requests,
    out_discards,
    out_frag_ok,
    out_frag_fail,
    out_frag_created,
    reass_required,
    reass_ok,
    reass_fail,
    in_multicast,
    out_multicast,
};
} // namespace ifs6
inline constexpr unsigned IFS6_NCOUNTERS = ifs6::out_multicast + 1;
struct in6_ifstat {
    uint64_t counters[IFS6_NCOUNTERS];
};
static_assert(sizeof(in6_ifstat) == 160);

// The per-interface ICMPv6 counters, in this order.
enum icmp6_ifstat_index : unsigned {
    IFS6_ICMP_IN_MSG,
    IFS6_ICMP_IN_ERROR,
    IFS6_ICMP_IN_DSTUNREACH,
    IFS6_ICMP_IN_ADMINPROHIB,
    IFS6_ICMP_IN_TIMEEXCEED,
    IFS6_ICMP_IN_PARAMPROB,
    IFS6_ICMP_IN_PKTTOOBIG,
    IFS6_ICMP_IN_ECHO,
    IFS6_ICMP_IN_ECHOREPLY,
    IFS6_ICMP_IN_ROUTERSOLICIT,
    IFS6_ICMP_IN_ROUTERADVERT,
    IFS6_ICMP_IN_NEIGHBORSOLICIT,
    IFS6_ICMP_IN_NEIGHBORADVERT,
    IFS6_ICMP_IN_REDIRECT,
    IFS6_ICMP_IN_MLDQUERY,
    IFS6_ICMP_IN_MLDREPORT,
    IFS6_ICMP_IN_MLDDONE,
    IFS6_ICMP_OUT_MSG,
    IFS6_ICMP_OUT_ERROR,
    IFS6_ICMP_OUT_DSTUNREACH,
    IFS6_ICMP_OUT_ADMINPROHIB,
    IFS6_ICMP_OUT_TIMEEXCEED,
    IFS6_ICMP_OUT_PARAMPROB,
    IFS6_ICMP_OUT_PKTTOOBIG,
    IFS6_ICMP_OUT_ECHO,
    IFS6_ICMP_OUT_ECHOREPLY,
    IFS6_ICMP_OUT_ROUTERSOLICIT,
    IFS6_ICMP_OUT_ROUTERADVERT,
    IFS6_ICMP_OUT_NEIGHBORSOLICIT,
    IFS6_ICMP_OUT_NEIGHBORADVERT,
    IFS6_ICMP_OUT_REDIRECT,
    IFS6_ICMP_OUT_MLDQUERY,
    IFS6_ICMP_OUT_MLDREPORT,
    IFS6_ICMP_OUT_MLDDONE,
    IFS6_ICMP_NCOUNTERS
};
struct icmp6_if_counters {
    uint64_t counters[IFS6_ICMP_NCOUNTERS];
};
static_assert(sizeof(icmp6_if_counters) == 272);

// One address, or one fact about it, of the named interface.
struct in6_if_request {
    char ifr_name[IFNAMSIZ];
    union {
        sockaddr_in6 ifru_addr;
        sockaddr_in6 ifru_dstaddr;
        uint32_t ifru_flags6;
        in6_addrlifetime ifru_lifetime;
        in6_ifstat ifru_stat;
        icmp6_if_counters ifru_icmp6stat;
    } ifr_ifru;
};
static_assert(sizeof(in6_if_request) == 288 && offsetof(in6_if_request, ifr_ifru) == 16);

// In laddr_request.flags: the address names a prefix, whose low 64 bits come from the link-local address.
inline constexpr uint32_t IFLR_PREFIX = 0x8000;

// An address-selection policy: addresses under the prefix get this precedence and label.
struct in6_addr_policy {
    sockaddr_in6 addr;
    sockaddr_in6 addrmask;
    int32_t preced;
    int32_t label; // -1: none
    uint64_t use;  // lookups it won
};
static_assert(sizeof(in6_addr_policy) == 72 && offsetof(in6_addr_policy, use) == 64);
inline constexpr int32_t ADDR_LABEL_NOTAPP = -1;

// Neighbour discovery's facts about an interface. The long form is the one programs use; the 48-byte form
// is its head.
struct nd_ifinfo {
    uint32_t linkmtu;       // always 0
    uint32_t maxmtu;        // always 0
    uint32_t basereachable; // milliseconds
    uint32_t reachable;     // always 0 here
    uint32_t retrans;       // milliseconds
    uint32_t flags;         // ND6_IFF_*
    int32_t recalctm;       // always 0 here
    uint8_t chlim;          // hop limit of what the interface sends
    uint8_t initialized;    // always 1
    uint8_t randomseed0[6];
    uint8_t randomseed1[8];
    uint8_t randomid[8];
    uint8_t spare[4];
};
static_assert(sizeof(nd_ifinfo) == 56 && offsetof(nd_ifinfo, chlim) == 28);

struct in6_ndireq {
    char ifname[IFNAMSIZ];
    nd_ifinfo ndi;
};
static_assert(sizeof(in6_ndireq) == 72 && offsetof(in6_ndireq, ndi.basereachable) == 24);
inline constexpr size_t IN6_NDIREQ_SHORT_SIZE = 48; // the earlier form: the first 48 bytes

// The short form of the interface facts.
struct in6_ndifreq_short {
    char ifname[IFNAMSIZ];
    uint8_t chlim;
    uint8_t pad[3];
    uint32_t basereachable;
    uint32_t retrans;
    uint32_t flags;
};
static_assert(sizeof(in6_ndifreq_short) == 32);

// Flags of nd_ifinfo.
inline constexpr uint32_t ND6_IFF_PERFORMNUD = 0x01;
inline constexpr uint32_t ND6_IFF_IFDISABLED = 0x08; // IPv6 is off on the interface
inline constexpr uint32_t ND6_IFF_AUTO_LINKLOCAL = 0x20;

// One neighbour: in the request the name and the address, out the rest. The expiry is wall-clock seconds.
struct in6_nbrinfo {
    char ifname[IFNAMSIZ];
    in6_addr addr;
    int32_t asked; // solicitations sent
    int32_t isrouter;
    int32_t state; // ND6_LLINFO_*
    int32_t expire;
};
static_assert(sizeof(in6_nbrinfo) == 48);

inline constexpr int ND6_LLINFO_PURGE = -3;
inline constexpr int ND6_LLINFO_NOSTATE = -2;
inline constexpr int ND6_LLINFO_WAITDELETE = -1;
inline constexpr int ND6_LLINFO_INCOMPLETE = 0;
inline constexpr int ND6_LLINFO_REACHABLE = 1;
inline constexpr int ND6_LLINFO_STALE = 2;
inline constexpr int ND6_LLINFO_DELAY = 3;
inline constexpr int ND6_LLINFO_PROBE = 4;
inline constexpr int ND6_LLINFO_UNREACHABLE = 5;

struct in6_ndifreq {
    char ifname[IFNAMSIZ];
    uint32_t ifindex;
};
static_assert(sizeof(in6_ndifreq) == 20);

// Lists this system keeps empty: they are accepted and answer nothing.
inline constexpr size_t IN6_DRLIST_SIZE = 296;
inline constexpr size_t IN6_PRLIST_SIZE = 2016;

// The address requests, on any IPv6 socket.
inline constexpr auto SIOCAIFADDR_IN6 = ioctl_in<in6_addr_request>('i', 107);
inline constexpr auto OSIOCAIFADDR_IN6 = ioctl_in<in6_addr_request_old>('i', 26);
inline constexpr auto SIOCDIFADDR_IN6 = ioctl_in<in6_if_request>('i', 25);
inline constexpr auto SIOCSIFADDR_IN6 = ioctl_in<in6_if_request>('i', 12);    // refused
inline constexpr auto SIOCSIFDSTADDR_IN6 = ioctl_in<in6_if_request>('i', 14); // refused
inline constexpr auto SIOCSIFNETMASK_IN6 = ioctl_in<in6_if_request>('i', 22); // refused
inline constexpr auto SIOCGIFADDR_IN6 = ioctl_inout<in6_if_request>('i', 33);
inline constexpr auto SIOCGIFDSTADDR_IN6 = ioctl_inout<in6_if_request>('i', 34);
inline constexpr auto SIOCGIFNETMASK_IN6 = ioctl_inout<in6_if_request>('i', 37);
inline constexpr auto SIOCGIFAFLAG_IN6 = ioctl_inout<in6_if_request>('i', 73);
inline constexpr auto SIOCGIFALIFETIME_IN6 = ioctl_inout<in6_if_request>('i', 81);
inline constexpr auto OSIOCGIFALIFETIME_IN6 = ioctl_inout<in6_if_request>('i', 106);
inline constexpr auto SIOCGIFSTAT_IN6 = ioctl_inout<in6_if_request>('i', 83);
inline constexpr auto SIOCGIFSTAT_ICMP6 = ioctl_inout<in6_if_request>('i', 84);
static_assert(SIOCAIFADDR_IN6 == 0x8080696b && OSIOCAIFADDR_IN6 == 0x8078691a);
static_assert(SIOCDIFADDR_IN6 == 0x81206919 && SIOCGIFADDR_IN6 == 0xc1206921);
static_assert(SIOCGIFAFLAG_IN6 == 0xc1206949 && SIOCGIFALIFETIME_IN6 == 0xc1206951);
static_assert(SIOCGIFSTAT_IN6 == 0xc1206953 && SIOCGIFSTAT_ICMP6 == 0xc1206954);
static_assert(SIOCSIFADDR_IN6 == 0x8120690c && SIOCSIFNETMASK_IN6 == 0x81206916);

// Accepted, looked up, and answered ENOTTY.
inline constexpr ioctl_word SIOCSIFALIFETIME_IN6_OLD = ioctl_encode(IOC_IN, 'i', 70, 120);
inline constexpr ioctl_word SIOCSIFPHYADDR_IN6 = ioctl_encode(IOC_IN, 'i', 110, 128);
inline constexpr ioctl_word SIOCGIFPSRCADDR_IN6 = ioctl_encode(IOC_INOUT, 'i', 71, 288);
inline constexpr ioctl_word SIOCGIFPDSTADDR_IN6 = ioctl_encode(IOC_INOUT, 'i', 72, 288);
static_assert(SIOCSIFALIFETIME_IN6_OLD == 0x80786946 && SIOCSIFPHYADDR_IN6 == 0x8080696e);
static_assert(SIOCGIFPSRCADDR_IN6 == 0xc1206947 && SIOCGIFPDSTADDR_IN6 == 0xc1206948);

// Neighbour discovery's requests.
inline constexpr ioctl_word SIOCGDRLST_IN6 = ioctl_encode(IOC_INOUT, 'i', 74, IN6_DRLIST_SIZE);
inline constexpr ioctl_word SIOCGPRLST_IN6 = ioctl_encode(IOC_INOUT, 'i', 75, IN6_PRLIST_SIZE);
inline constexpr ioctl_word OSIOCGIFINFO_IN6 = ioctl_encode(IOC_INOUT, 'i', 76, IN6_NDIREQ_SHORT_SIZE);
inline constexpr auto SIOCSNDFLUSH_IN6 = ioctl_inout<in6_if_request>('i', 77);
inline constexpr ioctl_word SIOCGNBRINFO_IN6 = ioctl_encode(IOC_INOUT, 'i', 78, sizeof(in6_nbrinfo));
inline constexpr auto SIOCSPFXFLUSH_IN6 = ioctl_inout<in6_if_request>('i', 79);
inline constexpr auto SIOCSRTRFLUSH_IN6 = ioctl_inout<in6_if_request>('i', 80);
inline constexpr auto SIOCSDEFIFACE_IN6 = ioctl_inout<in6_ndifreq>('i', 85);
inline constexpr auto SIOCGDEFIFACE_IN6 = ioctl_inout<in6_ndifreq>('i', 86);
inline constexpr auto SIOCSIFINFO_FLAGS = ioctl_inout<in6_ndireq>('i', 87);
inline constexpr auto SIOCGIFINFO_IN6 = ioctl_inout<in6_ndireq>('i', 108);
inline constexpr auto SIOCSIFINFO_IN6 = ioctl_inout<in6_ndireq>('i', 109);
inline constexpr auto SIOCGIFINFO_SHORT_IN6 = ioctl_inout<in6_ndifreq_short>('i', 113);
inline constexpr auto SIOCSIFINFO_SHORT_IN6 = ioctl_inout<in6_ndifreq_short>('i', 114);
inline constexpr auto SIOCSIFINFO_SHORT_FLAGS = ioctl_inout<in6_ndifreq_short>('i', 115);
static_assert(SIOCGDRLST_IN6 == 0xc128694a && SIOCGPRLST_IN6 == 0xc7e0694b && OSIOCGIFINFO_IN6 == 0xc030694c);
static_assert(SIOCSNDFLUSH_IN6 == 0xc120694d && SIOCGNBRINFO_IN6 == 0xc030694e);
static_assert(SIOCSPFXFLUSH_IN6 == 0xc120694f && SIOCSRTRFLUSH_IN6 == 0xc1206950);
static_assert(SIOCSDEFIFACE_IN6 == 0xc0146955 && SIOCGDEFIFACE_IN6 == 0xc0146956);
static_assert(SIOCSIFINFO_FLAGS == 0xc0486957 && SIOCGIFINFO_IN6 == 0xc048696c &&
              SIOCSIFINFO_IN6 == 0xc048696d);
static_assert(SIOCGIFINFO_SHORT_IN6 == 0xc0206971 && SIOCSIFINFO_SHORT_IN6 == 0xc0206972);
static_assert(SIOCSIFINFO_SHORT_FLAGS == 0xc0206973);

// The address-selection policy table.
inline constexpr auto SIOCAADDRCTL_POLICY = ioctl_in<in6_addr_policy>('u', 108);
inline constexpr auto SIOCDADDRCTL_POLICY = ioctl_in<in6_addr_policy>('u', 109);
static_assert(SIOCAADDRCTL_POLICY == 0x8048756c && SIOCDADDRCTL_POLICY == 0x8048756d);

// net.inet6's children are protocol numbers; these are below net.inet6.ip6.
inline constexpr int IPV6CTL_FORWARDING = 1;
inline constexpr int IPV6CTL_SENDREDIRECTS = 2;
inline constexpr int IPV6CTL_DEFHLIM = 3;
inline constexpr int IPV6CTL_STATS = 6;
inline constexpr int IPV6CTL_MAXFRAGPACKETS = 9;
inline constexpr int IPV6CTL_KEEPFAITH = 13;
inline constexpr int IPV6CTL_LOG_INTERVAL = 14;
inline constexpr int IPV6CTL_HDRNESTLIMIT = 15;
inline constexpr int IPV6CTL_DAD_COUNT = 16;
inline constexpr int IPV6CTL_AUTO_FLOWLABEL = 17;
inline constexpr int IPV6CTL_DEFMCASTHLIM = 18;
inline constexpr int IPV6CTL_VURO_VERSION = 20;
inline constexpr int IPV6CTL_USE_DEPRECATED = 21;
inline constexpr int IPV6CTL_V6ONLY = 24;
inline constexpr int IPV6CTL_ANONPORTMIN = 28;
inline constexpr int IPV6CTL_ANONPORTMAX = 29;
inline constexpr int IPV6CTL_LOWPORTMIN = 30;
inline constexpr int IPV6CTL_LOWPORTMAX = 31;
inline constexpr int IPV6CTL_AUTO_LINKLOCAL = 35;
inline constexpr int IPV6CTL_ADDRCTLPOLICY = 38;
inline constexpr int IPV6CTL_USE_DEFAULTZONE = 39;
inline constexpr int IPV6CTL_MAXFRAGS = 41;
inline constexpr int IPV6CTL_IFQ = 42;

// Below net.inet6.icmp6.
inline constexpr int ICMPV6CTL_STATS = 1;
inline constexpr int ICMPV6CTL_REDIRACCEPT = 2;
inline constexpr int ICMPV6CTL_REDIRTIMEOUT = 3;
inline constexpr int ICMPV6CTL_ND6_PRUNE = 6;
inline constexpr int ICMPV6CTL_ND6_DELAY = 8;
inline constexpr int ICMPV6CTL_ND6_UMAXTRIES = 9;
inline constexpr int ICMPV6CTL_ND6_MMAXTRIES = 10;
inline constexpr int ICMPV6CTL_ND6_USELOOPBACK = 11;
inline constexpr int ICMPV6CTL_NODEINFO = 13;
inline constexpr int ICMPV6CTL_ERRPPSLIMIT = 14;
inline constexpr int ICMPV6CTL_ND6_MAXNUDHINT = 15;
inline constexpr int ICMPV6CTL_MTUDISC_HIWAT = 16;
inline constexpr int ICMPV6CTL_MTUDISC_LOWAT = 17;
inline constexpr int ICMPV6CTL_ND6_DEBUG = 18;
inline constexpr int ICMPV6CTL_ND6_DRLIST = 19;
inline constexpr int ICMPV6CTL_ND6_PRLIST = 20;
inline constexpr int ICMPV6CTL_ND6_MAXQLEN = 24;
inline constexpr int ICMPV6CTL_REFLECT_PMTU = 25;
inline constexpr int ICMPV6CTL_DYNAMIC_RT_MSG = 26;

// Below net.inet6.udp6 and net.inet6.raw6.
inline constexpr int UDP6CTL_SENDSPACE = 1;
inline constexpr int UDP6CTL_RECVSPACE = 2;
inline constexpr int UDP6CTL_LOOPBACKCKSUM = 3;
inline constexpr int UDP6CTL_STATS = 4;
inline constexpr int RAW6CTL_STATS = 1;

// Below net.inet6.pim6.
inline constexpr int PIM6CTL_STATS = 1;
