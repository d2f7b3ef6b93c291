// Whole transfers on the bulk pipes of the network models: those waiting for the IN endpoint, handed out a
// packet at a time, and the one arriving on the OUT endpoint. A transfer whose last packet is full ends with
// an empty one, either way. A device sends its packets whole, whatever the host asked for: when the host
// asked for less, its controller reports the overflow.
#pragma once

#include "usb/wire.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace decsim {

class bulk_in_queue {
public:
    explicit bulk_in_queue(size_t packet) : packet_(packet) {}

    bool empty() const { return transfers_.empty(); }
    size_t size() const { return transfers_.size(); }
    void push(std::vector<uint8_t> transfer) { transfers_.push_back(std::move(transfer)); }

    // The next packet; nothing when no transfer waits.
    std::optional<std::vector<uint8_t>> next()
    {
        if (transfers_.empty())
            return std::nullopt;
        const std::vector<uint8_t>& first = transfers_.front();
        const size_t n = std::min(packet_, first.size() - sent_);
        std::vector<uint8_t> bytes(first.begin() + long(sent_), first.begin() + long(sent_ + n));
        sent_ += n;
        if (n < packet_) {
            transfers_.pop_front();
            sent_ = 0;
        }
        return bytes;
    }

    // The answer to an IN token: the next packet, or NAK.
    usb_in_answer answer()
    {
        std::optional<std::vector<uint8_t>> bytes = next();
        if (!bytes)
            return {usb_answer::nak};
        return {usb_answer::ack, false, std::move(*bytes)};
    }

private:
    const size_t packet_;
    std::deque<std::vector<uint8_t>> transfers_;
    size_t sent_ = 0; // of the first
};

class bulk_out_transfer {
public:
    explicit bulk_out_transfer(size_t packet) : packet_(packet) {}

    // Adds a packet; the whole transfer once a short one ends it.
    std::optional<std::vector<uint8_t>> add(std::span<const uint8_t> bytes)
    {
        collected_.insert(collected_.end(), bytes.begin(), bytes.end());
        if (bytes.size() == packet_)
            return std::nullopt;
        return std::exchange(collected_, {});
    }

private:
    const size_t packet_;
    std::vector<uint8_t> collected_;
};

} // namespace decsim
