// The snapshot device: its units, making and deleting snapshots, and the device switch entries.

#include "dev/pseudodisk/fss.h"

#include "dev/pseudodisk/labelled_disk.h"
#include "kern/device/bufq.h"
#include "kern/device/physio.h"
#include "kern/device/pmf.h"
#include "kern/device/pseudo_unit.h"
#include "kern/fd/file.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kern/time/time.h"
#include "kern/vfs/fstrans.h"
#include "kern/vfs/syscalls.h"
#include "kern/vfs/vnode_file.h"
#include "lib/bits.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"
#include "uvm/uvm.h"

MODULE_LIBRARY(MODULE_CLASS_DRIVER, fss, "bufq_fcfs");

// One bit a cluster makes the bitmap about 2 MiB at this bound.
static constexpr uint64_t MAX_CLUSTERS = 1 << 24; // bounds the bitmap of copied ones
static constexpr unsigned WORD_BITS = 32;

static mutex fss_device_lock; // keeps opens apart from the attaching and detaching of units
static condvar fss_device_cv{};
// Guarded by fss_device_lock. A flag, not the lock itself, marks the turn, since the lock is
// dropped while the snapshot is made.
static bool fss_creating; // one snapshot is made at a time

static int fss_match(device_t, cfdata*, void*) { return 1; }

static void fss_attach(device_t, device_t self, void*)
{
    auto* unit = device_private<fss_unit>(self);
    unit->dev = self;
    cv_init(&unit->work_cv, "fssbs");
    cv_init(&unit->cache_cv, "cowwait");
    bufq_alloc(&unit->queue, "fcfs", 0);
    // The disk is only initialised here; start_thread attaches it once a snapshot has its thread,
    // and fss_softc_free detaches it again.
    disk_init(&unit->disk, device_xname(self), nullptr);
}

static int fss_detach(device_t self, int)
{
    auto* unit = device_private<fss_unit>(self);
    // A state other than idle means that a snapshot exists or is being made or deleted, so the
    // unit must stay even if nobody has it open.
    if (unit->state != FSS_ST_IDLE || (unit->flags & (FSS_F_CHAR_OPEN | FSS_F_BLOCK_OPEN)))
        return EBUSY;
    pmf_device_deregister(self);
    bufq_free(unit->queue);
    disk_destroy(&unit->disk);
    return 0;
}

static constinit cfattach fss_ca = {.name = "fss",
                                    .private_size = sizeof(fss_unit),
                                    .match = fss_match,
                                    .attach = fss_attach,
                                    .detach = fss_detach};

static void fss_unmount_hook(mount* mp)
{
    // Lock order: fss_device_lock, then the lock of a unit. The first keeps the slots from
    // changing during the walk.
    mutex_guard units(fss_device_lock);
    for (int number = 0; number < fss_cd.slot_count; number++) {
        if (auto* unit = device_lookup_private<fss_unit>(&fss_cd, number)) {
            mutex_guard held(unit->lock);
            // The mount is set from find_file_system until fss_softc_free, so a snapshot still
            // being made is caught too.
            if (unit->mount == mp)
                fss_error(unit, "forced by unmount");
        }
    }
}

static constinit vfs_hooks fss_vfs_hooks = {.unmount = fss_unmount_hook};

void fssattach(int)
{
    cv_init(&fss_device_cv, "snapwait");
    if (config_cfattach_attach(fss_cd.name, &fss_ca) != 0)
        aprint_error("%s: unable to register\n", fss_cd.name);
    vfs_hooks_attach(&fss_vfs_hooks);
}

static int start_thread(fss_unit* unit)
{
    // Set before the thread exists, so that it finds the flag from its first look. Clearing it and
    // signalling work_cv is how fss_softc_free asks the thread to end.
    unit->flags |= FSS_F_THREAD;
    TRY(kthread_create(PRI_BLOCK_IO, KTHREAD_MPSAFE | KTHREAD_MUSTJOIN, nullptr, fss_bs_thread, unit,
                       &unit->thread, "%s", device_xname(unit->dev)));
    // Nothing can fail between the thread's creation and this, so fss_softc_free may take a thread
    // as proof that the disk is attached.
    disk_attach(&unit->disk);
    return 0;
}

