// An AR3k Bluetooth controller without its firmware: the AR3011 (0cf3:3000) takes one image, its first 20
// bytes by vendor request 1 and the rest on bulk OUT 0x02, and leaves the bus once it holds `size` bytes;
// the AR3012 (0489:e04e) also answers the version and state requests, and leaves the bus when told to
// switch identity (request 10). The bus then plugs in a Bluetooth controller in its place.
#pragma once

#include "usb/standard_device.h"

namespace decsim {

struct ar3k_settings {
    bool ar3012 = false;
    uint32_t rom = 0x31010000;
    uint8_t clock = 1; // the reference clock's index
    uint8_t state = 0;
    uint16_t release = 1;
    size_t size = 0; // of the AR3011's image; 0: any

    // "3011|3012[,rom=0xHEX][,clock=N][,state=0xHEX][,release=N][,size=N]"; throws user_error.
    static ar3k_settings parse(const std::string& text);
};

class usb_ar3k : public standard_device {
public:
    explicit usb_ar3k(ar3k_settings settings) : standard_device(false), settings_(settings) {}

    // Called once the device has its firmware and leaves the bus.
    std::function<void()> on_loaded;

    // "loaded": what arrived, as "request HEX; bulk BYTES; total BYTES; requests N N ...".
    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;

private:
    void received(size_t bytes);

    ar3k_settings settings_;
    std::vector<uint8_t> request_;
    size_t bulk_ = 0, total_ = 0;
    std::vector<uint8_t> requests_seen_;
    bool left_ = false;
};

} // namespace decsim
