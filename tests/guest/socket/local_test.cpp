/*
 * Exercises local sockets: streams, datagrams and packets, connecting by path, descriptors passed
 * in messages, and the kernel's accounting for all of these. Small structures build the addresses
 * and control messages that the tests hand to the system calls. Tests of passed descriptors share
 * one method: the writing end of a pipe is sent through a socket and closed by the sender, so the
 * reading end reports the end of the file only once the kernel has dropped every reference in
 * transit. Binding leaves a name in the current directory, so names must not be used twice in one
 * place. Children inherit descriptors, and an end of file is seen only when all copies are closed.
 */
#include "abi/event.h"
#include "abi/poll.h"
#include "abi/resource.h"
#include "abi/socket.h"
#include "abi/time.h"
#include "abi/vmstat.h"
#include "check.h"

// The call stores two descriptors through the address of the first member, so both must stay
// adjacent and in this order. Nothing is closed automatically; tests close the ends when they need
// to.
struct pair {
    int a, b;
    explicit pair(int type = SOCK_STREAM) { CHECK_OK(socketpair(AF_LOCAL, type, 0, &a)); }
};

// Adds no members, so its size is also the address length that the calls expect. The conversion
// lets a temporary be passed straight to them, and a path that is too long is cut off.
struct address : sockaddr_un {
    explicit address(const char* path = "") : sockaddr_un{sizeof(sockaddr_un), AF_LOCAL, {}}
    {
        strlcpy(sun_path, path, sizeof(sun_path));
    }
    operator sockaddr*() { return reinterpret_cast<sockaddr*>(this); }
};

static int bound_socket(int type, const char* path)
{
    const int fd = CHECK_OK(socket(AF_LOCAL, type, 0));
    CHECK_OK(bind(fd, address(path), sizeof(address)));
    return fd;
}

// The descriptor, or -1.
static int connection_to(const char* path, int type = SOCK_STREAM)
{
    const int fd = CHECK_OK(socket(AF_LOCAL, type, 0));
    return connect(fd, address(path), sizeof(address)) == 0 ? fd : -1;
}

// The length comes from the argument's type, so callers must pass exactly the type that the option
// uses.
template <typename T>
static int set_option(int fd, int option, const T& value)
{
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
}

// Does not wait: the timeout is zero, so this is the state at the moment of the call.
static int readiness(int fd, int16_t events = POLLIN)
{
    pollfd record = {fd, events, 0};
    CHECK_OK(poll(&record, 1, 0));
    return record.revents;
}

// Adds up the counts of all types. Tests compare this sum before and after, so one buffer left
// over shows.
static int mbufs_in_use()
{
    int total = 0;
    for (const uint16_t count : sysctl_get<mbstat>("kern.mbuf.stats").by_type)
        total += count;
    return total;
}

TEST(stream_carries_writes_of_all_sizes)
{
    constexpr size_t TOTAL = 4 << 20, LARGEST_LOG2 = 17, LARGEST = 1 << LARGEST_LOG2;
    // The largest write is 131072 bytes and may start up to 3 bytes into the buffer.
    static char buffer[LARGEST + 3];
    const int mbufs = mbufs_in_use();
    const pair ends;
    const pid_t writer = spawn([&] {
        test_random random(1);
        for (size_t sent = 0, size; sent < TOTAL; sent += size) {
            // The power of two is chosen first, so short writes are as common as long ones. The
            // last write is cut to what is missing from the total.
            size = min<size_t>(1 + random.below(2 << random.below(LARGEST_LOG2)), TOTAL - sent);
            char* from = buffer + random.below(4);
            fill_pattern(from, size, 1, sent);
            CHECK_EQ(write(ends.a, from, size), size);
            // Once write returns, the kernel must have its own copy. Clearing the buffer exposes
            // data still taken from it.
            memset(from, 0, size);
        }
    });
    // The reader sees the end only when the writer's copy is the last one and goes with it.
    close(ends.a);
    test_random random(2);
    size_t received = 0;
    while (const size_t size = CHECK_OK(read(ends.b, buffer, 1 + random.below(20000)))) {
        CHECK(has_pattern(buffer, size, 1, received));
        received += size;
    }
    CHECK_EQ(received, TOTAL);
    CHECK_CHILD(writer);
    CHECK_EQ(mbufs_in_use(), mbufs);
}

