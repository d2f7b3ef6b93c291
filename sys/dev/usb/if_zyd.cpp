// zyd: USB 802.11b/g adapters on the ZyDAS ZD1211 and ZD1211B. Attach comes in two stages: the second
// waits for the root file system so that the firmware can be read. One transmit slot holds the one frame
// in flight; a receive transfer carries one frame, or up to three behind a tag at its end; the interrupt
// pipe brings command replies and transmit retry reports, which feed rate control. State changes run in the
// driver task, since register access sleeps.
#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_zydvar.h"
#include "dev/usb/ral_usb.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"

namespace {

constexpr int ZYD_CONFIG_NO = 1;
constexpr int ZYD_IFACE_INDEX = 0;
constexpr uint32_t ZYD_TX_TIMEOUT = 10000; // ms
constexpr int ZYD_TX_WATCHDOG = 5;         // seconds
constexpr int ZYD_SEND_QUEUE = 256;
constexpr int ZYD_AMRR_MS = 1000;
constexpr unsigned ZYD_AMRR_MIN_SUCCESS = 1, ZYD_AMRR_MAX_SUCCESS = 10;
constexpr uint8_t ZYD_MAX_START_RATE = 72; // 36 Mb/s
constexpr int ZYD_PHY_OFDM = 2;            // the stack numbers PHY types DS, FH, OFDM
// Monitor mode, short preamble and transmit power. No WEP bit: the chip is given no keys, so the stack
// must encrypt and decrypt itself; with the bit it left protected frames to the chip, which sent them in
// the clear.
constexpr uint32_t ZYD_CAPS = IEEE80211_C_MONITOR | IEEE80211_C_SHPREAMBLE | IEEE80211_C_TXPMGT;
// Pins the combined bits, so a change to the set above or to the stack's flag values stops the
// build.
static_assert(ZYD_CAPS == 0x0001a000);
constexpr uint8_t ZYD_PS_POLL = 0xa4;
constexpr unsigned ZYD_RX_MIN_UNIT = ZYD_PLCP_HDR + ZYD_RX_CRC + ZYD_RX_STAT; // 14 bytes around a frame
constexpr unsigned ZYD_RETRY_REPORT = 12;                                     // code, rate, address, count
constexpr unsigned ZYD_REPLY_HEADER = 4;                                      // code and padding

// One adapter: the USB ids to match and the chip kind, which zyd_attach copies to chip_kind. The
// pad byte makes the six-byte size explicit.
struct zyd_type {
    uint16_t vendor, product;
    uint8_t chip;
    uint8_t pad;
};
static_assert(sizeof(zyd_type) == 6);

// Used twice: zyd_match decides from it whether to attach, and zyd_attach looks the ids up again
// for the chip kind. A new row also means raising the count in the assert below.
constexpr zyd_type zyd_devs[] = {
    {0x6891, 0xa727, ZYD_ZD1211, 0},  {0x07b8, 0x6001, ZYD_ZD1211, 0},  {0x0b05, 0x170c, ZYD_ZD1211, 0},
    {0x129b, 0x1666, ZYD_ZD1211, 0},  {0x0675, 0x0550, ZYD_ZD1211, 0},  {0x2019, 0xed01, ZYD_ZD1211, 0},
    {0x2019, 0xc007, ZYD_ZD1211, 0},  {0x14ea, 0xab10, ZYD_ZD1211, 0},  {0x14ea, 0xab13, ZYD_ZD1211, 0},
    {0x079b, 0x004a, ZYD_ZD1211, 0},  {0x1740, 0x2000, ZYD_ZD1211, 0},  {0x0df6, 0x9071, ZYD_ZD1211, 0},
    {0x5173, 0x1809, ZYD_ZD1211, 0},  {0x0b3b, 0x1630, ZYD_ZD1211, 0},  {0x0b3b, 0x5630, ZYD_ZD1211, 0},
    {0x0b3b, 0x6630, ZYD_ZD1211, 0},  {0x126f, 0xa006, ZYD_ZD1211, 0},  {0x157e, 0x3204, ZYD_ZD1211, 0},
    {0x157e, 0x300a, ZYD_ZD1211, 0},  {0x157e, 0x300b, ZYD_ZD1211, 0},  {0x1435, 0x0711, ZYD_ZD1211, 0},
    {0x0cde, 0x0011, ZYD_ZD1211, 0},  {0x0ace, 0x1211, ZYD_ZD1211, 0},  {0x0586, 0x3409, ZYD_ZD1211, 0},
    {0x0586, 0x3401, ZYD_ZD1211, 0},  {0x0586, 0x3407, ZYD_ZD1211, 0},  {0x083a, 0x4505, ZYD_ZD1211B, 0},
    {0x083a, 0xe503, ZYD_ZD1211B, 0}, {0x083a, 0xe506, ZYD_ZD1211B, 0}, {0x083a, 0xe501, ZYD_ZD1211B, 0},
    {0x0b05, 0x171b, ZYD_ZD1211B, 0}, {0x050d, 0x705c, ZYD_ZD1211B, 0}, {0x050d, 0x4050, ZYD_ZD1211B, 0},
    {0x07fa, 0x1196, ZYD_ZD1211B, 0}, {0x13b1, 0x0024, ZYD_ZD1211B, 0}, {0x129b, 0x1667, ZYD_ZD1211B, 0},
    {0x1582, 0x6003, ZYD_ZD1211B, 0}, {0x0411, 0x00da, ZYD_ZD1211B, 0}, {0x0471, 0x1236, ZYD_ZD1211B, 0},
    {0x0471, 0x1237, ZYD_ZD1211B, 0}, {0x2019, 0x5303, ZYD_ZD1211B, 0}, {0x079b, 0x0062, ZYD_ZD1211B, 0},
    {0x0df6, 0x0036, ZYD_ZD1211B, 0}, {0x0df6, 0x9075, ZYD_ZD1211B, 0}, {0x054c, 0x0257, ZYD_ZD1211B, 0},
    {0x157e, 0x300d, ZYD_ZD1211B, 0}, {0x0053, 0x5301, ZYD_ZD1211B, 0}, {0x0105, 0x0105, ZYD_ZD1211B, 0},
    {0x1233, 0x1233, ZYD_ZD1211B, 0}, {0x0baf, 0x0121, ZYD_ZD1211B, 0}, {0x0f88, 0x3014, ZYD_ZD1211B, 0},
    {0x0cde, 0x001a, ZYD_ZD1211B, 0}, {0x0ace, 0x1215, ZYD_ZD1211B, 0}, {0x0ace, 0xb215, ZYD_ZD1211B, 0},
    {0x0586, 0x340a, ZYD_ZD1211B, 0}, {0x0586, 0x340f, ZYD_ZD1211B, 0},
};
static_assert(sizeof zyd_devs / sizeof zyd_devs[0] == 56);

const char* xname(const zyd_adapter* sc) { return device_xname(sc->sc_dev); }
ifnet* ifp_of(zyd_adapter* sc) { return &sc->sc_ec.ec_if; }
bool dying(const zyd_adapter* sc) { return atomic_load_relaxed(&sc->dying); }
// Bundles the task and both callouts, so that setting up, halting and destroying them in attach
// and detach act on the same set.
usbwifi_work work_of(zyd_adapter* sc) { return {&sc->sc_task, &sc->scan_ch, &sc->amrr_ch}; }
// The cast holds because zyd_node_alloc makes each node as a zyd_peer, and it needs the stack's
// node to stay at the start of that type.
zyd_peer* peer_of(ieee80211_node* ni) { return reinterpret_cast<zyd_peer*>(ni); }

int zyd_init(ifnet* ifp);
void zyd_stop(ifnet* ifp, int disable);
void zyd_start(ifnet* ifp);

// Rates

uint8_t zyd_rx_rate(uint8_t signal)
{
    // Indexed by the low four bits of the first PLCP byte, in units of 500 kb/s: 0 to 3 are the
    // CCK rates, 8 to 15 the OFDM ones. A signal of 0x0b gives 12, which is 6 Mb/s; 4 to 7 give 0.
    static constexpr uint8_t rates[16] = {2, 4, 11, 22, 0, 0, 0, 0, 96, 48, 24, 12, 108, 72, 36, 18};
    return rates[signal & 0x0f];
}

// The descriptor's length fields for `len` bytes of frame at `rate` (a rate of 0 counts as 2).
void zyd_fill_lengths(zyd_tx_desc* desc, uint8_t chip, unsigned len, unsigned rate)
{
    // The rate is a divisor below, so 0 must not get through.
    if (rate == 0)
        rate = 2;
    // The check sequence counts in the lengths although zyd_tx does not put it in the buffer.
    const unsigned total = len + ZYD_RX_CRC;
    desc->len = uint16_t(total);
    // The two chips take this field differently: a 100-byte frame has a total of 104, which gives
    // 21 on the ZD1211B and 125 on the ZD1211.
    desc->pktlen = uint16_t(chip == ZYD_ZD1211B ? 21 : 21 + total);
    // Air time in microseconds, rounded up: 8 bits a byte over half-megabit units gives the factor
    // 16. A total of 104 at rate 22 (11 Mb/s) is 1664 / 22, so 76.
    desc->plcp_length = uint16_t((16 * total + rate - 1) / rate);
    // At 11 Mb/s a microsecond holds more than a byte, so rounding up can make the time fit one
    // byte too many, and the receiver must be told. That happens when the remainder is 1 to 6, as
    // 22 - 16 = 6. A total of 106 gives 1696, remainder 2 and 78 us, which would hold 107 bytes,
    // so the bit is set; 104 leaves 14 and needs no bit.
    const unsigned remainder = (16 * total) % 22;
    desc->plcp_service = rate == 22 && remainder >= 1 && remainder <= 6 ? ZYD_PLCP_LENGEXT : 0;
}

// Transmit

// A failed transfer gives its slot and node back as a successful one does, so that output goes on.
void zyd_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    zyd_tx_slot* data = static_cast<zyd_tx_slot*>(priv);
    zyd_adapter* sc = data->sc;
    ifnet* ifp = ifp_of(sc);
    // The slot, its node and tx_pending are shared with the output path and zyd_stop, so they
    // change at network level.
    spl_guard net(IPL_NET);
    // On false the slot and the count stay as they are; after an abort, zyd_stop closes the slot
    // and zeroes the count itself.
    if (!usbwifi_tx_done(xname(sc), ifp, sc->pipe_data_out, status))
        return;
    // Must come before the release, which gives up data->ni. The count is one half of what rate
    // control weighs; zyd_intr adds the retries.
    if (status == USBD_NORMAL_COMPLETION && data->ni)
        peer_of(data->ni)->amn.amn_txcnt++;
    // Released before output resumes: zyd_tx_full reports full while tx_pending is above zero, so
    // the next frame would otherwise be refused.
    usbwifi_slot_release(*data, &sc->tx_pending);
    usbwifi_tx_resume(ifp, &sc->tx_timeout_s, dying(sc));
}

