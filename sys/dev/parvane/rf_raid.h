// Software RAID: the `raid` units, their arrays, and the parts of the framework that serve them.
//
// A unit presents one configured array as a disk. The array is cut into stripes; each stripe has data units
// and, on the redundant levels, one parity or mirror unit, spread over the columns by the level's layout.
// Requests reach the array from the disk layer through the I/O thread "raidioN", which starts accesses and
// finishes the component transfers; the engine thread "raidN" runs the per-stripe work of each access.
//
// Locks, in the order in which they may be taken: the unit lock (a sleep lock), then accessLock or
// quiesceLock, then the spin mutexes at IPL_VM: arrayLock, a stripe-lock bucket, a disk queue's lock,
// ioDoneLock, nodeQueueLock. Nothing sleeps or allocates with waiting under a spin mutex. raid_lock guards
// the list of units only and is never held while a unit lock is taken.
#pragma once

#include "abi/parvane.h"
#include "dev/parvane/rf_trace.h"
#include "kern/device/dk.h"
#include "kern/sync/condvar.h"
#include "kern/sync/mutex.h"
#include "kern/vfs/buf.h"
#include "lib/list.h"

struct lwp;
struct vnode;
struct rf_array;
struct rf_paritymap;
struct rf_autoconfig_candidate;

inline constexpr int RF_MAX_SPARES_ALLOC = 10; // slots for spares beyond the columns
inline constexpr int RF_MAX_OPENINGS = 6;      // accesses from the block layer at a time
inline constexpr int RF_PRIORITY = 221;        // of the array's threads

inline constexpr uint32_t UNIT_INITED = 0x01;
inline constexpr uint32_t UNIT_SHUTDOWN = 0x02;
inline constexpr uint32_t UNIT_DETACH = 0x04;
inline constexpr uint32_t UNIT_WANTED = 0x08;
inline constexpr uint32_t UNIT_LOCKED = 0x10;
inline constexpr uint32_t UNIT_LAST_UNIT_SET = 0x20; // in unitFlags2

inline constexpr int ARRAY_OPTIMAL = 0;
inline constexpr int ARRAY_DEGRADED = 1;
inline constexpr int ARRAY_RECONSTRUCTING = 2;
inline constexpr int ARRAY_RECONFIGURED = 3;

inline constexpr char RF_IO_TYPE_READ = 'r';
inline constexpr char RF_IO_TYPE_WRITE = 'w';
inline constexpr char RF_IO_TYPE_NOP = 'n';

struct rf_stripe_map;
struct rf_dag_header;
struct rf_alloc_list;
struct rf_config;
struct rf_recon_buffer;
struct rf_layout;
using rf_dag_builder = void (*)(rf_array* array, rf_stripe_map* map, rf_dag_header* header, buf* bp,
                                uint32_t flags, rf_alloc_list* allocs);

// Shutdown lists: a configuration step registers what undoes it, and running the list undoes the steps
// newest first. The list's head is a pointer to its newest entry.
struct rf_shutdown_entry {
    void (*cleanup)(void* argument);
    void* argument;
    rf_shutdown_entry* next;
};
void _rf_ShutdownCreate(rf_shutdown_entry** list, void (*cleanup)(void* argument), void* argument);
void rf_ShutdownList(rf_shutdown_entry** list);

