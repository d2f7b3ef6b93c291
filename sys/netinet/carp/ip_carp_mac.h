// CARP's virtual MAC addresses: what a virtual host answers under on its parent's kind of link, and which
// addresses can be one. Plain arithmetic, shared by the interfaces and their tests.
#pragma once

#include "lib/base.h"

inline constexpr uint8_t CARP_IFT_ETHER = 0x06, CARP_IFT_ISO88025 = 0x09, CARP_IFT_FDDI = 0x0f;
inline constexpr size_t CARP_MAC_LEN = 6;

// Token ring: 03:00:x:y:00:00, the two functional-address bits moved by the vhid (modulo 32). Any other
// link: 00:00:5e:00:01:vhid.
constexpr void carp_virtual_mac(uint8_t parent_type, int vhid, uint8_t (&out)[CARP_MAC_LEN])
{
    if (parent_type == CARP_IFT_ISO88025) {
        const unsigned shift = unsigned(vhid - 1) % 32;
        const uint8_t token[CARP_MAC_LEN] = {0x03, 0x00, uint8_t(0x40u >> shift), uint8_t(0x40000u >> shift),
                                             0,    0};
        for (size_t i = 0; i < CARP_MAC_LEN; i++)
            out[i] = token[i];
        return;
    }
    const uint8_t ethernet[CARP_MAC_LEN] = {0x00, 0x00, 0x5e, 0x00, 0x01, uint8_t(vhid)};
    for (size_t i = 0; i < CARP_MAC_LEN; i++)
        out[i] = ethernet[i];
}

// Whether an address has the form of a virtual MAC on a parent of that kind; other kinds have none.
constexpr bool carp_looks_virtual(uint8_t parent_type, const uint8_t* address)
{
    switch (parent_type) {
    case CARP_IFT_ETHER:
    case CARP_IFT_FDDI:
        return address[0] == 0x00 && address[1] == 0x00 && address[2] == 0x5e && address[3] == 0x00 &&
               address[4] == 0x01;
    case CARP_IFT_ISO88025:
        return address[0] == 0x03 && address[1] == 0x00 && address[4] == 0 && address[5] == 0;
    default:
        return false;
    }
}
