#include "abi/ptrace.h"

#include "abi/exec.h"
#include "abi/mman.h"
#include "abi/poll.h"
#include "abi/reg.h"
#include "abi/spawn.h"
#include "check.h"

static int trace(int request, pid_t pid, const volatile void* address = nullptr, int data = 0)
{
    return ptrace(request, pid, const_cast<void*>(address), data);
}

template <typename Record>
static Record fetch(int request, pid_t pid, Record record = {})
{
    CHECK_OK(trace(request, pid, &record, sizeof(record)));
    return record;
}

static int resume(pid_t pid, int signo = 0, int request = TRQ_CONTINUE)
{
    return trace(request, pid, reinterpret_cast<void*>(TRACE_SAME_PC), signo);
}

#define CHECK_STOP(pid, signo) CHECK_EQ(wait_status(pid), wait_stop_status(signo))

// The child stands still before it runs `body`.
template <typename Body>
static pid_t spawn_traced(Body body)
{
    const pid_t pid = spawn([&] {
        CHECK_OK(trace(TRQ_TRACE_ME, 0));
        CHECK_OK(kill(getpid(), SIGSTOP));
        body();
    });
    CHECK_STOP(pid, SIGSTOP);
    return pid;
}

[[gnu::noipa]] static void leave_with(int status) { exit(status); }

TEST(a_breakpoint_stops_and_a_register_is_changed)
{
    constexpr int BREAK = 0x0001000d; // with a code of 0 the program would be moved past it
    auto* const place = reinterpret_cast<void*>(leave_with);
    // Text is writable for a debugger only where the protection policy says so.
    const int policy = sysctl_get("security.pax.mprotect.ptrace");
    CHECK_OK(sysctl_set("security.pax.mprotect.ptrace", 2));
    const pid_t child = spawn_traced([] { leave_with(1); });

    const int instruction = trace(TRQ_READ_TEXT, child, place);
    CHECK_EQ(instruction, *static_cast<int*>(place));
    CHECK_OK(trace(TRQ_WRITE_TEXT, child, place, BREAK));
    CHECK_EQ(*static_cast<volatile int*>(place), instruction);
    CHECK_OK(resume(child));
    CHECK_STOP(child, SIGTRAP);
    CHECK_EQ(fetch<ptrace_siginfo>(TRQ_GET_SIGINFO, child).info.si_code, TRAP_TRACE);

    reg regs;
    CHECK_OK(trace(TRQ_GET_REGS, child, &regs));
    CHECK(regs.pc == reinterpret_cast<uintptr_t>(place) && regs.regs[REG_A0] == 1);
    regs.regs[REG_A0] = 42;
    CHECK_OK(trace(TRQ_SET_REGS, child, &regs));
    CHECK_OK(trace(TRQ_WRITE_TEXT, child, place, instruction));
    CHECK_OK(resume(child, 0, TRQ_DETACH));
    CHECK_EQ(WEXITSTATUS(wait_status(child)), 42);
    CHECK_OK(sysctl_set("security.pax.mprotect.ptrace", policy));
}

// The policy that lets a debugger plant breakpoints opens private copies only: a shared mapping of a file
// the program could not write stays closed to it, and the file keeps its contents.
TEST(a_debugger_writes_private_copies_only)
{
    write_text("closed", "original");
    const int fd = CHECK_OK(open("closed", O_RDONLY));
    auto* const shared = static_cast<int*>(CHECK_OK(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0)));
    auto* const copy = static_cast<int*>(CHECK_OK(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0)));
    const int policy = sysctl_get("security.pax.mprotect.ptrace");
    CHECK_OK(sysctl_set("security.pax.mprotect.ptrace", 2));
    const pid_t child = spawn_traced([&] { exit(*copy == 0x21212121 && *shared != 0x21212121 ? 0 : 1); });

    CHECK_EQ(trace(TRQ_WRITE_DATA, child, shared, 0x21212121), -1);
    CHECK_OK(trace(TRQ_WRITE_DATA, child, copy, 0x21212121));
    CHECK_OK(resume(child));
    CHECK_CHILD(child);
    CHECK_OK(sysctl_set("security.pax.mprotect.ptrace", policy));
    CHECK_TEXT(read_file("closed"), "original");
}

