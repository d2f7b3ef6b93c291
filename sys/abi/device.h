// Device numbers. The major takes bits 8-19; the minor is bits 0-7 joined with bits 20-31.
#pragma once

#include "abi/types.h"

inline constexpr dev_t DEV_NONE = ~dev_t{0};

constexpr int major(dev_t dev) { return uint32_t(dev) >> 8 & 0xfff; }

constexpr unsigned minor(dev_t dev) { return (uint32_t(dev) & 0xff) | (uint32_t(dev) >> 12 & 0xfff00); }

constexpr dev_t makedev(unsigned major, unsigned minor)
{
    return (major & 0xfff) << 8 | (minor & 0xff) | (minor & 0xfff00) << 12;
}
