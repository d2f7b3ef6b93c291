// The components of an array and its hot spares: opening and sizing them, checking their labels against
// each other, and closing them again.

#include "dev/parvane/rf_autoconfig.h"
#include "dev/parvane/rf_raid.h"

#include "abi/disk.h"
#include "kern/alloc/kmem.h"
#include "kern/device/disk.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/vfs/namei.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_file.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/format.h"
#include "lib/string.h"
#include "miscfs/specfs/specfs.h"

bool rf_column_live(const rf_array* array, int column)
{
    return !rf_dead_status(array->components[column].compStatus);
}

const char* rf_component_name(const rf_array* array, int column)
{
    return array->components[column].componentName;
}

// partitionSize keeps the full size, while numBlocks leaves out the protected sectors. If 64 are
// protected, 1000 sectors give 936, and 50 give 0 instead of wrapping. On an error the component
// is left as it was.
int rf_getdisksize(vnode* vp, rf_component* component)
{
    uint64_t sectors;
    unsigned sector_size;
    TRY(getdisksize(vp, &sectors, &sector_size));
    component->blockSize = sector_size;
    component->partitionSize = sectors;
    component->numBlocks = sectors > uint64_t(rf_protectedSectors) ? sectors - rf_protectedSectors : 0;
    return 0;
}

void rf_close_component(rf_array*, vnode* vp, int autoConfigured)
{
    // A column that failed to open has no vnode, so null is accepted and callers need not check.
    if (!vp)
        return;
    // The flag must tell how the vnode was opened. An autoconfigured one is closed with no
    // credentials and then unlocked and released by vput; one opened by name goes through vn_close
    // with the caller's credentials.
    if (autoConfigured) {
        vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
        (void)VOP_CLOSE(vp, FREAD | FWRITE, NOCRED);
        vput(vp);
    } else {
        (void)vn_close(vp, FREAD | FWRITE, curlwp->cred);
    }
}

// Closes the vnodes of columns and spares but keeps both arrays allocated. Cleared pointers make a
// second call harmless, and the early return covers a call before rf_AllocDiskStructures.
void rf_UnconfigureVnodes(rf_array* array)
{
    if (!array->components)
        return;
    for (int i = 0; i < array->columnCount + array->spareCount; i++) {
        rf_component_info& info = array->componentInfo[i];
        rf_close_component(array, info.componentVnode, array->components[i].autoConfigured);
        info.componentVnode = nullptr;
        array->components[i].autoConfigured = 0;
    }
}

static int rf_sync_component_cache(rf_array* array, int column, int force)
{
    vnode* vp = array->componentInfo[column].componentVnode;
    int error = 0;
    // Up to five tries. ENODEV ends them at once, as repeating cannot help, and is returned
    // without a message. Otherwise the result is that of the last try.
    for (int attempt = 0; attempt < 5; attempt++) {
        error = VOP_IOCTL(vp, DIOCSYNCCACHE, &force, FWRITE, NOCRED);
        if (!error || error == ENODEV)
            break;
        printf("raid%d: cache flush[%d] to component %s failed (%d)\n", array->raidUnit, attempt,
               array->components[column].componentName, error);
    }
    return error;
}

int rf_sync_component_caches(rf_array* array, int force)
{
    int first = 0;
    for (int i = 0; i < array->columnCount + array->spareCount; i++) {
        const int status = array->components[i].compStatus;
        // Columns come first in the array and spares after them, and the two use different states:
        // a spare is flushed only once it stands in for a column.
        const bool in_use = i < array->columnCount ? status == COMP_OPTIMAL : status == COMP_USED_SPARE;
        if (!in_use)
            continue;
        // A failure does not stop the loop, so the remaining components are still flushed; the
        // first error is the one reported.
        if (const int error = rf_sync_component_cache(array, i, force); error && !first)
            first = error;
    }
    return first;
}

