// What every HID pointing device shares: finding its axes and buttons in the
// report descriptor, and turning a report into one pointer event.
#pragma once

#include "dev/usb/hid.h"
#include "dev/wscons/mouse.h"
#include "dev/wscons/touch.h"

struct device;

inline constexpr int MAX_BUTTONS = 31;

enum : uint32_t {
    HIDMS_Z = 0x001,
    HIDMS_SPUR_BUT_UP = 0x002,
    HIDMS_REVZ = 0x004,
    HIDMS_W = 0x008,
    HIDMS_ABS = 0x010,
    HIDMS_TIP = 0x020,
    HIDMS_SEC_TIP = 0x040,
    HIDMS_BARREL = 0x080,
    HIDMS_ERASER = 0x100,
    HIDMS_DIGITIZER = 0x200,
};

struct hidms {
    hid_field_loc loc_x, loc_y, loc_z, loc_w;
    hid_field_loc loc_btn[MAX_BUTTONS];
    uint32_t flags;
    int nbuttons;
    uint32_t buttons;
    device* wsmousedev;
    tpcalib_state tpcalib;
};

// 1 when the descriptor has what a pointer needs, else 0 with a message.
int hidms_setup(device* self, hidms* ms, int id, void* desc, int size);
device* hidms_attach(device* self, hidms* ms, const mouse_accessops* ops);
void hidms_intr(hidms* ms, const void* data, unsigned length);
// Sets the bounds of a calibration record to the logical ranges of the report's X and Y inputs.
void hidms_touch_bounds(const void* desc, int size, int id, touch_calibration* calib);
