// run: Ralink RT2700/RT2800/RT3000/RT5000 USB wireless adapters. Four bulk-out pipes serve as the access
// categories' queues with eight transfers each; one bulk-in transfer carries as many received frames as the
// chip aggregates. Everything that touches the chip on behalf of the 802.11 layer or a callout goes through
// a ring of commands run one at a time by the driver's USB task, since register access sleeps.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/sockio.h"
#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_runvar.h"
#include "dev/usb/ral_usb.h"
#include "kern/alloc/kmem.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net80211/crypto.h"
#include "net80211/frame.h"

namespace {

constexpr int RUN_CONFIG_NO = 1;
constexpr int RUN_IFACE_INDEX = 0;
constexpr uint32_t RUN_TX_TIMEOUT = 5000; // ms
constexpr int RUN_TX_WATCHDOG = 5;        // seconds
constexpr int RUN_SEND_QUEUE = 256;
constexpr int RUN_SCAN_MS = 200;
constexpr int RUN_CALIB_MS = 1000;
constexpr unsigned RUN_AMRR_MIN_SUCCESS = 1, RUN_AMRR_MAX_SUCCESS = 10;
constexpr int RUN_ATTACH_POLLS = 100;
constexpr unsigned RUN_ATTACH_POLL_US = 10;
constexpr int RUN_INIT_POLLS = 100;
constexpr unsigned RUN_INIT_POLL_MS = 10;
constexpr int RUN_MAC_POLLS = 100;
constexpr unsigned RUN_MAC_POLL_US = 1000;
constexpr int RUN_BBP_WAKE_POLLS = 20;
constexpr int RUN_DMA_POLLS_LATE = 200;
constexpr unsigned RUN_DMA_POLL_LATE_MS = 50;
constexpr int RUN_TXQ_POLLS = 100;
constexpr int RUN_PHY_OFDM = 2; // the stack numbers PHY types DS, FH, OFDM
constexpr unsigned RUN_NOTICE_SECONDS = 10;
constexpr int RUN_CMDQ_RECHECK_MS = 100;
constexpr uint8_t RUN_QOS_ACKPOLICY = 0x60; // of the QoS control byte

constexpr uint32_t RUN_CAPS = IEEE80211_C_MONITOR | IEEE80211_C_IBSS | IEEE80211_C_HOSTAP |
                              IEEE80211_C_SHPREAMBLE | IEEE80211_C_SHSLOT | IEEE80211_C_WME | IEEE80211_C_WPA;
static_assert(RUN_CAPS == 0x0581c500);
constexpr unsigned RUN_FIRST_5GHZ_SLOT = 14;

constexpr run_clear_range init_clears[] = {
    {RT2860_WCID_ENTRY_BASE, 512}, {RT2860_PKEY_BASE, 2048},     {RT2860_IVEIV_BASE, 512},
    {RT2860_WCID_ATTR_BASE, 256},  {RT2860_SKEY_BASE, 256},      {RT2860_SKEY_MODE_BASE, 4},
    {RT2860_WCID_ENTRY_BASE, 512}, {RT2860_WCID_ATTR_BASE, 256},
};

// The rates: rate in 500 kb/s, MCS, PHY type, control row, ACK duration in µs with short and long
// preamble (with the ACK's own time and a SIFS).
struct run_rate {
    uint8_t rate, mcs;
    int phy;
    uint8_t ctl_ridx;
    uint16_t sp_ack_dur, lp_ack_dur;
};
constexpr int RUN_PHY_DS = 0;
constexpr run_rate rt2860_rates[RUN_RATE_COUNT] = {
    {2, 0, RUN_PHY_DS, 0, 314, 314},  {4, 1, RUN_PHY_DS, 1, 162, 258},  {11, 2, RUN_PHY_DS, 2, 127, 223},
    {22, 3, RUN_PHY_DS, 3, 117, 213}, {12, 0, RUN_PHY_OFDM, 4, 60, 60}, {18, 1, RUN_PHY_OFDM, 4, 52, 52},
    {24, 2, RUN_PHY_OFDM, 6, 48, 48}, {36, 3, RUN_PHY_OFDM, 6, 44, 44}, {48, 4, RUN_PHY_OFDM, 8, 44, 44},
    {72, 5, RUN_PHY_OFDM, 8, 40, 40}, {96, 6, RUN_PHY_OFDM, 8, 40, 40}, {108, 7, RUN_PHY_OFDM, 8, 40, 40},
};
constexpr uint8_t RUN_RIDX_CCK1 = 0, RUN_RIDX_OFDM6 = 4, RUN_RIDX_MAX = 11;

const char* xname(run_softc* sc) { return device_xname(sc->sc_dev); }
ifnet* ifp_of(run_softc* sc) { return &sc->sc_ec.ec_if; }
bool detaching(const run_softc* sc) { return atomic_load_relaxed(&sc->run_flags) & run_flag::detaching; }
usbwifi_work work_of(run_softc* sc) { return {&sc->sc_task, &sc->scan_to, &sc->calib_to}; }

void run_start(ifnet* ifp);
int run_init(ifnet* ifp);
void run_stop(ifnet* ifp, int disable);
void run_newstate_cb(run_softc* sc, void* arg);

uint32_t reg_get(run_softc* sc, uint16_t reg)
{
    uint32_t v;
    (void)run_read(sc, reg, &v);
    return v;
}

// The command ring

unsigned run_cmdq_ring_count(const run_softc* sc);

void run_queue_async(run_softc* sc, run_cmd_cb cb, const void* arg, unsigned len)
{
    spl_guard usb(IPL_VM);
    const bool newstate = cb == run_newstate_cb;
    // Once a state change waits beside the ring, later ones replace it so that the last one asked wins.
    if (newstate && sc->cmdq_side_pending) {
        memcpy(&sc->cmdq_side, arg, sizeof sc->cmdq_side);
        return;
    }
    if (run_cmdq_ring_count(sc) >= RUN_CMDQ_SLOTS) {
        if (newstate) {
            memcpy(&sc->cmdq_side, arg, sizeof sc->cmdq_side);
            sc->cmdq_side_pending = true;
            atomic_inc_uint(&sc->cmdq_count);
            return;
        }
        static constexpr timeval interval = {.tv_sec = RUN_NOTICE_SECONDS, .tv_usec = 0};
        if (ratecheck(&sc->cmdq_full_notice, &interval))
            printf("%s: command ring full, command dropped\n", xname(sc));
        return;
    }
    run_cmd* cmd = &sc->cmdq[sc->cmdq_cur];
    cmd->cb = cb;
    memcpy(cmd->data, arg, min(len, RUN_CMDQ_ARG));
    membar_release();
    sc->cmdq_cur = (sc->cmdq_cur + 1) % RUN_CMDQ_SLOTS;
    if (atomic_inc_uint_nv(&sc->cmdq_count) == 1)
        usb_add_task(sc->sc_udev, &sc->sc_task, USB_TASKQ_DRIVER);
}

void run_do_async(run_softc* sc, run_cmd_cb cb, const void* arg, unsigned len)
{
    if (!detaching(sc))
        run_queue_async(sc, cb, arg, len);
}

// The entries in the ring, without a state change waiting beside it. Called at IPL_VM.
unsigned run_cmdq_ring_count(const run_softc* sc) { return sc->cmdq_count - (sc->cmdq_side_pending ? 1 : 0); }

void run_task(void* arg)
{
    run_softc* sc = static_cast<run_softc*>(arg);
    int s = splraise(IPL_VM);
    // By the count, not the indexes: a full ring has its producer index back at the consumer's.
    while (run_cmdq_ring_count(sc) > 0 || sc->cmdq_side_pending) {
        if (run_cmdq_ring_count(sc) == 0) {
            run_cmd_newstate side = sc->cmdq_side;
            sc->cmdq_side_pending = false;
            splx(s);
            run_newstate_cb(sc, &side);
            s = splraise(IPL_VM);
            atomic_dec_uint(&sc->cmdq_count);
            continue;
        }
        run_cmd* cmd = &sc->cmdq[sc->cmdq_next];
        splx(s);
        membar_release();
        cmd->cb(sc, cmd->data);
        s = splraise(IPL_VM);
        atomic_dec_uint(&sc->cmdq_count);
        sc->cmdq_next = (sc->cmdq_next + 1) % RUN_CMDQ_SLOTS;
    }
    wakeup(&sc->cmdq);
    splx(s);
}

// Rates and nodes

ieee80211_node* run_node_alloc(ieee80211_node_table*)
{
    return static_cast<ieee80211_node*>(kmem_intr_zalloc(sizeof(run_node), KM_NOSLEEP));
}

void run_newassoc(ieee80211_node* ni, int)
{
    run_node* rn = reinterpret_cast<run_node*>(ni);
    run_softc* sc = run_of(ni->ni_ic);
    const ieee80211_rateset& rs = ni->ni_rates;
    ieee80211_amrr_node_init(&sc->amrr, &sc->amn);
    ni->ni_txrate = 0;
    const unsigned n = min(unsigned(rs.rs_nrates), RUN_NODE_RATES);
    for (unsigned i = 0; i < n; i++) {
        const uint8_t rate = rs.rs_rates[i] & IEEE80211_RATE_VAL;
        uint8_t ridx = 0;
        while (ridx < RUN_RIDX_MAX && rt2860_rates[ridx].rate != rate)
            ridx++;
        rn->rate_index[i] = ridx;
        // The control rate: the highest basic rate of the same kind below, else the table's choice.
        rn->ctl_rate_index[i] = rt2860_rates[ridx].ctl_ridx;
        for (int j = int(i); j >= 0; j--) {
            if ((rs.rs_rates[j] & IEEE80211_RATE_BASIC) &&
                rt2860_rates[rn->rate_index[j]].phy == rt2860_rates[ridx].phy) {
                rn->ctl_rate_index[i] = rn->rate_index[j];
                break;
            }
        }
    }
}

// Transmit

void run_fill_txtap(run_softc* sc, uint8_t flags, uint8_t rate, uint8_t ring)
{
    ieee80211_radiotap_fill(&sc->sc_txtap.head, flags, rate, sc->sc_ic.ic_curchan);
    sc->sc_txtap.tail.ring = ring;
}

void run_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    run_tx_data* data = static_cast<run_tx_data*>(priv);
    run_softc* sc = data->sc;
    run_tx_ring* txq = &sc->txq[data->ring];
    ifnet* ifp = ifp_of(sc);
    spl_guard net(IPL_NET);
    if (txq->queued > 0)
        txq->queued--;
    sc->queue_full_mask &= uint8_t(~(1u << data->ring));
    // A failed transfer is counted and its stalled pipe cleared; output goes on with the next completion.
    if (usbwifi_tx_done(nullptr, ifp, txq->pipe, status) && status == USBD_NORMAL_COMPLETION)
        usbwifi_tx_resume(ifp, &sc->tx_timer, false);
}

