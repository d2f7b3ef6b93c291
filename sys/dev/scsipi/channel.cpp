// Channels, their adapters and their peripherals: set-up, the table, freezing, and adapters' reports.
#include "arch/mips/intr.h"
#include "dev/scsipi/bus.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/device/pmf.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sched/kthread.h"
#include "kern/sched/priority.h"
#include "kern/vfs/vnode.h"
#include "lib/atomic.h"
#include "lib/string.h"

// Ties channels to their adapter and keeps each channel's hashed table of peripherals. A bus
// attach sets up the lock and condition variables, channel init then starts the completion thread,
// and detach undoes this in reverse. The channel lock guards the table, the freeze counts and the
// peripheral flags, and functions ending in _locked expect it to be held. Freeze counts nest: each
// freeze needs a matching thaw, and queues are run again only after the lock is dropped. Adapters
// report back through scsipi_async_event, which adjusts openings, passes on transfer modes or
// fails sense requests after a reset.
MODULE_LIBRARY(MODULE_CLASS_MISC, scsi_subr, nullptr);

// Adapters

int scsipi_adapter_addref(scsipi_adapter* adapter)
{
    // Only the step from 0 to 1 calls the enable hook. With two opens the count goes 1, 2 and the
    // hook runs once; the two matching delrefs go 1, 0 and the second one disables the adapter.
    if (atomic_inc_uint_nv(&adapter->references) != 1 || !adapter->enable)
        return 0;
    const int error = adapter->enable(adapter->dev, true);
    // A failed enable gives its reference back, so the caller must not call scsipi_adapter_delref
    // after an error.
    if (error)
        atomic_dec_uint(&adapter->references);
    return error;
}

void scsipi_adapter_delref(scsipi_adapter* adapter)
{
    if (atomic_dec_uint_nv(&adapter->references) == 0 && adapter->enable)
        adapter->enable(adapter->dev, false);
}

void scsipi_adapter_request(scsipi_channel* channel, adapter_request request, void* argument)
{
    // This hook and minphys are called without a null check, so an adapter must supply both;
    // enable and ioctl are optional.
    channel->adapter->request(channel, request, argument);
}

void scsipi_adapter_minphys(scsipi_channel* channel, buf* bp) { channel->adapter->minphys(bp); }

int scsipi_adapter_ioctl(scsipi_channel* channel, ioctl_word cmd, void* data, int flags, proc* p)
{
    return channel->adapter->ioctl ? channel->adapter->ioctl(channel, cmd, data, flags, p) : ENOTTY;
}

// Channels

// An adapter may act on its channel before a bus has attached, when there is no lock yet and nothing to
// guard.
template <typename Action>
static void with_lock_if_running(scsipi_channel* channel, Action action)
{
    if (!channel->adapter->running)
        return action();
    // Held for the whole action, so an action must not take the channel lock itself.
    spin_guard held(channel_lock(channel));
    action();
}

void scsipi_register_power_handler(device_t dev, pmf_hook suspend, pmf_shutdown_hook shutdown)
{
    // Failure is only logged; the device still attaches, without power handling.
    if (!pmf_device_register1(dev, suspend, nullptr, shutdown))
        aprint_error_dev(dev, "couldn't establish power handler\n");
}

void scsipi_bus_attach(scsipi_bus* bus, device_t dev, scsipi_channel* channel)
{
    bus->dev = dev;
    bus->channel = channel;
    channel->name = device_xname(dev);
    channel->start_hook = nullptr;
    scsipi_register_power_handler(dev);

    // The lock is shared by the channels of one adapter, so only the first bus to attach creates
    // it. It must exist before running is raised, because a nonzero running tells
    // with_lock_if_running to take it.
    if (channel->adapter->running == 0)
        mutex_init(&channel_lock(channel), MUTEX_DEFAULT, IPL_BIO);
    channel->adapter->running++;
    cv_init(&channel->thread_gone, "scshut");
    cv_init(&channel->thread_work, "sccomp");
    cv_init(&channel->xfer_done, "xscmd");
}

