// The RAID access path from inside the kernel: the graph engine on hand-built graphs, stripe maps, the
// choice of graphs and their shapes, and the XOR primitives. The stripe-lock test prints what it did for
// tests/system/raid/test_lock_model.py, which replays it against its own model of the grant rules.
#include "arch/mips/intr.h"
#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_recon.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/kthread.h"
#include "kernel_test.h"
#include "lib/string.h"

namespace {

inline constexpr uint64_t SU = 8;
inline constexpr uint64_t COMPONENT_SECTORS = 64 * SU;

struct test_array {
    rf_array* array;
    rf_config* config;
    rf_shutdown_entry* framework;
};

// The pools and lists an array's graphs, maps and locks take from, on the array's shutdown list.
void configure_parts(rf_array* array, rf_config* config)
{
    rf_ConfigureArrayLists(&array->shutdownList, array);
    CHECK_EQ(rf_ConfigureMapModule(&array->shutdownList, array, config), 0);
    CHECK_EQ(rf_ConfigureStripeLockFreeList(&array->shutdownList, array, config), 0);
    CHECK_EQ(rf_ConfigureMCPair(&array->shutdownList, array, config), 0);
    CHECK_EQ(rf_ConfigureDAGs(&array->shutdownList, array, config), 0);
    CHECK_EQ(rf_ConfigureDiskQueueSystem(&array->shutdownList, array, config), 0);
}

test_array make_array(char level, int columns)
{
    auto* array = kmem_new<rf_array>();
    array->columnCount = columns;
    array->sectorShift = 9;
    array->sectorSize = 512;
    array->sectorSizeMask = 511;
    array->sectorsPerComponent = COMPONENT_SECTORS;
    array->components = kmem_new_array<rf_component>(size_t(columns + RF_MAX_SPARES_ALLOC));
    mutex_init(&array->arrayLock, MUTEX_DEFAULT, IPL_VM);
    mutex_init(&array->nodeQueueLock, MUTEX_DEFAULT, IPL_VM);
    cv_init(&array->nodeQueueCv, "rfnodeq");
    rf_shutdown_entry* framework = nullptr;
    if (rf_ConfigureAllocList(&framework))
        printf("raid test: no allocation lists\n");
    auto* config = kmem_new<rf_config>();
    config->cfgSectPerSU = SU;
    config->cfgSUsPerPU = 1;
    config->cfgSUsPerRU = 1;
    config->cfgParityConfig = level;
    configure_parts(array, config);
    if (rf_ConfigureLayout(&array->shutdownList, array, config))
        printf("raid test: layout refused\n");
    return {array, config, framework};
}

void free_array(test_array t)
{
    rf_array* array = t.array;
    kmem_delete_array(array->components, size_t(array->columnCount + RF_MAX_SPARES_ALLOC));
    rf_ShutdownList(&array->shutdownList);
    rf_ShutdownList(&t.framework);
    cv_destroy(&array->nodeQueueCv);
    mutex_destroy(&array->nodeQueueLock);
    mutex_destroy(&array->arrayLock);
    kmem_delete(array);
    kmem_delete(t.config);
}

void fail_column(rf_array* array, int column, int status = COMP_FAILED)
{
    array->components[column].compStatus = status;
    array->failureCount++;
    array->arrayStatus = ARRAY_DEGRADED;
}

int count_addresses(const rf_disk_addr* a)
{
    int n = 0;
    for (; a; a = a->nextAddr)
        n++;
    return n;
}

int count_nodes(const rf_dag_header* dag, const char* name = nullptr)
{
    int n = 0;
    for (const rf_dag_node* node = dag->nodeList; node; node = node->nextInDag)
        n += !name || strcmp(node->nodeName, name) == 0;
    return n;
}

const rf_dag_node* find_node(const rf_dag_header* dag, const char* name)
{
    for (const rf_dag_node* node = dag->nodeList; node; node = node->nextInDag)
        if (strcmp(node->nodeName, name) == 0)
            return node;
    return nullptr;
}

// A graph built for one stripe map, with the access's buffers kept on a descriptor of the test's own.
struct built {
    rf_access_desc desc;
    rf_dag_header* dag;
    rf_stripe_map_header* maps;
};

built* build(rf_array* array, char type, uint64_t first, uint64_t count, char* data)
{
    auto* b = kmem_new<built>();
    b->desc.array = array;
    b->desc.ioType = type;
    b->maps = rf_MapAccess(array, first, count, data, 0);
    rf_stripe_map* map = b->maps->firstMap;
    rf_dag_builder builder = array->layout.layoutEntry->selectDag(array, type, map);
    b->dag = rf_AllocDAGHeader(array);
    b->dag->accDesc = &b->desc;
    if (builder)
        builder(array, map, b->dag, nullptr, 0, b->dag->allocList);
    return b;
}

void release(rf_array* array, built* b)
{
    rf_FreeDAG(b->dag);
    rf_FreeAccessStripeMap(array, b->maps);
    for (rf_buffer_entry* e = b->desc.ioBufList; e;) {
        rf_FreeIOBuffer(array, e->buffer);
        rf_FreeVPListElem(array, std::exchange(e, e->next));
    }
    for (rf_buffer_entry* e = b->desc.stripeBufList; e;) {
        rf_FreeStripeBuffer(array, e->buffer);
        rf_FreeVPListElem(array, std::exchange(e, e->next));
    }
    kmem_delete(b);
}

} // namespace

