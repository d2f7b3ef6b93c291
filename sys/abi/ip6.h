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

// The counters of net.inet6.ip6.stats, in this order; 64 bits each. User space reads them by index, so a
// counter keeps its place.
namespace ip6_stat {
enum index : int {
    received,
    too_short,
    too_small,
    fragments,
    frag_dropped,
    frag_timeout,
    frag_overflow,
    forwarded,
    cant_forward,
    redirect_sent,
    delivered,
    local_out,
    out_dropped,
    reassembled,
    fragmented,
    out_fragments,
    cant_fragment,
    bad_options,
    no_route,
    bad_version,
    raw_out,
    bad_scope,
    not_member,
    next_header,                  // 256 slots, by the fixed header's next header
    one_mbuf = next_header + 256, // one small buffer
    mbuf_chain,                   // 32 slots, a chain of small buffers, by interface index
    one_cluster = mbuf_chain + 32,
    cluster_chain,
    exthdr_too_long,
    no_tunnel,
    too_many_headers,
    source_none,
    source_same_if, // 16 slots each, by scope
    source_other_if = source_same_if + 16,
    source_same_scope = source_other_if + 16,
    source_other_scope = source_same_scope + 16,
    source_deprecated = source_other_scope + 16,
    forward_cache_hit = source_deprecated + 16,
    forward_cache_miss,
    fast_forwarded,
    fast_forward_flows,
    no_security_policy,
    pfil_drop_in,
    pfil_drop_out,
    security_drop_in,
    security_drop_out,
    if_drop,
    in_dropped,
    hop_limit_exceeded,
    too_big,
    route_reject,
};
} // namespace ip6_stat
inline constexpr int IP6_NSTATS = ip6_stat::route_reject + 1;
static_assert(ip6_stat::one_mbuf == 279 && ip6_stat::one_cluster == 312 && ip6_stat::too_many_headers == 316);
static_assert(ip6_stat::forward_cache_hit == 398 && ip6_stat::if_drop == 407 && IP6_NSTATS == 412);
