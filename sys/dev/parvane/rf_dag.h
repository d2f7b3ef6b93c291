// The access path: every array access is an access descriptor that walks a fixed list of states, which cut
// it into stripe maps, lock the stripes' parity ranges, and run one or more operation graphs per stripe.
//
// A graph is a set of nodes (disk reads and writes, XOR computations, and empty nodes that only order the
// others) with one root, one commit node and one terminator. The engine fires a node once its predecessors
// are done; a node that fails before the commit rolls the graph back (the access is retried), one that fails
// after it rolls the graph forward. Completions of disk transfers only queue nodes for the engine thread
// "raidN", which also runs every graph's completion function.
//
// Locks: nodeQueueLock guards the node queue and every count that propagation changes; it is never held
// while a node function runs. A stripe-lock bucket's mutex is held only inside rf_AcquireStripeLock and
// rf_ReleaseStripeLock, never across a grant function. The emergency buffer chains are under arrayLock.
// Graph records belong to one access and are used by one thread at a time.
#pragma once

#include "dev/parvane/rf_raid.h"

struct rf_dag_node;
struct rf_dag_header;
struct rf_access_desc;

inline constexpr int RF_MAX_MAP_FAILURES = 40;  // failed addresses a stripe map records
inline constexpr int RF_INLINE_PTRS = 40;       // pointer slots inside a node
inline constexpr int RF_INLINE_PARAMS = 12;     // parameter slots inside a node
inline constexpr int RF_INLINE_ANTE_KINDS = 20; // antecedent kinds inside a node
inline constexpr int RF_PCACHE_PTRS = 178;      // pointer slots of a "dagpcache" block
inline constexpr int RF_PCACHE_PARAMS = 89;     // parameter slots of one
inline constexpr int RF_MAX_RETRIES = 5;        // of an access whose graph rolled back

// Access flags.
inline constexpr uint32_t ACC_NO_LOCKS = 0x01;
inline constexpr uint32_t ACC_COMPLETE = 0x10;
inline constexpr uint32_t ACC_DISPATCHED = 0x20;

// Stripe-map flags.
inline constexpr uint32_t MAP_REDIR_LARGE_WRITE = 0x01;
inline constexpr uint32_t MAP_LOCK_TRIED = 0x04;
inline constexpr uint32_t MAP_FORCE_TRIED = 0x10;
inline constexpr uint32_t MAP_RECON_BLOCKED = 0x20;

enum : int { ADDR_DATA = 0, ADDR_PARITY = 1, ADDR_Q = 2 };

// The access's states, in the order every layout runs them.
enum : int {
    ST_QUIESCE,
    ST_INCR_COUNT,
    ST_MAP,
    ST_LOCK,
    ST_CREATE_DAG,
    ST_EXECUTE_DAG,
    ST_PROCESS_DAG,
    ST_CLEANUP,
    ST_DECR_COUNT,
    ST_LAST,
};

enum : int { DAG_ENABLED = 0, DAG_ROLL_FORWARD = 1, DAG_ROLL_BACKWARD = 2 };

enum : int {
    NODE_WAIT = 0,
    NODE_FIRED = 1,
    NODE_GOOD = 2,
    NODE_BAD = 3,
    NODE_SKIPPED = 4,
    NODE_RECOVER = 5,
    NODE_PANIC = 6,
    NODE_UNDONE = 7,
};

enum : int { ANTE_TRUE_DATA = 0, ANTE_ANTI_DATA = 1, ANTE_OUTPUT_DATA = 2, ANTE_CONTROL = 3 };

// Where rf_FinishNode is called from.
inline constexpr int RF_THREAD_CONTEXT = 0;
inline constexpr int RF_INTR_CONTEXT = 1; // a disk transfer's completion

inline constexpr uint32_t NODE_FLAG_XOR = 0x1;

// One stretch of a component.
struct rf_disk_addr {
    int column;
    uint64_t diskSector;
    uint64_t sectorCount;
    int addrKind; // ADDR_*
    char* dataBuf;
    uint64_t arrayAddr; // the array sector that corresponds to diskSector
    rf_disk_addr* nextAddr;
};