TEST(full_stream_holds_the_writer_back)
{
    static char buffer[64 << 10];
    const pair ends;
    // Takes what fits and returns without waiting, which tells how much the stream holds.
    const ssize_t room = CHECK_OK(sendto(ends.a, buffer, sizeof(buffer), MSG_NBIO, nullptr, 0));
    CHECK_BETWEEN(room, 4096, 16384);
    CHECK_ERROR(sendto(ends.a, buffer, 4096, MSG_NBIO, nullptr, 0), EAGAIN);
    CHECK_EQ(readiness(ends.a, POLLOUT), 0);

    const pid_t writer =
        spawn([&] { CHECK_EQ(write(ends.a, buffer, sizeof(buffer) - room), sizeof(buffer) - room); });
    sleep_ms(100);
    // Still running after 100 ms, so the writer is blocked.
    CHECK_EQ(waitpid(writer, nullptr, WNOHANG), 0);
    // Waits for all 65536 bytes: those sent at first and the rest, which the writer can add only
    // as room appears.
    CHECK_EQ(recvfrom(ends.b, buffer, sizeof(buffer), MSG_WAITALL, nullptr, nullptr), sizeof(buffer));
    CHECK_CHILD(writer);
    CHECK_EQ(readiness(ends.a, POLLOUT), POLLOUT);
}

// A close under a blocked reader sends it back to find its descriptor gone. The socket, still open through
// another descriptor, serves later calls as before: a blocking write that wakes to too little room, again
// and again, waits on until it has written everything.
TEST(a_close_under_a_reader_leaves_later_writes_whole)
{
    // Static, as the thread's function captures nothing. It is a second descriptor for the same
    // socket, so closing it leaves the socket open.
    static int fd;
    const pair ends;
    fd = CHECK_OK(dup(ends.a));
    const lwpid_t reader = start_thread([](void*) {
        char byte;
        CHECK_ERROR(read(fd, &byte, 1), EBADF);
    });
    sleep_ms(50);
    CHECK_OK(close(fd));
    join_thread(reader);

    static char buffer[64 << 10];
    const pid_t writer = spawn([&] { CHECK_EQ(write(ends.a, buffer, sizeof(buffer)), sizeof(buffer)); });
    // From here the writer has the only copy, so its exit ends the loop below.
    CHECK_OK(close(ends.a));
    size_t received = 0;
    // Each read frees only 512 bytes, so a write of 64 KiB is woken many times before it can
    // finish.
    while (const ssize_t got = CHECK_OK(read(ends.b, buffer, 512))) {
        received += size_t(got);
        sleep_ms(2);
    }
    CHECK_CHILD(writer);
    CHECK_EQ(received, sizeof(buffer));
}

TEST(closing_and_shutting_down)
{
    const pair ends;
    char byte;
    // Shuts one direction only: the other end reads an end of file but can still send.
    CHECK_OK(shutdown(ends.a, SHUT_WR));
    CHECK_EQ(read(ends.b, &byte, 1), 0);
    CHECK_EQ(write(ends.b, "x", 1), 1);
    close(ends.b);
    // A byte sent before the close is still delivered; the end of the file comes after it.
    CHECK_EQ(read(ends.a, &byte, 1), 1);
    CHECK_EQ(read(ends.a, &byte, 1), 0);
    CHECK_ERROR(sendto(ends.a, "x", 1, MSG_NOSIGNAL, nullptr, 0), EPIPE);
    // The same failure without MSG_NOSIGNAL kills the writer.
    CHECK_KILLED(spawn([&] { write(ends.a, "x", 1); }), SIGPIPE);
}

TEST(connections_by_path)
{
    const int server = bound_socket(SOCK_STREAM, "server");
    // A name that is bound but not listening refuses connections.
    CHECK_ERROR(connection_to("server"), ECONNREFUSED);
    // A backlog of 0 still lets one connection wait. The client's first attempt succeeds and its
    // second, made before anything is accepted, is refused.
    CHECK_OK(listen(server, 0));
    const int queue = CHECK_OK(kqueue());
    struct kevent event = {uintptr_t(server), EVFILT_READ, EV_ADD, 0, 0, 0, 0};
    CHECK_OK(kevent(queue, &event, 1, nullptr, 0, nullptr));
    CHECK_EQ(readiness(server), 0);

    const pid_t client = spawn([] {
        const int fd = CHECK_OK(connection_to("server"));
        CHECK_ERROR(connection_to("server"), ECONNREFUSED);
        address peer;
        socklen_t length = sizeof(peer);
        CHECK_OK(getpeername(fd, peer, &length));
        CHECK_TEXT(peer.sun_path, "server");
        char byte;
        CHECK_EQ(read(fd, &byte, 1), 1);
    });
    CHECK_EQ(kevent(queue, nullptr, 0, &event, 1, nullptr), 1);
    // For a listener the data is the number of connections waiting.
    CHECK_EQ(event.data, 1);
    // The client must make its second attempt while the first connection still fills the queue, so
    // accept has to come later.
    sleep_ms(50);
    CHECK_EQ(readiness(server), POLLIN);
    CHECK_EQ(write(CHECK_OK(accept(server, nullptr, nullptr)), "x", 1), 1);
    CHECK_CHILD(client);

    // Closing the listener ends the connections that it never accepted.
    const int waiting = CHECK_OK(connection_to("server"));
    close(server);
    CHECK(read(waiting, &event, 1) <= 0);
    // The name outlives the socket, hence a refusal and not ENOENT.
    CHECK_ERROR(connection_to("server"), ECONNREFUSED);
}

