// Autoconfiguration: at boot, and on request, every disk partition and wedge is searched for component
// labels; complete sets that ask for it are configured, and one of them may become the root device.
//
// Labels come from whatever disks are attached, so they are outside input: a label is taken only when it is
// sane, fits its partition and describes an array the configure request would accept.

#include "dev/parvane/rf_autoconfig.h"

#include "abi/disk.h"
#include "abi/reboot.h"
#include "arch/mips/cpu.h"
#include "kern/alloc/kmem.h"
#include "kern/device/devsw.h"
#include "kern/device/disk.h"
#include "kern/device/root.h"
#include "kern/device/wedge.h"
#include "kern/fd/file.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/vfs/vnode.h"
#include "kern/vfs/vnode_ops.h"
#include "lib/format.h"
#include "lib/string.h"

// Builds arrays in rounds. A round gathers candidates into one linked list, regroups that list
// into sets of matching labels, configures the sets that are complete and ask for it, then
// releases and frees everything it collected. An accepted candidate keeps its vnode open from the
// moment its label is read until its set has been dealt with. Rounds repeat until one configures
// nothing, so units brought up in one round can supply components to the next. At boot, the count
// of rootable sets and the last rootable unit then decide whether booted_device is replaced; a
// later rescan leaves the root device alone.
static void close_read_vnode(vnode* vp)
{
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    (void)VOP_CLOSE(vp, FREAD | FWRITE, NOCRED);
    vput(vp);
}

// Opens a block device for reading; the vnode is returned unlocked.
static vnode* open_for_reading(dev_t dev)
{
    // Failure to get a vnode panics, while a failed open gives null, so callers need to handle
    // only null. On that failure the vnode is still locked and was not opened, so vput alone
    // disposes of it and VOP_CLOSE must not be called.
    vnode* vp;
    if (bdevvp(dev, &vp))
        panic("RAID can't alloc vnode");
    vn_lock(vp, VL_EXCLUSIVE | VL_RETRY);
    if (VOP_OPEN(vp, FREAD | FSILENT, NOCRED)) {
        vput(vp);
        return nullptr;
    }
    VOP_UNLOCK(vp);
    return vp;
}

// Takes over vp whatever the outcome: it is either stored in the new candidate or closed here, so
// the caller must not touch it afterwards. On success the candidate becomes the new head of the
// list; on rejection the old head is returned unchanged, so callers can assign the result without
// checking it.
static rf_autoconfig_candidate* rf_get_component(rf_autoconfig_candidate* list, dev_t dev, vnode* vp,
                                                 const char* name, uint64_t size, uint64_t disk_size,
                                                 unsigned sector_size)
{
    auto* candidate = kmem_new<rf_autoconfig_candidate>();
    rf_label* label = &candidate->candLabel;
    bool good = !raidread_component_area(dev, vp, label, sizeof(*label), RF_LABEL_OFFSET,
                                         rf_label_area_size(sector_size));
    // The swap is done in place and has to come before the checks below, because they and the
    // later set matching read the fields in host order. candSwapped keeps the fact that the label
    // on disk has the other byte order.
    if (good && label->labelVersion == RF_LABEL_VERSION_SWAPPED) {
        rf_swap_label(label, label);
        candidate->candSwapped = true;
    }
    // The partition size the label claims may be smaller than the real one but not larger: a label
    // claiming 1000 sectors in a 900-sector partition is rejected. Once good is false the
    // remaining tests are skipped, so an unread label is not examined.
    good = good && rf_reasonable_label(label, disk_size) && rf_label_partition_size(label) <= size;
    // The column count indexes the configuration's slots, and the data must lie inside the partition.
    good = good && label->labelColumns < RF_MAXCOL &&
           rf_label_blocks(label) + uint64_t(RF_PROTECTED_SECTORS) <= size &&
           rf_label_blocks(label) + uint64_t(RF_PROTECTED_SECTORS) > rf_label_blocks(label);
    if (!good) {
        kmem_delete(candidate);
        close_read_vnode(vp);
        return list;
    }
    strlcpy(candidate->candName, name, sizeof(candidate->candName));
    candidate->candDev = dev;
    candidate->candVnode = vp;
    candidate->candPartitionSize = size;
    candidate->candNext = list;
    return candidate;
}

