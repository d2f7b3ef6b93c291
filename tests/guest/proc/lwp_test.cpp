/*
 * Exercises threads made with the _lwp calls: parking, joining, detaching, suspending, signals
 * aimed at one thread or at the process, and the records shared with the kernel. Thread functions
 * capture nothing, so they meet the test through static variables, pipes and the argument they are
 * given. Short sleeps give a thread time to reach its blocking call before the test acts on it.
 * Tests that change signal masks, risk a hang or end the first thread do so in a child, which
 * keeps the test's own process out of it.
 */
#include "abi/lwp.h"

#include "abi/time.h"
#include "abi/ucontext.h"
#include "check.h"

// Without a timeout, only an unpark, a wakeup or a signal ends the sleep. A timeout is relative,
// and what is left of it is written back.
static int park(timespec* timeout = nullptr)
{
    return _lwp_park(CLOCK_MONOTONIC, 0, timeout, 0, nullptr, nullptr);
}

static void spin(void* counter)
{
    for (auto* count = static_cast<volatile unsigned*>(counter);;)
        *count = *count + 1;
}

// Test and set as a restartable sequence: returns the old value.
extern "C" int test_and_set(volatile int* word);
// Just past the store. A thread interrupted before the store starts again at the load, so nobody
// else's store can slip in between; a thread that has reached this label is done and is not sent
// back.
extern "C" char test_and_set_end[];
asm(R"(
    .pushsection .text
    .set push
    .set noreorder
test_and_set:
    lw $v0, 0($a0)
    li $v1, 40      # dawdle, so that the clock often strikes here
1:  bnez $v1, 1b
    addiu $v1, -1
    sw $v1, 0($a0)
test_and_set_end:
    jr $ra
    nop
    .set pop
    .popsection
)");

static int control_sequence(int op, int shift = 0)
{
    auto* start = reinterpret_cast<char*>(test_and_set);
    // shift moves the whole range and keeps its length. Shifted by 4 it overlaps the installed
    // sequence, hence EEXIST on installing, but does not match it, hence ESRCH on purging.
    return rasctl(start + shift, test_and_set_end - start, op);
}

TEST(eight_threads_count_under_a_park_lock)
{
    constexpr int THREADS = 8, ROUNDS = 3000;
    static lwpid_t threads[THREADS];
    static volatile int locked, count;
    static volatile bool parked[THREADS];
    CHECK_OK(control_sequence(RAS_INSTALL));
    CHECK_ERROR(control_sequence(RAS_INSTALL, 4), EEXIST);

    const auto worker = [](void* arg) {
        volatile bool& waiting = parked[static_cast<lwpid_t*>(arg) - threads];
        for (int round = 0; round < ROUNDS; round++) {
            // The flag goes up before the lock is tried, so a holder that lets go between the
            // failed try and park() sees it and unparks this thread. That unpark is remembered and
            // park() returns at once. A stale one only costs another turn of the loop.
            for (waiting = true; test_and_set(&locked) != 0;)
                park();
            waiting = false;
            const int seen = count;
            // Gives up the processor between reading and writing the count, so that a second
            // thread inside the lock would lose an update and spoil the total.
            if (round % 100 == 0)
                sched_yield();
            count = seen + 1;
            locked = 0;
            for (int other = 0; other < THREADS; other++)
                if (parked[other])
                    _lwp_unpark(threads[other], nullptr);
        }
    };
    // Held while the threads start: a worker that got the lock early would unpark through ids not
    // yet stored in the array.
    locked = 1;
    for (lwpid_t& thread : threads)
        thread = start_thread(worker, &thread);
    locked = 0;
    // Workers that found the lock taken may be parked with no holder left to wake them, so the
    // test does it.
    CHECK_OK(_lwp_unpark_all(threads, THREADS, nullptr));
    for (lwpid_t thread : threads)
        join_thread(thread);
    // 8 threads of 3000 rounds make 24000, if no update was lost.
    CHECK_EQ(count, THREADS * ROUNDS);

    CHECK_ERROR(control_sequence(RAS_PURGE, 4), ESRCH);
    CHECK_OK(control_sequence(RAS_PURGE));
}

