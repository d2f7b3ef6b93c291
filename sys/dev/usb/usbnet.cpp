// The common layer under the USB network adapters: attachment, the interface entry points, the transfer
// slots, the receive and transmit paths and the tick. See usbnet.h for the locking rules.
#include "dev/usb/usbnet.h"

#include "abi/bpf.h"
#include "abi/errno.h"
#include "abi/random.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/pmf.h"
#include "kern/entropy/entropy.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if.h"

// Private state of one adapter, allocated by attach and freed by detach. The hot paths are split
// by lock: rx_lock guards rx_stopped and is held across the adapter's receive loop, tx_lock guards
// the transmit counters and the watchdog, core_lock guards stopped and the MII calls, and
// mcast_lock is held while the receive filter is programmed. Each path has its own stopped flag so
// that it can test it under the lock it already holds.
struct usbnet_internal {
    mutex core_lock;
    mutex rx_lock;
    mutex tx_lock;
    mutex mcast_lock;
    bool mcast_active;   // written under mcast_lock, read without it by group changes
    usb_task mcast_task; // reprograms the filter after a group change
    usbnet_slot* tx_slots;
    usbnet_slot* rx_slots;
    // Index of the slot the next packet goes into; it wraps at tx_slot_count and is reset to 0
    // when the transfers are destroyed.
    int tx_next;
    // Transfers handed to the USB stack and not yet completed, from 0 to tx_slot_count. It is
    // raised in usbnet_if_start and lowered in usbnet_txeof, both under tx_lock.
    int tx_inflight;
    ether_common ec;
    mii_data mii;
    usb_task tick_task;
    callout tick_callout;
    usbd_pipe* pipes[USBNET_ENDPT_MAX];
    // Set by activate or detach and not cleared again. It is read without a lock, so a path that
    // must stop reliably also tests its own stopped flag under its lock.
    volatile bool dying;
    bool stopped;
    bool rx_stopped;
    bool tx_stopped;
    // Set as the last step of usbnet_attach; detach does nothing for a record without it.
    bool attached;
    // Tells detach and activate whether the network interface was registered and so has to be
    // taken down.
    bool ifp_attached;
    bool link;
    // Ticks left before the transmit path counts as hung; 0 means the watchdog is not armed.
    // Guarded by tx_lock.
    int watchdog_timer;
    // Interface flags as they stood when last applied to the adapter; usbnet_ifflags_cb compares
    // new flags with them to find what changed.
    uint16_t saved_if_flags;
    uint32_t number;
    rndsource entropy_source;
    timeval rx_notice, tx_notice, intr_notice;
};

