// A Realtek RTL8150L USB Ethernet adapter (0bda:8150): one vendor request reads or writes the bytes at a
// register address, among them images of its PHY's control, status, advertisement and partner registers.
// Received frames carry a 4-byte status trailer; frames sent are bare. Its outside end is a wire.
//
// The commands: "log" takes the record of register writes, "w ADDRESS VALUE", and of transmit transfers,
// "tx LENGTH", in decimal, each ending in ";"; "inject HEX" and "frame HEX"; the PHY's own commands.
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/mii_phy.h"
#include "usb/standard_device.h"

#include <array>

namespace decsim {

class wire;

class usb_rtl8150 : public standard_device {
public:
    usb_rtl8150(timeline& time, std::unique_ptr<wire> cable);
    ~usb_rtl8150() override;

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;

private:
    uint8_t read_register(uint16_t address);
    void write_register(uint16_t address, uint8_t value);
    bool accepts(const std::vector<uint8_t>& frame) const;

    std::unique_ptr<wire> wire_;
    mii_phy_model phy_;
    std::array<uint8_t, 0x40> registers_ = {}; // from 0x0120
    uint16_t phy_write_ = 0;                   // the low byte of a PHY image being written
    bulk_in_queue received_{64};
    bulk_out_transfer outgoing_{64};
    std::string log_;
};

} // namespace decsim
