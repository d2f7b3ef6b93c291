// urtwn's lowest layer: register access by vendor request, the EFUSE ROM and the values taken from it, the
// chip's identity, the 8051's resets, firmware upload and command mailboxes, and the three generations'
// power-on with the transmit page chain and queue pages that come before the upload.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "dev/firmware/firmware.h"
#include "dev/usb/if_urtwnreg.h"
#include "dev/usb/if_urtwnvar.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

constexpr int EFUSE_POLLS = 100;
constexpr unsigned EFUSE_POLL_US = 5;
// End addresses bound the walk over the EFUSE headers, counted in EFUSE bytes and not in bytes of
// the decoded image.
constexpr uint16_t EFUSE_92C_END = 512, EFUSE_88E_END = 4096, EFUSE_PA_SETTING = 0x1fa;
constexpr uint8_t EFUSE_END_MARK = 0xff;
// A header whose low five bits equal 0x0f has a second byte, so the extended form is told from the
// short one by bit 4 as well as the low nibble.
constexpr uint8_t EFUSE_EXT_HEADER = 0x0f, EFUSE_EXT_HEADER_MASK = 0x1f, EFUSE_ALL_WORDS_ABSENT = 0x0f;
constexpr unsigned ROM_BLOCK_BYTES = 8, ROM_WORDS_PER_BLOCK = 4;

// Offsets in the 92C generation's image.
constexpr unsigned ROM92C_MACADDR = 0x16, ROM92C_BOARD = 0x79;
constexpr unsigned ROM92C_BOARD_SHIFT = 5, ROM92C_REGULATORY_MASK = 0x07;
// Offsets in the 88E and 92E generations' image.
constexpr unsigned ROM88E_CCK_POWER = 0x10, ROM88E_HT40_POWER = 0x16, ROM88E_DIFFS = 0x1b,
                   ROM88E_REGULATORY = 0xc1, ROM88E_MACADDR = 0xd7;

constexpr int FW_RESET_POLLS = 100;
constexpr unsigned FW_RESET_POLL_US = 50, FW_STEP_US = 50;
// These give 1000 * 5 us = 5 ms for the checksum and 6000 * 5 us = 30 ms for readiness, not
// counting the time of the USB reads in between.
constexpr int FW_CHKSUM_POLLS = 1000, FW_READY_POLLS = 6000;
constexpr unsigned FW_POLL_US = 5;
constexpr unsigned FW_PAGE_SIZE = 4096, FW_CHUNK = 196, FW_WORD = 4;
constexpr unsigned FW_HEADER_SIZE = 32;
constexpr uint16_t FW_SIGNATURES[] = {0x88c, 0x88e, 0x92c, 0x92e};
constexpr unsigned FW_BOXES = 4;
constexpr int FW_BOX_POLLS = 100;
constexpr unsigned FW_BOX_POLL_MS = 2;
constexpr uint8_t FW_CMD_EXT = 0x80;

constexpr int AUTOLOAD_POLLS = 1000, ONMAC_POLLS = 1000, APSD_POLLS = 200;
constexpr unsigned AUTOLOAD_POLL_US = 5, ONMAC_POLL_US = 100, APSD_POLL_US = 5, POWER_STEP_US = 5,
                   LDO_SETTLE_US = 100;
// At 10 us a try, the delays add up to 50 ms on the 88E and 100 ms on the 92E.
constexpr int R88E_POWER_POLLS = 5000, R92E_POWER_POLLS = 10000;
constexpr unsigned R88E_POWER_POLL_US = 10, R92E_POWER_POLL_US = 10;
constexpr int LLT_POLLS = 20;
constexpr unsigned LLT_POLL_US = 5, AUTO_LLT_WAIT_US = 100;

// The transmit page chain: reserved pages R and pages in all T.
constexpr unsigned R92C_TX_PAGES_RESERVED = 248, R92C_TX_PAGES = 256;
constexpr unsigned R88E_TX_PAGES_RESERVED = 169, R88E_TX_PAGES = 177;
// 248 reserved pages less 231 public ones leave 17, which urtwn_r92c_dma_init shares out among the
// queues that have an endpoint.
constexpr unsigned R92C_PUBQ_PAGES = 231, R92C_QUEUE_PAGES = R92C_TX_PAGES_RESERVED - R92C_PUBQ_PAGES;
// The boundary is the page just after the end of the reserved chain, 249 or 170. It must stay in
// step with the links that urtwn_llt_init writes.
constexpr uint8_t R92C_TX_BOUNDARY = R92C_TX_PAGES_RESERVED + 1, R88E_TX_BOUNDARY = 170;

// The radio's register address is cut to 6 bits on the 92C and 8 bits on the later generations, so
// 0x42 would reach register 0x02 on a 92C.
constexpr uint16_t R92C_RF_ADDR_MASK = 0x3f, R88E_RF_ADDR_MASK = 0xff;
constexpr uint16_t R92C_LSSI_PARAM = 0x0840;
constexpr unsigned LSSI_ADDR_SHIFT = 20;
constexpr uint32_t RF_VALUE_MASK = 0xfffff;

// Power-off (92C generation).
constexpr uint8_t OFF_TXPAUSE_ALL = 0xff, OFF_SYS_FUNC_1 = 0x16, OFF_SYS_FUNC_2 = 0x14, OFF_RSV_3 = 0x54,
                  OFF_PLL = 0x80, OFF_ISO = 0xf9, OFF_ISO_1 = 0x82, OFF_LDOA15 = 0x04, OFF_SPS0 = 0x23,
                  OFF_RSV = 0x0e;
constexpr uint16_t R92C_TXPAUSE = 0x0522, R92C_SYS_ISO_CTRL_1 = 0x0001, R92C_SYS_FUNC_EN_1 = 0x0003;
constexpr uint16_t OFF_CLKR = 0x70a3, OFF_XTAL = 0x880f, OFF_LED = 0x8080, OFF_FSMCO = 0x4802;

const char* xname(urtwn_softc* sc) { return device_xname(sc->dev); }

usbd_status request(urtwn_softc* sc, uint8_t type, uint16_t addr, void* data, uint16_t len)
{
    // The register address travels in wValue and the data stage holds the contents. The direction
    // comes from `type` alone, so one helper serves reads and writes.
    const usb_device_request req = {
        .bmRequestType = type, .bRequest = R92C_REQ_REGS, .wValue = addr, .wIndex = 0, .wLength = len};
    return usbd_do_request(sc->udev, &req, data);
}

