// The AR5008 family's DMA, for a front end that gives the chip bus-master access to host memory: chained
// transmit descriptors (up to 16 per frame) for the 8 hardware queues, one receive ring of 64 buffers, and
// the interrupt dispatch. The USB front end uses none of it.
//
// Descriptors live in coherent memory and are arrays of little-endian words; the chip follows their link
// words. The receive ring and the queues are touched from the soft interrupt and, at IPL_NET, from the
// transmit path and the resets.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/ic/athn_dma.h"
#include "dev/ic/athnreg.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"
#include "net80211/frame.h"

namespace {

// Transmit descriptor: the first of a frame carries the control words, the others only link, pointer and
// length. Status words are written by the chip into the frame's last descriptor.
struct ar_tx_desc {
    // Each word is le32, so the values are converted for the chip on either CPU byte order. The
    // chip steps through these by address, hence the size check below.
    le32 w[32];
};
static_assert(sizeof(ar_tx_desc) == 128);
// These are word indices and not byte offsets: TXD_STATUS9 is word 23, at byte 92.
constexpr unsigned TXD_LINK = 0, TXD_DATA = 1, TXD_CTL0 = 2, TXD_CTL1 = 3, TXD_CTL2 = 4, TXD_CTL3 = 5,
                   TXD_CTL4 = 6, TXD_CTL5 = 7, TXD_CTL6 = 8, TXD_CTL7 = 9, TXD_STATUS1 = 15, TXD_STATUS9 = 23;
constexpr uint32_t TXC0_BASE = 0x213f0000, TXC0_RTS = 0x217f0000, TXC0_CTS = 0xa13f0000;
constexpr uint32_t TXC1_MORE = 0x00001000, TXC1_NO_ACK = 0x01000000, TXC1_LEN = 0x00000fff;
constexpr unsigned TXC1_TYPE_SHIFT = 20;
constexpr uint32_t TXC2_TRIES = 0x42228000, TXC2_TRIES_PSPOLL = 0x42220000, TXC2_BURST = 0x00007fff;
constexpr uint32_t TXC4_RTSCTS_QUAL = 0x80008000;
constexpr unsigned TXC7_PROT_RATE_SHIFT = 20;
constexpr uint32_t TXS1_EXCESSIVE_RETRIES = 0x2, TXS1_UNDERRUN = 0x00030004, TXS1_LONG_RETRIES = 0x00000f00;
constexpr uint32_t TXS9_DONE = 0x1, TXS9_FINAL_IDX = 0x00600000;
constexpr uint32_t BEACON_CTL0 = 0x003f0000, BEACON_CTL1 = 0x01300000, BEACON_CTL2 = 0x00010000,
                   BEACON_LEN_MASK = 0xffc;
constexpr uint8_t BEACON_RATE_11A = 0x0b, BEACON_RATE = 0x1b;
constexpr unsigned MAX_SCATTER = 16;
// Every transmit buffer owns a fixed block of 16 descriptors, 16 * 128 = 2048 bytes, so a frame
// never has to look for free ones. The total of 0x20000 bytes below corresponds to 64 buffers.
constexpr size_t TXBUF_DESCS_SIZE = MAX_SCATTER * sizeof(ar_tx_desc);
constexpr bus_size_t TX_DESCS_SIZE = ATHN_NTXBUFS * TXBUF_DESCS_SIZE;
static_assert(TX_DESCS_SIZE == 0x20000);

// Receive descriptor: words 4 to 12 are the status the chip writes.
struct ar_rx_desc {
    le32 w[16];
};
static_assert(sizeof(ar_rx_desc) == 64);
constexpr unsigned RXD_LINK = 0, RXD_DATA = 1, RXD_CTL1 = 3, RXD_STATUS0 = 4, RXD_STATUS1 = 5,
                   RXD_STATUS2 = 6, RXD_STATUS3 = 7, RXD_STATUS4 = 8, RXD_STATUS8 = 12;
// Words 4 to 12 are the ones rx_recycle must zero before the chip may use the descriptor again.
constexpr unsigned RXD_STATUS_FIRST = 4, RXD_STATUS_COUNT = 9;
constexpr uint32_t RXS1_LEN = 0x00000fff, RXS1_MORE = 0x00001000;
constexpr uint32_t RXS3_GI = 0x1, RXS3_OLD_RATE = 0x000003fc, RXS3_ANTENNA = 0x0000ff00;
constexpr uint32_t RXS8_DONE = 0x1, RXS8_FRAME_OK = 0x2, RXS8_ERRORS = 0x1c, RXS8_MICHAEL = 0x20;
constexpr unsigned NRXBUFS = 64;
constexpr bus_size_t RX_DESCS_SIZE = NRXBUFS * sizeof(ar_rx_desc);
constexpr unsigned MIN_RX_LEN = 20;
constexpr uint32_t TX_QUEUE_EVENTS = 0x3ff;

ar_tx_desc* tx_descs(const athn_tx_buf* bf) { return static_cast<ar_tx_desc*>(bf->bf_descs); }
ar_rx_desc* rx_desc(const athn_rx_buf* bf) { return static_cast<ar_rx_desc*>(bf->bf_desc); }

void ar5008_tx_free(athn_softc* sc)
{
    // The buffers go first, because their bf_descs pointers lead into the descriptor area released
    // next. ar5008_dma_alloc also calls this after a failure, so it has to accept a partly built
    // state.
    athn_tx_bufs_free(sc);
    athn_dma_area_free(sc, {&sc->tx_descs, &sc->tx_map, &sc->tx_seg}, TX_DESCS_SIZE);
}

void ar5008_rx_free(athn_softc* sc)
{
    athn_rxq* rxq = &sc->rxq[0];
    // The descriptor area is released when athn_rxq_free reports true; otherwise it is left alone.
    if (athn_rxq_free(sc, rxq))
        athn_dma_area_free(sc, {&rxq->descs, &rxq->map, &rxq->seg}, RX_DESCS_SIZE);
}

// Stops at the first failure and leaves what it has built in place; ar5008_dma_alloc then undoes
// it through ar5008_rx_free. The array and count are set first so that the cleanup has them.
int rx_alloc(athn_softc* sc)
{
    athn_rxq* rxq = &sc->rxq[0];
    rxq->bf = static_cast<athn_rx_buf*>(kmem_zalloc(sizeof(athn_rx_buf) * NRXBUFS, KM_SLEEP));
    rxq->count = NRXBUFS;
    TRY(athn_dma_area_alloc(sc, {&rxq->descs, &rxq->map, &rxq->seg}, RX_DESCS_SIZE, BUS_DMA_WRITE));
    for (unsigned i = 0; i < NRXBUFS; i++) {
        athn_rx_buf* bf = &rxq->bf[i];
        TRY(athn_rx_buf_alloc(sc, bf));
        // Each buffer records the same descriptor twice, as a CPU pointer and as the bus address
        // the chip follows. Buffer 3 is at base + 3 * 64 = base + 192. Using segs[0] for every
        // buffer relies on the area being one contiguous segment.
        bf->bf_desc = static_cast<ar_rx_desc*>(rxq->descs) + i;
        bf->bf_daddr = rxq->map->segs[0].address + bus_addr_t(sizeof(ar_rx_desc) * i);
    }
    return 0;
}

void sync_rx_descs(athn_softc* sc, int ops)
{
    bus_dmamap_sync(sc->sc_dmat, sc->rxq[0].map, 0, RX_DESCS_SIZE, ops);
}

void sync_tx_descs(athn_softc* sc, int ops)
{
    bus_dmamap_sync(sc->sc_dmat, sc->tx_map, 0, TX_DESCS_SIZE, ops);
}

// Hands the buffer back to the chip at the end of the ring.
void rx_recycle(athn_softc* sc, athn_rx_buf* bf)
{
    athn_rxq* rxq = &sc->rxq[0];
    ar_rx_desc* ds = rx_desc(bf);
    // A done flag left from the last frame would make ar5008_rx_process take this buffer for a
    // newly received one. The zeroed status and link must be in place before the descriptor is
    // joined to the ring, since the chip may follow the link at once.
    for (unsigned i = 0; i < RXD_STATUS_COUNT; i++)
        ds->w[RXD_STATUS_FIRST + i] = 0;
    ds->w[RXD_LINK] = 0;
    // Removing the buffer first lets the empty test ask whether another one remains. With none
    // there is no tail to link from, so the chip is pointed straight at this descriptor; otherwise
    // the old tail's link is extended.
    rxq->head.remove(bf);
    if (rxq->head.empty())
        AR_WRITE(sc, AR_RXDP, bf->bf_daddr);
    else
        static_cast<ar_rx_desc*>(rxq->lastds)->w[RXD_LINK] = bf->bf_daddr;
    rxq->head.push_back(bf);
    rxq->lastds = ds;
    sync_rx_descs(sc, BUS_DMASYNC_PREWRITE | BUS_DMASYNC_PREREAD);
    // Receive is enabled again on each recycle, because the chip may have stopped at the end of
    // the ring, and the sync ahead of it makes the new link visible.
    AR_WRITE(sc, AR_CR, AR_CR_RXE);
    AR_WRITE_BARRIER(sc);
}

// Whether the frame of a done descriptor is worth a new buffer; counts what is not.
bool rx_acceptable(athn_softc* sc, athn_rx_buf* bf, const ar_rx_desc* ds, unsigned len)
{
    ifnet* ifp = athn_ifp(sc);
    const uint32_t status = ds->w[RXD_STATUS8];
    // A frame that continues in a further descriptor is dropped, since each buffer here is
    // expected to hold one whole frame.
    if (uint32_t(ds->w[RXD_STATUS1]) & RXS1_MORE) {
        if_statinc(ifp, if_ierrors);
        return false;
    }
    // A Michael failure is reported when no other error bit is set, because a frame damaged in
    // another way proves nothing about its integrity code. The buffer is synced first so that the
    // CPU reads what the chip wrote, and the length is capped at the buffer size.
    if (!(status & RXS8_FRAME_OK)) {
        bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, ATHN_RXBUFSZ, BUS_DMASYNC_POSTREAD);
        if (!(status & RXS8_ERRORS) && (status & RXS8_MICHAEL))
            athn_rx_michael(sc, reinterpret_cast<const uint8_t*>(bf->bf_m->data), min(len, ATHN_RXBUFSZ));
        if_statinc(ifp, if_ierrors);
        return false;
    }
    // The length comes from the chip and is checked before it is used to size an mbuf: below 20
    // bytes or above the buffer size, the frame is counted as an error.
    if (len < MIN_RX_LEN || len > ATHN_RXBUFSZ) {
        if_statinc(ifp, if_ierrors);
        return false;
    }
    return true;
}

