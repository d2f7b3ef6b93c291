// The disciplines of the components' transfer queues.
#pragma once

#include "dev/parvane/rf_raid.h"

struct rf_diskqueue_sw {
    const char* name;
    void (*enqueue)(rf_disk_queue* queue, rf_queue_request* request);
    rf_queue_request* (*dequeue)(rf_disk_queue* queue);
};

// Starts the transfer now, or holds it until the component has room.
void rf_DiskIOEnqueue(rf_array* array, rf_queue_request* request);
