// An IPv4 group's member on vlan0 (tag 5 on le0, at 10.5.0.2, set up by the test) while vlan0 is taken off
// le0 and put on le0 again or on le1. Before and after, a datagram to the group's port 5001 asks a scripted
// host on the wire for three to the group's port 5000; the program prints how many reach the member each
// time.
#include "abi/if_vlan.h"
#include "abi/in.h"
#include "cloned.h"
#include "inet_support.h"
#include "lib/endian.h"

namespace {

constexpr uint32_t GROUP = 0xef010203; // 239.1.2.3
constexpr uint32_t OURS = 0x0a050002;  // 10.5.0.2

void set_vlan(const char* parent, uint16_t tag)
{
    vlan_req vlr = {};
    strlcpy(vlr.vlr_parent, parent, sizeof vlr.vlr_parent);
    vlr.vlr_tag = tag;
    ifreq ifr = named("vlan0");
    ifr.ifr_ifru.ifru_data = &vlr;
    CHECK_OK(ioctl(control_socket(), SIOCSETVLAN, &ifr));
}

// What reaches the member until five seconds pass without anything.
int ask_and_count(int member, int asker)
{
    const sockaddr_in group = inet(GROUP, 5001);
    CHECK_OK(sendto(asker, "ask", 3, 0, sa(group), sizeof group));
    int received = 0;
    char got[64];
    while (recvfrom(member, got, sizeof got, 0, nullptr, nullptr) >= 0)
        received++;
    CHECK_EQ(errno, EAGAIN);
    return received;
}

void moved_with_a_member(const char* parent)
{
    const int member = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in here = inet(INADDR_ANY, 5000);
    CHECK_OK(bind(member, sa(here), sizeof here));
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(GROUP);
    request.imr_interface.s_addr = htonl(OURS);
    CHECK_OK(setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request));
    const timeval timeout = {5, 0};
    CHECK_OK(setsockopt(member, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));

    const int asker = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const in_addr out = {htonl(OURS)};
    CHECK_OK(setsockopt(asker, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out));

    const int before = ask_and_count(member, asker);
    set_vlan("", 0);
    set_vlan(parent, 5);
    const int after = ask_and_count(member, asker);
    printf("received %d before, %d after\n", before, after);
    CHECK_EQ(before, 3);
    CHECK_EQ(after, 3);
}

} // namespace

TEST(moved_back) { moved_with_a_member("le0"); }
TEST(moved_to_le1) { moved_with_a_member("le1"); }
