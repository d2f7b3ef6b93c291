// athn_usb's frame paths: transmit behind the firmware's frame headers on the bulk-out pipe, the receive
// stream on the bulk-in pipe with records reassembled across transfers, and the beacons the firmware asks
// for with its beacon alert.
//
// Completions run in USB soft-interrupt context; txbuf_lock guards the free transmit buffers between the
// start routine and the completions; delivery and beacons run at IPL_NET.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_athn_usbvar.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net80211/crypto.h"
#include "net80211/frame.h"

namespace {

constexpr uint32_t TX_TIMEOUT_MS = 5000;
constexpr int TX_WATCHDOG = 5;
constexpr unsigned FCS_LEN = 4;
constexpr unsigned MIN_DATALEN = 14;
constexpr int NOISE_FLOOR = -95;
constexpr unsigned QOS_HDR = 26, ADDR4_HDR = 30, RX_PAD = 2;
constexpr unsigned TX_HEAD = sizeof(ar_stream_hdr) + sizeof(ar_htc_frame_hdr);
constexpr unsigned TIM_DTIM_COUNT = 2; // byte of the TIM element, behind its identifier and length

ifnet* ifp_of(athn_usb_softc* usc) { return athn_ifp(&usc->sc_sc); }

void release_tx(athn_usb_softc* usc, athn_usb_tx_data* data)
{
    mutex_guard held(&usc->txbuf_lock);
    usc->tx_free.push_back(data);
}

// Ends the flight of a transmit buffer handed over by athn_usb_tx(). The buffer goes back to the
// free list before the status is looked at, so that the restart further down finds at least that
// one.
void athn_usb_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    athn_usb_tx_data* data = static_cast<athn_usb_tx_data*>(priv);
    athn_usb_softc* usc = data->sc;
    ifnet* ifp = ifp_of(usc);
    if (athn_usb_dying(usc))
        return;
    spl_guard net(IPL_NET);
    release_tx(usc, data);
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(usc->tx_data_pipe);
        if (status != USBD_CANCELLED && status != USBD_NOT_STARTED)
            if_statinc(ifp, if_oerrors);
        return;
    }
    usc->sc_sc.tx_timer = 0;
    if_statinc(ifp, if_opackets);
    if (ifp->if_flags & IFF_OACTIVE) {
        ifp->if_flags &= uint16_t(~IFF_OACTIVE);
        athn_usb_start(ifp);
    }
}

uint32_t protection_of(athn_usb_softc* usc, unsigned len)
{
    ieee80211com* ic = &usc->sc_sc.sc_ic;
    // len + 3 >= threshold is the same test as len + 4 > threshold, so the FCS counts. With a
    // threshold of 2347, a 2343-byte frame gets past and a 2344-byte one asks for RTS/CTS,
    // whatever the protection mode says.
    if (len + 3 >= ic->ic_rtsthreshold)
        return AR_HTC_TX_RTSCTS;
    if (ic->ic_flags & IEEE80211_F_USEPROT)
        return ic->ic_protmode == IEEE80211_PROT_CTSONLY  ? AR_HTC_TX_CTSONLY
               : ic->ic_protmode == IEEE80211_PROT_RTSCTS ? AR_HTC_TX_RTSCTS
                                                          : 0;
    return 0;
}

