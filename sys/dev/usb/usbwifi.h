// What the USB wireless drivers share around their bulk transfers: transfer slots and their release, the
// shapes of transmit and receive completions with their counters, the output loop of drivers that send one
// frame per transfer, the radiotap header's common fields, and the interface steps of attach and detach.
// The chip's descriptors, rates and registers stay in each driver.
//
// Slots and counters change at network priority (IPL_NET); the functions that need it say so. Completions
// may run in a soft interrupt: nothing here sleeps but usbwifi_detach80211().
#pragma once

#include "abi/ioctl.h"
#include "dev/usb/usbdi.h"
#include "kern/device/device.h"
#include "kern/socket/mbuf.h"
#include "lib/atomic.h"
#include "lib/endian.h"
#include "net80211/radiotap.h"
#include "net80211/wlan.h"

struct callout;
struct ifnet;
struct mutex;
struct usb_task;

// One transfer and what rides on it. A transmit slot holds the node of the frame in flight; a receive slot
// may carry its data in a cluster `m` that is handed up whole, `buf` then pointing into it.
struct usbwifi_slot {
    usbd_xfer* xfer;
    uint8_t* buf;
    ieee80211_node* ni;
    mbuf* m;
};

// A slot that knows its adapter, for completions that get only the slot.
template <class Softc>
struct usbwifi_slot_of : usbwifi_slot {
    Softc* sc;
};

// The slot's transfer on `pipe` with a buffer of `size` bytes; 0, or ENOMEM after printing "`name`: could
// not allocate `what`" (nothing when `what` is null).
[[nodiscard]] int usbwifi_slot_open(usbwifi_slot& slot, usbd_pipe* pipe, size_t size, unsigned flags,
                                    const char* name, const char* what);
// As usbwifi_slot_open() for a receive transfer, whose data lands in a cluster: on failure the slot is closed
// again.
[[nodiscard]] int usbwifi_rx_slot_open(usbwifi_slot& slot, usbd_pipe* pipe, size_t size, const char* name);
// The transfer destroyed, the cluster freed and the node given back; closing a closed slot does nothing.
// The pipe must be aborted first: an abort completes no transfer that had not started.
void usbwifi_slot_close(usbwifi_slot& slot);

template <class Slot, size_t N>
void usbwifi_slots_close(Slot (&slots)[N])
{
    for (Slot& slot : slots)
        usbwifi_slot_close(slot);
}

// A transmit slot whose transfer is over or never left: its node given back and, when `pending` counts the
// slots in flight, one less of them. At IPL_NET.
void usbwifi_slot_release(usbwifi_slot& slot, unsigned* pending);

// A packet header with a cluster for a receive transfer; null when either is missing, said on the console
// under `name` unless that is null.
mbuf* usbwifi_rx_mbuf(const char* name);
// The slot's filled cluster, taken for the stack, and a fresh one put in its place; null, and the slot as it
// was, when no fresh one is to be had.
mbuf* usbwifi_rx_swap(usbwifi_slot& slot, const char* name);

// The slot's receive transfer queued for `size` bytes, `done` to get `priv`: USBD_NORMAL_COMPLETION once it
// is on its way, else the reason it is not.
usbd_status usbwifi_rx_queue(usbwifi_slot& slot, void* priv, uint32_t size, usbd_callback done);

// The accounting of a finished transmit transfer, at IPL_NET. False for one cancelled or never started,
// which belongs to whoever stopped the pipe. Otherwise true: a failure is printed ("could not transmit
// buffer", unless `name` is null), its stalled pipe cleared and one output error counted; a success is one
// output packet.
bool usbwifi_tx_done(const char* name, ifnet* ifp, usbd_pipe* pipe, usbd_status status);
// The end of a transmit completion, at IPL_NET: the transfer watchdog `timer` off, output open again and,
// unless the adapter is going away, the next frames sent.
void usbwifi_tx_resume(ifnet* ifp, int* timer, bool dying);

// A whole transmit completion of a driver whose slots are alike, at IPL_NET: the accounting of
// usbwifi_tx_done() and, for a transfer it counted, `slot` given back and output resumed.
void usbwifi_txeof(const char* name, ifnet* ifp, usbd_pipe* pipe, usbd_status status, usbwifi_slot& slot,
                   unsigned* pending, int* timer, bool dying);

enum class usbwifi_rx : uint8_t {
    stop,  // cancelled, never started, or the adapter goes away: leave the transfer be
    again, // failed, a stalled pipe cleared: queue the transfer again
    data,  // `count` bytes arrived
};
usbwifi_rx usbwifi_rx_done(usbd_xfer* xfer, usbd_status status, usbd_pipe* pipe, bool dying, uint32_t* count);

