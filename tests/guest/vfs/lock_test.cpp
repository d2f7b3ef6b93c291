// Advisory locks.
#include "abi/mount.h"
#include "abi/tmpfs.h"
#include "abi/wait.h"
#include "files.h"

static int fd;

static int lock(int command, int16_t type, off_t start, off_t length)
{
    struct flock range = {start, length, 0, type, SEEK_SET};
    return fcntl(fd, command, reinterpret_cast<intptr_t>(&range));
}

// This process's locks as another sees them, such as "w0-39 r60-".
static void check_locks(const char* expected)
{
    CHECK_CHILD(spawn([=] {
        char text[100] = "";
        struct flock range = {0, 0, 0, F_WRLCK, SEEK_SET};
        for (size_t used = 0;; range = {range.l_start + range.l_len, 0, 0, F_WRLCK, SEEK_SET}) {
            CHECK_OK(fcntl(fd, F_GETLK, reinterpret_cast<intptr_t>(&range)));
            if (range.l_type == F_UNLCK)
                break;
            CHECK_EQ(range.l_pid, getppid());
            used += snprintf(text + used, sizeof(text) - used, "%s%c%lld-", used ? " " : "",
                             range.l_type == F_WRLCK ? 'w' : 'r', range.l_start);
            if (range.l_len == 0)
                break;
            used += snprintf(text + used, sizeof(text) - used, "%lld", range.l_start + range.l_len - 1);
        }
        CHECK_TEXT(text, expected);
    }));
}

static int open_file() { return CHECK_OK(open("file", O_CREAT | O_RDWR, 0644)); }

TEST(ranges_split_and_change)
{
    fd = open_file();
    const struct {
        int16_t type;
        off_t start, length;
        const char* result;
    } steps[] = {
        {F_WRLCK, 0, 100, "w0-99"},
        {F_UNLCK, 40, 20, "w0-39 w60-99"},
        {F_RDLCK, 30, 40, "w0-29 r30-69 w70-99"},
        {F_WRLCK, 50, -10, "w0-29 r30-39 w40-49 r50-69 w70-99"},
        {F_RDLCK, 20, 0, "w0-19 r20-"},
        {F_UNLCK, 0, 100, "r100-"},
    };
    for (const auto& step : steps) {
        CHECK_OK(lock(F_SETLK, step.type, step.start, step.length));
        check_locks(step.result);
    }
    CHECK_ERROR(lock(F_SETLK, F_RDLCK, INT64_MAX - 0xff, 0x200), EINVAL);
    CHECK_ERROR(lock(F_GETLK, F_UNLCK, 0, 0), EINVAL); // names no lock to look for
    CHECK_OK(close(open_file()));
    check_locks("");
}

TEST(a_waiter_needs_its_whole_range)
{
    fd = open_file();
    CHECK_OK(lock(F_SETLK, F_RDLCK, 0, 100));
    const pid_t waiter = spawn([] {
        CHECK_OK(lock(F_SETLK, F_RDLCK, 0, 10));
        CHECK_ERROR(lock(F_SETLK, F_WRLCK, 0, 100), EAGAIN);
        CHECK_OK(lock(F_SETLKW, F_WRLCK, 0, 100));
        CHECK(exists("released"));
    });
    sleep_ms(100);
    CHECK_OK(lock(F_SETLK, F_UNLCK, 0, 50));
    sleep_ms(100);
    make_tree({"released"});
    CHECK_OK(lock(F_SETLK, F_UNLCK, 50, 50));
    CHECK_CHILD(waiter);
    CHECK_OK(lock(F_SETLK, F_WRLCK, 0, 0));
}

TEST(crossed_waits)
{
    fd = open_file();
    CHECK_OK(lock(F_SETLK, F_WRLCK, 0, 1));
    const pid_t other = spawn([] {
        CHECK_OK(lock(F_SETLK, F_WRLCK, 1, 1));
        CHECK_OK(lock(F_SETLKW, F_WRLCK, 0, 1));
    });
    sleep_ms(100);
    CHECK_ERROR(lock(F_SETLKW, F_WRLCK, 1, 1), EDEADLK);
    CHECK_OK(close(fd));
    CHECK_CHILD(other);
}

