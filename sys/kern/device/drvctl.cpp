// /dev/drvctl. Each open gets a file of its own; all share one queue of device-monitor events.
#include "abi/drvctl.h"
#include "abi/stat.h"
#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/fd/filedesc.h"
#include "kern/fd/select.h"
#include "kern/module/module.h"
#include "kern/security/kauth.h"
#include "lib/string.h"
#include "libprop/proplib.h"

// Lets user programs list, suspend, resume, detach and rescan devices by name, and read device
// events as property lists. Opening the node hands back a cloned descriptor that uses
// drvctl_fileops, so later calls arrive at drvctl_ioctl and drvctl_poll rather than at the device
// switch. Events come from the other side: the module puts devmon_insert into devmon_insert_vec,
// and drvctl_getevent takes the queued dictionaries off one at a time. The queue exists only while
// drvctl_nopen is above 0, and drvctl_lock covers both.
static constexpr unsigned MAX_QUEUED_EVENTS = 64;

static mutex drvctl_lock; // guards all below
static condvar drvctl_cond{};
static selinfo drvctl_rdsel{};
static int drvctl_nopen;
static prop_array* drvctl_eventq;
// The handler that was installed before this one, put back when the module is unloaded.
static decltype(devmon_insert_vec) saved_insert_vec;

static int devmon_insert(const char* name, prop_dictionary* given)
{
    // Takes over the caller's reference, so it is dropped on the early return as well as after the
    // array has taken its own.
    prop_ref event(given);
    mutex_guard held(drvctl_lock);
    // With nothing open there is no queue, so this test must come before drvctl_eventq is touched.
    // The event is then dropped.
    if (drvctl_nopen == 0 || !prop_dictionary_set_string(event, "event", name))
        return 0;

    // A full queue loses its oldest entry: with 64 waiting, the next event pushes out the first,
    // so a slow reader sees a gap and memory use stays bounded.
    if (prop_array_count(drvctl_eventq) == MAX_QUEUED_EVENTS)
        prop_array_remove(drvctl_eventq, 0);
    prop_array_add(drvctl_eventq, event);
    // Sleepers in drvctl_getevent and threads in poll wait by different means, so both must be
    // woken.
    cv_broadcast(&drvctl_cond);
    selnotify(&drvctl_rdsel, 0, 0);
    return 0;
}

static int drvctl_getevent(const file* fp, prop_ioctl_ref* ref)
{
    // Taking an event removes it for all openers, so read access alone is not enough.
    if (!(fp->flags & FREAD) || !(fp->flags & FWRITE))
        return EPERM;

    prop_ref<prop_dictionary> event;
    {
        mutex_guard held(drvctl_lock);
        // The test is repeated after a wakeup, because the broadcast wakes all sleepers and
        // another may have taken the event first. A signal ends the wait with an error.
        while (prop_array_count(drvctl_eventq) == 0)
            TRY(fp->flags & FNONBLOCK ? EWOULDBLOCK : cv_wait_sig(&drvctl_cond, &drvctl_lock));
        event.reset(prop_cast<prop_dictionary>(prop_array_get(drvctl_eventq, 0)));
        // prop_array_get only lends the array's reference. Without one of our own, the removal
        // below could free the dictionary before it is copied out.
        prop_object_retain(event);
        prop_array_remove(drvctl_eventq, 0);
    }
    // Copying to user memory may sleep on a page fault, so it happens after the lock is dropped.
    return prop_dictionary_copyout(ref, event);
}

// A name from user space may fill its array without a NUL. The last byte is overwritten, so such a
// name loses its last character.
template <size_t Size>
static const char* terminated(char (&name)[Size])
{
    name[Size - 1] = '\0';
    return name;
}

// The walk keeps the device from being freed while `action` works on it.
template <typename Action>
static int with_device(const char* name, int walk_flags, Action action)
{
    for (device_t dev : device_walk(walk_flags)) {
        if (strcmp(device_xname(dev), name) == 0)
            return action(dev);
    }
    return ENXIO;
}

