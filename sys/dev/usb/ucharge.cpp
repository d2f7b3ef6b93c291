// Tablets and phones that draw their full charging current only when asked: `uipad` for Apple tablets and
// `uberry` for BlackBerry phones claim the whole device, send the maker's request unless it already runs
// at 500 mA, and offer nothing more.
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"

namespace {

constexpr usb_devno uipad_devs[] = {{0x05ac, 0x129a}, {0x05ac, 0x12a2}, {0x05ac, 0x12a6}, {0x05ac, 0x12ab}};
constexpr uint16_t PRODUCT_BLACKBERRY_PEARL = 0x0006;
constexpr usb_devno uberry_devs[] = {{0x0fca, 0x0001}, {0x0fca, PRODUCT_BLACKBERRY_PEARL}};

} // namespace

struct ucharge_softc {
    device* sc_dev;
    usbd_device* sc_udev;
};

namespace {

void vendor_request(ucharge_softc* sc, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                    uint16_t length)
{
    uint8_t answer[2];
    const usb_device_request r = {
        .bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
    if (usbd_status status = usbd_do_request(sc->sc_udev, &r, length ? answer : nullptr))
        aprint_error_dev(sc->sc_dev, "sending command failed %d\n", int(status));
}

// The start both share: the device's line and the state.
ucharge_softc* begin_attach(device_t self, void* aux)
{
    auto* sc = device_private<ucharge_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    return sc;
}

bool charging_fully(const ucharge_softc* sc) { return sc->sc_udev->ud_power == USB_MAX_POWER; }

// The end both share: power management without handlers, so that the device may be suspended.
void end_attach(ucharge_softc* sc)
{
    if (!pmf_device_register(sc->sc_dev, nullptr, nullptr))
        aprint_error_dev(sc->sc_dev, "couldn't establish power handler\n");
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
}

int ucharge_detach(device_t self, int)
{
    auto* sc = device_private<ucharge_softc>(self);
    pmf_device_deregister(self);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}
constexpr auto uipad_detach = ucharge_detach;
constexpr auto uberry_detach = ucharge_detach;

int uipad_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(uipad_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void uipad_attach(device_t, device_t self, void* aux)
{
    ucharge_softc* sc = begin_attach(self, aux);
    constexpr uint8_t CHARGE = 0x40;
    constexpr uint16_t CURRENT = 0x6400;
    if (!charging_fully(sc))
        vendor_request(sc, UT_WRITE_VENDOR_DEVICE, CHARGE, CURRENT, CURRENT, 0);
    end_attach(sc);
}

int uberry_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(uberry_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void set_configuration(ucharge_softc* sc)
{
    if (usbd_status status = usbd_set_config_no(sc->sc_udev, 1, true))
        aprint_error_dev(sc->sc_dev, "failed to set configuration, err=%s\n", usbd_errstr(status));
}

void uberry_attach(device_t, device_t self, void* aux)
{
    ucharge_softc* sc = begin_attach(self, aux);
    constexpr uint8_t READ_CHARGE = 0xa5, CHARGE = 0xa2, DUAL_MODE = 0xa9;
    if (!charging_fully(sc)) {
        vendor_request(sc, UT_READ_VENDOR_DEVICE, READ_CHARGE, 0, 1, 2);
        vendor_request(sc, UT_WRITE_VENDOR_DEVICE, CHARGE, 0, 1, 0);
    }
    set_configuration(sc);
    if (uint16_t(static_cast<usb_device_attach_args*>(aux)->uaa_product) == PRODUCT_BLACKBERRY_PEARL) {
        vendor_request(sc, UT_READ_VENDOR_DEVICE, DUAL_MODE, 1, 1, 2);
        set_configuration(sc);
    }
    end_attach(sc);
}

} // namespace

cfattach uipad_ca = {
    .name = "uipad",
    .private_size = sizeof(ucharge_softc),
    .match = uipad_match,
    .attach = uipad_attach,
    .detach = uipad_detach,
};

cfattach uberry_ca = {
    .name = "uberry",
    .private_size = sizeof(ucharge_softc),
    .match = uberry_match,
    .attach = uberry_attach,
    .detach = uberry_detach,
};
