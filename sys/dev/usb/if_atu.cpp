// atu: USB 802.11b adapters built on the Atmel AT76C50x controllers. The controller runs firmware the host
// supplies: an internal image sent with the DFU class requests, after which the device re-enumerates, or an
// external image sent with a vendor request into a device that already runs its boot firmware. Once running,
// the firmware does its own 802.11 management: the driver hands it scan and join commands over vendor
// control requests and passes the frames it receives to the 802.11 stack.
//
// Device commands sleep in control requests with the network priority level raised; they run from attach,
// the driver task and the init, stop, ioctl and media-change paths, never from a completion.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/firmware/firmware.h"
#include "dev/usb/ral_usb.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbwifi.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/mutex.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net80211/node.h"
#include "net80211/wlan.h"

namespace {

constexpr int ATU_CONFIG_NO = 1;
constexpr int ATU_IFACE_IDX = 0;
constexpr unsigned ATU_TX_LIST_CNT = 8;
// Bounds the header, the frame and its padding together; atu_tx_frame drops whatever would exceed
// it, and atu_init creates each transmit transfer with a buffer of this size.
constexpr unsigned ATU_TX_BUFSZ = 2350;
constexpr unsigned ATU_RX_BUFSZ = 2358;
// Both the size of the mbuf a received frame is copied into and the largest transfer atu_rxeof
// accepts, although the transfer buffer itself is larger. Raising it without larger mbufs would
// let the copy run past the cluster.
constexpr unsigned ATU_RX_CLUSTER = 2048;
constexpr uint32_t ATU_REQUEST_TIMEOUT = 500000; // ms
constexpr uint32_t ATU_TX_TIMEOUT = 10000;       // ms
constexpr int ATU_TX_WATCHDOG = 5;               // seconds
constexpr unsigned ATU_FW_BLOCK = 1024;
constexpr unsigned ATU_POLL_MS = 25;
// The idle replies come 25 ms apart, so 22 of them take 21 pauses, about 525 ms, before a command
// counts as finished.
constexpr unsigned ATU_IDLE_REPLIES = 22;
// A device that never leaves "in progress", or whose DFU state never settles, must not hold the caller for
// ever: at most 80 status polls (2 s) and 50 state reads.
constexpr unsigned ATU_MAX_POLLS = 80;
// The reads counted here are consecutive ones in a state that takes no data, 100 ms apart, so the
// limit is about 5 s. Each block that is accepted starts the count again.
constexpr unsigned ATU_MAX_STATE_READS = 50;
constexpr int ATU_SEND_QUEUE = 256;
constexpr int ATU_PHY_DS = 0; // the stack numbers PHY types DS, FH, OFDM
constexpr uint32_t ATU_CAPS = IEEE80211_C_IBSS | IEEE80211_C_WEP;
static_assert(ATU_CAPS == 0x101);
constexpr uint16_t ATU_CHAN_FLAGS = IEEE80211_CHAN_CCK | IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_PASSIVE;
static_assert(ATU_CHAN_FLAGS == 0x2a0);

// Requests.
constexpr uint8_t DFU_DNLOAD = 1, DFU_GETSTATUS = 3, DFU_GETSTATE = 5, DFU_REMAP = 0x0a;
constexpr uint8_t ATU_REQ_GET = 0x33, ATU_REQ_STATUS = 0x22, ATU_REQ_COMMAND = 0x0e;
constexpr uint8_t ATU_READ_VENDOR = 0xc1, ATU_WRITE_VENDOR = 0x40, ATU_REMAP_TYPE = 0x41;
constexpr uint8_t DFU_WRITE = 0x21, DFU_READ = 0xa1;
constexpr uint8_t DFUState_Idle = 2, DFUState_DnLoadSync = 3, DFUState_DnLoadIdle = 5, DFUState_AppIdle = 0;
constexpr uint8_t MODE_NETCARD = 1, MODE_NOFLASH = 4;
constexpr uint16_t ATU_EXT_FIRMWARE = 0x0802;
constexpr uint16_t ATU_CFG_INTERSIL = 0x0902, ATU_CFG_RFMD = 0x0a02;
constexpr unsigned ATU_CFG_INTERSIL_LEN = 40, ATU_CFG_RFMD_LEN = 95, ATU_CFG_RFMD_MAC = 46;

// Commands and their status.
constexpr uint8_t CMD_SET_MIB = 1, CMD_START_SCAN = 3, CMD_JOIN = 4, CMD_RADIO_ON = 6, CMD_RADIO_OFF = 7,
                  CMD_STARTUP = 11;
constexpr uint8_t STATUS_IDLE = 0, STATUS_IN_PROGRESS = 8;
constexpr unsigned ATU_SCAN_LEN = 52, ATU_JOIN_LEN = 48, ATU_STARTUP_LEN = 108, ATU_WEP_KEY = 13;

// MIBs (type, size, index).
constexpr uint8_t MIB_LOCAL = 1, MIB_MAC_ADDR = 2, MIB_MAC = 3, MIB_MAC_MGMT = 5, MIB_FW_VERSION = 7;

constexpr uint8_t ATU_RADIO_INTERSIL = 3;
// Bits of atu_type::quirks; a table value of 3 sets both. The first lets the internal upload carry
// on when the remap request fails, the second adds a 121 ms pause after the external image has
// been sent.
constexpr uint16_t ATU_QUIRK_NO_REMAP = 1 << 0, ATU_QUIRK_FW_DELAY = 1 << 1;

// UNCONFIG holds from atu_attach until atu_complete_attach reaches its end, and detach has nothing
// to undo while it lasts. OK is what the transmit, receive, watchdog and task code require before
// they do any work. DEAD is set on deactivation and keeps those paths and the radio command of
// atu_stop off the device.
enum : uint8_t { ATU_S_DEAD = 0, ATU_S_OK = 1, ATU_S_UNCONFIG = 2 };
// What atu_newstate asks of atu_task. There is one slot and not a queue, so a later request
// replaces one the task has not yet read.
enum : uint8_t { ATU_C_NONE = 0, ATU_C_SCAN = 1, ATU_C_JOIN = 2 };

// One supported device. The radio value picks the row of atu_radfirm and the layout of the
// configuration block that holds the station address. Values above 3 have no row, so such a device
// can attach when its firmware already runs but cannot be given an image.
struct atu_type {
    uint16_t vendor, product;
    uint32_t radio;
    uint16_t quirks;
};

// Both atu_match and atu_attach search from the top and stop at the first vendor and product pair
// that fits, so the radio type and quirks of the earliest entry apply.
constexpr atu_type atu_devs[] = {
    {0x0506, 0x0a01, 0, 0}, {0x07b8, 0xb000, 0, 0}, {0x083a, 0x3501, 5, 0}, {0x04a5, 0x9000, 3, 0},
    {0x04a5, 0x9001, 0, 0}, {0x1668, 0x7605, 0, 0}, {0x05dd, 0xff31, 3, 0}, {0x12fd, 0x1001, 1, 0},
    {0x069a, 0x0821, 3, 0}, {0x069a, 0x0320, 3, 0}, {0x069a, 0x0321, 0, 0}, {0x03eb, 0x7603, 3, 0},
    {0x03eb, 0x7604, 4, 0}, {0x03eb, 0x7605, 0, 0}, {0x03eb, 0x7606, 6, 0}, {0x03eb, 0x7613, 1, 0},
    {0x03eb, 0x7614, 2, 3}, {0x03eb, 0x7617, 2, 3}, {0x03eb, 0x4102, 0, 0}, {0x050d, 0x0050, 0, 0},
    {0x14b2, 0x7100, 3, 0}, {0x14b2, 0x7110, 3, 0}, {0x049f, 0x0032, 0, 0}, {0x07aa, 0x7613, 1, 0},
    {0x1371, 0x0013, 1, 0}, {0x1371, 0x0002, 0, 0}, {0x1371, 0x0014, 1, 0}, {0x1371, 0x5743, 0, 0},
    {0x2001, 0x3200, 0, 0}, {0x1044, 0x8003, 0, 0}, {0x1690, 0x0701, 2, 3}, {0x03f0, 0x011c, 3, 0},
    {0x8086, 0x0200, 3, 0}, {0x04bb, 0x0919, 3, 0}, {0x05dc, 0xa002, 0, 0}, {0x066b, 0x2211, 3, 0},
    {0x077b, 0x2219, 0, 0}, {0x077b, 0x2219, 0, 0}, {0x1915, 0x2233, 1, 0}, {0x0db0, 0x1020, 1, 0},
    {0x0864, 0x4100, 3, 0}, {0x0864, 0x4102, 0, 0}, {0x1557, 0x0002, 2, 3}, {0x2019, 0x3220, 0, 0},
    {0x04e8, 0xa000, 4, 0}, {0x0681, 0x001b, 0, 0}, {0x0d5c, 0xa001, 3, 0}, {0x0d5c, 0xa002, 5, 0},
    {0x0b3b, 0x1612, 3, 0}, {0x0cde, 0x0001, 3, 0},
};
static_assert(sizeof atu_devs / sizeof atu_devs[0] == 50);

// The images by radio type: internal (DFU) and external, with the sizes the driver accepts. They are the
// device makers' data and are loaded from files.
struct atu_image {
    const char* name;
    size_t size;
};
struct atu_firmware_pair {
    atu_image internal, external;
};
// Indexed directly by radio type 0 to 3, so the order of the rows matters and must agree with the
// radio column of atu_devs. A new row also needs the upper bound in atu_image_for raised.
constexpr atu_firmware_pair atu_radfirm[] = {
    {{"atmel_fw_rfmd_int", 22436}, {"atmel_fw_rfmd_ext", 15428}},
    {{"atmel_fw_rfmd2958_int", 21364}, {"atmel_fw_rfmd2958_ext", 15532}},
    {{"atmel_fw_rfmd2958_smc_int", 20236}, {"atmel_fw_rfmd2958_smc_ext", 16669}},
    {{"atmel_fw_intersil_int", 22228}, {"atmel_fw_intersil_ext", 5832}},
};

// The 8-byte header before each transmitted frame and the 12-byte one before each received frame.
struct atu_tx_hdr {
    uint8_t length[2];
    uint8_t tx_rate;
    uint8_t padding;
    uint8_t reserved[4];
};
static_assert(sizeof(atu_tx_hdr) == 8);
struct atu_rx_hdr {
    uint8_t length[2];
    uint8_t rx_rate;
    uint8_t newbss;
    uint8_t fragmentation;
    uint8_t rssi;
    uint8_t link_quality;
    uint8_t noise_level;
    uint8_t rx_time[4];
};
static_assert(sizeof(atu_rx_hdr) == 12);
constexpr uint8_t ATU_TX_RATE = 4;

struct atu_adapter;

// A transfer slot; its node stays null, since a transmitted frame does not keep one.
struct atu_chain : usbwifi_slot_of<atu_adapter> {
    uint8_t idx;
    uint16_t length;
    // Set just before a frame is submitted and cleared by its completion. The watchdog relies on
    // it to pass over slots whose transfer status is left from an earlier frame.
    bool in_flight;
    atu_chain* next_free;
};

struct atu_adapter {
    device_t atu_dev;
    usbd_device* atu_udev;
    usbd_interface* atu_iface;
    ether_common atu_ec;
    ieee80211com sc_ic;
    // The stack's own state handler, saved when atu_newstate is put in its place. atu_newstate
    // passes every change on to it except the entry into SCAN.
    int (*sc_newstate)(ieee80211com*, ieee80211_state, int);
    uint8_t sc_state;
    uint8_t sc_cmd;
    usb_task sc_task;

