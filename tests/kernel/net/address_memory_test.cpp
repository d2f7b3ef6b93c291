// Interface address requests when memory is short.
#include "abi/if.h"
#include "abi/in.h"
#include "abi/sockio.h"
#include "inet_test_address.h"
#include "kern/proc/lwp.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if_ether.h"
#include "netinet/in_var.h"
#include "socket/softnet_wait.h"
#include "stand_in_ether.h"

static constexpr uint8_t OUR_ADDRESS[ETHER_ADDR_LEN] = {0x08, 0x00, 0x2b, 0x5e, 0x00, 0x02};

static int running_init(ifnet* ifp)
{
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

// A new IPv4 address's record is not waited for under softnet_lock, whether it comes by SIOCAIFADDR or by
// SIOCSIFADDR on an interface without one.
KERNEL_TEST(a_new_inet_address_waits_for_its_record_without_softnet_lock)
{
    for (const ioctl_word command : {SIOCAIFADDR, SIOCSIFADDR}) {
        auto* ec = kmem_new<ether_common>();
        stand_in_attach(ec, "short", OUR_ADDRESS, stand_in_idle_entries(running_init));
        ifnet* ifp = &ec->ec_if;
        socket* so;
        CHECK_EQ(socreate(AF_INET, &so, SOCK_DGRAM, 0, curlwp, nullptr), 0);
        ifaliasreq request{};
        strlcpy(request.ifra_name, ifp->if_xname, IFNAMSIZ);
        const sockaddr_in address = inet_address(0xc0000264),
                          mask = inet_address(0xffffff00); // 192.0.2.100/24
        memcpy(&request.ifra_addr, &address, sizeof address);
        // SIOCSIFADDR carries no mask, so ifra_mask stays zero for it.
        if (command == SIOCAIFADDR)
            memcpy(&request.ifra_mask, &mask, sizeof mask);
        // Starts as a value other than 0, so a request that never ran cannot pass as a success.
        int error = -1;
        bool waited = false;
        run_without_softnet_lock_when_short(
            sizeof(in_ifaddr), [&] { error = ifioctl(so, command, &request, curlwp); }, &waited);
        // Without this the test would also pass if the allocation had never been short.
        CHECK(waited);
        CHECK_EQ(error, 0);
        CHECK_EQ(ifioctl(so, SIOCDIFADDR, &request, curlwp), 0);
        CHECK_EQ(soclose(so), 0);
        ether_ifdetach(ifp);
        if_detach(ifp);
        kmem_delete(ec);
    }
}
