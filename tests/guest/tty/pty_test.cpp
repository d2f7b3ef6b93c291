// The master's side of a pseudo-terminal, and the multiplexer.
#include "abi/device.h"
#include "abi/event.h"
#include "terminal.h"

TEST(lowest_free_pair_is_granted)
{
    const terminal first;
    const int second = CHECK_OK(open("/dev/ptmx", O_RDWR | O_CLOEXEC));
    const terminal third;
    CHECK_TEXT(first.master_path, "/dev/ptyp0");
    CHECK_TEXT(ioctl_get<ptmget>(second, TIOCPTSNAME).slave_path, "/dev/ttyp1");
    CHECK_TEXT(third.slave_path, "/dev/ttyp2");
    CHECK_EQ(fcntl(second, F_GETFD, 0), FD_CLOEXEC);
    CHECK_ERROR(open("/dev/ptyp1", O_RDWR), EIO);

    const int eavesdropper = CHECK_OK(open("/dev/ttyp1", O_RDWR));
    close(second);
    become_user(100);
    const terminal again;
    struct stat status;
    CHECK_OK(stat(again.slave_path, &status));
    CHECK_TEXT(again.slave_path, "/dev/ttyp1");
    CHECK(status.st_mode == (S_IFCHR | 0620) && status.st_uid == 100 && status.st_gid == 4);
    put(again.master, "secret\r");
    char byte;
    CHECK(read(eavesdropper, &byte, 1) <= 0);
    CHECK_TEXT(get(again.slave), "secret\n");
}

TEST(an_impostor_node_is_not_granted)
{
    const int master = CHECK_OK(open("/dev/ptmx", O_RDWR));
    CHECK_OK(mkdir("dev", 0755));
    write_text("dev/ttyp0", "");
    CHECK_OK(chroot("."));
    CHECK_ERROR(ioctl(master, TIOCGRANTPT, nullptr), EINVAL);
}

TEST(the_table_grows_to_its_limit)
{
    constexpr int MASTER_MAJOR = 5;
    CHECK_OK(mknod("far", S_IFCHR | 0600, makedev(MASTER_MAJOR, 992)));
    CHECK_ERROR(open("far", O_RDWR), ENXIO);
    const terminal earlier;
    CHECK_OK(sysctl_set("kern.maxptys", 1000));
    const int far = CHECK_OK(open("far", O_RDWR));
    CHECK_ERROR(sysctl_set("kern.maxptys", 992), EINVAL);
    CHECK_ERROR(sysctl_set("kern.maxptys", 0), EINVAL);
    CHECK_EQ(sysctl_get<int>("kern.maxptys"), 1000);
    ptmget names;
    CHECK_ERROR(ioctl(far, TIOCPTSNAME, &names), EINVAL);
    put(earlier.master, "still here\r");
    CHECK_TEXT(get(earlier.slave), "still here\n");
}

TEST(bulk_data_in_both_directions)
{
    constexpr size_t SIZE = 50000;
    static uint8_t bytes[SIZE];
    const terminal t;
    t.make_raw();
    for (const auto& [from, to] : {std::pair{t.master, t.slave}, {t.slave, t.master}}) {
        const pid_t writer = spawn([from = from] {
            fill_pattern(bytes, SIZE, from);
            CHECK_EQ(write(from, bytes, SIZE), SIZE);
        });
        for (size_t got = 0; got < SIZE;)
            got += CHECK_OK(read(to, bytes + got, min<size_t>(SIZE - got, 777)));
        CHECK(has_pattern(bytes, SIZE, from));
        CHECK_CHILD(writer);
    }
}

TEST(packet_mode)
{
    const terminal t;
    uint8_t packet[1 + sizeof(termios)];
    const auto next_status = [&] {
        CHECK(poll_now(t.master, POLLIN));
        CHECK_OK(read(t.master, packet, sizeof(packet)));
        return packet[0];
    };
    CHECK_OK(ioctl_set(t.master, TIOCPKT, 1));
    CHECK_ERROR(ioctl_set(t.master, TIOCUCNTL, 1), EINVAL);
    put(t.master, "\023");
    put(t.slave, "x");
    CHECK_EQ(next_status(), PKT_STOP);
    CHECK(!poll_now(t.master, POLLIN));
    put(t.master, "\021");
    CHECK_EQ(next_status(), PKT_START);
    CHECK(next_status() == PKT_DATA && packet[1] == 'x');
    CHECK_OK(ioctl_set(t.slave, TIOCFLUSH, 0));
    CHECK_EQ(next_status(), PKT_FLUSHREAD | PKT_FLUSHWRITE);

    CHECK_OK(ioctl_set(t.master, TIOCEXT, 1));
    CHECK_EQ(next_status(), PKT_IOCTL);
    t.make_raw(9);
    CHECK_EQ(next_status(), PKT_IOCTL | PKT_NOSTOP);
    CHECK_EQ(packet[1 + offsetof(termios, cc) + VMIN], 9);
}

