// The AR9380 and AR9485, the chips of the AR9003 family: what is chip-specific at attach, the ROM's
// templates and layout, the synthesizer, the spur filters, the antenna and attenuation values of the ROM,
// the switching regulator and the transmit power.
//
// The ROM image is little-endian as stored and read bytewise: its fields are not aligned.
#include "arch/mips/cpu.h"
#include "dev/ic/ar9003reg.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "kern/time/time.h"

// The maker's tables and ROM templates, filled from files (athn_tables.cpp); empty until then.
athn_ini ar9380_2_2_ini, ar9485_1_1_ini;
// ar9380_setup stores only the addresses of these tables, so contents filled in afterwards are
// still seen through the same pointers.
athn_gain ar9380_2_2_rx_gain, ar9380_2_2_rx_gain_wo_xlna, ar9485_1_1_rx_gain, ar9380_2_2_tx_gain,
    ar9380_2_2_tx_gain_high_ob_db, ar9380_2_2_tx_gain_low_ob_db, ar9380_2_2_tx_gain_high_power,
    ar9485_1_1_tx_gain;
athn_serdes ar9380_2_2_serdes, ar9485_1_1_serdes;
// Handed out by ar9380_get_rom_template, which checks the size first, so an unfilled template is
// never given to a caller.
athn_rom_template ar9380_def_rom, ar9380_def_rom_h112, ar9380_def_rom_h116, ar9380_def_rom_x112,
    ar9380_def_rom_x113;

