// What programs see of the serial-line interfaces: the statistics that SLIP and PPP units report through
// their interface requests, and the request that names a SLIP line's unit.
#pragma once

#include "abi/if.h"
#include "abi/ioctl.h"

// A link's own counters.
struct ppp_link_stats {
    uint32_t ppp_ibytes;
    uint32_t ppp_ipackets;
    uint32_t ppp_ierrors;
    uint32_t ppp_obytes;
    uint32_t ppp_opackets;
    uint32_t ppp_oerrors;
};
static_assert(sizeof(ppp_link_stats) == 24);

// TCP/IP header compression's.
struct vjstat {
    uint32_t vjs_packets;        // offered to the compressor
    uint32_t vjs_compressed;     // sent compressed
    uint32_t vjs_searches;       // of the connection states
    uint32_t vjs_misses;         // searches that found none
    uint32_t vjs_uncompressedin; // uncompressed-TCP packets received
    uint32_t vjs_compressedin;
    uint32_t vjs_errorin;
    uint32_t vjs_tossed; // compressed packets dropped after a line error
};
static_assert(sizeof(vjstat) == 32);

struct ppp_stats {
    ppp_link_stats p;
    vjstat vj;
};

// A compressor's, for one direction.
struct ppp_comp_stats_dir {
    uint32_t unc_bytes;
    uint32_t unc_packets;
    uint32_t comp_bytes;
    uint32_t comp_packets;
    uint32_t inc_bytes; // incompressible
    uint32_t inc_packets;
    uint32_t ratio; // input bytes × 256 / output bytes
};
static_assert(sizeof(ppp_comp_stats_dir) == 28);

struct ppp_comp_stats {
    ppp_comp_stats_dir c; // sent
    ppp_comp_stats_dir d; // received
};

struct ifpppstatsreq {
    char ifr_name[IFNAMSIZ];
    ppp_stats stats;
};
static_assert(sizeof(ifpppstatsreq) == 72);

struct ifpppcstatsreq {
    char ifr_name[IFNAMSIZ];
    ppp_comp_stats stats;
};
static_assert(sizeof(ifpppcstatsreq) == 72);

inline constexpr auto SIOCGPPPSTATS = ioctl_inout<ifpppstatsreq>('i', 123);
inline constexpr auto SIOCGPPPCSTATS = ioctl_inout<ifpppcstatsreq>('i', 122);
static_assert(SIOCGPPPSTATS == 0xc048697b && SIOCGPPPCSTATS == 0xc048697a);

// On a terminal running the SLIP discipline: the number of its interface.
inline constexpr auto SLIOCGUNIT = ioctl_out<int>('t', 88);
static_assert(SLIOCGUNIT == 0x40047458);

// Interface flags a SLIP unit reads as options.
inline constexpr uint16_t SC_COMPRESS = IFF_LINK0; // compress TCP/IP headers
inline constexpr uint16_t SC_NOICMP = IFF_LINK1;   // drop ICMP on output
inline constexpr uint16_t SC_AUTOCOMP = IFF_LINK2; // compress once the peer does
inline constexpr uint32_t SLMAX = 1900;            // the largest MTU
inline constexpr uint32_t SLMTU = 296;             // the default
