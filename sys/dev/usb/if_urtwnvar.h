// The urtwn driver's per-adapter record and the layer between its chip code (urtwn_chip.cpp: register
// access, the EFUSE ROM, chip identity, the 8051's firmware and mailbox, power-on and the transmit pages)
// and its attach and interface code (if_urtwn.cpp).
//
// Everything that reaches the chip sleeps in control requests: it runs in thread context only. Multi-register
// sequences run with write_lock held by their caller; fwcmd_lock guards fw_box.
#pragma once

#include "dev/usb/usbdi.h"
#include "dev/usb/usbwifi.h"
#include "kern/device/device.h"
#include "kern/entropy/entropy.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "net/if_ether.h"
#include "net80211/wlan.h"

// What the chip is; the 88E and 92E bits come from the device table, the others from the chip.
namespace urtwn_chip {
inline constexpr uint32_t chip_92c = 0x01, chip_92c_1t2r = 0x02, chip_umc = 0x04, chip_umc_a_cut = 0x08,
                          chip_88e = 0x10, chip_92e = 0x20;
}

namespace urtwn_flag {
inline constexpr uint32_t cck_hipwr = 0x01, attached = 0x02, fw_ready = 0x04;
}

inline constexpr unsigned URTWN_ROM_92C_SIZE = 128, URTWN_ROM_88E_SIZE = 4096;
inline constexpr unsigned URTWN_MAX_PIPES = 3;
inline constexpr unsigned URTWN_TX_LIST_COUNT = 8;
inline constexpr unsigned URTWN_RXBUFSZ = 16384, URTWN_TXBUFSZ = 2360;
inline constexpr unsigned URTWN_HOST_CMD_RING_COUNT = 32, URTWN_CMD_ARG = 256;
inline constexpr unsigned URTWN_RADIOTAP_LEN = IEEE80211_RADIOTAP_LEN, URTWN_RADIOTAP_ATTACH = 24 + 64;
inline constexpr int URTWN_AC_VO = 3;

struct urtwn_softc;

struct urtwn_rx_entry {
    urtwn_softc* sc;
    int pidx;
    usbd_xfer* xfer;
    uint8_t* buf;
};

struct urtwn_tx_entry {
    urtwn_softc* sc;
    int pidx;
    usbd_xfer* xfer;
    uint8_t* buf;
    bool idle; // on its pipe's free list; under tx_lock
};

using urtwn_cmd_cb = void (*)(urtwn_softc*, void* arg);
struct urtwn_host_cmd {
    urtwn_cmd_cb cb;
    alignas(8) uint8_t data[URTWN_CMD_ARG];
};

struct urtwn_cmd_newstate {
    int state;
    int arg;
};

struct urtwn_rx_tap_tail {
    int8_t dbm_antsignal;
};
using urtwn_rx_radiotap = ieee80211_radiotap<urtwn_rx_tap_tail>;
static_assert(sizeof(urtwn_rx_radiotap) == URTWN_RADIOTAP_LEN);

using urtwn_tx_radiotap = ieee80211_radiotap_bare; // the rate field stays zero, unannounced
static_assert(sizeof(urtwn_tx_radiotap) == URTWN_RADIOTAP_LEN);

struct urtwn_softc {
    device_t dev;
    ieee80211com ic;
    ether_common ec; // the network interface
    int (*saved_newstate)(ieee80211com*, ieee80211_state, int);
    usbd_device* udev;
    usbd_interface* iface;
    uint32_t urtwn_flags;
    int dying;

    usb_task task;
    callout scan_timer, calib_timer;
    condvar task_cv;
    mutex task_lock; // a spin mutex: guards the ring's indexes and count
    mutex fwcmd_lock;
    mutex tx_lock, rx_lock;
    mutex write_lock;
    mutex media_lock;
    urtwn_host_cmd cmd_ring[URTWN_HOST_CMD_RING_COUNT];
    int cmd_cur, cmd_next, cmd_queued;
    // A state change that found the ring full waits here, the latest winning; it runs after the ring.
    bool cmd_side_pending;
    urtwn_cmd_newstate cmd_side;
    timeval cmd_full_notice;
    int led_link;
    ieee80211_beacon_offsets beacon_offsets;