TEST(user_control_and_remote_modes)
{
    const terminal t;
    CHECK_OK(ioctl_set(t.master, TIOCUCNTL, 1));
    CHECK_OK(ioctl(t.slave, pty_user_command('A'), nullptr));
    CHECK_TEXT(get(t.master), "A");

    CHECK_OK(ioctl_set(t.master, TIOCREMOTE, 1));
    CHECK_OK(fcntl(t.master, F_SETFL, O_NONBLOCK));
    put(t.master, "a\177\003b");
    CHECK_ERROR(write(t.master, "next", 4), EWOULDBLOCK);
    CHECK_TEXT(get(t.slave, 1), "a");
    CHECK_TEXT(get(t.slave), "\177\003b");
}

TEST(closing_the_master_hangs_up)
{
    terminal t;
    const pid_t leader = t.start_session([&] {
        close(t.master);
        put(t.slave, "ready");
        sleep_ms(5000);
    });
    const pid_t reader = spawn([&] {
        close(t.master);
        CHECK_TEXT(get(t.slave), "");
        CHECK(write(t.slave, "x", 1) < 0);
    });
    CHECK_TEXT(get(t.master), "ready");
    sleep_ms(100);
    close(std::exchange(t.master, -1));
    CHECK_KILLED(leader, SIGHUP);
    CHECK_CHILD(reader);
}

TEST(closing_the_slave_drains_it_first)
{
    terminal t;
    const pid_t writer = spawn([&] {
        sleep_ms(100);
        put(t.slave, "last words");
    });
    close(std::exchange(t.slave, -1));
    sleep_ms(500);
    CHECK_TEXT(get(t.master), "last words");
    CHECK_TEXT(get(t.master), "");
    CHECK_ERROR(write(t.master, "x", 1), EIO);
    CHECK_EQ(poll_now(t.master, POLLHUP), POLLHUP);
    CHECK_CHILD(writer);
}

// A queue that watches `fd` with `filter`; `quiet` says that it has nothing to report yet.
static int watching(int fd, uint32_t filter, bool quiet)
{
    const int queue = CHECK_OK(kqueue());
    const struct kevent change = {.ident = uintptr_t(fd), .filter = filter, .flags = EV_ADD};
    CHECK_OK(kevent(queue, &change, 1, nullptr, 0, nullptr));
    struct kevent event;
    const timespec at_once = {};
    if (quiet)
        CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &at_once), 0);
    return queue;
}

TEST(event_filters)
{
    const terminal t;
    const int queue = CHECK_OK(kqueue());
    for (const int fd : {t.master, t.slave}) {
        const struct kevent change = {.ident = uintptr_t(fd), .filter = EVFILT_READ, .flags = EV_ADD};
        CHECK_OK(kevent(queue, &change, 1, nullptr, 0, nullptr));
    }
    struct kevent events[2];
    const timespec at_once = {};
    CHECK_EQ(kevent(queue, nullptr, 0, events, 2, &at_once), 0);
    put(t.master, "ab");
    CHECK_EQ(kevent(queue, nullptr, 0, events, 2, &at_once), 1);
    put(t.master, "\r");
    CHECK_EQ(kevent(queue, nullptr, 0, events, 2, &at_once), 2);
    for (const auto& event : events)
        CHECK_EQ(event.data, int(event.ident) == t.master ? 4 : 3);
}

