// SCO connection records on a unit with a stand-in controller: an incoming SCO link reaching a listener,
// the packets it sends, and its disconnection.
#include "abi/errno.h"
#include "bluetooth/hci_codes.h"
#include "bluetooth/sco.h"
#include "kern/proc/lwp.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kernel_test.h"
#include "stand_in.h"

namespace {

constexpr bdaddr REMOTE = {{0x16, 0x15, 0x14, 0x13, 0x12, 0x11}};

extern const bt_upper_ops owner_ops;

// What the owner of a record was told.
struct owner {
    sco_conn* accepted;
    bt_sockaddr local, remote;
    int disconnected;
    int error;
};

void* take_newconn(void* upper, const bt_sockaddr* local, const bt_sockaddr* remote)
{
    auto* o = static_cast<owner*>(upper);
    o->local = *local;
    o->remote = *remote;
    if (sco_attach_pcb(&o->accepted, &owner_ops, o))
        return nullptr;
    return o->accepted;
}

void note_disconnected(void* upper, int error)
{
    auto* o = static_cast<owner*>(upper);
    o->disconnected++;
    o->error = error;
}

void ignore(void*) {}
void ignore_count(void*, int) {}
void drop(void*, mbuf* m) { m_freem(m); }

const bt_upper_ops owner_ops = {
    .connecting = ignore,
    .connected = ignore,
    .disconnected = note_disconnected,
    .newconn = take_newconn,
    .complete = ignore_count,
    .linkmode = ignore_count,
    .input = drop,
};

// Readies the unit for SCO links to REMOTE: room for commands, packets of 48 bytes, and the ACL link at 0x2a
// that they ride on. The caller holds bt_lock.
hci_link* ready_for_sco(hci_unit* unit)
{
    unit->hu_sco_mtu = 48;
    unit->hu_cmd_credits = 8;
    return bt_stand_in_link(unit, REMOTE, 0x2a);
}

// A record that listens for the owner, or none if it cannot.
sco_conn* listener_for(owner& o)
{
    sco_conn* listener;
    if (sco_attach_pcb(&listener, &owner_ops, &o) != 0)
        return nullptr;
    if (sco_listen_pcb(listener) != 0)
        sco_detach_pcb(&listener);
    return listener;
}

// What a test of an incoming link starts from: a unit ready for SCO links, its ACL link, and a listener for
// `o`, under bt_lock.
struct listening {
    hci_unit* unit;
    hci_link* acl;
    owner& o;
    sco_conn* listener;
};

// Runs `body` on a fresh unit with bt_lock held, then lets the listener go and detaches the unit.
template <typename Body>
void with_listener(uint8_t last, Body body)
{
    bt_with_stand_in_unit(last, [&](hci_unit* unit) {
        owner o = {};
        listening l = {.unit = unit, .acl = ready_for_sco(unit), .o = o, .listener = listener_for(o)};
        CHECK(l.listener != nullptr);
        body(l);
        sco_detach_pcb(&l.listener);
    });
}

mbuf* packet(int length, uint8_t first = 0)
{
    mbuf* m = m_gethdr(MB_WAIT, MBT_DATA);
    m->len = m->pkthdr.len = 0;
    uint8_t bytes[256] = {first};
    for (int at = 0; at < length; at += int(sizeof bytes))
        m_copyback(m, at, min(length - at, int(sizeof bytes)), bytes);
    return m;
}

} // namespace

