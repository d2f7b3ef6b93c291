// Power management of single devices: their hooks, their suspensors and their transitions.
#include "kern/device/pmf.h"

#include "arch/mips/curlwp.h"
#include "kern/alloc/kmem.h"
#include "kern/device/autoconf.h"
#include "kern/device/pmf_private.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Suspends and resumes a device layer by layer, from class through driver to bus and back, and
// records who asked for it. A request is a pmf_qual, which names a suspensor and the highest layer
// whose hooks run; transition takes the device's power lock, and suspend_locked or resume_locked
// does the work. A resume brings the layers up only when no suspensor is left. The recursive and
// subtree functions repeat this over relatives, and deferred requests reach the same path from a
// work queue.
const device_suspensor _device_suspensor_system = {nullptr, "system"};
const device_suspensor _device_suspensor_self = {nullptr, "self"};
const device_suspensor _device_suspensor_drvctl = {nullptr, "drvctl"};

const pmf_qual _pmf_qual_system = {&_device_suspensor_system, DEVACT_LEVEL_CLASS};
// The driver level makes run_hook pass over the class hooks, though the class layer is still
// marked as suspended.
const pmf_qual _pmf_qual_self = {&_device_suspensor_self, DEVACT_LEVEL_DRIVER};
const pmf_qual _pmf_qual_drvctl = {&_device_suspensor_drvctl, DEVACT_LEVEL_CLASS};

static constexpr devact_level TOP_DOWN[] = {DEVACT_LEVEL_CLASS, DEVACT_LEVEL_DRIVER, DEVACT_LEVEL_BUS};
static constexpr devact_level BOTTOM_UP[] = {DEVACT_LEVEL_BUS, DEVACT_LEVEL_DRIVER, DEVACT_LEVEL_CLASS};
// Indexed by devact_level, so the order must match the enumeration: class 0, driver 1, bus 2.
static constexpr const char* LAYER_NAMES[] = {"class", "driver", "bus"};

// Registration

static void set_hooks(device_power_layer& layer, void* data, pmf_hook suspend, pmf_hook resume,
                      pmf_shutdown_hook shutdown, pmf_device_fn deregister)
{
    layer.data = data;
    layer.suspend = suspend;
    layer.resume = resume;
    layer.shutdown = shutdown;
    layer.deregister = deregister;
}

static void deregister_layer(device_t dev, devact_level level)
{
    device_power_layer& layer = dev->power[level];
    // A layer registered without a deregister hook keeps its hooks.
    if (!layer.deregister)
        return;
    layer.deregister(dev);
    // The hooks and data go only after the hook above has run, as it may still need them. The
    // shutdown hook is kept.
    set_hooks(layer, nullptr, nullptr, nullptr, layer.shutdown, nullptr);
}

void device_pmf_class_register(device_t dev, void* data, pmf_hook suspend, pmf_hook resume,
                               pmf_device_fn deregister)
{
    set_hooks(dev->power[DEVACT_LEVEL_CLASS], data, suspend, resume, nullptr, deregister);
}

void device_pmf_bus_register(device_t dev, void* data, pmf_hook suspend, pmf_hook resume,
                             pmf_shutdown_hook shutdown, pmf_device_fn deregister)
{
    set_hooks(dev->power[DEVACT_LEVEL_BUS], data, suspend, resume, shutdown, deregister);
}

void device_pmf_driver_register(device_t dev, pmf_hook suspend, pmf_hook resume, pmf_shutdown_hook shutdown)
{
    set_hooks(dev->power[DEVACT_LEVEL_DRIVER], nullptr, suspend, resume, shutdown, nullptr);
    // This flag is what makes the power lock available; without it device_pmf_lock fails.
    dev->flags |= DEVICE_POWER_HANDLERS;
}

void device_pmf_class_deregister(device_t dev) { deregister_layer(dev, DEVACT_LEVEL_CLASS); }
void device_pmf_bus_deregister(device_t dev) { deregister_layer(dev, DEVACT_LEVEL_BUS); }

