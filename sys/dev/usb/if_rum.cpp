// rum: Ralink RT2573 USB wireless adapters. One bulk-out pipe with eight transmit slots, one bulk-in pipe
// whose transfers each carry a descriptor and then one frame. State changes, channel setting and the chip's
// timers run on the driver task, since register access sleeps; the callouts only queue work or start an
// asynchronous statistics read.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_rumvar.h"
#include "dev/usb/ral_usb.h"
#include "kern/alloc/kmem.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"

namespace {

constexpr int RUM_CONFIG_NO = 1;
constexpr int RUM_IFACE_INDEX = 0;
constexpr unsigned RUM_RX_MIN = 40; // a descriptor and the shortest frame worth reading
constexpr unsigned RUM_FCS_LEN = 4;
constexpr unsigned RUM_ACK_SIZE = 14; // with its check sequence
constexpr unsigned RUM_USB_PACKET = 64;
constexpr uint32_t RUM_TX_TIMEOUT = 5000; // ms
constexpr int RUM_TX_WATCHDOG = 5;        // seconds
constexpr unsigned RUM_TX_BUSY = 6;       // slots in flight above which output waits
constexpr int RUM_SEND_QUEUE = 256;
constexpr int RUM_SCAN_MS = 200;
constexpr int RUM_AMRR_MS = 1000;
constexpr unsigned RUM_AMRR_MIN_SUCCESS = 1, RUM_AMRR_MAX_SUCCESS = 10;
constexpr int RUM_SETTLE_POLLS = 1000;
constexpr unsigned RUM_POLL_MS = 1;
constexpr uint8_t RUM_MAX_START_RATE = 72; // 36 Mb/s
constexpr uint8_t RUM_RATE_5GHZ = 12, RUM_RATE_2GHZ = 2;
constexpr int RUM_PHY_OFDM = 2; // the stack numbers PHY types DS, FH, OFDM

constexpr usb_devno rum_devs[] = {
    {0x07b8, 0xb21b}, {0x07b8, 0xb21c}, {0x07b8, 0xb21d}, {0x07b8, 0xb21e}, {0x07b8, 0xb21f},
    {0x18c5, 0x0002}, {0x0b05, 0x1723}, {0x0b05, 0x1724}, {0x050d, 0x705a}, {0x050d, 0x905b},
    {0x050d, 0x905c}, {0x13b1, 0x0028}, {0x13b1, 0x0020}, {0x13b1, 0x0023}, {0x14b2, 0x3c22},
    {0x14b2, 0x3c24}, {0x07aa, 0x002d}, {0x07aa, 0x002e}, {0x1371, 0x9032}, {0x1371, 0x9022},
    {0x07d1, 0x3c03}, {0x07d1, 0x3c04}, {0x07d1, 0x3c07}, {0x07d1, 0x3c06}, {0x7392, 0x7318},
    {0x7392, 0x7618}, {0x1044, 0x8008}, {0x1044, 0x800a}, {0x1690, 0x0722}, {0x1631, 0xc019},
    {0x06f8, 0xe010}, {0x06f8, 0xe020}, {0x1472, 0x0009}, {0x0411, 0x00d9}, {0x0411, 0x00d8},
    {0x0411, 0x00f4}, {0x0411, 0x0137}, {0x0db0, 0x6874}, {0x0db0, 0x6877}, {0x0db0, 0xa861},
    {0x0db0, 0xa874}, {0x0eb0, 0x9021}, {0x2019, 0xab01}, {0x2019, 0xab50}, {0x2019, 0xed02},
    {0x18e8, 0x6196}, {0x18e8, 0x6229}, {0x18e8, 0x6238}, {0x148f, 0x2573}, {0x148f, 0x2671},
    {0x0df6, 0x9712}, {0x0df6, 0x90ac}, {0x15a9, 0x0004}, {0x0769, 0x31f3}, {0x0812, 0x3101},
    {0x0586, 0x3415},
};
static_assert(sizeof rum_devs / sizeof rum_devs[0] == 56);

const char* xname(rum_adapter* sc) { return device_xname(sc->sc_dev); }
ifnet* ifp_of(rum_adapter* sc) { return &sc->sc_ec.ec_if; }
bool dying(const rum_adapter* sc) { return atomic_load_relaxed(&sc->dying); }
usbwifi_work work_of(rum_adapter* sc) { return {&sc->sc_task, &sc->scan_ch, &sc->amrr_ch}; }

void rum_start(ifnet* ifp);
int rum_init(ifnet* ifp);
void rum_stop(ifnet* ifp, int disable);

uint8_t rum_rx_rate(const rum_rx_desc* desc)
{
    return desc->flags & RT2573_RX_OFDM ? ieee80211_ofdm_plcp_rate(desc->rate)
                                        : ieee80211_cck_plcp_rate(desc->rate);
}

void rum_fill_tap(rum_adapter* sc, rum_radiotap* tap, uint8_t flags, uint8_t rate, uint8_t antenna)
{
    ieee80211_radiotap_fill(&tap->head, flags, rate, sc->sc_ic.ic_curchan);
    tap->tail.antenna = antenna;
}

// Transmit

// A failed transfer gives its slot back too, so that eight failures in a row do not stop output.
void rum_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    rum_tx_slot* data = static_cast<rum_tx_slot*>(priv);
    rum_adapter* sc = data->sc;
    usbwifi_txeof(xname(sc), ifp_of(sc), sc->sc_tx_pipeh, status, *data, &sc->tx_pending, &sc->tx_timeout_s,
                  dying(sc));
}