// Sends one frame, which it frees whatever happens; the slot keeps the node on success. On failure the
// caller still holds `ni` and counts the output error.
int zyd_tx(zyd_adapter* sc, mbuf* m, ieee80211_node* ni, unsigned rate)
{
    ieee80211com* ic = &sc->sc_ic;
    // Done before the header pointer and length are taken, since encryption may change both. The
    // failure path has no m_freem, so it relies on the helper having disposed of the frame.
    if (!ieee80211_tx_protect(ic, ni, m))
        return ENOBUFS;
    auto* wh = m->data_as<ieee80211_frame>();
    const unsigned len = unsigned(m->pkthdr.len);
    if (len > ZYD_TX_BUFSZ - sizeof(zyd_tx_desc)) {
        // Larger than the transfer holds: dropped rather than copied past the buffer.
        m_freem(m);
        return EMSGSIZE;
    }
    zyd_tx_slot* data = &sc->tx_data;
    // The descriptor and the frame share one buffer, descriptor first, which is why the limit
    // above subtracts its size.
    auto* desc = reinterpret_cast<zyd_tx_desc*>(data->buf);
    memset(desc, 0, sizeof *desc);
    desc->flags = ZYD_TX_FLAG_BACKOFF;
    // Group frames are not acknowledged or answered, so they skip the RTS and CTS choices. For the
    // others the RTS threshold comes first and counts the check sequence: with a threshold of 500,
    // a frame of 497 bytes counts as 501 and gets RTS.
    if (ieee80211_is_multicast(wh->i_addr1)) {
        desc->flags |= ZYD_TX_FLAG_MULTICAST;
    } else if (len + ZYD_RX_CRC > ic->ic_rtsthreshold) {
        desc->flags |= ZYD_TX_FLAG_RTS;
    } else if (ieee80211_rate_is_ofdm(rate) && (ic->ic_flags & IEEE80211_F_USEPROT)) {
        // Older stations cannot hear OFDM, so when the network asks for protection such a frame is
        // announced first, in the way the stack has chosen. Any other protection mode sets no
        // flag.
        if (ic->ic_protmode == IEEE80211_PROT_CTSONLY)
            desc->flags |= ZYD_TX_FLAG_CTS_TO_SELF;
        else if (ic->ic_protmode == IEEE80211_PROT_RTSCTS)
            desc->flags |= ZYD_TX_FLAG_RTS;
    }
    if ((wh->i_fc[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_MASK)) == ZYD_PS_POLL)
        desc->flags |= ZYD_TX_FLAG_TYPE_PS_POLL;
    desc->phy = ieee80211_plcp_signal(rate);
    if (ieee80211_rate_is_ofdm(rate)) {
        desc->phy |= ZYD_TX_PHY_OFDM;
        if (ic->ic_curmode == IEEE80211_MODE_11A)
            desc->phy |= ZYD_TX_PHY_5GHZ;
    } else if (rate != 2 && (ic->ic_flags & IEEE80211_F_SHPREAMBLE)) {
        // The 802.11 standard has no short preamble at 1 Mb/s, hence the exception for rate 2
        // above.
        desc->phy |= ZYD_TX_PHY_SHPREAMBLE;
    }
    zyd_fill_lengths(desc, sc->chip_kind, len, rate);
    if (sc->sc_drvbpf) {
        ieee80211_radiotap_fill(&sc->sc_txtap.head, 0, uint8_t(rate), ic->ic_curchan);
        // The tap comes after ieee80211_tx_protect and before the mbuf is freed, so a capture
        // shows the frame as it goes to the chip.
        bpf_ops->bpf_mtap2(sc->sc_drvbpf, &sc->sc_txtap, ZYD_RADIOTAP_LEN, m, BPF_TAP_OUT);
    }
    // Flattens the mbuf chain behind the descriptor. After this the chain is not needed, so one
    // m_freem serves both the success and the failure of the transfer.
    m_copydata(m, 0, int(len), data->buf + sizeof *desc);
    m_freem(m);
    // Set before the transfer is submitted, because zyd_txeof reads it when the transfer ends.
    data->ni = ni;
    usbd_setup_xfer(data->xfer, data, data->buf, uint32_t(sizeof *desc + len), XFER_FORCE_SHORT,
                    ZYD_TX_TIMEOUT, zyd_txeof);
    const usbd_status status = usbd_transfer(data->xfer);
    // Both of these statuses mean the transfer was accepted. On any other, the node is taken out
    // of the slot without being freed, as the caller still holds it, and tx_pending is not raised,
    // so the slot stays free.
    if (status != USBD_IN_PROGRESS && status != USBD_NORMAL_COMPLETION) {
        data->ni = nullptr;
        return EIO;
    }
    sc->tx_pending++;
    return 0;
}