// Sends m to ni; always consumes the frame. The node reference stays the caller's.
int athn_usb_tx(athn_usb_softc* usc, mbuf* m, ieee80211_node* ni, athn_usb_tx_data* data)
{
    athn_softc* sc = &usc->sc_sc;
    ieee80211com* ic = &sc->sc_ic;
    if (!ieee80211_tx_protect(ic, ni, m))
        return ENOBUFS;
    // The header and length are read after ieee80211_tx_protect(), so bytes it may add are counted
    // in the size check and the copy.
    auto* wh = m->data_as<ieee80211_frame>();
    const bool is_data = (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA;
    const unsigned hdrlen = is_data ? sizeof(ar_tx_frame_hdr) : sizeof(ar_tx_mgmt_hdr);
    const unsigned len = unsigned(m->pkthdr.len);
    if (TX_HEAD + hdrlen + len > ATHN_USB_TXBUFSZ) {
        // A frame that does not fit behind its headers is dropped rather than copied past the buffer.
        m_freem(m);
        return EMSGSIZE;
    }
    if (sc->sc_drvbpf) {
        const uint8_t flags = (wh->i_fc[1] & IEEE80211_FC1_WEP) ? IEEE80211_RADIOTAP_F_WEP : 0;
        ieee80211_radiotap_fill(&sc->sc_txtap.head, flags, 0, ic->ic_curchan);
        bpf_ops->bpf_mtap2(sc->sc_drvbpf, &sc->sc_txtap, uint32_t(sc->sc_txtap_len), m, BPF_TAP_OUT);
    }
    const uint8_t node = reinterpret_cast<athn_node*>(ni)->sta_index;
    uint8_t* p = data->buf;
    auto* sh = reinterpret_cast<ar_stream_hdr*>(p);
    // The stream length covers what follows the stream header, the HTC length what follows the HTC
    // header, so the two differ by sizeof(ar_htc_frame_hdr).
    sh->len = uint16_t(sizeof(ar_htc_frame_hdr) + hdrlen + len);
    sh->tag = AR_USB_TX_STREAM_TAG;
    auto* htc = reinterpret_cast<ar_htc_frame_hdr*>(p + sizeof *sh);
    memset(htc, 0, sizeof *htc);
    htc->endpoint_id = is_data ? usc->data_ep[0] : usc->mgmt_ep;
    htc->payload_len = uint16_t(hdrlen + len);
    uint8_t* h = p + TX_HEAD;
    memset(h, 0, hdrlen);
    if (is_data) {
        auto* txf = reinterpret_cast<ar_tx_frame_hdr*>(h);
        txf->data_type = AR_HTC_AMPDU_NONE;
        txf->node_idx = node;
        txf->flags = protection_of(usc, len);
        txf->key_idx = AR_KEY_NONE;
    } else {
        auto* txm = reinterpret_cast<ar_tx_mgmt_hdr*>(h);
        txm->node_idx = node;
        txm->key_idx = AR_KEY_NONE;
    }
    // The frame is copied into the transfer's own buffer, so the mbuf can go now, while data->buf
    // must stay untouched until athn_usb_txeof() runs.
    m_copydata(m, 0, int(len), h + hdrlen);
    m_freem(m);
    // XFER_FORCE_SHORT makes a transfer that is an exact multiple of the packet size end with a
    // zero-length packet, so the device sees where it stops.
    usbd_setup_xfer(data->xfer, data, p, TX_HEAD + hdrlen + len, XFER_FORCE_SHORT, TX_TIMEOUT_MS,
                    athn_usb_txeof);
    const usbd_status status = usbd_transfer(data->xfer);
    if (status != USBD_IN_PROGRESS && status != USBD_NORMAL_COMPLETION)
        return EIO;
    return 0;
}

athn_usb_tx_data* take_tx(athn_usb_softc* usc)
{
    mutex_guard held(&usc->txbuf_lock);
    return usc->tx_free.pop_front();
}

} // namespace

void athn_usb_start(ifnet* ifp)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(ifp->if_softc);
    athn_softc* sc = &usc->sc_sc;
    if (athn_usb_dying(usc) || (ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING)
        return;
    for (;;) {
        // A buffer is taken before a frame is dequeued, so a frame never leaves the queue without
        // somewhere to put it; with no frame, the buffer goes back.
        athn_usb_tx_data* data = take_tx(usc);
        if (data == nullptr) {
            ifp->if_flags |= IFF_OACTIVE;
            return;
        }
        ieee80211_node* ni;
        mbuf* m = ieee80211_dequeue(&sc->sc_ic, &ni);
        if (m == nullptr) {
            release_tx(usc, data);
            return;
        }
        int error;
        {
            spl_guard net(IPL_NET);
            error = athn_usb_tx(usc, m, ni, data);
        }
        // The reference came with the dequeued frame; athn_usb_tx() does not consume it, so it is
        // dropped on success and on error alike.
        ieee80211_free_node(ni);
        if (error != 0) {
            if_statinc(ifp, if_oerrors);
            release_tx(usc, data);
            continue;
        }
        sc->tx_timer = TX_WATCHDOG;
        ifp->if_timer = 1;
    }
}

void athn_usb_watchdog(ifnet* ifp)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(ifp->if_softc);
    athn_softc* sc = &usc->sc_sc;
    // The timer is rearmed only while tx_timer is counting. From 5, the ticks give 4, 3, 2, 1, and
    // the fifth reaches 0, reports the timeout and leaves without running the stack's own
    // watchdog.
    ifp->if_timer = 0;
    if (sc->tx_timer > 0) {
        if (--sc->tx_timer == 0) {
            printf("%s: device timeout\n", device_xname(sc->sc_dev));
            if_statinc(ifp, if_oerrors);
            return;
        }
        ifp->if_timer = 1;
    }
    ieee80211_watchdog(&sc->sc_ic);
}

