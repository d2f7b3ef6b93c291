// UDP sockets of the IPv6 family. They carry the family's interface requests; binding, connecting and
// sending over IPv6 are not there yet and are refused as unsupported.
#include "abi/errno.h"
#include "kern/socket/domain.h"
#include "kern/socket/socket.h"
#include "netinet/in_pcb.h"
#include "netinet/udp_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/udp6_var.h"

static int udp6_attach(socket* so, int)
{
    sosetlock(so);
    if (!so->snd.hiwat || !so->rcv.hiwat)
        TRY(soreserve(so, udp_sendspace, udp_recvspace));
    return inpcb_create(so, &udbtable);
}

static void udp6_detach(socket* so)
{
    if (auto* inp = static_cast<inpcb*>(so->pcb))
        inpcb_destroy(inp);
}

static int udp6_ioctl(socket* so, ioctl_word command, void* data, ifnet* ifp)
{
    return in6_control(so, command, data, ifp);
}

const usrreqs udp6_usrreqs = {
    .attach = udp6_attach,
    .detach = udp6_detach,
    .ioctl = udp6_ioctl,
};
