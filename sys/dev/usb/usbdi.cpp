// Pipes and transfers: the queue of each pipe, hand-over to the host controller, completion and abort.
//
// Only the head of a pipe's queue is ever with the controller, and its callback has returned before the
// next one starts, so the transfers of one pipe complete in the order they were queued.
#include <limits>

#include "abi/reboot.h"
#include "arch/mips/cpu.h"
#include "arch/mips/curlwp.h"
#include "dev/usb/usb_guard.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sched/sched.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/atomic.h"
#include "lib/list.h"
#include "lib/string.h"

static constexpr unsigned USB_TIMEOUT_SECONDS_LIMIT = 131071; // ms beyond which ms × hz would overflow
static constexpr int USB_RATECHECK_MS = 250;

bool usb_bus_polling(const usbd_bus* bus) { return bus->ub_usepolling != 0; }

// The precondition for touching a pipe's queue. While the bus polls, usbd_transfer takes no lock,
// so ownership of ub_lock can't be demanded then.
static bool bus_locked_or_polling(const usbd_bus* bus)
{
    return usb_bus_polling(bus) || mutex_owned(bus->ub_lock);
}

// Tells whether data flows from the device to the host. A control transfer takes its direction
// from the request it carries, since its endpoint address doesn't give it; the others take it from
// the direction bit of the address.
bool usbd_xfer_isread(const usbd_xfer* xfer)
{
    if (xfer->ux_rqflags & URQ_REQUEST)
        return usb_request_reads(xfer->ux_request);
    return UE_GET_DIR(xfer->ux_pipe->up_endpoint->ue_edesc->bEndpointAddress) == UE_DIR_IN;
}

// The pipe queue, singly linked through ux_next.

static void queue_append(usbd_pipe* pipe, usbd_xfer* xfer)
{
    // A transfer may be reused, so an old link must not drag other transfers in behind it. An
    // empty queue has both head and tail null, and the tail is what is tested here.
    xfer->ux_next = nullptr;
    if (pipe->up_queue_tail)
        pipe->up_queue_tail->ux_next = xfer;
    else
        pipe->up_queue_head = xfer;
    pipe->up_queue_tail = xfer;
}

static usbd_xfer* queue_remove_head(usbd_pipe* pipe)
{
    usbd_xfer* head = pipe->up_queue_head;
    if (head) {
        pipe->up_queue_head = head->ux_next;
        // Taking the last transfer must clear the tail too. Otherwise the next queue_append would
        // link behind a transfer that has left, and the head would stay null.
        if (!pipe->up_queue_head)
            pipe->up_queue_tail = nullptr;
        head->ux_next = nullptr;
    }
    return head;
}

// Takes a transfer out of the queue wherever it stands.
static void queue_remove(usbd_pipe* pipe, usbd_xfer* xfer)
{
    // The helper gets both head and tail so that removing either end keeps the two consistent. A
    // transfer that isn't in the queue is left untouched.
    if (unlink_from_chain<&usbd_xfer::ux_next>(pipe->up_queue_head, pipe->up_queue_tail, xfer))
        xfer->ux_next = nullptr;
}

// Pipes

static void usbd_clear_endpoint_stall_task(void* arg)
{
    usbd_pipe* pipe = static_cast<usbd_pipe*>(arg);
    (void)usbd_clear_endpoint_stall(pipe);
}

// Counts one more user of the endpoint. An exclusive open succeeds only while the count is 0; a
// shared one adds to it until the counter is full. Each success must be paired with
// usbd_endpoint_release, which usbd_close_pipe does for an open pipe.
usbd_status usbd_endpoint_acquire(usbd_device* dev, usbd_endpoint* ep, int flags)
{
    mutex_guard held(dev->ud_bus->ub_lock);
    if (ep->ue_refcnt == std::numeric_limits<int>::max() || (ep->ue_refcnt > 0 && (flags & PIPE_EXCLUSIVE)))
        return USBD_IN_USE;
    ++ep->ue_refcnt;
    return USBD_NORMAL_COMPLETION;
}

void usbd_endpoint_release(usbd_device* dev, usbd_endpoint* ep)
{
    mutex_guard held(dev->ud_bus->ub_lock);
    KASSERT(ep->ue_refcnt > 0);
    --ep->ue_refcnt;
}

// Builds a pipe on an endpoint and lets the controller open it. On failure everything taken here
// is given back in reverse order and *result is not written. The interface reference is not taken
// here: usbd_open_pipe_ival takes it, yet usbd_close_pipe drops it whenever `iface` is not null.
usbd_status usbd_setup_pipe_flags(usbd_device* dev, usbd_interface* iface, usbd_endpoint* ep, int ival,
                                  usbd_pipe** result, uint8_t flags)
{
    usbd_bus* bus = dev->ud_bus;
    if (usbd_status err = usbd_endpoint_acquire(dev, ep, flags))
        return err;
    // The size comes from the bus, not from usbd_pipe, so the same ub_pipesize must be given when
    // the pipe is freed. Zeroed memory is what makes the queue empty, the pipe idle and not
    // aborting, and the spare slot vacant.
    auto* pipe = static_cast<usbd_pipe*>(kmem_zalloc(bus->ub_pipesize, KM_SLEEP));
    pipe->up_iface = iface;
    pipe->up_dev = dev;
    pipe->up_endpoint = ep;
    pipe->up_serialise = 1;
    pipe->up_interval = ival;
    pipe->up_flags = flags;
    cv_init(&pipe->up_callingcv, "usbpipecb");
    usb_init_task(&pipe->up_async_task, usbd_clear_endpoint_stall_task, pipe, USB_TASKQ_MPSAFE);
    // The controller's open runs after the fields are filled in, so it sees them and may change
    // the defaults, such as up_serialise.
    if (usbd_status err = bus->ub_methods->open(pipe)) {
        cv_destroy(&pipe->up_callingcv);
        kmem_free(pipe, bus->ub_pipesize);
        usbd_endpoint_release(dev, ep);
        return err;
    }
    *result = pipe;
    return USBD_NORMAL_COMPLETION;
}

