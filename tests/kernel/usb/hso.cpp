// The 3G modem's network port refuses what it cannot carry; the system test runs these with a modem
// attached and its interface given an IPv4 address.
#include "abi/errno.h"
#include "abi/in.h"
#include "abi/in6.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "net/if.h"

// A 40-byte IPv6 header with no payload, handed to the interface's output as the IPv6 layer would.
static int output_ipv6(ifnet* ifp)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 40;
    m->data[0] = 0x60;
    sockaddr_in6 destination = {};
    destination.sin6_len = sizeof destination;
    destination.sin6_family = AF_INET6;
    return ifp->if_output(ifp, m, reinterpret_cast<const sockaddr*>(&destination), nullptr);
}

KERNEL_TEST(hso_network_refuses_ipv6_output)
{
    psref ref;
    ifnet* ifp = if_get("uhso0", &ref);
    CHECK(ifp != nullptr);
    const uint64_t sent = if_stat_sum(ifp, if_opackets);
    const int error = output_ipv6(ifp);
    const uint16_t flags = ifp->if_flags;
    const uint64_t after = if_stat_sum(ifp, if_opackets);
    if_put(ifp, &ref);
    CHECK(flags & IFF_RUNNING);
    CHECK_EQ(error, EAFNOSUPPORT);
    CHECK_EQ(after, sent);
}

// Once down, nothing goes out, IPv4 included.
KERNEL_TEST(hso_network_refuses_output_when_down)
{
    psref ref;
    ifnet* ifp = if_get("uhso0", &ref);
    CHECK(ifp != nullptr);
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 20;
    m->data[0] = 0x45;
    sockaddr_in destination = {};
    destination.sin_len = sizeof destination;
    destination.sin_family = AF_INET;
    const uint16_t flags = ifp->if_flags;
    const int error = ifp->if_output(ifp, m, reinterpret_cast<const sockaddr*>(&destination), nullptr);
    if_put(ifp, &ref);
    CHECK(!(flags & IFF_RUNNING));
    CHECK_EQ(error, EIO);
}
