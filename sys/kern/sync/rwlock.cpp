// Reader/writer locks. The waiter bits change only under the turnstile chain's lock, which also keeps out the
// soft interrupts: while it is held the word stands still and may be assigned.
#include "kern/sync/rwlock.h"

#include "kern/proc/lwp.h"
#include "kern/sync/lockdebug.h"
#include "kern/sync/rw_object.h"
#include "kern/sync/turnstile.h"

static_assert(LWP_ALIGNMENT >= RW_ONE_READER);

static void rw_dump(const void* lock, lock_printer print)
{
    const uintptr_t word = static_cast<const rwlock*>(lock)->owner;
    print("owner/count  : %#018lx flags    : %#018x\n", (unsigned long)(word & RW_HOLDER_MASK),
          word & ~RW_HOLDER_MASK);
}

static constexpr lockops rwlock_lockops = {"Reader / writer lock", LOCKOPS_SLEEP, rw_dump};

constexpr syncobj rw_syncobj = {
    .flags = SOBJ_SLEEPQ_SORTED,
    .unsleep = turnstile_unsleep,
    .changepri = turnstile_changepri,
    .lendpri = sleepq_lendpri,
    .owner = [](wchan_t wchan) { return rw_owner(static_cast<rwlock*>(const_cast<void*>(wchan))); },
};

static uintptr_t held_by(const lwp* writer) { return reinterpret_cast<uintptr_t>(writer) | RW_WRITE_LOCKED; }
static uintptr_t one_hold(rw_op op) { return op == RW_READER ? RW_ONE_READER : held_by(curlwp); }

static bool must_wait(uintptr_t word, rw_op op)
{
    return word & (RW_WRITE_LOCKED | (op == RW_READER ? RW_WRITE_WANTED : RW_HOLDER_MASK));
}

// A new holder takes back the writers' claim: any that still sleep have set RW_HAS_WAITERS too.
[[gnu::always_inline]] static inline bool try_acquire(rwlock* rw, rw_op op)
{
    const uintptr_t word = atomic_load_relaxed(&rw->owner);
    return !must_wait(word, op) &&
           atomic_cas(&rw->owner, word, (word + one_hold(op)) & ~RW_WRITE_WANTED) == word;
}

[[gnu::noinline]] static void rw_vector_enter(rwlock* rw, rw_op op)
{
    do {
        if (rw_write_held(rw) && !panicstr)
            lockdebug_abort(__func__, __LINE__, rw, &rwlock_lockops, "locking against myself");

        turnstile* ts = turnstile_lookup(rw);
        if (!must_wait(rw->owner, op)) {
            turnstile_exit(rw);
            continue;
        }
        rw->owner |= op == RW_READER ? RW_HAS_WAITERS : RW_HAS_WAITERS | RW_WRITE_WANTED;
        turnstile_block(ts, op == RW_READER ? TS_READER_QUEUE : TS_WRITER_QUEUE, rw, &rw_syncobj);

        // Readers are always handed the lock. A writer may merely have been woken to compete for it.
        if (op == RW_READER || rw_write_held(rw))
            return;
    } while (!try_acquire(rw, op));
}

void rw_enter(rwlock* rw, rw_op op)
{
    if (unlikely(!try_acquire(rw, op)))
        rw_vector_enter(rw, op);
}

bool rw_tryenter(rwlock* rw, rw_op op)
{
    for (;;) {
        const uintptr_t word = atomic_load_relaxed(&rw->owner);
        if (must_wait(word, op))
            return false;
        if (atomic_cas(&rw->owner, word, word + one_hold(op)) == word)
            return true;
    }
}

