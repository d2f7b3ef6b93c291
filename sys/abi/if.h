// Network interfaces as programs see them: names, flags, types, and the records of the interface requests.
//
// The request words themselves are in sockio.h. Every record here is copied whole to and from programs, so
// each has its size asserted, and the kernel zeroes one, padding too, before it fills it for a program.
#pragma once

#include "abi/socket.h"
#include "abi/time.h"
#include "abi/types.h"

inline constexpr size_t IFNAMSIZ = 16; // a name that fills it has no NUL

// Interface flags. Those in IFF_CANTCHANGE are the kernel's; a program sets only the others.
inline constexpr uint16_t IFF_UP = 0x0001;
inline constexpr uint16_t IFF_BROADCAST = 0x0002;
inline constexpr uint16_t IFF_DEBUG = 0x0004;
inline constexpr uint16_t IFF_LOOPBACK = 0x0008;
inline constexpr uint16_t IFF_POINTOPOINT = 0x0010;
inline constexpr uint16_t IFF_RUNNING = 0x0040;
inline constexpr uint16_t IFF_NOARP = 0x0080;
inline constexpr uint16_t IFF_PROMISC = 0x0100;
inline constexpr uint16_t IFF_ALLMULTI = 0x0200;
inline constexpr uint16_t IFF_OACTIVE = 0x0400;
inline constexpr uint16_t IFF_SIMPLEX = 0x0800;
inline constexpr uint16_t IFF_LINK0 = 0x1000;
inline constexpr uint16_t IFF_LINK1 = 0x2000;
inline constexpr uint16_t IFF_LINK2 = 0x4000;
inline constexpr uint16_t IFF_MULTICAST = 0x8000;
inline constexpr uint16_t IFF_CANTCHANGE = IFF_BROADCAST | IFF_POINTOPOINT | IFF_RUNNING | IFF_OACTIVE |
                                           IFF_SIMPLEX | IFF_MULTICAST | IFF_ALLMULTI | IFF_PROMISC;
static_assert(IFF_CANTCHANGE == 0x8f52 && uint16_t(~IFF_CANTCHANGE) == 0x70ad);

// Extended flags, the kernel's alone.
inline constexpr uint32_t IFEF_MPSAFE = 0x1;        // its entries need not be called under the kernel lock
inline constexpr uint32_t IFEF_INPUT_COUNTED = 0x2; // its driver counts every frame it receives as input

// Link states.
inline constexpr int LINK_STATE_UNKNOWN = 0;
inline constexpr int LINK_STATE_DOWN = 1;
inline constexpr int LINK_STATE_UP = 2;

// Interface types, as in the link-level address and the statistics record.
inline constexpr uint8_t IFT_OTHER = 0x01;
inline constexpr uint8_t IFT_ETHER = 0x06;
inline constexpr uint8_t IFT_PPP = 0x17;
inline constexpr uint8_t IFT_LOOP = 0x18;
inline constexpr uint8_t IFT_SLIP = 0x1c;
inline constexpr uint8_t IFT_IP = 0x7e; // IP with no link header
inline constexpr uint8_t IFT_L2VLAN = 0x87;
inline constexpr uint8_t IFT_BRIDGE = 0xd1;
inline constexpr uint8_t IFT_FAITH = 0xf2;
inline constexpr uint8_t IFT_L2TP = 0xf7;
inline constexpr uint8_t IFT_CARP = 0xf8;

// Capabilities (64-bit words): what the hardware does in place of the protocols.
inline constexpr uint64_t IFCAP_TSOv4 = 0x00080;
inline constexpr uint64_t IFCAP_CSUM_IPv4_Rx = 0x00100;
inline constexpr uint64_t IFCAP_CSUM_IPv4_Tx = 0x00200;
inline constexpr uint64_t IFCAP_CSUM_TCPv4_Rx = 0x00400;
inline constexpr uint64_t IFCAP_CSUM_TCPv4_Tx = 0x00800;
inline constexpr uint64_t IFCAP_CSUM_UDPv4_Rx = 0x01000;
inline constexpr uint64_t IFCAP_CSUM_UDPv4_Tx = 0x02000;
inline constexpr uint64_t IFCAP_CSUM_TCPv6_Rx = 0x04000;
inline constexpr uint64_t IFCAP_CSUM_TCPv6_Tx = 0x08000;
inline constexpr uint64_t IFCAP_CSUM_UDPv6_Rx = 0x10000;
inline constexpr uint64_t IFCAP_CSUM_UDPv6_Tx = 0x20000;
inline constexpr uint64_t IFCAP_TSOv6 = 0x40000;
inline constexpr uint64_t IFCAP_MASK = 0x7ff80;

