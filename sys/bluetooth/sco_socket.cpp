// SCO sockets: sequenced packets of exactly the link's packet size. A sent packet stays in the send buffer
// until the controller hands it back, so a transport that never sends fills the buffer and then blocks.
#include "abi/errno.h"
#include "bluetooth/sco.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"

namespace {

sco_conn* conn_of(socket* so) { return static_cast<sco_conn*>(so->pcb); }

void sco_linkmode(void*, int) {}

// Old sound gives way to new. A packet larger than the whole buffer can never fit, and is dropped.
void sco_input(void* upper, mbuf* m)
{
    auto* so = static_cast<socket*>(upper);
    if (size_t(m->pkthdr.len) > so->rcv.hiwat) {
        m_freem(m);
        return;
    }
    while (sbspace(&so->rcv) < size_t(m->pkthdr.len) && so->rcv.first)
        sbdroprecord(&so->rcv);
    sbappendrecord(&so->rcv, m);
    sorwakeup(so);
}

constexpr bt_upper_ops sco_proto = {
    .connecting = bt_socket_connecting,
    .connected = bt_socket_connected,
    .disconnected = bt_socket_disconnected,
    .newconn = bt_socket_newconn,
    .complete = bt_socket_complete_records,
    .linkmode = sco_linkmode,
    .input = sco_input,
};

int sco_attach_wrapper(socket* so, int)
{
    bt_socket_lock(so);
    TRY(soreserve(so, size_t(sco_sendspace), size_t(sco_recvspace)));
    sco_conn* conn;
    TRY(sco_attach_pcb(&conn, &sco_proto, so));
    so->pcb = conn;
    return 0;
}

void sco_detach_wrapper(socket* so)
{
    auto* conn = conn_of(so);
    sco_detach_pcb(&conn);
    so->pcb = nullptr;
}

int sco_accept_wrapper(socket* so, sockaddr_buffer* peer)
{
    sco_conn* conn = conn_of(so);
    if (!conn)
        return EINVAL;
    sco_peeraddr_pcb(conn, reinterpret_cast<bt_sockaddr*>(peer));
    return 0;
}

int sco_connect_wrapper(socket* so, const sockaddr* to, lwp*)
{
    sco_conn* conn = conn_of(so);
    if (!conn)
        return EINVAL;
    const bt_sockaddr* sbt;
    TRY(bt_sockaddr_check(to, &sbt));
    soisconnecting(so);
    return sco_connect_pcb(conn, sbt);
}

int sco_connect2_wrapper(socket* so, socket*) { return conn_of(so) ? EOPNOTSUPP : EINVAL; }

int sco_bind_wrapper(socket* so, const sockaddr* name, lwp*)
{
    sco_conn* conn = conn_of(so);
    if (!conn)
        return EINVAL;
    const bt_sockaddr* sbt;
    TRY(bt_sockaddr_check(name, &sbt));
    return sco_bind_pcb(conn, sbt);
}

int sco_listen_wrapper(socket* so, lwp*)
{
    sco_conn* conn = conn_of(so);
    return conn ? sco_listen_pcb(conn) : EINVAL;
}

int sco_disconnect_wrapper(socket* so)
{
    sco_conn* conn = conn_of(so);
    if (!conn)
        return EINVAL;
    soisdisconnecting(so);
    return sco_disconnect_pcb(conn, so->linger);
}

int sco_shutdown_wrapper(socket* so)
{
    socantsendmore(so);
    return 0;
}

int sco_abort_wrapper(socket* so)
{
    sco_conn* conn = conn_of(so);
    if (!conn)
        return EINVAL;
    (void)sco_disconnect_pcb(conn, 0);
    soisdisconnected(so);
    sco_detach_wrapper(so);
    return 0;
}

int sco_peeraddr_wrapper(socket* so, sockaddr_buffer* peer)
{
    sco_conn* conn = conn_of(so);
    if (!conn)
        return EINVAL;
    sco_peeraddr_pcb(conn, reinterpret_cast<bt_sockaddr*>(peer));
    return 0;
}

int sco_sockaddr_wrapper(socket* so, sockaddr_buffer* name)
{
    sco_conn* conn = conn_of(so);
    if (!conn)
        return EINVAL;
    sco_sockaddr_pcb(conn, reinterpret_cast<bt_sockaddr*>(name));
    return 0;
}

int sco_send_wrapper(socket* so, mbuf* data, const sockaddr*, mbuf* control, lwp*)
{
    mbuf_chain m(data);
    m_freem(control);
    sco_conn* conn = conn_of(so);
    if (!conn)
        return EINVAL;
    if (!m || m->pkthdr.len == 0)
        return 0;
    if (m->pkthdr.len > conn->mtu)
        return EMSGSIZE;
    mbuf* copy = m_copypacket(m, MB_DONTWAIT);
    if (!copy)
        return ENOMEM;
    TRY(sco_send_pcb(conn, copy));
    // The packet itself waits in the send buffer until the controller hands it back.
    sbappendrecord(&so->snd, m.release());
    return 0;
}

int sco_stat_wrapper(socket*, struct stat*) { return 0; }
int sco_ioctl_wrapper(socket*, ioctl_word, void*, ifnet*) { return EOPNOTSUPP; }

} // namespace

extern const usrreqs sco_usrreqs = {
    .attach = sco_attach_wrapper,
    .detach = sco_detach_wrapper,
    .accept = sco_accept_wrapper,
    .connect = sco_connect_wrapper,
    .connect2 = sco_connect2_wrapper,
    .bind = sco_bind_wrapper,
    .listen = sco_listen_wrapper,
    .disconnect = sco_disconnect_wrapper,
    .shutdown = sco_shutdown_wrapper,
    .abort = sco_abort_wrapper,
    .ioctl = sco_ioctl_wrapper,
    .stat = sco_stat_wrapper,
    .peeraddr = sco_peeraddr_wrapper,
    .sockaddr = sco_sockaddr_wrapper,
    .send = sco_send_wrapper,
};

int sco_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    sco_conn* conn = conn_of(so);
    if (!conn)
        return EINVAL;
    if (option->level != BTPROTO_SCO)
        return ENOPROTOOPT;
    if (op == PRCO_GETOPT)
        return sco_getopt(conn, option);
    if (op == PRCO_SETOPT)
        return sco_setopt(conn, option);
    return ENOPROTOOPT;
}
