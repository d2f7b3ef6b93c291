// The graph builders: fault-free reads and writes of each level, and the degraded graphs that read a lost
// unit from what survives or keep the parity right without it.
//
// Every graph has one root, one commit node and one terminator. The commit comes after everything that may
// fail without harm (reads, the computation of new parity) and before every write.

#include "dev/parvane/rf_dag.h"

#include "kern/log/printf.h"
#include "lib/string.h"

// Turns one stripe map, or one chain of disk addresses, into a graph the engine can run. A builder
// allocates its nodes on the header with their edge and parameter counts fixed, joins them slot by
// slot with edge, fills in the parameters that the node functions read by position, and stores the
// root. Builders start no transfer themselves. Where parity is involved, the buffers filled by the
// read nodes are the inputs of an XOR node, whose target buffer is then written as parity or is
// the caller's own buffer. The helpers at the top make one node each, and the rf_Create functions
// are mostly thin wrappers that choose a type or an XOR function.
static uint64_t round_down(uint64_t x, uint64_t unit) { return x / unit * unit; }

// commitTotal has to match the number of nodes made with the commit mark, so a builder that calls
// this must make exactly one.
static void begin(rf_dag_header* header, const char* name)
{
    header->builderName = name;
    header->rootCount = 1;
    header->commitTotal = 1;
    header->commitsFired = 0;
}

// Links both ends at once. The slots were sized when the two nodes were initialised, so each index
// must be below the count given there, and each slot must be filled once: an empty one leaves a
// null pointer in a list whose length is already fixed.
static void edge(rf_dag_node* from, int succIndex, rf_dag_node* to, int anteIndex, int kind = ANTE_CONTROL)
{
    from->succ[succIndex] = to;
    to->ante[anteIndex] = from;
    to->anteKind[anteIndex] = uint8_t(kind);
}

// The wake function is null because rf_NullNodeFunc and its undo function set the status and
// finish the node themselves, with no transfer to wait for.
static rf_dag_node* nil_node(rf_dag_header* h, int commit, int succ, int ante, const char* name,
                             rf_alloc_list* allocs)
{
    rf_dag_node* node = rf_AllocDAGNode(h);
    rf_InitNode(node, NODE_WAIT, commit, rf_NullNodeFunc, rf_NullNodeUndoFunc, nullptr, succ, ante, 0, 0, h,
                name, allocs);
    return node;
}

// Has no successors. Its antecedent count must cover the last node of every branch, or the graph
// would count as finished while a branch still runs.
static rf_dag_node* terminator(rf_dag_header* h, int ante, rf_alloc_list* allocs)
{
    rf_dag_node* node = rf_AllocDAGNode(h);
    rf_InitNode(node, NODE_WAIT, 0, rf_TerminateFunc, rf_TerminateUndoFunc, nullptr, 0, ante, 0, 0, h, "Trm",
                allocs);
    return node;
}

// The parity stripe and the priority word of the map's disk nodes.
struct rf_disk_params {
    uint64_t parityStripe;
    // Two values in one word: the parity stripe's unit number from bit 8 up, the queue priority in
    // the low four bits. queue_transfer takes them apart again.
    uint64_t priority;
};

static rf_disk_params disk_params(const rf_array* array, const rf_stripe_map* map)
{
    const rf_layout& layout = array->layout;
    int unit;
    // The stripe number counts data units only. With 64 sectors to a unit and 4 data columns,
    // array sector 1000 is in unit 15, and so in stripe 3.
    const uint64_t stripe = map->startAddr / layout.sectorsPerStripeUnit / layout.dataColumns;
    const uint64_t ps = rf_MapStripeIDToParityStripeID(&layout, stripe, &unit);
    return {ps, (uint64_t(unit) << 8) | PRIO_NORMAL};
}

