// The Empia EM28xx ATSC receiver on USB: the bridge core. It matches the boards, reads the board's EEPROM,
// reaches the bridge registers by vendor requests, drives the GPIO lines each board describes and the I2C
// master behind which the LG3303 demodulator and the XC3028 tuner sit, and offers the infrared receiver as
// a `cir` child. The digital-TV part is in emdtv_dtv.cpp.
#include "dev/ir/ir.h"
#include "dev/usb/emdtvvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "lib/string.h"

// When nonzero, each multi-byte register access is printed with its outcome and bytes.
int emdtv_debug_regs = 0;

namespace {

// The USB identities emdtv_match accepts. The board is chosen later and perhaps from other
// numbers, since the EEPROM can replace the vendor and product.
constexpr usb_devno emdtv_devices[] = {{0x0438, 0xb002}, {0x2304, 0x0227}};

// Searched by vendor and product in emdtv_board_lookup. The last entry is not among emdtv_devices,
// so it is reached when an accepted device's EEPROM names it.
constexpr emdtv_board emdtv_boards[] = {
    {"ATI TV Wonder 600 USB", 0x0438, 0xb002, EMDTV_TUNER_XC3028L, EMDTV_DEMOD_LG3303, 1, 0x80, 0x81, 0x86,
     0xc4, 0xd3},
    {"Pinnacle PCTV HD Pro Stick 800e", 0x2304, 0x0227, EMDTV_TUNER_XC3028, EMDTV_DEMOD_LG3303, 1, 0x80, 0x81,
     0x86, 0xc4, 0xd3},
    {"Empia Hybrid XS ATSC", 0xeb1a, 0x2883, 2, 1, 0, 0, 0, 0, 0, 0},
};

constexpr uint16_t EEPROM_ADDRESS = 0xa0;
// Must divide the size of sc_eeprom: 256 bytes take 16 reads of 16.
constexpr size_t EEPROM_CHUNK = 16;
constexpr size_t I2C_WRITE_ON_STACK = 64; // the longest write the tuner's firmware upload makes

// GPIO descriptor bits.
constexpr uint8_t GPIO_BIT = 0x07, GPIO_PORT = 0x10, GPIO_ACTIVE_HIGH = 0x20, GPIO_PULSE = 0x40,
                  GPIO_ENABLED = 0x80;

} // namespace

// Register access.

static usbd_status emdtv_request(emdtv_softc* sc, uint8_t type, uint8_t request, uint16_t index, void* buffer,
                                 uint16_t length)
{
    // Every register and I2C access ends up in this control request: the request code selects the
    // kind of access, and wIndex carries the register number or the I2C address.
    const usb_device_request req = {
        .bmRequestType = type, .bRequest = request, .wValue = 0, .wIndex = index, .wLength = length};
    return usbd_do_request(sc->sc_udev, &req, buffer);
}

// Reads a run of bytes without returning a status. A failed request is logged and shows up to the
// caller as zeros.
void emdtv_read_multi_1(emdtv_softc* sc, uint8_t request, uint16_t index, uint8_t* buffer, uint16_t length)
{
    const usbd_status err = emdtv_request(sc, UT_READ_VENDOR_DEVICE, request, index, buffer, length);
    if (err) {
        aprint_error_dev(sc->sc_dev, "couldn't read %x/%x: %s\n", request, index, usbd_errstr(err));
        // Callers use the buffer without a check, so it must not keep stale or uninitialised bytes
        // after a failure.
        memset(buffer, 0, length);
    }
    if (emdtv_debug_regs) {
        printf("%s [%s] c0 %02x 00 00 %02x 00 01 00 <<<", "emdtv_read_multi_1", err ? "NOK" : " OK", request,
               index);
        for (uint16_t i = 0; i < length; i++)
            printf(" %02x", buffer[i]);
        printf("\n");
    }
}

uint8_t emdtv_read_1(emdtv_softc* sc, uint8_t request, uint16_t index)
{
    uint8_t value = 0;
    emdtv_read_multi_1(sc, request, index, &value, 1);
    return value;
}