    int atu_ed_rx, atu_ed_tx;
    usbd_pipe* atu_ep_rx;
    usbd_pipe* atu_ep_tx;

    int radio_type;
    uint16_t quirk_bits;
    uint8_t default_channel;
    // Signed and wider than a channel number so that -1 can mean "no choice"; atu_channel then
    // falls back to default_channel.
    int16_t wanted_channel;
    // The last radio state the device was successfully told to take. It is changed after the
    // command completes, so a failed switch is tried again at the next call.
    uint8_t radio_is_on;

    atu_chain atu_tx_chain[ATU_TX_LIST_CNT];
    atu_chain* atu_tx_free;
    // Counts buffers taken from the free list, including one atu_start holds while it looks for a
    // frame. Reaching zero stops the watchdog timer, and reaching ATU_TX_LIST_CNT raises
    // IFF_OACTIVE.
    uint8_t atu_tx_inuse;
    atu_chain atu_rx_chain;
    mutex sc_media_mtx;
};

const char* xname(atu_adapter* sc) { return device_xname(sc->atu_dev); }
ifnet* ifp_of(atu_adapter* sc) { return &sc->atu_ec.ec_if; }

void atu_start(ifnet* ifp);
void atu_stop(ifnet* ifp, int disable);
void atu_complete_attach(atu_adapter* sc);

// Stores the low byte first whatever the host's byte order: 2346 is 0x092a and becomes 0x2a, 0x09.
void put16(uint8_t* p, unsigned v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Device access

usbd_status atu_usb_request(atu_adapter* sc, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                            uint16_t length, void* data)
{
    const usb_device_request req = {
        .bmRequestType = type, .bRequest = request, .wValue = value, .wIndex = index, .wLength = length};
    spl_guard net(IPL_NET);
    usbd_xfer* xfer;
    if (usbd_create_xfer(usbd_get_pipe0(sc->atu_udev), length, 0, 0, &xfer) != 0)
        return USBD_IOERROR;
    // With short replies allowed, a device may return fewer bytes than asked for and the request
    // still succeeds. A caller that depends on a particular byte should clear its buffer first, as
    // atu_wait_completion does.
    usbd_setup_default_xfer(xfer, sc->atu_udev, nullptr, ATU_REQUEST_TIMEOUT, &req, data, length,
                            XFER_SHORT_OK, nullptr);
    const usbd_status status = usbd_sync_transfer(xfer);
    usbd_destroy_xfer(xfer);
    return status;
}

// The MIB type travels in the high byte of the request value and the index in its own field, so
// reading the firmware version, type 7, sends the value 0x0700.
usbd_status atu_get_mib(atu_adapter* sc, uint8_t type, uint8_t size, uint8_t index, uint8_t* buf)
{
    return atu_usb_request(sc, ATU_READ_VENDOR, ATU_REQ_GET, uint16_t(type << 8), index, size, buf);
}

// Polls the command's status until it has finished. An idle device counts as finished after 22 idle
// replies; one that stays "in progress" gives USBD_TIMEOUT after 80 polls.
usbd_status atu_wait_completion(atu_adapter* sc, uint8_t cmd, uint8_t* status_out)
{
    unsigned idle = 0;
    for (unsigned polls = 0;; polls++) {
        // Cleared on each round, so a reply too short to reach the sixth byte reads as idle and
        // not as stack contents.
        uint8_t status[6] = {};
        const usbd_status error = atu_usb_request(sc, ATU_READ_VENDOR, ATU_REQ_STATUS, cmd, 0, 6, status);
        if (error != USBD_NORMAL_COMPLETION)
            return error;
        // The idle count is not reset by an "in progress" reply in between; it adds up over the
        // whole wait.
        if (status[5] == STATUS_IDLE) {
            if (++idle >= ATU_IDLE_REPLIES)
                return USBD_NORMAL_COMPLETION;
        } else if (status[5] != STATUS_IN_PROGRESS) {
            // Any status other than idle or in progress ends the wait with normal completion. The
            // return value therefore says that the device answered, while the command's own result
            // is handed out through status_out when the caller supplies it.
            if (status_out)
                *status_out = status[5];
            return USBD_NORMAL_COMPLETION;
        }
        // Tested before the pause, so the last poll is not followed by a useless delay: 80 polls
        // contain 79 pauses of 25 ms.
        if (polls + 1 >= ATU_MAX_POLLS) {
            printf("%s: command %u did not complete\n", xname(sc), cmd);
            return USBD_TIMEOUT;
        }
        usbd_delay_ms(sc->atu_udev, ATU_POLL_MS);
    }
}

// Commands share a 4-byte start, with the command code in byte 0 and the payload length in bytes 2
// and 3. The length is filled in here, so callers leave it zero; the 52-byte scan command gets 48.
// A length below 4 would wrap, so no command may be shorter than its start.
usbd_status atu_send_command(atu_adapter* sc, uint8_t* command, uint16_t length)
{
    put16(command + 2, length - 4u);
    return atu_usb_request(sc, ATU_WRITE_VENDOR, ATU_REQ_COMMAND, 0, 0, length, command);
}

// Sets a MIB value: one byte, a 16-bit little-endian value, or `size` bytes from `value`.
usbd_status atu_send_mib(atu_adapter* sc, uint8_t type, uint8_t size, uint8_t index, const void* value)
{
    // Four bytes of command start, then type, size, index and a zero byte, then the value. Setting
    // one byte sends 9 bytes in all, with 5 as the payload length. The 32 bytes of room are the
    // most one value can take, and a larger size is refused before anything is copied.
    uint8_t command[8 + 32] = {CMD_SET_MIB, 0, 0, 0, type, size, index, 0};
    if (size > sizeof command - 8)
        return USBD_INVAL;
    memcpy(command + 8, value, size);
    usbd_status error = atu_send_command(sc, command, uint16_t(8 + size));
    if (error != USBD_NORMAL_COMPLETION)
        return error;
    // The device works on one command at a time from the driver's point of view: each setting is
    // waited for before the next is sent.
    return atu_wait_completion(sc, CMD_SET_MIB, nullptr);
}

usbd_status atu_send_mib8(atu_adapter* sc, uint8_t type, uint8_t index, uint8_t value)
{
    return atu_send_mib(sc, type, 1, index, &value);
}

usbd_status atu_send_mib16(atu_adapter* sc, uint8_t type, uint8_t index, uint16_t value)
{
    uint8_t bytes[2];
    put16(bytes, value);
    return atu_send_mib(sc, type, 2, index, bytes);
}

usbd_status atu_switch_radio(atu_adapter* sc, bool on)
{
    // The Intersil type gets no radio commands at all and reports success, so callers need not
    // tell the radio types apart. For the others a repeated request costs no transfer.
    if (sc->radio_type == ATU_RADIO_INTERSIL || sc->radio_is_on == on)
        return USBD_NORMAL_COMPLETION;
    uint8_t command[4] = {on ? CMD_RADIO_ON : CMD_RADIO_OFF, 0, 0, 0};
    usbd_status error = atu_send_command(sc, command, sizeof command);
    if (error == USBD_NORMAL_COMPLETION)
        error = atu_wait_completion(sc, command[0], nullptr);
    if (error == USBD_NORMAL_COMPLETION)
        sc->radio_is_on = on;
    return error;
}

uint8_t atu_channel(const atu_adapter* sc)
{
    return sc->wanted_channel == -1 ? sc->default_channel : uint8_t(sc->wanted_channel);
}

// Sends the whole configuration: station address, startup command, radio on, then the separate MIB
// values. It stops at the first request that fails and leaves the earlier ones in force, so the
// caller decides whether to stop the interface. atu_init and atu_reset both use it, which is why
// it takes everything from the current 802.11 settings.
usbd_status atu_initial_config(atu_adapter* sc)
{
    ieee80211com* ic = &sc->sc_ic;
// Returns from the enclosing function on failure, so it may be used only where nothing has to be
// released first. It is undefined again at the end of the function.
#define TRY_USB(expr)                                                                                        \
    do {                                                                                                     \
        const usbd_status e_ = (expr);                                                                       \
        if (e_ != USBD_NORMAL_COMPLETION)                                                                    \
            return e_;                                                                                       \
    } while (0)
    TRY_USB(atu_send_mib(sc, MIB_MAC_ADDR, WLAN_ADDR_LEN, 0, ic->ic_myaddr));

    uint8_t cmd[ATU_STARTUP_LEN] = {};
    cmd[0] = CMD_STARTUP;
    cmd[5] = 1;
    cmd[6] = 7;
    put16(cmd + 8, 2347);
    put16(cmd + 10, 2346);
    cmd[12] = 0x82;
    cmd[13] = 0x84;
    cmd[14] = 0x8b;
    cmd[15] = 0x96;
    cmd[16] = 1;
    cmd[17] = atu_channel(sc);
    // Without the privacy flag the key fields stay zero from the initialisation of the array, so
    // no old key material is sent.
    if (ic->ic_flags & IEEE80211_F_PRIVACY) {
        cmd[18] = 1;
        const uint16_t txkey = ic_def_txkey(ic);
        cmd[19] = uint8_t(txkey);
        // The default key index may lie outside the four keys when none is chosen, and is used as
        // an array index only after this test. The key length is coded as 1 for 5 bytes, 2 for 13
        // bytes and 0 for anything else.
        if (txkey < 4) {
            const unsigned len = ic_nw_keys(ic)[txkey].wk_keylen;
            cmd[7] = len == 5 ? 1 : len == 13 ? 2 : 0;
        }
        for (unsigned k = 0; k < 4; k++) {
            const ieee80211_key& key = ic_nw_keys(ic)[k];
            // The four keys lie 13 bytes apart, at offsets 52, 65, 78 and 91, and end just before
            // offset 104, which holds the network name length. Cutting each key to 13 bytes keeps
            // it out of its neighbour and the last one out of that length; a shorter key is
            // followed by zeros.
            memcpy(cmd + 52 + ATU_WEP_KEY * k, key.wk_key, min(unsigned(key.wk_keylen), ATU_WEP_KEY));
        }
    }
    // The name field is 32 bytes, from offset 20 to the start of the keys at 52. The length sent
    // is the limited one, so it agrees with the bytes copied.
    const unsigned esslen = min(unsigned(ic->ic_des_esslen), 32u);
    memcpy(cmd + 20, ic->ic_des_essid, esslen);
    cmd[104] = uint8_t(esslen);
    put16(cmd + 106, 100);
    TRY_USB(atu_send_command(sc, cmd, sizeof cmd));
    TRY_USB(atu_wait_completion(sc, CMD_STARTUP, nullptr));

    TRY_USB(atu_switch_radio(sc, true));
    TRY_USB(atu_send_mib8(sc, MIB_LOCAL, 9, 1));
    TRY_USB(atu_send_mib16(sc, MIB_MAC, 8, 2346));
    TRY_USB(atu_send_mib16(sc, MIB_MAC, 10, 2347));
    TRY_USB(atu_send_mib8(sc, MIB_LOCAL, 3, 1));
    TRY_USB(atu_send_mib8(sc, MIB_MAC_MGMT, 53, 1));
#undef TRY_USB
    return USBD_NORMAL_COMPLETION;
}

// Asks for a scan on the single channel atu_channel gives and returns when the device has finished
// it. The frames heard meanwhile arrive through the receive pipe, not in this reply.
usbd_status atu_start_scan(atu_adapter* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    uint8_t cmd[ATU_SCAN_LEN] = {};
    cmd[0] = CMD_START_SCAN;
    // The all-ones address is the broadcast address, so the scan is not tied to one BSSID.
    memset(cmd + 4, 0xff, WLAN_ADDR_LEN);
    // An empty desired name gives length 0 and a field of zeros. Otherwise up to 32 bytes go to
    // offsets 10 to 41, clear of the channel at 43.
    const unsigned esslen = min(unsigned(ic->ic_des_esslen), 32u);
    memcpy(cmd + 10, ic->ic_des_essid, esslen);
    cmd[43] = atu_channel(sc);
    put16(cmd + 46, 100);
    put16(cmd + 48, 200);
    cmd[50] = uint8_t(esslen);
    cmd[51] = 0xc1;
    usbd_status error = atu_send_command(sc, cmd, sizeof cmd);
    if (error == USBD_NORMAL_COMPLETION)
        error = atu_wait_completion(sc, CMD_START_SCAN, nullptr);
    return error;
}

// Tells the firmware to join the network the node describes. The node must hold the BSSID, name,
// capabilities and channel of the chosen network; atu_task passes the stack's current BSS.
usbd_status atu_join(atu_adapter* sc, ieee80211_node* ni)
{
    uint8_t cmd[ATU_JOIN_LEN] = {};
    cmd[0] = CMD_JOIN;
    memcpy(cmd + 4, ni->ni_bssid, WLAN_ADDR_LEN);
    const unsigned esslen = min(unsigned(ni->ni_esslen), 32u);
    memcpy(cmd + 10, ni->ni_essid, esslen);
    // The network kind follows the capability bits the network announced, not the mode the
    // interface is set to: 1 for an IBSS, 2 otherwise.
    cmd[42] = (ni->ni_capinfo & IEEE80211_CAPINFO_IBSS) ? 1 : 2;
    cmd[43] = uint8_t(ieee80211_chan2ieee(&sc->sc_ic, ni->ni_chan));
    put16(cmd + 44, 2000);
    cmd[46] = uint8_t(esslen);
    usbd_status error = atu_send_command(sc, cmd, sizeof cmd);
    if (error == USBD_NORMAL_COMPLETION)
        error = atu_wait_completion(sc, CMD_JOIN, nullptr);
    return error;
}

// Firmware

// The image of the file, read whole when it has exactly the size the table gives; null after saying why.
uint8_t* atu_load_image(atu_adapter* sc, const atu_image& image)
{
    firmware_handle* fh;
    if (const int error = firmware_open("atu", image.name, &fh)) {
        printf("%s: failed firmware_open of file %s (error %d)\n", xname(sc), image.name, error);
        return nullptr;
    }
    const size_t size = size_t(firmware_get_size(fh));
    // An exact match is required because later code no longer looks at the file: the upload loops
    // run to the table's size and firmware_free is given that size as well. A shorter file would
    // be read past its end.
    if (size != image.size) {
        printf("%s: firmware file %s has %zu bytes, not %zu\n", xname(sc), image.name, size, image.size);
        (void)firmware_close(fh);
        return nullptr;
    }
    // The caller owns the returned buffer and releases it with firmware_free and the table size.
    // The file handle is closed here on each path, before the read result is looked at.
    auto* buf = static_cast<uint8_t*>(firmware_malloc(size));
    const int error = firmware_read(fh, 0, buf, size);
    (void)firmware_close(fh);
    if (error) {
        printf("%s: failed to read firmware file %s (error %d)\n", xname(sc), image.name, error);
        firmware_free(buf, size);
        return nullptr;
    }
    return buf;
}

const atu_image* atu_image_for(atu_adapter* sc, bool external)
{
    // Checked before indexing atu_radfirm, since the device table also holds radio types 4 to 6,
    // which have no images.
    if (sc->radio_type < 0 || sc->radio_type > ATU_RADIO_INTERSIL) {
        aprint_error_dev(sc->atu_dev, "no firmware found\n");
        return nullptr;
    }
    const atu_firmware_pair& r = atu_radfirm[sc->radio_type];
    return external ? &r.external : &r.internal;
}

// The image of the `external` stage for the adapter's radio, read from its file; null after saying why.
uint8_t* atu_fetch_image(atu_adapter* sc, bool external, const atu_image** image)
{
    *image = atu_image_for(sc, external);
    if (*image == nullptr)
        return nullptr;
    uint8_t* fw = atu_load_image(sc, **image);
    if (fw == nullptr)
        aprint_error_dev(sc->atu_dev, "no firmware found\n");
    return fw;
}

// Gives a device in its boot mode the external image and then completes the attach on the same
// device, without waiting for it to appear on the bus anew. A failed block or end request leaves
// the adapter unconfigured.
void atu_external_firmware(atu_adapter* sc)
{
    // For radio types other than Intersil, a readable firmware version means the image is already
    // running, for example after the driver attached once before. Uploading is then skipped. The
    // value itself does not matter, only that the request succeeds.
    if (sc->radio_type != ATU_RADIO_INTERSIL) {
        uint8_t version = 0;
        if (atu_get_mib(sc, MIB_FW_VERSION, 1, 20, &version) == USBD_NORMAL_COMPLETION) {
            atu_complete_attach(sc);
            return;
        }
    }
    const atu_image* image;
    uint8_t* fw = atu_fetch_image(sc, true, &image);
    if (fw == nullptr)
        return;
    uint16_t block = 0;
    bool ok = true;
    // Blocks are numbered from 0 and the last may be short. An image of 15428 bytes goes out as
    // fifteen blocks of 1024 and one of 68, numbered 0 to 15; block is then 16 and serves as the
    // number of the closing request.
    for (size_t at = 0; at < image->size; at += ATU_FW_BLOCK, block++) {
        const uint16_t n = uint16_t(min(image->size - at, size_t(ATU_FW_BLOCK)));
        const usbd_status error =
            atu_usb_request(sc, ATU_WRITE_VENDOR, ATU_REQ_COMMAND, ATU_EXT_FIRMWARE, block, n, fw + at);
        if (error != USBD_NORMAL_COMPLETION) {
            aprint_error_dev(sc->atu_dev, "could not load external firmware block %u: %s\n", block,
                             usbd_errstr(error));
            ok = false;
            break;
        }
    }
    // Freed before the result is tested, so the failure path needs no release of its own.
    firmware_free(fw, image->size);
    if (!ok)
        return;
    // A request with no data, numbered one past the last block, marks the end of the image. The
    // attach must not go on without it.
    const usbd_status error =
        atu_usb_request(sc, ATU_WRITE_VENDOR, ATU_REQ_COMMAND, ATU_EXT_FIRMWARE, block, 0, nullptr);
    if (error != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->atu_dev, "could not end the external firmware: %s\n", usbd_errstr(error));
        return;
    }
    if (sc->quirk_bits & ATU_QUIRK_FW_DELAY)
        usbd_delay_ms(sc->atu_udev, 121);
    atu_complete_attach(sc);
}

uint8_t atu_get_dfu_state(atu_adapter* sc)
{
    uint8_t state = 0;
    // A failed read gives 0xff, which is none of the states the upload loop knows. It is thus
    // treated as a state to wait out, and is retried until the limit on state reads is reached.
    if (atu_usb_request(sc, DFU_READ, DFU_GETSTATE, 0, 0, 1, &state) != USBD_NORMAL_COMPLETION)
        return 0xff;
    return state;
}

usbd_status atu_get_dfu_status(atu_adapter* sc)
{
    // The reply's contents are not examined. The request is made for its effect, because a DFU
    // device moves on from some states only when its status is read.
    uint8_t status[6];
    return atu_usb_request(sc, DFU_READ, DFU_GETSTATUS, 0, 0, 6, status);
}

// Drives the DFU download by the state the device reports, sending one block per turn and closing
// with an empty block. Success does not lead to an attach here: the device is asked to restart
// with the new firmware and is attached afresh, and its mode is then read again by
// atu_attach_hook.
void atu_internal_firmware(atu_adapter* sc)
{
    const atu_image* image;
    uint8_t* fw = atu_fetch_image(sc, false, &image);
    if (fw == nullptr)
        return;
    size_t at = 0;
    uint16_t block = 0;
    bool failed = false;
    unsigned waits = 0;
    uint8_t state = atu_get_dfu_state(sc);
    // A device already in application idle leaves the loop before any block is sent and goes
    // straight to the status and remap requests. A failed state read does not end the loop, since
    // it gives 0xff.
    while (state != DFUState_AppIdle && !failed) {
        // In this state the device has taken a block and waits for a status request before it
        // accepts another, so the status is read first and the next block follows in the same
        // turn.
        if (state == DFUState_DnLoadSync) {
            if (atu_get_dfu_status(sc) != USBD_NORMAL_COMPLETION) {
                aprint_error_dev(sc->atu_dev, "DFU get status failed\n");
                failed = true;
                break;
            }
        }
        if (state == DFUState_DnLoadSync || state == DFUState_Idle || state == DFUState_DnLoadIdle) {
            // Once at has reached the image size, n is 0 and the request becomes the empty closing
            // block. For 22436 bytes, blocks 0 to 20 are full, block 21 carries 932 bytes and
            // block 22 is empty.
            const uint16_t n = uint16_t(min(image->size - at, size_t(ATU_FW_BLOCK)));
            const usbd_status error =
                atu_usb_request(sc, DFU_WRITE, DFU_DNLOAD, block, 0, n, n ? fw + at : nullptr);
            if (error != USBD_NORMAL_COMPLETION) {
                aprint_error_dev(sc->atu_dev, "DFU download of block %u failed: %s\n", block,
                                 usbd_errstr(error));
                failed = true;
                break;
            }
            // Position and block number advance only after the device has accepted the block, so
            // they stay in step with what it holds.
            at += n;
            block++;
            waits = 0;
            if (n == 0)
                break; // the empty block ends the image

        } else {
            if (++waits > ATU_MAX_STATE_READS) {
                aprint_error_dev(sc->atu_dev, "DFU state 0x%02x does not change\n", state);
                failed = true;
                break;
            }
            usbd_delay_ms(sc->atu_udev, 100);
        }
        state = atu_get_dfu_state(sc);
    }
    firmware_free(fw, image->size);
    if (failed)
        return;
    // The status is read once more after the empty block, which lets the device finish taking the
    // image before it is told to switch to it.
    if (atu_get_dfu_status(sc) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(sc->atu_dev, "DFU get status failed\n");
        return;
    }
    // On most devices a refused remap ends the attempt. Those with the quirk bit are reattached
    // regardless of the result.
    if (atu_usb_request(sc, ATU_REMAP_TYPE, DFU_REMAP, 0, 0, 0, nullptr) != USBD_NORMAL_COMPLETION &&
        !(sc->quirk_bits & ATU_QUIRK_NO_REMAP))
        return;
    // The pause gives the device time to act on the remap before the bus is asked to look at it
    // again.
    usbd_delay_ms(sc->atu_udev, 156);
    aprint_error_dev(sc->atu_dev, "reattaching after firmware upload\n");
    usb_needs_reattach(sc->atu_udev);
}

// Transmit

void atu_put_free(atu_adapter* sc, atu_chain* c)
{
    c->next_free = sc->atu_tx_free;
    sc->atu_tx_free = c;
}

// Returns null when the list is empty. Callers hold IPL_NET, because completions put buffers back
// on the same list.
atu_chain* atu_take_free(atu_adapter* sc)
{
    atu_chain* c = sc->atu_tx_free;
    if (c)
        sc->atu_tx_free = c->next_free;
    return c;
}

// The buffer goes back to the free list, whatever the outcome: eight failures in a row would otherwise
// stop output until the next initialisation.
void atu_return_buffer(atu_adapter* sc, atu_chain* c)
{
    ifnet* ifp = ifp_of(sc);
    atu_put_free(sc, c);
    // The test for zero keeps the unsigned count from wrapping. The timer is stopped when the last
    // buffer comes back, so the watchdog does not fire with nothing outstanding.
    if (sc->atu_tx_inuse > 0 && --sc->atu_tx_inuse == 0)
        ifp->if_timer = 0;
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
}

void atu_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    atu_chain* c = static_cast<atu_chain*>(priv);
    atu_adapter* sc = c->sc;
    ifnet* ifp = ifp_of(sc);
    // The data was copied into the transfer buffer at submission, and the mbuf is kept until here
    // so that it is freed exactly once, whatever the outcome.
    if (c->m) {
        m_freem(c->m);
        c->m = nullptr;
    }
    c->in_flight = false;
    // A cancelled transfer means the pipe is being aborted by atu_stop. The buffer is not returned
    // and no output is started, because atu_stop clears the list and atu_init builds it again.
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED)
        return;
    spl_guard net(IPL_NET);
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(sc->atu_ep_tx);
        if_statinc(ifp, if_oerrors);
    } else {
        if_statinc(ifp, if_opackets);
    }
    // The buffer goes back before output restarts: with IFF_OACTIVE still set, atu_start would
    // return at once and the queue would stand still.
    atu_return_buffer(sc, c);
    atu_start(ifp);
}

