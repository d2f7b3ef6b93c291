// The "priocscan" strategy: one circular scan for each request priority. While classes compete, each is
// served for a burst of requests, so that urgent ones go first and none starves.
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/device/bufq_strategy.h"

namespace {

template <int Key>
struct by_position {
    static const buf* key(const buf* bp) { return bp; }

    static int compare(const buf* bp, const buf* other)
    {
        const int order = bufq_position::of(bp, Key).compare(bufq_position::of(other, Key));
        return order ? order : three_way(uintptr_t(bp), uintptr_t(other));
    }

    // Never equal, so that a search finds the first of the requests at one position.
    static int compare(const buf* bp, const bufq_position& position)
    {
        return bufq_position::of(bp, Key).compare(position) < 0 ? -1 : 1;
    }
};

constexpr int BURSTS[] = {64, 16, 4}; // from the most urgent class

template <int Key>
struct priocscan {
    struct scan {
        rb_tree<buf, &buf::b_qnode, by_position<Key>> requests;
        bufq_position position; // just past the last request served
        int burst;
    };
    scan scans[countof(BURSTS)];

    static priocscan* of(bufq* queue) { return static_cast<priocscan*>(queue->data); }

    static void put(bufq* queue, buf* bp)
    {
        KASSERT(unsigned(bp->b_priority) <= BPRIO_TIMECRITICAL);
        of(queue)->scans[BPRIO_TIMECRITICAL - bp->b_priority].requests.insert(bp);
    }

    // The most urgent class that has requests and burst left. Bursts are spent only when classes compete.
    scan* choose(bool spend)
    {
        scan* first = nullptr;
        scan* chosen = nullptr;
        bool contested = false;
        for (scan& candidate : scans) {
            if (candidate.requests.empty())
                continue;
            contested = first;
            if (!first)
                first = &candidate;
            if (!chosen && candidate.burst > 0)
                chosen = &candidate;
        }
        if (!contested)
            return first;

        if (!chosen) {
            chosen = first;
            for (size_t i = 0; spend && i < countof(BURSTS); i++)
                scans[i].burst = BURSTS[i];
        }
        chosen->burst -= spend;
        return chosen;
    }

    static buf* get(bufq* queue, bool remove)
    {
        scan* chosen = of(queue)->choose(remove);
        if (!chosen)
            return nullptr;
        buf* bp = chosen->requests.find_geq(chosen->position);
        if (!bp)
            bp = chosen->requests.first();
        if (remove) {
            chosen->requests.remove(bp);
            chosen->position = bufq_position::of(bp, Key);
            chosen->position.block += btodb(bp->b_bcount);
        }
        return bp;
    }

    static buf* cancel(bufq* queue, buf* bp)
    {
        for (scan& candidate : of(queue)->scans) {
            if (candidate.requests.find(static_cast<const buf*>(bp))) {
                candidate.requests.remove(bp);
                return bp;
            }
        }
        return nullptr;
    }

    static void init(bufq* queue)
    {
        queue->put = put;
        queue->get = get;
        queue->cancel = cancel;
        queue->fini = [](bufq* ending) { kmem_delete(of(ending)); };
        queue->data = kmem_new<priocscan>();
    }
};

} // namespace

static void priocscan_init(bufq* queue)
{
    if (bufq_key(queue) == BUFQ_KEY_CYLINDER)
        priocscan<BUFQ_KEY_CYLINDER>::init(queue);
    else
        priocscan<BUFQ_KEY_RAWBLOCK>::init(queue);
}

BUFQ_STRATEGY(priocscan, 40, priocscan_init)
