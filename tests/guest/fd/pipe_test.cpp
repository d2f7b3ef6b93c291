#include "abi/event.h"
#include "abi/filio.h"
#include "abi/mman.h"
#include "abi/poll.h"
#include "abi/sched.h"
#include "abi/socket.h"
#include "abi/time.h"
#include "abi/vmstat.h"
#include "check.h"

static constexpr int PIPE_SIZE = 16384;
static constexpr int PAGE = 4096;

struct pipe_ends {
    int in, out;

    explicit pipe_ends(int flags = 0) { CHECK_OK(pipe2(&in, flags)); }
};

static char buffer[100000];

static int query(int fd, ioctl_word request)
{
    int value = 0;
    CHECK_OK(ioctl(fd, request, &value));
    return value;
}

TEST(a_megabyte_arrives_intact)
{
    constexpr size_t TOTAL = 1 << 20;
    const int big_pipes = sysctl_get("kern.pipe.nbigpipes");
    for (size_t largest_write : {sizeof(buffer), size_t(7000)}) {
        const pipe_ends ends;
        const pid_t writer = spawn([&] {
            test_random random(1);
            for (size_t sent = 0, size; sent < TOTAL; sent += size) {
                size = min<size_t>(sent == 0 ? largest_write : random.below(largest_write), TOTAL - sent);
                fill_pattern(buffer, size, 7, sent);
                CHECK_EQ(write(ends.out, buffer, size), size);
            }
        });
        CHECK_OK(close(ends.out));

        test_random random(2);
        size_t received = 0;
        while (const int size = CHECK_OK(read(ends.in, buffer, 1 + random.below(9000)))) {
            CHECK(has_pattern(buffer, size, 7, received));
            received += size;
        }
        CHECK_EQ(received, TOTAL);
        CHECK_CHILD(writer);
        CHECK_EQ(sysctl_get("kern.pipe.nbigpipes"), big_pipes + (largest_write > PIPE_SIZE));
        CHECK_OK(close(ends.in));
        CHECK_EQ(sysctl_get("kern.pipe.nbigpipes"), big_pipes);
    }
}

// The big buffer is for a long write that starts on an empty pipe. One that starts behind data keeps the
// standard buffer, also when the reader empties it while the writer waits with more than its size to go.
TEST(a_long_write_behind_data_keeps_the_standard_buffer)
{
    constexpr int LONG_WRITE = 3 * PIPE_SIZE;
    const pipe_ends ends;
    CHECK_EQ(write(ends.out, "x", 1), 1);
    const pid_t writer = spawn([&] { CHECK_EQ(write(ends.out, buffer, LONG_WRITE), LONG_WRITE); });
    while (query(ends.in, FIONREAD) < PIPE_SIZE)
        sleep_ms(10);

    int received = 0;
    while (received < LONG_WRITE + 1) {
        struct stat status;
        CHECK_OK(fstat(ends.in, &status));
        CHECK_EQ(status.st_blksize, PIPE_SIZE);
        received += CHECK_OK(read(ends.in, buffer, PIPE_SIZE));
    }
    CHECK_CHILD(writer);
}

TEST(small_writes_never_mix)
{
    constexpr int RECORDS = 200;
    const pipe_ends ends;
    for (char letter : {'a', 'b'}) {
        spawn([&] {
            memset(buffer, letter, PIPE_BUF);
            for (int i = 0; i < RECORDS; i++)
                CHECK_EQ(write(ends.out, buffer, PIPE_BUF), PIPE_BUF);
        });
    }
    CHECK_OK(close(ends.out));

    // Odd reads leave odd room, which is when a record could be split.
    size_t position = 0;
    char letter = 0;
    while (const int size = CHECK_OK(read(ends.in, buffer, 777))) {
        for (int i = 0; i < size; i++, position++) {
            if (position % PIPE_BUF == 0)
                letter = buffer[i];
            CHECK_EQ(buffer[i], letter);
        }
        sched_yield();
    }
    CHECK_EQ(position, 2 * RECORDS * PIPE_BUF);
}

