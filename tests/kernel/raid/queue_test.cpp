// The RAID queue disciplines and the module's life, from inside the kernel. The orders the disciplines give
// are printed for tests/system/raid/test_queue_model.py, which holds them against its own model.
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
        r.sector = (x >> 8) % COMPONENT_SECTORS;
        r.count = 1 + (x >> 4) % 16;
        r.priority = i % 3 == 2 ? RF_IO_LOW_PRIORITY : RF_IO_NORMAL_PRIORITY;
        r.parityStripe = i == 4 || i == 13 ? 77 : uint64_t(i);
        r.reconUnit = 0;
        r.argument = reinterpret_cast<void*>(intptr_t(i));
    }
}

static int id_of(const rf_queue_request* r) { return int(reinterpret_cast<intptr_t>(r->argument)); }

// Ten in, five out, the other ten in, a promotion of stripe 77, and the rest out.
KERNEL_TEST(raid_queue_disciplines_order_requests)
{
    auto* requests = kmem_new_array<rf_queue_request>(REQUESTS);
    for (const rf_diskqueue_sw& sw : diskqueuesw) {
        make_requests(requests);
        rf_discipline_state* state = sw.create(COMPONENT_SECTORS);
        printf("raid queue %s:", sw.name);
        int out = 0;
        for (int i = 0; i < 10; i++)
            sw.enqueue(state, &requests[i]);
        for (; out < 5; out++)
            printf(" %d", id_of(sw.dequeue(state)));
        for (int i = 10; i < REQUESTS; i++)
            sw.enqueue(state, &requests[i]);
        printf(" promoted %d:", sw.promote(state, 77, 0));
        for (; out < REQUESTS; out++) {
            rf_queue_request* r = sw.dequeue(state);
            CHECK(r != nullptr);
            printf(" %d", id_of(r));
        }
        printf("\n");
        CHECK(sw.dequeue(state) == nullptr);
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
