// ural: Ralink RT2500USB wireless adapters. One bulk-out pipe with a single transmit slot, one bulk-in pipe
// whose transfers each carry one frame with its descriptor at the end. State changes, channel setting and
// the chip's timers run on the USB task, since register access sleeps; the callouts only queue work or
// start an asynchronous statistics read.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_uralvar.h"
#include "dev/usb/ral_usb.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"

namespace {

constexpr int URAL_CONFIG_NO = 1;
constexpr int URAL_IFACE_INDEX = 0;
constexpr unsigned URAL_RX_BUFSZ = MCLBYTES;
constexpr unsigned URAL_RX_MIN = 36; // a descriptor and the shortest frame with its check sequence
constexpr unsigned URAL_FCS_LEN = 4;
constexpr unsigned URAL_ACK_SIZE = 14; // with its check sequence
constexpr unsigned URAL_SIFS = 10;     // µs
constexpr unsigned URAL_USB_PACKET = 64;
constexpr uint32_t URAL_TX_TIMEOUT = 5000; // ms
constexpr int URAL_TX_WATCHDOG = 5;        // seconds
constexpr int URAL_SEND_QUEUE = 256;
constexpr int URAL_SCAN_MS = 200;
constexpr int URAL_AMRR_MS = 1000;
constexpr unsigned URAL_AMRR_MIN_SUCCESS = 1, URAL_AMRR_MAX_SUCCESS = 15;
constexpr int URAL_WAKE_POLLS = 100;
constexpr unsigned URAL_POLL_US = 1000;
constexpr uint8_t URAL_MAX_START_RATE = 72; // 36 Mb/s
constexpr uint8_t URAL_MGMT_RATE_5GHZ = 12, URAL_MGMT_RATE_2GHZ = 2;
constexpr uint16_t URAL_TU_TO_BEACON = RAL_BEACON_INTERVAL_UNIT;

constexpr usb_devno ural_devs[] = {
    {0x0b05, 0x1707}, {0x0b05, 0x1706}, {0x050d, 0x7050}, {0x13b1, 0x000d}, {0x13b1, 0x0011},
    {0x13b1, 0x001a}, {0x14b2, 0x3c02}, {0x2001, 0x3c00}, {0x1044, 0x8007}, {0x06f8, 0xe000},
    {0x0411, 0x0066}, {0x0411, 0x0067}, {0x0411, 0x005e}, {0x0411, 0x008b}, {0x0db0, 0x6861},
    {0x0db0, 0x6865}, {0x0db0, 0x6869}, {0x0eb0, 0x9020}, {0x148f, 0x1706}, {0x148f, 0x2570},
    {0x148f, 0x9020}, {0x0707, 0xee13}, {0x114b, 0x0110}, {0x0769, 0x11f3}, {0x0f88, 0x3012},
    {0x5a57, 0x0260},
};
static_assert(sizeof ural_devs / sizeof ural_devs[0] == 26);

const char* xname(ural_softc* sc) { return device_xname(sc->sc_dev); }
ifnet* ifp_of(ural_softc* sc) { return &sc->sc_ec.ec_if; }
bool dying(const ural_softc* sc) { return atomic_load_relaxed(&sc->dying); }
usbwifi_work work_of(ural_softc* sc) { return {&sc->sc_task, &sc->scan_ch, &sc->amrr_ch}; }

void ural_start(ifnet* ifp);
int ural_init(ifnet* ifp);
void ural_stop(ifnet* ifp, int disable);

// Rates

unsigned ural_txtime(unsigned len, unsigned rate, uint32_t flags)
{
    return ieee80211_txtime(len, rate, flags);
}

uint8_t ural_rx_rate(const ural_rx_desc* desc)
{
    return desc->flags & RAL_RX_OFDM ? ieee80211_ofdm_plcp_rate(desc->rate)
                                     : ieee80211_cck_plcp_rate(desc->rate);
}

void ural_setup_tx_desc(ural_softc* sc, ural_tx_desc* desc, uint32_t flags, unsigned len, unsigned rate)
{
    ieee80211com* ic = &sc->sc_ic;
    rate = rate == 0 ? 2 : rate;
    memset(desc, 0, sizeof *desc);
    flags |= RAL_TX_NEWSEQ | len << RAL_TX_LENGTH_SHIFT;
    if (ieee80211_rate_is_ofdm(rate))
        flags |= RAL_TX_OFDM;
    desc->flags = flags;
    desc->wme = RAL_TX_WME;
    desc->plcp_signal = ieee80211_plcp_signal(rate);
    if (rate != 2 && !ieee80211_rate_is_ofdm(rate) && (ic->ic_flags & IEEE80211_F_SHPREAMBLE))
        desc->plcp_signal |= RAL_PLCP_SHORT_PREAMBLE;
    desc->plcp_service = RAL_PLCP_SERVICE;
    const unsigned n = len + URAL_FCS_LEN;
    if (ieee80211_rate_is_ofdm(rate)) {
        desc->plcp_length_lo = uint8_t(n & RAL_PLCP_OFDM_LOW_MASK);
        desc->plcp_length_hi = uint8_t(n >> RAL_PLCP_OFDM_HIGH_SHIFT);
    } else {
        const unsigned t = (16 * n + rate - 1) / rate;
        if (rate == 22) {
            const unsigned remainder = (16 * n) % 22;
            if (remainder != 0 && remainder < 7)
                desc->plcp_service |= RAL_PLCP_LENEXT;
        }
        desc->plcp_length_lo = uint8_t(t);
        desc->plcp_length_hi = uint8_t(t >> 8);
    }
}

void ural_fill_tap(ural_softc* sc, ural_radiotap* tap, uint8_t flags, uint8_t rate, uint8_t antenna)
{
    ieee80211_radiotap_fill(&tap->head, flags, rate, sc->sc_ic.ic_curchan);
    tap->tail.antenna = antenna;
}

// Transmit

// A failed transfer gives its slot back at once, with its node, so that output goes on.
void ural_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    ural_softc* sc = static_cast<ural_softc*>(priv);
    usbwifi_txeof(xname(sc), ifp_of(sc), sc->sc_tx_pipeh, status, sc->tx_data, &sc->tx_queued, &sc->tx_timer,
                  dying(sc));
}

