// urtwn's frames: eight transmit transfers per bulk-out pipe behind a 32-byte (40 on the RTL8192E)
// descriptor with its checksum, and one 16 KiB receive transfer per bulk-in pipe carrying several frames,
// each behind a 24-byte descriptor and the PHY status, at 128-byte steps. Nothing here touches the chip's
// registers.
#include "abi/bpf.h"
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/usb/if_urtwnvar.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"

namespace {

// All of these are bytes. PAD is a multiple of eight zero bytes placed between descriptor and
// frame, and RX_STEP is the boundary to which each received frame is rounded.
constexpr unsigned TX_DESC = 32, TX_DESC_92E = 40, RX_DESC = 24, RX_STEP = 128, PAD = 8;
constexpr unsigned RX_MIN_FRAME = 10, RX_MAX_FRAME = 2048, RX_SMALL_FRAME = 184;
constexpr uint32_t TX_TIMEOUT = 5000;
constexpr int TX_TIMER_SECONDS = 5;

// The descriptor's words and bits.
constexpr uint32_t TXDW0_FSG_LSG_OWN = 0x8c000000, TXDW0_BMCAST = 0x01000000;
constexpr unsigned TXDW0_OFFSET_SHIFT = 16;
constexpr uint32_t TXDW1_PAD = 0x04000000, TXDW1_AGGBK = 0x00000040, TXDW1_MACID_BCAST = 0x00000004;
constexpr unsigned TXDW1_QSEL_SHIFT = 8, TXDW1_RAID_SHIFT = 16;
constexpr uint32_t TXDW1_RAID_11B = 6, TXDW1_RAID_11BG = 4, TXDW1_QSEL_MGNT = 0x12;
// The fields combine as 6 << 16 = 0x60000 and 0x12 << 8 = 0x1200, giving 0x61200.
constexpr uint32_t TXDW1_MGNT = TXDW1_RAID_11B << TXDW1_RAID_SHIFT | TXDW1_QSEL_MGNT << TXDW1_QSEL_SHIFT;
constexpr uint32_t TXDW1_OTHER = TXDW1_RAID_11B << TXDW1_RAID_SHIFT | TXDW1_MACID_BCAST;
static_assert(TXDW1_MGNT == 0x61200 && TXDW1_OTHER == 0x60004);
constexpr uint32_t TXDW2_AGGBK_88E = 0x00010000, TXDW3_AGGBK_92E = 0x00000100, TXDW3_HWSEQ = 0x80000000;
constexpr unsigned TXDW3_SEQ_SHIFT = 16;
constexpr uint32_t TXDW4_RTSRATE_24 = 8, TXDW4_QOS = 0x40, TXDW4_HWSEQ = 0x80, TXDW4_DRVRATE = 0x100,
                   TXDW4_CTS2SELF = 0x2800, TXDW4_RTSEN = 0x3000;
// The two rate values are hardware rate indexes: 11 is the last entry of ridx2rate, 108 units or
// 54 Mb/s, and 0x13 is 19, which is 7 past RIDX_MCS_FIRST.
constexpr uint32_t TXDW5_RETRY_ALL = 0x0001ff00, TXDW5_RATE_OFDM54 = 11, TXDW5_RATE_MCS7 = 0x13;
constexpr uint32_t TXDW8_HWSEQ_92E = 0x8000;
constexpr unsigned TXDW9_SEQ_SHIFT_92E = 11;

constexpr uint32_t RXDW0_PKTLEN = 0x3fff, RXDW0_CRCERR = 0x4000, RXDW0_ICVERR = 0x8000,
                   RXDW0_PHYST = 0x04000000;
constexpr unsigned RXDW0_INFOSZ_SHIFT = 16;
constexpr uint32_t RXDW3_RATE = 0x3f, RXDW3_HT = 0x40;
constexpr unsigned RXDW2_PKTCNT_SHIFT = 16, RXDW2_PKTCNT_SHIFT_92E = 22;

constexpr uint8_t RADIOTAP_F_WEP = 0x04;
constexpr uint32_t RX_PRESENT = 0x2e, TX_PRESENT = 0x0a;

// The hardware rate index of a non-HT frame, in 500 kb/s.
constexpr uint8_t ridx2rate[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
// Indexes 0 to 3 are the CCK rates, 4 to 11 OFDM and 12 upward MCS. rssi_of and urtwn_rssi_average
// pick their formulas by the first bound, and the radiotap rate depends on the second.
constexpr unsigned RIDX_OFDM_FIRST = 4, RIDX_MCS_FIRST = 12;

const char* xname(urtwn_softc* sc) { return device_xname(sc->dev); }
ifnet* ifp_of(urtwn_softc* sc) { return &sc->ec.ec_if; }

// The cast on the top byte matters: shifted as a plain int, a value of 0x80 or more would run into
// the sign bit. Reading byte by byte also works at any alignment and on either byte order.
uint32_t le32_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v)
{
    for (unsigned n = 0; n < 4; n++)
        p[n] = uint8_t(v >> (8 * n));
}

// Declared early because the submit paths name these handlers, while the handlers in turn call
// urtwn_start and urtwn_rx_submit.
void urtwn_txeof(usbd_xfer*, void* priv, usbd_status status);
void urtwn_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);

} // namespace

