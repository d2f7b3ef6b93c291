// The file-backed disk: its units, their configuration, and the device switch entries.
//
// A unit is attached by its first open, and detached by its last close unless it is configured.

#include "dev/pseudodisk/vnd.h"

#include "kern/device/bufq.h"
#include "kern/device/physio.h"
#include "kern/device/pmf.h"
#include "kern/device/pseudo_unit.h"
#include "kern/device/wedge.h"
#include "kern/fd/file.h"
#include "kern/module/compat_hooks.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/sync/turn.h"
#include "kern/vfs/mount.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "miscfs/genfs/genfs.h"

// The module needs bufq_disksort because vnd_attach allocates its queue with that strategy.
MODULE_LIBRARY(MODULE_CLASS_DRIVER, vnd, "bufq_disksort");

extern const bdevsw vnd_bdevsw;
extern const cdevsw vnd_cdevsw;

static int vndopen(dev_t dev, int flags, int mode, lwp* l);
static int vndclose(dev_t dev, int flags, int mode, lwp* l);

static constexpr dkdriver vnddkdriver = {
    .strategy = vndstrategy, .minphys = minphys, .open = vndopen, .close = vndclose};

static mutex vnd_units_lock; // keeps opens apart from the attaching and detaching of units

// Holds the unit lock for a scope, unless a signal ended the wait for it.
static turn_guard unit_lock(vnd_unit* unit) { return turn_guard(unit->mtx, unit->lock_cv, unit->locked); }

// vn_close must be given the mode the file was opened with, so this has to agree with the flags in
// open_file. That is also why release_file resets read_only last.
static int open_mode(const vnd_unit* unit) { return unit->read_only ? FREAD : FREAD | FWRITE; }

static void release_file(vnd_unit* unit)
{
    vn_close(std::exchange(unit->vp, nullptr), open_mode(unit), unit->cred);
    kauth_cred_free(std::exchange(unit->cred, nullptr));
    unit->read_only = false;
}

// Revokes every open but those of `own`, which may be DEV_NONE.
static void revoke_opens(const vnd_unit* unit, dev_t own)
{
    for (unsigned partition = 0; partition < DISK_NPARTITIONS; partition++) {
        const unsigned number = minor(disk_makedev(0, device_unit(unit->dev), partition));
        // Only the minor numbers are compared, so the caller's partition is spared both as block
        // and as character device.
        if (own != DEV_NONE && minor(own) == number)
            continue;
        vdevgone(bdevsw_lookup_major(&vnd_bdevsw), number, number, VBLK);
        vdevgone(cdevsw_lookup_major(&vnd_cdevsw), number, number, VCHR);
    }
}

static int vndclear(vnd_unit* unit, dev_t own, bool force)
{
    {
        const turn_guard locked = unit_lock(unit);
        TRY(locked.error());
        if (!unit->configured || unit->clearing)
            return ENXIO;
        if (!force && unit->disk.is_used_by_others(own))
            return EBUSY;
        // Set under the lock, which is then dropped: revoking opens leads to vndclose, which takes
        // vnd_units_lock, and an open that holds that one may be waiting for the unit lock. Such
        // an open now gets ENXIO from open_partition.
        unit->clearing = true; // keeps everybody else away from here on
    }
    // The users go first, then the I/O is stopped, and the file is closed last, when no request
    // needs it.
    dkwedge_delall(&unit->disk);
    revoke_opens(unit, own);
    vnd_stop_io(unit);

    if (!unit->vp)
        panic("vndclear: null vp");
    release_file(unit);
    disk_detach(&unit->disk);
    unit->disk.keep_label = unit->disk.label_valid = false;
    // `configured` stays set until the file is gone. Until then configure() answers EBUSY, and
    // detach_if_unused leaves the unit alone even if the revocation has closed its last open.
    unit->configured = unit->clearing = false;
    return 0;
}

static int vnd_match(device_t, cfdata*, void*) { return 1; }

