// The parity map: a bit per region of the array, kept on every component, set before a write starts in the
// region and cleared once it has seen no write for a cooldown. After an unclean shutdown only the regions
// set need their parity rewritten.

#include "dev/parvane/rf_raid.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/callout.h"
#include "kern/time/time.h"
#include "lib/string.h"

// With these defaults a region stays set for 8 ticks of 40 s after its last write. The ticker is
// shared and may already be running when that write ends, so the first tick can come early and the
// bit clears after roughly 280 to 320 s.
inline constexpr int RF_PARITYMAP_DEFAULT_COOLDOWN = 8;
inline constexpr int RF_PARITYMAP_DEFAULT_TICKMS = 40000;
// regionState holds the cooldown negated in an int8_t, whose lowest value is -128.
inline constexpr int RF_PARITYMAP_MAX_COOLDOWN = 128;
inline constexpr int RF_PARITYMAP_MIN_TICKMS = 10;
inline constexpr uint64_t RF_PARITYMAP_REGION_BYTES = 25 * 1024 * 1024;

// Stays set from the arming of the ticker until rf_paritymap_checkwork finds no region cooling,
// which keeps rf_paritymap_end_region from arming it twice. TICK_FIRED marks a tick that went off
// and still waits to be worked.
inline constexpr int TICK_SCHEDULED = 1;
inline constexpr int TICK_FIRED = 2;

// The image on every live component, behind its label: bit (i mod 8) of byte i / 8 for region i, set dirty.
using rf_paritymap_ondisk = uint8_t[RF_PARITYMAP_NBYTE];
static_assert(sizeof(rf_paritymap_ondisk) == 512);

struct rf_paritymap_counters {
    uint64_t regionBegins;   // regions marked busy by writes
    uint64_t cacheSyncs;     // component cache flushes made for the map
    uint64_t clearingWrites; // map writes that cleared a region
};

// A region belongs in the disk image while its bootMap bit is set or its regionState is not 0.
// Where both locks are needed, mapLock is taken before flagsLock.
struct rf_paritymap {
    rf_paritymap_ondisk bootMap;           // regions to treat as dirty whatever their state
    rf_paritymap_ondisk diskMap;           // the image as last written
    int8_t regionState[RF_PARITYMAP_NREG]; // above 0 writes in progress; below 0 cooldown ticks left
    mutex mapLock;                         // the maps and their write-out
    mutex flagsLock;                       // tickFlags
    rf_array* ownerArray;
    // In data sectors of the array and a whole number of stripes, so that no stripe is shared by
    // two regions.
    uint64_t regionSize;
    callout ticker;
    rf_paritymap_params mapParams;
    int tickFlags;
    rf_paritymap_counters mapCounters;
};

void rf_paritymap_kern_write(rf_array* array, const uint8_t* map);
void rf_paritymap_kern_read(rf_array* array, uint8_t* map);
int rf_RewriteParityRange(rf_array* array, uint64_t first, uint64_t count);

bool rf_paritymap_ineligible(const rf_array* array)
{
    return array->layout.layoutEntry->faultsTolerated == 0;
}

// Takes the union, since a region that either image holds dirty may need its parity rewritten. The
// result tells whether the two differed beforehand: 0x01 merged with 0x02 leaves 0x03 and returns
// true.
bool rf_paritymap_merge(uint8_t* into, const uint8_t* from)
{
    bool differed = false;
    for (int i = 0; i < RF_PARITYMAP_NBYTE; i++) {
        differed |= into[i] != from[i];
        into[i] |= from[i];
    }
    return differed;
}

// Region 13 is bit 5 of byte 1, mask 0x20.
static bool bit(const uint8_t* map, int region) { return map[region / 8] & (1u << (region % 8)); }

// Builds the image afresh from bootMap and regionState and writes it to the components. The caller
// holds mapLock.
static void rf_paritymap_write_locked(rf_paritymap* map)
{
    bool clearing = false, dirtying = false;
    for (int i = 0; i < RF_PARITYMAP_NBYTE; i++) {
        uint8_t next = map->bootMap[i];
        for (int j = 0; j < 8; j++)
            if (map->regionState[8 * i + j])
                next |= uint8_t(1u << j);
        // With 0x05 on disk and 0x06 wanted, region 0 is being cleared and region 1 dirtied, so
        // both flags end up set and two cache flushes are counted.
        clearing |= (map->diskMap[i] & ~next) != 0;
        dirtying |= (next & ~map->diskMap[i]) != 0;
        map->diskMap[i] = next;
    }
    map->mapCounters.cacheSyncs += clearing + dirtying;
    map->mapCounters.clearingWrites += clearing;
    // The data and parity of a region must be out of the components' caches before its bit goes.
    // Otherwise a power loss could leave them out of step with nothing on disk to say so.
    if (clearing)
        (void)rf_sync_component_caches(map->ownerArray, 0);
    rf_paritymap_kern_write(map->ownerArray, map->diskMap);
    // A newly set bit must be on the medium before the write that needed it starts, and
    // rf_paritymap_begin_region returns only after this flush.
    if (dirtying)
        (void)rf_sync_component_caches(map->ownerArray, 0);
}

