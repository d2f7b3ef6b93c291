// The stand-in USB serial adapter of the test image: a script device with one bulk pair, whose modem status
// the tests set. Its ucom child is the port under test.
#pragma once

#include "lib/base.h"

struct device;

struct ucomsim_adapter {
    device* port; // the ucom child, once attached
    uint8_t msr;  // what the status hook reports, as a 16550's modem status
    // Called once by the status hook between its read of `msr` and its return, where a status interrupt
    // could come in.
    void (*while_reading)();
};

extern ucomsim_adapter ucomsim;