static int change_power(ioctl_word command, drvctl_power* request)
{
    // Suspending takes the children down first. Resuming brings up the ancestors and, with
    // DRVCTL_SUBTREE, the descendants too; the flag has no effect on a suspend.
    const auto change = command == DRVCTL_IOC_SUSPEND     ? pmf_device_recursive_suspend
                        : request->flags & DRVCTL_SUBTREE ? pmf_device_subtree_resume
                                                          : pmf_device_recursive_resume;
    return with_device(terminated(request->name), 0,
                       [&](device_t dev) { return change(dev, PMF_Q_DRVCTL) ? 0 : EBUSY; });
}

static int detach_device(device_t dev)
{
    const device_t parent = device_parent(dev);
    // A parent without a child_detached hook cannot be told of the loss, so the detach is refused.
    // A device without a parent skips the test.
    return parent && !device_cfattach(parent)->child_detached ? ENOTSUP : config_detach(dev, 0);
}

static int list_children(drvctl_list* request)
{
    if (strnlen(request->name, sizeof(request->name)) == sizeof(request->name))
        return EINVAL;
    // An empty name leaves parent null, which below matches the devices that have no parent.
    const device_t parent = request->name[0] ? device_find_by_xname(request->name) : nullptr;
    if (request->name[0] && !parent)
        return ENXIO;

    const user_ptr slots(request->children);
    // A null array asks for the number alone. The count returned is the full total: with 5
    // children and room for 3, three names are copied and count becomes 5.
    const unsigned slot_count = slots ? request->count : 0;
    request->count = 0;
    for (device_t dev : device_walk()) {
        if (device_parent(dev) != parent)
            continue;
        if (request->count < slot_count)
            TRY(copyoutstr(device_xname(dev), slots + request->count, DRVCTL_NAME_SIZE, nullptr));
        ++request->count;
    }
    return 0;
}

static int rescanbus(device_t bus, const char* attribute, const int* locators)
{
    const auto rescan = device_cfattach(bus)->rescan;
    const cfdriver* driver = device_cfdriver(bus);
    if (!rescan || !driver->iattrs || !*driver->iattrs)
        return ENODEV;
    if (*attribute && !cfiattr_lookup(attribute, driver))
        return EINVAL;

    // Runs on every way out from here, also when a rescan fails midway, so deferred configuration
    // work is still processed.
    scope_exit finish([] { config_deferred(nullptr); });
    for (auto offered = driver->iattrs; *offered; ++offered) {
        if (!*attribute || strcmp(attribute, (*offered)->name) == 0)
            TRY(rescan(bus, (*offered)->name, locators));
    }
    return 0;
}

static int drvctl_rescan_bus(drvctl_rescan* request)
{
    if (request->locator_count > DRVCTL_MAX_LOCATORS)
        return EINVAL;

    // The hook gets the whole array, and entries the caller did not give stay LOCATOR_ANY. With a
    // count of 2, the first two are copied and the rest match anything.
    kmem_array<int> locators(DRVCTL_MAX_LOCATORS);
    for (int& locator : locators)
        locator = LOCATOR_ANY;
    if (request->locator_count != 0)
        TRY(copyin(user_ptr(request->locators), locators.data(), request->locator_count * sizeof(int)));

    const device_t bus = device_find_by_xname(terminated(request->bus));
    return bus ? rescanbus(bus, terminated(request->attribute), locators.data()) : ENXIO;
}

static int drvctl_command_get_properties(prop_dictionary* request, prop_dictionary* reply)
{
    prop_dictionary* arguments;
    const char* name;
    if (!prop_dictionary_get_dict(request, "drvctl-arguments", &arguments) ||
        !prop_dictionary_get_string(arguments, "device-name", &name))
        return EINVAL;

    const int error = with_device(name, 0, [&](device_t dev) {
        return prop_dictionary_set(reply, "drvctl-result-data", device_properties(dev)) ? 0 : ENOMEM;
    });
    // An unknown device is ESRCH in a command's reply, where the other requests return ENXIO.
    return error == ENXIO ? ESRCH : error;
}

