// ural's lowest layer: the MAC registers behind vendor requests, the ROM, the baseband and the serial radio
// behind their register windows, the default tables, and the programming of a channel with its power.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "dev/usb/if_uralvar.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

// Drives the ural adapter through USB vendor control requests and builds a channel change out of
// them. The baseband and radio registers sit behind pairs of MAC registers with a busy bit, so one
// access to them costs at least two USB transfers. A channel change takes its words from per-radio
// tables, merges in the clamped transmit power and writes them in a fixed order. Outside scanning
// and monitoring it ends with a filter and tuning step that works from the copies ural_rf_write
// keeps in rf_regs. Except in ural_set_testmode, a failed request is printed and not returned to
// the caller.
constexpr int URAL_BUSY_READS = 5;
constexpr unsigned URAL_CHANNELS_2GHZ = 14;
constexpr unsigned URAL_MAX_POWER = 31;
constexpr unsigned URAL_FULL_LIMIT = 100; // the stack's transmit power limit at full power
constexpr unsigned URAL_LIMIT_STEP = 8;
// The power takes bits 7 to 11 of radio word 3. Every R3 constant below leaves those five bits
// clear, so OR is enough to merge them: power 31 gives 0xf80, and with RF2523_R3 the word becomes
// 0x38fc4.
constexpr unsigned URAL_POWER_SHIFT = 7;
constexpr unsigned URAL_TUNE_DELAY_US = 10000;
constexpr unsigned URAL_CHANNEL_14 = 14;

// The radio words that stay the same for every channel, by radio.
constexpr uint32_t RF2522_R1 = 0x00814, RF2522_R3 = 0x00040;
constexpr uint32_t RF2523_R1 = 0x08804, RF2523_R3 = 0x38044;
constexpr uint32_t RF2524_R1 = 0x0c808, RF2524_R3 = 0x00040;
constexpr uint32_t RF2525_R1 = 0x08808, RF2525_R3 = 0x18044;
constexpr uint32_t RF2526_R1 = 0x08804, RF2526_R3 = 0x18044;
constexpr uint32_t RF5222_R3 = 0x00040;
constexpr uint32_t R4_CH14 = 0x00280, R4_OTHER = 0x00286;         // RT2523, RT2524, RT2525
constexpr uint32_t R4E_CH14 = 0x00286, R4E_OTHER = 0x00282;       // RT2525e
constexpr uint32_t R4_2526_ODD = 0x00386, R4_2526_EVEN = 0x00381; // RT2526

// Entry 0 belongs to channel 1, so lookups use the channel minus one. Channels 1 to 13 are 5
// apart: channel 6 is 0x307f6 + 25 = 0x3080f. Channel 14 breaks the step, which is why the values
// are listed and not computed.
constexpr uint32_t ural_rf2522_r2[URAL_CHANNELS_2GHZ] = {0x307f6, 0x307fb, 0x30800, 0x30805, 0x3080a,
                                                         0x3080f, 0x30814, 0x30819, 0x3081e, 0x30823,
                                                         0x30828, 0x3082d, 0x30832, 0x3083e};
constexpr uint32_t ural_rf2523_r2[URAL_CHANNELS_2GHZ] = {0x00327, 0x00328, 0x00329, 0x0032a, 0x0032b,
                                                         0x0032c, 0x0032d, 0x0032e, 0x0032f, 0x00340,
                                                         0x00341, 0x00342, 0x00343, 0x00346};
// A reference to the RT2523 table, not a copy: a change to one row changes both radios.
constexpr const uint32_t (&ural_rf2524_r2)[URAL_CHANNELS_2GHZ] = ural_rf2523_r2;
constexpr uint32_t ural_rf2525_r2[URAL_CHANNELS_2GHZ] = {0x20327, 0x20328, 0x20329, 0x2032a, 0x2032b,
                                                         0x2032c, 0x2032d, 0x2032e, 0x2032f, 0x20340,
                                                         0x20341, 0x20342, 0x20343, 0x20346};
// The RT2525 is first sent a word from this table and then the one from the table above. These
// entries lie further up the same sequence: channel 1 has 0x2032f here, which is channel 9's word
// above.
constexpr uint32_t ural_rf2525_hi_r2[URAL_CHANNELS_2GHZ] = {0x2032f, 0x20340, 0x20341, 0x20342, 0x20343,
                                                            0x20344, 0x20345, 0x20346, 0x20347, 0x20348,
                                                            0x20349, 0x2034a, 0x2034b, 0x2034e};
