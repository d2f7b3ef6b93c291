// Tests that run as user programs on the real kernel.
//
//     TEST(closed_descriptor_is_reused)
//     {
//         const int fd = CHECK_OK(open("file", O_CREAT | O_RDWR, 0644));
//         CHECK_OK(close(fd));
//         CHECK_ERROR(close(fd), EBADF);
//         CHECK_EQ(dup(STDIN), fd);
//     }
//
// Each test runs as root in a process of its own, in an empty directory, which goes afterwards with whatever
// the test left in it; a file system left mounted there fails the test. A failed check ends that process.
// The program runs the tests named by its arguments, or all of them; it may define main() itself instead.
#pragma once

#include "abi/proc.h"
#include "lib/link_set.h"
#include "runtime.h"

struct test_case {
    const char* name;
    void (*run)();
};
LINK_SET_DECLARE(tests, const test_case);

#define TEST(name)                                                                                           \
    static void test_##name();                                                                               \
    static constexpr test_case case_##name = {#name, test_##name};                                           \
    LINK_SET_ADD(tests, case_##name);                                                                        \
    static void test_##name()

struct check_site {
    const char* file;
    int line;
    const char* text;
};

[[noreturn, gnu::format(printf, 2, 3)]] void check_failed(const check_site& site, const char* format, ...);

// Names the row of a table in whatever failure follows.
[[gnu::format(printf, 1, 2)]] void check_context(const char* format, ...);

template <typename T>
int64_t as_number(T value)
{
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
        return reinterpret_cast<intptr_t>(value);
    else
        return static_cast<int64_t>(value);
}

template <typename T>
T check_ok(const check_site& site, T result)
{
    if (as_number(result) == -1)
        check_failed(site, "%s", strerror(errno));
    return result;
}

void check_equal(const check_site& site, int64_t actual, int64_t expected);
void check_between(const check_site& site, int64_t actual, int64_t low, int64_t high);
void check_error(const check_site& site, int64_t result, int expected);
void check_text(const check_site& site, const char* actual, const char* expected);

#define CHECK_SITE(text) (check_site{__FILE__, __LINE__, text})
#define CHECK(...) ((__VA_ARGS__) ? void() : check_failed(CHECK_SITE(#__VA_ARGS__), "false"))
#define CHECK_OK(...) check_ok(CHECK_SITE(#__VA_ARGS__), (__VA_ARGS__)) // not -1; yields the result
#define CHECK_EQ(actual, expected) check_equal(CHECK_SITE(#actual), as_number(actual), as_number(expected))
#define CHECK_BETWEEN(actual, low, high) check_between(CHECK_SITE(#actual), as_number(actual), low, high)
#define CHECK_ERROR(call, error) check_error(CHECK_SITE(#call), as_number(call), error)
#define CHECK_TEXT(actual, expected) check_text(CHECK_SITE(#actual), actual, expected)

// Processes and threads. Everything from here on checks its own calls.

// The children that spawn() started: a failed check kills those still running, so that none goes on into the
// tests that follow.
void note_child(pid_t pid);
void forget_children();

// Runs `body` in a child, which exits 0 unless a check fails.
template <typename Body>
pid_t spawn(Body body)
{
    const pid_t pid = CHECK_OK(fork());
    if (pid == 0) {
        forget_children();
        body();
        exit(0);
    }
    note_child(pid);
    return pid;
}

// Runs `body` in a child that leads a session of its own.
template <typename Body>
pid_t spawn_session_leader(Body body)
{
    return spawn([&] {
        CHECK_OK(setsid());
        body();
    });
}

// Runs `body` in a child that leads a process group of its own.
template <typename Body>
pid_t spawn_group_leader(Body body)
{
    return spawn([&] {
        CHECK_OK(setpgid(0, 0));
        body();
    });
}

int wait_status(pid_t pid); // the raw status word

// Runs `body` in a child given `pid`, the pid of a process that has exited: processes come and go until one
// is given it, the others exiting at once. -1 if it never comes round.
template <typename Body>
pid_t spawn_with_pid(pid_t pid, Body body)
{
    for (int tries = 0; tries < 2 * PID_MAX; tries++) {
        const pid_t child = CHECK_OK(fork());
        if (child == 0) {
            if (getpid() != pid)
                _exit(0);
            forget_children();
            body();
            exit(0);
        }
        if (child == pid) {
            note_child(child);
            return child;
        }
        CHECK_EQ(wait_status(child), 0);
    }
    return -1;
}

// A child given `pid` (as spawn_with_pid) that fails if a SIGIO reaches it within `milliseconds`: it comes
// back once the child is waiting, so that what the caller does next falls within them.
pid_t spawn_unsignalled_heir(pid_t pid, unsigned milliseconds);

#define CHECK_CHILD(pid) CHECK_EQ(wait_status(pid), 0)
#define CHECK_KILLED(pid, signo) CHECK_EQ(WTERMSIG(wait_status(pid)), signo)

// A child that polls `fd` for `events` while the device behind it goes away: the poll must end within 20 s,
// with the descriptor hung up or in error.
pid_t spawn_poller_until_gone(int fd, short events);
// The same for a kqueue of the child's own with `filter` on `fd`: the wait must end within 20 s, with the
// event marked end-of-file or in error.
pid_t spawn_kevent_waiter_until_gone(int fd, uint32_t filter);

// A reader of `size` bytes and a poller for input wait on `fd`, and a kqueue waiter as well where the device
// has a read filter; "waiting" tells the system test to unplug the device. The read must fail with `error`
// and the other waits end; the file closes afterwards.
void check_waiters_end_at_unplug(int fd, size_t size, int error, bool read_filter);

// A reader of `size` bytes on `fd` is stopped; "waiting" tells the system test to unplug the device. It goes
// on only after the detach has waited longer than a minute for it ("continuing"), and must still find its
// unit then, its read failing with `error`; the file closes afterwards.
void check_a_stopped_reader_at_unplug(int fd, size_t size, int error);

// Real and effective; the group gets the same number.
void become_user(uid_t uid);

// The thread has 64 KB of stack, and shares errno and the unlocked malloc() with the others.
lwpid_t start_thread(void (*body)(void*), void* argument = nullptr);
void join_thread(lwpid_t thread);

// Simulated time.

int64_t now_us(); // monotonic
void sleep_ms(unsigned milliseconds);

// Files.

void write_file(const char* path, const void* bytes, size_t size, mode_t mode = 0644);
inline void write_text(const char* path, const char* text, mode_t mode = 0644)
{
    write_file(path, text, strlen(text), mode);
}

// In a malloc() block with a NUL behind it.
char* read_file(const char* path, size_t* size = nullptr);

// Seeded numbers and patterns. Byte `offset` of pattern `seed` is the same wherever it is computed.

class test_random {
public:
    constexpr explicit test_random(uint32_t seed) : state_(seed) {}
    uint32_t next();
    uint32_t below(uint32_t limit) { return next() % limit; }

private:
    uint32_t state_;
};

void fill_pattern(void* bytes, size_t size, uint32_t seed, uint32_t offset = 0);

// A racing thread's dice, and the descriptors it picks from with them: `count` from `first`, above the ones
// a test keeps for itself.
struct descriptor_dice {
    test_random random;
    int first, count;

    descriptor_dice(uint32_t seed, int first, int count) : random(seed), first(first), count(count) {}
    int any() { return first + int(random.below(count)); }
    // Moves a new descriptor into the range, where the others may find it; -1 is let pass.
    void keep(int fd);
};
bool has_pattern(const void* bytes, size_t size, uint32_t seed, uint32_t offset = 0);

// Sysctl nodes by name.

template <typename T = int>
T sysctl_get(const char* name)
{
    T value{};
    size_t size = sizeof(value);
    if (sysctlbyname(name, &value, &size, nullptr, 0) != 0)
        check_failed(CHECK_SITE(name), "%s", strerror(errno));
    return value;
}

// This one is not checked: it returns 0 or -1.
template <typename T>
int sysctl_set(const char* name, const T& value)
{
    return sysctlbyname(name, nullptr, nullptr, &value, sizeof(value));
}

// Runs the kernel test of that name, which only the test image holds; a failure names it.
inline void run_kernel_test(const char* name)
{
    if (sysctlbyname("debug.run_test", nullptr, nullptr, name, strlen(name) + 1) != 0)
        check_failed(CHECK_SITE(name), "%s", strerror(errno));
}

// The kernel's pools as kern.pool lists them now, in a buffer that the next call reuses, and how many.
struct pool_sysctl_record;
const pool_sysctl_record* pool_records(size_t* count);
// The items out of the pool of that name; a pool that is not there fails the test.
uint64_t pool_in_use(const char* name);

// What the whole system has open now, for tests that must leave nothing behind.
size_t open_files_in_system();
size_t processes_in_system();
