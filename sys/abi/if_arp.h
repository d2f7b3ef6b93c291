// ARP messages (RFC 826) for IPv4 over Ethernet, and the indexes of net.inet.arp.stats.
#pragma once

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
