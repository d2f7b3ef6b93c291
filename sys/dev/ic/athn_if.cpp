// The Atheros core's interface for a DMA front end: the interface callbacks (start, watchdog, ioctl, init,
// stop), the 802.11 state change, the interrupt entry and its soft interrupt, channel change by reset, and
// suspend and resume. The USB front end has its own callbacks.
//
// The ioctl, init, stop and state-change paths raise the priority to IPL_NET before touching the chip; the
// interrupt entry only masks the host interface and leaves the work to the soft interrupt, which unmasks it.
#include "abi/errno.h"
#include "abi/ieee80211.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "dev/ic/athnreg.h"
#include "dev/ic/athnvar.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/sched/softint.h"
#include "kern/time/time.h"
#include "net/bpf.h"
#include "net80211/frame.h"

namespace {

// Drives the chip from the network stack's side. Bringing the interface up resets the chip, starts
// receive and interrupts, then asks net80211 for a first state; athn_newstate tunes the channel,
// sets the LED and arms the scan or calibration callout. Frames go out until buffers or queue run
// dry, under a countdown that restarts a chip that stops completing them. IFF_RUNNING is the
// shared gate: transmit and both interrupt stages do nothing without it, and athn_stop clears it
// before touching the hardware.
constexpr unsigned SCAN_MS = 200, CALIB_MS = 500;
constexpr uint32_t AR_MIRT_STOP_1 = 2, AR_MIRT_STOP_2 = 4;
constexpr unsigned MCAST_HASH_BITS = 64;

bool up_and_running(const ifnet* ifp)
{
    // Both bits must be set; a plain non-zero test would also pass an interface that is marked up
    // but whose chip is not started.
    return (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}

bool usable(athn_softc* sc) { return up_and_running(athn_ifp(sc)) && device_is_active(sc->sc_dev); }

void stop_queues(athn_softc* sc)
{
    // Two passes, so that reclaiming begins only after each queue has been told to stop and given
    // its time to drain.
    for (unsigned qid = 0; qid < ATHN_TXQ_COUNT; qid++)
        athn_stop_tx_dma(sc, int(qid));
    for (unsigned qid = 0; qid < ATHN_TXQ_COUNT; qid++)
        athn_tx_reclaim(sc, int(qid));
}

// Stops the receive side: the PCU's receive, the filters, then the receive DMA.
void stop_receive(athn_softc* sc)
{
    AR_SETBITS(sc, AR_DIAG_SW, AR_DIAG_RX_DIS | AR_DIAG_RX_ABORT);
    AR_WRITE(sc, AR_MIRT, AR_MIRT_STOP_1);
    AR_WRITE(sc, AR_MIRT, AR_MIRT_STOP_2);
    AR_WRITE(sc, AR_FILT_OFDM, 0);
    AR_WRITE(sc, AR_FILT_CCK, 0);
    AR_WRITE_BARRIER(sc);
    athn_set_rxfilter(sc, 0);
    athn_stop_rx_dma(sc);
}

// The bit of the 64-bit multicast hash for an address.
unsigned mcast_bit(const uint8_t* a)
{
    // Folds the address, as two little-endian 24-bit halves, into six bits by XOR. For
    // 01:00:5e:00:00:01, v is 0x5e0001 and w is 0x010000; the pieces 0x01, 0x20, 0x17 and 0x10
    // give 0x26, bit 38, which set_multi puts in bit 6 of the high word.
    uint32_t v = a[0] | a[1] << 8 | a[2] << 16, w = a[3] | a[4] << 8 | a[5] << 16;
    return (v ^ v >> 6 ^ v >> 12 ^ v >> 18 ^ w ^ w >> 6 ^ w >> 12 ^ w >> 18) & (MCAST_HASH_BITS - 1);
}

void set_multi(athn_softc* sc)
{
    ifnet* ifp = athn_ifp(sc);
    ether_common* ec = &sc->sc_ec;
    uint32_t lo = ~0u, hi = ~0u;
    if (!(ifp->if_flags & (IFF_PROMISC | IFF_ALLMULTI))) {
        lo = hi = 0;
        mutex_enter(ec->ec_lock);
        for (ether_multi* enm : ec->ec_multiaddrs) {
            // An entry whose two ends differ is a range, which has no single hash bit, so the
            // filter opens to all groups and the walk ends.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                ifp->if_flags |= IFF_ALLMULTI;
                lo = hi = ~0u;
                break;
            }
            const unsigned bit = mcast_bit(enm->enm_addrlo);
            if (bit < 32)
                lo |= 1u << bit;
            else
                hi |= 1u << (bit - 32);
        }
        mutex_exit(ec->ec_lock);
    }
    AR_WRITE(sc, AR_MCAST_FIL0, lo);
    AR_WRITE(sc, AR_MCAST_FIL1, hi);
    AR_WRITE_BARRIER(sc);
}

int restart(ifnet* ifp)
{
    athn_stop(ifp, 0);
    return athn_init(ifp);
}

// A monitor's new channel.
void retune(ifnet* ifp)
{
    athn_softc* sc = static_cast<athn_softc*>(ifp->if_softc);
    (void)athn_switch_chan(sc, sc->sc_ic.ic_curchan);
}

} // namespace

