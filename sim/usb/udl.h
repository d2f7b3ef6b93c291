// A DisplayLink adapter: the vendor requests that a driver sends before it draws, the monitor's EDID, and
// a decoder of the command stream on bulk OUT 1 into 16 MB of video memory. The picture is the frame at
// address 0, of the size the mode registers give, in 16-bit pixels (5-6-5), line after line.
#pragma once

#include "devices/screen.h"
#include "usb/standard_device.h"

#include <functional>

namespace decsim {

class usb_udl : public standard_device, public screen {
public:
    // The monitor's 128-byte EDID, or none.
    explicit usb_udl(std::vector<uint8_t> edid);
    ~usb_udl() override;

    static std::unique_ptr<usb_udl> make(const std::string& arguments); // "[edid=HEX]"

    picture show() override;
    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t>) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;

private:
    void decode();
    size_t command_length() const; // of the command at the front of pending_, or 0 while incomplete
    void run_command(size_t length);
    uint32_t address_at(size_t at) const;
    uint8_t& memory(uint32_t address) { return memory_[address & (memory_.size() - 1)]; }

    std::vector<uint8_t> edid_;
    std::vector<uint8_t> memory_;
    std::array<uint8_t, 256> registers_ = {};
    std::map<uint16_t, uint8_t> control_registers_;
    std::vector<uint8_t> key_;
    std::vector<uint8_t> pending_; // bytes of a command that is not whole yet
    bool in_table_ = false;        // a decompression table runs to the end of its transfer
    uint64_t commands_ = 0, bad_bytes_ = 0;
};

} // namespace decsim
