// The Bluetooth protocol family and its tunables under net.bluetooth.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "bluetooth/hci.h"
#include "bluetooth/l2cap.h"
#include "bluetooth/rfcomm.h"
#include "bluetooth/sco.h"
#include "kern/socket/socket.h"
#include "kern/sysctl/sysctl.h"

extern const usrreqs hci_usrreqs, l2cap_usrreqs, rfcomm_usrreqs, sco_usrreqs;
int hci_ctloutput(sockopt_op op, socket* so, sockopt* option);
int l2cap_ctloutput(sockopt_op op, socket* so, sockopt* option);
int rfcomm_ctloutput(sockopt_op op, socket* so, sockopt* option);
int sco_ctloutput(sockopt_op op, socket* so, sockopt* option);

// Creates the one lock that Bluetooth sockets share. It must exist before the first call of
// bt_socket_lock().
static void bt_init() { bt_lock = mutex_obj_alloc(MUTEX_DEFAULT, IPL_NONE); }

// Gives a socket without a lock the shared one and returns with it held. The extra reference
// belongs to the socket, because the lock object is counted and must outlive each of its users. A
// socket that already has a lock is left alone: no reference is taken and nothing is entered.
void bt_socket_lock(socket* so)
{
    if (!so->lock) {
        mutex_obj_hold(bt_lock);
        so->lock = bt_lock;
        mutex_enter(bt_lock);
    }
}

// In these callbacks upper is the socket itself, handed back by the protocol as an untyped
// pointer; passing anything else would break the casts.
void bt_socket_connecting(void* upper) { soisconnecting(static_cast<socket*>(upper)); }
void bt_socket_connected(void* upper) { soisconnected(static_cast<socket*>(upper)); }

void bt_socket_disconnected(void* upper, int error)
{
    auto* so = static_cast<socket*>(upper);
    // The error is stored before the state changes, since the change wakes sleepers who then look
    // for the reason.
    so->error = error;
    soisdisconnected(so);
    // A connection that ends before it is complete would hold its place in the listener's queue for good:
    // accept() takes it, and its owner learns of the end as of any other.
    if (so->head && so->on_queue == SOQ_INCOMPLETE)
        soisready(so);
}

// Makes the socket for an incoming connection on the listener given as upper. The result is the
// new socket's protocol control block, not the socket; null means that no socket could be made,
// and the caller has to refuse the connection. Both addresses are ignored.
void* bt_socket_newconn(void* upper, const bt_sockaddr*, const bt_sockaddr*)
{
    // false marks the connection as not yet complete, so it waits in the listener's queue of
    // incomplete ones until bt_socket_connected() or bt_socket_disconnected() moves it on.
    socket* so = sonewconn(static_cast<socket*>(upper), false);
    if (!so)
        return nullptr;
    soisconnecting(so);
    return so->pcb;
}

// Drops records that the protocol has finished with from the front of the send buffer, then wakes
// writers waiting for room.
void bt_socket_complete_records(void* upper, int count)
{
    auto* so = static_cast<socket*>(upper);
    // An empty buffer ends the loop early: a count of 3 with two records queued drops both and
    // stops. A count of zero or less drops nothing.
    while (count-- > 0 && so->snd.first)
        sbdroprecord(&so->snd);
    sowwakeup(so);
}

// On success *out points into the caller's own address, with nothing copied, so it is valid as
// long as sa is. On failure *out is not written.
int bt_sockaddr_check(const sockaddr* sa, const bt_sockaddr** out)
{
    // The length is checked first, so that no field beyond the generic header is read from a
    // shorter address.
    if (sa->sa_len != sizeof(bt_sockaddr))
        return EINVAL;
    if (sa->sa_family != AF_BLUETOOTH)
        return EAFNOSUPPORT;
    *out = reinterpret_cast<const bt_sockaddr*>(sa);
    return 0;
}

static int hci_ctloutput_wrapper(sockopt_op op, socket* so, sockopt* option)
{
    return hci_ctloutput(op, so, option);
}

static int l2cap_ctloutput_wrapper(sockopt_op op, socket* so, sockopt* option)
{
    return l2cap_ctloutput(op, so, option);
}

static int rfcomm_ctloutput_wrapper(sockopt_op op, socket* so, sockopt* option)
{
    return rfcomm_ctloutput(op, so, option);
}

static int sco_ctloutput_wrapper(sockopt_op op, socket* so, sockopt* option)
{
    return sco_ctloutput(op, so, option);
}

// The table and the domain point at each other, so the domain is declared before it is defined.
extern domain btdomain;

