// SCO sockets: sequenced packets of exactly the link's packet size. A sent packet stays in the send buffer
// until the controller hands it back, so a transport that never sends fills the buffer and then blocks.
#include "abi/errno.h"
#include "bluetooth/bt_socket.h"
#include "bluetooth/sco.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"

namespace {

struct sco_pcb {
    using pcb = sco_conn;
    static constexpr auto detach = sco_detach_pcb;
    static constexpr auto bind = sco_bind_pcb;
    static constexpr auto sockname = sco_sockaddr_pcb;
    static constexpr auto peername = sco_peeraddr_pcb;
    static constexpr auto connect = sco_connect_pcb;
    static constexpr auto listen = sco_listen_pcb;
    static constexpr auto disconnect = sco_disconnect_pcb;
    static constexpr auto getopt = sco_getopt;
    static constexpr auto setopt = sco_setopt;
    static constexpr int level = BTPROTO_SCO;
};
using sco_socket = bt_socket_requests<sco_pcb>;

sco_conn* conn_of(socket* so) { return sco_socket::pcb_of(so); }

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

int sco_ioctl_wrapper(socket*, ioctl_word, void*, ifnet*) { return EOPNOTSUPP; }

} // namespace

extern const usrreqs sco_usrreqs = {
    .attach = sco_attach_wrapper,
    .detach = sco_socket::detach,
    .accept = sco_socket::accept,
    .connect = sco_socket::connect,
    .connect2 = sco_socket::connect2,
    .bind = sco_socket::bind,
    .listen = sco_socket::listen,
    .disconnect = sco_socket::disconnect,
    .shutdown = sco_socket::shutdown,
    .abort = sco_socket::abort,
    .ioctl = sco_ioctl_wrapper,
    .stat = sco_socket::stat,
    .peeraddr = sco_socket::peeraddr,
    .sockaddr = sco_socket::sockname,
    .send = sco_send_wrapper,
};

int sco_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    return sco_socket::ctloutput(op, so, option);
}
