// The IPv6 header and its extension headers, and the indexes of the counters that net.inet6.ip6.stats
// returns.
//
// Multi-byte fields are in network byte order. The fixed header of a received packet lies 4-aligned in its
// first buffer; extension headers follow at multiples of 8 from it. Options inside them are read bytewise.
#pragma once

#include "abi/in6.h"

inline constexpr uint8_t IPV6_VERSION = 0x60; // in the high nibble of the first byte
inline constexpr uint8_t IPV6_VERSION_MASK = 0xf0;
inline constexpr uint32_t IPV6_FLOWINFO_MASK = 0x0fffffff; // host order: traffic class and flow label
inline constexpr uint32_t IPV6_FLOWLABEL_MASK = 0x000fffff;
inline constexpr int IPV6_DEFHLIM = 64;
inline constexpr int IPV6_MAXHLIM = 255;
inline constexpr size_t IPV6_MMTU = 1280;       // every link carries this much
inline constexpr size_t IPV6_MAXPACKET = 65535; // the largest payload without a jumbo option
inline constexpr int IPV6_FRAGTTL = 120;        // slow-timer ticks a reassembly waits

struct ip6_hdr {
    uint32_t ip6_flow; // version, traffic class, flow label
    uint16_t ip6_plen; // payload length, what follows this header
    uint8_t ip6_nxt;
    uint8_t ip6_hlim;
    in6_addr ip6_src;
    in6_addr ip6_dst;
};
static_assert(sizeof(ip6_hdr) == 40 && offsetof(ip6_hdr, ip6_src) == 8);

constexpr uint8_t ip6_version_byte(const ip6_hdr& h) { return reinterpret_cast<const uint8_t*>(&h)[0]; }

// The head every extension header but the fragment header shares; its length counts 8-byte units past the
// first eight.
struct ip6_ext {
    uint8_t ip6e_nxt;
    uint8_t ip6e_len;
};
static_assert(sizeof(ip6_ext) == 2);

struct ip6_hbh {
    uint8_t ip6h_nxt;
    uint8_t ip6h_len;
};
static_assert(sizeof(ip6_hbh) == 2);
struct ip6_dest {
    uint8_t ip6d_nxt;
    uint8_t ip6d_len;
};
static_assert(sizeof(ip6_dest) == 2);

struct ip6_rthdr {
    uint8_t ip6r_nxt;
    uint8_t ip6r_len;
    uint8_t ip6r_type;
    uint8_t ip6r_segleft;
};
static_assert(sizeof(ip6_rthdr) == 4);

struct ip6_frag {
    uint8_t ip6f_nxt;
    uint8_t ip6f_reserved;
    uint16_t ip6f_offlg; // offset in 8-byte units, and the more-fragments flag
    uint32_t ip6f_ident;
};
static_assert(sizeof(ip6_frag) == 8);

// In ip6f_offlg, network order as stored.
inline constexpr uint16_t IP6F_OFF_MASK = 0xfff8; // host order
inline constexpr uint16_t IP6F_RESERVED_MASK = 0x0006;
inline constexpr uint16_t IP6F_MORE_FRAG = 0x0001;

// Options of the hop-by-hop and destination headers: type, length of the data, the data.
struct ip6_opt {
    uint8_t ip6o_type;
    uint8_t ip6o_len;
};
static_assert(sizeof(ip6_opt) == 2);
inline constexpr uint8_t IP6OPT_PAD1 = 0x00;
inline constexpr uint8_t IP6OPT_PADN = 0x01;
inline constexpr uint8_t IP6OPT_ROUTER_ALERT = 0x05;
inline constexpr uint8_t IP6OPT_JUMBO = 0xc2;
inline constexpr size_t IP6OPT_JUMBO_LEN = 6;
inline constexpr size_t IP6OPT_RTALERT_LEN = 4;
inline constexpr size_t IP6OPT_MINLEN = 2;
// The two high bits of an option's type say what a node that does not know it does.
constexpr uint8_t IP6OPT_TYPE(uint8_t type) { return type & 0xc0; }
inline constexpr uint8_t IP6OPT_TYPE_SKIP = 0x00;
inline constexpr uint8_t IP6OPT_TYPE_DISCARD = 0x40;
inline constexpr uint8_t IP6OPT_TYPE_FORCEICMP = 0x80;
inline constexpr uint8_t IP6OPT_TYPE_ICMP = 0xc0; // unless the packet was sent to a group

