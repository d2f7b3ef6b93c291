/*
 * Follows processes as their parent sees them: how they are made, what the wait calls report about
 * exits, stops and continues, who inherits orphans, and how groups and sessions limit what may be
 * done to them. Children either wait for a signal or end with a known code, and the parent
 * compares the raw status, in which the exit code sits in the second byte. Several tests depend on
 * a wait that leaves the child unreaped, or on a sleep that lets a child get far enough first.
 */
#include "abi/resource.h"
#include "check.h"

static void wait_for_ever()
{
    // A signal that does not kill, such as a stop followed by a continue, must not end the wait.
    for (;;)
        sigsuspend(nullptr);
}

static int status_with(pid_t pid, int options)
{
    int status;
    CHECK_EQ(waitpid(pid, &status, options), pid);
    return status;
}

TEST(many_children_have_distinct_ids_and_are_all_reaped)
{
    const int64_t before = sysctl_get<int64_t>("kern.uidinfo.proccnt");
    pid_t children[100];
    for (pid_t& child : children) {
        child = spawn(wait_for_ever);
        // Compared with all the earlier ones, which for 100 children makes 4950 pairs. None has
        // been reaped yet, so no id is free to be used again.
        for (const pid_t* earlier = children; earlier != &child; earlier++)
            CHECK(*earlier != child);
    }
    CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.proccnt"), before + countof(children));
    for (pid_t child : children)
        CHECK_OK(kill(child, SIGTERM));
    for (pid_t child : children)
        CHECK_KILLED(child, SIGTERM);
    CHECK_ERROR(waitpid(WAIT_ANY, nullptr, 0), ECHILD);
    CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.proccnt"), before);
}

TEST(wait_reports_exit_stop_and_continue)
{
    const pid_t exited = spawn([] { exit(3); });
    CHECK_EQ(status_with(exited, WNOWAIT), 0x300);
    // A zombie still accepts signals but is past being changed by them: the status stays 0x300.
    // Only after it is reaped is the id unknown.
    CHECK_OK(kill(exited, SIGKILL));
    CHECK_EQ(wait_status(exited), 0x300);
    CHECK_ERROR(kill(exited, 0), ESRCH);

    const pid_t child = spawn(wait_for_ever), younger = spawn(wait_for_ever);
    CHECK_EQ(waitpid(WAIT_ANY, nullptr, WNOHANG), 0);
    CHECK_OK(kill(child, SIGSTOP));
    CHECK_EQ(status_with(child, WUNTRACED), wait_stop_status(SIGSTOP));
    // A stop is reported once; with that done there is nothing new to tell.
    CHECK_EQ(waitpid(child, nullptr, WUNTRACED | WNOHANG), 0);

    // The parent is asleep in wait when the child is continued.
    spawn([&] { sleep_ms(20), kill(child, SIGCONT), sleep_ms(500); });
    int status;
    // The helper stays alive for another 500 ms after sending SIGCONT, so that its own end is not
    // what WAIT_ANY finds.
    CHECK_EQ(waitpid(WAIT_ANY, &status, WCONTINUED), child);
    CHECK(WIFCONTINUED(status));

    // A stopped process holds on to a fatal signal until it runs again, except for SIGKILL.
    for (pid_t pid : {child, younger}) {
        CHECK_OK(kill(pid, SIGSTOP));
        status_with(pid, WUNTRACED);
        CHECK_OK(kill(pid, SIGTERM));
    }
    sleep_ms(20);
    // SIGTERM is pending but the child is still stopped, so it has not ended yet.
    CHECK_EQ(waitpid(child, nullptr, WNOHANG), 0);
    CHECK_OK(kill(child, SIGCONT));
    CHECK_KILLED(child, SIGTERM);
    CHECK_OK(kill(younger, SIGKILL));
    CHECK_KILLED(younger, SIGKILL);
}