// Reads a register of 1 to 4 bytes. A failed transfer gives all ones in that width, so a wait for
// a bit to clear keeps going over failed reads, while a wait for a bit to be set ends on one.
uint32_t read_n(urtwn_softc* sc, uint16_t addr, unsigned width)
{
    uint8_t bytes[4] = {};
    // Width 4 has its own value because shifting a 32-bit 1 by 32 places is undefined. For width 2
    // the expression gives 0xffff.
    if (request(sc, UT_READ_VENDOR_DEVICE, addr, bytes, uint16_t(width)) != USBD_NORMAL_COMPLETION)
        return width == 4 ? 0xffffffff : (1u << (8 * width)) - 1;
    // Registers arrive low byte first whatever the host's byte order: bytes 0x34, 0x12 give
    // 0x1234.
    uint32_t v = 0;
    for (unsigned n = 0; n < width; n++)
        v |= uint32_t(bytes[n]) << (8 * n);
    return v;
}

// Lays the value out low byte first, the reverse of read_n, and returns the transfer's status. The
// buffer limits width to 4.
usbd_status write_n(urtwn_softc* sc, uint16_t addr, uint32_t value, unsigned width)
{
    uint8_t bytes[4];
    for (unsigned n = 0; n < width; n++)
        bytes[n] = uint8_t(value >> (8 * n));
    return request(sc, UT_WRITE_VENDOR_DEVICE, addr, bytes, uint16_t(width));
}

// Polls `reg` until (value & mask) == want, `tries` times with `us` between; true when it came.
template <typename Read>
bool poll(Read read, uint32_t mask, uint32_t want, int tries, unsigned us)
{
    // `want` must lie within `mask` or the test can't succeed. A delay follows the last failed try
    // too, so a timeout costs the full tries * us.
    for (int n = 0; n < tries; n++) {
        if ((read() & mask) == want)
            return true;
        delay(int(us));
    }
    return false;
}

// The blocks of the EFUSE into an image: one header byte per block (the block in the high nibble, a mask
// of absent words in the low one), or on the 88E and 92E generations a two-byte header for the blocks
// past 15. The first 0xff header ends it.
void read_efuse_image(urtwn_softc* sc, uint8_t* image, unsigned size, uint16_t end, bool extended)
{
    // Words the EFUSE doesn't hold stay 0xff, so whoever reads the image sees 0xff for a missing
    // field and not 0.
    memset(image, EFUSE_END_MARK, size);
    unsigned block = 0;
    uint16_t addr = 0;
    while (addr < end) {
        uint8_t h = urtwn_efuse_read_1(sc, addr);
        if (h == EFUSE_END_MARK)
            break;
        addr++;
        // Worked example: 0x2f then 0x3e. The first byte gives low = 1, the second gives block
        // (0x30 >> 1) | 1 = 25, and its low nibble 0xe leaves just word 0 present, which lands at
        // byte 200.
        if (extended && (h & EFUSE_EXT_HEADER_MASK) == EFUSE_EXT_HEADER) {
            const unsigned low = (h & 0xe0) >> 5;
            h = urtwn_efuse_read_1(sc, addr);
            addr++;
            // With every word absent the second byte carries no block number. The old block is
            // kept, which does no harm because the loop below then skips all four words.
            if ((h & 0x0f) != EFUSE_ALL_WORDS_ABSENT)
                block = ((h & 0xf0) >> 1) | low;
        } else {
            block = h >> 4;
        }
        // A set bit means the word is not stored. Header 0x2c is block 2 with words 2 and 3
        // absent, so four data bytes follow and fill image bytes 16 to 19.
        const uint8_t absent = h & 0x0f;
        for (unsigned i = 0; i < ROM_WORDS_PER_BLOCK; i++) {
            if (absent & (1u << i))
                continue;
            const unsigned at = block * ROM_BLOCK_BYTES + 2 * i;
            const uint8_t lo = urtwn_efuse_read_1(sc, addr), hi = urtwn_efuse_read_1(sc, uint16_t(addr + 1));
            // A word beyond the image is dropped, but its two bytes are still read past. Without
            // that step, the next header would be taken from the middle of the data.
            if (at + 1 < size) {
                image[at] = lo;
                image[at + 1] = hi;
            }
            addr = uint16_t(addr + 2);
        }
    }
}

// Polls a byte until a read succeeds with the bits of `mask` clear.
bool poll_clear_read_ok(urtwn_softc* sc, uint16_t addr, uint8_t mask, int tries, unsigned us)
{
    for (int n = 0; n < tries; n++) {
        uint8_t b = 0;
        // The transfer's status is tested along with the value because b starts at 0, and a failed
        // read would otherwise look like clear bits.
        if (request(sc, UT_READ_VENDOR_DEVICE, addr, &b, 1) == USBD_NORMAL_COMPLETION && !(b & mask))
            return true;
        delay(int(us));
    }
    return false;
}

// Reads a nibble as two's complement: 0x7 stays 7, 0x8 becomes -8 and 0xe becomes -2. The argument
// must already be cut to four bits.
int8_t sign_extend_4(unsigned nibble) { return int8_t((nibble & 0x08) ? int(nibble) - 16 : int(nibble)); }

} // namespace

uint8_t urtwn_read_1(urtwn_softc* sc, uint16_t addr) { return uint8_t(read_n(sc, addr, 1)); }
uint16_t urtwn_read_2(urtwn_softc* sc, uint16_t addr) { return uint16_t(read_n(sc, addr, 2)); }
uint32_t urtwn_read_4(urtwn_softc* sc, uint16_t addr) { return read_n(sc, addr, 4); }
usbd_status urtwn_write_1(urtwn_softc* sc, uint16_t addr, uint8_t value)
{
    return write_n(sc, addr, value, 1);
}
usbd_status urtwn_write_2(urtwn_softc* sc, uint16_t addr, uint16_t value)
{
    return write_n(sc, addr, value, 2);
}
usbd_status urtwn_write_4(urtwn_softc* sc, uint16_t addr, uint32_t value)
{
    return write_n(sc, addr, value, 4);
}

// Sends the bytes in the order they lie in memory, in a single transfer. The cast is there because
// request() takes one pointer type for both directions; a write request just reads from the
// buffer.
usbd_status urtwn_write_block(urtwn_softc* sc, uint16_t addr, const uint8_t* buf, unsigned len)
{
    return request(sc, UT_WRITE_VENDOR_DEVICE, addr, const_cast<uint8_t*>(buf), uint16_t(len));
}

// While the interface runs, the wait goes through the USB stack. Otherwise it spins in delay(),
// which counts in microseconds, hence the factor of 1000.
void urtwn_wait_ms(urtwn_softc* sc, unsigned ms)
{
    if (sc->running)
        usbd_delay_ms(sc->udev, ms);
    else
        delay(int(ms * 1000));
}

// ROM

