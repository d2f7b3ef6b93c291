// The control requests of the `raid` device.

#include "dev/parvane/rf_compat.h"
#include "dev/parvane/rf_raid.h"

#include "abi/disk.h"
#include "arch/mips/copy.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/sched/kthread.h"
#include "kern/security/kauth.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/string.h"

// Answers the control requests of a unit. raidioctl finds the unit and takes rescanning and
// configuring first; it sends the known requests of group 'r' to configured_request, offers the
// rest of that group to the compat hooks, and leaves what remains to the cache requests and
// dk_ioctl. Configuring runs through configure_from into rf_construct, which holds the unit's
// `configuring` flag while it builds the array. Reconstruction, copyback and parity rewriting
// outlast the request that starts them: a kernel thread does the work, while flags and counters in
// the array tell later requests whether it runs and how far it has got.
int raid_mark_shutdown(raid_unit* unit, dev_t dev);
int rf_paritymap_get_disable(rf_array* array);
void rf_paritymap_set_disable(rf_array* array, int disable);
int rf_paritymap_set_params(rf_paritymap* map, const rf_paritymap_params* params, int todisk);
void rf_paritymap_status(rf_paritymap* map, rf_paritymap_stat* status);

// Reads through layoutEntry, so the array must have a layout by the time this is asked. A layout
// that tolerates no fault has nothing to rebuild, copy back or rewrite, and the callers use this
// to refuse such work or to report it as finished.
static bool tolerates_faults(const rf_array* array) { return array->layout.layoutEntry->faultsTolerated > 0; }

// Configuring

// Claims the unit for one configure request: a second one must not clear the array that the first builds
// while it sleeps on its components or on the caller's memory.
static bool claim_for_configuring(raid_unit* unit)
{
    // The test and the setting of `configuring` share one hold of unitLock; with a gap between
    // them two requests could both find the unit free.
    mutex_guard held(unit->unitLock);
    if (unit->array.isValid || unit->configuring)
        return false;
    unit->configuring = true;
    return true;
}

// Takes a config already in kernel memory, though cfgLayoutData inside it is still a user address.
// Returns 0 or an errno; a failure past the claim leaves the array zeroed and UNIT_SHUTDOWN set.
int rf_construct(raid_unit* unit, rf_config* config)
{
    rf_array* array = &unit->array;
    if (!claim_for_configuring(unit)) {
        printf("raid%d: Device already configured!\n", unit->unitNumber);
        return EINVAL;
    }
    // Set up after the claim has succeeded, so a refused request does not drop the claim of the
    // one that is still building. Scope exits run in reverse order, so the layout copy is freed
    // before the claim is released.
    scope_exit claimed([=] {
        mutex_guard held(unit->unitLock);
        unit->configuring = false;
    });
    unit->unitFlags &= ~UNIT_SHUTDOWN;
    int error = 0;
    void* layout_copy = nullptr;
    // Kept apart from the config so that kmem_free gets the same size as kmem_alloc, whatever
    // happens to the config in between.
    const int32_t layout_size = config->cfgLayoutSize;
    scope_exit free_layout([&] {
        if (layout_copy)
            kmem_free(layout_copy, size_t(layout_size));
    });
    // The range is checked before the cast to size_t, where a negative size such as -1 would turn
    // into a huge one. A size of 0 is valid and allocates nothing.
    if (layout_size < 0 || layout_size > RF_MAX_LAYOUT_SIZE) {
        error = EINVAL;
    } else if (layout_size > 0) {
        layout_copy = kmem_alloc(size_t(layout_size), KM_SLEEP);
        error =
            copyin(user_ptr<const void>(vaddr_t(config->cfgLayoutData)), layout_copy, size_t(layout_size));
    }
    // The strings come from the caller and may lack a terminator. Ending each at its last byte
    // keeps later string functions inside the arrays; a longer name is cut to RF_PATH_LEN - 1
    // characters.
    for (int c = 0; c < RF_MAXCOL; c++)
        config->cfgNames[0][c][RF_PATH_LEN - 1] = '\0';
    for (auto& name : config->cfgSpareNames)
        name[RF_PATH_LEN - 1] = '\0';
    for (auto& text : config->cfgDebugVars)
        text[RF_MAXDBGVLEN - 1] = '\0';
    // An earlier error is kept rather than replaced. The upper bounds are exclusive: a count equal
    // to RF_MAXCOL or RF_MAXSPARE is refused too.
    if (!error && (config->cfgColumns < 0 || config->cfgColumns >= RF_MAXCOL || config->cfgSpares < 0 ||
                   config->cfgSpares >= RF_MAXSPARE))
        error = EINVAL;
    if (!error) {
        zero(*array);
        // These two have to follow the zeroing, which would wipe them. The label code later
        // reaches the unit's flags through unitRecord, and raidUnit is written into the labels.
        array->unitRecord = unit;
        array->raidUnit = unit->unitNumber;
        error = rf_Configure(array, config, nullptr);
    }
    if (error) {
        // Wipes whatever rf_Configure had filled in before it failed, isValid included, so that
        // the unit can be claimed again by a later request.
        zero(*array);
        unit->unitFlags |= UNIT_SHUTDOWN;
        return error;
    }
    array->openings = RF_MAX_OPENINGS;
    raidinit(unit);
    rf_kick_io_thread(array);
    // From here on the labels on disk say the array is not clean. If the machine stops before a
    // final label update, the next reader of the labels can tell.
    rf_markalldirty(array);
    return 0;
}

