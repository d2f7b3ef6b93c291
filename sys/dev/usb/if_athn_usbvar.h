// athn_usb: the USB front end of the Atheros chip code, for adapters built on the AR9271 or on the AR7010
// bridge. The chip's MAC runs behind a microcontroller whose firmware the host loads at attach; the host
// then talks to it with a host-target layer (HTC) whose services are bound to endpoints, and the WMI
// service carries commands with replies and events. Register access of the chip core travels as batched
// WMI commands.
//
// Commands are issued from thread context only (attach hook, the driver task, init, stop and ioctls);
// wmi_busy serialises them. The receive-interrupt completion takes wmi_lock or htc_lock only to match a
// reply and wake its waiter. The register write buffer has no lock: only command paths fill it.
#pragma once

#include "dev/ic/athnvar.h"
#include "dev/usb/usbdi.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "net80211/wlan.h"

inline constexpr unsigned ATHN_USB_TX_BUFS = 9; // the first is the beacon buffer
inline constexpr unsigned ATHN_USB_TXBUFSZ = 2360;
inline constexpr unsigned ATHN_USB_RXBUFSZ = 8192;
inline constexpr unsigned ATHN_USB_CMDBUFSZ = 512;
inline constexpr unsigned ATHN_USB_WBUF = 32; // register writes held back
inline constexpr unsigned ATHN_USB_RING = 32;
inline constexpr unsigned ATHN_USB_RING_ARG = 256;
inline constexpr unsigned ATHN_USB_DATA_EPS = 4;
inline constexpr unsigned ATHN_USB_RX_MAXLEN = 2048;

// Flags of the device table's rows.
inline constexpr uint32_t ATHN_USB_FLAG_AR7010 = 0x01;

// The bulk-out stream header before every HTC frame, and the bulk-in record header.
struct ar_stream_hdr {
    le16 len;
    le16 tag;
};
static_assert(sizeof(ar_stream_hdr) == 4);
inline constexpr uint16_t AR_USB_TX_STREAM_TAG = 0x697e, AR_USB_RX_STREAM_TAG = 0x4e00;

struct ar_htc_frame_hdr {
    uint8_t endpoint_id;
    uint8_t flags;
    be16 payload_len;
    uint8_t control[4];
};
static_assert(sizeof(ar_htc_frame_hdr) == 8);
inline constexpr uint8_t AR_HTC_FLAG_TRAILER = 0x02;

struct ar_htc_msg_conn_svc {
    be16 svc_id;
    be16 conn_flags;
    uint8_t dl_pipeid;
    uint8_t ul_pipeid;
    uint8_t reserved[2];
};
static_assert(sizeof(ar_htc_msg_conn_svc) == 8);

struct ar_htc_msg_conn_svc_rsp {
    be16 svc_id;
    uint8_t status;
    uint8_t endpoint_id;
    uint8_t unused[4];
};
static_assert(sizeof(ar_htc_msg_conn_svc_rsp) == 8);

struct ar_htc_msg_config_pipe {
    uint8_t pipe_id;
    uint8_t credits;
};
static_assert(sizeof(ar_htc_msg_config_pipe) == 2);

inline constexpr uint16_t AR_HTC_MSG_READY = 1, AR_HTC_MSG_CONN_SVC = 2, AR_HTC_MSG_CONN_SVC_RSP = 3,
                          AR_HTC_MSG_SETUP_COMPLETE = 4, AR_HTC_MSG_CONF_PIPE = 5,
                          AR_HTC_MSG_CONF_PIPE_RSP = 6;

struct ar_wmi_cmd_hdr {
    be16 cmd_id;
    be16 seq_no;
};
static_assert(sizeof(ar_wmi_cmd_hdr) == 4);
inline constexpr uint16_t AR_WMI_EVT_FLAG = 0x1000;

inline constexpr uint16_t AR_WMI_CMD_DISABLE_INTR = 3, AR_WMI_CMD_ENABLE_INTR = 4, AR_WMI_CMD_ATH_INIT = 6,
                          AR_WMI_CMD_ABORT_TXQ = 12, AR_WMI_CMD_START_RECV = 13, AR_WMI_CMD_STOP_RECV = 14,
                          AR_WMI_CMD_FLUSH_RECV = 15, AR_WMI_CMD_SET_MODE = 16, AR_WMI_CMD_NODE_CREATE = 18,
                          AR_WMI_CMD_NODE_REMOVE = 19, AR_WMI_CMD_VAP_REMOVE = 20, AR_WMI_CMD_VAP_CREATE = 21,
                          AR_WMI_CMD_REG_READ = 23, AR_WMI_CMD_REG_WRITE = 24, AR_WMI_CMD_RC_RATE_UPDATE = 26,
                          AR_WMI_CMD_TARGET_IC_UPDATE = 29;
