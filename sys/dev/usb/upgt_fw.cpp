// upgt's firmware and command layer: message framing and checksums, the upload of the firmware with its
// Boot Record Area, the adapter's frame-memory pages, the EEPROM read through the firmware and its
// calibration options, and the commands (LED, channel, MAC filter, statistics).
//
// Commands share one buffer and transfer; after the attach hook only the driver's tasks send them, under
// the adapter lock.
#include "abi/errno.h"
#include "dev/firmware/firmware.h"
#include "dev/usb/if_upgtvar.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"
#include "lib/string.h"

namespace {

constexpr int UPGT_EEPROM_TICKS = 1000;
constexpr unsigned UPGT_FW_BLOCK = 512;
constexpr unsigned UPGT_FW_ANSWER_READS = 10;
constexpr unsigned UPGT_EEPROM_BLOCK = 1020;
constexpr unsigned UPGT_PAGE = 0x800;
constexpr uint32_t UPGT_RX_MEM_BELOW_END = 0x3500;
constexpr uint32_t UPGT_FW_LOAD_ADDRESS = 0x00020000;
constexpr int UPGT_LED_BLINK_MS = 100;

// The Boot Record Area of the firmware image.
constexpr uint32_t UPGT_BRA_TYPE_FW = 0x80000001, UPGT_BRA_TYPE_VERSION = 0x80000002,
                   UPGT_BRA_TYPE_DEPIF = 0x80000003, UPGT_BRA_TYPE_EXPIF = 0x80000004,
                   UPGT_BRA_TYPE_DESCR = 0x80000101, UPGT_BRA_TYPE_END = 0xff0000ff;
constexpr const char* UPGT_FW_TYPES[] = {"LM86", "LM87", "FMAC"};

// The EEPROM's options.
constexpr uint16_t UPGT_EEPROM_TYPE_END = 0x0000, UPGT_EEPROM_TYPE_NAME = 0x0101,
                   UPGT_EEPROM_TYPE_HWRX = 0x1001, UPGT_EEPROM_TYPE_IQ_CAL = 0x1903,
                   UPGT_EEPROM_TYPE_SMOOTHING = 0x1904, UPGT_EEPROM_TYPE_PRECAL = 0x1906,
                   UPGT_EEPROM_TYPE_OFF = 0xffff;
constexpr unsigned UPGT_EEPROM_PREAMBLE_AT = 6, UPGT_EEPROM_OPTIONS_AT = 12;
constexpr unsigned UPGT_HWRX_SETUP_AT = 4, UPGT_HWRX_BIAS = 0x88;
constexpr unsigned UPGT_CAL3_ELEMENT = 8, UPGT_CAL4_ELEMENT = 52, UPGT_CAL4_RECORD = 7,
                   UPGT_CAL6_ELEMENT = 10;

// LED command values.
constexpr uint16_t UPGT_LED_MODE_SET = 3, UPGT_LED_ACTION_OFF = 2, UPGT_LED_ACTION_ON = 3,
                   UPGT_LED_ACTION_TMP_DUR = 100;

// MAC-filter command values.
constexpr uint16_t UPGT_FILTER_TYPE_NONE = 0x0000, UPGT_FILTER_TYPE_STA = 0x0001,
                   UPGT_FILTER_TYPE_RESET = 0x0020, UPGT_FILTER_UNKNOWN1 = 0x0002,
                   UPGT_FILTER_UNKNOWN2 = 0x0ca8, UPGT_FILTER_UNKNOWN3 = 0xffff;
constexpr uint8_t UPGT_CHANNEL_UNKNOWN3 = 0x48;

// Device rate codes.
constexpr uint8_t upgt_rates_11b[8] = {0x13, 0x13, 0x12, 0x11, 0x11, 0x10, 0x10, 0x10};
constexpr uint8_t upgt_rates_11g[8] = {0x0b, 0x0a, 0x09, 0x08, 0x07, 0x06, 0x04, 0x01};
constexpr uint8_t upgt_rates_fixed[12] = {0x10, 0x11, 0x12, 0x13, 0x01, 0x04,
                                          0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};

constexpr const char UPGT_FW_DIR[] = "upgt", UPGT_FW_NAME[] = "upgt-gw3887";

const char* xname(const upgt_softc* sc) { return device_xname(sc->sc_dev); }

// Messages

uint32_t upgt_msg_checksum(const uint8_t* p, size_t len)
{
    uint32_t c = 0;
    for (size_t i = 0; i + 4 <= len; i += 4) {
        c ^= load<le32>(p + i);
        c = (c >> 5) ^ (c << 3);
    }
    return c;
}

// The IEEE 802.3 CRC-32.
uint32_t upgt_crc32(const uint8_t* p, size_t len) { return ~ether_crc32_le(p, len); }

// Fills a command's headers; `total` is the whole message, whose checksum the caller sets last.
void upgt_command_header(upgt_softc* sc, upgt_lmac_header* h, uint8_t flags, uint16_t type, size_t total)
{
    h->dest = sc->frame_mem_start + UPGT_CMD_OFFSET;
    h->h1.flags = flags;
    h->h1.type = UPGT_H1_TYPE_CTRL;
    h->h1.len = uint16_t(total - sizeof *h);
    h->h2.reqid = sc->frame_mem_start;
    h->h2.type = type;
    h->h2.flags = 0;
}

} // namespace