usbd_status usbd_setup_pipe(usbd_device* dev, usbd_interface* iface, usbd_endpoint* ep, int ival,
                            usbd_pipe** pipe)
{
    return usbd_setup_pipe_flags(dev, iface, ep, ival, pipe, 0);
}

// Finds the endpoint by its full address, direction bit included, and opens a pipe on it. The
// interface reference is taken first so that the interface is held during the search; it is
// dropped again on any error and otherwise belongs to the pipe until it is closed.
usbd_status usbd_open_pipe_ival(usbd_interface* iface, uint8_t address, uint8_t flags, usbd_pipe** pipe,
                                int ival)
{
    if (usbd_status err = usbd_iface_piperef(iface))
        return err;
    usbd_endpoint* found = nullptr;
    // This status stands if the loop ends without a match. An endpoint with no descriptor ends the
    // search at once with USBD_IOERROR, even if a later one would have matched.
    usbd_status err = USBD_BAD_ADDRESS;
    for (int i = 0; i < iface->ui_idesc->bNumEndpoints; ++i) {
        usbd_endpoint* ep = &iface->ui_endpoints[i];
        if (!ep->ue_edesc) {
            err = USBD_IOERROR;
            break;
        }
        if (ep->ue_edesc->bEndpointAddress == address) {
            found = ep;
            break;
        }
    }
    if (found)
        err = usbd_setup_pipe_flags(iface->ui_dev, iface, found, ival, pipe, flags);
    if (err)
        usbd_iface_pipeunref(iface);
    return err;
}

usbd_status usbd_open_pipe(usbd_interface* iface, uint8_t address, uint8_t flags, usbd_pipe** pipe)
{
    return usbd_open_pipe_ival(iface, address, flags, pipe, USBD_DEFAULT_INTERVAL);
}

// Opens an exclusive pipe that carries one transfer over and over. usb_transfer_complete leaves
// that transfer in the queue and starts it again after each callback, until up_repeat is cleared.
// The pipe owns the transfer through up_intrxfer, and usbd_close_pipe destroys it.
usbd_status usbd_open_pipe_intr(usbd_interface* iface, uint8_t address, uint8_t flags, usbd_pipe** result,
                                void* priv, void* buffer, uint32_t length, usbd_callback callback, int ival)
{
    usbd_pipe* pipe;
    const uint8_t pipe_flags = PIPE_EXCLUSIVE | (flags & XFER_MPSAFE ? PIPE_MPSAFE : 0);
    if (usbd_status err = usbd_open_pipe_ival(iface, address, pipe_flags, &pipe, ival))
        return err;
    usbd_xfer* xfer;
    if (const int error = usbd_create_xfer(pipe, length, flags, 0, &xfer)) {
        usbd_close_pipe(pipe);
        return usbd_status(error == ENOMEM ? USBD_NOMEM : error);
    }
    usbd_setup_xfer(xfer, priv, buffer, length, flags, USBD_NO_TIMEOUT, callback);
    // Both fields are set before the transfer is started, since it may complete, and look at
    // up_repeat, before usbd_transfer has returned.
    pipe->up_intrxfer = xfer;
    pipe->up_repeat = 1;
    const usbd_status err = usbd_transfer(xfer);
    if (err != USBD_IN_PROGRESS) {
        // The transfer is destroyed by hand here, so the pipe must forget it first, or
        // usbd_close_pipe would destroy it a second time.
        pipe->up_intrxfer = nullptr;
        pipe->up_repeat = 0;
        usbd_destroy_xfer(xfer);
        usbd_close_pipe(pipe);
        return err;
    }
    *result = pipe;
    return USBD_NORMAL_COMPLETION;
}

