// urtw's chip layer: the register requests, the Microwire EEPROM and the RTL8225's serial bus on their pins,
// the three radio programmings with their tables, the two initialisations, the channel change and the
// software LED.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/firmware/firmware_table.h"
#include "dev/usb/if_urtwvar.h"
#include "kern/log/printf.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"

#include <array>

namespace {

// Brings up and tunes the RTL8187 and RTL8187B adapters with their RTL8225 radios. Everything
// rests on one vendor request that reads or writes up to four bytes; above it sit the bit-by-bit
// EEPROM and radio buses, the indirect baseband writes and the radio programmings.
// urtw_load_tables must fill the radio tables before a radio is initialised, and
// urtw_set_radio_ops must choose the functions that the initialisations and urtw_set_chan call
// through sc->radio. Steps return 0 or a nonzero code, and URTW_TRY stops a sequence at the first
// failure, so a failed initialisation leaves the chip partly programmed.
constexpr uint8_t URTW_REQ = 5;
// The first two are OR-ed with an 8-bit register to form the request's value field: R_CMD becomes
// 0xff37. The third goes in the index field and marks a write as meant for the radio's serial bus.
constexpr uint16_t URTW_MAIN = 0xff00, URTW_EXTRA = 0xfe00, URTW_RF_INDEX = 0x8225;

// Registers of the main space.
constexpr uint8_t R_MAC0 = 0x00, R_MAC4 = 0x04, R_RATES = 0x2c, R_RATE_FALLBACK = 0x34, R_TIMING35 = 0x35,
                  R_CMD = 0x37, R_INT_MASK = 0x3c, R_TX_CONF = 0x40, R_RX_CONF = 0x44, R_TIMER_INT = 0x48,
                  R_EPROM_CMD = 0x50, R_B_SETUP = 0x52, R_ANAPARAM = 0x54, R_MSR = 0x58, R_CONFIG3 = 0x59,
                  R_CONFIG4 = 0x5b, R_PHY_MAGIC = 0x5e, R_ANAPARAM2 = 0x60, R_RF_OUT = 0x80,
                  R_RF_ENABLE = 0x82, R_RF_SELECT = 0x84, R_RF_SELECT_HI = 0x85, R_RF_IN = 0x86,
                  R_RF_PARA = 0x88, R_RF_TIMING = 0x8c, R_GP_ENABLE = 0x90, R_GPIO = 0x91, R_RF_SETUP = 0x94,
                  R_TX_AGC_CTL = 0x9c, R_TX_GAIN_CCK = 0x9d, R_TX_GAIN_OFDM = 0x9e, R_TX_ANTENNA = 0x9f,
                  R_WPA_CONFIG = 0xb0, R_SIFS = 0xb4, R_DIFS = 0xb5, R_SLOT = 0xb6, R_CW_CONF = 0xbc,
                  R_CW_VAL = 0xbd, R_RATE_CTL = 0xbe;
constexpr uint8_t E_RESET = 0x18, E_GPIO = 0x53;
constexpr uint8_t CMD_RST = 0x10, CMD_RX = 0x08, CMD_TX = 0x04;
// The mode occupies the top two bits of R_EPROM_CMD, so it is shifted left by 6. The EEPROM's pins
// below are bits of the same register.
constexpr uint8_t MODE_NORMAL = 0, MODE_LOAD = 1, MODE_PROGRAM = 2, MODE_CONFIG = 3;
constexpr uint8_t EPROM_CS = 0x08, EPROM_CK = 0x04, EPROM_WRITEBIT = 0x02, EPROM_READBIT = 0x01;
constexpr uint32_t ANAPARAM_8225 = 0xa0000a59, ANAPARAM2_8225 = 0x860c7312;
constexpr uint16_t RF_READ_DONE = 0x03a0;

inline const char* xname(urtw_softc* sc) { return device_xname(sc->sc_dev); }
inline ifnet* ifp_of(urtw_softc* sc) { return &sc->sc_ec.ec_if; }
inline bool dying(const urtw_softc* sc) { return atomic_load_relaxed(&sc->dying); }
inline void pause_ms(urtw_softc* sc, unsigned ms) { usbd_delay_ms(sc->sc_udev, ms); }

// Evaluates the expression once and returns its value from the enclosing function if it is
// nonzero. Inside a lambda it leaves only the lambda, which the RTL8187B radio initialisation uses
// on purpose. The codes are a mix of errno values, USB status values and -1, so callers can rely
// only on zero against nonzero unless a function says more.
#define URTW_TRY(expr)                                                                                       \
    do {                                                                                                     \
        if (const int urtw_error_ = (expr))                                                                  \
            return urtw_error_;                                                                              \
    } while (0)

int request(urtw_softc* sc, uint8_t type, uint16_t value, uint16_t index, void* data, uint16_t length)
{
    usb_device_request req = {};
    req.bmRequestType = type;
    req.bRequest = URTW_REQ;
    req.wValue = value;
    req.wIndex = index;
    req.wLength = length;
    // USB status becomes a plain int, which works with URTW_TRY because normal completion is 0.
    return int(usbd_do_request(sc->sc_udev, &req, data));
}

int read_n(urtw_softc* sc, uint16_t value, uint32_t* out, uint16_t length)
{
    // Zeroed first, so the bytes beyond a short read count as 0. The length must not exceed 4. On
    // failure the caller's variable is left untouched.
    uint8_t b[4] = {};
    URTW_TRY(request(sc, UT_READ_VENDOR_DEVICE, value, 0, b, length));
    *out = uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    return 0;
}

int write_n(urtw_softc* sc, uint16_t value, uint16_t index, uint32_t v, uint16_t length)
{
    // Low byte first, and the request sends the first length bytes: with length 2, 0x1234 goes out
    // as 0x34, 0x12.
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return request(sc, UT_WRITE_VENDOR_DEVICE, value, index, b, length);
}

int urtw_write8e(urtw_softc* sc, uint8_t reg, uint8_t value)
{
    return write_n(sc, URTW_EXTRA | reg, 0, value, 1);
}
int urtw_read8e(urtw_softc* sc, uint8_t reg, uint8_t* value)
{
    uint32_t v;
    URTW_TRY(read_n(sc, URTW_EXTRA | reg, &v, 1));
    *value = uint8_t(v);
    return 0;
}

// Read, change and write back a byte register.
int update8(urtw_softc* sc, uint8_t reg, uint8_t clear, uint8_t set, unsigned page = 0)
{
    uint8_t v;
    URTW_TRY(urtw_read8_c(sc, reg, &v));
    // The clear mask is applied before the set mask, so a bit named in both ends up set. The value
    // comes from the adapter each time, so this costs two USB transfers.
    return urtw_write8_c(sc, reg, uint8_t((v & ~clear) | set), page);
}

} // namespace

int urtw_read8_c(urtw_softc* sc, uint8_t reg, uint8_t* value)
{
    uint32_t v;
    URTW_TRY(read_n(sc, URTW_MAIN | reg, &v, 1));
    *value = uint8_t(v);
    return 0;
}

int urtw_read16_c(urtw_softc* sc, uint8_t reg, uint16_t* value)
{
    uint32_t v;
    URTW_TRY(read_n(sc, URTW_MAIN | reg, &v, 2));
    *value = uint16_t(v);
    return 0;
}

int urtw_read32_c(urtw_softc* sc, uint8_t reg, uint32_t* value)
{
    return read_n(sc, URTW_MAIN | reg, value, 4);
}

int urtw_write8_c(urtw_softc* sc, uint8_t reg, uint8_t value, unsigned page)
{
    // The page goes into the request's index field and selects among register banks that share the
    // same 8-bit addresses. Page 0 is the usual one.
    return write_n(sc, URTW_MAIN | reg, uint16_t(page & 3), value, 1);
}

int urtw_write16_c(urtw_softc* sc, uint8_t reg, uint16_t value, unsigned page)
{
    return write_n(sc, URTW_MAIN | reg, uint16_t(page), value, 2);
}

int urtw_write32_c(urtw_softc* sc, uint8_t reg, uint32_t value, unsigned page)
{
    return write_n(sc, URTW_MAIN | reg, uint16_t(page), value, 4);
}

int urtw_set_mode(urtw_softc* sc, uint8_t mode)
{
    uint8_t v;
    URTW_TRY(urtw_read8_c(sc, R_EPROM_CMD, &v));
    // Keeps bits 0, 1, 4 and 5, replaces the mode and drops the EEPROM's select and clock pins.
    // Reading 0x0e and asking for MODE_CONFIG writes 0xc2.
    v = uint8_t((v & 0x33) | mode << 6);
    return urtw_write8_c(sc, R_EPROM_CMD, v);
}

namespace {

// The analogue registers take a write in configuration mode with bit 0x40 of R_CONFIG3 set, so the
// sequence opens both, writes, and closes both in reverse. It ends in normal mode whatever the
// mode was before: a caller that needs configuration mode afterwards has to enter it again.
int set_anaparam(urtw_softc* sc, uint8_t reg, uint32_t value)
{
    URTW_TRY(urtw_set_mode(sc, MODE_CONFIG));
    URTW_TRY(update8(sc, R_CONFIG3, 0, 0x40));
    URTW_TRY(urtw_write32_c(sc, reg, value));
    URTW_TRY(update8(sc, R_CONFIG3, 0x40, 0));
    return urtw_set_mode(sc, MODE_NORMAL);
}
int urtw_8180_set_anaparam(urtw_softc* sc, uint32_t v) { return set_anaparam(sc, R_ANAPARAM, v); }
int urtw_8185_set_anaparam2(urtw_softc* sc, uint32_t v) { return set_anaparam(sc, R_ANAPARAM2, v); }

int urtw_set_macaddr(urtw_softc* sc, const uint8_t* a)
{
    // The address goes out as one 32-bit and one 16-bit write, first byte lowest:
    // 00:11:22:33:44:55 becomes 0x33221100 and 0x5544. The caller must have entered configuration
    // mode, as own_address does.
    URTW_TRY(urtw_write32_c(sc, R_MAC0, uint32_t(a[0] | a[1] << 8 | a[2] << 16 | uint32_t(a[3]) << 24)));
    return urtw_write16_c(sc, R_MAC4, uint16_t(a[4] | a[5] << 8));
}

// EEPROM pins: each change is a read-modify-write of 0x50 and a 10 µs wait.
int eprom_pin(urtw_softc* sc, uint8_t bit, bool on)
{
    URTW_TRY(update8(sc, R_EPROM_CMD, on ? 0 : bit, on ? bit : 0));
    delay(10);
    return 0;
}
int urtw_eprom_cs(urtw_softc* sc, bool on) { return eprom_pin(sc, EPROM_CS, on); }
// One whole pulse, high then low. A data bit has to be on its pin before this is called.
int urtw_eprom_ck(urtw_softc* sc)
{
    URTW_TRY(eprom_pin(sc, EPROM_CK, true));
    return eprom_pin(sc, EPROM_CK, false);
}
int urtw_eprom_writebit(urtw_softc* sc, bool bit) { return eprom_pin(sc, EPROM_WRITEBIT, bit); }

} // namespace

