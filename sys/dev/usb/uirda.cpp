// IrDA adapters of the USB IrDA bridge class, which frame for themselves: whole frames travel on two bulk
// pipes behind a small header that carries changes of speed and extra BOFs. `stuirda` reuses the driver for
// the SigmaTel STIr4116/4210/4220, "not quite UIRDA": they take their firmware at attach, put a 3-byte
// header in front of received frames, and write with a header of their own.
//
// The read completion shares the received length with readers and pollers at splsoftserial; the read lock
// serialises readers, the write lock writers and parameter headers. The user count lets detach wait.
#include "abi/errno.h"
#include "abi/poll.h"
#include "arch/mips/intr.h"
#include "dev/firmware/firmware.h"
#include "dev/ir/ir.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/fd/event.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/sync/mutex.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

#include <cstring>

namespace {

// Drives USB IrDA adapters and offers them to the frame layer as a child device. Attach finds the
// bulk endpoints, loads firmware if a loader is set, reads the class descriptor and attaches the
// child. Open starts one read; its completion stores a length and wakes sleepers and pollers, and
// the reader copies the frame out and starts the next read, so one frame is held at a time. Frames
// and parameter headers go out through one shared transfer. Detach marks the unit dying, cancels
// the transfers, wakes waiters and drains users before it destroys the locks.
constexpr usb_devno uirda_devs[] = {{0x09c4, 0x0011}, {0x08e9, 0x0100}, {0x050f, 0x0180}};
constexpr usb_devno stuirda_devs[] = {{0x066f, 0x4116}, {0x066f, 0x4210}, {0x066f, 0x4220}};

constexpr uint8_t UICLASS_IRDA = 0xfe, UISUBCLASS_IRDA = 2, UIPROTO_IRDA = 0;
constexpr uint8_t UDESC_IRDA = 0x21;
// The write size leaves room for the largest frame, the longer of the two headers and one pad
// byte: 2048 + 3 + 1 = 2052.
constexpr size_t UIRDA_FRAME = 2048, UIRDA_WRITE = 2052;
constexpr uint32_t UIRDA_WRITE_TIMEOUT = 200; // ms
constexpr uint8_t UIRDA_HEADER_SIZE = 1, STUIRDA_HEADER_SIZE = 3;

struct usb_irda_descriptor {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bcdSpecRevision[2];
    uint8_t bmDataSize;
    uint8_t bmWindowSize;
    uint8_t bmMinTurnaroundTime;
    uint8_t wBaudRate[2];
    uint8_t bmAdditionalBOFs;
    uint8_t bIrdaRateSniff;
    uint8_t bMaxUnicastList;
};
static_assert(sizeof(usb_irda_descriptor) == 12);

// The mask is the rate's bit in the descriptor's wBaudRate; the header value fills the low four
// bits of a parameter header.
struct uirda_speed {
    uint32_t speed;
    uint16_t mask;
    uint8_t header;
};
constexpr uirda_speed uirda_speeds[] = {
    {4000000, 0x100, 9}, {1152000, 0x80, 8}, {576000, 0x40, 7}, {115200, 0x20, 6}, {57600, 0x10, 5},
    {38400, 0x08, 4},    {19200, 0x04, 3},   {9600, 0x02, 2},   {2400, 0x01, 1},
};

// These header values sit in the high four bits, so one can be ORed with a speed's value into a
// single byte. Rows must stay in rising order of count, because the choice takes the first one
// that is large enough.
struct uirda_ebof {
    uint32_t count;
    uint8_t mask;
    uint8_t header;
};
constexpr uirda_ebof uirda_ebofs[] = {
    {0, 0x80, 0x80}, {1, 0x40, 0x70},  {2, 0x20, 0x60},  {3, 0x10, 0x50},
    {6, 0x08, 0x40}, {12, 0x04, 0x30}, {24, 0x02, 0x20}, {48, 0x01, 0x10},
};
// The extra-BOF counts offered to the choice: only 48, whatever the device says it takes.
constexpr uint8_t UIRDA_EBOF_CHOICES = 0x01;

} // namespace

