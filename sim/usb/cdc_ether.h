// A CDC Ethernet adapter: a control interface of the Ethernet networking model, whose functional
// descriptors name the data interface and the station address string, and a data interface whose second
// setting holds the bulk pipes. One frame crosses in each transfer, which ends with a short or empty
// packet. It sends no notifications. Its outside end is a wire, as the built-in Ethernet's is.
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/standard_device.h"

namespace decsim {

class wire;

class usb_cdc_ether : public standard_device {
public:
    enum class profile : uint8_t {
        plain,     // matched by its class
        crc,       // every frame carries its CRC both ways
        no_union,  // the data pipes are on the control interface
        no_string, // the station address string cannot be read
    };

    usb_cdc_ether(profile p, std::unique_ptr<wire> cable);
    ~usb_cdc_ether() override;

    // "frame HEX": a frame arrives from the wire, of any length.
    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index, uint16_t language) const override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;

private:
    bool data_ready() const;

    const profile profile_;
    std::unique_ptr<wire> wire_;
    bulk_in_queue received_{64};    // transfers waiting for bulk IN
    std::vector<uint8_t> outgoing_; // packets of the transfer being sent
};

} // namespace decsim
