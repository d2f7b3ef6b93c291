// The Atheros chip code's radio programming, through the register slots of a chip record whose registers
// the test answers: the AR5008 family's reading of the radio revision and the AR9280's synthesizer words.
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "kern/alloc/kmem.h"
#include "kernel_test.h"
#include "net80211/wlan.h"

namespace {

constexpr uint32_t RF_REV_SETUP = 0x98d8; // the set-up of the revision read

struct register_file {
    uint32_t radio;      // the radio register's top byte, once the eight probes are written
    int probes;          // writes of the probe word to the first radio register
    uint32_t setup;      // the last word written to the revision read's set-up
    uint32_t synth;      // the last word written to the synthesizer control
    uint32_t synth_frac; // the last word written to the fractional synthesizer control
};
constinit register_file chip_regs{};

uint32_t read_register(athn_softc*, uint32_t reg)
{
    return reg == AR_PHY_RADIO_BASE && chip_regs.probes == 8 ? chip_regs.radio : 0;
}

void write_register(athn_softc*, uint32_t reg, uint32_t value)
{
    chip_regs.probes += reg == AR_PHY_BASE_RF && value == 0x10000;
    if (reg == RF_REV_SETUP)
        chip_regs.setup = value;
    else if (reg == AR_PHY_SYNTH_CONTROL)
        chip_regs.synth = value;
    else if (reg == AR9280_PHY_SYNTH_FRAC)
        chip_regs.synth_frac = value;
}

int no_barrier(athn_softc*) { return 0; }

athn_softc* new_chip(uint16_t mac_ver)
{
    auto* sc = static_cast<athn_softc*>(kmem_zalloc(sizeof(athn_softc), KM_SLEEP));
    sc->mac_ver = mac_ver;
    sc->eep_rev = 14;
    sc->ops.read = read_register;
    sc->ops.write = write_register;
    sc->ops.write_barrier = no_barrier;
    return sc;
}

} // namespace

// The revision comes back bit-reversed nibble by nibble in the register's top byte; a major revision of 0
// is the AR5133's.
KERNEL_TEST(athn_radio_revision_is_decoded_from_the_radio_register)
{
    static constexpr struct {
        uint32_t radio;
        uint8_t revision;
    } cases[] = {
        {0x5a000000, 0xa5}, {0x10000000, 0x80}, {0x8f000000, 0x1f}, {0x0f000000, AR_RAD5133_SREV_MAJOR}};
    athn_softc* sc = new_chip(AR_SREV_VERSION_9280);
    for (const auto& c : cases) {
        chip_regs = {c.radio, 0, 0, 0, 0};
        const uint8_t revision = ar5416_get_rf_rev(sc);
        CHECK_EQ(revision, c.revision);
        CHECK_EQ(chip_regs.setup, 0x7058);
    }
    kmem_free(sc, sizeof(athn_softc));
}

// In integer mode a 5 GHz frequency that is a multiple of 20 MHz gives d = f * 3 / 60 with the 20-MHz bits,
// one of 10 MHz d = f * 6 / 60 with the 10-MHz bits, d's low nine bits at 17 and the rest above; any other
// frequency takes the fractional form and sets the fractional control's bit 27.
KERNEL_TEST(athn_ar9280_synthesizer_takes_the_integer_and_fractional_forms)
{
    static constexpr struct {
        uint16_t mhz;
        uint32_t synth;
        uint32_t synth_frac;
    } cases[] = {{5180, 0x0e060000, 0},           // d = 259: 259 << 17, the 20-MHz bits 0x0c000000
                 {5190, 0x080e0400, 0},           // d = 519: 7 << 17, 512 << 1, the 10-MHz bits 0x08000000
                 {5185, 0x10acd555, 0x08000000}}; // 5185 * 32768 / 15, the fractional bit 0x10000000
    athn_softc* sc = new_chip(AR_SREV_VERSION_9280);
    for (const auto& c : cases) {
        chip_regs = {};
        ieee80211_channel channel{};
        channel.ic_freq = c.mhz;
        channel.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM;
        CHECK_EQ(ar9280_set_synth(sc, &channel, nullptr), 0);
        CHECK_EQ(chip_regs.synth, c.synth);
        CHECK_EQ(chip_regs.synth_frac, c.synth_frac);
    }
    kmem_free(sc, sizeof(athn_softc));
}