// State of one adapter, used by both drivers. The fields from sc_loadfw on, and sc_hdszi, are what
// tells a SigmaTel chip from a plain adapter.
struct uirda_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;

    mutex sc_rd_buf_lk;
    int sc_rd_addr;
    usbd_pipe* sc_rd_pipe;
    usbd_xfer* sc_rd_xfer;
    uint8_t* sc_rd_buf;
    selinfo sc_rd_sel;
    uint32_t sc_rd_count; // header included; 0 for nothing to read
    // Set by the completion and acted on by the next uirda_start_read, since clearing a stall
    // sleeps and a completion must not.
    bool sc_rd_err;

    mutex sc_wr_buf_lk;
    int sc_wr_addr;
    usbd_pipe* sc_wr_pipe;
    usbd_xfer* sc_wr_xfer;
    uint8_t* sc_wr_buf;
    int sc_wr_hdr; // the last header sent, -1 after open

    device* sc_child;
    irframe_params sc_params;
    usb_irda_descriptor sc_irdadesc;

    // Reads and writes in progress. Each raises it on entry and lowers it through leave, so on
    // their own they cannot bring it below 0.
    int sc_refcnt;
    bool sc_dying;
    // Left at 0 by the plain driver, which begin_attach turns into 1; the SigmaTel attach sets 3
    // beforehand.
    uint8_t sc_hdszi; // the header in front of received frames
    int (*sc_loadfw)(uirda_softc* sc);
    const irframe_methods* sc_irm;
};

namespace {

// Goes byte by byte, so the descriptor field needs no alignment and the host's byte order does not
// matter: 3e 01 gives 0x013e.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Ends a use begun with sc_refcnt++. A count below zero means that a detach is draining and this
// was the last user, so the detach is woken. The caller must have dropped its buffer lock first,
// as the detach destroys the locks once it goes on.
void leave(uirda_softc* sc)
{
    const int s = splsoftserial();
    if (--sc->sc_refcnt < 0)
        usb_detach_wakeupold(sc->sc_dev);
    splx(s);
}

// Asks interface 0 for a class descriptor. The type goes into the high byte of wValue and the
// index into the low one: type 0x21 with index 0 gives 0x2100.
usbd_status usbd_get_class_desc(usbd_device* dev, int type, int index, int length, void* buffer)
{
    const usb_device_request r = {.bmRequestType = UT_READ_CLASS_INTERFACE,
                                  .bRequest = UR_GET_DESCRIPTOR,
                                  .wValue = uint16_t(type << 8 | index),
                                  .wIndex = 0,
                                  .wLength = uint16_t(length)};
    return usbd_do_request(dev, &r, buffer);
}

void uirda_rd_cb(usbd_xfer* xfer, void* priv, usbd_status status);

// Starts the single read transfer. It must be called from a context that may sleep, with
// sc_rd_count at 0 and the buffer's last frame already copied out, because the transfer writes
// over the same buffer.
void uirda_start_read(uirda_softc* sc)
{
    if (sc->sc_dying)
        return;
    if (sc->sc_rd_err) {
        sc->sc_rd_err = false;
        (void)usbd_clear_endpoint_stall(sc->sc_rd_pipe);
        // The request sleeps: a detach may have given the pipes and their transfers back meanwhile.
        if (sc->sc_dying)
            return;
    }
    // The length cannot pass the buffer: maxsize is held to 2048 and the buffer was made for the
    // header plus 2048. Short transfers are normal, since a frame usually ends before maxsize.
    usbd_setup_xfer(sc->sc_rd_xfer, sc, sc->sc_rd_buf, uint32_t(sc->sc_hdszi + sc->sc_params.maxsize),
                    USBD_SHORT_XFER_OK, USBD_NO_TIMEOUT, uirda_rd_cb);
    (void)usbd_transfer(sc->sc_rd_xfer);
}

// Publishes the result of a read and does not restart it: that is left to the reader. After a
// failure the count equals the header size, so a sleeping reader wakes, finds a frame of length 0
// and calls uirda_start_read, which clears the stall. A cancelled transfer changes nothing, as its
// pipe is being closed.
void uirda_rd_cb(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<uirda_softc*>(priv);
    if (status == USBD_CANCELLED)
        return;
    uint32_t size = 0;
    if (status == USBD_NORMAL_COMPLETION) {
        usbd_get_xfer_status(xfer, nullptr, nullptr, &size, nullptr);
    } else {
        sc->sc_rd_err = true;
        size = sc->sc_hdszi; // an empty frame, which readers skip
    }
    // A transfer shorter than the header carries no frame, not a negative one.
    sc->sc_rd_count = size < sc->sc_hdszi ? sc->sc_hdszi : size;
    // Two kinds of waiter are told: readers asleep on the count's address, and those recorded
    // through poll or kqueue.
    wakeup(&sc->sc_rd_count);
    selnotify(&sc->sc_rd_sel, 0, 0);
}

// The frame device's operations

void release(uirda_softc* sc)
{
    // Reached from close, from a failed open and from detach, so some of the four pointers may
    // have nothing behind them.
    usbd_close_pipes_with_xfers({{&sc->sc_rd_pipe, &sc->sc_rd_xfer}, {&sc->sc_wr_pipe, &sc->sc_wr_xfer}});
}

// Opens both pipes and then makes a transfer on each, as a transfer needs its pipe. Each failure
// sets its own pointer to null, so that the release in uirda_open does not act on something that
// was never made.
int open_transfers(uirda_softc* sc)
{
    if (usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_rd_addr), 0, &sc->sc_rd_pipe)) {
        sc->sc_rd_pipe = nullptr;
        return EIO;
    }
    if (usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_wr_addr), 0, &sc->sc_wr_pipe)) {
        sc->sc_wr_pipe = nullptr;
        return EIO;
    }
    // Sized for the largest frame at once, so a later change of maxsize needs no new transfer.
    if (int error = usbd_create_xfer(sc->sc_rd_pipe, sc->sc_hdszi + UIRDA_FRAME, 0, 0, &sc->sc_rd_xfer)) {
        sc->sc_rd_xfer = nullptr;
        return error;
    }
    sc->sc_rd_buf = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_rd_xfer));
    // XFER_FORCE_SHORT ends a write with a short packet even when its length is a whole number of
    // packets; the adapter can then see where the frame ends.
    if (int error = usbd_create_xfer(sc->sc_wr_pipe, UIRDA_WRITE, XFER_FORCE_SHORT, 0, &sc->sc_wr_xfer)) {
        sc->sc_wr_xfer = nullptr;
        return error;
    }
    sc->sc_wr_buf = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_wr_xfer));
    return 0;
}