static void rf_paritymap_write(rf_paritymap* map)
{
    mutex_guard held(map->mapLock);
    rf_paritymap_write_locked(map);
}

// Long periods are divided first to keep the product within an int, at the price of the odd
// milliseconds: 131999 ms counts as 131 s.
static int ticks_of(int tickms) { return tickms > 131071 ? (tickms / 1000) * hz : tickms * hz / 1000; }

// Runs as a callout, which must not sleep, so it only leaves a flag and wakes the I/O thread. The
// map's disk writes are left to rf_paritymap_checkwork.
static void rf_paritymap_tick(void* argument)
{
    auto* map = static_cast<rf_paritymap*>(argument);
    {
        mutex_guard held(map->flagsLock);
        map->tickFlags |= TICK_FIRED;
    }
    rf_kick_io_thread(map->ownerArray);
}

// Works one tick: each cooling region moves a step towards 0, and the image is written once if at
// least one of them got there. Returns at once when no tick has fired.
void rf_paritymap_checkwork(rf_paritymap* map)
{
    {
        mutex_guard held(map->flagsLock);
        if (!(map->tickFlags & TICK_FIRED))
            return;
        map->tickFlags &= ~TICK_FIRED;
    }
    mutex_guard held(map->mapLock);
    bool cooling = false, write = false;
    for (int8_t& state : map->regionState) {
        if (state < 0) {
            cooling = true;
            if (++state == 0)
                write = true;
        }
    }
    // A region that reached 0 in this pass still counts as cooling, so one more tick follows and
    // finds nothing to do. TICK_SCHEDULED is cleared with mapLock still held: a write ending now
    // either was seen by the scan or finds the flag clear and arms the ticker itself.
    if (cooling) {
        callout_schedule(&map->ticker, ticks_of(map->mapParams.tickms));
    } else {
        mutex_guard flags(map->flagsLock);
        map->tickFlags &= ~TICK_SCHEDULED;
    }
    if (write)
        rf_paritymap_write_locked(map);
}

static void rf_paritymap_begin_region(rf_paritymap* map, int region)
{
    map->mapCounters.regionBegins++;
    mutex_guard held(map->mapLock);
    // A new write cancels the cooldown: from -5 the state goes to 0 and then to 1. The bit is
    // still set on disk at that point, so a region written again soon costs no map write.
    if (map->regionState[region] < 0)
        map->regionState[region] = 0;
    map->regionState[region]++;
    if (!bit(map->diskMap, region))
        rf_paritymap_write_locked(map);
}

static void rf_paritymap_end_region(rf_paritymap* map, int region)
{
    mutex_guard held(map->mapLock);
    // The cooldown starts only when the last of the overlapping writes in the region ends.
    if (--map->regionState[region] > 0)
        return;
    map->regionState[region] = int8_t(-map->mapParams.cooldown);
    mutex_guard flags(map->flagsLock);
    if (map->tickFlags & TICK_SCHEDULED)
        return;
    map->tickFlags |= TICK_SCHEDULED;
    callout_schedule(&map->ticker, ticks_of(map->mapParams.tickms));
}

template <typename Each>
static void each_region(rf_paritymap* map, uint64_t address, uint64_t count, Each each)
{
    // Without this, the address of the last sector would wrap for an empty range at 0.
    if (count == 0)
        return;
    // Both ends are inclusive. With regions of 1000 sectors, 200 sectors from 900 reach sector
    // 1099 and so touch regions 0 and 1.
    const uint64_t first = address / map->regionSize, last = (address + count - 1) / map->regionSize;
    for (uint64_t region = first; region <= last && region < RF_PARITYMAP_NREG; region++)
        each(map, int(region));
}

