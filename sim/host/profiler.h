// Counts the instructions executed in each of the kernel's functions. Skipped idle time is not counted.
#pragma once

#include "host/simulation.h"

namespace decsim {

class profiler {
public:
    // A lap runs from the instruction at one address to the next that is executed at the other.
    struct lap_marks {
        uint32_t start, stop;
    };

    // Starts counting; with marks, only during laps.
    explicit profiler(simulation& sim, std::optional<lap_marks> marks = {});
    ~profiler();

    // The busiest function first.
    std::vector<std::pair<std::string, uint64_t>> result() const;
    const std::vector<uint64_t>& laps() const { return laps_; }

private:
    bool in_lap(uint32_t pc);

    simulation& sim_;
    const std::optional<lap_marks> marks_;
    std::optional<uint64_t> lap_; // the instructions so far, during one
    std::vector<uint64_t> laps_;
    std::vector<uint64_t> by_address_; // for each word at the start of the unmapped segment
    uint64_t in_user_mode_ = 0, elsewhere_ = 0;
};

} // namespace decsim
