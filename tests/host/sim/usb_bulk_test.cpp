// IN transfers of the models, through the chip as a host drives it: packets go whole, whatever was asked.
#include "usb_host.h"

#include "usb/bulk_transfers.h"
#include "usb/standard_device.h"

#include <numeric>

namespace decsim::testing {
namespace {

// One bulk IN endpoint of 64-byte packets, fed from a queue of whole transfers as the adapters are.
class queued_device : public standard_device {
public:
    queued_device() : standard_device(false) {}

    bulk_in_queue transfers{64};

protected:
    std::vector<uint8_t> device_descriptor() const override
    {
        return {18, usb_descriptor::device, 0x00, 0x02, 0, 0, 0, 8, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, 1};
    }
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override
    {
        if (index != 0)
            return {};
        return {9, usb_descriptor::configuration, 25,   0,    1,  1,    0, 0x80, 50,
                9, usb_descriptor::interface,     0,    0,    1,  0xff, 0, 0,    0,
                7, usb_descriptor::endpoint,      0x81, 0x02, 64, 0,    0};
    }
    usb_in_answer endpoint_in(uint8_t) override { return transfers.answer(); }
};

// A device sends a packet whole, whatever the host asked for: the controller reports the overflow, and the
// device's transfer goes on with its next packet.
TEST(bulk_in, a_packet_longer_than_the_host_asked_for_overflows_and_the_transfer_goes_on)
{
    usb_host host;
    auto made = std::make_unique<queued_device>();
    queued_device* const device = made.get();
    host.chip.root().plug(std::move(made));
    host.reset_bus();
    ASSERT_TRUE(host.control(0, {0x00, 5, 3, 0, 0}));
    ASSERT_TRUE(host.control(3, {0x00, 9, 1, 0, 0}));

    std::vector<uint8_t> transfer(200);
    std::iota(transfer.begin(), transfer.end(), uint8_t(0));
    device->transfers.push(transfer);
    device->transfers.push({0xaa});
    const auto part = [&](size_t from, size_t to) {
        return std::vector<uint8_t>(transfer.begin() + long(from), transfer.begin() + long(to));
    };
    const auto in = [&](uint8_t length) {
        auto got = host.packet(usb_pid::in, 3, 1, {}, length, false);
        got.status &= ~usb_host::status_data1;
        return got;
    };

    const auto first = in(64);
    EXPECT_EQ(first.status, usb_host::status_ack);
    EXPECT_EQ(first.bytes, part(0, 64));
    const auto short_ask = in(30);
    EXPECT_EQ(short_ask.status, usb_host::status_ack | usb_host::status_overflow);
    EXPECT_EQ(short_ask.count, 0);
    EXPECT_EQ(short_ask.bytes, part(64, 94));
    EXPECT_EQ(in(64).bytes, part(128, 192));
    const auto last = in(64);
    EXPECT_EQ(last.status, usb_host::status_ack);
    EXPECT_EQ(last.bytes, part(192, 200));
    EXPECT_EQ(in(64).bytes, std::vector<uint8_t>{0xaa});
    EXPECT_EQ(in(64).status, usb_host::status_nak);
}

// The control pipe's data stage the same way: a packet goes whole, and the next one follows it.
TEST(control_in, a_data_packet_longer_than_the_host_asked_for_overflows)
{
    usb_host host;
    host.chip.root().plug(std::make_unique<queued_device>());
    host.reset_bus();
    ASSERT_EQ(host.packet(usb_pid::setup, 0, 0, {0x80, 6, 0, 1, 0, 0, 18, 0}, 8, false).status,
              usb_host::status_ack);
    const auto in = [&](uint8_t length, bool data1) {
        return host.packet(usb_pid::in, 0, 0, {}, length, data1);
    };

    const auto short_ask = in(4, true);
    EXPECT_EQ(short_ask.status, usb_host::status_ack | usb_host::status_data1 | usb_host::status_overflow);
    EXPECT_EQ(short_ask.count, 0);
    EXPECT_EQ(short_ask.bytes, (std::vector<uint8_t>{18, usb_descriptor::device, 0x00, 0x02}));
    const auto next = in(8, false);
    EXPECT_EQ(next.status, usb_host::status_ack);
    EXPECT_EQ(next.bytes, (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0}));
    const auto last = in(8, true);
    EXPECT_EQ(last.status, usb_host::status_ack | usb_host::status_data1);
    EXPECT_EQ(last.count, 6);
    EXPECT_EQ(last.bytes, (std::vector<uint8_t>{0, 1}));
}

} // namespace
} // namespace decsim::testing
