// The USB bus device: the root hub, the explore thread, the task threads, the event queue and the USB
// character device.
//
// The task threads, the event queue and the control node exist once for all buses and are never torn
// down. Enumeration, driver attach and detach happen in a bus's explore thread.
#include "abi/filio.h"
#include "abi/signal.h"
#include "arch/mips/copy.h"
#include "arch/mips/curlwp.h"
#include "dev/usb/usbdivar.h"
#include "kern/alloc/kmem.h"
#include "kern/debugger/command.h"
#include "kern/device/device.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/event.h"
#include "kern/fd/file.h"
#include "kern/fd/select.h"
#include "kern/fd/uio.h"
#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/module/compat_hooks.h"
#include "kern/proc/proc.h"
#include "kern/sched/kthread.h"
#include "kern/sched/sched.h"
#include "kern/sched/softint.h"
#include "kern/signal/signal.h"
#include "kern/sync/once.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kern/vfs/vnode.h"
#include "lib/string.h"

extern cfdriver usb_cd;

// The cap counts records waiting to be read. With 99 queued, one more raises the count to 100, the
// oldest is freed and the count returns to 99, so a slow reader loses the oldest news, not the
// newest.
static constexpr int USB_MAX_EVENTS = 99;
static constexpr int USB_EXPLORE_PERIOD = 60; // s: the tree is walked at least this often
static constexpr int USB_DETACH_WAIT = 60;    // s
static constexpr int USB_DETACH_PRIORITY = 22;
static constexpr unsigned USB_FIRST_EXPLORE_DELAY = 500; // ms, for a bus older than 2.0

// Per-bus state, allocated by autoconfiguration. The event thread, attach and detach share it, and
// the character device finds it by minor number.
struct usb_softc {
    device* sc_dev;
    usbd_bus* sc_bus;
    usbd_port sc_port; // the root port, whose device is the root hub
    // Cleared by the thread itself, under the bus lock, as it ends; usb_detach waits for the null
    // before it tears down what the thread uses.
    lwp* sc_event_thread;
    // Set just while usb_doattach enumerates the root hub, so that usb_in_event_thread accepts
    // that thread too.
    lwp* sc_attach_thread;
    // Ends the event thread's loop and makes opens and ioctls on the bus node fail with EIO.
    // Nothing sets it back to false.
    bool sc_dying;
    bool sc_pmf_registered;
};

// Tasks

struct usb_task_queue_state {
    // A task has a single link, so it can be on one list at a time; task->queue names that list,
    // or USB_TASKQ_NONE.
    list<usb_task, &usb_task::next> tasks;
    mutex lock; // at the host controller's interrupt level
    // Carries two conditions: work has arrived, and a task has finished. One signal is enough for
    // new work, because removers sleep here just while a task runs, and then the thread itself is
    // not asleep on it.
    condvar cv;
    const char* name;
    // Set from the moment a task is taken off the list until its function returns. It is compared,
    // never followed, by those who wait for the task to finish.
    usb_task* current_task;
    lwp* thread;
};

static constinit usb_task_queue_state usb_taskq[USB_NUM_TASKQS];
static constexpr const char* usb_taskq_names[USB_NUM_TASKQS] = {"usbtask-hc", "usbtask-dr"};

// Not for a task that is queued: resetting the link and the queue mark would cut the list it is
// on.
void usb_init_task(usb_task* task, void (*fun)(void*), void* arg, uint8_t flags)
{
    task->next = {};
    task->fun = fun;
    task->arg = arg;
    task->queue = USB_TASKQ_NONE;
    task->flags = flags;
}

// Queues a task at most once. If it already waits on a queue, this one or another, it stays there,
// so two adds before it runs give one run. A task whose function is running counts as not queued
// and can be added again.
void usb_add_task(usbd_device*, usb_task* task, int queue)
{
    KASSERT(queue >= 0 && queue < USB_NUM_TASKQS);
    usb_task_queue_state& q = usb_taskq[queue];
    mutex_guard held(q.lock);
    if (task->queue != USB_TASKQ_NONE)
        return;
    task->queue = uint8_t(queue);
    q.tasks.push_back(task);
    cv_signal(&q.cv);
}

