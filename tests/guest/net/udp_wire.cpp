// UDP on le0 behind a TAP, at 10.9.0.2/24 (set up by the test), with an echo server at 10.9.0.1 port 7777:
// datagrams of the sizes that matter come back whole, one too large for IPv4 is refused, and a closed port
// of the peer is reported only to a connected socket.
#include "abi/in.h"
#include "abi/socket.h"
#include "check.h"
#include "inet_support.h"
#include "lib/endian.h"

namespace {

constexpr uint32_t PEER = 0x0a090001;

int udp_to(uint16_t port, bool connected)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const timeval timeout = {3, 0};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
    const int room = 70000; // the default send buffer holds less than the largest datagram
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_SNDBUF, &room, sizeof room));
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room));
    if (connected) {
        const sockaddr_in there = inet(PEER, port);
        CHECK_OK(connect(s, sa(there), sizeof there));
    }
    return s;
}

uint8_t sent[65508], echoed[65508];

} // namespace

TEST(echoes)
{
    const int s = udp_to(7777, true);
    for (const size_t size : {0u, 1u, 1472u, 1473u, 8192u, 65507u}) {
        check_context("%u bytes", unsigned(size));
        for (size_t i = 0; i < size; i++)
            sent[i] = uint8_t(i * 7 + size);
        CHECK_EQ(sendto(s, sent, size, 0, nullptr, 0), ssize_t(size));
        CHECK_EQ(recvfrom(s, echoed, sizeof echoed, 0, nullptr, nullptr), ssize_t(size));
        CHECK(memcmp(sent, echoed, size) == 0);
    }
    CHECK_ERROR(sendto(s, sent, 65508, 0, nullptr, 0), EMSGSIZE);
    CHECK_OK(close(s));

    // Nobody listens on 7778: the port unreachable that comes back fails the connected socket's next receive,
    // and the unconnected one hears nothing.
    const int connected = udp_to(7778, true);
    CHECK_EQ(sendto(connected, "x", 1, 0, nullptr, 0), 1);
    CHECK_ERROR(recvfrom(connected, echoed, sizeof echoed, 0, nullptr, nullptr), ECONNREFUSED);
    const int unconnected = udp_to(7778, false);
    const sockaddr_in closed = inet(PEER, 7778);
    CHECK_EQ(sendto(unconnected, "x", 1, 0, sa(closed), sizeof closed), 1);
    CHECK_ERROR(recvfrom(unconnected, echoed, sizeof echoed, 0, nullptr, nullptr), EAGAIN);
}
