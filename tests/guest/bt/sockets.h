// What the Bluetooth socket tests share: the first two units' addresses, socket addresses and bound L2CAP
// sockets.
#pragma once

#include "abi/bluetooth.h"
#include "abi/socket.h"
#include "check.h"

// HCIIOC_NEXTUNIT continues from the unit named in the request, so the zeroed one yields the first
// unit and the second call must reuse `r` as the first call filled it.
inline void units(bdaddr* first, bdaddr* second)
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI));
    hci_unit_req r = {};
    CHECK_OK(ioctl(s, HCIIOC_NEXTUNIT, &r));
    *first = r.btr_bdaddr;
    CHECK_OK(ioctl(s, HCIIOC_NEXTUNIT, &r));
    *second = r.btr_bdaddr;
    close(s);
}

inline bt_sockaddr address(const bdaddr& a, uint16_t psm)
{
    // Zeroing leaves the channel at 0 for L2CAP and SCO callers; RFCOMM tests set it afterwards.
    bt_sockaddr sa = {};
    sa.sbt_len = sizeof sa;
    sa.sbt_family = AF_BLUETOOTH;
    sa.sbt_bdaddr = a;
    sa.sbt_psm = psm;
    return sa;
}

inline const sockaddr* as_sockaddr(const bt_sockaddr& sa) { return reinterpret_cast<const sockaddr*>(&sa); }

inline int l2cap_socket(const bdaddr& local, uint16_t psm = 0)
{
    const int s = CHECK_OK(socket(AF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP));
    const bt_sockaddr sa = address(local, psm);
    CHECK_OK(bind(s, as_sockaddr(sa), sizeof sa));
    return s;
}