// A received frame handed to the stack at IPL_NET, shown first to a radiotap capture with the `tap_len`
// bytes of `tap` when one listens; the stack gets it without its last `strip` bytes.
void usbwifi_rx_input(ieee80211com* ic, mbuf* m, void* drvbpf, const void* tap, unsigned tap_len, int rssi,
                      unsigned strip = 0);

// The rate of a data frame to `ni` in 500 kb/s units: the fixed rate when one is set and the BSS has it,
// else the node's current rate, else 1 Mb/s.
unsigned usbwifi_data_rate(const ieee80211com* ic, const ieee80211_node* ni);

// The output loop of a driver that sends one frame per transfer: management frames first, data frames only
// in RUN state, each while `full` says a slot is free (else output waits, IFF_OACTIVE, for a completion).
// Data frames carry the access category the stack classified; one it refuses is an output error, one
// without a node is dropped uncounted.
// `send` frees the frame whatever happens and keeps `ni` only on success; on failure the loop gives the node
// back and ends, counting one output error for a data frame, and for a management frame when
// `mgt_errors`. After each frame sent the watchdog's `timer` is set to `watchdog` seconds.
struct usbwifi_output {
    bool (*full)(void* sc);
    int (*send)(void* sc, mbuf* m, ieee80211_node* ni, bool data);
    bool mgt_errors;
};
void usbwifi_start(ieee80211com* ic, const usbwifi_output& out, void* sc, int* timer, int watchdog);

// The flags of a 2 GHz channel that takes 802.11b and g, as every adapter here gives them.
inline constexpr uint16_t USBWIFI_CHAN_2GHZ =
    IEEE80211_CHAN_CCK | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_DYN | IEEE80211_CHAN_2GHZ;
static_assert(USBWIFI_CHAN_2GHZ == 0x4e0);

// `ms` milliseconds as callout ticks, one at the least.
int usbwifi_ticks(int ms);

// The rate a node starts at when rate control takes it over: its fastest up to `max_rate` (500 kb/s
// units).
void usbwifi_first_rate(ieee80211_node* ni, uint8_t max_rate);

// The tail of the Ralink chips' headers.
struct usbwifi_tap_antenna {
    uint8_t antenna;
    uint8_t dbm_antsignal; // receive only
};

// The bulk pipes to endpoints `tx_no` and `rx_no`, the transmit one first; 0, or EIO after printing "could
// not open Tx pipe" or "Rx pipe" with the reason.
[[nodiscard]] int usbwifi_open_bulk(usbd_interface* iface, uint8_t tx_no, uint8_t rx_no, usbd_pipe** tx,
                                    usbd_pipe** rx, const char* name);
// An open pipe closed and forgotten.
void usbwifi_close_pipe(usbd_pipe** pipe);

// The attach steps before the chip: configuration `config` set and the handle of interface `index` taken;
// false after saying which failed.
bool usbwifi_set_iface(device_t dev, usbd_device* udev, uint8_t config, uint8_t index,
                       usbd_interface** iface);

// An adapter's interface entries, for usbwifi_ifnet_init().
struct usbwifi_ifops {
    int (*init)(ifnet*);
    void (*stop)(ifnet*, int);
    int (*ioctl)(ifnet*, ioctl_word, void*);
    void (*start)(ifnet*);
    void (*watchdog)(ifnet*);
    int send_queue; // frames the send queue holds
};
// The Ethernet-like interface of adapter `softc`, named after `dev`.
void usbwifi_ifnet_init(ifnet* ifp, device_t dev, void* softc, const usbwifi_ifops& ops);

// The media of an adapter whose re-initialisation sleeps: changed under `lock`, set up here.
void usbwifi_media_attach(ieee80211com* ic, mutex* lock, int (*change)(ifnet*));
// A media change: one that asks for a restart re-initialises an interface that is up and running, and a
// failed re-initialisation is the change's error.
int usbwifi_media_change(ifnet* ifp, int (*init)(ifnet*));
// A stop runs where the interface's requests run the driver: under its ioctl lock, which ioctls, media
// changes and the watchdog hold. An unplug wakes a request asleep in a transfer, and that request may then
// go on into its own stop: a detach stops the adapter under the same lock, with a usbwifi_detaching held,
// so that the two never overlap. Every stop begins with this check, which panics otherwise.
void usbwifi_stop_held(const ifnet* ifp);

// Held by a detach across its stop and the waits for its work: the interface's ioctl lock, taken before any
// raised level. When it goes, the interface's init, stop, ioctl and watchdog entries no longer reach the
// driver, so that neither a request nor the interface's own detach runs it again (a second stop would
// queue the task once more, after the wait); output still does, and the stopped driver drops it.
class [[nodiscard]] usbwifi_detaching {
public:
    explicit usbwifi_detaching(ifnet* ifp);
    ~usbwifi_detaching();
    usbwifi_detaching(const usbwifi_detaching&) = delete;
    usbwifi_detaching& operator=(const usbwifi_detaching&) = delete;

private:
    ifnet* ifp_;
};

