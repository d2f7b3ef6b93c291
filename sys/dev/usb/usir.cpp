// The core both raw-SIR IrDA bridges share: the turnaround thread, the reader and writer, and detach.
#include "dev/usb/usir.h"

#include "abi/errno.h"
#include "abi/poll.h"
#include "arch/mips/intr.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/fd/event.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/sched/kthread.h"
#include "kern/sched/priority.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

namespace {

// Turns the byte stream of an infrared line into frames and back, over one read and one write
// transfer. A thread started by usir_open() arms reads; their callback feeds the deframer, which
// leaves a frame in sc_ur_buf until usir_read() takes it. sc_direction says how the line is used:
// usir_write() waits while it is UDIR_INPUT, marks it UDIR_OUTPUT to send, and it returns to
// UDIR_IDLE when the line is free. Reader, writer and thread work at splsoftserial and sleep on
// the addresses of softc fields. sc_refcnt counts them, so that detach can wait until they have
// left.
constexpr size_t USIR_FRAME = 2048;          // the deframer's buffer, and the largest frame
constexpr uint32_t USIR_WRITE_TIMEOUT = 200; // ms
// Counted in the thread's ticks of hz / 10, so about 0.2 s without data before the line counts as
// quiet.
constexpr int USIR_QUIET_TICKS = 2;

// The status register, on the chip that has one.
constexpr uint8_t UR_WRITE_REGISTER = 0x03, UR_READ_REGISTER = 0x01;
constexpr uint16_t REG_STATUS = 5;
constexpr uint8_t STATUS_TRANSMITTING = 0x10, STATUS_FIFO_ERROR = 0x20, STATUS_FIFO_RESET = 0x08;

// Drops one reference. Each is paired with an increment, so the count falls below zero only when
// usir_detach() is draining it, and then the last one out wakes the detach.
void leave(usir_softc* sc)
{
    if (--sc->sc_refcnt < 0)
        usb_detach_wakeupold(sc->sc_dev);
}

// Unlike a register write, which carries its value in the request, this has a data stage of one
// byte into `value`.
usbd_status read_register(usir_softc* sc, uint16_t reg, uint8_t* value)
{
    const usb_device_request r = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                  .bRequest = UR_READ_REGISTER,
                                  .wValue = 0,
                                  .wIndex = reg,
                                  .wLength = 1};
    return usbd_do_request(sc->sc_udev, &r, value);
}

// Runs the deframer over the bytes received and not looked at yet. True when a good frame now waits.
bool deframe_rd_ur(usir_softc* sc)
{
    // Picks up where the last call stopped, as one read may hold several frames. The deframer
    // writes into sc_ur_buf, so this must not run while a frame still waits there.
    while (sc->sc_rd_index < sc->sc_rd_count) {
        const uint8_t* data = sc->sc_rd_buf + sc->sc_rd_index;
        int left = sc->sc_rd_count - sc->sc_rd_index;
        const deframe_result result = deframe_process(&sc->sc_framestate, &data, &left);
        // A negative rest ends the run, and the bytes still in the buffer are dropped below.
        if (left < 0)
            break;
        // With sc_rd_count 11 and 4 bytes left over after a frame, the index becomes 7 and the
        // next call starts there.
        sc->sc_rd_index = sc->sc_rd_count - left;
        if (result == FR_FRAMEOK) {
            // A nonzero length is the sign that sc_ur_buf is taken; it holds off further reads
            // until usir_read() clears it.
            sc->sc_ur_framelen = sc->sc_framestate.bufindex;
            wakeup(&sc->sc_ur_framelen);
            selnotify(&sc->sc_rd_sel, 0, 0);
            return true;
        }
        // Frames with a bad check sequence, too short or too long are dropped.
    }
    // Both at zero mean that nothing is left to look at and the buffer may take a new transfer.
    sc->sc_rd_index = sc->sc_rd_count = 0;
    return false;
}

void usir_rd_cb(usbd_xfer* xfer, void* priv, usbd_status status);

