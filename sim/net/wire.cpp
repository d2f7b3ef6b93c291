/*
 * Carries Ethernet frames between a network chip and the back end that the wire's description
 * names. An outgoing frame passes send(), the impairments and the back end's transmit(); an
 * incoming one passes deliver(), the impairments and arrive(), which hands it to on_receive. Both
 * ways share the link state, the counters and the capture file. The constructor reads all settings
 * before it makes the back end, since the slirp one needs the complete list of forwards.
 */
#include "net/wire.h"

#include "boards/machine.h"
#include "core/error.h"
#include "net/back_ends.h"

#include <sstream>

namespace decsim {
namespace {

// Frames that nobody will ever see.
class nowhere : public wire_back_end {
public:
    void transmit(const ethernet_frame&) override {}
};

// Empty parts in the middle are kept, but an empty text gives no parts at all, and a separator at
// the very end adds none.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

// The pcap file format: a global header, then a record header before each frame.
struct pcap_header {
    uint32_t magic = 0xa1b2c3d4;
    uint16_t major = 2, minor = 4;
    int32_t zone = 0;
    uint32_t accuracy = 0, snap_length = 65535, link_type = 1; // Ethernet
};
struct pcap_record {
    uint32_t seconds, microseconds, captured, length;
};

} // namespace

namespace {

double parse_speed(const std::string& value)
{
    size_t used = 0;
    double speed = 0;
    try {
        speed = std::stod(value, &used);
    } catch (const std::exception&) {
    }
    // A failed conversion leaves both values at 0 and is refused here, as is text after the
    // number: 2.5x uses 3 of 4 characters. The range is written as a negated test so that NaN
    // fails it too.
    if (used != value.size() || !(speed > 0 && speed <= 1000))
        throw user_error("speed= takes a factor of 10 Mbit/s above 0 and up to 1000, not " + value);
    return speed;
}

} // namespace

mac_address parse_mac(const std::string& text)
{
    mac_address mac;
    const std::vector<std::string> parts = split(text, ':');
    if (parts.size() != mac.size())
        throw user_error("not a station address: " + text);
    for (size_t n = 0; n < mac.size(); n++) {
        size_t used = 0;
        // Starts above 0xff, so a part that cannot be converted fails the check below.
        unsigned long value = 0x100;
        try {
            value = std::stoul(parts[n], &used, 16);
        } catch (const std::exception&) {
        }
        if (parts[n].empty() || parts[n].size() > 2 || used != parts[n].size() || value > 0xff)
            throw user_error("not a station address: " + text);
        mac[n] = value;
    }
    return mac;
}

std::string format_mac(const mac_address& mac)
{
    return format("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

wire::wire(machine& m, const std::string& where, const std::string& description, mac_address default_mac)
    : machine_(m), where_(where), mac_(default_mac)
{
    std::vector<std::string> parts = split(description, ',');
    const std::string kind = parts.empty() ? "none" : parts[0];
    std::vector<std::string> forwards;
    for (size_t n = 1; n < parts.size(); n++) {
        const size_t equals = parts[n].find('=');
        if (equals == std::string::npos)
            throw user_error("--net takes WHERE=KIND[,key=value...], not " + description);
        const std::string key = parts[n].substr(0, equals), value = parts[n].substr(equals + 1);
        if (key == "hostfwd")
            forwards.push_back(value);
        else if (key == "pcap") {
            pcap_.open(value, std::ios::binary | std::ios::trunc);
            if (!pcap_)
                throw user_error(value + ": cannot be written");
            const pcap_header header;
            pcap_.write(reinterpret_cast<const char*>(&header), sizeof header);
        } else if (key == "mac")
            mac_ = parse_mac(value);
        else if (key == "speed")
            speed_ = parse_speed(value);
        else if (!impairments_.set(key, value))
            throw user_error("a wire has no setting " + key);
    }

    if (kind == "none") {
        back_end_ = std::make_unique<nowhere>();
    } else if (kind == "unplugged") {
        back_end_ = std::make_unique<nowhere>();
        link_up_ = false;
    } else if (kind == "slirp") {
        back_end_ = make_slirp(m, *this, forwards);
    } else if (kind.starts_with("tap:") && kind.size() > 4) {
        back_end_ = make_tap(m, *this, kind.substr(4));
    } else if (kind.starts_with("hub:") && kind.find('#') != std::string::npos) {
        // The first # ends the path: hub:h#a has it at 5, which gives the path h, one character
        // from position 4, and the segment a.
        const size_t hash = kind.find('#');
        back_end_ = make_hub_port(m, *this, kind.substr(4, hash - 4), kind.substr(hash + 1));
    } else {
        throw user_error("no such kind of wire: " + kind +
                         " (none, unplugged, slirp, tap:NAME or hub:PATH#SEGMENT)");
    }
    if (!forwards.empty() && kind != "slirp")
        throw user_error("hostfwd= is for slirp wires only");
}

wire::~wire() = default;

void wire::send(ethernet_frame frame)
{
    // Counted and captured before the impairments, so the capture shows what the chip sent, even
    // if the frame is then lost or damaged.
    counts_.sent++;
    capture(frame);
    impairments_.pass(std::move(frame), true, [this](const ethernet_frame& f) {
        // The link is looked at when the frame comes out of the impairments; a frame that finds it
        // down is dropped.
        if (link_up_)
            back_end_->transmit(f);
    });
}

void wire::deliver(ethernet_frame frame)
{
    impairments_.pass(std::move(frame), false, [this](const ethernet_frame& f) { arrive(f); });
}

void wire::arrive(const ethernet_frame& frame)
{
    // Comes after the impairments, so the counter and the capture hold just what reaches the chip.
    // With the link down a frame leaves no trace in either.
    if (!link_up_)
        return;
    counts_.received++;
    capture(frame);
    on_receive(frame);
}

void wire::capture(const ethernet_frame& frame)
{
    if (!pcap_.is_open())
        return;
    const cycles now = machine_.time.now, hz = machine_.time.hz;
    // Simulated time, not the host's. With hz at 10,000,000 and now at 25,000,000 the stamp is 2 s
    // and 500,000 µs; multiplying before dividing keeps the fraction.
    const pcap_record record = {uint32_t(now / hz), uint32_t(now % hz * 1'000'000 / hz),
                                uint32_t(frame.bytes.size()), uint32_t(frame.bytes.size())};
    pcap_.write(reinterpret_cast<const char*>(&record), sizeof record);
    pcap_.write(reinterpret_cast<const char*>(frame.bytes.data()), std::streamsize(frame.bytes.size()));
    // Keeps the file readable up to the latest frame while the simulation goes on.
    pcap_.flush();
}

} // namespace decsim
