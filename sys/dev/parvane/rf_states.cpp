// The access states: quiescence, counting in, mapping, stripe locks, graph selection, running the graphs,
// retrying after a rollback, cleanup, counting out and completion.
//
// A state returns true when the access waits; whoever ends the wait (the quiescence release, a lock grant,
// the engine at a graph's end) calls rf_ContinueRaidAccess once, and the access goes on where it stopped.
// The descriptor needs no lock of its own: one party at a time holds it, and the engine thread runs the
// completions of all graphs one after another.

#include "dev/parvane/rf_dag.h"
#include "dev/parvane/rf_recon.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/time/time.h"

// Carries each array read or write from rf_DoAccess to its completion as a resumable state
// machine: stateIndex picks a state from DefaultStates, and rf_ContinueRaidAccess runs states
// until one has to wait. Accesses share two counts in the array: accessesOutstanding, under
// accessLock, covers the life of a descriptor, while accessesInFlight, under quiesceLock, covers
// the span from counting in to counting out. rf_SelectAlgorithm turns the stripe maps into one
// list of graphs a stripe, and each finished graph comes back through rf_ContinueDagAccess. Maps
// and stripe locks are kept across retries; only the graphs are built anew.
static constexpr const char STATES_FILE[] = "sys/dev/parvane/rf_states";

void rf_paritymap_begin(rf_paritymap* map, uint64_t address, uint64_t count);
void rf_paritymap_end(rf_paritymap* map, uint64_t address, uint64_t count);

// Positions matter as well as order: rf_State_ProcessDAG retries by stepping back two entries,
// from position 6 to 4, so ST_CREATE_DAG has to stay two places before ST_PROCESS_DAG.
static constexpr int DefaultStates[] = {ST_QUIESCE,    ST_INCR_COUNT,  ST_MAP,         ST_LOCK,
                                        ST_CREATE_DAG, ST_EXECUTE_DAG, ST_PROCESS_DAG, ST_CLEANUP,
                                        ST_DECR_COUNT, ST_LAST};

// Times one state's work, for the access's trace.
struct step_timer {
    rf_interval interval;
    step_timer() { rf_timer_start(&interval); }
    uint64_t us() const { return rf_timer_elapsed_us(interval); }
};

// Descriptors

static rf_access_desc* rf_AllocRaidAccDesc(rf_array* array)
{
    {
        // The shutdown test and the count share one hold of the lock; otherwise a shutdown could
        // begin between them and miss this access.
        mutex_guard held(array->accessLock);
        if (array->waitShutdown)
            return nullptr;
        array->accessesOutstanding++;
    }
    auto* desc = rf_pool_new<rf_access_desc>(array, RF_POOL_RAD);
    desc->array = array;
    desc->stateList = DefaultStates;
    return desc;
}

static void free_buffers(rf_array* array, rf_buffer_entry* list, void (*give)(rf_array*, char*))
{
    while (list) {
        give(array, list->buffer);
        // std::exchange moves list on to the next element before the old one is freed, so no freed
        // element is read.
        rf_FreeVPListElem(array, std::exchange(list, list->next));
    }
}

static void free_dag_lists(rf_access_desc* desc)
{
    while (rf_dag_list* list = desc->dagLists) {
        desc->dagLists = list->nextList;
        rf_FreeDAGList(desc->array, list);
    }
}

static void rf_FreeRaidAccDesc(rf_access_desc* desc)
{
    // Kept in a local because the descriptor is back in the pool before the count is lowered.
    rf_array* array = desc->array;
    free_buffers(array, desc->ioBufList, rf_FreeIOBuffer);
    free_buffers(array, desc->stripeBufList, rf_FreeStripeBuffer);
    free_dag_lists(desc);
    rf_pool_give(array, RF_POOL_RAD, desc);
    // The count drops only after everything has been given back, so a shutdown that sees zero
    // finds no descriptor still in use. The signal is sent for each access that ends during a
    // shutdown, not just the last, so the waiter has to check the count itself.
    mutex_guard held(array->accessLock);
    array->accessesOutstanding--;
    if (array->waitShutdown)
        cv_signal(&array->accessCv);
}