// With a single slot, one frame in flight already means full.
bool zyd_tx_full(void* arg) { return static_cast<zyd_adapter*>(arg)->tx_pending > 0; }

int zyd_tx_send(void* arg, mbuf* m, ieee80211_node* ni, bool data)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    // Management frames go at the lowest rate of the band, so that every station can decode them:
    // 12 is 6 Mb/s OFDM on 5 GHz, 2 is 1 Mb/s elsewhere. Data frames take the rate that rate
    // control has set for the node.
    const unsigned rate = data ? usbwifi_data_rate(ic, ni) : ieee80211_is_chan_5ghz(ic->ic_curchan) ? 12 : 2;
    return zyd_tx(sc, m, ni, rate);
}

constexpr usbwifi_output zyd_output = {.full = zyd_tx_full, .send = zyd_tx_send, .mgt_errors = true};

void zyd_start(ifnet* ifp)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(ifp->if_softc);
    if (!dying(sc))
        usbwifi_start(&sc->sc_ic, zyd_output, sc, &sc->tx_timeout_s, ZYD_TX_WATCHDOG);
}

void zyd_watchdog(ifnet* ifp)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(ifp->if_softc);
    ral_watchdog(ifp, &sc->sc_ic, sc->sc_dev, &sc->tx_timeout_s);
}

// Receive

void zyd_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);

void zyd_rx_submit(zyd_adapter* sc)
{
    if (usbwifi_rx_queue(sc->rx_data, &sc->rx_data, ZYD_RX_BUFSZ, zyd_rxeof) != USBD_NORMAL_COMPLETION)
        printf("%s: could not queue Rx transfer\n", xname(sc));
}

