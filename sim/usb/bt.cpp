/*
 * Simulates a USB Bluetooth controller. The host's HCI commands arrive as class control requests
 * and its ACL data on a bulk OUT endpoint, while events and incoming data wait in two queues that
 * the IN endpoints drain. handle_command turns a command into events and changes to the link
 * table. Controllers reach one another by direct calls through a shared list or, with a cable, by
 * Ethernet frames that send_air builds and air_frame takes apart. A link whose peer is null is of
 * the second kind. Packets pass note_packet on the way, for the log and the optional capture.
 */
#include "usb/bt.h"

#include "core/command.h"
#include "core/error.h"
#include "net/wire.h"

#include <algorithm>
#include <cstring>

#include <map>

namespace decsim {
namespace {

constexpr uint8_t wireless_class = 0xe0, rf_subclass = 0x01, bluetooth_protocol = 0x01;
constexpr uint8_t event_in = 0x81, acl_in = 0x82, acl_out = 0x02, sco_in = 0x83, sco_out = 0x03;
constexpr size_t event_packet = 16, bulk_packet = 64;
// The index is the alternate setting of interface 1, the value its isochronous packet size.
// Setting 0 has size 0 and so reserves no bandwidth; the table's length also bounds the oneway
// setting.
constexpr uint8_t iso_sizes[] = {0, 9, 17, 25, 33, 49};

constexpr uint8_t cmd_packet = 1, acl_packet = 2, event_packet_type = 4;
constexpr uint8_t ev_inquiry_complete = 0x01, ev_con_complete = 0x03, ev_auth_complete = 0x06,
                  ev_encryption_change = 0x08, ev_change_key_complete = 0x09, ev_command_complete = 0x0e,
                  ev_command_status = 0x0f, ev_completed_packets = 0x13, ev_link_key_request = 0x17,
                  ev_link_key_notification = 0x18, ev_clock_offset = 0x1c;
constexpr uint8_t ok = 0x00, unknown_command = 0x01, unknown_connection = 0x02, page_timeout = 0x04,
                  auth_failure = 0x05, key_missing = 0x06, connection_timeout = 0x08,
                  command_disallowed = 0x0c, local_host = 0x16;
constexpr uint8_t ev_con_request = 0x04, ev_discon_complete = 0x05, ev_inquiry_result = 0x02;

// Copied over the start of the commands array before the settings are read; a commands setting
// replaces the whole array, not just these bytes.
constexpr uint8_t default_commands[] = {0xff, 0xff, 0xff, 0x01, 0xfe, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0x7f, 0x32, 0x03, 0xb8, 0xfe, 0x07};

constexpr uint32_t nanosecond_magic = 0xa1b23c4d, h4_with_phdr = 201;

// Least significant byte first, whatever the machine's own order: 0xa1b23c4d is appended as 4d 3c
// b2 a1.
void put32(std::vector<uint8_t>& bytes, uint32_t word)
{
    for (unsigned shift = 0; shift < 32; shift += 8)
        bytes.push_back(uint8_t(word >> shift));
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Base 0 lets the text be decimal, 0x hexadecimal or octal with a leading 0, so 010 is 8. The
// whole text must be used up: 12x is refused, since only two of its three characters are read.
unsigned long number_of(const std::string& name, const std::string& text, unsigned long limit)
{
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 0);
    } catch (const std::exception&) {
        // stoul throws on text without digits and on overflow; a count of zero sends both to the
        // same error as trailing characters.
        used = 0;
    }
    if (used == 0 || used != text.size() || value > limit)
        throw user_error("bt: " + name + " takes a number up to " + std::to_string(limit) + ", not " + text);
    return value;
}

} // namespace

// Opens the file and writes the pcap file header at once, so even a capture without packets is a
// valid file. A file that cannot be opened throws, hence the destructor can close file_ without a
// test.
bt_capture::bt_capture(const std::string& path, const timeline& time)
    : file_(std::fopen(path.c_str(), "wb")), time_(time)
{
    if (!file_)
        throw user_error(path + ": cannot be written");
    std::vector<uint8_t> header;
    put32(header, nanosecond_magic);
    // Two 16-bit fields in one word, major version 2 and minor version 4: the bytes are 02 00 04
    // 00.
    put32(header, 2 | 4 << 16);
    put32(header, 0);
    put32(header, 0);
    put32(header, 65535);
    put32(header, h4_with_phdr);
    std::fwrite(header.data(), 1, header.size(), file_);
}

bt_capture::~bt_capture() { std::fclose(file_); }