// Reaps finished frames queue by queue. Raising to IPL_NET keeps ar5008_tx from changing the lists
// and tail pointers meanwhile.
void ar5008_tx_intr(athn_softc* sc)
{
    spl_guard net(IPL_NET);
    const uint32_t s0 = AR_READ(sc, AR_ISR_S0_S), s1 = AR_READ(sc, AR_ISR_S1_S);
    // Both status registers carry queue bits in their low and high halves, and folding them gives
    // one bit for each queue. A value of 0x00040000 in s0 becomes 0x4, which selects queue 2.
    const uint32_t qmask = (s0 | s1 | s0 >> 16 | s1 >> 16) & TX_QUEUE_EVENTS;
    sync_tx_descs(sc, BUS_DMASYNC_POSTREAD);
    for (unsigned qid = 0; qid < ATHN_TXQ_COUNT; qid++) {
        if (!(qmask & (1u << qid)))
            continue;
        athn_txq* txq = &sc->txq[qid];
        while (athn_tx_buf* bf = txq->head.first()) {
            // The chip reports a frame's outcome in its last descriptor, so a frame of three
            // segments is judged by index 2.
            const ar_tx_desc* last = tx_descs(bf) + (bf->bf_map->nsegs - 1);
            const uint32_t s9 = last->w[TXD_STATUS9], s1w = last->w[TXD_STATUS1];
            // Frames finish in queue order, so the first one that is not done ends the scan; the
            // ones after it are still the chip's.
            if (!(s9 & TXS9_DONE))
                break;
            txq->head.remove(bf);
            // Clearing the tail with the last frame keeps the rule that lastds points at a live
            // descriptor exactly while the queue has frames. ar5008_tx depends on it when it
            // extends the chain.
            if (txq->head.empty())
                txq->lastds = nullptr;
            // Each rate series passed before the final one counts as two tries, and the retries of
            // the final one are added. A final index of 3 with 1 retry gives 1 + 2 * 3 = 7.
            const uint32_t retries = MS(s1w, TXS1_LONG_RETRIES) + 2 * MS(s9, TXS9_FINAL_IDX);
            athn_tx_complete(sc, bf, s1w & TXS1_EXCESSIVE_RETRIES, s1w & TXS1_UNDERRUN, retries);
        }
    }
    // Runs once after all queues, when the buffers reclaimed above can serve waiting frames.
    athn_tx_restart(sc);
}

