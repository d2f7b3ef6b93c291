#include "kern/sync/turnstile.h"

#include "kern/alloc/pool.h"
#include "kern/proc/lwp.h"
#include "kern/sched/internal.h"

static constexpr unsigned TURNSTILE_CHAINS = 128;
static constexpr unsigned TURNSTILE_SHIFT = 6;

struct turnstile_chain {
    mutex lock; // also the lock of every thread blocked on one of these turnstiles
    hlist<turnstile, &turnstile::chain_link> turnstiles;
};

static turnstile_chain turnstile_chains[TURNSTILE_CHAINS]{};

constinit pool turnstile_pool = {};
constinit turnstile turnstile0 = {};

static turnstile_chain& chain_of(wchan_t object)
{
    return turnstile_chains[(reinterpret_cast<uintptr_t>(object) >> TURNSTILE_SHIFT) % TURNSTILE_CHAINS];
}

void turnstile_init()
{
    for (turnstile_chain& chain : turnstile_chains)
        mutex_init(&chain.lock, MUTEX_DEFAULT, IPL_SCHED);
    pool_init(&turnstile_pool, sizeof(turnstile), 0, 0, 0, "tstile", nullptr, IPL_NONE);
}

void turnstile_ctor(turnstile* ts) { *ts = {}; }

turnstile* turnstile_lookup(wchan_t object)
{
    turnstile_chain& chain = chain_of(object);
    mutex_spin_enter(&chain.lock);
    return chain.turnstiles.find([=](turnstile* ts) { return ts->object == object; });
}

void turnstile_exit(wchan_t object) { mutex_spin_exit(&chain_of(object).lock); }

// Lends a blocked thread's priority to the owner of its lock, and on to whoever that one waits for. A cycle
// ends the walk too, for by then every thread in it has the priority.
static void lend_priority(lwp* blocked)
{
    const int priority = effective_priority(blocked);

    for (lwp* l = blocked; l->wchan;) {
        lwp* const owner = l->sleep_obj->owner(l->wchan);
        if (!owner || effective_priority(owner) >= priority)
            return;

        lwp_guard held(owner);
        turnstile* const ts = l->own_turnstile;
        if (!ts->inheritor) {
            ts->inheritor = owner;
            ts->next_lender = std::exchange(owner->lenders, ts);
        }
        ts->lent_priority = priority;
        owner->sleep_obj->lendpri(owner, priority);
        l = owner;
    }
}

// Ends the loan made through ts; the inheritor keeps what other turnstiles lend it.
static void take_back_priority(turnstile* ts)
{
    lwp* const l = std::exchange(ts->inheritor, nullptr);
    lwp_guard held(l);

    int priority = PRI_NONE;
    for (turnstile** link = &l->lenders; *link;) {
        if (*link == ts) {
            *link = ts->next_lender;
        } else {
            priority = max(priority, (*link)->lent_priority);
            link = &(*link)->next_lender;
        }
    }
    l->sleep_obj->lendpri(l, priority);
}

void turnstile_block(turnstile* ts, turnstile_queue queue, wchan_t object, const syncobj* sobj)
{
    lwp* const l = curlwp;
    turnstile_chain& chain = chain_of(object);

    if (ts) {
        l->own_turnstile->spare = std::exchange(ts->spare, l->own_turnstile);
        l->own_turnstile = ts;
    } else {
        ts = l->own_turnstile;
        ts->object = object;
        ts->inheritor = nullptr;
        chain.turnstiles.push_front(ts);
    }
    ts->waiters[queue]++;

    // Whoever waits for a lock should get through it quickly, so as not to hold up others in turn.
    sleepq_enter(l, &chain.lock);
    const int base = l->kernel_pri_base;
    l->kernel_pri_boost = true;
    l->kernel_pri_base = max(base, PRI_KTHREAD);

    sleepq_enqueue(&ts->queue[queue], object, "tstile", sobj, false);
    lend_priority(l);
    sleepq_block(0, false, sobj);
    l->kernel_pri_base = base;
}

// The thread leaves with a spare turnstile or, if it is the last, with this one.
static void remove_waiter(turnstile* ts, turnstile_queue queue, lwp* l)
{
    if (turnstile* spare = ts->spare) {
        ts->spare = std::exchange(spare->spare, nullptr);
        l->own_turnstile = spare;
    } else {
        chain_of(ts->object).turnstiles.remove(ts);
    }
    ts->waiters[queue]--;
    sleepq_remove(&ts->queue[queue], l);
}

void turnstile_wakeup(turnstile* ts, turnstile_queue queue, unsigned count, lwp* only)
{
    if (ts->inheritor)
        take_back_priority(ts);

    if (only) {
        remove_waiter(ts, queue, only);
    } else {
        for (; count > 0; count--)
            remove_waiter(ts, queue, ts->queue[queue].first());
    }
    turnstile_exit(ts->object);
}

void turnstile_unsleep(lwp* l, bool)
{
    lwp_unlock(l);
    panic("turnstile_unsleep");
}

void turnstile_changepri(lwp* l, int priority) { sleepq_changepri(l, priority); }
