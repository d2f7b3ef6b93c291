// Controlling terminals: who gets their signals, and who may use them.
#include "abi/mman.h"
#include "terminal.h"

static void check_stopped_by(pid_t pid, int signo)
{
    int status;
    CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
    CHECK_EQ(status, wait_stop_status(signo));
}

// Blocks the signals, so that they stay pending for take_signal().
static void hold_signals()
{
    const sigset_t all = sigset_t::all() - sigset_t::of(SIGTTIN, SIGTTOU, SIGCHLD);
    CHECK_OK(sigprocmask(SIG_BLOCK, &all, nullptr));
    for (const int dropped_by_default : {SIGTSTP, SIGINFO, SIGWINCH, SIGIO})
        CHECK_OK(signal(
            dropped_by_default, +[](int) {}));
}

// 0 if none arrives.
static int take_signal()
{
    const sigset_t all = sigset_t::all() - sigset_t::of(SIGCHLD);
    timespec limit = {.tv_nsec = 100'000'000};
    signal_info info;
    return max(sigtimedwait(&all, &info, &limit), 0);
}

TEST(signals_go_to_the_foreground_group)
{
    const terminal t;
    CHECK_CHILD(t.start_session([&] {
        const pid_t bystander = spawn_group_leader([] { sleep_ms(3000); });
        sleep_ms(50);
        hold_signals();
        for (const auto& [key, signo] : {std::pair{"\003", SIGINT}, {"\034", SIGQUIT}, {"\032", SIGTSTP}}) {
            put(t.master, key);
            CHECK_EQ(take_signal(), signo);
        }
        waiting(t.master);
        put(t.master, "\024");
        CHECK_EQ(take_signal(), SIGINFO);
        const char* status_line = waiting(t.master);
        CHECK(strncmp(status_line, "load: ", 6) == 0 && strstr(status_line, " cmd: job_control_test "));

        put(t.master, "a\031b\r");
        CHECK_EQ(take_signal(), 0);
        CHECK_TEXT(get(t.slave), "a");
        CHECK_EQ(take_signal(), SIGTSTP);

        for (const int expected : {SIGWINCH, 0}) {
            CHECK_OK(ioctl_set(t.master, TIOCSWINSZ, winsize{24, 80, 0, 0}));
            CHECK_EQ(take_signal(), expected);
        }
        CHECK_OK(ioctl(t.master, TIOCSIG, reinterpret_cast<void*>(SIGUSR1)));
        CHECK_EQ(take_signal(), SIGUSR1);
        CHECK_OK(ioctl_set(t.slave, FIOASYNC, 1));
        put(t.master, "\r");
        CHECK_EQ(take_signal(), SIGIO);
        CHECK_OK(change_modes(t.slave, [](termios& modes) { modes.ospeed = 0; }));
        CHECK_EQ(take_signal(), SIGHUP);
        CHECK_CHILD(bystander);
    }));
}

TEST(background_jobs_are_stopped)
{
    const terminal t;
    CHECK_CHILD(t.start_session([&] {
        CHECK_CHILD(spawn_group_leader([&] { put(t.slave, "allowed"); }));
        CHECK_OK(change_modes(t.slave, [](termios& modes) { modes.lflag |= TOSTOP; }));
        const pid_t reader = spawn_group_leader([&] { CHECK_TEXT(get(t.slave), "yours\n"); });
        const pid_t writer = spawn_group_leader([&] { put(t.slave, "x"); });
        const pid_t setter = spawn_group_leader([&] { t.make_raw(); });
        check_stopped_by(reader, SIGTTIN);
        for (const pid_t pid : {writer, setter}) {
            check_stopped_by(pid, SIGTTOU);
            kill(pid, SIGKILL);
        }
        CHECK_CHILD(spawn_group_leader([&] {
            signal(SIGTTIN, SIG_IGN);
            signal(SIGTTOU, SIG_IGN);
            char byte;
            CHECK_ERROR(read(t.slave, &byte, 1), EIO);
            put(t.slave, " too");
        }));
        CHECK_TEXT(get(t.master), "allowed too");

        CHECK_ERROR(ioctl_set(t.slave, TIOCSPGRP, 1), EPERM);
        CHECK_OK(ioctl_set(t.slave, TIOCSPGRP, reader));
        put(t.master, "yours\r");
        kill(reader, SIGCONT);
        CHECK_CHILD(reader);
    }));
}

// The leader's exit takes the terminal from a job that it left stopped inside a read. The exit waits for the
// job to leave the terminal, and the job, its group orphaned by the exit, must be continued for that.
TEST(a_leader_leaves_a_job_stopped_in_a_read)
{
    const terminal t;
    CHECK_CHILD(t.start_session([&] {
        const pid_t job = spawn_group_leader([&] {
            sleep_ms(100);
            char byte;
            (void)read(t.slave, &byte, 1);
        });
        CHECK_OK(setpgid(job, job));
        CHECK_OK(ioctl_set(t.slave, TIOCSPGRP, job));
        sleep_ms(300);
        CHECK_OK(kill(job, SIGSTOP));
        check_stopped_by(job, SIGSTOP);
    }));
}