uint8_t urtwn_efuse_read_1(urtwn_softc* sc, uint16_t addr)
{
    // The control register carries the address, the valid flag and the data together. The address
    // goes in from bit 8, so 0x1fa is written as 0x1fa00 on top of the kept bits.
    const uint32_t v = urtwn_read_4(sc, R92C_EFUSE_CTRL);
    (void)urtwn_write_4(sc, R92C_EFUSE_CTRL, (v & R92C_EFUSE_CTRL_KEEP) | uint32_t(addr & 0x3ff) << 8);
    // The data is the low byte, and it counts once the valid bit shows. The delays allow 500 us in
    // all.
    for (int n = 0; n < EFUSE_POLLS; n++) {
        const uint32_t r = urtwn_read_4(sc, R92C_EFUSE_CTRL);
        if (r & R92C_EFUSE_CTRL_VALID)
            return uint8_t(r);
        delay(EFUSE_POLL_US);
    }
    printf("%s: could not read efuse byte at address 0x%04x\n", xname(sc), addr);
    // The value given on a timeout is also the end mark, so read_efuse_image stops when a header
    // can't be read. A data byte that can't be read is stored as 0xff.
    return EFUSE_END_MARK;
}

// Sets the isolation, loader and clock bits that EFUSE reads depend on, writing a register just
// when its bits aren't set yet. Both ROM readers call it before their first EFUSE read.
void urtwn_efuse_switch_power(urtwn_softc* sc)
{
    uint16_t v = urtwn_read_2(sc, R92C_SYS_ISO_CTRL);
    if (!(v & R92C_SYS_ISO_CTRL_EFUSE))
        (void)urtwn_write_2(sc, R92C_SYS_ISO_CTRL, v | R92C_SYS_ISO_CTRL_EFUSE);
    v = urtwn_read_2(sc, R92C_SYS_FUNC_EN);
    if (!(v & R92C_SYS_FUNC_EN_ELDR))
        (void)urtwn_write_2(sc, R92C_SYS_FUNC_EN, v | R92C_SYS_FUNC_EN_ELDR);
    v = urtwn_read_2(sc, R92C_SYS_CLKR);
    // The mask may cover more than one bit, so the test compares with the whole mask; a plain
    // nonzero test would pass with some of them still clear.
    if ((v & R92C_SYS_CLKR_ANA8M_LOADER) != R92C_SYS_CLKR_ANA8M_LOADER)
        (void)urtwn_write_2(sc, R92C_SYS_CLKR, v | R92C_SYS_CLKR_ANA8M_LOADER);
}

// Decodes the ROM, copies out the fields the driver uses and installs the 92C operations.
// rf_write, power_on and dma_init are set here, so this must run before anything calls through
// them.
void urtwn_read_rom_92c(urtwn_softc* sc)
{
    urtwn_efuse_switch_power(sc);
    read_efuse_image(sc, sc->rom_92c, sizeof sc->rom_92c, EFUSE_92C_END, false);
    // This byte is read straight from its EFUSE address, outside the block structure, so it is not
    // to be looked up in the decoded image.
    sc->pa_setting = urtwn_efuse_read_1(sc, EFUSE_PA_SETTING);
    // One byte holds both fields: 0x23 gives board type 1 from the top three bits and regulatory
    // value 3 from the low three. An absent word reads 0xff and gives 7 for both.
    sc->board_type = uint8_t(sc->rom_92c[ROM92C_BOARD] >> ROM92C_BOARD_SHIFT);
    sc->regulatory = sc->rom_92c[ROM92C_BOARD] & ROM92C_REGULATORY_MASK;
    memcpy(sc->ic.ic_myaddr, sc->rom_92c + ROM92C_MACADDR, IEEE80211_ADDR_LEN);
    sc->rf_write = urtwn_r92c_rf_write;
    sc->power_on = urtwn_r92c_power_on;
    sc->dma_init = urtwn_r92c_dma_init;
}

// The 88E and 92E counterpart of urtwn_read_rom_92c. The chip_92e bit must already be right in
// sc->chip, as it decides which operations are installed. Returns ENOMEM with nothing changed if
// the image can't be allocated.
int urtwn_read_rom_88e(urtwn_softc* sc)
{
    // The image belongs to the softc and is kept after this returns, so a second call decodes into
    // the same buffer instead of allocating another.
    if (sc->rom_88e == nullptr &&
        (sc->rom_88e = static_cast<uint8_t*>(kmem_alloc(URTWN_ROM_88E_SIZE, KM_SLEEP))) == nullptr)
        return ENOMEM;
    const uint8_t* rom = sc->rom_88e;
    urtwn_efuse_switch_power(sc);
    read_efuse_image(sc, sc->rom_88e, URTWN_ROM_88E_SIZE, EFUSE_88E_END, true);
    memcpy(sc->cck_power, rom + ROM88E_CCK_POWER, sizeof sc->cck_power);
    memcpy(sc->ht40_power, rom + ROM88E_HT40_POWER, sizeof sc->ht40_power);
    // Two signed nibbles share the byte: 0x2e gives a bw20 difference of 2 and an ofdm difference
    // of -2.
    sc->bw20_diff = sign_extend_4(rom[ROM88E_DIFFS] >> 4);
    sc->ofdm_diff = sign_extend_4(rom[ROM88E_DIFFS] & 0x0f);
    sc->regulatory = rom[ROM88E_REGULATORY] & ROM92C_REGULATORY_MASK;
    memcpy(sc->ic.ic_myaddr, rom + ROM88E_MACADDR, IEEE80211_ADDR_LEN);
    const bool e = sc->chip & urtwn_chip::chip_92e;
    sc->rf_write = e ? urtwn_r92e_rf_write : urtwn_r88e_rf_write;
    sc->power_on = e ? urtwn_r92e_power_on : urtwn_r88e_power_on;
    sc->dma_init = urtwn_r88e_dma_init;
    return 0;
}

// Adds identity bits to sc->chip and clears none, so bits set earlier survive. A failed read is
// all ones and ends at the test-chip check with EIO.
int urtwn_read_chip_id(urtwn_softc* sc)
{
    const uint32_t v = urtwn_read_4(sc, R92C_SYS_CFG);
    if (v & R92C_SYS_CFG_TEST_CHIP) {
        aprint_error_dev(sc->dev, "unsupported test chip\n");
        return EIO;
    }
    if (v & R92C_SYS_CFG_TYPE_92C) {
        sc->chip |= urtwn_chip::chip_92c;
        if ((urtwn_read_4(sc, R92C_BONDING) & R92C_BONDING_MASK) == R92C_BONDING_1T2R)
            sc->chip |= urtwn_chip::chip_92c_1t2r;
    }
    if (v & R92C_SYS_CFG_UMC) {
        sc->chip |= urtwn_chip::chip_umc;
        // The A-cut mark needs both the UMC bit and a version field of zero; firmware_name later
        // picks a different image by it.
        if ((v & R92C_SYS_CFG_VERSION) == 0)
            sc->chip |= urtwn_chip::chip_umc_a_cut;
    }
    return 0;
}