// The credentials out of their pool, and how many its cache may hold on to besides.
static uint64_t credentials_in_use(uint64_t* slack)
{
    size_t count;
    const pool_sysctl_record* records = pool_records(&count);
    for (size_t i = 0; i < count; i++) {
        const pool_sysctl_record& pool = records[i];
        if (strcmp(pool.name, "kcredpl") == 0) {
            *slack = 2 * pool.group_size;
            // Full groups in the cache count as out of the pool although nobody uses them. With 70
            // out and 3 full groups of 16, 22 are left, of which up to 32 may be cached in groups
            // that are not full.
            return pool.nout - pool.full_groups * pool.group_size;
        }
    }
    // A string literal is never null, so this check always fails and prints its text.
    CHECK(!"no credential pool");
    return 0;
}

// A connection that a listener with an owner turns away, for want of buffer space under the connecting
// process's limit, must give back its hold on the owner's credentials.
TEST(refused_connections_let_the_owners_credentials_go)
{
    // One credential lost per owner would add 64, so the test can tell only while the slack is
    // smaller than that.
    constexpr int OWNERS = 64;
    uint64_t slack;
    const uint64_t before = credentials_in_use(&slack);
    for (int i = 0; i < OWNERS; i++) {
        CHECK_CHILD(spawn([i] {
            const gid_t group = 1000 + i;
            CHECK_OK(setgroups(1, &group)); // credentials of its own, which go when it does
            char name[16];
            snprintf(name, sizeof(name), "owned%d", i);
            const int server = bound_socket(SOCK_STREAM, name);
            CHECK_OK(listen(server, 5));
            // Setting an owner is what makes the listener hold credentials that a new connection
            // then takes a share in.
            CHECK_OK(fcntl(server, F_SETOWN, getpid()));
            const int client = CHECK_OK(socket(AF_LOCAL, SOCK_STREAM, 0));
            rlimit limit;
            CHECK_OK(getrlimit(RLIMIT_SBSIZE, &limit));
            // Lowered only after both sockets exist, so that it is the connection's own buffers
            // that cannot be had.
            limit.rlim_cur = 1;
            CHECK_OK(setrlimit(RLIMIT_SBSIZE, &limit));
            CHECK_ERROR(connect(client, address(name), sizeof(address)), ECONNREFUSED);
        }));
    }
    const uint64_t after = credentials_in_use(&slack);
    check_context("%llu credentials in use, %llu before", static_cast<unsigned long long>(after),
                  static_cast<unsigned long long>(before));
    CHECK(after <= before + slack);
}

TEST(accept_filters_hold_connections_back)
{
    constexpr struct {
        accept_filter_arg filter;
        // What is sent while accept must still find nothing, and what then completes it: any byte
        // for the first filter, the blank line that ends the request for the second.
        const char *too_little, *rest;
    } rows[] = {{{"dataready", ""}, "", "x"}, {{"httpready", ""}, "GET / HTTP/1.0\r\nHost: a\r\n", "\r\n"}};
    for (const auto& row : rows) {
        check_context("%s", row.filter.af_name);
        // Non-blocking, so that a connection held back shows as EAGAIN and does not stall the
        // test.
        const int server = bound_socket(SOCK_STREAM | SOCK_NONBLOCK, row.filter.af_name);
        CHECK_OK(listen(server, 5));
        CHECK_OK(set_option(server, SO_ACCEPTFILTER, row.filter));
        const int client = CHECK_OK(connection_to(row.filter.af_name));
        CHECK_OK(write(client, row.too_little, strlen(row.too_little)));
        CHECK_ERROR(accept(server, nullptr, nullptr), EAGAIN);
        CHECK_OK(write(client, row.rest, strlen(row.rest)));
        CHECK_OK(accept(server, nullptr, nullptr));
    }
}

