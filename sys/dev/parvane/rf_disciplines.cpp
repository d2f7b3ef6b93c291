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

// A doubly linked queue of requests through their reqNext and reqPrev.
struct rf_request_queue {
    rf_queue_request* head;
    rf_queue_request* tail;
    // Kept in step by insert_before and remove; the cvscan code tests it for emptiness and the
    // fifo length check adds it up.
    int count;
};

// One state type serves the five disciplines, and a queue uses just the fields of its own. A
// request sits in one list at a time, since its links are part of the request itself.
struct rf_discipline_state {
    // fifo
    rf_request_queue high, low;
    // sstf, scan and cscan: ascending by sector
    rf_request_queue left, right, lowPriority;
    // Start sector of the request taken last by sstf, scan or cscan. New requests below it go to
    // left, the others to right.
    uint64_t lastSector;
    int direction; // SCAN_*
    bool reverse;  // the sweep may turn back
    // cvscan
    rf_request_queue cvLeft;  // below the current block, descending
    rf_request_queue cvRight; // at or above it, ascending
    rf_request_queue waiting; // of lower priority, by descending priority
    // Upper limit on how many requests of each side are weighed.
    int range;
    // Charged once per weighed request to the side that would make the head turn.
    int penalty;
    int upwards; // 1: the head moves to higher sectors
    // The sector just past the request served last; it divides cvLeft from cvRight.
    uint64_t currentBlock;
    // The priority shared by the requests in cvLeft and cvRight. It means nothing while both are
    // empty, and the next RealEnqueue sets it anew.
    int nextPriority;
};

// closest_to_arm tests for the first two by equality and treats any other value as free choice of
// side.
enum : int { SCAN_LOWER = 1, SCAN_HIGHER = 2, SCAN_EITHER = 3 };

// Subtracts the smaller from the larger because the operands are unsigned: 10 and 30 give 20 in
// either order, where a plain 10 - 30 would wrap.
static uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Before `at`, or at the tail when `at` is null.
static void insert_before(rf_request_queue& queue, rf_queue_request* at, rf_queue_request* request)
{
    // The request's own links must be set first, as the two steps below find the neighbours, or
    // the queue's ends, through them.
    request->reqNext = at;
    request->reqPrev = at ? at->reqPrev : queue.tail;
    (request->reqPrev ? request->reqPrev->reqNext : queue.head) = request;
    (at ? at->reqPrev : queue.tail) = request;
    queue.count++;
}

static void push_back(rf_request_queue& queue, rf_queue_request* request)
{
    insert_before(queue, nullptr, request);
}

// The request must be in this very queue, otherwise the wrong head, tail and count change. Its
// links are cleared, so a loop that removes while walking has to save reqNext beforehand.
static void remove(rf_request_queue& queue, rf_queue_request* request)
{
    (request->reqPrev ? request->reqPrev->reqNext : queue.head) = request->reqNext;
    (request->reqNext ? request->reqNext->reqPrev : queue.tail) = request->reqPrev;
    request->reqNext = request->reqPrev = nullptr;
    queue.count--;
}

static rf_queue_request* pop_front(rf_request_queue& queue)
{
    rf_queue_request* request = queue.head;
    if (request)
        remove(queue, request);
    return request;
}

// Before the first request for which `before` holds, or at the tail.
template <typename Before>
static void insert_where(rf_request_queue& queue, rf_queue_request* request, Before before)
{
    rf_queue_request* at = queue.head;
    while (at && !before(at))
        at = at->reqNext;
    insert_before(queue, at, request);
}

static void insert_ascending(rf_request_queue& queue, rf_queue_request* request)
{
    // Because of >=, a request goes in front of those with the same sector: adding 20 to 10, 20,
    // 30 puts it before the old 20.
    insert_where(queue, request,
                 [&](const rf_queue_request* at) { return at->reqSector >= request->reqSector; });
}

// fifo