// Sends a frame that is all in the slot's buffer behind its descriptor, and frees it whatever happens; the
// slot holds `ni` once the transfer is on its way.
int ural_tx_submit(ural_softc* sc, mbuf* m, ieee80211_node* ni, uint32_t flags, unsigned rate)
{
    usbwifi_slot* data = &sc->tx_data;
    const unsigned len = unsigned(m->pkthdr.len);
    if (len > URAL_TX_BUFSZ - sizeof(ural_tx_desc)) {
        // Larger than the transfer can carry: dropped rather than copied past the buffer.
        m_freem(m);
        return EMSGSIZE;
    }
    m_copydata(m, 0, int(len), data->buf + sizeof(ural_tx_desc));
    m_freem(m);
    ural_setup_tx_desc(sc, reinterpret_cast<ural_tx_desc*>(data->buf), flags, len, rate);

    unsigned xferlen = (sizeof(ural_tx_desc) + len + 1) & ~1u;
    if (xferlen % URAL_USB_PACKET == 0)
        xferlen += 2;
    usbd_setup_xfer(data->xfer, sc, data->buf, xferlen, XFER_FORCE_SHORT, URAL_TX_TIMEOUT, ural_txeof);
    const usbd_status error = usbd_transfer(data->xfer);
    if (error != USBD_IN_PROGRESS && error != USBD_NORMAL_COMPLETION)
        return EIO;
    data->ni = ni;
    sc->tx_queued++;
    return 0;
}

// Encrypts in software when the frame is protected. On failure the frame is freed.
mbuf* ural_protect(ural_softc* sc, ieee80211_node* ni, mbuf* m)
{
    return ieee80211_tx_protect(&sc->sc_ic, ni, m) ? m : nullptr;
}

void ural_tap_tx(ural_softc* sc, mbuf* m, unsigned rate)
{
    if (sc->sc_drvbpf == nullptr)
        return;
    ural_fill_tap(sc, &sc->sc_txtap, 0, uint8_t(rate), sc->tx_ant);
    bpf_ops->bpf_mtap2(sc->sc_drvbpf, &sc->sc_txtap, URAL_RADIOTAP_LEN, m, BPF_TAP_OUT);
}

int ural_send_mgt(ural_softc* sc, mbuf* m, ieee80211_node* ni)
{
    ieee80211com* ic = &sc->sc_ic;
    const unsigned rate = ieee80211_is_chan_5ghz(ic->ic_curchan) ? URAL_MGMT_RATE_5GHZ : URAL_MGMT_RATE_2GHZ;
    if ((m = ural_protect(sc, ni, m)) == nullptr)
        return ENOBUFS;
    auto* wh = m->data_as<ieee80211_frame>();
    uint32_t flags = 0;
    if (!ieee80211_is_multicast(wh->i_addr1)) {
        flags |= RAL_TX_ACK;
        ieee80211_put_le16(wh->i_dur, uint16_t(ural_txtime(URAL_ACK_SIZE, rate, ic->ic_flags) + URAL_SIFS));
        const uint8_t type = wh->i_fc[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_MASK);
        if (type == (IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_PROBE_RESP))
            flags |= RAL_TX_TIMESTAMP;
    }
    ural_tap_tx(sc, m, rate);
    return ural_tx_submit(sc, m, ni, flags, rate);
}

