// Named pipes.
#include "abi/event.h"
#include "abi/filio.h"
#include "abi/mman.h"
#include "abi/poll.h"
#include "files.h"

// Exercises a named pipe from both ends: opening with and without a partner, passing data, end of
// file, broken pipes, polling, events and revocation. open_fifo makes the node on first use and
// hands back the raw result of the open, so tests can check failures too. Non-blocking opens let
// one process hold both ends; where an end has to wait, it sits in a child, and sleeps give it
// time to get there.
static char buffer[1000];

static int open_fifo(int flags)
{
    if (!exists("fifo"))
        CHECK_OK(mkfifo("fifo", 0644));
    return open("fifo", flags);
}

static int poll_now(int fd)
{
    pollfd record = {.fd = fd, .events = POLLIN | POLLOUT, .revents = 0};
    CHECK_OK(poll(&record, 1, 0));
    return record.revents;
}

TEST(ends_come_and_go)
{
    CHECK_ERROR(open_fifo(O_WRONLY | O_NONBLOCK), ENXIO);
    const int reader = CHECK_OK(open_fifo(O_RDONLY | O_NONBLOCK));
    // With no writer, an empty fifo reads as end of file; once a writer exists, the same read
    // fails with EWOULDBLOCK.
    CHECK_EQ(read(reader, buffer, 10), 0);

    int writer = CHECK_OK(open_fifo(O_WRONLY | O_NONBLOCK)), waiting;
    CHECK_ERROR(read(reader, buffer, 10), EWOULDBLOCK);
    CHECK_EQ(poll_now(writer), POLLOUT);
    CHECK_EQ(write(writer, "text", 4), 4);
    CHECK_OK(ioctl(reader, FIONREAD, &waiting));
    CHECK_EQ(waiting, 4);
    CHECK_OK(close(writer));
    // The hang-up does not discard data: the four bytes are still read before the end of file.
    CHECK_EQ(poll_now(reader), POLLIN | POLLHUP);
    CHECK_EQ(read(reader, buffer, 10), 4);
    CHECK_EQ(read(reader, buffer, 10), 0);

    // This open may block, but returns at once because the reader is still there.
    writer = CHECK_OK(open_fifo(O_WRONLY));
    CHECK_EQ(write(writer, "lost", 4), 4);
    CHECK_OK(close(reader));
    // In a child, since the signal kills whoever writes.
    CHECK_KILLED(spawn([&] { write(writer, "x", 1); }), SIGPIPE);
    CHECK_OK(signal(SIGPIPE, SIG_IGN));
    CHECK_ERROR(write(writer, "x", 1), EPIPE);
    CHECK_OK(close(writer));
    // "lost" went with the last close, so a new reader finds nothing.
    CHECK_EQ(read(CHECK_OK(open_fifo(O_RDONLY | O_NONBLOCK)), buffer, 10), 0);
}

TEST(either_end_waits_for_the_other)
{
    constexpr size_t total = 100 * sizeof(buffer);
    // Made before the child starts, so that the two processes never race to create it in
    // open_fifo.
    CHECK_OK(mkfifo("fifo", 0644));
    for (bool writer_first : {true, false}) {
        const pid_t writer = spawn([&] {
            sleep_ms(writer_first ? 0 : 100);
            const int fd = CHECK_OK(open_fifo(O_WRONLY));
            for (size_t done = 0; done < total; done += sizeof(buffer)) {
                fill_pattern(buffer, sizeof(buffer), 1, done);
                CHECK_EQ(write(fd, buffer, sizeof(buffer)), sizeof(buffer));
            }
        });
        sleep_ms(writer_first ? 100 : 0);
        const int fd = CHECK_OK(open_fifo(O_RDONLY));
        size_t done = 0;
        // Reads of 777 bytes straddle the writes of 1000, and the pattern is checked by absolute
        // offset, so a lost or repeated byte shows. The loop ends when the writer's exit closes
        // its end.
        for (ssize_t got; (got = CHECK_OK(read(fd, buffer, 777))) != 0; done += got)
            CHECK(has_pattern(buffer, got, 1, done));
        CHECK_EQ(done, total);
        CHECK_OK(close(fd));
        CHECK_CHILD(writer);
    }
}

TEST(an_interrupted_open_is_not_counted)
{
    CHECK_OK(mkfifo("fifo", 0644));
    const pid_t reader = spawn([] { open_fifo(O_RDONLY); });
    sleep_ms(100);
    CHECK_OK(kill(reader, SIGTERM));
    CHECK_KILLED(reader, SIGTERM);
    // Had the killed open still counted as a reader, this would succeed.
    CHECK_ERROR(open_fifo(O_WRONLY | O_NONBLOCK), ENXIO);
}

TEST(events_and_revoking)
{
    const int fd = CHECK_OK(open_fifo(O_RDWR)), queue = CHECK_OK(kqueue());
    CHECK_ERROR(lseek(fd, 0, SEEK_SET), ESPIPE);
    CHECK_ERROR(pread(fd, buffer, 1, 0), ESPIPE);
    CHECK_ERROR(pwrite(fd, buffer, 1, 0), ESPIPE);
    CHECK_ERROR(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), ENODEV);

    struct kevent event = {};
    event.ident = fd;
    event.filter = EVFILT_READ;
    event.flags = EV_ADD;
    const timespec now = {};
    CHECK_EQ(kevent(queue, &event, 1, &event, 1, &now), 0);
    CHECK_EQ(write(fd, "text", 4), 4);
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &now), 1);
    CHECK_EQ(event.data, 4);
    int waiting;
    CHECK_OK(ioctl(fd, FIONREAD, &waiting)); // both ends open: the count is of what waits to be read
    CHECK_EQ(waiting, 4);
    // Empties the fifo, so that the readers started below really sleep.
    CHECK_EQ(read(fd, buffer, 10), 4);

    CHECK_OK(mkfifo("lonely", 0644));
    const auto read_end = [&] { CHECK_EQ(read(fd, buffer, 1), 0); };
    // Both readers must wake to an end of file, and the opener, which has no partner, to EBADF.
    const pid_t sleepers[] = {spawn(read_end), spawn(read_end),
                              spawn([] { CHECK_EQ(try_open("lonely", O_WRONLY), EBADF); })};
    sleep_ms(100);
    CHECK_OK(revoke("fifo"));
    CHECK_OK(revoke("lonely"));
    for (pid_t sleeper : sleepers)
        CHECK_CHILD(sleeper);
    CHECK_OK(kevent(queue, nullptr, 0, &event, 1, &now));
    CHECK_OK(close(fd));
}