// Tears the pipe down in stages: queue emptied and controller closed under the bus lock, then the
// pipe's own transfers, its task, the endpoint and interface references, and last the memory. It
// can sleep, and the pipe must not be used afterwards.
void usbd_close_pipe(usbd_pipe* pipe)
{
    usbd_bus* bus = pipe->up_dev->ud_bus;
    {
        mutex_guard held(bus->ub_lock);
        if (pipe->up_queue_head) {
            printf("WARNING: pipe closed with active xfers on addr %d\n", pipe->up_dev->ud_addr);
            usbd_ar_pipe(pipe);
        }
        pipe->up_methods->close(pipe);
    }
    cv_destroy(&pipe->up_callingcv);
    // The interrupt transfer and the spare must go while the pipe still exists, because destroying
    // a transfer reads ux_pipe to reach the device and, for a damaged guard, the endpoint.
    if (usbd_xfer* xfer = std::exchange(pipe->up_intrxfer, nullptr))
        usbd_destroy_xfer(xfer);
    if (usbd_xfer* xfer = std::exchange(pipe->up_spare, nullptr))
        usbd_destroy_xfer(xfer);
    // The stall task has the pipe itself as its argument, so it must be out of the queue and
    // finished before the pipe is freed.
    usb_rem_task_wait(pipe->up_dev, &pipe->up_async_task, USB_TASKQ_DRIVER, nullptr);
    usbd_endpoint_release(pipe->up_dev, pipe->up_endpoint);
    if (pipe->up_iface)
        usbd_iface_pipeunref(pipe->up_iface);
    kmem_free(pipe, bus->ub_pipesize);
}

void usbd_kill_pipe(usbd_pipe* pipe)
{
    usbd_abort_pipe(pipe);
    usbd_close_pipe(pipe);
}

// Ends everything queued, then accepts transfers again. Callers that need the pipe to stay shut in
// between use usbd_suspend_pipe, after which usbd_transfer answers USBD_CANCELLED until
// usbd_resume_pipe.
void usbd_abort_pipe(usbd_pipe* pipe)
{
    usbd_suspend_pipe(pipe);
    usbd_resume_pipe(pipe);
}

void usbd_suspend_pipe(usbd_pipe* pipe)
{
    mutex_guard held(pipe->up_dev->ud_bus->ub_lock);
    usbd_ar_pipe(pipe);
}

void usbd_resume_pipe(usbd_pipe* pipe)
{
    mutex_guard held(pipe->up_dev->ud_bus->ub_lock);
    pipe->up_aborting = 0;
}

void usbd_abort_default_pipe(usbd_device* dev) { usbd_abort_pipe(dev->ud_pipe0); }

// Resets the data toggle on the controller's side and then clears the halt feature on the device.
// The two belong together: clearing a halt sets the device's toggle back to DATA0, and the host
// has to start from the same point.
usbd_status usbd_clear_endpoint_stall(usbd_pipe* pipe)
{
    usbd_clear_endpoint_toggle(pipe);
    return usbd_clear_endpoint_feature(pipe->up_dev, pipe->up_endpoint->ue_edesc->bEndpointAddress,
                                       UF_ENDPOINT_HALT);
}

// Leaves the work to the pipe's task on the driver queue, so the caller doesn't wait for it. The
// task drops the result, so a failure is not reported.
void usbd_clear_endpoint_stall_async(usbd_pipe* pipe)
{
    usb_add_task(pipe->up_dev, &pipe->up_async_task, USB_TASKQ_DRIVER);
}

void usbd_clear_endpoint_toggle(usbd_pipe* pipe) { pipe->up_methods->cleartoggle(pipe); }

usbd_device* usbd_pipe2device_handle(usbd_pipe* pipe) { return pipe->up_dev; }

usbd_pipe* usbd_get_pipe0(usbd_device* dev) { return dev->ud_pipe0; }

// Aborting, with the bus lock held: every queued transfer ends, and no callback of the pipe still runs.
void usbd_ar_pipe(usbd_pipe* pipe)
{
    mutex* lock = pipe->up_dev->ud_bus->ub_lock;
    KASSERT(mutex_owned(lock));
    pipe->up_abortlwp = curlwp;
    // These are set before the loop. With up_repeat at 0 a completion takes the transfer off the
    // queue instead of restarting it, with up_running at 0 it starts no successor, and up_aborting
    // keeps usbd_transfer from adding new ones while the lock is released.
    pipe->up_repeat = 0;
    pipe->up_running = 0;
    pipe->up_aborting = 1;
    while (usbd_xfer* xfer = pipe->up_queue_head) {
        if (xfer->ux_status == USBD_NOT_STARTED) {
            // Never given to the controller: it ends here, and a synchronous caller must not sleep on.
            queue_remove_head(pipe);
            xfer->ux_status = USBD_CANCELLED;
            xfer->ux_done = 1;
            cv_broadcast(&xfer->ux_cv);
            continue;
        }
        pipe->up_methods->abort(xfer);
        // The transfer may be gone once its callback has run, so from here on `xfer` is only
        // compared as a pointer and not followed.
        while (pipe->up_callingxfer == xfer)
            cv_wait(&pipe->up_callingcv, lock);
        if (pipe->up_queue_head == xfer) {
            // The controller did not complete it: take it off so that the loop ends.
            queue_remove_head(pipe);
        }
    }
    // A transfer leaves the queue before its callback runs, so an empty queue doesn't mean that no
    // callback is active. This wait covers one that was already running when the abort began.
    while (pipe->up_callingxfer)
        cv_wait(&pipe->up_callingcv, lock);
    pipe->up_abortlwp = nullptr;
}

// Transfers

// The guards around transfer buffers (see usb_guard.h): checks made and buffers found damaged.
static unsigned guard_checks, guard_damaged;