// Undoes as much of a snapshot as has been made, and leaves the unit idle.
static void fss_softc_free(fss_unit* unit, lwp* l)
{
    {
        mutex_guard held(unit->lock);
        fss_unhook(unit);
        unit->flags &= ~FSS_F_THREAD;
        cv_broadcast(&unit->work_cv);
    }
    // Joined without the unit's lock, which the thread may need on its way out, and before the
    // copies and the store it works with are given up.
    if (unit->thread) {
        kthread_join(std::exchange(unit->thread, nullptr));
        disk_detach(&unit->disk);
    }
    kmem_delete(std::exchange(unit->copies, nullptr));

    // An internal store is held by the bare reference of a lookup; an external one came from
    // vn_open and must be closed with the same modes.
    if (vnode* store = std::exchange(unit->store, nullptr); store && (unit->flags & FSS_F_INTERNAL))
        vrele(store);
    else if (store)
        vn_close(store, FREAD | FWRITE, l->cred);

    mutex_guard held(unit->lock);
    if (unit->mount)
        vfs_rele(std::exchange(unit->mount, nullptr));
    // The open bits belong to descriptors that outlive the snapshot; the other flags go with it.
    // Idle comes last, since until then change_state turns a new creation away with EBUSY.
    unit->flags &= FSS_F_CHAR_OPEN | FSS_F_BLOCK_OPEN;
    unit->state = FSS_ST_IDLE;
}

// Flags and state change under one hold of the lock, so no holder of it sees an active external
// snapshot without FSS_F_HOOKED.
static void activate(fss_unit* unit, unsigned flags)
{
    mutex_guard held(unit->lock);
    unit->flags |= flags;
    unit->state = FSS_ST_ACTIVE;
}

static int find_file_system(fss_unit* unit, user_ptr<const char> path)
{
    vnode_ref vp;
    TRY(namei_simple_user(path, NSM_FOLLOW_NOEMULROOT, vp.out()));
    // Only the root of a mounted file system is accepted, not just some path within it.
    if (!(vp->vflag & VF_ROOT))
        return EINVAL;

    // This reference is the unit's own and outlasts the vnode's; fss_softc_free gives it back.
    vfs_ref(vp->mount);
    mutex_guard held(unit->lock);
    unit->mount = vp->mount;
    // A name that fills the array has no terminating nul, hence the bounded print in
    // create_external.
    strncpy(unit->mount_name, unit->mount->stat.f_mntonname, sizeof(unit->mount_name));
    return 0;
}

// Gives the store's block size as a power of two, the least cluster size an external snapshot may
// use: an f_iosize of 16384 gives 14.
static int store_block_shift(const vnode* store, int* shift)
{
    const uint32_t size = store->type == VCHR ? DEV_BSIZE : store->mount->stat.f_iosize;
    if (size < DEV_BSIZE || !powerof2(size))
        return EINVAL;
    *shift = ilog2(size);
    return 0;
}

// Only the name goes; the vnode held in the unit keeps the file itself alive until the snapshot is
// deleted.
static int unlink_store(const fss_create_request& request)
{
    return request.flags & FSS_U_UNLINK_STORE ? do_sys_unlink(user_ptr(request.backing_store)) : 0;
}

// The thread comes first: its stack needs two adjacent pages, and once the snapshot is taken the page
// daemon may write none of the pages whose blocks it has yet to save, which under memory pressure may be
// most of memory.
static int create_internal(fss_unit* unit, const fss_create_request& request)
{
    int shift;
    // Here the shift itself is not used; the call only refuses a store of unsuitable block size.
    TRY(store_block_shift(unit->store, &shift));
    TRY(unlink_store(request));
    TRY(start_thread(unit));

    timespec taken;
    TRY(vn_lock(unit->store, VL_EXCLUSIVE));
    const int error = VFS_SNAPSHOT(unit->mount, unit->store, &taken);
    // Unlocked before the error is looked at, so that failure does not leave the store locked.
    VOP_UNLOCK(unit->store);
    TRY(error);

    unit->time = {.tv_sec = taken.tv_sec, .tv_usec = taken.tv_nsec / int32_t(NSEC_PER_USEC)};
    activate(unit, 0);
    return 0;
}

static int measure_file_system(mount* mp, fss_copies* copies)
{
    vnode_ref device;
    TRY(spec_node_lookup_by_mount(mp, device.out()));
    uint64_t sectors;
    unsigned sector_size;
    TRY(getdisksize(device, &sectors, &sector_size));
    copies->dev = vnode_rdev(device);
    copies->bytes = sectors * sector_size;
    // An empty device is refused because choose_cluster_size subtracts one from the size, which
    // would wrap.
    return copies->bytes != 0 ? 0 : EINVAL;
}

