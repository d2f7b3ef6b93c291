// The Am7990 chip core: the layout of the buffer memory, the rings, transmission and the interrupt.
#include "dev/lance/lance.h"

#include "arch/mips/cpu.h"
#include "arch/mips/intr.h"
#include "kern/device/device.h"
#include "kern/log/printf.h"
#include "lib/cstring.h"
#include "net/bpf.h"

// Drives the chip through two descriptor rings in shared buffer memory, where an ownership bit in
// each descriptor says whether the chip or the CPU may change it. am7990_config sets the entry
// points and the layout; lance_init then runs am7990_meminit with the chip stopped, which rebuilds
// both rings and zeroes the indices. am7990_start fills transmit slots from sc_last_td,
// am7990_tint takes finished ones back from sc_first_td, and sc_no_td counts those in between. A
// fatal chip error leads to lance_reset, which rebuilds the rings, so an index read before it is
// stale afterwards.
static constexpr int INIT_BLOCK_OFFSET = 0;
static constexpr int RINGS_OFFSET = sizeof(lance_init_block);
static constexpr int DESCRIPTOR_SIZE = sizeof(lance_descriptor);
static constexpr uint16_t BCNT_ONES = 0xf000; // bits 15-12 of a buffer length
static constexpr uint16_t RX_BCNT = 0xfa00;   // -1536
static constexpr unsigned RING_LENGTH_SHIFT = 13;
static constexpr uint16_t ADDRESS_HIGH_MASK = 0xff;
static constexpr unsigned ADDRESS_HIGH_SHIFT = 16;
static constexpr uint16_t TX_KICK = LE_C0_INEA | LE_C0_TDMD;
// Writing these back acknowledges the sources that were set and keeps the interrupt enabled; CERR is left.
static constexpr uint16_t ACKNOWLEDGED =
    LE_C0_BABL | LE_C0_MISS | LE_C0_MERR | LE_C0_RINT | LE_C0_TINT | LE_C0_IDON | LE_C0_INEA;
static_assert(ACKNOWLEDGED == 0x5f40);
static constexpr uint16_t WATCHDOG_SECONDS = 5;
static constexpr int RTRY_COLLISIONS = 16, MORE_COLLISIONS = 2;
static constexpr int FCS_LENGTH = ETHER_CRC_LEN;
static constexpr int DRAIN_POLL_MICROSECONDS = 50, DRAIN_LIMIT_MICROSECONDS = 100'000;

// The copy hooks take offsets into the buffer memory, while the init block and the descriptors
// need addresses as the chip sees them, with sc_addr added.
static int chip_address(const lance_state* sc, int offset) { return int(sc->sc_addr) + offset; }

// The chip takes a ring's length as a power of two, so the trailing zeros are the logarithm: 32
// gives 5. The size must not be zero, for which the builtin is undefined.
static uint16_t log2_ring(int size) { return uint16_t(__builtin_ctz(unsigned(size))); }

static lance_descriptor read_descriptor(lance_state* sc, int at)
{
    lance_descriptor d;
    sc->sc_hooks.copyfromdesc(sc, &d, at, sizeof d);
    return d;
}

static void write_descriptor(lance_state* sc, int at, const lance_descriptor& d)
{
    sc->sc_hooks.copytodesc(sc, &d, at, sizeof d);
}

// The chip may look at a descriptor between any two stores: it gets the descriptor only once the rest of it
// is written, or it could send a frame with the length of the one before.
static void hand_to_chip(lance_state* sc, int at, lance_descriptor d)
{
    constexpr int owner_word = offsetof(lance_descriptor, address_high);
    const uint8_t flags = d.flags;
    // am7990_rint's descriptors come through here as well, by way of rearm, so this counts on
    // LE_R1_OWN and LE_T1_OWN being the same bit.
    d.flags &= uint8_t(~LE_T1_OWN);
    write_descriptor(sc, at, d);
    d.flags = flags;
    // The second store covers the high address byte, unchanged, and the flags right after it. The
    // ownership bit must be in this last store.
    sc->sc_hooks.copytodesc(sc, &d.address_high, at + owner_word, sizeof d.address_high + sizeof d.flags);
}

static lance_descriptor fresh_descriptor(const lance_state* sc, int buffer, uint8_t flags, uint16_t bcnt)
{
    // The address is split in two: 0x012345 becomes a low word of 0x2345 and a high byte of 0x01.
    const int address = chip_address(sc, buffer);
    return {.address_low = uint16_t(address),
            .address_high = uint8_t(address >> ADDRESS_HIGH_SHIFT),
            .flags = flags,
            .bcnt = bcnt,
            .last = 0};
}