// Builds a beacon in a single descriptor from the first DMA segment, so the beacon has to be
// mapped in one piece. It fills and syncs the descriptor but does not start a queue; that is left
// to the caller.
void fill_beacon(athn_softc* sc, athn_tx_buf* bf, mbuf* m)
{
    ar_tx_desc* ds = tx_descs(bf);
    memset(ds, 0, sizeof *ds);
    const bus_dma_segment& seg = bf->bf_map->segs[0];
    ds->w[TXD_CTL0] = ((uint32_t(m->pkthdr.len) + ATHN_FCS_LEN) & TXC1_LEN) | BEACON_CTL0;
    // The buffer length is rounded up to a multiple of four: 61 gives (61 + 3) & 0xffc = 64, and
    // 64 stays 64. The exact frame length, with the checksum the chip appends, is in control word
    // 0.
    ds->w[TXD_CTL1] = BEACON_CTL1 | ((seg.length + 3) & BEACON_LEN_MASK);
    ds->w[TXD_CTL2] = BEACON_CTL2;
    ds->w[TXD_CTL3] = sc->sc_ic.ic_curmode == IEEE80211_MODE_11A ? BEACON_RATE_11A : BEACON_RATE;
    ds->w[TXD_CTL7] = uint32_t(sc->txchainmask) << 2 & 0x1c;
    ds->w[TXD_DATA] = seg.address;
    sync_tx_descs(sc, BUS_DMASYNC_PREWRITE);
}

} // namespace