void upgt_seal(uint8_t* msg, size_t total)
{
    auto* h = reinterpret_cast<upgt_lmac_header*>(msg);
    h->checksum =
        upgt_msg_checksum(msg + offsetof(upgt_lmac_header, h1), total - offsetof(upgt_lmac_header, h1));
}

namespace {

// Sends `len` bytes of the command buffer; EIO after saying why.
int upgt_bulk_xmit(upgt_softc* sc, uint32_t len, uint16_t flags)
{
    uint32_t n = len;
    const usbd_status error =
        usbd_bulk_transfer(sc->cmd_data.xfer, sc->sc_tx_pipeh, flags, UPGT_USB_TIMEOUT, sc->cmd_data.buf, &n);
    if (error != USBD_NORMAL_COMPLETION) {
        printf("%s: %s: error %s\n", xname(sc), "upgt_bulk_xmit", usbd_errstr(error));
        return EIO;
    }
    return 0;
}

// Builds a command of `T` in the command buffer: zeroed, headers filled.
template <typename T>
T* upgt_command(upgt_softc* sc, uint8_t flags, uint16_t type)
{
    memset(sc->cmd_data.buf, 0, sizeof(T));
    T* cmd = reinterpret_cast<T*>(sc->cmd_data.buf);
    upgt_command_header(sc, &cmd->header, flags, type, sizeof(T));
    return cmd;
}

// The tasks send commands one after another. Once the detach has begun none is sent: its abort of the
// transmit pipe may have passed already, and after an unplug nothing would ever start or end the command,
// so the task would never finish and the detach, which waits for it, neither.
template <typename T>
void upgt_send_command(upgt_softc* sc, const char* failure)
{
    if (atomic_load_relaxed(&sc->dying))
        return;
    upgt_seal(sc->cmd_data.buf, sizeof(T));
    if (upgt_bulk_xmit(sc, sizeof(T), XFER_FORCE_SHORT) != 0)
        printf("%s: %s\n", xname(sc), failure);
}

} // namespace

// Device memory

uint32_t upgt_mem_alloc(upgt_softc* sc)
{
    for (unsigned i = 0; i < sc->mem_pages; i++)
        if (!sc->mem_page[i].used) {
            sc->mem_page[i].used = 1;
            return sc->mem_page[i].addr;
        }
    return 0;
}

