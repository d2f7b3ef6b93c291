// Raw sockets: control blocks that take whole messages, and hand each message that comes in to every block
// of its protocol that its filter lets through. The routing sockets are built on them.
//
// Blocks and their lists are guarded by softnet_lock, which is the lock of every raw socket.
#pragma once

#include "kern/socket/domain.h"
#include "lib/list.h"

struct lwp;
struct mbuf;
struct socket;

// Which messages a block takes: those of the family, and of the protocol unless it is 0.
struct sockproto {
    uint16_t sp_family;
    uint16_t sp_protocol;
};

struct rawcb {
    list_link<rawcb> rcb_list;
    socket* rcb_socket;
    const sockaddr* rcb_faddr; // the peer's address, or null
    const sockaddr* rcb_laddr; // its own, or null
    sockproto rcb_proto;
    // 0 to take the message; else it is not delivered to this block.
    int (*rcb_filter)(mbuf* m, sockproto* proto, rawcb* rp);
};

using rawcb_list = list<rawcb, &rawcb::rcb_list>;

rawcb* sotorawcb(const socket* so);

// The socket's pcb must already point at its block, which the caller allocated.
[[nodiscard]] int raw_attach(socket* so, int protocol, rawcb_list* cbs, size_t space);
void raw_detach(socket* so, rawcb_list* cbs);
void raw_disconnect(socket* so);

// Hands the message to `output`, which consumes it; the control data is freed.
[[nodiscard]] int raw_send(socket* so, mbuf* m, const sockaddr* to, mbuf* control, lwp* l,
                           int (*output)(mbuf* m, socket* so));

// Delivers a copy of the message to every block of the list that takes it, from `source`, leaving out
// `sender` unless it asked for its own messages; consumes the message.
void raw_input(mbuf* m, sockproto* proto, const sockaddr* source, rawcb_list* cbs, socket* sender);

[[nodiscard]] int raw_setsockaddr(rawcb* rp, sockaddr_buffer* name);
[[nodiscard]] int raw_setpeeraddr(rawcb* rp, sockaddr_buffer* name);

// Raw protocols take no notice of control messages from below.
void raw_ctlinput(int command, const sockaddr* address, void* parameter);
