// Back ends that lead to the host's own network, which does not wait: the machine is held to the wall clock,
// and sleeps on the back end's descriptors when it is ahead.
#pragma once

#include "net/wire.h"

#include <chrono>
#include <deque>
#include <optional>
#include <poll.h>

namespace decsim {

class real_time_back_end : public wire_back_end {
public:
    real_time_back_end(machine& m, wire& cable);

protected:
    // The descriptors to wait on, and what to do when they are ready; both called from the pump.
    virtual void fill(std::vector<pollfd>& wanted, int& timeout_milliseconds) = 0;
    virtual void serve(const std::vector<pollfd>& ready) = 0;

    int64_t now_nanoseconds() const;

    // Hands a frame from the host to the wire. Frames follow one another at the wire's speed, as on a real
    // segment: a burst the host gives at once would otherwise reach the chip all in the same instant.
    void arrive(ethernet_frame frame);

    machine& machine_;
    wire& wire_;

private:
    void pump();
    void deliver_next();

    timer pump_;
    timer arrivals_;
    std::deque<ethernet_frame> incoming_;
    cycles wire_free_ = 0; // when the frame on the wire has all arrived
    std::optional<std::chrono::steady_clock::time_point> start_;
    double start_seconds_ = 0;
};

} // namespace decsim
