// The HCI layer's inner rules on units with a stand-in controller: memo lifetimes, the choice of unit for
// a destination, ACL fragments under the controller's credits, the receive queue's limit, and how far the
// controller's reports are believed.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "bluetooth/hci.h"
#include "bluetooth/hci_codes.h"
#include "kern/alloc/pool.h"
#include "kern/sched/softint.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "kern/time/timecounter.h"
#include "kernel_test.h"
#include "lib/string.h"
#include "pool_shortage.h"
#include "stand_in.h"

namespace {

constexpr bdaddr REMOTE = {{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}};

mbuf* frame_of(int length)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 0;
    uint8_t bytes[128];
    for (int i = 0; i < length; i++)
        bytes[i] = uint8_t(i);
    bytes[0] = uint8_t(length - 4); // the L2CAP length
    bytes[1] = 0;
    m_copyback(m, 0, length, bytes);
    return m;
}

void noop(void*) {}

constexpr uint16_t ACL_MTU = 27;

// Runs `body` with bt_lock held on a fresh unit that has `buffers` ACL buffers of ACL_MTU bytes, all free,
// and an open ACL link to REMOTE at `handle`; then detaches the unit.
template <typename Body>
void with_link(uint8_t last, uint16_t buffers, uint16_t handle, Body body)
{
    bt_with_stand_in_unit(last, [&](hci_unit* unit) {
        bt_stand_in_acl_buffers(unit, ACL_MTU, buffers);
        body(unit, bt_stand_in_link(unit, REMOTE, handle));
    });
}

} // namespace

// A memo's age is the time since boot it has lived: a step of the wall clock either way changes nothing.
KERNEL_TEST(hci_memo_lives_its_expiry_and_no_longer)
{
    hci_unit* unit = bt_stand_in_unit(1);
    {
        mutex_guard held(bt_lock);
        hci_memo* memo = hci_memo_new(unit, &REMOTE);
        CHECK(memo != nullptr);
        const time_t step = 2 * hci_memo_expiry;
        timespec wall;
        nanotime(&wall);
        wall.tv_sec += step;
        tc_setclock(&wall);
        const bool kept_forward = hci_memo_find(unit, &REMOTE) == memo;
        wall.tv_sec -= step;
        tc_setclock(&wall);
        CHECK(kept_forward);

        timeval now;
        microuptime(&now);
        memo->hm_time.tv_sec = now.tv_sec - hci_memo_expiry;
        CHECK(hci_memo_find(unit, &REMOTE) == memo);
        memo->hm_time.tv_sec = now.tv_sec - hci_memo_expiry - 1;
        CHECK(hci_memo_find(unit, &REMOTE) == nullptr);
        CHECK(unit->hu_memos.empty());
    }
    bt_stand_in_detach(unit);
}

// A unit keeps at most hci_memo_max memos: a new address past the bound takes the place of the one least
// lately renewed.
KERNEL_TEST(hci_memos_past_their_bound_drop_the_oldest)
{
    hci_unit* unit = bt_stand_in_unit(1);
    const int saved = hci_memo_max;
    bdaddr remotes[4];
    for (uint8_t i = 0; i < 4; i++) {
        remotes[i] = REMOTE;
        remotes[i].b[0] = uint8_t(0x10 + i);
    }
    size_t held;
    bool kept[4];
    {
        mutex_guard locked(bt_lock);
        hci_memo_max = 3;
        for (int i = 0; i < 3; i++)
            (void)hci_memo_new(unit, &remotes[i]);
        (void)hci_memo_new(unit, &remotes[0]); // renewed: the second is now the oldest
        (void)hci_memo_new(unit, &remotes[3]);
        held = unit->hu_memos.count();
        for (int i = 0; i < 4; i++)
            kept[i] = hci_memo_find(unit, &remotes[i]) != nullptr;
        hci_memo_max = saved;
    }
    bt_stand_in_detach(unit);
    CHECK_EQ(held, 3);
    CHECK(kept[0] && !kept[1] && kept[2] && kept[3]);
}

