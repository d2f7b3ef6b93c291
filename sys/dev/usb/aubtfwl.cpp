// Atheros AR3k Bluetooth controllers that come up without firmware. Once the root file system is there,
// the loader sends the images from /libdata/firmware/ubt/, and the device comes back under its working
// identity, where ubt takes it. The images belong to the controller's maker and are passed on as they are.
#include "abi/errno.h"
#include "dev/firmware/firmware.h"
#include "dev/usb/usbdi.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// The identities of the controllers that come up without firmware.
constexpr usb_devno ar3k_devs[] = {{0x0cf3, 0x3000}};
constexpr usb_devno ar3k12_devs[] = {{0x0489, 0xe04e}};
constexpr int AR3012_LAST_RELEASE = 2; // from here on the device has its firmware

constexpr char FIRMWARE_DRIVER[] = "ubt";
constexpr char AR3011_IMAGE[] = "ath3k-1.fw";

// Vendor requests, all with value and index 0.
constexpr uint8_t AR3K_DNLOAD = 1, AR3K_GET_STATE = 5, AR3K_SET_NORMAL_MODE = 7, AR3K_GET_VERSION = 9,
                  AR3K_SWITCH_VID_PID = 10;
constexpr size_t AR3K_FIRST_HEADER = 20, AR3K_VERSION_SIZE = 20, AR3K_CHUNK = 4096;
constexpr uint32_t AR3K_TIMEOUT = 5000;
constexpr uint8_t AR3K_STATE_PATCHED = 0x80, AR3K_STATE_MODE_MASK = 0x3f, AR3K_STATE_NORMAL = 0x0e;
constexpr unsigned AR3K_VERSION_ROM = 0, AR3K_VERSION_CLOCK = 12;
constexpr int ar3k_clock_mhz[] = {26, 40, 19};

struct aubtfwl_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    bool sc_ar3012;
};

usbd_status vendor_request(aubtfwl_softc* sc, uint8_t type, uint8_t request, void* data, uint16_t length)
{
    const usb_device_request req = {
        .bmRequestType = type, .bRequest = request, .wValue = 0, .wIndex = 0, .wLength = length};
    return usbd_do_request(sc->sc_udev, &req, data);
}

// Sends one image: its first 20 bytes by the download request, the rest in bulk pieces.
int aubtfwl_firmware_load(aubtfwl_softc* sc, const char* name)
{
    device* self = sc->sc_dev;
    firmware_handle* fw;
    if (const int error = firmware_open(FIRMWARE_DRIVER, name, &fw)) {
        aprint_error_dev(self, "'%s' open fail %d\n", name, error);
        return error;
    }
    const size_t size = size_t(firmware_get_size(fw));
    usbd_interface* iface = nullptr;
    usbd_pipe* pipe = nullptr;
    usbd_xfer* xfer = nullptr;
    uint8_t* buffer = nullptr;
    int error = 0;
    constexpr uint8_t BULK_OUT = 0x02;
    if (usbd_status err = usbd_set_config_no(sc->sc_udev, 1, false)) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        error = EIO;
    } else if (usbd_status err2 = usbd_device2interface_handle(sc->sc_udev, 0, &iface)) {
        aprint_error_dev(self, "failed to get interface, %s\n", usbd_errstr(err2));
        error = EIO;
    } else if (usbd_status err3 = usbd_open_pipe(iface, BULK_OUT, PIPE_EXCLUSIVE, &pipe)) {
        aprint_error_dev(self, "failed to open pipe, %s\n", usbd_errstr(err3));
        error = EIO;
    } else if ((error = usbd_create_xfer(pipe, AR3K_CHUNK, 0, 0, &xfer))) {
        aprint_verbose_dev(self, "cannot create xfer(%d)\n", error);
    } else {
        buffer = static_cast<uint8_t*>(kmem_alloc(AR3K_CHUNK, KM_SLEEP));
        const size_t first = min(size, AR3K_FIRST_HEADER);
        if ((error = firmware_read(fw, 0, buffer, first))) {
            aprint_error_dev(self, "firmware_read failed %d\n", error);
        } else {
            aprint_verbose_dev(self, "beginning firmware load\n");
            if (usbd_status err4 =
                    vendor_request(sc, UT_WRITE_VENDOR_DEVICE, AR3K_DNLOAD, buffer, uint16_t(first))) {
                aprint_error_dev(self, "%s\n", usbd_errstr(err4));
                error = EIO;
            }
        }
        for (size_t offset = first; !error && offset < size;) {
            uint32_t length = uint32_t(min(size - offset, AR3K_CHUNK));
            if ((error = firmware_read(fw, off_t(offset), buffer, length))) {
                aprint_error_dev(self, "firmware_read failed %d\n", error);
                break;
            }
            if (usbd_status err5 = usbd_bulk_transfer(xfer, pipe, 0, AR3K_TIMEOUT, buffer, &length)) {
                aprint_error_dev(self, "xfer failed, %s\n", usbd_errstr(err5));
                error = EIO;
                break;
            }
            offset += length;
        }
        if (!error)
            aprint_verbose_dev(self, "firmware load complete\n");
    }
    if (buffer)
        kmem_free(buffer, AR3K_CHUNK);
    if (xfer)
        usbd_destroy_xfer(xfer);
    if (pipe) {
        usbd_abort_pipe(pipe);
        usbd_close_pipe(pipe);
    }
    (void)firmware_close(fw);
    return error;
}

