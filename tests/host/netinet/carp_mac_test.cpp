// CARP's virtual MAC addresses on the kinds of parent link, token ring included, which no machine here has.
#include <gtest/gtest.h>

#include <array>

#include "netinet/carp/ip_carp_mac.h"

namespace {

std::array<uint8_t, CARP_MAC_LEN> mac_of(uint8_t type, int vhid)
{
    uint8_t out[CARP_MAC_LEN] = {};
    carp_virtual_mac(type, vhid, out);
    std::array<uint8_t, CARP_MAC_LEN> result;
    for (size_t i = 0; i < CARP_MAC_LEN; i++)
        result[i] = out[i];
    return result;
}

using mac = std::array<uint8_t, CARP_MAC_LEN>;

TEST(CarpMac, EthernetAndFddiEndInTheVhid)
{
    EXPECT_EQ(mac_of(CARP_IFT_ETHER, 5), (mac{0x00, 0x00, 0x5e, 0x00, 0x01, 0x05}));
    EXPECT_EQ(mac_of(CARP_IFT_FDDI, 255), (mac{0x00, 0x00, 0x5e, 0x00, 0x01, 0xff}));
    EXPECT_TRUE(carp_looks_virtual(CARP_IFT_ETHER, mac_of(CARP_IFT_ETHER, 7).data()));
    const mac other = {0x00, 0x00, 0x5e, 0x00, 0x00, 0x07}; // another protocol's virtual router
    EXPECT_FALSE(carp_looks_virtual(CARP_IFT_ETHER, other.data()));
}

TEST(CarpMac, TokenRingMovesTheFunctionalBitsByTheVhid)
{
    EXPECT_EQ(mac_of(CARP_IFT_ISO88025, 1), (mac{0x03, 0x00, 0x40, 0x00, 0x00, 0x00}));
    EXPECT_EQ(mac_of(CARP_IFT_ISO88025, 2), (mac{0x03, 0x00, 0x20, 0x00, 0x00, 0x00}));
    // 0x40000 >> 12 is 0x40: the fourth byte takes over where the third ran out.
    EXPECT_EQ(mac_of(CARP_IFT_ISO88025, 13), (mac{0x03, 0x00, 0x00, 0x40, 0x00, 0x00}));
    EXPECT_EQ(mac_of(CARP_IFT_ISO88025, 33), mac_of(CARP_IFT_ISO88025, 1)); // the shift wraps at 32
    EXPECT_TRUE(carp_looks_virtual(CARP_IFT_ISO88025, mac_of(CARP_IFT_ISO88025, 9).data()));
    EXPECT_FALSE(carp_looks_virtual(0x47, mac_of(CARP_IFT_ETHER, 9).data())); // no form on other links
}

} // namespace