// Sends what lies in the slot's buffer behind its descriptor; the slot holds `ni` while the transfer runs.
usbd_status rum_submit(rum_adapter* sc, rum_tx_slot* data, ieee80211_node* ni, unsigned xferlen)
{
    data->ni = ni;
    usbd_setup_xfer(data->xfer, data, data->buf, xferlen, XFER_FORCE_SHORT, RUM_TX_TIMEOUT, rum_txeof);
    const usbd_status status = usbd_transfer(data->xfer);
    if (status != USBD_IN_PROGRESS && status != USBD_NORMAL_COMPLETION) {
        data->ni = nullptr;
        return status;
    }
    sc->tx_pending++;
    sc->tx_next = (sc->tx_next + 1) % RUM_TX_LIST_COUNT;
    return USBD_NORMAL_COMPLETION;
}

uint16_t rum_duration(unsigned d) { return uint16_t(d); }

// An RTS or CTS-to-self before a data frame; 0 or the error with the data frame freed.
int rum_send_protection(rum_adapter* sc, mbuf* m, ieee80211_node* ni, int prot, unsigned rate)
{
    ieee80211com* ic = &sc->sc_ic;
    const auto* wh = m->data_as<ieee80211_frame>();
    const unsigned pr = ieee80211_is_chan_5ghz(ic->ic_curchan) ? RUM_RATE_5GHZ : RUM_RATE_2GHZ;
    const unsigned len = unsigned(m->pkthdr.len);
    const unsigned d = rum_txtime(len + RUM_FCS_LEN, rate, ic->ic_flags) +
                       rum_txtime(RUM_ACK_SIZE, rum_ack_rate(ic, rate), ic->ic_flags);
    mbuf* mprot;
    uint32_t flags;
    if (prot == IEEE80211_PROT_RTSCTS) {
        const unsigned dur =
            d + 3 * unsigned(sc->sifs_us) + rum_txtime(RUM_ACK_SIZE, rum_ack_rate(ic, pr), ic->ic_flags);
        mprot = ieee80211_get_rts(ic, wh, rum_duration(dur));
        flags = RT2573_TX_PROTECTION | RT2573_TX_NEED_ACK;
    } else {
        mprot = ieee80211_get_cts_to_self(ic, rum_duration(d + 2 * unsigned(sc->sifs_us)));
        flags = RT2573_TX_PROTECTION;
    }
    if (mprot == nullptr) {
        aprint_error_dev(sc->sc_dev, "couldn't allocate protection frame\n");
        m_freem(m);
        return ENOBUFS;
    }
    rum_tx_slot* data = &sc->tx_data[sc->tx_next];
    const unsigned plen = unsigned(mprot->pkthdr.len);
    memset(data->buf, 0, sizeof(rum_tx_desc));
    m_copydata(mprot, 0, int(plen), data->buf + sizeof(rum_tx_desc));
    rum_setup_tx_desc(sc, reinterpret_cast<rum_tx_desc*>(data->buf), flags, 0, plen, pr);
    m_freem(mprot);
    const usbd_status status = rum_submit(sc, data, ieee80211_ref_node(ni), sizeof(rum_tx_desc) + plen);
    if (status != USBD_NORMAL_COMPLETION) {
        ieee80211_free_node(ni); // the reference taken for the slot
        m_freem(m);
        return EIO;
    }
    return 0;
}

