// The AR9287, a two-chain 2 GHz member of the AR5008 family: its ROM layout and ROM settings, transmit
// power with open-loop control, and the asynchronous FIFO of revision 3 and later.
#include "arch/mips/cpu.h"
#include "dev/ic/ar5008reg.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"

namespace {

// Byte offsets into the ROM copy at sc->eep. Single-byte fields are indexed directly; wider ones
// go through ar5008_eep16 or ar5008_eep32. Per-chain fields sit side by side, so chain c adds c
// for a byte and 4 * c for an antenna word.
constexpr size_t E_OLPC = 31, E_PWR_TABLE_OFFSET = 32, E_TEMP_SLOPE = 33, E_ANT_CTRL_0 = 96,
                 E_ANT_CTRL_COMMON = 104, E_SWITCH_SETTLING = 110, E_TX_RX_ATTEN = 111, E_RX_TX_MARGIN = 113,
                 E_ADC_DESIRED_SIZE = 115, E_XLNA_ON = 116, E_XPA_OFF = 117, E_XPA_ON = 118, E_THRESH62 = 119,
                 E_XPD_GAIN = 122, E_IQ_CAL_I = 124, E_IQ_CAL_Q = 126, E_PD_GAIN_OVERLAP = 128,
                 E_XPA_BIAS_LVL = 129, E_FRAME_TO_DATA = 130, E_BSW_MARGIN = 133, E_BSW_ATTEN = 135,
                 E_BIAS = 139, E_SPUR_CHANS = 175, E_CAL_FREQ = 195, E_CAL_DATA = 198, E_TCOMP_REF = 208,
                 E_TPOW_CCK = 438, E_TPOW_OFDM = 453;
// Each chain owns 120 bytes: three piers of 40 in the open-loop layout. The closed-loop layout
// packs its piers 8 bytes apart at the start of the same area. Two chains from 198 take 240 bytes,
// which ends at 438, where the CCK targets begin.
constexpr size_t E_CHAIN_DATA = 120, E_PIER_CLOSED = 8, E_PIER_OPEN = 40;
constexpr int E_PIERS = 3, E_TPOW_N = 3, CHAINS = 2;
// The two RF2G3 registers are 0x54 apart, not 0x1000 like the baseband registers of the chains, so
// code must list them by name.
constexpr uint32_t AR9287_AN_RF2G3_CH0 = 0x7808, AR9287_AN_RF2G3_CH1 = 0x785c, AR9287_AN_TOP2 = 0x78b4,
                   AR9287_AN_TXPC0 = 0x7898, AR_MAC_PCU_ASYNC_FIFO_REG3 = 0x8358, AR_AHB_MODE_ASYNC = 0x4024,
                   AR_D_GBL_IFS_SIFS = 0x1030, AR_D_GBL_IFS_EIFS = 0x10b0, AR_USEC = 0x801c,
                   AR_TIME_OUT = 0x8014, AR_MAC_PCU_LOGIC_ANALYZER = 0x8264;
constexpr unsigned ANALOG_SETTLE_US = 100;
constexpr int TX_POWER_RAISE = 10;

// The barrier has to precede the delay: the settling time counts from the write reaching the chip,
// not from the store being issued.
void analog_write(athn_softc* sc, uint32_t reg, uint32_t value)
{
    AR_WRITE(sc, reg, value);
    AR_WRITE_BARRIER(sc);
    delay(ANALOG_SETTLE_US);
}

// The flag set here decides later how ar9287_set_txpower reads the calibration data, since the two
// power modes use different pier sizes.
void ar9287_setup(athn_softc* sc)
{
    if (sc->eep[E_OLPC] != 0)
        sc->flags |= athn_flag::olpc;
    sc->rx_gain = &ar9287_1_1_rx_gain;
    sc->tx_gain = &ar9287_1_1_tx_gain;
}

void ar9287_swap_rom(athn_softc* sc)
{
    // The third offset is the antenna word of chain 1, four bytes after that of chain 0.
    for (size_t off : {E_ANT_CTRL_COMMON, E_ANT_CTRL_0, E_ANT_CTRL_0 + 4})
        ar5008_swap32_at(sc->eep, off);
    for (size_t i = 0; i < ATHN_SPUR_ENTRIES; i++)
        ar5008_swap16_at(sc->eep, E_SPUR_CHANS + AR_SPUR_ENTRY * i);
}

// Returns a pointer into the ROM copy itself, so it is good only as long as that buffer. The band
// argument is ignored, as there is one list.
const uint8_t* ar9287_get_spur_chans(athn_softc* sc, bool) { return sc->eep + E_SPUR_CHANS; }

// Neither channel is looked at: the ROM holds one set of these values. Both chains are programmed
// whatever the chain masks say, and shared registers are read first so that their other fields
// survive.
void ar9287_init_from_rom(athn_softc* sc, ieee80211_channel*, ieee80211_channel*)
{
    const uint8_t* e = sc->eep;
    AR_WRITE(sc, AR_PHY_SWITCH_COM, ar5008_eep32(sc, E_ANT_CTRL_COMMON));
    for (int c = 0; c < CHAINS; c++) {
        const uint32_t o = 0x1000 * uint32_t(c);
        AR_WRITE(sc, AR_PHY_SWITCH_CHAIN_0 + o, ar5008_eep32(sc, E_ANT_CTRL_0 + 4 * size_t(c)));
        uint32_t reg = AR_READ(sc, AR_PHY_TIMING_CTRL4 + o);
        reg = RW(reg, AR_PHY_TIMING_CTRL4_IQCORR_Q_I, e[E_IQ_CAL_I + size_t(c)]);
        reg = RW(reg, AR_PHY_TIMING_CTRL4_IQCORR_Q_Q, e[E_IQ_CAL_Q + size_t(c)]);
        AR_WRITE(sc, AR_PHY_TIMING_CTRL4 + o, reg);
        reg = AR_READ(sc, AR_PHY_GAIN_2GHZ + o);
        reg = RW(reg, bits(5, 0), e[E_BSW_MARGIN + size_t(c)]);
        reg = RW(reg, bits(16, 12), e[E_BSW_ATTEN + size_t(c)]);
        AR_WRITE(sc, AR_PHY_GAIN_2GHZ + o, reg);
        reg = AR_READ(sc, AR_PHY_RXGAIN + o);
        reg = RW(reg, bits(13, 7), e[E_TX_RX_ATTEN + size_t(c)]);
        reg = RW(reg, bits(20, 14), e[E_RX_TX_MARGIN + size_t(c)]);
        AR_WRITE(sc, AR_PHY_RXGAIN + o, reg);
    }
    ar9280_write_modal_timing(sc, e[E_SWITCH_SETTLING], e[E_ADC_DESIRED_SIZE], e[E_XLNA_ON], e[E_XPA_OFF],
                              e[E_XPA_ON], e[E_THRESH62]);
    for (uint32_t r : {AR9287_AN_RF2G3_CH0, AR9287_AN_RF2G3_CH1}) {
        // Keeps the low 14 bits and packs six 3-bit values above them, from the top down: k = 0
        // lands in bits 31-29 and k = 5 in bits 16-14. Both chains get the same six.
        uint32_t reg = AR_READ(sc, r) & bits(13, 0);
        for (unsigned k = 0; k < 6; k++)
            reg |= uint32_t(e[E_BIAS + k] & 7) << (29 - 3 * k);
        analog_write(sc, r, reg);
    }
    AR_SETFIELD(sc, AR_PHY_RF_CTL2, bits(15, 0), ar5008_eep16(sc, E_FRAME_TO_DATA));
    analog_write(sc, AR9287_AN_TOP2, RW(AR_READ(sc, AR9287_AN_TOP2), bits(31, 30), e[E_XPA_BIAS_LVL]));
}

// Programs the calibration of each enabled chain, by a single gain value in open loop or a whole
// curve in closed loop, and then the rate targets, which both modes share.
void ar9287_set_txpower(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const uint8_t* e = sc->eep;
    const bool olpc = sc->flags & athn_flag::olpc;
    // Before ROM revision 2 the overlap is not taken from the ROM; the low four bits already in
    // the register are used instead.
    const uint8_t overlap =
        sc->eep_rev < 2 ? uint8_t(AR_READ(sc, AR_PHY_TPCRG5) & 0xf) : e[E_PD_GAIN_OVERLAP];
    // Kept for ar9287_olpc_temp_compensation, which does nothing while this is zero.
    if (olpc)
        sc->tcomp_ref = e[E_TCOMP_REF];
    const int count = ar5008_set_pd_gains(sc, e[E_XPD_GAIN], ATHN_PD_GAINS, 2);
    AR_WRITE_BARRIER(sc);

    const uint8_t fbin = athn_chan2fbin(c);
    int lo, hi;
    athn_get_pier_ival(fbin, e + E_CAL_FREQ, E_PIERS, &lo, &hi);
    for (int chain = 0; chain < CHAINS; chain++) {
        if (!(sc->txchainmask & (1 << chain)))
            continue;
        const uint8_t* data = e + E_CAL_DATA + E_CHAIN_DATA * size_t(chain);
        const uint32_t o = 0x1000 * uint32_t(chain);
        if (olpc) {
            // Plain average of the first byte of both piers, with no weighting by distance: 61 and
            // 64 give 125 >> 1 = 62.
            const int p = (data[E_PIER_OPEN * size_t(lo)] + data[E_PIER_OPEN * size_t(hi)]) >> 1;
            AR_SETBITS(sc, AR_PHY_TX_PWRCTRL6_0, 3u << 24);
            AR_SETBITS(sc, AR_PHY_TX_PWRCTRL6_1, 3u << 24);
            AR_SETFIELD(sc, AR_PHY_CH0_TX_PWRCTRL11 + o, bits(23, 16), uint32_t(p) & 0xff);
            AR_WRITE_BARRIER(sc);
            continue;
        }
        // The pier structures point into the ROM copy. Each closed-loop pier is four powers
        // followed by four detector values, so gain k is found at bytes k and 4 + k.
        athn_pier low = {}, high = {};
        low.fbin = e[E_CAL_FREQ + size_t(lo)];
        high.fbin = e[E_CAL_FREQ + size_t(hi)];
        const uint8_t* lp = data + E_PIER_CLOSED * size_t(lo);
        const uint8_t* hp = data + E_PIER_CLOSED * size_t(hi);
        for (int k = 0; k < count; k++) {
            low.pwr[k] = lp + k;
            low.vpd[k] = lp + 4 + k;
            high.pwr[k] = hp + k;
            high.vpd[k] = hp + 4 + k;
        }
        uint8_t boundaries[ATHN_PD_GAINS], pdadcs[ATHN_PDADC_SIZE];
        ar5008_get_pdadcs(sc, fbin, &low, &high, count, 1, overlap, boundaries, pdadcs);
        // A negative shift, below an offset of -5, is taken as none.
        const int shift = 2 * (int8_t(e[E_PWR_TABLE_OFFSET]) + 5);
        // Shifts the curve down in place. Going upwards is essential, as each entry is read from a
        // higher index not yet overwritten; past the end the last entry repeats. An offset of 0
        // gives a shift of 10, so entry 0 takes entry 10, while -5 gives no shift.
        if (shift > 0)
            for (int j = 0; j < int(ATHN_PDADC_SIZE); j++)
                pdadcs[j] = pdadcs[min(j + shift, int(ATHN_PDADC_SIZE) - 1)];
        ar5008_write_pdadc_curve(sc, o, chain == 0, overlap, boundaries, pdadcs);
        AR_WRITE_BARRIER(sc);
    }

    uint8_t cck[4], ofdm[4];
    ar5008_get_lg_tpow(sc, c, 1, e + E_TPOW_CCK, E_TPOW_N, cck);
    ar5008_get_lg_tpow(sc, c, 2, e + E_TPOW_OFDM, E_TPOW_N, ofdm);
    ar5008_write_rate_powers(sc, ofdm, cck, TX_POWER_RAISE);
}

// One barrier and one wait at the end serve both writes, with the same settling time as
// analog_write.
void ar9287_olpc_init(athn_softc* sc)
{
    AR_SETBITS(sc, AR_PHY_TX_PWRCTRL9, 1u << 31);
    AR_SETFIELD(sc, AR9287_AN_TXPC0, bits(15, 14), 2);
    AR_WRITE_BARRIER(sc);
    delay(ANALOG_SETTLE_US);
}

// Turns the drift from the reference temperature into a gain correction. A zero reading or a zero
// reference counts as no value and leaves the registers alone.
void ar9287_olpc_temp_compensation(athn_softc* sc)
{
    const int8_t t = int8_t(MS(AR_READ(sc, AR_PHY_TX_PWRCTRL_TEMP), bits(8, 1)));
    if (sc->tcomp_ref == 0 || t == 0)
        return;
    const int8_t slope = int8_t(sc->eep[E_TEMP_SLOPE]);
    // The test for zero guards the division; ROMs before revision 2 get no correction. With a
    // reference of 40, a reading of 50 and a slope of 10, x is 40 / 10 = 4. A result of -4 is
    // stored as 60 in the six-bit field.
    const int x = sc->eep_rev >= 2 && slope != 0 ? ((t - int(sc->tcomp_ref)) * 4) / slope : 0;
    // ar9287_set_txpower keeps its open-loop gain in bits 23-16 of these same registers, so only
    // the field may be changed.
    for (uint32_t r : {AR_PHY_CH0_TX_PWRCTRL11, AR_PHY_CH0_TX_PWRCTRL11 + 0x1000})
        AR_SETFIELD(sc, r, bits(15, 10), uint32_t(x) & 0x3f);
    AR_WRITE_BARRIER(sc);
}

} // namespace