void usir_start_read(usir_softc* sc)
{
    if (sc->sc_dying)
        return;
    // The order matters: the deframer runs only if no frame waits. Leftover bytes are used up
    // before the line is read again.
    if (sc->sc_ur_framelen != 0 || deframe_rd_ur(sc)) {
        sc->sc_direction = UDIR_IDLE;
        return;
    }
    // Set before the stall is cleared, because that request sleeps and a writer could otherwise
    // start a second read on the same transfer.
    sc->sc_rd_readinprogress = true;
    sc->sc_direction = UDIR_INPUT;
    if (sc->sc_rd_err) {
        sc->sc_rd_err = false;
        (void)usbd_clear_endpoint_stall(sc->sc_rd_pipe);
        // The request sleeps: a detach may have given the pipes and their transfers back meanwhile.
        if (sc->sc_dying) {
            sc->sc_rd_readinprogress = false;
            return;
        }
    }
    usbd_setup_xfer(sc->sc_rd_xfer, sc, sc->sc_rd_buf, uint32_t(sc->sc_chip->read_size(sc)),
                    USBD_SHORT_XFER_OK, USBD_NO_TIMEOUT, usir_rd_cb);
    // A transfer that was not queued gets no callback, so the flag is taken back here.
    if (usbd_transfer(sc->sc_rd_xfer) != USBD_IN_PROGRESS)
        sc->sc_rd_readinprogress = false;
}

void usir_rd_cb(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<usir_softc*>(priv);
    sc->sc_rd_readinprogress = false;
    // The transfer is being ended by a close or detach: the state is left alone and nobody is
    // woken to read on.
    if (status == USBD_CANCELLED || sc->sc_closing)
        return;
    uint32_t size = 0;
    if (status == USBD_NORMAL_COMPLETION) {
        usbd_get_xfer_status(xfer, nullptr, nullptr, &size, nullptr);
    } else {
        // The stall is cleared by the next usir_start_read(), in a context that may sleep, and not
        // in this callback.
        sc->sc_rd_err = true;
        if (sc->sc_direction == UDIR_INPUT || sc->sc_direction == UDIR_IDLE)
            sc->sc_direction = UDIR_OUTPUT_ERROR;
    }
    sc->sc_rd_index = 0;
    if (sc->sc_chip->counted_packets && size > 0) {
        // Only as many bytes as the count says are the line's, and never more than came.
        const uint32_t counted = min<uint32_t>(sc->sc_rd_buf[0], size - 1);
        sc->sc_rd_index = 1;
        size = counted;
    }
    sc->sc_rd_count = sc->sc_rd_index + int(size);
    const bool framed = deframe_rd_ur(sc);
    // An empty read does not wake the thread, so on a silent line the next read waits for the
    // thread's tick unless a reader or writer steps in.
    if (!framed && size > 0) {
        // The line is busy: the thread reads on.
        sc->sc_rd_expectdataticks = USIR_QUIET_TICKS;
        wakeup(&sc->sc_thread);
    } else if (!framed && sc->sc_framestate.state != 0 && sc->sc_rd_expectdataticks == 0) {
        deframe_clear(&sc->sc_framestate); // a frame that stopped halfway
    }
    // The line is given up once it has been quiet for the whole wait, or once a frame is complete;
    // until then writers stay asleep.
    if (sc->sc_direction == UDIR_INPUT &&
        ((size == 0 && sc->sc_rd_expectdataticks == 0) || sc->sc_ur_framelen != 0)) {
        sc->sc_direction = UDIR_IDLE;
        wakeup(&sc->sc_wr_buf);
        selnotify(&sc->sc_wr_sel, 0, 0);
    }
}

// The chip's transmitter and FIFO, looked at after a frame went out or a receive error.
void check_transmitter(usir_softc* sc)
{
    uint8_t status;
    // On a failed read the direction stays as it was, and the thread asks again after its next
    // tick.
    if (usbd_status err = read_register(sc, REG_STATUS, &status)) {
        aprint_error_dev(sc->sc_dev, "status register read failed: %s\n", usbd_errstr(err));
        return;
    }
    if (sc->sc_direction == UDIR_OUTPUT && !(status & STATUS_TRANSMITTING))
        sc->sc_direction = UDIR_IDLE;
    // The reset bit is written and then cleared. Only when both writes succeed does the direction
    // leave UDIR_OUTPUT_ERROR; otherwise the thread comes back here a tick later.
    if (status & STATUS_FIFO_ERROR) {
        sc->sc_direction = UDIR_OUTPUT_ERROR;
        usbd_status err = usir_write_register(sc, REG_STATUS, STATUS_FIFO_RESET);
        if (!err)
            err = usir_write_register(sc, REG_STATUS, 0);
        if (err)
            aprint_error_dev(sc->sc_dev, "FIFO reset failed: %s\n", usbd_errstr(err));
        else
            sc->sc_direction = UDIR_IDLE;
    }
}