TEST(datagrams_keep_their_bounds_and_sender)
{
    const int receiver = bound_socket(SOCK_DGRAM, "receiver"), sender = bound_socket(SOCK_DGRAM, "sender");
    char buffer[100];
    fill_pattern(buffer, sizeof(buffer), 1);
    // An empty datagram is sent between two others, as it must keep its place too.
    for (const size_t size : (size_t[]){100, 0, 7})
        CHECK_EQ(sendto(sender, buffer, size, 0, address("receiver"), sizeof(address)), size);

    // Peeking leaves the datagram, so the second round sees the same one. That round removes it
    // whole, including the 40 bytes that did not fit.
    for (const int flags : (int[]){MSG_PEEK, 0}) {
        address from;
        char head[60];
        iovec segment = {head, sizeof(head)};
        msghdr message = {&from, sizeof(from), &segment, 1, nullptr, 0, 0};
        CHECK_EQ(recvmsg(receiver, &message, flags), sizeof(head));
        CHECK(has_pattern(head, sizeof(head), 1));
        CHECK_EQ(message.msg_flags & MSG_TRUNC, MSG_TRUNC);
        CHECK_TEXT(from.sun_path, "sender");
    }
    // This 0 is the empty datagram and not an end of file, as the next read shows.
    CHECK_EQ(read(receiver, buffer, sizeof(buffer)), 0);
    CHECK_EQ(read(receiver, buffer, sizeof(buffer)), 7);
}

TEST(several_packets_in_one_call)
{
    const pair ends(SOCK_SEQPACKET);
    char buffer[16];
    iovec segments[] = {{buffer, 3}, {buffer, 5}, {buffer, sizeof(buffer)}};
    mmsghdr messages[3] = {};
    for (int i = 0; i < 3; i++)
        messages[i].msg_hdr = {nullptr, 0, &segments[i], 1, nullptr, 0, 0};
    CHECK_EQ(sendmmsg(ends.a, messages, 2, 0), 2);
    // Both buffers now have room for 16 bytes, so lengths of 3 and 5 can only come from the
    // packets' own bounds.
    segments[0].len = segments[1].len = sizeof(buffer);
    // Asks for three with two waiting. The flag makes the call return these and not block for
    // another.
    CHECK_EQ(recvmmsg(ends.b, messages, 3, MSG_WAITFORONE, nullptr), 2);
    CHECK_EQ(messages[0].msg_len, 3);
    CHECK_EQ(messages[1].msg_len, 5);
}

// One byte, and one descriptor with it.
struct parcel {
    // The descriptor must follow the header directly, where the control data is expected, and the
    // padding fills the space reserved for it. The message points into the object itself, so a
    // copy would still use the original's buffers.
    cmsghdr header = {CMSG_LEN(sizeof(int)), SOL_SOCKET, SCM_RIGHTS, 0};
    int fd, padding = 0;
    char byte = 0;
    iovec segment = {&byte, 1};
    msghdr message = {nullptr, 0, &segment, 1, &header, CMSG_SPACE(sizeof(int)), 0};

    // For receiving, the -1 is overwritten with the number of the new descriptor.
    explicit parcel(int passed = -1) : fd(passed) {}
    ssize_t send(int through) { return sendmsg(through, &message, 0); }
    ssize_t receive(int from, int flags = 0) { return recvmsg(from, &message, flags); }
};

TEST(passed_descriptor_shares_its_offset)
{
    write_text("file", "abcdef");
    const int file = CHECK_OK(open("file", O_RDONLY));
    const pair ends;
    const pid_t receiver = spawn([&] {
        // Closes the inherited copy, so the data can only come through the descriptor received.
        close(file);
        parcel got;
        CHECK_EQ(got.receive(ends.b), 1);
        char bytes[4];
        CHECK_EQ(read(got.fd, bytes, sizeof(bytes)), sizeof(bytes));
    });
    CHECK_ERROR(parcel(99).send(ends.a), EBADF);
    CHECK_EQ(parcel(file).send(ends.a), 1);
    CHECK_CHILD(receiver);
    // The receiver read 4 bytes through the same open file, so the offset moved here as well.
    CHECK_EQ(lseek(file, 0, SEEK_CUR), 4);
}