static void rf_AllocDiskStructures(rf_array* array)
{
    // Room for later spares is allocated at once, so rf_add_hot_spare can fill a slot without
    // moving the arrays. Both share one index: columns from 0, then spares from columnCount.
    const size_t slots = array->columnCount + RF_MAX_SPARES_ALLOC;
    array->components = kmem_new_array<rf_component>(slots);
    array->componentInfo = kmem_new_array<rf_component_info>(slots);
}

// Multiplies before dividing, because dividing first would lose up to 99 blocks before scaling.
// The result rounds down: 90 percent of 999 is 899.
static uint64_t scaled(uint64_t blocks) { return blocks * uint64_t(rf_sizePercentage) / 100; }

static void print_disk(const rf_array* array, int index, bool spare)
{
    if (!rf_diskDebug)
        return;
    const rf_component& c = array->components[index];
    // Bytes shifted down to megabytes: 2048 blocks of 512 bytes make 1.
    const long mb = long((c.numBlocks * c.blockSize) >> 20);
    if (spare)
        printf("Spare Disk %d: dev %s numBlocks %llu blockSize %d (%ld MB)\n", index - array->columnCount,
               c.componentName, (unsigned long long)c.numBlocks, int(c.blockSize), mb);
    else
        printf("Disk at col %d: dev %s numBlocks %llu blockSize %d (%ld MB)\n", index, c.componentName,
               (unsigned long long)c.numBlocks, int(c.blockSize), mb);
}

// A zero return does not mean the component is usable: a missing device also gives 0, with
// compStatus set to COMP_FAILED, so callers must test both. On success componentInfo owns the open
// vnode, to be closed with autoConfigured 0.
static int rf_ConfigureDisk(rf_array* array, const char* name, rf_component* component, int column)
{
    while (*name == ' ' || *name == '\t')
        name++;
    // The name may come with blanks before it and a newline after it. Cleaning has to precede the
    // comparison with "absent" and the open.
    strlcpy(component->componentName, name, sizeof(component->componentName));
    if (char* newline = strchr(component->componentName, '\n'))
        *newline = '\0';
    component->compStatus = COMP_OPTIMAL;
    rf_component_info& info = array->componentInfo[column];
    // Cleared before any return, so that cleanup finds null rather than a stale vnode if the open
    // fails.
    info.componentVnode = nullptr;
    info.infoDev = 0;

    if (strcmp(component->componentName, "absent") == 0) {
        printf("Ignoring missing component at column %d\n", column);
        // The failed column still gets a printable name, such as component2 for column 2.
        snprintf(component->componentName, sizeof(component->componentName), "component%d", column);
        component->compStatus = COMP_FAILED;
        return 0;
    }

    pathbuf_ref pb(pathbuf_create(component->componentName));
    if (!pb) {
        printf("pathbuf_create for device: %s failed!\n", component->componentName);
        return ENOMEM;
    }
    vnode* vp;
    if (const int error = vn_bdev_openpath(pb, &vp, curlwp)) {
        printf("open device: '%s' failed: %d\n", component->componentName, error);
        // A device that is not there costs the array one column; any other error is handed to the
        // caller and ends the configuration.
        if (error == ENXIO) {
            component->compStatus = COMP_FAILED;
            return 0;
        }
        return error;
    }
    // The vnode is not in componentInfo yet, so the callers' cleanup would miss it and it has to
    // be closed here.
    if (const int error = rf_getdisksize(vp, component)) {
        (void)vn_close(vp, FREAD | FWRITE, curlwp->cred);
        return error;
    }
    // The first component opened sets the size for the time being; settle_sector_size replaces it
    // once a good column has been chosen.
    if (array->sectorSize == 0)
        array->sectorSize = int(component->blockSize);
    info.componentVnode = vp;
    info.infoDev = vnode_rdev(vp);
    component->componentDev = info.infoDev;
    component->autoConfigured = 0;
    // The percentage applies to what remains after the protected sectors: with 64 protected and 90
    // percent, 1000 sectors become 936 and then 842.
    component->numBlocks = scaled(component->numBlocks);
    return 0;
}

// The serial numbers or modification counters that the columns carry, with how many carry each.
struct rf_tally {
    int value[2];
    int count[2];
    int distinct;
    bool too_many;

