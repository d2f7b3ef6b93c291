// The AR9003 family (AR9380, AR9485): the family attach, which finds the calibration ROM (EEPROM or
// one-time-programmable memory) and rebuilds its image from the compressed blocks stored there, the GPIO
// lines and radio-kill switch, the baseband and radio-bus operations, and the table writes of every
// hardware reset.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "dev/ic/ar9003reg.h"
#include "dev/ic/athn_dma.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

// Brings up an AR9003-family chip and programs it at each reset. ar9003_attach installs the
// family's ops, lets find_rom choose a reader and a store size, and has read_store walk the blocks
// downwards from sc->eep_base, rebuilding the image in sc->eep through apply_block and
// apply_patches. It then calls ops->setup, so the chip-specific attach must have set that op and
// get_rom_template beforehand. At reset, ar9003_hw_init writes the register tables first, then the
// PHY and chain settings, and the transmit power last. The waits for ROM data and for the radio
// bus are bounded polls that end in ETIMEDOUT.
constexpr int ROM_POLLS = 1000;
// 1000 polls of 10 µs allow a ROM access about 10 ms.
constexpr unsigned ROM_POLL_US = 10;
constexpr int RFBUS_POLLS = 10000;
// 10000 polls of 10 µs allow the radio bus grant about 100 ms.
constexpr unsigned RFBUS_POLL_US = 10;
constexpr unsigned SETTLE_EXTRA_US = 100, ANALOG_SETTLE_US = 100;
constexpr unsigned ROW_GROUP = 32;
// A short guard interval shortens an 802.11n symbol from 4 µs to 3.6 µs, which is the ratio 9/10.
constexpr unsigned SHORT_GI_NUM = 9, SHORT_GI_DEN = 10;
// One bit per chain: 3 is chains 0 and 1, 5 is chains 0 and 2.
constexpr uint8_t CHAINS_01 = 3, CHAINS_02 = 5;

void ar9003_rfsilent_init(athn_softc* sc);
void ar9003_set_rf_mode(athn_softc* sc, ieee80211_channel* c);
int ar9003_rf_bus_request(athn_softc* sc);
void ar9003_rf_bus_release(athn_softc* sc);
void ar9003_set_phy(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar9003_set_delta_slope(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc);
void ar9003_enable_antenna_diversity(athn_softc* sc);
void ar9003_init_baseband(athn_softc* sc);
void ar9003_disable_phy(athn_softc* sc);
void ar9003_set_rxchains(athn_softc* sc);
void ar9003_do_noisefloor_calib(athn_softc* sc);

uint32_t le32_of(const uint8_t b[4]) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }

// Whether a store of `size` bytes is there: its first header reads and is neither end marker.
bool rom_found(athn_softc* sc, uint32_t size, uint32_t* found)
{
    uint8_t header[4];
    // The store is read from its last byte downwards, so a store of 1024 bytes starts at 1023. On
    // success this value stays behind as the starting point of read_store.
    sc->eep_base = size - 1;
    // A failed read counts as no store of this size, which lets find_rom go on to its next
    // candidate.
    if (sc->ops.read_rom_data(sc, sc->eep_base, header, sizeof header) != 0)
        return false;
    const uint32_t h = le32_of(header);
    if (h == AR9003_ROM_HEADER_END0 || h == AR9003_ROM_HEADER_END1)
        return false;
    *found = size;
    return true;
}

// Tries the EEPROM at its larger and smaller size, then the one-time-programmable memory. The
// first hit leaves its reader in ops.read_rom_data and its top address in sc->eep_base, both of
// which read_store uses; *size is set just on success.
int find_rom(athn_softc* sc, uint32_t* size)
{
    sc->ops.read_rom_data = ar9003_read_eep_data;
    const uint32_t large = sc->mac_ver == AR_SREV_VERSION_9485 ? AR9003_ROM_SIZE_9485 : AR9003_ROM_SIZE_LARGE;
    if (rom_found(sc, large, size) || rom_found(sc, AR9003_ROM_SIZE_SMALL, size))
        return 0;
    sc->ops.read_rom_data = ar9003_read_otp_data;
    if (rom_found(sc, AR9003_ROM_SIZE_LARGE, size) || rom_found(sc, AR9003_ROM_SIZE_SMALL, size))
        return 0;
    return EIO;
}

