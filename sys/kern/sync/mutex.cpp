// The slow paths of mutexes. With one processor the owner of a contended mutex cannot be running, so there is
// no spinning: a thread that finds it held goes to sleep at once.
#include "kern/sync/mutex.h"

#include "kern/proc/lwp.h"
#include "kern/sync/lock_object.h"
#include "kern/sync/lockdebug.h"
#include "kern/sync/turnstile.h"

// Tells the kinds apart by the owner word alone, since mutex_init() sets this bit for spin mutexes
// only.
static bool is_spin(const mutex* m) { return m->owner & MUTEX_BIT_SPIN; }

static void mutex_dump(const void* lock, lock_printer print)
{
    // Read once, so that the owner and the flags printed belong together.
    const uintptr_t word = static_cast<const mutex*>(lock)->owner;
    print("owner field  : %#018lx wait/spin: %16d/%d\n", (unsigned long)(word & MUTEX_OWNER_MASK),
          (word & MUTEX_BIT_WAITERS) != 0, (word & MUTEX_BIT_SPIN) != 0);
}

static constexpr lockops mutex_adaptive_lockops = {"Mutex", LOCKOPS_SLEEP, mutex_dump};
static constexpr lockops mutex_spin_lockops = {"Mutex", LOCKOPS_SPIN, mutex_dump};

constexpr syncobj mutex_syncobj = {
    .flags = SOBJ_SLEEPQ_SORTED,
    .unsleep = turnstile_unsleep,
    .changepri = turnstile_changepri,
    .lendpri = sleepq_lendpri,
    .owner = [](wchan_t wchan) { return mutex_owner(static_cast<mutex*>(const_cast<void*>(wchan))); },
};

void mutex_init(mutex* m, mutex_type, int ipl)
{
    *m = ipl < IPL_VM ? mutex{} : mutex{.owner = MUTEX_BIT_SPIN, .ipl = ipl};
}

// This value is nonzero, so try_adaptive() fails on a destroyed mutex.
void mutex_destroy(mutex* m) { m->owner = MUTEX_DESTROYED; }

static bool try_adaptive(mutex* m)
{
    // Succeeds only from a word of exactly 0; another owner or a lone flag bit makes it fail.
    return atomic_cas(&m->owner, 0, reinterpret_cast<uintptr_t>(curlwp)) == 0;
}

// Returns for an adaptive mutex only once try_adaptive() has succeeded. Waking from the turnstile
// confers nothing, so the thread goes round and tries again.
void mutex_vector_enter(mutex* m)
{
    if (is_spin(m))
        return mutex_spin_enter(m);

    while (!try_adaptive(m)) {
        // Checked before sleeping, because a thread waiting for itself would never be woken.
        if (mutex_owner(m) == curlwp)
            lockdebug_abort(__func__, __LINE__, m, &mutex_adaptive_lockops, "locking against myself");

        // The chain's lock keeps out the soft interrupts, so the word now stands still.
        turnstile* ts = turnstile_lookup(m);
        // The owner may have let go between the failed attempt and the lookup. Sleeping now would
        // leave nobody to wake this thread.
        if (m->owner == 0) {
            turnstile_exit(m);
            continue;
        }
        // The word no longer equals the bare owner address, so the quick release in
        // mutex_threads.h doesn't match and the exit goes to the calls.
        m->owner |= MUTEX_BIT_WAITERS;
        turnstile_block(ts, TS_WRITER_QUEUE, m, &mutex_syncobj);
    }
}

// There is no hand-off: all waiters are woken, and compete with whoever comes first.
void mutex_vector_exit(mutex* m)
{
    if (is_spin(m))
        return mutex_spin_exit(m);

    turnstile* ts = turnstile_lookup(m);
    // Clears owner and waiter bit together. That loses no one, as every sleeper is woken below and
    // sets the bit again if it has to wait once more.
    m->owner = 0;
    if (ts)
        turnstile_wakeup(ts, TS_WRITER_QUEUE, ts->waiters[TS_WRITER_QUEUE], nullptr);
    else
        turnstile_exit(m);
}

// Nothing is retried: with one processor no one else could free the mutex during a spin.
void mutex_spin_retry(mutex* m)
{
    lockdebug_abort(__func__, __LINE__, m, &mutex_spin_lockops, "locking against myself");
}

bool mutex_tryenter(mutex* m)
{
    if (!is_spin(m))
        return try_adaptive(m);
    // A spin mutex is taken unconditionally, so for that kind the answer is always true.
    mutex_spin_enter(m);
    return true;
}

lwp* mutex_owner(const mutex* m) { return reinterpret_cast<lwp*>(m->owner & MUTEX_OWNER_MASK); }
bool mutex_owner_running(const mutex* m) { return mutex_owner(m) == curlwp; }
bool mutex_owned(const mutex* m) { return m && (is_spin(m) || mutex_owner_running(m)); }

static constexpr uint32_t MUTEX_OBJECT_MAGIC = 0x5aa3c85d;
using mutex_object = lock_object<mutex, MUTEX_OBJECT_MAGIC>;

static mutex* new_mutex_object(int request, mutex_type type, int ipl)
{
    mutex* m = mutex_object::alloc(request);
    if (m)
        mutex_init(m, type, ipl);
    return m;
}

void mutex_obj_init() { mutex_object::init_cache("mutex"); }
mutex* mutex_obj_alloc(mutex_type type, int ipl) { return new_mutex_object(PR_WAITOK, type, ipl); }
mutex* mutex_obj_tryalloc(mutex_type type, int ipl) { return new_mutex_object(PR_NOWAIT, type, ipl); }
// The caller must already have a reference, or the record could be recycled before the count
// rises.
void mutex_obj_hold(mutex* m) { atomic_inc(&mutex_object::of(m)->refcnt); }
bool mutex_obj_free(mutex* m) { return mutex_object::of(m)->release(mutex_destroy); }
unsigned mutex_obj_refcnt(const mutex* m) { return mutex_object::of(m)->refcnt; }