    // Values 7, 7, 9 leave counts 2 and 1. A third distinct value is not stored; it just sets
    // too_many, since no single column can then be blamed.
    void add(int v)
    {
        for (int i = 0; i < distinct; i++)
            if (value[i] == v)
                return void(count[i]++);
        if (distinct == 2)
            return void(too_many = true);
        value[distinct] = v;
        count[distinct++] = 1;
    }
};

static void fail_maverick(rf_array* array, rf_config* config, int column)
{
    printf("Hosed component: %s\n", array->components[column].componentName);
    // When forced, the component is named but kept in service. The test for COMP_FAILED keeps a
    // column from being counted twice.
    if (config->cfgForce || array->components[column].compStatus == COMP_FAILED)
        return;
    array->components[column].compStatus = COMP_FAILED;
    array->failureCount++;
    array->arrayStatus = ARRAY_DEGRADED;
}

// Votes on serial number and modification counter, fails a lone dissenter, then checks the labels
// of the columns still optimal against the result. Returns 1 for a fatal mismatch and leaves it to
// the caller whether cfgForce overrides that. At least one column must be optimal and have its
// label loaded.
static int rf_CheckLabels(rf_array* array, rf_config* config)
{
    const int unit = array->raidUnit;
    const bool level0 = config->cfgParityConfig == '0';
    rf_tally serials = {}, counters = {};
    for (int c = 0; c < array->columnCount; c++) {
        // Failed columns are left out of the vote, as their labels were not loaded or not
        // accepted.
        if (array->components[c].compStatus != COMP_OPTIMAL)
            continue;
        const rf_label* label = raidget_component_label(array, c);
        serials.add(label->labelSerial);
        counters.add(label->labelModCount);
        if (serials.too_many || counters.too_many)
            break;
    }

    bool fatal = false;
    int serial_maverick = -1;
    int serial = serials.value[0];
    if (serials.too_many) {
        printf("raid%d: Too many different serial numbers!\n", unit);
        fatal = true;
    } else if (serials.distinct == 2) {
        // One dissenter can be dropped if the array has redundancy. Serials 5, 5, 8 fail the third
        // column; 5, 5, 8, 8 is fatal, and so is any difference at level 0, which cannot lose a
        // column.
        if ((serials.count[0] == 1 || serials.count[1] == 1) && !level0) {
            // At one against one, the serial number seen first wins.
            const int majority = serials.count[1] > serials.count[0] ? 1 : 0;
            serial = serials.value[majority];
            for (int c = 0; c < array->columnCount && serial_maverick < 0; c++)
                if (array->components[c].compStatus == COMP_OPTIMAL &&
                    raidget_component_label(array, c)->labelSerial != serial)
                    serial_maverick = c;
            fail_maverick(array, config, serial_maverick);
        } else {
            fatal = true;
        }
    }
    array->serialNumber = serial;

    int counter = counters.value[0];
    if (counters.too_many) {
        printf("raid%d: Too many different mod counters!\n", unit);
        fatal = true;
    } else if (counters.distinct == 2) {
        if ((counters.count[0] == 1 || counters.count[1] == 1) && !level0) {
            // The majority wins, so 12, 12, 13 settles on 12. At one against one the higher
            // counter wins, so of 12 and 13 the column with 12 is dropped.
            const int winner = counters.count[0] != counters.count[1]
                                   ? (counters.count[1] > counters.count[0])
                                   : (counters.value[1] > counters.value[0]);
            counter = counters.value[winner];
            for (int c = 0; c < array->columnCount; c++) {
                if (array->components[c].compStatus != COMP_OPTIMAL ||
                    raidget_component_label(array, c)->labelModCount == counter)
                    continue;
                // A second bad column besides the one with the odd serial number is more than this
                // check will drop. The same column failing both votes is accepted.
                if (serial_maverick >= 0 && serial_maverick != c) {
                    fatal = true;
                    break;
                }
                fail_maverick(array, config, c);
            }
        } else {
            fatal = true;
        }
    }
    array->modCounter = counter;

    // Just the first failed column is announced as ignored; further ones are skipped silently in
    // the loop below.
    int ignore = -1;
    for (int c = 0; c < array->columnCount && ignore < 0; c++)
        if (array->components[c].compStatus != COMP_OPTIMAL)
            ignore = c;

    // Stays clean only if each label checked says so; one unclean label makes the parity dirty.
    int parity = PARITY_CLEAN;
    for (int c = 0; c < array->columnCount; c++) {
        const char* name = array->components[c].componentName;
        if (c == ignore) {
            printf("raid%d: Ignoring %s\n", unit, name);
            continue;
        }
        if (array->components[c].compStatus != COMP_OPTIMAL)
            continue;
        const rf_label* label = raidget_component_label(array, c);
        printf("raid%d: Component %s being configured at col: %d\n", unit, name, c);
        printf("         Column: %d Num Columns: %d\n", label->labelColumn, label->labelColumns);
        printf("         Version: %d Serial Number: %d Mod Counter: %d\n", label->labelVersion,
               label->labelSerial, label->labelModCount);
        printf("         Clean: %s Status: %d\n", label->labelClean ? "Yes" : "No", label->labelStatus);
        // The dissenters were failed above and are skipped, so a difference here means that force
        // kept one in service or that the vote itself failed.
        if (label->labelSerial != array->serialNumber) {
            printf("%s has a different serial number: %d %d\n", name, label->labelSerial,
                   array->serialNumber);
            fatal = true;
        }
        if (label->labelModCount != array->modCounter) {
            printf("%s has a different modification count: %d %d\n", name, label->labelModCount,
                   array->modCounter);
            fatal = true;
        }
        if (label->labelRow != 0) {
            printf("Row out of alignment for: %s\n", name);
            fatal = true;
        }
        // Catches components listed in the wrong order: a label written for column 2 must be found
        // at column 2.
        if (label->labelColumn != c) {
            printf("Column out of alignment for: %s\n", name);
            fatal = true;
        }
        if (label->labelColumns != array->columnCount) {
            printf("Number of columns do not match for: %s\n", name);
            fatal = true;
        }
        if (!label->labelClean) {
            printf("%s is not clean!\n", name);
            parity = PARITY_DIRTY;
        }
    }
    // A forced configuration goes on despite a fatal mismatch, and then the parity must not pass
    // for clean.
    if (fatal)
        parity = PARITY_DIRTY;
    array->parityStatus = parity;
    return fatal ? 1 : 0;
}

