// A Davicom DM9601 USB Ethernet adapter (07aa:9601; 0fe6:9700 without a PHY): byte registers behind vendor
// requests, its PHY at address 0 behind an indirect register window, a status byte and length before each
// received frame and a length before each frame sent. Its outside end is a wire.
//
// The commands: "log" takes the record of register writes, "w REGISTER VALUE", and of transmit transfers,
// "tx LENGTH FIELD", in decimal, each ending in ";";
// "inject HEX" queues a receive transfer as given; "frame HEX" has a frame arrive from the wire, through
// the chip's filter; the PHY's own commands.
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/mii_phy.h"
#include "usb/standard_device.h"

#include <array>

namespace decsim {

class wire;

class usb_dm9601 : public standard_device {
public:
    enum class profile : uint8_t { plain, no_phy, no_interrupt };

    usb_dm9601(timeline& time, profile p, std::unique_ptr<wire> cable);
    ~usb_dm9601() override;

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
    bool link() const { return profile_ == profile::no_phy || phy_.link_up(); }

    const profile profile_;
    std::unique_ptr<wire> wire_;
    mii_phy_model phy_;
    std::array<uint8_t, 256> registers_ = {};
    bulk_in_queue received_{64};
    bulk_out_transfer outgoing_{64};
    std::string log_;
};

} // namespace decsim
