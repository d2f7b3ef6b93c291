// The layout switch and the four levels: where each array sector, and the parity or mirror that protects
// it, lies on the components.

#include "dev/parvane/rf_dag.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"

// Level 0: stripes without redundancy.

static void rf_MapSectorRAID0(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    // Units go round the columns, and a full round moves one unit down the disks. With U = 64 and
    // N = 4, sector 333 is unit 5 at offset 13, so it falls on column 1 at disk sector 1 * 64 + 13
    // = 77.
    const uint64_t U = array->layout.sectorsPerStripeUnit, N = array->columnCount;
    const uint64_t su = sector / U;
    *column = int(su % N);
    *disk_sector = (su / N) * U + sector % U;
}

// rf_MapAccess asks for parity only when a level tolerates exactly one fault, so these zeros just
// fill the outputs and are no real location.
static void rf_MapParityRAID0(const rf_array*, uint64_t, int* column, uint64_t* disk_sector)
{
    *column = 0;
    *disk_sector = 0;
}

// Level 1: pairs of columns, primary then mirror.

static void rf_MapSectorRAID1(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    // Units are dealt out over pairs, and the data address names the even column. With U = 64 and
    // four columns, sector 333 is unit 5: pair 5 % 2 = 1, so column 2, at disk sector 2 * 64 + 13
    // = 141.
    const uint64_t U = array->layout.sectorsPerStripeUnit, pairs = array->columnCount / 2;
    const uint64_t su = sector / U;
    *column = int(2 * (su % pairs));
    *disk_sector = (su / pairs) * U + sector % U;
}

static void rf_MapParityRAID1(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    // The mirror is one column to the right at the same disk sector, which relies on
    // rf_ConfigureRAID1 refusing an odd column count.
    rf_MapSectorRAID1(array, sector, column, disk_sector);
    *column += 1;
}

// Level 4: parity on the last column.

static void rf_MapSectorRAID4(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit, D = array->layout.dataColumns;
    const uint64_t su = sector / U;
    *column = int(su % D);
    *disk_sector = (su / D) * U + sector % U;
}

static void rf_MapParityRAID4(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    // The offset within the unit is kept, so a caller that wants the start of the parity unit
    // passes a unit boundary, as rf_MapAccess does.
    const uint64_t U = array->layout.sectorsPerStripeUnit, D = array->layout.dataColumns;
    *column = int(D);
    *disk_sector = (sector / U / D) * U + sector % U;
}

// Level 5: the parity moves one column to the left with each stripe, and the data follows it.

static void rf_MapSectorRAID5(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit, N = array->columnCount;
    const uint64_t D = array->layout.dataColumns;
    // A stripe has D = N - 1 units but the column is taken modulo N, so each stripe starts one
    // column further left. With N = 5, units 4 to 7 form stripe 1 and lie on columns 4, 0, 1 and
    // 2. The disk offset divides by D because the stripe number sets the row.
    const uint64_t su = sector / U;
    *column = int(su % N);
    *disk_sector = (su / D) * U + sector % U;
}

static void rf_MapParityRAID5(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit, N = array->columnCount;
    const uint64_t D = array->layout.dataColumns;
    // Parity takes the column the data leaves free: for N = 5, stripe 0 uses column 4, stripe 1
    // column 3, stripe 4 column 0, and stripe 5 column 4 again. This formula, rf_MapSectorRAID5
    // and the table of rf_ConfigureRAID5 must change together, or parity would land on data.
    const uint64_t stripe = sector / U / D;
    *column = int(D - stripe % N);
    *disk_sector = stripe * U + sector % U;
}

// Levels 0 and 4 have one row of columns for every stripe.
static const int* first_row(const rf_array* array, uint64_t)
{
    return array->layout.layoutInfo->columnTable[0];
}
constexpr auto& rf_IdentifyStripeRAID0 = first_row;
constexpr auto& rf_IdentifyStripeRAID4 = first_row;

static const int* rf_IdentifyStripeRAID1(const rf_array* array, uint64_t address)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit;
    return array->layout.layoutInfo->columnTable[(address / U) % (array->columnCount / 2)];
}