// Radio

namespace {

// Packs address and value into one 32-bit write, so a radio register is set in a single transfer.
// Chains have parameter registers 4 bytes apart: chain 1, address 0x18 and value 0xc07 write
// 0x01800c07 to 0x0844.
void rf_write_masked(urtwn_softc* sc, int chain, uint8_t addr, uint32_t value, uint16_t mask)
{
    (void)urtwn_write_4(sc, uint16_t(R92C_LSSI_PARAM + 4 * chain),
                        uint32_t(addr & mask) << LSSI_ADDR_SHIFT | (value & RF_VALUE_MASK));
}

} // namespace

void urtwn_r92c_rf_write(urtwn_softc* sc, int chain, uint8_t addr, uint32_t value)
{
    rf_write_masked(sc, chain, addr, value, R92C_RF_ADDR_MASK);
}

void urtwn_r88e_rf_write(urtwn_softc* sc, int chain, uint8_t addr, uint32_t value)
{
    rf_write_masked(sc, chain, addr, value, R88E_RF_ADDR_MASK);
}

// The same as the 88E's; a generation of its own in the operations chosen at attach.
void urtwn_r92e_rf_write(urtwn_softc* sc, int chain, uint8_t addr, uint32_t value)
{
    rf_write_masked(sc, chain, addr, value, R88E_RF_ADDR_MASK);
}

// Firmware

void urtwn_fw_reset(urtwn_softc* sc)
{
    {
        // The lock keeps a command from picking a box between the reset request and the return to
        // box 0. It is dropped before the poll, which may take 5 ms of delays. Callers must not
        // hold it already.
        mutex_guard held(&sc->fwcmd_lock);
        (void)urtwn_write_1(sc, R92C_MCUTST_1, R92C_MCUTST_1_RESET);
        sc->fw_box = 0;
    }
    // First the 8051 is given time to drop its own enable bit. If it doesn't, the line below
    // clears the bit by force, so this function has no failure to report.
    if (poll([sc] { return urtwn_read_2(sc, R92C_SYS_FUNC_EN); }, R92C_SYS_FUNC_EN_CPUEN, 0, FW_RESET_POLLS,
             FW_RESET_POLL_US))
        return;
    (void)urtwn_write_2(sc, R92C_SYS_FUNC_EN, urtwn_read_2(sc, R92C_SYS_FUNC_EN) & ~R92C_SYS_FUNC_EN_CPUEN);
}

// Restarts the 8051 by taking its enable bit down and up again, unlike urtwn_fw_reset, which
// leaves it down. Takes fwcmd_lock at the end, so it must not be called with that lock held.
void urtwn_r88e_fw_reset(urtwn_softc* sc)
{
    const bool e = sc->chip & urtwn_chip::chip_92e;
    // On the 92E the write lock in the RSV_CTRL register is lifted around the enable-bit writes
    // and put back afterwards.
    if (e)
        (void)urtwn_write_2(sc, R92C_RSV_CTRL, urtwn_read_2(sc, R92C_RSV_CTRL) & ~R92C_RSV_CTRL_WLOCK);
    delay(FW_STEP_US);
    // Both writes derive from this one read. The other bits therefore come back as they were, and
    // the enable bit ends up set even if it was clear before.
    const uint16_t v = urtwn_read_2(sc, R92C_SYS_FUNC_EN);
    (void)urtwn_write_2(sc, R92C_SYS_FUNC_EN, v & ~R92C_SYS_FUNC_EN_CPUEN);
    delay(FW_STEP_US);
    (void)urtwn_write_2(sc, R92C_SYS_FUNC_EN, v | R92C_SYS_FUNC_EN_CPUEN);
    delay(FW_STEP_US);
    if (e)
        (void)urtwn_write_2(sc, R92C_RSV_CTRL, urtwn_read_2(sc, R92C_RSV_CTRL) | R92C_RSV_CTRL_WLOCK);
    delay(FW_STEP_US);
    mutex_guard held(&sc->fwcmd_lock);
    // After a restart the next command starts from box 0 again, as it does after urtwn_fw_reset.
    sc->fw_box = 0;
}

