// The software radio of the test image, and its air as records: a 15-byte radiotap header (version 0,
// present word 0x2e: flags at 8 (0: no FCS), rate at 9 in 500 kb/s, channel frequency at 10 and flags at 12,
// little-endian, signal in dBm at 14), then the 802.11 frame.
#pragma once

#include "lib/base.h"

inline constexpr size_t WLSIM_RADIOTAP_LEN = 15;
inline constexpr uint8_t WLSIM_RADIOTAP_PRESENT = 0x2e;

// Sees every frame that lands on the air, at splnet.
using air_tap_fn = void (*)(const uint8_t* radiotap, const uint8_t* frame, size_t len);
void wlsim_set_air_tap(air_tap_fn tap);

// A record sent as if a remote radio sent it, on the channel its header names; never acknowledged.
void wlsim_inject(const uint8_t* record, size_t len);

// Percentages of frames and of acknowledgements lost, as debug.wlsim.frame_loss and ack_loss set them.
void wlsim_set_loss(int frames, int acknowledgements);

void wlsimattach(int count);