static bool skipped_driver(device_t dev)
{
    // The match is on the driver name, so it covers all units of a listed driver.
    for (const char* name : {"fd", "cd", "md", "hdfd", "fdisa", "spiflash"})
        if (device_is_a(dev, name))
            return true;
    return false;
}

// Offers a wedge as a candidate when its partition type marks it as a component. The early exits
// after the open close the vnode themselves; the last call hands it on to rf_get_component.
static rf_autoconfig_candidate* look_at_wedge(rf_autoconfig_candidate* list, device_t dev, int major)
{
    const dev_t number = makedev(major, device_unit(dev));
    vnode* vp = open_for_reading(number);
    if (!vp)
        return list;
    uint64_t size;
    unsigned sector_size;
    if (const int error = getdisksize(vp, &size, &sector_size)) {
        // ENXIO is passed over without a message; other errors are reported, but they too just
        // skip the device.
        if (error != ENXIO)
            printf("Parvane: can't get disk size for dev %s (%d)\n", device_xname(dev), error);
        close_read_vnode(vp);
        return list;
    }
    wedge_info wedge;
    if (const int error = VOP_IOCTL(vp, DIOCGWEDGEINFO, &wedge, FREAD, NOCRED)) {
        printf("Parvane: can't get wedge info for dev %s (%d)\n", device_xname(dev), error);
        close_read_vnode(vp);
        return list;
    }
    // The type string is filled in by the ioctl, so it is terminated here before strcmp reads it.
    wedge.partition_type[sizeof(wedge.partition_type) - 1] = '\0';
    if (strcmp(wedge.partition_type, DKW_PTYPE_PARVANE) != 0) {
        close_read_vnode(vp);
        return list;
    }
    // The wedge's own size bounds the label's partition and data, while the size from getdisksize
    // is what the label's sanity check is given.
    return rf_get_component(list, number, vp, device_xname(dev), wedge.size, size, sector_size);
}

// Reads the disklabel through the raw partition, then offers the RAID partitions as candidates, or
// the raw partition itself if there are none. The raw vnode is closed as soon as the label is in
// memory, and the partitions are opened separately, since an accepted candidate has to own a vnode
// of its own.
static rf_autoconfig_candidate* look_at_disk(rf_autoconfig_candidate* list, device_t dev, int major)
{
    const int unit = device_unit(dev);
    vnode* vp = open_for_reading(disk_makedev(major, unit, DISK_RAW_PARTITION));
    if (!vp)
        return list;
    uint64_t disk_size;
    unsigned sector_size;
    if (const int error = getdisksize(vp, &disk_size, &sector_size)) {
        if (error != ENXIO)
            printf("Parvane: can't get disk size for dev %s (%d)\n", device_xname(dev), error);
        close_read_vnode(vp);
        return list;
    }
    auto* label = kmem_new<disklabel>();
    // The label is freed on all the returns below, including the error path and the normal end.
    scope_exit free_label([=] { kmem_delete(label); });
    const int error = VOP_IOCTL(vp, DIOCGDINFO, label, FREAD, NOCRED);
    close_read_vnode(vp);
    if (error) {
        // ENOTTY means the device does not support the request, so it is skipped without a
        // message.
        if (error != ENOTTY)
            printf("Parvane: can't get label for dev %s (%d)\n", device_xname(dev), error);
        return list;
    }

    bool found = false;
    // The count comes from the disk's label, so it is clamped before it is used to index the
    // partition array.
    const unsigned count = min<unsigned>(label->partition_count, DISK_NPARTITIONS);
    for (unsigned i = 0; i < count; i++) {
        if (label->partitions[i].fstype != FSTYPE_RAID)
            continue;
        // Set before the open is tried: a disk that has a RAID partition does not fall back to the
        // raw partition, even if that partition can't be opened or its label is rejected.
        found = true;
        const dev_t number = disk_makedev(major, unit, i);
        vnode* part = open_for_reading(number);
        if (!part)
            continue;
        char name[RF_COMPONENT_NAME];
        // The letter follows the partition index, so index 4 on sd0 gives "sd0e".
        snprintf(name, sizeof(name), "%s%c", device_xname(dev), char('a' + i));
        list = rf_get_component(list, number, part, name, label->partitions[i].size, disk_size, sector_size);
    }
    if (!found) {
        const dev_t number = disk_makedev(major, unit, DISK_RAW_PARTITION);
        if (vnode* part = open_for_reading(number)) {
            char name[RF_COMPONENT_NAME];
            snprintf(name, sizeof(name), "%s%c", device_xname(dev), 'c');
            // The raw partition's size is taken from the label only if the label has that many
            // entries; otherwise the size of the whole disk is used.
            const uint64_t size =
                DISK_RAW_PARTITION < count ? label->partitions[DISK_RAW_PARTITION].size : disk_size;
            list = rf_get_component(list, number, part, name, size, disk_size, sector_size);
        }
    }
    return list;
}

