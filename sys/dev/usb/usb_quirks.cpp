// The quirk table.
#include "dev/usb/usb_quirks.h"

#include "dev/usb/usb.h"

namespace {

// Answers in place of the configuration that these near-field readers report wrongly.
constexpr uint8_t pn533_config[] = {
    USB_CONFIG_DESCRIPTOR_SIZE, UDESC_CONFIG, 0x20, 0x00, 1, 1, 0, 0x80, 0x32};
constexpr uint8_t pn533_interface[] = {
    USB_INTERFACE_DESCRIPTOR_SIZE, UDESC_INTERFACE, 0, 0, 2, 0xff, 0xff, 0xff, 0};
constexpr uint8_t pn533_out[] = {
    USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0x04, UE_BULK, 0x40, 0x00, 0x04};
constexpr uint8_t pn533_in[] = {
    USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0x84, UE_BULK, 0x40, 0x00, 0x04};
// Kept in the order configuration, interface, endpoints. The null at the end is the only sign of
// the list's length, so a reader of the desc field must stop there.
constexpr const uint8_t* desc_pn533[] = {pn533_config, pn533_interface, pn533_out, pn533_in, nullptr};

// Compared with the table's side only: a device that itself reports 0xffff matches just the rows
// that hold ANY.
constexpr uint16_t ANY = 0xffff;

// One row of the table. The vendor has no wildcard, so each row is tied to exactly one vendor.
struct usb_quirk_entry {
    uint16_t vendor;
    uint16_t product; // or ANY
    uint16_t release; // or ANY
    // Held by value, since usbd_find_quirk() hands out a pointer to this member; the table must
    // therefore stay in static storage.
    usbd_quirks quirks;
};

// For the records that carry flags alone; the null list means no replacement descriptors.
constexpr usbd_quirks q(uint32_t flags) { return {flags, nullptr}; }

constexpr usbd_quirks pn533 = {UQ_DESC_CORRUPT | UQ_MISS_OUT_ACK, desc_pn533};
constexpr usbd_quirks not_audio_or_hid = q(UQ_HID_IGNORE | UQ_BAD_AUDIO);
constexpr usbd_quirks bidir = q(UQ_BROKEN_BIDIR);
constexpr usbd_quirks hid_ignore = q(UQ_HID_IGNORE);
constexpr usbd_quirks cm_over_data = q(UQ_ASSUME_CM_OVER_DATA);

// The first matching row wins and flags of several rows are not merged. A device that needs two
// quirks must have both in one row, as 0x04fa/0x4201 does, and a row for one product must stand
// above a wildcard row of the same vendor if their quirks differ.
constexpr usb_quirk_entry usb_quirks[] = {
    {0x04cc, 0x2533, ANY, pn533},
    {0x04e6, 0x5591, ANY, pn533},
    {0x04e6, 0x5594, ANY, pn533},

    {0x05ac, 0x1290, ANY, not_audio_or_hid},
    {0x05ac, 0x1291, ANY, not_audio_or_hid},
    {0x05ac, 0x129e, ANY, not_audio_or_hid},
    {0x05ac, 0x1292, ANY, not_audio_or_hid},
    {0x05ac, 0x1294, ANY, not_audio_or_hid},

    {0x04d2, 0xff05, 0x0000, q(UQ_BAD_AUDIO)},
    {0x054c, 0x0154, 0x0000, q(UQ_BAD_AUDIO)},
    {0x054c, 0x0155, 0x0000, q(UQ_BAD_AUDIO)},
    {0x0471, 0x0311, ANY, q(UQ_BAD_AUDIO)},
    {0x046d, 0x08b1, 0x0000, q(UQ_BAD_AUDIO)},
    {0x046d, 0x08b2, 0x0000, q(UQ_BAD_AUDIO)},

    {0x04fa, 0x4201, 0x00a2, q(UQ_BAD_ADC | UQ_AU_NO_XU)},
    {0x04d2, 0x0070, 0x0103, q(UQ_BAD_ADC)},
    {0x046d, 0x08f0, 0x0100, q(UQ_BAD_ADC)},
    {0x0458, 0x0001, 0x0100, q(UQ_NO_SET_PROTO)},
    {0x1608, 0x0001, 0x0094, q(UQ_SWAP_UNICODE)},
    {0x05c7, 0x2011, 0x0110, q(UQ_SPUR_BUT_UP)},
    {0x0566, 0x2802, 0x0001, q(UQ_SPUR_BUT_UP)},
    {0x0562, 0x0001, 0x0009, q(UQ_AU_NO_FRAC)},
    {0x1527, 0x0201, 0x0100, q(UQ_AU_INP_ASYNC)},
    {0x0680, 0x0100, 0x0101, q(UQ_AU_INP_ASYNC)},
    {0x047f, 0x0ca1, 0x0004, q(UQ_AU_INP_ASYNC)},
    {0x0d8c, 0x013c, ANY, q(UQ_AU_INP_ASYNC)},

    {0x0870, 0x0001, 0x0100, cm_over_data},
    {0x0474, 0x0701, 0x0000, cm_over_data},
    {0x22b8, 0x2822, 0x0001, cm_over_data},
    {0x0734, 0x4905, 0x0100, cm_over_data},
    {0x0681, 0x0034, 0x0000, cm_over_data},
    {0x1004, 0x6000, ANY, cm_over_data},
    {0x05c6, 0x3196, ANY, cm_over_data},
    {0x106c, 0x3714, ANY, cm_over_data},
    {0x0e8d, 0x3329, ANY, q(UQ_NO_UNION_NRM)},
    {0x0803, 0x3095, ANY, q(UQ_LOST_CS_DESC)},
    {0x05ac, 0x020f, ANY, q(UQ_APPLE_ISO)},
    {0x05ac, 0x0215, ANY, q(UQ_APPLE_ISO)},
    {0x04f2, 0x0939, ANY, q(UQ_ALWAYS_ON)},
    {0x093a, 0x2510, ANY, q(UQ_ALWAYS_ON)},
    {0x046d, 0xc077, ANY, q(UQ_ALWAYS_ON)},
    {0x258a, 0x001e, ANY, q(UQ_ALWAYS_ON)},

    {0x03f0, 0x0004, ANY, bidir},
    {0x03f0, 0x0104, ANY, bidir},
    {0x03f0, 0x0204, ANY, bidir},
    {0x03f0, 0x0304, ANY, bidir},
    {0x03f0, 0x0404, ANY, bidir},
    {0x03f0, 0x0504, ANY, bidir},
    {0x03f0, 0x0604, ANY, bidir},
    {0x03f0, 0x0804, ANY, bidir},
    {0x03f0, 0x1104, ANY, bidir},
    {0x03f0, 0x0212, ANY, bidir},
    {0x0409, 0xefbe, ANY, bidir},
    {0x0409, 0xbef4, ANY, bidir},
    {0x0409, 0xf0be, ANY, bidir},
    {0x0409, 0xf1be, ANY, bidir},

    {0x051d, 0x0002, ANY, hid_ignore},
    {0x051d, 0x0003, ANY, hid_ignore},
    {0x0764, 0x0005, ANY, hid_ignore},
    {0x0764, 0x0501, ANY, hid_ignore},
    {0x0764, 0x0601, ANY, hid_ignore},
    {0x0971, ANY, ANY, hid_ignore},
    {0x0463, 0x0001, ANY, hid_ignore},
    {0x0463, ANY, ANY, hid_ignore},
    {0x04d8, 0x0032, ANY, hid_ignore},
    {0x04d8, 0x0033, ANY, hid_ignore},
    {0x04d8, 0x900a, ANY, hid_ignore},
    {0x09ae, ANY, ANY, hid_ignore},
    {0x1781, 0x083f, ANY, hid_ignore},
    {0x040b, 0x2201, ANY, hid_ignore},
    {0x10c4, 0x8044, ANY, hid_ignore},
    {0x0451, 0xf432, ANY, hid_ignore},
    {0x0765, ANY, ANY, hid_ignore},
    {0x0665, 0x5161, ANY, hid_ignore},
    {0x066f, 0x3780, ANY, hid_ignore},
    {0x15a2, 0x004f, ANY, hid_ignore},
    {0x15a2, 0x0052, ANY, hid_ignore},
    {0x15a2, 0x0054, ANY, hid_ignore},
    {0x15a2, 0x0061, ANY, hid_ignore},
    {0x15a2, 0x0063, ANY, hid_ignore},
    {0x15a2, 0x0071, ANY, hid_ignore},
    {0x15a2, 0x007d, ANY, hid_ignore},
    {0x15a2, 0x0080, ANY, hid_ignore},
    {0x1fc9, 0x0128, ANY, hid_ignore},
    {0x15a2, 0x0076, ANY, hid_ignore},
    {0x1fc9, 0x0126, ANY, hid_ignore},
    {0x15a2, 0x0041, ANY, hid_ignore},
    {0x15a2, 0x004e, ANY, hid_ignore},
    {0x15a2, 0x006a, ANY, hid_ignore},
    {0x066f, 0x37ff, ANY, hid_ignore},
    {0x1b67, 0x4fff, ANY, hid_ignore},
    {0x0525, 0xb4a4, ANY, hid_ignore},
    {0x1fc9, 0x012b, ANY, hid_ignore},
    {0x1fc9, 0x0134, ANY, hid_ignore},
    {0x1fc9, 0x013e, ANY, hid_ignore},
    {0x3016, 0x1001, ANY, hid_ignore},
};
// Stops the build when a row is lost or added by accident; a deliberate change to the table has to
// change this number too.
static_assert(countof(usb_quirks) == 96);

} // namespace

// The record of a device with no known faults, and the one usbd_new_device() gives a device before
// its full descriptor has been read. Constant initialisation makes it usable before any
// constructor runs.
constinit const usbd_quirks usbd_no_quirk = {0, nullptr};

// Scans the table from the top. The result points to constant storage, so the caller may keep it
// for the device's lifetime and must not free it.
const usbd_quirks* usbd_find_quirk(const usb_device_descriptor* descriptor)
{
    const uint16_t vendor = descriptor->idVendor;
    const uint16_t product = descriptor->idProduct;
    const uint16_t release = descriptor->bcdDevice;
    for (const usb_quirk_entry& entry : usb_quirks) {
        // With the row {0x04fa, 0x4201, 0x00a2}, a device of release 0x00a2 matches, while release
        // 0x00a3 goes on to the later rows and ends at usbd_no_quirk.
        if (entry.vendor == vendor && (entry.product == ANY || entry.product == product) &&
            (entry.release == ANY || entry.release == release))
            return &entry.quirks;
    }
    return &usbd_no_quirk;
}