inline constexpr uint16_t AR_WMI_EVT_SWBA = 2, AR_WMI_EVT_FATAL = 3;

struct ar_wmi_cmd_reg_write {
    be32 addr;
    be32 val;
};
static_assert(sizeof(ar_wmi_cmd_reg_write) == 8);

// The firmware's interface record.
struct ar_htc_target_vif {
    uint8_t index;
    uint8_t des_bssid[6];
    be32 opmode;
    uint8_t myaddr[6];
    uint8_t reserved1[16];
    be16 rtsthreshold;
    uint8_t reserved2[2];
};
static_assert(sizeof(ar_htc_target_vif) == 37);
inline constexpr uint32_t AR_HTC_M_STA = 1, AR_HTC_M_AHDEMO = 3, AR_HTC_M_HOSTAP = 6, AR_HTC_M_MONITOR = 8;

// The firmware's node record.
struct ar_htc_target_sta {
    be16 associd;
    uint8_t reserved1[6];
    uint8_t macaddr[6];
    uint8_t bssid[6];
    uint8_t sta_index;
    uint8_t reserved2[6];
    uint8_t is_peer;
    uint8_t reserved3[12];
    uint8_t is_self;
    be16 maxampdu;
    uint8_t reserved4[6];
};
static_assert(sizeof(ar_htc_target_sta) == 49);

// The firmware's rate record of a node.
struct ar_htc_target_rate {
    uint8_t sta_index;
    uint8_t isnew;
    uint8_t reserved1[4];
    uint8_t nrates;
    uint8_t rates[ATHN_NODE_RATES];
    uint8_t reserved2[46];
};
static_assert(sizeof(ar_htc_target_rate) == 68);

// The firmware's capabilities record.
struct ar_htc_cap_target {
    be32 ampdu_limit;
    be32 flags;
    be32 mask;
    uint8_t ampdu_subframes;
    uint8_t txchainmask;
    uint8_t txchainmask_legacy;
    uint8_t protmode;
    uint8_t tx_aggr;
};
static_assert(sizeof(ar_htc_cap_target) == 17);

// Before each data frame, and before each management or control frame.
struct ar_tx_frame_hdr {
    uint8_t data_type;
    uint8_t node_idx;
    uint8_t vif_idx;
    uint8_t tid;
    be32 flags;
    uint8_t key_type;
    uint8_t key_idx;
    uint8_t reserved[26];
};
static_assert(sizeof(ar_tx_frame_hdr) == 36);
inline constexpr uint8_t AR_HTC_AMPDU_NONE = 2; // data frames are sent one by one
inline constexpr uint32_t AR_HTC_TX_RTSCTS = 2, AR_HTC_TX_CTSONLY = 1;
inline constexpr uint8_t AR_KEY_NONE = 0xff;

struct ar_tx_mgmt_hdr {
    uint8_t node_idx;
    uint8_t vif_idx;
    uint8_t tid;
    uint8_t flags;
    uint8_t key_type;
    uint8_t key_idx;
    uint8_t reserved[2];
};
static_assert(sizeof(ar_tx_mgmt_hdr) == 8);

// The firmware's receive status before each received frame.
struct ar_rx_status {
    be64 rs_tstamp;
    be16 rs_datalen;
    uint8_t rs_status;
    uint8_t rs_phyerr;
    int8_t rs_rssi;
    uint8_t rs_rssi_ctl[3];
    uint8_t rs_rssi_ext[3];
    uint8_t rs_keyix;
    uint8_t rs_rate;
    uint8_t rs_antenna;
    uint8_t rs_more;
    uint8_t rs_isaggr;
    uint8_t rs_moreaggr;
    uint8_t rs_num_delims;
    uint8_t rs_flags;
    uint8_t rs_dummy;
    be32 evm[3];
};
static_assert(sizeof(ar_rx_status) == 40);
inline constexpr uint8_t AR_RX_RATE_MCS = 0x80, AR_RX_RATE_CCK = 0x10, AR_RX_RATE_SHORTPRE = 0x04;
inline constexpr uint8_t AR_RXS_FLAG_GI = 0x04;

struct athn_usb_softc;

struct athn_usb_tx_data {
    athn_usb_softc* sc;
    usbd_xfer* xfer;
    uint8_t* buf;
    list_link<athn_usb_tx_data> next;
};

using athn_usb_task_cb = void (*)(athn_usb_softc*, void*);

struct athn_usb_host_cmd {
    athn_usb_task_cb cb;
    alignas(8) uint8_t data[ATHN_USB_RING_ARG];
};

