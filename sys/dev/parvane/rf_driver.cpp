// The `raid` device: its units, the switch entries, the disk layer's hooks, the I/O thread and the module.

#include "dev/parvane/rf_queue.h"

#include "arch/mips/intr.h"
#include "arch/mips/param.h"
#include "kern/alloc/kmem.h"
#include "kern/device/bufq.h"
#include "kern/device/devsw.h"
#include "kern/device/physio.h"
#include "kern/device/wedge.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sched/kthread.h"
#include "kern/security/kauth.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/format.h"
#include "lib/string.h"

// Requests reach an array in two stages: raidstrategy queues a buffer with the disk layer and
// kicks the I/O thread, and that thread has the disk layer call raid_diskstart, which passes the
// buffer to rf_DoAccess while openings last. raiddone completes the buffer, returns the opening
// and kicks the thread again. Unit records sit in one list under raid_lock, and each carries a
// sleeping lock of its own for open, close and detach. An open may create a blank record, which
// raidinit later turns into an attached disk. Teardown goes from a shutdown mark through the last
// close to raid_detach.
extern cfdriver raid_cd;
extern const bdevsw raid_bdevsw;
extern const cdevsw raid_cdevsw;

int raidautoconfig = 1;
bool raidautoconfigdone;

static mutex raid_lock;
static constinit list<raid_unit, &raid_unit::link> raids{};

[[noreturn]] void rf_print_panic_message(int line, const char* file)
{
    panic("parvane error at line %d file %s", line, file);
}

// Unit records

raid_unit* raidget(int unit, bool create)
{
    if (unit < 0)
        return nullptr;
    raid_unit* fresh = nullptr;
    for (;;) {
        {
            mutex_guard held(raid_lock);
            raid_unit* found = raids.find([=](raid_unit* r) { return r->unitNumber == unit; });
            // Another thread may have inserted the same number while the lock was out. Its record
            // then wins and the spare one is destroyed, so the list never holds two records for
            // one unit.
            if (found || !create || fresh) {
                if (!found && fresh) {
                    raids.push_front(fresh);
                    return fresh;
                }
                if (fresh) {
                    cv_destroy(&fresh->unitCv);
                    kmem_delete(fresh);
                }
                return found;
            }
        }
        fresh = kmem_new<raid_unit>();
        fresh->unitNumber = unit;
        cv_init(&fresh->unitCv, "raidunit");
        mutex_init(&fresh->unitLock, MUTEX_DEFAULT, IPL_NONE);
    }
}

// The record leaves the list before it is torn down, so no later raidget can return it. The caller
// must have released the unit lock, because the mutex and condition variable behind it are
// destroyed here.
void raidput(raid_unit* unit)
{
    {
        mutex_guard held(raid_lock);
        raids.remove(unit);
    }
    mutex_destroy(&unit->unitLock);
    cv_destroy(&unit->unitCv);
    kmem_delete(unit);
}

// False for a blank record that an open created, since the array in it must be valid as well.
bool raid_unit_valid(int unit)
{
    mutex_guard held(raid_lock);
    return raids.find([=](raid_unit* r) { return r->unitNumber == unit && r->array.isValid; });
}

bool raid_any_units()
{
    mutex_guard held(raid_lock);
    return !raids.empty();
}

// A sleeping lock made of a flag, so it can be held across long operations while unitLock is held
// only for moments. An interrupted wait returns the error without the lock, and the caller must
// then not call raidunlock.
int raidlock(raid_unit* unit)
{
    mutex_guard held(unit->unitLock);
    while (unit->unitFlags & UNIT_LOCKED) {
        unit->unitFlags |= UNIT_WANTED;
        TRY(cv_wait_sig(&unit->unitCv, &unit->unitLock));
    }
    unit->unitFlags |= UNIT_LOCKED;
    return 0;
}

// With waiters present both flags are cleared and all are woken. Each tests UNIT_LOCKED again: the
// first to run takes the lock, and the others set UNIT_WANTED once more before sleeping, so the
// next unlock wakes them too.
void raidunlock(raid_unit* unit)
{
    mutex_guard held(unit->unitLock);
    if (unit->unitFlags & UNIT_WANTED) {
        unit->unitFlags &= ~(UNIT_WANTED | UNIT_LOCKED);
        cv_broadcast(&unit->unitCv);
    } else {
        unit->unitFlags &= ~UNIT_LOCKED;
    }
}

