// A thread closes, or puts another file in place of, a descriptor that a second thread of its process is
// blocked on. The sleeper must come back, the close must finish, and no file may be left over.
#include "abi/event.h"
#include "abi/eventfd.h"
#include "abi/mqueue.h"
#include "abi/poll.h"
#include "abi/socket.h"
#include "abi/time.h"
#include "check.h"

constexpr unsigned ROUNDS = 60, SEEDS = 2;
// Closing the descriptor need not wake a poll or select, so this timeout bounds how long such a
// round can last.
constexpr int POLL_MS = 30;
constexpr unsigned MOST_SPINS = 20000, PAUSES = 3, PAUSE_MS = 10; // before the close

static char buffer[70000];

// A descriptor to block on, and the other end that must stay open meanwhile.
struct blocking {
    // The other end is -1 where nothing else has to stay open.
    int fd, other = -1;
};

static blocking pipe_to_read()
{
    int ends[2];
    CHECK_OK(pipe(ends));
    return {ends[0], ends[1]};
}

// Until a write would wait.
static void fill(int fd)
{
    // Non-blocking only while filling, so that the last write fails instead of sleeping; the
    // sleeper's own write must block again.
    CHECK_OK(fcntl(fd, F_SETFL, O_NONBLOCK));
    while (write(fd, buffer, sizeof(buffer)) > 0) {
    }
    CHECK_OK(fcntl(fd, F_SETFL, 0));
}

static blocking full_pipe()
{
    int ends[2];
    CHECK_OK(pipe(ends));
    fill(ends[1]);
    return {ends[1], ends[0]};
}

static blocking socket_to_read()
{
    int ends[2];
    CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, ends));
    return {ends[0], ends[1]};
}

static blocking full_socket()
{
    int ends[2];
    CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, ends));
    fill(ends[0]);
    return {ends[0], ends[1]};
}

static blocking listener()
{
    const int fd = CHECK_OK(socket(AF_LOCAL, SOCK_STREAM, 0));
    const sockaddr name = {sizeof(name), AF_LOCAL, {'l'}};
    // A name left by the round before would make bind fail.
    unlink(name.sa_data);
    CHECK_OK(bind(fd, &name, sizeof(name)));
    CHECK_OK(listen(fd, 1));
    return {fd};
}

static blocking datagrams()
{
    int ends[2];
    CHECK_OK(socketpair(AF_LOCAL, SOCK_DGRAM, 0, ends));
    return {ends[0], ends[1]};
}

static blocking event_queue()
{
    blocking made = pipe_to_read();
    const int kq = CHECK_OK(kqueue());
    const struct kevent change = {uintptr_t(made.fd), EVFILT_READ, EV_ADD, 0, 0, 0, 0};
    CHECK_OK(kevent(kq, &change, 1, nullptr, 0, nullptr));
    // Closing the read end takes its filter off the queue, so no event can end the wait and kq is
    // the only descriptor a sleeper depends on.
    CHECK_OK(close(made.fd));
    return {kq, made.other};
}

// A queue of its own for each round: the name goes at once.
static blocking message_queue(bool full)
{
    const mq_attr attributes = {.mq_maxmsg = 2, .mq_msgsize = 8};
    const int fd = CHECK_OK(mq_open("/racing", O_RDWR | O_CREAT | O_EXCL, 0600, &attributes));
    CHECK_OK(mq_unlink("/racing"));
    // Two messages, as many as mq_maxmsg allows, make the next send wait.
    for (int i = 0; full && i < attributes.mq_maxmsg; i++)
        CHECK_OK(mq_send(fd, "full", 4, 0));
    return {fd};
}

static blocking counter() { return {CHECK_OK(eventfd(0, 0))}; }

// The timer is never set, so a read of it would wait for good.
static blocking timer() { return {CHECK_OK(timerfd_create(CLOCK_MONOTONIC, 0))}; }

static int poll_for_input(int fd)
{
    pollfd record = {fd, POLLIN, 0};
    return poll(&record, 1, POLL_MS);
}

static int select_for_input(int fd)
{
    fd_set set = {};
    set.add(fd);
    timeval timeout = {0, POLL_MS * 1000};
    return select(fd + 1, &set, nullptr, nullptr, &timeout);
}

// Each row pairs a descriptor on which nothing will happen with the call that sleeps on it. make
// runs afresh in every round, before the thread starts, and wait returns the call's result with
// errno still in place for sleep_on_it.
static const struct sleeper {
    const char* name;
    blocking (*make)();
    int (*wait)(int fd);
    bool ends_with_ebadf; // once the descriptor is closed; the polls time out instead
} sleepers[] = {
    {"pipe read", pipe_to_read, [](int fd) { return int(read(fd, buffer, 1)); }, true},
    {"pipe write", full_pipe, [](int fd) { return int(write(fd, buffer, sizeof(buffer))); }, true},
    {"socket read", socket_to_read, [](int fd) { return int(read(fd, buffer, 1)); }, true},
    {"socket write", full_socket, [](int fd) { return int(write(fd, buffer, sizeof(buffer))); }, true},
    {"accept", listener, [](int fd) { return accept(fd, nullptr, nullptr); }, true},
    {"datagram receive", datagrams, [](int fd) { return int(recvfrom(fd, buffer, 1, 0, nullptr, nullptr)); },
     true},
    {"kevent", event_queue,
     [](int fd) {
         struct kevent event;
         return kevent(fd, nullptr, 0, &event, 1, nullptr);
     },
     true},
    {"eventfd read", counter, [](int fd) { return int(read(fd, buffer, sizeof(uint64_t))); }, true},
    {"message receive", [] { return message_queue(false); },
     [](int fd) { return int(mq_receive(fd, buffer, sizeof(buffer), nullptr)); }, true},
    {"message send", [] { return message_queue(true); }, [](int fd) { return mq_send(fd, "more", 4, 0); },
     true},
    {"timerfd read", timer, [](int fd) { return int(read(fd, buffer, sizeof(uint64_t))); }, true},
    {"poll", pipe_to_read, poll_for_input, false},
    {"select", pipe_to_read, select_for_input, false},
    {"socket poll", socket_to_read, poll_for_input, false},
    {"kevent poll", event_queue, poll_for_input, false},
    {"eventfd poll", counter, poll_for_input, false},
};

