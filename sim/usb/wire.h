// What travels on a full-speed USB cable: packet identifiers, their checks, and the answers a device gives.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace decsim {

// The four-bit packet identifiers. On the wire each is followed by its complement.
namespace usb_pid {
inline constexpr uint8_t out = 0x1, in = 0x9, sof = 0x5, setup = 0xd;
inline constexpr uint8_t data0 = 0x3, data1 = 0xb;
inline constexpr uint8_t ack = 0x2, nak = 0xa, stall = 0xe;
inline constexpr uint8_t preamble = 0xc;
} // namespace usb_pid

constexpr uint8_t pid_byte(uint8_t pid) { return uint8_t(pid | (~pid & 0xf) << 4); }

// The check of a token's 11 bits, and of a data packet's bytes, as they are sent after them (least
// significant bit first).
uint8_t usb_crc5(uint16_t eleven_bits);
uint16_t usb_crc16(std::span<const uint8_t> bytes);

enum class usb_answer : uint8_t { ack, nak, stall, none };

// A device's answer to an IN token: a handshake, or data (`answer` is then ack).
struct usb_in_answer {
    usb_in_answer(usb_answer answer = usb_answer::none, bool data1 = false, std::vector<uint8_t> bytes = {})
        : answer(answer), data1(data1), bytes(std::move(bytes))
    {}

    usb_answer answer = usb_answer::none;
    bool data1 = false;
    std::vector<uint8_t> bytes;
};

// The eight bytes of a SETUP packet's data.
struct usb_request {
    uint8_t type = 0, request = 0;
    uint16_t value = 0, index = 0, length = 0;

    static usb_request from(std::span<const uint8_t> bytes)
    {
        const auto word = [&](size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); };
        return {bytes[0], bytes[1], word(2), word(4), word(6)};
    }
    bool reads() const { return type & 0x80; }
};

} // namespace decsim
