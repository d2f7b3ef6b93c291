// A full-speed hub without a transaction translator: its ports, their power, reset and changes, and the
// status-change endpoint. Packets reach only the devices on its enabled ports.
#pragma once

#include "core/timeline.h"
#include "usb/standard_device.h"

#include <bitset>
#include <deque>

namespace decsim {

class usb_hub : public standard_device {
public:
    // With global protection an over-current is the hub's own: it cuts every port's power and reports the
    // start and the end of the condition as hub changes.
    usb_hub(timeline& time, unsigned ports, bool bus_powered, bool global_overcurrent = false);

    usb_device* route(uint8_t address) override;
    void sof(uint16_t frame) override;
    usb_port* port(unsigned number) override;
    std::string command(const std::string& name, const std::string& rest) override;

    // Port errors, as a test injects them.
    void overcurrent(unsigned number);
    void enable_error(unsigned number);
    void hub_overcurrent(bool on);

    uint16_t port_status(unsigned number) const;
    uint16_t port_change(unsigned number) const { return ports_.at(number - 1).change; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    usb_control_answer class_request(const usb_request&, std::span<const uint8_t>) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    void bus_reset() override;

private:
    struct hub_port {
        usb_port plug;
        bool powered = false, enabled = false, resetting = false, overcurrent = false;
        uint16_t change = 0;
        std::unique_ptr<timer> reset_done;
    };

    std::vector<uint8_t> hub_descriptor() const;
    bool visible(const hub_port&) const;
    void changed(unsigned number, uint16_t bits);
    usb_control_answer port_feature(unsigned number, uint16_t feature, bool set);
    size_t bitmap_size() const { return (ports_.size() + 1 + 7) / 8; }

    timeline& time_;
    const bool bus_powered_;
    const bool global_overcurrent_;
    bool overcurrent_ = false;
    uint16_t hub_change_ = 0;
    std::deque<hub_port> ports_;
    std::bitset<256> pending_; // changes not yet reported, bit n for port n, bit 0 for the hub
};

} // namespace decsim
