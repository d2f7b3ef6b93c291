// The air: a kind of decsim-hub segment whose frames are 802.11 frames with what a radio knows of them.
//
// Each frame on such a segment is an air_header followed by the 802.11 frame and its frame check sequence.
// A segment is air when its name begins with "air:". Members hear every frame of the segment and keep those
// on the frequency they are tuned to; the hub records them with a radiotap header (link type 127).
#pragma once

#include "net/frame.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace decsim {

inline constexpr char air_prefix[] = "air:";

struct air_header {
    uint8_t frequency[2]; // MHz, little-endian
    uint8_t rate;         // in 500 kb/s
    int8_t signal;        // dBm as the receiver hears it
};
static_assert(sizeof(air_header) == 4);

struct air_frame {
    uint16_t frequency = 0;
    uint8_t rate = 0;
    int8_t signal = 0;
    std::vector<uint8_t> bytes; // the 802.11 frame with its check sequence
};

inline bool is_air_segment(const std::string& name) { return name.rfind(air_prefix, 0) == 0; }

// The check sequence of a frame, least significant byte first.
inline void append_fcs(std::vector<uint8_t>& frame)
{
    const uint32_t crc = ethernet_crc32(frame);
    for (int i = 0; i < 4; i++)
        frame.push_back(uint8_t(crc >> (8 * i)));
}

inline bool fcs_good(std::span<const uint8_t> frame)
{
    if (frame.size() < 4)
        return false;
    const size_t n = frame.size() - 4;
    const uint32_t crc = ethernet_crc32(frame.first(n));
    return frame[n] == uint8_t(crc) && frame[n + 1] == uint8_t(crc >> 8) &&
           frame[n + 2] == uint8_t(crc >> 16) && frame[n + 3] == uint8_t(crc >> 24);
}

inline std::vector<uint8_t> encode_air(const air_frame& f)
{
    std::vector<uint8_t> out(sizeof(air_header) + f.bytes.size());
    out[0] = uint8_t(f.frequency);
    out[1] = uint8_t(f.frequency >> 8);
    out[2] = f.rate;
    out[3] = uint8_t(f.signal);
    std::copy(f.bytes.begin(), f.bytes.end(), out.begin() + sizeof(air_header));
    return out;
}

inline std::optional<air_frame> decode_air(std::span<const uint8_t> bytes)
{
    if (bytes.size() < sizeof(air_header))
        return std::nullopt;
    air_frame f;
    f.frequency = uint16_t(bytes[0] | bytes[1] << 8);
    f.rate = bytes[2];
    f.signal = int8_t(bytes[3]);
    f.bytes.assign(bytes.begin() + sizeof(air_header), bytes.end());
    return f;
}

// The radiotap header the hub and the models record frames with: flags, rate, channel and signal in dBm.
inline std::vector<uint8_t> air_radiotap(const air_frame& f)
{
    constexpr uint8_t length = 16;
    constexpr uint32_t present = 0x2e; // flags, rate, channel, dBm signal
    constexpr uint8_t fcs_at_end = 0x10, bad_fcs = 0x40;
    const uint16_t channel_flags = f.frequency >= 5000                                            ? 0x0140
                                   : (f.rate == 2 || f.rate == 4 || f.rate == 11 || f.rate == 22) ? 0x00a0
                                                                                                  : 0x00c0;
    const uint8_t flags = uint8_t(fcs_at_end | (fcs_good(f.bytes) ? 0 : bad_fcs));
    return {0,
            0,
            length,
            0,
            uint8_t(present),
            0,
            0,
            0,
            flags,
            f.rate,
            uint8_t(f.frequency),
            uint8_t(f.frequency >> 8),
            uint8_t(channel_flags),
            uint8_t(channel_flags >> 8),
            uint8_t(f.signal),
            0};
}

} // namespace decsim