// Sleeps a tick of the thread; a tick that passes uneventfully counts down the wait for data.
void thread_tick(usir_softc* sc)
{
    // Only a timeout counts down; a wakeup means something happened, and the wait keeps its
    // length.
    if (tsleep(&sc->sc_thread, 0, sc->sc_chip->wait_message, hz / 10) == EWOULDBLOCK &&
        sc->sc_rd_expectdataticks > 0)
        sc->sc_rd_expectdataticks--;
}

[[noreturn]] void usir_thread(void* arg)
{
    auto* sc = static_cast<usir_softc*>(arg);
    for (;;) {
        // The level is raised anew in each round; tsleep() lets it drop while the thread sleeps.
        const int s = splsoftserial();
        if (sc->sc_closing) {
            // stop() waits for this null and sleeps on sc_closing, so the pointer is cleared
            // before the wakeup. The softc is not touched after splx(), when a detach may go on.
            sc->sc_thread = nullptr;
            wakeup(&sc->sc_closing);
            leave(sc);
            splx(s);
            kthread_exit(0);
        }
        // Either a callback is still to come or sc_ur_buf is occupied: in both cases no read can
        // be started.
        if (sc->sc_rd_readinprogress || sc->sc_ur_framelen != 0) {
            thread_tick(sc);
            splx(s);
            continue;
        }
        if (sc->sc_chip->status_register &&
            (sc->sc_direction == UDIR_OUTPUT || sc->sc_direction == UDIR_OUTPUT_ERROR))
            check_transmitter(sc);
        // A writer that came while the last frame was still going out left this mark; it is let go
        // once the chip has finished.
        if (sc->sc_wr_stalewrite && sc->sc_direction == UDIR_IDLE) {
            sc->sc_wr_stalewrite = false;
            wakeup(&sc->sc_wr_buf);
        }
        if (sc->sc_direction == UDIR_INPUT || sc->sc_direction == UDIR_IDLE)
            usir_start_read(sc);
        else
            thread_tick(sc); // the chip is still sending, or its FIFO still wants a reset
        splx(s);
    }
}

// The frame device's operations

// Gives back what an open took, in reverse order.
void release(usir_softc* sc)
{
    // Serves a half-finished open as well as a full one. sc_rd_buf and sc_wr_buf belong to the
    // transfers and are not freed on their own.
    usbd_close_pipes_with_xfers({{&sc->sc_rd_pipe, &sc->sc_rd_xfer}, {&sc->sc_wr_pipe, &sc->sc_wr_xfer}});
    if (sc->sc_ur_buf)
        kmem_free(std::exchange(sc->sc_ur_buf, nullptr), USIR_FRAME);
}

// Stops at the first failure and leaves the cleanup to the caller's release(); a handle that was
// not obtained is set to null for it.
int open_transfers(usir_softc* sc)
{
    if (usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_rd_addr), 0, &sc->sc_rd_pipe)) {
        sc->sc_rd_pipe = nullptr;
        return EIO;
    }
    if (usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_wr_addr), 0, &sc->sc_wr_pipe)) {
        sc->sc_wr_pipe = nullptr;
        return EIO;
    }
    if (int error = usbd_create_xfer(sc->sc_rd_pipe, sc->sc_chip->read_size(sc), 0, 0, &sc->sc_rd_xfer)) {
        sc->sc_rd_xfer = nullptr;
        return error;
    }
    sc->sc_rd_buf = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_rd_xfer));
    if (int error = usbd_create_xfer(sc->sc_wr_pipe, sc->sc_chip->write_size(sc), XFER_FORCE_SHORT, 0,
                                     &sc->sc_wr_xfer)) {
        sc->sc_wr_xfer = nullptr;
        return error;
    }
    sc->sc_wr_buf = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_wr_xfer));
    sc->sc_ur_buf = static_cast<uint8_t*>(kmem_alloc(USIR_FRAME, KM_SLEEP));
    return 0;
}