// Allocation lists: memory gathered to be freed at once, with a graph or with the array. Only the last
// element of a list has free entries.
inline constexpr int RF_POINTERS_PER_ALLOC_LIST_ELEMENT = 20;
inline constexpr unsigned RF_AL_PRIME = 64, RF_AL_HIGH_WATER = 256;
struct rf_alloc_list {
    void* pointers[RF_POINTERS_PER_ALLOC_LIST_ELEMENT];
    uint32_t sizes[RF_POINTERS_PER_ALLOC_LIST_ELEMENT];
    uint32_t numPointers;
    rf_alloc_list* next;
};
// The elements' pool, made by the first configuration on the framework's shutdown list.
[[nodiscard]] int rf_ConfigureAllocList(rf_shutdown_entry** list);
rf_alloc_list* rf_real_MakeAllocList(); // may sleep
void rf_real_AddToAllocList(rf_alloc_list* list, void* pointer, size_t size);
void rf_FreeAllocList(rf_alloc_list* list); // the recorded memory, then the elements; null: nothing
void* rf_alloc_list_take(rf_alloc_list* list, size_t size); // zeroed memory, recorded on the list
// Rows of zeroed ints, recorded on the list when there is one.
int** rf_make_2d_array(int rows, int columns, rf_alloc_list* list);
// The console, for what the debug settings ask to be told.
[[gnu::format(printf, 1, 2)]] void rf_debug_printf(const char* format, ...);

// What differs between the levels.
struct rf_layout_entry {
    char parityChar; // 0 ends the switch
    const char* levelName;
    // Checks the column count and sets the level's geometry.
    int (*configure)(rf_shutdown_entry** list, rf_array* array, const rf_config* config);
    void (*mapSector)(const rf_array* array, uint64_t sector, int* column, uint64_t* diskSector);
    void (*mapParity)(const rf_array* array, uint64_t sector, int* column, uint64_t* diskSector);
    void (*mapSecondParity)(const rf_array* array, uint64_t sector, int* column, uint64_t* diskSector);
    // The columns of the stripe holding the sector: data units in order, then parity or mirror.
    const int* (*identifyStripe)(const rf_array* array, uint64_t sector);
    // The graph builder for the stripe's part of an access, or null when the level cannot serve it.
    rf_dag_builder (*selectDag)(rf_array* array, char type, rf_stripe_map* map);
    uint64_t (*mapStripeId)(const rf_layout* layout, uint64_t stripe, int* ruIndex);
    int64_t (*headSepDefault)(const rf_array* array); // or null: no limit
    int (*floatBufDefault)(const rf_array* array);    // or null: three a column
    int (*spareUnitCount)(const rf_array* array);     // null in every level
    // Takes a rebuild's unit read from a surviving disk: 1 when the disk must wait for a buffer to hold it.
    // `committed`: take the buffer promised to this disk.
    int (*submitReconBuffer)(rf_recon_buffer* b, bool committed);
    // Checks the parity or mirror of the stripe holding the sector, and with `correct` rewrites it.
    int (*verifyParity)(rf_array* array, uint64_t sector, bool correct);
    int faultsTolerated;
    int layoutFlags; // RF_DISTRIBUTE_SPARE: the level spreads spare space over the columns
};
inline constexpr int RF_DISTRIBUTE_SPARE = 0x2;

// What verifying a stripe found; a larger value is a worse result.
enum rf_parity_status : int {
    PARITY_CORRECT = 0,      // also when a component it needs is dead (levels 4 and 5)
    PARITY_REPAIRED = 1,     // wrong, and rewritten
    PARITY_WRONG = 2,        // wrong, and not to be corrected
    PARITY_UNREPAIRABLE = 3, // wrong, and the correction failed
    PARITY_UNVERIFIABLE = 4, // unreadable, or the array is not optimal
};

const rf_layout_entry* rf_GetLayout(char parityChar);

struct rf_layout {
    uint64_t sectorsPerStripeUnit;
    uint64_t StripeUnitsPerParityUnit;
    uint64_t StripeUnitsPerReconstructUnit;
    uint64_t stripeCount;
    uint64_t dataSectorsPerStripe;
    uint64_t dataStripeUnitsPerDisk;
    uint64_t dataColumns;
    uint64_t parityColumns;
    uint64_t stripeUnitsPerDisk;
    const rf_layout_entry* layoutEntry;
    struct rf_level_info* layoutInfo;  // the level's own, on the array's allocation list
    struct rf_spare_table* spareTable; // with RF_DISTRIBUTE_SPARE only
};