// Holds the unit lock for a scope; check error() first.
class raid_unit_lock : noncopyable {
public:
    // The wait in raidlock can fail, so the object may exist without holding anything; the
    // destructor unlocks only when error_ is zero.
    explicit raid_unit_lock(raid_unit* unit) : unit_(unit), error_(raidlock(unit)) {}
    ~raid_unit_lock()
    {
        if (!error_)
            raidunlock(unit_);
    }
    int error() const { return error_; }

private:
    raid_unit* unit_;
    int error_;
};

static raid_unit* unit_of_device(device_t dev)
{
    raid_softc* softc = device_private<raid_softc>(dev);
    return softc ? softc->unit : nullptr;
}

// Accepts null, so callers can pass the result of raidget straight in. UNIT_INITED is set near the
// end of raidinit and cleared in raid_detach.
static bool configured(const raid_unit* unit) { return unit && (unit->unitFlags & UNIT_INITED); }

// Whether a partition other than the caller's one is open, or the caller's is open both ways.
static bool others_open(const raid_unit* unit, dev_t dev)
{
    const disk& dk = unit->dk.disk;
    const uint32_t mine = 1u << disk_part(dev);
    return (dk.open_mask & ~mine) || ((dk.block_open_mask & mine) && (dk.char_open_mask & mine));
}

static bool busy_with_work(const rf_array* array)
{
    return array->reconInProgress || array->parityRewriteInProgress || array->copybackInProgress;
}

// Open and close

static int raidopen(dev_t dev, int flags, int mode, lwp* l)
{
    raid_unit* unit = raidget(disk_unit(dev), true);
    raid_unit_lock locked(unit);
    TRY(locked.error());
    // Once shutdown has been requested no new open gets in, so the count of open partitions can
    // only fall towards the last close.
    if (unit->unitFlags & UNIT_SHUTDOWN)
        return EBUSY;
    if (!configured(unit))
        return 0; // so that a configuration can be given
    const disk& dk = unit->dk.disk;
    const uint32_t mine = 1u << disk_part(dev);
    const bool first =
        !(dk.open_mask & ~mine) && !((dk.block_open_mask & mine) && (dk.char_open_mask & mine));
    // Done only when no partition is open yet, and ahead of dk_open, so the marking precedes any
    // I/O that this open makes possible.
    if (first && !dk.open_mask)
        rf_markalldirty(&unit->array);
    return dk_open(&unit->dk, dev, flags, mode, l);
}

static int raidclose(dev_t dev, int flags, int mode, lwp* l)
{
    raid_unit* unit = raidget(disk_unit(dev), false);
    if (!unit)
        return ENXIO;
    int error = 0;
    bool free_unconfigured = false;
    {
        // The lock is confined to this block because both ways of freeing the unit below need it
        // released: raidput destroys it, and raid_detach takes it again and would wait for its own
        // caller.
        raid_unit_lock locked(unit);
        TRY(locked.error());
        if (configured(unit))
            error = dk_close(&unit->dk, dev, flags, mode, l);
        else
            free_unconfigured = unit->unitFlags & UNIT_SHUTDOWN;
    }
    if (free_unconfigured) {
        raidput(unit);
        return 0;
    }
    // raid_lastclose sets this flag when the last close finds a shutdown mark, so the detach
    // happens within that same close.
    if (unit->unitFlags & UNIT_DETACH) {
        // Fetched first because a successful config_detach runs raid_detach, which frees the unit.
        // The entry itself was allocated in raidinit and is released only after the detach has
        // succeeded.
        cfdata* entry = unit->configEntry;
        error = config_detach(unit->dk.dev, 0);
        if (!error)
            kmem_delete(entry);
    }
    return error;
}

static int raid_lastclose(device_t dev)
{
    raid_unit* unit = unit_of_device(dev);
    // Labels are updated while the array is still configured; the detach that may follow shuts it
    // down.
    rf_update_component_labels(&unit->array, true);
    if (unit->unitFlags & UNIT_SHUTDOWN)
        unit->unitFlags |= UNIT_DETACH;
    return 0;
}

// Requests

void rf_kick_io_thread(rf_array* array)
{
    spin_guard held(array->ioDoneLock);
    array->ioKick = true;
    cv_signal(&array->ioDoneCv);
}

