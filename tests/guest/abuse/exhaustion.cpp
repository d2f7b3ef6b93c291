// exhaustion SEED: an unprivileged user takes all it can of one resource after another, in an order the seed
// chooses, and holds on to it, while a root process checks every few seconds that it can still fork, open and
// write a file, send on a socket and read the clock, each within a bound. Then the user's processes are
// killed, and what they held must come back within a minute.
#include "abi/event.h"
#include "abi/mman.h"
#include "abi/mqueue.h"
#include "abi/resource.h"
#include "abi/socket.h"
#include "abi/time.h"
#include "abi/vmstat.h"
#include "check.h"

static constexpr uid_t HOARDER = 1000;
static constexpr int64_t CHECK_EVERY_US = 5'000'000;
static constexpr int64_t BOUND_US = 2'000'000; // for each of root's checks
static constexpr int64_t HOLD_US = 6'000'000;  // each resource is held at least this long before the next
static constexpr int64_t SETTLE_US = 60'000'000;
static constexpr const char* HOARD = "/tmp/hoard";
static constexpr size_t PAGE = 4096;

// What the hoarder takes. Each taker runs in a process of its own, which holds what it took until it is
// killed.
static void take_message_queues()
{
    static char text[1024];
    const mq_attr attributes = {.mq_maxmsg = 8, .mq_msgsize = sizeof(text)};
    for (unsigned n = 0;; n++) {
        char name[32];
        snprintf(name, sizeof(name), "/hoard%u", n);
        const mqd_t queue = mq_open(name, O_RDWR | O_CREAT | O_NONBLOCK, 0600, &attributes);
        if (queue == -1)
            return;
        mq_unlink(name);
        while (mq_send(queue, text, sizeof(text), 0) == 0) {
        }
        if (errno != EAGAIN)
            return; // the user's share is spent
    }
}

static void take_socket_buffers()
{
    static char data[8192];
    for (int pair[2]; socketpair(AF_LOCAL, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0;)
        while (write(pair[0], data, sizeof(data)) > 0) {
        }
}

static void take_pipes()
{
    static char data[16384];
    for (int ends[2]; pipe2(ends, O_NONBLOCK) == 0;)
        while (write(ends[1], data, sizeof(data)) > 0) {
        }
}

static void take_notes()
{
    for (int kq; (kq = kqueue()) >= 0;)
        for (uintptr_t ident = 0;; ident++) {
            const struct kevent note = {ident, EVFILT_USER, EV_ADD, 0, 0, 0, 0};
            if (kevent(kq, &note, 1, nullptr, 0, nullptr) != 0)
                break;
        }
}

static void take_descriptors()
{
    rlimit limit;
    CHECK_OK(getrlimit(RLIMIT_NOFILE, &limit));
    limit.rlim_cur = limit.rlim_max;
    CHECK_OK(setrlimit(RLIMIT_NOFILE, &limit));
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
}

static void take_inodes()
{
    for (unsigned n = 0;; n++) {
        char name[48];
        snprintf(name, sizeof(name), "%s/%u", HOARD, n);
        const int fd = open(name, O_CREAT | O_WRONLY, 0600);
        if (fd < 0)
            return;
        close(fd);
    }
}

static void take_processes()
{
    while (fork() > 0) {
    }
    for (;;)
        sleep_ms(1000); // the children, and the parent once fork fails
}

static void take_memory()
{
    const uint64_t pages = sysctl_get<uvmexp_sysctl>("vm.uvmexp2").npages;
    for (uint64_t touched = 0; touched < pages * 3 / 4; touched += 64) {
        auto* chunk = static_cast<volatile char*>(
            mmap(nullptr, 64 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0));
        if (chunk == reinterpret_cast<volatile char*>(-1))
            return;
        for (size_t page = 0; page < 64; page++)
            chunk[page * PAGE] = 1;
    }
}

static constexpr struct {
    const char* name;
    void (*take)();
} RESOURCES[] = {
    {"message queues", take_message_queues},
    {"socket buffers", take_socket_buffers},
    {"pipes", take_pipes},
    {"kqueue notes", take_notes},
    {"descriptors", take_descriptors},
    {"inodes", take_inodes},
    {"processes", take_processes},
    {"memory", take_memory},
};

// Root's checks: each must succeed, and in good time.
static int64_t timed(const char* what, auto check)
{
    const int64_t start = now_us();
    check_context("root's %s", what);
    check();
    const int64_t took = now_us() - start;
    CHECK_BETWEEN(took, 0, BOUND_US - 1);
    return took;
}

static int64_t slowest;

static void root_checks()
{
    slowest = max(slowest, timed("fork", [] { CHECK_CHILD(spawn([] {})); }));
    slowest = max(slowest, timed("file", [] {
                      const int fd = CHECK_OK(open("/tmp/root-writes", O_CREAT | O_TRUNC | O_WRONLY, 0600));
                      CHECK_EQ(write(fd, "still here\n", 11), 11);
                      CHECK_OK(close(fd));
                  }));
    slowest = max(slowest, timed("socket", [] {
                      int pair[2];
                      CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, pair));
                      char byte = 'x';
                      CHECK_EQ(sendto(pair[0], &byte, 1, 0, nullptr, 0), 1);
                      CHECK_EQ(recvfrom(pair[1], &byte, 1, 0, nullptr, nullptr), 1);
                      CHECK(close(pair[0]) == 0 && close(pair[1]) == 0);
                  }));
    slowest = max(slowest, timed("clock", [] {
                      timespec now;
                      CHECK_OK(clock_gettime(CLOCK_REALTIME, &now));
                  }));
}

