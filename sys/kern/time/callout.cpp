// A hierarchical timer wheel: four levels of 256 buckets, each 256 times coarser than the one below.
//
// Arming only appends to the due list, and the tick only splices buckets onto it. The soft interrupt then
// runs what has come due and files the rest by the distance that remains.
#include "kern/time/callout.h"

#include "arch/mips/spin.h"
#include "kern/debugger/ddb.h"
#include "kern/proc/lwp.h"
#include "kern/sched/cpu.h"
#include "kern/sched/softint.h"
#include "kern/time/time.h"

static constexpr uint32_t CALLOUT_MAGIC = 0x11deeba1;
static constexpr unsigned WHEEL_LEVELS = 4;
static constexpr unsigned WHEEL_BITS = 8;
static constexpr unsigned WHEEL_BUCKETS = 1 << WHEEL_BITS;

struct callout_cpu {
    unsigned ticks;
    callout_link due;
    const callout* active; // its function is running,
    lwp* runner;           // on this thread
    sleepq halters;
    evcnt late, waits;
    char late_name[12], waits_name[12];
    callout_link wheel[WHEEL_LEVELS][WHEEL_BUCKETS];
};

// Guards the state and every callout's links, time and flags.
static constinit mutex callout_lock = {.owner = MUTEX_BIT_SPIN, .ipl = IPL_SCHED};
static constinit callout_cpu callout_cpu0 = {};
static constexpr callout_cpu& cc = callout_cpu0;
static softint_handler* callout_sih;

static void ring_init(callout_link* head) { head->next = head->prev = head; }
static bool ring_empty(const callout_link* head) { return head->next == head; }
static callout* callout_of(callout_link* link) { return container_of(link, callout, link); }

// Puts the run of links from first to last at the end of a ring.
static void ring_append(callout_link* head, callout_link* first, callout_link* last)
{
    first->prev = head->prev;
    last->next = head;
    head->prev->next = first;
    head->prev = last;
}

static void ring_remove(callout_link* link)
{
    link->prev->next = link->next;
    link->next->prev = link->prev;
}

static callout_link* bucket_for(unsigned level, unsigned time)
{
    return &cc.wheel[level][(time >> level * WHEEL_BITS) % WHEEL_BUCKETS];
}

static int ticks_left(const callout* c) { return c->due_time - cc.ticks; }

static void file_in_wheel(callout* c)
{
    unsigned level = 0;
    for (unsigned span = (ticks_left(c) - 1) >> WHEEL_BITS; span != 0; span >>= WHEEL_BITS)
        level++;
    ring_append(bucket_for(level, c->due_time), &c->link, &c->link);
}

// The lock is released around the function, which may free the callout.
static void fire(callout* c)
{
    if (ticks_left(c) < 0)
        cc.late.count++;
    c->flags = (c->flags & ~CALLOUT_PENDING) | CALLOUT_FIRED | CALLOUT_INVOKING;
    const callout_func func = c->func;
    void* const arg = c->arg;

    cc.active = c;
    mutex_spin_exit(&callout_lock);
    func(arg);
    mutex_spin_enter(&callout_lock);
    cc.active = nullptr;

    while (lwp* l = cc.halters.first())
        sleepq_remove(&cc.halters, l);
}

static void callout_softclock(void*)
{
    spin_guard held(callout_lock);
    cc.runner = curlwp;
    while (!ring_empty(&cc.due)) {
        callout* c = callout_of(cc.due.next);
        ring_remove(&c->link);
        if (ticks_left(c) > 0)
            file_in_wheel(c);
        else
            fire(c);
    }
    cc.runner = nullptr;
}

void callout_hardclock()
{
    spin_guard_in_line held(callout_lock);
    cc.ticks++;

    // A level turns by one bucket whenever the one below has come full circle.
    for (unsigned level = 0; level < WHEEL_LEVELS; level++) {
        callout_link* bucket = bucket_for(level, cc.ticks);
        if (!ring_empty(bucket)) {
            ring_append(&cc.due, bucket->next, bucket->prev);
            ring_init(bucket);
        }
        if (bucket != cc.wheel[level])
            break;
    }
    if (!ring_empty(&cc.due))
        softint_schedule(callout_sih);
}

void callout_startup()
{
    ring_init(&cc.due);
    for (auto& level : cc.wheel) {
        for (callout_link& bucket : level)
            ring_init(&bucket);
    }
}

void callout_init_cpu(cpu_info* ci)
{
    callout_sih = softint_establish(SOFTINT_CLOCK | SOFTINT_MPSAFE, callout_softclock, nullptr);
    if (!callout_sih)
        panic("callout_init_cpu (2)");

    snprintf(cc.late_name, sizeof(cc.late_name), "late/%u", cpu_index(ci));
    snprintf(cc.waits_name, sizeof(cc.waits_name), "wait/%u", cpu_index(ci));
    evcnt_attach_dynamic(&cc.late, EVCNT_TYPE_MISC, nullptr, "callout", cc.late_name);
    evcnt_attach_dynamic(&cc.waits, EVCNT_TYPE_MISC, nullptr, "callout", cc.waits_name);
}