// A leader's exit orphans a group whose stopped member then moves to a group of its own while the leader
// still waits for its output to drain. Nobody is left to continue the new group either, so a stop from the
// terminal must pass it by.
TEST(a_job_moves_while_its_leader_leaves)
{
    const terminal t;
    int report[2];
    CHECK_OK(pipe(report));
    const pid_t leader = spawn_session_leader([&] {
        CHECK_OK(ioctl(t.slave, TIOCSCTTY, nullptr));
        const pid_t job = spawn_group_leader([] { sleep_ms(3000); });
        CHECK_OK(setpgid(job, job));
        const pid_t mover = spawn([&] {
            CHECK_OK(signal(
                SIGHUP, +[](int) {}));
            CHECK_OK(kill(getpid(), SIGSTOP));
            CHECK_OK(setpgid(0, 0));
            CHECK_OK(kill(getpid(), SIGTSTP));
            put(report[1], "x");
        });
        CHECK_OK(setpgid(mover, job));
        check_stopped_by(mover, SIGSTOP);
        CHECK_OK(fcntl(t.slave, F_SETFL, O_NONBLOCK));
        static const char line[64] = {'.'};
        while (write(t.slave, line, sizeof(line)) > 0)
            continue;
    });
    close(report[1]);
    const auto reported = [&](int milliseconds) {
        pollfd record = {.fd = report[0], .events = POLLIN, .revents = 0};
        return CHECK_OK(poll(&record, 1, milliseconds)) == 1;
    };
    const bool in_the_drain = reported(1000);
    int status;
    while (CHECK_OK(waitpid(leader, &status, WNOHANG)) == 0) {
        char drained[256];
        if (poll_now(t.master, POLLIN))
            (void)read(t.master, drained, sizeof(drained));
        sleep_ms(20);
    }
    CHECK_EQ(status, 0);
    CHECK(in_the_drain || reported(3000));
    close(report[0]);
}

// Only the members of groups that the exit orphans are continued; a reader in the leader's own group, stopped
// inside a read of the terminal, is sent nothing that continues it. The exit must end all the same, and the
// reader, continued later, finds the terminal taken from it.
TEST(a_leader_leaves_a_reader_stopped_in_its_own_group)
{
    const terminal t;
    int report[2];
    CHECK_OK(pipe(report));
    const pid_t leader = t.start_session([&] {
        const pid_t reader = spawn([&] {
            CHECK_OK(signal(
                SIGHUP, +[](int) {}));
            char byte;
            const ssize_t got = read(t.slave, &byte, 1);
            put(report[1], got == 0 ? "end of file" : "no end");
        });
        sleep_ms(200);
        CHECK_OK(kill(reader, SIGSTOP));
        check_stopped_by(reader, SIGSTOP);
        CHECK_EQ(write(report[1], &reader, sizeof(reader)), sizeof(reader));
    });
    close(report[1]);
    pid_t reader;
    CHECK_EQ(read(report[0], &reader, sizeof(reader)), sizeof(reader));
    int status = 0;
    pid_t ended = 0;
    for (int waits = 0; waits < 100 && ended == 0; waits++) {
        sleep_ms(50);
        ended = CHECK_OK(waitpid(leader, &status, WNOHANG));
    }
    const bool still_stopped = !poll_now(report[0], POLLIN);
    CHECK_OK(kill(reader, SIGCONT));
    if (ended == 0)
        CHECK_CHILD(leader);
    CHECK(ended == leader && status == 0);
    CHECK(still_stopped);
    CHECK_TEXT(get(report[0]), "end of file");
    close(report[0]);
}

// The descriptor a stopped member tells of its SIGHUP on.
static int hangups;

