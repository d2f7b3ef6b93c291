// Graph records, the buffers builders take, and the address routines that the builders share.

#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_recon.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "lib/string.h"

// Supplies the records, buffers and address arithmetic that graphs are built on.
// rf_ConfigureArrayLists must create the pool storage before rf_pool_init sets up a kind, and
// pools must be destroyed before that storage goes. A graph header gathers its nodes, stripe maps,
// extra addresses and an allocation list, which rf_FreeDAG walks to return them. Unit and stripe
// buffers come from kmem or from two reserves whose lists change under arrayLock while transfers
// run. The address routines map the parts of a stripe an access leaves out, trim ranges to
// matching unit offsets and choose between mirror copies.
static uint64_t round_down(uint64_t x, uint64_t unit) { return x / unit * unit; }

// Pools

static constexpr size_t PCACHE_BYTES = RF_PCACHE_PTRS * sizeof(void*);
// One pool item serves either as a pointer block or as a parameter block, so the parameter limit
// has to fit in the bytes sized for pointers.
static_assert(RF_PCACHE_PARAMS * sizeof(rf_dag_param) <= PCACHE_BYTES);

// The names sit beside the pools because a pool keeps the pointer to its name, so the text must
// live as long as the pool does.
struct rf_array_pools {
    pool pools[RF_POOL_COUNT];
    char names[RF_POOL_COUNT][32];
};

// Indexed by pool kind. prime is the number of items set aside at setup, and highWater bounds how
// many idle ones the pool holds on to.
static constexpr struct {
    const char* name;
    size_t size;
    unsigned prime, highWater;
} pool_kinds[RF_POOL_COUNT] = {
    [RF_POOL_RAD] = {"rad", sizeof(rf_access_desc), 32, 128},
    [RF_POOL_DAGNODE] = {"dagnode", sizeof(rf_dag_node), 128, 512},
    [RF_POOL_DAGH] = {"dagh", sizeof(rf_dag_header), 32, 128},
    [RF_POOL_DAGLIST] = {"daglist", sizeof(rf_dag_list), 32, 128},
    [RF_POOL_DAGPCACHE] = {"dagpcache", PCACHE_BYTES, 8, 128},
    [RF_POOL_FUNCLIST] = {"funclist", sizeof(rf_func_list), 32, 128},
    [RF_POOL_ASMHDR] = {"asmhdr", sizeof(rf_stripe_map_header), 32, 128},
    [RF_POOL_ASMAP] = {"asmap", sizeof(rf_stripe_map), 64, 192},
    [RF_POOL_PDA] = {"pda", sizeof(rf_disk_addr), 64, 192},
    [RF_POOL_ASMHLE] = {"asmhle", sizeof(rf_asmh_list_elem), 16, 64},
    [RF_POOL_FSS] = {"fss", sizeof(rf_failed_stripe), 32, 128},
    [RF_POOL_VFPLE] = {"vfple", sizeof(rf_vfp_list_elem), 32, 128},
    [RF_POOL_VPLE] = {"vple", sizeof(rf_buffer_entry), 32, 128},
    [RF_POOL_STRPLOCK] = {"strplock", sizeof(rf_stripe_lock), 32, 128},
    [RF_POOL_MCPAIR] = {"mcpair", sizeof(rf_mcpair), 24, 128},
    [RF_POOL_DQD] = {"dqd", sizeof(rf_queue_request), 64, 256},
    [RF_POOL_PSS] = {"pss", sizeof(rf_pss_entry), 8, 32},
    [RF_POOL_CALLBACKF] = {"callbackf", sizeof(rf_callback), 32, 64},
    [RF_POOL_CALLBACKV] = {"callbackv", sizeof(rf_callback_value), 32, 64},
    [RF_POOL_RECONBUF] = {"reconbuf", RF_RECON_BUFFER_BYTES, 16, 32},
    [RF_POOL_REVENT] = {"revent", sizeof(rf_recon_event), 32, 128},
};

// Must run after the shutdown routines that destroy pools, such as rf_ShutdownDAGs, since they
// reach the pools through the pointer cleared here.
static void rf_ShutdownArrayLists(void* argument)
{
    auto* array = static_cast<rf_array*>(argument);
    array->pools = nullptr; // on the list
    rf_FreeAllocList(std::exchange(array->cleanupList, nullptr));
}