// Receive

int athn_usb_rx_submit(athn_usb_softc* usc)
{
    // There is a single receive transfer and buffer, so this must not be called while rx_buf is
    // still being parsed. No timeout is set, as the pipe may be idle for any length of time.
    usbd_setup_xfer(usc->rx_xfer, usc, usc->rx_buf, ATHN_USB_RXBUFSZ, XFER_SHORT_OK, USBD_NO_TIMEOUT,
                    athn_usb_rxeof);
    const usbd_status status = usbd_transfer(usc->rx_xfer);
    return status == USBD_IN_PROGRESS || status == USBD_NORMAL_COMPLETION ? 0 : EIO;
}

void athn_usb_rx_partial_clear(athn_usb_softc* usc)
{
    if (usc->rx_partial.m)
        m_freem(usc->rx_partial.m);
    usc->rx_partial = {};
}

namespace {

uint8_t radiotap_rate(uint8_t code)
{
    if (code & AR_RX_RATE_MCS)
        return code;
    // The result is in units of 500 kb/s. The mask drops bit 2 and the high bits: code 0x0d
    // becomes 0x09, index 1, which is 11, or 5.5 Mb/s.
    if (code & AR_RX_RATE_CCK) {
        constexpr uint8_t cck[4] = {22, 11, 4, 2}; // codes 8 to 11
        return cck[(code & 0x0b) - 8 < 4 ? (code & 0x0b) - 8 : 3];
    }
    for (const athn_rate& r : athn_rates)
        if (r.phy == ATHN_PHY_OFDM && r.hwrate == code)
            return r.rate;
    return 0;
}

// Takes over m: it is either dropped and counted or passed to ieee80211_input(). What arrives is
// one stream record: HTC header, receive status, frame, perhaps trailing bytes. len is kept beside
// the mbuf and has to follow the trims that later checks depend on.
void athn_usb_rx_frame(athn_usb_softc* usc, mbuf* m)
{
    athn_softc* sc = &usc->sc_sc;
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = ifp_of(usc);
    const auto drop = [ifp, m]() {
        m_freem(m);
        if_statinc(ifp, if_ierrors);
    };
    unsigned len = unsigned(m->pkthdr.len);
    if (len < sizeof(ar_htc_frame_hdr))
        return drop();
    const auto* htc = m->data_as<ar_htc_frame_hdr>();
    if (htc->endpoint_id == 0)
        return drop();
    if (htc->flags & AR_HTC_FLAG_TRAILER) {
        // control[0] holds the trailer's length. The subtraction cannot wrap, since len was
        // checked against the header above, and a negative m_adj() cuts from the tail.
        const unsigned trailer = htc->control[0];
        if (trailer > len - sizeof *htc)
            return drop();
        m_adj(m, -int(trailer));
        len -= trailer;
    }
    m_adj(m, int(sizeof *htc));
    len -= unsigned(sizeof *htc);
    if (len < sizeof(ar_rx_status))
        return drop();
    ar_rx_status rs;
    m_copydata(m, 0, sizeof rs, &rs);
    const unsigned datalen = rs.rs_datalen;
    if (datalen < MIN_DATALEN || sizeof rs + datalen > len)
        return drop();
    m_adj(m, int(sizeof rs));
    if (len - sizeof rs > datalen)
        m_adj(m, -int(len - sizeof rs - datalen)); // nothing of what follows the frame is handed on
    m->pkthdr.rcvif = ifp->if_index;

    spl_guard net(IPL_NET);
    auto* wh = m->data_as<ieee80211_frame>();
    const uint8_t type = wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK;
    if (type == IEEE80211_FC0_TYPE_MGT || type == IEEE80211_FC0_TYPE_DATA) {
        const unsigned hdrlen = ieee80211_anyhdrsize(wh->i_fc);
        // Headers of 26 and 30 bytes are followed by two bytes that bring the body to a multiple
        // of four (28, 32). The header is moved up over them and the front trimmed; source and
        // destination overlap, hence memmove(). The length test makes sure header, pad and FCS are
        // there.
        if ((hdrlen == QOS_HDR || (hdrlen == ADDR4_HDR && !ieee80211_is_qosdata(wh->i_fc))) &&
            datalen >= hdrlen + RX_PAD + FCS_LEN) {
            memmove(m->data + RX_PAD, m->data, hdrlen);
            m_adj(m, int(RX_PAD));
            wh = m->data_as<ieee80211_frame>();
        }
    }
    const int rssi = rs.rs_rssi + NOISE_FLOOR;
    if (sc->sc_drvbpf) {
        athn_rx_radiotap* tap = &sc->sc_rxtap;
        // The FCS is still on the frame when it is tapped, so the flag says so; it is cut off
        // after the tap, before the stack sees the frame.
        tap->flags = IEEE80211_RADIOTAP_F_FCS;
        if ((rs.rs_rate & AR_RX_RATE_CCK) && !(rs.rs_rate & AR_RX_RATE_MCS) &&
            (rs.rs_rate & AR_RX_RATE_SHORTPRE))
            tap->flags |= IEEE80211_RADIOTAP_F_SHORTPRE;
        if ((rs.rs_rate & AR_RX_RATE_MCS) && !(rs.rs_flags & AR_RXS_FLAG_GI))
            tap->flags |= IEEE80211_RADIOTAP_F_SHORTGI;
        tap->tsft = uint64_t(rs.rs_tstamp);
        tap->rate = radiotap_rate(rs.rs_rate);
        tap->chan_freq = ic->ic_curchan->ic_freq;
        tap->chan_flags = ic->ic_curchan->ic_flags;
        tap->dbm_antsignal = int8_t(rssi);
        tap->antenna = rs.rs_antenna;
        bpf_ops->bpf_mtap2(sc->sc_drvbpf, tap, uint32_t(sc->sc_rxtap_len), m, BPF_TAP_IN);
    }
    m_adj(m, -int(FCS_LEN));
    ieee80211_node* ni = ieee80211_find_rxnode(ic, m->data);
    (void)ieee80211_input(ic, m, ni, rssi, 0);
    ieee80211_free_node(ni);
}

mbuf* new_record(unsigned len)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return nullptr;
    if (len > unsigned(MHLEN) && !m_clget(m, MB_DONTWAIT)) {
        m_freem(m);
        return nullptr;
    }
    m->len = m->pkthdr.len = int(len);
    return m;
}

