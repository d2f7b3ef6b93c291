// The SigmaTel STIr4200, an IrDA bridge that moves raw SIR bytes and leaves the framing to the host:
// outgoing frames are wrapped by irda_sir_frame() behind a 4-byte header, incoming bytes pass through the
// SIR deframer. IrDA is half duplex, so a kernel thread per open device turns the link around: it listens
// until the line has been quiet, lets a frame out, and waits for the chip to finish sending it.
//
// The direction, the waiting frame's length and the flags change at splsoftserial or in the read
// completion. Sleep channels: the thread pointer (the thread), the waiting frame's length (readers), the
// write buffer (writers), and the closing flag (close and detach waiting for the thread to go). The user
// count lets detach wait for those still inside.
#include "abi/errno.h"
#include "abi/poll.h"
#include "arch/mips/intr.h"
#include "dev/ir/ir.h"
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

constexpr usb_devno ustir_devs[] = {{0x066f, 0x4200}};

constexpr size_t USTIR_FRAME = 2048;          // the largest frame, and the read transfer
constexpr size_t USTIR_HEADER = 4;            // 0x55 0xaa and the frame's length
constexpr size_t USTIR_WRITE = 4170;          // room for 2048 bytes escaped, 64 extra BOFs and the header
constexpr uint32_t USTIR_WRITE_TIMEOUT = 200; // ms
constexpr int USTIR_QUIET_TICKS = 2;

enum direction : int { UDIR_INPUT = 0, UDIR_OUTPUT = 1, UDIR_OUTPUT_ERROR = 2, UDIR_IDLE = 3 };

// Registers, reached by vendor requests.
constexpr uint8_t UR_WRITE_REGISTER = 0x03, UR_READ_REGISTER = 0x01;
constexpr uint16_t REG_MODE = 1, REG_BAUD = 2, REG_STATUS = 5;
constexpr uint8_t MODE_ENABLE = 0x02;
constexpr uint8_t STATUS_TRANSMITTING = 0x10, STATUS_FIFO_ERROR = 0x20, STATUS_FIFO_RESET = 0x08;

struct ustir_speed {
    uint32_t speed;
    uint16_t value; // the low byte to the baud register, the high byte to the mode register
};
constexpr ustir_speed ustir_speeds[] = {
    {4000000, 0x8002}, {1152000, 0x4001}, {576000, 0x4003}, {115200, 0x2009}, {57600, 0x2013},
    {38400, 0x201d},   {19200, 0x203b},   {9600, 0x2077},   {2400, 0x21df},
};

} // namespace

struct ustir_softc {
    device* sc_dev;
    usbd_device* sc_udev;
    usbd_interface* sc_iface;
    bool sc_attached;

    uint8_t* sc_ur_buf;    // the deframer's output
    size_t sc_ur_framelen; // the complete frame waiting in it, 0 for none

    int sc_rd_addr;
    usbd_pipe* sc_rd_pipe;
    usbd_xfer* sc_rd_xfer;
    uint8_t* sc_rd_buf;
    int sc_rd_count;
    int sc_rd_index;
    bool sc_rd_readinprogress;
    bool sc_rd_err;
    int sc_rd_expectdataticks;
    framestate sc_framestate;
    selinfo sc_rd_sel;

    int sc_wr_addr;
    usbd_pipe* sc_wr_pipe;
    usbd_xfer* sc_wr_xfer;
    uint8_t* sc_wr_buf;
    bool sc_wr_stalewrite;
    selinfo sc_wr_sel;

    volatile int sc_direction;
    lwp* sc_thread;
    device* sc_child;
    const ustir_speed* sc_speedrec;
    uint32_t sc_speed;
    uint32_t sc_ebofs;
    uint32_t sc_maxsize;
    int sc_refcnt;
    bool sc_closing;
    bool sc_dying;
};

