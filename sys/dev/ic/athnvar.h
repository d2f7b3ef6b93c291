// The Atheros 802.11n chip code: one chip record per device, the operations vector the chip families fill
// at attach, and the routines the core, the families and the bus front end share.
//
// The core never touches a register itself: every access goes through the vector's read, write and
// write_barrier slots, which the front end fills before athn_attach(). Writes may be held back by the front
// end until a barrier. Polls are bounded and end with ETIMEDOUT. Register access may sleep (over USB): the
// chip code runs in thread context, and callers that share chip state with a callout raise the priority
// level to IPL_NET themselves.
#pragma once

#include "arch/mips/bus.h"
#include "kern/device/device.h"
#include "kern/time/callout.h"
#include "lib/endian.h"
#include "lib/list.h"
#include "net/if_ether.h"
#include "net80211/amrr.h"
#include "net80211/node.h"
#include "net80211/radiotap.h"
#include "net80211/wlan.h"

// Bits of athn_softc::flags.
struct athn_flag {
    static constexpr uint32_t pcie = 0x1;
    static constexpr uint32_t usb = 0x2; // register access over USB: no DMA rings, no soft interrupt
    static constexpr uint32_t olpc = 0x4;
    static constexpr uint32_t fast_pll_clock = 0x10;
    static constexpr uint32_t rfsilent = 0x20;
    static constexpr uint32_t rfsilent_reversed = 0x40;
    static constexpr uint32_t band_5ghz = 0x200;
    static constexpr uint32_t band_2ghz = 0x400;
    static constexpr uint32_t analog_7894_fix = 0x1000;
    static constexpr uint32_t three_chain_cut = 0x4000;
};

// MAC versions.
inline constexpr uint16_t AR_SREV_VERSION_5416_PCI = 0x0c, AR_SREV_VERSION_5416_PCIE = 0x0d,
                          AR_SREV_VERSION_9160 = 0x40, AR_SREV_VERSION_9280 = 0x80,
                          AR_SREV_VERSION_9285 = 0xc0, AR_SREV_VERSION_9271 = 0x140,
                          AR_SREV_VERSION_9287 = 0x180, AR_SREV_VERSION_9380 = 0x1c0,
                          AR_SREV_VERSION_9485 = 0x240;

inline constexpr unsigned ATHN_NODE_RATES = 15;
inline constexpr unsigned ATHN_RATE_COUNT = 28;
inline constexpr unsigned ATHN_TXQ_COUNT = 8;
inline constexpr unsigned ATHN_HW_QUEUES = 10;
inline constexpr unsigned ATHN_RADIOTAP_ATTACH = 88; // the header length the tap is attached with
inline constexpr unsigned ATHN_TX_GAIN_ENTRIES = 22;
inline constexpr unsigned ATHN_PDADC_SIZE = 128;
inline constexpr unsigned ATHN_PD_GAINS = 4;
inline constexpr unsigned ATHN_PD_POINTS = 5;
inline constexpr unsigned ATHN_RATE_POWERS = 16;
inline constexpr unsigned ATHN_SPUR_ENTRIES = 5;
inline constexpr uint16_t ATHN_SPUR_END = 0x8000;
inline constexpr int ATHN_ENOTSUP = 86; // a MAC version without a family here

// The radio-tap headers; unused bytes stay zero. The receive header has the TSF before the common fields.
struct athn_rx_radiotap {
    ieee80211_radiotap_hdr hdr;
    le64 tsft;
    uint8_t flags;
    uint8_t rate;
    le16 chan_freq;
    le16 chan_flags;
    int8_t dbm_antsignal;
    uint8_t antenna;
    uint8_t unused[40];
};
static_assert(sizeof(athn_rx_radiotap) == IEEE80211_RADIOTAP_LEN);
inline constexpr uint32_t ATHN_RX_RADIOTAP_PRESENT = 0x0000082f;
inline constexpr uint32_t ATHN_TX_RADIOTAP_PRESENT = 0x0000000e;

