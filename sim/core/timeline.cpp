/*
 * Finds and fires the timers that are due; each timer enrols itself with its timeline and leaves
 * when destroyed.
 */
#include "core/timeline.h"

#include <algorithm>

namespace decsim {

timer* timeline::earliest() const
{
    const auto first = std::ranges::min_element(timers_, {}, &timer::due_);
    return first == timers_.end() ? nullptr : *first;
}

cycles timeline::next_event() const
{
    const timer* first = earliest();
    return first ? first->due_ : never;
}

void timeline::fire_due_timers()
{
    for (timer* first; (first = earliest()) && first->due_ <= now;) {
        // Stopped before its action runs, so that the action can start it again.
        first->stop();
        first->action_();
    }
}

timer::timer(timeline& time, std::function<void()> action) : time_(time), action_(std::move(action))
{
    time_.timers_.push_back(this);
}

timer::~timer() { std::erase(time_.timers_, this); }

void timer::start_at(cycles when)
{
    due_ = when;
    // Starting a timer can only bring the deadline closer.
    time_.deadline = std::min(time_.deadline, when);
}

} // namespace decsim
