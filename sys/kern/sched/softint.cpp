// Each level has a thread whose stack the processor code borrows to run the handlers, without a full switch.
// Only when a handler blocks does it become a thread like any other, and the interrupted one runs on.
//
// The queues are touched only at IPL_HIGH.
#include "kern/sched/softint.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sched/internal.h"
#include "kern/sched/kthread.h"
#include "kern/sync/ipi.h"

// Keeps a queue of deferred handlers for each level and runs them on that level's own thread.
// softint_init() must come first, as it makes the table and the threads; softint_establish() then
// claims a slot, softint_schedule() queues it and triggers the level if it is not active yet, and
// softint_dispatch() drains the queue. The pending flag and the level's running pointer together
// tell softint_disestablish() when the slot can be given back.
static constexpr unsigned SOFTINT_PENDING = 0x1000;
static constexpr size_t softint_max = 1343;

struct softint_handler {
    list_link<softint_handler> link;
    void (*function)(void*); // null in a free slot
    void* arg;
    // The level in the low byte, the caller's options above it, and SOFTINT_PENDING for as long as
    // the handler is on its level's queue.
    unsigned flags;
    unsigned ipi_id;
};

struct softint_level {
    list<softint_handler, &softint_handler::link> pending;
    const softint_handler* running;
    bool active; // triggered or running
    uintptr_t cookie;
    evcnt dispatches, blocks;
    char dispatches_name[8], blocks_name[14];
};

int softint_timing;

static softint_level softint_levels[SOFTINT_COUNT]{};
static mutex softint_lock; // guards the allocation of slots
static softint_handler* softint_table;

static softint_level& level_of(const softint_handler* handler)
{
    return softint_levels[handler->flags & SOFTINT_LEVEL_MASK];
}

// The thread is made for its stack and its lwp; work enters through softint_dispatch(), so
// arriving here is an error.
static void softint_thread(void*) { panic("softint_thread"); }

static void softint_init_isr(cpu_info* ci, unsigned number, const char* name, int priority)
{
    softint_level& level = softint_levels[number];
    lwp* thread;
    if (const int error = kthread_create(priority, KTHREAD_IDLE | KTHREAD_MPSAFE | KTHREAD_INTR, ci,
                                         softint_thread, &level, &thread, "soft%s/%u", name, cpu_index(ci)))
        panic("softint_init_isr: error %d", error);

    snprintf(level.dispatches_name, sizeof(level.dispatches_name), "%s/%u", name, cpu_index(ci));
    snprintf(level.blocks_name, sizeof(level.blocks_name), "%s block/%u", name, cpu_index(ci));
    evcnt_attach_dynamic(&level.dispatches, EVCNT_TYPE_MISC, nullptr, "softint", level.dispatches_name);
    evcnt_attach_dynamic(&level.blocks, EVCNT_TYPE_MISC, nullptr, "softint", level.blocks_name);
    // softint_dispatch() and softint_block() find their level through this pointer.
    thread->private_data = &level;
    softint_init_md(thread, number, &level.cookie);
}

void softint_init(cpu_info* ci)
{
    mutex_init(&softint_lock, MUTEX_DEFAULT, IPL_NONE);
    softint_table = kmem_new_array<softint_handler>(softint_max, KM_NOSLEEP);
    if (!softint_table)
        panic("softint_init_cpu: cannot allocate memory");

    softint_init_isr(ci, SOFTINT_NET, "net", PRI_SOFTNET);
    softint_init_isr(ci, SOFTINT_BIO, "bio", PRI_SOFTBIO);
    softint_init_isr(ci, SOFTINT_CLOCK, "clk", PRI_SOFTCLOCK);
    softint_init_isr(ci, SOFTINT_SERIAL, "ser", PRI_SOFTSERIAL);
}

static softint_handler* free_slot()
{
    for (size_t i = 0; i < softint_max; i++) {
        if (!softint_table[i].function)
            return &softint_table[i];
    }
    printf("WARNING: softint_establish: table full, increase softint_bytes\n");
    return nullptr;
}