static void raidstrategy(buf* bp)
{
    raid_unit* unit = raidget(disk_unit(bp->b_dev), false);
    if (!configured(unit))
        return biofail(bp, ENXIO);
    // A true result ends the request here. Otherwise the buffer waits in the disk layer's queue
    // and needs the I/O thread to start it, so the caller never runs the array code itself.
    if (dk_strategy_defer(&unit->dk, bp))
        return;
    rf_kick_io_thread(&unit->array);
}

static int raid_transfer(dev_t dev, uio* transfer, int direction)
{
    raid_unit* unit = raidget(disk_unit(dev), false);
    if (!configured(unit))
        return ENXIO;
    return physio(raidstrategy, nullptr, dev, direction, minphys, transfer);
}

static int raidread(dev_t dev, uio* transfer, int) { return raid_transfer(dev, transfer, B_READ); }
static int raidwrite(dev_t dev, uio* transfer, int) { return raid_transfer(dev, transfer, B_WRITE); }

static int raidsize(dev_t dev)
{
    raid_unit* unit = raidget(disk_unit(dev), false);
    return configured(unit) ? dk_size(&unit->dk, dev) : -1;
}

static int raiddump(dev_t dev, daddr_t block, void* address, size_t size)
{
    raid_unit* unit = raidget(disk_unit(dev), false);
    if (!unit)
        return ENXIO;
    // A blank record answers ENODEV, while a unit with no record at all answers ENXIO.
    if (!configured(unit))
        return ENODEV;
    // The protected sectors are skipped here because raid_dumpblocks passes its block number to
    // the component unchanged.
    return dk_dump(&unit->dk, dev, block + rf_protectedSectors, address, size, DK_DUMP_NESTED);
}

// Only a mirror of two can take a dump: one copy is then the whole array.
static int raid_dumpblocks(device_t dev, void* address, daddr_t block, int count)
{
    raid_unit* unit = unit_of_device(dev);
    rf_array* array = &unit->array;
    if (array->layout.dataColumns != 1 || array->layout.parityColumns != 1)
        return EINVAL;
    raid_unit_lock locked(unit);
    TRY(locked.error());

    // The lowest optimal column is the first choice. A spare in use for column 0 overrides it, and
    // any other used spare serves only if nothing was found. With column 0 failed onto spare index
    // 2 and column 1 optimal, target is first 1 and then 2.
    int target = -1;
    for (int c = 0; c < array->columnCount && target < 0; c++)
        if (array->components[c].compStatus == COMP_OPTIMAL)
            target = c;
    for (int s = 0; s < array->spareCount; s++) {
        const int index = array->columnCount + s;
        if (array->components[index].compStatus != COMP_USED_SPARE)
            continue;
        const bool for_first = array->components[0].spareColumn == index;
        if (for_first) {
            target = index;
            break;
        }
        if (target < 0)
            target = index;
    }
    if (target < 0)
        return EINVAL;
    const dev_t target_dev = array->componentInfo[target].infoDev;
    const bdevsw* entry = bdevsw_lookup(target_dev);
    if (!entry)
        return ENXIO;
    // The dump goes straight to the component's own driver, bypassing the I/O thread and the graph
    // engine. The count is in array sectors, so 16 sectors of 512 bytes become 8192 bytes.
    return entry->dump(target_dev, block, address, size_t(count) * array->sectorSize);
}