// Ends power management and waits for the threads still in it. The caller must not hold the
// device's power lock, as depth would then never fall to 0.
void device_pmf_driver_deregister(device_t dev)
{
    device_power_lock& power = dev->power_lock;
    mutex_guard held(power.lock);
    dev->power[DEVACT_LEVEL_DRIVER].suspend = nullptr;
    dev->power[DEVACT_LEVEL_DRIVER].resume = nullptr;
    dev->flags &= ~DEVICE_POWER_HANDLERS;
    // Threads asleep in device_pmf_lock wake, find the flag gone and leave. They and the holder
    // are waited for, so none still uses the lock when this returns.
    cv_broadcast(&power.changed);
    while (power.depth || power.waiters)
        cv_wait(&power.changed, &power.lock);
}

void device_pmf_driver_set_child_register(device_t dev, pmf_device_fn hook) { dev->child_register = hook; }

void device_pmf_driver_child_register(device_t dev)
{
    if (dev->parent && dev->parent->child_register)
        dev->parent->child_register(dev);
}

bool pmf_device_register1(device_t dev, pmf_hook suspend, pmf_hook resume, pmf_shutdown_hook shutdown)
{
    // The hooks are in place before the parent's child_register runs.
    device_pmf_driver_register(dev, suspend, resume, shutdown);
    device_pmf_driver_child_register(dev);
    return true;
}

void pmf_device_deregister(device_t dev)
{
    device_pmf_class_deregister(dev);
    device_pmf_bus_deregister(dev);
    device_pmf_driver_deregister(dev);
}

bool device_pmf_is_registered(device_t dev) { return dev->flags & DEVICE_POWER_HANDLERS; }
void* device_pmf_bus_private(device_t dev) { return dev->power[DEVACT_LEVEL_BUS].data; }
void* device_pmf_class_private(device_t dev) { return dev->power[DEVACT_LEVEL_CLASS].data; }
device_power_lock* device_getlock(device_t dev) { return &dev->power_lock; }

// The power lock. It cannot be had once the driver has deregistered.

static bool device_pmf_lock(device_t dev)
{
    device_power_lock& power = dev->power_lock;
    mutex_guard held(power.lock);
    while (device_pmf_is_registered(dev)) {
        // The holder may enter again, and depth counts how often. hand_to_delegator needs this, as
        // it calls pmf_device_suspend with the lock held.
        if (!power.depth || power.holder == curlwp) {
            power.depth++;
            power.holder = curlwp;
            return true;
        }
        // Counted so that device_pmf_driver_deregister can tell when the last sleeper has left.
        power.waiters++;
        cv_wait(&power.changed, &power.lock);
        power.waiters--;
    }
    // Tells a thread in device_pmf_driver_deregister to look at the waiter count again.
    cv_broadcast(&power.changed);
    return false;
}

static void device_pmf_unlock(device_t dev)
{
    device_power_lock& power = dev->power_lock;
    mutex_guard held(power.lock);
    // With depth 2, the first unlock leaves the holder in place and only the second frees the
    // lock.
    if (--power.depth == 0)
        power.holder = nullptr;
    cv_broadcast(&power.changed);
}

// Returns false both when the action fails and when the lock cannot be had, in which case the
// action has not run.
template <typename Action>
static bool with_power_lock(device_t dev, Action action)
{
    if (!device_pmf_lock(dev))
        return false;
    const bool succeeded = action();
    device_pmf_unlock(dev);
    return succeeded;
}

// Suspensors

static const char* delegator_name(const device_suspensor* suspensor)
{
    return suspensor->delegator ? suspensor->delegator->name : "<none>";
}

// Whether `holder` is `suspensor`, or acts for it through its chain of delegators.
static bool answers_to(const device_suspensor* holder, const device_suspensor* suspensor)
{
    // A holder "sd0-self" with the delegator "self" answers to "self", but "self" does not answer
    // to "sd0-self".
    while (holder && holder != suspensor)
        holder = holder->delegator;
    return holder;
}