unsigned run_qid(const uint8_t* fc)
{
    if (!ieee80211_is_qosdata(fc))
        return 0;
    const unsigned tid = ieee80211_tid(fc);
    return tid == 0 ? 0 : tid <= 2 ? 1 : tid <= 5 ? 2 : 3;
}

// Sends one frame, which it frees whatever happens; 0, or an error with the caller still holding `ni`.
int run_tx(run_softc* sc, mbuf* m, ieee80211_node* ni)
{
    ieee80211com* ic = &sc->sc_ic;
    run_node* rn = reinterpret_cast<run_node*>(ni);
    if (!ieee80211_tx_protect(ic, ni, m))
        return ENOBUFS;
    auto* wh = m->data_as<ieee80211_frame>();
    const unsigned qid = run_qid(wh->i_fc);
    run_tx_ring* txq = &sc->txq[qid];
    run_tx_data* data = &txq->data[txq->cur];
    const unsigned txwisize = run_txwi_size(sc);
    const unsigned len = unsigned(m->pkthdr.len);
    const unsigned txd_len = (txwisize + len + 3) & ~3u;
    const unsigned xferlen = txd_len + 8;
    // A frame that does not fit behind the descriptors is dropped, not copied past the buffer.
    if (xferlen > RUN_MAX_TXSZ) {
        m_freem(m);
        return EMSGSIZE;
    }

    const uint8_t type = wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK;
    const bool unicast = !ieee80211_is_multicast(wh->i_addr1);
    uint8_t ridx, ctl_ridx;
    if (!unicast || type != IEEE80211_FC0_TYPE_DATA) {
        ridx = ic->ic_curmode == IEEE80211_MODE_11A ? RUN_RIDX_OFDM6 : RUN_RIDX_CCK1;
        ctl_ridx = ridx;
    } else if (ic->ic_fixed_rate != -1) {
        ridx = ctl_ridx = uint8_t(sc->fixed_rate_index);
    } else {
        const unsigned at =
            ni->ni_txrate >= 0 && unsigned(ni->ni_txrate) < RUN_NODE_RATES ? unsigned(ni->ni_txrate) : 0;
        ridx = rn->rate_index[at];
        ctl_ridx = rn->ctl_rate_index[at];
    }
    const run_rate& rt = rt2860_rates[ridx];
    const bool shpre = ic->ic_flags & IEEE80211_F_SHPREAMBLE;

    uint8_t* buf = data->buf;
    auto* txd = reinterpret_cast<rt2870_txd*>(buf);
    txd->len = uint16_t(txd_len);
    txd->flags = RT2860_TX_QSEL_EDCA;
    auto* txwi = reinterpret_cast<rt2860_txwi*>(buf + sizeof(rt2870_txd));
    txwi->flags = 0;
    txwi->txop = RT2860_TX_TXOP_BACKOFF;
    uint16_t phy = rt.mcs;
    if (rt.phy == RUN_PHY_OFDM) {
        phy |= RT2860_PHY_OFDM;
    } else if (ridx != RUN_RIDX_CCK1 && shpre) {
        phy |= RT2860_PHY_SHPRE;
    }
    txwi->phy = phy;
    txwi->xflags = ieee80211_is_qosdata(wh->i_fc) ? 0 : RT2860_TX_NSEQ;
    txwi->wcid = type == IEEE80211_FC0_TYPE_DATA ? uint8_t(ni->ni_associd & 0xff) : RT2860_WCID_NONE;
    // A header whose length is not a multiple of four goes unpadded, with a length two short.
    const unsigned hdrlen = ieee80211_anyhdrsize(wh->i_fc);
    txwi->len = uint16_t(hdrlen & 3 ? len - 2 : len);

    const bool noack = ieee80211_is_qosdata(wh->i_fc) && (ieee80211_qos_field(wh->i_fc)[0] &
                                                          RUN_QOS_ACKPOLICY) == IEEE80211_QOS_ACKPOLICY_NOACK;
    if (unicast && !noack) {
        txwi->xflags |= RT2860_TX_ACK;
        const run_rate& ctl = rt2860_rates[ctl_ridx];
        ieee80211_put_le16(wh->i_dur, shpre ? ctl.sp_ack_dur : ctl.lp_ack_dur);
    }
    if ((wh->i_fc[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_MASK)) ==
        (IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_PROBE_RESP))
        txwi->flags |= RT2860_TX_TS;

    if (sc->sc_drvbpf) {
        run_fill_txtap(sc, phy & RT2860_PHY_SHPRE ? RUN_RADIOTAP_F_SHORTPRE : 0, rt.rate, uint8_t(qid));
        bpf_ops->bpf_mtap2(sc->sc_drvbpf, &sc->sc_txtap, RUN_RADIOTAP_LEN, m, BPF_TAP_OUT);
    }
    uint8_t* frame = buf + sizeof(rt2870_txd) + txwisize;
    m_copydata(m, 0, int(len), frame);
    memset(frame + len, 0, xferlen - sizeof(rt2870_txd) - txwisize - len); // the pad and the last word
    m_freem(m);

    usbd_setup_xfer(data->xfer, data, buf, xferlen, XFER_FORCE_SHORT, RUN_TX_TIMEOUT, run_txeof);
    const usbd_status status = usbd_transfer(data->xfer);
    if (status != USBD_IN_PROGRESS && status != USBD_NORMAL_COMPLETION) {
        printf("%s: queuing tx failed: %s\n", xname(sc), usbd_errstr(status));
        return EIO;
    }
    txq->cur = (txq->cur + 1) % RUN_TX_RING_SLOTS;
    if (++txq->queued >= RUN_TX_RING_SLOTS)
        sc->queue_full_mask |= uint8_t(1u << qid);
    return 0;
}

