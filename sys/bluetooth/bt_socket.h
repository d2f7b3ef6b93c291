// The socket requests that L2CAP, SCO and RFCOMM sockets answer alike, over each protocol's control-block
// routines. `P` names them: `pcb` (the block's type), `detach`, `bind`, `sockname`, `peername`, `connect`,
// `listen`, `disconnect`, `getopt`, `setopt` and the option `level`. A request on a socket whose block is
// gone fails with EINVAL. Everything runs with bt_lock held, as the socket layer calls it.
#pragma once

#include "abi/errno.h"
#include "bluetooth/hci.h"
#include "kern/socket/socket.h"

template <class P>
struct bt_socket_requests {
    using pcb = typename P::pcb;

    static pcb* pcb_of(socket* so) { return static_cast<pcb*>(so->pcb); }

    static void detach(socket* so)
    {
        pcb* block = pcb_of(so);
        P::detach(&block);
        so->pcb = nullptr;
    }

    static int peeraddr(socket* so, sockaddr_buffer* peer)
    {
        pcb* block = pcb_of(so);
        if (!block)
            return EINVAL;
        P::peername(block, reinterpret_cast<bt_sockaddr*>(peer));
        return 0;
    }

    static int sockname(socket* so, sockaddr_buffer* name)
    {
        pcb* block = pcb_of(so);
        if (!block)
            return EINVAL;
        P::sockname(block, reinterpret_cast<bt_sockaddr*>(name));
        return 0;
    }

    static int accept(socket* so, sockaddr_buffer* peer) { return peeraddr(so, peer); }

    static int connect(socket* so, const sockaddr* to, lwp*)
    {
        pcb* block = pcb_of(so);
        if (!block)
            return EINVAL;
        const bt_sockaddr* sbt;
        TRY(bt_sockaddr_check(to, &sbt));
        soisconnecting(so);
        return P::connect(block, sbt);
    }

    static int connect2(socket* so, socket*) { return pcb_of(so) ? EOPNOTSUPP : EINVAL; }

    static int bind(socket* so, const sockaddr* name, lwp*)
    {
        pcb* block = pcb_of(so);
        if (!block)
            return EINVAL;
        const bt_sockaddr* sbt;
        TRY(bt_sockaddr_check(name, &sbt));
        return P::bind(block, sbt);
    }

    static int listen(socket* so, lwp*)
    {
        pcb* block = pcb_of(so);
        return block ? P::listen(block) : EINVAL;
    }

    static int disconnect(socket* so)
    {
        pcb* block = pcb_of(so);
        if (!block)
            return EINVAL;
        soisdisconnecting(so);
        return P::disconnect(block, so->linger);
    }

    static int shutdown(socket* so)
    {
        socantsendmore(so);
        return 0;
    }

    static int abort(socket* so)
    {
        pcb* block = pcb_of(so);
        if (!block)
            return EINVAL;
        (void)P::disconnect(block, 0);
        soisdisconnected(so);
        detach(so);
        return 0;
    }

    static int stat(socket*, struct stat*) { return 0; }

    static int ctloutput(sockopt_op op, socket* so, sockopt* option)
    {
        pcb* block = pcb_of(so);
        if (!block)
            return EINVAL;
        if (option->level != P::level)
            return ENOPROTOOPT;
        if (op == PRCO_GETOPT)
            return P::getopt(block, option);
        if (op == PRCO_SETOPT)
            return P::setopt(block, option);
        return ENOPROTOOPT;
    }
};