// Expects the packet with its H4 type byte in front, as note_packet passes it on. The stamp is
// simulated time, not the wall clock.
void bt_capture::record(bool received, std::span<const uint8_t> packet)
{
    // Ticks become nanoseconds in floating point, as now times 1e9 could overflow 64 bits. With hz
    // at 48,000,000 and now at 72,000,000, ns is 1,500,000,000, which is stored as 1 second and
    // 500,000,000 nanoseconds.
    const uint64_t ns = uint64_t((long double)time_.now * 1e9L / (long double)time_.hz);
    std::vector<uint8_t> record;
    put32(record, uint32_t(ns / 1'000'000'000));
    put32(record, uint32_t(ns % 1'000'000'000));
    // The captured length and the original length are equal, as nothing is cut. Both count the
    // four direction bytes, so a 4-byte packet is recorded as 8.
    put32(record, uint32_t(packet.size() + 4));
    put32(record, uint32_t(packet.size() + 4));
    // The pseudo-header's direction is big-endian: 1 for what the host received.
    record.insert(record.end(), {0, 0, 0, uint8_t(received ? 1 : 0)});
    record.insert(record.end(), packet.begin(), packet.end());
    std::fwrite(record.data(), 1, record.size(), file_);
    // Flushed after each packet, so that the file can be read while the simulation runs and keeps
    // its last packets if the program ends abruptly.
    std::fflush(file_);
}

// Reads items separated by commas, each a name or name=value, such as acl=310/10,silent. A later
// item overrides an earlier one, an item with an empty name is skipped, and an unknown name or a
// bad value throws.
bt_settings bt_settings::parse(const std::string& text, unsigned number)
{
    bt_settings s;
    // Addresses are kept least significant byte first, so the number lands in the last byte as
    // written and tells the default addresses of several controllers apart. Only its low eight
    // bits count; an addr item replaces it.
    s.addr[0] = uint8_t(number);
    std::copy(std::begin(default_commands), std::end(default_commands), s.commands.begin());
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        // For the last item end is the text's size, so start passes it and the loop stops.
        start = end + 1;
        const size_t equals = item.find('=');
        const std::string name = item.substr(0, equals),
                          value = equals == std::string::npos ? "" : item.substr(equals + 1);
        // Splits a value such as 310/10 into a packet size of 310 and a buffer count of 10. The
        // size has its own limit because the SCO size must fit in one byte.
        const auto pair = [&](uint16_t& mtu, auto& count, unsigned long mtu_limit) {
            const size_t slash = value.find('/');
            if (slash == std::string::npos)
                throw user_error("bt: " + name + " takes MTU/N");
            mtu = uint16_t(number_of(name, value.substr(0, slash), mtu_limit));
            count = uint16_t(number_of(name, value.substr(slash + 1), 0xffff));
        };
        if (name == "addr") {
            const std::string digits = [&] {
                std::string d;
                for (char c : value)
                    if (c != ':')
                        d += c;
                return d;
            }();
            if (digits.size() != 12)
                throw user_error("bt: addr takes six bytes, most significant first");
            // The text has the most significant byte first and the array the least, as HCI sends
            // it: 00:11:22:33:44:55 puts 0x55 in addr[0] and 0x00 in addr[5].
            const std::string raw = from_hex(digits);
            for (size_t i = 0; i < 6; i++)
                s.addr[i] = uint8_t(raw[5 - i]);
        } else if (name == "acl") {
            pair(s.acl_mtu, s.acl_buffers, 0xffff);
        } else if (name == "sco") {
            // pair writes 16 bits while the setting has 8; the limit of 0xff makes the narrowing
            // below lossless.
            uint16_t mtu;
            pair(mtu, s.sco_buffers, 0xff);
            s.sco_mtu = uint8_t(mtu);
        } else if (name == "hci") {
            s.hci_version = uint8_t(number_of(name, value, 0xff));
        } else if (name == "features" || name == "commands") {
            const std::string raw = from_hex(value);
            uint8_t* into = name == "features" ? s.features.data() : s.commands.data();
            const size_t room = name == "features" ? s.features.size() : s.commands.size();
            if (raw.size() > room)
                throw user_error("bt: " + name + " holds at most " + std::to_string(room) + " bytes");
            // Cleared first, so a value shorter than the array leaves zeros behind it and not the
            // defaults.
            std::fill(into, into + room, 0);
            std::copy(raw.begin(), raw.end(), into);
        } else if (name == "ext") {
            s.ext_pages = uint8_t(number_of(name, value, 0xff));
        } else if (name == "oneway") {
            s.one_way_setting = uint8_t(number_of(name, value, std::size(iso_sizes) - 1));
        } else if (name == "addsco" && value == "refused") {
            // For addsco and encryption the value is part of the test. Any value but refused falls
            // through to the last branch and is reported as an unknown setting.
            s.sco_refused = true;
        } else if (name == "encryption" && value == "refused") {
            s.encryption_refused = true;
        } else if (name == "keysize" && value == "refused") {
            // This branch has to stay ahead of the numeric keysize below, which would reject the
            // word refused as not a number.
            s.key_size_refused = true;
        } else if (name == "keysize") {
            s.key_size = uint8_t(number_of(name, value, 16));
        } else if (name == "auth") {
            static const std::map<std::string, auth_mode> modes = {
                {"auto", auth_mode::automatic}, {"deny", auth_mode::deny}, {"host", auth_mode::host}};
            if (!modes.contains(value))
                throw user_error("bt: auth is auto, deny or host");
            s.auth = modes.at(value);
        } else if (name == "air") {
            // Only the shape is checked here: the hub: prefix and a # somewhere after it. The text
            // is stored whole, prefix included.
            if (value.rfind("hub:", 0) != 0 || value.find('#') == std::string::npos)
                throw user_error("bt: air takes hub:PATH#SEGMENT");
            s.air = value;
        } else if (name == "silent" && value.empty()) {
            s.silent = true;
        } else if (!name.empty()) {
            throw user_error("bt: no such setting: " + name);
        }
    }
    return s;
}

// With a cable the controller hears frames; without one it joins the shared list. The list object
// is needed in both cases, since the destructor goes through it regardless. capture points to a
// pointer that is read anew for each packet, so a capture can begin or end while the device lives.
usb_bt::usb_bt(timeline& time, bt_settings settings, bt_capture* const* capture, std::shared_ptr<bt_air> air,
               std::unique_ptr<wire> cable)
    : standard_device(false), time_(time), settings_(settings), capture_(capture), events_(event_packet),
      acl_in_(bulk_packet), air_(std::move(air)), cable_(std::move(cable))
{
    if (cable_)
        cable_->on_receive = [this](const ethernet_frame& f) { air_frame(f); };
    else
        air_->devices.push_back(this);
}

// The top byte, addr[5], is left out to make room for the prefix: the device 00:11:22:33:44:55
// sends from 0a:11:22:33:44:55.
std::array<uint8_t, 6> usb_bt::hub_mac(const bt_settings& s)
{
    // Locally administered, from the low five bytes of the device address.
    return {0x0a, s.addr[4], s.addr[3], s.addr[2], s.addr[1], s.addr[0]};
}

// Other controllers hold raw pointers to this one in their paging lists and links, so both are
// cleared here before the object goes. Their hosts see the links end with a connection timeout.
usb_bt::~usb_bt()
{
    // The handler set in the constructor captures this; an empty one takes its place so that a
    // late frame cannot reach a destroyed object.
    if (cable_)
        cable_->on_receive = [](const ethernet_frame&) {};
    std::erase(air_->devices, this);
    for (usb_bt* other : air_->devices) {
        std::erase(other->paging_, this);
        for (auto it = other->links_.begin(); it != other->links_.end();) {
            const uint16_t handle = it->first;
            // Advanced before link_gone erases the entry, which would leave the iterator dangling.
            // The handle was copied for the same reason.
            ++it;
            if (other->links_.at(handle).peer == this)
                other->link_gone(handle, connection_timeout);
        }
    }
}

// Runs the action once after the given simulated time. pending_ owns the timers; one that has
// fired stays there until the next call sweeps it out, so the list does not grow with every
// packet.
void usb_bt::later(unsigned microseconds, std::function<void()> action)
{
    pending_.remove_if([](const timer& t) { return !t.running(); });
    pending_.emplace_back(time_, std::move(action)).start(time_.from_microseconds(microseconds));
}

// Skips this controller itself, so a host that calls its own address finds nobody and gets a page
// timeout.
usb_bt* usb_bt::find(std::span<const uint8_t> addr) const
{
    for (usb_bt* other : air_->devices)
        if (other != this && std::equal(addr.begin(), addr.end(), other->settings_.addr.begin()))
            return other;
    return nullptr;
}

// Queues the Connection Complete event. type is 1 for ACL and 0 for SCO, and the closing 0 says
// the link is not encrypted. After a failure the handle is 0, and the address tells the host which
// attempt it was.
void usb_bt::connected(uint16_t handle, uint8_t status, std::span<const uint8_t> addr, uint8_t type)
{
    std::vector<uint8_t> e = {status, uint8_t(handle), uint8_t(handle >> 8)};
    e.insert(e.end(), addr.begin(), addr.end());
    e.insert(e.end(), {type, 0});
    event(ev_con_complete, e);
}

// Another controller pages us: our host is asked, and answers with Accept or Reject.
void usb_bt::paged_by(usb_bt* caller)
{
    // Kept until our host answers or the caller is destroyed. Until then the caller's host has
    // only the command status for its Create Connection.
    paging_.push_back(caller);
    std::vector<uint8_t> e = caller->address();
    e.insert(e.end(), {0x0c, 0x02, 0x5a, 1}); // a class of device, and an ACL link
    event(ev_con_request, e);
}

// Settles a waiting page, looking first among those from the hub and then among those from
// controllers in the shared list. The status goes out before any connection event, as the host
// expects. reason matters only for a rejection.
void usb_bt::answer_page(std::span<const uint8_t> addr, bool accept, uint8_t reason)
{
    const auto from_hub = std::ranges::find_if(pages_in_, [&](const auto& page) {
        return std::equal(addr.begin(), addr.end(), page.first.begin());
    });
    if (from_hub != pages_in_.end()) {
        // Copies both values, because the entry is erased on the next line.
        const auto [caller, their_link] = *from_hub;
        pages_in_.erase(from_hub);
        status(accept ? 0x0409 : 0x040a, ok);
        if (!accept) {
            send_air(bt_air_kind::page_answer, caller, 0, 0, std::vector<uint8_t>{reason});
            return connected(0, reason, caller, 1);
        }
        const uint16_t mine = next_handle_++;
        // The null peer marks a link over the hub; the far end is then known only by its address
        // and its own handle, which came with the page.
        links_[mine] = {nullptr, their_link, 1, caller};
        // Our handle travels in the answer's link field, and the caller stores it as the peer
        // handle of its own link.
        send_air(bt_air_kind::page_answer, caller, mine, 0, std::vector<uint8_t>{ok});
        return connected(mine, ok, caller, 1);
    }
    const auto found = std::ranges::find_if(paging_, [&](usb_bt* caller) {
        return std::equal(addr.begin(), addr.end(), caller->settings_.addr.begin());
    });
    if (found == paging_.end())
        return status(accept ? 0x0409 : 0x040a, unknown_connection);
    usb_bt* caller = *found;
    paging_.erase(found);
    status(accept ? 0x0409 : 0x040a, ok);
    if (!accept) {
        // Both hosts get the reason: ours as the end of its rejection, the caller's as the end of
        // its Create Connection.
        connected(0, reason, caller->address(), 1);
        caller->connected(0, reason, address(), 1);
        return;
    }
    // Each controller numbers its own links, so the two ends store each other's handle. If mine is
    // 5 and theirs is 1, our link 5 points at 1 and the caller's link 1 points at 5. Both entries
    // must exist before data can cross.
    const uint16_t mine = next_handle_++, theirs = caller->next_handle_++;
    links_[mine] = {caller, theirs, 1, caller->settings_.addr};
    caller->links_[theirs] = {this, mine, 1, settings_.addr};
    connected(mine, ok, caller->address(), 1);
    caller->connected(theirs, ok, address(), 1);
}

// Ends this side only; the caller sees to the other end. A link that waits for a key is taken off
// that list too, so a later key reply does not concern it.
void usb_bt::link_gone(uint16_t handle, uint8_t reason)
{
    links_.erase(handle);
    std::erase(awaiting_key_, handle);
    event(ev_discon_complete, {ok, uint8_t(handle), uint8_t(handle >> 8), reason});
}

// Data from the peer, cut to what our host takes.
void usb_bt::from_air(uint16_t handle, uint16_t boundary, std::span<const uint8_t> data)
{
    // An MTU of 0 is allowed in the settings; at least 1 keeps the loop moving forward.
    const size_t mtu = std::max<size_t>(settings_.acl_mtu, 1);
    size_t at = 0;
    // The test comes last so that empty data still yields one packet, a bare header with length 0.
    do {
        const size_t n = std::min(mtu, data.size() - at);
        // The handle fills the low 12 bits and the boundary flag the bits above. Only the first
        // piece keeps the sender's flag, the others carry 1 for a continuation: with an MTU of
        // 310, 700 bytes go as 310, 310 and 80.
        const uint16_t word = uint16_t(handle | (at == 0 ? boundary : 1) << 12);
        std::vector<uint8_t> packet = {uint8_t(word), uint8_t(word >> 8), uint8_t(n), uint8_t(n >> 8)};
        packet.insert(packet.end(), data.begin() + long(at), data.begin() + long(at + n));
        // The type byte is for the log and the capture only. On USB the endpoint already tells the
        // kind, so the queue gets the packet without it.
        std::vector<uint8_t> typed = {acl_packet};
        typed.insert(typed.end(), packet.begin(), packet.end());
        note_packet(true, typed);
        acl_in_.push(std::move(packet));
        at += n;
    } while (at < data.size());
}

// The handle must be in links_, which the command handler checks beforehand. The automatic mode
// ends at once or on a frame from the hub, deny ends at once, and host ends when the host answers
// the key request.
void usb_bt::authenticate(uint16_t handle)
{
    const link& l = links_.at(handle);
    switch (settings_.auth) {
    case bt_settings::auth_mode::automatic:
        // A program on the hub's air decides for itself whether it authenticates.
        if (!l.peer)
            return send_air(bt_air_kind::authenticate, l.addr, handle);
        authenticated(handle, ok);
        break;
    case bt_settings::auth_mode::deny:
        event(ev_auth_complete, {auth_failure, uint8_t(handle), uint8_t(handle >> 8)});
        break;
    case bt_settings::auth_mode::host:
        awaiting_key_.push_back(handle);
        event(ev_link_key_request, {l.addr.begin(), l.addr.end()});
        break;
    }
}

// The key notification comes before the completion event, so the host has the key when it learns
// of the success. A failure brings the completion alone.
void usb_bt::authenticated(uint16_t handle, uint8_t result)
{
    if (result == ok) {
        std::vector<uint8_t> key(links_.at(handle).addr.begin(), links_.at(handle).addr.end());
        for (uint8_t i = 0; i < 16; i++)
            key.push_back(uint8_t(0xa0 + i)); // a made-up key
        key.push_back(0);
        event(ev_link_key_notification, key);
    }
    event(ev_auth_complete, {result, uint8_t(handle), uint8_t(handle >> 8)});
}

// Sends one frame to a Bluetooth address, and does nothing without a cable. link is our own
// handle, or 0 where no link is concerned; the receiver looks it up as its peer handle.
void usb_bt::send_air(bt_air_kind kind, std::span<const uint8_t> to, uint16_t link, uint8_t boundary,
                      std::span<const uint8_t> data)
{
    if (!cable_)
        return;
    std::array<uint8_t, 6> to_addr = {};
    std::copy_n(to.begin(), std::min<size_t>(6, to.size()), to_addr.begin());
    const auto mac = macs_.find(to_addr);
    ethernet_frame f;
    f.bytes.resize(ethernet_header_size + sizeof(bt_air_header));
    // Broadcast unless air_frame has already learnt the MAC behind this address. The Bluetooth
    // destination in the header still says whom the frame is for.
    std::fill_n(f.bytes.begin(), 6, uint8_t(0xff));
    if (mac != macs_.end())
        std::copy(mac->second.begin(), mac->second.end(), f.bytes.begin());
    const std::array<uint8_t, 6> mine = hub_mac(settings_);
    std::copy(mine.begin(), mine.end(), f.bytes.begin() + 6);
    f.bytes[12] = uint8_t(bt_air_ethertype >> 8);
    f.bytes[13] = uint8_t(bt_air_ethertype);
    bt_air_header h = {};
    h.kind = uint8_t(kind);
    std::copy(settings_.addr.begin(), settings_.addr.end(), h.source);
    std::copy(to_addr.begin(), to_addr.end(), h.destination);
    h.link[0] = uint8_t(link);
    h.link[1] = uint8_t(link >> 8);
    h.boundary = boundary;
    // The length is sent explicitly because a short frame is padded below, and the receiver could
    // not tell padding from data.
    h.length[0] = uint8_t(data.size());
    h.length[1] = uint8_t(data.size() >> 8);
    std::memcpy(f.bytes.data() + ethernet_header_size, &h, sizeof h);
    f.bytes.insert(f.bytes.end(), data.begin(), data.end());
    if (f.bytes.size() < ethernet_min_frame)
        f.bytes.resize(ethernet_min_frame);
    cable_->send(std::move(f));
}

// Finds our handle for a link over the hub from the sender's address and handle. Both are needed,
// as two controllers may use the same number. SCO links are passed over, since their peer handle
// is not a real one.
std::optional<uint16_t> usb_bt::link_of(std::span<const uint8_t> addr, uint16_t peer_link) const
{
    for (const auto& [handle, l] : links_)
        if (!l.peer && l.type == 1 && l.peer_handle == peer_link &&
            std::equal(addr.begin(), addr.end(), l.addr.begin()))
            return handle;
    return std::nullopt;
}

// Answers come in as frames, so the inquiry stays open for a fixed time and only then completes.
// air_frame drops answers that arrive while inquiring_ is false.
void usb_bt::hub_inquiry()
{
    inquiring_ = true;
    send_air(bt_air_kind::inquiry, std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0);
    later(bt_inquiry_window_us, [this] {
        inquiring_ = false;
        event(ev_inquiry_complete, {ok});
    });
}

// Reserves our handle before anyone has answered, because the page has to tell the far end which
// number to store. It becomes a link only if the answer is a success.
void usb_bt::hub_page(std::span<const uint8_t> addr)
{
    page_out& p = pages_out_.emplace_back();
    std::copy(addr.begin(), addr.end(), p.addr.begin());
    p.handle = next_handle_++;
    // The timer remembers the handle and not the entry, which may be gone by then. air_frame
    // removes the entry when an answer comes, so finding none means there is nothing to time out.
    later(bt_page_timeout_us, [this, handle = p.handle] {
        const auto found =
            std::ranges::find_if(pages_out_, [&](const page_out& q) { return q.handle == handle; });
        if (found == pages_out_.end())
            return;
        const std::array<uint8_t, 6> a = found->addr;
        pages_out_.erase(found);
        connected(0, page_timeout, a, 1);
    });
    send_air(bt_air_kind::page, addr, p.handle);
}

// A frame from the hub's air, for us or for everyone.
void usb_bt::air_frame(const ethernet_frame& frame)
{
    const size_t start = ethernet_header_size;
    // Nothing is taken in until the host has configured the device. The size test has to come
    // before the type bytes are read, and the header is copied out only after it.
    if (frame.damaged || frame.bytes.size() < start + sizeof(bt_air_header) ||
        (frame.bytes[12] << 8 | frame.bytes[13]) != bt_air_ethertype || !configuration())
        return;
    bt_air_header h;
    std::memcpy(&h, frame.bytes.data() + start, sizeof h);
    const size_t length = size_t(h.length[0] | h.length[1] << 8);
    // A longer frame is normal because of padding, and only length bytes of it are used. A shorter
    // one was cut and is dropped whole.
    if (frame.bytes.size() < start + sizeof h + length)
        return;
    const std::span<const uint8_t> data = std::span(frame.bytes).subspan(start + sizeof h, length);
    std::array<uint8_t, 6> from;
    std::copy(std::begin(h.source), std::end(h.source), from.begin());
    const bool broadcast =
        std::all_of(std::begin(h.destination), std::end(h.destination), [](uint8_t b) { return b == 0xff; });
    if (!broadcast && !std::equal(std::begin(h.destination), std::end(h.destination), settings_.addr.begin()))
        return;
    // Every frame that gets this far teaches us the sender's MAC, even a broadcast inquiry, so the
    // reply can already go to one station.
    std::copy_n(frame.bytes.begin() + 6, 6, macs_[from].begin());
    const uint16_t their_link = uint16_t(h.link[0] | h.link[1] << 8);
    // Empty when no link matches, for instance because it has just been closed here; the cases
    // below that concern a link then ignore the frame.
    const std::optional<uint16_t> handle = link_of(from, their_link);
    switch (bt_air_kind(h.kind)) {
    case bt_air_kind::inquiry:
        // Bit 0 of the scan setting lets inquiries find us; bit 1, tested for pages below, lets
        // others connect.
        if (scan_ & 0x01)
            send_air(bt_air_kind::inquiry_answer, from, 0);
        return;
    case bt_air_kind::inquiry_answer:
        if (inquiring_) {
            std::vector<uint8_t> r = {1};
            r.insert(r.end(), from.begin(), from.end());
            r.insert(r.end(), {1, 0, 0, 0x0c, 0x02, 0x5a, 0x34, 0x12});
            event(ev_inquiry_result, r);
        }
        return;
    case bt_air_kind::page:
        // A page has to name us: a broadcast one would have every listening controller ask its
        // host.
        if (!(scan_ & 0x02) || broadcast)
            return;
        pages_in_.emplace_back(from, their_link);
        {
            std::vector<uint8_t> e(from.begin(), from.end());
            e.insert(e.end(), {0x0c, 0x02, 0x5a, 1}); // a class of device, and an ACL link
            event(ev_con_request, e);
        }
        return;
    case bt_air_kind::page_answer: {
        const auto found =
            std::ranges::find_if(pages_out_, [&](const page_out& p) { return p.addr == from; });
        if (found == pages_out_.end())
            return;
        const uint16_t mine = found->handle;
        pages_out_.erase(found);
        // An answer without a result byte counts as a failure, so a link is made only on an
        // explicit ok.
        const uint8_t result = data.empty() ? uint8_t(unknown_connection) : data[0];
        if (result != ok)
            return connected(0, result, from, 1);
        links_[mine] = {nullptr, their_link, 1, from};
        return connected(mine, ok, from, 1);
    }
    case bt_air_kind::disconnect:
        if (handle)
            link_gone(*handle, data.empty() ? uint8_t(connection_timeout) : data[0]);
        return;
    case bt_air_kind::authenticate:
        // The answer to ours, if the link still waits for one; a request from the other end is granted.
        if (!handle)
            return;
        // Data tells the two uses of this frame apart: an answer carries a result byte, a request
        // carries none. Our reply therefore must hold a byte, or the far end would take it for a
        // request and answer in turn.
        if (!data.empty())
            return authenticated(*handle, data[0]);
        return send_air(bt_air_kind::authenticate, from, *handle, 0, std::vector<uint8_t>{ok});
    case bt_air_kind::data:
        if (!handle)
            return;
        // Queued for our host first and acknowledged after. The acknowledgement is what gives the
        // sender its buffer back.
        from_air(*handle, uint16_t(h.boundary & 3), data);
        return send_air(bt_air_kind::completed, from, *handle, 0, std::vector<uint8_t>{1});
    case bt_air_kind::completed:
        if (!handle || data.empty())
            return;
        // Stops at zero, because a Reset may have cleared the count while packets were still on
        // their way; an unsigned count would wrap around.
        for (uint8_t n = 0; n < data[0] && acl_in_flight_; n++)
            acl_in_flight_--;
        return event(ev_completed_packets, {1, uint8_t(*handle), uint8_t(*handle >> 8), data[0], 0});
    case bt_air_kind::encrypt:
        // Our host is not told: only the end that asked for encryption reports the change.
        return;
    }
}

// The Bluetooth class triple lets a host's generic driver bind by class rather than by vendor and
// product number. The fields add up to the 18 bytes that the first one announces.
std::vector<uint8_t> usb_bt::device_descriptor() const
{
    std::vector<uint8_t> d = {18,          usb_descriptor::device, 0x00, 0x02, wireless_class,
                              rf_subclass, bluetooth_protocol,     64};
    put_word(d, 0x6666);
    put_word(d, 0x0b70);
    put_word(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<uint8_t> usb_bt::configuration_descriptor(uint8_t index) const
{
    if (index != 0)
        return {};
    // Bytes 2 and 3 hold the total length and stay 0 until the descriptor is complete.
    std::vector<uint8_t> c = {9, usb_descriptor::configuration, 0, 0, 2, 1, 0, 0x80, 50};
    c.insert(c.end(),
             {9, usb_descriptor::interface, 0, 0, 3, wireless_class, rf_subclass, bluetooth_protocol, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, event_in, 0x03, event_packet, 0, 1});
    c.insert(c.end(), {7, usb_descriptor::endpoint, acl_in, 0x02, bulk_packet, 0, 0});
    c.insert(c.end(), {7, usb_descriptor::endpoint, acl_out, 0x02, bulk_packet, 0, 0});
    for (uint8_t alt = 0; alt < std::size(iso_sizes); alt++) {
        // Setting 0 always keeps both endpoints, so a one_way_setting of 0 means that no setting
        // is one-way.
        const bool one_way = alt != 0 && alt == settings_.one_way_setting;
        c.insert(c.end(), {9, usb_descriptor::interface, 1, alt, uint8_t(one_way ? 1 : 2), wireless_class,
                           rf_subclass, bluetooth_protocol, 0});
        c.insert(c.end(), {7, usb_descriptor::endpoint, sco_in, 0x01, iso_sizes[alt], 0, 1});
        if (!one_way)
            c.insert(c.end(), {7, usb_descriptor::endpoint, sco_out, 0x01, iso_sizes[alt], 0, 1});
    }
    // Without a one-way setting this is 39 bytes for the header and interface 0, and six times 23
    // for interface 1: 177 in all. A one-way setting drops one endpoint, which leaves 170.
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

// Starts the data path afresh; the Reset command uses it too. A partly received transfer is
// dropped, or its bytes would be joined to the next one. The log is kept.
void usb_bt::configured()
{
    events_.clear();
    acl_in_.clear();
    acl_out_.clear();
    acl_in_flight_ = 0;
}

// The first byte must be the H4 packet type, so packet may not be empty. The log shows that type
// as a word and the rest in hex; the capture gets all the bytes.
void usb_bt::note_packet(bool received, std::span<const uint8_t> packet)
{
    static constexpr const char* kinds[] = {"?", "cmd", "acl", "sco", "evt"};
    if (!log_.empty())
        log_ += "; ";
    log_ += std::string(received ? "in " : "out ") + kinds[packet[0] < 5 ? packet[0] : 0] + " " +
            to_hex(std::string_view(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1));
    if (*capture_)
        (*capture_)->record(received, packet);
}

// Every event the controller itself makes goes through here. The length field is one byte, so the
// parameters may not exceed 255 bytes.
void usb_bt::event(uint8_t code, std::vector<uint8_t> params)
{
    std::vector<uint8_t> e = {code, uint8_t(params.size())};
    e.insert(e.end(), params.begin(), params.end());
    std::vector<uint8_t> typed = {event_packet_type};
    typed.insert(typed.end(), e.begin(), e.end());
    note_packet(true, typed);
    events_.push(std::move(e));
}

// The leading 1 is the number of commands the host may send next; without it the host would hold
// back. The opcode follows low byte first, so Reset starts with 01 03 0c.
void usb_bt::complete(uint16_t opcode, std::vector<uint8_t> params)
{
    std::vector<uint8_t> p = {1, uint8_t(opcode), uint8_t(opcode >> 8)};
    p.insert(p.end(), params.begin(), params.end());
    event(ev_command_complete, std::move(p));
}

// Says that a command has been taken or refused. For one that was taken, the result comes later in
// an event of its own.
void usb_bt::status(uint16_t opcode, uint8_t code)
{
    event(ev_command_status, {code, 1, uint8_t(opcode), uint8_t(opcode >> 8)});
}

// Handles one command: a two-byte opcode, a length byte, then parameters. Quick commands end with
// complete; those that take time get status first and their own event after. The length byte is
// not consulted, so each case measures p before it reads from it.
void usb_bt::handle_command(std::span<const uint8_t> command)
{
    std::vector<uint8_t> typed = {cmd_packet};
    typed.insert(typed.end(), command.begin(), command.end());
    note_packet(false, typed);
    // The command has already been logged, so a silent controller still shows what the host tried.
    if (settings_.silent || command.size() < 3)
        return;
    const uint16_t opcode = uint16_t(command[0] | command[1] << 8);
    const std::span<const uint8_t> p = command.subspan(3);
    // Gives the first two parameter bytes as they stand, flags included; the cases mask them to 12
    // bits for the lookup. Missing bytes read as 0.
    const auto handle_of = [&] { return p.size() >= 2 ? uint16_t(p[0] | p[1] << 8) : uint16_t(0); };
    const auto with_handle = [&](uint8_t code, std::vector<uint8_t> more = {}) {
        std::vector<uint8_t> r = {code, uint8_t(handle_of()), uint8_t(handle_of() >> 8)};
        r.insert(r.end(), more.begin(), more.end());
        return r;
    };
    switch (opcode) {
    case 0x0c03: // Reset
        // Must come before the completion, which would otherwise be wiped from the event queue
        // along with the rest.
        configured();
        return complete(opcode, {ok});
    case 0x1009: { // Read BD_ADDR
        std::vector<uint8_t> r = {ok};
        r.insert(r.end(), settings_.addr.begin(), settings_.addr.end());
        return complete(opcode, r);
    }
    case 0x1005: // Read Buffer Size
        // The host is meant to pace itself by these numbers: acl_from_host refuses a packet once
        // acl_buffers of them are in flight.
        return complete(opcode,
                        {ok, uint8_t(settings_.acl_mtu), uint8_t(settings_.acl_mtu >> 8), settings_.sco_mtu,
                         uint8_t(settings_.acl_buffers), uint8_t(settings_.acl_buffers >> 8),
                         uint8_t(settings_.sco_buffers), uint8_t(settings_.sco_buffers >> 8)});
    case 0x1003: { // Read Local Supported Features
        std::vector<uint8_t> r = {ok};
        r.insert(r.end(), settings_.features.begin(), settings_.features.end());
        return complete(opcode, r);
    }
    case 0x1004: { // Read Local Extended Features
        const uint8_t page = p.empty() ? 0 : p[0];
        std::vector<uint8_t> r = {ok, page, settings_.ext_pages};
        // Page 0 is the real feature set. Other pages get a pattern that shows page and position:
        // page 1 reads 0x10 to 0x17.
        for (uint8_t i = 0; i < 8; i++)
            r.push_back(page == 0 ? settings_.features[i] : uint8_t(page << 4 | i));
        return complete(opcode, r);
    }
    case 0x1001: // Read Local Version Information
        return complete(
            opcode, {ok, settings_.hci_version, 0x00, 0x01, settings_.hci_version, 0xff, 0xff, 0x01, 0x00});
    case 0x1002: { // Read Local Supported Commands
        std::vector<uint8_t> r = {ok};
        r.insert(r.end(), settings_.commands.begin(), settings_.commands.end());
        return complete(opcode, r);
    }
    case 0x0c1a: // Write Scan Enable
        scan_ = p.empty() ? scan_ : p[0];
        return complete(opcode, {ok});
    case 0x0401: // Inquiry: every controller that scans for inquiries answers
        status(opcode, ok);
        if (cable_)
            return hub_inquiry();
        // On the shared list the answers are known at once, so results and completion follow
        // directly, with no waiting time as on the hub.
        for (usb_bt* other : air_->devices)
            if (other != this && other->scan_ & 0x01) {
                std::vector<uint8_t> r = {1};
                const std::vector<uint8_t> a = other->address();
                r.insert(r.end(), a.begin(), a.end());
                r.insert(r.end(), {1, 0, 0, 0x0c, 0x02, 0x5a, 0x34, 0x12});
                event(ev_inquiry_result, r);
            }
        return event(ev_inquiry_complete, {ok});
    case 0x0405: { // Create Connection
        status(opcode, ok);
        const std::span<const uint8_t> addr = p.first(std::min<size_t>(6, p.size()));
        if (cable_ && addr.size() == 6)
            return hub_page(addr);
        usb_bt* other = addr.size() == 6 ? find(addr) : nullptr;
        // Unknown, not connectable or a truncated address: each ends in a page timeout straight
        // away. The address is padded to six bytes because the event has a fixed layout.
        if (!other || !(other->scan_ & 0x02)) {
            std::vector<uint8_t> a(addr.begin(), addr.end());
            a.resize(6);
            return connected(0, page_timeout, a, 1);
        }
        // No connection event yet; it comes from answer_page once the other host has accepted or
        // rejected.
        return other->paged_by(this);
    }
    case 0x0409: // Accept Connection Request
    case 0x040a: // Reject Connection Request
        if (p.size() < 7)
            return status(opcode, unknown_connection);
        return answer_page(p.first(6), opcode == 0x0409, p[6]);
    case 0x0406: { // Disconnect
        const uint16_t handle = uint16_t(handle_of() & 0x0fff);
        if (!links_.contains(handle) || p.size() < 3)
            return status(opcode, unknown_connection);
        status(opcode, ok);
        // A copy, because link_gone erases the entry and the peer is still needed after it.
        const link l = links_.at(handle);
        link_gone(handle, local_host);
        // Our host has been told that it ended the link itself; the far end gets the reason our
        // host gave.
        if (!l.peer)
            send_air(bt_air_kind::disconnect, l.addr, handle, 0, std::vector<uint8_t>{p[2]});
        else if (l.peer->links_.contains(l.peer_handle))
            l.peer->link_gone(l.peer_handle, p[2]);
        return;
    }
    case 0x0407: { // Add SCO Connection: the link is made, but no data ever moves on it
        const uint16_t handle = uint16_t(handle_of() & 0x0fff);
        if (!links_.contains(handle))
            return status(opcode, unknown_connection);
        if (settings_.sco_refused)
            return status(opcode, command_disallowed);
        status(opcode, ok);
        const uint16_t sco = next_handle_++;
        // Type 0 and peer handle 0 keep this entry out of link_of and out of the hub's data path.
        // The far end gets no matching link and no event.
        links_[sco] = {links_.at(handle).peer, 0, 0, links_.at(handle).addr};
        return connected(sco, ok, links_.at(handle).addr, 0);
    }
    case 0x0411: { // Authentication Requested
        const uint16_t handle = uint16_t(handle_of() & 0x0fff);
        if (!links_.contains(handle))
            return status(opcode, unknown_connection);
        status(opcode, ok);
        return authenticate(handle);
    }
    case 0x0413: { // Set Connection Encryption
        const uint16_t handle = uint16_t(handle_of() & 0x0fff);
        if (!links_.contains(handle) || p.size() < 3)
            return status(opcode, unknown_connection);
        // A refusal in the status is all the host hears: no change of encryption follows.
        if (settings_.encryption_refused)
            return status(opcode, command_disallowed);
        status(opcode, ok);
        // The status comes first, then the frame, then the event. Our host hears of success
        // without waiting for a reply, since the far end sends none.
        if (!links_.at(handle).peer)
            send_air(bt_air_kind::encrypt, links_.at(handle).addr, handle, 0, std::vector<uint8_t>{p[2]});
        return event(ev_encryption_change, {ok, uint8_t(handle), uint8_t(handle >> 8), p[2]});
    }
    case 0x0415: { // Change Connection Link Key
        const uint16_t handle = uint16_t(handle_of() & 0x0fff);
        if (!links_.contains(handle))
            return status(opcode, unknown_connection);
        status(opcode, ok);
        return event(ev_change_key_complete, {ok, uint8_t(handle), uint8_t(handle >> 8)});
    }
    case 0x041f: { // Read Clock Offset
        const uint16_t handle = uint16_t(handle_of() & 0x0fff);
        if (!links_.contains(handle))
            return status(opcode, unknown_connection);
        status(opcode, ok);
        // The same offset bytes that end an inquiry result, so the host sees one consistent value.
        return event(ev_clock_offset, {ok, uint8_t(handle), uint8_t(handle >> 8), 0x34, 0x12});
    }
    case 0x040b:   // Link Key Request Reply
    case 0x040c: { // Link Key Request Negative Reply
        std::vector<uint8_t> r = {ok};
        // The completion echoes the address, padded to six bytes if the host sent fewer. The loop
        // below compares against this copy.
        r.insert(r.end(), p.begin(), p.begin() + std::min<size_t>(6, p.size()));
        r.resize(7);
        complete(opcode, r);
        // The link whose peer has that address learns how its authentication ended.
        for (uint16_t handle : std::exchange(awaiting_key_, {})) {
            // The exchange emptied awaiting_key_, so handles of other peers can be put back while
            // the old list is walked. A link that has gone is simply not put back.
            if (!links_.contains(handle))
                continue;
            const std::array<uint8_t, 6> a = links_.at(handle).addr;
            if (std::equal(a.begin(), a.end(), r.begin() + 1))
                event(ev_auth_complete,
                      {opcode == 0x040b ? ok : key_missing, uint8_t(handle), uint8_t(handle >> 8)});
            else
                awaiting_key_.push_back(handle);
        }
        return;
    }
    case 0x080d: // Write Link Policy Settings
        return complete(opcode, with_handle(links_.contains(handle_of() & 0x0fff) ? ok : unknown_connection));
    case 0x1408: // Read Encryption Key Size
        // The size byte is present even with an error status, which keeps the answer's length the
        // same in all three cases.
        return complete(opcode, with_handle(!links_.contains(handle_of() & 0x0fff) ? unknown_connection
                                            : settings_.key_size_refused           ? command_disallowed
                                                                                   : ok,
                                            {settings_.key_size}));
    default:
        // Answered and not ignored, so that a host which tries an unsupported command goes on and
        // does not wait for a timeout.
        return complete(opcode, {unknown_command});
    }
}

// Takes the class request to the device that carries HCI commands. The transfer is acknowledged
// whatever the command holds; errors and silence show only in the events.
usb_control_answer usb_bt::class_request(const usb_request& request, std::span<const uint8_t> data)
{
    constexpr uint8_t class_device_out = 0x20;
    if (request.type != class_device_out || request.request != 0)
        return {};
    handle_command(data);
    return {usb_control_answer::ack};
}

usb_in_answer usb_bt::endpoint_in(uint8_t endpoint)
{
    if (!configuration())
        return {usb_answer::stall};
    // The endpoint comes as a bare number, so the direction bit is masked off: 0x81 is compared as
    // 1. The SCO endpoint is in the descriptor but stalls here.
    if (endpoint == (event_in & 0xf))
        return events_.answer();
    if (endpoint == (acl_in & 0xf))
        return acl_in_.answer();
    return {usb_answer::stall};
}

// Takes one complete ACL packet. Each packet accepted occupies a buffer until a Completed Packets
// event returns it, after a fixed time or when the hub's other end confirms.
void usb_bt::acl_from_host(std::vector<uint8_t> transfer)
{
    std::vector<uint8_t> typed = {acl_packet};
    typed.insert(typed.end(), transfer.begin(), transfer.end());
    note_packet(false, typed);
    if (transfer.size() < 4)
        return;
    const uint16_t handle = uint16_t((transfer[0] | transfer[1] << 8) & 0x0fff);
    // A host that respects the buffer count never gets here. The packet is dropped without a
    // completion event, and the log notes it for a test to find.
    if (acl_in_flight_ >= settings_.acl_buffers) {
        if (!log_.empty())
            log_ += "; ";
        log_ += "buffer overrun";
        return;
    }
    acl_in_flight_++;
    // For a packet that begins 01 20 the handle is 1 and the boundary flag 2.
    const uint16_t boundary = uint16_t((transfer[1] >> 4) & 3);
    // On the hub the buffer is held until the other end says it has the packet.
    if (links_.contains(handle) && !links_.at(handle).peer && links_.at(handle).type == 1)
        return send_air(bt_air_kind::data, links_.at(handle).addr, handle, uint8_t(boundary),
                        std::span(transfer).subspan(4));
    // The packet reaches the peer at once; its buffer is free a millisecond after.
    if (links_.contains(handle)) {
        const link l = links_.at(handle);
        if (l.peer && l.peer->links_.contains(l.peer_handle))
            l.peer->from_air(l.peer_handle, boundary, std::span(transfer).subspan(4));
    }
    later(1000, [this, handle] {
        // The timer outlives a Reset, which sets the count to 0, so it is tested before it is
        // lowered. The event is sent for an unknown handle too, or the host would lose that buffer
        // for good.
        if (acl_in_flight_)
            acl_in_flight_--;
        event(ev_completed_packets, {1, uint8_t(handle), uint8_t(handle >> 8), 1, 0});
    });
}

// Collects bulk packets of up to 64 bytes into one transfer. Anything sent before configuration or
// to another endpoint stalls.
usb_answer usb_bt::endpoint_out(uint8_t endpoint, std::span<const uint8_t> bytes)
{
    if (!configuration() || endpoint != acl_out)
        return usb_answer::stall;
    acl_out_.insert(acl_out_.end(), bytes.begin(), bytes.end());
    // A transfer ends with a short packet, or once it holds all that its header announces: a host need not
    // end a packet of a multiple of 64 bytes with an empty one, and the one that follows is then ignored.
    constexpr size_t header = 4;
    // A header that announces 60 bytes is whole after one full packet of 64; one that announces
    // 124 needs a second. The first size test guards the reading of the length bytes.
    const bool whole =
        acl_out_.size() >= header && acl_out_.size() >= header + size_t(acl_out_[2] | acl_out_[3] << 8);
    if (bytes.size() == bulk_packet && !whole)
        return usb_answer::ack;
    // Nothing is held when the packet is the empty one after a transfer already handed on. A short
    // packet passes on what there is, even if the header announced more.
    if (!acl_out_.empty())
        acl_from_host(std::exchange(acl_out_, {}));
    return usb_answer::ack;
}

std::string usb_bt::command(const std::string& name, const std::string& rest)
{
    // Reading the log also empties it, so each call shows only what has happened since the last.
    if (name == "log")
        return std::exchange(log_, {});
    if (name == "inject") {
        arguments args(rest);
        const std::string kind = args.word();
        // The bytes reach the host exactly as given: no header is added and no length is checked,
        // so malformed packets can be tried too. They are logged like the controller's own.
        const std::vector<uint8_t> raw = bytes_of(args.bytes());
        if (kind != "event" && kind != "acl")
            throw user_error("bt-inject takes event or acl, then the bytes");
        std::vector<uint8_t> typed = {kind == "event" ? event_packet_type : acl_packet};
        typed.insert(typed.end(), raw.begin(), raw.end());
        note_packet(true, typed);
        (kind == "event" ? events_ : acl_in_).push(raw);
        return "";
    }
    return standard_device::command(name, rest);
}

} // namespace decsim
