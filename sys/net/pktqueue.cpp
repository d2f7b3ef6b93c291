// Packet queues: a ring of packets under splnet, drained by a soft interrupt that calls the protocol.
#include "net/pktqueue.h"

#include "abi/socket.h"
#include "abi/sysctl.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/sched/softint.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/sleepq.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

// Holds packets in a fixed ring between the code that receives them and a protocol handler run
// from a soft interrupt. Enqueueing stores a packet and schedules that interrupt; the handler then
// takes packets out with pktq_dequeue. Ring, positions and drop count change together at IPL_NET,
// so an interrupt never meets a half-made update. The rest resizes the ring, exposes its figures
// through sysctl and maps protocol families to their queues.
struct pktqueue {
    void (*handler)(void* arg);
    void* arg;
    softint_handler* softint;
    mbuf** ring;
    size_t maxlen;
    size_t first; // the oldest
    size_t count;
    uint64_t drops;
    bool running;
};

static pktqueue* family_queues[AF_MAX];

// Brackets the handler with the running flag, which pktq_barrier polls.
static void pktq_softint(void* arg)
{
    auto* pq = static_cast<pktqueue*>(arg);
    pq->running = true;
    pq->handler(pq->arg);
    pq->running = false;
}

pktqueue* pktq_create(size_t maxlen, void (*handler)(void*), void* arg)
{
    auto* pq = kmem_new<pktqueue>();
    pq->handler = handler;
    pq->arg = arg;
    pq->maxlen = maxlen;
    pq->ring = kmem_new_array<mbuf*>(maxlen);
    pq->softint = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, pktq_softint, pq);
    if (pq->softint == nullptr)
        panic("pktq_create: no soft interrupt");
    return pq;
}

void pktq_destroy(pktqueue* pq)
{
    // The soft interrupt goes first, since its handler drains the ring that is freed below.
    softint_disestablish(pq->softint);
    pktq_flush(pq);
    kmem_delete_array(pq->ring, pq->maxlen);
    kmem_delete(pq);
}

bool pktq_enqueue(pktqueue* pq, mbuf* m, unsigned)
{
    {
        spl_guard quiet(IPL_NET);
        // A refused packet is counted as a drop here, though it still belongs to the caller.
        if (pq->count == pq->maxlen) {
            pq->drops++;
            return false;
        }
        // The free slot lies count places after the oldest, wrapping at the end: with maxlen 4,
        // first 3 and count 2, the packet goes into slot (3 + 2) % 4 = 1 and count becomes 3.
        pq->ring[(pq->first + pq->count++) % pq->maxlen] = m;
    }
    softint_schedule(pq->softint);
    return true;
}

mbuf* pktq_dequeue(pktqueue* pq)
{
    spl_guard quiet(IPL_NET);
    if (pq->count == 0)
        return nullptr;
    mbuf* m = std::exchange(pq->ring[pq->first], nullptr);
    pq->first = (pq->first + 1) % pq->maxlen;
    pq->count--;
    return m;
}

// A handler may be waiting for softnet_lock; wait for it to finish.
void pktq_barrier(pktqueue* pq)
{
    while (pq->running)
        kpause("pktqbar", false, 1, nullptr);
}

void pktq_flush(pktqueue* pq)
{
    // Each dequeue raises and restores the interrupt level by itself, so packets are freed outside
    // the guarded section.
    while (mbuf* m = pktq_dequeue(pq))
        m_freem(m);
}

int pktq_set_maxlen(pktqueue* pq, size_t maxlen)
{
    if (maxlen == 0 || maxlen > UINT16_MAX)
        return EINVAL;
    if (maxlen == pq->maxlen)
        return 0;
    // Allocated before the level is raised, so that only the copying and the swap run with network
    // interrupts blocked.
    mbuf** ring = kmem_new_array<mbuf*>(maxlen);
    mbuf** old;
    size_t old_size;
    mbuf* overflow = nullptr;
    {
        spl_guard quiet(IPL_NET);
        size_t kept = 0;
        // Packets move oldest first to the start of the new ring. Shrinking to 2 with A, B, C
        // queued keeps A and B, and C counts as a drop.
        for (size_t i = 0; i < pq->count; i++) {
            mbuf* m = pq->ring[(pq->first + i) % pq->maxlen];
            if (kept < maxlen) {
                ring[kept++] = m;
            } else {
                // Surplus packets are chained through nextpkt, to be freed after the guard ends.
                m->nextpkt = overflow;
                overflow = m;
                pq->drops++;
            }
        }
        old = std::exchange(pq->ring, ring);
        old_size = std::exchange(pq->maxlen, maxlen);
        pq->first = 0;
        pq->count = kept;
    }
    // The array must be freed with the length it was allocated with, hence the saved old_size.
    kmem_delete_array(old, old_size);
    while (overflow)
        m_freem(std::exchange(overflow, overflow->nextpkt));
    return 0;
}

