// The graph engine: firing nodes whose predecessors are done, propagating completions forward or, after an
// early failure, backward, and the engine thread that runs what disk completions queue and every graph's
// completion function.

#include "dev/parvane/rf_dag.h"

#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/sched/kthread.h"

// A graph starts at its root, and each node's function reports its end through rf_FinishNode,
// which updates the neighbours' counts and sorts those now ready into lists. Nodes are fired
// directly, finished on the spot when they need no work, or queued for DAGExecutionThread, which
// also calls a graph's completion function. Node states, counts and the queue change under
// nodeQueueLock, but node functions and completions run without it. The waiting pairs at the end
// let a thread sleep until a callback signals it.
static constexpr const char ENGINE_FILE[] = "sys/dev/parvane/rf_engine";

static bool forward(const rf_dag_header* dag)
{
    return dag->dagStatus == DAG_ENABLED || dag->dagStatus == DAG_ROLL_FORWARD;
}

static bool NodeReady(const rf_dag_node* node)
{
    switch (node->dag->dagStatus) {
    case DAG_ENABLED:
    case DAG_ROLL_FORWARD:
        // A node with 3 antecedents is ready when anteDone reaches 3. Requiring NODE_WAIT as well
        // means a node already fired cannot be fired twice.
        return node->nodeStatus == NODE_WAIT && node->anteDone == node->anteCount;
    case DAG_ROLL_BACKWARD:
        return node->nodeStatus == NODE_GOOD && node->succDone == node->succCount;
    default:
        printf("Execution engine found illegal DAG status in NodeReady\n");
        rf_print_panic_message(__LINE__, ENGINE_FILE);
    }
}

// Under nodeQueueLock.
static void mark_ready(rf_dag_node* node)
{
    if (!NodeReady(node))
        return;
    if (forward(node->dag)) {
        // Counted as the node is fired, before its function runs. A commit node that itself fails
        // therefore finds commitsFired at 1 or more, and the graph rolls forward.
        if (node->isCommit)
            node->dag->commitsFired++;
        node->nodeStatus = NODE_FIRED;
        for (int i = 0; i < node->anteCount; i++)
            node->ante[i]->succFired++;
    } else {
        node->nodeStatus = NODE_RECOVER;
    }
}

// Must be called without nodeQueueLock: a node function that finishes its node at once enters
// rf_FinishNode, which takes that lock.
static void FireNode(rf_dag_node* node)
{
    switch (node->nodeStatus) {
    case NODE_FIRED:
        node->doFn(node);
        break;
    case NODE_RECOVER:
        node->undoFn(node);
        break;
    default:
        rf_print_panic_message(__LINE__, ENGINE_FILE);
    }
}

static bool fireable(const rf_dag_node* node)
{
    return node->nodeStatus == NODE_FIRED || node->nodeStatus == NODE_RECOVER;
}

static void FireNodeList(rf_array* array, rf_dag_node* list)
{
    {
        // All states are settled in one pass under the lock, and the functions run in a second
        // pass without it. A node that mark_ready left alone is not fireable and is passed over.
        spin_guard held(array->nodeQueueLock);
        for (rf_dag_node* node = list; node; node = node->nextFired)
            mark_ready(node);
    }
    while (list) {
        // The link is read and cleared before firing, because the node may finish, be linked into
        // another list or go away with its graph during the call.
        rf_dag_node* next = list->nextFired;
        list->nextFired = nullptr;
        if (fireable(list))
            FireNode(list);
        list = next;
    }
}

int rf_DispatchDAG(rf_dag_header* dag, void (*done)(void* argument), void* argument)
{
    // Every builder gives its graph one root.
    rf_array* array = dag->array;
    rf_dag_node* root = dag->root;
    if (dag->trace)
        rf_timer_start(&dag->engineTimer);
    {
        // The completion function, counters and status are all set before the root fires, as the
        // graph may run to its end before FireNode returns. The engine thread takes dagsInFlight
        // down again.
        spin_guard held(array->nodeQueueLock);
        array->dagsInFlight++;
        dag->doneFunc = done;
        dag->doneArg = argument;
        dag->nodesDone = 0;
        dag->dagStatus = DAG_ENABLED;
        mark_ready(root);
    }
    if (fireable(root))
        FireNode(root);
    return 1;
}

