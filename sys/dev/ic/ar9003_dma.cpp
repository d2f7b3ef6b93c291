// The AR9003 family's DMA: one 128-byte descriptor per frame, pushed into its queue's 8-deep FIFO (further
// frames wait on the queue until completions make room), completions through a shared ring of 64 status
// entries, and two receive queues whose buffers begin with the 48-byte receive status.
//
// Descriptors, status entries and receive statuses are little-endian words in DMA memory.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/ic/ar9003reg.h"
#include "dev/ic/athn_dma.h"
#include "dev/ic/athnreg.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

namespace {

struct ar9003_tx_desc {
    le32 w[AR9003_TXD_WORDS];
};
// The device fixes this layout, and descriptors are handed to athn_tx_bufs_alloc by this size, so
// a change in the word count must fail the build.
static_assert(sizeof(ar9003_tx_desc) == AR9003_TXD_SIZE);

struct ar9003_tx_status {
    le32 w[AR9003_TXS_WORDS];
};
static_assert(sizeof(ar9003_tx_status) == AR9003_TXS_SIZE);

struct ar9003_rx_status {
    le32 w[12];
};
static_assert(sizeof(ar9003_rx_status) == AR9003_RXS_SIZE);

// Segments are address and length pairs starting at word 2. MAX_SCATTER of them fill words 2 to 9,
// right up to the checksum word.
constexpr unsigned TXD_SEG_FIRST = 2, TXD_CTL12 = 12, TXD_CTL13 = 13, TXD_CTL14 = 14, TXD_CTL15 = 15,
                   TXD_CTL16 = 16, TXD_CTL18 = 18, TXD_CTL19 = 19;
constexpr unsigned TXS_ID = 0, TXS_STATUS3 = 3, TXS_STATUS8 = 8;
constexpr unsigned RXS_ID = 0, RXS_INFO = 1, RXS_LEN = 2, RXS_TSTAMP = 3, RXS_GI = 4, RXS_RSSI = 5,
                   RXS_STATUS11 = 11;
constexpr unsigned MAX_SCATTER = 4, FIFO_DEPTH = 8;
constexpr bus_size_t TX_DESCS_SIZE = ATHN_NTXBUFS * AR9003_TXD_SIZE;
constexpr bus_size_t TXS_RING_SIZE = AR9003_TXS_COUNT * AR9003_TXS_SIZE;
// The figures pin the unshared arithmetic: 8192 / 128 is 64 transmit buffers, and 2304 / 64 is 36
// bytes, or nine words, per status entry. TXS_STATUS8 is therefore the last word of an entry.
static_assert(TX_DESCS_SIZE == 8192 && TXS_RING_SIZE == 2304);
constexpr int NRXBUFS_LP = 128, NRXBUFS_HP = 16;
constexpr int RXQ_LP = 0, RXQ_HP = 1;
// What remains of a receive buffer after the status. The same figure is programmed into the chip
// and used as the upper bound on received lengths.
constexpr unsigned RX_DATA_SIZE = ATHN_RXBUFSZ - AR9003_RXS_SIZE;
constexpr unsigned MIN_RX_LEN = 20;
constexpr uint8_t BEACON_RATE_11A = 0x0b, BEACON_RATE = 0x1b;
constexpr uint32_t BEACON_SEG_LEN = 0x0ffc0000;
constexpr uint8_t CHAINS_CUT = 3;

ar9003_tx_desc* tx_desc(const athn_tx_buf* bf) { return static_cast<ar9003_tx_desc*>(bf->bf_descs); }
ar9003_rx_status* rx_status(const athn_rx_buf* bf) { return static_cast<ar9003_rx_status*>(bf->bf_desc); }
ar9003_tx_status* tx_status(athn_softc* sc, unsigned i)
{
    return static_cast<ar9003_tx_status*>(sc->txsring) + i;
}

// The descriptor's checksum: the sum of its first ten words, folded to 16 bits.
uint32_t checksum(const ar9003_tx_desc* ds)
{
    // The sum may wrap at 32 bits, and a single fold adds its upper half to its lower: 0x00031234
    // gives 0x1237. Call it after the identifier and segment words are final; the control words
    // after the checksum are not covered.
    uint32_t sum = 0;
    for (unsigned i = 0; i < AR9003_TXD_CHECKSUM; i++)
        sum += ds->w[i];
    return (sum + (sum >> 16)) & 0xffff;
}

void sync_tx_descs(athn_softc* sc)
{
    // Covers the whole descriptor area, not just the descriptor that changed.
    bus_dmamap_sync(sc->sc_dmat, sc->tx_map, 0, TX_DESCS_SIZE, BUS_DMASYNC_PREWRITE);
}

// Serves both ar9003_dma_free and the failure path of ar9003_dma_alloc, where some of these areas
// may not have been allocated yet.
void ar9003_tx_free(athn_softc* sc)
{
    athn_tx_bufs_free(sc);
    athn_dma_area_free(sc, {&sc->tx_descs, &sc->tx_map, &sc->tx_seg}, TX_DESCS_SIZE);
    athn_dma_area_free(sc, {&sc->txsring, &sc->txsmap, &sc->txsseg}, TXS_RING_SIZE);
}

void ar9003_rx_free(athn_softc* sc, int qid) { (void)athn_rxq_free(sc, &sc->rxq[qid]); }

// Clears the buffer's receive status and hands it to the device.
void clear_status(athn_softc* sc, athn_rx_buf* bf)
{
    // A done bit left from the previous frame would make ar9003_rx_process accept the buffer again
    // before the device had filled it.
    memset(bf->bf_desc, 0, AR9003_RXS_SIZE);
    bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, ATHN_RXBUFSZ, BUS_DMASYNC_PREREAD);
}