static rf_autoconfig_candidate* rf_find_raid_components()
{
    rf_autoconfig_candidate* list = nullptr;
    // Wedges are searched in the first round and other disks in the second. Vnodes of wedges
    // accepted in the first round are still open while the disks are being searched.
    for (const bool wedges : {true, false}) {
        for (device_t dev : device_walk()) {
            if (device_class(dev) != devclass::disk || skipped_driver(dev))
                continue;
            if (device_is_a(dev, "dk") != wedges)
                continue;
            // A driver without a block major can't be turned into a dev_t to open, so its devices
            // are skipped.
            const int major = devsw_name2blk(device_xname(dev), nullptr, 0);
            if (major == DEVSW_NO_MAJOR)
                continue;
            list = wedges ? look_at_wedge(list, dev, major) : look_at_disk(list, dev, major);
        }
    }
    return list;
}

// Compares what the members of one array have in common. The column differs between members and
// the modification count may lag on a stale one, so neither is compared here;
// rf_have_enough_components looks at both.
static bool same_set(const rf_label& a, const rf_label& b)
{
    return a.labelVersion == b.labelVersion && a.labelSerial == b.labelSerial && a.labelRows == b.labelRows &&
           a.labelColumns == b.labelColumns && a.labelSectPerSU == b.labelSectPerSU &&
           a.labelSUsPerPU == b.labelSUsPerPU && a.labelSUsPerRU == b.labelSUsPerRU &&
           a.labelParityConfig == b.labelParityConfig && a.labelMaxOutstanding == b.labelMaxOutstanding &&
           a.blockSize == b.blockSize && rf_label_blocks(&a) == rf_label_blocks(&b) &&
           a.labelAutoconfigure == b.labelAutoconfigure && a.labelRootPartition == b.labelRootPartition &&
           a.labelLastUnit == b.labelLastUnit && a.labelConfigOrder == b.labelConfigOrder;
}

// Moves the candidates from the list into sets without copying them, so the list passed in is used
// up. Comparing with a set's first member is enough, because its other members were matched
// against the same fields.
static rf_config_set* rf_create_auto_sets(rf_autoconfig_candidate* list)
{
    rf_config_set* sets = nullptr;
    while (rf_autoconfig_candidate* candidate = list) {
        // The link has to be saved first, because candNext is reused below to chain the candidate
        // into its set.
        list = candidate->candNext;
        rf_config_set* set = sets;
        while (set && !same_set(set->setFirst->candLabel, candidate->candLabel))
            set = set->setNext;
        if (!set) {
            set = kmem_new<rf_config_set>();
            set->setNext = sets;
            sets = set;
            candidate->candNext = nullptr;
        } else {
            candidate->candNext = set->setFirst;
        }
        set->setFirst = candidate;
    }
    return sets;
}

