// upgt: the message layouts and the adapter record of the PrismGT (GW3887) USB driver.
//
// The adapter lock serialises the one command buffer between the state task and the transmit task, and
// guards the EEPROM image and its wait. Frame bookkeeping (slots, pages, tx_queued) is touched at IPL_NET.
#pragma once

#include "abi/bpf.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbwifi.h"
#include "kern/device/device.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "lib/endian.h"
#include "net/if_ether.h"
#include "net80211/node.h"
#include "net80211/wlan.h"

inline constexpr unsigned UPGT_TX_COUNT = 6;
inline constexpr unsigned UPGT_BUFSZ = 2048; // every transfer's buffer
inline constexpr unsigned UPGT_MEMORY_PAGES = 8;
inline constexpr unsigned UPGT_EEPROM_SIZE = 8192;
inline constexpr unsigned UPGT_CHANNELS = 255;
inline constexpr unsigned UPGT_CAL4_RECORDS = 8;
inline constexpr unsigned UPGT_RADIOTAP_LEN = IEEE80211_RADIOTAP_LEN;
inline constexpr unsigned UPGT_RADIOTAP_ATTACH = 88;         // the header length the tap is attached with
inline constexpr uint32_t UPGT_RX_RADIOTAP_PRESENT = 0x100e; // flags, rate, channel, signal in dB
inline constexpr uint32_t UPGT_TX_RADIOTAP_PRESENT = 0x000e; // flags, rate, channel
inline constexpr uint8_t UPGT_RADIOTAP_F_FCS = 0x10;
inline constexpr uint32_t UPGT_USB_TIMEOUT = 1000; // ms
inline constexpr uint32_t UPGT_CMD_OFFSET = 0x70;  // commands and frames address their memory plus this
enum : int { UPGT_LED_OFF = 0, UPGT_LED_ON = 1, UPGT_LED_BLINK = 2 };

// The transport header and the LMAC header that every message to the adapter begins with.
struct upgt_lmac_h1 {
    uint8_t flags;
    uint8_t type;
    le16 len; // bytes after the LMAC header
};
struct upgt_lmac_h2 {
    le32 reqid;
    le16 type;
    le16 flags;
};
struct upgt_lmac_header {
    le32 dest;     // address in adapter memory
    le32 checksum; // of everything after it
    upgt_lmac_h1 h1;
    upgt_lmac_h2 h2;
};
static_assert(sizeof(upgt_lmac_header) == 20);

inline constexpr uint8_t UPGT_H1_FLAGS_TX_NO_CALLBACK = 0x01, UPGT_H1_FLAGS_TX_DATA = 0x10;
inline constexpr uint8_t UPGT_H1_TYPE_RX_DATA = 0x00, UPGT_H1_TYPE_RX_DATA_MGMT = 0x04,
                         UPGT_H1_TYPE_TX_DATA = 0x40, UPGT_H1_TYPE_CTRL = 0x80;
inline constexpr uint16_t UPGT_H2_TYPE_MACFILTER = 0x0000, UPGT_H2_TYPE_CHANNEL = 0x0001,
                          UPGT_H2_TYPE_TX_DONE = 0x0008, UPGT_H2_TYPE_STATS = 0x000a,
                          UPGT_H2_TYPE_EEPROM = 0x000c, UPGT_H2_TYPE_LED = 0x000d;
inline constexpr uint16_t UPGT_H2_FLAGS_TX_ACK_YES = 0x0707;

struct upgt_eeprom_cmd {
    upgt_lmac_header header;
    le16 offset;
    le16 len;
    // the data area follows
};
static_assert(sizeof(upgt_eeprom_cmd) == 24);

struct upgt_led_cmd {
    upgt_lmac_header header;
    le16 mode, action_fix, action_tmp, action_tmp_dur;
};
static_assert(sizeof(upgt_led_cmd) == 28);

struct upgt_channel_cmd {
    upgt_lmac_header header;
    le16 unknown1; // 1
    uint8_t unknown2[22];
    uint8_t cal6[10];
    uint8_t cal4_count;
    uint8_t unknown3; // 0x48
    uint8_t cal3_head[4];
    uint8_t cal4[UPGT_CAL4_RECORDS * 8];
    uint8_t cal3_tail[4];
    uint8_t unknown4[4];
};
static_assert(sizeof(upgt_channel_cmd) == 132);

struct upgt_macfilter_cmd {
    upgt_lmac_header header;
    le16 type;
    uint8_t dst[WLAN_ADDR_LEN];
    uint8_t src[WLAN_ADDR_LEN];
    le16 unknown1; // 2
    le32 rxaddr;   // the receive memory
    le16 unknown2; // 0x0ca8
    le32 rxsetup;
    le16 unknown3; // 0xffff
    uint8_t unknown4[4];
};
static_assert(sizeof(upgt_macfilter_cmd) == 52);