namespace {

const char* firmware_name(const urtwn_softc* sc)
{
    if (sc->chip & urtwn_chip::chip_88e)
        return "rtl8188eufw.bin";
    if (sc->chip & urtwn_chip::chip_92e)
        return "rtl8192eefw.bin";
    // Both bits are tested together: the U image is for UMC A-cut parts that are not 92C, and a
    // 92C with the A-cut bit takes the common image below.
    if ((sc->chip & (urtwn_chip::chip_umc_a_cut | urtwn_chip::chip_92c)) == urtwn_chip::chip_umc_a_cut)
        return "rtl8192cfwU.bin";
    return "rtl8192cfw.bin";
}

void reset_8051(urtwn_softc* sc)
{
    if (urtwn_is_92c_gen(sc))
        urtwn_fw_reset(sc);
    else
        urtwn_r88e_fw_reset(sc);
}

// One page into the window: chunks of 196 bytes, then of 4, then single bytes.
int write_page(urtwn_softc* sc, unsigned page, const uint8_t* code, unsigned len)
{
    (void)urtwn_write_4(sc, R92C_MCUFWDL,
                        (urtwn_read_4(sc, R92C_MCUFWDL) & R92C_MCUFWDL_PAGE_KEEP) |
                            (page & 7) << R92C_MCUFWDL_PAGE_SHIFT);
    // The page register selects which 4 KB the window shows, so offsets here restart at 0 for each
    // page and `len` must not exceed 4096.
    unsigned done = 0;
    while (done < len) {
        const unsigned left = len - done;
        // The comparisons are strict, so exactly 196 left goes out as words and exactly 4 as
        // bytes. A full page is 20 chunks of 196, then 43 words, then 4 single bytes.
        const unsigned chunk = left > FW_CHUNK ? FW_CHUNK : left > FW_WORD ? FW_WORD : 1;
        const usbd_status status =
            urtwn_write_block(sc, uint16_t(R92C_FWDL_WINDOW + done), code + done, chunk);
        if (status != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(sc->dev, "could not load firmware page %d\n", int(page));
            return status == USBD_TIMEOUT ? ETIMEDOUT : EIO;
        }
        done += chunk;
    }
    return 0;
}

// Runs the download in order: skip the header, stop old code, open download mode, write pages,
// close it, wait for the checksum, start the code, wait for readiness. Returns at the first
// failure without undoing the earlier steps; the image stays the caller's.
int upload(urtwn_softc* sc, const uint8_t* image, size_t size)
{
    const uint8_t* code = image;
    size_t len = size;
    if (size >= 2) {
        // The low nibble of the little-endian first word is ignored: bytes 0xc1 0x88 make 0x88c1,
        // which shifts to 0x88c and matches. An image without a known signature is sent whole,
        // with no header taken off.
        const uint16_t signature = uint16_t(image[0] | image[1] << 8) >> 4;
        for (uint16_t s : FW_SIGNATURES)
            if (signature == s && size >= FW_HEADER_SIZE) {
                code += FW_HEADER_SIZE;
                len -= FW_HEADER_SIZE;
                break;
            }
    }
    // The bit tells that downloaded code is in use, so the 8051 is reset before its memory is
    // overwritten.
    if (urtwn_read_1(sc, R92C_MCUFWDL) & R92C_MCUFWDL_RAM_DL_SEL) {
        (void)urtwn_write_1(sc, R92C_MCUFWDL, 0);
        reset_8051(sc);
    }
    // On the 92C generation the 8051 has to be enabled for the download, while the others get
    // their enable bit toggled after it.
    if (urtwn_is_92c_gen(sc))
        (void)urtwn_write_2(sc, R92C_SYS_FUNC_EN,
                            urtwn_read_2(sc, R92C_SYS_FUNC_EN) | R92C_SYS_FUNC_EN_CPUEN);
    (void)urtwn_write_1(sc, R92C_MCUFWDL, urtwn_read_1(sc, R92C_MCUFWDL) | R92C_MCUFWDL_EN);
    (void)urtwn_write_1(sc, R92C_MCUFWDL_2, urtwn_read_1(sc, R92C_MCUFWDL_2) & ~R92C_MCUFWDL_2_ROM_DLEN);
    (void)urtwn_write_1(sc, R92C_MCUFWDL, urtwn_read_1(sc, R92C_MCUFWDL) | R92C_MCUFWDL_CHKSUM_RPT);
    delay(FW_STEP_US);
    // Pages are full apart from the last: 10000 bytes of code go out as 4096, 4096 and 1808.
    for (unsigned page = 0; len > 0; page++) {
        const unsigned n = len < FW_PAGE_SIZE ? unsigned(len) : FW_PAGE_SIZE;
        TRY(write_page(sc, page, code, n));
        code += n;
        len -= n;
    }
    (void)urtwn_write_1(sc, R92C_MCUFWDL, urtwn_read_1(sc, R92C_MCUFWDL) & ~R92C_MCUFWDL_EN);
    (void)urtwn_write_1(sc, R92C_MCUFWDL_1, 0);
    const auto status = [sc] { return urtwn_read_4(sc, R92C_MCUFWDL); };
    if (!poll(status, R92C_MCUFWDL_CHKSUM_RPT, R92C_MCUFWDL_CHKSUM_RPT, FW_CHKSUM_POLLS, FW_POLL_US)) {
        aprint_error_dev(sc->dev, "timeout waiting for checksum report\n");
        return ETIMEDOUT;
    }
    // Ready is set and the firmware's own init-done bit is cleared in the same write, so that the
    // wait below sees the new code report and not a leftover bit.
    const uint32_t v = urtwn_read_4(sc, R92C_MCUFWDL);
    (void)urtwn_write_4(sc, R92C_MCUFWDL,
                        (v & ~uint32_t(R92C_MCUFWDL_WINTINI_RDY | R92C_MCUFWDL_RDY)) | R92C_MCUFWDL_RDY);
    // The later generations need the 8051 restarted here to run the new code. It must come before
    // the readiness wait.
    if (!urtwn_is_92c_gen(sc))
        urtwn_r88e_fw_reset(sc);
    if (!poll(status, R92C_MCUFWDL_WINTINI_RDY, R92C_MCUFWDL_WINTINI_RDY, FW_READY_POLLS, FW_POLL_US)) {
        aprint_error_dev(sc->dev, "timeout waiting for firmware readiness\n");
        return ETIMEDOUT;
    }
    return 0;
}

} // namespace

// Opens, reads and uploads the image that suits the chip. The file handle is closed as soon as the
// read is over, and the buffer is freed whether or not the upload works.
int urtwn_load_firmware(urtwn_softc* sc)
{
    const char* name = firmware_name(sc);
    firmware_handle* fh;
    if (const int error = firmware_open("if_urtwn", name, &fh)) {
        aprint_error_dev(sc->dev, "failed load firmware of file %s (error %d)\n", name, error);
        return error;
    }
    const size_t size = size_t(firmware_get_size(fh));
    // An empty file takes the same path as a failed allocation and returns ENOMEM.
    auto* image = static_cast<uint8_t*>(size ? firmware_malloc(size) : nullptr);
    if (image == nullptr) {
        aprint_error_dev(sc->dev, "failed to allocate firmware memory\n");
        (void)firmware_close(fh);
        return ENOMEM;
    }
    const int error = firmware_read(fh, 0, image, size);
    (void)firmware_close(fh);
    if (error) {
        aprint_error_dev(sc->dev, "failed to read firmware (error %d)\n", error);
        firmware_free(image, size);
        return error;
    }
    const int result = upload(sc, image, size);
    firmware_free(image, size);
    return result;
}

// Sends a command of up to five message bytes through the next of four boxes, used in turn. The
// lock is held from the choice of box to the last write, waits included, so commands can't
// interleave. It must not be held by the caller.
int urtwn_fw_cmd(urtwn_softc* sc, uint8_t id, const uint8_t* msg, unsigned len)
{
    mutex_guard held(&sc->fwcmd_lock);
    const int box = sc->fw_box;
    // The turn moves on before the wait, so after a timeout the next command tries the following
    // box instead of the stuck one.
    sc->fw_box = (box + 1) % int(FW_BOXES);
    int n = 0;
    for (; n < FW_BOX_POLLS; n++) {
        // A set bit means the firmware hasn't yet taken the box's last command. The wait is up to
        // 100 * 2 ms = 200 ms, and a failed read counts as still busy.
        if (!(urtwn_read_1(sc, R92C_HMETFR) & (1u << box)))
            break;
        urtwn_wait_ms(sc, FW_BOX_POLL_MS);
    }
    if (n == FW_BOX_POLLS) {
        aprint_error_dev(sc->dev, "could not send firmware command %d\n", id);
        return ETIMEDOUT;
    }
    uint8_t c[6] = {id};
    // Longer messages are cut to five bytes; for shorter ones the rest of c stays zero.
    memcpy(c + 1, msg, len > 5 ? 5 : len);
    const uint16_t first = uint16_t(R92C_HMEBOX0 + 4 * box);
    // Three bytes and the id fill one box exactly. Other lengths write the extension register
    // before the box itself, and the order matters. For id 0x05 with bytes 1 to 5 the 92E gets
    // 0x0504, then 0x03020105.
    if (len == 3) {
        (void)urtwn_write_block(sc, first, c, 4);
    } else if (sc->chip & urtwn_chip::chip_92e) {
        (void)urtwn_write_2(sc, uint16_t(R92E_HMEBOX_EXT0 + 4 * box), uint16_t(c[4] | c[5] << 8));
        (void)urtwn_write_4(sc, first, c[0] | c[1] << 8 | c[2] << 16 | uint32_t(c[3]) << 24);
    } else {
        // Here the first two message bytes go to the extension, and the flag in the id marks that
        // layout: id 0x05 with bytes 1 to 5 gives 0x0201, then 0x05040385. Extension registers are
        // 2 bytes apart, against 4 on the 92E.
        c[0] |= FW_CMD_EXT;
        (void)urtwn_write_2(sc, uint16_t(R92C_HMEBOX_EXT0 + 2 * box), uint16_t(c[1] | c[2] << 8));
        (void)urtwn_write_4(sc, first, c[0] | c[3] << 8 | c[4] << 16 | uint32_t(c[5]) << 24);
    }
    return 0;
}

