// Generic HID access: a character device for one report id of a HID device. Reads return the input reports
// as they arrive, a write sends one output report, and the ioctls reach the reports on the control pipe and
// the device's descriptors.
//
// The unit lock guards the queue, the open state, the closing flag and the flags; the input callback takes
// it in the soft interrupt. The SIGIO receiver is guarded by proc_lock, which is never taken inside the unit
// lock: the input path notes the receiver, lets the unit lock go and then signals it. User copies happen
// with the unit lock dropped.
#include "abi/uhid.h"
#include "abi/errno.h"
#include "abi/filio.h"
#include "abi/tty.h"
#include "abi/ugen.h"
#include "arch/mips/copy.h"
#include "dev/usb/hid.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/proc.h"
#include "kern/signal/signal.h"
#include "kern/tty/clist.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

// Moves reports between one HID device and its character device through a byte queue and a set of
// entry points bound in the switch at the end. Attach measures the reports from the descriptor,
// open allocates the queue and output buffer and then starts the input callback, and close undoes
// that in the reverse order. The callback appends to the queue and wakes sleepers, pollers and
// knotes; reads drain the queue, or bypass it in immediate mode. The open state keeps the unit to
// one opener, and cancel must come before close so that sleeping readers leave.
extern cfdriver uhid_cd;
extern const cdevsw uhid_cdevsw;

namespace {

constexpr int UHID_BSIZE = 1020;       // the input queue's limit
constexpr int UHID_CHUNK = 128;        // what a read moves at a time, and the immediate-mode buffer
constexpr int UHID_FLAG_HIGHEST = 0x1; // of a configuration entry: take every report id
constexpr int UHID_IMMED = 0x02;
constexpr uint32_t HID_USAGE_FIDO = HID_USAGE2(0xf1d0, 0x0001);

enum open_state : int { UHID_CLOSED = 0, UHID_OPENING = 1, UHID_OPEN = 2 };

} // namespace

struct uhid_state {
    device* sc_dev;
    uhidev_report* sc_hdev;
    usbd_device* sc_udev;
    uint8_t sc_report_id;

    mutex sc_lock;
    condvar sc_cv; // "uhidrea": readers wait for input

    // The three sizes count data bytes without the report-id byte. Code that receives a report
    // from the device adds one byte when sc_report_id is not zero.
    int sc_isize;
    int sc_osize;
    int sc_fsize;

    // Exists only between open and close, and only when sc_osize is above zero. Its length is
    // sc_osize, which is also the size handed back to kmem_free.
    uint8_t* sc_obuf;
    clist sc_q;
    selinfo sc_rsel;

    proc_mark sc_async; // the process to receive SIGIO, or none; under proc_lock

    // Holds flag bits, at present just UHID_IMMED. Open and close both clear it, so immediate mode
    // does not carry over to the next opener.
    int sc_state;
    // Nonzero sends writes through uhidev_write, zero through a set-report request. Attach sets it
    // for a FIDO collection and UHID_SET_RAW overrides it; open and close leave it alone, so the
    // setting outlives a close.
    int sc_raw;
    // Takes the open_state values and goes from closed to opening to open and back. Anything but
    // closed makes another open fail with EBUSY.
    int sc_open;
    // Set by cancel and cleared by close. In between, a reader with an empty queue gets EIO and an
    // open gets EBUSY.
    bool sc_closing;
};