KERNEL_TEST(raid_stripe_maps_cut_accesses_into_units_and_parity)
{
    test_array t = make_array('5', 4); // three data units of 8 sectors a stripe
    rf_array* array = t.array;
    struct {
        uint64_t first, count;
        int maps, units, parities;
        uint64_t parityOffset, parityCount; // of the first parity address within its unit
    } cases[] = {
        {2, 4, 1, 1, 1, 2, 4},   // inside one unit: parity narrowed to the same sectors
        {7, 3, 1, 2, 2, 7, 1},   // across a unit boundary, shorter than a unit: two pieces of parity
        {4, 18, 1, 3, 1, 0, SU}, // three units: the whole parity unit
        {20, 10, 2, 1, 1, 4, 4}, // two stripes
    };
    for (const auto& c : cases) {
        rf_stripe_map_header* h = rf_MapAccess(array, c.first, c.count, nullptr, 0);
        CHECK(h != nullptr);
        CHECK_EQ(h->stripeTotal, c.maps);
        rf_stripe_map* map = h->firstMap;
        CHECK_EQ(map->unitsTouched, c.units);
        CHECK_EQ(count_addresses(map->parityAddrs), c.parities);
        CHECK_EQ(map->parityAddrs->diskSector % SU, c.parityOffset);
        CHECK_EQ(map->parityAddrs->sectorCount, c.parityCount);
        if (c.maps == 2) {
            CHECK_EQ(map->nextMap->stripeNum, map->stripeNum + 1);
            CHECK_EQ(map->nextMap->startAddr, 3 * SU);
        }
        if (c.parities == 2) {
            CHECK_EQ(map->parityAddrs->nextAddr->diskSector % SU, 0);
            CHECK_EQ(map->parityAddrs->nextAddr->sectorCount, 2);
        }
        rf_FreeAccessStripeMap(array, h);
    }
    CHECK(rf_MapAccess(array, array->arraySectors - 1, 2, nullptr, 0) == nullptr);

    // A spared column's unit is on the spare and sound; a failed one is counted and listed.
    array->components[0].compStatus = COMP_SPARED;
    array->components[0].spareColumn = 4;
    array->components[1].compStatus = COMP_FAILED;
    rf_stripe_map_header* h = rf_MapAccess(array, 0, 2 * SU, nullptr, 0);
    rf_stripe_map* map = h->firstMap;
    CHECK_EQ(map->dataAddrs->column, 4);
    CHECK_EQ(map->failedData, 1);
    CHECK(map->failedAddrs[0] == map->dataAddrs->nextAddr);
    rf_FreeAccessStripeMap(array, h);

    // During reconstruction a stripe whose failed unit is rebuilt counts as sound, for a redirected large
    // write; one not yet rebuilt does not.
    array->components[0].compStatus = COMP_OPTIMAL;
    array->components[1].compStatus = COMP_RECONSTRUCTING;
    array->failureCount = 1;
    array->arrayStatus = ARRAY_RECONSTRUCTING;
    array->reconMap = rf_MakeReconMap(array, SU, COMPONENT_SECTORS, 0);
    rf_ReconMapUpdate(array, array->reconMap, 0, SU - 1); // the failed column's unit of stripe 0
    for (uint64_t stripe : {0, 1}) {
        h = rf_MapAccess(array, stripe * 3 * SU, SU, nullptr, 0);
        CHECK_EQ(rf_CheckStripeForFailures(array, h->firstMap), stripe == 0 ? 0 : 1);
        CHECK_EQ(h->firstMap->mapFlags & MAP_REDIR_LARGE_WRITE, stripe == 0 ? MAP_REDIR_LARGE_WRITE : 0);
        rf_FreeAccessStripeMap(array, h);
    }
    rf_FreeReconMap(std::exchange(array->reconMap, nullptr));
    free_array(t);

    t = make_array('0', 3);
    h = rf_MapAccess(t.array, 0, 3 * SU, nullptr, 0);
    CHECK(h->firstMap->parityAddrs == nullptr);
    rf_FreeAccessStripeMap(t.array, h);
    free_array(t);
}