// The sum wraps at 16 bits, matching the width of the checksum stored behind each block.
uint16_t byte_sum(const uint8_t* data, uint32_t len)
{
    uint16_t sum = 0;
    for (uint32_t i = 0; i < len; i++)
        sum = uint16_t(sum + data[i]);
    return sum;
}

// A patch list over a template: records {offset step, count, count bytes}, each record's offset counted
// from the end of the previous one. Patching stops at the first record outside the block or the image.
void apply_patches(athn_softc* sc, const uint8_t* data, uint32_t len, uint32_t size)
{
    // Worked case: the bytes {2, 3, a, b, c, 1, 1, d} write a, b, c at offsets 2 to 4, which moves
    // offset to 5; the next step of 1 puts d at offset 6.
    uint32_t offset = 0;
    for (uint32_t i = 0; i + 2 <= len;) {
        const uint32_t count = data[i + 1];
        offset += data[i];
        // Both ends are checked before the copy: the record's data must lie within the block and
        // its target within the first size bytes. Records applied earlier stay applied.
        if (i + 2 + count > len || offset + count > size)
            return;
        memcpy(sc->eep + offset, data + i + 2, count);
        offset += count;
        i += 2 + count;
    }
}

// A block rebuilds the first `size` bytes of the image, the size of the store.
void apply_block(athn_softc* sc, uint32_t h, const uint8_t* data, uint32_t len, uint32_t size)
{
    switch (ar9003_comp_code(h)) {
    case AR9003_COMP_BLOCK: {
        const uint8_t* tmpl = sc->ops.get_rom_template(sc, ar9003_comp_ref(h));
        // A reference to an unknown template leaves the image as earlier blocks built it.
        if (tmpl == nullptr)
            return;
        // A template covers at most its own size; what lies beyond is absent.
        const size_t copied = min(size_t(size), AR9003_ROM_TEMPLATE_SIZE);
        // The image starts over from the template here, so a later good block replaces the result
        // of the earlier ones rather than adding to it.
        memcpy(sc->eep, tmpl, copied);
        // Clears up to sc->eep_size, not just to size, so no bytes of an earlier block survive
        // above the template copy.
        memset(sc->eep + copied, 0, sc->eep_size - copied);
        apply_patches(sc, data, len, size);
        return;
    }
    case AR9003_COMP_NONE:
        if (len == size)
            memcpy(sc->eep, data, len);
        return;
    default:
        return;
    }
}

// Walks the blocks from the top of the store down: header, data, checksum, each read towards lower
// addresses. A return of 0 means that the walk ended, not that a block was applied. The scratch
// buffer must hold the longest block.
int read_store(athn_softc* sc, uint8_t* scratch, uint32_t size)
{
    uint32_t addr = sc->eep_base;
    for (unsigned block = 0; block < AR9003_ROM_MAX_BLOCKS; block++) {
        uint8_t header[4], sum[2];
        // A header takes addr and the three bytes below it, so addr must be at least 3.
        if (addr < sizeof header - 1)
            return 0;
        TRY(sc->ops.read_rom_data(sc, addr, header, sizeof header));
        const uint32_t h = le32_of(header);
        if (h == AR9003_ROM_HEADER_END0 || h == AR9003_ROM_HEADER_END1)
            return 0;
        const uint32_t len = ar9003_comp_len(h);
        // A block that would reach below the first byte of the store ends it.
        if (addr < sizeof header + len + sizeof sum - 1)
            return 0;
        // With addr = 1023 and 100 data bytes, the header takes 1023 to 1020, the data 1019 to 920
        // and the checksum 919 and 918; the next header starts at 917.
        addr -= sizeof header;
        TRY(sc->ops.read_rom_data(sc, addr, scratch, int(len)));
        addr -= len;
        TRY(sc->ops.read_rom_data(sc, addr, sum, sizeof sum));
        addr -= sizeof sum;
        // A block with a wrong checksum is passed over, but the walk goes on, since its length has
        // already led to the next header.
        if (byte_sum(scratch, len) == uint16_t(sum[0] | sum[1] << 8))
            apply_block(sc, h, scratch, len, size);
    }
    return 0;
}

