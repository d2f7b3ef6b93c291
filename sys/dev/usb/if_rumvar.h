// The rum driver's per-adapter record, shared by its chip layer (rum_radio.cpp: registers, ROM, microcode,
// radio, descriptors) and its frame, attach and state-change layer (if_rum.cpp).
//
// Register access sleeps in control requests: it runs in thread context only, from attach, init, stop,
// ioctls and the driver task, never from a callout or a completion. The transmit slots, tx_pending,
// tx_next and tx_timeout_s change at network priority (IPL_NET).
#pragma once

#include "dev/usb/if_rumreg.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbwifi.h"
#include "kern/device/device.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "net/if_ether.h"
#include "net80211/amrr.h"
#include "net80211/wlan.h"

inline constexpr unsigned RUM_TX_LIST_COUNT = 8;
inline constexpr unsigned RUM_TX_BUFSZ = 2336; // a descriptor and the frame behind it
inline constexpr unsigned RUM_RX_BUFSZ = MCLBYTES;
inline constexpr unsigned RUM_RADIOTAP_LEN = IEEE80211_RADIOTAP_LEN;
inline constexpr unsigned RUM_RADIOTAP_ATTACH = 88; // the header length the tap is attached with
inline constexpr unsigned RUM_CHANNEL_ROWS = 42;
inline constexpr unsigned RUM_TX_POWERS = 44;
inline constexpr uint32_t RUM_FLAG_FWLOADED = 1 << 0;

// The radiotap headers; unused bytes stay zero.
using rum_radiotap = ieee80211_radiotap<usbwifi_tap_antenna>;
static_assert(sizeof(rum_radiotap) == RUM_RADIOTAP_LEN);

inline constexpr uint32_t RUM_RX_RADIOTAP_PRESENT = 0x180e; // flags, rate, channel, antenna, signal in dB
inline constexpr uint32_t RUM_TX_RADIOTAP_PRESENT = 0x080e; // flags, rate, channel, antenna
inline constexpr uint8_t RUM_RADIOTAP_F_FCS = 0x10;

struct rum_adapter;
using rum_tx_slot = usbwifi_slot_of<rum_adapter>;
using rum_rx_slot = usbwifi_slot_of<rum_adapter>;

struct rum_bbp_override {
    uint8_t val;
    uint8_t reg;
};

struct rum_adapter {
    device_t sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    ether_common sc_ec; // the interface the stack sees
    ieee80211com sc_ic;
    int (*saved_newstate)(ieee80211com*, ieee80211_state, int);
    bool attached;
    volatile bool dying;
    uint32_t flags;

    int sc_rx_no, sc_tx_no; // endpoint addresses, -1 until found
    usbd_pipe* sc_rx_pipeh;
    usbd_pipe* sc_tx_pipeh;
    usbd_xfer* amrr_xfer;

    uint16_t chip_revision;
    uint32_t mac_revision; // what register 0x3000 read at attach
    uint8_t radio_type;
    uint8_t freq_trim;
    uint8_t rx_antenna, tx_antenna;
    bool band_flag_2ghz, band_flag_5ghz;
    int8_t tx_power[RUM_TX_POWERS];
    rum_bbp_override bbp_overrides[RT2573_BBP_OVERRIDES];
    uint8_t bbp17_value;
    int sifs_us;
    uint32_t rf_shadow[4];
    uint8_t stat_words[RT2573_STA_WORDS * 4]; // the statistics block as read

    usb_task sc_task;
    ieee80211_state sc_state; // the state asked of the task
    int sc_arg;
    callout scan_ch;
    callout amrr_ch;

    rum_tx_slot tx_data[RUM_TX_LIST_COUNT];
    unsigned tx_pending;
    unsigned tx_next;
    int tx_timeout_s;
    rum_rx_slot rx_data;

    ieee80211_amrr_params amrr;
    ieee80211_amrr_state amn; // the BSS node's, in station mode
    ieee80211_beacon_offsets sc_bo;

    void* sc_drvbpf;
    rum_radiotap sc_rxtap;
    rum_radiotap sc_txtap;
    mutex sc_media_mtx;
};

inline rum_adapter* rum_of(ieee80211com* ic)
{
    return reinterpret_cast<rum_adapter*>(reinterpret_cast<char*>(ic) - offsetof(rum_adapter, sc_ic));
}

// Register access. Failures are printed; a failed read reads as zero and a failed write goes on.
void rum_write_multi(rum_adapter* sc, uint16_t reg, const void* buf, size_t len);
void rum_read_multi(rum_adapter* sc, uint16_t reg, void* buf, size_t len);
void rum_write(rum_adapter* sc, uint16_t reg, uint32_t val);
uint32_t rum_read(rum_adapter* sc, uint16_t reg);
void rum_eeprom_read(rum_adapter* sc, uint16_t addr, void* buf, size_t len);
void rum_bbp_write(rum_adapter* sc, uint8_t reg, uint8_t val);
uint8_t rum_bbp_read(rum_adapter* sc, uint8_t reg);
void rum_rf_write(rum_adapter* sc, uint8_t reg, uint32_t val);

void rum_read_eeprom(rum_adapter* sc);
const char* rum_get_rf(unsigned radio_type);
void rum_select_band(rum_adapter* sc, ieee80211_channel* c);
void rum_select_antenna(rum_adapter* sc);
void rum_set_chan(rum_adapter* sc, ieee80211_channel* c);
void rum_set_macaddr(rum_adapter* sc, const uint8_t* addr);
void rum_set_bssid(rum_adapter* sc, const uint8_t* bssid);

// The microcode, uploaded once per attachment; 0, or the error that ends init.
[[nodiscard]] int rum_load_microcode(rum_adapter* sc);
// The register tables and the wake-up waits of init; 0, ETIMEDOUT for a chip that never wakes, EIO for a
// baseband that never answers.
[[nodiscard]] int rum_init_chip(rum_adapter* sc);

unsigned rum_txtime(unsigned len, unsigned rate, uint32_t ic_flags);
unsigned rum_ack_rate(ieee80211com* ic, unsigned rate);
void rum_setup_tx_desc(rum_adapter* sc, rum_tx_desc* desc, uint32_t flags, uint16_t xflags, unsigned len,
                       unsigned rate);

// The channel tables: the rows of the channels below, by row index. Built in are only the rows the chip's
// documentation gives; a file from the maker (rum/rum_rf5225.tbl, rum/rum_rf5226.tbl) supplies the rest.
struct rum_rfprog {
    uint32_t chan, r1, r2, r3, r4;
};
struct rum_rf_table {
    const char* name;
    rum_rfprog rows[RUM_CHANNEL_ROWS];
    bool known[RUM_CHANNEL_ROWS];
};
extern rum_rf_table rum_rf5225, rum_rf5226;
// The channels of the rows, in the chip's order.
inline constexpr uint8_t rum_channels[RUM_CHANNEL_ROWS] = {
    1,  2,  3,  4,  5,  6,   7,   8,   9,   10,  11,  12,  13,  14,  34,  38,  42,  46,  36,  40,  44,
    48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165,
};
rum_rf_table* rum_rf_table_of(unsigned radio_type);
// Reads the tables' files once; prints which rows are missing, or why a file was refused.
void rum_load_tables(const char* device);

struct rum_mac_pair {
    uint16_t reg;
    uint32_t val;
};
struct rum_bbp_pair {
    uint8_t reg;
    uint8_t val;
};
extern const rum_mac_pair rum_def_mac[26];
extern const rum_bbp_pair rum_def_bbp[26];
