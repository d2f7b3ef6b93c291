/*
 * Emulates the adapter between two sides: control requests and bulk packets from the USB host, and
 * Ethernet frames on a wire. Frames from the wire pass a register-driven filter, gain a three-byte
 * header and a CRC, and wait in a queue for the bulk IN endpoint; bulk OUT packets are gathered
 * into transfers and sent on as frames. The register array ties both directions together, since
 * the host's writes set the address, the filter and the PHY window. No frame passes the filter
 * until the host has set the enable bit in register 5.
 */
#include "usb/dm9601.h"

#include "core/error.h"
#include "net/wire.h"
#include "usb/net_model.h"

#include <algorithm>

namespace decsim {
namespace {

constexpr size_t held = 64;
constexpr uint8_t bulk_in = 0x81, bulk_out = 0x02;
constexpr uint8_t read_registers = 0x00, write_registers = 0x01, write_register1 = 0x03;
constexpr uint8_t ncr = 0x00, rcr = 0x05, epcr = 0x0b, epar = 0x0c, epdrl = 0x0d, epdrh = 0x0e, par = 0x10,
                  mar = 0x16;
constexpr uint8_t ncr_reset = 0x01, rcr_enable = 0x01, rcr_promiscuous = 0x02, rcr_all_multicast = 0x08;
constexpr uint8_t epcr_select = 0x08, epcr_read = 0x04, epcr_write = 0x02;
constexpr uint8_t status_multicast = 0x40;

} // namespace

usb_dm9601::usb_dm9601(timeline& time, profile p, std::unique_ptr<wire> cable)
    : standard_device(false), profile_(p), wire_(std::move(cable)),
      phy_(time, 0x0181, 0xb8a0, mii_phy_model::flavour::plain, false)
{
    // Until the host writes registers 0x10 to 0x15 itself, they hold the wire's own address, which
    // accepts() compares with unicast destinations.
    std::copy(wire_->mac().begin(), wire_->mac().end(), registers_.begin() + par);
    wire_->on_receive = [this](const ethernet_frame& frame) {
        // A full queue drops the new frame and keeps the older ones.
        if (!configuration() || received_.size() >= held || !accepts(frame.bytes))
            return;
        // The length counts the CRC but not the three header bytes: a 60-byte unicast frame gives
        // 64, so the transfer starts 0x00 0x40 0x00 and is 3 + 60 + 4 = 67 bytes long.
        const uint16_t length = uint16_t(frame.bytes.size() + 4);
        std::vector<uint8_t> transfer = {uint8_t(frame.bytes[0] & 1 ? status_multicast : 0), uint8_t(length),
                                         uint8_t(length >> 8)};
        transfer.insert(transfer.end(), frame.bytes.begin(), frame.bytes.end());
        const uint32_t crc = ethernet_crc32(frame.bytes);
        for (int i = 0; i < 4; i++)
            transfer.push_back(uint8_t(crc >> (8 * i)));
        received_.push(std::move(transfer));
    };
}

usb_dm9601::~usb_dm9601()
{
    // The handler captures this, and received_ and registers_ are destroyed before wire_, so it is
    // replaced while they still exist.
    wire_->on_receive = [](const ethernet_frame&) {};
}

std::vector<uint8_t> usb_dm9601::device_descriptor() const
{
    const bool bare = profile_ == profile::no_phy;
    return adapter_device_descriptor(0x0110, bare ? 0x0fe6 : 0x07aa, bare ? 0x9700 : 0x9601, 8);
}

std::vector<uint8_t> usb_dm9601::configuration_descriptor(uint8_t index) const
{
    return index == 0 ? adapter_configuration(profile_ != profile::no_interrupt) : std::vector<uint8_t>{};
}

void usb_dm9601::write_register(uint8_t address, uint8_t value)
{
    // Entries stop once the log has reached 1 MiB. The value is logged as the host wrote it,
    // before the reset bit is removed.
    if (log_.size() < (1u << 20))
        log_ += "w " + std::to_string(address) + " " + std::to_string(value) + ";";
    if (address == ncr)
        value &= uint8_t(~ncr_reset); // the reset completes at once
    registers_[address] = value;
    if (address != epcr || !(value & epcr_select) || profile_ == profile::no_phy)
        return;
    // Writing register 0x0b is what starts a PHY access, so the host must load 0x0c, and the data
    // for a write, beforehand. With 0x41 in 0x0c, writing 0x0c to 0x0b reads PHY register 1 into
    // 0x0d (low byte) and 0x0e (high byte).
    const uint8_t reg = registers_[epar] & 0x1f;
    if (value & epcr_read) {
        const uint16_t data = phy_.read(reg);
        registers_[epdrl] = uint8_t(data);
        registers_[epdrh] = uint8_t(data >> 8);
    } else if (value & epcr_write) {
        phy_.write(reg, uint16_t(registers_[epdrl] | registers_[epdrh] << 8));
    }
}

usb_control_answer usb_dm9601::class_request(const usb_request& request, std::span<const uint8_t> data)
{
    if (auto answer =
            byte_register_request(request, data, registers_, read_registers, write_registers,
                                  [this](uint8_t address, uint8_t value) { write_register(address, value); }))
        return *answer;
    // The single-register form carries its byte in the request's value field. It shares
    // write_register() with the block form, so both are logged and both can start a PHY access.
    if (request.type == 0x40 && request.request == write_register1) {
        write_register(uint8_t(request.index), uint8_t(request.value));
        return {usb_control_answer::ack};
    }
    return {};
}

// The little-endian CRC's low six bits pick the hash bit; the broadcast address passes by its own bit.
bool usb_dm9601::accepts(const std::vector<uint8_t>& frame) const
{
    const uint8_t control = registers_[rcr];
    // The 14 bytes are an Ethernet header; the check also keeps the reads of the six address bytes
    // below within the frame.
    if (frame.size() < 14 || !(control & rcr_enable) || !link())
        return false;
    if (control & rcr_promiscuous)
        return true;
    if (frame[0] & 1) {
        if (control & rcr_all_multicast)
            return true;
        // The upper three of the six bits pick the register and the lower three its bit: 43 is 5 *
        // 8 + 3, so bit 3 of register 0x16 + 5 = 0x1b decides.
        const uint32_t h = ~ethernet_crc32(std::span(frame).first(6)) & 0x3f;
        return registers_[mar + (h >> 3)] >> (h & 7) & 1;
    }
    return std::equal(frame.begin(), frame.begin() + 6, registers_.begin() + par);
}

usb_in_answer usb_dm9601::endpoint_in(uint8_t endpoint)
{
    if (!configuration())
        return {usb_answer::stall};
    if (endpoint != (bulk_in & 0xf))
        return {usb_answer::nak};
    return received_.answer();
}

usb_answer usb_dm9601::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint != bulk_out)
        return usb_answer::stall;
    const std::optional<std::vector<uint8_t>> whole = outgoing_.add(bytes);
    if (!whole)
        return usb_answer::ack;
    const std::vector<uint8_t>& transfer = *whole;
    // A transfer too short to hold the length counts as length 0, which fails the minimum below.
    const size_t field = transfer.size() >= 2 ? size_t(transfer[0] | transfer[1] << 8) : 0;
    if (log_.size() < (1u << 20))
        log_ += "tx " + std::to_string(transfer.size()) + " " + std::to_string(field) + ";";
    // Bytes after the stated length are left out: a 63-byte transfer starting 0x3c 0x00 sends the
    // 60 bytes from offset 2. A transfer that fails the test is still logged and acknowledged, but
    // sends nothing.
    if (field >= 14 && field + 2 <= transfer.size() && link())
        wire_->send({std::vector<uint8_t>(transfer.begin() + 2, transfer.begin() + 2 + long(field))});
    return usb_answer::ack;
}

std::string usb_dm9601::command(const std::string& name, const std::string& rest)
{
    if (auto answer = net_model_command(name, rest, log_, received_, *wire_))
        return *answer;
    return phy_.command(name, rest);
}

} // namespace decsim