constexpr uint32_t ural_rf2525e_r2[URAL_CHANNELS_2GHZ] = {0x2044d, 0x2044e, 0x2044f, 0x20460, 0x20461,
                                                          0x20462, 0x20463, 0x20464, 0x20465, 0x20466,
                                                          0x20467, 0x20468, 0x20469, 0x2046b};
constexpr uint32_t ural_rf2526_hi_r2[URAL_CHANNELS_2GHZ] = {0x0022a, 0x0022b, 0x0022b, 0x0022c, 0x0022c,
                                                            0x0022d, 0x0022d, 0x0022e, 0x0022e, 0x0022f,
                                                            0x0022d, 0x00240, 0x00240, 0x00241};
constexpr uint32_t ural_rf2526_r2[URAL_CHANNELS_2GHZ] = {0x00226, 0x00227, 0x00227, 0x00228, 0x00228,
                                                         0x00229, 0x00229, 0x0022a, 0x0022a, 0x0022b,
                                                         0x0022b, 0x0022c, 0x0022c, 0x0022d};

// The RT5222's rows by channel. Only these are known; a channel without a row is not programmed. (The
// radio field of the ROM has three bits, so no adapter reports this radio.)
struct ural_rf5222_row {
    // Rows are found by comparing this field, not by position, so their order does not matter.
    uint8_t chan;
    uint32_t r1, r2, r4;
};
constexpr ural_rf5222_row ural_rf5222[] = {
    {.chan = 1, .r1 = 0x08808, .r2 = 0x0044d, .r4 = 0x00282},
    {.chan = 14, .r1 = 0x08808, .r2 = 0x0046b, .r4 = 0x00286},
    {.chan = 36, .r1 = 0x08804, .r2 = 0x06225, .r4 = 0x00287},
    {.chan = 149, .r1 = 0x08808, .r2 = 0x02429, .r4 = 0x00281},
};

// ural_get_rf uses the radio's revision as the index, so the order of the names is fixed by those
// revision numbers.
constexpr const char* ural_rf_names[] = {"RT2522", "RT2523", "RT2524", "RT2525", "RT2525e", "RT2526"};

const char* xname(ural_softc* sc) { return device_xname(sc->sc_dev); }

usb_device_request vendor_request(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                  uint16_t length)
{
    return {.bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
}

// Writes a list of radio words in order.
void rf_program(ural_softc* sc, std::initializer_list<std::pair<uint8_t, uint32_t>> words)
{
    // The order of the list is the order on the bus, and a register may appear twice, as for the
    // RT2525. A word dropped on a timeout is reported by ural_rf_write and does not stop the words
    // after it.
    for (const auto& [reg, val] : words)
        ural_rf_write(sc, reg, val);
}

} // namespace

// The size is spelled out, so removing a row still compiles and leaves a {0, 0} pair at the end,
// which names register 0. Change the size together with the rows.
const ural_reg_pair ural_def_mac[17] = {
    {0x044a, 0x8c8d}, {0x044c, 0x8b8a}, {0x044e, 0x8687}, {0x0450, 0x0085}, {0x041a, 0x1111},
    {0x041c, 0x1e11}, {0x046a, 0xe78f}, {0x0412, 0xff1d}, {0x0416, 0x0002}, {0x042c, 0x0053},
    {0x041e, 0x0000}, {0x0410, 0x0780}, {0x0466, 0x0000}, {0x0464, 0x005a}, {0x04c4, 0x0000},
    {0x0440, 0x1ec0}, {0x04c8, 0x000f},
};

// Pairs of register and value. As with the MAC table, the written size must follow the number of
// rows, or the tail fills with pairs for register 0.
const ural_bbp_pair ural_def_bbp[32] = {
    {3, 0x02},  {4, 0x19},  {14, 0x1c}, {15, 0x30}, {16, 0xac}, {17, 0x48}, {18, 0x18}, {19, 0xff},
    {20, 0x1e}, {21, 0x08}, {22, 0x08}, {23, 0x08}, {24, 0x80}, {25, 0x50}, {26, 0x08}, {27, 0x23},
    {30, 0x10}, {31, 0x2b}, {32, 0xb9}, {34, 0x12}, {35, 0x50}, {39, 0xc4}, {40, 0x02}, {41, 0x60},
    {53, 0x10}, {54, 0x18}, {56, 0x08}, {57, 0x10}, {58, 0x08}, {61, 0x60}, {62, 0x10}, {75, 0xff},
};

// The bound comes from the table itself. The RT5222 is tested by its constant, because its number
// does not continue the sequence of the names.
const char* ural_get_rf(unsigned rev)
{
    if (rev < sizeof ural_rf_names / sizeof ural_rf_names[0])
        return ural_rf_names[rev];
    return rev == RAL_RF_5222 ? "RT5222" : "unknown";
}

