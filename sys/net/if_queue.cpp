// The queues of an interface: its send queue, its input queue and the soft interrupts behind them, and its
// counters.
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/sched/softint.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "net/bpf.h"
#include "net/if.h"

// Moves packets between drivers and the network stack, and keeps the counts for both directions.
// Received frames wait in an input queue until a soft interrupt drains them into if_input(), which
// counts them, shows them to bpf and passes them to the interface's own handler. Outgoing packets
// go to the interface's if_transmit if it has one, otherwise through the send queue, after which
// the driver's start routine is called. The plain list operations take no lock, so whoever calls
// them must already exclude other users of the queue.
int ifqmaxlen = IFQ_MAXLEN;

// The input queue. There is one processor, so one queue; it is guarded by splnet because drivers fill it
// from their interrupts.
struct if_percpuq {
    ifnet* ifp;
    softint_handler* softint;
    if_send_queue queue;
};

struct if_deferred_start {
    softint_handler* softint;
    void (*function)(ifnet* ifp);
};

// A limit of 0 makes a queue permanently full. The put functions don't test the limit, so callers
// that want it kept must ask here first.
bool ifq_is_full(const if_send_queue* q) { return q->ifq_len >= q->ifq_maxlen; }

void ifq_put(if_send_queue* q, mbuf* m)
{
    m->nextpkt = nullptr;
    if (q->ifq_tail)
        q->ifq_tail->nextpkt = m;
    else
        q->ifq_head = m;
    q->ifq_tail = m;
    q->ifq_len++;
}

void ifq_put_front(if_send_queue* q, mbuf* m)
{
    // On an empty queue the head is null, so this also ends the list, and the packet becomes the
    // tail as well.
    m->nextpkt = q->ifq_head;
    if (q->ifq_tail == nullptr)
        q->ifq_tail = m;
    q->ifq_head = m;
    q->ifq_len++;
}

mbuf* ifq_take(if_send_queue* q)
{
    mbuf* m = q->ifq_head;
    if (m == nullptr)
        return nullptr;
    q->ifq_head = m->nextpkt;
    // A stale tail would make the next ifq_put() link its packet behind one that has already left,
    // and the head would stay null.
    if (q->ifq_head == nullptr)
        q->ifq_tail = nullptr;
    // The caller gets a single packet, not the rest of the queue hanging from it.
    m->nextpkt = nullptr;
    q->ifq_len--;
    return m;
}

// The send queue's lock is a spin mutex at IPL_NET; a queue without one is guarded by the caller's splnet.
namespace {
class queue_guard : noncopyable {
public:
    // Whether there is a lock is tested again on release, so ifq_lock must not be set or cleared
    // while a guard lives; otherwise entry and exit would not match.
    explicit queue_guard(if_send_queue* q) : q_(q), saved_(q->ifq_lock ? 0 : splnet())
    {
        if (q_->ifq_lock)
            mutex_spin_enter(q_->ifq_lock);
    }
    ~queue_guard()
    {
        if (q_->ifq_lock)
            mutex_spin_exit(q_->ifq_lock);
        else
            splx(saved_);
    }

private:
    if_send_queue* q_;
    int saved_;
};
} // namespace

mbuf* ifq_dequeue(if_send_queue* q)
{
    queue_guard held(q);
    return ifq_take(q);
}

// The packet stays queued and still belongs to the queue. The guard is gone on return, so the
// pointer holds only while the caller keeps others from dequeuing.
mbuf* ifq_poll(if_send_queue* q)
{
    queue_guard held(q);
    return q->ifq_head;
}

void ifq_purge(if_send_queue* q)
{
    mbuf* all;
    {
        queue_guard held(q);
        // The whole chain is detached under the guard and freed after it, which keeps the blocked
        // section short however long the queue is.
        all = q->ifq_head;
        q->ifq_head = q->ifq_tail = nullptr;
        q->ifq_len = 0;
    }
    while (all)
        m_freem(std::exchange(all, all->nextpkt));
}