bool upgt_mem_free(upgt_softc* sc, uint32_t addr)
{
    for (unsigned i = 0; i < sc->mem_pages; i++)
        if (sc->mem_page[i].addr == addr) {
            sc->mem_page[i].used = 0;
            return true;
        }
    printf("%s: could not free memory address 0x%08x\n", xname(sc), addr);
    return false;
}

void upgt_mem_init(upgt_softc* sc)
{
    sc->mem_pages = 0;
    for (unsigned i = 0; i < UPGT_MEMORY_PAGES; i++) {
        const uint32_t addr = sc->frame_mem_start + UPGT_PAGE * (i + 1);
        if (addr + UPGT_PAGE >= sc->frame_mem_end)
            break;
        sc->mem_page[i] = {.used = 0, .addr = addr};
        sc->mem_pages++;
    }
}

// Commands

void upgt_set_led(upgt_softc* sc, int action)
{
    ieee80211com* ic = &sc->sc_ic;
    if (action == UPGT_LED_BLINK && (ic->ic_state != IEEE80211_S_RUN || sc->blink_pending))
        return;
    auto* cmd = upgt_command<upgt_led_cmd>(sc, UPGT_H1_FLAGS_TX_NO_CALLBACK, UPGT_H2_TYPE_LED);
    cmd->mode = UPGT_LED_MODE_SET;
    switch (action) {
    case UPGT_LED_OFF:
        cmd->action_tmp = UPGT_LED_ACTION_OFF;
        break;
    case UPGT_LED_ON:
        cmd->action_tmp = UPGT_LED_ACTION_ON;
        break;
    default:
        cmd->action_fix = UPGT_LED_ACTION_OFF;
        cmd->action_tmp = UPGT_LED_ACTION_ON;
        cmd->action_tmp_dur = UPGT_LED_ACTION_TMP_DUR;
        sc->blink_pending = 1;
        callout_schedule(&sc->led_ch, usbwifi_ticks(UPGT_LED_BLINK_MS));
        break;
    }
    upgt_send_command<upgt_led_cmd>(sc, "could not transmit led CMD URB");
}

void upgt_set_led_blink(void* arg) { static_cast<upgt_softc*>(arg)->blink_pending = 0; }

void upgt_set_channel(upgt_softc* sc, unsigned channel)
{
    if (channel >= UPGT_CHANNELS)
        return;
    auto* cmd = upgt_command<upgt_channel_cmd>(sc, UPGT_H1_FLAGS_TX_NO_CALLBACK, UPGT_H2_TYPE_CHANNEL);
    cmd->unknown1 = 1;
    memcpy(cmd->cal6, sc->chan_cal6[channel], sizeof cmd->cal6);
    cmd->cal4_count = sc->chan_cal4_count;
    cmd->unknown3 = UPGT_CHANNEL_UNKNOWN3;
    memcpy(cmd->cal3_head, sc->chan_cal3[channel] + 2, sizeof cmd->cal3_head);
    memcpy(cmd->cal4, sc->chan_cal4[channel], sizeof cmd->cal4);
    memcpy(cmd->cal3_tail, sc->chan_cal3[channel] + 2, sizeof cmd->cal3_tail);
    upgt_send_command<upgt_channel_cmd>(sc, "could not transmit channel CMD data URB");
}

