// Pointer fields of HID reports.
#include "dev/usb/hidms.h"

#include "arch/mips/intr.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

namespace {

// Finds a pointer's fields in a report descriptor and turns received reports into wsmouse events.
// hidms_setup comes first: it stores field locations, flags and the button count in the hidms
// record. hidms_attach then announces them and attaches the wsmouse child, and hidms_intr reads
// reports through the stored locations, keeping the last button state to tell whether anything
// changed. hidms_touch_bounds works apart from that record and only copies logical ranges into a
// calibration.
constexpr uint32_t HUD_PEN = 0x0002, HUD_TOUCH_SCREEN = 0x0004;
constexpr uint32_t HUC_AC_PAN = 0x0238;

struct digitizer_switch {
    uint32_t usage;
    uint32_t flag;
};

// The order sets which button slot a switch gets, after the ordinary buttons. A pen with no
// ordinary buttons but a tip and a barrel switch has them in slots 0 and 1, which hidms_intr
// reports as bits 0 and 2.
constexpr digitizer_switch digbut[] = {
    {0x42, HIDMS_TIP},
    {0x43, HIDMS_SEC_TIP},
    {0x44, HIDMS_BARREL},
    {0x45, HIDMS_ERASER},
};

} // namespace

int hidms_setup(device* self, hidms* ms, int id, void* desc, int size)
{
    const uint32_t rid = static_cast<uint32_t>(id);
    uint32_t flags;
    const bool digitizer = hid_is_collection(desc, size, rid, HID_USAGE2(HUP_DIGITIZERS, HUD_PEN)) ||
                           hid_is_collection(desc, size, rid, HID_USAGE2(HUP_DIGITIZERS, HUD_TOUCH_SCREEN));

    if (!hid_locate(desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_X), rid, hid_input, &ms->loc_x, &flags)) {
        aprint_error("\n%s: mouse has no X report\n", device_xname(self));
        return 0;
    }
    // One absolute axis is enough to set the flag, and hidms_intr then treats both axes as
    // positions.
    if (!(flags & HIO_RELATIVE))
        ms->flags |= HIDMS_ABS;
    if (!hid_locate(desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_Y), rid, hid_input, &ms->loc_y, &flags)) {
        aprint_error("\n%s: mouse has no Y report\n", device_xname(self));
        return 0;
    }
    if (!(flags & HIO_RELATIVE))
        ms->flags |= HIDMS_ABS;

    // The wheel is Z; a Z axis that comes with it becomes W.
    hid_field_loc* zloc = &ms->loc_z;
    if (hid_locate(desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_WHEEL), rid, hid_input, zloc, &flags)) {
        if (flags & HIO_RELATIVE) {
            ms->flags |= HIDMS_Z;
            // A toggle, not a set: a caller that put HIDMS_REVZ in the flags before setup ends up
            // with an unreversed wheel.
            ms->flags ^= HIDMS_REVZ;
            zloc = &ms->loc_w;
        } else {
            aprint_verbose("\n%s: Wheel report 0x%04x not supported\n", device_xname(self), flags);
            zloc->size = 0;
        }
    }
    // With a relative wheel in loc_z this search fills loc_w, otherwise loc_z itself. The consumer
    // pan usage is tried only when there is no Z.
    bool found = hid_locate(desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_Z), rid, hid_input, zloc, &flags);
    if (!found)
        found = hid_locate(desc, size, HID_USAGE2(HUP_CONSUMER, HUC_AC_PAN), rid, hid_input, zloc, &flags);
    if (found) {
        if (flags & HIO_RELATIVE) {
            ms->flags |= ms->flags & HIDMS_Z ? HIDMS_W : HIDMS_Z;
        } else {
            aprint_verbose("\n%s: Z report 0x%04x not supported\n", device_xname(self), flags);
            zloc->size = 0;
        }
    }

    int i;
    // Stops at the first missing number, so buttons 1, 2 and 4 count as two. With all 31 present
    // the loop leaves i at 32 and nbuttons at 31, the size of loc_btn.
    for (i = 1; i <= MAX_BUTTONS; i++)
        if (!hid_locate(desc, size, HID_USAGE2(HUP_BUTTON, static_cast<uint32_t>(i)), rid, hid_input, nullptr,
                        nullptr))
            break;
    ms->nbuttons = i - 1;
    for (int b = 0; b < ms->nbuttons; b++)
        hid_locate(desc, size, HID_USAGE2(HUP_BUTTON, static_cast<uint32_t>(b + 1)), rid, hid_input,
                   &ms->loc_btn[b], nullptr);

    if (digitizer) {
        ms->flags |= HIDMS_DIGITIZER;
        for (const digitizer_switch& sw : digbut) {
            hid_field_loc loc;
            if (!hid_locate(desc, size, HID_USAGE2(HUP_DIGITIZERS, sw.usage), rid, hid_input, &loc, nullptr))
                continue;
            if (ms->nbuttons >= MAX_BUTTONS) {
                aprint_error_dev(self, "ran out of buttons\n");
                continue;
            }
            ms->loc_btn[ms->nbuttons++] = loc;
            ms->flags |= sw.flag;
        }
    }
    return 1;
}