int ural_send_data(ural_softc* sc, mbuf* m, ieee80211_node* ni)
{
    ieee80211com* ic = &sc->sc_ic;
    const unsigned rate = usbwifi_data_rate(ic, ni);
    if ((m = ural_protect(sc, ni, m)) == nullptr)
        return ENOBUFS;
    auto* wh = m->data_as<ieee80211_frame>();
    uint32_t flags = 0;
    if (!ieee80211_is_multicast(wh->i_addr1)) {
        flags |= RAL_TX_ACK | RAL_TX_RETRY_LIMIT;
        const unsigned dur =
            ural_txtime(URAL_ACK_SIZE, ieee80211_ack_rate(ic, rate), ic->ic_flags) + URAL_SIFS;
        ieee80211_put_le16(wh->i_dur, uint16_t(dur));
    }
    ural_tap_tx(sc, m, rate);
    return ural_tx_submit(sc, m, ni, flags, rate);
}

bool ural_tx_full(void* arg) { return static_cast<ural_softc*>(arg)->tx_queued >= 1; }

int ural_tx_send(void* arg, mbuf* m, ieee80211_node* ni, bool data)
{
    ural_softc* sc = static_cast<ural_softc*>(arg);
    return data ? ural_send_data(sc, m, ni) : ural_send_mgt(sc, m, ni);
}

constexpr usbwifi_output ural_output = {.full = ural_tx_full, .send = ural_tx_send, .mgt_errors = true};

void ural_start(ifnet* ifp)
{
    ural_softc* sc = static_cast<ural_softc*>(ifp->if_softc);
    if (!dying(sc))
        usbwifi_start(&sc->sc_ic, ural_output, sc, &sc->tx_timer, URAL_TX_WATCHDOG);
}

// Receive

void ural_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);

void ural_rx_submit(ural_softc* sc) { (void)usbwifi_rx_queue(sc->rx_data, sc, URAL_RX_BUFSZ, ural_rxeof); }

// One frame with its descriptor at the end, handed up; false when it was bad or no fresh buffer was to be
// had.
bool ural_rx_frame(ural_softc* sc, uint32_t count)
{
    usbwifi_slot* data = &sc->rx_data;
    ifnet* ifp = ifp_of(sc);
    if (count < URAL_RX_MIN || count > URAL_RX_BUFSZ)
        return false;
    // The descriptor is the last 16 bytes of the transfer; its length must lie within what came before it.
    const auto* desc = reinterpret_cast<const ural_rx_desc*>(data->buf + count - sizeof(ural_rx_desc));
    const uint32_t flags = desc->flags;
    const unsigned len = (flags >> RAL_RX_LENGTH_SHIFT) & RAL_RX_LENGTH_MASK;
    if ((flags & (RAL_RX_CRC_ERROR | RAL_RX_PHY_ERROR)) || len > count - sizeof(ural_rx_desc) ||
        len < URAL_FCS_LEN)
        return false;
    const uint8_t rate = ural_rx_rate(desc);
    const uint8_t rssi = desc->rssi;
    mbuf* m = usbwifi_rx_swap(*data, nullptr);
    if (m == nullptr)
        return false;
    m->pkthdr.rcvif = ifp->if_index;
    m->pkthdr.len = m->len = int(len);
    m->flags |= MF_FCS;
    if (sc->sc_drvbpf) {
        ural_fill_tap(sc, &sc->sc_rxtap, URAL_RADIOTAP_F_FCS, rate, sc->rx_ant);
        sc->sc_rxtap.tail.dbm_antsignal = rssi;
    }
    usbwifi_rx_input(&sc->sc_ic, m, sc->sc_drvbpf, &sc->sc_rxtap, URAL_RADIOTAP_LEN, rssi);
    return true;
}

void ural_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    ural_softc* sc = static_cast<ural_softc*>(priv);
    uint32_t count;
    const usbwifi_rx done = usbwifi_rx_done(xfer, status, sc->sc_rx_pipeh, dying(sc), &count);
    if (done == usbwifi_rx::stop)
        return;
    if (done == usbwifi_rx::data && !ural_rx_frame(sc, count))
        if_statinc(ifp_of(sc), if_ierrors);
    ural_rx_submit(sc);
}