int ar9003_rx_alloc(athn_softc* sc, int qid, int count)
{
    athn_rxq* rxq = &sc->rxq[qid];
    rxq->bf = static_cast<athn_rx_buf*>(kmem_zalloc(sizeof(athn_rx_buf) * unsigned(count), KM_SLEEP));
    // The count is set before the loop because a failure part way through frees the queue as a
    // whole; the entries not reached are still zero from kmem_zalloc.
    rxq->count = count;
    for (int i = 0; i < count; i++) {
        athn_rx_buf* bf = &rxq->bf[i];
        if (const int error = athn_rx_buf_alloc(sc, bf)) {
            ar9003_rx_free(sc, qid);
            return error;
        }
        // The status lies at the very start of the mbuf data, with the frame behind it. The device
        // is given a single address, taken from the first segment, so the buffer has to be
        // contiguous for DMA.
        bf->bf_desc = bf->bf_m->data;
        bf->bf_daddr = bf->bf_map->segs[0].address;
        clear_status(sc, bf);
    }
    return 0;
}

// The list must keep the order in which buffers were given to the device, since ar9003_rx_process
// looks only at the head to find the next completed one.
void push_rx(athn_softc* sc, int qid, athn_rx_buf* bf)
{
    AR_WRITE(sc, qid == RXQ_LP ? AR9003_LP_RXDP : AR9003_HP_RXDP, bf->bf_daddr);
    AR_WRITE_BARRIER(sc);
    sc->rxq[qid].head.push_back(bf);
}

// Moves a buffer from its place in the list to the tail and gives it back to the device. Its
// status is erased on the way, so whatever is needed from it must be copied out first.
void rx_recycle(athn_softc* sc, int qid, athn_rx_buf* bf)
{
    sc->rxq[qid].head.remove(bf);
    clear_status(sc, bf);
    push_rx(sc, qid, bf);
    AR_WRITE(sc, AR9003_CR, AR9003_CR_RXE);
    AR_WRITE_BARRIER(sc);
}

void push_tx(athn_softc* sc, int qid, const athn_tx_buf* bf)
{
    AR_WRITE(sc, AR9003_QTXDP(qid), bf->bf_daddr);
    AR_WRITE_BARRIER(sc);
}