// The rotation repeats after N stripes, so N rows are enough. With five columns and U = 64,
// address 333 is in stripe 1 and gets row 1, which reads 4, 0, 1, 2, 3 with the parity column
// last.
static const int* rf_IdentifyStripeRAID5(const rf_array* array, uint64_t address)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit, N = array->columnCount;
    return array->layout.layoutInfo->columnTable[(address / U / array->layout.dataColumns) % N];
}

// Every level's parity stripe is the stripe itself.
static uint64_t same_stripe(const rf_layout*, uint64_t stripe, int* ruIndex)
{
    *ruIndex = 0;
    return stripe;
}
constexpr auto& rf_MapSIDToPSIDRAID0 = same_stripe;
constexpr auto& rf_MapSIDToPSIDRAID1 = same_stripe;
constexpr auto& rf_MapSIDToPSIDRAID4 = same_stripe;
constexpr auto& rf_MapSIDToPSIDRAID5 = same_stripe;

// These defaults apply when rf_forceHeadSepLimit is negative; level 0 supplies none and gets -1.
static int64_t rf_GetDefaultHeadSepLimitRAID1(const rf_array*) { return 10; }
static int64_t rf_GetDefaultHeadSepLimitRAID4(const rf_array*) { return 20; }
static int64_t rf_GetDefaultHeadSepLimitRAID5(const rf_array*) { return 10; }
static int rf_GetDefaultNumFloatingReconBuffersRAID4(const rf_array*) { return 20; }
static int rf_GetDefaultNumFloatingReconBuffersRAID5(const rf_array*) { return 20; }

static int rf_VerifyParityRAID0(rf_array*, uint64_t, bool) { return PARITY_CORRECT; }

// The level's record and its table of rows of `columns` entries, freed with the array.
static int** make_table(rf_array* array, int rows, int columns)
{
    // Both the record and the table go on the cleanup list, so a later configuration error needs
    // no freeing here and neither may be freed singly.
    auto* info = static_cast<rf_level_info*>(rf_alloc_list_take(array->cleanupList, sizeof(rf_level_info)));
    info->columnTable = rf_make_2d_array(rows, columns, array->cleanupList);
    array->layout.layoutInfo = info;
    return info->columnTable;
}

// sectorsPerStripeUnit must be set before this runs. Five level 5 columns of 1000 units with U =
// 64 give 4 * 64 = 256 data sectors per stripe and 256000 for the array; parity is not counted in
// arraySectors, the limit rf_MapAccess checks against.
static void set_geometry(rf_array* array, uint64_t stripes, uint64_t data_columns, uint64_t parity_columns)
{
    rf_layout& layout = array->layout;
    layout.stripeCount = stripes;
    layout.dataColumns = data_columns;
    layout.parityColumns = parity_columns;
    layout.dataSectorsPerStripe = data_columns * layout.sectorsPerStripeUnit;
    array->arraySectors = stripes * layout.dataSectorsPerStripe;
}

// Levels 0 and 4: one row of the columns in order, the last `parity_columns` of them for parity.
static int configure_one_row(rf_array* array, int parity_columns)
{
    const int N = array->columnCount;
    // One data column must remain, so level 0 accepts a single column and level 4 needs two. This
    // keeps dataColumns, a divisor in the mapping, above zero.
    if (N < parity_columns + 1)
        return EINVAL;
    int** table = make_table(array, 1, N);
    for (int j = 0; j < N; j++)
        table[0][j] = j;
    set_geometry(array, array->layout.stripeUnitsPerDisk, uint64_t(N - parity_columns),
                 uint64_t(parity_columns));
    return 0;
}

static int rf_ConfigureRAID0(rf_shutdown_entry**, rf_array* array, const rf_config*)
{
    return configure_one_row(array, 0);
}

static int rf_ConfigureRAID1(rf_shutdown_entry**, rf_array* array, const rf_config*)
{
    const int N = array->columnCount;
    if (N < 2 || N % 2)
        return EINVAL;
    int** table = make_table(array, N / 2, 2);
    for (int k = 0; k < N / 2; k++) {
        table[k][0] = 2 * k;
        table[k][1] = 2 * k + 1;
    }
    // Each pair brings its own stripes of one data unit: four columns of 1000 units make 2 * 1000
    // = 2000 stripes.
    set_geometry(array, uint64_t(N / 2) * array->layout.stripeUnitsPerDisk, 1, 1);
    return 0;
}

