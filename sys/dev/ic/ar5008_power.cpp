// The AR5008 family's numeric routines: transmit power from the ROM's calibration piers and target powers,
// the delta slope and viterbi masks of the channel and its spur, and the noise-floor calibration start.
#include "dev/ic/ar5008reg.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "lib/string.h"

namespace {

// Sizes the vpd array in ar5008_get_pdadcs, which cuts the number of curve samples to this limit.
constexpr int CURVE_POINTS = 64;
constexpr uint8_t BOUNDARY_MAX = 63, AR9285_MISSING_BOUNDARY = 58, AR5416_REV0_BOUNDARY = 23;
// The hardware's rate fields are six bits wide, so a larger power would wrap in
// ar5008_write_txpower if it were not limited first.
constexpr int POWER_MAX = 63;
// Equals the raise that a stored table offset of -5 would give, -2 * -5 = 10. That agrees with
// pwr_table_offset, which shifts nothing at -5 or on ROMs older than TABLE_OFFSET_MINOR.
constexpr int OLD_ROM_POWER_RAISE = 10;
constexpr uint16_t TABLE_OFFSET_MINOR = 21;

int16_t clamp_power(int v) { return int16_t(v > POWER_MAX ? POWER_MAX : v < 0 ? 0 : v); }

size_t modal_of(const ieee80211_channel* c)
{
    return athn_is_2ghz(c) ? AR5416_MODAL_2GHZ : AR5416_MODAL_5GHZ;
}

// Offset of the PD ADC table on old ROMs: a signed byte, and a negative one shifts nothing.
int pwr_table_offset(const athn_softc* sc)
{
    if (sc->eep_rev < TABLE_OFFSET_MINOR)
        return 0;
    // The shift is counted from an offset of -5, with two table entries for each unit: -3 gives 2
    // * (-3 + 5) = 4, while -5 gives 0 and anything lower is held at 0. The int8_t cast is needed
    // for the byte to read as negative.
    const int offset = 2 * (int8_t(sc->eep[AR_EEP_PWR_TABLE_OFFSET]) + 5);
    return offset > 0 ? offset : 0;
}

uint32_t chain_offset(const athn_softc* sc, int chain)
{
    // With mask 0x5 the analog swap set in ar5008_hw_init exchanges the register blocks of chains
    // 1 and 2, so chain 2's data goes to 0x1000. Otherwise each chain's block is 0x1000 after the
    // one before.
    if (athn_is_5416_20_or_later(sc) && (sc->rxchainmask == 0x5 || sc->txchainmask == 0x5)) {
        constexpr uint32_t swapped[AR5416_MAX_CHAINS] = {0, 0x2000, 0x1000};
        return swapped[chain];
    }
    return 0x1000 * uint32_t(chain);
}

} // namespace

// Reads a calibration curve at a given power. The powers must ascend and there must be at least
// one point; outside the curve the nearest end is returned. With powers 10, 20, 30 and values 40,
// 60, 80, a power of 25 stops at i = 2 and interpolates to 70.
uint8_t ar5008_get_vpd(uint8_t pwr, const uint8_t* pwrPdg, const uint8_t* vpdPdg, int nicepts)
{
    int i;
    for (i = 0; i < nicepts; i++)
        if (pwrPdg[i] > pwr)
            break;
    if (i == nicepts)
        return vpdPdg[nicepts - 1];
    if (i == 0)
        return vpdPdg[0];
    return uint8_t(athn_interpolate(pwr, pwrPdg[i - 1], vpdPdg[i - 1], pwrPdg[i], vpdPdg[i]));
}