static void vnd_attach(device_t, device_t self, void*)
{
    auto* unit = device_private<vnd_unit>(self);
    unit->dev = self;
    cv_init(&unit->lock_cv, "vndlck");
    cv_init(&unit->queue_cv, "vndbp");
    cv_init(&unit->active_cv, "vndac");
    cv_init(&unit->pending_cv, "vndpc");
    bufq_alloc(&unit->queue, "disksort", BUFQ_KEY_RAWBLOCK);
    disk_init(&unit->disk, device_xname(self), &vnddkdriver);
    unit->disk.type_name = "vnd";
    unit->disk.drive_type = DISKTYPE_VND;
    unit->disk.keep_label = true;
}

static int vnd_detach(device_t self, int flags)
{
    auto* unit = device_private<vnd_unit>(self);
    const bool force = flags & CFDETACH_FORCE;

    // Keeps new opens out, and keeps the closes caused by revoke_opens from detaching the unit a
    // second time through detach_if_unused. If the detach is refused, the flag is taken back.
    unit->detaching = true;
    scope_exit refuse([=] { unit->detaching = false; });
    if (unit->configured)
        TRY(vndclear(unit, DEV_NONE, force));
    else if (unit->disk.open_mask != 0 && !force)
        return EBUSY;
    else if (unit->disk.open_mask != 0)
        revoke_opens(unit, DEV_NONE);
    refuse.dismiss();

    pmf_device_deregister(self);
    bufq_free(unit->queue);
    disk_destroy(&unit->disk);
    return 0;
}

static constinit cfattach vnd_ca = {.name = "vnd",
                                    .private_size = sizeof(vnd_unit),
                                    .flags = CFATTACH_DETACH_SHUTDOWN,
                                    .match = vnd_match,
                                    .attach = vnd_attach,
                                    .detach = vnd_detach};

void vndattach(int)
{
    if (const int error = config_cfattach_attach(vnd_cd.name, &vnd_ca))
        aprint_error("%s: unable to register cfattach, error = %d\n", vnd_cd.name, error);
}

// With vnd_units_lock.
static int detach_if_unused(vnd_unit* unit)
{
    // A unit detached from here has no opens and no file, so vnd_detach revokes nothing. It must
    // not, since vndclose would take vnd_units_lock, which is held here.
    if (unit->configured || unit->detaching || unit->disk.open_mask != 0)
        return 0;
    const int error = config_detach(unit->dev, CFDETACH_QUIET);
    if (error)
        aprint_error_dev(unit->dev, "unable to detach instance\n");
    return error;
}

// Without a label, every partition is the whole disk.
static void vndgetdisklabel(vnd_unit* unit, dev_t dev)
{
    // Set even if no label is found, so that the default stays in place and later opens do not
    // search the disk again.
    unit->disk.label_valid = true;
    const char* reason = unit->disk.read_label(dev);
    if (!reason)
        return;

    aprint_normal_dev(unit->dev, "%s\n", reason);
    disklabel* label = unit->disk.label;
    // The default label gives a size to the raw partition alone. The others get the whole disk and
    // a type other than unused, and the count is raised, for has_partition tests both. The label
    // is sealed again after these changes.
    for (disk_partition& partition : label->partitions)
        if (partition.size == 0)
            partition = {.size = label->total_sectors, .fstype = FSTYPE_FFS};
    label->partition_count = DISK_NPARTITIONS;
    strncpy(label->pack_name, "default label", sizeof(label->pack_name));
    disklabel_seal(label);
}

