/*
 * Links a socket's control block into a list that the caller supplies, and fans incoming messages
 * out over that list. raw_attach fills in the block that so->pcb already holds, and raw_detach
 * unlinks it. raw_input walks the list under softnet_lock; a copy or an append that fails costs
 * that one socket its message and the walk goes on. The address calls give ENOTCONN when the block
 * has no such address.
 */
#include "net/raw_cb.h"

#include "kern/socket/socket.h"
#include "lib/string.h"

rawcb* sotorawcb(const socket* so) { return static_cast<rawcb*>(so->pcb); }

int raw_attach(socket* so, int protocol, rawcb_list* cbs, size_t space)
{
    // Space is reserved before the block is touched, so a failure leaves it off the list.
    TRY(soreserve(so, space, space));
    rawcb* rp = sotorawcb(so);
    rp->rcb_socket = so;
    rp->rcb_proto = {.sp_family = uint16_t(so->proto->domain->family), .sp_protocol = uint16_t(protocol)};
    cbs->push_back(rp);
    return 0;
}

void raw_detach(socket* so, rawcb_list* cbs)
{
    rawcb* rp = sotorawcb(so);
    cbs->remove(rp);
    so->pcb = nullptr;
}

void raw_disconnect(socket* so)
{
    rawcb* rp = sotorawcb(so);
    rp->rcb_faddr = nullptr;
    soisdisconnected(so);
}

int raw_send(socket* so, mbuf* m, const sockaddr*, mbuf* control, lwp*, int (*output)(mbuf* m, socket* so))
{
    m_freem(control);
    return output(m, so);
}

void raw_input(mbuf* m, sockproto* proto, const sockaddr* source, rawcb_list* cbs, socket* sender)
{
    KASSERT(mutex_owned(softnet_lock));
    for (rawcb* rp : *cbs) {
        socket* so = rp->rcb_socket;
        if (rp->rcb_proto.sp_family != proto->sp_family)
            continue;
        // A protocol of 0 on either side matches: a block with 0 takes a message of 5, and a
        // message of 0 reaches a block of 5, but 4 and 5 do not meet.
        if (rp->rcb_proto.sp_protocol && proto->sp_protocol &&
            rp->rcb_proto.sp_protocol != proto->sp_protocol)
            continue;
        if (so == sender && !(so->options & SO_USELOOPBACK))
            continue;
        if (so->state & SS_CANTRCVMORE || (rp->rcb_filter && rp->rcb_filter(m, proto, rp) != 0))
            continue;
        mbuf* copy = m_copypacket(m, MB_DONTWAIT);
        if (!copy) {
            soroverflow(so);
            continue;
        }
        if (!sbappendaddr(&so->rcv, source, copy, nullptr)) {
            m_freem(copy);
            soroverflow(so);
            continue;
        }
        sorwakeup(so);
    }
    m_freem(m);
}

static int copy_address(const sockaddr* sa, sockaddr_buffer* name)
{
    if (!sa)
        return ENOTCONN;
    *name = {};
    sockaddr_copy(&name->head, sizeof(*name), sa);
    return 0;
}

int raw_setsockaddr(rawcb* rp, sockaddr_buffer* name) { return copy_address(rp->rcb_laddr, name); }
int raw_setpeeraddr(rawcb* rp, sockaddr_buffer* name) { return copy_address(rp->rcb_faddr, name); }

void raw_ctlinput(int, const sockaddr*, void*) {}
