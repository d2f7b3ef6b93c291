// The scanner bridge: command blocks, data and the status byte.
#include "usb_host.h"

#include "scsi/scanner.h"
#include "usb/scanner_bridge.h"

namespace decsim::testing {
namespace {

// SetUp gives the device this address; until then it answers at address 0.
constexpr uint8_t address = 6;

struct scanner_fixture : ::testing::Test {
    usb_host host;
    // Not owned: the root port takes the device in SetUp, so this pointer is good only while the
    // device stays plugged in.
    usb_scanner_bridge* bridge = nullptr;

    void SetUp() override
    {
        auto made = std::make_unique<usb_scanner_bridge>(host.time, std::make_unique<scanjet_scanner>());
        // Must come before the move in plug(), which leaves made null.
        bridge = made.get();
        host.chip.root().plug(std::move(made));
        host.reset_bus();
        ASSERT_TRUE(host.control(0, {0x00, 5, address, 0, 0}, {}, 64));
        ASSERT_TRUE(host.control(address, {0x00, 9, 1, 0, 0}, {}, 64));
    }
    // A packet under 64 bytes ends the transfer, so the 36 bytes of INQUIRY data arrive in one
    // pass.
    std::vector<uint8_t> read(size_t length)
    {
        std::vector<uint8_t> got;
        while (got.size() < length) {
            const auto p = host.in(address, 1, 64);
            got.insert(got.end(), p.bytes.begin(), p.bytes.end());
            if (p.bytes.size() < 64)
                break;
        }
        return got;
    }
    // Gives -1 unless exactly one byte arrives, so a missing status cannot pass for 0, success.
    int status()
    {
        const auto p = host.in(address, 3, 1);
        return p.bytes.size() == 1 ? p.bytes[0] : -1;
    }
};

TEST_F(scanner_fixture, commands_data_and_status)
{
    const auto c = host.control(address, {0x80, 6, 0x0100, 0, 18}, {}, 64);
    // Vendor and product id, low byte first: 0x03f0 and 0x0701.
    EXPECT_EQ(std::vector<uint8_t>(c->begin() + 8, c->begin() + 12),
              (std::vector<uint8_t>{0xf0, 0x03, 0x01, 0x07}));

    // No data: the status byte follows at once.
    EXPECT_EQ(host.out(address, 2, {0x00, 0, 0, 0, 0, 0}).status, usb_host::status_ack);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(host.packet(usb_pid::in, address, 3, {}, 1, false).status, usb_host::status_nak);

    EXPECT_EQ(host.out(address, 2, {0x12, 0, 0, 0, 36, 0}).status, usb_host::status_ack);
    const auto inquiry = read(36);
    ASSERT_EQ(inquiry.size(), 36u);
    EXPECT_EQ(inquiry[0] & 0x1f, 3); // a processor device
    EXPECT_EQ(status(), 0);

    // A command the scanner does not know fails; REQUEST SENSE tells why.
    EXPECT_EQ(host.out(address, 2, {0xe7, 0, 0, 0, 0, 0}).status, usb_host::status_ack);
    // Sent without reading a status for the failed command; the one read after the sense data is
    // 0.
    EXPECT_EQ(host.out(address, 2, {0x03, 0, 0, 0, 32, 0}).status, usb_host::status_ack);
    const auto sense = read(32);
    ASSERT_GE(sense.size(), 14u);
    // The low four bits of byte 2 are the sense key; 5 is ILLEGAL REQUEST.
    EXPECT_EQ(sense[2] & 0xf, 5);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(bridge->target().command_log.back()[0], 0x03);

    // A stopped command endpoint: the status byte says the command failed.
    bridge->add_fault({2, false, usb_fault_kind::stall, 1});
    EXPECT_EQ(host.out(address, 2, {0x00, 0, 0, 0, 0, 0}).status, usb_host::status_stall);
    EXPECT_EQ(status(), 2);
}

} // namespace
} // namespace decsim::testing