SYSCTL_SETUP(sysctl_hw_usb_guard_setup)
{
    const sysctl_dir guard =
        sysctl_dir(log, {CTL_HW}).node("usb", "USB").node("guard", "guard bytes around transfer buffers");
    guard.value("checks", "guards checked", &guard_checks);
    guard.value("damaged", "buffers whose guards were found damaged", &guard_damaged);
}

// Allocates a buffer of `length` usable bytes, which must not be 0. With the guard boot flag set,
// the block is larger and the returned pointer is the one usb_guard_fill gives, which need not be
// the start of the block.
static void* transfer_buffer_alloc(usbd_xfer* xfer, size_t length)
{
    // Remembered per transfer because transfer_buffer_free must pass back the same block and size
    // that were allocated here.
    xfer->ux_guarded = boothowto & RB_GUARD_BUFFERS;
    if (!xfer->ux_guarded)
        return kmem_alloc(length, KM_SLEEP);
    return usb_guard_fill(kmem_alloc(usb_guard_size(length), KM_SLEEP), length);
}

// Each damaged buffer is said and counted once; `when` says where it was found.
static void transfer_buffer_check(usbd_xfer* xfer, const char* when)
{
    if (!xfer->ux_guarded || !xfer->ux_buf)
        return;
    atomic_inc_uint(&guard_checks);
    if (xfer->ux_guard_damaged || usb_guard_intact(xfer->ux_buf, xfer->ux_bufsize))
        return;
    xfer->ux_guard_damaged = true;
    atomic_inc_uint(&guard_damaged);
    const usbd_pipe* pipe = xfer->ux_pipe;
    printf("usb: guard bytes of a %u-byte transfer buffer damaged (address %u, endpoint 0x%02x), seen %s\n",
           unsigned(xfer->ux_bufsize), unsigned(pipe->up_dev->ud_addr),
           unsigned(pipe->up_endpoint->ue_edesc->bEndpointAddress), when);
}

// Gives the buffer back without clearing ux_buf or ux_bufsize, so a caller that keeps the transfer
// must set both anew, as usbd_take_xfer does. A guarded buffer is checked one last time while its
// guards can still be read.
static void transfer_buffer_free(usbd_xfer* xfer)
{
    if (!xfer->ux_buf)
        return;
    if (!xfer->ux_guarded) {
        kmem_free(xfer->ux_buf, xfer->ux_bufsize);
        return;
    }
    transfer_buffer_check(xfer, "as it was freed");
    kmem_free(usb_guard_block(xfer->ux_buf), usb_guard_size(xfer->ux_bufsize));
}

static void usbd_xfer_timeout(void* arg);
static void usbd_xfer_timeout_task(void* arg);

// Makes a transfer bound to one pipe, with its own buffer of `length` bytes, or none if that is 0.
// It returns an errno value, not a usbd_status, and may sleep. The result goes back through
// usbd_destroy_xfer or usbd_return_xfer.
int usbd_create_xfer(usbd_pipe* pipe, size_t length, unsigned flags, unsigned nframes, usbd_xfer** result)
{
    usbd_bus* bus = pipe->up_dev->ud_bus;
    usbd_xfer* xfer = bus->ub_methods->allocx(bus, nframes);
    if (!xfer)
        return ENOMEM;
    xfer->ux_bus = bus;
    callout_init(&xfer->ux_callout, CALLOUT_MPSAFE);
    callout_setfunc(&xfer->ux_callout, usbd_xfer_timeout, xfer);
    cv_init(&xfer->ux_cv, "usbxfer");
    usb_init_task(&xfer->ux_aborttask, usbd_xfer_timeout_task, xfer, USB_TASKQ_MPSAFE);
    xfer->ux_pipe = pipe;
    xfer->ux_flags = flags;
    xfer->ux_nframes = nframes;
    xfer->ux_methods = pipe->up_methods;
    if (length) {
        xfer->ux_buf = transfer_buffer_alloc(xfer, length);
        xfer->ux_bufsize = length;
    }
    // The controller's init comes last so that it finds the buffer and frame count in place.
    if (xfer->ux_methods->init) {
        if (const int error = xfer->ux_methods->init(xfer)) {
            transfer_buffer_free(xfer);
            callout_destroy(&xfer->ux_callout);
            bus->ub_methods->freex(bus, xfer);
            return error;
        }
    }
    *result = xfer;
    return 0;
}

static void usbd_free_xfer(usbd_xfer* xfer);

// Undoes usbd_create_xfer. The controller's fini runs first, while the buffer and all other parts
// of the transfer still exist. The transfer must no longer be queued.
void usbd_destroy_xfer(usbd_xfer* xfer)
{
    if (xfer->ux_methods->fini)
        xfer->ux_methods->fini(xfer);
    usbd_free_xfer(xfer);
}

static void usbd_free_xfer(usbd_xfer* xfer)
{
    usbd_bus* bus = xfer->ux_bus;
    transfer_buffer_free(xfer);
    {
        mutex_guard held(bus->ub_lock);
        // The callout is halted before the task is removed because its handler is what queues the
        // task; the other way round, a late timeout could queue it again. Both calls are given the
        // bus lock, which the two handlers need in order to finish.
        callout_halt(&xfer->ux_callout, bus->ub_lock);
        usb_rem_task_wait(xfer->ux_pipe->up_dev, &xfer->ux_aborttask, USB_TASKQ_HC, bus->ub_lock);
    }
    callout_destroy(&xfer->ux_callout);
    cv_destroy(&xfer->ux_cv);
    bus->ub_methods->freex(bus, xfer);
}

