// The AR5008 family (AR5416, AR5418, AR9160, and through shared routines AR9280, AR9285, AR9271 and
// AR9287): the family attach that reads and checks the ROM, the GPIO lines and radio-kill switch, the
// baseband and radio-bus operations, and the table writes of every hardware reset.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "dev/ic/ar5008reg.h"
#include "dev/ic/athn_dma.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

// Together with EEP_POLL_US this bounds one ROM word read at 1000 polls of 10 us, about 10 ms, and
// the whole image takes eep_size / 2 such reads.
constexpr int EEP_POLLS = 1000;
constexpr unsigned EEP_POLL_US = 10;
// The radio bus gets a longer limit than the ROM: 10000 polls of 10 us, about 100 ms, before
// ar5008_rf_bus_request gives up.
constexpr int RFBUS_POLLS = 10000;
constexpr unsigned RFBUS_POLL_US = 10;
constexpr unsigned ANALOG_SETTLE_US = 100;
constexpr unsigned ROW_GROUP = 32;

int ar5008_gpio_read(athn_softc* sc, int pin);
void ar5008_gpio_write(athn_softc* sc, int pin, int set);
void ar5008_gpio_config_input(athn_softc* sc, int pin);
void ar5008_gpio_config_output(athn_softc* sc, int pin, int type);
void ar5008_rfsilent_init(athn_softc* sc);
void ar5008_set_rf_mode(athn_softc* sc, ieee80211_channel* c);
int ar5008_rf_bus_request(athn_softc* sc);
void ar5008_rf_bus_release(athn_softc* sc);
void ar5008_set_phy(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar5008_enable_antenna_diversity(athn_softc* sc);
void ar5008_init_baseband(athn_softc* sc);
void ar5008_disable_phy(athn_softc* sc);
void ar5008_set_rxchains(athn_softc* sc);
void ar5008_hw_init(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);

// The GPIO routines branch on this. A USB part other than the AR9271 reaches its pins through the
// host chip's registers, where the level and the direction bit have the opposite sense to the
// MAC's.
bool on_usb_bridge(const athn_softc* sc)
{
    return (sc->flags & athn_flag::usb) && sc->mac_ver != AR_SREV_VERSION_9271;
}

uint16_t swap16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

// Exchanges the two bytes in place without forming a 16-bit pointer, so the offset may be odd.
// Applying it twice restores the old order.
void swap_word_at(uint8_t* eep, size_t offset)
{
    const uint8_t b = eep[offset];
    eep[offset] = eep[offset + 1];
    eep[offset + 1] = b;
}

// Word 0 holds the magic number, whose byte order tells how the rest of the ROM is to be read. The
// image itself starts at eep_base and is copied to sc->eep, which stays allocated as the source
// for the later power and channel code. sc->ops.swap_rom must be set before this runs, because a
// swapped image calls it.
int ar5008_read_rom(athn_softc* sc)
{
    uint16_t magic;
    if (const int error = ar5008_read_eep_word(sc, 0, &magic)) {
        aprint_error_dev(sc->sc_dev, "could not read ROM\n");
        return error;
    }
    bool swapped;
    if (magic == AR_EEPROM_MAGIC)
        swapped = false;
    else if (magic == swap16(AR_EEPROM_MAGIC))
        swapped = true;
    else {
        aprint_error_dev(sc->sc_dev, "could not read ROM\n");
        return EIO;
    }
    // The allocation may sleep, so attach has to run in a context that permits it. Nothing is
    // allocated before the magic number has been recognised.
    sc->eep = static_cast<uint8_t*>(kmem_zalloc(sc->eep_size, KM_SLEEP));
    uint16_t sum = 0;
    for (uint32_t i = 0; i < sc->eep_size / 2; i++) {
        uint16_t val;
        if (const int error = ar5008_read_eep_word(sc, sc->eep_base + i, &val)) {
            aprint_error_dev(sc->sc_dev, "could not read ROM\n");
            return error;
        }
        if (swapped)
            val = swap16(val);
        // Each word is stored low byte first whatever the CPU's own order, which is the order
        // ar5008_eep16 and ar5008_eep32 assemble. A word 0x1234 becomes the bytes 0x34, 0x12.
        sc->eep[2 * i] = uint8_t(val);
        sc->eep[2 * i + 1] = uint8_t(val >> 8);
        sum ^= val;
    }
    // The XOR of all 16-bit words, the stored checksum among them, must come to 0xffff. Swapping
    // the bytes of every word cannot change that verdict, since 0xffff reads the same both ways.
    if (sum != 0xffff) {
        aprint_error_dev(sc->sc_dev, "bad ROM checksum 0x%04x\n", sum);
        aprint_error_dev(sc->sc_dev, "could not read ROM\n");
        return EIO;
    }
    // swap16 above put single bytes in their places but left the 16-bit fields reversed for
    // ar5008_eep16. The common header fields are turned here, and swap_rom turns those whose
    // position depends on the chip's ROM layout. A field missed by both would be read with its
    // halves exchanged.
    if (swapped) {
        // The image is back in byte order, and its multi-byte fields are big-endian.
        for (size_t off : {AR_EEP_LENGTH, AR_EEP_VERSION, AR_EEP_REGDMN0, AR_EEP_REGDMN1, AR_EEP_RFSILENT,
                           AR_EEP_BLUETOOTH, AR_EEP_DEVICECAP})
            swap_word_at(sc->eep, off);
        sc->ops.swap_rom(sc);
    }
    return 0;
}

} // namespace

