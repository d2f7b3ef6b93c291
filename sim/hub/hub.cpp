// decsim-hub: an Ethernet hub for simulated machines and scripted peers, which keeps them all in lock step.
//
// Every frame a port sends reaches every other port of its segment. A segment named "air:..." carries 802.11
// frames (net/air.h), recorded with radiotap headers. Nobody runs ahead: the hub grants all
// members the same stretch of simulated time, no longer than a frame takes to cross it, or up to the next
// thing any of them will do when all are waiting; or, while only one of them could act, it alone, until its
// own frame could be answered (net/hub_protocol.h), and the rest up to where it stopped. Runs are therefore
// repeatable to the instruction, unless a segment leads to a TAP interface of the host, which puts the whole
// hub on the wall clock.
#include "core/command.h"
#include "core/error.h"
#include "net/air.h"
#include "net/hub_protocol.h"
#include "net/impairments.h"
#include "net/wire.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace decsim;

namespace {

struct port {
    int fd;
    mac_address mac;
    std::string segment;
    bool link = true;
    impairments damage;
    std::optional<int8_t> signal; // on an air: the signal its frames are heard with
    std::vector<hub::timed_frame> inbox;
    uint64_t next_event = 0;
    uint64_t sent = 0, received = 0;
    bool gone = false;
    bool alone = false; // its last reached said it can run on alone
};

struct segment {
    std::ofstream pcap;
    bool air = false;
    int tap = -1;
};

struct pcap_header {
    uint32_t magic = 0xa1b2c3d4;
    uint16_t major = 2, minor = 4;
    int32_t zone = 0;
    uint32_t accuracy = 0, snap_length = 65535, link_type = 1; // Ethernet
};
constexpr uint32_t radiotap_link_type = 127;
struct pcap_record {
    uint32_t seconds, microseconds, captured, length;
};

constexpr uint64_t billion = 1'000'000'000, thousand = 1000;

class hub_state {
public:
    hub_state(const std::string& path, unsigned members);
    ~hub_state();

    void open_pcap(const std::string& name, const std::string& file);
    void open_tap(const std::string& name, const std::string& interface);
    void run();
    std::string command(const std::string& line);

private:
    void accept_members();
    bool round();
    uint64_t first_act(const port& p) const;
    void grant(port& p, uint64_t until, uint8_t flags);
    std::optional<uint64_t> collect(size_t n, std::vector<std::pair<size_t, hub::timed_frame>>& sent);
    void forward_in_order(std::vector<std::pair<size_t, hub::timed_frame>>& sent);
    std::optional<size_t> lone_member(uint64_t& others) const;
    void lone_round(size_t lone, uint64_t others);
    void forward(size_t from, hub::timed_frame f);
    void capture(segment& s, const hub::timed_frame& f);
    void serve_taps();
    void read_commands();
    port& find_port(const std::string& mac);