void athn_start(ifnet* ifp)
{
    athn_softc* sc = static_cast<athn_softc*>(ifp->if_softc);
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING || !device_is_active(sc->sc_dev))
        return;
    spl_guard net(IPL_NET);
    // The buffer check comes before the dequeue, so a frame is taken off the queue only when there
    // is a buffer to send it with.
    while (!sc->txbufs.empty()) {
        ieee80211_node* ni;
        mbuf* m = ieee80211_dequeue(&sc->sc_ic, &ni);
        if (m == nullptr)
            return;
        if (sc->ops.tx(sc, m, ni, 0) != 0) {
            // The node came with the dequeued frame; when the send fails its reference is given
            // back here, and the loop goes on with the next frame.
            ieee80211_free_node(ni);
            if_statinc(ifp, if_oerrors);
            continue;
        }
        // Each accepted frame restarts the full countdown, and if_timer has athn_watchdog called a
        // second later to run it down.
        sc->tx_timer = ATHN_TXTIMER;
        ifp->if_timer = 1;
    }
    // Reached only when the buffers run out. An empty send queue returns above without the flag,
    // so the next call can still send.
    ifp->if_flags |= IFF_OACTIVE;
}

void athn_watchdog(ifnet* ifp)
{
    athn_softc* sc = static_cast<athn_softc*>(ifp->if_softc);
    ifp->if_timer = 0;
    // A zero count means nothing is being timed. Otherwise the count drops by one per call and
    // if_timer is armed again; reaching zero means no progress in time, and the chip is started
    // afresh.
    if (sc->tx_timer > 0) {
        if (--sc->tx_timer == 0) {
            aprint_error_dev(sc->sc_dev, "device timeout\n");
            (void)athn_init(ifp);
            if_statinc(ifp, if_oerrors);
            return;
        }
        ifp->if_timer = 1;
    }
    ieee80211_watchdog(&sc->sc_ic);
}

int athn_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    athn_softc* sc = static_cast<athn_softc*>(ifp->if_softc);
    spl_guard net(IPL_NET);
    switch (command) {
    case SIOCSIFFLAGS:
        return ieee80211_ioctl_flags(ifp, command, data, athn_init, athn_stop, nullptr);
    case SIOCADDMULTI:
    case SIOCDELMULTI:
        // ENETRESET is how ether_ioctl reports that the multicast list really changed; 0 or an
        // error needs no new filter.
        if (const int error = ether_ioctl(ifp, command, data); error != ENETRESET)
            return error;
        set_multi(sc);
        return 0;
    default:
        return ieee80211_ioctl_restart(&sc->sc_ic, command, data, restart, retune);
    }
}