// Power-on

int urtwn_r92c_power_on(urtwn_softc* sc)
{
    // A failed read counts as the bit set.
    if (!poll([sc] { return urtwn_read_1(sc, R92C_APS_FSMCO); }, R92C_APS_FSMCO_PFM_ALDN,
              R92C_APS_FSMCO_PFM_ALDN, AUTOLOAD_POLLS, AUTOLOAD_POLL_US)) {
        aprint_error_dev(sc->dev, "timeout waiting for chip autoload\n");
        return ETIMEDOUT;
    }
    (void)urtwn_write_1(sc, R92C_RSV_CTRL, 0);
    delay(POWER_STEP_US);
    (void)urtwn_write_1(sc, R92C_SPS0_CTRL_1, R92C_SPS0_VALUE);
    delay(POWER_STEP_US);
    // If the regulator is already on, both its settling time and the isolation change are skipped.
    // Otherwise isolation may be lifted just after the 100 us have passed.
    const uint8_t ldo = urtwn_read_1(sc, R92C_LDOV12D_CTRL);
    if (!(ldo & 0x01)) {
        (void)urtwn_write_1(sc, R92C_LDOV12D_CTRL, ldo | 0x01);
        delay(LDO_SETTLE_US);
        (void)urtwn_write_1(sc, R92C_SYS_ISO_CTRL,
                            urtwn_read_1(sc, R92C_SYS_ISO_CTRL) & ~R92C_SYS_ISO_CTRL_MD2PP);
    }
    (void)urtwn_write_2(sc, R92C_APS_FSMCO, urtwn_read_2(sc, R92C_APS_FSMCO) | R92C_APS_FSMCO_APFM_ONMAC);
    // The chip clears the request bit itself when its MAC is up. A failed read shows the bit set,
    // so it prolongs the wait and can't end it early.
    if (!poll([sc] { return urtwn_read_2(sc, R92C_APS_FSMCO); }, R92C_APS_FSMCO_APFM_ONMAC, 0, ONMAC_POLLS,
              ONMAC_POLL_US)) {
        aprint_error_dev(sc->dev, "timeout waiting for MAC auto ON\n");
        return ETIMEDOUT;
    }
    (void)urtwn_write_2(sc, R92C_APS_FSMCO, R92C_APS_FSMCO_DEFAULT);
    (void)urtwn_write_2(sc, R92C_SYS_ISO_CTRL,
                        urtwn_read_2(sc, R92C_SYS_ISO_CTRL) & ~R92C_SYS_ISO_CTRL_IP2MAC);
    (void)urtwn_write_1(sc, R92C_APSD_CTRL, urtwn_read_1(sc, R92C_APSD_CTRL) & ~R92C_APSD_CTRL_OFF);
    // Only a read that succeeds with the bit clear ends this wait.
    const bool done =
        poll_clear_read_ok(sc, R92C_APSD_CTRL, R92C_APSD_CTRL_OFF_STATUS, APSD_POLLS, APSD_POLL_US);
    if (!done) {
        aprint_error_dev(sc->dev, "timeout waiting for MAC initialization\n");
        return ETIMEDOUT;
    }
    (void)urtwn_write_2(sc, R92C_CR, urtwn_read_2(sc, R92C_CR) | R92C_CR_ENABLE_92C);
    (void)urtwn_write_1(sc, R92C_USB_INFO, R92C_USB_INFO_VALUE);
    urtwn_wait_ms(sc, 1);
    return 0;
}

// Waits for power ready, prepares the crystal and power-state bits, then asks for the MAC and
// waits for the chip to clear the request. The command register is enabled last, since its blocks
// need the MAC powered.
int urtwn_r88e_power_on(urtwn_softc* sc)
{
    if (!poll([sc] { return urtwn_read_1(sc, R92C_APS_FSMCO_2); }, R88E_APS_FSMCO_2_POWER_READY,
              R88E_APS_FSMCO_2_POWER_READY, R88E_POWER_POLLS, R88E_POWER_POLL_US)) {
        aprint_error_dev(sc->dev, "timeout waiting for chip power up\n");
        return ETIMEDOUT;
    }
    (void)urtwn_write_1(sc, R92C_SYS_FUNC_EN, urtwn_read_1(sc, R92C_SYS_FUNC_EN) & 0xfc);
    (void)urtwn_write_1(sc, R92C_AFE_XTAL_CTRL_1,
                        urtwn_read_1(sc, R92C_AFE_XTAL_CTRL_1) | R88E_AFE_XTAL_GATE);
    (void)urtwn_write_1(sc, R92C_APS_FSMCO_1, urtwn_read_1(sc, R92C_APS_FSMCO_1) & 0x7f);
    (void)urtwn_write_1(sc, R92C_APS_FSMCO_1, urtwn_read_1(sc, R92C_APS_FSMCO_1) & 0xe7);
    (void)urtwn_write_1(sc, R92C_APS_FSMCO_1, urtwn_read_1(sc, R92C_APS_FSMCO_1) | R88E_APS_FSMCO_1_ONMAC);
    if (!poll_clear_read_ok(sc, R92C_APS_FSMCO_1, R88E_APS_FSMCO_1_ONMAC, R88E_POWER_POLLS,
                            R88E_POWER_POLL_US))
        return ETIMEDOUT;
    (void)urtwn_write_1(sc, R92C_LPLDO_CTRL, urtwn_read_1(sc, R92C_LPLDO_CTRL) & 0xef);
    (void)urtwn_write_2(sc, R92C_CR, 0);
    (void)urtwn_write_2(sc, R92C_CR, urtwn_read_2(sc, R92C_CR) | R88E_CR_ENABLE);
    return 0;
}

