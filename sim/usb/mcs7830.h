// A MosChip MCS7830 USB Ethernet adapter (9710:7830): byte registers behind two vendor requests, its PHY at
// MII address 1 behind an MII port, a status byte after each received frame; frames are sent bare. Its
// outside end is a wire.
//
// The commands: "log" takes the record of register writes, "w REGISTER VALUE", and of transmit transfers,
// "tx LENGTH", in decimal, each ending in ";"; "inject HEX" queues a receive transfer as given; "frame HEX"
// has a frame arrive from the wire, through the chip's filter; the PHY's own commands.
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/mii_phy.h"
#include "usb/standard_device.h"

#include <array>

namespace decsim {

class wire;

class usb_mcs7830 : public standard_device {
public:
    usb_mcs7830(timeline& time, std::unique_ptr<wire> cable);
    ~usb_mcs7830() override;

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;

private:
    void write_register(uint8_t address, uint8_t value);
    bool accepts(const std::vector<uint8_t>& frame) const;

    std::unique_ptr<wire> wire_;
    mii_phy_model phy_;
    std::array<uint8_t, 256> registers_ = {};
    bulk_in_queue received_{64};
    bulk_out_transfer outgoing_{64};
    std::string log_;
};

} // namespace decsim
