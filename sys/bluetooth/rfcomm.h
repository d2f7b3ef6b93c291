// RFCOMM: serial connections (DLCs) multiplexed over one L2CAP channel per pair of devices (a session), with
// the frame format, the multiplexer's control messages and credit-based flow control of the serial
// multiplexer standard. Everything here runs with bt_lock held unless it says otherwise; the timers take it.
#pragma once

#include "bluetooth/l2cap.h"
#include "bluetooth/rfcomm_fcs.h"

struct rfcomm_dlc;
inline list_link<rfcomm_dlc>& rfcomm_dlc_next(rfcomm_dlc*);

// Session flags and states.
inline constexpr uint16_t SESSION_INITIATOR = 0x1, SESSION_CFC = 0x2, SESSION_TX_STOP = 0x8,
                          SESSION_FREEING = 0x10;
enum : uint16_t {
    SESSION_CLOSED,
    SESSION_WAIT_CONNECT,
    SESSION_OPEN,
    SESSION_WAIT_DISC,
    SESSION_LISTEN,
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
inline constexpr uint16_t DLC_DETACHED = 0x1, DLC_SHUTDOWN = 0x2;
enum : uint16_t {
    DLC_CLOSED,
    DLC_WAIT_SESSION,
    DLC_WAIT_CONNECT,
    DLC_WAIT_MODE_OUT,
    DLC_WAIT_MODE_IN,
    DLC_WAIT_UA,
    DLC_OPEN,
    DLC_WAIT_DISC,
    DLC_LISTEN,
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

// Frame types (with the poll/final bit clear) and the bit itself; the address's EA and C/R bits.
inline constexpr uint8_t RFCOMM_FRAME_SABM = 0x2f, RFCOMM_FRAME_DISC = 0x43, RFCOMM_FRAME_UA = 0x63,
                         RFCOMM_FRAME_DM = 0x0f, RFCOMM_FRAME_UIH = 0xef, RFCOMM_PF = 0x10;
inline constexpr uint8_t RFCOMM_EA = 0x01, RFCOMM_CR = 0x02;
// Multiplexer control message types, as the type byte carries them without its EA and C/R bits.
inline constexpr uint8_t RFCOMM_MCC_NSC = 0x04, RFCOMM_MCC_TEST = 0x08, RFCOMM_MCC_RLS = 0x14,
                         RFCOMM_MCC_FCOFF = 0x18, RFCOMM_MCC_PN = 0x20, RFCOMM_MCC_RPN = 0x24,
                         RFCOMM_MCC_FCON = 0x28, RFCOMM_MCC_MSC = 0x38;

// Parameter negotiation, as its values lie in the message.
struct rfcomm_mcc_pn {
    uint8_t dlci;
    uint8_t flow_control; // the convergence layer in the high nibble
    uint8_t priority;
    uint8_t ack_timer;
    uint8_t mtu[2]; // little-endian
    uint8_t max_retrans;
    uint8_t credits;
};
static_assert(sizeof(rfcomm_mcc_pn) == 8);
inline constexpr uint8_t RFCOMM_PN_CFC_CMD = 0xf0, RFCOMM_PN_CFC_RSP = 0xe0, RFCOMM_PN_CREDITS_MASK = 0x07;

// Remote port negotiation, and the parameter mask of its answer.
struct rfcomm_mcc_rpn {
    uint8_t dlci;
    uint8_t bit_rate;
    uint8_t line_settings;
    uint8_t flow_control;
    uint8_t xon_char;
    uint8_t xoff_char;
    uint8_t param_mask[2]; // little-endian
};
static_assert(sizeof(rfcomm_mcc_rpn) == 8);

inline constexpr unsigned RFCOMM_DLCI_MAX = 63, RFCOMM_MAX_CREDITS = 7, RFCOMM_MAX_PENDING = 7;
inline constexpr int RFCOMM_MTU_DEFAULT = 127;

extern list<rfcomm_session, &rfcomm_session::list> rfcomm_session_active, rfcomm_session_listen;
extern int rfcomm_mcc_timeout, rfcomm_ack_timeout, rfcomm_mtu_default, rfcomm_sendspace, rfcomm_recvspace;
extern const bt_upper_ops rfcomm_session_proto;

// Sessions.
void rfcomm_init();
rfcomm_session* rfcomm_session_alloc(list<rfcomm_session, &rfcomm_session::list>* list,
                                     const bt_sockaddr* local);
void rfcomm_session_free(rfcomm_session* rs);
rfcomm_session* rfcomm_session_lookup(const bt_sockaddr* local, const bt_sockaddr* remote);
[[nodiscard]] int rfcomm_session_send_frame(rfcomm_session* rs, uint8_t type, uint8_t dlci);
[[nodiscard]] int rfcomm_session_send_uih(rfcomm_session* rs, rfcomm_dlc* dlc, int credits, mbuf* m);
[[nodiscard]] int rfcomm_session_send_mcc(rfcomm_session* rs, int cr, uint8_t type, const void* data,
                                          size_t length);
void rfcomm_session_input(void* arg, mbuf* m);
// The session's DLCs waiting for it are started now that it is open.
void rfcomm_session_start_dlcs(rfcomm_session* rs);
// The session has no DLC left after an outgoing failure or a stray answer: it says goodbye.
void rfcomm_session_wait_disc(rfcomm_session* rs);

// DLCs: what the session layer calls.
rfcomm_dlc* rfcomm_dlc_lookup(rfcomm_session* rs, int dlci);
rfcomm_dlc* rfcomm_dlc_newconn(rfcomm_session* rs, int dlci);
void rfcomm_dlc_close(rfcomm_dlc* dlc, int error);
void rfcomm_dlc_timeout(void* arg);
[[nodiscard]] int rfcomm_dlc_setmode(rfcomm_dlc* dlc);
[[nodiscard]] int rfcomm_dlc_connect(rfcomm_dlc* dlc);
[[nodiscard]] int rfcomm_dlc_open(rfcomm_dlc* dlc);
void rfcomm_dlc_start(rfcomm_dlc* dlc);

// DLCs: what an RFCOMM user calls.
[[nodiscard]] int rfcomm_attach_pcb(rfcomm_dlc** handle, const bt_upper_ops* proto, void* upper);
[[nodiscard]] int rfcomm_bind_pcb(rfcomm_dlc* dlc, const bt_sockaddr* addr);
void rfcomm_sockaddr_pcb(const rfcomm_dlc* dlc, bt_sockaddr* out);
void rfcomm_peeraddr_pcb(const rfcomm_dlc* dlc, bt_sockaddr* out);
[[nodiscard]] int rfcomm_connect_pcb(rfcomm_dlc* dlc, const bt_sockaddr* dest);
[[nodiscard]] int rfcomm_listen_pcb(rfcomm_dlc* dlc);
[[nodiscard]] int rfcomm_disconnect_pcb(rfcomm_dlc* dlc, int linger);
void rfcomm_detach_pcb(rfcomm_dlc** handle);
[[nodiscard]] int rfcomm_send_pcb(rfcomm_dlc* dlc, mbuf* m);
[[nodiscard]] int rfcomm_rcvd_pcb(rfcomm_dlc* dlc, size_t room);
[[nodiscard]] int rfcomm_setopt(rfcomm_dlc* dlc, const sockopt* option);
[[nodiscard]] int rfcomm_getopt(rfcomm_dlc* dlc, sockopt* option);