// Takes a waiting task off its queue and says whether it did. False means the task was not queued;
// its function may still be running, and usb_rem_task_wait is the call that waits for that.
bool usb_rem_task(usbd_device*, usb_task* task)
{
    // The mark is read without a lock, since it is what tells which queue's lock to take.
    for (uint8_t queue; (queue = task->queue) != USB_TASKQ_NONE;) {
        usb_task_queue_state& q = usb_taskq[queue];
        mutex_guard held(q.lock);
        // Between the read and the lock, the thread may have taken the task or someone may have
        // moved it. Then nothing is removed and the loop reads the mark afresh.
        if (task->queue == queue) {
            q.tasks.remove(task);
            task->queue = USB_TASKQ_NONE;
            return true;
        }
    }
    return false;
}

// On return the function is no longer running on the given queue. The task's own function must not
// call this: it would wait for itself to return. The result tells whether a waiting run was
// cancelled, not whether a running one was waited for.
bool usb_rem_task_wait(usbd_device*, usb_task* task, int queue, mutex* interlock)
{
    // Must be the queue the task is added to, as both the list and the running task are looked at
    // on this queue alone.
    usb_task_queue_state& q = usb_taskq[queue];
    // The interlock is dropped for the wait because the task's function may need it; holding it
    // would leave each waiting for the other. Whatever it guards may have changed by the time the
    // caller has it back.
    if (interlock)
        mutex_exit(interlock);
    bool removed = false;
    {
        mutex_guard held(q.lock);
        if (task->queue == queue) {
            q.tasks.remove(task);
            task->queue = USB_TASKQ_NONE;
            removed = true;
        }
        // A task queued again while it runs is still running: the caller frees what it uses once this
        // returns.
        while (q.current_task == task)
            cv_wait(&q.cv, &q.lock);
    }
    // Taken again after the queue lock is released, so this function never holds the two together.
    if (interlock)
        mutex_enter(interlock);
    return removed;
}

// A glance without the lock, which may be out of date at once. It is false for a task that is
// running and has not been queued again.
bool usb_task_pending(usbd_device*, usb_task* task) { return task->queue != USB_TASKQ_NONE; }

// One such thread serves each queue and runs its tasks one after another, in the order they were
// added. A task that sleeps for long holds up those behind it.
[[noreturn]] static void usb_task_thread(void* arg)
{
    usb_task_queue_state& q = *static_cast<usb_task_queue_state*>(arg);
    mutex_enter(&q.lock);
    for (;;) {
        while (q.tasks.empty())
            cv_wait(&q.cv, &q.lock);
        usb_task* task = q.tasks.pop_front();
        // Cleared before the function runs, so that the function, or anyone else meanwhile, can
        // queue the task for another run.
        task->queue = USB_TASKQ_NONE;
        q.current_task = task;
        {
            // The function runs without the queue lock, so it may call usb_add_task, which takes
            // that same lock.
            mutex_released unlocked(q.lock);
            task->fun(task->arg);
        }
        // The task is not touched after its function returns; the pointer is just forgotten here.
        q.current_task = nullptr;
        // Several threads may be waiting for this task in usb_rem_task_wait, so all are woken and
        // each checks again.
        cv_broadcast(&q.cv);
    }
}

// Events

struct usb_event_q {
    // The record is allocated by whoever reports the event, then owned by the queue, and at last
    // by the reader who takes it off or by usb_add_event when it drops it.
    list_link<usb_event_q> link;
    usb_event_record ue;
};

// The one queue behind the control node, fed by all buses. Producers wake a sleeping reader,
// pollers and a SIGIO owner; the node admits one opener at a time.
struct usb_event_queue {
    list<usb_event_q, &usb_event_q::link> queue;
    // Equals the length of the list. It changes under the same lock as the list, and poll and
    // kqueue test it instead of the list.
    int count = 0;
    mutex lock = {}; // guards all in here
    condvar cv = {};
    selinfo sel = {};
    proc_mark async_owner = {}; // the process to receive SIGIO, or none
    // Delivers SIGIO later, outside the code that reported the event.
    softint_handler* async_soft = nullptr;
    bool open = false;
};
static constinit usb_event_queue usb_events;

// Takes over the event, whose type-specific part must already be filled in, stamps it and queues
// it.
static void usb_add_event(int type, usb_event_q* event)
{
    timeval now;
    microtime(&now);
    event->ue.ue_type = type;
    event->ue.ue_time_sec = now.tv_sec;
    // The clock counts microseconds. The largest fraction, 999999, becomes 999999000, which fits
    // in 32 bits.
    event->ue.ue_time_nsec = int32_t(now.tv_usec * 1000);
    mutex_guard held(usb_events.lock);
    if (++usb_events.count > USB_MAX_EVENTS) {
        kmem_delete(usb_events.queue.pop_front());
        --usb_events.count;
    }
    usb_events.queue.push_back(event);
    cv_signal(&usb_events.cv);
    // Called with the lock held, the same lock under which usbpoll checks the count and records
    // itself, so no event can slip in between those two steps.
    selnotify(&usb_events.sel, 0, 0);
    // The signal itself is left to usb_async_intr, because sending it takes proc_lock, which is
    // thus never taken under the event lock here.
    if (usb_events.async_owner)
        softint_schedule(usb_events.async_soft);
}

