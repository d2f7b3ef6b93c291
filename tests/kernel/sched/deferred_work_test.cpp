/*
 * Runs work that is put off or handed to another thread and judges it by the order of its effects.
 * Callbacks append letters to one shared trace, which a test clears first and compares as a whole
 * string at its end, so a missing, repeated or early run shows up. Calls to settle and the gate
 * mutex force the interleaving that the string spells out. The frequency driver is checked by its
 * values instead.
 */
#include "arch/mips/cpu.h"
#include "kern/sched/callback.h"
#include "kern/sched/cpufreq.h"
#include "kern/sched/softint.h"
#include "kern/sched/threadpool.h"
#include "kern/sched/workqueue.h"
#include "kernel_test.h"
#include "test_thread.h"

static event_trace trace;
static mutex gate;

// The letter travels as the pointer's value, so no storage has to outlive the callback.
static void* as_argument(char name) { return reinterpret_cast<void*>(name); }
static void note(void* name) { trace.add(reinterpret_cast<uintptr_t>(name)); }

static void note_behind_gate(void* name)
{
    mutex_guard held(gate);
    note(name);
}

KERNEL_TEST(soft_interrupts_run_once_by_level_then_in_order)
{
    trace = {};
    softint_handler* const handlers[] = {
        softint_establish(SOFTINT_CLOCK, note, as_argument('a')),
        softint_establish(SOFTINT_CLOCK, note, as_argument('b')),
        softint_establish(SOFTINT_NET, note, as_argument('N')),
    };
    {
        // The raised level keeps the requests pending until this scope ends. Repeats merge with
        // the pending ones, net runs before clock, and b was asked for before a: Nba.
        spl_guard raised(IPL_HIGH);
        for (int index : {1, 0, 1, 2, 0})
            softint_schedule(handlers[index]);
    }
    settle();
    for (softint_handler* handler : handlers)
        softint_disestablish(handler);
    CHECK(trace.is("Nba"));
}

KERNEL_TEST(a_blocked_soft_interrupt_lets_the_thread_go_on_and_completes)
{
    trace = {};
    const uint64_t blocks = event_count("softint", "net block/0");
    softint_handler* const handler = softint_establish(SOFTINT_NET, note_behind_gate, as_argument('s'));

    mutex_enter(&gate);
    softint_schedule(handler);
    {
        // Disestablishing waits for the handler, which is stuck on the gate, so d can only follow
        // s.
        test_thread remover([&] {
            softint_disestablish(handler);
            trace.add('d');
        });
        settle(5);
        trace.add('t');
        mutex_exit(&gate);
    }
    CHECK(trace.is("tsd"));
    CHECK_EQ(event_count("softint", "net block/0") - blocks, 1);
}

struct named_work : work {
    char name;
};

KERNEL_TEST(workqueues_keep_order_and_finish_before_they_go)
{
    trace = {};
    const auto run = [](work* item, void*) {
        settle();
        trace.add(static_cast<named_work*>(item)->name);
    };
    workqueue* wq;
    CHECK_EQ(workqueue_create(&wq, "test", run, nullptr, PRI_KTHREAD, IPL_VM, WQ_MPSAFE), 0);

    named_work a = {{}, 'a'}, b = {{}, 'b'};
    workqueue_enqueue(wq, &a, nullptr);
    workqueue_enqueue(wq, &b, nullptr);
    workqueue_wait(wq, &b);
    trace.add('|');
    // Waiting for b means a is done too, so both items can be queued again. Destroying the queue
    // first runs what it still holds.
    workqueue_enqueue(wq, &b, nullptr);
    workqueue_enqueue(wq, &a, nullptr);
    workqueue_destroy(wq);
    CHECK(trace.is("ab|ba"));
}