// One unit: PLCP header, frame, CRC and status.
void zyd_rx_data(zyd_adapter* sc, const uint8_t* unit, unsigned len)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    // The subtraction of ZYD_RX_MIN_UNIT further down is unsigned, so this minimum must not fall
    // below 14 or a short unit would wrap to a huge length.
    if (len < ZYD_MIN_FRAGSZ) {
        printf("%s: frame too short (length=%u)\n", xname(sc), len);
        if_statinc(ifp, if_ierrors);
        return;
    }
    // The status block is the tail of the unit, so it is found from the end, whatever the frame
    // length.
    const uint8_t* stat = unit + len - ZYD_RX_STAT;
    if (stat[4] & ZYD_RX_ERROR) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    // The capture sees the frame with its check sequence, as its FCS flag says; the stack without.
    const unsigned flen = len - ZYD_RX_MIN_UNIT, with_crc = flen + ZYD_RX_CRC;
    // The frame must fit one mbuf cluster, since it is copied in one piece. A unit of 114 bytes
    // holds a frame of 100, or 104 with its check sequence.
    if (with_crc > MCLBYTES) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    mbuf* m = usbwifi_rx_mbuf(xname(sc));
    if (m == nullptr) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    // Copied, not lent: zyd_rxeof hands the same USB buffer back to the controller as soon as the
    // units are dealt with.
    memcpy(m->data, unit + ZYD_PLCP_HDR, with_crc);
    m->pkthdr.rcvif = ifp->if_index;
    // The length still includes the check sequence; ZYD_RX_CRC goes to usbwifi_rx_input so that it
    // can be cut off for the stack.
    m->pkthdr.len = m->len = int(with_crc);
    if (sc->sc_drvbpf)
        ieee80211_radiotap_fill(&sc->sc_rxtap.head, ZYD_RADIOTAP_F_FCS, zyd_rx_rate(unit[0]), ic->ic_curchan);
    usbwifi_rx_input(ic, m, sc->sc_drvbpf, &sc->sc_rxtap, ZYD_RADIOTAP_LEN, stat[0], ZYD_RX_CRC);
}

// A transfer of one unit, or of several behind a descriptor of their lengths.
void zyd_rx_transfer(zyd_adapter* sc, const uint8_t* buf, uint32_t count)
{
    // This minimum also keeps the subtractions from count below from wrapping, so it must not be
    // smaller than ZYD_RX_DESC.
    if (count < ZYD_MIN_RXBUFSZ) {
        printf("%s: xfer too short (length=%u)\n", xname(sc), unsigned(count));
        if_statinc(ifp_of(sc), if_ierrors);
    } else if (load<le16>(buf + count - 2) == ZYD_RX_TAG) {
        // The descriptor ends the transfer: one little-endian length per unit, then the tag in the
        // last two bytes.
        const uint8_t* desc = buf + count - ZYD_RX_DESC;
        unsigned at = 0;
        for (unsigned i = 0; i < ZYD_RX_UNITS; i++) {
            const unsigned len = load<le16>(desc + 2 * i);
            // A zero length ends the list, and so does one that would run into the descriptor.
            // Rounding may push the offset past the data, but then any further length fails this
            // test too.
            if (len == 0 || at + len > count - ZYD_RX_DESC)
                break;
            zyd_rx_data(sc, buf + at, len);
            // Units start on four-byte boundaries. After a unit of 61 bytes at 0 the next starts
            // at 64, and if that one has 50 bytes the third starts at 116.
            at = (at + len + 3) & ~3u;
        }
    } else {
        // Without the tag, the whole transfer is a single unit.
        zyd_rx_data(sc, buf, count);
    }
}

void zyd_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    zyd_rx_slot* data = static_cast<zyd_rx_slot*>(priv);
    zyd_adapter* sc = data->sc;
    uint32_t count;
    const usbwifi_rx done = usbwifi_rx_done(xfer, status, sc->pipe_data_in, dying(sc), &count);
    // Returning without a new submit ends the receive loop; zyd_alloc_lists starts it again on the
    // next init.
    if (done == usbwifi_rx::stop)
        return;
    if (done == usbwifi_rx::data)
        zyd_rx_transfer(sc, data->buf, count);
    // Reached after an error that does not stop the pipe as well as after data. It has to follow
    // zyd_rx_transfer, because the single buffer may be overwritten once it is queued.
    zyd_rx_submit(sc);
}

// Notifications: command replies and transmit retry reports. A notification shorter than its layout is
// ignored.
void zyd_intr(usbd_xfer* xfer, void* priv, usbd_status status)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(priv);
    ieee80211com* ic = &sc->sc_ic;
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED || dying(sc))
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        // The interrupt pipe repeats its transfer by itself, so nothing is resubmitted here, but a
        // stalled endpoint stays silent until it is cleared.
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(sc->pipe_intr_in);
        return;
    }
    uint32_t count = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    const uint8_t* buf = sc->ibuf;
    // Two bytes are needed to read the code; the upper bound keeps the reads inside ibuf.
    if (count < 2 || count > sc->ibuf_size)
        return;
    const uint16_t code = load<le16>(buf);
    if (code == ZYD_NOTIF_RETRYSTATUS) {
        // The code is at offset 0, the rate at 2, the six address bytes at 4 and the count at 10,
        // which makes 12 bytes.
        if (count < ZYD_RETRY_REPORT)
            return;
        spl_guard net(IPL_NET);
        ieee80211_node* ni = nullptr;
        bool looked_up = false;
        // A station sends to one peer, its access point, so the report is charged to ic_bss and no
        // reference is taken. In the other modes the lookup by address takes one, which looked_up
        // remembers so that it is dropped at the end.
        if (ic->ic_opmode == IEEE80211_M_STA) {
            ni = ic->ic_bss;
        } else {
            ni = ieee80211_find_node(&ic->ic_scan, buf + 4);
            looked_up = true;
        }
        if (ni == nullptr)
            return;
        peer_of(ni)->amn.amn_retrycnt++;
        // The end of the USB transfer shows that the chip took the frame, not that it was
        // delivered. Final failure shows up here, so the output error is counted here.
        if (load<le16>(buf + 10) & ZYD_RETRY_FAILED)
            if_statinc(ifp_of(sc), if_oerrors);
        if (looked_up)
            ieee80211_free_node(ni);
    } else if (code == ZYD_NOTIF_IORD) {
        // The reply starts right after the two-byte code, while the length also leaves out two
        // bytes of padding: a notification of 12 bytes passes on 8, from offset 2. At least four
        // bytes of reply are required.
        if (count >= ZYD_REPLY_HEADER + 4)
            zyd_match_reply(sc, buf + 2, unsigned(count - ZYD_REPLY_HEADER));
    } else {
        printf("%s: unknown notification %x\n", xname(sc), code);
    }
}