static bool add_suspensor(device_t dev, devact_level level, const device_suspensor* suspensor)
{
    const char* layer = LAYER_NAMES[level];
    const device_suspensor** vacant = nullptr;
    // The search goes on past a vacant slot, because a later one may already answer to this
    // suspensor; stopping early would enter it twice.
    for (const device_suspensor*& slot : dev->power[level].suspensors) {
        if (!slot && !vacant)
            vacant = &slot;
        if (!answers_to(slot, suspensor))
            continue;
        if (pmf_debug_suspensor && slot == suspensor)
            printf("%s: %s-suspended by %s (delegator %s) already\n", dev->xname, layer, slot->name,
                   delegator_name(slot));
        else if (pmf_debug_suspensor)
            printf("%s: %s assumes %s-suspension by %s (delegator %s)\n", dev->xname, suspensor->name, layer,
                   slot->name, delegator_name(slot));
        // The suspensor takes over the slot of one that acted for it. Adding "self" where
        // "sd0-self" stands replaces it, so a later removal by "self" finds it by name.
        slot = suspensor;
        return true;
    }
    // With the slots all taken by others the suspension cannot be recorded, and the caller must
    // give up.
    if (!vacant)
        return false;
    if (pmf_debug_suspensor)
        printf("%s: newly %s-suspended by %s (delegator %s)\n", dev->xname, layer, suspensor->name,
               delegator_name(suspensor));
    *vacant = suspensor;
    return true;
}

static bool remove_suspensor(device_t dev, devact_level level, const device_suspensor* suspensor)
{
    for (const device_suspensor*& slot : dev->power[level].suspensors) {
        // A delegator may also remove what was entered by one acting for it.
        if (!answers_to(slot, suspensor))
            continue;
        if (pmf_debug_suspensor)
            printf("%s: %s suspension %s (delegator %s) removed by %s\n", dev->xname, LAYER_NAMES[level],
                   slot->name, delegator_name(slot), suspensor->name);
        slot = nullptr;
        return true;
    }
    return false;
}

static void device_pmf_remove_suspensor(device_t dev, const pmf_qual* qual)
{
    // Goes in the order in which suspend_locked enters the suspensor, and stops at the first layer
    // that has no match.
    for (devact_level level : TOP_DOWN)
        if (!remove_suspensor(dev, level, qual->suspensor))
            return;
}

static bool has_suspensors(device_t dev)
{
    bool found = false;
    for (devact_level level : TOP_DOWN) {
        for (const device_suspensor* suspensor : dev->power[level].suspensors) {
            if (suspensor && pmf_debug_suspensor)
                printf("%s: %s is suspended by %s (delegator %s)\n", dev->xname, LAYER_NAMES[level],
                       suspensor->name, delegator_name(suspensor));
            // The loop does not stop at the first find, so that debugging output names every
            // suspensor.
            found |= suspensor != nullptr;
        }
    }
    return found;
}

void pmf_self_suspensor_init(device_t dev, device_suspensor* suspensor, pmf_qual* qual)
{
    // Delegating to "self" lets a request by "self" take over or remove this suspension.
    suspensor->delegator = &_device_suspensor_self;
    snprintf(suspensor->name, sizeof(suspensor->name), "%s-self", dev->xname);
    *qual = {suspensor, DEVACT_LEVEL_DRIVER};
}

// Transitions of one layer. It goes down only after those above it, and comes up only after those below.

static bool run_hook(device_t dev, devact_level level, pmf_hook hook, const pmf_qual* qual)
{
    // A missing hook counts as success, and so does one above the level of the request. With a
    // driver-level request the class hook is passed over, and driver and bus hooks run.
    return !hook || qual->level > level || hook(dev, qual);
}