KERNEL_TEST(sco_listener_takes_an_incoming_link_that_sends_and_disconnects)
{
    with_listener(7, [](listening& l) {
        hci_unit* unit = l.unit;
        sco_conn* listener = l.listener;
        const bt_sockaddr any = {.sbt_len = sizeof(bt_sockaddr), .sbt_family = AF_BLUETOOTH};
        CHECK_EQ(sco_bind_pcb(listener, &any), EINVAL);

        hci_link* sco = hci_sco_newconn(unit, &REMOTE);
        CHECK(sco != nullptr);
        sco_conn* conn = l.o.accepted;
        CHECK(conn != nullptr && sco->hl_sco == conn && conn->link == sco);
        CHECK_EQ(conn->mtu, 48);
        CHECK(conn->remote_bdaddr == REMOTE && conn->local_bdaddr == unit->hu_bdaddr);
        CHECK(l.o.remote.sbt_bdaddr == REMOTE && l.o.local.sbt_bdaddr == unit->hu_bdaddr);
        CHECK(sco->hl_acl == l.acl);
        CHECK_EQ(sco_connect_pcb(listener, &any), EINVAL);
        sco->hl_handle = 0x31;
        sco->hl_state = HCI_LINK_OPEN;

        // Only packets of exactly the link's size leave, behind the SCO header.
        CHECK_EQ(sco_send_pcb(conn, packet(47)), EMSGSIZE);
        const int sent = bt_sent_sco.count;
        CHECK_EQ(sco_send_pcb(conn, packet(48)), 0);
        CHECK_EQ(bt_sent_sco.count, sent + 1);
        CHECK_EQ(bt_sent_sco.length[sent % bt_sent_packets::KEPT], 52);
        const uint8_t* header = bt_sent_sco.last();
        CHECK(header[0] == HCI_SCO_DATA_PKT && header[1] == 0x31 && header[2] == 0 && header[3] == 48);
        CHECK_EQ(conn->pending, 1);

        // Disconnecting without linger sends Disconnect for the SCO link and forgets it at once.
        CHECK_EQ(sco_disconnect_pcb(conn, 0), 0);
        const uint8_t* command = bt_sent_cmd.last();
        CHECK_EQ(hci_get16(command + 1), HCI_CMD_DISCONNECT);
        CHECK(command[4] == 0x31 && command[5] == 0 && command[6] == HCI_ERR_REMOTE_USER_TERMINATED);
        CHECK(conn->link == nullptr);
        CHECK_EQ(sco_disconnect_pcb(conn, 0), EINVAL);
        CHECK(hci_link_lookup_handle(unit, 0x31) == nullptr);

        sco_detach_pcb(&conn);
        hci_link_free(l.acl, 0);
    });
    mutex_guard held(bt_lock);
    CHECK(sco_pcb.empty());
}

// A socket that reads slowly keeps the newest sound: the oldest records give way. A packet that could never
// fit the whole buffer is dropped and leaves the buffer alone.
KERNEL_TEST(sco_socket_keeps_the_newest_packets)
{
    socket* so;
    CHECK_EQ(socreate(AF_BLUETOOTH, &so, SOCK_SEQPACKET, BTPROTO_SCO, curlwp, nullptr), 0);
    {
        mutex_guard held(bt_lock);
        auto* conn = static_cast<sco_conn*>(so->pcb);
        for (int i = 0; i < 12; i++)
            hci_upper.sco_input(conn, packet(1000, uint8_t(i)));
        CHECK(so->rcv.used.bytes <= so->rcv.hiwat);
        int records = 0, first = -1, last = -1;
        for (mbuf* m = so->rcv.first; m; m = m->nextpkt, records++) {
            CHECK_EQ(m->pkthdr.len, 1000);
            last = m->data_as<uint8_t>()[0];
            if (first < 0)
                first = last;
        }
        CHECK(records >= 1);
        CHECK_EQ(last, 11);
        CHECK_EQ(first, 12 - records);
        hci_upper.sco_input(conn, packet(int(so->rcv.hiwat) + 1, 0xee));
        int after = 0;
        for (mbuf* m = so->rcv.first; m; m = m->nextpkt)
            after++;
        CHECK_EQ(after, records);
        CHECK_EQ(so->rcv.first->data_as<uint8_t>()[0], first);
    }
    CHECK_EQ(soclose(so), 0);
}