// Reads one 16-bit word by driving the Microwire pins by hand. Every pin change is a read and a
// write over USB, so a word takes well over a hundred transfers. The address counts words, not
// bytes, and the upper half of *data is always 0.
int urtw_eprom_read32(urtw_softc* sc, uint32_t address, uint32_t* data)
{
    // Overwrites the whole register, so the mode is set and all four pins start low.
    URTW_TRY(urtw_write8_c(sc, R_EPROM_CMD, MODE_PROGRAM << 6));
    delay(10);
    *data = 0;
    URTW_TRY(urtw_eprom_cs(sc, true));
    URTW_TRY(urtw_eprom_ck(sc));
    // A start bit of 1 followed by the Microwire read opcode, binary 10.
    for (bool bit : {true, true, false}) {
        URTW_TRY(urtw_eprom_writebit(sc, bit));
        URTW_TRY(urtw_eprom_ck(sc));
    }
    // The larger EEPROM has 256 words and needs 8 address bits, the smaller has 64 and needs 6.
    // Sending the wrong number would shift every later bit. Word 6 on the small part goes out as
    // 000110, highest bit first.
    const int bits = sc->eeprom_type ? 8 : 6;
    for (int i = bits - 1; i >= 0; i--) {
        URTW_TRY(urtw_eprom_writebit(sc, (address >> i) & 1));
        URTW_TRY(urtw_eprom_ck(sc));
    }
    URTW_TRY(urtw_eprom_writebit(sc, false));
    // The EEPROM puts out the next bit on a clock pulse, so each round clocks first and samples
    // afterwards. Bits arrive highest first and are shifted in from the right: 1, 0, 1 makes 5 so
    // far.
    for (int i = 0; i < 16; i++) {
        URTW_TRY(urtw_eprom_ck(sc));
        uint8_t v;
        URTW_TRY(urtw_read8_c(sc, R_EPROM_CMD, &v));
        *data = *data << 1 | (v & EPROM_READBIT);
        delay(10);
    }
    // Deselecting ends the read, and one more clock follows before the pins go back to the chip in
    // normal mode.
    URTW_TRY(urtw_eprom_cs(sc, false));
    URTW_TRY(urtw_eprom_ck(sc));
    return urtw_write8_c(sc, R_EPROM_CMD, MODE_NORMAL << 6);
}

namespace {

// Baseband registers are written through four byte registers, 0x7c to 0x7f. The byte with the
// register number goes last, when the data is already in place. ofdm(0x0d, 0x43) packs to
// 0x0000438d and cck(0x10, 0x9b) to 0x01009b90. Bit 7 of the number is always set here, so 0x07
// and 0x87 address the same register.
int urtw_8187_write_phy(urtw_softc* sc, uint8_t reg, uint32_t value)
{
    const uint32_t w = (value << 8) | reg | 0x80;
    URTW_TRY(urtw_write8_c(sc, 0x7f, uint8_t(w >> 24)));
    URTW_TRY(urtw_write8_c(sc, 0x7e, uint8_t(w >> 16)));
    URTW_TRY(urtw_write8_c(sc, 0x7d, uint8_t(w >> 8)));
    return urtw_write8_c(sc, 0x7c, uint8_t(w));
}
int ofdm(urtw_softc* sc, uint8_t reg, uint8_t value) { return urtw_8187_write_phy(sc, reg, value); }
int cck(urtw_softc* sc, uint8_t reg, uint8_t value) { return urtw_8187_write_phy(sc, reg, value | 0x10000u); }

// Writes one radio register. Software takes the radio's pins, pulses the enable line, lets the
// adapter shift the word out on its own, and then gives the pins back. The final 2 ms pause makes
// each radio write slow, which adds up over the tables.
int urtw_8225_write_c(urtw_softc* sc, uint8_t reg, uint16_t value)
{
    uint16_t d80, d82, d84;
    URTW_TRY(urtw_read16_c(sc, R_RF_OUT, &d80));
    // Clears bits 2 and 3 of the pin levels. Bit 2 is the enable line: it is high when idle and
    // low while a word is sent, so d80 alone means enabled and d80 | 4 means released.
    d80 &= 0xfff3;
    URTW_TRY(urtw_read16_c(sc, R_RF_ENABLE, &d82));
    URTW_TRY(urtw_read16_c(sc, R_RF_SELECT, &d84));
    d84 &= 0xfff0;
    URTW_TRY(urtw_write16_c(sc, R_RF_ENABLE, d82 | 7));
    URTW_TRY(urtw_write16_c(sc, R_RF_SELECT, d84 | 7));
    delay(10);
    URTW_TRY(urtw_write16_c(sc, R_RF_OUT, d80 | 4));
    delay(2);
    URTW_TRY(urtw_write16_c(sc, R_RF_OUT, d80));
    delay(10);
    // The register number is the request's value field here, without the 0xff00 base. The index
    // URTW_RF_INDEX tells the adapter to put the two data bytes on the serial bus.
    URTW_TRY(write_n(sc, reg, URTW_RF_INDEX, value, 2));
    URTW_TRY(urtw_write16_c(sc, R_RF_OUT, d80 | 4));
    delay(10);
    URTW_TRY(urtw_write16_c(sc, R_RF_OUT, d80 | 4));
    // Returns the pin selection with its four low bits clear, so software no longer drives the
    // bus.
    URTW_TRY(urtw_write16_c(sc, R_RF_SELECT, d84));
    pause_ms(sc, 2);
    return 0;
}
int rf(urtw_softc* sc, uint8_t reg, uint16_t value) { return urtw_8225_write_c(sc, reg, value); }

// Sets all the pin levels at once and holds them for the given number of microseconds. The caller
// composes the full level word each time.
int pins(urtw_softc* sc, uint16_t value, int wait)
{
    URTW_TRY(urtw_write16_c(sc, R_RF_OUT, value));
    delay(wait);
    return 0;
}

} // namespace

// Reads a 12-bit radio register by driving the serial bus one level at a time: five address bits
// out, a turnaround, then twelve bits in. Bit 0 of the pins is data, bit 1 the clock, bit 2 the
// enable line, and bit 3 is set while the radio is talking. It takes far more USB transfers than a
// write.
int urtw_8225_read(urtw_softc* sc, uint8_t reg, uint32_t* data)
{
    uint16_t o1, o2, o3;
    URTW_TRY(urtw_read16_c(sc, R_RF_OUT, &o1));
    // Clears the four bus pins, so every step below can OR in exactly the levels it wants.
    o1 &= 0xfff0;
    URTW_TRY(urtw_read16_c(sc, R_RF_ENABLE, &o2));
    URTW_TRY(urtw_read16_c(sc, R_RF_SELECT, &o3));
    URTW_TRY(urtw_write16_c(sc, R_RF_ENABLE, o2 | 0xf));
    URTW_TRY(urtw_write16_c(sc, R_RF_SELECT, o3 | 0xf));
    URTW_TRY(pins(sc, o1 | 4, 5));
    URTW_TRY(pins(sc, o1, 5));
    // The register number sits in the top five bits and is sent from bit 31 down: register 6 goes
    // out as 0, 0, 1, 1, 0. Two passes send two bits each and the third sends the last one.
    const uint32_t word = uint32_t(reg) << 27;
    int bit = 31;
    for (int pass = 0; pass < 3; pass++) {
        const uint16_t b1 = (word >> bit--) & 1;
        URTW_TRY(pins(sc, o1 | b1, 2));
        if (pass < 2) {
            // The pair shares one clock cycle. The first bit is set while the clock is low and
            // held as it rises; the second is put out while the clock is high and held as it
            // falls.
            const uint16_t b2 = (word >> bit--) & 1;
            URTW_TRY(pins(sc, o1 | b1 | 2, 2));
            URTW_TRY(pins(sc, o1 | b1 | 2, 2));
            URTW_TRY(pins(sc, o1 | b2 | 2, 2));
            URTW_TRY(pins(sc, o1 | b2 | 2, 2));
            URTW_TRY(pins(sc, o1 | b2, 1));
        } else {
            // The fifth bit is clocked with bit 3 raised, and then the data pin is dropped. From
            // here on bit 3 stays set until the last data bit is in.
            URTW_TRY(pins(sc, o1 | b1 | 0xa, 2));
            URTW_TRY(pins(sc, o1 | b1 | 8, 2));
            URTW_TRY(pins(sc, o1 | 8, 2));
        }
    }
    uint32_t value = 0;
    for (int i = 11; i >= 0; i--) {
        URTW_TRY(pins(sc, o1 | 8, 2));
        for (int k = 0; k < 3; k++)
            URTW_TRY(pins(sc, o1 | 0xa, 2));
        uint16_t in;
        URTW_TRY(urtw_read16_c(sc, R_RF_IN, &in));
        // The input is taken from bit 1 of R_RF_IN, after the clock has been held high for three
        // steps. The first bit read is bit 11, so the result never exceeds 0xfff.
        value |= uint32_t((in >> 1) & 1) << i;
        URTW_TRY(pins(sc, o1 | 8, 2));
    }
    URTW_TRY(pins(sc, o1 | 0xc, 2));
    // The saved enable and selection words go back first; then the levels are parked at a fixed
    // value, not at those found on entry.
    URTW_TRY(urtw_write16_c(sc, R_RF_ENABLE, o2));
    URTW_TRY(urtw_write16_c(sc, R_RF_SELECT, o3));
    URTW_TRY(urtw_write16_c(sc, R_RF_OUT, RF_READ_DONE));
    *data = value;
    return 0;
}

