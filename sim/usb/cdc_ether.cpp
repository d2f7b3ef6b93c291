/*
 * Carries Ethernet frames between a wire and a pair of bulk pipes. Frames from the wire pass
 * through a callback into a queue that bulk IN answers from; bulk OUT packets gather in a buffer
 * until a short one ends the transfer, and the whole is then sent on the wire. The profile, fixed
 * at construction, alters the descriptors and decides whether a CRC trailer is added on the way in
 * and checked and removed on the way out.
 */
#include "usb/cdc_ether.h"

#include "core/command.h"
#include "core/error.h"
#include "net/wire.h"

#include <cstdio>

namespace decsim {
namespace {

constexpr uint8_t comm_class = 2, ethernet_subclass = 6, data_class = 10;
constexpr uint8_t cs_interface = 0x24, header = 0, union_ = 6, ethernet_networking = 0x0f;
constexpr size_t packet = 64, held = 64;
constexpr uint8_t mac_string = 4;
constexpr uint8_t bulk_in = 0x81, bulk_out = 0x02, notification = 0x83;

} // namespace

usb_cdc_ether::usb_cdc_ether(profile p, std::unique_ptr<wire> cable)
    : standard_device(false), profile_(p), wire_(std::move(cable))
{
    wire_->on_receive = [this](const ethernet_frame& frame) {
        // Frames are dropped, not delayed, while the host has not configured the device or when 64
        // are already waiting.
        if (!configuration() || received_.size() >= held)
            return;
        std::vector<uint8_t> bytes = frame.bytes;
        if (profile_ == profile::crc) {
            const uint32_t crc = ethernet_crc32(bytes);
            // The trailer goes least significant byte first, the order in which endpoint_out reads
            // it back.
            for (int i = 0; i < 4; i++)
                bytes.push_back(uint8_t(crc >> (8 * i)));
        }
        received_.push(std::move(bytes));
    };
}

usb_cdc_ether::~usb_cdc_ether()
{
    // The callback holds this object's address, and received_, declared after wire_, is destroyed
    // before it. An empty callback keeps a late frame from touching a dead queue.
    wire_->on_receive = [](const ethernet_frame&) {};
}

std::string usb_cdc_ether::command(const std::string& name, const std::string& rest)
{
    if (name != "frame")
        throw user_error("a CDC Ethernet adapter takes frame HEX, not " + name);
    arguments args(rest);
    const std::string bytes = args.bytes();
    wire_->deliver({{bytes.begin(), bytes.end()}});
    return "";
}

std::vector<uint8_t> usb_cdc_ether::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x00, 0x02, 0, 0, 0, 64};
    switch (profile_) {
    case profile::crc:
        put_word(d, 0x04dd);
        put_word(d, 0x8004);
        break;
    case profile::no_union:
        put_word(d, 0x0402);
        put_word(d, 0x5632);
        break;
    default:
        put_word(d, 0x6666);
        put_word(d, 0x0ce0);
    }
    put_word(d, 0x0100);
    // No manufacturer, product or serial strings, and one configuration.
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_cdc_ether::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    // With the pipes on the control interface there is one interface with three endpoints, and
    // neither a union descriptor nor a data interface.
    const bool joined = profile_ == profile::no_union;
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, uint8_t(joined ? 1 : 2), 1, 0, 0x80,
                              50};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, uint8_t(joined ? 3 : 1), comm_class,
                       ethernet_subclass, 0, 0});
    c.insert(c.end(), {5, cs_interface, header, 0x10, 0x01});
    if (!joined)
        c.insert(c.end(), {5, cs_interface, union_, 0, 1});
    // 0xea, 0x05 is the largest segment, 1514 bytes: a 14-byte header and 1500 of payload, without
    // the CRC.
    c.insert(c.end(), {13, cs_interface, ethernet_networking, mac_string, 0, 0, 0, 0, 0xea, 0x05, 0, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, notification, 0x03, 16, 0, 32});
    if (joined) {
        c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_in, 0x02, packet, 0, 0});
        c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_out, 0x02, packet, 0, 0});
    } else {
        // Setting 0 has no endpoints; the host must select setting 1 to get the bulk pipes.
        c.insert(c.end(), {9, usb_descriptor::interface, 1, 0, 0, data_class, 0, 0, 0});
        c.insert(c.end(), {9, usb_descriptor::interface, 1, 1, 2, data_class, 0, 0, 0});
        c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_in, 0x02, packet, 0, 0});
        c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_out, 0x02, packet, 0, 0});
    }
    // The total length is known only now: 80 bytes with two interfaces, 57 with one.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

std::optional<std::vector<uint8_t>> usb_cdc_ether::string_descriptor(uint8_t index, uint16_t language) const
{
    if (index != mac_string)
        return standard_device::string_descriptor(index, language);
    if (profile_ == profile::no_string)
        return std::nullopt;
    std::string text;
    static constexpr char digits[] = "0123456789ABCDEF";
    // Two upper-case digits a byte without separators, so 0x0a becomes "0A" and the address twelve
    // characters.
    for (uint8_t byte : wire_->mac()) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return utf8_string(text);
}

usb_in_answer usb_cdc_ether::endpoint_in(uint8_t endpoint)
{
    // The direction bit is masked off bulk_in because endpoint is a bare number. Polls of the
    // notification endpoint stall too.
    if (!configuration() || endpoint != (bulk_in & 0xf))
        return {usb_answer::stall};
    return received_.answer();
}

usb_answer usb_cdc_ether::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint != bulk_out)
        return usb_answer::stall;
    outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
    // A full packet means more follows. A frame of 150 bytes comes as 64, 64 and 22; one of 128
    // needs an empty packet after its two full ones.
    if (bytes.size() == packet)
        return usb_answer::ack;
    std::vector<uint8_t> frame = std::move(outgoing_);
    // A moved-from vector has no guaranteed contents, so it is emptied before the next transfer.
    outgoing_.clear();
    if (profile_ == profile::crc) {
        // The adapter checks the trailer, and what fails it never reaches the wire.
        if (frame.size() < 4)
            return usb_answer::ack;
        const size_t length = frame.size() - 4;
        const uint32_t crc = ethernet_crc32(std::span(frame).first(length));
        // The top byte is widened first, since shifting it by 24 as an int could reach the sign
        // bit.
        const uint32_t trailer = frame[length] | frame[length + 1] << 8 | frame[length + 2] << 16 |
                                 uint32_t(frame[length + 3]) << 24;
        if (crc != trailer) {
            std::fprintf(stderr, "decsim: %s: a frame of %zu bytes with a bad CRC trailer\n",
                         wire_->where().c_str(), length);
            // The host still gets an ACK, so the loss shows only in the message above.
            return usb_answer::ack;
        }
        frame.resize(length);
    }
    wire_->send({frame});
    return usb_answer::ack;
}

} // namespace decsim