// Disconnecting an SCO link that is still being made names no handle, which it does not have yet: the link
// goes at once, and the handle the controller then reports is disconnected.
KERNEL_TEST(sco_link_still_being_made_goes_without_naming_a_handle)
{
    hci_unit* unit = bt_stand_in_unit(8);
    {
        mutex_guard held(bt_lock);
        hci_link* acl = ready_for_sco(unit);

        owner o = {};
        sco_conn* conn;
        CHECK_EQ(sco_attach_pcb(&conn, &owner_ops, &o), 0);
        const bt_sockaddr local = {
            .sbt_len = sizeof(bt_sockaddr), .sbt_family = AF_BLUETOOTH, .sbt_bdaddr = unit->hu_bdaddr};
        const bt_sockaddr remote = {
            .sbt_len = sizeof(bt_sockaddr), .sbt_family = AF_BLUETOOTH, .sbt_bdaddr = REMOTE};
        CHECK_EQ(sco_bind_pcb(conn, &local), 0);
        CHECK_EQ(sco_connect_pcb(conn, &remote), 0);
        CHECK_EQ(hci_get16(bt_sent_cmd.last() + 1), HCI_CMD_ADD_SCO_CON);
        const int commands = bt_sent_cmd.count;
        CHECK_EQ(sco_disconnect_pcb(conn, 0), 0);
        CHECK_EQ(bt_sent_cmd.count, commands);
        CHECK(conn->link == nullptr);
        CHECK(hci_link_lookup_bdaddr(unit, &REMOTE, HCI_LINK_SCO) == nullptr);

        const uint8_t* r = REMOTE.b;
        hci_event(bt_stand_in_event(HCI_EVENT_CON_COMPL,
                                    {0, 0x33, 0, r[0], r[1], r[2], r[3], r[4], r[5], HCI_LINK_SCO, 0}),
                  unit);
        CHECK_EQ(bt_sent_cmd.count, commands + 1);
        const uint8_t* command = bt_sent_cmd.last();
        CHECK_EQ(hci_get16(command + 1), HCI_CMD_DISCONNECT);
        CHECK(command[4] == 0x33 && command[5] == 0);
        CHECK_EQ(o.disconnected, 0);

        sco_detach_pcb(&conn);
        hci_link_free(acl, 0);
    }
    bt_stand_in_detach(unit);
}

// An SCO link rides on the ACL link to the same device and cannot outlive it, whichever of the two the
// controller reports gone first.
KERNEL_TEST(sco_link_goes_with_its_acl_link)
{
    with_listener(9, [](listening& l) {
        hci_unit* unit = l.unit;
        hci_link* sco = hci_sco_newconn(unit, &REMOTE);
        CHECK(sco != nullptr && sco->hl_acl == l.acl);
        sco->hl_handle = 0x31;
        sco->hl_state = HCI_LINK_OPEN;

        hci_event(bt_stand_in_event(HCI_EVENT_DISCON_COMPL, {0, 0x2a, 0, HCI_ERR_REMOTE_USER_TERMINATED}),
                  unit);
        CHECK(hci_link_lookup_handle(unit, 0x2a) == nullptr);
        CHECK(hci_link_lookup_handle(unit, 0x31) == nullptr);
        CHECK_EQ(l.o.disconnected, 1);
        CHECK_EQ(l.o.error, ENOLINK);
        CHECK(l.o.accepted->link == nullptr);
        hci_event(bt_stand_in_event(HCI_EVENT_DISCON_COMPL, {0, 0x31, 0, HCI_ERR_REMOTE_USER_TERMINATED}),
                  unit);
        CHECK(unit->hu_links.empty());
        sco_detach_pcb(&l.o.accepted);
    });
}

// An eSCO link would be reported by an event the stack does not take, and so would never be complete: a
// request for one is refused, even with a listener, and leaves neither a link nor a connection behind.
KERNEL_TEST(sco_listener_is_not_offered_an_esco_link)
{
    with_listener(10, [](listening& l) {
        hci_unit* unit = l.unit;
        constexpr uint8_t ESCO = 2;
        const uint8_t* r = REMOTE.b;
        hci_event(bt_stand_in_event(HCI_EVENT_CON_REQ, {r[0], r[1], r[2], r[3], r[4], r[5], 0, 0, 0, ESCO}),
                  unit);
        const uint8_t* command = bt_sent_cmd.last();
        CHECK_EQ(hci_get16(command + 1), HCI_CMD_REJECT_CON);
        CHECK(l.o.accepted == nullptr);
        CHECK(hci_link_lookup_bdaddr(unit, &REMOTE, HCI_LINK_SCO) == nullptr);
        hci_link_free(l.acl, 0);
    });
}
