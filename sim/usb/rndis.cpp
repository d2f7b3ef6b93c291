/*
 * Answers RNDIS control messages and carries Ethernet frames in packet messages on the bulk
 * endpoints. A command arrives in one class request, answer() builds the reply in response_, and a
 * second class request fetches it. Frames from the wire are wrapped and queued for bulk IN; bulk
 * OUT transfers are checked, unwrapped and sent to the wire. The profile alters chosen fields of
 * the control replies and leaves the packet path alone.
 */
#include "usb/rndis.h"

#include "core/command.h"
#include "core/error.h"
#include "net/wire.h"

#include <cstdio>

namespace decsim {
namespace {

constexpr size_t packet = 64, held = 64, header = 44;
constexpr uint8_t bulk_in = 0x81, bulk_out = 0x02, notification = 0x83;
constexpr uint8_t cs_interface = 0x24, union_ = 6;
constexpr uint32_t packet_msg = 1, initialize = 2, query = 4, set = 5, reset_msg = 6, keepalive = 8;
// A reply's type is the request's with this bit set: a query, 4, is answered by 0x80000004.
constexpr uint32_t complete = 0x80000000;
constexpr uint32_t failure = 0xc0000001;
constexpr uint32_t permanent_address = 0x01010101;

// The top byte is widened first because shifting an int of 0x80 or more by 24 would reach the sign
// bit. The caller must have checked that four bytes are there.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Builds a message from little-endian words. set_length() overwrites bytes 4 to 7, so a message
// needs at least two words, the second a placeholder.
struct words {
    std::vector<uint8_t> bytes;
    words& operator<<(uint32_t value)
    {
        for (int i = 0; i < 4; i++)
            bytes.push_back(uint8_t(value >> (8 * i)));
        return *this;
    }
    void set_length()
    {
        const uint32_t length = uint32_t(bytes.size());
        for (int i = 0; i < 4; i++)
            bytes[4 + i] = uint8_t(length >> (8 * i));
    }
};

std::vector<uint8_t> wrapped(const std::vector<uint8_t>& frame)
{
    words m;
    // The data offset counts from its own field at byte 8, hence header - 8. A frame of 60 bytes
    // gives a length of 104, an offset of 36 and a data length of 60; four words and seven zeros
    // make the 44 bytes of header.
    m << packet_msg << uint32_t(header + frame.size()) << uint32_t(header - 8) << uint32_t(frame.size());
    for (int i = 0; i < 7; i++)
        m << 0;
    m.bytes.insert(m.bytes.end(), frame.begin(), frame.end());
    return m.bytes;
}

} // namespace

usb_rndis::usb_rndis(profile p, std::unique_ptr<wire> cable)
    : standard_device(false), profile_(p), wire_(std::move(cable))
{
    wire_->on_receive = [this](const ethernet_frame& frame) {
        // Frames are dropped silently before configuration and while 64 are waiting.
        if (configuration() && received_.size() < held)
            received_.push(wrapped(frame.bytes));
    };
}

usb_rndis::~usb_rndis()
{
    // The old handler holds this, so it is replaced before the members it uses are destroyed.
    wire_->on_receive = [](const ethernet_frame&) {};
}

std::vector<uint8_t> usb_rndis::device_descriptor() const
{
    std::vector<uint8_t> d = {18, usb_descriptor::device, 0x00, 0x02, 0, 0, 0, 64};
    put_word(d, 0x6666);
    put_word(d, 0x0d15);
    put_word(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_rndis::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 2, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, usb_descriptor::interface, 0, 0, 1, 0xe0, 0x01, 0x03, 0});
    c.insert(c.end(), {5, cs_interface, 0, 0x10, 0x01});
    // The union descriptor joins the two interfaces: 0 is the control side and 1 the data side
    // with the bulk endpoints.
    c.insert(c.end(), {5, cs_interface, union_, 0, 1});
    c.insert(c.end(), {7, usb_descriptor::endpoint, notification, 0x03, 8, 0, 32});
    c.insert(c.end(), {9, usb_descriptor::interface, 1, 0, 2, 0x0a, 0, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_in, 0x02, packet, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, bulk_out, 0x02, packet, 0, 0});
    // The descriptors add up to 58 bytes, so c[3] can stay 0.
    c[2] = uint8_t(c.size());
    return c;
}