// Checks that the EEPROM names radio 5 and then tells the two RTL8225 generations apart by asking
// the radio. For another number it returns EINVAL with *chip holding it, so the caller can report
// it. *v2 is set only once the radio has answered.
int urtw_get_rfchip(urtw_softc* sc, bool* v2, unsigned* chip)
{
    uint32_t word;
    *chip = 0;
    URTW_TRY(urtw_eprom_read32(sc, 0x06, &word));
    *chip = word & 0xff;
    if (*chip != 5)
        return EINVAL;
    URTW_TRY(urtw_write16_c(sc, R_RF_OUT, 0x0080));
    URTW_TRY(urtw_write16_c(sc, R_RF_SELECT, 0x0080));
    URTW_TRY(urtw_write16_c(sc, R_RF_ENABLE, 0x0080));
    pause_ms(sc, 500);
    // Register 0 opens another bank of radio registers with bit 8 set. The two identity registers
    // are read from there, and the closing write differs in just that bit.
    URTW_TRY(rf(sc, 0, 0x01b7));
    uint32_t r8, r9 = 0;
    URTW_TRY(urtw_8225_read(sc, 8, &r8));
    // Register 9 is read only when register 8 matches. Otherwise r9 keeps its 0 and the comparison
    // below is false anyway.
    if (r8 == 0x0588)
        URTW_TRY(urtw_8225_read(sc, 9, &r9));
    *v2 = r8 == 0x0588 && r9 == 0x0700;
    return rf(sc, 0, 0x00b7);
}

// The radio tables.

namespace {

// Indexed by the channel itself, so entry 0 is filler. Channels 1 to 13 are 0x80 apart: channel 13
// is 0x085c + 12 * 0x80 = 0x0e5c. Channel 14 does not follow the step.
constexpr uint16_t urtw_8225_channel[15] = {0,      0x085c, 0x08dc, 0x095c, 0x09dc, 0x0a5c, 0x0adc, 0x0b5c,
                                            0x0bdc, 0x0c5c, 0x0cdc, 0x0d5c, 0x0ddc, 0x0e5c, 0x0f72};
// Catches a dropped or added row, which would move every later channel by one without an error.
static_assert(urtw_8225_channel[13] == 0x0e5c);
// The columns are the values for OFDM registers 0x0d, 0x23, 0x1b and 0x1d, in that order.
// urtw_8225_setgain writes them in a different order from the columns.
constexpr uint8_t urtw_8225_gain[7][4] = {
    {0x23, 0x88, 0x7c, 0xa5}, {0x23, 0x88, 0x7c, 0xb5}, {0x23, 0x88, 0x7c, 0xc5}, {0x33, 0x80, 0x79, 0xc5},
    {0x43, 0x78, 0x76, 0xc5}, {0x53, 0x60, 0x73, 0xc5}, {0x63, 0x58, 0x70, 0xc5}};
constexpr uint8_t urtw_8225_threshold[7] = {0x8d, 0x8d, 0x8d, 0x8d, 0x9d, 0xad, 0xbd};
constexpr uint8_t urtw_8225_txpwr_ofdm[6] = {0x80, 0x90, 0xa2, 0xb5, 0xcb, 0xe4};
// One entry covers six power steps. The remainder after dividing by 6 then picks the fine value
// from the power tables around it.
constexpr uint8_t urtw_8225_tx_gain_cck_ofdm[6] = {0x02, 0x06, 0x0e, 0x1e, 0x3e, 0x7e};
// Only row 4 of the RTL8225v2's gain rows is used.
constexpr uint8_t urtw_8225v2_gain_bg[7][3] = {{}, {}, {}, {}, {0x43, 0x15, 0xc5}, {}, {}};
// Entry n is n.
constexpr auto urtw_8225v2_tx_gain_cck_ofdm = [] {
    std::array<uint8_t, 36> t{};
    for (uint8_t n = 0; n < 36; n++)
        t[n] = n;
    return t;
}();
constexpr uint8_t urtw_8225_txpwr_cck[6][8] = {
    {0x18, 0x17, 0x15, 0x11, 0x0c, 0x08, 0x04, 0x02}, {0x1b, 0x1a, 0x17, 0x13, 0x0e, 0x09, 0x04, 0x02},
    {0x1f, 0x1e, 0x1a, 0x15, 0x10, 0x0a, 0x05, 0x02}, {0x22, 0x21, 0x1d, 0x18, 0x11, 0x0b, 0x06, 0x02},
    {0x26, 0x25, 0x21, 0x1b, 0x14, 0x0d, 0x06, 0x03}, {0x2b, 0x2a, 0x25, 0x1e, 0x16, 0x0e, 0x07, 0x03}};
constexpr uint8_t urtw_8225_txpwr_cck_ch14[6][8] = {
    {0x18, 0x17, 0x15, 0x0c, 0, 0, 0, 0}, {0x1b, 0x1a, 0x17, 0x0e, 0, 0, 0, 0},
    {0x1f, 0x1e, 0x1a, 0x0f, 0, 0, 0, 0}, {0x22, 0x21, 0x1d, 0x11, 0, 0, 0, 0},
    {0x26, 0x25, 0x21, 0x13, 0, 0, 0, 0}, {0x2b, 0x2a, 0x25, 0x15, 0, 0, 0, 0}};
constexpr uint8_t urtw_8225v2_txpwr_cck[4][8] = {{0x36, 0x35, 0x2e, 0x25, 0x1c, 0x12, 0x09, 0x04},
                                                 {0x30, 0x2f, 0x29, 0x21, 0x19, 0x10, 0x08, 0x03},
                                                 {0x2b, 0x2a, 0x25, 0x1e, 0x16, 0x0e, 0x07, 0x03},
                                                 {0x26, 0x25, 0x21, 0x1b, 0x14, 0x0d, 0x06, 0x03}};
constexpr uint8_t urtw_8225v2_txpwr_cck_ch14[4][8] = {{0x36, 0x35, 0x2e, 0x1b, 0, 0, 0, 0},
                                                      {0x30, 0x2f, 0x29, 0x15, 0, 0, 0, 0},
                                                      {0x30, 0x2f, 0x29, 0x15, 0, 0, 0, 0},
                                                      {0x30, 0x2f, 0x29, 0x15, 0, 0, 0, 0}};
struct rf_pair {
    uint8_t reg;
    uint16_t value;
};
constexpr rf_pair urtw_8225_rf_part1[16] = {
    {0, 0x067}, {1, 0xfe0}, {2, 0x44d},  {3, 0x441},  {4, 0x486},  {5, 0xbc0},  {6, 0xae6},  {7, 0x82a},
    {8, 0x01f}, {9, 0x334}, {10, 0xfd4}, {11, 0x391}, {12, 0x050}, {13, 0x6db}, {14, 0x029}, {15, 0x914}};
constexpr rf_pair urtw_8225v2_rf_part1[16] = {
    {0, 0x2bf}, {1, 0xee0}, {2, 0x44d},  {3, 0x441},  {4, 0x8c3},  {5, 0xc72},  {6, 0x0e6},  {7, 0x82a},
    {8, 0x03f}, {9, 0x335}, {10, 0x9d4}, {11, 0x7bb}, {12, 0x850}, {13, 0xcdf}, {14, 0x02b}, {15, 0x114}};
// Register 0 first and last, the RTL8225v2's values between.
constexpr rf_pair urtw_8225v2_b_rf[17] = {{0, 0x0b7},  {1, 0xee0},  {2, 0x44d},  {3, 0x441},  {4, 0x8c3},
                                          {5, 0xc72},  {6, 0x0e6},  {7, 0x82a},  {8, 0x03f},  {9, 0x335},
                                          {10, 0x9d4}, {11, 0x7bb}, {12, 0x850}, {13, 0xcdf}, {14, 0x02b},
                                          {15, 0x114}, {0, 0x1b7}};

// A table of the radio maker's that only a file gives whole: the rows known here are kept with their places;
// only known rows are ever written.
struct urtw_table {
    const char* name;
    uint32_t rows;
    uint16_t columns;
    uint16_t width;
    uint32_t* values;
    bool* known;
    // Rows lie one after another: with three columns, row 2 column 1 is values[7]. The stored
    // value means something only where known[row] is true, so readers test that first.
    uint32_t value(uint32_t row, unsigned column) const { return values[row * columns + column]; }
};

template <uint32_t Rows, uint16_t Columns>
struct table_store {
    // The objects made from this have static storage. They start out zeroed, with no row known,
    // and outlive the urtw_table entries that point into them.
    uint32_t values[Rows * Columns];
    bool known[Rows];
};

template <uint32_t R, uint16_t C>
constexpr urtw_table table_of(const char* name, table_store<R, C>& s, uint16_t width)
{
    return {name, R, C, width, s.values, s.known};
}

// The given rows: (row, values...).
table_store<37, 2> rf2_v1 = {};
table_store<40, 2> rf2_v2 = {};
table_store<27, 2> rf3_v1 = {};
table_store<31, 2> rf3_v2 = {};
table_store<95, 1> rxgain_v1 = {}, rxgain_v2 = {};
table_store<128, 1> agc_v1 = {}, agc_v2 = {};
table_store<60, 1> ofdm_v2 = {};
table_store<93, 3> regtbl_b = {};

urtw_table t_rf_part2 = table_of("urtw_8225_rf_part2", rf2_v1, 1);
urtw_table t_v2_rf_part2 = table_of("urtw_8225v2_rf_part2", rf2_v2, 1);
urtw_table t_rf_part3 = table_of("urtw_8225_rf_part3", rf3_v1, 1);
urtw_table t_v2_rf_part3 = table_of("urtw_8225v2_rf_part3", rf3_v2, 1);
urtw_table t_rxgain = table_of("urtw_8225_rxgain", rxgain_v1, 2);
urtw_table t_v2_rxgain = table_of("urtw_8225v2_rxgain", rxgain_v2, 2);
urtw_table t_agc = table_of("urtw_8225_agc", agc_v1, 1);
urtw_table t_v2_agc = table_of("urtw_8225v2_agc", agc_v2, 1);
urtw_table t_v2_ofdm = table_of("urtw_8225v2_ofdm", ofdm_v2, 1);
urtw_table t_regtbl = table_of("urtw_8187b_regtbl", regtbl_b, 1);

urtw_table* const all_tables[] = {&t_rf_part2,  &t_v2_rf_part2, &t_rf_part3, &t_v2_rf_part3, &t_rxgain,
                                  &t_v2_rxgain, &t_agc,         &t_v2_agc,   &t_v2_ofdm,     &t_regtbl};

// Gives one row its values and marks it as known. The list must have as many values as the table
// has columns, since a longer one would run into the next row. On a two-column table, row 1 fills
// values[2] and values[3].
void know(urtw_table& t, uint32_t row, std::initializer_list<uint32_t> values)
{
    unsigned k = 0;
    for (uint32_t v : values)
        t.values[row * t.columns + k++] = v;
    t.known[row] = true;
}

void know_given_rows()
{
    for (urtw_table* t : {&t_rf_part2, &t_v2_rf_part2}) {
        know(*t, 0, {0x00, 0x01});
        know(*t, 1, {0x01, 0x02});
        know(*t, 2, {0x02, 0x42});
        // The last two rows are counted from the end because the tables differ in length: they are
        // 35 and 36 in the first table, 38 and 39 in the second.
        know(*t, t->rows - 2, {0x26, 0x90});
        know(*t, t->rows - 1, {0x27, 0x88});
    }
    for (urtw_table* t : {&t_rf_part3, &t_v2_rf_part3}) {
        know(*t, 0, {0x00, 0x98});
        know(*t, 1, {0x03, 0x20});
        know(*t, 2, {0x04, 0x7e});
    }
    for (urtw_table* t : {&t_rxgain, &t_v2_rxgain})
        for (uint32_t i = 0; i < 3; i++)
            know(*t, i, {0x0400 + i});
    know(t_agc, 0, {0x9e});
    know(t_v2_agc, 0, {0x5e});
    know(t_v2_ofdm, 0, {0x10});
    know(t_v2_ofdm, 1, {0x0d});
    know(t_v2_ofdm, 2, {0x01});
    const uint8_t first[6][2] = {{0xf0, 0x32}, {0xf1, 0x32}, {0xf2, 0x00},
                                 {0xf3, 0x00}, {0xf4, 0x32}, {0xf5, 0x43}};
    for (uint32_t i = 0; i < 6; i++)
        know(t_regtbl, i, {first[i][0], first[i][1], 0});
    know(t_regtbl, 92, {0x8f, 0x00, 0});
}

// Returns null when the file's table can be used, otherwise the reason as text. The shape is
// checked first, because comparing rows makes sense only when both sides have the same rows and
// columns.
const char* check_table(const urtw_table& t, const firmware_table& file)
{
    if (const char* why = firmware_table_misshapen(file, t.rows, t.columns, t.width))
        return why;
    if (firmware_table_known_differ(file, t.rows, t.columns, t.values, t.known))
        return "a known row differs";
    return nullptr;
}

constinit firmware_tables_once tables_once{};
firmware_absent absent; // under tables_once.lock

} // namespace