// Picks the functions from the configurable slots. The address is kept by pointer, so it must
// outlive the graph's run, and changing it after this call changes the transfer.
static rf_dag_node* disk_node(rf_dag_header* h, bool write, const char* name, rf_disk_addr* address,
                              char* buffer, rf_disk_params dp, rf_alloc_list* allocs, int succ = 1,
                              int ante = 1)
{
    rf_dag_node* node = rf_AllocDAGNode(h);
    if (write)
        rf_InitNode(node, NODE_WAIT, 0, rf_DiskWriteFunc, rf_DiskWriteUndoFunc, rf_GenericWakeupFunc, succ,
                    ante, 4, 0, h, name, allocs);
    else
        rf_InitNode(node, NODE_WAIT, 0, rf_DiskReadFunc, rf_DiskReadUndoFunc, rf_GenericWakeupFunc, succ,
                    ante, 4, 0, h, name, allocs);
    // The order is fixed by the disk functions in rf_dagfuncs: address, buffer, parity stripe,
    // priority word.
    node->params[0].p = address;
    node->params[1].p = buffer;
    node->params[2].v = dp.parityStripe;
    node->params[3].v = dp.priority;
    return node;
}

static rf_dag_node* xor_node(rf_dag_header* h, rf_node_func fn, const char* name, int succ, int ante,
                             int params, rf_alloc_list* allocs)
{
    // The XOR functions finish through rf_GenericWakeupFunc directly, so no wake function is set.
    // The undo slot is chosen by comparing addresses, and any function that is neither the simple
    // nor the regular one gets the recovery undo. The single result slot is the target buffer.
    rf_dag_node* node = rf_AllocDAGNode(h);
    const rf_node_func undo = fn == rf_SimpleXorFunc    ? rf_SimpleXorUndoFunc
                              : fn == rf_RegularXorFunc ? rf_RegularXorUndoFunc
                                                        : rf_RecoveryXorUndoFunc;
    rf_InitNode(node, NODE_WAIT, 0, fn, undo, nullptr, succ, ante, params, 1, h, name, allocs);
    node->nodeFlags |= NODE_FLAG_XOR;
    return node;
}

static int count_addresses(const rf_disk_addr* a)
{
    int n = 0;
    for (; a; a = a->nextAddr)
        n++;
    return n;
}

// Fault-free reads and writes without redundancy

void rf_CreateNonredundantDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, char type)
{
    rf_alloc_list* allocs = h->allocList;
    begin(h, "NonredundantDAG");
    // Used as the edge count, while the loops below walk the data chain, so unitsTouched must
    // equal the length of that chain.
    const int n = map->unitsTouched;
    const rf_disk_params dp = {0, PRIO_NORMAL};
    (void)array;
    if (type == RF_IO_TYPE_READ) {
        rf_dag_node* nil = nil_node(h, 0, n, 0, "Nil", allocs);
        // In a read the commit waits for all transfers, so a failed read is still before it and
        // rolls the graph back for another try.
        rf_dag_node* cmt = nil_node(h, 1, 1, n, "Cmt", allocs);
        rf_dag_node* trm = terminator(h, 1, allocs);
        int i = 0;
        for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr, i++) {
            rf_dag_node* r = disk_node(h, false, "R  ", a, a->dataBuf, dp, allocs);
            edge(nil, i, r, 0);
            edge(r, 0, cmt, i);
        }
        edge(cmt, 0, trm, 0);
        h->root = nil;
    } else if (type == RF_IO_TYPE_WRITE) {
        rf_dag_node* nil = nil_node(h, 0, 1, 0, "Nil", allocs);
        // In a write the commit comes first and fans out to the transfers, so a failed write rolls
        // the graph forward and the other writes are still issued.
        rf_dag_node* cmt = nil_node(h, 1, n, 1, "Cmt", allocs);
        rf_dag_node* trm = terminator(h, n, allocs);
        edge(nil, 0, cmt, 0);
        int i = 0;
        for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr, i++) {
            rf_dag_node* w = disk_node(h, true, "W  ", a, a->dataBuf, dp, allocs);
            edge(cmt, i, w, 0);
            edge(w, 0, trm, i);
        }
        h->root = nil;
    } else {
        rf_print_panic_message(__LINE__, "sys/dev/parvane/rf_dagffrd");
    }
}