// Transfer lists

int urtwn_alloc_rx_list(urtwn_softc* sc)
{
    for (int i = 0; i < sc->rx_npipes; i++) {
        urtwn_rx_entry* e = &sc->rx_data[i];
        e->sc = sc;
        e->pidx = i;
        if (const int error = usbd_create_xfer(sc->rx_pipes[i], URTWN_RXBUFSZ, 0, 0, &e->xfer)) {
            aprint_error_dev(sc->dev, "could not allocate xfer\n");
            // Frees the entries of earlier pipes too, so a caller that sees an error has nothing
            // left to undo.
            urtwn_free_rx_list(sc);
            return error;
        }
        e->buf = static_cast<uint8_t*>(usbd_get_buffer(e->xfer));
    }
    return 0;
}

int urtwn_alloc_tx_list(urtwn_softc* sc)
{
    mutex_guard held(&sc->tx_lock);
    for (int i = 0; i < sc->tx_npipes; i++)
        for (urtwn_tx_entry& e : sc->tx_data[i]) {
            e.sc = sc;
            e.pidx = i;
            // Stays false until the transfer and its buffer both exist, so an entry whose
            // allocation fails is not up for taking once the lock is dropped on the error path.
            e.idle = false;
            if (const int error =
                    usbd_create_xfer(sc->tx_pipes[i], URTWN_TXBUFSZ, XFER_FORCE_SHORT, 0, &e.xfer)) {
                aprint_error_dev(sc->dev, "could not allocate xfer\n");
                // urtwn_free_tx_list takes no lock of its own. Destroying transfers with tx_lock
                // held would shut out urtwn_txeof, which needs that lock to hand back its entry.
                mutex_released unlocked(&sc->tx_lock);
                urtwn_free_tx_list(sc);
                return error;
            }
            e.buf = static_cast<uint8_t*>(usbd_get_buffer(e.xfer));
            e.idle = true;
        }
    return 0;
}

// Walks the whole array rather than the pipes in use. Swapping each pointer for null before the
// destroy makes a second call, or one after a partial allocation, harmless.
void urtwn_free_rx_list(urtwn_softc* sc)
{
    for (urtwn_rx_entry& e : sc->rx_data)
        if (usbd_xfer* x = std::exchange(e.xfer, nullptr))
            usbd_destroy_xfer(x);
}

void urtwn_free_tx_list(urtwn_softc* sc)
{
    for (auto& list : sc->tx_data)
        for (urtwn_tx_entry& e : list) {
            // Cleared before the transfer is destroyed, so that urtwn_take_tx_entry passes over
            // the entry.
            e.idle = false;
            if (usbd_xfer* x = std::exchange(e.xfer, nullptr))
                usbd_destroy_xfer(x);
        }
}

