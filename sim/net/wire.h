// The cable between a network chip and what lies beyond it: a back end (nothing, a host network, a hub),
// with a capture file and seeded impairments on the way.
//
// The chip calls send() when a frame has left it and reads carrier(); whatever comes in reaches it through
// on_receive, at the simulated time it arrives.
#pragma once

#include "core/command.h"
#include "core/timeline.h"
#include "net/frame.h"
#include "net/impairments.h"

#include <fstream>
#include <memory>
#include <string>

namespace decsim {

class machine;
class wire;

// What a wire leads to.
class wire_back_end {
public:
    virtual ~wire_back_end() = default;

    // The frame as it leaves the machine, now.
    virtual void transmit(const ethernet_frame& frame) = 0;
};

class wire {
public:
    struct statistics {
        uint64_t sent = 0, received = 0;
    };

    // The rest of the cable's description is "kind[,key=value...]". `where` names it in commands and
    // counters, and gives the default station address. Throws user_error.
    wire(machine& m, const std::string& where, const std::string& description, mac_address default_mac);
    ~wire();

    // For the chip.
    bool carrier() const { return link_up_; }
    double speed() const { return speed_; }             // times 10 Mbit/s
    bool collides() { return impairments_.collides(); } // for each attempt to send
    void send(ethernet_frame frame);
    std::function<void(const ethernet_frame&)> on_receive = [](const ethernet_frame&) {};

    // For the back end: a frame that has come in, now.
    void deliver(ethernet_frame frame);

    void set_link(bool up) { link_up_ = up; }
    void impair(const std::string& settings) { impairments_.set_all(settings); } // as on the command line
    const mac_address& mac() const { return mac_; }
    const std::string& where() const { return where_; }
    const statistics& counts() const { return counts_; }
    const impairments::statistics& damage() const { return impairments_.counts(); }

private:
    void arrive(const ethernet_frame& frame);
    void capture(const ethernet_frame& frame);

    machine& machine_;
    const std::string where_;
    mac_address mac_;
    bool link_up_ = true;
    double speed_ = 1;
    impairments impairments_;
    std::unique_ptr<wire_back_end> back_end_;
    std::ofstream pcap_;
    statistics counts_;
};

// Parses 08:00:2b:00:00:01. Throws user_error.
mac_address parse_mac(const std::string& text);
std::string format_mac(const mac_address& mac);

} // namespace decsim
