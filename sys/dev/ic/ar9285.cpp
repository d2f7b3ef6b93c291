// The AR9285 and the AR9271, single-chain 2 GHz members of the AR5008 family: one attach, one ROM layout,
// the ROM's baseband and bias settings, transmit power, the carrier-leak and PA calibrations (shared with
// the AR9287) and the AR9271's fixed noise-immunity values.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "dev/ic/ar5008reg.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"

namespace {

// The AR9285 ROM layout: one 2 GHz modal header, read from word 64.
constexpr size_t E_TX_GAIN_TYPE = 31, E_ANT_CTRL_0 = 52, E_ANT_CTRL_COMMON = 56, E_SWITCH_SETTLING = 61,
                 E_TX_RX_ATTEN = 62, E_RX_TX_MARGIN = 63, E_ADC_DESIRED_SIZE = 64, E_XLNA_ON = 67,
                 E_XPA_OFF = 68, E_XPA_ON = 69, E_THRESH62 = 70, E_XPD_GAIN = 72, E_IQ_CAL_I = 74,
                 E_IQ_CAL_Q = 75, E_PD_GAIN_OVERLAP = 76, E_OB_01 = 77, E_DB1_01 = 78, E_FRAME_TO_DATA = 80,
                 E_BSW_MARGIN = 83, E_BSW_ATTEN = 84, E_BSW_MARGIN_HI = 86, E_BSW_ATTEN_HI = 87,
                 E_DB2_01 = 88, E_MODAL_VERSION = 89, E_OB_23 = 90, E_OB_4 = 91, E_DB1_23 = 92, E_DB1_4 = 93,
                 E_DB2_23 = 94, E_DB2_4 = 95, E_SPUR_CHANS = 100, E_CAL_FREQ = 120, E_CAL_DATA = 123,
                 E_TPOW_CCK = 183, E_TPOW_OFDM = 198;
constexpr int E_PIERS = 3, E_TPOW_N = 3;
// A pier holds two curves of five powers, then two of five voltages: 4 * 5 = 20 bytes. Three piers
// from E_CAL_DATA end at 123 + 60 = 183, where E_TPOW_CCK begins.
constexpr size_t E_PIER_SIZE = 20;
constexpr unsigned STAGES = 5;

constexpr uint32_t AR_PHY_TEST2 = 0x9808, AR_PHY_MULTICHAIN_CTL = 0x99ac;
constexpr uint32_t AR9285_PA_TOP2_VALUE = 0xca0358a0;
// With CL_CAL_POLL_US the delays add up to 100 ms before the calibration is given up.
constexpr int CL_CAL_POLLS = 10000;
constexpr unsigned CL_CAL_POLL_US = 10;
constexpr unsigned ANALOG_SETTLE_US = 100;
constexpr int TX_POWER_RAISE = 10;

// Registers the PA calibrations change and must put back. AR9285_AN_RF2G6 and AR9285_AN_RF2G3 are
// left out on purpose of the list, because the search result is stored there and a blanket restore
// would erase it.
constexpr uint32_t pa_saved_regs[] = {AR9285_AN_TOP3, AR9285_AN_RXTXBB1, AR9285_AN_RF2G1, AR9285_AN_RF2G2,
                                      AR9285_AN_TOP2, AR9285_AN_RF2G8,   AR9285_AN_RF2G7};
constexpr unsigned PA_SAVED = sizeof pa_saved_regs / sizeof pa_saved_regs[0];

const uint8_t* eep_of(athn_softc* sc) { return sc->eep; }

void analog_write(athn_softc* sc, uint32_t reg, uint32_t value)
{
    AR_WRITE(sc, reg, value);
    AR_WRITE_BARRIER(sc);
    delay(ANALOG_SETTLE_US);
}

// Picks the transmit gain table from the ROM's gain type and the chip. The AR9271 is recognised by
// its version; for the others the low three bits of AR9285_AN_TOP2 decide, the same test
// ar9285_init_calib uses. Needs the ROM image loaded.
void ar9285_setup(athn_softc* sc)
{
    const bool high = eep_of(sc)[E_TX_GAIN_TYPE] == 1;
    if (sc->mac_ver == AR_SREV_VERSION_9271) {
        sc->tx_gain = high ? &ar9271_tx_gain_high_power : &ar9271_tx_gain;
    } else if ((AR_READ(sc, AR9285_AN_TOP2) & 7) == 1) {
        sc->tx_gain = high ? &ar9285_2_0_tx_gain_high_power : &ar9285_2_0_tx_gain;
    } else {
        sc->tx_gain = high ? &ar9285_1_2_tx_gain_high_power : &ar9285_1_2_tx_gain;
    }
}

void ar9285_swap_rom(athn_softc* sc)
{
    ar5008_swap32_at(sc->eep, E_ANT_CTRL_0);
    ar5008_swap32_at(sc->eep, E_ANT_CTRL_COMMON);
    // Entries lie AR_SPUR_ENTRY bytes apart, and the swap covers the 16-bit value at the start of
    // each.
    for (size_t i = 0; i < ATHN_SPUR_ENTRIES; i++)
        ar5008_swap16_at(sc->eep, E_SPUR_CHANS + AR_SPUR_ENTRY * i);
}

// The band argument is ignored because this ROM has a single 2 GHz list.
const uint8_t* ar9285_get_spur_chans(athn_softc* sc, bool) { return sc->eep + E_SPUR_CHANS; }

// Bias settings for five stages. After read_bias each value is at most 7, the width of the
// register fields they go into.
struct bias_stages {
    uint8_t ob[STAGES], db1[STAGES], db2[STAGES];
};

// Spreads three generations of ROM packing over the same five stages, so that the register code
// need not know the version. Version 2 and up has a nibble per stage, version 1 has one nibble for
// stage 0 and one shared by the others, and version 0 has a single byte for the whole row.
bias_stages read_bias(const uint8_t* e)
{
    bias_stages b = {};
    const uint8_t version = e[E_MODAL_VERSION];
    if (version >= 2) {
        // The low nibble belongs to the lower stage: 0x53 in E_OB_01 gives stage 0 the value 3 and
        // stage 1 the value 5. The high nibble of E_OB_4 is no bias value; ar9285_init_from_rom
        // reads it as separate switches.
        const uint8_t ob[STAGES] = {uint8_t(e[E_OB_01] & 0xf), uint8_t(e[E_OB_01] >> 4),
                                    uint8_t(e[E_OB_23] & 0xf), uint8_t(e[E_OB_23] >> 4),
                                    uint8_t(e[E_OB_4] & 0xf)};
        const uint8_t db1[STAGES] = {uint8_t(e[E_DB1_01] & 0xf), uint8_t(e[E_DB1_01] >> 4),
                                     uint8_t(e[E_DB1_23] & 0xf), uint8_t(e[E_DB1_23] >> 4),
                                     uint8_t(e[E_DB1_4] & 0xf)};
        const uint8_t db2[STAGES] = {uint8_t(e[E_DB2_01] & 0xf), uint8_t(e[E_DB2_01] >> 4),
                                     uint8_t(e[E_DB2_23] & 0xf), uint8_t(e[E_DB2_23] >> 4),
                                     uint8_t(e[E_DB2_4] & 0xf)};
        for (unsigned s = 0; s < STAGES; s++) {
            b.ob[s] = ob[s];
            b.db1[s] = db1[s];
            b.db2[s] = db2[s];
        }
    } else if (version == 1) {
        b.ob[0] = e[E_OB_01] & 0xf;
        b.db1[0] = e[E_DB1_01] & 0xf;
        b.db2[0] = e[E_DB2_01] & 0xf;
        for (unsigned s = 1; s < STAGES; s++) {
            b.ob[s] = e[E_OB_01] >> 4;
            b.db1[s] = e[E_DB1_01] >> 4;
            b.db2[s] = e[E_DB2_01] >> 4;
        }
    } else {
        for (unsigned s = 0; s < STAGES; s++) {
            b.ob[s] = e[E_OB_01];
            b.db1[s] = e[E_DB1_01];
            b.db2[s] = e[E_DB1_01];
        }
    }
    // Nibbles can hold up to 15 and version 0 supplies whole bytes, so the values are cut to three
    // bits here; 0x9 becomes 1.
    for (unsigned s = 0; s < STAGES; s++) {
        b.ob[s] &= 7;
        b.db1[s] &= 7;
        b.db2[s] &= 7;
    }
    return b;
}

// Carries the ROM's settings into the baseband and then the analog registers. Fields that came
// with a later ROM revision or modal version are guarded, and older ROMs get a fixed value or
// leave the register as it was.
void ar9285_init_from_rom(athn_softc* sc, ieee80211_channel*, ieee80211_channel*)
{
    const uint8_t* e = eep_of(sc);
    AR_WRITE(sc, AR_PHY_SWITCH_COM, ar5008_eep32(sc, E_ANT_CTRL_COMMON));
    AR_WRITE(sc, AR_PHY_SWITCH_CHAIN_0, ar5008_eep32(sc, E_ANT_CTRL_0));
    uint32_t reg = AR_READ(sc, AR_PHY_TIMING_CTRL4);
    // The masks cut the ROM bytes to the field widths, five bits for one correction and six for
    // the other.
    reg = RW(reg, AR_PHY_TIMING_CTRL4_IQCORR_Q_Q, e[E_IQ_CAL_Q] & 0x1f);
    reg = RW(reg, AR_PHY_TIMING_CTRL4_IQCORR_Q_I, e[E_IQ_CAL_I] & 0x3f);
    AR_WRITE(sc, AR_PHY_TIMING_CTRL4, reg);

    if (sc->eep_rev >= 3) {
        // The same values go to the register and to its copy 0x1000 higher, although the ROM
        // describes one chain.
        for (uint32_t r : {AR_PHY_GAIN_2GHZ, AR_PHY_GAIN_2GHZ + 0x1000}) {
            reg = AR_READ(sc, r);
            reg = RW(reg, bits(5, 0), e[E_BSW_MARGIN]);
            reg = RW(reg, bits(11, 6), e[E_BSW_MARGIN_HI]);
            reg = RW(reg, bits(16, 12), e[E_BSW_ATTEN]);
            reg = RW(reg, bits(21, 17), e[E_BSW_ATTEN_HI]);
            AR_WRITE(sc, r, reg);
        }
    }
    for (uint32_t r : {AR_PHY_RXGAIN, AR_PHY_RXGAIN + 0x1000}) {
        reg = AR_READ(sc, r);
        reg = RW(reg, bits(13, 7), sc->eep_rev >= 3 ? e[E_TX_RX_ATTEN] : 23u);
        reg = RW(reg, bits(20, 14), e[E_RX_TX_MARGIN]);
        AR_WRITE(sc, r, reg);
    }
    // From modal version 3 the upper nibbles of the stage 4 bytes carry switches. With E_OB_4 at
    // 0x93, stage 4 gets bias 3, bit 4 sets register bit 24, and bit 7 goes to
    // AR_PHY_CCK_DETECT_ALT.
    if (e[E_MODAL_VERSION] >= 3) {
        reg = AR_READ(sc, AR_PHY_MULTICHAIN_CTL);
        reg = RW(reg, bits(24, 24), (e[E_OB_4] >> 4) & 1);
        reg = RW(reg, bits(29, 29), (e[E_OB_4] >> 5) & 1);
        reg = RW(reg, bits(30, 30), (e[E_OB_4] >> 6) & 1);
        reg = RW(reg, bits(26, 25), (e[E_DB1_4] >> 4) & 3);
        reg = RW(reg, bits(28, 27), (e[E_DB1_4] >> 6) & 3);
        // The read that follows pushes this write out to the chip before the code goes on.
        AR_WRITE(sc, AR_PHY_MULTICHAIN_CTL, reg);
        (void)AR_READ(sc, AR_PHY_MULTICHAIN_CTL);
        AR_SETFIELD(sc, AR_PHY_CCK_DETECT_ALT, bits(13, 13), (e[E_OB_4] >> 7) & 1);
        (void)AR_READ(sc, AR_PHY_CCK_DETECT_ALT);
    }

    const bias_stages b = read_bias(e);
    // The AR9271 uses fewer stages, three for ob and stage 0 alone for db1 and db2, and its fields
    // sit at other positions, so the two layouts cannot share code.
    if (sc->mac_ver == AR_SREV_VERSION_9271) {
        reg = AR_READ(sc, AR9285_AN_RF2G3);
        reg = RW(reg, bits(14, 12), b.ob[2]);
        reg = RW(reg, bits(17, 15), b.ob[1]);
        reg = RW(reg, bits(20, 18), b.ob[0]);
        reg = RW(reg, bits(23, 21), b.db1[0]);
        analog_write(sc, AR9285_AN_RF2G3, reg);
        analog_write(sc, AR9285_AN_RF2G4, RW(AR_READ(sc, AR9285_AN_RF2G4), bits(31, 29), b.db2[0]));
    } else {
        // Eight three-bit fields fill bits 23 to 0, with the higher stages in the lower bits. db1
        // does not fit whole: stages 0 to 2 are here, and 3 and 4 go to the top of
        // AR9285_AN_RF2G4.
        reg = AR_READ(sc, AR9285_AN_RF2G3);
        reg = RW(reg, bits(2, 0), b.db1[2]);
        reg = RW(reg, bits(5, 3), b.db1[1]);
        reg = RW(reg, bits(8, 6), b.db1[0]);
        reg = RW(reg, bits(11, 9), b.ob[4]);
        reg = RW(reg, bits(14, 12), b.ob[3]);
        reg = RW(reg, bits(17, 15), b.ob[2]);
        reg = RW(reg, bits(20, 18), b.ob[1]);
        reg = RW(reg, bits(23, 21), b.ob[0]);
        analog_write(sc, AR9285_AN_RF2G3, reg);
        reg = AR_READ(sc, AR9285_AN_RF2G4);
        reg = RW(reg, bits(13, 11), b.db2[4]);
        reg = RW(reg, bits(16, 14), b.db2[3]);
        reg = RW(reg, bits(19, 17), b.db2[2]);
        reg = RW(reg, bits(22, 20), b.db2[1]);
        reg = RW(reg, bits(25, 23), b.db2[0]);
        reg = RW(reg, bits(28, 26), b.db1[4]);
        reg = RW(reg, bits(31, 29), b.db1[3]);
        analog_write(sc, AR9285_AN_RF2G4, reg);
    }

    ar9280_write_modal_timing(sc, e[E_SWITCH_SETTLING], e[E_ADC_DESIRED_SIZE], e[E_XLNA_ON], e[E_XPA_OFF],
                              e[E_XPA_ON], e[E_THRESH62]);
    if (sc->eep_rev >= 2)
        AR_SETFIELD(sc, AR_PHY_RF_CTL2, bits(15, 0), ar5008_eep16(sc, E_FRAME_TO_DATA));
    AR_WRITE_BARRIER(sc);
}

// Finds the two calibration piers around the channel, has the common code build the detector curve
// from them, and then writes the rate powers from the ROM targets.
void ar9285_set_txpower(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const uint8_t* e = eep_of(sc);
    // ROMs before revision 2 do not give the overlap, so the value already in the chip is kept.
    const uint8_t overlap =
        sc->eep_rev < 2 ? uint8_t(AR_READ(sc, AR_PHY_TPCRG5) & 0xf) : e[E_PD_GAIN_OVERLAP];
    // The count must not exceed two: a pier holds two curves, and a third power pointer would land
    // on the voltages.
    const int count = ar5008_set_pd_gains(sc, e[E_XPD_GAIN], 2, 2);

    const uint8_t fbin = athn_chan2fbin(c);
    int lo, hi;
    athn_get_pier_ival(fbin, e + E_CAL_FREQ, E_PIERS, &lo, &hi);
    athn_pier low = {}, high = {};
    low.fbin = e[E_CAL_FREQ + size_t(lo)];
    high.fbin = e[E_CAL_FREQ + size_t(hi)];
    for (int g = 0; g < count; g++) {
        const uint8_t* lp = e + E_CAL_DATA + E_PIER_SIZE * size_t(lo);
        const uint8_t* hp = e + E_CAL_DATA + E_PIER_SIZE * size_t(hi);
        // The pier structures point into the ROM image and copy nothing, so the image must stay in
        // place until the curve is built. For gain 1 the powers start at byte 5 of the pier and
        // the voltages at byte 15.
        low.pwr[g] = lp + 5 * size_t(g);
        low.vpd[g] = lp + 10 + 5 * size_t(g);
        high.pwr[g] = hp + 5 * size_t(g);
        high.vpd[g] = hp + 10 + 5 * size_t(g);
    }
    uint8_t boundaries[ATHN_PD_GAINS], pdadcs[ATHN_PDADC_SIZE];
    ar5008_get_pdadcs(sc, fbin, &low, &high, count, ATHN_PD_POINTS, overlap, boundaries, pdadcs);
    ar5008_write_pdadc_curve(sc, 0, true, overlap, boundaries, pdadcs);
    AR_WRITE_BARRIER(sc);

    uint8_t cck[4], ofdm[4];
    // The CCK targets are three entries of five bytes, 183 + 15 = 198, which is where the OFDM
    // targets start.
    ar5008_get_lg_tpow(sc, c, 1, e + E_TPOW_CCK, E_TPOW_N, cck);
    ar5008_get_lg_tpow(sc, c, 2, e + E_TPOW_OFDM, E_TPOW_N, ofdm);
    ar5008_write_rate_powers(sc, ofdm, cck, TX_POWER_RAISE);
}

// Runs the carrier-leak calibration and waits for it, returning 0 or ETIMEDOUT. The enable bits go
// in first, because setting AR_PHY_AGC_CONTROL_CAL starts the run with whatever is configured at
// that moment.
int ar9285_cl_cal(athn_softc* sc)
{
    AR_SETBITS(sc, AR_PHY_CL_CAL_CTL, AR_PHY_CL_CAL_ENABLE);
    AR_CLRBITS(sc, AR_PHY_ADC_CTL, AR_PHY_ADC_CTL_OFF_PWDADC);
    AR_SETBITS(sc, AR_PHY_AGC_CONTROL, AR_PHY_AGC_CONTROL_FLTR_CAL);
    AR_SETBITS(sc, AR_PHY_TPCRG1, AR_PHY_TPCRG1_PD_CAL_ENABLE);
    AR_SETBITS(sc, AR_PHY_AGC_CONTROL, AR_PHY_AGC_CONTROL_CAL);
    int ntries;
    for (ntries = 0; ntries < CL_CAL_POLLS; ntries++) {
        // The chip clears the start bit itself when it is done, so the loop waits for it to drop.
        if (!(AR_READ(sc, AR_PHY_AGC_CONTROL) & AR_PHY_AGC_CONTROL_CAL))
            break;
        delay(CL_CAL_POLL_US);
    }
    // The counter reaches the limit only when no poll saw the bit clear, since a break leaves it
    // lower.
    if (ntries == CL_CAL_POLLS)
        return ETIMEDOUT;
    AR_SETBITS(sc, AR_PHY_ADC_CTL, AR_PHY_ADC_CTL_OFF_PWDADC);
    AR_CLRBITS(sc, AR_PHY_CL_CAL_CTL, AR_PHY_CL_CAL_ENABLE);
    AR_CLRBITS(sc, AR_PHY_AGC_CONTROL, AR_PHY_AGC_CONTROL_FLTR_CAL);
    AR_WRITE_BARRIER(sc);
    return 0;
}

} // namespace

