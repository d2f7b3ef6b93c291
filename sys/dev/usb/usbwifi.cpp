// The USB wireless drivers' shared transfer and interface steps; see usbwifi.h.
#include "dev/usb/usbwifi.h"

#include "abi/bpf.h"
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "dev/usb/ral_usb.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/sync/mutex.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net80211/node.h"

// Gives USB wireless drivers their common slot handling, output and input paths, and set-up and
// teardown steps. A slot ties a transfer to its buffer and to the mbuf or node reference it holds.
// Output runs from usbwifi_start through the driver's send hook to usbwifi_txeof, which frees the
// slot and starts output again. Input is sorted by usbwifi_rx_done, takes a fresh mbuf in
// usbwifi_rx_swap, goes up through usbwifi_rx_input and is queued again by usbwifi_rx_queue.
// Detach stops the driver under the ioctl lock, halts its task and callouts, and only then removes
// the interface.
int usbwifi_slot_open(usbwifi_slot& slot, usbd_pipe* pipe, size_t size, unsigned flags, const char* name,
                      const char* what)
{
    // Cleared before anything can fail, so that usbwifi_slot_close works on a slot that was only
    // partly opened.
    slot.ni = nullptr;
    slot.m = nullptr;
    if (usbd_create_xfer(pipe, size, flags, 0, &slot.xfer) != 0) {
        slot.xfer = nullptr;
        if (what)
            printf("%s: could not allocate %s\n", name, what);
        return ENOMEM;
    }
    // This buffer belongs to the transfer and goes away with it.
    slot.buf = static_cast<uint8_t*>(usbd_get_buffer(slot.xfer));
    return 0;
}

// Opens a slot that receives straight into an mbuf cluster. From here on slot.buf points into
// slot.m, so the two must change together, as usbwifi_rx_swap does.
int usbwifi_rx_slot_open(usbwifi_slot& slot, usbd_pipe* pipe, size_t size, const char* name)
{
    TRY(usbwifi_slot_open(slot, pipe, size, 0, name, "rx xfer"));
    if ((slot.m = usbwifi_rx_mbuf(name)) == nullptr) {
        usbwifi_slot_close(slot);
        return ENOMEM;
    }
    slot.buf = reinterpret_cast<uint8_t*>(slot.m->data);
    return 0;
}

// May be called again on a closed slot, since each pointer is cleared once released. The transfer
// goes first because it may still refer to the mbuf's memory. slot.buf keeps its old value and
// must not be used until the slot is opened again.
void usbwifi_slot_close(usbwifi_slot& slot)
{
    if (slot.xfer) {
        usbd_destroy_xfer(slot.xfer);
        slot.xfer = nullptr;
    }
    if (slot.m) {
        m_freem(slot.m);
        slot.m = nullptr;
    }
    // Node references are shared with the network code, so they are dropped at network interrupt
    // level.
    spl_guard net(IPL_NET);
    if (slot.ni) {
        ieee80211_free_node(slot.ni);
        slot.ni = nullptr;
    }
}

// Returns a transmit slot after completion. The caller must already be at IPL_NET, as
// usbwifi_txeof is. pending may be null for a driver that keeps no count, and it is not taken
// below 0.
void usbwifi_slot_release(usbwifi_slot& slot, unsigned* pending)
{
    if (slot.ni) {
        ieee80211_free_node(slot.ni);
        slot.ni = nullptr;
    }
    if (pending && *pending > 0)
        --*pending;
}

// Allocates without waiting, so it can be used from a completion. The result has a cluster
// attached or is null; a null name keeps failures quiet.
mbuf* usbwifi_rx_mbuf(const char* name)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr) {
        if (name)
            printf("%s: could not allocate rx mbuf\n", name);
        return nullptr;
    }
    if (!m_clget(m, MB_DONTWAIT)) {
        if (name)
            printf("%s: could not allocate rx mbuf cluster\n", name);
        m_freem(m);
        return nullptr;
    }
    return m;
}

// The new mbuf is obtained before the old one is given up. On failure the slot is unchanged, so
// the caller can drop the frame and queue the same buffer again; on success the caller owns the
// filled mbuf returned.
mbuf* usbwifi_rx_swap(usbwifi_slot& slot, const char* name)
{
    mbuf* fresh = usbwifi_rx_mbuf(name);
    if (fresh == nullptr)
        return nullptr;
    mbuf* m = slot.m;
    slot.m = fresh;
    slot.buf = reinterpret_cast<uint8_t*>(fresh->data);
    return m;
}