// Claims the first idle entry of the pipe, or returns null when all are in use. The caller then
// owns the entry until it goes back through urtwn_put_tx_entry, either directly or by way of
// urtwn_tx.
urtwn_tx_entry* urtwn_take_tx_entry(urtwn_softc* sc, int pidx)
{
    mutex_guard held(&sc->tx_lock);
    for (urtwn_tx_entry& e : sc->tx_data[pidx])
        if (e.idle && e.xfer) {
            e.idle = false;
            return &e;
        }
    return nullptr;
}

// Only marks the entry free; it does not restart the queue. The entry must not be touched
// afterwards, since another caller may claim it as soon as the lock is released.
void urtwn_put_tx_entry(urtwn_softc* sc, urtwn_tx_entry* e)
{
    mutex_guard held(&sc->tx_lock);
    e->idle = true;
}

usbd_status urtwn_rx_submit(urtwn_softc* sc, urtwn_rx_entry* e)
{
    (void)sc;
    // No timeout, because a receive may wait indefinitely for traffic, and short transfers are
    // accepted because frames seldom fill the buffer. The entry itself is the callback's argument,
    // which is how urtwn_rxeof finds its buffer and pipe.
    usbd_setup_xfer(e->xfer, e, e->buf, URTWN_RXBUFSZ, XFER_SHORT_OK, USBD_NO_TIMEOUT, urtwn_rxeof);
    return usbd_transfer(e->xfer);
}

// Transmit

