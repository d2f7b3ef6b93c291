// Deferred protocol input: what a full list or an empty item pool drops, and that nothing stays queued.
#include "kern/sched/sched.h"
#include "kern/socket/mbuf.h"
#include "kernel_test.h"
#include "net/wqinput.h"

static unsigned handed_over;

static void count_input(mbuf* m, int, int)
{
    handed_over++;
    m_freem(m);
}

// Each test has a queue of its own, made once: queues are never freed.
static wqinput* queue_named(const char* name) { return wqinput_create(name, count_input); }

// With preemption off the worker cannot run, so what is queued stays until the guard goes.
static unsigned enqueue(wqinput* wqi, unsigned count)
{
    kpreempt_guard held;
    for (unsigned i = 0; i < count; i++)
        wqinput_input(wqi, m_gethdr(MB_WAIT, MBT_DATA), 40, 58);
    return wqinput_queued(wqi);
}

static bool drained(const wqinput* wqi, unsigned expected)
{
    for (int tries = 0; tries < 1000 && (handed_over < expected || wqinput_queued(wqi)); tries++)
        yield();
    return handed_over == expected && wqinput_queued(wqi) == 0;
}

KERNEL_TEST(wqinput_drops_the_packet_past_a_full_list)
{
    wqinput* wqi = queue_named("wqtest_full");
    handed_over = 0;
    CHECK_EQ(enqueue(wqi, WQINPUT_LIST_MAXLEN + 1), WQINPUT_LIST_MAXLEN);
    CHECK_EQ(wqinput_drops(wqi), 1);
    CHECK(drained(wqi, WQINPUT_LIST_MAXLEN));
    // Packets that come while the worker drains are taken by a run of their own.
    CHECK_EQ(enqueue(wqi, 3), 3);
    CHECK(drained(wqi, WQINPUT_LIST_MAXLEN + 3));
    CHECK_EQ(wqinput_drops(wqi), 1);
}

KERNEL_TEST(wqinput_drops_what_finds_no_item)
{
    wqinput* wqi = queue_named("wqtest_items");
    handed_over = 0;
    wqinput_limit_items(wqi, 4);
    CHECK_EQ(enqueue(wqi, 6), 4);
    CHECK_EQ(wqinput_drops(wqi), 2);
    CHECK(drained(wqi, 4));
}