// An accepted transfer reports USBD_IN_PROGRESS, which is turned into success here so that callers
// need one test. Short transfers are normal for frames, and there is no timeout because a frame
// may be long in coming.
usbd_status usbwifi_rx_queue(usbwifi_slot& slot, void* priv, uint32_t size, usbd_callback done)
{
    usbd_setup_xfer(slot.xfer, priv, slot.buf, size, XFER_SHORT_OK, USBD_NO_TIMEOUT, done);
    const usbd_status status = usbd_transfer(slot.xfer);
    return status == USBD_IN_PROGRESS ? USBD_NORMAL_COMPLETION : status;
}

// False means the transfer was cancelled or never started, and the caller must leave the slot to
// the stop path. A real error still returns true, since the slot has to be released either way.
bool usbwifi_tx_done(const char* name, ifnet* ifp, usbd_pipe* pipe, usbd_status status)
{
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED)
        return false;
    if (status != USBD_NORMAL_COMPLETION) {
        if (name)
            printf("%s: could not transmit buffer: %s\n", name, usbd_errstr(status));
        // The asynchronous form is used because a completion callback must not sleep.
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(pipe);
        if_statinc(ifp, if_oerrors);
    } else {
        if_statinc(ifp, if_opackets);
    }
    return true;
}

// IFF_OACTIVE has to be cleared before if_start, because usbwifi_start returns at once while it is
// set.
void usbwifi_tx_resume(ifnet* ifp, int* timer, bool dying)
{
    *timer = 0;
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    if (!dying)
        ifp->if_start(ifp);
}

// The slot is released before output resumes, so that the restarted queue can use it. After a
// cancelled transfer nothing is released here; usbwifi_slot_close drops the node later.
void usbwifi_txeof(const char* name, ifnet* ifp, usbd_pipe* pipe, usbd_status status, usbwifi_slot& slot,
                   unsigned* pending, int* timer, bool dying)
{
    spl_guard net(IPL_NET);
    if (!usbwifi_tx_done(name, ifp, pipe, status))
        return;
    usbwifi_slot_release(slot, pending);
    usbwifi_tx_resume(ifp, timer, dying);
}

// Tells the caller what to do next: stop means do not queue the slot again, again means queue it
// without looking at the buffer, and data means count bytes arrived. count is 0 in the first two
// cases.
usbwifi_rx usbwifi_rx_done(usbd_xfer* xfer, usbd_status status, usbd_pipe* pipe, bool dying, uint32_t* count)
{
    *count = 0;
    if (status == USBD_NOT_STARTED || status == USBD_CANCELLED || dying)
        return usbwifi_rx::stop;
    if (status != USBD_NORMAL_COMPLETION) {
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(pipe);
        return usbwifi_rx::again;
    }
    usbd_get_xfer_status(xfer, nullptr, nullptr, count, nullptr);
    return usbwifi_rx::data;
}

void usbwifi_rx_input(ieee80211com* ic, mbuf* m, void* drvbpf, const void* tap, unsigned tap_len, int rssi,
                      unsigned strip)
{
    spl_guard net(IPL_NET);
    // The tap runs before the trim, so a listener still sees the trailing bytes that the stack
    // does not get. A strip of 4 removes the last four bytes.
    if (drvbpf)
        bpf_ops->bpf_mtap2(drvbpf, tap, tap_len, m, BPF_TAP_IN);
    if (strip)
        m_adj(m, -int(strip));
    // The lookup reads the frame header, so it must come before ieee80211_input, which takes the
    // mbuf. The reference it returns is dropped below.
    ieee80211_node* ni = ieee80211_find_rxnode(ic, m->data);
    (void)ieee80211_input(ic, m, ni, rssi, 0);
    ieee80211_free_node(ni);
}

// A fixed rate is an index into the BSS's rate set, otherwise the node's own index applies to the
// node's set. Rates are in units of 500 kbit/s, so the fallback of 2 is 1 Mbit/s. The mask removes
// the basic-rate flag: 0x82 gives 2.
unsigned usbwifi_data_rate(const ieee80211com* ic, const ieee80211_node* ni)
{
    const ieee80211_rateset& bss = ic->ic_bss->ni_rates;
    const ieee80211_rateset& rs = ni->ni_rates;
    unsigned rate;
    if (ic->ic_fixed_rate != -1 && ic->ic_fixed_rate < int(bss.rs_nrates))
        rate = bss.rs_rates[ic->ic_fixed_rate];
    else
        rate = ni->ni_txrate >= 0 && ni->ni_txrate < int(rs.rs_nrates) ? rs.rs_rates[ni->ni_txrate] : 2;
    return rate & IEEE80211_RATE_VAL;
}

