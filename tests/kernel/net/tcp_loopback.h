// TCP connections over the loopback interface for the tests.
#pragma once

#include "abi/if.h"
#include "abi/in.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "inet_test_address.h"
#include "kern/proc/lwp.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "net/if.h"

// lo0 with 127.0.0.1/8 and up, as the system's start-up leaves it; the tests' kernel starts none.
inline void loopback_up()
{
    socket* so = nullptr;
    CHECK_EQ(socreate(AF_INET, &so, SOCK_DGRAM, 0, curlwp, nullptr), 0);
    ifaliasreq request{};
    strlcpy(request.ifra_name, "lo0", IFNAMSIZ);
    const sockaddr_in address = inet_address(INADDR_LOOPBACK), mask = inet_address(IN_CLASSA_NET);
    memcpy(&request.ifra_addr, &address, sizeof address);
    memcpy(&request.ifra_mask, &mask, sizeof mask);
    const int error = ifioctl(so, SIOCAIFADDR, &request, curlwp);
    CHECK_EQ(soclose(so), 0);
    CHECK_EQ(error, 0);
}

// A connection over the loopback: *client connected, *server accepted from *listener.
inline void connect_pair(in_port_t port, socket** listener, socket** client, socket** server)
{
    const sockaddr_in address = inet_address(INADDR_LOOPBACK, port);
    CHECK_EQ(socreate(AF_INET, listener, SOCK_STREAM, 0, curlwp, nullptr), 0);
    CHECK_EQ(sobind(*listener, reinterpret_cast<const sockaddr*>(&address), curlwp), 0);
    CHECK_EQ(solisten(*listener, 1, curlwp), 0);
    CHECK_EQ(socreate(AF_INET, client, SOCK_STREAM, 0, curlwp, nullptr), 0);
    {
        socket_guard held(*client);
        CHECK_EQ(soconnect(*client, reinterpret_cast<const sockaddr*>(&address), curlwp), 0);
        while (((*client)->state & SS_ISCONNECTING) && !(*client)->error)
            (void)sowait(*client, false, hz);
        CHECK((*client)->state & SS_ISCONNECTED);
    }
    socket_guard held(*listener);
    while ((*listener)->queues[SOQ_COMPLETE].empty())
        (void)sowait(*listener, false, hz);
    *server = (*listener)->queues[SOQ_COMPLETE].first();
    CHECK(soqremque(*server, SOQ_COMPLETE));
    sockaddr_buffer peer;
    CHECK_EQ(soaccept(*server, &peer), 0);
}

// The opening of a test on one connection: lo0 up, then connect_pair(). False unless *server was accepted.
[[nodiscard]] inline bool connect_over_loopback(in_port_t port, socket** listener, socket** client,
                                                socket** server)
{
    *listener = *client = *server = nullptr;
    loopback_up();
    connect_pair(port, listener, client, server);
    return *server != nullptr;
}