namespace {

void leave(ustir_softc* sc)
{
    if (--sc->sc_refcnt < 0)
        usb_detach_wakeupold(sc->sc_dev);
}

usbd_status write_register(ustir_softc* sc, uint16_t reg, uint8_t value)
{
    const usb_device_request r = {.bmRequestType = UT_WRITE_VENDOR_DEVICE,
                                  .bRequest = UR_WRITE_REGISTER,
                                  .wValue = value,
                                  .wIndex = reg,
                                  .wLength = 0};
    return usbd_do_request(sc->sc_udev, &r, nullptr);
}

usbd_status read_register(ustir_softc* sc, uint16_t reg, uint8_t* value)
{
    const usb_device_request r = {.bmRequestType = UT_READ_VENDOR_DEVICE,
                                  .bRequest = UR_READ_REGISTER,
                                  .wValue = 0,
                                  .wIndex = reg,
                                  .wLength = 1};
    return usbd_do_request(sc->sc_udev, &r, value);
}

// Runs the deframer over the bytes received and not looked at yet. True when a good frame now waits.
bool deframe_rd_ur(ustir_softc* sc)
{
    while (sc->sc_rd_index < sc->sc_rd_count) {
        const uint8_t* data = sc->sc_rd_buf + sc->sc_rd_index;
        int left = sc->sc_rd_count - sc->sc_rd_index;
        const deframe_result result = deframe_process(&sc->sc_framestate, &data, &left);
        if (left < 0)
            break;
        sc->sc_rd_index = sc->sc_rd_count - left;
        if (result == FR_FRAMEOK) {
            sc->sc_ur_framelen = sc->sc_framestate.bufindex;
            wakeup(&sc->sc_ur_framelen);
            selnotify(&sc->sc_rd_sel, 0, 0);
            return true;
        }
        // Frames with a bad check sequence, too short or too long are dropped.
    }
    sc->sc_rd_index = sc->sc_rd_count = 0;
    return false;
}

void ustir_rd_cb(usbd_xfer* xfer, void* priv, usbd_status status);

void ustir_start_read(ustir_softc* sc)
{
    if (sc->sc_dying)
        return;
    if (sc->sc_ur_framelen != 0 || deframe_rd_ur(sc)) {
        sc->sc_direction = UDIR_IDLE;
        return;
    }
    sc->sc_rd_readinprogress = true;
    sc->sc_direction = UDIR_INPUT;
    if (sc->sc_rd_err) {
        sc->sc_rd_err = false;
        (void)usbd_clear_endpoint_stall(sc->sc_rd_pipe);
    }
    usbd_setup_xfer(sc->sc_rd_xfer, sc, sc->sc_rd_buf, uint32_t(sc->sc_maxsize), USBD_SHORT_XFER_OK,
                    USBD_NO_TIMEOUT, ustir_rd_cb);
    if (usbd_transfer(sc->sc_rd_xfer) != USBD_IN_PROGRESS)
        sc->sc_rd_readinprogress = false;
}

void ustir_rd_cb(usbd_xfer* xfer, void* priv, usbd_status status)
{
    auto* sc = static_cast<ustir_softc*>(priv);
    sc->sc_rd_readinprogress = false;
    if (status == USBD_CANCELLED || sc->sc_closing)
        return;
    uint32_t size = 0;
    if (status == USBD_NORMAL_COMPLETION) {
        usbd_get_xfer_status(xfer, nullptr, nullptr, &size, nullptr);
    } else {
        sc->sc_rd_err = true;
        if (sc->sc_direction == UDIR_INPUT || sc->sc_direction == UDIR_IDLE)
            sc->sc_direction = UDIR_OUTPUT_ERROR;
    }
    sc->sc_rd_index = 0;
    sc->sc_rd_count = int(size);
    const bool framed = deframe_rd_ur(sc);
    if (!framed && size > 0) {
        // The line is busy: the thread reads on.
        sc->sc_rd_expectdataticks = USTIR_QUIET_TICKS;
        wakeup(&sc->sc_thread);
    } else if (!framed && sc->sc_framestate.state != 0 && sc->sc_rd_expectdataticks == 0) {
        deframe_clear(&sc->sc_framestate); // a frame that stopped halfway
    }
    if (sc->sc_direction == UDIR_INPUT &&
        ((size == 0 && sc->sc_rd_expectdataticks == 0) || sc->sc_ur_framelen != 0)) {
        sc->sc_direction = UDIR_IDLE;
        wakeup(&sc->sc_wr_buf);
        selnotify(&sc->sc_wr_sel, 0, 0);
    }
}

// The chip's transmitter and FIFO, looked at after a frame went out or a receive error.
void check_transmitter(ustir_softc* sc)
{
    uint8_t status;
    if (usbd_status err = read_register(sc, REG_STATUS, &status)) {
        aprint_error_dev(sc->sc_dev, "status register read failed: %s\n", usbd_errstr(err));
        return;
    }
    if (sc->sc_direction == UDIR_OUTPUT && !(status & STATUS_TRANSMITTING))
        sc->sc_direction = UDIR_IDLE;
    if (status & STATUS_FIFO_ERROR) {
        sc->sc_direction = UDIR_OUTPUT_ERROR;
        usbd_status err = write_register(sc, REG_STATUS, STATUS_FIFO_RESET);
        if (!err)
            err = write_register(sc, REG_STATUS, 0);
        if (err)
            aprint_error_dev(sc->sc_dev, "FIFO reset failed: %s\n", usbd_errstr(err));
        else
            sc->sc_direction = UDIR_IDLE;
    }
}

// Sleeps a tick of the thread; a tick that passes uneventfully counts down the wait for data.
void thread_tick(ustir_softc* sc)
{
    if (tsleep(&sc->sc_thread, 0, "ustir", hz / 10) == EWOULDBLOCK && sc->sc_rd_expectdataticks != 0)
        sc->sc_rd_expectdataticks--;
}

[[noreturn]] void ustir_thread(void* arg)
{
    auto* sc = static_cast<ustir_softc*>(arg);
    for (;;) {
        const int s = splsoftserial();
        if (sc->sc_closing) {
            sc->sc_thread = nullptr;
            wakeup(&sc->sc_closing);
            leave(sc);
            splx(s);
            kthread_exit(0);
        }
        if (sc->sc_rd_readinprogress || sc->sc_ur_framelen != 0) {
            thread_tick(sc);
            splx(s);
            continue;
        }
        if (sc->sc_direction == UDIR_OUTPUT || sc->sc_direction == UDIR_OUTPUT_ERROR)
            check_transmitter(sc);
        if (sc->sc_wr_stalewrite && sc->sc_direction == UDIR_IDLE) {
            sc->sc_wr_stalewrite = false;
            wakeup(&sc->sc_wr_buf);
        }
        if (sc->sc_direction == UDIR_INPUT || sc->sc_direction == UDIR_IDLE)
            ustir_start_read(sc);
        else
            thread_tick(sc); // the chip is still sending, or its FIFO still wants a reset
        splx(s);
    }
}

// The frame device's operations

// Gives back what an open took, in reverse order.
void release(ustir_softc* sc)
{
    for (usbd_pipe* pipe : {sc->sc_rd_pipe, sc->sc_wr_pipe})
        if (pipe)
            usbd_abort_pipe(pipe);
    for (usbd_xfer** xfer : {&sc->sc_rd_xfer, &sc->sc_wr_xfer})
        if (*xfer)
            usbd_destroy_xfer(std::exchange(*xfer, nullptr));
    if (sc->sc_ur_buf)
        kmem_free(std::exchange(sc->sc_ur_buf, nullptr), USTIR_FRAME);
    for (usbd_pipe** pipe : {&sc->sc_rd_pipe, &sc->sc_wr_pipe})
        if (*pipe)
            usbd_close_pipe(std::exchange(*pipe, nullptr));
}

int open_transfers(ustir_softc* sc)
{
    if (usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_rd_addr), 0, &sc->sc_rd_pipe)) {
        sc->sc_rd_pipe = nullptr;
        return EIO;
    }
    if (usbd_open_pipe(sc->sc_iface, uint8_t(sc->sc_wr_addr), 0, &sc->sc_wr_pipe)) {
        sc->sc_wr_pipe = nullptr;
        return EIO;
    }
    if (int error = usbd_create_xfer(sc->sc_rd_pipe, USTIR_FRAME, 0, 0, &sc->sc_rd_xfer)) {
        sc->sc_rd_xfer = nullptr;
        return error;
    }
    sc->sc_rd_buf = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_rd_xfer));
    if (int error = usbd_create_xfer(sc->sc_wr_pipe, USTIR_WRITE, XFER_FORCE_SHORT, 0, &sc->sc_wr_xfer)) {
        sc->sc_wr_xfer = nullptr;
        return error;
    }
    sc->sc_wr_buf = static_cast<uint8_t*>(usbd_get_buffer(sc->sc_wr_xfer));
    sc->sc_ur_buf = static_cast<uint8_t*>(kmem_alloc(USTIR_FRAME, KM_SLEEP));
    return 0;
}

