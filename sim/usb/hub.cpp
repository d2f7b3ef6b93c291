/*
 * Models a USB hub as a standard device whose ports each hold a plug, a few state flags and a
 * reset timer. Faults, plug events and finished resets go through a change word and a pending bit;
 * the host learns of the bit at the interrupt endpoint, then reads and clears the change word by
 * class requests. Traffic goes down the tree by route() and sof(), which enter only ports that
 * visible() lets through. A port must be powered, then reset, before its device can be reached.
 */
#include "usb/hub.h"

#include "core/error.h"

#include <sstream>

namespace decsim {
namespace {

constexpr uint8_t hub_class = 9, hub_descriptor_type = 0x29;
constexpr uint8_t get_status = 0, clear_feature = 1, set_feature = 3, get_descriptor = 6;
constexpr uint8_t to_hub = 0x20, to_port = 0x23, from_hub = 0xa0, from_port = 0xa3;

namespace feature {
inline constexpr uint16_t enable = 1, suspend = 2, overcurrent = 3, reset = 4, power = 8, low_speed = 9,
                          c_connection = 16, c_enable = 17, c_suspend = 18, c_overcurrent = 19, c_reset = 20,
                          test = 21, indicator = 22;
}

namespace port_bit {
// One layout serves both the port status and the port change word. The c_ features run in the same
// order as these bits, and port_feature() relies on that to turn a feature number into a mask.
inline constexpr uint16_t connection = 0x0001, enable = 0x0002, overcurrent = 0x0008, reset = 0x0010,
                          power = 0x0100, low_speed = 0x0200;
}

// Port numbers index the 256 bits of pending_, where bit 0 belongs to the hub, so 255 is the
// highest port that fits.
constexpr unsigned most_ports = 255;
constexpr unsigned reset_microseconds = 10'000;
constexpr uint8_t power_good_time = 50, controller_current = 100, bus_power_units = 50, interval = 255;
constexpr uint16_t individual_switching = 0x0001, individual_overcurrent = 0x0008;
constexpr uint16_t hub_overcurrent_bit = 0x0002; // in the hub's status and change
constexpr uint16_t c_hub_overcurrent = 1;
constexpr uint16_t vendor = 0x6666, product = 0x0009;

} // namespace

usb_hub::usb_hub(timeline& time, unsigned ports, bool bus_powered, bool global_overcurrent)
    : standard_device(false), time_(time), bus_powered_(bus_powered), global_overcurrent_(global_overcurrent)
{
    if (ports == 0 || ports > most_ports)
        throw user_error("a hub has from 1 to 255 ports");
    for (unsigned n = 1; n <= ports; n++) {
        hub_port& p = ports_.emplace_back();
        // The callbacks keep this and the port number, so the hub must stay at its address for as
        // long as they can run. The deque keeps earlier ports in place while later ones are added,
        // which port() also needs, as it hands out pointers into them.
        p.plug.on_change = [this, n] {
            hub_port& changed_port = ports_[n - 1];
            // An unplugged device takes the enabled state with it, so whatever is plugged in next
            // has to be reset first. An unpowered port stays silent here; port_feature() reports
            // the connection when power comes.
            if (!changed_port.plug.device())
                changed_port.enabled = changed_port.resetting = false;
            if (changed_port.powered)
                changed(n, port_bit::connection);
        };
        p.reset_done = std::make_unique<timer>(time_, [this, n] {
            hub_port& done = ports_[n - 1];
            // The flag falls before the check, so a reset whose power was cut by overcurrent(),
            // which leaves the timer running, still ends with resetting false.
            done.resetting = false;
            if (!done.powered || !done.plug.device())
                return;
            // This is the one place where a port becomes enabled. The host sees it as the reset
            // change bit together with the enable bit in the status.
            done.enabled = true;
            done.plug.device()->reset();
            changed(n, port_bit::reset);
        });
    }
}

usb_port* usb_hub::port(unsigned number)
{
    return number >= 1 && number <= ports_.size() ? &ports_[number - 1].plug : nullptr;
}

bool usb_hub::visible(const hub_port& p) const
{
    // A low-speed device is left out even when its port is enabled, so it shows up in
    // port_status() but gets no packets.
    return p.powered && p.enabled && !p.resetting && p.plug.device() && !p.plug.device()->low_speed();
}

usb_device* usb_hub::route(uint8_t address)
{
    // The hub tries itself first, then its ports from the lowest, and a hub further down searches
    // its own ports in the same way. The first match wins, so where two visible devices share an
    // address, the one on the lower port answers.
    if (address == this->address())
        return this;
    for (hub_port& p : ports_)
        if (visible(p))
            if (usb_device* found = p.plug.device()->route(address))
                return found;
    return nullptr;
}

void usb_hub::sof(uint16_t frame)
{
    standard_device::sof(frame);
    for (hub_port& p : ports_)
        if (visible(p))
            p.plug.device()->sof(frame);
}

void usb_hub::changed(unsigned number, uint16_t bits)
{
    // The two records live apart: the change bits stay until the host clears each by a port
    // feature, while the pending bit is dropped as soon as endpoint_in() has reported it.
    ports_[number - 1].change |= bits;
    pending_.set(number);
}

void usb_hub::bus_reset()
{
    for (hub_port& p : ports_) {
        // Plugged devices stay plugged, but every port loses its power. The host has to power the
        // ports again, and each occupied one then raises a new connection change.
        p.powered = p.enabled = p.resetting = p.overcurrent = false;
        p.change = 0;
        // A reset still under way must not finish later and enable a port that the bus reset has
        // just switched off.
        p.reset_done->stop();
    }
    overcurrent_ = false;
    hub_change_ = 0;
    pending_.reset();
}

uint16_t usb_hub::port_status(unsigned number) const
{
    // Ports count from 1. Number 0 wraps to a huge index, and at() throws for it as for any other
    // port that does not exist.
    const hub_port& p = ports_.at(number - 1);
    uint16_t status = p.powered ? port_bit::power : 0;
    // Without power the hub can't sense a device, so both connection and speed read as zero. A
    // powered and enabled port with a full-speed device gives 0x0100 + 0x0001 + 0x0002 = 0x0103.
    if (p.powered && p.plug.device()) {
        status |= port_bit::connection;
        if (p.plug.device()->low_speed())
            status |= port_bit::low_speed;
    }
    if (p.enabled)
        status |= port_bit::enable;
    if (p.resetting)
        status |= port_bit::reset;
    if (p.overcurrent)
        status |= port_bit::overcurrent;
    return status;
}

void usb_hub::overcurrent(unsigned number)
{
    hub_port& p = ports_.at(number - 1);
    // The condition stays in the status until the host powers the port again, which clears it in
    // port_feature().
    p.overcurrent = true;
    p.powered = p.enabled = false;
    changed(number, port_bit::overcurrent);
}

void usb_hub::hub_overcurrent(bool on)
{
    if (!global_overcurrent_)
        throw user_error("only a hub with overcurrent=global has an over-current of its own");
    // Only a real transition counts as a change, so repeating the current state reports nothing.
    if (on == overcurrent_)
        return;
    overcurrent_ = on;
    // The end of the condition does not bring the power back: the ports stay off until the host
    // sets their power feature again.
    if (on) {
        for (hub_port& p : ports_) {
            p.powered = p.enabled = p.resetting = false;
            p.reset_done->stop();
        }
    }
    hub_change_ |= hub_overcurrent_bit;
    pending_.set(0);
}

void usb_hub::enable_error(unsigned number)
{
    // The port keeps its power and connection. Setting the enable feature has no effect, so the
    // host must reset the port to use it again.
    ports_.at(number - 1).enabled = false;
    changed(number, port_bit::enable);
}

std::string usb_hub::command(const std::string& name, const std::string& rest)
{
    std::istringstream words(rest);
    std::string what;
    if (name == "overcurrent") {
        if (!(words >> what) || (what != "on" && what != "off"))
            throw user_error("a hub's over-current is on or off");
        hub_overcurrent(what == "on");
        return "";
    }
    unsigned number = 0;
    // Besides "overcurrent on" the hub takes lines such as "port 2 enable-error". A port number
    // that is missing or out of range sends the whole line to the base class.
    if (name != "port" || !(words >> number >> what) || number < 1 || number > ports_.size())
        return standard_device::command(name, rest);
    if (what == "overcurrent")
        overcurrent(number);
    else if (what == "enable-error")
        enable_error(number);
    else
        throw user_error("a hub's port fault is overcurrent or enable-error");
    return "";
}

std::vector<uint8_t> usb_hub::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x10, 0x01, hub_class, 0, 0, 64};
    put_word(d, vendor);
    put_word(d, product);
    put_word(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_hub::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    // Bit 6 marks a self-powered hub, which then claims no current from the bus.
    const uint8_t attributes = bus_powered_ ? 0x80 : 0xc0;
    std::vector<uint8_t> c = {9,
                              usb_descriptor::configuration,
                              25,
                              0,
                              1,
                              1,
                              0,
                              attributes,
                              uint8_t(bus_powered_ ? bus_power_units : 0)};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, 1, hub_class, 0, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, 0x81, 0x03});
    // The packet holds the whole change bitmap with the hub's own bit: 7 ports need 8 bits and 1
    // byte, 8 ports need 9 bits and 2 bytes.
    put_word(c, uint16_t(bitmap_size()));
    c.push_back(interval);
    return c;
}