// Fills the tables once, however many adapters attach. The built-in rows go in first because a
// file's table is compared with them before it is taken. Until this has run no row is known, and
// the radio initialisations would skip every table row without an error.
void urtw_load_tables(const char* device)
{
    firmware_tables_read_once(tables_once, [device] {
        know_given_rows();
        firmware_absent_clear(&absent);
        for (urtw_table* t : all_tables) {
            const auto check = [t](const firmware_table& f) { return check_table(*t, f); };
            const auto take = [t](const firmware_table& f) {
                firmware_table_take(f, t->rows, t->columns, t->values, t->known);
            };
            if (firmware_table_try("urtw", device, t->name, check, take))
                continue;
            unsigned known = 0;
            for (uint32_t i = 0; i < t->rows; i++)
                known += t->known[i];
            // A table without an acceptable file keeps its built-in rows. The count of known rows
            // against the total goes into one combined message.
            firmware_absent_add(&absent, t->name, known, unsigned(t->rows));
        }
        firmware_absent_print(&absent, device);
    });
}

namespace {

// The known rows of a (PHY register, value) table, each write followed by `pause` ms.
int write_phy_table(urtw_softc* sc, const urtw_table& t, bool is_cck, unsigned pause)
{
    for (uint32_t i = 0; i < t.rows; i++) {
        if (!t.known[i])
            continue;
        const uint8_t reg = uint8_t(t.value(i, 0)), value = uint8_t(t.value(i, 1));
        URTW_TRY(is_cck ? cck(sc, reg, value) : ofdm(sc, reg, value));
        if (pause)
            pause_ms(sc, pause);
    }
    return 0;
}

int write_rxgain(urtw_softc* sc, const urtw_table& t)
{
    // The radio numbers its gain entries from 1, the table from 0. Each entry takes two writes,
    // the number to register 1 and the value to register 2: entry 1 sends 1 and then 0x400.
    // Callers set bit 8 of radio register 0 before this and clear it afterwards.
    for (uint32_t i = 1; i <= 95; i++) {
        if (!t.known[i - 1])
            continue;
        URTW_TRY(rf(sc, 1, uint16_t(i)));
        URTW_TRY(rf(sc, 2, uint16_t(t.value(i - 1, 0))));
    }
    return 0;
}

int write_agc(urtw_softc* sc, const urtw_table& t, uint8_t value_reg, uint8_t index_reg, bool clear)
{
    for (uint32_t i = 0; i < 128; i++) {
        if (!t.known[i])
            continue;
        // The value is written first, and the index with bit 7 set then stores it: entry 5 is
        // stored by writing 0x85. With clear, the index register returns to 0 after each entry.
        URTW_TRY(ofdm(sc, value_reg, uint8_t(t.value(i, 0))));
        URTW_TRY(ofdm(sc, index_reg, uint8_t(0x80 + i)));
        if (clear)
            URTW_TRY(ofdm(sc, index_reg, 0));
    }
    return 0;
}

int write_cck_row(urtw_softc* sc, const uint8_t (&row)[8])
{
    // The eight values fill CCK registers 0x44 to 0x4b.
    for (uint8_t i = 0; i < 8; i++)
        URTW_TRY(cck(sc, uint8_t(0x44 + i), row[i]));
    return 0;
}

bool is_11g(const ieee80211_channel* c)
{
    constexpr uint16_t g = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_DYN;
    // Both flags have to be present, so the mask is compared in full; a plain nonzero test would
    // accept every 2 GHz channel. A null channel counts as not 11g.
    return c != nullptr && (c->ic_flags & g) == g;
}

// The gain must be 0 to 6, the rows of the table; nothing is checked here.
int urtw_8225_setgain(urtw_softc* sc, int gain)
{
    URTW_TRY(ofdm(sc, 0x0d, urtw_8225_gain[gain][0]));
    URTW_TRY(ofdm(sc, 0x1b, urtw_8225_gain[gain][2]));
    URTW_TRY(ofdm(sc, 0x1d, urtw_8225_gain[gain][3]));
    return ofdm(sc, 0x23, urtw_8225_gain[gain][1]);
}

int urtw_8185_tx_antenna(urtw_softc* sc)
{
    URTW_TRY(urtw_write8_c(sc, R_TX_ANTENNA, 0x03));
    pause_ms(sc, 1);
    return 0;
}

// Puts the radio's pins into a known state and then waits half a second for the radio. Bit 7 of
// the extra register E_GPIO is set with a read first, so its other bits survive.
int urtw_8225_usb_init(urtw_softc* sc)
{
    URTW_TRY(urtw_write8_c(sc, R_RF_SELECT_HI, 0));
    URTW_TRY(urtw_write8_c(sc, R_GPIO, 0));
    uint8_t v;
    URTW_TRY(urtw_read8e(sc, E_GPIO, &v));
    URTW_TRY(urtw_write8e(sc, E_GPIO, v | 0x80));
    URTW_TRY(urtw_write8_c(sc, R_RF_SELECT_HI, 4));
    URTW_TRY(urtw_write8_c(sc, R_GPIO, 0x20));
    URTW_TRY(urtw_write8_c(sc, R_GP_ENABLE, 0));
    URTW_TRY(urtw_write16_c(sc, R_RF_OUT, 0x0080));
    URTW_TRY(urtw_write16_c(sc, R_RF_SELECT, 0x0080));
    URTW_TRY(urtw_write16_c(sc, R_RF_ENABLE, 0x0080));
    pause_ms(sc, 500);
    return 0;
}

// Steps shared by both RTL8187 radios up to the radio's own registers.
int urtw_8225_common_start(urtw_softc* sc, unsigned final_sleep)
{
    URTW_TRY(urtw_set_mode(sc, MODE_CONFIG));
    URTW_TRY(urtw_8180_set_anaparam(sc, ANAPARAM_8225));
    URTW_TRY(urtw_8225_usb_init(sc));
    URTW_TRY(urtw_write32_c(sc, R_RF_TIMING, 0x000a8008));
    uint16_t unused;
    URTW_TRY(urtw_read16_c(sc, R_RATES, &unused));
    URTW_TRY(urtw_write16_c(sc, R_RATES, 0xffff));
    URTW_TRY(urtw_write32_c(sc, R_RF_PARA, 0x00100044));
    // Setting the analogue parameters above ended in normal mode, so configuration mode is entered
    // again for the write to R_CONFIG3.
    URTW_TRY(urtw_set_mode(sc, MODE_CONFIG));
    URTW_TRY(urtw_write8_c(sc, R_CONFIG3, 0x44));
    URTW_TRY(urtw_set_mode(sc, MODE_NORMAL));
    URTW_TRY(urtw_write16_c(sc, R_RF_ENABLE, 0x1ff7));
    pause_ms(sc, final_sleep);
    return 0;
}

int urtw_8225_set_txpwrlvl(urtw_softc* sc, unsigned c)
{
    // The level is capped at 11, two groups of six. Power 9 gives group 1, gain 0x06 >> 1 = 3, and
    // row 3 of the CCK table. Channel 14 takes its rows from a table of its own.
    const unsigned l = min(unsigned(sc->cck_power[c]), 11u);
    URTW_TRY(urtw_write8_c(sc, R_TX_GAIN_CCK, uint8_t(urtw_8225_tx_gain_cck_ofdm[l / 6] >> 1)));
    URTW_TRY(write_cck_row(sc, c == 14 ? urtw_8225_txpwr_cck_ch14[l % 6] : urtw_8225_txpwr_cck[l % 6]));
    pause_ms(sc, 1);
    URTW_TRY(urtw_8185_set_anaparam2(sc, ANAPARAM2_8225));
    URTW_TRY(ofdm(sc, 2, 0x42));
    URTW_TRY(ofdm(sc, 6, 0));
    URTW_TRY(ofdm(sc, 8, 0));
    // The OFDM level is the stored power plus 10, at most 25. Power 8 gives 18: group 3, gain 0x1e
    // >> 1 = 0x0f, and fine value 0, which is 0x80.
    const unsigned m = sc->ofdm_power[c] > 15 ? 25 : sc->ofdm_power[c] + 10u;
    URTW_TRY(urtw_write8_c(sc, R_TX_GAIN_OFDM, uint8_t(urtw_8225_tx_gain_cck_ofdm[m / 6] >> 1)));
    URTW_TRY(ofdm(sc, 5, urtw_8225_txpwr_ofdm[m % 6]));
    URTW_TRY(ofdm(sc, 7, urtw_8225_txpwr_ofdm[m % 6]));
    pause_ms(sc, 1);
    return 0;
}

int urtw_8225v2_set_txpwrlvl(urtw_softc* sc, unsigned c)
{
    URTW_TRY(write_cck_row(sc, c == 14 ? urtw_8225v2_txpwr_cck_ch14[0] : urtw_8225v2_txpwr_cck[0]));
    // On this radio the gain table has one entry per level, so the CCK row stays at the first one
    // and the level alone changes the power. The base is added after capping the channel's power
    // at 15: base 4 and power 12 give entry 16. The cap at 35 is the end of the table.
    const unsigned l = min(min(unsigned(sc->cck_power[c]), 15u) + sc->cck_power_base, 35u);
    URTW_TRY(urtw_write8_c(sc, R_TX_GAIN_CCK, urtw_8225v2_tx_gain_cck_ofdm[l]));
    pause_ms(sc, 1);
    URTW_TRY(urtw_8185_set_anaparam2(sc, ANAPARAM2_8225));
    URTW_TRY(ofdm(sc, 2, 0x42));
    URTW_TRY(ofdm(sc, 5, 0));
    URTW_TRY(ofdm(sc, 6, 0x40));
    URTW_TRY(ofdm(sc, 7, 0));
    URTW_TRY(ofdm(sc, 8, 0x40));
    // Works as for the CCK level, with 10 added to the channel's power first: base 4 and power 12
    // give entry 26.
    const unsigned m =
        min(sc->ofdm_power_base + (sc->ofdm_power[c] > 15 ? 25u : sc->ofdm_power[c] + 10u), 35u);
    URTW_TRY(urtw_write8_c(sc, R_TX_GAIN_OFDM, urtw_8225v2_tx_gain_cck_ofdm[m]));
    pause_ms(sc, 1);
    return 0;
}

// Sets the power for the channel, tunes through radio register 7, waits 10 ms and then writes the
// timing registers. The channel must be 1 to 14, since it indexes the tables unchecked;
// urtw_set_chan makes sure of that.
int set_chan_8187(urtw_softc* sc, unsigned c, bool v2)
{
    ieee80211com* ic = &sc->sc_ic;
    URTW_TRY(v2 ? urtw_8225v2_set_txpwrlvl(sc, c) : urtw_8225_set_txpwrlvl(sc, c));
    URTW_TRY(rf(sc, 7, urtw_8225_channel[c]));
    pause_ms(sc, 10);
    URTW_TRY(urtw_write8_c(sc, R_SIFS, 0x22));
    // Slot time is 9 µs when the short slot flag is set and the requested state is association,
    // and 20 µs otherwise. The state comes from requested_state, so that has to be set before the
    // channel is.
    const bool short_slot = sc->requested_state == IEEE80211_S_ASSOC && (ic->ic_flags & IEEE80211_F_SHSLOT);
    URTW_TRY(urtw_write8_c(sc, R_SLOT, short_slot ? 9 : 0x14));
    // The timings follow the channel in ic_ibss_chan, not the number passed in.
    const bool g = is_11g(ic->ic_ibss_chan);
    URTW_TRY(urtw_write8_c(sc, R_DIFS, g ? 0x14 : 0x24));
    URTW_TRY(urtw_write8_c(sc, R_TIMING35, g ? 0x47 : 0x37));
    return urtw_write8_c(sc, R_CW_VAL, g ? 0x73 : 0xa5);
}

int urtw_8225_rf_set_chan(urtw_radio* r, unsigned c) { return set_chan_8187(r->sc, c, false); }
int urtw_8225v2_rf_set_chan(urtw_radio* r, unsigned c) { return set_chan_8187(r->sc, c, true); }

int urtw_8225_rf_init(urtw_radio* r)
{
    urtw_softc* sc = r->sc;
    // The waits below are part of the radio's start-up sequence. This older radio gets a longer
    // pause inside the common start-up and none between its register writes.
    URTW_TRY(urtw_8225_common_start(sc, 500));
    for (const rf_pair& p : urtw_8225_rf_part1)
        URTW_TRY(rf(sc, p.reg, p.value));
    pause_ms(sc, 50);
    // Raising and then dropping bit 11 of radio register 2 starts the radio's calibration. Both
    // waits give it time before the gain table is loaded.
    URTW_TRY(rf(sc, 2, 0xc4d));
    pause_ms(sc, 200);
    URTW_TRY(rf(sc, 2, 0x44d));
    pause_ms(sc, 200);
    URTW_TRY(rf(sc, 0, 0x127));
    URTW_TRY(write_rxgain(sc, t_rxgain));
    URTW_TRY(rf(sc, 0, 0x027));
    URTW_TRY(rf(sc, 0, 0x22f));
    URTW_TRY(write_agc(sc, t_agc, 0x0b, 0x0a, false));
    URTW_TRY(write_phy_table(sc, t_rf_part2, false, 1));
    URTW_TRY(urtw_8225_setgain(sc, 4));
    URTW_TRY(write_phy_table(sc, t_rf_part3, true, 1));
    URTW_TRY(urtw_write8_c(sc, R_CONFIG4, 0x0d));
    // Initialisation has no channel from the stack yet, so it uses channel 1 for the power here
    // and for tuning at the end.
    URTW_TRY(urtw_8225_set_txpwrlvl(sc, 1));
    URTW_TRY(cck(sc, 0x10, 0x9b));
    pause_ms(sc, 1);
    URTW_TRY(ofdm(sc, 0x26, 0x90));
    pause_ms(sc, 1);
    URTW_TRY(urtw_8185_tx_antenna(sc));
    URTW_TRY(urtw_write32_c(sc, R_RF_SETUP, 0x3dc00002));
    return urtw_8225_rf_set_chan(r, 1);
}

int urtw_8225_rf_set_sens(urtw_radio* r)
{
    urtw_softc* sc = r->sc;
    // The gain and threshold tables have seven rows, so a setting above 6 cannot be used as an
    // index and is refused.
    if (r->sensitivity > 6)
        return -1;
    URTW_TRY(rf(sc, 0x0c, r->sensitivity > 4 ? 0x850 : 0x050));
    r->sensitivity = 6 - r->sensitivity;
    URTW_TRY(urtw_8225_setgain(sc, r->sensitivity));
    return cck(sc, 0x41, urtw_8225_threshold[r->sensitivity]);
}

int urtw_8225v2_rf_init(urtw_radio* r)
{
    urtw_softc* sc = r->sc;
    URTW_TRY(urtw_8225_common_start(sc, 1000));
    for (const rf_pair& p : urtw_8225v2_rf_part1) {
        URTW_TRY(rf(sc, p.reg, p.value));
        pause_ms(sc, 1);
    }
    pause_ms(sc, 50);
    URTW_TRY(rf(sc, 0, 0x1b7));
    URTW_TRY(write_rxgain(sc, t_v2_rxgain));
    URTW_TRY(rf(sc, 3, 0x002));
    URTW_TRY(rf(sc, 5, 0x004));
    URTW_TRY(rf(sc, 0, 0x0b7));
    URTW_TRY(rf(sc, 2, 0xc4d));
    pause_ms(sc, 100);
    URTW_TRY(rf(sc, 2, 0x44d));
    pause_ms(sc, 100);
    uint32_t v;
    // Register 6 was set to 0x0e6 by the table above, and reading it back shows whether the
    // calibration took.
    URTW_TRY(urtw_8225_read(sc, 6, &v));
    if (v != 0xe6) {
        printf("%s: expect 0xe6!! (%#x)\n", xname(sc), v);
        // A clear bit 7 means it did not, and the calibration is run once more. A second miss is
        // only printed and the initialisation goes on. Another odd value with bit 7 set gets the
        // first message and no second try.
        if (!(v & 0x80)) {
            URTW_TRY(rf(sc, 2, 0xc4d));
            pause_ms(sc, 200);
            URTW_TRY(rf(sc, 2, 0x44d));
            pause_ms(sc, 100);
            URTW_TRY(urtw_8225_read(sc, 6, &v));
            if (!(v & 0x80))
                printf("%s: RF calibration failed\n", xname(sc));
        }
    }
    pause_ms(sc, 100);
    URTW_TRY(rf(sc, 0, 0x2bf));
    // This radio shares the gain control table of the older one; t_v2_agc is loaded by the
    // RTL8187B's initialisation.
    URTW_TRY(write_agc(sc, t_agc, 0x0b, 0x0a, false));
    URTW_TRY(write_phy_table(sc, t_v2_rf_part2, false, 0));
    // Registers for the three columns of the gain row, in the same order.
    const uint8_t regs[3] = {0x0d, 0x1b, 0x1d};
    for (unsigned i = 0; i < 3; i++) {
        URTW_TRY(ofdm(sc, regs[i], urtw_8225v2_gain_bg[4][i]));
        pause_ms(sc, 1);
    }
    URTW_TRY(ofdm(sc, 0x21, 0x17));
    pause_ms(sc, 1);
    URTW_TRY(write_phy_table(sc, t_v2_rf_part3, true, 0));
    URTW_TRY(urtw_write8_c(sc, R_CONFIG4, 0x0d));
    URTW_TRY(urtw_8225v2_set_txpwrlvl(sc, 1));
    URTW_TRY(cck(sc, 0x10, 0x9b));
    URTW_TRY(ofdm(sc, 0x26, 0x90));
    URTW_TRY(urtw_8185_tx_antenna(sc));
    URTW_TRY(urtw_write32_c(sc, R_RF_SETUP, 0x3dc00002));
    return urtw_8225v2_rf_set_chan(r, 1);
}

int urtw_8225v2_b_rf_set_chan(urtw_radio* r, unsigned c)
{
    urtw_softc* sc = r->sc;
    const bool rev_b = sc->variant_flags & URTW_VER_8187B_B;
    // Revision B works 7 steps lower than the others. With base 3 and channel power 5 the level is
    // 3 + 12 = 15, which picks row 2; on revision B it is 8, which picks row 1.
    int l = sc->cck_power_base + (rev_b ? -7 : 0) + (sc->cck_power[c] + 7 <= 15 ? sc->cck_power[c] + 7 : 22);
    unsigned row;
    if (rev_b)
        row = l <= 6 ? 0 : l <= 11 ? 1 : 2;
    else
        row = l <= 5 ? 0 : l <= 11 ? 1 : l <= 17 ? 2 : 3;
    URTW_TRY(write_cck_row(sc, c == 14 ? urtw_8225v2_txpwr_cck_ch14[row] : urtw_8225v2_txpwr_cck[row]));
    // The row has been chosen from the unclamped level. The clamp is for the gain table, which has
    // entries 0 to 35. The register takes twice the entry: level 15 writes 30.
    l = max(0, min(l, 35));
    URTW_TRY(urtw_write8_c(sc, R_TX_GAIN_CCK, uint8_t(urtw_8225v2_tx_gain_cck_ofdm[unsigned(l)] * 2)));
    const int m =
        (rev_b ? -8 : 0) + (sc->ofdm_power[c] + 10 <= 15 ? sc->ofdm_power[c] + 10 : 25) + sc->ofdm_power_base;
    URTW_TRY(urtw_write8_c(sc, R_TX_GAIN_OFDM,
                           uint8_t(urtw_8225v2_tx_gain_cck_ofdm[unsigned(max(0, min(m, 35)))] * 2)));
    // Uses m before its clamp. With base 2 and channel power 4, m is 16 and the value 0x54;
    // revision B subtracts 8 and gets 0x60.
    const uint8_t v = rev_b ? (m > 11 ? 0x5c : 0x60) : (m <= 11 ? 0x5c : m <= 17 ? 0x54 : 0x50);
    URTW_TRY(ofdm(sc, 0x87, v));
    URTW_TRY(ofdm(sc, 0x89, v));
    URTW_TRY(rf(sc, 7, urtw_8225_channel[c]));
    // These 16-bit writes replace only the low halves of registers that urtw_8187b_init fills with
    // 32-bit values.
    for (uint8_t reg : {uint8_t(0xf0), uint8_t(0xf4), uint8_t(0xf8), uint8_t(0xfc)})
        URTW_TRY(urtw_write16_c(sc, reg, 0x5114));
    return 0;
}

int urtw_8225v2_b_rf_init(urtw_radio* r)
{
    // The RTL8187B's start: MAC registers first, then the register table, the radio, and the
    // baseband. It does not use urtw_8225_common_start.
    urtw_softc* sc = r->sc;
    ieee80211com* ic = &sc->sc_ic;
    URTW_TRY(urtw_write16_c(sc, R_RATE_FALLBACK, 0x0fff));
    URTW_TRY(update8(sc, R_CW_CONF, 0, 0x02));
    URTW_TRY(update8(sc, R_TX_AGC_CTL, 0, 0x03));
    URTW_TRY(urtw_write16_c(sc, 0xe0, 0x0fff, 1));
    URTW_TRY(update8(sc, R_RATE_CTL, 0, 0x80));
    URTW_TRY(urtw_write16_c(sc, 0x70, 100));
    URTW_TRY(urtw_write16_c(sc, 0x72, 2));
    URTW_TRY(urtw_write16_c(sc, 0xd4, 0xffff, 1));
    URTW_TRY(urtw_set_mode(sc, MODE_CONFIG));
    // Bits 6 and 7 form one field: both are cleared and bit 7 is set, whatever was there.
    URTW_TRY(update8(sc, R_B_SETUP, 0xc0, 0x80));
    URTW_TRY(urtw_set_mode(sc, MODE_NORMAL));
    URTW_TRY(urtw_write8_c(sc, R_WPA_CONFIG, 0));

    // Best effort: a failure ends only its group.
    [&]() -> int {
        // URTW_TRY returns from the lambda here, and its result is thrown away, so a failed write
        // skips the rest of this group and the initialisation continues below. Each row is a
        // register, a value and a page.
        for (uint32_t i = 0; i < t_regtbl.rows; i++)
            if (t_regtbl.known[i])
                URTW_TRY(urtw_write8_c(sc, uint8_t(t_regtbl.value(i, 0)), uint8_t(t_regtbl.value(i, 1)),
                                       t_regtbl.value(i, 2)));
        URTW_TRY(urtw_write16_c(sc, 0xe8, 0xfa50));
        URTW_TRY(urtw_write16_c(sc, 0xe2, 0));
        URTW_TRY(urtw_write32_c(sc, 0xf0, 0, 1));
        URTW_TRY(urtw_write32_c(sc, 0xf4, 0, 1));
        URTW_TRY(urtw_write8_c(sc, 0xf8, 0, 1));
        return urtw_write32_c(sc, R_RF_TIMING, 0x00004001);
    }();
    URTW_TRY(urtw_write16_c(sc, 0x72, 0x569a, 2));
    URTW_TRY(urtw_set_mode(sc, MODE_CONFIG));
    URTW_TRY(update8(sc, R_CONFIG3, 0, 0x40));
    URTW_TRY(urtw_set_mode(sc, MODE_NORMAL));
    [&]() -> int {
        // The radio's pins and their 100 ms wait form the second such group: if one write fails,
        // the wait is skipped as well.
        URTW_TRY(urtw_write16_c(sc, R_RF_OUT, 0x0480));
        URTW_TRY(urtw_write16_c(sc, R_RF_SELECT, 0x2488));
        URTW_TRY(urtw_write16_c(sc, R_RF_ENABLE, 0x1fff));
        pause_ms(sc, 100);
        return 0;
    }();
    // The last row sets register 0 to 0x1b7, which opens the bank the gain table needs. Nothing
    // may come between this loop and write_rxgain that changes register 0.
    for (const rf_pair& p : urtw_8225v2_b_rf)
        URTW_TRY(rf(sc, p.reg, p.value));
    URTW_TRY(write_rxgain(sc, t_v2_rxgain));
    URTW_TRY(rf(sc, 3, 0x080));
    URTW_TRY(rf(sc, 5, 0x004));
    URTW_TRY(rf(sc, 0, 0x0b7));
    URTW_TRY(rf(sc, 2, 0xc4d));
    URTW_TRY(rf(sc, 2, 0x44d));
    URTW_TRY(rf(sc, 0, 0x2bf));
    URTW_TRY(urtw_write8_c(sc, R_TX_GAIN_CCK, 3));
    URTW_TRY(urtw_write8_c(sc, R_TX_GAIN_OFDM, 7));
    URTW_TRY(urtw_write8_c(sc, R_TX_ANTENNA, 3));
    // Register 0x80 holds 0x12 while the gain control table is loaded and goes back to 0x10
    // afterwards.
    URTW_TRY(ofdm(sc, 0x80, 0x12));
    URTW_TRY(write_agc(sc, t_v2_agc, 0x0f, 0x0e, true));
    URTW_TRY(ofdm(sc, 0x80, 0x10));
    // This table has one column: the row number itself is the OFDM register.
    for (uint32_t i = 0; i < t_v2_ofdm.rows; i++)
        if (t_v2_ofdm.known[i])
            URTW_TRY(ofdm(sc, uint8_t(i), uint8_t(t_v2_ofdm.value(i, 0))));
    [&]() -> int {
        const bool g = is_11g(ic->ic_ibss_chan);
        // The second value is 10 µs plus two slots: 10 + 2 * 9 = 28 for 11g and 10 + 2 * 20 = 50
        // otherwise.
        const uint8_t slot = g ? 9 : 20, value = g ? 28 : 50;
        URTW_TRY(urtw_write8_c(sc, R_SIFS, 0x22));
        URTW_TRY(urtw_write8_c(sc, R_SLOT, slot));
        for (uint8_t reg : {uint8_t(0xf0), uint8_t(0xf4), uint8_t(0xf8), uint8_t(0xfc)})
            URTW_TRY(urtw_write8_c(sc, reg, value));
        URTW_TRY(urtw_write8_c(sc, R_DIFS, value));
        return urtw_write8_c(sc, 0x2d, 0x5b);
    }();
    URTW_TRY(ofdm(sc, 0x97, 0x46));
    URTW_TRY(ofdm(sc, 0xa4, 0xb6));
    URTW_TRY(ofdm(sc, 0x85, 0xfc));
    URTW_TRY(cck(sc, 0xc1, 0x88));
    return urtw_8225v2_b_rf_set_chan(r, 1);
}

} // namespace

