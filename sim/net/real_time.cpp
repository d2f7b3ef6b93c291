/*
 * Holds simulated time to the host's steady clock and spaces incoming frames at the wire's speed.
 * A timer runs pump every simulated millisecond, which sleeps in poll while the machine is ahead
 * and then lets the derived class serve its descriptors. Frames given to arrive are queued, and
 * deliver_next passes them on one at a time, restarting its own timer while more wait.
 */
#include "net/real_time.h"

#include "boards/machine.h"

namespace decsim {
namespace {

constexpr uint64_t pump_microseconds = 1000;
constexpr double slack_seconds = 0.1; // being further behind than this is forgiven, not made up for
constexpr size_t most_waiting = 256;  // frames beyond this are lost, as a host's queue would lose them
constexpr double bits_per_second = 10e6;
constexpr unsigned overhead_bits = (8 + 4) * 8 + 96; // preamble, frame check sequence, gap

} // namespace

real_time_back_end::real_time_back_end(machine& m, wire& cable)
    : machine_(m), wire_(cable), pump_(m.time, [this] { pump(); }),
      arrivals_(m.time, [this] { deliver_next(); })
{
    pump_.start_microseconds(pump_microseconds);
}

int64_t real_time_back_end::now_nanoseconds() const
{
    constexpr uint64_t nanoseconds = 1'000'000'000;
    const timeline& t = machine_.time;
    // Whole seconds and the remainder are scaled apart, so that multiplying the full cycle count
    // cannot overflow.
    return int64_t(t.now / t.hz * nanoseconds + t.now % t.hz * nanoseconds / t.hz);
}

void real_time_back_end::arrive(ethernet_frame frame)
{
    if (incoming_.size() >= most_waiting)
        return;
    incoming_.push_back(std::move(frame));
    if (!arrivals_.running())
        deliver_next();
}

void real_time_back_end::deliver_next()
{
    timeline& time = machine_.time;
    if (incoming_.empty())
        return;
    // The queue can be empty while the last frame still occupies the wire, so a call straight from
    // arrive may have to wait here.
    if (time.now < wire_free_)
        return arrivals_.start_at(wire_free_);
    ethernet_frame frame = std::move(incoming_.front());
    incoming_.pop_front();
    const double bits = double(frame.bytes.size() * 8 + overhead_bits);
    // A 60-byte frame takes 480 + 192 = 672 bits, or 67.2 microseconds where speed() is 1.
    wire_free_ = time.now + std::max<cycles>(1, time.from_seconds(bits / (bits_per_second * wire_.speed())));
    wire_.deliver(std::move(frame));
    if (!incoming_.empty())
        arrivals_.start_at(wire_free_);
}

void real_time_back_end::pump()
{
    using namespace std::chrono;
    const auto real = steady_clock::now();
    const double simulated = machine_.time.seconds();
    // At 0.3 s behind, both starting points move to the present and the lag is dropped.
    if (!start_ || duration<double>(real - *start_).count() - (simulated - start_seconds_) > slack_seconds) {
        start_ = real;
        start_seconds_ = simulated;
    }
    const double ahead = (simulated - start_seconds_) - duration<double>(real - *start_).count();

    std::vector<pollfd> wanted;
    // Truncated to whole milliseconds: a lead of 2.5 ms sleeps for 2, and the rest carries over to
    // the next pump.
    int timeout = std::max(0, int(ahead * 1000));
    fill(wanted, timeout);
    // fill may shorten the wait, but not stretch it beyond the machine's lead.
    timeout = std::min(timeout, std::max(0, int(ahead * 1000)));
    if (poll(wanted.data(), wanted.size(), timeout) >= 0)
        serve(wanted);
    pump_.start_microseconds(pump_microseconds);
}

} // namespace decsim
