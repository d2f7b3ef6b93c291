// The node functions: disk transfers that complete through the I/O thread, empty nodes, the terminator,
// and the XOR nodes that compute parity and recover lost data.
//
// The engine compares node functions by address, so each has a body of its own.

#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_queue.h"

#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"

static constexpr const char FUNCS_FILE[] = "sys/dev/parvane/rf_dagfuncs";

void rf_NullNodeFunc(rf_dag_node* node)
{
    node->nodeStatus = NODE_GOOD;
    rf_FinishNode(node, RF_THREAD_CONTEXT);
}

void rf_NullNodeUndoFunc(rf_dag_node* node)
{
    node->nodeStatus = NODE_UNDONE;
    rf_FinishNode(node, RF_THREAD_CONTEXT);
}

void rf_TerminateFunc(rf_dag_node* node)
{
    node->visitMark++; // distinct from the empty node's body
    node->nodeStatus = NODE_GOOD;
    rf_FinishNode(node, RF_THREAD_CONTEXT);
}

// A rollback never reaches the terminator, nor a mirror read (its only successor is the commit node).
void rf_TerminateUndoFunc(rf_dag_node* node) { node->visitMark = 0; }
void rf_DiskReadMirrorUndoFunc(rf_dag_node* node) { node->visitMark = 1; }

static void transfer_done(void* argument, int error)
{
    auto* node = static_cast<rf_dag_node*>(argument);
    node->wakeFn(node, error);
}

static void queue_transfer(rf_dag_node* node, char type, const rf_disk_addr* address, void* data,
                           uint64_t parityStripe, uint64_t priorityWord)
{
    rf_dag_header* dag = node->dag;
    rf_array* array = dag->array;
    const bool nop = type == RF_IO_TYPE_NOP;
    rf_queue_request* request = rf_CreateDiskQueueData(
        array, type, nop ? 0 : address->diskSector, nop ? 0 : address->sectorCount, data, parityStripe,
        int(priorityWord >> 8), transfer_done, node, dag->trace, 0, nop ? nullptr : dag->origBuf);
    request->column = address->column;
    request->reqPriority = int(priorityWord & 0xf);
    node->engineData = request;
    rf_DiskIOEnqueue(array, request);
}

// A transfer is issued while the graph runs forward, also after a failure past the commit point, so that
// no write the graph still owes is lost; only a graph that rolls back turns it into a no-operation.
static char transfer_type(const rf_dag_node* node, char type)
{
    return node->dag->dagStatus == DAG_ROLL_BACKWARD ? RF_IO_TYPE_NOP : type;
}

static void disk_node(rf_dag_node* node, char type)
{
    const auto* address = static_cast<const rf_disk_addr*>(node->params[0].p);
    queue_transfer(node, transfer_type(node, type), address, node->params[1].p, node->params[2].v,
                   node->params[3].v);
}

void rf_DiskReadFuncForThreads(rf_dag_node* node) { disk_node(node, RF_IO_TYPE_READ); }
void rf_DiskWriteFuncForThreads(rf_dag_node* node) { disk_node(node, RF_IO_TYPE_WRITE); }

void rf_DiskUndoFunc(rf_dag_node* node)
{
    const auto* address = static_cast<const rf_disk_addr*>(node->params[0].p);
    queue_transfer(node, RF_IO_TYPE_NOP, address, nullptr, 0, PRIO_NORMAL);
}

// The slots the builders take their node functions from; configuration fills them again.
constinit rf_node_func rf_DiskReadFunc = rf_DiskReadFuncForThreads;
constinit rf_node_func rf_DiskWriteFunc = rf_DiskWriteFuncForThreads;
constinit rf_node_func rf_DiskReadUndoFunc = rf_DiskUndoFunc;
constinit rf_node_func rf_DiskWriteUndoFunc = rf_DiskUndoFunc;
constinit rf_node_func rf_RegularXorUndoFunc = rf_NullNodeUndoFunc;
constinit rf_node_func rf_SimpleXorUndoFunc = rf_NullNodeUndoFunc;
constinit rf_node_func rf_RecoveryXorUndoFunc = rf_NullNodeUndoFunc;

int rf_ConfigureDAGFuncs(rf_shutdown_entry**)
{
    rf_DiskReadFunc = rf_DiskReadFuncForThreads;
    rf_DiskWriteFunc = rf_DiskWriteFuncForThreads;
    rf_DiskReadUndoFunc = rf_DiskWriteUndoFunc = rf_DiskUndoFunc;
    rf_RegularXorUndoFunc = rf_SimpleXorUndoFunc = rf_RecoveryXorUndoFunc = rf_NullNodeUndoFunc;
    return 0;
}

void rf_DiskReadMirrorIdleFunc(rf_dag_node* node)
{
    rf_SelectMirrorDiskIdle(node);
    rf_DiskReadFunc(node);
}