void run_start(ifnet* ifp)
{
    run_softc* sc = static_cast<run_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING)
        return;
    for (;;) {
        if (sc->queue_full_mask) {
            ifp->if_flags |= IFF_OACTIVE;
            return;
        }
        ieee80211_node* ni;
        mbuf* m = ieee80211_dequeue(ic, &ni);
        if (m == nullptr)
            return;
        if (run_tx(sc, m, ni) != 0) {
            ieee80211_free_node(ni);
            if_statinc(ifp, if_oerrors);
            continue;
        }
        ieee80211_free_node(ni);
        sc->tx_timer = RUN_TX_WATCHDOG;
        ifp->if_timer = 1;
    }
}

// Receive

void run_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);

usbd_status run_rx_queue(run_softc* sc)
{
    run_rx_ring* rxq = &sc->rxq;
    usbd_setup_xfer(rxq->xfer, sc, rxq->buf, RUN_MAX_RXSZ, XFER_SHORT_OK, USBD_NO_TIMEOUT, run_rxeof);
    const usbd_status error = usbd_transfer(rxq->xfer);
    return error == USBD_IN_PROGRESS ? USBD_NORMAL_COMPLETION : error;
}

void run_rx_submit(run_softc* sc)
{
    const usbd_status error = run_rx_queue(sc);
    if (error != USBD_NORMAL_COMPLETION)
        printf("%s: requeuing rx failed: %s\n", xname(sc), usbd_errstr(error));
}

uint8_t rx_rate(uint16_t phy)
{
    static constexpr uint8_t cck[4] = {2, 4, 11, 22};
    static constexpr uint8_t ofdm[8] = {12, 18, 24, 36, 48, 72, 96, 108};
    const unsigned mode = phy & RT2860_PHY_MODE_MASK;
    if (mode == RT2860_PHY_CCK) {
        const unsigned mcs = phy & RT2860_PHY_MCS_MASK & ~RT2860_PHY_SHPRE;
        return mcs < 4 ? cck[mcs] : 2;
    }
    if (mode == RT2860_PHY_OFDM) {
        const unsigned mcs = phy & RT2860_PHY_MCS_MASK;
        return mcs < 8 ? ofdm[mcs] : 2;
    }
    return 2;
}

// One unit: `wi` is its RXWI, `dmalen` the bytes behind the DMA length word up to the RXD.
void run_rx_frame(run_softc* sc, uint8_t* wi, unsigned dmalen)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    const unsigned wisize = run_rxwi_size(sc);
    const auto* rxwi = reinterpret_cast<const rt2860_rxwi*>(wi);
    const unsigned len = uint16_t(rxwi->len) & RT2860_RXWI_LEN_MASK;
    const uint32_t flags = reinterpret_cast<const rt2870_rxd*>(wi + dmalen)->flags;
    const unsigned pad = flags & RT2860_RX_L2PAD ? 2 : 0;
    // The frame and its pad lie inside the unit, or it is not read at all.
    if (wisize + pad + len > dmalen)
        return;
    if (flags & (RT2860_RX_CRCERR | RT2860_RX_ICVERR)) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    uint8_t* frame = wi + wisize;
    if (pad) {
        // The chip put two bytes between the header and the body: move the header over them.
        const uint8_t* fc = frame;
        if ((fc[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_CTL && len >= sizeof(ieee80211_frame)) {
            unsigned h = ieee80211_has_addr4(fc) ? sizeof(ieee80211_frame_addr4) : sizeof(ieee80211_frame);
            if (ieee80211_is_qosdata(fc))
                h += 2;
            if (ic->ic_flags & IEEE80211_F_DATAPAD)
                h = (h + 3) & ~3u;
            if (h <= len) {
                memmove(frame + 2, frame, h);
                frame += 2;
            }
        }
    }
    if (flags & RT2860_RX_MICERR) {
        {
            spl_guard net(IPL_NET);
            ieee80211_notify_hw_michael_failure(ic, frame, len);
        }
        if_statinc(ifp, if_ierrors);
        return;
    }
    if (len > MCLBYTES || len < sizeof(ieee80211_frame_min)) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    mbuf* m = usbwifi_rx_mbuf(nullptr);
    if (m == nullptr) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    m->pkthdr.rcvif = ifp->if_index;
    memcpy(m->data, frame, len);
    m->pkthdr.len = m->len = int(len);

    unsigned ant = 0;
    uint8_t rssi = rxwi->rssi[0];
    if (sc->rx_chains > 1 && rxwi->rssi[1] > rssi) {
        ant = 1;
        rssi = rxwi->rssi[1];
    }
    if (sc->rx_chains > 2 && rxwi->rssi[2] > rssi) {
        ant = 2;
        rssi = rxwi->rssi[2];
    }

    if (sc->sc_drvbpf) {
        ieee80211_channel* c = ic->ic_curchan;
        const uint16_t phy = rxwi->phy;
        run_rx_radiotap* tap = &sc->sc_rxtap;
        ieee80211_radiotap_fill(&tap->head,
                                (phy & RT2860_PHY_MODE_MASK) == RT2860_PHY_CCK && (phy & RT2860_PHY_SHPRE)
                                    ? RUN_RADIOTAP_F_SHORTPRE
                                    : 0,
                                rx_rate(phy), c);
        tap->tail.antenna = uint8_t(ant);
        tap->tail.db_antsignal = rssi;
        int delta;
        if (c && ieee80211_is_chan_5ghz(c)) {
            const unsigned chan = ieee80211_chan2ieee(ic, c);
            const unsigned g = chan <= 64 ? 1 : chan <= 128 ? 2 : 3;
            delta = sc->rssi_offset_5ghz[ant] - sc->lna_gain[g];
        } else {
            delta = sc->rssi_offset_2ghz[ant] - sc->lna_gain[0];
        }
        tap->tail.dbm_antsignal = uint8_t(-12 - delta - rssi);
    }
    usbwifi_rx_input(ic, m, sc->sc_drvbpf, &sc->sc_rxtap, RUN_RADIOTAP_LEN, rssi);
    spl_guard net(IPL_NET);
    if (ifq_poll(&ifp->if_snd) != nullptr && !(ifp->if_flags & IFF_OACTIVE))
        run_start(ifp);
}

void run_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    run_softc* sc = static_cast<run_softc*>(priv);
    uint32_t n;
    const usbwifi_rx done = usbwifi_rx_done(xfer, status, sc->rxq.pipe, detaching(sc), &n);
    if (done == usbwifi_rx::stop)
        return;
    uint8_t* buf = sc->rxq.buf;
    if (done == usbwifi_rx::data && n >= run_rxwi_size(sc) + 8 && n <= RUN_MAX_RXSZ) {
        while (n > 8) {
            const uint32_t dmalen =
                reinterpret_cast<const rt2870_rxd_head*>(buf)->dmalen & RT2860_RX_DMALEN_MASK;
            if (dmalen == 0 || (dmalen & 3) != 0 || dmalen + 8 > n)
                break;
            run_rx_frame(sc, buf + sizeof(rt2870_rxd_head), dmalen);
            buf += dmalen + 8;
            n -= dmalen + 8;
        }
    }
    run_rx_submit(sc);
}

// Rate control: the chip's statistics each second, whose counters AMRR takes.

void run_calibrate_cb(run_softc* sc, void*)
{
    uint8_t stats[12];
    if (run_read_region_1(sc, RT2860_TX_STA_CNT0, stats, sizeof stats) == 0) {
        const auto half = [&stats](unsigned word, bool high) {
            const uint8_t* p = stats + 4 * word + (high ? 2 : 0);
            return int(p[0] | p[1] << 8);
        };
        const int failed = half(0, false), retries = half(1, true), successes = half(1, false);
        spl_guard net(IPL_NET);
        if_statadd(ifp_of(sc), if_oerrors, uint64_t(failed));
        // The counters clear when read, and AMRR waits until it has enough: they add up.
        sc->amn.amn_retrycnt += failed + retries;
        sc->amn.amn_txcnt += failed + retries + successes;
        if (sc->sc_ic.ic_bss)
            ieee80211_amrr_choose(&sc->amrr, sc->sc_ic.ic_bss, &sc->amn);
    }
    if (!detaching(sc))
        callout_schedule(&sc->calib_to, usbwifi_ticks(RUN_CALIB_MS));
}

void run_calibrate_to(void* arg)
{
    run_softc* sc = static_cast<run_softc*>(arg);
    if (!detaching(sc))
        run_do_async(sc, run_calibrate_cb, nullptr, 0);
}

// State changes

void run_next_scan(void* arg)
{
    run_softc* sc = static_cast<run_softc*>(arg);
    if (!detaching(sc))
        ral_next_scan(&sc->sc_ic);
}

