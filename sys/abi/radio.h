// FM radio tuners: the state a program reads and sets, and the requests of the radio device file.
#pragma once

#include "abi/ioctl.h"

struct radio_info {
    uint32_t mute;     // 0 or 1
    uint32_t volume;   // 0-255
    uint32_t stereo;   // nonzero: stereo
    uint32_t ref_freq; // a reference frequency
    uint32_t lock;
    uint32_t freq;   // kHz
    uint32_t caps;   // the driver's capability bits
    uint32_t status; // the driver's status bits
};
static_assert(sizeof(radio_info) == 32);

inline constexpr auto RIOCGINFO = ioctl_out<radio_info>('R', 21);
inline constexpr auto RIOCSINFO = ioctl_inout<radio_info>('R', 22);
inline constexpr auto RIOCSSRCH = ioctl_in<int32_t>('R', 23);
static_assert(RIOCGINFO == 0x40205215 && RIOCSINFO == 0xc0205216 && RIOCSSRCH == 0x80045217);
