#include "usb/script_device.h"

#include "core/command.h"
#include "core/error.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace decsim {
namespace {

using json = nlohmann::json;

// Hexadecimal bytes, spaces allowed between them.
std::vector<uint8_t> hex_bytes(const std::string& text)
{
    std::string digits;
    for (const char c : text)
        if (!std::isspace(uint8_t(c)))
            digits += c;
    const std::string bytes = from_hex(digits);
    return {bytes.begin(), bytes.end()};
}

// A number, or a string holding one in C's notation.
uint64_t number(const json& value)
{
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
        return value.get<uint64_t>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end;
        const uint64_t n = std::strtoull(text.c_str(), &end, 0);
        if (!text.empty() && !*end)
            return n;
    }
    throw user_error("not a number in the script: " + value.dump());
}

template <typename T>
std::optional<T> field_or_any(const json& rule, const char* name)
{
    if (!rule.contains(name) || rule[name] == "*")
        return std::nullopt;
    return T(number(rule[name]));
}

bool speed_is_low(const json& script) { return script.value("speed", "full") == "low"; }

std::vector<uint8_t> device_descriptor_of(const json& d)
{
    if (d.is_string())
        return hex_bytes(d.get<std::string>());
    const auto get = [&](const char* name, uint64_t otherwise) {
        return d.contains(name) ? number(d[name]) : otherwise;
    };
    std::vector<uint8_t> bytes = {18, usb_descriptor::device};
    put_word(bytes, get("usb", 0x0200));
    bytes.push_back(get("class", 0));
    bytes.push_back(get("subclass", 0));
    bytes.push_back(get("protocol", 0));
    bytes.push_back(get("packet_size", 64));
    put_word(bytes, get("vendor", 0x6666));
    put_word(bytes, get("product", 0x0001));
    put_word(bytes, get("release", 0x0100));
    bytes.push_back(get("manufacturer", 0));
    bytes.push_back(get("product_name", 0));
    bytes.push_back(get("serial", 0));
    bytes.push_back(get("configurations", 1));
    return bytes;
}

usb_control_answer::kind answer_kind(const std::string& word)
{
    if (word == "ack")
        return usb_control_answer::ack;
    if (word == "stall")
        return usb_control_answer::stall;
    if (word == "nak")
        return usb_control_answer::nak;
    if (word == "disconnect")
        return usb_control_answer::disconnect;
    throw user_error("a rule answers with data, ack, stall, nak or disconnect, not " + word);
}

} // namespace

std::unique_ptr<script_device> script_device::load(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        throw user_error(file.string() + ": cannot be read");
    try {
        return std::make_unique<script_device>(json::parse(in), file.parent_path());
    } catch (const json::exception& error) {
        throw user_error(file.string() + ": " + error.what());
    }
}

script_device::script_device(const json& script, std::filesystem::path folder)
    : standard_device(speed_is_low(script)), folder_(std::move(folder))
{
    try {
        device_ = device_descriptor_of(script.value("device", json::object()));
        for (const json& c : script.value("configurations", json::array()))
            configurations_.push_back(hex_bytes(c.get<std::string>()));
        const json strings = script.value("strings", json::object());
        for (const auto& [index, text] : strings.items()) {
            const uint8_t n = number(json(index));
            strings_[n] = text.is_object() ? hex_bytes(text.at("hex").get<std::string>())
                                           : utf8_string(text.get<std::string>());
        }
        for (const json& r : script.value("rules", json::array()))
            add_rule(r);
        const json endpoints = script.value("endpoints", json::object());
        for (const auto& [endpoint, e] : endpoints.items()) {
            in_queue& q = queues_[number(json(endpoint)) & 0xf];
            q.repeat = e.value("repeat", false);
            q.idle = e.value("idle", "nak");
            if (q.idle != "nak" && !q.idle.empty())
                throw user_error("an endpoint is idle with \"nak\" or \"\" (an empty packet)");
            for (const json& packet : e.value("queue", json::array()))
                q.packets.push_back(packet.get<std::string>());
        }
        loopback_ = script.value("loopback", false);
        const json leaving = script.value("disconnect_on_out", json::object());
        for (const auto& [endpoint, then] : leaving.items())
            leave_on_out_[number(json(endpoint)) & 0xf] = then.get<std::string>();
    } catch (const json::exception& error) {
        throw user_error(std::string("malformed script: ") + error.what());
    }
}

