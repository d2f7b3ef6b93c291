// The standard-device layer, the hub and injected faults, through the chip as a host drives them.
#include "usb_host.h"

#include "usb/hub.h"
#include "usb/script_device.h"

#include <nlohmann/json.hpp>

namespace decsim::testing {
namespace {

using json = nlohmann::json;

// Drives a script device and a hub with single packets and whole transfers, and checks the status
// and bytes that the chip reports. bus_fixture plugs in a loopback device and leaves it at address
// 0, while hub_fixture brings its hub up at address 1, so that a device behind it can answer at 0.
// Both keep a raw pointer to the model that the chip's root port now owns, for queueing data,
// adding faults or changing ports from the device's side. Tests of toggles and handshakes call
// host.packet(), which sends one packet with the given toggle; host.control() and host.in() retry
// NAKs and would hide what is being tested.
const std::string loopback_configuration = "09 02 20 00 01 01 00 80 32"
                                           "09 04 00 00 02 ff 00 00 00"
                                           "07 05 81 02 40 00 00"
                                           "07 05 02 02 40 00 00";

// The configuration has bulk endpoints 1 IN and 2 OUT, and with loopback on, what is written to 2
// comes back on 1. String 3 is raw hex, to check that its bytes are passed on unchanged.
json loopback_script()
{
    return {
        {"device", {{"packet_size", 8}, {"vendor", "0x1234"}, {"product", "0x5678"}, {"product_name", 2}}},
        {"configurations", {loopback_configuration}},
        {"strings", {{"2", "Loop é"}, {"3", {{"hex", "0003"}}}}},
        {"loopback", true}};
}

struct bus_fixture : ::testing::Test {
    usb_host host;
    script_device* device = nullptr;

