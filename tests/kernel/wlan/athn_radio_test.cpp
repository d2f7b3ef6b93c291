// The AR5008 family's radio revision, read back through the register slots of the chip record.
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "kern/alloc/kmem.h"
#include "kernel_test.h"

namespace {

struct radio_register {
    uint32_t answer; // the radio register's top byte, once the eight probes are written
    int probes;
    uint32_t setup;
};
constinit radio_register radio{};

uint32_t read_radio(athn_softc*, uint32_t reg)
{
    return reg == AR_PHY_RADIO_BASE && radio.probes == 8 ? radio.answer : 0;
}

void write_radio(athn_softc*, uint32_t reg, uint32_t value)
{
    radio.probes += reg == AR_PHY_BASE_RF && value == 0x10000;
    if (reg == 0x98d8) // the set-up of the revision read
        radio.setup = value;
}

} // namespace

// The revision comes back bit-reversed nibble by nibble in the register's top byte; a major revision of 0
// is the AR5133's.
KERNEL_TEST(athn_radio_revision_is_decoded_from_the_radio_register)
{
    static constexpr struct {
        uint32_t answer;
        uint8_t revision;
    } cases[] = {
        {0x5a000000, 0xa5}, {0x10000000, 0x80}, {0x8f000000, 0x1f}, {0x0f000000, AR_RAD5133_SREV_MAJOR}};
    auto* chip = static_cast<athn_softc*>(kmem_zalloc(sizeof(athn_softc), KM_SLEEP));
    chip->ops.read = read_radio;
    chip->ops.write = write_radio;
    for (const auto& c : cases) {
        radio = {c.answer, 0, 0};
        CHECK_EQ(ar5416_get_rf_rev(chip), c.revision);
        CHECK_EQ(radio.setup, 0x7058);
    }
    kmem_free(chip, sizeof(athn_softc));
}