int uirda_open(void* h, int, int, lwp*)
{
    auto* sc = static_cast<uirda_softc*>(h);
    if (int error = open_transfers(sc)) {
        release(sc);
        return error;
    }
    // Speed 0 is in no row of the speed table, so the first request for a real speed always goes
    // on to the table lookup.
    sc->sc_params = {.speed = 0, .ebofs = 0, .maxsize = UIRDA_FRAME};
    sc->sc_wr_hdr = -1;
    // The count and the error flag are reset before the read starts, because its completion may
    // write both at once.
    sc->sc_rd_count = 0;
    sc->sc_rd_err = false;
    uirda_start_read(sc);
    return 0;
}

int uirda_close(void* h, int, int, lwp*)
{
    release(static_cast<uirda_softc*>(h));
    return 0;
}

// Returns one whole frame per call, sleeping until there is one. Results that hold only a header
// are consumed and the loop waits again.
int uirda_read(void* h, uio* io, int)
{
    auto* sc = static_cast<uirda_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    sc->sc_refcnt++;
    int error = 0;
    for (;;) {
        // The raised level keeps the completion from running between the test of the count and the
        // sleep, which would lose its wake-up.
        const int s = splsoftserial();
        while (sc->sc_rd_count == 0 && error == 0) {
            // Tested before each sleep too: the detach's wake-up may have come while the read was restarted.
            error = sc->sc_dying ? EIO : tsleep(&sc->sc_rd_count, SLEEP_CATCH, "uirdrd", 0);
            // A detach wakes the same address without setting a count, so the flag is looked at
            // again after the sleep and replaces whatever the sleep returned.
            if (sc->sc_dying)
                error = EIO;
        }
        splx(s);
        if (error)
            break;
        mutex_guard held(sc->sc_rd_buf_lk);
        // On a SigmaTel chip 67 received bytes are 3 of header and 64 of frame; on a plain adapter
        // they are 1 and 66.
        const uint32_t length = sc->sc_rd_count - sc->sc_hdszi;
        // A frame larger than the caller's buffer is not cut: the call fails with EINVAL and the
        // frame is dropped, since the code below clears the count in either case.
        if (length > io->resid)
            error = EINVAL;
        else if (length > 0)
            error = uiomove(sc->sc_rd_buf + sc->sc_hdszi, length, io);
        // The count must be cleared before the restart; done afterwards, it could wipe out the
        // length of a frame that had just arrived. The restart also follows a failed copy, or
        // reception would stop there.
        sc->sc_rd_count = 0;
        uirda_start_read(sc);
        if (error || length > 0)
            break;
        // Only a header: no frame for the reader.
    }
    leave(sc);
    return error;
}