KERNEL_TEST(hci_route_prefers_a_link_then_a_memo)
{
    bdaddr source;
    {
        mutex_guard held(bt_lock);
        if (hci_unit_list.empty())
            CHECK_EQ(hci_route_lookup(&source, &REMOTE), EHOSTUNREACH);
    }
    hci_unit *first = bt_stand_in_unit(1), *second = bt_stand_in_unit(2);
    {
        mutex_guard held(bt_lock);
        CHECK_EQ(hci_route_lookup(&source, &REMOTE), 0);
        CHECK(source == first->hu_bdaddr);
        CHECK(hci_memo_new(second, &REMOTE) != nullptr);
        CHECK_EQ(hci_route_lookup(&source, &REMOTE), 0);
        CHECK(source == second->hu_bdaddr);
        hci_link* link = hci_link_alloc(first, &REMOTE, HCI_LINK_ACL);
        CHECK_EQ(hci_route_lookup(&source, &REMOTE), 0);
        CHECK(source == first->hu_bdaddr);
        hci_link_free(link, 0);
        // A unit that is not up is no route.
        first->hu_flags &= uint16_t(~HCI_UNIT_UP);
        second->hu_flags &= uint16_t(~HCI_UNIT_UP);
        CHECK_EQ(hci_route_lookup(&source, &REMOTE) == 0 &&
                     (source == first->hu_bdaddr || source == second->hu_bdaddr),
                 false);
    }
    bt_stand_in_detach(first);
    bt_stand_in_detach(second);
}

KERNEL_TEST(hci_acl_fragments_wait_for_credits)
{
    with_link(3, 3, 0x2a, [](hci_unit* unit, hci_link* link) {
        bt_sent_acl = {};
        CHECK_EQ(hci_acl_send(frame_of(100), link, nullptr), 0);
        CHECK_EQ(bt_sent_acl.count, 3);
        for (int i = 0; i < 3; i++) {
            CHECK_EQ(bt_sent_acl.length[i], 5 + 27);
            CHECK_EQ(bt_sent_acl.at(i)[0], HCI_ACL_DATA_PKT);
            CHECK_EQ(hci_get16(&bt_sent_acl.at(i)[1]), 0x2a | (i == 0 ? 0x2000 : 0x1000));
            CHECK_EQ(hci_get16(&bt_sent_acl.at(i)[3]), 27);
        }
        CHECK_EQ(unit->hu_acl_credits, 0);
        // The controller frees its buffers: the last 19 bytes follow.
        hci_acl_complete(link, 3);
        unit->hu_acl_credits = 3;
        hci_acl_start(link);
        CHECK_EQ(bt_sent_acl.count, 4);
        CHECK_EQ(hci_get16(&bt_sent_acl.at(3)[3]), 19);
        hci_acl_complete(link, 1);
        CHECK(link->hl_txq.empty());

        // A controller that takes no bytes gets no frame, rather than an endless cut.
        unit->hu_acl_mtu = 0;
        CHECK_EQ(hci_acl_send(frame_of(10), link, nullptr), EIO);

        // The clock offset of a freed link is remembered, and the next connection asks with it.
        link->hl_clock = 0x1234;
        hci_link_free(link, 0);
        hci_memo* memo = hci_memo_find(unit, &REMOTE);
        CHECK(memo != nullptr && memo->hm_clock_offset == 0x1234);
        unit->hu_cmd_credits = 1;
        bt_sent_cmd = {};
        link = hci_acl_open(unit, &REMOTE);
        CHECK(link != nullptr);
        CHECK_EQ(bt_sent_cmd.count, 1);
        CHECK_EQ(hci_get16(&bt_sent_cmd.at(0)[1]), 0x0405);
        CHECK_EQ(hci_get16(&bt_sent_cmd.at(0)[4 + 10]), 0x1234);
        hci_link_free(link, 0);
    });
}

KERNEL_TEST(hci_event_queue_holds_one_above_its_limit)
{
    hci_unit* unit = bt_stand_in_unit(4);
    {
        mutex_guard held(bt_lock);
        unit->hu_softint = softint_establish(SOFTINT_NET, noop, nullptr); // nothing takes the events
    }
    int taken = 0;
    for (int i = 0; i < hci_eventq_max + 2; i++)
        taken += hci_input_event(unit, frame_of(8)) ? 1 : 0;
    CHECK_EQ(taken, hci_eventq_max + 1);
    bt_stand_in_detach(unit);
}

