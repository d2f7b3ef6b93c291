// The two strategies that keep one list and serve it from the front: "fcfs" and "disksort".
#include "kern/alloc/kmem.h"
#include "kern/device/bufq_strategy.h"

static buf_queue& requests(bufq* queue) { return *static_cast<buf_queue*>(queue->data); }

static buf* list_get(bufq* queue, bool remove)
{
    return remove ? requests(queue).pop_front() : requests(queue).first();
}

static buf* list_cancel(bufq* queue, buf* bp)
{
    if (!requests(queue).contains(bp))
        return nullptr;
    requests(queue).remove(bp);
    return bp;
}

static void list_fini(bufq* queue) { kmem_delete(&requests(queue)); }

template <void Put(bufq*, buf*)>
static void list_init(bufq* queue)
{
    queue->put = Put;
    queue->get = list_get;
    queue->cancel = list_cancel;
    queue->fini = list_fini;
    queue->data = kmem_new<buf_queue>();
}

static void fcfs_put(bufq* queue, buf* bp) { requests(queue).push_back(bp); }

// A one-way elevator: the requests from the head's position upwards, then those below it, both ascending.
static void disksort_put(bufq* queue, buf* bp)
{
    const buf* head = requests(queue).first();
    const auto before = [key = bufq_key(queue)](const buf* a, const buf* b) {
        return bufq_position::of(a, key).compare(bufq_position::of(b, key)) < 0;
    };
    const bool next_sweep = head && before(bp, head);

    buf* successor = requests(queue).find([&](const buf* other) {
        return before(other, head) == next_sweep ? before(bp, other) : !next_sweep;
    });
    requests(queue).insert_before(successor, bp);
}

BUFQ_STRATEGY(fcfs, 10, list_init<fcfs_put>)
BUFQ_STRATEGY(disksort, 20, list_init<disksort_put>)
