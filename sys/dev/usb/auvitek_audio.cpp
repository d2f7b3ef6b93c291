// The AU0828 receiver's analog sound is a USB Audio Class interface: the bridge offers it to the interface
// drivers, so that the audio class driver attaches to it.
#include "dev/usb/auvitekvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"

namespace {

constexpr uint8_t UICLASS_AUDIO = 1, UISUBCLASS_AUDIOCONTROL = 1;

} // namespace

int auvitek_audio_attach(auvitek_softc* sc)
{
    const usb_config_descriptor* cd = usbd_get_config_descriptor(sc->sc_udev);
    const usb_device_descriptor* dd = usbd_get_device_descriptor(sc->sc_udev);
    if (!cd || !dd || cd->bNumInterface == 0)
        return 0;
    const int nifaces = cd->bNumInterface;
    kmem_array<usbd_interface*> ifaces{size_t(nifaces)};
    for (int i = 0; i < nifaces; i++)
        if (usbd_device2interface_handle(sc->sc_udev, uint8_t(i), &ifaces[i]))
            ifaces[i] = nullptr;
    for (int i = 0; i < nifaces && !sc->sc_audiodev; i++) {
        if (!ifaces[i])
            continue;
        const usb_interface_descriptor* id = usbd_get_interface_descriptor(ifaces[i]);
        if (!id || id->bInterfaceClass != UICLASS_AUDIO || id->bInterfaceSubClass != UISUBCLASS_AUDIOCONTROL)
            continue;
        usb_interface_attach_args uiaa = {
            .uiaa_port = sc->sc_uport,
            .uiaa_configno = cd->bConfigurationValue,
            .uiaa_ifaceno = id->bInterfaceNumber,
            .uiaa_vendor = uint16_t(dd->idVendor),
            .uiaa_product = uint16_t(dd->idProduct),
            .uiaa_release = uint16_t(dd->bcdDevice),
            .uiaa_device = sc->sc_udev,
            .uiaa_iface = ifaces[i],
            .uiaa_class = id->bInterfaceClass,
            .uiaa_subclass = id->bInterfaceSubClass,
            .uiaa_proto = id->bInterfaceProtocol,
            .uiaa_ifaces = ifaces.data(),
            .uiaa_nifaces = nifaces,
        };
        const int locators[USBIFIFCF_NLOCS] = {uiaa.uiaa_port,   uiaa.uiaa_configno, uiaa.uiaa_ifaceno,
                                               uiaa.uiaa_vendor, uiaa.uiaa_product,  uiaa.uiaa_release};
        sc->sc_audiodev =
            config_found(sc->sc_dev, &uiaa, auvitek_ifprint,
                         {.submatch = config_stdsubmatch, .iattr = "usbifif", .locators = locators});
    }
    return 0;
}

// The child goes with the bridge's other children.
int auvitek_audio_detach(auvitek_softc*, int) { return 0; }

void auvitek_audio_childdet(auvitek_softc* sc, device* child)
{
    if (sc->sc_audiodev == child)
        sc->sc_audiodev = nullptr;
}