// The first steps of a stop: the check of usbwifi_stop_held(), the transfer watchdog `timer` and the
// interface's timer off, and the interface neither running nor waiting to send.
void usbwifi_stopped(ifnet* ifp, int* timer);
// The transfers of a stopping adapter ended: a statistics read on the default pipe cancelled and its
// transfer destroyed, and the bulk pipes aborted. An abort completes no transfer that had not started, so
// the slots are the caller's to empty.
void usbwifi_abort(usbd_device* udev, usbd_xfer** stats, usbd_pipe* rx, usbd_pipe* tx);

// The end of a successful init: the interface running with output open, and the state machine started
// (a monitor runs at once; any other mode scans, unless `manual_waits` and roaming is left to the user).
void usbwifi_running(ieee80211com* ic, bool manual_waits);
// The state machine's start alone, as above.
void usbwifi_first_state(ieee80211com* ic, bool manual_waits);

// The radiotap capture, attached with a header length of `attach_len`, and the receive and transmit headers.
void usbwifi_tap_attach(ifnet* ifp, unsigned attach_len, void** drvbpf, ieee80211_radiotap_head* rx,
                        uint32_t rx_present, ieee80211_radiotap_head* tx, uint32_t tx_present);

// The interface and the 802.11 layer gone, and the media lock with them. Thread context.
void usbwifi_detach80211(ieee80211com* ic, mutex* media_lock);

// The ioctl entry's work, at IPL_NET: the flags through ieee80211_ioctl_flags() with the interface's own init
// and stop and `update` (which may be null), every other request through ral_ioctl_rest().
int usbwifi_ioctl(ieee80211com* ic, ioctl_word command, void* data, void (*update)(ifnet*));

// The 802.11 layer's view of a station adapter that `ifp` carries, before ieee80211_ifattach().
void usbwifi_ic_init(ieee80211com* ic, ifnet* ifp, int phytype, uint32_t caps);

// An adapter's deferred work: the task that does what sleeps, the scan callout and the callout of its
// timers (rate control, calibration).
struct usbwifi_work {
    usb_task* task;
    callout* scan;
    callout* timer;
};
void usbwifi_work_init(const usbwifi_work& work, void* arg, void (*task)(void*), void (*scan)(void*),
                       void (*timer)(void*));
// A task waited for until it is neither queued nor running; sleeps. Taking a queued task off does not wait
// for a run in progress, and a stop queues the task again (its change to INIT) while it may still be running.
void usbwifi_task_halt(usbd_device* udev, usb_task* task);
// Both callouts halted and the task halted as above; sleeps.
void usbwifi_work_halt(usbd_device* udev, const usbwifi_work& work);
void usbwifi_work_destroy(const usbwifi_work& work);

// The end of a whole attachment: announced to the USB event queue, and power handling registered.
void usbwifi_attached(device_t self, usbd_device* udev);
// The detach of an adapter attached whole by the steps above, once it is marked as going away: power
// handling off; under a usbwifi_detaching and at IPL_VM the interface stopped, the callouts halted and the
// task waited for; then the callouts destroyed, the interface and the 802.11 layer gone (with `media_lock`
// unless it is null) and the detachment announced.
void usbwifi_detach(device_t self, usbd_device* udev, ieee80211com* ic, const usbwifi_work& work,
                    mutex* media_lock);

// The activate entry: on a deactivation, the only action there is, an attached interface stops taking
// requests and the adapter's `dying` flag is set (when there is one).
int usbwifi_activate(int action, ifnet* ifp, bool attached);
template <class Flag>
int usbwifi_activate(int action, ifnet* ifp, bool attached, volatile Flag* dying)
{
    TRY(usbwifi_activate(action, ifp, attached));
    atomic_store_relaxed(dying, Flag(1));
    return 0;
}

// A driver's match entry against its id table `Devs`.
template <const auto& Devs, int Priority = UMATCH_VENDOR_PRODUCT>
int usbwifi_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<const usb_device_attach_args*>(aux);
    return usb_lookup_match(Devs, uaa->uaa_vendor, uaa->uaa_product, Priority);
}

// The attach record of a driver whose adapter record is a `Softc`.
template <class Softc>
constexpr cfattach usbwifi_cfattach(const char* name, int (*match)(device_t, cfdata*, void*),
                                    void (*attach)(device_t, device_t, void*), int (*detach)(device_t, int),
                                    int (*activate)(device_t, int))
{
    return {.name = name,
            .private_size = sizeof(Softc),
            .match = match,
            .attach = attach,
            .detach = detach,
            .activate = activate};
}
