// The USB records of release 3.0: the 372-byte device information and the 400-byte event, whose strings
// were 128 bytes of ASCII.
#include "compat/compat.h"
#include "dev/usb/usb_report.h"
#include "kern/device/device.h"
#include "lib/string.h"

// One byte of the old field is kept for the terminator.
static constexpr size_t OLD_STRING_CHARS = USB_OLD_STRING_LEN - 1;
static constexpr uint8_t UTF8_THREE_BYTE_LEAD = 0xe0;

// Each multi-byte UTF-8 sequence becomes "?".
static void to_ascii(char* to, const char* from)
{
    size_t out = 0;
    for (size_t in = 0; from[in] && out < OLD_STRING_CHARS;) {
        const uint8_t c = uint8_t(from[in]);
        if (c < 0x80) {
            to[out++] = char(c);
            ++in;
            continue;
        }
        to[out++] = '?';
        // The lead byte gives the length: "é" is 0xc3 0xa9, so two bytes are passed over for one
        // "?", and "€" begins with 0xe2, so three are.
        const size_t length = c >= UTF8_THREE_BYTE_LEAD ? 3 : 2;
        // The test of from[in] stops a sequence that is cut short from carrying the scan past the
        // terminator.
        for (size_t k = 0; k < length && from[in]; ++k)
            ++in;
    }
    // `out` is at most OLD_STRING_CHARS, so this stays inside the field.
    to[out] = '\0';
}

// Here the strings are produced at the old sizes from the start, so to_ascii() is not needed;
// usb_report_fill_common() supplies what is not set here.
int usbd_fill_deviceinfo_old(usbd_device* dev, usb_device_report_old* di, bool usedev,
                             usb_print_bcd_fn print_bcd, usb_devinfo_vp_fn devinfo_vp)
{
    di->udi_bus = uint8_t(device_unit(dev->ud_bus->usbctl));
    di->udi_addr = dev->ud_addr;
    di->udi_cookie = dev->ud_cookie;
    devinfo_vp(dev, di->udi_vendor, sizeof di->udi_vendor, di->udi_product, sizeof di->udi_product, usedev,
               false);
    print_bcd(di->udi_release, sizeof di->udi_release, dev->ud_ddesc.bcdDevice);
    usb_report_fill_common(dev, di);
    return 0;
}

int usb_copy_to_old30(const usb_event_record* ue, usb_event_record_old* old, uio*)
{
    // Clears the whole record first, since an event fills one member of the union at most and
    // to_ascii() leaves the bytes after the terminator alone. Otherwise old memory would show
    // there.
    zero(*old);
    old->ue_type = ue->ue_type;
    old->ue_time_sec = ue->ue_time_sec;
    old->ue_time_nsec = ue->ue_time_nsec;
    switch (ue->ue_type) {
    case USB_EVENT_CTRLR_ATTACH:
    case USB_EVENT_CTRLR_DETACH:
        old->u.ue_ctrlr = ue->u.ue_ctrlr;
        break;
    case USB_EVENT_DEVICE_ATTACH:
    case USB_EVENT_DEVICE_DETACH: {
        // The device record is converted member by member because its strings differ in size and
        // encoding; the controller and driver records are assigned whole.
        const usb_device_report& from = ue->u.ue_device;
        usb_device_report_old& to = old->u.ue_device;
        to.udi_bus = from.udi_bus;
        to.udi_addr = from.udi_addr;
        to.udi_cookie = from.udi_cookie;
        to_ascii(to.udi_product, from.udi_product);
        to_ascii(to.udi_vendor, from.udi_vendor);
        // The old field sets the length copied, so the new one must be at least as long.
        memcpy(to.udi_release, from.udi_release, sizeof to.udi_release);
        to.udi_productNo = from.udi_productNo;
        to.udi_vendorNo = from.udi_vendorNo;
        to.udi_releaseNo = from.udi_releaseNo;
        to.udi_class = from.udi_class;
        to.udi_subclass = from.udi_subclass;
        to.udi_protocol = from.udi_protocol;
        to.udi_config = from.udi_config;
        to.udi_speed = from.udi_speed;
        to.udi_power = from.udi_power;
        to.udi_nports = from.udi_nports;
        memcpy(to.udi_devnames, from.udi_devnames, sizeof to.udi_devnames);
        memcpy(to.udi_ports, from.udi_ports, sizeof to.udi_ports);
        break;
    }
    case USB_EVENT_DRIVER_ATTACH:
    case USB_EVENT_DRIVER_DETACH:
        old->u.ue_driver = ue->u.ue_driver;
        break;
    // Other types carry just the type and the time.
    default:
        break;
    }
    return 0;
}
