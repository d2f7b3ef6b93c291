// The run driver's per-adapter record, shared by its chip layer (run_chip.cpp: registers, ROM, microcode,
// MCU commands and the maker's tables), its radio layer (run_radio.cpp: baseband and radio set-up,
// channels and power) and its frame, attach and state-change layer (if_run.cpp).
//
// Register access sleeps in control requests: it runs in thread context only, from attach, init, stop,
// ioctls and the command task, never from a callout or a completion. The rings' counters,
// queue_full_mask and tx_timer change at network priority (IPL_NET).
#pragma once

#include "dev/usb/if_runreg.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbwifi.h"
#include "kern/device/device.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "net/if_ether.h"
#include "net80211/amrr.h"
#include "net80211/node.h"
#include "net80211/wlan.h"

inline constexpr unsigned RUN_TX_RING_COUNT = 4;
inline constexpr unsigned RUN_TX_RING_SLOTS = 8;
inline constexpr unsigned RUN_MAX_TXSZ = 2079; // TXD, TXWI and frame of one transmit transfer
inline constexpr unsigned RUN_MAX_RXSZ = 4096; // the receive transfer with its aggregated units
inline constexpr unsigned RUN_CMDQ_SLOTS = 32;
inline constexpr unsigned RUN_CMDQ_ARG = 256;
inline constexpr unsigned RUN_CHANNEL_SLOTS = 53; // of rt2860_rf2850 and the tables indexed alike
inline constexpr unsigned RUN_POWER_SLOTS = 54;
inline constexpr unsigned RUN_RADIOTAP_LEN = IEEE80211_RADIOTAP_LEN;
inline constexpr unsigned RUN_RADIOTAP_ATTACH = 88; // the header length the tap is attached with
inline constexpr unsigned RUN_RATE_COUNT = 12;
inline constexpr unsigned RUN_NODE_RATES = 15;

// Bits of run_flags.
struct run_flag {
    static constexpr uint32_t fw_loaded = 1 << 0;   // the microcode runs; set by the upload, never cleared
    static constexpr uint32_t detaching = 1 << 1;   // no new deferred work, received data ignored
    static constexpr uint32_t block_write = 1 << 2; // register regions go 64 bytes a request
};

// The radiotap headers; unused bytes stay zero.
struct run_rx_tap_tail {
    uint8_t dbm_antsignal;
    uint8_t antenna;
    uint8_t db_antsignal;
};
using run_rx_radiotap = ieee80211_radiotap<run_rx_tap_tail>;
static_assert(sizeof(run_rx_radiotap) == RUN_RADIOTAP_LEN);
inline constexpr uint32_t RUN_RX_RADIOTAP_PRESENT = 0x182e;

struct run_tx_tap_tail {
    uint8_t ring; // announced by no presence bit
};
using run_tx_radiotap = ieee80211_radiotap<run_tx_tap_tail>;
static_assert(sizeof(run_tx_radiotap) == RUN_RADIOTAP_LEN);
inline constexpr uint32_t RUN_TX_RADIOTAP_PRESENT = 0x0e;
inline constexpr uint8_t RUN_RADIOTAP_F_SHORTPRE = 0x02;

struct run_softc;

struct run_tx_data : usbwifi_slot_of<run_softc> {
    uint8_t ring;
};

struct run_tx_ring {
    int endpoint; // address, -1 until found
    usbd_pipe* pipe;
    run_tx_data data[RUN_TX_RING_SLOTS];
    unsigned cur;
    unsigned queued;
};

struct run_rx_ring : usbwifi_slot {
    int endpoint;
    usbd_pipe* pipe;
};

struct run_node {
    ieee80211_node ni; // first: the stack frees the whole record through it
    uint8_t rate_index[RUN_NODE_RATES];
    uint8_t ctl_rate_index[RUN_NODE_RATES];
};

using run_cmd_cb = void (*)(run_softc* sc, void* arg);
struct run_cmd {
    run_cmd_cb cb;
    alignas(8) uint8_t data[RUN_CMDQ_ARG];
};

struct run_cmd_newstate {
    ieee80211_state state;
    int arg;
};
static_assert(sizeof(run_cmd_newstate) == 8);

struct run_bbp_pair {
    uint8_t reg;
    uint8_t val;
};

struct run_softc {
    device_t sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    ether_common sc_ec; // the interface the stack sees
    ieee80211com sc_ic;
    int (*saved_newstate)(ieee80211com*, ieee80211_state, int);
    bool attached;
    volatile uint32_t run_flags;

    uint16_t mac_version, mac_revision;
    int (*rom_read)(run_softc* sc, uint16_t addr, uint16_t* word);
    uint16_t rf_revision;
    uint8_t tx_chains, rx_chains;
    uint8_t freq_offset;
    uint8_t led_mode;
    uint16_t led_words[3];
    bool patch_dac, ext_lna_2ghz, ext_lna_5ghz;
    uint8_t tx_mixer_gain_2ghz, tx_mixer_gain_5ghz;
    int8_t tx_power[3][RUN_POWER_SLOTS];
    uint8_t lna_gain[4];
    int8_t rssi_offset_2ghz[3], rssi_offset_5ghz[3];
    uint32_t rate_power[RT2860_TX_PWR_GROUPS];
    run_bbp_pair vendor_bbp[RT2860_VENDOR_PAIRS];
    run_bbp_pair vendor_rf[RT2860_VENDOR_PAIRS];
    uint8_t filter_cal_20mhz;
    uint8_t bbp25_saved, bbp26_saved;

    run_tx_ring txq[RUN_TX_RING_COUNT];
    run_rx_ring rxq;
    uint8_t queue_full_mask;
    int tx_timer;

