// The urtw driver's per-adapter record and the layer between its chip code (urtw_chip.cpp: registers, the
// EEPROM and radio pins, the RTL8225 programming, initialisation, channels and the LED) and its frame,
// attach and state-change code (if_urtw.cpp).
//
// Register access sleeps in control requests: it runs in thread context only (attach, init under the
// interface's priority level, and the USB task), never from a callout or a completion.
#pragma once

#include "dev/usb/usbdi.h"
#include "dev/usb/usbwifi.h"
#include "kern/device/device.h"
#include "kern/socket/mbuf.h"
#include "kern/time/callout.h"
#include "net/if_ether.h"
#include "net80211/wlan.h"

// Variant flags.
inline constexpr uint8_t URTW_VER_8187 = 0x01, URTW_VER_8187_OTHER = 0x02, URTW_VER_8187_D = 0x04,
                         URTW_VER_8187B = 0x08, URTW_VER_8187B_B = 0x10, URTW_VER_8187B_D = 0x20,
                         URTW_VER_8187B_E = 0x40;

inline constexpr unsigned URTW_TX_SLOTS = 16;
inline constexpr unsigned URTW_TX_BUFSZ = 2500;
inline constexpr unsigned URTW_RX_BUFSZ = 2048;
inline constexpr unsigned URTW_TX_HDR_8187 = 12, URTW_TX_HDR_8187B = 32;
inline constexpr unsigned URTW_RX_TRAILER_8187 = 16, URTW_RX_TRAILER_8187B = 20;
inline constexpr unsigned URTW_RADIOTAP_LEN = IEEE80211_RADIOTAP_LEN, URTW_RADIOTAP_ATTACH = 24 + 64;

// The radiotap headers; the rate field stays zero, as no presence bit announces it.
struct urtw_tap_tail {
    int8_t dbm_antsignal; // receive only
};
using urtw_radiotap = ieee80211_radiotap<urtw_tap_tail>;
static_assert(sizeof(urtw_radiotap) == URTW_RADIOTAP_LEN);

struct urtw_softc;

struct urtw_radio {
    int (*radio_init)(urtw_radio*);
    int (*radio_set_channel)(urtw_radio*, unsigned channel);
    int (*radio_set_sensitivity)(urtw_radio*); // only the first RTL8225
    urtw_softc* sc;
    int max_sensitivity;
    int sensitivity;
};

using urtw_tx_data = usbwifi_slot_of<urtw_softc>;
using urtw_rx_data = usbwifi_slot_of<urtw_softc>;

struct urtw_softc {
    device_t sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    ether_common sc_ec;
    ieee80211com sc_ic;
    int (*saved_newstate)(ieee80211com*, ieee80211_state, int);
    int attached;
    volatile uint8_t dying;
    bool init_done;

    uint8_t variant_flags;
    int eeprom_type; // 1: 93C56
    uint8_t cck_power[15], ofdm_power[15];
    uint8_t cck_power_base, ofdm_power_base;
    urtw_radio radio;

    ieee80211_state requested_state;
    int requested_arg;
    usb_task task;
    usb_task led_task;
    callout scan_to;
    callout led_ch;

    usbd_pipe* rx_pipe;
    usbd_pipe* tx_low_pipe;
    usbd_pipe* tx_normal_pipe;
    urtw_rx_data rx_data;
    bool rx_unit_continues; // the last transfer filled the buffer: the next one carries the rest of its frame
    urtw_tx_data tx_low[URTW_TX_SLOTS];
    urtw_tx_data tx_normal[URTW_TX_SLOTS];
    unsigned next_tx_slot;
    unsigned tx_in_flight;
    int tx_timer;

    uint8_t unicast_rate;
    uint8_t data_retry_limit, rts_retry_limit;

    uint8_t led_mode, led_lit, blink_running, led_target, blink_phase, blink_steps;

    void* sc_drvbpf;
    urtw_radiotap rxtap;
    urtw_radiotap txtap;
};

inline urtw_softc* urtw_of(ieee80211com* ic)
{
    return reinterpret_cast<urtw_softc*>(reinterpret_cast<char*>(ic) - offsetof(urtw_softc, sc_ic));
}
inline bool urtw_is_b(const urtw_softc* sc) { return !(sc->variant_flags & URTW_VER_8187); }

// The hardware rate index of a rate in 500 kb/s (3 when the chip has none), and back.
uint8_t urtw_rate2idx(unsigned rate);
unsigned urtw_idx2rate(unsigned index);

// Register, EEPROM and radio access: each returns the USB status of the first request that failed.
[[nodiscard]] int urtw_read8_c(urtw_softc* sc, uint8_t reg, uint8_t* value);
[[nodiscard]] int urtw_read16_c(urtw_softc* sc, uint8_t reg, uint16_t* value);
[[nodiscard]] int urtw_read32_c(urtw_softc* sc, uint8_t reg, uint32_t* value);
[[nodiscard]] int urtw_write8_c(urtw_softc* sc, uint8_t reg, uint8_t value, unsigned page = 0);
[[nodiscard]] int urtw_write16_c(urtw_softc* sc, uint8_t reg, uint16_t value, unsigned page = 0);
[[nodiscard]] int urtw_write32_c(urtw_softc* sc, uint8_t reg, uint32_t value, unsigned page = 0);
[[nodiscard]] int urtw_eprom_read32(urtw_softc* sc, uint32_t address, uint32_t* data);
[[nodiscard]] int urtw_set_mode(urtw_softc* sc, uint8_t mode);
[[nodiscard]] int urtw_8225_read(urtw_softc* sc, uint8_t reg, uint32_t* data);
// At attach on an RTL8187: the radio's identity byte and version; 0 or a status, *v2 the result.
[[nodiscard]] int urtw_get_rfchip(urtw_softc* sc, bool* v2, unsigned* chip);
void urtw_set_radio_ops(urtw_softc* sc, bool v2);

// Initialisation, channels and the LED.
int urtw_init(ifnet* ifp);
int urtw_8187b_init(ifnet* ifp);
void urtw_stop(ifnet* ifp, int disable);
void urtw_set_chan(urtw_softc* sc, ieee80211_channel* c);
[[nodiscard]] int urtw_update_msr(urtw_softc* sc);
enum : int { URTW_LED_CTL_POWER_ON = 0, URTW_LED_CTL_LINK = 2, URTW_LED_CTL_TX = 4 };
[[nodiscard]] int urtw_led_ctl(urtw_softc* sc, int event);
[[nodiscard]] int urtw_led_off(urtw_softc* sc);
void urtw_ledtask(void* arg);
void urtw_ledusbtask(void* arg);
// The maker's tables, read once from files beside the firmware.
void urtw_load_tables(const char* device);

// What the frame layer gives the chip layer: the pipes and lists opened at the first init, and the receive
// transfer submitted.
[[nodiscard]] int urtw_open_pipes(urtw_softc* sc);
[[nodiscard]] int urtw_alloc_rx_data_list(urtw_softc* sc);
[[nodiscard]] int urtw_alloc_tx_data_list(urtw_softc* sc);
[[nodiscard]] usbd_status urtw_rx_submit(urtw_softc* sc);
