// Memory disks: regions of kernel memory. A unit is made by opening its raw partition, and stays only if
// it is given memory.
#include "abi/disklabel.h"
#include "arch/mips/param.h"
#include "dev/md/md_root.h"
#include "kern/alloc/kmem.h"
#include "kern/device/disk.h"
#include "kern/device/physio.h"
#include "kern/device/pmf.h"
#include "kern/fd/uio.h"
#include "kern/log/printf.h"
#include "kern/vfs/buf.h"
#include "lib/string.h"
#include "uvm/km.h"

// Serves block and character device requests by copying to and from a region of kernel memory.
// Opening the raw partition creates a unit, MDIOC_SETCONFIG or md_attach_hook() can give it
// memory, and reads and writes then pass through mdstrategy() to md_transfer(). The last close
// removes a unit that has no memory, while a configured one stays. md_device_lock is held across
// open and close and is taken before the disk's open_lock.
extern cfdriver md_cd;

static constexpr uint16_t DISKTYPE_MEMORY = 22;

struct md_unit {
    device_t dev;
    disk dk;
    mutex lock; // guards the configuration, and is held during copies
    md_config config;

    bool configured() const { return config.mc_type != MD_UNCONFIGURED; }
};

static mutex md_device_lock; // serialises making and removing units, and guards their open masks

static md_unit* unit_of(dev_t dev) { return device_lookup_private<md_unit>(&md_cd, disk_unit(dev)); }

// Null stands both for a unit that does not exist and for one still without memory, so callers
// need a single test.
static md_unit* configured_unit(dev_t dev)
{
    md_unit* md = unit_of(dev);
    return md && md->configured() ? md : nullptr;
}

// A made-up geometry: cylinders of 1 MiB, or of one sector on a smaller disk.
static void md_set_disklabel(md_unit* md)
{
    constexpr uint32_t TRACKS = 64, TRACK_SECTORS = 32;
    const uint32_t sectors = md->config.mc_size / DEV_BSIZE;
    // Below 2048 sectors a full-sized cylinder would give a count of zero. A 4 MiB disk gets 8192
    // / 2048 = 4 cylinders, and a 512 KiB one gets 1024 cylinders of one sector.
    const bool small = sectors < TRACKS * TRACK_SECTORS;

    disklabel& label = *md->dk.label;
    label = {
        .magic = DISKLABEL_MAGIC,
        .drive_type = DISKTYPE_MEMORY,
        .type_name = "md",
        .pack_name = "fictitious",
        .sector_size = DEV_BSIZE,
        .sectors_per_track = small ? 1 : TRACK_SECTORS,
        .tracks_per_cylinder = TRACKS,
        .sectors_per_cylinder = small ? 1 : TRACKS * TRACK_SECTORS,
        .total_sectors = sectors,
        .rpm = 3600,
        .interleave = 1,
        .magic2 = DISKLABEL_MAGIC,
        .partition_count = DISK_RAW_PARTITION + 1,
    };
    label.cylinders = sectors / label.sectors_per_cylinder;
    label.partitions[0] = {.size = sectors, .fstype = FSTYPE_FFS};
    label.partitions[DISK_RAW_PARTITION] = {.size = sectors, .fstype = FSTYPE_UNUSED};
    disklabel_seal(&label);

    md->dk.geometry = {sectors, DEV_BSIZE, label.sectors_per_track, TRACKS, label.cylinders};
    disk_set_info(md->dev, &md->dk, nullptr);
}

