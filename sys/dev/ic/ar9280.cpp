// The AR9280, and what the AR9285, AR9271 and AR9287 share with it: the synthesizer, spur mitigation and
// the gain-table writes. Open-loop power control of the AR9280 is here too.
#include "arch/mips/cpu.h"
#include "dev/ic/ar5008reg.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"

namespace {

// Byte offsets from the start of the ROM image. Each of these fields is read only behind a check
// of eep_rev, because older ROM layouts do not define it; keep that check with any new reader.
constexpr size_t AR9280_BASE_TX_GAIN_7894 = 31, AR9280_BASE_FAST_CLOCK = 32, AR9280_BASE_RX_GAIN_TYPE = 34,
                 AR9280_BASE_TEMP_SLOPE_HIGH = 35, AR9280_BASE_OLPC = 36, AR9280_BASE_7890 = 37,
                 AR9280_BASE_TX_GAIN_TYPE = 38, AR9280_BASE_TX_PWR_CTRL9 = 40, AR9280_BASE_FRAC_5G = 42;
// These offsets count from the start of a modal header, so the band's base from modal_of has to be
// added first.
constexpr size_t AR9280_MODAL_OB_CH1 = 68, AR9280_MODAL_DB_CH1 = 69, AR9280_MODAL_FLAGS = 70,
                 AR9280_MODAL_MISC = 71, AR9280_MODAL_BSW_MARGIN_HI = 62, AR9280_MODAL_BSW_ATTEN_HI = 65;
constexpr unsigned ANALOG_SETTLE_US = 100;
constexpr uint32_t SYNTH_2GHZ_FLAGS = 0x30000000, SYNTH_INT_20 = 0x0c000000, SYNTH_INT_10 = 0x08000000,
                   SYNTH_FRAC = 0x10000000, SYNTH_KEEP = 0xc0000000;
constexpr uint32_t AR9287_FILTER_2484[3] = {0, 0xefff0301, 0xca9228ee};
constexpr uint32_t AR9287_FILTER_OTHER[3] = {0x00fffeff, 0x00f5f9ff, 0xb79f6427};

size_t modal_of(const ieee80211_channel* c)
{
    return athn_is_2ghz(c) ? AR5416_MODAL_2GHZ : AR5416_MODAL_5GHZ;
}

// The barrier pushes the write out before the wait begins; without it part of the settling time
// could pass while the write is still on its way.
void analog_write(athn_softc* sc, uint32_t reg, uint32_t value)
{
    AR_WRITE(sc, reg, value);
    AR_WRITE_BARRIER(sc);
    delay(ANALOG_SETTLE_US);
}

void analog_field(athn_softc* sc, uint32_t reg, uint32_t mask, uint32_t value)
{
    analog_write(sc, reg, RW(AR_READ(sc, reg), mask, value));
}

// The register list and the two value columns run in parallel, and the band picks the column. No
// barrier is issued here, so a caller that depends on the order has to add one.
void write_gain(athn_softc* sc, const athn_gain* g, ieee80211_channel* c)
{
    const uint32_t* vals = athn_is_2ghz(c) ? g->vals_2g : g->vals_5g;
    for (uint32_t i = 0; i < g->nregs; i++)
        AR_WRITE(sc, g->regs[i], vals[i]);
}

// Turns ROM bytes into flags and gain tables, so the ROM image must already be loaded. The gain
// table pointers set here are what ar9280_reset_rx_gain and ar9280_reset_tx_gain later write out.
void ar9280_setup(athn_softc* sc)
{
    const uint8_t* eep = sc->eep;
    // Decided ahead of the chip test below, so a chip that leaves at that test can still get
    // open-loop power control.
    if (sc->eep_rev >= 19 && eep[AR9280_BASE_OLPC] != 0)
        sc->flags |= athn_flag::olpc;
    if (!(sc->mac_ver == AR_SREV_VERSION_9280 && sc->mac_rev != 0))
        return;
    // ROMs up to revision 16 have no byte for the fast clock, so it is taken as present; from 17
    // on the byte decides.
    if (sc->eep_rev <= 16)
        sc->flags |= athn_flag::fast_pll_clock;
    if (sc->eep_rev <= 10) {
        sc->rx_gain = &ar9280_2_0_rx_gain;
        sc->tx_gain = &ar9280_2_0_tx_gain;
        return;
    }
    if (sc->eep_rev >= 17 && eep[AR9280_BASE_FAST_CLOCK] != 0)
        sc->flags |= athn_flag::fast_pll_clock;
    if (eep[AR9280_BASE_TX_GAIN_7894] == 0)
        sc->flags |= athn_flag::analog_7894_fix;
    // The gain type byte counts from revision 17: type 0 picks the 23 dB backoff table, type 1 the
    // 13 dB one, and other values fall back to the default table.
    if (sc->eep_rev <= 16)
        sc->rx_gain = &ar9280_2_0_rx_gain;
    else if (eep[AR9280_BASE_RX_GAIN_TYPE] == 0)
        sc->rx_gain = &ar9280_2_0_rx_gain_23db_backoff;
    else if (eep[AR9280_BASE_RX_GAIN_TYPE] == 1)
        sc->rx_gain = &ar9280_2_0_rx_gain_13db_backoff;
    else
        sc->rx_gain = &ar9280_2_0_rx_gain;
    sc->tx_gain = sc->eep_rev >= 19 && eep[AR9280_BASE_TX_GAIN_TYPE] == 1 ? &ar9280_2_0_tx_gain_high_power
                                                                          : &ar9280_2_0_tx_gain;
}

void ar9280_init_from_rom(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const size_t modal = modal_of(c);
    const uint8_t* m = sc->eep + modal;
    const bool is2 = athn_is_2ghz(c);
    AR_WRITE(sc, AR_PHY_SWITCH_COM, ar5008_eep32(sc, modal + AR5416_MODAL_ANT_CTRL_COMMON));
    for (int i = 0; i < 2; i++) {
        // A chain mask of 0x5 means chains 0 and 2, so the second pass must reach the registers at
        // 0x2000 instead of 0x1000. The ROM index stays i, so chain 2 takes the second set of ROM
        // values.
        const uint32_t o =
            (sc->rxchainmask == 0x5 || sc->txchainmask == 0x5) ? 0x2000 * uint32_t(i) : 0x1000 * uint32_t(i);
        AR_WRITE(sc, AR_PHY_SWITCH_CHAIN_0 + o, ar5008_eep32(sc, modal + 4 * size_t(i)));
        uint32_t reg = AR_READ(sc, AR_PHY_TIMING_CTRL4 + o);
        reg = RW(reg, AR_PHY_TIMING_CTRL4_IQCORR_Q_I, m[AR5416_MODAL_IQ_CAL_I + size_t(i)]);
        reg = RW(reg, AR_PHY_TIMING_CTRL4_IQCORR_Q_Q, m[AR5416_MODAL_IQ_CAL_Q + size_t(i)]);
        AR_WRITE(sc, AR_PHY_TIMING_CTRL4 + o, reg);
        if (sc->eep_rev >= 3) {
            reg = AR_READ(sc, AR_PHY_GAIN_2GHZ + o);
            reg = RW(reg, bits(5, 0), m[AR5416_MODAL_BSW_MARGIN + size_t(i)]);
            reg = RW(reg, bits(11, 6), m[AR9280_MODAL_BSW_MARGIN_HI + size_t(i)]);
            reg = RW(reg, bits(16, 12), m[AR5416_MODAL_BSW_ATTEN + size_t(i)]);
            reg = RW(reg, bits(21, 17), m[AR9280_MODAL_BSW_ATTEN_HI + size_t(i)]);
            AR_WRITE(sc, AR_PHY_GAIN_2GHZ + o, reg);
        }
        reg = AR_READ(sc, AR_PHY_RXGAIN + o);
        // ROMs before revision 3 do not supply this attenuation, so a fixed value for the band
        // stands in.
        reg = RW(reg, bits(13, 7),
                 sc->eep_rev >= 3 ? m[AR5416_MODAL_TX_RX_ATTEN + size_t(i)] : (is2 ? 23u : 44u));
        reg = RW(reg, bits(20, 14), m[AR5416_MODAL_RX_TX_MARGIN + size_t(i)]);
        AR_WRITE(sc, AR_PHY_RXGAIN + o, reg);
    }
    if (is2) {
        // Both bias fields are merged into one value before the write, so each register costs a
        // single settling delay.
        uint32_t reg = AR_READ(sc, AR9280_AN_RF2G1_CH0);
        reg = RW(reg, bits(25, 23), m[AR5416_MODAL_OB]);
        analog_write(sc, AR9280_AN_RF2G1_CH0, RW(reg, bits(28, 26), m[AR5416_MODAL_DB]));
        reg = AR_READ(sc, AR9280_AN_RF2G1_CH1);
        reg = RW(reg, bits(25, 23), m[AR9280_MODAL_OB_CH1]);
        analog_write(sc, AR9280_AN_RF2G1_CH1, RW(reg, bits(28, 26), m[AR9280_MODAL_DB_CH1]));
    } else {
        uint32_t reg = AR_READ(sc, AR9280_AN_RF5G1_CH0);
        reg = RW(reg, bits(18, 16), m[AR5416_MODAL_OB]);
        analog_write(sc, AR9280_AN_RF5G1_CH0, RW(reg, bits(21, 19), m[AR5416_MODAL_DB]));
        reg = AR_READ(sc, AR9280_AN_RF5G1_CH1);
        reg = RW(reg, bits(18, 16), m[AR9280_MODAL_OB_CH1]);
        analog_write(sc, AR9280_AN_RF5G1_CH1, RW(reg, bits(21, 19), m[AR9280_MODAL_DB_CH1]));
    }
    uint32_t reg = AR_READ(sc, AR9280_AN_TOP2);
    // USB parts on 5 GHz get a bias level of zero whatever the ROM says; other combinations take
    // the ROM level.
    if ((sc->flags & athn_flag::usb) && athn_is_5ghz(c))
        reg &= ~bits(31, 30);
    else
        reg = RW(reg, bits(31, 30), m[AR5416_MODAL_XPA_BIAS_LVL]);
    reg = RW(reg, bits(21, 21), (m[AR9280_MODAL_FLAGS] >> 2) & 1);
    analog_write(sc, AR9280_AN_TOP2, reg);

    AR_SETFIELD(sc, AR_PHY_CCA_CTRL_0, bits(0, 0), (m[AR9280_MODAL_FLAGS] >> 1) & 1);
    ar9280_write_modal_timing(sc, m[AR5416_MODAL_SWITCH_SETTLING], m[AR5416_MODAL_ADC_DESIRED_SIZE],
                              m[AR5416_MODAL_TX_END_TO_XLNA_ON], m[AR5416_MODAL_TX_END_TO_XPA_OFF],
                              m[AR5416_MODAL_TX_FRAME_TO_XPA_ON], m[AR5416_MODAL_THRESH62]);
    if (sc->eep_rev >= 2)
        AR_SETFIELD(sc, AR_PHY_RF_CTL2, bits(15, 0),
                    ar5008_eep16(sc, modal + AR5416_MODAL_TX_FRAME_TO_DATA_START));
    if (sc->eep_rev >= 19)
        AR_SETFIELD(sc, AR_PHY_CCK_TX_CTRL, bits(3, 2), m[AR9280_MODAL_MISC] & 3);
    // The first test also admits later chips, so the version is compared again to keep these
    // writes to the AR9280 itself.
    if (athn_is_9280_20_or_later(sc) && sc->mac_ver == AR_SREV_VERSION_9280 && sc->eep_rev >= 20) {
        const uint8_t* eep = sc->eep;
        // On 2 GHz the AR9280_BASE_7890 byte alone decides; on 5 GHz the temperature slope byte
        // must also be zero.
        const bool on = eep[AR9280_BASE_7890] != 0 && (is2 || eep[AR9280_BASE_TEMP_SLOPE_HIGH] == 0);
        analog_field(sc, AR9280_AN_TOP1, bits(18, 18), on ? 1 : 0);
        AR_SETFIELD(sc, AR_PHY_CCK_DETECT, bits(5, 3), (m[AR9280_MODAL_MISC] >> 2) & 7);
        AR_SETFIELD(sc, AR_PHY_TX_PWRCTRL9, bits(14, 10), eep[AR9280_BASE_TX_PWR_CTRL9]);
    }
    AR_WRITE_BARRIER(sc);
}

// Takes a copy of the gain fields as the base for later corrections. It has to run after the gain
// table is written and before any compensation, or already shifted gains would become the base.
// The zero delta matches the untouched table.
void ar9280_olpc_init(athn_softc* sc)
{
    for (unsigned i = 0; i < ATHN_TX_GAIN_ENTRIES; i++)
        sc->tx_gain_tbl[i] = uint8_t(MS(AR_READ(sc, AR_PHY_TX_GAIN_TBL_BASE + 4 * i), bits(18, 12)));
    sc->tcomp_delta = 0;
}

// Shifts the whole gain table by the temperature change since tcomp_ref. A zero reference or a
// zero reading counts as no measurement and leaves the table alone.
void ar9280_olpc_temp_compensation(athn_softc* sc)
{
    const int8_t t = int8_t(MS(AR_READ(sc, AR_PHY_TX_PWRCTRL_TEMP), bits(8, 1)));
    if (sc->tcomp_ref == 0 || t == 0)
        return;
    const int d = t - int(sc->tcomp_ref);
    // Adding half the divisor before dividing rounds a rise to the nearest step. A rise of 12
    // gives (12 + 4) / 8 = 2 with the high slope, and (12 + 5) / 10 = 1 otherwise.
    const int delta =
        sc->eep_rev >= 20 && sc->eep[AR9280_BASE_TEMP_SLOPE_HIGH] != 0 ? (d + 4) / 8 : (d + 5) / 10;
    if (delta == sc->tcomp_delta)
        return;
    sc->tcomp_delta = int8_t(delta);
    for (unsigned i = 0; i < ATHN_TX_GAIN_ENTRIES; i++) {
        // Works from the saved gain and not from the register, so repeated corrections do not add
        // up. A gain of 2 with a delta of 3 stops at 0.
        const int g = max(int(sc->tx_gain_tbl[i]) - delta, 0);
        AR_SETFIELD(sc, AR_PHY_TX_GAIN_TBL_BASE + 4 * i, bits(18, 12), uint32_t(int8_t(g)) & 0x7f);
    }
    AR_WRITE_BARRIER(sc);
}

} // namespace