namespace {

// ROM layout: byte offsets into the image.
constexpr size_t EEP_MACADDR = 2, EEP_CHAINMASK = 32, EEP_OPFLAGS = 33, EEP_RFSILENT = 35,
                 EEP_SWREG_9485 = 40, EEP_FEATURES = 42, EEP_MISC = 43, EEP_LED_PIN = 46, EEP_GAIN_TYPES = 48;
// Both bands have a block of the same layout, and the MODAL_ offsets below are relative to its
// start. The bias byte, for example, is at 53 + 42 = 95 for 2 GHz and 418 + 42 = 460 for 5 GHz.
constexpr size_t MODAL_2GHZ = 53, MODAL_5GHZ = 418;
constexpr size_t MODAL_ANT_COMMON = 0, MODAL_ANT_COMMON2 = 4, MODAL_ANT_CHAIN = 8, MODAL_ATTEN = 14,
                 MODAL_MARGIN = 17, MODAL_TEMP_SLOPE = 20, MODAL_SPURS = 22, MODAL_XPA_BIAS = 42;
constexpr size_t EEP_ANT_DIV_9485 = 124;
// Three pier frequencies, then 18 bytes for each of three chains, which is three piers of six
// bytes. The data ends at 141 + 54 = 195, where the CCK target channels start.
constexpr size_t CAL_PIERS_2G = 138, CAL_DATA_2G = 141, CAL_CHAIN_2G = 18;
// Channel lists come first, then the targets, four bytes per channel for CCK and OFDM: two CCK
// rows from 206 end at 214, three OFDM rows from there end at 226.
constexpr size_t TGT_CCK_CHANS = 195, TGT_OFDM_CHANS_2G = 197, TGT_HT20_CHANS_2G = 200, TGT_CCK = 206,
                 TGT_OFDM_2G = 214, TGT_HT20_2G = 226;
// The values for the low and high ends of the 5 GHz band. The value for the middle, 5500 MHz, is
// the one in the 5 GHz modal block.
constexpr size_t TEMP_SLOPE_LOW_5G = 489, TEMP_SLOPE_HIGH_5G = 490, ATTEN_LOW_5G = 491, MARGIN_LOW_5G = 494,
                 ATTEN_HIGH_5G = 497, MARGIN_HIGH_5G = 500;
// The 5 GHz counterpart has eight piers, so a chain takes 8 * 6 = 48 bytes and the three chains
// end at 511 + 144 = 655.
constexpr size_t CAL_PIERS_5G = 503, CAL_DATA_5G = 511, CAL_CHAIN_5G = 48;
constexpr size_t TGT_OFDM_CHANS_5G = 655, TGT_HT20_CHANS_5G = 663, TGT_OFDM_5G = 679, TGT_HT20_5G = 711;
constexpr int NPIERS_2G = 3, NPIERS_5G = 8, NCCK = 2, NTGT_2G = 3, NTGT_5G = 8;
constexpr size_t CAL_PIER_SIZE = 6, CAL_REF_POWER = 0, CAL_TEMP = 2;
constexpr unsigned NSPURS = 5, MAX_CHAINS = 3;

constexpr uint8_t OPFLAGS_5GHZ = 0x01, OPFLAGS_2GHZ = 0x02;
constexpr uint8_t RFSILENT_ENABLED = 0x01, RFSILENT_REVERSED = 0x02, RFSILENT_PIN = 0x1c;
constexpr uint8_t FEATURE_SWREG = 0x10, FEATURE_SWREG_9485 = 0x40;
constexpr uint8_t MISC_QUICK_DROP = 0x01, MISC_THREE_CHAIN_CUT = 0x08;
constexpr uint8_t RX_GAIN_WO_XLNA = 1;
constexpr uint8_t TX_GAIN_HIGH_OB_DB = 1, TX_GAIN_LOW_OB_DB = 2, TX_GAIN_HIGH_POWER = 3;
constexpr uint32_t KC_ENTRIES = 128;

// Registers.
constexpr uint32_t AR_PHY_65NM_CH0_SYNTH4 = 0x1608c, AR_PHY_65NM_CH0_SYNTH7 = 0x16098,
                   AR_PHY_65NM_CH0_TOP = 0x16284, AR_PHY_65NM_CH0_TOP2 = 0x16288,
                   AR_PHY_65NM_CH0_THERM = 0x16290, AR_PHY_65NM_CH0_RXTX1 = 0x160c0,
                   AR_PHY_65NM_CH0_RXTX2 = 0x160c4, AR_PHY_65NM_CH0_RXTX4 = 0x160cc, AR_PHY_PMU1 = 0x16c40,
                   AR_PHY_PMU2 = 0x16c44;
constexpr uint32_t AR_PHY_SYNTH_CONTROL_9003 = 0xa340, AR_PHY_SWITCH_COM_9003 = 0xa288,
                   AR_PHY_SWITCH_COM_2_9003 = 0xa28c, AR_PHY_SWITCH_CHAIN_0_9003 = 0xa284,
                   AR_PHY_RXGAIN_0 = 0x9e18, AR_PHY_MC_GAIN_CTRL = 0x9e28, AR_PHY_CCK_DETECT_9003 = 0x9fc0,
                   AR_PHY_TPC_19 = 0xa440, AR_PHY_TPC_18 = 0xa43c, AR_PHY_TPC_11 = 0xa420,
                   AR_PHY_TPC_6 = 0xa40c;
constexpr uint32_t AR_PHY_TIMING4 = 0x980c, AR_PHY_TIMING11_9003 = 0x9818, AR_PHY_SFCORR_EXT_9003 = 0x982c,
                   AR_PHY_SPUR_REG_9003 = 0x981c, AR_PHY_PILOT_SPUR_MASK = 0x9c0c,
                   AR_PHY_CHAN_SPUR_MASK = 0x9c10, AR_PHY_SPUR_MASK_A = 0xa220, AR_PHY_CCK_SPUR_MIT = 0x9fcc;
// The two load patterns differ only in bit 31. ar9380_set_synth writes one and then the other
// around the same channel value.
constexpr uint32_t SYNTH4_LONG_SHIFT_SEL = 0x2, SYNTH7_LOAD = 0x40000000, SYNTH7_LOAD_START = 0xc0000000;
constexpr uint32_t SYNTH_CONTROL_2GHZ = 0x20000000;
constexpr uint32_t TOP2_XPABIAS = 0x00000300, THERM_XPABIAS = 0x00000003, THERM_XPASHORT2GND = 0x4,
                   TOP_XPABIAS_9485 = 0x0000f000, THERM_SPARE_9485 = 0x00fe0000,
                   THERM_SAR_ADC_9485 = 0x7f000000;
constexpr uint32_t SWITCH_COM_MASK = 0x0000ffff, SWITCH_COM_2_MASK = 0x00ffffff,
                   SWITCH_CHAIN_MASK = 0x00000fff;
constexpr uint32_t MC_GAIN_ANT_DIV_CTL = 0x7e000000, MC_GAIN_ANT_DIV_ENABLE = 0x01000000,
                   CCK_DETECT_FAST_DIV = 0x00002000;
constexpr uint32_t RXGAIN_ATTEN = 0x0000003f, RXGAIN_MARGIN = 0x0001f000;
constexpr uint32_t TPC_19_ALPHA_THERM = 0x000000ff, TPC_18_THERM_CAL = 0x000000ff,
                   TPC_11_OLPC_GAIN_DELTA = 0x00ff0000, TPC_6_ERROR_EST_MODE = 0x03000000;
constexpr uint32_t PMU2_PGM = 0x00200000;
constexpr uint32_t PMU1_VALUE = 0x131dc17a, PMU2_KEEP = 0x003fffff, PMU2_VALUE = 0x10000000, PMU1_PWD = 0x1;
constexpr uint32_t RXTX1_KEEP = 0xff00003f, RXTX1_VALUE = 0x00b6db40, RXTX2_KEEP = 0x0000001f,
                   RXTX2_VALUE = 0xb6db6da0, RXTX4_KEEP = 0x007fffff, RXTX4_VALUE = 0xb6800000;
constexpr uint32_t CCK_SPUR_MODE_FIELD = 0x000003c0, CCK_SPUR_ON = 7, CCK_SPUR_OFF = 5;
// With a spur, bits 31 and 0 are kept and the rest is rebuilt. Without one, bits 28-9, which hold
// the rate, and bit 0 are cleared.
constexpr uint32_t CCK_SPUR_KEEP = 0x80000001, CCK_SPUR_ENABLE = 0x400000ff, CCK_SPUR_OFF_KEEP = 0xe00001fe,
                   CCK_SPUR_RATE = 0x000fffff;
constexpr unsigned CCK_SPUR_RATE_SHIFT = 9;
constexpr uint32_t TIMING4_ENABLE_SPUR_FILTER = 0x40000000, TIMING4_ENABLE_SPUR_RSSI = 0x80000000,
                   TIMING4_ENABLE_MASK_PPM = 0x30000000, SFCORR_EXT_SPUR_SUBCHANNEL_SD = 0x10000000,
                   SPUR_REG_MASK_RATE_CNTL = 0x07fe0000, SPUR_REG_EN_VIT_SPUR_RSSI = 0x00000100;
constexpr uint32_t TIMING11_USE_SPUR = 0xc0000000, TIMING11_DELTA_PHASE = 0x000fffff,
                   TIMING11_FREQ_SD = 0x3ff;
constexpr unsigned TIMING11_FREQ_SD_SHIFT = 20;
constexpr uint32_t SPUR_REG_KEEP = 0xffffff00, SPUR_REG_ENABLE = 0x00020000, SPUR_REG_DYN = 0x07fc0122,
                   SPUR_REG_STATIC = 0x03fc0122;
constexpr uint32_t SPUR_MASK_FIELD = 0x00000fff, SPUR_MASK_A_FIELD = 0x0001ffff;
constexpr uint32_t SPUR_MASK_IDX = 0xc, SPUR_MASK_A_IDX = 0xa0;
constexpr int CCK_SPURS_MHZ[] = {2420, 2440, 2464, 2480};
// The CCK limit is inclusive and the OFDM limit exclusive, so in whole MHz both accept a spur up
// to 9 MHz either side of the channel.
constexpr int CCK_SPUR_RANGE = 9, OFDM_SPUR_RANGE = 10;
// A spur byte counts 1 MHz steps from 2300 at 2 GHz and 5 MHz steps from 4900 at 5 GHz: 140 means
// 2440 MHz, and 56 means 5180 MHz.
constexpr int SPUR_2G_BASE = 2300, SPUR_5G_BASE = 4900, SPUR_5G_STEP = 5;
constexpr int FREQ_5180 = 5180, FREQ_5500 = 5500, FREQ_5785 = 5785;
constexpr int SYNTH_2G_OFFSET_9485 = 215;
constexpr int PMU_TRIES = 100;
constexpr unsigned PMU_TRY_US = 10;

// Any chip that is not an AR9485 takes the AR9380 path throughout.
bool is_9485(const athn_softc* sc) { return sc->mac_ver == AR_SREV_VERSION_9485; }
unsigned nchains(const athn_softc* sc) { return is_9485(sc) ? 1 : MAX_CHAINS; }

const uint8_t* modal_of(const athn_softc* sc, const ieee80211_channel* c)
{
    return sc->eep + (athn_is_2ghz(c) ? MODAL_2GHZ : MODAL_5GHZ);
}

uint32_t le16_at(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8; }
// The cast on the top byte matters: a value of 0x80 or more shifted by 24 as a plain int would run
// into the sign bit.
uint32_t le32_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A 5 GHz value the ROM gives at 5180, 5500 and 5785 MHz, interpolated for the channel.
int interpolate_5g(int freq, int at_5180, int at_5500, int at_5785)
{
    // The middle point belongs to both segments, so it does not matter which one 5500 itself
    // takes. At 5340, halfway along the lower segment, values of 10 and 20 give 15.
    if (freq <= FREQ_5500)
        return athn_interpolate(freq, FREQ_5180, at_5180, FREQ_5500, at_5500);
    return athn_interpolate(freq, FREQ_5500, at_5500, FREQ_5785, at_5785);
}

// Decodes the ROM image into the softc, so the image must already be loaded. It only ever adds
// flags, and the band flags are independent: a ROM may set both.
void ar9380_setup(athn_softc* sc)
{
    const uint8_t* eep = sc->eep;
    ieee80211com* ic = &sc->sc_ic;
    if (eep[EEP_OPFLAGS] & OPFLAGS_5GHZ)
        sc->flags |= athn_flag::band_5ghz;
    if (eep[EEP_OPFLAGS] & OPFLAGS_2GHZ)
        sc->flags |= athn_flag::band_2ghz;
    for (unsigned i = 0; i < IEEE80211_ADDR_LEN; i++)
        ic->ic_myaddr[i] = eep[EEP_MACADDR + i];
    sc->led_pin = eep[EEP_LED_PIN];
    // Bit 0 enables the switch, bit 1 reverses it and bits 4-2 give the pin. A byte of 0x0d means
    // enabled, not reversed, pin 3. When disabled, the pin field is left alone.
    if (eep[EEP_RFSILENT] & RFSILENT_ENABLED) {
        sc->flags |= athn_flag::rfsilent;
        sc->rfsilent_pin = int(MS(eep[EEP_RFSILENT], RFSILENT_PIN));
        if (eep[EEP_RFSILENT] & RFSILENT_REVERSED)
            sc->flags |= athn_flag::rfsilent_reversed;
    }
    sc->kc_entries = KC_ENTRIES;
    // The high nibble is the transmit mask and the low nibble the receive mask, so 0x77 enables
    // three chains each way.
    sc->txchainmask = uint8_t(eep[EEP_CHAINMASK] >> 4);
    sc->rxchainmask = uint8_t(eep[EEP_CHAINMASK] & 0xf);
    sc->flags |= athn_flag::fast_pll_clock;
    // The ROM bit counts only when all three transmit chains are on.
    if ((eep[EEP_MISC] & MISC_THREE_CHAIN_CUT) && sc->txchainmask == 7)
        sc->flags |= athn_flag::three_chain_cut;

    // The AR9485 has a single pair of gain tables, so the gain type byte is not consulted.
    if (is_9485(sc)) {
        sc->rx_gain = &ar9485_1_1_rx_gain;
        sc->tx_gain = &ar9485_1_1_tx_gain;
        return;
    }
    // The low nibble picks the receive table and the high nibble the transmit table: 0x21 selects
    // the one without xLNA and the low OB/DB one. Unlisted values fall back to the default tables.
    const uint8_t types = eep[EEP_GAIN_TYPES];
    sc->rx_gain = (types & 0xf) == RX_GAIN_WO_XLNA ? &ar9380_2_2_rx_gain_wo_xlna : &ar9380_2_2_rx_gain;
    switch (types >> 4) {
    case TX_GAIN_HIGH_OB_DB:
        sc->tx_gain = &ar9380_2_2_tx_gain_high_ob_db;
        break;
    case TX_GAIN_LOW_OB_DB:
        sc->tx_gain = &ar9380_2_2_tx_gain_low_ob_db;
        break;
    case TX_GAIN_HIGH_POWER:
        sc->tx_gain = &ar9380_2_2_tx_gain_high_power;
        break;
    default:
        sc->tx_gain = &ar9380_2_2_tx_gain;
        break;
    }
}

void ar9380_swap_rom(athn_softc*)
{
    // The image stays as read: the store is little-endian.
}

// Writes a regulator register until it reads back, at most 100 more times.
void ar9485_pmu_write(athn_softc* sc, uint32_t reg, uint32_t value)
{
    AR_WRITE(sc, reg, value);
    // The whole register is compared, so the value must be one that reads back unchanged. The
    // waits add up to at most 100 * 10 us = 1 ms, and running out of tries is not reported: the
    // caller simply goes on.
    for (int ntries = 0; ntries < PMU_TRIES; ntries++) {
        if (AR_READ(sc, reg) == value)
            return;
        AR_WRITE(sc, reg, value);
        AR_WRITE_BARRIER(sc);
        delay(PMU_TRY_US);
    }
}

// Brackets the change of regulator settings: the PGM bit is cleared first and set again last, each
// step waiting for its value to read back before the next begins.
void ar9485_init_swreg(athn_softc* sc)
{
    ar9485_pmu_write(sc, AR_PHY_PMU2, AR_READ(sc, AR_PHY_PMU2) & ~PMU2_PGM);
    if (sc->eep[EEP_FEATURES] & FEATURE_SWREG) {
        ar9485_pmu_write(sc, AR_PHY_PMU1, PMU1_VALUE);
        // PMU2_KEEP covers the PGM bit too, which was cleared above and so stays clear until the
        // final write.
        ar9485_pmu_write(sc, AR_PHY_PMU2, (AR_READ(sc, AR_PHY_PMU2) & PMU2_KEEP) | PMU2_VALUE);
    } else {
        ar9485_pmu_write(sc, AR_PHY_PMU1, AR_READ(sc, AR_PHY_PMU1) | PMU1_PWD);
    }
    ar9485_pmu_write(sc, AR_PHY_PMU2, AR_READ(sc, AR_PHY_PMU2) | PMU2_PGM);
}

// Looks for a known CCK spur near the channel and programs the filter for the first one found, or
// turns the filter off. A channel at 2472 is 8 MHz from both 2464 and 2480, and table order gives
// it 2464.
void cck_spur(athn_softc* sc, int freq)
{
    for (int spur : CCK_SPURS_MHZ) {
        const int offset = spur - freq;
        if (offset > CCK_SPUR_RANGE || offset < -CCK_SPUR_RANGE)
            continue;
        AR_SETFIELD(sc, AR9003_PHY_AGC_CONTROL, CCK_SPUR_MODE_FIELD, CCK_SPUR_ON);
        // The offset is scaled by 2^19 / 11 and cut to 20 bits, which leaves a negative rate in
        // two's complement. For a channel at 2437 and the spur at 2440, the offset of 3 gives
        // 142987.
        const uint32_t rate = uint32_t(offset * 524288 / 11) & CCK_SPUR_RATE;
        AR_WRITE(sc, AR_PHY_CCK_SPUR_MIT,
                 (AR_READ(sc, AR_PHY_CCK_SPUR_MIT) & CCK_SPUR_KEEP) | CCK_SPUR_ENABLE |
                     rate << CCK_SPUR_RATE_SHIFT);
        AR_WRITE_BARRIER(sc);
        return;
    }
    // Reached when no spur is in range. The explicit switch-off keeps the filter of an earlier
    // channel from staying active.
    AR_SETFIELD(sc, AR9003_PHY_AGC_CONTROL, CCK_SPUR_MODE_FIELD, CCK_SPUR_OFF);
    AR_WRITE(sc, AR_PHY_CCK_SPUR_MIT, AR_READ(sc, AR_PHY_CCK_SPUR_MIT) & CCK_SPUR_OFF_KEEP);
    AR_WRITE_BARRIER(sc);
}

// Programs the OFDM filter for one spur, offset being spur minus channel in MHz.
// ar9380_spur_mitigate clears the filter settings just before, so this only has to turn things on.
void ofdm_spur_on(athn_softc* sc, int offset)
{
    AR_SETBITS(sc, AR_PHY_TIMING4, TIMING4_ENABLE_SPUR_FILTER);
    // Two scalings of the same offset share the register, each masked to its width so that a
    // negative value wraps. An offset of 3 gives a phase of 157286 and a frequency of 139; for -3
    // the frequency field holds 1024 - 139 = 885.
    AR_WRITE(sc, AR_PHY_TIMING11_9003,
             TIMING11_USE_SPUR | (uint32_t(offset * 262144 / 5) & TIMING11_DELTA_PHASE) |
                 (uint32_t(offset * 512 / 11) & TIMING11_FREQ_SD) << TIMING11_FREQ_SD_SHIFT);
    AR_CLRBITS(sc, AR_PHY_SFCORR_EXT_9003, SFCORR_EXT_SPUR_SUBCHANNEL_SD);
    AR_SETBITS(sc, AR_PHY_TIMING4, TIMING4_ENABLE_SPUR_RSSI);
    // The rate control bits depend on whether the PHY is in dynamic mode at this moment, so that
    // mode must be set before the spur code runs.
    const uint32_t mode =
        (AR_READ(sc, AR9003_PHY_MODE) & AR9003_PHY_MODE_DYNAMIC) ? SPUR_REG_DYN : SPUR_REG_STATIC;
    AR_WRITE(sc, AR_PHY_SPUR_REG_9003,
             (AR_READ(sc, AR_PHY_SPUR_REG_9003) & SPUR_REG_KEEP) | SPUR_REG_ENABLE | mode);
    // Division truncates toward zero, so negative offsets are moved down by one. An offset of 3
    // gives bin 9; -3 gives -9 and then -10, kept as 118 in seven bits.
    int bin = 16 * offset / 5;
    if (16 * offset < -4)
        bin--;
    const uint32_t b = uint32_t(bin) & 0x7f;
    AR_SETBITS(sc, AR_PHY_TIMING4, TIMING4_ENABLE_MASK_PPM);
    // The bin sits above a fixed index in each mask register. Bin 9 gives 9 << 5 | 0xc = 0x12c for
    // the pilot and channel masks, which always carry the same word, while the third mask places
    // the bin at bit 10.
    AR_SETFIELD(sc, AR_PHY_PILOT_SPUR_MASK, SPUR_MASK_FIELD, b << 5 | SPUR_MASK_IDX);
    AR_SETFIELD(sc, AR_PHY_SPUR_MASK_A, SPUR_MASK_A_FIELD, b << 10 | SPUR_MASK_A_IDX);
    AR_SETFIELD(sc, AR_PHY_CHAN_SPUR_MASK, SPUR_MASK_FIELD, b << 5 | SPUR_MASK_IDX);
    AR_WRITE_BARRIER(sc);
}

// Fetches the target powers for the channel from the ROM tables of its band and spreads them over
// the per-rate array that ar9003_write_txpower takes.
void write_txpower_rows(athn_softc* sc, ieee80211_channel* c)
{
    const uint8_t* eep = sc->eep;
    uint8_t cck[4] = {}, ofdm[4], ht20[14];
    if (athn_is_2ghz(c)) {
        ar9003_get_lg_tpow(sc, c, 0, eep + TGT_CCK_CHANS, eep + TGT_CCK, NCCK, cck);
        ar9003_get_lg_tpow(sc, c, 0, eep + TGT_OFDM_CHANS_2G, eep + TGT_OFDM_2G, NTGT_2G, ofdm);
        ar9003_get_ht_tpow(sc, c, 0, eep + TGT_HT20_CHANS_2G, eep + TGT_HT20_2G, NTGT_2G, ht20);
    } else {
        ar9003_get_lg_tpow(sc, c, 0, eep + TGT_OFDM_CHANS_5G, eep + TGT_OFDM_5G, NTGT_5G, ofdm);
        ar9003_get_ht_tpow(sc, c, 0, eep + TGT_HT20_CHANS_5G, eep + TGT_HT20_5G, NTGT_5G, ht20);
    }
    // Starts at zero because not every slot is assigned: 15, 18, 19 and those from 22 on stay
    // zero, and at 5 GHz, which has no CCK rates, so do 8 to 14.
    int16_t power[AR9003_RATE_POWERS] = {};
    // The first OFDM target serves five slots and the other three one each. CCK below follows the
    // same pattern with four slots and then three.
    for (unsigned i = 0; i <= 4; i++)
        power[i] = ofdm[0];
    for (unsigned i = 5; i <= 7; i++)
        power[i] = ofdm[i - 4];
    if (athn_is_2ghz(c)) {
        for (unsigned i = 8; i <= 11; i++)
            power[i] = cck[0];
        for (unsigned i = 12; i <= 14; i++)
            power[i] = cck[i - 11];
    }
    // Of the HT20 targets fetched, only the first four are used, and they go to two separate pairs
    // of slots.
    power[16] = ht20[0];
    power[17] = ht20[1];
    power[20] = ht20[2];
    power[21] = ht20[3];
    ar9003_write_txpower(sc, power);
}

} // namespace

