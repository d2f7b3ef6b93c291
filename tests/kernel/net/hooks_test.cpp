// Packet hooks and packet queues: order, refusal, taking a packet, events, and the limits of a queue.
#include "arch/mips/intr.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "net/pfil.h"
#include "net/pktqueue.h"

namespace {

// Each packet hook writes its letter at order[ran++]. The test sets ran back to 0 before a run, so
// order[0] is the first hook of that run; letters beyond ran may be left from an earlier one.
char order[8];
int ran;

int hook_a(void*, mbuf**, ifnet*, int)
{
    order[ran++] = 'a';
    return 0;
}

int hook_b(void*, mbuf**, ifnet*, int)
{
    order[ran++] = 'b';
    return 0;
}

// Takes the packet: frees it and clears the pointer.
int hook_taker(void*, mbuf** m, ifnet*, int)
{
    order[ran++] = 't';
    m_freem(*m);
    *m = nullptr;
    return 0;
}

unsigned long last_event;
void* last_data;

void event_hook(void*, unsigned long command, void* data)
{
    last_event = command;
    last_data = data;
}

} // namespace

KERNEL_TEST(packet_hooks_run_in_order_and_can_take_packets)
{
    // Only the address of key matters: it identifies the head, and later it stands in for an
    // interface pointer. Its value is not read here.
    int key;
    pfil_head* head = pfil_head_create(PFIL_TYPE_AF, &key);
    CHECK(head != nullptr);
    CHECK(pfil_head_create(PFIL_TYPE_AF, &key) == nullptr);
    CHECK(pfil_head_get(PFIL_TYPE_AF, &key) == head);
    CHECK(!pfil_hook_get(PFIL_IN, head));

    CHECK_EQ(pfil_add_hook(hook_a, nullptr, PFIL_ALL, head), 0);
    CHECK_EQ(pfil_add_hook(hook_b, nullptr, PFIL_ALL, head), 0);
    // hook_a is already registered in both directions, so asking for one of them again is a
    // duplicate.
    CHECK_EQ(pfil_add_hook(hook_a, nullptr, PFIL_IN, head), EEXIST);
    CHECK_EQ(pfil_add_hook(hook_a, nullptr, 0, head), EINVAL);
    CHECK_EQ(pfil_add_hook(hook_a, nullptr, PFIL_IFNET, head), EINVAL);
    CHECK(pfil_hook_get(PFIL_IN, head) && pfil_hook_get(PFIL_OUT, head));

    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    ran = 0;
    CHECK_EQ(pfil_run_hooks(head, &m, nullptr, PFIL_IN), 0);
    CHECK_EQ(ran, 2);
    CHECK(order[0] == 'a' && order[1] == 'b');
    // Outgoing packets meet the hooks in reverse order of registration, so b comes before a.
    ran = 0;
    CHECK_EQ(pfil_run_hooks(head, &m, nullptr, PFIL_OUT), 0);
    CHECK(order[0] == 'b' && order[1] == 'a');

    // A hook that takes the packet ends the run.
    CHECK_EQ(pfil_remove_hook(hook_b, nullptr, PFIL_ALL, head), 0);
    // PFIL_ALL took hook_b off both lists, so nothing is left to remove for input.
    CHECK_EQ(pfil_remove_hook(hook_b, nullptr, PFIL_IN, head), ENOENT);
    CHECK_EQ(pfil_add_hook(hook_taker, nullptr, PFIL_IN, head), 0);
    CHECK_EQ(pfil_add_hook(hook_b, nullptr, PFIL_IN, head), 0);
    // The input list is now a, t, b. The run stops after t has cleared m, so ran is 2, and the
    // result is still 0.
    ran = 0;
    CHECK_EQ(pfil_run_hooks(head, &m, nullptr, PFIL_IN), 0);
    CHECK(m == nullptr);
    CHECK_EQ(ran, 2);
    CHECK(order[1] == 't');

    // Events reach the hooks of their kind only.
    CHECK_EQ(pfil_add_ihook(event_hook, nullptr, PFIL_IFNET, head), 0);
    CHECK_EQ(pfil_add_ihook(event_hook, nullptr, PFIL_IFNET, head), EEXIST);
    CHECK_EQ(pfil_add_ihook(event_hook, nullptr, PFIL_IFNET | PFIL_IFADDR, head), EINVAL);
    // 99 marks "no event seen". The hook is registered for PFIL_IFNET, so an address event must
    // leave the mark alone.
    last_event = 99;
    pfil_run_addrhooks(head, 5, nullptr);
    CHECK_EQ(last_event, 99);
    pfil_run_ifhooks(head, PFIL_IFNET_DETACH, reinterpret_cast<ifnet*>(&key));
    CHECK_EQ(last_event, PFIL_IFNET_DETACH);
    CHECK(last_data == &key);
    CHECK_EQ(pfil_remove_ihook(event_hook, nullptr, PFIL_IFNET, head), 0);
    CHECK_EQ(pfil_remove_ihook(event_hook, nullptr, PFIL_IFNET, head), ENOENT);
    pfil_head_destroy(head);
    CHECK(pfil_head_get(PFIL_TYPE_AF, &key) == nullptr);
}

namespace {
void never_run(void*) {}
} // namespace

KERNEL_TEST(packet_queues_are_bounded)
{
    pktqueue* pq = pktq_create(3, never_run, nullptr);
    mbuf* packets[5];
    for (mbuf*& m : packets)
        m = m_gethdr(MB_WAIT, MBT_DATA);
    {
        // The handler is a soft interrupt; while it is held off the queue only fills.
        const int saved = splsoftnet();
        // The limit is three, so the fourth packet is refused and counted as a drop. A refused
        // packet still belongs to the caller, which is why packets[3] is freed below.
        for (int i = 0; i < 3; i++)
            CHECK(pktq_enqueue(pq, packets[i], 0));
        CHECK(!pktq_enqueue(pq, packets[3], 0));
        // The handler may run from here on. It takes nothing off the queue, so the counts below
        // still hold.
        splx(saved);
    }
    CHECK_EQ(pktq_get_count(pq, PKTQ_NITEMS), 3);
    CHECK_EQ(pktq_get_count(pq, PKTQ_DROPS), 1);
    CHECK_EQ(pktq_set_maxlen(pq, 0), EINVAL);
    // Shrinking from 3 to 2 discards packets[2] and raises the drops from 1 to 2. The queue has
    // disposed of that packet, so it is missing from the frees below.
    CHECK_EQ(pktq_set_maxlen(pq, 2), 0); // the newest goes
    CHECK_EQ(pktq_get_count(pq, PKTQ_NITEMS), 2);
    CHECK_EQ(pktq_get_count(pq, PKTQ_DROPS), 2);
    CHECK(pktq_dequeue(pq) == packets[0]);
    CHECK(pktq_dequeue(pq) == packets[1]);
    CHECK(pktq_dequeue(pq) == nullptr);
    CHECK_EQ(pktq_rps_hash(&pktq_rps_hash_default, packets[0]), 0);
    m_freem(packets[0]);
    m_freem(packets[1]);
    m_freem(packets[3]);
    m_freem(packets[4]);
    pktq_destroy(pq);
}
