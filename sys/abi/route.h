// The routing socket: its messages, their address bits and route flags, its options, and the net.route
// sysctl tree.
//
// Every message begins with a 16-bit total length, an 8-bit version and an 8-bit type; the socket addresses
// named by its address bits follow the header in bit order, each padded to a multiple of 8 bytes (an empty
// one takes 8).
#pragma once

#include "abi/if.h"
#include "abi/socket.h"

inline constexpr uint8_t RTM_VERSION = 4;

// Message types. 12-15 and 21 are the layouts of earlier releases.
inline constexpr uint8_t RTM_ADD = 1;
inline constexpr uint8_t RTM_DELETE = 2;
inline constexpr uint8_t RTM_CHANGE = 3; // the gateway, metrics or flags
inline constexpr uint8_t RTM_GET = 4;
inline constexpr uint8_t RTM_LOSING = 5; // a protocol suspects the route
inline constexpr uint8_t RTM_REDIRECT = 6;
inline constexpr uint8_t RTM_MISS = 7; // a lookup failed
inline constexpr uint8_t RTM_LOCK = 8; // fix metrics
inline constexpr uint8_t RTM_RESOLVE = 11;
inline constexpr uint8_t RTM_ONEWADDR = 12;
inline constexpr uint8_t RTM_ODELADDR = 13;
inline constexpr uint8_t RTM_OOIFINFO = 14;
inline constexpr uint8_t RTM_OIFINFO = 15;
inline constexpr uint8_t RTM_IFANNOUNCE = 16;
inline constexpr uint8_t RTM_IEEE80211 = 17;
inline constexpr uint8_t RTM_IFINFO = 20;
inline constexpr uint8_t RTM_OCHGADDR = 21;
inline constexpr uint8_t RTM_NEWADDR = 22;
inline constexpr uint8_t RTM_DELADDR = 23;
inline constexpr uint8_t RTM_CHGADDR = 24;

// Which addresses follow a header, and the order they come in.
enum : int {
    RTAX_DST,
    RTAX_GATEWAY,
    RTAX_NETMASK,
    RTAX_GENMASK,
    RTAX_IFP, // the interface's link-level address
    RTAX_IFA,
    RTAX_AUTHOR, // who sent a redirect
    RTAX_BRD,    // broadcast or point-to-point destination
    RTAX_TAG,
    RTAX_MAX
};

inline constexpr int RTA_DST = 1 << RTAX_DST;
inline constexpr int RTA_GATEWAY = 1 << RTAX_GATEWAY;
inline constexpr int RTA_NETMASK = 1 << RTAX_NETMASK;
inline constexpr int RTA_GENMASK = 1 << RTAX_GENMASK;
inline constexpr int RTA_IFP = 1 << RTAX_IFP;
inline constexpr int RTA_IFA = 1 << RTAX_IFA;
inline constexpr int RTA_AUTHOR = 1 << RTAX_AUTHOR;
inline constexpr int RTA_BRD = 1 << RTAX_BRD;
inline constexpr int RTA_TAG = 1 << RTAX_TAG;
static_assert(RTA_TAG == 0x100);

// Addresses in messages are padded to this.
inline constexpr size_t RT_ADDR_ALIGN = 8;
constexpr size_t rt_roundup(size_t length)
{
    return length ? (length + RT_ADDR_ALIGN - 1) & ~(RT_ADDR_ALIGN - 1) : RT_ADDR_ALIGN;
}

// Route flags.
inline constexpr int RTF_UP = 0x1;
inline constexpr int RTF_GATEWAY = 0x2;            // the destination is reached through the gateway
inline constexpr int RTF_HOST = 0x4;               // no netmask: one host
inline constexpr int RTF_REJECT = 0x8;             // unreachable
inline constexpr int RTF_DYNAMIC = 0x10;           // made by a redirect
inline constexpr int RTF_MODIFIED = 0x20;          // changed by a redirect
inline constexpr int RTF_DONE = 0x40;              // a reply: the request was carried out
inline constexpr int RTF_CONNECTED = 0x100;        // the network of an interface's address
inline constexpr int RTF_LLDATA = 0x400;           // a request about a link-layer entry
inline constexpr int RTF_STATIC = 0x800;           // made by hand
inline constexpr int RTF_BLACKHOLE = 0x1000;       // packets vanish without an error
inline constexpr int RTF_PROXY = 0x20000;          // answer link-layer requests for the destination
inline constexpr int RTF_LOCAL = 0x40000;          // one of our own addresses
inline constexpr int RTF_DONTCHANGEIFA = 0x200000; // a request that keeps the route's interface address

