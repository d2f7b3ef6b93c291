// Ethernet frames: addresses, the header, types and lengths.
//
// Fields are in network order; the header is 14 bytes, so whatever follows it is only 2-aligned unless the
// frame was placed with that in mind. Read multi-byte fields through the byte-order helpers.
#pragma once

#include "abi/types.h"

inline constexpr size_t ETHER_ADDR_LEN = 6;
inline constexpr size_t ETHER_TYPE_LEN = 2;
inline constexpr size_t ETHER_CRC_LEN = 4;
inline constexpr size_t ETHER_HDR_LEN = 2 * ETHER_ADDR_LEN + ETHER_TYPE_LEN;
inline constexpr size_t ETHER_MIN_LEN = 64;   // with the CRC
inline constexpr size_t ETHER_MAX_LEN = 1518; // with the CRC
inline constexpr size_t ETHERMTU = ETHER_MAX_LEN - ETHER_HDR_LEN - ETHER_CRC_LEN;
inline constexpr size_t ETHERMIN = ETHER_MIN_LEN - ETHER_HDR_LEN - ETHER_CRC_LEN;
inline constexpr size_t ETHER_VLAN_ENCAP_LEN = 4;
inline constexpr size_t ETHERMTU_JUMBO = 9000;
static_assert(ETHERMTU == 1500 && ETHERMIN == 46);

struct ether_addr {
    uint8_t octet[ETHER_ADDR_LEN];
};
static_assert(sizeof(ether_addr) == 6);

struct ether_header {
    uint8_t ether_dhost[ETHER_ADDR_LEN];
    uint8_t ether_shost[ETHER_ADDR_LEN];
    uint8_t ether_type[ETHER_TYPE_LEN]; // big-endian; up to ETHERMTU it is an 802.3 length
};
static_assert(sizeof(ether_header) == 14 && alignof(ether_header) == 1);

// The group bit of the first byte of an address.
constexpr bool ETHER_IS_MULTICAST(const uint8_t* address) { return address[0] & 0x01; }

inline constexpr uint16_t ETHERTYPE_IP = 0x0800;
inline constexpr uint16_t ETHERTYPE_ARP = 0x0806;
inline constexpr uint16_t ETHERTYPE_REVARP = 0x8035;
inline constexpr uint16_t ETHERTYPE_ATALK = 0x809b;
inline constexpr uint16_t ETHERTYPE_AARP = 0x80f3;
inline constexpr uint16_t ETHERTYPE_VLAN = 0x8100;
inline constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
inline constexpr uint16_t ETHERTYPE_SLOWPROTOCOLS = 0x8809;
inline constexpr uint16_t ETHERTYPE_PPPOEDISC = 0x8863;
inline constexpr uint16_t ETHERTYPE_PPPOE = 0x8864;

// Ethernet capabilities, and their names as programs show them.
inline constexpr uint32_t ETHERCAP_VLAN_MTU = 0x1;
inline constexpr uint32_t ETHERCAP_VLAN_HWTAGGING = 0x2;
inline constexpr uint32_t ETHERCAP_JUMBO_MTU = 0x4;
inline constexpr struct {
    uint32_t bit;
    const char* name;
} ETHERCAP_NAMES[] = {
    {ETHERCAP_VLAN_MTU, "VLAN_MTU"},
    {ETHERCAP_VLAN_HWTAGGING, "VLAN_HWTAGGING"},
    {ETHERCAP_JUMBO_MTU, "JUMBO_MTU"},
};

// What an Ethernet interface can do, and what it does (SIOCGETHERCAP).
struct eccapreq {
    char eccr_name[16];
    int32_t eccr_capabilities;
    int32_t eccr_capenable;
};
static_assert(sizeof(eccapreq) == 24);