// Counts the columns but not the spares. Recounting from the states makes it right to call again
// after any of them has changed.
static int count_failed(const rf_array* array)
{
    int failed = 0;
    for (int c = 0; c < array->columnCount; c++)
        failed += rf_dead_status(array->components[c].compStatus);
    return failed;
}

static int settle_sector_size(rf_array* array, int reference)
{
    const int size = int(array->components[reference].blockSize);
    array->sectorSize = size;
    // Mask and shift hold only for a power of two, which both callers check beforehand. 512 gives
    // mask 511 and shift 9.
    array->sectorSizeMask = size - 1;
    array->sectorShift = 0;
    while ((1 << array->sectorShift) < size)
        array->sectorShift++;
    return 0;
}

// Opens the columns, reads their labels, settles which ones to trust, and then brings the good
// ones to a common size. It must succeed before rf_ConfigureSpareDisks, which needs the arrays and
// sizes set here.
int rf_ConfigureDisks(rf_array* array, rf_config* config)
{
    rf_AllocDiskStructures(array);
    // Covers the error returns below, so a failure at any column also closes those opened before
    // it.
    scope_exit undo([=] { rf_UnconfigureVnodes(array); });

    uint64_t smallest = UINT64_MAX;
    int first_good = -1;
    for (int c = 0; c < array->columnCount; c++) {
        rf_component* component = &array->components[c];
        TRY(rf_ConfigureDisk(array, config->cfgNames[0][c], component, c));
        if (component->compStatus != COMP_OPTIMAL)
            continue;
        TRY(raidfetch_component_label(array, c));
        rf_label* label = raidget_component_label(array, c);
        // An implausible label fails this column but not the configuration. Its vnode stays open
        // in componentInfo, and its size does not count towards smallest.
        if (!config->cfgForce && !rf_reasonable_label(label, component->partitionSize)) {
            component->compStatus = COMP_FAILED;
            continue;
        }
        // The last column has the final word if its label is swapped, which matches how
        // rf_AutoConfigureDisks decides.
        if (label->labelVersion == RF_LABEL_VERSION_SWAPPED)
            array->swappedLabels = c == array->columnCount - 1;
        if (first_good < 0)
            first_good = c;
        smallest = min(smallest, component->numBlocks);
        print_disk(array, c, false);
    }
    // Every failed column counts, so that a second failure is refused and stripes are seen degraded.
    array->failureCount = count_failed(array);
    if (array->failureCount)
        array->arrayStatus = ARRAY_DEGRADED;

    if (first_good < 0) {
        printf("PARVANE: Did not find any live disks in the array.\n");
        return EINVAL;
    }
    const uint32_t block = array->components[first_good].blockSize;
    // A power of two has one bit set, so 512 & 511 is 0 while 520 & 519 is 512. Zero needs its own
    // test, as it would pass this one.
    if (block == 0 || (block & (block - 1))) {
        printf("Error: block size on disks (%d) must be a power of 2\n", int(block));
        return EINVAL;
    }
    if (rf_CheckLabels(array, config)) {
        printf("raid%d: There were fatal errors\n", array->raidUnit);
        if (!config->cfgForce)
            return EINVAL;
        printf("raid%d: Fatal errors being ignored.\n", array->raidUnit);
    }
    // Counted again because rf_CheckLabels may have failed another column; this replaces the
    // increment made in fail_maverick.
    array->failureCount = count_failed(array);
    if (array->failureCount)
        array->arrayStatus = ARRAY_DEGRADED;
    for (int c = 0; c < array->columnCount; c++) {
        rf_component* component = &array->components[c];
        if (component->compStatus != COMP_OPTIMAL)
            continue;
        if (component->blockSize != block) {
            printf("Error: block size of disk at c %d different from disk at c 0\n", c);
            return EINVAL;
        }
        // A stripe needs the same room on each column, so the larger ones are cut down: 1000, 990
        // and 1000 blocks all become 990.
        if (component->numBlocks > smallest) {
            printf("WARNING: truncating disk at c %d to %d blocks\n", c, int(smallest));
            component->numBlocks = smallest;
        }
    }
    array->sectorsPerComponent = smallest;
    settle_sector_size(array, first_good);
    // From here the open vnodes belong to the array and stay open.
    undo.dismiss();
    return 0;
}

