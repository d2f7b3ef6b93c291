// zyd: the adapter record, shared by the chip layer (zyd_chip.cpp: commands, registers, firmware, EEPROM,
// radios, channels) and the frame, attach and state-change layer (if_zyd.cpp).
//
// Register access sleeps in command exchanges: it runs in thread context only (the attach hook, init, stop,
// ioctls and the driver task), never in a completion or a callout. The pending-read queue is shared with
// the interrupt-IN completion under cmd_lock. The transmit slot and tx_pending change at IPL_NET.
#pragma once

#include "abi/bpf.h"
#include "dev/usb/if_zydreg.h"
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

inline constexpr unsigned ZYD_TX_BUFSZ = 2059; // the descriptor and the frame behind it
inline constexpr unsigned ZYD_RX_BUFSZ = 2061;
inline constexpr unsigned ZYD_CHANNELS = 14;
inline constexpr unsigned ZYD_RADIOTAP_LEN = IEEE80211_RADIOTAP_LEN;
inline constexpr unsigned ZYD_RADIOTAP_ATTACH = 88;    // the header length the tap is attached with
inline constexpr uint32_t ZYD_RADIOTAP_PRESENT = 0x0e; // flags, rate, channel
inline constexpr uint8_t ZYD_RADIOTAP_F_FCS = 0x10;

enum : uint8_t { ZYD_ZD1211 = 0, ZYD_ZD1211B = 1 };

using zyd_radiotap = ieee80211_radiotap_bare;
static_assert(sizeof(zyd_radiotap) == ZYD_RADIOTAP_LEN);

// A read waiting for its reply: it lives in the frame of the zyd_cmd() call that waits.
struct zyd_rq {
    const uint16_t* idata; // the addresses asked for
    zyd_pair* odata;
    unsigned len; // pairs
    bool done;
    zyd_rq* next;
};

struct zyd_adapter;

// A radio chip: bits per serial word and its three operations (0 or an error number).
struct zyd_radio_ops {
    zyd_adapter* sc;
    uint8_t width;
    int (*init)(zyd_adapter* sc);
    int (*switch_radio)(zyd_adapter* sc, bool on);
    int (*set_channel)(zyd_adapter* sc, unsigned channel);
};

struct zyd_peer {
    ieee80211_node ni; // first: the stack sees the node
    ieee80211_amrr_state amn;
};

using zyd_tx_slot = usbwifi_slot_of<zyd_adapter>;
using zyd_rx_slot = usbwifi_slot_of<zyd_adapter>;

struct zyd_adapter {
    device_t sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    ether_common sc_ec;
    ieee80211com sc_ic;
    int (*sc_newstate)(ieee80211com*, ieee80211_state, int);
    mutex sc_media_mtx;
    int attach_done;
    bool dying;
    bool cmd_ready; // the command lock and condition variable exist

    uint8_t chip_kind;
    usbd_pipe* pipe_data_out;
    usbd_pipe* pipe_data_in;
    usbd_pipe* pipe_intr_in;
    usbd_pipe* pipe_intr_out;
    uint8_t* ibuf;
    size_t ibuf_size;

    mutex cmd_lock; // the pending-read queue
    condvar cmd_cv; // "zydcmd"
    zyd_rq* rq_head;
    zyd_rq** rq_tail;

    uint8_t radio_type, pa_type;
    uint16_t fw_vars_base, fw_version;
    uint8_t power_cal[ZYD_CHANNELS], power_int[ZYD_CHANNELS], cal_36m[ZYD_CHANNELS], cal_48m[ZYD_CHANNELS],
        cal_54m[ZYD_CHANNELS];
    zyd_radio_ops rf;

    usb_task sc_task;
    ieee80211_state sc_state;
    int sc_arg;
    callout scan_ch, amrr_ch;
    ieee80211_amrr_params amrr;

    zyd_tx_slot tx_data;
    unsigned tx_pending;
    int tx_timeout_s;
    zyd_rx_slot rx_data;

    zyd_radiotap sc_rxtap, sc_txtap;
    void* sc_drvbpf;
};

// The chip layer.
[[nodiscard]] int zyd_cmd(zyd_adapter* sc, uint16_t code, const void* idata, unsigned ilen, void* odata,
                          unsigned olen, bool read);
// A read that fails gives 0.
uint16_t zyd_read16(zyd_adapter* sc, uint16_t reg);
uint32_t zyd_read32(zyd_adapter* sc, uint16_t reg);
[[nodiscard]] int zyd_write16(zyd_adapter* sc, uint16_t reg, uint16_t value);
[[nodiscard]] int zyd_write32(zyd_adapter* sc, uint16_t reg, uint32_t value);
void zyd_lock_phy(zyd_adapter* sc);
void zyd_unlock_phy(zyd_adapter* sc);
// The interrupt-IN completion's half: a register read reply of `len` bytes after its code.
void zyd_match_reply(zyd_adapter* sc, const uint8_t* pairs, unsigned len);
[[nodiscard]] int zyd_load_firmware(zyd_adapter* sc);
void zyd_read_eeprom(zyd_adapter* sc);
[[nodiscard]] int zyd_rf_attach(zyd_adapter* sc);
const char* zyd_rf_name(uint8_t type);
[[nodiscard]] int zyd_hw_init(zyd_adapter* sc);
void zyd_set_chan(zyd_adapter* sc, ieee80211_channel* c);
void zyd_switch_radio(zyd_adapter* sc, bool on);
// Reads the makers' tables once, from the attach hook, and prints which of this adapter's are absent.
void zyd_load_tables(const zyd_adapter* sc);
// Whether the radio's channel row is known, so that the channel may be offered.
bool zyd_channel_known(const zyd_adapter* sc, unsigned channel);