// Needs no lock: race fills it before the thread starts and reads the result after join_thread.
static struct {
    const sleeper* kind;
    int fd, result, error;
} shared;

static void sleep_on_it(void*)
{
    shared.result = shared.kind->wait(shared.fd);
    shared.error = errno;
}

// Each thread keeps its stack for good, so each kind has a process of its own.
static void race(const sleeper& kind, uint32_t seed)
{
    test_random random(seed);
    const int stand_in = CHECK_OK(open("/dev/null", O_RDWR));
    for (unsigned round = 0; round < ROUNDS; round++) {
        // Even rounds close the descriptor, odd ones put /dev/null over it with dup2.
        const bool replace = round % 2;
        check_context("%s, round %u (%s)", kind.name, round, replace ? "dup2" : "close");
        const blocking made = kind.make();
        shared = {&kind, made.fd, 0, 0};
        const lwpid_t thread = start_thread(sleep_on_it);
        // From before the call to well into its sleep.
        for (unsigned spin = random.below(4) == 0 ? 0 : random.below(MOST_SPINS); spin > 0; spin--)
            asm volatile("");
        if (random.below(2))
            sleep_ms(random.below(PAUSES) * PAUSE_MS);
        if (replace)
            CHECK_EQ(dup2(stand_in, made.fd), made.fd);
        else
            CHECK_OK(close(made.fd));
        join_thread(thread);
        // After dup2 the number names /dev/null, so a call that looks it up again may end
        // otherwise; there only the return itself is checked.
        if (!replace && kind.ends_with_ebadf) {
            CHECK_EQ(shared.result, -1);
            CHECK_EQ(shared.error, EBADF);
        }
        // dup2 has left the number open, while after a plain close a second one would fail.
        if (replace)
            CHECK_OK(close(made.fd));
        if (made.other >= 0)
            CHECK_OK(close(made.other));
    }
}

TEST(a_descriptor_closed_under_a_sleeper_lets_it_go)
{
    // The children are done by the second count, so a file still counted then was left over from a
    // race.
    const size_t before = open_files_in_system();
    for (unsigned seed = 0; seed < SEEDS; seed++)
        for (const sleeper& kind : sleepers)
            CHECK_CHILD(spawn([&] { race(kind, seed); }));
    CHECK_EQ(open_files_in_system(), before);
}

// A long write that a close cuts short reports what it has moved, and the reader gets exactly that: nothing
// lost, nothing sent twice by a restarted call.
TEST(a_write_cut_short_by_a_close_counts_what_it_moved)
{
    constexpr size_t LONG = 200000, PIECE = 3000;
    // The extra PIECE leaves room for a read that asks for a full piece when everything has
    // already come.
    static char pattern[LONG], received[LONG + PIECE];
    static struct {
        int fd;
        ssize_t written;
    } writer;
    fill_pattern(pattern, LONG, 7);
    test_random random(57);
    const int stand_in = CHECK_OK(open("/dev/null", O_RDWR));
    for (unsigned round = 0; round < ROUNDS; round++) {
        // Four rounds make a cycle: pipe closed, socket closed, pipe replaced, socket replaced.
        const bool socket = round % 2, replace = round % 4 >= 2;
        check_context("round %u (%s, %s)", round, socket ? "socket" : "pipe", replace ? "dup2" : "close");
        int ends[2];
        CHECK_OK(socket ? socketpair(AF_LOCAL, SOCK_STREAM, 0, ends) : pipe(ends));
        const int reader = socket ? ends[1] : ends[0];
        writer.fd = socket ? ends[0] : ends[1];
        // The lambda captures nothing, so what it needs has to be static.
        const lwpid_t thread = start_thread([](void*) { writer.written = write(writer.fd, pattern, LONG); });

        // Slowly, so that the writer sleeps for room again and again.
        size_t total = 0;
        // Between 3000 and 60000 bytes, well short of LONG, so that the writer is likely still at
        // work when its descriptor goes.
        const size_t before_close = PIECE * (1 + random.below(20));
        while (total < before_close) {
            const ssize_t got = read(reader, received + total, PIECE);
            CHECK(got > 0);
            total += got;
            sleep_ms(1);
        }
        if (replace)
            CHECK_EQ(dup2(stand_in, writer.fd), writer.fd);
        else
            CHECK_OK(close(writer.fd));
        join_thread(thread);
        if (replace)
            CHECK_OK(close(writer.fd));
        // The writing end is gone now, so read returns what is still buffered and then 0. If the
        // kernel kept that end open, this would wait for good.
        for (ssize_t got; (got = read(reader, received + total, PIECE)) != 0; total += got)
            CHECK(got > 0);
        CHECK_OK(close(reader));
        // A lost byte makes total smaller than written and one sent twice makes it larger; the
        // comparison after it also catches bytes out of order.
        CHECK_EQ(writer.written, ssize_t(total));
        CHECK(memcmp(received, pattern, total) == 0);
    }
}
