// What a terminal emulation needs of the display, so that the emulations can be built on the host.
#pragma once

#include "lib/base.h"

void wsdisplay_emulbell(void* screen);
void wsdisplay_emulinput(void* screen, const uint8_t* bytes, unsigned count);
