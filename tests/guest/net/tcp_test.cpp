// TCP over the loopback interface: data both ways and after a half close, refused and reset connections,
// resets on close, and blocks that go away once their connections are over.
#include "abi/event.h"
#include "abi/fcntl.h"
#include "abi/filio.h"
#include "abi/if.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/ip.h"
#include "abi/poll.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "abi/tcp.h"
#include "abi/time.h"
#include "check.h"
#include "inet6_support.h"
#include "inet_support.h"
#include "lib/endian.h"

namespace {

constexpr uint32_t LOOPBACK = 0x7f000001;
constexpr uint32_t OWN_ADDRESS = 0x0a4d0001; // given to le0 for a while; what goes to it goes by loopback
uint32_t local_address = LOOPBACK;           // of listeners and of the connections to them
constexpr size_t MEGABYTE = 1024 * 1024;
constexpr int TIME_WAIT_SECONDS = 60;

void loopback_ready()
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    ifreq flags{};
    strlcpy(flags.ifr_name, "lo0", sizeof flags.ifr_name);
    CHECK_OK(ioctl(s, SIOCGIFFLAGS, &flags));
    flags.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(s, SIOCSIFFLAGS, &flags));
    ifaliasreq request{};
    strlcpy(request.ifra_name, "lo0", sizeof request.ifra_name);
    const sockaddr_in a = inet(LOOPBACK), m = inet(0xff000000);
    memcpy(&request.ifra_addr, &a, sizeof a);
    memcpy(&request.ifra_mask, &m, sizeof m);
    if (ioctl(s, SIOCAIFADDR, &request) != 0)
        CHECK_EQ(errno, EEXIST);
    close(s);
}

uint16_t port_of(int s)
{
    sockaddr_in name{};
    socklen_t length = sizeof name;
    CHECK_OK(getsockname(s, sa(name), &length));
    return ntohs(name.sin_port);
}

int listener(int backlog = 16)
{
    loopback_ready();
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in here = inet(local_address);
    CHECK_OK(bind(s, sa(here), sizeof here));
    CHECK_OK(listen(s, backlog));
    return s;
}

int connect_to(uint16_t port)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in there = inet(local_address, port);
    CHECK_OK(connect(s, sa(there), sizeof there));
    return s;
}

int accept_one(int listening)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int s = CHECK_OK(accept(listening, sa(peer), &length));
    CHECK_EQ(peer.sin_family, AF_INET);
    CHECK_EQ(ntohl(peer.sin_addr.s_addr), local_address);
    return s;
}

// A connection over the loopback: the listener it came through, the end that connected and the one accepted.
struct connection {
    int listening, connected, accepted;
};

connection loopback_connection()
{
    const int l = listener();
    const int c = connect_to(port_of(l));
    return {l, c, accept_one(l)};
}

uint8_t pattern(size_t at, unsigned seed) { return uint8_t((at * 131 + seed + (at >> 11)) & 0xff); }

void send_pattern(int s, size_t total, unsigned seed)
{
    static uint8_t chunk[7001]; // an odd size, so that writes straddle segments
    for (size_t sent = 0; sent < total;) {
        const size_t n = min(sizeof chunk, total - sent);
        for (size_t i = 0; i < n; i++)
            chunk[i] = pattern(sent + i, seed);
        const ssize_t written = CHECK_OK(write(s, chunk, n));
        sent += size_t(written);
    }
}

// Reads until end of file and checks every byte.
void receive_pattern(int s, size_t total, unsigned seed)
{
    static uint8_t chunk[5000];
    size_t received = 0;
    for (;;) {
        const ssize_t n = CHECK_OK(read(s, chunk, sizeof chunk));
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            if (chunk[i] != pattern(received + size_t(i), seed))
                CHECK_EQ(received + size_t(i), ~size_t{0}); // the first byte that differs
        received += size_t(n);
    }
    CHECK_EQ(received, total);
}

struct pcb_count {
    int total, time_wait, other;
};

pcb_count tcp_blocks()
{
    const int name[] = {CTL_NET, AF_INET, IPPROTO_TCP, TCPCTL_PCBLIST, 0, 0, int(sizeof(kinfo_pcb)), 4096};
    size_t size = 0;
    CHECK_OK(sysctl(name, 8, nullptr, &size, nullptr, 0));
    auto* records = static_cast<kinfo_pcb*>(malloc(size + sizeof(kinfo_pcb)));
    CHECK_OK(sysctl(name, 8, records, &size, nullptr, 0));
    pcb_count count{};
    for (size_t i = 0; i < size / sizeof(kinfo_pcb); i++) {
        count.total++;
        (records[i].tcp_state == TCPS_TIME_WAIT ? count.time_wait : count.other)++;
    }
    free(records);
    return count;
}

