// SCO: synchronous (voice) links beside an ACL link, and the record an SCO socket owns. Everything here runs
// with bt_lock held.
#pragma once

#include "bluetooth/l2cap.h"

inline constexpr int SCO_LISTEN = 0x1;

struct sco_conn {
    hci_link* link; // the SCO link; null while unconnected
    int flags;
    bdaddr local_bdaddr, remote_bdaddr;
    uint16_t mtu; // the unit's SCO packet length once connected
    int pending;  // packets the controller holds
    const bt_upper_ops* proto;
    void* upper;
    list_link<sco_conn> list;
};

extern list<sco_conn, &sco_conn::list> sco_pcb;
extern int sco_sendspace, sco_recvspace;

// The packet types an SCO link asks for: HV1, HV2 and HV3.
inline constexpr uint16_t SCO_PACKET_TYPES = 0x00e0;

void sco_init();
[[nodiscard]] int sco_attach_pcb(sco_conn** handle, const bt_upper_ops* proto, void* upper);
[[nodiscard]] int sco_bind_pcb(sco_conn* conn, const bt_sockaddr* addr);
void sco_sockaddr_pcb(const sco_conn* conn, bt_sockaddr* out);
void sco_peeraddr_pcb(const sco_conn* conn, bt_sockaddr* out);
[[nodiscard]] int sco_connect_pcb(sco_conn* conn, const bt_sockaddr* dest);
[[nodiscard]] int sco_listen_pcb(sco_conn* conn);
[[nodiscard]] int sco_send_pcb(sco_conn* conn, mbuf* m); // takes the packet
int sco_disconnect_pcb(sco_conn* conn, int linger);
void sco_detach_pcb(sco_conn** handle);
[[nodiscard]] int sco_getopt(const sco_conn* conn, sockopt* option);
[[nodiscard]] int sco_setopt(sco_conn* conn, const sockopt* option);
