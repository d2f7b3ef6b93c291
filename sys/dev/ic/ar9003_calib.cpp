// The AR9003 family's initial calibration (transmit and loop-back receive I/Q correction per transmit
// chain, then the AGC calibration) and its transmit power: target powers interpolated between the ROM's
// calibration channels, and the per-rate power registers.
//
// The I/Q arithmetic multiplies numbers of up to 20 bits: it is done in 64 bits.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "dev/ic/ar9003reg.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "kern/time/time.h"

namespace {

// Ten thousand polls spaced 10 us apart give the hardware about 100 ms before poll_clear gives up.
constexpr int CAL_POLLS = 10000;
constexpr unsigned CAL_POLL_US = 10, PHY_OFF_US = 5;
constexpr uint8_t CHAINS_TWO = 3, CHAINS_THREE = 7;
constexpr unsigned IQ_SETS = 4, IQ_WORDS = 6;
// Ratios in solve_iq are fixed point, with 32768 standing for 1.0. COS_SCALE is eight times that
// because the divisor it is paired with is built from differences already multiplied by 8.
constexpr int64_t UNITY = 32768, COS_SCALE = 262144;
constexpr int64_t MAG_LIMIT_LOW = -0x3fff, MAG_LIMIT_HIGH = 0x4000, MAG_FIELD_MAX = 0x1f80;
constexpr int64_t PHS_LIMIT_HIGH = 0x2000, PHS_LIMIT_LOW = -0x1fff, PHS_FIELD_MAX = 63;
constexpr unsigned LG_POWERS = 4, HT_POWERS = 14;

// Busy-waits for the hardware to drop the bit. The register is read before the first delay, so a
// finished operation costs no wait; false means the bit was still set at the last poll.
bool poll_clear(athn_softc* sc, uint32_t reg, uint32_t bit)
{
    for (int ntries = 0; ntries < CAL_POLLS; ntries++) {
        if (!(AR_READ(sc, reg) & bit))
            return true;
        delay(CAL_POLL_US);
    }
    return false;
}

// Flipping the sign bit and subtracting its weight extends the sign without a branch: 0xfff
// becomes 0x7ff - 0x800 = -1, 0x800 becomes -2048 and 0x7ff stays 2047.
int64_t sext12(uint32_t v)
{
    v &= 0xfff;
    return int64_t(v ^ 0x800) - 0x800;
}

// The chain's measurement words: each register read with the second-half bit clear, then set.
void read_iq_words(athn_softc* sc, unsigned chain, uint32_t r[IQ_WORDS])
{
    for (unsigned j = 0; j < IQ_WORDS / 2; j++) {
        const uint32_t reg = AR9003_PHY_IQ_RESULTS + AR9003_CHAIN_STRIDE * chain + 4 * j;
        // One address yields two different words depending on this bit, so the order clear, read,
        // set, read must hold. A pair carries 32 + 16 = 48 bits, which is four 12-bit numbers;
        // three pairs give the twelve that unpack_iq expects.
        AR_CLRBITS(sc, AR9003_PHY_CHAN_INFO_MEMORY, AR9003_CHAN_INFO_TAB_S2_READ);
        r[2 * j] = AR_READ(sc, reg);
        AR_SETBITS(sc, AR9003_PHY_CHAN_INFO_MEMORY, AR9003_CHAN_INFO_TAB_S2_READ);
        r[2 * j + 1] = AR_READ(sc, reg) & 0xffff;
    }
}

// Twelve 12-bit numbers in four sets of magnitude, power and cross term.
void unpack_iq(const uint32_t r[IQ_WORDS], int64_t m[IQ_SETS], int64_t p[IQ_SETS], int64_t c[IQ_SETS])
{
    // The third number of each 48-bit pair crosses the word boundary: its low eight bits top the
    // even word and its high four start the odd one. With lo = 0xab000000 and hi = 0x5 the result
    // is 0x5ab.
    auto straddle = [](uint32_t lo, uint32_t hi) { return (lo >> 24 & 0xff) | (hi & 0xf) << 8; };
    m[0] = sext12(r[0]);
    p[0] = sext12(r[0] >> 12);
    c[0] = sext12(straddle(r[0], r[1]));
    m[1] = sext12(r[1] >> 4);
    p[1] = sext12(r[2]);
    c[1] = sext12(r[2] >> 12);
    m[2] = sext12(straddle(r[2], r[3]));
    p[2] = sext12(r[3] >> 4);
    c[2] = sext12(r[4]);
    m[3] = sext12(r[4] >> 12);
    p[3] = sext12(straddle(r[4], r[5]));
    c[3] = sext12(r[5] >> 4);
}

// Produces a multiple of 128, leaving the low seven bits free for the phase. The clamp meets the
// formula at the limit: 16383 / 256 = 63 and 63 * 128 = 8064, which is MAG_FIELD_MAX.
int64_t magnitude_field(int64_t x)
{
    if (x < MAG_LIMIT_LOW)
        return -MAG_FIELD_MAX;
    if (x >= MAG_LIMIT_HIGH)
        return MAG_FIELD_MAX;
    return (x / 256) * 128;
}

// The sign is reversed on purpose in all three branches: 1000 gives -7, and anything from 8192 up
// gives -63. The division truncates toward zero.
int64_t phase_field(int64_t b)
{
    if (b >= PHS_LIMIT_HIGH)
        return -PHS_FIELD_MAX;
    if (b < PHS_LIMIT_LOW)
        return PHS_FIELD_MAX;
    return -b / 128;
}

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// The corrections of one chain from its measurement; false for a degenerate measurement.
bool solve_iq(const uint32_t r[IQ_WORDS], uint32_t* tx_coeff, uint32_t* rx_coeff)
{
    int64_t m[IQ_SETS], p[IQ_SETS], c[IQ_SETS], mag[IQ_SETS], phs[IQ_SETS];
    unpack_iq(r, m, p, c);
    for (unsigned k = 0; k < IQ_SETS; k++) {
        // The power term divides both ratios below, so a zero here must end the solution before
        // the division.
        if (p[k] == 0)
            return false;
        mag[k] = m[k] * UNITY / p[k];
        phs[k] = c[k] * UNITY / p[k];
    }
    int64_t cosv[2], sinv[2];
    for (unsigned i = 0; i < 2; i++) {
        const int64_t dm = mag[2 * i] - mag[2 * i + 1], dp = phs[2 * i] - phs[2 * i + 1];
        const int64_t a = abs64(8 * dm), b = abs64(8 * dp);
        const int64_t hi = a > b ? a : b, lo = a > b ? b : a;
        // Estimates the length of the vector (a, b) without a square root, as 31/32 of the larger
        // part plus 3/8 of the smaller. For dm = 4000 and dp = 0 it gives 32000 - 1000 = 31000,
        // and cosv becomes 33825, slightly above UNITY. It is zero when both differences are zero.
        const int64_t div = hi - (hi >> 5) + (lo >> 3) + (lo >> 2);
        if (div == 0)
            return false;
        cosv[i] = dm * COS_SCALE / div;
        sinv[i] = dp * COS_SCALE / div;
    }
    const int64_t f1 = cosv[0] - cosv[1], f3 = sinv[0] - sinv[1];
    // The squares carry the 32768 scale twice and the shift removes one of them. Two nearly equal
    // directions, with a sum of squares under 32768, come out as zero and cannot be used as a
    // divisor.
    const int64_t f2 = (f1 * f1 + f3 * f3) >> 15;
    if (f2 == 0)
        return false;
    const int64_t A = ((mag[0] - mag[2]) * f3 + (phs[0] - phs[2]) * f1) / f2;
    const int64_t B = ((mag[2] - mag[0]) * f1 + (phs[0] - phs[2]) * f3) / f2;
    // UNITY - A is a divisor further down. The test of D below protects D + UNITY in the same way.
    if (A == UNITY)
        return false;
    const int64_t D = mag[0] - (sinv[0] * A + cosv[0] * B) / UNITY;
    const int64_t E = phs[0] + (cosv[0] * A - sinv[0] * B) / UNITY;
    if (D == -UNITY)
        return false;
    const int64_t tm = magnitude_field(A * UNITY / (UNITY - A)), tp = phase_field(B);
    const int64_t rm = magnitude_field(-D * UNITY / (D + UNITY)), rp = phase_field(E);
    *tx_coeff = uint32_t(tm + tp) & AR9003_TX_IQC_COEFF;
    // The receive register takes the combined word as two separate fields, split at bit 7, where
    // the transmit side takes it whole.
    const uint32_t s = uint32_t(rm + rp);
    *rx_coeff = SM(AR9003_RX_IQC_COEFF_HI, s >> 7) | SM(AR9003_RX_IQC_COEFF_LO, s);
    return true;
}

// Measures and corrects each transmit chain in turn; a failed or degenerate measurement ends the
// correction there and leaves it disabled.
void tx_iq_cal(athn_softc* sc)
{
    AR_SETFIELD(sc, AR9003_PHY_TX_IQCAL_CONTROL_1, AR9003_TX_IQCAL_DELPT, AR9003_TX_IQCAL_DELPT_VALUE);
    AR_SETBITS(sc, AR9003_PHY_TX_IQCAL_START, AR9003_TX_IQCAL_DO_CAL);
    // A timeout is not reported: the function returns before touching a coefficient, and
    // ar9003_init_calib carries on with the AGC.
    if (!poll_clear(sc, AR9003_PHY_TX_IQCAL_START, AR9003_TX_IQCAL_DO_CAL))
        return;
    for (unsigned chain = 0; chain < sc->ntxchains; chain++) {
        const uint32_t off = AR9003_CHAIN_STRIDE * chain;
        if (AR_READ(sc, AR9003_PHY_TX_IQCAL_STATUS + off) & AR9003_TX_IQCAL_FAILED)
            return;
        uint32_t r[IQ_WORDS], tx, rx;
        read_iq_words(sc, chain, r);
        if (!solve_iq(r, &tx, &rx))
            return;
        AR_SETFIELD(sc, AR9003_PHY_TX_IQCAL_CORR_COEFF + off, AR9003_TX_IQC_COEFF, tx);
        // The register is read back and merged because it holds more than the coefficients: for
        // chain 0 it is also where the receive enable bit is set below.
        uint32_t reg = AR_READ(sc, AR9003_PHY_RX_IQCAL_CORR + off);
        reg &= ~(AR9003_RX_IQC_COEFF_HI | AR9003_RX_IQC_COEFF_LO);
        AR_WRITE(sc, AR9003_PHY_RX_IQCAL_CORR + off, reg | rx);
        AR_WRITE_BARRIER(sc);
    }
    // Correction is switched on after the loop, so this call does not enable it with coefficients
    // for just some of the chains.
    AR_SETBITS(sc, AR9003_PHY_TX_IQCAL_CONTROL_3, AR9003_TX_IQCAL_ENABLE);
    AR_SETBITS(sc, AR9003_PHY_RX_IQCAL_CORR, AR9003_RX_IQCAL_ENABLE);
    AR_WRITE_BARRIER(sc);
}

// The calibration channels nearest below and above the channel's bin; a missing side takes the other.
void tpow_neighbours(const ieee80211_channel* c, const uint8_t* fbins, int nchans, int* lo, int* hi)
{
    const uint8_t f = athn_chan2fbin(c);
    *lo = *hi = -1;
    // The table need not be sorted, and the strict comparisons keep the first of duplicate bins.
    // With bins 112, 137 and 162, a channel at 140 gets indices 1 and 2, one at 137 gets 1 twice,
    // and one at 100 gets 0 twice.
    for (int i = 0; i < nchans; i++) {
        if (fbins[i] <= f && (*lo < 0 || fbins[i] > fbins[*lo]))
            *lo = i;
        if (fbins[i] >= f && (*hi < 0 || fbins[i] < fbins[*hi]))
            *hi = i;
    }
    // Both sides can be missing only when nchans is not positive; then both indices stay -1, which
    // get_tpow tests for.
    if (*lo < 0)
        *lo = *hi;
    if (*hi < 0)
        *hi = *lo;
}

void get_tpow(const ieee80211_channel* c, const uint8_t* fbins, const uint8_t* tpow, int nchans, unsigned n,
              uint8_t* out)
{
    int lo, hi;
    tpow_neighbours(c, fbins, nchans, &lo, &hi);
    if (lo < 0) {
        for (unsigned j = 0; j < n; j++)
            out[j] = 0;
        return;
    }
    const uint8_t f = athn_chan2fbin(c);
    // The power table holds n consecutive powers per calibration channel. For n = 14, lo = 1 and j
    // = 3 the lower value is tpow[17].
    for (unsigned j = 0; j < n; j++)
        out[j] = uint8_t(athn_interpolate(f, fbins[lo], tpow[unsigned(lo) * n + j], fbins[hi],
                                          tpow[unsigned(hi) * n + j]));
}

// Packs four powers, lowest byte first; a negative index leaves its byte zero. Just six bits of a
// power survive, so it must lie within 0 to 63. Powers 20 and 21 in the first two places give
// 0x1514.
uint32_t power_word(const int16_t* power, int e0, int e1, int e2, int e3)
{
    auto field = [power](int e) { return e < 0 ? 0u : uint32_t(power[e]) & 0x3f; };
    return field(e0) | field(e1) << 8 | field(e2) << 16 | field(e3) << 24;
}

} // namespace

