// The AR5416, AR5418 and AR9160: their attach and tables, the synthesizer, the serially programmed analog
// banks, the baseband gain table, the ROM's baseband settings and spur mitigation; and what every AR5008
// chip shares of them: the radio revision, the initial calibration, the AR5416 layout's byte-order swap and
// spur list.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "dev/ic/ar5008reg.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "lib/string.h"

namespace {

// Programs the radio-dependent parts of the older AR5008-family chips: it shifts words into the
// analog banks, turns a channel frequency into a synthesizer word and copies per-band ROM settings
// into the baseband. ar5416_attach fills the ops table and constants in the chip record, then
// hands over to ar5008_attach; the routines in the anonymous namespace are reached through those
// ops or as helpers. Functions outside that namespace can be called from other sources, and
// ar5416_init_calib branches on the MAC version for that reason. The routines share the ROM image
// sc->eep and the scratch array sc->rwbuf, which holds a patched copy of a constant table while it
// is shifted out.
constexpr int CAL_POLLS = 10000;
// With CAL_POLLS this bounds the calibration wait at 10000 * 10 µs = 100 ms of busy waiting, plus
// the register reads.
constexpr unsigned CAL_POLL_US = 10;
// A run of words to AR_PHY_BANK is followed by one write to a control register (AR_PHY_BANK6_CTL
// or AR_PHY_BANK7_CTL). Keep the two together: words for another bank must not come in between.
constexpr uint32_t AR_PHY_BANK = 0x989c, AR_PHY_BANK6_CTL = 0x98d0, AR_PHY_BANK7_CTL = 0x98cc,
                   AR_PHY_SYNTH_5416 = 0x98dc, AR_PHY_BANK0 = 0x98b0, AR_PHY_BANK1 = 0x98e0,
                   AR_PHY_BANK2 = 0x98ec, AR_PHY_BANK3 = 0x98f0, AR_PHY_RF_REV_SETUP = 0x98d8;
// Gain entries are consecutive 32-bit registers, so entry 63 sits at 0x9a00 + 4 * 63 = 0x9afc.
constexpr uint32_t AR_PHY_BB_GAIN_BASE = 0x9a00;
constexpr unsigned BANK6_WORDS = 32, BB_GAIN_WORDS = 64;

// ar5416_serdes, for PCIe parts.
constexpr uint32_t serdes_regs[] = {AR_PCIE_SERDES, AR_PCIE_SERDES, AR_PCIE_SERDES, AR_PCIE_SERDES,
                                    AR_PCIE_SERDES, AR_PCIE_SERDES, AR_PCIE_SERDES, AR_PCIE_SERDES,
                                    AR_PCIE_SERDES, AR_PCIE_SERDES2};
// Paired by index with serdes_regs: nine words go one after another into the same register, then a
// zero into the second one. The order is therefore part of the data.
constexpr uint32_t serdes_vals[] = {0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
                                    0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007, 0x00000000};
// The count must match the length of both arrays, ten entries each.
const athn_serdes ar5416_serdes = {10, serdes_regs, serdes_vals};

// Mirrors the low n bits and drops the bits above them: reverse_bits(6, 3) turns 110 into 011,
// which is 3. The analog banks and the synthesizer take several of their fields in this order.
uint8_t reverse_bits(uint8_t v, int n)
{
    uint8_t r = 0;
    for (int i = 0; i < n; i++)
        if (v & (1 << i))
            r |= uint8_t(1 << (n - 1 - i));
    return r;
}

// Gives a byte offset into sc->eep rather than a pointer, so that it serves both
// ar5008_eep16/ar5008_eep32 and direct indexing.
size_t modal_of(const ieee80211_channel* c)
{
    return athn_is_2ghz(c) ? AR5416_MODAL_2GHZ : AR5416_MODAL_5GHZ;
}

// Register distance of a chain's copy of the per-chain baseband registers, normally 0x1000 per
// chain. Mask 0x5 means chains 0 and 2; if either direction uses it, the offsets of chains 1 and 2
// change places.
uint32_t chain_offset(const athn_softc* sc, int chain)
{
    if (athn_is_5416_20_or_later(sc) && (sc->rxchainmask == 0x5 || sc->txchainmask == 0x5)) {
        constexpr uint32_t swapped[AR5416_MAX_CHAINS] = {0, 0x2000, 0x1000};
        return swapped[chain];
    }
    return 0x1000 * uint32_t(chain);
}

// Shifts the words out in array order. There is no control write here, so the caller has to follow
// with the one for its bank.
void write_bank(athn_softc* sc, const uint32_t* words, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        AR_WRITE(sc, AR_PHY_BANK, words[i]);
}

// Picks the table that ar5416_reset_addac loads later; while sc->addac is null that function
// returns without writing.
void ar5416_setup(athn_softc* sc)
{
    if (sc->mac_ver == AR_SREV_VERSION_9160)
        sc->addac = sc->mac_rev == 1 ? &ar9160_1_1_addac : &ar9160_1_0_addac;
    else
        sc->addac = sc->mac_rev > 1 ? &ar5416_2_2_addac : &ar5416_2_1_addac;
}

void ar5416_init_from_rom(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const uint8_t* m = sc->eep + modal_of(c);
    const size_t modal = modal_of(c);
    AR_WRITE(sc, AR_PHY_SWITCH_COM, ar5008_eep32(sc, modal + AR5416_MODAL_ANT_CTRL_COMMON));
    // The chain's antenna word lies at modal + 4 * i in the ROM, but its registers lie at
    // chain_offset, so a swapped chain still gets its own ROM values.
    for (int i = 0; i < AR5416_MAX_CHAINS; i++) {
        const uint32_t o = chain_offset(sc, i);
        AR_WRITE(sc, AR_PHY_SWITCH_CHAIN_0 + o, ar5008_eep32(sc, modal + 4 * size_t(i)));
        uint32_t reg = AR_READ(sc, AR_PHY_TIMING_CTRL4 + o);
        reg = RW(reg, AR_PHY_TIMING_CTRL4_IQCORR_Q_I, m[AR5416_MODAL_IQ_CAL_I + size_t(i)]);
        reg = RW(reg, AR_PHY_TIMING_CTRL4_IQCORR_Q_Q, m[AR5416_MODAL_IQ_CAL_Q + size_t(i)]);
        AR_WRITE(sc, AR_PHY_TIMING_CTRL4 + o, reg);
        // Chips before AR5416 2.0 get the gain and attenuation settings below for chain 0 alone;
        // the antenna word and IQ correction above are written for all three chains.
        if (i != 0 && !athn_is_5416_20_or_later(sc))
            continue;
        if (sc->eep_rev >= 3) {
            reg = AR_READ(sc, AR_PHY_GAIN_2GHZ + o);
            reg = RW(reg, bits(4, 0), m[AR5416_MODAL_BSW_MARGIN + size_t(i)]);
            reg = RW(reg, bits(13, 10), m[AR5416_MODAL_BSW_ATTEN + size_t(i)]);
            AR_WRITE(sc, AR_PHY_GAIN_2GHZ + o, reg);
        }
        reg = AR_READ(sc, AR_PHY_RXGAIN + o);
        // Images older than revision 3 do not supply this field, so fixed values take its place:
        // 0x17000 is 23 in bits 17..12 and 0x2c000 is 44.
        if (sc->eep_rev >= 3)
            reg = RW(reg, bits(17, 12), m[AR5416_MODAL_TX_RX_ATTEN + size_t(i)]);
        else
            reg = (reg & ~bits(17, 12)) | (athn_is_2ghz(c) ? 0x17000 : 0x2c000);
        AR_WRITE(sc, AR_PHY_RXGAIN + o, reg);
        AR_SETFIELD(sc, AR_PHY_GAIN_2GHZ + o, bits(23, 18), m[AR5416_MODAL_RX_TX_MARGIN + size_t(i)]);
    }
    AR_SETFIELD(sc, AR_PHY_SETTLING, bits(13, 7), m[AR5416_MODAL_SWITCH_SETTLING]);
    AR_SETFIELD(sc, AR_PHY_DESIRED_SZ, bits(15, 0), ar5008_eep16(sc, modal + AR5416_MODAL_ADC_DESIRED_SIZE));
    const uint32_t xlna = m[AR5416_MODAL_TX_END_TO_XLNA_ON], xpa = m[AR5416_MODAL_TX_FRAME_TO_XPA_ON];
    // Each delay fills two byte lanes: ROM bytes 2 and 14 give 0x02020e0e.
    AR_WRITE(sc, AR_PHY_RF_CTL4, xlna << 24 | xlna << 16 | xpa << 8 | xpa);
    AR_SETFIELD(sc, AR_PHY_RF_CTL3, bits(23, 16), m[AR5416_MODAL_TX_END_TO_XPA_OFF]);
    // One ROM threshold serves both the primary and the extension channel register, at different
    // bit positions.
    AR_SETFIELD(sc, AR_PHY_CCA, bits(18, 12), m[AR5416_MODAL_THRESH62]);
    AR_SETFIELD(sc, AR_PHY_EXT_CCA0, bits(22, 16), m[AR5416_MODAL_THRESH62]);
    // Two adjacent ROM bytes are written as one 16-bit field; older images leave the register as
    // the tables set it.
    if (sc->eep_rev >= 2)
        AR_SETFIELD(sc, AR_PHY_RF_CTL2, bits(15, 0),
                    ar5008_eep16(sc, modal + AR5416_MODAL_TX_FRAME_TO_DATA_START));
    AR_WRITE_BARRIER(sc);
}

// Builds the synthesizer word from a channel number s and reference bits r. A frequency off the
// supported raster returns EINVAL before the first register write, so the hardware keeps its
// previous setting.
int ar5416_set_synth(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const unsigned f = c->ic_freq;
    uint32_t s, r;
    if (athn_is_2ghz(c)) {
        // Channels 1 to 13 lie on this raster: 2412 - 2192 = 220, giving s = (440 / 10) << 2 = 176
        // and r = 0. Channel 14 at 2484 fails the test and takes the next one: (520 / 10) << 2 =
        // 208, r = 2.
        if ((f - 2192) % 5 == 0) {
            s = (((2 * f - 4384) / 10) << 2) & 0xff;
            r = 0;
        } else if ((f - 2224) % 5 == 0) {
            s = (((2 * f - 4448) / 10) << 2) & 0xff;
            r = 2;
        } else {
            return EINVAL;
        }
        uint32_t reg = AR_READ(sc, AR_PHY_CCK_TX_CTRL);
        // 2484 MHz is channel 14, used in Japan. The bit persists in the register, so other
        // channels must clear it again.
        reg = f == 2484 ? reg | AR_PHY_CCK_TX_CTRL_JAPAN : reg & ~AR_PHY_CCK_TX_CTRL_JAPAN;
        AR_WRITE(sc, AR_PHY_CCK_TX_CTRL, reg);
        if (sc->mac_ver <= AR_SREV_VERSION_5416_PCIE && ar5416_bank6_vals.nvals == BANK6_WORDS) {
            memcpy(sc->rwbuf, ar5416_bank6_vals.vals, sizeof sc->rwbuf);
            // Below 2412 MHz x is 0, at 2412 and 2417 it is 1, from 2422 up it is 2. The next line
            // places it with its low bit uppermost: x = 1 sets bit 30, x = 2 sets bit 29.
            const uint32_t x = f < 2412 ? 0 : f < 2422 ? 1 : 2;
            sc->rwbuf[22] = 0x0014008f | (x & 1) << 30 | (x >> 1) << 29;
            write_bank(sc, sc->rwbuf, BANK6_WORDS);
            AR_WRITE(sc, AR_PHY_BANK6_CTL, 0x0010000f);
        }
    } else {
        // In each 5 GHz branch s counts 5 MHz steps above 4800: 5180 gives (380 / 20) << 2 = 76,
        // and 5190 gives (390 / 10) << 1 = 78. The coarser rasters are tested first because their
        // multiples also pass the finer tests.
        if (f >= 5120 && f % 20 == 0) {
            s = (((f - 4800) / 20) << 2) & 0xfc;
            r = 8;
        } else if (f % 10 == 0) {
            s = (((f - 4800) / 10) << 1) & 0xfe;
            r = sc->mac_ver <= AR_SREV_VERSION_5416_PCIE ? 8 : 4;
        } else if (f % 5 == 0) {
            s = ((f - 4800) / 5) & 0xff;
            r = 8;
        } else {
            return EINVAL;
        }
    }
    // The channel number goes in bit-reversed: for 2412 MHz, s = 0xb0 becomes 0x0d and the
    // register gets 0x0d21.
    AR_WRITE(sc, AR_PHY_SYNTH_5416, uint32_t(reverse_bits(uint8_t(s), 8)) << 8 | r | 0x21);
    AR_WRITE_BARRIER(sc);
    return 0;
}

// Handles the first listed spur close enough to the channel and then stops, since there is one set
// of spur registers to fill.
void ar5416_spur_mitigate(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    const uint8_t* spurs = sc->ops.get_spur_chans(sc, athn_is_2ghz(c));
    for (unsigned i = 0; i < ATHN_SPUR_ENTRIES; i++) {
        // Entries are four bytes apart and the frequency is the first two, low byte first, which
        // relies on ar5416_swap_rom having normalised a swapped image.
        const uint16_t spur = uint16_t(spurs[AR_SPUR_ENTRY * i] | spurs[AR_SPUR_ENTRY * i + 1] << 8);
        if (spur == ATHN_SPUR_END)
            return;
        // Distance in tenths of a MHz: a spur at 24400 on channel 2437 gives 24400 - 24370 = 30,
        // or 3 MHz. Distances of 9.5 MHz or more are passed over.
        const int d = int(spur) - 10 * int(c->ic_freq);
        if (d <= -95 || d >= 95)
            continue;
        AR_SETBITS(sc, AR_PHY_TIMING_CTRL4, AR_PHY_TIMING_CTRL4_SPUR);
        AR_WRITE(sc, AR_PHY_SPUR_REG, AR_PHY_SPUR_REG_VALUE);
        const int div = athn_is_2ghz(c) ? 440 : 400;
        // For d = 30 on 2 GHz the two fields are 30 * 2048 / 440 = 139 and 30 * 524288 / 100 =
        // 157286. The masks keep a negative d in two's complement within its field.
        AR_WRITE(sc, AR_PHY_TIMING11,
                 AR_PHY_TIMING11_USE_SPUR | (uint32_t(d * 2048 / div) & 0x3ff) << 20 |
                     (uint32_t(d * 524288 / 100) & 0xfffff));
        ar5008_set_viterbi_mask(sc, d * 32);
        return;
    }
}

} // namespace