// Sends the writing end of a pipe on its way. Unless `lose` leaks it, the other end sees the end of the file.
static void check_no_leak(const char* way, void (*lose)(const pair& ends))
{
    check_context("%s", way);
    int witness[2];
    CHECK_OK(pipe(witness));
    const pair ends;
    CHECK_EQ(parcel(witness[1]).send(ends.a), 1);
    // From now on the message holds the only reference to the writing end.
    close(witness[1]);
    // Nothing to report yet: the descriptor is still alive on its way.
    CHECK_EQ(readiness(witness[0]), 0);
    lose(ends);
    pollfd record = {witness[0], POLLIN, 0};
    // Allows 3 seconds, because a descriptor may be closed some time after the call that lost it.
    CHECK_EQ(poll(&record, 1, 3000), 1);
}

TEST(undelivered_descriptors_are_closed)
{
    check_no_leak("plain read", [](const pair& ends) {
        char byte;
        CHECK_EQ(read(ends.b, &byte, 1), 1);
    });
    check_no_leak("short control buffer", [](const pair& ends) {
        parcel got;
        // Room for the header but for no descriptor, so the byte arrives and the control data is
        // cut off.
        got.message.msg_controllen = sizeof(cmsghdr);
        CHECK_EQ(got.receive(ends.b), 1);
        CHECK_EQ(got.message.msg_flags & MSG_CTRUNC, MSG_CTRUNC);
    });
    check_no_leak("peek and close", [](const pair& ends) {
        // A peek must not leave a descriptor behind in this process, or the pipe would stay open
        // after the close.
        CHECK_EQ(parcel().receive(ends.b, MSG_PEEK), 1);
        close(ends.b);
    });
    check_no_leak("socket sent to itself", [](const pair& ends) {
        // The socket's own queue now holds a reference to it. After both closes that circle keeps
        // it alive, and counting references alone would never free the pipe behind it.
        CHECK_EQ(parcel(ends.b).send(ends.a), 1);
        close(ends.a);
        close(ends.b);
    });
}

// `count` copies of one descriptor in one message, with a byte.
struct bundle {
    static constexpr int MOST = 64;
    cmsghdr header;
    int fds[MOST];
    char byte = 0;
    iovec segment = {&byte, 1};
    msghdr message;

    // As in a parcel, the message points at this object's own members. The lengths cover only the
    // first `count` descriptors.
    bundle(int count, int fd)
        : header{CMSG_LEN(count * sizeof(int)), SOL_SOCKET, SCM_RIGHTS, 0},
          message{nullptr, 0, &segment, 1, &header, socklen_t(CMSG_SPACE(count * sizeof(int))), 0}
    {
        for (int i = 0; i < count; i++)
            fds[i] = fd;
    }
};

static int lowest_free_descriptor()
{
    // dup takes the lowest free number. If that is the same before and after a call, the call left
    // no descriptor below it.
    const int fd = CHECK_OK(dup(STDIN));
    CHECK_OK(close(fd));
    return fd;
}

// Sends `count` copies of a pipe's writing end; once `lose` is done, none of them is left open anywhere.
static void check_none_left(const char* way, int count, void (*lose)(const pair& ends, int count))
{
    check_context("%s", way);
    int witness[2];
    CHECK_OK(pipe(witness));
    const pair ends;
    bundle sent(count, witness[1]);
    CHECK_EQ(sendmsg(ends.a, &sent.message, 0), 1);
    close(witness[1]);
    // Measured after the sender's copy is closed, so that its number counts as free both times.
    const int next = lowest_free_descriptor();
    lose(ends, count);
    CHECK_EQ(lowest_free_descriptor(), next);
    pollfd record = {witness[0], POLLIN, 0};
    CHECK_EQ(poll(&record, 1, 3000), 1);
    close(witness[0]);
}

TEST(descriptors_a_receiver_cannot_take_are_closed)
{
    check_none_left("room for one of two", 2, [](const pair& ends, int) {
        bundle got(2, -1);
        // One descriptor would fit, yet the next free number must not change afterwards, so not
        // even that one may be handed over.
        got.message.msg_controllen = CMSG_LEN(sizeof(int));
        CHECK_EQ(recvmsg(ends.b, &got.message, 0), 1);
        CHECK_EQ(got.message.msg_flags & MSG_CTRUNC, MSG_CTRUNC);
    });
    check_none_left("a table that fills up", bundle::MOST, [](const pair& ends, int count) {
        CHECK_CHILD(spawn([&] {
            // Room for 32 of 64 descriptors, so the table fills up halfway. A child does this,
            // which keeps the lower limit away from later tests.
            const rlimit limit = {rlim_t(lowest_free_descriptor() + count / 2), RLIM_INFINITY};
            CHECK_OK(setrlimit(RLIMIT_NOFILE, &limit));
            const int next = lowest_free_descriptor();
            bundle got(count, -1);
            CHECK_ERROR(recvmsg(ends.b, &got.message, 0), EMFILE);
            // The descriptors already entered when the table filled up must have been taken out
            // again.
            CHECK_EQ(lowest_free_descriptor(), next);
        }));
        close(ends.b);
    });
}

