// The inside of the transfer layer, for its own source files and for the SCSI and ATAPI bus drivers.
#pragma once

#include "abi/scsi.h"
#include "dev/scsipi/scsipi.h"

// What the completion thread can be asked for.
inline constexpr int THREAD_SHUTDOWN = 0x1;
inline constexpr int THREAD_CALLBACK = 0x2;
inline constexpr int THREAD_KICK = 0x4; // run the queue
inline constexpr int THREAD_GROW_RESOURCES = 0x8;

// The private record of a scsibus or an atapibus.
struct scsipi_bus {
    device_t dev;
    scsipi_channel* channel;
    bool open;
};

struct scsi_quirk_pattern {
    inquiry_pattern pattern;
    int quirks;
};

// The values from `first` up to but not including `end`.
struct id_range {
    int first, end;

    // EINVAL unless `wanted` is SCSIBUS_ALL or below `count`.
    [[nodiscard]] int set(int wanted, int count);
};

void scsipi_init();

// A bus driver's first and last dealings with its channel. In between, scsipi_channel_init() starts the
// thread.
void scsipi_bus_attach(scsipi_bus* bus, device_t dev, scsipi_channel* channel);
[[nodiscard]] int scsipi_bus_detach(device_t dev, int flags);
void scsipi_bus_child_detached(device_t dev, device_t child);
void scsipi_channel_init(scsipi_channel* channel);
void scsipi_channel_shutdown(scsipi_channel* channel);

scsipi_periph* scsipi_alloc_periph(int kmem_flags);
void scsipi_free_periph(scsipi_periph* periph);
void scsipi_insert_periph(scsipi_channel* channel, scsipi_periph* periph);
void scsipi_remove_periph(scsipi_channel* channel, scsipi_periph* periph); // with the channel lock held
scsipi_periph* scsipi_lookup_periph(scsipi_channel* channel, int target, int lun);
scsipi_periph* scsipi_lookup_periph_locked(scsipi_channel* channel, int target, int lun);

[[nodiscard]] int scsi_probe_bus(scsipi_bus* bus, int target, int lun);
[[nodiscard]] int scsipi_target_detach(scsipi_channel* channel, int target, int lun, int flags);
void scsipi_set_xfer_mode(scsipi_channel* channel, int target, bool immediate);
int scsi_quirks_of(const inquiry_pattern& device);
void scsipi_get_opcodeinfo(scsipi_periph* periph);
void scsipi_free_opcodeinfo(scsipi_periph* periph);

void scsipi_run_queue(scsipi_channel* channel);
int scsipi_complete(scsipi_xfer* xs); // ERR_RESTART when the transfer is queued again
void scsipi_completion_thread(void* channel);
void scsipi_user_done(scsipi_xfer* xs);

// With the channel lock held.
[[nodiscard]] int scsipi_enqueue(scsipi_xfer* xs);
void scsipi_fail_xfer(scsipi_xfer* xs, xfer_error error); // one that is queued or sent
void scsipi_wake_thread(scsipi_channel* channel, int request);
void scsipi_periph_pause_locked(scsipi_periph* periph, int ticks);

int scsipi_interpret_sense(scsipi_xfer* xs);
int atapi_interpret_sense(scsipi_xfer* xs);

// ERR_RESTART for a restart that uses no retry, until a device has asked for one too often: then EIO.
int scsipi_restart_free(scsipi_xfer* xs);
