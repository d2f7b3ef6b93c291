// CARP at the link layer: which frames of a parent a virtual host takes, and whether it answers ARP and
// neighbour solicitations for its addresses; and how the virtual hosts follow their parent's link state.
//
// The Ethernet hooks run in the input soft interrupt and read the parent's list of virtual hosts without a
// lock: it changes at splnet.
#include "abi/in.h"
#include "abi/in6.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "netinet/carp/ip_carp.h"
#include "netinet/carp/ip_carp_mac.h"
#include "netinet/ip_var.h"

// Decides whether a frame on a parent belongs to one of its virtual hosts and, if so, feeds it
// back into Ethernet input as if it had arrived on that host's interface. Unicast frames and
// address queries are matched only to hosts in state master, while broadcast and multicast frames
// are copied to every host on the parent. ARP answers can also be spread over several masters by
// hashing the sender. When the parent's link changes, the state machines restart and the shared
// suppression count follows.
ifnet* carp_ourether(carp_vhost_list* cif, const ether_header* eh, uint8_t type, bool src)
{
    const uint8_t* address = src ? eh->ether_shost : eh->ether_dhost;
    if (!carp_looks_virtual(type, address))
        return nullptr;
    for (carp_vhost* vh : cif->vhif_vrs) {
        ifnet* ifp = carp_ifnet(vh);
        if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING) &&
            vh->sc_state == CARP_STATE_MASTER && ifp->if_sadl &&
            memcmp(address, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN) == 0)
            return ifp;
    }
    return nullptr;
}

static void deliver(ifnet* ifp, mbuf* m)
{
    m->pkthdr.rcvif = ifp->if_index;
    // The parent runs in promiscuous mode, so a frame for a virtual MAC can arrive with this mark.
    // On the interface that owns the MAC it no longer applies.
    m->flags &= ~MF_PROMISC;
    if (ifp->if_bpf_mtap)
        ifp->if_bpf_mtap(ifp->if_bpf, m, BPF_TAP_IN);
    else
        bpf_mtap(ifp, m, BPF_TAP_IN);
    if_statinc(ifp, if_ipackets);
    ether_input(ifp, m);
}

int carp_input(ifnet* parent, mbuf* m)
{
    carp_vhost_list* cif = cif_of(parent);
    const auto* eh = m->data_as<ether_header>();
    // Each virtual host gets its own copy and the original stays with the caller, hence the result
    // 1. If a copy can't be made, that host misses the frame and the others still get theirs. A
    // result of 0 means the frame has been handed on and is no longer the caller's.
    if (m->flags & (MF_BCAST | MF_MCAST)) {
        for (carp_vhost* vh : cif->vhif_vrs) {
            mbuf* copy = m_copym(m, 0, m->pkthdr.len, MB_DONTWAIT);
            if (copy)
                deliver(carp_ifnet(vh), copy);
        }
        return 1;
    }
    ifnet* ifp = carp_ourether(cif, eh, parent->if_type, false);
    if (ifp == nullptr)
        return 1;
    deliver(ifp, m);
    return 0;
}

// Jenkins' mix of the sender's hardware address with the virtual host's keys.
constexpr uint32_t GOLDEN_RATIO = 0x9e3779b9;
// Unsigned arithmetic wraps by design. Only the address and key material go in, so virtual hosts
// with the same key reach the same value for a sender.
static uint32_t sender_hash(const carp_vhost* sc, const uint8_t* s)
{
    uint32_t a =
        GOLDEN_RATIO + s[0] + (uint32_t(s[1]) << 8) + (uint32_t(s[2]) << 16) + (uint32_t(s[3]) << 24);
    uint32_t b = sc->sc_hashkey[0] + s[4] + (uint32_t(s[5]) << 8);
    const uint8_t* k = sc->sc_key;
    uint32_t c =
        sc->sc_hashkey[1] + k[0] + (uint32_t(k[1]) << 8) + (uint32_t(k[2]) << 16) + (uint32_t(k[3]) << 24);
    a -= b;
    a -= c;
    a ^= c >> 13;
    b -= c;
    b -= a;
    b ^= a << 8;
    c -= a;
    c -= b;
    c ^= b >> 13;
    a -= b;
    a -= c;
    a ^= c >> 12;
    b -= c;
    b -= a;
    b ^= a << 16;
    c -= a;
    c -= b;
    c ^= b >> 5;
    a -= b;
    a -= c;
    a ^= c >> 3;
    b -= c;
    b -= a;
    b ^= a << 10;
    c -= a;
    c -= b;
    c ^= b >> 15;
    return c;
}