static bool suspend_layer(device_t dev, devact_level level, const pmf_qual* qual)
{
    const int flag = suspended_flag(level);
    // Needs the flags to be adjacent bits with class lowest. If class, driver and bus were 1, 2
    // and 4, bus gives 4 - 1 = 3, which is class and driver; class gives 0.
    const int above = flag - DEVICE_CLASS_SUSPENDED;
    if (dev->flags & flag)
        return true;
    // All layers above must be down already. The flag is set only after the hook has succeeded, so
    // a failed layer still counts as up.
    if ((dev->flags & above) != above || !run_hook(dev, level, dev->power[level].suspend, qual))
        return false;
    dev->flags |= flag;
    return true;
}

bool pmf_resume_layer(device_t dev, devact_level level, const pmf_qual* qual)
{
    const int flag = suspended_flag(level);
    // The mirror image of suspend_layer. With 1, 2 and 4 again, class gives 2 * (4 - 1) = 6, which
    // is driver and bus, and bus gives 0.
    const int below = 2 * (DEVICE_BUS_SUSPENDED - flag);
    if (!(dev->flags & flag))
        return true;
    // One suspended layer below is enough to refuse, since this layer cannot work without it.
    if ((dev->flags & below) || !run_hook(dev, level, dev->power[level].resume, qual))
        return false;
    dev->flags &= ~flag;
    return true;
}

bool pmf_shutdown_layer(device_t dev, devact_level level, int howto)
{
    const pmf_shutdown_hook hook = dev->power[level].shutdown;
    return !hook || hook(dev, howto);
}

// Transitions of a device

static bool suspend_locked(device_t dev, const pmf_qual* qual)
{
    // The suspensor is entered in the layers before the first hook runs. On failure nothing is
    // undone here: what was entered or suspended stays until a resume.
    for (devact_level level : TOP_DOWN)
        if (!add_suspensor(dev, level, qual->suspensor))
            return false;
    for (devact_level level : TOP_DOWN) {
        if (pmf_debug_transition > 1)
            printf("%s: %s suspend\n", dev->xname, LAYER_NAMES[level]);
        if (!suspend_layer(dev, level, qual))
            return false;
    }
    return true;
}

static bool resume_locked(device_t dev, const pmf_qual* qual)
{
    device_pmf_remove_suspensor(dev, qual);
    // Someone else still wants the device down. That counts as success, so true does not mean that
    // the device is running.
    if (has_suspensors(dev))
        return true;
    for (devact_level level : BOTTOM_UP) {
        if (pmf_debug_transition > 1)
            printf("%s: %s resume\n", dev->xname, LAYER_NAMES[level]);
        if (!pmf_resume_layer(dev, level, qual))
            return false;
    }
    return true;
}

// Both directions run under the power lock, so a suspend and a resume by different threads cannot
// interleave on one device. A device without registered handlers yields false.
static bool transition(device_t dev, const pmf_qual* qual, const char* name, pmf_hook steps)
{
    if (pmf_debug_transition)
        printf("%s: %s enter\n", dev->xname, name);
    const bool succeeded = with_power_lock(dev, [&] { return steps(dev, qual); });
    if (pmf_debug_transition)
        printf("%s: %s exit\n", dev->xname, name);
    return succeeded;
}

bool pmf_device_suspend(device_t dev, const pmf_qual* qual)
{
    return transition(dev, qual, "suspend", suspend_locked);
}

bool pmf_device_resume(device_t dev, const pmf_qual* qual)
{
    return transition(dev, qual, "resume", resume_locked);
}

// Transitions of a subtree. Relatives always go through all layers; the recursion is as deep as the tree.

static bool for_each_child(device_t parent, const pmf_qual* qual, pmf_hook visit)
{
    // A driver-level request on one device becomes a class-level one for its children, with the
    // same suspensor.
    const pmf_qual full = {qual->suspensor, DEVACT_LEVEL_CLASS};
    for (device_t dev : device_walk())
        if (dev->parent == parent && !visit(dev, &full))
            return false;
    return true;
}