// Where a level that spreads its spare space over the columns puts a failed column's units: a table for
// each region of the array. None of the levels here keeps one.
struct rf_spare_table_entry {
    int spareDisk;
    uint64_t spareBlockOffset;
};
struct rf_spare_table {
    uint32_t regionCount;
    uint32_t entriesPerRegion;
    rf_spare_table_entry** regions;
};
void rf_FreeSpareTable(rf_array* array); // its tables, leaving none

// The level's record: the columns of each kind of stripe, a row each.
struct rf_level_info {
    int** columnTable;
};

struct rf_component_info {
    vnode* componentVnode;
    dev_t infoDev;
    rf_label cachedLabel;
};

// One transfer to a component. The completion runs in the I/O thread.
struct rf_disk_queue;
struct rf_queue_request {
    buf reqBuf;         // first: the transfer's completion finds the request from it
    rf_array* reqArray; // whose pool holds it
    int column;
    char reqType; // RF_IO_TYPE_*
    int reqPriority;
    int reqFlags;       // the creator's
    uint64_t reqSector; // in the component's data area
    uint64_t reqCount;  // sectors
    void* reqData;
    uint64_t reqParityStripe; // what promotion looks for
    int reqReconUnit;
    void (*reqDone)(void* argument, int error);
    void* reqDoneArg;
    int reqError;
    rf_disk_queue* reqQueue;   // it was given to
    rf_access_trace* reqTrace; // or null: what the wait and the transfer are added to
    rf_interval reqTimer;      // from the queue to the disk
    rf_interval diskTimer;     // on the disk
    rf_queue_request* reqNext; // in the discipline's queue, under the queue's lock
    rf_queue_request* reqPrev;
    list_link<rf_queue_request> reqDoneLink; // on ioDoneQueue
};

inline constexpr int PRIO_NORMAL = 1;
inline constexpr int PRIO_LOW = 0;

struct rf_access_desc;
struct rf_dag_node;
struct rf_stripe_lock;
using rf_done_list = list<rf_queue_request, &rf_queue_request::reqDoneLink>;

// A component's queue of transfers. Guarded by its lock.
struct rf_queue_discipline;
struct rf_discipline_state;
struct rf_disk_queue {
    mutex queueLock;
    const rf_queue_discipline* queueDisc;
    rf_discipline_state* queueState;
    int queueColumn;
    int inFlight;
    int queuedCount;
    int depthLimit; // 0 or less: unbounded
    int dispatchPriority;
    uint64_t lastSector;
    rf_array* queueArray;
    dev_t queueDev;
    rf_component_info* queueInfo; // whose device the transfers go to
};

// The stripe locks, hashed by stripe number.
struct rf_lock_bucket {
    mutex lock; // the chain and its records' requests
    rf_stripe_lock* lockList;
};
struct rf_lock_table {
    size_t bucketCount;
    rf_lock_bucket* buckets;
};

struct rf_buffer_entry;
struct rf_buffer_reserve {
    rf_buffer_entry* head;
    int count;
    int target;
};

struct rf_array {
    int columnCount;
    int spareCount;
    int queueDepth;
    uint64_t arraySectors;
    uint64_t sectorsPerComponent;
    int sectorShift;
    int sectorSize;
    int sectorSizeMask;
    rf_layout layout;

    rf_component* components; // columnCount + 10: columns, then spares
    rf_component_info* componentInfo;
    rf_disk_queue* queues;
    const rf_queue_discipline* queueDiscipline;

    mutex arrayLock; // component statuses, failure counts, arrayStatus, openings
    int arrayStatus;
    int isValid;
    int failureCount;
    int newFailureCount; // failures whose labels the I/O thread has yet to write
    int parityStatus;
    int serialNumber;
    int modCounter;
    int openings;
    int maxOutstanding;
    int autoconfigure;
    int rootPartition;
    int lastUnit;
    int configOrder;
    bool swappedLabels;

    mutex ioDoneLock; // ioDoneQueue and the I/O thread's sleep
    condvar ioDoneCv;
    rf_done_list ioDoneQueue;
    bool ioKick; // there may be buffers to start