// Has to run before the first initialisation, which calls through these pointers. The RTL8187B has
// a radio programming of its own, so v2 is not looked at for it. Only the oldest radio sets a
// sensitivity; the others leave that pointer null and urtw_init tests it.
void urtw_set_radio_ops(urtw_softc* sc, bool v2)
{
    urtw_radio* r = &sc->radio;
    r->sc = sc;
    r->radio_set_sensitivity = nullptr;
    if (urtw_is_b(sc)) {
        r->radio_init = urtw_8225v2_b_rf_init;
        r->radio_set_channel = urtw_8225v2_b_rf_set_chan;
    } else if (v2) {
        r->radio_init = urtw_8225v2_rf_init;
        r->radio_set_channel = urtw_8225v2_rf_set_chan;
    } else {
        r->radio_init = urtw_8225_rf_init;
        r->radio_set_channel = urtw_8225_rf_set_chan;
        r->radio_set_sensitivity = urtw_8225_rf_set_sens;
    }
    r->max_sensitivity = 6;
    r->sensitivity = 4;
}

// Link status, receiver and transmitter.

int urtw_update_msr(urtw_softc* sc)
{
    uint8_t v;
    URTW_TRY(urtw_read8_c(sc, R_MSR, &v));
    // Clears the two link bits first, so leaving the RUN state also takes the link down in the
    // chip. The state is read from requested_state, which must be updated before this is called.
    v &= uint8_t(~0x0c);
    if (urtw_is_b(sc))
        v |= 0x10;
    if (sc->requested_state == IEEE80211_S_RUN)
        v |= 0x08;
    return urtw_write8_c(sc, R_MSR, v);
}