// A controller is believed only as far as the host can tell: completions give back the buffers that
// packets of the link held and no more, and a disconnection it reports as failed leaves the link up.
KERNEL_TEST(hci_controller_reports_within_what_it_was_given)
{
    with_link(5, 4, 0x2b, [](hci_unit* unit, hci_link* link) {
        CHECK_EQ(hci_acl_send(frame_of(40), link, nullptr), 0);
        CHECK_EQ(unit->hu_acl_credits, 2);
        hci_event(bt_stand_in_event(HCI_EVENT_NUM_COMPL_PKTS, {1, 0x2b, 0, 5, 0}), unit);
        CHECK(link->hl_txq.empty());
        CHECK_EQ(unit->hu_acl_credits, 4);
        hci_event(bt_stand_in_event(HCI_EVENT_NUM_COMPL_PKTS, {1, 0x2b, 0, 1, 0}), unit);
        CHECK_EQ(unit->hu_acl_credits, 4);

        hci_event(bt_stand_in_event(HCI_EVENT_DISCON_COMPL, {HCI_ERR_COMMAND_DISALLOWED, 0x2b, 0, 0}), unit);
        CHECK(hci_link_lookup_handle(unit, 0x2b) == link);
        CHECK_EQ(link->hl_state, HCI_LINK_OPEN);
        CHECK(callout_pending(&link->hl_expire));
        hci_event(bt_stand_in_event(HCI_EVENT_DISCON_COMPL, {0, 0x2b, 0, HCI_ERR_REMOTE_USER_TERMINATED}),
                  unit);
        CHECK(hci_link_lookup_handle(unit, 0x2b) == nullptr);
    });
}

// Handle 0 is a handle like any other: a link still being made, which holds 0 until the controller names
// its handle, is not taken for the one the controller gave handle 0.
KERNEL_TEST(hci_handle_zero_names_the_connected_link)
{
    hci_unit* unit = bt_stand_in_unit(6);
    {
        mutex_guard held(bt_lock);
        constexpr bdaddr OTHER = {{0x77, 0x55, 0x44, 0x33, 0x22, 0x11}};
        hci_link* waiting = hci_link_alloc(unit, &OTHER, HCI_LINK_ACL);
        waiting->hl_state = HCI_LINK_WAIT_CONNECT;
        hci_link* zero = hci_link_alloc(unit, &REMOTE, HCI_LINK_ACL);
        zero->hl_state = HCI_LINK_OPEN;
        CHECK(hci_link_lookup_handle(unit, 0) == zero);
        hci_event(bt_stand_in_event(HCI_EVENT_DISCON_COMPL, {0, 0, 0, HCI_ERR_REMOTE_USER_TERMINATED}), unit);
        CHECK(hci_link_lookup_bdaddr(unit, &REMOTE, HCI_LINK_ACL) == nullptr);
        CHECK(hci_link_lookup_bdaddr(unit, &OTHER, HCI_LINK_ACL) == waiting);
        CHECK(hci_link_lookup_handle(unit, 0) == nullptr);
        hci_link_free(waiting, 0);
    }
    bt_stand_in_detach(unit);
}

// Handing a fragment to the controller needs no memory: a shortage then loses no fragment of the frame.
KERNEL_TEST(hci_fragments_go_whole_through_a_memory_shortage)
{
    with_link(7, 4, 0x2c, [](hci_unit* unit, hci_link* link) {
        unit->hu_acl_credits = 0;
        bt_sent_acl = {};
        CHECK_EQ(hci_acl_send(frame_of(40), link, nullptr), 0);
        CHECK_EQ(bt_sent_acl.count, 0);
        unit->hu_acl_credits = 4;
        {
            const pool_shortage shortage(mb_cache);
            hci_acl_start(link);
        }
        hci_acl_start(link);
        CHECK_EQ(bt_sent_acl.count, 2);
        CHECK_EQ(hci_get16(&bt_sent_acl.at(0)[1]), 0x2c | HCI_ACL_START);
        CHECK_EQ(hci_get16(&bt_sent_acl.at(0)[3]), 27);
        CHECK_EQ(hci_get16(&bt_sent_acl.at(1)[1]), 0x2c | HCI_ACL_CONTINUE);
        CHECK_EQ(hci_get16(&bt_sent_acl.at(1)[3]), 13);
        CHECK_EQ(link->hl_txqlen, 0);
        hci_link_free(link, 0);
    });
}

// A controller that was reset holds no packets: all its buffers are the host's again, not none of them.
KERNEL_TEST(hci_reset_gives_back_every_buffer)
{
    with_link(8, 4, 0x2d, [](hci_unit* unit, hci_link* link) {
        unit->hu_sco_credits = unit->hu_sco_max = 2;
        CHECK_EQ(hci_acl_send(frame_of(80), link, nullptr), 0);
        CHECK_EQ(unit->hu_acl_credits, 1);
        const uint16_t reset = HCI_CMD_RESET;
        hci_event(bt_stand_in_event(HCI_EVENT_COMMAND_COMPL, {1, uint8_t(reset), uint8_t(reset >> 8), 0}),
                  unit);
        CHECK(unit->hu_links.empty());
        CHECK_EQ(unit->hu_acl_credits, 4);
        CHECK_EQ(unit->hu_sco_credits, 2);
        // The buffer sizes read again after the reset change nothing.
        const uint16_t sizes = HCI_CMD_READ_BUFFER_SIZE;
        hci_event(bt_stand_in_event(HCI_EVENT_COMMAND_COMPL,
                                    {1, uint8_t(sizes), uint8_t(sizes >> 8), 0, 27, 0, 48, 4, 0, 2, 0}),
                  unit);
        CHECK_EQ(unit->hu_acl_credits, 4);
        CHECK_EQ(unit->hu_sco_credits, 2);
    });
}