// Starts the access and returns without its result: 0 means only that it was started, and errors
// are reported later through bp. On ENOMEM no state has run and bp has not been completed, so it
// is still the caller's to deal with.
int rf_DoAccess(rf_array* array, char type, uint64_t address, uint64_t count, void* data, buf* bp, int flags)
{
    rf_access_desc* desc = rf_AllocRaidAccDesc(array);
    if (!desc)
        return ENOMEM;
    desc->ioType = type;
    desc->firstSector = address + uint64_t(rf_raidSectorOffset);
    desc->sectorCount = count;
    desc->userBuf = static_cast<char*>(data);
    desc->origBuf = bp;
    desc->accFlags = uint32_t(flags);
    rf_timer_start(&desc->trace.totalClock);
    // Marked before the first state runs, and so before any graph can write. rf_State_LastState
    // ends the mark with the same firstSector and sector count, which therefore must not change on
    // the way.
    if (type == RF_IO_TYPE_WRITE && array->parityMap)
        rf_paritymap_begin(array->parityMap, desc->firstSector, count);
    // The access may have ended and its descriptor been freed by the time this returns, so desc
    // must not be read afterwards.
    rf_ContinueRaidAccess(desc);
    return 0;
}

// The states

static bool rf_State_Quiesce(rf_access_desc* desc)
{
    rf_array* array = desc->array;
    rf_timer_start(&desc->accTimer);
    const step_timer timer;
    // Advanced before the access is queued, so that its release resumes at ST_INCR_COUNT and does
    // not test the suspension again.
    desc->stateIndex++;
    mutex_guard held(array->quiesceLock);
    const bool suspend = array->suspendCount != 0;
    if (suspend) {
        desc->nextDesc = array->quiesceWaitList;
        array->quiesceWaitList = desc;
    }
    // Still under quiesceLock, which is held until the return. The time added is that of this
    // state's own work, not of the wait in the queue.
    desc->trace.user.suspendTime += timer.us();
    return suspend;
}

// An access queued by rf_State_Quiesce has not been counted yet, so accessesInFlight can fall to
// zero while others sit in quiesceWaitList.
static bool rf_State_IncrAccessCount(rf_access_desc* desc)
{
    rf_array* array = desc->array;
    mutex_guard held(array->quiesceLock);
    array->accessesInFlight++;
    desc->stateIndex++;
    return false;
}

static bool rf_State_Map(rf_access_desc* desc)
{
    const step_timer timer;
    desc->mapHeader = rf_MapAccess(desc->array, desc->firstSector, desc->sectorCount, desc->userBuf, 0);
    if (!desc->mapHeader)
        rf_print_panic_message(__LINE__, STATES_FILE);
    desc->trace.user.mapTime = timer.us();
    desc->stateIndex++;
    return false;
}

// rf_State_Lock and rf_State_Cleanup both ask this, and must get the same answer for a lock to be
// released. ACC_NO_LOCKS must therefore not be switched on in accFlags while the access holds
// locks. Stripes without parity are not locked.
static bool locks_apply(const rf_access_desc* desc, const rf_stripe_map* map)
{
    return !rf_suppressLocksAndLargeWrites && map->parityAddrs && !(desc->accFlags & ACC_NO_LOCKS);
}

// Ranges are inclusive: parity at sector 64 with 16 sectors gives 64 to 79. A second parity
// address fills the second range; without one, both of its ends are -1.
static void fill_lock_request(rf_lock_req* req, char type, const rf_disk_addr* parity, void (*grant)(void*),
                              void* argument)
{
    req->lockType = type;
    req->rangeStart = int64_t(parity->diskSector);
    req->rangeStop = int64_t(parity->diskSector + parity->sectorCount - 1);
    if (const rf_disk_addr* second = parity->nextAddr) {
        req->rangeStart2 = int64_t(second->diskSector);
        req->rangeStop2 = int64_t(second->diskSector + second->sectorCount - 1);
    } else {
        req->rangeStart2 = req->rangeStop2 = -1;
    }
    req->grantFunc = grant;
    req->grantArg = argument;
    req->wakeLink = nullptr;
}

