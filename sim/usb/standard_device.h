// What every USB device does the same way: the default and addressed states, the control pipe with its
// stages, the standard requests, data toggles and halts. A model adds its descriptors and endpoints.
#pragma once

#include "usb/device.h"

#include <array>
#include <map>

namespace decsim {

namespace usb_descriptor {
inline constexpr uint8_t device = 1, configuration = 2, string = 3, interface = 4, endpoint = 5;
}

// How a model answers a control request.
struct usb_control_answer {
    enum kind : uint8_t { data, ack, stall, nak, disconnect };

    usb_control_answer(kind what = stall, std::vector<uint8_t> bytes = {}, kind status = ack)
        : what(what), bytes(std::move(bytes)), status(status)
    {}
    kind what = stall;
    std::vector<uint8_t> bytes; // for data
    kind status = ack;          // how the status stage is answered: ack, nak or stall

    static usb_control_answer with(std::vector<uint8_t> bytes) { return {data, std::move(bytes)}; }
};

class standard_device : public usb_device {
public:
    explicit standard_device(bool low_speed) : low_speed_(low_speed) {}

    usb_answer setup(uint8_t endpoint, std::span<const uint8_t> bytes) override;
    usb_answer out(uint8_t endpoint, bool data1, std::span<const uint8_t> bytes) override;
    usb_in_answer in(uint8_t endpoint) override;
    void acknowledged(uint8_t endpoint) override;
    void reset() override;
    bool low_speed() const override { return low_speed_; }
    usb_device* route(uint8_t address) override { return address == address_ ? this : nullptr; }
    void halt(uint8_t endpoint, bool in) override;

    uint8_t address() const { return address_; }
    uint8_t configuration() const { return configuration_; }

protected:
    virtual std::vector<uint8_t> device_descriptor() const = 0;
    // The whole configuration, by index; empty if there is none.
    virtual std::vector<uint8_t> configuration_descriptor(uint8_t index) const = 0;
    virtual std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index, uint16_t language) const;
    // Descriptors of other types that GET_DESCRIPTOR may ask for, such as a class's.
    virtual std::optional<std::vector<uint8_t>> other_descriptor(const usb_request&) const
    {
        return std::nullopt;
    }

    // Asked first, before the standard requests: an answer here overrides them.
    virtual std::optional<usb_control_answer> override_request(const usb_request&, std::span<const uint8_t>)
    {
        return std::nullopt;
    }
    // Class and vendor requests; `data` is the data stage of a request that writes.
    virtual usb_control_answer class_request(const usb_request&, std::span<const uint8_t> /*data*/)
    {
        return {};
    }

    // The endpoints other than 0. Toggles and halts are kept here; `data1` of the answer is ignored.
    virtual usb_in_answer endpoint_in(uint8_t /*endpoint*/) { return {usb_answer::stall}; }
    virtual usb_answer endpoint_out(uint8_t /*endpoint*/, std::span<const uint8_t>)
    {
        return usb_answer::stall;
    }

    // Events for the model.
    virtual void configured() {}
    virtual void interface_selected(uint8_t /*interface*/, uint8_t /*setting*/) {}
    virtual void halt_cleared(uint8_t /*endpoint*/, bool /*in*/) {}
    virtual void bus_reset() {}
    // The device asked to leave the bus, in a control answer.
    virtual void leave() {}

    bool halted(uint8_t endpoint, bool in) const { return halts_.at(index(endpoint, in)); }
    void reset_toggles();

private:
    enum class stage : uint8_t { idle, data_in, data_out, status_in, status_out };

    static size_t index(uint8_t endpoint, bool in) { return (endpoint & 0xf) | (in ? 0x10 : 0); }
    size_t packet_size0() const;
    usb_control_answer answer(std::span<const uint8_t> data);
    std::optional<usb_control_answer> standard_request(std::span<const uint8_t> data);
    std::optional<std::vector<uint8_t>> descriptor() const;
    void begin_status(const usb_control_answer&);
    void finish_request();
    usb_in_answer control_in();
    usb_answer control_out(bool data1, std::span<const uint8_t> bytes);

    const bool low_speed_;
    uint8_t address_ = 0, configuration_ = 0;
    std::map<uint8_t, uint8_t> settings_; // alternate setting by interface

    // The control pipe.
    stage stage_ = stage::idle;
    usb_request request_;
    bool protocol_stall_ = false;
    usb_control_answer::kind status_answer_ = usb_control_answer::ack;
    std::vector<uint8_t> transfer_; // data to send, or received so far
    size_t sent_ = 0;

    std::array<bool, 32> toggles_ = {}, halts_ = {};
    std::array<std::optional<usb_in_answer>, 32> unacknowledged_;
};

// Descriptor building.
void put_word(std::vector<uint8_t>& bytes, uint16_t word);
std::vector<uint8_t> string_of(const std::u16string& text);
std::vector<uint8_t> utf8_string(const std::string& text); // as a string descriptor

} // namespace decsim
