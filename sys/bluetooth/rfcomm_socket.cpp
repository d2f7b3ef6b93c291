// RFCOMM sockets: a byte stream over one DLC. Written bytes stay in the send buffer until the session
// reports the frames that carried them complete; what the reader frees is granted to the peer as credits.
#include "abi/errno.h"
#include "bluetooth/bt_socket.h"
#include "bluetooth/rfcomm.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"

namespace {

struct rfcomm_pcb {
    using pcb = rfcomm_dlc;
    static constexpr auto detach = rfcomm_detach_pcb;
    static constexpr auto bind = rfcomm_bind_pcb;
    static constexpr auto sockname = rfcomm_sockaddr_pcb;
    static constexpr auto peername = rfcomm_peeraddr_pcb;
    static constexpr auto connect = rfcomm_connect_pcb;
    static constexpr auto listen = rfcomm_listen_pcb;
    static constexpr auto disconnect = rfcomm_disconnect_pcb;
    static constexpr auto getopt = rfcomm_getopt;
    static constexpr auto setopt = rfcomm_setopt;
    static constexpr int level = BTPROTO_RFCOMM;
};
using rfcomm_socket = bt_socket_requests<rfcomm_pcb>;

rfcomm_dlc* dlc_of(socket* so) { return rfcomm_socket::pcb_of(so); }

void rfcomm_connecting(void*) {}

void rfcomm_complete(void* upper, int length)
{
    auto* so = static_cast<socket*>(upper);
    sbdrop(&so->snd, size_t(length));
    sowwakeup(so);
}

void rfcomm_linkmode(void* upper, int mode)
{
    auto* so = static_cast<socket*>(upper);
    rfcomm_dlc* dlc = dlc_of(so);
    if (!dlc)
        return;
    scoped_sockopt option(BTPROTO_RFCOMM, RFCOMM_OPT_LINKMODE, sizeof(int));
    if (rfcomm_getopt(dlc, &option) != 0)
        return;
    int wanted = 0;
    if (sockopt_getint(&option, &wanted) != 0)
        return;
    if ((wanted & mode) != wanted)
        (void)rfcomm_disconnect_pcb(dlc, 0);
}

// A peer that keeps sending into a full buffer is told about once a second, not for every frame.
constinit timeval last_drop_message = {};
constexpr timeval DROP_MESSAGE_INTERVAL = {.tv_sec = 1, .tv_usec = 0};

// Frames arrive in an mbuf each, with more storage than bytes. Copied into a cluster that the frames after
// it are compressed into, they take about the storage of their bytes, so that the buffer's storage limit
// cannot refuse what the credits granted for its byte room let the peer send.
mbuf* compact(const socket_buffer* sb, mbuf* m)
{
    const int length = m->pkthdr.len;
    if (length > MCLBYTES / 4 ||
        (sb->tail && !mbuf_is_readonly(sb->tail) && mbuf_trailingspace(sb->tail) >= length))
        return m;
    mbuf* cluster = m_getcl(MB_DONTWAIT, MBT_DATA, MF_PKTHDR);
    if (!cluster)
        return m;
    m_copydata(m, 0, length, cluster->data);
    cluster->len = cluster->pkthdr.len = length;
    m_freem(m);
    return cluster;
}

void rfcomm_input(void* upper, mbuf* m)
{
    auto* so = static_cast<socket*>(upper);
    m = compact(&so->rcv, m);
    if (size_t(m->pkthdr.len) > sbspace(&so->rcv)) {
        if (ratecheck(&last_drop_message, &DROP_MESSAGE_INTERVAL))
            printf("%s: %d bytes dropped (socket buffer full)\n", "rfcomm_input", m->pkthdr.len);
        m_freem(m);
        return;
    }
    sbappendstream(&so->rcv, m);
    sorwakeup(so);
}

constexpr bt_upper_ops rfcomm_proto = {
    .connecting = rfcomm_connecting,
    .connected = bt_socket_connected,
    .disconnected = bt_socket_disconnected,
    .newconn = bt_socket_newconn,
    .complete = rfcomm_complete,
    .linkmode = rfcomm_linkmode,
    .input = rfcomm_input,
};

int rfcomm_attach_wrapper(socket* so, int)
{
    bt_socket_lock(so);
    TRY(soreserve(so, size_t(rfcomm_sendspace), size_t(rfcomm_recvspace)));
    rfcomm_dlc* dlc;
    TRY(rfcomm_attach_pcb(&dlc, &rfcomm_proto, so));
    if (const int error = rfcomm_rcvd_pcb(dlc, sbspace(&so->rcv))) {
        rfcomm_detach_pcb(&dlc);
        return error;
    }
    so->pcb = dlc;
    return 0;
}

int rfcomm_ioctl_wrapper(socket*, ioctl_word, void*, ifnet*) { return EPASSON; }
int rfcomm_rcvd_wrapper(socket* so, int, lwp*)
{
    rfcomm_dlc* dlc = dlc_of(so);
    if (!dlc)
        return EINVAL;
    return rfcomm_rcvd_pcb(dlc, sbspace(&so->rcv));
}

int rfcomm_recvoob_wrapper(socket*, mbuf*, int) { return EOPNOTSUPP; }

int rfcomm_send_wrapper(socket* so, mbuf* data, const sockaddr*, mbuf* control, lwp*)
{
    mbuf_chain m(data);
    m_freem(control);
    rfcomm_dlc* dlc = dlc_of(so);
    if (!dlc)
        return EINVAL;
    if (!m)
        return 0;
    mbuf* copy = m_copypacket(m, MB_DONTWAIT);
    if (!copy)
        return ENOMEM;
    // The bytes themselves wait in the send buffer until the frames that carry them complete.
    sbappendstream(&so->snd, m.release());
    return rfcomm_send_pcb(dlc, copy);
}

int rfcomm_sendoob_wrapper(socket*, mbuf* data, mbuf* control)
{
    m_freem(data);
    m_freem(control);
    return EOPNOTSUPP;
}

int rfcomm_purgeif_wrapper(socket*, ifnet*) { return EOPNOTSUPP; }

} // namespace

extern const usrreqs rfcomm_usrreqs = {
    .attach = rfcomm_attach_wrapper,
    .detach = rfcomm_socket::detach,
    .accept = rfcomm_socket::accept,
    .connect = rfcomm_socket::connect,
    .connect2 = rfcomm_socket::connect2,
    .bind = rfcomm_socket::bind,
    .listen = rfcomm_socket::listen,
    .disconnect = rfcomm_socket::disconnect,
    .shutdown = rfcomm_socket::shutdown,
    .abort = rfcomm_socket::abort,
    .ioctl = rfcomm_ioctl_wrapper,
    .stat = rfcomm_socket::stat,
    .peeraddr = rfcomm_socket::peeraddr,
    .sockaddr = rfcomm_socket::sockname,
    .rcvd = rfcomm_rcvd_wrapper,
    .recvoob = rfcomm_recvoob_wrapper,
    .send = rfcomm_send_wrapper,
    .sendoob = rfcomm_sendoob_wrapper,
    .purgeif = rfcomm_purgeif_wrapper,
};

int rfcomm_ctloutput(sockopt_op op, socket* so, sockopt* option)
{
    return rfcomm_socket::ctloutput(op, so, option);
}