int ustir_open(void* h, int, int, lwp*)
{
    auto* sc = static_cast<ustir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    if (int error = open_transfers(sc)) {
        release(sc);
        return error;
    }
    sc->sc_direction = UDIR_IDLE;
    sc->sc_maxsize = USTIR_FRAME;
    sc->sc_ur_framelen = 0;
    sc->sc_rd_count = sc->sc_rd_index = 0;
    sc->sc_rd_readinprogress = sc->sc_rd_err = false;
    sc->sc_rd_expectdataticks = 0;
    sc->sc_wr_stalewrite = false;
    sc->sc_closing = false;
    sc->sc_speedrec = nullptr;
    sc->sc_speed = sc->sc_ebofs = 0;
    deframe_init(&sc->sc_framestate, sc->sc_ur_buf, USTIR_FRAME);
    sc->sc_refcnt++; // the thread
    if (int error = kthread_create(PRI_NONE, 0, nullptr, ustir_thread, sc, &sc->sc_thread, "%s",
                                   device_xname(sc->sc_dev))) {
        sc->sc_refcnt--;
        sc->sc_thread = nullptr;
        release(sc);
        return error;
    }
    return 0;
}

// Stops the thread, then gives back the USB resources; close and detach end this way.
void stop(ustir_softc* sc)
{
    const int s = splsoftserial();
    sc->sc_rd_readinprogress = true; // so that the thread arms no read on its way out
    sc->sc_closing = true;
    wakeup(&sc->sc_thread);
    while (sc->sc_thread != nullptr)
        (void)tsleep(&sc->sc_closing, 0, "usircl", 0);
    splx(s);
    release(sc);
}

