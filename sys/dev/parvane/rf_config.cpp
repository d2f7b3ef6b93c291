// Bringing an array up from a configuration and down again, the debug variables, quiescence, and failing a
// component by request.

#include "dev/parvane/rf_dag.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

int rf_protectedSectors = RF_PROTECTED_SECTORS;
int rf_raidSectorOffset = 0;

// The framework's own state, shared by all arrays.
static mutex configureMutex;
static int configureCount;
static bool isconfigged;
static bool parvane_booted;

struct rf_debug_name {
    const char* name;
    int initial;
    int* variable;
};

static int rf_debug_values[38];

static constexpr rf_debug_name rf_debugNames[] = {
    {"accessDebug", 0, &rf_debug_values[0]},
    {"cscanDebug", 0, &rf_debug_values[1]},
    {"dagDebug", 0, &rf_debug_values[2]},
    {"degDagDebug", 0, &rf_debug_values[3]},
    {"diskDebug", 0, &rf_debug_values[4]},
    {"engineDebug", 0, &rf_debug_values[5]},
    {"fifoDebug", 0, &rf_debug_values[6]},
    {"floatingRbufDebug", 0, &rf_debug_values[7]},
    {"forceHeadSepLimit", -1, &rf_debug_values[8]},
    {"forceNumFloatingReconBufs", -1, &rf_debug_values[9]},
    {"keepAccTotals", 0, &rf_debug_values[10]},
    {"lockTableSize", 256, &rf_debug_values[11]},
    {"mapDebug", 0, &rf_debug_values[12]},
    {"maxNumTraces", -1, &rf_maxNumTraces},
    {"memDebug", 0, &rf_debug_values[14]},
    {"memDebugAddress", 0, &rf_debug_values[15]},
    {"numBufsToAccumulate", 1, &rf_debug_values[16]},
    {"prReconSched", 0, &rf_debug_values[17]},
    {"printDAGsDebug", 0, &rf_debug_values[18]},
    {"printStatesDebug", 0, &rf_debug_values[19]},
    {"protectedSectors", RF_PROTECTED_SECTORS, &rf_protectedSectors},
    {"pssDebug", 0, &rf_debug_values[21]},
    {"queueDebug", 0, &rf_debug_values[22]},
    {"quiesceDebug", 0, &rf_debug_values[23]},
    {"raidSectorOffset", 0, &rf_raidSectorOffset},
    {"reconDebug", 0, &rf_debug_values[25]},
    {"reconbufferDebug", 0, &rf_debug_values[26]},
    {"scanDebug", 0, &rf_debug_values[27]},
    {"showXorCallCounts", 0, &rf_debug_values[28]},
    {"shutdownDebug", 0, &rf_debug_values[29]},
    {"sizePercentage", 100, &rf_debug_values[30]},
    {"sstfDebug", 0, &rf_debug_values[31]},
    {"stripeLockDebug", 0, &rf_debug_values[32]},
    {"suppressLocksAndLargeWrites", 0, &rf_debug_values[33]},
    {"validateDAGDebug", 0, &rf_debug_values[34]},
    {"validateVisitedDebug", 1, &rf_debug_values[35]},
    {"verifyParityDebug", 0, &rf_debug_values[36]},
    {"debugKernelAccess", 0, &rf_debug_values[37]},
};

int rf_debug_value(const char* name)
{
    for (const rf_debug_name& entry : rf_debugNames)
        if (strcmp(entry.name, name) == 0)
            return *entry.variable;
    return 0;
}