TEST(the_debugger_decides_which_signals_arrive)
{
    static volatile int received;
    const pid_t child = spawn_traced([] {
        for (int signo : {SIGUSR1, SIGUSR2, SIGHUP})
            CHECK_OK(signal(
                signo, +[](int number) { received = received * 100 + number; }));
        for (int signo : {SIGTERM, SIGUSR1, SIGHUP, SIGURG})
            CHECK_OK(kill(getpid(), signo));
        sleep_ms(100000);
    });
    fetch(TRQ_SET_SIGPASS, child, sigset_t::of(SIGHUP));
    CHECK_OK(resume(child));
    CHECK_STOP(child, SIGTERM);
    CHECK_EQ(fetch<ptrace_siginfo>(TRQ_GET_SIGINFO, child).info.sender.pid, child);
    CHECK_OK(resume(child));
    CHECK_STOP(child, SIGUSR1);
    CHECK_OK(resume(child, SIGUSR2));
    CHECK_STOP(child, SIGURG);
    CHECK_EQ(trace(TRQ_READ_DATA, child, &received), SIGUSR2 * 100 + SIGHUP);
    CHECK_OK(resume(child, SIGALRM, TRQ_DETACH));
    CHECK_KILLED(child, SIGALRM);
}

TEST(attaching_borrows_a_child_from_its_parent)
{
    static char message[8] = "before";
    const pid_t target = spawn([] {
        while (static_cast<volatile char&>(message[0]) == 'b')
            sleep_ms(10);
        exit(strlen(message));
    });
    const pid_t debugger = spawn([&] {
        CHECK_OK(trace(TRQ_ATTACH, target));
        CHECK_ERROR(trace(TRQ_ATTACH, target), EBUSY);
        CHECK_ERROR(resume(target), EBUSY);
        CHECK_STOP(target, SIGSTOP);

        char after[] = "after";
        fetch(TRQ_IO, target,
              ptrace_io{TRACE_IO_WRITE_DATA, reinterpret_cast<uintptr_t>(message), after, sizeof(after)});
        aux_entry first;
        fetch(TRQ_IO, target, ptrace_io{TRACE_IO_READ_AUXV, 0, &first, sizeof(first)});
        CHECK_EQ(first.type, AT_PHDR);
        CHECK_OK(resume(target));
        CHECK_EQ(wait_status(target), 0x500);
    });
    CHECK_EQ(wait_status(target), 0x500);
    CHECK_CHILD(debugger);

    // A debugger that goes away takes the process with it.
    const pid_t abandoned = spawn([] { sleep_ms(100000); });
    CHECK_CHILD(spawn([&] { CHECK_OK(trace(TRQ_ATTACH, abandoned)); }));
    CHECK_KILLED(abandoned, SIGKILL);
}

TEST(other_users_and_set_id_processes_are_refused)
{
    const char* const argv[] = {"probe", "pause", nullptr};
    const auto start = [&](uid_t uid, bool execute) {
        return spawn([&] {
            become_user(uid);
            if (execute)
                execve("/tests/exec/probe", argv, nullptr);
            sleep_ms(100000);
        });
    };
    const pid_t foreign = start(1001, true), set_id = start(1000, false), own = start(1000, true);
    sleep_ms(500);
    CHECK_CHILD(spawn([&] {
        become_user(1000);
        CHECK_ERROR(trace(TRQ_ATTACH, foreign), EPERM);
        CHECK_ERROR(trace(TRQ_ATTACH, set_id), EPERM);
        CHECK_ERROR(trace(TRQ_ATTACH, getpid()), EINVAL);
        CHECK_ERROR(trace(TRQ_READ_DATA, own, argv), EPERM);
        CHECK_OK(trace(TRQ_ATTACH, own));
    }));
    for (pid_t pid : {foreign, set_id, own}) {
        CHECK_OK(kill(pid, SIGKILL));
        CHECK_KILLED(pid, SIGKILL);
    }
}

