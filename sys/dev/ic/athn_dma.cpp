// The DMA front ends' shared frame paths: transmit planning, completions, receive buffers and delivery, and
// beacons (see athn_dma.h).
#include "dev/ic/athn_dma.h"

#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/ic/athnreg.h"
#include "kern/log/printf.h"
#include "lib/heap.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net80211/crypto.h"
#include "net80211/frame.h"

namespace {

constexpr uint32_t CAB_MORE = 0;
constexpr uint32_t TSF_STAMP_BITS = 0x7fff, TSF_STAMP_SPAN = 0x8000;
// CCK_RATE_MASK is 0xff without 0x10 and 0x04, so it strips the CCK marker and the short-preamble
// bit and leaves the bare rate number.
constexpr uint8_t HT_RATE = 0x80, CCK_RATE = 0x10, CCK_RATE_MASK = 0xeb, CCK_SHPRE_BIT = 0x04;
constexpr unsigned RX_PAD = 2;
constexpr uint8_t QOS_ACK_POLICY = 0x60;

// Maps the 802.11 type and subtype to the frame type the descriptor wants. Anything not singled
// out, beacons and data included, is sent as a normal frame.
uint32_t frame_type(const ieee80211_frame* wh)
{
    const uint8_t type = wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK,
                  subtype = wh->i_fc[0] & IEEE80211_FC0_SUBTYPE_MASK;
    if (type == IEEE80211_FC0_TYPE_MGT) {
        if (subtype == IEEE80211_FC0_SUBTYPE_PROBE_RESP)
            return AR_FRAME_TYPE_PROBE_RESP;
        if (subtype == IEEE80211_FC0_SUBTYPE_ATIM)
            return AR_FRAME_TYPE_ATIM;
    } else if (type == IEEE80211_FC0_TYPE_CTL && subtype == IEEE80211_FC0_SUBTYPE_PS_POLL) {
        return AR_FRAME_TYPE_PSPOLL;
    }
    return AR_FRAME_TYPE_NORMAL;
}

// Fills the rate index of each retry series. Group and non-data frames use the lowest rate of the
// band, a rate fixed by the user applies to all series, and otherwise the node's fallback table is
// followed.
void choose_rates(athn_softc* sc, const ieee80211_frame* wh, ieee80211_node* ni, athn_tx_plan* plan)
{
    ieee80211com* ic = &sc->sc_ic;
    const bool is_data = (wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_DATA;
    if (ieee80211_is_multicast(wh->i_addr1) || !is_data) {
        const uint8_t basic = ic->ic_curmode == IEEE80211_MODE_11A ? ATHN_RIDX_OFDM6 : ATHN_RIDX_CCK1;
        for (uint8_t& r : plan->ridx)
            r = basic;
        return;
    }
    if (ic->ic_fixed_rate != -1) {
        for (uint8_t& r : plan->ridx)
            r = uint8_t(sc->fixed_ridx);
        return;
    }
    const athn_node* an = reinterpret_cast<const athn_node*>(ni);
    // The casts turn a negative rate into a huge unsigned number, so one comparison catches values
    // that are too small as well as too large and falls back to rate 0.
    unsigned txrate = unsigned(ni->ni_txrate) < ATHN_NODE_RATES ? unsigned(ni->ni_txrate) : 0;
    // Each series takes the current rate, then steps to its fallback. Starting at 3 with fallbacks
    // 3 to 2 and 2 to 1, the series use the entries for 3, 2, 1 and so on. Values outside the
    // tables are replaced by 0.
    for (unsigned i = 0; i < ATHN_SERIES; i++) {
        plan->ridx[i] = an->ridx[txrate] < ATHN_RATE_COUNT ? an->ridx[txrate] : 0;
        txrate = an->fallback[txrate] < ATHN_NODE_RATES ? an->fallback[txrate] : 0;
    }
}

bool short_preamble(const athn_softc* sc) { return sc->sc_ic.ic_flags & IEEE80211_F_SHPREAMBLE; }

uint8_t rate_code(const athn_softc* sc, uint8_t ridx)
{
    uint8_t code = athn_rates[ridx].hwrate;
    // The 1 Mb/s rate has no short-preamble form, so it is left out even if short preambles are in
    // use.
    if (athn_rates[ridx].phy == ATHN_PHY_CCK && ridx != ATHN_RIDX_CCK1 && short_preamble(sc))
        code |= ATHN_CCK_SHPRE;
    return code;
}

// Decides whether an RTS or a CTS-to-self goes ahead of the frame. Length above the threshold
// forces RTS; otherwise protection applies only to an OFDM first rate while the BSS asks for it.
// totlen must already be set and include the FCS.
void plan_protection(athn_softc* sc, athn_tx_plan* plan)
{
    ieee80211com* ic = &sc->sc_ic;
    const unsigned flags = ic->ic_flags;
    if (plan->totlen > ic->ic_rtsthreshold) {
        plan->rts = true;
    } else if ((flags & IEEE80211_F_USEPROT) && athn_rates[plan->ridx[0]].phy == ATHN_PHY_OFDM) {
        if (ic->ic_protmode == IEEE80211_PROT_RTSCTS)
            plan->rts = true;
        else if (ic->ic_protmode == IEEE80211_PROT_CTSONLY)
            plan->cts = true;
    }
    if (!plan->rts && !plan->cts)
        return;
    // The burst time below is worked out for the first rate alone, so all series are held to that
    // rate; a slower retry would outlast the reserved time.
    for (uint8_t& r : plan->ridx)
        r = plan->ridx[0];
    const uint8_t prot = ic->ic_curmode == IEEE80211_MODE_11A ? ATHN_RIDX_OFDM6 : ATHN_RIDX_CCK2;
    // With RTS the burst covers the returning CTS, which is as long as an ACK, then the frame and
    // its ACK. With CTS-to-self the first term is zero, and a frame sent without acknowledgement
    // drops the last.
    uint32_t burst = plan->rts ? athn_txtime(sc, ATHN_ACK_LEN, prot, flags) : 0;
    burst += athn_txtime(sc, int(plan->totlen), plan->ridx[0], flags);
    if (!plan->noack)
        burst += athn_txtime(sc, ATHN_ACK_LEN, athn_rates[plan->ridx[0]].rspridx, flags);
    plan->burst = uint16_t(burst);
    plan->prot_hwrate = athn_rates[prot].hwrate;
    if (prot == ATHN_RIDX_CCK2 && short_preamble(sc))
        plan->prot_hwrate |= ATHN_CCK_SHPRE;
}

// Maps the frame; one with too many segments is copied into a single buffer first.
int load_frame(athn_softc* sc, athn_tx_buf* bf, mbuf** mp)
{
    int error = bus_dmamap_load_mbuf(sc->sc_dmat, bf->bf_map, *mp, BUS_DMA_NOWAIT | BUS_DMA_WRITE);
    if (error == EFBIG) {
        mbuf* m = *mp;
        const int len = m->pkthdr.len;
        mbuf* copy = m_gethdr(MB_DONTWAIT, MBT_DATA);
        // Up to MHLEN bytes fit in the header mbuf itself; a longer frame needs a cluster, and one
        // above MCLBYTES fits neither.
        if (copy == nullptr || (len > MHLEN && (len > MCLBYTES || !m_clget(copy, MB_DONTWAIT)))) {
            // A frame longer than a cluster cannot be gathered into one.
            if (copy != nullptr)
                m_freem(copy);
            m_freem(m);
            *mp = nullptr;
            return ENOBUFS;
        }
        // The packet header moves to the copy first, which is why the length was read from the old
        // mbuf beforehand.
        m_move_pkthdr(copy, m);
        m_copydata(m, 0, len, copy->data);
        copy->len = copy->pkthdr.len = len;
        m_freem(m);
        *mp = copy;
        error = bus_dmamap_load_mbuf(sc->sc_dmat, bf->bf_map, copy, BUS_DMA_NOWAIT | BUS_DMA_WRITE);
    }
    if (error != 0) {
        aprint_error_dev(sc->sc_dev, "can't map mbuf (error %d)\n", error);
        m_freem(*mp);
        *mp = nullptr;
    }
    return error;
}

// Turns the chip's rate code into a radiotap rate and adds the short-preamble flag where it
// applies. HT codes pass through unchanged and unknown codes give 0. For example 0x1e has the 0x04
// bit, so it is flagged short, and 0x1e & 0xeb = 0x0a means 2 Mb/s.
uint8_t radiotap_rate(uint8_t code, uint8_t* flags)
{
    if (code & HT_RATE)
        return code;
    if (code & CCK_RATE) {
        if (code & CCK_SHPRE_BIT)
            *flags |= IEEE80211_RADIOTAP_F_SHORTPRE;
        switch (code & CCK_RATE_MASK) {
        case 0x0b:
            return IEEE80211_RATE_1M;
        case 0x0a:
            return IEEE80211_RATE_2M;
        case 0x09:
            return IEEE80211_RATE_5M5;
        case 0x08:
            return IEEE80211_RATE_11M;
        default:
            return 0;
        }
    }
    // The OFDM codes are the RATE field of the PLCP header, 0x8-0xf.
    constexpr uint8_t OFDM_CODES = 0x08;
    return (code & ~0x07) == OFDM_CODES ? ieee80211_ofdm_plcp_rate(code) : 0;
}

// The TSF at the frame's arrival: the chip's TSF with its low bits from the receive stamp.
uint64_t rx_tsf(athn_softc* sc, uint32_t tstamp)
{
    uint64_t tsf = uint64_t(AR_READ(sc, AR_TSF_U32)) << 32;
    tsf |= AR_READ(sc, AR_TSF_L32);
    // If the chip's low 15 bits are below the stamp, the counter has wrapped since the frame
    // arrived. With a TSF of 0x10005 and a stamp of 0x7ff0, one span is taken off and the result
    // is 0xfff0. This holds only if the frame is handled within 0x8000 us, about 33 ms.
    if ((tsf & TSF_STAMP_BITS) < (tstamp & TSF_STAMP_BITS))
        tsf -= TSF_STAMP_SPAN;
    return (tsf & ~uint64_t(TSF_STAMP_BITS)) | (tstamp & TSF_STAMP_BITS);
}

} // namespace

// Works out how a frame is to be sent and maps it into `bf`, without queueing it. On failure the
// mbuf has been freed and *mp is null, while the node reference is still the caller's. `bf` stays
// on the free list until athn_tx_enqueue, so an error leaves nothing to undo there.
int athn_tx_prepare(athn_softc* sc, mbuf** mp, ieee80211_node* ni, int txflags, athn_tx_buf* bf,
                    athn_tx_plan* plan)
{
    ieee80211com* ic = &sc->sc_ic;
    memset(plan, 0, sizeof *plan);
    auto* wh = (*mp)->data_as<ieee80211_frame>();
    plan->type = frame_type(wh);
    if (wh->i_fc[1] & IEEE80211_FC1_WEP) {
        if (ieee80211_crypto_encap(ic, ni, *mp) == nullptr) {
            m_freem(*mp);
            *mp = nullptr;
            return ENOBUFS;
        }
        // Encryption can change the front of the frame, so the header pointer is fetched again.
        wh = (*mp)->data_as<ieee80211_frame>();
    }
    plan->qid = 0;
    if (plan->type == AR_FRAME_TYPE_PSPOLL)
        plan->qid = ATHN_QID_PSPOLL;
    else if (txflags & ATHN_TXFLAG_CAB)
        plan->qid = ATHN_QID_CAB;
    // Remembered here because load_frame may replace the mbuf, after which `wh` must no longer be
    // used.
    const bool group = ieee80211_is_multicast(wh->i_addr1);
    plan->noack = group;
    if (ieee80211_is_qosdata(wh->i_fc) &&
        (ieee80211_qos_field(wh->i_fc)[0] & QOS_ACK_POLICY) == IEEE80211_QOS_ACKPOLICY_NOACK)
        plan->noack = true;
    choose_rates(sc, wh, ni, plan);

    if (sc->sc_drvbpf != nullptr) {
        const bool shpre = plan->ridx[0] != ATHN_RIDX_CCK1 && short_preamble(sc);
        ieee80211_radiotap_fill(&sc->sc_txtap.head, shpre ? IEEE80211_RADIOTAP_F_SHORTPRE : 0,
                                athn_rates[plan->ridx[0]].rate, ic->ic_curchan);
        bpf_mtap2(sc->sc_drvbpf, &sc->sc_txtap, unsigned(sc->sc_txtap_len), *mp, BPF_TAP_OUT);
    }
    TRY(load_frame(sc, bf, mp));

    // The chip appends the FCS, so it is missing from the mbuf length but counts towards air time
    // and the RTS threshold.
    plan->totlen = uint32_t((*mp)->pkthdr.len) + ATHN_FCS_LEN;
    if (!group)
        plan_protection(sc, plan);
    // This follows plan_protection because that may rewrite the rate indexes. A frame without
    // acknowledgement keeps the zero durations from the memset.
    for (unsigned i = 0; i < ATHN_SERIES; i++) {
        plan->hwrate[i] = rate_code(sc, plan->ridx[i]);
        if (!plan->noack)
            plan->dur[i] = athn_txtime(sc, ATHN_ACK_LEN, athn_rates[plan->ridx[i]].rspridx, ic->ic_flags);
    }
    return 0;
}

// From here on the buffer owns the frame and the node reference; athn_tx_complete releases both.
// The sync makes the frame data visible to the device before the buffer joins the tail of its
// queue.
void athn_tx_enqueue(athn_softc* sc, athn_tx_buf* bf, const athn_tx_plan* plan, mbuf* m, ieee80211_node* ni,
                     int txflags)
{
    bf->bf_m = m;
    bf->bf_ni = ni;
    bf->bf_txflags = txflags;
    bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, bf->bf_map->size, BUS_DMASYNC_PREWRITE);
    sc->txbufs.remove(bf);
    sc->txq[plan->qid].head.push_back(bf);
}

