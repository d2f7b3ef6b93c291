// The requests of a memory disk's raw partition.
#pragma once

#include "abi/ioctl.h"

enum md_type : uint32_t {
    MD_UNCONFIGURED,
    MD_KMEM_FIXED,     // the image built into the kernel
    MD_KMEM_ALLOCATED, // the only one that can be asked for
};

struct md_config {
    uint32_t mc_address;
    uint32_t mc_size; // in bytes
    md_type mc_type;
};

inline constexpr auto MDIOC_GETCONFIG = ioctl_out<md_config>('r', 0);
inline constexpr auto MDIOC_SETCONFIG = ioctl_in<md_config>('r', 1);
static_assert(MDIOC_GETCONFIG == 0x400c7200);