KERNEL_TEST(raid_graphs_have_the_shapes_of_their_cases)
{
    auto* data = static_cast<char*>(kmem_zalloc(size_t(8 * SU) << 9, KM_SLEEP));
    struct shape {
        char level;
        int columns;
        int failed; // column, or -1
        char type;
        uint64_t first, count;
        const char* builder;
        int nodes;
        const char* name; // a node the graph must have this many of
        int named;
    } shapes[] = {
        {'0', 3, -1, 'w', 0, 3 * SU, "NonredundantDAG", 6, "W  ", 3},
        {'5', 4, -1, 'w', 0, 3 * SU, "LargeWriteDAG", 8, "Rod", 0},               // a whole stripe
        {'5', 4, -1, 'w', SU / 2, 3 * SU - SU / 2, "LargeWriteDAG", 9, "Rod", 1}, // all but half a unit
        {'5', 4, -1, 'w', SU + 2, 2, "SmallWriteDAG", 8, "Simple Xr", 1},
        {'5', 4, -1, 'w', SU - 2, 4, "SmallWriteDAG", 13, "Simple Xr", 2},  // across a unit boundary
        {'1', 2, 1, 'w', 0, SU, "RaidOneWriteDAG", 4, "Wsd", 0},            // the mirror copy failed
        {'1', 2, 0, 'r', 0, SU, "RaidOneDegradedReadDAG", 4, "Rsd", 1},     // the primary failed
        {'5', 4, 1, 'r', SU, SU, "DegradedReadDAG", 7, "Rrd", 2},           // exactly the failed unit
        {'5', 4, 1, 'r', 0, 2 * SU, "DegradedReadDAG", 7, "Rud", 1},        // it and a unit beside it
        {'5', 4, 1, 'w', 0, 3 * SU, "SimpleDegradedWriteDAG", 9, "RrN", 1}, // all the rest written
    };
    for (const shape& s : shapes) {
        test_array t = make_array(s.level, s.columns);
        if (s.failed >= 0)
            fail_column(t.array, s.failed);
        built* b = build(t.array, s.type, s.first, s.count, data);
        CHECK(b->dag->builderName && strcmp(b->dag->builderName, s.builder) == 0);
        CHECK_EQ(count_nodes(b->dag), s.nodes);
        CHECK_EQ(count_nodes(b->dag, s.name), s.named);
        CHECK_EQ(b->dag->rootCount, 1);
        CHECK_EQ(b->dag->commitTotal, 1);
        release(t.array, b);
        free_array(t);
    }

    // Level 0: the commit follows the root and comes before every write.
    test_array t = make_array('0', 3);
    built* b = build(t.array, 'w', 0, 3 * SU, data);
    CHECK(b->dag->root->succ[0]->isCommit);
    CHECK_EQ(b->dag->root->succ[0]->succCount, 3);
    release(t.array, b);
    free_array(t);

    // A whole-unit read of a large write becomes the parity's target; half a unit does not.
    t = make_array('5', 4);
    b = build(t.array, 'w', SU / 2, 3 * SU - SU / 2, data);
    const rf_dag_node* x = find_node(b->dag, "Xr ");
    CHECK(x->results[0] != find_node(b->dag, "Rod")->params[1].p);
    release(t.array, b);
    b = build(t.array, 'w', SU, 2 * SU, data);
    x = find_node(b->dag, "Xr ");
    CHECK(x->results[0] == find_node(b->dag, "Rod")->params[1].p);
    release(t.array, b);

    // Straddling a boundary, each XOR joins both old-data and both old-parity reads.
    b = build(t.array, 'w', SU - 2, 4, data);
    CHECK_EQ(find_node(b->dag, "Simple Xr")->anteCount, 4);
    release(t.array, b);

    // A degraded read of the failed unit and its neighbour: the neighbour's read also feeds the XOR, and
    // the lost data is rebuilt into the caller's buffer.
    fail_column(t.array, 1);
    b = build(t.array, 'r', 0, 2 * SU, data);
    x = find_node(b->dag, "Recovery Xr");
    CHECK_EQ(x->anteCount, 3);
    CHECK_EQ(x->paramCount, 2 * 3 + 2);
    CHECK(x->results[0] == data + (SU << 9));
    release(t.array, b);

    // A degraded write whose part after the access reads exactly the failed unit's sectors reuses that
    // read's buffer for the parity.
    b = build(t.array, 'w', SU + 2, 4, data);
    const rf_dag_node* wnp = find_node(b->dag, "Wnp");
    bool reused = false;
    for (const rf_dag_node* node = b->dag->nodeList; node; node = node->nextInDag)
        if (strcmp(node->nodeName, "Rrd") == 0 && node->params[1].p == wnp->params[1].p)
            reused = true;
    CHECK(reused);
    release(t.array, b);
    free_array(t);
    kmem_free(data, size_t(8 * SU) << 9);

    // 25 columns: a write of 21 units ends in a terminator joining 22 writes, and a degraded read of a whole
    // stripe rebuilds the lost unit from 24 others; both past the 20 antecedent kinds a node holds itself.
    const size_t bytes = size_t(24 * SU) << 9;
    data = static_cast<char*>(kmem_zalloc(bytes, KM_SLEEP));
    t = make_array('5', 25);
    b = build(t.array, 'w', 0, 21 * SU, data);
    CHECK_EQ(count_nodes(b->dag), 29);
    const rf_dag_node* trm = find_node(b->dag, "Trm");
    CHECK_EQ(trm->anteCount, 22);
    for (int i = 0; i < trm->anteCount; i++)
        CHECK_EQ(trm->anteKind[i], ANTE_CONTROL);
    release(t.array, b);
    fail_column(t.array, 3);
    b = build(t.array, 'r', 0, 24 * SU, data);
    x = find_node(b->dag, "Recovery Xr");
    CHECK_EQ(x->anteCount, 24);
    for (int i = 0; i < x->anteCount; i++)
        CHECK_EQ(x->anteKind[i], ANTE_TRUE_DATA);
    release(t.array, b);
    free_array(t);
    kmem_free(data, bytes);
}

