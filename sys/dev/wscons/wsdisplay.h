// The workstation display: virtual screens with terminal emulation on a frame buffer.
#pragma once

// Switches every display off ahead of a system suspend, or on again after it.
[[nodiscard]] int wsdisplay_handlex(bool resume);