int ar9280_attach(athn_softc* sc)
{
    const bool usb = sc->flags & athn_flag::usb;
    sc->eep_base = 256;
    sc->eep_size = 3256;
    sc->gpio_in_shift = usb ? 16 : 10;
    sc->led_pin = 1;
    sc->workaround = 0x0040073b;
    sc->ops.setup = ar9280_setup;
    sc->ops.swap_rom = ar5416_swap_rom;
    sc->ops.init_from_rom = ar9280_init_from_rom;
    sc->ops.set_txpower = ar5416_set_txpower;
    sc->ops.set_synth = ar9280_set_synth;
    sc->ops.spur_mitigate = ar9280_spur_mitigate;
    sc->ops.get_spur_chans = ar5416_get_spur_chans;
    // The two open-loop hooks are set here but not in ar9285_attach.
    sc->ops.olpc_init = ar9280_olpc_init;
    sc->ops.olpc_temp_compensation = ar9280_olpc_temp_compensation;
    sc->ini = &ar9280_2_0_ini;
    sc->serdes = &ar9280_2_0_serdes;
    // The common attach comes last, so that it finds the ROM geometry, hooks and tables filled in.
    return ar5008_attach(sc);
}

void ar9280_write_modal_timing(athn_softc* sc, uint8_t settling, uint8_t adc_size, uint8_t xlna_on,
                               uint8_t xpa_off, uint8_t xpa_on, uint8_t thresh62)
{
    AR_SETFIELD(sc, AR_PHY_SETTLING, bits(13, 7), settling);
    AR_SETFIELD(sc, AR_PHY_DESIRED_SZ, bits(7, 0), adc_size);
    // The whole register is replaced, with each time stored twice: xlna_on 0x02 and xpa_on 0x0e
    // give 0x02020e0e.
    AR_WRITE(sc, AR_PHY_RF_CTL4,
             uint32_t(xlna_on) << 24 | uint32_t(xlna_on) << 16 | uint32_t(xpa_on) << 8 | xpa_on);
    AR_SETFIELD(sc, AR_PHY_RF_CTL3, bits(23, 16), xpa_off);
    // The same threshold goes into two registers, and the two must stay equal.
    AR_SETFIELD(sc, AR_PHY_CCA, bits(19, 12), thresh62);
    AR_SETFIELD(sc, AR_PHY_CCA_9285, bits(7, 0), thresh62);
}