TEST(a_full_pipe_takes_part_of_a_large_write_only)
{
    const pipe_ends ends(O_NONBLOCK);
    CHECK_ERROR(read(ends.in, buffer, 1), EAGAIN);
    CHECK_EQ(write(ends.out, buffer, PIPE_SIZE - 511), PIPE_SIZE - 511);
    CHECK_EQ(query(ends.out, FIONSPACE), 511);
    CHECK_ERROR(write(ends.out, buffer, 512), EAGAIN);
    CHECK_EQ(write(ends.out, buffer, 513), 511);
    CHECK_EQ(query(ends.in, FIONREAD), PIPE_SIZE);

    struct stat status;
    CHECK_OK(fstat(ends.out, &status));
    CHECK(S_ISFIFO(status.st_mode) && status.st_blksize == PIPE_SIZE);
    int fds[2];
    CHECK_ERROR(pipe2(fds, O_APPEND), EINVAL);
}

TEST(writing_without_a_reader)
{
    const pipe_ends ends;
    const pid_t blocked = spawn([&] {
        CHECK_OK(close(ends.in));
        CHECK_EQ(write(ends.out, buffer, PIPE_SIZE), PIPE_SIZE);
        write(ends.out, buffer, 1);
    });
    sleep_ms(50);
    CHECK_OK(close(ends.in));
    CHECK_KILLED(blocked, SIGPIPE);

    CHECK_OK(fcntl(ends.out, F_SETNOSIGPIPE, 1));
    CHECK_ERROR(write(ends.out, buffer, 1), EPIPE);
    pollfd record = {ends.out, POLLOUT, 0};
    CHECK_EQ(poll(&record, 1, 0), 1);
    CHECK_EQ(record.revents, POLLOUT | POLLHUP);
}

TEST(every_waiter_wakes)
{
    for (int direct : {1, 0}) {
        CHECK_OK(sysctl_set("kern.direct_select", direct));
        const pipe_ends idle, ends;
        const auto by_poll = [&] {
            pollfd records[] = {{idle.in, POLLIN, 0}, {-1, POLLIN, 0}, {ends.in, POLLIN, 0}};
            CHECK_EQ(poll(records, countof(records), 5000), 1);
            CHECK(records[0].revents == 0 && records[2].revents == POLLIN);
        };
        const auto by_select = [&] {
            fd_set set{};
            set.add(idle.in);
            set.add(ends.in);
            CHECK_EQ(select(FD_SETSIZE, &set, nullptr, nullptr, nullptr), 1);
            CHECK(set.has(ends.in) && !set.has(idle.in));
        };
        const auto wake = [&](std::initializer_list<pid_t> waiters) {
            sleep_ms(50);
            CHECK_EQ(write(ends.out, "x", 1), 1);
            for (pid_t waiter : waiters)
                CHECK_CHILD(waiter);
            CHECK_EQ(read(ends.in, buffer, 1), 1);
        };
        wake({spawn(by_poll)});
        wake({spawn(by_select)});
        wake({spawn(by_poll), spawn(by_poll), spawn(by_select)});
    }
}