// Walks the status ring from txscur until it meets an entry without the done bit. An entry names a
// queue, not a frame, so the first frame on that queue is taken as the completed one; frames must
// therefore sit on the list in the order they were pushed.
void ar9003_tx_intr(athn_softc* sc)
{
    spl_guard net(IPL_NET);
    bus_dmamap_sync(sc->sc_dmat, sc->txsmap, 0, TXS_RING_SIZE, BUS_DMASYNC_POSTREAD);
    for (;;) {
        ar9003_tx_status* ds = tx_status(sc, sc->txscur);
        const uint32_t s8 = ds->w[TXS_STATUS8];
        if (!(s8 & AR9003_TXS_DONE))
            break;
        // The cursor moves on even for entries that are then ignored, wrapping from 63 to 0, so a
        // bad entry cannot stall the ring.
        sc->txscur = (sc->txscur + 1) % AR9003_TXS_COUNT;
        const uint32_t id = ds->w[TXS_ID], s3 = ds->w[TXS_STATUS3];
        const unsigned qid = MS(id, AR9003_TXS_QCU);
        // An entry for a queue this chip does not have, or for a frame not yet pushed, names nothing sent.
        athn_txq* txq = qid < ATHN_TXQ_COUNT ? &sc->txq[qid] : nullptr;
        athn_tx_buf* bf = txq != nullptr ? txq->head.first() : nullptr;
        // The words needed were copied just above. Clearing the entry keeps its done bit from
        // being seen again when the cursor comes round.
        memset(ds, 0, sizeof *ds);
        if ((id & AR9003_TXS_ID_MASK) != AR9003_TXS_ID || bf == nullptr || bf == txq->wait)
            continue;
        txq->head.remove(bf);
        // Each series before the final one counts as two tries: a final index of 2 with one long
        // retry gives 5.
        const uint32_t retries = MS(s3, AR9003_TXS_LONG_RETRIES) + 2 * MS(s8, AR9003_TXS_FINAL_IDX);
        athn_tx_complete(sc, bf, s3 & AR9003_TXS_EXCESSIVE_RETRIES, s3 & AR9003_TXS_UNDERRUN, retries);
        if (--txq->queued < int(FIFO_DEPTH) && txq->wait != nullptr) {
            push_tx(sc, int(qid), txq->wait);
            txq->wait = athn_tx_list::next(txq->wait);
        }
    }
    // Returns the ring to the device after the entries were cleared. Completions have freed
    // transmit buffers by now, so output can be restarted.
    bus_dmamap_sync(sc->sc_dmat, sc->txsmap, 0, TXS_RING_SIZE, BUS_DMASYNC_PREREAD);
    athn_tx_restart(sc);
}

// Builds the descriptor for a beacon that occupies one DMA segment, and syncs it. Nothing here
// pushes it to a queue.
void fill_beacon(athn_softc* sc, athn_tx_buf* bf, mbuf* m)
{
    ar9003_tx_desc* ds = tx_desc(bf);
    const bus_dma_segment& seg = bf->bf_map->segs[0];
    // Besides dropping old contents, the zeroing is what allows the short checksum below: words 1
    // and 4 to 9 are zero, so adding words 0, 2 and 3 equals the full sum.
    memset(ds, 0, sizeof *ds);
    ds->w[0] = AR9003_TXD_BEACON_ID;
    // The length given to the chip includes the frame check sequence, which is not in the mbuf.
    ds->w[AR9003_TXD_CTL_FIRST] =
        ((uint32_t(m->pkthdr.len) + ATHN_FCS_LEN) & AR9003_TXD_LEN_MASK) | AR9003_TXD_CTL11_BEACON;
    ds->w[TXD_CTL12] = AR9003_TXD_BEACON_CTL12;
    ds->w[TXD_CTL13] = AR9003_TXD_BEACON_TRIES;
    ds->w[TXD_CTL14] = sc->sc_ic.ic_curmode == IEEE80211_MODE_11A ? BEACON_RATE_11A : BEACON_RATE;
    ds->w[TXD_CTL18] = uint32_t(sc->txchainmask & 7) << 2;
    ds->w[TXD_SEG_FIRST] = seg.address;
    ds->w[TXD_SEG_FIRST + 1] = ((seg.length + 3) << AR9003_TXD_SEG_SHIFT) & BEACON_SEG_LEN;
    const uint32_t s =
        uint32_t(ds->w[0]) + uint32_t(ds->w[TXD_SEG_FIRST]) + uint32_t(ds->w[TXD_SEG_FIRST + 1]);
    ds->w[AR9003_TXD_CHECKSUM] = (s + (s >> 16)) & 0xffff;
    sync_tx_descs(sc);
}

void drain_rx(athn_softc* sc, int qid)
{
    // A zero return means a buffer was consumed, whether delivered or dropped. The loop ends with
    // EBUSY at a buffer the device has not finished, or with ENOENT on an empty list.
    while (ar9003_rx_process(sc, qid) == 0)
        continue;
}

} // namespace