inline constexpr uint16_t IP6OPT_RTALERT_MLD = 0;

// The counters of net.inet6.ip6.stats, in this order; 64 bits each.
enum ip6_stat_index : int {
    IP6_STAT_TOTAL,
    IP6_STAT_TOOSHORT,
    IP6_STAT_TOOSMALL,
    IP6_STAT_FRAGMENTS,
    IP6_STAT_FRAGDROPPED,
    IP6_STAT_FRAGTIMEOUT,
    IP6_STAT_FRAGOVERFLOW,
    IP6_STAT_FORWARD,
    IP6_STAT_CANTFORWARD,
    IP6_STAT_REDIRECTSENT,
    IP6_STAT_DELIVERED,
    IP6_STAT_LOCALOUT,
    IP6_STAT_ODROPPED,
    IP6_STAT_REASSEMBLED,
    IP6_STAT_FRAGMENTED,
    IP6_STAT_OFRAGMENTS,
    IP6_STAT_CANTFRAG,
    IP6_STAT_BADOPTIONS,
    IP6_STAT_NOROUTE,
    IP6_STAT_BADVERS,
    IP6_STAT_RAWOUT,
    IP6_STAT_BADSCOPE,
    IP6_STAT_NOTMEMBER,
    IP6_STAT_NXTHIST,                     // 256 slots, by the fixed header's next header
    IP6_STAT_M1 = IP6_STAT_NXTHIST + 256, // one small buffer
    IP6_STAT_M2M,                         // 32 slots, a chain of small buffers, by interface index
    IP6_STAT_MEXT1 = IP6_STAT_M2M + 32,
    IP6_STAT_MEXT2M,
    IP6_STAT_EXTHDRTOOLONG,
    IP6_STAT_NOGIF,
    IP6_STAT_TOOMANYHDR,
    IP6_STAT_SOURCES_NONE,
    IP6_STAT_SOURCES_SAMEIF, // 16 slots each, by scope
    IP6_STAT_SOURCES_OTHERIF = IP6_STAT_SOURCES_SAMEIF + 16,
    IP6_STAT_SOURCES_SAMESCOPE = IP6_STAT_SOURCES_OTHERIF + 16,
    IP6_STAT_SOURCES_OTHERSCOPE = IP6_STAT_SOURCES_SAMESCOPE + 16,
    IP6_STAT_SOURCES_DEPRECATED = IP6_STAT_SOURCES_OTHERSCOPE + 16,
    IP6_STAT_FORWARD_CACHEHIT = IP6_STAT_SOURCES_DEPRECATED + 16,
    IP6_STAT_FORWARD_CACHEMISS,
    IP6_STAT_FASTFORWARD,
    IP6_STAT_FASTFORWARDFLOWS,
    IP6_STAT_NOIPSEC,
    IP6_STAT_PFILDROP_IN,
    IP6_STAT_PFILDROP_OUT,
    IP6_STAT_IPSECDROP_IN,
    IP6_STAT_IPSECDROP_OUT,
    IP6_STAT_IFDROP,
    IP6_STAT_IDROPPED,
    IP6_STAT_TIMXCEED,
    IP6_STAT_TOOBIG,
    IP6_STAT_RTREJECT,
    IP6_NSTATS
};
static_assert(IP6_STAT_M1 == 279 && IP6_STAT_MEXT1 == 312 && IP6_STAT_TOOMANYHDR == 316);
static_assert(IP6_STAT_FORWARD_CACHEHIT == 398 && IP6_STAT_IFDROP == 407 && IP6_NSTATS == 412);