namespace {

constexpr unsigned USBNET_XFER_FLAGS = 0xffff; // the transfer flags among an adapter's own

constexpr uint8_t USBNET_PIPE_FLAGS = PIPE_EXCLUSIVE | PIPE_MPSAFE;
// Longer than the watchdog, which counts five ticks of about a second each, so a stuck transfer is
// normally aborted by the watchdog before this timeout ends it.
constexpr uint32_t USBNET_TX_TIMEOUT = 10000; // ms
constexpr int USBNET_WATCHDOG_TICKS = 5;
constexpr size_t USBNET_CLUSTER_FROM = MHLEN - 2; // a frame that no longer fits a header mbuf's area
constexpr int USBNET_ALIGN = 2; // keeps the IP header after a 14-byte Ethernet header aligned

// Flags whose change needs the interface brought up again: all but those that cannot be changed by request
// and the debug flag.
constexpr uint16_t USBNET_REINIT_FLAGS = 0x70a9;

volatile unsigned usbnet_number;

bool dying(const usbnet_internal* unp) { return atomic_load_relaxed(&unp->dying); }

usbnet* of_ifp(ifnet* ifp) { return static_cast<usbnet*>(ifp->if_softc); }

// Receive

mbuf* usbnet_newbuf(size_t length)
{
    // Refused before anything is allocated. The caller sees the same null as for a lack of memory,
    // so both count as an input error.
    if (length > USBNET_MAX_RX_FRAME)
        return nullptr;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return nullptr;
    if (length >= USBNET_CLUSTER_FROM && !m_clget(m, MB_DONTWAIT)) {
        // The header mbuf alone cannot hold the frame, so it is given back instead of returned
        // short.
        m_freem(m);
        return nullptr;
    }
    // The length first includes the alignment bytes and m_adj then cuts them off the front. For a
    // 60-byte frame the mbuf is set to 62 bytes and trimmed to 60, with data starting 2 bytes in;
    // the 14-byte Ethernet header then ends at offset 16.
    m->len = m->pkthdr.len = int(length) + USBNET_ALIGN;
    m_adj(m, USBNET_ALIGN);
    return m;
}

// Copies a received frame into a fresh mbuf, so the transfer buffer can be resubmitted as soon as
// the receive loop returns. On failure the frame is lost, counted in if_ierrors, and null is
// returned.
mbuf* usbnet_copy_frame(usbnet* un, const uint8_t* buffer, size_t length)
{
    ifnet* ifp = usbnet_ifp(un);
    mbuf* m = usbnet_newbuf(length);
    if (m == nullptr) {
        if_statinc(ifp, if_ierrors);
        return nullptr;
    }
    memcpy(m->data, buffer, length);
    m->pkthdr.rcvif = ifp->if_index;
    return m;
}

void usbnet_rxeof(usbd_xfer* xfer, void* priv, usbd_status status);

// Hands a slot's whole buffer to the receive pipe with no timeout, since a quiet network may send
// nothing for any length of time. Used by init to start each slot and by usbnet_rxeof to keep it
// going.
void usbnet_submit_rx(usbnet* un, usbnet_slot* slot)
{
    usbd_setup_xfer(slot->xfer, slot, slot->xfer_buffer, un->rx_buffer_size, uint16_t(un->rx_xfer_flags),
                    USBD_NO_TIMEOUT, usbnet_rxeof);
    (void)usbd_transfer(slot->xfer);
}

// Completion of a receive transfer. The slot circulates: its data goes through the adapter's
// uno_rx_loop and the same slot is submitted again, also after a transfer error, so that one bad
// transfer does not cost the adapter a slot.
void usbnet_rxeof(usbd_xfer* xfer, void*, usbd_status status)
{
    void* priv;
    uint32_t length;
    usbd_get_xfer_status(xfer, &priv, nullptr, &length, nullptr);
    auto* slot = static_cast<usbnet_slot*>(priv);
    usbnet* un = slot->owner;
    usbnet_internal* unp = un->internal;

    mutex_enter(&unp->rx_lock);
    // These cases retire the slot: the interface is stopping or the transfer was cancelled or
    // never ran. Resubmitting here would work against the abort in usbnet_stop; the next init
    // submits the slots afresh.
    if (dying(unp) || unp->rx_stopped || status == USBD_NOT_STARTED || status == USBD_INVAL ||
        status == USBD_CANCELLED) {
        mutex_exit(&unp->rx_lock);
        return;
    }
    if (status != USBD_NORMAL_COMPLETION) {
        if (usbd_ratecheck(&unp->rx_notice))
            device_printf(un->dev, "usb errors on rx: %s\n", usbd_errstr(status));
        // A stalled endpoint delivers nothing until the stall is cleared. This is a callback that
        // must not sleep, hence the asynchronous form.
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(unp->pipes[USBNET_ENDPT_RX]);
    } else if (length > un->rx_buffer_size) {
        // The adapter's loop trusts length as the bound of the buffer, so a count above the buffer
        // size never reaches it; the transfer is dropped and the slot reused.
        aprint_error_dev(un->dev, "rxeof: too large transfer (%u > %u)\n", unsigned(length),
                         unsigned(un->rx_buffer_size));
    } else {
        un->ops->uno_rx_loop(un, slot, length);
    }
    // Tested again because dying is set without rx_lock and may have changed while the adapter's
    // loop ran.
    if (dying(unp) || unp->rx_stopped) {
        mutex_exit(&unp->rx_lock);
        return;
    }
    mutex_exit(&unp->rx_lock);
    usbnet_submit_rx(un, slot);
}

// Transmit

void usbnet_txeof(usbd_xfer*, void* priv, usbd_status status)
{
    auto* slot = static_cast<usbnet_slot*>(priv);
    usbnet* un = slot->owner;
    usbnet_internal* unp = un->internal;
    ifnet* ifp = usbnet_ifp(un);

    mutex_enter(&unp->tx_lock);
    // After a stop the counters are not touched here: usbnet_destroy_xfers sets tx_inflight to 0
    // itself, and a decrement on top of that would make it negative.
    if (unp->tx_stopped || dying(unp)) {
        mutex_exit(&unp->tx_lock);
        return;
    }
    unp->tx_inflight--;
    // A completion of whatever status shows that the pipe still moves, so the watchdog is disarmed
    // until usbnet_if_start sends again.
    unp->watchdog_timer = 0;
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED) {
        mutex_exit(&unp->tx_lock);
        return;
    }
    if (status == USBD_NORMAL_COMPLETION) {
        if_statinc(ifp, if_opackets);
        // tx_lock is released before if_start is called, because usbnet_if_start takes it itself
        // and the mutex is not recursive.
        mutex_exit(&unp->tx_lock);
        // A slot has just become free, so packets that were left queued while the slots were full
        // are sent now.
        if (ifq_poll(&ifp->if_snd) != nullptr)
            ifp->if_start(ifp);
        return;
    }
    if_statinc(ifp, if_oerrors);
    if (usbd_ratecheck(&unp->tx_notice))
        device_printf(un->dev, "usb error on tx: %s\n", usbd_errstr(status));
    if (status == USBD_STALLED)
        usbd_clear_endpoint_stall_async(unp->pipes[USBNET_ENDPT_TX]);
    mutex_exit(&unp->tx_lock);
}

// Moves packets from the send queue into transfer slots until the queue is empty, the slots are
// used up or a submission fails. A packet is only polled at first and leaves the queue once its
// transfer is under way, so after a failed submission it is still at the head for a later try. The
// whole loop runs under tx_lock, including the adapter's uno_tx_prepare.
void usbnet_if_start(ifnet* ifp)
{
    usbnet* un = of_ifp(ifp);
    usbnet_internal* unp = un->internal;

    mutex_guard held(&unp->tx_lock);
    // Packets stay in the queue in these cases; usbnet_txeof or the tick task calls again when a
    // slot is free or the link is back.
    if (unp->tx_stopped || !unp->link || unp->tx_inflight >= int(un->tx_slot_count))
        return;

    int idx = unp->tx_next;
    unsigned count = 0;
    while (unp->tx_inflight < int(un->tx_slot_count)) {
        mbuf* m = ifq_poll(&ifp->if_snd);
        if (m == nullptr)
            break;
        // No mark on the slot says that it is free. With fewer than tx_slot_count transfers in
        // flight, and completions arriving in the order of submission, the slot at idx is the one
        // that finished longest ago.
        usbnet_slot* slot = &unp->tx_slots[idx];
        unsigned length = un->ops->uno_tx_prepare(un, m, slot);
        if (length == 0) {
            // The adapter can never frame this packet: left at the head it would block the queue for good.
            mbuf* dropped = ifq_dequeue(&ifp->if_snd);
            if_statinc(ifp, if_oerrors);
            m_freem(dropped);
            continue;
        }
        if (slot->xfer == nullptr) {
            if_statinc(ifp, if_oerrors);
            break;
        }
        usbd_setup_xfer(slot->xfer, slot, slot->xfer_buffer, length, uint16_t(un->tx_xfer_flags),
                        USBNET_TX_TIMEOUT, usbnet_txeof);
        // Submitted with tx_lock held: usbnet_txeof needs the same lock, so it cannot lower
        // tx_inflight before the increment below has been made.
        if (usbd_transfer(slot->xfer) != USBD_IN_PROGRESS) {
            if_statinc(ifp, if_oerrors);
            break;
        }
        m = ifq_dequeue(&ifp->if_snd);
        // The frame was copied into the transfer buffer by the adapter, so the mbuf is needed only
        // for the packet tap and is then freed, without waiting for the transfer to complete.
        bpf_mtap(ifp, m, BPF_D_OUT);
        m_freem(m);
        // Round robin: with 4 slots, index 3 is followed by 0.
        idx = (idx + 1) % int(un->tx_slot_count);
        unp->tx_inflight++;
        count++;
    }
    unp->tx_next = idx;
    if (count != 0) {
        // Armed once for the whole batch, and only if something was submitted; otherwise an idle
        // adapter would run into a timeout.
        unp->watchdog_timer = USBNET_WATCHDOG_TICKS;
        rnd_add_uint32(&unp->entropy_source, count);
    }
}

