// TCP on le0, for the system tests. On the hub, at 10.0.0.2/24: a peer that never answers a SYN, one that
// goes silent once connected, and a connection that we close first, which waits in TIME-WAIT. Behind a TAP,
// at 10.9.0.2/24 (set up by the test): a bulk transfer each way with a peer that writes and serves files.
#include "abi/if.h"
#include "abi/in.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "abi/tcp.h"
#include "check.h"
#include "lib/endian.h"

namespace {

constexpr uint32_t PEER = 0x0a000001;
constexpr int64_t SECOND_US = 1000000;
constexpr uint32_t TAP_PEER = 0x0a090001;
constexpr size_t BULK_SIZE = 8 * 1024 * 1024;

sockaddr_in inet(uint32_t address, uint16_t port = 0)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    return sin;
}

const sockaddr* sa(const sockaddr_in& sin) { return reinterpret_cast<const sockaddr*>(&sin); }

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

// Whether a block to the peer's port is in TIME-WAIT.
bool in_time_wait(uint16_t port)
{
    const int name[] = {CTL_NET, AF_INET, IPPROTO_TCP, TCPCTL_PCBLIST, 0, 0, int(sizeof(kinfo_pcb)), 64};
    static kinfo_pcb records[64];
    size_t size = sizeof records;
    CHECK_OK(sysctl(name, 8, records, &size, nullptr, 0));
    for (size_t i = 0; i < size / sizeof(kinfo_pcb); i++) {
        sockaddr_in peer;
        memcpy(&peer, records[i].peer_address, sizeof peer);
        if (ntohs(peer.sin_port) == port && records[i].tcp_state == TCPS_TIME_WAIT)
            return true;
    }
    return false;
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
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in there = inet(PEER, 82);
    CHECK_OK(connect(s, sa(there), sizeof there));
    CHECK_OK(close(s));
    sleep_ms(500);
    CHECK(in_time_wait(82));
    sleep_ms(59 * 1000);
    CHECK(in_time_wait(82));
    sleep_ms(1500);
    CHECK(!in_time_wait(82));
}

// Sends BULK_SIZE bytes to the peer's port 7000 and receives as many from its port 7001, checking each byte.
TEST(bulk_both_ways)
{
    static uint8_t chunk[8192];
    const int out = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in sink = inet(TAP_PEER, 7000);
    CHECK_OK(connect(out, sa(sink), sizeof sink));
    for (size_t sent = 0; sent < BULK_SIZE;) {
        const size_t n = min(sizeof chunk, BULK_SIZE - sent);
        for (size_t i = 0; i < n; i++)
            chunk[i] = pattern(sent + i);
        sent += size_t(CHECK_OK(write(out, chunk, n)));
    }
    CHECK_OK(close(out));

    const int in = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in source = inet(TAP_PEER, 7001);
    CHECK_OK(connect(in, sa(source), sizeof source));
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
    CHECK_EQ(received, BULK_SIZE);
    CHECK_OK(close(in));
}
