// The layout switch and the four levels: where each array sector, and the parity or mirror that protects
// it, lies on the components.

#include "dev/parvane/rf_dag.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"

// Level 0: stripes without redundancy.

static void rf_MapSectorRAID0(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit, N = array->columnCount;
    const uint64_t su = sector / U;
    *column = int(su % N);
    *disk_sector = (su / N) * U + sector % U;
}

static void rf_MapParityRAID0(const rf_array*, uint64_t, int* column, uint64_t* disk_sector)
{
    *column = 0;
    *disk_sector = 0;
}

// Level 1: pairs of columns, primary then mirror.

static void rf_MapSectorRAID1(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit, pairs = array->columnCount / 2;
    const uint64_t su = sector / U;
    *column = int(2 * (su % pairs));
    *disk_sector = (su / pairs) * U + sector % U;
}

static void rf_MapParityRAID1(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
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
    const uint64_t U = array->layout.sectorsPerStripeUnit, D = array->layout.dataColumns;
    *column = int(D);
    *disk_sector = (sector / U / D) * U + sector % U;
}

// Level 5: the parity moves one column to the left with each stripe, and the data follows it.

static void rf_MapSectorRAID5(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit, N = array->columnCount;
    const uint64_t D = array->layout.dataColumns;
    const uint64_t su = sector / U;
    *column = int(su % N);
    *disk_sector = (su / D) * U + sector % U;
}

static void rf_MapParityRAID5(const rf_array* array, uint64_t sector, int* column, uint64_t* disk_sector)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit, N = array->columnCount;
    const uint64_t D = array->layout.dataColumns;
    const uint64_t stripe = sector / U / D;
    *column = int(D - stripe % N);
    *disk_sector = stripe * U + sector % U;
}

static const int* rf_IdentifyStripeSingleRow(const rf_array* array, uint64_t)
{
    return array->layout.columnTable;
}

static const int* rf_IdentifyStripeRAID1(const rf_array* array, uint64_t address)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit;
    return array->layout.columnTable + 2 * ((address / U) % (array->columnCount / 2));
}

static const int* rf_IdentifyStripeRAID5(const rf_array* array, uint64_t address)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit, N = array->columnCount;
    const uint64_t row = (address / U / array->layout.dataColumns) % N;
    return array->layout.columnTable + row * N;
}

static void make_table(rf_array* array, size_t entries)
{
    array->layout.columnTableSize = entries;
    array->layout.columnTable = kmem_new_array<int>(entries);
}

static void set_geometry(rf_array* array, uint64_t stripes, uint64_t data_columns, uint64_t parity_columns)
{
    rf_layout& layout = array->layout;
    layout.stripeCount = stripes;
    layout.dataColumns = data_columns;
    layout.parityColumns = parity_columns;
    layout.dataSectorsPerStripe = data_columns * layout.sectorsPerStripeUnit;
    array->arraySectors = stripes * layout.dataSectorsPerStripe;
}

static int rf_ConfigureRAID0(rf_array* array)
{
    const int N = array->columnCount;
    if (N < 1)
        return EINVAL;
    make_table(array, N);
    for (int j = 0; j < N; j++)
        array->layout.columnTable[j] = j;
    set_geometry(array, array->layout.stripeUnitsPerDisk, N, 0);
    return 0;
}

static int rf_ConfigureRAID1(rf_array* array)
{
    const int N = array->columnCount;
    if (N < 2 || N % 2)
        return EINVAL;
    make_table(array, N);
    for (int j = 0; j < N; j++)
        array->layout.columnTable[j] = j;
    set_geometry(array, uint64_t(N / 2) * array->layout.stripeUnitsPerDisk, 1, 1);
    return 0;
}

static int rf_ConfigureRAID4(rf_array* array)
{
    const int N = array->columnCount;
    if (N < 2)
        return EINVAL;
    make_table(array, N);
    for (int j = 0; j < N; j++)
        array->layout.columnTable[j] = j;
    set_geometry(array, array->layout.stripeUnitsPerDisk, N - 1, 1);
    return 0;
}

static int rf_ConfigureRAID5(rf_array* array)
{
    const int N = array->columnCount;
    if (N < 2)
        return EINVAL;
    make_table(array, size_t(N) * N);
    for (int r = 0; r < N; r++)
        for (int j = 0; j < N; j++)
            array->layout.columnTable[r * N + j] = ((j - r) % N + N) % N;
    set_geometry(array, array->layout.stripeUnitsPerDisk, N - 1, 1);
    array->layout.dataStripeUnitsPerDisk = array->layout.stripeUnitsPerDisk;
    return 0;
}