// The transfer length always leaves 50 to 60 bytes in its last 64-byte packet.
unsigned atu_padding(unsigned frame_length)
{
    const unsigned r = (frame_length + sizeof(atu_tx_hdr)) % 64;
    if (r < 50)
        return 50 - r;
    if (r > 60)
        return 114 - r;
    return 0;
}

// Copies the frame into the buffer and submits it; false when it was not sent (frame freed).
bool atu_tx_frame(atu_adapter* sc, atu_chain* c, mbuf* m)
{
    ifnet* ifp = ifp_of(sc);
    if (sc->sc_state != ATU_S_OK) {
        m_freem(m);
        return false;
    }
    const unsigned len = unsigned(m->pkthdr.len);
    const unsigned pad = atu_padding(len);
    const unsigned total = unsigned(sizeof(atu_tx_hdr)) + len + pad;
    // The padding is part of the check. A frame of 2292 bytes makes 2300 with its header, needs no
    // padding and fits; one of 2293 makes 2301, needs 53 more and comes to 2354, over the 2350
    // available.
    if (total > ATU_TX_BUFSZ) {
        // A frame the buffer cannot hold with its header and padding is dropped.
        if_statinc(ifp, if_oerrors);
        m_freem(m);
        return false;
    }
    atu_tx_hdr* h = reinterpret_cast<atu_tx_hdr*>(c->buf);
    memset(h, 0, sizeof *h);
    // The header carries the length of the frame alone and the padding separately, so the device
    // can tell the two apart in a transfer of the rounded length.
    put16(h->length, len);
    h->tx_rate = ATU_TX_RATE;
    h->padding = uint8_t(pad);
    m_copydata(m, 0, int(len), c->buf + sizeof *h);
    memset(c->buf + sizeof *h + len, 0, pad);
    // The slot must be complete before usbd_transfer, because the completion may run before that
    // call returns and it looks at both m and in_flight.
    c->m = m;
    c->length = uint16_t(total);
    c->in_flight = true;
    usbd_setup_xfer(c->xfer, c, c->buf, total, 0, ATU_TX_TIMEOUT, atu_txeof);
    const usbd_status error = usbd_transfer(c->xfer);
    // When the transfer is refused no completion will follow, so the frame is taken back from the
    // slot and freed here.
    if (error != USBD_IN_PROGRESS && error != USBD_NORMAL_COMPLETION) {
        c->in_flight = false;
        c->m = nullptr;
        m_freem(m);
        if_statinc(ifp, if_oerrors);
        return false;
    }
    return true;
}

