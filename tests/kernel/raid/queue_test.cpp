// The RAID queue disciplines, a queue's depth, and the module's life, from inside the kernel. The orders the
// disciplines give are printed for tests/system/raid/test_queue_model.py, which holds them against its own
// model.
#include "arch/mips/intr.h"
#include "dev/parvane/rf_queue.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kernel_test.h"
#include "lib/string.h"

static constexpr int REQUESTS = 20;
static constexpr uint64_t COMPONENT_SECTORS = 10000;

// The fixed set: sectors spread over the component, every third request of low priority, requests 4 and 13
// of the same parity stripe.
static void make_requests(rf_queue_request* requests)
{
    uint32_t x = 12345;
    for (int i = 0; i < REQUESTS; i++) {
        x = x * 1103515245 + 12345;
        rf_queue_request& r = requests[i];
        r.reqSector = (x >> 8) % COMPONENT_SECTORS;
        r.reqCount = 1 + (x >> 4) % 16;
        r.reqPriority = i % 3 == 2 ? PRIO_LOW : PRIO_NORMAL;
        r.reqParityStripe = i == 4 || i == 13 ? 77 : uint64_t(i);
        r.reqReconUnit = 0;
        r.reqDoneArg = reinterpret_cast<void*>(intptr_t(i));
    }
}

static int id_of(const rf_queue_request* r) { return int(reinterpret_cast<intptr_t>(r->reqDoneArg)); }

// Ten in, five out, the other ten in, a promotion of stripe 77, and the rest out.
KERNEL_TEST(raid_queue_disciplines_order_requests)
{
    auto* requests = kmem_new_array<rf_queue_request>(REQUESTS);
    for (const rf_queue_discipline& sw : diskqueuesw) {
        make_requests(requests);
        rf_discipline_state* state = sw.discCreate(COMPONENT_SECTORS);
        printf("raid queue %s:", sw.discName);
        int out = 0;
        for (int i = 0; i < 10; i++)
            sw.discEnqueue(state, &requests[i]);
        for (; out < 5; out++)
            printf(" %d", id_of(sw.discDequeue(state)));
        for (int i = 10; i < REQUESTS; i++)
            sw.discEnqueue(state, &requests[i]);
        printf(" promoted %d:", sw.discPromote(state, 77, 0));
        for (; out < REQUESTS; out++) {
            rf_queue_request* r = sw.discDequeue(state);
            CHECK(r != nullptr);
            printf(" %d", id_of(r));
        }
        printf("\n");
        CHECK(sw.discDequeue(state) == nullptr);
        rf_destroy_discipline_state(state);
    }
    kmem_delete_array(requests, REQUESTS);
    CHECK(rf_find_discipline("foo") == nullptr);
}

KERNEL_TEST(raid_module_refuses_to_stop_while_a_unit_exists)
{
    const modinfo* raid = nullptr;
    for (const modinfo* info : link_set_modules())
        if (strcmp(info->name, "raid") == 0)
            raid = info;
    CHECK(raid != nullptr);
    raid_unit* unit = raidget(7, true);
    CHECK_EQ(raid->command(MODULE_CMD_FINI, nullptr), EBUSY);
    raidput(unit);
    CHECK(raidget(7, false) == nullptr);
}

// A queue of depth 1 starts one transfer at a time; a no-operation transfer ends at once, with no disk, and
// its completion comes through the I/O thread's queue like any other.
KERNEL_TEST(raid_queue_of_depth_one_holds_the_second_request_until_the_first_ends)
{
    auto* array = kmem_new<rf_array>();
    array->columnCount = 1;
    array->sectorsPerComponent = COMPONENT_SECTORS;
    array->queueDiscipline = &diskqueuesw[0];
    array->queueDepth = 1;
    array->queues = kmem_new_array<rf_disk_queue>(1);
    array->components = kmem_new_array<rf_component>(1);
    array->componentInfo = kmem_new_array<rf_component_info>(1);
    mutex_init(&array->ioDoneLock, MUTEX_DEFAULT, IPL_VM);
    cv_init(&array->ioDoneCv, "rftest");
    rf_ConfigureDiskQueue(array, 0);

    struct record {
        int order[2];
        int count;
    } done = {};
    auto finish = [](void* argument, int error) {
        auto* r = static_cast<rf_queue_request*>(argument);
        auto* d = static_cast<record*>(r->reqData);
        d->order[d->count++] = error ? -1 : r->reqReconUnit;
    };
    auto* requests = kmem_new_array<rf_queue_request>(2);
    for (int i = 0; i < 2; i++) {
        rf_queue_request& r = requests[i];
        r.reqArray = array;
        r.reqType = RF_IO_TYPE_NOP;
        r.reqPriority = PRIO_NORMAL;
        r.reqReconUnit = i;
        r.reqData = &done;
        r.reqDone = finish;
        r.reqDoneArg = &r;
    }
    rf_disk_queue& queue = array->queues[0];
    rf_DiskIOEnqueue(array, &requests[0]);
    rf_DiskIOEnqueue(array, &requests[1]);
    CHECK_EQ(queue.inFlight, 1);
    CHECK_EQ(queue.queuedCount, 1);
    CHECK(array->ioDoneQueue.pop_front() == &requests[0]);
    CHECK(array->ioDoneQueue.empty());

    rf_DiskIOComplete(&requests[0]);
    CHECK_EQ(done.count, 1);
    CHECK_EQ(queue.inFlight, 1);
    CHECK_EQ(queue.queuedCount, 0);
    CHECK(array->ioDoneQueue.pop_front() == &requests[1]);
    rf_DiskIOComplete(&requests[1]);
    CHECK_EQ(done.count, 2);
    CHECK_EQ(done.order[0], 0);
    CHECK_EQ(done.order[1], 1);
    CHECK_EQ(queue.inFlight, 0);

    kmem_delete_array(requests, 2);
    mutex_destroy(&queue.queueLock);
    rf_destroy_discipline_state(queue.queueState);
    kmem_delete_array(array->queues, 1);
    kmem_delete_array(array->components, 1);
    kmem_delete_array(array->componentInfo, 1);
    cv_destroy(&array->ioDoneCv);
    mutex_destroy(&array->ioDoneLock);
    kmem_delete(array);
}