// Maps a template reference of 2 to 6 to its image. The result is null for any other reference,
// and also for a template whose size is not exactly the expected one, as before it is filled, so
// callers must check.
const uint8_t* ar9380_get_rom_template(athn_softc*, uint8_t ref)
{
    const athn_rom_template* t;
    switch (ref) {
    case 2:
        t = &ar9380_def_rom;
        break;
    case 3:
        t = &ar9380_def_rom_h112;
        break;
    case 4:
        t = &ar9380_def_rom_h116;
        break;
    case 5:
        t = &ar9380_def_rom_x112;
        break;
    case 6:
        t = &ar9380_def_rom_x113;
        break;
    default:
        return nullptr;
    }
    return t->nbytes == AR9003_ROM_TEMPLATE_SIZE ? t->bytes : nullptr;
}

// Converts the channel frequency to the synthesizer's word and loads it. There is no failure path;
// the result is always 0.
int ar9380_set_synth(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const uint32_t freq = c->ic_freq;
    uint32_t v;
    if (athn_is_2ghz(c)) {
        // The product fits in 32 bits, since a 2 GHz frequency times 65536 stays far below 2^32.
        // On an AR9380, 2412 MHz gives 158072832 / 15 = 10538188. Shifted left by two it remains
        // below bit 30, clear of the load bits.
        v = (freq * 65536 - (is_9485(sc) ? SYNTH_2G_OFFSET_9485 : 0)) / 15;
        AR_WRITE(sc, AR_PHY_SYNTH_CONTROL_9003, SYNTH_CONTROL_2GHZ);
    } else {
        v = freq * 32768 / 30;
        AR_WRITE(sc, AR_PHY_SYNTH_CONTROL_9003, 0);
    }
    AR_SETBITS(sc, AR_PHY_65NM_CH0_SYNTH4, SYNTH4_LONG_SHIFT_SEL);
    AR_WRITE_BARRIER(sc);
    // The same word is written twice, first with bit 30 alone and then with bit 31 added. The
    // barriers keep the two writes apart and in order.
    AR_WRITE(sc, AR_PHY_65NM_CH0_SYNTH7, v << 2 | SYNTH7_LOAD);
    AR_WRITE_BARRIER(sc);
    AR_WRITE(sc, AR_PHY_65NM_CH0_SYNTH7, v << 2 | SYNTH7_LOAD_START);
    AR_WRITE_BARRIER(sc);
    return 0;
}