void scsipi_channel_init(scsipi_channel* channel)
{
    // Expects scsipi_bus_attach to have run: the thread is named after channel->name and shares
    // the condition variables set up there. The queues and buckets are emptied before the thread
    // can look at them.
    scsipi_init();
    channel->waiting = {};
    channel->failed = {};
    for (auto& bucket : channel->periphs)
        bucket = {};

    if (kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, scsipi_completion_thread, channel, &channel->thread,
                       "%s", channel->name)) {
        aprint_error_dev(channel->adapter->dev, "unable to create completion thread for channel %d\n",
                         channel->number);
        panic("scsipi_channel_init");
    }
}

void scsipi_channel_shutdown(scsipi_channel* channel)
{
    spin_guard held(channel_lock(channel));
    if (channel->thread)
        scsipi_wake_thread(channel, THREAD_SHUTDOWN);
    // Waits until channel->thread becomes null, testing again after each wakeup. If there is no
    // thread, this returns at once.
    while (channel->thread)
        cv_wait(&channel->thread_gone, &channel_lock(channel));
}

int scsipi_bus_detach(device_t dev, int flags)
{
    scsipi_channel* channel = device_private<scsipi_bus>(dev)->channel;
    // Children go first, while the completion thread can still serve the commands their detach may
    // issue. An error here ends the detach with the channel still running.
    TRY(scsipi_target_detach(channel, SCSIBUS_ALL, SCSIBUS_ALL, flags));
    pmf_device_deregister(dev);
    scsipi_channel_shutdown(channel);

    // The condition variables can go only once scsipi_channel_shutdown has seen the thread end.
    cv_destroy(&channel->xfer_done);
    cv_destroy(&channel->thread_work);
    cv_destroy(&channel->thread_gone);
    // The last bus on the adapter destroys the lock that the first one created.
    if (--channel->adapter->running == 0)
        mutex_destroy(&channel_lock(channel));
    return 0;
}

void scsipi_channel_freeze(scsipi_channel* channel, int count)
{
    with_lock_if_running(channel, [&] { channel->freeze_count += count; });
}

void scsipi_channel_thaw(scsipi_channel* channel, int count)
{
    // Clamped at zero, so a surplus thaw cannot leave a negative count: thawing a count of 1 by 2
    // gives 0.
    with_lock_if_running(channel, [&] { channel->freeze_count = max(channel->freeze_count - count, 0); });
    // The queue is run after the lock has been released, and not at all before a bus has attached.
    if (channel->adapter->running)
        scsipi_run_queue(channel);
}

void scsipi_channel_timed_thaw(void* channel)
{
    // Has the signature of a timer callback and undoes one freeze.
    scsipi_channel_thaw(static_cast<scsipi_channel*>(channel), 1);
}

// The table of peripherals

scsipi_periph* scsipi_alloc_periph(int kmem_flags)
{
    static constexpr scsipi_periph_switch no_hooks;

    scsipi_periph* periph = kmem_new<scsipi_periph>(kmem_flags);
    if (!periph)
        return nullptr;
    // hooks starts at an empty table rather than null, and scsipi_periph_claim leaves it there
    // when a driver brings none.
    periph->hooks = &no_hooks;
    periph->openings = 1;
    memset(periph->free_tags, 0xff, sizeof(periph->free_tags));
    callout_init(&periph->callout, 0);
    cv_init(&periph->changed, "periph");
    return periph;
}

void scsipi_free_periph(scsipi_periph* periph)
{
    // Waits for a running scsipi_periph_timed_thaw to finish before its memory goes away. That
    // handler takes the channel lock, so the caller must not hold it here.
    callout_halt(&periph->callout, nullptr);
    callout_destroy(&periph->callout);
    scsipi_free_opcodeinfo(periph);
    cv_destroy(&periph->changed);
    kmem_delete(periph);
}

