// The disciplines of the components' transfer queues. Their operations run with the queue's lock held.
#pragma once

#include "dev/parvane/rf_raid.h"

struct rf_queue_discipline {
    const char* discName;
    rf_discipline_state* (*discCreate)(uint64_t sectorsPerComponent);
    void (*discEnqueue)(rf_discipline_state* state, rf_queue_request* request);
    rf_queue_request* (*discDequeue)(rf_discipline_state* state);
    int (*discPromote)(rf_discipline_state* state, uint64_t parityStripe, int reconUnit); // how many moved
};

inline constexpr int RF_DISCIPLINES = 5;
extern const rf_queue_discipline diskqueuesw[RF_DISCIPLINES]; // fifo first
const rf_queue_discipline* rf_find_discipline(const char* name);
void rf_destroy_discipline_state(rf_discipline_state* state);

// What a component transfer keeps of the block-layer buffer's flags: user memory, raw access, and the
// media flags.
inline constexpr uint32_t rf_b_pass = 0x180c0000;
static_assert(rf_b_pass == (B_PHYS | B_RAW | B_MEDIA_FUA | B_MEDIA_DPO));

// A transfer of the array's pool, at normal priority, for the given column to be set; may sleep. Given the
// block-layer buffer that started the access, the transfer takes on its flags of rf_b_pass and its process.
rf_queue_request* rf_CreateDiskQueueData(rf_array* array, char type, uint64_t sector, uint64_t count,
                                         void* data, uint64_t parityStripe, int reconUnit,
                                         void (*done)(void*, int), void* argument, rf_access_trace* trace,
                                         int flags, const buf* origBuf);
void rf_FreeDiskQueueData(rf_queue_request* request);

// Starts the transfer now, or holds it until the component has room.
void rf_DiskIOEnqueue(rf_array* array, rf_queue_request* request);
// In the I/O thread, for a transfer that ended: starts what the queue now has room for, then calls the
// request's completion.
void rf_DiskIOComplete(rf_queue_request* request);
// Moves a parity stripe's low-priority requests ahead; -1 without a promote operation.
int rf_DiskIOPromote(rf_disk_queue* queue, uint64_t parityStripe, int reconUnit);
