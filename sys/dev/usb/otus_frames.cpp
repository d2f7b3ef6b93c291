// otus' frame paths: the start routine that puts each 802.11 frame behind the 8-byte header the firmware
// expects in one of eight transmit transfers, their completion and the watchdog, and the receive completion
// that walks the bulk-in stream's records, passes command replies to the command layer and hands frames to
// the 802.11 layer.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_otusvar.h"
#include "dev/usb/ral_usb.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net80211/frame.h"

namespace {

// Sending and receiving meet only in the softc. otus_start pairs queued frames, management before
// data, with buffers from a free list that tx_lock guards; otus_tx copies a frame into its buffer
// and submits it, and otus_txeof gives the buffer back and may wake output. Receiving uses a
// single transfer: otus_rxeof walks the finished buffer record by record and only then submits it
// again, so nothing may keep a pointer into that buffer. Rates travel as indices into otus_rates,
// where OTUS_RATES itself means "no such rate".
constexpr uint32_t OTUS_TX_TIMEOUT = 1000; // ms
constexpr int OTUS_TX_WATCHDOG = 5;        // seconds
constexpr uint8_t OTUS_RADIOTAP_F_SHORTPRE = 0x02, OTUS_RADIOTAP_F_WEP = 0x04;
constexpr unsigned OTUS_RX_MIN_FRAME = AR_PLCP_HDR_LEN + sizeof(ar_rx_tail);             // 36
constexpr unsigned OTUS_RX_MIN_BODY = OTUS_RX_MIN_FRAME + 4;                             // and the FCS
// Row numbers in otus_rates: rows 0 to 3 are CCK and rows from 4 up are OFDM, so one comparison
// tells them apart. From row 9 (72, or 36 Mb/s) a frame goes out on a single chain.
constexpr unsigned OTUS_RIDX_OFDM6 = 4, OTUS_RIDX_OFDM24 = 6, OTUS_RIDX_OFDM_SINGLE = 9; // rows below

struct otus_rate {
    uint8_t rate; // 500 kb/s
    uint8_t mcs;  // the hardware's code
};
constexpr otus_rate otus_rates[OTUS_RATES] = {{2, 0x0},  {4, 0x1},  {11, 0x2}, {22, 0x3},
                                              {12, 0xb}, {18, 0xf}, {24, 0xa}, {36, 0xe},
                                              {48, 0x9}, {72, 0xd}, {96, 0x8}, {108, 0xc}};
// The row constants are plain numbers, so a reordered table has to fail here rather than send at
// wrong rates.
static_assert(otus_rates[OTUS_RIDX_OFDM6].rate == 12 && otus_rates[OTUS_RIDX_OFDM24].rate == 24);

const char* xname(const otus_softc* sc) { return device_xname(sc->sc_dev); }
ifnet* ifp_of(otus_softc* sc) { return &sc->sc_ec.ec_if; }
bool gone(const otus_softc* sc) { return atomic_load_relaxed(&sc->gone); }

} // namespace

// The result OTUS_RATES is one past the last row; a caller must test for it before indexing, as
// otus_tx does.
unsigned otus_rate_index(uint8_t rate)
{
    for (unsigned i = 0; i < OTUS_RATES; i++)
        if (otus_rates[i].rate == rate)
            return i;
    return OTUS_RATES;
}

// Adds a retry to the counter that stands beside the amn_txcnt otus_tx raises. The priority is
// raised first so that ic_bss cannot change between the test and the use.
void otus_bss_retry(otus_softc* sc)
{
    spl_guard net(IPL_NET);
    if (ieee80211_node* ni = sc->sc_ic.ic_bss)
        otus_node_of(ni)->amn.amn_retrycnt++;
}

