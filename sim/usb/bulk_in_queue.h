// Whole transfers waiting for a bulk IN endpoint, handed out a packet at a time. A transfer whose last
// packet is full ends with an empty one, as a device does when the host may ask for more.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace decsim {

class bulk_in_queue {
public:
    explicit bulk_in_queue(size_t packet) : packet_(packet) {}

    bool empty() const { return transfers_.empty(); }
    size_t size() const { return transfers_.size(); }
    void push(std::vector<uint8_t> transfer) { transfers_.push_back(std::move(transfer)); }

    // The next packet, at most `maximum` bytes; nothing when no transfer waits.
    std::optional<std::vector<uint8_t>> next(size_t maximum)
    {
        if (transfers_.empty())
            return std::nullopt;
        const std::vector<uint8_t>& first = transfers_.front();
        const size_t n = std::min({maximum, packet_, first.size() - sent_});
        std::vector<uint8_t> bytes(first.begin() + long(sent_), first.begin() + long(sent_ + n));
        sent_ += n;
        if (n < packet_) {
            transfers_.pop_front();
            sent_ = 0;
        }
        return bytes;
    }

private:
    const size_t packet_;
    std::deque<std::vector<uint8_t>> transfers_;
    size_t sent_ = 0; // of the first
};

} // namespace decsim