namespace {

uhid_state* unit_of(dev_t dev) { return device_lookup_private<uhid_state>(&uhid_cd, minor(dev)); }

int uhid_match(device_t, cfdata* match, void*)
{
    // With the flag in the configuration entry the match returns the highest priority and so wins
    // over more specific drivers; otherwise it is a generic fallback.
    return match->flags & UHID_FLAG_HIGHEST ? UMATCH_HIGHEST : UMATCH_IFACECLASS_GENERIC;
}

void uhid_attach(device_t, device_t self, void* aux)
{
    auto* sc = device_private<uhid_state>(self);
    auto* uha = static_cast<uhidev_child_args*>(aux);
    sc->sc_dev = self;
    sc->sc_hdev = uha->parent;
    sc->sc_udev = uha->uiaa->uiaa_device;
    sc->sc_report_id = uint8_t(uha->reportid);
    selinit(&sc->sc_rsel);

    void* desc;
    int size;
    uhidev_get_report_desc(uha->parent, &desc, &size);
    const uint32_t id = sc->sc_report_id;
    sc->sc_isize = hid_report_size(desc, size, hid_input, id);
    sc->sc_osize = hid_report_size(desc, size, hid_output, id);
    sc->sc_fsize = hid_report_size(desc, size, hid_feature, id);
    sc->sc_raw = hid_is_collection(desc, size, id, HID_USAGE_FIDO);

    aprint_naive("\n");
    aprint_normal(": input=%d, output=%d, feature=%d\n", sc->sc_isize, sc->sc_osize, sc->sc_fsize);

    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, IPL_SOFTNET);
    cv_init(&sc->sc_cv, "uhidrea");
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int uhid_detach(device_t self, int)
{
    auto* sc = device_private<uhid_state>(self);
    pmf_device_deregister(self);
    const int unit = device_unit(self);
    // Revokes the vnodes of this unit, which closes an open one. It has to precede the destroy
    // calls below, because cancel and close still use the lock, the condition variable and the
    // select record. Unit and minor number are the same here, so the range is a single minor.
    vdevgone(cdevsw_lookup_major(&uhid_cdevsw), unit, unit, VCHR);
    cv_destroy(&sc->sc_cv);
    mutex_destroy(&sc->sc_lock);
    seldestroy(&sc->sc_rsel);
    return 0;
}

void clear_receiver(uhid_state* sc)
{
    mutex_guard held(proc_lock);
    sc->sc_async = {};
}

// The receiver, if it still lives. Needs proc_lock.
proc* receiver(uhid_state* sc) { return proc_find_marked(sc->sc_async); }

// Appends the report as plain bytes, so the queue keeps no report boundaries. With 8-byte reports,
// a 20-byte read can return two reports and half of the third.
void uhid_intr(void* cookie, void* data, unsigned length)
{
    auto* sc = static_cast<uhid_state*>(cookie);
    {
        mutex_guard held(sc->sc_lock);
        // What does not fit is lost.
        (void)b_to_q(data, int(length), &sc->sc_q);
        cv_broadcast(&sc->sc_cv);
        // The notification runs with the unit lock held. NOTE_SUBMIT tells filt_uhidread so, and
        // it then does not take the lock a second time.
        selnotify(&sc->sc_rsel, 0, NOTE_SUBMIT);
    }
    mutex_guard held(proc_lock);
    if (proc* p = receiver(sc))
        psignal(p, SIGIO);
}

// Copes with either part being absent. The callback must not be able to run any more, since it
// writes to the queue. Clearing the pointer makes a later write fail with EIO.
void free_queue_and_buffer(uhid_state* sc)
{
    if (sc->sc_obuf)
        kmem_free(std::exchange(sc->sc_obuf, nullptr), size_t(sc->sc_osize));
    if (sc->sc_q.start) {
        ndflush(&sc->sc_q, sc->sc_q.count);
        clfree(&sc->sc_q);
    }
}

int uhidopen(dev_t dev, int, int, lwp*)
{
    uhid_state* sc = unit_of(dev);
    if (!sc)
        return ENXIO;
    {
        mutex_guard held(sc->sc_lock);
        if (sc->sc_open != UHID_CLOSED || sc->sc_closing)
            return EBUSY;
        // The opening state reserves the unit, so the sleeping allocations below can run without
        // the lock while a second open gets EBUSY.
        sc->sc_open = UHID_OPENING;
        sc->sc_state = 0;
    }
    // Queue and buffer must be ready before uhidev_open, since the callback may deliver input as
    // soon as that succeeds.
    clalloc(&sc->sc_q, UHID_BSIZE, false);
    if (sc->sc_osize > 0)
        sc->sc_obuf = static_cast<uint8_t*>(kmem_alloc(size_t(sc->sc_osize), KM_SLEEP));
    clear_receiver(sc);
    if (int error = uhidev_open(sc->sc_hdev, uhid_intr, sc)) {
        // Called without the unit lock, because hint 0 makes filt_uhidread take it. The state
        // returns to closed only after everything is freed; otherwise a new open could allocate
        // while this one is still freeing.
        selnotify(&sc->sc_rsel, POLLHUP, 0);
        clear_receiver(sc);
        free_queue_and_buffer(sc);
        mutex_guard held(sc->sc_lock);
        sc->sc_open = UHID_CLOSED;
        sc->sc_state = 0;
        return error;
    }
    mutex_guard held(sc->sc_lock);
    sc->sc_open = UHID_OPEN;
    return 0;
}

int uhidcancel(dev_t dev, int, int, lwp*)
{
    uhid_state* sc = unit_of(dev);
    if (!sc)
        return ENXIO;
    {
        // The flag is set under the lock that readers hold while testing it, so a reader either
        // sees it or is already asleep and gets the broadcast.
        mutex_guard held(sc->sc_lock);
        sc->sc_closing = true;
        cv_broadcast(&sc->sc_cv);
    }
    // Also ends a raw write in progress.
    if (sc->sc_open == UHID_OPEN)
        uhidev_stop(sc->sc_hdev);
    return 0;
}

int uhidclose(dev_t dev, int, int, lwp*)
{
    uhid_state* sc = unit_of(dev);
    if (!sc)
        return ENXIO;
    if (sc->sc_open == UHID_OPEN) {
        // Ends the input callback before the queue is freed. As in a failed open, the hangup is
        // sent without the unit lock and the closed state is set last.
        uhidev_close(sc->sc_hdev);
        selnotify(&sc->sc_rsel, POLLHUP, 0);
        clear_receiver(sc);
        free_queue_and_buffer(sc);
        // This guard ends with the block, which lets the next one take the same lock again.
        mutex_guard held(sc->sc_lock);
        sc->sc_open = UHID_CLOSED;
    }
    mutex_guard held(sc->sc_lock);
    sc->sc_closing = false;
    sc->sc_state = 0;
    return 0;
}

// The current input report through GET_REPORT, into a buffer of UHID_CHUNK bytes. The data start after
// the report-id byte, if there is one; *length is the input size.
int fetch_input(uhid_state* sc, uint8_t* buffer, const uint8_t** data)
{
    // A nonzero id precedes the data and needs room too. With id 3 and 8 data bytes, 9 are
    // requested and the data start at offset 1. An input size of 128 fits without an id but gives
    // ENOBUFS with one, as 129 exceeds UHID_CHUNK.
    const int extra = sc->sc_report_id != 0;
    if (sc->sc_isize + extra > UHID_CHUNK)
        return ENOBUFS;
    if (uhidev_get_report(sc->sc_hdev, UHID_INPUT_REPORT, buffer, sc->sc_isize + extra))
        return EIO;
    *data = buffer + extra;
    return 0;
}

int uhidread(dev_t dev, uio* io, int ioflags)
{
    uhid_state* sc = unit_of(dev);
    if (!sc)
        return ENXIO;
    uint8_t buffer[UHID_CHUNK];
    // Immediate mode asks the device for its present report, without waiting for input or touching
    // the queue. Each read yields at most one report.
    if (sc->sc_state & UHID_IMMED) {
        const uint8_t* data;
        TRY(fetch_input(sc, buffer, &data));
        return uiomove(const_cast<uint8_t*>(data), size_t(sc->sc_isize), io);
    }
    mutex_guard held(sc->sc_lock);
    // Both tests run only on an empty queue, so input already queued is still delivered while the
    // unit is closing. The loop looks again after each wakeup, as another reader may have emptied
    // the queue first. A signal ends the wait with its error.
    while (sc->sc_q.count == 0) {
        if (ioflags & VIO_NDELAY)
            return EWOULDBLOCK;
        if (sc->sc_closing)
            return EIO;
        TRY(cv_wait_sig(&sc->sc_cv, &sc->sc_lock));
    }
    // Returns what is there instead of filling the request. With 200 bytes queued and 300 wanted,
    // it moves 128, then 72, and returns with 100 left in resid.
    while (sc->sc_q.count > 0 && io->resid > 0) {
        const int n = q_to_b(&sc->sc_q, buffer, int(min<size_t>(io->resid, UHID_CHUNK)));
        mutex_exit(&sc->sc_lock);
        const int error = uiomove(buffer, size_t(n), io);
        // Retaken before the error test, because the guard releases the lock on every way out.
        // Bytes taken off the queue are not put back when the copy fails.
        mutex_enter(&sc->sc_lock);
        if (error)
            return error;
    }
    return 0;
}

int uhidwrite(dev_t dev, uio* io, int)
{
    uhid_state* sc = unit_of(dev);
    if (!sc)
        return ENXIO;
    const int size = sc->sc_osize;
    // A write must be exactly one report. With an output size of 64, a request of 63 or 65 bytes
    // gets EINVAL, as does every write to a device without output reports.
    if (size <= 0 || io->resid != size_t(size))
        return EINVAL;
    // The interrupt-out transfer carries at most UHIDEV_OSIZE bytes.
    if (sc->sc_raw && uint32_t(size) > UHIDEV_OSIZE)
        return EINVAL;
    if (!sc->sc_obuf)
        return EIO;
    TRY(uiomove(sc->sc_obuf, size_t(size), io));
    const usbd_status status = sc->sc_raw
                                   ? uhidev_write(sc->sc_hdev, sc->sc_obuf, size)
                                   : uhidev_set_report(sc->sc_hdev, UHID_OUTPUT_REPORT, sc->sc_obuf, size);
    return status ? EIO : 0;
}

int report_size(uhid_state* sc, int type)
{
    switch (type) {
    case UHID_INPUT_REPORT:
        return sc->sc_isize;
    case UHID_OUTPUT_REPORT:
        return sc->sc_osize;
    case UHID_FEATURE_REPORT:
        return sc->sc_fsize;
    // Marks an unknown type, which callers turn into EINVAL. Zero is a valid answer and means the
    // device has no data for that type.
    default:
        return -1;
    }
}

int get_report(uhid_state* sc, uhid_report_arg* re)
{
    const int size = report_size(sc, re->ugd_report_type);
    if (size < 0)
        return EINVAL;
    // The id byte is read but not passed on. A 16-byte feature report with id 2 is fetched as 17
    // bytes, and bytes 1 to 16 are copied out.
    const int extra = sc->sc_report_id != 0;
    if (size + extra > UHID_REPORT_DATA)
        return ENOBUFS;
    kmem_buffer buffer(size_t(size + extra));
    if (uhidev_get_report(sc->sc_hdev, re->ugd_report_type, buffer.data(), size + extra))
        return EIO;
    memcpy(re->ugd_data, buffer.data() + extra, size_t(size));
    return 0;
}

int set_report(uhid_state* sc, uhid_report_arg* re)
{
    const int size = report_size(sc, re->ugd_report_type);
    if (size < 0)
        return EINVAL;
    if (size > UHID_REPORT_DATA)
        return ENOBUFS;
    return uhidev_set_report(sc->sc_hdev, re->ugd_report_type, re->ugd_data, size) ? EIO : 0;
}

int set_immed(uhid_state* sc, int on)
{
    if (!on) {
        mutex_guard held(sc->sc_lock);
        sc->sc_state &= ~UHID_IMMED;
        return 0;
    }
    uint8_t buffer[UHID_CHUNK];
    const uint8_t* data;
    // A trial fetch decides whether the mode can be used. A device that fails the request gives
    // EOPNOTSUPP, while ENOBUFS for a report too large for the buffer passes through. The flag
    // changes only after success.
    if (int error = fetch_input(sc, buffer, &data))
        return error == EIO ? EOPNOTSUPP : error;
    mutex_guard held(sc->sc_lock);
    sc->sc_state |= UHID_IMMED;
    return 0;
}

// FIOSETOWN and TIOCSPGRP only confirm the receiver: a negative value names its group, a positive one
// the process.
int confirm_receiver(uhid_state* sc, int value, bool group_only)
{
    mutex_guard held(proc_lock);
    proc* p = receiver(sc);
    if (!p)
        return EINVAL;
    // For process 120 in group 100, TIOCSPGRP accepts 100, and FIOSETOWN accepts 120 or -100.
    // Other values give EPERM, and having no live receiver gives EINVAL.
    if (group_only)
        return value == p->pgrp->id ? 0 : EPERM;
    if (value < 0)
        return -value == p->pgrp->id ? 0 : EPERM;
    return value == p->pid ? 0 : EPERM;
}

int set_async(uhid_state* sc, int on, lwp* l)
{
    mutex_guard held(proc_lock);
    if (!on) {
        sc->sc_async = {};
        return 0;
    }
    // A live receiver blocks a new one, even when the caller is that receiver. The mark of a
    // process that has exited is simply replaced.
    if (receiver(sc))
        return EBUSY;
    sc->sc_async = proc_mark_of(l->process);
    return 0;
}

int uhidioctl(dev_t dev, ioctl_word command, void* data, int, lwp* l)
{
    uhid_state* sc = unit_of(dev);
    if (!sc)
        return ENXIO;
    switch (command) {
    case FIONBIO:
        // Nothing to store, since the non-blocking choice reaches uhidread with each call in
        // ioflags.
        return 0;
    case FIOASYNC:
        return set_async(sc, *static_cast<int*>(data), l);
    case FIOSETOWN:
        return confirm_receiver(sc, *static_cast<int*>(data), false);
    case TIOCSPGRP:
        return confirm_receiver(sc, *static_cast<int*>(data), true);
    case UHID_GET_REPORT_DESC: {
        auto* rd = static_cast<uhid_report_desc_arg*>(data);
        void* desc;
        int size;
        uhidev_get_report_desc(sc->sc_hdev, &desc, &size);
        zero(*rd);
        // A longer descriptor is cut to the size of the argument, and ugd_size reports the bytes
        // copied, not the full length.
        rd->ugd_size = min(size, UHID_REPORT_DATA);
        memcpy(rd->ugd_data, desc, size_t(rd->ugd_size));
        return 0;
    }
    case UHID_SET_IMMED:
        return set_immed(sc, *static_cast<int*>(data));
    case UHID_GET_REPORT:
        return get_report(sc, static_cast<uhid_report_arg*>(data));
    case UHID_SET_REPORT:
        return set_report(sc, static_cast<uhid_report_arg*>(data));
    case UHID_GET_REPORT_ID:
        *static_cast<int*>(data) = sc->sc_report_id;
        return 0;
    case UHID_GET_RAW:
        *static_cast<int*>(data) = sc->sc_raw;
        return 0;
    case UHID_SET_RAW:
        sc->sc_raw = *static_cast<int*>(data);
        return 0;
    case UGENIOC_GET_DEVICE_DESC:
        memcpy(data, &sc->sc_udev->ud_ddesc, USB_DEVICE_DESCRIPTOR_SIZE);
        return 0;
    case UGENIOC_GET_STRING_DESC: {
        auto* sd = static_cast<ugen_string_desc*>(data);
        int size;
        kmem_ptr<usb_string_descriptor> desc;
        if (usbd_get_string_desc(sc->sc_udev, sd->usd_string_index, sd->usd_language_id, desc.get(), &size))
            return EINVAL;
        zero(sd->usd_desc);
        memcpy(sd->usd_desc, desc.get(), min<size_t>(size_t(size), sizeof sd->usd_desc));
        return 0;
    }
    case UGENIOC_GET_DEVICEINFO: {
        auto* di = static_cast<usb_device_report*>(data);
        zero(*di);
        usbd_fill_deviceinfo(sc->sc_udev, di, true);
        return 0;
    }
    case UGENIOC_GET_DEVICEINFO_OLD: {
        // Without the earlier release's records nothing is filled in.
        auto* di = static_cast<usb_device_report_old*>(data);
        zero(*di);
        const int error =
            usb_subr_fill_30_hook.call_or(ENOSYS, sc->sc_udev, di, true, usbd_printBCD, usbd_devinfo_vp);
        return error == ENOSYS ? 0 : error;
    }
    default:
        return EINVAL;
    }
}

int uhidpoll(dev_t dev, int events, lwp* l)
{
    uhid_state* sc = unit_of(dev);
    if (!sc)
        return POLLHUP;
    // Output counts as always ready, so only the input events look at the queue.
    int revents = events & (POLLOUT | POLLWRNORM);
    if (events & (POLLIN | POLLRDNORM)) {
        // Testing the queue and recording the poller under one lock means that a report arriving
        // in between cannot be missed.
        mutex_guard held(sc->sc_lock);
        if (sc->sc_q.count > 0)
            revents |= events & (POLLIN | POLLRDNORM);
        else
            selrecord(l, &sc->sc_rsel);
    }
    return revents;
}

void filt_uhidrdetach(struct knote* kn)
{
    auto* sc = static_cast<uhid_state*>(kn->hook);
    mutex_guard held(sc->sc_lock);
    selremove_knote(&sc->sc_rsel, kn);
}

int filt_uhidread(struct knote* kn, long hint)
{
    auto* sc = static_cast<uhid_state*>(kn->hook);
    auto count = [&] {
        kn->kev.data = sc->sc_q.count;
        return kn->kev.data > 0;
    };
    // With this hint the caller already holds the unit lock; for other hints it is taken here.
    if (hint & NOTE_SUBMIT)
        return count();
    mutex_guard held(sc->sc_lock);
    return count();
}

constexpr filterops uhidread_filtops = {
    .flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
    .detach = filt_uhidrdetach,
    .event = filt_uhidread,
};

int uhidkqfilter(dev_t dev, struct knote* kn)
{
    uhid_state* sc = unit_of(dev);
    if (!sc)
        return ENXIO;
    switch (kn->kev.filter) {
    case EVFILT_READ:
        kn->ops = &uhidread_filtops;
        break;
    case EVFILT_WRITE:
        // Writes are always ready, so this knote never joins the select record and needs no hook.
        kn->ops = &seltrue_filtops;
        return 0;
    default:
        return EINVAL;
    }
    // The hook has to be in place before the knote is recorded, because the next notification
    // calls the filter, which reads it.
    kn->hook = sc;
    mutex_guard held(sc->sc_lock);
    selrecord_knote(&sc->sc_rsel, kn);
    return 0;
}

} // namespace

cfattach uhid_ca = {
    .name = "uhid",
    .private_size = sizeof(uhid_state),
    .match = uhid_match,
    .attach = uhid_attach,
    .detach = uhid_detach,
};

// DEVSW_MPSAFE means the entry points run without the kernel lock, so they depend on the unit lock
// and proc_lock alone.
extern const cdevsw uhid_cdevsw = {
    .open = uhidopen,
    .cancel = uhidcancel,
    .close = uhidclose,
    .read = uhidread,
    .write = uhidwrite,
    .ioctl = uhidioctl,
    .stop = nullptr,
    .poll = uhidpoll,
    .mmap = nommap,
    .kqfilter = uhidkqfilter,
    .discard = enodev,
    .devtounit = dev_minor_unit,
    .driver = &uhid_cd,
    .flags = DEVSW_MPSAFE,
};