void rf_ConfigureArrayLists(rf_shutdown_entry** list, rf_array* array)
{
    array->cleanupList = rf_real_MakeAllocList();
    array->pools =
        static_cast<rf_array_pools*>(rf_alloc_list_take(array->cleanupList, sizeof(rf_array_pools)));
    _rf_ShutdownCreate(list, rf_ShutdownArrayLists, array);
}

// A pool named "raid%d_%s" after the unit, at the level of the framework's spin mutexes.
void rf_pool_init(rf_array* array, int kind)
{
    char* name = array->pools->names[kind];
    pool* pp = &array->pools->pools[kind];
    snprintf(name, sizeof array->pools->names[kind], "raid%d_%s", array->raidUnit, pool_kinds[kind].name);
    // IPL_VM makes the pool's own lock block interrupts up to that level, so items can also be
    // returned from handlers running there.
    pool_init(pp, pool_kinds[kind].size, 0, 0, 0, name, nullptr, IPL_VM);
    pool_sethiwat(pp, pool_kinds[kind].highWater);
    pool_prime(pp, pool_kinds[kind].prime);
}

void rf_pool_destroy(rf_array* array, int kind) { pool_destroy(&array->pools->pools[kind]); }

// Destroys the same five kinds that rf_ConfigureDAGs sets up. The two lists have to stay alike, or
// a pool is leaked or destroyed without having been initialised.
static void rf_ShutdownDAGs(void* argument)
{
    auto* array = static_cast<rf_array*>(argument);
    for (int kind : {RF_POOL_DAGNODE, RF_POOL_DAGH, RF_POOL_DAGLIST, RF_POOL_DAGPCACHE, RF_POOL_FUNCLIST})
        rf_pool_destroy(array, kind);
}

int rf_ConfigureDAGs(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    for (int kind : {RF_POOL_DAGNODE, RF_POOL_DAGH, RF_POOL_DAGLIST, RF_POOL_DAGPCACHE, RF_POOL_FUNCLIST})
        rf_pool_init(array, kind);
    _rf_ShutdownCreate(list, rf_ShutdownDAGs, array);
    return 0;
}

// May sleep until memory is available, so the caller must not hold a spin lock. The item comes
// back zeroed, which lets builders leave null and zero fields unset.
void* rf_pool_take(rf_array* array, int kind)
{
    return pool_get(&array->pools->pools[kind], PR_WAITOK | PR_ZEROFILL);
}

// Sleeps like rf_pool_take, but the item still holds whatever its last user left, so the caller
// has to set each field it will read.
void* rf_pool_take_uncleared(rf_array* array, int kind)
{
    return pool_get(&array->pools->pools[kind], PR_WAITOK);
}

void rf_pool_give(rf_array* array, int kind, void* item) { pool_put(&array->pools->pools[kind], item); }

// Records

// The pointer and parameter blocks of nodes too big for their own room.
static void* rf_AllocDAGPCache(rf_array* array) { return rf_pool_take(array, RF_POOL_DAGPCACHE); }

static void rf_FreeDAGPCache(rf_array* array, void* block) { rf_pool_give(array, RF_POOL_DAGPCACHE, block); }

static void rf_FreeDAGHeader(rf_dag_header* header) { rf_pool_give(header->array, RF_POOL_DAGH, header); }

rf_dag_list* rf_AllocDAGList(rf_array* array) { return rf_pool_new<rf_dag_list>(array, RF_POOL_DAGLIST); }

void rf_FreeDAGList(rf_array* array, rf_dag_list* list) { rf_pool_give(array, RF_POOL_DAGLIST, list); }

rf_func_list* rf_AllocFuncList(rf_array* array) { return rf_pool_new<rf_func_list>(array, RF_POOL_FUNCLIST); }

void rf_FreeFuncList(rf_array* array, rf_func_list* record) { rf_pool_give(array, RF_POOL_FUNCLIST, record); }

rf_dag_header* rf_AllocDAGHeader(rf_array* array)
{
    auto* header = rf_pool_new<rf_dag_header>(array, RF_POOL_DAGH);
    header->array = array;
    header->allocList = rf_real_MakeAllocList();
    return header;
}

