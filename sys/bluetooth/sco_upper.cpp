// SCO connection records: what an SCO socket drives its link with, and the HCI layer's calls back into them.
#include "abi/errno.h"
#include "bluetooth/hci_codes.h"
#include "bluetooth/sco.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"

// Keeps a list of SCO connection records and drives the link under each. Requests come down
// through the pcb functions, which turn them into HCI commands or framed packets. Events come up
// through the hooks that sco_init puts in hci_upper, and are passed on through a record's proto
// table. A record and its link point at each other, through conn->link and hl_sco, and both
// pointers are cleared when the record gives the link up.
constinit list<sco_conn, &sco_conn::list> sco_pcb;
constinit int sco_sendspace = 4096, sco_recvspace = 4096;

namespace {

void sco_input_hook(void* sco, mbuf* m)
{
    auto* conn = static_cast<sco_conn*>(sco);
    conn->proto->input(conn->upper, m);
}

void sco_complete_hook(void* sco, int count)
{
    auto* conn = static_cast<sco_conn*>(sco);
    // The count stops at zero: with 2 pending, a completion of 3 leaves 0. The upper layer is
    // still told 3.
    conn->pending = count > conn->pending ? 0 : conn->pending - count;
    conn->proto->complete(conn->upper, count);
}

void sco_disconnected_hook(void* sco, int error)
{
    auto* conn = static_cast<sco_conn*>(sco);
    // Cleared before the call up, so that a detach made in answer finds no link to disconnect.
    conn->link = nullptr;
    conn->proto->disconnected(conn->upper, error);
}

void sco_connected_hook(void* sco)
{
    auto* conn = static_cast<sco_conn*>(sco);
    conn->proto->connected(conn->upper);
}

// An incoming SCO connection goes to the first listener that takes it.
void* sco_newconn_hook(hci_unit* unit, const bdaddr* remote, hci_link* link)
{
    bt_sockaddr local = {
        .sbt_len = sizeof(bt_sockaddr), .sbt_family = AF_BLUETOOTH, .sbt_bdaddr = unit->hu_bdaddr};
    bt_sockaddr peer = {.sbt_len = sizeof(bt_sockaddr), .sbt_family = AF_BLUETOOTH, .sbt_bdaddr = *remote};
    // Attaching pushes at the front, so of several willing listeners the latest one attached is
    // asked first.
    for (sco_conn* listener : sco_pcb) {
        if (!(listener->flags & SCO_LISTEN))
            continue;
        if (!listener->local_bdaddr.is_any() && listener->local_bdaddr != unit->hu_bdaddr)
            continue;
        auto* conn = static_cast<sco_conn*>(listener->proto->newconn(listener->upper, &local, &peer));
        // A listener that gives no record has refused, and the search goes on. If none accepts,
        // the hook returns null.
        if (!conn)
            continue;
        conn->local_bdaddr = unit->hu_bdaddr;
        conn->remote_bdaddr = *remote;
        conn->link = link;
        conn->mtu = unit->hu_sco_mtu;
        return conn;
    }
    return nullptr;
}

bt_sockaddr socket_address(const bdaddr& address)
{
    return {.sbt_len = sizeof(bt_sockaddr), .sbt_family = AF_BLUETOOTH, .sbt_bdaddr = address};
}

} // namespace

void sco_init()
{
    hci_upper.sco_input = sco_input_hook;
    hci_upper.sco_complete = sco_complete_hook;
    hci_upper.sco_disconnected = sco_disconnected_hook;
    hci_upper.sco_connected = sco_connected_hook;
    hci_upper.sco_newconn = sco_newconn_hook;
}

int sco_attach_pcb(sco_conn** handle, const bt_upper_ops* proto, void* upper)
{
    // The allocation fails rather than waits, since bt_lock is held. Zeroed memory is the
    // unconnected state: no link, no flags, nothing pending.
    auto* conn = static_cast<sco_conn*>(kmem_zalloc(sizeof(sco_conn), KM_NOSLEEP));
    if (!conn)
        return ENOMEM;
    conn->proto = proto;
    conn->upper = upper;
    sco_pcb.push_front(conn);
    *handle = conn;
    return 0;
}

int sco_bind_pcb(sco_conn* conn, const bt_sockaddr* addr)
{
    if (conn->link || (conn->flags & SCO_LISTEN))
        return EINVAL;
    conn->local_bdaddr = addr->sbt_bdaddr;
    return 0;
}

void sco_sockaddr_pcb(const sco_conn* conn, bt_sockaddr* out) { *out = socket_address(conn->local_bdaddr); }
void sco_peeraddr_pcb(const sco_conn* conn, bt_sockaddr* out) { *out = socket_address(conn->remote_bdaddr); }