// Finishes one frame that the caller has already taken off its transmit queue. It updates the
// statistics, releases the mapping, the mbuf and the node reference, and returns the buffer to the
// free list. A failed frame counts both as an output packet and as an error.
void athn_tx_complete(athn_softc* sc, athn_tx_buf* bf, bool failed, bool underrun, uint32_t retries)
{
    ifnet* ifp = athn_ifp(sc);
    if_statinc(ifp, if_opackets);
    // A completion shows that the transmitter is moving, so the watchdog countdown is stopped.
    sc->tx_timer = 0;
    if (failed)
        if_statinc(ifp, if_oerrors);
    if (underrun)
        athn_inc_tx_trigger_level(sc);
    if (bf->bf_ni != nullptr) {
        athn_node* an = reinterpret_cast<athn_node*>(bf->bf_ni);
        // Feeds the rate adaptation. A frame adds at most one to the retry count, however many
        // retries it took.
        an->amn.amn_txcnt++;
        if (retries != 0)
            an->amn.amn_retrycnt++;
    }
    bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, bf->bf_map->size, BUS_DMASYNC_POSTWRITE);
    bus_dmamap_unload(sc->sc_dmat, bf->bf_map);
    m_freem(bf->bf_m);
    bf->bf_m = nullptr;
    if (bf->bf_ni != nullptr)
        ieee80211_free_node(bf->bf_ni);
    bf->bf_ni = nullptr;
    sc->txbufs.push_back(bf);
}