// Sends one frame, which it frees whatever happens. On failure the caller still holds `ni`.
int rum_tx_data(rum_adapter* sc, mbuf* m, ieee80211_node* ni)
{
    ieee80211com* ic = &sc->sc_ic;
    if (!ieee80211_tx_protect(ic, ni, m))
        return ENOBUFS;
    auto* wh = m->data_as<ieee80211_frame>();

    const bool unicast = !ieee80211_is_multicast(wh->i_addr1);
    const uint8_t type = wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK;
    unsigned rate;
    if (!unicast || type != IEEE80211_FC0_TYPE_DATA) {
        rate = ni->ni_rates.rs_nrates ? ni->ni_rates.rs_rates[0] : 2;
    } else {
        rate = usbwifi_data_rate(ic, ni);
    }
    rate &= IEEE80211_RATE_VAL;
    if (rate == 0)
        rate = 2;

    const unsigned len = unsigned(m->pkthdr.len);
    if (len > RUM_TX_BUFSZ - sizeof(rum_tx_desc)) {
        // Larger than the transfer can carry: dropped rather than copied past the buffer.
        m_freem(m);
        return EMSGSIZE;
    }

    int prot = IEEE80211_PROT_NONE;
    if (unicast) {
        if (len + RUM_FCS_LEN > ic->ic_rtsthreshold)
            prot = IEEE80211_PROT_RTSCTS;
        else if ((ic->ic_flags & IEEE80211_F_USEPROT) && ieee80211_rate_is_ofdm(rate))
            prot = ic->ic_protmode;
    }
    uint32_t flags = 0;
    if (prot == IEEE80211_PROT_RTSCTS || prot == IEEE80211_PROT_CTSONLY) {
        TRY(rum_send_protection(sc, m, ni, prot, rate));
        flags = RT2573_TX_AFTER_PROTECTION;
    }

    rum_tx_slot* data = &sc->tx_data[sc->tx_next];
    if (unicast) {
        flags |= RT2573_TX_NEED_ACK;
        const unsigned dur =
            rum_txtime(RUM_ACK_SIZE, rum_ack_rate(ic, rate), ic->ic_flags) + unsigned(sc->sifs_us);
        ieee80211_put_le16(wh->i_dur, rum_duration(dur));
        if ((wh->i_fc[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_MASK)) ==
            (IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_PROBE_RESP))
            flags |= RT2573_TX_TIMESTAMP;
    }
    if (sc->sc_drvbpf) {
        rum_fill_tap(sc, &sc->sc_txtap, 0, uint8_t(rate), sc->tx_antenna);
        bpf_ops->bpf_mtap2(sc->sc_drvbpf, &sc->sc_txtap, RUM_RADIOTAP_LEN, m, BPF_TAP_OUT);
    }
    memset(data->buf, 0, sizeof(rum_tx_desc));
    m_copydata(m, 0, int(len), data->buf + sizeof(rum_tx_desc));
    rum_setup_tx_desc(sc, reinterpret_cast<rum_tx_desc*>(data->buf), flags, 0, len, rate);
    m_freem(m);

    // Whole words, and never a whole number of packets, which the chip would wait on.
    unsigned xferlen = (sizeof(rum_tx_desc) + len + 3) & ~3u;
    if (xferlen % RUM_USB_PACKET == 0)
        xferlen += 4;
    const usbd_status status = rum_submit(sc, data, ni, xferlen);
    return status == USBD_NORMAL_COMPLETION ? 0 : EIO;
}

bool rum_tx_full(void* arg) { return static_cast<rum_adapter*>(arg)->tx_pending > RUM_TX_BUSY; }

int rum_tx_send(void* arg, mbuf* m, ieee80211_node* ni, bool)
{
    return rum_tx_data(static_cast<rum_adapter*>(arg), m, ni);
}

constexpr usbwifi_output rum_output = {.full = rum_tx_full, .send = rum_tx_send, .mgt_errors = false};

void rum_start(ifnet* ifp)
{
    rum_adapter* sc = static_cast<rum_adapter*>(ifp->if_softc);
    if (!dying(sc))
        usbwifi_start(&sc->sc_ic, rum_output, sc, &sc->tx_timeout_s, RUM_TX_WATCHDOG);
}

// Receive

void rum_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);

