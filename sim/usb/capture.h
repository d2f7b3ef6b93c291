// A record of the bus, packet by packet, as a capture file of USB 2.0 link-layer packets that common
// analysers read. The packets are written as they would go over the wire, checks included.
#pragma once

#include "core/timeline.h"

#include <cstdio>
#include <span>
#include <string>

namespace decsim {

class usb_capture {
public:
    usb_capture(const std::string& path, const timeline& time); // throws user_error
    ~usb_capture();
    usb_capture(const usb_capture&) = delete;
    usb_capture& operator=(const usb_capture&) = delete;

    // `at` is when the packet begins, in cycles.
    void token(cycles at, uint8_t pid, uint8_t address, uint8_t endpoint);
    void start_of_frame(cycles at, uint16_t frame);
    void data(cycles at, uint8_t pid, std::span<const uint8_t> bytes, bool bad_check = false);
    void handshake(cycles at, uint8_t pid);

private:
    void record(cycles at, std::span<const uint8_t> packet);
    void eleven_bits(cycles at, uint8_t pid, uint16_t bits);

    std::FILE* file_;
    const timeline& time_;
};

} // namespace decsim