void upgt_set_macfilter(upgt_softc* sc, ieee80211_state state)
{
    ieee80211com* ic = &sc->sc_ic;
    auto* cmd = upgt_command<upgt_macfilter_cmd>(sc, UPGT_H1_FLAGS_TX_NO_CALLBACK, UPGT_H2_TYPE_MACFILTER);
    if (state == IEEE80211_S_INIT) {
        cmd->type = UPGT_FILTER_TYPE_RESET;
    } else {
        cmd->type = state == IEEE80211_S_RUN ? UPGT_FILTER_TYPE_STA : UPGT_FILTER_TYPE_NONE;
        memcpy(cmd->dst, ic->ic_myaddr, WLAN_ADDR_LEN);
        if (state == IEEE80211_S_RUN && ic->ic_bss)
            memcpy(cmd->src, ic->ic_bss->ni_bssid, WLAN_ADDR_LEN);
        else
            memset(cmd->src, 0xff, WLAN_ADDR_LEN);
        cmd->unknown1 = UPGT_FILTER_UNKNOWN1;
        cmd->rxaddr = sc->rx_mem_start;
        cmd->unknown2 = UPGT_FILTER_UNKNOWN2;
        cmd->rxsetup = sc->rx_setup;
        cmd->unknown3 = UPGT_FILTER_UNKNOWN3;
    }
    upgt_send_command<upgt_macfilter_cmd>(sc, "could not transmit macfilter CMD data URB");
}

void upgt_get_stats(upgt_softc* sc)
{
    auto* cmd = upgt_command<upgt_stats_cmd>(sc, 0, UPGT_H2_TYPE_STATS);
    (void)cmd;
    upgt_send_command<upgt_stats_cmd>(sc, "could not transmit statistics CMD data URB");
}

void upgt_setup_rates(upgt_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    if (ic->ic_fixed_rate == -1) {
        if (ic->ic_curmode == IEEE80211_MODE_11B)
            memcpy(sc->tx_rate_codes, upgt_rates_11b, sizeof sc->tx_rate_codes);
        else if (ic->ic_curmode == IEEE80211_MODE_11G || ic->ic_curmode == IEEE80211_MODE_AUTO)
            memcpy(sc->tx_rate_codes, upgt_rates_11g, sizeof sc->tx_rate_codes);
    } else if (ic->ic_fixed_rate >= 0 && unsigned(ic->ic_fixed_rate) < sizeof upgt_rates_fixed) {
        memset(sc->tx_rate_codes, upgt_rates_fixed[ic->ic_fixed_rate], sizeof sc->tx_rate_codes);
    }
}

// Firmware

bool upgt_load_image(upgt_softc* sc)
{
    if (sc->fw)
        return true;
    firmware_handle* fh;
    if (const int error = firmware_open(UPGT_FW_DIR, UPGT_FW_NAME, &fh)) {
        if (error == ENOENT) {
            printf("%s: firmware file %s is not installed\n", xname(sc), UPGT_FW_NAME);
            printf("%s: the firmware file must be installed separately\n", xname(sc));
        } else {
            printf("%s: could not read firmware %s\n", xname(sc), UPGT_FW_NAME);
        }
        return false;
    }
    const off_t size = firmware_get_size(fh);
    uint8_t* image = size > 0 ? static_cast<uint8_t*>(firmware_malloc(size_t(size))) : nullptr;
    if (image == nullptr || firmware_read(fh, 0, image, size_t(size)) != 0) {
        printf("%s: could not read firmware %s\n", xname(sc), UPGT_FW_NAME);
        if (image)
            firmware_free(image, size_t(size));
        (void)firmware_close(fh);
        return false;
    }
    (void)firmware_close(fh);
    sc->fw = image;
    sc->fw_size = size_t(size);
    return true;
}

