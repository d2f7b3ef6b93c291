// Datagrams sent on le0 at 10.0.0.2/24, for the hub's tests: what ARP does with them (to a host that never
// answers, through a gateway that never answers, to one that answers and then keeps quiet, to many that never
// answer), broadcasts, and the report of a new membership.
#include "abi/if.h"
#include "abi/if_arp.h"
#include "abi/in.h"
#include "abi/route.h"
#include "abi/sockio.h"
#include "abi/sysctl.h"
#include "check.h"
#include "inet_support.h"
#include "lib/endian.h"
#include "route_support.h"

namespace {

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
}

ssize_t send_one(int s, uint32_t address)
{
    const sockaddr_in to = inet(address, 9);
    return sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int16_t state_of(uint32_t address)
{
    const int path[] = {CTL_NET, AF_INET, INETCTL_ARP, ARPCTL_TABLE};
    arp_table_entry entries[16];
    size_t size = sizeof entries;
    CHECK_OK(sysctl(path, 4, entries, &size, nullptr, 0));
    for (size_t i = 0; i < size / sizeof entries[0]; i++)
        if (ntohl(entries[i].address.s_addr) == address)
            return entries[i].state;
    return -100;
}

} // namespace

TEST(unanswered)
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    CHECK_EQ(send_one(s, 0x0a000009), 1); // held while the address is asked for
    sleep_ms(5000);
    CHECK_ERROR(send_one(s, 0x0a000009), EHOSTDOWN);

    // Through a gateway that never answers.
    write_gateway_route(RTM_ADD, inet(0x0a050000), inet(0x0a000008), inet(0xffff0000));
    CHECK_EQ(send_one(s, 0x0a050101), 1);
    sleep_ms(5000);
    CHECK_ERROR(send_one(s, 0x0a050101), EHOSTUNREACH);
}

// Datagrams to two neighbours that never answer, as fast as they go, for a hundred seconds of the machine's
// time: the senders and the timers that ask again and give up take turns at each entry, many times over.
TEST(flood_unanswered)
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const int64_t end = now_us() + 100'000'000;
    for (unsigned i = 0; now_us() < end; i++) {
        const sockaddr_in to = inet(0x0a000032 + i % 2, 9);
        (void)sendto(s, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

TEST(reachable_then_stale)
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    CHECK_EQ(send_one(s, 0x0a000001), 1);
    sleep_ms(500);
    CHECK_EQ(state_of(0x0a000001), ND_STATE_REACHABLE);
    sleep_ms(29000);
    CHECK_EQ(state_of(0x0a000001), ND_STATE_REACHABLE);
    sleep_ms(2000);
    CHECK_EQ(state_of(0x0a000001), ND_STATE_STALE);
    // Used again, it waits to be confirmed.
    CHECK_EQ(send_one(s, 0x0a000001), 1);
    CHECK_EQ(state_of(0x0a000001), ND_STATE_DELAY);
}

TEST(broadcasts)
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    CHECK_ERROR(send_one(s, INADDR_BROADCAST), EACCES);
    CHECK_ERROR(send_one(s, 0x0a0000ff), EACCES);
    const int on = 1;
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on));
    CHECK_EQ(send_one(s, INADDR_BROADCAST), 1);
    CHECK_EQ(send_one(s, 0x0a0000ff), 1);
}

TEST(join)
{
    le0_up();
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(0xef010203);
    request.imr_interface.s_addr = htonl(0x0a000002);
    CHECK_OK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request));
    CHECK_ERROR(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), EADDRINUSE);
    sleep_ms(1000);
    CHECK_OK(setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request));
    CHECK_ERROR(setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request), EADDRNOTAVAIL);
}

// Two sockets on port 5000, each joined to one group. Once told we are ready (a datagram to the peer's port
// 5001), the peer sends one datagram to each of 239.1.2.3, 239.1.2.4 and 239.1.2.5: each socket gets only its
// own group's.
TEST(groups)
{
    le0_up();
    const uint32_t groups[] = {0xef010203, 0xef010204};
    int sockets[2];
    for (int n = 0; n < 2; n++) {
        sockets[n] = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
        const int on = 1;
        CHECK_OK(setsockopt(sockets[n], SOL_SOCKET, SO_REUSEPORT, &on, sizeof on));
        const sockaddr_in here = inet(INADDR_ANY, 5000);
        CHECK_OK(bind(sockets[n], reinterpret_cast<const sockaddr*>(&here), sizeof here));
        ip_mreq request{};
        request.imr_multiaddr.s_addr = htonl(groups[n]);
        request.imr_interface.s_addr = htonl(0x0a000002);
        CHECK_OK(setsockopt(sockets[n], IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request));
    }
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in peer = inet(0x0a000001, 5001);
    CHECK_EQ(sendto(s, "ready", 5, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 5);
    sleep_ms(1000);
    for (int n = 0; n < 2; n++) {
        char got[16];
        CHECK_EQ(recvfrom(sockets[n], got, sizeof got, MSG_DONTWAIT, nullptr, nullptr), 1);
        CHECK_EQ(got[0], char('3' + n));
        CHECK_ERROR(recvfrom(sockets[n], got, sizeof got, MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    }
}