// Built from single bytes, so it works at any alignment and on either CPU byte order. The caller
// keeps offset + 1 inside the image; there is no bounds check.
uint16_t ar5008_eep16(const athn_softc* sc, size_t offset)
{
    return uint16_t(sc->eep[offset] | sc->eep[offset + 1] << 8);
}
uint32_t ar5008_eep32(const athn_softc* sc, size_t offset)
{
    // The top byte is widened to uint32_t before the shift, since shifting a promoted int by 24
    // could reach its sign bit.
    return sc->eep[offset] | sc->eep[offset + 1] << 8 | sc->eep[offset + 2] << 16 |
           uint32_t(sc->eep[offset + 3]) << 24;
}

// Exchanges bytes 0 and 3, then 1 and 2, so 11 22 33 44 becomes 44 33 22 11.
void ar5008_swap32_at(uint8_t* eep, size_t offset)
{
    for (size_t k = 0; k < 2; k++) {
        const uint8_t b = eep[offset + k];
        eep[offset + k] = eep[offset + 3 - k];
        eep[offset + 3 - k] = b;
    }
}

void ar5008_swap16_at(uint8_t* eep, size_t offset) { swap_word_at(eep, offset); }

// Both families read a pending interrupt from the same registers, through the DMA core.
constexpr auto ar5008_intr_status = athn_dma_intr_status;

