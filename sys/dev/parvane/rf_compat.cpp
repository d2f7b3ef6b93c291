// The `raid` device's requests as releases 8.0 and 5.0 made them: the same records with a row count in
// front, and, in 5.0, device numbers of 32 bits. Each release is a module that fills its hook.

#include "dev/parvane/rf_compat.h"
#include "dev/parvane/rf_raid.h"

#include "arch/mips/copy.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "lib/string.h"

// Translates raid requests laid out by two earlier releases into the current calls and hands the
// results back in the old layout. Each module's init puts its ioctl function in a hook. That
// function answers PASS_ON for a request it does not know, and otherwise finds the unit and either
// converts the record or calls the present routine. The templates take the old record type as a
// parameter, so one body serves both releases and differs only where the field types do. No state
// is kept here between requests.
template <typename Old>
static void convert_config(const Old& old, rf_config* config)
{
    zero(*config);
    config->cfgColumns = old.columns;
    config->cfgSpares = old.spares;
    memcpy(config->cfgNames, old.devnames, sizeof(config->cfgNames));
    memcpy(config->cfgSpareNames, old.spare_names, sizeof(config->cfgSpareNames));
    config->cfgSectPerSU = old.sectPerSU;
    config->cfgSUsPerPU = old.SUsPerPU;
    config->cfgSUsPerRU = old.SUsPerRU;
    config->cfgParityConfig = old.parityConfig;
    memcpy(config->cfgQueueType, old.diskQueueType, sizeof(config->cfgQueueType));
    config->cfgQueueDepth = old.maxOutstandingDiskReqs;
    memcpy(config->cfgDebugVars, old.debugVars, sizeof(config->cfgDebugVars));
    config->cfgLayoutSize = old.layoutSpecificSize;
    config->cfgLayoutData = old.layoutSpecific;
    config->cfgForce = old.force;
}

// Refuses a unit whose array is already valid before allocating anything, then copies the old
// record in, converts it and passes it to rf_construct. The layout data is still only an address
// at this point, taken over from the old record as it stands.
template <typename Old>
static int configure_old(raid_unit* unit, rf_user_address address)
{
    if (unit->array.isValid) {
        printf("raid%d: Device already configured!\n", unit->unitNumber);
        return EINVAL;
    }
    auto* old = kmem_new<Old>();
    auto* config = kmem_new<rf_config>();
    // Runs on every return below, whether the copy fails or rf_construct has finished. The
    // converted configuration therefore lives no longer than this call.
    scope_exit release([=] {
        kmem_delete(old);
        kmem_delete(config);
    });
    if (const int error = copyin(user_ptr<const void>(vaddr_t(address)), old, sizeof(*old))) {
        unit->unitFlags |= UNIT_SHUTDOWN;
        return error;
    }
    convert_config(*old, config);
    return rf_construct(unit, config);
}

template <typename OldComponent>
static void convert_component(const rf_component& from, OldComponent* to)
{
    strlcpy(to->devname, from.componentName, sizeof(to->devname));
    to->status = from.compStatus;
    // Arrays here have a single row, so the row the old layout asks for is 0.
    to->spareRow = 0;
    to->spareCol = from.spareColumn;
    to->numBlocks = from.numBlocks;
    to->blockSize = int32_t(from.blockSize);
    to->partitionSize = from.partitionSize;
    to->auto_configured = from.autoConfigured;
    // The cast takes its type from the old record, so a device number is cut to whatever width
    // that release used.
    to->dev = decltype(to->dev)(from.componentDev);
}

template <typename Old>
static int info_old(rf_array* array, rf_user_address address)
{
    auto* info = kmem_new<rf_device_config>();
    auto* old = kmem_new<Old>(); // zeroed, padding too
    scope_exit release([=] {
        kmem_delete(info);
        kmem_delete(old);
    });
    TRY(rf_get_info(array, info));
    old->rows = 1;
    old->cols = info->dcColumns;
    old->maxqdepth = info->dcQueueDepth;
    old->ndevs = info->dcDevices;
    for (int c = 0; c < info->dcColumns; c++)
        convert_component(info->dcDevs[c], &old->devs[c]);
    old->nspares = info->dcSpares;
    for (int s = 0; s < info->dcSpares; s++)
        convert_component(info->dcSpareDevs[s], &old->spares[s]);
    // The full fixed-size record goes out, not just the slots in use. With 3 columns, device slots
    // 3 and up still hold the zeros from the allocation.
    return copyout(old, user_ptr<void>(vaddr_t(address)), sizeof(*old));
}