static int rf_ConfigureRAID4(rf_shutdown_entry**, rf_array* array, const rf_config*)
{
    return configure_one_row(array, 1);
}

static int rf_ConfigureRAID5(rf_shutdown_entry**, rf_array* array, const rf_config*)
{
    const int N = array->columnCount;
    if (N < 2)
        return EINVAL;
    int** table = make_table(array, N, N);
    // Row r holds the data columns of stripe r in order, then its parity column. The difference
    // can be negative and C++ keeps the sign in a remainder, so N is added before the second
    // modulo: N = 5, r = 1, j = 0 gives (-1 + 5) % 5 = 4.
    for (int r = 0; r < N; r++)
        for (int j = 0; j < N; j++)
            table[r][j] = ((j - r) % N + N) % N;
    set_geometry(array, array->layout.stripeUnitsPerDisk, N - 1, 1);
    array->layout.dataStripeUnitsPerDisk = array->layout.stripeUnitsPerDisk;
    return 0;
}

// Graph choice

rf_dag_builder rf_RAID0DagSelect(rf_array* array, char type, rf_stripe_map*)
{
    {
        // A single failure anywhere in the array refuses level 0 access, even to units on live
        // columns.
        spin_guard held(array->arrayLock);
        if (array->failureCount > 0)
            return nullptr;
    }
    return type == RF_IO_TYPE_READ ? rf_CreateFaultFreeReadDAG : rf_CreateRAID0WriteDAG;
}

// A failed unit that reconstruction has already rebuilt is served from where it was rebuilt, as a
// fault-free one.
static void redirect_to_spare(rf_array* array, rf_stripe_map* map)
{
    if (map->failedCount == 0)
        return;
    rf_disk_addr* failed = map->failedAddrs[0];
    const rf_component& component = array->components[failed->column];
    // After a finished reconstruction the whole component counts as rebuilt; while one is running,
    // the sector's own unit has to be looked up.
    const bool rebuilt = array->arrayStatus == ARRAY_RECONFIGURED ||
                         (array->arrayStatus == ARRAY_RECONSTRUCTING &&
                          rf_unit_rebuilt(array, failed->column, failed->diskSector));
    if (!rebuilt)
        return;
    failed->column = component.spareColumn;
    // Split parity has two addresses on one column, but just one of them is recorded as failed.
    // The other must move too, or part of the parity would still go to the dead component.
    if (rf_disk_addr* first = map->parityAddrs; first && first->nextAddr) {
        if (failed == first)
            first->nextAddr->column = failed->column;
        else if (failed == first->nextAddr)
            first->column = failed->column;
    }
    // The address is served now: a builder that skips failed addresses must write it.
    map->failedData = map->failedParity = 0;
    // Totals and list are cleared together, so the selectors and rf_PrintFullAccessStripeMap agree
    // that nothing failed.
    map->failedAddrs[0] = nullptr;
    map->failedCount = 0;
}

rf_dag_builder rf_RAID1DagSelect(rf_array* array, char type, rf_stripe_map* map)
{
    // Failures are judged per pair from the map, not from failureCount, so a four-column array can
    // lose columns 0 and 2 and still get graphs.
    if (map->failedData + map->failedParity > 1)
        return nullptr;
    if (map->failedData + map->failedParity == 1)
        redirect_to_spare(array, map);
    // failedData is tested after the redirect, so a rebuilt primary takes the ordinary read. A
    // dead mirror alone does not make a read degraded.
    if (type == RF_IO_TYPE_READ)
        return map->failedData ? rf_CreateRaidOneDegradedReadDAG : rf_CreateMirrorIdleReadDAG;
    return rf_CreateRaidOneWriteDAG;
}