int raid_diskstart(device_t dev, buf* bp)
{
    raid_unit* unit = unit_of_device(dev);
    rf_array* array = &unit->array;
    if (!array->isValid)
        return ENODEV;
    bp->b_resid = 0;
    {
        spin_guard held(array->arrayLock);
        // No opening is left, so the buffer is refused for now. raiddone frees an opening and
        // kicks the I/O thread, which then starts the queue again.
        if (array->openings == 0)
            return EAGAIN;
    }
    const uint64_t address = bp->b_rawblkno;
    const uint64_t count = uint64_t(bp->b_bcount) >> array->sectorShift;
    const uint64_t partial = (bp->b_bcount & array->sectorSizeMask) ? 1 : 0;
    // The comparisons with sum catch wraparound as well as overrun. In an array of 1000 sectors,
    // address 996 with count 8 gives 1004 and is refused; an address of 2^64-1 with count 8 wraps
    // to 7, which is below the address, and is refused too. A length that is not a whole number of
    // sectors fails through partial.
    const uint64_t sum = address + count + partial;
    if (sum > array->arraySectors || sum < address || sum < count || partial)
        return ENOSPC;
    // An empty transfer completes at once and uses no opening, so raiddone must not see it.
    if (count == 0) {
        dk_done(&unit->dk, bp);
        return 0;
    }
    {
        spin_guard held(array->arrayLock);
        array->openings--;
    }
    const char type = (bp->b_flags & B_READ) ? RF_IO_TYPE_READ : RF_IO_TYPE_WRITE;
    if (const int error = rf_DoAccess(array, type, address, count, bp->b_data, bp, 0)) {
        // The opening taken above goes back here when the access is refused; for an accepted one
        // raiddone returns it.
        spin_guard held(array->arrayLock);
        array->openings++;
        // The disk layer would keep a buffer refused for memory for ever: the array is going away.
        return error == ENOMEM ? ENXIO : error;
    }
    return 0;
}

// The opening is returned before the kick, so the thread that wakes finds it in rf_buf_queue_check
// and can start the next buffer.
void raiddone(rf_array* array, buf* bp)
{
    dk_done(&array->unitRecord->dk, bp);
    {
        spin_guard held(array->arrayLock);
        array->openings++;
    }
    rf_kick_io_thread(array);
}

static constexpr dkdriver rf_dkdriver = {
    .strategy = raidstrategy,
    .minphys = minphys,
    .open = raidopen,
    .close = raidclose,
    .diskstart = raid_diskstart,
    .dumpblocks = raid_dumpblocks,
    .lastclose = raid_lastclose,
};

// The I/O thread

static void raidstart(rf_array* array)
{
    raid_unit* unit = array->unitRecord;
    {
        spin_guard held(array->arrayLock);
        if (array->newFailureCount > 0) {
            // The spin lock is dropped for the label update and must be retaken before the guard's
            // scope ends, since the guard releases it. One pass takes off one failure: a count of
            // 2, or a failure added meanwhile, leaves work for a later pass.
            mutex_spin_exit(&array->arrayLock);
            rf_update_component_labels(array, false);
            mutex_spin_enter(&array->arrayLock);
            array->newFailureCount--;
        }
    }
    if (!configured(unit)) {
        printf("raid%d: raidstart not ready\n", unit->unitNumber);
        return;
    }
    // Runs the queue by calling back into raid_diskstart, which stops it with EAGAIN once the
    // openings are used up.
    dk_start(&unit->dk, nullptr);
}

// True when there is nothing to start.
static bool rf_buf_queue_check(rf_array* array)
{
    raid_unit* unit = array->unitRecord;
    if (!configured(unit) || !dk_strategy_pending(&unit->dk))
        return true;
    spin_guard held(array->arrayLock);
    return array->openings <= 0;
}

void rf_paritymap_checkwork(rf_paritymap* map);

// Each turn sleeps if idle, gives the parity map its chance, finishes completed disk requests and
// then starts new buffers. ioDoneLock is held at the top of the loop and dropped around every call
// that does real work.
static void rf_RaidIOThread(void* argument)
{
    auto* array = static_cast<rf_array*>(argument);
    mutex_spin_enter(&array->ioDoneLock);
    while (!array->ioThreadShutdown) {
        if (array->ioDoneQueue.empty()) {
            // Cleared before the queue is examined without the lock. A buffer queued after that
            // examination sets the flag again, so the test below skips the sleep and the loop
            // comes round to start it.
            array->ioKick = false;
            mutex_spin_exit(&array->ioDoneLock);
            const bool idle = rf_buf_queue_check(array);
            mutex_spin_enter(&array->ioDoneLock);
            if (idle && !array->ioKick && array->ioDoneQueue.empty() && !array->ioThreadShutdown)
                cv_wait(&array->ioDoneCv, &array->ioDoneLock);
        }
        if (array->parityMap) {
            mutex_spin_exit(&array->ioDoneLock);
            rf_paritymap_checkwork(array->parityMap);
            mutex_spin_enter(&array->ioDoneLock);
        }
        // Requests are popped one at a time because the lock is out during each completion and new
        // ones may be appended meanwhile; the loop ends when the queue is empty under the lock.
        while (rf_queue_request* request = array->ioDoneQueue.pop_front()) {
            mutex_spin_exit(&array->ioDoneLock);
            rf_DiskIOComplete(request);
            mutex_spin_enter(&array->ioDoneLock);
        }
        mutex_spin_exit(&array->ioDoneLock);
        raidstart(array);
        mutex_spin_enter(&array->ioDoneLock);
    }
    // Clearing the flag is the answer rf_stop_io_thread waits for, and it leaves the field ready
    // for another start.
    array->ioThreadShutdown = 0;
    cv_broadcast(&array->ioDoneCv);
    mutex_spin_exit(&array->ioDoneLock);
    kthread_exit(0);
}

