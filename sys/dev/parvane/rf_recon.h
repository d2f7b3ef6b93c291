// What a reconstruction keeps while it runs: the map of rebuilt reconstruction units of the failed
// component, the status table of the parity stripes being rebuilt, the queue of events that drives the
// reconstruction thread, and the n-way XOR that rebuilds a unit from the surviving ones.
//
// The map is updated by the reconstruction thread only, serialised by its busy flag, and read without a lock
// by accesses: a reader may see a unit as not yet rebuilt just after it was written, never the reverse.
// A status bucket is held (busy flag under its spin mutex) across work that may sleep. The event queue's
// spin mutex is never held across a sleep but in rf_GetNextReconEvent's own waits.
#pragma once

#include "kern/alloc/pool.h"

#include "dev/parvane/rf_raid.h"

inline constexpr int RF_RECON_WINDOW = 32; // units tracked in detail

struct rf_recon_range {
    uint64_t start, stop; // inclusive component sectors
    rf_recon_range* next;
};

struct rf_recon_map {
    uint64_t sectorsPerRU;
    uint64_t sectorsInDisk;
    uint64_t unitsLeft;
    uint64_t totalRUs;
    uint64_t spareRUs;
    uint64_t lowRU, highRU; // every unit below low is rebuilt, every one above high is not
    uint64_t head;          // the slot of lowRU
    uint64_t statusSize;
    rf_recon_range* status[RF_RECON_WINDOW]; // null: nothing rebuilt; RF_RU_DONE: all of it; else ranges
    pool rangePool;                          // "raidreconpl": the ranges
    mutex lock;
    condvar cv; // "reconupdate"
    bool busy;
};

rf_recon_map* rf_MakeReconMap(rf_array* array, uint64_t sectorsPerRU, uint64_t sectorsInDisk,
                              uint64_t spareRUs);
void rf_FreeReconMap(rf_recon_map* map);
void rf_ReconMapUpdate(rf_array* array, rf_recon_map* map, uint64_t first, uint64_t last);
int rf_CheckRUReconstructed(const rf_recon_map* map, uint64_t sector);
uint64_t rf_UnitsLeftToReconstruct(const rf_recon_map* map);

// The parity-stripe status table.
inline constexpr uint32_t PSS_UNDER_RECON = 0x01;
inline constexpr uint32_t PSS_FORCED_ON_WRITE = 0x02;
inline constexpr uint32_t PSS_FORCED_ON_READ = 0x04;
inline constexpr uint32_t PSS_RECON_BLOCKED = 0x08;
inline constexpr uint32_t PSS_CREATE = 0x10;
inline constexpr uint32_t PSS_BUFFERWAIT = 0x20;
inline constexpr int RF_PSS_TABLE_SIZE = 200;
inline constexpr int RF_PSS_COLLECTED = 10;

struct rf_callback {
    void (*func)(void* argument);
    void* argument;
    int column;
    rf_callback* next;
};

// A value that something waits for: a disk's head waits for the slowest head to reach it.
struct rf_callback_value {
    uint64_t value;
    int column;
    rf_callback_value* next;
};

struct rf_pss_entry {
    uint64_t psid;
    int ruIndex;
    uint32_t flags;
    void* targetBuffer;
    void* writeBuffer;
    void* collected[RF_PSS_COLLECTED];
    int collectedCount;
    int blockCount;
    uint8_t issued[RF_MAXCOL];
    rf_callback* procWaitList;
    rf_callback* blockWaitList;
    rf_callback* bufWaitList;
    rf_pss_entry* next;
};

struct rf_pss_bucket {
    mutex lock;
    condvar cv; // "rfpsslk"
    bool busy;
    rf_pss_entry* chain;
};

rf_pss_bucket* rf_MakeParityStripeStatusTable(rf_array* array);
void rf_FreeParityStripeStatusTable(rf_array* array, rf_pss_bucket* table);
rf_pss_bucket& rf_pss_bucket_of(rf_pss_bucket* table, uint64_t psid);
void rf_HoldPSSBucket(rf_pss_bucket& bucket);
void rf_ReleasePSSBucket(rf_pss_bucket& bucket);
// The entries' pool, and the table's size, set at configuration.
[[nodiscard]] int rf_ConfigurePSStatus(rf_shutdown_entry** list, rf_array* array, rf_config* config);
void rf_InitPSStatus(rf_array* array);
rf_pss_entry* rf_AllocPSStatus(rf_array* array); // may sleep
// Callback records come from the array's pool; taking one may sleep.
[[nodiscard]] int rf_ConfigureCallback(rf_shutdown_entry** list, rf_array* array, rf_config* config);
rf_callback* rf_AllocCallbackFuncDesc(rf_array* array);
void rf_FreeCallbackFuncDesc(rf_array* array, rf_callback* cb);
void rf_FreeCallbacks(rf_array* array, rf_callback* list); // a chain
rf_callback_value* rf_AllocCallbackValueDesc(rf_array* array);
void rf_FreeCallbackValueDesc(rf_array* array, rf_callback_value* cb);
void rf_FreePSStatus(rf_array* array, rf_pss_entry* entry);
// With the bucket held.
rf_pss_entry* rf_LookupRUStatus(rf_array* array, rf_pss_bucket* table, uint64_t psid, int ruIndex,
                                uint32_t flags, rf_pss_entry* spare);
