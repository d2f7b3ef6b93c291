// Guard bytes around transfer buffers; see usb_guard.h.
#include "dev/usb/usb_guard.h"

// A pattern that differs from byte to byte and between the two sides, so that neither a run of one value nor
// a copy of one guard over the other passes for it.
static uint8_t pattern(size_t index, bool after) { return uint8_t(0xa5 ^ (index * 29) ^ (after ? 0x5a : 0)); }

void* usb_guard_fill(void* block, size_t length)
{
    auto* bytes = static_cast<uint8_t*>(block);
    uint8_t* buffer = bytes + USB_GUARD_BYTES;
    for (size_t i = 0; i < USB_GUARD_BYTES; i++) {
        bytes[i] = pattern(i, false);
        buffer[length + i] = pattern(i, true);
    }
    return buffer;
}

void* usb_guard_block(void* buffer) { return static_cast<uint8_t*>(buffer) - USB_GUARD_BYTES; }

bool usb_guard_intact(const void* buffer, size_t length)
{
    const auto* inside = static_cast<const uint8_t*>(buffer);
    const uint8_t* before = inside - USB_GUARD_BYTES;
    for (size_t i = 0; i < USB_GUARD_BYTES; i++)
        if (before[i] != pattern(i, false) || inside[length + i] != pattern(i, true))
            return false;
    return true;
}