// The outer mask turns the 4 of an aligned length into 0: 5 gives 3, 8 gives 0.
unsigned pad_of(unsigned len) { return (4 - (len & 3)) & 3; }

} // namespace

// The bulk-in stream is a run of records, each a stream header, len bytes and padding to four, and
// a transfer may end anywhere inside the last two. rx_partial carries the position over. Exactly
// one resubmission follows a transfer unless the device is going or the pipe was cancelled.
void athn_usb_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    athn_usb_softc* usc = static_cast<athn_usb_softc*>(priv);
    ifnet* ifp = ifp_of(usc);
    if (athn_usb_dying(usc))
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_NOT_STARTED || status == USBD_CANCELLED)
            return;
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(usc->rx_data_pipe);
        (void)athn_usb_rx_submit(usc);
        return;
    }
    uint32_t n = 0;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
    if (n > ATHN_USB_RXBUFSZ)
        n = ATHN_USB_RXBUFSZ;
    const uint8_t* buf = usc->rx_buf;
    athn_usb_rx_partial& part = usc->rx_partial;

    // The rest of a record begun in an earlier transfer, and its padding.
    if (part.left > 0) {
        const unsigned take = min(part.left, n);
        // A record with no mbuf is still counted through, so its bytes are skipped and the stream
        // stays in step.
        if (part.m)
            memcpy(part.m->data + part.offs, buf, take);
        part.offs += take;
        part.left -= take;
        buf += take;
        n -= take;
        if (part.left > 0) {
            (void)athn_usb_rx_submit(usc);
            return;
        }
        if (part.m) {
            mbuf* m = std::exchange(part.m, nullptr);
            athn_usb_rx_frame(usc, m);
        }
    }
    if (part.pad > 0) {
        const unsigned skip = min(part.pad, n);
        part.pad -= skip;
        buf += skip;
        n -= skip;
    }

    while (n >= sizeof(ar_stream_hdr)) {
        const unsigned len = load<le16>(buf), tag = load<le16>(buf + 2);
        // Without a valid tag there is no length to go by for finding the next record, so the rest
        // of the transfer is given up.
        if (tag != AR_USB_RX_STREAM_TAG) {
            if_statinc(ifp, if_ierrors);
            break;
        }
        buf += sizeof(ar_stream_hdr);
        n -= unsigned(sizeof(ar_stream_hdr));
        mbuf* m = len <= ATHN_USB_RX_MAXLEN ? new_record(len) : nullptr;
        if (m == nullptr)
            if_statinc(ifp, if_ierrors); // too long for a cluster, or no memory: skipped
        if (len > n) {
            if (m)
                memcpy(m->data, buf, n);
            // With len 1000 and 600 bytes left in the transfer, offs is 600, left 400 and pad 0;
            // the next transfer supplies the 400 first.
            part = {m, n, len - n, pad_of(len)};
            break;
        }
        if (m) {
            memcpy(m->data, buf, len);
            athn_usb_rx_frame(usc, m);
        }
        // The padding itself may be cut off. With len 5 and n 6, step is 6 and part.pad 5 + 3 - 6
        // = 2, skipped at the start of the next transfer.
        const unsigned step = min(len + pad_of(len), n);
        part.pad = len + pad_of(len) - step;
        buf += step;
        n -= step;
    }
    (void)athn_usb_rx_submit(usc);
}