    usbd_pipe* rx_pipes[URTWN_MAX_PIPES];
    int rx_npipes;
    usbd_pipe* tx_pipes[URTWN_MAX_PIPES];
    int tx_npipes;
    int ac_pipe[4]; // the transmit pipe of each access category
    uint8_t rx_addrs[URTWN_MAX_PIPES], tx_addrs[URTWN_MAX_PIPES];

    uint32_t chip;
    void (*rf_write)(urtwn_softc*, int chain, uint8_t addr, uint32_t value);
    int (*power_on)(urtwn_softc*);
    int (*dma_init)(urtwn_softc*);
    uint8_t board_type, regulatory, pa_setting;
    int tx_chains, rx_chains;
    int tx_timer;
    int fw_box;
    int rssi_avg;

    urtwn_rx_entry rx_data[URTWN_MAX_PIPES];
    urtwn_tx_entry tx_data[URTWN_MAX_PIPES][URTWN_TX_LIST_COUNT];

    void* drvbpf;
    urtwn_rx_radiotap rxtap;
    urtwn_tx_radiotap txtap;

    uint8_t rom_92c[URTWN_ROM_92C_SIZE];
    uint8_t* rom_88e; // URTWN_ROM_88E_SIZE bytes on the heap on the 88E and 92E generations
    uint8_t cck_power[6], ht40_power[5];
    int8_t bw20_diff, ofdm_diff;
    uint32_t rf_chnlbw[2]; // radio register 0x18 of both chains after the radio programming
    int temp_state, lc_temp;
    bool iqk_done;

    bool running;
    rndsource rnd_source;
};

inline urtwn_softc* urtwn_of(ieee80211com* ic)
{
    return reinterpret_cast<urtwn_softc*>(reinterpret_cast<char*>(ic) - offsetof(urtwn_softc, ic));
}

inline bool urtwn_is_92c_gen(const urtwn_softc* sc)
{
    return !(sc->chip & (urtwn_chip::chip_88e | urtwn_chip::chip_92e));
}

// Register access. Reads that fail give all ones; writes return the USB status, which callers may ignore.
uint8_t urtwn_read_1(urtwn_softc* sc, uint16_t addr);
uint16_t urtwn_read_2(urtwn_softc* sc, uint16_t addr);
uint32_t urtwn_read_4(urtwn_softc* sc, uint16_t addr);
usbd_status urtwn_write_1(urtwn_softc* sc, uint16_t addr, uint8_t value);
usbd_status urtwn_write_2(urtwn_softc* sc, uint16_t addr, uint16_t value);
usbd_status urtwn_write_4(urtwn_softc* sc, uint16_t addr, uint32_t value);
usbd_status urtwn_write_block(urtwn_softc* sc, uint16_t addr, const uint8_t* buf, unsigned len);
// A sleep of `ms` once the interface is running, a busy wait before.
void urtwn_wait_ms(urtwn_softc* sc, unsigned ms);

// The ROM, read once at attach under write_lock; it also chooses the chip operations.
uint8_t urtwn_efuse_read_1(urtwn_softc* sc, uint16_t addr);
void urtwn_efuse_switch_power(urtwn_softc* sc);
void urtwn_read_rom_92c(urtwn_softc* sc);
[[nodiscard]] int urtwn_read_rom_88e(urtwn_softc* sc);
// The 92C generation's identity and chains; EIO for a test chip.
[[nodiscard]] int urtwn_read_chip_id(urtwn_softc* sc);

// The 8051.
void urtwn_fw_reset(urtwn_softc* sc);
void urtwn_r88e_fw_reset(urtwn_softc* sc);
[[nodiscard]] int urtwn_load_firmware(urtwn_softc* sc);
// A command of 3-5 message bytes through the next mailbox; ETIMEDOUT when it stays busy.
[[nodiscard]] int urtwn_fw_cmd(urtwn_softc* sc, uint8_t id, const uint8_t* msg, unsigned len);