TEST(waiting_ends_with_time_or_a_signal)
{
    const pipe_ends ends;
    pollfd records[] = {{ends.in, POLLIN, 0}, {99, POLLIN, 0}};
    const int64_t start = now_us();
    CHECK_EQ(poll(records, 1, 100), 0);
    CHECK_BETWEEN(now_us() - start, 100000, 120000);
    CHECK_EQ(poll(records, 2, INFTIM), 1);
    CHECK_EQ(records[1].revents, POLLNVAL);
    CHECK_ERROR(poll(records, 0x20000001, 0), EINVAL);

    fd_set closed{};
    closed.add(ends.out + 1);
    const timeval too_many_microseconds = {0, 1000000, 0};
    CHECK_ERROR(select(FD_SETSIZE, &closed, nullptr, nullptr, nullptr), EBADF);
    CHECK_ERROR(select(0, nullptr, nullptr, nullptr, &too_many_microseconds), EINVAL);

    // The signal is let in for the wait alone, and does not restart it.
    const sigset_t blocked = sigset_t::of(SIGUSR1), none{};
    CHECK_OK(signal(
        SIGUSR1, +[](int) {}, SA_RESTART));
    CHECK_OK(sigprocmask(SIG_BLOCK, &blocked, nullptr));
    CHECK_OK(kill(getpid(), SIGUSR1));
    CHECK_ERROR(pollts(records, 1, nullptr, &none), EINTR);
    sigset_t mask;
    CHECK_OK(sigprocmask(SIG_BLOCK, nullptr, &mask));
    CHECK(mask == blocked);
}

TEST(closing_a_descriptor_frees_a_blocked_thread)
{
    static int fd;
    const auto close_under = [](int descriptor, void (*body)(void*)) {
        fd = descriptor;
        const lwpid_t thread = start_thread(body);
        sleep_ms(50);
        CHECK_OK(close(fd));
        join_thread(thread);
    };
    close_under(pipe_ends().in, [](void*) { CHECK_ERROR(read(fd, buffer, 1), EBADF); });

    const pipe_ends full;
    CHECK_EQ(write(full.out, buffer, PIPE_SIZE), PIPE_SIZE);
    close_under(full.out, [](void*) { CHECK_ERROR(write(fd, buffer, 1), EBADF); });
}

// The descriptor and the code of the last SIGIO, once listen_for_sigio() has set the handler.
static volatile int sigio_descriptor, sigio_code;

static void listen_for_sigio()
{
    sigio_descriptor = 0;
    sigio_code = 0;
    CHECK_OK(signal(
        SIGIO,
        +[](int, siginfo_t* info) {
            sigio_descriptor = info->io.fd;
            sigio_code = info->si_code;
        },
        SA_SIGINFO));
}

TEST(owner_hears_of_data)
{
    listen_for_sigio();
    const pipe_ends ends;
    CHECK_ERROR(fcntl(ends.in, F_SETOWN, INT32_MIN), EINVAL);
    CHECK_OK(fcntl(ends.in, F_SETOWN, getpid()));
    CHECK_OK(fcntl(ends.in, F_SETFL, O_ASYNC));
    CHECK_EQ(write(ends.out, "x", 1), 1);
    CHECK(sigio_descriptor == ends.in && sigio_code == POLL_IN);
}

// A read that makes room in a full pipe tells whoever waits to write, each on its own: a poller and a
// selector of the write end, a kqueue write filter that only a new event can fire, and the write end's
// SIGIO owner.
TEST(room_is_announced_to_everyone_who_waits_to_write)
{
    static constexpr timespec at_once = {};
    enum watcher { POLLER, SELECTOR, FILTER, OWNER };
    for (watcher kind : {POLLER, SELECTOR, FILTER, OWNER}) {
        check_context("watcher %d", kind);
        const pipe_ends ends;
        CHECK_EQ(write(ends.out, buffer, PIPE_SIZE), PIPE_SIZE);
        const int kq = CHECK_OK(kqueue());
        struct kevent event = {uintptr_t(ends.out), EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, 0, 0};
        pid_t waiter = -1;
        listen_for_sigio();
        if (kind == POLLER) {
            waiter = spawn([&] {
                pollfd record = {ends.out, POLLOUT, 0};
                CHECK_EQ(poll(&record, 1, 5000), 1);
                CHECK_EQ(record.revents, POLLOUT);
            });
        } else if (kind == SELECTOR) {
            waiter = spawn([&] {
                fd_set set{};
                set.add(ends.out);
                const timeval limit = {5, 0, 0};
                CHECK_EQ(select(FD_SETSIZE, nullptr, &set, nullptr, &limit), 1);
                CHECK(set.has(ends.out));
            });
        } else if (kind == FILTER) {
            CHECK_OK(kevent(kq, &event, 1, nullptr, 0, nullptr));
            CHECK_EQ(kevent(kq, nullptr, 0, &event, 1, &at_once), 0);
        } else {
            CHECK_OK(fcntl(ends.out, F_SETOWN, getpid()));
            CHECK_OK(fcntl(ends.out, F_SETFL, O_ASYNC));
        }
        sleep_ms(50);
        CHECK_EQ(read(ends.in, buffer, PIPE_BUF), PIPE_BUF);
        if (waiter > 0)
            CHECK_CHILD(waiter);
        if (kind == FILTER) {
            CHECK_EQ(kevent(kq, nullptr, 0, &event, 1, &at_once), 1);
            CHECK_EQ(event.data, PIPE_BUF);
        }
        if (kind == OWNER)
            CHECK(sigio_descriptor == ends.out && sigio_code == POLL_OUT);
        CHECK_OK(close(kq));
    }
}

