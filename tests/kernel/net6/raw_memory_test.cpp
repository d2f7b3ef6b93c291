// Raw IPv6 sockets when memory is short.
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/socket.h"
#include "kern/proc/lwp.h"
#include "socket/softnet_wait.h"

// The ICMPv6 filter every raw socket gets is not waited for under softnet_lock.
KERNEL_TEST(a_raw_inet6_socket_waits_for_its_filter_without_softnet_lock)
{
    socket* so;
    CHECK_EQ(socreate(AF_INET6, &so, SOCK_RAW, IPPROTO_ICMPV6, curlwp, nullptr), 0); // warms the caches
    soclose(so);
    int error = -1;
    bool waited = false;
    run_without_softnet_lock_when_short(
        sizeof(icmp6_filter),
        [&] {
            socket* made;
            error = socreate(AF_INET6, &made, SOCK_RAW, IPPROTO_ICMPV6, curlwp, nullptr);
            if (error == 0)
                soclose(made);
        },
        &waited);
    CHECK(waited);
    CHECK_EQ(error, 0);
}
