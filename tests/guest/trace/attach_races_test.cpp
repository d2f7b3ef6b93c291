// A debugger attaches to a process and detaches again and again while the process's threads sleep in slow
// calls. The calls must go on as if nothing had happened: no data lost, no error, no thread left stopped.
#include "abi/ptrace.h"

#include "abi/event.h"
#include "abi/poll.h"
#include "check.h"

constexpr unsigned ROUNDS = 80, MESSAGES = 40;

static int data[2], done[2];
static volatile bool busy;

static void reader(void*)
{
    for (unsigned i = 0; i < MESSAGES; i++) {
        unsigned message;
        CHECK_EQ(read(data[0], &message, sizeof(message)), sizeof(message));
        CHECK_EQ(message, i);
    }
}

// The target's other thread makes calls for as long as the debugger is at work.
static void waiter(void*)
{
    while (busy)
        CHECK_CHILD(spawn([] { sleep_ms(20); }));
}

static void caller(void*)
{
    while (busy)
        getppid();
}

// The debugger stops the target up to `most_call_stops` times at calls in each round.
static void debug_a_reader(void (*beside)(void*), unsigned most_call_stops, unsigned rounds)
{
    CHECK_OK(pipe(data));
    CHECK_OK(pipe(done));
    const pid_t target = spawn([=] {
        CHECK_OK(close(done[1]));
        busy = true;
        const lwpid_t other = start_thread(beside);
        join_thread(start_thread(reader));
        char end;
        CHECK_EQ(read(done[0], &end, 1), 0);
        busy = false;
        join_thread(other);
    });
    const pid_t debugger = spawn([=] {
        CHECK_OK(close(done[1]));
        test_random random(57);
        for (unsigned round = 0; round < rounds; round++) {
            check_context("round %u", round);
            CHECK_OK(ptrace(TRQ_ATTACH, target, nullptr, 0));
            CHECK_EQ(wait_status(target), wait_stop_status(SIGSTOP));
            for (unsigned stop = random.below(most_call_stops + 1); stop > 0; stop--) {
                CHECK_OK(ptrace(TRQ_SYSCALL, target, reinterpret_cast<void*>(TRACE_SAME_PC), 0));
                CHECK_EQ(wait_status(target), wait_stop_status(SIGTRAP));
            }
            CHECK_OK(ptrace(TRQ_DETACH, target, reinterpret_cast<void*>(TRACE_SAME_PC), 0));
            sleep_ms(random.below(4) * 4);
        }
    });
    CHECK_OK(close(data[0]));
    for (unsigned i = 0; i < MESSAGES; i++) {
        sleep_ms(7);
        CHECK_EQ(write(data[1], &i, sizeof(i)), sizeof(i));
    }
    CHECK_CHILD(debugger);
    CHECK_OK(close(done[1]));
    CHECK_CHILD(target);
    CHECK_OK(close(data[1]));
    CHECK_OK(close(done[0]));
}

TEST(attaching_and_detaching_leave_slow_calls_alone) { debug_a_reader(waiter, 0, ROUNDS); }

// Stops at the calls of a busy thread, while another sleeps in a read: once the debugger has gone, the read
// still gets its data in order, and both threads finish.
TEST(stops_at_calls_leave_a_sleeping_thread_alone) { debug_a_reader(caller, 5, ROUNDS / 4); }

