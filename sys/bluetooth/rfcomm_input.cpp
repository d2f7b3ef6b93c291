// RFCOMM frames from the peer: the frame types, and the multiplexer's control messages on DLCI 0.
#include "abi/errno.h"
#include "bluetooth/rfcomm.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"

namespace {

// Takes the frames L2CAP delivers on a session's channel: each is checked for size and FCS,
// stripped of both header and FCS, and dispatched on its type. SABM, DISC, UA and DM drive the
// state of the session itself (DLCI 0) or of one DLC, while UIH carries data up to the DLC's
// protocol or, on DLCI 0, control messages. The handlers share the session's state, flags and DLC
// list, and answer through its send functions. A handler may close a DLC or even free the session,
// so callers return straight after it.
constexpr uint8_t DLCI_CHANNEL_SHIFT = 2, TYPE_SHIFT = 2;

bool initiator(const rfcomm_session* rs) { return rs->flags & SESSION_INITIATOR; }

// The direction bit of a DLCI the peer may open: the peer's own side of the numbering.
bool peer_may_open(const rfcomm_session* rs, int dlci) { return (dlci & 1) == (initiator(rs) ? 1 : 0); }

// The peer refuses or drops a DLC. The state chooses the error the upper layer sees; a DM for a
// DLCI with no DLC is ignored.
void recv_dm(rfcomm_session* rs, int dlci)
{
    rfcomm_dlc* dlc = rfcomm_dlc_lookup(rs, dlci);
    if (dlc)
        rfcomm_dlc_close(dlc, dlc->state == DLC_WAIT_CONNECT ? ECONNREFUSED : ECONNRESET);
}

void recv_sabm(rfcomm_session* rs, int dlci)
{
    // The UA goes out before the waiting DLCs are started, so the peer sees the multiplexer
    // acknowledged before any frame for a DLC.
    if (dlci == 0) {
        rs->state = SESSION_OPEN;
        (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_UA, 0);
        rfcomm_session_start_dlcs(rs);
        return;
    }
    // Dropped without an answer. With this side as initiator the peer may open DLCI 5 (low bit 1)
    // but not DLCI 4.
    if (rs->state != SESSION_OPEN || !peer_may_open(rs, dlci))
        return;
    rfcomm_dlc* dlc = rfcomm_dlc_lookup(rs, dlci);
    // A PN command that came before the SABM has already made the DLC, with its frame size and
    // credits agreed; without one it is made here.
    if (!dlc)
        dlc = rfcomm_dlc_newconn(rs, dlci);
    // Only a DLC still waiting for its SABM goes on, so a repeated SABM neither opens it twice nor
    // brings a second UA.
    if (!dlc || dlc->state != DLC_WAIT_CONNECT)
        return;
    int error = rfcomm_dlc_setmode(dlc);
    // The link is still changing its mode. The UA is held back, and rfcomm_session_linkmode sends
    // it and opens the DLC once the mode is reported.
    if (error == EINPROGRESS) {
        dlc->state = DLC_WAIT_MODE_IN;
        dlc->proto->connecting(dlc->upper);
        return;
    }
    if (!error)
        error = rfcomm_session_send_frame(rs, RFCOMM_FRAME_UA, uint8_t(dlci));
    if (!error)
        error = rfcomm_dlc_open(dlc);
    if (error)
        rfcomm_dlc_close(dlc, error);
}

void recv_disc(rfcomm_session* rs, int dlci)
{
    if (dlci == 0) {
        (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_UA, 0);
        // The channel stays up so that the UA can still leave: rfcomm_session_complete disconnects
        // it once the session is closed and no sent frame is outstanding.
        rs->state = SESSION_CLOSED;
        return;
    }
    rfcomm_dlc* dlc = rfcomm_dlc_lookup(rs, dlci);
    if (!dlc) {
        (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_DM, uint8_t(dlci));
        return;
    }
    // Error 0 marks an orderly end. The DLC is not used after this, and the UA takes its DLCI from
    // the received frame.
    rfcomm_dlc_close(dlc, 0);
    (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_UA, uint8_t(dlci));
}

// A UA does not say what it answers, so the state decides: a SABM while waiting for the
// connection, a DISC while waiting for the end. In other states it changes nothing on DLCI 0.
void recv_ua(rfcomm_session* rs, int dlci)
{
    if (dlci == 0) {
        if (rs->state == SESSION_WAIT_CONNECT) {
            callout_stop(&rs->timer);
            rs->state = SESSION_OPEN;
            rfcomm_session_start_dlcs(rs);
        } else if (rs->state == SESSION_WAIT_DISC) {
            callout_stop(&rs->timer);
            // Closed first, so that rfcomm_session_lookup already passes over this session while
            // its channel goes down.
            rs->state = SESSION_CLOSED;
            (void)l2cap_disconnect_pcb(rs->l2cap, 0);
        }
        return;
    }
    if (rfcomm_dlc* dlc = rfcomm_dlc_lookup(rs, dlci)) {
        if (dlc->state == DLC_WAIT_UA) {
            if (const int error = rfcomm_dlc_open(dlc))
                rfcomm_dlc_close(dlc, error);
            return;
        }
        if (dlc->state != DLC_WAIT_DISC)
            return;
        rfcomm_dlc_close(dlc, 0);
    }
    // Reached once a DLC's DISC is answered, or for a UA whose DLC is already gone. A session left
    // without DLCs is then ended with a DISC on DLCI 0.
    if (rs->dlcs.empty() && rs->state == SESSION_OPEN)
        rfcomm_session_wait_disc(rs);
}

// Data for one DLC. The chain owns the mbuf, so each early return drops the frame; `m` only
// aliases it until the release at the end.
void recv_uih(rfcomm_session* rs, int dlci, bool pf, mbuf* m)
{
    mbuf_chain frame(m);
    rfcomm_dlc* dlc = rfcomm_dlc_lookup(rs, dlci);
    if (!dlc) {
        (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_DM, uint8_t(dlci));
        return;
    }
    if (dlc->state != DLC_OPEN)
        return;
    if (rs->flags & SESSION_CFC) {
        // Under credit flow control the P/F bit says that the first byte of the payload is a
        // credit count, which is removed before the rest is treated as data.
        if (pf) {
            if (m->pkthdr.len < 1)
                return;
            uint8_t credits;
            m_copydata(m, 0, 1, &credits);
            m_adj(m, 1);
            // A peer may grant without end: the count stops at its largest value rather than wrap.
            dlc->tx_credits = dlc->tx_credits > INT32_MAX - credits ? INT32_MAX : dlc->tx_credits + credits;
            // New credits may free data that was waiting for them.
            if (credits && dlc->txbuf)
                rfcomm_dlc_start(dlc);
        }
        // Measured after the credits byte is gone, so a frame that brought credits alone ends here
        // and uses up no receive credit. Data beyond the credits or the room granted is dropped.
        const int length = m->pkthdr.len;
        if (length == 0 || dlc->rx_credits <= 0 || length > dlc->rx_room)
            return;
        dlc->rx_credits--;
        dlc->rx_room -= length;
    } else if (m->pkthdr.len == 0) {
        return;
    }
    dlc->proto->input(dlc->upper, frame.release());
}

// Multiplexer control messages.

int send_response(rfcomm_session* rs, uint8_t type, const void* data, size_t length)
{
    // A cr of 0 leaves the C/R bit of the type byte clear, the same bit that recv_mcc reads to
    // tell a command from a response.
    return rfcomm_session_send_mcc(rs, 0, type, data, length);
}

// The peer's answer to our PN: it settles frame size and credits, after which the SABM is sent or,
// if the link mode must change first, left to rfcomm_session_linkmode.
void recv_pn_response(rfcomm_session* rs, const rfcomm_mcc_pn& pn)
{
    rfcomm_dlc* dlc = rfcomm_dlc_lookup(rs, pn.dlci & RFCOMM_DLCI_MAX);
    if (!dlc)
        return;
    // Only a DLC waiting for this answer stops its timer: one waiting for UA or for the end of its
    // disconnection would otherwise wait for ever.
    if (dlc->state == DLC_WAIT_CONNECT)
        callout_stop(&dlc->timer);
    const uint16_t frame_size = hci_get16(pn.mtu);
    // The peer may lower the frame size but not raise it: with dlc->mtu at 500, an answer of 501
    // ends the DLC. The DISC is then awaited like any other, and recv_ua closes the DLC.
    if (frame_size < RFCOMM_MTU_MIN || frame_size > dlc->mtu) {
        dlc->state = DLC_WAIT_DISC;
        if (const int error = rfcomm_session_send_frame(rs, RFCOMM_FRAME_DISC, dlc->dlci)) {
            rfcomm_dlc_close(dlc, error);
            return;
        }
        callout_schedule(&dlc->timer, rfcomm_ack_timeout * hz);
        return;
    }
    dlc->mtu = frame_size;
    // Credits and SABM belong to the first answer only; one that comes later must not reset
    // credits already in use.
    if (dlc->state != DLC_WAIT_CONNECT)
        return;
    // The high four bits of the field tell whether the peer agreed to credits. The flag is the
    // session's, so it holds for all its DLCs.
    if ((pn.flow_control & 0xf0) == RFCOMM_PN_CFC_RSP) {
        rs->flags |= SESSION_CFC;
        dlc->tx_credits = pn.credits & RFCOMM_PN_CREDITS_MASK;
    }
    // Started before the mode request, so that one deadline also covers the wait in
    // DLC_WAIT_MODE_OUT.
    callout_schedule(&dlc->timer, rfcomm_ack_timeout * hz);
    int error = rfcomm_dlc_setmode(dlc);
    if (error == EINPROGRESS) {
        dlc->state = DLC_WAIT_MODE_OUT;
        dlc->proto->connecting(dlc->upper);
        return;
    }
    if (!error)
        error = rfcomm_session_send_frame(rs, RFCOMM_FRAME_SABM, dlc->dlci);
    if (error) {
        rfcomm_dlc_close(dlc, error);
        return;
    }
    dlc->state = DLC_WAIT_UA;
}

// The peer's proposal for a DLC, usually ahead of its SABM. The answer carries the values this
// side settled on.
void recv_pn_command(rfcomm_session* rs, const rfcomm_mcc_pn& pn)
{
    const int dlci = pn.dlci & RFCOMM_DLCI_MAX;
    rfcomm_dlc* dlc = rfcomm_dlc_lookup(rs, dlci);
    // A new connection is made only where a SABM could open it: on an open session, for a DLCI the peer's
    // side may open. Otherwise it would wait at the listener for a SABM that is refused.
    if (!dlc && rs->state == SESSION_OPEN && peer_may_open(rs, dlci))
        dlc = rfcomm_dlc_newconn(rs, dlci);
    if (!dlc)
        return;
    // The lower limit is applied last and so wins over the others: a proposal of 0 is answered
    // with RFCOMM_MTU_MIN.
    uint32_t frame_size = hci_get16(pn.mtu);
    frame_size = min<uint32_t>(frame_size, RFCOMM_MTU_MAX);
    frame_size = min<uint32_t>(frame_size, rs->mtu);
    frame_size = max<uint32_t>(frame_size, RFCOMM_MTU_MIN);
    dlc->mtu = uint16_t(frame_size);
    // The fields not named start at zero, so unless the block below fills them in, the answer
    // grants no credits and does not agree to credit flow control.
    rfcomm_mcc_pn answer = {.dlci = uint8_t(dlci), .priority = pn.priority, .ack_timer = 0, .max_retrans = 0};
    if (dlc->state == DLC_WAIT_CONNECT && (pn.flow_control & 0xf0) == RFCOMM_PN_CFC_CMD) {
        rs->flags |= SESSION_CFC;
        dlc->tx_credits = pn.credits & RFCOMM_PN_CREDITS_MASK;
        // As many whole frames as the receive room holds: 4096 bytes at a frame size of 500 give 8
        // credits, before the cap.
        dlc->rx_credits = min(dlc->rx_room / dlc->mtu, int(RFCOMM_MAX_CREDITS));
        answer.flow_control = RFCOMM_PN_CFC_RSP;
        answer.credits = uint8_t(dlc->rx_credits);
    }
    hci_put16(answer.mtu, dlc->mtu);
    if (const int error = send_response(rs, RFCOMM_MCC_PN, &answer, sizeof answer))
        rfcomm_dlc_close(dlc, error);
}

// Port settings: what the answer's mask says this side accepts.
constexpr uint8_t RPN_BR_9600 = 3, RPN_DATA_8 = 0x03, RPN_XON = 0x11, RPN_XOFF = 0x13;
// All within line_settings: both data bits set mean 8 bits, a clear stop bit means one stop bit, a
// clear parity bit means none.
constexpr uint8_t RPN_DATA_BITS = 0x03, RPN_STOP_BITS = 0x04, RPN_PARITY = 0x08;
// RPN_PM_FLOW spans the six flow-control bits, and RPN_PM_ALL adds bits 0 to 6, among them the
// parity type that has no constant of its own.
constexpr uint16_t RPN_PM_RATE = 0x0001, RPN_PM_DATA = 0x0002, RPN_PM_STOP = 0x0004, RPN_PM_PARITY = 0x0008,
                   RPN_PM_XON = 0x0020, RPN_PM_XOFF = 0x0040, RPN_PM_FLOW = 0x3f00, RPN_PM_ALL = 0x3f7f;

// A message of one byte asks for the current settings and gets the defaults below; the full one
// proposes settings. The caller lets no other length through.
void recv_rpn(rfcomm_session* rs, const uint8_t* values, size_t length)
{
    rfcomm_mcc_rpn rpn = {.dlci = values[0],
                          .bit_rate = RPN_BR_9600,
                          .line_settings = RPN_DATA_8,
                          .flow_control = 0,
                          .xon_char = RPN_XON,
                          .xoff_char = RPN_XOFF};
    // For the one-byte request every check below passes on the defaults, so the answer's mask is
    // 0x3f7f without 0x0010, that is 0x3f6f.
    uint16_t asked = RPN_PM_ALL;
    if (length == sizeof rpn) {
        memcpy(&rpn, values, sizeof rpn);
        asked = hci_get16(rpn.param_mask);
    }
    // The rate is accepted whatever its value. The other settings are accepted only where they
    // match the one value supported, and a bit that was not asked for stays clear.
    uint16_t mask = asked & RPN_PM_RATE;
    if ((asked & RPN_PM_DATA) && (rpn.line_settings & RPN_DATA_BITS) == RPN_DATA_8)
        mask |= RPN_PM_DATA;
    if ((asked & RPN_PM_STOP) && !(rpn.line_settings & RPN_STOP_BITS))
        mask |= RPN_PM_STOP;
    if ((asked & RPN_PM_PARITY) && !(rpn.line_settings & RPN_PARITY))
        mask |= RPN_PM_PARITY;
    // The parity type (mask bit 0x0010) is never acceptable.
    if ((asked & RPN_PM_XON) && rpn.xon_char == RPN_XON)
        mask |= RPN_PM_XON;
    if ((asked & RPN_PM_XOFF) && rpn.xoff_char == RPN_XOFF)
        mask |= RPN_PM_XOFF;
    // Flow control is taken as a whole: a mask of 0x0100 alone gets none of the six bits back.
    if ((asked & RPN_PM_FLOW) == RPN_PM_FLOW && rpn.flow_control == 0)
        mask |= RPN_PM_FLOW;
    hci_put16(rpn.param_mask, mask);
    (void)send_response(rs, RFCOMM_MCC_RPN, &rpn, sizeof rpn);
}

void recv_msc(rfcomm_session* rs, bool command, const uint8_t* values, size_t length)
{
    // The DLCI is in the upper six bits: 0x23 gives DLCI 8.
    const int dlci = values[0] >> DLCI_CHANNEL_SHIFT;
    rfcomm_dlc* dlc = rfcomm_dlc_lookup(rs, dlci);
    if (!command) {
        // The answer to the modem status an open DLC sent; in any other state the timer waits for more.
        if (dlc && dlc->state == DLC_OPEN)
            callout_stop(&dlc->timer);
        return;
    }
    if (!dlc) {
        (void)rfcomm_session_send_frame(rs, RFCOMM_FRAME_DM, uint8_t(dlci));
        return;
    }
    // The answer repeats the message: the DLCI, the modem status and, if there is one, the byte
    // after it.
    uint8_t answer[3] = {values[0]};
    size_t size = 1;
    // Read before the new status overwrites it; the restart at the end depends on the change from
    // stopped to not stopped.
    const bool was_stopped = dlc->remote_modem & RFCOMM_MSC_FC;
    if (length > 1) {
        dlc->remote_modem = values[1];
        answer[size++] = values[1];
        // A clear EA bit in the status announces one more byte.
        if (!(values[1] & RFCOMM_EA) && length > 2)
            answer[size++] = values[2];
    }
    (void)send_response(rs, RFCOMM_MCC_MSC, answer, size);
    // What the peer's flow-control signal held back goes now, not at the next write.
    if (was_stopped && !(dlc->remote_modem & RFCOMM_MSC_FC) && dlc->state == DLC_OPEN)
        rfcomm_dlc_start(dlc);
}

// One control message: type byte, length, values. Test is echoed from the mbuf itself; the others
// are copied to a small array and handed on by type.
void recv_mcc(rfcomm_session* rs, mbuf* m)
{
    mbuf_chain frame(m);
    const int total = m->pkthdr.len;
    if (total < 1)
        return;
    uint8_t type_byte;
    m_copydata(m, 0, 1, &type_byte);
    if (!(type_byte & RFCOMM_EA))
        return;
    // The length in 7-bit groups, the last one marked; values past 0x7fff count as 0x7fff.
    int offset = 1;
    uint32_t length = 0;
    for (int shift = 0;; shift += 7) {
        if (offset >= total)
            return;
        uint8_t byte;
        m_copydata(m, offset++, 1, &byte);
        // Only the groups at shifts 0, 7 and 14 count, so the shift stays below the width of the
        // integer however many bytes the peer sends. 0x90 0x03 gives 72 + (1 << 7) = 200.
        if (shift < 15)
            length |= uint32_t(byte >> 1) << shift;
        if (byte & RFCOMM_EA)
            break;
    }
    length = min<uint32_t>(length, 0x7fff);
    // The values must fill the frame exactly, so a cut-off message or a second one behind it is
    // dropped.
    if (int(length) != total - offset)
        return;
    m_adj(m, offset);
    const bool command = type_byte & RFCOMM_CR;
    const uint8_t type = uint8_t(type_byte >> TYPE_SHIFT);

    // Every message but Test is short; Test's values go back as they came.
    if (type == RFCOMM_MCC_TEST) {
        if (!command)
            return;
        mbuf* copy = m_copypacket(m, MB_DONTWAIT);
        if (!copy)
            return;
        mbuf_chain echo(copy);
        // Four bytes are enough: the type, and at most three 7-bit groups for a length up to
        // 0x7fff.
        uint8_t header[4] = {uint8_t(RFCOMM_MCC_TEST << TYPE_SHIFT | RFCOMM_EA)};
        int size = 1;
        uint32_t rest = length;
        do {
            header[size] = uint8_t((rest & 0x7f) << 1);
            rest >>= 7;
            if (!rest)
                header[size] |= RFCOMM_EA;
            size++;
        } while (rest);
        mbuf* answer = m_prepend(echo.release(), size, MB_DONTWAIT);
        if (!answer)
            return;
        // m_prepend leaves the packet length to its caller, and rfcomm_session_send_uih takes the
        // payload length from it.
        answer->pkthdr.len += size;
        memcpy(answer->data, header, size_t(size));
        (void)rfcomm_session_send_uih(rs, nullptr, 0, answer);
        return;
    }
    // The rest are short: their values, as far as the longest of them goes.
    uint8_t values[sizeof(rfcomm_mcc_pn)] = {};
    // Bytes past a short message stay zero and a long one is cut, so the cases below test `length`
    // before they trust the values.
    m_copydata(m, 0, int(min<uint32_t>(length, sizeof values)), values);

    switch (type) {
    case RFCOMM_MCC_NSC:
        // The loop ends because closing a DLC takes it off the list. The session is gone after the
        // free, and nothing up the call chain may touch it again.
        while (rfcomm_dlc* dlc = rs->dlcs.first())
            rfcomm_dlc_close(dlc, ECONNABORTED);
        rfcomm_session_free(rs);
        return;
    case RFCOMM_MCC_RLS:
        if (command && length == 2) {
            constexpr uint8_t RLS_STATUS_MASK = 0x0f;
            const uint8_t answer[2] = {uint8_t(values[0] | RFCOMM_CR | RFCOMM_EA),
                                       uint8_t(values[1] & RLS_STATUS_MASK)};
            (void)send_response(rs, RFCOMM_MCC_RLS, answer, sizeof answer);
        }
        return;
    case RFCOMM_MCC_FCOFF:
        if (command) {
            // This stops data for the whole session. The answer still goes out, as control
            // messages do not pass through a DLC's queue.
            rs->flags |= SESSION_TX_STOP;
            (void)send_response(rs, RFCOMM_MCC_FCOFF, nullptr, 0);
        }
        return;
    case RFCOMM_MCC_FCON:
        if (command) {
            rs->flags &= uint16_t(~SESSION_TX_STOP);
            (void)send_response(rs, RFCOMM_MCC_FCON, nullptr, 0);
            // What waited during the stop goes now, not at the next write.
            for (rfcomm_dlc* dlc : rs->dlcs.removable())
                if (dlc->state == DLC_OPEN)
                    rfcomm_dlc_start(dlc);
        }
        return;
    case RFCOMM_MCC_PN: {
        if (length != sizeof(rfcomm_mcc_pn))
            return;
        rfcomm_mcc_pn pn;
        memcpy(&pn, values, sizeof pn);
        if (command)
            recv_pn_command(rs, pn);
        else
            recv_pn_response(rs, pn);
        return;
    }
    case RFCOMM_MCC_RPN:
        if (command && (length == sizeof(rfcomm_mcc_rpn) || length == 1))
            recv_rpn(rs, values, length);
        return;
    case RFCOMM_MCC_MSC:
        if (length >= 1)
            recv_msc(rs, command, values, length);
        return;
    // An unknown type goes back as it came, C/R bit included, so the peer can tell which message
    // was not understood.
    default:
        (void)send_response(rs, RFCOMM_MCC_NSC, &type_byte, 1);
        return;
    }
}

} // namespace