// The same shape serves both directions: the commit follows the transfers even when they are
// writes, so a failed write here rolls back, unlike in the other write graphs. The chain needs at
// least one address, since only the workers connect the block node to the unblock node.
void rf_MakeSimpleDAG(rf_array*, rf_dag_header* h, char type, rf_disk_addr* chain, uint64_t parityStripe,
                      const char* name)
{
    rf_alloc_list* allocs = h->allocList;
    begin(h, "SimpleDAG");
    const int n = count_addresses(chain);
    const rf_disk_params dp = {parityStripe, PRIO_NORMAL};
    rf_dag_node* block = nil_node(h, 0, n, 0, "Nil", allocs);
    rf_dag_node* unblock = nil_node(h, 1, 1, n, "Nil", allocs);
    rf_dag_node* trm = terminator(h, 1, allocs);
    int i = 0;
    for (rf_disk_addr* a = chain; a; a = a->nextAddr, i++) {
        rf_dag_node* worker = disk_node(h, type == RF_IO_TYPE_WRITE, name, a, a->dataBuf, dp, allocs);
        edge(block, i, worker, 0);
        edge(worker, 0, unblock, i);
    }
    edge(unblock, 0, trm, 0);
    h->root = block;
}

void rf_CreateFaultFreeReadDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                               rf_alloc_list*)
{
    rf_CreateNonredundantDAG(array, map, h, RF_IO_TYPE_READ);
}

void rf_CreateNonRedundantWriteDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                                   rf_alloc_list*)
{
    rf_CreateNonredundantDAG(array, map, h, RF_IO_TYPE_WRITE);
}

void rf_CreateRAID0WriteDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                            rf_alloc_list*)
{
    rf_CreateNonredundantDAG(array, map, h, RF_IO_TYPE_WRITE);
}

// Mirrors

void rf_CreateMirrorIdleReadDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                                rf_alloc_list* allocs)
{
    begin(h, "RaidOneReadDAG");
    const int n = map->unitsTouched;
    const rf_disk_params dp = {0, PRIO_NORMAL};
    (void)array;
    rf_dag_node* nil = nil_node(h, 0, n, 0, "Nil", allocs);
    rf_dag_node* cmt = nil_node(h, 1, 1, n, "Cmt", allocs);
    rf_dag_node* trm = terminator(h, 1, allocs);
    // The two chains are walked in step, so the nth mirror address must belong to the nth data
    // address. If the mirror chain is shorter, the remaining nodes get null in slot 4.
    rf_disk_addr* mirror = map->parityAddrs;
    int i = 0;
    for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr, i++) {
        rf_dag_node* r = rf_AllocDAGNode(h);
        // Five parameters instead of four. rf_DiskReadMirrorIdleFunc calls rf_SelectMirrorDiskIdle
        // before the ordinary read, and that read looks only at slots 0 to 3, so whatever
        // component is to be read must be in slot 0 by then.
        rf_InitNode(r, NODE_WAIT, 0, rf_DiskReadMirrorIdleFunc, rf_DiskReadMirrorUndoFunc,
                    rf_GenericWakeupFunc, 1, 1, 5, 0, h, "Rmir", allocs);
        r->params[0].p = a;
        r->params[1].p = a->dataBuf;
        r->params[2].v = dp.parityStripe;
        r->params[3].v = dp.priority;
        r->params[4].p = mirror;
        mirror = mirror ? mirror->nextAddr : nullptr;
        edge(nil, i, r, 0);
        edge(r, 0, cmt, i);
    }
    edge(cmt, 0, trm, 0);
    h->root = nil;
}

// Compares pointers, not sectors: a copy of a failed address is not recognised.
static bool listed_failed(const rf_stripe_map* map, const rf_disk_addr* a)
{
    for (int i = 0; i < map->failedCount; i++)
        if (map->failedAddrs[i] == a)
            return true;
    return false;
}