// A node whose graph ends with it: the engine thread calls the graph's completion for it. Rolling back, the
// root is undone first and then handed to the engine thread again.
static bool terminal(const rf_dag_node* node)
{
    if (forward(node->dag))
        return node->succCount == 0;
    return node->anteCount == 0 && node->nodeStatus != NODE_GOOD;
}

struct rf_node_lists {
    rf_dag_node* skip;   // through finishLink
    rf_dag_node* finish; // through finishLink
    rf_dag_node* now;    // through nextFired
    // Head and tail are both kept so that nodes append in order and the whole list can be joined
    // to the array's queue in one step.
    rf_dag_node* engineHead;
    rf_dag_node* engineTail;
};

static void push_finish(rf_dag_node** list, rf_dag_node* node)
{
    node->finishLink = *list;
    *list = node;
}

static void to_engine(rf_node_lists& lists, rf_dag_node* node)
{
    node->nextFired = nullptr;
    if (lists.engineTail)
        lists.engineTail->nextFired = node;
    else
        lists.engineHead = node;
    lists.engineTail = node;
}

static void to_fire_now(rf_node_lists& lists, rf_dag_node* node)
{
    node->nextFired = lists.now;
    lists.now = node;
}

// Looks only at direct antecedents, and only at links that carry data. A failed antecedent of
// another kind does not keep the node from running.
static bool true_data_missing(const rf_dag_node* node)
{
    for (int i = 0; i < node->anteCount; i++)
        if (node->anteKind[i] == ANTE_TRUE_DATA && node->ante[i]->nodeStatus == NODE_BAD)
            return true;
    return false;
}

// One node's part of finishing, under nodeQueueLock: the counts, and the lists its ready neighbours go to.
static void propagate(rf_dag_node* node, int context, rf_node_lists& lists)
{
    rf_dag_header* dag = node->dag;
    dag->nodesDone++;
    switch (node->nodeStatus) {
    case NODE_GOOD:
    case NODE_UNDONE:
    case NODE_SKIPPED:
        break;
    case NODE_BAD:
        // With commitTotal 1, a failure at commitsFired 0 rolls the graph back, and one at
        // commitsFired 1 rolls it forward. A graph without commit nodes has commitTotal 0 and
        // always goes forward.
        dag->dagStatus = dag->commitsFired <= 0 && dag->commitTotal ? DAG_ROLL_BACKWARD : DAG_ROLL_FORWARD;
        break;
    case NODE_PANIC:
        printf("UNDO of a node failed!!!\n");
        break;
    default:
        printf("node finished execution with an illegal status!!!\n");
        rf_print_panic_message(__LINE__, ENGINE_FILE);
    }
    // Counted in either direction, so the totals are already right if a later failure turns the
    // graph round.
    for (int i = 0; i < node->anteCount; i++)
        node->ante[i]->succDone++;
    if (forward(dag)) {
        for (int i = 0; i < node->succCount; i++) {
            rf_dag_node* s = node->succ[i];
            // Of 3 antecedents only the last to finish sees the counts meet, and since this runs
            // under the lock exactly one of them passes the node on.
            if (++s->anteDone != s->anteCount)
                continue;
            // The order of the tests matters. A terminal node goes to the engine thread even if it
            // is empty or its input failed, because that thread must call the completion. In
            // interrupt context a node with real work is queued too, so its function does not run
            // there.
            if (terminal(s))
                to_engine(lists, s);
            else if (s->doFn == rf_NullNodeFunc)
                push_finish(&lists.finish, s);
            else if (true_data_missing(s))
                push_finish(&lists.skip, s);
            else if (context == RF_INTR_CONTEXT)
                to_engine(lists, s);
            else
                to_fire_now(lists, s);
        }
    } else if (dag->dagStatus == DAG_ROLL_BACKWARD) {
        if (node->anteCount == 0)
            to_engine(lists, node); // the root is undone: the graph has rolled back to its start
        for (int i = 0; i < node->anteCount; i++) {
            rf_dag_node* a = node->ante[i];
            if (a->succDone != a->succFired)
                continue;
            if (context == RF_INTR_CONTEXT)
                to_engine(lists, a);
            else if (a->undoFn == rf_NullNodeFunc)
                push_finish(&lists.finish, a);
            else
                to_fire_now(lists, a);
        }
    } else {
        printf("Engine found illegal DAG status in PropagateResults()\n");
        rf_print_panic_message(__LINE__, ENGINE_FILE);
    }
}

