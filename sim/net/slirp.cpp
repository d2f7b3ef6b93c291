// The slirp back end: a private network 10.0.2.0/24 whose gateway, 10.0.2.2, is the host's loopback, with a
// DHCP server that hands out 10.0.2.15.
#include "boards/machine.h"
#include "core/error.h"
#include "net/back_ends.h"
#include "net/real_time.h"

#include <arpa/inet.h>
#include <cstring>
#include <regex>
#include <slirp/libslirp.h>

namespace decsim {
namespace {

constexpr int slirp_config_version = 4;

// Frames from the machine enter libslirp through transmit(), and its answers come back through the
// send_packet callback to arrive(). fill() collects the descriptors that slirp wants watched;
// serve() then reports what happened on them and runs the timers that have come due.
class slirp_back_end : public real_time_back_end {
public:
    slirp_back_end(machine& m, wire& cable, const std::vector<std::string>& forwards);
    ~slirp_back_end() override;

    void transmit(const ethernet_frame& frame) override
    {
        slirp_input(slirp_, frame.bytes.data(), int(frame.bytes.size()));
    }

private:
    struct slirp_timer {
        SlirpTimerCb callback;
        void* argument;
        // An absolute time on the now_nanoseconds() clock, in milliseconds; negative while the
        // timer is not armed.
        int64_t due_milliseconds = -1;
    };

    void fill(std::vector<pollfd>& wanted, int& timeout) override;
    void serve(const std::vector<pollfd>& ready) override;
    void add_forward(const std::string& rule);

    static const SlirpCb callbacks;