void rf_PSStatusDelete(rf_array* array, rf_pss_bucket* table, rf_pss_entry* entry);
// Holds the bucket itself; runs the accesses that waited for the unit once it is released.
void rf_RemoveFromActiveReconTable(rf_array* array, rf_pss_bucket* table, uint64_t psid, int ruIndex);
void rf_PrintPSStatusTable(rf_array* array); // its table
void RealPrintPSStatusTable(rf_array* array, rf_pss_bucket* table);

// Events for the reconstruction thread.
enum : int {
    RECON_READDONE = 0,
    RECON_WRITEDONE = 1,
    RECON_BUFREADY = 2,
    RECON_BLOCKCLEAR = 3,
    RECON_BUFCLEAR = 4,
    RECON_HEADSEPCLEAR = 5,
    RECON_SKIP = 6,
    RECON_FORCEDREADDONE = 7,
    RECON_READ_FAILED = 8,
    RECON_WRITE_FAILED = 9,
    RECON_FORCEDREAD_FAILED = 10,
};

struct rf_recon_event {
    int type;
    int column;
    void* argument;
    rf_recon_event* next;
};

// The queue is a stack: the newest event is taken first.
struct rf_recon_events {
    rf_array* array; // whose pool the events come from
    mutex lock;
    condvar cv; // "rfevq"
    rf_recon_event* queue;
    int count;
    bool timing;
    uint64_t startUs;    // of the interval being measured
    uint64_t execTimeUs; // since the thread last paused or waited
    uint64_t maxExecUs;
    int pauses;
    int eventWaits;
    // Called after long idle waits, without the lock, to wake the disks the head-separation limit stalls.
    void (*wakeStalled)(void* argument);
    void* wakeArg;
};

// The events' pool, on the array's shutdown list.
[[nodiscard]] int rf_ConfigureReconEvent(rf_shutdown_entry** list, rf_array* array, rf_config* config);
void rf_InitReconEvents(rf_recon_events* events, rf_array* array);
void rf_DestroyReconEvents(rf_recon_events* events);
void rf_CauseReconEvent(rf_recon_events* events, int column, void* argument, int type);
rf_recon_event* rf_GetNextReconEvent(rf_recon_events* events);
void rf_FreeReconEventDesc(rf_array* array, rf_recon_event* event);
void rf_DrainReconEventQueue(rf_recon_events* events);

// N-way XOR: destination ^= each of n sources, n from 1 to 9, over whole words.
inline constexpr int RF_NWAY_MAX = 9;
using rf_nway_xor = void (*)(const uint32_t* const* sources, uint32_t* destination, size_t words);
extern const rf_nway_xor nWayXorFuncs[RF_NWAY_MAX + 1];
extern uint32_t callcount[RF_NWAY_MAX + 1]; // calls of each entry, by the number of sources
// Clears the call counts; the framework's shutdown prints them while rf_showXorCallCounts is set.
[[nodiscard]] int rf_ConfigureNWayXor(rf_shutdown_entry** list);

// A reconstruction's control record: the events, each disk's buffer and the floating buffers.
struct rf_recon_ctrl;
// The rebuild buffers' pool, on the array's shutdown list; its records are this big.
inline constexpr size_t RF_RECON_BUFFER_BYTES = 96;
[[nodiscard]] int rf_ConfigureReconstruction(rf_shutdown_entry** list, rf_array* array, rf_config* config);
rf_recon_ctrl* rf_MakeReconControl(rf_array* array, int failedColumn, int spareColumn);
// Also prints the reconstruction thread's waits, pauses and longest run.
void rf_FreeReconControl(rf_recon_ctrl* ctrl);
// The times a disk had to wait for the slowest one.
int rf_ReconHeadSepStalls(const rf_recon_ctrl* ctrl);
// Where the parity stripe's units lie on the column and on the column being rebuilt, and where the latter's
// goes on the spare: 0, or 1 when either column holds none of it. While a reconstruction runs.
int ComputePSDiskOffsets(rf_array* array, uint64_t psid, int column, uint64_t* diskOffset,
                         uint64_t* failedDiskOffset, int* spareColumn, uint64_t* spareOffset);
// A user write to a stripe while its column is rebuilt. 1: the stripe's unit is being rebuilt, and its reads
// and write are hurried on; `func` runs with `argument` once the unit is written. 0: the access may go on,
// and the unit is not begun until rf_UnblockRecon.
[[nodiscard]] int rf_ForceOrBlockRecon(rf_array* array, rf_stripe_map* map, void (*func)(void*),
                                       void* argument);
int rf_UnblockRecon(rf_array* array, rf_stripe_map* map);
// One parity stripe of a round: where each source disk holds its unit, and where the lost one goes.
struct rf_recon_stripe {
    uint64_t psid;
    uint64_t failedOffset;
    uint64_t sector[RF_MAXCOL]; // by source disk
    bool written;
};
inline constexpr int RF_RECON_ROUND = 32; // parity stripes

// Rebuilds a round of parity stripes whose status entries exist: each source disk reads its units one after
// another, at most the head-separation limit ahead of the slowest, and each stripe's sum is written to the
// spare once it holds every unit. writtenFunc learns of each stripe whose unit is written.
[[nodiscard]] int rf_ReconstructRound(rf_recon_ctrl* ctrl, int sources, const int* columns,
                                      rf_recon_stripe* stripes, int count,
                                      void (*writtenFunc)(void* argument, int index), void* writtenArg);