// Finishes the node, and with it every node that needs no work of its own (empty nodes, and nodes whose
// input failed), iteratively: a graph's shape must not decide the depth of the stack.
void rf_FinishNode(rf_dag_node* node, int context)
{
    // Read once at the start: when the lock is dropped the engine thread may complete the graph,
    // so the array must not be reached through the node later.
    rf_array* array = node->dag->array;
    rf_dag_node* work = node;
    node->finishLink = nullptr;
    // Nodes to fire are collected until the work list is empty, so node functions start only after
    // all bookkeeping of this call is done.
    rf_dag_node* fire_now = nullptr;
    while (work) {
        rf_node_lists lists = {};
        rf_dag_node* current = work;
        work = work->finishLink;
        {
            spin_guard held(array->nodeQueueLock);
            propagate(current, context, lists);
            if (lists.engineHead) {
                // The new nodes go in front of whatever the queue already holds. The tail is valid
                // here because a list with a head has one.
                lists.engineTail->nextFired = array->nodeQueue;
                array->nodeQueue = lists.engineHead;
                cv_broadcast(&array->nodeQueueCv);
            }
            // Taken after propagate, which may just have turned the graph round; the neighbours'
            // new state must follow the new direction.
            const bool fwd = forward(current->dag);
            for (rf_dag_node* n = lists.skip; n; n = n->finishLink)
                n->nodeStatus = NODE_SKIPPED;
            for (rf_dag_node* n = lists.finish; n; n = n->finishLink)
                n->nodeStatus = fwd ? NODE_GOOD : NODE_UNDONE;
            // These nodes never pass through mark_ready, so the succFired and commitsFired counts
            // it would have made are made here. An empty commit node thus still counts as a
            // commit.
            for (rf_dag_node* list : {lists.skip, lists.finish})
                for (rf_dag_node* n = list; n && fwd; n = n->finishLink) {
                    for (int i = 0; i < n->anteCount; i++)
                        n->ante[i]->succFired++;
                    if (n->isCommit)
                        n->dag->commitsFired++;
                }
        }
        for (rf_dag_node* list : {lists.skip, lists.finish})
            while (list) {
                // Saved first because push_finish overwrites finishLink when it moves the node to
                // the work list.
                rf_dag_node* next = list->finishLink;
                push_finish(&work, list);
                list = next;
            }
        while (lists.now) {
            rf_dag_node* next = lists.now->nextFired;
            lists.now->nextFired = fire_now;
            fire_now = lists.now;
            lists.now = next;
        }
    }
    if (fire_now)
        FireNodeList(array, fire_now);
}

void DAGExecutionThread(void* argument)
{
    auto* array = static_cast<rf_array*>(argument);
    mutex_spin_enter(&array->nodeQueueLock);
    while (!array->engineShutdown) {
        if (!array->nodeQueue) {
            cv_wait(&array->nodeQueueCv, &array->nodeQueueLock);
            continue;
        }
        // Takes the whole queue at once, so rf_FinishNode can build a new one while this batch
        // runs. Shutdown is tested only between batches, so a batch that was taken is carried
        // through.
        rf_dag_node* taken = std::exchange(array->nodeQueue, nullptr);
        rf_dag_node* ended = nullptr;
        rf_dag_node* fire = nullptr;
        rf_dag_node** fire_tail = &fire;
        while (taken) {
            rf_dag_node* next = taken->nextFired;
            const int status = taken->dag->dagStatus;
            if (status != DAG_ENABLED && status != DAG_ROLL_FORWARD && status != DAG_ROLL_BACKWARD)
                rf_print_panic_message(__LINE__, ENGINE_FILE);
            // Ended graphs are separated from nodes to fire. The former are pushed on the front,
            // the latter appended through fire_tail so that they keep their order.
            if (terminal(taken)) {
                taken->nextFired = ended;
                ended = taken;
            } else {
                taken->nextFired = nullptr;
                *fire_tail = taken;
                fire_tail = &taken->nextFired;
            }
            taken = next;
        }
        mutex_spin_exit(&array->nodeQueueLock);
        while (ended) {
            rf_dag_node* next = std::exchange(ended->nextFired, nullptr);
            rf_dag_header* dag = ended->dag;
            {
                spin_guard held(array->nodeQueueLock);
                // The count and the trace are brought up to date before doneFunc, which is the
                // last use of the graph here and may release it.
                array->dagsInFlight--;
            }
            if (dag->trace)
                dag->trace->user.engineTime += rf_timer_elapsed_us(dag->engineTimer);
            dag->doneFunc(dag->doneArg);
            ended = next;
        }
        if (fire)
            FireNodeList(array, fire);
        mutex_spin_enter(&array->nodeQueueLock);
    }
    array->engineShutdown = 0;
    cv_broadcast(&array->nodeQueueCv);
    mutex_spin_exit(&array->nodeQueueLock);
    kthread_exit(0);
}