// Beacons

namespace {

// The single beacon buffer returns whatever the status; without it athn_usb_swba() would send no
// further beacon.
void athn_usb_bcneof(usbd_xfer*, void* priv, usbd_status status)
{
    athn_usb_tx_data* data = static_cast<athn_usb_tx_data*>(priv);
    athn_usb_softc* usc = data->sc;
    if (status == USBD_STALLED)
        usbd_clear_endpoint_stall_async(usc->tx_data_pipe);
    mutex_guard held(&usc->txbuf_lock);
    usc->bcn_buf = data;
}

} // namespace

void athn_usb_swba(athn_usb_softc* usc)
{
    athn_softc* sc = &usc->sc_sc;
    ieee80211com* ic = &sc->sc_ic;
    spl_guard net(IPL_NET);
    // Counts down once per alert, before anything can return early, so it keeps pace even when a
    // beacon is skipped. A period of 3 runs 2, 1, 0, 2; a period of 0 or 1 stays at 0.
    if (ic->ic_dtim_count == 0)
        ic->ic_dtim_count = uint8_t(ic->ic_dtim_period > 0 ? ic->ic_dtim_period - 1 : 0);
    else
        ic->ic_dtim_count--;
    athn_usb_tx_data* data;
    {
        mutex_guard held(&usc->txbuf_lock);
        // Taking the pointer out under the lock makes this call the buffer's owner until
        // athn_usb_bcneof() or give_back() returns it.
        data = std::exchange(usc->bcn_buf, nullptr);
    }
    if (data == nullptr)
        return; // the last beacon is still on its way
    ieee80211_node* ni = ic->ic_bss;
    mbuf* m = ni ? ieee80211_beacon_alloc(ic, ni, &usc->bo) : nullptr;
    const auto give_back = [usc, data]() {
        mutex_guard held(&usc->txbuf_lock);
        usc->bcn_buf = data;
    };
    if (m == nullptr)
        return give_back();
    // The stack builds the beacon with a DTIM count of 0; it carries the count of this alert.
    if (ic->ic_opmode == IEEE80211_M_HOSTAP)
        usc->bo.bo_tim[TIM_DTIM_COUNT] = ic->ic_dtim_count;
    const unsigned len = unsigned(m->pkthdr.len);
    if (TX_HEAD + 4 + len > ATHN_USB_TXBUFSZ) {
        m_freem(m);
        return give_back();
    }
    auto* wh = m->data_as<ieee80211_frame>();
    // The sequence number sits above four fragment bits: 5 is stored as 0x0050, and the 16-bit
    // cast wraps 4096 to 0. A non-null m implies a non-null ni, so ni can be used here.
    store<le16>(wh->i_seq, uint16_t(ni->ni_txseqs[0] << 4));
    ni->ni_txseqs[0]++;
    uint8_t* p = data->buf;
    auto* sh = reinterpret_cast<ar_stream_hdr*>(p);
    sh->len = uint16_t(sizeof(ar_htc_frame_hdr) + 4 + len);
    sh->tag = AR_USB_TX_STREAM_TAG;
    auto* htc = reinterpret_cast<ar_htc_frame_hdr*>(p + sizeof *sh);
    memset(htc, 0, sizeof *htc);
    htc->endpoint_id = usc->beacon_ep;
    htc->payload_len = uint16_t(4 + len);
    // Four zero bytes precede the beacon; they are counted in both lengths and in the size check
    // above.
    memset(p + TX_HEAD, 0, 4);
    m_copydata(m, 0, int(len), p + TX_HEAD + 4);
    m_freem(m);
    usbd_setup_xfer(data->xfer, data, p, TX_HEAD + 4 + len, XFER_SHORT_OK, TX_TIMEOUT_MS, athn_usb_bcneof);
    const usbd_status status = usbd_transfer(data->xfer);
    if (status != USBD_IN_PROGRESS && status != USBD_NORMAL_COMPLETION)
        give_back();
}
