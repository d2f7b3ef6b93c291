// Bringing an array up from a configuration and down again, the debug variables, quiescence, and failing a
// component by request.

#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_recon.h"
#include "dev/parvane/rf_trace.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// The tunable and debugging variables, each settable by its name without the prefix.
int rf_accessDebug = 0;
// These starting values are repeated in rf_debugNames, and rf_ResetDebugOptions restores the ones
// from that table. Change both together, or the value will shift at the first configuration.
int rf_cscanDebug = 0;
int rf_dagDebug = 0;
int rf_degDagDebug = 0;
int rf_diskDebug = 0;
int rf_engineDebug = 0;
int rf_fifoDebug = 0;
int rf_floatingRbufDebug = 0;
int rf_forceHeadSepLimit = -1;
int rf_forceNumFloatingReconBufs = -1;
int rf_keepAccTotals = 0;
int rf_lockTableSize = 256;
int rf_mapDebug = 0;
int rf_memDebug = 0;
int rf_memDebugAddress = 0;
int rf_numBufsToAccumulate = 1;
int rf_prReconSched = 0;
int rf_printDAGsDebug = 0;
int rf_printStatesDebug = 0;
int rf_protectedSectors = RF_PROTECTED_SECTORS;
int rf_pssDebug = 0;
int rf_queueDebug = 0;
int rf_quiesceDebug = 0;
int rf_raidSectorOffset = 0;
int rf_reconDebug = 0;
int rf_reconbufferDebug = 0;
int rf_scanDebug = 0;
int rf_showXorCallCounts = 0;
int rf_shutdownDebug = 0;
int rf_sizePercentage = 100;
int rf_sstfDebug = 0;
int rf_stripeLockDebug = 0;
int rf_suppressLocksAndLargeWrites = 0;
int rf_validateDAGDebug = 0;
int rf_validateVisitedDebug = 1;
int rf_verifyParityDebug = 0;
int rf_debugKernelAccess = 0;

// The framework's own state, shared by all arrays.
static mutex configureMutex;
// Counts arrays configured or being configured, under configureMutex. The framework's part is
// built when isconfigged is false and taken down when this count returns to 0.
static int configureCount;
static bool isconfigged;
// Lies outside configureMutex, since it tells whether that mutex has been set up.
static bool parvane_booted;
static rf_shutdown_entry* globalShutdown; // the framework's part; configureMutex
static mutex rf_printf_mutex;             // set up with the framework's part

// Ties a name accepted in a configuration string to its variable and to the value a reset gives
// it. The variables are int, so a parsed long is narrowed when stored.
struct rf_debug_name {
    const char* name;
    int initial;
    int* variable;
};

static constexpr rf_debug_name rf_debugNames[] = {
    {"accessDebug", 0, &rf_accessDebug},
    {"cscanDebug", 0, &rf_cscanDebug},
    {"dagDebug", 0, &rf_dagDebug},
    {"degDagDebug", 0, &rf_degDagDebug},
    {"diskDebug", 0, &rf_diskDebug},
    {"engineDebug", 0, &rf_engineDebug},
    {"fifoDebug", 0, &rf_fifoDebug},
    {"floatingRbufDebug", 0, &rf_floatingRbufDebug},
    {"forceHeadSepLimit", -1, &rf_forceHeadSepLimit},
    {"forceNumFloatingReconBufs", -1, &rf_forceNumFloatingReconBufs},
    {"keepAccTotals", 0, &rf_keepAccTotals},
    {"lockTableSize", 256, &rf_lockTableSize},
    {"mapDebug", 0, &rf_mapDebug},
    {"maxNumTraces", -1, &rf_maxNumTraces},
    {"memDebug", 0, &rf_memDebug},
    {"memDebugAddress", 0, &rf_memDebugAddress},
    {"numBufsToAccumulate", 1, &rf_numBufsToAccumulate},
    {"prReconSched", 0, &rf_prReconSched},
    {"printDAGsDebug", 0, &rf_printDAGsDebug},
    {"printStatesDebug", 0, &rf_printStatesDebug},
    {"protectedSectors", RF_PROTECTED_SECTORS, &rf_protectedSectors},
    {"pssDebug", 0, &rf_pssDebug},
    {"queueDebug", 0, &rf_queueDebug},
    {"quiesceDebug", 0, &rf_quiesceDebug},
    {"raidSectorOffset", 0, &rf_raidSectorOffset},
    {"reconDebug", 0, &rf_reconDebug},
    {"reconbufferDebug", 0, &rf_reconbufferDebug},
    {"scanDebug", 0, &rf_scanDebug},
    {"showXorCallCounts", 0, &rf_showXorCallCounts},
    {"shutdownDebug", 0, &rf_shutdownDebug},
    {"sizePercentage", 100, &rf_sizePercentage},
    {"sstfDebug", 0, &rf_sstfDebug},
    {"stripeLockDebug", 0, &rf_stripeLockDebug},
    {"suppressLocksAndLargeWrites", 0, &rf_suppressLocksAndLargeWrites},
    {"validateDAGDebug", 0, &rf_validateDAGDebug},
    {"validateVisitedDebug", 1, &rf_validateVisitedDebug},
    {"verifyParityDebug", 0, &rf_verifyParityDebug},
    {"debugKernelAccess", 0, &rf_debugKernelAccess},
};