int rf_start_io_thread(rf_array* array);
void rf_stop_io_thread(rf_array* array);

static void stop_engine_thread(rf_array* array)
{
    spin_guard held(array->nodeQueueLock);
    if (!array->engineThread)
        return;
    array->engineShutdown = 1;
    cv_broadcast(&array->nodeQueueCv);
    // The thread sets the flag back to 0 when it leaves its loop, so this wait ends only after its
    // last batch. It must not be called from the engine thread itself.
    while (array->engineShutdown)
        cv_wait(&array->nodeQueueCv, &array->nodeQueueLock);
    array->engineThread = nullptr;
}

void rf_ShutdownEngine(rf_array* array)
{
    // The I/O thread stops first because the requests it completes can still hand nodes to the
    // engine thread.
    rf_stop_io_thread(array);
    stop_engine_thread(array);
}

static void shutdown_engine(void* argument) { rf_ShutdownEngine(static_cast<rf_array*>(argument)); }

int rf_ConfigureEngine(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    array->nodeQueue = nullptr;
    array->dagsInFlight = 0;
    if (kthread_create(RF_PRIORITY, KTHREAD_MPSAFE, nullptr, DAGExecutionThread, array, &array->engineThread,
                       "raid%d", array->raidUnit)) {
        printf("raid%d: Unable to create engine thread\n", array->raidUnit);
        array->engineThread = nullptr;
        return ENOMEM;
    }
    if (rf_start_io_thread(array)) {
        printf("raid%d: Unable to create raidio thread\n", array->raidUnit);
        array->ioThread = nullptr;
        // Shutdown is registered only after both threads exist, so a failure here has to stop the
        // engine thread itself. The null ioThread makes a later rf_stop_io_thread return at once.
        stop_engine_thread(array);
        return ENOMEM;
    }
    _rf_ShutdownCreate(list, shutdown_engine, array);
    return 0;
}

// Waiting pairs

static void rf_ShutdownMCPair(void* argument)
{
    rf_pool_destroy(static_cast<rf_array*>(argument), RF_POOL_MCPAIR);
}

int rf_ConfigureMCPair(rf_shutdown_entry** list, rf_array* array, rf_config*)
{
    rf_pool_init(array, RF_POOL_MCPAIR);
    _rf_ShutdownCreate(list, rf_ShutdownMCPair, array);
    return 0;
}

rf_mcpair* rf_AllocMCPair(rf_array* array)
{
    auto* pair = rf_pool_new<rf_mcpair>(array, RF_POOL_MCPAIR);
    // Initialised at IPL_VM, which makes it a spin mutex; that is why the functions below take it
    // with spin_guard.
    mutex_init(&pair->lock, MUTEX_DEFAULT, IPL_VM);
    cv_init(&pair->cv, "mcpair");
    return pair;
}

void rf_FreeMCPair(rf_array* array, rf_mcpair* pair)
{
    cv_destroy(&pair->cv);
    mutex_destroy(&pair->lock);
    rf_pool_give(array, RF_POOL_MCPAIR, pair);
}

// The flag is set under the lock along with the wakeup, so a signal that comes before
// rf_WaitMCPair is remembered and that wait returns without sleeping.
void rf_MCPairWakeupFunc(void* argument)
{
    auto* pair = static_cast<rf_mcpair*>(argument);
    spin_guard held(pair->lock);
    pair->flag = 1;
    cv_broadcast(&pair->cv);
}

void rf_WaitMCPair(rf_mcpair* pair)
{
    spin_guard held(pair->lock);
    while (!pair->flag)
        cv_wait(&pair->cv, &pair->lock);
    // Resetting the flag readies the pair for another round. It is a flag and not a counter: two
    // wakeups before one wait satisfy that wait only, and the next wait sleeps.
    pair->flag = 0;
}