// SIGIO goes only where the one who named the owner could send it with kill().
TEST(owners_are_those_the_namer_may_signal)
{
    CHECK_CHILD(spawn_session_leader([] {
        const pid_t root_member = spawn([] {
            signal(
                SIGIO, +[](int) { _exit(99); });
            for (;;)
                sleep_ms(1000);
        });
        const pid_t user = spawn([] {
            static volatile int heard;
            become_user(1000);
            const pipe_ends ends;
            int pair[2];
            CHECK_OK(socketpair(AF_LOCAL, SOCK_STREAM, 0, pair));
            for (int fd : {ends.in, pair[0]})
                CHECK_ERROR(fcntl(fd, F_SETOWN, 1), EPERM);
            CHECK_EQ(fcntl(ends.in, F_GETOWN, 0), 0);

            signal(
                SIGIO, +[](int) { heard = heard + 1; });
            CHECK_OK(fcntl(ends.in, F_SETOWN, -getpgrp()));
            CHECK_OK(fcntl(ends.in, F_SETFL, O_ASYNC));
            CHECK_EQ(write(ends.out, "x", 1), 1);
            CHECK_EQ(heard, 1);
        });
        CHECK_CHILD(user);
        sleep_ms(100);
        CHECK_OK(kill(root_member, SIGKILL));
        CHECK_KILLED(root_member, SIGKILL);
    }));
}

// A page of a file, out of memory: a copy from it sleeps for the disk, holding the pipe's buffer meanwhile.
static const char* page_on_disk(uint32_t seed)
{
    static char bytes[PAGE];
    fill_pattern(bytes, PAGE, seed);
    write_file("paged", bytes, PAGE);
    const int fd = CHECK_OK(open("paged", O_RDONLY));
    void* mapped = CHECK_OK(mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, fd, 0));
    CHECK_OK(close(fd));
    CHECK_OK(msync(mapped, PAGE, MS_SYNC | MS_INVALIDATE));
    return static_cast<const char*>(mapped);
}