// A row of athn_rates: the rate (500 kb/s units, or 0x80 + MCS), the chip's rate code, the row of the
// rate at which the peer answers, and the PHY kind.
struct athn_rate {
    uint8_t rate;
    uint8_t hwrate;
    uint8_t rspridx;
    uint32_t phy;
};
inline constexpr uint32_t ATHN_PHY_CCK = 0, ATHN_PHY_OFDM = 2;
extern const athn_rate athn_rates[ATHN_RATE_COUNT];
extern const uint8_t athn_5ghz_chans[24];

// An initialisation table: per-band registers with a 5 GHz and a 2 GHz value, common registers, and
// registers written on 5 GHz with the fast PLL clock. The values are the chip maker's: the tables are
// filled from files once the root is mounted (athn_load_tables), and hold no rows until then.
struct athn_ini {
    uint32_t nregs;
    const uint16_t* regs;
    const uint32_t* vals_5g;
    const uint32_t* vals_2g;
    uint32_t ncmregs;
    const uint16_t* cmregs;
    const uint32_t* cmvals;
    uint32_t nfastregs;
    const uint16_t* fastregs;
    const uint32_t* fastvals;
};

// A receive or transmit gain table: registers with a 5 GHz and a 2 GHz value.
struct athn_gain {
    uint32_t nregs;
    const uint16_t* regs;
    const uint32_t* vals_5g;
    const uint32_t* vals_2g;
};

// Words written one after the other to one register (the ADDAC and analog banks).
struct athn_addac {
    uint32_t nvals;
    const uint32_t* vals;
};

struct athn_serdes {
    uint32_t nvals;
    const uint32_t* regs;
    const uint32_t* vals;
};
extern const athn_serdes ar_nonpcie_serdes;

// A reference ROM image of the chip maker, over which a compressed ROM store patches its differences.
struct athn_rom_template {
    uint32_t nbytes;
    const uint8_t* bytes;
};
extern athn_serdes ar9280_2_0_serdes;

// The maker's tables, by name; see athn_tables.cpp.
extern athn_ini ar5416_ini, ar9160_ini, ar9280_2_0_ini, ar9285_1_2_ini, ar9271_ini, ar9287_1_1_ini;
extern athn_gain ar9280_2_0_rx_gain, ar9280_2_0_rx_gain_13db_backoff, ar9280_2_0_rx_gain_23db_backoff,
    ar9280_2_0_tx_gain, ar9280_2_0_tx_gain_high_power, ar9285_1_2_tx_gain, ar9285_1_2_tx_gain_high_power,
    ar9285_2_0_tx_gain, ar9285_2_0_tx_gain_high_power, ar9271_tx_gain, ar9271_tx_gain_high_power,
    ar9287_1_1_rx_gain, ar9287_1_1_tx_gain;
extern athn_ini ar9380_2_2_ini, ar9485_1_1_ini;
extern athn_gain ar9380_2_2_rx_gain, ar9380_2_2_rx_gain_wo_xlna, ar9485_1_1_rx_gain, ar9380_2_2_tx_gain,
    ar9380_2_2_tx_gain_high_ob_db, ar9380_2_2_tx_gain_low_ob_db, ar9380_2_2_tx_gain_high_power,
    ar9485_1_1_tx_gain;
extern athn_serdes ar9380_2_2_serdes, ar9485_1_1_serdes;
extern athn_rom_template ar9380_def_rom, ar9380_def_rom_h112, ar9380_def_rom_h116, ar9380_def_rom_x112,
    ar9380_def_rom_x113;
extern athn_addac ar5416_2_1_addac, ar5416_2_2_addac, ar9160_1_0_addac, ar9160_1_1_addac,
    ar5416_bank6tpc_vals, ar9160_bank6tpc_vals, ar5416_bank6_vals, ar5416_bb_rfgain_vals_2g,
    ar5416_bb_rfgain_vals_5g;

// Reads every table file of "if_athn" not read yet, refusing those that contradict what is known of them
// and printing one "maker's data absent" line for the missing ones. Sleeps: call it from a
// config_mountroot hook.
void athn_load_tables(const char* device);

struct athn_softc;
struct softint_handler;

// A calibration pier for the PD ADC curve: its frequency bin and, per used gain, its power points and
// detector readings.
struct athn_pier {
    uint8_t fbin;
    const uint8_t* pwr[ATHN_PD_GAINS];
    const uint8_t* vpd[ATHN_PD_GAINS];
};