int ar9003_gpio_read(athn_softc* sc, int pin)
{
    // Reduces the pin's bit to 0 or 1, whatever its position.
    return (AR_READ(sc, AR9003_GPIO_IN) & AR9003_GPIO_IN_VAL & (1u << pin)) ? 1 : 0;
}

void ar9003_gpio_write(athn_softc* sc, int pin, int set)
{
    if (set)
        AR_SETBITS(sc, AR9003_GPIO_OUT, 1u << pin);
    else
        AR_CLRBITS(sc, AR9003_GPIO_OUT, 1u << pin);
    AR_WRITE_BARRIER(sc);
}

void ar9003_gpio_config_input(athn_softc* sc, int pin)
{
    // Each pin has a two-bit drive field at bit 2 * pin; clearing it stops the chip from driving
    // the line.
    AR_CLRBITS(sc, AR9003_GPIO_OE_OUT, AR9003_GPIO_OE_OUT_DRV << (2 * pin));
    AR_WRITE_BARRIER(sc);
}

void ar9003_gpio_config_output(athn_softc* sc, int pin, int type)
{
    // Function selectors are five bits wide and packed several to a register: the quotient picks
    // the register, the remainder the position, so the third pin of a register is shifted by 10.
    const uint32_t mux = AR9003_GPIO_OUTPUT_MUX1 + 4 * uint32_t(pin / AR9003_GPIO_PINS_PER_MUX);
    const unsigned shift = 5 * unsigned(pin % AR9003_GPIO_PINS_PER_MUX);
    uint32_t reg = AR_READ(sc, mux);
    reg &= ~(AR9003_GPIO_OUTPUT_MUX_MASK << shift);
    reg |= (uint32_t(type) & AR9003_GPIO_OUTPUT_MUX_MASK) << shift;
    AR_WRITE(sc, mux, reg);
    // The drive is enabled after the selector is written, so the pin does not start out driving
    // its previous function.
    reg = AR_READ(sc, AR9003_GPIO_OE_OUT);
    reg &= ~(AR9003_GPIO_OE_OUT_DRV << (2 * pin));
    reg |= AR9003_GPIO_OE_OUT_DRV << (2 * pin);
    AR_WRITE(sc, AR9003_GPIO_OE_OUT, reg);
    AR_WRITE_BARRIER(sc);
}

void ar9003_rfsilent_init(athn_softc* sc)
{
    athn_rfsilent_setup(
        sc, {AR9003_GPIO_INPUT_EN_VAL, AR9003_GPIO_INPUT_MUX2, AR9003_PHY_TEST, AR9003_GPIO_INTR_POL});
}

void ar9003_set_rf_mode(athn_softc* sc, ieee80211_channel* c)
{
    // The register is written whole. On 5 GHz without the fast clock the mode stays 0, which also
    // clears what a 2 GHz channel had set.
    uint32_t mode = 0;
    if (athn_is_2ghz(c))
        mode = AR9003_PHY_MODE_DYNAMIC;
    else if (sc->flags & athn_flag::fast_pll_clock)
        mode = AR9003_PHY_MODE_FAST_5G;
    AR_WRITE(sc, AR9003_PHY_MODE, mode);
    AR_WRITE_BARRIER(sc);
}

