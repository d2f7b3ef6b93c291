// TCP on le0, for the system tests. On the hub, at 10.0.0.2/24: a peer that never answers a SYN, one that
// goes silent once connected, and a connection that we close first, which waits in TIME-WAIT. Behind a TAP,
// at 10.9.0.2/24 (set up by the test): a bulk transfer each way with a peer that writes and serves files, and
// a listener that closes with the peer's connections queued.
#include "abi/event.h"
#include "abi/if.h"
#include "abi/in.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "abi/tcp.h"
#include "check.h"
#include "inet_support.h"
#include "lib/endian.h"

namespace {

constexpr uint32_t PEER = 0x0a000001;
constexpr int64_t SECOND_US = 1000000;
constexpr uint32_t TAP_PEER = 0x0a090001;
constexpr size_t BULK_SIZE = 50 * 1024 * 1024;
constexpr size_t RATE_SIZE = 8 * 1024 * 1024;

void le0_up()
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    ifaliasreq request{};
    strlcpy(request.ifra_name, "le0", sizeof request.ifra_name);
    const sockaddr_in address = inet(0x0a000002), mask = inet(0xffffff00);
    memcpy(&request.ifra_addr, &address, sizeof address);
    memcpy(&request.ifra_mask, &mask, sizeof mask);
    CHECK_OK(ioctl(s, SIOCAIFADDR, &request));
    ifreq flags{};
    strlcpy(flags.ifr_name, "le0", sizeof flags.ifr_name);
    CHECK_OK(ioctl(s, SIOCGIFFLAGS, &flags));
    flags.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(s, SIOCSIFFLAGS, &flags));
    close(s);
}

void set_setting(const char* name, int value)
{
    CHECK_OK(sysctlbyname(name, nullptr, nullptr, &value, sizeof value));
}

constexpr int NO_BLOCK = -1;

// The state of the block to the peer's port, or NO_BLOCK.
int state_towards(uint16_t port)
{
    const int name[] = {CTL_NET, AF_INET, IPPROTO_TCP, TCPCTL_PCBLIST, 0, 0, int(sizeof(kinfo_pcb)), 64};
    static kinfo_pcb records[64];
    size_t size = sizeof records;
    CHECK_OK(sysctl(name, 8, records, &size, nullptr, 0));
    for (size_t i = 0; i < size / sizeof(kinfo_pcb); i++) {
        sockaddr_in peer;
        memcpy(&peer, records[i].peer_address, sizeof peer);
        if (ntohs(peer.sin_port) == port)
            return int(records[i].tcp_state);
    }
    return NO_BLOCK;
}

bool in_time_wait(uint16_t port) { return state_towards(port) == TCPS_TIME_WAIT; }

// Connects to the peer's `port` and closes at once: the peer answers the FIN with its own, and half a second
// later the connection is in TIME_WAIT.
void close_into_time_wait(uint16_t port)
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in there = inet(PEER, port);
    CHECK_OK(connect(s, sa(there), sizeof there));
    CHECK_OK(close(s));
    sleep_ms(500);
    CHECK(in_time_wait(port));
}

// The bytes of a bulk transfer: the test computes the same.
uint8_t pattern(size_t at) { return uint8_t((at * 131 + (at >> 11)) & 0xff); }

} // namespace

// The peer answers ARP but not the SYNs: after 75 seconds the attempt fails.
TEST(unanswered_syn)
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in there = inet(PEER, 80);
    const int64_t start = now_us();
    CHECK_ERROR(connect(s, sa(there), sizeof there), ETIMEDOUT);
    CHECK_BETWEEN(now_us() - start, 74 * SECOND_US, 76 * SECOND_US);
    close(s);
}

// The peer completes the handshake and then goes silent: four probes two seconds apart after ten idle
// seconds, and the connection ends at eighteen.
TEST(silent_peer)
{
    le0_up();
    set_setting("net.inet.tcp.keepidle", 10);
    set_setting("net.inet.tcp.keepintvl", 2);
    set_setting("net.inet.tcp.keepcnt", 4);
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const int on = 1;
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on));
    const sockaddr_in there = inet(PEER, 81);
    CHECK_OK(connect(s, sa(there), sizeof there));
    const int64_t start = now_us();
    char byte;
    CHECK_ERROR(read(s, &byte, 1), ETIMEDOUT);
    CHECK_BETWEEN(now_us() - start, 17 * SECOND_US + SECOND_US / 2, 18 * SECOND_US + SECOND_US / 2);
    close(s);
}

// We close first; the peer acknowledges and closes too. The block stays in TIME-WAIT for 60 seconds.
TEST(time_wait)
{
    close_into_time_wait(82);
    sleep_ms(59 * 1000);
    CHECK(in_time_wait(82));
    sleep_ms(1500);
    CHECK(!in_time_wait(82));
}