// Lets the interface send again once there is a free buffer. The busy flag is cleared before
// if_start, which would otherwise see the interface as still blocked.
void athn_tx_restart(athn_softc* sc)
{
    ifnet* ifp = athn_ifp(sc);
    if (sc->txbufs.empty())
        return;
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    ifp->if_start(ifp);
}

// Empties a queue without counting completions. The mappings are torn down here, so the hardware
// must have finished with the queue.
void athn_tx_reclaim(athn_softc* sc, int qid)
{
    athn_txq* txq = &sc->txq[qid];
    while (athn_tx_buf* bf = txq->head.pop_front()) {
        bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, bf->bf_map->size, BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(sc->sc_dmat, bf->bf_map);
        m_freem(bf->bf_m);
        bf->bf_m = nullptr;
        bf->bf_ni = nullptr; // the reference stays with whoever queued the frame
        sc->txbufs.push_back(bf);
    }
    txq->lastds = nullptr;
    txq->wait = nullptr;
    txq->queued = 0;
}

// Builds a receive mbuf on one block of `len` bytes, so that it can be mapped as a single segment.
// Returns null if either allocation fails; neither waits, as this also serves the receive path.
// The storage is marked writable because athn_rx_deliver moves the header in place.
mbuf* athn_rx_mbuf(unsigned len)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return nullptr;
    void* block = kern_malloc(len, M_NOWAIT);
    if (block == nullptr) {
        m_freem(m);
        return nullptr;
    }
    m_extadd(m, block, len, nullptr, nullptr, MF_EXT_RW);
    return m;
}