// Rate control and the state machine

ieee80211_node* zyd_node_alloc(ieee80211_node_table*)
{
    // Nodes can be made in interrupt context, so this may not sleep and can return null. The size
    // is that of zyd_peer, to match peer_of and the free function set in zyd_attach_80211.
    return static_cast<ieee80211_node*>(kmem_intr_zalloc(sizeof(zyd_peer), KM_NOSLEEP));
}

// Gives a peer fresh rate statistics and a starting rate bounded by ZYD_MAX_START_RATE, from which
// rate control moves on. The stack calls it through ic_newassoc, and zyd_task calls it when a
// station enters RUN.
void zyd_newassoc(ieee80211_node* ni, int)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(ni->ni_ic->ic_ifp->if_softc);
    ieee80211_amrr_node_init(&sc->amrr, &peer_of(ni)->amn);
    usbwifi_first_rate(ni, ZYD_MAX_START_RATE);
}

void zyd_iter_func(void* arg, ieee80211_node* ni)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(arg);
    ieee80211_amrr_choose(&sc->amrr, ni, &peer_of(ni)->amn);
}

void zyd_amrr_timeout(void* arg)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    // Returning before the callout is scheduled again ends the cycle for an adapter that is going
    // away.
    if (dying(sc))
        return;
    {
        spl_guard net(IPL_NET);
        // A station has one peer to rate, the access point; the other modes walk the whole node
        // table. Network level keeps the nodes and their counters still while rates are chosen.
        if (ic->ic_opmode == IEEE80211_M_STA) {
            if (ic->ic_bss)
                zyd_iter_func(sc, ic->ic_bss);
        } else {
            ieee80211_iterate_nodes(&ic->ic_sta, zyd_iter_func, sc);
        }
    }
    callout_schedule(&sc->amrr_ch, usbwifi_ticks(ZYD_AMRR_MS));
}

void zyd_next_scan(void* arg)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(arg);
    if (!dying(sc))
        ral_next_scan(&sc->sc_ic);
}

// Splits the six address bytes over two registers, little-endian: bytes 1, 2, 3, 4, 5, 6 are
// written as 0x04030201 and 0x0605.
void zyd_set_bssid(zyd_adapter* sc, const uint8_t* addr)
{
    (void)zyd_write32(sc, ZYD_MAC_BSSADRL, load<le32>(addr));
    (void)zyd_write32(sc, ZYD_MAC_BSSADRH, load<le16>(addr + 4));
}

// The second half of a state change. zyd_newstate left the wanted state in sc_state; this sets up
// the chip for it, which may sleep, and then calls the stack's own handler. Until that call
// ic_state still holds the old state.
void zyd_task(void* arg)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    if (dying(sc))
        return;
    // Copied once, because a new request can overwrite sc_state while the register access sleeps.
    // The chip setup and the final call must be for the same state.
    const ieee80211_state state = sc->sc_state;
    switch (state) {
    case IEEE80211_S_INIT:
        // Leaving RUN undoes the two writes that entering RUN makes; coming from any other state
        // there is nothing to undo.
        if (ic->ic_state == IEEE80211_S_RUN) {
            (void)zyd_write32(sc, ZYD_MAC_CAM_MODE,
                              zyd_read32(sc, ZYD_MAC_CAM_MODE) & ~uint32_t(ZYD_CAM_ACTIVE));
            (void)zyd_write32(sc, uint16_t(sc->fw_vars_base + 3), 0);
        }
        break;
    case IEEE80211_S_SCAN:
        zyd_set_chan(sc, ic->ic_curchan);
        // Stays about 200 ms on a channel before zyd_next_scan moves on. The lower bound of one
        // tick matters if hz is below 5.
        callout_schedule(&sc->scan_ch, max(1, hz / 5));
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        zyd_set_chan(sc, ic->ic_curchan);
        break;
    case IEEE80211_S_RUN: {
        zyd_set_chan(sc, ic->ic_curchan);
        ieee80211_node* ni = ic->ic_bss;
        // A monitor belongs to no network, so it gets neither the active bit nor a BSSID.
        if (ic->ic_opmode != IEEE80211_M_MONITOR) {
            (void)zyd_write32(sc, ZYD_MAC_CAM_MODE, zyd_read32(sc, ZYD_MAC_CAM_MODE) | ZYD_CAM_ACTIVE);
            (void)zyd_write32(sc, uint16_t(sc->fw_vars_base + 3), 1);
            zyd_set_bssid(sc, ni->ni_bssid);
        }
        if (ic->ic_opmode == IEEE80211_M_STA)
            zyd_newassoc(ni, 1);
        // A fixed rate of -1 means that the user has chosen none, so the periodic rate control
        // starts. zyd_newstate stops it at the next state change.
        if (ic->ic_fixed_rate == -1)
            callout_schedule(&sc->amrr_ch, usbwifi_ticks(ZYD_AMRR_MS));
        break;
    }
    }
    // The stack's handler changes state shared with the network code, so it runs at network level.
    // The guard comes after the register access, which must be able to sleep.
    spl_guard net(IPL_NET);
    (void)sc->sc_newstate(ic, state, -1);
}