KERNEL_TEST(raid_nodes_addresses_and_mirror_choice)
{
    test_array t = make_array('1', 2);
    rf_array* array = t.array;
    rf_dag_header* h = rf_AllocDAGHeader(array);
    // 2 x 5 successors, 4 antecedents and 27 results are 41 pointers: a block of its own; 12 parameters fit.
    rf_dag_node* big = rf_AllocDAGNode(h);
    rf_InitNode(big, NODE_WAIT, 0, rf_NullNodeFunc, rf_NullNodeUndoFunc, nullptr, 5, 4, 12, 27, h, "big",
                h->allocList);
    CHECK(big->extPtrs != nullptr && big->succ == static_cast<rf_dag_node**>(big->extPtrs));
    CHECK(big->params == big->inlineParams);
    CHECK(big->propagation == reinterpret_cast<void**>(big->succ) + 5 + 4 + 27);
    // 20 antecedents: every kind has its own slot.
    rf_dag_node* join = rf_AllocDAGNode(h);
    rf_InitNode(join, NODE_WAIT, 0, rf_NullNodeFunc, rf_NullNodeUndoFunc, nullptr, 1, 20, 0, 0, h, "join",
                h->allocList);
    for (int i = 0; i < 20; i++)
        join->anteKind[i] = uint8_t(i % 4);
    CHECK(join->anteKind == join->inlineAnteKind && join->extPtrs == nullptr);
    CHECK_EQ(join->anteKind[19], 3);
    rf_FreeDAG(h);

    // A whole unit cut to a failed address's second half of its unit; the buffer follows by half a unit.
    auto* buffer = static_cast<char*>(kmem_zalloc(SU << 9, KM_SLEEP));
    rf_disk_addr whole = {.column = 0, .diskSector = 4 * SU, .sectorCount = SU, .dataBuf = buffer};
    rf_disk_addr failed = {.column = 1, .diskSector = 9 * SU + 4, .sectorCount = 4};
    rf_disk_addr cut = whole;
    rf_RangeRestrictPDA(array, &failed, &cut, true, false);
    CHECK_EQ(cut.diskSector, 4 * SU + 4);
    CHECK_EQ(cut.sectorCount, 4);
    CHECK(cut.dataBuf == buffer + (4 << 9));
    CHECK_EQ(rf_PDAOverlap(&array->layout, &whole, &failed), 1);
    rf_disk_addr head = {.column = 0, .diskSector = 0, .sectorCount = 4};
    CHECK_EQ(rf_PDAOverlap(&array->layout, &head, &failed), 0);
    kmem_free(buffer, SU << 9);

    // Equal loads and equal distances: the primary; a shorter queue wins otherwise.
    array->queues = kmem_new_array<rf_disk_queue>(2);
    array->parityStatus = PARITY_CLEAN;
    h = rf_AllocDAGHeader(array);
    rf_dag_node* read = rf_AllocDAGNode(h);
    rf_InitNode(read, NODE_WAIT, 0, rf_DiskReadMirrorIdleFunc, rf_DiskReadMirrorUndoFunc,
                rf_GenericWakeupFunc, 1, 1, 5, 0, h, "Rmir", h->allocList);
    rf_disk_addr primary = {.column = 0, .diskSector = 16}, mirror = {.column = 1, .diskSector = 16};
    read->params[0].p = &primary;
    read->params[4].p = &mirror;
    rf_SelectMirrorDiskIdle(read);
    CHECK(read->params[0].p == &primary);
    array->queues[0].inFlight = 1;
    rf_SelectMirrorDiskIdle(read);
    CHECK(read->params[0].p == &mirror && read->params[4].p == &primary);
    rf_FreeDAG(h);
    kmem_delete_array(array->queues, 2);
    array->queues = nullptr;
    free_array(t);
}