// Pushes the node on the header's list at once, so rf_FreeDAG finds it even if the builder never
// links it into the graph. The list therefore runs from the newest node to the oldest.
rf_dag_node* rf_AllocDAGNode(rf_dag_header* header)
{
    auto* node = rf_pool_new<rf_dag_node>(header->array, RF_POOL_DAGNODE);
    node->nextInDag = header->nodeList;
    header->nodeList = node;
    return node;
}

static void rf_FreeDAGNode(rf_array* array, rf_dag_node* node)
{
    // Only blocks taken from the pool are recorded in extPtrs and extParams. Inline room goes with
    // the node, and larger blocks belong to an allocation list, so neither is freed here.
    if (node->extPtrs)
        rf_FreeDAGPCache(array, node->extPtrs);
    if (node->extParams)
        rf_FreeDAGPCache(array, node->extParams);
    rf_pool_give(array, RF_POOL_DAGNODE, node);
}

void rf_InitNode(rf_dag_node* node, int status, int commit, rf_node_func doFn, rf_node_func undoFn,
                 rf_wake_func wakeFn, int succCount, int anteCount, int paramCount, int resultCount,
                 rf_dag_header* header, const char* name, rf_alloc_list* allocs)
{
    node->nodeStatus = status;
    node->isCommit = commit;
    node->doFn = doFn;
    node->undoFn = undoFn;
    node->wakeFn = wakeFn;
    node->succCount = succCount;
    node->anteCount = anteCount;
    node->paramCount = paramCount;
    node->resultCount = resultCount;
    node->anteDone = node->succFired = node->succDone = 0;
    node->nextFired = nullptr;
    node->visitMark = 0;
    node->dag = header;
    node->nodeName = name;
    // Numbers nodes in the order they are initialised, which need not be the order they were
    // allocated.
    node->nodeIndex = header->nodeCounter++;
    node->extPtrs = node->extParams = nullptr;

    // Antecedent kinds beyond the node's own room go beside the pointers, so that a stripe of up to the
    // column limit can be joined by one node.
    const size_t pointers = size_t(2 * succCount + anteCount + resultCount);
    // One byte per antecedent, rounded up to whole pointer slots. With 8-byte pointers, 10
    // antecedents beyond the inline limit need (10 + 7) / 8 = 2 slots; with one successor and no
    // results there are 2 + 10 = 12 pointers, so 14 slots in all.
    const size_t kind_bytes = anteCount > RF_INLINE_ANTE_KINDS ? size_t(anteCount) : 0;
    const size_t kind_slots = (kind_bytes + sizeof(void*) - 1) / sizeof(void*);
    const size_t slots = pointers + kind_slots;
    void** block;
    if (slots <= RF_INLINE_PTRS) {
        block = node->inlinePtrs;
    } else if (slots <= RF_PCACHE_PTRS) {
        block = static_cast<void**>(rf_AllocDAGPCache(header->array));
        node->extPtrs = block;
    } else {
        // Too big for a pool item, so the block lives as long as the caller's allocation list.
        // That list must outlast the use of the node.
        block = static_cast<void**>(rf_alloc_list_take(allocs, slots * sizeof(void*)));
    }
    // Cuts consecutive parts off the block. An empty part yields null and does not advance, so the
    // calls below must add up to the pointers counted above, with successors taken twice: once for
    // succ and once for propagation.
    auto take = [&](int count) -> void** {
        void** part = count ? block : nullptr;
        block += count;
        return part;
    };
    node->succ = reinterpret_cast<rf_dag_node**>(take(succCount));
    node->ante = reinterpret_cast<rf_dag_node**>(take(anteCount));
    node->results = take(resultCount);
    node->propagation = take(succCount);
    // After the four parts have been taken, block points just past the last pointer, where the
    // slots reserved for the kind bytes begin.
    node->anteKind = kind_bytes ? reinterpret_cast<uint8_t*>(block) : node->inlineAnteKind;

    if (paramCount == 0)
        node->params = nullptr;
    else if (paramCount <= RF_INLINE_PARAMS)
        node->params = node->inlineParams;
    else if (paramCount <= RF_PCACHE_PARAMS)
        node->params = static_cast<rf_dag_param*>(node->extParams = rf_AllocDAGPCache(header->array));
    else
        node->params =
            static_cast<rf_dag_param*>(rf_alloc_list_take(allocs, size_t(paramCount) * sizeof(rf_dag_param)));
}