void rum_rx_submit(rum_adapter* sc)
{
    if (usbwifi_rx_queue(sc->rx_data, &sc->rx_data, RUM_RX_BUFSZ, rum_rxeof) != USBD_NORMAL_COMPLETION)
        printf("%s: could not queue Rx transfer\n", xname(sc));
}

// One frame behind its descriptor, handed up; false when it was bad or no fresh buffer was to be had.
bool rum_rx_frame(rum_adapter* sc, rum_rx_slot* data, uint32_t count)
{
    ifnet* ifp = ifp_of(sc);
    if (count < RUM_RX_MIN || count > RUM_RX_BUFSZ)
        return false;
    const auto* desc = reinterpret_cast<const rum_rx_desc*>(data->buf);
    const uint32_t flags = desc->flags;
    const unsigned len = (flags >> RT2573_RX_LENGTH_SHIFT) & RT2573_RX_LENGTH_MASK;
    // The length the chip claims must lie within what arrived behind the descriptor.
    if ((flags & RT2573_RX_CRC_ERROR) || len > count - sizeof(rum_rx_desc) || len < RUM_ACK_SIZE)
        return false;
    const uint8_t rate = rum_rx_rate(desc);
    const uint8_t rssi = desc->rssi;
    mbuf* m = usbwifi_rx_swap(*data, xname(sc));
    if (m == nullptr)
        return false;
    m->pkthdr.rcvif = ifp->if_index;
    m->data += sizeof(rum_rx_desc);
    m->pkthdr.len = m->len = int(len);
    m->flags |= MF_FCS;
    if (sc->sc_drvbpf) {
        rum_fill_tap(sc, &sc->sc_rxtap, RUM_RADIOTAP_F_FCS, rate, sc->rx_antenna);
        sc->sc_rxtap.tail.dbm_antsignal = rssi;
    }
    usbwifi_rx_input(&sc->sc_ic, m, sc->sc_drvbpf, &sc->sc_rxtap, RUM_RADIOTAP_LEN, rssi);
    return true;
}

void rum_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    rum_rx_slot* data = static_cast<rum_rx_slot*>(priv);
    rum_adapter* sc = data->sc;
    uint32_t count;
    const usbwifi_rx done = usbwifi_rx_done(xfer, status, sc->sc_rx_pipeh, dying(sc), &count);
    if (done == usbwifi_rx::stop)
        return;
    if (done == usbwifi_rx::data && !rum_rx_frame(sc, data, count))
        if_statinc(ifp_of(sc), if_ierrors);
    rum_rx_submit(sc);
}

// Rate control: a statistics read each second, whose counters AMRR takes.