TEST(an_early_unpark_is_remembered_once)
{
    timespec timeout = {0, 20000000, 0};
    CHECK_OK(_lwp_unpark(_lwp_self(), nullptr));
    // The unpark came first, so this returns at once and uses it up; the second park has nothing
    // left and runs out its 20 ms.
    CHECK_ERROR(park(&timeout), EALREADY);
    CHECK_ERROR(park(&timeout), ETIMEDOUT);
    CHECK(timeout.tv_sec == 0 && timeout.tv_nsec == 0);
    CHECK_ERROR(_lwp_wakeup(_lwp_self()), ENODEV);
    // Has no timeout, so it would sleep on if the wakeup, though it failed with ENODEV, had not
    // left its mark.
    CHECK_ERROR(park(), EALREADY);

    // The parent's process id is also the id of its first thread, a thread that exists but belongs
    // to another process.
    const lwpid_t foreign = getppid();
    CHECK_ERROR(_lwp_unpark(foreign, nullptr), ESRCH);
    CHECK_EQ(_lwp_unpark_all(nullptr, 0, nullptr), LWP_UNPARK_MAX);
    CHECK_ERROR(_lwp_unpark_all(&foreign, LWP_UNPARK_MAX + 1, nullptr), EINVAL);
}

TEST(a_change_of_identity_reaches_every_thread)
{
    const lwpid_t thread = start_thread([](void*) {
        park();
        CHECK_EQ(getuid(), 1000);
        CHECK_ERROR(setuid(0), EPERM);
    });
    // Lets the thread park first, so that the change of user happens while it sleeps and must show
    // when it wakes.
    sleep_ms(20);
    CHECK_OK(setuid(1000));
    CHECK_OK(_lwp_unpark(thread, nullptr));
    join_thread(thread);
}

TEST(joining_and_detaching)
{
    CHECK_ERROR(_lwp_wait(0, nullptr), ESRCH);
    CHECK_ERROR(_lwp_wait(_lwp_self(), nullptr), EDEADLK);

    lwpid_t departed;
    const lwpid_t first = start_thread([](void*) {});
    CHECK_OK(_lwp_wait(0, &departed));
    CHECK_EQ(departed, first);

    const lwpid_t zombie = start_thread([](void*) {});
    sleep_ms(20);
    // Nobody is left to join a thread that has already ended, so detaching frees it and its id is
    // unknown afterwards. Below, the detached threads are still alive and the error is EINVAL.
    CHECK_OK(_lwp_detach(zombie));
    CHECK_ERROR(_lwp_wait(zombie, nullptr), ESRCH);

    for (int i = 0; i < 20; i++) {
        const lwpid_t detached = start_thread([](void*) { sleep_ms(10); });
        CHECK_OK(_lwp_detach(detached));
        CHECK_ERROR(_lwp_wait(detached, nullptr), EINVAL);
        // Waits 0, 10 or 20 ms in turn, so that the next thread starts before, around or after the
        // end of this one.
        sleep_ms(i % 3 * 10);
    }

    ucontext_t context;
    CHECK_OK(getcontext(&context));
    CHECK_ERROR(_lwp_create(&context, 0, nullptr), EFAULT);

    // The process lives on without its first thread.
    CHECK_EQ(wait_status(spawn([] {
                 // The first thread's id is the process id. exit(5) from the second thread gives
                 // the status 5 << 8 = 0x500.
                 start_thread([](void*) { join_thread(getpid()), exit(5); });
                 _lwp_exit();
             })),
             0x500);

    const lwpid_t waiter = start_thread([](void*) { _lwp_wait(getpid(), nullptr); });
    sleep_ms(20);
    // The waiter already waits for this thread, so waiting for it would close a circle.
    CHECK_ERROR(_lwp_wait(waiter, nullptr), EDEADLK);
}

