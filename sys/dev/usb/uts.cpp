// HID touch screens: a report id in a Touch Screen or Finger collection becomes one absolute pointer,
// passed through the touch-panel calibration.
#include "abi/errno.h"
#include "abi/wsmouse.h"
#include "arch/mips/intr.h"
#include "dev/usb/hid.h"
#include "dev/usb/hidms.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/usbdi.h"
#include "dev/wscons/mouse.h"
#include "dev/wscons/touch.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"

namespace {

constexpr uint32_t HUD_TOUCH_SCREEN = 0x0004, HUD_FINGER = 0x0022;
constexpr uint16_t VENDOR_ELAN = 0x04f3;
constexpr int UTS_ABS = 0x01;
constexpr int MOUSE_TYPE_USB = 3, MOUSE_TYPE_TOUCH_PANEL = 6;
constexpr int32_t UTS_DEFAULT_MAX = 4095;

} // namespace

struct uts_state {
    device* sc_dev;
    uhidev_report* sc_hdev;
    hid_field_loc sc_loc_x, sc_loc_y, sc_loc_z, sc_loc_btn;
    int sc_enabled;
    int sc_flags;
    int sc_buttons;
    device* sc_wsmousedev;
    tpcalib_state sc_tpcalib;
    touch_calibration sc_calibcoords;
    bool sc_dying;
};

namespace {

void uts_intr(void* cookie, void* data, unsigned length)
{
    auto* sc = static_cast<uts_state*>(cookie);
    const auto* report = static_cast<const uint8_t*>(data);
    int dx = hid_get_data(report, length, &sc->sc_loc_x);
    int dy;
    unsigned flags;
    if (sc->sc_flags & UTS_ABS) {
        const int raw_y = hid_get_data(report, length, &sc->sc_loc_y);
        tpcalib_trans(&sc->sc_tpcalib, dx, raw_y, &dx, &dy);
        flags = MOUSE_ABSOLUTE_X | MOUSE_ABSOLUTE_Y | MOUSE_ABSOLUTE_Z;
    } else {
        dy = -hid_get_data(report, length, &sc->sc_loc_y);
        flags = MOUSE_ABSOLUTE_Z;
    }
    // In range and the tip switch are switches, not signed numbers.
    const int dz = int(hid_get_udata(report, length, &sc->sc_loc_z));
    const int buttons = hid_get_udata(report, length, &sc->sc_loc_btn) ? 1 : 0;
    if (dx == 0 && dy == 0 && dz == 0 && buttons == sc->sc_buttons)
        return;
    sc->sc_buttons = buttons;
    if (sc->sc_wsmousedev) {
        const int s = splvm();
        wsmouse_input(sc->sc_wsmousedev, uint32_t(buttons), dx, dy, dz, 0, flags);
        splx(s);
    }
}

int uts_enable(void* cookie)
{
    auto* sc = static_cast<uts_state*>(cookie);
    if (sc->sc_dying)
        return EIO;
    if (sc->sc_enabled)
        return EBUSY;
    sc->sc_enabled = 1;
    sc->sc_buttons = 0;
    if (int error = uhidev_open(sc->sc_hdev, uts_intr, sc)) {
        sc->sc_enabled = 0;
        return error;
    }
    return 0;
}

void uts_disable(void* cookie)
{
    auto* sc = static_cast<uts_state*>(cookie);
    sc->sc_enabled = 0;
    uhidev_close(sc->sc_hdev);
}

int uts_ioctl(void* cookie, ioctl_word cmd, void* data, int flags, lwp* l)
{
    auto* sc = static_cast<uts_state*>(cookie);
    if (cmd == MSIOC_GET_TYPE) {
        *static_cast<int*>(data) = sc->sc_flags & UTS_ABS ? MOUSE_TYPE_TOUCH_PANEL : MOUSE_TYPE_USB;
        return 0;
    }
    if (cmd == MSIOC_SET_CALIBRATION || cmd == MSIOC_GET_CALIBRATION)
        return tpcalib_ioctl(&sc->sc_tpcalib, cmd, data, flags, l);
    return EPASSON;
}

constexpr mouse_accessops uts_accessops = {.enable = uts_enable, .ioctl = uts_ioctl, .disable = uts_disable};

int uts_match(device_t, cfdata*, void* aux)
{
    auto* uha = static_cast<uhidev_child_args*>(aux);
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    const uint32_t id = static_cast<uint32_t>(uha->reportid);
    if (hid_is_collection(desc, size, id, HID_USAGE2(HUP_DIGITIZERS, HUD_TOUCH_SCREEN)) ||
        hid_is_collection(desc, size, id, HID_USAGE2(HUP_DIGITIZERS, HUD_FINGER)))
        return UMATCH_IFACECLASS;
    return UMATCH_NONE;
}

// An input field of the report, and whether the descriptor has one.
bool locate(void* desc, int size, uint32_t usage, uint32_t id, hid_field_loc* loc, uint32_t* flags)
{
    return hid_locate(desc, size, usage, id, hid_input, loc, flags) != 0;
}

void uts_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uts_state>(self);
    auto* uha = static_cast<uhidev_child_args*>(aux);
    aprint_normal("\n");
    sc->sc_dev = self;
    sc->sc_hdev = uha->parent;
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");

