// USB Bluetooth controllers: commands go out as class requests on the default pipe, events come in on an
// interrupt pipe, ACL data on a bulk pair, and SCO data on the isochronous pipes of interface 1, whose
// alternate setting hw.ubtN.config chooses. The unit's packets carry their HCI type byte in front; the
// transfers carry them without it.
//
// All queues and counters are touched at splsoftserial, where the USB completions run too. Each transfer in
// flight holds a count on the device, so that detach can wait for the last completion.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "bluetooth/hci.h"
#include "dev/usb/ubt_sco.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"

namespace {

// Room in the transfer buffers, counted without the HCI type byte, which stays in memory and never
// reaches the bus.
constexpr size_t UBT_EVENT_BUFFER = 257, UBT_CMD_BUFFER = 258, UBT_ACL_BUFFER = 2047;
constexpr uint32_t UBT_TIMEOUT = 5000;
constexpr int UBT_SCO_TRANSFERS = 3, UBT_SCO_FRAMES = 10;
constexpr int UBT_SCO_MAX_FRAME = MLEN;

// One row of the match table: the IDs and class triple to compare, and the value the match
// returns. The fields are int so that ANY, -1, stays apart from every 16-bit ID, 0xffff included.
struct ubt_match_row {
    int vendor, product, dclass, subclass, proto;
    int value;
};
constexpr int ANY = -1;

// The first fitting row decides, so order matters: the first row turns away one product that the
// class rows further down could otherwise take.
constexpr ubt_match_row ubt_dev[] = {
    {0x0a5c, 0x2033, ANY, ANY, ANY, UMATCH_NONE},
    {0x05ac, 0x8213, ANY, ANY, ANY, UMATCH_VENDOR_PRODUCT},
    {0x05ac, 0x8215, ANY, ANY, ANY, UMATCH_VENDOR_PRODUCT},
    {0x05ac, 0x821a, ANY, ANY, ANY, UMATCH_VENDOR_PRODUCT},
    {0x05ac, 0x821b, ANY, ANY, ANY, UMATCH_VENDOR_PRODUCT},
    {0x05ac, 0x821f, ANY, ANY, ANY, UMATCH_VENDOR_PRODUCT},
    {0x05ac, 0x8281, ANY, ANY, ANY, UMATCH_VENDOR_PRODUCT},
    {0x05ac, 0x828f, ANY, ANY, ANY, UMATCH_VENDOR_PRODUCT},
    {0x05ac, 0x821d, ANY, ANY, ANY, UMATCH_VENDOR_PRODUCT},
    {0x0a5c, ANY, 0xff, 0x01, 0x01, 12},
    {0x0489, ANY, 0xff, 0x01, 0x01, 12},
    {0x04ca, ANY, 0xff, 0x01, 0x01, 12},
    {0x050d, ANY, 0xff, 0x01, 0x01, 12},
    {0x0930, ANY, 0xff, 0x01, 0x01, 12},
    {0x0b05, ANY, 0xff, 0x01, 0x01, 12},
    {ANY, ANY, 0xe0, 0x01, 0x01, 11},
};
static_assert(sizeof ubt_dev / sizeof ubt_dev[0] == 16);

bool matches(int want, int have) { return want == ANY || want == have; }

} // namespace

// State of one controller. The pipes, transfers and event buffer exist only while the unit is
// enabled; the endpoint addresses and sizes are found at attach or on a change of setting and
// outlive it. Every pointer to a pipe or transfer is null when there is none, which ubt_release()
// and the start functions rely on.
struct ubt_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface *sc_iface0, *sc_iface1;
    // One for each transfer started through ubt_submit(); the event pipe's is not among them. It
    // rests at 0, and detach drains it.
    int sc_refcnt;
    // sc_dying keeps completions from starting anything more; sc_enabled tells that the pipes are
    // open; sc_ok that attach came to its end, so that detach has everything to undo.
    bool sc_dying, sc_enabled, sc_ok;

    int sc_evt_addr;
    usbd_pipe* sc_evt_pipe;
    uint8_t* sc_evt_buf;

    usbd_xfer* sc_cmd_xfer;
    bool sc_cmd_busy;
    hci_pktq sc_cmd_queue;

    int sc_aclrd_addr;
    usbd_pipe* sc_aclrd_pipe;
    usbd_xfer* sc_aclrd_xfer;
    bool sc_aclrd_busy;

    int sc_aclwr_addr;
    usbd_pipe* sc_aclwr_pipe;
    usbd_xfer* sc_aclwr_xfer;
    bool sc_aclwr_busy;
    hci_pktq sc_aclwr_queue;

    // Held across a change of hw.ubtN.config, which sleeps on the bus, and by enable and disable: a unit
    // coming up meanwhile would open the isochronous pipes of the setting being left.
    mutex sc_config_lock;
    // The current setting of interface 1, and how many there are, the bound for a value written
    // through sysctl.
    int sc_alt_config, sc_alt_count;
    int sc_scord_addr, sc_scord_size;
    int sc_scowr_addr, sc_scowr_size;
    usbd_pipe *sc_scord_pipe, *sc_scowr_pipe;
    // One isochronous transfer and what its completion needs. It is the transfer's private
    // argument, and `sizes` is handed to the USB stack by address, so both have to stay in place
    // while the transfer is in flight.
    struct sco_transfer {
        ubt_softc* sc;
        usbd_xfer* xfer;
        uint16_t sizes[UBT_SCO_FRAMES];
        bool busy;
    } sc_scord[UBT_SCO_TRANSFERS], sc_scowr[UBT_SCO_TRANSFERS];
    // A packet may begin in one transfer and end in another; these carry the unfinished one
    // between them.
    ubt_sco_reader sc_scord_packet;
    ubt_sco_writer sc_scowr_packet;
    bool sc_scowr_busy;
    hci_pktq sc_scowr_queue;

    hci_unit* sc_unit;
    sysctllog* sc_log;
    bt_stats sc_stats;
};