// Sends one frame behind its header: the byte 0 (no change of speed or BOFs), or on the SigmaTel chips
// 00 p 07, where p says that a frame of whole 128-byte blocks, but not of 512, has a byte more.
int write_frame(void* h, uio* io, bool sigmatel)
{
    auto* sc = static_cast<uirda_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    // Keeps header, frame and pad within the write buffer, as maxsize is at most 2048.
    if (io->resid > sc->sc_params.maxsize)
        return EINVAL;
    sc->sc_refcnt++;
    int error;
    {
        // The lock covers filling the buffer as well as sending it, since uirda_set_params uses
        // both. This block ends before leave, so the lock is free by the time a waiting detach may
        // destroy it.
        mutex_guard held(sc->sc_wr_buf_lk);
        // Saved first because uiomove lowers resid as it copies.
        const size_t length = io->resid;
        // A frame of 128 bytes gets the extra byte and goes out as 3 + 128 + 1 = 132; 640 bytes
        // get it too. Frames of 100, 512 or 1024 bytes do not, nor does an empty one.
        const uint8_t pad = sigmatel && length && length % 128 == 0 && length % 512 != 0 ? 1 : 0;
        size_t header = UIRDA_HEADER_SIZE;
        sc->sc_wr_buf[0] = 0;
        if (sigmatel) {
            sc->sc_wr_buf[1] = pad;
            sc->sc_wr_buf[2] = 0x07;
            header = STUIRDA_HEADER_SIZE;
        }
        if ((error = uiomove(sc->sc_wr_buf + header, length, io)) == 0) {
            if (pad)
                sc->sc_wr_buf[header + length] = 0;
            uint32_t n = uint32_t(header + length + pad);
            error = usbd_transfer_errno(usbd_bulk_transfer(sc->sc_wr_xfer, sc->sc_wr_pipe, XFER_FORCE_SHORT,
                                                           UIRDA_WRITE_TIMEOUT, sc->sc_wr_buf, &n));
        }
    }
    leave(sc);
    return error;
}

int uirda_write(void* h, uio* io, int) { return write_frame(h, io, false); }
int stuirda_write(void* h, uio* io, int) { return write_frame(h, io, true); }

// Writing is reported as ready at all times; a write then waits for the lock and the transfer
// itself.
int uirda_poll(void* h, int events, lwp* l)
{
    auto* sc = static_cast<uirda_softc*>(h);
    if (sc->sc_dying)
        return POLLHUP;
    int ready = events & POLLOUT;
    // Test and selrecord happen at one raised level, so that a completion cannot slip between them
    // and leave the poller unrecorded.
    const int s = splsoftserial();
    if (events & (POLLIN | POLLRDNORM)) {
        if (sc->sc_rd_count != 0)
            ready |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(l, &sc->sc_rd_sel);
    }
    splx(s);
    return ready;
}

void filt_uirdardetach(struct knote* kn)
{
    auto* sc = static_cast<uirda_softc*>(kn->hook);
    const int s = splsoftserial();
    (void)selremove_knote(&sc->sc_rd_sel, kn);
    splx(s);
}

// Ready under the same condition as uirda_poll: a nonzero count.
int filt_uirdaread(struct knote* kn, long)
{
    auto* sc = static_cast<uirda_softc*>(kn->hook);
    kn->kev.data = sc->sc_rd_count;
    return kn->kev.data > 0;
}

constexpr filterops uirdaread_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_uirdardetach, .event = filt_uirdaread};

int uirda_kqfilter(void* h, struct knote* kn)
{
    auto* sc = static_cast<uirda_softc*>(h);
    switch (kn->kev.filter) {
    case EVFILT_READ:
        kn->ops = &uirdaread_filtops;
        kn->hook = sc;
        {
            // The completion walks this list through selnotify, so the list is changed at the
            // raised level, here and in filt_uirdardetach.
            const int s = splsoftserial();
            selrecord_knote(&sc->sc_rd_sel, kn);
            splx(s);
        }
        return 0;
    case EVFILT_WRITE:
        // Writes are always ready, as in uirda_poll, so nothing has to be recorded for them.
        kn->ops = &seltrue_filtops;
        return 0;
    default:
        return EINVAL;
    }
}