// Frees a whole chain of graphs linked by nextDag; a null header is a no-op. Each loop unlinks an
// item before giving it back, because the link is stored in the item itself.
void rf_FreeDAG(rf_dag_header* header)
{
    while (header) {
        // Read before the header goes back to its pool, after which nextDag may no longer be
        // touched. The header goes last because its array pointer is needed to return everything
        // else.
        rf_dag_header* next = header->nextDag;
        rf_FreeAllocList(std::exchange(header->allocList, nullptr));
        while (rf_stripe_map_header* map = header->mapList) {
            header->mapList = map->nextHeader;
            rf_FreeAccessStripeMap(header->array, map);
        }
        while (rf_disk_addr* a = header->extraAddrs) {
            header->extraAddrs = a->nextAddr;
            rf_FreePhysDiskAddr(header->array, a);
        }
        while (rf_dag_node* node = header->nodeList) {
            header->nodeList = node->nextInDag;
            rf_FreeDAGNode(header->array, node);
        }
        rf_FreeDAGHeader(header);
        header = next;
    }
}

// Buffers: first without waiting, then from the reserves, then waiting, so that transfers go on when
// memory is short.

static size_t unit_bytes(const rf_array* array)
{
    return size_t(array->layout.sectorsPerStripeUnit << array->sectorShift);
}

static size_t stripe_bytes(const rf_array* array) { return size_t(array->columnCount) * unit_bytes(array); }

// Returns a zeroed buffer and does not fail: if both the quick attempt and the reserve come up
// empty, it sleeps. The bytes passed must match the size the reserve was filled with, since
// entries carry no size of their own.
static char* take_buffer(rf_array* array, rf_buffer_reserve& reserve, size_t bytes)
{
    char* buffer = static_cast<char*>(kmem_alloc(bytes, KM_NOSLEEP));
    if (!buffer) {
        rf_buffer_entry* entry = nullptr;
        {
            // The lock covers just the unlinking. Returning the entry and the sleeping allocation
            // happen after it is dropped, as sleeping under a spin lock is not allowed.
            spin_guard held(array->arrayLock);
            if ((entry = reserve.head)) {
                reserve.head = entry->next;
                reserve.count--;
            }
        }
        if (entry) {
            buffer = entry->buffer;
            rf_FreeVPListElem(array, entry);
        } else {
            buffer = static_cast<char*>(kmem_alloc(bytes, KM_SLEEP));
        }
    }
    memset(buffer, 0, bytes);
    return buffer;
}

// Refills the reserve before releasing anything to kmem, so a reserve drained during a shortage
// recovers as transfers finish.
static void give_buffer(rf_array* array, rf_buffer_reserve& reserve, char* buffer, size_t bytes)
{
    // Taken before the lock, since the spin lock must not be held across an allocation. If the
    // reserve turns out to be full, the entry is handed straight back.
    rf_buffer_entry* entry = rf_AllocVPListElem(array);
    entry->buffer = buffer;
    {
        spin_guard held(array->arrayLock);
        if (reserve.count < reserve.target) {
            entry->next = reserve.head;
            reserve.head = entry;
            reserve.count++;
            return;
        }
    }
    rf_FreeVPListElem(array, entry);
    kmem_free(buffer, bytes);
}

// The size argument is ignored: a buffer is always one full stripe unit, so any of them can go
// into the reserve and be reused for any request.
char* rf_AllocIOBuffer(rf_array* array, size_t)
{
    return take_buffer(array, array->emergencyBuffers, unit_bytes(array));
}

void rf_FreeIOBuffer(rf_array* array, char* buffer)
{
    give_buffer(array, array->emergencyBuffers, buffer, unit_bytes(array));
}

char* rf_AllocStripeBufferRaw(rf_array* array)
{
    return take_buffer(array, array->emergencyStripeBuffers, stripe_bytes(array));
}

void rf_FreeStripeBuffer(rf_array* array, char* buffer)
{
    give_buffer(array, array->emergencyStripeBuffers, buffer, stripe_bytes(array));
}

// Recorded on the access, which gives the buffer back when it ends; a graph of the framework's own keeps it
// with the graph.
static void record(rf_dag_header* header, rf_buffer_entry** list, char* buffer, size_t bytes)
{
    if (!header->accDesc) {
        // The graph's allocation list now owns the buffer, and rf_FreeDAG releases that list.
        rf_real_AddToAllocList(header->allocList, buffer, bytes);
        return;
    }
    rf_buffer_entry* entry = rf_AllocVPListElem(header->array);
    entry->buffer = buffer;
    entry->next = *list;
    *list = entry;
}

