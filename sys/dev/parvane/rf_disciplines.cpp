// The orders in which a component's queue hands out the transfers it holds. All run with the queue's lock.
//
// fifo serves normal-priority requests in arrival order before low-priority ones. sstf takes the request
// nearest to the arm, scan sweeps up and down, cscan sweeps upwards and starts again from the lowest sector;
// these three keep low-priority requests apart until nothing else waits. cvscan weighs the nearest requests
// on either side of the head against a penalty for changing direction, and holds requests of lower priority
// back until the current ones are served.

#include "dev/parvane/rf_queue.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

struct rf_discipline_state {
    // fifo
    rf_request_list high, low;
    int highCount, lowCount;
    // sstf, scan and cscan: ascending by sector
    rf_request_list left, right, lowPriority;
    uint64_t lastSector;
    int direction; // SCAN_*
    bool reverse;  // the sweep may turn back
    // cvscan
    rf_request_list cvLeft;  // below the current block, descending
    rf_request_list cvRight; // at or above it, ascending
    rf_request_list waiting; // of lower priority, by descending priority
    int leftCount, rightCount;
    int range;
    int penalty;
    int upwards; // 1: the head moves to higher sectors
    uint64_t currentBlock;
    int nextPriority;
};

enum : int { SCAN_LOWER = 1, SCAN_HIGHER = 2, SCAN_EITHER = 3 };

static uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Before the first request for which `before` holds, or at the end.
template <typename Before>
static void insert_where(rf_request_list& list, rf_queue_request* request, Before before)
{
    for (rf_queue_request* at : list)
        if (before(at)) {
            list.insert_before(at, request);
            return;
        }
    list.push_back(request);
}

static void insert_ascending(rf_request_list& list, rf_queue_request* request)
{
    insert_where(list, request,
                 [&](const rf_queue_request* at) { return at->reqSector >= request->reqSector; });
}

// fifo

static void rf_FifoEnqueue(rf_discipline_state* s, rf_queue_request* request)
{
    if (request->reqPriority == PRIO_NORMAL) {
        s->high.push_back(request);
        s->highCount++;
    } else {
        s->low.push_back(request);
        s->lowCount++;
    }
    // What the queue counts as held must be what the lists hold.
    if (const rf_disk_queue* queue = request->reqQueue;
        queue && s->highCount + s->lowCount != queue->queuedCount) {
        printf("Queue lengths differ!: %d %d %d\n", s->highCount, s->lowCount, queue->queuedCount);
        printf("%d %d %d\n", queue->inFlight, queue->depthLimit, queue->queueColumn);
    }
}

static rf_queue_request* rf_FifoDequeue(rf_discipline_state* s)
{
    if (rf_queue_request* request = s->high.pop_front()) {
        s->highCount--;
        return request;
    }
    rf_queue_request* request = s->low.pop_front();
    if (request)
        s->lowCount--;
    return request;
}

static bool promotes(const rf_queue_request* r, uint64_t stripe, int unit)
{
    return r->reqParityStripe == stripe && r->reqReconUnit == unit;
}

static int rf_FifoPromote(rf_discipline_state* s, uint64_t stripe, int unit)
{
    int moved = 0;
    for (rf_queue_request* r = s->low.first(); r;) {
        rf_queue_request* next = rf_request_list::next(r);
        if (promotes(r, stripe, unit)) {
            s->low.remove(r);
            s->high.push_back(r);
            s->lowCount--;
            s->highCount++;
            moved++;
        }
        r = next;
    }
    return moved;
}

// sstf, scan and cscan

static void rf_SstfEnqueue(rf_discipline_state* s, rf_queue_request* request)
{
    if (request->reqPriority == PRIO_LOW)
        insert_ascending(s->lowPriority, request);
    else
        insert_ascending(request->reqSector < s->lastSector ? s->left : s->right, request);
}

static int rf_SstfPromote(rf_discipline_state* s, uint64_t stripe, int unit)
{
    int moved = 0;
    for (rf_queue_request* r = s->lowPriority.first(); r;) {
        rf_queue_request* next = rf_request_list::next(r);
        if (promotes(r, stripe, unit)) {
            s->lowPriority.remove(r);
            insert_ascending(r->reqSector < s->lastSector ? s->left : s->right, r);
            moved++;
        }
        r = next;
    }
    return moved;
}

