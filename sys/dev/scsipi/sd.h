// The disk driver's private record, for its source files.
#pragma once

#include "dev/scsipi/block_device.h"
#include "dev/scsipi/mode.h"

struct sd_disk : scsipi_block_device {
    disk_parameters parameters;
    volatile bool dirty; // the drive's cache may hold something that was written
    char product[sizeof(scsi_inquiry_data::product) + 1];
};

enum class sd_medium { ready, offline, unformatted };

// Asks the drive for its size and geometry, and tells the disk layer.
sd_medium sd_get_parms(sd_disk* sd, int flags);

scsipi_mode_page sd_mode_page(sd_disk* sd, int flags);