struct athn_usb_newstate_arg {
    ieee80211_state state;
    int arg;
};

struct athn_usb_rx_partial {
    mbuf* m;       // the frame being gathered, or null while its bytes are skipped
    unsigned offs; // bytes copied
    unsigned left; // bytes still to come, padding to 4 bytes excluded
    unsigned pad;  // padding that follows them
};

struct athn_usb_softc {
    athn_softc sc_sc; // first: the chip code takes this record for its own
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    uint32_t row_flags;
    uint16_t release;

    usbd_pipe* tx_data_pipe;
    usbd_pipe* rx_data_pipe;
    usbd_pipe* rx_intr_pipe;
    usbd_pipe* tx_intr_pipe;
    uint8_t* ibuf;
    uint32_t ibuflen;

    usbd_xfer* wmi_xfer;
    uint8_t* wmi_buf;
    usbd_xfer* htc_xfer;
    uint8_t* htc_buf;

    uint8_t ctrl_ep, beacon_ep, cab_ep, uapsd_ep, mgmt_ep;
    uint8_t data_ep[ATHN_USB_DATA_EPS];

    mutex wmi_lock; // guards the WMI state below
    condvar wmi_cv_tx, wmi_cv_cmd;
    uint16_t wmi_seq;
    uint16_t pending_cmd;
    uint8_t* reply_buf;
    size_t reply_len; // room at reply_buf
    bool wmi_busy;

    mutex htc_lock; // guards the HTC state below
    condvar htc_cv_busy, htc_cv_msg;
    uint16_t pending_msg;
    ar_htc_msg_conn_svc_rsp* conn_rsp;
    bool htc_busy;

    ar_wmi_cmd_reg_write wbuf[ATHN_USB_WBUF];
    unsigned wcount;

    volatile int gone;
    bool attach_done, core_attached;
    mutex usb_lock; // held by init, stop and detach

    mutex txbuf_lock; // guards tx_free and bcn_buf
    athn_usb_tx_data tx_data[ATHN_USB_TX_BUFS];
    list<athn_usb_tx_data, &athn_usb_tx_data::next> tx_free;
    athn_usb_tx_data* bcn_buf;

    usbd_xfer* rx_xfer;
    uint8_t* rx_buf;
    athn_usb_rx_partial rx_partial;

    usb_task sc_task;
    mutex task_lock; // guards the ring
    condvar task_cv;
    athn_usb_host_cmd ring[ATHN_USB_RING];
    unsigned ring_head, ring_tail, ring_count;
    unsigned ring_resets; // emptyings of the ring by an init, which the task's run in progress must not undo
    bool side_pending;    // a state change waits beside the full ring
    athn_usb_newstate_arg side;
    timeval ring_notice;

    void (*saved_node_cleanup)(ieee80211_node*);
    ieee80211_beacon_offsets bo;
};

inline athn_usb_softc* athn_usb_of(athn_softc* sc) { return reinterpret_cast<athn_usb_softc*>(sc); }

// Firmware, HTC, WMI and register access (athn_usb_wmi.cpp).
[[nodiscard]] int athn_usb_load_firmware(athn_usb_softc* usc);
[[nodiscard]] int athn_usb_htc_setup(athn_usb_softc* usc);
[[nodiscard]] int athn_usb_wmi_xcmd(athn_usb_softc* usc, uint16_t cmd_id, const void* ibuf, unsigned ilen,
                                    void* obuf, size_t olen);
inline int athn_usb_wmi_cmd(athn_usb_softc* usc, uint16_t cmd_id)
{
    return athn_usb_wmi_xcmd(usc, cmd_id, nullptr, 0, nullptr, 0);
}
uint32_t athn_usb_read(athn_softc* sc, uint32_t addr);
void athn_usb_write(athn_softc* sc, uint32_t addr, uint32_t val);
int athn_usb_write_barrier(athn_softc* sc);
void athn_usb_intr(usbd_xfer* xfer, void* priv, usbd_status status);
bool athn_usb_dying(const athn_usb_softc* usc);
// Waits, in steps of a second and at most five of them, while *flag holds; the lock is held.
[[nodiscard]] int athn_usb_wait_clear(condvar* cv, mutex* lock, const bool* flag);

// Frames (athn_usb_frames.cpp).
void athn_usb_start(ifnet* ifp);
void athn_usb_watchdog(ifnet* ifp);
void athn_usb_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);
void athn_usb_swba(athn_usb_softc* usc);
[[nodiscard]] int athn_usb_rx_submit(athn_usb_softc* usc);
void athn_usb_rx_partial_clear(athn_usb_softc* usc);