// Walks the Boot Record Area: the firmware type and the frame memory's bounds.
bool upgt_fw_verify(upgt_softc* sc)
{
    const size_t words = sc->fw_size / 4;
    size_t at = 0;
    while (at < words && load<le32>(sc->fw + 4 * at) != 0)
        at++;
    while (at < words && load<le32>(sc->fw + 4 * at) == 0)
        at++;
    if (at >= words) {
        printf("%s: firmware Boot Record Area not found\n", xname(sc));
        return false;
    }
    uint32_t start = 0, end = 0;
    while (at + 2 <= words) {
        const uint32_t type = load<le32>(sc->fw + 4 * at), len = load<le32>(sc->fw + 4 * at + 4);
        const uint8_t* data = sc->fw + 4 * (at + 2);
        if (type == UPGT_BRA_TYPE_END)
            break;
        if (len > words - at - 2) {
            printf("%s: firmware option 0x%08x runs past the image\n", xname(sc), type);
            return false;
        }
        switch (type) {
        case UPGT_BRA_TYPE_FW: {
            if (len != 1) {
                printf("%s: wrong UPGT_BRA_TYPE_FW len\n", xname(sc));
                return false;
            }
            bool known = false;
            for (const char* name : UPGT_FW_TYPES)
                known |= memcmp(data, name, 4) == 0;
            if (!known) {
                printf("%s: unsupported firmware type\n", xname(sc));
                return false;
            }
            break;
        }
        case UPGT_BRA_TYPE_VERSION:
        case UPGT_BRA_TYPE_DEPIF:
        case UPGT_BRA_TYPE_EXPIF:
            break;
        case UPGT_BRA_TYPE_DESCR:
            if (len >= 2) {
                start = load<le32>(data);
                end = load<le32>(data + 4);
            }
            break;
        default:
            printf("%s: unknown firmware option 0x%08x\n", xname(sc), type);
            return false;
        }
        at += 2 + len;
    }
    if (start == 0 || end == 0 || end <= UPGT_RX_MEM_BELOW_END) {
        printf("%s: could not find memory space addresses on FW\n", xname(sc));
        return false;
    }
    sc->frame_mem_start = start;
    sc->rx_mem_start = end - UPGT_RX_MEM_BELOW_END;
    sc->frame_mem_end = end - UPGT_RX_MEM_BELOW_END - 1;
    return true;
}

namespace {

// One block of the upload: escapes 0x7e and 0x7d from `src`, stopping at 512 source bytes consumed or 512
// output bytes produced; an escape pair that would not fit whole is left for the next block. Returns the
// output length; *used is the source bytes taken.
size_t upgt_fw_block(const uint8_t* src, size_t left, uint8_t* out, size_t* used)
{
    constexpr uint8_t FLAG = 0x7e, ESCAPE = 0x7d, FLIP = 0x20;
    size_t in = 0, n = 0;
    while (in < left && in < UPGT_FW_BLOCK && n < UPGT_FW_BLOCK) {
        const uint8_t byte = src[in];
        if (byte == FLAG || byte == ESCAPE) {
            if (n + 2 > UPGT_FW_BLOCK)
                break;
            out[n++] = ESCAPE;
            out[n++] = byte ^ FLIP;
        } else {
            out[n++] = byte;
        }
        in++;
    }
    *used = in;
    return n;
}

} // namespace

bool upgt_send_bytes(upgt_softc* sc, const void* bytes, uint32_t len, const char* failure)
{
    memcpy(sc->cmd_data.buf, bytes, len);
    if (upgt_bulk_xmit(sc, len, XFER_FORCE_SHORT) != 0) {
        printf("%s: %s\n", xname(sc), failure);
        return false;
    }
    return true;
}