// The peer sends its FIN again 40 seconds after the first: it is acknowledged, and the 60 seconds of
// TIME_WAIT count from it.
TEST(time_wait_restarts)
{
    close_into_time_wait(85);
    sleep_ms(74500);
    CHECK(in_time_wait(85));
    sleep_ms(27 * 1000);
    CHECK(!in_time_wait(85));
}

// A socket whose connection towards port 86 is in SYN_RECEIVED: the peer there answered our SYN with a bare
// SYN of its own. The socket does not wait.
static int half_open_towards_86()
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    CHECK_OK(fcntl(s, F_SETFL, O_NONBLOCK));
    const sockaddr_in there = inet(PEER, 86);
    CHECK_ERROR(connect(s, sa(there), sizeof there), EINPROGRESS);
    sleep_ms(100);
    CHECK_EQ(state_towards(86), TCPS_SYN_RECEIVED);
    return s;
}

// The peer on port 86 answers our SYN with a bare SYN of its own, as in a simultaneous open, and
// acknowledges ours half a second later; meanwhile we close our half. The handshake still ends, the connect
// completes, and our FIN, which the peer lets pass unacknowledged once, goes again; the peer's FIN ends it.
TEST(closed_during_a_simultaneous_open)
{
    const int s = half_open_towards_86();
    CHECK_OK(shutdown(s, SHUT_WR));
    sleep_ms(700);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    CHECK_OK(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length));
    CHECK_EQ(state_towards(86), TCPS_FIN_WAIT_1);
    CHECK_OK(fcntl(s, F_SETFL, 0));
    char byte;
    CHECK_EQ(CHECK_OK(read(s, &byte, 1)), 0);
    CHECK_EQ(state_towards(86), TCPS_TIME_WAIT);
    CHECK_OK(close(s));
}

// The peer on port 87 opens towards us as we open towards it: its SYN crosses ours and its SYN,ACK follows.
// Our SYN goes again with the acknowledgment of theirs, and their SYN,ACK ends the handshake at once, not
// when our SYN would next go again.
TEST(opened_from_both_ends_at_once)
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in there = inet(PEER, 87);
    const int64_t start = now_us();
    CHECK_OK(connect(s, sa(there), sizeof there));
    CHECK_BETWEEN(now_us() - start, 0, SECOND_US / 2);
    CHECK_EQ(state_towards(87), TCPS_ESTABLISHED);
    CHECK_OK(close(s));
    sleep_ms(500);
    CHECK_EQ(state_towards(87), TCPS_TIME_WAIT);
}

// Port 86 again, but the program closes its socket while the handshake is under way: the connection
// outlives the socket, and once the peer has acknowledged our SYN our FIN goes, and the peer's FIN ends it.
TEST(closed_in_syn_received)
{
    const int s = half_open_towards_86();
    CHECK_OK(close(s));
    CHECK_EQ(state_towards(86), TCPS_SYN_RECEIVED);
    sleep_ms(5000);
    CHECK_EQ(state_towards(86), TCPS_TIME_WAIT);
}

namespace {

uint8_t chunk[8192];

// Sends `size` bytes of the pattern to the peer's port 7000, which closes once it has them all; returns the
// microseconds from the connection to the peer's close.
int64_t send_bulk(size_t size)
{
    const int out = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in sink = inet(TAP_PEER, 7000);
    CHECK_OK(connect(out, sa(sink), sizeof sink));
    const int64_t start = now_us();
    for (size_t sent = 0; sent < size;) {
        const size_t n = min(sizeof chunk, size - sent);
        for (size_t i = 0; i < n; i++)
            chunk[i] = pattern(sent + i);
        sent += size_t(CHECK_OK(write(out, chunk, n)));
    }
    CHECK_OK(shutdown(out, SHUT_WR));
    CHECK_EQ(CHECK_OK(read(out, chunk, sizeof chunk)), 0);
    const int64_t elapsed = now_us() - start;
    CHECK_OK(close(out));
    return elapsed;
}

// Receives `size` bytes from the peer's port 7001, checking each; returns the microseconds it took.
int64_t receive_bulk(size_t size)
{
    const int in = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in source = inet(TAP_PEER, 7001);
    CHECK_OK(connect(in, sa(source), sizeof source));
    const int64_t start = now_us();
    size_t received = 0;
    for (;;) {
        const ssize_t n = CHECK_OK(read(in, chunk, sizeof chunk));
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            if (chunk[i] != pattern(received + size_t(i)))
                CHECK_EQ(received + size_t(i), ~size_t{0}); // the first byte that differs
        received += size_t(n);
    }
    const int64_t elapsed = now_us() - start;
    CHECK_EQ(received, size);
    CHECK_OK(close(in));
    return elapsed;
}

void say_rate(const char* what, size_t size, int64_t microseconds)
{
    printf("%s %zu bytes in %lld ms: %lld bytes/s\n", what, size, static_cast<long long>(microseconds / 1000),
           static_cast<long long>(int64_t(size) * SECOND_US / microseconds));
}

} // namespace