// A write during a rebuild then either holds its stripe's reconstruction back until it ends, or, when the
// stripe is being rebuilt, waits until it is.
static bool rf_State_Lock(rf_access_desc* desc)
{
    rf_array* array = desc->array;
    const step_timer timer;
    struct count_pass {
        const step_timer& timer;
        uint64_t& total;
        ~count_pass() { total += timer.us(); }
    } counted{timer, desc->trace.user.lockTime};
    // stateIndex stays at ST_LOCK during a wait, so each grant walks the stripes again from the
    // first. The TRIED flags make the walk pass over what has already been asked for; they are set
    // before the call because the access may be resumed as soon as the request is made.
    for (rf_stripe_map* map = desc->mapHeader->firstMap; map; map = map->nextMap) {
        if (locks_apply(desc, map) && !(map->mapFlags & MAP_LOCK_TRIED)) {
            map->mapFlags |= MAP_LOCK_TRIED;
            fill_lock_request(&map->lockReq, desc->ioType, map->parityAddrs, rf_ContinueRaidAccess, desc);
            if (rf_AcquireStripeLock(array, &array->lockTable, map->stripeNum, &map->lockReq))
                return true;
        }
        if (desc->ioType == RF_IO_TYPE_WRITE && array->arrayStatus == ARRAY_RECONSTRUCTING &&
            !(map->mapFlags & MAP_FORCE_TRIED)) {
            map->mapFlags |= MAP_FORCE_TRIED;
            if (rf_ForceOrBlockRecon(array, map, rf_ContinueRaidAccess, desc))
                return true;
            // Set only when the call did not make the access wait, that is, when reconstruction is
            // now held back. rf_State_Cleanup unblocks just the stripes with this flag; one that
            // waited for its rebuild has nothing to undo.
            map->mapFlags |= MAP_RECON_BLOCKED;
        }
    }
    desc->stateIndex++;
    return false;
}

// Ends the access without running graphs, but still through cleanup, so that locks, maps and
// counts are given back. A residue equal to b_bcount reports that nothing was transferred.
static void give_up(rf_access_desc* desc)
{
    desc->accStatus = 1;
    // A state's value is used here as an index, so ST_CLEANUP has to equal its position in
    // DefaultStates, which is 7 counting from 0.
    desc->stateIndex = ST_CLEANUP;
    if (buf* bp = desc->origBuf) {
        bp->b_error = EIO;
        bp->b_resid = bp->b_bcount;
    }
}

static bool rf_State_CreateDAG(rf_access_desc* desc)
{
    rf_array* array = desc->array;
    const step_timer timer;
    // ST_LOCK has already dealt with the locks for the whole access, so the builders are told to
    // take none. The flag is passed but not stored in desc->accFlags: there it would make
    // locks_apply false in cleanup, and the stripe locks would stay held.
    const int selected = rf_SelectAlgorithm(desc, desc->accFlags | ACC_NO_LOCKS);
    desc->trace.user.dagBuildTime = timer.us();
    desc->accStatus = 0;
    if (selected) {
        printf("raid%d: failed to create a dag. Too many component failures.\n", array->raidUnit);
        // On this path the selection has left no graphs. On the retry limit below they have been
        // built but never run, and rf_State_Cleanup frees them.
        give_up(desc);
    } else if (desc->retryCount > RF_MAX_RETRIES) {
        printf("raid%d: IO failed after %d retries.\n", array->raidUnit, RF_MAX_RETRIES);
        give_up(desc);
    } else {
        for (rf_dag_list* list = desc->dagLists; list; list = list->nextList)
            for (rf_dag_header* dag = list->firstDag; dag; dag = dag->nextDag) {
                dag->origBuf = desc->origBuf;
                dag->trace = &desc->trace;
            }
        desc->accFlags |= ACC_DISPATCHED;
        desc->stateIndex++;
    }
    return false;
}

// Counts from 0 and does not check for the end of the chain, so n must be below the list's
// dagCount.
static rf_dag_header* nth_dag(rf_dag_list* list, int n)
{
    rf_dag_header* dag = list->firstDag;
    while (n-- > 0)
        dag = dag->nextDag;
    return dag;
}