// Metrics a request sets (rtm_inits) or locks (rmx_locks).
inline constexpr uint32_t RTV_MTU = 0x1;
inline constexpr uint32_t RTV_HOPCOUNT = 0x2;
inline constexpr uint32_t RTV_EXPIRE = 0x4;
inline constexpr uint32_t RTV_RPIPE = 0x8;
inline constexpr uint32_t RTV_SPIPE = 0x10;
inline constexpr uint32_t RTV_SSTHRESH = 0x20;
inline constexpr uint32_t RTV_RTT = 0x40;
inline constexpr uint32_t RTV_RTTVAR = 0x80;

// Expiry counts seconds on the uptime clock.
struct rt_metrics {
    uint64_t rmx_locks;
    uint64_t rmx_mtu;
    uint64_t rmx_hopcount;
    int64_t rmx_expire;
    uint64_t rmx_recvpipe;
    uint64_t rmx_sendpipe;
    uint64_t rmx_ssthresh;
    uint64_t rmx_rtt;
    uint64_t rmx_rttvar;
    uint64_t rmx_pksent;
};
static_assert(sizeof(rt_metrics) == 80);

// The header of the route messages (add to lock, redirect, miss, resolve).
struct rt_msghdr {
    uint16_t rtm_msglen;
    uint8_t rtm_version;
    uint8_t rtm_type;
    uint16_t rtm_index; // of the route's interface
    uint16_t rtm_spare;
    int32_t rtm_flags;
    int32_t rtm_addrs;
    int32_t rtm_pid; // the sender's
    int32_t rtm_seq; // the sender's, echoed
    int32_t rtm_errno;
    int32_t rtm_use;
    uint32_t rtm_inits;
    uint32_t rtm_pad;
    rt_metrics rtm_rmx;
};
static_assert(sizeof(rt_msghdr) == 120);
static_assert(offsetof(rt_msghdr, rtm_rmx) == 40);

// The header of interface messages (RTM_IFINFO).
struct if_msghdr {
    uint16_t ifm_msglen;
    uint8_t ifm_version;
    uint8_t ifm_type;
    int32_t ifm_addrs;
    int32_t ifm_flags; // IFF_*
    uint16_t ifm_index;
    uint16_t ifm_spare;
    if_data ifm_data;
};
static_assert(sizeof(if_msghdr) == 152 && offsetof(if_msghdr, ifm_data) == 16);

// The header of address messages (new, deleted and changed address).
struct ifa_msghdr {
    uint16_t ifam_msglen;
    uint8_t ifam_version;
    uint8_t ifam_type;
    uint16_t ifam_index;
    uint16_t ifam_spare;
    int32_t ifam_flags;
    int32_t ifam_addrs;
    int32_t ifam_pid;
    int32_t ifam_addrflags;
    int32_t ifam_metric;
    int32_t ifam_pad;
};
static_assert(sizeof(ifa_msghdr) == 32);

// An interface came or went (what is IFAN_ARRIVAL or IFAN_DEPARTURE), or an 802.11 event (its data follows).
struct if_announcemsghdr {
    uint16_t ifan_msglen;
    uint8_t ifan_version;
    uint8_t ifan_type;
    uint16_t ifan_index;
    char ifan_name[16]; // terminated
    uint16_t ifan_what;
};
static_assert(sizeof(if_announcemsghdr) == 24);

inline constexpr uint16_t IFAN_ARRIVAL = 0;
inline constexpr uint16_t IFAN_DEPARTURE = 1;

// Options at level AF_ROUTE. RO_MSGFILTER takes an array of message types (each below 32) and passes only
// those; RO_MISSFILTER a packed list of addresses, each padded to 4, and passes only the miss messages whose
// destination is one of them.
inline constexpr int RO_MSGFILTER = 1;
inline constexpr int RO_MISSFILTER = 2;
inline constexpr int RO_FILTSA_MAX = 30;

// net.route.<family>.<what>[.<argument>]: family 0 is every family.
enum : int {
    NET_RT_DUMP = 1,      // every route
    NET_RT_FLAGS = 2,     // the routes that have all of the argument's flags
    NET_RT_OOOIFLIST = 3, // interfaces in the layout of release 1.4
    NET_RT_OOIFLIST = 4,  // interfaces in the layout of release 5.0
    NET_RT_OIFLIST = 5,   // interfaces, with addresses in the layout of release 7.0
    NET_RT_IFLIST = 6,    // interfaces and their addresses; the argument picks one interface, 0 all
};