// As a read finds the end of the file and a write fails, a wait for either ends once the line is hung up.
TEST(a_hangup_ends_event_waits_on_the_slave)
{
    terminal t;
    int queues[2];
    for (const uint32_t filter : {EVFILT_READ, EVFILT_WRITE}) {
        const int queue = queues[filter == EVFILT_WRITE] = CHECK_OK(kqueue());
        const struct kevent change = {.ident = uintptr_t(t.slave), .filter = filter, .flags = EV_ADD};
        CHECK_OK(kevent(queue, &change, 1, nullptr, 0, nullptr));
    }
    struct kevent event;
    const timespec at_once = {};
    CHECK_EQ(kevent(queues[1], nullptr, 0, &event, 1, &at_once), 1);
    CHECK(!(event.flags & EV_EOF));

    const lwpid_t waiter = start_thread(
        [](void* queue) {
            struct kevent event;
            CHECK_EQ(kevent(*static_cast<int*>(queue), nullptr, 0, &event, 1, nullptr), 1);
            CHECK(event.flags & EV_EOF);
        },
        &queues[0]);
    sleep_ms(50);
    close(std::exchange(t.master, -1));
    join_thread(waiter);
    CHECK_EQ(kevent(queues[1], nullptr, 0, &event, 1, &at_once), 1);
    CHECK(event.flags & EV_EOF);
    CHECK_TEXT(get(t.slave), "");
    for (const int queue : queues)
        CHECK_OK(close(queue));
}

// Once the slave has gone, a write on the master fails: a wait for room there ends too.
TEST(the_last_close_of_the_slave_ends_event_waits_on_the_master)
{
    terminal t;
    t.make_raw();
    CHECK_OK(fcntl(t.master, F_SETFL, O_NONBLOCK));
    static char fill[256];
    while (write(t.master, fill, sizeof(fill)) > 0)
        continue;
    CHECK_EQ(errno, EWOULDBLOCK);
    const int queue = watching(t.master, EVFILT_WRITE, true);
    struct kevent event;
    const timespec at_once = {};

    close(std::exchange(t.slave, -1));
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &at_once), 1);
    CHECK(event.flags & EV_EOF);
    CHECK_ERROR(write(t.master, "x", 1), EIO);
    CHECK_OK(close(queue));
}

// The end that the master's read filter reported goes once the slave is opened again.
TEST(a_slave_opened_again_takes_back_the_end_of_file)
{
    terminal t;
    const int queue = watching(t.master, EVFILT_READ, false);
    struct kevent event;
    const timespec at_once = {};
    close(std::exchange(t.slave, -1));
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &at_once), 1);
    CHECK(event.flags & EV_EOF);

    t.slave = CHECK_OK(open(t.slave_path, O_RDWR));
    put(t.slave, "x");
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &at_once), 1);
    CHECK_EQ(event.data, 1);
    CHECK(!(event.flags & EV_EOF));
    CHECK_OK(close(queue));
}

// A revoked descriptor of the slave reads the end of the file, and its event filters say so.
TEST(a_revoke_ends_event_waits_on_the_slave)
{
    terminal t;
    const int queue = watching(t.slave, EVFILT_READ, true);
    struct kevent event;
    const timespec at_once = {};

    CHECK_OK(revoke(t.slave_path));
    CHECK_TEXT(get(t.slave), "");
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &at_once), 1);
    CHECK(event.flags & EV_EOF);

    // A new session on the pair is none of the revoked descriptor's business.
    const int again = CHECK_OK(open(t.slave_path, O_RDWR));
    put(t.master, "typed");
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &at_once), 1);
    CHECK(event.data == 0 && (event.flags & EV_EOF));
    CHECK_OK(close(again));
    CHECK_OK(close(queue));
}

// The same for the master: a revoked descriptor of it is at its end for good, whoever takes the pair next.
TEST(a_revoke_ends_event_waits_on_the_master)
{
    terminal t;
    const int queue = watching(t.master, EVFILT_READ, true);
    struct kevent event;
    const timespec at_once = {};

    CHECK_OK(revoke(t.master_path));
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &at_once), 1);
    CHECK(event.flags & EV_EOF);

    const int again = CHECK_OK(open(t.master_path, O_RDWR));
    put(t.slave, "typed");
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, &at_once), 1);
    CHECK(event.data == 0 && (event.flags & EV_EOF));
    CHECK_OK(close(again));
    CHECK_OK(close(queue));
}

// Whether `pid` ends within `milliseconds`; if not, `sleepers` are killed so that it may.
static bool ends_within(pid_t pid, int milliseconds, std::initializer_list<pid_t> sleepers)
{
    int status;
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (CHECK_OK(waitpid(pid, &status, WNOHANG)) == pid)
            return status == 0;
        sleep_ms(20);
    }
    for (const pid_t sleeper : sleepers)
        kill(sleeper, SIGKILL);
    CHECK_CHILD(pid);
    return false;
}