static int open_partition(vnd_unit* unit, dev_t dev, int mode)
{
    labelled_disk& disk = unit->disk;
    const unsigned partition = disk_part(dev);
    const bool is_raw = partition == DISK_RAW_PARTITION;

    const turn_guard locked = unit_lock(unit);
    TRY(locked.error());
    mutex_guard held(disk.open_lock);
    if (unit->clearing || unit->detaching)
        return ENXIO;
    // Wedges and label partitions would overlap, so while there are wedges only the raw partition
    // can be opened.
    if (disk.wedge_count != 0 && !is_raw)
        return EBUSY;

    if (unit->configured && !disk.label_valid && disk.wedge_count == 0) {
        if (disk.open_mask & ~(1u << DISK_RAW_PARTITION))
            return EIO; // somebody still uses the label that was dropped
        vndgetdisklabel(unit, dev);
    }
    // The raw partition opens on an unconfigured unit too, for that is how the request to
    // configure it arrives.
    if (!is_raw && (!unit->configured || !disk.has_partition(partition)))
        return ENXIO;
    disk_mark_open(&disk, partition, mode);
    return 0;
}

static int vndopen(dev_t dev, int, int mode, lwp*)
{
    mutex_guard held(vnd_units_lock);
    vnd_unit* unit = vnd_unit_of(dev);
    if (!unit && !(unit = device_private<vnd_unit>(pseudo_unit_attach(&vnd_cd, disk_unit(dev)))))
        return ENOMEM;

    // A unit attached just above is detached again if its open fails. The caller gets the error of
    // the open, whatever the detaching returns.
    const int error = open_partition(unit, dev, mode);
    if (error)
        detach_if_unused(unit);
    return error;
}

static int vndclose(dev_t dev, int, int mode, lwp*)
{
    vnd_unit* unit = vnd_unit_of(dev);
    if (!unit)
        return ENXIO;
    mutex_guard held(vnd_units_lock);
    unit->disk.close(dev, mode);
    return detach_if_unused(unit);
}

static int raw_transfer(dev_t dev, uio* transfer, int direction)
{
    const vnd_unit* unit = vnd_unit_of(dev);
    return unit && unit->configured ? physio(vndstrategy, nullptr, dev, direction, minphys, transfer) : ENXIO;
}

static int vndread(dev_t dev, uio* transfer, int) { return raw_transfer(dev, transfer, B_READ); }
static int vndwrite(dev_t dev, uio* transfer, int) { return raw_transfer(dev, transfer, B_WRITE); }

static int vndsize(dev_t dev)
{
    vnd_unit* unit = vnd_unit_of(dev);
    return unit && unit->configured ? unit->disk.swap_size(dev) : -1;
}

static int choose_geometry(const vnd_config_50* config, uint64_t blocks, disk_geometry* geometry)
{
    constexpr vnd_geometry usual = {DEV_BSIZE, 32, 64, 0}, tiny = {DEV_BSIZE, 1, 1, 0};
    constexpr uint64_t usual_cylinder = usual.sectors_per_track * usual.tracks_per_cylinder;

    // Without a geometry from the caller, a cylinder has 32 * 64 = 2048 sectors. A file of 1000
    // blocks would not fill one, so it gets cylinders of one sector, 1000 of them.
    const vnd_geometry& wanted = config->flags & VND_CONFIG_GEOMETRY ? config->geometry
                                 : blocks < usual_cylinder           ? tiny
                                                                     : usual;
    // Multiplied in 64 bits, so that a product too large for the label is seen and refused instead
    // of wrapping. Zero is refused because it is divided by below.
    const uint64_t per_cylinder = uint64_t{wanted.sectors_per_track} * wanted.tracks_per_cylinder;
    if (wanted.sector_size < DEV_BSIZE || wanted.sector_size > MAXBSIZE || !powerof2(wanted.sector_size) ||
        per_cylinder == 0 || per_cylinder > UINT32_MAX)
        return EINVAL;

    // 100000 blocks of 512 bytes with the usual geometry make 48 whole cylinders, or 98304
    // sectors, but total_sectors remains 100000. A cylinder count given by the caller may be
    // smaller than the file allows, not larger; 0 asks for the most.
    const uint64_t sectors = blocks / btodb(wanted.sector_size), most_cylinders = sectors / per_cylinder;
    if (wanted.cylinders > most_cylinders)
        return EINVAL;
    *geometry = {.total_sectors = sectors,
                 .sector_size = wanted.sector_size,
                 .sectors_per_track = wanted.sectors_per_track,
                 .tracks_per_cylinder = wanted.tracks_per_cylinder,
                 .cylinders = wanted.cylinders ? wanted.cylinders
                                               : uint32_t(min<uint64_t>(most_cylinders, UINT32_MAX))};
    return 0;
}