// Copies the owner under the event lock and lets go before taking proc_lock, so the two are not
// nested. The owner may have been cleared since the interrupt was scheduled, and then there is
// nobody to signal.
static void usb_async_intr(void*)
{
    proc_mark owner;
    {
        mutex_guard held(usb_events.lock);
        owner = usb_events.async_owner;
    }
    if (!owner)
        return;
    mutex_guard held(proc_lock);
    // The owner may have exited; its descriptor lives on in a child.
    if (proc* p = proc_find_marked(owner))
        psignal(p, SIGIO);
}

// Device details are gathered before usb_add_event takes the event lock, so other users of the
// queue do not wait for them.
void usbd_add_dev_event(int type, usbd_device* dev)
{
    auto* event = kmem_new<usb_event_q>();
    usbd_fill_deviceinfo(dev, &event->ue.u.ue_device, false);
    usb_add_event(type, event);
}

void usbd_add_drv_event(int type, usbd_device* dev, device* child)
{
    auto* event = kmem_new<usb_event_q>();
    event->ue.u.ue_driver.ue_cookie = dev->ud_cookie;
    // A name longer than the field is cut, and the result still ends in a null byte.
    strlcpy(event->ue.u.ue_driver.ue_devname, device_xname(child), sizeof event->ue.u.ue_driver.ue_devname);
    usb_add_event(type, event);
}

static void usb_add_ctrlr_event(int type, usb_softc* sc)
{
    auto* event = kmem_new<usb_event_q>();
    event->ue.u.ue_ctrlr.ue_bus = device_unit(sc->sc_dev);
    usb_add_event(type, event);
}

// Debugger

static void db_usb_xfer(const db_request& rq)
{
    if (!rq.have_address) {
        db_printf("%s: need usbd_xfer address\n", "usbxfer");
        return;
    }
    // Works on a copy fetched through the debugger's own memory reader, instead of following the
    // given address directly.
    usbd_xfer xfer;
    db_read_bytes(db_addr_t(rq.address), sizeof xfer, &xfer);
    db_printf("usb xfer: %p pipe %p priv %p buffer %p\n", rq.object<void>(), xfer.ux_pipe, xfer.ux_priv,
              xfer.ux_buffer);
    db_printf(" len %x actlen %x flags %x timeout %x status %x\n", xfer.ux_length, xfer.ux_actlen,
              xfer.ux_flags, xfer.ux_timeout, xfer.ux_status);
    db_printf(" callback %p done %x state %x tm_set %x tm_reset %x\n",
              reinterpret_cast<void*>(xfer.ux_callback), xfer.ux_done, xfer.ux_state, xfer.ux_timeout_set,
              xfer.ux_timeout_reset);
}

static void db_usb_xferlist(const db_request& rq)
{
    if (!rq.have_address) {
        db_printf("%s: need usbd_pipe address\n", "usbxferlist");
        return;
    }
    usbd_pipe pipe;
    db_read_bytes(db_addr_t(rq.address), sizeof pipe, &pipe);
    db_printf("usb pipe: %p\n", rq.object<void>());
    unsigned shown = 0;
    // Two transfers go on a row. With three, the second ends the first row, the third leaves a row
    // open with shown at 3, and the check after the loop closes it.
    for (usbd_xfer* at = pipe.up_queue_head; at; ++shown) {
        db_printf("  xfer = %p%s", static_cast<void*>(at), shown % 2 == 1 ? "\n" : "");
        usbd_xfer xfer;
        db_read_bytes(db_addr_t(at), sizeof xfer, &xfer);
        // The link is taken from the copy, so the list in kernel memory is not followed directly.
        at = xfer.ux_next;
    }
    if (shown % 2 == 1)
        db_printf("\n");
}

static constexpr db_cmd_entry db_usb_command_table[] = {
    {"usbxfer", db_usb_xfer},
    {"usbxferlist", db_usb_xferlist},
    {},
};

// Once for all buses