void emdtv_write_multi_1(emdtv_softc* sc, uint8_t request, uint16_t index, const uint8_t* buffer,
                         uint16_t length)
{
    const usbd_status err =
        emdtv_request(sc, UT_WRITE_VENDOR_DEVICE, request, index, const_cast<uint8_t*>(buffer), length);
    if (err)
        aprint_error_dev(sc->sc_dev, "couldn't read %x/%x: %s\n", request, index, usbd_errstr(err));
    if (emdtv_debug_regs) {
        printf("%s [%s] 40 %02x 00 00 %02x 00 %02x 00 >>>", "emdtv_write_multi_1", err ? "NOK" : " OK",
               request, index, length);
        for (uint16_t i = 0; i < length; i++)
            printf(" %02x", buffer[i]);
        printf("\n");
    }
}

void emdtv_write_1(emdtv_softc* sc, uint8_t request, uint16_t index, uint8_t value)
{
    emdtv_write_multi_1(sc, request, index, &value, 1);
}

// The I2C master: the bridge reports a transfer that no slave acknowledged in register 5.

[[nodiscard]] static int i2c_status(emdtv_softc* sc, const char* what)
{
    // The vendor request can succeed although no slave answered, so each I2C transfer is followed
    // by this read; a nonzero register becomes ENXIO.
    if (emdtv_read_1(sc, EMDTV_REQ_REG, EMDTV_REG_I2C_STATUS) != 0) {
        aprint_debug_dev(sc->sc_dev, "%s failed\n", what);
        return ENXIO;
    }
    return 0;
}

static int emdtv_i2c_exec(void* cookie, i2c_op op, i2c_addr address, const void* command, size_t command_size,
                          void* data, size_t size, int)
{
    // One entry point for three cases: a write, a read without data that serves as a presence
    // check, and a read with data. Each ends by asking i2c_status for the outcome.
    auto* sc = static_cast<emdtv_softc*>(cookie);
    if (iic_op_writes(op)) {
        // The command bytes and then the data bytes go out as one write.
        const size_t length = command_size + size;
        // The control request carries a 16-bit length, so a longer write is refused before
        // anything is copied.
        if (length > UINT16_MAX)
            return EINVAL;
        uint8_t small[I2C_WRITE_ON_STACK];
        const auto* bytes = static_cast<const uint8_t*>(command);
        // Joining is needed just when there are data bytes; a write of command bytes alone is sent
        // straight from the caller's buffer. Up to 64 bytes fit the array on the stack, and longer
        // ones are allocated.
        uint8_t* joined =
            size > 0 ? static_cast<uint8_t*>(kmem_tmpbuf_alloc(length, small, sizeof small, KM_SLEEP))
                     : nullptr;
        // Declared before the transfer so that the buffer is released on every way out; the length
        // must be the one used for the allocation.
        scope_exit release([&] {
            if (joined)
                kmem_tmpbuf_free(joined, length, small);
        });
        if (joined) {
            if (command_size > 0)
                memcpy(joined, command, command_size);
            memcpy(joined + command_size, data, size);
            bytes = joined;
        }
        // The request code decides whether the bus is released: without a stop, the next transfer
        // continues the same transaction.
        emdtv_write_multi_1(sc, iic_op_stops(op) ? EMDTV_REQ_I2C : EMDTV_REQ_I2C_NOSTOP, address, bytes,
                            uint16_t(length));
        return i2c_status(sc, "emdtv_i2c_send");
    }
    // A one-byte read whose value is discarded; what counts is whether the slave acknowledged it.
    if (size == 0) {
        (void)emdtv_read_1(sc, EMDTV_REQ_I2C, address);
        return i2c_status(sc, "emdtv_i2c_check");
    }
    // Reading sends no command bytes, so a caller that needs a position writes it first, as
    // read_eeprom does.
    emdtv_read_multi_1(sc, EMDTV_REQ_I2C, address, static_cast<uint8_t*>(data), uint16_t(size));
    return i2c_status(sc, "emdtv_i2c_recv");
}

static void emdtv_i2c_attach(emdtv_softc* sc)
{
    iic_tag_init(&sc->sc_i2c);
    // The cookie comes back as the first argument of emdtv_i2c_exec, which turns it into the softc
    // again.
    sc->sc_i2c.cookie = sc;
    sc->sc_i2c.exec = emdtv_i2c_exec;
}

static void emdtv_i2c_detach(emdtv_softc* sc) { iic_tag_fini(&sc->sc_i2c); }

// GPIO.