TEST(wait6_selects_and_describes)
{
    const pid_t other = spawn([] {});
    const pid_t child = spawn([] {
        become_user(1000);
        for (const int64_t end = now_us() + 100000; now_us() < end;)
            continue;
        exit(7);
    });
    // Until the child has changed its user, a search by uid 1000 would find no child at all.
    sleep_ms(20);
    wrusage usage;
    siginfo_t info;
    // WNOHANG alone names no event to wait for.
    CHECK_ERROR(wait6(P_ALL, 0, nullptr, WNOHANG, nullptr, nullptr), EINVAL);
    CHECK_ERROR(wait6(P_UID, 1001, nullptr, WEXITED, nullptr, nullptr), ECHILD);
    CHECK_EQ(wait6(P_UID, 1000, nullptr, WEXITED, &usage, &info), child);
    CHECK(info.si_code == CLD_EXITED && info.child.status == 7 && info.child.uid == 1000);
    // The child kept busy for 100 ms; user and system time are added because the split between
    // them is not fixed.
    CHECK_BETWEEN(usage.wru_self.ru_utime.tv_usec + usage.wru_self.ru_stime.tv_usec, 80000, 150000);

    rusage children;
    CHECK_OK(getrusage(RUSAGE_CHILDREN, &children));
    // The other child is reaped only below, so the total for children holds this one's time alone.
    CHECK_EQ(children.ru_stime.tv_usec, usage.wru_self.ru_stime.tv_usec);
    CHECK_CHILD(other);
}

TEST(vfork_holds_the_parent_and_shares_its_memory)
{
    static volatile bool done;
    const pid_t pid = CHECK_OK(vfork());
    if (pid == 0) {
        // Long enough for a parent that was not held to go on and find done still false.
        sleep_ms(50);
        done = true;
        _exit(0);
    }
    CHECK(done);
    CHECK_CHILD(pid);
}

TEST(clone_shares_what_it_is_told_to)
{
    CHECK_ERROR(syscall(SYS___clone, CLONE_SIGHAND, 0), EINVAL);
    CHECK_ERROR(syscall(SYS___clone, NSIG, 0), EINVAL);
    // The low byte, which names the exit signal, is 0. CLONE_VFORK holds the parent until the
    // child exits, so descriptor 20 is there by the time it is closed.
    const pid_t pid = CHECK_OK(syscall(SYS___clone, CLONE_FILES | CLONE_VFORK, 0));
    if (pid == 0)
        _exit(dup2(STDIN, 20));
    // Works only if the child's dup2() went into a table shared with the parent.
    CHECK_OK(close(20));

    // It sends no signal when it exits, so a plain wait passes it over.
    CHECK_ERROR(waitpid(pid, nullptr, 0), ECHILD);
    CHECK_EQ(WEXITSTATUS(status_with(pid, WALTSIG)), 20);
}

TEST(orphans_and_unwanted_children_go_to_init)
{
    int ends[2];
    CHECK_OK(pipe(ends));
    CHECK_CHILD(spawn([&] {
        spawn([&] {
            sleep_ms(50);
            const pid_t parent = getppid();
            write(ends[1], &parent, sizeof(parent));
        });
    }));
    pid_t parent;
    // The middle process ends at once while its child sleeps 50 ms, so that child has been handed
    // over by the time it asks for its parent.
    CHECK_EQ(read(ends[0], &parent, sizeof(parent)), sizeof(parent));
    CHECK_EQ(parent, 1);

    CHECK_OK(signal(SIGCHLD, SIG_IGN));
    spawn([] { sleep_ms(20); });
    // While SIGCHLD is ignored no zombie is kept: the wait lasts until the child is gone, then
    // finds none to report.
    CHECK_ERROR(waitpid(WAIT_ANY, nullptr, 0), ECHILD);
}