// Interrupt pipe

void usbnet_pipe_intr(usbd_xfer*, void* priv, usbd_status status)
{
    auto* un = static_cast<usbnet*>(priv);
    usbnet_internal* unp = un->internal;
    if (dying(unp) || status == USBD_NOT_STARTED || status == USBD_INVAL || status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        if (usbd_ratecheck(&unp->intr_notice))
            aprint_error_dev(un->dev, "usb error on intr: %s\n", usbd_errstr(status));
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(unp->pipes[USBNET_ENDPT_INTR]);
        return;
    }
    if (un->ops->uno_intr != nullptr)
        un->ops->uno_intr(un, status);
}

// Tick

void usbnet_tick(void* arg)
{
    auto* un = static_cast<usbnet*>(arg);
    usb_add_task(un->udev, &un->internal->tick_task, USB_TASKQ_DRIVER);
}

// Called from the tick task when the timer runs out. Aborting the pipe completes the hung
// transfers as cancelled, which makes usbnet_txeof return their slots to the count; then the queue
// is started again.
void usbnet_watchdog(usbnet* un)
{
    usbnet_internal* unp = un->internal;
    ifnet* ifp = usbnet_ifp(un);
    if_statinc(ifp, if_oerrors);
    device_printf(un->dev, "watchdog timeout\n");
    mutex_enter(&unp->tx_lock);
    bool inflight = unp->tx_inflight > 0;
    // The lock is dropped before the abort, since the abort runs usbnet_txeof, which takes
    // tx_lock.
    mutex_exit(&unp->tx_lock);
    if (inflight && unp->pipes[USBNET_ENDPT_TX] != nullptr)
        usbd_abort_pipe(unp->pipes[USBNET_ENDPT_TX]);
    if (ifq_poll(&ifp->if_snd) != nullptr)
        ifp->if_start(ifp);
}

// Group changes reach the interface under softnet_lock (IGMP and MLD joins), where nothing may wait for a
// control transfer: a transfer that has to time out would wait for a callout queued behind the protocol
// timers, which wait for that lock. So the ioctl only queues this task, and the filter is programmed here,
// from the list as it is when the task runs, while the interface is running.
void usbnet_mcast_task(void* arg)
{
    auto* un = static_cast<usbnet*>(arg);
    usbnet_internal* unp = un->internal;
    // Held across the programming, so usbnet_stop, which clears mcast_active under the same lock,
    // either waits for it to end or is seen by the test below.
    mutex_guard held(&unp->mcast_lock);
    if (unp->mcast_active && !dying(unp))
        un->ops->uno_mcast(usbnet_ifp(un));
}

// Returns once the filter task is neither queued nor running; with mcast_active false nothing queues it anew.
void usbnet_mcast_task_wait(usbnet* un)
{
    (void)usb_rem_task_wait(un->udev, &un->internal->mcast_task, USB_TASKQ_DRIVER, nullptr);
}

// The periodic work, in thread context: watchdog first, then the adapter's own tick, then the MII,
// and at last the next callout. Since the callout is armed only at the end, ticks do not pile up
// behind a slow device.
void usbnet_tick_task(void* arg)
{
    auto* un = static_cast<usbnet*>(arg);
    usbnet_internal* unp = un->internal;

    mutex_enter(&unp->tx_lock);
    // A timer of 0 is left alone and one above 0 is counted down. Armed with 5 it goes 4, 3, 2, 1,
    // 0 and fires on the fifth tick, once.
    bool fire = unp->watchdog_timer != 0 && --unp->watchdog_timer == 0;
    mutex_exit(&unp->tx_lock);
    if (fire)
        usbnet_watchdog(un);

    if (un->ops->uno_tick != nullptr)
        un->ops->uno_tick(un);

    bool link;
    {
        mutex_guard held(&unp->core_lock);
        if (mii_data* mii = unp->ec.ec_mii; mii != nullptr) {
            mii_tick(mii);
            // While the link is down the status hook is called on each tick, so the adapter can
            // notice a link that came up without a change being reported.
            if (!unp->link)
                mii->mii_statchg(usbnet_ifp(un));
        }
        // Tested under core_lock, where usbnet_stop sets stopped. Once stop has let go of that
        // lock, this task no longer arms the callout, and stop can halt it for good.
        if (!unp->stopped && !dying(unp))
            callout_schedule(&unp->tick_callout, hz);
        link = unp->link && !unp->stopped;
    }
    // What was queued while there was no link leaves once it is back, without waiting for more to send.
    ifnet* ifp = usbnet_ifp(un);
    if (link && !dying(unp) && ifq_poll(&ifp->if_snd) != nullptr)
        ifp->if_start(ifp);
}

// Init and stop

void usbnet_close_pipes(usbnet_internal* unp)
{
    for (auto& pipe : unp->pipes)
        if (pipe != nullptr) {
            // The pointer is cleared along with the close, which makes a second call harmless. The
            // failure path of init relies on it: usbnet_open_pipes closes the pipes and
            // usbnet_init_rx_tx does so again.
            usbd_close_pipe(pipe);
            pipe = nullptr;
        }
}

