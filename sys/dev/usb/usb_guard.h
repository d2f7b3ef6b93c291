// Guard bytes around transfer buffers: a pattern before and after the bytes that a driver and the controller
// may use, so that a write past either end is seen when the transfer completes and when the buffer is freed.
// A kernel booted with RB_GUARD_BUFFERS puts them around every buffer the USB core allocates; otherwise
// there are none, since they push a buffer of a whole size class into the next one.
//
// Damage is counted (hw.usb.guard.damaged) and said on the console; hw.usb.guard.checks counts the checks,
// so that a test can tell the guards were there.
#pragma once

#include "lib/base.h"

inline constexpr size_t USB_GUARD_BYTES = 16; // on each side; a multiple of the allocator's alignment

// The size of a block that holds `length` bytes between its guards.
constexpr size_t usb_guard_size(size_t length) { return length + 2 * USB_GUARD_BYTES; }

// The guards of a block of usb_guard_size(`length`) bytes written; the buffer inside is returned.
void* usb_guard_fill(void* block, size_t length);
// The block of a buffer that usb_guard_fill() returned.
void* usb_guard_block(void* buffer);
// Whether both guards of such a buffer still hold their pattern.
[[nodiscard]] bool usb_guard_intact(const void* buffer, size_t length);