void script_device::add_rule(const json& r)
{
    rule made;
    made.type = field_or_any<uint8_t>(r, "bmRequestType");
    made.request = field_or_any<uint8_t>(r, "bRequest");
    made.value = field_or_any<uint16_t>(r, "wValue");
    made.index = field_or_any<uint16_t>(r, "wIndex");
    const auto answer_of = [](const std::string& reply) {
        if (reply == "ack" || reply == "stall" || reply == "nak" || reply == "disconnect") {
            usb_control_answer answer;
            answer.what = answer_kind(reply);
            return answer;
        }
        return usb_control_answer::with(hex_bytes(reply));
    };
    made.answer = answer_of(r.at("reply").get<std::string>());
    for (const json& once : r.value("replies", json::array()))
        made.replies.push_back(answer_of(once.get<std::string>()));
    if (r.contains("status"))
        made.answer.status = answer_kind(r["status"].get<std::string>());
    made.then = r.value("then", "");
    for (rule& old : rules_) {
        if (old.type == made.type && old.request == made.request && old.value == made.value &&
            old.index == made.index) {
            old = std::move(made);
            return;
        }
    }
    rules_.push_back(std::move(made));
}

void script_device::queue(uint8_t endpoint, const std::vector<std::string>& packets)
{
    in_queue& q = queues_[endpoint & 0xf];
    q.packets.insert(q.packets.end(), packets.begin(), packets.end());
}

std::string script_device::command(const std::string& name, const std::string& rest)
{
    if (name == "rule") {
        try {
            add_rule(json::parse(rest));
        } catch (const json::exception& error) {
            throw user_error(std::string("malformed rule: ") + error.what());
        }
        return "";
    }
    return standard_device::command(name, rest);
}

std::vector<uint8_t> script_device::configuration_descriptor(uint8_t index) const
{
    return index < configurations_.size() ? configurations_[index] : std::vector<uint8_t>{};
}

std::optional<std::vector<uint8_t>> script_device::string_descriptor(uint8_t index, uint16_t language) const
{
    if (const auto found = strings_.find(index); found != strings_.end())
        return found->second;
    return standard_device::string_descriptor(index, language);
}

std::optional<usb_control_answer> script_device::override_request(const usb_request& r,
                                                                  std::span<const uint8_t>)
{
    for (rule& candidate : rules_) {
        if ((candidate.type && *candidate.type != r.type) ||
            (candidate.request && *candidate.request != r.request) ||
            (candidate.value && *candidate.value != r.value) ||
            (candidate.index && *candidate.index != r.index))
            continue;
        if (!candidate.replies.empty()) {
            usb_control_answer once = std::move(candidate.replies.front());
            candidate.replies.pop_front();
            return once;
        }
        if (candidate.answer.what == usb_control_answer::disconnect)
            leaving_to_ = candidate.then;
        return candidate.answer;
    }
    return std::nullopt;
}

void script_device::leave()
{
    if (on_leave)
        on_leave(leaving_to_.empty() ? std::filesystem::path() : folder_ / leaving_to_);
}

usb_in_answer script_device::endpoint_in(uint8_t endpoint)
{
    const auto found = queues_.find(endpoint);
    if (found == queues_.end())
        return {usb_answer::nak};
    if (found->second.packets.empty())
        return found->second.idle.empty() ? usb_in_answer{usb_answer::ack} : usb_in_answer{usb_answer::nak};
    in_queue& q = found->second;
    const std::string packet = q.packets.front();
    q.packets.pop_front();
    if (q.repeat)
        q.packets.push_back(packet);
    if (packet == "nak")
        return {usb_answer::nak};
    if (packet == "stall")
        return {usb_answer::stall};
    try {
        return {usb_answer::ack, false, hex_bytes(packet)};
    } catch (const user_error&) {
        return {usb_answer::none}; // a malformed packet is never sent
    }
}

usb_answer script_device::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    constexpr uint8_t loop_out = 2, loop_in = 1;
    if (const auto leaving = leave_on_out_.find(endpoint); leaving != leave_on_out_.end()) {
        leaving_to_ = leaving->second;
        leave();
        return usb_answer::ack;
    }
    if (loopback_ && endpoint == loop_out)
        queues_[loop_in].packets.push_back(to_hex(std::string(bytes.begin(), bytes.end())));
    return usb_answer::ack;
}

} // namespace decsim