void ar9380_spur_mitigate(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const int freq = c->ic_freq;
    // Run for both bands. A 5 GHz channel is far from every entry in the CCK list, so there it
    // just switches that filter off.
    cck_spur(sc, freq);

    const uint8_t* spurs = modal_of(sc, c) + MODAL_SPURS;
    // An empty ROM list returns here, before any of the OFDM filter registers are touched.
    if (spurs[0] == 0)
        return;
    // The filter handles one spur at a time, so the previous channel's settings are removed before
    // the list is searched.
    AR_CLRBITS(sc, AR_PHY_TIMING4, TIMING4_ENABLE_SPUR_FILTER);
    AR_WRITE(sc, AR_PHY_TIMING11_9003, 0);
    AR_CLRBITS(sc, AR_PHY_SFCORR_EXT_9003, SFCORR_EXT_SPUR_SUBCHANNEL_SD);
    AR_CLRBITS(sc, AR_PHY_TIMING4, TIMING4_ENABLE_SPUR_RSSI);
    AR_CLRBITS(sc, AR_PHY_SPUR_REG_9003, SPUR_REG_MASK_RATE_CNTL | SPUR_REG_EN_VIT_SPUR_RSSI);
    AR_WRITE_BARRIER(sc);
    // The list ends at the first zero byte or after five entries, and the first spur in range
    // wins. On a channel at 2437, a byte of 140 gives 2440 and an offset of 3.
    for (unsigned i = 0; i < NSPURS && spurs[i] != 0; i++) {
        const int spur = athn_is_2ghz(c) ? spurs[i] + SPUR_2G_BASE : spurs[i] * SPUR_5G_STEP + SPUR_5G_BASE;
        const int offset = spur - freq;
        if (offset < OFDM_SPUR_RANGE && offset > -OFDM_SPUR_RANGE) {
            ofdm_spur_on(sc, offset);
            return;
        }
    }
}

