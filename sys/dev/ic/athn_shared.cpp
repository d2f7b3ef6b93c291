// The Atheros chip core's shared pieces: the rate table, the 5 GHz channels, the SerDes and bus set-up,
// and the arithmetic and queue helpers every family uses (delta slope, ROM interpolation, transmit time,
// transmit-queue state and stop, the transmit trigger level).
#include "arch/mips/cpu.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"

// Supplies the data and small routines that the chip families have in common. The rate table is
// indexed by ridx, which athn_txtime uses to turn a frame length into air time. The calibration
// helpers work as a chain: a frequency becomes a one-byte code, the code is placed between two
// calibration piers, and a value is interpolated between them. The rest programs registers
// directly: bus set-up, draining a transmit queue, raising the transmit trigger level and wiring
// the radio-kill pin.
const athn_rate athn_rates[ATHN_RATE_COUNT] = {
    {2, 0x1b, 0, ATHN_PHY_CCK},     {4, 0x1a, 1, ATHN_PHY_CCK},     {11, 0x19, 1, ATHN_PHY_CCK},
    {22, 0x18, 1, ATHN_PHY_CCK},    {12, 0x0b, 4, ATHN_PHY_OFDM},   {18, 0x0f, 4, ATHN_PHY_OFDM},
    {24, 0x0a, 6, ATHN_PHY_OFDM},   {36, 0x0e, 6, ATHN_PHY_OFDM},   {48, 0x09, 8, ATHN_PHY_OFDM},
    {72, 0x0d, 8, ATHN_PHY_OFDM},   {96, 0x08, 8, ATHN_PHY_OFDM},   {108, 0x0c, 8, ATHN_PHY_OFDM},
    {0x80, 0x80, 8, ATHN_PHY_OFDM}, {0x81, 0x81, 8, ATHN_PHY_OFDM}, {0x82, 0x82, 8, ATHN_PHY_OFDM},
    {0x83, 0x83, 8, ATHN_PHY_OFDM}, {0x84, 0x84, 8, ATHN_PHY_OFDM}, {0x85, 0x85, 8, ATHN_PHY_OFDM},
    {0x86, 0x86, 8, ATHN_PHY_OFDM}, {0x87, 0x87, 8, ATHN_PHY_OFDM}, {0x88, 0x88, 8, ATHN_PHY_OFDM},
    {0x89, 0x89, 8, ATHN_PHY_OFDM}, {0x8a, 0x8a, 8, ATHN_PHY_OFDM}, {0x8b, 0x8b, 8, ATHN_PHY_OFDM},
    {0x8c, 0x8c, 8, ATHN_PHY_OFDM}, {0x8d, 0x8d, 8, ATHN_PHY_OFDM}, {0x8e, 0x8e, 8, ATHN_PHY_OFDM},
    {0x8f, 0x8f, 8, ATHN_PHY_OFDM},
};

const uint8_t athn_5ghz_chans[24] = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112,
                                     116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};

namespace {
constexpr int TXQ_POLLS = 40;
constexpr unsigned TXQ_POLL_US = 100;
// Nine words go to the same register one after another, so their order is part of the data and
// must be kept.
constexpr uint32_t nonpcie_regs[] = {AR_PCIE_SERDES, AR_PCIE_SERDES, AR_PCIE_SERDES, AR_PCIE_SERDES,
                                     AR_PCIE_SERDES, AR_PCIE_SERDES, AR_PCIE_SERDES, AR_PCIE_SERDES,
                                     AR_PCIE_SERDES, AR_PCIE_SERDES2};
constexpr uint32_t nonpcie_vals[] = {0x9248fc00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
                                     0x00000000, 0x1aaabe40, 0xbe105554, 0x000e1007, 0x00000000};
static_assert(sizeof nonpcie_regs == sizeof nonpcie_vals);
} // namespace

// The count is written by hand and must follow the arrays; the assertion above only checks that
// the two have equal length.
const athn_serdes ar_nonpcie_serdes = {10, nonpcie_regs, nonpcie_vals};

void athn_write_serdes(athn_softc* sc, const athn_serdes* serdes)
{
    // A table that has not been loaded has nvals 0, and then nothing is written.
    for (uint32_t i = 0; i < serdes->nvals; i++)
        AR_WRITE(sc, serdes->regs[i], serdes->vals[i]);
    AR_WRITE_BARRIER(sc);
}