    mutex quiesceLock;
    condvar quiesceCv;
    uint64_t suspendCount;
    uint64_t accessesInFlight;
    int quiesceReleased;
    int quiesceWaiting;
    rf_access_desc* quiesceWaitList; // through nextDesc

    uint64_t parityRewriteDone;
    uint64_t copybackDone;
    int reconInProgress;
    int parityRewriteInProgress;
    int copybackInProgress;
    int addingSpare;
    int forceRecon;
    uint64_t reconDone; // stripes rebuilt; with arrayLock
    uint64_t reconTotal;
    int reconRunning; // a rebuild holds the array's reconstruction; arrayLock
    condvar reconRunningCv;
    condvar parityRewriteCv; // "rfprwshutdown"
    condvar addSpareCv;      // "raidhs"
    condvar reconDoneCv;     // "rfrcnw"

    rf_lock_table lockTable;

    mutex nodeQueueLock; // the engine's work, its sleep, and the counts of the graphs' nodes
    condvar nodeQueueCv;
    rf_dag_node* nodeQueue; // through nextFired
    int dagsInFlight;

    lwp* engineThread;
    lwp* ioThread;
    int engineShutdown;
    int ioThreadShutdown;

    mutex accessLock; // accessesOutstanding, waitShutdown
    condvar accessCv; // "rfocond"
    int waitShutdown;
    int accessesOutstanding;

    int raidUnit;
    struct raid_unit* unitRecord;

    rf_acc_totals accTotals;
    int keepAccTotals;
    rf_paritymap* parityMap;

    // While a column is rebuilt: which of its units are done, and the parity stripes in progress. Set and
    // cleared only while new requests are suspended.
    struct rf_recon_map* reconMap;
    struct rf_pss_bucket* pssTable;
    int pssTableSize;
    struct rf_recon_desc* reconDesc;    // of the reconstruction running
    struct rf_recon_ctrl* reconControl; // user writes force or block its units through the status table
    uint64_t xorTimeUs;                 // spent summing units during the rebuild in progress

    struct rf_array_pools* pools;
    rf_shutdown_entry* shutdownList; // undoes the configuration
    rf_alloc_list* cleanupList;      // freed with the array
    int64_t headSepLimit; // how many stripes a rebuild's disk may read ahead of the slowest; -1: any
    int floatingReconBuffers;

    rf_buffer_reserve emergencyBuffers;       // of one stripe unit; arrayLock
    rf_buffer_reserve emergencyStripeBuffers; // of one unit on every column; arrayLock
};

struct raid_unit {
    dk_state dk; // valid while UNIT_INITED
    char name[20];
    int unitNumber;
    uint32_t unitFlags;
    uint32_t unitFlags2;
    mutex unitLock;
    condvar unitCv;
    bool configuring; // unitLock: a configure request is building the array, and may sleep doing so
    uint64_t unitSize;
    cfdata* configEntry; // of the attached device
    rf_array array;
    list_link<raid_unit> link; // raid_lock
};

// The private area of the attached device.
struct raid_softc {
    raid_unit* unit;
};

// Units.
raid_unit* raidget(int unit, bool create);
void raidput(raid_unit* unit);
[[nodiscard]] int raidlock(raid_unit* unit);
void raidunlock(raid_unit* unit);
void raidinit(raid_unit* unit);
// The disk layer's start entry, for a buffer it has checked against the partition: ENOSPC for one that
// runs past the array or holds part of a sector, EAGAIN while every opening is taken.
[[nodiscard]] int raid_diskstart(device_t dev, buf* bp);
void raiddone(rf_array* array, buf* bp);
void rf_kick_io_thread(rf_array* array);
bool raid_unit_valid(int unit); // a unit record with a valid array exists
bool raid_any_units();
extern bool raidautoconfigdone;
extern int raidautoconfig;