int ar9003_init_calib(athn_softc* sc)
{
    const uint8_t chains =
        (AR_READ(sc, AR9003_EFUSE_CHAINS) & AR9003_EFUSE_CHAINS_TWO) ? CHAINS_TWO : CHAINS_THREE;
    ar9003_init_chains(sc);
    tx_iq_cal(sc);

    AR_WRITE(sc, AR9003_PHY_ACTIVE, AR_PHY_ACTIVE_DIS);
    // The disable has to reach the chip before the delay starts, or the PHY could be off for less
    // than PHY_OFF_US.
    AR_WRITE_BARRIER(sc);
    delay(PHY_OFF_US);
    AR_WRITE(sc, AR9003_PHY_ACTIVE, AR_PHY_ACTIVE_EN);

    // Setting the bit starts the calibration and the hardware clears it when done. Unlike the I/Q
    // step, a timeout here fails the whole initialisation.
    AR_SETBITS(sc, AR9003_PHY_AGC_CONTROL, AR9003_PHY_AGC_CONTROL_CAL);
    if (!poll_clear(sc, AR9003_PHY_AGC_CONTROL, AR9003_PHY_AGC_CONTROL_CAL))
        return ETIMEDOUT;
    sc->txchainmask = sc->rxchainmask = chains;
    ar9003_init_chains(sc);
    return 0;
}

