/*
 * Hooks the processor's observer to count executed instructions, by word address for kernel code
 * and in two sums for the rest; result() later adds the words up by function.
 */
#include "host/profiler.h"

#include <algorithm>
#include <utility>

namespace decsim {

profiler::profiler(simulation& sim, std::optional<lap_marks> marks) : sim_(sim), marks_(marks)
{
    for (const program::segment& s : sim.kernel.segments()) {
        const size_t words = ((s.address & unmapped_mask) + s.contents.size()) / sizeof(instruction);
        by_address_.resize(std::max(by_address_.size(), words));
    }
    sim.hardware.processor.observe([this](uint32_t pc) {
        if (marks_ && !in_lap(pc))
            return true;
        // The mask brings the cached and uncached views of an address to one counter.
        const size_t index = (pc & unmapped_mask) / sizeof(instruction);
        (pc < kseg0                                 ? in_user_mode_
         : pc < kseg2 && index < by_address_.size() ? by_address_[index]
                                                    : elsewhere_)++;
        return true;
    });
}

bool profiler::in_lap(uint32_t pc)
{
    // Reaching start again restarts the count. The start instruction is counted and the stop one
    // is not: start, two others and stop make a lap of 3.
    if (pc == marks_->start)
        lap_ = 0;
    else if (pc == marks_->stop && lap_)
        laps_.push_back(*std::exchange(lap_, std::nullopt));
    return lap_ && ++*lap_;
}

profiler::~profiler() { sim_.hardware.processor.observe(nullptr); }

std::vector<std::pair<std::string, uint64_t>> profiler::result() const
{
    std::map<std::string, uint64_t> totals = {{"[user]", in_user_mode_}, {"[elsewhere]", elsewhere_}};
    for (size_t index = 0; index < by_address_.size(); index++) {
        if (by_address_[index] == 0)
            continue;
        const std::string name = sim_.kernel.function_at(kseg0 + index * sizeof(instruction));
        totals[name.empty() ? "[vectors]" : name] += by_address_[index];
    }
    std::erase_if(totals, [](const auto& entry) { return entry.second == 0; });
    std::vector<std::pair<std::string, uint64_t>> sorted(totals.begin(), totals.end());
    // The map is in name order and the sort is stable, so entries with equal counts stay in name
    // order.
    std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

} // namespace decsim