// Components.
[[nodiscard]] int rf_getdisksize(vnode* vp, rf_component* component);
void rf_close_component(rf_array* array, vnode* vp, int autoConfigured);
[[nodiscard]] int rf_sync_component_caches(rf_array* array, int force);
[[nodiscard]] int rf_ConfigureDisks(rf_array* array, rf_config* config);
[[nodiscard]] int rf_ConfigureSpareDisks(rf_array* array, rf_config* config);
[[nodiscard]] int rf_AutoConfigureDisks(rf_array* array, rf_config* config,
                                        rf_autoconfig_candidate* candidates);
[[nodiscard]] int rf_add_hot_spare(rf_array* array, rf_single_component* record);
[[nodiscard]] int rf_delete_component(rf_array* array, rf_single_component* record);      // EINVAL
[[nodiscard]] int rf_incorporate_hot_spare(rf_array* array, rf_single_component* record); // EINVAL
// Spares cannot be taken out of a running array, and no request does: EINVAL.
[[nodiscard]] int rf_remove_hot_spare(rf_array* array, rf_single_component* record);
void rf_UnconfigureVnodes(rf_array* array);
bool rf_column_live(const rf_array* array, int column);

// Labels.
[[nodiscard]] int raidread_component_area(dev_t dev, vnode* vp, void* data, size_t length, size_t offset,
                                          size_t area);
[[nodiscard]] int raidwrite_component_area(dev_t dev, vnode* vp, const void* data, size_t length,
                                           size_t offset, size_t area);
size_t rf_label_area_size(unsigned sectorSize);
[[nodiscard]] int raidfetch_component_label(rf_array* array, int column);
rf_label* raidget_component_label(rf_array* array, int column);
[[nodiscard]] int raidwrite_component_label(unsigned sectorSize, dev_t dev, vnode* vp, const rf_label* label);
int raidflush_component_label(rf_array* array, int column);
void raidmarkclean(rf_array* array, int column);
void raidmarkdirty(rf_array* array, int column);
void raid_init_component_label(rf_array* array, rf_label* label);
void rf_update_component_labels(rf_array* array, bool final);
void rf_markalldirty(rf_array* array);
bool rf_reasonable_label(rf_label* label, uint64_t size);
void rf_swap_label(const rf_label* from, rf_label* to);
uint64_t rf_label_blocks(const rf_label* label);
uint64_t rf_label_partition_size(const rf_label* label);
void rf_label_set_sizes(rf_label* label, uint64_t blocks, uint64_t partitionSize);

// Configuration and shutdown.
[[nodiscard]] int rf_BootParvane(bool on);
[[nodiscard]] int rf_Configure(rf_array* array, rf_config* config, rf_autoconfig_candidate* candidates);
[[nodiscard]] int rf_Shutdown(rf_array* array);
[[nodiscard]] int rf_ConfigureLayout(rf_shutdown_entry** list, rf_array* array, const rf_config* config);
int64_t rf_GetDefaultHeadSepLimit(const rf_array* array);        // -1: no limit
int rf_GetDefaultNumFloatingReconBuffers(const rf_array* array); // three a column unless the level says
[[nodiscard]] int rf_FailDisk(rf_array* array, int column);
void rf_SuspendNewRequestsAndWait(rf_array* array);
void rf_ResumeNewRequests(rf_array* array);
// The last access in flight has ended while new ones are suspended; with quiesceLock held.
void rf_SignalQuiescenceLock(rf_array* array);
// The tunable and debugging variables; configuration sets them by name while no array is configured.
extern int rf_accessDebug;
extern int rf_cscanDebug;
extern int rf_dagDebug;
extern int rf_degDagDebug;
extern int rf_diskDebug;
extern int rf_engineDebug;
extern int rf_fifoDebug;
extern int rf_floatingRbufDebug;
extern int rf_forceHeadSepLimit;
extern int rf_forceNumFloatingReconBufs;
extern int rf_keepAccTotals;
extern int rf_lockTableSize;
extern int rf_mapDebug;
extern int rf_memDebug;
extern int rf_memDebugAddress;
extern int rf_numBufsToAccumulate;
extern int rf_prReconSched;
extern int rf_printDAGsDebug;
extern int rf_printStatesDebug;
extern int rf_protectedSectors;
extern int rf_pssDebug;
extern int rf_queueDebug;
extern int rf_quiesceDebug;
extern int rf_raidSectorOffset;
extern int rf_reconDebug;
extern int rf_reconbufferDebug;
extern int rf_scanDebug;
extern int rf_showXorCallCounts;
extern int rf_shutdownDebug;
extern int rf_sizePercentage;
extern int rf_sstfDebug;
extern int rf_stripeLockDebug;
extern int rf_suppressLocksAndLargeWrites;
extern int rf_validateDAGDebug;
extern int rf_validateVisitedDebug;
extern int rf_verifyParityDebug;
extern int rf_debugKernelAccess;