int ar5416_attach(athn_softc* sc)
{
    sc->eep_base = 256;
    sc->eep_size = 3256;
    sc->gpio_in_shift = 14;
    sc->led_pin = 1;
    sc->workaround = 0x73f;
    sc->ops.setup = ar5416_setup;
    sc->ops.swap_rom = ar5416_swap_rom;
    sc->ops.init_from_rom = ar5416_init_from_rom;
    sc->ops.set_txpower = ar5416_set_txpower;
    sc->ops.set_synth = ar5416_set_synth;
    sc->ops.spur_mitigate = ar5416_spur_mitigate;
    sc->ops.get_spur_chans = ar5416_get_spur_chans;
    sc->ini = sc->mac_ver >= AR_SREV_VERSION_9160 ? &ar9160_ini : &ar5416_ini;
    sc->serdes = &ar5416_serdes;
    // Called last, so that the ops, tables and ROM geometry set above are in place for the shared
    // attach.
    return ar5008_attach(sc);
}

// Handles fields of this layout's two modal headers; the base header is not touched here. Swapping
// twice would undo the result, so call it once per image.
void ar5416_swap_rom(athn_softc* sc)
{
    for (size_t modal : {AR5416_MODAL_5GHZ, AR5416_MODAL_2GHZ}) {
        // Offsets 0, 4 and 8 are the per-chain antenna words, followed by the common one;
        // ar5416_init_from_rom reads them as 32-bit values.
        for (size_t w : {size_t(0), size_t(4), size_t(8), AR5416_MODAL_ANT_CTRL_COMMON})
            ar5008_swap32_at(sc->eep, modal + w);
        for (size_t i = 0; i < ATHN_SPUR_ENTRIES; i++)
            ar5008_swap16_at(sc->eep, modal + AR5416_MODAL_SPUR_CHANS + AR_SPUR_ENTRY * i);
    }
}