// Rate control: a statistics read each second, whose counters feed the stack's rate choice for the BSS node.

void ural_amrr_update(usbd_xfer*, void* priv, usbd_status status)
{
    ural_softc* sc = static_cast<ural_softc*>(priv);
    if (!ral_stats_read(xname(sc), dying(sc), status))
        return;
    const auto counter = [sc](unsigned k) { return int(sc->sta[2 * k] | sc->sta[2 * k + 1] << 8); };
    ral_amrr_feed(&sc->sc_ic, &sc->amrr, &sc->amn, &sc->amrr_ch, URAL_AMRR_MS, counter(RAL_STA_TX_OK),
                  counter(RAL_STA_TX_RETRY_ONCE) + counter(RAL_STA_TX_RETRY_MULTI),
                  counter(RAL_STA_TX_RETRY_FAIL));
}

void ural_amrr_timeout(void* arg)
{
    ural_softc* sc = static_cast<ural_softc*>(arg);
    if (!dying(sc) && sc->amrr_xfer != nullptr)
        ral_read_stats(sc->amrr_xfer, sc->sc_udev, sc, RAL_READ_MULTI_MAC, RAL_STA_CSR0, sc->sta,
                       sizeof sc->sta, URAL_TX_TIMEOUT, ural_amrr_update);
}

void ural_amrr_start(ural_softc* sc, ieee80211_node* ni)
{
    uint8_t sta[sizeof sc->sta];
    ural_read_multi(sc, RAL_STA_CSR0, sta, sizeof sta); // clears the counters
    ieee80211_amrr_node_init(&sc->amrr, &sc->amn);
    usbwifi_first_rate(ni, URAL_MAX_START_RATE);
    callout_schedule(&sc->amrr_ch, usbwifi_ticks(URAL_AMRR_MS));
}

// State changes

void ural_next_scan(void* arg)
{
    ural_softc* sc = static_cast<ural_softc*>(arg);
    if (!dying(sc))
        ral_next_scan(&sc->sc_ic);
}

// Hands the chip the beacon it repeats in host-AP and IBSS modes: a lone zero byte, then the beacon behind
// its descriptor, each sent and waited for on the transmit pipe. False when it could not be sent (printed).
bool ural_send_beacon(ural_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ieee80211_beacon_offsets bo = {};
    mbuf_chain m(ieee80211_beacon_alloc(ic, ic->ic_bss, &bo));
    if (!m) {
        printf("%s: could not allocate beacon\n", xname(sc));
        return false;
    }
    const unsigned len = unsigned(m->pkthdr.len);
    const unsigned xferlen = (sizeof(ural_tx_desc) + len + 1) & ~1u;
    usbd_xfer* xfer;
    if (len > MCLBYTES || usbd_create_xfer(sc->sc_tx_pipeh, xferlen, 0, 0, &xfer) != 0) {
        printf("%s: could not send beacon\n", xname(sc));
        return false;
    }
    uint8_t* buf = static_cast<uint8_t*>(usbd_get_buffer(xfer));
    buf[0] = 0;
    usbd_setup_xfer(xfer, sc, buf, 1, XFER_SYNCHRONOUS, URAL_TX_TIMEOUT, nullptr);
    bool sent = usbd_sync_transfer(xfer) == USBD_NORMAL_COMPLETION;
    if (sent) {
        const unsigned rate =
            ieee80211_is_chan_5ghz(ic->ic_bss->ni_chan) ? URAL_MGMT_RATE_5GHZ : URAL_MGMT_RATE_2GHZ;
        m_copydata(m, 0, int(len), buf + sizeof(ural_tx_desc));
        ural_setup_tx_desc(sc, reinterpret_cast<ural_tx_desc*>(buf), RAL_TX_IFS_NEWBACKOFF | RAL_TX_TIMESTAMP,
                           len, rate);
        usbd_setup_xfer(xfer, sc, buf, xferlen, XFER_SYNCHRONOUS, URAL_TX_TIMEOUT, nullptr);
        sent = usbd_sync_transfer(xfer) == USBD_NORMAL_COMPLETION;
    }
    usbd_destroy_xfer(xfer);
    if (!sent)
        printf("%s: could not send beacon\n", xname(sc));
    return sent;
}