// A child's exit waits in the last close of a terminal for output nobody reads, when its parent exits. The
// parent was all that kept the child's group from being orphaned: its stopped member must be sent SIGHUP and
// SIGCONT, though the child has not yet left the group.
TEST(a_group_is_orphaned_while_its_member_exits)
{
    const terminal t;
    int report[2], exiting[2];
    CHECK_OK(pipe(report));
    CHECK_OK(pipe(exiting));
    hangups = report[1];
    const pid_t parent = spawn([&] {
        spawn_group_leader([&] {
            const pid_t member = spawn([&] {
                close(t.slave);
                CHECK_OK(signal(
                    SIGHUP, +[](int) { (void)write(hangups, "h", 1); }));
                CHECK_OK(kill(getpid(), SIGSTOP));
            });
            check_stopped_by(member, SIGSTOP);
            CHECK_EQ(write(report[1], &member, sizeof(member)), sizeof(member));
            put(t.slave, "x");
            sleep_ms(100);
            put(exiting[1], "e");
        });
        close(t.slave);
        CHECK_TEXT(get(exiting[0], 1), "e");
        sleep_ms(200);
    });
    close(t.slave);
    pid_t member;
    CHECK_EQ(read(report[0], &member, sizeof(member)), sizeof(member));
    CHECK_CHILD(parent);
    pollfd record = {.fd = report[0], .events = POLLIN, .revents = 0};
    const bool told = CHECK_OK(poll(&record, 1, 1000)) == 1;
    if (!told)
        CHECK_OK(kill(member, SIGKILL));
    CHECK(told);
    CHECK_TEXT(get(report[0], 1), "h");
    for (int fd : {report[0], report[1], exiting[0], exiting[1]})
        close(fd);
}

TEST(controlling_terminal_device)
{
    const terminal t;
    int group;
    CHECK_ERROR(ioctl(t.slave, TIOCSCTTY, nullptr), EPERM);
    CHECK_ERROR(ioctl(t.slave, TIOCGPGRP, &group), ENOTTY);
    CHECK_CHILD(spawn_session_leader([] { CHECK_ERROR(open("/dev/tty", O_RDWR), ENXIO); }));
    CHECK_CHILD(t.start_session([&] {
        const int own = CHECK_OK(open("/dev/tty", O_RDWR));
        CHECK_EQ(ioctl_get(own, TIOCGSID), getpid());
        put(own, "hello");
        CHECK_TEXT(get(t.master), "hello");
        CHECK_ERROR(ioctl(own, TIOCSCTTY, nullptr), EINVAL);
        CHECK_ERROR(ioctl(own, TIOCNOTTY, nullptr), EINVAL);
        CHECK_CHILD(spawn([&] {
            CHECK_OK(ioctl(own, TIOCNOTTY, nullptr));
            CHECK_ERROR(write(own, "x", 1), EIO);
            CHECK_OK(setsid());
            CHECK_ERROR(ioctl(t.slave, TIOCSCTTY, nullptr), EPERM);
        }));
    }));
}

// A terminal that no session controls may still name a group to tell of input. When that group ends, the
// terminal must not go on naming it: another group may be made where it was.
TEST(a_terminal_forgets_the_group_it_names_when_that_ends)
{
    const terminal t;
    CHECK_CHILD(spawn_group_leader([&] { CHECK_OK(ioctl_set(t.slave, FIOSETOWN, getpid())); }));
    CHECK_EQ(ioctl_get(t.slave, FIOGETOWN), 0);

    const pid_t stranger = spawn_group_leader([] {
        hold_signals();
        sleep_ms(300);
        CHECK_EQ(take_signal(), 0);
    });
    sleep_ms(100);
    put(t.master, "\003");
    CHECK_CHILD(stranger);
}

// Makes the caller the leader of a new session that `t` controls, whose last close then comes from a
// process outside the session.
static void lose_terminal_to_an_outsider(const terminal& t)
{
    CHECK_OK(setsid());
    const int own = CHECK_OK(open(t.slave_path, O_RDWR));
    CHECK_OK(ioctl(own, TIOCSCTTY, nullptr));
    const pid_t outsider = spawn_session_leader([&] {
        sleep_ms(100);
        CHECK_OK(close(own));
    });
    CHECK_OK(close(own));
    CHECK_CHILD(outsider);
}

// As an ordinary user, runs then(t) in a child that was made such a session's leader, for a new terminal t.
template <typename Then>
static void in_a_session_whose_terminal_an_outsider_closed(Then then)
{
    become_user(100);
    const terminal t;
    CHECK_OK(close(t.slave));
    CHECK_CHILD(spawn([&] {
        lose_terminal_to_an_outsider(t);
        then(t);
    }));
}

// The session then still names the terminal. Opening it again and closing it from within must not take the
// terminal for the session's.
TEST(a_session_whose_terminal_was_closed_by_another_lets_go_quietly)
{
    in_a_session_whose_terminal_an_outsider_closed([](const terminal& t) {
        const int again = CHECK_OK(open(t.slave_path, O_RDWR));
        CHECK_OK(ioctl_set(again, FIOSETOWN, getpid()));
        CHECK_OK(close(again));
    });
}

