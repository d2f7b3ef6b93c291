// An ATSC receiver on the EM28xx bridge: registers behind vendor request 0, the bridge's I2C master behind
// requests 2 (read, or write with a stop) and 3 (write without a stop) with the board's EEPROM at 0xa0,
// the last remote-control code in register 0x45, signalled on the interrupt endpoint, and isochronous
// endpoints that have descriptors only. Register 5 reads non-zero after a transfer no slave took.
//
//     em28xx[:board=ati|pinnacle|empia|0xVVVV:0xPPPP][,eeprom=none|HEX][,ir]
//
// Behind the I2C master are the LG3303 at 0x1c and the XC3028 at 0xc2 (addresses as the requests' index
// gives them). `em28xx-ir DEV HEX` queues a 3-byte code. `i2c-log` lists the writes to those chips and
// `i2c-set` sets their registers; the GPIO registers 4 and 8 are control requests, in `usb-log`.
#pragma once

#include "usb/standard_device.h"
#include "usb/tv_i2c.h"

#include <array>
#include <deque>

namespace decsim {

class usb_em28xx : public standard_device {
public:
    explicit usb_em28xx(const std::string& arguments);

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;

private:
    uint16_t vendor_ = 0x0438, product_ = 0xb002;
    bool eeprom_present_ = true;
    std::array<uint8_t, 256> eeprom_ = {};
    uint8_t eeprom_pointer_ = 0;
    std::array<uint8_t, 256> regs_ = {};
    std::deque<std::array<uint8_t, 3>> codes_;
    std::array<uint8_t, 3> last_code_ = {};
    unsigned interrupts_owed_ = 0;
    tv_i2c_bus i2c_;
};

} // namespace decsim
