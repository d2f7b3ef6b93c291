// The transfer sizes and set-ups the USB network adapters choose for speeds that the simulated host
// controller cannot run, by speed code, as the adapters' documentation gives them.
#include <gtest/gtest.h>

#include "dev/usb/usbnet_speed.h"

namespace {

// The rows below are filled by position and all the sizes have the same type, so a column moved
// here without moving the values would still compile.
struct by_speed {
    uint8_t speed;
    uint32_t axe_172, axe_178, axe_packet, axen_rx, axen_packet, mue_7500_rx;
};

// For the axe and mue sizes only high speed stands out; super speed gets the same values as low
// and full. The axen sizes have a step of their own for super speed.
constexpr by_speed sizes[] = {
    {USB_SPEED_LOW, 1536, 2048, 64, 8192, 64, 8256},
    {USB_SPEED_FULL, 1536, 2048, 64, 8192, 64, 8256},
    {USB_SPEED_HIGH, 1536, 16384, 512, 16384, 512, 18944},
    {USB_SPEED_SUPER, 1536, 2048, 64, 24576, 4096, 8256},
};

TEST(usbnet_speed, buffer_sizes_follow_the_bus_speed)
{
    for (const by_speed& row : sizes) {
        // The cast makes the trace print a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(int(row.speed));
        EXPECT_EQ(axe_buffer_size(true, row.speed), row.axe_172);
        EXPECT_EQ(axe_buffer_size(false, row.speed), row.axe_178);
        EXPECT_EQ(axe_packet_size(row.speed), row.axe_packet);
        EXPECT_EQ(axen_rx_buffer_size(row.speed), row.axen_rx);
        EXPECT_EQ(axen_packet_size(row.speed), row.axen_packet);
        EXPECT_EQ(mue_7500_rx_buffer_size(row.speed), row.mue_7500_rx);
    }
}

TEST(usbnet_speed, the_ax88179_bulk_in_set_up_follows_its_uplink)
{
    const struct {
        uint8_t uplink;
        axen_bulk_setup setup;
    } uplinks[] = {
        {1, {0x07, 0xcc, 0x4c, 0x07, 0x08}},
        {2, {0x07, 0x02, 0xa0, 0x0f, 0xff}},
        {4, {0x07, 0x4f, 0x00, 0x17, 0xff}},
    };
    for (const auto& [uplink, setup] : uplinks) {
        // The lookup returns null for an uplink it does not know, so the pointer is checked before
        // the next line reads through it.
        ASSERT_NE(axen_bulk_setup_for(uplink), nullptr) << int(uplink);
        EXPECT_EQ(*axen_bulk_setup_for(uplink), setup) << int(uplink);
    }
    // 3 and 5 combine bits of the known codes 1, 2 and 4, so the lookup has to match the whole
    // value and not test single bits.
    for (uint8_t other : {0, 3, 5, 8, 0xff})
        EXPECT_EQ(axen_bulk_setup_for(other), nullptr) << int(other);
}

} // namespace
