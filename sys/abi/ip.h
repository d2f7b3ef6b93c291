// The IPv4 header, its options, and the indexes of the IPv4 statistics that net.inet.ip.stats returns.
//
// Multi-byte fields are in network byte order. The version and header length share a byte: use the helpers
// below. A header found in a packet may be misaligned: callers copy it up to a 4-byte boundary first.
#pragma once

#include "abi/in.h"

inline constexpr int IPVERSION = 4;
inline constexpr size_t IP_MAXPACKET = 65535; // the largest datagram, header included
inline constexpr int IP_MAXTTL = 255;
inline constexpr int IP_DEFTTL = 64;
inline constexpr int IP_FRAGTTL_SECONDS = 30; // how long fragments wait for the rest of their datagram
inline constexpr size_t IP_MSS = 576;         // what every host must be able to reassemble

struct ip {
    uint8_t ip_vhl; // version in the high nibble, header length in 32-bit words in the low one
    uint8_t ip_tos;
    uint16_t ip_len; // total length, header included
    uint16_t ip_id;
    uint16_t ip_off; // flags and fragment offset in 8-byte units
    uint8_t ip_ttl;
    uint8_t ip_p;
    uint16_t ip_sum;
    in_addr ip_src, ip_dst;
};
static_assert(sizeof(ip) == 20);

inline constexpr size_t IP_MINHLEN = sizeof(struct ip);
inline constexpr size_t IP_MAXHLEN = 15 * 4;

constexpr unsigned ip_version(const struct ip& header) { return header.ip_vhl >> 4; }
constexpr size_t ip_header_length(const struct ip& header) { return size_t{header.ip_vhl & 0xfu} * 4; }
constexpr uint8_t ip_make_vhl(size_t header_length) { return IPVERSION << 4 | header_length / 4; }

// In ip_off, host order.
inline constexpr uint16_t IP_RF = 0x8000; // reserved
inline constexpr uint16_t IP_DF = 0x4000;
inline constexpr uint16_t IP_MF = 0x2000;
inline constexpr uint16_t IP_OFFMASK = 0x1fff;

inline constexpr uint8_t IPTOS_LOWDELAY = 0x10;
inline constexpr uint8_t IPTOS_THROUGHPUT = 0x08;
inline constexpr uint8_t IPTOS_RELIABILITY = 0x04;
inline constexpr uint8_t IPTOS_ECN_MASK = 0x03;

// Options: a kind byte, then for all but these two a length byte that counts the kind and itself.
inline constexpr uint8_t IPOPT_EOL = 0;
inline constexpr uint8_t IPOPT_NOP = 1;
inline constexpr uint8_t IPOPT_RR = 7;
inline constexpr uint8_t IPOPT_TS = 68;
inline constexpr uint8_t IPOPT_SECURITY = 130;
inline constexpr uint8_t IPOPT_LSRR = 131;
inline constexpr uint8_t IPOPT_SATID = 136;
inline constexpr uint8_t IPOPT_SSRR = 137;
inline constexpr uint8_t IPOPT_RA = 148;
inline constexpr uint8_t IPOPT_COPIED = 0x80; // the kind's bit saying that fragments carry it

inline constexpr size_t IPOPT_OPTVAL = 0;
inline constexpr size_t IPOPT_OLEN = 1;
inline constexpr size_t IPOPT_OFFSET = 2; // the pointer of route and timestamp options, 1-based
inline constexpr size_t IPOPT_MINOFF = 4;

// The 64-bit counters of net.inet.ip.stats, in this order.
enum ip_stat_index : int {
    IP_STAT_TOTAL,
    IP_STAT_BADSUM,
    IP_STAT_TOOSHORT, // shorter than its header says
    IP_STAT_TOOSMALL, // too small for a header
    IP_STAT_BADHLEN,
    IP_STAT_BADLEN,
    IP_STAT_FRAGMENTS, // fragments received
    IP_STAT_FRAGDROPPED,
    IP_STAT_FRAGTIMEOUT,
    IP_STAT_FORWARD,
    IP_STAT_FASTFORWARD,
    IP_STAT_CANTFORWARD,
    IP_STAT_REDIRECTSENT,
    IP_STAT_NOPROTO,
    IP_STAT_DELIVERED,
    IP_STAT_LOCALOUT,
    IP_STAT_ODROPPED,
    IP_STAT_REASSEMBLED,
    IP_STAT_FRAGMENTED,
    IP_STAT_OFRAGMENTS,
    IP_STAT_CANTFRAG,
    IP_STAT_BADOPTIONS,
    IP_STAT_NOROUTE,
    IP_STAT_BADVERS,
    IP_STAT_RAWOUT,
    IP_STAT_TOOLONG,
    IP_STAT_NOTMEMBER,
    IP_STAT_NOGIF,
    IP_STAT_BADADDR,
    IP_STAT_FRAGOVERLAP,
    IP_NSTATS
};
static_assert(IP_STAT_TOOSHORT == 2 && IP_STAT_TOOSMALL == 3 && IP_STAT_BADHLEN == 4 && IP_STAT_BADLEN == 5 &&
              IP_STAT_BADVERS == 23);
