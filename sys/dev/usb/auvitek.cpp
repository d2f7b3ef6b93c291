// The AU0828 television receiver on USB: the bridge core. It matches the boards, reaches the bridge's
// registers by vendor requests, drives the bridge's I2C master for the AU8522 demodulator and the XC5000
// tuner behind it, and attaches the analog video, digital-TV and audio children. The tuner opens once the
// root file system holds its firmware.
#include <span>

#include "arch/mips/cpu.h"
#include "dev/i2c/au8522.h"
#include "dev/i2c/xc5000.h"
#include "dev/usb/auvitekvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"

namespace {

constexpr uint16_t AUVITEK_VENDOR = 0x2040, AUVITEK_PRODUCT = 0x7200, AUVITEK_PRODUCT_MASK = 0x40;
constexpr uint8_t AU0828_ISOC_IFACE = 0, AU0828_BULK_IFACE = 3, AU0828_ISOC_ALT = 5;
constexpr uint8_t REQUEST_READ = 0x00, REQUEST_WRITE = 0x01;

constexpr i2c_addr AU8522_ADDRESS = 0x47, XC5K_ADDRESS = 0x61;

struct board_config {
    uint16_t gpio_dir;
    uint16_t gpio_value;
    uint8_t i2c_clkdiv;
};

constexpr board_config auvitek_board_config[] = {
    {0x02b0, 0x02f0, 0x40}, // 0: WinTV HVR-850
    {0x02b0, 0x02f0, 0x40}, // 1: WinTV HVR-950Q
};

// I2C commands and status bits.
constexpr uint8_t I2C_WRITE_STOP = 0x01, I2C_WRITE_MORE = 0x41, I2C_READ_STOP = 0x20, I2C_READ_MORE = 0x60;
constexpr uint8_t I2C_READ_READY = 0x01, I2C_STOP_PENDING = 0x02, I2C_WRITE_DONE = 0x04, I2C_BUSY = 0x10;
constexpr int I2C_POLLS = 999, I2C_POLL_US = 10;
constexpr size_t I2C_WRITE_CHUNK = 4;

} // namespace

uint8_t auvitek_read_1(auvitek_softc* sc, uint16_t reg)
{
    const usb_device_request req = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                    .bRequest = REQUEST_READ,
                                    .wValue = 0,
                                    .wIndex = reg,
                                    .wLength = 1};
    uint8_t value = 0;
    if (const usbd_status err = usbd_do_request(sc->sc_udev, &req, &value)) {
        printf("%s: read failed: %s\n", device_xname(sc->sc_dev), usbd_errstr(err));
        return 0;
    }
    return value;
}

void auvitek_write_1(auvitek_softc* sc, uint16_t reg, uint8_t value)
{
    const usb_device_request req = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                    .bRequest = REQUEST_WRITE,
                                    .wValue = value,
                                    .wIndex = reg,
                                    .wLength = 0};
    if (const usbd_status err = usbd_do_request(sc->sc_udev, &req, nullptr))
        printf("%s: write failed: %s\n", device_xname(sc->sc_dev), usbd_errstr(err));
}

// The I2C master.

[[nodiscard]] static int wait_status(auvitek_softc* sc, uint8_t bit, bool set)
{
    for (int i = 0; i < I2C_POLLS; i++) {
        if (((auvitek_read_1(sc, AU0828_REG_I2C_STATUS) & bit) != 0) == set)
            return 0;
        delay(I2C_POLL_US);
    }
    return EBUSY;
}

// The command bytes and then the data bytes, as one transfer.
static int i2c_write(auvitek_softc* sc, std::span<const uint8_t> command, std::span<const uint8_t> data)
{
    const size_t len = command.size() + data.size();
    if (len == 0) {
        auvitek_write_1(sc, AU0828_REG_I2C_COMMAND, I2C_READ_STOP);
        TRY(wait_status(sc, I2C_BUSY, false));
        return wait_status(sc, I2C_STOP_PENDING, false);
    }
    for (size_t i = 0; i < len; i++) {
        auvitek_write_1(sc, AU0828_REG_I2C_WRITE, i < command.size() ? command[i] : data[i - command.size()]);
        const bool last = i + 1 == len;
        if (!last && (i + 1) % I2C_WRITE_CHUNK != 0)
            continue;
        auvitek_write_1(sc, AU0828_REG_I2C_COMMAND, last ? I2C_WRITE_STOP : I2C_WRITE_MORE);
        TRY(wait_status(sc, I2C_WRITE_DONE, true));
    }
    return wait_status(sc, I2C_BUSY, false);
}