// Gives the lock to all sleeping readers, besides the read holds already counted in `holds`.
static void admit_readers(rwlock* rw, turnstile* ts, uintptr_t holds)
{
    const unsigned readers = ts->waiters[TS_READER_QUEUE];
    rw->owner = holds + readers * RW_ONE_READER;
    if (ts->waiters[TS_WRITER_QUEUE] > 0)
        rw->owner |= RW_HAS_WAITERS | RW_WRITE_WANTED;
    turnstile_wakeup(ts, TS_READER_QUEUE, readers, nullptr);
}

// The last holder leaves and threads wait. Readers and writers take turns, so that neither starves.
[[gnu::noinline]] static void rw_vector_exit(rwlock* rw)
{
    turnstile* ts = turnstile_lookup(rw);
    const unsigned writers = ts->waiters[TS_WRITER_QUEUE];

    if (ts->waiters[TS_READER_QUEUE] == 0) {
        rw->owner = RW_WRITE_WANTED;
        turnstile_wakeup(ts, TS_WRITER_QUEUE, writers, nullptr);
    } else if (rw_lock_op(rw) == RW_READER && writers > 0) {
        lwp* next = ts->queue[TS_WRITER_QUEUE].first();
        rw->owner = held_by(next) | RW_HAS_WAITERS | (writers > 1 ? RW_WRITE_WANTED : 0);
        turnstile_wakeup(ts, TS_WRITER_QUEUE, 1, next);
    } else {
        admit_readers(rw, ts, 0);
    }
}

void rw_exit(rwlock* rw)
{
    for (;;) {
        const uintptr_t word = atomic_load_relaxed(&rw->owner);
        const uintptr_t rest = word - one_hold((word & RW_WRITE_LOCKED) ? RW_WRITER : RW_READER);
        if (unlikely((rest & (RW_HOLDER_MASK | RW_HAS_WAITERS)) == RW_HAS_WAITERS))
            return rw_vector_exit(rw);
        if (likely(atomic_cas(&rw->owner, word, rest) == word))
            return;
    }
}

void rw_downgrade(rwlock* rw)
{
    const uintptr_t word = atomic_load_relaxed(&rw->owner);
    if (!(word & RW_HAS_WAITERS) && atomic_cas(&rw->owner, word, RW_ONE_READER) == word)
        return;

    // Nothing but a new waiter changes the word of a write-locked lock.
    admit_readers(rw, turnstile_lookup(rw), RW_ONE_READER);
}

bool rw_tryupgrade(rwlock* rw)
{
    for (;;) {
        const uintptr_t word = atomic_load_relaxed(&rw->owner);
        if ((word & RW_HOLDER_MASK) != RW_ONE_READER)
            return false;
        if (atomic_cas(&rw->owner, word, word - RW_ONE_READER + held_by(curlwp)) == word)
            return true;
    }
}

lwp* rw_owner(const rwlock* rw)
{
    const uintptr_t word = rw->owner;
    return (word & RW_WRITE_LOCKED) ? reinterpret_cast<lwp*>(word & RW_HOLDER_MASK) : nullptr;
}

bool rw_owner_running(const rwlock* rw) { return rw_owner(rw) == curlwp; }
bool rw_lock_held(const rwlock* rw) { return rw && (rw->owner & RW_HOLDER_MASK); }
bool rw_read_held(const rwlock* rw) { return rw_lock_held(rw) && rw_lock_op(rw) == RW_READER; }
bool rw_write_held(const rwlock* rw) { return rw && rw_owner_running(rw); }

void rw_obj_init() { rw_object::init_cache("rwlock"); }
rwlock* rw_obj_alloc() { return rw_object::alloc(PR_WAITOK); }
rwlock* rw_obj_tryalloc() { return rw_object::alloc(PR_NOWAIT); }
void rw_obj_hold(rwlock* rw) { atomic_inc(&rw_object::of(rw)->refcnt); }
bool rw_obj_free(rwlock* rw) { return rw_object::of(rw)->release(rw_destroy); }
unsigned rw_obj_refcnt(const rwlock* rw) { return rw_obj_refcnt_in_line(rw); }