void rfcomm_session_input(void* arg, mbuf* m)
{
    auto* rs = static_cast<rfcomm_session*>(arg);
    mbuf_chain frame(m);
    // Address, control, one length byte and the FCS.
    constexpr int FRAME_MIN = 4;
    if (m->pkthdr.len < FRAME_MIN)
        return;
    uint8_t header[3];
    m_copydata(m, 0, 3, header);
    const uint8_t address = header[0], control = header[1];
    int header_size = 3;
    int length = header[2] >> 1;
    // A clear EA bit announces a second length byte, which holds eight more bits rather than
    // seven: 0x90 0x01 gives 72 | 1 << 7 = 200.
    if (!(header[2] & RFCOMM_EA)) {
        if (m->pkthdr.len < FRAME_MIN + 1)
            return;
        uint8_t more;
        m_copydata(m, 3, 1, &more);
        length |= more << 7;
        header_size = 4;
    }
    uint8_t fcs;
    // Read before the trimming below removes it from the end of the frame.
    m_copydata(m, m->pkthdr.len - 1, 1, &fcs);
    const uint8_t type = control & uint8_t(~RFCOMM_PF);
    uint8_t covered[4] = {address, control, header[2]};
    if (header_size == 4)
        m_copydata(m, 3, 1, &covered[3]);
    const size_t covered_size = type == RFCOMM_FRAME_UIH ? 2 : size_t(header_size);
    if (!rfcomm_fcs_good(covered, covered_size, fcs))
        return;
    m_adj(m, header_size);
    m_adj(m, -1);
    const int dlci = address >> DLCI_CHANNEL_SHIFT;
    const bool pf = control & RFCOMM_PF;

    switch (type) {
    case RFCOMM_FRAME_DM:
        recv_dm(rs, dlci);
        return;
    case RFCOMM_FRAME_SABM:
        // SABM, DISC and UA count only with the P/F bit set; a DM is taken either way.
        if (pf)
            recv_sabm(rs, dlci);
        return;
    case RFCOMM_FRAME_DISC:
        if (pf)
            recv_disc(rs, dlci);
        return;
    case RFCOMM_FRAME_UA:
        if (pf)
            recv_ua(rs, dlci);
        return;
    case RFCOMM_FRAME_UIH:
        // With credits, the credits byte comes on top of the length.
        if (length + (pf ? 1 : 0) != m->pkthdr.len)
            return;
        if (dlci == 0)
            recv_mcc(rs, frame.release());
        else
            recv_uih(rs, dlci, pf, frame.release());
        return;
    default:
        return;
    }
}
