// L2CAP sockets: sequenced packets over a channel. A sent packet stays in the send buffer until the link
// reports it complete, so the buffer's size bounds what is in flight.
#include "abi/errno.h"
#include "bluetooth/l2cap.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

l2cap_channel* chan_of(socket* so) { return static_cast<l2cap_channel*>(so->pcb); }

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

void l2cap_detach_wrapper(socket* so)
{
    auto* chan = chan_of(so);
    l2cap_detach_pcb(&chan);
    so->pcb = nullptr;
}

int l2cap_accept_wrapper(socket* so, sockaddr_buffer* peer)
{
    l2cap_channel* chan = chan_of(so);
    if (!chan)
        return EINVAL;
    l2cap_peeraddr_pcb(chan, reinterpret_cast<bt_sockaddr*>(peer));
    return 0;
}

int l2cap_connect_wrapper(socket* so, const sockaddr* to, lwp*)
{
    l2cap_channel* chan = chan_of(so);
    if (!chan)
        return EINVAL;
    const bt_sockaddr* sbt;
    TRY(bt_sockaddr_check(to, &sbt));
    soisconnecting(so);
    return l2cap_connect_pcb(chan, sbt);
}

int l2cap_connect2_wrapper(socket* so, socket*) { return chan_of(so) ? EOPNOTSUPP : EINVAL; }

int l2cap_bind_wrapper(socket* so, const sockaddr* name, lwp*)
{
    l2cap_channel* chan = chan_of(so);
    if (!chan)
        return EINVAL;
    const bt_sockaddr* sbt;
    TRY(bt_sockaddr_check(name, &sbt));
    return l2cap_bind_pcb(chan, sbt);
}

int l2cap_listen_wrapper(socket* so, lwp*)
{
    l2cap_channel* chan = chan_of(so);
    return chan ? l2cap_listen_pcb(chan) : EINVAL;
}

int l2cap_disconnect_wrapper(socket* so)
{
    l2cap_channel* chan = chan_of(so);
    if (!chan)
        return EINVAL;
    soisdisconnecting(so);
    return l2cap_disconnect_pcb(chan, so->linger);
}

int l2cap_shutdown_wrapper(socket* so)
{
    socantsendmore(so);
    return 0;
}

int l2cap_abort_wrapper(socket* so)
{
    l2cap_channel* chan = chan_of(so);
    if (!chan)
        return EINVAL;
    (void)l2cap_disconnect_pcb(chan, 0);
    soisdisconnected(so);
    l2cap_detach_wrapper(so);
    return 0;
}

int l2cap_peeraddr_wrapper(socket* so, sockaddr_buffer* peer)
{
    l2cap_channel* chan = chan_of(so);
    if (!chan)
        return EINVAL;
    l2cap_peeraddr_pcb(chan, reinterpret_cast<bt_sockaddr*>(peer));
    return 0;
}

int l2cap_sockaddr_wrapper(socket* so, sockaddr_buffer* name)
{
    l2cap_channel* chan = chan_of(so);
    if (!chan)
        return EINVAL;
    l2cap_sockaddr_pcb(chan, reinterpret_cast<bt_sockaddr*>(name));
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
    // The packet itself waits in the send buffer for its completion.
    sbappendrecord(&so->snd, m.release());
    return l2cap_send_pcb(chan, copy);
}

int l2cap_stat_wrapper(socket*, struct stat*) { return 0; }
int l2cap_ioctl_wrapper(socket*, ioctl_word, void*, ifnet*) { return EPASSON; }

} // namespace

extern const usrreqs l2cap_usrreqs = {
    .attach = l2cap_attach_wrapper,
    .detach = l2cap_detach_wrapper,
    .accept = l2cap_accept_wrapper,
    .connect = l2cap_connect_wrapper,
    .connect2 = l2cap_connect2_wrapper,
    .bind = l2cap_bind_wrapper,
    .listen = l2cap_listen_wrapper,
    .disconnect = l2cap_disconnect_wrapper,
    .shutdown = l2cap_shutdown_wrapper,
    .abort = l2cap_abort_wrapper,
    .ioctl = l2cap_ioctl_wrapper,
    .stat = l2cap_stat_wrapper,
    .peeraddr = l2cap_peeraddr_wrapper,
    .sockaddr = l2cap_sockaddr_wrapper,
    .send = l2cap_send_wrapper,
};

int l2cap_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    l2cap_channel* chan = chan_of(so);
    if (!chan)
        return EINVAL;
    if (option->level != BTPROTO_L2CAP)
        return ENOPROTOOPT;
    if (op == PRCO_GETOPT)
        return l2cap_getopt(chan, option);
    if (op == PRCO_SETOPT)
        return l2cap_setopt(chan, option);
    return ENOPROTOOPT;
}
