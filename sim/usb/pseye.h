// The PlayStation Eye camera (1415:2000): a bridge whose 256 registers vendor requests read and write, a
// sensor behind it reached through bridge registers f2, f3 and f5, and, while register e0 is 0, 640x480
// YUYV frames from a file (looped) on bulk IN as 2048-byte chunks, each led by a 12-byte header (length,
// flags, frame number), with a zero-length packet after every 16 chunks.
//
//     pseye[:frames=FILE]
//
// `pseye-fault reg R` makes bridge register R read back wrong; `pseye-fault sccb` makes sensor writes fail.
#pragma once

#include "usb/standard_device.h"

#include <array>
#include <filesystem>

namespace decsim {

class usb_pseye : public standard_device {
public:
    explicit usb_pseye(const std::string& arguments);

    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t> data) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;

private:
    void next_chunk();

    std::array<uint8_t, 256> bridge_ = {};
    std::array<uint8_t, 256> sensor_ = {};
    std::optional<uint8_t> wrong_register_;
    bool sccb_fails_ = false;
    std::vector<uint8_t> frames_;

    std::vector<uint8_t> chunk_;
    size_t sent_ = 0;
    unsigned chunks_since_zero_ = 0;
    bool zero_owed_ = false;
    size_t frame_offset_ = 0, frame_start_ = 0;
    uint32_t frame_number_ = 0;
};

} // namespace decsim