static int usb_once_init()
{
    // usb_attach runs this before it schedules usb_doattach, which reports the first event, so the
    // queue's wait points are ready by then.
    selinit(&usb_events.sel);
    cv_init(&usb_events.cv, "usbrea");
    for (int i = 0; i < USB_NUM_TASKQS; ++i) {
        usb_task_queue_state& q = usb_taskq[i];
        // The lock and the condition variable must exist before the thread does, since the thread
        // takes the one and sleeps on the other at once.
        mutex_init(&q.lock, MUTEX_DEFAULT, IPL_USB);
        cv_init(&q.cv, "usbtsk");
        q.name = usb_taskq_names[i];
        if (const int error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, usb_task_thread, &q,
                                             &q.thread, "%s", q.name)) {
            printf("unable to create task thread: %s\n", q.name);
            // There is no going on without a task thread: queued tasks would never run and
            // usb_add_task has no way to report it.
            panic("usb_create_event_thread task");
            (void)error;
        }
    }
    // In place before anyone can ask for SIGIO: usbopen refuses the control node until usb_nbuses
    // is nonzero, and that happens in usb_doattach, after this.
    usb_events.async_soft = softint_establish(SOFTINT_BIO | SOFTINT_MPSAFE, usb_async_intr, nullptr);
    (void)db_register_tbl(DDB_SHOW_CMD, db_usb_command_table);
    return 0;
}

// Exploration

void usb_needs_explore(usbd_device* dev)
{
    usbd_bus* bus = dev->ud_bus;
    mutex_guard held(bus->ub_lock);
    // Set under the bus lock. The event thread keeps that lock from its last look at the flag
    // until it sleeps, so the request is either seen or wakes it.
    bus->ub_needsexplore = true;
    cv_signal(&bus->ub_needsexplore_cv);
}

// Marks the port that the device hangs on and leaves the work to the next exploration. A device
// without such a port gets the exploration alone.
void usb_needs_reattach(usbd_device* dev)
{
    if (dev->ud_powersrc)
        dev->ud_powersrc->up_reattach = 1;
    usb_needs_explore(dev);
}

static bool usb_bus_dying(usb_softc* sc) { return sc->sc_dying; }

// With the bus lock, which it lets go of while a hub is explored.
static void usb_discover(usb_softc* sc)
{
    usbd_bus* bus = sc->sc_bus;
    while (bus->ub_needsexplore && !usb_bus_dying(sc)) {
        // Cleared before the walk, not after it: a change reported during the walk sets it again
        // and brings another round, where a later clear would wipe that report out.
        bus->ub_needsexplore = false;
        // Lasts to the end of the round, so the loop condition is evaluated with the lock held
        // again.
        mutex_released unlocked(bus->ub_lock);
        usbd_device* roothub = bus->ub_roothub;
        // Without a root hub, or before its hub data exists, the request is used up with no walk.
        if (roothub && roothub->ud_hub)
            roothub->ud_hub->uh_explore(roothub);
    }
}

// Explores once unasked, then sleeps until signalled and looks again, until the bus is dying.
[[noreturn]] static void usb_event_thread(void* arg)
{
    auto* sc = static_cast<usb_softc*>(arg);
    usbd_bus* bus = sc->sc_bus;
    if (bus->ub_revision < USBREV_2_0)
        usb_delay_ms(bus, USB_FIRST_EXPLORE_DELAY);
    {
        mutex_guard held(bus->ub_lock);
        bus->ub_needsexplore = true;
        usb_discover(sc);
    }
    // Gives back the hold usb_doattach took, after the first walk, so that whoever waits for
    // configuration to finish sees the devices already plugged in.
    config_pending_decr(sc->sc_dev);
    mutex_enter(bus->ub_lock);
    while (!usb_bus_dying(sc)) {
        usb_discover(sc);
        (void)cv_timedwait(&bus->ub_needsexplore_cv, bus->ub_lock, USB_EXPLORE_PERIOD * hz);
    }
    // usb_detach goes on as soon as it sees the null, so the softc must not be used after this
    // lock is released. The broadcast wakes it, as it sleeps on the same condition variable.
    sc->sc_event_thread = nullptr;
    cv_broadcast(&bus->ub_needsexplore_cv);
    mutex_exit(bus->ub_lock);
    kthread_exit(0);
}