TEST(suspension_stops_running_and_sleeping_threads)
{
    static volatile unsigned count;
    static int ends[2];
    CHECK_ERROR(_lwp_suspend(_lwp_self()), EDEADLK);
    CHECK_OK(pipe(ends));

    const lwpid_t spinner = start_thread(spin, const_cast<unsigned*>(&count));
    const lwpid_t reader = start_thread([](void*) {
        char byte;
        CHECK_EQ(read(ends[0], &byte, 1), 1);
    });
    sleep_ms(20);
    CHECK_OK(_lwp_suspend(spinner));
    CHECK_OK(_lwp_suspend(reader));
    const unsigned frozen = count;
    sleep_ms(50);
    CHECK_EQ(count, frozen);

    CHECK_OK(_lwp_continue(spinner));
    CHECK_OK(_lwp_continue(reader));
    sleep_ms(50);
    CHECK(count != frozen);
    // The reader was suspended inside read(); continued, it must still take this byte.
    CHECK_EQ(write(ends[1], "x", 1), 1);
    join_thread(reader);
}

// A signal that every thread blocks leaves each with a note to look for signals. A sleeper woken to be
// suspended must still go to the user boundary, not back to its sleep: the suspension would never come.
TEST(a_sleeper_with_a_blocked_signal_pending_is_suspended)
{
    CHECK_CHILD(spawn([] {
        static int ends[2];
        CHECK_OK(pipe(ends));
        const sigset_t blocked = sigset_t::of(SIGUSR1);
        // Done before the thread starts, which inherits the mask, so that SIGUSR1 stays pending
        // for the whole process.
        CHECK_OK(sigprocmask(SIG_BLOCK, &blocked, nullptr));
        const lwpid_t reader = start_thread([](void*) {
            char byte;
            CHECK_EQ(read(ends[0], &byte, 1), 1);
        });
        sleep_ms(20);
        CHECK_OK(kill(getpid(), SIGUSR1));
        // If the suspension never came, SIGALRM would kill the child after 2 seconds, and the test
        // would fail instead of hanging.
        const itimerval deadline = {{0, 0}, {2, 0}};
        CHECK_OK(setitimer(ITIMER_REAL, &deadline, nullptr));
        CHECK_OK(_lwp_suspend(reader));
        CHECK_OK(_lwp_continue(reader));
        CHECK_EQ(write(ends[1], "x", 1), 1);
        join_thread(reader);
    }));
}

// Two of the process's signals, due at one tick, are offered to the spinning thread, which blocks the second
// as it takes the first. The sleeping thread, which would take the second, must be offered it then, not be
// left asleep until the first's handler ends.
TEST(a_signal_blocked_where_it_was_offered_goes_to_another_thread)
{
    CHECK_CHILD(spawn([] {
        static volatile lwpid_t second_taken_by;
        static volatile bool ticked, first_done, second_during_first;
        static int ends[2];
        CHECK_OK(pipe(ends));
        CHECK_OK(signal(
            SIGUSR2, +[](int) { ticked = true; }));
        CHECK_OK(signal(
            SIGUSR1, +[](int) { second_taken_by = _lwp_self(); }));
        const struct sigaction first = {
            .sa_handler = reinterpret_cast<uintptr_t>(+[](int) {
                // Holds on to the handler, and so to the mask that blocks SIGUSR1, until another
                // thread takes that signal or a second has passed.
                for (const int64_t end = now_us() + 1'000'000; !second_taken_by && now_us() < end;)
                    compiler_barrier();
                second_during_first = second_taken_by != 0;
                first_done = true;
            }),
            .sa_mask = sigset_t::of(SIGUSR1),
        };
        CHECK_OK(sigaction(SIGALRM, &first, nullptr));
        static constexpr sigset_t spinners = sigset_t::of(SIGALRM, SIGUSR2);
        // The new thread inherits this mask and opens it for itself alone. SIGALRM and SIGUSR2 can
        // thus go only to the spinner, while SIGUSR1 is open to both threads.
        CHECK_OK(sigprocmask(SIG_BLOCK, &spinners, nullptr));

        const lwpid_t spinner = start_thread([](void*) {
            CHECK_OK(sigprocmask(SIG_UNBLOCK, &spinners, nullptr));
            // Armed just after a tick, the two are due at the same one.
            const sigevent at_tick = {SIGEV_SIGNAL, SIGUSR2};
            timer_t next_tick;
            CHECK_OK(timer_create(CLOCK_VIRTUAL, &at_tick, &next_tick));
            // One nanosecond is the shortest wait, and it runs out at the next tick.
            const itimerspec soonest = {.it_value = {0, 1}};
            CHECK_OK(timer_settime(next_tick, 0, &soonest, nullptr));
            while (!ticked)
                compiler_barrier();
            const itimerspec once = {.it_value = {0, 100'000'000}};
            for (const int signo : {SIGALRM, SIGUSR1}) {
                const sigevent event = {SIGEV_SIGNAL, signo};
                timer_t id;
                CHECK_OK(timer_create(CLOCK_VIRTUAL, &event, &id));
                CHECK_OK(timer_settime(id, 0, &once, nullptr));
            }
            while (!first_done)
                compiler_barrier();
            CHECK_EQ(write(ends[1], "x", 1), 1);
        });
        char byte;
        // The SIGUSR1 handler runs in this thread and may break off the read, which is then tried
        // again.
        while (read(ends[0], &byte, 1) != 1)
            continue;
        join_thread(spinner);
        CHECK(second_during_first);
        CHECK_EQ(second_taken_by, _lwp_self());
    }));
}