// Decides whether enough up-to-date columns are there to run the array. A component whose
// modification count is behind the newest one counts as missing. With three columns at counts 7, 7
// and 5, the third is missing, so a '5' set passes with one column lost, while a '0' set is
// refused.
static bool rf_have_enough_components(const rf_config_set* set)
{
    const rf_label& first = set->setFirst->candLabel;
    int newest = first.labelModCount;
    for (const rf_autoconfig_candidate* c = set->setFirst; c; c = c->candNext)
        newest = max(newest, c->candLabel.labelModCount);
    auto present = [&](int column) {
        for (const rf_autoconfig_candidate* c = set->setFirst; c; c = c->candNext)
            if (c->candLabel.labelColumn == column && c->candLabel.labelModCount == newest)
                return true;
        return false;
    };
    const int columns = first.labelColumns;
    // Mirrors are judged pair by pair, columns 0 and 1, then 2 and 3, and a pair needs one current
    // member. Four columns can lose 1 and 2 and still pass, but losing 0 and 1 fails. A plain
    // count of missing columns could not tell these cases apart.
    if (first.labelParityConfig == '1') {
        for (int c = 0; c + 1 < columns; c += 2)
            if (!present(c) && !present(c + 1))
                return false;
        return true;
    }
    int missing = 0;
    for (int c = 0; c < columns; c++)
        missing += !present(c);
    if (first.labelParityConfig == '0')
        return missing == 0;
    if (first.labelParityConfig == '4' || first.labelParityConfig == '5')
        return missing <= 1;
    // Other layouts are not judged here, so rf_Configure has the final say on them.
    return true;
}

// Clears each pointer as it closes the vnode, so calling it again on the same list does nothing.
// Candidates whose candVnode is already null are passed over, and the candidates themselves are
// left for the caller to free.
void rf_release_all_vps(rf_autoconfig_candidate* list)
{
    for (rf_autoconfig_candidate* c = list; c; c = c->candNext)
        if (c->candVnode)
            close_read_vnode(std::exchange(c->candVnode, nullptr));
}

// Turns a set into a configured unit, or returns null with the array record cleared. The label
// reference points into the set's first candidate, so the caller must keep the set until this
// returns.
static raid_unit* rf_auto_config_set(rf_config_set* set)
{
    const rf_label& label = set->setFirst->candLabel;
    if (label.labelLastUnit < 0)
        return nullptr; // no unit record can be made there
    // The array gets its former unit number if that is free, otherwise the next free one above it:
    // with a last unit of 0 and units 0 and 1 in use, it becomes 2.
    int number = label.labelLastUnit;
    while (raid_unit_valid(number))
        number++;
    // A record that a program holds open stays; only one made here goes again on failure.
    const bool existed = raidget(number, false) != nullptr;
    raid_unit* unit = raidget(number, true);
    if (!unit)
        return nullptr;
    rf_array* array = &unit->array;
    // The record may be left over from earlier use, so it is cleared first; the unit number and
    // back pointer must be set after that or they would be lost.
    zero(*array);
    array->raidUnit = number;
    array->unitRecord = unit;

    auto* config = kmem_new<rf_config>();
    scope_exit free_config([=] { kmem_delete(config); });
    config->cfgColumns = label.labelColumns;
    config->cfgSpares = 0;
    config->cfgSectPerSU = label.labelSectPerSU;
    config->cfgSUsPerPU = label.labelSUsPerPU;
    config->cfgSUsPerRU = label.labelSUsPerRU;
    config->cfgParityConfig = char(label.labelParityConfig);
    strlcpy(config->cfgQueueType, "fifo", sizeof(config->cfgQueueType));
    config->cfgQueueDepth = int8_t(label.labelMaxOutstanding);
    // The column comes from the label and indexes cfgNames, so values outside the array are
    // skipped. The name of a column that no candidate supplies is not filled in.
    for (const rf_autoconfig_candidate* c = set->setFirst; c; c = c->candNext)
        if (c->candLabel.labelColumn >= 0 && c->candLabel.labelColumn < RF_MAXCOL)
            snprintf(config->cfgNames[0][c->candLabel.labelColumn], RF_PATH_LEN, "%s", c->candName);

    // The checks that a configure request gets.
    const bool acceptable = config->cfgColumns > 0 && config->cfgColumns < RF_MAXCOL && set->setFirst;
    if (!acceptable || rf_Configure(array, config, set->setFirst)) {
        zero(*array);
        if (!existed)
            raidput(unit);
        return nullptr;
    }
    array->openings = RF_MAX_OPENINGS;
    raidinit(unit);
    rf_kick_io_thread(array);
    rf_markalldirty(array);
    array->autoconfigure = 1;
    // Only the values 1 and 2 make the set rootable. The value is kept in the array because
    // rf_buildroothack treats the two differently.
    if (label.labelRootPartition == 1 || label.labelRootPartition == 2) {
        set->setRootable = label.labelRootPartition;
        array->rootPartition = label.labelRootPartition;
    }
    return unit;
}