int ar9280_set_synth(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const uint32_t f = c->ic_freq;
    // The top two bits belong to other settings and are carried over; the rest of the word is
    // built from zero.
    uint32_t v = AR_READ(sc, AR_PHY_SYNTH_CONTROL) & SYNTH_KEEP;
    if (athn_is_2ghz(c)) {
        // The divider is the frequency over 15 in 16-bit fixed point: 2412 MHz gives 160.8 *
        // 65536, cut to 10538188. The product still fits in 32 bits.
        v |= (f * 65536 / 15) | SYNTH_2GHZ_FLAGS;
        // Older chips handle 2484 MHz (channel 14) with one CCK bit, newer ones with three filter
        // words. Both branches also write the setting for other channels, so leaving channel 14
        // undoes it.
        if (sc->mac_ver < AR_SREV_VERSION_9287 || (sc->mac_ver == AR_SREV_VERSION_9287 && sc->mac_rev == 0)) {
            uint32_t reg = AR_READ(sc, AR_PHY_CCK_TX_CTRL);
            reg = f == 2484 ? reg | AR_PHY_CCK_TX_CTRL_JAPAN : reg & ~AR_PHY_CCK_TX_CTRL_JAPAN;
            AR_WRITE(sc, AR_PHY_CCK_TX_CTRL, reg);
        } else {
            const uint32_t* filter = f == 2484 ? AR9287_FILTER_2484 : AR9287_FILTER_OTHER;
            AR_WRITE(sc, AR9287_AN_TOP2_FILTER0, filter[0]);
            AR_WRITE(sc, AR9287_AN_TOP2_FILTER1, filter[1]);
            AR_WRITE(sc, AR9287_AN_TOP2_FILTER2, filter[2]);
        }
    } else {
        const bool fractional =
            sc->mac_ver < AR_SREV_VERSION_9285 && sc->eep_rev >= 22 && sc->eep[AR9280_BASE_FRAC_5G] != 0;
        // Integer mode needs a multiple of 10 MHz, and multiples of 20 are tried first for the
        // coarser step. 5180 gives d = 259 and 5190 gives d = 519.
        if (!fractional && (f % 20 == 0 || f % 10 == 0)) {
            uint32_t d;
            if (f % 20 == 0) {
                d = f * 3 / 60;
                v |= SYNTH_INT_20;
            } else {
                d = f * 6 / 60;
                v |= SYNTH_INT_10;
            }
            // The low nine bits of d go to bit 17 and up, the rest to bit 10 and up. For 519 that
            // is 7 << 17 | 0x400.
            v |= (d & 0x1ff) << 17 | (d & ~0x1ffu) << 1;
        } else {
            // Half the 2 GHz scale: 5745 MHz gives 383 * 32768 = 12550144.
            v |= (f * 32768 / 15) | SYNTH_FRAC;
            const uint32_t frac = AR_READ(sc, AR9280_PHY_SYNTH_FRAC);
            AR_WRITE(sc, AR9280_PHY_SYNTH_FRAC, (frac & ~bits(31, 28)) | 1u << 27);
        }
    }
    // The band settings above must reach the chip before the synthesizer word that relies on them.
    AR_WRITE_BARRIER(sc);
    AR_WRITE(sc, AR_PHY_SYNTH_CONTROL, v);
    AR_WRITE_BARRIER(sc);
    return 0;
}

