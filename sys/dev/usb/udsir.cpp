// The KingSun/DonShine USB IrDA bridge: interrupt pipes, frames sent as they are, received packets that
// begin with a count of the line bytes after it, and one speed, 9600 bit/s, that needs no setting. It
// cannot tell when a frame has left, so the line is free again once the transfer has completed.
#include "abi/errno.h"
#include "dev/usb/usbdivar.h"
#include "dev/usb/usir.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

namespace {

// Describes this bridge to the shared usir code, which does the transfers, and supplies the parts
// that differ: buffer sizes, the parameter check and the search for endpoints. udsir_attach fills
// in the shared softc, points it at udsir_chip, and attaches the child only once both interrupt
// endpoints are known.
constexpr usb_devno udsir_devs[] = {{0x07c0, 0x4200}};
constexpr size_t UDSIR_WRITE = 2048;
constexpr uint32_t UDSIR_SPEED = 9600;

// The smaller of the two packet sizes: with 8 bytes in and 64 out, the largest frame is 8.
size_t udsir_largest_frame(const usir_softc* sc) { return size_t(min(sc->sc_rd_maxpsz, sc->sc_wr_maxpsz)); }

constexpr usir_chip udsir_chip = {
    .wait_message = "udsir",
    .speeds = IRDA_SPEED_9600,
    .header = 0,
    .interrupt_pipes = true,
    .counted_packets = true,
    .status_register = false,
    .detach_event_always = true,
    .read_size = [](const usir_softc* sc) { return size_t(sc->sc_rd_maxpsz); },
    .write_size = [](const usir_softc*) { return UDSIR_WRITE; },
    .largest_frame = udsir_largest_frame,
    .write_header = nullptr,
};

int udsir_set_params(void* h, irframe_params* p)
{
    auto* sc = static_cast<usir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    // Both checks come before anything is stored, so a refused call keeps the parameters in force.
    if (p->speed != UDSIR_SPEED || p->maxsize > udsir_largest_frame(sc))
        return EINVAL;
    sc->sc_speed = p->speed;
    sc->sc_ebofs = p->ebofs;
    sc->sc_maxsize = p->maxsize;
    sc->sc_speedrec = 0;
    return 0;
}

constexpr irframe_methods udsir_methods = usir_methods(udsir_set_params);

int udsir_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    return usb_lookup_match(udsir_devs, uiaa->uiaa_vendor, uiaa->uiaa_product);
}

void udsir_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<usir_softc>(self);
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    usbd_attach_banner(self, uiaa->uiaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_iface = uiaa->uiaa_iface;
    sc->sc_chip = &udsir_chip;
    // No endpoint address is -1, so the value marks an endpoint as not found until the lookup
    // fills it in.
    sc->sc_rd_addr = sc->sc_wr_addr = -1;
    usb_endpoint_pair eps;
    if (int bad; !usbd_find_endpoints(sc->sc_iface, UE_INTERRUPT, &eps, &bad)) {
        aprint_error_dev(self, "couldn't get ep %d\n", bad);
        return;
    }
    if (eps.in) {
        sc->sc_rd_addr = eps.in->bEndpointAddress;
        sc->sc_rd_maxpsz = uint16_t(eps.in->wMaxPacketSize);
    }
    if (eps.out) {
        sc->sc_wr_addr = eps.out->bEndpointAddress;
        sc->sc_wr_maxpsz = uint16_t(eps.out->wMaxPacketSize);
    }
    // Both directions are required. A packet size of zero is refused too, as it would make the
    // largest frame zero.
    if (sc->sc_rd_addr == -1 || sc->sc_wr_addr == -1 || sc->sc_rd_maxpsz == 0 || sc->sc_wr_maxpsz == 0) {
        aprint_error_dev(self, "missing endpoint\n");
        return;
    }
    // Comes last, because the child's calls use the addresses, the sizes and the chip description
    // set above.
    usir_attach_child(sc, &udsir_methods);
}

} // namespace

cfattach udsir_ca = {
    .name = "udsir",
    .private_size = sizeof(usir_softc),
    .match = udsir_match,
    .attach = udsir_attach,
    .detach = usir_detach,
    .activate = usir_activate,
    .child_detached = usir_childdet,
};
