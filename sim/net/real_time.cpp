#include "net/real_time.h"

#include "boards/machine.h"

namespace decsim {
namespace {

constexpr uint64_t pump_microseconds = 1000;
constexpr double slack_seconds = 0.1; // being further behind than this is forgiven, not made up for

} // namespace

real_time_back_end::real_time_back_end(machine& m, wire& cable)
    : machine_(m), wire_(cable), pump_(m.time, [this] { pump(); })
{
    pump_.start_microseconds(pump_microseconds);
}

int64_t real_time_back_end::now_nanoseconds() const
{
    constexpr uint64_t nanoseconds = 1'000'000'000;
    const timeline& t = machine_.time;
    return int64_t(t.now / t.hz * nanoseconds + t.now % t.hz * nanoseconds / t.hz);
}

void real_time_back_end::pump()
{
    using namespace std::chrono;
    const auto real = steady_clock::now();
    const double simulated = machine_.time.seconds();
    if (!start_ || duration<double>(real - *start_).count() - (simulated - start_seconds_) > slack_seconds) {
        start_ = real;
        start_seconds_ = simulated;
    }
    const double ahead = (simulated - start_seconds_) - duration<double>(real - *start_).count();

    std::vector<pollfd> wanted;
    int timeout = std::max(0, int(ahead * 1000));
    fill(wanted, timeout);
    timeout = std::min(timeout, std::max(0, int(ahead * 1000)));
    if (poll(wanted.data(), wanted.size(), timeout) >= 0)
        serve(wanted);
    pump_.start_microseconds(pump_microseconds);
}

} // namespace decsim
