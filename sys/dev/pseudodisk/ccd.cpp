// The concatenated disk: its units, their configuration, and the device switch entries.

#include "dev/pseudodisk/ccd.h"

#include "arch/mips/copy.h"
#include "kern/device/bufq.h"
#include "kern/device/physio.h"
#include "kern/device/wedge.h"
#include "kern/fd/file.h"
#include "kern/module/compat_hooks.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kern/sysctl/sysctl.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"

// Joins several block devices into one disk, laid end to end or interleaved. Opening a unit's
// number creates the unit, CCDIOCCONFIG opens its components, settles their sizes and starts its
// thread, and CCDIOCUNCONFIG undoes this and takes the unit off the list. The entry points here
// reach a unit through a ccd_ref, and the last reference frees it. config_lock guards the
// configuration, ccd_lock the list and the reference counts, io_lock the start and stop of
// transfers; where config_lock is held with another, it is taken first.
MODULE_LIBRARY(MODULE_CLASS_DRIVER, ccd, "dk_subr,bufq_fcfs");

static int ccdopen(dev_t dev, int flags, int mode, lwp* l);
static int ccdclose(dev_t dev, int flags, int mode, lwp* l);

static constexpr dkdriver ccddkdriver = {
    .strategy = ccdstrategy, .minphys = minphys, .open = ccdopen, .close = ccdclose};

static mutex ccd_lock;
static constinit list<ccd_unit, &ccd_unit::link> ccds{}; // newest first

void ccdattach(int) { ccd_io_init(); }

static ccd_unit* find_unit(int number)
{
    return ccds.find([=](ccd_unit* unit) { return unit->number == number; });
}

static ccd_unit* ccdcreate(int number)
{
    auto* unit = kmem_new<ccd_unit>();
    unit->number = number;
    // This first reference belongs to the list; ccdget adds one for its caller.
    unit->refs = 1;
    snprintf(unit->name, sizeof(unit->name), "ccd%d", number);
    cv_init(&unit->stop_cv, "ccdstop");
    cv_init(&unit->thread_cv, "ccdthr");
    disk_init(&unit->disk, unit->name, &ccddkdriver);
    unit->disk.type_name = "ccd";
    unit->disk.drive_type = DISKTYPE_CCD;
    return unit;
}

static void ccddestroy(ccd_unit* unit)
{
    disk_destroy(&unit->disk);
    kmem_delete(unit);
}

// Looks the unit up and, if allowed, makes it. A new unit is made between two passes, without
// ccd_lock, so another caller may have listed the same number by then; the second pass looks again
// and in that case destroys its own. The unit returned has one more reference, which makes 2 for a
// new one.
static ccd_unit* ccdget(int number, bool create)
{
    for (ccd_unit* fresh = nullptr;; fresh = ccdcreate(number)) {
        mutex_guard held(ccd_lock);
        ccd_unit* unit = find_unit(number);
        if (fresh && unit)
            ccddestroy(fresh);
        else if (fresh)
            ccds.push_front(unit = fresh);
        if (unit)
            unit->refs++;
        if (unit || !create)
            return unit;
    }
}

ccd_ref::ccd_ref(int number, bool create) : unit_(ccdget(number, create)) {}

ccd_ref::~ccd_ref()
{
    mutex_guard held(ccd_lock);
    if (unit_ && --unit_->refs == 0)
        ccddestroy(unit_);
}

// A unit may be unconfigured between a caller's getting its reference and its getting config_lock.
// As unconfigure delists with config_lock held and a delisted unit never returns, a true answer
// lasts as long as the caller keeps that lock.
static bool is_listed(const ccd_unit* unit)
{
    mutex_guard held(ccd_lock);
    return ccds.contains(unit);
}

static void check_label(const ccd_unit* unit)
{
    const disklabel* label = unit->disk.label;
    const uint64_t size = unit->disk.blocks();

    if (label->total_sectors != min<uint64_t>(size, DISKLABEL_SIZE_OVERFLOW))
        printf("WARNING: %s: total sector size in disklabel (%ju) != the size of ccd (%ju)\n", unit->name,
               uintmax_t(label->total_sectors), size);
    for (unsigned i = 0; i < label->partition_count && size <= UINT32_MAX; i++)
        if (uint64_t{label->partitions[i].offset} + label->partitions[i].size > size)
            printf("WARNING: %s: end of partition `%c' exceeds the size of ccd (%ju)\n", unit->name, 'a' + i,
                   size);
}

