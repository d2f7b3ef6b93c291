// A device described by a JSON file: its descriptors as fields or raw bytes, rules that answer control
// requests, queues of IN packets, and a loopback. Tests use it for devices that no model covers, hostile
// ones included.
#pragma once

#include "usb/standard_device.h"

#include <deque>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>

namespace decsim {

class script_device : public standard_device {
public:
    struct rule {
        std::optional<uint8_t> type, request;
        std::optional<uint16_t> value, index; // none matches anything
        usb_control_answer answer;
        std::deque<usb_control_answer> replies; // given once each, in order, before `answer`
        std::string then;                       // a file to plug in after a disconnection
    };

    // Throws user_error for a file that cannot be read or is malformed.
    static std::unique_ptr<script_device> load(const std::filesystem::path& file);
    explicit script_device(const nlohmann::json& script, std::filesystem::path folder = {});

    std::string command(const std::string& name, const std::string& rest) override;
    void add_rule(const nlohmann::json& rule);
    void queue(uint8_t endpoint, const std::vector<std::string>& packets);

    // Called when a rule disconnects the device, with the file that is to follow it (or none).
    std::function<void(std::filesystem::path)> on_leave;

protected:
    std::vector<uint8_t> device_descriptor() const override { return device_; }
    std::vector<uint8_t> configuration_descriptor(uint8_t index) const override;
    std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index, uint16_t language) const override;
    std::optional<usb_control_answer> override_request(const usb_request&, std::span<const uint8_t>) override;
    usb_in_answer endpoint_in(uint8_t endpoint) override;
    usb_answer endpoint_out(uint8_t endpoint, std::span<const uint8_t>) override;
    void leave() override;

private:
    struct in_queue {
        std::deque<std::string> packets; // hex, "nak" or "stall"
        bool repeat = false;
        std::string idle = "nak"; // the answer while the queue is empty: "nak", or "" for an empty packet
    };

    std::filesystem::path folder_;
    std::vector<uint8_t> device_;
    std::vector<std::vector<uint8_t>> configurations_;
    std::map<uint8_t, std::vector<uint8_t>> strings_;
    std::vector<rule> rules_;
    std::map<uint8_t, in_queue> queues_;
    bool loopback_ = false;
    std::map<uint8_t, std::string> leave_on_out_; // OUT endpoint: the file that follows, or ""
    std::string leaving_to_;
};

} // namespace decsim