// As many descriptors as the largest control buffer holds go in one message, and come out as many.
TEST(a_message_carries_as_many_descriptors_as_its_control_holds)
{
    // What is left of 4096 bytes after the header, in whole descriptors: 1020 if the header takes
    // 16 bytes.
    constexpr int MOST = (4096 - sizeof(cmsghdr)) / sizeof(int);
    struct full {
        cmsghdr header;
        int fds[MOST + 1];
    };
    static full sent, got;
    // The process needs room for all the received copies besides the descriptors it already has.
    const rlimit limit = {2 * MOST, 2 * MOST};
    CHECK_OK(setrlimit(RLIMIT_NOFILE, &limit));
    const pair ends;
    char byte = 0;
    iovec segment = {&byte, 1};
    for (int& fd : sent.fds)
        fd = STDOUT;
    // One descriptor too many is tried first and must be refused as a whole.
    sent.header = {CMSG_LEN((MOST + 1) * sizeof(int)), SOL_SOCKET, SCM_RIGHTS, 0};
    msghdr message = {nullptr, 0, &segment, 1, &sent, CMSG_LEN((MOST + 1) * sizeof(int)), 0};
    CHECK_ERROR(sendmsg(ends.a, &message, 0), EINVAL);
    sent.header.cmsg_len = message.msg_controllen = CMSG_LEN(MOST * sizeof(int));
    CHECK_EQ(sendmsg(ends.a, &message, 0), 1);

    // The receiving buffer has room for one more than was sent, so the lengths checked below come
    // from the message and not from the buffer.
    message = {nullptr, 0, &segment, 1, &got, sizeof(got), 0};
    CHECK_EQ(recvmsg(ends.b, &message, 0), 1);
    CHECK_EQ(message.msg_flags & MSG_CTRUNC, 0);
    CHECK_EQ(message.msg_controllen, CMSG_LEN(MOST * sizeof(int)));
    CHECK_EQ(got.header.cmsg_len, CMSG_LEN(MOST * sizeof(int)));
    // Each close must succeed, which proves that the numbers are all different and all open.
    for (int i = 0; i < MOST; i++)
        CHECK_OK(close(got.fds[i]));
}

// A message refused on its way leaves its descriptors where they were, and nowhere else.
TEST(refused_messages_keep_no_descriptors)
{
    const auto check_closed = [](int witness) {
        pollfd record = {witness, POLLIN, 0};
        CHECK_EQ(poll(&record, 1, 3000), 1);
        close(witness);
    };
    int witness[2];
    CHECK_OK(pipe(witness));
    const pair full(SOCK_DGRAM);
    static char block[1024];
    // Fills the receiver's queue until a send fails, so the next message has no room.
    while (sendto(full.a, block, sizeof block, MSG_DONTWAIT, nullptr, 0) > 0)
        ;
    CHECK_ERROR(parcel(witness[1]).send(full.a), ENOBUFS);
    close(witness[1]);
    check_closed(witness[0]);

    CHECK_OK(pipe(witness));
    const pair shut;
    CHECK_OK(shutdown(shut.b, SHUT_RD));
    parcel refused(witness[1]);
    // Sent directly, because the parcel's own method passes no flags and SIGPIPE would end the
    // test.
    CHECK_ERROR(sendmsg(shut.a, &refused.message, MSG_NOSIGNAL), EPIPE);
    close(witness[1]);
    check_closed(witness[0]);

    // One descriptor taken, the next not there.
    CHECK_OK(pipe(witness));
    bundle half(2, witness[1]);
    half.fds[1] = 99;
    CHECK_ERROR(sendmsg(shut.a, &half.message, MSG_NOSIGNAL), EBADF);
    close(witness[1]);
    check_closed(witness[0]);

    // A datagram socket that holds itself.
    CHECK_OK(pipe(witness));
    const int named = bound_socket(SOCK_DGRAM, "self");
    const address self("self");
    // The first message puts the socket into its own queue and the second puts the pipe behind it.
    // Once the name's descriptor is closed, only the circle is left.
    parcel one(named), other(witness[1]);
    one.message.msg_name = other.message.msg_name = const_cast<address*>(&self);
    one.message.msg_namelen = other.message.msg_namelen = sizeof self;
    CHECK_EQ(one.send(named), 1);
    CHECK_EQ(other.send(named), 1);
    close(witness[1]);
    close(named);
    check_closed(witness[0]);
}

