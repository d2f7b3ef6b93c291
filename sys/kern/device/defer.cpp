// Configuration that has to wait, and the end of autoconfiguration.
#include "abi/reboot.h"
#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/device/autoconf.h"
#include "kern/device/configuration.h"
#include "kern/init/init.h"
#include "kern/log/printf.h"
#include "kern/sched/kthread.h"
#include "kern/sched/priority.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"

namespace {

// Puts off a device's function until its parent has attached, interrupts work or the root is
// mounted, and then ends autoconfiguration. enqueue() appends a device and function to one of
// three queues; config_process_deferred() takes entries out singly and runs them without
// config_misc_lock. Pending counts tie this together: config_finalize() waits until no device has
// one, and a detach waits for its own device's. Only then do the pseudo-devices attach and the
// finalizers run.
struct deferred_config {
    list_link<deferred_config> link;
    device_t dev;
    void (*function)(device_t);
};

struct config_queue {
    bool holds_pending; // an entry keeps its device's pending count raised
    list<deferred_config, &deferred_config::link> entries = {};
};

struct finalizer {
    list_link<finalizer> link;
    int (*function)(device_t);
    device_t dev;
};

} // namespace

static constexpr int INTERRUPT_CONFIG_THREADS = 8;
static constexpr int MOUNTROOT_CONFIG_THREADS = 2;
static constexpr int PENDING_REPORT_SECONDS = 60;
static constexpr unsigned TWIDDLE_MS = 100;

// Guarded by config_misc_lock.
static config_queue deferred_config_queue = {true};
static config_queue interrupt_config_queue = {true};
static config_queue mountroot_config_queue = {false};
// Holds a device once, from its count's rise above 0 until its return to 0.
static list<device, &device::pending_link> config_pending;
static list<finalizer, &finalizer::link> config_finalize_list;
static bool config_finalize_done;

bool root_is_mounted;
bool config_do_twiddle;
static callout config_twiddle_ch;
// config_finalize_mountroot() nulls a slot before it joins the thread, so none is joined twice.
static lwp* mountroot_config_lwpids[MOUNTROOT_CONFIG_THREADS];

// With config_misc_lock held.
static void raise_pending(device_t dev)
{
    // Only the step from 0 to 1 links the device: two raises and one drop leave it linked once,
    // with a count of 1.
    if (dev->pending++ == 0)
        config_pending.push_back(dev);
}

void config_pending_incr(device_t dev)
{
    mutex_guard held(config_misc_lock);
    raise_pending(dev);
}

void config_pending_decr(device_t dev)
{
    mutex_guard held(config_misc_lock);
    KASSERT(dev->pending > 0);
    if (--dev->pending == 0) {
        config_pending.remove(dev);
        // Wakes both wait_for_pending_devices() and a detach that sleeps in begin_detaching().
        cv_broadcast(&config_misc_cv);
    }
}

static void enqueue(config_queue& queue, device_t dev, void (*function)(device_t))
{
    deferred_config* entry = kmem_new<deferred_config>();
    entry->dev = dev;
    entry->function = function;
    // Raised before the entry is visible; otherwise another thread could run it and drop a count
    // not yet taken. config_pending_incr() takes config_misc_lock itself, so the guard comes after
    // it.
    if (queue.holds_pending)
        config_pending_incr(dev);

    mutex_guard held(config_misc_lock);
    queue.entries.push_back(entry);
}

void config_defer(device_t dev, void (*function)(device_t))
{
    // This queue is drained by parent, and a root has none to wait for.
    if (!dev->parent)
        panic("config_defer: can't defer config of a root device");
    enqueue(deferred_config_queue, dev, function);
}

void config_interrupts(device_t dev, void (*function)(device_t))
{
    if (cold)
        enqueue(interrupt_config_queue, dev, function);
    else
        function(dev);
}

void config_mountroot(device_t dev, void (*function)(device_t))
{
    if (root_is_mounted)
        function(dev);
    else
        enqueue(mountroot_config_queue, dev, function);
}

// The first entry for a child of `parent`; with a null parent, the first of all. An entry that holds no
// pending count takes one for the run of its function, so that a detach waits for it; one whose device is
// being detached stays for that detach to forget.
static deferred_config* dequeue(config_queue& queue, device_t parent)
{
    mutex_guard held(config_misc_lock);
    deferred_config* entry = queue.entries.find([&](deferred_config* candidate) {
        return (!parent || candidate->dev->parent == parent) &&
               (queue.holds_pending || !candidate->dev->detaching);
    });
    if (!entry)
        return nullptr;
    queue.entries.remove(entry);
    // Raised in the same lock hold that saw `detaching` clear, so begin_detaching() cannot claim
    // the device in between.
    if (!queue.holds_pending)
        raise_pending(entry->dev);
    return entry;
}

static void config_process_deferred(config_queue& queue, device_t parent,
                                    void (*afterwards)(device_t) = nullptr)
{
    // Searches afresh each time, so a function may queue more work and several threads may share a
    // queue.
    while (deferred_config* entry = dequeue(queue, parent)) {
        entry->function(entry->dev);
        if (afterwards)
            afterwards(entry->dev);
        // Must come after the last use of the device, since a detach may go ahead once the count
        // reaches 0.
        config_pending_decr(entry->dev);
        kmem_delete(entry);
    }
}

void config_process_child_work(device_t parent) { config_process_deferred(deferred_config_queue, parent); }