int ar9003_rf_bus_request(athn_softc* sc)
{
    // Asks the baseband to give up the radio bus and waits for the grant. ar9003_rf_bus_release
    // withdraws the request.
    AR_WRITE(sc, AR9003_PHY_RFBUS_REQ, 1);
    for (int ntries = 0; ntries < RFBUS_POLLS; ntries++) {
        if (AR_READ(sc, AR9003_PHY_RFBUS_GRANT) & AR_PHY_RFBUS_GRANT_EN)
            return 0;
        delay(RFBUS_POLL_US);
    }
    return ETIMEDOUT;
}

// The baseband's settling time in µs, from the receive delay it counts in clock ticks.
unsigned settling_us(athn_softc* sc)
{
    const uint32_t ticks = AR_READ(sc, AR9003_PHY_RX_DELAY) & AR9003_PHY_RX_DELAY_DELAY;
    // The tick rate depends on the mode: 22 ticks last 4 µs in 11b and 10 ticks last 1 µs
    // otherwise, so 1000 ticks become 181 µs or 100 µs. The multiplication comes first to keep
    // integer precision.
    if (sc->sc_ic.ic_curmode == IEEE80211_MODE_11B)
        return ticks * 4 / 22;
    return ticks / 10;
}

void ar9003_rf_bus_release(athn_softc* sc)
{
    // The baseband gets its settling time before the bus is handed back, so the wait must stay
    // ahead of the write.
    delay(settling_us(sc) + SETTLE_EXTRA_US);
    AR_WRITE(sc, AR9003_PHY_RFBUS_REQ, 0);
    AR_WRITE_BARRIER(sc);
}

void ar9003_set_phy(athn_softc* sc, ieee80211_channel*, ieee80211_channel* extc)
{
    uint32_t reg = AR_READ(sc, AR9003_PHY_GEN_CTRL);
    reg &= ~AR9003_PHY_GEN_CTRL_CLEAR;
    reg |= AR9003_PHY_GEN_CTRL_SET;
    AR_WRITE(sc, AR9003_PHY_GEN_CTRL, reg);
    AR_WRITE(sc, AR9003_PHY_SEL_EVM, extc != nullptr ? 1 : 0);
    AR_WRITE(sc, AR9003_GTT, AR9003_GTT_VALUE);
    AR_WRITE(sc, AR9003_GTTM, AR9003_GTTM_VALUE);
    AR_WRITE_BARRIER(sc);
}

void ar9003_set_delta_slope(athn_softc* sc, ieee80211_channel* c, ieee80211_channel*)
{
    // The coefficient is inversely proportional to the channel frequency, which must not be zero.
    // athn_get_delta_slope splits it into the exponent and mantissa that the register fields take.
    uint32_t coeff = AR9003_DELTA_SLOPE_COEFF / c->ic_freq, exp, man;
    athn_get_delta_slope(coeff, &exp, &man);
    uint32_t reg = AR_READ(sc, AR9003_PHY_TIMING3);
    reg = RW(reg, AR9003_PHY_TIMING3_EXP, exp);
    reg = RW(reg, AR9003_PHY_TIMING3_MAN, man);
    AR_WRITE(sc, AR9003_PHY_TIMING3, reg);

    // The short guard interval has its own register and needs the slope scaled by 9/10, then split
    // again.
    coeff = coeff * SHORT_GI_NUM / SHORT_GI_DEN;
    athn_get_delta_slope(coeff, &exp, &man);
    reg = AR_READ(sc, AR9003_PHY_SGI_DELTA);
    reg = RW(reg, AR9003_PHY_SGI_EXP, exp);
    reg = RW(reg, AR9003_PHY_SGI_MAN, man);
    AR_WRITE(sc, AR9003_PHY_SGI_DELTA, reg);
    AR_WRITE_BARRIER(sc);
}

void ar9003_enable_antenna_diversity(athn_softc* sc)
{
    AR_SETBITS(sc, AR9003_PHY_CCK_DETECT, AR9003_PHY_CCK_DETECT_ANT_FAST_DIV);
    AR_WRITE_BARRIER(sc);
}