// A listener whose only reference lies in a connection it has not handed out yet can never be reached.
TEST(collector_finds_a_listener_held_by_its_own_queue)
{
    int witness[2];
    CHECK_OK(pipe(witness));
    const int listener = bound_socket(SOCK_STREAM, "held");
    CHECK_OK(listen(listener, 1));
    const int client = CHECK_OK(connection_to("held"));
    // The connection has not been accepted, so what is sent waits at the listener. Its own
    // descriptor is now in there, with the pipe's after it.
    CHECK_EQ(parcel(listener).send(client), 1);
    CHECK_EQ(parcel(witness[1]).send(client), 1);
    close(witness[1]);
    close(listener);
    close(client);
    pollfd record = {witness[0], POLLIN, 0};
    CHECK_EQ(poll(&record, 1, 3000), 1);
}

TEST(collector_spares_what_can_still_be_received)
{
    const pair outer, inner;
    CHECK_EQ(parcel(STDOUT).send(inner.a), 1);
    // The inner socket travels while a descriptor waits in its queue. After the close it lives
    // only in the outer queue, but that can still be read.
    CHECK_EQ(parcel(inner.b).send(outer.a), 1);
    close(inner.b);
    // Leaves time for a collector to run and wrongly clear the inner queue.
    sleep_ms(2500);
    parcel socket, file;
    CHECK_EQ(socket.receive(outer.b), 1);
    // Receives through the socket that has just been received, which works only if its queue was
    // spared.
    CHECK_EQ(file.receive(socket.fd), 1);
    CHECK_OK(close(file.fd));
}

TEST(errors)
{
    static char large[256];
    static iovec segments[IOV_MAX + 1];
    const int fd = CHECK_OK(socket(AF_LOCAL, SOCK_STREAM, 0));
    CHECK_ERROR(socket(AF_MAX, SOCK_STREAM, 0), EAFNOSUPPORT);
    // Two bytes are too short for a name and 256 too long for the structure; both lengths are
    // refused.
    CHECK_ERROR(bind(fd, address("name"), 2), EINVAL);
    CHECK_ERROR(bind(fd, reinterpret_cast<sockaddr*>(large), sizeof(large)), EINVAL);
    CHECK_ERROR(write(fd, "x", 1), ENOTCONN);
    CHECK_ERROR(listen(STDIN, 1), ENOTSOCK);
    // 65536 is one more than 16 bits can hold.
    CHECK_ERROR(set_option(fd, SO_LINGER, linger{1, 65536}), EDOM);

    bound_socket(SOCK_DGRAM, "taken");
    write_text("plain", "");
    CHECK_ERROR(bind(fd, address("taken"), sizeof(address)), EADDRINUSE);
    CHECK_ERROR(open("taken", O_RDONLY), EOPNOTSUPP);
    // The name exists, but belongs to a socket of another type.
    CHECK_ERROR(connection_to("taken"), EPROTOTYPE);
    CHECK_ERROR(connection_to("plain"), ENOTSOCK);
    CHECK_ERROR(connection_to("absent"), ENOENT);

    // Connecting is writing to the name.
    CHECK_OK(listen(bound_socket(SOCK_STREAM, "guarded"), 2));
    // The modes differ only in the write permission for others, which decides whether a stranger
    // may connect.
    for (const mode_t mode : {0755, 0757}) {
        CHECK_OK(chmod("guarded", mode));
        CHECK_CHILD(spawn([mode] {
            constexpr uid_t STRANGER = 100;
            // Done in a child, because the parent still has to change the mode for the next round.
            become_user(STRANGER);
            if (mode & S_IWOTH)
                CHECK_OK(connection_to("guarded"));
            else
                CHECK_ERROR(connection_to("guarded"), EACCES);
        }));
    }

    const pair ends;
    // One segment more than the limit; the count alone is enough for the refusal.
    const msghdr message = {nullptr, 0, segments, countof(segments), nullptr, 0, 0};
    CHECK_ERROR(sendmsg(ends.a, &message, 0), EMSGSIZE);
    // 200000 microseconds, so the read must give up after about 0.2 s.
    CHECK_OK(set_option(ends.a, SO_RCVTIMEO, timeval{0, 200000}));
    const int64_t start = now_us();
    CHECK_ERROR(read(ends.a, large, 1), EWOULDBLOCK);
    CHECK_BETWEEN(now_us() - start, 190000, 220000);
}

