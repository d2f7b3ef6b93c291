// The ATAPI bus: drives by number, without logical units.
//
// Its adapter offers the channel with config_found(self, channel, atapiprint). The bus then asks it about
// each drive number, and for a drive that is there the adapter calls atapi_probe_device().
#pragma once

#include "dev/scsipi/bus.h"

struct atapi_adapter : scsipi_adapter {
    void (*probe_device)(scsipi_bus* bus, int drive);
};

int atapiprint(void* aux, const char* parent_name);

// Takes the peripheral over, whether or not a driver wants it. The pattern's strings are terminated.
device_t atapi_probe_device(scsipi_bus* bus, int drive, scsipi_periph* periph, periph_attach_args* args);