void athn_config_pcie(athn_softc* sc)
{
    athn_write_serdes(sc, sc->serdes);
    // Gives the SerDes a millisecond to take its new settings before power management is switched
    // on.
    delay(1000);
    AR_SETBITS(sc, AR_PCIE_PM_CTRL, AR_PCIE_PM_CTRL_ENA);
    AR_WRITE(sc, AR_WA, sc->workaround);
    AR_WRITE_BARRIER(sc);
}

void athn_config_nonpcie(athn_softc* sc) { athn_write_serdes(sc, &ar_nonpcie_serdes); }

// Writes coeff as a mantissa and a power of two, from its highest set bit n. For 0x140000, n is
// 20: adding 32 and shifting right by 6 gives mantissa 0x5000, and the exponent is 2. The sum is
// 64 bits wide because rounding a value near 2^32 would overflow. Above n = 22 the exponent is
// negative and is stored modulo 2^32.
void athn_get_delta_slope(uint32_t coeff, uint32_t* exponent, uint32_t* mantissa)
{
    int n;
    for (n = 31; n > 0; n--)
        if (coeff & (1u << n))
            break;
    if (n == 0) {
        *mantissa = coeff >> 18;
        *exponent = 22;
        return;
    }
    // 15 significant bits, rounded to the nearest.
    const uint64_t half = n >= 15 ? uint64_t(1) << (n - 15) : 0;
    *mantissa = n >= 14 ? uint32_t((uint64_t(coeff) + half) >> (n - 14)) : coeff << (14 - n);
    *exponent = uint32_t(22 - n);
}

// Packs a frequency into one byte: 2412 MHz becomes 112 in steps of 1 MHz, and 5180 MHz becomes 76
// in steps of 5 MHz.
uint8_t athn_chan2fbin(const ieee80211_channel* c)
{
    if (athn_is_2ghz(c))
        return uint8_t(c->ic_freq - 2300);
    return uint8_t((c->ic_freq - 4800) / 5);
}

int athn_interpolate(int x, int x1, int y1, int x2, int y2)
{
    // Equal piers are what athn_get_pier_ival returns outside the calibrated range; this also
    // avoids a division by zero.
    if (x2 == x1)
        return y1;
    // Multiplies before dividing to keep precision, and truncates toward zero: x = 15 between (10,
    // 20) and (20, 27) gives 20 + 35 / 10 = 23.
    return y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}

// Needs piers in ascending order, ended by npiers or AR_BCHAN_UNUSED. With piers 112, 137 and 162,
// code 140 gives lo 1 and hi 2; code 100 gives 0 and 0; code 170 gives 2 and 2. A code equal to a
// pier takes that pier as lo.
void athn_get_pier_ival(uint8_t fbin, const uint8_t* pierfreq, int npiers, int* lo, int* hi)
{
    if (npiers <= 0) {
        *lo = *hi = 0;
        return;
    }
    int i;
    for (i = 0; i < npiers; i++)
        if (pierfreq[i] == AR_BCHAN_UNUSED || pierfreq[i] > fbin)
            break;
    *hi = i;
    *lo = *hi - 1;
    if (*lo == -1)
        *lo = *hi = 0;
    if (*hi == npiers || pierfreq[*hi] == AR_BCHAN_UNUSED)
        *hi = *lo;
}

uint16_t athn_txtime(athn_softc* sc, int len, int ridx, unsigned flags)
{
    // Rates are in units of 500 kbit/s. At 108, 1500 bytes make 56 OFDM symbols of 4 us, plus 36
    // us of overhead: 260 us. At 2, a 14-byte frame takes 112 + 10 + 192 = 314 us.
    const int rate = athn_rates[ridx].rate;
    if (athn_rates[ridx].phy == ATHN_PHY_OFDM)
        return uint16_t(((4 * len + rate + 10) / rate + 9) * 4); // preamble, signal field and SIFS
    // The lowest rate, index 0, always uses the long preamble, whatever the flag says.
    const bool shpre = ridx != 0 && (flags & IEEE80211_F_SHPREAMBLE);
    (void)sc;
    return uint16_t((16 * len + rate - 1) / rate + 10 + (shpre ? 96 : 192));
}