void callout_init(callout* c, uint32_t flags)
{
    *c = {.flags = (flags & CALLOUT_MPSAFE) ? flags : flags | CALLOUT_BOUND, .magic = CALLOUT_MAGIC};
}

void callout_destroy(callout* c)
{
    KASSERT(!(c->flags & CALLOUT_PENDING));
    c->magic = 0;
}

void callout_setfunc(callout* c, callout_func func, void* arg)
{
    spin_guard held(callout_lock);
    c->func = func;
    c->arg = arg;
}

// A callout that is only put off stays where it is, and is filed anew when its bucket comes up.
static void arm(callout* c, int ticks)
{
    KASSERT(c->magic == CALLOUT_MAGIC);
    // Re-armed from its own function for now, it would run again in the same pass of the soft clock, and
    // for ever if it keeps doing so: it waits for the next tick instead.
    if (ticks <= 0 && cc.active == c)
        ticks = 1;
    const bool pending = c->flags & CALLOUT_PENDING;
    const bool stays = pending && ticks >= ticks_left(c);

    c->due_time = cc.ticks + ticks;
    c->flags = (c->flags & ~(CALLOUT_FIRED | CALLOUT_INVOKING)) | CALLOUT_PENDING;
    if (stays)
        return;
    if (pending)
        ring_remove(&c->link);
    ring_append(&cc.due, &c->link, &c->link);
}

void callout_schedule(callout* c, int ticks)
{
    spin_guard held(callout_lock);
    arm(c, ticks);
}

void callout_reset(callout* c, int ticks, callout_func func, void* arg)
{
    spin_guard held(callout_lock);
    c->func = func;
    c->arg = arg;
    arm(c, ticks);
}

static void disarm(callout* c)
{
    if (c->flags & CALLOUT_PENDING)
        ring_remove(&c->link);
    c->flags &= ~(CALLOUT_PENDING | CALLOUT_FIRED);
}

bool callout_stop(callout* c)
{
    spin_guard held(callout_lock);
    const bool fired = callout_expired(c);
    disarm(c);
    return fired;
}

static bool runs_on_another_thread(const callout* c) { return cc.active == c && cc.runner != curlwp; }

// The function has blocked, perhaps on the interlock; and when it goes on it may arm the callout again.
static void callout_wait(callout* c, mutex* interlock)
{
    if (interlock)
        mutex_exit(interlock);

    mutex_spin_enter(&callout_lock);
    for (disarm(c); runs_on_another_thread(c); disarm(c)) {
        cc.waits.count++;
        curlwp->kernel_pri_boost = true;
        sleepq_enter(curlwp, &callout_lock);
        sleepq_enqueue(&cc.halters, &cc, "callout", &sleep_syncobj, false);
        sleepq_block(0, false, &sleep_syncobj);
        mutex_spin_enter(&callout_lock);
    }
    mutex_spin_exit(&callout_lock);

    if (interlock)
        mutex_enter(interlock);
}

bool callout_halt(callout* c, mutex* interlock)
{
    {
        spin_guard held(callout_lock);
        disarm(c);
        if (likely(!runs_on_another_thread(c)))
            return false;
    }
    callout_wait(c, interlock);
    return true;
}

bool callout_pending(const callout* c) { return c->flags & CALLOUT_PENDING; }
bool callout_expired(const callout* c) { return c->flags & CALLOUT_FIRED; }
bool callout_active(const callout* c) { return c->flags & (CALLOUT_PENDING | CALLOUT_FIRED); }
bool callout_invoking(const callout* c) { return c->flags & CALLOUT_INVOKING; }

void callout_ack(callout* c)
{
    spin_guard held(callout_lock);
    c->flags &= ~CALLOUT_INVOKING;
}

static void db_show_bucket(callout_link* head, int number, print_function print)
{
    for (callout_link* link = head->next; link != head; link = link->next) {
        const callout* c = callout_of(link);
        db_expr_t offset;
        const char* name = db_symbol_name(reinterpret_cast<db_addr_t>(c->func), DB_STGY_ANY, &offset);
        print("%9d %2d/%-4d %16lx  %s\n", ticks_left(c), number >> WHEEL_BITS, number, c->arg,
              name ? name : "?");
    }
}

void db_show_callout(print_function print)
{
    print("hardclock_ticks now: %d\n", getticks());
    print("    ticks  wheel               arg  func\n");
    db_show_bucket(&cc.due, -int(WHEEL_BUCKETS), print);
    for (unsigned number = 0; number < WHEEL_LEVELS * WHEEL_BUCKETS; number++)
        db_show_bucket(&cc.wheel[number / WHEEL_BUCKETS][number % WHEEL_BUCKETS], number, print);
}