int emdtv_gpio_ctl(emdtv_softc* sc, int gpio, bool on)
{
    // A descriptor byte tells which register and bit the line uses, its polarity, and whether it
    // is pulsed. The result is 1 when the line was driven and 0 when it is unknown or not enabled.
    uint8_t desc;
    if (sc->sc_board->manual_gpio) {
        switch (gpio) {
        case 16:
            desc = uint8_t(sc->sc_board->gpio16);
            break;
        case 17:
            desc = uint8_t(sc->sc_board->gpio17);
            break;
        case 23:
            desc = uint8_t(sc->sc_board->gpio23);
            break;
        case 24:
            desc = uint8_t(sc->sc_board->gpio24);
            break;
        case 25:
            desc = uint8_t(sc->sc_board->gpio25);
            break;
        default:
            aprint_debug_dev(sc->sc_dev, "unknown gpio reg %d\n", gpio);
            return 0;
        }
    } else {
        emdtv_write_1(sc, EMDTV_REQ_I2C_NOSTOP, EEPROM_ADDRESS, uint8_t(gpio + 60));
        desc = emdtv_read_1(sc, EMDTV_REQ_I2C, EEPROM_ADDRESS);
    }
    if (!(desc & GPIO_ENABLED)) {
        aprint_debug_dev(sc->sc_dev, "gpio reg %d not enabled\n", gpio);
        return 0;
    }
    // Worked example: 0xd3 has the enabled, pulse and port bits set and bit number 3, so the
    // register is EMDTV_REG_GPIO_PORT, the mask is 0x08 and the line is active low.
    const uint16_t reg = (desc & GPIO_PORT) ? EMDTV_REG_GPIO_PORT : EMDTV_REG_GPIO;
    const uint8_t mask = uint8_t(1u << (desc & GPIO_BIT));
    const bool active_high = (desc & GPIO_ACTIVE_HIGH) != 0;
    // Other lines share the register, so its present value is read and one bit changed.
    const uint8_t value = emdtv_read_1(sc, EMDTV_REQ_REG, reg);
    const auto driven = [&](bool high) { return uint8_t(high ? value | mask : value & ~mask); };
    // A pulsed line goes to its active level for 100 ms and then back, whatever the value of on.
    // For 0xd3 this clears bit 3, waits, and sets it again. Both writes start from the value read
    // above.
    if (desc & GPIO_PULSE) {
        emdtv_write_1(sc, EMDTV_REQ_REG, reg, driven(active_high));
        usbd_delay_ms(sc->sc_udev, 100);
        emdtv_write_1(sc, EMDTV_REQ_REG, reg, driven(!active_high));
        usbd_delay_ms(sc->sc_udev, 100);
    } else {
        // A steady line follows on, inverted for active low: with 0x80, on clears bit 0 and off
        // sets it.
        emdtv_write_1(sc, EMDTV_REQ_REG, reg, driven(on ? active_high : !active_high));
    }
    return 1;
}

// The board.

static const emdtv_board* emdtv_board_lookup(uint16_t vendor, uint16_t product)
{
    // Both numbers have to match; null means that the board is not supported and makes the attach
    // stop.
    for (const emdtv_board& b : emdtv_boards)
        if (b.vendor == vendor && b.product == product)
            return &b;
    return nullptr;
}

// Start-up sequence shared by two of the boards. The steps are ordered and timed: each GPIO level
// must be held for its delay before the next write changes it.
static void emdtv_default_board_init(emdtv_softc* sc)
{
    emdtv_write_1(sc, EMDTV_REQ_REG, 0x0f, 0x27);
    emdtv_write_1(sc, EMDTV_REQ_REG, 0x06, 0x40);
    emdtv_write_1(sc, EMDTV_REQ_REG, EMDTV_REG_GPIO, 0xff);
    emdtv_write_1(sc, EMDTV_REQ_REG, EMDTV_REG_GPIO_PORT, 0x00);
    usbd_delay_ms(sc->sc_udev, 100);
    emdtv_write_1(sc, EMDTV_REQ_REG, EMDTV_REG_GPIO_PORT, 0x08);
    usbd_delay_ms(sc->sc_udev, 100);
    emdtv_write_1(sc, EMDTV_REQ_REG, EMDTV_REG_GPIO, 0xff);
    usbd_delay_ms(sc->sc_udev, 50);
    emdtv_write_1(sc, EMDTV_REQ_REG, EMDTV_REG_GPIO, 0x2d);
    usbd_delay_ms(sc->sc_udev, 50);
    emdtv_write_1(sc, EMDTV_REQ_REG, EMDTV_REG_GPIO, 0x3d);
    usbd_delay_ms(sc->sc_udev, 10);
}