void run_updateslot_cb(run_softc* sc, void*)
{
    uint32_t tmp = reg_get(sc, RT2860_BKOFF_SLOT_CFG) & ~0xffu;
    tmp |= sc->sc_ic.ic_flags & IEEE80211_F_SHSLOT ? 9 : 20;
    (void)run_write(sc, RT2860_BKOFF_SLOT_CFG, tmp);
}

void run_updateslot(ifnet* ifp)
{
    run_softc* sc = static_cast<run_softc*>(ifp->if_softc);
    if (!detaching(sc))
        run_do_async(sc, run_updateslot_cb, nullptr, 0);
}

void run_updateedca_cb(run_softc* sc, void*)
{
    const wmeParams* ac;
    uint32_t aifsn = 0, cwmin = 0, cwmax = 0;
    {
        spl_guard net(IPL_NET);
        ac = sc->sc_ic.ic_wme.wme_chanParams.cap_wmeParams;
    }
    for (unsigned aci = 0; aci < WME_NUM_AC; aci++) {
        (void)run_write(sc, uint16_t(RT2860_EDCA_AC0_CFG + 4 * aci),
                        uint32_t(ac[aci].wmep_logcwmax) << 16 | uint32_t(ac[aci].wmep_logcwmin) << 12 |
                            uint32_t(ac[aci].wmep_aifsn) << 8 | ac[aci].wmep_txopLimit);
        aifsn |= uint32_t(ac[aci].wmep_aifsn & 0xf) << 4 * aci;
        cwmin |= uint32_t(ac[aci].wmep_logcwmin & 0xf) << 4 * aci;
        cwmax |= uint32_t(ac[aci].wmep_logcwmax & 0xf) << 4 * aci;
    }
    (void)run_write(sc, RT2860_WMM_AIFSN_CFG, aifsn);
    (void)run_write(sc, RT2860_WMM_CWMIN_CFG, cwmin);
    (void)run_write(sc, RT2860_WMM_CWMAX_CFG, cwmax);
    (void)run_write(sc, RT2860_WMM_TXOP0_CFG, uint32_t(ac[1].wmep_txopLimit) << 16 | ac[0].wmep_txopLimit);
    (void)run_write(sc, RT2860_WMM_TXOP1_CFG, uint32_t(ac[3].wmep_txopLimit) << 16 | ac[2].wmep_txopLimit);
}

int run_updateedca(ieee80211com* ic)
{
    run_softc* sc = run_of(ic);
    if (!detaching(sc))
        run_do_async(sc, run_updateedca_cb, nullptr, 0);
    return 0;
}

void run_set_bssid(run_softc* sc, const uint8_t* b)
{
    (void)run_write(sc, RT2860_MAC_BSSID_DW0, b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    (void)run_write(sc, RT2860_MAC_BSSID_DW1, b[4] | b[5] << 8);
}

void run_set_macaddr(run_softc* sc, const uint8_t* a)
{
    (void)run_write(sc, RT2860_MAC_ADDR_DW0, a[0] | a[1] << 8 | a[2] << 16 | uint32_t(a[3]) << 24);
    (void)run_write(sc, RT2860_MAC_ADDR_DW1, a[4] | a[5] << 8 | RT2860_MAC_ADDR_HIGH);
}

// The beacon the chip repeats in host-AP and IBSS modes, with its TXWI before it.
void run_setup_beacon(run_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    mbuf* m = ieee80211_beacon_alloc(ic, ic->ic_bss, &sc->sc_bo);
    if (m == nullptr)
        return;
    const unsigned txwisize = run_txwi_size(sc);
    const unsigned len = unsigned(m->pkthdr.len);
    kmem_array<uint8_t> buf(RT5592_TXWI_SIZE + len + 1);
    memset(buf.data(), 0, buf.size());
    auto* txwi = buf.as<rt2860_txwi>();
    txwi->flags = RT2860_TX_TS;
    txwi->txop = 0;
    txwi->phy = ic->ic_curmode == IEEE80211_MODE_11A ? RT2860_PHY_OFDM : RT2860_PHY_CCK;
    txwi->xflags = 0;
    txwi->wcid = RT2860_WCID_NONE;
    txwi->len = uint16_t(len);
    m_copydata(m, 0, int(len), buf.data() + txwisize);
    m_freem(m);
    (void)run_write_region_1(sc, RT2860_BCN_BASE, buf.data(), int(txwisize));
    (void)run_write_region_1(sc, uint16_t(RT2860_BCN_BASE + txwisize), buf.data() + txwisize,
                             int((len + 1) & ~1u));
}

void run_led_cmd(run_softc* sc, uint16_t extra)
{
    (void)run_mcu_cmd(sc, RT2860_MCU_CMD_LEDS, uint16_t((sc->led_mode & RT2860_LED_MODE_MASK) | extra));
}

void run_enter_run(run_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ieee80211_node* ni = ic->ic_bss;
    if (!detaching(sc))
        run_do_async(sc, run_updateslot_cb, nullptr, 0);
    (void)run_write(sc, RT2860_LG_FBK_CFG0, 0xedcba988);
    (void)run_write(sc, RT2860_LG_FBK_CFG1, 0x2100);
    uint32_t tmp = reg_get(sc, RT2860_AUTO_RSP_CFG) & ~RT2860_CCK_SHORT_EN;
    if (ic->ic_flags & IEEE80211_F_SHPREAMBLE)
        tmp |= RT2860_CCK_SHORT_EN;
    (void)run_write(sc, RT2860_AUTO_RSP_CFG, tmp);
    (void)run_write(sc, RT2860_LEGACY_BASIC_RATE,
                    ic->ic_curmode == IEEE80211_MODE_11B   ? RT2860_BASIC_11B
                    : ic->ic_curmode == IEEE80211_MODE_11A ? RT2860_BASIC_11A
                                                           : RT2860_BASIC_11G);
    run_set_bssid(sc, ni->ni_bssid);
    if (ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS)
        run_setup_beacon(sc);
    if (ic->ic_opmode == IEEE80211_M_STA) {
        const uint16_t wcid =
            uint16_t(RT2860_WCID_ENTRY_BASE + RT2860_WCID_ENTRY_SIZE * (ni->ni_associd & 0xff));
        (void)run_write_region_1(sc, wcid, ni->ni_macaddr, WLAN_ADDR_LEN);
        spl_guard net(IPL_NET);
        run_newassoc(ni, 1);
    }
    // A peer's beacon interval of 0 would stop the timers: 100 TU then.
    const unsigned interval = ni->ni_intval ? ni->ni_intval : 100;
    tmp = reg_get(sc, RT2860_BCN_TIME_CFG) & RT2860_BCN_KEEP;
    tmp |= (interval * RT2860_BCN_UNIT) & 0xffff;
    tmp |= RT2860_TSF_TIMER_EN | RT2860_TBTT_TIMER_EN;
    if (ic->ic_opmode == IEEE80211_M_STA)
        tmp |= RT2860_TSF_SYNC_STA;
    else if (ic->ic_opmode == IEEE80211_M_IBSS)
        tmp |= RT2860_TSF_SYNC_IBSS | RT2860_BCN_TX_EN;
    else if (ic->ic_opmode == IEEE80211_M_HOSTAP)
        tmp |= RT2860_TSF_SYNC_HOSTAP | RT2860_BCN_TX_EN;
    (void)run_write(sc, RT2860_BCN_TIME_CFG, tmp);
    uint8_t discard[12];
    (void)run_read_region_1(sc, RT2860_TX_STA_CNT0, discard, sizeof discard);
    if (!detaching(sc))
        callout_schedule(&sc->calib_to, usbwifi_ticks(RUN_CALIB_MS));
}

void run_newstate_cb(run_softc* sc, void* arg)
{
    const auto* cmd = static_cast<const run_cmd_newstate*>(arg);
    ieee80211com* ic = &sc->sc_ic;
    spl_guard net(IPL_NET);
    if (detaching(sc)) {
        // The adapter is going and is told nothing more; the stack still leaves its network.
        (void)sc->saved_newstate(ic, cmd->state, cmd->arg);
        return;
    }
    const int ostate = ic->ic_state;
    if (ostate == IEEE80211_S_RUN)
        run_led_cmd(sc, RT2860_LED_RADIO);
    switch (cmd->state) {
    case IEEE80211_S_INIT:
        if (ostate == IEEE80211_S_RUN)
            (void)run_write(sc, RT2860_BCN_TIME_CFG, reg_get(sc, RT2860_BCN_TIME_CFG) & RT2860_BCN_OFF_MASK);
        break;
    case IEEE80211_S_SCAN:
        run_set_chan(sc, ic->ic_curchan);
        if (!detaching(sc))
            callout_schedule(&sc->scan_to, usbwifi_ticks(RUN_SCAN_MS));
        break;
    case IEEE80211_S_AUTH:
    case IEEE80211_S_ASSOC:
        run_set_chan(sc, ic->ic_curchan);
        break;
    case IEEE80211_S_RUN:
        run_set_chan(sc, ic->ic_curchan);
        if (ic->ic_opmode != IEEE80211_M_MONITOR)
            run_enter_run(sc);
        run_led_cmd(sc, uint16_t(RT2860_LED_RADIO | (ic->ic_curchan && ieee80211_is_chan_2ghz(ic->ic_curchan)
                                                         ? RT2860_LED_LINK_2GHZ
                                                         : RT2860_LED_LINK_5GHZ)));
        break;
    }
    (void)sc->saved_newstate(ic, cmd->state, cmd->arg);
}

int run_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    run_softc* sc = run_of(ic);
    // A detach's stop still goes to INIT, in turn with what is queued, so that a joined station leaves (and
    // those listening to the stack hear of it); nothing else is asked of a detaching adapter.
    if (detaching(sc) && nstate != IEEE80211_S_INIT)
        return 0;
    callout_stop(&sc->scan_to);
    callout_stop(&sc->calib_to);
    const run_cmd_newstate cmd = {.state = nstate, .arg = arg};
    run_queue_async(sc, run_newstate_cb, &cmd, sizeof cmd);
    return 0;
}