static int open_store(fss_unit* unit, const fss_create_request& request)
{
    pathbuf_ref pb;
    TRY(pathbuf_copyin(user_ptr(request.backing_store), pb.out()));
    // The store goes straight into the unit, so whichever later step fails, fss_softc_free closes
    // it.
    TRY(vn_open(nullptr, pb, 0, FREAD | FWRITE, 0, &unit->store, nullptr, nullptr));
    VOP_UNLOCK(unit->store);

    // The path may have come to name a file on the file system itself, whose writes would wait for each
    // other.
    const vnode* store = unit->store;
    if (store->type != VCHR && (store->type != VREG || store->mount == unit->mount))
        return EINVAL;
    return unlink_store(request);
}

// Doubles as the layout of the store. For 4 TiB and a requested 65536 there would be 2^26
// clusters, too many; the size becomes 2^18 + 1, rounds up to 2^19, and 2^23 clusters result.
static int choose_cluster_size(fss_copies* copies, int requested, int least_shift)
{
    // Zero or a negative request selects the default, which also keeps the division below from
    // meeting a zero.
    uint64_t size = requested > 0 ? requested : MAXPHYS;
    if (copies->bytes / size > MAX_CLUSTERS)
        size = copies->bytes / MAX_CLUSTERS + 1;

    copies->cluster_shift = max(least_shift, fls64(size - 1));
    if (copies->cluster_shift >= int(WORD_BITS))
        return EINVAL;
    // Rounds up, so a partial cluster at the end counts: 100000 bytes at shift 16 make two.
    copies->cluster_count = ((copies->bytes - 1) >> copies->cluster_shift) + 1;
    // The map has a 32-bit entry for each cluster. With 2^23 clusters of 2^19 bytes it takes 32
    // MiB, 64 clusters, and the added one covers any remainder.
    copies->map_clusters = (copies->cluster_count * sizeof(uint32_t) >> copies->cluster_shift) + 1;
    // The map's clusters come first in the store, so copies start behind them.
    copies->next_free = copies->map_clusters;
    return 0;
}

static int fss_softc_alloc(fss_copies* copies)
{
    constexpr size_t small_cluster = 8192, share_of_memory = 4;

    const size_t size = copies->cluster_size();
    const size_t slots = size <= small_cluster ? 32 : size <= MAXPHYS ? 8 : 4;
    // The extra cluster is the map's buffer: four slots of 512 KiB need 2.5 MiB. The product is
    // widened first, as it could overflow a 32-bit size_t.
    if (atop(uint64_t{size} * (slots + 1)) > uvmexp.npages / share_of_memory)
        return ENOMEM;

    copies->copied = kmem_array<uint32_t>(howmany(copies->cluster_count, WORD_BITS));
    copies->map_written = kmem_array<uint32_t>(howmany(copies->map_clusters, WORD_BITS));
    copies->cache = kmem_array<fss_cache_slot>(slots);
    copies->memory = kmem_buffer(size * (slots + 1));

    char* next = copies->memory.data();
    // One allocation is carved up in order, a cluster for each slot; what is left after the loop
    // is a single cluster for the map, however many the whole map takes.
    for (fss_cache_slot& slot : copies->cache) {
        cv_init(&slot.filled, "cowwait1");
        slot.data = std::exchange(next, next + size);
    }
    copies->map = reinterpret_cast<uint32_t*>(next);
    return 0;
}

// No write may fall between the moment of the snapshot and the start of the copying.
static int freeze(fss_unit* unit, lwp* l)
{
    mount* mp = unit->mount;
    TRY(vfs_suspend(mp, false));
    // Runs on each way out from here, so a failed sync or hook does not leave the file system
    // suspended.
    scope_exit resume([=] { vfs_resume(mp); });

    microtime(&unit->time);
    // Releases still pending may change the file system, so they are finished before the sync
    // writes everything out.
    vrele_flush(mp);
    TRY(VFS_SYNC(mp, MNT_WAIT, l->cred));
    // The hook goes in while writes are still suspended, so the first one after the resume already
    // meets it. Should this fail, FSS_F_HOOKED stays clear.
    TRY(fscow_establish(mp, fss_copy_on_write, unit));
    activate(unit, FSS_F_HOOKED);
    return 0;
}