KERNEL_TEST(raid_selection_falls_back_to_units_and_refuses_what_no_unit_serves)
{
    auto* data = static_cast<char*>(kmem_zalloc(size_t(12 * SU) << 9, KM_SLEEP));
    struct {
        char level;
        int failed;
        uint64_t first, count;
        int result;
        int lists;
        int firstListGraphs;
    } cases[] = {
        {'5', -1, 0, 9 * SU, 0, 3, 1}, // three stripes, fault-free
        {'5', 1, SU, SU, 0, 1, 1},     // the level serves the degraded stripe whole
        {'5', 2, 4, 2 * SU, 0, 1, 3},  // part of the failed unit among others: one graph a unit
        {'0', 1, 0, SU, 1, 0, 0},      // no level-0 graph has a failed column
    };
    for (const auto& c : cases) {
        test_array t = make_array(c.level, 4);
        if (c.failed >= 0)
            fail_column(t.array, c.failed);
        auto* desc = kmem_new<rf_access_desc>();
        desc->array = t.array;
        desc->ioType = 'w';
        desc->mapHeader = rf_MapAccess(t.array, c.first, c.count, data, 0);
        CHECK_EQ(rf_SelectAlgorithm(desc, ACC_NO_LOCKS), c.result);
        int lists = 0;
        for (rf_dag_list* l = desc->dagLists; l; l = l->nextList)
            lists++;
        CHECK_EQ(lists, c.lists);
        CHECK_EQ(desc->stripeTotal, c.result ? 0 : c.lists);
        if (desc->dagLists)
            CHECK_EQ(desc->dagLists->dagCount, c.firstListGraphs);
        while (rf_dag_list* l = desc->dagLists) {
            desc->dagLists = l->nextList;
            rf_FreeDAG(l->firstDag);
            rf_pool_give(t.array, RF_POOL_DAGLIST, l);
        }
        for (rf_buffer_entry* e = desc->ioBufList; e;) {
            rf_FreeIOBuffer(t.array, e->buffer);
            rf_FreeVPListElem(t.array, std::exchange(e, e->next));
        }
        for (rf_buffer_entry* e = desc->stripeBufList; e;) {
            rf_FreeStripeBuffer(t.array, e->buffer);
            rf_FreeVPListElem(t.array, std::exchange(e, e->next));
        }
        rf_FreeAccessStripeMap(t.array, desc->mapHeader);
        kmem_delete(desc);
        free_array(t);
    }
    kmem_free(data, size_t(12 * SU) << 9);
}