device* hidms_attach(device* self, hidms* ms, const mouse_accessops* ops)
{
    const uint32_t f = ms->flags;
    aprint_normal(": %d button%s%s%s%s%s%s%s%s%s\n", ms->nbuttons, ms->nbuttons == 1 ? "" : "s",
                  f & HIDMS_W ? ", W" : "", f & HIDMS_Z ? " and Z dir" : "", f & HIDMS_W ? "s" : "",
                  f & HIDMS_DIGITIZER ? " digitizer" : "", f & HIDMS_TIP ? ", tip" : "",
                  f & HIDMS_SEC_TIP ? ", sec tip" : "", f & HIDMS_BARREL ? ", barrel" : "",
                  f & HIDMS_ERASER ? ", eraser" : "");
    wsmouse_attach_info info = {ops, device_private(self)};
    ms->wsmousedev = config_found(self, &info, wsmousedevprint);
    return ms->wsmousedev;
}

void hidms_intr(hidms* ms, const void* data, unsigned length)
{
    const auto* report = static_cast<const uint8_t*>(data);
    int dx = hid_get_data(report, length, &ms->loc_x);
    int dy;
    unsigned flags;
    if (ms->flags & HIDMS_ABS) {
        const int raw_y = hid_get_data(report, length, &ms->loc_y);
        tpcalib_trans(&ms->tpcalib, dx, raw_y, &dx, &dy);
        flags = MOUSE_ABSOLUTE_X | MOUSE_ABSOLUTE_Y;
    } else {
        // HID counts movement toward the user as positive Y, wscons movement away, hence the sign
        // change.
        dy = -hid_get_data(report, length, &ms->loc_y);
        flags = 0;
    }
    int dz = hid_get_data(report, length, &ms->loc_z);
    if (ms->flags & HIDMS_REVZ)
        dz = -dz;
    const int dw = hid_get_data(report, length, &ms->loc_w);

    uint32_t buttons = 0;
    for (int i = 0; i < ms->nbuttons; i++) {
        if (!hid_get_data(report, length, &ms->loc_btn[i]))
            continue;
        // HID numbers the right button second, the wheel third.
        const int bit = i == 1 ? 2 : i == 2 ? 1 : i;
        // Buttons 1 and 2 held together give 1 | 4 = 5.
        buttons |= 1u << bit;
    }
    if (dx == 0 && dy == 0 && dz == 0 && dw == 0 && buttons == ms->buttons)
        return;
    ms->buttons = buttons;
    if (ms->wsmousedev) {
        const int s = splvm();
        wsmouse_input(ms->wsmousedev, buttons, dx, dy, dz, dw, flags);
        splx(s);
    }
}

void hidms_touch_bounds(const void* desc, int size, int id, touch_calibration* calib)
{
    hid_parse_state* s = hid_start_parse(desc, size, hid_input);
    hid_parse_item h;
    while (hid_get_item(s, &h)) {
        // Bounds without a matching axis keep the caller's values; if an axis occurs more than
        // once, the last one wins.
        if (h.kind != hid_input || h.report_ID != id ||
            HID_GET_USAGE_PAGE(static_cast<uint32_t>(h.usage)) != HUP_GENERIC_DESKTOP)
            continue;
        if (HID_GET_USAGE(static_cast<uint32_t>(h.usage)) == HUG_X) {
            calib->min_x = h.logical_minimum;
            calib->max_x = h.logical_maximum;
        } else if (HID_GET_USAGE(static_cast<uint32_t>(h.usage)) == HUG_Y) {
            calib->min_y = h.logical_minimum;
            calib->max_y = h.logical_maximum;
        }
    }
    hid_end_parse(s);
}
