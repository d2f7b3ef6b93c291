// Route timers, and the learned routes they take away. One callout a second walks every queue, oldest timer
// first, under softnet_lock.
#include "kern/alloc/kmem.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "net/if.h"
#include "net/route.h"

static list<rttimer_queue, &rttimer_queue::rtq_link> timer_queues;
static callout timer_callout;
static bool timer_callout_ready;

static void rt_timer_unlink(rttimer* timer)
{
    rttimer_queue* queue = timer->rtt_queue;
    queue->rtq_head.remove(timer);
    queue->rtq_count--;
    timer->rtt_rt->rt_timers.remove(timer);
}

// The callback may delete the route; the timer's reference keeps it until the callback is done.
static void rt_timer_fire(rttimer* timer)
{
    rtentry* rt = timer->rtt_rt;
    rt_timer_unlink(timer);
    timer->rtt_func(rt, timer);
    rt_unref(rt);
    kmem_free(timer, sizeof(*timer));
}

static void rt_timer_tick(void*)
{
    mutex_enter(softnet_lock);
    const uint64_t now = time_uptime;
    for (rttimer_queue* queue : timer_queues)
        while (rttimer* timer = queue->rtq_head.first()) {
            if (timer->rtt_time + queue->rtq_timeout > now)
                break;
            rt_timer_fire(timer);
        }
    callout_schedule(&timer_callout, hz);
    mutex_exit(softnet_lock);
}

rttimer_queue* rt_timer_queue_create(unsigned timeout)
{
    auto* queue = static_cast<rttimer_queue*>(kmem_zalloc(sizeof(rttimer_queue), KM_SLEEP));
    queue->rtq_timeout = timeout;
    timer_queues.push_back(queue);
    if (!timer_callout_ready) {
        timer_callout_ready = true;
        callout_init(&timer_callout, CALLOUT_MPSAFE);
        callout_reset(&timer_callout, hz, rt_timer_tick, nullptr);
    }
    return queue;
}

void rt_timer_queue_change(rttimer_queue* queue, unsigned timeout) { queue->rtq_timeout = timeout; }

void rt_timer_queue_destroy(rttimer_queue* queue)
{
    KASSERT(mutex_owned(softnet_lock));
    while (rttimer* timer = queue->rtq_head.first())
        rt_timer_fire(timer);
    timer_queues.remove(queue);
    kmem_free(queue, sizeof(*queue));
}

rttimer_queue* rt_timer_queue_retime(rttimer_queue* queue, unsigned timeout)
{
    KASSERT(mutex_owned(softnet_lock));
    if (!timeout) {
        if (queue)
            rt_timer_queue_destroy(queue);
        return nullptr;
    }
    if (!queue)
        return rt_timer_queue_create(timeout);
    rt_timer_queue_change(queue, timeout);
    return queue;
}

unsigned rt_timer_count(const rttimer_queue* queue) { return queue->rtq_count; }

int rt_timer_add(rtentry* rt, rt_timer_callback callback, rttimer_queue* queue)
{
    KASSERT(mutex_owned(softnet_lock));
    // Made before the old one goes: without memory the route keeps the timer it had.
    auto* timer = static_cast<rttimer*>(kmem_zalloc(sizeof(rttimer), KM_NOSLEEP));
    if (!timer)
        return ENOBUFS;
    for (rttimer* old : rt->rt_timers.removable())
        if (old->rtt_queue == queue) {
            rt_timer_unlink(old);
            rt_unref(rt);
            kmem_free(old, sizeof(*old));
        }
    timer->rtt_queue = queue;
    timer->rtt_rt = rt;
    timer->rtt_func = callback;
    timer->rtt_time = time_uptime;
    rt_ref(rt);
    queue->rtq_head.push_back(timer);
    queue->rtq_count++;
    rt->rt_timers.push_back(timer);
    return 0;
}

void rt_timer_remove_all(rtentry* rt)
{
    // The caller holds a reference besides the timers'.
    while (rttimer* timer = rt->rt_timers.first()) {
        rt_timer_unlink(timer);
        rt_unref(rt);
        kmem_free(timer, sizeof(*timer));
    }
}