// Builds the power detector table for one channel from the curves of the two piers around it. For
// each gain it finds the boundary, samples and interpolates the curve, then appends a stretch
// below it, the curve and a stretch above it. k runs on across the gains, so their order fixes the
// layout. Powers come in half steps, and boundaries and table entries in whole ones.
void ar5008_get_pdadcs(athn_softc* sc, uint8_t fbin, const athn_pier* lopier, const athn_pier* hipier,
                       int nxpdgains, int nicepts, uint8_t overlap, uint8_t* boundaries, uint8_t* pdadcs)
{
    int minpwr[ATHN_PD_GAINS], maxpwr[ATHN_PD_GAINS];
    if (nxpdgains < 1)
        nxpdgains = 1;
    if (nxpdgains > int(ATHN_PD_GAINS))
        nxpdgains = ATHN_PD_GAINS;
    for (int g = 0; g < nxpdgains; g++) {
        // Only the power range covered by both piers is used, so neither curve is read beyond its
        // calibrated points.
        minpwr[g] = max(lopier->pwr[g][0], hipier->pwr[g][0]);
        maxpwr[g] = min(lopier->pwr[g][nicepts - 1], hipier->pwr[g][nicepts - 1]);
    }
    int k = 0;
    uint8_t vpd[CURVE_POINTS];
    for (int g = 0; g < nxpdgains; g++) {
        // The boundary lies midway between this gain's top and the next one's bottom; dividing by
        // 4 averages them and converts half steps to whole. A top of 40 and a bottom of 36 give
        // 19. The last gain has no neighbour and ends at its own top.
        int b = g < nxpdgains - 1 ? (maxpwr[g] + minpwr[g + 1]) / 4 : maxpwr[g] / 2;
        if (b > BOUNDARY_MAX)
            b = BOUNDARY_MAX;
        if (b < 0)
            b = 0;
        boundaries[g] = uint8_t(b);
        if (g == 0 && sc->mac_ver <= AR_SREV_VERSION_5416_PCIE && sc->mac_rev == 0)
            boundaries[0] = AR5416_REV0_BOUNDARY;
        // s is an index into this gain's curve, and a negative value means that the table starts
        // below it. With the previous boundary at 19, an overlap of 6 and a minimum of 36, s = 19
        // + 1 - 6 - 18 = -4, so four entries are extrapolated first.
        int16_t s;
        if (g == 0)
            s = int16_t(sc->mac_ver < AR_SREV_VERSION_9280 ? 0 : -(minpwr[0] / 2));
        else
            s = int16_t(boundaries[g - 1] + 1 - overlap - minpwr[g] / 2);

        // A curve with its maximum below its minimum keeps one point, with step 1.
        int m = (maxpwr[g] - minpwr[g]) / 2 + 1;
        if (m < 1)
            m = 1;
        if (m > CURVE_POINTS)
            m = CURVE_POINTS;
        for (int j = 0; j < m; j++) {
            // Samples are two half steps apart, one for each table entry. Each pier's curve is
            // read at this power, and the two results are then interpolated by frequency.
            const uint8_t p = uint8_t(minpwr[g] + 2 * j);
            const uint8_t lo = ar5008_get_vpd(p, lopier->pwr[g], lopier->vpd[g], nicepts);
            const uint8_t hi = ar5008_get_vpd(p, hipier->pwr[g], hipier->vpd[g], nicepts);
            vpd[j] = uint8_t(athn_interpolate(fbin, lopier->fbin, lo, hipier->fbin, hi));
        }
        // The slope of the first two samples continues the curve downwards. It is at least 1, so
        // that a flat or falling start still gives distinct entries.
        int step = m >= 2 ? vpd[1] - vpd[0] : 1;
        if (step <= 0)
            step = 1;
        // Entries below the curve stop at 0: with vpd[0] = 10 and a step of 3, s = -4 gives -2 and
        // is stored as 0. The bound on k leaves the last table entry to the fill at the end.
        while (s < 0 && k < int(ATHN_PDADC_SIZE) - 1) {
            const int v = vpd[0] + s * step;
            pdadcs[k++] = uint8_t(v < 0 ? 0 : v);
            s++;
        }
        // Where this gain's stretch ends: its boundary plus the overlap, counted from the curve's
        // start. The measured samples are used up to there or until they run out.
        const int size = boundaries[g] + overlap - minpwr[g] / 2;
        const int top = min(m, size);
        while (s < top && k < int(ATHN_PDADC_SIZE) - 1)
            pdadcs[k++] = vpd[s++];
        // The upper stretch continues with the slope of the last two samples and is held at 255,
        // the largest value a table byte can take.
        step = m >= 2 ? vpd[m - 1] - vpd[m - 2] : 1;
        if (step <= 0)
            step = 1;
        while (s <= size && k < int(ATHN_PDADC_SIZE) - 1) {
            const int v = vpd[m - 1] + (s - top + 1) * step;
            pdadcs[k++] = uint8_t(v > 255 ? 255 : v);
            s++;
        }
    }
    // Gains that are not in use still have boundary fields in the register, and these repeat the
    // last valid one, except on the AR9285, which takes a fixed value.
    for (int g = nxpdgains; g < int(ATHN_PD_GAINS); g++)
        boundaries[g] =
            sc->mac_ver == AR_SREV_VERSION_9285 ? AR9285_MISSING_BOUNDARY : boundaries[nxpdgains - 1];
    // The rest of the table repeats its last entry, so an index past the calibrated range reads
    // the highest value and not stale memory.
    for (; k < int(ATHN_PDADC_SIZE); k++)
        pdadcs[k] = k > 0 ? pdadcs[k - 1] : 0;
}