static bool has_operation(const vnode* vp, vop_function operation)
{
    // The generic stubs fill the places of operations that a file system lacks, so a non-null
    // entry proves nothing.
    return operation != vp->op->fallback && operation != genfs_eopnotsupp && operation != genfs_badop &&
           operation != genfs_nullop;
}

// The smallest transfer that the disk under a file takes.
static uint32_t backing_io_size(const vnode* vp, const vattr& attributes, lwp* l)
{
    uint32_t size = 0;
    if (bdev_ioctl(attributes.fsid, DIOCGSECSIZE, &size, FKIOCTL, l) != 0)
        size = vp->mount->stat.f_frsize;
    // Never 0, because can_use_block_map divides by it.
    return size ? size : DEV_BSIZE;
}

// Only the file system itself may write the blocks of a file that it moves: one written in place behind its
// back is lost when it moves the block, and breaks the checksums that it keeps over the block's old place.
static bool can_use_block_map(const vnd_unit* unit, const vattr& attributes, lwp* l)
{
    const vnode* vp = unit->vp;
    // Fewer bytes allocated than the size means holes, which have no block to map to. The unit's
    // sectors must also be whole transfers for the disk below: 4096 on 512 will do, but 512 on
    // 4096 leaves a remainder, and file I/O is used.
    return attributes.bytes >= attributes.size && !(vp->mount->iflag & IMNT_MOVES_BLOCKS) &&
           has_operation(vp, vp->op->bmap.generic) && has_operation(vp, vp->op->strategy.generic) &&
           unit->disk.geometry.sector_size % backing_io_size(vp, attributes, l) == 0;
}

// Shows that the file can be read with the unit's credential, and leaves nothing of it in the cache.
static int probe_file(const vnd_unit* unit, lwp* l)
{
    path_buffer scratch;
    single_uio transfer(UIO_READ, scratch, DEV_BSIZE);
    TRY(VOP_READ(unit->vp, &transfer, 0, unit->cred));
    return vinvalbuf(unit->vp, V_SAVE, unit->cred, l, false, 0);
}

// Takes the file locked, and unlocks it.
static int examine_file(vnd_unit* unit, const vnd_config_50* config, lwp* l, uint64_t* size)
{
    constexpr int most_active_remote = 2, most_active_local = 8;
    vnode* vp = unit->vp;
    scope_exit unlock([=] { VOP_UNLOCK(vp); });

    vattr attributes;
    TRY(VOP_GETATTR(vp, &attributes, l->cred));
    // The geometry comes before can_use_block_map, which looks at the sector size chosen here. A
    // tail shorter than a block is left out: with 512-byte blocks, a file of 1300 bytes gives a
    // size of 1024.
    TRY(choose_geometry(config, btodb(attributes.size), &unit->disk.geometry));
    *size = rounddown2<uint64_t>(attributes.size, DEV_BSIZE);
    unit->use_rdwr = (config->flags & VND_CONFIG_FILE_IO) || !can_use_block_map(unit, attributes, l);
    unit->max_active = vp->tag == VT_NFS ? most_active_remote : most_active_local;
    return probe_file(unit, l);
}