void rf_CreateRaidOneWriteDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                              rf_alloc_list* allocs)
{
    begin(h, "RaidOneWriteDAG");
    const rf_disk_params dp = disk_params(array, map);
    // Writes to primaries and to secondaries that are not listed as failed, at most two of each.
    // The counts must be known before any node is made, because they size the edge lists of the
    // commit and of the node that gathers the writes.
    int d = 0, m = 0;
    for (rf_disk_addr* a = map->dataAddrs; a && d < 2; a = a->nextAddr)
        d += !listed_failed(map, a);
    for (rf_disk_addr* a = map->parityAddrs; a && m < 2; a = a->nextAddr)
        m += !listed_failed(map, a);
    // The commit node is the root: nothing is read or computed first, so there is nothing to roll
    // back to, and a write that fails is passed over by rolling forward.
    rf_dag_node* cmt = nil_node(h, 1, d + m, 0, "Cmt", allocs);
    rf_dag_node* nil = nil_node(h, 0, 1, d + m, "Nil", allocs);
    rf_dag_node* trm = terminator(h, 1, allocs);
    int i = 0;
    for (rf_disk_addr* a = map->dataAddrs; a && i < d; a = a->nextAddr) {
        if (listed_failed(map, a))
            continue;
        rf_dag_node* w = disk_node(h, true, "Wpd", a, a->dataBuf, dp, allocs);
        edge(cmt, i, w, 0);
        edge(w, 0, nil, i);
        i++;
    }
    // Secondaries take the buffers of the data chain, since both copies hold the same data. The
    // step is in the loop header so that a skipped address still moves both chains. With two units
    // and the first secondary failed, d is 2 and m is 1, and the one secondary write goes in slot
    // 2 with the second unit's buffer.
    rf_disk_addr* data = map->dataAddrs;
    for (rf_disk_addr* a = map->parityAddrs; a && i < d + m;
         a = a->nextAddr, data = data ? data->nextAddr : data) {
        if (listed_failed(map, a))
            continue;
        rf_dag_node* w = disk_node(h, true, "Wsd", a, data ? data->dataBuf : nullptr, dp, allocs);
        edge(cmt, i, w, 0);
        edge(w, 0, nil, i);
        i++;
    }
    edge(nil, 0, trm, 0);
    h->root = cmt;
}

void rf_CreateRaidOneDegradedReadDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                                     rf_alloc_list* allocs)
{
    begin(h, "RaidOneDegradedReadDAG");
    const rf_disk_params dp = disk_params(array, map);
    rf_dag_node* nil = nil_node(h, 0, 1, 0, "Nil", allocs);
    rf_dag_node* cmt = nil_node(h, 1, 1, 1, "Cmt", allocs);
    rf_dag_node* trm = terminator(h, 1, allocs);
    // A single read of the first address in the chosen chain. The secondary is used when a data
    // unit has failed, but the data still lands in the buffer of the data address, where the
    // caller expects it.
    rf_dag_node* r = map->failedData == 0
                         ? disk_node(h, false, "Rpd", map->dataAddrs, map->dataAddrs->dataBuf, dp, allocs)
                         : disk_node(h, false, "Rsd", map->parityAddrs, map->dataAddrs->dataBuf, dp, allocs);
    edge(nil, 0, r, 0);
    edge(r, 0, cmt, 0);
    edge(cmt, 0, trm, 0);
    h->root = nil;
}

// Writes with parity

static void rf_CommonCreateLargeWriteDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h,
                                         rf_alloc_list* allocs, rf_node_func xorFunc, bool mayReuse)
{
    begin(h, "LargeWriteDAG");
    const uint64_t U = array->layout.sectorsPerStripeUnit;
    const rf_disk_params dp = disk_params(array, map);
    rf_stripe_map_header* pieces[2];
    int r;
    char* start_buf = nullptr;
    char* end_buf = nullptr;
    // Finds the parts of the stripe that the access leaves alone. r is the number of reads they
    // need, and either entry of pieces may be null.
    rf_MapUnaccessedPortionOfStripe(array, map, h, pieces, &r, &start_buf, &end_buf, allocs);
    const int n = map->unitsTouched;
    rf_dag_node* nil = nil_node(h, 0, max(r, 1), 0, "Nil", allocs);
    // New parity is the XOR of the whole stripe: new data from the caller and old data from the
    // reads. Each of the n + r inputs takes an address and a buffer, and the array pointer ends
    // the list. With n = 3 and r = 1 that makes 9 parameters, the pairs in 0 to 7 and the array in
    // 8, which the XOR function leaves out of its loop.
    rf_dag_node* x = xor_node(h, xorFunc, "Xr ", 1, max(r, 1), 2 * (n + r) + 1, allocs);
    rf_dag_node* cmt = nil_node(h, 1, n + 1, 1, "Cmt", allocs);
    rf_dag_node* trm = terminator(h, n + 1, allocs);

    int p = 0;
    int i = 0;
    for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr, i++) {
        rf_dag_node* w = disk_node(h, true, "Wnd", a, a->dataBuf, dp, allocs);
        edge(cmt, i, w, 0);
        edge(w, 0, trm, i);
        x->params[p++].p = a;
        x->params[p++].p = a->dataBuf;
    }
    char* target = nullptr;
    int k = 0;
    for (rf_stripe_map_header* piece : pieces) {
        if (!piece)
            continue;
        for (rf_disk_addr* a = piece->firstMap->dataAddrs; a; a = a->nextAddr, k++) {
            // These reads come before the commit, so if one fails no data or parity has been
            // written yet.
            rf_dag_node* rd = disk_node(h, false, "Rod", a, a->dataBuf, dp, allocs);
            edge(nil, k, rd, 0);
            edge(rd, 0, x, k, ANTE_TRUE_DATA);
            x->params[p++].p = a;
            x->params[p++].p = a->dataBuf;
            // A buffer that was read as a whole unit can collect the parity in place. It already
            // holds its own share, and the XOR function skips the pair whose buffer is the target.
            // A shorter buffer could not hold the whole parity unit.
            if (mayReuse && !target && a->sectorCount == U)
                target = a->dataBuf;
        }
    }
    // A stripe written in full has nothing to read, so the root feeds the XOR node directly. This
    // is why both counts above use at least 1.
    if (r == 0)
        edge(nil, 0, x, 0);
    x->params[p].p = array;
    if (!target)
        target = rf_AllocBuffer(array, h, 0);
    x->results[0] = target;
    edge(x, 0, cmt, 0);

    // The parity address may cover only part of its unit; the target holds the whole unit.
    rf_disk_addr* parity = map->parityAddrs;
    // With 64 sectors to a unit and a sector shift of 9, a parity address at sector 200 starts 8
    // sectors into its unit, so its data begins 4096 bytes into the target.
    char* parity_data = target + ((parity->diskSector % U) << array->sectorShift);
    rf_dag_node* wnp = disk_node(h, true, "Wnp", parity, parity_data, dp, allocs);
    edge(cmt, n, wnp, 0, ANTE_TRUE_DATA);
    edge(wnp, 0, trm, n);
    h->root = nil;
}