// Type alone does not identify an entry: L2CAP and SCO are both SOCK_SEQPACKET and differ by
// protocol number. PRF_ATOMIC makes each send one record; RFCOMM lacks it because it carries a
// byte stream, and has PRF_WANTRCVD instead, to be told when the reader has taken data. HCI needs
// no connection, so its messages carry addresses.
static const protosw btsw[] = {
    {.type = SOCK_RAW,
     .domain = &btdomain,
     .protocol = BTPROTO_HCI,
     .flags = PRF_ATOMIC | PRF_ADDR,
     .ctloutput = hci_ctloutput_wrapper,
     .usrreqs = &hci_usrreqs,
     .init = hci_init},
    {.type = SOCK_SEQPACKET,
     .domain = &btdomain,
     .protocol = BTPROTO_L2CAP,
     .flags = PRF_ATOMIC | PRF_CONNREQUIRED | PRF_LISTEN,
     .ctloutput = l2cap_ctloutput_wrapper,
     .usrreqs = &l2cap_usrreqs,
     .init = l2cap_init},
    {.type = SOCK_STREAM,
     .domain = &btdomain,
     .protocol = BTPROTO_RFCOMM,
     .flags = PRF_CONNREQUIRED | PRF_WANTRCVD | PRF_LISTEN,
     .ctloutput = rfcomm_ctloutput_wrapper,
     .usrreqs = &rfcomm_usrreqs,
     .init = rfcomm_init},
    {.type = SOCK_SEQPACKET,
     .domain = &btdomain,
     .protocol = BTPROTO_SCO,
     .flags = PRF_ATOMIC | PRF_CONNREQUIRED | PRF_LISTEN,
     .ctloutput = sco_ctloutput_wrapper,
     .usrreqs = &sco_usrreqs,
     .init = sco_init},
};

// The end pointer lies one past the last entry and is computed from the array, so a new protocol
// needs no change here.
constinit domain btdomain = {
    .family = AF_BLUETOOTH,
    .name = "bluetooth",
    .init = bt_init,
    .protocols = btsw,
    .protocols_end = btsw + sizeof btsw / sizeof btsw[0],
};

// A default MTU outside what a DLC may use would reach the credit arithmetic of the next connection.
static int sysctl_rfcomm_mtu_default(const sysctl_request& rq)
{
    // The exchange works on a copy, so a rejected value never reaches the variable that new
    // connections use.
    int value = rfcomm_mtu_default;
    TRY(sysctl_exchange(rq, &value));
    // A read is complete once the exchange has handed out the current value.
    if (!rq.is_write())
        return 0;
    // Both limits are themselves allowed.
    if (value < RFCOMM_MTU_MIN || value > RFCOMM_MTU_MAX)
        return EINVAL;
    rfcomm_mtu_default = value;
    return 0;
}

SYSCTL_SETUP(sysctl_net_bluetooth_setup)
{
    constexpr sysctl_options rw = {.flags = SYSCTL_F_READWRITE};
    // The nodes get fixed numbers, so programs can address them by number as well as by name; the
    // leaves below are created without one. Each parent must exist before its children, as its
    // handle is what creates them.
    const auto bt =
        sysctl_dir(log, {CTL_NET}).node("bluetooth", "Bluetooth Protocol Family", {.number = AF_BLUETOOTH});
    const auto hci = bt.node("hci", "Host Controller Interface", {.number = BLUETOOTHCTL_HCI});
    hci.value("sendspace", "Socket Send Buffer Size", &hci_sendspace, rw);
    hci.value("recvspace", "Socket Receive Buffer Size", &hci_recvspace, rw);
    hci.value("acl_expiry", "ACL Connection Expiry Time", &hci_acl_expiry, rw);
    hci.value("memo_expiry", "Memo Expiry Time", &hci_memo_expiry, rw);
    hci.value("memo_max", "Max memos per unit", &hci_memo_max, rw);
    hci.value("eventq_max", "Max Event queue length", &hci_eventq_max, rw);
    hci.value("aclrxq_max", "Max ACL rx queue length", &hci_aclrxq_max, rw);
    hci.value("scorxq_max", "Max SCO rx queue length", &hci_scorxq_max, rw);
    const auto l2cap =
        bt.node("l2cap", "Logical Link Control & Adapataion Protocol", {.number = BLUETOOTHCTL_L2CAP});
    l2cap.value("sendspace", "Socket Send Buffer Size", &l2cap_sendspace, rw);
    l2cap.value("recvspace", "Socket Receive Buffer Size", &l2cap_recvspace, rw);
    l2cap.value("rtx", "Response Timeout", &l2cap_response_timeout, rw);
    l2cap.value("ertx", "Extended Response Timeout", &l2cap_response_extended_timeout, rw);
    const auto rfcomm = bt.node("rfcomm", "Serial Cable Emulation", {.number = BLUETOOTHCTL_RFCOMM});
    rfcomm.value("sendspace", "Socket Send Buffer Size", &rfcomm_sendspace, rw);
    rfcomm.value("recvspace", "Socket Receive Buffer Size", &rfcomm_recvspace, rw);
    // Registered with a handler, unlike its neighbours, so that a write passes the range check in
    // sysctl_rfcomm_mtu_default() before it is stored.
    rfcomm.leaf(SYSCTL_TYPE_INT, "mtu_default", "Default MTU", &rfcomm_mtu_default, sizeof rfcomm_mtu_default,
                {.flags = SYSCTL_F_READWRITE, .handler = sysctl_rfcomm_mtu_default});
    rfcomm.value("ack_timeout", "Acknowledgement Timer", &rfcomm_ack_timeout, rw);
    rfcomm.value("mcc_timeout", "Response Timeout for Multiplexer Control Channel", &rfcomm_mcc_timeout, rw);
    const auto sco = bt.node("sco", "SCO data", {.number = BLUETOOTHCTL_SCO});
    sco.value("sendspace", "Socket Send Buffer Size", &sco_sendspace, rw);
    sco.value("recvspace", "Socket Receive Buffer Size", &sco_recvspace, rw);
}