// Handles the first listed spur that falls inside the channel and then returns, so the order of
// the ROM list decides between two candidates.
void ar9280_spur_mitigate(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc)
{
    const bool is2 = athn_is_2ghz(c);
    AR_CLRBITS(sc, AR_PHY_SIGMA_DELTA, 1u << 6);
    const int range = extc != nullptr ? 19 : 10;
    const uint8_t* spurs = sc->ops.get_spur_chans(sc, is2);
    for (unsigned i = 0; i < ATHN_SPUR_ENTRIES; i++) {
        // The entry is put together from bytes, low byte first. It counts tenths of a MHz above
        // the band's base: 1640 on 2 GHz is 164 + 2300 = 2464 MHz.
        const uint16_t spur = uint16_t(spurs[AR_SPUR_ENTRY * i] | spurs[AR_SPUR_ENTRY * i + 1] << 8);
        if (spur == ATHN_SPUR_END)
            return;
        const int freq = spur / 10 + (is2 ? 2300 : 4900);
        const int offset = freq - int(c->ic_freq);
        if (offset <= -range || offset >= range)
            continue;
        AR_SETBITS(sc, AR_PHY_TIMING_CTRL4, AR_PHY_TIMING_CTRL4_SPUR);
        AR_WRITE(sc, AR_PHY_SPUR_REG, AR_PHY_SPUR_REG_VALUE);
        // An offset of 2 MHz on 2 GHz gives 2 * 2048 / 44 = 93 and 2 * 524288 / 10 = 104857.
        // Negative offsets rely on the masks to cut their two's complement form to 10 and 20 bits,
        // so that -93 becomes 931.
        AR_WRITE(sc, AR_PHY_TIMING11,
                 AR_PHY_TIMING11_USE_SPUR | (uint32_t(offset * 2048 / (is2 ? 44 : 40)) & 0x3ff) << 20 |
                     (uint32_t(offset * 524288 / 10) & 0xfffff));
        AR_WRITE(sc, AR_PHY_SFCORR_EXT, 0);
        AR_WRITE_BARRIER(sc);
        ar5008_set_viterbi_mask(sc, offset * 320);
        return;
    }
}