// Climbs from the device to the nearest USB bus above it and compares the current thread with that
// bus's own. A device with no such ancestor gives false; during early boot the answer is true
// whoever asks.
bool usb_in_event_thread(device* dev)
{
    if (cold)
        return true;
    for (device* at = dev; at; at = device_parent(at)) {
        if (device_is_a(at, "usb")) {
            auto* sc = device_private<usb_softc>(at);
            return curlwp == sc->sc_event_thread || curlwp == sc->sc_attach_thread;
        }
    }
    return false;
}

void usb_schedsoftintr(usbd_bus* bus)
{
    // Null before the handler is established and again once usb_detach has begun to remove it.
    if (!bus->ub_soft)
        return;
    // While polling, soft interrupts cannot be counted on, so the handler is called on the spot.
    if (usb_bus_polling(bus)) {
        bus->ub_methods->softint(bus);
        return;
    }
    // A soft interrupt is scheduled on the current CPU, so the thread must not move to another one
    // halfway.
    kpreempt_disable();
    softint_schedule(bus->ub_soft);
    kpreempt_enable();
}

int usbctlprint(void*, const char* parent_name)
{
    if (parent_name)
        aprint_normal("usb at %s", parent_name);
    return PRINT_UNCONFIGURED;
}

// Sleeps on the device's address, which usb_detach_wakeupold wakes. After 60 seconds it complains
// and returns all the same, so a caller that must be sure checks its own condition again.
void usb_detach_waitold(device* dev)
{
    if (tsleep(dev, USB_DETACH_PRIORITY, "usbdet", USB_DETACH_WAIT * hz) == EWOULDBLOCK)
        aprint_error_dev(dev, "usb_detach_waitold: didn't detach\n");
}

// The count holds the users inside, zero when idle, and this takes one more off. Idle, it goes
// from 0 to -1 and there is no wait. With two users it goes from 2 to 1, and the wait ends when
// both have left and it reaches -1. A user who stays brings a message each minute.
void usb_detach_drain(device* dev, int* refcnt)
{
    const int s = splsoftserial();
    // A user still inside would use the unit after it is freed: wait for the last, however long it takes.
    if (--*refcnt >= 0)
        while (*refcnt >= 0)
            usb_detach_waitold(dev);
    splx(s);
}

void usb_detach_wakeupold(device* dev) { wakeup(dev); }

// Attach and detach

static int usb_nbuses;

static void usb_soft_intr(void* arg)
{
    auto* bus = static_cast<usbd_bus*>(arg);
    mutex_guard held(bus->ub_lock);
    bus->ub_methods->softint(bus);
}

// Accepts whatever it is offered; usb_attach then judges the revision.
static int usb_match(device*, cfdata*, void*) { return 1; }

// The second half of attachment, run once interrupts work, since enumerating the root hub needs
// transfers that complete. On failure the bus stays attached but dying.
static void usb_doattach(device* self)
{
    auto* sc = device_private<usb_softc>(self);
    usbd_bus* bus = sc->sc_bus;
    ++usb_nbuses;
    // Also the mark by which usb_detach knows that an attach event was sent and that a detach
    // event is due.
    bus->usbctl = self;
    sc->sc_port.up_power = USB_MAX_POWER;

    int speed;
    switch (bus->ub_revision) {
    case USBREV_1_0:
    case USBREV_1_1:
        speed = USB_SPEED_FULL;
        break;
    case USBREV_2_0:
        speed = USB_SPEED_HIGH;
        break;
    case USBREV_3_0:
        speed = USB_SPEED_SUPER;
        break;
    case USBREV_3_1:
        speed = USB_SPEED_SUPER_PLUS;
        break;
    default:
        // usb_attach has already turned away revisions outside its known range.
        panic("usb_doattach");
    }
    usb_add_ctrlr_event(USB_EVENT_CTRLR_ATTACH, sc);

    sc->sc_attach_thread = curlwp;
    const usbd_status err = usbd_new_device(self, bus, 0, speed, 0, &sc->sc_port);
    sc->sc_attach_thread = nullptr;
    if (err) {
        aprint_error("%s: root hub problem, error=%s\n", device_xname(self), usbd_errstr(err));
        sc->sc_dying = true;
    } else {
        usbd_device* roothub = sc->sc_port.up_dev;
        if (!roothub->ud_hub) {
            aprint_error("%s: root device is not a hub\n", device_xname(self));
            sc->sc_dying = true;
            return;
        }
        // Set before the event thread starts, since usb_discover begins from this pointer.
        bus->ub_roothub = roothub;
        // Taken before the thread is created, because the thread gives it back and might otherwise
        // do so first.
        config_pending_incr(self); // until the first exploration
        if (kthread_create(PRI_NONE, 0, nullptr, usb_event_thread, sc, &sc->sc_event_thread, "%s",
                           device_xname(self)) != 0) {
            printf("%s: unable to create event thread for\n", device_xname(self));
            panic("usb_create_event_thread");
        }
    }
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
    else
        sc->sc_pmf_registered = true;
}