// Stops the thread, then gives back the USB resources; close and detach end this way.
void stop(usir_softc* sc)
{
    const int s = splsoftserial();
    sc->sc_rd_readinprogress = true; // so that the thread arms no read on its way out
    sc->sc_closing = true;
    wakeup(&sc->sc_thread);
    // Tests the pointer and not the wakeup, so a thread that has already gone costs no sleep. The
    // pipes may go only after this, as the thread arms reads on them.
    while (sc->sc_thread != nullptr)
        (void)tsleep(&sc->sc_closing, 0, "usircl", 0);
    splx(s);
    release(sc);
}

void filt_usirrdetach(struct knote* kn)
{
    auto* sc = static_cast<usir_softc*>(kn->hook);
    const int s = splsoftserial();
    (void)selremove_knote(&sc->sc_rd_sel, kn);
    splx(s);
}

// Ready when a frame waits, with its length as the amount to read.
int filt_usirread(struct knote* kn, long)
{
    auto* sc = static_cast<usir_softc*>(kn->hook);
    kn->kev.data = int64_t(sc->sc_ur_framelen);
    return kn->kev.data > 0;
}

void filt_usirwdetach(struct knote* kn)
{
    auto* sc = static_cast<usir_softc*>(kn->hook);
    const int s = splsoftserial();
    (void)selremove_knote(&sc->sc_wr_sel, kn);
    splx(s);
}

// The same condition as POLLOUT in usir_poll(); no amount is given.
int filt_usirwrite(struct knote* kn, long)
{
    auto* sc = static_cast<usir_softc*>(kn->hook);
    kn->kev.data = 0;
    return sc->sc_direction != UDIR_INPUT;
}

constexpr filterops usirread_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_usirrdetach, .event = filt_usirread};
constexpr filterops usirwrite_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_usirwdetach, .event = filt_usirwrite};

} // namespace

usbd_status usir_write_register(usir_softc* sc, uint16_t reg, uint8_t value)
{
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = UR_WRITE_REGISTER,
                                  .wValue = value,
                                  .wIndex = reg,
                                  .wLength = 0};
    return usbd_do_request(sc->sc_udev, &r, nullptr);
}

int usir_open(void* h, int, int, lwp*)
{
    auto* sc = static_cast<usir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    if (int error = open_transfers(sc)) {
        release(sc);
        return error;
    }
    sc->sc_direction = UDIR_IDLE;
    sc->sc_maxsize = uint32_t(sc->sc_chip->largest_frame(sc));
    sc->sc_ur_framelen = 0;
    sc->sc_rd_count = sc->sc_rd_index = 0;
    sc->sc_rd_readinprogress = sc->sc_rd_err = false;
    sc->sc_rd_expectdataticks = 0;
    sc->sc_wr_stalewrite = false;
    // stop() leaves this flag and sc_rd_readinprogress true. Without the reset, the thread of a
    // second open would exit at once.
    sc->sc_closing = false;
    sc->sc_speedrec = -1;
    sc->sc_speed = sc->sc_ebofs = 0;
    deframe_init(&sc->sc_framestate, sc->sc_ur_buf, USIR_FRAME);
    // Taken before the thread exists, since the thread gives it back through leave() on its way
    // out; a failed creation undoes it here.
    sc->sc_refcnt++; // the thread
    if (int error = kthread_create(PRI_NONE, 0, nullptr, usir_thread, sc, &sc->sc_thread, "%s",
                                   device_xname(sc->sc_dev))) {
        sc->sc_refcnt--;
        sc->sc_thread = nullptr;
        release(sc);
        return error;
    }
    return 0;
}

int usir_close(void* h, int, int, lwp*)
{
    auto* sc = static_cast<usir_softc*>(h);
    // Held across the stop, so that a detach at the same time waits until the close is through.
    sc->sc_refcnt++;
    stop(sc);
    leave(sc);
    return 0;
}