// Checks a spare against the array; false closes it.
static bool spare_fits(rf_array* array, int index)
{
    rf_component* spare = &array->components[index];
    // sectorSize and sectorsPerComponent must already be settled, so the columns have to be
    // configured before a spare is checked.
    if (int(spare->blockSize) != array->sectorSize) {
        printf("Block size of %d on spare disk %s is not the same as on other disks (%d)\n",
               int(spare->blockSize), spare->componentName, array->sectorSize);
        return false;
    }
    if (spare->numBlocks < array->sectorsPerComponent) {
        printf("Spare disk %s (%d blocks) is too small to serve as a spare (need %llu blocks)\n",
               spare->componentName, int(spare->numBlocks), (unsigned long long)array->sectorsPerComponent);
        return false;
    }
    // Not just a check: a larger spare is cut to the array's size. If 990 blocks are needed, 980
    // are refused and 1000 become 990.
    if (spare->numBlocks > array->sectorsPerComponent) {
        printf("Warning: truncating spare disk %s to %llu blocks (from %llu)\n", spare->componentName,
               (unsigned long long)array->sectorsPerComponent, (unsigned long long)spare->numBlocks);
        spare->numBlocks = array->sectorsPerComponent;
    }
    return true;
}

int rf_ConfigureSpareDisks(rf_array* array, rf_config* config)
{
    // On failure this closes the columns as well as the spares, so the whole array is down again,
    // not just the spare being added.
    scope_exit undo([=] { rf_UnconfigureVnodes(array); });
    for (int i = 0; i < array->spareCount; i++) {
        const int index = array->columnCount + i;
        rf_component* spare = &array->components[index];
        TRY(rf_ConfigureDisk(array, config->cfgSpareNames[i], spare, index));
        if (spare->compStatus != COMP_OPTIMAL) {
            printf("Warning: spare disk %s failed TUR\n", spare->componentName);
            continue;
        }
        // Set after the open, which marks any component it can use as COMP_OPTIMAL; a spare holds
        // no data of the array yet.
        spare->compStatus = COMP_SPARE;
        print_disk(array, index, true);
    }
    for (int i = 0; i < array->spareCount; i++)
        if (!spare_fits(array, array->columnCount + i))
            return EINVAL;
    undo.dismiss();
    return 0;
}

