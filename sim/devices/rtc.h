// The MC146818-compatible clock: time of day, periodic interrupt and battery-backed RAM.
// Register n is the low byte of word n.
#pragma once

#include "core/device.h"
#include "core/timeline.h"

#include <array>
#include <ctime>
#include <functional>
#include <random>

namespace decsim {

class rtc : public device {
public:
    static constexpr unsigned register_count = 64;

    // The chip starts as an operating system would have left it: with the time within the year of `date`,
    // counted from the start of 1972.
    rtc(timeline& time, time_t date, irq_line interrupt);

    void reset() override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value, uint32_t lanes) override;

    // Adds periodic interrupts at seeded random moments, on average `spacing` cycles apart; 0 stops them.
    void inject_ticks(uint32_t seed, cycles spacing);

    // At a terminal: when the guest first reads the time of day, the chip is set to what `host_time` says
    // then, unless the guest has set it itself. Reading only the seconds, as a probe does, does not count.
    void take_host_time_when_read(std::function<time_t()> host_time) { host_time_ = std::move(host_time); }
    bool takes_host_time() const { return bool(host_time_); }

private:
    void set_date(time_t date);
    void store_time(const tm& time);
    void count_second();
    void schedule_tick();
    void schedule_extra_tick();
    void flag(uint8_t events);

    timeline& time_;
    irq_line interrupt_;
    std::array<uint8_t, register_count> registers_ = {};
    timer second_, tick_, extra_tick_;
    std::minstd_rand random_;
    cycles extra_spacing_ = 0;
    std::function<time_t()> host_time_;
};

} // namespace decsim