// The EEPROM: a presence check, the address pointer set to 0, then 256 bytes in small reads.
[[nodiscard]] static bool read_eeprom(emdtv_softc* sc)
{
    // A read of no bytes, which emdtv_i2c_exec treats as a presence check; without an answer the
    // other steps are skipped.
    if (iic_exec(&sc->sc_i2c, IIC_READ_STOP, EEPROM_ADDRESS, nullptr, 0, nullptr, 0, 0))
        return false;
    const uint8_t zero = 0;
    if (iic_exec(&sc->sc_i2c, IIC_WRITE_STOP, EEPROM_ADDRESS, &zero, 1, nullptr, 0, 0))
        return false;
    // No position is sent between the reads: the EEPROM's own pointer advances from the 0 set
    // above, so the chunks have to be read in order. A failure midway leaves sc_eeprom partly
    // filled, and false tells the caller not to use it.
    for (size_t at = 0; at < sizeof sc->sc_eeprom; at += EEPROM_CHUNK)
        if (iic_exec(&sc->sc_i2c, IIC_READ_STOP, EEPROM_ADDRESS, nullptr, 0, sc->sc_eeprom + at, EEPROM_CHUNK,
                     0))
            return false;
    return true;
}

// Runs the register sequence for the board found. It works from sc_vendor and sc_product, so it
// must follow the EEPROM read that may replace them.
static void board_setup(emdtv_softc* sc)
{
    const uint16_t vendor = sc->sc_vendor, product = sc->sc_product;
    switch (vendor) {
    case 0x2304:
        if (product == 0x0227)
            emdtv_default_board_init(sc);
        else
            aprint_normal_dev(sc->sc_dev, "unknown Pinnacle board 0x%04x/0x%04x\n", vendor, product);
        break;
    case 0xeb1a:
        if (product == 0x2883) {
            emdtv_write_1(sc, EMDTV_REQ_REG, 0x0f, 0x97);
            emdtv_write_1(sc, EMDTV_REQ_REG, 0x06, 0x40);
            usbd_delay_ms(sc->sc_udev, 10);
            emdtv_write_1(sc, EMDTV_REQ_REG, EMDTV_REG_GPIO, 0x2d);
            usbd_delay_ms(sc->sc_udev, 10);
        } else {
            aprint_normal_dev(sc->sc_dev, "unknown EMPIA board 0x%04x/0x%04x\n", vendor, product);
        }
        break;
    case 0x0438:
        if (product == 0xb002)
            emdtv_default_board_init(sc);
        else
            aprint_normal_dev(sc->sc_dev, "unknown AMD board 0x%04x/0x%04x\n", vendor, product);
        break;
    default:
        aprint_normal_dev(sc->sc_dev, "unknown board 0x%04x:0x%04x\n", vendor, product);
        break;
    }
}

// Attachment.

static int emdtv_match(device_t, cfdata*, void* aux)
{
    // Looks at the numbers the USB device itself reports, since the EEPROM cannot be read before
    // the attach.
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(emdtv_devices, uaa->uaa_vendor, uaa->uaa_product);
}