// Frees the transfers but keeps the slots themselves, which live until detach. It must run before
// the pipes are closed, because the transfers were created on them, and it copes with a partly
// filled list since unused slots hold null.
void usbnet_destroy_xfers(usbnet* un)
{
    usbnet_internal* unp = un->internal;
    auto destroy = [](usbnet_slot* slots, uint32_t count) {
        for (uint32_t i = 0; i < count; i++)
            if (slots[i].xfer != nullptr) {
                usbd_destroy_xfer(slots[i].xfer);
                slots[i].xfer = nullptr;
                slots[i].xfer_buffer = nullptr;
            }
    };
    destroy(unp->rx_slots, un->rx_slot_count);
    destroy(unp->tx_slots, un->tx_slot_count);
    unp->tx_next = 0;
    unp->tx_inflight = 0;
}

// Opens a pipe for each endpoint the adapter found. Either the whole set is open on return or,
// after a failure, none is.
int usbnet_open_pipes(usbnet* un)
{
    usbnet_internal* unp = un->internal;
    for (int i = 0; i < USBNET_ENDPT_MAX; i++) {
        // Address 0 belongs to the control endpoint, so here it marks an endpoint the adapter does
        // not have.
        if (un->endpoints[i] == 0)
            continue;
        usbd_status err;
        // Needs the adapter's intr description for buffer and interval; without one the endpoint
        // is opened as a plain pipe and usbnet_pipe_intr is not called.
        if (i == USBNET_ENDPT_INTR && un->intr != nullptr)
            err = usbd_open_pipe_intr(un->iface, un->endpoints[i], USBNET_PIPE_FLAGS, &unp->pipes[i], un,
                                      un->intr->buffer, un->intr->buffer_size, usbnet_pipe_intr,
                                      int(un->intr->interval));
        else
            err = usbd_open_pipe(un->iface, un->endpoints[i], USBNET_PIPE_FLAGS, &unp->pipes[i]);
        if (err != USBD_NORMAL_COMPLETION) {
            usbnet_close_pipes(unp);
            aprint_error_dev(un->dev, "open rx/tx pipes failed: %s\n", usbd_errstr(err));
            return EIO;
        }
    }
    return 0;
}

// Fills the slots with transfers and caches each transfer's buffer. It stops at the first failure
// and leaves what it made in place; the caller cleans up with usbnet_destroy_xfers. A null pipe,
// from a missing endpoint, also fails with ENOBUFS.
int usbnet_create_xfers(usbnet* un, usbnet_slot* slots, uint32_t count, usbd_pipe* pipe, uint32_t size,
                        int32_t flags)
{
    for (uint32_t i = 0; i < count; i++) {
        slots[i].owner = un;
        if (slots[i].xfer != nullptr)
            continue;
        if (pipe == nullptr ||
            usbd_create_xfer(pipe, size, unsigned(flags) & USBNET_XFER_FLAGS, 0, &slots[i].xfer) != 0)
            return ENOBUFS;
        slots[i].xfer_buffer = static_cast<uint8_t*>(usbd_get_buffer(slots[i].xfer));
    }
    return 0;
}

// Brings up the data paths after the adapter's own init: pipes, transfers, receive filter, then
// transmit, receive and the tick. Nothing is marked running until the pipes and transfers exist,
// so a failure needs only those two undone.
int usbnet_init_rx_tx(usbnet* un)
{
    usbnet_internal* unp = un->internal;
    ifnet* ifp = usbnet_ifp(un);

    int error = usbnet_open_pipes(un);
    if (error == 0) {
        if (usbnet_create_xfers(un, unp->rx_slots, un->rx_slot_count, unp->pipes[USBNET_ENDPT_RX],
                                un->rx_buffer_size, un->rx_xfer_flags) != 0) {
            aprint_error_dev(un->dev, "rx list init failed\n");
            error = ENOBUFS;
        } else if (usbnet_create_xfers(un, unp->tx_slots, un->tx_slot_count, unp->pipes[USBNET_ENDPT_TX],
                                       un->tx_buffer_size, un->tx_xfer_flags) != 0) {
            aprint_error_dev(un->dev, "tx list init failed\n");
            error = ENOBUFS;
        }
    }
    if (error != 0) {
        usbnet_destroy_xfers(un);
        usbnet_close_pipes(unp);
    } else {
        ifp->if_flags |= IFF_RUNNING;
        if (un->ops->uno_mcast != nullptr) {
            mutex_guard held(&unp->mcast_lock);
            unp->saved_if_flags = ifp->if_flags;
            // Before the filter is programmed: a group change from now on queues the task, which programs it
            // again once this lets go.
            atomic_store_relaxed(&unp->mcast_active, true);
            un->ops->uno_mcast(ifp);
        }
        {
            mutex_guard held(&unp->tx_lock);
            unp->tx_stopped = false;
        }
        {
            mutex_guard held(&unp->rx_lock);
            // Cleared before the first submission: a transfer that completes with rx_stopped still
            // set would retire its slot.
            unp->rx_stopped = false;
            for (uint32_t i = 0; i < un->rx_slot_count; i++)
                usbnet_submit_rx(un, &unp->rx_slots[i]);
        }
        // This guard ends with the enclosing block, so core_lock is free again when it is taken
        // below for the link state.
        mutex_guard held(&unp->core_lock);
        unp->stopped = false;
        callout_schedule(&unp->tick_callout, hz);
    }
    // An adapter without a link status hook has nobody to report a link, so the link counts as up
    // whenever init succeeds. With the hook, the link state is left to the adapter.
    if (un->ops->uno_mii_statchg == nullptr) {
        mutex_guard held(&unp->core_lock);
        unp->link = error == 0;
    }
    return error;
}

// Restarts the interface: a running one is fully stopped first, because opening pipes over
// existing ones would lose the old ones.
int usbnet_init(usbnet* un, ifnet* ifp)
{
    usbnet_internal* unp = un->internal;
    if (dying(unp))
        return EIO;
    if (ifp->if_flags & IFF_RUNNING)
        usbnet_stop(un, ifp, 1);
    if (un->ops->uno_init != nullptr) {
        int error = un->ops->uno_init(ifp);
        if (error != 0)
            return error;
    }
    // Asked a second time because uno_init talks to the device and it may have been unplugged
    // meanwhile.
    if (dying(unp))
        return EIO;
    return usbnet_init_rx_tx(un);
}

