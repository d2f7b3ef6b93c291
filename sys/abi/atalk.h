// The AppleTalk family: addresses, the DDP socket limits and the net.atalk sysctl names.
//
// Networks are 16-bit values in network byte order wherever they are stored; nodes and ports are bytes.
// Node 0 is any node and node 255 every node of a network; network 0 is the local network.
#pragma once

#include "abi/socket.h"
#include "abi/types.h"

struct at_addr {
    uint16_t s_net;
    uint8_t s_node;
    uint8_t s_pad; // 0
};
static_assert(sizeof(at_addr) == 4);

inline constexpr uint8_t ATADDR_ANYNODE = 0;
inline constexpr uint8_t ATADDR_BCAST = 255;
inline constexpr uint16_t ATADDR_ANYNET = 0;
inline constexpr uint8_t ATADDR_ANYPORT = 0;

// The network range of an interface address, meaningful only there and in the address requests.
struct netrange {
    uint8_t nr_phase; // 1 or 2
    uint8_t nr_pad;
    uint16_t nr_firstnet, nr_lastnet;
    uint8_t nr_zero[2];
};
static_assert(sizeof(netrange) == 8);

struct sockaddr_at {
    uint8_t sat_len;
    uint8_t sat_family; // AF_APPLETALK
    uint8_t sat_port;   // the DDP socket number
    uint8_t sat_pad;
    at_addr sat_addr;
    netrange sat_range;
};
static_assert(sizeof(sockaddr_at) == 16);

// DDP socket numbers: those below DDP_FIRST_DYNAMIC need privilege, and the last cannot be bound.
inline constexpr uint8_t DDP_FIRST_DYNAMIC = 128;
inline constexpr uint8_t DDP_LAST_DYNAMIC = 254;
inline constexpr uint8_t DDP_NO_PORT = 255;

// The largest datagram: the DDP type byte and 586 bytes of data.
inline constexpr int DDP_MAXSZ = 587;

// net.atalk (its number is the family's) and net.atalk.ddp.
inline constexpr int ATALKCTL_DDP = 0;

// The counters of net.atalk.ddp.stats, 64 bits each.
enum ddp_stat : unsigned {
    DDP_STAT_SHORT,    // short-header packets received
    DDP_STAT_LONG,     // long-header packets received
    DDP_STAT_NOSUM,    // long-header packets without checksum
    DDP_STAT_BADSUM,   // checksum errors
    DDP_STAT_TOOSHORT, // shorter than their header
    DDP_STAT_TOOSMALL, // shorter than their length field
    DDP_STAT_FORWARD,  // forwarded
    DDP_STAT_ENCAP,    // kept for the layout; nothing counts it
    DDP_STAT_CANTFORWARD,
    DDP_STAT_NOSOCKSPACE,
    DDP_NSTATS
};
static_assert(DDP_NSTATS == 10);