// The table has rows of four powers, and out must have room for four. The softc and the uint8_t
// argument are ignored.
void ar9003_get_lg_tpow(athn_softc*, ieee80211_channel* c, uint8_t, const uint8_t* fbins, const uint8_t* tpow,
                        int nchans, uint8_t out[4])
{
    get_tpow(c, fbins, tpow, nchans, LG_POWERS, out);
}

// Same lookup with rows of fourteen; passing a table with another row length would mix powers of
// different channels.
void ar9003_get_ht_tpow(athn_softc*, ieee80211_channel* c, uint8_t, const uint8_t* fbins, const uint8_t* tpow,
                        int nchans, uint8_t out[14])
{
    get_tpow(c, fbins, tpow, nchans, HT_POWERS, out);
}

// The highest index used is 21, so power must have at least 22 entries; 15, 18 and 19 are not
// read.
void ar9003_write_txpower(athn_softc* sc, const int16_t* power)
{
    AR_WRITE(sc, AR9003_PHY_PWRTX_MAX, 0);
    AR_WRITE(sc, AR9003_PHY_POWER_TX_RATE0 + 0x00, power_word(power, 0, 1, 2, 3));
    AR_WRITE(sc, AR9003_PHY_POWER_TX_RATE0 + 0x04, power_word(power, 4, 5, 6, 7));
    AR_WRITE(sc, AR9003_PHY_POWER_TX_RATE0 + 0x08, power_word(power, 8, -1, 9, 10));
    AR_WRITE(sc, AR9003_PHY_POWER_TX_RATE0 + 0x0c, power_word(power, 11, 12, 13, 14));
    AR_WRITE(sc, AR9003_PHY_POWER_TX_RATE0 + 0x10, power_word(power, 16, 17, 20, 21));
    AR_WRITE_BARRIER(sc);
}