int ar9285_attach(athn_softc* sc)
{
    const bool usb = sc->flags & athn_flag::usb;
    sc->eep_base = 64;
    sc->eep_size = 376;
    sc->gpio_in_shift = usb ? 16 : 12;
    sc->led_pin = usb ? 15 : 1;
    sc->workaround = 0x004a050b;
    sc->ops.setup = ar9285_setup;
    sc->ops.swap_rom = ar9285_swap_rom;
    sc->ops.init_from_rom = ar9285_init_from_rom;
    sc->ops.set_txpower = ar9285_set_txpower;
    sc->ops.set_synth = ar9280_set_synth;
    sc->ops.spur_mitigate = ar9280_spur_mitigate;
    sc->ops.get_spur_chans = ar9285_get_spur_chans;
    // The AR9271 has its own initial values. The gain table is left to ar9285_setup, which needs
    // the ROM contents to choose it.
    sc->ini = sc->mac_ver == AR_SREV_VERSION_9271 ? &ar9271_ini : &ar9285_1_2_ini;
    sc->serdes = &ar9280_2_0_serdes;
    return ar5008_attach(sc);
}

// Runs the carrier-leak calibration and, except on the AR9271, checks the measurements and repeats
// it once if too many came out as zero. A timeout in the first run is returned without looking at
// the results.
int ar9285_init_calib(athn_softc* sc, ieee80211_channel*, ieee80211_channel*)
{
    int error = ar9285_cl_cal(sc);
    if (error != 0 || sc->mac_ver == AR_SREV_VERSION_9271)
        return error;
    // The field holds the count less one; six bits give 1 to 64 table entries.
    const uint32_t n = MS(AR_READ(sc, AR_PHY_TX_GAIN_TBL_COUNT_9285), bits(18, 13)) + 1;
    // One slot for each value of the four-bit field read below, so the index cannot pass 15.
    bool seen[16] = {};
    uint32_t distinct = 0;
    for (uint32_t j = 0; j < n; j++) {
        const uint32_t v = MS(AR_READ(sc, AR_PHY_TX_GAIN_TBL_BASE + 4 * j), bits(4, 1));
        // Counts different settings, not entries: the values 3, 3, 5, 3 give 2, and the loop below
        // then reads two measurement words.
        if (!seen[v]) {
            seen[v] = true;
            distinct++;
        }
    }
    unsigned zeros = 0;
    for (uint32_t j = 0; j < distinct; j++) {
        const uint32_t v = AR_READ(sc, AR_PHY_CAL_MEAS_BASE + 4 * j);
        // One word carries two measurements, and each zero half counts by itself, so a single word
        // can bring the total to 2.
        zeros += MS(v, bits(26, 16)) == 0;
        zeros += MS(v, bits(15, 6)) == 0;
    }
    // A single zero is accepted. From two on, the run is repeated with a different field in
    // AR9285_AN_TOP4, whose value depends on the chip variant.
    if (zeros > 1) {
        const uint32_t saved = AR_READ(sc, AR9285_AN_TOP4);
        AR_WRITE(sc, AR9285_AN_TOP4, RW(saved, bits(10, 8), (AR_READ(sc, AR9285_AN_TOP2) & 7) == 1 ? 5 : 4));
        AR_WRITE_BARRIER(sc);
        error = ar9285_cl_cal(sc);
        // The old value goes back before the error is returned, so a timeout in the second run
        // does not leave the trial setting behind.
        AR_WRITE(sc, AR9285_AN_TOP4, saved);
        AR_WRITE_BARRIER(sc);
    }
    return error;
}