// Puts every variable in the table back, so that settings made for an earlier set of arrays do not
// carry over.
static void rf_ResetDebugOptions()
{
    for (const rf_debug_name& entry : rf_debugNames)
        *entry.variable = entry.initial;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Stops at the end of the string too, since the terminator is not a blank.
static char* rf_find_non_white(char* text)
{
    while (is_blank(*text))
        text++;
    return text;
}

static char* rf_find_white(char* text)
{
    while (*text && !is_blank(*text))
        text++;
    return text;
}

// Reads hexadecimal digits up to the first other character, without a sign or prefix. "1f" gives 1
// * 16 + 15 = 31, and an empty string gives 0.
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

// Reads an optional minus and then decimal digits up to the first other character, so "-12ab"
// gives -12 and text without digits gives 0.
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
    // The first empty string ends the list, so strings after a gap are not read.
    for (auto& text : config->cfgDebugVars) {
        if (!text[0])
            break;
        // For "lockTableSize 0x40", name points at the l, end at the blank and value at the 0,
        // which yields 64. The name is cut off at end only after value is found, as the search for
        // the value would otherwise stop at the new terminator. A name with no value sets 0.
        char* name = rf_find_non_white(text);
        char* end = rf_find_white(name);
        char* value = rf_find_non_white(end);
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

// Must run with true before the first rf_Configure, which takes the mutex made here. A second
// start gets EBUSY, so a mutex in use is not initialised again. Stopping destroys the mutex, so no
// array may be configured or shut down after that.
int rf_BootParvane(bool on)
{
    if (!on) {
        mutex_destroy(&configureMutex);
        parvane_booted = false;
        return 0;
    }
    if (parvane_booted)
        return EBUSY;
    parvane_booted = true;
    mutex_init(&configureMutex, MUTEX_DEFAULT, IPL_NONE);
    configureCount = 0;
    isconfigged = false;
    globalShutdown = nullptr;
    return 0;
}

// The last array gone, the framework's own set-up goes with it.
static void rf_UnconfigureArray()
{
    // Gives back the count taken at the start of rf_Configure. With two arrays up, the first to go
    // leaves 1 and the shared part stays, and the second brings it to 0 and undoes it.
    mutex_guard held(configureMutex);
    if (--configureCount == 0) {
        mutex_destroy(&rf_printf_mutex);
        isconfigged = false;
        rf_ShutdownList(&globalShutdown);
    }
}

static int rf_ConfigureDebugMem(rf_shutdown_entry**) { return 0; }

// A step registers its own undoing on the list it is given, so a failure further on needs only
// rf_ShutdownList to take back the steps already done.
struct rf_global_step {
    const char* name;
    int (*configure)(rf_shutdown_entry** list);
};

static constexpr rf_global_step global_steps[] = {
    {"rf_ConfigureDebugMem", rf_ConfigureDebugMem}, {"rf_ConfigureAccessTrace", rf_ConfigureAccessTrace},
    {"rf_ConfigureNWayXor", rf_ConfigureNWayXor},   {"rf_ConfigureDAGFuncs", rf_ConfigureDAGFuncs},
    {"rf_ConfigureCopyback", rf_ConfigureCopyback},
};

// The framework's part, made by the first configuration. With configureMutex held.
static int configure_framework(rf_config* config)
{
    mutex_init(&rf_printf_mutex, MUTEX_DEFAULT, IPL_VM);
    if (const int error = rf_ConfigureAllocList(&globalShutdown)) {
        printf("PARVANE: failed %s with %d\n", "rf_ConfigureAllocList", error);
        rf_ShutdownList(&globalShutdown);
        mutex_destroy(&rf_printf_mutex);
        return error;
    }
    // Comes before the steps below, so that they already see the values the configuration asks
    // for.
    apply_debug_strings(config);
    for (const rf_global_step& step : global_steps)
        if (const int error = step.configure(&globalShutdown)) {
            printf("PARVANE: failed %s with %d\n", step.name, error);
            rf_ShutdownList(&globalShutdown);
            mutex_destroy(&rf_printf_mutex);
            return error;
        }
    // Set only once every step has worked. After a failure it stays false, and the next
    // configuration starts the framework's part from the beginning.
    isconfigged = true;
    return 0;
}

// The three locks at IPL_VM are spin mutexes, taken with spin_guard, and nothing may sleep on
// other things while holding them. The two at IPL_NONE may be held across a sleep. A condition
// variable must be waited on with the lock that guards its condition, as accessCv is with
// accessLock.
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

// Has to name the same locks and condition variables as init_array_locks. It comes last in unwind,
// when nothing may be holding or waiting on them.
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
    // The size given back must equal the size allocated, so columnCount may not change between the
    // two. Spare slots follow the columns: with 5 columns the first spare is at index 5.
    const size_t slots = array->columnCount + RF_MAX_SPARES_ALLOC;
    if (array->components)
        kmem_delete_array(std::exchange(array->components, nullptr), slots);
    if (array->componentInfo)
        kmem_delete_array(std::exchange(array->componentInfo, nullptr), slots);
}

int rf_paritymap_attach(rf_array* array, int force);
void rf_paritymap_detach(rf_array* array);

// Undoes what a configuration set up: the components are closed first, then the shutdown list undoes the
// steps newest first.
static void unwind(rf_array* array)
{
    // The order matters. The shutdown list runs while the component tables still exist, the tables
    // are freed after it, and the array's locks outlast everything that might take them.
    rf_UnconfigureVnodes(array);
    rf_FreeEmergBuffers(array);
    rf_ShutdownList(&array->shutdownList);
    free_components(array);
    rf_UnconfigureArray();
    rf_destroy_mutex_cond(array);
}

// Returns the error it was given, so a caller can report, unwind and leave in one statement. It
// may be used only after init_array_locks, because unwind destroys those locks.
static int failed(rf_array* array, const char* step, int error)
{
    printf("PARVANE: failed %s with %d\n", step, error);
    unwind(array);
    return error;
}

static void rf_ShutdownRDFreeList(void* argument)
{
    rf_pool_destroy(static_cast<rf_array*>(argument), RF_POOL_RAD);
}

// The undoing is registered right after the pool is made, so a failure in any later step also
// destroys the pool.
static int rf_ConfigureRDFreeList(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    rf_pool_init(array, RF_POOL_RAD);
    _rf_ShutdownCreate(list, rf_ShutdownRDFreeList, array);
    return 0;
}

struct rf_array_step {
    const char* name;
    int (*configure)(rf_shutdown_entry** list, rf_array* array, rf_config* config);
};

// In this order: the engine's threads and the locks come last, once everything they use is there.
static constexpr rf_array_step array_steps[] = {
    {"rf_ConfigureMapModule", rf_ConfigureMapModule},
    {"rf_ConfigureReconEvent", rf_ConfigureReconEvent},
    {"rf_ConfigureCallback", rf_ConfigureCallback},
    {"rf_ConfigureRDFreeList", rf_ConfigureRDFreeList},
    {"rf_ConfigureStripeLockFreeList", rf_ConfigureStripeLockFreeList},
    {"rf_ConfigureMCPair", rf_ConfigureMCPair},
    {"rf_ConfigureDAGs", rf_ConfigureDAGs},
    {"rf_ConfigureReconstruction", rf_ConfigureReconstruction},
    {"rf_ConfigureDiskQueueSystem", rf_ConfigureDiskQueueSystem},
    {"rf_ConfigurePSStatus", rf_ConfigurePSStatus},
    {"rf_ConfigureEngine", rf_ConfigureEngine},
    {"rf_ConfigureStripeLocks", rf_ConfigureStripeLocks},
};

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
    // Shifting before multiplying keeps the product small, at the cost of dropping up to 1023
    // sectors. For 2097152 sectors of 512 bytes it is 2048 * 512 = 1048576, shifted to 1024 MB.
    printf("raid%d: Total Sectors: %llu (%llu MB)\n", unit, (unsigned long long)array->arraySectors,
           (unsigned long long)(((array->arraySectors >> 10) * array->sectorSize) >> 10));
    if (array->swappedLabels)
        printf("raid%d: Using swapped-endian component labels.\n", unit);
}