char* rf_AllocBuffer(rf_array* array, rf_dag_header* header, size_t)
{
    char* buffer = rf_AllocIOBuffer(array, 0);
    // Without an access there is no list to point at; record returns before using the pointer in
    // that case, so null is fine.
    record(header, header->accDesc ? &header->accDesc->ioBufList : nullptr, buffer, unit_bytes(array));
    return buffer;
}

char* rf_AllocStripeBuffer(rf_array* array, rf_dag_header* header, size_t)
{
    char* buffer = rf_AllocStripeBufferRaw(array);
    record(header, header->accDesc ? &header->accDesc->stripeBufList : nullptr, buffer, stripe_bytes(array));
    return buffer;
}

// Takes no lock, so it must finish before transfers start using the reserve. A failed allocation
// leaves the entries gathered so far on the list, where empty_reserve can release them.
static bool fill_reserve(rf_array* array, rf_buffer_reserve& reserve, int target, size_t bytes)
{
    // give_buffer compares against this target later, so it has to be set even though the loop
    // uses its own argument.
    reserve.target = target;
    while (reserve.count < target) {
        char* buffer = static_cast<char*>(kmem_alloc(bytes, KM_NOSLEEP));
        if (!buffer)
            return false;
        rf_buffer_entry* entry = rf_AllocVPListElem(array);
        entry->buffer = buffer;
        entry->next = reserve.head;
        reserve.head = entry;
        reserve.count++;
    }
    return true;
}

// Unit buffers scale with the array, stripe buffers do not: five columns give 50 unit buffers and
// still 10 stripe buffers.
inline constexpr int RF_EMERGENCY_PER_COLUMN = 10;
inline constexpr int RF_EMERGENCY_STRIPES = 10;

int rf_ConfigureEmergencyBuffers(rf_array* array)
{
    const int unit = array->raidUnit;
    if (!fill_reserve(array, array->emergencyBuffers, RF_EMERGENCY_PER_COLUMN * array->columnCount,
                      unit_bytes(array)))
        printf("raid%d: failed to allocate emergency buffer!\n", unit);
    else if (!fill_reserve(array, array->emergencyStripeBuffers, RF_EMERGENCY_STRIPES, stripe_bytes(array)))
        printf("raid%d: failed to allocate emergency stripe buffer!\n", unit);
    else
        return 0;
    printf("raid%d: Unable to allocate emergency buffers.\n", unit);
    return 1;
}

static void empty_reserve(rf_array* array, rf_buffer_reserve& reserve, size_t bytes)
{
    while (rf_buffer_entry* entry = reserve.head) {
        reserve.head = entry->next;
        kmem_free(entry->buffer, bytes);
        rf_FreeVPListElem(array, entry);
    }
    // Clears the target as well as the count, so a buffer given back afterwards is freed instead
    // of being parked on a reserve that has been emptied.
    reserve = {};
}

void rf_FreeEmergBuffers(rf_array* array)
{
    // A zero unit means the layout was not set up; both buffer sizes would then come out as zero.
    if (array->layout.sectorsPerStripeUnit == 0)
        return;
    empty_reserve(array, array->emergencyBuffers, unit_bytes(array));
    empty_reserve(array, array->emergencyStripeBuffers, stripe_bytes(array));
}

// Addresses

