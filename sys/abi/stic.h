// What a graphics server needs to drive a PX or PXG board itself.
//
// The requests go to a screen of the display. While that is in mapped mode, the "stic" device maps the
// chip's registers, the poll space and the packet buffer.
#pragma once

#include "abi/ioctl.h"

inline constexpr uint32_t STIC_MAP_REGISTERS = 0;
inline constexpr uint32_t STIC_MAP_POLL = 0x1000;
inline constexpr uint32_t STIC_MAP_BUFFER = 0xc1000;

inline constexpr uint32_t STIC_PACKET_SIZE = 4096;
inline constexpr uint32_t STIC_QUEUE_SLOTS = 16;

struct stic_board_info {
    int32_t stamp_width, stamp_height;
    int32_t unit; // the minor number of the "stic" device, or -1
    uint32_t buffer_size;
    uint32_t buffer_address; // physical; 0 for memory on the board
    uint32_t packet_offset;
    uint32_t packet_count;
    uint32_t image_offset;
};

// The first page of a PX's packet buffer.
struct stic_queue {
    uint32_t producer; // the server's
    uint32_t consumer;
    uint32_t posted;
    uint32_t reserved0;
    uint32_t stalled; // the chip did not take the packet at `consumer`
    uint32_t reserved1[8];
    uint32_t busy[STIC_QUEUE_SLOTS]; // cleared when the slot's packet is done
};

inline constexpr auto STICIOC_GET_INFO = ioctl_out<stic_board_info>('S', 0);
inline constexpr auto STICIOC_RESET = ioctl_void('S', 1);
inline constexpr auto STICIOC_START_ENGINE = ioctl_void('S', 2); // PXG
inline constexpr auto STICIOC_RESET_ENGINE = ioctl_void('S', 3);
inline constexpr auto STICIOC_START_QUEUE = ioctl_void('S', 4); // PX
inline constexpr auto STICIOC_STOP_QUEUE = ioctl_void('S', 5);

static_assert(STICIOC_GET_INFO == 0x40205300 && sizeof(stic_queue) == 29 * sizeof(uint32_t));