    std::string path_;
    unsigned wanted_;
    int listener_ = -1;
    std::vector<port> ports_;
    std::map<std::string, segment> segments_;
    uint64_t now_ = 0;
    bool real_time_ = false;
    std::chrono::steady_clock::time_point started_;
};

// The socket appears under its name only once it listens, so that a member never finds it deaf.
hub_state::hub_state(const std::string& path, unsigned members) : path_(path), wanted_(members)
{
    const std::string preparing = path + ".new";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (preparing.size() >= sizeof address.sun_path)
        throw user_error("the socket path is too long: " + path);
    std::memcpy(address.sun_path, preparing.data(), preparing.size());
    unlink(preparing.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        listen(listener_, int(members)) < 0 || rename(preparing.c_str(), path.c_str()) < 0)
        throw user_error(path + ": " + std::strerror(errno));
}

hub_state::~hub_state()
{
    close(listener_);
    unlink(path_.c_str());
}

void hub_state::open_pcap(const std::string& name, const std::string& file)
{
    segment& s = segments_[name];
    s.pcap.open(file, std::ios::binary | std::ios::trunc);
    if (!s.pcap)
        throw user_error(file + ": cannot be written");
    pcap_header header;
    s.air = is_air_segment(name);
    if (s.air)
        header.link_type = radiotap_link_type;
    s.pcap.write(reinterpret_cast<const char*>(&header), sizeof header);
}

void hub_state::open_tap(const std::string& name, const std::string& interface)
{
    ifreq request = {};
    if (interface.size() >= sizeof request.ifr_name)
        throw user_error("a TAP interface's name is at most 15 characters: " + interface);
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::memcpy(request.ifr_name, interface.data(), interface.size());
    if (fd < 0 || ioctl(fd, TUNSETIFF, &request) < 0)
        throw user_error("TAP " + interface + ": " + std::strerror(errno));
    segments_[name].tap = fd;
    real_time_ = true;
}

// Members join until there are as many as were asked for; a station address may be used once.
void hub_state::accept_members()
{
    while (ports_.size() < wanted_) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            throw user_error(std::string("accept: ") + std::strerror(errno));
        const auto hello = hub::receive_message(fd);
        if (!hello || hello->first != hub::message::hello || hello->second.size() < ethernet_address_size) {
            close(fd);
            continue;
        }
        mac_address mac;
        std::memcpy(mac.data(), hello->second.data(), mac.size());
        const std::string name = hello->second.substr(mac.size());
        const bool taken = std::ranges::any_of(ports_, [&](const port& p) { return p.mac == mac; });
        if (taken) {
            hub::send_message(fd, hub::message::refused, "station address " + format_mac(mac) + " is taken");
            close(fd);
            continue;
        }
        hub::send_message(fd, hub::message::welcome, {});
        port& joined = ports_.emplace_back();
        joined.fd = fd;
        joined.mac = mac;
        joined.segment = name;
        segments_[name].air = is_air_segment(name);
    }
}

void hub_state::capture(segment& s, const hub::timed_frame& f)
{
    if (!s.pcap.is_open())
        return;
    std::vector<uint8_t> bytes = f.frame.bytes;
    if (s.air) {
        const std::optional<air_frame> on_air = decode_air(bytes);
        if (!on_air)
            return;
        bytes = air_radiotap(*on_air);
        bytes.insert(bytes.end(), on_air->bytes.begin(), on_air->bytes.end());
    }
    const pcap_record record = {uint32_t(f.time / billion), uint32_t(f.time % billion / thousand),
                                uint32_t(bytes.size()), uint32_t(bytes.size())};
    s.pcap.write(reinterpret_cast<const char*>(&record), sizeof record);
    s.pcap.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    s.pcap.flush();
}

// A frame that a port (or, with `from` past the ports, the segment's TAP) sent.
void hub_state::forward(size_t from, hub::timed_frame f)
{
    const std::string& name = ports_[from].segment;
    const auto spread = [&](const ethernet_frame& frame) {
        segment& s = segments_[name];
        capture(s, {f.time, frame});
        if (s.tap >= 0) [[maybe_unused]]
            const ssize_t written = write(s.tap, frame.bytes.data(), frame.bytes.size());
        for (size_t to = 0; to < ports_.size(); to++) {
            port& p = ports_[to];
            if (to == from || p.gone || p.segment != name || !p.link)
                continue;
            p.damage.pass(frame, false, [&](const ethernet_frame& arriving) {
                p.inbox.push_back({f.time + hub::latency_nanoseconds, arriving});
                p.received++;
            });
        }
    };
    port& sender = ports_[from];
    if (!sender.link)
        return;
    sender.sent++;
    if (!segments_[name].air) {
        sender.damage.pass(std::move(f.frame), true, spread);
        return;
    }
    // On the air the damage falls on the 802.11 frame, so that a corrupted one fails its check sequence,
    // and the sender's signal is the one set for it.
    if (f.frame.bytes.size() < sizeof(air_header))
        return;
    std::vector<uint8_t> header(f.frame.bytes.begin(), f.frame.bytes.begin() + sizeof(air_header));
    if (sender.signal)
        header[offsetof(air_header, signal)] = uint8_t(*sender.signal);
    ethernet_frame body{{f.frame.bytes.begin() + sizeof(air_header), f.frame.bytes.end()}};
    sender.damage.pass(std::move(body), true, [&](const ethernet_frame& damaged) {
        ethernet_frame whole{header, damaged.damaged};
        whole.bytes.insert(whole.bytes.end(), damaged.bytes.begin(), damaged.bytes.end());
        spread(whole);
    });
}