// Finds the target power records on either side of the channel and interpolates their four powers.
// A record is a frequency byte followed by the powers, in ascending order of frequency, and an
// unused marker ends the list early. A channel below the first or above the last record takes that
// record for both ends.
void ar5008_get_lg_tpow(athn_softc*, const ieee80211_channel* c, uint8_t, const uint8_t* tgt, int nchans,
                        uint8_t tpow[4])
{
    const uint8_t fbin = athn_chan2fbin(c);
    int lo = nchans - 1, hi = nchans - 1;
    for (int i = 0; i < nchans; i++) {
        const uint8_t bin = tgt[AR_TPOW_RECORD * size_t(i)];
        if (bin == AR_BCHAN_UNUSED) {
            lo = hi = i > 0 ? i - 1 : 0;
            break;
        }
        if (bin > fbin) {
            lo = i > 0 ? i - 1 : 0;
            hi = i > 0 ? i : 0;
            break;
        }
    }
    const uint8_t* l = tgt + AR_TPOW_RECORD * size_t(lo);
    const uint8_t* h = tgt + AR_TPOW_RECORD * size_t(hi);
    for (int j = 0; j < 4; j++)
        tpow[j] = uint8_t(athn_interpolate(fbin, l[0], l[1 + j], h[0], h[1 + j]));
}

// Packs the powers six bits each into four registers. Entry 15 sits between 9 and 8 in the third
// register, so the array is not simply in register order. Values are expected to be within 0 to
// 63, since the mask would wrap others.
void ar5008_write_txpower(athn_softc* sc, const int16_t power[ATHN_RATE_POWERS])
{
    const auto p = [power](int i) { return uint32_t(power[i]) & 0x3f; };
    AR_WRITE(sc, AR_PHY_POWER_TX_RATE1, p(3) << 24 | p(2) << 16 | p(1) << 8 | p(0));
    AR_WRITE(sc, AR_PHY_POWER_TX_RATE2, p(7) << 24 | p(6) << 16 | p(5) << 8 | p(4));
    AR_WRITE(sc, AR_PHY_POWER_TX_RATE3, p(10) << 24 | p(9) << 16 | p(15) << 8 | p(8));
    AR_WRITE(sc, AR_PHY_POWER_TX_RATE4, p(14) << 24 | p(13) << 16 | p(12) << 8 | p(11));
    AR_WRITE_BARRIER(sc);
}

