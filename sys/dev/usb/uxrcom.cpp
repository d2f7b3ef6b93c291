// Two variants of CDC ACM functions on the common code: Exar USB UARTs, whose flow control, modem lines and
// break are register writes, and Kyocera phones, which show a modem port and a data port, always with
// carrier, and answer an identification request.
#include "abi/errno.h"
#include "abi/termios.h"
#include "abi/usb.h"
#include "dev/usb/umodemvar.h"
#include "dev/usb/usbdivar.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

constexpr uint8_t UXRCOM_SET_REG = 0;
constexpr uint8_t UXRCOM_FLOW_CONTROL = 0x0c, UXRCOM_TX_BREAK = 0x14, UXRCOM_GPIO_SET = 0x1d,
                  UXRCOM_GPIO_CLEAR = 0x1e;
constexpr uint16_t UXRCOM_FLOW_HW = 1, UXRCOM_FLOW_NONE = 0, UXRCOM_BREAK_ON = 0xff, UXRCOM_BREAK_OFF = 0;
constexpr uint16_t UXRCOM_GPIO_DTR = 0x08, UXRCOM_GPIO_RTS = 0x20;
constexpr int UXRCOM_LOWEST = 1200, UXRCOM_HIGHEST = 12'000'000;
constexpr unsigned UXRCOM_BUFSIZE = 64;
constexpr uint8_t UICLASS_CDC = 2, UISUBCLASS_ACM = 2, UIPROTO_NONE = 0, UIPROTO_AT = 1;

constexpr usb_devno uxrcom_devs[] = {{0x04e2, 0x1410}, {0x04e2, 0x1412}, {0x04e2, 0x1414}};

// Best effort: the result is dropped. Control interfaces are taken as the even numbers, two
// interfaces to a channel, so control interface 4 is channel 2, and a write to its break register
// has wIndex 0x0214.
void uxrcom_write_reg(umodem_softc* sc, uint8_t reg, uint16_t value)
{
    const uint16_t channel = uint16_t(sc->sc_ctl_iface_no / 2);
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = UXRCOM_SET_REG,
                                  .wValue = value,
                                  .wIndex = uint16_t(channel << 8 | reg),
                                  .wLength = 0};
    (void)usbd_do_request(sc->sc_udev, &r, nullptr);
}

// A speed outside the limits is refused before anything is sent. The line coding goes out only
// when it differs from the last accepted one, while flow control is written on every successful
// call.
int uxrcom_param(void* cookie, int, termios* t)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    if (sc->sc_dying)
        return EIO;
    if (t->ospeed < UXRCOM_LOWEST || t->ospeed > UXRCOM_HIGHEST)
        return EINVAL;
    usb_cdc_line_state ls = umodem_line_coding(t);
    // The highest rate, 12,000,000, is 0xb71b00, so for accepted speeds the top byte is zero
    // anyway.
    ls.dwDTERate[3] = 0;
    if (memcmp(&ls, &sc->sc_line_state, sizeof ls) != 0) {
        if (umodem_set_line_coding(sc, &ls))
            return EIO;
        // Stored after success only: otherwise a refused coding would look current and the next
        // call would skip sending it.
        sc->sc_line_state = ls;
    }
    uxrcom_write_reg(sc, UXRCOM_FLOW_CONTROL, t->cflag & CRTSCTSFLOW ? UXRCOM_FLOW_HW : UXRCOM_FLOW_NONE);
    return 0;
}

// For DTR and RTS the register says whether to raise or drop and the value says which line, so no
// copy of the two lines' state is kept here.
void uxrcom_set(void* cookie, int, int line, int on)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    if (sc->sc_dying)
        return;
    switch (line) {
    case UCOM_SET_DTR:
        return uxrcom_write_reg(sc, on ? UXRCOM_GPIO_SET : UXRCOM_GPIO_CLEAR, UXRCOM_GPIO_DTR);
    case UCOM_SET_RTS:
        return uxrcom_write_reg(sc, on ? UXRCOM_GPIO_SET : UXRCOM_GPIO_CLEAR, UXRCOM_GPIO_RTS);
    case UCOM_SET_BREAK:
        return uxrcom_write_reg(sc, UXRCOM_TX_BREAK, on ? UXRCOM_BREAK_ON : UXRCOM_BREAK_OFF);
    default:
        return;
    }
}

// Only set and param differ from the common modem code; the cookie is its umodem_softc, which is
// why attach hands that type over as the private area.
constexpr ucom_methods uxrcom_methods = {
    .get_status = umodem_get_status,
    .set = uxrcom_set,
    .param = uxrcom_param,
    .ioctl = nullptr,
    .open = umodem_open,
    .close = umodem_close,
    .read = nullptr,
    .write = nullptr,
};

// The ids alone are not enough: a unit offers several interfaces, and only an ACM control
// interface, with protocol 0 or 1, may take the driver.
int uxrcom_match(device_t, cfdata*, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    if (uiaa->uiaa_class != UICLASS_CDC || uiaa->uiaa_subclass != UISUBCLASS_ACM ||
        (uiaa->uiaa_proto != UIPROTO_NONE && uiaa->uiaa_proto != UIPROTO_AT))
        return UMATCH_NONE;
    return usb_lookup_match(uxrcom_devs, uiaa->uiaa_vendor, uiaa->uiaa_product);
}