int usbnet_if_init(ifnet* ifp) { return usbnet_init(of_ifp(ifp), ifp); }

void usbnet_if_stop(ifnet* ifp, int disable)
{
    if (ifp->if_flags & IFF_RUNNING)
        usbnet_stop(of_ifp(ifp), ifp, disable);
}

// Requests and flags

} // namespace

// An adapter's override takes the request entirely. Otherwise ether_ioctl handles it, and
// ENETRESET from there means the change is accepted but still has to reach the hardware: group
// changes go to the filter task, the rest to uno_ioctl if there is one.
int usbnet_if_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    usbnet* un = of_ifp(ifp);
    const usbnet_ops* ops = un->ops;
    if (ops->uno_override_ioctl != nullptr)
        return ops->uno_override_ioctl(ifp, command, data);

    int error = ether_ioctl(ifp, command, data);
    if (error != ENETRESET)
        return error;
    if (command == SIOCADDMULTI || command == SIOCDELMULTI) {
        if (ops->uno_mcast != nullptr) {
            usbnet_internal* unp = un->internal;
            // Not under mcast_lock, which the task holds across its transfers. A request that races with
            // stop queues a task that finds the filter inactive; init sets the flag before it programs.
            if (atomic_load_relaxed(&unp->mcast_active))
                usb_add_task(un->udev, &unp->mcast_task, USB_TASKQ_DRIVER);
        }
        return 0;
    }
    return ops->uno_ioctl != nullptr ? ops->uno_ioctl(ifp, command, data) : 0;
}