// One stripe's share of a lock: sector ranges of the stripe's parity component, inclusive; -1 when absent.
struct rf_lock_req {
    char lockType; // 'r' or 'w'
    int64_t rangeStart, rangeStop;
    int64_t rangeStart2, rangeStop2;
    void (*grantFunc)(void* argument);
    void* grantArg;
    rf_lock_req* nextReq;
    rf_lock_req* wakeLink;
};

struct rf_stripe_map {
    uint64_t stripeNum;
    uint64_t startAddr, endAddr; // array sectors of the access in this stripe
    uint64_t sectorsTouched;
    int unitsTouched;
    int failedData, failedParity, failedQ;
    uint32_t mapFlags; // MAP_*
    int failedCount;
    rf_disk_addr* failedAddrs[RF_MAX_MAP_FAILURES];
    rf_disk_addr* dataAddrs;
    rf_disk_addr* parityAddrs;
    rf_disk_addr* qAddrs;
    rf_lock_req lockReq;
    rf_stripe_map* nextMap;
};

struct rf_stripe_map_header {
    uint64_t stripeTotal;
    rf_stripe_map* firstMap;
    rf_stripe_map_header* nextHeader;
};

struct rf_asmh_list_elem {
    rf_stripe_map_header* header;
    rf_asmh_list_elem* next;
};

struct rf_vfp_list_elem {
    rf_dag_builder fn;
    rf_vfp_list_elem* next;
};

// A stripe the level refused whole: the builders and maps of its data units in order, and of the sectors of
// the units it refused too.
struct rf_failed_stripe {
    rf_vfp_list_elem* vfple;  // a unit's
    rf_vfp_list_elem* bvfple; // a sector's
    rf_asmh_list_elem* asmh_u;
    rf_asmh_list_elem* asmh_b;
    rf_failed_stripe* next;
};

union rf_dag_param {
    void* p;
    uint64_t v;
};

// A buffer and a link: the emergency reserves and the buffers an access took.
struct rf_buffer_entry {
    char* buffer;
    rf_buffer_entry* next;
};

struct rf_dag_header {
    int dagStatus; // DAG_*
    int rootCount;
    int commitTotal;
    int commitsFired;
    rf_dag_node* root;
    rf_dag_header* nextDag;
    rf_alloc_list* allocList; // what the graph took that goes with it
    rf_stripe_map_header* mapList;
    int nodeCounter;
    int nodesDone;
    void (*doneFunc)(void* argument);
    void* doneArg;
    const char* builderName;
    rf_dag_node* nodeList; // newest first, through nextInDag
    rf_disk_addr* extraAddrs;
    rf_array* array;
    rf_access_desc* accDesc;
    buf* origBuf;
    rf_access_trace* trace; // the access's, or null: node functions add their times to it
    rf_interval engineTimer;
};

using rf_node_func = void (*)(rf_dag_node* node);
using rf_wake_func = void (*)(rf_dag_node* node, int status);

struct rf_dag_node {
    int nodeStatus; // NODE_*
    rf_node_func doFn;
    rf_node_func undoFn;
    rf_wake_func wakeFn;
    int paramCount, resultCount, anteCount, anteDone, succCount, succFired, succDone;
    int isCommit;
    rf_dag_node** succ;
    rf_dag_node** ante;
    uint8_t* anteKind; // one per antecedent: inside the node up to 20, else beside the pointers
    void** results;
    rf_dag_param* params;
    void** propagation;
    rf_dag_header* dag;
    void* engineData; // the disk functions' transfer
    rf_dag_node* nextFired;
    rf_dag_node* nextInDag;
    rf_dag_node* finishLink; // the engine's work list of nodes to finish
    int nodeIndex;
    int visitMark;
    const char* nodeName;
    uint32_t nodeFlags;
    void* extPtrs;
    void* extParams;
    void* inlinePtrs[RF_INLINE_PTRS];
    rf_dag_param inlineParams[RF_INLINE_PARAMS];
    uint8_t inlineAnteKind[RF_INLINE_ANTE_KINDS];
};

// The graphs of one stripe of an access, run one after another.
struct rf_dag_list {
    int dagCount;
    int dagsFired;
    int dagsDone;
    rf_dag_header* firstDag;
    rf_access_desc* accDesc;
    rf_dag_list* nextList;
};