int urtwn_tx(urtwn_softc* sc, mbuf* m, ieee80211_node* ni, urtwn_tx_entry* e)
{
    // The entry belongs to this function from here on: each failure path puts it back, and after a
    // successful submit urtwn_txeof does. The mbuf and the node stay with the caller, which may
    // release both on return because the frame is copied into the entry's buffer.
    ieee80211com* ic = &sc->ic;
    const bool e92 = sc->chip & urtwn_chip::chip_92e;
    const unsigned d = e92 ? TX_DESC_92E : TX_DESC;
    auto* wh = m->data_as<ieee80211_frame>();
    const uint8_t type = wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK;
    const bool protect = wh->i_fc[1] & IEEE80211_FC1_WEP;
    if (protect) {
        if (ieee80211_crypto_encap(ic, ni, m) == nullptr) {
            urtwn_put_tx_entry(sc, e);
            return ENOBUFS;
        }
        // Encryption may move the start of the frame, so the earlier header pointer cannot be used
        // any more. The length is likewise taken only after this point, to include what encryption
        // added.
        wh = m->data_as<ieee80211_frame>();
    }
    const unsigned len = unsigned(m->pkthdr.len);
    // Keeps the transfer off a multiple of 64 bytes, which also keeps it off a multiple of a
    // 512-byte high-speed packet. With a 32-byte descriptor, a 96-byte frame makes 128 and is
    // padded to 136; a 100-byte frame makes 132 and needs nothing.
    const unsigned pad = (!e92 && (d + len) % 64 == 0) ? PAD : 0;
    // A frame that does not fit behind the descriptor is dropped, not copied past the buffer.
    if (d + pad + len > URTWN_TXBUFSZ) {
        urtwn_put_tx_entry(sc, e);
        return EMSGSIZE;
    }
    if (sc->drvbpf) {
        ieee80211_radiotap_fill(&sc->txtap.head, protect ? RADIOTAP_F_WEP : 0, 0, ic->ic_curchan);
        bpf_ops->bpf_mtap2(sc->drvbpf, &sc->txtap, URTWN_RADIOTAP_LEN, m, BPF_TAP_OUT);
    }
    const uint8_t* h = m->data_as<uint8_t>();
    // The mask keeps the type bits and the top subtype bit, so 0x88 matches QoS data while plain
    // data, 0x08, does not. The traffic identifier is then read from the low four bits of byte 24,
    // behind the 24-byte header.
    const bool hasqos = (h[0] & 0x8c) == 0x88;
    const uint32_t qsel = hasqos ? (h[24] & 0x0f) : type == IEEE80211_FC0_TYPE_DATA ? 0 : TXDW1_QSEL_MGNT;
    const bool group = ieee80211_is_multicast(wh->i_addr1);
    uint32_t w[10] = {};
    // For a 100-byte unicast frame behind a 32-byte descriptor this gives 0x8c200064: flags,
    // offset 0x20 in bits 16 and up, length 0x64 at the bottom. A group address adds 0x01000000.
    w[0] = len | d << TXDW0_OFFSET_SHIFT | (e92 ? 0 : TXDW0_FSG_LSG_OWN) | (group ? TXDW0_BMCAST : 0);
    if (pad)
        w[1] |= TXDW1_PAD;
    // Unicast data gets a rate group, retries and optional protection. Everything else takes the
    // other branch, where word 5 stays zero and so names rate index 0, 1 Mb/s.
    if (!group && type == IEEE80211_FC0_TYPE_DATA) {
        w[1] |= (ic->ic_curmode == IEEE80211_MODE_11B ? TXDW1_RAID_11B : TXDW1_RAID_11BG)
                    << TXDW1_RAID_SHIFT |
                qsel << TXDW1_QSEL_SHIFT | TXDW1_AGGBK;
        if (sc->chip & urtwn_chip::chip_88e)
            w[2] |= TXDW2_AGGBK_88E;
        if (e92)
            w[3] |= TXDW3_AGGBK_92E;
        if (hasqos)
            w[4] |= TXDW4_QOS;
        // Protection is requested only while the network asks for it; a protection mode other than
        // these two sets neither bit.
        if (ic->ic_flags & IEEE80211_F_USEPROT) {
            if (ic->ic_protmode == IEEE80211_PROT_CTSONLY)
                w[4] |= TXDW4_CTS2SELF;
            else if (ic->ic_protmode == IEEE80211_PROT_RTSCTS)
                w[4] |= TXDW4_RTSEN;
        }
        w[4] |= TXDW4_RTSRATE_24;
        w[5] |= TXDW5_RETRY_ALL | ((sc->chip & urtwn_chip::chip_88e) ? TXDW5_RATE_MCS7 : TXDW5_RATE_OFDM54);
    } else {
        w[4] |= TXDW4_DRVRATE;
        w[1] |= type == IEEE80211_FC0_TYPE_MGT ? TXDW1_MGNT : TXDW1_OTHER;
    }
    // The sequence control field is little-endian with the fragment number in its low four bits.
    // Bytes 0x50, 0x12 read as 0x1250, which shifts down to sequence 0x125.
    const uint32_t seq = uint32_t(h[22] | h[23] << 8) >> 4;
    if (!e92) {
        w[3] |= seq << TXDW3_SEQ_SHIFT;
        if (!hasqos) {
            w[4] |= TXDW4_HWSEQ;
            w[3] |= TXDW3_HWSEQ;
        }
    } else {
        // Only the five low bits land in the field, as the chip's makers place it.
        w[9] |= (seq << TXDW9_SEQ_SHIFT_92E) & 0xffff;
        if (!hasqos) {
            w[4] |= TXDW4_HWSEQ;
            w[8] |= TXDW8_HWSEQ_92E;
        }
    }
    memset(e->buf, 0, d + pad);
    for (unsigned k = 0; k < d / 4; k++)
        put_le32(e->buf + 4 * k, w[k]);
    // XOR of the sixteen little-endian halfwords in the first 32 bytes, on the RTL8192E too, where
    // words 8 and 9 stay outside the sum. Bytes 28 and 29 must still be zero here, which holds
    // because word 7 is never set. Any change to words 0 to 7 has to come before this loop.
    uint16_t sum = 0;
    for (unsigned k = 0; k < TX_DESC / 2; k++)
        sum ^= uint16_t(e->buf[2 * k] | e->buf[2 * k + 1] << 8);
    e->buf[28] = uint8_t(sum);
    e->buf[29] = uint8_t(sum >> 8);
    // The frame may be spread over a chain of mbufs, so it is gathered here into the one
    // contiguous buffer.
    m_copydata(m, 0, int(len), e->buf + d + pad);
    spl_guard net(IPL_NET);
    usbd_setup_xfer(e->xfer, e, e->buf, d + len + pad, XFER_FORCE_SHORT, TX_TIMEOUT, urtwn_txeof);
    const usbd_status status = usbd_transfer(e->xfer);
    // USBD_IN_PROGRESS is the usual answer for a queued transfer and counts as success. Other
    // values are returned nonzero, so the result mixes errno and USB status codes; urtwn_start
    // only compares it with zero.
    if (status != USBD_NORMAL_COMPLETION && status != USBD_IN_PROGRESS) {
        urtwn_put_tx_entry(sc, e);
        return int(status);
    }
    return 0;
}

