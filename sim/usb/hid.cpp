/*
 * Emulates a keyboard and a mouse on a shared base that answers descriptors and class requests and
 * hands out input reports. Test commands change the key or button state and queue finished
 * reports; the interrupt endpoint then sends them one at a time, oldest first, and answers NAK
 * when none is waiting. The host's choice of protocol is applied as a report leaves, not as it is
 * queued. Reports requested over the control pipe are built from the current state instead and
 * leave the queue alone.
 */
#include "usb/hid.h"

#include "core/device.h"
#include "core/error.h"

#include <algorithm>
#include <sstream>

namespace decsim {
namespace {

constexpr uint8_t hid_class = 3, boot_subclass = 1;
constexpr uint8_t keyboard_protocol = 1, mouse_protocol = 2;
constexpr uint8_t hid_type = 0x21, report_type = 0x22;
constexpr uint8_t get_report = 0x01, get_idle = 0x02, get_protocol = 0x03, set_report = 0x09, set_idle = 0x0a,
                  set_protocol = 0x0b;
constexpr uint8_t class_in = 0xa1, class_out = 0x21;
constexpr uint8_t report_endpoint = 1, report_interval = 10;
constexpr uint16_t vendor = 0x6666, keyboard_product = 0x0003, mouse_product = 0x0002;

// The boot keyboard of HID 1.11: eight modifier bits, a reserved byte, five LEDs and six keys.
constexpr uint8_t keyboard_descriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01,             // generic desktop, keyboard, application
    0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, // keys 0xe0-0xe7, 0-1
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, // 8 × 1 bit, input variable
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,             // 1 × 8 bits, constant
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, // 5 × 1 bit, LEDs 1-5
    0x29, 0x05, 0x91, 0x02,                         // output variable
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,             // 1 × 3 bits, constant output
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, // 6 × 8 bits, 0-101
    0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, // keys 0-101, input array
    0xc0};

// Three buttons, then X, Y and the wheel, relative and signed.
constexpr uint8_t mouse_descriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00,             // mouse, pointer
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01,             // buttons 1-3
    0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, // 3 bits and padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, // X, Y, wheel, -127-127
    0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xc0, 0xc0};                        // relative

// Modifier keys have a bit each in the report's first byte, while other keys share the six array
// slots; press() uses the modifier range to tell them apart.
constexpr uint8_t first_modifier = 0xe0, last_modifier = 0xe7, error_roll_over = 0x01, array_size = 6;
constexpr int most_motion = 127;

// Turns a key name or a number into a HID usage. Names are looked up first, so "1" is the digit
// key 0x1e, and usage 1 has to be written "0x01".
std::optional<uint8_t> usage_named(const std::string& name)
{
    static const std::map<std::string, uint8_t> named = [] {
        std::map<std::string, uint8_t> m;
        for (char c = 'a'; c <= 'z'; c++)
            m[std::string(1, c)] = 0x04 + (c - 'a');
        // The digit row runs 1 to 9 and then 0, so "9" is 0x26 and "0", set apart, is 0x27.
        for (char c = '1'; c <= '9'; c++)
            m[std::string(1, c)] = 0x1e + (c - '1');
        m["0"] = 0x27;
        const std::pair<const char*, uint8_t> others[] = {
            {"return", 0x28},        {"escape", 0x29},       {"backspace", 0x2a},   {"tab", 0x2b},
            {"space", 0x2c},         {"minus", 0x2d},        {"equal", 0x2e},       {"left-bracket", 0x2f},
            {"right-bracket", 0x30}, {"backslash", 0x31},    {"semicolon", 0x33},   {"quote", 0x34},
            {"grave", 0x35},         {"comma", 0x36},        {"period", 0x37},      {"slash", 0x38},
            {"caps-lock", 0x39},     {"print-screen", 0x46}, {"scroll-lock", 0x47}, {"pause", 0x48},
            {"insert", 0x49},        {"home", 0x4a},         {"page-up", 0x4b},     {"delete", 0x4c},
            {"end", 0x4d},           {"page-down", 0x4e},    {"right", 0x4f},       {"left", 0x50},
            {"down", 0x51},          {"up", 0x52},           {"num-lock", 0x53},    {"left-control", 0xe0},
            {"left-shift", 0xe1},    {"left-alt", 0xe2},     {"left-meta", 0xe3},   {"right-control", 0xe4},
            {"right-shift", 0xe5},   {"right-alt", 0xe6},    {"right-meta", 0xe7}};
        for (const auto& [key, usage] : others)
            m[key] = usage;
        // The function keys are consecutive, from f1 at 0x3a to f12 at 0x45.
        for (unsigned f = 1; f <= 12; f++)
            m["f" + std::to_string(f)] = 0x3a + (f - 1);
        return m;
    }();
    if (const auto found = named.find(name); found != named.end())
        return found->second;
    char* end;
    // Base 0 takes decimal, 0x hex and a leading 0 for octal, so "010" is 8. The test for a first
    // digit turns away signs and leading spaces, which strtoul would accept.
    const unsigned long number = std::strtoul(name.c_str(), &end, 0);
    if (!name.empty() && std::isdigit(uint8_t(name[0])) && !*end && number <= 0xff)
        return uint8_t(number);
    return std::nullopt;
}