static void emdtv_attach(device_t, device_t self, void* aux)
{
    // Identifies the board, powers it up through its GPIO lines, selects the USB configuration and
    // interface, and then attaches the digital-TV and infrared parts. An early return leaves
    // sc_attached false, which tells emdtv_detach that those parts were not set up.
    auto* sc = device_private<emdtv_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;

    aprint_naive("\n");
    char* devinfo = usbd_devinfo_alloc(sc->sc_udev, false);
    aprint_normal(": %s\n", devinfo);
    usbd_devinfo_free(devinfo);

    // Starting values from the USB descriptor; they stay in force when the EEPROM cannot be read.
    sc->sc_vendor = uint16_t(uaa->uaa_vendor);
    sc->sc_product = uint16_t(uaa->uaa_product);
    // Must come before read_eeprom, which goes through the I2C tag set up here.
    emdtv_i2c_attach(sc);

    if (read_eeprom(sc)) {
        const uint8_t* e = sc->sc_eeprom;
        // The fields are stored low byte first: bytes 0x38 and 0x04 at offsets 4 and 5 give vendor
        // 0x0438.
        const uint32_t id =
            uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24;
        sc->sc_vendor = uint16_t(e[4] | e[5] << 8);
        sc->sc_product = uint16_t(e[6] | e[7] << 8);
        aprint_normal_dev(self, "id 0x%08x vendor 0x%04x product 0x%04x\n", id, sc->sc_vendor,
                          sc->sc_product);
    }

    // The GPIO calls below dereference sc_board, so an unknown board ends the attach here.
    sc->sc_board = emdtv_board_lookup(sc->sc_vendor, sc->sc_product);
    if (!sc->sc_board) {
        aprint_error_dev(self, "unsupported board 0x%04x:0x%04x\n", sc->sc_vendor, sc->sc_product);
        sc->sc_dying = true;
        return;
    }

    emdtv_write_1(sc, EMDTV_REQ_I2C, EEPROM_ADDRESS, 0x23);
    if (emdtv_read_1(sc, EMDTV_REQ_REG, EMDTV_REG_I2C_STATUS) != 0) {
        (void)emdtv_read_1(sc, EMDTV_REQ_I2C, EEPROM_ADDRESS);
        if (emdtv_read_1(sc, EMDTV_REQ_I2C, EEPROM_ADDRESS) & 0x08)
            aprint_debug_dev(self, "board requires manual gpio configuration\n");
    }

    board_setup(sc);

    emdtv_gpio_ctl(sc, 24, false);
    emdtv_gpio_ctl(sc, 25, false);
    usbd_delay_ms(sc->sc_udev, 100);
    emdtv_gpio_ctl(sc, 24, true);
    emdtv_gpio_ctl(sc, 23, true);
    usbd_delay_ms(sc->sc_udev, 100);

    // The interface handle can be looked up once a configuration is active, so this precedes the
    // next two steps.
    if (const usbd_status err = usbd_set_config_no(sc->sc_udev, 1, true)) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(err));
        return;
    }
    if (usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface)) {
        aprint_error_dev(self, "couldn't find iface handle\n");
        return;
    }
    // Alternate setting 1 is used while the driver is attached; emdtv_detach puts the interface
    // back to 0.
    if (usbd_set_interface(sc->sc_iface, 1)) {
        aprint_error_dev(self, "couldn't set interface\n");
        return;
    }

    emdtv_dtv_attach(sc);
    emdtv_ir_attach(sc);
    // Set after both parts have been through their attach; the detach path uses it to decide
    // whether to undo them.
    sc->sc_attached = true;
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
}

static int emdtv_activate(device_t self, int action)
{
    // Marks the device as going away so that the infrared worker and reader give up early; other
    // actions are accepted without effect.
    if (action == CFACT_DEACTIVATE)
        device_private<emdtv_softc>(self)->sc_dying = true;
    return 0;
}

static int emdtv_rescan(device_t self, const char* ifattr, const int* locators)
{
    // Only the digital-TV child can be attached again by a rescan; the infrared one is attached in
    // emdtv_ir_attach.
    emdtv_dtv_rescan(device_private<emdtv_softc>(self), ifattr, locators);
    return 0;
}

static void emdtv_childdet(device_t self, device_t child)
{
    auto* sc = device_private<emdtv_softc>(self);
    // Both pointers are checked, because either child may go on its own. The infrared code tests
    // sc_cirdev before it touches the child's record.
    if (sc->sc_dtvdev == child)
        sc->sc_dtvdev = nullptr;
    if (sc->sc_cirdev == child)
        sc->sc_cirdev = nullptr;
}