// Sets up transmit first, then receive. A step that fails has its own half released through the
// same routine that ar5008_dma_free uses.
int ar5008_dma_alloc(athn_softc* sc)
{
    int error =
        athn_dma_area_alloc(sc, {&sc->tx_descs, &sc->tx_map, &sc->tx_seg}, TX_DESCS_SIZE, BUS_DMA_WRITE);
    if (error == 0)
        error = athn_tx_bufs_alloc(sc, MAX_SCATTER, TXBUF_DESCS_SIZE);
    if (error != 0) {
        ar5008_tx_free(sc);
        return error;
    }
    if ((error = rx_alloc(sc)) != 0) {
        ar5008_rx_free(sc);
        return error;
    }
    return 0;
}

void ar5008_dma_free(athn_softc* sc)
{
    ar5008_tx_free(sc);
    ar5008_rx_free(sc);
}

// Rebuilds the ring from the buffer array whatever state it was in, so frames not yet taken are
// lost. The descriptors are rewritten in place, and the receiver must therefore be stopped before
// the call.
void ar5008_rx_enable(athn_softc* sc)
{
    athn_rxq* rxq = &sc->rxq[0];
    rxq->head = {};
    ar_rx_desc* prev = nullptr;
    for (int i = 0; i < rxq->count; i++) {
        athn_rx_buf* bf = &rxq->bf[i];
        ar_rx_desc* ds = rx_desc(bf);
        memset(ds, 0, sizeof *ds);
        ds->w[RXD_DATA] = bf->bf_map->segs[0].address;
        ds->w[RXD_CTL1] = ATHN_RXBUFSZ;
        // Each link is filled in once the next buffer is known. The last one keeps the 0 from
        // memset, which ends the chain, and lastds remembers it for rx_recycle to extend.
        if (prev != nullptr)
            prev->w[RXD_LINK] = bf->bf_daddr;
        rxq->head.push_back(bf);
        prev = ds;
    }
    rxq->lastds = prev;
    sync_rx_descs(sc, BUS_DMASYNC_PREWRITE | BUS_DMASYNC_PREREAD);
    // The pointer and enable writes follow the sync, so the chip does not fetch a descriptor whose
    // contents have not been made visible.
    AR_WRITE(sc, AR_RXDP, rxq->bf[0].bf_daddr);
    AR_WRITE(sc, AR_CR, AR_CR_RXE);
    AR_WRITE_BARRIER(sc);
}