uint32_t stat_word(const rum_adapter* sc, unsigned k)
{
    const uint8_t* p = sc->stat_words + 4 * k;
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

void rum_amrr_update(usbd_xfer*, void* priv, usbd_status status)
{
    rum_adapter* sc = static_cast<rum_adapter*>(priv);
    if (!ral_stats_read(xname(sc), dying(sc), status))
        return;
    const uint32_t ok = stat_word(sc, RT2573_STA_TX_OK), retry = stat_word(sc, RT2573_STA_TX_RETRY);
    const auto low = [](uint32_t w) { return int(w & 0xffff); };
    const auto high = [](uint32_t w) { return int(w >> 16); };
    ral_amrr_feed(&sc->sc_ic, &sc->amrr, &sc->amn, &sc->amrr_ch, RUM_AMRR_MS, low(ok), high(ok) + low(retry),
                  high(retry));
}

void rum_amrr_timeout(void* arg)
{
    rum_adapter* sc = static_cast<rum_adapter*>(arg);
    if (!dying(sc) && sc->amrr_xfer != nullptr)
        ral_read_stats(sc->amrr_xfer, sc->sc_udev, sc, RT2573_READ_MULTI_MAC, RT2573_STA_CSR0, sc->stat_words,
                       sizeof sc->stat_words, RUM_TX_TIMEOUT, rum_amrr_update);
}

void rum_amrr_start(rum_adapter* sc, ieee80211_node* ni)
{
    uint8_t discard[sizeof sc->stat_words];
    rum_read_multi(sc, RT2573_STA_CSR0, discard, sizeof discard); // clears the counters
    ieee80211_amrr_node_init(&sc->amrr, &sc->amn);
    usbwifi_first_rate(ni, RUM_MAX_START_RATE);
    callout_schedule(&sc->amrr_ch, usbwifi_ticks(RUM_AMRR_MS));
}

// State changes

void rum_next_scan(void* arg)
{
    rum_adapter* sc = static_cast<rum_adapter*>(arg);
    if (!dying(sc))
        ral_next_scan(&sc->sc_ic);
}

// Hands the chip the beacon it repeats in host-AP and IBSS modes.
void rum_prepare_beacon(rum_adapter* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    mbuf* m = ieee80211_beacon_alloc(ic, ic->ic_bss, &sc->sc_bo);
    if (m == nullptr) {
        aprint_error_dev(sc->sc_dev, "could not allocate beacon frame\n");
        return;
    }
    const unsigned len = unsigned(m->pkthdr.len);
    const unsigned rate = ieee80211_is_chan_5ghz(ic->ic_curchan) ? RUM_RATE_5GHZ : RUM_RATE_2GHZ;
    rum_tx_desc desc = {};
    rum_setup_tx_desc(sc, &desc, RT2573_TX_TIMESTAMP, RT2573_TX_HWSEQ, len, rate);
    kmem_array<uint8_t> frame(len);
    m_copydata(m, 0, int(len), frame.data());
    m_freem(m);
    rum_write_multi(sc, RT2573_HW_BEACON_BASE0, &desc, sizeof desc);
    rum_write_multi(sc, uint16_t(RT2573_HW_BEACON_BASE0 + sizeof desc), frame.data(), len);
}

void rum_enter_run(rum_adapter* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ieee80211_node* ni = ic->ic_bss;
    if (ic->ic_opmode != IEEE80211_M_MONITOR) {
        uint32_t slot = rum_read(sc, RT2573_MAC_CSR9) & ~RT2573_SLOT_MASK;
        slot |= (ic->ic_flags & IEEE80211_F_SHSLOT) ? 9 : 20;
        rum_write(sc, RT2573_MAC_CSR9, slot);

        uint32_t tmp = rum_read(sc, RT2573_TXRX_CSR4) | RT2573_MRR_ENABLED;
        if (ieee80211_is_chan_5ghz(ic->ic_curchan))
            tmp &= ~RT2573_MRR_CCK_FALLBACK;
        else
            tmp |= RT2573_MRR_CCK_FALLBACK;
        if (ic->ic_flags & IEEE80211_F_SHPREAMBLE)
            tmp |= RT2573_SHORT_PREAMBLE;
        else
            tmp &= ~RT2573_SHORT_PREAMBLE;
        rum_write(sc, RT2573_TXRX_CSR4, tmp);

        rum_write(sc, RT2573_TXRX_CSR5,
                  ic->ic_curmode == IEEE80211_MODE_11B   ? RT2573_BASIC_RATES_11B
                  : ic->ic_curmode == IEEE80211_MODE_11A ? RT2573_BASIC_RATES_11A
                                                         : RT2573_BASIC_RATES_11G);
        rum_set_bssid(sc, ni->ni_bssid);
    }
    if (ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS)
        rum_prepare_beacon(sc);
    if (ic->ic_opmode != IEEE80211_M_MONITOR) {
        if (ic->ic_opmode != IEEE80211_M_STA)
            rum_write(sc, RT2573_TXRX_CSR10, RT2573_TXRX_CSR10_BEACONING);
        // A beacon interval of 0 from a peer would stop the timer: 100 TU then.
        const unsigned interval = ni->ni_intval ? ni->ni_intval : 100;
        uint32_t tmp = rum_read(sc, RT2573_TXRX_CSR9) & RT2573_BEACON_TOP;
        tmp |= (interval * RT2573_BEACON_UNIT) & 0xffff;
        tmp |= ic->ic_opmode == IEEE80211_M_STA ? RT2573_TSF_STA : RT2573_TSF_BEACONING;
        rum_write(sc, RT2573_TXRX_CSR9, tmp);
    }
    if (ic->ic_opmode == IEEE80211_M_STA) {
        ni->ni_txrate = 0;
        if (ic->ic_fixed_rate == -1)
            rum_amrr_start(sc, ni);
    }
}

void rum_task(void* arg)
{
    rum_adapter* sc = static_cast<rum_adapter*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    if (dying(sc))
        return;
    const ieee80211_state state = sc->sc_state;
    const int state_arg = sc->sc_arg;
    switch (state) {
    case IEEE80211_S_INIT:
        if (ic->ic_state == IEEE80211_S_RUN)
            rum_write(sc, RT2573_TXRX_CSR9, rum_read(sc, RT2573_TXRX_CSR9) & RT2573_BEACON_TOP);
        break;
    case IEEE80211_S_SCAN:
        rum_set_chan(sc, ic->ic_curchan);
        callout_schedule(&sc->scan_ch, usbwifi_ticks(RUM_SCAN_MS));
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        rum_set_chan(sc, ic->ic_curchan);
        break;
    case IEEE80211_S_RUN:
        rum_set_chan(sc, ic->ic_curchan);
        rum_enter_run(sc);
        break;
    }
    spl_guard net(IPL_NET);
    // Unplugged meanwhile: the stop's change to INIT, handed to the stack at once, is the last word.
    if (!dying(sc))
        (void)sc->saved_newstate(ic, state, state_arg);
}

int rum_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    rum_adapter* sc = rum_of(ic);
    usb_rem_task(sc->sc_udev, &sc->sc_task);
    callout_stop(&sc->scan_ch);
    callout_stop(&sc->amrr_ch);
    if (dying(sc) && nstate == IEEE80211_S_INIT) {
        // The task runs nothing for an adapter that is going, and the detach takes a queued run off, but its
        // stop still takes the stack to INIT, so that a joined station leaves (and those listening to the
        // stack hear of it). The adapter is told nothing.
        spl_guard net(IPL_NET);
        return sc->saved_newstate(ic, nstate, arg);
    }
    sc->sc_state = nstate;
    sc->sc_arg = arg;
    usb_add_task(sc->sc_udev, &sc->sc_task, USB_TASKQ_DRIVER);
    return 0;
}