static auto& bucket_of(scsipi_channel* channel, int target, int lun)
{
    // With a target_count of 16, target 3 on lun 2 gives 35 before the modulo. Different pairs can
    // share a bucket, so a lookup still has to compare both numbers.
    return channel->periphs[unsigned(target + lun * channel->target_count) % countof(channel->periphs)];
}

void scsipi_insert_periph(scsipi_channel* channel, scsipi_periph* periph)
{
    spin_guard held(channel_lock(channel));
    bucket_of(channel, periph->target, periph->lun).push_front(periph);
}

void scsipi_remove_periph(scsipi_channel* channel, scsipi_periph* periph)
{
    // Takes no lock, unlike scsipi_insert_periph; the caller holds it. target and lun must be
    // unchanged since insertion, or the wrong bucket is searched.
    bucket_of(channel, periph->target, periph->lun).remove(periph);
}

scsipi_periph* scsipi_lookup_periph_locked(scsipi_channel* channel, int target, int lun)
{
    return bucket_of(channel, target, lun).find([&](const scsipi_periph* periph) {
        return periph->target == target && periph->lun == lun;
    });
}

scsipi_periph* scsipi_lookup_periph(scsipi_channel* channel, int target, int lun)
{
    spin_guard held(channel_lock(channel));
    return scsipi_lookup_periph_locked(channel, target, lun);
}

template <typename Visit>
static void for_each_periph(scsipi_channel* channel, Visit visit)
{
    // Walks through removable() so that visit may unlink the peripheral it is given, as
    // scsipi_bus_child_detached does. Locking is left to the caller.
    for (auto& bucket : channel->periphs)
        for (scsipi_periph* periph : bucket.removable())
            visit(periph);
}

void scsipi_bus_child_detached(device_t dev, device_t child)
{
    scsipi_channel* channel = device_private<scsipi_bus>(dev)->channel;
    scsipi_periph* gone = nullptr;
    {
        spin_guard held(channel_lock(channel));
        for_each_periph(channel, [&](scsipi_periph* periph) {
            if (periph->dev == child)
                scsipi_remove_periph(channel, gone = periph);
        });
    }
    // Freed only after the lock is dropped, because scsipi_free_periph may wait for a timer
    // handler that needs it.
    if (gone)
        scsipi_free_periph(gone);
}

int id_range::set(int wanted, int count)
{
    // The range is half open: with a count of 8, SCSIBUS_ALL gives 0 to 8, 5 gives 5 to 6, and 8
    // is refused with EINVAL.
    if (wanted != SCSIBUS_ALL && (wanted < 0 || wanted >= count))
        return EINVAL;
    *this = wanted == SCSIBUS_ALL ? id_range{0, count} : id_range{wanted, wanted + 1};
    return 0;
}

int scsipi_target_detach(scsipi_channel* channel, int target, int lun, int flags)
{
    id_range targets, luns;
    TRY(targets.set(target, channel->target_count));
    TRY(luns.set(lun, channel->lun_count));
    // Naming the adapter's own id is an error, whereas a wildcard simply walks past it.
    if (target != SCSIBUS_ALL && target == channel->own_id)
        return EINVAL;

    for (target = targets.first; target < targets.end; target++) {
        for (lun = luns.first; lun < luns.end; lun++) {
            const scsipi_periph* periph = scsipi_lookup_periph(channel, target, lun);
            // The first failure ends the walk, and devices detached before it stay detached. Empty
            // slots and peripherals without a device are skipped.
            if (periph && periph->dev)
                TRY(config_detach(periph->dev, flags));
        }
    }
    return 0;
}

// Peripherals

void scsipi_periph_claim(scsipi_periph* periph, device_t dev, const scsipi_periph_switch* hooks,
                         bool queueing)
{
    const scsipi_channel* channel = periph->channel;
    spin_guard held(channel_lock(periph));
    periph->dev = dev;
    if (hooks)
        periph->hooks = hooks;
    if (queueing) {
        const bool own = channel->flags & CHAN_OWN_OPENINGS;
        // The limit comes from the channel if it has CHAN_OWN_OPENINGS, otherwise from the
        // adapter, and is capped either way. Without queueing the single opening from allocation
        // stays.
        periph->openings = min(own ? channel->max_periph_openings : channel->adapter->max_periph_openings,
                               SCSIPI_MAX_OPENINGS);
        // Lets limit_openings raise the number later as well as lower it.
        periph->flags |= PF_GROW_OPENINGS;
    }
}