KERNEL_TEST(raid_xor_works_by_words_across_pages_and_by_bytes_elsewhere)
{
    auto* src = static_cast<uint8_t*>(kmem_zalloc(3 * 4096, KM_SLEEP));
    auto* dst = static_cast<uint8_t*>(kmem_zalloc(3 * 4096, KM_SLEEP));
    for (size_t i = 0; i < 3 * 4096; i++) {
        src[i] = uint8_t(i * 7 + 1);
        dst[i] = uint8_t(i * 13 + 5);
    }
    auto expect = [&](size_t at, size_t bytes, size_t from) {
        for (size_t i = 0; i < bytes; i++)
            if (dst[at + i] != uint8_t(((from + i) * 7 + 1) ^ ((at + i) * 13 + 5)))
                return false;
        return true;
    };
    // 3 words, 4 words, and a run whose destination crosses a page boundary while its source does not.
    const uint32_t page_end = 4096 - 8;
    struct {
        size_t srcAt, dstAt, words;
    } runs[] = {{0, 0, 3}, {64, 64, 4}, {256, page_end, 37}};
    for (const auto& r : runs) {
        CHECK_EQ(rf_longword_bxor(reinterpret_cast<uint32_t*>(src + r.srcAt),
                                  reinterpret_cast<uint32_t*>(dst + r.dstAt), r.words),
                 0);
        CHECK(expect(r.dstAt, r.words * 4, r.srcAt));
        CHECK_EQ(dst[r.dstAt + r.words * 4], uint8_t((r.dstAt + r.words * 4) * 13 + 5)); // not beyond
    }
    CHECK_EQ(rf_longword_bxor(nullptr, reinterpret_cast<uint32_t*>(dst), 4), EFAULT);
    // A program's buffer may start at any byte.
    for (size_t offset = 1; offset <= 3; offset++) {
        const size_t at = 8192 + offset * 600;
        CHECK_EQ(rf_bxor(src + at, dst + at, 513), 0);
        CHECK(expect(at, 513, at));
    }
    kmem_free(src, 3 * 4096);
    kmem_free(dst, 3 * 4096);
}

// The engine on hand-built graphs

namespace {

struct engine_run {
    rf_mcpair* pair;
    int completions;
    lwp* completedBy;
};

void count_completion(void* argument)
{
    auto* run = static_cast<engine_run*>(argument);
    run->completions++;
    run->completedBy = curlwp;
    rf_MCPairWakeupFunc(run->pair);
}

// Stands in for a disk node: finishes as a transfer's completion would, good or bad by its parameter.
void fake_transfer(rf_dag_node* node)
{
    node->nodeStatus = node->params[0].v ? NODE_BAD : NODE_GOOD;
    rf_FinishNode(node, RF_INTR_CONTEXT);
}

void fake_undo(rf_dag_node* node)
{
    node->nodeStatus = NODE_UNDONE;
    rf_FinishNode(node, RF_INTR_CONTEXT);
}

void needs_input(rf_dag_node* node)
{
    node->nodeStatus = NODE_GOOD;
    rf_FinishNode(node, RF_THREAD_CONTEXT);
}

rf_dag_node* node(rf_dag_header* h, const char* name, rf_node_func fn, int succ, int ante, int commit = 0,
                  bool fails = false)
{
    rf_dag_node* n = rf_AllocDAGNode(h);
    const bool transfer = fn == fake_transfer;
    rf_InitNode(n, NODE_WAIT, commit, fn, transfer ? fake_undo : rf_NullNodeUndoFunc, nullptr, succ, ante,
                transfer ? 1 : 0, 0, h, name, h->allocList);
    if (transfer)
        n->params[0].v = fails;
    return n;
}

void join(rf_dag_node* from, int s, rf_dag_node* to, int a, int kind = ANTE_CONTROL)
{
    from->succ[s] = to;
    to->ante[a] = from;
    to->anteKind[a] = uint8_t(kind);
}

void run(rf_array* array, rf_dag_header* h, engine_run* r)
{
    h->array = array;
    h->rootCount = h->commitTotal = 1;
    r->pair = rf_AllocMCPair(array);
    rf_DispatchDAG(h, count_completion, r);
    rf_WaitMCPair(r->pair);
    rf_FreeMCPair(array, r->pair);
}

} // namespace