static void ccdgetdisklabel(ccd_unit* unit, dev_t dev)
{
    disklabel* label = unit->disk.label;
    // Without a readable label, or with CCD_F_NOLABEL, a default one is made up. label_valid ends
    // up set either way, and ccdopen does not read again while it stays so.
    if (!(unit->user_flags & CCD_F_NOLABEL) && !unit->disk.read_label(dev)) {
        check_label(unit);
    } else {
        unit->disk.default_label(label);
        label->partitions[DISK_RAW_PARTITION].fstype = FSTYPE_FFS;
        strncpy(label->pack_name, "default label", sizeof(label->pack_name));
        disklabel_seal(label);
    }
    unit->disk.label_valid = true;
}

static int ccdopen(dev_t dev, int, int mode, lwp*)
{
    // Declared before the locks, so that they are let go before the reference, which may be the
    // last and free the unit.
    const ccd_ref unit(disk_unit(dev), true);
    labelled_disk& disk = unit->disk;
    const unsigned partition = disk_part(dev);

    mutex_guard held(unit->config_lock);
    if (!is_listed(unit))
        return ENXIO;
    if (unit->configured && !disk.label_valid && disk.open_mask == 0)
        ccdgetdisklabel(unit, dev);

    mutex_guard opens(disk.open_lock);
    // The raw partition opens even on an unconfigured unit, because the configuring ioctl needs an
    // open device. The others need a configuration and are refused while wedges exist.
    if (partition != DISK_RAW_PARTITION) {
        if (!unit->configured || !disk.has_partition(partition))
            return ENXIO;
        if (disk.wedge_count != 0)
            return EBUSY;
    }
    disk_mark_open(&disk, partition, mode);
    return 0;
}

static int ccdclose(dev_t dev, int, int mode, lwp*)
{
    const ccd_ref unit(disk_unit(dev));
    if (!unit)
        return ENXIO;
    unit->disk.close(dev, mode);
    return 0;
}

static int raw_transfer(dev_t dev, uio* transfer, int direction)
{
    const ccd_ref unit(disk_unit(dev));
    return unit && unit->configured ? physio(ccdstrategy, nullptr, dev, direction, minphys, transfer) : ENXIO;
}

static int ccdread(dev_t dev, uio* transfer, int) { return raw_transfer(dev, transfer, B_READ); }
static int ccdwrite(dev_t dev, uio* transfer, int) { return raw_transfer(dev, transfer, B_WRITE); }

static int ccdsize(dev_t dev)
{
    const ccd_ref unit(disk_unit(dev));
    return unit && unit->configured ? unit->disk.swap_size(dev) : -1;
}

// Also clears up after a configuration that failed halfway, where components not yet reached have
// a null vp and path. Emptying the component array lets ccdinit accept the unit again.
static void release_components(ccd_unit* unit, kauth_cred* cred)
{
    for (const ccd_component& component : unit->components) {
        if (component.vp)
            vn_close(component.vp, FREAD | FWRITE, cred);
        if (component.path)
            kmem_strfree(component.path);
    }
    for (const ccd_interleave_row& row : unit->rows)
        kmem_delete_array(row.index, row.count);
    unit->components = {};
    unit->rows = {};
}

static int open_component(ccd_unit* unit, ccd_component* component, user_ptr<const char* const> slot, lwp* l)
{
    const char* path;
    TRY(copyin(slot, &path));
    pathbuf_ref pb;
    TRY(pathbuf_copyin(user_ptr(path), pb.out()));
    component->path = kmem_strdup(pb->path);

    // Opening the unit itself as a component would wait for our own lock.
    mutex_released unlocked(unit->config_lock);
    // While the lock is dropped, the non-empty component array makes a second ccdinit fail with
    // EBUSY, and configured, still false, makes unconfigure fail with ENXIO, so the component
    // stays where it is.
    return vn_bdev_openpath(pb, &component->vp, l);
}

// Settles how much of each component is used.
static int size_components(ccd_unit* unit, uint64_t* total)
{
    uint64_t smallest = UINT64_MAX;
    for (ccd_component& component : unit->components) {
        unsigned sector_size;
        uint64_t sectors;
        TRY(getdisksize(component.vp, &sectors, &sector_size));
        component.sector_size = sector_size;
        // The unit's blocks are of 512 bytes, whatever the component's sectors are.
        component.size = sectors * sector_size / DEV_BSIZE;
        // With sectors of 4096 bytes, or 8 blocks, an interleave of 16 passes and one of 12 does
        // not. Rounding drops a tail too short for a whole stripe: 1003 blocks at 16 give 992, and
        // a component shorter than the interleave gives 0.
        if (unit->interleave > 0) {
            // A stripe that ends inside a sector would make every request across it a split sector.
            if (unsigned(unit->interleave) % max(btodb(sector_size), 1u) != 0)
                return EINVAL;
            component.size = rounddown<uint64_t>(component.size, unit->interleave);
        }
        if (component.size == 0)
            return ENODEV;
        smallest = min(smallest, component.size);
    }

    *total = 0;
    // The smallest size is known only after the first pass. Components of 1000 and 800 blocks add
    // up to 1800, or to 1600 with CCD_F_UNIFORM. The sizes were rounded before being compared, so
    // the common one is still a multiple of the interleave.
    for (ccd_component& component : unit->components) {
        if (unit->user_flags & CCD_F_UNIFORM)
            component.size = smallest;
        *total += component.size;
    }
    return 0;
}