bool upgt_fw_load(upgt_softc* sc)
{
    static constexpr uint8_t start_cmd[] = {0x3c, 0x0d};
    if (!upgt_send_bytes(sc, start_cmd, sizeof start_cmd, "could not send start_firmware_load command"))
        return false;

    struct x2_header {
        char signature[4];
        le32 startaddr;
        le32 len;
        le32 crc;
    } x2 = {.signature = {'x', '2', ' ', ' '},
            .startaddr = UPGT_FW_LOAD_ADDRESS,
            .len = uint32_t(sc->fw_size),
            .crc = 0};
    static_assert(sizeof(x2_header) == 16);
    x2.crc = upgt_crc32(reinterpret_cast<const uint8_t*>(&x2.startaddr), 8);
    if (!upgt_send_bytes(sc, &x2, sizeof x2, "could not send firmware X2 header"))
        return false;

    for (size_t offset = 0; offset < sc->fw_size;) {
        size_t used = 0;
        const size_t n = upgt_fw_block(sc->fw + offset, sc->fw_size - offset, sc->cmd_data.buf, &used);
        if (upgt_bulk_xmit(sc, uint32_t(n), XFER_FORCE_SHORT) != 0) {
            printf("%s: error while downloading firmware block\n", xname(sc));
            return false;
        }
        offset += used;
    }

    uint8_t load_cmd[6];
    store<le32>(load_cmd, upgt_crc32(sc->fw, sc->fw_size));
    load_cmd[4] = 'g';
    load_cmd[5] = '\r';
    if (!upgt_send_bytes(sc, load_cmd, sizeof load_cmd, "could not send load_firmware command"))
        return false;

    upgt_data* rx = &sc->rx_data;
    for (unsigned i = 0; i < UPGT_FW_ANSWER_READS; i++) {
        rx->buf[0] = rx->buf[1] = 0;
        uint32_t n = UPGT_FW_BLOCK;
        if (usbd_bulk_transfer(rx->xfer, sc->sc_rx_pipeh, XFER_SHORT_OK, UPGT_USB_TIMEOUT, rx->buf, &n) !=
            USBD_NORMAL_COMPLETION) {
            printf("%s: could not read firmware response\n", xname(sc));
            return false;
        }
        if (rx->buf[0] == 'O' && rx->buf[1] == 'K')
            return true;
    }
    printf("%s: firmware load failed\n", xname(sc));
    return false;
}

// EEPROM

// Asks for each block and waits for its answer. The done flag is cleared before the request goes out, so
// an answer that arrives before the wait begins is not missed.
bool upgt_eeprom_read(upgt_softc* sc)
{
    for (unsigned offset = 0; offset < UPGT_EEPROM_SIZE; offset += UPGT_EEPROM_BLOCK) {
        const unsigned block = min(UPGT_EEPROM_BLOCK, UPGT_EEPROM_SIZE - offset);
        const size_t total = sizeof(upgt_eeprom_cmd) + block;
        mutex_guard held(sc->sc_mtx);
        memset(sc->cmd_data.buf, 0, total);
        auto* cmd = reinterpret_cast<upgt_eeprom_cmd*>(sc->cmd_data.buf);
        upgt_command_header(sc, &cmd->header, 0, UPGT_H2_TYPE_EEPROM, total);
        cmd->offset = uint16_t(offset);
        cmd->len = uint16_t(block);
        upgt_seal(sc->cmd_data.buf, total);
        sc->eeprom_done = false;
        mutex_exit(&sc->sc_mtx);
        const int error = upgt_bulk_xmit(sc, uint32_t(total), XFER_FORCE_SHORT);
        mutex_enter(&sc->sc_mtx);
        if (error) {
            printf("%s: could not transmit EEPROM data URB\n", xname(sc));
            return false;
        }
        while (!sc->eeprom_done)
            if (cv_timedwait(&sc->sc_cv, &sc->sc_mtx, UPGT_EEPROM_TICKS) == EWOULDBLOCK)
                break;
        if (!sc->eeprom_done) {
            printf("%s: timeout while waiting for EEPROM data\n", xname(sc));
            return false;
        }
    }
    return true;
}