KERNEL_TEST(raid_engine_rolls_graphs_back_and_forward_and_ends_them_in_its_thread)
{
    test_array t = make_array('5', 3);
    rf_array* array = t.array;
    CHECK_EQ(kthread_create(RF_PRIORITY, KTHREAD_MPSAFE, nullptr, DAGExecutionThread, array,
                            &array->engineThread, "raidtest"),
             0);

    // Empty nodes only: done in this thread up to the terminator, whose completion the engine runs.
    rf_dag_header* h = rf_AllocDAGHeader(array);
    rf_dag_node* nil = node(h, "Nil", rf_NullNodeFunc, 1, 0);
    rf_dag_node* cmt = node(h, "Cmt", rf_NullNodeFunc, 1, 1, 1);
    rf_dag_node* trm = node(h, "Trm", rf_TerminateFunc, 0, 1);
    join(nil, 0, cmt, 0);
    join(cmt, 0, trm, 0);
    h->root = nil;
    engine_run r = {};
    run(array, h, &r);
    CHECK_EQ(r.completions, 1);
    CHECK(r.completedBy == array->engineThread);
    CHECK_EQ(h->dagStatus, DAG_ENABLED);
    CHECK_EQ(cmt->nodeStatus, NODE_GOOD);
    rf_FreeDAG(h);

    // A read failing before the commit: the graph rolls back to its root, which is undone.
    h = rf_AllocDAGHeader(array);
    nil = node(h, "Nil", rf_NullNodeFunc, 2, 0);
    rf_dag_node* good = node(h, "R  ", fake_transfer, 1, 1);
    rf_dag_node* bad = node(h, "R  ", fake_transfer, 1, 1, 0, true);
    cmt = node(h, "Cmt", rf_NullNodeFunc, 1, 2, 1);
    trm = node(h, "Trm", rf_TerminateFunc, 0, 1);
    join(nil, 0, good, 0);
    join(nil, 1, bad, 0);
    join(good, 0, cmt, 0);
    join(bad, 0, cmt, 1);
    join(cmt, 0, trm, 0);
    h->root = nil;
    r = {};
    run(array, h, &r);
    CHECK_EQ(r.completions, 1);
    CHECK_EQ(h->dagStatus, DAG_ROLL_BACKWARD);
    CHECK_EQ(bad->nodeStatus, NODE_BAD);
    CHECK_EQ(nil->nodeStatus, NODE_UNDONE);
    CHECK_EQ(cmt->nodeStatus, NODE_WAIT);
    CHECK_EQ(trm->nodeStatus, NODE_WAIT);
    rf_FreeDAG(h);

    // A write failing after the commit: the graph rolls forward, and what needed its data is skipped.
    h = rf_AllocDAGHeader(array);
    nil = node(h, "Nil", rf_NullNodeFunc, 1, 0);
    cmt = node(h, "Cmt", rf_NullNodeFunc, 2, 1, 1);
    good = node(h, "W  ", fake_transfer, 1, 1);
    bad = node(h, "W  ", fake_transfer, 1, 1, 0, true);
    rf_dag_node* dependant = node(h, "Dep", needs_input, 1, 1);
    trm = node(h, "Trm", rf_TerminateFunc, 0, 2);
    join(nil, 0, cmt, 0);
    join(cmt, 0, good, 0);
    join(cmt, 1, bad, 0);
    join(bad, 0, dependant, 0, ANTE_TRUE_DATA);
    join(good, 0, trm, 0);
    join(dependant, 0, trm, 1);
    h->root = nil;
    r = {};
    run(array, h, &r);
    CHECK_EQ(r.completions, 1);
    CHECK_EQ(h->dagStatus, DAG_ROLL_FORWARD);
    CHECK_EQ(good->nodeStatus, NODE_GOOD);
    CHECK_EQ(dependant->nodeStatus, NODE_SKIPPED);
    CHECK_EQ(h->nodesDone, 5);
    rf_FreeDAG(h);

    CHECK_EQ(array->dagsInFlight, 0);
    rf_ShutdownEngine(array); // with an empty queue: returns once the thread has gone
    CHECK(array->engineThread == nullptr);
    free_array(t);
}

// Stripe locks, for the model

namespace {

struct lock_case {
    int id;
    rf_lock_req req;
    bool held;    // acquired and not yet released
    bool granted; // and granted
    uint64_t stripe;
};

void granted(void* argument)
{
    auto* c = static_cast<lock_case*>(argument);
    c->granted = true;
    printf("raid lock grant %d\n", c->id);
}

void acquire(rf_array* array, lock_case* c, char type, int64_t start, int64_t stop, int64_t start2 = -1,
             int64_t stop2 = -1, uint64_t stripe = 5)
{
    c->req = {};
    c->req.lockType = type;
    c->req.rangeStart = start;
    c->req.rangeStop = stop;
    c->req.rangeStart2 = start2;
    c->req.rangeStop2 = stop2;
    c->req.grantFunc = granted;
    c->req.grantArg = c;
    c->held = true;
    c->granted = false;
    c->stripe = stripe;
    const int result = rf_AcquireStripeLock(array, &array->lockTable, stripe, &c->req);
    c->granted |= result == 0;
    printf("raid lock acquire %d %c %lld %lld %lld %lld stripe %llu -> %d\n", c->id, type, (long long)start,
           (long long)stop, (long long)start2, (long long)stop2, (unsigned long long)stripe, result);
}

// Only granted requests are released.
void release_lock(rf_array* array, lock_case* c)
{
    printf("raid lock release %d stripe %llu\n", c->id, (unsigned long long)c->stripe);
    c->held = c->granted = false;
    rf_ReleaseStripeLock(array, &array->lockTable, c->stripe, &c->req);
}

} // namespace