static void usb_attach(device*, device* self, void* aux)
{
    static constinit once init_once;
    auto* sc = device_private<usb_softc>(self);
    auto* bus = static_cast<usbd_bus*>(aux);
    sc->sc_dev = self;
    sc->sc_bus = bus;
    // These come before every early return, because usb_detach destroys all three however far
    // attachment got.
    cv_init(&bus->ub_needsexplore_cv, "usbevt");
    cv_init(&bus->ub_rhxfercv, "usbrhxfer");
    cv_init(&bus->ub_holdcv, "usbhold");

    const uint8_t rev = bus->ub_revision;
    aprint_normal(": USB revision %s", rev < USBREV_COUNT ? usbrev_str[rev] : usbrev_str[USBREV_UNKNOWN]);
    if (rev < USBREV_1_0 || rev >= USBREV_COUNT) {
        aprint_normal(", not supported\n");
        sc->sc_dying = true;
        return;
    }
    aprint_normal("\n");

    bus->ub_soft = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, usb_soft_intr, bus);
    if (!bus->ub_soft) {
        aprint_error("%s: can't register softintr\n", device_xname(self));
        sc->sc_dying = true;
        return;
    }
    // usb_detach tests ub_lock to learn whether attachment got this far, and leaves out the port
    // and the thread if it did not.
    bus->ub_methods->getlock(bus, &bus->ub_lock);
    (void)run_once(&init_once, usb_once_init);
    config_interrupts(self, usb_doattach);
}

static int usb_detach(device* self, int flags)
{
    auto* sc = device_private<usb_softc>(self);
    usbd_bus* bus = sc->sc_bus;
    if (bus->ub_lock) {
        // If a child refuses, detach ends here with the error, before the bus is marked dying or
        // anything is torn down.
        if (sc->sc_port.up_dev)
            TRY(usb_disconnect_port(&sc->sc_port, self, flags));
    }
    if (sc->sc_pmf_registered)
        pmf_device_deregister(self);
    sc->sc_dying = true;
    if (bus->ub_lock) {
        mutex_guard held(bus->ub_lock);
        // The signal wakes the thread to notice sc_dying. Waking early or timing out is harmless,
        // as the loop goes on until the thread has cleared its pointer.
        while (sc->sc_event_thread) {
            cv_signal(&bus->ub_needsexplore_cv);
            (void)cv_timedwait(&bus->ub_needsexplore_cv, bus->ub_lock, USB_EXPLORE_PERIOD * hz);
        }
    }
    // The pointer is null before the handler goes away, so usb_schedsoftintr finds nothing to
    // schedule.
    if (bus->ub_soft)
        softint_disestablish(std::exchange(bus->ub_soft, nullptr));
    if (bus->usbctl)
        usb_add_ctrlr_event(USB_EVENT_CTRLR_DETACH, sc);
    // Safe to destroy just because the event thread, which sleeps on the first of them, has gone.
    cv_destroy(&bus->ub_needsexplore_cv);
    cv_destroy(&bus->ub_rhxfercv);
    cv_destroy(&bus->ub_holdcv);
    return 0;
}

// Marks the bus and returns; the event thread is not woken and sees the mark when it next checks.
static int usb_activate(device* self, int action)
{
    if (action != CFACT_DEACTIVATE)
        return EOPNOTSUPP;
    device_private<usb_softc>(self)->sc_dying = true;
    return 0;
}

// Forgets a detached child among the root hub's drivers, so that no stale pointer is left in the
// table. The slot stays, as null.
static void usb_childdet(device* self, device* child)
{
    auto* sc = device_private<usb_softc>(self);
    usbd_device* dev = sc->sc_port.up_dev;
    if (!dev || !dev->ud_subdevs)
        return;
    for (int i = 0; i < dev->ud_subdevlen; ++i)
        if (dev->ud_subdevs[i] == child)
            dev->ud_subdevs[i] = nullptr;
}

cfattach usb_ca = {
    .name = "usb",
    .private_size = sizeof(usb_softc),
    .match = usb_match,
    .attach = usb_attach,
    .detach = usb_detach,
    .activate = usb_activate,
    .child_detached = usb_childdet,
};