static int i2c_read(auvitek_softc* sc, uint8_t* buf, size_t len)
{
    if (len == 0) {
        auvitek_write_1(sc, AU0828_REG_I2C_COMMAND, I2C_READ_STOP);
        return wait_status(sc, I2C_STOP_PENDING, false);
    }
    for (size_t i = 0; i < len; i++) {
        auvitek_write_1(sc, AU0828_REG_I2C_COMMAND, i + 1 == len ? I2C_READ_STOP : I2C_READ_MORE);
        TRY(wait_status(sc, I2C_READ_READY, true));
        buf[i] = auvitek_read_1(sc, AU0828_REG_I2C_READ);
    }
    return wait_status(sc, I2C_BUSY, false);
}

// One call either writes the command bytes and the data after them, or reads into the buffer: a register
// read is a write transfer and then a read transfer.
static int auvitek_i2c_exec(void* cookie, i2c_op op, i2c_addr address, const void* command,
                            size_t command_size, void* data, size_t size, int)
{
    auto* sc = static_cast<auvitek_softc*>(cookie);
    auvitek_write_1(sc, AU0828_REG_I2C_RESET, 1);
    auvitek_write_1(sc, AU0828_REG_I2C_CLOCK, sc->sc_i2c_clkdiv);
    auvitek_write_1(sc, AU0828_REG_I2C_ADDRESS, uint8_t(address << 1));
    if (iic_op_writes(op))
        return i2c_write(sc, {static_cast<const uint8_t*>(command), command_size},
                         {static_cast<const uint8_t*>(data), size});
    return i2c_read(sc, static_cast<uint8_t*>(data), size);
}

void auvitek_i2c_attach(auvitek_softc* sc)
{
    iic_tag_init(&sc->sc_i2c);
    sc->sc_i2c.cookie = sc;
    sc->sc_i2c.exec = auvitek_i2c_exec;
    sc->sc_i2c_attached = true;
}

void auvitek_i2c_detach(auvitek_softc* sc, int)
{
    if (sc->sc_i2c_attached)
        iic_tag_fini(&sc->sc_i2c);
}

// No I2C children are attached.
void auvitek_i2c_rescan(auvitek_softc*, const char*, const int*) {}
void auvitek_i2c_childdet(auvitek_softc*, device*) {}

// The board.

static void auvitek_board_init(auvitek_softc* sc)
{
    const board_config& cfg = auvitek_board_config[sc->sc_board];
    auvitek_write_1(sc, AU0828_REG_INIT, 0x10);
    sc->sc_i2c_clkdiv = cfg.i2c_clkdiv;
    if (cfg.gpio_dir) {
        auvitek_write_1(sc, AU0828_REG_GPIO_DIR_HI, uint8_t(cfg.gpio_dir >> 8));
        auvitek_write_1(sc, AU0828_REG_GPIO_DIR_LO, uint8_t(cfg.gpio_dir));
        auvitek_write_1(sc, AU0828_REG_GPIO_VALUE_HI, 0);
        auvitek_write_1(sc, AU0828_REG_GPIO_VALUE_LO, 0);
        usbd_delay_ms(sc->sc_udev, 100);
    }
    if (cfg.gpio_value) {
        auvitek_write_1(sc, AU0828_REG_GPIO_DIR_HI, uint8_t(cfg.gpio_dir >> 8));
        auvitek_write_1(sc, AU0828_REG_GPIO_DIR_LO, uint8_t(cfg.gpio_dir));
        auvitek_write_1(sc, AU0828_REG_GPIO_VALUE_HI, uint8_t(cfg.gpio_value >> 8));
        auvitek_write_1(sc, AU0828_REG_GPIO_VALUE_LO, uint8_t(cfg.gpio_value));
        usbd_delay_ms(sc->sc_udev, 250);
    }
}