KERNEL_TEST(raid_stripe_locks_grant_as_the_rules_say)
{
    auto* array = kmem_new<rf_array>();
    rf_shutdown_entry* framework = nullptr;
    CHECK_EQ(rf_ConfigureAllocList(&framework), 0);
    configure_parts(array, nullptr);
    CHECK_EQ(rf_ConfigureStripeLocks(&array->shutdownList, array, nullptr), 0);
    rf_lock_table* table = &array->lockTable;
    auto* c = kmem_new_array<lock_case>(64);
    for (int i = 0; i < 64; i++)
        c[i].id = i;

    printf("raid lock case reads share, a write waits for the last\n");
    acquire(array, &c[0], 'r', 0, 7);
    acquire(array, &c[1], 'r', 0, 7);
    acquire(array, &c[2], 'w', 0, 7);
    release_lock(array, &c[0]);
    release_lock(array, &c[1]);
    release_lock(array, &c[2]);

    printf("raid lock case a disjoint read passes waiting writes\n");
    acquire(array, &c[3], 'w', 0, 7);
    acquire(array, &c[4], 'w', 0, 7);
    acquire(array, &c[5], 'r', 16, 23);
    release_lock(array, &c[5]);
    release_lock(array, &c[3]);
    release_lock(array, &c[4]);

    printf("raid lock case a read behind a waiting write\n");
    acquire(array, &c[6], 'r', 0, 3);
    acquire(array, &c[7], 'w', 2, 9);
    acquire(array, &c[8], 'r', 8, 9);
    release_lock(array, &c[6]);
    release_lock(array, &c[7]);
    release_lock(array, &c[8]);

    printf("raid lock case the last writer lets every reader go\n");
    acquire(array, &c[9], 'w', 0, 7);
    for (int i = 10; i < 14; i++)
        acquire(array, &c[i], 'r', i - 10, i - 10);
    release_lock(array, &c[9]);
    for (int i = 10; i < 14; i++)
        release_lock(array, &c[i]);

    printf("raid lock case second ranges overlap first ones\n");
    acquire(array, &c[14], 'w', 0, 1, 6, 7);
    acquire(array, &c[15], 'r', 6, 6);
    acquire(array, &c[16], 'r', 2, 5);
    release_lock(array, &c[14]);
    release_lock(array, &c[15]);
    release_lock(array, &c[16]);

    printf("raid lock case no stripe\n");
    acquire(array, &c[17], 'w', 0, 7, -1, -1, RF_NO_STRIPE);
    acquire(array, &c[18], 'w', 0, 7, -1, -1, RF_NO_STRIPE);
    release_lock(array, &c[17]);
    release_lock(array, &c[18]);

    // A seeded mix on two stripes of one bucket and one of another; in the end every request is released.
    printf("raid lock case mixed\n");
    test_random random(19);
    const uint64_t stripes[] = {5, 5 + 256, 6};
    for (int step = 0; step < 300; step++) {
        lock_case* k = &c[20 + int(random.below(40))];
        if (k->held) {
            if (k->granted)
                release_lock(array, k);
            continue;
        }
        const int64_t start = random.below(16), length = 1 + random.below(6);
        const bool two = random.below(4) == 0;
        const int64_t start2 = two ? int64_t(random.below(16)) : -1;
        acquire(array, k, random.below(3) == 0 ? 'w' : 'r', start, start + length - 1, start2,
                two ? start2 + 1 : -1, stripes[random.below(3)]);
    }
    for (bool any = true; any;) {
        any = false;
        for (int i = 20; i < 60; i++)
            if (c[i].held && c[i].granted) {
                release_lock(array, &c[i]);
                any = true;
            }
    }
    for (int i = 0; i < 64; i++)
        CHECK(!c[i].held);
    printf("raid lock case end\n");
    for (size_t b = 0; b < table->bucketCount; b++)
        CHECK(table->buckets[b].lockList == nullptr);
    kmem_delete_array(c, 64);
    rf_ShutdownList(&array->shutdownList);
    rf_ShutdownList(&framework);
    kmem_delete(array);
}