// Brings the array up in stages, each relying on those before it: the shared framework, locks, the
// step table, disks, layout, queues, and last the parity map. With candidates the disks come from
// autoconfiguration, otherwise from the names in config. On an error everything done so far is
// undone and the array is left not valid.
int rf_Configure(rf_array* array, rf_config* config, rf_autoconfig_candidate* candidates)
{
    {
        mutex_guard held(configureMutex);
        configureCount++;
        if (!isconfigged)
            if (const int error = configure_framework(config)) {
                // The array's locks are not set up yet, so unwind cannot be used here.
                // configure_framework has undone its own work, and only the count is left to give
                // back.
                configureCount--;
                return error;
            }
    }
    init_array_locks(array);
    array->shutdownList = nullptr;
    rf_ConfigureArrayLists(&array->shutdownList, array);
    // Set before the steps run, since free_components works out its sizes from the column count if
    // one of them fails.
    array->columnCount = config->cfgColumns;
    array->spareCount = config->cfgSpares;
    array->arrayStatus = ARRAY_OPTIMAL;
    array->reconControl = nullptr;

    // A step that fails stops the loop, and the shutdown list then holds only what was registered
    // up to that point.
    for (const rf_array_step& step : array_steps)
        if (const int error = step.configure(&array->shutdownList, array, config))
            return failed(array, step.name, error);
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
    // Follows the disks, which must be known before the layout can be worked out over them.
    if (const int error = rf_ConfigureLayout(&array->shutdownList, array, config))
        return failed(array, "rf_ConfigureLayout", error);
    if (const int error = rf_ConfigureDiskQueues(&array->shutdownList, array, config))
        return failed(array, "rf_ConfigureDiskQueues", error);

    rf_InitPSStatus(array);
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
    array->keepAccTotals = rf_keepAccTotals ? 1 : 0;
    if (const int error = rf_ConfigureEmergencyBuffers(array)) {
        unwind(array);
        return error;
    }

    if (const int error = rf_paritymap_attach(array, config->cfgForce))
        return failed(array, "rf_paritymap_attach", error);
    // Set only after everything above has worked. rf_Shutdown refuses an array without it, and a
    // failed configuration has already cleaned up after itself.
    array->isValid = 1;
    report(array);
    return 0;
}