// `address` is where the caller's rf_config lies in user space; the request's own data carries
// just that pointer. The kernel copy is freed on every path once rf_construct returns, so nothing
// may keep a pointer into it.
static int configure_from(raid_unit* unit, rf_user_address address)
{
    auto* config = kmem_new<rf_config>();
    scope_exit release([=] { kmem_delete(config); });
    if (const int error = copyin(user_ptr<const void>(vaddr_t(address)), config, sizeof(*config))) {
        unit->unitFlags |= UNIT_SHUTDOWN;
        return error;
    }
    return rf_construct(unit, config);
}

// Information

static void report_component(const rf_component& from, rf_component* to)
{
    *to = from;
    // Only the copy is changed: a spare still being rebuilt is reported as a used one, while the
    // array keeps the finer state.
    if (to->compStatus == COMP_REBUILDING_SPARE)
        to->compStatus = COMP_USED_SPARE;
}

int rf_get_info(rf_array* array, rf_device_config* info)
{
    if (!array->isValid)
        return ENODEV;
    // Guards the fixed arrays dcDevs and dcSpareDevs, which the loops below index by these counts.
    if (array->columnCount >= RF_MAX_DISKS || array->spareCount >= RF_MAX_DISKS)
        return ENOMEM;
    // The whole structure is later copied out to the caller, so entries past the two counts must
    // hold zeros and not old kernel memory.
    zero(*info);
    info->dcColumns = array->columnCount;
    info->dcQueueDepth = array->queueDepth;
    info->dcDevices = array->columnCount;
    for (int c = 0; c < array->columnCount; c++)
        report_component(array->components[c], &info->dcDevs[c]);
    info->dcSpares = array->spareCount;
    // Spares sit behind the columns in `components`: with 4 columns and 2 spares, the spares are
    // entries 4 and 5 there but 0 and 1 in dcSpareDevs.
    for (int s = 0; s < array->spareCount; s++)
        report_component(array->components[array->columnCount + s], &info->dcSpareDevs[s]);
    return 0;
}

// Fills a kernel copy first and copies it out in one go, so an error from rf_get_info leaves the
// caller's memory untouched.
static int get_info(rf_array* array, rf_user_address address)
{
    auto* info = kmem_new<rf_device_config>();
    scope_exit release([=] { kmem_delete(info); });
    TRY(rf_get_info(array, info));
    return copyout(info, user_ptr<void>(vaddr_t(address)), sizeof(*info));
}

int rf_get_label(rf_array* array, rf_label* label)
{
    // `label` is both input and output: the wanted column has to be read before the cached label
    // overwrites it. Numbers from columnCount upward select spares.
    const int column = label->labelColumn;
    if (column < 0 || column >= array->columnCount + array->spareCount)
        return EINVAL;
    *label = *raidget_component_label(array, column);
    // The cached label is already in host order and its version merely records the order on disk.
    // The caller gets the plain version, since the fields it sees are not swapped.
    if (label->labelVersion == RF_LABEL_VERSION_SWAPPED)
        label->labelVersion = RF_LABEL_VERSION;
    return 0;
}