int ar9003_dma_alloc(athn_softc* sc)
{
    // The directions are the device's: it writes the status ring, which the CPU reads, and fetches
    // the descriptors, which the CPU writes. A step runs only if those before it succeeded.
    int error =
        athn_dma_area_alloc(sc, {&sc->txsring, &sc->txsmap, &sc->txsseg}, TXS_RING_SIZE, BUS_DMA_READ);
    if (error == 0)
        error =
            athn_dma_area_alloc(sc, {&sc->tx_descs, &sc->tx_map, &sc->tx_seg}, TX_DESCS_SIZE, BUS_DMA_WRITE);
    if (error == 0)
        error = athn_tx_bufs_alloc(sc, MAX_SCATTER, AR9003_TXD_SIZE);
    if (error != 0) {
        ar9003_tx_free(sc);
        return error;
    }
    TRY(ar9003_rx_alloc(sc, RXQ_LP, NRXBUFS_LP));
    return ar9003_rx_alloc(sc, RXQ_HP, NRXBUFS_HP);
}

void ar9003_dma_free(athn_softc* sc)
{
    ar9003_tx_free(sc);
    ar9003_rx_free(sc, RXQ_LP);
    ar9003_rx_free(sc, RXQ_HP);
}

// The ring contents, the cursor and the chip's ring addresses have to restart together. With a
// stale cursor of 5, ar9003_tx_intr would wait at entry 5 while the device wrote entry 0.
void ar9003_reset_txsring(athn_softc* sc)
{
    memset(sc->txsring, 0, TXS_RING_SIZE);
    bus_dmamap_sync(sc->sc_dmat, sc->txsmap, 0, TXS_RING_SIZE, BUS_DMASYNC_PREREAD);
    sc->txscur = 0;
    const bus_addr_t ring = sc->txsmap->segs[0].address;
    AR_WRITE(sc, AR9003_Q_STATUS_RING_START, ring);
    // The end address is exclusive: it is the first byte after the last entry.
    AR_WRITE(sc, AR9003_Q_STATUS_RING_END, ring + TXS_RING_SIZE);
    AR_WRITE_BARRIER(sc);
}

void ar9003_rx_enable(athn_softc* sc)
{
    uint32_t reg = AR_READ(sc, AR9003_RXBP_THRESH);
    reg = RW(reg, AR9003_RXBP_THRESH_HP, 1);
    reg = RW(reg, AR9003_RXBP_THRESH_LP, 1);
    AR_WRITE(sc, AR9003_RXBP_THRESH, reg);
    AR_WRITE(sc, AR9003_DATABUF_SIZE, RX_DATA_SIZE);
    for (int qid : {RXQ_LP, RXQ_HP}) {
        athn_rxq* rxq = &sc->rxq[qid];
        // The list is rebuilt from the buffer array, which keeps the buffers whatever state the
        // list was in. Without the reset, buffers still linked would be inserted a second time.
        rxq->head = {};
        for (int i = 0; i < rxq->count; i++) {
            clear_status(sc, &rxq->bf[i]);
            push_rx(sc, qid, &rxq->bf[i]);
        }
    }
    // Reception is enabled after both queues hold buffers, so the first frame has somewhere to go.
    AR_WRITE(sc, AR9003_CR, AR9003_CR_RXE);
    AR_WRITE_BARRIER(sc);
}

