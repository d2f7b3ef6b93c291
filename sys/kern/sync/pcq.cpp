/*
 * A ring whose two 16-bit indexes share one word, so that a producer claims a slot with a
 * compare-and-swap and fills it afterwards. Equal indexes mean empty; a null slot between them is
 * claimed but not yet filled.
 */
#include "kern/sync/pcq.h"

#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "lib/atomic.h"

// Both indexes change with one compare-and-swap.
struct pcq_indexes {
    uint16_t producer; // the next slot to fill
    uint16_t consumer; // the next slot to empty
};

struct pcq {
    uint32_t slot_count;
    // The padding keeps the busy index word off the cache line of the count, which is only read
    // after creation.
    char separate_count[COHERENCY_UNIT - sizeof(uint32_t)];
    volatile uint32_t indexes;
    char separate_indexes[COHERENCY_UNIT - sizeof(uint32_t)];
    void* volatile slots[]; // null when free

    pcq_indexes load() const { return std::bit_cast<pcq_indexes>(+indexes); }
    uint16_t after(uint16_t slot) const { return slot + 1u == slot_count ? 0 : slot + 1; }

    bool replace(pcq_indexes seen, pcq_indexes next)
    {
        const auto expected = std::bit_cast<uint32_t>(seen);
        return atomic_cas(&indexes, expected, std::bit_cast<uint32_t>(next)) == expected;
    }
};

static size_t pcq_size(size_t slots) { return sizeof(pcq) + slots * sizeof(void*); }

pcq* pcq_create(size_t slots, bool may_sleep)
{
    KASSERT(slots > 0 && slots <= UINT16_MAX);
    auto queue = static_cast<pcq*>(kmem_zalloc(pcq_size(slots), may_sleep ? KM_SLEEP : KM_NOSLEEP));
    if (queue)
        queue->slot_count = slots;
    return queue;
}

void pcq_destroy(pcq* queue) { kmem_free(queue, pcq_size(queue->slot_count)); }
size_t pcq_maxitems(const pcq* queue) { return queue->slot_count; }

bool pcq_put(pcq* queue, void* item)
{
    pcq_indexes seen;
    do {
        seen = queue->load();
        // With 4 slots, producer 3 and consumer 0, the next producer would be 0: full with three
        // items.
        if (queue->after(seen.producer) == seen.consumer)
            return false;
    } while (!queue->replace(seen, {queue->after(seen.producer), seen.consumer}));

    // Release order makes the item's contents visible before its pointer.
    atomic_store_release(&queue->slots[seen.producer], item);
    return true;
}

void* pcq_peek(pcq* queue)
{
    const pcq_indexes seen = queue->load();
    return seen.producer == seen.consumer ? nullptr : atomic_load_consume(&queue->slots[seen.consumer]);
}

void* pcq_get(pcq* queue)
{
    void* item = pcq_peek(queue);
    if (!item)
        return nullptr;

    pcq_indexes seen = queue->load();
    // Must precede the index update: once the consumer index moves, a producer may fill this slot,
    // and a late clear would erase its item.
    queue->slots[seen.consumer] = nullptr;
    while (!queue->replace(seen, {seen.producer, queue->after(seen.consumer)}))
        seen = queue->load();
    return item;
}