// Frames from a TAP enter their segment now, as if a port without impairments had sent them.
void hub_state::serve_taps()
{
    for (auto& [name, s] : segments_) {
        if (s.tap < 0)
            continue;
        std::vector<uint8_t> buffer(64 * 1024);
        for (ssize_t got; (got = read(s.tap, buffer.data(), buffer.size())) > 0;) {
            const ethernet_frame frame{{buffer.begin(), buffer.begin() + got}};
            capture(s, {now_, frame});
            for (port& p : ports_)
                if (!p.gone && p.segment == name && p.link)
                    p.damage.pass(frame, false, [&](const ethernet_frame& arriving) {
                        p.inbox.push_back({now_ + hub::latency_nanoseconds, arriving});
                        p.received++;
                    });
        }
    }
}

// When a member could next act of its own accord or on a frame: not before now.
uint64_t hub_state::first_act(const port& p) const
{
    uint64_t earliest = p.next_event;
    for (const hub::timed_frame& f : p.inbox)
        earliest = std::min(earliest, f.time);
    return std::max(earliest, now_);
}

// Lets a member run up to `until` with the frames that reach it by then.
void hub_state::grant(port& p, uint64_t until, uint8_t flags)
{
    std::string body;
    hub::append(body, until);
    hub::append(body, uint8_t(flags | (p.link ? hub::grant_link_up : 0)));
    std::stable_sort(p.inbox.begin(), p.inbox.end(),
                     [](const auto& a, const auto& b) { return a.time < b.time; });
    auto due = std::stable_partition(p.inbox.begin(), p.inbox.end(),
                                     [until](const hub::timed_frame& f) { return f.time <= until; });
    for (auto f = p.inbox.begin(); f != due; ++f)
        hub::append_frame(body, *f);
    p.inbox.erase(p.inbox.begin(), due);
    if (!hub::send_message(p.fd, hub::message::grant, body))
        p.gone = true;
}

// Waits for member n's reached, answering its commands meanwhile; its frames join `sent`. Returns the time
// it reached, or nothing when it has gone.
std::optional<uint64_t> hub_state::collect(size_t n, std::vector<std::pair<size_t, hub::timed_frame>>& sent)
{
    port& p = ports_[n];
    while (!p.gone) {
        const auto reply = hub::receive_message(p.fd);
        if (!reply || reply->first == hub::message::bye)
            break;
        if (reply->first == hub::message::command) {
            hub::send_message(p.fd, hub::message::answer, command(reply->second));
            continue;
        }
        uint64_t reached = 0;
        size_t offset = 0;
        const bool alone = reply->first == hub::message::reached_alone;
        const auto frames = hub::parse_frames(reply->second, 2 * sizeof(uint64_t));
        if ((reply->first != hub::message::reached && !alone) || !hub::take(reply->second, offset, reached) ||
            !hub::take(reply->second, offset, p.next_event) || !frames) {
            std::cerr << "decsim-hub: " << format_mac(p.mac) << " broke the protocol and is dropped\n";
            break;
        }
        p.alone = alone;
        for (const hub::timed_frame& f : *frames)
            sent.push_back({n, f});
        return reached;
    }
    p.gone = true;
    return std::nullopt;
}

// Frames are passed on in the order of their sending, then of their sender, then as each sent them.
void hub_state::forward_in_order(std::vector<std::pair<size_t, hub::timed_frame>>& sent)
{
    std::stable_sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) {
        return a.second.time != b.second.time ? a.second.time < b.second.time : a.first < b.first;
    });
    for (auto& [from, f] : sent)
        forward(from, std::move(f));
}