// Every chip-specific value and hook is in place before ar5008_attach is called, whose result is
// passed on. The synthesizer and spur hooks are those of the AR9280.
int ar9287_attach(athn_softc* sc)
{
    const bool usb = sc->flags & athn_flag::usb;
    sc->eep_base = 128;
    sc->eep_size = 727;
    sc->gpio_in_shift = usb ? 16 : 11;
    sc->led_pin = 8;
    sc->workaround = 0x004a050b;
    sc->ops.setup = ar9287_setup;
    sc->ops.swap_rom = ar9287_swap_rom;
    sc->ops.init_from_rom = ar9287_init_from_rom;
    sc->ops.set_txpower = ar9287_set_txpower;
    sc->ops.set_synth = ar9280_set_synth;
    sc->ops.spur_mitigate = ar9280_spur_mitigate;
    sc->ops.get_spur_chans = ar9287_get_spur_chans;
    sc->ops.olpc_init = ar9287_olpc_init;
    sc->ops.olpc_temp_compensation = ar9287_olpc_temp_compensation;
    sc->ini = &ar9287_1_1_ini;
    sc->serdes = &ar9280_2_0_serdes;
    return ar5008_attach(sc);
}

void ar9287_1_3_enable_async_fifo(athn_softc* sc)
{
    AR_SETBITS(sc, AR_MAC_PCU_ASYNC_FIFO_REG3, 1u << 10);
    AR_SETBITS(sc, AR_PHY_MODE, 1u << 7);
    // Clearing bit 31 before setting it makes a fresh 0-to-1 change even if the bit was already
    // set; the other two settings are made ahead of it.
    AR_CLRBITS(sc, AR_MAC_PCU_ASYNC_FIFO_REG3, 1u << 31);
    AR_SETBITS(sc, AR_MAC_PCU_ASYNC_FIFO_REG3, 1u << 31);
    AR_WRITE_BARRIER(sc);
}

void ar9287_1_3_setup_async_fifo(athn_softc* sc)
{
    // These five writes replace whole registers, while the ones below only add bits to what is
    // there.
    AR_WRITE(sc, AR_D_GBL_IFS_SIFS, 0x3ab);
    AR_WRITE(sc, AR_D_GBL_IFS_SLOT, 0x420);
    AR_WRITE(sc, AR_D_GBL_IFS_EIFS, 0xa5eb);
    AR_WRITE(sc, AR_TIME_OUT, 0x16001d56);
    AR_WRITE(sc, AR_USEC, 0x12e00074);
    AR_SETBITS(sc, AR_MAC_PCU_LOGIC_ANALYZER, 1u << 29);
    AR_SETBITS(sc, AR_AHB_MODE_ASYNC, bits(7, 6));
    AR_SETBITS(sc, AR_PCU_MISC_MODE2, 1u << 17);
    AR_WRITE_BARRIER(sc);
}