// Collects the ROM's gain bits from the highest down, up to collect of them, and programs the
// first fields. Mask 0x6 gives gains 2 and 1, a return of 2, and 1 in the count field, which holds
// the number less one. fields must not exceed 3.
int ar5008_set_pd_gains(athn_softc* sc, uint8_t mask, int collect, int fields)
{
    int gains[ATHN_PD_GAINS] = {}, n = 0;
    for (int bit = 3; bit >= 0 && n < collect; bit--)
        if (mask & (1 << bit))
            gains[n++] = bit;
    // A ROM without any gain bit is read as gain 0 alone, so that the curve has a gain to work on.
    const int count = n > 0 ? n : 1;
    constexpr uint32_t field[3] = {AR_PHY_TPCRG1_PD_GAIN_1, AR_PHY_TPCRG1_PD_GAIN_2, AR_PHY_TPCRG1_PD_GAIN_3};
    uint32_t reg = RW(AR_READ(sc, AR_PHY_TPCRG1), AR_PHY_TPCRG1_NUM_PD_GAIN, uint32_t(count - 1));
    for (int k = 0; k < fields; k++)
        reg = RW(reg, field[k], uint32_t(gains[k]));
    AR_WRITE(sc, AR_PHY_TPCRG1, reg);
    return count;
}

void ar5008_write_pdadc_curve(athn_softc* sc, uint32_t off, bool with_boundaries, uint8_t overlap,
                              const uint8_t* boundaries, const uint8_t* pdadcs)
{
    // The overlap takes the low four bits, and the four boundaries follow, six bits each, from bit
    // 4 up to bit 27. Callers leave this out for chains that have no such register of their own.
    if (with_boundaries)
        AR_WRITE(sc, AR_PHY_TPCRG5 + off,
                 (overlap & 0xfu) | uint32_t(boundaries[0] & 0x3f) << 4 |
                     uint32_t(boundaries[1] & 0x3f) << 10 | uint32_t(boundaries[2] & 0x3f) << 16 |
                     uint32_t(boundaries[3] & 0x3f) << 22);
    // Four table entries go into each register, the lowest index in the low byte, so entry 5 is in
    // bits 8 to 15 of the second register.
    for (uint32_t k = 0; k < ATHN_PDADC_SIZE / 4; k++)
        AR_WRITE(sc, AR_PHY_PDADC_TBL_BASE + off + 4 * k,
                 pdadcs[4 * k] | pdadcs[4 * k + 1] << 8 | pdadcs[4 * k + 2] << 16 |
                     uint32_t(pdadcs[4 * k + 3]) << 24);
}

// Spreads four OFDM and four CCK target powers over the 16 rate entries. The lowest OFDM power
// serves entries 0 to 4 and also 15. A null cck, as on 5 GHz, leaves entries 8 to 14 at 0 before
// the adjustment.
void ar5008_write_rate_powers(athn_softc* sc, const uint8_t ofdm[4], const uint8_t* cck, int adjust)
{
    int power[ATHN_RATE_POWERS] = {};
    for (int i = 0; i <= 4; i++)
        power[i] = ofdm[0];
    power[5] = ofdm[1];
    power[6] = ofdm[2];
    power[7] = ofdm[3];
    power[15] = ofdm[0];
    if (cck != nullptr) {
        power[8] = cck[0];
        power[9] = power[10] = cck[1];
        power[11] = power[12] = cck[2];
        power[13] = power[14] = cck[3];
    }
    int16_t out[ATHN_RATE_POWERS];
    // The limit is applied after the adjustment, so 60 raised by 10 is written as 63, and a
    // negative sum as 0.
    for (unsigned i = 0; i < ATHN_RATE_POWERS; i++)
        out[i] = clamp_power(power[i] + adjust);
    ar5008_write_txpower(sc, out);
}