void ar9003_init_baseband(athn_softc* sc)
{
    AR_WRITE(sc, AR9003_PHY_ACTIVE, AR_PHY_ACTIVE_EN);
    // The barrier comes before the delay so that the activation is ordered ahead of the settling
    // time that follows.
    AR_WRITE_BARRIER(sc);
    delay(settling_us(sc) + SETTLE_EXTRA_US);
}

void ar9003_disable_phy(athn_softc* sc)
{
    AR_WRITE(sc, AR9003_PHY_ACTIVE, AR_PHY_ACTIVE_DIS);
    AR_WRITE_BARRIER(sc);
}

void ar9003_set_rxchains(athn_softc* sc)
{
    // Rewrites the receive and calibration masks for the two-chain setups; with other masks the
    // registers keep what ar9003_init_chains wrote.
    if (sc->rxchainmask == CHAINS_01 || sc->rxchainmask == CHAINS_02) {
        AR_WRITE(sc, AR9003_PHY_RX_CHAINMASK, sc->rxchainmask);
        AR_WRITE(sc, AR9003_PHY_CAL_CHAINMASK, sc->rxchainmask);
        AR_WRITE_BARRIER(sc);
    }
}

void ar9003_do_noisefloor_calib(athn_softc* sc)
{
    // Sets the bit and returns without waiting for a result.
    AR_SETBITS(sc, AR9003_PHY_AGC_CONTROL, AR9003_PHY_AGC_CONTROL_NF);
    AR_WRITE_BARRIER(sc);
}

// A table row; registers are stored as their address / 4. Analog registers need time to settle, and
// every 32nd row gives the chip a microsecond.
void write_ar9003_row(athn_softc* sc, uint32_t row, uint16_t reg, uint32_t value)
{
    // Storing address / 4 lets a 16-bit entry reach up to 65535 * 4 = 0x3fffc.
    const uint32_t addr = uint32_t(reg) * 4;
    AR_WRITE(sc, addr, value);
    if (addr >= AR9003_ANALOG_FIRST && addr < AR9003_ANALOG_END)
        delay(ANALOG_SETTLE_US);
    // Row 0 also meets this test, so each table begins with a pause after its first write.
    if (row % ROW_GROUP == 0)
        delay(1);
}

void write_gain(athn_softc* sc, const athn_gain* gain, bool on_2ghz)
{
    // A chip without a separate gain table leaves the pointer null, and the registers keep what
    // the main tables gave them.
    if (gain == nullptr)
        return;
    const uint32_t* vals = on_2ghz ? gain->vals_2g : gain->vals_5g;
    for (uint32_t i = 0; i < gain->nregs; i++)
        AR_WRITE(sc, uint32_t(gain->regs[i]) * 4, vals[i]);
    AR_WRITE_BARRIER(sc);
}

// Writes the reset tables for the channel's band; sc->ini must be set by then. The order matters,
// since a later table overrides an earlier one where both name a register.
void ar9003_hw_init(athn_softc* sc, ieee80211_channel* c, ieee80211_channel* extc)
{
    const athn_ini* ini = sc->ini;
    const bool on_2ghz = athn_is_2ghz(c);
    for (uint32_t i = 0; i < ini->ncmregs; i++)
        write_ar9003_row(sc, i, ini->cmregs[i], ini->cmvals[i]);
    const uint32_t* vals = on_2ghz ? ini->vals_2g : ini->vals_5g;
    for (uint32_t i = 0; i < ini->nregs; i++)
        write_ar9003_row(sc, i, ini->regs[i], vals[i]);
    write_gain(sc, sc->rx_gain, on_2ghz);
    write_gain(sc, sc->tx_gain, on_2ghz);
    // Fast-clock rows come after the band and gain tables so that their values prevail; they apply
    // to 5 GHz alone.
    if (!on_2ghz && (sc->flags & athn_flag::fast_pll_clock))
        for (uint32_t i = 0; i < ini->nfastregs; i++)
            write_ar9003_row(sc, i, ini->fastregs[i], ini->fastvals[i]);

    AR_SETBITS(sc, AR9003_DIAG_SW, AR9003_DIAG_SW_SET);
    uint32_t reg = AR_READ(sc, AR9003_PCU_MISC_MODE2);
    reg &= ~AR9003_PCU_MISC_MODE2_CLEAR;
    reg |= AR9003_PCU_MISC_MODE2_SET;
    AR_WRITE(sc, AR9003_PCU_MISC_MODE2, reg);
    AR_WRITE_BARRIER(sc);

    // These calls follow the tables because ar9003_set_phy modifies the value it reads back, which
    // has to be the freshly loaded one.
    ar9003_set_phy(sc, c, extc);
    ar9003_init_chains(sc);
    sc->ops.set_txpower(sc, c, extc);
}

} // namespace

