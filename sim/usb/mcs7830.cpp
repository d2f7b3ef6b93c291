/*
 * Emulates a USB Ethernet adapter between the host's endpoints and a wire. Vendor requests reach
 * registers_ through write_register, which also carries out PHY accesses; the receive filter and
 * the transmit path take their enable bits from the same array. A frame from the wire passes
 * accepts, gains a status byte and waits in received_ for endpoint_in. Bulk OUT packets gather in
 * outgoing_ until a transfer is whole, which goes to the wire if the link is up and transmit is
 * enabled.
 */
#include "usb/mcs7830.h"

#include "core/error.h"
#include "net/wire.h"
#include "usb/net_model.h"

#include <algorithm>

namespace decsim {
namespace {

constexpr size_t held = 64;
constexpr uint8_t bulk_in = 0x81, bulk_out = 0x02;
constexpr uint8_t read_request = 0x0e, write_request = 0x0d;
constexpr uint8_t hash = 0x00, phy_data = 0x0a, phy_control = 0x0c, phy_status = 0x0d, control = 0x0e,
                  station = 0x0f;
constexpr uint8_t phy_write = 0x20, phy_read = 0x40, phy_ready = 0x40, phy_start = 0x80;
constexpr uint8_t promiscuous = 0x01, all_multicast = 0x02, transmit = 0x08, receive = 0x10;
constexpr uint8_t phy_address = 1;
constexpr uint8_t frame_valid = 0x20;

} // namespace

usb_mcs7830::usb_mcs7830(timeline& time, std::unique_ptr<wire> cable)
    : standard_device(false), wire_(std::move(cable)),
      phy_(time, 0x0243, 0x0c54, mii_phy_model::flavour::plain, false) // an IC Plus IP101
{
    // The wire's address is only the starting value: the host may overwrite these six registers,
    // and accepts compares with what they hold then.
    std::copy(wire_->mac().begin(), wire_->mac().end(), registers_.begin() + station);
    wire_->on_receive = [this](const ethernet_frame& frame) {
        // Frames that come before the device is configured, or while 64 transfers wait, are
        // dropped without a trace in the log.
        if (!configuration() || received_.size() >= held || !accepts(frame.bytes))
            return;
        std::vector<uint8_t> transfer = frame.bytes;
        transfer.push_back(frame.damaged ? uint8_t(frame_valid | 0x04) : frame_valid);
        received_.push(std::move(transfer));
    };
}

usb_mcs7830::~usb_mcs7830()
{
    // The callback captures this, and received_ is destroyed before wire_, so a frame arriving
    // during teardown must not reach it.
    wire_->on_receive = [](const ethernet_frame&) {};
}

std::vector<uint8_t> usb_mcs7830::device_descriptor() const
{
    return adapter_device_descriptor(0x0200, 0x9710, 0x7830, 64);
}

std::vector<uint8_t> usb_mcs7830::configuration_descriptor(uint8_t index) const
{
    return index == 0 ? adapter_configuration() : std::vector<uint8_t>{};
}

// Starting a PHY access completes it at once and reports it ready.
void usb_mcs7830::write_register(uint8_t address, uint8_t value)
{
    // The cap stops only the logging; the register write below still takes effect.
    if (log_.size() < (1u << 20))
        log_ += "w " + std::to_string(address) + " " + std::to_string(value) + ";";
    registers_[address] = value;
    if (address != phy_status || !(value & phy_start))
        return;
    // To read PHY register 2, the host writes 0x41 to phy_control and then 0x82 to phy_status. The
    // result 0x0243 is left as 0x43, 0x02 in phy_data, and phy_status becomes 0x42.
    const uint8_t phy = registers_[phy_control] & 0x1f, reg = value & 0x1f;
    if (registers_[phy_control] & phy_read) {
        const uint16_t data = phy == phy_address ? phy_.read(reg) : 0xffff;
        registers_[phy_data] = uint8_t(data);
        registers_[phy_data + 1] = uint8_t(data >> 8);
    } else if ((registers_[phy_control] & phy_write) && phy == phy_address) {
        phy_.write(reg, uint16_t(registers_[phy_data] | registers_[phy_data + 1] << 8));
    }
    registers_[phy_status] = uint8_t(reg | phy_ready);
}

usb_control_answer usb_mcs7830::class_request(const usb_request& request, std::span<const uint8_t> data)
{
    if (auto answer =
            byte_register_request(request, data, registers_, read_request, write_request,
                                  [this](uint8_t address, uint8_t value) { write_register(address, value); }))
        return *answer;
    return {};
}

bool usb_mcs7830::accepts(const std::vector<uint8_t>& frame) const
{
    const uint8_t mode = registers_[control];
    // The length check also covers the reads of the six address bytes below.
    if (frame.size() < 14 || !(mode & receive) || !phy_.link_up())
        return false;
    if (mode & promiscuous)
        return true;
    if (frame[0] & 1) {
        if (mode & all_multicast)
            return true;
        // The top six CRC bits pick the filter bit: 0xa4000000 gives 101001, so byte 5, bit 1.
        // Broadcast has the group bit too and takes this path.
        const uint32_t h = crc32_be(std::span(frame).first(6));
        return registers_[hash + (h >> 29)] >> (h >> 26 & 7) & 1;
    }
    return std::equal(frame.begin(), frame.begin() + 6, registers_.begin() + station);
}

usb_in_answer usb_mcs7830::endpoint_in(uint8_t endpoint)
{
    if (!configuration())
        return {usb_answer::stall};
    // The endpoint comes without its direction bit. The interrupt endpoint in the descriptor has
    // nothing to report and answers NAK.
    if (endpoint != (bulk_in & 0xf))
        return {usb_answer::nak};
    return received_.answer();
}

usb_answer usb_mcs7830::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint != bulk_out)
        return usb_answer::stall;
    const std::optional<std::vector<uint8_t>> whole = outgoing_.add(bytes);
    if (!whole)
        return usb_answer::ack;
    if (log_.size() < (1u << 20))
        log_ += "tx " + std::to_string(whole->size()) + ";";
    // A transfer that fails these tests is still logged and acknowledged, so the host sees no
    // error.
    if (whole->size() >= 14 && (registers_[control] & transmit) && phy_.link_up())
        wire_->send({*whole});
    return usb_answer::ack;
}

std::string usb_mcs7830::command(const std::string& name, const std::string& rest)
{
    if (auto answer = net_model_command(name, rest, log_, received_, *wire_))
        return *answer;
    return phy_.command(name, rest);
}

} // namespace decsim