// The children inherit the class and run only while this process sleeps, which it does only in the copy.
TEST(a_copy_that_sleeps_keeps_the_buffer_to_itself)
{
    const sched_param first = {10};
    CHECK_OK(_sched_setparam(0, 0, SCHED_FIFO, &first));

    // A second writer waits for the buffer.
    {
        const pipe_ends ends;
        const char* paged = page_on_disk(3);
        const pid_t second = spawn([&] {
            memset(buffer, 'x', PIPE_BUF);
            CHECK_EQ(write(ends.out, buffer, PIPE_BUF), PIPE_BUF);
        });
        CHECK_EQ(write(ends.out, paged, PAGE), PAGE);
        CHECK_CHILD(second);
        CHECK_EQ(read(ends.in, buffer, sizeof(buffer)), PAGE + PIPE_BUF);
        CHECK(has_pattern(buffer, PAGE, 3));
        for (int i = 0; i < PIPE_BUF; i++)
            CHECK_EQ(buffer[PAGE + i], 'x');
    }

    // A writer woken by room that it cannot take yet waits for the buffer (a plain write: no bigger buffer).
    {
        const pipe_ends ends;
        const char* paged = page_on_disk(4);
        constexpr size_t LONG = PIPE_SIZE + PAGE;
        const pid_t writer = spawn([&] {
            const sched_param plain = {-1};
            CHECK_OK(_sched_setparam(0, 0, SCHED_OTHER, &plain));
            fill_pattern(buffer, LONG, 5);
            CHECK_EQ(write(ends.out, buffer, PIPE_SIZE), PIPE_SIZE);
            CHECK_EQ(write(ends.out, buffer + PIPE_SIZE, PAGE), PAGE);
        });
        while (query(ends.in, FIONREAD) < PIPE_SIZE)
            sleep_ms(1);
        sleep_ms(20); // the writer is waiting for room
        // Below the low-water mark, so that the reader wakes the writer.
        constexpr size_t TAKEN = PIPE_SIZE - PAGE;
        CHECK_EQ(read(ends.in, buffer, TAKEN), TAKEN);
        CHECK(has_pattern(buffer, TAKEN, 5));
        CHECK_EQ(write(ends.out, paged, PAGE), PAGE);
        CHECK_OK(close(ends.out));

        size_t received = 0;
        while (const int size = CHECK_OK(read(ends.in, buffer + received, sizeof(buffer) - received)))
            received += size;
        CHECK_CHILD(writer);
        CHECK_EQ(received, 3 * PAGE);
        CHECK(has_pattern(buffer, PAGE, 5, TAKEN));
        CHECK(has_pattern(buffer + PAGE, PAGE, 4));
        CHECK(has_pattern(buffer + 2 * PAGE, PAGE, 5, PIPE_SIZE));
    }
}

// The buffer's give-back wakes one of the writers that wait for it. The one woken is killed before it runs,
// so it leaves without the buffer: the other must still be woken, and write.
TEST(a_waiter_for_the_buffer_that_leaves_passes_the_wake_up_on)
{
    const sched_param first = {10};
    CHECK_OK(_sched_setparam(0, 0, SCHED_FIFO, &first));
    const pipe_ends ends;
    const char* paged = page_on_disk(6);
    pid_t waiters[2];
    for (pid_t& waiter : waiters) {
        waiter = spawn([&] {
            memset(buffer, 'x', PIPE_BUF);
            CHECK_EQ(write(ends.out, buffer, PIPE_BUF), PIPE_BUF);
        });
    }
    CHECK_EQ(write(ends.out, paged, PAGE), PAGE);
    // Both wait, in the order they came; the first is woken, and is not yet running.
    CHECK_OK(kill(waiters[0], SIGKILL));
    CHECK_KILLED(waiters[0], SIGKILL);
    sleep_ms(50);
    const int queued = query(ends.in, FIONREAD);
    // A read takes the buffer and gives it back, which wakes a writer left asleep.
    CHECK_EQ(read(ends.in, buffer, PAGE), PAGE);
    CHECK(has_pattern(buffer, PAGE, 6));
    CHECK_CHILD(waiters[1]);
    CHECK_EQ(queued, PAGE + PIPE_BUF);
}