uint16_t ural_read(ural_softc* sc, uint16_t reg)
{
    // The register number travels in the request's index field; the value field is unused for
    // reads.
    const usb_device_request req =
        vendor_request(UT_READ_VENDOR_DEVICE, RAL_READ_MAC, 0, reg, sizeof(uint16_t));
    uint8_t val[2] = {};
    const usbd_status error = usbd_do_request(sc->sc_udev, &req, val);
    if (error != USBD_NORMAL_COMPLETION) {
        printf("%s: could not read MAC register: %s\n", xname(sc), usbd_errstr(error));
        // A failed read looks the same as a register that holds 0.
        return 0;
    }
    // The adapter sends the low byte first: bytes 0x34, 0x12 give 0x1234. Building the value by
    // shifts keeps this independent of the host's byte order.
    return uint16_t(val[0] | val[1] << 8);
}

void ural_read_multi(ural_softc* sc, uint16_t reg, void* buf, int len)
{
    // The register is the starting one and len the number of bytes wanted. The request's length
    // field has 16 bits, so len must fit in them, and buf must have room for len bytes.
    const usb_device_request req =
        vendor_request(UT_READ_VENDOR_DEVICE, RAL_READ_MULTI_MAC, 0, reg, uint16_t(len));
    const usbd_status error = usbd_do_request(sc->sc_udev, &req, buf);
    if (error != USBD_NORMAL_COMPLETION)
        printf("%s: could not read MAC register: %s\n", xname(sc), usbd_errstr(error));
}

void ural_write(ural_softc* sc, uint16_t reg, uint16_t val)
{
    // The new value fits in the request's value field, so the request has no data stage and its
    // length is 0.
    const usb_device_request req = vendor_request(UT_WRITE_VENDOR_DEVICE, RAL_WRITE_MAC, val, reg, 0);
    const usbd_status error = usbd_do_request(sc->sc_udev, &req, nullptr);
    if (error != USBD_NORMAL_COMPLETION)
        printf("%s: could not write MAC register: %s\n", xname(sc), usbd_errstr(error));
}

void ural_write_multi(ural_softc* sc, uint16_t reg, const void* buf, int len)
{
    const usb_device_request req =
        vendor_request(UT_WRITE_VENDOR_DEVICE, RAL_WRITE_MULTI_MAC, 0, reg, uint16_t(len));
    // The request takes a non-const pointer for both directions. This one is a write, so the data
    // goes from buf to the adapter.
    const usbd_status error = usbd_do_request(sc->sc_udev, &req, const_cast<void*>(buf));
    if (error != USBD_NORMAL_COMPLETION)
        printf("%s: could not write MAC register: %s\n", xname(sc), usbd_errstr(error));
}

void ural_eeprom_read(ural_softc* sc, uint16_t addr, void* buf, int len)
{
    const usb_device_request req =
        vendor_request(UT_READ_VENDOR_DEVICE, RAL_READ_EEPROM, 0, addr, uint16_t(len));
    const usbd_status error = usbd_do_request(sc->sc_udev, &req, buf);
    if (error != USBD_NORMAL_COMPLETION)
        printf("%s: could not read EEPROM: %s\n", xname(sc), usbd_errstr(error));
}

int ural_set_testmode(ural_softc* sc)
{
    const usb_device_request req = vendor_request(UT_WRITE_VENDOR_DEVICE, RAL_VENDOR_REQUEST,
                                                  RAL_TEST_MODE_VALUE, RAL_TEST_MODE_INDEX, 0);
    const usbd_status error = usbd_do_request(sc->sc_udev, &req, nullptr);
    if (error != USBD_NORMAL_COMPLETION) {
        printf("%s: could not set test mode: %s\n", xname(sc), usbd_errstr(error));
        // This one reports its failure, as EIO, so the caller can give up.
        return EIO;
    }
    return 0;
}

void ural_bbp_write(ural_softc* sc, uint8_t reg, uint8_t val)
{
    // Waits for the previous baseband access to finish, with at most URAL_BUSY_READS reads. The
    // USB round trips themselves are the pause between polls. If the bit stays set, the value is
    // dropped with a message.
    int ntries = 0;
    for (; ntries < URAL_BUSY_READS; ntries++)
        if (!(ural_read(sc, RAL_PHY_CSR8) & RAL_BBP_BUSY))
            break;
    if (ntries == URAL_BUSY_READS) {
        printf("%s: could not write to BBP\n", xname(sc));
        return;
    }
    // One 16-bit write carries both register number and value, so no other access can come between
    // the two halves.
    ural_write(sc, RAL_PHY_CSR7, uint16_t(reg << RAL_BBP_REG_SHIFT | val));
}