// Graph choice

rf_dag_builder rf_RAID0DagSelect(rf_array* array, char type, rf_stripe_map*)
{
    {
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
    const bool rebuilt = array->arrayStatus == ARRAY_RECONFIGURED ||
                         (array->arrayStatus == ARRAY_RECONSTRUCTING &&
                          rf_unit_rebuilt(array, failed->column, failed->diskSector));
    if (!rebuilt)
        return;
    failed->column = component.spareColumn;
    if (rf_disk_addr* first = map->parityAddrs; first && first->nextAddr) {
        if (failed == first)
            first->nextAddr->column = failed->column;
        else if (failed == first->nextAddr)
            first->column = failed->column;
    }
    // The address is served now: a builder that skips failed addresses must write it.
    map->failedData = map->failedParity = 0;
    map->failedAddrs[0] = nullptr;
    map->failedCount = 0;
}

rf_dag_builder rf_RAID1DagSelect(rf_array* array, char type, rf_stripe_map* map)
{
    if (map->failedData + map->failedParity > 1)
        return nullptr;
    if (map->failedData + map->failedParity == 1)
        redirect_to_spare(array, map);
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
    if (map->failedData + map->failedParity > 1 || failures > 1)
        return nullptr;
    if (map->failedData + map->failedParity == 1)
        redirect_to_spare(array, map);
    if (type == RF_IO_TYPE_READ)
        return map->failedData ? rf_CreateRaidFiveDegradedReadDAG : rf_CreateFaultFreeReadDAG;
    const uint64_t D = array->layout.dataColumns;
    if (map->failedData == 0 && map->failedParity == 0) {
        const bool large = !rf_debug_value("suppressLocksAndLargeWrites") &&
                           (uint64_t(map->unitsTouched) > D / 2 || D == 1) && !map->parityAddrs->nextAddr &&
                           !rf_CheckStripeForFailures(array, map);
        return large ? rf_CreateLargeWriteDAG : rf_CreateSmallWriteDAG;
    }
    if (map->failedParity)
        return rf_CreateNonRedundantWriteDAG;
    if (map->unitsTouched == 1 || map->failedAddrs[0]->sectorCount == array->layout.sectorsPerStripeUnit)
        return rf_CreateDegradedWriteDAG;
    return nullptr;
}

static constexpr rf_layout_entry mapsw[] = {
    {'0', "RAID Level 0", rf_ConfigureRAID0, rf_MapSectorRAID0, rf_MapParityRAID0, rf_IdentifyStripeSingleRow,
     0, rf_RAID0DagSelect, -1, 0, rf_VerifyParityNone, nullptr},
    {'1', "RAID Level 1", rf_ConfigureRAID1, rf_MapSectorRAID1, rf_MapParityRAID1, rf_IdentifyStripeRAID1, 1,
     rf_RAID1DagSelect, 10, 0, rf_VerifyParityRAID1, rf_SubmitReconBufferRAID1},
    {'4', "RAID Level 4", rf_ConfigureRAID4, rf_MapSectorRAID4, rf_MapParityRAID4, rf_IdentifyStripeSingleRow,
     1, rf_RaidFiveDagSelect, 20, 20, rf_VerifyParityBasic, rf_SubmitReconBufferBasic},
    {'5', "RAID Level 5", rf_ConfigureRAID5, rf_MapSectorRAID5, rf_MapParityRAID5, rf_IdentifyStripeRAID5, 1,
     rf_RaidFiveDagSelect, 10, 20, rf_VerifyParityBasic, rf_SubmitReconBufferBasic},
};

const rf_layout_entry* rf_GetLayout(char parityChar)
{
    for (const rf_layout_entry& entry : mapsw)
        if (entry.parityChar == parityChar)
            return &entry;
    return nullptr;
}

int rf_ConfigureLayout(rf_array* array, const rf_config* config)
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
    layout.stripeUnitsPerDisk = array->sectorsPerComponent / layout.sectorsPerStripeUnit;

    const rf_layout_entry* entry = rf_GetLayout(config->cfgParityConfig);
    if (!entry) {
        printf("Unknown parity configuration '%c'", config->cfgParityConfig);
        return EINVAL;
    }
    layout.layoutEntry = entry;
    TRY(entry->configure(array));
    if (layout.stripeUnitsPerDisk == 0)
        return EINVAL; // a stripe unit larger than the components
    array->sectorsPerComponent = layout.sectorsPerStripeUnit * layout.stripeUnitsPerDisk;
    return 0;
}