void athn_rx_michael(athn_softc* sc, const uint8_t* frame, unsigned len)
{
    // Checked first, because the header length is worked out from the frame's own bytes.
    if (len < sizeof(ieee80211_frame))
        return;
    // The chip pads a header whose length is not a multiple of four, as athn_rx_deliver() undoes.
    const unsigned hdrlen = ieee80211_anyhdrsize(frame);
    spl_guard net(IPL_NET);
    ieee80211_notify_hw_michael_failure(&sc->sc_ic, frame, len, hdrlen % 4 != 0 ? RX_PAD : 0);
}

// Passes a received frame to the 802.11 stack, which takes over the mbuf. It runs at network
// interrupt level, and the order is fixed: padding out, then the bpf tap, then the FCS trimmed.
void athn_rx_deliver(athn_softc* sc, mbuf* m, const athn_rx_info& info)
{
    ieee80211com* ic = &sc->sc_ic;
    spl_guard net(IPL_NET);
    auto* wh = m->data_as<ieee80211_frame>();
    ieee80211_node* ni = ieee80211_find_rxnode(ic, wh);
    if ((wh->i_fc[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_CTL) {
        const unsigned hdrlen = ieee80211_anyhdrsize(wh->i_fc);
        // A 26-byte QoS header is followed by two pad bytes, with the payload at offset 28. The
        // header is moved up by two over the padding and the front trimmed by two, which leaves
        // payload and alignment untouched. memmove is needed because the ranges overlap.
        if (hdrlen % 4 != 0 && unsigned(m->len) >= hdrlen + RX_PAD) {
            memmove(m->data + RX_PAD, m->data, hdrlen);
            m_adj(m, int(RX_PAD));
        }
    }
    if (sc->sc_drvbpf != nullptr) {
        athn_rx_radiotap* tap = &sc->sc_rxtap;
        tap->tsft = rx_tsf(sc, info.tstamp);
        // The tap comes before the trim below, so the captured frame still ends with its FCS and
        // is flagged accordingly.
        uint8_t flags = IEEE80211_RADIOTAP_F_FCS;
        tap->rate = radiotap_rate(info.rate_code, &flags);
        if ((info.rate_code & HT_RATE) && !info.long_gi)
            flags |= IEEE80211_RADIOTAP_F_SHORTGI;
        tap->flags = flags;
        tap->chan_freq = ic->ic_curchan->ic_freq;
        tap->chan_flags = ic->ic_curchan->ic_flags;
        tap->dbm_antsignal = info.rssi;
        tap->antenna = info.antenna;
        bpf_mtap2(sc->sc_drvbpf, tap, unsigned(sc->sc_rxtap_len), m, BPF_TAP_IN);
    }
    // A negative count trims from the end of the frame.
    m_adj(m, -int(ATHN_FCS_LEN));
    (void)ieee80211_input(ic, m, ni, info.rssi, info.tstamp);
    ieee80211_free_node(ni);
}

// Sends the next beacon when the chip signals that one is due. `fill` writes the descriptor in the
// family's own format. If no beacon can be built or mapped, the function returns and this interval
// goes without one.
void athn_beacon_alert(athn_softc* sc, void (*fill)(athn_softc*, athn_tx_buf*, mbuf*))
{
    ieee80211com* ic = &sc->sc_ic;
    ifnet* ifp = athn_ifp(sc);
    spl_guard net(IPL_NET);
    // Counts down to the DTIM beacon: a period of 3 gives 2, 1, 0, 2 and so on. It advances ahead
    // of the early returns, so a skipped beacon still uses up its interval.
    if (ic->ic_dtim_count == 0)
        ic->ic_dtim_count = uint8_t(ic->ic_dtim_period > 0 ? ic->ic_dtim_period - 1 : 0);
    else
        ic->ic_dtim_count--;
    ieee80211_node* bss = ic->ic_bss;
    athn_tx_buf* bf = sc->bcnbuf;
    if (bss == nullptr || bf == nullptr || athn_tx_pending(sc, ATHN_QID_BEACON))
        return;
    mbuf* m = ieee80211_beacon_alloc(ic, bss, &sc->sc_bo);
    if (m == nullptr)
        return;
    // The sequence number sits above the four fragment bits, so number 5 is stored as 0x50. The
    // cast to 16 bits makes it wrap after 4095.
    store<le16>(m->data_as<ieee80211_frame>()->i_seq, uint16_t(bss->ni_txseqs[0] << IEEE80211_SEQ_SEQ_SHIFT));
    bss->ni_txseqs[0]++;
    // The previous beacon stays mapped until now; the pending check above has made sure that the
    // chip is done with it.
    if (bf->bf_m != nullptr) {
        bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, bf->bf_map->size, BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(sc->sc_dmat, bf->bf_map);
        m_freem(bf->bf_m);
        bf->bf_m = nullptr;
    }
    if (bus_dmamap_load_mbuf(sc->sc_dmat, bf->bf_map, m, BUS_DMA_NOWAIT | BUS_DMA_WRITE) != 0) {
        m_freem(m);
        return;
    }
    bf->bf_m = m;
    fill(sc, bf, m);
    bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, bf->bf_map->size, BUS_DMASYNC_PREWRITE);
    // The queue is stopped before its descriptor pointer is changed, and started again only by the
    // AR_Q_TXE write at the end, after the held frames have been queued.
    athn_stop_tx_dma(sc, ATHN_QID_BEACON);
    AR_WRITE(sc, AR_QTXDP(ATHN_QID_BEACON), bf->bf_daddr);

    // What the BSS node holds for dozing stations follows the beacon.
    while (!sc->txbufs.empty()) {
        mbuf* cab = ifq_dequeue(&bss->ni_savedq);
        if (cab == nullptr)
            break;
        // The length is read after the dequeue, so with three frames held the first two carry the
        // more-data bit and the last does not, which tells stations when they may doze again.
        if (bss->ni_savedq.ifq_len > int(CAB_MORE))
            cab->data_as<ieee80211_frame>()->i_fc[1] |= IEEE80211_FC1_MORE_DATA;
        // Each frame needs its own node reference, which athn_tx_complete drops. If the send
        // fails, it is dropped here and the rest stay on the saved queue.
        ieee80211_node* ni = ieee80211_ref_node(bss);
        if (sc->ops.tx(sc, cab, ni, ATHN_TXFLAG_CAB) != 0) {
            ieee80211_free_node(ni);
            if_statinc(ifp, if_oerrors);
            break;
        }
    }
    AR_WRITE(sc, AR_Q_TXE, 1u << ATHN_QID_BEACON);
    AR_WRITE_BARRIER(sc);
}

// Creates, allocates, maps into the kernel and loads one zeroed DMA area. A single segment is
// demanded so that a device address is simply the base plus an offset, as athn_tx_bufs_alloc
// relies on.
int athn_dma_area_alloc(athn_softc* sc, athn_dma_area area, bus_size_t size, int direction)
{
    int nsegs;
    TRY(bus_dmamap_create(sc->sc_dmat, size, 1, size, 0, BUS_DMA_NOWAIT, area.map));
    TRY(bus_dmamem_alloc(sc->sc_dmat, size, ATHN_DESC_ALIGN, 0, area.seg, 1, &nsegs, BUS_DMA_NOWAIT));
    TRY(bus_dmamem_map(sc->sc_dmat, area.seg, 1, size, area.kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT));
    TRY(bus_dmamap_load(sc->sc_dmat, *area.map, *area.kva, size, nullptr, BUS_DMA_NOWAIT | direction));
    memset(*area.kva, 0, size);
    return 0;
}

void athn_dma_area_free(athn_softc* sc, athn_dma_area area, bus_size_t size)
{
    // A null map means there is nothing to release. The pointers are cleared below, so a repeated
    // call does nothing.
    if (*area.map == nullptr)
        return;
    bus_dmamap_unload(sc->sc_dmat, *area.map);
    if (*area.kva != nullptr) {
        bus_dmamem_unmap(sc->sc_dmat, *area.kva, size);
        bus_dmamem_free(sc->sc_dmat, area.seg, 1);
        *area.kva = nullptr;
    }
    bus_dmamap_destroy(sc->sc_dmat, *area.map);
    *area.map = nullptr;
}

// Gives each buffer in the pool a DMA map and its slice of the descriptor area, which must already
// be allocated and loaded. With a stride of 0x100, buffer 3 sits at offset 0x300 in both the
// kernel and the device address. After a failure the maps made so far are left for
// athn_tx_bufs_free.
int athn_tx_bufs_alloc(athn_softc* sc, int nsegs, size_t stride)
{
    sc->txbufs = {};
    for (unsigned i = 0; i < ATHN_NTXBUFS; i++) {
        athn_tx_buf* bf = &sc->txpool[i];
        if (const int error = bus_dmamap_create(sc->sc_dmat, ATHN_TX_MAP_SIZE, nsegs, ATHN_TX_MAP_SIZE, 0,
                                                BUS_DMA_NOWAIT, &bf->bf_map)) {
            aprint_error_dev(sc->sc_dev, "could not create Tx buf DMA map\n");
            return error;
        }
        bf->bf_descs = static_cast<uint8_t*>(sc->tx_descs) + stride * i;
        bf->bf_daddr = sc->tx_map->segs[0].address + bus_addr_t(stride * i);
        sc->txbufs.push_back(bf);
    }
    return 0;
}

void athn_tx_bufs_free(athn_softc* sc)
{
    // Walks the pool rather than the free list, so that the beacon buffer, which is not on that
    // list, is covered too.
    for (athn_tx_buf& bf : sc->txpool) {
        if (bf.bf_map != nullptr)
            bus_dmamap_destroy(sc->sc_dmat, bf.bf_map);
        bf.bf_map = nullptr;
    }
    sc->txbufs = {};
    sc->bcnbuf = nullptr;
}

// Prepares one receive buffer: map, mbuf, load, and a sync that hands the memory to the device. An
// error leaves the finished parts in `bf`, and athn_rx_buf_free copes with either of them being
// null.
int athn_rx_buf_alloc(athn_softc* sc, athn_rx_buf* bf)
{
    if (const int error = bus_dmamap_create(sc->sc_dmat, ATHN_RXBUFSZ, 1, ATHN_RXBUFSZ, 0,
                                            BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &bf->bf_map)) {
        aprint_error_dev(sc->sc_dev, "could not create Rx buf DMA map\n");
        return error;
    }
    bf->bf_m = athn_rx_mbuf(ATHN_RXBUFSZ);
    if (bf->bf_m == nullptr) {
        aprint_error_dev(sc->sc_dev, "could not allocate Rx mbuf\n");
        return ENOBUFS;
    }
    if (const int error = bus_dmamap_load(sc->sc_dmat, bf->bf_map, bf->bf_m->data, ATHN_RXBUFSZ, nullptr,
                                          BUS_DMA_NOWAIT | BUS_DMA_READ)) {
        aprint_error_dev(sc->sc_dev, "could not DMA map Rx buffer\n");
        return error;
    }
    bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, ATHN_RXBUFSZ, BUS_DMASYNC_PREREAD);
    return 0;
}