// False when the beacon could not be handed over: the state change then stops there.
bool ural_enter_run(ural_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ieee80211_node* ni = ic->ic_bss;
    if (ic->ic_opmode != IEEE80211_M_MONITOR) {
        const bool b_mode = ic->ic_curmode == IEEE80211_MODE_11B;
        ural_write(sc, RAL_MAC_CSR10, (ic->ic_flags & IEEE80211_F_SHSLOT) ? RAL_SLOT_SHORT : RAL_SLOT_LONG);
        ural_write(sc, RAL_MAC_CSR11, b_mode ? RAL_SIFS_11B : RAL_SIFS_OTHER);
        ural_write(sc, RAL_MAC_CSR12, b_mode ? RAL_EIFS_11B : RAL_EIFS_OTHER);
        uint16_t tmp = ural_read(sc, RAL_TXRX_CSR10) & uint16_t(~RAL_SHORT_PREAMBLE);
        if (ic->ic_flags & IEEE80211_F_SHPREAMBLE)
            tmp |= RAL_SHORT_PREAMBLE;
        ural_write(sc, RAL_TXRX_CSR10, tmp);
        ural_write(sc, RAL_TXRX_CSR11,
                   b_mode                                ? RAL_BASIC_RATES_11B
                   : ieee80211_is_chan_5ghz(ni->ni_chan) ? RAL_BASIC_RATES_11A
                                                         : RAL_BASIC_RATES_11G);
        for (unsigned k = 0; k < 3; k++)
            ural_write(sc, uint16_t(RAL_MAC_CSR5 + 2 * k),
                       uint16_t(ni->ni_bssid[2 * k] | ni->ni_bssid[2 * k + 1] << 8));
        if ((ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS) &&
            !ural_send_beacon(sc))
            return false;
    }
    ural_write(sc, RAL_MAC_CSR20, RAL_LED_BLINK);
    if (ic->ic_opmode != IEEE80211_M_MONITOR) {
        ural_write(sc, RAL_TXRX_CSR19, RAL_TSF_OFF);
        ural_write(sc, RAL_TXRX_CSR18, uint16_t(ni->ni_intval * URAL_TU_TO_BEACON));
        ural_write(sc, RAL_TXRX_CSR20,
                   ic->ic_opmode == IEEE80211_M_IBSS ? RAL_TSF_PARAMS_IBSS : RAL_TSF_PARAMS_OTHER);
        ural_write(sc, RAL_TXRX_CSR19, ic->ic_opmode == IEEE80211_M_STA ? RAL_TSF_STA : RAL_TSF_BEACONING);
    }
    if (ic->ic_opmode == IEEE80211_M_STA && ic->ic_fixed_rate == -1)
        ural_amrr_start(sc, ni);
    return true;
}

void ural_task(void* arg)
{
    ural_softc* sc = static_cast<ural_softc*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    if (dying(sc))
        return;
    const ieee80211_state state = sc->next_state;
    switch (state) {
    case IEEE80211_S_INIT:
        if (ic->ic_state == IEEE80211_S_RUN) {
            ural_write(sc, RAL_TXRX_CSR19, RAL_TSF_OFF);
            ural_write(sc, RAL_MAC_CSR20, RAL_LED_OFF);
        }
        break;
    case IEEE80211_S_SCAN:
        ural_set_chan(sc, ic->ic_curchan);
        callout_schedule(&sc->scan_ch, usbwifi_ticks(URAL_SCAN_MS));
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        ural_set_chan(sc, ic->ic_curchan);
        break;
    case IEEE80211_S_RUN:
        ural_set_chan(sc, ic->ic_curchan);
        if (!ural_enter_run(sc))
            return;
        break;
    }
    spl_guard net(IPL_NET);
    // Unplugged meanwhile: the stop's change to INIT, handed to the stack at once, is the last word.
    if (!dying(sc))
        (void)sc->saved_newstate(ic, state, -1);
}

int ural_newstate(ieee80211com* ic, ieee80211_state nstate, int)
{
    ural_softc* sc = ural_of(ic);
    usb_rem_task(sc->sc_udev, &sc->sc_task);
    callout_stop(&sc->scan_ch);
    callout_stop(&sc->amrr_ch);
    if (dying(sc) && nstate == IEEE80211_S_INIT) {
        // The task runs nothing for an adapter that is going, and the detach takes a queued run off, but its
        // stop still takes the stack to INIT, so that a joined station leaves (and those listening to the
        // stack hear of it). The adapter is told nothing.
        spl_guard net(IPL_NET);
        return sc->saved_newstate(ic, nstate, -1);
    }
    sc->next_state = nstate;
    usb_add_task(sc->sc_udev, &sc->sc_task, USB_TASKQ_DRIVER);
    return 0;
}

// Init and stop