void rf_MapUnaccessedPortionOfStripe(rf_array* array, rf_stripe_map* map, rf_dag_header* header,
                                     rf_stripe_map_header** newHeaders, int* count, char** startBuf,
                                     char** endBuf, rf_alloc_list*)
{
    const uint64_t per_stripe = array->layout.dataSectorsPerStripe;
    newHeaders[0] = newHeaders[1] = nullptr;
    *count = 0;
    // The map must lie within one stripe, and endAddr is exclusive. With 128 data sectors per
    // stripe, an access from 160 to 200 has sos 128 and eos 256, leaving the pieces 128 to 160 and
    // 200 to 256.
    const uint64_t sos = round_down(map->startAddr, per_stripe);
    const uint64_t eos = sos + per_stripe;
    // Maps one leftover piece onto a buffer of a full stripe, which is large enough whatever the
    // piece's length. The new map goes on the header's list so that it is freed with the graph.
    auto piece = [&](uint64_t from, uint64_t to, char** buffer, rf_stripe_map_header** out) {
        *buffer = rf_AllocStripeBuffer(array, header, 0);
        *out = rf_MapAccess(array, from, to - from, *buffer, 0);
        (*out)->nextHeader = header->mapList;
        header->mapList = *out;
        *count += (*out)->firstMap->unitsTouched;
        // The new map is computed from the layout alone, so a redirect already applied to the
        // access has to be repeated for it.
        if (map->mapFlags & MAP_REDIR_LARGE_WRITE)
            rf_redirect_asm(array, (*out)->firstMap);
    };
    if (map->startAddr != sos)
        piece(sos, map->startAddr, startBuf, &newHeaders[0]);
    if (map->endAddr != eos)
        piece(map->endAddr, eos, endBuf, &newHeaders[1]);
}

static uint64_t unit_offset(const rf_layout* layout, uint64_t sector)
{
    return sector % layout->sectorsPerStripeUnit;
}

// Compares offsets within a stripe unit, not disk sectors, so the two may be on different columns.
// With 32 sectors per unit, sectors 100 to 107 cover offsets 4 to 11 and 200 to 215 cover 8 to 23,
// so they overlap. Each range must be non-empty and stay inside one unit, or its last offset would
// wrap below its first.
int rf_PDAOverlap(const rf_layout* layout, const rf_disk_addr* a, const rf_disk_addr* b)
{
    const uint64_t a_start = unit_offset(layout, a->diskSector), b_start = unit_offset(layout, b->diskSector);
    const uint64_t a_last = unit_offset(layout, a->diskSector + a->sectorCount - 1);
    const uint64_t b_last = unit_offset(layout, b->diskSector + b->sectorCount - 1);
    return max(a_start, b_start) <= min(a_last, b_last) ? 1 : 0;
}

// Trims dst to the unit offsets it shares with src, keeping dst in its own unit. With 32 sectors
// per unit, dst 100 to 119 (offsets 4 to 23) and src offsets 8 to 15 give base 96, start 104 and
// count 8. The two must overlap, since otherwise the unsigned count wraps.
void rf_RangeRestrictPDA(rf_array* array, const rf_disk_addr* src, rf_disk_addr* dst, bool fixBuffer,
                         bool fixArrayAddr)
{
    const rf_layout* layout = &array->layout;
    const uint64_t U = layout->sectorsPerStripeUnit;
    const uint64_t src_start = unit_offset(layout, src->diskSector);
    const uint64_t dst_start = unit_offset(layout, dst->diskSector);
    const uint64_t src_last = unit_offset(layout, src->diskSector + src->sectorCount - 1);
    const uint64_t dst_last = unit_offset(layout, dst->diskSector + dst->sectorCount - 1);
    const uint64_t base = round_down(dst->diskSector, U);
    dst->diskSector = base + max(src_start, dst_start);
    dst->sectorCount = base + min(src_last, dst_last) + 1 - dst->diskSector;
    // The buffer moves only when sectors are cut from the front, by 4 sectors in the example
    // above. Cutting the tail leaves its start alone.
    if (fixBuffer && src_start > dst_start)
        dst->dataBuf += (src_start - dst_start) << array->sectorShift;
    if (fixArrayAddr)
        dst->arrayAddr = round_down(dst->arrayAddr, U) + unit_offset(layout, dst->diskSector);
}

// Only while a column is rebuilt: what lies on it is read from, or written to, its target.
void rf_redirect_asm(rf_array* array, rf_stripe_map* map)
{
    // Takes the first rebuilding column and stops; if there is none, the map is left unchanged.
    int failed = -1;
    for (int c = 0; c < array->columnCount && failed < 0; c++)
        if (array->components[c].compStatus == COMP_RECONSTRUCTING)
            failed = c;
    if (failed < 0)
        return;
    const int spare = array->components[failed].spareColumn;
    for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr)
        if (a->column == failed)
            a->column = spare;
    for (rf_disk_addr* a = map->parityAddrs; a; a = a->nextAddr)
        if (a->column == failed)
            a->column = spare;
}

