// An ACL link between the first two units, which the caller has brought up on controllers that share an air:
// stand-in hooks take the place of the protocols above the link layer, so that a frame can be sent from one
// unit and seen whole at the other, and the link then left to expire.
#include "abi/errno.h"
#include "bluetooth/hci.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "kernel_test.h"
#include "lib/string.h"

namespace {

constexpr int FRAME = 295; // with the 5-byte ACL header and the type byte, a 300-byte packet

constinit int frames_seen = 0, frame_length = 0;
constinit bool frame_intact = false;

bool listening(const hci_unit*) { return true; }

void recv_frame(mbuf* m, hci_link*)
{
    frames_seen++;
    frame_length = m->pkthdr.len;
    uint8_t bytes[FRAME];
    frame_intact = m->pkthdr.len == FRAME;
    if (frame_intact) {
        m_copydata(m, 0, FRAME, bytes);
        for (int i = 4; i < FRAME; i++)
            frame_intact &= bytes[i] == uint8_t(i * 7);
    }
    m_freem(m);
}

// Waits, letting go of bt_lock, until the condition holds or about `seconds` have passed.
template <typename Condition>
bool wait_for(Condition holds, int seconds)
{
    for (int i = 0; i < seconds * 10 && !holds(); i++)
        (void)kpause("btwait", false, hz / 10, bt_lock);
    return holds();
}

} // namespace

KERNEL_TEST(bt_link_carries_a_frame_and_expires)
{
    mutex_guard held(bt_lock);
    hci_unit* a = hci_unit_list.first();
    hci_unit* b = a ? hci_unit_list.next(a) : nullptr;
    CHECK(a && b && (a->hu_flags & HCI_UNIT_UP) && (b->hu_flags & HCI_UNIT_UP));
    const hci_upper_hooks saved = hci_upper;
    hci_upper.listening = listening;
    hci_upper.recv_frame = recv_frame;
    frames_seen = 0;

    hci_link* link = hci_acl_open(a, &b->hu_bdaddr);
    CHECK(link != nullptr);
    CHECK(wait_for([&] { return link->hl_state == HCI_LINK_OPEN; }, 5));
    hci_link* other = hci_link_lookup_bdaddr(b, &a->hu_bdaddr, HCI_LINK_ACL);
    CHECK(other != nullptr && other->hl_state == HCI_LINK_OPEN);
    // The incoming link expires unless a channel takes it; this one is the test's.
    callout_stop(&other->hl_expire);

    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 0;
    uint8_t bytes[FRAME];
    for (int i = 0; i < FRAME; i++)
        bytes[i] = uint8_t(i * 7);
    hci_put16(bytes, FRAME - 4);
    hci_put16(bytes + 2, 0x0040);
    m_copyback(m, 0, FRAME, bytes);
    const uint16_t credits = a->hu_acl_credits;
    CHECK_EQ(hci_acl_send(m, link, nullptr), 0);
    (void)wait_for([&] { return frames_seen == 1 && a->hu_acl_credits == credits; }, 5);
    CHECK_EQ(frames_seen, 1);
    CHECK_EQ(a->hu_acl_credits, credits);
    CHECK(frame_intact);

    // Without references the link goes after the expiry time, and both units forget it.
    hci_acl_close(link, 0);
    CHECK(wait_for([&] { return a->hu_links.empty() && b->hu_links.empty(); }, hci_acl_expiry + 5));
    hci_upper = saved;
}