namespace {

void urtwn_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    urtwn_tx_entry* e = static_cast<urtwn_tx_entry*>(priv);
    urtwn_softc* sc = e->sc;
    ifnet* ifp = ifp_of(sc);
    // Returned before the queue is restarted, so that urtwn_start below can claim this very entry.
    urtwn_put_tx_entry(sc, e);
    spl_guard net(IPL_NET);
    sc->tx_timer = 0;
    // Has to be cleared before urtwn_start is called, which returns at once while the flag is set.
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    if (status == USBD_NORMAL_COMPLETION) {
        if_statinc(ifp, if_opackets);
        urtwn_start(ifp);
        return;
    }
    // The transfer was withdrawn rather than failed, so it is neither logged nor counted.
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED)
        return;
    // The stall is cleared in the background, and the lost frame is still logged and counted
    // below.
    if (status == USBD_STALLED)
        usbd_clear_endpoint_stall_async(sc->tx_pipes[e->pidx]);
    printf("%s: transmit failed, %s\n", xname(sc), usbd_errstr(status));
    if_statinc(ifp, if_oerrors);
}

// The access category of a frame still behind its Ethernet header, read as if it were an 802.11 header.
int pipe_for(urtwn_softc* sc, const mbuf* m)
{
    const uint8_t* h = m->data_as<uint8_t>();
    // The 26 bytes are a 24-byte header plus two of QoS control, so byte 24 is read only when the
    // first mbuf holds it. The length test in the fallback guards byte 0 in the same way.
    if (m->len < 26 || (h[0] & 0x8c) != 0x88)
        return sc->ac_pipe[(m->len >= 1 && (h[0] & 0x0c) == 0x08) ? 0 : URTWN_AC_VO];
    const unsigned tid = h[24] & 0x0f;
    const int ac = tid == 0 ? 0 : tid <= 2 ? 1 : tid <= 5 ? 2 : 3;
    return sc->ac_pipe[ac];
}

} // namespace

