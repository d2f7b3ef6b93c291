// What the disk and CD drivers have in common: a SCSI peripheral behind the shared disk code.
#pragma once

#include "dev/scsipi/scsipi.h"
#include "kern/device/dk.h"

// The start of either driver's private record.
struct scsipi_block_device {
    dk_state dk;
    scsipi_periph* periph;
    callout restart; // runs the queue again after a shortage of memory
    bool ancient;    // from before SCSI-1: it moves at most 255 blocks at a time

    bool is_removable() const { return periph->flags & PF_REMOVABLE; }
    bool has_medium() const { return periph->flags & PF_MEDIA_LOADED; }
};

// A READ or WRITE of any size.
struct scsipi_block_command {
    union {
        scsi_block6 six;
        scsi_block10 ten;
        scsi_block16 sixteen;
    };
    size_t length;
};

void scsipi_block_attach(scsipi_block_device* unit, device_t self, void* aux, const dkdriver* driver,
                         const scsipi_periph_switch* hooks, const char* queue_strategy);
[[nodiscard]] int scsipi_block_detach(scsipi_block_device* unit, int flags, const bdevsw* block,
                                      const cdevsw* character);

// After the medium has changed under an open device, only the raw character node opens.
[[nodiscard]] int scsipi_block_open(scsipi_block_device* unit, dev_t dev, int flags, int mode, lwp* l);

// XF_SILENT for an open that is likely to be a mere look at the drive, else 0.
int scsipi_block_silence(dev_t dev, int flags, int mode);

// Tests the unit, and starts it if it is not ready.
[[nodiscard]] int scsipi_block_spin_up(scsipi_block_device* unit, int test_flags, int start_flags);

// The end of the last close: unlocks the door and lets go of the adapter.
void scsipi_block_release(scsipi_block_device* unit);

// Fails the buffer if there is no medium to serve it.
bool scsipi_block_admit(scsipi_block_device* unit, buf* bp);
void scsipi_block_minphys(scsipi_block_device* unit, buf* bp);

// The body of a diskstart. `rw_flags` is SCSI_RW_*.
[[nodiscard]] int scsipi_block_diskstart(scsipi_block_device* unit, buf* bp, uint8_t rw_flags, int timeout);

// The two hooks of a scsipi_periph_switch.
void scsipi_block_start(scsipi_periph* periph);
void scsipi_block_done(scsipi_xfer* xs, int error);

// Unlocks the door for an eject. EBUSY unless the caller's is the only open node.
[[nodiscard]] int scsipi_block_prepare_eject(scsipi_block_device* unit, dev_t dev);

// The requests of every disk, then those of every peripheral.
[[nodiscard]] int scsipi_block_ioctl(scsipi_block_device* unit, dev_t dev, ioctl_word cmd, void* data,
                                     int flags, lwp* l);