struct athn_ops {
    uint32_t (*read)(athn_softc*, uint32_t);
    void (*write)(athn_softc*, uint32_t, uint32_t);
    int (*write_barrier)(athn_softc*);

    void (*setup)(athn_softc*);
    void (*set_txpower)(athn_softc*, ieee80211_channel*, ieee80211_channel*);
    void (*spur_mitigate)(athn_softc*, ieee80211_channel*, ieee80211_channel*);
    const uint8_t* (*get_spur_chans)(athn_softc*, bool);
    void (*init_from_rom)(athn_softc*, ieee80211_channel*, ieee80211_channel*);
    int (*set_synth)(athn_softc*, ieee80211_channel*, ieee80211_channel*);
    int (*read_rom_data)(athn_softc*, uint32_t, void*, int);
    const uint8_t* (*get_rom_template)(athn_softc*, uint8_t);
    void (*swap_rom)(athn_softc*);
    void (*olpc_init)(athn_softc*);
    void (*olpc_temp_compensation)(athn_softc*);

    int (*gpio_read)(athn_softc*, int);
    void (*gpio_write)(athn_softc*, int, int);
    void (*gpio_config_input)(athn_softc*, int);
    void (*gpio_config_output)(athn_softc*, int, int);
    void (*rfsilent_init)(athn_softc*);

    int (*dma_alloc)(athn_softc*);
    void (*dma_free)(athn_softc*);
    void (*rx_enable)(athn_softc*);
    int (*intr_status)(athn_softc*);
    int (*intr)(athn_softc*);
    int (*tx)(athn_softc*, mbuf*, ieee80211_node*, int);
    void (*set_rf_mode)(athn_softc*, ieee80211_channel*);
    int (*rf_bus_request)(athn_softc*);
    void (*rf_bus_release)(athn_softc*);
    void (*set_phy)(athn_softc*, ieee80211_channel*, ieee80211_channel*);
    void (*set_delta_slope)(athn_softc*, ieee80211_channel*, ieee80211_channel*);
    void (*enable_antenna_diversity)(athn_softc*);
    void (*init_baseband)(athn_softc*);
    void (*disable_phy)(athn_softc*);
    void (*set_rxchains)(athn_softc*);
    void (*noisefloor_calib)(athn_softc*);
    void (*hw_init)(athn_softc*, ieee80211_channel*, ieee80211_channel*);
};

// The 802.11 node with what the chip code keeps of it.
struct athn_node {
    ieee80211_node ni;
    ieee80211_amrr_state amn;
    uint8_t ridx[ATHN_NODE_RATES];
    uint8_t fallback[ATHN_NODE_RATES];
    uint8_t sta_index; // the firmware's index of the node (USB)
};

// DMA front ends: transmit buffers (shared by the 8 hardware queues, one kept for beacons), the queues, and
// the receive buffers. The AR5008 family chains descriptors; the AR9003 family pushes one descriptor per
// frame into a queue's FIFO and reports completions through a status ring.
inline constexpr unsigned ATHN_NTXBUFS = 64;
inline constexpr unsigned ATHN_RXBUFSZ = 3872;
inline constexpr int ATHN_TXTIMER = 5;      // watchdog seconds without a completion
inline constexpr int ATHN_TXFLAG_CAB = 0x2; // sent after the next beacon
inline constexpr unsigned ATHN_RXQ_COUNT = 2;

struct athn_tx_buf {
    list_link<athn_tx_buf> bf_link;
    void* bf_descs;
    bus_dmamap* bf_map;
    bus_addr_t bf_daddr;
    mbuf* bf_m;
    ieee80211_node* bf_ni;
    int bf_txflags;
};
using athn_tx_list = list<athn_tx_buf, &athn_tx_buf::bf_link>;

struct athn_txq {
    athn_tx_list head; // handed to the chip, oldest first
    void* lastds;      // AR5008: the last descriptor, whose link chains the next buffer
    athn_tx_buf* wait; // AR9003: the first buffer not yet pushed into the queue's FIFO
    int queued;        // AR9003: buffers on the queue
};

struct athn_rx_buf {
    list_link<athn_rx_buf> bf_link;
    void* bf_desc;
    bus_dmamap* bf_map;
    mbuf* bf_m;
    bus_addr_t bf_daddr;
};
using athn_rx_list = list<athn_rx_buf, &athn_rx_buf::bf_link>;