void atu_start(ifnet* ifp)
{
    atu_adapter* sc = static_cast<atu_adapter*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING)
        return;
    // Each turn claims a buffer before taking a frame from a queue, so a frame is never removed
    // without a place to put it. The loop ends when no buffer or no frame is left.
    for (;;) {
        atu_chain* c;
        {
            spl_guard net(IPL_NET);
            c = atu_take_free(sc);
            if (c == nullptr) {
                ifp->if_flags |= IFF_OACTIVE;
                return;
            }
            // Taking the eighth buffer marks the interface busy at once, though the frame for it
            // is still sent in this turn. If no frame turns up, returning the buffer clears the
            // mark.
            if (++sc->atu_tx_inuse >= ATU_TX_LIST_CNT)
                ifp->if_flags |= IFF_OACTIVE;
        }
        ieee80211_node* ni = nullptr;
        // Management frames go first and in any state, since authentication and association happen
        // before RUN. They bring their node reference along in the packet header; it is taken over
        // here and the pointer cleared so that it is not used twice.
        mbuf* m = ifq_dequeue(&ic->ic_mgtq);
        if (m) {
            ni = ieee80211_frame_node(m);
            m->pkthdr.context = nullptr;
        } else if (ic->ic_state == IEEE80211_S_RUN) {
            // Each pass either drops a frame and tries the next or leaves the loop with an
            // encapsulated frame and a node reference. Clearing ni on the failure paths keeps the
            // release at the end of the outer loop from dropping a reference a second time.
            while ((m = ifq_dequeue(&ifp->if_snd)) != nullptr) {
                // The Ethernet header must lie in one piece before its destination address is
                // read. A failed m_pullup has already freed the frame.
                if (m->len < int(sizeof(ether_header)) && !(m = m_pullup(m, sizeof(ether_header))))
                    continue;
                bpf_mtap(ifp, m, BPF_TAP_OUT);
                ni = ieee80211_find_txnode(ic, m->data_as<ether_header>()->ether_dhost);
                if (ni == nullptr) {
                    m_freem(m);
                    continue;
                }
                if (!ieee80211_tx_classify(ic, m, ni)) {
                    ieee80211_free_node(ni);
                    ni = nullptr;
                    continue;
                }
                m = ieee80211_encap(ic, m, ni);
                if (m == nullptr) {
                    ieee80211_free_node(ni);
                    ni = nullptr;
                    continue;
                }
                break;
            }
        }
        if (m == nullptr) {
            spl_guard net(IPL_NET);
            atu_return_buffer(sc, c);
            return;
        }
        if (ic->ic_rawbpf)
            bpf_ops->bpf_mtap(ic->ic_rawbpf, m, BPF_TAP_OUT);
        const bool sent = atu_tx_frame(sc, c, m);
        // The watchdog is armed again for each frame sent, so it measures the time since the
        // latest submission. A frame that was not sent gives its buffer back, and the loop goes on
        // with the next frame.
        if (sent) {
            ifp->if_timer = ATU_TX_WATCHDOG;
        } else {
            spl_guard net(IPL_NET);
            atu_return_buffer(sc, c);
        }
        // The slot does not keep the node, so the reference is released as soon as the frame has
        // been handed over, whether or not it was sent.
        if (ni)
            ieee80211_free_node(ni);
    }
}