namespace {

// Transmit

void otus_put_tx(otus_softc* sc, otus_tx_data* data)
{
    mutex_guard held(&sc->tx_lock);
    data->next = sc->tx_free;
    sc->tx_free = data;
}

// Pops the buffer most recently returned, or gives null when all are in flight. From then on the
// caller owns it and must either submit it or put it back.
otus_tx_data* otus_take_tx(otus_softc* sc)
{
    mutex_guard held(&sc->tx_lock);
    otus_tx_data* data = sc->tx_free;
    if (data)
        sc->tx_free = data->next;
    return data;
}

// A failed transfer gives its buffer back and lets output go on, as a successful one does.
void otus_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    otus_tx_data* data = static_cast<otus_tx_data*>(priv);
    otus_softc* sc = data->sc;
    ifnet* ifp = ifp_of(sc);
    // The buffer goes back before output may resume, so that a start routine which had stopped for
    // want of one finds it.
    otus_put_tx(sc, data);
    spl_guard net(IPL_NET);
    if (usbwifi_tx_done(nullptr, ifp, sc->data_tx_pipe, status))
        usbwifi_tx_resume(ifp, &sc->tx_timer, !(ifp->if_flags & IFF_RUNNING));
}

// Sends one frame into `data`; the frame is freed whatever happens, the node is the caller's.
int otus_tx(otus_softc* sc, mbuf* m, ieee80211_node* ni, otus_tx_data* data)
{
    ieee80211com* ic = &sc->sc_ic;
    // Noted before the protection step for the radiotap flags below, whereas wh is fetched after
    // that step so that it points into the frame as it will be sent.
    const bool protected_frame = m->data_as<ieee80211_frame>()->i_fc[1] & IEEE80211_FC1_WEP;
    if (!ieee80211_tx_protect(ic, ni, m))
        return ENOBUFS;
    auto* wh = m->data_as<ieee80211_frame>();
    const unsigned len = unsigned(m->pkthdr.len);
    // The length is checked after protection, which can lengthen the frame.
    if (sizeof(ar_tx_head) + len > OTUS_TXBUFSZ) {
        // Larger than the transfer holds: dropped rather than copied past the buffer.
        m_freem(m);
        return EMSGSIZE;
    }
    const bool multicast = ieee80211_is_multicast(wh->i_addr1);
    const bool data_frame = (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA;
    unsigned ridx;
    // On a 5 GHz channel there is no CCK, whatever the mode: a scan in the automatic mode sends there too.
    const bool five =
        ic->ic_curmode == IEEE80211_MODE_11A || (ic->ic_curchan && ieee80211_is_chan_5ghz(ic->ic_curchan));
    // Group frames and management frames take the lowest rate of the band, row 4 (6 Mb/s) on 5 GHz
    // and row 0 (1 Mb/s) elsewhere, since receivers of any capability must be able to decode them.
    if (multicast || !data_frame) {
        ridx = five ? OTUS_RIDX_OFDM6 : 0;
    } else if (ic->ic_fixed_rate != -1) {
        ridx = sc->fixed_ridx;
    } else {
        // ni_txrate may be negative or out of range; OTUS_RATES then stands in and is caught by
        // the check below.
        ridx = ni->ni_txrate >= 0 && ni->ni_txrate < int(WLAN_RATE_MAXSIZE)
                   ? otus_node_of(ni)->ridx[ni->ni_txrate]
                   : OTUS_RATES;
    }
    // A rate the table lacks goes at the mode's basic rate rather than past the table.
    if (ridx >= OTUS_RATES)
        ridx = five ? OTUS_RIDX_OFDM6 : 0;
    const bool ofdm = ridx >= OTUS_RIDX_OFDM6;
    uint16_t macctl = AR_TX_MAC_BACKOFF | AR_TX_MAC_HW_DURATION;
    if (multicast) {
        // Nobody acknowledges a group frame, so waiting for an ACK would only cause pointless
        // retries.
        macctl |= AR_TX_MAC_NOACK;
    } else {
        // The threshold counts the 4-byte FCS, which len does not include. Below it, protection
        // matters only for OFDM frames, which older CCK stations cannot hear as a busy medium.
        if (len + 4 >= ic->ic_rtsthreshold)
            macctl |= AR_TX_MAC_RTS;
        else if ((ic->ic_flags & IEEE80211_F_USEPROT) && ofdm) {
            if (ic->ic_protmode == IEEE80211_PROT_CTSONLY)
                macctl |= AR_TX_MAC_CTS;
            else if (ic->ic_protmode == IEEE80211_PROT_RTSCTS)
                macctl |= AR_TX_MAC_RTS;
        }
    }
    // A mask of 1 for rows 9 and up, else the configured chains. For example, row 6 gives code 0xa
    // on tx_chains, and row 9 gives code 0xd on one chain.
    const uint32_t chains = ridx >= OTUS_RIDX_OFDM_SINGLE ? 1 : sc->tx_chains;
    const uint32_t phyctl = (ofdm ? AR_TX_PHY_MT_OFDM : AR_TX_PHY_MT_CCK) | chains << AR_TX_PHY_CHAIN_SHIFT |
                            uint32_t(otus_rates[ridx].mcs) << AR_TX_PHY_RATE_SHIFT;
    if (!multicast)
        otus_node_of(ni)->amn.amn_txcnt++;
    auto* head = reinterpret_cast<ar_tx_head*>(data->buf);
    // The header announces the FCS though the transfer does not carry it: a frame of 100 bytes is
    // announced as 104 and sent as 8 + 100 = 108 bytes.
    head->len = uint16_t(len + 4);
    head->macctl = macctl;
    head->phyctl = phyctl;
    if (sc->sc_drvbpf) {
        ieee80211_channel* c = ic->ic_curchan;
        ieee80211_radiotap_fill(&sc->sc_txtap.head, protected_frame ? OTUS_RADIOTAP_F_WEP : 0,
                                otus_rates[ridx].rate, c);
        bpf_ops->bpf_mtap2(sc->sc_drvbpf, &sc->sc_txtap, OTUS_RADIOTAP_LEN, m, BPF_TAP_OUT);
    }
    // Flattens the chain into the transfer's own buffer, so the mbuf can go at once and nothing
    // but `data` has to outlive this call.
    m_copydata(m, 0, int(len), data->buf + sizeof *head);
    m_freem(m);
    usbd_setup_xfer(data->xfer, data, data->buf, uint32_t(sizeof *head + len), XFER_FORCE_SHORT,
                    OTUS_TX_TIMEOUT, otus_txeof);
    // The transfer normally completes later, so "in progress" is the usual success; otus_txeof
    // then returns the buffer.
    const usbd_status status = usbd_transfer(data->xfer);
    return status == USBD_IN_PROGRESS || status == USBD_NORMAL_COMPLETION ? 0 : EIO;
}

} // namespace