// A range that nothing blocks comes back as it was asked for, whatever its base, but for its type.
TEST(a_free_range_comes_back_as_asked)
{
    fd = open_file();
    CHECK_EQ(lseek(fd, 100, SEEK_SET), 100);
    for (const bool own_lock_on_the_list : {false, true}) {
        check_context("own lock %d", own_lock_on_the_list);
        if (own_lock_on_the_list)
            CHECK_OK(lock(F_SETLK, F_WRLCK, 0, 200));
        struct flock range = {5, 10, 0, F_WRLCK, SEEK_CUR};
        CHECK_OK(fcntl(fd, F_GETLK, reinterpret_cast<intptr_t>(&range)));
        CHECK_EQ(range.l_type, F_UNLCK);
        CHECK_EQ(range.l_whence, SEEK_CUR);
        CHECK_EQ(range.l_start, 5);
        CHECK_EQ(range.l_len, 10);
    }
    CHECK_OK(close(fd));
}

// A process that shares its table with another still gives up its record locks when it exits, though the
// table and its files stay open.
TEST(an_exit_lets_go_of_locks_in_a_shared_table)
{
    fd = open_file();
    const pid_t sharer = CHECK_OK(syscall(SYS___clone, CLONE_FILES | SIGCHLD, 0));
    if (sharer == 0)
        _exit(lock(F_SETLK, F_WRLCK, 0, 10) == 0 ? 0 : 1);
    CHECK_CHILD(sharer);
    CHECK_OK(lock(F_SETLK, F_WRLCK, 0, 0));
    check_locks("w0-");
    CHECK_OK(close(fd));
}