namespace {

int urtw_rx_enable(urtw_softc* sc)
{
    // Forgets a half-received unit from before the stop, so the first new transfer is not joined
    // to old data.
    sc->rx_unit_continues = false;
    const usbd_status status = urtw_rx_submit(sc);
    // The transfers finish later, so "in progress" is the normal answer. They are queued before
    // the receiver is switched on, so there is already a buffer for the first frame.
    if (status != USBD_NORMAL_COMPLETION && status != USBD_IN_PROGRESS) {
        printf("%s: could not queue Rx transfer\n", xname(sc));
        return int(status);
    }
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    uint32_t w;
    URTW_TRY(urtw_read32_c(sc, R_RX_CONF, &w));
    w &= 0xff03efd0;
    // Monitor mode is tested first and wins over the promiscuous flag. The mask above has cleared
    // the filter bits, so nothing is left over from an earlier mode.
    if (ic->ic_opmode == IEEE80211_M_MONITOR)
        w |= 0x0054100d;
    else if (ifp->if_flags & (IFF_PROMISC | IFF_ALLMULTI))
        w |= 0x0014000d;
    else
        w |= 0x0094000e;
    // Replaces the receive settings in bits 8 to 15, except for bits 11 and 12, which are set in
    // any case, and adds bits 28 and 31.
    w = (w & 0xffff18ff) | 0x9000fc00;
    URTW_TRY(urtw_write32_c(sc, R_RX_CONF, w));
    return update8(sc, R_CMD, 0, CMD_RX);
}

int urtw_tx_enable(urtw_softc* sc)
{
    if (urtw_is_b(sc)) {
        URTW_TRY(urtw_write32_c(sc, R_TX_CONF, 0x50e00707));
    } else {
        URTW_TRY(update8(sc, R_CW_CONF, 0x03, 0));
        URTW_TRY(update8(sc, R_TX_AGC_CTL, 0x07, 0));
        uint32_t t;
        URTW_TRY(urtw_read32_c(sc, R_TX_CONF, &t));
        // Clears the low half and bits 17 and 18, then puts the RTS retry limit in bits 0 to 7 and
        // the data limit in bits 8 to 15: limits of 7 and 7 give 0x0707. Bits 17 and 18 are the
        // pair urtw_set_chan changes while it tunes.
        t = (t & 0xfff90000) | sc->rts_retry_limit | uint32_t(sc->data_retry_limit) << 8;
        t = (t & 0xfe1effff) | 0x80f80000;
        URTW_TRY(urtw_write32_c(sc, R_TX_CONF, t));
    }
    return update8(sc, R_CMD, 0, CMD_TX);
}

int reset_command(urtw_softc* sc)
{
    uint8_t v;
    URTW_TRY(urtw_read8_c(sc, R_CMD, &v));
    // Keeps bit 1 and drops the receive and transmit bits, so both stop with the reset. The chip
    // clears the reset bit itself when it has finished, which is checked after 100 ms.
    URTW_TRY(urtw_write8_c(sc, R_CMD, uint8_t((v & 0x02) | CMD_RST)));
    pause_ms(sc, 100);
    URTW_TRY(urtw_read8_c(sc, R_CMD, &v));
    if (v & CMD_RST) {
        printf("%s: reset timeout\n", xname(sc));
        return -1; // not an error: the caller goes on
    }
    return 0;
}

int urtw_reset(urtw_softc* sc)
{
    URTW_TRY(urtw_8180_set_anaparam(sc, ANAPARAM_8225));
    URTW_TRY(urtw_8185_set_anaparam2(sc, ANAPARAM2_8225));
    // Interrupts are masked before the reset and stay so until init_tail enables them.
    URTW_TRY(urtw_write16_c(sc, R_INT_MASK, 0));
    pause_ms(sc, 100);
    URTW_TRY(urtw_write8e(sc, E_RESET, 0x10));
    URTW_TRY(urtw_write8e(sc, E_RESET, 0x11));
    URTW_TRY(urtw_write8e(sc, E_RESET, 0x00));
    pause_ms(sc, 100);
    const int r = reset_command(sc);
    // A timeout ends the reset early but counts as success, so the reload below is skipped. A
    // failed USB request is a real error.
    if (r == -1)
        return 0;
    URTW_TRY(r);
    // Makes the chip load its settings from the EEPROM. The analogue parameters are written again
    // after it, and that also returns the chip to normal mode.
    URTW_TRY(urtw_set_mode(sc, MODE_LOAD));
    pause_ms(sc, 100);
    URTW_TRY(urtw_8180_set_anaparam(sc, ANAPARAM_8225));
    return urtw_8185_set_anaparam2(sc, ANAPARAM2_8225);
}

int own_address(urtw_softc* sc)
{
    ifnet* ifp = ifp_of(sc);
    URTW_TRY(urtw_set_mode(sc, MODE_CONFIG));
    // Taken from the interface at each initialisation, so an address changed while the interface
    // was down takes effect. The address registers are written in configuration mode.
    memcpy(sc->sc_ic.ic_myaddr, CLLADDR(ifp->if_sadl), WLAN_ADDR_LEN);
    URTW_TRY(urtw_set_macaddr(sc, sc->sc_ic.ic_myaddr));
    return urtw_set_mode(sc, MODE_NORMAL);
}

// The steps both initialisations end with.
int init_tail(urtw_softc* sc)
{
    ifnet* ifp = ifp_of(sc);
    ieee80211com* ic = &sc->sc_ic;
    URTW_TRY(urtw_write16_c(sc, R_INT_MASK, 0xffff));
    {
        // The transmit counters are shared with code that runs at network level, so they are reset
        // together under the guard.
        spl_guard net(IPL_NET);
        sc->next_tx_slot = 0;
        sc->tx_in_flight = 0;
        sc->tx_timer = 0;
    }
    // The USB configuration, the pipes and the transfer lists are set up once and kept over later
    // stops and starts. The flag is set only after the last step, so a failed attempt goes through
    // all of them again next time.
    if (!sc->init_done) {
        const usbd_status status = usbd_set_config_no(sc->sc_udev, 1, false);
        if (status != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(sc->sc_dev, "failed to set configuration, err=%s\n", usbd_errstr(status));
            return int(status);
        }
        if (usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface) != USBD_NORMAL_COMPLETION) {
            printf("%s: could not get interface handle\n", xname(sc));
            return EIO;
        }
        URTW_TRY(urtw_open_pipes(sc));
        URTW_TRY(urtw_alloc_rx_data_list(sc));
        URTW_TRY(urtw_alloc_tx_data_list(sc));
        sc->init_done = true;
    }
    URTW_TRY(urtw_rx_enable(sc));
    URTW_TRY(urtw_tx_enable(sc));
    // The interface is marked as running only when receiver and transmitter are both on.
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    ifp->if_flags |= IFF_RUNNING;
    // The channel the stack was given (a monitor's, or the first to scan) is the one the task tunes to.
    if (ic->ic_ibss_chan)
        ic->ic_curchan = ic->ic_ibss_chan;
    usbwifi_first_state(ic, false);
    return 0;
}

} // namespace