KERNEL_TEST(pool_jobs_run_side_by_side_and_can_be_cancelled)
{
    trace = {};
    threadpool *pool, *same;
    CHECK_EQ(threadpool_get(&pool, PRI_COUNT), EINVAL);
    CHECK_EQ(threadpool_get(&pool, 100), 0);
    CHECK_EQ(threadpool_get(&same, 100), 0);
    CHECK(same == pool);
    threadpool_put(same, 100);

    const auto run = [](threadpool_job* job) {
        trace.add(job->name[0]);
        settle(10);
        mutex_guard held(job->lock);
        trace.add('.');
        threadpool_job_done(job);
    };
    threadpool_job jobs[3];
    for (threadpool_job& job : jobs)
        threadpool_job_init(&job, run, &gate, "%c", 'a' + (&job - jobs));

    mutex_enter(&gate);
    // The jobs share the gate as their lock. The second request for job 0 adds no run, and job 1
    // is cancelled while still queued, so no b appears.
    for (int index : {0, 1, 2, 0})
        threadpool_schedule_job(pool, &jobs[index]);
    const bool queued_one_cancelled = threadpool_cancel_job_async(pool, &jobs[1]);
    // Gives up the gate so that jobs 0 and 2 start. It must end while job 2 still sleeps, or the
    // next cancel would not meet a running job.
    kpause("test", false, 4, &gate);
    const bool running_one_cancelled = threadpool_cancel_job_async(pool, &jobs[2]);
    threadpool_cancel_job(pool, &jobs[2]);
    trace.add('|');
    mutex_exit(&gate);

    for (threadpool_job& job : jobs)
        threadpool_job_destroy(&job);
    threadpool_put(pool, 100);
    CHECK(queued_one_cancelled && !running_one_cancelled);
    CHECK(trace.is("ac..|"));
}

KERNEL_TEST(callback_runs_resume_where_the_last_one_stopped)
{
    trace = {};
    callback_head head;
    callback_entry entries[3];
    callback_head_init(&head, IPL_NONE);
    for (callback_entry& entry : entries) {
        callback_register(&head, &entry, as_argument('a' + (&entry - entries)),
                          [](callback_entry*, void* name, void* stop) {
                              note(name);
                              return int(name == stop);
                          });
    }

    // Stops at b, so the next run goes c, a, b; a null stop matches no name. With c unregistered,
    // the last run gives a, b.
    CHECK_EQ(callback_run_roundrobin(&head, as_argument('b')), 1);
    CHECK_EQ(callback_run_roundrobin(&head, nullptr), 0);
    callback_unregister(&head, &entries[2]);
    CHECK_EQ(callback_run_roundrobin(&head, nullptr), 0);
    CHECK(trace.is("abcabab"));
}

KERNEL_TEST(a_frequency_driver_keeps_its_usable_states)
{
    static uint32_t current;
    static constexpr cpufreq driver = {
        .get_frequency = [](void*, void* frequency) { *static_cast<uint32_t*>(frequency) = current; },
        .set_frequency =
            [](void*, void* frequency) {
                current = *static_cast<uint32_t*>(frequency);
                // Makes a change take time, so the latency checked below is above 0.
                settle(1);
            },
        .state_count = 5,
        .states = {{20000}, {60}, {60}, {0}, {25}},
    };
    CHECK_EQ(cpufreq_register(&driver), 0);
    scope_exit undo(cpufreq_deregister);
    CHECK_EQ(cpufreq_register(&driver), EALREADY);

    cpufreq_state state;
    // Only 60 and 25 are kept: 20000, the second 60 and 0 are dropped, so index 2 is out of range.
    // Asking for 40 gives 25, the state below it.
    CHECK_EQ(cpufreq_get_state_index(2, &state), EINVAL);
    CHECK_EQ(cpufreq_get_state(40, &state), 0);
    CHECK(state.frequency == 25 && state.index == 1 && state.latency > 0);
    cpufreq_suspend(curcpu());
    CHECK_EQ(current, 25);
    cpufreq_resume(curcpu());
    CHECK_EQ(cpufreq_get(curcpu()), 60);
}