static int create_external(fss_unit* unit, const fss_create_request& request, lwp* l)
{
    // Hung on the unit at once, so that a failure in any step below leaves it to fss_softc_free.
    // Freezing comes last: writers wait only once memory, store and thread are ready.
    fss_copies* copies = unit->copies = kmem_new<fss_copies>();
    int least_shift;
    TRY(measure_file_system(unit->mount, copies));
    TRY(open_store(unit, request));
    TRY(store_block_shift(unit->store, &least_shift));
    TRY(choose_cluster_size(copies, request.cluster_size, least_shift));
    TRY(fss_softc_alloc(copies));
    TRY(start_thread(unit));
    TRY(freeze(unit, l));

    aprint_debug_dev(unit->dev, "%.*s snapshot active\n", int(sizeof(unit->mount_name)), unit->mount_name);
    aprint_debug_dev(unit->dev, "%u clusters of %u, %u cache slots, %u indir clusters\n",
                     copies->cluster_count, copies->cluster_size(), copies->cache.size(),
                     copies->map_clusters);
    return 0;
}

static int fss_create_snapshot(fss_unit* unit, const fss_create_request& request, lwp* l)
{
    TRY(find_file_system(unit, user_ptr(request.mount_point)));

    vnode_ref store;
    TRY(namei_simple_user(user_ptr(request.backing_store), NSM_FOLLOW_NOEMULROOT, store.out()));
    // A regular file on the file system being snapshotted selects the internal kind, made by the
    // file system itself. Anything else is external, with the copying done here.
    if (store->type != VREG || store->mount != unit->mount) {
        // The external path opens the store anew by name, so this reference is not needed.
        store.reset();
        return create_external(unit, request, l);
    }
    unit->flags |= FSS_F_INTERNAL;
    unit->store = store.release();
    return create_internal(unit, request);
}

static int create_in_turn(fss_unit* unit, const fss_create_request& request, lwp* l)
{
    mutex_guard held(fss_device_lock);
    // A signal ends the wait with an error before the turn is taken, so the flag of whoever holds
    // it is left alone.
    while (fss_creating)
        TRY(cv_wait_sig(&fss_device_cv, &fss_device_lock));
    fss_creating = true;
    scope_exit next([] {
        fss_creating = false;
        cv_broadcast(&fss_device_cv);
    });

    // Opens and closes can go on during the work. Being declared last, this ends first: the lock
    // is taken again before the turn is passed on, and released after.
    mutex_released unlocked(fss_device_lock);
    return fss_create_snapshot(unit, request, l);
}

// The gate for creating and deleting. The check and the change are one step, so of two
// simultaneous deletions one proceeds and the other gets EBUSY; the winner then works without
// holding the lock.
static int change_state(fss_unit* unit, fss_state from, fss_state to, int open_flags)
{
    if (!(open_flags & FWRITE))
        return EPERM;
    mutex_guard held(unit->lock);
    if (unit->state != from)
        return EBUSY;
    unit->state = to;
    return 0;
}

static int create(fss_unit* unit, const fss_create_request& request, int open_flags, lwp* l)
{
    TRY(change_state(unit, FSS_ST_IDLE, FSS_ST_CREATING, open_flags));
    // Status can be asked for while the snapshot is being made, and must not show the name or time
    // of the last one.
    zero(unit->mount_name);
    unit->time = {};

    const int error = create_in_turn(unit, request, l);
    // Failure at any stage ends in the same cleanup as deletion, which also returns the unit to
    // idle.
    if (error)
        fss_softc_free(unit, l);
    else
        unit->user_flags = request.flags;
    return error;
}

static int fss_delete_snapshot(fss_unit* unit, int open_flags, lwp* l)
{
    TRY(change_state(unit, FSS_ST_ACTIVE, FSS_ST_DELETING, open_flags));
    fss_softc_free(unit, l);
    return 0;
}

template <typename Status>
static int report_status(fss_unit* unit, void* data)
{
    mutex_guard held(unit->lock);
    if (unit->state == FSS_ST_IDLE)
        return ENXIO;

    Status& status = *static_cast<Status*>(data);
    // An internal snapshot has no copies, so its cluster figures stay zero.
    zero(status);
    memcpy(status.mount_point, unit->mount_name, sizeof(status.mount_point));
    if constexpr (std::is_same_v<Status, fss_status>) {
        status.time = {.tv_sec = unit->time.tv_sec, .tv_usec = unit->time.tv_usec};
    } else {
        status.seconds = unit->time.tv_sec;
        status.microseconds = unit->time.tv_usec;
    }
    if (const fss_copies* copies = unit->copies) {
        status.cluster_size = copies->cluster_size();
        status.clusters = copies->cluster_count;
        // Includes the clusters of the map, as next_free starts behind them.
        status.store_clusters = copies->next_free;
    }
    return 0;
}