int usir_read(void* h, uio* io, int)
{
    auto* sc = static_cast<usir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    sc->sc_refcnt++;
    const int s = splsoftserial();
    int error = 0;
    for (;;) {
        // Saves the reader the rest of the thread's tick before a read is armed.
        if (!sc->sc_rd_readinprogress && sc->sc_ur_framelen == 0)
            wakeup(&sc->sc_thread);
        while (sc->sc_ur_framelen == 0 && error == 0) {
            error = tsleep(&sc->sc_ur_framelen, SLEEP_CATCH, "usirrd", 0);
            // Detach wakes this channel without a frame, so the flag is looked at after each
            // sleep.
            if (sc->sc_dying)
                error = EIO;
        }
        if (error)
            break;
        const size_t length = sc->sc_ur_framelen;
        // A frame is handed over whole or not at all: 100 bytes for a reader with room for 60 give
        // EINVAL, and the frame is lost.
        if (length > io->resid)
            error = EINVAL;
        else if (length > 0)
            error = uiomove(sc->sc_ur_buf, length, io);
        // Cleared only after the copy, because the nonzero length is what keeps the deframer out
        // of sc_ur_buf while uiomove() runs.
        sc->sc_ur_framelen = 0; // taken, or refused: either way it is gone
        // If the last transfer held another whole frame, it is ready now and the line need not be
        // read.
        if (!deframe_rd_ur(sc))
            wakeup(&sc->sc_thread);
        if (error || length > 0)
            break;
        // An empty frame carries nothing for the reader: wait for the next.
    }
    splx(s);
    leave(sc);
    return error;
}

int usir_write(void* h, uio* io, int)
{
    auto* sc = static_cast<usir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    // The limit was set at open from the chip's largest frame and applies to the data before
    // framing.
    if (io->resid > sc->sc_maxsize)
        return EINVAL;
    sc->sc_refcnt++;
    const int s = splsoftserial();
    // With a received frame waiting no read can be started, so there is nothing to listen for and
    // the writer goes on to the wait below.
    if (sc->sc_ur_framelen == 0) {
        if (sc->sc_direction == UDIR_OUTPUT) {
            sc->sc_wr_stalewrite = true;
            wakeup(&sc->sc_thread);
        } else if ((sc->sc_direction == UDIR_INPUT || sc->sc_direction == UDIR_IDLE) &&
                   !sc->sc_rd_readinprogress) {
            usir_start_read(sc); // listen to the line first
        }
    }
    int error = 0;
    // Left when the earlier frame is out, the line is quiet and no FIFO reset is due, or when a
    // signal or detach ends the wait.
    while (error == 0 && (sc->sc_wr_stalewrite || sc->sc_direction == UDIR_INPUT ||
                          sc->sc_direction == UDIR_OUTPUT_ERROR)) {
        error = tsleep(&sc->sc_wr_buf, SLEEP_CATCH, "usirwr", 0);
        if (sc->sc_dying)
            error = EIO;
    }
    if (error == 0) {
        const usir_chip* chip = sc->sc_chip;
        // The chip's header stands in front of the frame in the same buffer, so its size comes off
        // the room. With a header of 2, a frame of 40 bytes starts at offset 2 and makes a
        // transfer of 42.
        const size_t room = chip->write_size(sc) - chip->header;
        const int framed = irda_sir_frame(sc->sc_wr_buf + chip->header, room, io, int(sc->sc_ebofs));
        // The framer reports failure as a negative errno; nothing has been sent and the direction
        // is unchanged.
        if (framed < 0) {
            error = -framed;
        } else {
            if (chip->write_header)
                chip->write_header(sc->sc_wr_buf, size_t(framed));
            // Set before the transfer, which sleeps, so that a second writer sees the line in use.
            // On a chip with a status register it stays so until check_transmitter() finds the
            // transmitter idle.
            sc->sc_direction = UDIR_OUTPUT;
            uint32_t length = uint32_t(size_t(framed) + chip->header);
            const usbd_status status =
                chip->interrupt_pipes ? usbd_intr_transfer(sc->sc_wr_xfer, sc->sc_wr_pipe, XFER_FORCE_SHORT,
                                                           USIR_WRITE_TIMEOUT, sc->sc_wr_buf, &length)
                                      : usbd_bulk_transfer(sc->sc_wr_xfer, sc->sc_wr_pipe, XFER_FORCE_SHORT,
                                                           USIR_WRITE_TIMEOUT, sc->sc_wr_buf, &length);
            error = usbd_transfer_errno(status);
            // A chip that cannot tell when its frame has gone is done with it once the transfer is.
            if (!chip->status_register)
                sc->sc_direction = UDIR_IDLE;
        }
    }
    splx(s);
    leave(sc);
    return error;
}