uint64_t tcp_stat(int index)
{
    const int name[] = {CTL_NET, AF_INET, IPPROTO_TCP, TCPCTL_STATS};
    uint64_t counters[TCP_NSTATS] = {};
    size_t size = sizeof counters;
    CHECK_OK(sysctl(name, 4, counters, &size, nullptr, 0));
    return counters[index];
}

void set_linger(int s, int on, int seconds)
{
    const linger value{on, seconds};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_LINGER, &value, sizeof value));
}

} // namespace

// The client sends and shuts down; the server reads to the end and then answers with more, which the client
// still receives whole.
TEST(data_arrives_whole_both_ways_and_after_a_half_close)
{
    const int l = listener();
    const uint16_t port = port_of(l);
    const pid_t server = spawn([&] {
        const int s = accept_one(l);
        receive_pattern(s, 3 * MEGABYTE + 17, 1);
        send_pattern(s, MEGABYTE, 2);
        CHECK_OK(close(s));
    });
    const int c = connect_to(port);
    send_pattern(c, 3 * MEGABYTE + 17, 1);
    CHECK_OK(shutdown(c, SHUT_WR));
    CHECK_OK(signal(SIGPIPE, SIG_IGN));
    CHECK_ERROR(write(c, "x", 1), EPIPE);
    CHECK_OK(signal(SIGPIPE, SIG_DFL));
    receive_pattern(c, MEGABYTE, 2);
    CHECK_CHILD(server);
    CHECK_OK(close(c));
    CHECK_OK(close(l));
}

// Options of the IP header go in every segment of a connection that set them, before it was made or while
// it is up: its segments leave room for them in the route's MTU, and full ones do not stop the data.
TEST(ip_options_leave_room_in_full_segments)
{
    const uint8_t options[8] = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP};
    const int room = 4 * 32768; // buffers of several full segments
    for (const bool before : {true, false}) {
        check_context(before ? "set before connecting" : "set on the connection");
        const int l = listener();
        CHECK_OK(setsockopt(l, SOL_SOCKET, SO_RCVBUF, &room, sizeof room));
        const uint16_t port = port_of(l);
        const pid_t server = spawn([&] {
            const int s = accept_one(l);
            const timeval patience = {10, 0};
            CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience));
            receive_pattern(s, MEGABYTE, 3);
            CHECK_OK(close(s));
        });
        const int c = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
        CHECK_OK(setsockopt(c, SOL_SOCKET, SO_SNDBUF, &room, sizeof room));
        if (before)
            CHECK_OK(setsockopt(c, IPPROTO_IP, IP_OPTIONS, options, sizeof options));
        const sockaddr_in there = inet(local_address, port);
        CHECK_OK(connect(c, sa(there), sizeof there));
        if (!before)
            CHECK_OK(setsockopt(c, IPPROTO_IP, IP_OPTIONS, options, sizeof options));
        send_pattern(c, MEGABYTE, 3);
        CHECK_OK(close(c));
        CHECK_CHILD(server);
        CHECK_OK(close(l));
    }
}

// Gives le0 an address of its own, or takes it away again.
void own_address(bool present)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    if (present) {
        ifaliasreq request{};
        strlcpy(request.ifra_name, "le0", sizeof request.ifra_name);
        const sockaddr_in a = inet(OWN_ADDRESS), m = inet(0xffffff00);
        memcpy(&request.ifra_addr, &a, sizeof a);
        memcpy(&request.ifra_mask, &m, sizeof m);
        CHECK_OK(ioctl(s, SIOCAIFADDR, &request));
        ifreq flags{};
        strlcpy(flags.ifr_name, "le0", sizeof flags.ifr_name);
        CHECK_OK(ioctl(s, SIOCGIFFLAGS, &flags));
        flags.ifr_ifru.ifru_flags |= IFF_UP;
        CHECK_OK(ioctl(s, SIOCSIFFLAGS, &flags));
    } else {
        ifreq request{};
        strlcpy(request.ifr_name, "le0", sizeof request.ifr_name);
        const sockaddr_in a = inet(OWN_ADDRESS);
        memcpy(&request.ifr_ifru.ifru_addr, &a, sizeof a);
        CHECK_OK(ioctl(s, SIOCDIFADDR, &request));
    }
    close(s);
}

