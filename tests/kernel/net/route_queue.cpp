// Stand-ins that system tests start: they change the running system for the programs that follow.
//
// Fills the routing socket's queue while its soft interrupt cannot run: the message after the 256th is
// dropped, with one line on the console. A system test counts the lines.
#include "compat/compat.h"
#include "kern/proc/lwp.h"
#include "kern/sync/mutex.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "net/rtsock.h"
#include "route_fixture.h"

KERNEL_TEST(routing_queue_drops_past_its_limit)
{
    socket* listener = nullptr;
    CHECK_EQ(socreate(AF_ROUTE, &listener, SOCK_RAW, 0, curlwp, nullptr), 0);
    const uint64_t drops = route_native.queue_drops;
    {
        mutex_guard held(*softnet_lock);
        for (int i = 0; i <= ROUTE_QUEUE_LIMIT; i++)
            rt_ifannouncemsg(route_test_ifp(), IFAN_ARRIVAL);
        CHECK_EQ(route_native.queue_length, ROUTE_QUEUE_LIMIT);
    }
    CHECK_EQ(route_native.queue_drops - drops, 1);
    (void)kpause("rtqueue", false, hz / 4, nullptr);
    CHECK_EQ(route_native.queue_length, 0);
    CHECK_EQ(soclose(listener), 0);
}

// Leaves a network and a host route in the table for the debugger's listing.
KERNEL_TEST(routes_for_the_debugger)
{
    mutex_guard held(*softnet_lock);
    CHECK_EQ(route_test_add(0x0a010000, 16), 0);
    CHECK_EQ(route_test_add(0x0a010203, 33), 0);
}

// Lets programs add routes of the test family through lo0.
KERNEL_TEST(route_family_on_loopback) { route_test_attach_to_loopback(); }

// Announces the test address as new, for a program listening on the routing socket.
KERNEL_TEST(announce_test_address)
{
    route_test_attach_to_loopback();
    mutex_guard held(*softnet_lock);
    rt_addrmsg(RTM_ADD, route_test_ifa());
}

// Takes the address messages of release 7.0 away, as unloading their module does, and gives them back.
KERNEL_TEST(without_old_address_messages) { CHECK_EQ(rtsock_70_fini(), 0); }
KERNEL_TEST(with_old_address_messages) { CHECK_EQ(rtsock_70_init(), 0); }