int rf_start_io_thread(rf_array* array)
{
    return kthread_create(RF_PRIORITY, KTHREAD_MPSAFE, nullptr, rf_RaidIOThread, array, &array->ioThread,
                          "raidio%d", array->raidUnit);
}

// Sets the flag, wakes the thread and waits until the thread clears it. Calling this from the I/O
// thread would wait for itself. A second call returns at once because ioThread is null.
void rf_stop_io_thread(rf_array* array)
{
    spin_guard held(array->ioDoneLock);
    if (!array->ioThread)
        return;
    array->ioThreadShutdown = 1;
    cv_broadcast(&array->ioDoneCv);
    while (array->ioThreadShutdown)
        cv_wait(&array->ioDoneCv, &array->ioDoneLock);
    array->ioThread = nullptr;
}

// Attaching a configured unit

static int raid_match(device_t, cfdata*, void*) { return 1; }
// Empty because raidinit fills in the device's private data and sets up the disk after
// config_attach_pseudo returns.
static void raid_attach(device_t, device_t, void*) {}
static int raid_detach(device_t dev, int flags);

static constinit cfattach raid_ca = {.name = "raid",
                                     .private_size = sizeof(raid_softc),
                                     .flags = CFATTACH_DETACH_SHUTDOWN,
                                     .match = raid_match,
                                     .attach = raid_attach,
                                     .detach = raid_detach};

// Expects an array already configured, since size and geometry are taken from it. If the
// pseudo-device cannot be attached, the entry is freed and UNIT_INITED stays clear, so the unit
// goes on answering as unconfigured.
void raidinit(raid_unit* unit)
{
    rf_array* array = &unit->array;
    snprintf(unit->name, sizeof(unit->name), "raid%u", unit->unitNumber);

    auto* entry = kmem_new<cfdata>();
    *entry = {.name = raid_cd.name,
              .attachment = raid_ca.name,
              .unit = static_cast<uint32_t>(unit->unitNumber),
              .state = CFSTATE_STAR};
    const device_t dev = config_attach_pseudo(entry);
    if (!dev) {
        printf("raid%d: config_attach_pseudo failed\n", unit->unitNumber);
        kmem_delete(entry);
        return;
    }
    unit->configEntry = entry;
    device_private<raid_softc>(dev)->unit = unit;

    dk_state* dk = &unit->dk;
    dk_init(dk, dev, DISKTYPE_RAID);
    disk_init(&dk->disk, dk->name, &rf_dkdriver);
    unit->unitSize = array->arraySectors;
    dk->disk.geometry = {.total_sectors = array->arraySectors,
                         .sector_size = uint32_t(array->sectorSize),
                         .sectors_per_track = uint32_t(array->layout.dataSectorsPerStripe),
                         .tracks_per_cylinder = uint32_t(4 * array->columnCount),
                         .cylinders = 0};
    // With 128 data sectors per stripe and 5 columns there are 20 tracks and 2560 sectors per
    // cylinder, so 1000000 sectors give 390 cylinders, the remainder being dropped. A zero product
    // gives 0 cylinders instead of a division by zero.
    const uint64_t per_cylinder = uint64_t{dk->disk.geometry.sectors_per_track} * (4 * array->columnCount);
    dk->disk.geometry.cylinders = per_cylinder ? uint32_t(array->arraySectors / per_cylinder) : 0;
    dk_attach(dk);
    disk_attach(&dk->disk);
    disk_set_info(dev, &dk->disk, "raid");
    bufq_alloc(&dk->queue, "fcfs", BUFQ_KEY_RAWBLOCK);
    // Set only once the disk and its queue exist, because the strategy path trusts them when it
    // sees the flag. Wedge discovery comes after it, since raidstrategy fails buffers with ENXIO
    // until then.
    unit->unitFlags |= UNIT_INITED;
    dkwedge_discover(&dk->disk);
}