static void init_labels(rf_array* array, const rf_label* given)
{
    // Has to come before the loop, as raid_init_component_label takes the serial number from the
    // array.
    array->serialNumber = given->labelSerial;
    for (int c = 0; c < array->columnCount; c++) {
        if (rf_dead_status(array->components[c].compStatus))
            continue;
        rf_label* label = raidget_component_label(array, c);
        // The byte order on disk is known only from the cached version, which the zeroing erases.
        // It is saved and put back so that raid_init_component_label keeps it and the flush writes
        // the label in the order the component had.
        const bool swapped = label->labelVersion == RF_LABEL_VERSION_SWAPPED;
        zero(*label);
        if (swapped)
            label->labelVersion = RF_LABEL_VERSION_SWAPPED;
        raid_init_component_label(array, label);
        label->labelSerial = array->serialNumber;
        label->labelRow = 0;
        label->labelColumn = c;
        // raid_init_component_label fills in the block count but not the partition size, which
        // differs from component to component.
        rf_label_set_sizes(label, array->sectorsPerComponent, array->components[c].partitionSize);
        (void)raidflush_component_label(array, c);
    }
}

// Sets a label value on every component in use.
template <typename Apply>
static void set_label_value(rf_array* array, Apply apply)
{
    for (int i = 0; i < array->columnCount + array->spareCount; i++) {
        const int status = array->components[i].compStatus;
        // Being in use means something different on each side of columnCount: a column must be
        // optimal, a spare must be standing in for a column. Failed columns and idle spares keep
        // their old label.
        if (i < array->columnCount ? status != COMP_OPTIMAL : status != COMP_USED_SPARE)
            continue;
        apply(raidget_component_label(array, i));
        (void)raidflush_component_label(array, i);
    }
}

// Progress

static int percent(uint64_t done, uint64_t total)
{
    // Multiplies before dividing, as the division drops fractions: 3 of 8 gives 300 / 8 = 37,
    // where 3 / 8 first would give 0. A total of 0 yields 0 instead of a division by zero.
    return total ? int(int64_t(done * 100) / int64_t(total)) : 0;
}

static void progress(rf_progress* record, bool running, uint64_t done, uint64_t total)
{
    // Idle work is reported as 100 of 100, so a caller that works out a ratio sees it finished and
    // has no zero total to divide by. While running, 30 done of 120 gives 90 remaining.
    if (!running) {
        *record = {.remaining = 0, .completed = 100, .total = 100};
        return;
    }
    *record = {.remaining = total - done, .completed = done, .total = total};
}

int rf_progress_of(rf_array* array, ioctl_word cmd, rf_progress* record)
{
    // Without redundancy the work cannot run, so each of the three requests then reports
    // completion whatever the flags and counters hold.
    const bool faults = tolerates_faults(array);
    if (cmd == RFIOC_RECON_PROGRESS)
        progress(record, faults && array->arrayStatus == ARRAY_RECONSTRUCTING, array->reconDone,
                 array->reconTotal);
    else if (cmd == RFIOC_PARITY_PROGRESS)
        progress(record, faults && array->parityRewriteInProgress, array->parityRewriteDone,
                 array->layout.stripeCount);
    else
        progress(record, faults && array->copybackInProgress, array->copybackDone, array->layout.stripeCount);
    return 0;
}

// Threads that commands start

// A thread of the array's own work, at its priority; the thread's handle is not kept.
static int start_thread(void (*body)(void*), void* argument, const char* name)
{
    lwp* thread;
    // The name goes through "%s", so a percent sign in it would not be read as a format.
    return kthread_create(RF_PRIORITY, KTHREAD_MPSAFE, nullptr, body, argument, &thread, "%s", name);
}

// A job on the whole array, whose flag says it runs; the flag is cleared again when the thread cannot start.
static int start_array_job(rf_array* array, int& running, void (*body)(void*), const char* name)
{
    // Set before the thread exists. Set afterwards, it could overwrite the 0 of a thread that had
    // already finished, and the job would seem to run for good.
    running = 1;
    if (const int error = start_thread(body, array, name)) {
        running = 0;
        return error;
    }
    return 0;
}

// Carries the arguments of a reconstruction to its thread, as a thread body takes a single
// pointer. It lives on the heap because the request that made it may return before the thread
// reads it.
struct rf_recon_request {
    int column;
    int flags;
    rf_array* array;
};