// Prepares the frame, fills one descriptor for each DMA segment, chains them to the queue and
// starts it. A failure in athn_tx_prepare returns before any queue or descriptor is touched. m is
// passed by address, so the code below uses the mbuf that the preparation leaves there.
int ar5008_tx(athn_softc* sc, mbuf* m, ieee80211_node* ni, int txflags)
{
    athn_tx_buf* bf = sc->txbufs.first();
    athn_tx_plan plan;
    TRY(athn_tx_prepare(sc, &m, ni, txflags, bf, &plan));

    const int nsegs = bf->bf_map->nsegs;
    ar_tx_desc* ds = tx_descs(bf);
    // Clearing also wipes the done bit of the frame that used these descriptors before;
    // ar5008_tx_intr would otherwise complete the new frame before it was sent.
    memset(ds, 0, sizeof(ar_tx_desc) * unsigned(nsegs));
    // RTS takes precedence if the plan asks for both kinds of protection.
    uint32_t ctl0 = plan.rts ? TXC0_RTS : plan.cts ? TXC0_CTS : TXC0_BASE;
    ds->w[TXD_CTL1] = plan.type << TXC1_TYPE_SHIFT | (plan.noack ? TXC1_NO_ACK : 0);
    ds->w[TXD_CTL6] = 0;
    uint32_t ctl2 = plan.type == AR_FRAME_TYPE_PSPOLL ? TXC2_TRIES_PSPOLL : TXC2_TRIES;
    uint32_t ctl4 = uint32_t(plan.dur[0]) | uint32_t(plan.dur[1]) << 16;
    uint32_t ctl5 = uint32_t(plan.dur[2]) | uint32_t(plan.dur[3]) << 16;
    const uint32_t chains = sc->txchainmask & 7u;
    // The chain mask is repeated in four fields, in step with the four rates packed into control
    // word 3. Mask 5 gives 0x14 | 0x280 | 0x5000 | 0xa0000 = 0xa5294.
    uint32_t ctl7 = chains << 2 | chains << 7 | chains << 12 | chains << 17;
    if (plan.rts || plan.cts) {
        // RTS sets the top bit of each of the four 16-bit duration halves, while CTS protection
        // leaves them clear. The burst duration and protection rate are needed in both cases.
        if (plan.rts) {
            ctl4 |= TXC4_RTSCTS_QUAL;
            ctl5 |= TXC4_RTSCTS_QUAL;
        }
        ctl2 |= plan.burst & TXC2_BURST;
        ctl7 |= uint32_t(plan.prot_hwrate) << TXC7_PROT_RATE_SHIFT;
    }
    ds->w[TXD_CTL2] = ctl2;
    ds->w[TXD_CTL3] = uint32_t(plan.hwrate[0]) | uint32_t(plan.hwrate[1]) << 8 |
                      uint32_t(plan.hwrate[2]) << 16 | uint32_t(plan.hwrate[3]) << 24;
    ds->w[TXD_CTL4] = ctl4;
    ds->w[TXD_CTL5] = ctl5;
    ds->w[TXD_CTL7] = ctl7;
    ds->w[TXD_CTL0] = ctl0 | (plan.totlen & TXC1_LEN);
    // The first descriptor keeps the type and no-ack bits set earlier, and the others start from
    // zero. MORE marks all but the last. With three segments the links are bf_daddr + 128,
    // bf_daddr + 256 and 0, each being written one pass later over the provisional 0.
    for (int k = 0; k < nsegs; k++) {
        const bus_dma_segment& seg = bf->bf_map->segs[k];
        ds[k].w[TXD_DATA] = seg.address;
        ds[k].w[TXD_CTL1] = ds[k].w[TXD_CTL1] | (seg.length & TXC1_LEN) | (k < nsegs - 1 ? TXC1_MORE : 0);
        ds[k].w[TXD_LINK] = 0;
        if (k > 0)
            ds[k - 1].w[TXD_LINK] = bf->bf_daddr + bus_addr_t(sizeof(ar_tx_desc) * unsigned(k));
    }
    sync_tx_descs(sc, BUS_DMASYNC_PREWRITE);

    athn_txq* txq = &sc->txq[plan.qid];
    // An idle queue needs its descriptor pointer loaded, while a busy one has the new frame linked
    // to its tail so that the chip runs on into it. The test has to come before athn_tx_enqueue,
    // which makes the queue non-empty.
    if (txq->head.empty())
        AR_WRITE(sc, AR_QTXDP(plan.qid), bf->bf_daddr);
    else
        static_cast<ar_tx_desc*>(txq->lastds)->w[TXD_LINK] = bf->bf_daddr;
    // The tail is the frame's last descriptor and not its first, since that is the one whose link
    // ends the chain.
    txq->lastds = ds + (nsegs - 1);
    athn_tx_enqueue(sc, bf, &plan, m, ni, txflags);
    // The start bit comes last, after the frame is linked and recorded, so a completion finds the
    // buffer on its queue.
    AR_WRITE(sc, AR_Q_TXE, 1u << plan.qid);
    AR_WRITE_BARRIER(sc);
    return 0;
}