struct upgt_stats_cmd {
    upgt_lmac_header header;
    uint8_t data[76];
};
static_assert(sizeof(upgt_stats_cmd) == 96);

// A frame to send: this header, the 802.11 frame, zeros to a whole word.
struct upgt_tx_desc {
    upgt_lmac_header header;
    uint8_t rates[8];
    uint8_t pad1[20];
    le32 type; // 4
    uint8_t pad2[12];
    uint8_t unknown1; // 2
    uint8_t unknown2;
};
static_assert(sizeof(upgt_tx_desc) == 66);

// What the adapter sends has 4 bytes before its LMAC header.
inline constexpr unsigned UPGT_RX_H1 = 4;
inline constexpr unsigned UPGT_RX_FRAME = 24;       // a received frame starts here
inline constexpr unsigned UPGT_RX_EEPROM_DATA = 20; // an EEPROM block's data starts here

struct upgt_tap_tail {
    uint8_t antsignal; // receive only
};
using upgt_radiotap = ieee80211_radiotap<upgt_tap_tail>;
static_assert(sizeof(upgt_radiotap) == UPGT_RADIOTAP_LEN);

struct upgt_softc;

struct upgt_data {
    upgt_softc* sc;
    usbd_xfer* xfer;
    uint8_t* buf;
    ieee80211_node* ni;
    mbuf* m;
    uint32_t addr; // the adapter-memory page it is parked in, 0 when none
};

struct upgt_memory_page {
    uint8_t used;
    uint32_t addr;
};

struct upgt_softc {
    device_t sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    int sc_rx_no, sc_tx_no;
    usbd_pipe* sc_rx_pipeh;
    usbd_pipe* sc_tx_pipeh;
    ether_common sc_ec;
    ieee80211com sc_ic;
    int (*sc_newstate)(ieee80211com*, ieee80211_state, int);
    mutex sc_media_mtx;

    int attached;
    uint32_t sc_flags; // upgt_flag bits
    bool dying;

    uint8_t* fw;
    size_t fw_size;
    uint32_t frame_mem_start, frame_mem_end, rx_mem_start;
    uint8_t mem_pages;
    upgt_memory_page mem_page[UPGT_MEMORY_PAGES];

    uint8_t* eeprom; // UPGT_EEPROM_SIZE bytes
    uint16_t rx_setup;
    uint8_t (*chan_cal3)[8];                     // by channel number
    uint8_t (*chan_cal4)[UPGT_CAL4_RECORDS * 8]; // by channel number
    uint8_t (*chan_cal6)[10];                    // by channel number
    uint8_t chan_cal4_count;
    uint8_t chan_cal4_used[UPGT_CHANNELS];

    uint8_t tx_rate_codes[8];
    uint8_t blink_pending;

    upgt_data tx_data[UPGT_TX_COUNT];
    upgt_data rx_data;
    upgt_data cmd_data;
    int tx_queued;

    mutex sc_mtx;     // the command buffer and the EEPROM image
    condvar sc_cv;    // "upgteeprom"
    bool eeprom_done; // the answer to the EEPROM request in flight arrived

    usb_task sc_task_newstate, sc_task_tx;
    callout scan_ch, led_ch;
    ieee80211_state sc_state;
    int sc_arg;

    upgt_radiotap sc_rxtap, sc_txtap;
    void* sc_drvbpf;
};

// Bits of upgt_softc::sc_flags.
struct upgt_flag {
    static constexpr uint32_t device_attached = 1 << 0; // the interface exists
};

// The firmware and command layer (upgt_fw.cpp). The boolean steps say why they fail before returning false.
void upgt_seal(uint8_t* msg, size_t total); // sets the checksum of a message of `total` bytes
uint32_t upgt_mem_alloc(upgt_softc* sc);    // 0 when every page is taken
bool upgt_mem_free(upgt_softc* sc, uint32_t addr);
void upgt_mem_init(upgt_softc* sc);
bool upgt_send_bytes(upgt_softc* sc, const void* bytes, uint32_t len, const char* failure);
bool upgt_load_image(upgt_softc* sc);
bool upgt_fw_verify(upgt_softc* sc);
bool upgt_fw_load(upgt_softc* sc);
bool upgt_eeprom_read(upgt_softc* sc);
bool upgt_eeprom_parse(upgt_softc* sc);
void upgt_setup_rates(upgt_softc* sc);
void upgt_set_led(upgt_softc* sc, int action);
void upgt_set_led_blink(void* arg);
void upgt_set_channel(upgt_softc* sc, unsigned channel);
void upgt_set_macfilter(upgt_softc* sc, ieee80211_state state);
void upgt_get_stats(upgt_softc* sc);