void rf_CreateLargeWriteDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                            rf_alloc_list* allocs)
{
    rf_CommonCreateLargeWriteDAG(array, map, h, allocs, rf_RegularXorFunc, true);
}

static void rf_CommonCreateSmallWriteDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h,
                                         rf_alloc_list* allocs, const rf_xor_funcs* pfuncs)
{
    begin(h, "SmallWriteDAG");
    const uint64_t U = array->layout.sectorsPerStripeUnit;
    const rf_disk_params dp = disk_params(array, map);
    const int n = map->unitsTouched;
    // Two parity addresses mean that the access touches two separate ranges of the parity unit.
    // Each range then gets its own read, XOR and write.
    const int p = count_addresses(map->parityAddrs) == 2 ? 2 : 1;
    const int u = p;
    rf_dag_node* nil = nil_node(h, 0, n + u, 0, "Nil", allocs);
    rf_dag_node* cmt = nil_node(h, 1, n + u, u, "Cmt", allocs);
    rf_dag_node* trm = terminator(h, n + u, allocs);

    rf_dag_node* xors[2] = {};
    // The simple function puts every input at offset 0, which is right only when all buffers begin
    // at the same sector of the unit. For 16 sectors written at offset 8, the parity buffer also
    // holds just those 16, and the regular function would place the data 8 sectors too far in.
    const bool partial = n == 1 && map->sectorsTouched < U;
    for (int j = 0; j < p; j++) {
        // With one parity range the inputs are n old data, one old parity and n new data buffers,
        // so 2n + 1 pairs plus the array pointer. With two ranges each XOR takes three pairs and
        // the array pointer, hence 7.
        if (p == 1)
            xors[j] = xor_node(h, partial ? pfuncs->simpleFunc : pfuncs->regularFunc,
                               partial ? pfuncs->simpleName : pfuncs->regularName, 1, n + 1,
                               2 * (2 * n + 1) + 1, allocs);
        else
            xors[j] = xor_node(h, pfuncs->simpleFunc, pfuncs->simpleName, 1, n + p, 7, allocs);
        edge(xors[j], 0, cmt, j);
    }

    rf_dag_node* rods[RF_MAXCOL];
    int i = 0;
    for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr, i++) {
        // Old data needs a buffer of its own, because the address's buffer holds the new data that
        // is still to be written.
        rods[i] = disk_node(h, false, "Rod", a, rf_AllocBuffer(array, h, 0), dp, allocs, u, 1);
        edge(nil, i, rods[i], 0);
        // Every XOR node waits for all the reads, including those of the other range, so the
        // commit cannot come before each of them has succeeded.
        for (int j = 0; j < u; j++)
            edge(rods[i], j, xors[j], i, ANTE_TRUE_DATA);
        rf_dag_node* w = disk_node(h, true, "Wnd", a, a->dataBuf, dp, allocs);
        edge(cmt, i, w, 0, ANTE_TRUE_DATA);
        edge(w, 0, trm, i);
    }
    rf_dag_node* rops[2];
    int j = 0;
    for (rf_disk_addr* a = map->parityAddrs; a && j < p; a = a->nextAddr, j++) {
        rops[j] = disk_node(h, false, "Rop", a, rf_AllocBuffer(array, h, 0), dp, allocs, p, 1);
        edge(nil, n + j, rops[j], 0);
        for (int k = 0; k < u; k++)
            edge(rops[j], k, xors[k], n + j, ANTE_TRUE_DATA);
        // The old parity buffer is also the target, so it needs no clearing and its own pair is
        // skipped. For one byte with old parity 0x55, old data 0x0F and new data 0x3C, the target
        // goes from 0x55 to 0x5A to 0x66, which is the new parity.
        char* target = static_cast<char*>(rops[j]->params[1].p);
        xors[j]->results[0] = target;
        rf_dag_node* wnp = disk_node(h, true, "Wnp", a, target, dp, allocs);
        edge(cmt, n + j, wnp, 0, ANTE_TRUE_DATA);
        edge(wnp, 0, trm, n + j);
    }

    auto pair = [](rf_dag_node* x, int& at, rf_disk_addr* a, void* b) {
        x->params[at++].p = a;
        x->params[at++].p = b;
    };
    if (p == 1) {
        rf_dag_node* x = xors[0];
        int at = 0;
        i = 0;
        for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr, i++)
            pair(x, at, a, rods[i]->params[1].p);
        pair(x, at, map->parityAddrs, rops[0]->params[1].p);
        for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr)
            pair(x, at, a, a->dataBuf);
        x->params[at].p = array;
    } else {
        i = 0;
        rf_disk_addr* parity = map->parityAddrs;
        // Data address i is matched with parity address i, so both chains must be in the same
        // order.
        for (rf_disk_addr* a = map->dataAddrs; a && i < 2; a = a->nextAddr, parity = parity->nextAddr, i++) {
            int at = 0;
            pair(xors[i], at, a, rods[i]->params[1].p);
            pair(xors[i], at, parity, rops[i]->params[1].p);
            pair(xors[i], at, a, a->dataBuf);
            xors[i]->params[at].p = array;
        }
    }
    h->root = nil;
}