// Call before the write is started, and pair it with rf_paritymap_end for the same address and
// count, or the writes counted in regionState do not balance. It may wait for disk writes.
void rf_paritymap_begin(rf_paritymap* map, uint64_t address, uint64_t count)
{
    each_region(map, address, count, rf_paritymap_begin_region);
}

void rf_paritymap_end(rf_paritymap* map, uint64_t address, uint64_t count)
{
    each_region(map, address, count, rf_paritymap_end_region);
}

static int default_regions(const rf_array* array)
{
    const uint64_t bytes = array->sectorsPerComponent << array->sectorShift;
    // A component of 10 GiB gives 10240 / 25 = 409 regions, and one smaller than 25 MiB still gets
    // 1.
    return int(clamp<uint64_t>(bytes / RF_PARITYMAP_REGION_BYTES, 1, RF_PARITYMAP_NREG));
}

static void store_params_in_labels(rf_array* array, const rf_paritymap_params& params)
{
    for (int c = 0; c < array->columnCount; c++) {
        if (!rf_column_live(array, c))
            continue;
        rf_label* label = raidget_component_label(array, c);
        label->pmTickMs = params.tickms;
        label->pmCooldown = params.cooldown;
        label->pmRegions = params.regions;
        // A label marked as spared is changed in memory only. Spares in use are stored by the
        // second loop.
        if (label->labelStatus != COMP_SPARED)
            (void)raidflush_component_label(array, c);
    }
    for (int s = 0; s < array->spareCount; s++) {
        const int spare = array->columnCount + s;
        if (array->components[spare].compStatus != COMP_USED_SPARE)
            continue;
        rf_label* label = raidget_component_label(array, spare);
        label->pmTickMs = params.tickms;
        label->pmCooldown = params.cooldown;
        label->pmRegions = params.regions;
        (void)raidflush_component_label(array, spare);
    }
}

// A field of 0 in the request keeps the current value. All values are checked before the first is
// stored, so a refused request changes nothing.
int rf_paritymap_set_params(rf_paritymap* map, const rf_paritymap_params* request, int todisk)
{
    rf_array* array = map->ownerArray;
    const int cooldown = request->cooldown ? request->cooldown : map->mapParams.cooldown;
    const int tickms = request->tickms ? request->tickms : map->mapParams.tickms;
    int regions = request->regions ? request->regions : map->mapParams.regions;
    if (cooldown < 1 || cooldown > RF_PARITYMAP_MAX_COOLDOWN) {
        printf("raid%d: cooldown %d out of range\n", array->raidUnit, cooldown);
        return -1;
    }
    if (tickms < RF_PARITYMAP_MIN_TICKMS) {
        printf("raid%d: tick time %dms out of range\n", array->raidUnit, tickms);
        return -1;
    }
    // The cast turns a negative count into a huge one, so this one test refuses both.
    if (regions && unsigned(regions) > unsigned(RF_PARITYMAP_NREG)) {
        printf("raid%d: region count %u too large (more than %u)\n", array->raidUnit, unsigned(regions),
               unsigned(RF_PARITYMAP_NREG));
        return -1;
    }
    if (regions == 0)
        regions = default_regions(array);
    map->mapParams.cooldown = cooldown;
    map->mapParams.tickms = tickms;
    // The count is taken only while none is set. Later calls leave it, because regionSize and the
    // meaning of each bit on disk follow from it.
    if (map->mapParams.regions == 0)
        map->mapParams.regions = regions;
    map->mapCounters = {};
    if (todisk)
        store_params_in_labels(array, map->mapParams);
    return 0;
}

static rf_paritymap* rf_paritymap_init(rf_array* array, const rf_paritymap_params& params)
{
    auto* map = kmem_new<rf_paritymap>();
    map->ownerArray = array;
    mutex_init(&map->mapLock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&map->flagsLock, MUTEX_DEFAULT, IPL_NONE);
    // Parameters that came from a label may be out of range; the defaults then stand in for them.
    if (rf_paritymap_set_params(map, &params, 0)) {
        const rf_paritymap_params defaults = {RF_PARITYMAP_DEFAULT_COOLDOWN, RF_PARITYMAP_DEFAULT_TICKMS, 0};
        if (rf_paritymap_set_params(map, &defaults, 0)) {
            mutex_destroy(&map->mapLock);
            mutex_destroy(&map->flagsLock);
            kmem_delete(map);
            return nullptr;
        }
    }
    const uint64_t stripes = array->layout.stripeCount, regions = uint64_t(map->mapParams.regions);
    // Rounded up so that the regions cover the whole array: 1000 stripes in 409 regions make 3
    // stripes each. The last regions may then lie past the end, which rf_paritymap_rewrite allows
    // for.
    map->regionSize = ((stripes + regions - 1) / regions) * array->layout.dataSectorsPerStripe;
    callout_init(&map->ticker, CALLOUT_MPSAFE);
    callout_setfunc(&map->ticker, rf_paritymap_tick, map);
    rf_paritymap_kern_read(array, map->bootMap);
    // diskMap has to match what the components hold, since writes are skipped or flushed according
    // to the difference from it.
    memcpy(map->diskMap, map->bootMap, sizeof(map->diskMap));
    return map;
}