const uint8_t* ar5416_get_spur_chans(athn_softc* sc, bool is2ghz)
{
    return sc->eep + (is2ghz ? AR5416_MODAL_2GHZ : AR5416_MODAL_5GHZ) + AR5416_MODAL_SPUR_CHANS;
}

// Reloads the analog banks for the band of c. Bank 6 alone takes board values from the ROM; the
// other banks get constants.
void ar5416_rf_reset(athn_softc* sc, ieee80211_channel* c)
{
    const bool is2 = athn_is_2ghz(c);
    AR_WRITE(sc, AR_PHY_BANK0, 0x1e5795e5);
    AR_WRITE(sc, AR_PHY_BANK1, 0x02008020);
    AR_WRITE(sc, AR_PHY_BANK0, 0x02108421);
    AR_WRITE(sc, AR_PHY_BANK2, 8);
    AR_WRITE(sc, AR_PHY_BANK0, 0x0e73ff17);
    AR_WRITE(sc, AR_PHY_BANK1, 0x420);
    AR_WRITE(sc, AR_PHY_BANK3, is2 ? 0x01c00018 : 0x01400018);

    const athn_addac& table =
        sc->mac_ver < AR_SREV_VERSION_9160 ? ar5416_bank6tpc_vals : ar9160_bank6tpc_vals;
    if (table.nvals == BANK6_WORDS) {
        // The constant table is copied first, so that the ROM's values are patched into sc->rwbuf
        // and the next channel starts from unmodified words.
        memcpy(sc->rwbuf, table.vals, sizeof sc->rwbuf);
        if (sc->eep_rev > 1) {
            const uint8_t* m = sc->eep + modal_of(c);
            const uint8_t ob = m[AR5416_MODAL_OB], db = m[AR5416_MODAL_DB];
            if (is2) {
                // The three-bit values are stored reversed, so a ROM value of 3 (011) goes in as 6
                // (110).
                sc->rwbuf[24] = RW(sc->rwbuf[24], bits(3, 1), reverse_bits(db & 7, 3));
                sc->rwbuf[24] = RW(sc->rwbuf[24], bits(6, 4), reverse_bits(ob & 7, 3));
            } else {
                // On 5 GHz the same two values sit elsewhere and straddle a word boundary, highest
                // bit first: db takes bit 7 of word 24 and bits 0 and 1 of word 25, ob takes bits
                // 2 to 4 of word 25.
                sc->rwbuf[24] = RW(sc->rwbuf[24], bits(7, 7), (db >> 2) & 1);
                sc->rwbuf[25] = RW(sc->rwbuf[25], bits(0, 0), (db >> 1) & 1);
                sc->rwbuf[25] = RW(sc->rwbuf[25], bits(1, 1), db & 1);
                sc->rwbuf[25] = RW(sc->rwbuf[25], bits(2, 2), (ob >> 2) & 1);
                sc->rwbuf[25] = RW(sc->rwbuf[25], bits(3, 3), (ob >> 1) & 1);
                sc->rwbuf[25] = RW(sc->rwbuf[25], bits(4, 4), ob & 1);
            }
        }
        write_bank(sc, sc->rwbuf, BANK6_WORDS);
    }
    AR_WRITE(sc, AR_PHY_BANK6_CTL, is2 ? 0x0010000f : 0x0000000f);
    AR_WRITE(sc, AR_PHY_BANK, 0x500);
    AR_WRITE(sc, AR_PHY_BANK, 0x800);
    AR_WRITE(sc, AR_PHY_BANK7_CTL, 0xe);
}