// Builds the array from components already opened and labelled, so nothing is opened here. A
// chosen candidate's vnode passes to componentInfo, where it stays even if an error is returned
// later.
int rf_AutoConfigureDisks(rf_array* array, rf_config*, rf_autoconfig_candidate* candidates)
{
    rf_AllocDiskStructures(array);
    int newest = 0;
    bool any = false;
    for (rf_autoconfig_candidate* c = candidates; c; c = c->candNext) {
        // any lets the first candidate set newest whatever its counter is, so the initial 0 does
        // not take part.
        if (!any || c->candLabel.labelModCount > newest)
            newest = c->candLabel.labelModCount;
        any = true;
        c->candUsed = false;
    }

    int parity = PARITY_CLEAN;
    int last_found = -1;
    for (int column = 0; column < array->columnCount; column++) {
        rf_autoconfig_candidate* found = nullptr;
        // Two passes for each column: first a candidate with the newest counter, then any with the
        // right column number. With counters 7 and 9 for one column and newest 9, the second is
        // chosen wherever it stands in the list.
        for (rf_autoconfig_candidate* c = candidates; c && !found; c = c->candNext)
            if (!c->candUsed && c->candLabel.labelColumn == column && c->candLabel.labelModCount == newest)
                found = c;
        for (rf_autoconfig_candidate* c = candidates; c && !found; c = c->candNext)
            if (!c->candUsed && c->candLabel.labelColumn == column)
                found = c;
        rf_component* component = &array->components[column];
        rf_component_info& info = array->componentInfo[column];
        if (!found) {
            snprintf(component->componentName, sizeof(component->componentName), "component%d", column);
            component->compStatus = COMP_FAILED;
            continue;
        }
        found->candUsed = true;
        component->blockSize = uint32_t(found->candLabel.blockSize);
        component->numBlocks = scaled(rf_label_blocks(&found->candLabel));
        component->partitionSize = found->candPartitionSize;
        // Taking the pointer out of the candidate keeps the cleanup loop from closing a vnode the
        // array now uses.
        info.componentVnode = std::exchange(found->candVnode, nullptr);
        info.infoDev = found->candDev;
        info.cachedLabel = found->candLabel;
        snprintf(component->componentName, sizeof(component->componentName), "/dev/%s", found->candName);
        component->autoConfigured = 1;
        component->componentDev = found->candDev;
        array->serialNumber = found->candLabel.labelSerial;
        // The byte order is remembered in the cached copy alone, as its version; the test of the
        // last column below relies on it.
        if (found->candSwapped)
            info.cachedLabel.labelVersion = RF_LABEL_VERSION_SWAPPED;
        // A component with an older counter missed updates, so it is taken in but marked failed.
        // It has no say in the parity state or in which column supplies the sizes.
        if (found->candLabel.labelModCount == newest) {
            if (!found->candLabel.labelClean)
                parity = PARITY_DIRTY;
            component->compStatus = COMP_OPTIMAL;
            last_found = column;
        } else {
            component->compStatus = COMP_FAILED;
        }
    }
    array->failureCount = count_failed(array);
    if (array->failureCount)
        array->arrayStatus = ARRAY_DEGRADED;
    // Whatever was not chosen, such as an older component for a column already filled, is closed
    // here as autoconfigured.
    for (rf_autoconfig_candidate* c = candidates; c; c = c->candNext)
        if (!c->candUsed && c->candVnode)
            rf_close_component(array, std::exchange(c->candVnode, nullptr), 1);

    array->modCounter = newest;
    array->parityStatus = parity;
    // Candidates may exist and still none be both current and within the column range, in which
    // case there is no size to go by.
    if (last_found < 0)
        return EINVAL;
    // The sector size comes from a column that was found, and all found columns must agree on it.
    for (int column = 0; column < array->columnCount; column++)
        if (array->components[column].compStatus == COMP_OPTIMAL &&
            array->components[column].blockSize != array->components[last_found].blockSize) {
            printf("Error: block size of disk at c %d different from disk at c %d\n", column, last_found);
            return EINVAL;
        }
    const uint32_t block = array->components[last_found].blockSize;
    if (block == 0 || (block & (block - 1)))
        return EINVAL;
    array->sectorsPerComponent = array->components[last_found].numBlocks;
    array->swappedLabels =
        array->componentInfo[array->columnCount - 1].cachedLabel.labelVersion == RF_LABEL_VERSION_SWAPPED;
    settle_sector_size(array, last_found);
    return 0;
}

