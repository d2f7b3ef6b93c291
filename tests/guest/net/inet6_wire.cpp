// IPv6 sockets against a scripted peer at 2001:db8:1::1 on le0, each case run by name while the peer
// plays its part: control messages of what it sends, and path-MTU reports it makes.
#include "abi/icmp6.h"
#include "abi/in6.h"
#include "abi/sysctl.h"
#include "check.h"
#include "inet6_support.h"
#include "lib/endian.h"

namespace {

constexpr in6_addr PEER = {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr uint16_t PEER_PORT = 7777, OWN_PORT = 7000;
constexpr int WAIT_TENTHS = 300;
constexpr size_t BIG = 3000;

void set_int(int s, int name, int value)
{
    CHECK_OK(setsockopt(s, IPPROTO_IPV6, name, &value, sizeof value));
}

// A datagram or report, waited for in short naps so that the clock runs meanwhile.
received wait_for(int s)
{
    static uint8_t data[BIG];
    for (int tries = 0; tries < WAIT_TENTHS; tries++) {
        const received r = receive(s, data, sizeof data, MSG_DONTWAIT);
        if (r.size >= 0)
            return r;
        CHECK_EQ(errno, EAGAIN);
        const timespec nap = {0, 100000000};
        (void)nanosleep(&nap, nullptr);
    }
    CHECK(!"nothing arrived");
    return {};
}

uint32_t pathmtu_of(int s)
{
    ip6_mtuinfo info{};
    socklen_t length = sizeof info;
    CHECK_OK(getsockopt(s, IPPROTO_IPV6, IPV6_PATHMTU, &info, &length));
    return info.ip6m_mtu;
}

} // namespace

// The peer sends a datagram with hop limit 7 to port 7000.
TEST(a_peer_datagram_brings_its_hop_limit_and_interface)
{
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const sockaddr_in6 local = inet6(in6_addr{}, OWN_PORT);
    CHECK_OK(bind(s, sa(local), sizeof local));
    set_int(s, IPV6_RECVHOPLIMIT, 1);
    set_int(s, IPV6_RECVPKTINFO, 1);
    const received r = wait_for(s);
    CHECK_EQ(r.hlim, 7);
    CHECK_EQ(r.ifindex, 1u); // le0
}

// The peer answers the first 3,000-byte datagram with a packet-too-big of 1,400, then one of 40.
TEST(a_packet_too_big_lowers_the_path_mtu)
{
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const sockaddr_in6 peer = inet6(PEER, PEER_PORT);
    CHECK_OK(connect(s, sa(peer), sizeof peer));
    set_int(s, IPV6_RECVPATHMTU, 1);
    CHECK_EQ(pathmtu_of(s), 1500u);
    // A first small one has the peer's link address found, which only one held packet may wait for.
    CHECK_EQ(sendto(s, "x", 1, 0, nullptr, 0), 1);
    const timespec pause = {1, 0};
    (void)nanosleep(&pause, nullptr);
    static uint8_t data[BIG];
    memset(data, 'p', sizeof data);
    CHECK_EQ(sendto(s, data, sizeof data, 0, nullptr, 0), ssize_t(sizeof data));
    const received report = wait_for(s);
    CHECK_EQ(report.size, 0);
    CHECK_EQ(report.pathmtu, 1400u);
    CHECK_EQ(pathmtu_of(s), 1400u);
    // This one leaves in fragments of at most 1,400 bytes.
    CHECK_EQ(sendto(s, data, sizeof data, 0, nullptr, 0), ssize_t(sizeof data));
    const received ignored = wait_for(s);
    CHECK_EQ(ignored.pathmtu, 40u); // told, but the route keeps its MTU
    CHECK_EQ(pathmtu_of(s), 1400u);
}