    void SetUp() override
    {
        auto made = std::make_unique<script_device>(loopback_script());
        // The pointer has to be taken before the move, which leaves made empty.
        device = made.get();
        host.chip.root().plug(std::move(made));
        host.reset_bus();
    }
    // SET_CONFIGURATION goes to the new address, so it also shows that SET_ADDRESS took effect.
    // Tests need this before they use endpoints 1 and 2.
    void configure(uint8_t address)
    {
        ASSERT_TRUE(host.control(0, {0x00, 5, address, 0, 0}));
        ASSERT_TRUE(host.control(address, {0x00, 9, 1, 0, 0}));
    }
};

TEST_F(bus_fixture, get_descriptor_gives_the_lesser_of_the_request_and_the_size)
{
    // Pairs of length asked for and length expected. Asking for 64 brings packets of 8, 8 and 2
    // bytes, and the short one ends the data stage; asking for 0 must still succeed, with nothing
    // read.
    const auto table = {std::pair{8, 8}, {18, 18}, {64, 18}, {255, 18}, {0, 0}};
    for (const auto& [asked, given] : table) {
        const auto got = host.control(0, {0x80, 6, 0x0100, 0, uint16_t(asked)});
        ASSERT_TRUE(got) << asked;
        EXPECT_EQ(got->size(), size_t(given)) << asked;
    }
    const auto configuration = host.control(0, {0x80, 6, 0x0200, 0, 9});
    ASSERT_TRUE(configuration);
    EXPECT_EQ((*configuration)[2], 0x20); // wTotalLength
    // 0x20 is the configuration with all that follows it: 9 + 9 + 7 + 7 = 32 bytes.
    EXPECT_EQ(host.control(0, {0x80, 6, 0x0200, 0, 0x20})->size(), 0x20u);

    // Text strings come as UTF-16, raw ones as given.
    const auto name = host.control(0, {0x80, 6, 0x0302, 0x0409, 255});
    // The length byte is 2 + 6 * 2 = 14: six characters of two bytes each, with é as the single
    // unit 0x00e9.
    EXPECT_EQ(*name, (std::vector<uint8_t>{14, 3, 'L', 0, 'o', 0, 'o', 0, 'p', 0, ' ', 0, 0xe9, 0}));
    EXPECT_EQ(*host.control(0, {0x80, 6, 0x0303, 0x0409, 255}), (std::vector<uint8_t>{0x00, 0x03}));
}

TEST_F(bus_fixture, the_address_changes_after_the_status_stage)
{
    // SET_ADDRESS is sent by hand, since host.control() would run the status stage too and leave
    // no moment to probe in between.
    const std::vector<uint8_t> setup = {0x00, 5, 7, 0, 0, 0, 0, 0};
    ASSERT_EQ(host.packet(usb_pid::setup, 0, 0, setup, 8, false).status, usb_host::status_ack);
    // Until the status stage is over the device still answers at 0.
    EXPECT_EQ(host.control(7, {0x80, 6, 0x0100, 0, 8}), std::nullopt);
    // An empty IN is the status stage of a request without data, and it comes as DATA1.
    const auto status = host.packet(usb_pid::in, 0, 0, {}, 0, false);
    EXPECT_EQ(status.status, usb_host::status_ack | usb_host::status_data1);
    EXPECT_TRUE(host.control(7, {0x80, 6, 0x0100, 0, 8}));
    EXPECT_FALSE(host.control(0, {0x80, 6, 0x0100, 0, 8}));
}

TEST_F(bus_fixture, an_unknown_request_stalls_until_the_next_setup)
{
    const std::vector<uint8_t> unknown = {0xc0, 0x77, 0, 0, 0, 0, 4, 0};
    // The setup packet is acknowledged even for an unknown request; the refusal shows in the stage
    // after it.
    ASSERT_EQ(host.packet(usb_pid::setup, 0, 0, unknown, 8, false).status, usb_host::status_ack);
    EXPECT_EQ(host.packet(usb_pid::in, 0, 0, {}, 8, true).status, usb_host::status_stall);
    EXPECT_EQ(host.packet(usb_pid::in, 0, 0, {}, 8, true).status, usb_host::status_stall);
    EXPECT_TRUE(host.control(0, {0x80, 6, 0x0100, 0, 18}));
}

TEST_F(bus_fixture, toggles_and_halts_of_the_data_endpoints)
{
    configure(3);
    // A repeated OUT (the same toggle again) is acknowledged and dropped.
    ASSERT_EQ(host.packet(usb_pid::out, 3, 2, {1, 2}, 2, false).status, usb_host::status_ack);
    ASSERT_EQ(host.packet(usb_pid::out, 3, 2, {1, 2}, 2, false).status, usb_host::status_ack);
    ASSERT_EQ(host.packet(usb_pid::out, 3, 2, {3}, 1, true).status, usb_host::status_ack);
    const auto first = host.packet(usb_pid::in, 3, 1, {}, 64, false);
    EXPECT_EQ(first.status, usb_host::status_ack); // DATA0
    EXPECT_EQ(first.bytes, (std::vector<uint8_t>{1, 2}));
    // Had the repeated OUT been kept, this IN would bring {1, 2} again instead of {3}.
    const auto second = host.packet(usb_pid::in, 3, 1, {}, 64, false);
    EXPECT_EQ(second.status, usb_host::status_ack | usb_host::status_data1);
    EXPECT_EQ(second.bytes, (std::vector<uint8_t>{3}));
    EXPECT_EQ(host.packet(usb_pid::in, 3, 1, {}, 64, false).status, usb_host::status_nak);

    // A halt holds until CLEAR_FEATURE, which also starts the toggle again at DATA0.
    ASSERT_TRUE(host.control(3, {0x02, 3, 0, 0x81, 0}));
    // GET_STATUS on endpoint 0x81 reports the halt in bit 0 of its first byte.
    EXPECT_EQ(*host.control(3, {0x82, 0, 0, 0x81, 2}), (std::vector<uint8_t>{1, 0}));
    // Data queued during the halt is held back, not lost: it goes out after CLEAR_FEATURE.
    device->queue(1, {"aa"});
    EXPECT_EQ(host.packet(usb_pid::in, 3, 1, {}, 64, false).status, usb_host::status_stall);
    ASSERT_TRUE(host.control(3, {0x02, 1, 0, 0x81, 0}));
    EXPECT_EQ(host.packet(usb_pid::in, 3, 1, {}, 64, false).status, usb_host::status_ack);

    // SET_CONFIGURATION starts every toggle again.
    device->queue(1, {"01", "02"});
    EXPECT_EQ(host.packet(usb_pid::in, 3, 1, {}, 64, false).status,
              usb_host::status_ack | usb_host::status_data1);
    // "02" is still queued, so the next IN has something to send and does not end in a NAK.
    ASSERT_TRUE(host.control(3, {0x00, 9, 1, 0, 0}));
    EXPECT_EQ(host.packet(usb_pid::in, 3, 1, {}, 64, false).status, usb_host::status_ack);
}

TEST_F(bus_fixture, faults_on_in_packets_keep_the_devices_toggle)
{
    configure(3);
    device->queue(1, {"11", "22"});
    // A fault names the endpoint, whether it is the IN direction, the kind, and how many packets
    // it hits. With a count of 1 the next IN is already good, and it brings the same 0x11 as
    // DATA0.
    device->add_fault({1, true, usb_fault_kind::crc, 1});
    EXPECT_EQ(host.packet(usb_pid::in, 3, 1, {}, 64, false).status, usb_host::status_error);
    auto again = host.packet(usb_pid::in, 3, 1, {}, 64, false);
    EXPECT_EQ(again.status, usb_host::status_ack);
    EXPECT_EQ(again.bytes, std::vector<uint8_t>{0x11});

    // A lost ACK: the host has the data, and the device sends it again with the same DATA PID.
    device->add_fault({1, true, usb_fault_kind::lost_ack, 1});
    const auto lost = host.packet(usb_pid::in, 3, 1, {}, 64, false);
    const auto repeat = host.packet(usb_pid::in, 3, 1, {}, 64, false);
    EXPECT_EQ(lost.status, usb_host::status_ack | usb_host::status_data1);
    EXPECT_EQ(repeat.status, lost.status);
    EXPECT_EQ(repeat.bytes, lost.bytes);
    // The repeat was acknowledged, so the device has at last let go of 0x22 and its queue is
    // empty.
    EXPECT_EQ(host.packet(usb_pid::in, 3, 1, {}, 64, false).status, usb_host::status_nak);

    // Babble: only the length asked for is stored, and the count is 0.
    device->queue(1, {"0102030405"});
    device->add_fault({1, true, usb_fault_kind::babble, 1});
    const auto babble = host.packet(usb_pid::in, 3, 1, {}, 4, false);
    EXPECT_EQ(babble.status, usb_host::status_ack | usb_host::status_overflow);
    EXPECT_EQ(babble.count, 0);
    EXPECT_EQ(babble.bytes, (std::vector<uint8_t>{1, 2, 3, 4}));

    device->add_fault({2, false, usb_fault_kind::crc, 2});
    // The device does not answer an OUT that arrives damaged, so the host sees a timeout here,
    // where a damaged IN gave an error.
    EXPECT_EQ(host.packet(usb_pid::out, 3, 2, {9}, 1, false).status, usb_host::status_timeout);
    device->add_fault({1, true, usb_fault_kind::nak, 1});
    EXPECT_EQ(host.packet(usb_pid::in, 3, 1, {}, 4, false).status, usb_host::status_nak);
    device->add_fault({1, true, usb_fault_kind::timeout, 1});
    EXPECT_EQ(host.packet(usb_pid::in, 3, 1, {}, 4, false).status, usb_host::status_timeout);
}

TEST_F(bus_fixture, the_log_holds_setups_and_out_payloads)
{
    // Empties the log, so that what is found below comes from this test's transfers.
    device->take_log();
    ASSERT_TRUE(host.control(0, {0x40, 1, 2, 3, 2}, {0xab, 0xcd}) == std::nullopt); // no rule: a stall
    device->add_rule({{"bmRequestType", "0x40"}, {"bRequest", 1}, {"reply", "ack"}});
    ASSERT_TRUE(host.control(0, {0x40, 1, 2, 3, 2}, {0xab, 0xcd}));
    const std::string log = device->take_log();
    // The setup is logged as its eight bytes in wire order, low byte first: value 2 appears as
    // 0200, index 3 as 0300 and length 2 as 0200.
    EXPECT_NE(log.find(":setup:0:4001020003000200"), std::string::npos) << log;
    EXPECT_NE(log.find(":out:0:abcd"), std::string::npos) << log;
    EXPECT_EQ(device->take_log(), "");
}

struct hub_fixture : ::testing::Test {
    usb_host host;
    usb_hub* hub = nullptr;