int ar9003_tx(athn_softc* sc, mbuf* m, ieee80211_node* ni, int txflags)
{
    athn_tx_buf* bf = sc->txbufs.first();
    athn_tx_plan plan;
    // A failure returns here, before the descriptor or the queue has been touched. The mbuf is
    // passed by address because preparation may replace it; the code below uses the resulting
    // pointer.
    TRY(athn_tx_prepare(sc, &m, ni, txflags, bf, &plan));

    ieee80211com* ic = &sc->sc_ic;
    ar9003_tx_desc* ds = tx_desc(bf);
    memset(ds, 0, sizeof *ds);
    ds->w[0] = AR9003_TXD_DESC_ID | uint32_t(plan.qid) << AR9003_TXD_QCU_SHIFT;
    uint32_t ctl11 = plan.rts ? AR9003_TXD_CTL11_RTS : plan.cts ? AR9003_TXD_CTL11_CTS : AR9003_TXD_CTL11;
    ds->w[TXD_CTL12] = plan.type << AR9003_TXD_FRAME_TYPE_SHIFT | (plan.noack ? AR9003_TXD_NO_ACK : 0);
    ds->w[TXD_CTL14] = uint32_t(plan.hwrate[0]) | uint32_t(plan.hwrate[1]) << 8 |
                       uint32_t(plan.hwrate[2]) << 16 | uint32_t(plan.hwrate[3]) << 24;
    uint32_t ctl15 = (plan.dur[0] & AR9003_TXD_DUR_MASK) | uint32_t(plan.dur[1] & AR9003_TXD_DUR_MASK) << 16;
    uint32_t ctl16 = (plan.dur[2] & AR9003_TXD_DUR_MASK) | uint32_t(plan.dur[3] & AR9003_TXD_DUR_MASK) << 16;
    uint32_t ctl13 = plan.type == AR_FRAME_TYPE_PSPOLL ? AR9003_TXD_TRIES_PSPOLL : AR9003_TXD_TRIES;
    uint32_t ctl18 = 0;
    for (unsigned i = 0; i < ATHN_SERIES; i++) {
        uint32_t chains = sc->txchainmask & 7u;
        if ((sc->flags & athn_flag::three_chain_cut) && ic->ic_curmode == IEEE80211_MODE_11A &&
            plan.ridx[i] < ATHN_RATE_COUNT)
            chains = CHAINS_CUT;
        // The chain masks are three bits wide and five apart, at bits 2, 7, 12 and 17. The last
        // ends at bit 19, just below the protection rate placed at bit 20.
        ctl18 |= chains << (2 + 5 * i);
    }
    if (plan.rts || plan.cts) {
        // RTS protection also needs its qualifier bits next to the series durations, two per word;
        // CTS protection goes without them.
        if (plan.rts) {
            ctl15 |= AR9003_TXD_RTSCTS_QUAL0 | AR9003_TXD_RTSCTS_QUAL1;
            ctl16 |= AR9003_TXD_RTSCTS_QUAL0 | AR9003_TXD_RTSCTS_QUAL1;
        }
        ctl13 |= plan.burst & AR9003_TXD_DUR_MASK;
        ctl18 |= uint32_t(plan.prot_hwrate) << 20;
    }
    ds->w[TXD_CTL13] = ctl13;
    ds->w[TXD_CTL15] = ctl15;
    ds->w[TXD_CTL16] = ctl16;
    ds->w[TXD_CTL18] = ctl18;
    ds->w[AR9003_TXD_CTL_FIRST] = ctl11 | (plan.totlen & AR9003_TXD_LEN_MASK);
    ds->w[TXD_CTL19] = AR9003_TXD_CTL19;
    // Segment i uses words 2 + 2i and 3 + 2i, so i = 3 fills words 8 and 9. A fifth segment would
    // overwrite the checksum and the first control word, hence the limit of MAX_SCATTER.
    for (int i = 0; i < bf->bf_map->nsegs; i++) {
        const bus_dma_segment& seg = bf->bf_map->segs[i];
        ds->w[TXD_SEG_FIRST + 2 * unsigned(i)] = seg.address;
        ds->w[TXD_SEG_FIRST + 2 * unsigned(i) + 1] = (seg.length & AR9003_TXD_LEN_MASK)
                                                     << AR9003_TXD_SEG_SHIFT;
    }
    ds->w[AR9003_TXD_CHECKSUM] = checksum(ds);
    // The descriptor must be complete and synced before its address is pushed, because the device
    // may fetch it at once.
    sync_tx_descs(sc);

    athn_tx_enqueue(sc, bf, &plan, m, ni, txflags);
    athn_txq* txq = &sc->txq[plan.qid];
    if (++txq->queued <= int(FIFO_DEPTH))
        push_tx(sc, plan.qid, bf);
    else if (txq->wait == nullptr)
        txq->wait = bf;
    return 0;
}

