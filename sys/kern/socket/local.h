// Private to the local domain. All its sockets share softnet_lock, which guards everything here.
#pragma once

#include "abi/time.h"
#include "kern/socket/socket.h"

struct vnode;

// local_pcb::flags
inline constexpr int UNP_OWANTCRED = 0x1; // LOCAL_OCREDS
inline constexpr int UNP_BUSY = 0x8;      // binding or connecting, with the lock released

struct local_pcb {
    list_link<local_pcb> link; // on local_pcbs
    socket* so;
    int flags;
    sockaddr* address; // with a NUL behind it; null when unbound
    vnode* vp;         // referenced, and pointing back at the socket
    ino_t ino;         // made up when first asked for
    timespec created;

    local_pcb* peer;
    list_link<local_pcb> referrer_link;
    list<local_pcb, &local_pcb::referrer_link> referrers; // the datagram sockets connected to this one

    // For the collector of sockets that only messages refer to.
    file* passed_as;
    unsigned outside_references;
    bool suspect, visited;
};

extern list<local_pcb, &local_pcb::link> local_pcbs;

inline local_pcb* pcb_of(const socket* so) { return static_cast<local_pcb*>(so->pcb); }

void uipc_init();

// Turns the descriptors of a program's control message into files. With the lock.
[[nodiscard]] int unp_internalize(mbuf* control);

int unp_externalize(mbuf* rights, lwp* l, bool close_on_exec); // without the lock
void unp_dispose(mbuf* records);                               // with or without