// Power-on, the transmit page chain and the queue pages.
[[nodiscard]] int urtwn_r92c_power_on(urtwn_softc* sc);
[[nodiscard]] int urtwn_r88e_power_on(urtwn_softc* sc);
[[nodiscard]] int urtwn_r92e_power_on(urtwn_softc* sc);
[[nodiscard]] int urtwn_llt_init(urtwn_softc* sc);
[[nodiscard]] int urtwn_r92c_dma_init(urtwn_softc* sc);
[[nodiscard]] int urtwn_r88e_dma_init(urtwn_softc* sc);
// The 92C generation's power-off at interface down, under write_lock.
void urtwn_chip_off(urtwn_softc* sc);

// The maker's programs, read once from files in a config_mountroot hook.
void urtwn_load_tables(const char* device);

// MAC, baseband and radio programming.
void urtwn_mac_init(urtwn_softc* sc);
void urtwn_bb_init(urtwn_softc* sc);
void urtwn_rf_init(urtwn_softc* sc);
uint32_t urtwn_rf_read(urtwn_softc* sc, int chain, uint8_t addr);
void urtwn_edca_init(urtwn_softc* sc);
void urtwn_rxfilter_init(urtwn_softc* sc);
void urtwn_cam_init(urtwn_softc* sc);
void urtwn_set_nettype0_msr(urtwn_softc* sc, uint8_t type);
void urtwn_wme_update_cb(urtwn_softc* sc, void* arg);

// Channel, power and calibration.
void urtwn_set_chan(urtwn_softc* sc, ieee80211_channel* c);
void urtwn_iq_calib(urtwn_softc* sc);
void urtwn_lc_calib(urtwn_softc* sc);
void urtwn_thermal_calib(urtwn_softc* sc);
void urtwn_pa_bias_init(urtwn_softc* sc);

// Frames: the transfer lists live from the interface's init to its stop.
[[nodiscard]] int urtwn_alloc_rx_list(urtwn_softc* sc);
[[nodiscard]] int urtwn_alloc_tx_list(urtwn_softc* sc);
void urtwn_free_rx_list(urtwn_softc* sc);
void urtwn_free_tx_list(urtwn_softc* sc);
[[nodiscard]] usbd_status urtwn_rx_submit(urtwn_softc* sc, urtwn_rx_entry* e);
void urtwn_start(ifnet* ifp);
urtwn_tx_entry* urtwn_take_tx_entry(urtwn_softc* sc, int pidx);
void urtwn_put_tx_entry(urtwn_softc* sc, urtwn_tx_entry* e);
// Sends an 802.11 frame, which the caller frees; on failure the entry is back on its list.
[[nodiscard]] int urtwn_tx(urtwn_softc* sc, mbuf* m, ieee80211_node* ni, urtwn_tx_entry* e);

// The command task and the state machine.
void urtwn_do_async(urtwn_softc* sc, urtwn_cmd_cb cb, const void* arg, unsigned len);
void urtwn_wait_commands(urtwn_softc* sc);
void urtwn_task(void* arg);
int urtwn_newstate(ieee80211com* ic, ieee80211_state nstate, int arg);
void urtwn_next_scan(void* arg);
void urtwn_calib_to(void* arg);
int urtwn_wme_update(ieee80211com* ic);
void urtwn_set_led(urtwn_softc* sc, int on);

// Radio register writes of each generation (the baseband's serial interface).
void urtwn_r92c_rf_write(urtwn_softc* sc, int chain, uint8_t addr, uint32_t value);
void urtwn_r88e_rf_write(urtwn_softc* sc, int chain, uint8_t addr, uint32_t value);
void urtwn_r92e_rf_write(urtwn_softc* sc, int chain, uint8_t addr, uint32_t value);