namespace {

// Decides what a change of interface flags costs. If only the debug flag was flipped, the XOR
// leaves just that bit, the new flags are saved and 0 is returned. A promiscuous change is saved
// too but returns ENETRESET, and a flag in the reinit mask returns it without saving.
int usbnet_ifflags_cb(ether_common* ec)
{
    ifnet* ifp = &ec->ec_if;
    usbnet_internal* unp = of_ifp(ifp)->internal;
    uint16_t changed = ifp->if_flags ^ unp->saved_if_flags;
    if (changed & USBNET_REINIT_FLAGS)
        return ENETRESET;
    mutex_guard held(&unp->mcast_lock);
    unp->saved_if_flags = ifp->if_flags;
    return (changed & IFF_PROMISC) ? ENETRESET : 0;
}

// MII glue: the bus's hooks call the adapter's, and the media change resets the PHYs first.

usbnet* of_dev(device_t dev) { return device_private<usbnet>(dev); }

// Register access for the MII layer. It fails at once on a dying adapter instead of starting a
// control transfer to a device that is gone.
int usbnet_mii_readreg(device_t dev, int phy, int reg, uint16_t* value)
{
    usbnet* un = of_dev(dev);
    if (dying(un->internal))
        return EIO;
    return un->ops->uno_mii_read_reg(un, phy, reg, value);
}

int usbnet_mii_writereg(device_t dev, int phy, int reg, uint16_t value)
{
    usbnet* un = of_dev(dev);
    if (dying(un->internal))
        return EIO;
    return un->ops->uno_mii_write_reg(un, phy, reg, value);
}

// Calls the hook without a null test, so an adapter that attaches with MII parameters has to
// provide uno_mii_statchg.
void usbnet_mii_statchg(ifnet* ifp) { of_ifp(ifp)->ops->uno_mii_statchg(ifp); }

// Runs with the core lock held, as the media lock.
int usbnet_media_upd(ifnet* ifp)
{
    usbnet* un = of_ifp(ifp);
    usbnet_internal* unp = un->internal;
    if (dying(unp))
        return EIO;
    // Down until the status hook reports the new medium; meanwhile usbnet_if_start leaves packets
    // in the queue.
    unp->link = false;
    mii_data* mii = &unp->mii;
    if (mii->mii_instance != 0)
        for (mii_softc* phy : mii->mii_phys)
            mii_phy_reset(phy);
    return ether_mediachange(ifp);
}

// Sets up the MII bus and its media list. Setting ec_mii is what marks the adapter as having a
// MII: tick, stop and detach test that pointer.
void usbnet_attach_mii(usbnet* un, const usbnet_mii_params& params)
{
    usbnet_internal* unp = un->internal;
    mii_data* mii = &unp->mii;
    unp->ec.ec_mii = mii;
    unp->ec.ec_ifmedia = &mii->mii_media;
    mii->mii_ifp = usbnet_ifp(un);
    mii->mii_readreg = usbnet_mii_readreg;
    mii->mii_writereg = usbnet_mii_writereg;
    mii->mii_statchg = usbnet_mii_statchg;
    mii->mii_flags = MIIF_AUTOTSLEEP;
    // Must come before mii_attach, as the PHYs add their media to this list. Passing core_lock
    // makes the media layer hold it around usbnet_media_upd.
    ifmedia_init_with_lock(&mii->mii_media, 0, usbnet_media_upd, ether_mediastatus, &unp->core_lock);
    mii_attach(un->dev, mii, params.capmask, params.phyloc, params.offloc, params.flags);
    // With no PHY found, the list gets a single "none" entry so that there is still a medium to
    // select.
    if (mii->mii_phys.empty()) {
        ifmedia_add(&mii->mii_media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&mii->mii_media, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(&mii->mii_media, IFM_ETHER | IFM_AUTO);
    }
}

// The sizes are computed again from the slot counts, so an adapter must not change rx_slot_count
// or tx_slot_count after usbnet_attach.
void usbnet_free_slots(usbnet* un)
{
    usbnet_internal* unp = un->internal;
    if (unp->rx_slots != nullptr)
        kmem_free(unp->rx_slots, un->rx_slot_count * sizeof(usbnet_slot));
    if (unp->tx_slots != nullptr)
        kmem_free(unp->tx_slots, un->tx_slot_count * sizeof(usbnet_slot));
    unp->rx_slots = unp->tx_slots = nullptr;
}

} // namespace

// Attachment

void usbnet_attach(usbnet* un)
{
    KASSERT(un->ops->uno_tx_prepare != nullptr && un->ops->uno_rx_loop != nullptr);
    KASSERT(un->rx_buffer_size != 0 && un->tx_buffer_size != 0);
    KASSERT(un->rx_slot_count != 0 && un->tx_slot_count != 0);

    auto* unp = static_cast<usbnet_internal*>(kmem_zalloc(sizeof(usbnet_internal), KM_SLEEP));
    un->internal = unp;
    usb_init_task(&unp->tick_task, usbnet_tick_task, un, USB_TASKQ_MPSAFE);
    usb_init_task(&unp->mcast_task, usbnet_mcast_task, un, USB_TASKQ_MPSAFE);
    callout_init(&unp->tick_callout, CALLOUT_MPSAFE);
    callout_setfunc(&unp->tick_callout, usbnet_tick, un);
    mutex_init(&unp->tx_lock, MUTEX_DEFAULT, IPL_SOFTNET);
    mutex_init(&unp->rx_lock, MUTEX_DEFAULT, IPL_SOFTNET);
    mutex_init(&unp->core_lock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&unp->mcast_lock, MUTEX_DEFAULT, IPL_SOFTCLOCK);
    rnd_attach_source(&unp->entropy_source, device_xname(un->dev), RND_TYPE_NET, RNDSRC_DEFAULT);
    unp->rx_slots = static_cast<usbnet_slot*>(kmem_zalloc(un->rx_slot_count * sizeof(usbnet_slot), KM_SLEEP));
    unp->tx_slots = static_cast<usbnet_slot*>(kmem_zalloc(un->tx_slot_count * sizeof(usbnet_slot), KM_SLEEP));
    unp->number = atomic_inc_uint_nv(&usbnet_number);
    // Starts as stopped, so the transmit and receive paths refuse work until the first successful
    // init.
    unp->stopped = unp->rx_stopped = unp->tx_stopped = true;
    unp->attached = true;
}

// Registers the network interface on top of usbnet_attach. The interface's entry points are filled
// in before if_initialize and if_register, since requests may arrive once it is registered.
void usbnet_attach_ifp(usbnet* un, unsigned if_flags, unsigned if_extflags, const usbnet_mii_params* mii)
{
    usbnet_internal* unp = un->internal;
    ifnet* ifp = usbnet_ifp(un);

    ifp->if_softc = un;
    strlcpy(ifp->if_xname, device_xname(un->dev), IFNAMSIZ);
    ifp->if_ioctl = usbnet_if_ioctl;
    ifp->if_start = usbnet_if_start;
    ifp->if_init = usbnet_if_init;
    ifp->if_stop = usbnet_if_stop;
    ifp->if_flags = uint16_t(if_flags);
    ifp->if_extflags = if_extflags | IFEF_MPSAFE;
    if (mii != nullptr)
        usbnet_attach_mii(un, *mii);
    else
        unp->link = true;

    if_initialize(ifp);
    // An adapter that set its own if_input receives through usbnet_input; the others need this
    // queue for usbnet_enqueue.
    if (ifp->if_input == nullptr)
        ifp->if_percpuq = if_percpuq_create(ifp);
    if_register(ifp);
    unp->ifp_attached = true;

    static constexpr uint8_t zero[ETHER_ADDR_LEN] = {};
    // An address of all zeros means that the adapter carries raw IP packets: it gets no Ethernet
    // layer and its packet tap is attached as DLT_RAW.
    if (memcmp(un->mac_address, zero, ETHER_ADDR_LEN) != 0) {
        ether_set_ifflags_cb(&unp->ec, usbnet_ifflags_cb);
        aprint_normal_dev(un->dev, "Ethernet address %s\n", ether_sprintf(un->mac_address));
        ether_ifattach(ifp, un->mac_address);
    } else {
        if_alloc_sadl(ifp);
        bpf_attach(ifp, DLT_RAW, 0);
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, un->udev, un->dev);
    if (!pmf_device_register(un->dev, nullptr, nullptr))
        aprint_error_dev(un->dev, "couldn't establish power handler\n");
}

// Called when the device goes away, ahead of detach. It only marks things as stopped and frees
// nothing. Taking each lock in turn also waits out a callback that holds it, so later ones see the
// flag.
int usbnet_activate(device_t self, int action)
{
    auto* un = device_private<usbnet>(self);
    usbnet_internal* unp = un->internal;
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    // Attach may have failed before the record was made; there is then nothing to deactivate.
    if (unp == nullptr)
        return 0;
    if (unp->ifp_attached)
        if_deactivate(usbnet_ifp(un));
    atomic_store_relaxed(&unp->dying, true);
    mutex_enter(&unp->core_lock);
    unp->stopped = true;
    mutex_exit(&unp->core_lock);
    mutex_enter(&unp->rx_lock);
    unp->rx_stopped = true;
    mutex_exit(&unp->rx_lock);
    mutex_enter(&unp->tx_lock);
    unp->tx_stopped = true;
    mutex_exit(&unp->tx_lock);
    return 0;
}

// Undoes the attachment in an order that matters: stop the traffic, remove the MII and the
// interface so that no new requests come, wait for the filter task, and only then free the slots,
// locks and record that those parts use. Calling it for an adapter that never attached is a
// successful no-op.
int usbnet_detach(device_t self, int)
{
    auto* un = device_private<usbnet>(self);
    usbnet_internal* unp = un->internal;
    if (unp == nullptr || !unp->attached)
        return 0;
    atomic_store_relaxed(&unp->dying, true);
    ifnet* ifp = usbnet_ifp(un);

    if (unp->ifp_attached) {
        if_mark_detaching(ifp);
        // Stop runs under the ioctl lock, which keeps an init or stop requested from outside from
        // running at the same time.
        mutex_guard held(ifp->if_ioctl_lock);
        if (ifp->if_flags & IFF_RUNNING)
            usbnet_stop(un, ifp, 1);
    }
    if (unp->ec.ec_mii != nullptr) {
        mii_detach(&unp->mii, MII_PHY_ANY, MII_OFFSET_ANY);
        ifmedia_fini(&unp->mii.mii_media);
        unp->ec.ec_ifmedia = nullptr;
    }
    if (unp->ifp_attached) {
        static constexpr uint8_t zero[ETHER_ADDR_LEN] = {};
        // Must give the same answer as the test in usbnet_attach_ifp, so mac_address may not
        // change between zero and non-zero while attached.
        if (memcmp(un->mac_address, zero, ETHER_ADDR_LEN) != 0)
            ether_ifdetach(ifp);
        else
            bpf_detach(ifp);
        if_detach(ifp);
    }
    // The interface takes no more requests, so nothing queues the filter task again; none of its runs may
    // outlive the record.
    usbnet_mcast_task_wait(un);
    unp->ec.ec_mii = nullptr;
    usbnet_free_slots(un);

    rnd_detach_source(&unp->entropy_source);
    mutex_destroy(&unp->mcast_lock);
    mutex_destroy(&unp->core_lock);
    mutex_destroy(&unp->rx_lock);
    mutex_destroy(&unp->tx_lock);
    callout_destroy(&unp->tick_callout);
    pmf_device_deregister(self);
    if (unp->ifp_attached)
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, un->udev, self);
    kmem_free(unp, sizeof(*unp));
    un->internal = nullptr;
    return 0;
}