    usb_task sc_task;
    run_cmd cmdq[RUN_CMDQ_SLOTS];
    unsigned cmdq_cur, cmdq_next;
    volatile unsigned cmdq_count;
    // A state change that found the ring full waits here, the latest winning; it runs after the ring.
    bool cmdq_side_pending;
    run_cmd_newstate cmdq_side;
    timeval cmdq_full_notice;
    callout scan_to;
    callout calib_to;

    ieee80211_amrr_params amrr;
    ieee80211_amrr_state amn;
    int fixed_rate_index;
    ieee80211_beacon_offsets sc_bo;

    mutex sc_media_mtx;
    void* sc_drvbpf;
    run_rx_radiotap sc_rxtap;
    run_tx_radiotap sc_txtap;
};

inline run_softc* run_of(ieee80211com* ic)
{
    return reinterpret_cast<run_softc*>(reinterpret_cast<char*>(ic) - offsetof(run_softc, sc_ic));
}

// Chip families by MAC version.
inline bool run_is_rt2860(const run_softc* sc) { return sc->mac_version < 0x3070; }
inline bool run_is_rt3070(const run_softc* sc)
{
    return sc->mac_version >= 0x3070 && sc->mac_version < 0x3593 && sc->mac_version != 0x3572;
}
inline bool run_is_rt5390(const run_softc* sc)
{
    return sc->mac_version == 0x5390 || sc->mac_version == 0x5392;
}
inline unsigned run_txwi_size(const run_softc* sc)
{
    return sc->mac_version == 0x5592 ? RT5592_TXWI_SIZE : sizeof(rt2860_txwi);
}
inline unsigned run_rxwi_size(const run_softc* sc)
{
    return sc->mac_version == 0x5592   ? RT5592_RXWI_SIZE
           : sc->mac_version == 0x3593 ? RT3593_RXWI_SIZE
                                       : sizeof(rt2860_rxwi);
}

// Register access, each 0 or the USB request's error number. A failed read gives all ones.
[[nodiscard]] int run_read(run_softc* sc, uint16_t reg, uint32_t* val);
[[nodiscard]] int run_read_region_1(run_softc* sc, uint16_t reg, uint8_t* buf, unsigned len);
int run_write(run_softc* sc, uint16_t reg, uint32_t val);
int run_write_region_1(run_softc* sc, uint16_t reg, const uint8_t* buf, int len);
int run_set_region_4(run_softc* sc, uint16_t reg, unsigned count);
[[nodiscard]] int run_reset(run_softc* sc);
int run_eeprom_read_2(run_softc* sc, uint16_t addr, uint16_t* word);
int run_efuse_read(run_softc* sc, uint16_t addr, uint16_t* word, unsigned count);
int run_efuse_read_2(run_softc* sc, uint16_t addr, uint16_t* word);
int run_mcu_cmd(run_softc* sc, uint8_t cmd, uint16_t arg);
[[nodiscard]] int run_load_microcode(run_softc* sc);
// Reads the ROM into the record and applies its corrections; the MAC address goes to ic_myaddr.
void run_read_eeprom(run_softc* sc);
const char* run_get_rf(uint16_t rev);

// Baseband and radio.
[[nodiscard]] int run_bbp_read(run_softc* sc, uint8_t reg, uint8_t* val);
void run_bbp_write(run_softc* sc, uint8_t reg, uint8_t val);
void run_rt2870_rf_write(run_softc* sc, uint8_t reg, uint32_t val);
void run_rt3070_rf_read(run_softc* sc, uint8_t reg, uint8_t* val);
void run_rt3070_rf_write(run_softc* sc, uint8_t reg, uint8_t val);
void run_rt3070_filter_calib(run_softc* sc, uint8_t init, uint8_t target, uint8_t* val);
void run_adjust_freq_offset(run_softc* sc);
void run_bbp_init(run_softc* sc);
void run_write_vendor_bbp(run_softc* sc);
void run_rf_init(run_softc* sc);
void run_set_rxtx_chains(run_softc* sc);
void run_rf_setup(run_softc* sc);
void run_set_chan(run_softc* sc, ieee80211_channel* c);

// The maker's tables. A table holds the rows given at their row indexes; a file from the maker
// (run/NAME.tbl) supplies them all. Row r, column k is values[r * columns + k].
struct run_table {
    const char* name;
    uint16_t rows;
    uint8_t columns;
    uint8_t width;           // bytes of a value in the file
    int first_reg, last_reg; // of column 0, checked in a file; -1 when the text fixes none
    uint32_t* values;
    bool* known;
};
extern run_table run_rf2850_table, run_rt3070_freqs, run_rt5592_freqs_20mhz, run_rt5592_freqs_40mhz,
    run_rt5592_2ghz_def_rf, run_rt5592_5ghz_def_rf, run_rt5592_chan_5ghz, run_rt5592_def_bbp,
    run_rt5592_bbp_r196, run_rt3572_def_rf, run_rt3593_def_rf, run_rt5390_def_rf, run_rt5392_def_rf;
inline uint32_t run_table_value(const run_table& t, unsigned row, unsigned column)
{
    return t.values[row * t.columns + column];
}
// The channels of the slots, in the chip's order.
extern const uint8_t run_slot_channels[RUN_CHANNEL_SLOTS];
// The slot of a channel, or -1.
int run_channel_slot(unsigned chan);
// Whether the radio of this chip has what it needs to program the slot.
bool run_slot_programmable(const run_softc* sc, unsigned slot);
// Reads the tables' files once; prints which rows are missing, or why a file was refused.
void run_load_tables(const char* device);

struct run_mac_pair {
    uint16_t reg;
    uint32_t val;
};
extern const run_mac_pair rt2870_def_mac[30];