// Gets a transfer for a single request, reusing the pipe's spare if there is one. Under the lock
// the slot is emptied as it is read, so two callers can't get the same spare. The caller still has
// to set the transfer up, and hands it back with usbd_return_xfer.
int usbd_take_xfer(usbd_pipe* pipe, size_t length, usbd_xfer** result)
{
    usbd_xfer* xfer;
    {
        mutex_guard held(pipe->up_dev->ud_bus->ub_lock);
        xfer = std::exchange(pipe->up_spare, nullptr);
    }
    if (!xfer)
        return usbd_create_xfer(pipe, length, 0, 0, result);
    // The buffer is always of the request's own size, so that the guards sit right behind it.
    if (xfer->ux_bufsize != length) {
        // The old buffer must be freed before the new one is allocated, since allocation rewrites
        // ux_guarded, which the free relies on. For example, a spare with 64 bytes asked for 512
        // gets a new buffer, while one asked for 64 keeps its own along with its damage mark.
        transfer_buffer_free(xfer);
        xfer->ux_buf = length ? transfer_buffer_alloc(xfer, length) : nullptr;
        xfer->ux_bufsize = uint32_t(length);
        xfer->ux_guard_damaged = false;
    }
    *result = xfer;
    return 0;
}

void usbd_return_xfer(usbd_xfer* xfer)
{
    usbd_pipe* pipe = xfer->ux_pipe;
    // A controller's own setup of a transfer may depend on its length; a timeout or abort may be in flight.
    const bool idle = xfer->ux_done && !pipe->up_methods->init && !xfer->ux_timeout_set &&
                      !usb_task_pending(pipe->up_dev, &xfer->ux_aborttask);
    if (idle) {
        // The slot holds one transfer. If it is vacant, the exchange stores this one and leaves
        // `xfer` null, so nothing is destroyed below; if it is taken, `xfer` is unchanged and gets
        // destroyed.
        mutex_guard held(pipe->up_dev->ud_bus->ub_lock);
        if (!pipe->up_spare)
            xfer = std::exchange(pipe->up_spare, xfer);
    }
    if (xfer)
        usbd_destroy_xfer(xfer);
}

// Prepares a transfer for one run and wipes what an earlier run left, as transfers are reused. The
// length isn't compared with the buffer here; usbd_transfer does that. A null `buffer` means the
// transfer's own one.
void usbd_setup_xfer(usbd_xfer* xfer, void* priv, void* buffer, uint32_t length, uint16_t flags,
                     uint32_t timeout, usbd_callback callback)
{
    xfer->ux_priv = priv;
    xfer->ux_buffer = buffer;
    xfer->ux_length = length;
    xfer->ux_actlen = 0;
    xfer->ux_flags = flags;
    xfer->ux_timeout = timeout;
    // usbd_ar_pipe and the signal path of usbd_transfer read this status as "the controller never
    // had it".
    xfer->ux_status = USBD_NOT_STARTED;
    xfer->ux_callback = callback;
    xfer->ux_rqflags &= ~URQ_REQUEST;
    xfer->ux_nframes = 0;
}

void usbd_setup_default_xfer(usbd_xfer* xfer, usbd_device*, void* priv, uint32_t timeout,
                             const usb_device_request* request, void* buffer, uint32_t length, uint16_t flags,
                             usbd_callback callback)
{
    usbd_setup_xfer(xfer, priv, buffer, length, flags, timeout, callback);
    memcpy(&xfer->ux_request, request, sizeof xfer->ux_request);
    // Must follow usbd_setup_xfer, which clears this flag. The request itself was copied, so the
    // caller's may go out of scope.
    xfer->ux_rqflags |= URQ_REQUEST;
}

// The total is the sum of the frames: lengths of 192, 192 and 188 give 572 bytes, which must fit
// the transfer's own buffer. The array is kept by pointer, so it has to outlive the transfer.
void usbd_setup_isoc_xfer(usbd_xfer* xfer, void* priv, const uint16_t* frame_lengths, uint32_t nframes,
                          uint16_t flags, usbd_callback callback)
{
    uint32_t length = 0;
    for (uint32_t i = 0; i < nframes; ++i)
        length += frame_lengths[i];
    usbd_setup_xfer(xfer, priv, nullptr, length, flags, USBD_NO_TIMEOUT, callback);
    xfer->ux_frlengths = const_cast<uint16_t*>(frame_lengths);
    // Set after usbd_setup_xfer, which puts the count back to 0.
    xfer->ux_nframes = nframes;
}

