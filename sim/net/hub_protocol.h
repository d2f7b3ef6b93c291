// What decsim-hub and its members say to each other over the hub's Unix socket.
//
// Every message is a little-endian header {type, length} and `length` bytes of body. Times are simulated
// nanoseconds since power-on, which all members share. A member joins with hello and is welcomed or refused;
// when all have joined, the hub grants each "run to T" with the frames that reach it by then, and each
// answers "reached T" with the time of its next event (never, if it will wait for a frame) and the frames it
// sent. A frame arrives `hub_latency` after it was sent.
//
// A member that answers with reached_alone instead can be let run on alone while nobody else could act: it
// then takes a grant marked `grant_alone`, which ends early, two crossings after the first frame it sends in
// it (the soonest an answer could come back), or where its master pauses it, and its reached gives the time
// at which it stopped. Everybody else is then granted up to that time.
#pragma once

#include "net/frame.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace decsim::hub {

inline constexpr uint64_t latency_nanoseconds = 50'000;
inline constexpr uint64_t never_nanoseconds = ~uint64_t(0);

// Before its reached, a member may send commands as the hub takes them on its standard input; each is
// answered at once.
enum class message : uint32_t {
    hello = 1,
    welcome,
    refused,
    grant,
    reached,
    bye,
    command,
    answer,
    reached_alone
};

// The flags byte of a grant.
inline constexpr uint8_t grant_link_up = 0x01;
inline constexpr uint8_t grant_alone = 0x02;

struct header {
    message type;
    uint32_t length;
};
static_assert(sizeof(header) == 8);

// hello: the station address, then the segment's name.
// grant: until, flags, then frames.
// reached, reached_alone: the time reached, next event, then frames.
// Each frame: time (arrival in a grant, sending in a reached), length, damaged, bytes.
struct frame_header {
    uint64_t time;
    uint32_t length;
    uint8_t damaged;
} __attribute__((packed));
static_assert(sizeof(frame_header) == 13);

struct timed_frame {
    uint64_t time;
    ethernet_frame frame;
};

// Whole messages on a blocking stream socket. False when the other end has gone.
bool send_message(int fd, message type, const std::string& body);
std::optional<std::pair<message, std::string>> receive_message(int fd);

void append_frame(std::string& body, const timed_frame& f);
// The frames from `offset` on; nullopt if the body is malformed.
std::optional<std::vector<timed_frame>> parse_frames(const std::string& body, size_t offset);

template <typename T>
void append(std::string& body, const T& value)
{
    body.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
bool take(const std::string& body, size_t& offset, T& value)
{
    if (body.size() - offset < sizeof value || offset > body.size())
        return false;
    std::memcpy(&value, body.data() + offset, sizeof value);
    offset += sizeof value;
    return true;
}

} // namespace decsim::hub