// Handles the buffer at the head of one queue. Zero tells drain_rx to call again; EBUSY leaves the
// buffer in place for a later interrupt.
int ar9003_rx_process(athn_softc* sc, int qid)
{
    athn_rxq* rxq = &sc->rxq[qid];
    athn_rx_buf* bf = rxq->head.first();
    if (bf == nullptr) {
        aprint_error_dev(sc->sc_dev, "Rx queue is empty!\n");
        return ENOENT;
    }
    bus_dmamap_sync(sc->sc_dmat, bf->bf_map, 0, ATHN_RXBUFSZ, BUS_DMASYNC_POSTREAD);
    const ar9003_rx_status* rs = rx_status(bf);
    if (!(uint32_t(rs->w[RXS_INFO]) & AR9003_RXS_DONE))
        return EBUSY;
    ifnet* ifp = athn_ifp(sc);
    const uint32_t s11 = rs->w[RXS_STATUS11];
    const unsigned len = uint32_t(rs->w[RXS_LEN]) & AR9003_RXS_LEN;
    // A status without the expected identifier is not trusted for anything: the buffer goes back
    // and no input error is counted.
    if ((uint32_t(rs->w[RXS_ID]) & AR9003_RXS_ID_MASK) != AR9003_RXS_ID) {
        rx_recycle(sc, qid, bf);
        return 0;
    }
    if (!(s11 & AR9003_RXS_FRAME_OK)) {
        // A Michael failure is reported only when no other error is flagged. The length has not
        // been checked yet at this point, so it is capped to the data area.
        if (!(s11 & AR9003_RXS_ERRORS) && (s11 & AR9003_RXS_MICHAEL))
            athn_rx_michael(sc, static_cast<const uint8_t*>(bf->bf_desc) + AR9003_RXS_SIZE,
                            min(len, RX_DATA_SIZE));
        if_statinc(ifp, if_ierrors);
        rx_recycle(sc, qid, bf);
        return 0;
    }
    // The length comes from the device and must fit behind the status in the buffer; the bounds
    // themselves, 20 and RX_DATA_SIZE, are accepted.
    if (len < MIN_RX_LEN || len > RX_DATA_SIZE) {
        if_statinc(ifp, if_ierrors);
        rx_recycle(sc, qid, bf);
        return 0;
    }
    // These values are copied now because recycling erases the status they come from.
    athn_rx_info info;
    const uint32_t gi = rs->w[RXS_GI];
    info.tstamp = rs->w[RXS_TSTAMP];
    info.rate_code = uint8_t(MS(rs->w[RXS_INFO], AR9003_RXS_RATE));
    info.long_gi = gi & AR9003_RXS_GI;
    info.rssi = int8_t(MS(rs->w[RXS_RSSI], AR9003_RXS_RSSI));
    info.antenna = uint8_t(MS(gi, AR9003_RXS_ANTENNA));
    mbuf* m = athn_rx_swap(sc, bf, AR9003_RXS_SIZE, len);
    // After a successful swap the buffer has a new mbuf, so its status pointer and DMA address
    // must follow before it is pushed again. A null result means the frame is dropped and the
    // buffer is recycled with its existing addresses.
    if (m != nullptr) {
        bf->bf_desc = bf->bf_m->data;
        bf->bf_daddr = bf->bf_map->segs[0].address;
    }
    rx_recycle(sc, qid, bf);
    // Delivery comes last, when the device already has its buffer back.
    if (m != nullptr)
        athn_rx_deliver(sc, m, info);
    return 0;
}

namespace {

// Two interrupt bits lead to the same low-priority drain and two to the same transmit handler. If
// both of a pair are set, the second call normally finds nothing left and ends quickly.
void serve(athn_softc* sc, uint32_t intr)
{
    if (intr & AR9003_ISR_RXLP)
        drain_rx(sc, RXQ_LP);
    if (intr & AR9003_ISR_RXOK_LP)
        drain_rx(sc, RXQ_LP);
    if (intr & AR9003_ISR_RXOK_HP)
        drain_rx(sc, RXQ_HP);
    if (intr & AR9003_ISR_TXQ)
        ar9003_tx_intr(sc);
    if (intr & AR9003_ISR_TX)
        ar9003_tx_intr(sc);
    // The value is discarded; the register is read for the effect of the read itself.
    if (intr & AR9003_ISR_GENTMR)
        (void)AR_READ(sc, AR9003_ISR_S5_S);
}

// These hooks connect the shared interrupt code to this chip family; ar9003_intr passes them on
// with the softc.
constexpr athn_intr_family family = {.fill_beacon = fill_beacon, .serve = serve, .ack_kill = false};

} // namespace

int ar9003_intr(athn_softc* sc) { return athn_dma_intr(sc, family); }