rf_dag_builder rf_RaidFiveDagSelect(rf_array* array, char type, rf_stripe_map* map)
{
    int failures;
    {
        spin_guard held(array->arrayLock);
        failures = array->failureCount;
    }
    // Unlike level 1, a second failure anywhere in the array refuses the access, because single
    // parity can stand in for one lost column.
    if (map->failedData + map->failedParity > 1 || failures > 1)
        return nullptr;
    if (map->failedData + map->failedParity == 1)
        redirect_to_spare(array, map);
    if (type == RF_IO_TYPE_READ)
        return map->failedData ? rf_CreateRaidFiveDegradedReadDAG : rf_CreateFaultFreeReadDAG;
    const uint64_t D = array->layout.dataColumns;
    if (map->failedData == 0 && map->failedParity == 0) {
        // A large write needs more than half of the data units: with D = 4, three qualify and two
        // do not. Split parity rules it out. The stripe check also covers units this write does
        // not touch, and it comes last because it can set MAP_REDIR_LARGE_WRITE in the map, which
        // must not happen to a write that ends up small.
        const bool large = !rf_suppressLocksAndLargeWrites &&
                           (uint64_t(map->unitsTouched) > D / 2 || D == 1) && !map->parityAddrs->nextAddr &&
                           !rf_CheckStripeForFailures(array, map);
        return large ? rf_CreateLargeWriteDAG : rf_CreateSmallWriteDAG;
    }
    if (map->failedParity)
        return rf_CreateNonRedundantWriteDAG;
    // With U = 64, 20 sectors of the lost unit alone qualify, and so do all 64 of them along with
    // other units. Twenty sectors of it together with another unit fit neither test and get null.
    if (map->unitsTouched == 1 || map->failedAddrs[0]->sectorCount == array->layout.sectorsPerStripeUnit)
        return rf_CreateDegradedWriteDAG;
    return nullptr;
}

// rf_GetLayout searches this table by parityChar, and the empty last record, whose parityChar is
// zero, ends the search and must stay last. faultsTolerated decides whether maps carry parity
// addresses, and a null headSepDefault or floatBufDefault selects the general default.
static constexpr rf_layout_entry mapsw[] = {
    {
        .parityChar = '0',
        .levelName = "RAID Level 0",
        .configure = rf_ConfigureRAID0,
        .mapSector = rf_MapSectorRAID0,
        .mapParity = rf_MapParityRAID0,
        .mapSecondParity = nullptr,
        .identifyStripe = rf_IdentifyStripeRAID0,
        .selectDag = rf_RAID0DagSelect,
        .mapStripeId = rf_MapSIDToPSIDRAID0,
        .headSepDefault = nullptr,
        .floatBufDefault = nullptr,
        .spareUnitCount = nullptr,
        .submitReconBuffer = nullptr,
        .verifyParity = rf_VerifyParityRAID0,
        .faultsTolerated = 0,
        .layoutFlags = 0,
    },
    {
        .parityChar = '1',
        .levelName = "RAID Level 1",
        .configure = rf_ConfigureRAID1,
        .mapSector = rf_MapSectorRAID1,
        .mapParity = rf_MapParityRAID1,
        .mapSecondParity = nullptr,
        .identifyStripe = rf_IdentifyStripeRAID1,
        .selectDag = rf_RAID1DagSelect,
        .mapStripeId = rf_MapSIDToPSIDRAID1,
        .headSepDefault = rf_GetDefaultHeadSepLimitRAID1,
        .floatBufDefault = nullptr,
        .spareUnitCount = nullptr,
        .submitReconBuffer = rf_SubmitReconBufferRAID1,
        .verifyParity = rf_VerifyParityRAID1,
        .faultsTolerated = 1,
        .layoutFlags = 0,
    },
    {
        .parityChar = '4',
        .levelName = "RAID Level 4",
        .configure = rf_ConfigureRAID4,
        .mapSector = rf_MapSectorRAID4,
        .mapParity = rf_MapParityRAID4,
        .mapSecondParity = nullptr,
        .identifyStripe = rf_IdentifyStripeRAID4,
        .selectDag = rf_RaidFiveDagSelect,
        .mapStripeId = rf_MapSIDToPSIDRAID4,
        .headSepDefault = rf_GetDefaultHeadSepLimitRAID4,
        .floatBufDefault = rf_GetDefaultNumFloatingReconBuffersRAID4,
        .spareUnitCount = nullptr,
        .submitReconBuffer = rf_SubmitReconBufferBasic,
        .verifyParity = rf_VerifyParityBasic,
        .faultsTolerated = 1,
        .layoutFlags = 0,
    },
    {
        .parityChar = '5',
        .levelName = "RAID Level 5",
        .configure = rf_ConfigureRAID5,
        .mapSector = rf_MapSectorRAID5,
        .mapParity = rf_MapParityRAID5,
        .mapSecondParity = nullptr,
        .identifyStripe = rf_IdentifyStripeRAID5,
        .selectDag = rf_RaidFiveDagSelect,
        .mapStripeId = rf_MapSIDToPSIDRAID5,
        .headSepDefault = rf_GetDefaultHeadSepLimitRAID5,
        .floatBufDefault = rf_GetDefaultNumFloatingReconBuffersRAID5,
        .spareUnitCount = nullptr,
        .submitReconBuffer = rf_SubmitReconBufferBasic,
        .verifyParity = rf_VerifyParityBasic,
        .faultsTolerated = 1,
        .layoutFlags = 0,
    },
    {},
};