// Init and stop

void run_free_rings(run_softc* sc)
{
    for (run_tx_ring& txq : sc->txq) {
        if (txq.pipe)
            usbd_abort_pipe(txq.pipe);
        usbwifi_slots_close(txq.data);
        usbwifi_close_pipe(&txq.pipe);
        txq.queued = txq.cur = 0;
    }
    run_rx_ring* rxq = &sc->rxq;
    if (rxq->pipe)
        usbd_abort_pipe(rxq->pipe);
    usbwifi_slot_close(*rxq);
    usbwifi_close_pipe(&rxq->pipe);
}

int run_alloc_rings(run_softc* sc)
{
    const unsigned txwisize = run_txwi_size(sc);
    for (unsigned q = 0; q < RUN_TX_RING_COUNT; q++) {
        run_tx_ring* txq = &sc->txq[q];
        txq->cur = txq->queued = 0;
        if (usbd_open_pipe(sc->sc_iface, uint8_t(txq->endpoint), 0, &txq->pipe) != USBD_NORMAL_COMPLETION) {
            txq->pipe = nullptr;
            return EIO;
        }
        for (run_tx_data& data : txq->data) {
            data.sc = sc;
            data.ring = uint8_t(q);
            TRY(usbwifi_slot_open(data, txq->pipe, RUN_MAX_TXSZ, XFER_FORCE_SHORT, xname(sc), nullptr));
            memset(data.buf, 0, sizeof(rt2870_txd) + txwisize);
        }
    }
    run_rx_ring* rxq = &sc->rxq;
    if (usbd_open_pipe(sc->sc_iface, uint8_t(rxq->endpoint), 0, &rxq->pipe) != USBD_NORMAL_COMPLETION) {
        rxq->pipe = nullptr;
        return EIO;
    }
    return usbwifi_slot_open(*rxq, rxq->pipe, RUN_MAX_RXSZ, 0, xname(sc), nullptr);
}

// Polls `reg` until the bits of `mask` are clear; false after `tries` reads.
bool run_wait_clear(run_softc* sc, uint16_t reg, uint32_t mask, int tries, unsigned ms, uint32_t* last)
{
    for (int n = 0; n < tries; n++) {
        if (run_read(sc, reg, last) == 0 && !(*last & mask))
            return true;
        usbd_delay_ms(sc->sc_udev, ms);
    }
    return false;
}

int run_wait_bbp(run_softc* sc)
{
    for (int n = 0; n < RUN_BBP_WAKE_POLLS; n++) {
        uint8_t bbp0;
        if (const int error = run_bbp_read(sc, 0, &bbp0)) {
            printf("%s: could not initialize BBP\n", xname(sc));
            return error;
        }
        if (bbp0 != 0 && bbp0 != 0xff)
            return 0;
    }
    printf("%s: could not initialize BBP\n", xname(sc));
    return ETIMEDOUT;
}