void atu_watchdog(ifnet* ifp)
{
    atu_adapter* sc = static_cast<atu_adapter*>(ifp->if_softc);
    ifp->if_timer = 0;
    if (sc->sc_state != ATU_S_OK || !(ifp->if_flags & IFF_RUNNING))
        return;
    {
        spl_guard net(IPL_NET);
        if_statinc(ifp, if_oerrors);
        // A transfer still queued keeps its buffer: its completion returns it, and handing it back now
        // would let the next frame overwrite a buffer the controller still reads.
        for (atu_chain& c : sc->atu_tx_chain)
            if (c.in_flight) {
                usbd_status status;
                // The transfer's own status decides. One that has ended but whose slot is still
                // marked is completed by hand; one still in progress is left alone.
                usbd_get_xfer_status(c.xfer, nullptr, nullptr, nullptr, &status);
                if (status != USBD_IN_PROGRESS)
                    atu_txeof(c.xfer, &c, status);
            }
        if (ifq_poll(&ifp->if_snd) != nullptr)
            atu_start(ifp);
    }
    ieee80211_watchdog(&sc->sc_ic);
}

// Receive

void atu_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);

// Queues the single receive transfer again. Reception stops if a path in atu_rxeof that should
// continue leaves without this call. There is no timeout, since the network may be silent for any
// length of time, and short transfers are normal.
void atu_rx_submit(atu_adapter* sc)
{
    atu_chain* c = &sc->atu_rx_chain;
    usbd_setup_xfer(c->xfer, c, c->buf, ATU_RX_BUFSZ, XFER_SHORT_OK, USBD_NO_TIMEOUT, atu_rxeof);
    (void)usbd_transfer(c->xfer);
}