static int open_file(vnd_unit* unit, const vnd_config_50* config, lwp* l)
{
    pathbuf_ref pb;
    TRY(pathbuf_copyin(user_ptr(config->path), pb.out()));
    const bool read_only = config->flags & VND_CONFIG_READONLY;
    const int error =
        vn_open(nullptr, pb, 0, FREAD | (read_only ? 0 : FWRITE) | O_REGULAR, 0, &unit->vp, nullptr, nullptr);
    // O_REGULAR makes vn_open refuse other kinds of file with EFTYPE. On failure nothing has been
    // stored that release_file would have to undo.
    TRY(error == EFTYPE ? EOPNOTSUPP : error);

    unit->read_only = read_only;
    // The unit's own copy, for its I/O goes on after the caller has left.
    unit->cred = kauth_cred_dup(l->cred);
    return 0;
}

static int configure(vnd_unit* unit, vnd_config_50* config, uint64_t* size, lwp* l)
{
    const turn_guard locked = unit_lock(unit);
    TRY(locked.error());
    if (unit->configured)
        return EBUSY;
    if (config->flags & VND_CONFIG_COMPRESSED)
        return EOPNOTSUPP;

    TRY(open_file(unit, config, l));
    // Set up only after open_file has succeeded, as release_file needs an open file. By the time
    // it runs, examine_file has unlocked the vnode, whether it failed or not.
    scope_exit undo([=] { release_file(unit); });
    TRY(examine_file(unit, config, l, size));
    config->size_low = *size;

    disk_set_info(unit->dev, &unit->disk, nullptr);
    // The label can be filled in only after this, since disk_attach allocates it.
    disk_attach(&unit->disk);
    unit->disk.default_label(unit->disk.label);
    if (const int error = vnd_start_io(unit)) {
        disk_detach(&unit->disk);
        return error;
    }
    undo.dismiss();
    // Set last: opens, transfers and ioctls take it as the sign that the file, the label and the
    // I/O are ready.
    unit->configured = true;
    return 0;
}

// The record at `data` begins with a unit's number.
static int vndioctl_get(lwp* l, void* data, int own_unit, vattr* attributes)
{
    int32_t& number = *static_cast<int32_t*>(data);
    // The number is replaced in the caller's record, so the answer shows which unit was meant.
    if (number == VND_OWN_UNIT)
        number = own_unit;
    if (number < 0)
        return EINVAL;
    if (number >= vnd_cd.slot_count)
        return ENXIO;

    *attributes = {};
    // A unit that is missing or not configured is no error but gives zeroed attributes. A program
    // can thus count upwards through the units until ENXIO marks the end of the slots.
    const auto* unit = device_lookup_private<vnd_unit>(&vnd_cd, number);
    if (!unit || !unit->configured || !unit->vp)
        return 0;
    // The reference keeps the vnode in being while we wait for its lock, even if the unit is
    // unconfigured meanwhile.
    vref(unit->vp);
    const vnode_ref vp(unit->vp);
    vnode_lock_guard locked(vp, VL_SHARED);
    return VOP_GETATTR(vp, attributes, l->cred);
}

static int status_ioctl(dev_t dev, ioctl_word cmd, void* data, lwp* l)
{
    vattr attributes;
    if (cmd == VNDIOCSTATUS) {
        auto* status = static_cast<vnd_unit_status*>(data);
        TRY(vndioctl_get(l, status, disk_unit(dev), &attributes));
        status->file_system = attributes.fsid;
        status->file_number = attributes.fileid;
        return 0;
    }
    for (vnd_ioctl_hook* hook : {&compat_vndioctl_50_hook, &compat_vndioctl_30_hook}) {
        // A hook that is not set yields ENOSYS, and one that does not know the request yields
        // ENOSYS or EPASSON; in each case the next is tried. Any other result, 0 included, is
        // final.
        const int error = hook->call_or(ENOSYS, cmd, l, data, disk_unit(dev), &attributes, vndioctl_get);
        if (error != ENOSYS && error != EPASSON)
            return error;
    }
    return EPASSON;
}

