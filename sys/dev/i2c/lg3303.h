// The LG3303 ATSC demodulator (8-VSB, QAM-64, QAM-256) on an I2C bus. Every call sleeps.
#pragma once

#include "abi/dtv.h"
#include "dev/i2c/i2c.h"

struct device;
struct lg3303;

inline constexpr uint32_t LG3303_CFG_SERIAL_INPUT = 0x1; // sets bit 0x40 of the mode register

lg3303* lg3303_open(device* parent, i2c_tag* tag, i2c_addr address, uint32_t flags);
void lg3303_close(lg3303* lg);
[[nodiscard]] int lg3303_read(lg3303* lg, uint8_t reg, uint8_t* buffer, size_t length);
int lg3303_reset(lg3303* lg);
[[nodiscard]] int lg3303_set_modulation(lg3303* lg, uint32_t modulation);
uint32_t lg3303_get_dtv_status(lg3303* lg);
uint32_t lg3303_get_snr(lg3303* lg);             // 1/256 dB
uint16_t lg3303_get_signal_strength(lg3303* lg); // 35 dB is the full scale
uint32_t lg3303_get_ucblocks(lg3303* lg);