// Counters. 64-bit updates are not atomic here, so they happen at splnet.
static void stat_add(ifnet* ifp, if_stat_t which, uint64_t amount)
{
    spl_guard quiet(IPL_NET);
    auto* counters = static_cast<uint64_t*>(percpu_getref(ifp->if_stats));
    counters[which] += amount;
    percpu_putref(ifp->if_stats);
}

void if_statinc(ifnet* ifp, if_stat_t which) { stat_add(ifp, which, 1); }
void if_statadd(ifnet* ifp, if_stat_t which, uint64_t amount) { stat_add(ifp, which, amount); }

void if_statadd2(ifnet* ifp, if_stat_t first, uint64_t first_amount, if_stat_t second, uint64_t second_amount)
{
    spl_guard quiet(IPL_NET);
    auto* counters = static_cast<uint64_t*>(percpu_getref(ifp->if_stats));
    counters[first] += first_amount;
    counters[second] += second_amount;
    percpu_putref(ifp->if_stats);
}

namespace {
struct stat_sum {
    if_stat_t which;
    uint64_t total;
};
} // namespace

static void add_one_cpu(void* copy, void* arg, cpu_info*)
{
    auto* sum = static_cast<stat_sum*>(arg);
    sum->total += static_cast<const uint64_t*>(copy)[sum->which];
}

uint64_t if_stat_sum(ifnet* ifp, if_stat_t which)
{
    stat_sum sum = {which, 0};
    // Blocks counter updates from network interrupts, so a 64-bit value is not read half changed.
    spl_guard quiet(IPL_NET);
    percpu_foreach(ifp->if_stats, add_one_cpu, &sum);
    return sum.total;
}

// Input. A driver that counts each frame it receives (IFEF_INPUT_COUNTED) has counted this one already.
void if_input(ifnet* ifp, mbuf* m)
{
    if (ifp->if_extflags & IFEF_INPUT_COUNTED)
        if_statadd(ifp, if_ibytes, uint64_t(m->pkthdr.len));
    else
        if_statadd2(ifp, if_ipackets, 1, if_ibytes, m->pkthdr.len);
    bpf_mtap(ifp, m, BPF_TAP_IN);
    // This comes last because the handler takes over the packet; its length and contents may not
    // be used afterwards.
    ifp->if_input(ifp, m);
}

static void percpuq_softint(void* arg)
{
    auto* q = static_cast<if_percpuq*>(arg);
    for (;;) {
        mbuf* m;
        {
            // Only the removal is done at splnet. The packet is processed with the level restored,
            // so drivers can keep queuing meanwhile.
            spl_guard quiet(IPL_NET);
            m = ifq_take(&q->queue);
        }
        if (m == nullptr)
            return;
        // Frames still queued when the interface is deactivated are freed uncounted.
        if (if_is_deactivated(q->ifp))
            m_freem(m);
        else
            if_input(q->ifp, m);
    }
}

if_percpuq* if_percpuq_create(ifnet* ifp)
{
    auto* q = kmem_new<if_percpuq>();
    q->ifp = ifp;
    q->queue.ifq_maxlen = IFQ_MAXLEN;
    q->softint = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, percpuq_softint, q);
    if (q->softint == nullptr)
        panic("%s: no soft interrupt for input", ifp->if_xname);
    ifp->if_percpuq = q;
    return q;
}

void if_percpuq_destroy(if_percpuq* q)
{
    // The handler goes first, since it uses both the queue and the record freed below. The driver
    // must have stopped enqueuing by now.
    softint_disestablish(q->softint);
    ifq_purge(&q->queue);
    kmem_delete(q);
}

