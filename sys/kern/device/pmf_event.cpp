// The power event bus, the input and display classes that watch for idleness, and start-up.
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/device/pmf_private.h"
#include "kern/log/printf.h"
#include "kern/sched/priority.h"
#include "kern/sync/mutex.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "libprop/proplib.h"

namespace {

// Queues power events, possibly raised in an interrupt, for a thread that calls the handlers, and
// raises an idle event of its own when input stops. Injection takes a pool entry and enqueues it;
// the worker then walks the handler list under pmf_event_lock. The idle callout is started by the
// first display, pushed back by input activity, stopped with the last display, and feeds its
// expiry into the same queue. pmf_init() must run first, as injection needs the pool and queue,
// and displays the callout.
struct event_handler {
    list_link<event_handler> link;
    pmf_event event;
    pmf_device_fn function;
    device_t dev;
    bool global;
};

// The queue links requests through item, from which the worker recovers the whole request with
// container_of.
struct event_work {
    work item;
    pmf_event event;
    device_t dev;
};

struct display {
    hlist_link<display> link;
    device_t dev;
};

} // namespace

static constexpr int INPUT_IDLE_SECONDS = 30;
static constexpr unsigned EVENT_POOL_LOW = 1, EVENT_POOL_HIGH = 8;

int pmf_debug_event, pmf_debug_suspend, pmf_debug_suspensor, pmf_debug_idle, pmf_debug_transition;
workqueue* pmf_suspend_workqueue;

static mutex pmf_event_lock; // held while handlers run, so that none is running after its deregistration
static list<event_handler, &event_handler::link> pmf_all_events;
static workqueue* pmf_event_workqueue;
static pool pmf_event_pool{};

static hlist<display, &display::link> all_displays; // changed at IPL_SOFTCLOCK
static callout global_idle_counter;

static prop_dictionary* pmf_platform;

bool pmf_event_register(device_t dev, pmf_event event, pmf_device_fn handler, bool global)
{
    // Allocated before the lock is taken, so the lock covers just the insertion.
    event_handler* record = kmem_new<event_handler>();
    *record = {{}, event, handler, dev, global};

    mutex_guard held(pmf_event_lock);
    pmf_all_events.push_back(record);
    return true;
}

void pmf_event_deregister(device_t dev, pmf_event event, pmf_device_fn handler, bool global)
{
    mutex_guard held(pmf_event_lock);
    // All four values must equal those registered. One call removes one record, so a handler
    // registered twice needs two calls; without a match nothing happens.
    event_handler* record = pmf_all_events.find([&](event_handler* h) {
        return h->dev == dev && h->event == event && h->function == handler && h->global == global;
    });
    if (record) {
        pmf_all_events.remove(record);
        kmem_delete(record);
    }
}

bool pmf_event_inject(device_t dev, pmf_event event)
{
    const char* name = dev ? device_xname(dev) : "<anonymous>";
    // An interrupt can't sleep for memory, so an exhausted pool drops the event and the caller
    // gets false.
    event_work* request = pool_get<event_work>(&pmf_event_pool, PR_NOWAIT);
    if (!request) {
        if (pmf_debug_event)
            printf("%s: PMF event %d dropped (no memory)\n", name, event);
        return false;
    }
    *request = {{}, event, dev};
    // From here the worker owns the request and may already have freed it, so the message below
    // uses the local name and event.
    workqueue_enqueue(pmf_event_workqueue, &request->item, nullptr);
    if (pmf_debug_event)
        printf("%s: PMF event %d injected\n", name, event);
    return true;
}

static void pmf_event_worker(work* item, void*)
{
    event_work* request = container_of(item, event_work, item);
    {
        mutex_guard held(pmf_event_lock);
        // The handler gets the device it registered with, not the event's: a global handler
        // registered with null gets null even for a real device's event. It must not register or
        // deregister handlers itself, because this thread holds the mutex both need.
        for (event_handler* handler : pmf_all_events)
            if (handler->event == request->event && (handler->global || handler->dev == request->dev))
                handler->function(handler->dev);
    }
    pool_put(&pmf_event_pool, request);
}