// Sends BULK_SIZE bytes to the peer and receives as many from it, checking each byte.
TEST(bulk_both_ways)
{
    say_rate("sent", BULK_SIZE, send_bulk(BULK_SIZE));
    say_rate("received", BULK_SIZE, receive_bulk(BULK_SIZE));
}

// The same over a wire without impairments, RATE_SIZE bytes each way, timed.
TEST(bulk_rate)
{
    say_rate("sent", RATE_SIZE, send_bulk(RATE_SIZE));
    say_rate("received", RATE_SIZE, receive_bulk(RATE_SIZE));
}

namespace {

struct listener_blocks {
    int half_open, other;
};

// The blocks on our port 7 other than the listener's: those still in SYN-RECEIVED, and the rest.
listener_blocks blocks_on_port_7()
{
    static kinfo_pcb records[256];
    const int name[] = {CTL_NET, AF_INET, IPPROTO_TCP, TCPCTL_PCBLIST, 0, 0, int(sizeof(kinfo_pcb)), 256};
    size_t size = sizeof records;
    CHECK_OK(sysctl(name, 8, records, &size, nullptr, 0));
    listener_blocks counts{};
    for (size_t i = 0; i < size / sizeof(kinfo_pcb); i++) {
        sockaddr_in local;
        memcpy(&local, records[i].local_address, sizeof local);
        if (ntohs(local.sin_port) != 7 || records[i].tcp_state == TCPS_LISTEN)
            continue;
        if (records[i].tcp_state == TCPS_SYN_RECEIVED)
            counts.half_open++;
        else
            counts.other++;
    }
    return counts;
}

} // namespace

// A listener on port 7 with a backlog of 16 under a flood of SYNs from sources that never answer: the real
// client's two connections, one during the flood and one after it, are accepted and read whole; the half-open
// connections never number more than the backlog allows, and once they time out nothing of them is left.
TEST(syn_flood)
{
    constexpr int BACKLOG = 16, MOST_HALF_OPEN = BACKLOG * 3 / 2 + 1;
    const mbstat before = sysctl_get<mbstat>("kern.mbuf.stats");
    const int l = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in here = inet(INADDR_ANY, 7);
    CHECK_OK(bind(l, sa(here), sizeof here));
    CHECK_OK(listen(l, BACKLOG));
    int most = 0;
    for (int accepted = 0; accepted < 2; accepted++) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int s = CHECK_OK(accept(l, reinterpret_cast<sockaddr*>(&peer), &length));
        CHECK_EQ(ntohl(peer.sin_addr.s_addr), PEER);
        const listener_blocks during = blocks_on_port_7();
        most = max(most, during.half_open);
        CHECK_BETWEEN(during.half_open, 0, MOST_HALF_OPEN);
        char text[32];
        size_t got = 0;
        for (ssize_t n; (n = CHECK_OK(read(s, text + got, sizeof text - got))) > 0;)
            got += size_t(n);
        CHECK_EQ(got, 5u);
        CHECK(memcmp(text, "real\n", 5) == 0);
        CHECK_OK(close(s));
    }
    printf("at most %d half-open connections at an accept\n", most);
    // The last SYNs came about two seconds before the second connection: 75 s later they are gone.
    sleep_ms(80 * 1000);
    const listener_blocks after = blocks_on_port_7();
    CHECK_EQ(after.half_open, 0);
    CHECK_EQ(after.other, 0);
    CHECK_OK(close(l));
    sleep_ms(4000); // for the collector
    const mbstat later = sysctl_get<mbstat>("kern.mbuf.stats");
    CHECK(memcmp(before.by_type, later.by_type, sizeof later.by_type) == 0);
}

namespace {

constexpr size_t PATH_SIZE = 10 * 1024 * 1024;
constexpr uint32_t PATH_RECEIVER = 0x0a020002;

} // namespace

// Through a router to 10.2.0.2, whose side of the path carries 576 bytes: PATH_SIZE bytes in segments sent
// with DF, which shrink on the router's "fragmentation needed". The receiver may still be coming up.
TEST(path_sender)
{
    const sockaddr_in there = inet(PATH_RECEIVER, 7000);
    int s = -1;
    for (int tries = 0;; tries++) {
        s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
        if (connect(s, sa(there), sizeof there) == 0)
            break;
        CHECK(errno == ECONNREFUSED && tries < 60);
        close(s);
        sleep_ms(1000);
    }
    for (size_t sent = 0; sent < PATH_SIZE;) {
        const size_t n = min(sizeof chunk, PATH_SIZE - sent);
        for (size_t i = 0; i < n; i++)
            chunk[i] = pattern(sent + i);
        sent += size_t(CHECK_OK(write(s, chunk, n)));
    }
    CHECK_OK(shutdown(s, SHUT_WR));
    CHECK_EQ(CHECK_OK(read(s, chunk, sizeof chunk)), 0);
    CHECK_OK(close(s));
}