void if_percpuq_enqueue(if_percpuq* q, mbuf* m)
{
    {
        spl_guard quiet(IPL_NET);
        if (!ifq_is_full(&q->queue)) {
            ifq_put(&q->queue, m);
            // Null now means the queue owns the packet. With a limit of 2 and two packets waiting,
            // a third leaves m set, so it is counted as a drop and freed below.
            m = nullptr;
        } else {
            q->queue.ifq_drops++;
        }
    }
    if (m) {
        if_statinc(q->ifp, if_iqdrops);
        m_freem(m);
        return;
    }
    // One run empties the queue, so several packets may share a single scheduling.
    softint_schedule(q->softint);
}

// Output.
int ifq_enqueue2(ifnet* ifp, if_send_queue* q, mbuf* m)
{
    if_send_queue* target = q ? q : &ifp->if_snd;
    bool full;
    {
        // A given queue is the caller's, with network interrupts already blocked.
        spl_guard quiet(IPL_NET);
        if (q == nullptr && target->ifq_lock)
            mutex_spin_enter(target->ifq_lock);
        full = ifq_is_full(target);
        if (full)
            target->ifq_drops++;
        else
            ifq_put(target, m);
        if (q == nullptr && target->ifq_lock)
            mutex_spin_exit(target->ifq_lock);
    }
    if (full) {
        if_statinc(ifp, if_oerrors);
        // The packet is consumed on failure too, so a caller that gets ENOBUFS must not free or
        // resend it.
        m_freem(m);
        return ENOBUFS;
    }
    return 0;
}

void if_start_lock(ifnet* ifp)
{
    if (ifp->if_start == nullptr)
        return;
    spl_guard quiet(IPL_VM);
    // While the driver is marked busy the packet just stays queued.
    if (!(ifp->if_flags & IFF_OACTIVE))
        ifp->if_start(ifp);
}

int ifq_enqueue(ifnet* ifp, mbuf* m)
{
    // Length and flags are read now because, once queued, the packet may be sent and freed at any
    // moment.
    const uint64_t length = m->pkthdr.len;
    const bool multicast = m->flags & MF_MCAST;
    // A full queue returns here, so dropped packets add nothing to the output bytes or multicasts.
    TRY(ifq_enqueue2(ifp, nullptr, m));
    if_statadd(ifp, if_obytes, length);
    if (multicast)
        if_statinc(ifp, if_omcasts);
    if_start_lock(ifp);
    return 0;
}

int if_transmit_lock(ifnet* ifp, mbuf* m)
{
    if (ifp->if_transmit)
        return ifp->if_transmit(ifp, m);
    return ifq_enqueue(ifp, m);
}

static void deferred_start_softint(void* arg)
{
    auto* ifp = static_cast<ifnet*>(arg);
    // Gives the function the same interrupt level that if_start_lock() gives a start routine.
    spl_guard quiet(IPL_VM);
    ifp->if_deferred_start->function(ifp);
}

static void deferred_start_common(ifnet* ifp)
{
    if (ifp->if_start && !(ifp->if_flags & IFF_OACTIVE))
        ifp->if_start(ifp);
}

void if_deferred_start_init(ifnet* ifp, void (*function)(ifnet*))
{
    auto* deferred = kmem_new<if_deferred_start>();
    deferred->function = function ? function : deferred_start_common;
    deferred->softint = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, deferred_start_softint, ifp);
    if (deferred->softint == nullptr)
        panic("%s: no soft interrupt for deferred start", ifp->if_xname);
    // Set only once the soft interrupt exists, because if_schedule_deferred_start() takes a
    // non-null pointer as ready to schedule.
    ifp->if_deferred_start = deferred;
}

void if_schedule_deferred_start(ifnet* ifp)
{
    if (ifp->if_deferred_start)
        softint_schedule(ifp->if_deferred_start->softint);
    else
        if_start_lock(ifp);
}

void if_deferred_start_destroy(ifnet* ifp)
{
    // An interface that never had a deferred start, or has already lost it, is left alone.
    if (auto* deferred = std::exchange(ifp->if_deferred_start, nullptr)) {
        softint_disestablish(deferred->softint);
        kmem_delete(deferred);
    }
}