// With the bus lock held: hands the next queued transfer to the controller, or leaves the pipe idle.
static void usbd_start_next(usbd_pipe* pipe)
{
    KASSERT(bus_locked_or_polling(pipe->up_dev->ud_bus));
    usbd_xfer* head = pipe->up_queue_head;
    if (!head) {
        pipe->up_running = 0;
        return;
    }
    // If the controller doesn't take the head, the pipe is marked idle, so that the next
    // usbd_transfer goes to the controller instead of waiting for a completion that won't come.
    if (pipe->up_methods->start(head) != USBD_IN_PROGRESS)
        pipe->up_running = 0;
}

// Queues a transfer and, if the pipe is idle, gives it to the controller. Without XFER_SYNCHRONOUS
// it returns at once, normally with USBD_IN_PROGRESS, and the callback tells the rest. With it,
// the caller sleeps until ux_done and gets the final status. The bus lock must not be held on
// entry.
usbd_status usbd_transfer(usbd_xfer* xfer)
{
    usbd_pipe* pipe = xfer->ux_pipe;
    usbd_bus* bus = pipe->up_dev->ud_bus;
    xfer->ux_done = 0;
    if (xfer->ux_length > 0) {
        // The controller always works on the transfer's own buffer, which must hold the whole length.
        if (xfer->ux_length > xfer->ux_bufsize)
            return USBD_INVAL;
        // Outgoing data is copied into the transfer's own buffer before the start; incoming data
        // is copied back in usb_transfer_complete. If both pointers are the same, no copy is
        // needed either way.
        if (!xfer->ux_buffer)
            xfer->ux_buffer = xfer->ux_buf;
        else if (xfer->ux_buffer != xfer->ux_buf && !usbd_xfer_isread(xfer))
            memcpy(xfer->ux_buf, xfer->ux_buffer, xfer->ux_length);
    }
    // Read once, so that each later exit releases the lock exactly if it was taken here.
    const bool polling = usb_bus_polling(bus);
    if (!polling)
        mutex_enter(bus->ub_lock);
    if (pipe->up_aborting) {
        if (!polling)
            mutex_exit(bus->ub_lock);
        return USBD_CANCELLED;
    }
    queue_append(pipe, xfer);
    usbd_status err;
    // On a busy serialised pipe the transfer just waits; usb_transfer_complete of the one before
    // it starts it. With up_serialise at 0, each transfer goes to the controller straight away.
    if (pipe->up_running && pipe->up_serialise) {
        err = USBD_IN_PROGRESS;
    } else {
        pipe->up_running = 1;
        err = pipe->up_methods->transfer(xfer);
    }
    if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) {
        // Refused: it leaves the queue again, with no callback.
        if (pipe->up_queue_head == xfer) {
            queue_remove_head(pipe);
            usbd_start_next(pipe);
        }
        if (!polling)
            mutex_exit(bus->ub_lock);
        return err;
    }
    if (!(xfer->ux_flags & XFER_SYNCHRONOUS)) {
        if (!polling)
            mutex_exit(bus->ub_lock);
        return err;
    }
    bool interrupted = false;
    // The loop tests ux_done and not the wakeup, as a condition variable may wake without the
    // transfer having ended. When polling, nobody would wake the sleeper, so the controller's
    // transfer method must have completed it before returning.
    while (!xfer->ux_done) {
        if (usb_bus_polling(bus))
            panic("usbd_transfer: not done");
        if (xfer->ux_flags & XFER_SYNCHRONOUS_SIG) {
            // A signal that arrives together with the completion is ignored: once ux_done is set,
            // the loop ends with the real status.
            if (cv_wait_sig(&xfer->ux_cv, bus->ub_lock) != 0 && !xfer->ux_done) {
                if (xfer->ux_status == USBD_NOT_STARTED) {
                    // Still queued behind another: the controller never had it, and its abort would be
                    // taken for the transfer it has.
                    queue_remove(pipe, xfer);
                    xfer->ux_status = USBD_CANCELLED;
                    xfer->ux_done = 1;
                } else {
                    pipe->up_methods->abort(xfer);
                }
                interrupted = true;
                break;
            }
        } else {
            cv_wait(&xfer->ux_cv, bus->ub_lock);
        }
    }
    // The transfer itself ends cancelled; its waiter learns that a signal ended it, not the device.
    err = interrupted && xfer->ux_status == USBD_CANCELLED ? USBD_INTERRUPTED : xfer->ux_status;
    if (!polling)
        mutex_exit(bus->ub_lock);
    return err;
}

usbd_status usbd_sync_transfer(usbd_xfer* xfer)
{
    xfer->ux_flags |= XFER_SYNCHRONOUS;
    return usbd_transfer(xfer);
}

usbd_status usbd_sync_transfer_sig(usbd_xfer* xfer)
{
    xfer->ux_flags |= XFER_SYNCHRONOUS | XFER_SYNCHRONOUS_SIG;
    return usbd_transfer(xfer);
}

void usbd_get_xfer_status(usbd_xfer* xfer, void** priv, void** buffer, uint32_t* count, usbd_status* status)
{
    if (priv)
        *priv = xfer->ux_priv;
    if (buffer)
        *buffer = xfer->ux_buffer;
    if (count)
        *count = xfer->ux_actlen;
    if (status)
        *status = xfer->ux_status;
}

void* usbd_get_buffer(usbd_xfer* xfer) { return xfer->ux_buf; }