struct athn_rxq {
    athn_rx_buf* bf; // the array of `count` records
    int count;
    void* descs; // AR5008: the descriptor area, its map and segment
    bus_dmamap* map;
    bus_dma_segment seg;
    void* lastds;
    athn_rx_list head; // owned by the chip, oldest first
};

struct athn_softc {
    device_t sc_dev;
    bus_dma_tag_t sc_dmat; // DMA front ends only
    softint_handler* sc_soft_ih;
    ieee80211com sc_ic;
    ether_common sc_ec;
    int (*sc_newstate)(ieee80211com*, ieee80211_state, int);
    callout scan_to;
    callout calib_to;
    ieee80211_amrr_params amrr;

    uint32_t flags;
    uint8_t gpio_in_shift;
    int led_pin;
    int rfsilent_pin;
    int led_state;
    uint32_t isync;
    uint32_t imask;

    uint16_t mac_ver;
    uint8_t mac_rev;
    uint8_t rf_rev;
    uint16_t eep_rev;

    uint8_t txchainmask;
    uint8_t rxchainmask;
    uint8_t ntxchains;
    uint8_t nrxchains;

    ieee80211_channel* curchan;
    ieee80211_channel* curchanext;

    uint8_t tx_gain_tbl[ATHN_TX_GAIN_ENTRIES];
    uint8_t tcomp_ref;
    int8_t tcomp_delta;
    int olpc_ticks;

    uint32_t rwbuf[32];
    uint32_t kc_entries;

    uint8_t* eep;
    uint32_t eep_base;
    uint32_t eep_size;

    int tx_timer;

    const athn_ini* ini;
    const athn_gain* rx_gain;
    const athn_gain* tx_gain;
    const athn_addac* addac;
    const athn_serdes* serdes;
    uint32_t workaround;
    uint32_t obs_off;
    uint32_t gpio_input_en_off;

    athn_ops ops;

    int fixed_ridx;
    int pa_calib_ticks;

    void* sc_drvbpf;
    athn_rx_radiotap sc_rxtap;
    int sc_rxtap_len;
    ieee80211_radiotap_bare sc_txtap;
    int sc_txtap_len;

    uint16_t sc_max_aid;
    int (*sc_media_change)(ifnet*);

    athn_tx_buf txpool[ATHN_NTXBUFS];
    athn_tx_list txbufs; // free, first in first out
    athn_tx_buf* bcnbuf;
    ieee80211_beacon_offsets sc_bo;
    athn_txq txq[ATHN_TXQ_COUNT];
    athn_rxq rxq[ATHN_RXQ_COUNT];
    void* tx_descs; // the transmit descriptor area, its map and segment
    bus_dmamap* tx_map;
    bus_dma_segment tx_seg;
    void* txsring; // AR9003: the transmit status ring, its map and segment
    bus_dmamap* txsmap;
    bus_dma_segment txsseg;
    unsigned txscur;
};

inline athn_softc* athn_of(ieee80211com* ic)
{
    return reinterpret_cast<athn_softc*>(reinterpret_cast<char*>(ic) - offsetof(athn_softc, sc_ic));
}
inline ifnet* athn_ifp(athn_softc* sc) { return &sc->sc_ec.ec_if; }

// Register access through the front end.
inline uint32_t AR_READ(athn_softc* sc, uint32_t reg) { return sc->ops.read(sc, reg); }
inline void AR_WRITE(athn_softc* sc, uint32_t reg, uint32_t value) { sc->ops.write(sc, reg, value); }
inline void AR_WRITE_BARRIER(athn_softc* sc) { (void)sc->ops.write_barrier(sc); }
inline void AR_SETBITS(athn_softc* sc, uint32_t reg, uint32_t mask)
{
    AR_WRITE(sc, reg, AR_READ(sc, reg) | mask);
}
inline void AR_CLRBITS(athn_softc* sc, uint32_t reg, uint32_t mask)
{
    AR_WRITE(sc, reg, AR_READ(sc, reg) & ~mask);
}
// The field `mask` (contiguous bits) of a word.
constexpr uint32_t athn_field_shift(uint32_t mask) { return uint32_t(__builtin_ctz(mask)); }
constexpr uint32_t SM(uint32_t mask, uint32_t value) { return (value << athn_field_shift(mask)) & mask; }
constexpr uint32_t MS(uint32_t word, uint32_t mask) { return (word & mask) >> athn_field_shift(mask); }
constexpr uint32_t RW(uint32_t word, uint32_t mask, uint32_t value)
{
    return (word & ~mask) | SM(mask, value);
}
// Read-modify-write of one field.
inline void AR_SETFIELD(athn_softc* sc, uint32_t reg, uint32_t mask, uint32_t value)
{
    AR_WRITE(sc, reg, RW(AR_READ(sc, reg), mask, value));
}