void usb_rndis::answer(std::span<const uint8_t> message)
{
    // The request ID ends at byte 12. A shorter message is ignored, and a reply still waiting in
    // response_ stays there.
    if (message.size() < 12)
        return;
    const uint32_t type = le32(message.data()), id = le32(message.data() + 8);
    words m;
    switch (type) {
    case initialize:
        // In order: type, length placeholder, request ID, status, major and minor version, device
        // flags, medium, packets per transfer, largest transfer, alignment and two reserved words.
        // The 1562 is the 44-byte header plus 1518 bytes.
        m << (complete | initialize) << 0 << id << (profile_ == profile::status ? failure : 0)
          << (profile_ == profile::version ? 2 : 1) << 0 << (profile_ == profile::type ? 2 : 1)
          << (profile_ == profile::medium ? 1 : 0) << 1 << 1562 << 0 << 0 << 0;
        break;
    case query: {
        // The object identifier is at byte 12, so it needs 16 bytes. Only the permanent address is
        // known; any other query fails with no data.
        if (message.size() < 16 || le32(message.data() + 12) != permanent_address) {
            m << (complete | query) << 0 << id << failure << 0 << 0;
            break;
        }
        std::vector<uint8_t> address(wire_->mac().begin(), wire_->mac().end());
        if (profile_ == profile::addr8)
            address.insert(address.end(), {0, 0});
        if (profile_ == profile::empty)
            address.clear();
        // The offset counts from the request ID at byte 8, so 16 points to byte 24, just after the
        // six words below.
        uint32_t length = uint32_t(address.size()), offset = 16;
        // Only 6 bytes of address follow, so the reply ends at byte 30 while the length claims
        // data up to 24 + 100 = 124.
        if (profile_ == profile::past_end)
            length = 100;
        if (profile_ == profile::wrap)
            offset = 0xfffffff8; // with the length and 8, a sum of 16 in 32 bits
        m << (complete | query) << 0 << id << 0 << length << offset;
        m.bytes.insert(m.bytes.end(), address.begin(), address.end());
        break;
    }
    case set:
        if (profile_ == profile::reset)
            m << (complete | reset_msg) << 0 << 0 << 1; // success, with the addressing reset
        else
            m << (complete | set) << 0 << id << 0;
        break;
    case keepalive:
        m << (complete | keepalive) << 0 << id << 0;
        break;
    case reset_msg:
        // A reset reply has no request ID: the word after the length is the status, and the last
        // one says whether addressing was reset.
        m << (complete | reset_msg) << 0 << 0 << 0;
        break;
    default:
        return;
    }
    m.set_length();
    // This must follow set_length(), which would overwrite it. Changing two bytes is enough
    // because the replies are short and the upper two are already 0.
    if (profile_ == profile::big)
        m.bytes[4] = 0xd0, m.bytes[5] = 0x07; // 2000
    // One reply is held at a time; a new command replaces a reply that was not fetched.
    response_ = std::move(m.bytes);
}

usb_control_answer usb_rndis::class_request(const usb_request& request, std::span<const uint8_t> data)
{
    // Type 0x21 with request 0 sends a command to the interface. It is acknowledged even when
    // answer() ignores the message.
    if (request.type == 0x21 && request.request == 0) {
        answer(data);
        return {usb_control_answer::ack};
    }
    if (request.type == 0xa1 && request.request == 1) {
        // A reply can be fetched once: a second read finds it empty, and whatever is cut off by a
        // short request length is lost.
        std::vector<uint8_t> bytes = std::exchange(response_, {});
        if (bytes.size() > request.length)
            bytes.resize(request.length);
        return usb_control_answer::with(bytes);
    }
    return {};
}

usb_in_answer usb_rndis::endpoint_in(uint8_t endpoint)
{
    if (!configuration())
        return {usb_answer::stall};
    // The constant carries the direction bit of the descriptor, 0x81, while the parameter is the
    // bare number 1. The notification endpoint gets NAK here, so no notification announces a
    // reply.
    if (endpoint != (bulk_in & 0xf))
        return {usb_answer::nak};
    return received_.answer();
}

usb_answer usb_rndis::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint != bulk_out)
        return usb_answer::stall;
    const std::optional<std::vector<uint8_t>> whole = outgoing_.add(bytes);
    if (!whole)
        return usb_answer::ack;
    const std::vector<uint8_t>& message = *whole;
    // The size test comes first because the reads after it need those bytes.
    bool good = message.size() >= header && le32(message.data()) == packet_msg &&
                le32(message.data() + 4) == message.size();
    // Held in 64 bits so that the sum below cannot wrap: an offset of 0xfffffff8 stays large and
    // fails the test.
    const uint64_t offset = good ? le32(message.data() + 8) : 0,
                   length = good ? le32(message.data() + 12) : 0;
    // The 8 is the position of the offset field. A message of 104 bytes with offset 36 and length
    // 60 gives exactly 104 and passes, and bytes 44 to 103 go to the wire.
    good = good && offset + length + 8 <= message.size();
    if (!good) {
        std::fprintf(stderr, "decsim: %s: a malformed packet message of %zu bytes\n", wire_->where().c_str(),
                     message.size());
        // The host gets an acknowledgement for a malformed message too; only the line on stderr
        // shows that it was dropped.
        return usb_answer::ack;
    }
    wire_->send({std::vector<uint8_t>(message.begin() + 8 + long(offset),
                                      message.begin() + 8 + long(offset + length))});
    return usb_answer::ack;
}

std::string usb_rndis::command(const std::string& name, const std::string& rest)
{
    arguments args(rest);
    const std::string bytes = args.bytes();
    if (name == "inject") {
        // The bytes skip wrapped(), so the test must supply the packet header itself. Neither the
        // configuration nor the limit of 64 is tested here.
        received_.push({bytes.begin(), bytes.end()});
        return "";
    }
    if (name == "frame") {
        wire_->deliver({{bytes.begin(), bytes.end()}});
        return "";
    }
    throw user_error("an RNDIS function takes inject HEX or frame HEX, not " + name);
}

} // namespace decsim