// A security command that cannot be sent leaves the link open: no event would end the wait for it, and the
// link's data would wait with it.
KERNEL_TEST(hci_link_mode_command_that_cannot_go_leaves_the_link_open)
{
    hci_unit* unit = bt_stand_in_unit(9);
    {
        mutex_guard held(bt_lock);
        unit->hu_cmd_credits = 8;
        hci_link* link = bt_stand_in_link(unit, REMOTE, 0x2e);
        link->hl_flags |= HCI_LINK_AUTH_REQ;
        {
            const pool_shortage shortage(mb_cache);
            CHECK_EQ(hci_acl_setmode(link), ENOMEM);
        }
        CHECK_EQ(link->hl_state, HCI_LINK_OPEN);
        CHECK_EQ(hci_acl_setmode(link), EINPROGRESS);
        CHECK_EQ(link->hl_state, HCI_LINK_WAIT_AUTH);
        CHECK_EQ(hci_get16(bt_sent_cmd.last() + 1), HCI_CMD_AUTH_REQ);
        hci_link_free(link, 0);
    }
    bt_stand_in_detach(unit);
}

// An expiry that fired and waits for bt_lock cannot be stopped by whoever holds it: the unit's teardown takes
// the link off at once instead of waiting for it under the lock for ever, and the expiry, running after the
// unit has gone, frees the link alone.
KERNEL_TEST(hci_teardown_does_not_wait_for_a_running_expiry)
{
    hci_unit* unit = bt_stand_in_unit(10);
    hci_link* link;
    {
        mutex_guard held(bt_lock);
        link = bt_stand_in_link(unit, REMOTE, 0x2f);
        link->hl_clock = 0x4321;
        (void)callout_stop(&link->hl_expire);
        link->hl_expire.flags |= CALLOUT_FIRED | CALLOUT_INVOKING; // as the clock leaves it when it calls
        hci_link_free_all(unit, ECONNABORTED);
        CHECK(unit->hu_links.empty());
        hci_memo* memo = hci_memo_find(unit, &REMOTE);
        CHECK(memo != nullptr && memo->hm_clock_offset == 0x4321);
    }
    bt_stand_in_detach(unit);
    link->hl_expire.func(link->hl_expire.arg);
}

// The key size is taken from an answer to a question the host asked after encryption came on: an answer
// nobody asked for, or one that arrives after encryption went off again, makes no link encrypted.
KERNEL_TEST(hci_key_size_counts_only_when_asked_for)
{
    with_link(11, 4, 0x30, [](hci_unit* unit, hci_link* link) {
        unit->hu_cmd_credits = 8;
        unit->hu_commands[20] |= 0x10; // the controller reads key sizes
        const uint16_t read = HCI_CMD_READ_ENCRYPTION_KEY_SIZE;
        auto key_size = [&](uint8_t size) {
            hci_event(bt_stand_in_event(HCI_EVENT_COMMAND_COMPL,
                                        {1, uint8_t(read), uint8_t(read >> 8), 0, 0x30, 0, size}),
                      unit);
        };
        key_size(16);
        CHECK_EQ(link->hl_flags & HCI_LINK_ENCRYPT, 0);

        hci_event(bt_stand_in_event(HCI_EVENT_ENCRYPTION_CHANGE, {0, 0x30, 0, 1}), unit);
        CHECK_EQ(hci_get16(bt_sent_cmd.last() + 1), read);
        hci_event(bt_stand_in_event(HCI_EVENT_ENCRYPTION_CHANGE, {0, 0x30, 0, 0}), unit);
        key_size(16);
        CHECK_EQ(link->hl_flags & HCI_LINK_ENCRYPT, 0);

        hci_event(bt_stand_in_event(HCI_EVENT_ENCRYPTION_CHANGE, {0, 0x30, 0, 1}), unit);
        key_size(16);
        CHECK(link->hl_flags & HCI_LINK_ENCRYPT);
        hci_link_free(link, 0);
    });
}
