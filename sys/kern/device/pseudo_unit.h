// Pseudo-devices whose units are made on demand.
#pragma once

#include "kern/device/device.h"

// Attaches that very unit through the attachment of the driver's name, and registers it with power
// management. Null on failure. The driver serialises its calls.
device_t pseudo_unit_attach(const cfdriver* driver, int unit);
