// ARP messages (RFC 826) for IPv4 over Ethernet, and the indexes of net.inet.arp.stats.
#pragma once

#include "abi/in.h"
#include "abi/types.h"

inline constexpr uint16_t ARPHRD_ETHER = 1;
inline constexpr uint16_t ARPOP_REQUEST = 1;
inline constexpr uint16_t ARPOP_REPLY = 2;
inline constexpr uint16_t ARPOP_REVREQUEST = 3;
inline constexpr uint16_t ARPOP_REVREPLY = 4;

// The fixed head; the addresses follow at lengths it gives. Network byte order.
struct arphdr {
    uint16_t ar_hrd; // hardware type
    uint16_t ar_pro; // protocol type: an EtherType
    uint8_t ar_hln;
    uint8_t ar_pln;
    uint16_t ar_op;
};
static_assert(sizeof(arphdr) == 8);

// The whole message for IPv4 over Ethernet. Byte arrays: it lies wherever the frame puts it.
struct ether_arp {
    uint8_t arp_hrd[2], arp_pro[2];
    uint8_t arp_hln, arp_pln;
    uint8_t arp_op[2];
    uint8_t arp_sha[6], arp_spa[4]; // sender
    uint8_t arp_tha[6], arp_tpa[4]; // target
};
static_assert(sizeof(ether_arp) == 28);

enum arp_stat_index : int {
    ARP_STAT_SNDTOTAL,
    ARP_STAT_SNDREPLY,
    ARP_STAT_SNDREQUEST,
    ARP_STAT_RCVTOTAL,
    ARP_STAT_RCVREQUEST,
    ARP_STAT_RCVREPLY,
    ARP_STAT_RCVMCAST, // sent to us as link broadcast or multicast when it should not be
    ARP_STAT_RCVBADPROTO,
    ARP_STAT_RCVBADLEN,
    ARP_STAT_RCVZEROTPA,
    ARP_STAT_RCVZEROSPA,
    ARP_STAT_RCVNOMEM,
    ARP_STAT_RCVLOCALSHA, // our own, looped back
    ARP_STAT_RCVBCASTSHA, // a broadcast sender
    ARP_STAT_RCVLOCALSPA, // somebody claims our address
    ARP_STAT_RCVOVERPERM, // would have changed a static entry
    ARP_STAT_RCVOVERINT,  // would have moved an entry to another interface
    ARP_STAT_RCVOVER,     // changed an address
    ARP_STAT_DFRTOTAL,    // packets held for resolution
    ARP_STAT_DFRSENT,
    ARP_STAT_DFRDROPPED,
    ARP_STAT_ALLOCFAIL,
    ARP_NSTATS
};

// net.inet.arp is this number below net.inet, whose other children are protocol numbers.
inline constexpr int INETCTL_ARP = IPPROTO_MAX;
inline constexpr int ARPCTL_TABLE = 8;
inline constexpr int ARPCTL_NEIGHBORGCTHRESH = 9; // entries of one interface's table before trimming

// What net.inet.arp.table gives for each neighbour. The flags and state are the kernel's: LLE_VALID 0x8,
// static 0x2, own address 0x4, proxy 0x20; states from -3 to 5 (0 incomplete, 1 reachable, 2 stale, 3 delay,
// 4 probe, 5 unreachable).
struct arp_table_entry {
    in_addr address;
    uint32_t ifindex;
    uint16_t flags;
    int16_t state;
    int16_t asked; // requests sent since resolution began
    uint8_t lladdr[6];
    uint8_t reserved[4];
    uint64_t expire; // uptime seconds, 0: none
};
static_assert(sizeof(arp_table_entry) == 32);

inline constexpr int16_t ND_STATE_INCOMPLETE = 0;
inline constexpr int16_t ND_STATE_REACHABLE = 1;
inline constexpr int16_t ND_STATE_STALE = 2;
inline constexpr int16_t ND_STATE_DELAY = 3;
inline constexpr int16_t ND_STATE_PROBE = 4;

inline constexpr uint16_t ARP_ENTRY_STATIC = 0x2;
inline constexpr uint16_t ARP_ENTRY_OWN = 0x4;
inline constexpr uint16_t ARP_ENTRY_VALID = 0x8;
inline constexpr uint16_t ARP_ENTRY_PROXY = 0x20;
