// The XC5000 silicon tuner on an I2C bus, for analog television and ATSC or QAM reception. Opening it loads
// its firmware when the chip runs without. Every call sleeps; the caller opens a tuner once, under its own
// lock.
#pragma once

#include "abi/dtv.h"
#include "dev/i2c/i2c.h"

struct device;
struct xc5k;

using xc5k_reset_fn = int (*)(void* arg);

inline constexpr uint16_t XC5K_PRODUCT_NO_FIRMWARE = 0x2000, XC5K_PRODUCT = 5000;

// Analog tuning: the source (0 air, 1 cable), the frequency in units of 62.5 kHz and the video standard.
struct xc5k_analog_params {
    uint32_t source;
    uint32_t frequency;
    uint32_t standard;
};

// Null when the chip does not answer as an XC5000 or its firmware cannot be loaded.
xc5k* xc5k_open(device* parent, i2c_tag* tag, i2c_addr address, xc5k_reset_fn reset, void* reset_arg,
                uint32_t if_freq, int32_t delivery_type);
void xc5k_close(xc5k* xc);
[[nodiscard]] int xc5k_tune_video(xc5k* xc, const xc5k_analog_params* params);
[[nodiscard]] int xc5k_tune_dtv(xc5k* xc, const dtv_frontend_params* params);
uint32_t xc5k_get_status(xc5k* xc);
[[nodiscard]] int xc5k_read_2(xc5k* xc, uint16_t reg, uint16_t* value);
[[nodiscard]] int xc5k_write_2(xc5k* xc, uint16_t reg, uint16_t value);