namespace {

ubt_softc* softc_of(device* dev) { return device_private<ubt_softc>(dev); }

void ubt_ref(ubt_softc* sc) { sc->sc_refcnt++; }

// Drops a completion's count; false when the device is going and the completion must do nothing more.
bool ubt_unref(ubt_softc* sc)
{
    // Each start adds one and each completion takes one, so the count falls below 0 only after the
    // drain in detach has taken one of its own; this is then the last completion, and it wakes the
    // drain.
    if (--sc->sc_refcnt < 0) {
        usb_detach_wakeupold(sc->sc_dev);
        return false;
    }
    return !sc->sc_dying;
}

// Starts a transfer that holds a count on the device and marks its side busy; a transfer that cannot start
// gives both back, and what it carried is lost.
bool ubt_submit(ubt_softc* sc, usbd_xfer* xfer, bool* busy)
{
    ubt_ref(sc);
    *busy = true;
    const usbd_status err = usbd_transfer(xfer);
    if (err == USBD_NORMAL_COMPLETION || err == USBD_IN_PROGRESS)
        return true;
    // No completion will come for this transfer, so the count goes back here.
    sc->sc_refcnt--;
    *busy = false;
    return false;
}

// How a completion goes on once it has dropped its count.
enum class ubt_done { stop, stall_cleared, ok };

// The first step of every completion: the count is dropped, a failed transfer is counted in `errors`, and
// the stall of one on `pipe` is cleared (without a pipe, any failure stops the side until more is queued).
ubt_done ubt_complete(ubt_softc* sc, usbd_status status, uint32_t& errors, usbd_pipe* pipe)
{
    // Comes before any look at the status, since a cancelled or failed transfer held a count too.
    if (!ubt_unref(sc))
        return ubt_done::stop;
    if (status == USBD_NORMAL_COMPLETION)
        return ubt_done::ok;
    errors++;
    // A cancelled transfer ends here as well, which is how an abort keeps the side from starting
    // again.
    if (status != USBD_STALLED || !pipe)
        return ubt_done::stop;
    usbd_clear_endpoint_stall_async(pipe);
    return ubt_done::stall_cleared;
}

// A packet from above onto a queue, and that side started.
void ubt_enqueue(device* dev, hci_pktq ubt_softc::*queue, void (*start)(ubt_softc*), mbuf* m)
{
    ubt_softc* sc = softc_of(dev);
    // The queue is also emptied by completions, which run at this level, so put and start must not
    // be interrupted by one.
    const int s = splsoftserial();
    (sc->*queue).put(m);
    start(sc);
    splx(s);
}

// The next queued packet, without its type byte, into the transfer's buffer; its length, or -1 for none.
int ubt_take_packet(hci_pktq& queue, usbd_xfer* xfer, size_t room)
{
    mbuf* m = queue.take();
    if (!m)
        return -1;
    // The type byte is at offset 0 of the packet: a queued command of 4 bytes becomes 3 in the
    // buffer. Longer packets are cut at `room`, the size the transfer was created with.
    const int length = min<int>(m->pkthdr.len - 1, int(room));
    m_copydata(m, 1, length, usbd_get_buffer(xfer));
    m_freem(m);
    return length;
}

// The isochronous endpoints of interface 1's current setting, `alt`. A size of 0 turns that way off.
int ubt_read_isoc_endpoints(ubt_softc* sc, int alt)
{
    // Off until all checks have passed: a failure below leaves both sizes 0 and sc_alt_config as
    // it was.
    sc->sc_scord_size = sc->sc_scowr_size = 0;
    int rd_addr = -1, wr_addr = -1, rd_size = 0, wr_size = 0;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface1);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface1, uint8_t(i));
        if (!ed) {
            aprint_error_dev(sc->sc_dev, "could not read endpoint descriptor %d\n", i);
            return EIO;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_ISOCHRONOUS)
            continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN) {
            rd_addr = ed->bEndpointAddress;
            rd_size = uint16_t(ed->wMaxPacketSize);
        } else {
            wr_addr = ed->bEndpointAddress;
            wr_size = uint16_t(ed->wMaxPacketSize);
        }
    }
    if (rd_addr < 0) {
        aprint_error_dev(sc->sc_dev, "missing ISOC IN endpoint on interface config %d\n", alt);
        return ENOENT;
    }
    if (wr_addr < 0) {
        aprint_error_dev(sc->sc_dev, "missing ISOC OUT endpoint on interface config %d\n", alt);
        return ENOENT;
    }
    if (rd_size > UBT_SCO_MAX_FRAME) {
        aprint_error_dev(sc->sc_dev, "rd_size=%d exceeds MLEN\n", rd_size);
        return EOVERFLOW;
    }
    if (wr_size > UBT_SCO_MAX_FRAME) {
        aprint_error_dev(sc->sc_dev, "wr_size=%d exceeds MLEN\n", wr_size);
        return EOVERFLOW;
    }
    sc->sc_scord_addr = rd_addr;
    sc->sc_scowr_addr = wr_addr;
    sc->sc_scord_size = rd_size;
    sc->sc_scowr_size = wr_size;
    sc->sc_alt_config = alt;
    return 0;
}

