// Whole transfers on a device's bulk and interrupt pipes: those waiting for an IN endpoint, handed out a
// packet at a time, and the one arriving on an OUT endpoint. A transfer whose last packet is full ends with
// an empty one, either way. A device sends its packets whole: the IN token does not say how much the host
// can take, and when the host asked for less, its controller reports the overflow.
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

// The packet of `transfer` that starts at `from`: at most `packet` bytes, fewer only where the transfer ends.
inline std::vector<uint8_t> packet_at(std::span<const uint8_t> transfer, size_t from, size_t packet)
{
    const std::span<const uint8_t> rest = transfer.subspan(std::min(from, transfer.size()));
    const std::span<const uint8_t> bytes = rest.first(std::min(packet, rest.size()));
    return {bytes.begin(), bytes.end()};
}

class bulk_in_queue {
public:
    explicit bulk_in_queue(size_t packet) : packet_(packet) {}

    bool empty() const { return transfers_.empty(); }
    size_t size() const { return transfers_.size(); }
    void push(std::vector<uint8_t> transfer) { transfers_.push_back(std::move(transfer)); }
    void clear()
    {
        transfers_.clear();
        sent_ = 0;
    }
    // The last transfer, which a model may still add to while no packet of it has gone.
    std::vector<uint8_t>& back() { return transfers_.back(); }
    bool sending_back() const { return transfers_.size() == 1 && sent_ > 0; }

    // The next packet; nothing when no transfer waits.
    std::optional<std::vector<uint8_t>> next()
    {
        if (transfers_.empty())
            return std::nullopt;
        std::vector<uint8_t> bytes = packet_at(transfers_.front(), sent_, packet_);
        sent_ += bytes.size();
        if (bytes.size() < packet_) {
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