bool pmf_device_recursive_suspend(device_t dev, const pmf_qual* qual)
{
    // Children go down before their parent, because they may need it to suspend. If one refuses,
    // the device itself is not touched.
    return for_each_child(dev, qual, pmf_device_recursive_suspend) && pmf_device_suspend(dev, qual);
}

bool pmf_device_recursive_resume(device_t dev, const pmf_qual* qual)
{
    // Ends the climb early: a fully active device needs neither its ancestors nor itself resumed.
    if (device_is_active(dev))
        return true;
    const pmf_qual full = {qual->suspensor, DEVACT_LEVEL_CLASS};
    // The parent comes up first, and its failure stops the device from being tried.
    return (!dev->parent || pmf_device_recursive_resume(dev->parent, &full)) && pmf_device_resume(dev, qual);
}

bool pmf_device_subtree_release(device_t dev, const pmf_qual* qual)
{
    // Only the suspensor is taken out; no layer is resumed. The result is ignored, so a device
    // without handlers does not keep its children from being released.
    with_power_lock(dev, [&] {
        device_pmf_remove_suspensor(dev, qual);
        return true;
    });
    return for_each_child(dev, qual, pmf_device_subtree_release);
}

static bool resume_downwards(device_t dev, const pmf_qual* qual)
{
    // A parent is resumed before its children, and a failure leaves the branch below it alone.
    return pmf_device_resume(dev, qual) && for_each_child(dev, qual, resume_downwards);
}

bool pmf_device_subtree_resume(device_t dev, const pmf_qual* qual)
{
    // The suspensor is cleared from the whole subtree before the first resume hook runs. Then the
    // ancestors and the device come up, and last the descendants, level by level.
    return pmf_device_subtree_release(dev, qual) && pmf_device_recursive_resume(dev, qual) &&
           for_each_child(dev, qual, resume_downwards);
}

// Deferred self-suspension

namespace {

struct suspend_work {
    work item;
    // Compared with the devices in the walk before it is used, since the pointer may be stale.
    device_t dev; // may be gone by the time the item runs
    pmf_qual qual;
};

} // namespace

void pmf_defer_suspension(device_t dev, const pmf_qual* qual)
{
    suspend_work* request = kmem_new<suspend_work>();
    request->dev = dev;
    // Copied, because the caller's qualifier may be gone when the worker runs.
    request->qual = *qual;
    workqueue_enqueue(pmf_suspend_workqueue, &request->item, nullptr);
}

static bool hand_to_delegator(device_t dev, const pmf_qual& qual)
{
    for (devact_level level : TOP_DOWN) {
        // Layers above the level of the request are not searched.
        if (level < qual.level)
            continue;
        for (const device_suspensor* holder : dev->power[level].suspensors) {
            // Only an entry still held by this suspensor counts. If it was removed since the
            // request was queued, nothing is suspended.
            if (holder != qual.suspensor || !holder->delegator)
                continue;
            if (pmf_debug_suspend)
                printf("%s: %s completes the suspension by %s\n", dev->xname, delegator_name(holder),
                       holder->name);
            const pmf_qual delegated = {holder->delegator, DEVACT_LEVEL_CLASS};
            // Suspending for the delegator replaces the entry in each layer. Where "sd0-self"
            // stood in driver and bus, both now hold "self", so the bus round finds no second
            // match.
            if (!pmf_device_suspend(dev, &delegated))
                return false;
        }
    }
    return true;
}

void pmf_suspend_worker(work* item, void*)
{
    // Owns the request and frees it on return, whether or not the device was found.
    const kmem_ptr<suspend_work> request(container_of(item, suspend_work, item));
    for (device_t dev : device_walk())
        if (dev == request->dev)
            with_power_lock(dev, [&] { return hand_to_delegator(dev, request->qual); });
}