// Called by the tuner driver before it loads the firmware.
static int auvitek_board_tuner_reset(void* arg)
{
    auto* sc = static_cast<auvitek_softc*>(arg);
    const uint8_t value = auvitek_read_1(sc, AU0828_REG_GPIO_VALUE_HI);
    auvitek_write_1(sc, AU0828_REG_GPIO_VALUE_HI, value & ~0x02);
    usbd_delay_ms(sc->sc_udev, 10);
    auvitek_write_1(sc, AU0828_REG_GPIO_VALUE_HI, value | 0x02);
    usbd_delay_ms(sc->sc_udev, 10);
    return 0;
}

// Every board feeds its demodulator and tuner the same intermediate frequency.
static uint32_t auvitek_board_get_if_frequency(const auvitek_softc*) { return AUVITEK_IF_FREQ; }

void auvitek_attach_tuner(device* self)
{
    auto* sc = device_private<auvitek_softc>(self);
    mutex_guard held(sc->sc_subdev_lock);
    if (!sc->sc_xc5k)
        sc->sc_xc5k = xc5k_open(self, &sc->sc_i2c, XC5K_ADDRESS, auvitek_board_tuner_reset, sc,
                                auvitek_board_get_if_frequency(sc), DTV_FE_ATSC);
}

int auvitek_ifprint(void* aux, const char* parent_name)
{
    if (parent_name)
        return 0;
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    aprint_normal(" port %d", uiaa->uiaa_port);
    aprint_normal(" configuration %d", uiaa->uiaa_configno);
    aprint_normal(" interface %d", uiaa->uiaa_ifaceno);
    return 1;
}

// Attachment.

static int auvitek_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    if (uaa->uaa_vendor == AUVITEK_VENDOR && (uaa->uaa_product & ~AUVITEK_PRODUCT_MASK) == AUVITEK_PRODUCT)
        return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

// The first isochronous IN endpoint of the capture interface's bandwidth setting; false with a message when
// there is none.
[[nodiscard]] static bool find_isoc_endpoint(auvitek_softc* sc)
{
    if (const usbd_status err = usbd_set_interface(sc->sc_isoc_iface, AU0828_ISOC_ALT)) {
        aprint_error_dev(sc->sc_dev, "couldn't set interface: %s\n", usbd_errstr(err));
        return false;
    }
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_isoc_iface);
    for (int i = 0; id && i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_isoc_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(sc->sc_dev, "couldn't read endpoint descriptor %d\n", i);
            continue;
        }
        if (UE_GET_DIR(ed->bEndpointAddress) != UE_DIR_IN ||
            UE_GET_XFERTYPE(ed->bmAttributes) != UE_ISOCHRONOUS)
            continue;
        const uint16_t mps = uint16_t(ed->wMaxPacketSize);
        sc->sc_ax.endpoint = ed->bEndpointAddress;
        sc->sc_ax.stream.packet_size = (((mps >> 11) & 3) + 1) * (mps & 0x7ff);
        break;
    }
    if (const usbd_status err = usbd_set_interface(sc->sc_isoc_iface, 0)) {
        aprint_error_dev(sc->sc_dev, "couldn't set interface: %s\n", usbd_errstr(err));
        return false;
    }
    if (sc->sc_ax.endpoint == 0) {
        aprint_error_dev(sc->sc_dev, "couldn't find isoc endpoint\n");
        return false;
    }
    if (sc->sc_ax.stream.packet_size == 0) {
        aprint_error_dev(sc->sc_dev, "couldn't determine packet length\n");
        sc->sc_dying = true;
        return false;
    }
    aprint_debug_dev(sc->sc_dev, "isoc endpoint 0x%02x size %d\n", sc->sc_ax.endpoint,
                     int(sc->sc_ax.stream.packet_size));
    return true;
}

[[nodiscard]] static bool find_bulk_endpoint(auvitek_softc* sc)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_bulk_iface);
    for (int i = 0; id && i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_bulk_iface, uint8_t(i));
        if (!ed) {
            aprint_error_dev(sc->sc_dev, "couldn't read endpoint descriptor %d\n", i);
            continue;
        }
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN && UE_GET_XFERTYPE(ed->bmAttributes) == UE_BULK) {
            sc->sc_ab.endpoint = ed->bEndpointAddress;
            aprint_debug_dev(sc->sc_dev, "bulk endpoint 0x%02x size %d\n", sc->sc_ab.endpoint,
                             int(AUVITEK_BULK_LENGTH));
            return true;
        }
    }
    aprint_error_dev(sc->sc_dev, "couldn't find bulk endpoint\n");
    sc->sc_dying = true;
    return false;
}