int usir_poll(void* h, int events, lwp* l)
{
    auto* sc = static_cast<usir_softc*>(h);
    int ready = 0;
    const int s = splsoftserial();
    if (events & POLLOUT) {
        // Ready means only that nothing is being received: a write may still sleep for the frame
        // before it or for the line to fall quiet.
        if (sc->sc_direction != UDIR_INPUT)
            ready |= events & POLLOUT;
        else
            selrecord(l, &sc->sc_wr_sel);
    }
    if (events & (POLLIN | POLLRDNORM)) {
        if (sc->sc_ur_framelen != 0)
            ready |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(l, &sc->sc_rd_sel);
    }
    splx(s);
    return ready;
}

int usir_kqfilter(void* h, struct knote* kn)
{
    auto* sc = static_cast<usir_softc*>(h);
    selinfo* sel;
    switch (kn->kev.filter) {
    case EVFILT_READ:
        kn->ops = &usirread_filtops;
        sel = &sc->sc_rd_sel;
        break;
    case EVFILT_WRITE:
        kn->ops = &usirwrite_filtops;
        sel = &sc->sc_wr_sel;
        break;
    default:
        // An unsupported filter leaves the knote untouched.
        return EINVAL;
    }
    kn->hook = sc;
    const int s = splsoftserial();
    selrecord_knote(sel, kn);
    splx(s);
    return 0;
}

int usir_get_speeds(void* h, int* speeds)
{
    auto* sc = static_cast<usir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    *speeds = sc->sc_chip->speeds;
    return 0;
}

int usir_get_turnarounds(void* h, int* turnarounds)
{
    if (static_cast<usir_softc*>(h)->sc_dying)
        return EIO;
    *turnarounds = 1;
    return 0;
}

void usir_attach_child(usir_softc* sc, const irframe_methods* methods)
{
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, sc->sc_dev);
    ir_attach_args ia = {.ia_type = IR_TYPE_IRFRAME, .ia_methods = methods, .ia_handle = sc};
    sc->sc_child = config_found(sc->sc_dev, &ia, ir_print, {.iattr = "irbus"});
    selinit(&sc->sc_rd_sel);
    selinit(&sc->sc_wr_sel);
    // Tells usir_detach() that the select records exist and have to be notified and destroyed.
    sc->sc_attached = true;
}

int usir_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<usir_softc>(self)->sc_dying = true;
    return 0;
}

int usir_detach(device_t self, int flags)
{
    auto* sc = device_private<usir_softc>(self);
    // Comes first: new calls are turned away with EIO, and sleepers woken below see it and leave.
    sc->sc_dying = true;
    // A null thread means the device is not open and there is nothing to stop.
    if (sc->sc_thread != nullptr)
        stop(sc);
    wakeup(&sc->sc_ur_framelen);
    wakeup(&sc->sc_wr_buf);
    if (sc->sc_attached) {
        // Pollers too, or they would sleep on: nothing wakes them once the bridge has gone.
        selnotify(&sc->sc_rd_sel, 0, 0);
        selnotify(&sc->sc_wr_sel, 0, 0);
    }
    // Waits until reader, writer and close have called leave(). The child and the select records
    // they use may go only after that.
    usb_detach_drain(self, &sc->sc_refcnt);
    int error = 0;
    if (sc->sc_child)
        error = config_detach(sc->sc_child, flags);
    // Some chips want the event even when the attach did not get as far as the child.
    if (sc->sc_attached || sc->sc_chip->detach_event_always)
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
    if (sc->sc_attached) {
        seldestroy(&sc->sc_rd_sel);
        seldestroy(&sc->sc_wr_sel);
    }
    return error;
}

void usir_childdet(device_t self, device_t child)
{
    auto* sc = device_private<usir_softc>(self);
    // Once forgotten here, the child is not detached a second time by usir_detach().
    if (sc->sc_child == child)
        sc->sc_child = nullptr;
}
