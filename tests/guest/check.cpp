/*
 * Carries out the checks of the guest tests and the chores around them: child processes, threads,
 * timing, files, test data and kernel counts. A failed check prints its place and the current
 * context, kills the children still in a shared table and exits with status 1. wait_status()
 * clears a child's slot once it is reaped, so that table holds only pids not yet collected there.
 * The unplug helpers start children that block on a descriptor, print a cue for whoever pulls the
 * device, then collect the children's verdicts.
 */
#include "check.h"

#include "abi/event.h"
#include "abi/fileinfo.h"
#include "abi/poll.h"
#include "abi/procinfo.h"
#include "abi/sysctl.h"
#include "abi/ucontext.h"
#include "abi/vmstat.h"

static char context[128];
static pid_t children[64];

void note_child(pid_t pid)
{
    // A zero slot is free. With all 64 taken the pid goes unrecorded, and a later failure will not
    // kill that child.
    for (pid_t& slot : children) {
        if (!slot) {
            slot = pid;
            return;
        }
    }
}

// Neither signals nor reaps: after this, a failed check leaves the earlier children alone.
void forget_children()
{
    for (pid_t& slot : children)
        slot = 0;
}

// Only a child that is still ours: a number that has been waited for may belong to someone else by now.
static void kill_children()
{
    for (pid_t& slot : children) {
        int status;
        // With WNOHANG, 0 means a child still running. One that has exited is reaped here and
        // gives its pid, and a pid that is not our child gives -1, so neither is signalled.
        if (slot && waitpid(slot, &status, WNOHANG) == 0)
            kill(slot, SIGKILL);
        slot = 0;
    }
}

void check_context(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Text beyond 127 characters is cut. The context stays in front of every later failure until
    // the next call replaces it.
    vsnprintf(context, sizeof(context), format, arguments);
    va_end(arguments);
}

// Does not return, which pool_in_use() relies on for a missing name.
void check_failed(const check_site& site, const char* format, ...)
{
    dprintf(STDERR, "%s:%d: %s%s%s: ", site.file, site.line, context, *context ? ": " : "", site.text);
    va_list arguments;
    va_start(arguments, format);
    vdprintf(STDERR, format, arguments);
    va_end(arguments);
    dprintf(STDERR, "\n");
    kill_children();
    exit(1);
}

void check_equal(const check_site& site, int64_t actual, int64_t expected)
{
    if (actual != expected)
        check_failed(site, "%lld (0x%llx), not %lld (0x%llx); errno: %s", actual, actual, expected, expected,
                     strerror(errno));
}

void check_between(const check_site& site, int64_t actual, int64_t low, int64_t high)
{
    if (actual < low || actual > high)
        check_failed(site, "%lld, outside %lld to %lld", actual, low, high);
}

void check_error(const check_site& site, int64_t result, int expected)
{
    // errno counts only when the result is -1, since a successful call may leave an old value
    // there. A call that succeeded is therefore reported as error 0.
    if (result != -1 || errno != expected)
        check_failed(site, "\"%s\", not \"%s\"", strerror(result == -1 ? errno : 0), strerror(expected));
}

void check_text(const check_site& site, const char* actual, const char* expected)
{
    if (strcmp(actual, expected) != 0)
        check_failed(site, "\"%s\", not \"%s\"", actual, expected);
}

pid_t spawn_poller_until_gone(int fd, short events)
{
    return spawn([fd, events] {
        pollfd p = {.fd = fd, .events = events, .revents = 0};
        CHECK_EQ(poll(&p, 1, 20000), 1);
        // poll() reports these three without being asked. Waking for ordinary data alone fails the
        // check, as does the 20 second timeout, which returns 0.
        CHECK(p.revents & (POLLHUP | POLLERR | POLLNVAL));
    });
}

pid_t spawn_kevent_waiter_until_gone(int fd, uint32_t filter)
{
    return spawn([fd, filter] {
        const int queue = CHECK_OK(kqueue());
        struct kevent change = {};
        change.ident = uintptr_t(fd);
        change.filter = filter;
        change.flags = EV_ADD;
        const timespec patience = {.tv_sec = 20};
        struct kevent event;
        CHECK_EQ(kevent(queue, &change, 1, &event, 1, &patience), 1);
        CHECK_EQ(event.ident, uintptr_t(fd));
        CHECK(event.flags & (EV_EOF | EV_ERROR));
    });
}