static void auvitek_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<auvitek_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_uport = uaa->uaa_port;
    mutex_init(&sc->sc_subdev_lock, MUTEX_DEFAULT, IPL_NONE);

    aprint_naive("\n");
    aprint_normal(": AU0828\n");
    switch (uaa->uaa_product) {
    case 0x7200:
        sc->sc_board = 1;
        sc->sc_name = "WinTV HVR-950Q";
        break;
    case 0x7240:
        sc->sc_board = 0;
        sc->sc_name = "WinTV HVR-850";
        break;
    default:
        sc->sc_board = 0;
        sc->sc_name = nullptr;
        break;
    }

    if (const usbd_status err = usbd_set_config_index(sc->sc_udev, 0, true)) {
        aprint_error_dev(self, "couldn't set config index: %s\n", usbd_errstr(err));
        return;
    }
    usbd_status err = usbd_device2interface_handle(sc->sc_udev, AU0828_ISOC_IFACE, &sc->sc_isoc_iface);
    if (!err)
        err = usbd_device2interface_handle(sc->sc_udev, AU0828_BULK_IFACE, &sc->sc_bulk_iface);
    if (err) {
        aprint_error_dev(self, "couldn't get interface handle: %s\n", usbd_errstr(err));
        return;
    }
    if (!find_isoc_endpoint(sc) || !find_bulk_endpoint(sc))
        return;

    auvitek_board_init(sc);
    auvitek_i2c_attach(sc);
    sc->sc_au8522 = au8522_open(self, &sc->sc_i2c, AU8522_ADDRESS, auvitek_board_get_if_frequency(sc));
    if (!sc->sc_au8522) {
        aprint_error_dev(self, "couldn't initialize decoder\n");
        return;
    }
    config_mountroot(self, auvitek_attach_tuner);
    (void)auvitek_video_attach(sc);
    (void)auvitek_audio_attach(sc);
    (void)auvitek_dtv_attach(sc);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
}

static int auvitek_activate(device_t self, int action)
{
    if (action == CFACT_DEACTIVATE)
        device_private<auvitek_softc>(self)->sc_dying = true;
    return 0;
}

static int auvitek_rescan(device_t self, const char* ifattr, const int* locators)
{
    auto* sc = device_private<auvitek_softc>(self);
    auvitek_video_rescan(sc, ifattr, locators);
    auvitek_dtv_rescan(sc, ifattr, locators);
    auvitek_i2c_rescan(sc, ifattr, locators);
    return 0;
}

static void auvitek_childdet(device_t self, device_t child)
{
    auto* sc = device_private<auvitek_softc>(self);
    auvitek_video_childdet(sc, child);
    auvitek_audio_childdet(sc, child);
    auvitek_dtv_childdet(sc, child);
}

static int auvitek_detach(device_t self, int flags)
{
    auto* sc = device_private<auvitek_softc>(self);
    sc->sc_dying = true;
    if (const int error = config_detach_children(self, flags)) {
        sc->sc_dying = false;
        return error;
    }
    (void)auvitek_dtv_detach(sc, flags);
    (void)auvitek_audio_detach(sc, flags);
    (void)auvitek_video_detach(sc, flags);
    if (sc->sc_xc5k)
        xc5k_close(sc->sc_xc5k);
    sc->sc_xc5k = nullptr;
    if (sc->sc_au8522)
        au8522_close(sc->sc_au8522);
    sc->sc_au8522 = nullptr;
    auvitek_i2c_detach(sc, flags);
    mutex_destroy(&sc->sc_subdev_lock);
    if (sc->sc_udev)
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

cfattach auvitek_ca = {
    .name = "auvitek",
    .private_size = sizeof(auvitek_softc),
    .match = auvitek_match,
    .attach = auvitek_attach,
    .detach = auvitek_detach,
    .activate = auvitek_activate,
    .rescan = auvitek_rescan,
    .child_detached = auvitek_childdet,
};

static int auvitek_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, auvitek, "au8522,xc5k", auvitek_modcmd);
