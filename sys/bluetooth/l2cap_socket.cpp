// L2CAP sockets: sequenced packets over a channel. A sent packet stays in the send buffer until the link
// reports it complete, so the buffer's size bounds what is in flight.
#include "abi/errno.h"
#include "bluetooth/bt_socket.h"
#include "bluetooth/l2cap.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

struct l2cap_pcb {
    using pcb = l2cap_channel;
    static constexpr auto detach = l2cap_detach_pcb;
    static constexpr auto bind = l2cap_bind_pcb;
    static constexpr auto sockname = l2cap_sockaddr_pcb;
    static constexpr auto peername = l2cap_peeraddr_pcb;
    static constexpr auto connect = l2cap_connect_pcb;
    static constexpr auto listen = l2cap_listen_pcb;
    static constexpr auto disconnect = l2cap_disconnect_pcb;
    static constexpr auto getopt = l2cap_getopt;
    static constexpr auto setopt = l2cap_setopt;
    static constexpr int level = BTPROTO_L2CAP;
};
using l2cap_socket = bt_socket_requests<l2cap_pcb>;

l2cap_channel* chan_of(socket* so) { return l2cap_socket::pcb_of(so); }

void l2cap_linkmode_changed(void* upper, int mode)
{
    auto* so = static_cast<socket*>(upper);
    l2cap_channel* chan = chan_of(so);
    if (chan && (chan->link_mode & mode) != chan->link_mode)
        (void)l2cap_disconnect_pcb(chan, 0);
}

// A peer that keeps sending into a full buffer is told about once a second, not for every packet.
constinit timeval last_drop_message = {};
constexpr timeval DROP_MESSAGE_INTERVAL = {.tv_sec = 1, .tv_usec = 0};

void l2cap_input(void* upper, mbuf* m)
{
    auto* so = static_cast<socket*>(upper);
    if (size_t(m->pkthdr.len) > sbspace(&so->rcv)) {
        if (ratecheck(&last_drop_message, &DROP_MESSAGE_INTERVAL))
            printf("%s: packet (%d bytes) dropped (socket buffer full)\n", "l2cap_input", m->pkthdr.len);
        m_freem(m);
        return;
    }
    sbappendrecord(&so->rcv, m);
    sorwakeup(so);
}

constexpr bt_upper_ops l2cap_proto = {
    .connecting = bt_socket_connecting,
    .connected = bt_socket_connected,
    .disconnected = bt_socket_disconnected,
    .newconn = bt_socket_newconn,
    .complete = bt_socket_complete_records,
    .linkmode = l2cap_linkmode_changed,
    .input = l2cap_input,
};

int l2cap_attach_wrapper(socket* so, int)
{
    bt_socket_lock(so);
    TRY(soreserve(so, size_t(l2cap_sendspace), size_t(l2cap_recvspace)));
    l2cap_channel* chan;
    TRY(l2cap_attach_pcb(&chan, &l2cap_proto, so));
    so->pcb = chan;
    return 0;
}

int l2cap_send_wrapper(socket* so, mbuf* data, const sockaddr*, mbuf* control, lwp*)
{
    mbuf_chain m(data);
    m_freem(control);
    l2cap_channel* chan = chan_of(so);
    if (!chan)
        return EINVAL;
    if (!m || m->pkthdr.len == 0)
        return 0;
    if (m->pkthdr.len > chan->out_mtu)
        return EMSGSIZE;
    mbuf* copy = m_copypacket(m, MB_DONTWAIT);
    if (!copy)
        return ENOMEM;
    // The packet itself waits in the send buffer for its completion; one the channel refused will never
    // complete, and is not kept.
    TRY(l2cap_send_pcb(chan, copy));
    sbappendrecord(&so->snd, m.release());
    return 0;
}

int l2cap_ioctl_wrapper(socket*, ioctl_word, void*, ifnet*) { return EPASSON; }

} // namespace

extern const usrreqs l2cap_usrreqs = {
    .attach = l2cap_attach_wrapper,
    .detach = l2cap_socket::detach,
    .accept = l2cap_socket::accept,
    .connect = l2cap_socket::connect,
    .connect2 = l2cap_socket::connect2,
    .bind = l2cap_socket::bind,
    .listen = l2cap_socket::listen,
    .disconnect = l2cap_socket::disconnect,
    .shutdown = l2cap_socket::shutdown,
    .abort = l2cap_socket::abort,
    .ioctl = l2cap_ioctl_wrapper,
    .stat = l2cap_socket::stat,
    .peeraddr = l2cap_socket::peeraddr,
    .sockaddr = l2cap_socket::sockname,
    .send = l2cap_send_wrapper,
};

int l2cap_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    return l2cap_socket::ctloutput(op, so, option);
}