// A reconstruction of `column`, whose request the thread frees.
static int start_recon(rf_array* array, int column, int flags, void (*body)(void*), const char* name)
{
    auto* request = kmem_new<rf_recon_request>();
    *request = {.column = column, .flags = flags, .array = array};
    // On success the request belongs to the thread, which may have freed it before this call even
    // returns, so it must not be touched afterwards. On failure no thread exists and it is freed
    // here.
    const int error = start_thread(body, request, name);
    if (error)
        kmem_delete(request);
    return error;
}

// Fails the column and, if FAIL_RECONSTRUCT is given, goes on to reconstruct it. Without that flag
// the column is just failed. The results are discarded, since the request that started the thread
// has already been answered.
static void rf_ReconThread(void* argument)
{
    auto* request = static_cast<rf_recon_request*>(argument);
    rf_array* array = request->array;
    const int s = splvm();
    array->reconInProgress = 1;
    // forceRecon covers both calls below and is cleared after them, so that it does not carry over
    // to a later reconstruction.
    if (request->flags & FAIL_FORCE)
        array->forceRecon = 1;
    (void)rf_FailDisk(array, request->column);
    if (request->flags & FAIL_RECONSTRUCT)
        (void)rf_ReconstructFailedDisk(array, request->column);
    array->forceRecon = 0;
    kmem_delete(request);
    splx(s);
    {
        // Flag and broadcast are done under arrayLock, so a waiter that tests the flag under the
        // same lock cannot miss the wakeup between its test and its sleep.
        spin_guard held(array->arrayLock);
        array->reconInProgress = 0;
        cv_broadcast(&array->reconDoneCv);
    }
    kthread_exit(0);
}

// Differs from rf_ReconThread in that it neither fails the column first nor looks at the request's
// flags.
static void rf_ReconstructInPlaceThread(void* argument)
{
    auto* request = static_cast<rf_recon_request*>(argument);
    rf_array* array = request->array;
    const int s = splvm();
    array->reconInProgress = 1;
    (void)rf_ReconstructInPlace(array, request->column);
    kmem_delete(request);
    splx(s);
    {
        spin_guard held(array->arrayLock);
        array->reconInProgress = 0;
        cv_broadcast(&array->reconDoneCv);
    }
    kthread_exit(0);
}

// Checks that the column may be rebuilt onto its own component, then hands over to a thread. A
// return of 0 means the thread was started, not that the rebuild succeeded.
static int rebuild_in_place(rf_array* array, int column)
{
    const int unit = array->raidUnit;
    if (!tolerates_faults(array) || array->reconInProgress || column < 0 || column >= array->columnCount)
        return EINVAL;
    {
        spin_guard held(array->arrayLock);
        const int status = array->components[column].compStatus;
        // With a failure already counted, a healthy column is needed to recover the lost data and
        // must not be overwritten. The failed column itself passes this test even when
        // failureCount is 1.
        if (status == COMP_OPTIMAL && array->failureCount > 0) {
            printf("raid%d: Unable to reconstruct to disk at:\n", unit);
            printf("raid%d:     Col: %d   Too many failures.\n", unit, column);
            return EINVAL;
        }
        if (status == COMP_RECONSTRUCTING) {
            printf("raid%d: Unable to reconstruct to disk at:\n", unit);
            printf("raid%d:    Col: %d   Reconstruction already occurring!\n", unit, column);
            return EINVAL;
        }
        if (status == COMP_SPARED)
            return EINVAL;
    }
    // Called after the guard's block has ended: allocating memory and creating a thread are not to
    // be done under a spin lock.
    return start_recon(array, column, 0, rf_ReconstructInPlaceThread, "raid_reconip");
}

static void rf_CopybackThread(void* argument)
{
    auto* array = static_cast<rf_array*>(argument);
    const int s = splvm();
    rf_CopybackReconstructedData(array);
    splx(s);
    array->copybackInProgress = 0;
    kthread_exit(0);
}

static int copyback(rf_array* array)
{
    if (!tolerates_faults(array) || array->copybackInProgress)
        return EINVAL;
    // The array's own flag is passed by reference: start_array_job raises it and rf_CopybackThread
    // lowers it when done.
    return start_array_job(array, array->copybackInProgress, rf_CopybackThread, "raid_copyback");
}

