// RFCOMM sessions: the multiplexer on one L2CAP channel, its frames on the way out, the completions that
// L2CAP reports back, and the session's life with its timer.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "bluetooth/rfcomm.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"

// Runs each multiplexer session over one L2CAP channel, driven by the callbacks in
// rfcomm_session_proto and by the session's timer. A frame handed to L2CAP leaves a record in
// rs->credits, in sending order; rfcomm_session_complete takes records from the front as frames
// complete, so the list must match what was really sent. DLCs wait on the session until it opens,
// and are closed before it is freed. The input handlers change the same state, flags and DLC list.
constinit list<rfcomm_session, &rfcomm_session::list> rfcomm_session_active, rfcomm_session_listen;
// The two timeouts are in seconds, multiplied by hz wherever a timer is set.
constinit int rfcomm_mcc_timeout = 20, rfcomm_ack_timeout = 20, rfcomm_mtu_default = RFCOMM_MTU_DEFAULT;
constinit int rfcomm_sendspace = 4096, rfcomm_recvspace = 4096;

// One record for each frame in flight; rfcomm_init must have run before the first frame is sent.
static constinit pool rfcomm_credit_pool{};

static void rfcomm_session_timeout(void* arg);

void rfcomm_init()
{
    pool_init(&rfcomm_credit_pool, sizeof(rfcomm_credit), 0, 0, 0, "rfcomm_credit", nullptr, IPL_SOFTNET);
}

// Gives a closed session, bound and at the front of the given list, or null with nothing left
// behind.
rfcomm_session* rfcomm_session_alloc(list<rfcomm_session, &rfcomm_session::list>* list,
                                     const bt_sockaddr* local)
{
    auto* rs = static_cast<rfcomm_session*>(kmem_zalloc(sizeof(rfcomm_session), KM_NOSLEEP));
    if (!rs)
        return nullptr;
    rs->state = SESSION_CLOSED;
    callout_init(&rs->timer, 0);
    callout_setfunc(&rs->timer, rfcomm_session_timeout, rs);
    // Undone by hand here: the session is not on a list yet, and rfcomm_session_free would try to
    // remove it from one.
    if (l2cap_attach_pcb(&rs->l2cap, &rfcomm_session_proto, rs) != 0) {
        callout_destroy(&rs->timer);
        kmem_free(rs, sizeof *rs);
        return nullptr;
    }
    // Provisional; rfcomm_session_connected sets it again, less the frame overhead.
    rs->mtu = rs->l2cap->out_mtu;
    bt_sockaddr address = *local;
    if (address.sbt_psm == 0)
        address.sbt_psm = RFCOMM_PSM;
    (void)l2cap_bind_pcb(rs->l2cap, &address);
    list->push_front(rs);
    return rs;
}

// The DLCs must be closed before this, as nothing here looks at rs->dlcs. The caller must not use
// the session afterwards, whether or not it was freed at once.
void rfcomm_session_free(rfcomm_session* rs)
{
    rs->state = SESSION_CLOSED;
    callout_stop(&rs->timer);
    // A running timer frees the session itself, and so does an outer call that detaching the channel
    // re-entered through its disconnected callback.
    if (callout_invoking(&rs->timer) || (rs->flags & SESSION_FREEING))
        return;
    rs->flags |= SESSION_FREEING;
    // Records of frames that never completed are returned without a word to their DLCs.
    while (rfcomm_credit* credit = rs->credits.pop_front())
        pool_put(&rfcomm_credit_pool, credit);
    if (rfcomm_session_listen.contains(rs))
        rfcomm_session_listen.remove(rs);
    else
        rfcomm_session_active.remove(rs);
    l2cap_detach_pcb(&rs->l2cap);
    callout_destroy(&rs->timer);
    kmem_free(rs, sizeof *rs);
}

// Finds the session for a pair of addresses. A local address of "any" matches every local one; the
// remote address and PSM must both match, and closed sessions do not count.
rfcomm_session* rfcomm_session_lookup(const bt_sockaddr* local, const bt_sockaddr* remote)
{
    for (rfcomm_session* rs : rfcomm_session_active) {
        if (rs->state == SESSION_CLOSED)
            continue;
        const l2cap_channel* chan = rs->l2cap;
        if (!local->sbt_bdaddr.is_any() && chan->local_addr.sbt_bdaddr != local->sbt_bdaddr)
            continue;
        if (chan->remote_addr.sbt_psm != remote->sbt_psm ||
            chan->remote_addr.sbt_bdaddr != remote->sbt_bdaddr)
            continue;
        return rs;
    }
    return nullptr;
}

