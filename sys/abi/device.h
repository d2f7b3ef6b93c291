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

// The minors of the memory device, behind /dev/mem, /dev/kmem, /dev/null, /dev/full and /dev/zero.
enum : unsigned {
    MEM_MINOR_PHYSICAL = 0,
    MEM_MINOR_KERNEL = 1,
    MEM_MINOR_NULL = 2,
    MEM_MINOR_FULL = 11,
    MEM_MINOR_ZERO = 12,
};