// A pipe's buffer holds pages only while the pipe is open, and one user may hold only so much of them.
TEST(pipe_memory_goes_back_and_is_bounded_per_user)
{
    constexpr int PIPES = 60;
    static int ends[PIPES][2];
    static char data[PIPE_SIZE];
    const auto free_pages = [] { return sysctl_get<uvmexp_sysctl>("vm.uvmexp2").free_pages; };
    const int64_t before = free_pages();
    for (auto& end : ends) {
        CHECK_OK(pipe(end));
        CHECK_EQ(write(end[1], data, sizeof(data)), sizeof(data));
    }
    CHECK(free_pages() < before - PIPES * int64_t(PIPE_SIZE / PAGE) / 2);
    for (auto& end : ends)
        CHECK(close(end[0]) == 0 && close(end[1]) == 0);
    CHECK(free_pages() > before - PIPES / 4);

    const int limit = sysctl_get<int>("kern.pipe.user_kva");
    CHECK_OK(sysctl_set("kern.pipe.user_kva", int(4 * PIPE_SIZE)));
    CHECK_CHILD(spawn([] {
        become_user(1000);
        int fds[5][2];
        for (int i = 0; i < 4; i++)
            CHECK_OK(pipe(fds[i]));
        CHECK_ERROR(pipe(fds[4]), ENOMEM);
        CHECK_OK(close(fds[0][0]));
        CHECK_OK(pipe(fds[4]));
    }));
    CHECK_OK(sysctl_set("kern.pipe.user_kva", limit));
}

TEST(descriptors_that_cannot_be_reported_are_closed)
{
    // The numbers go out through a page the caller may not write.
    void* page = CHECK_OK(mmap(nullptr, PAGE, PROT_READ, MAP_ANON | MAP_PRIVATE, -1, 0));
    int* const unwritable = static_cast<int*>(page);
    const int lowest = dup(0);
    CHECK(lowest >= 0);
    CHECK_OK(close(lowest));

    CHECK_ERROR(pipe2(unwritable, 0), EFAULT);
    CHECK_ERROR(pipe2(unwritable, O_CLOEXEC), EFAULT);
    CHECK_ERROR(socketpair(AF_LOCAL, SOCK_STREAM, 0, unwritable), EFAULT);
    CHECK_ERROR(fcntl(lowest, F_GETFD, 0), EBADF);
    CHECK_ERROR(fcntl(lowest + 1, F_GETFD, 0), EBADF);
    const int next = dup(0);
    CHECK_EQ(next, lowest);
    CHECK_OK(close(next));
    CHECK_OK(munmap(page, PAGE));
}

// Pages that a copy finds not yet there, shared with a child, or refused: the data arrive whole or stay.
TEST(a_transfer_through_pages_that_fault_arrives_whole_or_not_at_all)
{
    const pipe_ends ends;
    char* pages = static_cast<char*>(
        CHECK_OK(mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0)));

    // From two pages never touched, and into a touched one and one never touched.
    CHECK_EQ(write(ends.out, pages, 2 * PAGE), 2 * PAGE);
    fill_pattern(pages + 2 * PAGE, PAGE, 8);
    CHECK_EQ(read(ends.in, pages + 2 * PAGE, 2 * PAGE), 2 * PAGE);
    for (int i = 0; i < 2 * PAGE; i++)
        CHECK_EQ(pages[2 * PAGE + i], 0);

    // Into a page that a child shares until it is written.
    fill_pattern(buffer, PAGE, 9);
    CHECK_EQ(write(ends.out, buffer, PAGE), PAGE);
    fill_pattern(pages, PAGE, 10);
    const pid_t child = spawn([&] {
        sleep_ms(20);
        CHECK(has_pattern(pages, PAGE, 10));
    });
    CHECK_EQ(read(ends.in, pages, PAGE), PAGE);
    CHECK(has_pattern(pages, PAGE, 9));
    CHECK_CHILD(child);

    // Into a page that may not be written, and from one that may not be read: nothing moves.
    CHECK_OK(mprotect(pages, PAGE, PROT_READ));
    CHECK_OK(mprotect(pages + PAGE, PAGE, PROT_NONE));
    fill_pattern(buffer, PAGE, 11);
    CHECK_EQ(write(ends.out, buffer, PAGE), PAGE);
    CHECK_ERROR(read(ends.in, pages, PAGE), EFAULT);
    CHECK_ERROR(write(ends.out, pages + PAGE, PAGE), EFAULT);
    CHECK_EQ(query(ends.in, FIONREAD), PAGE);
    CHECK_EQ(read(ends.in, buffer, sizeof(buffer)), PAGE);
    CHECK(has_pattern(buffer, PAGE, 11));

    // Across the end of what may be read from or written into, so that the copy stops part-way: the pipe
    // neither takes nor gives a byte.
    CHECK_OK(mprotect(pages + 3 * PAGE, PAGE, PROT_READ));
    CHECK_ERROR(write(ends.out, pages, 2 * PAGE), EFAULT);
    CHECK_EQ(query(ends.in, FIONREAD), 0);
    fill_pattern(buffer, 2 * PAGE, 14);
    CHECK_EQ(write(ends.out, buffer, 2 * PAGE), 2 * PAGE);
    CHECK_ERROR(read(ends.in, pages + 2 * PAGE, 2 * PAGE), EFAULT);
    CHECK_EQ(query(ends.in, FIONREAD), 2 * PAGE);
    CHECK_EQ(read(ends.in, buffer, sizeof(buffer)), 2 * PAGE);
    CHECK(has_pattern(buffer, 2 * PAGE, 14));
    CHECK_OK(munmap(pages, 4 * PAGE));
}

