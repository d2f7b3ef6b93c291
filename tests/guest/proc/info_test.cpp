/*
 * Checks what sysctl tells about processes: records of state and identity, argument and
 * environment strings, paths and thread lists, and how much of it another user or a chrooted
 * caller gets. Helpers wrap each kind of request and turn failure into -1 with errno kept, so they
 * serve the checks of results and those of errors alike. Strings land in one static buffer that
 * the next request overwrites, so a text has to be compared before another is fetched. Children
 * are killed and reaped by the test that started them.
 */
#include "abi/lwp.h"
#include "abi/procinfo.h"
#include "abi/sysctl.h"
#include "check.h"

static pid_t start_known_child()
{
    const pid_t child = spawn([] {
        // argv[0] differs from the file's name, so that a check can tell the arguments from the
        // command name.
        const char* const argv[] = {"known", "pause", "last", nullptr};
        const char* const envp[] = {"SECRET=1", nullptr};
        become_user(1000);
        CHECK_OK(chdir("/tmp"));
        CHECK_OK(setpriority(0, 0, 3));
        execve("/tests/exec/probe", argv, envp);
    });
    // Leaves time for the exec and for the probe to fall asleep; sooner, the records might still
    // describe the forked test.
    sleep_ms(300);
    return child;
}

// The number of records, or -1.
static int list(int operation, int argument, proc2_info* info, int stride = sizeof(proc2_info), int count = 1)
{
    const int name[] = {CTL_KERN, KERN_PROC2, operation, argument, stride, count};
    size_t size = sizeof(*info);
    // size comes back as the bytes written, so one record gives 1 and an empty answer gives 0.
    // Only one record fits in info, whatever count asks for.
    return sysctl(name, countof(name), info, &size, nullptr, 0) == 0 ? size / stride : -1;
}

static char text[64];

static int fetch(pid_t pid, int which, size_t room = sizeof(text))
{
    const int name[] = {CTL_KERN, KERN_PROC_ARGS, pid, which};
    // room goes in as the space offered and comes back as the length of the answer.
    return sysctl(name, countof(name), text, &room, nullptr, 0) == 0 ? room : -1;
}

// The number of thread records of `pid`, or -1.
static int threads_of(pid_t pid)
{
    const int name[] = {CTL_KERN, KERN_LWP, pid, sizeof(lwp_info_record), 4};
    lwp_info_record records[4];
    size_t size = sizeof(records);
    return sysctl(name, countof(name), records, &size, nullptr, 0) == 0 ? size / sizeof(records[0]) : -1;
}

TEST(records_describe_a_known_child)
{
    const pid_t child = start_known_child();
    proc2_info info;
    CHECK_EQ(list(KERN_PROC_RUID, 1000, &info), 1);
    CHECK(info.pid == child && info.ppid == getpid() && info.pgid == getpgrp() && info.euid == 1000);
    CHECK(info.state == LWP_SLEEPING && info.nice == NZERO + 3 && info.lwp_count == 1 &&
          info.resident_pages > 0);
    CHECK_TEXT(info.comm, "probe");
    CHECK_TEXT(info.wmesg, "pause");
    CHECK_TEXT(info.emulation, "zorvik");

    const int old_name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, child};
    static old_proc_info old;
    size_t size = sizeof(old);
    CHECK_OK(sysctl(old_name, countof(old_name), &old, &size, nullptr, 0));
    CHECK(size == sizeof(old) && old.extended.ppid == getpid() && old.extended.user_cred.euid == 1000);

    constexpr char ARGUMENTS[] = "known\0pause\0last";
    // Each string keeps its null: 6 + 6 + 5 = 17 bytes, the size of the literal.
    CHECK_EQ(fetch(child, KERN_PROC_ARGV), sizeof(ARGUMENTS));
    CHECK(memcmp(text, ARGUMENTS, sizeof(ARGUMENTS)) == 0);
    // Arguments that do not fit are cut short without an error, unlike the path below, which gives
    // ENOSPC.
    CHECK_EQ(fetch(child, KERN_PROC_ARGV, 8), 8);
    CHECK(fetch(child, KERN_PROC_NARGV) == sizeof(int) && text[0] == 3);
    CHECK_OK(fetch(child, KERN_PROC_ENV));
    CHECK_TEXT(text, "SECRET=1");
    CHECK_OK(fetch(child, KERN_PROC_PATHNAME));
    CHECK_TEXT(text, "/tests/exec/probe");
    CHECK_OK(fetch(child, KERN_PROC_CWD));
    CHECK_TEXT(text, "/tmp");
    CHECK_ERROR(fetch(child, KERN_PROC_PATHNAME, 4), ENOSPC);

    CHECK_OK(kill(child, SIGTERM));
    // WNOWAIT leaves the zombie in place, so that its record can be read and CHECK_KILLED can
    // still reap it.
    CHECK_EQ(waitpid(child, nullptr, WNOWAIT), child);
    CHECK_EQ(list(KERN_PROC_PID, child, &info), 1);
    CHECK(info.state == PROC_ZOMBIE && info.exit_status == SIGTERM && !info.times_valid);
    CHECK_KILLED(child, SIGTERM);
}