// Alternate setting `alt` of interface 1, with its isochronous endpoints. A setting whose endpoints are
// refused gives way to the one before, so that SCO is left as it was.
int ubt_set_isoc_config(ubt_softc* sc, int alt)
{
    const int previous = sc->sc_alt_config;
    if (usbd_status err = usbd_set_interface(sc->sc_iface1, alt)) {
        aprint_error_dev(sc->sc_dev, "Could not set config %d on ISOC interface. %s (%d)\n", alt,
                         usbd_errstr(err), err);
        return err == USBD_IN_USE ? EBUSY : EIO;
    }
    const int error = ubt_read_isoc_endpoints(sc, alt);
    // When `alt` is the previous setting itself there is nothing to go back to. The error returned
    // is still that of the refused setting, even if the way back works.
    if (error && alt != previous && usbd_set_interface(sc->sc_iface1, previous) == USBD_NORMAL_COMPLETION)
        (void)ubt_read_isoc_endpoints(sc, previous);
    return error;
}

// Reads give the current setting; writes choose another one, from 0 to one less than the number of
// settings, and only while the unit is down, because the open pipes and their buffers were sized
// for the current one.
int ubt_sysctl_config(const sysctl_request& rq)
{
    auto* sc = static_cast<ubt_softc*>(rq.node->sysctl_data);
    int value = sc->sc_alt_config;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    if (value < 0 || value >= sc->sc_alt_count)
        return EINVAL;
    // Taken before sc_enabled is looked at, so that the unit cannot come up between this test and
    // the end of the change.
    mutex_guard held(sc->sc_config_lock);
    if (sc->sc_enabled)
        return EBUSY;
    return ubt_set_isoc_config(sc, value);
}

// Commands.

void ubt_xmit_cmd_start(ubt_softc* sc);

// Counts the command and starts the next one. After a failure nothing is started, and the queue
// waits until the next ubt_xmit_cmd().
void ubt_xmit_cmd_complete(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<ubt_softc*>(priv);
    sc->sc_cmd_busy = false;
    if (ubt_complete(sc, status, sc->sc_stats.err_tx, nullptr) != ubt_done::ok)
        return;
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    sc->sc_stats.cmd_tx++;
    sc->sc_stats.byte_tx += count;
    ubt_xmit_cmd_start(sc);
}

// Moves one queued command into the transfer and sends it. Called for each new command and after
// each good completion; it returns with nothing done while the unit is dying, not enabled or busy,
// and the packet then stays in the queue.
void ubt_xmit_cmd_start(ubt_softc* sc)
{
    if (sc->sc_dying || sc->sc_cmd_busy || !sc->sc_cmd_xfer)
        return;
    const int length = ubt_take_packet(sc->sc_cmd_queue, sc->sc_cmd_xfer, UBT_CMD_BUFFER);
    if (length < 0)
        return;
    const usb_device_request request = {
        .bmRequestType = UT_WRITE_CLASS_DEVICE, .bRequest = 0, .wValue = 0, .wIndex = 0, .wLength = length};
    // The null buffer means that the data is already in the transfer's own buffer, where
    // ubt_take_packet() put it.
    usbd_setup_default_xfer(sc->sc_cmd_xfer, sc->sc_udev, sc, UBT_TIMEOUT, &request, nullptr,
                            uint32_t(length), 0, ubt_xmit_cmd_complete);
    (void)ubt_submit(sc, sc->sc_cmd_xfer, &sc->sc_cmd_busy);
}

void ubt_xmit_cmd(device* dev, mbuf* m) { ubt_enqueue(dev, &ubt_softc::sc_cmd_queue, ubt_xmit_cmd_start, m); }

// ACL out.

void ubt_xmit_acl_start(ubt_softc* sc);