// 16 MB to 127.0.0.1 and to the machine's own address on le0, each with the checksum computed and checked
// as on a wire and without it, as loopback usually goes.
TEST(sixteen_megabytes_to_ourselves)
{
    const struct {
        uint32_t address;
        int checksums;
    } cases[] = {{LOOPBACK, 1}, {LOOPBACK, 0}, {OWN_ADDRESS, 0}, {OWN_ADDRESS, 1}};
    for (const auto& c : cases) {
        check_context("to %08x, loopback checksums %d", c.address, c.checksums);
        if (c.address == OWN_ADDRESS)
            own_address(true);
        local_address = c.address;
        CHECK_OK(sysctlbyname("net.inet.tcp.do_loopback_cksum", nullptr, nullptr, &c.checksums,
                              sizeof c.checksums));
        const uint64_t bad = tcp_stat(TCP_STAT_RCVBADSUM);
        const int l = listener();
        const uint16_t port = port_of(l);
        const pid_t server = spawn([&] {
            const int s = accept_one(l);
            receive_pattern(s, 16 * MEGABYTE, 3);
            CHECK_OK(close(s));
        });
        const int connection = connect_to(port);
        send_pattern(connection, 16 * MEGABYTE, 3);
        CHECK_OK(close(connection));
        CHECK_CHILD(server);
        CHECK_OK(close(l));
        CHECK_EQ(tcp_stat(TCP_STAT_RCVBADSUM), bad);
        local_address = LOOPBACK;
        if (c.address == OWN_ADDRESS)
            own_address(false);
    }
    const int off = 0;
    CHECK_OK(sysctlbyname("net.inet.tcp.do_loopback_cksum", nullptr, nullptr, &off, sizeof off));
}

// Reads what has arrived, waiting for the first of it.
ssize_t receive_some(int s, char* buffer, size_t size, int flags = 0)
{
    for (int tries = 0; tries < 100; tries++) {
        const ssize_t got = recvfrom(s, buffer, size, flags | MSG_DONTWAIT, nullptr, nullptr);
        if (got >= 0 || errno != EAGAIN)
            return got;
        sleep_ms(10);
    }
    return -1;
}

bool at_mark(int s)
{
    int mark = 0;
    CHECK_OK(ioctl(s, SIOCATMARK, &mark));
    return mark;
}

// Urgent data: a read stops at the mark; the urgent byte is read with MSG_OOB once, and leaves the stream,
// unless the socket keeps it in line.
TEST(urgent_data_in_and_out_of_line)
{
    for (const int inline_data : {0, 1}) {
        check_context("SO_OOBINLINE %d", inline_data);
        const auto [l, c, s] = loopback_connection();
        CHECK_OK(setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &inline_data, sizeof inline_data));
        char buffer[16];
        CHECK_ERROR(recvfrom(s, buffer, 1, MSG_OOB, nullptr, nullptr), EINVAL); // nothing urgent yet
        CHECK_EQ(sendto(c, "abc", 3, 0, nullptr, 0), 3);
        CHECK_EQ(sendto(c, "!", 1, MSG_OOB, nullptr, 0), 1);
        sleep_ms(100);
        CHECK_EQ(sendto(c, "def", 3, 0, nullptr, 0), 3);
        sleep_ms(100);
        CHECK_EQ(receive_some(s, buffer, sizeof buffer), 3);
        CHECK(memcmp(buffer, "abc", 3) == 0);
        CHECK(at_mark(s));
        if (inline_data) {
            CHECK_ERROR(recvfrom(s, buffer, 1, MSG_OOB, nullptr, nullptr), EINVAL);
            CHECK_EQ(receive_some(s, buffer, sizeof buffer), 4);
            CHECK(memcmp(buffer, "!def", 4) == 0);
        } else {
            CHECK_EQ(recvfrom(s, buffer, sizeof buffer, MSG_OOB | MSG_PEEK, nullptr, nullptr), 1);
            CHECK_EQ(buffer[0], '!');
            CHECK_EQ(recvfrom(s, buffer, sizeof buffer, MSG_OOB, nullptr, nullptr), 1);
            CHECK_EQ(buffer[0], '!');
            CHECK_ERROR(recvfrom(s, buffer, 1, MSG_OOB, nullptr, nullptr), EINVAL); // read already
            CHECK_EQ(receive_some(s, buffer, sizeof buffer), 3);
            CHECK(memcmp(buffer, "def", 3) == 0);
        }
        CHECK(!at_mark(s));
        CHECK_OK(close(c));
        CHECK_OK(close(s));
        CHECK_OK(close(l));
    }
}

