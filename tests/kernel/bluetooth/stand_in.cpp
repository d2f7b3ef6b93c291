/*
 * Implements an HCI controller with no hardware behind it: the commands, ACL and SCO packets that
 * a unit outputs are copied into three rings and freed, so that a test can look at them
 * afterwards. The helpers attach a unit to it, give that unit buffers and open links, build event
 * packets and detach the unit again. The rings are shared by all units and are not emptied on
 * attach, so their counts run on from one unit to the next.
 */
#include "stand_in.h"

#include "arch/mips/intr.h"
#include "kern/socket/mbuf.h"

constinit bt_sent_packets bt_sent_acl = {}, bt_sent_cmd = {}, bt_sent_sco = {};

static void keep(bt_sent_packets& into, mbuf* m)
{
    // The ninth packet finds count at 8 and replaces the one in slot 0, while count goes on to
    // tell how many were sent.
    const int slot = into.count++ % bt_sent_packets::KEPT;
    // This is the whole packet's length, even where only its first 80 bytes are kept below.
    into.length[slot] = m->pkthdr.len;
    m_copydata(m, 0, min(m->pkthdr.len, int(sizeof into.bytes[slot])), into.bytes[slot]);
    // The output calls own the packet they are given, so it is freed once copied.
    m_freem(m);
}

static int stand_in_enable(device*) { return 0; }
static void stand_in_disable(device*) {}
static void stand_in_cmd(device*, mbuf* m) { keep(bt_sent_cmd, m); }
static void stand_in_acl(device*, mbuf* m) { keep(bt_sent_acl, m); }
static void stand_in_sco(device*, mbuf* m) { keep(bt_sent_sco, m); }
static void stand_in_stats(device*, bt_stats* stats, bool) { *stats = {}; }

constexpr hci_controller_ops bt_stand_in = {
    .enable = stand_in_enable,
    .disable = stand_in_disable,
    .output_cmd = stand_in_cmd,
    .output_acl = stand_in_acl,
    .output_sco = stand_in_sco,
    .get_stats = stand_in_stats,
    .ipl = IPL_SOFTNET,
};

hci_unit* bt_stand_in_unit(uint8_t last)
{
    hci_unit* unit = hci_attach_pcb(&bt_stand_in, nullptr, 0);
    mutex_guard held(bt_lock);
    unit->hu_bdaddr = {{last, 0, 0, 0xcd, 0xce, 0x02}};
    unit->hu_flags |= HCI_UNIT_UP;
    return unit;
}

void bt_stand_in_detach(hci_unit* unit)
{
    {
        // The lock covers only the change of flags and is dropped before the unit is detached.
        mutex_guard held(bt_lock);
        unit->hu_flags &= uint16_t(~HCI_UNIT_UP);
    }
    hci_detach_pcb(unit);
}

void bt_stand_in_acl_buffers(hci_unit* unit, uint16_t mtu, uint16_t count)
{
    unit->hu_acl_mtu = mtu;
    unit->hu_acl_credits = unit->hu_acl_max = count;
}

hci_link* bt_stand_in_link(hci_unit* unit, const bdaddr& remote, uint16_t handle)
{
    hci_link* link = hci_link_alloc(unit, &remote, HCI_LINK_ACL);
    link->hl_state = HCI_LINK_OPEN;
    link->hl_handle = handle;
    return link;
}

mbuf* bt_stand_in_event(uint8_t code, std::initializer_list<uint8_t> params)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 0;
    const uint8_t header[3] = {HCI_EVENT_PKT, code, uint8_t(params.size())};
    m_copyback(m, 0, sizeof header, header);
    m_copyback(m, sizeof header, int(params.size()), params.begin());
    return m;
}