static void announce(const ccd_unit* unit)
{
    const int count = unit->components.size();
    const char* plural = count == 1 ? "" : "s";
    if (unit->interleave > 0)
        printf("%s: Interleaving %d component%s (%d block interleave)\n", unit->name, count, plural,
               unit->interleave);
    else
        printf("%s: Concatenating %d component%s\n", unit->name, count, plural);

    for (const ccd_component& component : unit->components)
        printf("%s: %s (%ju blocks)\n", unit->name, component.path, component.size);
    printf("%s: total %ju blocks\n", unit->name, unit->disk.blocks());
}

static int start_unit(ccd_unit* unit, uint64_t size)
{
    constexpr uint32_t sectors_per_track = 2048;
    // The geometry is made up: 2048 sectors of 512 bytes make a cylinder of 1 MiB. A size of 5000
    // blocks gives 2 cylinders, and only total_sectors accounts for the remaining 904.
    unit->disk.geometry = {.total_sectors = size,
                           .sector_size = DEV_BSIZE,
                           .sectors_per_track = sectors_per_track,
                           .tracks_per_cylinder = 1,
                           .cylinders = uint32_t(size / sectors_per_track)};
    ccdinterleave(unit);
    announce(unit);

    // The queue comes before the thread, which is handed the unit. If the thread cannot be made,
    // just the queue is freed here; the caller's undo frees the rows and components.
    bufq_alloc(&unit->queue, "fcfs", 0);
    if (const int error = kthread_create(PRI_BLOCK_IO, KTHREAD_MPSAFE, nullptr, ccdthread, unit,
                                         &unit->thread, "%s", unit->name)) {
        printf("ccdinit: can't create thread: %d\n", error);
        bufq_free(std::exchange(unit->queue, nullptr));
        return error;
    }
    disk_attach(&unit->disk);
    disk_set_info(nullptr, &unit->disk, nullptr);

    mutex_guard held(unit->io_lock);
    // Set last, so that raw transfers are refused until rows, queue and thread all exist.
    unit->configured = true;
    return 0;
}

static int ccdinit(ccd_unit* unit, dev_t dev, ccd_config* config, lwp* l)
{
    mutex_guard held(unit->config_lock);
    if (unit->components || !is_listed(unit))
        return EBUSY; // configured, or being so
    if ((config->flags & ~(CCD_F_UNIFORM | CCD_F_NOLABEL)) || config->interleave < 0 ||
        config->component_count == 0 || config->component_count > CCD_MAX_COMPONENTS)
        return EINVAL;

    unit->interleave = config->interleave;
    unit->user_flags = config->flags;
    unit->components = kmem_array<ccd_component>(config->component_count);
    // From here on an early return closes what was opened, still under config_lock, because undo
    // is destroyed before held. start_unit is the last step that can fail.
    scope_exit undo([=] { release_components(unit, l->cred); });

    for (unsigned i = 0; i < config->component_count; i++)
        TRY(open_component(unit, &unit->components[i], user_ptr(config->paths) + i, l));
    TRY(size_components(unit, &config->size));
    TRY(start_unit(unit, config->size));
    undo.dismiss();

    config->unit = unit->number;
    ccdgetdisklabel(unit, dev);
    return 0;
}

static void stop_unit(ccd_unit* unit)
{
    mutex_guard held(unit->io_lock);
    unit->configured = false;
    unit->stopping = true;
    cv_broadcast(&unit->thread_cv);
    // Waits for both the transfers in flight and the thread, so unit->thread has to be cleared and
    // stop_cv signalled as the thread ends. stopping is not reset: the unit is delisted next, and
    // a later configuration gets a new one.
    while (disk_isbusy(&unit->disk) || unit->thread)
        cv_wait(&unit->stop_cv, &unit->io_lock);
}