// Takes the smallest offered count that covers the request, or else falls back to an offered row.
// With 48 as the sole choice, a request for 0 or 10 is met by the first loop and one for 60 by the
// second, and all give 0x10. A result of 0 would mean that nothing is offered.
uint8_t ebof_header(uint32_t wanted)
{
    for (const uirda_ebof& e : uirda_ebofs)
        if ((UIRDA_EBOF_CHOICES & e.mask) && e.count >= wanted)
            return e.header;
    for (const uirda_ebof& e : uirda_ebofs)
        if (UIRDA_EBOF_CHOICES & e.mask)
            return e.header;
    return 0;
}

// Checks the request against the descriptor's rates, sends a one-byte header when speed or BOFs
// change, and then stores the parameters. A refused request leaves the stored ones as they were.
int uirda_set_params(void* h, irframe_params* p)
{
    auto* sc = static_cast<uirda_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    // Zero stands for "BOFs unchanged", which no row of the table uses as its header.
    const uint8_t ebof = p->ebofs != sc->sc_params.ebofs ? ebof_header(p->ebofs) : 0;
    // Nothing here concerns the adapter: only maxsize can differ, and it takes effect with the
    // next read started or frame written.
    if (ebof == 0 && p->speed == sc->sc_params.speed) {
        if (p->maxsize > UIRDA_FRAME)
            return EINVAL;
        sc->sc_params = *p;
        return 0;
    }
    const uint16_t rates = le16(sc->sc_irdadesc.wBaudRate);
    const uirda_speed* row = nullptr;
    // A speed has to be in the table and also have its bit set by the device: 115200 needs 0x20 in
    // wBaudRate.
    for (const uirda_speed& s : uirda_speeds)
        if (s.speed == p->speed && (rates & s.mask))
            row = &s;
    if (row == nullptr || p->maxsize > UIRDA_FRAME)
        return EINVAL;
    // A change to 115200 together with new BOFs gives 0x10 | 6 = 0x16; with the BOFs unchanged it
    // gives 0x06.
    const uint8_t header = uint8_t(ebof | row->header);
    if (header != 0 && header != sc->sc_wr_hdr) {
        sc->sc_wr_hdr = header;
        // The header is built in the buffer that write_frame uses, so it must wait for a frame
        // being sent.
        mutex_guard held(sc->sc_wr_buf_lk);
        sc->sc_wr_buf[0] = header;
        // One byte only: the header travels without a frame behind it.
        uint32_t n = 1;
        if (usbd_status err = usbd_bulk_transfer(sc->sc_wr_xfer, sc->sc_wr_pipe, XFER_FORCE_SHORT,
                                                 UIRDA_WRITE_TIMEOUT, sc->sc_wr_buf, &n)) {
            aprint_error_dev(sc->sc_dev, "set failed, err=%d\n", int(err));
            (void)usbd_clear_endpoint_stall(sc->sc_wr_pipe);
        }
    }
    sc->sc_params = *p;
    return 0;
}

// Hands out the descriptor's rate bits as they are, cut to 0x1ff, which is the nine masks of the
// speed table put together.
int uirda_get_speeds(void* h, int* speeds)
{
    auto* sc = static_cast<uirda_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    *speeds = le16(sc->sc_irdadesc.wBaudRate) & 0x1ff;
    return 0;
}

int uirda_get_turnarounds(void* h, int* turnarounds)
{
    auto* sc = static_cast<uirda_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    *turnarounds = sc->sc_irdadesc.bmMinTurnaroundTime;
    return 0;
}

constexpr irframe_methods uirda_methods = {
    .im_open = uirda_open,
    .im_close = uirda_close,
    .im_read = uirda_read,
    .im_write = uirda_write,
    .im_poll = uirda_poll,
    .im_kqfilter = uirda_kqfilter,
    .im_set_params = uirda_set_params,
    .im_get_speeds = uirda_get_speeds,
    .im_get_turnarounds = uirda_get_turnarounds,
};

// A copy of the plain table made at compile time. Only the write differs; reading adapts itself
// through sc_hdszi.
constexpr irframe_methods stuirda_methods = [] {
    irframe_methods m = uirda_methods;
    m.im_write = stuirda_write;
    return m;
}();

// Attachment

int uirda_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    // Listed devices match by their ids, whatever class their interface reports. All others need
    // the full class, subclass and protocol triple.
    if (usb_lookup(uirda_devs, uint16_t(uiaa->uiaa_vendor), uint16_t(uiaa->uiaa_product)))
        return UMATCH_VENDOR_PRODUCT;
    return uiaa->uiaa_class == UICLASS_IRDA && uiaa->uiaa_subclass == UISUBCLASS_IRDA &&
                   uiaa->uiaa_proto == UIPROTO_IRDA
               ? UMATCH_IFACECLASS_IFACESUBCLASS_IFACEPROTO
               : UMATCH_NONE;
}