bool carp_iamatch(in_ifaddr* ia, const uint8_t* enaddr, uint32_t* count, uint32_t index)
{
    ifnet* ifp = ia->ia_ifa.ifa_ifp;
    if (ifp->if_type != IFT_CARP)
        return true;
    carp_vhost* sc = carp_of(ifp);
    ifnet* parent = carp_parent(sc);
    if (!carp_opts[CARPCTL_ARPBALANCE] || parent == nullptr)
        return sc->sc_state == CARP_STATE_MASTER;
    carp_vhost_list* cif = cif_of(parent);
    if (*count == 0)
        *count = uint32_t(carp_addrcount(cif, ia, CARP_COUNT_RUNNING));
    if (*count == 0)
        return false;
    // Index 0: this virtual host's own place among the running ones that hold the address.
    if (index == 0) {
        for (carp_vhost* vh : cif->vhif_vrs) {
            const ifnet* vifp = carp_ifnet(vh);
            if ((vifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING))
                continue;
            bool holds = false;
            for (ifaddr* ifa : vifp->if_addrlist)
                if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET &&
                    address4(ifa).s_addr == ia_addr_of(ia))
                    holds = true;
            if (holds)
                index++;
            if (vh == sc)
                break;
        }
    }
    // With three running holders of the address and this host second among them, index is 2, so it
    // answers senders whose hash modulo 3 is 1. If no holder was found, index - 1 wraps to the
    // largest value, which no remainder can reach.
    return sender_hash(sc, enaddr) % *count == index - 1 && sc->sc_state == CARP_STATE_MASTER;
}

ifaddr* carp_iamatch6(carp_vhost_list* cif, const in6_addr& target)
{
    for (carp_vhost* vh : cif->vhif_vrs) {
        ifnet* ifp = carp_ifnet(vh);
        pserialize_read_guard reading;
        if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING) ||
            vh->sc_state != CARP_STATE_MASTER)
            continue;
        for (ifaddr* ifa : ifp->if_addrlist)
            if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET6 &&
                IN6_ARE_ADDR_EQUAL(address6(ifa), target))
                return ifa;
    }
    return nullptr;
}

void carp_carpdev_state(void* arg)
{
    auto* parent = static_cast<ifnet*>(arg);
    if (parent->if_type == IFT_CARP || parent->if_carp == nullptr)
        return;
    mutex_guard net(softnet_lock);
    for (carp_vhost* sc : cif_of(parent)->vhif_vrs) {
        // The hook can fire repeatedly while the link stays down, so the old flag decides whether
        // this host is counted. Two hosts on a failing parent raise the count from 0 to 2, and
        // only the step to 1 triggers advertisements; when the link returns, each takes back its
        // own share.
        const bool was_suppressed = sc->sc_suppress;
        ifnet* ifp = carp_ifnet(sc);
        if (parent->if_link_state == LINK_STATE_DOWN || !(parent->if_flags & IFF_UP)) {
            ifp->if_flags &= ~IFF_RUNNING;
            carp_timers_stop(sc);
            carp_set_state(sc, CARP_STATE_INIT);
            sc->sc_suppress = true;
            carp_setrun(sc, 0);
            if (!was_suppressed && ++carp_suppress_preempt == 1)
                carp_send_ad_all();
        } else {
            carp_set_state(sc, CARP_STATE_INIT);
            sc->sc_suppress = false;
            carp_setrun(sc, 0);
            if (was_suppressed)
                carp_suppress_preempt--;
        }
    }
}