    const uint32_t id = static_cast<uint32_t>(uha->reportid);
    uint32_t flags;
    if (!locate(desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_X), id, &sc->sc_loc_x, &flags)) {
        aprint_error_dev(self, "touchscreen has no X report\n");
        return;
    }
    if (!(flags & HIO_RELATIVE))
        sc->sc_flags |= UTS_ABS;
    if (!locate(desc, size, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_Y), id, &sc->sc_loc_y, &flags)) {
        aprint_error_dev(self, "touchscreen has no Y report\n");
        return;
    }
    if (!(flags & HIO_RELATIVE))
        sc->sc_flags |= UTS_ABS;
    if (!locate(desc, size, HID_USAGE2(HUP_DIGITIZERS, HUD_TIP_SWITCH), id, &sc->sc_loc_btn, &flags)) {
        aprint_error_dev(self, "touchscreen has no tip switch report\n");
        return;
    }
    if (!locate(desc, size, HID_USAGE2(HUP_DIGITIZERS, HUD_IN_RANGE), id, &sc->sc_loc_z, &flags)) {
        if (uha->uiaa->uiaa_vendor != VENDOR_ELAN) {
            aprint_error_dev(self, "touchscreen has no range report\n");
            return;
        }
        // These screens leave the field out; Z then reads as 0.
        aprint_debug_dev(self, "ELAN touchscreen found, working around bug.\n");
        sc->sc_loc_z = {};
    }

    wsmouse_attach_info info = {&uts_accessops, sc};
    sc->sc_wsmousedev = config_found(self, &info, wsmousedevprint);

    sc->sc_calibcoords = {};
    sc->sc_calibcoords.max_x = UTS_DEFAULT_MAX;
    sc->sc_calibcoords.max_y = UTS_DEFAULT_MAX;
    sc->sc_calibcoords.sample_count = TOUCH_UNCALIBRATED;
    hidms_touch_bounds(desc, size, uha->reportid, &sc->sc_calibcoords);
    tpcalib_init(&sc->sc_tpcalib);
    (void)tpcalib_ioctl(&sc->sc_tpcalib, MSIOC_SET_CALIBRATION, &sc->sc_calibcoords, 0, nullptr);
}

int uts_detach(device_t self, int flags)
{
    auto* sc = device_private<uts_state>(self);
    int error = 0;
    if (sc->sc_wsmousedev)
        error = config_detach(sc->sc_wsmousedev, flags);
    pmf_device_deregister(self);
    return error;
}

int uts_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<uts_state>(self)->sc_dying = true;
    return 0;
}

void uts_childdet(device_t self, device_t child)
{
    auto* sc = device_private<uts_state>(self);
    if (sc->sc_wsmousedev == child)
        sc->sc_wsmousedev = nullptr;
}

} // namespace

cfattach uts_ca = {
    .name = "uts",
    .private_size = sizeof(uts_state),
    .match = uts_match,
    .attach = uts_attach,
    .detach = uts_detach,
    .activate = uts_activate,
    .child_detached = uts_childdet,
};