void rum_newassoc(ieee80211_node* ni, int) { ni->ni_txrate = 0; }

// Init and stop

uint32_t rum_rx_filter(rum_adapter* sc, uint32_t current)
{
    ieee80211com* ic = &sc->sc_ic;
    uint32_t tmp = (current & RT2573_RX_FILTER_KEEP) | RT2573_DROP_CRC_ERROR | RT2573_DROP_PHY_ERROR;
    if (ic->ic_opmode != IEEE80211_M_MONITOR) {
        tmp |= RT2573_DROP_CTL | RT2573_DROP_VER_ERROR | RT2573_DROP_ACKCTS;
        if (ic->ic_opmode != IEEE80211_M_HOSTAP)
            tmp |= RT2573_DROP_TODS;
        if (!(ifp_of(sc)->if_flags & IFF_PROMISC))
            tmp |= RT2573_DROP_NOT_TO_ME;
    }
    return tmp;
}

// A monitor keeps frames for other stations whatever the promiscuous flag says.
void rum_update_promisc(rum_adapter* sc)
{
    uint32_t tmp = rum_read(sc, RT2573_TXRX_CSR0) & ~RT2573_DROP_NOT_TO_ME;
    if (!(ifp_of(sc)->if_flags & IFF_PROMISC) && sc->sc_ic.ic_opmode != IEEE80211_M_MONITOR)
        tmp |= RT2573_DROP_NOT_TO_ME;
    rum_write(sc, RT2573_TXRX_CSR0, tmp);
}

int rum_open_pipes(rum_adapter* sc)
{
    if (usbd_create_xfer(usbd_get_pipe0(sc->sc_udev), sizeof sc->stat_words, 0, 0, &sc->amrr_xfer) != 0) {
        printf("%s: could not allocate AMRR xfer\n", xname(sc));
        return ENOMEM;
    }
    return usbwifi_open_bulk(sc->sc_iface, uint8_t(sc->sc_tx_no), uint8_t(sc->sc_rx_no), &sc->sc_tx_pipeh,
                             &sc->sc_rx_pipeh, xname(sc));
}

void rum_free_tx_list(rum_adapter* sc)
{
    usbwifi_slots_close(sc->tx_data);
    sc->tx_pending = 0;
}

int rum_alloc_tx_list(rum_adapter* sc)
{
    sc->tx_pending = sc->tx_next = 0;
    for (rum_tx_slot& data : sc->tx_data) {
        data.sc = sc;
        if (usbwifi_slot_open(data, sc->sc_tx_pipeh, RUM_TX_BUFSZ, XFER_FORCE_SHORT, xname(sc), "tx xfer")) {
            rum_free_tx_list(sc);
            printf("%s: could not allocate Tx list\n", xname(sc));
            return ENOMEM;
        }
        memset(data.buf, 0, sizeof(rum_tx_desc));
    }
    return 0;
}