int run_init_steps(run_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    const uint16_t ver = sc->mac_version;
    uint32_t tmp;

    sc->cmdq_cur = sc->cmdq_next = 0;
    sc->cmdq_count = 0;
    sc->cmdq_side_pending = false;
    TRY(run_alloc_rings(sc));

    memcpy(ic->ic_myaddr, CLLADDR(ifp->if_sadl), WLAN_ADDR_LEN);
    run_set_macaddr(sc, ic->ic_myaddr);

    if (!run_wait_clear(sc, RT2860_WPDMA_GLO_CFG, RT2860_TX_DMA_BUSY | RT2860_RX_DMA_BUSY, RUN_INIT_POLLS,
                        RUN_INIT_POLL_MS, &tmp)) {
        printf("%s: timeout waiting for DMA engine\n", xname(sc));
        return ETIMEDOUT;
    }
    (void)run_write(sc, RT2860_WPDMA_GLO_CFG, (tmp & RT2860_WPDMA_KEEP) | RT2860_TX_WB_DDONE);

    (void)run_write(sc, RT2860_SYS_CTRL, reg_get(sc, RT2860_SYS_CTRL) & ~RT2860_PME_OEN);
    (void)run_write(sc, RT2860_MAC_SYS_CTRL, RT2860_BBP_HRST | RT2860_MAC_SRST);
    (void)run_write(sc, RT2860_USB_DMA_CFG, 0);
    if (const int error = run_reset(sc)) {
        printf("%s: could not reset chipset\n", xname(sc));
        return error;
    }
    (void)run_write(sc, RT2860_MAC_SYS_CTRL, 0);

    for (unsigned i = 0; i < RT2860_TX_PWR_GROUPS; i++)
        if (sc->rate_power[i] != 0xffffffff)
            (void)run_write(sc, uint16_t(RT2860_TX_PWR_CFG0 + 4 * i), sc->rate_power[i]);
    for (const run_mac_pair& p : rt2870_def_mac)
        (void)run_write(sc, p.reg, p.val);
    (void)run_write(sc, RT2860_WMM_AIFSN_CFG, 0x00002273);
    (void)run_write(sc, RT2860_WMM_CWMIN_CFG, 0x00002344);
    (void)run_write(sc, RT2860_WMM_CWMAX_CFG, 0x000034aa);

    if (ver >= 0x5390) {
        (void)run_write(sc, RT2860_TX_SW_CFG0, 0x0404);
        if (ver >= 0x5392) {
            (void)run_write(sc, RT2860_MAX_LEN_CFG, 0x2fff);
            if (ver == 0x5592) {
                (void)run_write(sc, RT2860_HT_FBK_CFG1, 0xedcba980);
                (void)run_write(sc, RT5592_TX_SW_CFG3, 0x82);
            } else {
                (void)run_write(sc, RT2860_HT_FBK_CFG1, 0xedcb4980);
                (void)run_write(sc, RT2860_LG_FBK_CFG0, 0xedcba322);
            }
        }
    } else if (ver == 0x3593) {
        (void)run_write(sc, RT2860_TX_SW_CFG0, 0x0402);
    } else if (ver >= 0x3070) {
        (void)run_write(sc, RT2860_TX_SW_CFG0, 0x0400);
    }

    int n = 0;
    for (; n < RUN_MAC_POLLS; n++) {
        if (run_read(sc, RT2860_MAC_STATUS_REG, &tmp) == 0 && !(tmp & (RT2860_TX_BUSY | RT2860_RX_BUSY)))
            break;
        delay(RUN_MAC_POLL_US);
    }
    if (n == RUN_MAC_POLLS)
        return ETIMEDOUT;

    (void)run_write(sc, RT2860_H2M_BBPAGENT, 0);
    (void)run_write(sc, RT2860_H2M_MAILBOX, 0);
    usbd_delay_ms(sc->sc_udev, RUN_INIT_POLL_MS);
    TRY(run_wait_bbp(sc));
    run_bbp_init(sc);

    (void)run_write(sc, RT2860_BCN_TIME_CFG, reg_get(sc, RT2860_BCN_TIME_CFG) & RT2860_BCN_OFF_MASK);
    for (const run_clear_range& r : init_clears)
        (void)run_set_region_4(sc, r.reg, r.words);

    (void)run_write(sc, RT2860_US_CYC_CNT,
                    (reg_get(sc, RT2860_US_CYC_CNT) & ~RT2860_US_CYC_MASK) | RT2860_US_CYC_VALUE);
    if (sc->mac_revision != 0x0101)
        (void)run_write(sc, RT2860_TXOP_CTRL_CFG, 0x583f);
    (void)run_write(sc, RT2860_WMM_TXOP0_CFG, 0);
    (void)run_write(sc, RT2860_WMM_TXOP1_CFG, 0x00300060);

    run_write_vendor_bbp(sc);
    if (sc->rf_revision == 5) {
        (void)run_mcu_cmd(sc, RT2860_MCU_CMD_ANTSEL, 1);
        (void)run_write(sc, RT2860_GPIO_CTRL, reg_get(sc, RT2860_GPIO_CTRL) & ~0x0808u);
    } else if (sc->rf_revision == 0x5370) {
        uint8_t bbp152;
        if (run_bbp_read(sc, 152, &bbp152) == 0)
            run_bbp_write(sc, 152, bbp152 | 0x80);
    }
    (void)run_mcu_cmd(sc, RT2860_MCU_CMD_LED1, sc->led_words[0]);
    (void)run_mcu_cmd(sc, RT2860_MCU_CMD_LED2, sc->led_words[1]);
    (void)run_mcu_cmd(sc, RT2860_MCU_CMD_LED3, sc->led_words[2]);

    run_rf_init(sc);
    run_set_rxtx_chains(sc);
    run_rf_setup(sc);

    ieee80211_channel* c = ic->ic_curchan ? ic->ic_curchan : ic->ic_ibss_chan;
    ic->ic_curchan = c;
    run_set_chan(sc, c);

    const uint32_t prot = ic->ic_curmode == IEEE80211_MODE_11A ? RT2860_PROT_11A : RT2860_PROT_DEFAULT;
    (void)run_write(sc, RT2860_CCK_PROT_CFG, prot);
    uint32_t ofdm = prot;
    if (ic->ic_flags & IEEE80211_F_USEPROT)
        ofdm |= ic->ic_protmode == IEEE80211_PROT_RTSCTS    ? RT2860_PROT_RTSCTS
                : ic->ic_protmode == IEEE80211_PROT_CTSONLY ? RT2860_PROT_CTSONLY
                                                            : 0;
    (void)run_write(sc, RT2860_OFDM_PROT_CFG, ofdm);
    run_led_cmd(sc, RT2860_LED_RADIO);

    if (const usbd_status error = run_rx_queue(sc); error != USBD_NORMAL_COMPLETION) {
        printf("%s: queuing rx failed: %s\n", xname(sc), usbd_errstr(error));
        return EIO;
    }

    (void)run_write(sc, RT2860_MAC_SYS_CTRL, RT2860_MAC_TX_EN);
    if (!run_wait_clear(sc, RT2860_WPDMA_GLO_CFG, RT2860_TX_DMA_BUSY | RT2860_RX_DMA_BUSY, RUN_DMA_POLLS_LATE,
                        RUN_DMA_POLL_LATE_MS, &tmp))
        return ETIMEDOUT;
    usbd_delay_ms(sc->sc_udev, RUN_DMA_POLL_LATE_MS);
    (void)run_write(sc, RT2860_WPDMA_GLO_CFG, tmp | RT2860_TX_DMA_EN | RT2860_RX_DMA_EN | RT2860_TX_WB_DDONE);
    (void)run_write(sc, RT2860_USB_DMA_CFG, RT2860_USB_DMA_ON);
    (void)run_write(sc, RT2860_RX_FILTR_CFG,
                    ic->ic_opmode == IEEE80211_M_MONITOR ? RT2860_RX_FILTER_MONITOR
                    : ic->ic_opmode == IEEE80211_M_STA   ? RT2860_RX_FILTER_STA
                                                         : RT2860_RX_FILTER_OTHER);
    (void)run_write(sc, RT2860_MAC_SYS_CTRL, RT2860_MAC_TX_EN | RT2860_MAC_RX_EN);
    return 0;
}

int run_init(ifnet* ifp)
{
    run_softc* sc = static_cast<run_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (detaching(sc))
        return EIO;
    uint32_t ver = 0;
    int n = 0;
    for (; n < RUN_INIT_POLLS; n++) {
        if (run_read(sc, RT2860_ASIC_VER_ID, &ver) == 0 && ver != 0 && ver != 0xffffffff)
            break;
        usbd_delay_ms(sc->sc_udev, RUN_INIT_POLL_MS);
    }
    if (n == RUN_INIT_POLLS) {
        run_stop(ifp, 1);
        return ETIMEDOUT;
    }
    if (!(sc->run_flags & run_flag::fw_loaded)) {
        if (const int error = run_load_microcode(sc)) {
            printf("%s: could not load 8051 microcode\n", xname(sc));
            run_stop(ifp, 1);
            return error;
        }
    }
    if (ifp->if_flags & IFF_RUNNING)
        run_stop(ifp, 0);
    if (const int error = run_init_steps(sc)) {
        run_stop(ifp, 1);
        return error;
    }
    usbwifi_running(ic, false);
    return 0;
}

void run_stop(ifnet* ifp, int)
{
    run_softc* sc = static_cast<run_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (ifp->if_flags & IFF_RUNNING)
        run_led_cmd(sc, 0);
    {
        spl_guard net(IPL_NET);
        usbwifi_stopped(ifp, &sc->tx_timer);
    }
    callout_stop(&sc->scan_to);
    callout_stop(&sc->calib_to);
    ieee80211_new_state(ic, IEEE80211_S_INIT, -1);
    {
        spl_guard usb(IPL_VM);
        // The task wakes the queue when it is empty; the timeout only covers a wakeup between test and sleep.
        while (sc->cmdq_count > 0)
            (void)tsleep(&sc->cmdq, 0, "cmdq", usbwifi_ticks(RUN_CMDQ_RECHECK_MS));
    }
    (void)run_write(sc, RT2860_MAC_SYS_CTRL,
                    reg_get(sc, RT2860_MAC_SYS_CTRL) & ~(RT2860_MAC_TX_EN | RT2860_MAC_RX_EN));
    for (int n = 0; n < RUN_TXQ_POLLS; n++) {
        uint32_t tmp;
        if (run_read(sc, RT2860_TXRXQ_PCNT, &tmp) != 0)
            break;
        if (((tmp >> RT2860_TX_PENDING_SHIFT) & RT2860_TX_PENDING_MASK) == 0)
            break;
    }
    delay(RUN_MAC_POLL_US);
    (void)run_write(sc, RT2860_USB_DMA_CFG, 0);
    (void)run_write(sc, RT2860_MAC_SYS_CTRL, RT2860_BBP_HRST | RT2860_MAC_SRST);
    (void)run_write(sc, RT2860_MAC_SYS_CTRL, 0);
    {
        spl_guard net(IPL_NET);
        sc->queue_full_mask = 0;
    }
    run_free_rings(sc);
}

// Interface entries

int run_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    run_softc* sc = static_cast<run_softc*>(ifp->if_softc);
    if (detaching(sc))
        return EIO;
    spl_guard net(IPL_NET);
    return usbwifi_ioctl(&sc->sc_ic, command, data, nullptr);
}

int run_media_change(ifnet* ifp)
{
    run_softc* sc = static_cast<run_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    const int error = ieee80211_media_change(ifp);
    if (error != ENETRESET)
        return error;
    if (ic->ic_fixed_rate != -1) {
        const ieee80211_rateset& rs = ic->ic_sup_rates[ic->ic_curmode];
        const uint8_t rate = rs.rs_rates[ic->ic_fixed_rate] & IEEE80211_RATE_VAL;
        for (unsigned ridx = 0; ridx <= RUN_RIDX_MAX; ridx++)
            if (rt2860_rates[ridx].rate == rate) {
                sc->fixed_rate_index = int(ridx);
                break;
            }
    }
    if (ral_up_and_running(ifp))
        return run_init(ifp);
    return 0;
}