// Stands in for the stack's state handler: it records the request, queues zyd_task and returns 0
// at once, so success here does not mean that the state has changed yet.
int zyd_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(ic->ic_ifp->if_softc);
    // Zero means the task and callouts have not been set up, so there is nothing to queue or stop.
    if (!sc->attach_done)
        return ENXIO;
    // A request still waiting in the queue is dropped, so the latest one wins. The callouts are
    // stopped before the task is queued because the task may start them again for the new state.
    usb_rem_task(sc->sc_udev, &sc->sc_task);
    callout_stop(&sc->scan_ch);
    callout_stop(&sc->amrr_ch);
    sc->sc_state = nstate;
    sc->sc_arg = arg;
    usb_add_task(sc->sc_udev, &sc->sc_task, USB_TASKQ_DRIVER);
    return 0;
}

// Init and stop

int zyd_alloc_lists(zyd_adapter* sc)
{
    sc->tx_pending = 0;
    sc->tx_data.sc = sc;
    // A non-zero result is a failure. Whatever was opened so far is left for zyd_stop, which
    // zyd_init calls on error.
    if (usbwifi_slot_open(sc->tx_data, sc->pipe_data_out, ZYD_TX_BUFSZ, XFER_FORCE_SHORT, xname(sc),
                          "tx xfer")) {
        printf("%s: could not allocate Tx list\n", xname(sc));
        return ENOMEM;
    }
    memset(sc->tx_data.buf, 0, sizeof(zyd_tx_desc));
    sc->rx_data.sc = sc;
    if (usbwifi_slot_open(sc->rx_data, sc->pipe_data_in, ZYD_RX_BUFSZ, 0, xname(sc), "rx xfer")) {
        printf("%s: could not allocate Rx list\n", xname(sc));
        return ENOMEM;
    }
    // Queues the first receive; from then on zyd_rxeof queues the next one itself.
    zyd_rx_submit(sc);
    return 0;
}

int zyd_init(ifnet* ifp)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    // Starts from a stopped adapter, so that initialising one that is already up does not open its
    // slots a second time.
    zyd_stop(ifp, 0);
    // The interface's link address may have been changed since attach, so it is taken again before
    // it goes to the chip.
    memcpy(ic->ic_myaddr, CLLADDR(ifp->if_sadl), WLAN_ADDR_LEN);
    TRY(zyd_write32(sc, ZYD_MAC_MACADRL, load<le32>(ic->ic_myaddr)));
    TRY(zyd_write32(sc, ZYD_MAC_MACADRH, load<le16>(ic->ic_myaddr + 4)));
    TRY(zyd_write32(sc, ZYD_MAC_PHY_DELAY2, 8));
    (void)zyd_write32(sc, ZYD_MAC_SNIFFER, ic->ic_opmode == IEEE80211_M_MONITOR ? 1 : 0);
    switch (ic->ic_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_HOSTAP:
        (void)zyd_write32(sc, ZYD_MAC_RXFILTER, ZYD_FILTER_HOSTAP);
        break;
    case IEEE80211_M_STA:
        (void)zyd_write32(sc, ZYD_MAC_RXFILTER, ZYD_FILTER_BSS);
        break;
    case IEEE80211_M_MONITOR:
        (void)zyd_write32(sc, ZYD_MAC_RXFILTER, ZYD_FILTER_MONITOR);
        break;
    default:
        break;
    }
    zyd_switch_radio(sc, true);
    const bool b = ic->ic_curmode == IEEE80211_MODE_11B, a = ic->ic_curmode == IEEE80211_MODE_11A;
    (void)zyd_write32(sc, ZYD_MAC_BAS_RATE, b ? 0x0003 : a ? 0x1500 : 0x000f);
    (void)zyd_write32(sc, ZYD_MAC_MAN_RATE, b ? 0x000f : a ? 0x1500 : 0x150f);
    // The channel the stack was given (a monitor's, or the first to scan) is the one to tune to.
    if (ic->ic_ibss_chan)
        ic->ic_curchan = ic->ic_ibss_chan;
    // Keeps the BSS node on the same channel as the stack, so that the two agree before the chip
    // is tuned.
    ic->ic_bss->ni_chan = ic->ic_curchan;
    zyd_set_chan(sc, ic->ic_curchan);
    (void)zyd_write32(sc, ZYD_CR_INTERRUPT, ZYD_HWINT_ENABLED);
    if (const int error = zyd_alloc_lists(sc)) {
        // Closes the slots that were opened and turns the radio and the interrupts off again.
        zyd_stop(ifp, 1);
        return error;
    }
    usbwifi_running(ic, false);
    return 0;
}

void zyd_stop(ifnet* ifp, int)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(ifp->if_softc);
    // First in the order, as it stops the scan and rate callouts and queues the change to INIT.
    // The chip is then quieted, the pipes aborted, and the slots closed last, since their buffers
    // must not be freed under a running transfer.
    ieee80211_new_state(&sc->sc_ic, IEEE80211_S_INIT, -1);
    usbwifi_stopped(ifp, &sc->tx_timeout_s);
    zyd_switch_radio(sc, false);
    (void)zyd_write32(sc, ZYD_MAC_RXFILTER, 0);
    (void)zyd_write32(sc, ZYD_CR_INTERRUPT, 0);
    // The pipes are null until zyd_open_pipes has opened them.
    if (sc->pipe_data_in)
        usbd_abort_pipe(sc->pipe_data_in);
    if (sc->pipe_data_out)
        usbd_abort_pipe(sc->pipe_data_out);
    usbwifi_slot_close(sc->rx_data);
    // The transmit slot is also used by zyd_start and zyd_txeof, so it is closed, and its count
    // cleared, at network level.
    spl_guard net(IPL_NET);
    usbwifi_slot_close(sc->tx_data);
    sc->tx_pending = 0;
}