// Takes the interface down in thread context, as it sleeps. The flags are set first, so callbacks
// and the tick stop renewing themselves; then the callout and task are waited for, the pipes
// aborted, the adapter stopped, and finally transfers and pipes released. The caller must not hold
// any of the adapter's locks.
void usbnet_stop(usbnet* un, ifnet* ifp, int disable)
{
    usbnet_internal* unp = un->internal;
    if (un->ops->uno_mcast != nullptr) {
        {
            mutex_guard held(&unp->mcast_lock);
            atomic_store_relaxed(&unp->mcast_active, false);
            unp->saved_if_flags = 0;
        }
        // Waits outside mcast_lock: the task takes that lock, so waiting with it held would never
        // end.
        usbnet_mcast_task_wait(un);
    }
    mutex_enter(&unp->core_lock);
    unp->stopped = true;
    mutex_exit(&unp->core_lock);
    mutex_enter(&unp->rx_lock);
    unp->rx_stopped = true;
    mutex_exit(&unp->rx_lock);
    mutex_enter(&unp->tx_lock);
    unp->tx_stopped = true;
    unp->watchdog_timer = 0;
    mutex_exit(&unp->tx_lock);

    // The callout goes before the task, because the callout queues the task. In the other order a
    // last tick could queue it again after the wait.
    callout_halt(&unp->tick_callout, nullptr);
    usb_rem_task_wait(un->udev, &unp->tick_task, USB_TASKQ_DRIVER, nullptr);
    if (mii_data* mii = unp->ec.ec_mii; mii != nullptr) {
        mutex_guard held(&unp->core_lock);
        mii_down(mii);
    }

    // The aborted transfers complete through the usual callbacks, which find their stopped flag
    // set and return without resubmitting.
    for (auto* pipe : unp->pipes)
        if (pipe != nullptr)
            usbd_abort_pipe(pipe);
    // A device that is gone cannot answer, so its stop hook is skipped; the host side is still
    // cleaned up below.
    if (!dying(unp) && un->ops->uno_stop != nullptr)
        un->ops->uno_stop(ifp, disable);
    usbnet_destroy_xfers(un);
    usbnet_close_pipes(unp);
    ifp->if_flags &= ~IFF_RUNNING;
}

// The first steps of an adapter's attach

bool usbnet_attach_device(usbnet* un, uint8_t index, const char* config_failed, const char* iface_failed)
{
    char* info = usbd_devinfo_alloc(un->udev, false);
    aprint_normal_dev(un->dev, "%s\n", info);
    usbd_devinfo_free(info);
    if (usbd_status err = usbd_set_config_no(un->udev, 1, true); err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(un->dev, config_failed, usbd_errstr(err));
        return false;
    }
    if (usbd_status err = usbd_device2interface_handle(un->udev, index, &un->iface);
        err != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(un->dev, iface_failed, usbd_errstr(err));
        return false;
    }
    return true;
}

// Sorts the interface's endpoints by type and direction. For example, bulk address 0x81 has the IN
// bit set and becomes the receive endpoint, while bulk 0x02 becomes the transmit endpoint. If
// several match, the last one wins, and interrupt OUT endpoints are ignored. The message is a
// format string that gets the endpoint index.
bool usbnet_find_endpoints(usbnet* un, const char* missing_endpoint)
{
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(un->iface);
    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(un->iface, i);
        if (ed == nullptr) {
            aprint_error_dev(un->dev, missing_endpoint, i);
            return false;
        }
        uint8_t kind = UE_GET_XFERTYPE(ed->bmAttributes);
        bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        if (kind == UE_BULK)
            un->endpoints[in ? USBNET_ENDPT_RX : USBNET_ENDPT_TX] = ed->bEndpointAddress;
        else if (kind == UE_INTERRUPT && in)
            un->endpoints[USBNET_ENDPT_INTR] = ed->bEndpointAddress;
    }
    return true;
}

// Passes each joined group address to add and returns whether the adapter has to accept all
// multicast instead. On true, add may already have run for some addresses, so the caller must let
// the result override what it collected. add runs under ec_lock and must not take that lock.
bool usbnet_mcast_walk(usbnet* un, void (*add)(void* arg, const uint8_t* address), void* arg)
{
    ether_common* ec = usbnet_ec(un);
    bool all = (usbnet_ifp(un)->if_flags & IFF_PROMISC) != 0;
    mutex_guard held(ec->ec_lock);
    for (ether_multi* enm : ec->ec_multiaddrs) {
        // An entry whose low and high addresses differ is a range, which cannot be handed on as a
        // single address.
        if (all || memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
            all = true;
            break;
        }
        add(arg, enm->enm_addrlo);
    }
    if (all)
        ec->ec_flags |= ETHER_F_ALLMULTI;
    else
        ec->ec_flags &= ~ETHER_F_ALLMULTI;
    return all;
}