// The class descriptor: asked for as a class descriptor, then as a standard one, then looked for in the
// configuration.
bool read_irda_descriptor(uirda_softc* sc)
{
    usbd_status err =
        usbd_get_class_desc(sc->sc_udev, UDESC_IRDA, 0, sizeof sc->sc_irdadesc, &sc->sc_irdadesc);
    if (err == USBD_NORMAL_COMPLETION)
        return true;
    aprint_error_dev(sc->sc_dev, "error %d reading class desc\n", int(err));
    err = usbd_get_desc(sc->sc_udev, UDESC_IRDA, 0, sizeof sc->sc_irdadesc, &sc->sc_irdadesc);
    if (err == USBD_NORMAL_COMPLETION)
        return true;
    aprint_error_dev(sc->sc_dev, "error %d reading desc\n", int(err));
    usb_desc_iter iter;
    usb_desc_iter_init(sc->sc_udev, &iter);
    while (const usb_descriptor* d = usb_desc_iter_next(&iter)) {
        // The length test keeps the copy inside the descriptor found; a shorter one is passed over
        // and the search goes on.
        if (d->bDescriptorType == UDESC_IRDA && d->bLength >= sizeof sc->sc_irdadesc) {
            memcpy(&sc->sc_irdadesc, d, sizeof sc->sc_irdadesc);
            return true;
        }
    }
    aprint_error_dev(sc->sc_dev, "Cannot get IrDA descriptor\n");
    return false;
}

// What follows the endpoints: the firmware when the chip needs it, the class descriptor, the frame device.
void finish_attach(uirda_softc* sc)
{
    // Each early return leaves the unit attached without a child. Detach copes with that, since
    // sc_child is null and begin_attach has already made the locks.
    if (sc->sc_loadfw && sc->sc_loadfw(sc) != 0)
        return;
    if (!read_irda_descriptor(sc))
        return;
    // The revision is stored low byte first, so the bytes 00 01 print as 1.00.
    aprint_normal_dev(sc->sc_dev, "USB-IrDA protocol version %x.%02x\n", sc->sc_irdadesc.bcdSpecRevision[1],
                      sc->sc_irdadesc.bcdSpecRevision[0]);
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
    // The softc is the handle that each method receives back as its first argument. A null sc_irm
    // selects the plain table.
    ir_attach_args ia = {
        .ia_type = IR_TYPE_IRFRAME, .ia_methods = sc->sc_irm ? sc->sc_irm : &uirda_methods, .ia_handle = sc};
    sc->sc_child = config_found(sc->sc_dev, &ia, ir_print, {.iattr = "irbus"});
}

// The start of the attach: the device line, the locks and the endpoints. False when an endpoint is missing.
bool begin_attach(device_t self, void* aux)
{
    auto* sc = device_private<uirda_softc>(self);
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    usbd_attach_banner(self, uiaa->uiaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uiaa->uiaa_device;
    sc->sc_iface = uiaa->uiaa_iface;
    // Made before the endpoint checks that can fail, because uirda_detach destroys the locks and
    // the selinfo in every case.
    mutex_init(&sc->sc_rd_buf_lk, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&sc->sc_wr_buf_lk, MUTEX_DEFAULT, IPL_NONE);
    selinit(&sc->sc_rd_sel);
    if (sc->sc_hdszi == 0)
        sc->sc_hdszi = UIRDA_HEADER_SIZE;
    // An address of -1 marks an endpoint not found; both directions are needed, so either one
    // missing ends the attach.
    sc->sc_rd_addr = sc->sc_wr_addr = -1;
    usb_endpoint_pair eps;
    if (int bad; !usbd_find_endpoints(sc->sc_iface, UE_BULK, &eps, &bad)) {
        aprint_error_dev(self, "couldn't get ep %d\n", bad);
        return false;
    }
    if (eps.in)
        sc->sc_rd_addr = eps.in->bEndpointAddress;
    if (eps.out)
        sc->sc_wr_addr = eps.out->bEndpointAddress;
    if (sc->sc_rd_addr == -1 || sc->sc_wr_addr == -1) {
        aprint_error_dev(self, "missing endpoint\n");
        return false;
    }
    return true;
}

void uirda_attach(device_t, device_t self, void* aux)
{
    if (begin_attach(self, aux))
        finish_attach(device_private<uirda_softc>(self));
}

int uirda_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    // Just the flag: operations that begin later are turned away, while the waking and draining
    // are left to uirda_detach.
    device_private<uirda_softc>(self)->sc_dying = true;
    return 0;
}

