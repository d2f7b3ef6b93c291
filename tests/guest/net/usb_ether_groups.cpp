// Multicast on a USB Ethernet adapter brought up at 10.9.0.2 by the test: one socket on port 5000 joins
// 239.1.2.3, 239.1.2.4 and 239.1.2.5, says "joined", and prints how many datagrams reach it within ten
// seconds of the last.
#include "abi/in.h"
#include "abi/socket.h"
#include "check.h"
#include "inet_support.h"
#include "lib/endian.h"

TEST(joined)
{
    const int s = CHECK_OK(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in here = inet(INADDR_ANY, 5000);
    CHECK_OK(bind(s, sa(here), sizeof here));
    for (uint32_t group : {0xef010203u, 0xef010204u, 0xef010205u}) {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = htonl(group);
        request.imr_interface.s_addr = htonl(0x0a090002);
        CHECK_OK(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request));
    }
    const timeval timeout = {10, 0};
    CHECK_OK(setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
    printf("joined\n");
    int count = 0;
    char got[64];
    while (recvfrom(s, got, sizeof got, 0, nullptr, nullptr) >= 0)
        count++;
    printf("received %d\n", count);
}