constexpr uint32_t bits(unsigned high, unsigned low)
{
    return (high == 31 ? ~0u : (1u << (high + 1)) - 1) & ~((1u << low) - 1);
}

inline bool athn_is_2ghz(const ieee80211_channel* c) { return c->ic_flags & IEEE80211_CHAN_2GHZ; }
inline bool athn_is_5ghz(const ieee80211_channel* c) { return c->ic_flags & IEEE80211_CHAN_5GHZ; }
inline bool athn_is_5416_20_or_later(const athn_softc* sc)
{
    return ((sc->mac_ver == AR_SREV_VERSION_5416_PCI || sc->mac_ver == AR_SREV_VERSION_5416_PCIE) &&
            sc->mac_rev != 0) ||
           sc->mac_ver > 19;
}
inline bool athn_is_9280_20_or_later(const athn_softc* sc)
{
    return sc->mac_ver > AR_SREV_VERSION_9280 || (sc->mac_ver == AR_SREV_VERSION_9280 && sc->mac_rev != 0);
}

// Core entry points (athn.cpp).
[[nodiscard]] int athn_attach(athn_softc* sc);
void athn_detach(athn_softc* sc);
[[nodiscard]] int athn_reset(athn_softc* sc, int cold);
[[nodiscard]] int athn_reset_power_on(athn_softc* sc);
[[nodiscard]] int athn_set_power_awake(athn_softc* sc);
void athn_set_power_sleep(athn_softc* sc);
void athn_init_pll(athn_softc* sc, const ieee80211_channel* c);
[[nodiscard]] int athn_hw_reset(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc, int init);
void athn_reset_key(athn_softc* sc, int entry);
void athn_led_init(athn_softc* sc);
void athn_set_led(athn_softc* sc, int on);
void athn_write_serdes(athn_softc* sc, const athn_serdes* serdes);
void athn_config_pcie(athn_softc* sc);
void athn_config_nonpcie(athn_softc* sc);
void athn_get_delta_slope(uint32_t coeff, uint32_t* exponent, uint32_t* mantissa);
uint8_t athn_chan2fbin(const ieee80211_channel* c);
int athn_interpolate(int x, int x1, int y1, int x2, int y2);
void athn_get_pier_ival(uint8_t fbin, const uint8_t* pierfreq, int npiers, int* lo, int* hi);
uint16_t athn_txtime(athn_softc* sc, int len, int ridx, unsigned flags);
bool athn_tx_pending(athn_softc* sc, int qid);
void athn_stop_tx_dma(athn_softc* sc, int qid);
void athn_inc_tx_trigger_level(athn_softc* sc);
// Frees what the queue holds and returns its buffers to the free list; node references stay.
void athn_tx_reclaim(athn_softc* sc, int qid);
// The radio-kill switch went off: the power event that stops the interface (athn.cpp).
void athn_radio_off(athn_softc* sc);
// The radio-kill switch's input and interrupt, at the family's registers.
struct athn_rfsilent_regs {
    uint32_t input_en_val, input_mux2, phy_test, intr_pol;
};
void athn_rfsilent_setup(athn_softc* sc, const athn_rfsilent_regs& regs);