void scsipi_periph_set(scsipi_periph* periph, int flags)
{
    spin_guard held(channel_lock(periph));
    periph->flags |= flags;
}

void scsipi_periph_clear(scsipi_periph* periph, int flags)
{
    spin_guard held(channel_lock(periph));
    periph->flags &= ~flags;
}

int scsipi_open_exclusive(scsipi_periph* periph, bool complain)
{
    {
        spin_guard held(channel_lock(periph));
        // Tests and sets PF_OPEN in one step under the lock, so of two simultaneous openers one
        // gets EBUSY.
        if (std::exchange(periph->flags, periph->flags | PF_OPEN) & PF_OPEN) {
            if (complain)
                aprint_error_dev(periph->dev, "already open\n");
            return EBUSY;
        }
    }
    const int error = scsipi_adapter_addref(periph->channel->adapter);
    if (error)
        scsipi_periph_clear(periph, PF_OPEN);
    return error;
}

void scsipi_close_exclusive(scsipi_periph* periph)
{
    // Active commands finish before the adapter may be disabled, and PF_OPEN is cleared last so
    // that a new open is refused until then.
    scsipi_wait_drain(periph);
    scsipi_adapter_delref(periph->channel->adapter);
    scsipi_periph_clear(periph, PF_OPEN);
}

void scsipi_periph_freeze_locked(scsipi_periph* periph, int count) { periph->freeze_count += count; }

void scsipi_periph_thaw_locked(scsipi_periph* periph, int count)
{
    periph->freeze_count = max(periph->freeze_count - count, 0);
    // Sleepers are woken only when the last freeze is lifted.
    if (periph->freeze_count == 0 && (periph->flags & PF_WAITING))
        cv_broadcast(&periph->changed);
}

void scsipi_periph_freeze(scsipi_periph* periph, int count)
{
    spin_guard held(channel_lock(periph));
    scsipi_periph_freeze_locked(periph, count);
}

void scsipi_periph_thaw(scsipi_periph* periph, int count)
{
    spin_guard held(channel_lock(periph));
    scsipi_periph_thaw_locked(periph, count);
}

void scsipi_periph_pause_locked(scsipi_periph* periph, int ticks)
{
    // A pause that is already pending is only rescheduled, not counted again, since the timer will
    // fire once and thaw by 1. Two pauses in quick succession thus cost one freeze.
    if (!callout_pending(&periph->callout))
        scsipi_periph_freeze_locked(periph, 1);
    callout_reset(&periph->callout, ticks, scsipi_periph_timed_thaw, periph);
}

void scsipi_periph_pause(scsipi_periph* periph, int ticks)
{
    spin_guard held(channel_lock(periph));
    scsipi_periph_pause_locked(periph, ticks);
}

void scsipi_periph_timed_thaw(void* argument)
{
    auto* periph = static_cast<scsipi_periph*>(argument);
    scsipi_channel* channel = periph->channel;
    {
        spin_guard held(channel_lock(channel));
        scsipi_periph_thaw_locked(periph, 1);
        // If the completion thread is running, it is kicked to do the work; otherwise the queue is
        // run here, once the lock is released.
        if (channel->flags & CHAN_THREAD_RUNNING)
            return scsipi_wake_thread(channel, THREAD_KICK);
    }
    scsipi_run_queue(channel);
}

static void wait_drain_locked(scsipi_periph* periph)
{
    // changed is also signalled for thaws, so active is tested again after each wakeup. cv_wait
    // drops the lock while sleeping, so other state may have changed on return.
    while (periph->active) {
        periph->flags |= PF_WAITDRAIN;
        cv_wait(&periph->changed, &channel_lock(periph));
    }
}