// Finishes a transfer whose final status the controller has set. It takes it off the queue,
// settles the status, copies incoming data out, runs the callback and starts the next one. The bus
// lock is held on entry and return but released around the callback, so the pipe's state may have
// changed afterwards.
void usb_transfer_complete(usbd_xfer* xfer)
{
    usbd_pipe* pipe = xfer->ux_pipe;
    usbd_bus* bus = pipe->up_dev->ud_bus;
    const bool polling = usb_bus_polling(bus);
    KASSERT(bus_locked_or_polling(bus));

    // Some devices take outgoing data without acknowledging it. For them a timeout counts as
    // complete success. This comes before `erred` is worked out, so such a timeout doesn't stop
    // the queue.
    if ((pipe->up_dev->ud_quirks->uq_flags & UQ_MISS_OUT_ACK) && xfer->ux_status == USBD_TIMEOUT &&
        !usbd_xfer_isread(xfer)) {
        xfer->ux_status = USBD_NORMAL_COMPLETION;
        xfer->ux_actlen = xfer->ux_length;
    }
    const bool erred = xfer->ux_status == USBD_CANCELLED || xfer->ux_status == USBD_TIMEOUT;
    // Remembered before the callback, as usbd_ar_pipe may clear up_repeat while the lock is
    // released. The transfer's place in the queue follows the value read here.
    const bool repeat = pipe->up_repeat;
    // One ended behind the head, by an abort or a timeout, leaves the queue too: its driver may free it.
    if (!repeat && pipe->up_queue_head == xfer)
        queue_remove_head(pipe);
    else if (!repeat)
        queue_remove(pipe, xfer);

    const uint8_t type = UE_GET_XFERTYPE(pipe->up_endpoint->ue_edesc->bmAttributes);
    ++bus->ub_stats.uds_requests[type];

    xfer->ux_done = 1;
    // A transfer of 64 bytes that moved 10 becomes USBD_SHORT_XFER unless XFER_SHORT_OK is set.
    // The callback and a synchronous caller both see this adjusted status.
    if (xfer->ux_status == USBD_NORMAL_COMPLETION && xfer->ux_actlen < xfer->ux_length &&
        !(xfer->ux_flags & XFER_SHORT_OK))
        xfer->ux_status = USBD_SHORT_XFER;

    pipe->up_methods->done(xfer);

    // Runs after the controller's done method and before the callback, which expects the data in
    // the caller's buffer. The count is capped at ux_length so that a larger reported length can't
    // run past that buffer.
    if (xfer->ux_length > 0 && usbd_xfer_isread(xfer) && xfer->ux_buffer != xfer->ux_buf)
        memcpy(xfer->ux_buffer, xfer->ux_buf, min(xfer->ux_actlen, xfer->ux_length));
    transfer_buffer_check(xfer, "at its completion");

    if (xfer->ux_callback) {
        if (polling) {
            xfer->ux_callback(xfer, xfer->ux_priv, xfer->ux_status);
        } else {
            // Marks the callback as running while the lock is released, so that usbd_ar_pipe can
            // wait for it on up_callingcv.
            pipe->up_callingxfer = xfer;
            {
                mutex_released unlocked(bus->ub_lock);
                xfer->ux_callback(xfer, xfer->ux_priv, xfer->ux_status);
            }
            pipe->up_callingxfer = nullptr;
            cv_broadcast(&pipe->up_callingcv);
            if (xfer->ux_flags & XFER_SYNCHRONOUS)
                cv_broadcast(&xfer->ux_cv);
        }
    } else if ((xfer->ux_flags & XFER_SYNCHRONOUS) && !polling) {
        cv_broadcast(&xfer->ux_cv);
    }

    // A repeating transfer never left the head of the queue, so usbd_start_next below hands over
    // this same one again. If up_repeat was cleared during the callback, usbd_ar_pipe removes it
    // instead.
    if (repeat && pipe->up_repeat) {
        xfer->ux_actlen = 0;
        xfer->ux_status = USBD_NOT_STARTED;
    } else if (erred && pipe->up_iface) {
        // The queue stays stopped until the driver clears the endpoint or closes the pipe.
        pipe->up_running = 0;
        return;
    }
    if (pipe->up_running && pipe->up_serialise)
        usbd_start_next(pipe);
}

// The generic timeout, for controllers that use it.

static bool usbd_xfer_probe_timeout(usbd_xfer* xfer)
{
    usbd_bus* bus = xfer->ux_bus;
    KASSERT(mutex_owned(bus->ub_lock));
    if (bus->ub_methods->dying && bus->ub_methods->dying(bus)) {
        xfer->ux_timeout_set = false;
        xfer->ux_timeout_reset = false;
        return false;
    }
    if (xfer->ux_timeout_reset) {
        xfer->ux_timeout_reset = false;
        if (xfer->ux_timeout && !usb_bus_polling(bus)) {
            callout_schedule(&xfer->ux_callout, mstohz(xfer->ux_timeout));
            return false;
        }
    } else if (xfer->ux_status == USBD_IN_PROGRESS) {
        return true;
    }
    xfer->ux_timeout_set = false;
    return false;
}