int urtwn_r92e_power_on(urtwn_softc* sc)
{
    (void)urtwn_write_2(sc, R92C_APS_FSMCO, R92C_APS_FSMCO_DEFAULT);
    // The configuration strap selects between the switching supply and the LDO, and the matching
    // value goes to the regulator control before the MAC is requested.
    if (urtwn_read_4(sc, R92C_SYS_CFG) & R92E_SYS_CFG_SPS_SEL) {
        (void)urtwn_write_1(sc, R92E_LDO_SWR_CTRL, R92E_LDO_SWR_SPS);
    } else {
        (void)urtwn_write_2(sc, R92C_SPS0_CTRL_2, urtwn_read_2(sc, R92C_SPS0_CTRL_2));
        (void)urtwn_write_1(sc, R92E_LDO_SWR_CTRL, R92E_LDO_SWR_LDO);
    }
    for (int n = 0; n < 2; n++) {
        (void)urtwn_write_1(sc, R92C_AFE_PLL_CTRL, urtwn_read_1(sc, R92C_AFE_PLL_CTRL));
        (void)urtwn_write_2(sc, R92E_SYS_SWR_CTRL, urtwn_read_2(sc, R92E_SYS_SWR_CTRL));
    }
    (void)urtwn_write_1(sc, R92C_SYS_FUNC_EN, urtwn_read_1(sc, R92C_SYS_FUNC_EN) & 0xfc);
    (void)urtwn_write_1(sc, R92C_AFE_XTAL_CTRL_1,
                        urtwn_read_1(sc, R92C_AFE_XTAL_CTRL_1) | R88E_AFE_XTAL_GATE);
    (void)urtwn_write_2(sc, R92C_APS_FSMCO, urtwn_read_2(sc, R92C_APS_FSMCO) & R92E_APS_FSMCO_CLEAR_15);
    (void)urtwn_write_2(sc, R92C_APS_FSMCO, urtwn_read_2(sc, R92C_APS_FSMCO) & R92E_APS_FSMCO_CLEAR_11_12);
    (void)urtwn_write_4(sc, R92C_APS_FSMCO, urtwn_read_4(sc, R92C_APS_FSMCO) | R92E_APS_FSMCO_ENABLE_16);
    (void)urtwn_write_2(sc, R92C_APS_FSMCO, urtwn_read_2(sc, R92C_APS_FSMCO) | R92C_APS_FSMCO_APFM_ONMAC);
    // As on the 92C, the request bit drops when the MAC is on; the command register is then
    // cleared and enabled.
    if (!poll([sc] { return urtwn_read_2(sc, R92C_APS_FSMCO); }, R92C_APS_FSMCO_APFM_ONMAC, 0,
              R92E_POWER_POLLS, R92E_POWER_POLL_US)) {
        aprint_error_dev(sc->dev, "timeout waiting for chip power up\n");
        return ETIMEDOUT;
    }
    (void)urtwn_write_2(sc, R92C_CR, 0);
    (void)urtwn_write_2(sc, R92C_CR, urtwn_read_2(sc, R92C_CR) | R92E_CR_ENABLE);
    return 0;
}

// The transmit page chain and queue pages

namespace {

// Writes one link, page to next, and waits for the operation field to return to idle, because all
// links share this register. Both numbers are cut to a byte.
int urtwn_llt_write(urtwn_softc* sc, unsigned page, unsigned next)
{
    (void)urtwn_write_4(sc, R92C_LLT_INIT, R92C_LLT_INIT_WRITE | (page & 0xff) << 8 | (next & 0xff));
    if (poll([sc] { return urtwn_read_4(sc, R92C_LLT_INIT); }, R92C_LLT_INIT_OP_MASK, 0, LLT_POLLS,
             LLT_POLL_US))
        return 0;
    return ETIMEDOUT;
}

// The five registers must agree on the first page past the reserved chain, so they are written
// together from one value.
void write_boundaries(urtwn_softc* sc, uint8_t first)
{
    for (uint16_t reg : {R92C_TXPKTBUF_BCNQ_BDNY, R92C_TXPKTBUF_MGQ_BDNY, R92C_TXPKTBUF_WMAC_LBK_BF_HD,
                         R92C_TRXFF_BNDY, R92C_TDECTRL_1})
        (void)urtwn_write_1(sc, reg, first);
}

} // namespace

// Builds the page chain for the chip's transmit memory. The queue setup of both generations runs
// it first and gives up if it fails.
int urtwn_llt_init(urtwn_softc* sc)
{
    // The 92E builds the chain in hardware: the start bit clears when it is done. It is read once
    // after 100 us, and a failed read shows the bit set and so gives EIO.
    if (sc->chip & urtwn_chip::chip_92e) {
        (void)urtwn_write_4(sc, R92E_AUTO_LLT, urtwn_read_4(sc, R92E_AUTO_LLT) | R92E_AUTO_LLT_START);
        delay(AUTO_LLT_WAIT_US);
        return (urtwn_read_4(sc, R92E_AUTO_LLT) & R92E_AUTO_LLT_START) ? EIO : 0;
    }
    const bool e = sc->chip & urtwn_chip::chip_88e;
    const unsigned reserved = e ? R88E_TX_PAGES_RESERVED : R92C_TX_PAGES_RESERVED;
    const unsigned pages = e ? R88E_TX_PAGES : R92C_TX_PAGES;
    // Pages 0 to 247 link onward and 248 ends the chain; on the 88E it is 0 to 168 and 169. The
    // pages after that form a chain of their own from the boundary page.
    for (unsigned page = 0; page < reserved; page++)
        TRY(urtwn_llt_write(sc, page, page + 1));
    TRY(urtwn_llt_write(sc, reserved, R92C_LLT_END));
    for (unsigned page = reserved + 1; page + 1 < pages; page++)
        TRY(urtwn_llt_write(sc, page, page + 1));
    // The last page links to T + 1 (truncated to a byte), as the chip's makers give it.
    return urtwn_llt_write(sc, pages - 1, pages + 1);
}