uint8_t ural_bbp_read(ural_softc* sc, uint8_t reg)
{
    // Reading takes two steps: this write names the register and asks for a read, and the value
    // appears in the low bits of the same CSR7 once the busy bit in CSR8 clears. Fetching it
    // earlier could return the bits just written.
    ural_write(sc, RAL_PHY_CSR7, uint16_t(RAL_BBP_WRITE_READ | reg << RAL_BBP_REG_SHIFT));
    int ntries = 0;
    for (; ntries < URAL_BUSY_READS; ntries++)
        if (!(ural_read(sc, RAL_PHY_CSR8) & RAL_BBP_BUSY))
            break;
    if (ntries == URAL_BUSY_READS) {
        printf("%s: could not read BBP\n", xname(sc));
        return 0;
    }
    return uint8_t(ural_read(sc, RAL_PHY_CSR7) & RAL_BBP_VALUE_MASK);
}

void ural_rf_write(ural_softc* sc, uint8_t reg, uint32_t val)
{
    int ntries = 0;
    for (; ntries < URAL_BUSY_READS; ntries++)
        if (!(ural_read(sc, RAL_PHY_CSR10) & RAL_RF_LOBUSY))
            break;
    if (ntries == URAL_BUSY_READS) {
        printf("%s: could not write to RF\n", xname(sc));
        return;
    }
    const uint32_t word = val << RAL_RF_VALUE_SHIFT | reg;
    // The radio word is longer than one MAC register, so it is split. CSR10 also holds the busy
    // bit polled above and must be written last, when the low half is already in place.
    ural_write(sc, RAL_PHY_CSR9, uint16_t(word & 0xffff));
    ural_write(sc, RAL_PHY_CSR10,
               uint16_t(RAL_RF_WORD_HIGH | ((val >> RAL_RF_HIGH_SHIFT) & RAL_RF_HIGH_MASK)));
    // The copy is what ural_set_chan later edits to switch off automatic tuning. It is updated
    // after the busy check, so a word dropped on a timeout leaves the old copy standing.
    sc->rf_regs[reg] = val;
}

// A low limit would take the power below zero, and a ROM or limit above the field's range past 31: both
// would program another power than the one asked for, so the result is kept to 0-31.
unsigned ural_txpower(int rom_power, unsigned limit)
{
    int p = min(rom_power, int(URAL_MAX_POWER));
    // Each 8 points below a limit of 100 take one step off, rounded toward zero: ROM power 20 with
    // limit 60 gives 20 - 40 / 8 = 15, and limit 95 still gives 20. A limit above 100 adds steps,
    // which the second clamp catches.
    p -= (int(URAL_FULL_LIMIT) - int(limit)) / int(URAL_LIMIT_STEP);
    return unsigned(max(0, min(p, int(URAL_MAX_POWER))));
}

