// The loopback interface: what is sent on it is received on it. Output always queues, to the protocol's
// input queue, so that no path through it recurses on the kernel stack.
#include "abi/sockio.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/mbuf.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/pktqueue.h"

constexpr uint32_t LOMTU = 32768;
constexpr uint32_t LOMTU_MAX = 65536 - 1;
constexpr uint32_t LOMTU_MIN = 576;

static int loop_clone_create(if_clone* cloner, int unit);
static int loop_clone_destroy(ifnet* ifp);

static if_clone loop_cloner = {
    .ifc_name = "lo",
    .ifc_create = loop_clone_create,
    .ifc_destroy = loop_clone_destroy,
};

int looutput(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry*)
{
    if (!(ifp->if_flags & IFF_UP)) {
        m_freem(m);
        return ENETDOWN;
    }
    bpf_mtap_af(ifp, dst->sa_family, m, BPF_TAP_OUT);
    m->pkthdr.rcvif = ifp->if_index;
    // IPv6 leaves the transports' sums of looped packets uncomputed, and input must know not to check them.
    if (dst->sa_family == AF_INET6)
        m->flags |= MF_LOOP;
    const uint64_t length = m->pkthdr.len;
    if_statadd2(ifp, if_opackets, 1, if_obytes, length);
    pktqueue* pq = pktq_of_family(dst->sa_family);
    if (pq == nullptr) {
        m_freem(m);
        return EAFNOSUPPORT;
    }
    if (!pktq_enqueue(pq, m, 0)) {
        m_freem(m);
        if_statinc(ifp, if_iqdrops);
        return ENOBUFS;
    }
    if_statadd2(ifp, if_ipackets, 1, if_ibytes, length);
    return 0;
}

static int loioctl(ifnet* ifp, ioctl_word command, void* data)
{
    auto* ifr = static_cast<ifreq*>(data);
    switch (command) {
    case SIOCINITIFADDR:
        ifp->if_flags |= IFF_UP | IFF_RUNNING;
        static_cast<ifaddr*>(data)->ifa_rtrequest = p2p_rtrequest;
        return 0;
    case SIOCSIFFLAGS:
        // Nothing stands between up and running here.
        TRY(ifioctl_common(ifp, command, data));
        if (ifp->if_flags & IFF_UP)
            ifp->if_flags |= IFF_RUNNING;
        else
            ifp->if_flags &= ~IFF_RUNNING;
        return 0;
    case SIOCSIFMTU: {
        const int32_t mtu = ifr->ifr_ifru.ifru_mtu;
        if (mtu < int32_t(LOMTU_MIN) || mtu > int32_t(LOMTU_MAX))
            return EINVAL;
        const int error = ifioctl_common(ifp, command, data);
        return error == ENETRESET ? 0 : error;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        const int family = ifreq_getaddr(command, ifr)->sa_family;
        return family == AF_INET || family == AF_INET6 ? 0 : EAFNOSUPPORT;
    }
    default:
        return ifioctl_common(ifp, command, data);
    }
}

static int loop_clone_create(if_clone*, int unit)
{
    ifnet* ifp = if_alloc(IFT_LOOP);
    if_initname(ifp, loop_cloner.ifc_name, unit);
    ifp->if_mtu = LOMTU;
    ifp->if_flags = IFF_LOOPBACK | IFF_MULTICAST;
    ifp->if_extflags = IFEF_MPSAFE;
    ifp->if_ioctl = loioctl;
    ifp->if_output = looutput;
    ifp->if_dlt = DLT_NULL;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_attach(ifp);
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_NULL, sizeof(uint32_t));
    if (unit == 0)
        lo0ifp = ifp;
    return 0;
}

// The first loopback stays: the stack sends to itself through it.
static int loop_clone_destroy(ifnet* ifp)
{
    if (ifp == lo0ifp)
        return EPERM;
    if_detach(ifp);
    if_free(ifp);
    return 0;
}

void loopattach(int)
{
    if_clone_attach(&loop_cloner);
    (void)loop_clone_create(&loop_cloner, 0);
}