// An interface's statistics and settings, as the statistics request, sysctl and routing messages give them.
struct if_data {
    uint8_t ifi_type;
    uint8_t ifi_addrlen;
    uint8_t ifi_hdrlen;
    uint8_t ifi_padding;
    int32_t ifi_link_state;
    uint64_t ifi_mtu;
    uint64_t ifi_metric;
    uint64_t ifi_baudrate;
    uint64_t ifi_ipackets;
    uint64_t ifi_ierrors;
    uint64_t ifi_opackets;
    uint64_t ifi_oerrors;
    uint64_t ifi_collisions;
    uint64_t ifi_ibytes;
    uint64_t ifi_obytes;
    uint64_t ifi_imcasts;
    uint64_t ifi_omcasts;
    uint64_t ifi_iqdrops;
    uint64_t ifi_noproto;
    timespec ifi_lastchange;
};
static_assert(sizeof(if_data) == 136 && offsetof(if_data, ifi_lastchange) == 120);

// The common request: a name, and one value that depends on the request.
struct ifreq {
    char ifr_name[IFNAMSIZ];
    union {
        sockaddr ifru_addr;
        sockaddr ifru_dstaddr;
        sockaddr ifru_broadaddr;
        sockaddr_storage ifru_space;
        int16_t ifru_flags;
        int32_t ifru_metric;
        int32_t ifru_media;
        int32_t ifru_mtu;
        int32_t ifru_dlt;
        uint32_t ifru_value;
        void* ifru_data;
        struct {
            uint32_t b_buflen;
            void* b_buf;
        } ifru_b;
    } ifr_ifru;
};
static_assert(sizeof(ifreq) == 144 && alignof(ifreq) == 8);

// Adds (or asks for) an address with its destination or broadcast address and its mask.
struct ifaliasreq {
    char ifra_name[IFNAMSIZ];
    sockaddr ifra_addr;
    sockaddr ifra_dstaddr; // or the broadcast address
    sockaddr ifra_mask;
};
static_assert(sizeof(ifaliasreq) == 64);

struct ifcapreq {
    char ifcr_name[IFNAMSIZ];
    uint64_t ifcr_capabilities; // the request's: what to enable
    uint64_t ifcr_capenable;    // the answer's: what is enabled
};
static_assert(sizeof(ifcapreq) == 32);

// Media: the current word, the words it may take (ifm_ulist, ifm_count of them), and its status.
struct ifmediareq {
    char ifm_name[IFNAMSIZ];
    int32_t ifm_current;
    int32_t ifm_mask;
    int32_t ifm_status;
    int32_t ifm_active;
    int32_t ifm_count;
    int32_t* ifm_ulist;
};
static_assert(sizeof(ifmediareq) == 40);

// Link-level addresses and addresses with a prefix length.
struct laddr_request {
    char iflr_name[IFNAMSIZ];
    uint32_t flags;
    uint32_t prefixlen;
    sockaddr_storage addr;
    sockaddr_storage dstaddr;
};
static_assert(sizeof(laddr_request) == 280);
using link_address_request = laddr_request; // what the link domain's requests carry

inline constexpr uint32_t LAREQ_PREFIX = 0x8000;  // get: look up by prefix
inline constexpr uint32_t LAREQ_ACTIVE = 0x4000;  // add: make it the active link-level address
inline constexpr uint32_t LAREQ_FACTORY = 0x2000; // get: the factory address

// The preference of an address as a source.
struct ifaddrprefreq {
    char ifap_name[IFNAMSIZ];
    int16_t ifap_preference;
    sockaddr_storage ifap_addr;
};
static_assert(sizeof(ifaddrprefreq) == 152 && offsetof(ifaddrprefreq, ifap_addr) == 24);

struct ifdatareq {
    char ifdr_name[IFNAMSIZ];
    if_data ifdr_data;
};
static_assert(sizeof(ifdatareq) == 152);

// The list of interfaces and their addresses: ifreq records one after another, each at least 144 bytes
// and longer where the address is. With a null buffer the kernel only says how much it needs.
struct ifconf {
    int32_t ifc_len;
    union {
        void* ifcu_buf;
        ifreq* ifcu_req;
    };
};
static_assert(sizeof(ifconf) == 8);

// The interface kinds that can be created, each name IFNAMSIZ bytes.
struct if_clonereq {
    int32_t ifcr_total; // out: how many there are
    int32_t ifcr_count; // in: room in the buffer, in names
    char* ifcr_buffer;
};
static_assert(sizeof(if_clonereq) == 12);
