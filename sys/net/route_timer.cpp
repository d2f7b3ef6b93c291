// Route timers. One callout a second walks every queue, oldest timer first, under softnet_lock.
#include "kern/alloc/kmem.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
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
    while (rttimer* timer = queue->rtq_head.first())
        rt_timer_fire(timer);
    timer_queues.remove(queue);
    kmem_free(queue, sizeof(*queue));
}

unsigned rt_timer_count(const rttimer_queue* queue) { return queue->rtq_count; }

int rt_timer_add(rtentry* rt, rt_timer_callback callback, rttimer_queue* queue)
{
    for (rttimer* timer : rt->rt_timers.removable())
        if (timer->rtt_queue == queue) {
            rt_timer_unlink(timer);
            rt_unref(rt);
            kmem_free(timer, sizeof(*timer));
        }
    auto* timer = static_cast<rttimer*>(kmem_zalloc(sizeof(rttimer), KM_NOSLEEP));
    if (!timer)
        return ENOBUFS;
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