// Converts milliseconds to clock ticks, rounding down. With hz at 100, 1500 ms gives 150 ticks.
// Above the limit it divides first and loses the part below a second: 200999 ms gives 200 × 100 =
// 20000 ticks.
static int usb_timeout_ticks(uint32_t ms)
{
    if (ms > USB_TIMEOUT_SECONDS_LIMIT)
        return int(ms / 1000 * hz);
    return int(ms * hz / 1000);
}

// Arms the timeout for a transfer the controller is starting. A timeout of 0 means none, and none
// is armed while polling.
void usbd_xfer_schedule_timeout(usbd_xfer* xfer)
{
    usbd_bus* bus = xfer->ux_bus;
    KASSERT(mutex_owned(bus->ub_lock));
    if (xfer->ux_timeout_set) {
        // An older timeout of this transfer could not be stopped and its handler is still to run.
        // It is asked to rearm for the new run, so it doesn't end that one too early.
        xfer->ux_timeout_reset = true;
        return;
    }
    if (xfer->ux_timeout && !usb_bus_polling(bus)) {
        callout_schedule(&xfer->ux_callout, usb_timeout_ticks(xfer->ux_timeout));
        xfer->ux_timeout_set = true;
    }
}

// Only queues the task: the abort itself is left to usbd_xfer_timeout_task, which runs in a thread
// and not in the callout.
static void usbd_xfer_timeout(void* arg)
{
    auto* xfer = static_cast<usbd_xfer*>(arg);
    mutex_guard held(xfer->ux_bus->ub_lock);
    if (usbd_xfer_probe_timeout(xfer))
        usb_add_task(xfer->ux_pipe->up_dev, &xfer->ux_aborttask, USB_TASKQ_HC);
    callout_ack(&xfer->ux_callout);
}

static void usbd_xfer_timeout_task(void* arg)
{
    auto* xfer = static_cast<usbd_xfer*>(arg);
    usbd_bus* bus = xfer->ux_bus;
    mutex_guard held(bus->ub_lock);
    // Asked again because the lock was free between callout and task: meanwhile the transfer may
    // have completed, or completed and been started anew.
    if (!usbd_xfer_probe_timeout(xfer))
        return;
    xfer->ux_timeout_set = false;
    if (xfer->ux_status == USBD_IN_PROGRESS) {
        // The status changes before the controller is told to abort, so a completion arriving from
        // now on finds the transfer no longer in progress, and usbd_xfer_trycomplete turns it
        // away.
        xfer->ux_status = USBD_TIMEOUT;
        if (bus->ub_methods->abortx)
            bus->ub_methods->abortx(xfer);
        usb_transfer_complete(xfer);
    }
}

// Cancels a set timeout; false if it may still fire.
static void usbd_xfer_cancel_timeout(usbd_xfer* xfer)
{
    if (!xfer->ux_timeout_set)
        return;
    xfer->ux_timeout_reset = false;
    const bool was_pending = callout_stop(&xfer->ux_callout);
    // If neither the callout nor its task could be caught, ux_timeout_set stays true. The handler
    // that still comes clears it in usbd_xfer_probe_timeout, or rearms if the transfer was started
    // again by then.
    if (!was_pending || usb_rem_task(xfer->ux_pipe->up_dev, &xfer->ux_aborttask))
        xfer->ux_timeout_set = false;
}

// Claims a transfer for completion by the controller. On true the caller must set the final status
// before it releases the lock, then call usb_transfer_complete; on false an abort, a timeout or
// another completion got there first and it must leave the transfer alone.
bool usbd_xfer_trycomplete(usbd_xfer* xfer)
{
    KASSERT(mutex_owned(xfer->ux_bus->ub_lock));
    if (xfer->ux_status != USBD_IN_PROGRESS)
        return false;
    usbd_xfer_cancel_timeout(xfer);
    return true;
}

// Ends a transfer in progress as cancelled, callback included. For one that isn't in progress it
// does nothing, so an abort that comes after the completion is harmless to the status already set.
void usbd_xfer_abort(usbd_xfer* xfer)
{
    KASSERT(mutex_owned(xfer->ux_bus->ub_lock));
    if (xfer->ux_status != USBD_IN_PROGRESS)
        return;
    usbd_xfer_cancel_timeout(xfer);
    xfer->ux_status = USBD_CANCELLED;
    if (xfer->ux_bus->ub_methods->abortx)
        xfer->ux_bus->ub_methods->abortx(xfer);
    usb_transfer_complete(xfer);
}

// Polling

void usbd_set_polling(usbd_device* dev, bool on)
{
    usbd_bus* bus = dev->ud_bus;
    if (on)
        ++bus->ub_usepolling;
    else
        --bus->ub_usepolling;
    mutex_guard held(bus->ub_lock);
    bus->ub_methods->softint(bus);
}

void usbd_dopoll(usbd_interface* iface)
{
    usbd_bus* bus = iface->ui_dev->ud_bus;
    bus->ub_methods->dopoll(bus);
}

// True at most once per 250 ms for the same `last`, which the caller keeps between calls; meant
// for limiting repeated actions such as messages.
bool usbd_ratecheck(timeval* last)
{
    static constexpr timeval interval = {0, USB_RATECHECK_MS * 1000};
    return ratecheck(last, &interval);
}