// The half second lets the children block before "waiting" is printed. The parent keeps its own
// descriptor open until they have all ended, and closing it must succeed even then.
void check_waiters_end_at_unplug(int fd, size_t size, int error, bool read_filter)
{
    const pid_t waiters[] = {
        spawn([fd, size, error] {
            void* buffer = malloc(size);
            CHECK_ERROR(read(fd, buffer, size), error);
        }),
        spawn_poller_until_gone(fd, POLLIN),
        read_filter ? spawn_kevent_waiter_until_gone(fd, EVFILT_READ) : 0,
    };
    sleep_ms(500);
    printf("waiting\n");
    for (const pid_t waiter : waiters)
        if (waiter != 0)
            CHECK_CHILD(waiter);
    CHECK_OK(close(fd));
}

void check_a_stopped_reader_at_unplug(int fd, size_t size, int error)
{
    const pid_t reader = spawn([fd, size, error] {
        void* buffer = malloc(size);
        CHECK_ERROR(read(fd, buffer, size), error);
    });
    sleep_ms(500);
    CHECK_OK(kill(reader, SIGSTOP));
    printf("waiting\n");
    // The reader cannot run for these 70 seconds, so it sees how its read ended only after
    // SIGCONT, and must still get `error`.
    sleep_ms(70'000);
    printf("continuing\n");
    CHECK_OK(kill(reader, SIGCONT));
    CHECK_CHILD(reader);
    CHECK_OK(close(fd));
}

int wait_status(pid_t pid)
{
    int status;
    pid_t found;
    do
        found = waitpid(pid, &status, 0);
    while (found < 0 && errno == EINTR);
    CHECK_OK(found);
    // The number may be reused once reaped, so it must leave the table before a later failure goes
    // through it.
    for (pid_t& slot : children)
        if (slot == found)
            slot = 0;
    return status;
}

static volatile int heir_sigio_count;
static void count_heir_sigio(int) { heir_sigio_count = heir_sigio_count + 1; }

// The heir must get exactly the given pid. Its verdict on stray SIGIOs is its exit status, so the
// caller still has to wait for it.
pid_t spawn_unsignalled_heir(pid_t pid, unsigned milliseconds)
{
    int ready[2];
    CHECK_OK(pipe(ready));
    const pid_t heir = spawn_with_pid(pid, [&] {
        heir_sigio_count = 0;
        CHECK_OK(signal(SIGIO, count_heir_sigio));
        // This byte holds the parent in read() until the handler is installed; a SIGIO arriving
        // earlier would go uncounted.
        CHECK_EQ(write(ready[1], "", 1), 1);
        sleep_ms(milliseconds);
        CHECK_EQ(heir_sigio_count, 0);
    });
    CHECK_EQ(heir, pid);
    char byte;
    CHECK_EQ(read(ready[0], &byte, 1), 1);
    for (const int fd : ready)
        CHECK_OK(close(fd));
    return heir;
}

void become_user(uid_t uid)
{
    const gid_t gid = uid;
    // Groups go first, while the process still has the privilege to change them; after setuid() to
    // an ordinary user these calls would fail.
    CHECK_OK(setgroups(1, &gid));
    CHECK_OK(setgid(gid));
    CHECK_OK(setuid(uid));
}

static void thread_main(void (*body)(void*), void* argument)
{
    body(argument);
    // The new context has no caller to return to, so the thread must end here.
    _lwp_exit();
}

lwpid_t start_thread(void (*body)(void*), void* argument)
{
    constexpr size_t STACK_SIZE = 64 * 1024, HOME_BYTES = 16;
    void* stack = malloc(STACK_SIZE);
    CHECK(stack);

    ucontext_t start;
    CHECK_OK(getcontext(&start));
    start.uc_flags = UC_CPU;
    start.uc_mcontext.pc = reinterpret_cast<uintptr_t>(thread_main);
    start.uc_mcontext.regs[REG_A0] = reinterpret_cast<uintptr_t>(body);
    start.uc_mcontext.regs[REG_A1] = reinterpret_cast<uintptr_t>(argument);
    // The stack grows down from its top, leaving 16 bytes above the pointer where the callee may
    // store its argument registers: the pointer starts 65520 bytes into the block.
    start.uc_mcontext.regs[REG_SP] = reinterpret_cast<uintptr_t>(stack) + STACK_SIZE - HOME_BYTES;

    lwpid_t thread;
    CHECK_OK(_lwp_create(&start, 0, &thread));
    return thread;
}

void join_thread(lwpid_t thread) { CHECK_OK(_lwp_wait(thread, nullptr)); }

int64_t now_us()
{
    timespec now;
    CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &now));
    return now.tv_sec * 1'000'000 + now.tv_nsec / 1000;
}