static bool rf_State_ExecuteDAG(rf_access_desc* desc)
{
    // Advanced before any graph is started, because a graph may finish in the engine thread while
    // this loop still runs, and its completion must find ST_PROCESS_DAG.
    desc->stateIndex++;
    rf_timer_start(&desc->trace.stepClock);
    // Once the last list is started the access may end in the engine thread: nothing is read after that.
    rf_dag_list* list = desc->dagLists;
    while (list) {
        // Read before the dispatch, for after the last one the list may be freed. Until then the
        // access cannot end, since a list not yet started has dagsDone below dagCount.
        rf_dag_list* next = list->nextList;
        list->dagsFired++;
        rf_DispatchDAG(list->firstDag, rf_ContinueDagAccess, list);
        list = next;
    }
    return true;
}

static bool rf_State_ProcessDAG(rf_access_desc* desc)
{
    rf_array* array = desc->array;
    bool running = false;
    // accStatus is not looked at while any list has graphs left. After a rollback in one stripe
    // the remaining graphs therefore still run, and nothing is freed under a running graph.
    for (rf_dag_list* list = desc->dagLists; list; list = list->nextList)
        running |= list->dagsDone < list->dagCount;
    if (running) {
        // Graphs of one stripe run one after another; stripes run side by side.
        for (rf_dag_list* list = desc->dagLists; list; list = list->nextList)
            if (list->dagsDone < list->dagCount && list->dagsDone == list->dagsFired && list->dagsDone > 0) {
                list->dagsFired++;
                // The list can still be read after this dispatch: this state runs in the engine
                // thread, which handles the new graph's completion only after returning from here.
                rf_DispatchDAG(nth_dag(list, list->dagsDone), rf_ContinueDagAccess, list);
            }
        return true;
    }
    if (desc->accStatus) {
        for (rf_dag_list* list = desc->dagLists; list; list = list->nextList)
            rf_FreeDAG(list->firstDag);
        // This also empties dagLists, which rf_SelectAlgorithm needs, as it writes the new lists
        // from the head.
        free_dag_lists(desc);
        // The maps outlive the failed attempt, and the failures are marked in them before the next
        // selection reads them.
        rf_MarkFailuresInASMList(array, desc->mapHeader);
        desc->retryCount++;
        // Back to ST_CREATE_DAG, not ST_LOCK: the stripe locks and the hold on reconstruction are
        // still in force.
        desc->stateIndex -= 2;
        return false;
    }
    desc->stateIndex++;
    return false;
}

static bool rf_State_Cleanup(rf_access_desc* desc)
{
    rf_array* array = desc->array;
    rf_access_trace& trace = desc->trace;
    desc->stateIndex++;
    trace.user.dagRetryTime = 0;
    step_timer freeing;
    for (rf_dag_list* list = desc->dagLists; list; list = list->nextList)
        rf_FreeDAG(std::exchange(list->firstDag, nullptr));
    trace.user.cleanupTime += freeing.us();
    const step_timer releasing;
    // The lock requests are embedded in the stripe maps, so the locks must be released before the
    // maps are freed below.
    for (rf_stripe_map* map = desc->mapHeader->firstMap; map; map = map->nextMap) {
        if (locks_apply(desc, map) && (map->mapFlags & MAP_LOCK_TRIED))
            rf_ReleaseStripeLock(array, &array->lockTable, map->stripeNum, &map->lockReq);
        if (map->mapFlags & MAP_RECON_BLOCKED)
            rf_UnblockRecon(array, map);
    }
    trace.user.lockTime += releasing.us();
    // Assigning a new step_timer restarts the clock, so the time spent releasing locks is not
    // counted as cleanup too.
    freeing = {};
    rf_FreeAccessStripeMap(array, std::exchange(desc->mapHeader, nullptr));
    trace.user.cleanupTime += freeing.us();
    rf_timer_stop(&desc->accTimer);
    // Stops a copy, so the access's own clock is left as it was.
    rf_interval total = trace.totalClock;
    rf_timer_stop(&total);
    trace.totalTime = rf_timer_us(total);
    if (desc->origBuf)
        rf_LogTraceRec(array, &trace);
    desc->accFlags |= ACC_COMPLETE;
    return false;
}

