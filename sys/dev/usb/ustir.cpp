// The SigmaTel STIr4200 USB/IrDA bridge: bulk pipes, a 4-byte header before each frame, nine speeds up to
// 4 Mbit/s set through two registers, and a status register that tells when a frame has gone.
#include "abi/errno.h"
#include "dev/usb/usbdivar.h"
#include "dev/usb/usir.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"

namespace {

constexpr usb_devno ustir_devs[] = {{0x066f, 0x4200}};

constexpr size_t USTIR_FRAME = 2048;
constexpr size_t USTIR_HEADER = 4; // 0x55 0xaa and the frame's length
// Room for every frame up to 2048 bytes with each byte escaped, 64 extra BOFs, and the header.
constexpr size_t USTIR_WRITE = 4170;

constexpr uint16_t REG_MODE = 1, REG_BAUD = 2;
constexpr uint8_t MODE_ENABLE = 0x02;

struct ustir_speed {
    uint32_t speed;
    uint16_t value; // the low byte to the baud register, the high byte to the mode register
};
constexpr ustir_speed ustir_speeds[] = {
    {4000000, 0x8002}, {1152000, 0x4001}, {576000, 0x4003}, {115200, 0x2009}, {57600, 0x2013},
    {38400, 0x201d},   {19200, 0x203b},   {9600, 0x2077},   {2400, 0x21df},
};

void ustir_header(uint8_t* to, size_t length)
{
    to[0] = 0x55;
    to[1] = 0xaa;
    to[2] = uint8_t(length);
    to[3] = uint8_t(length >> 8);
}

constexpr usir_chip ustir_chip = {
    .wait_message = "ustir",
    .speeds = IRDA_SPEEDS_SIR | IRDA_SPEEDS_MIR | IRDA_SPEEDS_FIR,
    .header = USTIR_HEADER,
    .interrupt_pipes = false,
    .counted_packets = false,
    .status_register = true,
    .detach_event_always = false,
    .read_size = [](const usir_softc*) { return USTIR_FRAME; },
    .write_size = [](const usir_softc*) { return USTIR_WRITE; },
    .largest_frame = [](const usir_softc*) { return USTIR_FRAME; },
    .write_header = ustir_header,
};

int ustir_set_params(void* h, irframe_params* p)
{
    auto* sc = static_cast<usir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    if (p->maxsize > USTIR_FRAME)
        return EINVAL;
    if (sc->sc_speedrec >= 0 && sc->sc_speed == p->speed) {
        sc->sc_maxsize = p->maxsize;
        sc->sc_ebofs = p->ebofs;
        return 0;
    }
    int row = -1;
    for (size_t i = 0; i < countof(ustir_speeds); i++)
        if (ustir_speeds[i].speed == p->speed)
            row = int(i);
    if (row < 0)
        return EINVAL;
    sc->sc_speed = p->speed;
    sc->sc_ebofs = p->ebofs;
    sc->sc_maxsize = p->maxsize;
    sc->sc_speedrec = row;
    const uint16_t value = ustir_speeds[row].value;
    if (usir_write_register(sc, REG_BAUD, uint8_t(value)) ||
        usir_write_register(sc, REG_MODE, uint8_t(value >> 8) | MODE_ENABLE))
        return EIO;
    return 0;
}

constexpr irframe_methods ustir_methods = usir_methods(ustir_set_params);

int ustir_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(ustir_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void ustir_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<usir_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_chip = &ustir_chip;
    sc->sc_rd_addr = sc->sc_wr_addr = -1;
    usbd_interface* iface;
    if (usbd_set_config_index(sc->sc_udev, 0, true) || usbd_device2interface_handle(sc->sc_udev, 0, &iface)) {
        aprint_error_dev(self, "Configuration failed\n");
        return;
    }
    sc->sc_iface = iface;
    usb_endpoint_pair eps;
    if (int bad; !usbd_find_endpoints(iface, UE_BULK, &eps, &bad)) {
        aprint_error_dev(self, "couldn't get ep %d\n", bad);
        return;
    }
    if (eps.in)
        sc->sc_rd_addr = eps.in->bEndpointAddress;
    if (eps.out)
        sc->sc_wr_addr = eps.out->bEndpointAddress;
    if (sc->sc_rd_addr == -1 || sc->sc_wr_addr == -1) {
        aprint_error_dev(self, "missing endpoint\n");
        return;
    }
    usir_attach_child(sc, &ustir_methods);
}

} // namespace

cfattach ustir_ca = {
    .name = "ustir",
    .private_size = sizeof(usir_softc),
    .match = ustir_match,
    .attach = ustir_attach,
    .detach = usir_detach,
    .activate = usir_activate,
    .child_detached = usir_childdet,
};
