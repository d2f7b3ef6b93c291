/*
 * Plays the device side of USB's control pipe and keeps the toggles, halts and unacknowledged
 * packets of the other endpoints. A request begins in setup(), which either answers it at once
 * through answer() or lets control_out() collect the data stage first; stage_ then decides what
 * the next IN or OUT on endpoint 0 means. An IN packet is held until acknowledged() flips its
 * toggle, while an OUT flips its toggle as soon as it is accepted. Models supply descriptors and
 * endpoint data through virtual methods, and hear of a reset, configuration or cleared halt after
 * the state has changed.
 */
#include "usb/standard_device.h"

#include "core/command.h"
#include "core/error.h"
#include "usb/bulk_transfers.h"

#include <algorithm>

namespace decsim {
namespace {

namespace request {
inline constexpr uint8_t get_status = 0, clear_feature = 1, set_feature = 3, set_address = 5,
                         get_descriptor = 6, get_configuration = 8, set_configuration = 9, get_interface = 10,
                         set_interface = 11;
}

// These masks split the request type byte: 0x81 & 0x60 is 0, a standard request, and 0x81 & 0x1f
// is 1, meant for an interface.
constexpr uint8_t standard_mask = 0x60, recipient_mask = 0x1f;
constexpr uint8_t to_device = 0, to_interface = 1, to_endpoint = 2;
constexpr uint16_t endpoint_halt = 0, remote_wakeup = 1;
constexpr uint8_t self_powered_attribute = 0x40;

} // namespace

// Takes ownership and destroys a device that was still plugged in. The callback runs last, so it
// already finds the new device in place.
void usb_port::plug(std::unique_ptr<usb_device> device)
{
    device_ = std::move(device);
    if (on_change)
        on_change();
}

// The port is already empty when the callback runs, but the device is still alive and passes to
// the caller. Unplugging an empty port returns null and reports no change.
std::unique_ptr<usb_device> usb_port::unplug()
{
    std::unique_ptr<usb_device> gone = std::move(device_);
    if (gone && on_change)
        on_change();
    return gone;
}

std::string usb_device::command(const std::string& name, const std::string&)
{
    throw user_error("this device takes no command " + name);
}

// Only the first fault listed for this endpoint and direction is considered, so a later one starts
// counting when the earlier is used up. With after = 2 and count = 1, two calls return nothing,
// the third returns the kind and removes the fault.
std::optional<usb_fault_kind> usb_device::take_fault(uint8_t endpoint, bool in)
{
    for (auto f = faults_.begin(); f != faults_.end(); ++f) {
        if (f->endpoint != (endpoint & 0xf) || f->in != in)
            continue;
        if (f->after > 0) {
            --f->after;
            return std::nullopt;
        }
        const usb_fault_kind kind = f->kind;
        // Erasing invalidates the iterator, which is why the kind was copied out first and the
        // loop is left right after.
        if (--f->count == 0)
            faults_.erase(f);
        return kind;
    }
    return std::nullopt;
}

void usb_device::note(const char* what, uint8_t endpoint, std::span<const uint8_t> bytes)
{
    // Entries are separated by a space and read FRAME:WHAT:ENDPOINT:HEX.
    log_ += format("%s%u:%s:%u:", log_.empty() ? "" : " ", frame_, what, endpoint) +
            to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void put_word(std::vector<uint8_t>& bytes, uint16_t word)
{
    bytes.push_back(word & 0xff);
    bytes.push_back(word >> 8);
}

// The first byte holds the descriptor's whole length, so the text is cut at 126 units: 2 + 2 * 126
// = 254 still fits, one more would make 256 and wrap to 0. "AB" gives 6, 3, 0x41, 0, 0x42, 0.
std::vector<uint8_t> string_of(const std::u16string& text)
{
    std::vector<uint8_t> bytes = {uint8_t(2 + 2 * std::min<size_t>(text.size(), 126)),
                                  usb_descriptor::string};
    for (size_t n = 0; n < text.size() && n < 126; n++)
        put_word(bytes, text[n]);
    return bytes;
}

// UTF-8 into UTF-16, with code points beyond the first plane as surrogate pairs.
std::vector<uint8_t> utf8_string(const std::string& text)
{
    std::u16string units;
    for (size_t n = 0; n < text.size();) {
        const uint8_t lead = text[n];
        const unsigned extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
        // The shift leaves just the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for one, two
        // or three further bytes. 0xc3 0xa9 gives 3 << 6 | 0x29 = 0xe9.
        char32_t point = extra == 0 ? lead : lead & (0x3f >> extra);
        // The second condition keeps a sequence cut off by the end of the text from reading past
        // it.
        for (unsigned k = 1; k <= extra && n + k < text.size(); k++)
            point = point << 6 | (text[n + k] & 0x3f);
        n += extra + 1;
        if (point >= 0x10000) {
            // For example, 0x1f600 leaves 0xf600 after the subtraction and becomes 0xd83d, 0xde00.
            units += char16_t(0xd800 + ((point - 0x10000) >> 10));
            units += char16_t(0xdc00 + ((point - 0x10000) & 0x3ff));
        } else {
            units += char16_t(point);
        }
    }
    return string_of(units);
}

std::optional<std::vector<uint8_t>> standard_device::string_descriptor(uint8_t index, uint16_t) const
{
    if (index == 0)
        return std::vector<uint8_t>{4, usb_descriptor::string, 0x09, 0x04}; // US English
    return std::nullopt;
}

// Returns to the unconfigured state at address 0, where route() finds the device again. The
// model's bus_reset() comes last and so sees the cleared state.
void standard_device::reset()
{
    address_ = 0;
    configuration_ = 0;
    settings_.clear();
    stage_ = stage::idle;
    protocol_stall_ = false;
    halts_ = {};
    reset_toggles();
    bus_reset();
}

// Held packets go together with the toggles, because each carries the toggle value it was first
// sent with and would be repeated with the stale one.
void standard_device::reset_toggles()
{
    toggles_ = {};
    for (auto& packet : unacknowledged_)
        packet.reset();
}

// A stall on endpoint 0 lasts only until the next SETUP; on other endpoints the halt stays until
// it is cleared by a request or a reset.
void standard_device::halt(uint8_t endpoint, bool in)
{
    if (endpoint & 0xf)
        halts_[index(endpoint, in)] = true;
    else
        protocol_stall_ = true;
}

// Byte 7 of the device descriptor is endpoint 0's packet size. If it is absent or zero, 8 is used,
// which keeps control_out() from comparing packets with a size of 0.
size_t standard_device::packet_size0() const
{
    const std::vector<uint8_t> d = device_descriptor();
    return d.size() > 7 && d[7] ? d[7] : 8;
}

// A valid SETUP abandons whatever request was under way: the stall, the collected data and the
// held IN packet of the old one are dropped before the new one is looked at.
usb_answer standard_device::setup(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (endpoint != 0 || bytes.size() != 8)
        return usb_answer::none;
    note("setup", 0, bytes);
    request_ = usb_request::from(bytes);
    protocol_stall_ = false;
    transfer_.clear();
    sent_ = 0;
    unacknowledged_[index(0, true)].reset();
    // The data stage starts with DATA1, and so does the status stage.
    toggles_[index(0, true)] = toggles_[index(0, false)] = true;

    // A write with data cannot be answered yet; control_out() calls answer() when the data is
    // complete.
    if (!request_.reads() && request_.length > 0) {
        stage_ = stage::data_out;
        return usb_answer::ack;
    }
    usb_control_answer reply = answer({});
    if (reply.what == usb_control_answer::disconnect) {
        leave();
        return usb_answer::ack;
    }
    if (reply.what == usb_control_answer::stall) {
        protocol_stall_ = true;
    } else if (request_.reads()) {
        stage_ = stage::data_in;
        status_answer_ = reply.status;
        if (reply.what == usb_control_answer::nak) {
            status_answer_ = usb_control_answer::nak;
            // With this stage and a NAK status, both control_in() and control_out() answer NAK
            // until the next SETUP or a reset.
            stage_ = stage::status_out; // nothing is ever sent
            protocol_stall_ = false;
        }
        transfer_ = std::move(reply.bytes);
        // This only shortens: an 18-byte descriptor asked for with length 8 is cut to 8, and with
        // length 64 it stays 18.
        transfer_.resize(std::min<size_t>(transfer_.size(), request_.length));
    } else {
        begin_status(reply);
    }
    return usb_answer::ack;
}

// The status stage runs against the data direction, so a read ends with an OUT and a write with an
// IN. A NAK reply overrides the separate status field.
void standard_device::begin_status(const usb_control_answer& reply)
{
    stage_ = request_.reads() ? stage::status_out : stage::status_in;
    status_answer_ = reply.what == usb_control_answer::nak ? usb_control_answer::nak : reply.status;
}

// The model's override comes first, then the standard requests. A standard request that
// standard_request() returns nothing for still reaches class_request(), but one it stalls does
// not.
usb_control_answer standard_device::answer(std::span<const uint8_t> data)
{
    if (auto special = override_request(request_, data))
        return *special;
    if ((request_.type & standard_mask) == 0)
        if (auto standard = standard_request(data))
            return *standard;
    return class_request(request_, data);
}

std::optional<std::vector<uint8_t>> standard_device::descriptor() const
{
    // The value carries the type in its high byte and the index in its low one: 0x0302 asks for
    // string 2.
    const uint8_t type = request_.value >> 8, which = request_.value & 0xff;
    if (type == usb_descriptor::device)
        return device_descriptor();
    if (type == usb_descriptor::configuration) {
        std::vector<uint8_t> whole = configuration_descriptor(which);
        // An empty configuration means there is none at this index; turning it into nullopt makes
        // the request stall instead of sending zero bytes.
        return whole.empty() ? std::nullopt : std::optional(whole);
    }
    if (type == usb_descriptor::string)
        return string_descriptor(which, request_.index);
    return other_descriptor(request_);
}

// A default-constructed answer is a stall, while nullopt leaves the request to class_request().
std::optional<usb_control_answer> standard_device::standard_request(std::span<const uint8_t>)
{
    const uint8_t recipient = request_.type & recipient_mask;
    const uint8_t endpoint = request_.index & 0xf;
    const bool in = request_.index & 0x80;
    const usb_control_answer ack{usb_control_answer::ack};
    switch (request_.request) {
    case request::get_descriptor:
        if (auto found = descriptor())
            return usb_control_answer::with(std::move(*found));
        return usb_control_answer{};
    case request::set_address:
        if (request_.value > 127)
            return usb_control_answer{};
        return ack; // takes effect once the status stage is over
    case request::get_configuration:
        return usb_control_answer::with({configuration_});
    case request::set_configuration: {
        const std::vector<uint8_t> first = configuration_descriptor(0);
        const uint8_t value = request_.value & 0xff;
        // Value 0 deconfigures. Any other must equal byte 5 of the configuration at index 0, so
        // only that configuration can be selected.
        if (value != 0 && (first.size() < 9 || first[5] != value))
            return usb_control_answer{};
        configuration_ = value;
        settings_.clear();
        halts_ = {};
        reset_toggles();
        // This is also called for value 0, so a model has to look at configuration() to tell which
        // way it went.
        configured();
        return ack;
    }
    case request::get_interface:
        if (!configuration_)
            return usb_control_answer{};
        // An interface that was never set gets a new map entry of 0, its default setting.
        return usb_control_answer::with({settings_[request_.index & 0xff]});
    case request::set_interface:
        if (!configuration_)
            return usb_control_answer{};
        settings_[request_.index & 0xff] = request_.value & 0xff;
        halts_ = {};
        reset_toggles();
        interface_selected(request_.index & 0xff, request_.value & 0xff);
        return ack;
    case request::get_status:
        if (recipient == to_device) {
            const std::vector<uint8_t> first = configuration_descriptor(0);
            const bool self = first.size() >= 9 && (first[7] & self_powered_attribute);
            return usb_control_answer::with({uint8_t(self ? 1 : 0), 0});
        }
        // Endpoint 0 reports no halt here, since its stall is kept in protocol_stall_ and the
        // SETUP of this very request has ended it.
        if (recipient == to_endpoint)
            return usb_control_answer::with({uint8_t(endpoint && halts_[index(endpoint, in)] ? 1 : 0), 0});
        if (recipient == to_interface)
            return usb_control_answer::with({0, 0});
        return std::nullopt;
    case request::clear_feature:
    case request::set_feature: {
        const bool set = request_.request == request::set_feature;
        if (recipient == to_endpoint && request_.value == endpoint_halt) {
            if (endpoint == 0)
                return ack;
            halts_[index(endpoint, in)] = set;
            // Clearing a halt restarts the endpoint at DATA0 and drops its held packet, even if it
            // was not halted. Setting one leaves both alone.
            if (!set) {
                toggles_[index(endpoint, in)] = false;
                unacknowledged_[index(endpoint, in)].reset();
                halt_cleared(endpoint, in);
            }
            return ack;
        }
        if (recipient == to_device && request_.value == remote_wakeup)
            return ack;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Runs once the status stage has succeeded. The address changes only now because the status packet
// still has to travel under the old one, and route() compares with address_.
void standard_device::finish_request()
{
    if ((request_.type & (standard_mask | recipient_mask)) == to_device &&
        request_.request == request::set_address)
        address_ = request_.value & 0x7f;
    stage_ = stage::idle;
}

usb_in_answer standard_device::control_in()
{
    if (protocol_stall_)
        return {usb_answer::stall};
    if (stage_ == stage::data_in) {
        // The data goes ahead only once the host acknowledged a packet.
        return {usb_answer::ack, toggles_[index(0, true)], packet_at(transfer_, sent_, packet_size0())};
    }
    if (stage_ == stage::status_in) {
        if (status_answer_ == usb_control_answer::nak)
            return {usb_answer::nak};
        if (status_answer_ == usb_control_answer::stall)
            return {usb_answer::stall};
        // The toggle is fixed to DATA1 instead of read from toggles_, since SET_CONFIGURATION and
        // SET_INTERFACE have just cleared that array, endpoint 0 included.
        return {usb_answer::ack, true};
    }
    if (stage_ == stage::status_out && status_answer_ == usb_control_answer::nak)
        return {usb_answer::nak};
    return {usb_answer::stall}; // an IN where none belongs
}

usb_answer standard_device::control_out(bool data1, std::span<const uint8_t> bytes)
{
    if (protocol_stall_)
        return usb_answer::stall;
    if (stage_ == stage::data_out) {
        if (data1 != toggles_[index(0, false)])
            return usb_answer::ack; // a repeat of what was taken
        toggles_[index(0, false)] = !data1;
        transfer_.insert(transfer_.end(), bytes.begin(), bytes.end());
        // Either the full length or a packet shorter than the maximum ends the data stage. With
        // length 10 and packets of 8, the second packet, 2 bytes, completes it.
        if (transfer_.size() >= request_.length || bytes.size() < packet_size0()) {
            transfer_.resize(std::min<size_t>(transfer_.size(), request_.length));
            usb_control_answer reply = answer(transfer_);
            if (reply.what == usb_control_answer::disconnect) {
                leave();
            } else if (reply.what == usb_control_answer::stall) {
                protocol_stall_ = true;
            } else {
                begin_status(reply);
            }
        }
        return usb_answer::ack;
    }
    if (stage_ == stage::data_in || stage_ == stage::status_out) {
        // The status stage; a host may also end the data stage early with it.
        if (status_answer_ == usb_control_answer::nak)
            return usb_answer::nak;
        if (status_answer_ == usb_control_answer::stall)
            return usb_answer::stall;
        finish_request();
        return usb_answer::ack;
    }
    return usb_answer::stall;
}

// Returns the held packet until the host acknowledges it, so the model's endpoint_in() is not
// asked twice for the same data.
usb_in_answer standard_device::in(uint8_t endpoint)
{
    std::optional<usb_in_answer>& waiting = unacknowledged_[index(endpoint, true)];
    if (waiting)
        return *waiting; // the host missed it, or this device missed the host's ACK
    usb_in_answer packet;
    if (endpoint == 0) {
        packet = control_in();
    } else if (halts_[index(endpoint, true)]) {
        return {usb_answer::stall};
    } else {
        packet = endpoint_in(endpoint);
        packet.data1 = toggles_[index(endpoint, true)];
        // A stall from the model becomes a lasting halt; from then on the model is not asked until
        // the halt is cleared.
        if (packet.answer == usb_answer::stall)
            halts_[index(endpoint, true)] = true;
    }
    // NAK and STALL carry no data to repeat, so they are not held and the next IN is evaluated
    // afresh.
    if (packet.answer == usb_answer::ack)
        waiting = packet;
    return packet;
}

// An ACK with no packet held is ignored, so it cannot flip the toggle. On endpoint 0 it either
// finishes a write's status stage or moves sent_ past the acknowledged bytes.
void standard_device::acknowledged(uint8_t endpoint)
{
    std::optional<usb_in_answer>& waiting = unacknowledged_[index(endpoint, true)];
    if (!waiting)
        return;
    const size_t size = waiting->bytes.size();
    waiting.reset();
    toggles_[index(endpoint, true)] = !toggles_[index(endpoint, true)];
    if (endpoint != 0)
        return;
    if (stage_ == stage::status_in) {
        finish_request();
    } else if (stage_ == stage::data_in) {
        sent_ += size;
    }
}

usb_answer standard_device::out(uint8_t endpoint, bool data1, std::span<const uint8_t> bytes)
{
    note("out", endpoint, bytes);
    if (endpoint == 0)
        return control_out(data1, bytes);
    if (halts_[index(endpoint, false)])
        return usb_answer::stall;
    if (data1 != toggles_[index(endpoint, false)])
        return usb_answer::ack; // a repeat: the device's ACK was lost
    const usb_answer answer = endpoint_out(endpoint, bytes);
    // The toggle moves only on ACK. After a NAK the host resends with the same toggle, and that
    // packet must still count as new.
    if (answer == usb_answer::ack)
        toggles_[index(endpoint, false)] = !data1;
    else if (answer == usb_answer::stall)
        halts_[index(endpoint, false)] = true;
    return answer;
}

} // namespace decsim
