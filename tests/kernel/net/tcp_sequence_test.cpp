// TCP over the loopback interface on connections whose sequence numbers have come a long way from where
// they started: what the sender takes for "our SYN is not yet acknowledged" must hold across the whole
// sequence space, not just the first 2 GiB of a connection.
#include "kern/fd/uio.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_var.h"
#include "tcp_loopback.h"

namespace {

constexpr in_port_t PORT = 7031;
constexpr size_t TRANSFER = 5000; // several segments and a short one at the end
constexpr int RECEIVE_TIMEOUT_SECONDS = 5;

uint8_t pattern(size_t at) { return uint8_t(at * 7 + at / 251); }

} // namespace

// The client's connection is given the history of one that has had 2 GiB and a little more acknowledged;
// what it sends then still arrives whole.
KERNEL_TEST(data_after_two_gibibytes_arrives_whole)
{
    socket *listener, *client, *server;
    CHECK(connect_over_loopback(PORT, &listener, &client, &server));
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