// The order matters. The flag comes first so that no read is started again, then the transfers are
// cancelled and the waiters woken. The drain must end before the locks are destroyed, as a reader
// or writer may still hold one.
int uirda_detach(device_t self, int flags)
{
    auto* sc = device_private<uirda_softc>(self);
    sc->sc_dying = true;
    release(sc);
    wakeup(&sc->sc_rd_count);
    // Pollers too: the cancelled read tells nobody, and nothing else would wake them once the unit has gone.
    selnotify(&sc->sc_rd_sel, 0, 0);
    usb_detach_drain(self, &sc->sc_refcnt);
    int error = 0;
    if (sc->sc_child)
        error = config_detach(sc->sc_child, flags);
    usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    mutex_destroy(&sc->sc_rd_buf_lk);
    mutex_destroy(&sc->sc_wr_buf_lk);
    seldestroy(&sc->sc_rd_sel);
    return error;
}

// Forgets a child that has gone, so that uirda_detach does not detach it a second time.
void uirda_childdet(device_t self, device_t child)
{
    auto* sc = device_private<uirda_softc>(self);
    if (sc->sc_child == child)
        sc->sc_child = nullptr;
}

// The SigmaTel chips' firmware

constexpr char STUIRDA_MARKER[] = "STMP";
constexpr off_t STUIRDA_MARKER_FROM = 17;
// A full chunk is one byte short of the buffer. Being odd, 1023 is never a whole number of bulk
// packets, whose sizes are powers of two.
constexpr size_t STUIRDA_CHUNK = 1023, STUIRDA_XFER = 1024;
constexpr uint8_t STUIRDA_DOWNLOAD_MODE = 0x02;
constexpr uint32_t STUIRDA_CHUNK_TIMEOUT = 5000; // ms

// Where the payload starts: after "STMP", which follows the first 0x1a from offset 17 on; 0 for none.
size_t payload_start(const uint8_t* image, size_t size)
{
    // With 0x1a at offset 17 the marker fills 18 to 21 and the payload starts at 22. Only the
    // first 0x1a counts: if no marker follows it, the search ends with 0. The bound keeps the
    // comparison inside the image, and an image under 22 bytes is never looked at.
    for (size_t i = STUIRDA_MARKER_FROM; i + 5 <= size; i++)
        if (image[i] == 0x1a)
            return memcmp(image + i + 1, STUIRDA_MARKER, 4) == 0 ? i + 5 : 0;
    return 0;
}

// Switches the chip to download mode with a vendor request, waits 100 ms, and sends the payload
// over a pipe and transfer of its own. That works because no frame device is attached yet, so the
// write endpoint is not in use.
int send_payload(uirda_softc* sc, const uint8_t* payload, size_t length)
{
    const char* name = device_xname(sc->sc_dev);
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = STUIRDA_DOWNLOAD_MODE,
                                  .wValue = 0,
                                  .wIndex = 0,
                                  .wLength = 0};
    if (usbd_status err = usbd_do_request(sc->sc_udev, &r, nullptr)) {
        printf("%s: Cannot switch to f/w d/l mode, error %d\n", name, int(err));
        return EIO;
    }
    (void)kpause("stuirda", false, max(1u, mstohz(100)), nullptr);
    usbd_pipe* pipe;
    if (usbd_status err = usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_wr_addr), 0, &pipe)) {
        printf("%s: Cannot open pipe, rc=%d\n", name, int(err));
        return EIO;
    }
    usbd_xfer* xfer;
    int error = usbd_create_xfer(pipe, STUIRDA_XFER, XFER_FORCE_SHORT, 0, &xfer);
    if (error) {
        printf("%s: Cannot alloc xfer\n", name);
        usbd_close_pipe(pipe);
        return error;
    }
    auto* buffer = static_cast<uint8_t*>(usbd_get_buffer(xfer));
    // A payload of 2500 bytes goes out as 1023, 1023 and 454. Progress follows n, which the
    // transfer updates to the count really sent.
    for (size_t done = 0; done < length;) {
        uint32_t n = uint32_t(min(length - done, STUIRDA_CHUNK));
        memcpy(buffer, payload + done, n);
        const usbd_status err =
            usbd_bulk_transfer(xfer, pipe, XFER_FORCE_SHORT, STUIRDA_CHUNK_TIMEOUT, buffer, &n);
        if (err) {
            printf("%s: write: rc=%d, %zu bytes written\n", name, int(err), done);
            error = EIO;
            break;
        }
        done += n;
        printf("%s: write: rc=%d, %zu left\n", name, int(err), length - done);
        if (done == length)
            printf("%s: written %zu\n", name, done);
    }
    if (!error)
        (void)kpause("stuirda", false, max(1u, mstohz(100)), nullptr);
    // Success and failure both end here; the transfer is destroyed before the pipe it was made on.
    usbd_destroy_xfer(xfer);
    usbd_close_pipe(pipe);
    return error;
}

