// What programs see of the serial-line interfaces: the statistics that SLIP and PPP units report through
// their interface requests, and the request that names a SLIP line's unit.
#pragma once

#include "abi/bpf.h"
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
static_assert(sizeof(ppp_stats) == 56);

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
static_assert(sizeof(ppp_comp_stats) == 56);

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

// PPP units: the flags a daemon reads and sets (those of PPP_USER_FLAGS), and the kernel's own state.
inline constexpr uint32_t SC_COMP_PROT = 0x00000001;    // send a one-byte protocol when it fits
inline constexpr uint32_t SC_COMP_AC = 0x00000002;      // leave out the address and control fields
inline constexpr uint32_t SC_COMP_TCP = 0x00000004;     // compress TCP/IP headers
inline constexpr uint32_t SC_NO_TCP_CCID = 0x00000008;  // always send the slot number
inline constexpr uint32_t SC_REJ_COMP_AC = 0x00000010;  // refuse frames without address and control
inline constexpr uint32_t SC_REJ_COMP_TCP = 0x00000020; // refuse compressed TCP/IP headers
inline constexpr uint32_t SC_CCP_OPEN = 0x00000040;     // CCP packets are watched
inline constexpr uint32_t SC_CCP_UP = 0x00000080;       // compressed packets may be sent and accepted
inline constexpr uint32_t SC_TIMEOUT = 0x00000400;
inline constexpr uint32_t SC_VJ_RESET = 0x00000800;
inline constexpr uint32_t SC_COMP_RUN = 0x00001000;
inline constexpr uint32_t SC_DECOMP_RUN = 0x00002000;
inline constexpr uint32_t SC_DC_ERROR = 0x00004000;  // a recoverable decompression error
inline constexpr uint32_t SC_DC_FERROR = 0x00008000; // a fatal one
inline constexpr uint32_t SC_DEBUG = 0x00010000;
inline constexpr uint32_t SC_LOG_INPKT = 0x00020000;
inline constexpr uint32_t SC_LOG_OUTPKT = 0x00040000;
inline constexpr uint32_t SC_LOG_RAWIN = 0x00080000;
inline constexpr uint32_t SC_LOG_FLUSH = 0x00100000;
inline constexpr uint32_t SC_RCV_B7_0 = 0x01000000; // characters seen with bit 7 clear
inline constexpr uint32_t SC_RCV_B7_1 = 0x02000000;
inline constexpr uint32_t SC_RCV_EVNP = 0x04000000; // of even parity
inline constexpr uint32_t SC_RCV_ODDP = 0x08000000;
inline constexpr uint32_t SC_TBUSY = 0x10000000;
inline constexpr uint32_t SC_PKTLOST = 0x20000000;
inline constexpr uint32_t SC_FLUSH = 0x40000000;
inline constexpr uint32_t SC_ESCAPED = 0x80000000;
inline constexpr uint32_t PPP_USER_FLAGS = 0x0fff00ff;

// What a network protocol's packets do.
enum ppp_npmode : int { NPMODE_PASS = 0, NPMODE_DROP = 1, NPMODE_ERROR = 2, NPMODE_QUEUE = 3 };

struct ppp_option_data {
    uint8_t* ptr; // the CCP option bytes
    uint32_t length;
    int transmit; // the sending side, else the receiving one
};
static_assert(sizeof(ppp_option_data) == 12);

struct npioctl {
    int protocol; // 0x21 IPv4, 0x57 IPv6
    int mode;     // ppp_npmode
};
static_assert(sizeof(npioctl) == 8);

struct ppp_idle {
    int64_t xmit_idle; // seconds since the last network packet sent
    int64_t recv_idle;
};
static_assert(sizeof(ppp_idle) == 16);

inline constexpr int PPP_RAWIN_SIZE = 63;
struct ppp_rawin {
    uint8_t buf[PPP_RAWIN_SIZE]; // oldest first
    uint8_t count;
};
static_assert(sizeof(ppp_rawin) == 64);

inline constexpr auto PPPIOCGRASYNCMAP = ioctl_out<uint32_t>('t', 85);
inline constexpr auto PPPIOCSRASYNCMAP = ioctl_in<uint32_t>('t', 84);
inline constexpr auto PPPIOCGASYNCMAP = ioctl_out<uint32_t>('t', 88);
inline constexpr auto PPPIOCSASYNCMAP = ioctl_in<uint32_t>('t', 87);
inline constexpr auto PPPIOCGXASYNCMAP = ioctl_out<uint32_t[8]>('t', 80);
inline constexpr auto PPPIOCSXASYNCMAP = ioctl_in<uint32_t[8]>('t', 79);
inline constexpr auto PPPIOCGUNIT = ioctl_out<int>('t', 86);
inline constexpr auto PPPIOCGFLAGS = ioctl_out<uint32_t>('t', 90);
inline constexpr auto PPPIOCSFLAGS = ioctl_in<int>('t', 89);
inline constexpr auto PPPIOCGMRU = ioctl_out<int>('t', 83);
inline constexpr auto PPPIOCSMRU = ioctl_in<int>('t', 82);
inline constexpr auto PPPIOCSMAXCID = ioctl_in<int>('t', 81);
inline constexpr auto PPPIOCXFERUNIT = ioctl_void('t', 78);
inline constexpr auto PPPIOCSCOMPRESS = ioctl_in<ppp_option_data>('t', 77);
inline constexpr auto PPPIOCGNPMODE = ioctl_inout<npioctl>('t', 76);
inline constexpr auto PPPIOCSNPMODE = ioctl_in<npioctl>('t', 75);
inline constexpr auto PPPIOCGIDLE = ioctl_out<ppp_idle>('t', 74);
inline constexpr auto PPPIOCGRAWIN = ioctl_out<ppp_rawin>('t', 91);
inline constexpr auto PPPIOCSPASS = ioctl_in<bpf_program>('t', 71);
inline constexpr auto PPPIOCSACTIVE = ioctl_in<bpf_program>('t', 70);
inline constexpr auto PPPIOCSIPASS = ioctl_in<bpf_program>('t', 69);
inline constexpr auto PPPIOCSOPASS = ioctl_in<bpf_program>('t', 68);
inline constexpr auto PPPIOCSIACTIVE = ioctl_in<bpf_program>('t', 67);
inline constexpr auto PPPIOCSOACTIVE = ioctl_in<bpf_program>('t', 66);
static_assert(PPPIOCGRASYNCMAP == 0x40047455 && PPPIOCGXASYNCMAP == 0x40207450 &&
              PPPIOCSXASYNCMAP == 0x8020744f && PPPIOCXFERUNIT == 0x2000744e &&
              PPPIOCSCOMPRESS == 0x800c744d && PPPIOCGNPMODE == 0xc008744c && PPPIOCGIDLE == 0x4010744a &&
              PPPIOCGRAWIN == 0x4040745b && PPPIOCSPASS == 0x80087447 && PPPIOCSOACTIVE == 0x80087442 &&
              PPPIOCSMAXCID == 0x80047451);
