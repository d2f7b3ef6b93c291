// USB mice, trackballs and pens.
#include "abi/errno.h"
#include "abi/wsmouse.h"
#include "dev/usb/hidms.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/usb_quirks.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"

namespace {

constexpr int MOUSE_TYPE_USB = 3, MOUSE_TYPE_TOUCH_PANEL = 6;
constexpr uint16_t VENDOR_MICROSOFT = 0x045e;

struct ums_state {
    uhidev_report* hdev;
    usbd_device* udev;
    hidms sc_ms;
    touch_calibration calib;
    bool alwayson;
    int enabled;
    int dying;
};

void ums_intr(void* cookie, void* data, unsigned length)
{
    auto* sc = static_cast<ums_state*>(cookie);
    if (sc->enabled)
        hidms_intr(&sc->sc_ms, data, length);
}

int ums_enable(void* cookie)
{
    auto* sc = static_cast<ums_state*>(cookie);
    if (sc->dying)
        return EIO;
    if (sc->enabled)
        return EBUSY;
    sc->enabled = 1;
    sc->sc_ms.buttons = 0;
    if (sc->alwayson)
        return 0;
    if (int error = uhidev_open(sc->hdev, ums_intr, sc)) {
        sc->enabled = 0;
        return error;
    }
    return 0;
}

void ums_disable(void* cookie)
{
    auto* sc = static_cast<ums_state*>(cookie);
    if (!sc->enabled)
        return;
    sc->enabled = 0;
    if (!sc->alwayson)
        uhidev_close(sc->hdev);
}

int ums_ioctl(void* cookie, ioctl_word cmd, void* data, int flags, lwp* l)
{
    auto* sc = static_cast<ums_state*>(cookie);
    if (sc->sc_ms.flags & HIDMS_ABS) {
        const int error = tpcalib_ioctl(&sc->sc_ms.tpcalib, cmd, data, flags, l);
        if (error != EPASSON)
            return error;
    }
    if (cmd == MSIOC_GET_TYPE) {
        *static_cast<int*>(data) = sc->sc_ms.flags & HIDMS_ABS ? MOUSE_TYPE_TOUCH_PANEL : MOUSE_TYPE_USB;
        return 0;
    }
    return EPASSON;
}

constexpr mouse_accessops ums_accessops = {.enable = ums_enable, .ioctl = ums_ioctl, .disable = ums_disable};

int ums_match(device_t, cfdata*, void* aux)
{
    auto* uha = static_cast<uhidev_child_args*>(aux);
    if (uha->uiaa->uiaa_vendor == 0x077d && uha->uiaa->uiaa_product == 0x0410)
        return UMATCH_NONE;
    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    const uint32_t id = static_cast<uint32_t>(uha->reportid);
    if (hid_is_collection(desc, size, id, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_MOUSE)) ||
        hid_is_collection(desc, size, id, HID_USAGE2(HUP_GENERIC_DESKTOP, HUG_POINTER)) ||
        hid_is_collection(desc, size, id, HID_USAGE2(HUP_DIGITIZERS, 0x0002)))
        return UMATCH_IFACECLASS;
    return UMATCH_NONE;
}

// Microsoft mice that put their wheel and tilt where the descriptor does not say.
struct ms_fixup {
    uint16_t product;
    int w_offset;
    int z_pos; // -1: the size of the Z field
};

constexpr ms_fixup ms_fixups[] = {
    {0x077d, 8, 40}, {0x07b2, -1, 40}, {0x071d, 8, 24}, {0x071f, 8, 24}, {0x00e1, 8, 24},
};

void ums_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<ums_state>(self);
    auto* uha = static_cast<uhidev_child_args*>(aux);
    aprint_naive("\n");
    sc->hdev = uha->parent;
    sc->udev = uha->uiaa->uiaa_device;

    const uint32_t quirks = usbd_get_quirks(sc->udev)->uq_flags;
    if (quirks & UQ_MS_REVZ)
        sc->sc_ms.flags |= HIDMS_REVZ;
    if (quirks & UQ_SPUR_BUT_UP)
        sc->sc_ms.flags |= HIDMS_SPUR_BUT_UP;
    if (quirks & UQ_ALWAYS_ON)
        sc->alwayson = true;
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");

    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    if (!hidms_setup(self, &sc->sc_ms, uha->reportid, desc, size))
        return;

    if (uha->uiaa->uiaa_vendor == VENDOR_MICROSOFT) {
        for (const ms_fixup& f : ms_fixups) {
            if (f.product != uha->uiaa->uiaa_product)
                continue;
            const uint32_t zpos = f.z_pos;
            const uint32_t woffset =
                f.w_offset < 0 ? sc->sc_ms.loc_z.size : static_cast<uint32_t>(f.w_offset);
            if ((sc->sc_ms.flags & HIDMS_Z) && sc->sc_ms.loc_z.pos == 0)
                sc->sc_ms.loc_z.pos = zpos;
            if ((sc->sc_ms.flags & HIDMS_W) && sc->sc_ms.loc_w.pos == 0)
                sc->sc_ms.loc_w.pos = sc->sc_ms.loc_z.pos + woffset;
        }
    }

    tpcalib_init(&sc->sc_ms.tpcalib);
    if (sc->sc_ms.flags & HIDMS_ABS) {
        sc->calib = {};
        sc->calib.sample_count = TOUCH_UNCALIBRATED;
        hidms_touch_bounds(desc, size, uha->reportid, &sc->calib);
        (void)tpcalib_ioctl(&sc->sc_ms.tpcalib, MSIOC_SET_CALIBRATION, &sc->calib, 0, nullptr);
    }

    hidms_attach(self, &sc->sc_ms, &ums_accessops);

    if (sc->alwayson && uhidev_open(sc->hdev, ums_intr, sc) != 0) {
        aprint_error_dev(self, "WARNING: couldn't open always-on device\n");
        sc->alwayson = false;
    }
}

int ums_detach(device_t self, int flags)
{
    auto* sc = device_private<ums_state>(self);
    if (sc->alwayson)
        uhidev_close(sc->hdev);
    int error = 0;
    if (sc->sc_ms.wsmousedev)
        error = config_detach(sc->sc_ms.wsmousedev, flags);
    pmf_device_deregister(self);
    return error;
}

int ums_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<ums_state>(self)->dying = 1;
    return 0;
}

void ums_childdet(device_t self, device_t child)
{
    auto* sc = device_private<ums_state>(self);
    if (sc->sc_ms.wsmousedev == child)
        sc->sc_ms.wsmousedev = nullptr;
}

} // namespace

cfattach ums_ca = {
    .name = "ums",
    .private_size = sizeof(ums_state),
    .match = ums_match,
    .attach = ums_attach,
    .detach = ums_detach,
    .activate = ums_activate,
    .child_detached = ums_childdet,
};