static void rf_FifoEnqueue(rf_discipline_state* s, rf_queue_request* request)
{
    // Any priority other than PRIO_NORMAL lands in low. The check below runs after the insertion,
    // so queuedCount must already include this request; a mismatch is printed and nothing else
    // changes.
    push_back(request->reqPriority == PRIO_NORMAL ? s->high : s->low, request);
    // What the queue counts as held must be what the lists hold.
    if (const rf_disk_queue* queue = request->reqQueue;
        queue && s->high.count + s->low.count != queue->queuedCount) {
        printf("Queue lengths differ!: %d %d %d\n", s->high.count, s->low.count, queue->queuedCount);
        printf("%d %d %d\n", queue->inFlight, queue->depthLimit, queue->queueColumn);
    }
}

static rf_queue_request* rf_FifoDequeue(rf_discipline_state* s)
{
    if (rf_queue_request* request = pop_front(s->high))
        return request;
    return pop_front(s->low);
}

static bool promotes(const rf_queue_request* r, uint64_t stripe, int unit)
{
    return r->reqParityStripe == stripe && r->reqReconUnit == unit;
}

// Moves the matching low-priority requests to the end of high, keeping their order, and returns
// how many moved. reqPriority stays as it was, since the list alone decides when fifo serves a
// request.
static int rf_FifoPromote(rf_discipline_state* s, uint64_t stripe, int unit)
{
    int moved = 0;
    for (rf_queue_request* r = s->low.head; r;) {
        // Saved now because remove clears the link.
        rf_queue_request* next = r->reqNext;
        if (promotes(r, stripe, unit)) {
            remove(s->low, r);
            push_back(s->high, r);
            moved++;
        }
        r = next;
    }
    return moved;
}

// sstf, scan and cscan

static void rf_SstfEnqueue(rf_discipline_state* s, rf_queue_request* request)
{
    // Here PRIO_LOW is the one priority set apart, while rf_FifoEnqueue sets apart everything that
    // is not PRIO_NORMAL. With lastSector at 100, sector 99 goes to left and 100 to right.
    if (request->reqPriority == PRIO_LOW)
        insert_ascending(s->lowPriority, request);
    else
        insert_ascending(request->reqSector < s->lastSector ? s->left : s->right, request);
}

static int rf_SstfPromote(rf_discipline_state* s, uint64_t stripe, int unit)
{
    int moved = 0;
    for (rf_queue_request* r = s->lowPriority.head; r;) {
        rf_queue_request* next = r->reqNext;
        if (promotes(r, stripe, unit)) {
            remove(s->lowPriority, r);
            // Split by the arm's position now, not by where it was when the request arrived.
            insert_ascending(r->reqSector < s->lastSector ? s->left : s->right, r);
            moved++;
        }
        r = next;
    }
    return moved;
}

// Picks from lowPriority, following the sweep, and unlinks the choice. It leaves lastSector to
// from_low_priority and returns null when the list is empty.
static rf_queue_request* closest_to_arm(rf_discipline_state* s)
{
    rf_queue_request *below = nullptr, *above = nullptr;
    for (rf_queue_request* r = s->lowPriority.head; r; r = r->reqNext) {
        const uint64_t d = distance(r->reqSector, s->lastSector);
        // A reference to the pointer, so the assignment below updates below or above itself. The
        // strict comparison keeps the first of several requests at the same sector.
        rf_queue_request*& side = r->reqSector < s->lastSector ? below : above;
        if (!side || d < distance(side->reqSector, s->lastSector))
            side = r;
    }
    rf_queue_request* chosen = nullptr;
    if (s->direction == SCAN_HIGHER) {
        chosen = above;
        // Nothing lies ahead. With the arm at 100 and requests at 40 and 90, scan turns round and
        // takes 90, while cscan, which may not reverse, takes the head of the list, 40.
        if (!chosen && s->reverse) {
            s->direction = SCAN_LOWER;
            chosen = below;
        } else if (!chosen) {
            chosen = s->lowPriority.head;
        }
    } else if (s->direction == SCAN_LOWER) {
        chosen = below;
        if (!chosen && s->reverse) {
            s->direction = SCAN_HIGHER;
            chosen = above;
        } else if (!chosen) {
            chosen = s->lowPriority.head;
        }
    } else if (!below || !above) {
        chosen = below ? below : above;
    } else {
        chosen = distance(above->reqSector, s->lastSector) < distance(below->reqSector, s->lastSector)
                     ? above
                     : below;
    }
    if (chosen)
        remove(s->lowPriority, chosen);
    return chosen;
}