namespace {

// The steps the two PA calibrations share, up to the write of 0x7868. Returns nothing: the chip has no
// failure path here.
void pa_calib_prepare(athn_softc* sc, uint32_t saved[PA_SAVED])
{
    // Saving must come before the first change, as several of these registers are modified just
    // below.
    for (unsigned i = 0; i < PA_SAVED; i++)
        saved[i] = AR_READ(sc, pa_saved_regs[i]);
    AR_CLRBITS(sc, AR9285_AN_RF2G6, 1u << 0);
    AR_SETBITS(sc, AR_PHY_TEST2, 1u << 27);
    AR_SETBITS(sc, AR9285_AN_TOP3, 1u << 23);
    for (unsigned bit : {5u, 7u, 8u})
        AR_SETBITS(sc, AR9285_AN_RXTXBB1, 1u << bit);
    AR_CLRBITS(sc, AR9285_AN_RF2G2, 1u << 12);
    AR_CLRBITS(sc, AR9285_AN_RF2G7, 1u << 1);
    for (unsigned bit : {11u, 25u, 24u, 23u})
        AR_CLRBITS(sc, AR9285_AN_RF2G1, 1u << bit);
    AR_SETBITS(sc, AR9285_AN_RF2G8, bits(16, 14));
    AR_CLRBITS(sc, AR9285_AN_RF2G7, bits(31, 29));
}

// Undoes pa_calib_prepare. The two bits outside the saved list are set to fixed states, and the
// write to AR9285_AN_RF2G6 touches bit 0 alone, so the search result above it survives.
void pa_calib_finish(athn_softc* sc, const uint32_t saved[PA_SAVED])
{
    AR_SETBITS(sc, AR9285_AN_RF2G6, 1u << 0);
    AR_CLRBITS(sc, AR_PHY_TEST2, 1u << 27);
    for (unsigned i = 0; i < PA_SAVED; i++)
        AR_WRITE(sc, pa_saved_regs[i], saved[i]);
}

// Reads the comparator's verdict on the current trial setting. The callers issue a barrier and
// wait a microsecond first, or they would read the answer to the previous trial.
bool pa_compare_high(athn_softc* sc) { return AR_READ(sc, AR9285_AN_RF2G9) & 1; }

} // namespace