void sleep_ms(unsigned milliseconds)
{
    // 1500 ms becomes 1 s and 500,000,000 ns; the remainder keeps tv_nsec below one second.
    timespec left = {.tv_sec = milliseconds / 1000,
                     .tv_nsec = static_cast<int32_t>(milliseconds % 1000 * 1'000'000)};
    // nanosleep() writes the unslept time back into `left`, so a signal does not shorten the whole
    // sleep.
    while (nanosleep(&left, &left) != 0)
        CHECK_EQ(errno, EINTR);
}

void write_file(const char* path, const void* bytes, size_t size, mode_t mode)
{
    // The mode matters only when the file is created; an existing one is emptied and keeps its
    // own.
    const int fd = CHECK_OK(open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
    CHECK_EQ(write_all(fd, bytes, size), true);
    CHECK_OK(close(fd));
}

// The caller frees the result. The added NUL lets text be used as a string and is not counted in
// `size`, which may be null.
char* read_file(const char* path, size_t* size)
{
    const int fd = CHECK_OK(open(path, O_RDONLY));
    struct stat status;
    CHECK_OK(fstat(fd, &status));

    auto bytes = static_cast<char*>(malloc(status.st_size + 1));
    CHECK(bytes);
    CHECK_EQ(read(fd, bytes, status.st_size), status.st_size);
    bytes[status.st_size] = '\0';
    CHECK_OK(close(fd));
    if (size)
        *size = status.st_size;
    return bytes;
}

static constexpr uint32_t GOLDEN_RATIO = 0x9e3779b1;

uint32_t test_random::next()
{
    uint32_t mixed = state_ += GOLDEN_RATIO;
    mixed = (mixed ^ mixed >> 16) * 0x85ebca6b;
    mixed = (mixed ^ mixed >> 13) * 0xc2b2ae35;
    return mixed ^ mixed >> 16;
}

// pattern() in tests/system/machine.py computes the same.
static uint8_t pattern_byte(uint32_t seed, uint32_t offset)
{
    // Keeps the top byte of a 32-bit product: seed 0 gives 0x9e at offset 1 and 0x3c at offset 2.
    // Each seed step shifts the sequence by 1,048,577 offsets.
    return (offset + (seed << 20) + seed) * GOLDEN_RATIO >> 24;
}

void fill_pattern(void* bytes, size_t size, uint32_t seed, uint32_t offset)
{
    // Bytes depend on their absolute offset, so data may be filled in one piece and checked in
    // others.
    for (size_t i = 0; i < size; ++i)
        static_cast<uint8_t*>(bytes)[i] = pattern_byte(seed, offset + i);
}

bool has_pattern(const void* bytes, size_t size, uint32_t seed, uint32_t offset)
{
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<const uint8_t*>(bytes)[i] != pattern_byte(seed, offset + i))
            return false;
    }
    return true;
}

void descriptor_dice::keep(int fd)
{
    // A low descriptor is first copied over the number any() picks, closing whatever was open
    // there. The original is then closed unless it is a standard one; a negative `fd` changes
    // nothing.
    if (fd >= 0 && fd < first)
        dup2(fd, any());
    if (fd > STDERR)
        close(fd);
}

static size_t records_listed(const int* name, unsigned length, size_t record_size)
{
    size_t size;
    void* records = sysctl_fetch(name, length, &size);
    CHECK(records);
    free(records);
    // Only the byte count matters, so `record_size` must equal the size requested in the name.
    return size / record_size;
}

const pool_sysctl_record* pool_records(size_t* count)
{
    size_t size = 512 * sizeof(pool_sysctl_record);
    // Allocated once and reused: the next call overwrites the records, and callers must not free
    // them. More than 512 pools would fail the sysctl and so the check.
    static auto* const records = static_cast<pool_sysctl_record*>(calloc(1, size));
    CHECK_OK(sysctlbyname("kern.pool", records, &size, nullptr, 0));
    *count = size / sizeof(*records);
    return records;
}

uint64_t pool_in_use(const char* name)
{
    size_t count;
    const pool_sysctl_record* records = pool_records(&count);
    for (size_t i = 0; i < count; i++)
        if (strcmp(records[i].name, name) == 0)
            return records[i].nout;
    check_failed(CHECK_SITE(name), "no such pool");
}

size_t open_files_in_system()
{
    const int name[] = {CTL_KERN, KERN_FILE2, KERN_FILE_BYFILE, 0, sizeof(file_info), INT32_MAX};
    return records_listed(name, countof(name), sizeof(file_info));
}

size_t processes_in_system()
{
    const int name[] = {CTL_KERN, KERN_PROC2, KERN_PROC_ALL, 0, sizeof(proc2_info), INT32_MAX};
    return records_listed(name, countof(name), sizeof(proc2_info));
}