// Such a session has no terminal any more: its leader may take one, the old one or another.
TEST(a_session_whose_terminal_was_closed_by_another_may_take_one)
{
    become_user(100);
    const terminal t, other;
    CHECK_OK(close(t.slave));
    for (const char* taken : {t.slave_path, other.slave_path}) {
        CHECK_CHILD(spawn([&] {
            lose_terminal_to_an_outsider(t);
            const int next = CHECK_OK(open(taken, O_RDWR));
            CHECK_OK(ioctl(next, TIOCSCTTY, nullptr));
            CHECK_EQ(ioctl_get<pid_t>(next, TIOCGSID), getpid());
            const int controlling = CHECK_OK(open("/dev/tty", O_RDWR));
            CHECK_OK(ioctl_set(next, TIOCFLUSH, 0));
            put(controlling, "x");
            CHECK_EQ(ioctl_get(next, TIOCOUTQ), 1);
            CHECK_OK(ioctl_set(next, TIOCFLUSH, 0)); // the leader's exit would wait for it to be read
        }));
    }
}

// Nor is it the session's to reach through /dev/tty, whichever session has taken it since.
TEST(a_session_whose_terminal_was_closed_by_another_does_not_reach_it_as_its_own)
{
    in_a_session_whose_terminal_an_outsider_closed([](const terminal& t) {
        int taken[2], done[2];
        CHECK_OK(pipe(taken));
        CHECK_OK(pipe(done));
        const pid_t other = spawn_session_leader([&] {
            const int own = CHECK_OK(open(t.slave_path, O_RDWR));
            CHECK_OK(ioctl(own, TIOCSCTTY, nullptr));
            put(taken[1], "t");
            CHECK_TEXT(get(done[0], 1), "e");
        });
        CHECK_TEXT(get(taken[0], 1), "t");
        CHECK_ERROR(open("/dev/tty", O_RDWR), ENXIO);
        put(done[1], "e");
        CHECK_CHILD(other);
    });
}

TEST(privileges)
{
    become_user(100);
    const terminal t;
    const int write_only = CHECK_OK(open(t.slave_path, O_WRONLY));
    CHECK_OK(ioctl(t.slave, TIOCEXCL, nullptr));
    CHECK_ERROR(open(t.slave_path, O_RDWR), EBUSY);
    CHECK_ERROR(ioctl_set(t.slave, TIOCCONS, 1), EACCES);
    CHECK_ERROR(ioctl_set(t.slave, TIOCSTI, 'x'), EACCES);
    CHECK_CHILD(t.start_session([&] {
        CHECK_ERROR(ioctl_set(write_only, TIOCSTI, 'x'), EPERM);
        CHECK_OK(ioctl_set(t.slave, TIOCSTI, '\n'));
        CHECK_TEXT(get(t.slave), "\n");
    }));
}

// An address chosen at random is told to the program's terminal, if it has one.
static void map_a_page_and_tell()
{
    CHECK_OK(sysctl_set("security.pax.aslr.debug", 1));
    void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_ANON | MAP_PRIVATE, -1, 0);
    CHECK_OK(sysctl_set("security.pax.aslr.debug", 0));
    CHECK_OK(mapped);
}

// A session that lost its terminal to a revoke goes on naming it. Once another session has taken the
// terminal, what the kernel tells the first session's processes must not be shown there.
TEST(a_terminal_taken_by_another_session_shows_nothing_meant_for_the_first)
{
    const terminal t;
    int ready[2], first_go[2], second_go[2];
    for (int* ends : {ready, first_go, second_go})
        CHECK_OK(pipe(ends));
    const pid_t first = spawn_session_leader([&] {
        const int own = CHECK_OK(open(t.slave_path, O_RDWR));
        CHECK_OK(ioctl(own, TIOCSCTTY, nullptr));
        CHECK_OK(close(own));
        put(ready[1], "1");
        CHECK_TEXT(get(first_go[0], 1), "g");
        map_a_page_and_tell();
    });
    CHECK_TEXT(get(ready[0], 1), "1");
    CHECK_OK(revoke(t.slave_path));
    const pid_t second = spawn_session_leader([&] {
        const int own = CHECK_OK(open(t.slave_path, O_RDWR));
        CHECK_OK(ioctl(own, TIOCSCTTY, nullptr));
        put(ready[1], "2");
        CHECK_TEXT(get(second_go[0], 1), "g");
        map_a_page_and_tell();
        CHECK_TEXT(get(second_go[0], 1), "e");
        CHECK_OK(ioctl_set(own, TIOCFLUSH, 0)); // else the exit would wait for the rest to be read
    });
    CHECK_TEXT(get(ready[0], 1), "2");
    put(first_go[1], "g");
    CHECK_CHILD(first);
    CHECK_TEXT(waiting(t.master), "");
    put(second_go[1], "g");
    CHECK(strstr(get(t.master), "pax_aslr_mmap: applying"));
    put(second_go[1], "e");
    CHECK_CHILD(second);
    for (const int* ends : {ready, first_go, second_go})
        for (int end = 0; end < 2; end++)
            close(ends[end]);
}