TEST(whole_file_locks_belong_to_the_open_file)
{
    const int first = open_file(), second = open_file(), copy = CHECK_OK(dup(first));
    CHECK_OK(flock(first, LOCK_EX));
    CHECK_OK(close(first));
    CHECK_ERROR(flock(second, LOCK_SH | LOCK_NB), EWOULDBLOCK);
    CHECK_EQ(try_open("file", O_EXLOCK | O_NONBLOCK), EWOULDBLOCK);

    CHECK_OK(signal(
        SIGALRM, +[](int) {}));
    const itimerval soon = {.it_interval = {}, .it_value = {0, 50'000}};
    CHECK_OK(setitimer(ITIMER_REAL, &soon, nullptr));
    CHECK_ERROR(flock(second, LOCK_SH), EINTR);
    CHECK_OK(close(copy));
    CHECK_OK(flock(second, LOCK_EX | LOCK_NB));
}

// A file revoked, or forced away with its file system, takes its list of locks along: whoever waits there
// gives up, since nothing can release the lock it waits for any more.
TEST(a_waiter_gives_up_a_file_that_goes)
{
    CHECK_OK(mkdir("memory", 0755));
    tmpfs_args memory{};
    memory.ta_version = TMPFS_ARGS_VERSION;
    memory.ta_root_mode = 0777;
    CHECK_OK(mount(MOUNT_TMPFS, "memory", 0, &memory, sizeof memory));

    const struct {
        const char* path;
        bool whole_file_waiter;
    } cases[] = {{"file", false}, {"memory/file", true}};
    for (const auto& row : cases) {
        check_context("%s", row.path);
        const int held = CHECK_OK(open(row.path, O_CREAT | O_RDWR, 0644));
        CHECK_OK(flock(held, LOCK_EX));
        const pid_t waiter = spawn([&] {
            fd = CHECK_OK(open(row.path, O_RDWR));
            CHECK_ERROR(row.whole_file_waiter ? flock(fd, LOCK_SH) : lock(F_SETLKW, F_WRLCK, 0, 0), EBADF);
        });
        sleep_ms(100);
        CHECK_OK(row.whole_file_waiter ? unmount("memory", MNT_FORCE) : revoke(row.path));
        CHECK_CHILD(waiter);
        CHECK_OK(close(held));
    }
}

// The locks on a file that goes are freed with it: their holders' calls reach the dead node, not the list, so
// nothing else would let go of them, or of what they count against their user. A terminal's go once its last
// holder has closed it, as the device's list is shared by all its nodes.
TEST(the_locks_of_a_file_that_goes_are_freed)
{
    CHECK_OK(mkdir("gone", 0755));
    tmpfs_args memory{};
    memory.ta_version = TMPFS_ARGS_VERSION;
    memory.ta_root_mode = 0777;
    const int64_t before = sysctl_get<int64_t>("kern.uidinfo.lockcnt");
    enum { REVOKE, FORCED_UNMOUNT, TERMINAL } const cases[] = {REVOKE, FORCED_UNMOUNT, TERMINAL};
    for (const auto how : cases) {
        check_context("case %d", how);
        int master = -1;
        const char* path = "gone/file";
        if (how == TERMINAL) {
            master = CHECK_OK(open("/dev/ptyp7", O_RDWR));
            path = "/dev/ttyp7";
        } else {
            CHECK_OK(mount(MOUNT_TMPFS, "gone", 0, &memory, sizeof memory));
        }
        fd = CHECK_OK(open(path, O_CREAT | O_RDWR, 0644));
        CHECK_OK(lock(F_SETLK, F_RDLCK, 0, 10));
        CHECK_OK(lock(F_SETLK, F_RDLCK, 20, 10));
        const int whole = CHECK_OK(open(path, O_RDWR));
        CHECK_OK(flock(whole, LOCK_SH));
        CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.lockcnt"), before + 3);

        CHECK_OK(how == FORCED_UNMOUNT ? unmount("gone", MNT_FORCE) : revoke(path));
        if (how != TERMINAL)
            CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.lockcnt"), before);
        if (how == REVOKE) {
            // The file itself stays: whoever opens it anew finds it free.
            CHECK_CHILD(spawn([] {
                fd = CHECK_OK(open("gone/file", O_RDWR));
                CHECK_OK(flock(fd, LOCK_EX | LOCK_NB));
                CHECK_OK(flock(fd, LOCK_UN));
                CHECK_OK(lock(F_SETLK, F_WRLCK, 0, 0));
            }));
            CHECK_OK(unmount("gone", 0));
        }
        CHECK_OK(close(fd));
        CHECK_OK(close(whole));
        CHECK_EQ(sysctl_get<int64_t>("kern.uidinfo.lockcnt"), before);
        if (master >= 0)
            CHECK_OK(close(master));
    }
}

// A thread's close of the descriptor that another waits on for a lock lets the waiter go, as it would a read.
static struct {
    bool whole_file;
    int result, error;
} waiter;

TEST(a_close_lets_a_lock_waiter_go)
{
    for (const bool whole_file : {false, true}) {
        check_context("whole file %d", whole_file);
        fd = open_file();
        int hold[2];
        CHECK_OK(pipe(hold));
        const pid_t holder = spawn([&] {
            CHECK_OK(close(hold[1]));
            fd = open_file();
            CHECK_OK(whole_file ? flock(fd, LOCK_EX) : lock(F_SETLK, F_WRLCK, 0, 0));
            char byte;
            read(hold[0], &byte, 1);
        });
        CHECK_OK(close(hold[0]));
        sleep_ms(100);
        waiter = {whole_file, 0, 0};
        const lwpid_t thread = start_thread([](void*) {
            waiter.result = waiter.whole_file ? flock(fd, LOCK_SH) : lock(F_SETLKW, F_RDLCK, 0, 0);
            waiter.error = errno;
        });
        sleep_ms(100);
        // The holder lets go only once the close is back.
        CHECK_OK(close(fd));
        CHECK_OK(close(hold[1]));
        join_thread(thread);
        CHECK_EQ(waiter.result, -1);
        CHECK_EQ(waiter.error, EBADF);
        CHECK_CHILD(holder);
    }
}