void ubt_xmit_acl_complete(usbd_xfer*, void* priv, usbd_status status)
{
    auto* sc = static_cast<ubt_softc*>(priv);
    sc->sc_aclwr_busy = false;
    // A cleared stall goes on with the next packet; the one that stalled was freed when it was
    // copied and is not sent again.
    if (ubt_complete(sc, status, sc->sc_stats.err_tx, sc->sc_aclwr_pipe) != ubt_done::stop)
        ubt_xmit_acl_start(sc);
}

void ubt_xmit_acl_start(ubt_softc* sc)
{
    if (sc->sc_dying || sc->sc_aclwr_busy || !sc->sc_aclwr_xfer)
        return;
    const int length = ubt_take_packet(sc->sc_aclwr_queue, sc->sc_aclwr_xfer, UBT_ACL_BUFFER);
    if (length < 0)
        return;
    sc->sc_stats.acl_tx++;
    sc->sc_stats.byte_tx += uint32_t(length);
    usbd_setup_xfer(sc->sc_aclwr_xfer, sc, nullptr, uint32_t(length), 0, UBT_TIMEOUT, ubt_xmit_acl_complete);
    (void)ubt_submit(sc, sc->sc_aclwr_xfer, &sc->sc_aclwr_busy);
}

void ubt_xmit_acl(device* dev, mbuf* m)
{
    ubt_enqueue(dev, &ubt_softc::sc_aclwr_queue, ubt_xmit_acl_start, m);
}

// A received transfer as a packet with its type byte in front.
mbuf* ubt_packet(uint8_t type, const void* bytes, uint32_t count)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (!m)
        return nullptr;
    m->len = m->pkthdr.len = 0;
    m_copyback(m, 0, 1, &type);
    m_copyback(m, 1, int(count), bytes);
    // m_copyback() reports no failure; when mbufs run out, the chain is just shorter. Ten bytes
    // received have to give a length of 11.
    if (m->pkthdr.len != int(count) + 1) {
        m_freem(m);
        return nullptr;
    }
    return m;
}

// SCO out: queued packets fill the transfers' frames, and each is handed back once its last byte is in.

bool ubt_sco_next(void* arg, uint8_t* packet, size_t* length)
{
    // Only looks at the head and leaves it queued, as the packet may be spread over several
    // transfers; ubt_sco_sent() takes it off when the writer is through with it.
    auto* sc = static_cast<ubt_softc*>(arg);
    mbuf* m = sc->sc_scowr_queue.head;
    if (!m)
        return false;
    *length = min<size_t>(size_t(m->pkthdr.len - 1), UBT_SCO_MAX_PACKET);
    m_copydata(m, 1, int(*length), packet);
    return true;
}

void ubt_sco_sent(void* arg)
{
    auto* sc = static_cast<ubt_softc*>(arg);
    // This is the packet ubt_sco_next() copied, still at the head. ubt_release() empties the queue
    // and resets the writer together, so the two cannot fall apart.
    mbuf* m = sc->sc_scowr_queue.take();
    sc->sc_stats.sco_tx++;
    if (!hci_complete_sco(sc->sc_unit, m))
        sc->sc_stats.err_tx++;
}

void ubt_xmit_sco_complete(usbd_xfer*, void* priv, usbd_status status);

void ubt_xmit_sco_start1(ubt_softc* sc, ubt_softc::sco_transfer& t)
{
    const size_t room = size_t(UBT_SCO_FRAMES) * size_t(sc->sc_scowr_size);
    auto* buffer = static_cast<uint8_t*>(usbd_get_buffer(t.xfer));
    const size_t filled = ubt_sco_write(&sc->sc_scowr_packet, buffer, room,
                                        {.next = ubt_sco_next, .sent = ubt_sco_sent, .arg = sc});
    // With nothing to send, the transfer stays idle until a new packet or another completion calls
    // again.
    if (filled == 0)
        return;
    sc->sc_stats.byte_tx += uint32_t(filled);
    uint32_t frames = 0;
    // Splits the bytes into full frames and a last one with the rest: 120 bytes at 49 per frame
    // give 49, 49 and 22, so three frames.
    for (size_t left = filled; left; frames++) {
        t.sizes[frames] = uint16_t(min(left, size_t(sc->sc_scowr_size)));
        left -= t.sizes[frames];
    }
    usbd_setup_isoc_xfer(t.xfer, &t, t.sizes, frames, 0, ubt_xmit_sco_complete);
    if (ubt_submit(sc, t.xfer, &t.busy))
        sc->sc_scowr_busy = true;
}

// Fills each idle transfer in turn, so that up to three are queued and the bus has the next one
// ready when one completes.
void ubt_xmit_sco_start(ubt_softc* sc)
{
    if (sc->sc_dying || sc->sc_scowr_size == 0 || !sc->sc_scowr_pipe)
        return;
    for (ubt_softc::sco_transfer& t : sc->sc_scowr)
        if (!t.busy && t.xfer)
            ubt_xmit_sco_start1(sc, t);
}

