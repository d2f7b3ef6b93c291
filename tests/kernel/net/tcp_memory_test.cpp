// TCP's sender when mbufs run out under it: what it could not send must come back by the retransmission
// timer, and nothing else may arm that timer, whose firing takes the congestion window for a loss.
#include <utility>

#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp_var.h"
#include "pool_shortage.h"
#include "tcp_loopback.h"

namespace {

constexpr in_port_t PORT = 7032;

} // namespace

// An acknowledgment alone, with nothing in flight, is not retransmitted: a send that fails for memory leaves
// the retransmission timer off, and data behind a closed window has the persist timer. Data queued but
// refused memory is a loss the retransmission timer brings back.
KERNEL_TEST(a_send_refused_memory_arms_the_retransmission_only_for_what_occupies_sequence_space)
{
    socket *listener, *client, *server;
    CHECK(connect_over_loopback(PORT, &listener, &client, &server));
    bool idle_before = false, armed_for_ack = true, armed_for_data = false, probing_closed = false;
    {
        mutex_guard net(softnet_lock);
        tcpcb* tp = intotcpcb(static_cast<inpcb*>(client->pcb));
        idle_before = tp->snd_max == tp->snd_una && !tcp_timer_armed(tp, TCPT_REXMT) &&
                      !tcp_timer_armed(tp, TCPT_PERSIST);

        tp->t_flags |= TF_ACKNOW;
        {
            const pool_shortage shortage(mb_cache);
            CHECK_EQ(tcp_output(tp), 0);
        }
        armed_for_ack = tcp_timer_armed(tp, TCPT_REXMT);

        static const char data[] = "queued";
        mbuf* m = m_get(MB_DONTWAIT, MBT_DATA);
        CHECK(m != nullptr);
        memcpy(m->data, data, sizeof data);
        m->len = sizeof data;
        sbappendstream(&client->snd, m);
        const uint32_t window = std::exchange(tp->snd_wnd, 0);
        tp->t_flags |= TF_ACKNOW;
        {
            const pool_shortage shortage(mb_cache);
            CHECK_EQ(tcp_output(tp), 0);
        }
        probing_closed = tcp_timer_armed(tp, TCPT_PERSIST) && !tcp_timer_armed(tp, TCPT_REXMT);

        tcp_timer_disarm(tp, TCPT_PERSIST);
        tp->snd_wnd = window;
        {
            const pool_shortage shortage(mb_cache);
            CHECK_EQ(tcp_output(tp), 0);
        }
        armed_for_data = tcp_timer_armed(tp, TCPT_REXMT);
    }
    CHECK_EQ(soclose(client), 0);
    CHECK_EQ(soclose(server), 0);
    CHECK_EQ(soclose(listener), 0);
    CHECK(idle_before);
    CHECK(!armed_for_ack);
    CHECK(probing_closed);
    CHECK(armed_for_data);
}