// Ready-made framing for adapters that want a 16-bit little-endian length before the frame. A
// 60-byte frame becomes the bytes 3c 00 followed by the frame, and 62 is returned. A frame that
// does not fit gives 0, on which usbnet_if_start drops it. tx_buffer_size must be at least 2, or
// the subtraction wraps.
unsigned usbnet_tx_length_first(usbnet* un, mbuf* m, usbnet_slot* slot)
{
    constexpr uint32_t header = 2;
    const uint32_t length = uint32_t(m->pkthdr.len);
    if (length > un->tx_buffer_size - header)
        return 0;
    usbnet_put_le16(slot->xfer_buffer, uint16_t(length));
    m_copydata(m, 0, int(length), slot->xfer_buffer + header);
    return length + header;
}

// Tells where the IP header starts in an outgoing frame, or 0 if the frame is too short or of
// another type. The type is read from offset 12: bytes 08 00 give 14, and 81 00 gives 18, for the
// Ethernet header plus a 4-byte VLAN tag. What follows the tag is not looked at.
uint32_t usbnet_offload_header(mbuf* m)
{
    constexpr uint16_t ipv4 = 0x0800, ipv6 = 0x86dd, vlan = 0x8100;
    constexpr uint32_t vlan_header = ETHER_HDR_LEN + 4;
    if (m->pkthdr.len < int(ETHER_HDR_LEN))
        return 0;
    uint8_t type[2];
    m_copydata(m, ETHER_ADDR_LEN * 2, sizeof type, type);
    const uint16_t ethertype = uint16_t(type[0] << 8 | type[1]);
    if (ethertype == ipv4 || ethertype == ipv6)
        return ETHER_HDR_LEN;
    return ethertype == vlan ? vlan_header : 0;
}

// Checks the outcome of usbnet_find_endpoints; the interrupt endpoint counts only if the caller
// asks for it. Unlike the messages there, this one is printed as plain text.
bool usbnet_have_endpoints(usbnet* un, bool interrupt, const char* missing)
{
    if (un->endpoints[USBNET_ENDPT_RX] != 0 && un->endpoints[USBNET_ENDPT_TX] != 0 &&
        (!interrupt || un->endpoints[USBNET_ENDPT_INTR] != 0))
        return true;
    aprint_error_dev(un->dev, "%s", missing);
    return false;
}

// Receive hand-off

void usbnet_enqueue(usbnet* un, const uint8_t* buffer, size_t length, int csum_flags, uint32_t csum_data,
                    int mbuf_flags)
{
    mbuf* m = usbnet_copy_frame(un, buffer, length);
    if (m == nullptr)
        return;
    m->pkthdr.csum_flags = uint32_t(csum_flags);
    m->pkthdr.csum_data = csum_data;
    // Added to the flags instead of replacing them, as the mbuf already carries those set by its
    // allocation.
    m->flags |= uint32_t(mbuf_flags);
    if_percpuq_enqueue(usbnet_ifp(un)->if_percpuq, m);
}

// Receive hand-off straight to the interface's input routine, with no checksum information.
void usbnet_input(usbnet* un, const uint8_t* buffer, size_t length)
{
    mbuf* m = usbnet_copy_frame(un, buffer, length);
    if (m != nullptr)
        if_input(usbnet_ifp(un), m);
}

// Accessors

void* usbnet_softc(usbnet* un) { return un->softc; }
ifnet* usbnet_ifp(usbnet* un) { return &un->internal->ec.ec_if; }
ether_common* usbnet_ec(usbnet* un) { return &un->internal->ec; }
// Null for an adapter attached without MII parameters.
mii_data* usbnet_mii(usbnet* un) { return un->internal->ec.ec_mii; }
rndsource* usbnet_rndsrc(usbnet* un) { return &un->internal->entropy_source; }
bool usbnet_havelink(usbnet* un) { return un->internal->link; }
void usbnet_set_link(usbnet* un, bool link) { un->internal->link = link; }
bool usbnet_isdying(usbnet* un) { return dying(un->internal); }
// Answers from the flags last saved, not the current ones.
int usbnet_ispromisc(usbnet* un) { return (un->internal->saved_if_flags & IFF_PROMISC) ? 1 : 0; }

MODULE(MODULE_CLASS_MISC, usbnet, nullptr);

// There is nothing to set up or tear down for the module itself, so loading and unloading just
// succeed.
static int usbnet_modcmd(module_cmd command, void*)
{
    return command == MODULE_CMD_INIT || command == MODULE_CMD_FINI ? 0 : ENOTTY;
}

// Common defaults for a simple adapter with one transfer each way, so a packet waits until the
// previous one has completed. It has to run before usbnet_attach, which asserts the ops, sizes and
// counts set here. The adapter has no separate softc; un stands in for it.
void usbnet_single_slot_setup(usbnet* un, device_t self, usbd_device* udev, const usbnet_ops* ops,
                              size_t size)
{
    aprint_naive("\n");
    aprint_normal("\n");
    un->softc = un;
    un->dev = self;
    un->udev = udev;
    un->ops = ops;
    un->rx_slot_count = un->tx_slot_count = 1;
    un->rx_buffer_size = un->tx_buffer_size = size;
    // A receive transfer asks for the full buffer but normally ends early with a smaller frame,
    // which must not count as an error.
    un->rx_xfer_flags = XFER_SHORT_OK;
    // Ends a transfer whose length is an exact multiple of the packet size with an empty packet,
    // so the device can tell where it ends.
    un->tx_xfer_flags = XFER_FORCE_SHORT;
}