void ural_set_chan(ural_softc* sc, ieee80211_channel* c)
{
    ieee80211com* ic = &sc->sc_ic;
    const unsigned chan = ieee80211_chan2ieee(ic, c);
    // Channel 0 would make the index chan - 1 wrap around, and the "any" value names no single
    // channel.
    if (chan == 0 || chan == IEEE80211_CHAN_ANY)
        return;
    const bool is_2ghz = ieee80211_is_chan_2ghz(c) && chan <= URAL_CHANNELS_2GHZ;
    // The ROM powers cover the 14 channels at 2 GHz. Any other channel starts from the full 31
    // before the limit is applied.
    const unsigned power =
        ural_txpower(is_2ghz ? sc->txpow[chan - 1] : int(URAL_MAX_POWER), ic->ic_txpowlimit);
    const uint32_t P = power << URAL_POWER_SHIFT;
    const unsigned i = chan - 1;

    // Keeps the index i within the 14-entry tables. The RT5222 is let through because it searches
    // its rows by channel instead.
    if (sc->rf_rev != RAL_RF_5222 && !is_2ghz)
        return;
    switch (sc->rf_rev) {
    case RAL_RF_2522:
        rf_program(sc, {{RAL_RF1, RF2522_R1}, {RAL_RF2, ural_rf2522_r2[i]}, {RAL_RF3, P | RF2522_R3}});
        break;
    case RAL_RF_2523:
        rf_program(sc, {{RAL_RF1, RF2523_R1},
                        {RAL_RF2, ural_rf2523_r2[i]},
                        {RAL_RF3, P | RF2523_R3},
                        {RAL_RF4, chan == URAL_CHANNEL_14 ? R4_CH14 : R4_OTHER}});
        break;
    case RAL_RF_2524:
        rf_program(sc, {{RAL_RF1, RF2524_R1},
                        {RAL_RF2, ural_rf2524_r2[i]},
                        {RAL_RF3, P | RF2524_R3},
                        {RAL_RF4, chan == URAL_CHANNEL_14 ? R4_CH14 : R4_OTHER}});
        break;
    case RAL_RF_2525: {
        const uint32_t r4 = chan == URAL_CHANNEL_14 ? R4_CH14 : R4_OTHER;
        // Two full passes with the same words except the second: first the one from the hi table,
        // then the channel's own. The last write decides where the radio ends up, so the passes
        // must not be swapped.
        rf_program(sc, {{RAL_RF1, RF2525_R1},
                        {RAL_RF2, ural_rf2525_hi_r2[i]},
                        {RAL_RF3, P | RF2525_R3},
                        {RAL_RF4, r4},
                        {RAL_RF1, RF2525_R1},
                        {RAL_RF2, ural_rf2525_r2[i]},
                        {RAL_RF3, P | RF2525_R3},
                        {RAL_RF4, r4}});
        break;
    }
    case RAL_RF_2525E:
        rf_program(sc, {{RAL_RF1, RF2525_R1},
                        {RAL_RF2, ural_rf2525e_r2[i]},
                        {RAL_RF3, P | RF2525_R3},
                        {RAL_RF4, chan == URAL_CHANNEL_14 ? R4E_CH14 : R4E_OTHER}});
        break;
    case RAL_RF_2526: {
        const uint32_t r4 = (chan & 1) ? R4_2526_ODD : R4_2526_EVEN;
        // The hi word goes out first with word 4, then the channel's own word follows and word 4
        // is sent again. Word 4 depends on whether the channel is odd: channel 6 uses 0x00381,
        // channel 7 uses 0x00386.
        rf_program(sc, {{RAL_RF2, ural_rf2526_hi_r2[i]},
                        {RAL_RF4, r4},
                        {RAL_RF1, RF2526_R1},
                        {RAL_RF2, ural_rf2526_r2[i]},
                        {RAL_RF3, P | RF2526_R3},
                        {RAL_RF4, r4}});
        break;
    }
    case RAL_RF_5222: {
        const ural_rf5222_row* row = nullptr;
        for (const ural_rf5222_row& r : ural_rf5222)
            if (r.chan == chan)
                row = &r;
        // Returning here leaves the radio on its old channel and also skips the filter and tuning
        // steps below.
        if (row == nullptr)
            return;
        rf_program(sc,
                   {{RAL_RF1, row->r1}, {RAL_RF2, row->r2}, {RAL_RF3, P | RF5222_R3}, {RAL_RF4, row->r4}});
        break;
    }
    default:
        return;
    }

    // While scanning or monitoring, the channel change ends with the radio words, without the 10
    // ms wait below.
    if (ic->ic_opmode != IEEE80211_M_MONITOR && ic->ic_state != IEEE80211_S_SCAN) {
        // Channel 14 has its own filter; the read clears the CRC error counter.
        uint8_t bbp = ural_bbp_read(sc, RAL_BBP_CH14);
        if (chan == URAL_CHANNEL_14)
            bbp |= RAL_BBP_CH14_BIT;
        else
            bbp &= uint8_t(~RAL_BBP_CH14_BIT);
        ural_bbp_write(sc, RAL_BBP_CH14, bbp);
        (void)ural_read(sc, RAL_STA_CSR0);
        // The radio gets 10 ms with automatic tuning still on. Both writes below start from the
        // rf_regs copies of the words just programmed, so they keep the channel and the power and
        // clear only the tuning bit.
        delay(URAL_TUNE_DELAY_US);
        // Tuning is done: the automatic tuning bits go off.
        if (sc->rf_rev != RAL_RF_2523)
            ural_rf_write(sc, RAL_RF1, sc->rf_regs[RAL_RF1] & ~RAL_RF1_AUTOTUNE);
        ural_rf_write(sc, RAL_RF3, sc->rf_regs[RAL_RF3] & ~RAL_RF3_AUTOTUNE);
    }
}

int ural_reset(ifnet* ifp)
{
    ural_softc* sc = static_cast<ural_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    // ENETRESET tells the caller that a full reinitialisation is needed. A monitor has no
    // association to rebuild, so it is simply tuned again.
    if (ic->ic_opmode != IEEE80211_M_MONITOR)
        return ENETRESET;
    ural_set_chan(sc, ic->ic_curchan);
    return 0;
}