void rf_CreateSmallWriteDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                            rf_alloc_list* allocs)
{
    rf_CommonCreateSmallWriteDAG(array, map, h, allocs, &rf_xorFuncs);
}

// Degraded graphs of levels 4 and 5

// The parity of the failed address's sectors.
static rf_disk_addr* failed_parity(rf_array* array, rf_stripe_map* map, rf_dag_header* h,
                                   const rf_disk_addr* f)
{
    const uint64_t U = array->layout.sectorsPerStripeUnit;
    rf_disk_addr* p = rf_AllocPhysDiskAddr(array);
    p->column = map->parityAddrs->column;
    // Parity sits at the same offset within its unit as the data it covers. With 64 sectors to a
    // unit, parity at sector 200 and a failed address at sector 1290, the unit starts at 192 and
    // the offset is 10, which gives 202.
    p->diskSector = round_down(map->parityAddrs->diskSector, U) + f->diskSector % U;
    p->sectorCount = f->sectorCount;
    p->addrKind = ADDR_PARITY;
    // The record hangs on the header's extraAddrs through nextAddr, so it cannot be a member of a
    // data or parity chain as well.
    p->nextAddr = h->extraAddrs;
    h->extraAddrs = p;
    return p;
}

// A copy of an address of the access, cut to the failed address's sectors, for the XOR.
static rf_disk_addr* restricted_copy(rf_array* array, rf_dag_header* h, const rf_disk_addr* a,
                                     const rf_disk_addr* f)
{
    // The read or write node still needs the full address, so the cut is made on a copy.
    // Shortening the original would shorten the transfer too.
    rf_disk_addr* copy = rf_AllocPhysDiskAddr(array);
    *copy = *a;
    rf_RangeRestrictPDA(array, f, copy, true, false);
    // The structure copy brought along the original's link, which has to be replaced before the
    // copy goes on the header's list.
    copy->nextAddr = h->extraAddrs;
    h->extraAddrs = copy;
    return copy;
}

