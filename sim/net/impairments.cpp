/*
 * Decides by seeded random draws what becomes of each frame given to pass: lost, damaged in one
 * bit, sent twice, or held until later frames of its direction have gone by. Both directions and
 * the collision check share one generator, so a seed repeats its damage only if the calls and the
 * order of the draws stay the same.
 */
#include "net/impairments.h"

#include "core/command.h"
#include "core/error.h"

#include <sstream>

namespace decsim {
namespace {

constexpr unsigned held_most = 3, byte_bits = 8;

double probability(const std::string& key, const std::string& value)
{
    size_t used = 0;
    // The -1 survives a failed stod and then fails the range check, which is negated so that NaN
    // fails as well.
    double p = -1;
    try {
        p = std::stod(value, &used);
    } catch (const std::exception&) {
    }
    if (used != value.size() || !(p >= 0 && p <= 1))
        throw user_error(key + "= takes a probability from 0 to 1, not " + value);
    return p;
}

} // namespace

bool impairments::set(const std::string& key, const std::string& value)
{
    if (key == "loss")
        loss_ = probability(key, value);
    else if (key == "dup")
        dup_ = probability(key, value);
    else if (key == "reorder")
        reorder_ = probability(key, value);
    else if (key == "corrupt")
        corrupt_ = probability(key, value);
    else if (key == "collide")
        collide_ = probability(key, value);
    else if (key == "seed")
        random_.seed(uint32_t(arguments(value).number()));
    else
        return false;
    return true;
}

// Settings take effect one by one, so those before a bad one stay set when this throws.
void impairments::set_all(const std::string& settings)
{
    std::istringstream in(settings);
    for (std::string setting; std::getline(in, setting, ',');) {
        const size_t equals = setting.find('=');
        if (equals == std::string::npos)
            throw user_error("impairments are key=value[,key=value...], not " + settings);
        if (!set(setting.substr(0, equals), setting.substr(equals + 1)))
            throw user_error("there is no impairment " + setting.substr(0, equals));
    }
}

bool impairments::chance(double p)
{
    // A probability of 0 draws nothing, so an impairment that is off does not shift the others'
    // random sequence.
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p;
}

void impairments::pass(ethernet_frame frame, bool outward, const handler& on)
{
    auto& held = held_[outward];
    if (chance(loss_)) {
        counts_.lost++;
        return;
    }
    if (chance(corrupt_) && !frame.bytes.empty()) {
        const size_t bit =
            std::uniform_int_distribution<size_t>(0, frame.bytes.size() * byte_bits - 1)(random_);
        // Bit 19, for example, is bit 3 of byte 2.
        frame.bytes[bit / byte_bits] ^= 1 << bit % byte_bits;
        frame.damaged = true;
        counts_.corrupted++;
    }
    const bool twice = chance(dup_);
    // Taken before this frame can join the queue, so that it does not count as passing itself.
    const size_t waiting = held.size();
    if (chance(reorder_)) {
        counts_.reordered++;
        held.emplace_back(frame, std::uniform_int_distribution<unsigned>(1, held_most)(random_));
    } else {
        on(frame);
    }
    if (twice) {
        counts_.duplicated++;
        on(frame);
    }
    std::vector<ethernet_frame> released;
    // An erase moves the next entry to index kept, which therefore advances only past entries that
    // stay. Counts of 1 and 2 release the first frame and leave the second with 1.
    for (size_t n = 0, kept = 0; n < waiting; n++) {
        auto& [frame_held, behind] = held[kept];
        if (--behind == 0) {
            released.push_back(std::move(frame_held));
            held.erase(held.begin() + long(kept));
        } else {
            kept++;
        }
    }
    for (const ethernet_frame& late : released)
        on(late);
}

} // namespace decsim