void run_watchdog(ifnet* ifp)
{
    run_softc* sc = static_cast<run_softc*>(ifp->if_softc);
    ral_watchdog(ifp, &sc->sc_ic, sc->sc_dev, &sc->tx_timer);
}

// Attach and detach

constexpr usb_devno run_devs[] = {
    {0x07b8, 0x2770}, {0x07b8, 0x2870}, {0x07b8, 0x3070}, {0x07b8, 0x3071}, {0x07b8, 0x3072},
    {0x1482, 0x3c09}, {0x083a, 0x7512}, {0x083a, 0xb522}, {0x083a, 0x6618}, {0x083a, 0x7522},
    {0x083a, 0xa618}, {0x083a, 0x8522}, {0x083a, 0x7511}, {0x083a, 0xa701}, {0x083a, 0xa702},
    {0x083a, 0xc522}, {0x083a, 0xa512}, {0x083a, 0xd522}, {0x083a, 0xa703}, {0x1eda, 0x2310},
    {0x1eda, 0x2012}, {0x8516, 0x2070}, {0x8516, 0x2770}, {0x8516, 0x2870}, {0x8516, 0x3070},
    {0x8516, 0x3071}, {0x8516, 0x3072}, {0x8516, 0x3572}, {0x0e0b, 0x9031}, {0x0e0b, 0x9041},
    {0x18c5, 0x0008}, {0x18c5, 0x0012}, {0x15c5, 0x0008}, {0x0b05, 0x1731}, {0x0b05, 0x1732},
    {0x0b05, 0x1742}, {0x0b05, 0x1760}, {0x0b05, 0x1761}, {0x0b05, 0x1784}, {0x0b05, 0x1790},
    {0x0b05, 0x179d}, {0x0b05, 0x17ad}, {0x1761, 0x0b05}, {0x13d3, 0x3247}, {0x13d3, 0x3262},
    {0x13d3, 0x3273}, {0x13d3, 0x3284}, {0x13d3, 0x3305}, {0x13d3, 0x3307}, {0x13d3, 0x3321},
    {0x050d, 0x815c}, {0x050d, 0x825a}, {0x050d, 0x825b}, {0x050d, 0x935a}, {0x050d, 0x935b},
    {0x050d, 0x945b}, {0x050d, 0x8053}, {0x050d, 0x805c}, {0x050d, 0x1004}, {0x07fa, 0x7712},
    {0x13b1, 0x002f}, {0x13b1, 0x0031}, {0x167b, 0x4001}, {0x05a6, 0x0101}, {0x14b2, 0x3c06},
    {0x14b2, 0x3c07}, {0x14b2, 0x3c23}, {0x14b2, 0x3c25}, {0x14b2, 0x3c27}, {0x14b2, 0x3c28},
    {0x14b2, 0x3c09}, {0x14b2, 0x3c12}, {0x14b2, 0x3c08}, {0x14b2, 0x3c11}, {0x14b2, 0x3c2c},
    {0x07aa, 0x0042}, {0x07aa, 0x002f}, {0x07aa, 0x003c}, {0x07aa, 0x003f}, {0x07aa, 0x0041},
    {0x129b, 0x1828}, {0x2001, 0x3c09}, {0x2001, 0x3c0a}, {0x2001, 0x3c1b}, {0x2001, 0x3c15},
    {0x2001, 0x3c1a}, {0x2001, 0x3c1f}, {0x07d1, 0x3c13}, {0x07d1, 0x3c09}, {0x07d1, 0x3c11},
    {0x07d1, 0x3c0d}, {0x07d1, 0x3c0e}, {0x07d1, 0x3c0f}, {0x07d1, 0x3c15}, {0x07d1, 0x3c16},
    {0x07d1, 0x3c0a}, {0x07d1, 0x3c0b}, {0x0fe9, 0xb307}, {0x7392, 0x7717}, {0x7392, 0x7718},
    {0x7392, 0x7722}, {0x7392, 0x7711}, {0x203d, 0x1480}, {0x203d, 0x14a1}, {0x203d, 0x14a9},
    {0x1044, 0x800c}, {0x1044, 0x800d}, {0x1044, 0x800b}, {0x1690, 0x0740}, {0x1690, 0x0744},
    {0x06f8, 0xe030}, {0x0e66, 0x0009}, {0x0e66, 0x0001}, {0x0e66, 0x0003}, {0x0e66, 0x0013},
    {0x0e66, 0x0017}, {0x0e66, 0x0018}, {0x0e66, 0x000b}, {0x04bb, 0x0944}, {0x04bb, 0x0945},
    {0x04bb, 0x0947}, {0x04bb, 0x0948}, {0x1737, 0x0078}, {0x1737, 0x0070}, {0x1737, 0x0077},
    {0x1737, 0x0071}, {0x1737, 0x0079}, {0x0789, 0x0166}, {0x0789, 0x0169}, {0x0789, 0x0170},
    {0x0789, 0x016b}, {0x0789, 0x0162}, {0x0789, 0x0163}, {0x0789, 0x0164}, {0x0789, 0x0168},
    {0x0411, 0x0148}, {0x0411, 0x0150}, {0x0411, 0x012e}, {0x0411, 0x00e8}, {0x0411, 0x016f},
    {0x0411, 0x015d}, {0x0411, 0x0158}, {0x0411, 0x01a2}, {0x0411, 0x01ee}, {0x100d, 0x9031},
    {0x100d, 0x9032}, {0x0db0, 0x3820}, {0x0db0, 0x3821}, {0x0db0, 0x3870}, {0x0db0, 0x6899},
    {0x0db0, 0x821a}, {0x0db0, 0x870a}, {0x0db0, 0x899a}, {0x0db0, 0x3822}, {0x0db0, 0x3871},
    {0x0db0, 0x822a}, {0x0db0, 0x871a}, {0x0db0, 0x822b}, {0x0db0, 0x822c}, {0x0db0, 0x871b},
    {0x0db0, 0x871c}, {0x1b75, 0x3071}, {0x1b75, 0x3072}, {0x20b8, 0x8888}, {0x1d4d, 0x0002},
    {0x1d4d, 0x000c}, {0x1d4d, 0x000e}, {0x1d4d, 0x0010}, {0x1d4d, 0x0011}, {0x0471, 0x200f},
    {0x2019, 0xab24}, {0x2019, 0xab29}, {0x2019, 0xed14}, {0x2019, 0xed06}, {0x2019, 0xab25},
    {0x18e8, 0x6259}, {0x1a32, 0x0304}, {0x148f, 0x2070}, {0x148f, 0x2770}, {0x148f, 0x2870},
    {0x148f, 0x3070}, {0x148f, 0x3071}, {0x148f, 0x3072}, {0x148f, 0x3370}, {0x148f, 0x3572},
    {0x148f, 0x3573}, {0x148f, 0x5370}, {0x148f, 0x5572}, {0x148f, 0x8070}, {0x04e8, 0x2018},
    {0x1740, 0x9701}, {0x1740, 0x9702}, {0x1740, 0x0605}, {0x1740, 0x0615}, {0x1740, 0x9703},
    {0x1740, 0x9705}, {0x1740, 0x9706}, {0x1740, 0x9707}, {0x1740, 0x9708}, {0x1740, 0x9709},
    {0x1740, 0x9801}, {0x0df6, 0x0017}, {0x0df6, 0x002b}, {0x0df6, 0x002c}, {0x0df6, 0x0051},
    {0x0df6, 0x003c}, {0x0df6, 0x0047}, {0x0df6, 0x0048}, {0x0df6, 0x005f}, {0x0df6, 0x004d},
    {0x0df6, 0x002d}, {0x0df6, 0x0039}, {0x0df6, 0x003b}, {0x0df6, 0x003d}, {0x0df6, 0x0041},
    {0x0df6, 0x003e}, {0x0df6, 0x0040}, {0x0df6, 0x0042}, {0x0df6, 0x0050}, {0x0df6, 0x003f},
    {0x0df6, 0x0060}, {0x0df6, 0x0062}, {0x15a9, 0x0006}, {0x15a9, 0x0012}, {0x15a9, 0x0010},
    {0x177f, 0x0153}, {0x177f, 0x0302}, {0x177f, 0x0313}, {0x0930, 0x0a07}, {0x157e, 0x300e},
    {0x157e, 0x3013}, {0x0cde, 0x0022}, {0x0cde, 0x0025}, {0x5a57, 0x0280}, {0x5a57, 0x0282},
    {0x5a57, 0x5257}, {0x5a57, 0x0283}, {0x5a57, 0x0284}, {0x0586, 0x341e}, {0x0586, 0x3418},
    {0x0586, 0x3416}, {0x0586, 0x341a}, {0x0586, 0x343e},
};
static_assert(sizeof run_devs / sizeof run_devs[0] == 243);
static_assert(sizeof run_devs[0] == 4);

