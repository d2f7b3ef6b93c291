// Deferred protocol input: per-processor lists of packets, drained by a work queue's thread on the same
// processor. A list is touched only on its own processor: by the input path with preemption off, and by the
// worker at the soft-network level, which keeps that path out while it unlinks.
#include "net/wqinput.h"

#include "abi/syslog.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/sched/workqueue.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/xcall.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

// Moves packets from a protocol's input path to a worker on the same processor. wqinput_input()
// wraps the packet in a pool item, appends it to the current processor's list and schedules that
// list's work unless a run is already pending. wqinput_work() then unlinks the items in arrival
// order and calls the protocol's function, to which the packet is left; the item goes back to the
// pool. Drops are counted per processor and summed by a cross call when the sysctl node or a
// caller asks.
constexpr size_t WQINPUT_NAME_SIZE = 32;

namespace {

struct wqinput_item {
    mbuf* m;
    int offset;
    int protocol;
    wqinput_item* next;
};

// head and tail are either both null or both set, and length counts the linked items. queued keeps
// wk from being enqueued a second time before its run has begun, which a work queue does not
// allow.
struct wqinput_list {
    wqinput_item* head;
    wqinput_item* tail;
    uint32_t length;
    uint64_t dropped;
    work wk;
    bool queued; // wk is on the work queue
};

} // namespace

struct wqinput {
    workqueue* wq;
    pool items;
    percpu* lists; // wqinput_list*
    wqinput_input_fn input;
    char name[WQINPUT_NAME_SIZE];
};

// The per-processor slot holds just a pointer to a list allocated on its own, so the address of
// the list, and of the wk the work queue links, does not depend on where the slot lies.
static void list_ctor(void* copy, void*, cpu_info*)
{
    *static_cast<wqinput_list**>(copy) =
        static_cast<wqinput_list*>(kmem_zalloc(sizeof(wqinput_list), KM_SLEEP));
}

static void wqinput_work(work* wk, void* argument)
{
    auto* wqi = static_cast<wqinput*>(argument);
    spl_guard level(IPL_SOFTNET);
    auto* list = *static_cast<wqinput_list**>(percpu_getref(wqi->lists));
    (void)wk;
    // Cleared first: what arrives while the list drains schedules a run of its own.
    list->queued = false;
    while (wqinput_item* item = list->head) {
        list->head = item->next;
        // wqinput_input() tests tail to choose between appending and starting a new list, so a
        // tail left set here would link the next packet to a freed item.
        if (!list->head)
            list->tail = nullptr;
        list->length--;
        {
            // Taken per packet rather than around the whole drain, so that others waiting for the
            // lock can get in between two packets.
            mutex_guard net(softnet_lock);
            wqi->input(item->m, item->offset, item->protocol);
        }
        pool_put(&wqi->items, item);
    }
    percpu_putref(wqi->lists);
}

static void sum_drops(void* copy, void* argument, cpu_info*)
{
    *static_cast<uint64_t*>(argument) += (*static_cast<wqinput_list**>(copy))->dropped;
}

uint64_t wqinput_drops(const wqinput* wqi)
{
    uint64_t total = 0;
    // Each counter is read on its own processor. The sum is no snapshot, since a list may drop
    // more packets while others are being visited.
    percpu_foreach_xcall(wqi->lists, XC_HIGHPRI | xc_encode_ipl(IPL_SOFTNET), sum_drops, &total);
    return total;
}

void wqinput_limit_items(wqinput* wqi, unsigned items) { pool_sethardlimit(&wqi->items, items, nullptr, 0); }

static int sysctl_wqinput_drops(const sysctl_request& rq)
{
    if (rq.newp)
        return EPERM;
    uint64_t total = wqinput_drops(static_cast<const wqinput*>(rq.node->sysctl_data));
    return sysctl_exchange(rq, &total);
}

static void wqinput_sysctl_setup(wqinput* wqi, const char* name)
{
    const auto root = sysctl_dir(nullptr, {CTL_NET}).node("wqinput", "workqueue-based pr_input controls");
    const auto protocol = root.node(name, "Protocol controls for workqueue-based pr_input");
    const auto inputq = protocol.node("inputq", "wqinput input queue controls");
    const auto drops = inputq.leaf(SYSCTL_TYPE_QUAD, "drops", "Total packets dropped due to full input queue",
                                   wqi, 0, {SYSCTL_OP_CREATE, SYSCTL_F_READONLY, sysctl_wqinput_drops});
    // A failure is logged and nothing more: the queue works without its nodes.
    if (root.error() || protocol.error() || inputq.error() || drops.error())
        log(LOG_ERR, "%s: could not create a sysctl node for %s\n", "wqinput_sysctl_setup", name);
}

wqinput* wqinput_create(const char* name, wqinput_input_fn input)
{
    auto* wqi = static_cast<wqinput*>(kmem_zalloc(sizeof(wqinput), KM_SLEEP));
    // The suffix takes 8 characters and the terminator one, so 23 characters of the protocol's
    // name fit; snprintf cuts the result of a longer one.
    snprintf(wqi->name, sizeof wqi->name, "%s_wqinput", name);
    if (const int error = workqueue_create(&wqi->wq, wqi->name, wqinput_work, wqi, PRI_SOFTNET, IPL_SOFTNET,
                                           WQ_MPSAFE | WQ_PERCPU);
        error != 0)
        panic("%s: workqueue_create failed (%d)\n", "wqinput_create", error);
    pool_init(&wqi->items, sizeof(wqinput_item), 0, 0, 0, name, nullptr, IPL_SOFTNET);
    wqi->lists = percpu_create(sizeof(wqinput_list*), list_ctor, nullptr, nullptr);
    wqi->input = input;
    wqinput_sysctl_setup(wqi, name);
    return wqi;
}

void wqinput_input(wqinput* wqi, mbuf* m, int offset, int protocol)
{
    auto* list = *static_cast<wqinput_list**>(percpu_getref(wqi->lists));
    // With 256 packets queued the next one is dropped without asking the pool. An exhausted pool
    // gives null too, so both cases share the path below.
    wqinput_item* item =
        list->length < WQINPUT_LIST_MAXLEN ? pool_get<wqinput_item>(&wqi->items, PR_NOWAIT) : nullptr;
    if (!item) {
        list->dropped++;
        percpu_putref(wqi->lists);
        m_freem(m);
        return;
    }
    *item = {.m = m, .offset = offset, .protocol = protocol, .next = nullptr};
    {
        spl_guard level(IPL_SOFTNET);
        if (list->tail)
            list->tail->next = item;
        else
            list->head = item;
        list->tail = item;
        list->length++;
        if (!list->queued) {
            list->queued = true;
            // A null processor means the current one, so the thread that runs the work finds this
            // same list.
            workqueue_enqueue(wqi->wq, &list->wk, nullptr);
        }
    }
    percpu_putref(wqi->lists);
}

unsigned wqinput_queued(const wqinput* wqi)
{
    auto* list = *static_cast<wqinput_list**>(percpu_getref(wqi->lists));
    const unsigned length = list->length;
    percpu_putref(wqi->lists);
    return length;
}