// The same while the process's threads fork, execute and exit: once the debugger has let go, the process ends
// the way its winning thread says, and its parent learns of it.
TEST(a_debugger_that_comes_and_goes_leaves_a_process_its_end)
{
    constexpr int EXECUTED = 7, EXITED = 5;
    // The main thread exits before the other thread executes in half the rounds, after it in the rest.
    constexpr unsigned EXECUTE_MS = 30, EXIT_EARLY_MS = 25, EXIT_LATE_MS = 35;
    for (unsigned round = 0; round < ROUNDS / 4; round++) {
        check_context("round %u", round);
        const pid_t target = spawn([=] {
            start_thread([](void*) {
                for (;;)
                    if (const pid_t child = fork(); child == 0)
                        _exit(0);
                    else if (child > 0)
                        waitpid(child, nullptr, 0);
            });
            start_thread([](void*) {
                sleep_ms(EXECUTE_MS);
                char script[16];
                snprintf(script, sizeof(script), "exit %d", EXECUTED);
                const char* const argv[] = {"sh", "-c", script, nullptr};
                execve("/bin/sh", argv, environ);
            });
            sleep_ms(round % 2 ? EXIT_EARLY_MS : EXIT_LATE_MS);
            exit(EXITED);
        });
        // It pauses between rounds: attached again at once, the process would stop on each way back to user
        // mode and never get anywhere.
        const pid_t debugger = spawn([=] {
            for (;;) {
                if (ptrace(TRQ_ATTACH, target, nullptr, 0) != 0)
                    break;
                const int status = wait_status(target);
                if (!WIFSTOPPED(status))
                    break;
                CHECK_OK(ptrace(TRQ_DETACH, target, reinterpret_cast<void*>(TRACE_SAME_PC), 0));
                sleep_ms(1 + round % 3);
            }
        });
        CHECK_CHILD(debugger);
        const int status = wait_status(target);
        CHECK(WIFEXITED(status));
        if (WEXITSTATUS(status) != EXECUTED)
            CHECK_EQ(WEXITSTATUS(status), EXITED);
    }
}

// Timed waits that a stop and a continue break into, from a debugger or from job control: without a handler
// neither signal interrupts anything, so each wait lasts its full time and reports a time-out, not EINTR.
TEST(timed_waits_last_their_time_through_stops)
{
    constexpr int WAIT_MS = 300;
    static const struct {
        const char* name;
        int (*wait)(); // 0 once the time is up
    } waits[] = {
        {"nanosleep",
         [] {
             const timespec span = {0, WAIT_MS * 1'000'000};
             return nanosleep(&span, nullptr);
         }},
        {"poll",
         [] {
             pollfd record = {data[0], POLLIN, 0};
             return poll(&record, 1, WAIT_MS);
         }},
        {"select",
         [] {
             fd_set set = {};
             set.add(data[0]);
             timeval span = {0, WAIT_MS * 1000};
             return select(data[0] + 1, &set, nullptr, nullptr, &span);
         }},
        {"kevent",
         [] {
             const int kq = CHECK_OK(kqueue());
             const struct kevent change = {uintptr_t(data[0]), EVFILT_READ, EV_ADD, 0, 0, 0, 0};
             struct kevent event;
             const timespec span = {0, WAIT_MS * 1'000'000};
             const int result = kevent(kq, &change, 1, &event, 1, &span);
             CHECK_OK(close(kq));
             return result;
         }},
        {"sigtimedwait",
         [] {
             const sigset_t wanted = sigset_t::of(SIGUSR1);
             CHECK_OK(sigprocmask(SIG_BLOCK, &wanted, nullptr));
             timespec span = {0, WAIT_MS * 1'000'000};
             const int result = sigtimedwait(&wanted, nullptr, &span);
             return result == -1 && errno == EAGAIN ? 0 : result;
         }},
    };
    CHECK_OK(pipe(data));
    for (const auto& kind : waits) {
        for (const bool debugger : {false, true}) {
            check_context("%s, stopped by %s", kind.name, debugger ? "a debugger" : "job control");
            const pid_t sleeper = spawn([&] {
                const int64_t start = now_us();
                CHECK_EQ(kind.wait(), 0);
                CHECK(now_us() - start >= WAIT_MS * 1000);
            });
            constexpr unsigned STOPS = 3; // all in the first half of the wait
            for (unsigned stop = 0; stop < STOPS; stop++) {
                sleep_ms(WAIT_MS / (2 * STOPS));
                if (debugger) {
                    CHECK_OK(ptrace(TRQ_ATTACH, sleeper, nullptr, 0));
                    CHECK_EQ(wait_status(sleeper), wait_stop_status(SIGSTOP));
                    CHECK_OK(ptrace(TRQ_DETACH, sleeper, reinterpret_cast<void*>(TRACE_SAME_PC), 0));
                } else {
                    CHECK_OK(kill(sleeper, SIGSTOP));
                    int status;
                    CHECK_EQ(waitpid(sleeper, &status, WUNTRACED), sleeper);
                    CHECK_EQ(status, wait_stop_status(SIGSTOP));
                    CHECK_OK(kill(sleeper, SIGCONT));
                }
            }
            CHECK_CHILD(sleeper);
        }
    }
}
