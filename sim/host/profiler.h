// Counts the instructions executed in each of the kernel's functions. Skipped idle time is not counted.
#pragma once

#include "host/simulation.h"

namespace decsim {

class profiler {
public:
    explicit profiler(simulation& sim); // starts counting
    ~profiler();

    // The busiest function first.
    std::vector<std::pair<std::string, uint64_t>> result() const;

private:
    simulation& sim_;
    std::vector<uint64_t> by_address_; // for each word at the start of the unmapped segment
    uint64_t in_user_mode_ = 0, elsewhere_ = 0;
};

} // namespace decsim