mbuf* atu_new_rx_mbuf()
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return nullptr;
    if (!m_clget(m, MB_DONTWAIT)) {
        m_freem(m);
        return nullptr;
    }
    // The length covers the whole cluster until a frame is copied in; atu_rxeof then sets the true
    // length.
    m->len = m->pkthdr.len = int(ATU_RX_CLUSTER);
    return m;
}

void atu_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    atu_chain* c = static_cast<atu_chain*>(priv);
    atu_adapter* sc = c->sc;
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    if (sc->sc_state != ATU_S_OK)
        return;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        atu_rx_submit(sc);
        return;
    }
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(sc->atu_ep_rx);
        atu_rx_submit(sc);
        return;
    }
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    // The first two bytes hold the length field read below, so fewer cannot be interpreted. The
    // upper limit keeps the later copy within the cluster.
    if (count < 2 || count > ATU_RX_CLUSTER) {
        atu_rx_submit(sc);
        return;
    }
    const atu_rx_hdr* h = reinterpret_cast<const atu_rx_hdr*>(c->buf);
    const unsigned hlen = unsigned(h->length[0] | h->length[1] << 8);
    // The device's length must lie within what arrived behind the header and within the cluster.
    if (hlen < 4 || count < sizeof *h || hlen - 4 > count - sizeof *h || hlen - 4 > ATU_RX_CLUSTER) {
        if_statinc(ifp, if_ierrors);
        atu_rx_submit(sc);
        return;
    }
    const unsigned len = hlen - 4;
    const int rssi = h->rssi;
    const uint32_t rstamp =
        uint32_t(h->rx_time[0] | h->rx_time[1] << 8 | h->rx_time[2] << 16 | uint32_t(h->rx_time[3]) << 24);
    mbuf* m = c->m;
    memcpy(m->data, c->buf + sizeof *h, len);
    m->pkthdr.rcvif = ifp->if_index;
    m->pkthdr.len = m->len = int(len);
    ieee80211_node* ni = ieee80211_find_rxnode(ic, m->data);
    if_statinc(ifp, if_ipackets);
    {
        spl_guard net(IPL_NET);
        // The replacement is obtained before the frame is handed up. Without one, the frame is
        // dropped and its mbuf stays in the slot with its length restored, so the receive slot
        // always has an mbuf to copy into.
        mbuf* fresh = atu_new_rx_mbuf();
        if (fresh == nullptr) {
            if_statinc(ifp, if_ierrors);
            ieee80211_free_node(ni);
            m->len = m->pkthdr.len = int(ATU_RX_CLUSTER);
        } else {
            c->m = fresh;
            // The firmware decrypted a protected frame: the stack takes it as such, not as one sent in
            // the clear.
            uint8_t* fc = reinterpret_cast<uint8_t*>(m->data);
            // The second frame control byte is read only if the frame is long enough to have one.
            if (len >= 2 && (fc[1] & IEEE80211_FC1_WEP)) {
                fc[1] &= uint8_t(~IEEE80211_FC1_WEP);
                m->flags |= MF_DECRYPTED_80211;
            }
            (void)ieee80211_input(ic, m, ni, rssi, rstamp);
            ieee80211_free_node(ni);
        }
    }
    atu_rx_submit(sc);
}

// The state machine: the device scans and joins by itself, on commands the driver task sends.

void atu_task(void* arg)
{
    atu_adapter* sc = static_cast<atu_adapter*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    if (sc->sc_state != ATU_S_OK || !(ifp->if_flags & IFF_RUNNING))
        return;
    switch (sc->sc_cmd) {
    case ATU_C_SCAN:
        ic->ic_curchan = &ic->ic_channels[atu_channel(sc)];
        // A stop while the device scanned waits for this task: the next channel's scan, which would queue
        // the task again, is left out then.
        if (atu_start_scan(sc) != USBD_NORMAL_COMPLETION || !(ifp->if_flags & IFF_RUNNING))
            return;
        {
            spl_guard net(IPL_NET);
            (void)ieee80211_next_scan(ic);
        }
        break;
    case ATU_C_JOIN:
        (void)atu_join(sc, ic->ic_bss);
        break;
    default:
        break;
    }
}