void urtwn_start(ifnet* ifp)
{
    urtwn_softc* sc = static_cast<urtwn_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->ic;
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING)
        return;
    // Each pass sends one frame. Management frames go first and in any state; data waits for the
    // RUN state. The queue is only peeked at until a transmit entry is claimed, so when none is
    // free the frame keeps its place.
    for (;;) {
        mbuf* m;
        ieee80211_node* ni;
        urtwn_tx_entry* e;
        if (ifq_poll(&ic->ic_mgtq) != nullptr) {
            if ((e = urtwn_take_tx_entry(sc, sc->ac_pipe[URTWN_AC_VO])) == nullptr) {
                // Stops further calls until a completion in urtwn_txeof frees an entry and clears
                // the flag.
                ifp->if_flags |= IFF_OACTIVE;
                return;
            }
            m = ifq_dequeue(&ic->ic_mgtq);
            // A management frame carries its node with it. The pointer is taken out and cleared,
            // and the node is released after urtwn_tx like the one looked up for a data frame.
            ni = ieee80211_frame_node(m);
            m->pkthdr.context = nullptr;
        } else {
            if (ic->ic_state != IEEE80211_S_RUN)
                return;
            mbuf* head = ifq_poll(&ifp->if_snd);
            if (head == nullptr)
                return;
            if ((e = urtwn_take_tx_entry(sc, pipe_for(sc, head))) == nullptr) {
                ifp->if_flags |= IFF_OACTIVE;
                return;
            }
            m = ifq_dequeue(&ifp->if_snd);
            // m_pullup frees the chain when it fails, so only the transmit entry is left to give
            // back.
            if (m->len < int(sizeof(ether_header)) && (m = m_pullup(m, sizeof(ether_header))) == nullptr) {
                printf("%s: m_pullup failed\n", xname(sc));
                if_statinc(ifp, if_oerrors);
                urtwn_put_tx_entry(sc, e);
                continue;
            }
            ni = ieee80211_find_txnode(ic, m->data_as<ether_header>()->ether_dhost);
            if (ni == nullptr) {
                printf("%s: unable to find transmit node\n", xname(sc));
                if_statinc(ifp, if_oerrors);
                urtwn_put_tx_entry(sc, e);
                m_freem(m);
                continue;
            }
            if (!ieee80211_tx_classify(ic, m, ni)) {
                ieee80211_free_node(ni);
                urtwn_put_tx_entry(sc, e);
                continue;
            }
            // Listeners on the interface see the Ethernet frame, so the tap comes before
            // encapsulation; the raw tap further down sees the 802.11 frame.
            bpf_mtap(ifp, m, BPF_TAP_OUT);
            if ((m = ieee80211_encap(ic, m, ni)) == nullptr) {
                ieee80211_free_node(ni);
                printf("%s: unable to encapsulate packet\n", xname(sc));
                if_statinc(ifp, if_oerrors);
                urtwn_put_tx_entry(sc, e);
                continue;
            }
        }
        if (ic->ic_rawbpf)
            bpf_ops->bpf_mtap(ic->ic_rawbpf, m, BPF_TAP_OUT);
        // On an error urtwn_tx has already returned the entry. Putting it back here again could
        // free an entry that someone else has claimed since.
        const int error = urtwn_tx(sc, m, ni, e);
        m_freem(m);
        ieee80211_free_node(ni);
        if (error != 0) {
            printf("%s: unable to transmit packet\n", xname(sc));
            if_statinc(ifp, if_oerrors);
            continue;
        }
        // Armed only after a successful submit and cleared by urtwn_txeof. Setting if_timer to 1
        // asks for the interface watchdog a second later.
        sc->tx_timer = TX_TIMER_SECONDS;
        ifp->if_timer = 1;
    }
}

// Receive