struct rf_access_desc {
    rf_array* array;
    char ioType; // 'r' or 'w'
    uint64_t firstSector;
    uint64_t sectorCount;
    uint64_t stripeTotal;
    char* userBuf;
    uint32_t accFlags; // ACC_*
    int stateIndex;
    const int* stateList;
    int accStatus; // 1 once a graph of this attempt rolled back, or the access was given up
    int retryCount;
    rf_dag_list* dagLists;
    rf_buffer_entry* ioBufList;
    rf_buffer_entry* stripeBufList;
    rf_stripe_map_header* mapHeader;
    buf* origBuf;
    void (*doneFunc)(void* argument);
    void* doneArg;
    rf_access_desc* nextDesc; // quiesceWaitList
    rf_access_trace trace;    // cleared with the descriptor; its total clock runs from rf_DoAccess
    rf_interval accTimer;     // over the access's life in the states
    int lostWrite;            // a transfer failed on a component that stayed in service
};

// XOR functions for whole-unit and partial targets.
struct rf_xor_funcs {
    rf_node_func regularFunc;
    const char* regularName;
    rf_node_func simpleFunc;
    const char* simpleName;
};

// The array's pools of records, named after the unit. Each is made by the configuration step of what it
// holds and destroyed by that step's shutdown. Items come zeroed; taking one may sleep.
enum : int {
    RF_POOL_RAD, // access descriptors
    RF_POOL_DAGNODE,
    RF_POOL_DAGH,
    RF_POOL_DAGLIST,
    RF_POOL_DAGPCACHE, // pointer and parameter blocks of big nodes
    RF_POOL_FUNCLIST,  // the builders selection chose
    RF_POOL_ASMHDR,
    RF_POOL_ASMAP,
    RF_POOL_PDA,
    RF_POOL_ASMHLE, // map headers on a list
    RF_POOL_FSS,    // stripes selection refused whole
    RF_POOL_VFPLE,  // builders on a list
    RF_POOL_VPLE,   // buffers on a list
    RF_POOL_STRPLOCK,
    RF_POOL_MCPAIR,
    RF_POOL_DQD,       // component transfers
    RF_POOL_PSS,       // parity-stripe status entries
    RF_POOL_CALLBACKF, // callback records
    RF_POOL_CALLBACKV, // callback records that carry a value
    RF_POOL_RECONBUF,  // rebuild buffers
    RF_POOL_REVENT,    // rebuild events
    RF_POOL_COUNT,
};
void rf_pool_init(rf_array* array, int kind);
void rf_pool_destroy(rf_array* array, int kind);
void* rf_pool_take(rf_array* array, int kind);
void* rf_pool_take_uncleared(rf_array* array, int kind); // may sleep
void rf_pool_give(rf_array* array, int kind, void* item);
template <typename T>
T* rf_pool_new(rf_array* array, int kind)
{
    return static_cast<T*>(rf_pool_take(array, kind));
}

// One stripe's locks.
struct rf_stripe_lock {
    uint64_t stripeNum;
    rf_lock_req* grantedList; // newest first
    rf_lock_req* waitHead;
    rf_lock_req* waitTail;
    int writerCount; // write requests granted or waiting
    rf_stripe_lock* nextLock;
};

// Engine.
int rf_DispatchDAG(rf_dag_header* header, void (*done)(void* argument), void* argument);
void rf_FinishNode(rf_dag_node* node, int context);
void DAGExecutionThread(void* argument);

// A mutex, a condition and a flag, for waiting on a graph or a lock grant.
struct rf_mcpair {
    mutex lock;
    condvar cv;
    int flag;
};
rf_mcpair* rf_AllocMCPair(rf_array* array);
void rf_FreeMCPair(rf_array* array, rf_mcpair* pair);
void rf_MCPairWakeupFunc(void* pair);
void rf_WaitMCPair(rf_mcpair* pair); // until the flag is set, then clears it

// Stripe locks.
int rf_AcquireStripeLock(rf_array* array, rf_lock_table* table, uint64_t stripe, rf_lock_req* request);
void rf_ReleaseStripeLock(rf_array* array, rf_lock_table* table, uint64_t stripe, rf_lock_req* request);
inline constexpr uint64_t RF_NO_STRIPE = ~uint64_t{0};