// Takes one connection on port 7000 and checks PATH_SIZE bytes of the pattern on it.
TEST(path_receiver)
{
    const int l = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in here = inet(INADDR_ANY, 7000);
    CHECK_OK(bind(l, sa(here), sizeof here));
    CHECK_OK(listen(l, 1));
    const int s = CHECK_OK(accept(l, nullptr, nullptr));
    size_t received = 0;
    for (ssize_t n; (n = CHECK_OK(read(s, chunk, sizeof chunk))) > 0; received += size_t(n))
        for (ssize_t i = 0; i < n; i++)
            if (chunk[i] != pattern(received + size_t(i)))
                CHECK_EQ(received + size_t(i), ~size_t{0}); // the first byte that differs
    CHECK_EQ(received, PATH_SIZE);
    CHECK_OK(close(s));
    CHECK_OK(close(l));
}

// The peer completes the handshake on port 84 and then acknowledges nothing: the byte we send goes again
// and again, each time after twice the wait before. After 40 seconds we reset the connection.
TEST(unacknowledged_data)
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in there = inet(PEER, 84);
    CHECK_OK(connect(s, sa(there), sizeof there));
    CHECK_EQ(write(s, "x", 1), 1);
    sleep_ms(40 * 1000);
    const linger abort = {1, 0};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
    CHECK_OK(close(s));
}

// A listener on port 7010 that never accepts what the peer behind the TAP opens: once three connections are
// queued it closes, and the peer must see each of them reset.
TEST(queued_then_closed)
{
    const int l = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in here = inet(INADDR_ANY, 7010);
    CHECK_OK(bind(l, sa(here), sizeof here));
    CHECK_OK(listen(l, 8));
    const int queue = CHECK_OK(kqueue());
    struct kevent event = {uintptr_t(l), EVFILT_READ, EV_ADD, 0, 0, 0, 0};
    CHECK_OK(kevent(queue, &event, 1, nullptr, 0, nullptr));
    const int64_t deadline = now_us() + 120 * SECOND_US;
    for (int64_t queued = 0; queued < 3;) {
        CHECK(now_us() < deadline);
        sleep_ms(100);
        const timespec none = {0, 0};
        queued = CHECK_OK(kevent(queue, nullptr, 0, &event, 1, &none)) ? event.data : 0;
    }
    CHECK_OK(close(l));
    CHECK_OK(close(queue));
    sleep_ms(500);
}

// Urgent data with the peer behind the TAP, on its port 7002: we send "abc", the urgent "!" and "def" and
// close our half; the peer answers "xyz", the urgent "#" and "uvw". Reads stop at the mark, and the urgent
// byte comes out of line.
TEST(urgent_data)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in there = inet(TAP_PEER, 7002);
    CHECK_OK(connect(s, sa(there), sizeof there));
    CHECK_EQ(sendto(s, "abc", 3, 0, nullptr, 0), 3);
    CHECK_EQ(sendto(s, "!", 1, MSG_OOB, nullptr, 0), 1);
    CHECK_EQ(sendto(s, "def", 3, 0, nullptr, 0), 3);
    CHECK_OK(shutdown(s, SHUT_WR));
    char buffer[16];
    size_t got = 0;
    int mark = 0;
    // The peer's urgent byte follows its first three after a pause; wait for the mark to be known.
    while (got < 3) {
        const ssize_t n = recvfrom(s, buffer + got, 3 - got, MSG_DONTWAIT, nullptr, nullptr);
        if (n < 0) {
            CHECK_EQ(errno, EAGAIN);
            sleep_ms(20);
        } else {
            CHECK(n > 0);
            got += n;
        }
    }
    while (!mark) {
        sleep_ms(20);
        CHECK_OK(ioctl(s, SIOCATMARK, &mark));
    }
    CHECK(memcmp(buffer, "xyz", 3) == 0);
    ssize_t n;
    while ((n = recvfrom(s, buffer, 1, MSG_OOB, nullptr, nullptr)) < 0) {
        CHECK_EQ(errno, EWOULDBLOCK);
        sleep_ms(20);
    }
    CHECK_EQ(buffer[0], '#');
    got = 0;
    while ((n = read(s, buffer + got, sizeof buffer - got)) > 0)
        got += n;
    CHECK_EQ(n, 0);
    CHECK_EQ(got, 3);
    CHECK(memcmp(buffer, "uvw", 3) == 0);
    CHECK_OK(close(s));
}