// Builds a step curve in place of a measured one and reports the gain table index to use. It
// searches the copy made by ar9280_olpc_init, which must have run before.
void ar9280_olpc_get_pdadcs(athn_softc* sc, ieee80211_channel* c, int chain, uint8_t* boundaries,
                            uint8_t* pdadcs, uint8_t* txgain)
{
    const bool is2 = athn_is_2ghz(c);
    const uint8_t* bins = sc->eep + (is2 ? AR5416_CAL_FREQ_2GHZ : AR5416_CAL_FREQ_5GHZ);
    const int npiers = is2 ? AR5416_PIERS_2GHZ : AR5416_PIERS_5GHZ;
    const uint8_t* data = sc->eep + (is2 ? AR5416_CAL_DATA_2GHZ + AR5416_CHAIN_2GHZ * size_t(chain)
                                         : AR5416_CAL_DATA_5GHZ + AR5416_CHAIN_5GHZ * size_t(chain));
    int lo, hi;
    athn_get_pier_ival(athn_chan2fbin(c), bins, npiers, &lo, &hi);
    const uint8_t* low = data + AR5416_PIER_SIZE * size_t(lo);
    const uint8_t* high = data + AR5416_PIER_SIZE * size_t(hi);
    // This is half the mean of the two piers' first bytes: 40 and 44 give 84 >> 2 = 21, so entries
    // 0 to 20 become 0 and the rest 0xff.
    const int p = (low[0] + high[0]) >> 2;
    const uint8_t g = high[20];
    unsigned i;
    // Stops at the first gain that reaches the ROM's value. The bound is one short of the table,
    // so a search without a match ends on the last valid index.
    for (i = 0; i < ATHN_TX_GAIN_ENTRIES - 1; i++)
        if (sc->tx_gain_tbl[i] >= g)
            break;
    *txgain = uint8_t(i);
    for (int j = 0; j < int(ATHN_PDADC_SIZE); j++)
        pdadcs[j] = j < p ? 0 : 0xff;
    for (unsigned k = 0; k < ATHN_PD_GAINS; k++)
        boundaries[k] = 56;
}

void ar9280_reset_rx_gain(athn_softc* sc, ieee80211_channel* c) { write_gain(sc, sc->rx_gain, c); }

void ar9280_reset_tx_gain(athn_softc* sc, ieee80211_channel* c) { write_gain(sc, sc->tx_gain, c); }