static int rf_fail_disk(rf_array* array, int column, int flags)
{
    if (!tolerates_faults(array) || column < 0 || column >= array->columnCount)
        return EINVAL;
    {
        spin_guard held(array->arrayLock);
        const int status = array->components[column].compStatus;
        // Refuses while a reconstruction runs, when losing a healthy column would add to a failure
        // already counted, and for a column already replaced by a spare.
        if (array->arrayStatus == ARRAY_RECONSTRUCTING ||
            (status == COMP_OPTIMAL && array->failureCount > 0) || status == COMP_SPARED)
            return EINVAL;
    }
    return start_recon(array, column, flags, rf_ReconThread, "raid_recon");
}

static void rf_RewriteParityThread(void* argument)
{
    auto* array = static_cast<rf_array*>(argument);
    int rf_RewriteParity(rf_array * array);
    // Reset before the work starts, so that progress requests do not go on showing the count of an
    // earlier run.
    array->parityRewriteDone = 0;
    const int s = splvm();
    const int error = rf_RewriteParity(array);
    splx(s);
    if (error)
        printf("raid%d: Error re-writing parity (%d)!\n", array->raidUnit, error);
    else
        array->parityStatus = PARITY_CLEAN;
    {
        // The flag changes under accessLock together with the look at waitShutdown, and a
        // broadcast is sent just when a shutdown waits for the rewrite to end.
        mutex_guard held(array->accessLock);
        array->parityRewriteInProgress = 0;
        if (array->waitShutdown)
            cv_broadcast(&array->parityRewriteCv);
    }
    kthread_exit(0);
}

static int rewrite_parity(rf_array* array)
{
    // With no parity to rewrite, the array counts as clean at once and no thread is started.
    if (!tolerates_faults(array)) {
        array->parityStatus = PARITY_CLEAN;
        return 0;
    }
    if (array->parityRewriteInProgress)
        return EINVAL;
    return start_array_job(array, array->parityRewriteInProgress, rf_RewriteParityThread, "raid_parity");
}

// Disk requests

static int cache_flags(rf_array* array, int* combined)
{
    // Marks that no component has answered yet. The first answer is taken as it is, because there
    // is nothing in `combined` to merge with; if no component qualifies, `combined` is left alone.
    bool first = true;
    for (int i = 0; i < array->columnCount + array->spareCount; i++) {
        if (rf_dead_status(array->components[i].compStatus) || !array->componentInfo[i].componentVnode)
            continue;
        int flags = 0;
        const int error =
            VOP_IOCTL(array->componentInfo[i].componentVnode, DIOCGCACHEFLAGS, &flags, FREAD, NOCRED);
        if (error == ENODEV)
            return ENODEV;
        if (error) {
            printf("raid%d: get cache for component %s failed\n", array->raidUnit,
                   array->components[i].componentName);
            return error;
        }
        // Flags in this mask count when one component has them; the others must be present on all
        // components asked. If the first has a write cache and the second has none,
        // DISK_CACHE_WRITE stays set, as data may still sit in a volatile cache.
        constexpr int any_component = DISK_CACHE_WRITE | DISK_CACHE_WRITE_CHANGEABLE;
        *combined = first ? flags : (*combined & flags) | ((*combined | flags) & any_component);
        first = false;
    }
    return 0;
}

static int paritymap_request(rf_array* array, ioctl_word cmd, void* data)
{
    if (rf_paritymap_ineligible(array))
        return EINVAL;
    if (cmd == RFIOC_PARITYMAP_STATUS) {
        rf_paritymap_status(array->parityMap, static_cast<rf_paritymap_stat*>(data));
        return 0;
    }
    if (cmd == RFIOC_PARITYMAP_GET_DISABLE) {
        *static_cast<int32_t*>(data) = rf_paritymap_get_disable(array);
        return 0;
    }
    if (cmd == RFIOC_PARITYMAP_SET_DISABLE) {
        rf_paritymap_set_disable(array, *static_cast<int32_t*>(data));
        return 0;
    }
    // Of the four requests sent here, just the setting of parameters gets this far. It needs an
    // existing map, and its failures are folded into EINVAL.
    if (!array->parityMap)
        return ENOENT;
    return rf_paritymap_set_params(array->parityMap, static_cast<rf_paritymap_params*>(data), 1) ? EINVAL : 0;
}