namespace {

int rssi_of(urtwn_softc* sc, unsigned rate, const uint8_t* phy)
{
    // Bits 1 to 7 of the fifth status byte, offset by 110: 0x78 shifts down to 60 and gives -50.
    // The result lies between -110 and 17.
    if (rate >= RIDX_OFDM_FIRST)
        return int((le32_at(phy + 4) >> 1) & 0x7f) - 110;
    if (sc->chip & urtwn_chip::chip_92c) {
        static constexpr int cckoff[4] = {16, -12, -26, -46};
        const uint8_t a = phy[5];
        const bool hi = sc->urtwn_flags & urtwn_flag::cck_hipwr;
        // The same byte is split differently for high-power boards. For 0x45 the normal split
        // gives index 1 and gain 4, so -12 - 4 = -16; the high-power one gives index 2 and gain
        // 10, so -26 - 10 = -36.
        const unsigned idx = hi ? (a >> 5) & 3 : a >> 6;
        const int g = hi ? (a & 0x1f) << 1 : a & 0x3e;
        return cckoff[idx] - g;
    }
    const uint8_t a = phy[3];
    // The top three bits choose a base level and the low five take off 2 per step. For 0xf4 they
    // are 7 and 20: -100 + 2 * 7 = -86, and the final 6 makes it -80. In case 7 a gain above 27 is
    // held at -100.
    const int lna = a >> 5, vga = a & 0x1f;
    int rssi;
    switch (lna) {
    case 7:
        rssi = vga <= 27 ? -100 + 2 * (27 - vga) : -100;
        break;
    case 6:
        rssi = -48 + 2 * (2 - vga);
        break;
    case 5:
        rssi = -42 + 2 * (7 - vga);
        break;
    case 4:
        rssi = -36 + 2 * (7 - vga);
        break;
    case 3:
        rssi = -24 + 2 * (7 - vga);
        break;
    case 2:
        rssi = -12 + 2 * (5 - vga);
        break;
    case 1:
        rssi = 8 - 2 * vga;
        break;
    default:
        rssi = 14 - 2 * vga;
    }
    return rssi + 6;
}

void urtwn_rssi_average(urtwn_softc* sc, unsigned rate, int rssi)
{
    // Maps the signal to 0 to 100: -80 becomes 20, and 0 to 19 becomes 100. A reading of 20 or
    // more counts as 0, not as full strength.
    int pwdb = rssi <= -100 || rssi >= 20 ? 0 : rssi >= 0 ? 100 : 100 + rssi;
    if (!(sc->chip & urtwn_chip::chip_88e) && rate < RIDX_OFDM_FIRST) {
        // CCK readings on chips other than the 88E are raised by 6, capped at 100, then lowered by
        // band: 20 becomes 26 and then 18, while 30 becomes 36 and then 34.
        int q = pwdb + 6 > 100 ? 100 : pwdb + 6;
        pwdb = q <= 14 ? q - 4 : q <= 26 ? q - 8 : q <= 34 ? q - 6 : q <= 42 ? q - 2 : q;
    }
    // An average of -1 means no sample yet, so the first one is taken whole. Later ones weigh one
    // twentieth. The extra 1 on a rise makes up for integer division: from 50, a sample of 60
    // gives 1010 / 20 = 50, and without it the average would never climb.
    if (sc->rssi_avg == -1)
        sc->rssi_avg = pwdb;
    else
        sc->rssi_avg = (19 * sc->rssi_avg + pwdb) / 20 + (pwdb > sc->rssi_avg ? 1 : 0);
}

// Relies on urtwn_rxeof having checked that the descriptor, the PHY status and len bytes of frame
// all lie inside the received data. It copies the frame out and keeps no pointer into the transfer
// buffer.
void urtwn_rx_one(urtwn_softc* sc, const uint8_t* desc, unsigned len)
{
    ieee80211com* ic = &sc->ic;
    ifnet* ifp = ifp_of(sc);
    const uint32_t w0 = le32_at(desc), w3 = le32_at(desc + 12);
    if (w0 & (RXDW0_CRCERR | RXDW0_ICVERR)) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    if (len < RX_MIN_FRAME) {
        IEEE80211_STAT(ic, rx_too_short);
        if_statinc(ifp, if_ierrors);
        return;
    }
    // The frame is copied in one piece into a single mbuf, so its length is bounded before
    // anything is allocated.
    if (len > RX_MAX_FRAME) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    const unsigned rate = w3 & RXDW3_RATE;
    // The size field counts units of eight bytes: 4 means 32 bytes of PHY status, and the frame
    // starts right after them.
    const unsigned info = ((w0 >> RXDW0_INFOSZ_SHIFT) & 0xf) * 8;
    const uint8_t* phy = desc + RX_DESC;
    int rssi = 0;
    // Without a PHY status the bytes at phy are already the frame, so they must not be read as a
    // signal level. The level then stays 0 and the running average is left alone.
    if (info != 0 && (w0 & RXDW0_PHYST)) {
        rssi = rssi_of(sc, rate, phy);
        urtwn_rssi_average(sc, rate, rssi);
    }
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr) {
        printf("%s: couldn't allocate rx mbuf\n", xname(sc));
        IEEE80211_STAT(ic, rx_no_buf);
        if_statinc(ifp, if_ierrors);
        return;
    }
    // Up to 184 bytes fit in the header mbuf itself; longer frames need a cluster attached before
    // the copy.
    if (len > RX_SMALL_FRAME && !m_clget(m, MB_DONTWAIT)) {
        printf("%s: couldn't allocate rx mbuf cluster\n", xname(sc));
        m_freem(m);
        IEEE80211_STAT(ic, rx_no_buf);
        if_statinc(ifp, if_ierrors);
        return;
    }
    m->pkthdr.rcvif = ifp->if_index;
    memcpy(m->data, phy + info, len);
    m->pkthdr.len = m->len = int(len);
    if (sc->drvbpf) {
        // A rate of neither kind leaves the last one in place.
        uint8_t tap_rate = sc->rxtap.head.rate;
        if (!(w3 & RXDW3_HT) && rate < RIDX_MCS_FIRST)
            tap_rate = ridx2rate[rate];
        else if ((w3 & RXDW3_HT) && rate >= RIDX_MCS_FIRST)
            tap_rate = uint8_t(0x80 | (rate - RIDX_MCS_FIRST));
        ieee80211_radiotap_fill(&sc->rxtap.head, 0, tap_rate, ic->ic_curchan);
        sc->rxtap.tail.dbm_antsignal = int8_t(rssi);
    }
    usbwifi_rx_input(ic, m, sc->drvbpf, &sc->rxtap, URTWN_RADIOTAP_LEN, rssi);
}