// Picks the image by the device's release number, reads it whole into memory and sends the part
// after the marker. Any error returned makes finish_attach stop before the child is attached.
int stuirda_fwload(uirda_softc* sc)
{
    const char* name = device_xname(sc->sc_dev);
    printf("%s: needing to download firmware\n", name);
    usb_device_descriptor dd;
    if (usbd_status err = usbd_get_device_desc(sc->sc_udev, &dd)) {
        printf("%s: can't get device descriptor, status %d\n", name, int(err));
        return EIO;
    }
    usb_irda_descriptor irda;
    if (usbd_status err = usbd_get_class_desc(sc->sc_udev, UDESC_IRDA, 0, sizeof irda, &irda))
        aprint_error_dev(sc->sc_dev, "error %d reading class desc\n", int(err));
    const uint16_t release = uint16_t(dd.bcdDevice);
    char image[16];
    // Release 0x0102 gives "42100102.sb". The name takes 11 characters and its terminator, which
    // fits the 16 bytes.
    snprintf(image, sizeof image, "4210%02x%02x.sb", release >> 8, release & 0xff);
    printf("%s: Attempting to load firmware %s\n", name, image);
    firmware_handle* fw;
    if (int error = firmware_open("stuirda", image, &fw)) {
        printf("%s: Cannot load firmware\n", name);
        return error;
    }
    const size_t size = size_t(firmware_get_size(fw));
    printf("%s: Firmware size %lld\n", name, (long long)size);
    auto* bytes = static_cast<uint8_t*>(firmware_malloc(size));
    int error = bytes ? firmware_read(fw, 0, bytes, size) : ENOMEM;
    if (error) {
        printf("%s: Cannot read firmware\n", name);
    } else if (const size_t start = payload_start(bytes, size); start == 0) {
        // An image without its payload would leave a dead adapter attached: the attach stops.
        printf("%s: Bad firmware\n", name);
        error = EINVAL;
    } else {
        error = send_payload(sc, bytes + start, size - start);
    }
    // All paths after the open meet here, so the handle is closed once; the buffer is null only
    // when its allocation failed.
    if (bytes)
        firmware_free(bytes, size);
    (void)firmware_close(fw);
    return error;
}

int stuirda_match(device_t, cfdata*, void* aux)
{
    const auto* uiaa = static_cast<usb_interface_attach_args*>(aux);
    return usb_lookup_match(stuirda_devs, uiaa->uiaa_vendor, uiaa->uiaa_product);
}

// The firmware is read from the root file system, so the rest waits until it is mounted.
void stuirda_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uirda_softc>(self);
    // These three are set before begin_attach, which would otherwise put the plain header size
    // into sc_hdszi.
    sc->sc_loadfw = stuirda_fwload;
    sc->sc_irm = &stuirda_methods;
    sc->sc_hdszi = STUIRDA_HEADER_SIZE;
    if (begin_attach(self, aux))
        config_mountroot(self, [](device_t dev) { finish_attach(device_private<uirda_softc>(dev)); });
}

} // namespace

cfattach uirda_ca = {
    .name = "uirda",
    .private_size = sizeof(uirda_softc),
    .match = uirda_match,
    .attach = uirda_attach,
    .detach = uirda_detach,
    .activate = uirda_activate,
    .child_detached = uirda_childdet,
};

// Shares the softc, detach, activate and child handling with uirda; only match and attach are its
// own.
cfattach stuirda_ca = {
    .name = "stuirda",
    .private_size = sizeof(uirda_softc),
    .match = stuirda_match,
    .attach = stuirda_attach,
    .detach = uirda_detach,
    .activate = uirda_activate,
    .child_detached = uirda_childdet, // or a frame device detached on its own would be detached again
};