int urtw_init(ifnet* ifp)
{
    urtw_softc* sc = static_cast<urtw_softc*>(ifp->if_softc);
    // Stops first, so this also serves as a restart of a running interface.
    urtw_stop(ifp, 0);
    URTW_TRY(urtw_reset(sc));
    URTW_TRY(urtw_write8_c(sc, R_RF_SELECT_HI, 0));
    URTW_TRY(urtw_write8_c(sc, R_GPIO, 0));
    URTW_TRY(urtw_write8_c(sc, R_RF_SELECT_HI, 4));
    URTW_TRY(urtw_led_ctl(sc, URTW_LED_CTL_POWER_ON));
    URTW_TRY(own_address(sc));
    URTW_TRY(urtw_update_msr(sc));
    URTW_TRY(urtw_write32_c(sc, R_TIMER_INT, 0));
    URTW_TRY(urtw_write8_c(sc, R_WPA_CONFIG, 0));
    URTW_TRY(urtw_write8_c(sc, R_RATE_CTL, 0x81));
    // The rates are given in units of 500 kbit/s: 48 is 24 Mbit/s and 12 is 6 Mbit/s.
    const uint8_t i24 = urtw_rate2idx(48), i6 = urtw_rate2idx(12);
    URTW_TRY(urtw_write8_c(sc, R_RATE_FALLBACK, uint8_t(i24 << 4 | i6)));
    uint16_t rates;
    URTW_TRY(urtw_read16_c(sc, R_RATES, &rates));
    // Keeps the top four bits and enables every rate up to 24 Mbit/s. If that rate had index 8,
    // the mask would be (1 << 9) - 1 = 0x1ff.
    rates = uint16_t((rates & 0xf000) | ((1u << (i24 + 1)) - 1));
    URTW_TRY(urtw_write16_c(sc, R_RATES, rates));
    URTW_TRY(sc->radio.radio_init(&sc->radio));
    if (sc->radio.radio_set_sensitivity)
        (void)sc->radio.radio_set_sensitivity(&sc->radio);
    // R_PHY_MAGIC is 1 during the three writes that follow and goes back to 0 after them, so the
    // group has to stay together.
    URTW_TRY(urtw_write16_c(sc, R_PHY_MAGIC, 1));
    URTW_TRY(urtw_write16_c(sc, 0xfe, 0x10));
    URTW_TRY(urtw_write8_c(sc, 0xfc, 0x80));
    URTW_TRY(urtw_write8_c(sc, 0xff, 0x60));
    URTW_TRY(urtw_write16_c(sc, R_PHY_MAGIC, 0));
    URTW_TRY(urtw_write8_c(sc, R_RF_SELECT_HI, 4));
    return init_tail(sc);
}

