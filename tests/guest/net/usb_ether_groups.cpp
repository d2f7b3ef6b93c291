// Multicast on a USB Ethernet adapter brought up at 10.9.0.2 by the test: one socket on port 5000 joins
// 239.1.2.3, 239.1.2.4 and 239.1.2.5 (or thirty groups from 239.1.2.3 on), says "joined", and prints how
// many datagrams reach it within ten seconds of the last; or the adapter is given the range of all groups,
// or more link-level groups than one list request carries.
#include "abi/in.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "check.h"
#include "inet_support.h"
#include "lib/endian.h"

namespace {

// An adapter's filter is programmed by a task after a group change returns: give it the time its control
// transfers take before the test looks at the filter or sends to the groups.
void let_the_filter_settle()
{
    const timespec pause = {0, 300'000'000};
    (void)nanosleep(&pause, nullptr);
}

// Joins `count` groups from 239.1.2.3 on, says "joined", and counts what arrives until ten seconds pass
// without anything.
void join_and_count(uint32_t count)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in here = inet(INADDR_ANY, 5000);
    CHECK_OK(bind(s, sa(here), sizeof here));
    // A socket holds a limited number of memberships: the groups beyond the first socket's go to others,
    // which only keep them joined.
    constexpr uint32_t per_socket = 15;
    int holder = s;
    for (uint32_t n = 0; n < count; n++) {
        if (n != 0 && n % per_socket == 0)
            holder = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
        ip_mreq request{};
        request.imr_multiaddr.s_addr = htonl(0xef010203u + n);
        request.imr_interface.s_addr = htonl(0x0a090002);
        CHECK_OK(setsockopt(holder, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request));
    }
    const timeval timeout = {10, 0};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
    let_the_filter_settle();
    printf("joined\n");
    int received = 0;
    char got[64];
    while (recvfrom(s, got, sizeof got, 0, nullptr, nullptr) >= 0)
        received++;
    printf("received %d\n", received);
}

} // namespace

TEST(joined) { join_and_count(3); }

// Every IPv4 group at once: the unspecified address stands for the whole range, which no filter but
// all-multicast can hold. The range stays after the program; the adapter is the first USB one found.
TEST(range)
{
    static constexpr const char* adapters[] = {"aue0", "axe0",  "axen0", "cdce0", "cue0",    "kue0",  "mos0",
                                               "mue0", "udav0", "ure0",  "url0",  "urndis0", "usmsc0"};
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    for (const char* name : adapters) {
        ifreq request{};
        strlcpy(request.ifr_name, name, sizeof request.ifr_name);
        if (ioctl(s, SIOCGIFFLAGS, &request) != 0)
            continue;
        const sockaddr_in any = inet(INADDR_ANY);
        memcpy(&request.ifr_ifru.ifru_addr, &any, sizeof any);
        CHECK_OK(ioctl(s, SIOCADDMULTI, &request));
        let_the_filter_settle();
        printf("range on %s\n", name);
        return;
    }
    CHECK(false);
}

// Thirty groups, which with the interface's own three fill an exact filter of 32 entries and one more.
TEST(joined_thirty) { join_and_count(30); }

// Link-level groups on kue0, one more than a single request of the adapter's list can carry: its length has
// 16 bits, six bytes a group.
TEST(beyond_one_list_request)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    ifreq request{};
    strlcpy(request.ifr_name, "kue0", sizeof request.ifr_name);
    constexpr uint32_t count = UINT16_MAX / 6 + 1;
    for (uint32_t n = 0; n < count; n++) {
        sockaddr group{};
        group.sa_len = sizeof group;
        group.sa_family = AF_UNSPEC;
        const uint8_t address[] = {0x03, 0, 0, 0, uint8_t(n >> 8), uint8_t(n)};
        memcpy(group.sa_data, address, sizeof address);
        request.ifr_ifru.ifru_addr = group;
        CHECK_OK(ioctl(s, SIOCADDMULTI, &request));
    }
    let_the_filter_settle();
    printf("joined\n");
}
