// A wire that is a port of decsim-hub: the machine runs in lock step with the hub and its other members.
#include "boards/machine.h"
#include "core/error.h"
#include "net/back_ends.h"
#include "net/hub_protocol.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace decsim {
namespace {

class hub_port : public wire_back_end {
public:
    hub_port(machine& m, wire& cable, const std::string& path, const std::string& segment);
    ~hub_port() override;

    void transmit(const ethernet_frame& frame) override;

    // Around a run of the control channel: see pause_hub_ports().
    static void pause();
    static void resume();

private:
    uint64_t nanoseconds(cycles c) const
    {
        return c / time_.hz * billion + c % time_.hz * billion / time_.hz;
    }
    cycles cycle_of(uint64_t ns) const
    {
        return ns / billion * time_.hz + (ns % billion * time_.hz + billion - 1) / billion;
    }

    // Every port of the machine reaches the hub's time together, then waits for the next grant: a machine
    // with two ports cannot wait on one while the hub waits for the other.
    static std::vector<hub_port*>& ports();
    static void round();

    void await_grant();
    void send_reached(hub::message kind);
    void deliver_due();

    static constexpr uint64_t billion = 1'000'000'000;

    timeline& time_;
    cpu& processor_;
    wire& wire_;
    int fd_ = -1;
    timer boundary_, arrivals_;
    uint64_t granted_ = 0;
    uint64_t stop_ = 0;    // where this stretch ends: granted_, or sooner when it runs alone
    bool alone_ = false;   // this stretch is a grant_alone one
    bool paused_ = false;  // reached was sent at a pause; the grant is awaited when the machine goes on
    bool running_ = false; // the first grant has come
    std::vector<hub::timed_frame> sent_;
    std::deque<hub::timed_frame> coming_; // in order of arrival
};

hub_port::hub_port(machine& m, wire& cable, const std::string& path, const std::string& segment)
    : time_(m.time), processor_(m.processor), wire_(cable), boundary_(m.time, [] { round(); }),
      arrivals_(m.time, [this] { deliver_due(); })
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw user_error("the hub's socket path is too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        const int error = errno;
        if (fd_ >= 0)
            close(fd_);
        throw user_error("hub " + path + ": " + std::strerror(error));
    }
    std::string hello(cable.mac().begin(), cable.mac().end());
    hello += segment;
    const auto answer =
        hub::send_message(fd_, hub::message::hello, hello) ? hub::receive_message(fd_) : std::nullopt;
    if (!answer || answer->first != hub::message::welcome) {
        close(fd_);
        throw user_error("hub " + path + " refused to let us join" +
                         (answer ? ": " + answer->second : std::string()));
    }
    // The hub's first grant waits for all its members, so it is awaited only once the machine runs, when
    // every port of this one has joined.
    ports().push_back(this);
    boundary_.start_at(time_.now);
}

hub_port::~hub_port()
{
    std::erase(ports(), this);
    hub::send_message(fd_, hub::message::bye, {});
    close(fd_);
}

std::vector<hub_port*>& hub_port::ports()
{
    static std::vector<hub_port*> all;
    return all;
}

void hub_port::round()
{
    for (hub_port* port : ports())
        port->boundary_.stop();
    for (hub_port* port : ports())
        if (port->running_)
            port->send_reached(hub::message::reached_alone);
    for (hub_port* port : ports())
        port->await_grant();
}

void hub_port::transmit(const ethernet_frame& frame)
{
    const uint64_t at = nanoseconds(time_.now);
    sent_.push_back({at, frame});
    // Running alone, the machine must not pass the soonest time at which an answer could come back.
    if (alone_ && at + 2 * hub::latency_nanoseconds < stop_) {
        stop_ = at + 2 * hub::latency_nanoseconds;
        boundary_.start_at(std::max(time_.now, cycle_of(stop_)));
    }
}

// A stretch run alone ends where the control channel pauses the machine, so that the others catch up with
// it and take whatever the test hands them meanwhile at that time, as they would in plain lock step. The
// next stretch is then an ordinary one.
void hub_port::pause()
{
    if (!std::ranges::any_of(ports(), [](const hub_port* port) { return port->alone_ && port->running_; }))
        return;
    for (hub_port* port : ports()) {
        port->boundary_.stop();
        port->stop_ = std::min(port->stop_, port->nanoseconds(port->time_.now));
        port->send_reached(hub::message::reached);
        port->paused_ = true;
    }
}

void hub_port::resume()
{
    for (hub_port* port : ports())
        if (std::exchange(port->paused_, false))
            port->await_grant();
}

// Waits for the hub to let the machine go on, which it does once every member has reached the same time.
void hub_port::await_grant()
{
    const auto grant = hub::receive_message(fd_);
    uint64_t until = 0;
    uint8_t link = 0;
    size_t offset = 0;
    std::optional<std::vector<hub::timed_frame>> frames;
    if (!grant || grant->first != hub::message::grant || !hub::take(grant->second, offset, until) ||
        !hub::take(grant->second, offset, link) || !(frames = hub::parse_frames(grant->second, offset))) {
        std::fprintf(stderr, "decsim: the hub has gone away\r\n");
        std::exit(1);
    }
    granted_ = stop_ = until;
    alone_ = (link & hub::grant_alone) != 0 && ports().size() == 1;
    running_ = true;
    wire_.set_link((link & hub::grant_link_up) != 0);
    // A stretch run alone may have stopped short of frames it was given, which then wait here, and later
    // ones can come before them.
    for (hub::timed_frame& f : *frames)
        coming_.insert(
            std::upper_bound(coming_.begin(), coming_.end(), f.time,
                             [](uint64_t time, const hub::timed_frame& c) { return time < c.time; }),
            std::move(f));
    if (!coming_.empty())
        arrivals_.start_at(std::max(time_.now, cycle_of(coming_.front().time)));
    if (until != hub::never_nanoseconds)
        boundary_.start_at(std::max(time_.now, cycle_of(until)));
}

// A machine with more than one port cannot run alone: it could not stop for one while the others wait.
void hub_port::send_reached(hub::message kind)
{
    deliver_due();
    std::string body;
    const uint64_t next = processor_.idle() && time_.next_event() != never ? nanoseconds(time_.next_event())
                          : processor_.idle()                              ? hub::never_nanoseconds
                                                                           : nanoseconds(time_.now);
    hub::append(body, std::min(stop_, granted_));
    hub::append(body, next);
    for (const hub::timed_frame& f : std::exchange(sent_, {}))
        hub::append_frame(body, f);
    if (!hub::send_message(fd_, ports().size() == 1 ? kind : hub::message::reached, body)) {
        std::fprintf(stderr, "decsim: the hub has gone away\r\n");
        std::exit(1);
    }
}

void hub_port::deliver_due()
{
    while (!coming_.empty() && cycle_of(coming_.front().time) <= time_.now) {
        const ethernet_frame frame = std::move(coming_.front().frame);
        coming_.pop_front();
        wire_.deliver(frame);
    }
    if (!coming_.empty())
        arrivals_.start_at(cycle_of(coming_.front().time));
}

} // namespace

void pause_hub_ports() { hub_port::pause(); }
void resume_hub_ports() { hub_port::resume(); }

std::unique_ptr<wire_back_end> make_hub_port(machine& m, wire& cable, const std::string& path,
                                             const std::string& segment)
{
    return std::make_unique<hub_port>(m, cable, path, segment);
}

} // namespace decsim