static void rf_ResetDebugOptions()
{
    for (const rf_debug_name& entry : rf_debugNames)
        *entry.variable = entry.initial;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static long rf_htoi(const char* text)
{
    long value = 0;
    for (; *text; text++) {
        const char c = *text;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            break;
        value = value * 16 + digit;
    }
    return value;
}

static long rf_atoi(const char* text)
{
    bool negative = *text == '-';
    if (negative)
        text++;
    long value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        value = value * 10 + (*text - '0');
    return negative ? -value : value;
}

// Each string is a name, blanks and a value. They take effect only while no array is configured.
static void apply_debug_strings(rf_config* config)
{
    rf_ResetDebugOptions();
    for (auto& text : config->cfgDebugVars) {
        if (!text[0])
            break;
        char* name = text;
        while (is_blank(*name))
            name++;
        char* end = name;
        while (*end && !is_blank(*end))
            end++;
        char* value = end;
        while (is_blank(*value))
            value++;
        *end = '\0';
        const long number = (value[0] == '0' && value[1] == 'x') ? rf_htoi(value + 2) : rf_atoi(value);
        const rf_debug_name* found = nullptr;
        for (const rf_debug_name& entry : rf_debugNames)
            if (strcmp(entry.name, name) == 0)
                found = &entry;
        if (found) {
            *found->variable = int(number);
            printf("[Set debug variable %s to %ld]\n", name, number);
        } else {
            printf("Unknown debug string \"%s\"\n", name);
        }
    }
}

int rf_BootParvane(bool on)
{
    if (!on) {
        mutex_destroy(&rf_tracing_mutex);
        mutex_destroy(&configureMutex);
        parvane_booted = false;
        return 0;
    }
    if (parvane_booted)
        return EBUSY;
    parvane_booted = true;
    mutex_init(&configureMutex, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&rf_tracing_mutex, MUTEX_DEFAULT, IPL_VM);
    configureCount = 0;
    isconfigged = false;
    return 0;
}

static void rf_UnconfigureArray()
{
    mutex_guard held(configureMutex);
    if (--configureCount == 0)
        isconfigged = false;
}

static void init_array_locks(rf_array* array)
{
    mutex_init(&array->arrayLock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&array->ioDoneLock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&array->nodeQueueLock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&array->accessLock, MUTEX_DEFAULT, IPL_NONE);
    mutex_init(&array->quiesceLock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&array->accessCv, "rfocond");
    cv_init(&array->parityRewriteCv, "rfprwshutdown");
    cv_init(&array->quiesceCv, "rfquiesce");
    cv_init(&array->reconDoneCv, "rfrcnw");
    cv_init(&array->addSpareCv, "raidhs");
    cv_init(&array->ioDoneCv, "raidiow");
    cv_init(&array->nodeQueueCv, "rfnodeq");
    cv_init(&array->reconRunningCv, "rfrecon");
}

static void rf_destroy_mutex_cond(rf_array* array)
{
    for (condvar* cv : {&array->accessCv, &array->parityRewriteCv, &array->quiesceCv, &array->reconDoneCv,
                        &array->addSpareCv, &array->ioDoneCv, &array->nodeQueueCv, &array->reconRunningCv})
        cv_destroy(cv);
    for (mutex* m : {&array->arrayLock, &array->ioDoneLock, &array->nodeQueueLock, &array->accessLock,
                     &array->quiesceLock})
        mutex_destroy(m);
}

static void free_components(rf_array* array)
{
    const size_t slots = array->columnCount + RF_MAX_SPARES_ALLOC;
    if (array->components)
        kmem_delete_array(std::exchange(array->components, nullptr), slots);
    if (array->componentInfo)
        kmem_delete_array(std::exchange(array->componentInfo, nullptr), slots);
    if (array->layout.columnTable)
        kmem_delete_array(std::exchange(array->layout.columnTable, nullptr), array->layout.columnTableSize);
}

int rf_paritymap_attach(rf_array* array, int force);
void rf_paritymap_detach(rf_array* array);

// Undoes what a configuration set up, in the reverse order.
static void unwind(rf_array* array)
{
    rf_ShutdownEngine(array);
    rf_FreeEmergBuffers(array);
    rf_ShutdownPools(array);
    rf_ShutdownDiskQueues(array);
    rf_UnconfigureVnodes(array);
    rf_ShutdownStripeLocks(array);
    free_components(array);
    rf_UnconfigureArray();
    rf_destroy_mutex_cond(array);
}

static int failed(rf_array* array, const char* step, int error)
{
    printf("PARVANE: failed %s with %d\n", step, error);
    unwind(array);
    return error;
}

static void report(rf_array* array)
{
    const int unit = array->raidUnit;
    printf("raid%d: %s\n", unit, array->layout.layoutEntry->levelName);
    printf("raid%d: Components:", unit);
    for (int c = 0; c < array->columnCount; c++) {
        printf(" %s", array->components[c].componentName);
        if (rf_dead_status(array->components[c].compStatus))
            printf("[**FAILED**]");
    }
    printf("\n");
    printf("raid%d: Total Sectors: %llu (%llu MB)\n", unit, (unsigned long long)array->arraySectors,
           (unsigned long long)(((array->arraySectors >> 10) * array->sectorSize) >> 10));
    if (array->swappedLabels)
        printf("raid%d: Using swapped-endian component labels.\n", unit);
}

int rf_Configure(rf_array* array, rf_config* config, rf_autoconfig_candidate* candidates)
{
    {
        mutex_guard held(configureMutex);
        configureCount++;
        if (!isconfigged) {
            apply_debug_strings(config);
            isconfigged = true;
        }
    }
    init_array_locks(array);
    array->columnCount = config->cfgColumns;
    rf_ConfigurePools(array);
    array->spareCount = config->cfgSpares;
    array->arrayStatus = ARRAY_OPTIMAL;

    if (const int error = rf_ConfigureStripeLocks(array))
        return failed(array, "rf_ConfigureStripeLocks", error);
    array->accessesOutstanding = 0;
    array->waitShutdown = 0;

    if (candidates) {
        if (const int error = rf_AutoConfigureDisks(array, config, candidates))
            return failed(array, "rf_AutoConfigureDisks", error);
    } else {
        if (const int error = rf_ConfigureDisks(array, config))
            return failed(array, "rf_ConfigureDisks", error);
        if (const int error = rf_ConfigureSpareDisks(array, config))
            return failed(array, "rf_ConfigureSpareDisks", error);
    }
    if (const int error = rf_ConfigureLayout(array, config))
        return failed(array, "rf_ConfigureLayout", error);
    if (const int error = rf_ConfigureDiskQueues(array, config))
        return failed(array, "rf_ConfigureDiskQueues", error);
    if (const int error = rf_ConfigureEngine(array))
        return failed(array, "rf_ConfigureEngine", error);
    if (const int error = rf_ConfigureEmergencyBuffers(array)) {
        unwind(array);
        return error;
    }

    array->newFailureCount = 0;
    array->copybackInProgress = 0;
    array->parityRewriteInProgress = 0;
    array->addingSpare = 0;
    array->reconInProgress = 0;
    array->maxOutstanding = config->cfgQueueDepth;
    array->autoconfigure = 0;
    array->rootPartition = 0;
    array->lastUnit = array->raidUnit;
    array->configOrder = 0;
    array->keepAccTotals = rf_debug_value("keepAccTotals") ? 1 : 0;

    if (const int error = rf_paritymap_attach(array, config->cfgForce))
        return failed(array, "rf_paritymap_attach", error);
    array->isValid = 1;
    report(array);
    return 0;
}

int rf_Shutdown(rf_array* array)
{
    if (!array->isValid) {
        printf("Attempt to shut down unconfigured Parvane driver.  Aborting shutdown\n");
        return EINVAL;
    }
    {
        mutex_guard held(array->accessLock);
        if (array->waitShutdown)
            return EBUSY;
        array->waitShutdown = 1;
        while (array->accessesOutstanding)
            cv_wait(&array->accessCv, &array->accessLock);
        while (array->parityRewriteInProgress) {
            printf("raid%d: Waiting for parity re-write to exit...\n", array->raidUnit);
            cv_wait(&array->parityRewriteCv, &array->accessLock);
        }
    }
    {
        spin_guard held(array->arrayLock);
        while (array->reconInProgress) {
            printf("raid%d: Waiting for reconstruction to stop...\n", array->raidUnit);
            cv_wait(&array->reconDoneCv, &array->arrayLock);
        }
    }
    array->isValid = 0;
    rf_paritymap_detach(array);
    rf_update_component_labels(array, true);
    unwind(array);
    return 0;
}

// Quiescence: new accesses wait while the array's shape changes.

void rf_SuspendNewRequestsAndWait(rf_array* array)
{
    mutex_guard held(array->quiesceLock);
    array->suspendCount++;
    if (array->accessesInFlight) {
        array->quiesceWaiting = 1;
        array->quiesceReleased = 0;
        while (!array->quiesceReleased)
            cv_wait(&array->quiesceCv, &array->quiesceLock);
        array->quiesceWaiting = 0;
    }
}

void rf_ResumeNewRequests(rf_array* array)
{
    rf_access_desc* waiting;
    {
        mutex_guard held(array->quiesceLock);
        if (--array->suspendCount != 0)
            return;
        waiting = std::exchange(array->quiesceWaitList, nullptr);
        cv_broadcast(&array->quiesceCv); // the framework's own stripe work waits here
    }
    while (waiting) {
        rf_access_desc* next = std::exchange(waiting->nextDesc, nullptr);
        rf_ContinueRaidAccess(waiting);
        waiting = next;
    }
}

int rf_FailDisk(rf_array* array, int column)
{
    rf_SuspendNewRequestsAndWait(array);
    {
        spin_guard held(array->arrayLock);
        if (array->components[column].compStatus != COMP_FAILED) {
            array->failureCount++;
            array->components[column].compStatus = COMP_FAILED;
            array->arrayStatus = ARRAY_DEGRADED;
        }
    }
    rf_update_component_labels(array, false);
    rf_component_info& info = array->componentInfo[column];
    vnode* vp = info.componentVnode;
    const int autoConfigured = array->components[column].autoConfigured;
    rf_close_component(array, vp, autoConfigured);
    {
        spin_guard held(array->arrayLock);
        info.componentVnode = nullptr;
        array->components[column].autoConfigured = 0;
    }
    rf_ResumeNewRequests(array);
    return 0;
}