// Returns a pointer into the given string, so the result lives only as long as the component name
// does.
static const char* without_dev(const char* name) { return strncmp(name, "/dev/", 5) == 0 ? name + 5 : name; }

static bool is_wedge_name(const char* name) { return strncmp(name, "dk", 2) == 0; }

// Tells whether the boot device is among the array's components. Without a known boot device the
// answer is no.
static bool rf_containsboot(const rf_array* array, device_t boot)
{
    if (!boot)
        return false;
    const char* boot_name = device_xname(boot);
    for (int c = 0; c < array->columnCount; c++) {
        const char* name = without_dev(array->components[c].componentName);
        // A wedge stands for the disk it lies on.
        if (is_wedge_name(name))
            if (const char* parent = dkwedge_get_parent_name(array->componentInfo[c].infoDev))
                name = parent;
        if (strncmp(name, boot_name, strlen(boot_name)) == 0) {
            aprint_debug("raid%d includes boot device %s\n", array->raidUnit, boot_name);
            return true;
        }
    }
    return false;
}

// The unit's wedge that holds what the machine booted from, when the boot partition lies inside a wedge
// of the boot disk that is one of the array's components.
static device_t rf_find_bootwedge(raid_unit* unit)
{
    // The caller must have checked that booted_device is set, since its name is read here at once.
    rf_array* array = &unit->array;
    const char* boot_name = device_xname(booted_device);
    (void)booted_extent();
    printf("%s: booted_device %s, startblk = %lld, nblks = %lld\n", __func__, boot_name,
           (long long)booted_startblk, (long long)booted_nblks);
    for (int c = 0; c < array->columnCount; c++) {
        const char* name = without_dev(array->components[c].componentName);
        if (!is_wedge_name(name))
            continue;
        const char* parent = dkwedge_get_parent_name(array->componentInfo[c].infoDev);
        if (!parent) {
            printf("%s: cannot find parent for component /dev/%s\n", __func__, name);
            continue;
        }
        vnode* vp = array->componentInfo[c].componentVnode;
        wedge_info wedge;
        // The ioctl needs an open component, so a column without a vnode is passed over even if
        // its parent matches.
        if (strncmp(parent, boot_name, strlen(boot_name)) == 0 && vp) {
            printf("%s: looking up wedge %s in device %s\n", __func__, name, parent);
            if (VOP_IOCTL(vp, DIOCGWEDGEINFO, &wedge, FREAD, NOCRED) == 0) {
                printf("%s: wedge %s, startblk = %lld, nblks = %lld\n", __func__, name,
                       (long long)wedge.offset, (long long)wedge.size);
                // Unit addresses begin after the component's protected sectors.
                const daddr_t start = booted_startblk - wedge.offset - daddr_t(rf_protectedSectors);
                printf("%s: looking for wedge in %s, startblk = %lld, nblks = %lld\n", __func__,
                       device_xname(unit->dk.dev), (long long)start, (long long)booted_nblks);
                if (device_t found = dkwedge_find_partition(unit->dk.dev, start, booted_nblks)) {
                    printf("%s: root candidate wedge %s shifted from %s\n", __func__, device_xname(found),
                           boot_name);
                    return found;
                }
                printf("%s: not found\n", __func__);
            }
        }
        printf("%s: nothing found for col %d\n", __func__, c);
    }
    printf("%s: nothing found\n", __func__);
    return nullptr;
}

// The unit itself, or the wedge of it that should be the root.
static device_t root_candidate(raid_unit* unit)
{
    size_t cursor = 0;
    device_t first = dkwedge_find_by_parent(device_xname(unit->dk.dev), &cursor);
    if (!first)
        return unit->dk.dev;
    // With no boot device, or no wedge matching the boot partition, the unit's first wedge is
    // taken. A unit without wedges has already been returned as it is.
    device_t found = booted_device ? rf_find_bootwedge(unit) : nullptr;
    device_t candidate = found ? found : first;
    printf("%s: candidate wedge root %s\n", __func__, device_xname(candidate));
    return candidate;
}