void uxrcom_attach(device_t, device_t self, void* aux)
{
    ucom_attach_args ucaa = {};
    ucaa.portno = UCOM_UNK_PORTNO;
    ucaa.ibufsize = ucaa.ibufsizepad = ucaa.obufsize = UXRCOM_BUFSIZE;
    ucaa.methods = &uxrcom_methods;
    aprint_naive("\n");
    aprint_normal("\n");
    // A missing power handler is logged and attach goes on; the port does not depend on it.
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    (void)umodem_common_attach(self, device_private<umodem_softc>(self),
                               static_cast<usb_interface_attach_args*>(aux), &ucaa);
}

int uxrcom_detach(device_t self, int flags)
{
    pmf_device_deregister(self);
    return umodem_common_detach(device_private<umodem_softc>(self), flags);
}

// Kyocera phones

constexpr uint16_t VENDOR_KYOCERA = 0x0482, PRODUCT_KYOCERA_AH_K3001V = 0x0203;
constexpr int UKYOPON_MODEM_IFACE = 0, UKYOPON_DATA_IFACE = 3;
constexpr int UKYOPON_MODEM_PORT = 1, UKYOPON_DATA_PORT = 2;
constexpr int UKYOPON_MODEL_UNKNOWN = 0;

// The phone's identification.
struct ukyopon_identify {
    // The layout is seen by user programs: 16 bytes of name, four 4-byte numbers and 8 reserved
    // bytes make 40, and the size is part of the request number.
    char ui_name[16];
    int32_t ui_busno;
    int32_t ui_address;
    int32_t ui_model;
    int32_t ui_porttype;
    uint8_t ui_reserved[8];
};
static_assert(sizeof(ukyopon_identify) == 40);

constexpr auto UKYOPON_IDENTIFY = ioctl_out<ukyopon_identify>('U', 0xd2);
// The word is built from its parts: 0x40000000 for copying out, the size 40 as 0x28 in the next
// field, 'U' as 0x55, then 0xd2. A change to the struct's size would change the number and break
// existing callers.
static_assert(UKYOPON_IDENTIFY == 0x402855d2);

constexpr auto ukyopon_set = umodem_set;
constexpr auto ukyopon_param = umodem_param;
constexpr auto ukyopon_open = umodem_open;
constexpr auto ukyopon_close = umodem_close;

// A phone always shows carrier.
void ukyopon_get_status(void* cookie, int portno, uint8_t* lsr, uint8_t* msr)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    // Set in the stored status before the common code answers from it, and repeated on each query,
    // so an update in between that cleared the bit does not show.
    sc->sc_msr |= UMSR_DCD;
    umodem_get_status(cookie, portno, lsr, msr);
}

int ukyopon_ioctl(void* cookie, int portno, ioctl_word cmd, void* data, int flag, lwp* l)
{
    auto* sc = static_cast<umodem_softc*>(cookie);
    if (cmd != UKYOPON_IDENTIFY)
        return umodem_ioctl(cookie, portno, cmd, data, flag, l);
    auto* id = static_cast<ukyopon_identify*>(data);
    strlcpy(id->ui_name, "ukyopon", sizeof id->ui_name);
    id->ui_busno = device_unit(sc->sc_udev->ud_bus->usbctl);
    id->ui_address = sc->sc_udev->ud_addr;
    id->ui_model = UKYOPON_MODEL_UNKNOWN;
    // The port number tells the two ports of one phone apart: attach gives 1 to the modem and 2 to
    // data.
    id->ui_porttype = portno;
    return 0;
}

constexpr ucom_methods ukyopon_methods = {
    .get_status = ukyopon_get_status,
    .set = ukyopon_set,
    .param = ukyopon_param,
    .ioctl = ukyopon_ioctl,
    .open = ukyopon_open,
    .close = ukyopon_close,
    .read = nullptr,
    .write = nullptr,
};

int ukyopon_match(device_t, cfdata*, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    if (uiaa->uiaa_vendor != VENDOR_KYOCERA || uiaa->uiaa_product != PRODUCT_KYOCERA_AH_K3001V)
        return UMATCH_NONE;
    const int number = usbd_get_interface_descriptor(uiaa->uiaa_iface)->bInterfaceNumber;
    // Other interfaces of the phone are refused; attach relies on that.
    return number == UKYOPON_MODEM_IFACE || number == UKYOPON_DATA_IFACE ? UMATCH_VENDOR_PRODUCT
                                                                         : UMATCH_NONE;
}

void ukyopon_attach(device_t, device_t self, void* aux)
{
    auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    // Match admitted just interfaces 0 and 3, so not being the modem means being the data
    // interface.
    const bool data =
        usbd_get_interface_descriptor(uiaa->uiaa_iface)->bInterfaceNumber != UKYOPON_MODEM_IFACE;
    ucom_attach_args ucaa = {};
    ucaa.portno = data ? UKYOPON_DATA_PORT : UKYOPON_MODEM_PORT;
    ucaa.info = data ? "data transfer port" : "modem port";
    ucaa.methods = &ukyopon_methods;
    aprint_naive("\n");
    aprint_normal("\n");
    (void)umodem_common_attach(self, device_private<umodem_softc>(self), uiaa, &ucaa);
}

int ukyopon_detach(device_t self, int flags)
{
    // No power handler is registered in attach, so there is none to remove.
    return umodem_common_detach(device_private<umodem_softc>(self), flags);
}

} // namespace

cfattach uxrcom_ca = {
    .name = "uxrcom",
    .private_size = sizeof(umodem_softc),
    .match = uxrcom_match,
    .attach = uxrcom_attach,
    .detach = uxrcom_detach,
};

cfattach ukyopon_ca = {
    .name = "ukyopon",
    .private_size = sizeof(umodem_softc),
    .match = ukyopon_match,
    .attach = ukyopon_attach,
    .detach = ukyopon_detach,
};