TEST(bad_requests_are_refused)
{
    proc2_info info;
    CHECK_ERROR(list(KERN_PROC_ALL, 0, &info, -1), EINVAL);
    CHECK_ERROR(list(KERN_PROC_ALL, 0, &info, sizeof(info), -1), EINVAL);
    CHECK_ERROR(list(KERN_PROC_RGID + 1, 0, &info), EINVAL);
    CHECK_ERROR(list(KERN_PROC_ALL, 0, &info, sizeof(info), 100), ENOMEM);
    CHECK_ERROR(fetch(0, KERN_PROC_ARGV), EINVAL);
}

TEST(another_user_sees_less)
{
    const pid_t child = start_known_child();
    proc2_info info;
    CHECK_OK(sysctl_set("kern.expose_address", 2));
    CHECK_EQ(list(KERN_PROC_PID, child, &info), 1);
    // The address that setting 2 shows; under setting 1 the other user must not get it.
    const uint64_t address = info.address;
    CHECK_OK(sysctl_set("kern.expose_address", 1));

    for (int curtain : {1, 0}) {
        CHECK_OK(sysctl_set("security.models.extensions.curtain", curtain));
        CHECK_CHILD(spawn([&] {
            become_user(1001);
            // The devices that anyone may open do not count as memory devices.
            CHECK_OK(close(CHECK_OK(open("/dev/null", O_RDONLY))));
            CHECK_OK(close(CHECK_OK(open("/dev/zero", O_RDONLY))));
            CHECK_ERROR(open("/dev/kmem", O_RDONLY), EACCES);
            CHECK_ERROR(open("/dev/ksyms", O_RDONLY), EACCES);
            CHECK_EQ(list(KERN_PROC_PID, getpid(), &info), 1);
            // A hidden process makes an empty list, not an error: 0 records with the curtain at 1,
            // one with it at 0.
            CHECK_EQ(list(KERN_PROC_PID, child, &info), !curtain);
            CHECK(info.address != address);
            CHECK_EQ(fetch(child, KERN_PROC_ARGV) == -1, curtain);
            CHECK_ERROR(fetch(child, KERN_PROC_ENV), EPERM);
            if (curtain)
                CHECK_ERROR(threads_of(child), ESRCH);
            else
                CHECK_EQ(threads_of(child), 1);
            CHECK_EQ(threads_of(getpid()), 1);
        }));
    }
    CHECK_OK(kill(child, SIGKILL));
    CHECK_KILLED(child, SIGKILL);
}

// A process that sits in `directory` until it is killed.
static pid_t start_sitting_in(const char* directory)
{
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t child = spawn([&] {
        CHECK_OK(chdir(directory));
        // Sent only after chdir(), so once the parent has read it the child's directory is
        // settled.
        CHECK_OK(write(ready[1], "", 1));
        for (;;)
            sleep_ms(1000);
    });
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    CHECK_OK(close(ready[0]));
    CHECK_OK(close(ready[1]));
    return child;
}

TEST(a_chrooted_caller_sees_directories_from_its_own_root)
{
    CHECK_OK(mkdir("jail", 0755));
    CHECK_OK(mkdir("jail/inner", 0755));
    const pid_t inside = start_sitting_in("jail/inner"), outside = start_sitting_in(".");
    CHECK_CHILD(spawn([&] {
        CHECK_OK(chroot("jail"));
        CHECK_OK(chdir("/"));
        CHECK_OK(fetch(inside, KERN_PROC_CWD));
        CHECK_TEXT(text, "/inner");
        // This directory lies above the caller's root, so no path from that root leads to it.
        CHECK_ERROR(fetch(outside, KERN_PROC_CWD), ENOENT);
        CHECK_OK(fetch(getpid(), KERN_PROC_CWD));
        CHECK_TEXT(text, "/");
    }));
    for (pid_t child : {inside, outside}) {
        CHECK_OK(kill(child, SIGKILL));
        CHECK_KILLED(child, SIGKILL);
    }
}