int urtw_8187b_init(ifnet* ifp)
{
    urtw_softc* sc = static_cast<urtw_softc*>(ifp->if_softc);
    urtw_stop(ifp, 0);
    // The low bytes are 28 for 11g and 50 otherwise, the same numbers the radio initialisation
    // later computes for these registers.
    const uint32_t ac = is_11g(sc->sc_ic.ic_ibss_chan) ? 0x731c : 0x7332;
    for (uint8_t reg : {uint8_t(0xf0), uint8_t(0xf4), uint8_t(0xf8), uint8_t(0xfc)})
        URTW_TRY(urtw_write32_c(sc, reg, ac));
    URTW_TRY(urtw_set_mode(sc, MODE_CONFIG));
    // Both analogue registers are written inside one opening of R_CONFIG3, not through
    // set_anaparam, which would return to normal mode after the first.
    URTW_TRY(update8(sc, R_CONFIG3, 0, 0xc0));
    URTW_TRY(urtw_write32_c(sc, R_ANAPARAM2, 0x727f3f52));
    URTW_TRY(urtw_write32_c(sc, R_ANAPARAM, 0x45090658));
    URTW_TRY(urtw_write8_c(sc, 0xee, 0));
    URTW_TRY(urtw_write8_c(sc, 0x61, 0x10));
    uint8_t v62;
    URTW_TRY(urtw_read8_c(sc, 0x62, &v62));
    // Pulses bit 5 low and then high. Both writes start from the one value read, so the other bits
    // stay as they were.
    URTW_TRY(urtw_write8_c(sc, 0x62, v62 & uint8_t(~0x20)));
    URTW_TRY(urtw_write8_c(sc, 0x62, v62 | 0x20));
    URTW_TRY(update8(sc, R_CONFIG3, 0x40, 0));
    URTW_TRY(urtw_set_mode(sc, MODE_NORMAL));
    const int r = reset_command(sc);
    // Here a reset timeout is passed over and the whole initialisation continues; other failures
    // end it.
    if (r != -1)
        URTW_TRY(r);
    URTW_TRY(own_address(sc));
    URTW_TRY(urtw_update_msr(sc));
    URTW_TRY(sc->radio.radio_init(&sc->radio));
    // Switches on the transmitter and the receiver together, before init_tail sets their
    // configuration.
    URTW_TRY(urtw_write8_c(sc, R_CMD, 0x0c));
    URTW_TRY(urtw_write16_c(sc, R_INT_MASK, 0xffff));
    // Registers appear more than once, so this is a sequence and not a set: 0x42 goes to 0 and
    // then 1 after each group of settings. Sorting or merging the rows would lose those steps.
    for (auto [reg, value] : {std::pair<uint8_t, uint8_t>{0x41, 0xf4},
                              {0x40, 0x00},
                              {0x42, 0x00},
                              {0x42, 0x01},
                              {0x40, 0x0f},
                              {0x42, 0x00},
                              {0x42, 0x01}})
        URTW_TRY(urtw_write8e(sc, reg, value));
    URTW_TRY(update8(sc, 0xdb, 0, 0x04));
    for (auto [reg, value] : {std::pair<uint8_t, uint16_t>{0x72, 0x59fa},
                              {0x74, 0x59d2},
                              {0x76, 0x59d2},
                              {0x78, 0x19fa},
                              {0x7a, 0x19fa},
                              {0x7c, 0x00d0}})
        URTW_TRY(urtw_write16_c(sc, reg, value, 3));
    URTW_TRY(urtw_write8_c(sc, 0x61, 0));
    URTW_TRY(urtw_write8_c(sc, 0x80, 0x0f, 1));
    URTW_TRY(urtw_write8_c(sc, 0x83, 0x03, 1));
    URTW_TRY(urtw_write8_c(sc, 0xda, 0x10));
    URTW_TRY(urtw_write8_c(sc, 0x4d, 0x08, 2));
    URTW_TRY(urtw_write32_c(sc, R_RF_SETUP, 0x0600321b));
    URTW_TRY(urtw_write16_c(sc, 0xec, 0x0800, 1));
    URTW_TRY(urtw_write8_c(sc, 0xbf, 0));
    return init_tail(sc);
}

// Called from a context that may sleep, since it waits and does USB transfers. It returns nothing:
// a channel that cannot be set is at most reported with a message.
void urtw_set_chan(urtw_softc* sc, ieee80211_channel* c)
{
    const unsigned n = ieee80211_chan2ieee(&sc->sc_ic, c);
    // The tables hold channels 1 to 14, and 0xffff stands for any channel.
    if (n == 0 || n == 0xffff || n > 14)
        return;
    uint32_t o;
    // While the radio changes channel, bits 17 and 18 of the transmit configuration are replaced
    // by bit 17 alone: 0x50e00707 becomes 0x50e20707. The value read is kept in o and written back
    // once the radio has had 10 ms to settle.
    if (urtw_read32_c(sc, R_TX_CONF, &o) || urtw_write32_c(sc, R_TX_CONF, (o & ~0x00060000u) | 0x00020000))
        return;
    if (sc->radio.radio_set_channel(&sc->radio, n) != 0) {
        printf("%s could not change the channel\n", xname(sc));
        return;
    }
    pause_ms(sc, 10);
    (void)urtw_write32_c(sc, R_TX_CONF, o);
}

// The LED: only the software strategy is driven here.

namespace {

int urtw_led_on(urtw_softc* sc)
{
    URTW_TRY(urtw_write8_c(sc, R_GPIO, 0x01));
    URTW_TRY(urtw_write8_c(sc, R_GP_ENABLE, 0x00));
    // Recorded only after both writes succeeded, so the flag follows what the chip was really
    // told. The blinking code uses it to choose its first step.
    sc->led_lit = 1;
    return 0;
}

int led_strategy(const urtw_softc* sc)
{
    // Translates the configured LED mode into a strategy. Only strategy 0 is driven by
    // urtw_led_ctl, so modes 1 to 3 leave the LED alone.
    switch (sc->led_mode) {
    case 1:
        return 1;
    case 2:
        return 3;
    case 3:
        return 4;
    default:
        return 0;
    }
}

} // namespace

int urtw_led_off(urtw_softc* sc)
{
    URTW_TRY(urtw_write8_c(sc, R_GPIO, 0x01));
    URTW_TRY(urtw_write8_c(sc, R_GP_ENABLE, 0x01));
    sc->led_lit = 0;
    return 0;
}

// Turns an event into an LED state. led_target remembers what is wanted: 5 for power on, 1 for lit
// with a link, 3 for a transmit blink. Power on is a 100 ms flash done on the spot, while a blink
// runs from the callout.
int urtw_led_ctl(urtw_softc* sc, int event)
{
    if (led_strategy(sc) != 0)
        return USBD_INVAL;
    switch (event) {
    case URTW_LED_CTL_POWER_ON:
        sc->led_target = 5;
        URTW_TRY(urtw_led_on(sc));
        pause_ms(sc, 100);
        return urtw_led_off(sc);
    case URTW_LED_CTL_LINK:
        sc->led_target = 1;
        // During a blink only the target is changed. urtw_ledusbtask sees it at its next step,
        // ends the blink early and leaves the LED lit.
        return sc->blink_running ? 0 : urtw_led_on(sc);
    case URTW_LED_CTL_TX:
        if (sc->blink_running)
            return 0;
        sc->led_target = 3;
        // Two steps, the first being the opposite of the present state: a lit LED goes off and on
        // again, a dark one on and off. Further transmit events are ignored until the blink is
        // over.
        sc->blink_steps = 2;
        sc->blink_running = 1;
        sc->blink_phase = sc->led_lit ? 2 : 1;
        if (!dying(sc))
            callout_schedule(&sc->led_ch, usbwifi_ticks(100));
        return 0;
    default:
        return USBD_INVAL;
    }
}

void urtw_ledtask(void* arg)
{
    urtw_softc* sc = static_cast<urtw_softc*>(arg);
    if (dying(sc))
        return;
    // The callout may not sleep, and the LED registers need USB transfers that do, so the work is
    // passed to the USB task thread.
    usb_add_task(sc->sc_udev, &sc->led_task, USB_TASKQ_DRIVER);
}

void urtw_ledusbtask(void* arg)
{
    urtw_softc* sc = static_cast<urtw_softc*>(arg);
    // Checked again because the device may have gone away between queueing and running.
    if (dying(sc))
        return;
    (void)(sc->blink_phase == 1 ? urtw_led_on(sc) : urtw_led_off(sc));
    if (sc->blink_steps > 0)
        sc->blink_steps--;
    // A blink of two steps passes here once: the first run leaves one step, flips the phase and
    // sets the callout again, and the second run falls through to the end.
    if (sc->blink_steps > 0 && sc->led_target == 3) {
        sc->blink_phase = sc->blink_phase == 1 ? 2 : 1;
        if (!dying(sc))
            callout_schedule(&sc->led_ch, usbwifi_ticks(100));
        return;
    }
    if (sc->led_target == 1 && !sc->led_lit)
        (void)urtw_led_on(sc);
    sc->blink_steps = 0;
    // Cleared last, which lets the next transmit event start a new blink.
    sc->blink_running = 0;
}