void ural_set_txantenna(ural_softc* sc, unsigned antenna)
{
    uint8_t tmp = ural_bbp_read(sc, RAL_BBP_TX) & uint8_t(~RAL_BBP_ANTMASK);
    tmp |= antenna == 1 ? RAL_BBP_ANTA : antenna == 2 ? RAL_BBP_ANTB : RAL_BBP_DIVERSITY;
    // These radios need the I/Q flipped.
    if (sc->rf_rev == RAL_RF_2525E || sc->rf_rev == RAL_RF_2526 || sc->rf_rev == RAL_RF_5222)
        tmp |= RAL_BBP_FLIPIQ;
    ural_bbp_write(sc, RAL_BBP_TX, tmp);
    for (uint16_t reg : {RAL_PHY_CSR5, RAL_PHY_CSR6}) {
        const uint16_t old = ural_read(sc, reg) & uint16_t(~RAL_ANTENNA_BITS);
        ural_write(sc, reg, uint16_t(old | (tmp & RAL_ANTENNA_BITS)));
    }
}

void ural_set_rxantenna(ural_softc* sc, unsigned antenna)
{
    uint8_t tmp = ural_bbp_read(sc, RAL_BBP_RX) & uint8_t(~RAL_BBP_ANTMASK);
    tmp |= antenna == 1 ? RAL_BBP_ANTA : antenna == 2 ? RAL_BBP_ANTB : RAL_BBP_DIVERSITY;
    if (sc->rf_rev == RAL_RF_2525E || sc->rf_rev == RAL_RF_2526)
        tmp &= uint8_t(~RAL_BBP_FLIPIQ);
    ural_bbp_write(sc, RAL_BBP_RX, tmp);
}

void ural_set_macaddr(ural_softc* sc, const uint8_t* addr)
{
    for (unsigned k = 0; k < 3; k++)
        ural_write(sc, uint16_t(RAL_MAC_CSR2 + 2 * k), uint16_t(addr[2 * k] | addr[2 * k + 1] << 8));
}

uint16_t ural_rx_filter(ural_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    uint16_t filter = ic->ic_opmode == IEEE80211_M_MONITOR  ? RAL_RX_FILTER_MONITOR
                      : ic->ic_opmode == IEEE80211_M_HOSTAP ? RAL_RX_FILTER_HOSTAP
                                                            : RAL_RX_FILTER_DEFAULT;
    if (ic->ic_opmode != IEEE80211_M_MONITOR && !(ifp_of(sc)->if_flags & IFF_PROMISC))
        filter |= RAL_DROP_NOT_TO_ME;
    return filter;
}

int ural_wait_awake(ural_softc* sc)
{
    for (int n = 0; n < URAL_WAKE_POLLS; n++) {
        if ((ural_read(sc, RAL_MAC_CSR17) & RAL_AWAKE_BITS) == RAL_AWAKE_BITS)
            return 0;
        delay(URAL_POLL_US);
    }
    printf("%s: timeout waiting for BBP/RF to wakeup\n", xname(sc));
    return EIO;
}

int ural_wait_bbp(ural_softc* sc)
{
    for (int n = 0; n < URAL_WAKE_POLLS; n++) {
        if (ural_bbp_read(sc, RAL_BBP_VERSION) != 0)
            return 0;
        delay(URAL_POLL_US);
    }
    printf("%s: timeout waiting for BBP\n", xname(sc));
    return EIO;
}

int ural_open_pipes(ural_softc* sc)
{
    int error = usbd_create_xfer(usbd_get_pipe0(sc->sc_udev), sizeof sc->sta, 0, 0, &sc->amrr_xfer);
    if (error) {
        printf("%s: could not allocate AMRR xfer\n", xname(sc));
        return error;
    }
    return usbwifi_open_bulk(sc->sc_iface, uint8_t(sc->sc_tx_no), uint8_t(sc->sc_rx_no), &sc->sc_tx_pipeh,
                             &sc->sc_rx_pipeh, xname(sc));
}

int ural_alloc_tx_list(ural_softc* sc)
{
    sc->tx_queued = 0;
    if (usbwifi_slot_open(sc->tx_data, sc->sc_tx_pipeh, URAL_TX_BUFSZ, XFER_FORCE_SHORT, xname(sc),
                          "tx xfer")) {
        printf("%s: could not allocate Tx list\n", xname(sc));
        return ENOMEM;
    }
    return 0;
}

int ural_alloc_rx_list(ural_softc* sc)
{
    if (const int error = usbwifi_rx_slot_open(sc->rx_data, sc->sc_rx_pipeh, URAL_RX_BUFSZ, xname(sc))) {
        printf("%s: could not allocate Rx list\n", xname(sc));
        return error;
    }
    return 0;
}