void ubt_xmit_sco_complete(usbd_xfer*, void* priv, usbd_status status)
{
    auto& t = *static_cast<ubt_softc::sco_transfer*>(priv);
    ubt_softc* sc = t.sc;
    t.busy = false;
    sc->sc_scowr_busy = false;
    for (const ubt_softc::sco_transfer& other : sc->sc_scowr)
        sc->sc_scowr_busy |= other.busy;
    if (ubt_complete(sc, status, sc->sc_stats.err_tx, sc->sc_scowr_pipe) != ubt_done::stop)
        ubt_xmit_sco_start(sc);
}

void ubt_xmit_sco(device* dev, mbuf* m)
{
    ubt_softc* sc = softc_of(dev);
    const int s = splsoftserial();
    sc->sc_scowr_queue.put(m);
    // While a transfer is in flight its completion will pick the packet up, so there is no start
    // here.
    if (!sc->sc_scowr_busy)
        ubt_xmit_sco_start(sc);
    splx(s);
}

// SCO in: the frames of each transfer are one stream of packets, joined across transfers.

void ubt_sco_deliver(void* arg, const uint8_t* packet, size_t length);

void ubt_recv_sco_complete(usbd_xfer* xfer, void* priv, usbd_status status);

void ubt_recv_sco_start1(ubt_softc* sc, ubt_softc::sco_transfer& t)
{
    // Set again for every start, because the completion leaves the received lengths in this array.
    for (uint16_t& size : t.sizes)
        size = uint16_t(sc->sc_scord_size);
    usbd_setup_isoc_xfer(t.xfer, &t, t.sizes, UBT_SCO_FRAMES, XFER_SHORT_OK, ubt_recv_sco_complete);
    (void)ubt_submit(sc, t.xfer, &t.busy);
}

// Argument of ubt_sco_deliver(), which returns nothing and so reports lack of memory to the
// completion through the flag.
struct sco_delivery {
    ubt_softc* sc;
    bool out_of_memory;
};

void ubt_sco_deliver(void* arg, const uint8_t* packet, size_t length)
{
    auto* d = static_cast<sco_delivery*>(arg);
    mbuf* m = ubt_packet(HCI_SCO_DATA_PKT, packet, uint32_t(length));
    if (!m) {
        d->out_of_memory = true;
        return;
    }
    d->sc->sc_stats.sco_rx++;
    if (!hci_input_sco(d->sc->sc_unit, m))
        d->sc->sc_stats.err_rx++;
}

void ubt_recv_sco_complete(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto& t = *static_cast<ubt_softc::sco_transfer*>(priv);
    ubt_softc* sc = t.sc;
    t.busy = false;
    const ubt_done done = ubt_complete(sc, status, sc->sc_stats.err_rx, sc->sc_scord_pipe);
    if (done == ubt_done::stop)
        return;
    if (done == ubt_done::stall_cleared) {
        ubt_recv_sco_start1(sc, t);
        return;
    }
    const auto* frames = static_cast<const uint8_t*>(usbd_get_buffer(xfer));
    sco_delivery d = {sc, false};
    for (int i = 0; i < UBT_SCO_FRAMES; i++) {
        const size_t got = xfer->ux_frlengths[i];
        unsigned bad = 0;
        sc->sc_stats.byte_rx += uint32_t(got);
        // Each frame was asked at full size, so frame i starts at i times that size however short
        // the ones before it came: with 49 bytes, frame 2 starts at 98. Only the bytes received
        // are passed on.
        if (!ubt_sco_read(&sc->sc_scord_packet, frames + size_t(i) * size_t(sc->sc_scord_size), got,
                          ubt_sco_deliver, &d, &bad)) {
            aprint_error_dev(sc->sc_dev, "packet too large %u (lost sync)\n", bad);
            sc->sc_stats.err_rx++;
            return; // this transfer stays stopped
        }
        if (d.out_of_memory) {
            aprint_error_dev(sc->sc_dev, "out of memory (xfer halted)\n");
            sc->sc_stats.err_rx++;
            return;
        }
    }
    ubt_recv_sco_start1(sc, t);
}

// Opens each way whose size is above 0, with three transfers of ten frames. Errors return at once
// with whatever was opened left in place, for ubt_enable() to give to ubt_release().
int ubt_open_sco(ubt_softc* sc)
{
    if (sc->sc_scord_size > 0) {
        if (usbd_open_pipe(sc->sc_iface1, uint8_t(sc->sc_scord_addr), PIPE_EXCLUSIVE, &sc->sc_scord_pipe))
            return EIO;
        for (ubt_softc::sco_transfer& t : sc->sc_scord) {
            t.sc = sc;
            TRY(usbd_create_xfer(sc->sc_scord_pipe, size_t(sc->sc_scord_size) * UBT_SCO_FRAMES, 0,
                                 UBT_SCO_FRAMES, &t.xfer));
        }
        for (ubt_softc::sco_transfer& t : sc->sc_scord)
            ubt_recv_sco_start1(sc, t);
    }
    if (sc->sc_scowr_size > 0) {
        if (usbd_open_pipe(sc->sc_iface1, uint8_t(sc->sc_scowr_addr), PIPE_EXCLUSIVE, &sc->sc_scowr_pipe))
            return EIO;
        for (ubt_softc::sco_transfer& t : sc->sc_scowr) {
            t.sc = sc;
            TRY(usbd_create_xfer(sc->sc_scowr_pipe, size_t(sc->sc_scowr_size) * UBT_SCO_FRAMES, 0,
                                 UBT_SCO_FRAMES, &t.xfer));
        }
    }
    return 0;
}

