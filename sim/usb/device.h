// A USB device as the host controller sees it: something that answers one packet exchange at a time.
#pragma once

#include "usb/wire.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace decsim {

class usb_device;

// Where a device is plugged in: the root port, or a port of a hub.
class usb_port {
public:
    // Called after a device was plugged in or pulled out.
    std::function<void()> on_change;

    usb_device* device() const { return device_.get(); }
    void plug(std::unique_ptr<usb_device> device);
    std::unique_ptr<usb_device> unplug();

private:
    std::unique_ptr<usb_device> device_;
};

// Faults that a test asks for on one endpoint of a device, each for `count` exchanges once `after` more have
// passed unharmed.
enum class usb_fault_kind : uint8_t { crc, lost_ack, nak, stall, timeout, babble };

struct usb_fault {
    uint8_t endpoint;
    bool in;
    usb_fault_kind kind;
    unsigned count;
    unsigned after = 0;
};

class usb_device {
public:
    usb_device() = default;
    usb_device(const usb_device&) = delete;
    usb_device& operator=(const usb_device&) = delete;
    virtual ~usb_device()
    {
        if (on_gone)
            on_gone();
    }

    // Called as the device goes.
    std::function<void()> on_gone;

    // The exchanges. `endpoint` is the number without its direction; the bytes are those that reached the
    // device with a good check. An IN token does not say how much the host can take: the device answers
    // with its next packet whole, and the controller deals with one longer than it asked for.
    virtual usb_answer setup(uint8_t endpoint, std::span<const uint8_t> bytes) = 0;
    virtual usb_answer out(uint8_t endpoint, bool data1, std::span<const uint8_t> bytes) = 0;
    virtual usb_in_answer in(uint8_t endpoint) = 0;
    // The host took the data of the last IN on this endpoint. Without this the device sends it again.
    virtual void acknowledged(uint8_t endpoint) = 0;

    virtual void reset() = 0; // the bus reset
    virtual void sof(uint16_t frame) { frame_ = frame; }
    virtual bool low_speed() const { return false; }

    // The device that answers to this address here or downstream, if any can hear it.
    virtual usb_device* route(uint8_t address) = 0;
    // Stops an endpoint until the host clears the halt.
    virtual void halt(uint8_t endpoint, bool in) = 0;

    // Commands that a model takes from a test, after the device's name. Throws user_error for unknown
    // ones.
    virtual std::string command(const std::string& name, const std::string& rest);

    // The ports of a hub; none for other devices.
    virtual usb_port* port(unsigned /*number*/) { return nullptr; }

    // The fault to apply to this exchange, counted down.
    std::optional<usb_fault_kind> take_fault(uint8_t endpoint, bool in);
    void add_fault(usb_fault fault) { faults_.push_back(fault); }

    // The SETUPs and OUT payloads received, since the last call.
    std::string take_log() { return std::exchange(log_, {}); }

protected:
    void note(const char* what, uint8_t endpoint, std::span<const uint8_t> bytes);
    uint16_t frame() const { return frame_; }

private:
    std::vector<usb_fault> faults_;
    std::string log_;
    uint16_t frame_ = 0;
};

} // namespace decsim