int zyd_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    zyd_adapter* sc = static_cast<zyd_adapter*>(ifp->if_softc);
    if (dying(sc))
        return EIO;
    spl_guard net(IPL_NET);
    return usbwifi_ioctl(&sc->sc_ic, command, data, nullptr);
}

int zyd_media_change(ifnet* ifp) { return usbwifi_media_change(ifp, zyd_init); }

// Attach and detach

void zyd_close_pipes(zyd_adapter* sc)
{
    // Each pipe is set to null once closed, so a second call does nothing. That happens when
    // opening fails in zyd_attachhook and the device is detached later.
    for (usbd_pipe** pipe : {&sc->pipe_intr_in, &sc->pipe_intr_out, &sc->pipe_data_in, &sc->pipe_data_out})
        if (*pipe) {
            usbd_abort_pipe(*pipe);
            usbd_close_pipe(*pipe);
            *pipe = nullptr;
        }
    // Freed after the interrupt pipe is closed, because that pipe writes into it and zyd_intr
    // reads it.
    if (sc->ibuf) {
        kmem_free(sc->ibuf, sc->ibuf_size);
        sc->ibuf = nullptr;
    }
}

bool zyd_open_pipes(zyd_adapter* sc)
{
    const usb_endpoint_descriptor* ed = usbd_get_endpoint_descriptor(sc->sc_iface, ZYD_EP_INTR_IN);
    // The packet size becomes the buffer size, and kmem_zalloc does not accept zero.
    if (ed == nullptr || UGETW_SIZE(ed->wMaxPacketSize) == 0)
        return false;
    sc->ibuf_size = UGETW_SIZE(ed->wMaxPacketSize);
    sc->ibuf = static_cast<uint8_t*>(kmem_zalloc(sc->ibuf_size, KM_SLEEP));
    // Command replies arrive on this pipe. On any failure in this function, what is already open
    // stays open, and the caller runs zyd_close_pipes.
    usbd_status status =
        usbd_open_pipe_intr(sc->sc_iface, ZYD_EP_INTR_IN, USBD_SHORT_XFER_OK, &sc->pipe_intr_in, sc, sc->ibuf,
                            uint32_t(sc->ibuf_size), zyd_intr, USBD_DEFAULT_INTERVAL);
    if (status != USBD_NORMAL_COMPLETION) {
        printf("%s: open rx intr pipe failed: %s\n", xname(sc), usbd_errstr(status));
        return false;
    }
    const struct {
        uint8_t address;
        usbd_pipe** pipe;
        const char* what;
    } pipes[] = {{ZYD_EP_INTR_OUT, &sc->pipe_intr_out, "open tx intr pipe failed"},
                 {ZYD_EP_DATA_IN, &sc->pipe_data_in, "open rx pipe failed"},
                 {ZYD_EP_DATA_OUT, &sc->pipe_data_out, "open tx pipe failed"}};
    for (const auto& p : pipes) {
        status = usbd_open_pipe(sc->sc_iface, p.address, PIPE_EXCLUSIVE, p.pipe);
        if (status != USBD_NORMAL_COMPLETION) {
            printf("%s: %s: %s\n", xname(sc), p.what, usbd_errstr(status));
            return false;
        }
    }
    return true;
}

void zyd_attach_80211(zyd_adapter* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    usbwifi_ic_init(ic, ifp, ZYD_PHY_OFDM, ZYD_CAPS);
    ral_setup_2ghz(ic, USBWIFI_CHAN_2GHZ);

    if_attach(ifp);
    ieee80211_ifattach(ic);
    // A channel whose radio row the maker's table has not given stays out of the active set.
    for (unsigned n = 1; n <= ZYD_CHANNELS; n++)
        if (!zyd_channel_known(sc, n)) {
            // Has to follow ieee80211_ifattach, which fills these sets from the channel list and
            // would put the channels back.
            wlan_clrbit(ic->ic_chan_avail, n);
            wlan_clrbit(ic->ic_chan_active, n);
        }
    ic->ic_node_alloc = zyd_node_alloc;
    ic->ic_node_free = ieee80211_node_free_as<zyd_peer>;
    ic->ic_newassoc = zyd_newassoc;
    // The stack's handler is saved before it is replaced; zyd_task and zyd_detach call it to
    // complete a state change.
    sc->sc_newstate = ic->ic_newstate;
    ic->ic_newstate = zyd_newstate;
    // The media change re-initialises the chip, which sleeps, while the stack holds this lock.
    usbwifi_media_attach(ic, &sc->sc_media_mtx, zyd_media_change);
    usbwifi_tap_attach(ifp, ZYD_RADIOTAP_ATTACH, &sc->sc_drvbpf, &sc->sc_rxtap.head, ZYD_RADIOTAP_PRESENT,
                       &sc->sc_txtap.head, ZYD_RADIOTAP_PRESENT);
    ieee80211_announce(ic);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
}

