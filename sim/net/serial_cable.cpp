#include "net/serial_cable.h"

#include "boards/machine.h"
#include "core/error.h"
#include "devices/serial_line.h"
#include "net/wire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace decsim {
namespace {

constexpr uint64_t billion = 1'000'000'000;

// What one end tells the other, as the body of a frame on the hub.
enum class event_kind : uint8_t { character = 1, modem = 2 };
constexpr uint8_t event_framing = 0x01, event_parity = 0x02;
constexpr uint8_t modem_dtr = 0x01, modem_rts = 0x02;
struct cable_event {
    event_kind kind = event_kind::character;
    uint8_t byte = 0;
    uint8_t flags = 0;  // of a character
    uint8_t modem = 0;  // of a modem change
    uint32_t speed = 0; // the sender's, in bit/s
};
static_assert(sizeof(cable_event) == 8);

// The faults, the carrier drop and the capture, which both kinds of cable share.
class cable_end : public serial_cable {
public:
    cable_end(machine& m, serial_line& line)
        : time_(m.time), line_(line),
          carrier_loss_(m.time, [this] { line_.set_modem_inputs(false, line_.clear_to_send()); })
    {
        line.has_peripheral = true;
        line.on_output = [this](uint8_t byte) { leave(byte); };
    }

    void impair(fault kind, uint64_t count, uint8_t mask) override
    {
        fault_ = kind;
        faults_left_ = count;
        fault_mask_ = mask;
    }
    void drop_carrier_after(uint64_t count) override { carrier_drop_ = crossed_ + count; }
    void capture(const std::string& path) override
    {
        capture_.close();
        capture_.open(path, std::ios::trunc);
        if (!capture_)
            throw user_error(path + ": cannot be written");
    }

protected:
    virtual void transmit(uint8_t byte) = 0;

    // A character that has come in, which reaches the controller at `when` or as soon after as it has room.
    void enter(serial_line::symbol s, cycles when)
    {
        std::vector<uint8_t> bytes = damaged(s.byte);
        for (const uint8_t byte : bytes) {
            s.byte = byte;
            record(when, '<', s);
            line_.arrive(s, when);
        }
        crossed(when);
    }

    // A break is no character, and no fault falls on it.
    void enter_break(cycles when)
    {
        const serial_line::symbol s{.byte = 0, .framing_error = true};
        record(when, '<', s);
        line_.arrive(s, when);
    }

    void record(cycles when, char direction, const serial_line::symbol& s)
    {
        if (!capture_.is_open())
            return;
        const uint64_t ns = when / time_.hz * billion + when % time_.hz * billion / time_.hz;
        capture_ << format("%llu.%09llu %c %02x%s%s\n", static_cast<unsigned long long>(ns / billion),
                           static_cast<unsigned long long>(ns % billion), direction, s.byte,
                           s.framing_error ? " framing" : "", s.parity_error ? " parity" : "");
        capture_.flush();
    }

    timeline& time_;
    serial_line& line_;

private:
    void leave(uint8_t byte)
    {
        record(time_.now, '>', {.byte = byte});
        for (const uint8_t out : damaged(byte))
            transmit(out);
        crossed(time_.now);
    }

    // The carrier drops as the character that it waits for has reached its end.
    void crossed(cycles when)
    {
        if (++crossed_ == carrier_drop_)
            carrier_loss_.start_at(when);
    }

    // What becomes of a character crossing.
    std::vector<uint8_t> damaged(uint8_t byte)
    {
        if (faults_left_ == 0)
            return {byte};
        faults_left_--;
        switch (fault_) {
        case fault::drop:
            return {};
        case fault::flip:
            return {uint8_t(byte ^ fault_mask_)};
        case fault::insert:
            return {fault_mask_, byte};
        }
        return {byte};
    }

    fault fault_ = fault::drop;
    uint64_t faults_left_ = 0;
    uint8_t fault_mask_ = 0;
    uint64_t crossed_ = 0, carrier_drop_ = 0;
    timer carrier_loss_;
    std::ofstream capture_;
};

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

// Rates within 2% of each other sample each other's bits well enough.
bool same_speed(uint32_t a, uint32_t b)
{
    constexpr uint64_t tolerance = 50;
    return uint64_t(a > b ? a - b : b - a) * tolerance <= std::max(a, b);
}

// The null-modem cable, carried by the hub as frames of one event each.
class hub_cable : public cable_end {
public:
    hub_cable(machine& m, serial_line& line, const std::string& name, const std::string& description)
        : cable_end(m, line), wire_(m, name, description, default_mac())
    {
        wire_.on_receive = [this](const ethernet_frame& frame) { receive(frame); };
        line.on_modem_output = [this] { modem_changed(); };
        line.set_modem_inputs(false, false); // until the other end says otherwise
        send({.kind = event_kind::modem, .modem = modem_state()});
    }

private:
    // Two machines may name the same line, so the process tells the ends apart.
    static mac_address default_mac()
    {
        static uint8_t ends = 0;
        const uint32_t pid = uint32_t(getpid());
        return {0x0a, 0x5e, uint8_t(pid >> 16), uint8_t(pid >> 8), uint8_t(pid), ends++};
    }

