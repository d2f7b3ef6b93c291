// A boot keyboard and a boot mouse, which a test works through commands.
#pragma once

#include "usb/standard_device.h"

#include <deque>

namespace decsim {

class usb_hid : public standard_device {
public:
    usb_hid(bool low_speed, uint8_t protocol, std::vector<uint8_t> report_descriptor);

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index, uint16_t language) const override;
    std::optional<std::vector<uint8_t>> other_descriptor(const usb_request&) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t>) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    void bus_reset() override;

    // The report as it stands now, and in the boot protocol.
    virtual std::vector<uint8_t> report() const = 0;
    virtual std::vector<uint8_t> boot_report(const std::vector<uint8_t>& whole) const { return whole; }
    virtual void output(std::span<const uint8_t>) {}
    void send(std::vector<uint8_t> report) { waiting_.push_back(std::move(report)); }
    bool boot_protocol() const { return !report_protocol_; }

private:
    std::vector<uint8_t> hid_descriptor() const;

    const uint8_t protocol_;
    const std::vector<uint8_t> report_descriptor_;
    std::deque<std::vector<uint8_t>> waiting_; // reports not yet sent
    bool report_protocol_ = true;
    uint8_t idle_ = 0;
};

class usb_keyboard : public usb_hid {
public:
    explicit usb_keyboard(bool low_speed);

    // Throws user_error for a name that is not a key. The report goes out with command().
    void press(const std::string& name, bool down);
    std::string command(const std::string& name, const std::string& rest) override;
    uint8_t leds() const { return leds_; }

protected:
    std::vector<uint8_t> report() const override;
    void output(std::span<const uint8_t> bytes) override;

private:
    uint8_t modifiers_ = 0, leds_ = 0;
    std::vector<uint8_t> keys_; // in the order they went down
};

class usb_mouse : public usb_hid {
public:
    explicit usb_mouse(bool low_speed);

    void move(int dx, int dy, int wheel, uint8_t buttons);
    std::string command(const std::string& name, const std::string& rest) override;

protected:
    std::vector<uint8_t> report() const override { return {buttons_, 0, 0, 0}; }
    std::vector<uint8_t> boot_report(const std::vector<uint8_t>& whole) const override
    {
        return {whole.begin(), whole.begin() + 3};
    }

private:
    uint8_t buttons_ = 0;
};

} // namespace decsim