// Rebuilds the failed unit's sectors by XORing the parity with the same sectors of all other data
// units. Those come partly from units the access reads anyway and partly from extra reads. Only
// the first failed address is handled.
static void rf_CreateDegradedReadDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h,
                                     rf_alloc_list* allocs, const rf_xor_funcs* recFuncs)
{
    begin(h, "DegradedReadDAG");
    const rf_disk_params dp = disk_params(array, map);
    rf_disk_addr* f = map->failedAddrs[0];
    uint8_t overlap[RF_MAX_MAP_FAILURES] = {};
    rf_stripe_map_header* pieces[2];
    int x;
    char* parity_buf;
    rf_GenerateFailedAccessASMs(array, map, f, h, pieces, &x, &parity_buf, overlap, allocs);
    const int n = map->unitsTouched;
    const int k = n - 1;
    int r = 0;
    for (rf_stripe_map_header* piece : pieces)
        if (piece)
            r += piece->firstMap->unitsTouched;

    rf_dag_node* nil = nil_node(h, 0, k + r + 1, 0, "Nil", allocs);
    rf_dag_node* cmt = nil_node(h, 1, 1, 1, "Cmt", allocs);
    rf_dag_node* trm = terminator(h, 1, allocs);
    // Takes x pairs, parity included, then the failed address and the array pointer.
    // rf_RecoveryXorFunc finds the failed address by counting back from the end, so the pairs
    // added below must come to exactly x.
    rf_dag_node* xr =
        xor_node(h, recFuncs->simpleFunc, recFuncs->simpleName, 1, k + r + 1, 2 * x + 2, allocs);
    int at = 0;
    auto pair = [&](rf_disk_addr* a, void* b) {
        xr->params[at++].p = a;
        xr->params[at++].p = b;
    };

    // Slot 0 is kept for the parity read.
    int s = 1;
    for (rf_stripe_map_header* piece : pieces) {
        if (!piece)
            continue;
        for (rf_disk_addr* a = piece->firstMap->dataAddrs; a; a = a->nextAddr, s++) {
            rf_dag_node* rd = disk_node(h, false, "Rrd", a, a->dataBuf, dp, allocs);
            edge(nil, s, rd, 0);
            edge(rd, 0, xr, s, ANTE_TRUE_DATA);
            pair(a, a->dataBuf);
        }
    }
    int i = 0;
    for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr) {
        if (a == f)
            continue;
        rf_dag_node* rd = disk_node(h, false, "Rud", a, a->dataBuf, dp, allocs);
        edge(nil, s, rd, 0);
        edge(rd, 0, xr, s, ANTE_TRUE_DATA);
        s++;
        // The unit is read for the caller in any case, but enters the XOR only if it shares
        // sectors with the failed address. overlap is indexed by surviving units: for a chain of
        // three whose second has failed, entry 1 belongs to the third.
        if (overlap[i]) {
            rf_disk_addr* copy = restricted_copy(array, h, a, f);
            pair(copy, copy->dataBuf);
        }
        i++;
    }
    rf_disk_addr* p = failed_parity(array, map, h, f);
    rf_dag_node* rp = disk_node(h, false, "Rp ", p, parity_buf, dp, allocs);
    edge(nil, 0, rp, 0);
    edge(rp, 0, xr, 0, ANTE_TRUE_DATA);
    pair(p, parity_buf);
    xr->params[at++].p = f;
    xr->params[at].p = array;
    // The XOR accumulates straight into the caller's buffer, so that buffer must start as zeros or
    // old contents would be mixed into the recovered data.
    memset(f->dataBuf, 0, size_t(f->sectorCount << array->sectorShift));
    xr->results[0] = f->dataBuf;
    edge(xr, 0, cmt, 0);
    edge(cmt, 0, trm, 0);
    h->root = nil;
}

void rf_CreateRaidFiveDegradedReadDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                                      rf_alloc_list* allocs)
{
    rf_CreateDegradedReadDAG(array, map, h, allocs, &rf_xorRecoveryFuncs);
}