static void rf_paritymap_destroy(rf_paritymap* map, bool force)
{
    // Waits for a running tick to finish. The tick takes flagsLock, so that lock must not be held
    // here.
    callout_halt(&map->ticker, nullptr);
    callout_destroy(&map->ticker);
    if (!force) {
        mutex_guard held(map->mapLock);
        // An orderly end does not wait for cooldowns. What stays set on disk is bootMap and the
        // regions with writes still in progress.
        for (int8_t& state : map->regionState)
            if (state < 0)
                state = 0;
        rf_paritymap_write_locked(map);
    }
    mutex_destroy(&map->mapLock);
    mutex_destroy(&map->flagsLock);
    kmem_delete(map);
}

// Every region dirty, or every region clean.
static void rf_paritymap_invalidate(rf_paritymap* map)
{
    mutex_guard held(map->mapLock);
    memset(map->bootMap, 0xff, sizeof(map->bootMap));
}

// Like rf_paritymap_invalidate, this changes only bootMap in memory; rf_paritymap_attach follows
// both with a write.
static void rf_paritymap_forceclean(rf_paritymap* map)
{
    mutex_guard held(map->mapLock);
    memset(map->bootMap, 0, sizeof(map->bootMap));
}

// Settles from the component labels whether a map is used and whether its stored bits can be
// believed, then stamps the labels to match. With force the labels are not consulted and every
// region starts dirty.
int rf_paritymap_attach(rf_array* array, int force)
{
    if (rf_paritymap_ineligible(array))
        return 0;
    rf_paritymap_params params = {RF_PARITYMAP_DEFAULT_COOLDOWN, RF_PARITYMAP_DEFAULT_TICKMS, 0};
    bool enabled = true, invalidate = false, have_regions = false;
    if (force) {
        invalidate = true;
    } else {
        for (int c = 0; c < array->columnCount; c++) {
            if (!rf_column_live(array, c))
                continue;
            const rf_label* label = raidget_component_label(array, c);
            // One live component with the flag is enough to turn the map off.
            if (label->pmFlags & RF_PMLABEL_DISABLE)
                enabled = false;
            if (!(label->pmFlags & RF_PMLABEL_VALID)) {
                invalidate = true;
                continue;
            }
            params.tickms = label->pmTickMs;
            params.cooldown = label->pmCooldown;
            if (!have_regions) {
                params.regions = label->pmRegions;
                have_regions = true;
            } else if (label->pmRegions != params.regions) {
                // With another region count the same bit covers other sectors, so the stored
                // images cannot be combined.
                invalidate = true;
            }
            if (!(label->pmFlags & RF_PMLABEL_WASUSED) || label->pmModCount != label->labelModCount)
                invalidate = true;
        }
    }
    if (enabled) {
        rf_paritymap* map = rf_paritymap_init(array, params);
        if (!map)
            return 0;
        if (force || invalidate) {
            // The stored bits are of no use here, so the array's overall parity state decides: all
            // regions dirty unless it is known to be clean.
            if (force || array->parityStatus != PARITY_CLEAN)
                rf_paritymap_invalidate(map);
            else
                rf_paritymap_forceclean(map);
            rf_paritymap_write(map);
        }
        array->parityMap = map;
        params = map->mapParams;
    }
    for (int c = 0; c < array->columnCount; c++) {
        if (!rf_column_live(array, c))
            continue;
        rf_label* label = raidget_component_label(array, c);
        // Running without the map leaves out the was-used flag. The next attach with the map
        // enabled then drops the stored bits, which missed the writes made in between.
        label->pmFlags = RF_PMLABEL_VALID | (enabled ? RF_PMLABEL_WASUSED : RF_PMLABEL_DISABLE);
        label->pmTickMs = params.tickms;
        label->pmCooldown = params.cooldown;
        label->pmRegions = params.regions;
        (void)raidflush_component_label(array, c);
    }
    return 0;
}