int rf_add_hot_spare(rf_array* array, rf_single_component* record)
{
    {
        spin_guard held(array->arrayLock);
        // The lock is released while waiting, and another thread may set the flag before this one
        // runs again, hence the loop.
        while (array->addingSpare)
            cv_wait(&array->addSpareCv, &array->arrayLock);
        // The flag, not the spin lock, keeps other additions out during the open, which may sleep.
        array->addingSpare = 1;
    }
    // Runs on every return below, so a failed addition also wakes the next waiter.
    scope_exit done([=] {
        spin_guard held(array->arrayLock);
        array->addingSpare = 0;
        cv_signal(&array->addSpareCv);
    });
    // Counted once no other addition runs: one that ran while this one waited may have taken the last slot.
    if (array->spareCount >= RF_MAXSPARE) {
        printf("Too many spares: %d\n", array->spareCount);
        return EINVAL;
    }

    // The slot just past the counted spares. Loops bounded by spareCount do not reach it until the
    // increment at the end.
    const int index = array->columnCount + array->spareCount;
    rf_component* spare = &array->components[index];
    // Ends the name within its buffer in case the caller filled it completely.
    record->scName[sizeof(record->scName) - 1] = '\0';
    TRY(rf_ConfigureDisk(array, record->scName, spare, index));
    rf_component_info& info = array->componentInfo[index];
    if (spare->compStatus != COMP_OPTIMAL) {
        printf("Warning: spare disk %s failed TUR\n", spare->componentName);
        // The vnode may be null here, which rf_close_component accepts. Clearing the slot keeps a
        // later cleanup from closing it a second time.
        rf_close_component(array, std::exchange(info.componentVnode, nullptr), 0);
        return EINVAL;
    }
    spare->compStatus = COMP_SPARE;
    if (!spare_fits(array, index)) {
        rf_close_component(array, std::exchange(info.componentVnode, nullptr), 0);
        spare->compStatus = COMP_FAILED;
        return EINVAL;
    }
    // The queue has to exist before the spare is counted, because from then on others may use the
    // slot.
    rf_ConfigureDiskQueue(array, index);
    // Declared after done, so it is destroyed first. The lock is therefore free again when done
    // takes it to clear addingSpare.
    spin_guard held(array->arrayLock);
    array->spareCount++;
    return 0;
}

// Taking a component out of a running array, and taking a spare into one, are not supported.
int rf_delete_component(rf_array*, rf_single_component*) { return EINVAL; }

int rf_incorporate_hot_spare(rf_array*, rf_single_component*) { return EINVAL; }

// Refuses with EINVAL whether or not there are spares; the message is the sole difference.
int rf_remove_hot_spare(rf_array* array, rf_single_component*)
{
    if (array->spareCount == 0)
        printf("No spares to remove!\n");
    return EINVAL;
}