// The failed unit cannot be written, so its new data is kept only through the parity: the XOR of
// that data with the other units' data in the same sectors. Surviving units of the access are
// written normally and supply their new data to the XOR.
static void rf_CommonCreateSimpleDegradedWriteDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h,
                                                  rf_alloc_list* allocs, rf_node_func xorFunc, bool mayReuse)
{
    begin(h, "SimpleDegradedWriteDAG");
    const rf_disk_params dp = disk_params(array, map);
    rf_disk_addr* f = map->failedAddrs[0];
    uint8_t overlap[RF_MAX_MAP_FAILURES] = {};
    rf_stripe_map_header* pieces[2];
    int x;
    rf_GenerateFailedAccessASMs(array, map, f, h, pieces, &x, nullptr, overlap, allocs);
    const int n = map->unitsTouched;
    const int w = n - 1;
    int r = 0;
    for (rf_stripe_map_header* piece : pieces)
        if (piece)
            r += piece->firstMap->unitsTouched;

    rf_dag_node* block = nil_node(h, 0, max(r, 1), 0, "Nil", allocs);
    rf_dag_node* xr = xor_node(h, xorFunc, "Xrc", 1, max(r, 1), 2 * x + 2, allocs);
    rf_dag_node* cmt = nil_node(h, 1, w + 1, 1, "Cmt", allocs);
    rf_dag_node* unblock = nil_node(h, 0, 1, w + 1, "Nil", allocs);
    rf_dag_node* trm = terminator(h, 1, allocs);
    int at = 0;
    auto pair = [&](rf_disk_addr* a, void* b) {
        xr->params[at++].p = a;
        xr->params[at++].p = b;
    };

    char* target = nullptr;
    if (r == 0) {
        // An empty node stands in for the missing reads, so that the single edge reserved on the
        // root and on the XOR node is still filled.
        rf_dag_node* rrn = nil_node(h, 0, 1, 1, "RrN", allocs);
        edge(block, 0, rrn, 0);
        edge(rrn, 0, xr, 0, ANTE_TRUE_DATA);
    }
    int s = 0;
    for (rf_stripe_map_header* piece : pieces) {
        if (!piece)
            continue;
        for (rf_disk_addr* a = piece->firstMap->dataAddrs; a; a = a->nextAddr, s++) {
            rf_dag_node* rd = disk_node(h, false, "Rrd", a, a->dataBuf, dp, allocs);
            edge(block, s, rd, 0);
            edge(rd, 0, xr, s, ANTE_TRUE_DATA);
            pair(a, a->dataBuf);
            // A read buffer as long as the failed range can serve as the target, since its own
            // data is already in place and the XOR function skips it.
            if (mayReuse && piece == pieces[1] && a->sectorCount == f->sectorCount)
                target = a->dataBuf;
        }
    }
    int i = 0, wi = 0;
    for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr) {
        if (a == f)
            continue;
        rf_dag_node* wd = disk_node(h, true, "Wnd", a, a->dataBuf, dp, allocs);
        edge(cmt, wi, wd, 0);
        edge(wd, 0, unblock, wi);
        wi++;
        if (overlap[i]) {
            rf_disk_addr* copy = restricted_copy(array, h, a, f);
            pair(copy, copy->dataBuf);
        }
        i++;
    }
    // The failed address appears twice: here as an input with its new data, and after the pairs as
    // the reference from which the offsets are counted.
    pair(f, f->dataBuf);
    xr->params[at++].p = f;
    xr->params[at].p = array;
    if (!target)
        target = rf_AllocBuffer(array, h, 0);
    xr->results[0] = target;
    edge(xr, 0, cmt, 0);

    // This address starts at the failed range's offset in the parity unit, and the recovery XOR
    // places the range's first sector at the start of the target. The target is therefore written
    // from its beginning, with no offset as in the large write.
    rf_disk_addr* p = failed_parity(array, map, h, f);
    rf_dag_node* wnp = disk_node(h, true, "Wnp", p, target, dp, allocs);
    edge(cmt, w, wnp, 0);
    edge(wnp, 0, unblock, w);
    edge(unblock, 0, trm, 0);
    h->root = block;
}

void rf_CreateDegradedWriteDAG(rf_array* array, rf_stripe_map* map, rf_dag_header* h, buf*, uint32_t,
                               rf_alloc_list* allocs)
{
    rf_CommonCreateSimpleDegradedWriteDAG(array, map, h, allocs, rf_RecoveryXorFunc, true);
}
