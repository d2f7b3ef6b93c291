// TCP over the loopback interface on connections whose sequence numbers have come a long way from where
// they started: what the sender takes for "our SYN is not yet acknowledged" must hold across the whole
// sequence space, not just the first 2 GiB of a connection.
#include "abi/if.h"
#include "abi/in.h"
#include "abi/socket.h"
#include "abi/sockio.h"
#include "inet_test_address.h"
#include "kern/fd/uio.h"
#include "kern/proc/lwp.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_var.h"

namespace {

constexpr in_port_t PORT = 7031;
constexpr size_t TRANSFER = 5000; // several segments and a short one at the end
constexpr int RECEIVE_TIMEOUT_SECONDS = 5;

// lo0 with 127.0.0.1/8 and up, as the system's start-up leaves it; the tests' kernel starts none.
void loopback_up()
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
void connect_pair(socket** listener, socket** client, socket** server)
{
    const sockaddr_in address = inet_address(INADDR_LOOPBACK, PORT);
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

uint8_t pattern(size_t at) { return uint8_t(at * 7 + at / 251); }

} // namespace

// The client's connection is given the history of one that has had 2 GiB and a little more acknowledged;
// what it sends then still arrives whole.
KERNEL_TEST(data_after_two_gibibytes_arrives_whole)
{
    loopback_up();
    socket *listener = nullptr, *client = nullptr, *server = nullptr;
    connect_pair(&listener, &client, &server);
    CHECK(server != nullptr);
    {
        mutex_guard net(softnet_lock);
        tcpcb* tp = intotcpcb(static_cast<inpcb*>(client->pcb));
        constexpr uint32_t ACKNOWLEDGED = (1u << 31) + 1000;
        tp->iss = tp->snd_una - 1 - ACKNOWLEDGED;
    }

    static uint8_t sent[TRANSFER], received[TRANSFER];
    for (size_t i = 0; i < TRANSFER; i++)
        sent[i] = pattern(i);
    single_uio out(UIO_WRITE, sent, sizeof sent);
    CHECK_EQ(sosend(client, nullptr, &out, nullptr, nullptr, 0, curlwp), 0);

    {
        socket_guard held(server);
        server->rcv.timeout = RECEIVE_TIMEOUT_SECONDS * hz;
    }
    single_uio in(UIO_READ, received, sizeof received);
    int flags = MSG_WAITALL;
    const int error = soreceive(server, nullptr, &in, nullptr, nullptr, &flags);
    CHECK_EQ(soclose(client), 0);
    CHECK_EQ(soclose(server), 0);
    CHECK_EQ(soclose(listener), 0);
    CHECK_EQ(error, 0);
    CHECK_EQ(in.resid, 0u);
    CHECK(memcmp(sent, received, sizeof sent) == 0);
}
