// RFCOMM DLCs: one serial connection of a session, what its user drives it with, the listeners that take
// incoming ones, and the loop that cuts the user's stream into frames as flow control allows.
#include "abi/errno.h"
#include "abi/socket.h"
#include "bluetooth/rfcomm.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "lib/string.h"

namespace {

constexpr uint8_t DEFAULT_LOCAL_MODEM = RFCOMM_MSC_DV | RFCOMM_MSC_RTR | RFCOMM_MSC_RTC;
constexpr uint16_t PSM_MASK = 0x0101, PSM_VALID = 0x0001, PSM_FIRST_DYNAMIC = 0x1001;
constexpr int CREDITS_PER_FRAME_MAX = 255;

bt_sockaddr empty_address()
{
    bt_sockaddr sa = {};
    sa.sbt_len = sizeof sa;
    sa.sbt_family = AF_BLUETOOTH;
    sa.sbt_psm = RFCOMM_PSM;
    return sa;
}

// PSM 0 means RFCOMM's own; another must be a dynamic one.
bool psm_usable(uint16_t* psm)
{
    if (*psm == 0)
        *psm = RFCOMM_PSM;
    return *psm == RFCOMM_PSM || (*psm >= PSM_FIRST_DYNAMIC && (*psm & PSM_MASK) == PSM_VALID);
}

uint8_t make_dlci(const rfcomm_session* rs, uint8_t channel)
{
    return uint8_t(channel << 1 | ((rs->flags & SESSION_INITIATOR) ? 0 : 1));
}

void free_dlc(rfcomm_dlc* dlc)
{
    callout_destroy(&dlc->timer);
    kmem_free(dlc, sizeof *dlc);
}

} // namespace

int rfcomm_attach_pcb(rfcomm_dlc** handle, const bt_upper_ops* proto, void* upper)
{
    auto* dlc = static_cast<rfcomm_dlc*>(kmem_zalloc(sizeof(rfcomm_dlc), KM_NOSLEEP));
    if (!dlc)
        return ENOMEM;
    dlc->state = DLC_CLOSED;
    dlc->mtu = uint16_t(rfcomm_mtu_default);
    dlc->local_addr = dlc->remote_addr = empty_address();
    dlc->local_modem = DEFAULT_LOCAL_MODEM;
    dlc->proto = proto;
    dlc->upper = upper;
    callout_init(&dlc->timer, 0);
    callout_setfunc(&dlc->timer, rfcomm_dlc_timeout, dlc);
    *handle = dlc;
    return 0;
}

int rfcomm_bind_pcb(rfcomm_dlc* dlc, const bt_sockaddr* addr)
{
    if (dlc->state != DLC_CLOSED)
        return EINVAL;
    dlc->local_addr = *addr;
    return 0;
}

void rfcomm_sockaddr_pcb(const rfcomm_dlc* dlc, bt_sockaddr* out) { *out = dlc->local_addr; }
void rfcomm_peeraddr_pcb(const rfcomm_dlc* dlc, bt_sockaddr* out) { *out = dlc->remote_addr; }

int rfcomm_connect_pcb(rfcomm_dlc* dlc, const bt_sockaddr* dest)
{
    if (dlc->state != DLC_CLOSED)
        return EISCONN;
    dlc->remote_addr = *dest;
    if (dest->sbt_channel < RFCOMM_CHANNEL_MIN || dest->sbt_channel > RFCOMM_CHANNEL_MAX ||
        dest->sbt_bdaddr.is_any())
        return EDESTADDRREQ;
    if (!psm_usable(&dlc->remote_addr.sbt_psm))
        return EINVAL;

    rfcomm_session* rs = rfcomm_session_lookup(&dlc->local_addr, &dlc->remote_addr);
    if (!rs) {
        rs = rfcomm_session_alloc(&rfcomm_session_active, &dlc->local_addr);
        if (!rs)
            return ENOMEM;
        rs->flags |= SESSION_INITIATOR;
        rs->state = SESSION_WAIT_CONNECT;
        if (const int error = l2cap_connect_pcb(rs->l2cap, &dlc->remote_addr)) {
            rfcomm_session_free(rs);
            return error;
        }
    }
    const uint8_t dlci = make_dlci(rs, dest->sbt_channel);
    if (rfcomm_dlc_lookup(rs, dlci))
        return EBUSY;
    l2cap_sockaddr_pcb(rs->l2cap, &dlc->local_addr);
    dlc->dlci = dlci;
    dlc->parent_session = rs;
    dlc->state = DLC_WAIT_SESSION;
    rs->dlcs.push_front(dlc);
    return rs->state == SESSION_OPEN ? rfcomm_dlc_connect(dlc) : 0;
}