// Sends until both queues are empty or the driver is full. Management frames go first and in any
// state; data frames wait for the RUN state.
void usbwifi_start(ieee80211com* ic, const usbwifi_output& out, void* sc, int* timer, int watchdog)
{
    ifnet* ifp = ic->ic_ifp;
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING)
        return;
    for (;;) {
        const bool data = ifq_poll(&ic->ic_mgtq) == nullptr;
        if (data && (ic->ic_state != IEEE80211_S_RUN || ifq_poll(&ifp->if_snd) == nullptr))
            return;
        // Tested before dequeuing, so that a frame there is no room for stays in its queue.
        // usbwifi_tx_resume clears the flag when a transfer completes.
        if (out.full(sc)) {
            ifp->if_flags |= IFF_OACTIVE;
            return;
        }
        mbuf* m;
        ieee80211_node* ni;
        if (!data) {
            m = ifq_dequeue(&ic->ic_mgtq);
            // A management frame carries its node reference in the packet context; it is taken out
            // before the field is cleared.
            ni = ieee80211_frame_node(m);
            m->pkthdr.context = nullptr;
            if (ic->ic_rawbpf)
                bpf_ops->bpf_mtap(ic->ic_rawbpf, m, BPF_TAP_OUT);
        } else if ((m = ieee80211_encap_data(ic, ifq_dequeue(&ifp->if_snd), &ni,
                                             ieee80211_drops::refused_counted)) == nullptr) {
            // The frame is already gone and its drop dealt with, so the loop just tries the next
            // one.
            continue;
        }
        // On success the node reference passes to the driver, to be dropped on completion. On
        // failure it is dropped here, while the mbuf is left to send in both cases.
        if (out.send(sc, m, ni, data) != 0) {
            ieee80211_free_node(ni);
            if (data || out.mgt_errors)
                if_statinc(ifp, if_oerrors);
            return;
        }
        *timer = watchdog;
        // Asks for the interface watchdog at its next one-second tick; the driver's own limit is
        // kept in *timer.
        ifp->if_timer = 1;
    }
}

// Never less than one tick, even when the conversion gives 0.
int usbwifi_ticks(int ms) { return max(1, int(mstohz(unsigned(ms)))); }

// Picks the highest rate not above max_rate, assuming the set is in ascending order. With rates 2,
// 4, 11, 22 and a limit of 11 the index is 2. If every rate is above the limit, or the set is
// empty, the index is 0.
void usbwifi_first_rate(ieee80211_node* ni, uint8_t max_rate)
{
    int i = int(ni->ni_rates.rs_nrates) - 1;
    while (i > 0 && (ni->ni_rates.rs_rates[i] & IEEE80211_RATE_VAL) > max_rate)
        i--;
    ni->ni_txrate = max(i, 0);
}

// The configuration must be set first, because the interface handles belong to it. config is a
// configuration number, whereas index counts interfaces.
bool usbwifi_set_iface(device_t dev, usbd_device* udev, uint8_t config, uint8_t index, usbd_interface** iface)
{
    const usbd_status status = usbd_set_config_no(udev, config, false);
    if (status != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(dev, "failed to set configuration, err=%s\n", usbd_errstr(status));
        return false;
    }
    if (usbd_device2interface_handle(udev, index, iface) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(dev, "could not get interface handle\n");
        return false;
    }
    return true;
}

// If the Rx pipe fails, the Tx pipe stays open in *tx and the caller has to close it, for example
// with usbwifi_close_pipe.
int usbwifi_open_bulk(usbd_interface* iface, uint8_t tx_no, uint8_t rx_no, usbd_pipe** tx, usbd_pipe** rx,
                      const char* name)
{
    usbd_status status = usbd_open_pipe(iface, tx_no, PIPE_EXCLUSIVE, tx);
    if (status != USBD_NORMAL_COMPLETION) {
        printf("%s: could not open Tx pipe: %s\n", name, usbd_errstr(status));
        return EIO;
    }
    status = usbd_open_pipe(iface, rx_no, PIPE_EXCLUSIVE, rx);
    if (status != USBD_NORMAL_COMPLETION) {
        printf("%s: could not open Rx pipe: %s\n", name, usbd_errstr(status));
        return EIO;
    }
    return 0;
}

// Clears the caller's pointer, so a second call does nothing.
void usbwifi_close_pipe(usbd_pipe** pipe)
{
    if (*pipe) {
        usbd_close_pipe(*pipe);
        *pipe = nullptr;
    }
}