// Waits for accesses, then the parity rewrite, then reconstruction, and only then takes the array
// apart. It can therefore sleep for a long time, and the caller may not hold the array's locks.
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
        // Turns away a second shutdown with EBUSY while the first one waits. Nothing clears it
        // here; the next rf_Configure does.
        array->waitShutdown = 1;
        while (array->accessesOutstanding)
            cv_wait(&array->accessCv, &array->accessLock);
        // The condition is tested again after each wakeup, so the message can appear more than
        // once.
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
    // The array stops being valid before its parts go. The parity map is detached and the final
    // labels are written while the components are still open, because unwind closes them first.
    array->isValid = 0;
    rf_paritymap_detach(array);
    rf_update_component_labels(array, true);
    unwind(array);
    return 0;
}

// Quiescence: new accesses wait while the array's shape changes.

void rf_SuspendNewRequestsAndWait(rf_array* array)
{
    // Suspensions nest through suspendCount. If nothing is in flight there is no wait at all;
    // otherwise the release flag is cleared under the lock before sleeping, so an earlier release
    // is not mistaken for this one.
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

// Takes no lock itself. The waiter tests the flag under quiesceLock, so the caller needs to hold
// that lock, or the wakeup could fall between the test and the wait.
void rf_SignalQuiescenceLock(rf_array* array)
{
    array->quiesceReleased = 1;
    if (array->quiesceWaiting)
        cv_broadcast(&array->quiesceCv);
}

void rf_ResumeNewRequests(rf_array* array)
{
    rf_access_desc* waiting;
    {
        mutex_guard held(array->quiesceLock);
        // Only the last resume lets accesses go. With two suspensions, the first resume takes the
        // count from 2 to 1 and returns.
        if (--array->suspendCount != 0)
            return;
        // The list is detached under the lock and run after it is dropped, so continuing an access
        // does not happen with quiesceLock held.
        waiting = std::exchange(array->quiesceWaitList, nullptr);
        cv_broadcast(&array->quiesceCv); // the framework's own stripe work waits here
    }
    while (waiting) {
        // The link is read and cleared before the access continues, because the descriptor may be
        // finished with and reused once it does.
        rf_access_desc* next = std::exchange(waiting->nextDesc, nullptr);
        rf_ContinueRaidAccess(waiting);
        waiting = next;
    }
}

// Fails the column with the array quiesced, so no access is using the component while it is
// closed. Each call to suspend is matched by the resume at the end, and the result is always 0.
int rf_FailDisk(rf_array* array, int column)
{
    rf_SuspendNewRequestsAndWait(array);
    {
        spin_guard held(array->arrayLock);
        // A column already marked failed is not counted again, so failureCount goes up once for
        // it.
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
    // Closing a vnode can sleep, so it is done between the two spin-locked parts and not inside
    // either. The vnode and the flag are saved first, as both are cleared afterwards.
    rf_close_component(array, vp, autoConfigured);
    {
        // Clearing the pointer keeps later code, such as the closing of components in unwind, from
        // finding a vnode that has already been closed.
        spin_guard held(array->arrayLock);
        info.componentVnode = nullptr;
        array->components[column].autoConfigured = 0;
    }
    rf_ResumeNewRequests(array);
    return 0;
}
