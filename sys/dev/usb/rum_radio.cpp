// rum's chip layer: the MAC registers behind vendor requests, the ROM, the baseband and the radio behind
// their register windows, the microcode upload, the default tables with the channel tables read from the
// maker's files, band and channel programming, and the descriptor before each frame.
#include "abi/errno.h"
#include "arch/mips/cpu.h"
#include "dev/firmware/firmware.h"
#include "dev/firmware/firmware_table.h"
#include "dev/usb/if_rumvar.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "lib/text_format.h"

#include <initializer_list>

namespace {

constexpr uint32_t RUM_REQUEST_TIMEOUT = 5000; // ms
constexpr int RUM_BUSY_READS = 5;
constexpr int RUM_BBP_READ_POLLS = 100;
constexpr int RUM_WAKE_POLLS = 1000;
constexpr int RUM_BBP_POLLS = 100;
constexpr unsigned RUM_POLL_US = 1000;
constexpr unsigned RUM_TUNE_US = 10;
constexpr unsigned RUM_FCS_LEN = 4;
constexpr int RUM_MAX_POWER = 31;
constexpr int8_t RUM_DEFAULT_5GHZ_POWER = 24;
constexpr uint8_t RUM_FREQ_TRIM_UNSET = 0xff;
constexpr unsigned RUM_RF_PASSES = 3;
constexpr unsigned RUM_TABLE_COLUMNS = 5;
constexpr uint8_t RUM_BAND_5GHZ_BBP17 = 0x08, RUM_BAND_5GHZ_STEP = 0x10, RUM_BAND_5GHZ_R104 = 0x0c,
                  RUM_BAND_FLAG_STEP = 0x10, RUM_BAND_FLAG_LNA = 0x80;
constexpr uint8_t RUM_BBP17_BASE = 0x20, RUM_BBP96_BASE = 0x48, RUM_BBP104_BASE = 0x2c, RUM_BBP35_BASE = 0x50,
                  RUM_BBP97_BASE = 0x48, RUM_BBP98_BASE = 0x48;
constexpr int RUM_SIFS_2GHZ = 10, RUM_SIFS_5GHZ = 16;

const char* xname(rum_adapter* sc) { return device_xname(sc->sc_dev); }

usb_device_request vendor_request(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                  uint16_t length)
{
    return {.bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
}

usbd_status do_request(rum_adapter* sc, const usb_device_request& req, void* data)
{
    return usbd_do_request_flags(sc->sc_udev, &req, data, 0, nullptr, RUM_REQUEST_TIMEOUT);
}

constexpr const char* rum_rf_names[] = {nullptr, "RT5226", "RT2528", "RT5225 (MIMO XR)", "RT2527 (MIMO XR)"};

bool uses_rf5225(unsigned radio_type) { return radio_type == RT2573_RF_5225 || radio_type == RT2573_RF_2527; }

// The rows a channel table file must agree with, and whether it reads at all.
const char* check_table(const rum_rf_table& table, const firmware_table& file)
{
    if (file.count != 1)
        return "not one section";
    const firmware_table_section& s = file.sections[0];
    if (s.rows != RUM_CHANNEL_ROWS || s.columns != RUM_TABLE_COLUMNS || s.width != sizeof(uint32_t))
        return "not 42 rows of five words";
    for (unsigned i = 0; i < RUM_CHANNEL_ROWS; i++) {
        if (firmware_table_value(s, i, 0) != rum_channels[i])
            return "channels not in the chip's order";
        if (!table.known[i])
            continue;
        const rum_rfprog& given = table.rows[i];
        const uint32_t words[RUM_TABLE_COLUMNS] = {given.chan, given.r1, given.r2, given.r3, given.r4};
        for (unsigned k = 1; k < RUM_TABLE_COLUMNS; k++)
            if (firmware_table_value(s, i, k) != words[k])
                return "a known row differs";
    }
    return nullptr;
}

// Counts the rows known, for the line that says which are missing.
unsigned known_rows(const rum_rf_table& table)
{
    unsigned n = 0;
    for (bool known : table.known)
        n += known;
    return n;
}

constinit firmware_tables_once tables_once{};

} // namespace

namespace {

// A table holding only the rows given, at their row indexes.
constexpr rum_rf_table given_rows(const char* name, std::initializer_list<rum_rfprog> rows)
{
    rum_rf_table table = {.name = name, .rows = {}, .known = {}};
    for (const rum_rfprog& row : rows)
        for (unsigned i = 0; i < RUM_CHANNEL_ROWS; i++)
            if (rum_channels[i] == row.chan) {
                table.rows[i] = row;
                table.known[i] = true;
            }
    return table;
}

} // namespace

constinit rum_rf_table rum_rf5225 =
    given_rows("rum_rf5225", {{.chan = 1, .r1 = 0x00b33, .r2 = 0x011e1, .r3 = 0x1a014, .r4 = 0x30282},
                              {.chan = 165, .r1 = 0x00b33, .r2 = 0x012ad, .r3 = 0x2e014, .r4 = 0x30285}});
constinit rum_rf_table rum_rf5226 =
    given_rows("rum_rf5226", {{.chan = 1, .r1 = 0x00b03, .r2 = 0x001e1, .r3 = 0x1a014, .r4 = 0x30282}});

const rum_mac_pair rum_def_mac[26] = {
    {0x3040, 0x025fb032}, {0x3044, 0x9eaa9eaf}, {0x3048, 0x8a8b8c8d}, {0x304c, 0x00858687},
    {0x305c, 0x2e31353b}, {0x3060, 0x2a2a2a2c}, {0x307c, 0x0000000f}, {0x3018, 0x00000fff},
    {0x3020, 0x016c030a}, {0x3028, 0x00000718}, {0x3030, 0x00000004}, {0x3034, 0x00007f00},
    {0x30a0, 0},          {0x30a4, 0},          {0x30b4, 0},          {0x3084, 0x000023b0},
    {0x3094, 0x00040a06}, {0x3098, 0x00080606}, {0x309c, 0x00000408}, {0x0400, 0x00002273},
    {0x0404, 0x00002344}, {0x0408, 0x000034aa}, {0x2400, 0},          {0x2500, 0},
    {0x2600, 0},          {0x2700, 0},
};

const rum_bbp_pair rum_def_bbp[26] = {
    {3, 0x80},  {15, 0x30}, {17, 0x20}, {21, 0xc8},  {22, 0x38},  {23, 0x06}, {24, 0xfe},
    {25, 0x0a}, {26, 0x0d}, {32, 0x0b}, {34, 0x12},  {37, 0x07},  {39, 0xf8}, {41, 0x60},
    {53, 0x10}, {54, 0x18}, {60, 0x10}, {61, 0x04},  {62, 0x04},  {75, 0xfe}, {86, 0xfe},
    {88, 0xfe}, {90, 0x0f}, {99, 0x00}, {102, 0x16}, {107, 0x04},
};

rum_rf_table* rum_rf_table_of(unsigned radio_type)
{
    return uses_rf5225(radio_type) ? &rum_rf5225 : &rum_rf5226;
}

void rum_load_tables(const char* device)
{
    firmware_tables_read_once(tables_once, [device] {
        char absent[96] = "";
        for (rum_rf_table* table : {&rum_rf5225, &rum_rf5226}) {
            const auto check = [table](const firmware_table& file) { return check_table(*table, file); };
            const auto take = [table](const firmware_table& file) {
                const firmware_table_section& s = file.sections[0];
                for (unsigned i = 0; i < RUM_CHANNEL_ROWS; i++) {
                    table->rows[i] = {.chan = firmware_table_value(s, i, 0),
                                      .r1 = firmware_table_value(s, i, 1),
                                      .r2 = firmware_table_value(s, i, 2),
                                      .r3 = firmware_table_value(s, i, 3),
                                      .r4 = firmware_table_value(s, i, 4)};
                    table->known[i] = true;
                }
            };
            if (!firmware_table_try("rum", device, table->name, check, take))
                firmware_absent_add(absent, sizeof absent, table->name, known_rows(*table), RUM_CHANNEL_ROWS);
        }
        firmware_absent_print(absent, device);
    });
}

const char* rum_get_rf(unsigned radio_type)
{
    if (radio_type > 0 && radio_type < sizeof rum_rf_names / sizeof rum_rf_names[0])
        return rum_rf_names[radio_type];
    return "unknown";
}

void rum_write_multi(rum_adapter* sc, uint16_t reg, const void* buf, size_t len)
{
    const auto* bytes = static_cast<const uint8_t*>(buf);
    for (size_t offset = 0; offset < len; offset += RT2573_MULTI_MAX) {
        const size_t piece = min(len - offset, size_t(RT2573_MULTI_MAX));
        const usb_device_request req = vendor_request(UT_WRITE_VENDOR_DEVICE, RT2573_WRITE_MULTI_MAC, 0,
                                                      uint16_t(reg + offset), uint16_t(piece));
        const usbd_status error = do_request(sc, req, const_cast<uint8_t*>(bytes + offset));
        if (error != USBD_NORMAL_COMPLETION)
            printf("%s: could not multi write MAC register: %s\n", xname(sc), usbd_errstr(error));
    }
}

void rum_read_multi(rum_adapter* sc, uint16_t reg, void* buf, size_t len)
{
    const usb_device_request req =
        vendor_request(UT_READ_VENDOR_DEVICE, RT2573_READ_MULTI_MAC, 0, reg, uint16_t(len));
    const usbd_status error = do_request(sc, req, buf);
    if (error != USBD_NORMAL_COMPLETION) {
        printf("%s: could not multi read MAC register: %s\n", xname(sc), usbd_errstr(error));
        memset(buf, 0, len);
    }
}

void rum_write(rum_adapter* sc, uint16_t reg, uint32_t val)
{
    const uint8_t bytes[4] = {uint8_t(val), uint8_t(val >> 8), uint8_t(val >> 16), uint8_t(val >> 24)};
    rum_write_multi(sc, reg, bytes, sizeof bytes);
}

uint32_t rum_read(rum_adapter* sc, uint16_t reg)
{
    uint8_t bytes[4];
    rum_read_multi(sc, reg, bytes, sizeof bytes);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24;
}

void rum_eeprom_read(rum_adapter* sc, uint16_t addr, void* buf, size_t len)
{
    const usb_device_request req =
        vendor_request(UT_READ_VENDOR_DEVICE, RT2573_READ_EEPROM, 0, addr, uint16_t(len));
    const usbd_status error = do_request(sc, req, buf);
    if (error != USBD_NORMAL_COMPLETION) {
        printf("%s: could not read EEPROM: %s\n", xname(sc), usbd_errstr(error));
        memset(buf, 0, len);
    }
}

namespace {

bool bbp_idle(rum_adapter* sc)
{
    for (int n = 0; n < RUM_BUSY_READS; n++)
        if (!(rum_read(sc, RT2573_PHY_CSR3) & RT2573_BBP_BUSY))
            return true;
    return false;
}

} // namespace

void rum_bbp_write(rum_adapter* sc, uint8_t reg, uint8_t val)
{
    if (!bbp_idle(sc)) {
        printf("%s: could not write to BBP\n", xname(sc));
        return;
    }
    rum_write(sc, RT2573_PHY_CSR3,
              RT2573_BBP_BUSY | (reg & RT2573_BBP_REG_MASK) << RT2573_BBP_REG_SHIFT | val);
}

uint8_t rum_bbp_read(rum_adapter* sc, uint8_t reg)
{
    if (!bbp_idle(sc)) {
        printf("%s: could not read BBP\n", xname(sc));
        return 0;
    }
    rum_write(sc, RT2573_PHY_CSR3, RT2573_BBP_BUSY | RT2573_BBP_READ | uint32_t(reg) << RT2573_BBP_REG_SHIFT);
    for (int n = 0; n < RUM_BBP_READ_POLLS; n++) {
        const uint32_t val = rum_read(sc, RT2573_PHY_CSR3);
        if (!(val & RT2573_BBP_BUSY))
            return uint8_t(val & RT2573_BBP_VALUE_MASK);
        delay(1);
    }
    printf("%s: could not read BBP\n", xname(sc));
    return 0;
}

void rum_rf_write(rum_adapter* sc, uint8_t reg, uint32_t val)
{
    int n = 0;
    for (; n < RUM_BUSY_READS; n++)
        if (!(rum_read(sc, RT2573_PHY_CSR4) & RT2573_RF_BUSY))
            break;
    if (n == RUM_BUSY_READS) {
        printf("%s: could not write to RF\n", xname(sc));
        return;
    }
    rum_write(sc, RT2573_PHY_CSR4,
              RT2573_RF_WORD | (val & RT2573_RF_VALUE_MASK) << RT2573_RF_VALUE_SHIFT |
                  (reg & RT2573_RF_REG_MASK));
    sc->rf_shadow[reg & RT2573_RF_REG_MASK] = val;
}

void rum_read_eeprom(rum_adapter* sc)
{
    uint8_t word[2];
    rum_eeprom_read(sc, RT2573_EEPROM_MACBBP, word, sizeof word);
    sc->chip_revision = uint16_t(word[0] | word[1] << 8);
    rum_eeprom_read(sc, RT2573_EEPROM_ADDRESS, sc->sc_ic.ic_myaddr, WLAN_ADDR_LEN);

    rum_eeprom_read(sc, RT2573_EEPROM_ANTENNA, word, sizeof word);
    unsigned val = unsigned(word[0] | word[1] << 8);
    sc->radio_type = uint8_t((val >> RT2573_EEPROM_RF_SHIFT) & RT2573_EEPROM_RF_MASK);
    sc->rx_antenna = uint8_t((val >> RT2573_EEPROM_RXANT_SHIFT) & RT2573_EEPROM_ANT_MASK);
    sc->tx_antenna = uint8_t((val >> RT2573_EEPROM_TXANT_SHIFT) & RT2573_EEPROM_ANT_MASK);

    rum_eeprom_read(sc, RT2573_EEPROM_CONFIG2, word, sizeof word);
    val = unsigned(word[0] | word[1] << 8);
    sc->band_flag_2ghz = val & RT2573_EEPROM_BAND_2GHZ;
    sc->band_flag_5ghz = val & RT2573_EEPROM_BAND_5GHZ;

    rum_eeprom_read(sc, RT2573_EEPROM_FREQ_OFFSET, word, sizeof word);
    sc->freq_trim = word[0] != RUM_FREQ_TRIM_UNSET ? word[0] : 0;

    rum_eeprom_read(sc, RT2573_EEPROM_BBP_BASE, sc->bbp_overrides, sizeof sc->bbp_overrides);
    rum_eeprom_read(sc, RT2573_EEPROM_TXPOWER, sc->tx_power, RT2573_ROM_POWERS);
    for (unsigned i = RT2573_ROM_POWERS; i < RUM_TX_POWERS; i++)
        sc->tx_power[i] = RUM_DEFAULT_5GHZ_POWER;
}

void rum_select_band(rum_adapter* sc, ieee80211_channel* c)
{
    const bool five = ieee80211_is_chan_5ghz(c);
    uint8_t bbp17 = RUM_BBP17_BASE, bbp96 = RUM_BBP96_BASE, bbp104 = RUM_BBP104_BASE, bbp35 = RUM_BBP35_BASE,
            bbp97 = RUM_BBP97_BASE, bbp98 = RUM_BBP98_BASE;
    if (five) {
        bbp17 += RUM_BAND_5GHZ_BBP17;
        bbp96 += RUM_BAND_5GHZ_STEP;
        bbp104 += RUM_BAND_5GHZ_R104;
        bbp35 += RUM_BAND_5GHZ_STEP;
        bbp97 += RUM_BAND_5GHZ_STEP;
        bbp98 += RUM_BAND_5GHZ_STEP;
    }
    const bool band_flag = five ? sc->band_flag_5ghz : sc->band_flag_2ghz;
    if (band_flag) {
        bbp17 += RUM_BAND_FLAG_STEP;
        bbp96 += RUM_BAND_FLAG_STEP;
        bbp104 += RUM_BAND_FLAG_STEP;
    }
    sc->bbp17_value = bbp17;
    rum_bbp_write(sc, RT2573_BBP_R17, bbp17);
    rum_bbp_write(sc, RT2573_BBP_R96, bbp96);
    rum_bbp_write(sc, RT2573_BBP_R104, bbp104);
    if (band_flag) {
        rum_bbp_write(sc, RT2573_BBP_R75, RUM_BAND_FLAG_LNA);
        rum_bbp_write(sc, RT2573_BBP_R86, RUM_BAND_FLAG_LNA);
        rum_bbp_write(sc, RT2573_BBP_R88, RUM_BAND_FLAG_LNA);
    }
    rum_bbp_write(sc, RT2573_BBP_R35, bbp35);
    rum_bbp_write(sc, RT2573_BBP_R97, bbp97);
    rum_bbp_write(sc, RT2573_BBP_R98, bbp98);

    uint32_t tmp = rum_read(sc, RT2573_PHY_CSR0) & ~(RT2573_PA_PE_2GHZ | RT2573_PA_PE_5GHZ);
    tmp |= five ? RT2573_PA_PE_5GHZ : RT2573_PA_PE_2GHZ;
    rum_write(sc, RT2573_PHY_CSR0, tmp);
    sc->sifs_us = five ? RUM_SIFS_5GHZ : RUM_SIFS_2GHZ;
}

void rum_select_antenna(rum_adapter* sc)
{
    const uint8_t bbp4 = rum_bbp_read(sc, RT2573_BBP_R4);
    const uint8_t bbp77 = rum_bbp_read(sc, RT2573_BBP_R77);
    // The receiver is off while the antenna registers are written.
    const uint32_t rx = rum_read(sc, RT2573_TXRX_CSR0);
    rum_write(sc, RT2573_TXRX_CSR0, rx | RT2573_DISABLE_RX);
    rum_bbp_write(sc, RT2573_BBP_R4, bbp4);
    rum_bbp_write(sc, RT2573_BBP_R77, bbp77);
    rum_write(sc, RT2573_TXRX_CSR0, rx);
}

void rum_set_chan(rum_adapter* sc, ieee80211_channel* c)
{
    ieee80211com* ic = &sc->sc_ic;
    const unsigned chan = ieee80211_chan2ieee(ic, c);
    if (chan == 0 || chan == IEEE80211_CHAN_ANY)
        return;
    const rum_rf_table* table = rum_rf_table_of(sc->radio_type);
    unsigned i = 0;
    while (i < RUM_CHANNEL_ROWS && rum_channels[i] != chan)
        i++;
    if (i == RUM_CHANNEL_ROWS)
        return;

    int power = sc->tx_power[i];
    int bbp94 = RT2573_BBP_R94_DEFAULT;
    if (power < 0) {
        bbp94 += power;
        power = 0;
    } else if (power > RUM_MAX_POWER) {
        bbp94 += power - RUM_MAX_POWER;
        power = RUM_MAX_POWER;
    }

    if (ic->ic_curchan == nullptr || c->ic_flags != ic->ic_curchan->ic_flags) {
        rum_select_band(sc, c);
        rum_select_antenna(sc);
    }
    ic->ic_curchan = c;

    // A channel whose row the maker's table did not give is never offered; its radio words stay unwritten.
    if (!table->known[i])
        return;
    const rum_rfprog& row = table->rows[i];
    const uint32_t trim = uint32_t(sc->freq_trim) << RT2573_RF4_TRIM_SHIFT;
    const uint32_t r3 = row.r3 | uint32_t(power) << RT2573_RF3_POWER_SHIFT;
    for (unsigned pass = 0; pass < RUM_RF_PASSES; pass++) {
        rum_rf_write(sc, RT2573_RF1, row.r1);
        rum_rf_write(sc, RT2573_RF2, row.r2);
        rum_rf_write(sc, RT2573_RF3, pass == 1 ? r3 | RT2573_RF3_MIDDLE_PASS : r3);
        rum_rf_write(sc, RT2573_RF4, row.r4 | trim);
    }
    delay(RUM_TUNE_US);

    uint8_t bbp3 = rum_bbp_read(sc, RT2573_BBP_R3) & uint8_t(~RT2573_BBP_R3_SMART_MODE);
    if (uses_rf5225(sc->radio_type))
        bbp3 |= RT2573_BBP_R3_SMART_MODE;
    rum_bbp_write(sc, RT2573_BBP_R3, bbp3);
    if (bbp94 != RT2573_BBP_R94_DEFAULT)
        rum_bbp_write(sc, RT2573_BBP_R94, uint8_t(bbp94));
}

void rum_set_macaddr(rum_adapter* sc, const uint8_t* addr)
{
    rum_write(sc, RT2573_MAC_CSR2, addr[0] | addr[1] << 8 | addr[2] << 16 | uint32_t(addr[3]) << 24);
    rum_write(sc, RT2573_MAC_CSR3, addr[4] | addr[5] << 8 | RT2573_MAC_ADDR_HIGH);
}

void rum_set_bssid(rum_adapter* sc, const uint8_t* bssid)
{
    rum_write(sc, RT2573_MAC_CSR4, bssid[0] | bssid[1] << 8 | bssid[2] << 16 | uint32_t(bssid[3]) << 24);
    rum_write(sc, RT2573_MAC_CSR5, bssid[4] | bssid[5] << 8 | RT2573_BSSID_HIGH);
}

int rum_load_microcode(rum_adapter* sc)
{
    static constexpr const char* image = "rum-rt2573";
    firmware_handle* fh;
    if (const int error = firmware_open("rum", image, &fh)) {
        printf("%s: failed firmware_open of file %s (error %d)\n", xname(sc), image, error);
        return error;
    }
    const size_t size = size_t(firmware_get_size(fh));
    auto* ucode = static_cast<uint8_t*>(size ? firmware_malloc(size) : nullptr);
    if (ucode == nullptr) {
        printf("%s: failed to allocate firmware memory\n", xname(sc));
        (void)firmware_close(fh);
        return ENOMEM;
    }
    int error = firmware_read(fh, 0, ucode, size);
    (void)firmware_close(fh);
    if (error) {
        printf("%s: failed to read firmware (error %d)\n", xname(sc), error);
        firmware_free(ucode, size);
        return error;
    }
    // Whole words only: a tail of one to three bytes is not the chip's.
    for (size_t offset = 0; offset + sizeof(uint32_t) <= size; offset += sizeof(uint32_t))
        rum_write_multi(sc, uint16_t(RT2573_MCU_CODE_BASE + offset), ucode + offset, sizeof(uint32_t));
    firmware_free(ucode, size);

    const usb_device_request req =
        vendor_request(UT_WRITE_VENDOR_DEVICE, RT2573_MCU_CNTL, RT2573_MCU_RUN, 0, 0);
    const usbd_status status = do_request(sc, req, nullptr);
    if (status != USBD_NORMAL_COMPLETION) {
        printf("%s: could not run firmware: %s\n", xname(sc), usbd_errstr(status));
        printf("%s: could not load 8051 microcode\n", xname(sc));
        return EIO;
    }
    sc->flags |= RUM_FLAG_FWLOADED;
    return 0;
}

int rum_init_chip(rum_adapter* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    for (const rum_mac_pair& pair : rum_def_mac)
        rum_write(sc, pair.reg, pair.val);
    rum_write(sc, RT2573_MAC_CSR1, RT2573_RESET_ASIC | RT2573_RESET_BBP);
    rum_write(sc, RT2573_MAC_CSR1, 0);

    int n = 0;
    for (; n < RUM_WAKE_POLLS; n++) {
        if (rum_read(sc, RT2573_MAC_CSR12) & RT2573_BBPRF_AWAKE)
            break;
        rum_write(sc, RT2573_MAC_CSR12, RT2573_FORCE_WAKEUP);
        delay(RUM_POLL_US);
    }
    if (n == RUM_WAKE_POLLS) {
        printf("%s: timeout waiting for BBP/RF to wakeup\n", xname(sc));
        return ETIMEDOUT;
    }
    for (n = 0; n < RUM_BBP_POLLS; n++) {
        const uint8_t version = rum_bbp_read(sc, RT2573_BBP_VERSION);
        if (version != 0 && version != 0xff)
            break;
        delay(RUM_POLL_US);
    }
    if (n == RUM_BBP_POLLS) {
        printf("%s: timeout waiting for BBP\n", xname(sc));
        return EIO;
    }

    for (const rum_bbp_pair& pair : rum_def_bbp)
        rum_bbp_write(sc, pair.reg, pair.val);
    for (const rum_bbp_override& o : sc->bbp_overrides)
        if (o.reg != 0 && o.reg != 0xff)
            rum_bbp_write(sc, o.reg, o.val);

    ieee80211_channel* c = ic->ic_curchan ? ic->ic_curchan : ic->ic_ibss_chan;
    rum_select_band(sc, c);
    rum_select_antenna(sc);
    ic->ic_curchan = c;
    rum_set_chan(sc, c);

    uint8_t discard[RT2573_STA_WORDS * 4];
    rum_read_multi(sc, RT2573_STA_CSR0, discard, sizeof discard);

    rum_set_macaddr(sc, ic->ic_myaddr);
    rum_write(sc, RT2573_MAC_CSR1, RT2573_HOST_READY);
    return 0;
}

// How long a frame of `len` bytes (with its check sequence) takes at `rate` (in 500 kb/s), in µs, as the
// 16-bit duration the descriptors and headers carry.
unsigned rum_txtime(unsigned len, unsigned rate, uint32_t ic_flags)
{
    return ieee80211_txtime(len, rate, ic_flags) & 0xffff;
}

unsigned rum_ack_rate(ieee80211com* ic, unsigned rate) { return ieee80211_ack_rate(ic, rate); }

void rum_setup_tx_desc(rum_adapter* sc, rum_tx_desc* desc, uint32_t flags, uint16_t xflags, unsigned len,
                       unsigned rate)
{
    ieee80211com* ic = &sc->sc_ic;
    rate = rate == 0 ? 2 : rate;
    flags |= RT2573_TX_VALID | len << RT2573_TX_LENGTH_SHIFT;
    desc->wme = RT2573_TX_WME;
    desc->xflags = xflags;
    desc->plcp_signal = ieee80211_plcp_signal(rate);
    desc->plcp_service = RT2573_PLCP_SERVICE;
    const unsigned l = len + RUM_FCS_LEN;
    if (ieee80211_rate_is_ofdm(rate)) {
        flags |= RT2573_TX_OFDM;
        desc->plcp_length_hi = uint8_t((l >> RT2573_PLCP_OFDM_HIGH_SHIFT) & RT2573_PLCP_OFDM_MASK);
        desc->plcp_length_lo = uint8_t(l & RT2573_PLCP_OFDM_MASK);
    } else {
        const unsigned n = (16 * l + rate - 1) / rate;
        if (rate == 22) {
            const unsigned remainder = (16 * l) % 22;
            if (remainder != 0 && remainder < 7)
                desc->plcp_service |= RT2573_PLCP_LENEXT;
        }
        desc->plcp_length_hi = uint8_t(n >> 8);
        desc->plcp_length_lo = uint8_t(n);
        if (rate != 2 && (ic->ic_flags & IEEE80211_F_SHPREAMBLE))
            desc->plcp_signal |= RT2573_PLCP_SHORT_PREAMBLE;
    }
    desc->flags = flags;
}