void ar5416_reset_bb_gain(athn_softc* sc, ieee80211_channel* c)
{
    const athn_addac& table = athn_is_2ghz(c) ? ar5416_bb_rfgain_vals_2g : ar5416_bb_rfgain_vals_5g;
    // The second bound keeps a longer table from running past the 64 gain registers.
    for (uint32_t k = 0; k < table.nvals && k < BB_GAIN_WORDS; k++)
        AR_WRITE(sc, AR_PHY_BB_GAIN_BASE + 4 * k, table.vals[k]);
}

void ar5416_reset_addac(athn_softc* sc, ieee80211_channel* c)
{
    const athn_addac* addac = sc->addac;
    if (addac == nullptr || addac->nvals == 0)
        return;
    // Just this chip with ROM revision 7 or later takes a bias level from the image; the length
    // test keeps the copy to 32 words. Otherwise the table is loaded as it stands.
    if (sc->mac_ver == AR_SREV_VERSION_9160 && sc->eep_rev >= 7 && addac->nvals <= 32) {
        memcpy(sc->rwbuf, addac->vals, sizeof(uint32_t) * addac->nvals);
        const size_t modal = modal_of(c);
        const uint8_t lvl = sc->eep[modal + AR5416_MODAL_XPA_BIAS_LVL];
        uint32_t b;
        // 0xff marks that the ROM has no single level for the band; the level then comes from the
        // top two bits of one of three 16-bit words.
        if (lvl != 0xff) {
            b = lvl & 3;
        } else {
            const uint8_t fbin = athn_chan2fbin(c);
            const auto word = [sc, modal](int k) {
                return ar5008_eep16(sc, modal + AR5416_MODAL_XPA_BIAS_FREQ + 2 * size_t(k));
            };
            b = word(0) >> 14;
            for (int k = 1; k < 3; k++)
                if (word(k) != 0 && (word(k) & 0xff) >= fbin)
                    b = word(k) >> 14;
        }
        // The two-bit level lands in bits 3 and 4 of word 7 on 2 GHz, but in bits 6 and 7 of word
        // 6 on 5 GHz.
        if (athn_is_2ghz(c)) {
            sc->rwbuf[7] = RW(sc->rwbuf[7], bits(3, 3), b & 1);
            sc->rwbuf[7] = RW(sc->rwbuf[7], bits(4, 4), (b >> 1) & 1);
        } else {
            sc->rwbuf[6] = RW(sc->rwbuf[6], bits(6, 6), b & 1);
            sc->rwbuf[6] = RW(sc->rwbuf[6], bits(7, 7), (b >> 1) & 1);
        }
        write_bank(sc, sc->rwbuf, addac->nvals);
    } else {
        write_bank(sc, addac->vals, addac->nvals);
    }
    AR_WRITE(sc, AR_PHY_BANK7_CTL, 0);
}