void urtwn_rxeof(usbd_xfer* xfer, void* priv, usbd_status status)
{
    urtwn_rx_entry* e = static_cast<urtwn_rx_entry*>(priv);
    urtwn_softc* sc = e->sc;
    // These mean the transfer was withdrawn, so it is not submitted again. Other failures skip the
    // parsing and fall through to the resubmit at the end.
    if (status == USBD_CANCELLED || status == USBD_NOT_STARTED)
        return;
    if (status == USBD_STALLED) {
        // Cleared and resubmitted: one stall must not end reception until the next init.
        usbd_clear_endpoint_stall_async(sc->rx_pipes[e->pidx]);
        (void)urtwn_rx_submit(sc, e);
        return;
    }
    if (status == USBD_NORMAL_COMPLETION) {
        uint32_t n = 0;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
        // Word 2 of the first descriptor holds the frame count for the whole transfer, so a full
        // descriptor must have arrived before it is read.
        if (n >= RX_DESC && n <= URTWN_RXBUFSZ) {
            const uint32_t w2 = le32_at(e->buf + 8);
            const unsigned k = (sc->chip & urtwn_chip::chip_92e) ? (w2 >> RXDW2_PKTCNT_SHIFT_92E) & 0xff
                                                                 : (w2 >> RXDW2_PKTCNT_SHIFT) & 0xff;
            if (k != 0) {
                rnd_add_uint32(&sc->rnd_source, k);
                // Signed, so that a last step rounded up past the end cannot wrap the count.
                int remaining = int(n);
                const uint8_t* p = e->buf;
                // The count is only an upper limit. The walk also ends at a partial descriptor, a
                // zero length or a frame reaching past the received bytes; frames already passed
                // up stay delivered.
                for (unsigned f = 0; f < k; f++) {
                    if (remaining < int(RX_DESC))
                        break;
                    const uint32_t w0 = le32_at(p);
                    const unsigned len = w0 & RXDW0_PKTLEN;
                    if (len == 0)
                        break;
                    const unsigned info = ((w0 >> RXDW0_INFOSZ_SHIFT) & 0xf) * 8;
                    if (int(RX_DESC + info + len) > remaining)
                        break;
                    urtwn_rx_one(sc, p, len);
                    // With 32 bytes of status and a 100-byte frame, 24 + 32 + 100 = 156 rounds up
                    // to 256. If that was the last frame of a 156-byte transfer, remaining becomes
                    // -100 and the next pass stops.
                    const unsigned step = (RX_DESC + info + len + RX_STEP - 1) / RX_STEP * RX_STEP;
                    p += step;
                    remaining -= int(step);
                }
            }
        }
    }
    (void)urtwn_rx_submit(sc, e);
}

} // namespace