// A file's shared pages whose mappings were dropped must be found again in the file, which may wait for it:
// the data still go between the pipe and the file whole.
TEST(a_transfer_through_a_files_dropped_pages_reaches_the_file)
{
    const pipe_ends ends;
    const int fd = CHECK_OK(open("mapped", O_CREAT | O_TRUNC | O_RDWR, 0600));
    CHECK_OK(ftruncate(fd, 2 * PAGE));
    char* pages =
        static_cast<char*>(CHECK_OK(mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)));
    fill_pattern(pages, PAGE, 12);
    CHECK_OK(msync(pages, 2 * PAGE, MS_SYNC | MS_INVALIDATE));
    CHECK_EQ(write(ends.out, pages, PAGE), PAGE);

    fill_pattern(buffer, PAGE, 13);
    CHECK_EQ(write(ends.out, buffer, PAGE), PAGE);
    CHECK_EQ(read(ends.in, buffer, PAGE), PAGE);
    CHECK(has_pattern(buffer, PAGE, 12));
    CHECK_EQ(read(ends.in, pages + PAGE, PAGE), PAGE);
    CHECK_OK(msync(pages, 2 * PAGE, MS_SYNC | MS_INVALIDATE));
    CHECK_OK(munmap(pages, 2 * PAGE));
    CHECK_EQ(pread(fd, buffer, PAGE, PAGE), PAGE);
    CHECK(has_pattern(buffer, PAGE, 13));
    CHECK_OK(close(fd));
    CHECK_OK(unlink("mapped"));
}

// A write stamps the read end's change time, a read its access time, the first ones and the later ones.
TEST(transfers_stamp_the_times)
{
    const auto later = [](const timespec& a, const timespec& b) {
        return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
    };
    const auto same = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec && a.padding == 0 && b.padding == 0;
    };
    const pipe_ends ends;
    struct stat before, written, read_back;
    CHECK_OK(fstat(ends.in, &before));
    CHECK(same(before.st_atim, before.st_mtim) && same(before.st_mtim, before.st_ctim));
    const timespec created = before.st_ctim;
    for (int round = 0; round < 2; round++) {
        check_context("round %d", round);
        sleep_ms(30);
        CHECK_EQ(write(ends.out, "x", 1), 1);
        CHECK_OK(fstat(ends.in, &written));
        CHECK(later(written.st_mtim, before.st_mtim) && same(written.st_atim, before.st_atim));

        sleep_ms(30);
        CHECK_EQ(read(ends.in, buffer, 1), 1);
        CHECK_OK(fstat(ends.in, &read_back));
        CHECK(later(read_back.st_atim, written.st_mtim) && same(read_back.st_mtim, written.st_mtim));
        CHECK(same(read_back.st_ctim, created));
        before = read_back;
    }
}
