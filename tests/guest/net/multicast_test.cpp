// Group memberships of every kind of socket on an interface that goes away.
#include "abi/if.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/sockio.h"
#include "check.h"
#include "cloned.h"
#include "inet6_support.h"
#include "loopback.h"
#include "zfw/memory.h"

namespace {

// Checks that destroying an interface takes the group memberships of open sockets with it and
// leaves no memory in use. The helpers bring up a loopback interface and build join requests: IPv4
// joins name the interface by its address, IPv6 joins by its index. The test joins groups on six
// sockets, destroys the interface while they are still open, then asks the sockets what they
// remember. Memory is measured before the first round and after the last.
constexpr uint32_t LOCAL = 0x0a4f0001; // 10.79.0.1 on the interface made for the test

ip_mreq v4_request(uint32_t group, uint32_t interface)
{
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group);
    request.imr_interface.s_addr = htonl(interface);
    return request;
}

// Only the first two and last two bytes of the address are set, the rest stay zero: head 0xff02
// and tail 0x77 give ff02::77.
ipv6_mreq v6_request(uint16_t head, uint16_t tail, unsigned index)
{
    ipv6_mreq request{};
    request.ipv6mr_multiaddr.s6_addr[0] = uint8_t(head >> 8);
    request.ipv6mr_multiaddr.s6_addr[1] = uint8_t(head);
    request.ipv6mr_multiaddr.s6_addr[14] = uint8_t(tail >> 8);
    request.ipv6mr_multiaddr.s6_addr[15] = uint8_t(tail);
    request.ipv6mr_interface = index;
    return request;
}

unsigned index_of(const char* name)
{
    const int s = control_socket();
    ifreq request = named(name);
    CHECK_OK(ioctl(s, SIOCGIFINDEX, &request));
    close(s);
    return unsigned(request.ifr_ifru.ifru_value);
}

// A loopback interface of the test's own, up with 10.79.0.1/24.
unsigned made_interface(int fd, const char* name)
{
    create(fd, name);
    ifreq flags = named(name);
    CHECK_OK(ioctl(fd, SIOCGIFFLAGS, &flags));
    flags.ifr_ifru.ifru_flags |= IFF_UP;
    CHECK_OK(ioctl(fd, SIOCSIFFLAGS, &flags));
    ifaliasreq request = alias(name, LOCAL, 0xffffff00);
    CHECK_OK(ioctl(fd, SIOCAIFADDR, &request));
    return index_of(name);
}

// The interface is found through LOCAL, so made_interface must have put that address up first.
void join4(int s, uint32_t group)
{
    const ip_mreq request = v4_request(group, LOCAL);
    CHECK_OK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request));
}

void join6(int s, uint16_t head, uint16_t tail, unsigned index)
{
    const ipv6_mreq request = v6_request(head, tail, index);
    CHECK_OK(setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request));
}

} // namespace

// Every kind of socket holds groups on the interface; the interface goes; the memberships went with it, the
// sockets' choice of it for sending too, and nothing stays behind once the sockets close.
TEST(memberships_go_with_their_interface)
{
    const int fd = control_socket();
    // Done before the baseline is taken, so that the socket and address it leaves are not counted
    // as growth.
    loopback_ready();
    const memory_level base = memory_in_use();
    for (int round = 0; round < 20; round++) {
        check_context("round %d", round);
        // The same name comes back each round, but the index is asked for anew because the
        // interface is a new one.
        const unsigned index = made_interface(fd, "lo9");
        const int udp4 = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
        const int tcp4 = CHECK_OK(socket(AF_INET, SOCK_STREAM, 0));
        const int raw4 = CHECK_OK(socket(AF_INET, SOCK_RAW, IPPROTO_UDP));
        const int udp6 = CHECK_OK(socket(AF_INET6, SOCK_DGRAM, 0));
        const int tcp6 = CHECK_OK(socket(AF_INET6, SOCK_STREAM, 0));
        const int raw6 = CHECK_OK(socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6));
        join4(udp4, 0xef070701);
        join4(udp4, 0xef070702);
        join4(tcp4, 0xef070701);
        join4(raw4, 0xef070703);
        join4(udp6, 0xef070701); // an IPv4 membership of an IPv6 socket
        join4(tcp6, 0xef070704);
        join6(udp6, 0xff02, 0x77, index);
        join6(udp6, 0xff05, 0x77, index);
        join6(tcp6, 0xff02, 0x77, index);
        join6(raw6, 0xff02, 0x78, index);
        join6(raw6, 0xff05, 0x77, index);
        const in_addr out = {htonl(LOCAL)};
        CHECK_OK(setsockopt(udp4, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out));
        CHECK_OK(setsockopt(udp6, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index));

        // All six sockets are still open here, so the memberships must go by way of the interface
        // and not by a close.
        destroy(fd, "lo9");

        const ip_mreq gone4 = v4_request(0xef070701, 0);
        for (int s : {udp4, tcp4, udp6})
            CHECK_ERROR(setsockopt(s, IPPROTO_IP, IP_DROP_MEMBERSHIP, &gone4, sizeof gone4), EADDRNOTAVAIL);
        // ff05::77 was joined by udp6 and raw6 only, and index 0 names no interface.
        const ipv6_mreq gone6 = v6_request(0xff05, 0x77, 0);
        for (int s : {udp6, raw6})
            CHECK_ERROR(setsockopt(s, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &gone6, sizeof gone6), EADDRNOTAVAIL);
        // Starts at a value other than the expected 0, so an answer that was not written cannot
        // pass.
        unsigned chosen = 99;
        socklen_t length = sizeof chosen;
        CHECK_OK(getsockopt(udp6, IPPROTO_IPV6, IPV6_MULTICAST_IF, &chosen, &length));
        CHECK_EQ(chosen, 0u);
        in_addr chosen4 = out;
        length = sizeof chosen4;
        CHECK_OK(getsockopt(udp4, IPPROTO_IP, IP_MULTICAST_IF, &chosen4, &length));
        CHECK_EQ(ntohl(chosen4.s_addr), uint32_t(INADDR_ANY));
        for (int s : {udp4, tcp4, raw4, udp6, tcp6, raw6})
            close(s);
    }
    // The control sockets opened before the baseline are still open, so only what the rounds left
    // can differ.
    CHECK(memory_back_to(base, "after the interfaces went"));
}