TEST(failed_sends_keep_no_mbufs)
{
    const int fd = CHECK_OK(socket(AF_LINK, SOCK_DGRAM, 0));
    const sockaddr to = {sizeof(to), AF_LINK, {}};
    const int mbufs = mbufs_in_use();
    // Even one buffer lost per call would add 10000, which still fits the 16-bit counts that are
    // added up.
    for (int i = 0; i < 10000; i++)
        CHECK_ERROR(sendto(fd, "", 0, 0, &to, sizeof(to)), EOPNOTSUPP);
    CHECK_EQ(mbufs_in_use(), mbufs);
}

TEST(mbuf_settings)
{
    CHECK_EQ(sysctl_get("kern.mbuf.msize"), 256);
    CHECK_EQ(sysctl_get("kern.mbuf.mclbytes"), 2048);
    // The limit on clusters can't be lowered, not even by one.
    CHECK_ERROR(sysctl_set("kern.mbuf.nmbclusters", sysctl_get("kern.mbuf.nmbclusters") - 1), EINVAL);
}

// The records of one type's sockets; `count` is how many the listing holds.
static kinfo_pcb* control_blocks(const char* type_name, int* count)
{
    // Static, so the result is valid only until the next call, which overwrites it.
    static kinfo_pcb records[16];
    char name[64];
    constexpr unsigned MOST_PARTS = 8;
    int path[MOST_PARTS];
    // Keeps four places of the path free for the numbers appended below. The call replaces this
    // with the length it really used.
    unsigned length = MOST_PARTS - 4;
    snprintf(name, sizeof(name), "net.local.%s.pcblist", type_name);
    CHECK_OK(sysctl_resolve(name, path, &length));
    // The last two numbers are the size of one record and the most that may be returned, 16.
    const int tail[] = {0, 0, sizeof(kinfo_pcb), countof(records)};
    memcpy(path + length, tail, sizeof(tail));
    size_t size = sizeof(records);
    CHECK_OK(sysctl(path, length + countof(tail), records, &size, nullptr, 0));
    *count = size / sizeof(kinfo_pcb);
    return records;
}

TEST(control_blocks_are_listed_by_type)
{
    const int server = bound_socket(SOCK_STREAM, "listed");
    CHECK_OK(listen(server, 1));
    const int client = CHECK_OK(connection_to("listed"));
    // Written before any accept, so the bytes wait in a connection that no descriptor refers to
    // yet.
    CHECK_OK(write(client, "abc", 3));
    const int datagrams = bound_socket(SOCK_DGRAM, "datagrams");

    int count;
    const kinfo_pcb* records = control_blocks("stream", &count);
    int bound = 0, connected = 0;
    for (int i = 0; i < count; i++) {
        const auto* local = reinterpret_cast<const sockaddr_un*>(records[i].local_address);
        const auto* peer = reinterpret_cast<const sockaddr_un*>(records[i].peer_address);
        CHECK(records[i].family == AF_LOCAL && records[i].type == SOCK_STREAM);
        bound += local->sun_family == AF_LOCAL && strcmp(local->sun_path, "listed") == 0;
        if (peer->sun_family == AF_LOCAL && strcmp(peer->sun_path, "listed") == 0) {
            connected++;
            // This is the client's side. Its three bytes already lie with the receiver, so its own
            // queues are empty.
            CHECK_EQ(records[i].send_queue + records[i].receive_queue, 0);
        }
    }
    // Files are listed: the connection that waits to be accepted has none yet, and holds the bytes.
    CHECK_EQ(bound, 1);
    CHECK_EQ(connected, 1);

    // Reuses the same storage, so the stream records are gone from here on.
    records = control_blocks("dgram", &count);
    CHECK(count >= 1);
    bool found = false;
    for (int i = 0; i < count; i++)
        found |= strcmp(reinterpret_cast<const sockaddr_un*>(records[i].local_address)->sun_path,
                        "datagrams") == 0;
    CHECK(found);
    // No such socket is open, and the listing is then empty and not an error.
    control_blocks("seqpacket", &count);
    CHECK_EQ(count, 0);
    close(datagrams);
    close(client);
    close(server);
}