static uint8_t frame_address(const rfcomm_session* rs, uint8_t dlci, bool command)
{
    const bool initiator = rs->flags & SESSION_INITIATOR;
    // The C/R bit depends on both role and direction: it is set on the initiator's commands and on
    // the responder's answers. For DLCI 8 the initiator sends 0x23 in a command and 0x21 in an
    // answer.
    return uint8_t(dlci << 2 | (initiator == command ? RFCOMM_CR : 0) | RFCOMM_EA);
}

// Sends a frame without payload. The record and the mbuf are both obtained first, so running out
// of memory leaves nothing queued.
int rfcomm_session_send_frame(rfcomm_session* rs, uint8_t type, uint8_t dlci)
{
    auto* credit = pool_get<rfcomm_credit>(&rfcomm_credit_pool, PR_NOWAIT | PR_ZEROFILL);
    if (!credit)
        return ENOMEM;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!m) {
        pool_put(&rfcomm_credit_pool, credit);
        return ENOMEM;
    }
    // SABM and DISC are commands; UA and DM answer them.
    const bool command = type == RFCOMM_FRAME_SABM || type == RFCOMM_FRAME_DISC;
    // The length byte is just the EA bit, a length of 0. P/F is set on all of these frames; the
    // input side ignores a SABM, DISC or UA without it.
    uint8_t frame[4] = {frame_address(rs, dlci, command), uint8_t(type | RFCOMM_PF), RFCOMM_EA};
    frame[3] = rfcomm_fcs(frame, 3);
    m_align(m, sizeof frame);
    memcpy(m->data, frame, sizeof frame);
    m->len = m->pkthdr.len = sizeof frame;
    // The record's DLC is null from the zero fill, so its completion is counted for no DLC.
    rs->credits.push_back(credit);
    const int error = l2cap_send_pcb(rs->l2cap, m);
    if (error) {
        // The frame will never be completed, so nothing may wait for it.
        rs->credits.remove(credit);
        pool_put(&rfcomm_credit_pool, credit);
    }
    return error;
}

// Sends data for a DLC or, with a null dlc, a control message on DLCI 0. The payload is consumed
// even on failure. dlc->pending is not raised here although the completion lowers it, so that is
// up to the caller.
int rfcomm_session_send_uih(rfcomm_session* rs, rfcomm_dlc* dlc, int credits, mbuf* data)
{
    mbuf_chain payload(data);
    auto* credit = pool_get<rfcomm_credit>(&rfcomm_credit_pool, PR_NOWAIT | PR_ZEROFILL);
    if (!credit)
        return ENOMEM;
    const int length = data ? data->pkthdr.len : 0;
    credit->dlc = dlc;
    // Payload bytes only: the completion hands this number to the upper layer, and the socket
    // drops as many from its send buffer.
    credit->len = uint16_t(length);

    // Address, control, two length bytes and the credits byte.
    constexpr int HEADER_ROOM = 5;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!m) {
        pool_put(&rfcomm_credit_pool, credit);
        return ENOMEM;
    }
    m_align(m, HEADER_ROOM);
    auto* header = m->data_as<uint8_t>();
    int size = 0;
    header[size++] = frame_address(rs, dlc ? dlc->dlci : 0, true);
    header[size++] = credits > 0 ? uint8_t(RFCOMM_FRAME_UIH | RFCOMM_PF) : RFCOMM_FRAME_UIH;
    // Up to 127 the length fits one byte; 200 becomes 0x90 0x01, the second byte without an EA
    // bit.
    if (length <= 0x7f) {
        header[size++] = uint8_t(length << 1 | RFCOMM_EA);
    } else {
        header[size++] = uint8_t((length & 0x7f) << 1);
        header[size++] = uint8_t(length >> 7);
    }
    if (credits > 0)
        header[size++] = uint8_t(credits);
    const uint8_t fcs = rfcomm_fcs(header, 2);
    m->len = m->pkthdr.len = size;
    if (mbuf* rest = payload.release()) {
        // Only the first mbuf of a packet carries a packet header. Joining does not add up the
        // packet length, so that is done by hand from the length saved earlier.
        m_remove_pkthdr(rest);
        m_cat(m, rest);
        m->pkthdr.len += length;
    }
    const int total = m->pkthdr.len;
    // The FCS goes behind the payload. m_copyback reports no failure, so a packet that did not
    // grow by one byte means there was no memory.
    m_copyback(m, total, 1, &fcs);
    if (m->pkthdr.len != total + 1) {
        m_freem(m);
        pool_put(&rfcomm_credit_pool, credit);
        return ENOMEM;
    }
    const int error = l2cap_send_pcb(rs->l2cap, m);
    if (error) {
        pool_put(&rfcomm_credit_pool, credit);
        return error;
    }
    rs->credits.push_back(credit);
    return 0;
}