TEST(a_process_stops_and_dies_with_all_its_threads)
{
    for (int signo : {SIGKILL, SIGTERM, SIGQUIT}) {
        check_context("signal %d", signo);
        // Stop and death have to reach threads in four conditions: spinning, parked, suspended and
        // waiting for another to end.
        const pid_t child = spawn([] {
            static unsigned count;
            start_thread(spin, &count);
            start_thread([](void*) { park(); });
            CHECK_OK(_lwp_suspend(start_thread(spin, &count)));
            _lwp_wait(0, nullptr);
            spin(&count);
        });
        sleep_ms(300);
        int status;
        CHECK_OK(kill(child, SIGSTOP));
        CHECK_EQ(waitpid(child, &status, WUNTRACED), child);
        CHECK(WIFSTOPPED(status));
        CHECK_OK(kill(child, SIGCONT));
        CHECK_OK(kill(child, signo));
        CHECK_EQ(wait_status(child), signo | (signo == SIGQUIT ? WAIT_CORE_FLAG : 0));
    }
}

TEST(signals_names_and_pointers_belong_to_one_thread)
{
    static volatile lwpid_t handled_by;
    CHECK_OK(signal(
        SIGUSR1, +[](int) { handled_by = _lwp_self(); }));
    CHECK_OK(_lwp_setprivate(1));
    const lwpid_t thread = start_thread([](void*) {
        CHECK_OK(_lwp_setprivate(2));
        CHECK_ERROR(park(), EINTR);
    });
    sleep_ms(20);

    char name[40];
    CHECK_OK(_lwp_setname(thread, "a name that is much too long"));
    CHECK_OK(_lwp_getname(thread, name, sizeof(name)));
    // 15 characters and the null are kept.
    CHECK_TEXT(name, "a name that is ");
    CHECK_OK(_lwp_kill(thread, SIGUSR1));
    join_thread(thread);
    CHECK(handled_by == thread && _lwp_getprivate() == 1);
    CHECK_ERROR(_lwp_kill(thread, 0), ESRCH);
}

TEST(control_records_count_switches)
{
    static vaddr_t own, other;
    CHECK_ERROR(_lwp_ctl(0x4, &own), ENODEV);
    CHECK_OK(_lwp_ctl(LWP_CTL_FEATURE_CURCPU | LWP_CTL_FEATURE_PCTR, &own));
    const auto* record = reinterpret_cast<volatile lwp_ctl_record*>(own);
    const int before = record->preempt_count;
    join_thread(start_thread([](void*) { CHECK_OK(_lwp_ctl(0, &other)); }));

    // Joining put this thread to sleep and switched away from it, which the kernel counts in the
    // record without being called.
    CHECK(record->cur_cpu == 0 && record->preempt_count > before);
    CHECK_EQ(other, own + sizeof(lwp_ctl_record));
    CHECK_EQ(record[1].cur_cpu, LWP_CTL_CPU_EXITED);
    // The child borrows the parent's memory, where the records are in use, and is refused its own.
    // It reports through its exit status.
    if (CHECK_OK(vfork()) == 0)
        _exit(_lwp_ctl(0, &other) == -1 && errno == EBUSY ? 0 : 1);
    int status;
    CHECK(waitpid(WAIT_ANY, &status, 0) > 0 && status == 0);
}