static int md_transfer(md_unit* md, buf* bp)
{
    const bool read = bp->b_flags & B_READ;

    mutex_guard held(md->lock);
    const uint32_t size = md->config.mc_size;
    if (bp->b_blkno < 0)
        return EINVAL;
    // The block count is rounded up so that a partial last sector can be reached: a region of 1000
    // bytes has blocks 0 and 1. A read past the end succeeds with b_resid untouched, which the
    // reader sees as end of file; a write there fails.
    if (bp->b_blkno >= howmany<int64_t>(size, DEV_BSIZE))
        return read ? 0 : EIO;

    const uint32_t offset = bp->b_blkno * DEV_BSIZE;
    // The checks above keep offset below size, so the subtraction cannot wrap. In the 1000-byte
    // region, block 1 moves at most 1000 - 512 = 488 bytes, and the rest of the request stays in
    // b_resid.
    const size_t count = min<size_t>(size - offset, bp->b_bcount);
    void* region = reinterpret_cast<void*>(md->config.mc_address + offset);
    disk_busy(&md->dk);
    memcpy(read ? bp->b_data : region, read ? region : bp->b_data, count);
    disk_unbusy(&md->dk, count, read);
    bp->b_resid -= count;
    return 0;
}

static void mdstrategy(buf* bp)
{
    md_unit* md = configured_unit(bp->b_dev);
    // Set before the outcome is known, so a failed request reports that nothing was moved;
    // md_transfer() subtracts what it copies. Both outcomes go on to biodone(), which ends the
    // wait for the buffer.
    bp->b_resid = bp->b_bcount;
    bp->b_error = md ? md_transfer(md, bp) : ENXIO;
    biodone(bp);
}