void ar5008_set_delta_slope(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    // The coefficient is inversely proportional to the channel frequency, which must not be 0. For
    // 2412 MHz it is 1677721600 / 2412 = 695572, and the product 100 << 24 still fits in 32 bits.
    uint32_t coeff = (100u << 24) / c->ic_freq;
    uint32_t exponent, mantissa;
    athn_get_delta_slope(coeff, &exponent, &mantissa);
    AR_WRITE(sc, AR_PHY_TIMING3,
             (AR_READ(sc, AR_PHY_TIMING3) & 0x1fff) | (exponent << 13 & 0x1e000) | mantissa << 17);
    // The short guard interval shortens a symbol from 4.0 to 3.6 us, hence nine tenths of the
    // coefficient: 695572 becomes 626014. Its register places exponent and mantissa differently
    // from the first one, and each write keeps the bits outside its two fields.
    coeff = coeff * 9 / 10;
    athn_get_delta_slope(coeff, &exponent, &mantissa);
    AR_WRITE(sc, AR_PHY_HALFGI,
             (AR_READ(sc, AR_PHY_HALFGI) & 0xfff80000) | (exponent & 0xf) | (mantissa << 4 & 0x7fff0));
    AR_WRITE_BARRIER(sc);
}

// Marks the subcarriers near a spur so that the receiver gives them less weight. bin is the spur's
// signed distance from the channel centre in hundredths of a subcarrier spacing.
void ar5008_set_viterbi_mask(athn_softc* sc, int bin)
{
    const auto near = [](int a, int b, int limit) { return (a > b ? a - b : b - a) < limit; };
    constexpr int pilot_starts[4] = {-6000, -3000, 100, 3100};
    constexpr uint32_t pilot_regs[4][2] = {
        {0x9980, 0x9998}, {0x9984, 0x999c}, {0xa3b0, 0x99d4}, {0xa3b4, 0x99d8}};
    // Each group covers 30 positions, 100 apart, and a bit is set where the spur is less than 100
    // away. For bin 250 the third group, starting at 100, marks 200 and 300, which gives mask 0x6;
    // for bin 300 it marks that position alone.
    for (int i = 0; i < 4; i++) {
        uint32_t mask = 0;
        for (int j = 0; j < 30; j++)
            if (near(pilot_starts[i] + 100 * j, bin, 100))
                mask |= 1u << j;
        AR_WRITE(sc, pilot_regs[i][0], mask);
        AR_WRITE(sc, pilot_regs[i][1], mask);
    }
    uint8_t P[62], M[62];
    // P holds the positions above the centre and M those below, with a tighter limit of 75. Bin
    // 250 sets P[2] and P[3], and bin 300 sets P[3] alone.
    for (int k = 0; k < 62; k++) {
        P[k] = near(100 * k, bin, 75);
        M[k] = near(-100 * k, bin, 75);
    }
    // Sixteen flags at bits 30, 28, ... 0, the first at the top.
    const auto pack = [](const uint8_t(&f)[16]) {
        uint32_t v = 0;
        for (int i = 0; i < 16; i++)
            v |= uint32_t(f[i]) << (30 - 2 * i);
        return v;
    };
    uint8_t f[8][16];
    // The M rows run upwards in index and the P rows downwards. Positions reach exactly 61, the
    // last element of both arrays, at 46 + 15 and at 61 - 0. Four rows have an unused first place,
    // which is kept 0.
    for (int i = 0; i < 16; i++) {
        f[0][i] = M[46 + i];
        f[1][i] = i == 0 ? 0 : M[30 + i];
        f[3][i] = M[i];
        f[4][i] = i == 0 ? 0 : P[16 - i];
        f[5][i] = i == 0 ? 0 : P[31 - i];
        f[6][i] = i == 0 ? 0 : P[46 - i];
        f[7][i] = P[61 - i];
    }
    constexpr uint8_t row2[16] = {16, 16, 18, 18, 20, 20, 22, 22, 24, 24, 25, 26, 27, 28, 29, 30};
    for (int i = 0; i < 16; i++)
        f[2][i] = M[row2[i]];
    constexpr uint32_t regs[8][2] = {{0x9900, 0xa3a0}, {0x9904, 0xa3a4}, {0x9908, 0xa3a8}, {0x990c, 0xa3ac},
                                     {0x9988, 0xa3b8}, {0x998c, 0xa3bc}, {0x9990, 0xa3c0}, {0x9994, 0xa3c4}};
    // Each mask word goes to a pair of registers, and both have to carry the same value.
    for (int r = 0; r < 8; r++) {
        const uint32_t v = pack(f[r]);
        AR_WRITE(sc, regs[r][0], v);
        AR_WRITE(sc, regs[r][1], v);
    }
    AR_WRITE_BARRIER(sc);
}