// Builds a control message and sends it as UIH on DLCI 0; `cr` is nonzero for a command.
int rfcomm_session_send_mcc(rfcomm_session* rs, int cr, uint8_t type, const void* data, size_t length)
{
    constexpr size_t LENGTH_MAX = 0x7fff;
    if (length > LENGTH_MAX)
        return EMSGSIZE;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!m)
        return ENOMEM;
    auto* header = m->data_as<uint8_t>();
    int size = 0;
    header[size++] = uint8_t(type << 2 | (cr ? RFCOMM_CR : 0) | RFCOMM_EA);
    // The length in 7-bit groups, the last one marked.
    size_t rest = length;
    // Unlike in the frame header, each byte here holds seven bits and the mark: 200 becomes 0x90
    // 0x03. A length of 0 still takes one byte.
    do {
        header[size] = uint8_t((rest & 0x7f) << 1);
        rest >>= 7;
        if (rest == 0)
            header[size] |= RFCOMM_EA;
        size++;
    } while (rest);
    m->len = m->pkthdr.len = size;
    if (length) {
        m_copyback(m, size, int(length), data);
        if (m->pkthdr.len != size + int(length)) {
            m_freem(m);
            return ENOMEM;
        }
    }
    return rfcomm_session_send_uih(rs, nullptr, 0, m);
}

// Every DLC of the session closes with the error.
static void close_dlcs(rfcomm_session* rs, int error)
{
    // Each close takes the DLC off the list, which is what ends the loop.
    while (rfcomm_dlc* dlc = rs->dlcs.first())
        rfcomm_dlc_close(dlc, error);
}

// Called when the session opens, whichever side opened it. A DLC that fails to start is closed
// alone, and the others go on.
void rfcomm_session_start_dlcs(rfcomm_session* rs)
{
    for (rfcomm_dlc* dlc : rs->dlcs.removable()) {
        if (dlc->state != DLC_WAIT_SESSION)
            continue;
        if (const int error = rfcomm_dlc_connect(dlc))
            rfcomm_dlc_close(dlc, error);
    }
}

// Ends the session from this side. A failed send needs no handling: the timer runs either way, and
// its handler closes and frees the session.
void rfcomm_session_wait_disc(rfcomm_session* rs)
{
    rs->state = SESSION_WAIT_DISC;
    (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_DISC, 0);
    callout_schedule(&rs->timer, rfcomm_ack_timeout * hz);
}