static void md_attach(device_t, device_t self, void*)
{
    static constexpr dkdriver md_dkdriver = {.strategy = mdstrategy, .minphys = minphys};

    auto md = device_private<md_unit>(self);
    md->dev = self;
    md_attach_hook(device_unit(self), &md->config);
    disk_init(&md->dk, device_xname(self), &md_dkdriver);
    disk_attach(&md->dk);
    // A unit configured by the hook gets its label here, because md_configure() refuses units that
    // already have memory.
    if (md->configured())
        md_set_disklabel(md);
    if (!pmf_device_register(self, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

static int md_detach(device_t self, int flags)
{
    auto md = device_private<md_unit>(self);
    // The close path meets both conditions before it detaches, so it needs no CFDETACH_FORCE.
    if ((md->dk.open_mask != 0 || md->configured()) && !(flags & CFDETACH_FORCE))
        return EBUSY;

    pmf_device_deregister(self);
    disk_detach(&md->dk);
    disk_destroy(&md->dk);
    return 0;
}

static constinit cfattach md_ca = {
    .name = "md", .private_size = sizeof(md_unit), .attach = md_attach, .detach = md_detach};

void mdattach(int)
{
    if (config_cfattach_attach(md_cd.name, &md_ca) != 0)
        printf("%s: cfattach_attach failed\n", md_cd.name);
}

static md_unit* md_create(int unit)
{
    kmem_ptr<cfdata> entry;
    *entry = {.name = md_cd.name,
              .attachment = md_cd.name,
              .unit = static_cast<uint32_t>(unit),
              .state = CFSTATE_STAR};
    const device_t dev = config_attach_pseudo(entry.get());
    // On success the entry must live as long as the device, and mdclose() deletes it. On failure
    // it is still owned here and is freed on return.
    if (dev)
        entry.release();
    return device_private<md_unit>(dev);
}

static int mdopen(dev_t dev, int, int mode, lwp*)
{
    const bool raw = disk_part(dev) == DISK_RAW_PARTITION;

    mutex_guard held(md_device_lock);
    md_unit* md = unit_of(dev);
    // The raw partition can be opened without memory, since that is how MDIOC_SETCONFIG reaches a
    // new unit.
    if (raw && !md && !(md = md_create(disk_unit(dev))))
        return ENOMEM;
    // The hook runs before the test below, so a unit that it configures can be opened at once. A
    // missing unit also fails that test, so md is not null past it.
    if (!raw && md)
        md_open_hook(disk_unit(dev));
    if (!raw && !configured_unit(dev))
        return ENXIO;

    mutex_guard open_held(md->dk.open_lock);
    disk_mark_open(&md->dk, disk_part(dev), mode);
    return 0;
}

static int mdclose(dev_t dev, int, int mode, lwp*)
{
    mutex_guard held(md_device_lock);
    md_unit* md = unit_of(dev);
    if (!md)
        return ENXIO;
    {
        mutex_guard open_held(md->dk.open_lock);
        disk_mark_closed(&md->dk, disk_part(dev), mode);
    }
    // An open and close of the raw partition with no configuration in between leaves no unit
    // behind.
    if (md->dk.open_mask != 0 || md->configured())
        return 0;

    // Fetched before the detach, after which the device can no longer be asked for it, and deleted
    // after it, because the device uses the entry until then.
    cfdata* entry = device_cfdata(md->dev);
    TRY(config_detach(md->dev, CFDETACH_QUIET));
    kmem_delete(entry);
    return 0;
}

static int md_raw_io(dev_t dev, uio* transfer, int direction)
{
    // physio() splits the transfer into buffers no larger than minphys allows and passes them to
    // mdstrategy().
    return configured_unit(dev) ? physio(mdstrategy, nullptr, dev, direction, minphys, transfer) : ENXIO;
}

static int mdread(dev_t dev, uio* transfer, int) { return md_raw_io(dev, transfer, B_READ); }

static int mdwrite(dev_t dev, uio* transfer, int) { return md_raw_io(dev, transfer, 0); }

static int mdsize(dev_t dev)
{
    const md_unit* md = configured_unit(dev);
    return md ? md->config.mc_size / DEV_BSIZE : 0;
}

static int md_configure(md_unit* md, const md_config& wanted)
{
    const vsize_t size = round_page(wanted.mc_size);
    // An early test that spares a pointless allocation; the one that decides is made again under
    // the lock.
    if (md->configured() || wanted.mc_type != MD_KMEM_ALLOCATED || size == 0)
        return EINVAL;

    // Allocated before the lock is taken, so a slow allocation does not hold it. The pages come
    // zeroed, so a new disk reads as zeros.
    const vaddr_t region = uvm_km_alloc(kernel_map, size, 0, UVM_KMF_WIRED | UVM_KMF_ZERO | UVM_KMF_CANFAIL);
    if (!region)
        return ENOMEM;

    mutex_guard held(md->lock);
    // Another caller may have configured the unit during the allocation. The first one wins, and
    // this region is given back with the rounded size it was allocated with.
    if (md->configured()) {
        uvm_km_free(kernel_map, region, size, UVM_KMF_WIRED);
        return EINVAL;
    }
    // Keeps the size asked for, not the rounded one, so the disk ends where the caller said.
    md->config = {region, wanted.mc_size, MD_KMEM_ALLOCATED};
    md_set_disklabel(md);
    return 0;
}

static int mdioctl(dev_t dev, ioctl_word command, void* data, int flags, lwp* l)
{
    md_unit* md = unit_of(dev);
    if (!md)
        return ENXIO;
    // Without memory the unit has no label set, so the generic disk commands are skipped. EPASSON
    // means that the command was not handled there and falls through to the driver's own two.
    if (const int error = md->configured() ? disk_ioctl(&md->dk, dev, command, data, flags, l) : EPASSON;
        error != EPASSON)
        return error;
    if (disk_part(dev) != DISK_RAW_PARTITION)
        return ENOTTY;

    auto config = static_cast<md_config*>(data);
    if (command == MDIOC_SETCONFIG)
        return md_configure(md, *config);
    if (command != MDIOC_GETCONFIG)
        return EINVAL;
    *config = md->config;
    return 0;
}

// DEVSW_MPSAFE lets these entries run on several processors at once, so the driver relies on its
// own locks.
extern const bdevsw md_bdevsw = {
    .open = mdopen,
    .close = mdclose,
    .strategy = mdstrategy,
    .ioctl = mdioctl,
    .psize = mdsize,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};

extern const cdevsw md_cdevsw = {
    .open = mdopen,
    .close = mdclose,
    .read = mdread,
    .write = mdwrite,
    .ioctl = mdioctl,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};