uint64_t pktq_get_count(pktqueue* pq, pktq_count_t which)
{
    spl_guard quiet(IPL_NET);
    switch (which) {
    case PKTQ_MAXLEN:
        return pq->maxlen;
    case PKTQ_NITEMS:
        return pq->count;
    case PKTQ_DROPS:
        return pq->drops;
    }
    return 0;
}

// With one processor there is nothing to spread packets over: every packet hashes to 0.
static uint32_t pktq_rps_hash_zero(const mbuf*) { return 0; }

pktq_rps_hash_func_t pktq_rps_hash_default = pktq_rps_hash_zero;

uint32_t pktq_rps_hash(const pktq_rps_hash_func_t* holder, const mbuf* m) { return (*holder)(m); }

static constexpr struct {
    const char* name;
    pktq_rps_hash_func_t function;
} hash_routines[] = {{"zero", pktq_rps_hash_zero}};

// The node's data is the holder of a routine, which is chosen by name.
int sysctl_pktq_rps_hash_handler(const sysctl_request& rq)
{
    auto* holder = static_cast<pktq_rps_hash_func_t*>(rq.node->sysctl_data);
    char name[16] = {};
    for (const auto& routine : hash_routines)
        if (routine.function == *holder)
            strlcpy(name, routine.name, sizeof name);
    // The buffer serves both ways: it holds the current name going out and, on a write, the
    // requested name coming back.
    TRY(sysctl_exchange(rq, name, sizeof name));
    if (!rq.is_write())
        return 0;
    for (const auto& routine : hash_routines)
        if (strncmp(routine.name, name, sizeof name) == 0) {
            *holder = routine.function;
            return 0;
        }
    return EINVAL;
}

static int sysctl_pktq_count(const sysctl_request& rq, pktq_count_t which)
{
    auto* pq = static_cast<pktqueue*>(rq.node->sysctl_data);
    // Drops are exchanged as a 64-bit value, matching the quad node; the other two figures go out
    // as int.
    if (which == PKTQ_DROPS) {
        uint64_t value = pktq_get_count(pq, which);
        return sysctl_exchange(rq, &value);
    }
    int value = int(pktq_get_count(pq, which));
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // Zero and negative values are refused while still signed, before the cast could turn -1 into
    // a huge size.
    return value <= 0 ? EINVAL : pktq_set_maxlen(pq, size_t(value));
}

static int sysctl_pktq_len(const sysctl_request& rq) { return sysctl_pktq_count(rq, PKTQ_NITEMS); }
static int sysctl_pktq_maxlen(const sysctl_request& rq) { return sysctl_pktq_count(rq, PKTQ_MAXLEN); }
static int sysctl_pktq_drops(const sysctl_request& rq) { return sysctl_pktq_count(rq, PKTQ_DROPS); }

void pktq_sysctl_setup(pktqueue* pq, const sysctl_dir& parent, int number)
{
    const auto ifq = parent.node("ifq", "Protocol input queue controls", {.number = number});
    ifq.leaf(SYSCTL_TYPE_INT, "len", "Current input queue length", pq, 0, {.handler = sysctl_pktq_len});
    ifq.leaf(SYSCTL_TYPE_INT, "maxlen", "Maximum allowed input queue length", pq, 0,
             {.flags = SYSCTL_F_READWRITE, .handler = sysctl_pktq_maxlen});
    ifq.leaf(SYSCTL_TYPE_QUAD, "drops", "Packets dropped due to full input queue", pq, 0,
             {.handler = sysctl_pktq_drops});
}

void pktq_register_family(int family, pktqueue* pq)
{
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295. A family out
    // of range is ignored without an error.
    if (unsigned(family) < AF_MAX)
        family_queues[family] = pq;
}

pktqueue* pktq_of_family(int family) { return unsigned(family) < AF_MAX ? family_queues[family] : nullptr; }