// A revoke closes the device under callers that sleep in it, and waits for them to leave: they must be woken,
// also where the slave ignores the carrier, whose loss then flushes nothing.
TEST(a_revoke_wakes_the_callers_asleep_on_the_master)
{
    terminal t;
    t.make_raw();
    CHECK_OK(change_modes(t.slave, [](termios& modes) { modes.cflag |= CLOCAL; }));
    const pid_t reader = spawn([&] {
        char byte;
        CHECK(read(t.master, &byte, 1) <= 0);
    });
    const pid_t writer = spawn([&] {
        static char fill[4096];
        (void)write(t.master, fill, sizeof(fill));
    });
    sleep_ms(200);
    CHECK(ends_within(spawn([&] { CHECK_OK(revoke(t.master_path)); }), 5000, {reader, writer}));
    CHECK_CHILD(reader);
    CHECK_CHILD(writer);
}

// In remote mode the slave's readers wait for a whole message, on a queue of their own.
TEST(a_revoke_wakes_a_reader_of_messages_asleep_on_the_slave)
{
    terminal t;
    CHECK_OK(ioctl_set(t.master, TIOCREMOTE, 1));
    const pid_t reader = spawn([&] {
        char byte;
        CHECK(read(t.slave, &byte, 1) <= 0);
    });
    sleep_ms(200);
    CHECK(ends_within(spawn([&] { CHECK_OK(revoke(t.slave_path)); }), 5000, {reader}));
    CHECK_CHILD(reader);
}

// A slave that ignores the carrier is not hung up when the master goes. Its callers asleep must still find
// what a read and a write find after that: the end of the file, and EIO.
TEST(closing_the_master_ends_the_waits_on_a_slave_that_ignores_carrier)
{
    terminal t;
    t.make_raw();
    CHECK_OK(change_modes(t.slave, [](termios& modes) { modes.cflag |= CLOCAL; }));
    const pid_t reader = spawn([&] {
        close(t.master);
        char byte;
        CHECK_EQ(read(t.slave, &byte, 1), 0);
    });
    const pid_t writer = spawn([&] {
        close(t.master);
        static char fill[4096];
        CHECK(write(t.slave, fill, sizeof(fill)) < ssize_t(sizeof(fill)));
        CHECK_ERROR(write(t.slave, fill, 1), EIO);
    });
    const pid_t poller = spawn([&] {
        close(t.master);
        pollfd record = {.fd = t.slave, .events = POLLIN, .revents = 0};
        CHECK_EQ(poll(&record, 1, INFTIM), 1);
        CHECK(record.revents & POLLHUP);
    });
    const pid_t watcher = spawn([&] {
        close(t.master);
        const int queue = watching(t.slave, EVFILT_READ, true);
        struct kevent event;
        CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, nullptr), 1);
        CHECK(event.flags & EV_EOF);
    });
    sleep_ms(200);
    close(std::exchange(t.master, -1));
    for (const pid_t caller : {reader, writer, poller, watcher})
        CHECK(ends_within(caller, 3000, {caller}));
}

// Remote mode is the master's: once the master has gone, a read of the slave finds the end of the file in
// it as in any other.
TEST(the_master_takes_remote_mode_with_it)
{
    terminal t;
    CHECK_OK(change_modes(t.slave, [](termios& modes) { modes.cflag |= CLOCAL; }));
    CHECK_OK(ioctl_set(t.master, TIOCREMOTE, 1));
    close(std::exchange(t.master, -1));
    const pid_t reader = spawn([&] {
        char byte;
        CHECK_EQ(read(t.slave, &byte, 1), 0);
    });
    CHECK(ends_within(reader, 3000, {reader}));
}

// Readers asleep when the master starts or ends remote mode read what follows in the new way.
TEST(readers_asleep_go_on_in_the_mode_that_the_master_sets)
{
    terminal t;
    t.make_raw(sizeof("typed") - 1);
    for (const bool remote : {true, false}) {
        check_context("remote mode %s", remote ? "on" : "off");
        const pid_t reader = spawn([&] {
            close(t.master);
            CHECK_TEXT(get(t.slave), "typed");
        });
        sleep_ms(200);
        CHECK_OK(ioctl_set(t.master, TIOCREMOTE, remote));
        put(t.master, "typed");
        CHECK(ends_within(reader, 3000, {reader}));
    }
}