bool athn_tx_pending(athn_softc* sc, int qid)
{
    // A queue is busy while it still counts pending frames or while its enable bit is set; either
    // alone is enough.
    return MS(AR_READ(sc, AR_QSTS(qid)), AR_Q_STS_PEND_FR_CNT) != 0 ||
           (AR_READ(sc, AR_Q_TXE) & (1u << qid)) != 0;
}

void athn_stop_tx_dma(athn_softc* sc, int qid)
{
    AR_WRITE(sc, AR_Q_TXD, 1u << qid);
    int ntries;
    // Waits up to 40 times 100 us, about 4 ms, for the queue to finish by itself.
    for (ntries = 0; ntries < TXQ_POLLS; ntries++) {
        if (!athn_tx_pending(sc, qid))
            break;
        delay(TXQ_POLL_US);
    }
    if (ntries == TXQ_POLLS) {
        // Force a quiet period long enough for the queue to drain.
        for (int i = 0; i < 2; i++) {
            const uint32_t tsf = AR_READ(sc, AR_TSF_L32) >> 10;
            AR_WRITE(sc, AR_QUIET2, SM(AR_QUIET2_QUIET_DUR, 10));
            AR_WRITE(sc, AR_QUIET_PERIOD, 100);
            AR_WRITE(sc, AR_NEXT_QUIET_TIMER, tsf);
            AR_SETBITS(sc, AR_TIMER_MODE, AR_QUIET_TIMER_EN);
            // The timer was set from a clock reading in units of 1024 us. If that unit passed
            // meanwhile, the start time is already stale, so it is programmed once more.
            if (AR_READ(sc, AR_TSF_L32) >> 10 == tsf)
                break;
        }
        AR_SETBITS(sc, AR_DIAG_SW, AR_DIAG_FORCE_CH_IDLE_HIGH);
        AR_WRITE_BARRIER(sc);
        delay(200);
        AR_CLRBITS(sc, AR_TIMER_MODE, AR_QUIET_TIMER_EN);
        AR_WRITE_BARRIER(sc);
        for (ntries = 0; ntries < TXQ_POLLS; ntries++) {
            if (!athn_tx_pending(sc, qid))
                break;
            delay(TXQ_POLL_US);
        }
        AR_CLRBITS(sc, AR_DIAG_SW, AR_DIAG_FORCE_CH_IDLE_HIGH);
    }
    // Withdraws the stop request even if the queue never drained; the caller is not told which
    // happened.
    AR_WRITE(sc, AR_Q_TXD, 0);
    AR_WRITE_BARRIER(sc);
}

void athn_inc_tx_trigger_level(athn_softc* sc)
{
    const uint32_t reg = AR_READ(sc, AR_TXCFG);
    const uint32_t ftrig = MS(reg, AR_TXCFG_FTRIG);
    const uint32_t max = sc->mac_ver == AR_SREV_VERSION_9285 || sc->mac_ver == AR_SREV_VERSION_9271 ? 31 : 63;
    // At the ceiling the register is left alone, since one more step would go past the chip's
    // limit.
    if (ftrig == max)
        return;
    AR_WRITE(sc, AR_TXCFG, RW(reg, AR_TXCFG_FTRIG, ftrig + 1));
    AR_WRITE_BARRIER(sc);
}

void athn_rfsilent_setup(athn_softc* sc, const athn_rfsilent_regs& regs)
{
    AR_SETBITS(sc, regs.input_en_val, AR_GPIO_INPUT_EN_VAL_RFSILENT_BB);
    AR_CLRBITS(sc, regs.input_mux2, AR_GPIO_INPUT_MUX2_RFSILENT);
    sc->ops.gpio_config_input(sc, sc->rfsilent_pin);
    AR_SETBITS(sc, regs.phy_test, AR_PHY_TEST_RFSILENT_BB);
    // Only a pin of normal polarity sets the bit; for a reversed one the register is left as it
    // was.
    if (!(sc->flags & athn_flag::rfsilent_reversed))
        AR_SETBITS(sc, regs.intr_pol, 1u << sc->rfsilent_pin);
    AR_WRITE_BARRIER(sc);
}
