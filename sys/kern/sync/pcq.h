// Producer/consumer queues: a fixed ring of non-null pointers.
//
// Any number of producers, interrupts included, put without a lock; the caller serialises consumers.
#pragma once

#include "lib/base.h"

struct pcq;

// Fewer than 65536 slots, of which one always stays empty. Null only if it may not sleep.
pcq* pcq_create(size_t slots, bool may_sleep);
void pcq_destroy(pcq* queue);
size_t pcq_maxitems(const pcq* queue);

bool pcq_put(pcq* queue, void* item); // false when full

// Null when empty, or while the oldest slot is claimed but not yet filled.
void* pcq_get(pcq* queue);
void* pcq_peek(pcq* queue);