void scsipi_wait_drain(scsipi_periph* periph)
{
    spin_guard held(channel_lock(periph));
    wait_drain_locked(periph);
}

void scsipi_kill_pending(scsipi_periph* periph)
{
    // The caller holds the channel lock, which the wait below needs.
    periph->channel->bustype->kill_pending(periph);
    wait_drain_locked(periph);
}

void scsipi_periph_revoke(scsipi_periph* periph, const bdevsw* block, const cdevsw* character,
                          int minors_per_unit)
{
    // The range includes both ends: unit 2 with 8 minors per unit covers minors 16 to 23.
    const int first = device_unit(periph->dev) * minors_per_unit, last = first + minors_per_unit - 1;
    if (block)
        vdevgone(bdevsw_lookup_major(block), first, last, VBLK);
    vdevgone(cdevsw_lookup_major(character), first, last, VCHR);

    // Taken only after the vnodes are revoked, as vdevgone can sleep.
    spin_guard held(channel_lock(periph));
    scsipi_kill_pending(periph);
}

// Transfer modes, and other news from the adapter

void scsipi_set_xfer_mode(scsipi_channel* channel, int target, bool immediate)
{
    constexpr int harmless =
        XF_DISCOVERY | XF_IGNORE_NOT_READY | XF_IGNORE_MEDIA_CHANGE | XF_IGNORE_ILLEGAL_REQUEST;
    // The mode belongs to the target, so the first lun with a peripheral speaks for all of them.
    // If none exists, no request is made.
    for (int lun = 0; lun < channel->lun_count; lun++) {
        scsipi_periph* periph = scsipi_lookup_periph(channel, target, lun);
        if (!periph)
            continue;
        xfer_mode_info wanted = {.target = target, .mode = periph->capabilities};
        scsipi_adapter_request(channel, ADAPTER_SET_XFER_MODE, &wanted);
        // Negotiation rides on the next command.
        if (immediate)
            (void)scsipi_test_unit_ready(periph, harmless);
        return;
    }
}

static void limit_openings(scsipi_channel* channel, const max_openings_info* limit)
{
    for_each_periph(channel, [&](scsipi_periph* periph) {
        // SCSIBUS_ALL as lun applies the limit to each lun of the target.
        if (periph->target != limit->target || (limit->lun != SCSIBUS_ALL && periph->lun != limit->lun))
            return;
        // A limit of 4 lowers 8 openings to 4, but a limit of 16 raises them only if
        // PF_GROW_OPENINGS is set. The result is capped in both cases.
        if (limit->openings < periph->openings || (periph->flags & PF_GROW_OPENINGS))
            periph->openings = min(limit->openings, SCSIPI_MAX_OPENINGS);
    });
}

// A reset wipes out the sense data that has not been fetched yet.
static void forget_pending_sense(scsipi_channel* channel)
{
    for (scsipi_xfer* xs : channel->waiting.removable())
        if (xs->control & XF_REQSENSE)
            scsipi_fail_xfer(xs, XE_RESET);
    // Commands already in recovery are marked too, so that their error reads as a reset.
    for_each_periph(channel, [](scsipi_periph* periph) {
        if (periph->recovering)
            periph->recovering->error = XE_RESET;
    });
}

void scsipi_async_event(scsipi_channel* channel, scsipi_event event, void* argument)
{
    // The type behind argument depends on the event, and a reset does not use it. Events not
    // listed are ignored, and the bus hook is called with the lock held once a bus is attached.
    with_lock_if_running(channel, [&] {
        if (event == EVENT_MAX_OPENINGS)
            limit_openings(channel, static_cast<max_openings_info*>(argument));
        else if (event == EVENT_XFER_MODE && channel->bustype->async_event_xfer_mode)
            channel->bustype->async_event_xfer_mode(channel, static_cast<xfer_mode_info*>(argument));
        else if (event == EVENT_RESET)
            forget_pending_sense(channel);
    });
}