static int unconfigure(ccd_unit* unit, dev_t dev, lwp* l)
{
    mutex_guard held(unit->config_lock);
    if (!unit->configured)
        return ENXIO;
    if (unit->disk.is_used_by_others(dev))
        return EBUSY;

    // The order matters: wedges go while the unit still works, transfers and the thread end before
    // the components' vnodes are closed, and the queue is freed when no thread is left to use it.
    dkwedge_delall(&unit->disk);
    stop_unit(unit);
    release_components(unit, l->cred);
    printf("%s: detached\n", unit->name);
    disk_detach(&unit->disk);
    bufq_free(std::exchange(unit->queue, nullptr));

    mutex_guard units(ccd_lock);
    ccds.remove(unit);
    // This is the list's reference from ccdcreate; the last ccd_ref to go frees the unit.
    unit->refs--; // the caller has another
    return 0;
}

// A component that may hold writes back is enough to make the unit do so; all else must hold for each of
// them.
static int combined_cache_flags(const ccd_unit* unit, int* combined, int flags, lwp* l)
{
    constexpr int any_component = DISK_CACHE_WRITE | DISK_CACHE_WRITE_CHANGEABLE;

    for (const ccd_component& component : unit->components) {
        int answer = 0;
        TRY(VOP_IOCTL(component.vp, DIOCGCACHEFLAGS, &answer, flags, l->cred));
        // The first answer is combined with itself, as *combined holds no answer yet. If just one
        // of two components has DISK_CACHE_WRITE, the AND drops the bit and the OR brings it back;
        // a bit outside any_component stays dropped.
        const int before = &component == unit->components.begin() ? answer : *combined;
        *combined = (before & answer) | ((before | answer) & any_component);
    }
    return 0;
}

static int sync_caches(const ccd_unit* unit, void* data, int flags, lwp* l)
{
    int first_error = 0;
    // A failure does not end the loop: the remaining components still get the request, and the
    // first error is reported.
    for (const ccd_component& component : unit->components)
        if (const int error = VOP_IOCTL(component.vp, DIOCSYNCCACHE, data, flags, l->cred); !first_error)
            first_error = error;
    return first_error;
}

static int configured_ioctl(ccd_unit* unit, dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    mutex_guard held(unit->config_lock);
    // Tested again because ccdioctl looked without config_lock, and the unit may have been
    // unconfigured since.
    if (!unit->configured)
        return ENXIO;

    switch (cmd) {
    case DIOCGCACHEFLAGS:
        return combined_cache_flags(unit, static_cast<int*>(data), flags, l);
    case DIOCSYNCCACHE:
        return sync_caches(unit, data, flags, l);
    case DIOCGQUEUESTRAT:
        report_queue_strategy(unit->queue, data);
        return 0;
    default:
        const int error = unit->disk.label_ioctl(dev, cmd, data);
        return error == EPASSON ? ENOTTY : error;
    }
}

// Picks the commands that get ENXIO on an unconfigured unit before disk_ioctl sees them: those
// listed and those that change the disk, except DIOCDELIDLEWEDGES.
static bool needs_configured_unit(ioctl_word cmd)
{
    for (ioctl_word needing :
         {DIOCGDINFO, DIOCGPARTITION, DIOCGDEFAULTLABEL, DIOCGCACHEFLAGS, DIOCGQUEUESTRAT, DIOCLISTWEDGES})
        if (cmd == needing)
            return true;
    return disk_ioctl_changes_disk(cmd) && cmd != DIOCDELIDLEWEDGES;
}

static int ccdioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    // The hook is first called without data to learn whether it knows the command, which an answer
    // of 0 means; ENOSYS stands in when there is no hook. Only configuring commands may create the
    // unit, so others on an unknown number get ENOENT.
    const bool configures =
        cmd == CCDIOCCONFIG || ccd_ioctl_60_hook.call_or(ENOSYS, 0, cmd, nullptr, 0, nullptr, nullptr) == 0;
    const ccd_ref unit(disk_unit(dev), configures);
    if (!unit)
        return ENOENT;
    if (const int error = ccd_ioctl_60_hook.call_or(ENOSYS, dev, cmd, data, flags, l, ccdioctl);
        error != ENOSYS)
        return error;

    if ((cmd == CCDIOCCONFIG || cmd == CCDIOCUNCONFIG || disk_ioctl_changes_disk(cmd)) && !(flags & FWRITE))
        return EBADF;
    if (cmd == CCDIOCUNCONFIG)
        return unconfigure(unit, dev, l);
    if (cmd == CCDIOCCONFIG) {
        TRY(ccdinit(unit, dev, static_cast<ccd_config*>(data), l));
        // Comes after ccdinit has let go of config_lock, which an open of the unit takes in
        // ccdopen.
        dkwedge_discover(&unit->disk);
        return 0;
    }

    if (!unit->configured && needs_configured_unit(cmd))
        return ENXIO;
    if (const int error = disk_ioctl(&unit->disk, dev, cmd, data, flags, l); error != EPASSON)
        return error;
    return unit->configured ? configured_ioctl(unit, dev, cmd, data, flags, l) : ENOTTY;
}