static int drvctl_command(const file* fp, prop_ioctl_ref* ref)
{
    prop_ref<prop_dictionary> request;
    TRY(prop_dictionary_copyin(ref, request.out()));
    if (!prop_string_equals_string(prop_cast<prop_string>(prop_dictionary_get(request, "drvctl-command")),
                                   "get-properties"))
        return EINVAL;
    if (!(fp->flags & FREAD))
        return EPERM;

    prop_ref reply(prop_dictionary_create());
    // The command's own outcome travels inside the reply, so the ioctl can return 0 while
    // drvctl-error holds ESRCH.
    prop_dictionary_set_int32(reply, "drvctl-error", drvctl_command_get_properties(request, reply));
    return prop_dictionary_copyout(ref, reply);
}

// Anyone may look at the tree, since the node is readable by all; changing it takes write access.
static int drvctl_ioctl(file* fp, ioctl_word command, void* data)
{
    const bool writable = fp->flags & FWRITE;

    switch (command) {
    case DRVCTL_IOC_SUSPEND:
    case DRVCTL_IOC_RESUME:
        return writable ? change_power(command, static_cast<drvctl_power*>(data)) : EPERM;
    case DRVCTL_IOC_DETACH:
        return writable ? with_device(terminated(static_cast<drvctl_detach*>(data)->name), DEVITER_WRITER,
                                      detach_device)
                        : EPERM;
    case DRVCTL_IOC_RESCAN:
        return writable ? drvctl_rescan_bus(static_cast<drvctl_rescan*>(data)) : EPERM;
    case DRVCTL_IOC_LIST:
        return list_children(static_cast<drvctl_list*>(data));
    // This request and the next check the descriptor's flags themselves.
    case DRVCTL_IOC_GETEVENT:
        return drvctl_getevent(fp, static_cast<prop_ioctl_ref*>(data));
    case DRVCTL_IOC_COMMAND:
        return drvctl_command(fp, static_cast<prop_ioctl_ref*>(data));
    default:
        return EPASSON;
    }
}

static int drvctl_poll(file*, int events)
{
    mutex_guard held(drvctl_lock);
    if (prop_array_count(drvctl_eventq) != 0)
        return events & (POLLIN | POLLRDNORM);
    // Recorded under the lock that devmon_insert holds when it notifies, so no event can slip in
    // between the test and the record.
    selrecord(curlwp, &drvctl_rdsel);
    return 0;
}

static int drvctl_stat(file* fp, struct stat* status)
{
    zero(*status);
    status->st_uid = kauth_cred_geteuid(fp->cred);
    status->st_gid = kauth_cred_getegid(fp->cred);
    return 0;
}

static int drvctl_close(file*)
{
    mutex_guard held(drvctl_lock);
    // The last close throws the queue away with whatever nobody has read; the next open starts
    // with an empty one.
    if (--drvctl_nopen == 0)
        prop_object_release(std::exchange(drvctl_eventq, nullptr));
    return 0;
}

static constexpr fileops drvctl_fileops = {
    .name = "drvctl",
    .read = enodev,
    .write = enodev,
    .ioctl = drvctl_ioctl,
    .poll = drvctl_poll,
    .stat = drvctl_stat,
    .close = drvctl_close,
};

static int drvctlopen(dev_t, int flags, int, lwp*)
{
    file* fp;
    int fd;
    TRY(fd_allocfile(&fp, &fd));

    mutex_guard held(drvctl_lock);
    // Counting and creating are one step under the lock, so devmon_insert does not find a positive
    // count before the queue has been created.
    if (drvctl_nopen++ == 0)
        drvctl_eventq = prop_array_create();
    return fd_clone(fp, fd, flags, &drvctl_fileops, nullptr);
}

extern const cdevsw drvctl_cdevsw = {.open = drvctlopen, .read = nullop, .write = nullop};

void drvctlattach(int) {}

MODULE(MODULE_CLASS_DRIVER, drvctl, nullptr);

static int drvctl_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        // Must be ready before the vector is swapped, since an event may arrive right after that.
        cv_init(&drvctl_cond, "devmon");
        saved_insert_vec = std::exchange(devmon_insert_vec, devmon_insert);
        return 0;
    case MODULE_CMD_FINI: {
        mutex_guard held(drvctl_lock);
        // An open descriptor still uses drvctl_fileops, so unloading is refused until the last
        // close.
        if (drvctl_nopen != 0)
            return EBUSY;
        devmon_insert_vec = saved_insert_vec;
        return 0;
    }
    default:
        return ENOTTY;
    }
}