int rum_alloc_rx_list(rum_adapter* sc)
{
    rum_rx_slot* data = &sc->rx_data;
    data->sc = sc;
    if (const int error = usbwifi_rx_slot_open(*data, sc->sc_rx_pipeh, RUM_RX_BUFSZ, xname(sc))) {
        printf("%s: could not allocate Rx list\n", xname(sc));
        return error;
    }
    rum_rx_submit(sc);
    return 0;
}

int rum_init_steps(rum_adapter* sc)
{
    ifnet* ifp = ifp_of(sc);
    memcpy(sc->sc_ic.ic_myaddr, CLLADDR(ifp->if_sadl), WLAN_ADDR_LEN);
    TRY(rum_init_chip(sc));
    TRY(rum_open_pipes(sc));
    TRY(rum_alloc_tx_list(sc));
    TRY(rum_alloc_rx_list(sc));
    rum_write(sc, RT2573_TXRX_CSR0, rum_rx_filter(sc, rum_read(sc, RT2573_TXRX_CSR0)));
    return 0;
}

int rum_init(ifnet* ifp)
{
    rum_adapter* sc = static_cast<rum_adapter*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (dying(sc))
        return EIO;
    if (!(sc->flags & RUM_FLAG_FWLOADED)) {
        if (const int error = rum_load_microcode(sc)) {
            rum_stop(ifp, 1);
            return error;
        }
    }
    rum_stop(ifp, 0);
    if (const int error = rum_init_steps(sc)) {
        rum_stop(ifp, 1);
        return error;
    }
    usbwifi_running(ic, false);
    return 0;
}

void rum_stop(ifnet* ifp, int)
{
    rum_adapter* sc = static_cast<rum_adapter*>(ifp->if_softc);
    ieee80211_new_state(&sc->sc_ic, IEEE80211_S_INIT, -1);
    {
        spl_guard net(IPL_NET);
        usbwifi_stopped(ifp, &sc->tx_timeout_s);
    }
    if (!dying(sc)) {
        rum_write(sc, RT2573_TXRX_CSR0, rum_read(sc, RT2573_TXRX_CSR0) | RT2573_DISABLE_RX);
        rum_write(sc, RT2573_MAC_CSR1, RT2573_RESET_ASIC | RT2573_RESET_BBP);
        rum_write(sc, RT2573_MAC_CSR1, 0);
    }
    usbwifi_abort(sc->sc_udev, &sc->amrr_xfer, sc->sc_rx_pipeh, sc->sc_tx_pipeh);
    usbwifi_slot_close(sc->rx_data);
    {
        spl_guard net(IPL_NET);
        rum_free_tx_list(sc);
    }
    usbwifi_close_pipe(&sc->sc_rx_pipeh);
    usbwifi_close_pipe(&sc->sc_tx_pipeh);
}

// Interface entries

int rum_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    rum_adapter* sc = static_cast<rum_adapter*>(ifp->if_softc);
    if (dying(sc))
        return EIO;
    spl_guard net(IPL_NET);
    return usbwifi_ioctl(&sc->sc_ic, command, data,
                         [](ifnet* ifp) { rum_update_promisc(static_cast<rum_adapter*>(ifp->if_softc)); });
}

int rum_media_change(ifnet* ifp) { return usbwifi_media_change(ifp, rum_init); }

void rum_watchdog(ifnet* ifp)
{
    rum_adapter* sc = static_cast<rum_adapter*>(ifp->if_softc);
    ral_watchdog(ifp, &sc->sc_ic, sc->sc_dev, &sc->tx_timeout_s);
}

// Attach and detach

bool rum_settled(rum_adapter* sc)
{
    for (int n = 0; n < RUM_SETTLE_POLLS; n++) {
        if ((sc->mac_revision = rum_read(sc, RT2573_MAC_CSR0)) != 0)
            return true;
        usbd_delay_ms(sc->sc_udev, RUM_POLL_MS);
    }
    return false;
}

bool dual_band(const rum_adapter* sc)
{
    return sc->radio_type == RT2573_RF_5226 || sc->radio_type == RT2573_RF_5225;
}

void rum_setup_channels(rum_adapter* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    if (dual_band(sc)) {
        ic->ic_sup_rates[IEEE80211_MODE_11A] = ieee80211_std_rateset_11a;
        ral_add_5ghz(ic, 34, 46);
        ral_add_5ghz(ic, 36, 64);
        ral_add_5ghz(ic, 100, 140);
        ral_add_5ghz(ic, 149, 165);
    }
    ral_setup_2ghz(ic, USBWIFI_CHAN_2GHZ);
}

