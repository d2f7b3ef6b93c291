// The RFCOMM frame check sequence over the covered bytes (address and control, and the length for all frames
// but UIH): the running sum from `sum` (0xff to start), the byte sent, and the check of a received one,
// whose sum continued over its FCS gives RFCOMM_FCS_GOOD.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr uint8_t RFCOMM_FCS_GOOD = 0xcf;
uint8_t rfcomm_fcs_sum(const uint8_t* bytes, size_t length, uint8_t sum = 0xff);
uint8_t rfcomm_fcs(const uint8_t* bytes, size_t length);
bool rfcomm_fcs_good(const uint8_t* bytes, size_t length, uint8_t fcs);