rtentry* rt_clone_host(const sockaddr* destination, bool* cloned)
{
    if (cloned)
        *cloned = false;
    rtentry* rt = rtalloc1(destination, 1);
    if (!rt || rt->rt_flags & RTF_HOST)
        return rt;
    // Nothing goes where the covering route rejects or discards: there is no path to learn of, and a clone
    // would let packets through.
    if (rt->rt_flags & RTF_BLACKHOLE || rt_check_reject_route(rt, nullptr) != 0) {
        rt_unref(rt);
        return nullptr;
    }
    // A destination on a connected network is reached directly: its clone names no router.
    rtentry* clone = nullptr;
    const int error = rtrequest(RTM_ADD, destination, rt->rt_gateway, nullptr,
                                (rt->rt_flags & RTF_GATEWAY) | RTF_HOST | RTF_DYNAMIC, &clone);
    if (error || !clone) {
        rt_unref(rt);
        return nullptr;
    }
    clone->rt_rmx = rt->rt_rmx;
    rt_newmsg_dynamic(RTM_ADD, clone);
    rt_unref(rt);
    if (cloned)
        *cloned = true;
    return clone;
}

void rt_delete_dynamic(rtentry* rt)
{
    rtentry* removed = nullptr;
    if (rtrequest(RTM_DELETE, rt_getkey(rt), rt->rt_gateway, rt_mask(rt), rt->rt_flags, &removed) == 0 &&
        removed) {
        rt_newmsg_dynamic(RTM_DELETE, removed);
        rt_unref(removed);
    }
}

bool rt_learn_mtu(const sockaddr* destination, uint32_t mtu, rttimer_queue* queue, mutex* queue_lock)
{
    bool cloned;
    rtentry* rt = rt_clone_host(destination, &cloned);
    if (!rt)
        return false;
    if (queue_lock)
        mutex_enter(queue_lock);
    // Without a timer the MTU would be kept for good: it is not taken then, and a clone made for it, which
    // nothing would take away, goes again.
    const int armed = rt_timer_add(rt, rt_mtu_timeout, queue);
    if (queue_lock)
        mutex_exit(queue_lock);
    if (armed != 0 && cloned)
        rt_delete_dynamic(rt);
    const bool lowered = armed == 0 && rt->rt_flags & RTF_HOST && !(rt->rt_rmx.rmx_locks & RTV_MTU) &&
                         (rt->rt_rmx.rmx_mtu == 0 || rt->rt_rmx.rmx_mtu > mtu) && mtu < rt->rt_ifp->if_mtu;
    if (lowered)
        rt->rt_rmx.rmx_mtu = mtu;
    rt_unref(rt);
    return lowered;
}

void rt_mtu_timeout(rtentry* rt, rttimer*)
{
    if ((rt->rt_flags & (RTF_DYNAMIC | RTF_HOST)) == (RTF_DYNAMIC | RTF_HOST))
        rt_delete_dynamic(rt);
    else if (!(rt->rt_rmx.rmx_locks & RTV_MTU) && rt->rt_rmx.rmx_mtu) {
        // The route stays: its users look it up again and take the larger MTU.
        rt->rt_rmx.rmx_mtu = 0;
        rtcache_generation++;
    }
}

void rt_learn_redirect(const sockaddr* destination, const sockaddr* gateway, const sockaddr* source,
                       rttimer_queue* queue, mutex* queue_lock, rt_timer_callback expire, bool dynamic_only)
{
    rtentry* rt = nullptr;
    rtredirect(destination, gateway, nullptr, RTF_GATEWAY | RTF_HOST, source, &rt);
    if (!rt)
        return;
    const bool dynamic = rt->rt_flags & RTF_DYNAMIC;
    int armed = 0;
    if (queue && (dynamic || !dynamic_only)) {
        if (queue_lock)
            mutex_enter(queue_lock);
        armed = rt_timer_add(rt, expire, queue);
        if (queue_lock)
            mutex_exit(queue_lock);
    }
    // A route made by the redirect would stay for good; one that had a timer before keeps it.
    if (armed != 0 && dynamic && rt->rt_timers.empty())
        rt_delete_dynamic(rt);
    rt_unref(rt);
}