void otus_start(ifnet* ifp)
{
    otus_softc* sc = static_cast<otus_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    if (gone(sc) || (ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING)
        return;
    // Holds a buffer across turns of the loop: a frame that fails or cannot be encapsulated leaves
    // it here for the next one.
    otus_tx_data* data = nullptr;
    for (;;) {
        if (data == nullptr && (data = otus_take_tx(sc)) == nullptr) {
            // With no buffer left the flag makes later calls return at once, until a completion
            // lets output resume.
            ifp->if_flags |= IFF_OACTIVE;
            return;
        }
        mbuf* m;
        ieee80211_node* ni;
        // Management frames go first and in any state, as scanning and associating depend on them;
        // data has to wait for the RUN state.
        if (ifq_poll(&ic->ic_mgtq) != nullptr) {
            m = ifq_dequeue(&ic->ic_mgtq);
            ni = ieee80211_frame_node(m);
            m->pkthdr.context = nullptr;
            if (ic->ic_rawbpf)
                bpf_ops->bpf_mtap(ic->ic_rawbpf, m, BPF_TAP_OUT);
        } else {
            if (ic->ic_state != IEEE80211_S_RUN || (m = ifq_dequeue(&ifp->if_snd)) == nullptr) {
                // Nothing to send: the unused buffer must return to the list or it would be lost
                // to later calls.
                otus_put_tx(sc, data);
                return;
            }
            if ((m = ieee80211_encap_data(ic, m, &ni, ieee80211_drops::counted)) == nullptr)
                continue;
        }
        const int error = otus_tx(sc, m, ni, data);
        ieee80211_free_node(ni);
        if (error) {
            // The buffer was not handed over: it carries the next frame.
            if_statinc(ifp, if_oerrors);
            continue;
        }
        // The buffer now belongs to the transfer, so the next turn must take another. Both timers
        // are armed anew with each frame submitted.
        data = nullptr;
        sc->tx_timer = OTUS_TX_WATCHDOG;
        ifp->if_timer = 1;
    }
}

void otus_watchdog(ifnet* ifp)
{
    otus_softc* sc = static_cast<otus_softc*>(ifp->if_softc);
    ral_watchdog(ifp, &sc->sc_ic, sc->sc_dev, &sc->tx_timer);
}

namespace {

// Receive

void otus_rx_submit(otus_softc* sc)
{
    otus_rx_data* data = &sc->rx_data;
    usbd_setup_xfer(data->xfer, data, data->buf, OTUS_RXBUFSZ, XFER_SHORT_OK, USBD_NO_TIMEOUT, otus_rxeof);
    const usbd_status error = usbd_transfer(data->xfer);
    if (error != USBD_IN_PROGRESS && error != USBD_NORMAL_COMPLETION)
        printf("%s: could not queue Rx xfer\n", xname(sc));
}

uint8_t otus_rx_rate(const uint8_t* plcp, bool ofdm)
{
    // An OFDM PLCP header keeps its rate code in the low four bits of the first byte; a CCK header
    // uses the whole byte.
    return ofdm ? ieee80211_ofdm_plcp_rate(plcp[0] & 0x0f) : ieee80211_cck_plcp_rate(plcp[0]);
}

// One frame record: PLCP, frame, FCS and the tail.
void otus_sub_rxeof(otus_softc* sc, const uint8_t* body, unsigned len)
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(sc);
    // Below 36 bytes the header and the tail would overlap, and the tail's address could fall
    // before the record.
    if (len < OTUS_RX_MIN_FRAME) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    const auto* tail = reinterpret_cast<const ar_rx_tail*>(body + len - sizeof(ar_rx_tail));
    const uint8_t* frame = body + AR_PLCP_HDR_LEN;
    if (tail->error & sc->rx_drop_mask) {
        // A Michael failure is reported only if the FCS was right, since a frame damaged on the
        // air would fail the MIC as well, and only if a whole 802.11 header is there to read.
        if (!(tail->error & AR_RX_ERROR_FCS) && (tail->error & AR_RX_ERROR_MMIC) &&
            len >= OTUS_RX_MIN_BODY + sizeof(ieee80211_frame)) {
            spl_guard net(IPL_NET);
            ieee80211_notify_hw_michael_failure(ic, frame, len - OTUS_RX_MIN_BODY);
        }
        if_statinc(ifp, if_ierrors);
        return;
    }
    // Lengths 36 to 39 pass the first check, but the unsigned subtraction below would wrap. A
    // record of 140 bytes yields a frame of 100.
    if (len < OTUS_RX_MIN_BODY) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    const unsigned mlen = len - OTUS_RX_MIN_BODY;
    if (mlen < sizeof(ieee80211_frame)) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    const bool qos =
        (frame[0] & (IEEE80211_FC0_TYPE_MASK | IEEE80211_FC0_SUBTYPE_QOS)) == IEEE80211_FC0_QOSDATA;
    // Puts the payload on a 4-byte boundary. The header is 24 bytes, plus 2 for QoS and 6 for a
    // fourth address: with one of them it is 26 or 30 and a shift of 2 gives 28 or 32; with
    // neither or both it is 24 or 32 already.
    const unsigned align = qos != ieee80211_has_addr4(frame) ? 2 : 0;
    mbuf* m;
    if (align + mlen > unsigned(MCLBYTES)) {
        // Longer than a cluster, as full-size frames of an MTU of 2290 are: a chain.
        m = m_devget(reinterpret_cast<const char*>(frame), int(mlen), 0, ifp->if_index);
        if (m == nullptr) {
            if_statinc(ifp, if_ierrors);
            return;
        }
    } else {
        m = m_gethdr(MB_DONTWAIT, MBT_DATA);
        if (m == nullptr) {
            if_statinc(ifp, if_ierrors);
            return;
        }
        // Small frames stay within the header mbuf; the shift counts towards the limit, as it uses
        // up the same space.
        if (align + mlen > unsigned(MHLEN) && !m_clget(m, MB_DONTWAIT)) {
            m_freem(m);
            if_statinc(ifp, if_ierrors);
            return;
        }
        m->data += align;
        memcpy(m->data, frame, mlen);
        m->pkthdr.rcvif = ifp->if_index;
        m->pkthdr.len = m->len = int(mlen);
    }
    const bool ofdm = (tail->status & AR_RX_STATUS_MT_MASK) == AR_RX_STATUS_MT_OFDM;
    if (sc->sc_drvbpf) {
        ieee80211_radiotap_fill(&sc->sc_rxtap.head,
                                !ofdm && (tail->status & AR_RX_STATUS_SHPREAMBLE) ? OTUS_RADIOTAP_F_SHORTPRE
                                                                                  : 0,
                                otus_rx_rate(body, ofdm), ic->ic_curchan);
        sc->sc_rxtap.tail.antsignal = int8_t(tail->rssi);
    }
    usbwifi_rx_input(ic, m, sc->sc_drvbpf, &sc->sc_rxtap, OTUS_RADIOTAP_LEN, tail->rssi);
}

// The records of one transfer: received frames, and command replies behind a PLCP header of their own.
void otus_rx_walk(otus_softc* sc, const uint8_t* buf, uint32_t count)
{
    // The reported count is capped at the buffer's size, so the walk cannot leave it.
    unsigned left = min(unsigned(count), OTUS_RXBUFSZ);
    while (left >= sizeof(ar_rx_head)) {
        const auto* head = reinterpret_cast<const ar_rx_head*>(buf);
        const unsigned len = head->len;
        // Without a valid tag and length there is no way to find the next record, so the rest of
        // the transfer is given up.
        if (head->tag != AR_RX_HEAD_TAG || len > left - sizeof *head)
            break;
        const uint8_t* body = buf + sizeof *head;
        if (len >= AR_PLCP_HDR_LEN) {
            // A reply is a record whose PLCP bytes all equal the marker value; a single differing
            // byte makes it a received frame.
            bool reply = true;
            for (unsigned i = 0; i < AR_PLCP_HDR_LEN; i++)
                reply = reply && body[i] == AR_PLCP_HDR_INTR;
            if (reply)
                otus_cmd_rxeof(sc, body + AR_PLCP_HDR_LEN, len - AR_PLCP_HDR_LEN);
            else
                otus_sub_rxeof(sc, body, len);
        }
        // Records start on 4-byte boundaries: 45 bytes of header and body advance by 48. The cap
        // covers a last record without its padding, which would otherwise wrap `left`.
        const unsigned step = min((unsigned(sizeof *head) + len + 3) & ~3u, left);
        buf += step;
        left -= step;
    }
}

} // namespace

void otus_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    otus_rx_data* data = static_cast<otus_rx_data*>(priv);
    otus_softc* sc = data->sc;
    uint32_t count;
    // A stall is cleared and reception goes on: command replies come this way too.
    const usbwifi_rx done = usbwifi_rx_done(xfer, status, sc->data_rx_pipe, gone(sc), &count);
    // Returning without a new submission is what ends reception.
    if (done == usbwifi_rx::stop)
        return;
    if (done == usbwifi_rx::data)
        otus_rx_walk(sc, data->buf, count);
    otus_rx_submit(sc);
}