static int fss_ioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    fss_unit* unit = fss_unit_of(dev);
    if (!unit)
        return ENXIO;

    switch (cmd) {
    case FSSIOC_CREATE:
        return create(unit, *static_cast<fss_create_request*>(data), flags, l);
    case FSSIOC_CREATE_50: {
        const auto* old = static_cast<fss_create_request_50*>(data);
        // The old request carries no flags; zero means that the store keeps its name and the
        // snapshot survives the last close.
        return create(unit, {old->mount_point, old->backing_store, old->cluster_size, 0}, flags, l);
    }
    case FSSIOC_DELETE:
        return fss_delete_snapshot(unit, flags, l);
    case FSSIOC_STATUS:
        return report_status<fss_status>(unit, data);
    case FSSIOC_STATUS_50:
        return report_status<fss_status_50>(unit, data);
    case FSSIOC_SETFLAGS:
        // Replaces the whole word, and a later successful creation replaces it in turn with the
        // flags of its request.
        unit->user_flags = *static_cast<uint32_t*>(data);
        return 0;
    case FSSIOC_GETFLAGS:
        *static_cast<uint32_t*>(data) = unit->user_flags;
        return 0;
    default:
        return EINVAL;
    }
}

// Each kind of open has one bit, not a count; opening twice by the same kind sets the same bit.
static unsigned open_flag_of(int mode) { return mode == S_IFCHR ? FSS_F_CHAR_OPEN : FSS_F_BLOCK_OPEN; }

static int fss_open(dev_t dev, int, int mode, lwp*)
{
    mutex_guard units(fss_device_lock);
    fss_unit* unit = fss_unit_of(dev);
    // The first open of a minor number creates its unit. The lock is held from lookup to flag, so
    // a closing process cannot detach the unit in between.
    if (!unit && !(unit = device_private<fss_unit>(pseudo_unit_attach(&fss_cd, minor(dev)))))
        return ENOMEM;

    mutex_guard held(unit->lock);
    unit->flags |= open_flag_of(mode);
    return 0;
}

static int fss_close(dev_t dev, int, int mode, lwp* l)
{
    fss_unit* unit = fss_unit_of(dev);
    if (!unit)
        return ENXIO;
    // Asks whether the other kind of open is absent, ignoring the one being closed; so the answer
    // is the same before and after its bit is cleared.
    const auto is_last = [=] {
        return !(unit->flags & (FSS_F_CHAR_OPEN | FSS_F_BLOCK_OPEN) & ~open_flag_of(mode));
    };

    // Our own open keeps the unit attached meanwhile.
    int error = 0;
    if (is_last() && unit->state == FSS_ST_ACTIVE && (unit->user_flags & FSS_U_CLEAR_ON_CLOSE)) {
        unit->user_flags &= ~FSS_U_CLEAR_ON_CLOSE;
        // FWRITE is passed because the flag, not the mode of this open, authorises the deletion.
        // It is done before fss_device_lock is taken, as joining the thread and closing the store
        // can take long.
        error = fss_delete_snapshot(unit, FWRITE, l);
    }

    mutex_guard units(fss_device_lock);
    {
        mutex_guard held(unit->lock);
        unit->flags &= ~open_flag_of(mode);
    }
    // The open bit had to go first, or fss_detach would refuse. A unit whose snapshot is still
    // active stays attached and can be opened again.
    return is_last() && unit->state == FSS_ST_IDLE ? config_detach(unit->dev, CFDETACH_QUIET) : error;
}

static int fss_read(dev_t dev, uio* transfer, int)
{
    return physio(fss_strategy, nullptr, dev, B_READ, minphys, transfer);
}
static int fss_write(dev_t dev, uio* transfer, int)
{
    return physio(fss_strategy, nullptr, dev, B_WRITE, minphys, transfer);
}
// A snapshot takes no crash dump, and fss_size reports no size.
static int fss_dump(dev_t, daddr_t, void*, size_t) { return EROFS; }
static int fss_size(dev_t) { return -1; }

// DEVSW_MPSAFE means that these entries run without the kernel lock, so the unit's lock and
// fss_device_lock must do the excluding.
extern const bdevsw fss_bdevsw = {
    .open = fss_open,
    .close = fss_close,
    .strategy = fss_strategy,
    .ioctl = fss_ioctl,
    .dump = fss_dump,
    .psize = fss_size,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};

extern const cdevsw fss_cdevsw = {
    .open = fss_open,
    .close = fss_close,
    .read = fss_read,
    .write = fss_write,
    .ioctl = fss_ioctl,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};