// The requests of an array that is configured.
static int configured_request(raid_unit* unit, dev_t dev, ioctl_word cmd, void* data)
{
    rf_array* array = &unit->array;
    auto* word = static_cast<int32_t*>(data);
    switch (cmd) {
    case RFIOC_SHUTDOWN:
        return raid_mark_shutdown(unit, dev);
    case RFIOC_FAIL_DISK: {
        const auto* request = static_cast<rf_fail_request*>(data);
        return rf_fail_disk(array, request->frColumn, request->frFlags);
    }
    case RFIOC_RECON_PERCENT:
        *word = (!tolerates_faults(array) || array->arrayStatus != ARRAY_RECONSTRUCTING)
                    ? 100
                    : percent(array->reconDone, array->reconTotal);
        return 0;
    case RFIOC_REWRITE_PARITY:
        return rewrite_parity(array);
    case RFIOC_PARITY_PERCENT:
        *word = (!tolerates_faults(array) || !array->parityRewriteInProgress)
                    ? 100
                    : percent(array->parityRewriteDone, array->layout.stripeCount);
        return 0;
    case RFIOC_COPYBACK_PERCENT:
        *word = (!tolerates_faults(array) || !array->copybackInProgress)
                    ? 100
                    : percent(array->copybackDone, array->layout.stripeCount);
        return 0;
    case RFIOC_GET_SIZE:
        *word = int32_t(array->arraySectors);
        return 0;
    case RFIOC_RESET_TOTALS:
        zero(array->accTotals);
        return 0;
    case RFIOC_GET_TOTALS:
        memcpy(data, &array->accTotals, sizeof(array->accTotals));
        return 0;
    case RFIOC_KEEP_TOTALS:
        array->keepAccTotals = *word;
        return 0;
    case RFIOC_GET_LABEL:
        return rf_get_label(array, static_cast<rf_label*>(data));
    case RFIOC_INIT_LABELS:
        init_labels(array, static_cast<rf_label*>(data));
        return 0;
    case RFIOC_ADD_SPARE:
        return rf_add_hot_spare(array, static_cast<rf_single_component*>(data));
    case RFIOC_REMOVE_SPARE:
        return 0;
    case RFIOC_DELETE_COMPONENT:
        return rf_delete_component(array, static_cast<rf_single_component*>(data));
    case RFIOC_INCORPORATE_SPARE:
        return rf_incorporate_hot_spare(array, static_cast<rf_single_component*>(data));
    case RFIOC_REBUILD_IN_PLACE:
        return rebuild_in_place(array, static_cast<rf_single_component*>(data)->scColumn);
    case RFIOC_COPYBACK:
        return copyback(array);
    case RFIOC_PARITY_STATUS:
        *word = array->parityStatus;
        return 0;
    case RFIOC_SET_AUTOCONFIG:
        // Stored in the array as well as in the labels, because raid_init_component_label later
        // fills labels from the array's value.
        array->autoconfigure = *word;
        set_label_value(array, [&](rf_label* label) { label->labelAutoconfigure = *word; });
        printf("raid%d: New autoconfig value is: %d\n", array->raidUnit, *word);
        return 0;
    case RFIOC_SET_ROOT:
        array->rootPartition = *word;
        set_label_value(array, [&](rf_label* label) { label->labelRootPartition = *word; });
        printf("raid%d: New rootpartition value is: %d\n", array->raidUnit, *word);
        return 0;
    case RFIOC_SET_LAST_UNIT:
        // The first pass checks the columns before the second writes, so a column that is not
        // optimal means EBUSY with no label changed.
        for (int c = 0; c < array->columnCount; c++)
            if (array->components[c].compStatus != COMP_OPTIMAL)
                return EBUSY;
        for (int c = 0; c < array->columnCount; c++) {
            raidget_component_label(array, c)->labelLastUnit = *word;
            (void)raidflush_component_label(array, c);
        }
        // Tells set_last_unit to leave the value alone, which would otherwise be replaced by the
        // current unit number at the next label update.
        unit->unitFlags2 |= UNIT_LAST_UNIT_SET;
        return 0;
    case RFIOC_RECON_PROGRESS:
    case RFIOC_PARITY_PROGRESS:
    case RFIOC_COPYBACK_PROGRESS:
        return rf_progress_of(array, cmd, static_cast<rf_progress*>(data));
    case RFIOC_PARITYMAP_STATUS:
    case RFIOC_PARITYMAP_GET_DISABLE:
    case RFIOC_PARITYMAP_SET_DISABLE:
    case RFIOC_PARITYMAP_SET_PARAMS:
        return paritymap_request(array, cmd, data);
    case RFIOC_GET_INFO:
        // Here `data` holds a user address to copy the result to, unlike the requests above, which
        // work on `data` itself.
        return get_info(array, *static_cast<rf_user_address*>(data));
    default:
        return PASS_ON;
    }
}

