// Threads of one process fork, execute, start threads and end, all at once. Whichever wins, the process must
// end the way the winner says, and leave neither processes nor files behind.
#include "abi/lwp.h"
#include "abi/ucontext.h"
#include "check.h"

constexpr unsigned ROUNDS = 40, MOST_SPINS = 30000; // before the main thread ends
constexpr int EXECUTED = 7, EXITED = 5;

// With vfork() the child borrows the process's memory, and its thread stands still meanwhile.
template <pid_t (*Start)()>
static void forker(void*)
{
    for (;;)
        if (const pid_t child = Start(); child == 0)
            _exit(0);
        else if (child > 0)
            waitpid(child, nullptr, 0);
}

static void posix_spawner(void*)
{
    const char* const argv[] = {"sh", "-c", "exit 0", nullptr};
    for (;;)
        if (pid_t child; posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, nullptr) == 0)
            waitpid(child, nullptr, 0);
}

static void executor(void*)
{
    char script[16];
    snprintf(script, sizeof(script), "exit %d", EXECUTED);
    const char* const argv[] = {"sh", "-c", script, nullptr};
    execve("/bin/sh", argv, environ);
}

// Threads that end at once, on a stack of their own below the spawner's frame.
static void spawner(void*)
{
    constexpr uintptr_t STACK_GAP = 4096;
    for (;;) {
        lwpid_t thread;
        ucontext_t start;
        getcontext(&start);
        start.uc_flags = UC_CPU;
        start.uc_mcontext.pc = reinterpret_cast<uintptr_t>(_lwp_exit);
        start.uc_mcontext.regs[REG_SP] -= STACK_GAP;
        if (_lwp_create(&start, LWP_CREATE_DETACHED, &thread) != 0)
            sched_yield();
    }
}

TEST(the_winner_of_exit_exec_and_fork_decides)
{
    const size_t processes_before = processes_in_system(), files_before = open_files_in_system();
    test_random random(57);
    for (unsigned round = 0; round < ROUNDS; round++) {
        check_context("round %u", round);
        const bool exits = round % 2;
        const unsigned delay = random.below(MOST_SPINS);
        const pid_t racer = spawn([=] {
            start_thread(forker<fork>);
            start_thread(spawner);
            start_thread(forker<vfork>);
            start_thread(posix_spawner);
            start_thread(executor);
            for (unsigned spin = delay; spin > 0; spin--)
                asm volatile("");
            if (exits)
                exit(EXITED);
            for (;;)
                sched_yield();
        });
        const int status = wait_status(racer);
        CHECK(WIFEXITED(status));
        if (WEXITSTATUS(status) != EXECUTED)
            CHECK_EQ(WEXITSTATUS(status), exits ? EXITED : EXECUTED);
    }
    // The last children of the forkers may still be on their way out, through init.
    constexpr unsigned TRIES = 50, TRY_MS = 100;
    for (unsigned tries = 0; processes_in_system() != processes_before && tries < TRIES; tries++)
        sleep_ms(TRY_MS);
    CHECK_EQ(processes_in_system(), processes_before);
    CHECK_EQ(open_files_in_system(), files_before);
}