    Slirp* slirp_ = nullptr;
    // Held by pointer because slirp keeps the address that timer_new returns, which must stay the
    // same when the vector grows.
    std::vector<std::unique_ptr<slirp_timer>> timers_;
    // The callbacks of fill() and serve() are plain C functions that get nothing but the opaque
    // pointer, so these two members carry the vectors to them. They point at the caller's vectors
    // and mean something only during the call that set them.
    std::vector<pollfd>* filling_ = nullptr;
    const std::vector<pollfd>* ready_ = nullptr;
};

in_addr address(const char* dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

// The opaque pointer is the `this` given to slirp_new(), slirp_pollfds_fill() and
// slirp_pollfds_poll().
slirp_back_end& self(void* opaque) { return *static_cast<slirp_back_end*>(opaque); }

const SlirpCb slirp_back_end::callbacks = {
    .send_packet = [](const void* buffer, size_t length, void* opaque) -> ssize_t {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        self(opaque).arrive({{bytes, bytes + length}});
        // The full length tells slirp that the whole packet was sent.
        return ssize_t(length);
    },
    .guest_error = [](const char* message, void*) { std::fprintf(stderr, "decsim: slirp: %s\r\n", message); },
    .clock_get_ns = [](void* opaque) { return self(opaque).now_nanoseconds(); },
    .timer_new = [](SlirpTimerCb callback, void* argument, void* opaque) -> void* {
        auto& timers = self(opaque).timers_;
        timers.push_back(std::make_unique<slirp_timer>(slirp_timer{callback, argument}));
        return timers.back().get();
    },
    .timer_free =
        [](void* t, void* opaque) {
            // Destroys the timer, so slirp must not use the pointer afterwards. This can happen
            // from inside the timer's own callback.
            std::erase_if(self(opaque).timers_, [t](const auto& held) { return held.get() == t; });
        },
    .timer_mod = [](void* t, int64_t due, void*) { static_cast<slirp_timer*>(t)->due_milliseconds = due; },
    .register_poll_fd = [](int, void*) {},
    .unregister_poll_fd = [](int, void*) {},
    .notify = [](void*) {},
    .init_completed = nullptr,
    .timer_new_opaque = nullptr,
};

slirp_back_end::slirp_back_end(machine& m, wire& cable, const std::vector<std::string>& forwards)
    : real_time_back_end(m, cable)
{
    SlirpConfig config = {};
    config.version = slirp_config_version;
    config.in_enabled = true;
    config.vnetwork = address("10.0.2.0");
    config.vnetmask = address("255.255.255.0");
    config.vhost = address("10.0.2.2");
    config.vdhcp_start = address("10.0.2.15");
    config.vnameserver = address("10.0.2.3");
    // What the largest Ethernet frame leaves for IP without its header and checksum; by the
    // standard sizes 1518 - 14 - 4 = 1500.
    config.if_mtu = config.if_mru = ethernet_max_frame - ethernet_header_size - ethernet_fcs_size;
    // Slirp may create timers during this call, which works because timers_ is already
    // constructed.
    slirp_ = slirp_new(&config, &callbacks, this);
    if (!slirp_)
        throw user_error("slirp cannot be set up");
    for (const std::string& rule : forwards)
        add_forward(rule);
}

slirp_back_end::~slirp_back_end() { slirp_cleanup(slirp_); }

// tcp:HOSTADDRESS:HOSTPORT-:GUESTPORT, or udp; the host address may be left out for 127.0.0.1.
void slirp_back_end::add_forward(const std::string& rule)
{
    std::smatch part;
    if (!std::regex_match(rule, part, std::regex(R"((tcp|udp):([0-9.]*):(\d{1,5})-:(\d{1,5}))")))
        throw user_error("hostfwd= takes tcp:127.0.0.1:HOSTPORT-:GUESTPORT, not " + rule);
    const std::string host = part[2].length() ? part[2].str() : "127.0.0.1";
    in_addr host_address;
    if (inet_pton(AF_INET, host.c_str(), &host_address) != 1)
        throw user_error("not an IPv4 address: " + host);
    // The guest's end is fixed at the first address of the DHCP range, so a guest that configures
    // itself with another address does not get these connections.
    if (slirp_add_hostfwd(slirp_, part[1] == "udp", host_address, std::stoi(part[3]), address("10.0.2.15"),
                          std::stoi(part[4])) < 0)
        throw user_error("cannot forward " + rule + ": " + std::strerror(errno));
}

void slirp_back_end::fill(std::vector<pollfd>& wanted, int& timeout)
{
    uint32_t slirp_timeout = uint32_t(timeout);
    filling_ = &wanted;
    slirp_pollfds_fill(
        slirp_, &slirp_timeout,
        [](int fd, int events, void* opaque) {
            std::vector<pollfd>& fds = *self(opaque).filling_;
            short wanted_events = 0;
            if (events & SLIRP_POLL_IN)
                wanted_events |= POLLIN;
            if (events & SLIRP_POLL_OUT)
                wanted_events |= POLLOUT;
            if (events & SLIRP_POLL_PRI)
                wanted_events |= POLLPRI;
            fds.push_back({fd, wanted_events, 0});
            // Slirp keeps this position and passes it back as `index` in serve(), so `ready` must
            // have the entries in the order in which they were added here.
            return int(fds.size() - 1);
        },
        this);
    // The wait may become shorter but not longer: if 20 came in and slirp leaves 5, the result is
    // 5; if it left 50, the result would stay 20.
    timeout = int(std::min<uint32_t>(slirp_timeout, uint32_t(timeout)));
}

void slirp_back_end::serve(const std::vector<pollfd>& ready)
{
    ready_ = &ready;
    slirp_pollfds_poll(
        slirp_, 0,
        [](int index, void* opaque) {
            const short got = (*self(opaque).ready_)[index].revents;
            int events = 0;
            if (got & POLLIN)
                events |= SLIRP_POLL_IN;
            if (got & POLLOUT)
                events |= SLIRP_POLL_OUT;
            if (got & POLLPRI)
                events |= SLIRP_POLL_PRI;
            // Errors and hang-ups are not asked for in fill() because poll() reports them
            // regardless.
            if (got & POLLERR)
                events |= SLIRP_POLL_ERR;
            if (got & POLLHUP)
                events |= SLIRP_POLL_HUP;
            return events;
        },
        this);
    // Timers are compared on the same clock that clock_get_ns gives slirp, brought to the
    // milliseconds of timer_mod.
    const int64_t now = now_nanoseconds() / 1'000'000;
    // Goes by index and asks for the size again each time, since a callback may add or free timers
    // and would invalidate an iterator.
    for (size_t n = 0; n < timers_.size(); n++) {
        slirp_timer& t = *timers_[n];
        if (t.due_milliseconds >= 0 && t.due_milliseconds <= now) {
            // Disarmed before the call, so that a callback which arms its timer again keeps the
            // new time. `t` must not be touched after the call, as the callback may have freed it.
            t.due_milliseconds = -1;
            t.callback(t.argument);
        }
    }
}

} // namespace

std::unique_ptr<wire_back_end> make_slirp(machine& m, wire& cable, const std::vector<std::string>& forwards)
{
    return std::make_unique<slirp_back_end>(m, cable, forwards);
}

} // namespace decsim