    void SetUp() override
    {
        auto made = std::make_unique<usb_hub>(host.time, 4, false);
        hub = made.get();
        host.chip.root().plug(std::move(made));
        host.reset_bus();
        // The host starts with packets of 8 bytes and learns the real size from byte 7 of this
        // reply. SET_ADDRESS then carries the size over to address 1, so this read has to come
        // first.
        ASSERT_TRUE(host.control(0, {0x80, 6, 0x0100, 0, 8})); // endpoint 0's packet size
        ASSERT_TRUE(host.control(0, {0x00, 5, 1, 0, 0}));
        ASSERT_TRUE(host.control(1, {0x00, 9, 1, 0, 0}));
    }
    // Puts the four bytes together low byte first: the low half is the port's state, the high half
    // its change bits. A failed read gives ~0u.
    uint32_t port_status(unsigned port)
    {
        const auto got = host.control(1, {0xa3, 0, 0, uint16_t(port), 4});
        return got && got->size() == 4 ? (*got)[0] | (*got)[1] << 8 | (*got)[2] << 16 | (*got)[3] << 24 : ~0u;
    }
    // Sets PORT_POWER (8), then PORT_RESET (4), and lets time run, because the port is enabled
    // when the reset ends and not when it is asked for.
    void power_and_reset(unsigned port)
    {
        ASSERT_TRUE(host.control(1, {0x23, 3, 8, uint16_t(port), 0}));
        ASSERT_TRUE(host.control(1, {0x23, 3, 4, uint16_t(port), 0}));
        host.run_for(host.time.from_microseconds(11'000));
    }
};

TEST_F(hub_fixture, describes_itself)
{
    const auto d = host.control(1, {0xa0, 6, 0x2900, 0, 64});
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (std::vector<uint8_t>{9, 0x29, 4, 0x09, 0, 50, 100, 0, 0xff}));
    const auto c = host.control(1, {0x80, 6, 0x0200, 0, 64});
    EXPECT_EQ((*c)[7], 0xc0);     // self-powered
    EXPECT_EQ((*c)[9 + 5], 9);    // class 9, protocol 0
    EXPECT_EQ((*c)[18 + 4], 1);   // ⌈(4 + 1) / 8⌉ bytes
    EXPECT_EQ((*c)[18 + 6], 255); // interval
}

TEST_F(hub_fixture, a_port_comes_alive_through_power_and_reset)
{
    // The status endpoint NAKs while nothing changes.
    EXPECT_EQ(host.packet(usb_pid::in, 1, 1, {}, 1, false).status, usb_host::status_nak);
    hub->port(2)->plug(std::make_unique<script_device>(loopback_script()));
    EXPECT_EQ(port_status(2), 0u); // unpowered: invisible
    ASSERT_TRUE(host.control(1, {0x23, 3, 8, 2, 0}));
    // Connected (0x0001) and powered (0x0100) in the low half, with the connection change in the
    // high half.
    EXPECT_EQ(port_status(2), 0x0001'0101u);
    const auto bitmap = host.in(1, 1, 1);
    // Bit 0 stands for the hub itself, so port 2 is bit 2: 1 << 2 = 0x04.
    EXPECT_EQ(bitmap.bytes, std::vector<uint8_t>{0x04});
    ASSERT_TRUE(host.control(1, {0x23, 1, 16, 2, 0})); // C_PORT_CONNECTION

    // Tokens reach the device only once its port is enabled.
    EXPECT_FALSE(host.control(0, {0x80, 6, 0x0100, 0, 8}));
    ASSERT_TRUE(host.control(1, {0x23, 3, 4, 2, 0}));
    EXPECT_EQ(port_status(2) & 0x0010, 0x0010u);
    host.run_for(host.time.from_microseconds(11'000));
    // Enabled (0x0002) has joined the state. The change half holds the finished reset alone, as
    // the connection change was cleared above.
    EXPECT_EQ(port_status(2), 0x0010'0103u);
    EXPECT_TRUE(host.control(0, {0x80, 6, 0x0100, 0, 8}));

    hub->enable_error(2);
    // The enable bit has moved from the state to the change half, beside the reset change that
    // nobody has cleared: 0x0010 | 0x0002 = 0x0012.
    EXPECT_EQ(port_status(2), 0x0012'0101u);
    EXPECT_FALSE(host.control(0, {0x80, 6, 0x0100, 0, 8}));

    hub->port(2)->unplug();
    EXPECT_EQ(port_status(2) & 0xffff, 0x0100u);
    EXPECT_EQ(port_status(2) & 0x0001'0000, 0x0001'0000u);
}

TEST_F(hub_fixture, a_low_speed_device_gets_no_traffic)
{
    json script = loopback_script();
    script["speed"] = "low";
    hub->port(1)->plug(std::make_unique<script_device>(script));
    power_and_reset(1);
    // 0x0200 marks low speed. The port is enabled all the same, so it is the speed and not the
    // port's state that keeps the device silent.
    EXPECT_EQ(port_status(1) & 0xffff, 0x0303u);
    EXPECT_FALSE(host.control(0, {0x80, 6, 0x0100, 0, 8}));

    hub->overcurrent(1);
    // Overcurrent takes the power away, and with it the connected and enabled bits.
    EXPECT_EQ(port_status(1) & 0xffff, 0x0008u);
    EXPECT_EQ(port_status(1) & 0x0008'0000, 0x0008'0000u);
}

TEST_F(hub_fixture, a_bus_reset_of_the_hub_drops_its_ports)
{
    hub->port(3)->plug(std::make_unique<script_device>(loopback_script()));
    power_and_reset(3);
    EXPECT_TRUE(host.control(0, {0x00, 5, 9, 0, 0}));
    EXPECT_TRUE(host.control(9, {0x80, 6, 0x0100, 0, 8}));
    host.reset_bus();
    // The device is still plugged in, but its port has lost its power, so nothing reaches it.
    EXPECT_FALSE(host.control(9, {0x80, 6, 0x0100, 0, 8}));
    EXPECT_TRUE(host.control(0, {0x00, 5, 1, 0, 0}));
    // Asked of the model directly, since the hub has an address again but no configuration yet.
    EXPECT_EQ(hub->port_status(3), 0u);
}

} // namespace
} // namespace decsim::testing