// Device commands sleep, so this handler records what is wanted and queues the task. SCAN is
// handled entirely here, with ic_state set by hand because the stack's handler is not called.
int atu_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    atu_adapter* sc = static_cast<atu_adapter*>(ic->ic_ifp->if_softc);
    const auto ostate = ieee80211_state(ic->ic_state);
    if (nstate == IEEE80211_S_SCAN) {
        // A scan starts afresh only when it is entered: the stack's step to the next channel comes back
        // here in SCAN, and refilling the channel set then would keep the scan from ever ending.
        if (ostate != IEEE80211_S_SCAN) {
            memcpy(ic->ic_chan_scan, ic->ic_chan_active, sizeof ic->ic_chan_active);
            ieee80211_node_table_reset(&ic->ic_scan);
        }
        sc->sc_cmd = ATU_C_SCAN;
        usb_add_task(sc->atu_udev, &sc->sc_task, USB_TASKQ_DRIVER);
        ic->ic_state = nstate;
        return 0;
    }
    // Leaving SCAN for either state means a network has been chosen. The join is queued before the
    // stack's handler runs, and that handler then carries out the change of state.
    if ((nstate == IEEE80211_S_AUTH || nstate == IEEE80211_S_RUN) && ostate == IEEE80211_S_SCAN) {
        sc->sc_cmd = ATU_C_JOIN;
        usb_add_task(sc->atu_udev, &sc->sc_task, USB_TASKQ_DRIVER);
    }
    return sc->sc_newstate(ic, nstate, arg);
}

// Interface entries

int atu_errno(usbd_status status) { return status == USBD_TIMEOUT ? ETIMEDOUT : EIO; }

// Brings the interface up: pipes, transfers, receive, device configuration, then the first scan.
// It does nothing when already running. After the pipes are open, a failure goes through atu_stop,
// which releases whatever has been set up.
int atu_init(ifnet* ifp)
{
    atu_adapter* sc = static_cast<atu_adapter*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    spl_guard net(IPL_NET);
    if (ifp->if_flags & IFF_RUNNING)
        return 0;
    if (usbd_open_pipe(sc->atu_iface, uint8_t(sc->atu_ed_rx), PIPE_EXCLUSIVE, &sc->atu_ep_rx) !=
        USBD_NORMAL_COMPLETION) {
        printf("%s: could not open the receive pipe\n", xname(sc));
        return EIO;
    }
    if (usbd_open_pipe(sc->atu_iface, uint8_t(sc->atu_ed_tx), PIPE_EXCLUSIVE, &sc->atu_ep_tx) !=
        USBD_NORMAL_COMPLETION) {
        printf("%s: could not open the transmit pipe\n", xname(sc));
        return EIO;
    }
    // The list is rebuilt from nothing on each start, so buffers whose transfers were cancelled by
    // the last stop are available again.
    sc->atu_tx_free = nullptr;
    sc->atu_tx_inuse = 0;
    for (unsigned i = 0; i < ATU_TX_LIST_CNT; i++) {
        atu_chain* c = &sc->atu_tx_chain[i];
        c->sc = sc;
        c->idx = uint8_t(i);
        if (c->xfer == nullptr) {
            if (usbd_create_xfer(sc->atu_ep_tx, ATU_TX_BUFSZ, 0, 0, &c->xfer) != 0) {
                printf("%s: tx list init failed\n", xname(sc));
                break;
            }
            c->buf = static_cast<uint8_t*>(usbd_get_buffer(c->xfer));
        }
        atu_put_free(sc, c);
    }
    atu_chain* rx = &sc->atu_rx_chain;
    rx->sc = sc;
    rx->idx = 0;
    bool rx_ok = true;
    if (rx->xfer == nullptr) {
        if (usbd_create_xfer(sc->atu_ep_rx, ATU_RX_BUFSZ, 0, 0, &rx->xfer) != 0)
            rx_ok = false;
        else
            rx->buf = static_cast<uint8_t*>(usbd_get_buffer(rx->xfer));
    }
    if (rx_ok && rx->m == nullptr && (rx->m = atu_new_rx_mbuf()) == nullptr)
        rx_ok = false;
    if (!rx_ok) {
        printf("%s: rx list init failed\n", xname(sc));
        atu_stop(ifp, 0);
        return ENOBUFS;
    }
    atu_rx_submit(sc);

    if (const usbd_status error = atu_initial_config(sc); error != USBD_NORMAL_COMPLETION) {
        atu_stop(ifp, 0);
        return atu_errno(error);
    }
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    // Set before the scan is requested, because atu_task returns without sending anything while
    // the interface is not running.
    ifp->if_flags |= IFF_RUNNING;
    ieee80211_new_state(ic, IEEE80211_S_SCAN, -1);
    return 0;
}

// A chain's frame and transfer freed, once its pipe is aborted.
void free_chain(atu_chain& c)
{
    // The buffer pointer came from the transfer, so it is cleared along with it. atu_init finds no
    // transfer in the slot afterwards and creates both anew.
    c.buf = nullptr;
    c.in_flight = false;
    usbwifi_slot_close(c);
}

// Stops in an order that keeps work from being started behind it: the flags drop first, then the
// task is halted, then the pipes are aborted, and only after that are the transfers freed and the
// pipes closed. It also serves as the clean-up for a partly finished atu_init, hence the null
// tests on the pipes.
void atu_stop(ifnet* ifp, int)
{
    atu_adapter* sc = static_cast<atu_adapter*>(ifp->if_softc);
    usbwifi_stop_held(ifp);
    spl_guard net(IPL_NET);
    ifp->if_timer = 0;
    ifp->if_flags &= uint16_t(~(IFF_RUNNING | IFF_OACTIVE));
    // A scan queues the task again while it runs, and so may the stack's timers.
    usbwifi_task_halt(sc->atu_udev, &sc->sc_task);
    // INIT queues no task in atu_newstate, so this does not undo the halt above.
    ieee80211_new_state(&sc->sc_ic, IEEE80211_S_INIT, -1);
    if (sc->atu_ep_rx)
        usbd_abort_pipe(sc->atu_ep_rx);
    if (sc->atu_ep_tx)
        usbd_abort_pipe(sc->atu_ep_tx);
    free_chain(sc->atu_rx_chain);
    for (atu_chain& c : sc->atu_tx_chain)
        free_chain(c);
    sc->atu_tx_free = nullptr;
    sc->atu_tx_inuse = 0;
    usbwifi_close_pipe(&sc->atu_ep_rx);
    usbwifi_close_pipe(&sc->atu_ep_tx);
    // Sent over the control pipe, which the closing of the two bulk pipes does not affect. A
    // deactivated device is no longer there to receive it.
    if (sc->sc_state != ATU_S_DEAD)
        (void)atu_switch_radio(sc, false);
}

// A change of the 802.11 layer that asks for a restart sends the configuration again and scans.
int atu_reset(atu_adapter* sc)
{
    ifnet* ifp = ifp_of(sc);
    // An interface that is down needs no restart, because atu_init sends the complete
    // configuration when it next comes up.
    if (!ral_up_and_running(ifp))
        return 0;
    ieee80211_new_state(&sc->sc_ic, IEEE80211_S_INIT, -1);
    if (const usbd_status error = atu_initial_config(sc); error != USBD_NORMAL_COMPLETION)
        return atu_errno(error);
    ieee80211_new_state(&sc->sc_ic, IEEE80211_S_SCAN, -1);
    return 0;
}

int atu_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    atu_adapter* sc = static_cast<atu_adapter*>(ifp->if_softc);
    spl_guard net(IPL_NET);
    const int error = ieee80211_ioctl(&sc->sc_ic, command, data);
    // ENETRESET is the stack's way of saying the setting was accepted but needs a restart; it is
    // turned into the result of that restart and does not reach the caller.
    if (error == ENETRESET)
        return atu_reset(sc);
    return error;
}

int atu_media_change(ifnet* ifp)
{
    atu_adapter* sc = static_cast<atu_adapter*>(ifp->if_softc);
    const int error = ieee80211_media_change(ifp);
    if (error != ENETRESET)
        return error;
    spl_guard net(IPL_NET);
    return atu_reset(sc);
}

void atu_media_status(ifnet* ifp, ifmediareq* req) { ieee80211_media_status(ifp, req); }

// Attach and detach

int atu_match(device_t, cfdata*, void* aux)
{
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    for (const atu_type& t : atu_devs)
        if (t.vendor == uaa->uaa_vendor && t.product == uaa->uaa_product)
            return UMATCH_VENDOR_PRODUCT;
    return UMATCH_NONE;
}