TEST(bad_arguments_are_refused)
{
    static char sequence[16];
    const pid_t child = spawn([] {
        CHECK_OK(rasctl(sequence, sizeof(sequence), 0));
        CHECK_OK(trace(TRQ_TRACE_ME, 0));
        kill(getpid(), SIGSTOP);
    });
    CHECK_STOP(child, SIGSTOP);

    ptrace_siginfo negative{};
    negative.info.si_signo = -1;
    ptrace_io into_sequence = {TRACE_IO_WRITE_DATA, reinterpret_cast<uintptr_t>(sequence + 4), sequence, 4};
    CHECK_ERROR(trace(3, child), EINVAL);
    CHECK_ERROR(resume(child, NSIG), EINVAL);
    CHECK_ERROR(resume(child, INT32_MIN), ESRCH);
    CHECK_ERROR(resume(child, -child, TRQ_DETACH), EINVAL);
    CHECK_ERROR(trace(TRQ_SET_SIGINFO, child, &negative, sizeof(negative)), EINVAL);
    CHECK_ERROR(trace(TRQ_LWP_STATUS, child, &negative, sizeof(ptrace_lwpstatus) + 1), EINVAL);
    CHECK_ERROR(trace(TRQ_DUMP_CORE, child, "core", -1), EINVAL);
    CHECK_ERROR(trace(TRQ_IO, child, &into_sequence), EACCES);
    CHECK_ERROR(trace(TRQ_READ_DATA, child, reinterpret_cast<void*>(0x20000000)), EINVAL);

    CHECK_OK(trace(TRQ_DUMP_CORE, child, "live.core", strlen("live.core")));
    CHECK(memcmp(read_file("live.core"), "\177ELF", 4) == 0);
    CHECK_OK(resume(child, -child));
    CHECK_CHILD(child);
}

TEST(system_calls_are_stopped_on_entry_and_exit)
{
    const pid_t child = spawn_traced([] { close(99); });
    for (int code : {TRAP_SYSCALL_ENTRY, TRAP_SYSCALL_EXIT}) {
        CHECK_OK(resume(child, 0, TRQ_SYSCALL));
        CHECK_STOP(child, SIGTRAP);
        const siginfo_t info = fetch<ptrace_siginfo>(TRQ_GET_SIGINFO, child).info;
        CHECK(info.si_code == code && info.call.number == SYS_close && info.call.args[0] == 99);
        CHECK_EQ(info.call.error, code == TRAP_SYSCALL_EXIT ? EBADF : 0);
    }
    CHECK_OK(trace(TRQ_KILL, child));
    CHECK_KILLED(child, SIGKILL);
}

// A thread that waits for a signal is stopped where it sleeps when another thread stops for the debugger. A
// signal it waits for that comes meanwhile must end the wait once the process goes on.
TEST(a_signal_that_comes_during_a_stop_ends_another_threads_wait)
{
    static constexpr int64_t patience_s = 5;
    const pid_t child = spawn_traced([] {
        const sigset_t wanted = sigset_t::of(SIGUSR1);
        CHECK_OK(sigprocmask(SIG_BLOCK, &wanted, nullptr));
        const lwpid_t waiter = start_thread([](void*) {
            const sigset_t wanted = sigset_t::of(SIGUSR1);
            timespec timeout = {.tv_sec = patience_s, .tv_nsec = 0};
            signal_info info;
            const int64_t start = now_us();
            CHECK_EQ(sigtimedwait(&wanted, &info, &timeout), SIGUSR1);
            CHECK_BETWEEN(now_us() - start, 0, patience_s * 1000000 / 2);
        });
        sleep_ms(50);
        CHECK_OK(_lwp_kill(_lwp_self(), SIGURG));
        join_thread(waiter);
    });
    CHECK_OK(resume(child));
    CHECK_STOP(child, SIGURG);
    CHECK_OK(kill(child, SIGUSR1));
    CHECK_OK(resume(child));
    CHECK_CHILD(child);
}