int distance(const std::string& word)
{
    char* end;
    const long value = std::strtol(word.c_str(), &end, 10);
    // An empty word needs its own test, because strtol leaves the end pointer on the terminator as
    // if everything had been read. A number too large for long is clamped by strtol and so still
    // fails the range check.
    if (word.empty() || *end || value < -32768 || value > 32767)
        throw user_error("not a distance: " + word);
    return int(value);
}

} // namespace

usb_hid::usb_hid(bool low_speed, uint8_t protocol, std::vector<uint8_t> report_descriptor)
    : standard_device(low_speed), protocol_(protocol), report_descriptor_(std::move(report_descriptor))
{}

std::vector<uint8_t> usb_hid::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x10, 0x01, 0, 0, 0, 8};
    put_word(d, vendor);
    put_word(d, protocol_ == keyboard_protocol ? keyboard_product : mouse_product);
    put_word(d, 0x0100);
    // The 1 and 2 are the indices that string_descriptor() answers, the 0 means there is no serial
    // number, and the last 1 is the number of configurations.
    d.insert(d.end(), {1, 2, 0, 1});
    return d;
}

// Both the configuration descriptor and a direct request use this, so the two agree. The final
// word tells the host how long the report descriptor is: 63 bytes for the keyboard and 52 for the
// mouse.
std::vector<uint8_t> usb_hid::hid_descriptor() const
{
    std::vector<uint8_t> d = {9, hid_type, 0x11, 0x01, 0, 1, report_type};
    put_word(d, uint16_t(report_descriptor_.size()));
    return d;
}

std::vector<uint8_t> usb_hid::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    // The packet size equals the length of a full report, 8 bytes for the keyboard and 4 for the
    // mouse, so a report fits in one packet. A longer report needs a larger size here.
    const uint8_t size = protocol_ == keyboard_protocol ? 8 : 4;
    // The total length, 34, is summed by hand from the four descriptors that follow one another
    // here, and must change if one is added.
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 9 + 9 + 9 + 7, 0, 1, 1, 0, 0xa0, 50};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, 1, hid_class, boot_subclass, protocol_, 0});
    const std::vector<uint8_t> hid = hid_descriptor();
    c.insert(c.end(), hid.begin(), hid.end());
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x80 | report_endpoint, 0x03, size, 0, report_interval});
    return c;
}

std::optional<std::vector<uint8_t>> usb_hid::string_descriptor(uint8_t index, uint16_t language) const
{
    if (index == 1)
        return utf8_string("Zorvik");
    if (index == 2)
        return utf8_string(protocol_ == keyboard_protocol ? "USB keyboard" : "USB mouse");
    return standard_device::string_descriptor(index, language);
}

std::optional<std::vector<uint8_t>> usb_hid::other_descriptor(const usb_request& r) const
{
    if (r.index != 0)
        return std::nullopt;
    // The high byte of the value is the descriptor type; the low byte, its index, is not looked
    // at.
    if (r.value >> 8 == report_type)
        return report_descriptor_;
    if (r.value >> 8 == hid_type)
        return hid_descriptor();
    return std::nullopt;
}

usb_control_answer usb_hid::class_request(const usb_request& r, std::span<const uint8_t> data)
{
    if (r.index != 0)
        return {};
    if (r.type == class_in && r.request == get_report) {
        // Reading the current state this way leaves waiting_ as it is, so the host still gets the
        // queued reports from the interrupt endpoint.
        const std::vector<uint8_t> now = report();
        return usb_control_answer::with(boot_protocol() ? boot_report(now) : now);
    }
    if (r.type == class_in && r.request == get_idle)
        return usb_control_answer::with({idle_});
    if (r.type == class_in && r.request == get_protocol)
        return usb_control_answer::with({uint8_t(report_protocol_)});
    if (r.type == class_out && r.request == set_idle) {
        // The rate is in the high byte and is merely stored for get_idle: endpoint_in() sends
        // queued reports and does not repeat one when the time runs out.
        idle_ = r.value >> 8;
        return {usb_control_answer::ack};
    }
    // A value of 0 selects the boot protocol and 1 the report protocol; others fall through to the
    // default answer at the end.
    if (r.type == class_out && r.request == set_protocol && r.value <= 1) {
        report_protocol_ = r.value;
        return {usb_control_answer::ack};
    }
    if (r.type == class_out && r.request == set_report) {
        output(data);
        return {usb_control_answer::ack};
    }
    return {};
}

// Puts the protocol state back to its start and drops reports meant for the host before the reset.
// Held keys and mouse buttons are kept, so report() still shows them afterwards.
void usb_hid::bus_reset()
{
    waiting_.clear();
    report_protocol_ = true;
    idle_ = 0;
}

