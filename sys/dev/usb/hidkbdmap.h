// Keyboard layouts by HID Keyboard/Keypad usage.
#pragma once

#include "dev/wscons/keymap.h"

extern const keymap_desc hidkbd_keydesctab[];