// The root-mount queue does not hold its devices' pending counts while its entries wait, so a detach does not
// wait for the root: a device that goes before the root is mounted takes its entries with it.
void config_forget_mountroot(device_t dev)
{
    auto of_dev = [dev](deferred_config* candidate) { return candidate->dev == dev; };
    mutex_guard held(config_misc_lock);
    // One device may have queued several functions, so the search repeats until none is left.
    while (deferred_config* entry = mountroot_config_queue.entries.find(of_dev)) {
        mountroot_config_queue.entries.remove(entry);
        kmem_delete(entry);
    }
}

void config_deferred(device_t parent)
{
    config_process_deferred(deferred_config_queue, parent);
    config_process_deferred(interrupt_config_queue, parent);
    config_process_deferred(mountroot_config_queue, parent);
}

static void config_interrupts_thread(void*)
{
    config_process_deferred(interrupt_config_queue, nullptr, config_warn_no_power_hooks);
    kthread_exit(0);
}

static void config_mountroot_thread(void*)
{
    config_process_deferred(mountroot_config_queue, nullptr);
    kthread_exit(0);
}

void config_create_interruptthreads()
{
    // If a thread cannot be created, the caller drains the queue itself, and threads that start
    // later find it empty and exit.
    for (int i = 0; i < INTERRUPT_CONFIG_THREADS; i++)
        if (kthread_create(PRI_NONE, 0, nullptr, config_interrupts_thread, nullptr, nullptr, "configintr"))
            config_process_deferred(interrupt_config_queue, nullptr, config_warn_no_power_hooks);
}

void config_create_mountrootthreads()
{
    // Set before the threads start, so that an entry which calls config_mountroot() gets its
    // function run at once.
    root_is_mounted = true;
    for (lwp*& thread : mountroot_config_lwpids)
        if (kthread_create(PRI_NONE, KTHREAD_MUSTJOIN, nullptr, config_mountroot_thread, nullptr, &thread,
                           "configroot"))
            config_process_deferred(mountroot_config_queue, nullptr);
}

void config_finalize_mountroot()
{
    for (lwp*& thread : mountroot_config_lwpids)
        if (thread)
            kthread_join(std::exchange(thread, nullptr));
}

int config_finalize_register(device_t dev, int (*function)(device_t))
{
    kmem_ptr<finalizer> record;
    record->function = function;
    record->dev = dev;
    {
        mutex_guard held(config_misc_lock);
        if (!config_finalize_done) {
            if (config_finalize_list.find(
                    [&](finalizer* f) { return f->function == function && f->dev == dev; }))
                return EEXIST;
            // The list owns the record from here on; run_finalizers() frees it.
            config_finalize_list.push_back(record.release());
            return 0;
        }
    }
    // No later round will come, so the caller runs the function to idleness itself, with the lock
    // released.
    while (function(dev))
        continue;
    return 0;
}

static void wait_for_pending_devices()
{
    int start = getticks();
    mutex_guard held(config_misc_lock);
    while (!config_pending.empty()) {
        // With hz at 100, reports go to aprint_debug from 100 ticks on; at 6000 one goes to
        // aprint_normal and the clock restarts, so the next comes after another second.
        if (const int waited = getticks() - start; waited >= hz) {
            const bool overdue = waited >= PENDING_REPORT_SECONDS * hz;
            const print_function print = overdue ? aprint_normal : aprint_debug;
            if (overdue)
                start = getticks();
            print("waiting for devices:");
            for (device_t dev : config_pending)
                print(" %s", dev->xname);
            print("\n");
        }
        // The timeout brings the loop back to report even when no count drops to 0.
        cv_timedwait(&config_misc_cv, &config_misc_lock, hz);
    }
}

// One finalizer's work may give another something to do, so all run until a whole round is idle.
static void run_finalizers()
{
    mutex_guard held(config_misc_lock);
    for (bool worked = true; worked;) {
        worked = false;
        for (finalizer* f : config_finalize_list) {
            // A finalizer may register another, which needs this lock. Entries are removed only
            // after the last round, so `f` stays linked meanwhile, and new ones join at the tail.
            mutex_released unlocked(config_misc_lock);
            worked |= f->function(f->dev) != 0;
        }
    }
    while (finalizer* f = config_finalize_list.pop_front())
        kmem_delete(f);
    // Set in the lock hold that empties the list, so a registration is either run above or sees
    // the flag and runs itself.
    config_finalize_done = true;
}

void config_finalize()
{
    wait_for_pending_devices();
    for (const pseudo_device* pseudo = pdevinit; pseudo->attach; pseudo++)
        pseudo->attach(pseudo->count);
    run_finalizers();

    const int errors = aprint_get_error_count();
    {
        mutex_guard held(config_misc_lock);
        // Clearing the flag under the lock also stops the twiddle: config_twiddle_fn() finds it
        // false and does not schedule itself again.
        if (std::exchange(config_do_twiddle, false))
            printf_nolog(" done.\n");
    }
    if (errors)
        printf("WARNING: %d error%s while detecting hardware; check system log.\n", errors,
               errors == 1 ? "" : "s");
}

void config_twiddle_init()
{
    // True only for RB_SILENT without RB_VERBOSE; with both set, the masked value differs from
    // RB_SILENT.
    config_do_twiddle = (boothowto & (RB_SILENT | RB_VERBOSE)) == RB_SILENT;
    callout_init(&config_twiddle_ch, CALLOUT_MPSAFE);
    callout_setfunc(&config_twiddle_ch, config_twiddle_fn, nullptr);
}

void config_twiddle_fn(void*)
{
    mutex_guard held(config_misc_lock);
    if (config_do_twiddle) {
        twiddle();
        callout_schedule(&config_twiddle_ch, mstohz(TWIDDLE_MS));
    }
}