void ar5008_do_noisefloor_calib(athn_softc* sc)
{
    // Starts the measurement and returns without waiting, so the result has to be collected later.
    AR_SETBITS(sc, AR_PHY_AGC_CONTROL, AR_PHY_AGC_CONTROL_NF);
    AR_WRITE_BARRIER(sc);
}

// Transmit power of the AR5416 layout (AR5416, AR9160, AR9280).
void ar5416_set_txpower(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const uint8_t* eep = sc->eep;
    const uint8_t* modal = eep + modal_of(c);
    const bool is2 = athn_is_2ghz(c);
    const bool olpc = sc->flags & athn_flag::olpc;

    // ROMs with a minor version below 2 do not supply an overlap, so the value now in the chip's
    // register is used.
    uint8_t overlap = sc->eep_rev < 2 ? uint8_t(MS(AR_READ(sc, AR_PHY_TPCRG5), AR_PHY_TPCRG5_PD_GAIN_OVERLAP))
                                      : modal[AR5416_MODAL_PD_GAIN_OVERLAP];
    if (olpc && is2)
        sc->tcomp_ref = eep[AR5416_TCOMP_REF];

    // The returned count is also the number of curves read from the ROM below, so the gains in the
    // register and the curves in the table stay matched.
    const int count = ar5008_set_pd_gains(sc, modal[AR5416_MODAL_XPD_GAIN], ATHN_PD_GAINS, 3);

    for (int i = 0; i < AR5416_MAX_CHAINS; i++) {
        if (!(sc->txchainmask & (1 << i)))
            continue;
        const uint32_t off = chain_offset(sc, i);
        uint8_t boundaries[ATHN_PD_GAINS], pdadcs[ATHN_PDADC_SIZE];
        // Open-loop control gets its table from the AR9280 routine and not from calibration piers,
        // and it also forces a transmit gain. The overlap of 6 replaces the ROM's from here on and
        // is used in the boundary limit and register write.
        if (olpc) {
            uint8_t txgain;
            ar9280_olpc_get_pdadcs(sc, c, i, boundaries, pdadcs, &txgain);
            AR_SETBITS(sc, AR_PHY_TX_PWRCTRL6_0, 3u << 24);
            AR_SETBITS(sc, AR_PHY_TX_PWRCTRL6_1, 3u << 24);
            AR_SETFIELD(sc, AR_PHY_TX_PWRCTRL7, bits(24, 19), txgain & 0x3f);
            overlap = 6;
        } else {
            const uint8_t* bins = eep + (is2 ? AR5416_CAL_FREQ_2GHZ : AR5416_CAL_FREQ_5GHZ);
            const int npiers = is2 ? AR5416_PIERS_2GHZ : AR5416_PIERS_5GHZ;
            const uint8_t* data = eep + (is2 ? AR5416_CAL_DATA_2GHZ + AR5416_CHAIN_2GHZ * size_t(i)
                                             : AR5416_CAL_DATA_5GHZ + AR5416_CHAIN_5GHZ * size_t(i));
            const uint8_t fbin = athn_chan2fbin(c);
            int lo, hi;
            athn_get_pier_ival(fbin, bins, npiers, &lo, &hi);
            athn_pier low = {}, high = {};
            low.fbin = bins[lo];
            high.fbin = bins[hi];
            // A pier's record holds five powers for each of four gains, then five detector values
            // for each. Gain 2 has its powers at byte 10 and its values at byte 20 + 10 = 30. The
            // pointers lead into sc->eep, so nothing is copied.
            for (int g = 0; g < count; g++) {
                low.pwr[g] = data + AR5416_PIER_SIZE * size_t(lo) + 5 * size_t(g);
                low.vpd[g] = data + AR5416_PIER_SIZE * size_t(lo) + 20 + 5 * size_t(g);
                high.pwr[g] = data + AR5416_PIER_SIZE * size_t(hi) + 5 * size_t(g);
                high.vpd[g] = data + AR5416_PIER_SIZE * size_t(hi) + 20 + 5 * size_t(g);
            }
            ar5008_get_pdadcs(sc, fbin, &low, &high, count, ATHN_PD_POINTS, overlap, boundaries, pdadcs);
        }
        if (athn_is_9280_20_or_later(sc)) {
            const int shift = pwr_table_offset(sc);
            // Boundaries move down with the table and are limited to 63 less the overlap, so that
            // boundary plus overlap stays within 63. With a shift of 4 and an overlap of 6, a
            // boundary of 20 becomes 16.
            for (uint8_t& b : boundaries)
                b = uint8_t(min(int(BOUNDARY_MAX) - int(overlap), (b - shift) & 0xff));
            if (shift > 0) {
                // The shift is done in place. Going upwards is what makes this work, since each
                // entry is read from a higher index that has not been overwritten yet; the tail
                // repeats the last entry.
                for (int k = 0; k < int(ATHN_PDADC_SIZE); k++)
                    pdadcs[k] = pdadcs[min(k + shift, int(ATHN_PDADC_SIZE) - 1)];
            }
        }
        // Before the AR5416 2.0 the boundary register is written for chain 0 alone, while the
        // table itself is written for every chain in use.
        ar5008_write_pdadc_curve(sc, off, i == 0 || athn_is_5416_20_or_later(sc), overlap, boundaries,
                                 pdadcs);
    }

    uint8_t t[4], cck[4] = {};
    if (is2) {
        ar5008_get_lg_tpow(sc, c, 1, eep + AR5416_TPOW_CCK, AR5416_TPOW_CCK_N, cck);
        ar5008_get_lg_tpow(sc, c, 2, eep + AR5416_TPOW_2GHZ, AR5416_TPOW_2GHZ_N, t);
    } else {
        ar5008_get_lg_tpow(sc, c, 0, eep + AR5416_TPOW_5GHZ, AR5416_TPOW_5GHZ_N, t);
    }
    // The open-loop CCK offset is taken as 0.
    int adjust = 0;
    // The rate powers are raised to make up for the table's stored offset, which is signed and in
    // units of two power steps: -5 gives +10 and 0 gives no change. Chips before the AR9280 take
    // no adjustment.
    if (sc->mac_ver >= AR_SREV_VERSION_9280)
        adjust = sc->eep_rev >= TABLE_OFFSET_MINOR ? -2 * int8_t(eep[AR_EEP_PWR_TABLE_OFFSET])
                                                   : OLD_ROM_POWER_RAISE;
    ar5008_write_rate_powers(sc, t, is2 ? cck : nullptr, adjust);
    // The reductions for sending on three and on two chains go into adjacent six-bit fields, bits
    // 6 to 11 and 0 to 5.
    AR_WRITE(sc, AR_PHY_TXPWRADJ,
             uint32_t(modal[AR5416_MODAL_PWR_DEC_3CHAIN] & 0x3f) << 6 |
                 (modal[AR5416_MODAL_PWR_DEC_2CHAIN] & 0x3f));
}