// The member that may run on alone: the only one that could act first, while it can stop at its own frames.
std::optional<size_t> hub_state::lone_member(uint64_t& others) const
{
    std::optional<size_t> first;
    uint64_t soonest = hub::never_nanoseconds;
    others = hub::never_nanoseconds;
    for (size_t n = 0; n < ports_.size(); n++) {
        if (ports_[n].gone)
            continue;
        const uint64_t at = first_act(ports_[n]);
        if (!first || at < soonest) {
            if (first)
                others = soonest;
            first = n;
            soonest = at;
        } else {
            others = std::min(others, at);
        }
    }
    if (!first || real_time_ || !ports_[*first].alone || others <= soonest)
        return std::nullopt;
    return first;
}

// Nobody else can act before `others`, so the lone member may run until a frame of theirs could reach it,
// unless its own frames stop it sooner; then everybody else is brought up to where it stopped.
void hub_state::lone_round(size_t lone, uint64_t others)
{
    const uint64_t until = others >= hub::never_nanoseconds - hub::latency_nanoseconds
                               ? hub::never_nanoseconds
                               : others + hub::latency_nanoseconds;
    grant(ports_[lone], until, hub::grant_alone);
    std::vector<std::pair<size_t, hub::timed_frame>> sent;
    const std::optional<uint64_t> reached = collect(lone, sent);
    if (!reached)
        return;
    const uint64_t stopped = std::clamp(*reached, now_, until);
    // What reaches the others by then is theirs in this stretch; the rest goes on with their own frames.
    auto later = std::stable_partition(sent.begin(), sent.end(), [stopped](const auto& s) {
        return s.second.time <= stopped - std::min(stopped, hub::latency_nanoseconds);
    });
    std::vector<std::pair<size_t, hub::timed_frame>> rest(std::make_move_iterator(later),
                                                          std::make_move_iterator(sent.end()));
    sent.erase(later, sent.end());
    for (auto& [from, f] : sent)
        forward(from, std::move(f));
    for (size_t n = 0; n < ports_.size(); n++)
        if (n != lone && !ports_[n].gone)
            grant(ports_[n], stopped, 0);
    for (size_t n = 0; n < ports_.size(); n++)
        if (n != lone)
            collect(n, rest);
    forward_in_order(rest);
    now_ = stopped;
}

// False when nothing more can happen: every member waits for a frame, and none is on its way.
bool hub_state::round()
{
    uint64_t others = 0;
    if (const std::optional<size_t> lone = lone_member(others)) {
        lone_round(*lone, others);
        return true;
    }
    uint64_t earliest = hub::never_nanoseconds;
    for (const port& p : ports_)
        if (!p.gone)
            earliest = std::min(earliest, first_act(p));
    if (earliest == hub::never_nanoseconds && !real_time_)
        return false;
    if (real_time_) {
        // Nobody may get ahead of the wall clock, and the TAP may speak at any moment.
        const auto real = std::chrono::steady_clock::now() - started_;
        const uint64_t wall = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count());
        if (now_ > wall)
            std::this_thread::sleep_for(std::chrono::nanoseconds(now_ - wall));
        earliest = now_;
    }
    const uint64_t until = earliest + hub::latency_nanoseconds;

    for (port& p : ports_)
        if (!p.gone)
            grant(p, until, 0);
    std::vector<std::pair<size_t, hub::timed_frame>> sent;
    for (size_t n = 0; n < ports_.size(); n++)
        collect(n, sent);
    forward_in_order(sent);
    now_ = until;
    serve_taps();
    return true;
}

port& hub_state::find_port(const std::string& mac)
{
    const mac_address wanted = parse_mac(mac);
    for (port& p : ports_)
        if (p.mac == wanted && !p.gone)
            return p;
    throw user_error("no port has the station address " + mac);
}

