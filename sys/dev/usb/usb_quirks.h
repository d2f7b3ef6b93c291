// Known ways in which devices break the USB standard, found by vendor, product and release.
#pragma once

#include "lib/base.h"

struct usb_device_descriptor;

inline constexpr uint32_t UQ_NO_SET_PROTO = 0x1;
inline constexpr uint32_t UQ_SWAP_UNICODE = 0x2;
inline constexpr uint32_t UQ_MS_REVZ = 0x4;
inline constexpr uint32_t UQ_NO_STRINGS = 0x8;
inline constexpr uint32_t UQ_BAD_ADC = 0x10;
inline constexpr uint32_t UQ_BAD_AUDIO = 0x40;
inline constexpr uint32_t UQ_SPUR_BUT_UP = 0x80;
inline constexpr uint32_t UQ_AU_NO_XU = 0x100;
inline constexpr uint32_t UQ_AU_NO_FRAC = 0x400;
inline constexpr uint32_t UQ_AU_INP_ASYNC = 0x800;
inline constexpr uint32_t UQ_ASSUME_CM_OVER_DATA = 0x1000;
inline constexpr uint32_t UQ_BROKEN_BIDIR = 0x2000;
inline constexpr uint32_t UQ_HID_IGNORE = 0x4000;
inline constexpr uint32_t UQ_NO_UNION_NRM = 0x8000;
inline constexpr uint32_t UQ_LOST_CS_DESC = 0x10000;
inline constexpr uint32_t UQ_APPLE_ISO = 0x20000;
inline constexpr uint32_t UQ_DESC_CORRUPT = 0x40000; // descriptors come from the record's own list
inline constexpr uint32_t UQ_MISS_OUT_ACK = 0x80000; // an OUT transfer that times out counts as done
inline constexpr uint32_t UQ_ALWAYS_ON = 0x100000;

struct usbd_quirks {
    uint32_t uq_flags;
    const uint8_t* const* desc; // null-ended list of replacement descriptors, or null
};

extern const usbd_quirks usbd_no_quirk;

// Never null.
const usbd_quirks* usbd_find_quirk(const usb_device_descriptor* descriptor);
