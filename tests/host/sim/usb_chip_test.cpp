// The SL811HS as its driver sees it through the two byte registers.
#include "usb_host.h"

#include "usb/script_device.h"

#include <nlohmann/json.hpp>

namespace decsim::testing {
namespace {

std::unique_ptr<script_device> simple_device(bool low_speed = false)
{
    return std::make_unique<script_device>(
        nlohmann::json{{"speed", low_speed ? "low" : "full"},
                       {"device", {{"packet_size", 8}}},
                       {"configurations", {"09 02 12 00 01 01 00 80 32  09 04 00 00 00 ff 00 00 00"}}});
}

TEST(sl811hs, registers_follow_the_address_register)
{
    usb_host host;
    // Consecutive data accesses go to consecutive registers.
    host.chip.write_address(0x10);
    for (uint8_t n = 0; n < 4; n++)
        host.chip.write_data(0xa0 + n);
    host.chip.write_address(0x10);
    for (uint8_t n = 0; n < 4; n++)
        EXPECT_EQ(host.chip.read_data(), 0xa0 + n);

    // Write-only registers read back what was written, and the enable register exactly so.
    for (const uint8_t number : {0x00, 0x01, 0x02, 0x05, 0x08, 0x09, 0x0a, 0x06}) {
        host.poke(number, 0x5a);
        EXPECT_EQ(host.peek(number), 0x5a) << int(number);
    }
    host.poke(0x05, 0);
    EXPECT_EQ(host.peek(0x0e) >> 4, 2);
    EXPECT_EQ(host.peek(0x0d), 0x40); // no device, no event
}

TEST(sl811hs, plugging_raises_the_event_and_sets_the_levels)
{
    usb_host host;
    host.chip.root().plug(simple_device());
    EXPECT_EQ(host.peek(0x0d), 0x20 | 0x80);
    host.poke(0x0d, 0xff); // events clear, levels stay
    EXPECT_EQ(host.peek(0x0d), 0x80);
    host.poke(0x06, 0x20);
    EXPECT_FALSE(host.interrupt);
    host.chip.root().unplug();
    EXPECT_EQ(host.peek(0x0d), 0x20 | 0x40);
    EXPECT_TRUE(host.interrupt);

    host.poke(0x0d, 0x20);
    host.chip.root().plug(simple_device(true));
    EXPECT_EQ(host.peek(0x0d), 0x20); // a low-speed device leaves D+ low
}

TEST(sl811hs, sof_comes_every_millisecond_and_the_frame_register_counts_down)
{
    usb_host host;
    host.chip.root().plug(simple_device());
    host.reset_bus();
    const uint16_t frame = host.chip.frame_number();
    host.run_for(host.time.from_microseconds(250));
    EXPECT_NEAR(host.peek(0x0f), 12000 * 3 / 4 / 64, 1);
    EXPECT_EQ(host.peek(0x0d) & 0x10, 0);
    host.run_for(host.time.from_microseconds(800));
    EXPECT_EQ(host.peek(0x0d) & 0x10, 0x10);
    EXPECT_EQ(host.chip.frame_number(), frame + 1);
    host.run_for(host.time.from_microseconds(10'000));
    EXPECT_EQ(host.chip.frame_number(), frame + 11);

    // Holding the chip in reset brings back the power-on state: no SOF, nothing enabled.
    host.chip.hold_reset(true);
    host.chip.hold_reset(false);
    host.run_for(host.time.from_microseconds(5000));
    EXPECT_EQ(host.peek(0x0d) & 0x10, 0);
    EXPECT_EQ(host.peek(0x06), 0);
}

TEST(sl811hs, an_exchange_takes_its_bus_time)
{
    usb_host host;
    host.chip.root().plug(simple_device());
    host.reset_bus();
    host.run_until([&] { return host.peek(0x0d) & 0x10; }, host.time.from_microseconds(1100));
    for (const unsigned length : {0u, 8u, 64u}) {
        host.poke(0x0d, 0xff);
        host.poke(0x01, 0x10);
        host.poke(0x02, length);
        host.poke(0x03, usb_pid::out << 4 | 1);
        host.poke(0x04, 5); // nobody: the exchange times out, but takes the same time
        const cycles start = host.time.now;
        host.poke(0x00, 0x07);
        host.run_until([&] { return host.peek(0x0d) & 0x01; }, host.time.from_microseconds(1000));
        const uint64_t bits = length * 9 + length / 2 + 114;
        EXPECT_EQ(host.time.now - start, (bits * board_hz + 11'999'999) / 12'000'000) << length;
        EXPECT_EQ(host.peek(0x03), usb_host::status_timeout);
        EXPECT_EQ(host.peek(0x04), length);
    }

    // The marker that a reset arms is acknowledged and reaches no device.
    host.poke(0x0d, 0xff);
    host.poke(0x02, 0);
    host.poke(0x03, 0x50);
    host.poke(0x04, 0);
    host.poke(0x00, 0x01 | 0x02);
    host.run_until([&] { return host.peek(0x0d) & 0x01; }, host.time.from_microseconds(1000));
    EXPECT_EQ(host.peek(0x03), usb_host::status_ack);
}

TEST(sl811hs, an_exchange_ends_before_the_next_frame)
{
    usb_host host;
    host.chip.root().plug(simple_device());
    host.reset_bus();
    host.run_until([&] { return host.peek(0x0d) & 0x10; }, host.time.from_microseconds(1100));
    host.poke(0x0d, 0xff);
    host.run_for(host.time.from_microseconds(990)); // 120 bit times left
    host.poke(0x02, 64);
    host.poke(0x03, usb_pid::out << 4 | 1);
    host.poke(0x04, 5);
    host.poke(0x00, 0x07);
    host.run_until([&] { return host.peek(0x0d) & 0x11; }, host.time.from_microseconds(1000));
    EXPECT_EQ(host.peek(0x0d) & 0x11, 0x01);
}

TEST(sl811hs, speed_and_preamble_decide_who_answers)
{
    const usb_request get_device{0x80, 6, 0x0100, 0, 8};
    {
        usb_host host;
        host.chip.root().plug(simple_device(true));
        host.reset_bus();
        EXPECT_FALSE(host.control(0, get_device)); // not in low-speed mode: nothing answers
        host.reset_bus(true);
        EXPECT_TRUE(host.control(0, get_device));
    }
    usb_host host;
    host.chip.root().plug(simple_device());
    host.reset_bus();
    EXPECT_EQ(host.packet(usb_pid::in, 0, 0, {}, 8, false, 0x80).status, usb_host::status_timeout);
    EXPECT_TRUE(host.control(0, get_device));
}

TEST(sl811hs, breakdowns_give_no_status_or_no_completion)
{
    usb_host host;
    host.chip.root().plug(simple_device());
    host.reset_bus();
    host.chip.next_breakdown = sl811hs::breakdown::no_status;
    EXPECT_EQ(host.packet(usb_pid::in, 0, 0, {}, 8, false).status, 0);

    // Asked for while a packet is on the bus, the missed completion is the next packet's.
    host.poke(0x0d, 0xff);
    host.poke(0x00, 0x03);
    host.chip.next_breakdown = sl811hs::breakdown::missed_completion;
    host.run_for(host.time.from_microseconds(100));
    EXPECT_EQ(host.peek(0x0d) & 0x01, 0x01);
    host.packet(usb_pid::in, 0, 0, {}, 8, false);
    host.run_for(host.time.from_microseconds(3000));
    EXPECT_EQ(host.peek(0x0d) & 0x01, 0);
}

} // namespace
} // namespace decsim::testing