TEST(groups_and_sessions_follow_the_rules)
{
    const pid_t self = getpid(), old_group = getpgrp();
    const char* const argv[] = {"probe", "pause", nullptr};
    const pid_t forked = spawn(wait_for_ever),
                executed = spawn([&] { execve("/tests/exec/probe", argv, nullptr); });
    sleep_ms(300);

    // A parent may move a child to another group only until the child has executed a program.
    CHECK_ERROR(setpgid(executed, 0), EACCES);
    CHECK_ERROR(setpgid(getppid(), 0), ESRCH);
    CHECK_ERROR(setpgid(forked, executed), EPERM);
    CHECK_OK(setpgid(forked, 0));
    CHECK_OK(setpgid(0, 0));
    CHECK_ERROR(setsid(), EPERM);
    // A group leader cannot start a session, so the test first joins the child's group and then
    // leaves it by setsid().
    CHECK_OK(setpgid(0, forked));
    CHECK_EQ(setsid(), self);
    CHECK(getsid(0) == self && getpgid(0) == self && getpgid(executed) == old_group);
    CHECK_ERROR(setpgid(0, forked), EPERM);
    CHECK_ERROR(setpgid(forked, self), EPERM);

    char login[20] = {};
    CHECK_ERROR(setlogin("seventeen letters"), EINVAL);
    // Sixteen characters are the longest name allowed; the one refused above has 17.
    CHECK_OK(setlogin("exactly16letters"));
    CHECK_OK(getlogin(login, sizeof(login)));
    CHECK_TEXT(login, "exactly16letters");

    CHECK_OK(kill(-forked, SIGTERM));
    CHECK_OK(kill(executed, SIGTERM));
    CHECK_KILLED(forked, SIGTERM);
    CHECK_KILLED(executed, SIGTERM);
}

TEST(a_stopped_member_of_an_orphaned_group_is_hung_up_and_continued)
{
    static int ends[2];
    CHECK_OK(pipe(ends));
    CHECK_CHILD(spawn_session_leader([] {
        const pid_t member = spawn_group_leader([] {
            const auto report = +[](int signo) { write(ends[1], &signo, 1); };
            CHECK_OK(signal(SIGHUP, report));
            CHECK_OK(signal(SIGCONT, report));
            CHECK_OK(kill(getpid(), SIGTSTP));
            // With nobody to continue it, the terminal's stops no longer apply.
            CHECK_OK(kill(getpid(), SIGTSTP));
            write(ends[1], "", 1);
        });
        // The leader leaves only after it has seen the stop. Its exit orphans the member's group,
        // which brings SIGHUP and SIGCONT.
        CHECK_EQ(status_with(member, WUNTRACED), wait_stop_status(SIGTSTP));
    }));

    char seen[3];
    for (char& signo : seen)
        CHECK_EQ(read(ends[0], &signo, 1), 1);
    // The two signals may arrive in either order, so they are compared as a set. The 0 must come
    // last: it shows that the second stop was passed over.
    CHECK(sigset_t::of(seen[0], seen[1]) == sigset_t::of(SIGHUP, SIGCONT) && seen[2] == 0);
}

// A terminal's stop that was caught when sent, and is defaulted before it is let through, must not stop a
// member of an orphaned group either.
TEST(a_held_back_terminal_stop_leaves_an_orphaned_group_running)
{
    const pid_t member = spawn_session_leader([] {
        for (int signo : {SIGTSTP, SIGTTIN, SIGTTOU}) {
            const sigset_t held = sigset_t::of(signo);
            CHECK_OK(sigprocmask(SIG_BLOCK, &held, nullptr));
            // With a handler in place the blocked signal is kept pending, and the default action
            // returns before the signal is let through.
            CHECK_OK(signal(
                signo, +[](int) {}));
            CHECK_OK(kill(getpid(), signo));
            CHECK_OK(signal(signo, SIG_DFL));
            CHECK_OK(sigprocmask(SIG_UNBLOCK, &held, nullptr));
        }
    });
    // WUNTRACED would also report a stop, so a status of 0 means that the member ran to its end.
    CHECK_EQ(status_with(member, WUNTRACED), 0);
}

TEST(stop_flags_stop_at_fork_and_exit)
{
    CHECK_OK(sysctl_set("proc.curproc.stopfork", 1));
    const pid_t child = spawn([] { CHECK_OK(sysctl_set("proc.curproc.stopexit", 1)); });
    // The first stop comes from the flag inherited at the fork, the second from the one the child
    // sets for its exit.
    for (int stop = 0; stop < 2; stop++) {
        CHECK(WIFSTOPPED(status_with(child, WUNTRACED)));
        CHECK_OK(kill(child, SIGCONT));
    }
    CHECK_CHILD(child);
}