// Reached once the device runs its network firmware, either directly from atu_attach_hook or after
// the external image. It reads the station address, fills in the 802.11 and interface settings and
// attaches both layers. An early return leaves the state at UNCONFIG, so a later detach has
// nothing to take down.
void atu_complete_attach(atu_adapter* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    device_t self = sc->atu_dev;
    if (!ral_bulk_endpoints(self, sc->atu_iface, "", &sc->atu_ed_rx, &sc->atu_ed_tx))
        return;

    usbd_status error;
    // The two layouts differ in size and in where the address lies: at the start of the 40-byte
    // block for radio types 3 and 4, and at offset 46 of the 95-byte block for the others.
    if (sc->radio_type == 3 || sc->radio_type == 4) {
        uint8_t cfg[ATU_CFG_INTERSIL_LEN];
        error = atu_usb_request(sc, ATU_READ_VENDOR, ATU_REQ_GET, ATU_CFG_INTERSIL, 0, sizeof cfg, cfg);
        if (error == USBD_NORMAL_COMPLETION)
            memcpy(ic->ic_myaddr, cfg, WLAN_ADDR_LEN);
    } else {
        uint8_t cfg[ATU_CFG_RFMD_LEN];
        error = atu_usb_request(sc, ATU_READ_VENDOR, ATU_REQ_GET, ATU_CFG_RFMD, 0, sizeof cfg, cfg);
        if (error == USBD_NORMAL_COMPLETION)
            memcpy(ic->ic_myaddr, cfg + ATU_CFG_RFMD_MAC, WLAN_ADDR_LEN);
    }
    if (error != USBD_NORMAL_COMPLETION) {
        aprint_error("\n%s: could not get card cfg!\n", xname(sc));
        return;
    }
    aprint_normal_dev(self, "MAC address %s\n", ether_sprintf(ic->ic_myaddr));

    sc->default_channel = 10;
    // With no channel chosen, the startup and scan commands use default_channel, set to 10 just
    // above.
    sc->wanted_channel = -1;
    ic->ic_ifp = ifp;
    ic->ic_opmode = IEEE80211_M_STA;
    ic->ic_phytype = ATU_PHY_DS;
    ic->ic_state = IEEE80211_S_INIT;
    ic->ic_caps = ATU_CAPS;
    ic->ic_sup_rates[IEEE80211_MODE_11B] = ieee80211_std_rateset_11b;
    // The channel number is also the array index, so entry 0 stays empty. atu_task depends on this
    // when it sets the current channel from atu_channel.
    for (unsigned n = 1; n <= 14; n++) {
        ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_2GHZ));
        ic->ic_channels[n].ic_flags = ATU_CHAN_FLAGS;
    }

    // Besides serving the callbacks, a non-null value tells atu_detach and atu_activate that the
    // interface has been set up.
    ifp->if_softc = sc;
    ifp->if_type = IFT_ETHER;
    strlcpy(ifp->if_xname, device_xname(self), sizeof ifp->if_xname);
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    static_assert((IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST) == 0x8802);
    ifp->if_init = atu_init;
    ifp->if_stop = atu_stop;
    ifp->if_start = atu_start;
    ifp->if_ioctl = atu_ioctl;
    ifp->if_watchdog = atu_watchdog;
    ifp->if_mtu = 1500;
    ifp->if_snd.ifq_maxlen = ATU_SEND_QUEUE;
    // Every received frame is counted as input here, data frames too: the input queue counts their bytes.
    ifp->if_extflags |= IFEF_INPUT_COUNTED;

    if_attach(ifp);
    ieee80211_ifattach(ic);
    // ieee80211_ifattach installs the stack's handler, so the exchange must come after it; done
    // earlier, the saved pointer would be empty and the driver's handler overwritten.
    sc->sc_newstate = ic->ic_newstate;
    ic->ic_newstate = atu_newstate;
    // A media change re-initialises the adapter, whose requests sleep, while the stack holds this lock.
    mutex_init(&sc->sc_media_mtx, MUTEX_DEFAULT, IPL_NONE);
    ieee80211_media_init_with_lock(ic, atu_media_change, atu_media_status, &sc->sc_media_mtx);
    usb_init_task(&sc->sc_task, atu_task, sc, 0);
    // Set last, once the task and the state handler it depends on are ready, since the transmit,
    // receive and task code act only in this state.
    sc->sc_state = ATU_S_OK;
}

// Once the root is mounted, the images can be read: the device's mode decides which path it takes.
void atu_attach_hook(device_t self)
{
    atu_adapter* sc = device_private<atu_adapter>(self);
    if (sc->sc_state == ATU_S_DEAD)
        return;
    uint8_t mode = 0;
    const usbd_status error = atu_usb_request(sc, ATU_READ_VENDOR, ATU_REQ_GET, 0x0001, 0, 1, &mode);
    // A device already running as a network card needs no image, and one in the no-flash mode
    // takes the external image. Any other mode, and also a failed request, is taken to mean that
    // the internal image is needed.
    if (error == USBD_NORMAL_COMPLETION && mode == MODE_NETCARD)
        atu_complete_attach(sc);
    else if (error == USBD_NORMAL_COMPLETION && mode == MODE_NOFLASH)
        atu_external_firmware(sc);
    else
        atu_internal_firmware(sc);
}

void atu_attach(device_t, device_t self, void* aux)
{
    atu_adapter* sc = device_private<atu_adapter>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->atu_dev = self;
    // Set before the first step that can fail, so that a detach after an early return finds an
    // unconfigured adapter.
    sc->sc_state = ATU_S_UNCONFIG;
    sc->atu_udev = uaa->uaa_device;
    usbd_attach_banner(self, sc->atu_udev);

    usbd_status error = usbd_set_config_no(sc->atu_udev, ATU_CONFIG_NO, true);
    if (error != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(error));
        return;
    }
    if (usbd_device2interface_handle(sc->atu_udev, ATU_IFACE_IDX, &sc->atu_iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "getting interface handle failed\n");
        return;
    }
    for (const atu_type& t : atu_devs)
        if (t.vendor == uaa->uaa_vendor && t.product == uaa->uaa_product) {
            sc->radio_type = int(t.radio);
            sc->quirk_bits = t.quirks;
            break;
        }
    // Device setup is put off until the root file system is mounted, because the images come from
    // files. Until then the adapter has its interface handle, radio type and quirks but no network
    // interface.
    config_mountroot(self, atu_attach_hook);
}

// An adapter that never finished attaching returns at once. Otherwise the interface is stopped
// while both layers still exist, then the 802.11 layer and the interface are detached, and the
// media lock goes last because the stack uses it until then.
int atu_detach(device_t self, int)
{
    atu_adapter* sc = device_private<atu_adapter>(self);
    ifnet* ifp = ifp_of(sc);
    if (sc->sc_state == ATU_S_UNCONFIG)
        return 0;
    if (ifp->if_softc == nullptr)
        return 0;
    {
        usbwifi_detaching held(ifp);
        atu_stop(ifp, 1);
    }
    ieee80211_ifdetach(&sc->sc_ic);
    if_detach(ifp);
    mutex_destroy(&sc->sc_media_mtx);
    return 0;
}

int atu_activate(device_t self, int action)
{
    atu_adapter* sc = device_private<atu_adapter>(self);
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    // The interface is deactivated first and the state set to DEAD afterwards. From then on
    // completions, the watchdog and the task return early, and a following atu_stop skips the
    // radio command.
    if (sc->sc_state != ATU_S_UNCONFIG) {
        if (ifp_of(sc)->if_softc)
            if_deactivate(ifp_of(sc));
        sc->sc_state = ATU_S_DEAD;
    }
    return 0;
}

} // namespace

cfattach atu_ca = {
    .name = "atu",
    .private_size = sizeof(atu_adapter),
    .match = atu_match,
    .attach = atu_attach,
    .detach = atu_detach,
    .activate = atu_activate,
};

MODULE(MODULE_CLASS_DRIVER, if_atu, "wlan");

// Loading and unloading need no work of their own here and report success; other module commands
// get ENOTTY.
static int if_atu_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}