int rfcomm_listen_pcb(rfcomm_dlc* dlc)
{
    if (dlc->state != DLC_CLOSED)
        return EISCONN;
    if (dlc->local_addr.sbt_channel > RFCOMM_CHANNEL_MAX)
        return EADDRNOTAVAIL;
    if (!psm_usable(&dlc->local_addr.sbt_psm))
        return EADDRNOTAVAIL;

    rfcomm_session* rs = rfcomm_session_listen.find([&](const rfcomm_session* listening) {
        const bt_sockaddr& bound = listening->l2cap->local_addr;
        return bound.sbt_psm == dlc->local_addr.sbt_psm && bound.sbt_bdaddr == dlc->local_addr.sbt_bdaddr;
    });
    if (!rs) {
        rs = rfcomm_session_alloc(&rfcomm_session_listen, &dlc->local_addr);
        if (!rs)
            return ENOMEM;
        rs->state = SESSION_LISTEN;
        if (const int error = l2cap_listen_pcb(rs->l2cap)) {
            rfcomm_session_free(rs);
            return error;
        }
    }
    if (dlc->local_addr.sbt_channel == 0) {
        uint8_t channel = RFCOMM_CHANNEL_MIN;
        while (channel <= RFCOMM_CHANNEL_MAX &&
               rs->dlcs.find([&](const rfcomm_dlc* used) { return used->local_addr.sbt_channel == channel; }))
            channel++;
        if (channel > RFCOMM_CHANNEL_MAX) {
            // A session made for this listener alone goes again.
            if (rs->dlcs.empty())
                rfcomm_session_free(rs);
            return EADDRNOTAVAIL;
        }
        dlc->local_addr.sbt_channel = channel;
    }
    dlc->parent_session = rs;
    dlc->state = DLC_LISTEN;
    rs->dlcs.push_front(dlc);
    return 0;
}

int rfcomm_disconnect_pcb(rfcomm_dlc* dlc, int linger)
{
    rfcomm_session* rs = dlc->parent_session;
    switch (dlc->state) {
    case DLC_CLOSED:
    case DLC_LISTEN:
        return EINVAL;
    case DLC_WAIT_SESSION:
    case DLC_WAIT_CONNECT:
    case DLC_WAIT_MODE_OUT:
        rfcomm_dlc_close(dlc, 0);
        return 0;
    case DLC_WAIT_MODE_IN: {
        const int error = rfcomm_session_send_frame(rs, RFCOMM_FRAME_DM, dlc->dlci);
        rfcomm_dlc_close(dlc, 0);
        return error;
    }
    case DLC_OPEN:
        if (dlc->txbuf && linger) {
            dlc->flags |= DLC_SHUTDOWN;
            return 0;
        }
        [[fallthrough]];
    case DLC_WAIT_UA:
        dlc->state = DLC_WAIT_DISC;
        callout_schedule(&dlc->timer, rfcomm_ack_timeout * hz);
        return rfcomm_session_send_frame(rs, RFCOMM_FRAME_DISC, dlc->dlci);
    case DLC_WAIT_DISC:
        return EALREADY;
    default:
        return EINVAL;
    }
}

void rfcomm_detach_pcb(rfcomm_dlc** handle)
{
    rfcomm_dlc* dlc = std::exchange(*handle, nullptr);
    if (!dlc)
        return;
    if (dlc->state != DLC_CLOSED)
        rfcomm_dlc_close(dlc, 0);
    m_freem(std::exchange(dlc->txbuf, nullptr));
    dlc->upper = nullptr;
    if (callout_invoking(&dlc->timer)) {
        dlc->flags |= DLC_DETACHED; // the running timer frees it
        return;
    }
    free_dlc(dlc);
}

int rfcomm_send_pcb(rfcomm_dlc* dlc, mbuf* m)
{
    if (!m)
        return 0;
    if (dlc->txbuf) {
        const int length = m->pkthdr.len;
        m_remove_pkthdr(m);
        m_cat(dlc->txbuf, m);
        dlc->txbuf->pkthdr.len += length;
    } else {
        dlc->txbuf = m;
    }
    if (dlc->state == DLC_OPEN)
        rfcomm_dlc_start(dlc);
    return 0;
}

int rfcomm_rcvd_pcb(rfcomm_dlc* dlc, size_t room)
{
    dlc->rx_room = int(min<size_t>(room, size_t(INT32_MAX)));
    if (dlc->state == DLC_OPEN && (dlc->parent_session->flags & SESSION_CFC))
        rfcomm_dlc_start(dlc);
    return 0;
}