static int compat_request(const char* module, module_hook<parvane_compat_fn>& hook, dev_t dev, ioctl_word cmd,
                          void* data, int flags, lwp* l)
{
    // The result of loading can be ignored: if the hook is still not set, the call below yields
    // ENOSYS.
    if (!hook.is_set())
        (void)module_autoload(module, MODULE_CLASS_EXEC);
    return hook.call_or(ENOSYS, dev, cmd, data, flags, l);
}

int raidioctl(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    raid_unit* unit = raidget(disk_unit(dev), false);
    if (!unit)
        return ENXIO;
    rf_array* array = &unit->array;

    if (cmd == RFIOC_RESCAN) {
        rf_rescan();
        return 0;
    }
    // Taken ahead of the UNIT_INITED test, which would turn away a unit that has yet to be
    // configured.
    if (cmd == RFIOC_CONFIGURE)
        return configure_from(unit, *static_cast<rf_user_address*>(data));

    if (ioctl_group(cmd) == 'r') {
        // This list has to match the cases of configured_request: a request with a case there but
        // missing here would go to the compat hooks instead.
        const bool known = [&] {
            for (ioctl_word word : {RFIOC_SHUTDOWN,
                                    RFIOC_FAIL_DISK,
                                    RFIOC_RECON_PERCENT,
                                    RFIOC_REWRITE_PARITY,
                                    RFIOC_COPYBACK,
                                    RFIOC_GET_SIZE,
                                    RFIOC_RESET_TOTALS,
                                    RFIOC_GET_TOTALS,
                                    RFIOC_KEEP_TOTALS,
                                    RFIOC_GET_LABEL,
                                    RFIOC_INIT_LABELS,
                                    RFIOC_ADD_SPARE,
                                    RFIOC_REMOVE_SPARE,
                                    RFIOC_REBUILD_IN_PLACE,
                                    RFIOC_PARITY_STATUS,
                                    RFIOC_PARITY_PERCENT,
                                    RFIOC_COPYBACK_PERCENT,
                                    RFIOC_SET_AUTOCONFIG,
                                    RFIOC_SET_ROOT,
                                    RFIOC_DELETE_COMPONENT,
                                    RFIOC_INCORPORATE_SPARE,
                                    RFIOC_RECON_PROGRESS,
                                    RFIOC_PARITY_PROGRESS,
                                    RFIOC_COPYBACK_PROGRESS,
                                    RFIOC_PARITYMAP_STATUS,
                                    RFIOC_PARITYMAP_GET_DISABLE,
                                    RFIOC_PARITYMAP_SET_DISABLE,
                                    RFIOC_PARITYMAP_SET_PARAMS,
                                    RFIOC_SET_LAST_UNIT,
                                    RFIOC_GET_INFO})
                if (cmd == word)
                    return true;
            return false;
        }();
        if (known) {
            if (!(unit->unitFlags & UNIT_INITED))
                return ENXIO;
            return configured_request(unit, dev, cmd, data);
        }
        int error = compat_request("compat_raid_80", parvane_ioctl_80_hook, dev, cmd, data, flags, l);
        // PASS_ON means that the hook does not know the request. The second hook is asked only
        // then, and if it passes as well, the request goes on to the generic handling below.
        if (error == PASS_ON)
            error = compat_request("compat_raid_50", parvane_ioctl_50_hook, dev, cmd, data, flags, l);
        if (error != PASS_ON)
            return error;
    }

    if (!(unit->unitFlags & UNIT_INITED))
        return ENXIO;
    if (!array->isValid)
        return EINVAL;
    if (cmd == DIOCGCACHEFLAGS)
        return cache_flags(array, static_cast<int*>(data));
    if (cmd == DIOCSYNCCACHE)
        return rf_sync_component_caches(array, *static_cast<int*>(data));
    return dk_ioctl(&unit->dk, dev, cmd, data, flags, l);
}