// Searches for the PA offset bit by bit and leaves it in AR9285_AN_RF2G6 bits 25 to 20, with one
// further bit in AR9285_AN_RF2G3. An AR9285 with the high-power gain table skips it; the version
// is tested first because the ROM offset applies to that chip's layout.
void ar9285_pa_calib(athn_softc* sc)
{
    if (sc->mac_ver == AR_SREV_VERSION_9285 && eep_of(sc)[E_TX_GAIN_TYPE] == 1)
        return;
    uint32_t saved[PA_SAVED];
    pa_calib_prepare(sc, saved);
    // Read after the preparation, which has cleared bit 0, so this is no full backup; later code
    // takes just bits 14 to 11 from it.
    const uint32_t rf2g6 = AR_READ(sc, AR9285_AN_RF2G6);
    AR_WRITE(sc, AR9285_AN_RF2G6, rf2g6 | bits(14, 11));
    AR_WRITE(sc, AR9285_AN_TOP2, AR9285_PA_TOP2_VALUE);
    AR_WRITE_BARRIER(sc);
    delay(30);
    AR_CLRBITS(sc, AR9285_AN_RF2G6, bits(25, 20));
    AR_CLRBITS(sc, AR9285_AN_RF2G3, 1u << 25);
    // Successive approximation from the top bit down: set a bit, let it settle, and keep it if the
    // comparator reads high. The answers high, low, high, low, low, high leave 101001. Going
    // upwards would not work, as each decision builds on the larger bits.
    for (int b = 25; b >= 20; b--) {
        AR_SETBITS(sc, AR9285_AN_RF2G6, 1u << b);
        AR_WRITE_BARRIER(sc);
        delay(1);
        if (!pa_compare_high(sc))
            AR_CLRBITS(sc, AR9285_AN_RF2G6, 1u << b);
    }
    // The last and finest step of the same search, with its bit kept in another register.
    AR_SETBITS(sc, AR9285_AN_RF2G3, 1u << 25);
    AR_WRITE_BARRIER(sc);
    delay(1);
    if (!pa_compare_high(sc))
        AR_CLRBITS(sc, AR9285_AN_RF2G3, 1u << 25);
    AR_WRITE_BARRIER(sc);
    pa_calib_finish(sc, saved);
    // Reads the register again because the search and pa_calib_finish have changed it since rf2g6
    // was taken. Writing rf2g6 back whole would lose the offset just found.
    AR_WRITE(sc, AR9285_AN_RF2G6, (AR_READ(sc, AR9285_AN_RF2G6) & ~bits(14, 11)) | (rf2g6 & bits(14, 11)));
    AR_WRITE_BARRIER(sc);
}