// The old record is the beginning of the current one.
static int configuration_ioctl(vnd_unit* unit, dev_t dev, ioctl_word cmd, void* data, lwp* l)
{
    auto* config = static_cast<vnd_config_50*>(data);
    // The older form, told by the size of its record, is accepted only while its compatibility
    // hook is set.
    if (ioctl_size(cmd) == sizeof(vnd_config_50) && !compat_vndioctl_50_hook.is_set())
        return EINVAL;
    if (cmd == VNDIOCUNCONFIG || cmd == VNDIOCUNCONFIG_50)
        return vndclear(unit, dev, config->flags & VND_CONFIG_FORCE);

    uint64_t size;
    TRY(configure(unit, config, &size, l));
    // The old record ends before this field, so it gets the size from size_low alone.
    if (cmd == VNDIOCCONFIG)
        static_cast<vnd_config*>(data)->size = size;
    // The search for wedges opens and reads the disk, so it has to wait until configure() has set
    // `configured` and let go of the unit lock, which open_partition takes.
    dkwedge_discover(&unit->disk);
    return 0;
}

static int configured_ioctl(vnd_unit* unit, dev_t dev, ioctl_word cmd, void* data)
{
    switch (cmd) {
    case DIOCGCACHEFLAGS:
        *static_cast<int*>(data) = DISK_CACHE_READ | DISK_CACHE_WRITE;
        return 0;
    case DIOCGQUEUESTRAT:
        report_queue_strategy(unit->queue, data);
        return 0;
    case DIOCSYNCCACHE: {
        if (!unit->accepting)
            return ENXIO;
        // The unit lock is not taken for the sync, which may last long. It works with a reference
        // and a credential of its own, since vndclear gives up those of the unit.
        vref(unit->vp);
        const vnode_ref vp(unit->vp);
        kauth_cred* cred = kauth_cred_dup(unit->cred);
        scope_exit free([=] { kauth_cred_free(cred); });
        vnode_lock_guard locked(vp, VL_EXCLUSIVE);
        return VOP_FSYNC(vp, cred, FSYNC_WAIT | FSYNC_DATAONLY | FSYNC_CACHE, 0, 0);
    }
    default:
        const turn_guard locked = unit_lock(unit);
        TRY(locked.error());
        // vndioctl has looked at `configured` without the lock, and the wait for it may have been
        // long, so the state is tested again.
        const int error =
            unit->configured && !unit->clearing ? unit->disk.label_ioctl(dev, cmd, data) : ENXIO;
        return error == EPASSON ? ENOTTY : error;
    }
}

static int vndioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    if (const int error = status_ioctl(dev, cmd, data, l); error != EPASSON)
        return error;
    vnd_unit* unit = vnd_unit_of(dev);
    if (!unit)
        return ENXIO;

    const bool configures =
        cmd == VNDIOCCONFIG || cmd == VNDIOCUNCONFIG || cmd == VNDIOCCONFIG_50 || cmd == VNDIOCUNCONFIG_50;
    // Tested before disk_ioctl gets the request, so that it also covers the wedge requests, which
    // configured_ioctl does not handle itself.
    if ((configures || disk_ioctl_changes_disk(cmd)) && !(flags & FWRITE))
        return EBADF;
    if (configures)
        return configuration_ioctl(unit, dev, cmd, data, l);
    if (!unit->configured)
        return ENXIO;

    // The general disk code has the first say; EPASSON means that it leaves the request to the
    // driver.
    const int error = disk_ioctl(&unit->disk, dev, cmd, data, flags, l);
    return error == EPASSON ? configured_ioctl(unit, dev, cmd, data) : error;
}

// The unit takes no crash dumps, hence enxio.
const bdevsw vnd_bdevsw = {
    .open = vndopen,
    .close = vndclose,
    .strategy = vndstrategy,
    .ioctl = vndioctl,
    .dump = enxio,
    .psize = vndsize,
    .flags = DEVSW_TYPE_DISK,
};

const cdevsw vnd_cdevsw = {
    .open = vndopen,
    .close = vndclose,
    .read = vndread,
    .write = vndwrite,
    .ioctl = vndioctl,
    .flags = DEVSW_TYPE_DISK,
};