void zyd_attachhook(device_t self)
{
    zyd_adapter* sc = device_private<zyd_adapter>(self);
    // Returning here leaves attach_done at 0, so detach has just the command lock and condition
    // variable to destroy.
    if (dying(sc) || zyd_load_firmware(sc) != 0)
        return;
    usbwifi_work_init(work_of(sc), sc, zyd_task, zyd_next_scan, zyd_amrr_timeout);
    sc->amrr.amrr_min_success_threshold = ZYD_AMRR_MIN_SUCCESS;
    sc->amrr.amrr_max_success_threshold = ZYD_AMRR_MAX_SUCCESS;
    // From here a failed attach leaves -1, which tells zyd_detach to halt the task and callouts
    // and close the pipes, but not to take down an interface that was not attached.
    sc->attach_done = -1; // tasks and callouts exist

    usbd_status status = usbd_set_config_no(sc->sc_udev, ZYD_CONFIG_NO, true);
    if (status != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "failed to set configuration, err=%s\n", usbd_errstr(status));
        return;
    }
    if (usbd_device2interface_handle(sc->sc_udev, ZYD_IFACE_INDEX, &sc->sc_iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "getting interface handle failed\n");
        return;
    }
    if (!zyd_open_pipes(sc)) {
        zyd_close_pipes(sc);
        aprint_error_dev(self, "could not open pipes\n");
        return;
    }
    // Register access goes over the pipes, so the steps from here on need them open.
    zyd_read_eeprom(sc);
    if (zyd_rf_attach(sc) != 0) {
        aprint_error_dev(self, "could not attach RF\n");
        return;
    }
    zyd_load_tables(sc);
    if (zyd_hw_init(sc) != 0)
        return;
    aprint_normal_dev(self, "HMAC ZD1211%s, FW %02x.%02x, RF %s, PA %x, address %s\n",
                      sc->chip_kind == ZYD_ZD1211B ? "B" : "", sc->fw_version >> 8, sc->fw_version & 0xff,
                      zyd_rf_name(sc->radio_type), sc->pa_type, ether_sprintf(sc->sc_ic.ic_myaddr));
    zyd_attach_80211(sc);
    // Set last: 1 tells zyd_detach and zyd_activate that the network interface exists too.
    sc->attach_done = 1;
}

void zyd_attach(device_t, device_t self, void* aux)
{
    zyd_adapter* sc = device_private<zyd_adapter>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    ifnet* ifp = ifp_of(sc);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    usbd_attach_banner(self, sc->sc_udev);
    if (const zyd_type* t = usb_lookup(zyd_devs, uaa->uaa_vendor, uaa->uaa_product))
        sc->chip_kind = t->chip;
    const unsigned release = uint16_t(usbd_get_device_descriptor(sc->sc_udev)->bcdDevice);
    // The release is binary-coded decimal, so 43.30 reads as 0x4330. Returning here leaves
    // cmd_ready false, and detach then destroys neither the lock nor the condition variable.
    if (release < ZYD_MIN_RELEASE) {
        aprint_error_dev(self, "device version mismatch: %#x (only >= 43.30 supported)\n", release);
        return;
    }
    usbwifi_ifnet_init(ifp, self, sc,
                       {.init = zyd_init,
                        .stop = zyd_stop,
                        .ioctl = zyd_ioctl,
                        .start = zyd_start,
                        .watchdog = zyd_watchdog,
                        .send_queue = ZYD_SEND_QUEUE});
    mutex_init(&sc->cmd_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&sc->cmd_cv, "zydcmd");
    sc->rq_head = nullptr;
    // An empty queue has its tail pointing at the head, so the first insertion fills rq_head.
    sc->rq_tail = &sc->rq_head;
    sc->cmd_ready = true;
    config_mountroot(self, zyd_attachhook);
}

int zyd_detach(device_t self, int)
{
    zyd_adapter* sc = device_private<zyd_adapter>(self);
    ifnet* ifp = ifp_of(sc);
    // The attach hook did not get as far as its task and callouts, or did not run, so the command
    // lock and condition variable are all there can be, and cmd_ready says whether they exist.
    if (sc->attach_done == 0) {
        if (sc->cmd_ready) {
            mutex_destroy(&sc->cmd_lock);
            cv_destroy(&sc->cmd_cv);
        }
        return 0;
    }
    const bool attached = sc->attach_done == 1;
    if (attached) {
        usbwifi_detaching held(ifp);
        zyd_stop(ifp, 1);
    }
    // From here the handlers that test this flag return early, and the rate callout no longer
    // schedules itself.
    atomic_store_relaxed(&sc->dying, true);
    // Commands go out on the command pipe from the task and from ioctls alike, so one may wait queued behind
    // another's. An unplug cancels the one in flight, which stops the pipe's queue: the command behind it is
    // never started or ended, and the task asleep in it would hold the wait below for good. Suspending the
    // pipe ends that command, and every later one fails at once; the pipe is aborted and closed as before.
    if (sc->pipe_intr_out)
        usbd_suspend_pipe(sc->pipe_intr_out);
    usbwifi_work_halt(sc->sc_udev, work_of(sc));
    if (attached && sc->sc_ic.ic_state != IEEE80211_S_INIT) {
        // The stop's change to INIT went to the task, which the halt may have taken off the queue or which
        // found the adapter going; the stack still goes to INIT, so that a joined station leaves (and those
        // listening to the stack hear of it). Nothing runs the adapter any more.
        spl_guard net(IPL_NET);
        (void)sc->sc_newstate(&sc->sc_ic, IEEE80211_S_INIT, -1);
    }
    usbwifi_work_destroy(work_of(sc));
    // Follows the halt, because a running task may still be sending commands on these pipes.
    zyd_close_pipes(sc);
    sc->attach_done = 0;
    if (attached) {
        bpf_ops->bpf_detach(ifp);
        usbwifi_detach80211(&sc->sc_ic, &sc->sc_media_mtx);
    }
    // Destroyed after the task and the interface are gone, as both could still issue commands that
    // use them.
    mutex_destroy(&sc->cmd_lock);
    cv_destroy(&sc->cmd_cv);
    if (attached)
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    return 0;
}

int zyd_activate(device_t self, int action)
{
    zyd_adapter* sc = device_private<zyd_adapter>(self);
    // An adapter that is half attached has no interface to deactivate, so the helper is told
    // whether attach finished.
    return usbwifi_activate(action, ifp_of(sc), sc->attach_done == 1, &sc->dying);
}

} // namespace

constexpr auto zyd_match = usbwifi_match<zyd_devs>;

constinit cfattach zyd_ca =
    usbwifi_cfattach<zyd_adapter>("zyd", zyd_match, zyd_attach, zyd_detach, zyd_activate);

// The driver has nothing to do when its module starts or stops.
constexpr auto if_zyd_modcmd = module_library_command;
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, if_zyd, "wlan", if_zyd_modcmd);