int urtwn_r92c_dma_init(urtwn_softc* sc)
{
    TRY(urtwn_llt_init(sc));
    const uint16_t ep = urtwn_read_2(sc, R92C_USB_EPNUM);
    const bool hq = ep & R92C_USB_EPNUM_HQ, nq = ep & R92C_USB_EPNUM_NQ, lq = ep & R92C_USB_EPNUM_LQ;
    // The number of queues that have an endpoint sets both the page shares and the queue map. With
    // none there is nothing to send through, hence EIO.
    const unsigned n = unsigned(hq) + unsigned(nq) + unsigned(lq);
    if (n == 0)
        return EIO;
    // The 17 pages are split evenly and the high queue takes the remainder: three queues get 7, 5
    // and 5, two get 9 and 8, and a single one gets all 17.
    const unsigned per = R92C_QUEUE_PAGES / n, rest = R92C_QUEUE_PAGES % n;
    (void)urtwn_write_1(sc, R92C_RQPN_NPQ, uint8_t(nq ? per : 0));
    (void)urtwn_write_4(sc, R92C_RQPN,
                        R92C_RQPN_LD | R92C_PUBQ_PAGES << 16 | (lq ? per : 0) << 8 | (hq ? per + rest : 0));
    write_boundaries(sc, R92C_TX_BOUNDARY);
    uint16_t map;
    if (n == 1)
        map = hq ? R92C_QMAP_HQ : nq ? R92C_QMAP_NQ : R92C_QMAP_LQ;
    else if (n == 2) {
        // Two queues are supported just when one of them is the high queue, as the maps for a pair
        // all include it.
        if (!hq)
            return EIO;
        map = nq ? R92C_QMAP_HQ_NQ : R92C_QMAP_HQ_LQ;
    } else
        map = R92C_QMAP_3EP;
    (void)urtwn_write_2(sc, R92C_TRXDMA_CTRL,
                        (urtwn_read_2(sc, R92C_TRXDMA_CTRL) & R92C_TRXDMA_CTRL_KEEP) | map);
    (void)urtwn_write_2(sc, R92C_TRXFF_BNDY_RX, R92C_RX_BOUNDARY_92C);
    (void)urtwn_write_1(sc, R92C_PBP, R92C_PBP_PAGES);
    return 0;
}

int urtwn_r88e_dma_init(urtwn_softc* sc)
{
    TRY(urtwn_llt_init(sc));
    // One endpoint is left out of the count, so an interface with four gives n = 3. Unlike the
    // 92C, the page shares are fixed values and n selects just the queue map.
    const int n = int(usbd_get_interface_descriptor(sc->iface)->bNumEndpoints) - 1;
    if (n <= 0)
        return EIO;
    (void)urtwn_write_2(sc, R92C_RQPN_NPQ, 0);
    (void)urtwn_write_2(sc, R92C_RQPN_NPQ, R88E_RQPN_NPQ_VALUE);
    (void)urtwn_write_4(sc, R92C_RQPN, R88E_RQPN_VALUE);
    write_boundaries(sc, R88E_TX_BOUNDARY);
    const uint16_t map = n == 1 ? R92C_QMAP_LQ : n == 2 ? R92C_QMAP_HQ_NQ : R92C_QMAP_3EP;
    (void)urtwn_write_2(sc, R92C_TRXDMA_CTRL,
                        (urtwn_read_2(sc, R92C_TRXDMA_CTRL) & R92C_TRXDMA_CTRL_KEEP) | map);
    (void)urtwn_write_2(sc, R92C_TRXFF_BNDY_RX, R88E_RX_BOUNDARY);
    (void)urtwn_write_1(sc, R92C_PBP, R92C_PBP_PAGES);
    return 0;
}

// Power-off

void urtwn_chip_off(urtwn_softc* sc)
{
    (void)urtwn_write_1(sc, R92C_TXPAUSE, OFF_TXPAUSE_ALL);
    // Goes through the operation installed by the ROM reader, so a ROM must have been read before
    // the chip is switched off.
    sc->rf_write(sc, 0, 0x00, 0);
    (void)urtwn_write_1(sc, R92C_APSD_CTRL, R92C_APSD_CTRL_OFF);
    (void)urtwn_write_1(sc, R92C_SYS_FUNC_EN, OFF_SYS_FUNC_1);
    (void)urtwn_write_1(sc, R92C_SYS_FUNC_EN, OFF_SYS_FUNC_2);
    if (urtwn_read_1(sc, R92C_MCUFWDL) & R92C_MCUFWDL_RDY) {
        (void)urtwn_write_1(sc, R92C_MCUFWDL, 0);
        // The flag is dropped along with the 8051's reset, so it doesn't outlast the firmware it
        // stands for. The reset takes fwcmd_lock, which the caller must therefore not hold.
        if (sc->urtwn_flags & urtwn_flag::fw_ready) {
            urtwn_fw_reset(sc);
            sc->urtwn_flags &= ~urtwn_flag::fw_ready;
        }
    }
    (void)urtwn_write_1(sc, R92C_SYS_FUNC_EN_1, OFF_RSV_3);
    (void)urtwn_write_1(sc, R92C_MCUFWDL, 0);
    (void)urtwn_write_2(sc, R92C_SYS_CLKR, OFF_CLKR);
    (void)urtwn_write_1(sc, R92C_AFE_PLL_CTRL, OFF_PLL);
    (void)urtwn_write_2(sc, R92C_AFE_XTAL_CTRL, OFF_XTAL);
    (void)urtwn_write_1(sc, R92C_SYS_ISO_CTRL, OFF_ISO);
    (void)urtwn_write_2(sc, R92C_GPIO_IN_BYTE, 0);
    // Copies the low byte into the second one, sets the third to all ones and keeps the top:
    // 0x12345678 becomes 0x12ff7878.
    uint32_t v = urtwn_read_4(sc, R92C_GPIO_CTRL);
    (void)urtwn_write_4(sc, R92C_GPIO_CTRL, (v & ~0xff00u) | ((v << 8) & 0xff00) | 0x00ff0000);
    (void)urtwn_write_1(sc, R92C_GPIO_OUT, 0);
    // The low nibble is repeated in the next one and bits 7 to 10 are set: 0x0005 becomes 0x07d5.
    const uint16_t io = urtwn_read_2(sc, R92C_GPIO_IO_SEL);
    (void)urtwn_write_2(sc, R92C_GPIO_IO_SEL, uint16_t((io & ~0x00f0) | ((io & 0x0f) << 4) | 0x0780));
    (void)urtwn_write_2(sc, R92C_LEDCFG0, OFF_LED);
    (void)urtwn_write_2(sc, R92C_SYS_CLKR, OFF_CLKR);
    (void)urtwn_write_1(sc, R92C_SYS_ISO_CTRL_1, OFF_ISO_1);
    (void)urtwn_write_1(sc, R92C_LDOA15_CTRL, OFF_LDOA15);
    (void)urtwn_write_1(sc, R92C_LDOV12D_CTRL, urtwn_read_1(sc, R92C_LDOV12D_CTRL) & 0xfe);
    (void)urtwn_write_1(sc, R92C_SPS0_CTRL_1, OFF_SPS0);
    (void)urtwn_write_2(sc, R92C_APS_FSMCO, OFF_FSMCO);
    (void)urtwn_write_1(sc, R92C_RSV_CTRL, OFF_RSV);
}
