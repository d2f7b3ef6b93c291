// IPv6 sockets against a scripted peer at 2001:db8:1::1 on le0, each case run by name while the peer
// plays its part: control messages of what it sends, and path-MTU reports it makes.
#include "abi/icmp6.h"
#include "abi/in6.h"
#include "abi/route.h"
#include "abi/sysctl.h"
#include "abi/tcp.h"
#include "check.h"
#include "inet6_support.h"
#include "lib/endian.h"
#include "route_support.h"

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
received wait_for(int s, uint8_t* data, size_t size)
{
    for (int tries = 0; tries < WAIT_TENTHS; tries++) {
        const received r = receive(s, data, size, MSG_DONTWAIT);
        if (r.size >= 0)
            return r;
        CHECK_EQ(errno, EAGAIN);
        const timespec nap = {0, 100000000};
        (void)nanosleep(&nap, nullptr);
    }
    CHECK(!"nothing arrived");
    return {};
}

received wait_for(int s)
{
    static uint8_t data[BIG];
    return wait_for(s, data, sizeof data);
}

uint32_t pathmtu_of(int s)
{
    ip6_mtuinfo info{};
    socklen_t length = sizeof info;
    CHECK_OK(getsockopt(s, IPPROTO_IPV6, IPV6_PATHMTU, &info, &length));
    return info.ip6m_mtu;
}

// A route to 2001:db8:9::/64 through the router fe80::99 on le0 (the zone embedded, as the kernel keeps it).
void add_route_through_router()
{
    write_gateway_route(RTM_ADD, inet6({{0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
                        inet6({{0xfe, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}}),
                        inet6({{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}}));
}

// The flags and the last byte of the gateway of the route that RTM_GET finds for 2001:db8:9::<last>.
struct found_route {
    int flags;
    uint8_t gateway_last;
};

found_route route_to(uint8_t last)
{
    struct {
        rt_msghdr header;
        uint8_t addresses[512];
    } m{};
    m.header.rtm_version = RTM_VERSION;
    m.header.rtm_type = RTM_GET;
    m.header.rtm_seq = 2;
    m.header.rtm_addrs = RTA_DST;
    const sockaddr_in6 dst = inet6({{0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}});
    memcpy(m.addresses, &dst, sizeof dst);
    m.header.rtm_msglen = uint16_t(sizeof m.header + rt_roundup(sizeof dst));
    const int fd = CHECK_OK(socket(AF_ROUTE, SOCK_RAW, 0));
    CHECK_EQ(write(fd, &m, m.header.rtm_msglen), ssize_t(m.header.rtm_msglen));
    for (;;) {
        CHECK_OK(read(fd, &m, sizeof m));
        if (m.header.rtm_type == RTM_GET && m.header.rtm_seq == 2)
            break;
    }
    close(fd);
    CHECK(m.header.rtm_addrs & RTA_GATEWAY);
    const uint8_t* gateway = m.addresses + rt_roundup(m.addresses[0]);
    CHECK_EQ(gateway[1], AF_INET6);
    return {m.header.rtm_flags, gateway[offsetof(sockaddr_in6, sin6_addr) + 15]};
}

uint64_t bad_redirects()
{
    const int name[] = {CTL_NET, AF_INET6, IPPROTO_ICMPV6, ICMPV6CTL_STATS};
    static uint64_t counters[ICMP6_NSTATS];
    size_t size = sizeof counters;
    CHECK_OK(sysctl(name, 4, counters, &size, nullptr, 0));
    return counters[icmp6_stat::bad_redirect];
}

} // namespace

// The peer sends echo requests with code 1, which ICMPv6 refuses to answer but still hands to raw sockets.
TEST(an_echo_with_a_bad_code_reaches_a_raw_socket)
{
    const int s = CHECK_OK(socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6));
    for (;;) {
        static uint8_t data[BIG];
        const received r = wait_for(s, data, sizeof data);
        CHECK(r.size >= int(sizeof(icmp6_hdr)));
        if (data[0] == ICMP6_ECHO_REQUEST) {
            CHECK_EQ(data[1], 1);
            return;
        }
    }
}

// Linux sends IPv4 datagrams to ports 7100 and 7101: the socket that takes IPv4 too hears it from a mapped
// address and answers, the one left IPv6-only hears nothing.
TEST(a_mapped_socket_takes_linuxs_ipv4_datagram_and_answers_it)
{
    const int both = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0)),
              only = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    set_int(both, IPV6_V6ONLY, 0);
    const sockaddr_in6 any = inet6(in6_addr{}, 7100), other = inet6(in6_addr{}, 7101);
    CHECK_OK(bind(both, sa(any), sizeof any));
    CHECK_OK(bind(only, sa(other), sizeof other));
    const received r = wait_for(both);
    CHECK(IN6_IS_ADDR_V4MAPPED(r.from.sin6_addr));
    CHECK_EQ(sendto(both, "back", 4, 0, sa(r.from), sizeof r.from), 4);
    char buffer[16];
    CHECK_ERROR(recvfrom(only, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
}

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

// The router fe80::99 redirects 2001:db8:9::7 to fe80::aa, and a redirect from a global source and one with
// hop limit 64 are refused; the peer sends the three again and again, and two more for 2001:db8:9::a and ::b
// that quote the packets they answer.
TEST(redirects_from_the_router_change_its_route)
{
    add_route_through_router();
    const uint64_t bad = bad_redirects();
    for (int tries = 0; tries < WAIT_TENTHS && bad_redirects() < bad + 2; tries++) {
        const timespec nap = {0, 100000000};
        (void)nanosleep(&nap, nullptr);
    }
    CHECK(bad_redirects() >= bad + 2);
    for (uint8_t taken : {0x7, 0xa, 0xb}) {
        check_context("2001:db8:9::%x", taken);
        const found_route redirected = route_to(taken);
        CHECK_EQ(redirected.gateway_last, 0xaa);
        CHECK_EQ(redirected.flags & (RTF_HOST | RTF_DYNAMIC), RTF_HOST | RTF_DYNAMIC);
    }
    for (uint8_t refused : {8, 9}) {
        check_context("2001:db8:9::%x", refused);
        const found_route kept = route_to(refused);
        CHECK_EQ(kept.gateway_last, 0x99);
        CHECK_EQ(kept.flags & RTF_HOST, 0);
    }
}

// Joins ff05::1:3 on le0 twice, stays a while, and leaves.
TEST(a_group_is_joined_once_and_left)
{
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = {{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3}};
    request.ipv6mr_interface = 1;
    CHECK_OK(setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request));
    CHECK_OK(setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request));
    const timespec pause = {2, 0};
    (void)nanosleep(&pause, nullptr);
    CHECK_OK(setsockopt(s, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &request, sizeof request));
    (void)nanosleep(&pause, nullptr);
    CHECK_ERROR(setsockopt(s, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &request, sizeof request), EADDRNOTAVAIL);
}

