// run's chip layer: the MAC registers behind vendor requests, the ROM (EEPROM or EFUSE) with its
// corrections, the microcode upload, the mailbox to the microcontroller, and the maker's tables read from
// files beside the microcode, of which only the rows the chip's documentation gives are built in.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "dev/firmware/firmware.h"
#include "dev/firmware/firmware_table.h"
#include "dev/usb/if_runvar.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "lib/text_format.h"

#include <initializer_list>

namespace {

// Turns register, ROM and microcode access into USB vendor control requests, and fills the softc
// with the settings the radio layer works from. Registers and blocks go through the region calls;
// the EFUSE and the microcontroller mailbox are in turn driven through registers. run_read_eeprom
// fetches its words through the softc's rom_read hook, so that hook and mac_version, which picks
// offsets and defaults, must be set before it runs. The maker's tables start with a few built-in
// rows marked known, and run_load_tables offers each of them a file that has to agree with those
// rows.
constexpr int RUN_MCU_POLLS = 100;
constexpr int RUN_EFUSE_POLLS = 100;
constexpr unsigned RUN_EFUSE_POLL_MS = 2;
// With a 10 ms pause after each poll, the wait for the microcontroller can last about 10 seconds,
// plus the time of the reads themselves.
constexpr int RUN_MCU_READY_POLLS = 1000;
constexpr unsigned RUN_MCU_POLL_MS = 10;
constexpr unsigned RUN_MCU_START_MS = 10;
constexpr uint16_t RUN_ROM_UNSET = 0xffff;
constexpr uint8_t RUN_BYTE_UNSET = 0xff;
constexpr uint8_t RUN_LED_MODE_DEFAULT = 0x01;
constexpr uint16_t RUN_LED_DEFAULTS[3] = {0x5555, 0x2221, 0x5627};
constexpr int8_t RUN_POWER_DEFAULT = 5;
constexpr int RUN_POWER_MAX_2GHZ = 31, RUN_POWER_MAX_2GHZ_5390 = 39;
constexpr int RUN_POWER_MIN_5GHZ = -7, RUN_POWER_MAX_5GHZ = 15;
constexpr int RUN_RSSI_OFFSET_MAX = 10;
constexpr unsigned RUN_2GHZ_SLOTS = 14, RUN_5GHZ_SLOTS = 40;
constexpr uint16_t RUN_MIXER_MASK = 0x07;

const char* xname(run_softc* sc) { return device_xname(sc->sc_dev); }

// Only a timeout keeps an errno of its own; the other USB failures become EIO, so callers cannot
// tell a stall from a device that was pulled out.
int usb_error(usbd_status status)
{
    if (status == USBD_NORMAL_COMPLETION)
        return 0;
    return status == USBD_TIMEOUT ? ETIMEDOUT : EIO;
}

// Requests without a data stage pass a null pointer and length 0 and carry their argument in
// value, as the 16-bit register writes and the resets do.
int vendor_request(run_softc* sc, uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
                   uint16_t length)
{
    const usb_device_request req = {
        .bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
    return usb_error(usbd_do_request_flags(sc->sc_udev, &req, data, 0, nullptr, USBD_DEFAULT_TIMEOUT));
}

// Assembles four bytes low first: 78 56 34 12 gives 0x12345678. The top byte is cast before its
// shift because a value of 0x80 or more, shifted left by 24 as an int, would reach the sign bit.
uint32_t le_word(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

} // namespace

// The length goes into a 16-bit request field, so len must stay below 65536.
int run_read_region_1(run_softc* sc, uint16_t reg, uint8_t* buf, unsigned len)
{
    return vendor_request(sc, UT_READ_VENDOR_DEVICE, RT2870_READ_REGION, 0, reg, buf, uint16_t(len));
}

// A failed read stores all ones in *val as well as returning the error, so a caller that drops the
// error still gets a defined value. reg_get in the radio layer depends on this.
int run_read(run_softc* sc, uint16_t reg, uint32_t* val)
{
    uint8_t bytes[4];
    const int error = run_read_region_1(sc, reg, bytes, sizeof bytes);
    *val = error ? 0xffffffff : le_word(bytes);
    return error;
}

// Writes in blocks when the chip takes them, else 16 bits at a time. It stops at the first failing
// request, and what went out before stays written. len must be even, because the 16-bit path sends
// whole pairs only.
int run_write_region_1(run_softc* sc, uint16_t reg, const uint8_t* buf, int len)
{
    if (sc->run_flags & run_flag::block_write) {
        for (int offset = 0; offset < len; offset += RT2870_BLOCK_MAX) {
            const int piece = min(len - offset, int(RT2870_BLOCK_MAX));
            // The cast only satisfies the request call's parameter type; this is a write to the
            // device, so the buffer is a source.
            TRY(vendor_request(sc, UT_WRITE_VENDOR_DEVICE, RT2870_WRITE_REGION, 0, uint16_t(reg + offset),
                               const_cast<uint8_t*>(buf + offset), uint16_t(piece)));
        }
        return 0;
    }
    for (int offset = 0; offset + 1 < len; offset += 2) {
        // The pair travels in the request's value field, low byte first: bytes 34 12 go out as
        // 0x1234. No data stage follows, so a 32-bit register costs two requests, the low half
        // first.
        const uint16_t half = uint16_t(buf[offset] | buf[offset + 1] << 8);
        TRY(vendor_request(sc, UT_WRITE_VENDOR_DEVICE, RT2870_WRITE_2, half, uint16_t(reg + offset), nullptr,
                           0));
    }
    return 0;
}

// Lays the value out low byte first, the order le_word reads back, so the result does not depend
// on the CPU's byte order.
int run_write(run_softc* sc, uint16_t reg, uint32_t val)
{
    const uint8_t bytes[4] = {uint8_t(val), uint8_t(val >> 8), uint8_t(val >> 16), uint8_t(val >> 24)};
    return run_write_region_1(sc, reg, bytes, sizeof bytes);
}

// Zeroes count 32-bit registers from reg upward. count is in words, not bytes, so each step
// advances the register address by four times the words done.
int run_set_region_4(run_softc* sc, uint16_t reg, unsigned count)
{
    if (sc->run_flags & run_flag::block_write) {
        static constexpr uint8_t zeros[RT2870_BLOCK_MAX] = {};
        constexpr unsigned words_per_block = RT2870_BLOCK_MAX / 4;
        for (unsigned done = 0; done < count; done += words_per_block) {
            // The last block is cut to what remains, so registers past the region are not touched.
            const unsigned n = min(count - done, words_per_block);
            TRY(run_write_region_1(sc, uint16_t(reg + 4 * done), zeros, int(4 * n)));
        }
        return 0;
    }
    for (unsigned i = 0; i < count; i++)
        TRY(run_write(sc, uint16_t(reg + 4 * i), 0));
    return 0;
}

int run_reset(run_softc* sc)
{
    return vendor_request(sc, UT_WRITE_VENDOR_DEVICE, RT2870_RESET, RT2870_RESET_CHIP, 0, nullptr, 0);
}

// addr counts 16-bit words while the request wants a byte address, so word 4 is asked for as byte
// 8. On failure *word becomes 0xffff, the value the ROM readers treat as not programmed.
int run_eeprom_read_2(run_softc* sc, uint16_t addr, uint16_t* word)
{
    uint8_t bytes[2];
    const int error =
        vendor_request(sc, UT_READ_VENDOR_DEVICE, RT2870_EEPROM_READ, 0, uint16_t(addr * 2), bytes, 2);
    *word = error ? RUN_ROM_UNSET : uint16_t(bytes[0] | bytes[1] << 8);
    return error;
}

// With count 2, addr is a word index; with count 1 it is a byte address. The EFUSE is read in
// 16-byte blocks: the block's address is written with the kick bit, the bit is polled until it
// clears, and the wanted part is picked from one of four data registers. On an error return *word
// is left alone, which iq_calibrate in the radio layer relies on.
int run_efuse_read(run_softc* sc, uint16_t addr, uint16_t* word, unsigned count)
{
    if (count == 2)
        addr = uint16_t(addr * 2);
    uint32_t tmp;
    TRY(run_read(sc, RT3070_EFUSE_CTRL, &tmp));
    // The old mode and address bits must go first, since the new address is ORed in.
    tmp &= ~(RT3070_EFSROM_MODE_MASK | RT3070_EFSROM_AIN_MASK);
    // The low four bits are dropped to name the block: byte 0x14a asks for the block at 0x140.
    tmp |= uint32_t(addr & ~0xf) << RT3070_EFSROM_AIN_SHIFT | RT3070_EFSROM_KICK;
    TRY(run_write(sc, RT3070_EFUSE_CTRL, tmp));
    int n = 0;
    for (; n < RUN_EFUSE_POLLS; n++) {
        TRY(run_read(sc, RT3070_EFUSE_CTRL, &tmp));
        if (!(tmp & RT3070_EFSROM_KICK))
            break;
        usbd_delay_ms(sc->sc_udev, RUN_EFUSE_POLL_MS);
    }
    if (n == RUN_EFUSE_POLLS)
        return ETIMEDOUT;
    // All output bits set marks a block that was never written. It counts as success with 0xffff,
    // so the callers' tests for unset values apply.
    if ((tmp & RT3070_EFUSE_AOUT_MASK) == RT3070_EFUSE_AOUT_MASK) {
        *word = RUN_ROM_UNSET; // not programmed
        return 0;
    }
    // Data register 3 holds the block's bytes 0-3, register 0 its bytes 12-15.
    uint32_t data;
    // Bits 2 and 3 of the address choose the register and bits 0 and 1 the byte within it. Word 3
    // is byte 6: the register 4 below DATA3, shifted right by 16. A single-byte read at an even
    // address keeps its neighbour in the high half, so such a caller has to narrow the result.
    TRY(run_read(sc, uint16_t(RT3070_EFUSE_DATA3 - (addr & 0xc)), &data));
    data >>= 8 * (addr & 3);
    // At an odd byte address the byte asked for is the low one of the shifted word: the read is of the
    // addressed byte itself, not of the one two above it.
    *word = uint16_t(data & (count == 1 && (addr & 1) ? 0xff : 0xffff));
    return 0;
}

int run_efuse_read_2(run_softc* sc, uint16_t addr, uint16_t* word)
{
    return run_efuse_read(sc, addr, word, 2);
}

// Hands one command to the microcontroller and returns without waiting for it to finish; the next
// call's poll does that waiting. The microcode must be running, else nothing serves the mailbox.
int run_mcu_cmd(run_softc* sc, uint8_t cmd, uint16_t arg)
{
    int n = 0;
    for (; n < RUN_MCU_POLLS; n++) {
        uint32_t tmp;
        // There is no delay between polls because each read is itself a USB round trip.
        TRY(run_read(sc, RT2860_H2M_MAILBOX, &tmp));
        if (!(tmp & RT2860_H2M_BUSY))
            break;
    }
    if (n == RUN_MCU_POLLS)
        return ETIMEDOUT;
    // The argument goes in before the command register is written, so it is already in place when
    // the command is seen.
    TRY(run_write(sc, RT2860_H2M_MAILBOX, RT2860_H2M_BUSY | RT2860_H2M_TOKEN_NO_INTR | arg));
    return run_write(sc, RT2860_HOST_CMD, cmd);
}

// Reads the image, uploads it, starts the microcontroller, clears its mailbox registers, sends a
// first command and waits for the ready bit. fw_loaded is set only once that bit is seen, so an
// error return from here never sets the flag.
int run_load_microcode(run_softc* sc)
{
    const char* name = sc->mac_version == 0x2860 || sc->mac_version == 0x2872 || sc->mac_version == 0x3070
                           ? "run-rt2870"
                           : "run-rt3071";
    firmware_handle* fh;
    if (const int error = firmware_open("run", name, &fh)) {
        printf("%s: error %d, could not read firmware %s\n", xname(sc), error, name);
        return error;
    }
    const size_t size = size_t(firmware_get_size(fh));
    // The size is checked before anything is sent, so an image of the wrong length never reaches
    // the chip.
    if (size != RT2870_FW_SIZE) {
        (void)firmware_close(fh);
        printf("%s: invalid firmware size (should be 4KB)\n", xname(sc));
        return EINVAL;
    }
    auto* ucode = static_cast<uint8_t*>(firmware_malloc(size));
    if (ucode == nullptr) {
        (void)firmware_close(fh);
        printf("%s: error %d, could not read firmware %s\n", xname(sc), ENOMEM, name);
        return ENOMEM;
    }
    // The handle is closed whether or not the read worked, so the paths below have only the buffer
    // left to free.
    int error = firmware_read(fh, 0, ucode, size);
    (void)firmware_close(fh);
    if (error) {
        printf("%s: error %d, could not read firmware %s\n", xname(sc), error, name);
        firmware_free(ucode, size);
        return error;
    }
    error = run_write_region_1(sc, RT2870_FW_BASE, ucode, int(size));
    // Freed before the upload's result is looked at; returning first would leak the buffer on a
    // failed upload.
    firmware_free(ucode, size);
    TRY(error);
    (void)run_write(sc, RT2860_H2M_MAILBOX_CID, 0xffffffff);
    (void)run_write(sc, RT2860_H2M_MAILBOX_STATUS, 0xffffffff);
    TRY(vendor_request(sc, UT_WRITE_VENDOR_DEVICE, RT2870_RESET, RT2870_START_MCU, 0, nullptr, 0));
    // The mailbox registers are cleared only after this pause, which gives the microcontroller
    // time to start.
    usbd_delay_ms(sc->sc_udev, RUN_MCU_START_MS);
    (void)run_write(sc, RT2860_H2M_BBPAGENT, 0);
    (void)run_write(sc, RT2860_H2M_MAILBOX, 0);
    (void)run_write(sc, RT2860_H2M_INTSRC, 0);
    TRY(run_mcu_cmd(sc, RT2860_MCU_CMD_RFRESET, 0));
    for (int n = 0; n < RUN_MCU_READY_POLLS; n++) {
        uint32_t tmp;
        TRY(run_read(sc, RT2860_SYS_CTRL, &tmp));
        if (tmp & RT2860_MCU_READY) {
            // An atomic OR, so that a change to another flag bit at the same moment is not lost.
            atomic_or_uint(&sc->run_flags, run_flag::fw_loaded);
            return 0;
        }
        usbd_delay_ms(sc->sc_udev, RUN_MCU_POLL_MS);
    }
    printf("%s: timeout waiting for MCU to initialize\n", xname(sc));
    return ETIMEDOUT;
}

// The ROM

namespace {

uint16_t rom_word(run_softc* sc, uint16_t addr)
{
    uint16_t word;
    (void)sc->rom_read(sc, addr, &word);
    return word;
}

// Two power slots per word, the low byte first.
void read_powers(run_softc* sc, int8_t* slots, uint16_t base, unsigned count)
{
    // count must be even, as two slots come from each word: 14 slots take 7 words and 40 take 20.
    // A word of 0x0705 gives 5 to the first slot and 7 to the second.
    for (unsigned i = 0; i < count / 2; i++) {
        const uint16_t w = rom_word(sc, uint16_t(base + i));
        slots[2 * i] = int8_t(w & 0xff);
        slots[2 * i + 1] = int8_t(w >> 8);
    }
}

// Only the upper bound is tested, so the signedness decides what becomes of bytes from 0x80 up.
// Unsigned, 0xff counts as 255 and is replaced by 5; signed, it is -1 and stays.
void correct_2ghz(int8_t* slots, bool as_signed, int max)
{
    for (unsigned i = 0; i < RUN_2GHZ_SLOTS; i++)
        if (as_signed ? slots[i] > max : uint8_t(slots[i]) > max)
            slots[i] = RUN_POWER_DEFAULT;
}

// The bounds match the scaling in set_chan_rt2860, which maps -7 to 0 and 15 to 31, the span of a
// five-bit field.
void correct_5ghz(int8_t* slots)
{
    for (unsigned i = 0; i < RUN_5GHZ_SLOTS; i++)
        if (slots[i] < RUN_POWER_MIN_5GHZ || slots[i] > RUN_POWER_MAX_5GHZ)
            slots[i] = RUN_POWER_DEFAULT;
}

// Fills tx_power by chain and channel slot: slots 0 to 13 are 2 GHz and the 40 from slot 14 on are
// 5 GHz. run_slot_channels lists 39 channels there; the 40th slot exists because words carry
// pairs. tx_chains must already be known, as three chains on the 0x3593 move the 2 GHz bases.
void read_txpower(run_softc* sc)
{
    const bool rt3593 = sc->mac_version == 0x3593;
    const bool three = rt3593 && sc->tx_chains == 3;
    read_powers(sc, sc->tx_power[0], three ? RT3593_EEPROM_PWR2GHZ_BASE1 : RT2860_EEPROM_PWR2GHZ_BASE1,
                RUN_2GHZ_SLOTS);
    if (sc->mac_version != 0x5390)
        read_powers(sc, sc->tx_power[1], three ? RT3593_EEPROM_PWR2GHZ_BASE2 : RT2860_EEPROM_PWR2GHZ_BASE2,
                    RUN_2GHZ_SLOTS);
    if (three)
        read_powers(sc, sc->tx_power[2], RT3593_EEPROM_PWR2GHZ_BASE3, RUN_2GHZ_SLOTS);
    if (rt3593) {
        for (unsigned chain = 0; chain < (three ? 3u : 2u); chain++)
            correct_2ghz(sc->tx_power[chain], true, RUN_POWER_MAX_2GHZ);
    } else if (sc->mac_version >= 0x5390) {
        correct_2ghz(sc->tx_power[0], false, RUN_POWER_MAX_2GHZ_5390);
        if (sc->mac_version != 0x5390)
            correct_2ghz(sc->tx_power[1], false, RUN_POWER_MAX_2GHZ_5390);
    } else {
        correct_2ghz(sc->tx_power[0], false, RUN_POWER_MAX_2GHZ);
        correct_2ghz(sc->tx_power[1], false, RUN_POWER_MAX_2GHZ);
    }

    const uint16_t base1 = rt3593 ? RT3593_EEPROM_PWR5GHZ_BASE1 : RT2860_EEPROM_PWR5GHZ_BASE1;
    const uint16_t base2 = rt3593 ? RT3593_EEPROM_PWR5GHZ_BASE2 : RT2860_EEPROM_PWR5GHZ_BASE2;
    read_powers(sc, sc->tx_power[0] + RUN_2GHZ_SLOTS, base1, RUN_5GHZ_SLOTS);
    read_powers(sc, sc->tx_power[1] + RUN_2GHZ_SLOTS, base2, RUN_5GHZ_SLOTS);
    if (three)
        read_powers(sc, sc->tx_power[2] + RUN_2GHZ_SLOTS, RT3593_EEPROM_PWR5GHZ_BASE3, RUN_5GHZ_SLOTS);
    // The 0x3593 and 0x5592 keep their 5 GHz values as read; their channel code masks the value to
    // the register's field instead.
    if (!rt3593 && sc->mac_version != 0x5592) {
        correct_5ghz(sc->tx_power[0] + RUN_2GHZ_SLOTS);
        correct_5ghz(sc->tx_power[1] + RUN_2GHZ_SLOTS);
    }
}

// The antenna word holds the receive chains in bits 0 to 3 and the transmit chains in bits 4 to 7,
// and on most families the radio's revision in bits 8 to 11. A word of 0x0522 means revision 5
// with two chains each way.
void read_chains(run_softc* sc)
{
    uint16_t val;
    if (run_is_rt5390(sc)) {
        sc->rf_revision = rom_word(sc, RT5390_EEPROM_RF_REVISION);
        val = rom_word(sc, RT2860_EEPROM_ANTENNA);
    } else {
        val = rom_word(sc, RT2860_EEPROM_ANTENNA);
        sc->rf_revision = (val >> 8) & 0xf;
    }
    // An unprogrammed word would decode as 15 chains each way, so the counts and the revision are
    // replaced by fixed ones for the chip's version.
    if (val == RUN_ROM_UNSET) {
        if (sc->mac_version == 0x3572) {
            sc->rf_revision = 9;
            sc->tx_chains = sc->rx_chains = 2;
        } else if (sc->mac_version >= 0x3070) {
            sc->rf_revision = 5;
            sc->tx_chains = sc->rx_chains = 1;
        } else {
            sc->rf_revision = 1;
            sc->tx_chains = 1;
            sc->rx_chains = 2;
        }
        return;
    }
    sc->tx_chains = (val >> 4) & 0xf;
    sc->rx_chains = val & 0xf;
}

// Reads the byte as signed and keeps -10 to 10: 0xf6 is -10 and stays, while 0x0b is 11 and
// becomes 0.
int8_t rssi_correct(uint8_t byte)
{
    const int8_t v = int8_t(byte);
    return v < -RUN_RSSI_OFFSET_MAX || v > RUN_RSSI_OFFSET_MAX ? 0 : v;
}

void read_rssi_and_lna(run_softc* sc)
{
    const bool rt3593 = sc->mac_version == 0x3593;
    uint16_t val = rom_word(sc, rt3593 ? RT3593_EEPROM_RSSI1_2GHZ : RT2860_EEPROM_RSSI1_2GHZ);
    sc->rssi_offset_2ghz[0] = int8_t(val & 0xff);
    sc->rssi_offset_2ghz[1] = int8_t(val >> 8);
    val = rom_word(sc, rt3593 ? RT3593_EEPROM_RSSI2_2GHZ : RT2860_EEPROM_RSSI2_2GHZ);
    // The low byte of this word has two meanings. Below 0x3070 and on the 0x3593 it is the third
    // chain's RSSI offset; on the others it is the 2 GHz mixer gain, left untouched when the byte
    // reads 0xff.
    if (sc->mac_version < 0x3070 || rt3593) {
        sc->rssi_offset_2ghz[2] = int8_t(val & 0xff);
        if (rt3593)
            sc->tx_mixer_gain_2ghz = 0;
    } else if ((val & 0xff) != RUN_BYTE_UNSET) {
        sc->tx_mixer_gain_2ghz = val & RUN_MIXER_MASK;
    }
    sc->lna_gain[2] = uint8_t(val >> 8);
    if (rt3593)
        sc->lna_gain[2] = uint8_t(rom_word(sc, RT3593_EEPROM_LNA_5GHZ) >> 8);

    val = rom_word(sc, rt3593 ? RT3593_EEPROM_RSSI1_5GHZ : RT2860_EEPROM_RSSI1_5GHZ);
    sc->rssi_offset_5ghz[0] = int8_t(val & 0xff);
    sc->rssi_offset_5ghz[1] = int8_t(val >> 8);
    val = rom_word(sc, rt3593 ? RT3593_EEPROM_RSSI2_5GHZ : RT2860_EEPROM_RSSI2_5GHZ);
    if (sc->mac_version == 0x3572) {
        if ((val & 0xff) != RUN_BYTE_UNSET)
            sc->tx_mixer_gain_5ghz = val & RUN_MIXER_MASK;
    } else {
        sc->rssi_offset_5ghz[2] = int8_t(val & 0xff);
        if (rt3593)
            sc->tx_mixer_gain_5ghz = 0;
    }
    sc->lna_gain[3] = uint8_t(val >> 8);
    if (rt3593)
        sc->lna_gain[3] = uint8_t(rom_word(sc, RT3593_EEPROM_LNA_5GHZ) >> 8);

    val = rom_word(sc, rt3593 ? RT3593_EEPROM_LNA : RT2860_EEPROM_LNA);
    sc->lna_gain[0] = uint8_t(val & 0xff);
    sc->lna_gain[1] = uint8_t(val >> 8);

    // Gains 2 and 3, used above channel 64, fall back to gain 1 when they read 0 or 0xff. This has
    // to follow the read of the LNA word, which sets gain 1.
    for (unsigned g = 2; g <= 3; g++)
        if (sc->lna_gain[g] == 0 || sc->lna_gain[g] == RUN_BYTE_UNSET)
            sc->lna_gain[g] = sc->lna_gain[1];
    for (unsigned i = 0; i < 3; i++) {
        sc->rssi_offset_2ghz[i] = rssi_correct(uint8_t(sc->rssi_offset_2ghz[i]));
        sc->rssi_offset_5ghz[i] = rssi_correct(uint8_t(sc->rssi_offset_5ghz[i]));
    }
}

} // namespace

// Decodes the ROM into the softc. The chains are read before the transmit powers because
// read_txpower chooses its layout by tx_chains.
void run_read_eeprom(run_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    const bool rt3593 = sc->mac_version == 0x3593;
    for (unsigned i = 0; i < 3; i++) {
        // The address is stored low byte first: a word of 0x3412 gives the bytes 0x12, 0x34.
        const uint16_t w = rom_word(sc, uint16_t(RT2860_EEPROM_MAC01 + i));
        ic->ic_myaddr[2 * i] = uint8_t(w & 0xff);
        ic->ic_myaddr[2 * i + 1] = uint8_t(w >> 8);
    }
    // Each vendor word carries a register number in its high byte and the value in its low byte.
    // The version limit matches run_write_vendor_bbp, which does nothing from 0x3593 on.
    if (sc->mac_version < 0x3593) {
        for (unsigned i = 0; i < RT2860_VENDOR_BBP; i++) {
            const uint16_t w = rom_word(sc, uint16_t(RT2860_EEPROM_BBP_BASE + i));
            sc->vendor_bbp[i] = {.reg = uint8_t(w >> 8), .val = uint8_t(w & 0xff)};
        }
    }
    if (sc->mac_version >= 0x3071 && sc->mac_version < 0x3593) {
        for (unsigned i = 0; i < RT3071_VENDOR_RF; i++) {
            const uint16_t w = rom_word(sc, uint16_t(RT3071_EEPROM_RF_BASE + i));
            sc->vendor_rf[i] = {.reg = uint8_t(w >> 8), .val = uint8_t(w & 0xff)};
        }
    }
    const uint16_t leds = rom_word(sc, rt3593 ? RT3593_EEPROM_FREQ_LEDS : RT2860_EEPROM_FREQ_LEDS);
    sc->freq_offset = (leds & 0xff) != RUN_BYTE_UNSET ? uint8_t(leds & 0xff) : 0;
    if ((leds >> 8) == RUN_BYTE_UNSET) {
        sc->led_mode = RUN_LED_MODE_DEFAULT;
        memcpy(sc->led_words, RUN_LED_DEFAULTS, sizeof sc->led_words);
    } else {
        sc->led_mode = uint8_t(leds >> 8);
        const uint16_t base = rt3593 ? RT3593_EEPROM_LED1 : RT2860_EEPROM_LED1;
        for (unsigned i = 0; i < 3; i++)
            sc->led_words[i] = rom_word(sc, uint16_t(base + i));
    }
    read_chains(sc);

    const uint16_t config = rom_word(sc, RT2860_EEPROM_CONFIG);
    // The two halves are judged apart: a half that reads 0xff leaves its flags as they were rather
    // than setting them all.
    if ((config >> 8) != RUN_BYTE_UNSET)
        sc->patch_dac = config & 0x8000;
    if ((config & 0xff) != RUN_BYTE_UNSET) {
        sc->ext_lna_5ghz = config & (1 << 3);
        sc->ext_lna_2ghz = config & (1 << 2);
    }
    read_txpower(sc);
    // Each group is 32 bits kept in two words, the low half at the lower address.
    for (unsigned i = 0; i < RT2860_TX_PWR_GROUPS; i++) {
        const uint16_t low = rom_word(sc, uint16_t(RT2860_EEPROM_RPWR + 2 * i));
        const uint16_t high = rom_word(sc, uint16_t(RT2860_EEPROM_RPWR + 2 * i + 1));
        sc->rate_power[i] = uint32_t(high) << 16 | low;
    }
    read_rssi_and_lna(sc);
}

// The small numbers are what read_chains takes from the antenna word, the 0x53xx ones come from
// the separate revision word. The strings are literals, so callers must not free them.
const char* run_get_rf(uint16_t rev)
{
    switch (rev) {
    case 1:
        return "RT2820";
    case 2:
        return "RT2850";
    case 3:
        return "RT2720";
    case 4:
        return "RT2750";
    case 5:
        return "RT3020";
    case 6:
        return "RT2020";
    case 7:
        return "RT3021";
    case 8:
        return "RT3022";
    case 9:
        return "RT3052";
    case 13:
        return "RT3053";
    case 15:
        return "RT5592";
    case 0x5370:
        return "RT5370";
    case 0x5372:
        return "RT5372";
    default:
        return "unknown";
    }
}

// The tables

const run_mac_pair rt2870_def_mac[30] = {
    {0x042c, 0xf8f0e8e0}, {0x1408, 0x0000013f}, {0x140c, 0x00008003}, {0x1004, 0x00000000},
    {0x1104, 0x00000209}, {0x1330, 0x00000000}, {0x1334, 0x00080606}, {0x1350, 0x00001020},
    {0x1348, 0x000a2090}, {0x102c, 0x7f031e46}, {0x0214, 0x00002273}, {0x0218, 0x00002344},
    {0x021c, 0x000034aa}, {0x040c, 0x1f3fbf9f}, {0x134c, 0x47d01f0f}, {0x1404, 0x00000013},
    {0x1364, 0x05740003}, {0x1368, 0x05740003}, {0x0408, 0x00f40006}, {0x0208, 0x00000030},
    {0x1374, 0x01744004}, {0x1378, 0x03f44084}, {0x136c, 0x01744004}, {0x1370, 0x03f44084},
    {0x1340, 0x0000583f}, {0x1608, 0x00000002}, {0x1344, 0x00092b20}, {0x1380, 0x002400ca},
    {0x1100, 0x33a41010}, {0x1204, 0x00000003},
};

// The order here defines the slot number that indexes tx_power and the frequency tables, so an
// entry cannot be moved without moving the matching rows everywhere. check_table holds the rf2850
// file to this order.
const uint8_t run_slot_channels[RUN_CHANNEL_SLOTS] = {
    1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  36,  38,  40,  44,
    46,  48,  52,  54,  56,  60,  62,  64,  100, 102, 104, 108, 110, 112, 116, 118, 120, 124,
    126, 128, 132, 134, 136, 140, 149, 151, 153, 157, 159, 161, 165, 167, 169, 171, 173,
};

// Gives -1 for a channel that is not listed, which callers must test before indexing. Channel 36
// gives slot 14.
int run_channel_slot(unsigned chan)
{
    for (unsigned i = 0; i < RUN_CHANNEL_SLOTS; i++)
        if (run_slot_channels[i] == chan)
            return int(i);
    return -1;
}

namespace {

// A table's storage, holding the rows given at their indexes.
template <unsigned Rows, unsigned Columns>
struct table_store {
    uint32_t values[Rows * Columns];
    // A row that is not known holds zeros, which look like real values, so users have to test this
    // flag before writing a row to the chip.
    bool known[Rows];
};

struct given_row {
    unsigned row;
    // Rows narrower than five columns leave the rest zero; given copies only the first Columns of
    // them.
    uint32_t v[5];
};

// Runs at compile time for the constinit stores below, so a row index past the table's end stops
// the build instead of overwriting memory.
template <unsigned Rows, unsigned Columns>
constexpr table_store<Rows, Columns> given(std::initializer_list<given_row> rows)
{
    table_store<Rows, Columns> store = {};
    for (const given_row& r : rows) {
        for (unsigned k = 0; k < Columns; k++)
            store.values[r.row * Columns + k] = r.v[k];
        store.known[r.row] = true;
    }
    return store;
}

// Column 0 is the channel and the other four are the radio words set_chan_rt2860 sends. The
// indexes are slots, so row 14 is channel 36.
constinit auto rf2850_store = given<RUN_CHANNEL_SLOTS, 5>({
    {0, {1, 0x100bb3, 0x1301e1, 0x05a014, 0x1402}},
    {1, {2, 0x100bb3, 0x1301e1, 0x05a014, 0x1407}},
    {14, {36, 0x100bb3, 0x130266, 0x056014, 0x1408}},
});
constinit auto rt3070_freqs_store = given<RUN_CHANNEL_SLOTS, 3>({
    {0, {0xf1, 2, 2}},
    {1, {0xf1, 2, 7}},
    {13, {0xf8, 2, 4}},
    {14, {0x56, 0, 4}},
});
// Only slot 0 is built in here, and run_slot_programmable wants both width tables for the 0x5592,
// so until files are taken channel 1 is the only one that chip can tune.
constinit auto rt5592_20_store = given<RUN_CHANNEL_SLOTS, 4>({{0, {0x1e2, 4, 0x0a, 3}}});
constinit auto rt5592_40_store =
    given<RUN_CHANNEL_SLOTS, 4>({{0, {0xf1, 2, 0x0a, 3}}, {14, {0x56, 4, 0x0c, 1}}});
constinit auto rt5592_2ghz_store = given<29, 2>({{0, {10, 0x90}}, {1, {11, 0x4a}}, {2, {12, 0x52}}});
constinit auto rt5592_5ghz_store = given<15, 2>({{0, {10, 0x97}}, {1, {11, 0x40}}, {2, {25, 0xbf}}});
// The columns are first channel, last channel, register and value. A channel can match several
// rows: 36 takes rows 0 and 2.
constinit auto rt5592_chan_store = given<49, 4>({
    {0, {36, 64, 12, 0x2e}},
    {1, {100, 165, 12, 0x0e}},
    {2, {36, 64, 13, 0x22}},
    {3, {100, 165, 13, 0x42}},
});
constinit auto rt5592_bbp_store = given<30, 2>({{0, {20, 0x06}}, {1, {31, 0x08}}, {2, {65, 0x2c}}});
constinit auto rt5592_r196_store = given<84, 1>({{0, {0xe0}}, {1, {0x1f}}, {2, {0x38}}, {3, {0x32}}});
constinit auto rt3572_rf_store = given<31, 2>({{0, {0, 0x70}}, {1, {1, 0x81}}, {2, {2, 0xf1}}});
constinit auto rt3593_rf_store =
    given<32, 2>({{0, {1, 0x03}}, {1, {3, 0x80}}, {2, {5, 0x00}}, {3, {6, 0x40}}});
constinit auto rt5390_rf_store =
    given<57, 2>({{0, {1, 0x0f}}, {1, {2, 0x80}}, {2, {3, 0x88}}, {3, {5, 0x10}}, {4, {6, 0xa0}}});
constinit auto rt5392_rf_store =
    given<58, 2>({{0, {1, 0x17}}, {1, {3, 0x88}}, {2, {5, 0x10}}, {3, {6, 0xe0}}});

// The table points into the store rather than copying it, so the store must live as long as the
// table and stay writable for the loader. A register bound left at -1 switches that end's test off
// in check_table.
template <unsigned Rows, unsigned Columns>
constexpr run_table table_of(const char* name, table_store<Rows, Columns>& store, uint8_t width,
                             int first_reg = -1, int last_reg = -1)
{
    return {.name = name,
            .rows = Rows,
            .columns = Columns,
            .width = width,
            .first_reg = first_reg,
            .last_reg = last_reg,
            .values = store.values,
            .known = store.known};
}

} // namespace

constinit run_table run_rf2850_table = table_of("rt2860_rf2850", rf2850_store, 4);
constinit run_table run_rt3070_freqs = table_of("rt3070_freqs", rt3070_freqs_store, 1);
constinit run_table run_rt5592_freqs_20mhz = table_of("rt5592_freqs_20mhz", rt5592_20_store, 2);
constinit run_table run_rt5592_freqs_40mhz = table_of("rt5592_freqs_40mhz", rt5592_40_store, 2);
constinit run_table run_rt5592_2ghz_def_rf = table_of("rt5592_2ghz_def_rf", rt5592_2ghz_store, 1);
constinit run_table run_rt5592_5ghz_def_rf = table_of("rt5592_5ghz_def_rf", rt5592_5ghz_store, 1);
constinit run_table run_rt5592_chan_5ghz = table_of("rt5592_chan_5ghz", rt5592_chan_store, 4);
constinit run_table run_rt5592_def_bbp = table_of("rt5592_def_bbp", rt5592_bbp_store, 1);
constinit run_table run_rt5592_bbp_r196 = table_of("rt5592_bbp_r196", rt5592_r196_store, 1);
constinit run_table run_rt3572_def_rf = table_of("rt3572_def_rf", rt3572_rf_store, 1, 0, 31);
constinit run_table run_rt3593_def_rf = table_of("rt3593_def_rf", rt3593_rf_store, 1);
constinit run_table run_rt5390_def_rf = table_of("rt5390_def_rf", rt5390_rf_store, 1, 1, 63);
constinit run_table run_rt5392_def_rf = table_of("rt5392_def_rf", rt5392_rf_store, 1);

namespace {

// The loader walks this list, so a table left out of it would keep only its built-in rows.
run_table* const all_tables[] = {
    &run_rf2850_table,       &run_rt3070_freqs,       &run_rt5592_freqs_20mhz, &run_rt5592_freqs_40mhz,
    &run_rt5592_2ghz_def_rf, &run_rt5592_5ghz_def_rf, &run_rt5592_chan_5ghz,   &run_rt5592_def_bbp,
    &run_rt5592_bbp_r196,    &run_rt3572_def_rf,      &run_rt3593_def_rf,      &run_rt5390_def_rf,
    &run_rt5392_def_rf,
};

// Whether a file agrees with what the table already knows; null, or why not.
const char* check_table(const run_table& table, const firmware_table& file)
{
    // The shape is tested first because the tests below index rows and columns of the file.
    if (const char* why = firmware_table_misshapen(file, table.rows, table.columns, table.width))
        return why;
    const firmware_table_section& s = file.sections[0];
    if (&table == &run_rf2850_table)
        for (unsigned i = 0; i < table.rows; i++)
            if (firmware_table_value(s, i, 0) != run_slot_channels[i])
                return "channels not in the chip's order";
    if (table.first_reg >= 0 && firmware_table_value(s, 0, 0) != uint32_t(table.first_reg))
        return "not starting at the first register";
    if (table.last_reg >= 0 && firmware_table_value(s, table.rows - 1u, 0) != uint32_t(table.last_reg))
        return "not ending at the last register";
    // The built-in rows act as a witness: a file that contradicts one of them is refused whole.
    if (firmware_table_known_differ(file, table.rows, table.columns, table.values, table.known))
        return "a known row differs";
    return nullptr;
}

unsigned known_rows(const run_table& table)
{
    unsigned n = 0;
    for (unsigned i = 0; i < table.rows; i++)
        n += table.known[i];
    return n;
}

constinit firmware_tables_once tables_once{};

constexpr size_t ABSENT_LINE = 640;

} // namespace

void run_load_tables(const char* device)
{
    // The tables are global and shared by all devices, so the loading is done once.
    firmware_tables_read_once(tables_once, [device] {
        kmem_array<char> absent(ABSENT_LINE);
        // The buffer must be an empty string before the first name is appended to it.
        absent[0] = '\0';
        for (run_table* table : all_tables) {
            const auto check = [table](const firmware_table& file) { return check_table(*table, file); };
            const auto take = [table](const firmware_table& file) {
                firmware_table_take(file, table->rows, table->columns, table->values, table->known);
            };
            // A table without an acceptable file goes on with the rows it has, and the message
            // gives how many are known out of how many.
            if (!firmware_table_try("run", device, table->name, check, take))
                firmware_absent_add(absent.data(), ABSENT_LINE, table->name, known_rows(*table),
                                    unsigned(table->rows));
        }
        firmware_absent_print(absent.data(), device);
    });
}
