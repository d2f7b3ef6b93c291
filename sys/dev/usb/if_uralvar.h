// The ural driver's per-adapter record, shared by its register and radio layer (ural_radio.cpp) and its
// frame, attach and state-change layer (if_ural.cpp).
//
// Register access sleeps in control requests: it runs in thread context only, from the USB task, init, stop
// and ioctls, never from a callout or a completion. The transmit slot, tx_queued and tx_timer change at
// network priority (IPL_NET).
#pragma once

#include "dev/usb/if_uralreg.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbwifi.h"
#include "kern/socket/mbuf.h"
#include "kern/time/callout.h"
#include "net/if_ether.h"
#include "net80211/amrr.h"
#include "net80211/wlan.h"

#include "kern/device/device.h"

inline constexpr unsigned URAL_RADIOTAP_LEN = IEEE80211_RADIOTAP_LEN;
inline constexpr unsigned URAL_RADIOTAP_ATTACH = 88; // the header length the tap is attached with
inline constexpr unsigned URAL_TX_BUFSZ = sizeof(ural_tx_desc) + MCLBYTES;

// The radiotap headers; unused bytes stay zero.
using ural_radiotap = ieee80211_radiotap<usbwifi_tap_antenna>;
static_assert(sizeof(ural_radiotap) == URAL_RADIOTAP_LEN);

inline constexpr uint32_t URAL_RX_RADIOTAP_PRESENT = 0x180e; // flags, rate, channel, antenna, signal in dB
inline constexpr uint32_t URAL_TX_RADIOTAP_PRESENT = 0x080e; // flags, rate, channel, antenna
inline constexpr uint8_t URAL_RADIOTAP_F_FCS = 0x10;

struct ural_softc {
    device_t sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    ether_common sc_ec; // the interface the stack sees
    ieee80211com sc_ic;
    int (*saved_newstate)(ieee80211com*, ieee80211_state, int);
    bool attached;
    volatile bool dying;

    int sc_rx_no, sc_tx_no; // endpoint addresses, -1 until found
    usbd_pipe* sc_rx_pipeh;
    usbd_pipe* sc_tx_pipeh;

    uint16_t asic_rev;
    uint8_t rf_rev;
    uint8_t rx_ant, tx_ant;
    uint8_t txpow[14];
    uint32_t rf_regs[4];

    usb_task sc_task;
    ieee80211_state next_state; // the state asked of the task
    callout scan_ch;
    callout amrr_ch;

    usbd_xfer* amrr_xfer;
    uint8_t sta[2 * RAL_STA_COUNT]; // the statistics block as read
    ieee80211_amrr_params amrr;
    ieee80211_amrr_state amn; // the BSS node's, in station mode

    usbwifi_slot tx_data;
    unsigned tx_queued;
    int tx_timer;
    usbwifi_slot rx_data;

    void* sc_drvbpf;
    ural_radiotap sc_rxtap;
    ural_radiotap sc_txtap;
};

inline ural_softc* ural_of(ieee80211com* ic)
{
    return reinterpret_cast<ural_softc*>(reinterpret_cast<char*>(ic) - offsetof(ural_softc, sc_ic));
}

// Register access. Failures are printed and the operation goes on, as the chip's requests are idempotent.
uint16_t ural_read(ural_softc* sc, uint16_t reg);
void ural_read_multi(ural_softc* sc, uint16_t reg, void* buf, int len);
void ural_write(ural_softc* sc, uint16_t reg, uint16_t val);
void ural_write_multi(ural_softc* sc, uint16_t reg, const void* buf, int len);
void ural_eeprom_read(ural_softc* sc, uint16_t addr, void* buf, int len);
[[nodiscard]] int ural_set_testmode(ural_softc* sc);
void ural_bbp_write(ural_softc* sc, uint8_t reg, uint8_t val);
uint8_t ural_bbp_read(ural_softc* sc, uint8_t reg);
void ural_rf_write(ural_softc* sc, uint8_t reg, uint32_t val);
void ural_set_chan(ural_softc* sc, ieee80211_channel* c);
int ural_reset(ifnet* ifp);
const char* ural_get_rf(unsigned rev);

// The transmit power the radio is programmed with: the ROM's for the channel (31 on 5 GHz), lowered by
// the stack's limit and kept inside the 5-bit field.
unsigned ural_txpower(int rom_power, unsigned limit);

// The default register tables, in the order they are written.
struct ural_reg_pair {
    uint16_t reg;
    uint16_t val;
};
struct ural_bbp_pair {
    uint8_t reg;
    uint8_t val;
};
extern const ural_reg_pair ural_def_mac[17];
extern const ural_bbp_pair ural_def_bbp[32];