// Stripe maps.
rf_stripe_map_header* rf_MapAccess(rf_array* array, uint64_t first, uint64_t count, char* buffer, int remap);
void rf_FreeAccessStripeMap(rf_array* array, rf_stripe_map_header* header);
void rf_MarkFailuresInASMList(rf_array* array, rf_stripe_map_header* header);
int rf_CheckStripeForFailures(rf_array* array, rf_stripe_map* map);
uint64_t rf_MapStripeIDToParityStripeID(const rf_layout* layout, uint64_t stripe, int* reconUnit);
// Whether the unit holding a component sector of the column being rebuilt is already rebuilt.
bool rf_unit_rebuilt(const rf_array* array, int column, uint64_t diskSector);
// Points the address at the component that serves its column now; true when that component is dead.
bool rf_TryToRedirectPDA(rf_array* array, rf_disk_addr* address, bool isParity);
void rf_PrintFullAccessStripeMap(const rf_stripe_map_header* header, bool buffers);
rf_disk_addr* rf_AllocPhysDiskAddr(rf_array* array);
void rf_FreePhysDiskAddr(rf_array* array, rf_disk_addr* address);
// A chain of n records, linked through nextAddr or nextMap; may sleep. The records are not cleared.
rf_disk_addr* rf_AllocPDAList(rf_array* array, uint64_t n);
rf_stripe_map* rf_AllocASMList(rf_array* array, uint64_t n);
// Small list records, zeroed; taking one may sleep.
rf_asmh_list_elem* rf_AllocASMHeaderListElem(rf_array* array);
void rf_FreeASMHeaderListElem(rf_array* array, rf_asmh_list_elem* record);
rf_vfp_list_elem* rf_AllocVFPListElem(rf_array* array);
void rf_FreeVFPListElem(rf_array* array, rf_vfp_list_elem* record);
struct rf_buffer_entry;
rf_buffer_entry* rf_AllocVPListElem(rf_array* array);
void rf_FreeVPListElem(rf_array* array, rf_buffer_entry* record);
rf_failed_stripe* rf_AllocFailedStripeStruct(rf_array* array);
void rf_FreeFailedStripeStruct(rf_array* array, rf_failed_stripe* record);

// Graph records and the builders' shared routines.
rf_dag_list* rf_AllocDAGList(rf_array* array);
void rf_FreeDAGList(rf_array* array, rf_dag_list* list);
// The builder selection chose for a stripe.
struct rf_func_list {
    rf_dag_builder builder; // or null: the level refused the stripe whole
    rf_func_list* next;
};
rf_func_list* rf_AllocFuncList(rf_array* array); // may sleep
void rf_FreeFuncList(rf_array* array, rf_func_list* record);
rf_dag_header* rf_AllocDAGHeader(rf_array* array);   // with its array set
rf_dag_node* rf_AllocDAGNode(rf_dag_header* header); // pushed on the header's nodeList
void rf_InitNode(rf_dag_node* node, int status, int commit, rf_node_func doFn, rf_node_func undoFn,
                 rf_wake_func wakeFn, int succCount, int anteCount, int paramCount, int resultCount,
                 rf_dag_header* header, const char* name, rf_alloc_list* allocs);
void rf_FreeDAG(rf_dag_header* header);
char* rf_AllocBuffer(rf_array* array, rf_dag_header* header, size_t size);
char* rf_AllocStripeBuffer(rf_array* array, rf_dag_header* header, size_t size);
char* rf_AllocIOBuffer(rf_array* array, size_t size);
void rf_FreeIOBuffer(rf_array* array, char* buffer);
char* rf_AllocStripeBufferRaw(rf_array* array);
void rf_FreeStripeBuffer(rf_array* array, char* buffer);
[[nodiscard]] int rf_ConfigureEmergencyBuffers(rf_array* array);
void rf_FreeEmergBuffers(rf_array* array);
void rf_MapUnaccessedPortionOfStripe(rf_array* array, rf_stripe_map* map, rf_dag_header* header,
                                     rf_stripe_map_header** newHeaders, int* count, char** startBuf,
                                     char** endBuf, rf_alloc_list* allocs);
void rf_RangeRestrictPDA(rf_array* array, const rf_disk_addr* src, rf_disk_addr* dst, bool fixBuffer,
                         bool fixArrayAddr);
