// RFCOMM: serial connections (DLCs) multiplexed over one L2CAP channel per pair of devices (a session), with
// the frame format, the multiplexer's control messages and credit-based flow control of the serial
// multiplexer standard. Everything here runs with bt_lock held unless it says otherwise.
#pragma once

#include "bluetooth/l2cap.h"
#include "bluetooth/rfcomm_fcs.h"

struct rfcomm_dlc;
inline list_link<rfcomm_dlc>& rfcomm_dlc_next(rfcomm_dlc*);

// Session flags and states.
inline constexpr uint16_t RFCOMM_SESSION_INITIATOR = 0x1, RFCOMM_SESSION_CFC = 0x2,
                          RFCOMM_SESSION_TX_STOP = 0x8, RFCOMM_SESSION_FREEING = 0x10;
enum : uint16_t {
    RFCOMM_SESSION_CLOSED,
    RFCOMM_SESSION_WAIT_CONNECT,
    RFCOMM_SESSION_OPEN,
    RFCOMM_SESSION_WAIT_DISC,
    RFCOMM_SESSION_LISTEN,
};

// One frame handed to L2CAP and not yet completed.
struct rfcomm_credit {
    rfcomm_dlc* dlc; // null for the session's own frames, or once the DLC has closed
    uint16_t len;
    list_link<rfcomm_credit> next;
};

struct rfcomm_session {
    l2cap_channel* l2cap;
    uint16_t flags;
    uint16_t state;
    uint16_t mtu;
    ::list<rfcomm_credit, &rfcomm_credit::next> credits; // in the order the frames left
    ::list<rfcomm_dlc, rfcomm_dlc_next> dlcs;            // newest first
    callout timer;
    list_link<rfcomm_session> list;
};

// DLC flags and states.
inline constexpr uint16_t RFCOMM_DLC_DETACHED = 0x1, RFCOMM_DLC_SHUTDOWN = 0x2;
enum : uint16_t {
    RFCOMM_DLC_CLOSED,
    RFCOMM_DLC_WAIT_SESSION,
    RFCOMM_DLC_WAIT_CONNECT,
    RFCOMM_DLC_WAIT_MODE_OUT,
    RFCOMM_DLC_WAIT_MODE_IN,
    RFCOMM_DLC_WAIT_UA,
    RFCOMM_DLC_OPEN,
    RFCOMM_DLC_WAIT_DISC,
    RFCOMM_DLC_LISTEN,
};

// V.24 signals of the modem status command.
inline constexpr uint8_t RFCOMM_MSC_FC = 0x02, RFCOMM_MSC_RTC = 0x04, RFCOMM_MSC_RTR = 0x08,
                         RFCOMM_MSC_IC = 0x40, RFCOMM_MSC_DV = 0x80;

struct rfcomm_dlc {
    rfcomm_session* parent_session; // null while closed
    uint8_t dlci;
    uint16_t flags;
    uint16_t state;
    uint16_t mtu;
    int link_mode;
    bt_sockaddr local_addr, remote_addr;
    uint8_t local_modem, remote_modem;
    int rx_credits, rx_room, tx_credits;
    int pending;
    callout timer;
    mbuf* txbuf;
    const bt_upper_ops* proto;
    void* upper;
    list_link<rfcomm_dlc> list;
};

inline list_link<rfcomm_dlc>& rfcomm_dlc_next(rfcomm_dlc* dlc) { return dlc->list; }

// Frame types (with the poll/final bit clear) and the bit itself.
inline constexpr uint8_t RFCOMM_FRAME_SABM = 0x2f, RFCOMM_FRAME_DISC = 0x43, RFCOMM_FRAME_UA = 0x63,
                         RFCOMM_FRAME_DM = 0x0f, RFCOMM_FRAME_UIH = 0xef, RFCOMM_PF = 0x10;
// Multiplexer control message types, as the type byte carries them without its EA and C/R bits.
inline constexpr uint8_t RFCOMM_MCC_NSC = 0x04, RFCOMM_MCC_TEST = 0x08, RFCOMM_MCC_RLS = 0x14,
                         RFCOMM_MCC_FCOFF = 0x18, RFCOMM_MCC_PN = 0x20, RFCOMM_MCC_RPN = 0x24,
                         RFCOMM_MCC_FCON = 0x28, RFCOMM_MCC_MSC = 0x38;

extern list<rfcomm_session, &rfcomm_session::list> rfcomm_session_active, rfcomm_session_listen;
extern int rfcomm_mcc_timeout, rfcomm_ack_timeout, rfcomm_mtu_default, rfcomm_sendspace, rfcomm_recvspace;