// The character device

static usb_softc* usb_bus_of(dev_t dev) { return device_lookup_private<usb_softc>(&usb_cd, minor(dev)); }

// Checked ahead of usb_bus_of everywhere, because the control minor stands for the shared event
// queue and not for a bus.
static bool is_control(dev_t dev) { return minor(dev) == USB_CONTROL_MINOR; }

static int usbopen(dev_t dev, int, int, lwp*)
{
    if (usb_nbuses == 0)
        return ENXIO;
    if (is_control(dev)) {
        mutex_guard held(usb_events.lock);
        // One opener at a time: two readers would each get part of the events.
        if (usb_events.open)
            return EBUSY;
        usb_events.open = true;
        usb_events.async_owner = {};
        return 0;
    }
    usb_softc* sc = usb_bus_of(dev);
    if (!sc)
        return ENXIO;
    if (sc->sc_dying)
        return EIO;
    return 0;
}

// Events still queued are kept for the next opener; the SIGIO owner is dropped with the open.
static int usbclose(dev_t dev, int, int, lwp*)
{
    if (is_control(dev)) {
        mutex_guard held(usb_events.lock);
        usb_events.async_owner = {};
        usb_events.open = false;
    }
    return 0;
}

static int usbread(dev_t dev, uio* io, int ioflags)
{
    if (!is_control(dev))
        return ENXIO;
    // The size of the read selects the record layout, so each read returns exactly one event and
    // other sizes are refused.
    const size_t wanted = io->resid;
    if (wanted != sizeof(usb_event_record) && wanted != sizeof(usb_event_record_old))
        return EINVAL;
    usb_event_q* event;
    {
        mutex_guard held(usb_events.lock);
        while (usb_events.queue.empty()) {
            if (ioflags & VIO_NDELAY)
                return EWOULDBLOCK;
            // A signal ends the read here, with no event taken off the queue.
            TRY(cv_wait_sig(&usb_events.cv, &usb_events.lock));
        }
        event = usb_events.queue.pop_front();
        --usb_events.count;
    }
    // Copied out from the record taken off the queue, and freed only afterwards.
    kmem_ptr<usb_event_q> owned(event);
    if (wanted == sizeof(usb_event_record))
        return uiomove(&event->ue, sizeof event->ue, io);
    kmem_ptr<usb_event_record_old> old;
    // Older programs get their layout from a compatibility hook. If none is installed the answer
    // is ENOSYS, turned into EINVAL just like any other unknown size.
    const int error = usb_copy_to_old30_hook.call_or(ENOSYS, &event->ue, old.get(), io);
    if (error)
        return error == ENOSYS ? EINVAL : error;
    return uiomove(old.get(), sizeof *old, io);
}

static int usb_do_request(usb_softc* sc, usb_ctl_request* ur, int flags)
{
    // Asked even of requests that read, since a raw control request can change the device's state.
    if (!(flags & FWRITE))
        return EBADF;
    const uint16_t length = ur->ucr_request.wLength;
    if (length > USB_MAX_REQUEST_LENGTH || ur->ucr_addr < 0 || ur->ucr_addr > USB_MAX_ADDRESS)
        return EINVAL;
    const bool reads = usb_request_reads(ur->ucr_request);
    kmem_buffer data(length);
    // User memory is read before the device is held, so a bad address returns with nothing to
    // release.
    if (length > 0 && !reads)
        TRY(copyin(user_ptr<const void>(ur->ucr_data), data.data(), length));
    usbd_device* dev = usbd_hold_device(sc->sc_bus, ur->ucr_addr);
    if (!dev)
        return EINVAL;
    int actlen = 0;
    const usbd_status err = usbd_do_request_flags(dev, &ur->ucr_request, length ? data.data() : nullptr,
                                                  uint16_t(ur->ucr_flags), &actlen, USBD_DEFAULT_TIMEOUT);
    (void)usbd_release_device(dev);
    if (err != USBD_NORMAL_COMPLETION)
        return EIO;
    ur->ucr_actlen = actlen;
    // Copies what arrived, never more than the buffer holds: with wLength 64 and 18 bytes
    // received, 18 go out. The device is already released, as the data sits in the kernel buffer.
    if (length > 0 && reads)
        TRY(copyout(data.data(), user_ptr<void>(ur->ucr_data), min<size_t>(size_t(actlen), length)));
    return 0;
}