int rf_PDAOverlap(const rf_layout* layout, const rf_disk_addr* a, const rf_disk_addr* b);
void rf_redirect_asm(rf_array* array, rf_stripe_map* map);
void rf_GenerateFailedAccessASMs(rf_array* array, rf_stripe_map* map, rf_disk_addr* failed,
                                 rf_dag_header* header, rf_stripe_map_header** newHeaders, int* bufferCount,
                                 char** parityBuf, uint8_t* overlap, rf_alloc_list* allocs);
void rf_SelectMirrorDiskIdle(rf_dag_node* node);

// Node functions.
void rf_NullNodeFunc(rf_dag_node* node);
void rf_NullNodeUndoFunc(rf_dag_node* node);
void rf_TerminateFunc(rf_dag_node* node);
void rf_TerminateUndoFunc(rf_dag_node* node);
void rf_DiskReadFuncForThreads(rf_dag_node* node);
void rf_DiskWriteFuncForThreads(rf_dag_node* node);
void rf_DiskUndoFunc(rf_dag_node* node);
// The slots builders take disk and undo functions from, filled by rf_ConfigureDAGFuncs.
extern rf_node_func rf_DiskReadFunc;
extern rf_node_func rf_DiskWriteFunc;
extern rf_node_func rf_DiskReadUndoFunc;
extern rf_node_func rf_DiskWriteUndoFunc;
extern rf_node_func rf_RegularXorUndoFunc;
extern rf_node_func rf_SimpleXorUndoFunc;
extern rf_node_func rf_RecoveryXorUndoFunc;
[[nodiscard]] int rf_ConfigureDAGFuncs(rf_shutdown_entry** list);
void rf_DiskReadMirrorIdleFunc(rf_dag_node* node);
void rf_DiskReadMirrorUndoFunc(rf_dag_node* node);
void rf_GenericWakeupFunc(rf_dag_node* node, int status);
void rf_SimpleXorFunc(rf_dag_node* node);
void rf_RegularXorFunc(rf_dag_node* node);
void rf_RecoveryXorFunc(rf_dag_node* node);
int rf_bxor(const void* src, void* dst, size_t bytes);
int rf_longword_bxor(const uint32_t* src, uint32_t* dst, size_t words);
int rf_XorIntoBuffer(rf_array* array, const rf_disk_addr* address, const char* src, char* target);
extern const rf_xor_funcs rf_xorFuncs;
extern const rf_xor_funcs rf_xorRecoveryFuncs;

// Builders.
void rf_CreateFaultFreeReadDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t, rf_alloc_list*);
void rf_CreateNonRedundantWriteDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t, rf_alloc_list*);
void rf_CreateRAID0WriteDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t, rf_alloc_list*);
void rf_CreateNonredundantDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* header, char type);
// A block node, one disk node named `name` for each address of the chain, side by side, an unblock node that
// is the commit point, and the terminator.
void rf_MakeSimpleDAG(rf_array* array, rf_dag_header* header, char type, rf_disk_addr* chain,
                      uint64_t parityStripe, const char* name);
void rf_CreateMirrorIdleReadDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t, rf_alloc_list*);
void rf_CreateRaidOneWriteDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t, rf_alloc_list*);
void rf_CreateLargeWriteDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t, rf_alloc_list*);
void rf_CreateSmallWriteDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t, rf_alloc_list*);
void rf_CreateRaidOneDegradedReadDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t,
                                     rf_alloc_list*);
void rf_CreateRaidFiveDegradedReadDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t,
                                      rf_alloc_list*);
void rf_CreateDegradedWriteDAG(rf_array*, rf_stripe_map*, rf_dag_header*, buf*, uint32_t, rf_alloc_list*);

// Choosing a builder for a stripe; null when the level cannot serve it.
rf_dag_builder rf_RAID0DagSelect(rf_array* array, char type, rf_stripe_map* map);
rf_dag_builder rf_RAID1DagSelect(rf_array* array, char type, rf_stripe_map* map);
rf_dag_builder rf_RaidFiveDagSelect(rf_array* array, char type, rf_stripe_map* map);
[[nodiscard]] int rf_SelectAlgorithm(rf_access_desc* desc, uint32_t flags);

// The access states.
void rf_ContinueRaidAccess(void* desc);
void rf_ContinueDagAccess(void* list);

// Graphs run by the framework for itself, waited for: the stripe's parity range is locked for writing
// across both.
[[nodiscard]] int rf_run_dag_and_wait(rf_array* array, rf_dag_header* header);
