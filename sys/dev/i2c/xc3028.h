// The XC3028 and XC3028L silicon tuners on an I2C bus, for ATSC 8-VSB reception. The chip keeps no
// firmware: opening it picks three images out of the maker's container file and writes them to it. Every
// call sleeps.
#pragma once

#include "abi/dtv.h"
#include "dev/i2c/i2c.h"

struct device;
struct xc3028;

enum xc3028_type : int { XC3028 = 0, XC3028L = 1 };
using xc3028_reset_fn = int (*)(void* arg);

// Null when the firmware cannot be loaded.
xc3028* xc3028_open(device* parent, i2c_tag* tag, i2c_addr address, xc3028_reset_fn reset, void* reset_arg,
                    xc3028_type type);
void xc3028_close(xc3028* xc);
[[nodiscard]] int xc3028_tune_dtv(xc3028* xc, const dtv_frontend_params* params);