softint_handler* softint_establish(unsigned flags, void (*function)(void*), void* arg)
{
    KASSERT((flags & SOFTINT_LEVEL_MASK) < SOFTINT_COUNT);
    mutex_guard held(softint_lock);
    softint_handler* handler = free_slot();
    if (!handler)
        return nullptr;

    unsigned ipi_id = 0;
    if (flags & SOFTINT_REMOTE) {
        ipi_id = ipi_register([](void* h) { softint_schedule(static_cast<softint_handler*>(h)); }, handler);
        // The slot has not been written yet, so its function is still null and there is nothing to
        // undo.
        if (ipi_id == 0)
            return nullptr;
    }
    *handler = {.function = function, .arg = arg, .flags = flags, .ipi_id = ipi_id};
    return handler;
}

static bool in_use(const softint_handler* handler)
{
    // run_handlers() moves a handler from pending to running with interrupts blocked. Without the
    // same block here, the test could fall between the two and take a busy handler for an idle
    // one.
    spl_guard raised(IPL_HIGH);
    return (handler->flags & SOFTINT_PENDING) || level_of(handler).running == handler;
}

void softint_disestablish(softint_handler* handler)
{
    // This goes first, so that no request from another processor can queue the handler again after
    // the wait below.
    if (handler->ipi_id != 0)
        ipi_unregister(handler->ipi_id);

    // That a thread runs at all means that the level is idle or that one of its handlers has blocked.
    while (in_use(handler))
        kpause("softdis", false, 1, nullptr);

    mutex_guard held(softint_lock);
    handler->function = nullptr;
}

void softint_schedule(softint_handler* handler)
{
    if (handler->flags & SOFTINT_PENDING)
        return;

    spl_guard raised(IPL_HIGH);
    // Tested again because an interrupt may have queued the handler since the quick look above,
    // and it must not be on the list twice.
    if (handler->flags & SOFTINT_PENDING)
        return;
    handler->flags |= SOFTINT_PENDING;
    softint_level& level = level_of(handler);
    level.pending.push_back(handler);
    // Only the first handler triggers the level. If A and B are scheduled before the dispatch,
    // there is one trigger, one pass runs both, and dispatches rises by 1.
    if (!std::exchange(level.active, true))
        softint_trigger(level.cookie);
}

void softint_schedule_cpu(softint_handler* handler, cpu_info*) { softint_schedule(handler); }

static void run_handlers(softint_level* level, int ipl)
{
    while (softint_handler* handler = level->pending.pop_front()) {
        // Cleared before the call, so that a handler scheduled again while it runs is queued for
        // another run instead of being ignored.
        handler->flags &= ~SOFTINT_PENDING;
        level->running = handler;
        splx(ipl);
        handler->function(handler->arg);
        splhigh();
    }
    // Interrupts have stayed blocked since the queue was found empty. A handler queued between
    // that test and the clearing of active would get no trigger and be left waiting.
    level->running = nullptr;
    level->active = false;
    level->dispatches.count++;
    cpu_count(CPU_COUNT_SOFTINTS, 1);
}

void softint_dispatch(lwp* pinned, int ipl)
{
    lwp* const l = curlwp;
    // mi_switch() takes this pointer when a handler blocks, so finding it null afterwards means
    // that the interrupted thread has already gone on.
    l->switch_to = pinned;
    l->state = LWP_ONCPU;
    l->private_flags |= LPF_RUNNING;
    if (unlikely(softint_timing)) {
        binuptime(&l->switch_time);
        l->private_flags |= LPF_TIME_INTR;
    }

    run_handlers(static_cast<softint_level*>(l->private_data), ipl);

    // The thread's own flag is tested, not softint_timing, which may have changed since the start;
    // mi_switch() goes by the flag too.
    if (unlikely(l->private_flags & LPF_TIME_INTR)) {
        bintime now;
        binuptime(&now);
        updatertime(l, &now);
        l->switch_time = now;
        l->private_flags &= ~LPF_TIME_INTR;
    }

    // Any state but LWP_ONCPU keeps the mi_switch() below from putting the thread back on a run
    // queue.
    l->state = LWP_LARVAL;
    if (likely(l->switch_to)) {
        l->switch_to = nullptr;
        l->private_flags &= ~LPF_RUNNING;
        return;
    }

    // A handler blocked and the interrupted thread has long moved on. The next dispatch starts afresh.
    lwp_lock(l);
    // mi_switch() expects both the thread's lock and the run-queue lock.
    spc_lock(l->cpu);
    mi_switch(l);
    panic("softint_dispatch: resumed");
}

// Counts at most once in a dispatch, since mi_switch() clears switch_to as it calls this.
void softint_block(lwp* l) { static_cast<softint_level*>(l->private_data)->blocks.count++; }
