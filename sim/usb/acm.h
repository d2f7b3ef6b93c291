// A CDC ACM modem, or several functions of one: each function's outside end is a serial line ("acm0",
// "acm1" ...) that tests type on and read from as on any other. The line coding, DTR, RTS and the break
// reach the line; its carrier and DSR come back as serial-state notifications.
#pragma once

#include "usb/standard_device.h"

#include <deque>

namespace decsim {

class serial_line;

class usb_acm : public standard_device {
public:
    // One line for each function, and whether the control interfaces have notification endpoints.
    usb_acm(std::vector<serial_line*> lines, bool notify);
    ~usb_acm() override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t>) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;
    void configured() override;

private:
    struct function {
        serial_line* line;
        std::deque<uint8_t> received; // from the line, for bulk IN
        std::deque<std::vector<uint8_t>> notifications;
        std::vector<uint8_t> coding = {0x80, 0x25, 0, 0, 0, 0, 8}; // 9600 8N1
    };
    function* owner_of(uint8_t endpoint, uint8_t first);
    void notify(size_t number);

    std::vector<function> functions_;
    const bool notify_;
};

} // namespace decsim