    uint8_t modem_state() const
    {
        return (line_.data_terminal_ready ? modem_dtr : 0) | (line_.request_to_send ? modem_rts : 0);
    }

    void modem_changed()
    {
        if (line_.in_break && !break_sent_)
            send({.kind = event_kind::character, .byte = 0, .flags = event_framing});
        break_sent_ = line_.in_break;
        if (modem_state() != modem_sent_)
            send({.kind = event_kind::modem, .modem = modem_state()});
    }

    void transmit(uint8_t byte) override { send({.kind = event_kind::character, .byte = byte}); }

    void send(cable_event e)
    {
        e.speed = line_.speed();
        if (e.kind == event_kind::modem)
            modem_sent_ = e.modem;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&e);
        wire_.send({{bytes, bytes + sizeof e}});
    }

    void receive(const ethernet_frame& frame)
    {
        cable_event e;
        if (frame.bytes.size() != sizeof e)
            return;
        std::memcpy(&e, frame.bytes.data(), sizeof e);
        if (e.kind == event_kind::modem) {
            line_.set_modem_inputs(e.modem & modem_dtr, e.modem & modem_rts);
            return;
        }
        if (e.kind != event_kind::character)
            return;
        if (e.byte == 0 && (e.flags & event_framing)) {
            enter_break(time_.now);
            return;
        }
        enter({.byte = e.byte,
               .framing_error = (e.flags & event_framing) || !same_speed(e.speed, line_.speed()),
               .parity_error = bool(e.flags & event_parity)},
              time_.now);
    }

    wire wire_;
    uint8_t modem_sent_ = 0;
    bool break_sent_ = false;
};

// A host program on a Unix-domain stream socket that this end listens on.
class socket_cable : public cable_end {
public:
    socket_cable(machine& m, serial_line& line, const std::string& path) : cable_end(m, line)
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            throw user_error("the serial socket's path is too long: " + path);
        std::memcpy(address.sun_path, path.data(), path.size());
        unlink(path.c_str());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
            listen(listener_, 1) < 0) {
            const int error = errno;
            if (listener_ >= 0)
                close(listener_);
            throw user_error("serial socket " + path + ": " + std::strerror(error));
        }
    }

    ~socket_cable() override
    {
        if (peer_ >= 0)
            close(peer_);
        close(listener_);
    }

    void poll() override
    {
        if (peer_ < 0)
            peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer_ < 0)
            return;
        flush();
        uint8_t buffer[4096];
        ssize_t got;
        while ((got = read(peer_, buffer, sizeof buffer)) > 0) {
            for (ssize_t n = 0; n < got; n++) {
                next_arrival_ = std::max(next_arrival_, time_.now) + line_.transmit_time();
                enter({.byte = buffer[n]}, next_arrival_);
            }
        }
        if (got == 0) { // the program has gone; another may come
            close(peer_);
            peer_ = -1;
        }
    }

private:
    void transmit(uint8_t byte) override
    {
        held_.push_back(char(byte));
        if (held_.size() >= batch)
            flush();
    }

    // The program reads at its own pace; what it has not taken yet waits here. Bytes go in batches, since
    // a socket's buffer fills with the overhead of single bytes long before their count.
    void flush() override
    {
        while (peer_ >= 0 && !held_.empty()) {
            const ssize_t put = send(peer_, held_.data(), held_.size(), MSG_NOSIGNAL);
            if (put <= 0)
                return;
            held_.erase(0, size_t(put));
        }
    }

    static constexpr size_t batch = 4096;
    int listener_ = -1, peer_ = -1;
    std::string held_;
    cycles next_arrival_ = 0;
};

} // namespace

std::unique_ptr<serial_cable> make_serial_cable(machine& m, serial_line& line, const std::string& name,
                                                const std::string& description)
{
    std::vector<std::string> parts = split(description, ',');
    const std::string kind = parts.empty() ? "" : parts[0];
    std::string rest;
    for (size_t n = 1; n < parts.size(); n++) {
        if (parts[n] == "overrun")
            line.lose_on_overrun = true;
        else if (kind.starts_with("hub:"))
            rest += "," + parts[n];
        else
            throw user_error("a serial socket has no setting " + parts[n]);
    }
    if (kind.starts_with("hub:") && kind.find('#') != std::string::npos)
        return std::make_unique<hub_cable>(m, line, name, kind + rest);
    if (kind.starts_with("socket:") && kind.size() > 7)
        return std::make_unique<socket_cable>(m, line, kind.substr(7));
    throw user_error(
        "--serial takes LINE=hub:PATH#SEGMENT[,mac=M][,overrun] or LINE=socket:PATH[,overrun], not " +
        description);
}

} // namespace decsim
