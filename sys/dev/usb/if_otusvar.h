// otus: the adapter record, shared by the command and radio layer (otus_cmd.cpp: firmware, commands,
// register batches, EEPROM, the PHY and radio tables, channels) and the attach, state and frame layer
// (if_otus.cpp).
//
// Commands sleep for their replies: they run in thread context only (the attach hook, init, stop, ioctls
// and the driver task). Replies arrive in the bulk-in completion, which takes cmd_lock to match them.
// write_lock is held by every register sequence and is always taken before cmd_lock.
#pragma once

#include "abi/bpf.h"
#include "dev/usb/if_otusreg.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbwifi.h"
#include "kern/device/device.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "net/if_ether.h"
#include "net80211/amrr.h"
#include "net80211/node.h"
#include "net80211/wlan.h"

inline constexpr unsigned OTUS_TX_DATA_LIST_COUNT = 8;
inline constexpr unsigned OTUS_TXBUFSZ = 4096;
inline constexpr unsigned OTUS_RXBUFSZ = 8192;
inline constexpr unsigned OTUS_HOST_CMD_RING_COUNT = 32;
inline constexpr unsigned OTUS_CMD_ARG = 256;
inline constexpr unsigned OTUS_RATES = 12; // rows of otus_rates; this index stands for none
inline constexpr unsigned OTUS_RADIOTAP_LEN = IEEE80211_RADIOTAP_LEN;
inline constexpr unsigned OTUS_RADIOTAP_ATTACH = 88; // 24 + 64

struct otus_softc;
using otus_cmd_cb = void (*)(otus_softc* sc, void* arg);

struct otus_host_cmd {
    otus_cmd_cb cb;
    uint8_t data[OTUS_CMD_ARG];
};

struct otus_cmd_newstate {
    ieee80211_state state;
    int arg;
};

struct otus_node {
    ieee80211_node ni; // first: the stack sees the node
    ieee80211_amrr_state amn;
    uint8_t ridx[WLAN_RATE_MAXSIZE];
};

struct otus_tx_data {
    otus_softc* sc;
    usbd_xfer* xfer;
    uint8_t* buf;
    otus_tx_data* next; // on the free list
};

struct otus_rx_data {
    otus_softc* sc;
    usbd_xfer* xfer;
    uint8_t* buf;
};

struct otus_rx_tap_tail {
    int8_t antsignal;
};
using otus_rx_radiotap = ieee80211_radiotap<otus_rx_tap_tail>;
static_assert(sizeof(otus_rx_radiotap) == OTUS_RADIOTAP_LEN);

using otus_tx_radiotap = ieee80211_radiotap_bare;
static_assert(sizeof(otus_tx_radiotap) == OTUS_RADIOTAP_LEN);

struct otus_softc {
    device_t sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    ether_common sc_ec;
    ieee80211com sc_ic;
    int (*sc_newstate)(ieee80211com*, ieee80211_state, int);
    void (*led_update)(otus_softc*);
    int gone;
    bool init_done;    // locks, task and callouts exist
    bool ifp_attached; // the attach hook attached the interface

    usbd_pipe* data_rx_pipe;
    usbd_pipe* cmd_rx_pipe;
    usbd_pipe* data_tx_pipe;
    usbd_pipe* cmd_tx_pipe;
    uint8_t* ibuf;
    size_t ibuf_size;

    // Commands: one outstanding at a time.
    mutex cmd_lock;
    condvar cmd_cv; // "otuscmd"
    usbd_xfer* cmd_xfer;
    uint8_t* cmd_buf; // null while the pipes are closed
    uint16_t cmd_seq;
    uint8_t* reply_buf;  // where the pending command's reply goes, or null
    unsigned reply_size; // what reply_buf holds
    uint8_t reply_seen;

    mutex write_lock;                        // every register sequence
    uint32_t wqueue[2 * AR_MAX_WRITE_PAIRS]; // address and value pairs
    unsigned wqueue_len;                     // pairs

    uint8_t rom[AR_EEPROM_SIZE];
    uint8_t band_caps, rx_chains, tx_chains;

    // Radio.
    int cold_reset;
    ieee80211_channel* cur_channel;
    bool phy_table_5ghz; // which band's PHY values were written last

    // The driver task and its ring.
    usb_task sc_task;
    mutex task_lock; // a spin mutex: the ring's indexes and count
    condvar task_cv; // "otustsk"
    otus_host_cmd cmd_ring[OTUS_HOST_CMD_RING_COUNT];
    unsigned ring_cur, ring_next, ring_queued;
    bool ring_running; // the task runs a command, still counted
    // A state change that found the ring full waits here, the latest winning; it runs after the ring.
    bool side_pending;
    otus_cmd_newstate side;
    timeval ring_full_notice;

    callout scan_to, calib_to;
    ieee80211_amrr_params amrr;
    mutex media_lock;

    mutex tx_lock; // the free list
    otus_tx_data tx_data[OTUS_TX_DATA_LIST_COUNT];
    otus_tx_data* tx_free;
    otus_rx_data rx_data;
    int tx_timer;

    uint8_t fixed_ridx;
    uint32_t led_state;
    uint8_t rx_drop_mask;
    uint16_t if_flags;

    otus_rx_radiotap sc_rxtap;
    otus_tx_radiotap sc_txtap;
    void* sc_drvbpf;
};

// Commands and register batches (callers of the write queue hold write_lock).
[[nodiscard]] int otus_cmd(otus_softc* sc, uint8_t code, const void* idata, unsigned ilen, void* odata,
                           unsigned osize);
void otus_reg_queue(otus_softc* sc, uint32_t reg, uint32_t val);
[[nodiscard]] int otus_reg_flush(otus_softc* sc);
// The bulk-in stream's command record: `len` bytes of reply header and payload behind the PLCP field.
void otus_cmd_rxeof(otus_softc* sc, const uint8_t* buf, unsigned len);
void otus_bss_retry(otus_softc* sc); // the event layer's count of a failed transmission

// Firmware and EEPROM, from the attach hook.
[[nodiscard]] int otus_load_firmware(otus_softc* sc, const char* name, uint32_t addr);
[[nodiscard]] int otus_rom_read(otus_softc* sc);
// Reads the makers' tables once, and prints which are absent.
void otus_load_tables(const otus_softc* sc);

// Frames (otus_frames.cpp): the interface's start and watchdog, and the bulk-in completion.
void otus_start(ifnet* ifp);
void otus_watchdog(ifnet* ifp);
void otus_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);
// The row of otus_rates for a rate in 500 kb/s, or OTUS_RATES when it has none.
unsigned otus_rate_index(uint8_t rate);
inline otus_node* otus_node_of(ieee80211_node* ni) { return reinterpret_cast<otus_node*>(ni); }

// Programs a channel; the caller holds write_lock.
[[nodiscard]] int otus_set_chan(otus_softc* sc, ieee80211_channel* c, bool assoc);