int athn_init(ifnet* ifp)
{
    athn_softc* sc = static_cast<athn_softc*>(ifp->if_softc);
    ieee80211com* ic = &sc->sc_ic;
    const athn_ops* ops = &sc->ops;
    spl_guard net(IPL_NET);
    if (!device_is_active(sc->sc_dev)) {
        const uint16_t flags = ifp->if_flags;
        // athn_resume starts an interface that is IFF_UP, so the flag is hidden during the
        // power-up to keep this function from being entered again through it. The saved flags
        // return only once the device is active.
        ifp->if_flags &= uint16_t(~IFF_UP);
        if (!pmf_device_subtree_resume(sc->sc_dev, PMF_Q_NONE) || !device_is_active(sc->sc_dev)) {
            printf("%s: failed to power up device\n", device_xname(sc->sc_dev));
            return 0;
        }
        ifp->if_flags = flags;
    } else {
        athn_stop(ifp, 0);
    }
    memcpy(ic->ic_myaddr, CLLADDR(ifp->if_sadl), IEEE80211_ADDR_LEN);
    if (sc->flags & athn_flag::pcie)
        athn_config_pcie(sc);
    else
        athn_config_nonpcie(sc);
    for (uint32_t i = 0; i < sc->kc_entries; i++)
        athn_reset_key(sc, int(i));
    ops->enable_antenna_diversity(sc);
    athn_led_init(sc);
    if (sc->flags & athn_flag::rfsilent)
        ops->rfsilent_init(sc);
    // From here on a failure must undo the start: athn_stop with disable set also suspends the
    // device again.
    if (const int error = athn_hw_reset(sc, ic->ic_curchan, nullptr, 1)) {
        printf("%s: unable to reset hardware; reset status %d\n", device_xname(sc->sc_dev), error);
        athn_stop(ifp, 1);
        return error;
    }
    athn_rx_start(sc);
    athn_enable_interrupts(sc);
    // Set before the state change below, and still at IPL_NET, so that the chip counts as running
    // by the time a state handler or an interrupt looks.
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    (void)ieee80211_new_state(ic, ic->ic_opmode == IEEE80211_M_MONITOR ? IEEE80211_S_RUN : IEEE80211_S_SCAN,
                              -1);
    return 0;
}

void athn_stop(ifnet* ifp, int disable)
{
    athn_softc* sc = static_cast<athn_softc*>(ifp->if_softc);
    spl_guard net(IPL_NET);
    // The software side goes quiet first: without the flags and timers, athn_start and the
    // interrupt entry turn away and no watchdog or scan step fires while the chip is taken down.
    sc->tx_timer = 0;
    ifp->if_flags &= uint16_t(~(IFF_RUNNING | IFF_OACTIVE));
    ifp->if_timer = 0;
    callout_stop(&sc->scan_to);
    (void)ieee80211_new_state(&sc->sc_ic, IEEE80211_S_INIT, -1);
    athn_disable_interrupts(sc);
    AR_WRITE(sc, AR_INTR_SYNC_CAUSE, 0xffffffff);
    AR_WRITE(sc, AR_INTR_SYNC_MASK, 0);
    stop_queues(sc);
    stop_receive(sc);
    (void)athn_reset(sc, 0);
    athn_init_pll(sc, nullptr);
    (void)athn_set_power_awake(sc);
    (void)athn_reset(sc, 1);
    athn_init_pll(sc, nullptr);
    athn_set_power_sleep(sc);
    // IFF_RUNNING is already clear, so an athn_suspend reached from this call finds nothing to
    // stop and does not recurse.
    if (disable)
        (void)pmf_device_recursive_suspend(sc->sc_dev, PMF_Q_NONE);
}

