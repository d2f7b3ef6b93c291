// An FM receiver programmed with one-byte vendor requests, under the radio device. The frequency is sent
// as a divider of the tuned frequency plus the 10.7 MHz intermediate frequency, in 12.5 kHz steps.
#include "abi/errno.h"
#include "abi/radio.h"
#include "dev/radio/radio_if.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

namespace {

// Gives the radio device a way to read and set an FM receiver through vendor requests.
// udsbr_set_info checks the frequency, records the settings and programs the receiver;
// udsbr_get_info answers from those records and asks the device only for its tuning status. Both
// go through udsbr_req, which waits for a one-byte answer.
constexpr usb_devno udsbr_devs[] = {{0x04b4, 0x1002}};
constexpr uint32_t UDSBR_IF_HZ = 10'700'001, UDSBR_STEP_HZ = 12'500;
constexpr int UDSBR_SETTLE_MS = 240;
constexpr uint8_t REQ_TUNE = 0, REQ_FREQUENCY = 1, REQ_OUTPUT = 2;
constexpr uint32_t UDSBR_DIVIDER_MAX = 0xffff; // sent as two bytes

} // namespace

// The mute, volume and frequency last accepted are kept here, since udsbr_get_info reports them
// without asking the receiver.
struct udsbr_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    bool sc_mute;
    bool sc_on;
    uint32_t sc_freq;
    device* sc_child;
    bool sc_dying;
};

namespace {

// True when the answer's bit 0 is clear.
bool udsbr_req(udsbr_softc* sc, uint8_t request, int value, int index)
{
    // Stays 0 unless the device writes it. A failed request returns false before the answer is
    // looked at, so an error is not taken for a clear bit.
    uint8_t answer = 0;
    const usb_device_request r = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                  .bRequest = request,
                                  .wValue = uint16_t(value & 0xff),
                                  .wIndex = uint16_t(index & 0xff),
                                  .wLength = 1};
    if (usbd_status status = usbd_do_request(sc->sc_udev, &r, &answer)) {
        aprint_error_dev(sc->sc_dev, "request failed err=%d\n", int(status));
        return false;
    }
    return !(answer & 1);
}

int udsbr_set_info(void* hdl, radio_info* info)
{
    auto* sc = static_cast<udsbr_softc*>(hdl);
    // A divider cut to its two bytes would tune the receiver somewhere else than the frequency it then shows.
    const uint64_t divider = (uint64_t{info->freq} * 1000 + UDSBR_IF_HZ) / UDSBR_STEP_HZ;
    // Frequencies are in kHz: 100000 gives 110700001 / 12500 = 8856, or 0x2298, sent as 0x22 and
    // 0x98. The highest that passes is 808499; 808500 gives 65536. The sum is made in 64 bits, so
    // a huge frequency cannot wrap into range. The check precedes any change, so a refused call
    // leaves the settings and the receiver alone.
    if (divider > UDSBR_DIVIDER_MAX)
        return ERANGE;
    sc->sc_mute = info->mute != 0;
    sc->sc_on = info->volume != 0;
    sc->sc_freq = info->freq;
    (void)udsbr_req(sc, REQ_FREQUENCY, int(divider >> 8), int(divider & 0xff));
    (void)udsbr_req(sc, REQ_TUNE, 0x96, 0xb7);
    (void)kpause("udsbr", false, mstohz(UDSBR_SETTLE_MS), nullptr);
    // The output is switched only after the settling pause. Volume has no levels here: zero
    // silences the receiver just as mute does, and anything else turns it on.
    if (sc->sc_mute || !sc->sc_on) {
        (void)udsbr_req(sc, REQ_TUNE, 0x16, 0x1c);
        (void)udsbr_req(sc, REQ_OUTPUT, 0, 0);
    } else {
        (void)udsbr_req(sc, REQ_TUNE, 0x00, 0xc7);
        (void)udsbr_req(sc, REQ_OUTPUT, 1, 0);
    }
    return 0;
}

int udsbr_get_info(void* hdl, radio_info* info)
{
    auto* sc = static_cast<udsbr_softc*>(hdl);
    info->mute = sc->sc_mute;
    // Volume reads back as 255 or 0, whatever level was set.
    info->volume = sc->sc_on ? 255 : 0;
    info->caps = 1;
    info->ref_freq = 0;
    info->lock = 0;
    info->freq = sc->sc_freq;
    // This sends a request, so the caller must be able to sleep. A failed request reads as status
    // 0.
    info->status = udsbr_req(sc, REQ_TUNE, 0x00, 0x24) ? 1 : 0;
    return 0;
}

constexpr radio_hw_if udsbr_hw_if = {.open = nullptr,
                                     .close = nullptr,
                                     .get_info = udsbr_get_info,
                                     .set_info = udsbr_set_info,
                                     .search = nullptr};

int udsbr_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(udsbr_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void udsbr_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<udsbr_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    if (usbd_status status = usbd_set_config_no(sc->sc_udev, 1, true)) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(status));
        return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    // The radio device gets sc as its handle, so sc_dev and sc_udev, which udsbr_req uses, are set
    // before it attaches.
    sc->sc_child = radio_attach_mi(&udsbr_hw_if, sc, self);
}

int udsbr_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<udsbr_softc>(self)->sc_dying = true;
    return 0;
}

int udsbr_detach(device_t self, int flags)
{
    auto* sc = device_private<udsbr_softc>(self);
    int error = 0;
    // The child may be gone already, in which case udsbr_childdet has cleared the pointer.
    if (sc->sc_child)
        error = config_detach(sc->sc_child, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return error;
}

// A radio child detached on its own (drvctl) must not be detached again with the tuner.
void udsbr_childdet(device_t self, device_t child)
{
    auto* sc = device_private<udsbr_softc>(self);
    if (sc->sc_child == child)
        sc->sc_child = nullptr;
}

} // namespace

cfattach udsbr_ca = {
    .name = "udsbr",
    .private_size = sizeof(udsbr_softc),
    .match = udsbr_match,
    .attach = udsbr_attach,
    .detach = udsbr_detach,
    .activate = udsbr_activate,
    .child_detached = udsbr_childdet,
};