int sco_connect_pcb(sco_conn* conn, const bt_sockaddr* dest)
{
    if (conn->flags & SCO_LISTEN)
        return EINVAL;
    conn->remote_bdaddr = dest->sbt_bdaddr;
    if (conn->remote_bdaddr.is_any())
        return EDESTADDRREQ;
    // An unbound record takes the address the route lookup finds for this peer, and keeps it even
    // if a later step fails.
    if (conn->local_bdaddr.is_any())
        TRY(hci_route_lookup(&conn->local_bdaddr, &conn->remote_bdaddr));
    hci_unit* unit = hci_unit_lookup(&conn->local_bdaddr);
    if (!unit)
        return ENETDOWN;
    hci_link* acl = hci_link_lookup_bdaddr(unit, &conn->remote_bdaddr, HCI_LINK_ACL);
    // The command below names the ACL link by its handle, so that link must already be open.
    if (!acl || acl->hl_state != HCI_LINK_OPEN)
        return EHOSTUNREACH;
    hci_link* sco = hci_link_alloc(unit, &conn->remote_bdaddr, HCI_LINK_SCO);
    if (!sco)
        return ENOMEM;
    sco->hl_acl = hci_acl_open(unit, &conn->remote_bdaddr);

    uint8_t params[4];
    hci_put16(params, acl->hl_handle);
    hci_put16(params + 2, SCO_PACKET_TYPES);
    // The record is tied to the new link only after the command has been accepted, so on failure
    // freeing the link is all there is to undo.
    if (const int error = hci_send_cmd(unit, HCI_CMD_ADD_SCO_CON, params, sizeof params)) {
        hci_link_free(sco, error);
        return error;
    }
    sco->hl_sco = conn;
    // Success means only that the request went out. Until the link is open, sco_disconnect_pcb
    // drops it without a command.
    sco->hl_state = HCI_LINK_WAIT_CONNECT;
    conn->link = sco;
    conn->mtu = unit->hu_sco_mtu;
    return 0;
}

int sco_listen_pcb(sco_conn* conn)
{
    // A record either listens or has a link: connecting refuses a listener for the same reason.
    if (conn->link)
        return EINVAL;
    conn->flags |= SCO_LISTEN;
    return 0;
}

int sco_send_pcb(sco_conn* conn, mbuf* m)
{
    // The length must match exactly: with an mtu of 48, both 47 and 49 bytes give EMSGSIZE. The
    // packet belongs to this function, so it is freed on failure too.
    if (!conn->link || m->pkthdr.len != conn->mtu) {
        const int error = conn->link ? EMSGSIZE : EINVAL;
        m_freem(m);
        return error;
    }
    // Taken before the header goes on, because the header's length byte counts the data alone.
    const int length = m->pkthdr.len;
    m = m_prepend(m, HCI_SCO_HEADER_SIZE, MB_DONTWAIT);
    if (!m)
        return ENOMEM;
    m->pkthdr.len += HCI_SCO_HEADER_SIZE;
    uint8_t* header = m->data_as<uint8_t>();
    header[0] = HCI_SCO_DATA_PKT;
    hci_put16(header + 1, conn->link->hl_handle);
    header[3] = uint8_t(length);
    conn->pending++;
    m->pkthdr.context = conn->link;
    hci_output_sco(conn->link->hl_unit, m);
    return 0;
}

int sco_disconnect_pcb(sco_conn* conn, int linger)
{
    hci_link* link = conn->link;
    if (!link)
        return EINVAL;
    // A link still being made has no handle to name: it goes at once, and when the controller reports the
    // connection, the event handler disconnects the handle it does not know.
    int error = 0;
    if (link->hl_state == HCI_LINK_OPEN) {
        uint8_t params[3];
        hci_put16(params, link->hl_handle);
        params[2] = HCI_ERR_REMOTE_USER_TERMINATED;
        error = hci_send_cmd(link->hl_unit, HCI_CMD_DISCONNECT, params, sizeof params);
        // With linger, the record keeps its link until sco_disconnected_hook reports the end.
        // Without it, or if the command failed, the link is let go at once.
        if (error == 0 && linger != 0)
            return 0;
    }
    link->hl_sco = nullptr;
    conn->link = nullptr;
    hci_link_free(link, error);
    return error;
}

void sco_detach_pcb(sco_conn** handle)
{
    // The caller's handle is cleared first, so a second detach through it does nothing.
    sco_conn* conn = std::exchange(*handle, nullptr);
    if (!conn)
        return;
    // No linger here: the link must stop pointing at the record before the record is freed,
    // whether or not the command went out.
    if (conn->link)
        (void)sco_disconnect_pcb(conn, 0);
    sco_pcb.remove(conn);
    kmem_free(conn, sizeof *conn);
}

int sco_getopt(const sco_conn* conn, sockopt* option)
{
    switch (option->name) {
    case SCO_OPT_MTU:
        return sockopt_set(option, &conn->mtu, sizeof conn->mtu);
    case SCO_OPT_HANDLE: {
        if (!conn->link)
            return ENOTCONN;
        const uint16_t handle = conn->link->hl_handle;
        return sockopt_set(option, &handle, sizeof handle);
    }
    default:
        return ENOPROTOOPT;
    }
}

int sco_setopt(sco_conn*, const sockopt*) { return ENOPROTOOPT; }