void aubtfwl_attach_hook(device* self)
{
    auto* sc = device_private<aubtfwl_softc>(self);
    if (!sc->sc_ar3012) {
        (void)aubtfwl_firmware_load(sc, AR3011_IMAGE);
        return;
    }
    uint8_t version[AR3K_VERSION_SIZE] = {};
    uint8_t state = 0;
    if (vendor_request(sc, UT_READ_VENDOR_DEVICE, AR3K_GET_VERSION, version, sizeof version) ||
        vendor_request(sc, UT_READ_VENDOR_DEVICE, AR3K_GET_STATE, &state, 1)) {
        aprint_error_dev(self, "couldn't get version or state\n");
        return;
    }
    aprint_verbose_dev(self, "state is 0x%02x\n", state);
    const uint32_t rom = uint32_t(version[AR3K_VERSION_ROM]) | uint32_t(version[AR3K_VERSION_ROM + 1]) << 8 |
                         uint32_t(version[AR3K_VERSION_ROM + 2]) << 16 |
                         uint32_t(version[AR3K_VERSION_ROM + 3]) << 24;
    const uint8_t clock_index = version[AR3K_VERSION_CLOCK];
    const int clock =
        clock_index < sizeof ar3k_clock_mhz / sizeof ar3k_clock_mhz[0] ? ar3k_clock_mhz[clock_index] : 0;
    char name[64];
    if (!(state & AR3K_STATE_PATCHED)) {
        snprintf(name, sizeof name, "ar3k/AthrBT_0x%08x.dfu", rom);
        if (aubtfwl_firmware_load(sc, name))
            return;
    }
    snprintf(name, sizeof name, "ar3k/ramps_0x%08x_%d.dfu", rom, clock);
    (void)aubtfwl_firmware_load(sc, name);
    if ((state & AR3K_STATE_MODE_MASK) != AR3K_STATE_NORMAL)
        if (usbd_status err = vendor_request(sc, UT_WRITE_VENDOR_DEVICE, AR3K_SET_NORMAL_MODE, nullptr, 0)) {
            aprint_error_dev(self, "couldn't set normal mode: %s", usbd_errstr(err));
            return;
        }
    (void)vendor_request(sc, UT_WRITE_VENDOR_DEVICE, AR3K_SWITCH_VID_PID, nullptr, 0);
}

int aubtfwl_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    if (usb_lookup(ar3k_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product)))
        return UMATCH_VENDOR_PRODUCT;
    if (usb_lookup(ar3k12_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product)) &&
        uaa->uaa_release < AR3012_LAST_RELEASE)
        return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

void aubtfwl_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<aubtfwl_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    aprint_naive("\n");
    aprint_normal("\n");
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_ar3012 = usb_lookup(ar3k12_devs, uint16_t(uaa->uaa_vendor), uint16_t(uaa->uaa_product)) != nullptr;
    config_mountroot(self, aubtfwl_attach_hook);
}

int aubtfwl_detach(device_t self, int)
{
    auto* sc = device_private<aubtfwl_softc>(self);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

} // namespace

cfattach aubtfwl_ca = {
    .name = "aubtfwl",
    .private_size = sizeof(aubtfwl_softc),
    .match = aubtfwl_match,
    .attach = aubtfwl_attach,
    .detach = aubtfwl_detach,
};