static int raid_detach(device_t dev, int)
{
    raid_unit* unit = unit_of_device(dev);
    if (!unit)
        return ENXIO;
    {
        raid_unit_lock locked(unit);
        TRY(locked.error());
        if (unit->dk.disk.open_mask || busy_with_work(&unit->array))
            return EBUSY;
        if (configured(unit)) {
            unit->unitFlags &= ~UNIT_SHUTDOWN;
            // The array stops before the disk layer is dismantled. If this fails, the function
            // returns with UNIT_INITED and the disk still in place, and the unit lock is released
            // by the guard.
            TRY(rf_Shutdown(&unit->array));
            unit->unitFlags &= ~UNIT_INITED;
            dk_drain(&unit->dk);
            bufq_free(unit->dk.queue);
            dkwedge_delall(&unit->dk.disk);
            disk_detach(&unit->dk.disk);
            disk_destroy(&unit->dk.disk);
            dk_detach(&unit->dk);
        }
    }
    // Outside the block above, so that the guard has unlocked the unit before its lock is
    // destroyed.
    raidput(unit);
    return 0;
}

// The shutdown request: the array goes when the last partition closes.
int raid_mark_shutdown(raid_unit* unit, dev_t dev)
{
    raid_unit_lock locked(unit);
    TRY(locked.error());
    if (others_open(unit, dev) || busy_with_work(&unit->array))
        return EBUSY;
    unit->unitFlags |= UNIT_SHUTDOWN;
    return 0;
}

int raidioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l);

extern const bdevsw raid_bdevsw = {
    .open = raidopen,
    .close = raidclose,
    .strategy = raidstrategy,
    .ioctl = raidioctl,
    .dump = raiddump,
    .psize = raidsize,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};

extern const cdevsw raid_cdevsw = {
    .open = raidopen,
    .close = raidclose,
    .read = raidread,
    .write = raidwrite,
    .ioctl = raidioctl,
    .flags = DEVSW_TYPE_DISK | DEVSW_MPSAFE,
};

void raidattach(int) {}

// The module

static int raid_modcmd_init()
{
    {
        mutex_guard held(raid_lock);
        int block_major = -1, char_major = -1;
        // EEXIST is accepted, so switch entries that are already registered do not stop the module
        // from loading.
        if (const int error = devsw_attach("raid", &raid_bdevsw, &block_major, &raid_cdevsw, &char_major);
            error && error != EEXIST) {
            printf("%s: devsw_attach failed %d\n", "raid_modcmd_init", error);
            return error;
        }
        if (const int error = config_cfattach_attach(raid_cd.name, &raid_ca)) {
            printf("%s: config_cfattach_attach failed %d\n", "raid_modcmd_init", error);
            // Undoes the switch registration, so a failed load leaves no entry pointing into the
            // module.
            devsw_detach(&raid_bdevsw, &raid_cdevsw);
            return error;
        }
        raidautoconfigdone = false;
    }
    if (rf_BootParvane(true))
        panic("Serious error activating RAID!!");
    aprint_verbose("Kernelized Parvane activated\n");
    if (config_finalize_register(nullptr, rf_autoconfig))
        printf("WARNING: unable to register Parvane finalizer\n");
    return 0;
}

static int raid_modcmd_fini()
{
    // Held from the emptiness test to the end, so raidget cannot insert a unit while the entries
    // are being removed. Even a blank record left by an open makes this return EBUSY.
    mutex_guard held(raid_lock);
    if (!raids.empty())
        return EBUSY;
    if (const int error = config_cfattach_detach(raid_cd.name, &raid_ca)) {
        printf("%s: cannot detach cfattach\n", "raid_modcmd_fini");
        return error;
    }
    devsw_detach(&raid_bdevsw, &raid_cdevsw);
    (void)rf_BootParvane(false);
    return 0;
}

static int raid_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        return raid_modcmd_init();
    case MODULE_CMD_FINI:
        return raid_modcmd_fini();
    default:
        return ENOTTY;
    }
}

MODULE_WITH_COMMAND(MODULE_CLASS_DRIVER, raid, "dk_subr,bufq_fcfs", raid_modcmd);