int rfcomm_setopt(rfcomm_dlc* dlc, const sockopt* option)
{
    switch (option->name) {
    case RFCOMM_OPT_MTU: {
        uint16_t mtu;
        TRY(sockopt_get(option, &mtu, sizeof mtu));
        if (mtu < RFCOMM_MTU_MIN || mtu > RFCOMM_MTU_MAX)
            return EINVAL;
        if (dlc->state != DLC_CLOSED)
            return EBUSY;
        dlc->mtu = mtu;
        return 0;
    }
    case RFCOMM_OPT_LINKMODE: {
        int mode;
        TRY(sockopt_getint(option, &mode));
        dlc->link_mode = bt_link_mode_implied(mode);
        return dlc->state == DLC_OPEN ? rfcomm_dlc_setmode(dlc) : 0;
    }
    default:
        return ENOPROTOOPT;
    }
}

int rfcomm_getopt(rfcomm_dlc* dlc, sockopt* option)
{
    switch (option->name) {
    case RFCOMM_OPT_MTU:
        return sockopt_set(option, &dlc->mtu, sizeof dlc->mtu);
    case RFCOMM_OPT_FC_INFO: {
        const rfcomm_session* rs = dlc->parent_session;
        const rfcomm_fc_info info = {
            .lmodem = dlc->local_modem,
            .rmodem = dlc->remote_modem,
            .tx_cred = uint8_t(clamp(dlc->tx_credits, 0, CREDITS_PER_FRAME_MAX)),
            .rx_cred = uint8_t(clamp(dlc->rx_credits, 0, CREDITS_PER_FRAME_MAX)),
            .cfc = uint8_t(rs && (rs->flags & SESSION_CFC) ? 1 : 0),
            .reserved = 0,
        };
        return sockopt_set(option, &info, sizeof info);
    }
    case RFCOMM_OPT_LINKMODE:
        return sockopt_setint(option, dlc->link_mode);
    default:
        return ENOPROTOOPT;
    }
}

rfcomm_dlc* rfcomm_dlc_lookup(rfcomm_session* rs, int dlci)
{
    return rs->dlcs.find([&](const rfcomm_dlc* dlc) { return dlc->dlci == dlci; });
}

rfcomm_dlc* rfcomm_dlc_newconn(rfcomm_session* rs, int dlci)
{
    const uint8_t channel = uint8_t(dlci >> 1);
    bt_sockaddr local, remote;
    l2cap_sockaddr_pcb(rs->l2cap, &local);
    l2cap_peeraddr_pcb(rs->l2cap, &remote);

    // The last listener of the channel in list order, one bound to this device before one bound to any.
    rfcomm_dlc *exact = nullptr, *any = nullptr;
    for (rfcomm_session* listening : rfcomm_session_listen) {
        const bt_sockaddr& bound = listening->l2cap->local_addr;
        if (bound.sbt_psm != local.sbt_psm)
            continue;
        const bool is_exact = bound.sbt_bdaddr == local.sbt_bdaddr;
        if (!is_exact && !bound.sbt_bdaddr.is_any())
            continue;
        for (rfcomm_dlc* listener : listening->dlcs)
            if (listener->state == DLC_LISTEN && listener->local_addr.sbt_channel == channel)
                (is_exact ? exact : any) = listener;
    }
    rfcomm_dlc* listener = exact ? exact : any;
    auto* dlc = listener
                    ? static_cast<rfcomm_dlc*>(listener->proto->newconn(listener->upper, &local, &remote))
                    : nullptr;
    if (!dlc) {
        (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_DM, uint8_t(dlci));
        return nullptr;
    }
    dlc->dlci = uint8_t(dlci);
    dlc->mtu = uint16_t(rfcomm_mtu_default);
    dlc->link_mode = listener->link_mode;
    dlc->local_addr = local;
    dlc->local_addr.sbt_channel = channel;
    dlc->remote_addr = remote;
    dlc->remote_addr.sbt_channel = channel;
    dlc->parent_session = rs;
    dlc->state = DLC_WAIT_CONNECT;
    rs->dlcs.push_front(dlc);
    return dlc;
}

void rfcomm_dlc_close(rfcomm_dlc* dlc, int error)
{
    rfcomm_session* rs = dlc->parent_session;
    for (rfcomm_credit* credit : rs->credits)
        if (credit->dlc == dlc)
            credit->dlc = nullptr;
    callout_stop(&dlc->timer);
    rs->dlcs.remove(dlc);
    dlc->parent_session = nullptr;
    dlc->state = DLC_CLOSED;
    if (dlc->upper)
        dlc->proto->disconnected(dlc->upper, error);
    if (!rs->dlcs.empty())
        return;
    if (rs->state == SESSION_LISTEN)
        rfcomm_session_free(rs);
    else
        callout_schedule(&rs->timer, rfcomm_ack_timeout * hz);
}

