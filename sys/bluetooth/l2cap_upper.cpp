// What an L2CAP user does with its channel: bind, connect, listen, disconnect and the options.
#include "abi/errno.h"
#include "abi/socket.h"
#include "bluetooth/l2cap.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "lib/string.h"

namespace {

constexpr uint16_t PSM_MASK = 0x0101, PSM_VALID = 0x0001;
constexpr uint32_t PSM_FIRST_DYNAMIC = 0x1001, PSM_LAST = 0xffff;

bool psm_valid(uint16_t psm) { return (psm & PSM_MASK) == PSM_VALID; }

bt_sockaddr empty_address()
{
    bt_sockaddr sa = {};
    sa.sbt_len = sizeof sa;
    sa.sbt_family = AF_BLUETOOTH;
    return sa;
}

} // namespace

int l2cap_attach_pcb(l2cap_channel** handle, const bt_upper_ops* proto, void* upper)
{
    auto* chan = static_cast<l2cap_channel*>(kmem_zalloc(sizeof(l2cap_channel), KM_NOSLEEP));
    if (!chan)
        return ENOMEM;
    chan->local_addr = chan->remote_addr = empty_address();
    chan->in_mtu = chan->out_mtu = L2CAP_MTU_DEFAULT;
    chan->flush_timeout = L2CAP_FLUSH_NEVER;
    chan->in_qos = chan->out_qos = l2cap_default_qos;
    chan->proto = proto;
    chan->upper = upper;
    *handle = chan;
    return 0;
}

int l2cap_bind_pcb(l2cap_channel* chan, const bt_sockaddr* addr)
{
    if (chan->local_cid)
        return EINVAL;
    chan->local_addr = *addr;
    return 0;
}

void l2cap_sockaddr_pcb(const l2cap_channel* chan, bt_sockaddr* out) { *out = chan->local_addr; }
void l2cap_peeraddr_pcb(const l2cap_channel* chan, bt_sockaddr* out) { *out = chan->remote_addr; }

int l2cap_connect_pcb(l2cap_channel* chan, const bt_sockaddr* dest)
{
    chan->remote_addr = *dest;
    if (!psm_valid(dest->sbt_psm))
        return EINVAL;
    if (dest->sbt_bdaddr.is_any())
        return EDESTADDRREQ;
    if (chan->local_addr.sbt_bdaddr.is_any())
        TRY(hci_route_lookup(&chan->local_addr.sbt_bdaddr, &dest->sbt_bdaddr));
    hci_unit* unit = hci_unit_lookup(&chan->local_addr.sbt_bdaddr);
    if (!unit)
        return EHOSTUNREACH;
    TRY(l2cap_cid_alloc(chan));
    chan->link = hci_acl_open(unit, &dest->sbt_bdaddr);
    if (!chan->link)
        return EHOSTUNREACH;
    int error = l2cap_setmode(chan);
    if (error == EINPROGRESS) {
        chan->state = L2CAP_WAIT_MODE_OUT;
        chan->proto->connecting(chan->upper);
        return 0;
    }
    if (error == 0) {
        chan->state = L2CAP_WAIT_CONN_RSP;
        error = l2cap_send_connect_req(chan);
        if (error == 0)
            return 0;
    }
    chan->state = L2CAP_CLOSED;
    hci_acl_close(std::exchange(chan->link, nullptr), error);
    return error;
}

int l2cap_listen_pcb(l2cap_channel* chan)
{
    if (chan->local_cid)
        return EINVAL;
    uint16_t psm = chan->local_addr.sbt_psm;
    if (psm && !psm_valid(psm))
        return EINVAL;
    if (psm == 0) {
        const l2cap_channel* largest = l2cap_listen_list.first();
        uint32_t next = PSM_FIRST_DYNAMIC;
        if (largest && largest->local_addr.sbt_psm >= PSM_FIRST_DYNAMIC) {
            next = largest->local_addr.sbt_psm + 2u;
            if (next & 0x0100)
                next = largest->local_addr.sbt_psm + 0x102u;
        }
        if (next > PSM_LAST)
            return EADDRNOTAVAIL;
        psm = chan->local_addr.sbt_psm = uint16_t(next);
    }
    chan->local_cid = L2CAP_LISTEN_CID;
    // Descending PSMs; of equal ones, those bound to an address first, then in order of arrival.
    const bool bound = !chan->local_addr.sbt_bdaddr.is_any();
    for (l2cap_channel* other : l2cap_listen_list) {
        const uint16_t theirs = other->local_addr.sbt_psm;
        if (theirs < psm || (theirs == psm && bound && other->local_addr.sbt_bdaddr.is_any())) {
            l2cap_listen_list.insert_before(other, chan);
            return 0;
        }
    }
    l2cap_listen_list.push_back(chan);
    return 0;
}

int l2cap_disconnect_pcb(l2cap_channel* chan, int linger)
{
    if (chan->state == L2CAP_CLOSED || chan->state == L2CAP_WAIT_DISC_RSP)
        return EINVAL;
    chan->flags |= L2CAP_CH_SHUTDOWN;
    if ((!chan->txq.empty() || chan->pending) && linger)
        return 0;
    chan->state = L2CAP_WAIT_DISC_RSP;
    const int error = l2cap_send_disconnect_req(chan);
    if (error)
        l2cap_close(chan, error);
    return error;
}

void l2cap_detach_pcb(l2cap_channel** handle)
{
    l2cap_channel* chan = std::exchange(*handle, nullptr);
    if (!chan)
        return;
    if (chan->state != L2CAP_CLOSED)
        l2cap_close(chan, 0);
    if (chan->local_cid == L2CAP_LISTEN_CID)
        l2cap_listen_list.remove(chan);
    else if (chan->local_cid)
        l2cap_active_list.remove(chan);
    chan->local_cid = 0;
    chan->txq.purge();
    kmem_free(chan, sizeof *chan);
}

int l2cap_setopt(l2cap_channel* chan, const sockopt* option)
{
    switch (option->name) {
    case L2CAP_OPT_IN_MTU: {
        uint16_t mtu;
        TRY(sockopt_get(option, &mtu, sizeof mtu));
        if (mtu < L2CAP_MTU_MINIMUM)
            return EINVAL;
        if (chan->state != L2CAP_CLOSED)
            return EBUSY;
        chan->in_mtu = mtu;
        return 0;
    }
    case L2CAP_OPT_LINKMODE: {
        int mode;
        TRY(sockopt_getint(option, &mode));
        chan->link_mode = bt_link_mode_implied(mode);
        return chan->state == L2CAP_OPEN ? l2cap_setmode(chan) : 0;
    }
    default:
        return ENOPROTOOPT;
    }
}

int l2cap_getopt(l2cap_channel* chan, sockopt* option)
{
    switch (option->name) {
    case L2CAP_OPT_IN_MTU:
        return sockopt_set(option, &chan->in_mtu, sizeof chan->in_mtu);
    case L2CAP_OPT_OUT_MTU:
        return sockopt_set(option, &chan->out_mtu, sizeof chan->out_mtu);
    case L2CAP_OPT_IN_QOS:
        return sockopt_set(option, &chan->in_qos, sizeof chan->in_qos);
    case L2CAP_OPT_OUT_QOS:
        return sockopt_set(option, &chan->out_qos, sizeof chan->out_qos);
    case L2CAP_OPT_FLUSH:
        return sockopt_set(option, &chan->flush_timeout, sizeof chan->flush_timeout);
    case L2CAP_OPT_LINKMODE:
        return sockopt_setint(option, chan->link_mode);
    default:
        return ENOPROTOOPT;
    }
}