// Fills in the family's operations, then the bus setup, the ROM, and the fields derived from the
// ROM. It does not set ops.setup or ops.swap_rom, so the caller has to provide both beforehand. An
// error return comes before setup has run, and the device is then not usable.
int ar5008_attach(athn_softc* sc)
{
    athn_ops* ops = &sc->ops;
    ops->gpio_read = ar5008_gpio_read;
    ops->gpio_write = ar5008_gpio_write;
    ops->gpio_config_input = ar5008_gpio_config_input;
    ops->gpio_config_output = ar5008_gpio_config_output;
    ops->rfsilent_init = ar5008_rfsilent_init;
    ops->dma_alloc = ar5008_dma_alloc;
    ops->dma_free = ar5008_dma_free;
    ops->rx_enable = ar5008_rx_enable;
    ops->intr_status = ar5008_intr_status;
    ops->intr = ar5008_intr;
    ops->tx = ar5008_tx;
    ops->set_rf_mode = ar5008_set_rf_mode;
    ops->rf_bus_request = ar5008_rf_bus_request;
    ops->rf_bus_release = ar5008_rf_bus_release;
    ops->set_phy = ar5008_set_phy;
    ops->set_delta_slope = ar5008_set_delta_slope;
    ops->enable_antenna_diversity = ar5008_enable_antenna_diversity;
    ops->init_baseband = ar5008_init_baseband;
    ops->disable_phy = ar5008_disable_phy;
    ops->set_rxchains = ar5008_set_rxchains;
    ops->noisefloor_calib = ar5008_do_noisefloor_calib;
    ops->hw_init = ar5008_hw_init;
    sc->obs_off = AR_OBS;
    sc->gpio_input_en_off = AR_GPIO_INPUT_EN_VAL;

    // The bus is configured ahead of the first ROM access, which goes through the same registers.
    if (sc->flags & athn_flag::pcie)
        athn_config_pcie(sc);
    else
        athn_config_nonpcie(sc);

    if (const int error = ar5008_read_rom(sc))
        return error;

    sc->rf_rev = ar5416_get_rf_rev(sc);

    // The major number is the top four bits, so a version word 0xe015 has major 14. The minor
    // number is kept in eep_rev, where the power code uses it to tell which fields the ROM has. A
    // minor of 0 is refused.
    const uint16_t version = ar5008_eep16(sc, AR_EEP_VERSION);
    sc->eep_rev = version & AR_EEP_VER_MINOR_MASK;
    const unsigned major = version >> 12;
    if (major != AR_EEP_VER || sc->eep_rev == 0) {
        aprint_error_dev(sc->sc_dev, "unsupported ROM version %d.%d\n", major, sc->eep_rev);
        return EINVAL;
    }
    const uint8_t opcap = sc->eep[AR_EEP_OPCAPFLAGS];
    if (opcap & AR_OPFLAGS_11A)
        sc->flags |= athn_flag::band_5ghz;
    if (opcap & AR_OPFLAGS_11G)
        sc->flags |= athn_flag::band_2ghz;
    memcpy(sc->sc_ic.ic_myaddr, sc->eep + AR_EEP_MACADDR, WLAN_ADDR_LEN);

    // The switch's pin and polarity are recorded here without touching the pin; ops.rfsilent_init
    // sets up the hardware afterwards.
    const uint16_t rfsilent = ar5008_eep16(sc, AR_EEP_RFSILENT);
    if (rfsilent & AR_EEP_RFSILENT_ENABLED) {
        sc->flags |= athn_flag::rfsilent;
        sc->rfsilent_pin = int(MS(rfsilent, AR_EEP_RFSILENT_GPIO_SEL));
        if (rfsilent & AR_EEP_RFSILENT_POLARITY)
            sc->flags |= athn_flag::rfsilent_reversed;
    }
    // The ROM stores the key cache size as a power of two: 7 gives 1 << 7 = 128 entries. Zero
    // means that no size was given, and the full AR_KEYTABLE_SIZE is used.
    const unsigned kc = MS(ar5008_eep16(sc, AR_EEP_DEVICECAP), AR_EEP_DEVCAP_KC_ENTRIES);
    sc->kc_entries = kc != 0 ? 1u << kc : AR_KEYTABLE_SIZE;

    sc->txchainmask = sc->eep[AR_EEP_TXMASK];
    // On this chip without 5 GHz support, GPIO 0 decides the receive chains in place of the ROM's
    // mask: high gives chains 0 and 2 (0x5), low gives all three (0x7). The read applies
    // sc->gpio_in_shift, which must be right by now.
    if (sc->mac_ver == AR_SREV_VERSION_5416_PCIE && !(opcap & AR_OPFLAGS_11A))
        sc->rxchainmask = ar5008_gpio_read(sc, 0) ? 0x5 : 0x7;
    else
        sc->rxchainmask = sc->eep[AR_EEP_RXMASK];

    // Runs last, so the chip's own setup sees the finished ROM fields, flags and chain masks and
    // can replace defaults assigned above.
    ops->setup(sc);
    return 0;
}

// Reading the word's mapped address starts the access, and the value of that read is discarded;
// the data arrives in the status register. A busy and a protected status are both polled again
// until the limit. *val is written on each return path and is 0xffff on timeout.
int ar5008_read_eep_word(athn_softc* sc, uint32_t addr, uint16_t* val)
{
    (void)AR_READ(sc, AR_EEPROM_OFFSET(addr));
    for (int ntries = 0; ntries < EEP_POLLS; ntries++) {
        const uint32_t reg = AR_READ(sc, AR_EEPROM_STATUS_DATA);
        if (!(reg & (AR_EEPROM_STATUS_DATA_BUSY | AR_EEPROM_STATUS_DATA_PROT_ACCESS))) {
            *val = uint16_t(MS(reg, AR_EEPROM_STATUS_DATA_VAL));
            return 0;
        }
        delay(EEP_POLL_US);
    }
    *val = 0xffff;
    return ETIMEDOUT;
}

