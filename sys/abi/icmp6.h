// ICMPv6 messages: the common header, neighbour discovery, multicast listener discovery, node information,
// and the indexes of the counters that net.inet6.icmp6.stats returns.
//
// Multi-byte fields are in network byte order. Option and message bodies past the header may lie at any
// alignment when they come from a packet: read them through these records only after copying, or bytewise.
#pragma once

#include "abi/in6.h"

struct icmp6_hdr {
    uint8_t icmp6_type;
    uint8_t icmp6_code;
    uint16_t icmp6_cksum;
    union {
        uint32_t icmp6_un_data32[1]; // the pointer of a parameter problem, the MTU of a packet too big
        uint16_t icmp6_un_data16[2]; // the identifier and sequence of an echo
        uint8_t icmp6_un_data8[4];
    } icmp6_dataun;
};
static_assert(sizeof(icmp6_hdr) == 8);

// Types below 128 are errors.
inline constexpr uint8_t ICMP6_DST_UNREACH = 1;
inline constexpr uint8_t ICMP6_PACKET_TOO_BIG = 2;
inline constexpr uint8_t ICMP6_TIME_EXCEEDED = 3;
inline constexpr uint8_t ICMP6_PARAM_PROB = 4;
inline constexpr uint8_t ICMP6_INFOMSG_MASK = 0x80;
inline constexpr uint8_t ICMP6_ECHO_REQUEST = 128;
inline constexpr uint8_t ICMP6_ECHO_REPLY = 129;
inline constexpr uint8_t MLD_LISTENER_QUERY = 130;
inline constexpr uint8_t MLD_LISTENER_REPORT = 131;
inline constexpr uint8_t MLD_LISTENER_DONE = 132;
inline constexpr uint8_t ND_ROUTER_SOLICIT = 133;
inline constexpr uint8_t ND_ROUTER_ADVERT = 134;
inline constexpr uint8_t ND_NEIGHBOR_SOLICIT = 135;
inline constexpr uint8_t ND_NEIGHBOR_ADVERT = 136;
inline constexpr uint8_t ND_REDIRECT = 137;
inline constexpr uint8_t ICMP6_ROUTER_RENUMBERING = 138;
inline constexpr uint8_t ICMP6_NI_QUERY = 139;
inline constexpr uint8_t ICMP6_NI_REPLY = 140;

inline constexpr uint8_t ICMP6_DST_UNREACH_NOROUTE = 0;
inline constexpr uint8_t ICMP6_DST_UNREACH_ADMIN = 1;
inline constexpr uint8_t ICMP6_DST_UNREACH_BEYONDSCOPE = 2;
inline constexpr uint8_t ICMP6_DST_UNREACH_ADDR = 3;
inline constexpr uint8_t ICMP6_DST_UNREACH_NOPORT = 4;
inline constexpr uint8_t ICMP6_TIME_EXCEED_TRANSIT = 0;
inline constexpr uint8_t ICMP6_TIME_EXCEED_REASSEMBLY = 1;
inline constexpr uint8_t ICMP6_PARAMPROB_HEADER = 0;
inline constexpr uint8_t ICMP6_PARAMPROB_NEXTHEADER = 1;
inline constexpr uint8_t ICMP6_PARAMPROB_OPTION = 2;

// An error carries as much of the offending packet as fits in the minimum MTU.
inline constexpr size_t ICMPV6_PLD_MAXLEN = 1232;

// Neighbour discovery. Every message travels with hop limit 255.
struct nd_neighbor_solicit {
    icmp6_hdr nd_ns_hdr;
    in6_addr nd_ns_target;
};
static_assert(sizeof(nd_neighbor_solicit) == 24);

struct nd_neighbor_advert {
    icmp6_hdr nd_na_hdr; // the flags are in the first byte of the data word
    in6_addr nd_na_target;
};
static_assert(sizeof(nd_neighbor_advert) == 24);
inline constexpr uint8_t ND_NA_FLAG_ROUTER = 0x80;
inline constexpr uint8_t ND_NA_FLAG_SOLICITED = 0x40;
inline constexpr uint8_t ND_NA_FLAG_OVERRIDE = 0x20;