// The last access out during a suspension signals the quiescence. Its locks and maps are gone by
// then, but its buffer is completed only in the next state, so a quiet array may still have
// accessesOutstanding above zero.
static bool rf_State_DecrAccessCount(rf_access_desc* desc)
{
    rf_array* array = desc->array;
    desc->stateIndex++;
    mutex_guard held(array->quiesceLock);
    array->accessesInFlight--;
    if (array->suspendCount && array->accessesInFlight == 0)
        rf_SignalQuiescenceLock(array);
    return false;
}

static void rf_State_LastState(rf_access_desc* desc)
{
    rf_array* array = desc->array;
    if (desc->ioType == RF_IO_TYPE_WRITE && array->parityMap)
        rf_paritymap_end(array->parityMap, desc->firstSector, desc->sectorCount);
    if (buf* bp = desc->origBuf) {
        // An error already in the buffer is kept; a lost write only turns an apparent success into
        // EIO.
        if (desc->lostWrite && !bp->b_error) {
            bp->b_error = EIO;
            bp->b_resid = bp->b_bcount;
        }
        raiddone(array, bp);
    }
    if (desc->doneFunc)
        desc->doneFunc(desc->doneArg);
    // Must come last, as the steps above still read the descriptor.
    rf_FreeRaidAccDesc(desc);
}

void rf_ContinueRaidAccess(void* argument)
{
    auto* desc = static_cast<rf_access_desc*>(argument);
    for (;;) {
        bool wait = false;
        switch (desc->stateList[desc->stateIndex]) {
        case ST_QUIESCE:
            wait = rf_State_Quiesce(desc);
            break;
        case ST_INCR_COUNT:
            wait = rf_State_IncrAccessCount(desc);
            break;
        case ST_MAP:
            wait = rf_State_Map(desc);
            break;
        case ST_LOCK:
            wait = rf_State_Lock(desc);
            break;
        case ST_CREATE_DAG:
            wait = rf_State_CreateDAG(desc);
            break;
        case ST_EXECUTE_DAG:
            wait = rf_State_ExecuteDAG(desc);
            break;
        case ST_PROCESS_DAG:
            wait = rf_State_ProcessDAG(desc);
            break;
        case ST_CLEANUP:
            wait = rf_State_Cleanup(desc);
            break;
        case ST_DECR_COUNT:
            wait = rf_State_DecrAccessCount(desc);
            break;
        case ST_LAST:
            rf_State_LastState(desc);
            return;
        default:
            rf_print_panic_message(__LINE__, STATES_FILE);
        }
        // Only the local flag is tested here: once a state has chosen to wait, another thread may
        // own the descriptor or have freed it.
        if (wait)
            return;
    }
}

// A write that a graph rolled forward past a failed transfer was lost when the component stays in service:
// the failure was not absorbed by marking it failed (level 0, or a failure beyond what the level tolerates).
static bool lost_write(const rf_dag_header* dag)
{
    if (dag->dagStatus != DAG_ROLL_FORWARD)
        return false;
    const rf_array* array = dag->array;
    for (const rf_dag_node* node = dag->nodeList; node; node = node->nextInDag)
        if (node->wakeFn == rf_GenericWakeupFunc && node->nodeStatus == NODE_BAD) {
            const auto* address = static_cast<const rf_disk_addr*>(node->params[0].p);
            if (!rf_dead_status(array->components[address->column].compStatus))
                return true;
        }
    return false;
}

void rf_ContinueDagAccess(void* argument)
{
    auto* list = static_cast<rf_dag_list*>(argument);
    rf_access_desc* desc = list->accDesc;
    rf_interval step = desc->trace.stepClock;
    rf_timer_stop(&step);
    desc->trace.user.execTime = rf_timer_us(step);
    rf_timer_start(&desc->trace.stepClock);
    // dagsDone has not been raised yet, so it is the index of the graph that just finished: at 1,
    // the second. Once raised, it is the index of the next graph to start.
    const rf_dag_header* dag = nth_dag(list, list->dagsDone);
    if (dag->dagStatus == DAG_ROLL_BACKWARD)
        desc->accStatus = 1;
    if (lost_write(dag))
        desc->lostWrite = 1;
    list->dagsDone++;
    // The graph's status has to be read before this call, which may free the graph and, at the
    // access's end, the list too.
    rf_ContinueRaidAccess(desc);
}