// Starts the calibration by setting a bit that the chip clears when done, and returns ETIMEDOUT if
// it stays set.
int ar5416_init_calib(athn_softc* sc, ieee80211_channel*, ieee80211_channel*)
{
    if (sc->mac_ver >= AR_SREV_VERSION_9280) {
        AR_CLRBITS(sc, AR_PHY_ADC_CTL, AR_PHY_ADC_CTL_OFF_PWDADC);
        AR_SETBITS(sc, AR_PHY_AGC_CONTROL, AR_PHY_AGC_CONTROL_FLTR_CAL);
    }
    AR_SETBITS(sc, AR_PHY_AGC_CONTROL, AR_PHY_AGC_CONTROL_CAL);
    for (int ntries = 0; ntries < CAL_POLLS; ntries++) {
        if (!(AR_READ(sc, AR_PHY_AGC_CONTROL) & AR_PHY_AGC_CONTROL_CAL)) {
            // Undoes the two settings made before the start, which are needed just while the
            // calibration runs.
            if (sc->mac_ver >= AR_SREV_VERSION_9280) {
                AR_SETBITS(sc, AR_PHY_ADC_CTL, AR_PHY_ADC_CTL_OFF_PWDADC);
                AR_CLRBITS(sc, AR_PHY_AGC_CONTROL, AR_PHY_AGC_CONTROL_FLTR_CAL);
            }
            return 0;
        }
        delay(CAL_POLL_US);
    }
    return ETIMEDOUT;
}

uint8_t ar5416_get_rf_rev(athn_softc* sc)
{
    AR_WRITE(sc, AR_PHY_TEST, AR_PHY_TEST_VALUE);
    AR_WRITE(sc, AR_PHY_RF_REV_SETUP, 0x7058);
    // The same word is written eight times on purpose: the repeated writes bring the revision out,
    // so they must not be folded into one.
    for (int i = 0; i < 8; i++)
        AR_WRITE(sc, AR_PHY_BASE_RF, 0x10000);
    const uint8_t top = uint8_t(AR_READ(sc, AR_PHY_RADIO_BASE) >> 24);
    // Each nibble is mirrored in place: a top byte of 0x31 becomes 0xc8.
    const uint8_t rev = uint8_t(reverse_bits(top >> 4, 4) << 4 | reverse_bits(top & 0xf, 4));
    // A zero upper nibble names no radio family, so the AR5133 major revision is reported instead.
    return (rev & 0xf0) == 0 ? AR_RAD5133_SREV_MAJOR : rev;
}