// Interface and 802.11 glue (athn_glue.cpp).
[[nodiscard]] int athn_set_chan(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
[[nodiscard]] int athn_switch_chan(athn_softc* sc, ieee80211_channel* c);
void athn_rx_start(athn_softc* sc);
void athn_set_rxfilter(athn_softc* sc, uint32_t rfilt);
void athn_set_opmode(athn_softc* sc);
void athn_set_bss(athn_softc* sc, ieee80211_node* ni);
// The timers of the BSS just joined, for its mode: a host AP's beacon timers, or a station's with the
// receive filter of RUN. Returns the interrupt the mode needs (the beacon alert, or the beacon miss), which
// the caller enables.
uint32_t athn_set_run_timers(athn_softc* sc);
void athn_enable_interrupts(athn_softc* sc);
void athn_disable_interrupts(athn_softc* sc);
void athn_stop_rx_dma(athn_softc* sc);
void athn_updateslot(ifnet* ifp);
void athn_newassoc(ieee80211_node* ni, int isnew);
ieee80211_node* athn_node_alloc(ieee80211_node_table* nt);
void athn_node_free(ieee80211_node* ni);
uint8_t athn_rate_row(uint8_t rate); // the athn_rates row of a rate, 0 when it has none
void athn_next_scan(void* arg);
void athn_calib_to(void* arg);
int athn_media_change(ifnet* ifp);
void athn_pmf_wlan_off(device_t self);
uint32_t athn_rxfilter_value(athn_softc* sc);

// The AR5008 family (ar5008.cpp, ar5008_power.cpp).
[[nodiscard]] int ar5008_attach(athn_softc* sc);
[[nodiscard]] int ar5008_read_eep_word(athn_softc* sc, uint32_t addr, uint16_t* val);
void ar5008_get_pdadcs(athn_softc* sc, uint8_t fbin, const athn_pier* lopier, const athn_pier* hipier,
                       int nxpdgains, int nicepts, uint8_t overlap, uint8_t* boundaries, uint8_t* pdadcs);
uint8_t ar5008_get_vpd(uint8_t pwr, const uint8_t* pwrPdg, const uint8_t* vpdPdg, int nicepts);
// Target-power records {frequency bin, 4 powers}, 5 bytes each.
void ar5008_get_lg_tpow(athn_softc* sc, const ieee80211_channel* c, uint8_t ctl, const uint8_t* tgt,
                        int nchans, uint8_t tpow[4]);
void ar5008_write_txpower(athn_softc* sc, const int16_t power[ATHN_RATE_POWERS]);
// Collects at most `collect` PD gains of the ROM's mask (highest first) and writes the count and the first
// `fields` gains to 0xA258; returns the count (1 for a mask without gains).
int ar5008_set_pd_gains(athn_softc* sc, uint8_t mask, int collect, int fields);
// The PD ADC curve of the chain at register offset `off`, with its gain boundaries when asked.
void ar5008_write_pdadc_curve(athn_softc* sc, uint32_t off, bool with_boundaries, uint8_t overlap,
                              const uint8_t* boundaries, const uint8_t* pdadcs);
// The 16 rate powers from the OFDM and (on 2 GHz) CCK target powers, each moved by `adjust` half-dB and
// limited to 0-63.
void ar5008_write_rate_powers(athn_softc* sc, const uint8_t ofdm[4], const uint8_t* cck, int adjust);
void ar5008_set_viterbi_mask(athn_softc* sc, int bin);
void ar5008_set_delta_slope(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar5008_do_noisefloor_calib(athn_softc* sc);

// Chips.
[[nodiscard]] int ar5416_attach(athn_softc* sc);
uint8_t ar5416_get_rf_rev(athn_softc* sc);
[[nodiscard]] int ar5416_init_calib(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar5416_swap_rom(athn_softc* sc);
const uint8_t* ar5416_get_spur_chans(athn_softc* sc, bool is2ghz);
void ar5416_set_txpower(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar5416_reset_addac(athn_softc* sc, ieee80211_channel* c);
void ar5416_reset_bb_gain(athn_softc* sc, ieee80211_channel* c);
void ar5416_rf_reset(athn_softc* sc, ieee80211_channel* c);

[[nodiscard]] int ar9280_attach(athn_softc* sc);
int ar9280_set_synth(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
// The ROM's switch settling, ADC size, amplifier timings and CCA threshold, as the AR9280 family places them.
void ar9280_write_modal_timing(athn_softc* sc, uint8_t settling, uint8_t adc_size, uint8_t xlna_on,
                               uint8_t xpa_off, uint8_t xpa_on, uint8_t thresh62);
void ar9280_spur_mitigate(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar9280_reset_rx_gain(athn_softc* sc, ieee80211_channel* c);
void ar9280_reset_tx_gain(athn_softc* sc, ieee80211_channel* c);
void ar9280_olpc_get_pdadcs(athn_softc* sc, ieee80211_channel* c, int chain, uint8_t* boundaries,
                            uint8_t* pdadcs, uint8_t* txgain);

[[nodiscard]] int ar9285_attach(athn_softc* sc);
[[nodiscard]] int ar9285_init_calib(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar9285_pa_calib(athn_softc* sc);
void ar9271_pa_calib(athn_softc* sc);
void ar9271_load_ani(athn_softc* sc);

[[nodiscard]] int ar9287_attach(athn_softc* sc);
void ar9287_1_3_enable_async_fifo(athn_softc* sc);
void ar9287_1_3_setup_async_fifo(athn_softc* sc);

// The interface of a DMA front end (athn_if.cpp).
void athn_start(ifnet* ifp);
void athn_watchdog(ifnet* ifp);
[[nodiscard]] int athn_ioctl(ifnet* ifp, ioctl_word command, void* data);
[[nodiscard]] int athn_init(ifnet* ifp);
void athn_stop(ifnet* ifp, int disable);
[[nodiscard]] int athn_newstate(ieee80211com* ic, ieee80211_state nstate, int arg);
int athn_intr(void* arg); // the hardware interrupt: 1 when it was the chip's
void athn_softintr(void* arg);
void athn_suspend(athn_softc* sc);
bool athn_resume(athn_softc* sc);

// The AR5008 family's DMA (ar5008_dma.cpp).
[[nodiscard]] int ar5008_dma_alloc(athn_softc* sc);
void ar5008_dma_free(athn_softc* sc);
void ar5008_rx_enable(athn_softc* sc);
int ar5008_intr(athn_softc* sc);
[[nodiscard]] int ar5008_tx(athn_softc* sc, mbuf* m, ieee80211_node* ni, int txflags);
[[nodiscard]] int ar5008_rx_process(athn_softc* sc);

// The AR9003 family (ar9003.cpp, ar9003_calib.cpp, ar9003_dma.cpp).
[[nodiscard]] int ar9003_attach(athn_softc* sc);
[[nodiscard]] int ar9003_read_eep_word(athn_softc* sc, uint32_t addr, uint16_t* word);
int ar9003_read_eep_data(athn_softc* sc, uint32_t addr, void* buf, int len);
int ar9003_read_otp_data(athn_softc* sc, uint32_t addr, void* buf, int len);
void ar9003_init_chains(athn_softc* sc);
[[nodiscard]] int ar9003_init_calib(athn_softc* sc);
void ar9003_get_lg_tpow(athn_softc* sc, ieee80211_channel* c, uint8_t ctl, const uint8_t* fbins,
                        const uint8_t* tpow, int nchans, uint8_t out[4]);
void ar9003_get_ht_tpow(athn_softc* sc, ieee80211_channel* c, uint8_t ctl, const uint8_t* fbins,
                        const uint8_t* tpow, int nchans, uint8_t out[14]);
void ar9003_write_txpower(athn_softc* sc, const int16_t* power);
[[nodiscard]] int ar9003_dma_alloc(athn_softc* sc);
void ar9003_dma_free(athn_softc* sc);
void ar9003_reset_txsring(athn_softc* sc);
void ar9003_rx_enable(athn_softc* sc);
int ar9003_intr(athn_softc* sc);
[[nodiscard]] int ar9003_tx(athn_softc* sc, mbuf* m, ieee80211_node* ni, int txflags);
[[nodiscard]] int ar9003_rx_process(athn_softc* sc, int qid);

[[nodiscard]] int ar9380_attach(athn_softc* sc);
const uint8_t* ar9380_get_rom_template(athn_softc* sc, uint8_t ref);
int ar9380_set_synth(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar9380_spur_mitigate(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar9380_init_from_rom(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar9380_set_txpower(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);

// A write of a table row: analog registers need a barrier and time to settle.
void athn_write_row(athn_softc* sc, uint32_t row, uint32_t reg, uint32_t value);
