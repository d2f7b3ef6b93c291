// The SCSI bus driver: one device for each channel of a host adapter, with a control node.
#include "dev/scsipi/bus.h"
#include "kern/device/devsw.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kern/sched/priority.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"

extern cfdriver scsibus_cd;

namespace {

// The link is in use from scsibusattach() to end_discovery(); a bus whose adapter gave no
// reference is never queued.
struct scsi_bus : scsipi_bus {
    list_link<scsi_bus> discovery_link;
};

} // namespace

static constexpr int SETTLE_SECONDS = 2;

// Buses settle side by side but are probed in the order of their attachment, so that units keep their
// numbers.
static mutex scsibus_qlock;
static condvar scsibus_qcv = {.wmesg = "scsinitq"};
// Guarded by scsibus_qlock. The first bus is the one that may probe, and it stays first until it
// has finished.
static list<scsi_bus, &scsi_bus::discovery_link> scsi_initq_head;

int scsiprint(void* aux, const char* parent_name)
{
    const auto* channel = static_cast<scsipi_channel*>(aux);
    if (parent_name)
        aprint_normal("scsibus at %s", parent_name);
    if (channel->adapter->channel_count > 1)
        aprint_normal(" channel %d", channel->number);
    return PRINT_UNCONFIGURED;
}

static int scsibusmatch(device_t, cfdata* entry, void* aux)
{
    const auto* channel = static_cast<scsipi_channel*>(aux);
    const int wanted = entry->locators[0];
    return scsipi_protocol_of(channel) == SCSIPI_SCSI && (wanted == LOCATOR_ANY || wanted == channel->number);
}

// Gives back what scsibusattach() took, both after a finished probe and when the thread could not
// be created. In the second case the bus may leave from the middle of the queue.
static void end_discovery(scsi_bus* bus)
{
    {
        mutex_guard held(scsibus_qlock);
        scsi_initq_head.remove(bus);
        // Each waiter looks for a different bus at the head, so waking a single one could miss the
        // one whose turn it is.
        cv_broadcast(&scsibus_qcv);
    }
    scsipi_adapter_delref(bus->channel->adapter);
    bus->channel->discovery_thread = nullptr;
    // Goes last: from here on a detach may proceed, so the bus must not be touched again.
    config_pending_decr(bus->dev);
}

static void scsibus_discover_thread(void* argument)
{
    auto* bus = static_cast<scsi_bus*>(argument);
    // The sleep comes before the wait for a turn, so the delays overlap: three buses attached
    // together settle in about 2 seconds, not 6.
    if (!(bus->channel->flags & CHAN_NO_SETTLE)) {
        aprint_normal_dev(bus->dev, "waiting %d seconds for devices to settle...\n", SETTLE_SECONDS);
        kpause("scsidly", false, SETTLE_SECONDS * hz, nullptr);
    }
    {
        mutex_guard held(scsibus_qlock);
        // The lock is dropped before the probe; it is the bus's place at the head that keeps the
        // others waiting.
        while (scsi_initq_head.first() != bus)
            cv_wait(&scsibus_qcv, &scsibus_qlock);
    }
    (void)scsi_probe_bus(bus, SCSIBUS_ALL, SCSIBUS_ALL);
    end_discovery(bus);
    kthread_exit(0);
}

static void scsibusattach(device_t, device_t self, void* aux)
{
    auto* bus = device_private<scsi_bus>(self);
    auto* channel = static_cast<scsipi_channel*>(aux);
    aprint_naive(": SCSI bus\n");
    aprint_normal(": %d target%s, %d lun%s per target\n", channel->target_count,
                  channel->target_count == 1 ? "" : "s", channel->lun_count,
                  channel->lun_count == 1 ? "" : "s");

    scsipi_bus_attach(bus, self, channel);
    scsipi_channel_init(channel);
    // Without the adapter there is no discovery. Nothing has been queued or held back yet, so
    // there is nothing to undo and later buses are not held up.
    if (scsipi_adapter_addref(channel->adapter))
        return;
    {
        mutex_guard held(scsibus_qlock);
        // Queued here and not in the thread, since threads may get to run in any order.
        scsi_initq_head.push_back(bus);
    }

    // Holds back the mounting of the root, and the bus's own detach, until the devices are known.
    config_pending_incr(self);
    if (kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, scsibus_discover_thread, bus,
                       &channel->discovery_thread, "%s-d", channel->name)) {
        aprint_error_dev(self, "unable to create discovery thread for channel %d\n", channel->number);
        end_discovery(bus);
    }
}

static int scsibusdetach(device_t self, int flags)
{
    if (device_private<scsi_bus>(self)->open && !(flags & CFDETACH_FORCE))
        return EBUSY;
    return scsipi_bus_detach(self, flags);
}

// These locators are a target and a LUN, not the channel number that scsibusmatch() reads. The
// probe runs in the calling thread, without a turn on the discovery queue.
static int scsibusrescan(device_t self, const char*, const int* locators)
{
    return scsi_probe_bus(device_private<scsi_bus>(self), locators[0], locators[1]);
}

cfattach scsibus_ca = {
    .name = "scsibus",
    .private_size = sizeof(scsi_bus),
    .flags = CFATTACH_DETACH_SHUTDOWN,
    .match = scsibusmatch,
    .attach = scsibusattach,
    .detach = scsibusdetach,
    .rescan = scsibusrescan,
    .child_detached = scsipi_bus_child_detached,
};

// The control node

static scsi_bus* bus_of(dev_t dev) { return device_lookup_private<scsi_bus>(&scsibus_cd, minor(dev)); }

static int scsibusopen(dev_t dev, int, int, lwp*)
{
    scsi_bus* bus = bus_of(dev);
    if (std::exchange(bus->open, true))
        return EBUSY;
    const int error = scsipi_adapter_addref(bus->channel->adapter);
    // On failure this frees the node again, so that a later open can try.
    bus->open = !error;
    return error;
}

static int scsibusclose(dev_t dev, int, int, lwp*)
{
    // The flag stands for one adapter reference. Clearing it while testing it means that a close
    // with nothing open gives none back.
    if (scsi_bus* bus = bus_of(dev); bus && std::exchange(bus->open, false))
        scsipi_adapter_delref(bus->channel->adapter);
    return 0;
}

static int scsibusioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    scsi_bus* bus = bus_of(dev);
    if (!bus)
        return ENXIO;
    // The reset is checked here as well, although it is then passed on to the adapter with the
    // other requests.
    if ((cmd == SCSIBUS_IOC_SCAN || cmd == SCSIBUS_IOC_DETACH || cmd == SCSIBUS_IOC_RESET) &&
        !(flags & FWRITE))
        return EBADF;

    const auto* range = static_cast<scsibus_range*>(data);
    switch (cmd) {
    case SCSIBUS_IOC_SCAN:
        return scsi_probe_bus(bus, range->target, range->lun);
    case SCSIBUS_IOC_DETACH:
        return scsipi_target_detach(bus->channel, range->target, range->lun, 0);
    default:
        return scsipi_adapter_ioctl(bus->channel, cmd, data, flags, l->process);
    }
}

// The unit is the minor number here, which has to agree with the lookup in bus_of().
extern const cdevsw scsibus_cdevsw = {
    .open = scsibusopen,
    .close = scsibusclose,
    .ioctl = scsibusioctl,
    .devtounit = dev_minor_unit,
    .driver = &scsibus_cd,
    .flags = DEVSW_MPSAFE,
};