// Selection

static void free_failed_stripes(rf_array* array, rf_failed_stripe* chain, bool maps)
{
    while (rf_failed_stripe* fs = chain) {
        chain = fs->next;
        for (rf_asmh_list_elem* list : {fs->asmh_u, fs->asmh_b})
            while (rf_asmh_list_elem* e = list) {
                list = e->next;
                if (maps)
                    rf_FreeAccessStripeMap(array, e->header);
                rf_FreeASMHeaderListElem(array, e);
            }
        for (rf_vfp_list_elem* list : {fs->vfple, fs->bvfple})
            while (rf_vfp_list_elem* e = list)
                rf_FreeVFPListElem(array, std::exchange(list, e->next));
        rf_FreeFailedStripeStruct(array, fs);
    }
}

static void free_func_lists(rf_array* array, rf_func_list* chain)
{
    while (chain)
        rf_FreeFuncList(array, std::exchange(chain, chain->next));
}

// Maps a unit or a sector alone, and asks the level for its builder; both appended to their chains.
static rf_dag_builder choose_alone(rf_array* array, char type, uint64_t address, uint64_t count, char* buffer,
                                   rf_asmh_list_elem*** maps, rf_vfp_list_elem*** builders)
{
    rf_asmh_list_elem* m = rf_AllocASMHeaderListElem(array);
    m->header = rf_MapAccess(array, address, count, buffer, 0);
    **maps = m;
    *maps = &m->next;
    rf_vfp_list_elem* b = rf_AllocVFPListElem(array);
    b->fn = array->layout.layoutEntry->selectDag(array, type, m->header->firstMap);
    **builders = b;
    *builders = &b->next;
    return b->fn;
}

static void build_one(rf_access_desc* desc, rf_dag_list* list, rf_dag_header*** tail, rf_dag_builder builder,
                      rf_stripe_map* map, uint32_t flags)
{
    rf_array* array = desc->array;
    rf_dag_header* dag = rf_AllocDAGHeader(array);
    dag->dagStatus = DAG_ENABLED;
    dag->accDesc = desc;
    **tail = dag;
    *tail = &dag->nextDag;
    list->dagCount++;
    builder(array, map, dag, desc->origBuf, flags, dag->allocList);
}