std::vector<uint8_t> usb_hub::hub_descriptor() const
{
    const size_t bitmap = bitmap_size();
    // Two bitmaps follow the 7 fixed bytes, so the length grows with the ports: 9 for 4 ports, 11
    // for 8, and 71 for 255.
    std::vector<uint8_t> d = {uint8_t(7 + 2 * bitmap), hub_descriptor_type, uint8_t(ports_.size())};
    put_word(d, global_overcurrent_ ? individual_switching : individual_switching | individual_overcurrent);
    d.push_back(power_good_time);
    d.push_back(controller_current);
    d.insert(d.end(), bitmap, 0x00); // every port's device is removable
    d.insert(d.end(), bitmap, 0xff); // the power control mask, kept for older hosts
    return d;
}

usb_control_answer usb_hub::port_feature(unsigned number, uint16_t feature, bool set)
{
    // The index is not checked here; class_request() lets only existing ports through.
    hub_port& p = ports_[number - 1];
    switch (feature) {
    case feature::power:
        if (set && overcurrent_)
            break; // the hub keeps its ports off while the condition lasts
        if (set && !p.powered) {
            p.powered = true;
            p.overcurrent = false;
            // A device plugged in while the port was off raised no change then, so it is announced
            // now.
            if (p.plug.device())
                changed(number, port_bit::connection);
        } else if (!set) {
            p.powered = p.enabled = p.resetting = false;
            p.reset_done->stop();
        }
        break;
    case feature::reset:
        if (!set)
            break;
        if (p.powered && p.plug.device()) {
            p.resetting = true;
            p.enabled = false;
            // The request is acknowledged at once and the port reads as resetting until the
            // timer's callback enables it. A reset of an empty or unpowered port is acknowledged
            // too, but starts nothing.
            p.reset_done->start_microseconds(reset_microseconds);
        }
        break;
    case feature::enable:
        if (!set)
            p.enabled = false;
        break;
    case feature::c_connection:
    case feature::c_enable:
    case feature::c_suspend:
    case feature::c_overcurrent:
    case feature::c_reset:
        // Feature 16 clears bit 0 and so on: c_reset is 20, and 1 << 4 is 0x0010, the reset bit.
        if (!set)
            p.change &= ~(1u << (feature - feature::c_connection));
        break;
    case feature::suspend:
    case feature::test:
    case feature::indicator:
        break;
    case feature::overcurrent:
    case feature::low_speed:
    default:
        return {};
    }
    return {usb_control_answer::ack};
}