TEST(events_report_threads_forks_and_execs)
{
    const pid_t child = spawn_traced([] {
        join_thread(start_thread([](void*) {}));
        CHECK_CHILD(spawn([] {}));
        const char* const argv[] = {"probe", "exit", "0", nullptr};
        execve("/tests/exec/probe", argv, nullptr);
    });
    const auto next_event = [&](int event) {
        CHECK_OK(resume(child));
        CHECK_STOP(child, SIGTRAP);
        const auto state = fetch<ptrace_state>(TRQ_GET_PROCESS_STATE, child);
        CHECK_EQ(state.event, event);
        return state.other;
    };
    fetch(TRQ_SET_EVENT_MASK, child, TRACE_EVENT_ALL);

    const lwpid_t thread = next_event(TRACE_EVENT_LWP_CREATE);
    const auto newest = fetch<ptrace_lwpinfo>(TRQ_LWP_INFO, child);
    CHECK(newest.lid == thread && newest.event == TRACE_LWP_SIGNALLED);
    CHECK_EQ(fetch(TRQ_LWP_NEXT, child, ptrace_lwpstatus{thread, {}, {}, {}, 0}).lid, child);
    CHECK_OK(trace(TRQ_SUSPEND, child, nullptr, thread));
    CHECK_ERROR(resume(child, -thread), EDEADLK);
    CHECK_OK(trace(TRQ_RESUME, child, nullptr, thread));
    CHECK_EQ(next_event(TRACE_EVENT_LWP_EXIT), thread);

    const pid_t grandchild = next_event(TRACE_EVENT_FORK);
    CHECK_STOP(grandchild, SIGTRAP);
    CHECK_EQ(fetch<ptrace_state>(TRQ_GET_PROCESS_STATE, grandchild).other, child);
    fetch(TRQ_SET_SIGPASS, child, sigset_t::of(SIGCHLD));
    CHECK_OK(resume(grandchild, 0, TRQ_DETACH));

    next_event(0);
    CHECK_EQ(fetch<ptrace_siginfo>(TRQ_GET_SIGINFO, child).info.si_code, TRAP_EXEC);
    CHECK_OK(resume(child));
    CHECK_CHILD(child);
}

// A kill sent while the exec's event is reported must end the process, not leave it stopped by its own
// stop-at-exec setting with nothing to continue it.
TEST(a_kill_at_the_exec_event_wins_over_the_stop_at_exec)
{
    const pid_t child = spawn_traced([] {
        CHECK_OK(sysctl_set("proc.curproc.stopexec", 1));
        const char* const argv[] = {"probe", "exit", "0", nullptr};
        execve("/tests/exec/probe", argv, nullptr);
    });
    CHECK_OK(resume(child));
    CHECK_STOP(child, SIGTRAP);
    CHECK_EQ(fetch<ptrace_siginfo>(TRQ_GET_SIGINFO, child).info.si_code, TRAP_EXEC);
    CHECK_OK(kill(child, SIGKILL));
    CHECK_KILLED(child, SIGKILL);
}