// Works in two passes: the first only picks builders, the second builds graphs. A refusal is thus
// known before anything is hung on desc->dagLists, and returning 1 leaves no graphs behind.
int rf_SelectAlgorithm(rf_access_desc* desc, uint32_t flags)
{
    rf_array* array = desc->array;
    const char type = desc->ioType;
    desc->stripeTotal = 0;
    // One builder a stripe; for a stripe the level refuses whole, one a unit, and for a unit it refuses too,
    // one a sector.
    rf_func_list* chosen = nullptr;
    rf_func_list** chosen_tail = &chosen;
    rf_failed_stripe* failed_stripes = nullptr;
    rf_failed_stripe** failed_tail = &failed_stripes;
    bool failed = false;
    for (rf_stripe_map* map = desc->mapHeader->firstMap; map; map = map->nextMap) {
        desc->stripeTotal++;
        rf_func_list* choice = rf_AllocFuncList(array);
        *chosen_tail = choice;
        chosen_tail = &choice->next;
        choice->builder = array->layout.layoutEntry->selectDag(array, type, map);
        if (choice->builder)
            continue;
        rf_failed_stripe* fs = rf_AllocFailedStripeStruct(array);
        *failed_tail = fs;
        failed_tail = &fs->next;
        rf_asmh_list_elem** unit_maps = &fs->asmh_u;
        rf_asmh_list_elem** sector_maps = &fs->asmh_b;
        rf_vfp_list_elem** unit_builders = &fs->vfple;
        rf_vfp_list_elem** sector_builders = &fs->bvfple;
        for (rf_disk_addr* a = map->dataAddrs; a; a = a->nextAddr) {
            if (choose_alone(array, type, a->arrayAddr, a->sectorCount, a->dataBuf, &unit_maps,
                             &unit_builders))
                continue;
            // Sector k lies k << sectorShift bytes into the unit's buffer; with a shift of 9,
            // sector 3 starts at byte 1536. One refused sector fails the whole selection.
            for (uint64_t k = 0; k < a->sectorCount; k++)
                if (!choose_alone(array, type, a->arrayAddr + k, 1, a->dataBuf + (k << array->sectorShift),
                                  &sector_maps, &sector_builders))
                    failed = true;
        }
    }
    if (failed) {
        free_failed_stripes(array, failed_stripes, true);
        free_func_lists(array, chosen);
        desc->stripeTotal = 0;
        return 1;
    }

    rf_dag_list** list_tail = &desc->dagLists;
    rf_func_list* choice = chosen;
    // Moves on only past stripes that were refused whole, while choice moves with every map. If
    // stripes 0 and 2 of three are refused, the chain has two entries and stripe 1 does not
    // advance it.
    rf_failed_stripe* fs = failed_stripes;
    for (rf_stripe_map* map = desc->mapHeader->firstMap; map; map = map->nextMap, choice = choice->next) {
        rf_dag_list* list = rf_AllocDAGList(array);
        list->accDesc = desc;
        *list_tail = list;
        list_tail = &list->nextList;
        rf_dag_header** dag_tail = &list->firstDag;
        if (choice->builder) {
            build_one(desc, list, &dag_tail, choice->builder, map, flags);
            continue;
        }
        const rf_asmh_list_elem* unit_map = fs->asmh_u;
        // Runs on across the stripe's units and is not reset for each, since only refused units
        // have sector entries. For units of 8 sectors with just the second refused, the unit chain
        // has two entries and the sector chain eight.
        const rf_asmh_list_elem* sector_map = fs->asmh_b;
        const rf_vfp_list_elem* unit_builder = fs->vfple;
        const rf_vfp_list_elem* sector_builder = fs->bvfple;
        for (const rf_disk_addr* a = map->dataAddrs; a;
             a = a->nextAddr, unit_map = unit_map->next, unit_builder = unit_builder->next) {
            if (unit_builder->fn) {
                build_one(desc, list, &dag_tail, unit_builder->fn, unit_map->header->firstMap, flags);
                continue;
            }
            for (uint64_t k = 0; k < a->sectorCount;
                 k++, sector_map = sector_map->next, sector_builder = sector_builder->next)
                build_one(desc, list, &dag_tail, sector_builder->fn, sector_map->header->firstMap, flags);
        }
        // The unit and sector maps are freed with the stripe's first graph: each unit's sector maps, then
        // the unit's own.
        rf_stripe_map_header** maps_tail = &list->firstDag->mapList;
        while (*maps_tail)
            maps_tail = &(*maps_tail)->nextHeader;
        const auto keep = [&maps_tail](rf_stripe_map_header* header) {
            header->nextHeader = nullptr;
            *maps_tail = header;
            maps_tail = &header->nextHeader;
        };
        unit_map = fs->asmh_u;
        sector_map = fs->asmh_b;
        unit_builder = fs->vfple;
        for (const rf_disk_addr* a = map->dataAddrs; a;
             a = a->nextAddr, unit_map = unit_map->next, unit_builder = unit_builder->next) {
            if (!unit_builder->fn)
                for (uint64_t k = 0; k < a->sectorCount; k++, sector_map = sector_map->next)
                    keep(sector_map->header);
            // A refused unit's map is handed over too, although no graph was built from it; the
            // final release passes false and would otherwise leave it unfreed.
            keep(unit_map->header);
        }
        fs = fs->next;
    }
    free_failed_stripes(array, failed_stripes, false);
    free_func_lists(array, chosen);
    return 0;
}

// Graphs of the framework's own

int rf_run_dag_and_wait(rf_array* array, rf_dag_header* header)
{
    rf_mcpair* pair = rf_AllocMCPair(array);
    rf_DispatchDAG(header, rf_MCPairWakeupFunc, pair);
    rf_WaitMCPair(pair);
    rf_FreeMCPair(array, pair);
    if (header->dagStatus != DAG_ENABLED)
        return EIO;
    return 0;
}