void rf_paritymap_detach(rf_array* array)
{
    rf_paritymap* map;
    {
        spin_guard held(array->ioDoneLock);
        // Only the pointer is taken under the spin lock. Destroying the map sleeps on mutexes and
        // disk writes, so it has to come after the lock is released.
        map = std::exchange(array->parityMap, nullptr);
    }
    if (map)
        rf_paritymap_destroy(map, false);
}

void rf_paritymap_init_label(rf_paritymap* map, rf_label* label)
{
    if (!map)
        return;
    label->pmFlags = RF_PMLABEL_VALID | RF_PMLABEL_WASUSED;
    label->pmTickMs = map->mapParams.tickms;
    label->pmCooldown = map->mapParams.cooldown;
    label->pmRegions = map->mapParams.regions;
}

void rf_paritymap_status(rf_paritymap* map, rf_paritymap_stat* status)
{
    zero(*status);
    if (!map)
        return;
    status->enabled = 1;
    status->cooldown = map->mapParams.cooldown;
    status->tickms = map->mapParams.tickms;
    status->regions = map->mapParams.regions;
    status->region_size = map->regionSize;
    mutex_guard held(map->mapLock);
    // The image as last written, so regions still cooling show as set.
    memcpy(status->map, map->diskMap, sizeof(status->map));
    status->regionBegins = map->mapCounters.regionBegins;
    status->cacheSyncs = map->mapCounters.cacheSyncs;
    status->clearingWrites = map->mapCounters.clearingWrites;
}

// The first live component answers for all, as rf_paritymap_set_disable stores the flag on each
// live one. Without a live component the answer is 0.
int rf_paritymap_get_disable(rf_array* array)
{
    for (int c = 0; c < array->columnCount; c++)
        if (rf_column_live(array, c))
            return (raidget_component_label(array, c)->pmFlags & RF_PMLABEL_DISABLE) ? 1 : 0;
    return 0;
}

// Changes the labels only. A map already attached goes on working, and the flag counts at the next
// rf_paritymap_attach.
void rf_paritymap_set_disable(rf_array* array, int disable)
{
    for (int c = 0; c < array->columnCount; c++) {
        if (!rf_column_live(array, c))
            continue;
        rf_label* label = raidget_component_label(array, c);
        if (disable)
            label->pmFlags |= RF_PMLABEL_DISABLE;
        else
            label->pmFlags &= ~RF_PMLABEL_DISABLE;
        (void)raidflush_component_label(array, c);
    }
}

// Looks at bootMap, not diskMap: a region that is set merely because of recent writes is not
// reported. Sectors beyond the last region give false.
bool rf_paritymap_test(rf_paritymap* map, uint64_t sector)
{
    mutex_guard held(map->mapLock);
    const uint64_t region = sector / map->regionSize;
    return region < RF_PARITYMAP_NREG && bit(map->bootMap, int(region));
}

// Rewrites the parity of the regions set in bootMap, clearing each as it succeeds. A region that fails stays
// set, on disk as well, so that the next rewrite tries it again.
int rf_paritymap_rewrite(rf_paritymap* map)
{
    rf_array* array = map->ownerArray;
    int result = 0;
    for (int region = 0; region < map->mapParams.regions; region++) {
        bool set;
        {
            // The lock is held for the look at the bit only, so that writes can go on while the
            // region's parity is rewritten.
            mutex_guard held(map->mapLock);
            set = bit(map->bootMap, region);
        }
        if (!set)
            continue;
        const uint64_t first = uint64_t(region) * map->regionSize;
        if (first >= array->arraySectors)
            break;
        // The last region is cut at the end of the array: with 2500 sectors and regions of 1000,
        // region 2 has 500.
        const uint64_t count = min(first + map->regionSize, array->arraySectors) - first;
        if (rf_RewriteParityRange(array, first, count) == 0) {
            mutex_guard held(map->mapLock);
            map->bootMap[region / 8] &= uint8_t(~(1u << (region % 8)));
            // The disk bit goes only if the region has no writes in progress or cooling, since
            // regionState is merged in again.
            rf_paritymap_write_locked(map);
        } else {
            result = 1;
            // Other failures let the walk go on to the next region, but a shutdown ends it here.
            if (array->waitShutdown)
                return 1;
        }
    }
    rf_paritymap_write(map);
    return result;
}