int64_t rf_GetDefaultHeadSepLimit(const rf_array* array)
{
    const rf_layout_entry* entry = array->layout.layoutEntry;
    return entry->headSepDefault ? entry->headSepDefault(array) : -1;
}

int rf_GetDefaultNumFloatingReconBuffers(const rf_array* array)
{
    const rf_layout_entry* entry = array->layout.layoutEntry;
    // Without a level default the count is three per column, so a four-column level 1 array gets
    // 12.
    return entry->floatBufDefault ? entry->floatBufDefault(array) : 3 * array->columnCount;
}

// The result points into the static table and is not freed. An unknown character, or zero, gives
// null.
const rf_layout_entry* rf_GetLayout(char parityChar)
{
    for (const rf_layout_entry* entry = mapsw; entry->parityChar; entry++)
        if (entry->parityChar == parityChar)
            return entry;
    return nullptr;
}

// The order matters: the level's configure function reads the unit sizes stored before it, and the
// defaults at the end read layoutEntry. The stripe unit must be checked first because it divides
// the component size.
int rf_ConfigureLayout(rf_shutdown_entry** list, rf_array* array, const rf_config* config)
{
    rf_layout& layout = array->layout;
    const int unit = array->raidUnit;
    if (config->cfgSectPerSU <= 0) {
        printf("raid%d: Invalid sectorsPerStripeUnit: %d\n", unit, int(config->cfgSectPerSU));
        return EINVAL;
    }
    if (config->cfgSUsPerPU <= 0) {
        printf("raid%d: Invalid StripeUnitsPerParityUnit: %d\n", unit, int(config->cfgSUsPerPU));
        return EINVAL;
    }
    if (config->cfgSUsPerRU <= 0) {
        printf("raid%d: Invalid StripeUnitsPerReconstructUnit: %d\n", unit, int(config->cfgSUsPerRU));
        return EINVAL;
    }
    // Every level maps a stripe to the parity stripe of the same number: other unit counts would make
    // reconstruction cover the wrong ranges.
    if (config->cfgSUsPerPU != 1 || config->cfgSUsPerRU != 1)
        return EINVAL;
    layout.sectorsPerStripeUnit = uint64_t(config->cfgSectPerSU);
    layout.StripeUnitsPerParityUnit = 1;
    layout.StripeUnitsPerReconstructUnit = 1;
    // A partial unit at the end of a component is dropped: 1000 sectors with U = 64 give 15 units,
    // and sectorsPerComponent is later trimmed to 960.
    layout.stripeUnitsPerDisk = array->sectorsPerComponent / layout.sectorsPerStripeUnit;

    const rf_layout_entry* entry = rf_GetLayout(config->cfgParityConfig);
    if (!entry) {
        printf("Unknown parity configuration '%c'", config->cfgParityConfig);
        return EINVAL;
    }
    layout.layoutEntry = entry;
    TRY(entry->configure(list, array, config));
    if (layout.stripeUnitsPerDisk == 0)
        return EINVAL; // a stripe unit larger than the components
    array->sectorsPerComponent = layout.sectorsPerStripeUnit * layout.stripeUnitsPerDisk;
    // A negative setting means no override, while zero counts as a forced value.
    array->floatingReconBuffers = rf_forceNumFloatingReconBufs < 0
                                      ? rf_GetDefaultNumFloatingReconBuffers(array)
                                      : rf_forceNumFloatingReconBufs;
    array->headSepLimit =
        rf_forceHeadSepLimit < 0 ? rf_GetDefaultHeadSepLimit(array) : int64_t(rf_forceHeadSepLimit);
    return 0;
}