usb_control_answer usb_hub::class_request(const usb_request& r, std::span<const uint8_t>)
{
    const bool to_a_port = r.index >= 1 && r.index <= ports_.size();
    if (r.type == from_hub && r.request == get_descriptor && r.value >> 8 == hub_descriptor_type)
        return usb_control_answer::with(hub_descriptor());
    if (r.type == from_hub && r.request == get_status) {
        std::vector<uint8_t> answer;
        put_word(answer, overcurrent_ ? hub_overcurrent_bit : 0);
        put_word(answer, hub_change_);
        return usb_control_answer::with(answer);
    }
    // This must come before the general acknowledgement of hub features below, which would accept
    // the request and leave the change bit standing.
    if (r.type == to_hub && r.request == clear_feature && r.value == c_hub_overcurrent) {
        hub_change_ &= ~hub_overcurrent_bit;
        return {usb_control_answer::ack};
    }
    if (r.type == from_port && r.request == get_status && to_a_port) {
        std::vector<uint8_t> answer;
        // Reading the status clears nothing; the host acknowledges each change bit by its own
        // clear request.
        put_word(answer, port_status(r.index));
        put_word(answer, port_change(r.index));
        return usb_control_answer::with(answer);
    }
    if (r.type == to_hub && (r.request == clear_feature || r.request == set_feature))
        return {usb_control_answer::ack}; // local power changes: there are none
    if (r.type == to_port && (r.request == clear_feature || r.request == set_feature) && to_a_port)
        return port_feature(r.index, r.value, r.request == set_feature);
    return {};
}

usb_in_answer usb_hub::endpoint_in(uint8_t endpoint)
{
    if (endpoint != 1 || !configuration())
        return {usb_answer::stall};
    if (pending_.none())
        return {usb_answer::nak};
    std::vector<uint8_t> bitmap(bitmap_size());
    // Bit n stands for port n. With 10 ports, changes on ports 1 and 9 give the bytes 0x02 0x02.
    for (size_t n = 0; n < ports_.size() + 1; n++)
        if (pending_[n])
            bitmap[n / 8] |= 1 << n % 8;
    // Each event is reported once. A change bit that the host leaves set does not raise the
    // pending bit again; the next call of changed() does.
    pending_.reset();
    return {usb_answer::ack, false, bitmap};
}

} // namespace decsim
