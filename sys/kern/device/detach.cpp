// Taking devices out of the tree, deactivating them, and looking for new ones.
#include "abi/reboot.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/device/autoconf.h"
#include "kern/log/printf.h"

// Detaches single devices, children or the whole tree, and deactivates or rescans what stays.
// config_detach() claims a device through `detaching`, asks its driver, and on success
// finish_detach() drains the references and marks the record deleted. The claim is dropped only
// after that mark, so a second detacher that was waiting gets ENOENT. config_detach_all() applies
// this to the active devices, leaves first.
bool detachall;

void null_childdetached(device_t, device_t) {}

void config_detach_commit(device_t dev)
{
    mutex_guard held(config_misc_lock);
    dev->detach_committed = true;
    cv_broadcast(&config_misc_cv);
}

// Waits until the caller is the only one at work on the device.
static int begin_detaching(device_t dev)
{
    mutex_guard held(config_misc_lock);
    // An interrupted wait returns before the claim is made, and detach_held() arms its cleanup
    // only after success, so another thread's claim is left alone.
    while (dev->pending || dev->detaching)
        TRY(cv_wait_sig(&config_misc_cv, &config_misc_lock));
    dev->detaching = curlwp;
    return 0;
}

static void end_detaching(device_t dev)
{
    mutex_guard held(config_misc_lock);
    dev->detaching = nullptr;
    cv_broadcast(&config_misc_cv);
}

static int ask_driver_to_detach(device_t dev, int flags)
{
    // CFDETACH_POWEROFF does not matter here: flags 0xc masked with 0x5 give 0x4, a mere shutdown,
    // while 0x5 with the force bit is not.
    const bool mere_shutdown = (flags & (CFDETACH_SHUTDOWN | CFDETACH_FORCE)) == CFDETACH_SHUTDOWN;
    if (mere_shutdown && !detachall && !(dev->flags & CFATTACH_DETACH_SHUTDOWN))
        return EOPNOTSUPP;
    return dev->attachment->detach ? dev->attachment->detach(dev, flags) : EOPNOTSUPP;
}

// The driver has let go: everyone else must, too.
static void finish_detach(device_t dev, int flags)
{
    config_detach_commit(dev);
    dev->flags &= ~DEVICE_ENABLED;
    // Waiting entries hold no pending count, so they must go before the record does.
    config_forget_mountroot(dev);
    {
        mutex_guard held(config_misc_lock);
        // Sleeps until those who took the device with device_lookup_acquire() have released it.
        localcount_drain(&dev->references, &config_misc_cv, &config_misc_lock);
    }
    devmon_report_device(dev, false);

    if (dev->parent && dev->parent->attachment->child_detached)
        dev->parent->attachment->child_detached(dev->parent, dev);
    config_mark_unit(dev, CFSTATE_FOUND, CFSTATE_NOT_FOUND);
    if (!(flags & CFDETACH_QUIET))
        aprint_normal_dev(dev, "detached\n");

    // Marked before the next detacher wakes, so that it finds the device gone.
    mutex_guard held(alldevs_lock);
    dev->deleted_generation = alldevs_gen;
    alldevs_garbage = true;
}

static int detach_held(device_t dev, int flags)
{
    TRY(begin_detaching(dev));
    scope_exit done([&] { end_detaching(dev); });
    if (dev->deleted_generation)
        return ENOENT;

    const int error = ask_driver_to_detach(dev, flags);
    if (error && (flags & CFDETACH_FORCE))
        panic("config_detach: forced detach of %s failed (%d)", dev->xname, error);
    if (!error)
        finish_detach(dev, flags);
    return error;
}

int config_detach(device_t dev, int flags)
{
    // Counting as a writer keeps the record alive, also while another thread's detach is waited for.
    {
        mutex_guard held(alldevs_lock);
        alldevs_nwrite++;
    }
    const int error = detach_held(dev, flags);
    {
        mutex_guard held(alldevs_lock);
        alldevs_nwrite--;
    }
    // Comes after the decrement, as this thread's own count would keep the record alive. The
    // caller must not use `dev` after a successful detach.
    config_alldevs_enter collect_garbage;
    return error;
}

int config_detach_children(device_t parent, int flags)
{
    // Stops at the first failure; children detached before it stay detached.
    for (device_t dev : device_walk(DEVITER_WRITER))
        if (dev->parent == parent)
            TRY(config_detach(dev, flags));
    return 0;
}

device_t shutdown_first(shutdown_state* state)
{
    if (!state->in_progress) {
        deviter_init(&state->iter, DEVITER_SHUTDOWN | DEVITER_LEAVES_FIRST);
        state->in_progress = true;
    }
    return shutdown_next(state);
}

device_t shutdown_next(shutdown_state* state)
{
    while (device_t dev = deviter_next(&state->iter))
        if (device_is_active(dev))
            return dev;
    deviter_release(&state->iter);
    state->in_progress = false;
    return nullptr;
}

bool config_detach_all(int howto)
{
    // Static, so a call made while an earlier walk is unfinished goes on from that walk's next
    // device.
    static shutdown_state walk;

    if (howto & (RB_DUMP | RB_NOSYNC))
        return false;
    // RB_POWERDOWN counts only when all its bits are set.
    const int flags = CFDETACH_SHUTDOWN | ((howto & RB_POWERDOWN) == RB_POWERDOWN ? CFDETACH_POWEROFF : 0);

    bool progress = false;
    for (device_t dev = shutdown_first(&walk); dev; dev = shutdown_next(&walk)) {
        aprint_debug(" detaching %s, ", dev->xname);
        const bool detached = config_detach(dev, flags) == 0;
        aprint_debug(detached ? "success." : "failed.");
        progress |= detached;
    }
    return progress;
}

static bool is_within(device_t dev, device_t subtree)
{
    while (dev && dev != subtree)
        dev = dev->parent;
    return dev;
}

int config_deactivate(device_t subtree)
{
    int error = 0;
    for (device_t dev : device_walk(DEVITER_ROOT_FIRST)) {
        if (!device_is_enabled(dev) || !is_within(dev, subtree))
            continue;
        // Cleared before the driver is called, and put back if the driver refuses.
        const int old_flags = std::exchange(dev->flags, dev->flags & ~DEVICE_ENABLED);
        if (!dev->attachment->activate)
            continue;
        spl_guard blocked(IPL_HIGH);
        error = dev->attachment->activate(dev, CFACT_DEACTIVATE);
        if (error)
            dev->flags = old_flags;
    }
    return error;
}

void rescan_with_cfdata(const cfdata* entries)
{
    for (device_t dev : device_walk()) {
        if (!dev->attachment->rescan)
            continue;
        for (const cfdata* entry = entries; entry->name; entry++) {
            if (!cfparent_match(dev, entry->parent))
                continue;
            dev->attachment->rescan(dev, cfdata_ifattr(entry), entry->locators);
            // Runs what newly attached children of `dev` have put off.
            config_deferred(dev);
        }
    }
}
