// The stand-in USB serial adapter: vendor 0x6666, product 0x0051, a bulk IN and a bulk OUT endpoint on its
// first interface. Only the status hook does anything; the lines and parameters are accepted as they are.
#include "ucomsim.h"

#include "dev/usb/ucomvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

// Matches one USB id, attaches a ucom child over the bulk pair it finds, and answers that child's
// status requests from memory the tests write. The global below is the only state: attach stores
// the child in it, detach and child-detached pass that same field on, and the status hook reads it
// without looking at its first argument.
constinit ucomsim_adapter ucomsim = {};

namespace {

constexpr usb_devno ucomsim_devs[] = {{0x6666, 0x0051}};

void sim_get_status(void*, int, uint8_t* lsr, uint8_t* msr)
{
    // Taken before the callback runs, so a change made there shows only in the next call: with
    // 0x10 here and 0x30 stored by the callback, this call still reports 0x10.
    const uint8_t read = ucomsim.msr;
    // Cleared before the call, so a callback that causes another status read does not run again,
    // and one it installs stays for the next read.
    if (void (*during)() = std::exchange(ucomsim.while_reading, nullptr))
        during();
    if (lsr)
        *lsr = 0;
    if (msr)
        *msr = read;
}

constexpr ucom_methods sim_methods = {.get_status = sim_get_status}; // the other hooks do nothing

int ucomsim_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(ucomsim_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void ucomsim_attach(device_t, device_t self, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    aprint_normal("\n");
    usbd_interface* iface;
    if (usbd_set_config_index(uaa->uaa_device, 0, true) ||
        usbd_device2interface_handle(uaa->uaa_device, 0, &iface)) {
        aprint_error_dev(self, "no interface\n");
        return;
    }
    ucom_attach_args ucaa = {};
    ucaa.portno = UCOM_UNK_PORTNO;
    // An endpoint number of -1 remains for a direction in which the loop finds no bulk endpoint.
    ucaa.bulkin = ucaa.bulkout = -1;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(iface, uint8_t(i));
        if (ed && UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK)
            (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN ? ucaa.bulkin : ucaa.bulkout) =
                ed->bEndpointAddress;
    }
    ucaa.ibufsize = ucaa.ibufsizepad = ucaa.obufsize = 64;
    ucaa.udev = uaa->uaa_device;
    ucaa.iface = iface;
    ucaa.methods = &sim_methods;
    ucomsim.port = ucom_attach_port(self, &ucaa);
}

int ucomsim_detach(device_t, int flags) { return ucom_detach_port(&ucomsim.port, flags); }

void ucomsim_childdet(device_t, device_t child) { ucom_forget_port(&ucomsim.port, child); }

} // namespace

constinit cfattach ucomsim_ca = {
    .name = "ucomsim",
    .private_size = 0,
    .match = ucomsim_match,
    .attach = ucomsim_attach,
    .detach = ucomsim_detach,
    .child_detached = ucomsim_childdet,
};