// link MAC up|down, impair MAC key=value[,...], signal MAC DBM, ports, time.
std::string hub_state::command(const std::string& line)
{
    try {
        arguments args(line);
        const std::string name = args.word();
        if (name == "link") {
            port& p = find_port(args.word());
            const std::string state = args.word();
            if (state != "up" && state != "down")
                throw user_error("link takes up or down");
            p.link = state == "up";
            return "ok";
        }
        if (name == "impair") {
            port& p = find_port(args.word());
            p.damage.set_all(args.word());
            return "ok";
        }
        if (name == "signal") {
            port& p = find_port(args.word());
            const int dbm = std::stoi(args.word());
            if (dbm < -128 || dbm > 127)
                throw user_error("a signal is from -128 to 127 dBm");
            p.signal = int8_t(dbm);
            return "ok";
        }
        if (name == "time")
            return format("ok %llu", static_cast<unsigned long long>(now_));
        if (name == "ports") {
            std::string text = "ok";
            for (const port& p : ports_) {
                const impairments::statistics& d = p.damage.counts();
                text += format(
                    " %s,%s,%s,sent=%llu,received=%llu,lost=%llu,duplicated=%llu,reordered=%llu,"
                    "corrupted=%llu",
                    format_mac(p.mac).c_str(), p.segment.c_str(),
                    p.gone   ? "gone"
                    : p.link ? "up"
                             : "down",
                    static_cast<unsigned long long>(p.sent), static_cast<unsigned long long>(p.received),
                    static_cast<unsigned long long>(d.lost), static_cast<unsigned long long>(d.duplicated),
                    static_cast<unsigned long long>(d.reordered),
                    static_cast<unsigned long long>(d.corrupted));
            }
            return text;
        }
        throw user_error("the hub has no command " + name);
    } catch (const user_error& error) {
        return std::string("error ") + error.what();
    }
}

void hub_state::read_commands()
{
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    static std::string pending;
    while (poll(&in, 1, 0) > 0 && (in.revents & POLLIN)) {
        char buffer[512];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            in.fd = -1;
            break;
        }
        pending.append(buffer, size_t(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            std::cout << command(pending.substr(0, end)) << std::endl;
    }
}

void hub_state::run()
{
    accept_members();
    started_ = std::chrono::steady_clock::now();
    while (std::ranges::any_of(ports_, [](const port& p) { return !p.gone; }) && round())
        read_commands();
    for (const port& p : ports_)
        close(p.fd);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app("An Ethernet hub that keeps simulated machines and scripted peers in lock step. Commands on "
                 "standard input: link MAC up|down, impair MAC key=value[,...], signal MAC DBM, ports, time.",
                 "decsim-hub");
    std::string path;
    unsigned members = 2;
    std::vector<std::string> pcaps, taps;
    app.add_option("socket", path, "Where members connect")->required();
    app.add_option("--members", members, "Start once so many have joined")->capture_default_str();
    app.add_option("--pcap", pcaps, "SEGMENT=FILE: capture a segment's frames")->allow_extra_args(false);
    app.add_option("--tap", taps, "SEGMENT=NAME: join a TAP interface to a segment")->allow_extra_args(false);
    try {
        app.parse(argc, argv);
        hub_state hub(path, members);
        const auto split = [](const std::string& setting, const char* option) {
            const size_t equals = setting.find('=');
            if (equals == std::string::npos || equals == 0)
                throw user_error(std::string(option) + " takes SEGMENT=VALUE, not " + setting);
            return std::pair{setting.substr(0, equals), setting.substr(equals + 1)};
        };
        for (const std::string& p : pcaps) {
            const auto [name, file] = split(p, "--pcap");
            hub.open_pcap(name, file);
        }
        for (const std::string& t : taps) {
            const auto [name, interface] = split(t, "--tap");
            hub.open_tap(name, interface);
        }
        hub.run();
        return 0;
    } catch (const CLI::Error& error) {
        return app.exit(error);
    } catch (const std::exception& error) {
        std::cerr << "decsim-hub: " << error.what() << '\n';
        return 1;
    }
}