// The read of the mapped offset starts the fetch and its value is dropped; the word itself arrives
// in the status register once the busy bit clears. On a timeout *word is 0xffff, so it is defined
// in either case.
int ar9003_read_eep_word(athn_softc* sc, uint32_t addr, uint16_t* word)
{
    (void)AR_READ(sc, AR_EEPROM_OFFSET(addr));
    for (int ntries = 0; ntries < ROM_POLLS; ntries++) {
        const uint32_t reg = AR_READ(sc, AR9003_EEPROM_STATUS_DATA);
        if (!(reg & AR9003_EEPROM_STATUS_BUSY)) {
            *word = uint16_t(reg & AR9003_EEPROM_STATUS_VAL);
            return 0;
        }
        delay(ROM_POLL_US);
    }
    *word = 0xffff;
    return ETIMEDOUT;
}

// EEPROM bytes from `addr` downwards: an odd address starts with the low byte of its word, and each word
// below gives its high byte, then its low byte.
int ar9003_read_eep_data(athn_softc* sc, uint32_t addr, void* buf, int len)
{
    auto* dst = static_cast<uint8_t*>(buf);
    uint32_t word = addr >> 1;
    uint16_t val;
    if (len > 0 && (addr & 1)) {
        TRY(ar9003_read_eep_word(sc, word, &val));
        *dst++ = uint8_t(val);
        len--;
        word--;
    }
    for (; len >= 2; len -= 2, word--) {
        TRY(ar9003_read_eep_word(sc, word, &val));
        *dst++ = uint8_t(val >> 8);
        *dst++ = uint8_t(val);
    }
    if (len > 0) {
        TRY(ar9003_read_eep_word(sc, word, &val));
        *dst = uint8_t(val >> 8);
    }
    return 0;
}

// Fills buf from addr downwards, one byte per access: the 32-bit word holding the byte is
// requested, polled for, and shifted. Address 0x3ff requests word 0x3fc and takes its top byte, a
// shift by 24.
int ar9003_read_otp_data(athn_softc* sc, uint32_t addr, void* buf, int len)
{
    auto* dst = static_cast<uint8_t*>(buf);
    for (; len > 0; len--, addr--) {
        (void)AR_READ(sc, AR9003_OTP_MEM + (addr & ~3u));
        int ntries;
        for (ntries = 0; ntries < ROM_POLLS; ntries++) {
            if ((AR_READ(sc, AR9003_OTP_STATUS) & AR9003_OTP_STATUS_TYPE) == AR9003_OTP_STATUS_VALID)
                break;
            delay(ROM_POLL_US);
        }
        // The loop counter reaches ROM_POLLS just when no poll saw valid data; buf may then be
        // partly filled.
        if (ntries == ROM_POLLS)
            return ETIMEDOUT;
        *dst++ = uint8_t(AR_READ(sc, AR9003_OTP_READ_DATA) >> (8 * (addr & 3)));
    }
    return 0;
}