// 2001:db8:1::77 is on the link but never answers: after three solicitations a connected sender hears so.
TEST(a_silent_neighbour_is_reported_down_to_a_connected_sender)
{
    const int s = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
    const sockaddr_in6 silent = inet6({{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77}}, 9);
    CHECK_OK(connect(s, sa(silent), sizeof silent));
    CHECK_EQ(sendto(s, "x", 1, 0, nullptr, 0), 1);
    char byte;
    for (int tries = 0; tries < WAIT_TENTHS; tries++) {
        if (recvfrom(s, &byte, 1, MSG_DONTWAIT, nullptr, nullptr) < 0 && errno != EAGAIN) {
            CHECK_EQ(errno, EHOSTDOWN);
            return;
        }
        const timespec nap = {0, 100000000};
        (void)nanosleep(&nap, nullptr);
    }
    CHECK(!"no report");
}

namespace {

int tcp_maxseg(int s)
{
    int value = 0;
    socklen_t length = sizeof value;
    CHECK_OK(getsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &value, &length));
    return value;
}

} // namespace

// A TCP connection to the peer's sink on port 7003 sends until a packet-too-big for one of its segments
// (1,400) lowers the path's MTU, and then with segments that fit it.
TEST(a_packet_too_big_shrinks_a_connections_segments)
{
    const int s = CHECK_OK(socket(AF_INET6, SOCK_STREAM, 0));
    const sockaddr_in6 sink = inet6(PEER, 7003);
    CHECK_OK(connect(s, sa(sink), sizeof sink));
    CHECK_EQ(pathmtu_of(s), 1500u);
    // The peer offered 1,440 and both sides send timestamps.
    CHECK_EQ(tcp_maxseg(s), 1440 - 12);
    static uint8_t data[8192];
    memset(data, 't', sizeof data);
    for (int tries = 0; tries < WAIT_TENTHS && pathmtu_of(s) == 1500; tries++) {
        CHECK_EQ(sendto(s, data, sizeof data, 0, nullptr, 0), ssize_t(sizeof data));
        const timespec nap = {0, 100000000};
        (void)nanosleep(&nap, nullptr);
    }
    CHECK_EQ(pathmtu_of(s), 1400u);
    CHECK_EQ(tcp_maxseg(s), 1400 - 60 - 12);
    for (int i = 0; i < 16; i++)
        CHECK_EQ(sendto(s, data, sizeof data, 0, nullptr, 0), ssize_t(sizeof data));
    CHECK_OK(shutdown(s, SHUT_WR));
    char byte;
    CHECK_EQ(recvfrom(s, &byte, 1, 0, nullptr, nullptr), 0); // the sink closes once it has read everything
    CHECK_OK(close(s));
}