// Events in.
void ubt_recv_event(usbd_xfer* xfer, void* priv, usbd_status status)
{
    // This transfer belongs to the interrupt pipe, which repeats it by itself. It was not started
    // through ubt_submit(), so there is no count to drop and ubt_complete() must not be used here.
    auto* sc = static_cast<ubt_softc*>(priv);
    if (sc->sc_dying || status == USBD_CANCELLED)
        return;
    if (status != USBD_NORMAL_COMPLETION) {
        sc->sc_stats.err_rx++;
        if (status == USBD_STALLED)
            usbd_clear_endpoint_stall_async(sc->sc_evt_pipe);
        return;
    }
    uint32_t count;
    usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
    if (count < 2) {
        sc->sc_stats.err_rx++;
        return;
    }
    sc->sc_stats.evt_rx++;
    sc->sc_stats.byte_rx += count;
    mbuf* m = ubt_packet(HCI_EVENT_PKT, sc->sc_evt_buf, count);
    if (!m || !hci_input_event(sc->sc_unit, m))
        sc->sc_stats.err_rx++;
}

// ACL in.
void ubt_recv_acl_start(ubt_softc* sc);

void ubt_recv_acl_complete(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<ubt_softc*>(priv);
    sc->sc_aclrd_busy = false;
    const ubt_done done = ubt_complete(sc, status, sc->sc_stats.err_rx, sc->sc_aclrd_pipe);
    if (done == ubt_done::stop)
        return;
    if (done == ubt_done::ok) {
        uint32_t count;
        usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
        // The HCI header of ACL data is four bytes long; anything shorter counts as an error, like
        // a packet there is no memory for.
        mbuf* m = count > 3 ? ubt_packet(HCI_ACL_DATA_PKT, usbd_get_buffer(xfer), count) : nullptr;
        if (m && hci_input_acl(sc->sc_unit, m)) {
            sc->sc_stats.acl_rx++;
            sc->sc_stats.byte_rx += count;
        } else {
            sc->sc_stats.err_rx++;
        }
    }
    // Reached after a cleared stall and after a bad packet too; only a stop ends receiving.
    ubt_recv_acl_start(sc);
}

void ubt_recv_acl_start(ubt_softc* sc)
{
    if (sc->sc_dying || sc->sc_aclrd_busy || !sc->sc_aclrd_xfer)
        return;
    usbd_setup_xfer(sc->sc_aclrd_xfer, sc, nullptr, UBT_ACL_BUFFER, XFER_SHORT_OK, USBD_NO_TIMEOUT,
                    ubt_recv_acl_complete);
    (void)ubt_submit(sc, sc->sc_aclrd_xfer, &sc->sc_aclrd_busy);
}

// Takes down all that ubt_enable() set up, in part or in whole: each pointer is tested and set to
// null, so it serves a failed enable, disable and detach, and a second call finds nothing to do.
// The order matters: a transfer is aborted before it is destroyed, and only then are the pipes
// closed and the event buffer freed, which the open interrupt pipe writes to.
void ubt_release(ubt_softc* sc)
{
    for (usbd_pipe** pipe :
         {&sc->sc_evt_pipe, &sc->sc_aclrd_pipe, &sc->sc_aclwr_pipe, &sc->sc_scord_pipe, &sc->sc_scowr_pipe})
        if (*pipe)
            usbd_abort_pipe(*pipe);
    for (ubt_softc::sco_transfer* set : {sc->sc_scord, sc->sc_scowr})
        for (int i = 0; i < UBT_SCO_TRANSFERS; i++) {
            if (set[i].xfer)
                usbd_destroy_xfer(std::exchange(set[i].xfer, nullptr));
            set[i].busy = false;
        }
    // Drops a packet received in part, or the next enable would join it to unrelated bytes.
    sc->sc_scord_packet.got = 0;
    sc->sc_scowr_packet = {};
    sc->sc_scowr_busy = false;
    // The default pipe belongs to the device and is only aborted, never closed here; without a
    // command transfer there is nothing of this driver's on it.
    if (sc->sc_cmd_xfer)
        usbd_abort_default_pipe(sc->sc_udev);
    for (usbd_xfer** xfer : {&sc->sc_cmd_xfer, &sc->sc_aclrd_xfer, &sc->sc_aclwr_xfer})
        if (*xfer)
            usbd_destroy_xfer(std::exchange(*xfer, nullptr));
    for (usbd_pipe** pipe :
         {&sc->sc_evt_pipe, &sc->sc_aclrd_pipe, &sc->sc_aclwr_pipe, &sc->sc_scord_pipe, &sc->sc_scowr_pipe})
        if (*pipe)
            usbd_close_pipe(std::exchange(*pipe, nullptr));
    if (sc->sc_evt_buf)
        kmem_free(std::exchange(sc->sc_evt_buf, nullptr), UBT_EVENT_BUFFER);
    sc->sc_cmd_queue.purge();
    sc->sc_aclwr_queue.purge();
    sc->sc_scowr_queue.purge();
    sc->sc_cmd_busy = sc->sc_aclrd_busy = sc->sc_aclwr_busy = false;
}