usb_in_answer usb_hid::endpoint_in(uint8_t endpoint)
{
    if (endpoint != report_endpoint || !configuration())
        return {usb_answer::stall};
    if (waiting_.empty())
        return {usb_answer::nak};
    std::vector<uint8_t> next = std::move(waiting_.front());
    waiting_.pop_front();
    // The report is shortened here, so a change of protocol also covers reports queued before it.
    // In the boot protocol a waiting mouse report of 1, 5, 0, 0 leaves as 1, 5, 0, without the
    // wheel.
    return {usb_answer::ack, false, boot_protocol() ? boot_report(next) : next};
}

usb_keyboard::usb_keyboard(bool low_speed)
    : usb_hid(low_speed, keyboard_protocol, {std::begin(keyboard_descriptor), std::end(keyboard_descriptor)})
{}

std::vector<uint8_t> usb_keyboard::report() const
{
    std::vector<uint8_t> r = {modifiers_, 0};
    // With more than six keys down, the six slots all read 0x01 while the modifiers stay valid.
    // Since keys_ keeps the full list, releasing keys until six are left brings the real usages
    // back.
    if (keys_.size() > array_size) {
        r.resize(2 + array_size, error_roll_over);
    } else {
        // Keys a and b give 0, 0, 4, 5, 0, 0, 0, 0: modifiers, the reserved byte, then the slots
        // in the order the keys went down.
        r.insert(r.end(), keys_.begin(), keys_.end());
        r.resize(2 + array_size, 0);
    }
    return r;
}

void usb_keyboard::press(const std::string& name, bool down)
{
    const auto usage = usage_named(name);
    if (!usage)
        throw user_error("there is no key " + name);
    if (*usage >= first_modifier && *usage <= last_modifier) {
        // The offset from 0xe0 is the bit number: left-shift, 0xe1, is bit 1, or 0x02.
        assign_bits(modifiers_, 1u << (*usage - first_modifier), down);
    } else {
        const auto found = std::ranges::find(keys_, *usage);
        // Pressing a key that is down or releasing one that is up changes nothing, so a usage
        // appears in keys_ at most once.
        if (down && found == keys_.end())
            keys_.push_back(*usage);
        else if (!down && found != keys_.end())
            keys_.erase(found);
    }
}

void usb_keyboard::output(std::span<const uint8_t> bytes)
{
    // The first byte of an output report holds the LED bits, which "keys leds" reads back; an
    // empty report leaves them as they were.
    if (!bytes.empty())
        leds_ = bytes[0];
}

std::string usb_keyboard::command(const std::string& name, const std::string& rest)
{
    if (name != "keys")
        return usb_hid::command(name, rest);
    std::istringstream words(rest);
    std::string way, key;
    if (words >> way && way == "leds")
        return format("0x%02x", leds_);
    if (way != "down" && way != "up")
        throw user_error("keys go down or up");
    // The keys change together, in one report.
    const std::vector<uint8_t> before = report();
    // The names are all checked before one is pressed, so a misspelt name throws with the key
    // state unchanged.
    std::vector<std::string> keys;
    while (words >> key) {
        if (!usage_named(key))
            throw user_error("there is no key " + key);
        keys.push_back(key);
    }
    for (const std::string& k : keys)
        press(k, way == "down");
    // A command that leaves the report the same queues nothing. That includes an eighth ordinary
    // key going down while seven are held, since both reports show roll-over.
    if (report() != before)
        send(report());
    return "";
}

usb_mouse::usb_mouse(bool low_speed)
    : usb_hid(low_speed, mouse_protocol, {std::begin(mouse_descriptor), std::end(mouse_descriptor)})
{}

// A long way goes as several reports.
void usb_mouse::move(int dx, int dy, int wheel, uint8_t buttons)
{
    // Bits above the three buttons are dropped, and the state is kept so that report() can return
    // it with zero motion.
    buttons_ = buttons & 0x07;
    // The body runs at least once, so a change of buttons without motion still sends a report. A
    // move of 300, -10 goes as 127, -10, then 127, 0, then 46, 0, each with the same buttons.
    do {
        const auto step = [](int& left) {
            // The limit is 127 both ways, because the report descriptor declares -127 to 127 and
            // so leaves out -128.
            const int now = std::clamp(left, -most_motion, most_motion);
            left -= now;
            return uint8_t(int8_t(now));
        };
        send({buttons_, step(dx), step(dy), step(wheel)});
    } while (dx || dy || wheel);
}

std::string usb_mouse::command(const std::string& name, const std::string& rest)
{
    if (name != "mouse")
        return usb_hid::command(name, rest);
    std::istringstream words(rest);
    std::string x, y, wheel, buttons;
    // All four words are required, even for a plain click, which is "0 0 0 1" followed by "0 0 0
    // 0" for the release.
    if (!(words >> x >> y >> wheel >> buttons))
        throw user_error("the mouse moves by DX DY WHEEL BUTTONS");
    char* end;
    const unsigned long mask = std::strtoul(buttons.c_str(), &end, 0);
    if (*end || mask > 7)
        throw user_error("buttons are a mask of 1, 2 and 4");
    // The distances are parsed before move() starts, so a bad one throws with no report queued and
    // the buttons unchanged.
    move(distance(x), distance(y), distance(wheel), mask);
    return "";
}

} // namespace decsim
