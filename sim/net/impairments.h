// Seeded damage to frames on their way: loss, a flipped bit, duplicates, and frames held back behind the next
// one to three that pass the same way. Wires and the hub's ports share it.
#pragma once

#include "net/frame.h"

#include <deque>
#include <functional>
#include <random>
#include <string>

namespace decsim {

class impairments {
public:
    struct statistics {
        uint64_t lost = 0, duplicated = 0, reordered = 0, corrupted = 0;
    };
    using handler = std::function<void(const ethernet_frame&)>;

    // Takes loss, dup, reorder, corrupt and collide, as probabilities from 0 to 1, and seed. False if the key
    // is not one of them; throws user_error if the value is bad.
    bool set(const std::string& key, const std::string& value);
    // key=value[,key=value...]; throws user_error.
    void set_all(const std::string& settings);

    // Whether this attempt to send meets a collision.
    bool collides() { return chance(collide_); }

    // Hands on what is left of the frame, now or later; each direction holds its own frames back.
    void pass(ethernet_frame frame, bool outward, const handler& on);

    const statistics& counts() const { return counts_; }

private:
    bool chance(double probability);

    double loss_ = 0, dup_ = 0, reorder_ = 0, corrupt_ = 0, collide_ = 0;
    std::mt19937 random_{1};
    std::deque<std::pair<ethernet_frame, unsigned>> held_[2]; // with the frames each still waits behind
    statistics counts_;
};

} // namespace decsim
