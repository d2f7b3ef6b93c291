// The drivers' device-id tables: a lookup that needs nothing else of the USB stack, so that the tables can
// be checked on the host as well.
#include "dev/usb/usbdi.h"

const usb_devno* usb_match_device(const usb_devno* table, size_t count, size_t entry_size, uint16_t vendor,
                                  uint16_t product)
{
    auto* at = reinterpret_cast<const uint8_t*>(table);
    for (size_t i = 0; i < count; ++i, at += entry_size) {
        auto* entry = reinterpret_cast<const usb_devno*>(at);
        if (entry->ud_vendor == vendor &&
            (entry->ud_product == product || entry->ud_product == USB_PRODUCT_ANY))
            return entry;
    }
    return nullptr;
}