void rf_GenerateFailedAccessASMs(rf_array* array, rf_stripe_map* map, rf_disk_addr* failed,
                                 rf_dag_header* header, rf_stripe_map_header** newHeaders, int* bufferCount,
                                 char** parityBuf, uint8_t* overlap, rf_alloc_list*)
{
    const rf_layout& layout = array->layout;
    const uint64_t U = layout.sectorsPerStripeUnit;
    const uint64_t sos = round_down(map->startAddr, layout.dataSectorsPerStripe);
    const uint64_t failed_unit = round_down(failed->arrayAddr, U);
    // Bounding by the failed unit keeps its own untouched sectors out of the reads. With 32-sector
    // units and a stripe of 0 to 128, an access from 40 to 100 whose failed part is 40 to 64 gives
    // the pieces 0 to 32 and 100 to 128.
    const uint64_t sos_end = min(map->startAddr, failed_unit);
    const uint64_t eos_start = max(map->endAddr, failed_unit + U);
    const uint64_t eos = sos + layout.dataSectorsPerStripe;
    newHeaders[0] = sos < sos_end ? rf_MapAccess(array, sos, sos_end - sos, nullptr, 0) : nullptr;
    newHeaders[1] = eos_start < eos ? rf_MapAccess(array, eos_start, eos - eos_start, nullptr, 0) : nullptr;
    *bufferCount = 1;
    for (int i = 0; i < 2; i++) {
        rf_stripe_map_header* h = newHeaders[i];
        if (!h)
            continue;
        h->nextHeader = header->mapList;
        header->mapList = h;
        for (rf_disk_addr* a = h->firstMap->dataAddrs; a; a = a->nextAddr) {
            // Reads only the offsets needed to rebuild the failed part: in that example 100 to 128
            // shrinks to 104 to 128. The buffer is allocated afterwards, so no buffer adjustment
            // is asked for.
            rf_RangeRestrictPDA(array, failed, a, false, false);
            a->dataBuf = rf_AllocBuffer(array, header, 0);
        }
        *bufferCount += h->firstMap->unitsTouched;
    }
    if (parityBuf)
        *parityBuf = rf_AllocBuffer(array, header, 0);
    bool found = false;
    int i = 0;
    for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr) {
        if (a == failed) {
            found = true;
            // Skips without advancing i, so overlap is indexed by position among the surviving
            // units alone. Entries that do not overlap are not written, so the caller must pass
            // the array in cleared.
            continue;
        }
        if (rf_PDAOverlap(&layout, a, failed)) {
            overlap[i] = 1;
            (*bufferCount)++;
        }
        i++;
    }
    if (!found)
        printf("GenerateFailedAccessASMs: did not find failedPDA in asm list\n");
}

static uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

void rf_SelectMirrorDiskIdle(rf_dag_node* node)
{
    rf_array* array = node->dag->array;
    auto* primary = static_cast<rf_disk_addr*>(node->params[0].p);
    auto* mirror = static_cast<rf_disk_addr*>(node->params[4].p);
    bool use_mirror;
    // The order matters: a dead mirror rules itself out first, so with both columns dead the
    // primary stays. Dirty parity also keeps the primary, because the mirror may not match it yet.
    if (rf_dead_status(array->components[mirror->column].compStatus)) {
        use_mirror = false;
    } else if (rf_dead_status(array->components[primary->column].compStatus)) {
        use_mirror = true;
    } else if (array->parityStatus == PARITY_DIRTY) {
        use_mirror = false;
    } else {
        const rf_disk_queue& p = array->queues[primary->column];
        const rf_disk_queue& m = array->queues[mirror->column];
        const int p_load = p.queuedCount + p.inFlight, m_load = m.queuedCount + m.inFlight;
        // The shorter queue wins. On a tie the nearer last sector decides: with both targets at
        // 1010, a mirror last at 1000 is 10 away and beats a primary last at 500, which is 510
        // away. Equal distances keep the primary.
        if (p_load != m_load)
            use_mirror = m_load < p_load;
        else
            use_mirror =
                distance(m.lastSector, mirror->diskSector) < distance(p.lastSector, primary->diskSector);
    }
    // Swaps the two addresses instead of overwriting one, so the node still holds the copy that
    // was not chosen.
    if (use_mirror) {
        node->params[0].p = mirror;
        node->params[4].p = primary;
    }
}