// Gives null both for a unit that was not found and for one not yet initialised, so callers need
// one test to answer ENXIO.
static raid_unit* configured_unit(dev_t dev)
{
    raid_unit* unit = raidget(disk_unit(dev), false);
    return unit && (unit->unitFlags & UNIT_INITED) ? unit : nullptr;
}

static int parvane_ioctl_80(dev_t dev, ioctl_word cmd, void* data, int flags, lwp* l)
{
    const rf_user_address address = *static_cast<rf_user_address*>(data);
    if (cmd == RFIOC_CONFIGURE80) {
        // Looks the unit up directly, because configured_unit would turn away a unit that has yet
        // to be configured.
        raid_unit* unit = raidget(disk_unit(dev), false);
        return unit ? configure_old<rf_config80>(unit, address) : ENXIO;
    }
    // Tested before the unit is looked up, so that a request of another release gets PASS_ON even
    // on an unconfigured unit, and not ENXIO.
    const bool known = cmd == RFIOC_FAIL_DISK80 || cmd == RFIOC_GET_LABEL80 || cmd == RFIOC_GET_INFO80 ||
                       cmd == RFIOC_RECON_PROGRESS80 || cmd == RFIOC_PARITY_PROGRESS80 ||
                       cmd == RFIOC_COPYBACK_PROGRESS80;
    if (!known)
        return PASS_ON;
    raid_unit* unit = configured_unit(dev);
    if (!unit)
        return ENXIO;
    rf_array* array = &unit->array;

    if (cmd == RFIOC_FAIL_DISK80) {
        // Here data is the request record itself and not the address of one, so address is not
        // used. The old row is dropped, and the current ioctl does the work.
        const auto* old = static_cast<rf_fail_request80*>(data);
        rf_fail_request request = {.frColumn = old->col, .frFlags = old->flags};
        return raidioctl(dev, RFIOC_FAIL_DISK, &request, flags, l);
    }
    if (cmd == RFIOC_GET_INFO80)
        return info_old<rf_device_config80>(array, address);
    if (cmd == RFIOC_GET_LABEL80) {
        rf_label label;
        // The caller's record is read first because rf_get_label is handed it to work on, then the
        // result is written over it at the same address.
        TRY(copyin(user_ptr<const void>(vaddr_t(address)), &label, sizeof(label)));
        TRY(rf_get_label(array, &label));
        return copyout(&label, user_ptr<void>(vaddr_t(address)), sizeof(label));
    }
    // Only the three progress requests are left here, so the last arm can stand for copyback
    // without a test. A request added to the known list needs its own branch above.
    const ioctl_word current = cmd == RFIOC_RECON_PROGRESS80    ? RFIOC_RECON_PROGRESS
                               : cmd == RFIOC_PARITY_PROGRESS80 ? RFIOC_PARITY_PROGRESS
                                                                : RFIOC_COPYBACK_PROGRESS;
    rf_progress record;
    TRY(rf_progress_of(array, current, &record));
    return copyout(&record, user_ptr<void>(vaddr_t(address)), sizeof(record));
}

static int parvane_ioctl_50(dev_t dev, ioctl_word cmd, void* data, int, lwp*)
{
    const rf_user_address address = *static_cast<rf_user_address*>(data);
    if (cmd == RFIOC_CONFIGURE50) {
        raid_unit* unit = raidget(disk_unit(dev), false);
        return unit ? configure_old<rf_config50>(unit, address) : ENXIO;
    }
    if (cmd != RFIOC_GET_INFO50)
        return PASS_ON;
    raid_unit* unit = configured_unit(dev);
    if (!unit)
        return ENXIO;
    return info_old<rf_device_config50>(&unit->array, address);
}

static int compat_raid_80_init()
{
    parvane_ioctl_80_hook.set(parvane_ioctl_80);
    return 0;
}

static int compat_raid_80_fini()
{
    parvane_ioctl_80_hook.unset();
    return 0;
}

static int compat_raid_50_init()
{
    parvane_ioctl_50_hook.set(parvane_ioctl_50);
    return 0;
}

static int compat_raid_50_fini()
{
    parvane_ioctl_50_hook.unset();
    return 0;
}

MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_EXEC, compat_raid_80, "raid,compat_80");
// Requiring compat_raid_80 means the 5.0 translation is not loaded without the 8.0 one.
MODULE_WITH_LIFE_CYCLE(MODULE_CLASS_EXEC, compat_raid_50, "raid,compat_50,compat_raid_80");