static int usbioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp* l)
{
    if (is_control(dev)) {
        switch (command) {
        case FIONBIO:
            // Accepted with nothing to record, because usbread looks at the flags of each call.
            return 0;
        case FIOASYNC: {
            mutex_guard held(usb_events.lock);
            // A nonzero argument makes the calling process the owner, and zero leaves nobody to
            // signal.
            usb_events.async_owner = *static_cast<int*>(data) ? proc_mark_of(l->process) : proc_mark{};
            return 0;
        }
        default:
            return EINVAL;
        }
    }
    usb_softc* sc = usb_bus_of(dev);
    if (!sc)
        return ENXIO;
    if (sc->sc_dying)
        return EIO;
    switch (command) {
    case USB_DO_REQUEST:
        return usb_do_request(sc, static_cast<usb_ctl_request*>(data), flags);
    case USB_GET_DEVICE_REPORT: {
        auto* di = static_cast<usb_device_report*>(data);
        // The address is the caller's input in the same structure that zero() wipes below, so it
        // is saved first.
        const int addr = di->udi_addr;
        if (addr > USB_MAX_ADDRESS)
            return EINVAL;
        usbd_device* udev = usbd_hold_device(sc->sc_bus, addr);
        if (!udev)
            return ENXIO;
        zero(*di);
        usbd_fill_deviceinfo(udev, di, true);
        // Unplugged meanwhile: the strings it no longer answered are missing.
        return usbd_release_device(udev) ? 0 : ENXIO;
    }
    case USB_GET_DEVICE_REPORT_OLD: {
        auto* di = static_cast<usb_device_report_old*>(data);
        const int addr = di->udi_addr;
        if (addr == 0 || addr > USB_MAX_ADDRESS)
            return EINVAL;
        usbd_device* udev = usbd_hold_device(sc->sc_bus, addr);
        if (!udev)
            return ENXIO;
        zero(*di);
        const int error =
            usb_subr_fill_30_hook.call_or(ENOSYS, udev, di, true, usbd_printBCD, usbd_devinfo_vp);
        // The release stands first in the test so that it happens whatever the filler returned. An
        // unplugged device is reported just when there is no earlier error.
        if (!usbd_release_device(udev) && !error)
            return ENXIO;
        return error == ENOSYS ? EINVAL : error;
    }
    case USB_GET_STATS: {
        // The lock keeps the counters from changing under the copy where they are updated with it
        // held.
        mutex_guard held(sc->sc_bus->ub_lock);
        *static_cast<usb_ctl_report*>(data) = sc->sc_bus->ub_stats;
        return 0;
    }
    default:
        return EINVAL;
    }
}

// The check and the recording are made under one hold of the event lock, so an event added in
// between cannot be missed. Bus nodes are never ready.
static int usbpoll(dev_t dev, int events, lwp* l)
{
    if (!is_control(dev))
        return 0;
    constexpr int READABLE = POLLIN | POLLRDNORM;
    if (!(events & READABLE))
        return 0;
    mutex_guard held(usb_events.lock);
    if (usb_events.count > 0)
        return events & READABLE;
    selrecord(l, &usb_events.sel);
    return 0;
}

static void filt_usbrdetach(struct knote* kn)
{
    mutex_guard held(usb_events.lock);
    selremove_knote(&usb_events.sel, kn);
}

static int filt_usbread(struct knote* kn, long)
{
    if (usb_events.count == 0)
        return 0;
    // One record's size, however many wait, because one read returns one record.
    kn->kev.data = sizeof(usb_event_record);
    return 1;
}

static int usbkqfilter(dev_t dev, struct knote* kn)
{
    static constexpr filterops usbread_filtops = {
        .flags = FILTEROP_ISFD | FILTEROP_MPSAFE,
        .detach = filt_usbrdetach,
        .event = filt_usbread,
    };
    if (kn->kev.filter != EVFILT_READ)
        return EINVAL;
    if (!is_control(dev))
        return 1;
    mutex_guard held(usb_events.lock);
    // The table is static, so the knote can keep pointing at it after this returns.
    kn->ops = &usbread_filtops;
    selrecord_knote(&usb_events.sel, kn);
    return 0;
}

// Marked MPSAFE, so the entries run without the big kernel lock and rely on the event and bus
// locks they take themselves.
extern const cdevsw usb_cdevsw = {
    .open = usbopen,
    .close = usbclose,
    .read = usbread,
    .ioctl = usbioctl,
    .poll = usbpoll,
    .kqfilter = usbkqfilter,
    .flags = DEVSW_MPSAFE,
};
