// Device messages on the host go to the standard output, where the tests look for them.
#pragma once
#include_next "kern/log/printf.h"

struct device;
[[gnu::format(printf, 2, 3)]] void aprint_error_dev(device* dev, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void aprint_normal_dev(device* dev, const char* format, ...);
[[gnu::format(printf, 2, 3)]] void aprint_verbose_dev(device* dev, const char* format, ...);