// Opens everything in a chain that stops at the first failure: the event pipe, then the command
// transfer, the ACL pair and last SCO. usbd_create_xfer() gives the error itself, while a pipe
// that fails to open becomes EIO.
int ubt_enable(device* dev)
{
    ubt_softc* sc = softc_of(dev);
    mutex_guard held(sc->sc_config_lock);
    if (sc->sc_enabled)
        return 0;
    const int s = splsoftserial();
    int error = 0;
    sc->sc_evt_buf = static_cast<uint8_t*>(kmem_alloc(UBT_EVENT_BUFFER, KM_NOSLEEP));
    if (!sc->sc_evt_buf)
        error = ENOMEM;
    else if (usbd_open_pipe_intr(sc->sc_iface0, uint8_t(sc->sc_evt_addr), XFER_SHORT_OK, &sc->sc_evt_pipe, sc,
                                 sc->sc_evt_buf, UBT_EVENT_BUFFER, ubt_recv_event, USBD_DEFAULT_INTERVAL))
        error = EIO;
    else if ((error = usbd_create_xfer(usbd_get_pipe0(sc->sc_udev), UBT_CMD_BUFFER, 0, 0, &sc->sc_cmd_xfer)))
        ;
    else if (usbd_open_pipe(sc->sc_iface0, uint8_t(sc->sc_aclrd_addr), PIPE_EXCLUSIVE, &sc->sc_aclrd_pipe))
        error = EIO;
    else if ((error = usbd_create_xfer(sc->sc_aclrd_pipe, UBT_ACL_BUFFER, 0, 0, &sc->sc_aclrd_xfer)))
        ;
    else if (usbd_open_pipe(sc->sc_iface0, uint8_t(sc->sc_aclwr_addr), PIPE_EXCLUSIVE, &sc->sc_aclwr_pipe))
        error = EIO;
    else if ((error = usbd_create_xfer(sc->sc_aclwr_pipe, UBT_ACL_BUFFER, 0, 0, &sc->sc_aclwr_xfer)))
        ;
    else
        error = ubt_open_sco(sc);
    if (error) {
        ubt_release(sc);
        splx(s);
        return error;
    }
    sc->sc_enabled = true;
    // Events come in from the opening of their pipe and SCO from ubt_open_sco(); ACL data is the
    // one receiver left to start.
    ubt_recv_acl_start(sc);
    splx(s);
    return 0;
}

void ubt_disable(device* dev)
{
    ubt_softc* sc = softc_of(dev);
    mutex_guard held(sc->sc_config_lock);
    if (!sc->sc_enabled)
        return;
    const int s = splsoftserial();
    ubt_release(sc);
    sc->sc_enabled = false;
    splx(s);
}

void ubt_stats(device* dev, bt_stats* stats, bool reset)
{
    ubt_softc* sc = softc_of(dev);
    const int s = splsoftserial();
    *stats = sc->sc_stats;
    if (reset)
        sc->sc_stats = {};
    splx(s);
}

constexpr hci_controller_ops ubt_hci = {
    .enable = ubt_enable,
    .disable = ubt_disable,
    .output_cmd = ubt_xmit_cmd,
    .output_acl = ubt_xmit_acl,
    .output_sco = ubt_xmit_sco,
    .get_stats = ubt_stats,
    .ipl = IPL_SOFTSERIAL,
};

int ubt_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    for (const ubt_match_row& row : ubt_dev)
        if (matches(row.vendor, uaa->uaa_vendor) && matches(row.product, uaa->uaa_product) &&
            matches(row.dclass, uaa->uaa_class) && matches(row.subclass, uaa->uaa_subclass) &&
            matches(row.proto, uaa->uaa_proto))
            return row.value;
    return UMATCH_NONE;
}

