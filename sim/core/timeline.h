// Simulated time: the count of processor cycles, and the timers that devices set on it.
//
// Nothing in the machine may look at the host's clock; that is what makes runs repeatable.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace decsim {

using cycles = uint64_t;
inline constexpr cycles never = std::numeric_limits<cycles>::max();

class timer;

class timeline {
public:
    explicit timeline(uint64_t hz) : hz(hz) {}

    cycles from_seconds(double s) const { return cycles(s * double(hz)); }
    cycles from_microseconds(uint64_t us) const { return us * hz / 1'000'000; }
    double seconds() const { return double(now) / double(hz); }

    // How often a clock of another rate has ticked so far, and the cycle of its nth tick.
    uint64_t ticks(uint64_t rate) const { return now / hz * rate + now % hz * rate / hz; }
    cycles time_of_tick(uint64_t n, uint64_t rate) const
    {
        return n / rate * hz + (n % rate * hz + rate - 1) / rate;
    }

    cycles next_event() const;
    void fire_due_timers();

    // Makes the processor pause after the current instruction and look at the world again.
    void attention() { deadline = 0; }

    cycles now = 0;
    cycles deadline = 0; // the processor runs undisturbed up to here
    const uint64_t hz;

private:
    friend class timer;
    timer* earliest() const;

    std::vector<timer*> timers_; // a dozen at most, so a scan beats a heap
};

// A one-shot timer. Timers that are due together fire in the order of their creation.
class timer {
public:
    timer(timeline& time, std::function<void()> action);
    ~timer();
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;

    void start_at(cycles when);
    void start(cycles delay) { start_at(time_.now + delay); }
    void start_microseconds(uint64_t us) { start(time_.from_microseconds(us)); }
    void stop() { due_ = never; }
    bool running() const { return due_ != never; }

private:
    friend class timeline;

    timeline& time_;
    std::function<void()> action_;
    cycles due_ = never;
};

} // namespace decsim