int ural_init_chip(ural_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    TRY(ural_set_testmode(sc));
    ural_write(sc, RAL_TXRX_CSR0, RAL_CSR0_INIT);
    ural_stop(ifp, 0);

    for (const ural_reg_pair& pair : ural_def_mac)
        ural_write(sc, pair.reg, pair.val);
    TRY(ural_wait_awake(sc));
    ural_write(sc, RAL_MAC_CSR1, RAL_HOST_READY);
    ural_write(sc, RAL_TXRX_CSR11, RAL_BASIC_RATES_11G);
    TRY(ural_wait_bbp(sc));

    for (const ural_bbp_pair& pair : ural_def_bbp)
        ural_bbp_write(sc, pair.reg, pair.val);
    ic->ic_curchan = ic->ic_ibss_chan;
    ural_set_chan(sc, ic->ic_curchan);
    uint8_t sta[sizeof sc->sta];
    ural_read_multi(sc, RAL_STA_CSR0, sta, sizeof sta);

    ural_set_txantenna(sc, sc->tx_ant);
    ural_set_rxantenna(sc, sc->rx_ant);

    memcpy(ic->ic_myaddr, CLLADDR(ifp->if_sadl), WLAN_ADDR_LEN);
    ural_set_macaddr(sc, ic->ic_myaddr);

    for (unsigned k = 0; k < RAL_KEY_COUNT; k++)
        ural_write_multi(sc, uint16_t(RAL_SEC_CSR0 + k * RAL_KEY_SIZE), ic_nw_keys(ic)[k].wk_key,
                         RAL_KEY_SIZE);

    TRY(ural_open_pipes(sc));
    TRY(ural_alloc_tx_list(sc));
    TRY(ural_alloc_rx_list(sc));
    ural_rx_submit(sc);

    ural_write(sc, RAL_TXRX_CSR2, ural_rx_filter(sc));
    return 0;
}

int ural_init(ifnet* ifp)
{
    ural_softc* sc = static_cast<ural_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (dying(sc))
        return EIO;
    if (const int error = ural_init_chip(sc)) {
        ural_stop(ifp, 1);
        return error;
    }
    usbwifi_running(ic, true);
    return 0;
}

void ural_stop(ifnet* ifp, int)
{
    ural_softc* sc = static_cast<ural_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    // A state change the task is carrying out sends the beacon on the transmit pipe, which this stop
    // closes: it ends first. The callouts that would queue another are stopped before the wait.
    callout_stop(&sc->scan_ch);
    callout_stop(&sc->amrr_ch);
    usbwifi_task_halt(sc->sc_udev, &sc->sc_task);
    ieee80211_new_state(ic, IEEE80211_S_INIT, -1);
    usbwifi_stopped(ifp, &sc->tx_timer);

    if (!dying(sc)) {
        ural_write(sc, RAL_TXRX_CSR2, RAL_DISABLE_RX);
        ural_write(sc, RAL_MAC_CSR1, RAL_RESET_ASIC | RAL_RESET_BBP);
        ural_write(sc, RAL_MAC_CSR1, 0);
    }
    usbwifi_abort(sc->sc_udev, &sc->amrr_xfer, sc->sc_rx_pipeh, sc->sc_tx_pipeh);
    usbwifi_slot_close(sc->rx_data);
    {
        spl_guard net(IPL_NET);
        usbwifi_slot_close(sc->tx_data);
        sc->tx_queued = 0;
    }
    usbwifi_close_pipe(&sc->sc_rx_pipeh);
    usbwifi_close_pipe(&sc->sc_tx_pipeh);
}

// Interface entries

int ural_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    ural_softc* sc = static_cast<ural_softc*>(ifp->if_softc);
    if (dying(sc))
        return EIO;
    spl_guard net(IPL_NET);
    return usbwifi_ioctl(&sc->sc_ic, command, data, [](ifnet* ifp) {
        ural_softc* sc = static_cast<ural_softc*>(ifp->if_softc);
        ural_write(sc, RAL_TXRX_CSR2, ural_rx_filter(sc));
    });
}

int ural_media_change(ifnet* ifp) { return usbwifi_media_change(ifp, ural_init); }

void ural_watchdog(ifnet* ifp)
{
    ural_softc* sc = static_cast<ural_softc*>(ifp->if_softc);
    ral_watchdog(ifp, &sc->sc_ic, sc->sc_dev, &sc->tx_timer);
}

// Attach and detach

