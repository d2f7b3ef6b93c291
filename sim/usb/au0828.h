// A television receiver on the AU0828 bridge (2040:7200 "950q", or 2040:7240 "850"): a register file behind
// vendor requests 0x00 (read) and 0x01 (write), the bridge's I2C master with an AU8522 at 0x47 and an
// XC5000 at 0x61 behind it, an isochronous capture interface (descriptors only), an audio-control and
// audio-streaming pair, and, while registers 0x608-0x60b hold 90 72 71 01, the transport stream from a file
// on bulk IN, as transfers of 312 whole packets and 2 bytes of 0xff.
//
//     au0828[:board=950q|850][,ts=FILE][,xc5k=nofw|fw][,i2c-hang]
//
// `i2c-log` and `i2c-set` reach the chips (tv_i2c.h).
#pragma once

#include "usb/bulk_transfers.h"
#include "usb/standard_device.h"
#include "usb/tv_i2c.h"

#include <array>

namespace decsim {

class usb_au0828 : public standard_device {
public:
    explicit usb_au0828(const std::string& arguments);

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;

private:
    void write_register(uint16_t reg, uint8_t value);
    bool streaming() const;

    uint16_t product_ = 0x7200;
    bool i2c_hang_ = false;
    std::array<uint8_t, 0x1000> regs_ = {};
    std::vector<uint8_t> pending_; // I2C bytes since the last command
    tv_i2c_bus i2c_;
    std::vector<uint8_t> ts_;
    size_t ts_at_ = 0;
    bulk_in_queue transfers_; // of the transport stream
};

} // namespace decsim