static int emdtv_detach(device_t self, int flags)
{
    auto* sc = device_private<emdtv_softc>(self);
    // Raised first so that work still under way sees it while the children are being detached.
    sc->sc_dying = true;
    // The children use this softc as their handle, so they have to be gone before the pipes, the
    // queue and the lock are released.
    TRY(config_detach_children(self, flags));
    if (sc->sc_attached) {
        emdtv_ir_detach(sc, flags);
        emdtv_dtv_detach(sc, flags);
    }
    // Null when the attach ended before the interface was found. A failure here is logged and the
    // detach goes on, since an unplugged device cannot answer.
    if (sc->sc_iface)
        if (const usbd_status err = usbd_set_interface(sc->sc_iface, 0))
            aprint_error_dev(self, "couldn't stop stream: %s\n", usbd_errstr(err));
    // Set up early in the attach, even for an unsupported board, so it is undone outside the
    // sc_attached check.
    emdtv_i2c_detach(sc);
    if (sc->sc_attached)
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

cfattach emdtv_ca = {
    .name = "emdtv",
    .private_size = sizeof(emdtv_softc),
    .match = emdtv_match,
    .attach = emdtv_attach,
    .detach = emdtv_detach,
    .activate = emdtv_activate,
    .rescan = emdtv_rescan,
    .child_detached = emdtv_childdet,
};

// The infrared receiver: the bridge keeps the last code in register 0x45 and signals each one on the
// interrupt endpoint; a worker fetches it into a ring of 32 that the `cir` unit reads.

static void emdtv_ir_worker(work*, void* arg)
{
    auto* sc = static_cast<emdtv_softc*>(arg);
    // Interrupts can arrive as soon as the pipe is open, before the child exists or while nobody
    // has it open; such codes are not fetched.
    if (!sc->sc_cirdev || sc->sc_dying || !sc->sc_ir_open)
        return;
    uint8_t code[EMDTV_IRCODE];
    // Fetched before the lock is taken, since the control transfer sleeps.
    emdtv_read_multi_1(sc, EMDTV_REQ_REG, EMDTV_REG_IR, code, sizeof code);
    auto* cir = device_private<cir_softc>(sc->sc_cirdev);
    mutex_enter(&sc->sc_ir_lock);
    // The slot after the newest unread code. After an open the pointer is 31 and the count 0, so
    // the first code goes to slot 31 and the second to slot 0.
    memcpy(sc->sc_ir_queue[(sc->sc_ir_ptr + sc->sc_ir_cnt) % EMDTV_NIRCODES], code, sizeof code);
    // The ring holds at most 31 unread codes. When it is full, the new code lands in the spare
    // slot but is not counted, so the unread ones survive and the newest is lost.
    if (sc->sc_ir_cnt < EMDTV_NIRCODES - 1) {
        sc->sc_ir_cnt++;
        cir->sc_rdframes++;
    }
    // Wakes a process waiting in select or poll on the child; the frame count it goes by has been
    // raised by then.
    selnotify(&cir->sc_rdsel, 0, 0);
    mutex_exit(&sc->sc_ir_lock);
}

// Runs on completion of the interrupt transfer, where a register read may not sleep, so it just
// passes the job to the work queue.
static void emdtv_ir_intr(usbd_xfer*, void* priv, usbd_status status)
{
    auto* sc = static_cast<emdtv_softc*>(priv);
    // The pipe is being aborted, as in emdtv_ir_detach, so no new work may be queued.
    if (status == USBD_CANCELLED)
        return;
    workqueue_enqueue(sc->sc_ir_wq, &sc->sc_ir_work, nullptr);
}

static int emdtv_ir_open(void* handle, int, int, proc*)
{
    auto* sc = static_cast<emdtv_softc*>(handle);
    // One opener at a time: the test and the set of sc_ir_open happen under the same lock, so two
    // callers cannot both succeed.
    mutex_guard held(sc->sc_ir_lock);
    if (sc->sc_ir_open)
        return EBUSY;
    // Opening empties the ring, so codes from an earlier session are not delivered. With a count
    // of 0 any start index would do, as reader and worker both count from sc_ir_ptr.
    sc->sc_ir_ptr = EMDTV_NIRCODES - 1;
    sc->sc_ir_cnt = 0;
    sc->sc_ir_open = true;
    return 0;
}

static int emdtv_ir_close(void* handle, int, int, proc*)
{
    auto* sc = static_cast<emdtv_softc*>(handle);
    mutex_guard held(sc->sc_ir_lock);
    // From here on the worker discards the signals it gets.
    sc->sc_ir_open = false;
    return 0;
}

// The code leaves the ring under the lock and is copied out after, since the copy may fault and sleep.
static int emdtv_ir_read(void* handle, uio* io, int)
{
    auto* sc = static_cast<emdtv_softc*>(handle);
    // A read takes exactly one code; any other size is refused, not shortened or repeated.
    if (io->resid != EMDTV_IRCODE)
        return EINVAL;
    if (sc->sc_dying)
        return EIO;
    uint8_t code[EMDTV_IRCODE];
    {
        mutex_guard held(sc->sc_ir_lock);
        // An empty ring returns success with nothing copied; the call does not wait for a code.
        if (sc->sc_ir_cnt == 0)
            return 0;
        // Takes the oldest code and moves the pointer on, wrapping from 31 to 0. The count drops
        // with it, so the worker's next slot stays the same.
        memcpy(code, sc->sc_ir_queue[sc->sc_ir_ptr], sizeof code);
        sc->sc_ir_ptr = (sc->sc_ir_ptr + 1) % EMDTV_NIRCODES;
        sc->sc_ir_cnt--;
        // Keeps the child's own count in step with the ring; it may be gone already, hence the
        // test.
        if (sc->sc_cirdev)
            device_private<cir_softc>(sc->sc_cirdev)->sc_rdframes--;
    }
    return uiomove(code, sizeof code, io);
}

// The receiver cannot transmit, so writes are refused, while parameter changes are accepted and
// ignored.
static int emdtv_ir_write(void*, uio*, int) { return EINVAL; }
static int emdtv_ir_setparams(void*, cir_params*) { return 0; }

static constexpr cir_methods emdtv_ir_methods = {
    .im_open = emdtv_ir_open,
    .im_close = emdtv_ir_close,
    .im_read = emdtv_ir_read,
    .im_write = emdtv_ir_write,
    .im_setparams = emdtv_ir_setparams,
};

// Sets up the lock, the work queue, the interrupt pipe and the child in the order they depend on
// each other. A failure leaves the later ones null and the rest of the driver working without
// infrared.
void emdtv_ir_attach(emdtv_softc* sc)
{
    mutex_init(&sc->sc_ir_lock, MUTEX_DEFAULT, IPL_VM);
    // A mutex has no null state to test, so this flag tells the detach whether to destroy it.
    sc->sc_ir_lock_inited = true;
    const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, 0);
    if (!ed)
        return;
    // Created before the pipe, because the first interrupt may already queue work.
    if (const int error =
            workqueue_create(&sc->sc_ir_wq, "emdtvir", emdtv_ir_worker, sc, PRI_NONE, IPL_VM, 0)) {
        aprint_error_dev(sc->sc_dev, "couldn't create workqueue: %d\n", error);
        sc->sc_ir_wq = nullptr;
        return;
    }
    // Each report is a single byte in sc_intr_buf and serves as a signal; the worker reads the
    // code itself from the register.
    if (const usbd_status err =
            usbd_open_pipe_intr(sc->sc_iface, ed->bEndpointAddress, PIPE_EXCLUSIVE, &sc->sc_intr_pipe, sc,
                                &sc->sc_intr_buf, 1, emdtv_ir_intr, USBD_DEFAULT_INTERVAL)) {
        aprint_error_dev(sc->sc_dev, "couldn't open intr pipe: %s\n", usbd_errstr(err));
        sc->sc_intr_pipe = nullptr;
        return;
    }
    ir_attach_args ia = {.ia_type = IR_TYPE_CIR, .ia_methods = &emdtv_ir_methods, .ia_handle = sc};
    sc->sc_cirdev = config_found(sc->sc_dev, &ia, ir_print, {.iattr = "irbus"});
}

// Releases in reverse order: the pipe goes first so that nothing more is queued, then the work
// queue, and last the lock the worker takes.
void emdtv_ir_detach(emdtv_softc* sc, int)
{
    if (sc->sc_intr_pipe) {
        usbd_abort_pipe(sc->sc_intr_pipe);
        usbd_close_pipe(sc->sc_intr_pipe);
        sc->sc_intr_pipe = nullptr;
    }
    if (sc->sc_ir_wq)
        workqueue_destroy(sc->sc_ir_wq);
    sc->sc_ir_wq = nullptr;
    if (sc->sc_ir_lock_inited)
        mutex_destroy(&sc->sc_ir_lock);
    sc->sc_ir_lock_inited = false;
}

static int emdtv_modcmd(module_cmd command, void*)
{
    // Loading and unloading need no extra steps here; any other command is answered with ENOTTY.
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, emdtv, "cir,lg3303,xc3028", emdtv_modcmd);