// One round of searching and configuring; returns the sets configured, and the last rootable unit.
static int configure_pass(int* rootable_count, raid_unit** rootable)
{
    int configured = 0;
    rf_config_set* sets = rf_create_auto_sets(rf_find_raid_components());
    while (rf_config_set* set = sets) {
        // The next set is fetched before this one is freed at the end of the loop body.
        sets = set->setNext;
        raid_unit* unit = nullptr;
        if (rf_have_enough_components(set) && set->setFirst->candLabel.labelAutoconfigure == 1) {
            unit = rf_auto_config_set(set);
            if (unit) {
                aprint_debug("raid%d: configured ok, rootable %d\n", unit->unitNumber, set->setRootable);
                configured++;
                // Both outputs carry over between rounds: the count adds up, and the pointer keeps
                // the last rootable unit, so it identifies the root without doubt only when the
                // total is 1.
                if (set->setRootable) {
                    ++*rootable_count;
                    *rootable = unit;
                }
            } else {
                aprint_debug("Autoconfig failed\n");
            }
        }
        // Runs for skipped, failed and configured sets alike, and must come before the candidates
        // are freed, because they hold the only list of vnodes still to be closed.
        rf_release_all_vps(set->setFirst);
        while (rf_autoconfig_candidate* c = set->setFirst) {
            set->setFirst = c->candNext;
            kmem_delete(c);
        }
        kmem_delete(set);
    }
    return configured;
}

// Picks the root device from the rootable units. A rootspec that is already set wins, and with no
// rootable unit nothing changes.
static void rf_buildroothack(int rootable_count, raid_unit* rootable)
{
    if (rootspec) {
        printf("%s: rootspec %s\n", __func__, rootspec);
        return;
    }
    if (rootable_count == 1) {
        rf_array* array = &rootable->array;
        device_t candidate = root_candidate(rootable);
        const bool contains = rf_containsboot(array, booted_device);
        printf("%s: candidate root = %s, booted_device = %s, root_partition = %d, contains_boot=%d\n",
               __func__, device_xname(candidate), booted_device ? device_xname(booted_device) : "null",
               array->rootPartition, int(contains));
        // A boot device outside the array is kept unless the label's root value is 1. So with
        // value 2 and a boot from an unrelated disk, the root stays there; with value 1 the array
        // takes over. If no boot device is known, the array is used either way.
        if (booted_device && array->rootPartition != 1 && !contains)
            return;
        booted_device = candidate;
        booted_partition = 0;
        booted_method = "parvane/single";
        printf("%s: set booted_device = %s\n", __func__, device_xname(candidate));
        return;
    }
    if (rootable_count > 1) {
        printf("%s: many roots=%d, %s\n", __func__, rootable_count,
               booted_device ? device_xname(booted_device) : "null");
        if (!booted_device)
            return;
        int containing = 0;
        raid_unit* found = nullptr;
        // Looks units up without creating them, so gaps in the numbering give null and are
        // skipped.
        for (int number = 0; number < 4 * RF_MAXCOL; number++) {
            raid_unit* unit = raidget(number, false);
            if (unit && unit->array.isValid && unit->array.rootPartition &&
                rf_containsboot(&unit->array, booted_device)) {
                containing++;
                found = unit;
            }
        }
        // Exactly one rootable unit holding the boot device settles the matter. With none or
        // several the choice is ambiguous, so the flag to ask for the root device is set instead.
        if (containing == 1) {
            booted_device = found->dk.dev;
            booted_partition = 0;
            booted_method = "parvane/multi";
        } else {
            boothowto |= RB_ASKNAME;
        }
    }
}

int rf_autoconfig(device_t)
{
    if (!raidautoconfig || raidautoconfigdone)
        return 0;
    // Set before the search starts, so a second call returns 0 without searching again.
    raidautoconfigdone = true;
    aprint_debug("Searching for RAID components...\n");
    int rootable_count = 0;
    raid_unit* rootable = nullptr;
    while (configure_pass(&rootable_count, &rootable))
        continue;
    rf_buildroothack(rootable_count, rootable);
    return 1;
}

// Ignores raidautoconfig and the done flag, so it can run repeatedly. The rootable results are
// collected because configure_pass needs somewhere to put them, and are then dropped.
void rf_rescan()
{
    int rootable_count = 0;
    raid_unit* rootable = nullptr;
    while (configure_pass(&rootable_count, &rootable))
        continue;
}