namespace {

// GPIO. The AR7010 host chip of the USB adapters has GPIO of its own; the AR9271 uses the MAC's.

int ar5008_gpio_read(athn_softc* sc, int pin)
{
    // The bridge's input is inverted, so a low pin reads as 1 here and callers see one meaning of
    // the result on every chip.
    if (on_usb_bridge(sc))
        return !((AR_READ(sc, AR7010_GPIO_IN) >> pin) & 1);
    // Input levels sit gpio_in_shift bits above the output bits in the same register, which is why
    // the write routine uses the bare pin number and this one does not.
    return (AR_READ(sc, AR_GPIO_IN_OUT) >> (pin + sc->gpio_in_shift)) & 1;
}

// set is a logical state and not a voltage: on the USB bridge and on the AR9271 it clears the
// output bit, elsewhere it raises it. Callers that drive a LED or a switch therefore need no chip
// test.
void ar5008_gpio_write(athn_softc* sc, int pin, int set)
{
    const uint32_t bit = 1u << pin;
    if (on_usb_bridge(sc)) {
        if (set)
            AR_CLRBITS(sc, AR7010_GPIO_OUT, bit);
        else
            AR_SETBITS(sc, AR7010_GPIO_OUT, bit);
    } else if (sc->mac_ver == AR_SREV_VERSION_9271) {
        if (set)
            AR_CLRBITS(sc, AR_GPIO_IN_OUT, bit);
        else
            AR_SETBITS(sc, AR_GPIO_IN_OUT, bit);
    } else {
        if (set)
            AR_SETBITS(sc, AR_GPIO_IN_OUT, bit);
        else
            AR_CLRBITS(sc, AR_GPIO_IN_OUT, bit);
    }
    AR_WRITE_BARRIER(sc);
}

void ar5008_gpio_config_input(athn_softc* sc, int pin)
{
    // The bridge has one direction bit for each pin, and 1 means input. The MAC has two bits for
    // each pin, and 00 means input: pin 3 clears 3 << 6 = 0xc0.
    if (on_usb_bridge(sc))
        AR_SETBITS(sc, AR7010_GPIO_OE, 1u << pin);
    else
        AR_CLRBITS(sc, AR_GPIO_OE_OUT, 3u << (2 * pin));
    AR_WRITE_BARRIER(sc);
}

void ar5008_gpio_config_output(athn_softc* sc, int pin, int type)
{
    // type has no effect on the bridge, which has no multiplexer to program here; the pin is just
    // switched to output.
    if (on_usb_bridge(sc)) {
        AR_CLRBITS(sc, AR7010_GPIO_OE, 1u << pin);
        AR_WRITE_BARRIER(sc);
        return;
    }
    // Each multiplexer register holds six 5-bit fields. Pin 8 falls in the second register (8 / 6
    // = 1) at shift 5 * (8 % 6) = 10.
    const uint32_t mux = AR_GPIO_OUTPUT_MUX1 + 4 * uint32_t(pin / 6);
    const unsigned shift = 5 * unsigned(pin % 6);
    uint32_t reg = AR_READ(sc, mux);
    // On chips up to revision 0 of the AR9280, bits 4 to 8 of the value read back are moved up to
    // bits 5 to 9, where pin 1's field is written: 0x1f0 becomes 0x3e0. Without this the
    // read-modify-write would disturb a neighbouring pin's signal.
    if (pin <= 5 && sc->mac_ver <= AR_SREV_VERSION_9280 &&
        !(sc->mac_ver == AR_SREV_VERSION_9280 && sc->mac_rev != 0))
        reg = (reg & ~0x1f0u) | ((reg << 1) & 0x3e0);
    reg = (reg & ~(0x1fu << shift)) | (uint32_t(type) & 0x1f) << shift;
    AR_WRITE(sc, mux, reg);
    // The output driver is enabled after the signal has been selected, so the pin does not briefly
    // carry the previous one.
    AR_SETBITS(sc, AR_GPIO_OE_OUT, 3u << (2 * pin));
    AR_WRITE_BARRIER(sc);
}

void ar5008_rfsilent_init(athn_softc* sc)
{
    athn_rfsilent_setup(sc, {AR_GPIO_INPUT_EN_VAL, AR_GPIO_INPUT_MUX2, AR_PHY_TEST, AR_GPIO_INTR_POL});
}

// Baseband

void ar5008_set_rf_mode(athn_softc* sc, ieee80211_channel* c)
{
    uint32_t reg;
    // Chips before the AR9280 need the OFDM and CCK bit on 2 GHz, later ones do not. The fast PLL
    // clock changes the mode on 5 GHz alone, and a plain 5 GHz channel gets 0 on both generations.
    if (sc->mac_ver < AR_SREV_VERSION_9280)
        reg = athn_is_2ghz(c) ? AR_PHY_MODE_DYNAMIC | AR_PHY_MODE_OFDM_CCK : 0;
    else if (athn_is_5ghz(c) && (sc->flags & athn_flag::fast_pll_clock))
        reg = AR_PHY_MODE_DYNAMIC | AR_PHY_MODE_DYN_CCK_DISABLE;
    else
        reg = athn_is_2ghz(c) ? AR_PHY_MODE_DYNAMIC : 0;
    AR_WRITE(sc, AR_PHY_MODE, reg);
    AR_WRITE_BARRIER(sc);
}

// Turns the chip's programmed receive delay into microseconds and adds a margin of 100. The count
// is scaled differently in 11b mode: a delay of 2200 gives 4 * 2200 / 22 + 100 = 500 us there and
// 320 us otherwise. Multiplying first keeps the precision of the integer division.
unsigned settling_us(athn_softc* sc)
{
    const uint32_t d = AR_READ(sc, AR_PHY_RX_DELAY) & AR_PHY_RX_DELAY_DELAY;
    if (sc->sc_ic.ic_curmode == IEEE80211_MODE_11B)
        return 4 * d / 22 + 100;
    return d / 10 + 100;
}

// Asks the baseband to let go of the radio bus and polls for the grant. Radio registers may be
// changed after a return of 0, and ar5008_rf_bus_release ends the period.
int ar5008_rf_bus_request(athn_softc* sc)
{
    AR_WRITE(sc, AR_PHY_RFBUS_REQ, 1);
    for (int ntries = 0; ntries < RFBUS_POLLS; ntries++) {
        if (AR_READ(sc, AR_PHY_RFBUS_GRANT) & AR_PHY_RFBUS_GRANT_EN)
            return 0;
        delay(RFBUS_POLL_US);
    }
    return ETIMEDOUT;
}

void ar5008_rf_bus_release(athn_softc* sc)
{
    // The wait comes before the request is dropped, so the baseband resumes on a synthesizer that
    // has had time to settle.
    delay(int(settling_us(sc)));
    AR_WRITE(sc, AR_PHY_RFBUS_REQ, 0);
    AR_WRITE_BARRIER(sc);
}

void ar5008_set_phy(athn_softc* sc, ieee80211_channel*, ieee80211_channel* extc)
{
    // The AR9285 and later keep some bits of this register that must survive, so they are read
    // back and merged. Older chips get the base value alone.
    uint32_t phy = AR_PHY_TURBO_BASE;
    if (sc->mac_ver >= AR_SREV_VERSION_9285)
        phy |= AR_READ(sc, AR_PHY_TURBO) & AR_PHY_TURBO_KEEP_9285;
    AR_WRITE(sc, AR_PHY_TURBO, phy);
    // A non-null extension channel is what selects 40 MHz operation; null means 20 MHz.
    AR_WRITE(sc, AR_2040_MODE, extc != nullptr ? 1 : 0);
    AR_WRITE(sc, AR_GTT, AR_PHY_GTT_VALUE);
    AR_WRITE(sc, AR_GTTM, AR_PHY_GTTM_VALUE);
    AR_WRITE_BARRIER(sc);
}

void ar5008_enable_antenna_diversity(athn_softc* sc)
{
    AR_SETBITS(sc, AR_PHY_CCK_DETECT_ALT, AR_PHY_CCK_DETECT_BB_ENABLE_ANT_FAST_DIV);
    AR_WRITE_BARRIER(sc);
}

void ar5008_init_baseband(athn_softc* sc)
{
    // The delay is worked out before activation and spent after it. The barrier in between makes
    // the wait count from when the chip has been told to start.
    const unsigned wait = settling_us(sc);
    AR_WRITE(sc, AR_PHY_ACTIVE, AR_PHY_ACTIVE_EN);
    AR_WRITE_BARRIER(sc);
    delay(int(wait));
}

void ar5008_disable_phy(athn_softc* sc)
{
    AR_WRITE(sc, AR_PHY_ACTIVE, AR_PHY_ACTIVE_DIS);
    AR_WRITE_BARRIER(sc);
}

void ar5008_set_rxchains(athn_softc* sc)
{
    // ar5008_hw_init widens these two masks to 0x7 on chips up to the AR9160, and this routine
    // puts the real one back, so it belongs after that reset. Other masks were already written
    // exactly and need nothing.
    if (sc->rxchainmask == 0x3 || sc->rxchainmask == 0x5) {
        AR_WRITE(sc, AR_PHY_RX_CHAINMASK, sc->rxchainmask);
        AR_WRITE(sc, AR_PHY_CAL_CHAINMASK, sc->rxchainmask);
        AR_WRITE_BARRIER(sc);
    }
}

// Writes one table, clearing fix_clear in the row for fix_reg. Callers without a fix pass 0 for
// both, and clearing no bits leaves every value as it is. Rows are numbered from 0 in each table,
// so athn_write_row pauses at the start of each.
void write_rows(athn_softc* sc, uint32_t n, const uint16_t* regs, const uint32_t* vals, uint32_t fix_reg,
                uint32_t fix_clear)
{
    for (uint32_t i = 0; i < n; i++) {
        uint32_t v = vals[i];
        if (regs[i] == fix_reg)
            v &= ~fix_clear;
        athn_write_row(sc, i, regs[i], v);
    }
}

// The order matters throughout: base tables first, then gains and overrides that rewrite some of
// the same registers, then chains, and power last. sc->ini must be set, while sc->rx_gain and
// sc->tx_gain may be null.
void ar5008_hw_init(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc)
{
    const athn_ini* ini = sc->ini;
    const bool is2 = athn_is_2ghz(c);
    AR_WRITE(sc, AR_PHY_TEST, AR_PHY_TEST_VALUE);
    // The serial port is turned to the external radio while the old chips' ADDAC is loaded, then
    // back to the internal converter before the register tables are written.
    AR_WRITE(sc, AR_PHY_ADC_SERIAL_CTL, AR_PHY_SEL_EXTERNAL_RADIO);
    if (sc->mac_ver < AR_SREV_VERSION_9280)
        ar5416_reset_addac(sc, c);
    AR_WRITE(sc, AR_PHY_ADC_SERIAL_CTL, AR_PHY_SEL_INTERNAL_ADDAC);

    const uint32_t fix = (sc->flags & athn_flag::analog_7894_fix) ? AR9280_AN_TOP2_XPABIAS_LVL_FIX : 0;
    write_rows(sc, ini->nregs, ini->regs, is2 ? ini->vals_2g : ini->vals_5g, AR9280_AN_TOP2, fix);
    AR_WRITE_BARRIER(sc);

    if (sc->rx_gain != nullptr)
        ar9280_reset_rx_gain(sc, c);
    if (sc->tx_gain != nullptr)
        ar9280_reset_tx_gain(sc, c);

    // These two values apply to revision 0 of the AR9271 and are written after the mode table and
    // gains, so that they take the place of what those wrote.
    if (sc->mac_ver == AR_SREV_VERSION_9271 && sc->mac_rev == 0) {
        AR_WRITE(sc, AR9271_PHY_RX_FILTER, 0x30002311);
        AR_WRITE(sc, AR_PHY_RF_CTL3, 0x0a020001);
    }
    AR_WRITE_BARRIER(sc);

    write_rows(sc, ini->ncmregs, ini->cmregs, ini->cmvals, 0, 0);
    AR_WRITE_BARRIER(sc);

    if (sc->mac_ver < AR_SREV_VERSION_9280)
        ar5416_reset_bb_gain(sc, c);
    // The fast-clock rows follow the common table so that their values win on 5 GHz channels that
    // use that clock.
    if (athn_is_5ghz(c) && (sc->flags & athn_flag::fast_pll_clock))
        write_rows(sc, ini->nfastregs, ini->fastregs, ini->fastvals, 0, 0);

    // The receiver is stopped and any frame in progress aborted. Nothing in this routine clears
    // the bits again, so reception stays off until a later step allows it.
    AR_SETBITS(sc, AR_DIAG_SW, AR_DIAG_RX_DIS | AR_DIAG_RX_ABORT);

    if (sc->mac_ver >= AR_SREV_VERSION_9280) {
        uint32_t reg = AR_READ(sc, AR_PCU_MISC_MODE2);
        if (sc->mac_ver != AR_SREV_VERSION_9271)
            reg &= sc->mac_ver < AR_SREV_VERSION_9287 ? 0xffefffff : 0xfdefffff;
        AR_WRITE(sc, AR_PCU_MISC_MODE2, reg);
    } else if (athn_is_5416_20_or_later(sc)) {
        AR_WRITE(sc, AR_PHY_SIGMA_DELTA, 0x11);
        if (sc->mac_ver == AR_SREV_VERSION_9160)
            AR_CLRBITS(sc, AR_PHY_SPUR_CTL, bits(25, 16));
    }
    AR_WRITE_BARRIER(sc);

    ar5008_set_phy(sc, c, extc);
    // Mask 0x5 uses chains 0 and 2, and the swap bit exchanges the alternate chains in the analog
    // part. chain_offset in the power code makes the matching exchange of register blocks, so the
    // two tests have to stay in step.
    if (sc->rxchainmask == 0x5 || sc->txchainmask == 0x5)
        AR_SETBITS(sc, AR_PHY_ANALOG_SWAP, AR_PHY_SWAP_ALT_CHAIN);
    // Chips up to the AR9160 are started with all three receive chains even if two are used.
    // ar5008_set_rxchains narrows the registers later, and sc->rxchainmask keeps the real mask
    // meanwhile.
    uint32_t rxmask = sc->rxchainmask;
    if (sc->mac_ver <= AR_SREV_VERSION_9160 && (rxmask == 0x3 || rxmask == 0x5))
        rxmask = 0x7;
    AR_WRITE(sc, AR_PHY_RX_CHAINMASK, rxmask);
    AR_WRITE(sc, AR_PHY_CAL_CHAINMASK, rxmask);
    AR_WRITE(sc, AR_SELFGEN_MASK, sc->txchainmask);
    AR_WRITE_BARRIER(sc);

    // Open-loop power control is initialised before set_txpower, which takes its open-loop path
    // under the same flag.
    if (sc->flags & athn_flag::olpc) {
        sc->olpc_ticks = getticks();
        sc->ops.olpc_init(sc);
    }
    sc->ops.set_txpower(sc, c, extc);
    if (sc->mac_ver < AR_SREV_VERSION_9280)
        ar5416_rf_reset(sc, c);
}

} // namespace

// Registers in the analog range need 100 us to take effect, and the barrier pushes the write out
// before that time starts. Other rows get a 1 us pause at rows 0, 32, 64 and so on, which keeps
// long tables from flooding the bus.
void athn_write_row(athn_softc* sc, uint32_t row, uint32_t reg, uint32_t value)
{
    AR_WRITE(sc, reg, value);
    if (reg >= AR_ANALOG_FIRST && reg <= AR_ANALOG_LAST) {
        AR_WRITE_BARRIER(sc);
        delay(ANALOG_SETTLE_US);
    }
    if (row % ROW_GROUP == 0)
        delay(1);
}