static rf_queue_request* closest_to_arm(rf_discipline_state* s)
{
    rf_queue_request *below = nullptr, *above = nullptr;
    for (rf_queue_request* r : s->lowPriority) {
        const uint64_t d = distance(r->reqSector, s->lastSector);
        rf_queue_request*& side = r->reqSector < s->lastSector ? below : above;
        if (!side || d < distance(side->reqSector, s->lastSector))
            side = r;
    }
    rf_queue_request* chosen = nullptr;
    if (s->direction == SCAN_HIGHER) {
        chosen = above;
        if (!chosen && s->reverse) {
            s->direction = SCAN_LOWER;
            chosen = below;
        } else if (!chosen) {
            chosen = s->lowPriority.first();
        }
    } else if (s->direction == SCAN_LOWER) {
        chosen = below;
        if (!chosen && s->reverse) {
            s->direction = SCAN_HIGHER;
            chosen = above;
        } else if (!chosen) {
            chosen = s->lowPriority.first();
        }
    } else if (!below || !above) {
        chosen = below ? below : above;
    } else {
        chosen = distance(above->reqSector, s->lastSector) < distance(below->reqSector, s->lastSector)
                     ? above
                     : below;
    }
    if (chosen)
        s->lowPriority.remove(chosen);
    return chosen;
}

static rf_queue_request* taken(rf_discipline_state* s, rf_request_list& list, rf_queue_request* request)
{
    list.remove(request);
    s->lastSector = request->reqSector;
    return request;
}

// The end of a queue that is nearer to the arm; the far end on a tie.
static rf_queue_request* nearer_end(rf_discipline_state* s, rf_request_list& list)
{
    rf_queue_request *head = list.first(), *tail = list.last();
    const bool head_nearer =
        distance(head->reqSector, s->lastSector) < distance(tail->reqSector, s->lastSector);
    return taken(s, list, head_nearer ? head : tail);
}

static rf_queue_request* from_low_priority(rf_discipline_state* s)
{
    rf_queue_request* request = closest_to_arm(s);
    if (request)
        s->lastSector = request->reqSector;
    return request;
}

static rf_queue_request* rf_SstfDequeue(rf_discipline_state* s)
{
    const bool left = !s->left.empty(), right = !s->right.empty();
    if (left && right) {
        rf_queue_request *head = s->right.first(), *tail = s->left.last();
        return distance(head->reqSector, s->lastSector) < distance(tail->reqSector, s->lastSector)
                   ? taken(s, s->right, head)
                   : taken(s, s->left, tail);
    }
    if (left)
        return nearer_end(s, s->left);
    if (right)
        return nearer_end(s, s->right);
    return from_low_priority(s);
}

static rf_queue_request* rf_ScanDequeue(rf_discipline_state* s)
{
    if (!s->left.empty()) {
        if (s->right.empty()) {
            s->direction = SCAN_LOWER;
            return taken(s, s->left, s->left.last());
        }
        return s->direction == SCAN_HIGHER ? taken(s, s->right, s->right.first())
                                           : taken(s, s->left, s->left.last());
    }
    if (!s->right.empty()) {
        s->direction = SCAN_HIGHER;
        return taken(s, s->right, s->right.first());
    }
    return from_low_priority(s);
}

static rf_queue_request* rf_CscanDequeue(rf_discipline_state* s)
{
    if (s->right.empty())
        while (rf_queue_request* r = s->left.pop_front())
            s->right.push_back(r);
    if (!s->right.empty())
        return taken(s, s->right, s->right.first());
    return from_low_priority(s);
}

// cvscan

static void to_waiting(rf_discipline_state* s, rf_queue_request* request)
{
    insert_where(s->waiting, request,
                 [&](const rf_queue_request* at) { return at->reqPriority <= request->reqPriority; });
}

static void RealEnqueue(rf_discipline_state* s, rf_queue_request* request)
{
    if (s->leftCount || s->rightCount) {
        if (request->reqPriority > s->nextPriority) {
            while (rf_queue_request* r = s->cvLeft.pop_front())
                to_waiting(s, r);
            while (rf_queue_request* r = s->cvRight.pop_front())
                to_waiting(s, r);
            s->leftCount = s->rightCount = 0;
            s->nextPriority = request->reqPriority;
        } else if (request->reqPriority < s->nextPriority) {
            to_waiting(s, request);
            return;
        }
    } else {
        s->nextPriority = request->reqPriority;
    }
    if (request->reqSector < s->currentBlock) {
        insert_where(s->cvLeft, request,
                     [&](const rf_queue_request* at) { return at->reqSector <= request->reqSector; });
        s->leftCount++;
    } else {
        insert_where(s->cvRight, request,
                     [&](const rf_queue_request* at) { return at->reqSector > request->reqSector; });
        s->rightCount++;
    }
}

static void rf_CvscanEnqueue(rf_discipline_state* s, rf_queue_request* request) { RealEnqueue(s, request); }