// Whether a group takes part in job control depends on the parents its members go back to, not on a debugger
// that borrows one of them for a while. Here the group's only link to the rest of the session is its
// stopped leader's parent: neither the death of a traced member nor the end of its debugger may orphan the
// group and hang up the leader.
TEST(a_debugger_leaves_the_job_control_of_its_targets_group_alone)
{
    static int pids[2];
    CHECK_OK(pipe(pids));
    CHECK_CHILD(spawn_session_leader([] {
        const pid_t leader = spawn_group_leader([] {
            for (int i = 0; i < 2; i++) {
                const pid_t member = spawn([] { sleep_ms(100000); });
                CHECK_EQ(write(pids[1], &member, sizeof(member)), sizeof(member));
            }
            CHECK_OK(kill(getpid(), SIGSTOP));
        });
        pid_t members[2];
        for (pid_t& member : members)
            CHECK_EQ(read(pids[0], &member, sizeof(member)), sizeof(member));
        int status;
        CHECK_EQ(waitpid(leader, &status, WUNTRACED), leader);
        CHECK(WIFSTOPPED(status));

        // One member dies traced; the other is taken along by its debugger's end.
        for (const bool killed : {true, false}) {
            const pid_t member = members[killed ? 0 : 1];
            CHECK_CHILD(spawn([=] {
                CHECK_OK(trace(TRQ_ATTACH, member));
                CHECK_STOP(member, SIGSTOP);
                if (killed) {
                    CHECK_OK(trace(TRQ_KILL, member));
                    CHECK_KILLED(member, SIGKILL);
                }
            }));
            sleep_ms(200);
            CHECK_EQ(waitpid(leader, &status, WNOHANG | WCONTINUED), 0);
        }
        CHECK_OK(kill(leader, SIGKILL));
        CHECK_KILLED(leader, SIGKILL);
    }));
}

// A member whose parent ends while a debugger holds it goes back to init, so its group is orphaned then.
TEST(a_borrowed_members_parent_ends_and_orphans_the_group)
{
    static int pids[2], hangups[2], parent_go[2], debugger_go[2];
    for (int* ends : {pids, hangups, parent_go, debugger_go})
        CHECK_OK(pipe(ends));
    const auto release = [](int* ends) { CHECK_EQ(write(ends[1], "", 1), 1); };
    const auto await = [](int* ends) {
        char byte;
        CHECK_EQ(read(ends[0], &byte, 1), 1);
    };
    CHECK_CHILD(spawn_session_leader([&] {
        const pid_t parent = spawn([&] {
            spawn_group_leader([] {
                const pid_t stopped = spawn([] {
                    CHECK_OK(signal(
                        SIGHUP, +[](int) { write(hangups[1], "", 1); }));
                    CHECK_OK(kill(getpid(), SIGSTOP));
                });
                int status;
                CHECK_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
                const pid_t self = getpid();
                CHECK_EQ(write(pids[1], &self, sizeof(self)), sizeof(self));
                sleep_ms(100000);
            });
            await(parent_go);
        });
        pid_t member;
        CHECK_EQ(read(pids[0], &member, sizeof(member)), sizeof(member));
        const pid_t debugger = spawn([&] {
            CHECK_OK(trace(TRQ_ATTACH, member));
            CHECK_STOP(member, SIGSTOP);
            release(pids);
            await(debugger_go);
        });
        await(pids);
        release(parent_go);
        CHECK_CHILD(parent);
        pollfd hangup = {hangups[0], POLLIN, 0};
        CHECK_EQ(poll(&hangup, 1, 5000), 1);
        release(debugger_go);
        CHECK_CHILD(debugger);
    }));
}

// A parent that ignores its children's ends never waits: the child that its debugger saw die must not stay
// with it as a zombie.
TEST(a_debugger_leaves_no_zombie_to_a_parent_that_does_not_wait)
{
    static int go[2], done[2];
    CHECK_OK(pipe(go));
    CHECK_OK(pipe(done));
    CHECK_CHILD(spawn([] {
        const pid_t child = spawn([] { sleep_ms(100000); });
        spawn([=] {
            char byte;
            CHECK_EQ(read(go[0], &byte, 1), 1);
            CHECK_OK(trace(TRQ_ATTACH, child));
            CHECK_STOP(child, SIGSTOP);
            CHECK_OK(trace(TRQ_KILL, child));
            CHECK_KILLED(child, SIGKILL);
            CHECK_EQ(write(done[1], "", 1), 1);
        });
        CHECK_OK(signal(SIGCHLD, SIG_IGN));
        CHECK_EQ(write(go[1], "", 1), 1);
        char byte;
        CHECK_EQ(read(done[0], &byte, 1), 1);
        int status;
        CHECK_ERROR(waitpid(child, &status, WNOHANG), ECHILD);
        forget_children();
    }));
}