// Once the root is mounted: the maker's channel tables, and the channels their rows allow.
void rum_attach_hook(device_t self)
{
    rum_adapter* sc = device_private<rum_adapter>(self);
    ieee80211com* ic = &sc->sc_ic;
    rum_load_tables(xname(sc));
    const rum_rf_table* table = rum_rf_table_of(sc->radio_type);
    spl_guard net(IPL_NET);
    for (unsigned i = 0; i < RUM_CHANNEL_ROWS; i++) {
        const unsigned n = rum_channels[i];
        if (table->known[i] || ic->ic_channels[n].ic_flags == 0)
            continue;
        wlan_clrbit(ic->ic_chan_avail, n);
        wlan_clrbit(ic->ic_chan_active, n);
    }
}

void rum_attach(device_t, device_t self, void* aux)
{
    rum_adapter* sc = device_private<rum_adapter>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->flags = 0;

    usbd_attach_banner(self, sc->sc_udev);

    if (!usbwifi_set_iface(self, sc->sc_udev, RUM_CONFIG_NO, RUM_IFACE_INDEX, &sc->sc_iface))
        return;
    if (!ral_bulk_endpoints(self, sc->sc_iface, "iface ", &sc->sc_rx_no, &sc->sc_tx_no))
        return;

    usbwifi_work_init(work_of(sc), sc, rum_task, rum_next_scan, rum_amrr_timeout);
    sc->amrr.amrr_min_success_threshold = RUM_AMRR_MIN_SUCCESS;
    sc->amrr.amrr_max_success_threshold = RUM_AMRR_MAX_SUCCESS;

    if (!rum_settled(sc)) {
        aprint_error_dev(self, "timeout waiting for chip to settle\n");
        usbwifi_work_destroy(work_of(sc));
        return;
    }
    rum_read_eeprom(sc);
    aprint_normal_dev(self, "MAC/BBP RT%04x (rev 0x%05x), RF %s, address %s\n", sc->chip_revision,
                      sc->mac_revision, rum_get_rf(sc->radio_type), ether_sprintf(ic->ic_myaddr));

    usbwifi_ifnet_init(ifp, self, sc,
                       {.init = rum_init,
                        .stop = rum_stop,
                        .ioctl = rum_ioctl,
                        .start = rum_start,
                        .watchdog = rum_watchdog,
                        .send_queue = RUM_SEND_QUEUE});

    usbwifi_ic_init(ic, ifp, RUM_PHY_OFDM, RAL_USB_CAPS);
    rum_setup_channels(sc);

    if_attach(ifp);
    ieee80211_ifattach(ic);
    ic->ic_newassoc = rum_newassoc;
    sc->saved_newstate = ic->ic_newstate;
    ic->ic_newstate = rum_newstate;
    // A media change re-initialises the adapter, whose requests sleep, while the stack holds this lock.
    usbwifi_media_attach(ic, &sc->sc_media_mtx, rum_media_change);

    usbwifi_tap_attach(ifp, RUM_RADIOTAP_ATTACH, &sc->sc_drvbpf, &sc->sc_rxtap.head, RUM_RX_RADIOTAP_PRESENT,
                       &sc->sc_txtap.head, RUM_TX_RADIOTAP_PRESENT);

    ieee80211_announce(ic);
    sc->attached = true;
    usbwifi_attached(self, sc->sc_udev);
    config_mountroot(self, rum_attach_hook);
}

int rum_detach(device_t self, int)
{
    rum_adapter* sc = device_private<rum_adapter>(self);
    if (!sc->attached)
        return 0;
    atomic_store_relaxed(&sc->dying, true);
    usbwifi_detach(self, sc->sc_udev, &sc->sc_ic, work_of(sc), &sc->sc_media_mtx);
    sc->attached = false;
    return 0;
}

int rum_activate(device_t self, int action)
{
    rum_adapter* sc = device_private<rum_adapter>(self);
    return usbwifi_activate(action, ifp_of(sc), sc->attached, &sc->dying);
}

} // namespace

constexpr auto rum_match = usbwifi_match<rum_devs>;

constinit cfattach rum_ca =
    usbwifi_cfattach<rum_adapter>("rum", rum_match, rum_attach, rum_detach, rum_activate);

// The driver has nothing to do when its module starts or stops.
constexpr auto if_rum_modcmd = module_library_command;
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, if_rum, "wlan", if_rum_modcmd);