void rf_GenericWakeupFunc(rf_dag_node* node, int status)
{
    switch (node->nodeStatus) {
    case NODE_FIRED:
        node->nodeStatus = status ? NODE_BAD : NODE_GOOD;
        break;
    case NODE_RECOVER:
        node->nodeStatus = status ? NODE_PANIC : NODE_UNDONE;
        break;
    default:
        printf("rf_GenericWakeupFunc:");
        printf("node->status is %d,", node->nodeStatus);
        printf("status is %d \n", status);
        rf_print_panic_message(__LINE__, FUNCS_FILE);
    }
    if (node->engineData)
        rf_FreeDiskQueueData(static_cast<rf_queue_request*>(std::exchange(node->engineData, nullptr)));
    rf_FinishNode(node, RF_INTR_CONTEXT);
}

// XOR

inline constexpr uintptr_t RF_PAGE = 4096;

int rf_longword_bxor(const uint32_t* src, uint32_t* dst, size_t words)
{
    if (!src || !dst)
        return EFAULT;
    auto to_page_end = [](const void* p) {
        return (RF_PAGE - (reinterpret_cast<uintptr_t>(p) & (RF_PAGE - 1))) / sizeof(uint32_t);
    };
    while (words >= 4) {
        size_t run = min(words, min(to_page_end(src), to_page_end(dst)));
        if (run == 0)
            run = 1;
        words -= run;
        for (; run >= 4; run -= 4, src += 4, dst += 4) {
            const uint32_t d0 = dst[0], d1 = dst[1], d2 = dst[2], d3 = dst[3];
            const uint32_t s0 = src[0], s1 = src[1], s2 = src[2], s3 = src[3];
            dst[0] = d0 ^ s0;
            dst[1] = d1 ^ s1;
            dst[2] = d2 ^ s2;
            dst[3] = d3 ^ s3;
        }
        for (; run; run--)
            *dst++ ^= *src++;
    }
    for (; words; words--)
        *dst++ ^= *src++;
    return 0;
}

// Buffers from a program may lie at any byte: those go a byte at a time.
int rf_bxor(const void* src, void* dst, size_t bytes)
{
    if (((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst) | bytes) & 3) == 0)
        return rf_longword_bxor(static_cast<const uint32_t*>(src), static_cast<uint32_t*>(dst), bytes / 4);
    if (!src || !dst)
        return EFAULT;
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < bytes; i++)
        out[i] ^= in[i];
    return 0;
}

int rf_XorIntoBuffer(rf_array* array, const rf_disk_addr* address, const char* src, char* target)
{
    const uint64_t offset = address->diskSector % array->layout.sectorsPerStripeUnit;
    return rf_bxor(src, target + (offset << array->sectorShift),
                   size_t(address->sectorCount << array->sectorShift));
}

// Runs the XOR of every pair (address, buffer) before `pairsEnd` into the node's target, placing each input
// at the offset that `place` gives in sectors; the target's own buffer is skipped.
template <typename Place>
static void xor_node(rf_dag_node* node, int pairsEnd, Place place)
{
    if (node->dag->dagStatus != DAG_ENABLED) {
        rf_GenericWakeupFunc(node, 0);
        return;
    }
    rf_interval timer;
    rf_timer_start(&timer);
    rf_array* array = node->dag->array;
    char* target = static_cast<char*>(node->results[0]);
    int result = 0;
    for (int i = 0; i + 1 < pairsEnd; i += 2) {
        const auto* address = static_cast<const rf_disk_addr*>(node->params[i].p);
        const auto* buffer = static_cast<const char*>(node->params[i + 1].p);
        if (buffer == target)
            continue;
        const int64_t offset = place(address);
        result = rf_bxor(buffer, target + (offset << array->sectorShift),
                         size_t(address->sectorCount << array->sectorShift));
    }
    if (node->dag->trace)
        node->dag->trace->xorTime += rf_timer_elapsed_us(timer);
    rf_GenericWakeupFunc(node, result);
}

void rf_SimpleXorFunc(rf_dag_node* node)
{
    xor_node(node, node->paramCount - 1, [](const rf_disk_addr*) { return int64_t(0); });
}

void rf_RegularXorFunc(rf_dag_node* node)
{
    const uint64_t U = node->dag->array->layout.sectorsPerStripeUnit;
    xor_node(node, node->paramCount - 1,
             [U](const rf_disk_addr* a) { return int64_t(int32_t(a->diskSector % U)); });
}

void rf_RecoveryXorFunc(rf_dag_node* node)
{
    const uint64_t U = node->dag->array->layout.sectorsPerStripeUnit;
    const auto* failed = static_cast<const rf_disk_addr*>(node->params[node->paramCount - 2].p);
    const int64_t base = int64_t(failed->diskSector % U);
    xor_node(node, node->paramCount - 2,
             [U, base](const rf_disk_addr* a) { return int64_t(a->diskSector % U) - base; });
}

constinit const rf_xor_funcs rf_xorFuncs = {rf_RegularXorFunc, "Reg Xr", rf_SimpleXorFunc, "Simple Xr"};
constinit const rf_xor_funcs rf_xorRecoveryFuncs = {rf_RecoveryXorFunc, "Recovery Xr", rf_RecoveryXorFunc,
                                                    "Recovery Xr"};
