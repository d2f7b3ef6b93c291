// The mouse layer, as drivers see it.
//
// A driver offers a pointing device with config_found(self, &args, wsmousedevprint), and reports its state to
// the device that this returns. The layer makes events of what has changed.
#pragma once

#include "abi/wsmouse.h"

struct device;
struct lwp;

struct mouse_accessops {
    int (*enable)(void* cookie);                                               // may sleep
    int (*ioctl)(void* cookie, ioctl_word cmd, void* data, int flags, lwp* l); // or EPASSON
    void (*disable)(void* cookie);
};

struct wsmouse_attach_info {
    const mouse_accessops* ops;
    void* cookie;
};

inline constexpr uint32_t MOUSE_LEFT = 0x1, MOUSE_MIDDLE = 0x2, MOUSE_RIGHT = 0x4;

// Which axes of a report are positions. The others are motions.
inline constexpr unsigned MOUSE_ABSOLUTE_X = 0x1, MOUSE_ABSOLUTE_Y = 0x2, MOUSE_ABSOLUTE_Z = 0x4,
                          MOUSE_ABSOLUTE_W = 0x8;

int wsmousedevprint(void* aux, const char* parent_name);

// From an interrupt or a soft interrupt.
void wsmouse_input(device* dev, uint32_t buttons, int x, int y, int z, int w, unsigned flags);
void wsmouse_precision_scroll(device* dev, int x, int y);
