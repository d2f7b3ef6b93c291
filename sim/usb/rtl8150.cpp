#include "usb/rtl8150.h"

#include "core/error.h"
#include "net/wire.h"
#include "usb/net_model.h"

#include <algorithm>

namespace decsim {
namespace {

constexpr size_t held = 64;
constexpr uint8_t bulk_in = 0x81, bulk_out = 0x02;
constexpr uint8_t memory_request = 0x05;
constexpr uint16_t base = 0x0120, station = 0x0120, hash = 0x0126, command_register = 0x012e,
                   receive_config = 0x0130, phy_images = 0x0140, end = 0x0148;
constexpr uint8_t soft_reset = 0x10, receive_enable = 0x08, transmit_enable = 0x04;
constexpr uint16_t all_unicast = 0x01, all_multicast = 0x02, own = 0x04, broadcast = 0x08,
                   multicast_hash = 0x10;
constexpr uint16_t trailer_valid = 0x1000;
constexpr uint8_t phy_of_image[4] = {0, 1, 4, 5}; // BMCR, BMSR, ANAR, ANLPAR

} // namespace

usb_rtl8150::usb_rtl8150(timeline& time, std::unique_ptr<wire> cable)
    : standard_device(false), wire_(std::move(cable)), phy_(time, 0, 0, mii_phy_model::flavour::plain, false)
{
    std::copy(wire_->mac().begin(), wire_->mac().end(), registers_.begin() + (station - base));
    wire_->on_receive = [this](const ethernet_frame& frame) {
        if (!configuration() || received_.size() >= held || !accepts(frame.bytes))
            return;
        std::vector<uint8_t> transfer = frame.bytes;
        const uint16_t status = uint16_t(frame.damaged ? 0 : trailer_valid);
        transfer.insert(transfer.end(), {uint8_t(status), uint8_t(status >> 8), 0, 0});
        received_.push(std::move(transfer));
    };
}

usb_rtl8150::~usb_rtl8150()
{
    wire_->on_receive = [](const ethernet_frame&) {};
}

std::vector<uint8_t> usb_rtl8150::device_descriptor() const
{
    return adapter_device_descriptor(0x0110, 0x0bda, 0x8150, 8);
}

std::vector<uint8_t> usb_rtl8150::configuration_descriptor(uint8_t index) const
{
    return index == 0 ? adapter_configuration() : std::vector<uint8_t>{};
}

// The PHY images are read through to the PHY, and written when their high byte arrives.
uint8_t usb_rtl8150::read_register(uint16_t address)
{
    if (address < base || address >= end)
        return 0;
    if (address >= phy_images) {
        const uint16_t value = phy_.read(phy_of_image[(address - phy_images) / 2]);
        return uint8_t(address & 1 ? value >> 8 : value);
    }
    return registers_[address - base];
}

void usb_rtl8150::write_register(uint16_t address, uint8_t value)
{
    if (log_.size() < (1u << 20))
        log_ += "w " + std::to_string(address) + " " + std::to_string(value) + ";";
    if (address < base || address >= end)
        return;
    if (address >= phy_images) {
        if (!(address & 1))
            phy_write_ = value;
        else
            phy_.write(phy_of_image[(address - phy_images) / 2], uint16_t(phy_write_ | value << 8));
        return;
    }
    if (address == command_register)
        value &= uint8_t(~soft_reset); // the reset completes at once
    registers_[address - base] = value;
}

usb_control_answer usb_rtl8150::class_request(const usb_request& request, std::span<const uint8_t> data)
{
    if (request.request != memory_request)
        return {};
    if (request.type == 0xc0) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < request.length; i++)
            bytes.push_back(read_register(uint16_t(request.value + i)));
        return usb_control_answer::with(bytes);
    }
    if (request.type == 0x40) {
        for (size_t i = 0; i < data.size(); i++)
            write_register(uint16_t(request.value + i), data[i]);
        return {usb_control_answer::ack};
    }
    return {};
}

bool usb_rtl8150::accepts(const std::vector<uint8_t>& frame) const
{
    const uint16_t mode =
        uint16_t(registers_[receive_config - base] | registers_[receive_config - base + 1] << 8);
    if (frame.size() < 14 || !(registers_[command_register - base] & receive_enable) || !phy_.link_up())
        return false;
    if (std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; }))
        return mode & (broadcast | all_unicast);
    if (frame[0] & 1) {
        if (mode & all_multicast)
            return true;
        if (!(mode & multicast_hash))
            return false;
        const uint32_t h = crc32_be(std::span(frame).first(6));
        const uint8_t byte = registers_[hash - base + (h >> 31) * 4 + ((h >> 26) & 31) / 8];
        return byte >> ((h >> 26) & 7) & 1;
    }
    if (mode & all_unicast)
        return true;
    return (mode & own) &&
           std::equal(frame.begin(), frame.begin() + 6, registers_.begin() + (station - base));
}

usb_in_answer usb_rtl8150::endpoint_in(uint8_t endpoint)
{
    if (!configuration())
        return {usb_answer::stall};
    if (endpoint != (bulk_in & 0xf))
        return {usb_answer::nak};
    return received_.answer();
}

usb_answer usb_rtl8150::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint != bulk_out)
        return usb_answer::stall;
    const std::optional<std::vector<uint8_t>> whole = outgoing_.add(bytes);
    if (!whole)
        return usb_answer::ack;
    if (log_.size() < (1u << 20))
        log_ += "tx " + std::to_string(whole->size()) + ";";
    if (whole->size() >= 14 && (registers_[command_register - base] & transmit_enable) && phy_.link_up())
        wire_->send({*whole});
    return usb_answer::ack;
}

std::string usb_rtl8150::command(const std::string& name, const std::string& rest)
{
    if (auto answer = net_model_command(name, rest, log_, received_, *wire_))
        return *answer;
    return phy_.command(name, rest);
}

} // namespace decsim