// The AR9271 form of the search. The result stays entirely in AR9285_AN_RF2G6, which is why
// AR9285_AN_RF2G3 can be restored in full at the end.
void ar9271_pa_calib(athn_softc* sc)
{
    uint32_t saved[PA_SAVED];
    pa_calib_prepare(sc, saved);
    const uint32_t rf2g3 = AR_READ(sc, AR9285_AN_RF2G3);
    AR_WRITE(sc, AR9285_AN_RF2G3, rf2g3 | bits(11, 0));
    AR_WRITE(sc, AR9285_AN_TOP2, AR9285_PA_TOP2_VALUE);
    AR_WRITE_BARRIER(sc);
    delay(30);
    // Seven bits are cleared but six are tried, 26 down to 21, so bit 20 stays zero.
    AR_CLRBITS(sc, AR9285_AN_RF2G6, bits(26, 20));
    for (int b = 26; b >= 21; b--) {
        // The fresh read brings in the bits kept so far, and the trial value is remembered so that
        // the verdict takes a single write.
        const uint32_t reg = AR_READ(sc, AR9285_AN_RF2G6) | 1u << b;
        AR_WRITE(sc, AR9285_AN_RF2G6, reg);
        AR_WRITE_BARRIER(sc);
        delay(1);
        AR_WRITE(sc, AR9285_AN_RF2G6, pa_compare_high(sc) ? reg : reg & ~(1u << b));
    }
    pa_calib_finish(sc, saved);
    AR_WRITE(sc, AR9285_AN_RF2G3, rf2g3);
    AR_WRITE_BARRIER(sc);
}

// Writes whole registers, so it replaces what other routines put there earlier: the ADC size from
// ar9280_write_modal_timing, the AR_PHY_CCK_DETECT_ALT bit from ar9285_init_from_rom and the zero
// ar9280_spur_mitigate writes to AR_PHY_SFCORR_EXT. The order against those calls decides which
// value remains.
void ar9271_load_ani(athn_softc* sc)
{
    constexpr struct {
        uint32_t reg, value;
    } ani[] = {{AR_PHY_DESIRED_SZ, 0x6d4000e2},
               {AR_PHY_AGC_CTL1, 0x3139605e},
               {AR_PHY_FIND_SIG, 0x7ec84d2e},
               {AR_PHY_SFCORR_LOW, 0x06903881},
               {AR_PHY_SFCORR, 0x5ac640d0},
               {AR_PHY_CCK_DETECT_ALT, 0x803e68c8},
               {0x9924, 0xd00a8007},
               {AR_PHY_SFCORR_EXT, 0x05eea6d4}};
    for (const auto& row : ani)
        AR_WRITE(sc, row.reg, row.value);
    AR_WRITE_BARRIER(sc);
}