void rfcomm_dlc_timeout(void* arg)
{
    auto* dlc = static_cast<rfcomm_dlc*>(arg);
    mutex_guard held(bt_lock);
    callout_ack(&dlc->timer);
    if (dlc->state != DLC_CLOSED)
        rfcomm_dlc_close(dlc, ETIMEDOUT);
    else if (dlc->flags & DLC_DETACHED)
        free_dlc(dlc);
}

int rfcomm_dlc_setmode(rfcomm_dlc* dlc)
{
    scoped_sockopt option(BTPROTO_L2CAP, L2CAP_OPT_LINKMODE, sizeof(int));
    TRY(sockopt_setint(&option, dlc->link_mode));
    return l2cap_setopt(dlc->parent_session->l2cap, &option);
}

int rfcomm_dlc_connect(rfcomm_dlc* dlc)
{
    rfcomm_session* rs = dlc->parent_session;
    dlc->rx_credits = min(dlc->rx_room / dlc->mtu, int(RFCOMM_MAX_CREDITS));
    rfcomm_mcc_pn pn = {.dlci = dlc->dlci,
                        .flow_control = RFCOMM_PN_CFC_CMD,
                        .priority = uint8_t(dlc->dlci | 0x07),
                        .ack_timer = 0,
                        .mtu = {},
                        .max_retrans = 0,
                        .credits = uint8_t(dlc->rx_credits)};
    hci_put16(pn.mtu, dlc->mtu);
    TRY(rfcomm_session_send_mcc(rs, 1, RFCOMM_MCC_PN, &pn, sizeof pn));
    dlc->state = DLC_WAIT_CONNECT;
    callout_schedule(&dlc->timer, rfcomm_mcc_timeout * hz);
    return 0;
}

int rfcomm_dlc_open(rfcomm_dlc* dlc)
{
    constexpr uint8_t BREAK_NONE = 0x01;
    const uint8_t msc[3] = {uint8_t(dlc->dlci << 2 | RFCOMM_CR | RFCOMM_EA),
                            uint8_t(dlc->local_modem & ~RFCOMM_EA), BREAK_NONE};
    TRY(rfcomm_session_send_mcc(dlc->parent_session, 1, RFCOMM_MCC_MSC, msc, sizeof msc));
    callout_schedule(&dlc->timer, rfcomm_mcc_timeout * hz);
    dlc->state = DLC_OPEN;
    dlc->proto->connected(dlc->upper);
    return 0;
}

void rfcomm_dlc_start(rfcomm_dlc* dlc)
{
    rfcomm_session* rs = dlc->parent_session;
    for (;;) {
        int credits = 0, length = dlc->mtu;
        if (rs->flags & SESSION_CFC) {
            // Room shrunk below what was granted already grants nothing.
            const int due = dlc->rx_room / dlc->mtu - dlc->rx_credits;
            credits = clamp(due, 0, CREDITS_PER_FRAME_MAX);
            if (credits > 0)
                length--;
            if (dlc->tx_credits == 0)
                length = 0;
        } else if ((rs->flags & SESSION_TX_STOP) || (dlc->remote_modem & RFCOMM_MSC_FC) ||
                   dlc->pending > int(RFCOMM_MAX_PENDING)) {
            return;
        }
        if (!dlc->txbuf)
            length = 0;

        mbuf* m = nullptr;
        if (length == 0) {
            if (credits == 0)
                return;
            if (credits < int(RFCOMM_MAX_CREDITS) && dlc->rx_credits > int(RFCOMM_MAX_CREDITS))
                return;
        } else if (dlc->txbuf->pkthdr.len <= length) {
            m = std::exchange(dlc->txbuf, nullptr);
        } else {
            mbuf* rest = m_split(dlc->txbuf, length, MB_DONTWAIT);
            if (!rest)
                return;
            m = std::exchange(dlc->txbuf, rest);
        }
        const int sent = m ? m->pkthdr.len : 0;
        if (rfcomm_session_send_uih(rs, dlc, credits, m) != 0) {
            printf("%s: lost %d bytes on DLCI %d\n", "rfcomm_dlc_start", sent, dlc->dlci);
            return;
        }
        dlc->pending++;
        if (rs->flags & SESSION_CFC) {
            if (sent)
                dlc->tx_credits--;
            dlc->rx_credits += credits;
        }
    }
}