void ural_read_eeprom(ural_softc* sc)
{
    uint8_t word[2] = {};
    ural_eeprom_read(sc, RAL_EEPROM_CONFIG0, word, sizeof word);
    const unsigned val = unsigned(word[0] | word[1] << 8);
    sc->rf_rev = uint8_t((val >> RAL_EEPROM_RF_SHIFT) & RAL_EEPROM_RF_MASK);
    sc->rx_ant = uint8_t((val >> RAL_EEPROM_RXANT_SHIFT) & RAL_EEPROM_ANT_MASK);
    sc->tx_ant = uint8_t((val >> RAL_EEPROM_TXANT_SHIFT) & RAL_EEPROM_ANT_MASK);
    ural_eeprom_read(sc, RAL_EEPROM_ADDRESS, sc->sc_ic.ic_myaddr, WLAN_ADDR_LEN);
    ural_eeprom_read(sc, RAL_EEPROM_TXPOWER, sc->txpow, sizeof sc->txpow);
}

void ural_setup_channels(ural_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    if (sc->rf_rev == RAL_RF_5222) {
        ic->ic_sup_rates[IEEE80211_MODE_11A] = ieee80211_std_rateset_11a;
        ral_add_5ghz(ic, 36, 64);
        ral_add_5ghz(ic, 100, 140);
        ral_add_5ghz(ic, 149, 161);
    }
    ral_setup_2ghz(ic, USBWIFI_CHAN_2GHZ);
}

void ural_attach(device_t, device_t self, void* aux)
{
    ural_softc* sc = device_private<ural_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;

    usbd_attach_banner(self, sc->sc_udev);

    if (!usbwifi_set_iface(self, sc->sc_udev, URAL_CONFIG_NO, URAL_IFACE_INDEX, &sc->sc_iface))
        return;
    if (!ral_bulk_endpoints(self, sc->sc_iface, "", &sc->sc_rx_no, &sc->sc_tx_no))
        return;

    usbwifi_work_init(work_of(sc), sc, ural_task, ural_next_scan, ural_amrr_timeout);
    sc->amrr.amrr_min_success_threshold = URAL_AMRR_MIN_SUCCESS;
    sc->amrr.amrr_max_success_threshold = URAL_AMRR_MAX_SUCCESS;

    sc->asic_rev = ural_read(sc, RAL_MAC_CSR0);
    ural_read_eeprom(sc);
    aprint_normal_dev(self, "MAC/BBP RT2570 (rev 0x%02x), RF %s\n", sc->asic_rev, ural_get_rf(sc->rf_rev));

    usbwifi_ifnet_init(ifp, self, sc,
                       {.init = ural_init,
                        .stop = ural_stop,
                        .ioctl = ural_ioctl,
                        .start = ural_start,
                        .watchdog = ural_watchdog,
                        .send_queue = URAL_SEND_QUEUE});

    usbwifi_ic_init(ic, ifp, 0, RAL_USB_CAPS);
    ural_setup_channels(sc);

    if_attach(ifp);
    ieee80211_ifattach(ic);
    ic->ic_reset = ural_reset;
    sc->saved_newstate = ic->ic_newstate;
    ic->ic_newstate = ural_newstate;
    ieee80211_media_init(ic, ural_media_change, ieee80211_media_status);

    usbwifi_tap_attach(ifp, URAL_RADIOTAP_ATTACH, &sc->sc_drvbpf, &sc->sc_rxtap.head,
                       URAL_RX_RADIOTAP_PRESENT, &sc->sc_txtap.head, URAL_TX_RADIOTAP_PRESENT);

    aprint_normal_dev(self, "802.11 address %s\n", ether_sprintf(ic->ic_myaddr));
    sc->attached = true;
    usbwifi_attached(self, sc->sc_udev);
}

int ural_detach(device_t self, int)
{
    ural_softc* sc = device_private<ural_softc>(self);
    if (!sc->attached)
        return 0;
    atomic_store_relaxed(&sc->dying, true);
    usbwifi_detach(self, sc->sc_udev, &sc->sc_ic, work_of(sc), nullptr);
    sc->attached = false;
    return 0;
}

int ural_activate(device_t self, int action)
{
    ural_softc* sc = device_private<ural_softc>(self);
    return usbwifi_activate(action, ifp_of(sc), sc->attached, &sc->dying);
}

} // namespace

constexpr auto ural_match = usbwifi_match<ural_devs>;

constinit cfattach ural_ca =
    usbwifi_cfattach<ural_softc>("ural", ural_match, ural_attach, ural_detach, ural_activate);

// The driver has nothing to do when its module starts or stops.
constexpr auto if_ural_modcmd = module_library_command;
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, if_ural, "wlan", if_ural_modcmd);