namespace {

unsigned upgt_channel_of(unsigned freq)
{
    const int n = ieee80211_mhz2ieee(freq, 0);
    return n >= 0 && n < int(UPGT_CHANNELS) ? unsigned(n) : UPGT_CHANNELS;
}

void upgt_eeprom_parse_cal3(upgt_softc* sc, const uint8_t* data, size_t len)
{
    if (len < 2)
        return;
    const unsigned count = data[1];
    for (unsigned i = 0; i < count && 2 + (i + 1) * UPGT_CAL3_ELEMENT <= len; i++) {
        const uint8_t* e = data + 2 + i * UPGT_CAL3_ELEMENT;
        const unsigned channel = upgt_channel_of(load<le16>(e));
        if (channel < UPGT_CHANNELS)
            memcpy(sc->chan_cal3[channel], e, UPGT_CAL3_ELEMENT);
    }
}

void upgt_eeprom_parse_cal4(upgt_softc* sc, const uint8_t* data, size_t len)
{
    if (len < 4)
        return;
    const unsigned elements = data[1], settings = data[2];
    sc->chan_cal4_count = uint8_t(settings);
    for (unsigned i = 0; i < elements && 4 + (i + 1) * UPGT_CAL4_ELEMENT <= len; i++) {
        const uint8_t* e = data + 4 + i * UPGT_CAL4_ELEMENT;
        const unsigned channel = upgt_channel_of(load<le16>(e));
        if (channel >= UPGT_CHANNELS)
            continue;
        for (unsigned k = 0; k < settings && 2 + (k + 1) * UPGT_CAL4_RECORD <= UPGT_CAL4_ELEMENT; k++) {
            uint8_t& used = sc->chan_cal4_used[channel];
            if (used >= UPGT_CAL4_RECORDS)
                break;
            uint8_t* slot = sc->chan_cal4[channel] + 8 * used;
            memcpy(slot, e + 2 + k * UPGT_CAL4_RECORD, UPGT_CAL4_RECORD);
            slot[UPGT_CAL4_RECORD] = 0;
            used++;
        }
    }
}

void upgt_eeprom_parse_cal6(upgt_softc* sc, const uint8_t* data, size_t len)
{
    for (size_t i = 0; i + UPGT_CAL6_ELEMENT <= len; i += UPGT_CAL6_ELEMENT) {
        const unsigned channel = upgt_channel_of(load<le16>(data + i));
        if (channel < UPGT_CHANNELS)
            memcpy(sc->chan_cal6[channel], data + i, UPGT_CAL6_ELEMENT);
    }
}

} // namespace

bool upgt_eeprom_parse(upgt_softc* sc)
{
    const uint8_t* e = sc->eeprom;
    size_t at = UPGT_EEPROM_OPTIONS_AT + load<le16>(e + UPGT_EEPROM_PREAMBLE_AT);
    while (at + 4 <= UPGT_EEPROM_SIZE) {
        const unsigned words = load<le16>(e + at), type = load<le16>(e + at + 2);
        if (type == UPGT_EEPROM_TYPE_END)
            return true;
        if (type == UPGT_EEPROM_TYPE_OFF) {
            printf("%s: EEPROM options end without an end option\n", xname(sc));
            return false;
        }
        const size_t len = words ? size_t(words - 1) * 2 : 0;
        const uint8_t* data = e + at + 4;
        if (words == 0 || at + 4 + len > UPGT_EEPROM_SIZE) {
            printf("%s: EEPROM option 0x%04x runs past the image\n", xname(sc), type);
            return false;
        }
        switch (type) {
        case UPGT_EEPROM_TYPE_NAME:
            if (len >= WLAN_ADDR_LEN)
                memcpy(sc->sc_ic.ic_myaddr, data, WLAN_ADDR_LEN);
            break;
        case UPGT_EEPROM_TYPE_HWRX:
            if (len > UPGT_HWRX_SETUP_AT)
                sc->rx_setup = uint16_t(data[UPGT_HWRX_SETUP_AT] - UPGT_HWRX_BIAS);
            break;
        case UPGT_EEPROM_TYPE_IQ_CAL:
            upgt_eeprom_parse_cal3(sc, data, len);
            break;
        case UPGT_EEPROM_TYPE_SMOOTHING:
            upgt_eeprom_parse_cal4(sc, data, len);
            break;
        case UPGT_EEPROM_TYPE_PRECAL:
            upgt_eeprom_parse_cal6(sc, data, len);
            break;
        default:
            break;
        }
        at += 4 + len;
    }
    printf("%s: EEPROM options run past the image\n", xname(sc));
    return false;
}