extern const bdevsw ccd_bdevsw = {
    .open = ccdopen,
    .close = ccdclose,
    .strategy = ccdstrategy,
    .ioctl = ccdioctl,
    .psize = ccdsize,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};

extern const cdevsw ccd_cdevsw = {
    .open = ccdopen,
    .close = ccdclose,
    .read = ccdread,
    .write = ccdwrite,
    .ioctl = ccdioctl,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};

// The answers below are plain reads; the "new value" only names a unit.
static int finish_reply(const sysctl_request& rq, const sysctl_output& output)
{
    *rq.oldlenp = output.needed();
    return 0;
}

static kmem_array<int> unit_numbers()
{
    for (;;) {
        kmem_array<int> numbers(ccds.count());
        mutex_guard held(ccd_lock);
        // The array was allocated without ccd_lock, so units may have come or gone meanwhile. With
        // 2 slots and now 3 units, the pass starts over.
        if (ccds.count() != numbers.size())
            continue;
        int* next = numbers.begin();
        for (const ccd_unit* unit : ccds)
            *next++ = unit->number;
        return numbers;
    }
}

static int ccd_units_sysctl(const sysctl_request& rq)
{
    sysctl_output output(rq);
    for (const int& number : unit_numbers())
        TRY(output.put(&number, sizeof(number)));
    return finish_reply(rq, output);
}

// Calls reply(unit, output) for the unit that the request names, with its configuration locked.
template <typename Reply>
static int reply_about_unit(const sysctl_request& rq, Reply reply)
{
    int number;
    if (!rq.newp || rq.newlen != sizeof(number))
        return EINVAL;
    TRY(sysctl_copyin(rq.l, rq.newp, &number, sizeof(number)));
    const ccd_ref unit(number);
    if (!unit)
        return ENOENT;

    // Gives up sysctl's lock before waiting for config_lock, which a configuration may hold for
    // long. Declared before held, so that config_lock is released before sysctl's lock is taken
    // back.
    sysctl_unlocked unlocked;
    sysctl_output output(rq);
    mutex_guard held(unit->config_lock);
    TRY(reply(unit, output));
    return finish_reply(rq, output);
}

static int ccd_info_sysctl(const sysctl_request& rq)
{
    return reply_about_unit(rq, [](const ccd_unit* unit, sysctl_output& output) {
        const labelled_disk& disk = unit->disk;
        const ccd_unit_info info = {.interleave = unit->interleave,
                                    .component_count = unit->components.size(),
                                    .size = disk.blocks(),
                                    .flags = unit->user_flags | (unit->configured ? CCD_F_CONFIGURED : 0) |
                                             (disk.label_writable ? CCD_F_LABEL_WRITABLE : 0) |
                                             (disk.labelling ? CCD_F_LABELLING : 0) |
                                             (disk.keep_label ? CCD_F_KEEP_LABEL : 0) |
                                             (disk.label_valid ? CCD_F_LABEL_VALID : 0)};
        return output.put(&info, sizeof(info));
    });
}

static int ccd_components_sysctl(const sysctl_request& rq)
{
    return reply_about_unit(rq, [](const ccd_unit* unit, sysctl_output& output) {
        // While ccdinit has config_lock dropped to open a component, later paths are still null,
        // so an unfinished configuration must be refused before strlen.
        if (!unit->configured)
            return int(ENOENT);
        for (const ccd_component& component : unit->components)
            TRY(output.put(component.path, strlen(component.path) + 1));
        return 0;
    });
}

SYSCTL_SETUP(sysctl_kern_ccd_setup)
{
    const auto node = sysctl_dir(log, {CTL_KERN}).node("ccd", "ConCatenated Disk state");
    // The nodes change nothing, but the unit number is passed in as a new value, which takes a
    // writable node.
    const sysctl_options takes_unit = {.flags = SYSCTL_F_READWRITE};
    node.computed("units", "List of ccd unit numbers", ccd_units_sysctl);
    node.computed("info", "Information about a CCD unit", ccd_info_sysctl, takes_unit);
    node.computed("components", "Information about CCD components", ccd_components_sysctl, takes_unit);
}
