// ICMP for IPv4 (RFC 792, 1191, 1812): the message header, types and codes, and the statistics' indexes.
#pragma once

#include "abi/ip.h"

// The fixed part of every message; network byte order. What follows it depends on the type: echo data,
// or for errors the offending datagram's header and its first 8 bytes.
struct icmp_header {
    uint8_t icmp_type;
    uint8_t icmp_code;
    uint16_t icmp_cksum;
    union {
        struct {
            uint16_t id, seq;
        } echo;
        in_addr gateway; // redirects
        struct {
            uint16_t unused, next_mtu;
        } frag;          // "fragmentation needed"
        uint8_t pointer; // parameter problems
        uint32_t unused;
    } icmp_hun;
};
static_assert(sizeof(icmp_header) == 8);

inline constexpr size_t ICMP_MINLEN = sizeof(icmp_header);
inline constexpr size_t ICMP_ADVLENMIN = ICMP_MINLEN + sizeof(struct ip) + 8; // a minimal error message
inline constexpr size_t ICMP_TSLEN = ICMP_MINLEN + 12;
inline constexpr size_t ICMP_MASKLEN = ICMP_MINLEN + 4;

inline constexpr uint8_t ICMP_ECHOREPLY = 0;
inline constexpr uint8_t ICMP_UNREACH = 3;
inline constexpr uint8_t ICMP_SOURCEQUENCH = 4;
inline constexpr uint8_t ICMP_REDIRECT = 5;
inline constexpr uint8_t ICMP_ALTHOSTADDR = 6;
inline constexpr uint8_t ICMP_ECHO = 8;
inline constexpr uint8_t ICMP_ROUTERADVERT = 9;
inline constexpr uint8_t ICMP_ROUTERSOLICIT = 10;
inline constexpr uint8_t ICMP_TIMXCEED = 11;
inline constexpr uint8_t ICMP_PARAMPROB = 12;
inline constexpr uint8_t ICMP_TSTAMP = 13;
inline constexpr uint8_t ICMP_TSTAMPREPLY = 14;
inline constexpr uint8_t ICMP_IREQ = 15;
inline constexpr uint8_t ICMP_IREQREPLY = 16;
inline constexpr uint8_t ICMP_MASKREQ = 17;
inline constexpr uint8_t ICMP_MASKREPLY = 18;
inline constexpr uint8_t ICMP_MAXTYPE = 40;

// Codes of ICMP_UNREACH.
inline constexpr uint8_t ICMP_UNREACH_NET = 0;
inline constexpr uint8_t ICMP_UNREACH_HOST = 1;
inline constexpr uint8_t ICMP_UNREACH_PROTOCOL = 2;
inline constexpr uint8_t ICMP_UNREACH_PORT = 3;
inline constexpr uint8_t ICMP_UNREACH_NEEDFRAG = 4;
inline constexpr uint8_t ICMP_UNREACH_SRCFAIL = 5;
inline constexpr uint8_t ICMP_UNREACH_NET_UNKNOWN = 6;
inline constexpr uint8_t ICMP_UNREACH_HOST_UNKNOWN = 7;
inline constexpr uint8_t ICMP_UNREACH_ISOLATED = 8;
inline constexpr uint8_t ICMP_UNREACH_NET_PROHIB = 9;
inline constexpr uint8_t ICMP_UNREACH_HOST_PROHIB = 10;
inline constexpr uint8_t ICMP_UNREACH_TOSNET = 11;
inline constexpr uint8_t ICMP_UNREACH_TOSHOST = 12;
inline constexpr uint8_t ICMP_UNREACH_ADMIN_PROHIBIT = 13;
inline constexpr uint8_t ICMP_UNREACH_HOST_PREC = 14;
inline constexpr uint8_t ICMP_UNREACH_PREC_CUTOFF = 15;

// Codes of ICMP_REDIRECT.
inline constexpr uint8_t ICMP_REDIRECT_NET = 0;
inline constexpr uint8_t ICMP_REDIRECT_HOST = 1;
inline constexpr uint8_t ICMP_REDIRECT_TOSNET = 2;
inline constexpr uint8_t ICMP_REDIRECT_TOSHOST = 3;

// Codes of ICMP_TIMXCEED and ICMP_PARAMPROB.
inline constexpr uint8_t ICMP_TIMXCEED_INTRANS = 0;
inline constexpr uint8_t ICMP_TIMXCEED_REASS = 1;
inline constexpr uint8_t ICMP_PARAMPROB_ERRATPTR = 0;
inline constexpr uint8_t ICMP_PARAMPROB_OPTABSENT = 1;
inline constexpr uint8_t ICMP_PARAMPROB_LENGTH = 2;

constexpr bool icmp_is_info(uint8_t type)
{
    return type == ICMP_ECHOREPLY || type == ICMP_ECHO || type == ICMP_ROUTERADVERT ||
           type == ICMP_ROUTERSOLICIT || (type >= ICMP_TSTAMP && type <= ICMP_MASKREPLY);
}

// The counters of net.inet.icmp.stats: a few scalars, then one per type sent and one per type received.
enum icmp_stat_index : int {
    ICMP_STAT_ERROR,    // calls of icmp_error
    ICMP_STAT_OLDSHORT, // no error sent: the datagram was too short
    ICMP_STAT_OLDICMP,  // no error sent: the datagram was an ICMP error itself
    ICMP_STAT_BADCODE,
    ICMP_STAT_TOOSHORT,
    ICMP_STAT_CHECKSUM,
    ICMP_STAT_BADLEN,
    ICMP_STAT_REFLECT,
    ICMP_STAT_REFLECT_FAILED,
    ICMP_STAT_BMCASTECHO, // echo requests to broadcast or multicast, unanswered
    ICMP_STAT_PMTUCHG,
    ICMP_STAT_OUTHIST,
    ICMP_STAT_INHIST = ICMP_STAT_OUTHIST + ICMP_MAXTYPE + 1,
    ICMP_NSTATS = ICMP_STAT_INHIST + ICMP_MAXTYPE + 1
};