void athn_rx_buf_free(athn_softc* sc, athn_rx_buf* bf)
{
    if (bf->bf_map != nullptr)
        bus_dmamap_destroy(sc->sc_dmat, bf->bf_map);
    bf->bf_map = nullptr;
    if (bf->bf_m != nullptr)
        m_freem(bf->bf_m);
    bf->bf_m = nullptr;
}

// Returns whether there was a ring to free. The size passed to kmem_free is computed from `count`,
// so that must still be the number of buffers allocated.
bool athn_rxq_free(athn_softc* sc, athn_rxq* rxq)
{
    if (rxq->bf == nullptr)
        return false;
    for (int i = 0; i < rxq->count; i++)
        athn_rx_buf_free(sc, &rxq->bf[i]);
    kmem_free(rxq->bf, sizeof(athn_rx_buf) * unsigned(rxq->count));
    rxq->bf = nullptr;
    rxq->count = 0;
    rxq->head = {};
    return true;
}

// Takes the received frame out of `bf` and puts a fresh buffer in its place. On null the frame is
// dropped and `bf` keeps its old mbuf. After a success the map points at different memory, so the
// caller has to refresh the descriptor's address.
mbuf* athn_rx_swap(athn_softc* sc, athn_rx_buf* bf, unsigned offset, unsigned len)
{
    ifnet* ifp = athn_ifp(sc);
    // The replacement is allocated before the old buffer is touched, so running out of memory
    // costs one frame and not a ring slot.
    mbuf* fresh = athn_rx_mbuf(ATHN_RXBUFSZ);
    if (fresh == nullptr) {
        IEEE80211_STAT(&sc->sc_ic, rx_no_buf);
        if_statinc(ifp, if_ierrors);
        return nullptr;
    }
    bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, ATHN_RXBUFSZ, BUS_DMASYNC_POSTREAD);
    bus_dmamap_unload(sc->sc_dmat, bf->bf_map);
    if (bus_dmamap_load(sc->sc_dmat, bf->bf_map, fresh->data, ATHN_RXBUFSZ, nullptr,
                        BUS_DMA_NOWAIT | BUS_DMA_READ) != 0) {
        m_freem(fresh);
        // The old mbuf was unmapped just above, so it has to be mapped again before the slot can
        // be reused.
        if (bus_dmamap_load(sc->sc_dmat, bf->bf_map, bf->bf_m->data, ATHN_RXBUFSZ, nullptr,
                            BUS_DMA_NOWAIT | BUS_DMA_READ) != 0)
            aprint_error_dev(sc->sc_dev, "could not DMA map Rx buffer\n");
        if_statinc(ifp, if_ierrors);
        return nullptr;
    }
    bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, ATHN_RXBUFSZ, BUS_DMASYNC_PREREAD);
    mbuf* m = std::exchange(bf->bf_m, fresh);
    m->pkthdr.rcvif = athn_ifp(sc)->if_index;
    // The status bytes in front of the frame are counted first and then cut off: offset 48 and
    // length 100 give 148, and m_adj brings it back to 100.
    m->pkthdr.len = m->len = int(offset + len);
    if (offset != 0)
        m_adj(m, int(offset));
    return m;
}