void ar9003_init_chains(athn_softc* sc)
{
    // Chains 0 and 2 need the analog swap in either direction, so it is set before the masks are
    // written.
    if (sc->rxchainmask == CHAINS_02 || sc->txchainmask == CHAINS_02)
        AR_SETBITS(sc, AR9003_PHY_ANALOG_SWAP, AR9003_PHY_ANALOG_SWAP_ALT_CHAIN);
    AR_WRITE(sc, AR9003_PHY_RX_CHAINMASK, sc->rxchainmask);
    AR_WRITE(sc, AR9003_PHY_CAL_CHAINMASK, sc->rxchainmask);
    // With three_chain_cut set, this register gets chains 0 and 1 in place of the full transmit
    // mask.
    AR_WRITE(sc, AR9003_SELFGEN_MASK, (sc->flags & athn_flag::three_chain_cut) ? CHAINS_01 : sc->txchainmask);
    AR_WRITE_BARRIER(sc);
}

// Both families read a pending interrupt from the same registers, through the DMA core.
constexpr auto ar9003_intr_status = athn_dma_intr_status;

// Common attach of the family. On success sc->eep holds the rebuilt image and belongs to the chip
// record; on an error nothing stays allocated for it.
int ar9003_attach(athn_softc* sc)
{
    athn_ops* ops = &sc->ops;
    ops->gpio_read = ar9003_gpio_read;
    ops->gpio_write = ar9003_gpio_write;
    ops->gpio_config_input = ar9003_gpio_config_input;
    ops->gpio_config_output = ar9003_gpio_config_output;
    ops->rfsilent_init = ar9003_rfsilent_init;
    ops->dma_alloc = ar9003_dma_alloc;
    ops->dma_free = ar9003_dma_free;
    ops->rx_enable = ar9003_rx_enable;
    ops->intr_status = ar9003_intr_status;
    ops->intr = ar9003_intr;
    ops->tx = ar9003_tx;
    ops->set_rf_mode = ar9003_set_rf_mode;
    ops->rf_bus_request = ar9003_rf_bus_request;
    ops->rf_bus_release = ar9003_rf_bus_release;
    ops->set_phy = ar9003_set_phy;
    ops->set_delta_slope = ar9003_set_delta_slope;
    ops->enable_antenna_diversity = ar9003_enable_antenna_diversity;
    ops->init_baseband = ar9003_init_baseband;
    ops->disable_phy = ar9003_disable_phy;
    ops->set_rxchains = ar9003_set_rxchains;
    ops->noisefloor_calib = ar9003_do_noisefloor_calib;
    ops->hw_init = ar9003_hw_init;
    sc->obs_off = AR9003_OBS;
    sc->gpio_input_en_off = AR9003_GPIO_INPUT_EN_VAL;

    if (sc->flags & athn_flag::pcie)
        athn_config_pcie(sc);
    else
        athn_config_nonpcie(sc);

    uint32_t size;
    // This also chooses ops.read_rom_data, which is why the op is not in the list above.
    if (find_rom(sc, &size) != 0) {
        aprint_error_dev(sc->sc_dev, "could not find ROM\n");
        return EIO;
    }
    // The image holds the whole layout even when the store is smaller: what the store lacks reads zero.
    sc->eep_size = max(size, uint32_t(AR9003_ROM_TEMPLATE_SIZE));
    // The zero fill matters where no block writes to the image. KM_SLEEP may block, so attach
    // needs a context that can sleep.
    sc->eep = static_cast<uint8_t*>(kmem_zalloc(sc->eep_size, KM_SLEEP));
    kmem_array<uint8_t> scratch(AR9003_ROM_SCRATCH);
    if (const int error = read_store(sc, scratch.data(), size)) {
        aprint_error_dev(sc->sc_dev, "could not read ROM\n");
        kmem_free(sc->eep, sc->eep_size);
        // Clearing the pointer after the free keeps later code from using or freeing the old
        // image.
        sc->eep = nullptr;
        return error;
    }
    // Runs after the image is complete, so the chip's setup can read its settings from sc->eep.
    ops->setup(sc);
    return 0;
}