// A spawn that fails in the new process tells its caller that there is none, so nothing of it may come back
// to the caller later, not even when a debugger was to be told of the spawn.
TEST(a_failed_spawn_leaves_its_traced_caller_nothing_to_collect)
{
    const pid_t child = spawn_traced([] {
        const char* const argv[] = {"probe", "exit", "0", nullptr};
        spawn_action bad_close = {.type = SPAWN_CLOSE, .fd = 77, .path = nullptr, .open_flags = 0, .mode = 0};
        const spawn_file_actions actions = {1, 1, &bad_close};
        spawn_attributes attributes{};
        attributes.flags = POSIX_SPAWN_RETURNERROR;
        pid_t pid;
        CHECK_EQ(posix_spawn(&pid, "/tests/exec/probe", &actions, &attributes, argv, nullptr), EBADF);
        sleep_ms(200);
        CHECK_ERROR(waitpid(WAIT_ANY, nullptr, WNOHANG), ECHILD);
    });
    fetch(TRQ_SET_EVENT_MASK, child, TRACE_EVENT_SPAWN);
    fetch(TRQ_SET_SIGPASS, child, sigset_t::of(SIGCHLD));
    CHECK_OK(resume(child));
    CHECK_CHILD(child);
}

// Only a debugger can let a thread that it suspended run again: when it detaches, the thread must go on
// with the rest of the process.
TEST(a_thread_suspended_by_a_debugger_runs_again_after_the_detach)
{
    const pid_t child = spawn_traced([] {
        const lwpid_t thread = start_thread([](void*) { sleep_ms(200); });
        CHECK_OK(kill(getpid(), SIGSTOP));
        join_thread(thread);
    });
    CHECK_OK(resume(child));
    CHECK_STOP(child, SIGSTOP);
    const auto newest = fetch<ptrace_lwpinfo>(TRQ_LWP_INFO, child);
    CHECK(newest.lid != 0 && newest.lid != child);
    CHECK_OK(trace(TRQ_SUSPEND, child, nullptr, newest.lid));
    CHECK_OK(resume(child, 0, TRQ_DETACH));

    int status;
    for (int waits = 0; waitpid(child, &status, WNOHANG) == 0; waits++) {
        if (waits == 50)
            CHECK_OK(kill(child, SIGKILL));
        sleep_ms(100);
    }
    CHECK_EQ(status, 0);
    forget_children();
}

// The end of a traced process that its debugger did not collect before it ended itself goes back to the
// parent as an end that nobody has seen: a parent that never waits leaves it to init.
TEST(an_end_the_debugger_left_uncollected_follows_the_parents_rules)
{
    static int done[2];
    CHECK_OK(pipe(done));
    CHECK_CHILD(spawn([] {
        CHECK_OK(signal(SIGCHLD, SIG_IGN));
        const pid_t child = spawn([] { sleep_ms(100000); });
        const pid_t debugger = spawn([=] {
            CHECK_OK(signal(SIGCHLD, SIG_DFL));
            CHECK_OK(trace(TRQ_ATTACH, child));
            CHECK_STOP(child, SIGSTOP);
            CHECK_OK(trace(TRQ_KILL, child));
            int status;
            CHECK_EQ(waitpid(child, &status, WNOWAIT), child);
            CHECK_EQ(write(done[1], "", 1), 1);
        });
        char byte;
        CHECK_EQ(read(done[0], &byte, 1), 1);
        for (int waits = 0; kill(debugger, 0) == 0 && waits < 250; waits++)
            sleep_ms(20);
        CHECK_ERROR(kill(debugger, 0), ESRCH);
        int status;
        CHECK_ERROR(waitpid(child, &status, WNOHANG), ECHILD);
        forget_children();
    }));
}