namespace {

// The host interface's causes: the MAC's interrupt status (when the chip is awake and says it has one) and
// the synchronous causes under isync. False when neither is pending, or the chip is gone.
bool intr_pending(athn_softc* sc, uint32_t* intr, uint32_t* sync)
{
    uint32_t cause = AR_READ(sc, AR_INTR_ASYNC_CAUSE);
    if (!(cause & AR_INTR_MAC_IRQ) || cause == AR_INTR_SPURIOUS) {
        const uint32_t s = AR_READ(sc, AR_INTR_SYNC_CAUSE);
        if (s == AR_INTR_SPURIOUS || (s & sc->isync) == 0)
            return false;
    }
    *intr = 0;
    cause = AR_READ(sc, AR_INTR_ASYNC_CAUSE);
    // The MAC status is read only while the RTC is on, as its registers do not answer in sleep.
    // AR_ISR is the plain status; clearing is left to intr_mac.
    if ((cause & AR_INTR_MAC_IRQ) && cause != AR_INTR_SPURIOUS &&
        MS(AR_READ(sc, AR_RTC_STATUS), AR_RTC_STATUS_M) == AR_RTC_STATUS_ON)
        *intr = AR_READ(sc, AR_ISR);
    *sync = AR_READ(sc, AR_INTR_SYNC_CAUSE) & sc->isync;
    return *intr != 0 || *sync != 0;
}

// The MAC's read-and-clear status, after the beacon-miscellany word when it is flagged; a beacon alert
// sends the beacon. False when the chip is gone.
bool intr_mac(athn_softc* sc, uint32_t* intr, void (*fill)(athn_softc*, athn_tx_buf*, mbuf*))
{
    if (*intr & AR_ISR_BCNMISC)
        (void)AR_READ(sc, AR_ISR_S2);
    *intr = AR_READ(sc, AR_ISR_RAC);
    if (*intr == AR_INTR_SPURIOUS)
        return false;
    if (*intr & AR_ISR_SWBA)
        athn_beacon_alert(sc, fill);
    return true;
}

// The synchronous causes: a host-interface timeout resets the host interface, and the kill switch stops the
// radio, acknowledged or (`ack_kill` false) left pending.
void intr_sync(athn_softc* sc, uint32_t sync, bool ack_kill)
{
    if (sync & AR_INTR_SYNC_LOCAL_TIMEOUT) {
        AR_WRITE(sc, AR_RC, AR_RC_HOSTIF);
        AR_WRITE(sc, AR_RC, 0);
    }
    if ((sc->flags & athn_flag::rfsilent) && (sync & (1u << (AR_INTR_SYNC_GPIO_SHIFT + sc->rfsilent_pin)))) {
        // Leaves before the acknowledgement at the end, so the causes in `sync` remain pending in
        // the chip.
        if (!ack_kill) {
            athn_radio_off(sc);
            return;
        }
        // Synchronous interrupts are turned off so that the switch cannot keep interrupting;
        // program_interrupts turns them on again at the next reset. Reading the register back
        // forces the write out to the chip.
        AR_WRITE(sc, AR_INTR_SYNC_ENABLE, 0);
        (void)AR_READ(sc, AR_INTR_SYNC_ENABLE);
        athn_radio_off(sc);
    }
    AR_WRITE(sc, AR_INTR_SYNC_CAUSE, sync);
    (void)AR_READ(sc, AR_INTR_SYNC_CAUSE);
}

} // namespace

// Reports whether this device is interrupting without clearing the MAC status, so that
// athn_dma_intr can still find and serve the same causes.
int athn_dma_intr_status(athn_softc* sc)
{
    uint32_t intr, sync;
    return intr_pending(sc, &intr, &sync);
}

// Returns 0 if the interrupt belongs to another device on the line and 1 if it was ours. The MAC
// causes go to the family's `serve` before the synchronous ones are handled; if the chip has
// disappeared, neither step is carried out.
int athn_dma_intr(athn_softc* sc, const athn_intr_family& family)
{
    uint32_t intr, sync;
    if (!intr_pending(sc, &intr, &sync))
        return 0;
    if (intr != 0) {
        if (!intr_mac(sc, &intr, family.fill_beacon))
            return 1;
        family.serve(sc, intr);
    }
    if (sync != 0)
        intr_sync(sc, sync, family.ack_kill);
    return 1;
}
