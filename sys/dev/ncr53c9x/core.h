// What the source files of the NCR 53C9x driver share. The controller's lock is held for all of it.
#pragma once

#include "dev/ncr53c9x/ncr53c9x.h"

// Beside the phases of the bus.
inline constexpr unsigned PHASE_BUS_FREE = 0x100, PHASE_UNKNOWN = 0x101;

// Messages that can be scheduled, the most pressing first.
enum : uint16_t {
    SEND_DEVICE_RESET = 0x001,
    SEND_PARITY_ERROR = 0x002,
    SEND_INITIATOR_ERROR = 0x004,
    SEND_REJECT = 0x008,
    SEND_IDENTIFY = 0x010,
    SEND_ABORT = 0x020,
    SEND_WIDE_REQUEST = 0x040,
    SEND_SYNC_REQUEST = 0x080,
    SEND_TAG = 0x100,
};

inline ncr53c9x_target_info* target_of(ncr53c9x_controller* sc, const ncr53c9x_ecb* ecb)
{
    return &sc->targets[ecb->target()];
}

// The chip

void ncr53c9x_setsync(ncr53c9x_controller* sc, const ncr53c9x_target_info* target);
uint8_t ncr53c9x_attainable_period(const ncr53c9x_controller* sc, uint8_t factor);
void ncr53c9x_wrfifo(ncr53c9x_controller* sc, const uint8_t* bytes, size_t count);
void ncr53c9x_rdfifo(ncr53c9x_controller* sc); // appends to message_in, which keeps the newest bytes
void ncr53c9x_flushfifo(ncr53c9x_controller* sc);

// Runs a command that moves the start of the span by DMA.
void ncr53c9x_start_dma(ncr53c9x_controller* sc, uint8_t command, ncr_span* span, bool to_memory);

// Commands

void ncr53c9x_sched(ncr53c9x_controller* sc);
void ncr53c9x_go_idle(ncr53c9x_controller* sc);
void ncr53c9x_requeue(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb); // one that has lost the arbitration
void ncr53c9x_dequeue(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb);
void ncr53c9x_sense(ncr53c9x_controller* sc);
void ncr53c9x_clear(ncr53c9x_controller* sc, xfer_error error);
void ncr53c9x_run_xfer(ncr53c9x_controller* sc, scsipi_xfer* xs);
void ncr53c9x_init_pool();

// Drops the lock for the transfer layer, so nothing that was known of the controller holds afterwards.
void ncr53c9x_done(ncr53c9x_controller* sc, ncr53c9x_ecb* ecb, xfer_error error = XE_NOERROR);

ncr53c9x_lun_info* ncr53c9x_find_lun(const ncr53c9x_target_info* target, int lun);
void ncr53c9x_free_idle_luns(ncr53c9x_target_info* target, time_t unused_since);
void ncr53c9x_forbid_sync(ncr53c9x_controller* sc, int target);
void ncr53c9x_update_xfer_mode(ncr53c9x_controller* sc, int target);

// Messages

void ncr53c9x_schedule_message(ncr53c9x_controller* sc, uint16_t messages);
void ncr53c9x_msgin(ncr53c9x_controller* sc);
void ncr53c9x_msgout(ncr53c9x_controller* sc);
void ncr53c9x_command_complete(ncr53c9x_controller* sc);