int ustir_close(void* h, int, int, lwp*)
{
    auto* sc = static_cast<ustir_softc*>(h);
    sc->sc_refcnt++;
    stop(sc);
    leave(sc);
    return 0;
}

int ustir_read(void* h, uio* io, int)
{
    auto* sc = static_cast<ustir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    sc->sc_refcnt++;
    const int s = splsoftserial();
    int error = 0;
    for (;;) {
        if (!sc->sc_rd_readinprogress && sc->sc_ur_framelen == 0)
            wakeup(&sc->sc_thread);
        while (sc->sc_ur_framelen == 0 && error == 0) {
            error = tsleep(&sc->sc_ur_framelen, SLEEP_CATCH, "usirrd", 0);
            if (sc->sc_dying)
                error = EIO;
        }
        if (error)
            break;
        const size_t length = sc->sc_ur_framelen;
        if (length > io->resid)
            error = EINVAL;
        else if (length > 0)
            error = uiomove(sc->sc_ur_buf, length, io);
        sc->sc_ur_framelen = 0; // taken, or refused: either way it is gone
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

int ustir_write(void* h, uio* io, int)
{
    auto* sc = static_cast<ustir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    if (io->resid > sc->sc_maxsize)
        return EINVAL;
    sc->sc_refcnt++;
    const int s = splsoftserial();
    if (sc->sc_ur_framelen == 0) {
        if (sc->sc_direction == UDIR_OUTPUT) {
            sc->sc_wr_stalewrite = true;
            wakeup(&sc->sc_thread);
        } else if ((sc->sc_direction == UDIR_INPUT || sc->sc_direction == UDIR_IDLE) &&
                   !sc->sc_rd_readinprogress) {
            ustir_start_read(sc); // listen to the line first
        }
    }
    int error = 0;
    while (error == 0 && (sc->sc_wr_stalewrite || sc->sc_direction == UDIR_INPUT ||
                          sc->sc_direction == UDIR_OUTPUT_ERROR)) {
        error = tsleep(&sc->sc_wr_buf, SLEEP_CATCH, "usirwr", 0);
        if (sc->sc_dying)
            error = EIO;
    }
    if (error == 0) {
        const int framed =
            irda_sir_frame(sc->sc_wr_buf + USTIR_HEADER, USTIR_WRITE - USTIR_HEADER, io, int(sc->sc_ebofs));
        if (framed < 0) {
            error = -framed;
        } else {
            sc->sc_wr_buf[0] = 0x55;
            sc->sc_wr_buf[1] = 0xaa;
            sc->sc_wr_buf[2] = uint8_t(framed);
            sc->sc_wr_buf[3] = uint8_t(framed >> 8);
            sc->sc_direction = UDIR_OUTPUT;
            uint32_t length = uint32_t(framed) + USTIR_HEADER;
            const usbd_status status = usbd_bulk_transfer(sc->sc_wr_xfer, sc->sc_wr_pipe, XFER_FORCE_SHORT,
                                                          USTIR_WRITE_TIMEOUT, sc->sc_wr_buf, &length);
            error = status == USBD_NORMAL_COMPLETION ? 0
                    : status == USBD_INTERRUPTED     ? EINTR
                    : status == USBD_TIMEOUT         ? ETIMEDOUT
                                                     : EIO;
        }
    }
    splx(s);
    leave(sc);
    return error;
}

int ustir_poll(void* h, int events, lwp* l)
{
    auto* sc = static_cast<ustir_softc*>(h);
    int ready = 0;
    const int s = splsoftserial();
    if (events & POLLOUT) {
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

void filt_ustirrdetach(struct knote* kn)
{
    auto* sc = static_cast<ustir_softc*>(kn->hook);
    const int s = splsoftserial();
    (void)selremove_knote(&sc->sc_rd_sel, kn);
    splx(s);
}

int filt_ustirread(struct knote* kn, long)
{
    auto* sc = static_cast<ustir_softc*>(kn->hook);
    kn->kev.data = int64_t(sc->sc_ur_framelen);
    return kn->kev.data > 0;
}

void filt_ustirwdetach(struct knote* kn)
{
    auto* sc = static_cast<ustir_softc*>(kn->hook);
    const int s = splsoftserial();
    (void)selremove_knote(&sc->sc_wr_sel, kn);
    splx(s);
}

int filt_ustirwrite(struct knote* kn, long)
{
    auto* sc = static_cast<ustir_softc*>(kn->hook);
    kn->kev.data = 0;
    return sc->sc_direction != UDIR_INPUT;
}

constexpr filterops ustirread_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_ustirrdetach, .event = filt_ustirread};
constexpr filterops ustirwrite_filtops = {
    .flags = FILTEROP_ISFD, .detach = filt_ustirwdetach, .event = filt_ustirwrite};

int ustir_kqfilter(void* h, struct knote* kn)
{
    auto* sc = static_cast<ustir_softc*>(h);
    selinfo* sel;
    switch (kn->kev.filter) {
    case EVFILT_READ:
        kn->ops = &ustirread_filtops;
        sel = &sc->sc_rd_sel;
        break;
    case EVFILT_WRITE:
        kn->ops = &ustirwrite_filtops;
        sel = &sc->sc_wr_sel;
        break;
    default:
        return EINVAL;
    }
    kn->hook = sc;
    const int s = splsoftserial();
    selrecord_knote(sel, kn);
    splx(s);
    return 0;
}

int ustir_set_params(void* h, irframe_params* p)
{
    auto* sc = static_cast<ustir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    if (p->maxsize > USTIR_FRAME)
        return EINVAL;
    if (sc->sc_speedrec && sc->sc_speed == p->speed) {
        sc->sc_maxsize = p->maxsize;
        sc->sc_ebofs = p->ebofs;
        return 0;
    }
    const ustir_speed* row = nullptr;
    for (const ustir_speed& s : ustir_speeds)
        if (s.speed == p->speed)
            row = &s;
    if (row == nullptr)
        return EINVAL;
    sc->sc_speed = p->speed;
    sc->sc_ebofs = p->ebofs;
    sc->sc_maxsize = p->maxsize;
    sc->sc_speedrec = row;
    if (write_register(sc, REG_BAUD, uint8_t(row->value)) ||
        write_register(sc, REG_MODE, uint8_t(row->value >> 8) | MODE_ENABLE))
        return EIO;
    return 0;
}

int ustir_get_speeds(void* h, int* speeds)
{
    auto* sc = static_cast<ustir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    *speeds = IRDA_SPEEDS_SIR | IRDA_SPEEDS_MIR | IRDA_SPEEDS_FIR;
    return 0;
}

int ustir_get_turnarounds(void* h, int* turnarounds)
{
    auto* sc = static_cast<ustir_softc*>(h);
    if (sc->sc_dying)
        return EIO;
    *turnarounds = 1;
    return 0;
}

constexpr irframe_methods ustir_methods = {
    .im_open = ustir_open,
    .im_close = ustir_close,
    .im_read = ustir_read,
    .im_write = ustir_write,
    .im_poll = ustir_poll,
    .im_kqfilter = ustir_kqfilter,
    .im_set_params = ustir_set_params,
    .im_get_speeds = ustir_get_speeds,
    .im_get_turnarounds = ustir_get_turnarounds,
};

// Attachment

int ustir_match(device_t, cfdata*, void* aux)
{
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    return usb_lookup_match(ustir_devs, uaa->uaa_vendor, uaa->uaa_product);
}

void ustir_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<ustir_softc>(self);
    const auto* uaa = static_cast<usb_device_attach_args*>(aux);
    usbd_attach_banner(self, uaa->uaa_device);
    sc->sc_dev = self;
    sc->sc_udev = uaa->uaa_device;
    sc->sc_rd_addr = sc->sc_wr_addr = -1;
    usbd_interface* iface;
    if (usbd_set_config_index(sc->sc_udev, 0, true) || usbd_device2interface_handle(sc->sc_udev, 0, &iface)) {
        aprint_error_dev(self, "Configuration failed\n");
        return;
    }
    sc->sc_iface = iface;
    const usb_interface_descriptor* id = usbd_get_interface_descriptor(iface);
    for (uint8_t i = 0; i < id->bNumEndpoints; i++) {
        const usb_endpoint_descriptor* ed = usbd_interface2endpoint_descriptor(iface, i);
        if (ed == nullptr) {
            aprint_error_dev(self, "couldn't get ep %d\n", i);
            return;
        }
        if (UE_GET_XFERTYPE(ed->bmAttributes) != UE_BULK)
            continue;
        if (UE_GET_DIR(ed->bEndpointAddress) == UE_DIR_IN)
            sc->sc_rd_addr = ed->bEndpointAddress;
        else
            sc->sc_wr_addr = ed->bEndpointAddress;
    }
    if (sc->sc_rd_addr == -1 || sc->sc_wr_addr == -1) {
        aprint_error_dev(self, "missing endpoint\n");
        return;
    }
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, sc->sc_udev, self);
    ir_attach_args ia = {.ia_type = IR_TYPE_IRFRAME, .ia_methods = &ustir_methods, .ia_handle = sc};
    sc->sc_child = config_found(self, &ia, ir_print, {.iattr = "irbus"});
    selinit(&sc->sc_rd_sel);
    selinit(&sc->sc_wr_sel);
    sc->sc_attached = true;
}

int ustir_activate(device_t self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<ustir_softc>(self)->sc_dying = true;
    return 0;
}

int ustir_detach(device_t self, int flags)
{
    auto* sc = device_private<ustir_softc>(self);
    sc->sc_dying = true;
    if (sc->sc_thread != nullptr)
        stop(sc);
    wakeup(&sc->sc_ur_framelen);
    wakeup(&sc->sc_wr_buf);
    const int s = splsoftserial();
    if (--sc->sc_refcnt >= 0)
        usb_detach_waitold(self);
    splx(s);
    int error = 0;
    if (sc->sc_child)
        error = config_detach(sc->sc_child, flags);
    if (sc->sc_attached) {
        usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, sc->sc_udev, self);
        seldestroy(&sc->sc_rd_sel);
        seldestroy(&sc->sc_wr_sel);
    }
    return error;
}

void ustir_childdet(device_t self, device_t child)
{
    auto* sc = device_private<ustir_softc>(self);
    if (sc->sc_child == child)
        sc->sc_child = nullptr;
}

} // namespace

cfattach ustir_ca = {
    .name = "ustir",
    .private_size = sizeof(ustir_softc),
    .match = ustir_match,
    .attach = ustir_attach,
    .detach = ustir_detach,
    .activate = ustir_activate,
    .child_detached = ustir_childdet,
};