static unsigned checks_made;

static void wait_while_checking(int64_t microseconds)
{
    static int64_t next_check;
    for (const int64_t end = now_us() + microseconds; now_us() < end; sleep_ms(100))
        if (now_us() >= next_check) {
            root_checks();
            checks_made++;
            next_check = now_us() + CHECK_EVERY_US;
        }
}

// Counts of the hoarder's, as a process of that user sees them; it counts itself.
static int64_t user_count(const char* node)
{
    int pipe_ends[2];
    CHECK_OK(pipe(pipe_ends));
    const pid_t counter = fork();
    if (counter == 0) {
        become_user(HOARDER);
        const int64_t value = sysctl_get<int64_t>(node);
        write(pipe_ends[1], &value, sizeof(value));
        _exit(0);
    }
    int64_t value = -1;
    CHECK_EQ(read(pipe_ends[0], &value, sizeof(value)), sizeof(value));
    CHECK_CHILD(counter);
    CHECK(close(pipe_ends[0]) == 0 && close(pipe_ends[1]) == 0);
    return value;
}

static void kill_the_hoarder()
{
    for (int patience = 100; patience > 0; patience--) {
        CHECK_CHILD(spawn([] {
            become_user(HOARDER);
            kill(-1, SIGKILL);
        }));
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (user_count("kern.uidinfo.proccnt") == 1)
            return;
        sleep_ms(100);
    }
    check_failed(CHECK_SITE("kill_the_hoarder()"), "the user's processes outlive SIGKILL");
}

static int64_t free_pages() { return sysctl_get<uvmexp_sysctl>("vm.uvmexp2").free_pages; }

int main(int, char** argv)
{
    const uint32_t seed = number_argument(argv[1]);
    test_random dice(seed);
    mkdir(HOARD, 0777);
    CHECK_OK(chmod(HOARD, 0777));
    sync();
    sleep_ms(1000);
    const int64_t pages_before = free_pages(), pipe_memory_before = sysctl_get<int>("kern.pipe.kvasize");

    unsigned order[countof(RESOURCES)];
    for (unsigned i = 0; i < countof(order); i++)
        order[i] = i;
    for (unsigned i = countof(order) - 1; i > 0; i--) {
        const unsigned other = dice.below(i + 1);
        const unsigned kept = order[i];
        order[i] = order[other];
        order[other] = kept;
    }

    for (unsigned index : order) {
        const pid_t taker = fork();
        if (taker == 0) {
            become_user(HOARDER);
            RESOURCES[index].take();
            for (;;)
                sleep_ms(1000);
        }
        note_child(taker); // a failed check ends it, lest what it holds take the console shell as well
        printf("taking %s\n", RESOURCES[index].name);
        wait_while_checking(HOLD_US);
    }

    kill_the_hoarder();
    for (unsigned n = 0;; n++) {
        char name[48];
        snprintf(name, sizeof(name), "%s/%u", HOARD, n);
        if (unlink(name) != 0)
            break;
    }
    CHECK_OK(rmdir(HOARD));
    root_checks();

    // What the user held comes back, though a little may stay in caches.
    const int64_t allowance = pages_before / 20;
    bool settled = false;
    for (const int64_t end = now_us() + SETTLE_US; !settled && now_us() < end; sleep_ms(500))
        settled = free_pages() >= pages_before - allowance &&
                  sysctl_get<int>("kern.pipe.kvasize") <= pipe_memory_before &&
                  user_count("kern.uidinfo.lwpcnt") == 0 && user_count("kern.uidinfo.knotecnt") == 0 &&
                  user_count("kern.uidinfo.sbsize") == 0;
    check_context("after the user is gone");
    CHECK_BETWEEN(free_pages(), pages_before - allowance, INT64_MAX);
    CHECK(settled);
    printf("%u resources taken, %u checks, slowest %lld us\n", unsigned(countof(order)), checks_made,
           slowest);
    return 0;
}