struct nd_router_solicit {
    icmp6_hdr nd_rs_hdr;
};
static_assert(sizeof(nd_router_solicit) == 8);

struct nd_router_advert {
    icmp6_hdr nd_ra_hdr;
    uint32_t nd_ra_reachable;
    uint32_t nd_ra_retransmit;
};
static_assert(sizeof(nd_router_advert) == 16);

struct nd_redirect {
    icmp6_hdr nd_rd_hdr;
    in6_addr nd_rd_target;
    in6_addr nd_rd_dst;
};
static_assert(sizeof(nd_redirect) == 40);

// Options: type, length in 8-byte units, contents.
struct nd_opt_hdr {
    uint8_t nd_opt_type;
    uint8_t nd_opt_len;
};
static_assert(sizeof(nd_opt_hdr) == 2);
inline constexpr uint8_t ND_OPT_SOURCE_LINKADDR = 1;
inline constexpr uint8_t ND_OPT_TARGET_LINKADDR = 2;
inline constexpr uint8_t ND_OPT_PREFIX_INFORMATION = 3;
inline constexpr uint8_t ND_OPT_REDIRECTED_HEADER = 4;
inline constexpr uint8_t ND_OPT_MTU = 5;
inline constexpr uint8_t ND_OPT_NONCE = 14;
inline constexpr uint8_t ND_OPT_MAX = 15;
inline constexpr size_t ND_OPT_NONCE_LEN = 6;

struct nd_opt_nonce {
    uint8_t nd_opt_nonce_type;
    uint8_t nd_opt_nonce_len;
    uint8_t nd_opt_nonce[ND_OPT_NONCE_LEN];
};
static_assert(sizeof(nd_opt_nonce) == 8);

struct nd_opt_mtu {
    uint8_t nd_opt_mtu_type;
    uint8_t nd_opt_mtu_len;
    uint16_t nd_opt_mtu_reserved;
    uint32_t nd_opt_mtu_mtu;
};
static_assert(sizeof(nd_opt_mtu) == 8);

struct nd_opt_rd_hdr {
    uint8_t nd_opt_rh_type;
    uint8_t nd_opt_rh_len;
    uint16_t nd_opt_rh_reserved1;
    uint32_t nd_opt_rh_reserved2;
};
static_assert(sizeof(nd_opt_rd_hdr) == 8);

// Multicast listener discovery, version 1.
struct mld_hdr {
    icmp6_hdr mld_icmp6_hdr; // the maximum response delay, in milliseconds, is the first data halfword
    in6_addr mld_addr;
};
static_assert(sizeof(mld_hdr) == 24);

// Node information.
struct icmp6_nodeinfo {
    icmp6_hdr icmp6_ni_hdr; // the data word holds the query type and flags
    uint8_t icmp6_ni_nonce[8];
};
static_assert(sizeof(icmp6_nodeinfo) == 16);