void usbwifi_ifnet_init(ifnet* ifp, device_t dev, void* softc, const usbwifi_ifops& ops)
{
    ifp->if_softc = softc;
    ifp->if_type = IFT_ETHER;
    strlcpy(ifp->if_xname, device_xname(dev), sizeof ifp->if_xname);
    // Assigned as a whole, so the interface starts out neither up nor running.
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_init = ops.init;
    ifp->if_stop = ops.stop;
    ifp->if_ioctl = ops.ioctl;
    ifp->if_start = ops.start;
    ifp->if_watchdog = ops.watchdog;
    ifp->if_snd.ifq_maxlen = ops.send_queue;
}

// The lock must outlive the media state that uses it; usbwifi_detach80211 destroys it last.
void usbwifi_media_attach(ieee80211com* ic, mutex* lock, int (*change)(ifnet*))
{
    mutex_init(lock, MUTEX_DEFAULT, IPL_NONE);
    ieee80211_media_init_with_lock(ic, change, ieee80211_media_status, lock);
}

// ENETRESET means the new setting needs the hardware set up again. If the interface is not up and
// running, success is returned and the next init applies it.
int usbwifi_media_change(ifnet* ifp, int (*init)(ifnet*))
{
    const int error = ieee80211_media_change(ifp);
    if (error != ENETRESET)
        return error;
    return ral_up_and_running(ifp) ? init(ifp) : 0;
}

void usbwifi_stop_held(const ifnet* ifp) { KASSERT(mutex_owned(ifp->if_ioctl_lock)); }

// What a detaching adapter's request entries become. Output and input stay: a frame sent meanwhile is the
// stopped driver's to drop, and an error for it would reach the sender (a TCP connection that is to survive
// the unplug on the next adapter, say).
static int detached_init(ifnet*) { return ENXIO; }
static void detached_stop(ifnet*, int) {}
static int detached_ioctl(ifnet*, ioctl_word, void*) { return ENXIO; }

// Holds the ioctl lock for the lifetime of the object, so that no request under that lock can
// interleave with the stop.
usbwifi_detaching::usbwifi_detaching(ifnet* ifp) : ifp_(ifp)
{
    if_mark_detaching(ifp);
    mutex_enter(ifp->if_ioctl_lock);
}

// The entries are replaced before the lock is released, so a request that takes it next and reads
// them reaches the stubs and not the stopped driver.
usbwifi_detaching::~usbwifi_detaching()
{
    ifp_->if_init = detached_init;
    ifp_->if_stop = detached_stop;
    ifp_->if_ioctl = detached_ioctl;
    ifp_->if_watchdog = nullptr;
    mutex_exit(ifp_->if_ioctl_lock);
}

// The common end of a stop: both timers are disarmed, so no watchdog fires for frames that were
// cancelled.
void usbwifi_stopped(ifnet* ifp, int* timer)
{
    usbwifi_stop_held(ifp);
    *timer = 0;
    ifp->if_timer = 0;
    ifp->if_flags &= uint16_t(~(IFF_RUNNING | IFF_OACTIVE));
}

// The statistics transfer uses the default pipe, which is aborted before the transfer is
// destroyed. The data pipes may be null, and they are aborted but not closed.
void usbwifi_abort(usbd_device* udev, usbd_xfer** stats, usbd_pipe* rx, usbd_pipe* tx)
{
    if (*stats) {
        usbd_abort_default_pipe(udev);
        usbd_destroy_xfer(*stats);
        *stats = nullptr;
    }
    for (usbd_pipe* pipe : {rx, tx})
        if (pipe)
            usbd_abort_pipe(pipe);
}

// The flags are set before the first state change, because usbwifi_start sends nothing without
// IFF_RUNNING.
void usbwifi_running(ieee80211com* ic, bool manual_waits)
{
    ifnet* ifp = ic->ic_ifp;
    ifp->if_flags &= uint16_t(~IFF_OACTIVE);
    ifp->if_flags |= IFF_RUNNING;
    usbwifi_first_state(ic, manual_waits);
}

// Monitor mode has nothing to join and goes straight to RUN. Other modes scan, unless manual_waits
// is set and roaming is manual; then the state is left alone.
void usbwifi_first_state(ieee80211com* ic, bool manual_waits)
{
    if (ic->ic_opmode == IEEE80211_M_MONITOR)
        ieee80211_new_state(ic, IEEE80211_S_RUN, -1);
    else if (!manual_waits || ic->ic_roaming != IEEE80211_ROAMING_MANUAL)
        ieee80211_new_state(ic, IEEE80211_S_SCAN, -1);
}