int athn_switch_chan(athn_softc* sc, ieee80211_channel* c)
{
    athn_disable_interrupts(sc);
    stop_queues(sc);
    stop_receive(sc);
    // On failure the receiver and the interrupts stay off; only a later successful reset turns
    // them on again.
    if (const int error = athn_hw_reset(sc, c, nullptr, 0))
        return error;
    athn_rx_start(sc);
    athn_enable_interrupts(sc);
    return 0;
}

int athn_newstate(ieee80211com* ic, ieee80211_state nstate, int arg)
{
    athn_softc* sc = athn_of(ic);
    spl_guard net(IPL_NET);
    // Calibration belongs to the RUN state alone, so each transition cancels it and RUN arms it
    // anew.
    callout_stop(&sc->calib_to);
    switch (nstate) {
    case IEEE80211_S_INIT:
        athn_set_led(sc, 0);
        break;
    case IEEE80211_S_SCAN:
        // Toggled on each entry to SCAN, so the LED blinks as the scan moves through the channels.
        athn_set_led(sc, !sc->led_state);
        TRY(athn_switch_chan(sc, ic->ic_curchan));
        // At 100 ticks a second 200 ms is 20 ticks; the lower bound of one covers a conversion
        // that rounds to zero.
        callout_schedule(&sc->scan_to, max(1, int(mstohz(SCAN_MS))));
        break;
    case IEEE80211_S_AUTH:
        athn_set_led(sc, 0);
        TRY(athn_switch_chan(sc, ic->ic_curchan));
        break;
    case IEEE80211_S_ASSOC:
        break;
    case IEEE80211_S_RUN: {
        athn_set_led(sc, 1);
        // A monitor has no BSS to join, so it skips the association, the beacon timers and the
        // calibration.
        if (ic->ic_opmode == IEEE80211_M_MONITOR)
            break;
        ieee80211_node* ni = ic->ic_bss;
        athn_newassoc(ni, 1);
        athn_set_bss(sc, ni);
        // The mask gains the timer bits while interrupts are off and takes effect when they are
        // enabled again.
        athn_disable_interrupts(sc);
        sc->imask |= athn_set_run_timers(sc);
        athn_enable_interrupts(sc);
        callout_schedule(&sc->calib_to, max(1, int(mstohz(CALIB_MS))));
        break;
    }
    }
    return sc->sc_newstate(ic, nstate, arg);
}

int athn_intr(void* arg)
{
    athn_softc* sc = static_cast<athn_softc*>(arg);
    // Returning 0 tells the dispatcher the interrupt was not this device's, which matters on a
    // shared line.
    if (!usable(sc) || !sc->ops.intr_status(sc))
        return 0;
    AR_WRITE(sc, AR_INTR_ASYNC_MASK, 0);
    AR_WRITE(sc, AR_INTR_SYNC_MASK, 0);
    AR_WRITE_BARRIER(sc);
    softint_schedule(sc->sc_soft_ih);
    return 1;
}

void athn_softintr(void* arg)
{
    athn_softc* sc = static_cast<athn_softc*>(arg);
    // Leaves both masks at zero, so a chip being stopped is not unmasked by a soft interrupt that
    // was already scheduled.
    if (!usable(sc))
        return;
    (void)sc->ops.intr(sc);
    // Unmasking comes after the causes are handled; done earlier, the same pending causes could
    // interrupt again at once.
    AR_WRITE(sc, AR_INTR_ASYNC_MASK, AR_INTR_MAC_IRQ);
    AR_WRITE(sc, AR_INTR_SYNC_MASK, sc->isync);
    AR_WRITE_BARRIER(sc);
}

void athn_suspend(athn_softc* sc)
{
    ifnet* ifp = athn_ifp(sc);
    if (ifp->if_flags & IFF_RUNNING)
        athn_stop(ifp, 1);
}

bool athn_resume(athn_softc* sc)
{
    ifnet* ifp = athn_ifp(sc);
    // IFF_UP outlives athn_stop, which clears only the running flags, so an interface that was up
    // before the suspend is started again.
    if (ifp->if_flags & IFF_UP)
        (void)athn_init(ifp);
    return true;
}