// Configuration steps: each sets its part of the array up and registers its undoing on the list.
void rf_ConfigureArrayLists(rf_shutdown_entry** list, rf_array* array); // cleanupList and the pools' room
[[nodiscard]] int rf_ConfigureMapModule(rf_shutdown_entry** list, rf_array* array, rf_config* config);
[[nodiscard]] int rf_ConfigureStripeLockFreeList(rf_shutdown_entry** list, rf_array* array,
                                                 rf_config* config);
[[nodiscard]] int rf_ConfigureMCPair(rf_shutdown_entry** list, rf_array* array, rf_config* config);
[[nodiscard]] int rf_ConfigureDAGs(rf_shutdown_entry** list, rf_array* array, rf_config* config);
[[nodiscard]] int rf_ConfigureDiskQueueSystem(rf_shutdown_entry** list, rf_array* array, rf_config* config);
[[nodiscard]] int rf_ConfigureEngine(rf_shutdown_entry** list, rf_array* array, rf_config* config);
[[nodiscard]] int rf_ConfigureStripeLocks(rf_shutdown_entry** list, rf_array* array, rf_config* config);
[[nodiscard]] int rf_ConfigureDiskQueues(rf_shutdown_entry** list, rf_array* array, const rf_config* config);
[[nodiscard]] int rf_ConfigureCopyback(rf_shutdown_entry** list);

// Disk queues and the threads.
void rf_ShutdownEngine(rf_array* array); // stops both threads
void rf_ConfigureDiskQueue(rf_array* array, int column);
void rf_ShutdownDiskQueue(rf_disk_queue* queue);

// Accesses.
[[nodiscard]] int rf_DoAccess(rf_array* array, char type, uint64_t address, uint64_t count, void* data,
                              buf* bp, int flags);
// Checks the parity or mirror of one stripe under its lock and corrects it; 0, or an error when the stripe
// cannot be read or written.
int rf_VerifyParityBasic(rf_array* array, uint64_t sector, bool correct);
int rf_VerifyParityRAID1(rf_array* array, uint64_t sector, bool correct);
int rf_SubmitReconBufferBasic(rf_recon_buffer* b, bool committed);
int rf_SubmitReconBufferRAID1(rf_recon_buffer* b, bool committed);
// Rebuilds a column's units of a round of stripes from `first` onto the spare, under the stripes' locks, and
// counts the stripes done; `next` is where the following round begins.
struct rf_recon_ctrl;
[[nodiscard]] int rf_rebuild_round(rf_array* array, rf_recon_ctrl* ctrl, uint64_t first, int column,
                                   uint64_t* next);

// Reconstruction and copy-back, run by their threads.
[[nodiscard]] int rf_ReconstructFailedDisk(rf_array* array, int column);
[[nodiscard]] int rf_ReconstructInPlace(rf_array* array, int column);
void rf_CopybackReconstructedData(rf_array* array);

// Autoconfiguration.
int rf_autoconfig(device_t dev);
void rf_rescan();
void rf_release_all_vps(rf_autoconfig_candidate* list);

// Parity map.
bool rf_paritymap_ineligible(const rf_array* array);

[[noreturn]] void rf_print_panic_message(int line, const char* file);

const char* rf_component_name(const rf_array* array, int column);