namespace {

void rfcomm_session_connecting(void*) {}

void rfcomm_session_connected(void* arg)
{
    auto* rs = static_cast<rfcomm_session*>(arg);
    // The largest header of five bytes plus the FCS: an L2CAP MTU of 672 leaves 666 for the
    // payload.
    constexpr uint16_t FRAME_OVERHEAD = 6;
    rs->mtu = uint16_t(rs->l2cap->out_mtu - FRAME_OVERHEAD);
    if (rs->mtu < RFCOMM_MTU_MIN) {
        close_dlcs(rs, EINVAL);
        rfcomm_session_free(rs);
        return;
    }
    // The accepting side waits for the peer's SABM, under the timer set in rfcomm_session_newconn.
    if (!(rs->flags & SESSION_INITIATOR))
        return;
    if (const int error = rfcomm_session_send_frame(rs, RFCOMM_FRAME_SABM, 0)) {
        close_dlcs(rs, error);
        rfcomm_session_free(rs);
        return;
    }
    callout_schedule(&rs->timer, rfcomm_ack_timeout * hz);
}

void rfcomm_session_disconnected(void* arg, int error)
{
    auto* rs = static_cast<rfcomm_session*>(arg);
    rs->state = SESSION_CLOSED;
    // The DLCs must see an error even when the channel ended without one.
    close_dlcs(rs, error ? error : ECONNRESET);
    rfcomm_session_free(rs);
}

void* rfcomm_session_newconn(void* arg, const bt_sockaddr* local, const bt_sockaddr* remote)
{
    auto* listener = static_cast<rfcomm_session*>(arg);
    // One session for each pair of addresses; null turns the new channel down.
    if (rfcomm_session_lookup(local, remote))
        return nullptr;
    rfcomm_session* rs = rfcomm_session_alloc(&rfcomm_session_active, local);
    if (!rs)
        return nullptr;
    rs->mtu = listener->mtu;
    rs->state = SESSION_WAIT_CONNECT;
    callout_schedule(&rs->timer, rfcomm_mcc_timeout * hz);
    return rs->l2cap;
}

// L2CAP reports `count` sent frames done, oldest first.
void rfcomm_session_complete(void* arg, int count)
{
    auto* rs = static_cast<rfcomm_session*>(arg);
    while (count-- > 0) {
        rfcomm_credit* credit = rs->credits.pop_front();
        if (!credit) {
            printf("%s: too many packets completed!\n", "rfcomm_session_complete");
            break;
        }
        // Taken out of the record before it goes back to the pool.
        rfcomm_dlc* dlc = credit->dlc;
        const int length = credit->len;
        pool_put(&rfcomm_credit_pool, credit);
        if (!dlc)
            continue;
        dlc->pending--;
        dlc->proto->complete(dlc->upper, length);
        // Without credits it is the completions that pace a DLC, so each one lets it send more.
        if (!(rs->flags & SESSION_CFC) && dlc->state == DLC_OPEN)
            rfcomm_dlc_start(dlc);
        // A shutdown waits for its data: the DISC goes out only when nothing is queued and the
        // last frame has completed.
        if ((dlc->flags & DLC_SHUTDOWN) && !dlc->txbuf && dlc->pending == 0 && dlc->state == DLC_OPEN) {
            dlc->state = DLC_WAIT_DISC;
            (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_DISC, dlc->dlci);
            callout_schedule(&dlc->timer, rfcomm_ack_timeout * hz);
        }
    }
    // The channel of a closed session is held until its last frame, such as the UA to the peer's
    // DISC, has gone.
    if (rs->state == SESSION_CLOSED && rs->credits.empty())
        (void)l2cap_disconnect_pcb(rs->l2cap, 0);
}

void rfcomm_session_linkmode(void* arg, int mode)
{
    auto* rs = static_cast<rfcomm_session*>(arg);
    for (rfcomm_dlc* dlc : rs->dlcs.removable()) {
        // Every mode bit the DLC wants must be present: wanting 3 with a mode of 1 is not enough.
        const bool enough = (dlc->link_mode & mode) == dlc->link_mode;
        switch (dlc->state) {
        // Continues what recv_sabm put off.
        case DLC_WAIT_MODE_IN: {
            int error = enough ? rfcomm_session_send_frame(rs, RFCOMM_FRAME_UA, dlc->dlci) : ECONNABORTED;
            if (!error)
                error = rfcomm_dlc_open(dlc);
            if (error) {
                (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_DM, dlc->dlci);
                rfcomm_dlc_close(dlc, error);
            }
            break;
        }
        // Continues what recv_pn_response put off. If it fails and no DLC is left, the session
        // ends too.
        case DLC_WAIT_MODE_OUT: {
            const int error =
                enough ? rfcomm_session_send_frame(rs, RFCOMM_FRAME_SABM, dlc->dlci) : ECONNABORTED;
            if (!error) {
                dlc->state = DLC_WAIT_UA;
                callout_schedule(&dlc->timer, rfcomm_ack_timeout * hz);
                break;
            }
            rfcomm_dlc_close(dlc, error);
            if (rs->dlcs.empty())
                rfcomm_session_wait_disc(rs);
            break;
        }
        // Already past the mode request, so the upper layer judges the change itself; the socket
        // disconnects if it lacks a bit it wants.
        case DLC_WAIT_UA:
        case DLC_OPEN:
            dlc->proto->linkmode(dlc->upper, mode);
            break;
        default:
            break;
        }
    }
}

} // namespace

static void rfcomm_session_timeout(void* arg)
{
    auto* rs = static_cast<rfcomm_session*>(arg);
    mutex_guard held(bt_lock);
    // Marks the timer as no longer running its handler; otherwise rfcomm_session_free below would
    // return early and leave the session behind.
    callout_ack(&rs->timer);
    // The peer's SABM does not stop the timer set for an incoming session, so it can fire on an
    // open one. That session is freed only if no DLC has come to use it.
    if (rs->state == SESSION_OPEN) {
        if (rs->dlcs.empty())
            rfcomm_session_free(rs);
        return;
    }
    rs->state = SESSION_CLOSED;
    close_dlcs(rs, ETIMEDOUT);
    rfcomm_session_free(rs);
}

constinit const bt_upper_ops rfcomm_session_proto = {
    .connecting = rfcomm_session_connecting,
    .connected = rfcomm_session_connected,
    .disconnected = rfcomm_session_disconnected,
    .newconn = rfcomm_session_newconn,
    .complete = rfcomm_session_complete,
    .linkmode = rfcomm_session_linkmode,
    .input = rfcomm_session_input,
};