bool ubt_find_endpoints(ubt_softc* sc)
{
    sc->sc_evt_addr = sc->sc_aclrd_addr = sc->sc_aclwr_addr = -1;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(sc->sc_iface0);
    for (int i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(sc->sc_iface0, uint8_t(i));
        if (!ed) {
            aprint_error_dev(sc->sc_dev, "could not read endpoint descriptor %d\n", i);
            return false;
        }
        const bool in = UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN;
        const uint8_t type = UE_GET_XFERTYPE(ed->bmAttributes);
        if (in && type == UE_INTERRUPT)
            sc->sc_evt_addr = ed->bEndpointAddress;
        else if (in && type == UE_BULK)
            sc->sc_aclrd_addr = ed->bEndpointAddress;
        else if (!in && type == UE_BULK)
            sc->sc_aclwr_addr = ed->bEndpointAddress;
    }
    if (sc->sc_evt_addr < 0) {
        aprint_error_dev(sc->sc_dev, "missing INTERRUPT endpoint on interface 0\n");
        return false;
    }
    if (sc->sc_aclrd_addr < 0) {
        aprint_error_dev(sc->sc_dev, "missing BULK IN endpoint on interface 0\n");
        return false;
    }
    if (sc->sc_aclwr_addr < 0) {
        aprint_error_dev(sc->sc_dev, "missing BULK OUT endpoint on interface 0\n");
        return false;
    }
    return true;
}

// Finds the endpoints, chooses alternate setting 0 for SCO, and only then makes the unit known to
// the Bluetooth stack, which may enable it from that moment. Each early return leaves sc_ok false.
void ubt_attach(device_t, device_t self, void* aux)
{
    ubt_softc* sc = softc_of(self);
    auto* uaa = static_cast<usb_device_attach_args*>(aux);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    // Before the first return, since detach destroys the lock even after a failed attach.
    mutex_init(&sc->sc_config_lock, MUTEX_DEFAULT, IPL_NONE);
    aprint_naive("\n");
    aprint_normal("\n");
    char* info = usbd_devinfo_alloc(sc->sc_udev, false);
    aprint_normal_dev(self, "%s\n", info);
    usbd_devinfo_free(info);

    if (usbd_status err = usbd_set_config_index(sc->sc_udev, 0, false)) {
        aprint_error_dev(self, "failed to set configuration idx 0: %s\n", usbd_errstr(err));
        return;
    }
    if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 0, &sc->sc_iface0)) {
        aprint_error_dev(self, "Could not get interface 0 handle %s (%d)\n", usbd_errstr(err), err);
        return;
    }
    if (!ubt_find_endpoints(sc))
        return;
    if (usbd_status err = usbd_device2interface_handle(sc->sc_udev, 1, &sc->sc_iface1)) {
        aprint_error_dev(self, "Could not get interface 1 handle %s (%d)\n", usbd_errstr(err), err);
        return;
    }
    const usb_config_descriptor* cd = usbd_get_config_descriptor(sc->sc_udev);
    if (!cd) {
        aprint_error_dev(self, "could not get config descriptor\n");
        return;
    }
    sc->sc_alt_count = usbd_get_no_alts(cd, 1);
    if (ubt_set_isoc_config(sc, 0)) {
        aprint_error_dev(self, "ISOC config failed\n");
        return;
    }

    sc->sc_unit = hci_attach_pcb(&ubt_hci, self, 0);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    const sysctl_dir node =
        sysctl_dir(&sc->sc_log, {CTL_HW}).node(device_xname(self), "ubt driver information");
    // The unit works without its sysctl nodes, so a failure here is let pass. The values point
    // straight into the softc, which is why detach tears them down.
    if (!node.error()) {
        node.leaf(SYSCTL_TYPE_INT, "config", "configuration number", sc, sizeof(int),
                  {.flags = SYSCTL_F_READWRITE, .handler = ubt_sysctl_config});
        node.value("alt_config", "number of alternate configurations", &sc->sc_alt_count);
        node.value("sco_rxsize", "max SCO receive size", &sc->sc_scord_size);
        node.value("sco_txsize", "max SCO transmit size", &sc->sc_scowr_size);
    }
    sc->sc_ok = true;
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int ubt_detach(device_t self, int)
{
    ubt_softc* sc = softc_of(self);
    pmf_device_deregister(self);
    // Set before the unit is given up: completions that still arrive return early and do not touch
    // sc_unit.
    sc->sc_dying = true;
    if (!sc->sc_ok) {
        mutex_destroy(&sc->sc_config_lock);
        return 0;
    }
    // From the outside in: no more sysctl writes, then no more calls from the Bluetooth stack,
    // then the transfers, and the lock last, because the handler, enable and disable use it.
    sysctl_teardown(&sc->sc_log);
    hci_detach_pcb(std::exchange(sc->sc_unit, nullptr));
    const int s = splsoftserial();
    ubt_release(sc);
    // Every transfer is aborted by now; wait for completions still on their way, however long they take.
    usb_detach_drain(self, &sc->sc_refcnt);
    splx(s);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    mutex_destroy(&sc->sc_config_lock);
    return 0;
}

// Only marks the device as going; the pipes and transfers stay until ubt_detach().
int ubt_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    softc_of(self)->sc_dying = true;
    return 0;
}

} // namespace

cfattach ubt_ca = {
    .name = "ubt",
    .private_size = sizeof(ubt_softc),
    .match = ubt_match,
    .attach = ubt_attach,
    .detach = ubt_detach,
    .activate = ubt_activate,
};
