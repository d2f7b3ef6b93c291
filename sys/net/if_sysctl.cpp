// The interfaces under net: net.interfaces.<name>.sndq.{len,maxlen,drops} for each interface, and net.sdl,
// which answers an interface's active link-level address by its index.
#include "abi/sysctl.h"
#include "arch/mips/intr.h"
#include "kern/socket/domain.h"
#include "kern/sync/pserialize.h"
#include "kern/sysctl/sysctl.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_private.h"

// Publishes interface state through sysctl and answers the requests for it. Setup stores the ifnet
// pointer in each leaf, and the small handlers pass it on to one shared routine with a selector: 0
// for length, 1 for limit, 2 for drops. The nodes are recorded in the interface's own log, from
// which teardown removes them, so teardown must come before the ifnet is freed. The address lookup
// is registered once, without a log, and finds its interface anew on each request.
static int send_queue_value(const sysctl_request& rq, int ifq_member)
{
    auto* ifp = static_cast<ifnet*>(rq.node->sysctl_data);
    if_send_queue* q = &ifp->if_snd;
    if (ifq_member == 2) {
        uint64_t drops;
        {
            // Network interrupts are held off for the copy alone; the exchange works on the local
            // afterwards.
            spl_guard quiet(IPL_NET);
            drops = q->ifq_drops;
        }
        return sysctl_exchange(rq, &drops);
    }
    int value = ifq_member == 0 ? q->ifq_len : q->ifq_maxlen;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // By now value holds what the caller wrote; 0 or less is refused and the old limit stays.
    if (value <= 0)
        return EINVAL;
    spl_guard quiet(IPL_NET);
    q->ifq_maxlen = value;
    return 0;
}

static int sysctl_sndq_len(const sysctl_request& rq) { return send_queue_value(rq, 0); }
static int sysctl_sndq_maxlen(const sysctl_request& rq) { return send_queue_value(rq, 1); }
static int sysctl_sndq_drops(const sysctl_request& rq) { return send_queue_value(rq, 2); }

void if_sysctl_setup(ifnet* ifp)
{
    const auto sndq = sysctl_dir(&ifp->if_sysctl_log, {CTL_NET})
                          .node("interfaces", "Per-interface controls")
                          .node(ifp->if_xname, "Interface controls")
                          .node("sndq", "Interface output queue controls");
    sndq.leaf(SYSCTL_TYPE_INT, "len", "Current output queue length", ifp, 0, {.handler = sysctl_sndq_len});
    sndq.leaf(SYSCTL_TYPE_INT, "maxlen", "Maximum allowed output queue length", ifp, 0,
              {.flags = SYSCTL_F_READWRITE, .handler = sysctl_sndq_maxlen});
    sndq.leaf(SYSCTL_TYPE_QUAD, "drops", "Packets dropped due to full output queue", ifp, 0,
              {.handler = sysctl_sndq_drops});
}

void if_sysctl_teardown(ifnet* ifp) { sysctl_teardown(&ifp->if_sysctl_log); }

// net.sdl.<index>: the active link-level address, as a sockaddr_dl.
static int sysctl_sdl(const sysctl_request& rq)
{
    if (rq.is_query())
        return sysctl_query(rq);
    if (rq.namelen != 1)
        return EINVAL;
    sockaddr_buffer address;
    zero(address);
    {
        // The interface is used only inside this read section, so the address is copied out and
        // sent after it ends.
        pserialize_read_guard reading;
        // The sign is tested before the cast, which would turn -1 into 4294967295.
        const ifnet* ifp = rq.name[0] > 0 ? if_byindex(unsigned(rq.name[0])) : nullptr;
        if (ifp == nullptr || ifp->if_sadl == nullptr)
            return ENODEV;
        memcpy(&address, ifp->if_sadl, ifp->if_sadl->sdl_len);
    }
    sysctl_output out(rq);
    TRY(out.put(&address, address.head.sa_len));
    *rq.oldlenp = out.needed();
    return 0;
}

void ifinit_post()
{
    sysctl_dir(nullptr, {CTL_NET}).computed("sdl", "Get active link-layer address", sysctl_sdl);
}