static void am7990_meminit(lance_state* sc)
{
    ifnet* ifp = lance_ifnet(sc);
    lance_init_block block = {};
    block.mode = ifp->if_flags & IFF_PROMISC ? LE_MODE_PROM : 0;
    // The address is taken from the interface anew, so a changed one takes effect with the next
    // initialisation.
    memcpy(sc->sc_enaddr, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    for (unsigned n = 0; n < ETHER_ADDR_LEN / 2; n++)
        block.padr[n] = uint16_t(sc->sc_enaddr[2 * n] | sc->sc_enaddr[2 * n + 1] << 8);
    lance_setladrf(&sc->sc_ethercom, block.ladrf);

    const int receive_ring = chip_address(sc, sc->sc_rmdaddr),
              transmit_ring = chip_address(sc, sc->sc_tmdaddr);
    block.rdra = uint16_t(receive_ring);
    // The logarithm sits in the top three bits above address bits 16 to 23: a ring of 32 gives 5
    // << 13 = 0xa000 before the address is added.
    block.rlen = uint16_t(log2_ring(sc->sc_nrbuf) << RING_LENGTH_SHIFT |
                          (receive_ring >> ADDRESS_HIGH_SHIFT & ADDRESS_HIGH_MASK));
    block.tdra = uint16_t(transmit_ring);
    block.tlen = uint16_t(log2_ring(sc->sc_ntbuf) << RING_LENGTH_SHIFT |
                          (transmit_ring >> ADDRESS_HIGH_SHIFT & ADDRESS_HIGH_MASK));
    sc->sc_hooks.copytodesc(sc, &block, sc->sc_initaddr, sizeof block);

    // Receive descriptors start out owned by the chip and transmit descriptors by the CPU. Plain
    // writes are enough here because lance_init has stopped the chip.
    for (int n = 0; n < sc->sc_nrbuf; n++)
        write_descriptor(sc, sc->sc_rmdaddr + n * DESCRIPTOR_SIZE,
                         fresh_descriptor(sc, sc->sc_rbufaddr[n], LE_R1_OWN, RX_BCNT));
    for (int n = 0; n < sc->sc_ntbuf; n++)
        write_descriptor(sc, sc->sc_tmdaddr + n * DESCRIPTOR_SIZE,
                         fresh_descriptor(sc, sc->sc_tbufaddr[n], 0, BCNT_ONES));
    // Any frame still in the transmit ring is forgotten at this point, which is why lance_ioctl
    // drains the ring before it initialises again.
    sc->sc_last_rd = sc->sc_first_td = sc->sc_last_td = sc->sc_no_td = 0;
}

static void am7990_start(ifnet* ifp)
{
    auto* sc = static_cast<lance_state*>(ifp->if_softc);
    if (!(ifp->if_flags & IFF_RUNNING))
        return;

    int b = sc->sc_last_td;
    // The count tells a full ring from an empty one, since sc_first_td and sc_last_td are equal in
    // both cases.
    while (sc->sc_no_td < sc->sc_ntbuf) {
        const int at = sc->sc_tmdaddr + b * DESCRIPTOR_SIZE;
        lance_descriptor d = read_descriptor(sc, at);
        // A slot counted as free but still owned by the chip ends the loop before a frame is
        // dequeued, so the frame stays in the queue.
        if (d.flags & LE_T1_OWN) {
            lance_complain(sc, LE_MSG_MISSING, "%s: missing buffer, no_td = %d, last_td = %d\n",
                           device_xname(sc->sc_dev), sc->sc_no_td, sc->sc_last_td);
            break;
        }
        mbuf* m = ifq_dequeue(&ifp->if_snd);
        if (!m)
            break;
        // The tap must come before lance_put, which frees the chain.
        bpf_mtap(ifp, m, BPF_TAP_OUT);
        const int length = lance_put(sc, sc->sc_tbufaddr[b], m);
        ifp->if_timer = WATCHDOG_SECONDS;

        d.flags = LE_T1_OWN | LE_T1_STP | LE_T1_ENP;
        // The chip wants the length negated: 60 becomes 0xffc4 and 1514 becomes 0xfa16.
        d.bcnt = uint16_t(BCNT_ONES | uint16_t(-length));
        d.last = 0;
        hand_to_chip(sc, at, d);
        // The demand bit makes the chip look at the ring now instead of at its next poll. The
        // interrupt enable goes along because writing it as zero would turn interrupts off.
        sc->sc_hooks.wrcsr(sc, LE_CSR0, TX_KICK);

        b = (b + 1) % sc->sc_ntbuf;
        sc->sc_no_td++;
    }
    sc->sc_last_td = b;
}

static void am7990_tint(lance_state* sc);

// The chip sends in ring order, so the ring is empty once it has given back the last descriptor it was
// handed. A full ring at 10 Mbit/s takes about 10 ms; a chip that never gives it back is stopped anyway.
static void am7990_drain(lance_state* sc)
{
    if (sc->sc_no_td <= 0)
        return;
    // sc_last_td is the next slot to fill, so the last one handed over is just before it. Adding
    // the ring size keeps the sum from going negative: index 0 in a ring of 8 gives 7.
    const int last = sc->sc_tmdaddr + ((sc->sc_last_td + sc->sc_ntbuf - 1) % sc->sc_ntbuf) * DESCRIPTOR_SIZE;
    for (int waited = 0; waited < DRAIN_LIMIT_MICROSECONDS; waited += DRAIN_POLL_MICROSECONDS) {
        if (!(read_descriptor(sc, last).flags & LE_T1_OWN))
            break;
        delay(DRAIN_POLL_MICROSECONDS);
    }
    // Finished frames are collected here directly, so their counts and errors are recorded before
    // a new initialisation clears the indices. After a timeout this stops at the first descriptor
    // the chip still owns.
    am7990_tint(sc);
}

void am7990_config(lance_state* sc)
{
    // These must be set before lance_config, which copies sc_start into the interface. The layout
    // below must come after it, since it picks the ring sizes and allocates the two offset arrays.
    sc->sc_meminit = am7990_meminit;
    sc->sc_start = am7990_start;
    sc->sc_drain = am7990_drain;
    lance_config(sc);
    if_deferred_start_init(lance_ifnet(sc), nullptr);

    sc->sc_initaddr = INIT_BLOCK_OFFSET;
    sc->sc_rmdaddr = RINGS_OFFSET;
    // The order in memory is init block, receive ring, transmit ring, receive buffers, transmit
    // buffers. With a 24-byte init block, 8-byte descriptors and rings of 64 and 16, the transmit
    // ring starts at 536 and the buffers at 664.
    sc->sc_tmdaddr = sc->sc_rmdaddr + DESCRIPTOR_SIZE * sc->sc_nrbuf;
    int buffer = sc->sc_tmdaddr + DESCRIPTOR_SIZE * sc->sc_ntbuf;
    for (int n = 0; n < sc->sc_nrbuf; n++, buffer += LE_BUFFER_SIZE)
        sc->sc_rbufaddr[n] = buffer;
    for (int n = 0; n < sc->sc_ntbuf; n++, buffer += LE_BUFFER_SIZE)
        sc->sc_tbufaddr[n] = buffer;
}

static void rearm(lance_state* sc, int at, lance_descriptor d)
{
    // Assigning the whole flags byte also clears the old status bits; the buffer address in d is
    // kept as it was read.
    d.flags = LE_R1_OWN;
    d.bcnt = RX_BCNT;
    d.last = 0;
    hand_to_chip(sc, at, d);
}

static void am7990_rint(lance_state* sc)
{
    ifnet* ifp = lance_ifnet(sc);
    int bix = sc->sc_last_rd;
    for (;;) {
        const int at = sc->sc_rmdaddr + bix * DESCRIPTOR_SIZE;
        const lance_descriptor d = read_descriptor(sc, at);
        // The chip fills the ring in order, so the first descriptor it still owns marks the end of
        // what has arrived.
        if (d.flags & LE_R1_OWN)
            break;
        if (d.flags & LE_R1_ERR) {
            if ((d.flags & (LE_R1_OFLO | LE_R1_ENP)) == LE_R1_OFLO)
                lance_complain(sc, LE_MSG_OVERFLOW, "%s: overflow\n", device_xname(sc->sc_dev));
            if (d.flags & LE_R1_BUFF)
                lance_complain(sc, LE_MSG_RXBUFF, "%s: receive buffer error\n", device_xname(sc->sc_dev));
            if_statinc(ifp, if_ierrors);
        } else if ((d.flags & (LE_R1_STP | LE_R1_ENP)) != (LE_R1_STP | LE_R1_ENP)) {
            lance_complain(sc, LE_MSG_CHAINED, "%s: dropping chained buffer\n", device_xname(sc->sc_dev));
            if_statinc(ifp, if_ierrors);
        } else {
            // The chip's count includes the 4 check bytes, so a 64-byte frame is passed on as 60.
            // lance_read copies the data out before rearm lets the chip overwrite the buffer.
            lance_read(sc, sc->sc_rbufaddr[bix], int(d.last) - FCS_LENGTH);
        }
        rearm(sc, at, d);
        bix = (bix + 1) % sc->sc_nrbuf;
    }
    sc->sc_last_rd = bix;
}

static void am7990_tint(lance_state* sc)
{
    ifnet* ifp = lance_ifnet(sc);
    // Without this, an idle ring's descriptors, which the chip does not own either, would be
    // counted as sent frames.
    if (sc->sc_no_td <= 0)
        return;
    int bix = sc->sc_first_td;
    for (;;) {
        const lance_descriptor d = read_descriptor(sc, sc->sc_tmdaddr + bix * DESCRIPTOR_SIZE);
        if (d.flags & LE_T1_OWN)
            break;
        if (d.flags & LE_T1_ERR) {
            if (d.last & LE_T3_BUFF)
                lance_complain(sc, LE_MSG_TXBUFF, "%s: transmit buffer error\n", device_xname(sc->sc_dev));
            else if (d.last & LE_T3_UFLO)
                lance_complain(sc, LE_MSG_UNDERFLOW, "%s: underflow\n", device_xname(sc->sc_dev));
            // These errors turn the chip's transmitter off, so it has to be initialised again. The
            // reset has already set new indices and may have queued frames, so returning at once
            // keeps the old bix from overwriting sc_first_td.
            if (d.last & (LE_T3_BUFF | LE_T3_UFLO)) {
                lance_reset(sc);
                return;
            }
            if (d.last & LE_T3_LCAR) {
                sc->sc_havecarrier = 0;
                if (sc->sc_hooks.nocarrier)
                    sc->sc_hooks.nocarrier(sc);
                else
                    lance_complain(sc, LE_MSG_CARRIER, "%s: lost carrier\n", device_xname(sc->sc_dev));
            }
            if (d.last & LE_T3_LCOL)
                if_statinc(ifp, if_collisions);
            if (d.last & LE_T3_RTRY)
                if_statadd(ifp, if_collisions, RTRY_COLLISIONS);
            if_statinc(ifp, if_oerrors);
        } else {
            // The chip tells one retry from several but gives no exact number, so several count as
            // two.
            if (d.flags & LE_T1_ONE)
                if_statinc(ifp, if_collisions);
            else if (d.flags & LE_T1_MORE)
                if_statadd(ifp, if_collisions, MORE_COLLISIONS);
            if_statinc(ifp, if_opackets);
        }
        bix = (bix + 1) % sc->sc_ntbuf;
        // In a ring that was full, going on past the last outstanding frame would come round to
        // slots already collected.
        if (--sc->sc_no_td == 0)
            break;
    }
    sc->sc_first_td = bix;
    if_schedule_deferred_start(ifp);
    // The watchdog is disarmed only once nothing is outstanding; otherwise it keeps guarding the
    // remaining frames.
    if (sc->sc_no_td == 0)
        ifp->if_timer = 0;
}

int am7990_intr(void* arg)
{
    auto* sc = static_cast<lance_state*>(arg);
    ifnet* ifp = lance_ifnet(sc);
    const uint16_t isr = sc->sc_hooks.rdcsr(sc, LE_CSR0);
    // Zero tells the caller that this chip did not raise the interrupt.
    if (!(isr & LE_C0_INTR))
        return 0;
    // The acknowledgement comes before the rings are read, so a frame that finishes during the
    // handling raises a new interrupt instead of being lost.
    sc->sc_hooks.wrcsr(sc, LE_CSR0, isr & ACKNOWLEDGED);

    if (isr & LE_C0_ERR) {
        if (isr & LE_C0_BABL)
            if_statinc(ifp, if_oerrors);
        if (isr & LE_C0_MISS)
            if_statinc(ifp, if_ierrors);
        if (isr & LE_C0_MERR) {
            lance_complain(sc, LE_MSG_MEMORY, "%s: memory error\n", device_xname(sc->sc_dev));
            lance_reset(sc);
            return 1;
        }
    }
    if (!(isr & LE_C0_RXON)) {
        lance_complain(sc, LE_MSG_RECEIVER, "%s: receiver disabled\n", device_xname(sc->sc_dev));
        if_statinc(ifp, if_ierrors);
        lance_reset(sc);
        return 1;
    }
    if (!(isr & LE_C0_TXON)) {
        lance_complain(sc, LE_MSG_TRANSMITTER, "%s: transmitter disabled\n", device_xname(sc->sc_dev));
        if_statinc(ifp, if_oerrors);
        lance_reset(sc);
        return 1;
    }

    // Carrier is assumed present until am7990_tint finds a frame that lost it. Comparing with the
    // earlier value reports a change of link state once, not at every interrupt.
    const int had_carrier = sc->sc_havecarrier;
    sc->sc_havecarrier = 1;
    if (isr & LE_C0_RINT)
        am7990_rint(sc);
    if (isr & LE_C0_TINT)
        am7990_tint(sc);
    if (sc->sc_havecarrier != had_carrier)
        if_link_state_change(ifp, sc->sc_havecarrier ? LINK_STATE_UP : LINK_STATE_DOWN);
    rnd_add_uint32(&sc->rnd_source, isr);
    return 1;
}