static rf_queue_request* taken(rf_discipline_state* s, rf_request_queue& queue, rf_queue_request* request)
{
    // Moving lastSector along with the removal keeps the split valid: the other entries of left
    // stay at or below it and those of right at or above it.
    remove(queue, request);
    s->lastSector = request->reqSector;
    return request;
}

// The end of a queue that is nearer to the arm; the far end on a tie.
static rf_queue_request* nearer_end(rf_discipline_state* s, rf_request_queue& queue)
{
    // The queue must not be empty. With a single entry, head and tail are the same request and the
    // comparison picks the tail.
    rf_queue_request *head = queue.head, *tail = queue.tail;
    const bool head_nearer =
        distance(head->reqSector, s->lastSector) < distance(tail->reqSector, s->lastSector);
    return taken(s, queue, head_nearer ? head : tail);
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
    const bool left = s->left.head, right = s->right.head;
    if (left && right) {
        // left and right are both ascending, so the arm's neighbours are left's tail and right's
        // head. A tie goes to left.
        rf_queue_request *head = s->right.head, *tail = s->left.tail;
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
    // direction matters just when both sides hold requests; otherwise the sweep turns to the side
    // that does. From 100 going up, with 40, 90 and 120 queued, the order is 120, 90, 40.
    if (s->left.head) {
        if (!s->right.head) {
            s->direction = SCAN_LOWER;
            return taken(s, s->left, s->left.tail);
        }
        return s->direction == SCAN_HIGHER ? taken(s, s->right, s->right.head)
                                           : taken(s, s->left, s->left.tail);
    }
    if (s->right.head) {
        s->direction = SCAN_HIGHER;
        return taken(s, s->right, s->right.head);
    }
    return from_low_priority(s);
}

static rf_queue_request* rf_CscanDequeue(rf_discipline_state* s)
{
    // The whole list changes hands and left is emptied in the same step, so the two never share
    // requests. It is already ascending, and taking its head moves lastSector down to match.
    if (!s->right.head)
        s->right = std::exchange(s->left, {}); // the sweep starts again from the lowest sector
    if (s->right.head)
        return taken(s, s->right, s->right.head);
    return from_low_priority(s);
}

// cvscan

static void to_waiting(rf_discipline_state* s, rf_queue_request* request)
{
    insert_where(s->waiting, request,
                 [&](const rf_queue_request* at) { return at->reqPriority <= request->reqPriority; });
}

static void insert_left(rf_discipline_state* s, rf_queue_request* request)
{
    insert_where(s->cvLeft, request,
                 [&](const rf_queue_request* at) { return at->reqSector <= request->reqSector; });
}

static void RealEnqueue(rf_discipline_state* s, rf_queue_request* request)
{
    // While something is being served, a higher priority pushes the current requests out to
    // waiting, a lower one waits itself, and an equal one joins. With nextPriority 1, a request of
    // priority 3 sends both lists to waiting and sets nextPriority to 3.
    if (s->cvLeft.count || s->cvRight.count) {
        if (request->reqPriority > s->nextPriority) {
            while (rf_queue_request* r = pop_front(s->cvLeft))
                to_waiting(s, r);
            while (rf_queue_request* r = pop_front(s->cvRight))
                to_waiting(s, r);
            s->nextPriority = request->reqPriority;
        } else if (request->reqPriority < s->nextPriority) {
            to_waiting(s, request);
            return;
        }
    } else {
        s->nextPriority = request->reqPriority;
    }
    if (request->reqSector < s->currentBlock)
        insert_left(s, request);
    else
        insert_where(s->cvRight, request,
                     [&](const rf_queue_request* at) { return at->reqSector > request->reqSector; });
}

static void rf_CvscanEnqueue(rf_discipline_state* s, rf_queue_request* request) { RealEnqueue(s, request); }

static rf_queue_request* rf_CvscanDequeue(rf_discipline_state* s)
{
    // Nothing can be left in waiting here, because the refill below runs as soon as both lists
    // become empty.
    if (s->cvLeft.count == 0 && s->cvRight.count == 0)
        return nullptr;
    // Both sides are weighed over the same number of requests. If one side is empty this is 0,
    // both costs are 0, and the test below takes whichever side has a request.
    const int range = min(s->range, min(s->cvLeft.count, s->cvRight.count));
    const uint32_t current = uint32_t(s->currentBlock);
    uint32_t left_cost = s->upwards ? uint32_t(range * s->penalty) : 0;
    uint32_t right_cost = s->upwards ? 0 : uint32_t(range * s->penalty);
    int i = 0;
    for (rf_queue_request* r = s->cvLeft.head; r && i < range; r = r->reqNext, i++)
        left_cost += current - uint32_t(r->reqSector);
    i = 0;
    for (rf_queue_request* r = s->cvRight.head; r && i < range; r = r->reqNext, i++)
        right_cost += uint32_t(r->reqSector) - current;

    rf_queue_request* request;
    // Ties go up. At block 100 moving up, with penalty 20 and one request a side, 95 costs 20 + 5
    // = 25. A request at 110 costs 10 and is taken; one at 130 costs 30, so 95 is taken.
    if (s->cvRight.head && left_cost >= right_cost) {
        request = pop_front(s->cvRight);
        s->upwards = 1;
    } else {
        request = pop_front(s->cvLeft);
        s->upwards = 0;
    }
    s->currentBlock = request->reqSector + request->reqCount;
    // The block has moved past some requests in cvRight. After serving 16 sectors from 100 it is
    // 116, and a request at 108 now belongs in cvLeft; left where it was, its unsigned distance
    // would wrap.
    while (rf_queue_request* r = s->cvRight.head) {
        if (r->reqSector >= s->currentBlock)
            break;
        remove(s->cvRight, r);
        insert_left(s, r);
    }
    if (s->cvLeft.count == 0 && s->cvRight.count == 0 && s->waiting.head) {
        // waiting is in descending priority, so the run at its head is the highest one. Setting
        // nextPriority to match makes RealEnqueue place these requests by the new block and not
        // send them back to waiting.
        s->nextPriority = s->waiting.head->reqPriority;
        while (rf_queue_request* r = s->waiting.head) {
            if (r->reqPriority != s->nextPriority)
                break;
            remove(s->waiting, r);
            RealEnqueue(s, r);
        }
    }
    return request;
}

static int rf_CvscanPromote(rf_discipline_state* s, uint64_t stripe, int unit)
{
    // Matches are collected first, since RealEnqueue may itself insert into waiting while the loop
    // is walking it.
    rf_request_queue found{};
    for (rf_queue_request* r = s->waiting.head; r;) {
        rf_queue_request* next = r->reqNext;
        if (promotes(r, stripe, unit)) {
            remove(s->waiting, r);
            insert_before(found, found.head, r); // reversed
        }
        r = next;
    }
    int moved = 0;
    while (rf_queue_request* r = pop_front(found)) {
        // Must come before RealEnqueue, which compares this priority. If something above
        // PRIO_NORMAL is being served, the request returns to waiting but still counts as moved.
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
    // A fifth of the sectors, so 1000 sectors give 200. Of the five disciplines, cvscan is the one
    // that reads range, penalty and upwards.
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

// scan and cscan share sstf's enqueue and promotion; they differ in how they dequeue and in the
// direction and reverse flag given at creation.
const rf_queue_discipline diskqueuesw[RF_DISCIPLINES] = {
    {"fifo", rf_FifoCreate, rf_FifoEnqueue, rf_FifoDequeue, rf_FifoPromote},
    {"cvscan", rf_CvscanCreate, rf_CvscanEnqueue, rf_CvscanDequeue, rf_CvscanPromote},
    {"sstf", rf_SstfCreate, rf_SstfEnqueue, rf_SstfDequeue, rf_SstfPromote},
    {"scan", rf_ScanCreate, rf_SstfEnqueue, rf_ScanDequeue, rf_SstfPromote},
    {"cscan", rf_CscanCreate, rf_SstfEnqueue, rf_CscanDequeue, rf_SstfPromote},
};

// The match is exact and case-sensitive. The result points into the static table and must not be
// freed; an unknown name gives null.
const rf_queue_discipline* rf_find_discipline(const char* name)
{
    for (const rf_queue_discipline& sw : diskqueuesw)
        if (strcmp(sw.discName, name) == 0)
            return &sw;
    return nullptr;
}
