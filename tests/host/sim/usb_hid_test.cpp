// The keyboard and the mouse: their reports, and what the host sets.
#include "usb_host.h"

#include "core/error.h"
#include "usb/hid.h"

namespace decsim::testing {
namespace {

// Feeds input to the keyboard and mouse models through their commands and checks the reports that
// a host then reads from endpoint 1. The shared fixture builds either model, gives it this address
// and configures it, so a test starts with a device that is ready to report. Input and polling
// take turns: a command changes the model's state, report() fetches the result, and quiet() checks
// that nothing more is waiting.
constexpr uint8_t address = 3;

// Model has to be constructible from a bool and offer command().
template <typename Model>
struct hid_fixture : ::testing::Test {
    usb_host host;
    Model* device = nullptr;

    void SetUp() override
    {
        auto made = std::make_unique<Model>(false);
        device = made.get();
        host.chip.root().plug(std::move(made));
        host.reset_bus();
        ASSERT_TRUE(host.control(0, {0x00, 5, address, 0, 0}));
        ASSERT_TRUE(host.control(address, {0x00, 9, 1, 0, 0}));
    }
    // Gives an empty vector if no IN is acknowledged within the host's tries, so a missing report
    // fails the comparison.
    std::vector<uint8_t> report(uint8_t size)
    {
        const auto r = host.in(address, 1, size);
        return r.status & usb_host::status_ack ? r.bytes : std::vector<uint8_t>{};
    }
    // Sends a single packet, because host.in() would retry the NAK that is expected here. A NAK
    // moves no toggle, so the next report() is still in step.
    bool quiet(uint8_t size)
    {
        return host.packet(usb_pid::in, address, 1, {}, size, false).status == usb_host::status_nak;
    }
};

using keyboard_fixture = hid_fixture<usb_keyboard>;
using mouse_fixture = hid_fixture<usb_mouse>;

TEST_F(keyboard_fixture, describes_a_boot_keyboard)
{
    const auto c = host.control(address, {0x80, 6, 0x0200, 0, 255});
    ASSERT_TRUE(c);
    // 9 + 9 + 9 + 7: configuration, interface, HID and endpoint descriptors, which start at 0, 9,
    // 18 and 27.
    ASSERT_EQ(c->size(), 34u);
    EXPECT_EQ(std::vector<uint8_t>(c->begin() + 14, c->begin() + 17), (std::vector<uint8_t>{3, 1, 1}));
    const uint16_t length = (*c)[18 + 7] | (*c)[18 + 8] << 8;
    const auto d = host.control(address, {0x81, 6, 0x2200, 0, 255});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), length);
    EXPECT_EQ((*c)[27 + 6], 10); // interval
}

TEST_F(keyboard_fixture, reports_changes_only_and_rolls_over_beyond_six_keys)
{
    EXPECT_TRUE(quiet(8));
    device->command("keys", "down left-shift a");
    EXPECT_EQ(report(8), (std::vector<uint8_t>{0x02, 0, 0x04, 0, 0, 0, 0, 0}));
    device->command("keys", "up left-shift a");
    EXPECT_EQ(report(8), std::vector<uint8_t>(8, 0));
    EXPECT_TRUE(quiet(8));
    device->command("keys", "up a"); // no change
    EXPECT_TRUE(quiet(8));

    device->command("keys", "down 1 2 3 4 5 6");
    EXPECT_EQ(report(8), (std::vector<uint8_t>{0, 0, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23}));
    device->command("keys", "down return");
    // A seventh key does not fit, so all six places hold 1. The model still remembers the keys:
    // once 1 is released, the remaining six are reported.
    EXPECT_EQ(report(8), (std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 1, 1}));
    device->command("keys", "up 1");
    EXPECT_EQ(report(8), (std::vector<uint8_t>{0, 0, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x28}));
    device->command("keys", "down 0x39"); // caps-lock, by number
    EXPECT_THROW(device->command("keys", "down no-such-key"), user_error);
}

TEST_F(keyboard_fixture, takes_leds_idle_and_protocol)
{
    ASSERT_TRUE(host.control(address, {0x21, 0x09, 0x0200, 0, 1}, {0x02}));
    EXPECT_EQ(device->leds(), 0x02);
    ASSERT_TRUE(host.control(address, {0x21, 0x0a, 0, 0, 0}));
    ASSERT_TRUE(host.control(address, {0x21, 0x0b, 0, 0, 0}));
    EXPECT_EQ(*host.control(address, {0xa1, 0x03, 0, 0, 1}), std::vector<uint8_t>{0});
    // Protocol 2 is neither boot (0) nor report (1), so the request stalls.
    EXPECT_FALSE(host.control(address, {0x21, 0x0b, 2, 0, 0}));
    EXPECT_NE(device->take_log().find(":setup:0:210900020000010"), std::string::npos);
}

TEST_F(mouse_fixture, motion_goes_out_in_reports_of_at_most_127)
{
    device->command("mouse", "5 -3 1 4");
    // The command gives x, y, wheel and buttons, but the report starts with the buttons; -3 is
    // 0xfd in two's complement.
    EXPECT_EQ(report(4), (std::vector<uint8_t>{4, 5, 0xfd, 1}));
    EXPECT_TRUE(quiet(4));
    device->command("mouse", "300 0 0 0");
    // 300 is split into 127 + 127 + 46.
    EXPECT_EQ(report(4), (std::vector<uint8_t>{0, 127, 0, 0}));
    EXPECT_EQ(report(4), (std::vector<uint8_t>{0, 127, 0, 0}));
    EXPECT_EQ(report(4), (std::vector<uint8_t>{0, 46, 0, 0}));
    // The boot protocol leaves the wheel out.
    ASSERT_TRUE(host.control(address, {0x21, 0x0b, 0, 0, 0}));
    device->command("mouse", "1 1 1 1");
    EXPECT_EQ(report(4), (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_THROW(device->command("mouse", "1 1 1 8"), user_error);
}

} // namespace
} // namespace decsim::testing
