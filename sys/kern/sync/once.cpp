/*
 * Runs a set-up function for a record's first user and a tear-down function after its last, with
 * the mutex dropped during either. Meanwhile the RUNNING state keeps other callers of the same
 * record waiting.
 */
#include "kern/sync/once.h"

#include "arch/mips/intr.h"
#include "kern/sync/condvar.h"

// One pair serves all records.
static mutex oncemtx;
static condvar oncecv{};

void once_init()
{
    mutex_init(&oncemtx, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&oncecv, "runonce");
}

static void await_settled(const once* control)
{
    // The condition variable is shared, so a wake-up may concern another record.
    while (control->state == once::RUNNING)
        cv_wait(&oncecv, &oncemtx);
}

template <typename Action>
static void run_unlocked(once* control, once::phase afterwards, Action action)
{
    control->state = once::RUNNING;
    {
        mutex_released unlocked(oncemtx);
        action();
    }
    control->state = afterwards;
    cv_broadcast(&oncecv);
}

int _init_once(once* control, int (*init)())
{
    mutex_guard held(oncemtx);
    await_settled(control);
    // A failed `init` also counts its user and settles as DONE, so later callers get the same
    // error.
    if (control->users++ == 0)
        run_unlocked(control, once::DONE, [&] { control->result = init(); });
    return control->result;
}

void _fini_once(once* control, void (*fini)())
{
    mutex_guard held(oncemtx);
    await_settled(control);
    if (--control->users == 0)
        run_unlocked(control, once::NOT_RUN, fini);
}