static rf_queue_request* rf_CvscanDequeue(rf_discipline_state* s)
{
    if (s->leftCount == 0 && s->rightCount == 0)
        return nullptr;
    const int range = min(s->range, min(s->leftCount, s->rightCount));
    const uint32_t current = uint32_t(s->currentBlock);
    uint32_t left_cost = s->upwards ? uint32_t(range * s->penalty) : 0;
    uint32_t right_cost = s->upwards ? 0 : uint32_t(range * s->penalty);
    int i = 0;
    for (rf_queue_request* r : s->cvLeft)
        if (i++ < range)
            left_cost += current - uint32_t(r->reqSector);
    i = 0;
    for (rf_queue_request* r : s->cvRight)
        if (i++ < range)
            right_cost += uint32_t(r->reqSector) - current;

    rf_queue_request* request;
    if (!s->cvRight.empty() && left_cost >= right_cost) {
        request = s->cvRight.pop_front();
        s->upwards = 1;
        s->rightCount = max(s->rightCount - 1, 0);
    } else {
        request = s->cvLeft.pop_front();
        s->upwards = 0;
        s->leftCount = max(s->leftCount - 1, 0);
    }
    s->currentBlock = request->reqSector + request->reqCount;
    while (rf_queue_request* r = s->cvRight.first()) {
        if (r->reqSector >= s->currentBlock)
            break;
        s->cvRight.remove(r);
        s->rightCount--;
        insert_where(s->cvLeft, r, [&](const rf_queue_request* at) { return at->reqSector <= r->reqSector; });
        s->leftCount++;
    }
    if (s->leftCount == 0 && s->rightCount == 0 && !s->waiting.empty()) {
        s->nextPriority = s->waiting.first()->reqPriority;
        while (rf_queue_request* r = s->waiting.first()) {
            if (r->reqPriority != s->nextPriority)
                break;
            s->waiting.remove(r);
            RealEnqueue(s, r);
        }
    }
    return request;
}

static int rf_CvscanPromote(rf_discipline_state* s, uint64_t stripe, int unit)
{
    rf_request_list found;
    for (rf_queue_request* r = s->waiting.first(); r;) {
        rf_queue_request* next = rf_request_list::next(r);
        if (promotes(r, stripe, unit)) {
            s->waiting.remove(r);
            found.push_front(r); // reversed
        }
        r = next;
    }
    int moved = 0;
    while (rf_queue_request* r = found.pop_front()) {
        r->reqPriority = PRIO_NORMAL;
        RealEnqueue(s, r);
        moved++;
    }
    return moved;
}

// Creation

static rf_discipline_state* create_state(uint64_t sectors, int direction, bool reverse)
{
    auto* s = kmem_new<rf_discipline_state>();
    s->direction = direction;
    s->reverse = reverse;
    s->range = 2;
    s->penalty = max(int(sectors / 5), 0);
    s->upwards = 1;
    return s;
}

static rf_discipline_state* rf_FifoCreate(uint64_t sectors) { return create_state(sectors, 0, false); }
static rf_discipline_state* rf_CvscanCreate(uint64_t sectors) { return create_state(sectors, 0, false); }
static rf_discipline_state* rf_SstfCreate(uint64_t sectors)
{
    return create_state(sectors, SCAN_EITHER, true);
}
static rf_discipline_state* rf_ScanCreate(uint64_t sectors)
{
    return create_state(sectors, SCAN_HIGHER, true);
}
static rf_discipline_state* rf_CscanCreate(uint64_t sectors)
{
    return create_state(sectors, SCAN_HIGHER, false);
}

void rf_destroy_discipline_state(rf_discipline_state* state) { kmem_delete(state); }

const rf_queue_discipline diskqueuesw[RF_DISCIPLINES] = {
    {"fifo", rf_FifoCreate, rf_FifoEnqueue, rf_FifoDequeue, rf_FifoPromote},
    {"cvscan", rf_CvscanCreate, rf_CvscanEnqueue, rf_CvscanDequeue, rf_CvscanPromote},
    {"sstf", rf_SstfCreate, rf_SstfEnqueue, rf_SstfDequeue, rf_SstfPromote},
    {"scan", rf_ScanCreate, rf_SstfEnqueue, rf_ScanDequeue, rf_SstfPromote},
    {"cscan", rf_CscanCreate, rf_SstfEnqueue, rf_CscanDequeue, rf_SstfPromote},
};

const rf_queue_discipline* rf_find_discipline(const char* name)
{
    for (const rf_queue_discipline& sw : diskqueuesw)
        if (strcmp(sw.discName, name) == 0)
            return &sw;
    return nullptr;
}
