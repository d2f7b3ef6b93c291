// The requests of the STIC boards' display, for a graphics server.
#pragma once

#include "abi/ioctl.h"

struct stic_xinfo {
    int32_t stamp_x, stamp_y;
    int32_t unit;
    uint32_t buffer_size;
    uint32_t buffer_physical; // 0 for a board whose packets lie on the board
    uint32_t packet_offset;   // in the mapped device
    uint32_t packet_count;
    uint32_t image_offset;
};
static_assert(sizeof(stic_xinfo) == 32);

inline constexpr auto STICIO_GXINFO = ioctl_out<stic_xinfo>('S', 0);
inline constexpr auto STICIO_RESET = ioctl_void('S', 1);
inline constexpr auto STICIO_START860 = ioctl_void('S', 2);
inline constexpr auto STICIO_RESET860 = ioctl_void('S', 3);
inline constexpr auto STICIO_STARTQ = ioctl_void('S', 4);
inline constexpr auto STICIO_STOPQ = ioctl_void('S', 5);
static_assert(STICIO_GXINFO == 0x40205300 && STICIO_RESET == 0x20005301 && STICIO_STOPQ == 0x20005305);