// Applies the ROM's analog and antenna settings for the band of the channel. It has to run again
// when the channel changes, because the modal block depends on the band and the 5 GHz attenuation
// on the frequency itself.
void ar9380_init_from_rom(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const uint8_t* eep = sc->eep;
    const uint8_t* modal = modal_of(sc, c);
    const uint8_t bias = modal[MODAL_XPA_BIAS];
    // The AR9485 takes the four bias bits in one field. The AR9380 splits them over two registers:
    // a bias of 6 puts 2 in TOP2 and 1 in THERM.
    if (is_9485(sc)) {
        AR_SETFIELD(sc, AR_PHY_65NM_CH0_TOP, TOP_XPABIAS_9485, bias & 0xf);
    } else {
        AR_SETFIELD(sc, AR_PHY_65NM_CH0_TOP2, TOP2_XPABIAS, bias & 3);
        AR_SETFIELD(sc, AR_PHY_65NM_CH0_THERM, THERM_XPABIAS, (bias >> 2) & 3);
        AR_SETBITS(sc, AR_PHY_65NM_CH0_THERM, THERM_XPASHORT2GND);
    }

    AR_SETFIELD(sc, AR_PHY_SWITCH_COM_9003, SWITCH_COM_MASK, le32_at(modal + MODAL_ANT_COMMON));
    AR_SETFIELD(sc, AR_PHY_SWITCH_COM_2_9003, SWITCH_COM_2_MASK, le32_at(modal + MODAL_ANT_COMMON2));
    // Each chain has a two-byte entry in the ROM, and its register lies one chain stride after the
    // last.
    for (unsigned chain = 0; chain < nchains(sc); chain++)
        AR_SETFIELD(sc, AR_PHY_SWITCH_CHAIN_0_9003 + AR9003_CHAIN_STRIDE * chain, SWITCH_CHAIN_MASK,
                    le16_at(modal + MODAL_ANT_CHAIN + 2 * chain));

    if (is_9485(sc)) {
        // Bits 5-0 are the control value, bit 6 the enable and bit 7 the fast diversity switch,
        // which lives in another register. 0xc5 means control 5 with both switched on.
        const uint8_t div = eep[EEP_ANT_DIV_9485];
        uint32_t reg = AR_READ(sc, AR_PHY_MC_GAIN_CTRL);
        reg = RW(reg, MC_GAIN_ANT_DIV_CTL, div & 0x3f);
        reg = RW(reg, MC_GAIN_ANT_DIV_ENABLE, (div >> 6) & 1);
        AR_WRITE(sc, AR_PHY_MC_GAIN_CTRL, reg);
        AR_SETFIELD(sc, AR_PHY_CCK_DETECT_9003, CCK_DETECT_FAST_DIV, (div >> 7) & 1);
    }

    if (eep[EEP_MISC] & MISC_QUICK_DROP) {
        AR_WRITE(sc, AR_PHY_65NM_CH0_RXTX1, (AR_READ(sc, AR_PHY_65NM_CH0_RXTX1) & RXTX1_KEEP) | RXTX1_VALUE);
        AR_WRITE(sc, AR_PHY_65NM_CH0_RXTX2, (AR_READ(sc, AR_PHY_65NM_CH0_RXTX2) & RXTX2_KEEP) | RXTX2_VALUE);
        AR_WRITE(sc, AR_PHY_65NM_CH0_RXTX4, (AR_READ(sc, AR_PHY_65NM_CH0_RXTX4) & RXTX4_KEEP) | RXTX4_VALUE);
    }

    for (unsigned chain = 0; chain < nchains(sc); chain++) {
        // The modal values serve as they are at 2 GHz. At 5 GHz they become the 5500 MHz point of
        // an interpolation, but only if the low-end byte is nonzero; a zero there means the modal
        // value holds for the whole band. Attenuation and margin are decided separately, chain by
        // chain.
        int atten = modal[MODAL_ATTEN + chain], margin = modal[MODAL_MARGIN + chain];
        if (athn_is_5ghz(c)) {
            if (eep[ATTEN_LOW_5G + chain] != 0)
                atten =
                    interpolate_5g(c->ic_freq, eep[ATTEN_LOW_5G + chain], atten, eep[ATTEN_HIGH_5G + chain]);
            if (eep[MARGIN_LOW_5G + chain] != 0)
                margin = interpolate_5g(c->ic_freq, eep[MARGIN_LOW_5G + chain], margin,
                                        eep[MARGIN_HIGH_5G + chain]);
        }
        uint32_t reg = AR_READ(sc, AR_PHY_RXGAIN_0 + AR9003_CHAIN_STRIDE * chain);
        reg = RW(reg, RXGAIN_ATTEN, uint32_t(atten));
        reg = RW(reg, RXGAIN_MARGIN, uint32_t(margin));
        AR_WRITE(sc, AR_PHY_RXGAIN_0 + AR9003_CHAIN_STRIDE * chain, reg);
    }

    ar9485_init_swreg(sc);

    if (is_9485(sc) && (eep[EEP_FEATURES] & FEATURE_SWREG_9485)) {
        // One seven-bit ROM value goes into two fields of the same register. The read beforehand
        // preserves the remaining bits.
        const uint32_t v = eep[EEP_SWREG_9485] & 0x7f;
        uint32_t reg = AR_READ(sc, AR_PHY_65NM_CH0_THERM);
        reg = RW(reg, THERM_SPARE_9485, v);
        reg = RW(reg, THERM_SAR_ADC_9485, v);
        AR_WRITE(sc, AR_PHY_65NM_CH0_THERM, reg);
    }
    AR_WRITE_BARRIER(sc);
}