// Runs as a callout, which may not sleep, so it injects instead of calling handlers. Nothing
// rearms the timer here: one quiet spell gives one event until input returns.
static void input_idle(void*)
{
    if (pmf_debug_idle)
        printf("Input idle handler called\n");
    pmf_event_inject(nullptr, PMF_EVENT_INPUT_IDLE);
}

// Replaces a pending expiry, so the wait restarts in full; at hz = 100 that is 30 * 100 = 3000
// ticks.
static void restart_idle_timer() { callout_schedule(&global_idle_counter, INPUT_IDLE_SECONDS * hz); }

static void input_activity_handler(device_t, devactive)
{
    if (!all_displays.empty())
        restart_idle_timer();
}

bool pmf_class_input_register(device_t dev)
{
    device_pmf_class_register(dev, nullptr, nullptr, nullptr, [](device_t input) {
        device_active_deregister(input, input_activity_handler);
    });
    return device_active_register(dev, input_activity_handler);
}

static void deregister_display(device_t dev)
{
    // Declared before the guard and so destroyed after it: the interrupt level is lowered again
    // before the record is freed.
    const kmem_ptr<display> record(static_cast<display*>(device_pmf_class_private(dev)));
    spl_guard blocked(IPL_SOFTCLOCK);
    all_displays.remove(record.get());
    if (all_displays.empty())
        callout_stop(&global_idle_counter);
}

bool pmf_class_display_register(device_t dev)
{
    display* record = kmem_new<display>();
    record->dev = dev;
    device_pmf_class_register(dev, record, nullptr, nullptr, deregister_display);

    spl_guard blocked(IPL_SOFTCLOCK);
    // Tested before the insertion, so only the first display starts the countdown; a second one
    // leaves it running undisturbed.
    if (all_displays.empty())
        restart_idle_timer();
    all_displays.push_front(record);
    return true;
}

bool pmf_set_platform(const char* key, const char* value)
{
    if (!pmf_platform)
        pmf_platform = prop_dictionary_create();
    return prop_dictionary_set_string(pmf_platform, key, value);
}

const char* pmf_get_platform(const char* key)
{
    const char* value;
    return prop_dictionary_get_string(pmf_platform, key, &value) ? value : nullptr;
}

void pmf_init()
{
    // IPL_HIGH lets the pool's own lock hold off interrupts that might inject an event in the
    // middle of a pool operation.
    pool_init(&pmf_event_pool, sizeof(event_work), 0, 0, 0, "pewpl", nullptr, IPL_HIGH);
    pool_setlowat(&pmf_event_pool, EVENT_POOL_LOW);
    pool_sethiwat(&pmf_event_pool, EVENT_POOL_HIGH);

    if (workqueue_create(&pmf_event_workqueue, "pmfevent", pmf_event_worker, nullptr, PRI_NONE, IPL_VM, 0))
        panic("couldn't create pmfevent workqueue");
    if (workqueue_create(&pmf_suspend_workqueue, "pmfsuspend", pmf_suspend_worker, nullptr, PRI_NONE, IPL_VM,
                         0))
        panic("couldn't create pmfsuspend workqueue");

    // The function is fixed once here, so restart_idle_timer() has to supply only the delay.
    callout_init(&global_idle_counter, 0);
    callout_setfunc(&global_idle_counter, input_idle, nullptr);
}

SYSCTL_SETUP(sysctl_pmf_setup)
{
    static constexpr struct {
        const char* name;
        int* level;
    } nodes[] = {
        {"event", &pmf_debug_event},           {"suspend", &pmf_debug_suspend},
        {"suspensor", &pmf_debug_suspensor},   {"idle", &pmf_debug_idle},
        {"transition", &pmf_debug_transition},
    };

    const auto debug = sysctl_dir(log, {CTL_KERN}).node("pmf", "pmf controls").node("debug", "debug levels");
    // Each entry becomes a writable integer: setting kern.pmf.debug.event to 1 makes
    // pmf_event_inject() print what it queues or drops.
    for (const auto& node : nodes)
        debug.value(node.name, node.name, node.level, {.flags = SYSCTL_F_READWRITE});
}
