/*
 * Plays a controller that waits for firmware, takes an image over control requests and bulk
 * transfers, and announces once, through on_loaded, that it leaves. parse() turns the device's
 * text into settings, which choose the identity, the answers and the condition for leaving. Both
 * download paths add to one total in received(): the AR3011 leaves when that total reaches the set
 * size, the AR3012 when a request tells it to. left_ keeps either from announcing twice, and
 * command() reports the traffic seen.
 */
#include "usb/ar3k.h"

#include "core/command.h"
#include "core/error.h"

namespace decsim {
namespace {

constexpr uint8_t vendor_out = 0x40, vendor_in = 0xc0;
constexpr uint8_t dnload = 1, get_state = 5, set_normal_mode = 7, get_version = 9, switch_identity = 10;
constexpr uint8_t bulk_out = 0x02;
constexpr size_t packet = 64, header = 20;

// Base 0 lets the text choose its radix, so 0x1f gives 31 and 010 gives 8. Text with a tail, such
// as 12k, fails the test of used; empty or oversized text makes stoul throw. Both end in the same
// user_error.
unsigned long number_of(const std::string& name, const std::string& text)
{
    try {
        size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 0);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {
    }
    throw user_error("ar3k: " + name + " takes a number, not " + text);
}

} // namespace

ar3k_settings ar3k_settings::parse(const std::string& text)
{
    ar3k_settings s;
    size_t start = 0;
    bool first = true;
    // With <=, an empty text still yields one empty item, which the model test refuses. The last
    // item sets start to size + 1 and ends the loop; a trailing comma gives one more, empty item,
    // refused as an unknown setting.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (item != "3011" && item != "3012")
                throw user_error("an ar3k device is 3011 or 3012, not " + item);
            s.ar3012 = item == "3012";
            first = false;
            continue;
        }
        const size_t equals = item.find('=');
        const std::string name = item.substr(0, equals),
                          value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (name == "rom")
            s.rom = uint32_t(number_of(name, value));
        else if (name == "clock")
            s.clock = uint8_t(number_of(name, value));
        else if (name == "state")
            s.state = uint8_t(number_of(name, value));
        else if (name == "release")
            s.release = uint16_t(number_of(name, value));
        else if (name == "size")
            s.size = number_of(name, value);
        else
            throw user_error("ar3k: no such setting: " + name);
    }
    return s;
}

std::vector<uint8_t> usb_ar3k::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x10, 0x01, 0xe0, 0x01, 0x01, 64};
    put_word(d, settings_.ar3012 ? 0x0489 : 0x0cf3);
    put_word(d, settings_.ar3012 ? 0xe04e : 0x3000);
    put_word(d, uint16_t(settings_.release));
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_ar3k::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 1, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, 1, 0xff, 0, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_out, 0x02, packet, 0, 0});
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

void usb_ar3k::received(size_t bytes)
{
    total_ += bytes;
    // With size=4116, 20 bytes by request and 4096 on bulk reach the limit; a size of 0 switches
    // this off. left_ is set before the callback, so a call back into the device from there cannot
    // announce again.
    if (!settings_.ar3012 && settings_.size && total_ >= settings_.size && !left_) {
        left_ = true;
        if (on_loaded)
            on_loaded();
    }
}

usb_control_answer usb_ar3k::class_request(const usb_request& request, std::span<const uint8_t> data)
{
    // Recorded before any test, so refused requests are listed as well.
    requests_seen_.push_back(request.request);
    if (request.type == vendor_out && request.request == dnload) {
        // Replaces the previous request's data, while the total keeps growing.
        request_.assign(data.begin(), data.end());
        received(data.size());
        return {usb_control_answer::ack};
    }
    if (!settings_.ar3012)
        return {};
    if (request.type == vendor_in && request.request == get_version) {
        // The ROM version goes low byte first, 0x31010000 as 00 00 01 31, and a request for 4
        // bytes gets just that.
        std::vector<uint8_t> version(header, 0);
        for (unsigned i = 0; i < 4; i++)
            version[i] = uint8_t(settings_.rom >> (8 * i));
        version[12] = settings_.clock;
        version.resize(std::min<size_t>(version.size(), request.length));
        return usb_control_answer::with(version);
    }
    if (request.type == vendor_in && request.request == get_state)
        return usb_control_answer::with({settings_.state});
    if (request.type == vendor_out && request.request == set_normal_mode)
        return {usb_control_answer::ack};
    if (request.type == vendor_out && request.request == switch_identity) {
        if (!left_) {
            left_ = true;
            if (on_loaded)
                on_loaded();
        }
        return {usb_control_answer::ack};
    }
    return {};
}

usb_answer usb_ar3k::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint != bulk_out)
        return usb_answer::stall;
    bulk_ += bytes.size();
    received(bytes.size());
    return usb_answer::ack;
}

std::string usb_ar3k::command(const std::string& name, const std::string& rest)
{
    if (name != "loaded")
        return standard_device::command(name, rest);
    std::string text = "request " + to_hex(std::string_view(reinterpret_cast<const char*>(request_.data()),
                                                            request_.size()));
    text += "; bulk " + std::to_string(bulk_) + "; total " + std::to_string(total_) + "; requests";
    for (uint8_t r : requests_seen_)
        text += " " + std::to_string(r);
    return text;
}

} // namespace decsim
