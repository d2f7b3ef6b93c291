// The transport device of the user-space file servers: each open of /dev/putter is an instance of its own,
// over which a server reads the frames the kernel queued for it and writes its own, one frame a call.
#pragma once

#include "abi/types.h"

// How every frame begins, in the machine's byte order. Only the low 32 bits of the length are looked at.
struct putter_hdr {
    uint64_t pth_framelen; // of the whole frame, this header included
};
static_assert(sizeof(putter_hdr) == 8);

// No message of the protocols spoken over the device is longer.
inline constexpr uint32_t PUTTER_MAX_FRAME = 131072;

// The minors that open a plain instance; others need a configuration registered by a kernel user.
inline constexpr unsigned PUTTER_MINOR_WILDCARD = 0x7ffff;
inline constexpr unsigned PUTTER_MINOR_COMPAT = 0;