// Handles one descriptor per call. 0 means that it was consumed, whether delivered or dropped, and
// the caller should call again; EBUSY means that the chip has nothing finished, and ENOENT that
// the ring is empty.
int ar5008_rx_process(athn_softc* sc)
{
    athn_rxq* rxq = &sc->rxq[0];
    athn_rx_buf* bf = rxq->head.first();
    if (bf == nullptr) {
        aprint_error_dev(sc->sc_dev, "Rx queue is empty!\n");
        return ENOENT;
    }
    sync_rx_descs(sc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    const ar_rx_desc* ds = rx_desc(bf);
    if (!(uint32_t(ds->w[RXD_STATUS8]) & RXS8_DONE)) {
        // The chip may have skipped a descriptor it could not use: then the next one is done.
        const athn_rx_buf* next = athn_rx_list::next(bf);
        if (next == nullptr || !(uint32_t(rx_desc(next)->w[RXD_STATUS8]) & RXS8_DONE))
            return EBUSY;
        // The chip is directed to the finished descriptor, and the skipped one is counted as an
        // error and moved to the tail. The next call then finds the finished frame at the head.
        AR_WRITE(sc, AR_RXDP, next->bf_daddr);
        AR_WRITE_BARRIER(sc);
        if_statinc(athn_ifp(sc), if_ierrors);
        rx_recycle(sc, bf);
        return 0;
    }
    const unsigned len = MS(ds->w[RXD_STATUS1], RXS1_LEN);
    if (!rx_acceptable(sc, bf, ds, len)) {
        rx_recycle(sc, bf);
        return 0;
    }
    // The status words are copied out now because rx_recycle zeroes them before the frame is
    // delivered.
    athn_rx_info info;
    const uint32_t s3 = ds->w[RXD_STATUS3];
    info.tstamp = ds->w[RXD_STATUS2];
    // Where the rate is reported depends on the chip: the top byte of status word 0 from the
    // AR5416 2.0 on, a field of status word 3 before it.
    info.rate_code = athn_is_5416_20_or_later(sc) ? uint8_t(uint32_t(ds->w[RXD_STATUS0]) >> 24)
                                                  : uint8_t(MS(s3, RXS3_OLD_RATE));
    info.long_gi = s3 & RXS3_GI;
    info.rssi = int8_t(uint32_t(ds->w[RXD_STATUS4]) >> 24);
    info.antenna = uint8_t(MS(s3, RXS3_ANTENNA));
    // The filled mbuf is exchanged for a fresh one. If that yields null, the frame is lost but the
    // descriptor keeps its old buffer, so the ring does not shrink.
    mbuf* m = athn_rx_swap(sc, bf, 0, len);
    if (m != nullptr)
        rx_desc(bf)->w[RXD_DATA] = bf->bf_map->segs[0].address;
    // The descriptor goes back to the chip before the frame goes up the stack, so a slow receiver
    // of the frame does not hold up the ring.
    rx_recycle(sc, bf);
    if (m != nullptr)
        athn_rx_deliver(sc, m, info);
    return 0;
}

namespace {

// Drains receive before transmit. If both receive groups are raised, the second loop usually finds
// the ring already empty of finished frames and ends at its first call.
void serve(athn_softc* sc, uint32_t intr)
{
    if (intr & (AR_ISR_RXMINTR | AR_ISR_RXINTM))
        while (ar5008_rx_process(sc) == 0)
            continue;
    if (intr & (AR_ISR_RXOK | AR_ISR_RXERR | AR_ISR_RXORN))
        while (ar5008_rx_process(sc) == 0)
            continue;
    if (intr & (AR_ISR_TXOK | AR_ISR_TXDESC | AR_ISR_TXERR | AR_ISR_TXEOL))
        ar5008_tx_intr(sc);
    (void)AR_READ(sc, AR_ISR_S5_S);
}

constexpr athn_intr_family family = {.fill_beacon = fill_beacon, .serve = serve, .ack_kill = true};

} // namespace

int ar5008_intr(athn_softc* sc) { return athn_dma_intr(sc, family); }