// The last bulk IN endpoint receives; the first four bulk OUT ones are the rings'.
bool run_find_endpoints(run_softc* sc)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface);
    unsigned ntx = 0;
    sc->rxq.endpoint = -1;
    for (run_tx_ring& txq : sc->txq)
        txq.endpoint = -1;
    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface, i);
        if (ed == nullptr || UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
            continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN)
            sc->rxq.endpoint = ed->bEndpointAddress;
        else if (ntx < RUN_TX_RING_COUNT)
            sc->txq[ntx++].endpoint = ed->bEndpointAddress;
    }
    if (sc->rxq.endpoint == -1 || ntx < RUN_TX_RING_COUNT) {
        aprint_error_dev(sc->sc_dev, "missing endpoint\n");
        return false;
    }
    return true;
}

void run_setup_channels(run_softc* sc)
{
    ieee80211com* ic = &sc->sc_ic;
    ic->ic_sup_rates[IEEE80211_MODE_11B] = ieee80211_std_rateset_11b;
    ic->ic_sup_rates[IEEE80211_MODE_11G] = ieee80211_std_rateset_11g;
    const uint16_t rf = sc->rf_revision;
    if (rf == 2 || rf == 4 || rf == 9 || rf == 13 || rf == 15) {
        ic->ic_sup_rates[IEEE80211_MODE_11A] = ieee80211_std_rateset_11a;
        for (unsigned slot = RUN_FIRST_5GHZ_SLOT; slot < RUN_CHANNEL_SLOTS; slot++) {
            const unsigned n = run_slot_channels[slot];
            ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_5GHZ));
            ic->ic_channels[n].ic_flags = IEEE80211_CHAN_A;
        }
    }
    for (unsigned n = 1; n <= 14; n++) {
        ic->ic_channels[n].ic_freq = uint16_t(ieee80211_ieee2mhz(n, IEEE80211_CHAN_2GHZ));
        ic->ic_channels[n].ic_flags = USBWIFI_CHAN_2GHZ;
    }
}

// Once the root is mounted: the maker's tables, and the channels their rows allow.
void run_attach_hook(device_t self)
{
    run_softc* sc = device_private<run_softc>(self);
    ieee80211com* ic = &sc->sc_ic;
    run_load_tables(xname(sc));
    spl_guard net(IPL_NET);
    for (unsigned slot = 0; slot < RUN_CHANNEL_SLOTS; slot++) {
        const unsigned n = run_slot_channels[slot];
        if (ic->ic_channels[n].ic_flags == 0 || run_slot_programmable(sc, slot))
            continue;
        wlan_clrbit(ic->ic_chan_avail, n);
        wlan_clrbit(ic->ic_chan_active, n);
    }
}

void run_attach(device_t, device_t self, void* aux)
{
    run_softc* sc = device_private<run_softc>(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->run_flags = 0;

    usbd_attach_banner(self, sc->sc_udev);
    if (!usbwifi_set_iface(self, sc->sc_udev, RUN_CONFIG_NO, RUN_IFACE_INDEX, &sc->sc_iface))
        return;
    if (!run_find_endpoints(sc))
        return;

    usbwifi_work_init(work_of(sc), sc, run_task, run_next_scan, run_calibrate_to);
    sc->amrr.amrr_min_success_threshold = RUN_AMRR_MIN_SUCCESS;
    sc->amrr.amrr_max_success_threshold = RUN_AMRR_MAX_SUCCESS;

    uint32_t ver = 0;
    int n = 0;
    for (; n < RUN_ATTACH_POLLS; n++) {
        if (run_read(sc, RT2860_ASIC_VER_ID, &ver) != 0) {
            usbwifi_work_destroy(work_of(sc));
            return;
        }
        if (ver != 0 && ver != 0xffffffff)
            break;
        delay(RUN_ATTACH_POLL_US);
    }
    if (n == RUN_ATTACH_POLLS) {
        aprint_error_dev(self, "timeout waiting for NIC to initialize\n");
        usbwifi_work_destroy(work_of(sc));
        return;
    }
    sc->mac_version = uint16_t(ver >> 16);
    sc->mac_revision = uint16_t(ver & 0xffff);
    if (sc->mac_version == 0x5390)
        atomic_or_uint(&sc->run_flags, run_flag::block_write);
    sc->rom_read = run_eeprom_read_2;
    if (sc->mac_version >= 0x3070) {
        uint32_t efuse;
        if (run_read(sc, RT3070_EFUSE_CTRL, &efuse) == 0 && (efuse & RT3070_SEL_EFUSE))
            sc->rom_read = run_efuse_read_2;
    }
    run_read_eeprom(sc);
    aprint_verbose_dev(self, "MAC/BBP RT%04X (rev 0x%04X), RF %s (MIMO %dT%dR), address %s\n",
                       sc->mac_version, sc->mac_revision, run_get_rf(sc->rf_revision), sc->tx_chains,
                       sc->rx_chains, ether_sprintf(ic->ic_myaddr));

    usbwifi_ic_init(ic, ifp, RUN_PHY_OFDM, RUN_CAPS);
    run_setup_channels(sc);

    usbwifi_ifnet_init(ifp, self, sc,
                       {.init = run_init,
                        .stop = run_stop,
                        .ioctl = run_ioctl,
                        .start = run_start,
                        .watchdog = run_watchdog,
                        .send_queue = RUN_SEND_QUEUE});
    if_attach(ifp);

    ieee80211_ifattach(ic);
    ic->ic_node_alloc = run_node_alloc;
    ic->ic_node_free = ieee80211_node_free_as<run_node>;
    ic->ic_newassoc = run_newassoc;
    ic->ic_updateslot = run_updateslot;
    ic->ic_wme.wme_update = run_updateedca;
    sc->saved_newstate = ic->ic_newstate;
    ic->ic_newstate = run_newstate;
    // A media change re-initialises the adapter, whose requests sleep, while the stack holds this lock.
    usbwifi_media_attach(ic, &sc->sc_media_mtx, run_media_change);

    usbwifi_tap_attach(ifp, RUN_RADIOTAP_ATTACH, &sc->sc_drvbpf, &sc->sc_rxtap.head, RUN_RX_RADIOTAP_PRESENT,
                       &sc->sc_txtap.head, RUN_TX_RADIOTAP_PRESENT);

    ieee80211_announce(ic);
    sc->attached = true;
    usbwifi_attached(self, sc->sc_udev);
    config_mountroot(self, run_attach_hook);
}

int run_detach(device_t self, int)
{
    run_softc* sc = device_private<run_softc>(self);
    ifnet* ifp = ifp_of(sc);
    if (!sc->attached)
        return 0;
    pmf_device_deregister(self);
    {
        usbwifi_detaching held(ifp);
        spl_guard usb(IPL_VM);
        atomic_or_uint(&sc->run_flags, run_flag::detaching);
        if (ifp->if_flags & IFF_RUNNING) {
            run_stop(ifp, 0);
            usbwifi_work_halt(sc->sc_udev, work_of(sc));
        }
        ifp->if_flags &= uint16_t(~(IFF_RUNNING | IFF_OACTIVE));
    }
    {
        spl_guard usb(IPL_VM);
        usbwifi_detach80211(&sc->sc_ic, nullptr);
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    usbwifi_work_halt(sc->sc_udev, work_of(sc));
    usbwifi_work_destroy(work_of(sc));
    mutex_destroy(&sc->sc_media_mtx);
    sc->attached = false;
    return 0;
}

int run_activate(device_t self, int action)
{
    run_softc* sc = device_private<run_softc>(self);
    return usbwifi_activate(action, ifp_of(sc), sc->attached);
}

} // namespace

constexpr auto run_match = usbwifi_match<run_devs>;

constinit cfattach run_ca =
    usbwifi_cfattach<run_softc>("run", run_match, run_attach, run_detach, run_activate);

// The driver has nothing to do when its module starts or stops.
constexpr auto if_run_modcmd = module_library_command;
MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, if_run, "wlan", if_run_modcmd);