TEST(a_closed_port_refuses)
{
    const int l = listener();
    const uint16_t port = port_of(l);
    // The connecting socket takes its port while the listener still holds its own: given the freed port, it
    // would reach itself, a simultaneous open that TCP allows.
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in here = inet(LOOPBACK, 0);
    CHECK_OK(bind(s, sa(here), sizeof here));
    CHECK_OK(close(l));
    const sockaddr_in there = inet(LOOPBACK, port);
    CHECK_ERROR(connect(s, sa(there), sizeof there), ECONNREFUSED);
    CHECK_OK(close(s));
}

// A server that closed first leaves its side of the connection in TIME-WAIT on its port. Without SO_REUSEADDR
// a new socket may not take that port; with it, it may bind and listen again, though not beside a listener
// that holds the same address and port.
TEST(a_server_listens_again_beside_its_time_wait_with_reuseaddr)
{
    const int l = listener();
    const uint16_t port = port_of(l);
    const int c = connect_to(port);
    const int s = accept_one(l);
    CHECK_OK(close(s));
    char byte;
    CHECK_EQ(read(c, &byte, 1), 0);
    CHECK_OK(close(c));
    CHECK_OK(close(l));
    sleep_ms(50);
    CHECK(tcp_blocks().time_wait > 0);

    const sockaddr_in here = inet(local_address, port);
    const int plain = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    CHECK_ERROR(bind(plain, sa(here), sizeof here), EADDRINUSE);
    const int on = 1;
    const int again = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    CHECK_OK(setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    CHECK_OK(bind(again, sa(here), sizeof here));
    CHECK_OK(listen(again, 1));
    const int twin = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    CHECK_OK(setsockopt(twin, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    CHECK_ERROR(bind(twin, sa(here), sizeof here), EADDRINUSE);

    const int client = connect_to(port);
    const int served = accept_one(again);
    CHECK_EQ(write(client, "x", 1), 1);
    CHECK_EQ(read(served, &byte, 1), 1);
    for (const int fd : {plain, twin, client, served, again})
        CHECK_OK(close(fd));

    // Another user may not take a more specific address on a port that a listener holds for every address.
    const int wide = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in everywhere = inet(INADDR_ANY);
    CHECK_OK(bind(wide, sa(everywhere), sizeof everywhere));
    CHECK_OK(listen(wide, 1));
    const sockaddr_in narrow = inet(local_address, port_of(wide));
    CHECK_CHILD(spawn([&] {
        become_user(1000);
        const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
        CHECK_OK(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
        CHECK_ERROR(bind(s, sa(narrow), sizeof narrow), EADDRINUSE);
    }));
    CHECK_OK(close(wide));
}

// Shutting down a socket that was never connected fails (RFC 9293 3.10.4: the connection does not exist) and
// leaves the socket as it was: it connects afterwards and receives.
TEST(shutdown_of_an_unconnected_socket_fails_and_changes_nothing)
{
    const int l = listener();
    for (const int how : {SHUT_WR, SHUT_RDWR}) {
        check_context("how %d", how);
        const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
        CHECK_ERROR(shutdown(s, how), ENOTCONN);
        const sockaddr_in there = inet(local_address, port_of(l));
        CHECK_OK(connect(s, sa(there), sizeof there));
        const int served = accept_one(l);
        char byte;
        CHECK_EQ(write(served, "x", 1), 1);
        CHECK_EQ(read(s, &byte, 1), 1);
        CHECK_OK(shutdown(s, SHUT_WR));
        CHECK_OK(shutdown(s, SHUT_WR)); // again: the send side is shut already
        CHECK_EQ(read(served, &byte, 1), 0);
        CHECK_OK(close(served));
        CHECK_OK(close(s));
    }
    CHECK_OK(close(l));
}

// A socket shut down for reading takes nothing more: what the peer sent before is dropped, and what it
// sends afterwards, in the window it was offered, is thrown away as it comes. Reads give end of file; the
// other direction goes on.
TEST(a_socket_shut_for_reading_reads_nothing_more)
{
    const auto [l, c, s] = loopback_connection();
    CHECK_EQ(write(c, "early", 5), 5);
    sleep_ms(50);
    CHECK_OK(shutdown(s, SHUT_RD));
    static char chunk[4096];
    CHECK_EQ(write(c, chunk, sizeof chunk), ssize_t(sizeof chunk));
    sleep_ms(50);
    int queued = -1;
    CHECK_OK(ioctl(s, FIONREAD, &queued));
    CHECK_EQ(queued, 0);
    char byte;
    CHECK_EQ(read(s, &byte, 1), 0);
    CHECK_EQ(write(s, "x", 1), 1);
    CHECK_EQ(read(c, &byte, 1), 1);
    CHECK_OK(close(c));
    CHECK_OK(close(s));
    CHECK_OK(close(l));
}

// A connection reset by its peer before accept() is reported as aborted and the next one is taken; closing
// the listener resets every connection still queued, and none of them leaves a block behind.
TEST(queued_connections_end_with_their_listener)
{
    const pcb_count before = tcp_blocks();
    const int l = listener(4);
    const uint16_t port = port_of(l);
    int clients[3];
    for (int& c : clients)
        c = connect_to(port);
    set_linger(clients[0], 1, 0);
    CHECK_OK(close(clients[0]));
    sleep_ms(50);
    CHECK_ERROR(accept(l, nullptr, nullptr), ECONNABORTED);
    const int s = accept_one(l);
    char byte;
    CHECK_EQ(write(clients[1], "a", 1), 1);
    CHECK_EQ(read(s, &byte, 1), 1);
    CHECK_OK(close(l));
    CHECK_ERROR(read(clients[2], &byte, 1), ECONNRESET);
    CHECK_EQ(write(s, "b", 1), 1); // the accepted connection outlives its listener
    CHECK_EQ(read(clients[1], &byte, 1), 1);
    CHECK_OK(close(s));
    CHECK_EQ(read(clients[1], &byte, 1), 0);
    CHECK_OK(close(clients[1]));
    CHECK_OK(close(clients[2]));
    sleep_ms(100);
    CHECK_EQ(tcp_blocks().other, before.other);
}

// A connection that is refused while connect() is in progress on a non-blocking socket: poll(), select()
// and kqueue see the socket writable with its error, SO_ERROR tells it once, and the next connect() says
// that the socket cannot be connected again rather than that it is still connecting.
TEST(a_refused_non_blocking_connect_is_seen_by_every_watcher)
{
    loopback_ready();
    const int closed = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in here = inet(local_address);
    CHECK_OK(bind(closed, sa(here), sizeof here));
    const sockaddr_in there = inet(local_address, port_of(closed));
    CHECK_OK(close(closed));
    for (const char* watcher : {"poll", "select", "kqueue"}) {
        check_context("%s", watcher);
        const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        CHECK_ERROR(connect(s, sa(there), sizeof there), EINPROGRESS);
        if (strcmp(watcher, "poll") == 0) {
            pollfd entry = {s, POLLOUT, 0};
            CHECK_EQ(poll(&entry, 1, 2000), 1);
            CHECK(entry.revents & (POLLOUT | POLLHUP));
        } else if (strcmp(watcher, "select") == 0) {
            fd_set writable = {};
            writable.add(s);
            timeval limit = {2, 0};
            CHECK_EQ(select(s + 1, nullptr, &writable, nullptr, &limit), 1);
            CHECK(writable.has(s));
        } else {
            const int queue = CHECK_OK(kqueue());
            struct kevent event = {uintptr_t(s), EVFILT_WRITE, EV_ADD, 0, 0, 0, 0};
            const timespec limit = {2, 0};
            CHECK_EQ(kevent(queue, &event, 1, &event, 1, &limit), 1);
            CHECK(event.flags & EV_EOF);
            CHECK_EQ(int(event.fflags), ECONNREFUSED);
            CHECK_OK(close(queue));
        }
        int error = -1;
        socklen_t size = sizeof error;
        CHECK_OK(getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size));
        CHECK_EQ(error, ECONNREFUSED);
        CHECK_OK(getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size));
        CHECK_EQ(error, 0);
        CHECK(connect(s, sa(there), sizeof there) == -1 && errno != EALREADY && errno != EINPROGRESS);
        CHECK_OK(close(s));
    }
}

static int accepting_on;
static int accept_result, accept_errno;
static void accept_in_thread(void*)
{
    accept_result = accept(accepting_on, nullptr, nullptr);
    accept_errno = errno;
}

// Closing a listener while another thread of the process waits in accept() on it ends that wait.
TEST(closing_a_listener_ends_an_accept_in_another_thread)
{
    accepting_on = listener();
    const lwpid_t waiter = start_thread(accept_in_thread);
    sleep_ms(50);
    CHECK_OK(close(accepting_on));
    join_thread(waiter);
    CHECK_EQ(accept_result, -1);
    CHECK_EQ(accept_errno, EBADF);
}

// Shuts the socket down for sending after a while, which wakes whoever waits for its peer's connection.
static void shut_later(void* argument)
{
    sleep_ms(600);
    CHECK_OK(shutdown(*static_cast<int*>(argument), SHUT_WR));
}

// With SO_LINGER, a close whose data the peer does not take waits the linger time and then fails with
// EWOULDBLOCK; the connection goes on, and the peer still reads every byte and the end. A wake-up on the
// way, such as the peer's FIN, does not make the wait longer. A non-blocking socket does not wait.
TEST(a_lingering_close_waits_for_a_peer_that_does_not_read)
{
    const int l = listener();
    const struct {
        const char* name;
        bool blocking, woken;
    } cases[] = {
        {"blocking", true, false}, {"woken while waiting", true, true}, {"non-blocking", false, false}};
    for (const auto& each : cases) {
        check_context(each.name);
        const int c = connect_to(port_of(l));
        const int s = accept_one(l);
        CHECK_OK(fcntl(c, F_SETFL, O_NONBLOCK));
        static char chunk[4096];
        size_t sent = 0;
        for (ssize_t n; (n = write(c, chunk, sizeof chunk)) > 0;)
            sent += size_t(n);
        CHECK_EQ(errno, EAGAIN);
        if (each.blocking)
            CHECK_OK(fcntl(c, F_SETFL, 0));
        set_linger(c, 1, 1);
        const lwpid_t waker = each.woken ? start_thread(shut_later, const_cast<int*>(&s)) : 0;
        const int64_t start = now_us();
        if (each.blocking)
            CHECK_ERROR(close(c), EWOULDBLOCK);
        else
            CHECK_OK(close(c));
        const int64_t waited = now_us() - start;
        if (each.blocking)
            CHECK_BETWEEN(waited, 900'000, 1'300'000);
        else
            CHECK(waited < 500'000);
        if (waker)
            join_thread(waker);
        size_t received = 0;
        for (ssize_t n; (n = CHECK_OK(read(s, chunk, sizeof chunk))) > 0;)
            received += size_t(n);
        CHECK_EQ(received, sent);
        CHECK_OK(close(s));
    }
    CHECK_OK(close(l));
}

static void ignore_signal(int) {}

// A listener with a backlog of 0 holds one connection; the SYN of a second goes unanswered until that one is
// accepted. A signal ends the blocked connect() with EINTR, the attempt goes on (EALREADY), and once there is
// room the connection is made: the socket turns writable without error and connect() says EISCONN.
TEST(an_interrupted_connect_goes_on)
{
    const int l = listener(0);
    const uint16_t port = port_of(l);
    const int first = connect_to(port);
    sleep_ms(50);
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in there = inet(local_address, port);
    CHECK_OK(signal(SIGALRM, ignore_signal));
    const itimerval soon = {{0, 0}, {0, 300'000}};
    CHECK_OK(setitimer(ITIMER_REAL, &soon, nullptr));
    CHECK_ERROR(connect(s, sa(there), sizeof there), EINTR);
    CHECK_OK(signal(SIGALRM, SIG_DFL));
    CHECK_ERROR(connect(s, sa(there), sizeof there), EALREADY);

    const int a = accept_one(l);
    pollfd entry = {s, POLLOUT, 0};
    CHECK_EQ(poll(&entry, 1, 30'000), 1);
    int error = -1;
    socklen_t size = sizeof error;
    CHECK_OK(getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size));
    CHECK_EQ(error, 0);
    CHECK_ERROR(connect(s, sa(there), sizeof there), EISCONN);
    const int b = accept_one(l);
    char byte;
    CHECK_EQ(write(s, "z", 1), 1);
    CHECK_EQ(read(b, &byte, 1), 1);
    for (const int fd : {first, s, a, b, l})
        CHECK_OK(close(fd));
}

struct blocked_call {
    int fd;
    const sockaddr_in* there; // connect when set, else receive
    int result, error;
};

static void make_blocked_call(void* argument)
{
    auto* call = static_cast<blocked_call*>(argument);
    char byte;
    call->result = call->there ? connect(call->fd, sa(*call->there), sizeof *call->there)
                               : int(read(call->fd, &byte, 1));
    call->error = errno;
}

// Closing a socket while another thread of the process waits in connect() or in a receive on it ends that
// wait with an error. The listener's backlog of 0 is filled by one connection, so the next SYN goes
// unanswered and connect() waits.
TEST(closing_a_socket_ends_a_connect_or_receive_in_another_thread)
{
    const int l = listener(0);
    const uint16_t port = port_of(l);
    const int queued = connect_to(port);
    const sockaddr_in there = inet(local_address, port);
    blocked_call calls[] = {{CHECK_OK(socket(AF_INET, SOCK_STREAM, 0)), &there, 0, 0},
                            {queued, nullptr, 0, 0}};
    for (blocked_call& call : calls) {
        check_context(call.there ? "connect" : "receive");
        const lwpid_t waiter = start_thread(make_blocked_call, &call);
        sleep_ms(200);
        CHECK_OK(close(call.fd));
        join_thread(waiter);
        CHECK_EQ(call.result, -1);
        CHECK(call.error == EBADF || call.error == EINTR);
    }
    CHECK_OK(close(l));
}

// A refused connection takes the socket's protocol block with it; the socket stays until it is closed, and
// its options of every level are refused, for IPv6 as for IPv4.
TEST(a_refused_socket_refuses_its_options)
{
    loopback_ready();
    const in6_addr loopback6 = IN6ADDR_LOOPBACK_INIT;
    const sockaddr_in6 any6 = inet6(loopback6);
    const sockaddr_in any4 = inet(LOOPBACK);
    for (const int family : {AF_INET, AF_INET6}) {
        check_context("family %d", family);
        const auto* here = family == AF_INET ? sa(any4) : sa(any6);
        const socklen_t length = family == AF_INET ? sizeof any4 : sizeof any6;
        const int l = CHECK_OK(socket(family, SOCK_STREAM, 0));
        CHECK_OK(bind(l, here, length));
        CHECK_OK(listen(l, 1));
        sockaddr_in6 there{};
        socklen_t there_length = sizeof there;
        CHECK_OK(getsockname(l, reinterpret_cast<sockaddr*>(&there), &there_length));
        const int s = CHECK_OK(socket(family, SOCK_STREAM, 0));
        CHECK_OK(bind(s, here, length));
        CHECK_OK(close(l));
        CHECK_ERROR(connect(s, reinterpret_cast<sockaddr*>(&there), there_length), ECONNREFUSED);

        struct {
            int level, name;
        } const options[] = {{IPPROTO_TCP, TCP_NODELAY},          {IPPROTO_IP, IP_TTL},
                             {IPPROTO_IP, IP_MULTICAST_TTL},      {IPPROTO_IPV6, IPV6_UNICAST_HOPS},
                             {IPPROTO_IPV6, IPV6_MULTICAST_HOPS}, {IPPROTO_IPV6, IPV6_V6ONLY}};
        for (const auto& option : options) {
            check_context("family %d, level %d, option %d", family, option.level, option.name);
            int value = 1;
            CHECK_EQ(setsockopt(s, option.level, option.name, &value, sizeof value), -1);
            socklen_t size = sizeof value;
            CHECK_EQ(getsockopt(s, option.level, option.name, &value, &size), -1);
        }
        CHECK_OK(close(s));
    }
}

// A peer that closes with SO_LINGER at 0 resets: the next receive fails with ECONNRESET, and a write after
// that with EPIPE, raising SIGPIPE.
// A socket may reach itself, in a simultaneous open. Its close goes through CLOSING to TIME_WAIT, where an
// answer to its own last acknowledgment once started an exchange that never ended and kept the network's
// soft interrupt so busy that no program ran again.
TEST(a_socket_connected_to_itself_closes_quietly)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in here = inet(LOOPBACK, 0);
    CHECK_OK(bind(s, sa(here), sizeof here));
    const sockaddr_in there = inet(LOOPBACK, port_of(s));
    CHECK_OK(connect(s, sa(there), sizeof there));
    CHECK_EQ(write(s, "ab", 2), 2);
    char buffer[4];
    CHECK_EQ(read(s, buffer, sizeof buffer), 2);
    const uint64_t sent = tcp_stat(TCP_STAT_SNDTOTAL);
    CHECK_OK(close(s));
    const timespec moment{0, 100'000'000};
    CHECK_OK(nanosleep(&moment, nullptr));
    CHECK(tcp_stat(TCP_STAT_SNDTOTAL) - sent <= 2); // the FIN and its acknowledgment
}

TEST(a_reset_gives_econnreset_then_epipe)
{
    const auto [l, c, s] = loopback_connection();
    const uint64_t resets = tcp_stat(TCP_STAT_SNDRST);
    set_linger(s, 1, 0);
    CHECK_OK(close(s));
    CHECK(tcp_stat(TCP_STAT_SNDRST) > resets);
    char byte;
    CHECK_ERROR(read(c, &byte, 1), ECONNRESET);
    CHECK_KILLED(spawn([&] { (void)write(c, "x", 1); }), SIGPIPE);
    CHECK_OK(signal(SIGPIPE, SIG_IGN));
    CHECK_ERROR(write(c, "x", 1), EPIPE);
    CHECK_OK(signal(SIGPIPE, SIG_DFL));
    CHECK_OK(close(c));
    CHECK_OK(close(l));
}

// Closing with data the program never read resets the connection instead of ending it in order.
TEST(closing_with_unread_data_resets)
{
    const auto [l, c, s] = loopback_connection();
    CHECK_EQ(write(s, "unread", 6), 6);
    sleep_ms(50);
    CHECK_OK(close(c));
    char byte;
    CHECK_ERROR(read(s, &byte, 1), ECONNRESET);
    CHECK_OK(close(s));
    CHECK_OK(close(l));
}

// Each connection ends in TIME-WAIT on the side that closed first; after 2 MSL no block is left but the
// listener's.
TEST(a_thousand_connections_leave_no_blocks)
{
    const int l = listener(64);
    const uint16_t port = port_of(l);
    const pcb_count before = tcp_blocks();
    for (int i = 0; i < 1000; i++) {
        const int c = connect_to(port);
        const int s = accept_one(l);
        CHECK_EQ(write(c, "ping", 4), 4);
        char reply[4];
        CHECK_EQ(read(s, reply, sizeof reply), 4);
        CHECK_OK(close(c));
        CHECK_EQ(read(s, reply, sizeof reply), 0);
        CHECK_OK(close(s));
    }
    sleep_ms(100);
    const pcb_count during = tcp_blocks();
    CHECK_EQ(during.other, before.other);
    CHECK_EQ(during.time_wait, before.time_wait + 1000);
    sleep_ms((TIME_WAIT_SECONDS + 2) * 1000);
    const pcb_count after = tcp_blocks();
    CHECK_EQ(after.total, before.total - before.time_wait);
    CHECK_OK(close(l));
}

// A segment size the program set stays its bound when the routes change and the connection's size is
// taken from its route again.
TEST(a_segment_size_set_by_the_program_outlasts_a_route_change)
{
    const auto [l, c, a] = loopback_connection();
    int value = 0;
    socklen_t size = sizeof value;
    CHECK_OK(getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &value, &size));
    CHECK(value > 500);
    value = 500;
    CHECK_OK(setsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &value, sizeof value));
    own_address(true);
    own_address(false);
    char byte = 'm';
    CHECK_EQ(write(c, &byte, 1), 1);
    CHECK_EQ(read(a, &byte, 1), 1);
    value = 0;
    CHECK_OK(getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &value, &size));
    CHECK_EQ(value, 500);
    CHECK_OK(close(c));
    CHECK_OK(close(a));
    CHECK_OK(close(l));
}

// A program may lower the segment size, but not below the smallest that a route change would leave it.
TEST(a_segment_size_below_the_smallest_is_refused)
{
    const auto [l, c, a] = loopback_connection();
    for (const int refused : {-1, 0, 1, 63}) {
        int value = refused;
        CHECK_ERROR(setsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &value, sizeof value), EINVAL);
    }
    int value = 64;
    CHECK_OK(setsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &value, sizeof value));
    value = 0;
    socklen_t size = sizeof value;
    CHECK_OK(getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &value, &size));
    CHECK_EQ(value, 64);
    char data[1000], back[sizeof data];
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = char(i * 7);
    CHECK_EQ(write(c, data, sizeof data), ssize_t(sizeof data));
    size_t got = 0;
    while (got < sizeof back)
        got += size_t(CHECK_OK(read(a, back + got, sizeof back - got)));
    CHECK(memcmp(data, back, sizeof data) == 0);
    CHECK_OK(close(c));
    CHECK_OK(close(a));
    CHECK_OK(close(l));
}

TEST(options_and_settings)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    int value = 7;
    CHECK_OK(setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &value, sizeof value));
    socklen_t size = sizeof value;
    value = 0;
    CHECK_OK(getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &value, &size));
    CHECK_EQ(value, 7);
    value = 0;
    CHECK_ERROR(setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &value, sizeof value), EINVAL);
    CHECK_ERROR(getsockopt(s, IPPROTO_TCP, 99, &value, &size), ENOPROTOOPT);
    CHECK_OK(close(s));
    for (const char* name : {"net.inet.tcp.sendspace", "net.inet.tcp.recvspace", "net.inet.tcp.rfc1323",
                             "net.inet.tcp.mssdflt", "net.inet.tcp.init_win", "net.inet.tcp.keepidle",
                             "net.inet.tcp.keepintvl", "net.inet.tcp.keepcnt"}) {
        int setting = -1;
        size_t length = sizeof setting;
        CHECK_OK(sysctlbyname(name, &setting, &length, nullptr, 0));
        CHECK(setting >= 0);
    }
    int zero = 0;
    CHECK_ERROR(sysctlbyname("net.inet.tcp.keepidle", nullptr, nullptr, &zero, sizeof zero), EINVAL);
}