void usbwifi_tap_attach(ifnet* ifp, unsigned attach_len, void** drvbpf, ieee80211_radiotap_head* rx,
                        uint32_t rx_present, ieee80211_radiotap_head* tx, uint32_t tx_present)
{
    bpf_ops->bpf_attach(ifp, DLT_IEEE802_11_RADIO, attach_len, drvbpf);
    ieee80211_radiotap_init(&rx->hdr, IEEE80211_RADIOTAP_LEN, rx_present);
    ieee80211_radiotap_init(&tx->hdr, IEEE80211_RADIOTAP_LEN, tx_present);
}

// The 802.11 layer comes off while the interface still exists. media_lock is null when there is no
// lock to destroy.
void usbwifi_detach80211(ieee80211com* ic, mutex* media_lock)
{
    ifnet* ifp = ic->ic_ifp;
    ieee80211_ifdetach(ic);
    if_detach(ifp);
    if (media_lock)
        mutex_destroy(media_lock);
}

int usbwifi_ioctl(ieee80211com* ic, ioctl_word command, void* data, void (*update)(ifnet*))
{
    ifnet* ifp = ic->ic_ifp;
    if (command == SIOCSIFFLAGS)
        return ieee80211_ioctl_flags(ifp, command, data, ifp->if_init, ifp->if_stop, update);
    return ral_ioctl_rest(ic, command, data, ifp->if_init);
}

void usbwifi_ic_init(ieee80211com* ic, ifnet* ifp, int phytype, uint32_t caps)
{
    ic->ic_ifp = ifp;
    ic->ic_phytype = phytype;
    ic->ic_opmode = IEEE80211_M_STA;
    ic->ic_state = IEEE80211_S_INIT;
    ic->ic_caps = caps;
}

// Only prepares the task and the two callouts, all with the same argument; nothing is armed yet.
void usbwifi_work_init(const usbwifi_work& work, void* arg, void (*task)(void*), void (*scan)(void*),
                       void (*timer)(void*))
{
    usb_init_task(work.task, task, arg, 0);
    callout_init(work.scan, 0);
    callout_setfunc(work.scan, scan, arg);
    callout_init(work.timer, 0);
    callout_setfunc(work.timer, timer, arg);
}

// The task may be queued again while this waits, so it repeats until nothing was removed and
// nothing is pending. It sleeps, so the task itself must not call it.
void usbwifi_task_halt(usbd_device* udev, usb_task* task)
{
    while (usb_rem_task_wait(udev, task, USB_TASKQ_DRIVER, nullptr) || usb_task_pending(udev, task))
        continue;
}

// The callouts are halted first so that they cannot queue work while the task is being drained.
void usbwifi_work_halt(usbd_device* udev, const usbwifi_work& work)
{
    callout_halt(work.scan, nullptr);
    callout_halt(work.timer, nullptr);
    usbwifi_task_halt(udev, work.task);
    // The task's last run may have armed a callout again.
    callout_halt(work.scan, nullptr);
    callout_halt(work.timer, nullptr);
}

// Call only after usbwifi_work_halt, since a callout must not be pending or running when
// destroyed.
void usbwifi_work_destroy(const usbwifi_work& work)
{
    callout_destroy(work.scan);
    callout_destroy(work.timer);
}

void usbwifi_attached(device_t self, usbd_device* udev)
{
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, udev, self);
    // Without suspend or resume handlers; a failure is reported but does not undo the attach.
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

void usbwifi_detach(device_t self, usbd_device* udev, ieee80211com* ic, const usbwifi_work& work,
                    mutex* media_lock)
{
    ifnet* ifp = ic->ic_ifp;
    pmf_device_deregister(self);
    {
        // The scope ends before the interface is removed, because the destructor still writes to
        // ifp and unlocks its lock.
        usbwifi_detaching held(ifp);
        spl_guard usb(IPL_VM);
        ifp->if_stop(ifp, 1);
        usbwifi_work_halt(udev, work);
    }
    // Past this point the task and the callouts are idle, so what they use can be torn down.
    usbwifi_work_destroy(work);
    usbwifi_detach80211(ic, media_lock);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, udev, self);
}

// attached is false when the interface was never set up, and ifp is then not touched.
int usbwifi_activate(int action, ifnet* ifp, bool attached)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    if (attached)
        if_deactivate(ifp);
    return 0;
}