// Writes the rate targets first, then derives each chain's gain correction and the temperature
// data by interpolating between the two calibration piers around the channel.
void ar9380_set_txpower(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const uint8_t* eep = sc->eep;
    write_txpower_rows(sc, c);

    const bool on_2ghz = athn_is_2ghz(c);
    const uint8_t fbin = athn_chan2fbin(c);
    const uint8_t* piers = eep + (on_2ghz ? CAL_PIERS_2G : CAL_PIERS_5G);
    const int npiers = on_2ghz ? NPIERS_2G : NPIERS_5G;
    int lo, hi;
    athn_get_pier_ival(fbin, piers, npiers, &lo, &hi);
    int temp0 = 0;
    for (unsigned chain = 0; chain < MAX_CHAINS; chain++) {
        const uint8_t* data =
            on_2ghz ? eep + CAL_DATA_2G + CAL_CHAIN_2G * chain : eep + CAL_DATA_5G + CAL_CHAIN_5G * chain;
        // Of the six bytes of a pier only two are used here: the reference power at 0 and the
        // temperature at 2.
        const uint8_t* plo = data + CAL_PIER_SIZE * unsigned(lo);
        const uint8_t* phi = data + CAL_PIER_SIZE * unsigned(hi);
        // The reference power is signed, the temperature is not. Halfway between piers holding -10
        // and -6 the power is -8, written as 0xf8 in the eight-bit field.
        const int power = athn_interpolate(fbin, piers[lo], int8_t(plo[CAL_REF_POWER]), piers[hi],
                                           int8_t(phi[CAL_REF_POWER]));
        const int temp = athn_interpolate(fbin, piers[lo], plo[CAL_TEMP], piers[hi], phi[CAL_TEMP]);
        // The chip takes one calibration temperature, written after the loop, and it comes from
        // chain 0.
        if (chain == 0)
            temp0 = temp;
        AR_SETFIELD(sc, AR_PHY_TPC_11 + AR9003_CHAIN_STRIDE * chain, TPC_11_OLPC_GAIN_DELTA,
                    uint32_t(power) & 0xff);
        AR_SETBITS(sc, AR_PHY_TPC_6 + AR9003_CHAIN_STRIDE * chain, TPC_6_ERROR_EST_MODE);
    }

    // The slope is signed. At 5 GHz a nonzero low-end slope turns on the same three-point
    // interpolation as for the attenuation, with the modal slope at 5500 MHz.
    int slope = int8_t(modal_of(sc, c)[MODAL_TEMP_SLOPE]);
    if (!on_2ghz && eep[TEMP_SLOPE_LOW_5G] != 0)
        slope = interpolate_5g(c->ic_freq, int8_t(eep[TEMP_SLOPE_LOW_5G]), slope,
                               int8_t(eep[TEMP_SLOPE_HIGH_5G]));
    AR_SETFIELD(sc, AR_PHY_TPC_19, TPC_19_ALPHA_THERM, uint32_t(slope) & 0xff);
    AR_SETFIELD(sc, AR_PHY_TPC_18, TPC_18_THERM_CAL, uint32_t(temp0) & 0xff);
    AR_WRITE_BARRIER(sc);
}

// The MAC version must already be known, as it selects the register and SerDes tables here.
// ar9003_attach comes last, once the hooks and tables are set, and its result is returned.
int ar9380_attach(athn_softc* sc)
{
    athn_ops* ops = &sc->ops;
    sc->gpio_in_shift = AR9003_GPIO_IN_SHIFT;
    ops->setup = ar9380_setup;
    ops->get_rom_template = ar9380_get_rom_template;
    ops->swap_rom = ar9380_swap_rom;
    ops->init_from_rom = ar9380_init_from_rom;
    ops->set_txpower = ar9380_set_txpower;
    ops->set_synth = ar9380_set_synth;
    ops->spur_mitigate = ar9380_spur_mitigate;
    if (is_9485(sc)) {
        sc->ini = &ar9485_1_1_ini;
        sc->serdes = &ar9485_1_1_serdes;
    } else {
        sc->ini = &ar9380_2_2_ini;
        sc->serdes = &ar9380_2_2_serdes;
    }
    return ar9003_attach(sc);
}
