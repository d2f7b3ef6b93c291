// The UDP header, and the indexes of the counters that net.inet.udp.stats returns.
#pragma once

#include "abi/types.h"

// Network byte order. A length below the header's size or past the datagram is an error; a checksum of 0
// means that the sender computed none.
struct udphdr {
    uint16_t uh_sport;
    uint16_t uh_dport;
    uint16_t uh_ulen; // header included
    uint16_t uh_sum;
};
static_assert(sizeof(udphdr) == 8);

// The largest payload over IPv4: 65,535 less the IPv4 and UDP headers.
inline constexpr size_t UDP_MAX_PAYLOAD = 65535 - 20 - sizeof(udphdr);
static_assert(UDP_MAX_PAYLOAD == 65507);

enum udp_stat_index : int {
    UDP_STAT_IPACKETS,
    UDP_STAT_HDROPS, // shorter than a header
    UDP_STAT_BADSUM,
    UDP_STAT_BADLEN,
    UDP_STAT_NOPORT,
    UDP_STAT_NOPORTBCAST,
    UDP_STAT_FULLSOCK, // the receiver's buffer had no room
    UDP_STAT_PCBHASHMISS,
    UDP_STAT_OPACKETS,
    UDP_NSTATS
};
