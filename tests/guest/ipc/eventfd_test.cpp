/*
 * Checks the eventfd counter through whole 64-bit reads and writes: summing, semaphore reads,
 * blocking at the maximum, and the count a kqueue reports. Where a call has to sleep, a child and
 * its parent take the two sides, and a 50 ms pause lets the sleeper get there first.
 */
#include "abi/event.h"
#include "abi/eventfd.h"
#include "abi/poll.h"
#include "check.h"

// 2^64 - 2, the highest the counter goes. The one larger value, all ones, is refused with EINVAL
// instead of waiting for room.
static constexpr uint64_t LARGEST_COUNT = ~uint64_t{0} - 1;

static ssize_t add(int fd, uint64_t value) { return write(fd, &value, sizeof(value)); }

static uint64_t take(int fd)
{
    uint64_t value = 0;
    CHECK_EQ(read(fd, &value, sizeof(value)), sizeof(value));
    return value;
}

static int readiness(int fd)
{
    pollfd entry = {fd, POLLIN | POLLOUT, 0};
    CHECK_OK(poll(&entry, 1, 0));
    return entry.revents;
}

TEST(counter_adds_up_and_never_overflows)
{
    const int fd = CHECK_OK(eventfd(2, EFD_NONBLOCK));
    CHECK_OK(add(fd, 5));
    CHECK_EQ(take(fd), 7);
    CHECK_EQ(readiness(fd), POLLOUT);

    uint64_t value;
    CHECK_ERROR(read(fd, &value, sizeof(value)), EAGAIN);
    CHECK_ERROR(read(fd, &value, sizeof(value) - 1), EINVAL);
    CHECK_ERROR(add(fd, LARGEST_COUNT + 1), EINVAL);
    CHECK_OK(add(fd, LARGEST_COUNT));
    CHECK_EQ(readiness(fd), POLLIN);
    CHECK_ERROR(add(fd, 1), EAGAIN);
    CHECK_EQ(take(fd), LARGEST_COUNT);
}

TEST(semaphore_hands_out_one_at_a_time)
{
    const int fd = CHECK_OK(eventfd(0, EFD_SEMAPHORE));
    const pid_t reader = spawn([&] {
        // Takes three of the four units, one a read; the last is left for the parent.
        for (int i = 0; i < 3; i++)
            CHECK_EQ(take(fd), 1);
    });
    sleep_ms(50);
    CHECK_OK(add(fd, 4));
    CHECK_CHILD(reader);
    CHECK_EQ(take(fd), 1);
}

TEST(writer_waits_at_the_maximum)
{
    const int fd = CHECK_OK(eventfd(0, 0));
    CHECK_OK(add(fd, LARGEST_COUNT));
    const pid_t writer = spawn([&] { CHECK_OK(add(fd, 3)); });
    sleep_ms(50);
    CHECK_EQ(take(fd), LARGEST_COUNT);
    CHECK_CHILD(writer);
    CHECK_EQ(take(fd), 3);
}

TEST(event_queue_reports_the_count)
{
    const int fd = CHECK_OK(eventfd(0, 0)), queue = CHECK_OK(kqueue1(O_CLOEXEC));
    const pid_t writer = spawn([&] {
        sleep_ms(50);
        CHECK_OK(add(fd, 9));
    });
    struct kevent event = {uintptr_t(fd), EVFILT_READ, EV_ADD};
    // One struct serves as change and result.
    CHECK(kevent(queue, &event, 1, &event, 1, nullptr) == 1 && event.data == 9);
    CHECK_CHILD(writer);
}