// Query types, the first data halfword (network order); the flags are the second.
inline constexpr uint16_t NI_QTYPE_NOOP = 0;
inline constexpr uint16_t NI_QTYPE_SUPTYPES = 1;
inline constexpr uint16_t NI_QTYPE_FQDN = 2;
inline constexpr uint16_t NI_QTYPE_NODEADDR = 3;
inline constexpr uint16_t NI_QTYPE_IPV4ADDR = 4;
// What a query's code says of its subject; a reply's code.
inline constexpr uint8_t ICMP6_NI_SUBJ_IPV6 = 0;
inline constexpr uint8_t ICMP6_NI_SUBJ_FQDN = 1;
inline constexpr uint8_t ICMP6_NI_SUBJ_IPV4 = 2;
inline constexpr uint8_t ICMP6_NI_SUCCESS = 0;
// Flags of a node-addresses query, as host-order values of the field.
inline constexpr uint16_t NI_NODEADDR_FLAG_TRUNCATE = 0x0001;
inline constexpr uint16_t NI_NODEADDR_FLAG_ALL = 0x0002;
inline constexpr uint16_t NI_NODEADDR_FLAG_LINKLOCAL = 0x0008;
inline constexpr uint16_t NI_NODEADDR_FLAG_SITELOCAL = 0x0010;
inline constexpr uint16_t NI_NODEADDR_FLAG_GLOBAL = 0x0020;
inline constexpr uint16_t NI_NODEADDR_FLAG_ANYCAST = 0x0040;
// The types a supported-types reply names: 0 to 3.
inline constexpr uint32_t NI_SUPPORTED_TYPES = 0x0000000f;
// The bits of net.inet6.icmp6.nodeinfo.
inline constexpr int ICMP6_NODEINFO_FQDNOK = 0x1;
inline constexpr int ICMP6_NODEINFO_NODEADDROK = 0x2;
inline constexpr int ICMP6_NODEINFO_OLDQUERY = 0x4; // with the first: the old 12-byte query is answered

// The counters of net.inet6.icmp6.stats, in this order; 64 bits each.
namespace icmp6_stat {
enum index : int {
    error_calls,
    cant_error,
    too_frequent,
    out_hist, // 256 slots, by type
    bad_code = out_hist + 256,
    short_message,
    bad_checksum,
    bad_length,
    reflected,
    in_hist, // 256 slots, by type
    nd_too_many_options = in_hist + 256,
    out_error_hist, // 13 slots, by kind of error
    pmtu_changes = out_error_hist + 13,
    nd_bad_option,
    bad_neighbor_solicit,
    bad_neighbor_advert,
    bad_router_solicit,
    bad_router_advert,
    bad_redirect,
    spare,
};
} // namespace icmp6_stat
inline constexpr int ICMP6_NSTATS = icmp6_stat::spare + 1;
static_assert(icmp6_stat::bad_code == 259 && icmp6_stat::in_hist == 264 && icmp6_stat::pmtu_changes == 534);
static_assert(icmp6_stat::bad_neighbor_solicit == 536 && ICMP6_NSTATS == 542);

// The kinds of error counted from icmp6_stat::out_error_hist on.
enum icmp6_errstat_kind : int {
    ICMP6_ERRSTAT_DST_UNREACH_NOROUTE,
    ICMP6_ERRSTAT_DST_UNREACH_ADMIN,
    ICMP6_ERRSTAT_DST_UNREACH_BEYONDSCOPE,
    ICMP6_ERRSTAT_DST_UNREACH_ADDR,
    ICMP6_ERRSTAT_DST_UNREACH_NOPORT,
    ICMP6_ERRSTAT_PACKET_TOO_BIG,
    ICMP6_ERRSTAT_TIME_EXCEED_TRANSIT,
    ICMP6_ERRSTAT_TIME_EXCEED_REASSEMBLY,
    ICMP6_ERRSTAT_PARAMPROB_HEADER,
    ICMP6_ERRSTAT_PARAMPROB_NEXTHEADER,
    ICMP6_ERRSTAT_PARAMPROB_OPTION,
    ICMP6_ERRSTAT_REDIRECT,
    ICMP6_ERRSTAT_UNKNOWN,
};

// The counters of net.inet6.udp6.stats, net.inet6.raw6.stats and net.inet6.pim6.stats.
inline constexpr int UDP6_NSTATS = 10;
inline constexpr int RIP6_NSTATS = 7;
inline constexpr int PIM6_NSTATS = 7;
enum pim6_stat_index : int {
    PIM6_STAT_RCV_TOTAL,
    PIM6_STAT_RCV_TOOSHORT,
    PIM6_STAT_RCV_BADSUM,
    PIM6_STAT_RCV_BADVERSION,
    PIM6_STAT_RCV_REGISTERS,
    PIM6_STAT_RCV_BADREGISTERS,
    PIM6_STAT_SND_REGISTERS,
};
static_assert(PIM6_STAT_SND_REGISTERS + 1 == PIM6_NSTATS);
