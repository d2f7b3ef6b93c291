// Bridges: a cloned interface that joins Ethernet interfaces, its members, into one learning switch. Frames
// received on a member are learned, filtered and forwarded or flooded; frames the host sends out of a member
// come here to leave by the right member. The bridge interface itself never transmits.
#include "abi/if_bridge.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/sched/priority.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_bridgevar.h"
#include "net/if_ether.h"
#include "net/pfil.h"
#include "netinet/ip_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"

psref_class* bridge_psref_class;
static int bridge_rtable_prune_period = 300; // seconds between ageing runs

static int bridge_clone_create(if_clone* cloner, int unit);
static int bridge_clone_destroy(ifnet* ifp);

static if_clone bridge_cloner = {
    .ifc_name = "bridge",
    .ifc_create = bridge_clone_create,
    .ifc_destroy = bridge_clone_destroy,
};

bool bridge_member_before_learning(const bridge_member* bif)
{
    return (bif->bif_flags & IFBIF_STP) &&
           (bif->bif_state == BSTP_IFSTATE_DISABLED || bif->bif_state == BSTP_IFSTATE_LISTENING ||
            bif->bif_state == BSTP_IFSTATE_BLOCKING);
}

bool bridge_member_does_not_send(const bridge_member* bif)
{
    return (bif->bif_flags & IFBIF_STP) &&
           (bif->bif_state == BSTP_IFSTATE_DISABLED || bif->bif_state == BSTP_IFSTATE_BLOCKING);
}

static bool is_group(const uint8_t* address) { return address[0] & 1; }

static bool is_member_type(uint8_t type) { return type == IFT_ETHER || type == IFT_L2TP; }

static void mark_group(mbuf* m)
{
    const auto* eh = m->data_as<ether_header>();
    if (!is_group(eh->ether_dhost))
        return;
    m->flags |= memcmp(eh->ether_dhost, etherbroadcastaddr, ETHER_ADDR_LEN) == 0 ? MF_BCAST : MF_MCAST;
}

// Hands a frame up a member's own stack: from the receive side with softnet_lock, from output without.
static void deliver_locally(ifnet* ifp, mbuf* m, bool take_softnet)
{
    if (take_softnet) {
        mutex_guard net(softnet_lock);
        spl_guard soft(IPL_SOFTNET);
        ether_input(ifp, m);
    } else {
        spl_guard soft(IPL_SOFTNET);
        ether_input(ifp, m);
    }
}

// Link state and offloads, from the members.
static void bridge_calc_link_state(void* arg)
{
    auto* sc = static_cast<bridge_softc*>(arg);
    int state = LINK_STATE_DOWN;
    {
        mutex_guard held(&sc->sc_iflist_lock);
        for (bridge_member* bif : sc->sc_iflist) {
            if (bif->bif_ifp->if_link_state == LINK_STATE_UP) {
                state = LINK_STATE_UP;
                break;
            }
            if (bif->bif_ifp->if_link_state == LINK_STATE_UNKNOWN)
                state = LINK_STATE_UNKNOWN;
        }
    }
    if_link_state_change(&sc->sc_if, state);
}

static void bridge_calc_csum_flags(bridge_softc* sc)
{
    mutex_guard held(&sc->sc_iflist_lock);
    uint32_t tx = ~0u;
    uint64_t capenable = ~uint64_t(0);
    bool any = false;
    for (bridge_member* bif : sc->sc_iflist) {
        tx &= bif->bif_ifp->if_csum_flags_tx;
        capenable &= bif->bif_ifp->if_capenable;
        any = true;
    }
    sc->sc_csum_flags_tx = tx;
    sc->sc_capenable = any ? capenable : 0;
}

// Finds a member by name and pins it.
static bridge_member* bridge_lookup_member(bridge_softc* sc, const char* name, psref* ref)
{
    pserialize_read_guard reading;
    for (bridge_member* bif : sc->sc_iflist)
        if (strncmp(bif->bif_ifp->if_xname, name, IFNAMSIZ) == 0) {
            psref_acquire(ref, &bif->bif_psref, bridge_psref_class);
            return bif;
        }
    return nullptr;
}

// A member pinned beyond a read section, released at the end of the scope.
struct member_ref : noncopyable {
    bridge_member* bif = nullptr;
    psref ref;

    void pin(bridge_member* member) // in a read section
    {
        bif = member;
        psref_acquire(&ref, &bif->bif_psref, bridge_psref_class);
    }
    ~member_ref()
    {
        if (bif)
            psref_release(&ref, &bif->bif_psref, bridge_psref_class);
    }
};

struct interface_ref : noncopyable {
    ifnet* ifp = nullptr;
    psref ref;

    ~interface_ref()
    {
        if (ifp)
            if_put(ifp, &ref);
    }
};

// Whether a frame's destination (or source) is one of a member's own addresses.
static bool bridge_ourether(const bridge_member* bif, const ether_header* eh, bool source)
{
    const ifnet* ifp = bif->bif_ifp;
    return ifp->if_sadl &&
           memcmp(source ? eh->ether_shost : eh->ether_dhost, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN) == 0;
}

// Transmission.
void bridge_enqueue(bridge_softc* sc, ifnet* dst_ifp, mbuf* m, bool runfilt)
{
    if (runfilt) {
        const int error = pfil_run_hooks(sc->sc_if.if_pfil, &m, dst_ifp, PFIL_OUT);
        if (error) {
            m_freem(m);
            return;
        }
        if (m == nullptr)
            return;
    }
    if ((m->flags & MF_VLANTAG) && !(ether_of(dst_ifp)->ec_capenable & ETHERCAP_VLAN_HWTAGGING)) {
        m->flags &= ~MF_VLANTAG;
        if (ether_inject_vlantag(&m, ETHERTYPE_VLAN, m->pkthdr.vlan_tag) != 0) {
            if_statinc(&sc->sc_if, if_oerrors);
            return;
        }
    }
    const int length = m->pkthdr.len;
    const bool multicast = m->flags & MF_MCAST;
    if (if_transmit_lock(dst_ifp, m) != 0) {
        if_statinc(&sc->sc_if, if_oerrors);
        return;
    }
    if_statadd2(&sc->sc_if, if_opackets, 1, if_obytes, uint64_t(length));
    if (multicast)
        if_statinc(&sc->sc_if, if_omcasts);
}

static void enqueue_from_input(bridge_softc* sc, ifnet* dst_ifp, mbuf* m)
{
    mutex_guard net(softnet_lock);
    spl_guard soft(IPL_SOFTNET);
    bridge_enqueue(sc, dst_ifp, m, true);
}

// Sends a received frame out of every member that may carry it; a group frame also goes up each member's
// own stack.
static void bridge_broadcast(bridge_softc* sc, ifnet* src_ifp, mbuf* m)
{
    const bool group = m->flags & (MF_BCAST | MF_MCAST);
    int bound = pserialize_read_enter();
    for (bridge_member* bif : sc->sc_iflist) {
        psref ref;
        psref_acquire(&ref, &bif->bif_psref, bridge_psref_class);
        pserialize_read_exit(bound);

        ifnet* dst_ifp = bif->bif_ifp;
        const bool usable = !bridge_member_does_not_send(bif) &&
                            ((bif->bif_flags & IFBIF_DISCOVER) || group) && (dst_ifp->if_flags & IFF_RUNNING);
        if (usable && dst_ifp != src_ifp) {
            if (mbuf* copy = m_copypacket(m, MB_DONTWAIT)) {
                copy->pkthdr.csum_flags = 0;
                enqueue_from_input(sc, dst_ifp, copy);
            } else {
                if_statinc(&sc->sc_if, if_oerrors);
            }
        }
        if (usable && group) {
            if (mbuf* copy = m_copypacket(m, MB_DONTWAIT)) {
                copy->pkthdr.csum_flags = 0;
                copy->pkthdr.rcvif = dst_ifp->if_index;
                copy->flags &= ~MF_PROMISC;
                deliver_locally(dst_ifp, copy, true);
            } else {
                if_statinc(&sc->sc_if, if_oerrors);
            }
        }

        bound = pserialize_read_enter();
        psref_release(&ref, &bif->bif_psref, bridge_psref_class);
    }
    pserialize_read_exit(bound);
    m_freem(m);
}

// Forwards a frame received on a member that no member's own address claimed.
static void bridge_forward(bridge_softc* sc, mbuf* m0)
{
    mbuf_chain m(m0);
    if (!(sc->sc_if.if_flags & IFF_RUNNING))
        return;
    interface_ref src;
    src.ifp = if_get_byindex(m->pkthdr.rcvif, &src.ref);
    if (src.ifp == nullptr)
        return;
    ifnet* src_ifp = src.ifp;

    if_statadd2(&sc->sc_if, if_ipackets, 1, if_ibytes, uint64_t(m->pkthdr.len));

    member_ref src_member;
    {
        pserialize_read_guard reading;
        if (src_ifp->if_bridge == sc && src_ifp->if_bridgeif)
            src_member.pin(static_cast<bridge_member*>(src_ifp->if_bridgeif));
    }
    bridge_member* bif = src_member.bif;
    if (bif == nullptr || bridge_member_before_learning(bif))
        return;

    const auto* eh = m->data_as<ether_header>();
    static constexpr uint8_t zero_address[ETHER_ADDR_LEN] = {};
    if ((bif->bif_flags & IFBIF_LEARNING) && !is_group(eh->ether_shost) &&
        memcmp(eh->ether_shost, zero_address, ETHER_ADDR_LEN) != 0)
        (void)bridge_rtupdate(sc, eh->ether_shost, src_ifp, false, IFBAF_DYNAMIC);
    if ((bif->bif_flags & IFBIF_STP) && bif->bif_state == BSTP_IFSTATE_LEARNING)
        return;

    // A known destination is pinned now, while the cache entry that names it cannot go.
    bool known = false;
    member_ref dst;
    if (!(m->flags & (MF_BCAST | MF_MCAST))) {
        pserialize_read_guard reading;
        ifnet* dst_ifp = bridge_rtlookup(sc, eh->ether_dhost);
        if (dst_ifp == src_ifp)
            return;
        known = dst_ifp != nullptr;
        if (known && dst_ifp->if_bridge == sc && dst_ifp->if_bridgeif)
            dst.pin(static_cast<bridge_member*>(dst_ifp->if_bridgeif));
    } else {
        if_statinc(&sc->sc_if, if_imcasts);
    }

    {
        mbuf* packet = m.release();
        const int error = pfil_run_hooks(sc->sc_if.if_pfil, &packet, src_ifp, PFIL_IN);
        *m.out() = packet;
        if (error || packet == nullptr)
            return;
    }

    if (!known) {
        bridge_broadcast(sc, src_ifp, m.release());
        return;
    }
    if (dst.bif == nullptr || !(dst.bif->bif_ifp->if_flags & IFF_RUNNING) ||
        bridge_member_does_not_send(dst.bif))
        return;
    m->pkthdr.csum_flags = 0;
    enqueue_from_input(sc, dst.bif->bif_ifp, m.release());
}

// The input routine of a member: every frame received on it comes here and is consumed.
static void bridge_input(ifnet* ifp, mbuf* m)
{
    auto* sc = static_cast<bridge_softc*>(ifp->if_bridge);
    if (sc == nullptr || !(sc->sc_if.if_flags & IFF_RUNNING)) {
        deliver_locally(ifp, m, true);
        return;
    }
    if (m->len < int(ETHER_HDR_LEN) && !(m = m_pullup(m, ETHER_HDR_LEN))) {
        if_statinc(ifp, if_ierrors);
        return;
    }
    member_ref port;
    {
        pserialize_read_guard reading;
        if (ifp->if_bridgeif)
            port.pin(static_cast<bridge_member*>(ifp->if_bridgeif));
    }
    if (port.bif == nullptr) {
        deliver_locally(ifp, m, true);
        return;
    }
    mark_group(m);
    const auto* eh = m->data_as<ether_header>();

    if (!(m->flags & (MF_BCAST | MF_MCAST)) && !bridge_member_before_learning(port.bif)) {
        int bound = pserialize_read_enter();
        for (bridge_member* bif : sc->sc_iflist) {
            if (bridge_ourether(bif, eh, false)) {
                member_ref local;
                local.pin(bif);
                pserialize_read_exit(bound);
                if (local.bif->bif_flags & IFBIF_LEARNING)
                    (void)bridge_rtupdate(sc, eh->ether_shost, ifp, false, IFBAF_DYNAMIC);
                m->pkthdr.rcvif = local.bif->bif_ifp->if_index;
                m->flags &= ~MF_PROMISC;
                deliver_locally(local.bif->bif_ifp, m, true);
                return;
            }
            if (bridge_ourether(bif, eh, true)) {
                pserialize_read_exit(bound);
                m_freem(m); // one this host sent, come back
                return;
            }
        }
        pserialize_read_exit(bound);
    }

    if (port.bif->bif_flags & IFBIF_STP) {
        if (memcmp(eh->ether_dhost, bstp_etheraddr, ETHER_ADDR_LEN) == 0) {
            bstp_input(sc, port.bif, m);
            return;
        }
        if (bridge_member_before_learning(port.bif)) {
            deliver_locally(ifp, m, true);
            return;
        }
    }
    bridge_forward(sc, m);
}

// Whether a frame asks for offloads that the destination cannot do, so they must be done here first.
static bool needs_software_offload(const mbuf* m, uint32_t destination_tx)
{
    const uint32_t wanted = m->pkthdr.csum_flags & ~CSUMF_NO_PSEUDOHDR;
    return (wanted & ~destination_tx) != 0 && (destination_tx & wanted & (CSUMF_TSOv4 | CSUMF_TSOv6)) == 0;
}

// Sends one frame, as it is, out of the interface it was sent on.
static void send_as_is(bridge_softc* sc, ifnet* ifp, mbuf* m)
{
    if (!(ifp->if_flags & IFF_RUNNING)) {
        m_freem(m);
        return;
    }
    bridge_enqueue(sc, ifp, m, false);
}

// Frames that go to everybody: every running member that may send gets one, and for a group frame every
// member but the sender gets a copy for its own stack.
static void bridge_output_flood(bridge_softc* sc, ifnet* ifp, mbuf* m)
{
    const bool group = m->flags & (MF_BCAST | MF_MCAST);
    bool taken = false;
    int bound = pserialize_read_enter();
    for (bridge_member* bif : sc->sc_iflist) {
        ifnet* dst_ifp = bif->bif_ifp;
        if (!(dst_ifp->if_flags & IFF_RUNNING))
            continue;
        if (dst_ifp != ifp && bridge_member_before_learning(bif))
            continue;
        const bool last = bif->bif_next.next == nullptr;
        member_ref held;
        held.pin(bif);
        pserialize_read_exit(bound);

        mbuf* out;
        if (last && (!group || dst_ifp == ifp)) {
            out = m;
            taken = true;
        } else {
            out = m_copypacket(m, MB_DONTWAIT);
            if (out == nullptr)
                if_statinc(&sc->sc_if, if_oerrors);
        }
        if (out)
            bridge_enqueue(sc, dst_ifp, out, false);

        if (!taken && group && dst_ifp != ifp) {
            mbuf* local = last ? m : m_copypacket(m, MB_DONTWAIT);
            taken |= last;
            if (local) {
                local->pkthdr.rcvif = dst_ifp->if_index;
                local->flags &= ~MF_PROMISC;
                deliver_locally(dst_ifp, local, false);
            } else {
                if_statinc(&sc->sc_if, if_oerrors);
            }
        }
        bound = pserialize_read_enter();
    }
    pserialize_read_exit(bound);
    if (!taken)
        m_freem(m);
}

// Called by a member's Ethernet output with the header in place; always consumes the frame.
static int bridge_output(ifnet* ifp, mbuf* m, const sockaddr*, const rtentry*)
{
    if (m->len < int(ETHER_HDR_LEN) && !(m = m_pullup(m, ETHER_HDR_LEN)))
        return 0;
    mark_group(m);
    auto* sc = static_cast<bridge_softc*>(ifp->if_bridge);
    if (sc == nullptr || !(sc->sc_if.if_flags & IFF_RUNNING)) {
        if (!(ifp->if_flags & IFF_RUNNING))
            m_freem(m);
        else if (sc)
            bridge_enqueue(sc, ifp, m, false);
        else
            (void)if_transmit_lock(ifp, m);
        return 0;
    }

    member_ref dst;
    bool unicast = !(m->flags & (MF_BCAST | MF_MCAST));
    if (unicast) {
        pserialize_read_guard reading;
        ifnet* dst_ifp = bridge_rtlookup(sc, m->data_as<ether_header>()->ether_dhost);
        if (dst_ifp && dst_ifp->if_bridge == sc && dst_ifp->if_bridgeif)
            dst.pin(static_cast<bridge_member*>(dst_ifp->if_bridgeif));
    }
    if (dst.bif) {
        ifnet* dst_ifp = dst.bif->bif_ifp;
        if (dst_ifp == ifp || !needs_software_offload(m, dst_ifp->if_csum_flags_tx)) {
            send_as_is(sc, dst_ifp, m);
            return 0;
        }
        for (mbuf *next, *frame = ether_sw_offload_tx(ifp, m); frame; frame = next) {
            next = std::exchange(frame->nextpkt, nullptr);
            send_as_is(sc, dst_ifp, frame);
        }
        return 0;
    }

    if (!needs_software_offload(m, sc->sc_csum_flags_tx)) {
        bridge_output_flood(sc, ifp, m);
        return 0;
    }
    for (mbuf *next, *frame = ether_sw_offload_tx(ifp, m); frame; frame = next) {
        next = std::exchange(frame->nextpkt, nullptr);
        bridge_output_flood(sc, ifp, frame);
    }
    return 0;
}

static void bridge_start(ifnet* ifp) { printf("%s: bridge_start() called\n", ifp->if_xname); }

// Ageing.
static void bridge_timer(void* arg)
{
    auto* sc = static_cast<bridge_softc*>(arg);
    workqueue_enqueue(sc->sc_rtage_wq, &sc->sc_rtage_wk, nullptr);
}

static void bridge_rtage_work(work*, void* arg)
{
    auto* sc = static_cast<bridge_softc*>(arg);
    bridge_rtage(sc);
    if (sc->sc_if.if_flags & IFF_RUNNING)
        callout_reset(&sc->sc_brcallout, bridge_rtable_prune_period * hz, bridge_timer, sc);
}

static int bridge_init(ifnet* ifp)
{
    bridge_softc* sc = bridge_of(ifp);
    callout_reset(&sc->sc_brcallout, bridge_rtable_prune_period * hz, bridge_timer, sc);
    ifp->if_flags |= IFF_RUNNING;
    bstp_initialization(sc);
    return 0;
}

static void bridge_stop(ifnet* ifp, int)
{
    bridge_softc* sc = bridge_of(ifp);
    ifp->if_flags &= ~IFF_RUNNING;
    callout_halt(&sc->sc_brcallout, nullptr);
    workqueue_wait(sc->sc_rtage_wq, &sc->sc_rtage_wk);
    bstp_stop(sc);
    bridge_rtflush(sc, false);
}

// Members.
static void bridge_ifdetach(void* arg);

static int bridge_member_prepare(bridge_softc* sc, ifnet* ifs)
{
    if (ifs->if_type == IFT_ETHER && ifs->if_mtu != sc->sc_if.if_mtu) {
        ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        strlcpy(ifr.ifr_name, ifs->if_xname, sizeof ifr.ifr_name);
        ifr.ifr_ifru.ifru_mtu = int32_t(sc->sc_if.if_mtu);
        mutex_guard held(ifs->if_ioctl_lock);
        TRY(ifs->if_ioctl(ifs, SIOCSIFMTU, &ifr));
    }
    {
        mutex_guard held(ifs->if_ioctl_lock);
        const int error = ether_enable_vlan_mtu(ifs);
        if (error > 0)
            return error;
    }
    return ifpromisc(ifs, true);
}

static int bridge_ioctl_add(bridge_softc* sc, void* arg)
{
    auto* req = static_cast<bridge_member_req*>(arg);
    interface_ref member;
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, req->ifbr_ifsname, IFNAMSIZ);
    member.ifp = if_get(name, &member.ref);
    ifnet* ifs = member.ifp;
    if (ifs == nullptr)
        return ENOENT;
    if (ifs->if_bridge == sc)
        return EEXIST;
    if (ifs->if_bridge)
        return EBUSY;
    if (ifs->if_input != ether_input || !(ifs->if_flags & IFF_SIMPLEX) || !is_member_type(ifs->if_type))
        return EINVAL;

    auto* bif = kmem_new<bridge_member>();
    if (const int error = bridge_member_prepare(sc, ifs)) {
        kmem_delete(bif);
        return error;
    }
    bif->bif_ifp = ifs;
    bif->bif_flags = IFBIF_DEFAULT;
    bif->bif_priority = BSTP_DEFAULT_PORT_PRIORITY;
    bif->bif_path_cost = BSTP_DEFAULT_PATH_COST;
    bif->bif_linkstate_hook = if_linkstate_change_establish(ifs, bridge_calc_link_state, sc);
    psref_target_init(&bif->bif_psref, bridge_psref_class);
    {
        mutex_guard held(&sc->sc_iflist_lock);
        ifs->if_bridge = sc;
        ifs->if_bridgeif = bif;
        sc->sc_iflist.push_front(bif);
        ifs->if_input = bridge_input;
    }
    bif->bif_ifdetach_hook = if_detachhook_establish(ifs, bridge_ifdetach, ifs);

    bridge_calc_csum_flags(sc);
    bridge_calc_link_state(sc);
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
    else
        bstp_stop(sc);
    return 0;
}

// Called and returning with the member-list lock held, which it lets go of while it waits.
static void bridge_delete_member(bridge_softc* sc, bridge_member* bif)
{
    ifnet* ifs = bif->bif_ifp;
    ifs->if_input = ether_input;
    ifs->if_bridge = nullptr;
    ifs->if_bridgeif = nullptr;
    decltype(sc->sc_iflist)::remove(bif);
    pserialize_perform(sc->sc_iflist_psz);
    if_linkstate_change_disestablish(ifs, bif->bif_linkstate_hook, &sc->sc_iflist_lock);
    if_detachhook_disestablish(ifs, bif->bif_ifdetach_hook, &sc->sc_iflist_lock);

    mutex_exit(&sc->sc_iflist_lock);
    if (is_member_type(ifs->if_type)) {
        (void)ifpromisc(ifs, false);
        mutex_guard held(ifs->if_ioctl_lock);
        ether_disable_vlan_mtu(ifs);
    }
    psref_target_destroy(&bif->bif_psref, bridge_psref_class);
    kmem_delete(bif);
    mutex_enter(&sc->sc_iflist_lock);
}

static int bridge_delete_by_name(bridge_softc* sc, const char* name)
{
    ifnet* ifs = nullptr;
    {
        mutex_guard held(&sc->sc_iflist_lock);
        bridge_member* found = nullptr;
        for (bridge_member* bif : sc->sc_iflist)
            if (strncmp(bif->bif_ifp->if_xname, name, IFNAMSIZ) == 0)
                found = bif;
        if (found == nullptr)
            return ENOENT;
        ifs = found->bif_ifp;
        bridge_delete_member(sc, found);
    }
    bridge_rtdelete(sc, ifs);
    bridge_calc_csum_flags(sc);
    bridge_calc_link_state(sc);
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
    return 0;
}

static int bridge_ioctl_del(bridge_softc* sc, void* arg)
{
    return bridge_delete_by_name(sc, static_cast<bridge_member_req*>(arg)->ifbr_ifsname);
}

// A member's interface goes away.
static void bridge_ifdetach(void* arg)
{
    auto* ifs = static_cast<ifnet*>(arg);
    if (auto* sc = static_cast<bridge_softc*>(ifs->if_bridge)) {
        char name[IFNAMSIZ];
        memcpy(name, ifs->if_xname, IFNAMSIZ);
        (void)bridge_delete_by_name(sc, name);
    }
}

static void fill_member_req(const bridge_member* bif, bridge_member_req* req)
{
    memset(req, 0, sizeof *req);
    strlcpy(req->ifbr_ifsname, bif->bif_ifp->if_xname, sizeof req->ifbr_ifsname);
    req->ifbr_ifsflags = bif->bif_flags;
    req->ifbr_state = bif->bif_state;
    req->ifbr_priority = bif->bif_priority;
    req->ifbr_path_cost = uint8_t(bif->bif_path_cost);
    req->ifbr_portno = uint8_t(bif->bif_ifp->if_index);
}

// Runs a change on a named member, then restarts the tree when the bridge runs.
template <typename Change>
static int change_member(bridge_softc* sc, void* arg, Change change)
{
    auto* req = static_cast<bridge_member_req*>(arg);
    member_ref member;
    if (bridge_member* bif = bridge_lookup_member(sc, req->ifbr_ifsname, &member.ref))
        member.bif = bif;
    else
        return ENOENT;
    TRY(change(member.bif, req));
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
    return 0;
}

static int bridge_ioctl_gifflags(bridge_softc* sc, void* arg)
{
    auto* req = static_cast<bridge_member_req*>(arg);
    member_ref member;
    member.bif = bridge_lookup_member(sc, req->ifbr_ifsname, &member.ref);
    if (member.bif == nullptr)
        return ENOENT;
    fill_member_req(member.bif, req);
    return 0;
}

static int bridge_ioctl_sifflags(bridge_softc* sc, void* arg)
{
    return change_member(sc, arg, [](bridge_member* bif, bridge_member_req* req) {
        if ((req->ifbr_ifsflags & IFBIF_STP) && !is_member_type(bif->bif_ifp->if_type))
            return EINVAL;
        bif->bif_flags = req->ifbr_ifsflags;
        return 0;
    });
}

static int bridge_ioctl_sifprio(bridge_softc* sc, void* arg)
{
    return change_member(sc, arg, [](bridge_member* bif, bridge_member_req* req) {
        bif->bif_priority = req->ifbr_priority;
        return 0;
    });
}

static int bridge_ioctl_sifcost(bridge_softc* sc, void* arg)
{
    return change_member(sc, arg, [](bridge_member* bif, bridge_member_req* req) {
        bif->bif_path_cost = req->ifbr_path_cost;
        return 0;
    });
}

static int bridge_ioctl_gifs(bridge_softc* sc, void* arg)
{
    auto* list = static_cast<bridge_list_req*>(arg);
    for (;;) {
        unsigned count = 0;
        {
            mutex_guard held(&sc->sc_iflist_lock);
            for (bridge_member* bif : sc->sc_iflist)
                (void)bif, count++;
        }
        if (count == 0) {
            list->ifbc_len = 0;
            return 0;
        }
        const uint32_t needed = count * sizeof(bridge_member_req);
        if (list->ifbc_len == 0 || list->ifbc_len < needed) {
            list->ifbc_len = needed;
            return 0;
        }
        auto* records = static_cast<bridge_member_req*>(kmem_alloc(needed, KM_SLEEP));
        unsigned filled = 0;
        bool grown = false;
        {
            mutex_guard held(&sc->sc_iflist_lock);
            for (bridge_member* bif : sc->sc_iflist) {
                if (filled == count) {
                    grown = true;
                    break;
                }
                fill_member_req(bif, &records[filled++]);
            }
        }
        if (grown) {
            kmem_free(records, needed);
            continue;
        }
        const user_ptr<bridge_member_req> buffer(static_cast<bridge_member_req*>(list->ifbc_buf));
        unsigned copied = 0;
        int error = 0;
        for (; copied < filled; copied++)
            if ((error = copyout(&records[copied], buffer + copied, sizeof records[copied])) != 0)
                break;
        list->ifbc_len = copied * sizeof(bridge_member_req);
        kmem_free(records, needed);
        return error;
    }
}

static bridge_param* param(void* arg) { return static_cast<bridge_param*>(arg); }

static int bridge_ioctl_scache(bridge_softc* sc, void* arg)
{
    sc->sc_brtmax = param(arg)->ifbrp_csize;
    bridge_rttrim(sc);
    return 0;
}

static int bridge_ioctl_gcache(bridge_softc* sc, void* arg)
{
    param(arg)->ifbrp_csize = sc->sc_brtmax;
    return 0;
}

static int bridge_ioctl_rts(bridge_softc* sc, void* arg)
{
    return bridge_rtlist(sc, static_cast<bridge_list_req*>(arg));
}

static int bridge_ioctl_saddr(bridge_softc* sc, void* arg)
{
    auto* req = static_cast<bridge_addr_req*>(arg);
    member_ref member;
    member.bif = bridge_lookup_member(sc, req->ifba_ifsname, &member.ref);
    if (member.bif == nullptr)
        return ENOENT;
    return bridge_rtupdate(sc, req->ifba_dst, member.bif->bif_ifp, true, req->ifba_flags);
}

static int bridge_ioctl_daddr(bridge_softc* sc, void* arg)
{
    return bridge_rtdaddr(sc, static_cast<bridge_addr_req*>(arg)->ifba_dst);
}

static int bridge_ioctl_sto(bridge_softc* sc, void* arg)
{
    sc->sc_brttimeout = param(arg)->ifbrp_csize;
    return 0;
}

static int bridge_ioctl_gto(bridge_softc* sc, void* arg)
{
    param(arg)->ifbrp_csize = sc->sc_brttimeout;
    return 0;
}

static int bridge_ioctl_flush(bridge_softc* sc, void* arg)
{
    bridge_rtflush(sc, static_cast<bridge_member_req*>(arg)->ifbr_ifsflags != 0);
    return 0;
}

static void restart_tree(bridge_softc* sc)
{
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
}

static int bridge_ioctl_gpri(bridge_softc* sc, void* arg)
{
    param(arg)->ifbrp_prio = sc->sc_bridge_priority;
    return 0;
}

static int bridge_ioctl_spri(bridge_softc* sc, void* arg)
{
    sc->sc_bridge_priority = param(arg)->ifbrp_prio;
    restart_tree(sc);
    return 0;
}

// The three times of the tree: whole seconds outside, 1/256 s inside.
template <uint16_t bridge_softc::*Time>
static int get_time(bridge_softc* sc, void* arg)
{
    param(arg)->ifbrp_csize = 0;
    param(arg)->ifbrp_seconds = uint8_t((sc->*Time) >> 8);
    return 0;
}

template <uint16_t bridge_softc::*Time>
static int set_time(bridge_softc* sc, void* arg)
{
    const uint8_t seconds = param(arg)->ifbrp_seconds;
    if (seconds == 0)
        return EINVAL;
    sc->*Time = uint16_t(seconds * BSTP_TICK_VAL);
    restart_tree(sc);
    return 0;
}

static int bridge_ipf(void* arg, mbuf** mp, ifnet* ifp, int direction);

static int bridge_ioctl_gfilt(bridge_softc* sc, void* arg)
{
    param(arg)->ifbrp_filter = sc->sc_filter_flags;
    return 0;
}

static int bridge_ioctl_sfilt(bridge_softc* sc, void* arg)
{
    const uint32_t wanted = param(arg)->ifbrp_filter;
    if (wanted > IFBF_FILT_USEIPF)
        return EINVAL;
    const bool on = sc->sc_filter_flags & IFBF_FILT_USEIPF;
    if (wanted && !on)
        TRY(pfil_add_hook(bridge_ipf, nullptr, PFIL_ALL, sc->sc_if.if_pfil));
    if (!wanted && on)
        TRY(pfil_remove_hook(bridge_ipf, nullptr, PFIL_ALL, sc->sc_if.if_pfil));
    sc->sc_filter_flags = wanted;
    return 0;
}

// The command table.
constexpr uint32_t BC_F_COPYIN = 0x1, BC_F_COPYOUT = 0x2, BC_F_SUSER = 0x4, BC_F_XLATEIN = 0x8,
                   BC_F_XLATEOUT = 0x10;
constexpr uint32_t BRIDGE_ARG_MAX = 32;

struct bridge_control {
    int (*handler)(bridge_softc* sc, void* arg);
    uint32_t argsize;
    uint32_t flags;
};

static constexpr bridge_control bridge_control_table[BRDG_NCOMMANDS] = {
    [BRDGADD] = {bridge_ioctl_add, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGDEL] = {bridge_ioctl_del, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGIFFLGS] = {bridge_ioctl_gifflags, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_COPYOUT},
    [BRDGSIFFLGS] = {bridge_ioctl_sifflags, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGSCACHE] = {bridge_ioctl_scache, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGCACHE] = {bridge_ioctl_gcache, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGGIFS] = {bridge_ioctl_gifs, sizeof(bridge_list_req), BC_F_COPYIN | BC_F_COPYOUT},
    [BRDGRTS] = {bridge_ioctl_rts, sizeof(bridge_list_req), BC_F_COPYIN | BC_F_COPYOUT},
    [BRDGSADDR] = {bridge_ioctl_saddr, sizeof(bridge_addr_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGSTO] = {bridge_ioctl_sto, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGTO] = {bridge_ioctl_gto, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGDADDR] = {bridge_ioctl_daddr, sizeof(bridge_addr_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGFLUSH] = {bridge_ioctl_flush, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGPRI] = {bridge_ioctl_gpri, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSPRI] = {bridge_ioctl_spri, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGHT] = {get_time<&bridge_softc::sc_bridge_hello_time>, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSHT] = {set_time<&bridge_softc::sc_bridge_hello_time>, sizeof(bridge_param),
                 BC_F_COPYIN | BC_F_SUSER},
    [BRDGGFD] = {get_time<&bridge_softc::sc_bridge_forward_delay>, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSFD] = {set_time<&bridge_softc::sc_bridge_forward_delay>, sizeof(bridge_param),
                 BC_F_COPYIN | BC_F_SUSER},
    [BRDGGMA] = {get_time<&bridge_softc::sc_bridge_max_age>, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSMA] = {set_time<&bridge_softc::sc_bridge_max_age>, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGSIFPRIO] = {bridge_ioctl_sifprio, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGSIFCOST] = {bridge_ioctl_sifcost, sizeof(bridge_member_req), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGFILT] = {bridge_ioctl_gfilt, sizeof(bridge_param), BC_F_COPYOUT},
    [BRDGSFILT] = {bridge_ioctl_sfilt, sizeof(bridge_param), BC_F_COPYIN | BC_F_SUSER},
    [BRDGGIFS_BY_REQUEST] = {bridge_ioctl_gifs, sizeof(bridge_list_req), BC_F_XLATEIN | BC_F_XLATEOUT},
    [BRDGRTS_BY_REQUEST] = {bridge_ioctl_rts, sizeof(bridge_list_req), BC_F_XLATEIN | BC_F_XLATEOUT},
};

static int bridge_drvspec(bridge_softc* sc, ioctl_word command, ifdrv* ifd)
{
    // Unsigned: a negative command must not index the table.
    if (ifd->ifd_cmd >= BRDG_NCOMMANDS)
        return EINVAL;
    const bridge_control& bc = bridge_control_table[ifd->ifd_cmd];
    const bool get = command == SIOCGDRVSPEC;
    if (bc.flags & BC_F_SUSER)
        TRY(kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE_BRIDGE,
                                    get ? KAUTH_NETWORK_INTERFACE_BRIDGE_GET_PRIVATE
                                        : KAUTH_NETWORK_INTERFACE_BRIDGE_SET_PRIVATE,
                                    ifd));
    spl_guard soft(IPL_SOFTNET);
    const bool out = bc.flags & (BC_F_COPYOUT | BC_F_XLATEOUT);
    if (get != out)
        return EINVAL;
    if (!(bc.flags & (BC_F_XLATEIN | BC_F_XLATEOUT)) &&
        (ifd->ifd_len != bc.argsize || bc.argsize > BRIDGE_ARG_MAX))
        return EINVAL;

    alignas(8) uint8_t argument[BRIDGE_ARG_MAX] = {};
    if (bc.flags & BC_F_COPYIN)
        TRY(copyin(user_ptr<const void>(ifd->ifd_data), argument, ifd->ifd_len));
    if (bc.flags & BC_F_XLATEIN) {
        auto* list = reinterpret_cast<bridge_list_req*>(argument);
        list->ifbc_len = ifd->ifd_len;
        list->ifbc_buf = ifd->ifd_data;
    }
    TRY(bc.handler(sc, argument));
    if (bc.flags & BC_F_COPYOUT)
        TRY(copyout(argument, user_ptr<void>(ifd->ifd_data), ifd->ifd_len));
    if (bc.flags & BC_F_XLATEOUT) {
        const auto* list = reinterpret_cast<bridge_list_req*>(argument);
        ifd->ifd_len = list->ifbc_len;
        ifd->ifd_data = list->ifbc_buf;
    }
    return 0;
}

static int bridge_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    bridge_softc* sc = bridge_of(ifp);
    switch (command) {
    case SIOCSDRVSPEC:
    case SIOCGDRVSPEC:
        return bridge_drvspec(sc, command, static_cast<ifdrv*>(data));
    case SIOCSIFFLAGS: {
        spl_guard soft(IPL_SOFTNET);
        TRY(ifioctl_common(ifp, command, data));
        switch (ifp->if_flags & (IFF_UP | IFF_RUNNING)) {
        case IFF_RUNNING:
            if_stop(ifp, 1);
            break;
        case IFF_UP:
            return if_init(ifp);
        default:
            break;
        }
        return 0;
    }
    case SIOCSIFMTU: {
        spl_guard soft(IPL_SOFTNET);
        const int error = ifioctl_common(ifp, command, data);
        return error == ENETRESET ? 0 : error;
    }
    case SIOCGIFCAP: {
        auto* request = static_cast<ifcapreq*>(data);
        request->ifcr_capabilities = request->ifcr_capenable = sc->sc_capenable;
        return 0;
    }
    default: {
        spl_guard soft(IPL_SOFTNET);
        return ifioctl_common(ifp, command, data);
    }
    }
}

// Filtering bridged IP through the IPv4 and IPv6 filter heads. An error answer frees the frame.
constexpr uint8_t LLC_SNAP_LSAP = 0xaa, LLC_UI = 0x03;
constexpr size_t LLC_SNAP_LEN = 8;
constexpr size_t IP_HEADER_MIN = 20, IP6_HEADER_LEN = 40;
constexpr int BRIDGE_IPF_DROP = -1;
// The largest link header, rounded up to a word, is left in front of a header copied up for alignment.
constexpr int MAX_LINKHDR_ROOM = 16;

static bool aligned_header(mbuf** mp, size_t length)
{
    mbuf* m = *mp;
    if ((reinterpret_cast<uintptr_t>(m->data) & 3) != 0)
        m = m_copyup(m, int(length), MAX_LINKHDR_ROOM);
    else if (m->len < int(length))
        m = m_pullup(m, int(length));
    *mp = m;
    return m != nullptr;
}

static int bridge_ip_checks(mbuf** mp, ifnet* ifp)
{
    if (!aligned_header(mp, IP_HEADER_MIN)) {
        ip_statinc(IP_STAT_TOOSMALL);
        return BRIDGE_IPF_DROP;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>((*mp)->data);
    if (bytes[0] >> 4 != 4) {
        ip_statinc(IP_STAT_BADVERS);
        return BRIDGE_IPF_DROP;
    }
    const int header_length = (bytes[0] & 0xf) << 2;
    if (header_length < int(IP_HEADER_MIN)) {
        ip_statinc(IP_STAT_BADHLEN);
        return BRIDGE_IPF_DROP;
    }
    if (header_length > (*mp)->len && !(*mp = m_pullup(*mp, header_length))) {
        ip_statinc(IP_STAT_BADHLEN);
        return BRIDGE_IPF_DROP;
    }
    mbuf* m = *mp;
    bytes = reinterpret_cast<const uint8_t*>(m->data);
    const uint32_t verdict =
        m->pkthdr.csum_flags & (uint32_t(ifp->if_csum_flags_rx & CSUMF_IPv4) | CSUMF_IPv4_BAD);
    if (verdict == (CSUMF_IPv4 | CSUMF_IPv4_BAD)) {
        ip_statinc(IP_STAT_BADSUM);
        return BRIDGE_IPF_DROP;
    }
    if (verdict != CSUMF_IPv4 && in_cksum(m, header_length) != 0) {
        ip_statinc(IP_STAT_BADSUM);
        return BRIDGE_IPF_DROP;
    }
    const int total = bytes[2] << 8 | bytes[3];
    if (total < header_length) {
        ip_statinc(IP_STAT_BADLEN);
        return BRIDGE_IPF_DROP;
    }
    if (m->pkthdr.len < total) {
        ip_statinc(IP_STAT_TOOSHORT);
        return BRIDGE_IPF_DROP;
    }
    return 0;
}

static int bridge_ip6_checks(mbuf** mp, ifnet* ifp)
{
    if (!aligned_header(mp, IP6_HEADER_LEN)) {
        ip6_statinc(IP6_STAT_TOOSMALL);
        in6_ifstat_inc(ifp, IFS6_IN_HDRERR);
        return BRIDGE_IPF_DROP;
    }
    if (reinterpret_cast<const uint8_t*>((*mp)->data)[0] >> 4 != 6) {
        ip6_statinc(IP6_STAT_BADVERS);
        in6_ifstat_inc(ifp, IFS6_IN_HDRERR);
        return BRIDGE_IPF_DROP;
    }
    return 0;
}

static int bridge_ipf(void*, mbuf** mp, ifnet* ifp, int direction)
{
    mbuf* m = *mp;
    auto drop = [&](int error) {
        m_freem(*mp);
        *mp = nullptr;
        return error;
    };
    if (m->len < int(ETHER_HDR_LEN) && !(*mp = m = m_pullup(m, ETHER_HDR_LEN)))
        return BRIDGE_IPF_DROP;
    ether_header eh;
    memcpy(&eh, m->data, sizeof eh);
    uint16_t type = uint16_t(eh.ether_type[0] << 8 | eh.ether_type[1]);
    uint8_t snap[LLC_SNAP_LEN];
    const bool is_snap = type < ETHERMTU;
    if (is_snap) {
        if (m->len < int(ETHER_HDR_LEN + LLC_SNAP_LEN))
            return drop(BRIDGE_IPF_DROP);
        memcpy(snap, m->data + ETHER_HDR_LEN, sizeof snap);
        if (snap[0] != LLC_SNAP_LSAP || snap[1] != snap[0] || snap[2] != LLC_UI)
            return drop(BRIDGE_IPF_DROP);
        type = uint16_t(snap[6] << 8 | snap[7]);
    }
    if (m->flags & MF_VLANTAG)
        return drop(BRIDGE_IPF_DROP);
    if (type == ETHERTYPE_ARP || type == ETHERTYPE_REVARP)
        return 0;
    if (type != ETHERTYPE_IP && type != ETHERTYPE_IPV6)
        return drop(BRIDGE_IPF_DROP);

    m_adj(m, int(ETHER_HDR_LEN + (is_snap ? LLC_SNAP_LEN : 0)));
    const bool inet = type == ETHERTYPE_IP;
    if (const int error = inet ? bridge_ip_checks(mp, ifp) : bridge_ip6_checks(mp, ifp))
        return drop(error);
    const int error = pfil_run_hooks(inet ? inet_pfil_hook : inet6_pfil_hook, mp, ifp, direction);
    if (*mp == nullptr)
        return error;
    if (error)
        return drop(error);

    if (is_snap) {
        if (!(*mp = mbuf_prepend_fast(*mp, LLC_SNAP_LEN, MB_DONTWAIT)))
            return BRIDGE_IPF_DROP;
        memcpy((*mp)->data, snap, sizeof snap);
    }
    if (!(*mp = mbuf_prepend_fast(*mp, ETHER_HDR_LEN, MB_DONTWAIT)))
        return BRIDGE_IPF_DROP;
    memcpy((*mp)->data, &eh, sizeof eh);
    return 0;
}

// Creation and destruction.
static int bridge_clone_create(if_clone*, int unit)
{
    auto* sc = kmem_new<bridge_softc>();
    sc->sc_brtmax = 100;
    sc->sc_brttimeout = 1200;
    sc->sc_bridge_max_age = BSTP_DEFAULT_MAX_AGE;
    sc->sc_bridge_hello_time = BSTP_DEFAULT_HELLO_TIME;
    sc->sc_bridge_forward_delay = BSTP_DEFAULT_FORWARD_DELAY;
    sc->sc_hold_time = BSTP_DEFAULT_HOLD_TIME;
    sc->sc_bridge_priority = BSTP_DEFAULT_BRIDGE_PRIORITY;
    sc->sc_filter_flags = 0;
    sc->sc_csum_flags_tx = ~0u;
    bridge_rtable_init(sc);

    // Failing the creation is kinder than stopping the system.
    if (const int error = workqueue_create(&sc->sc_rtage_wq, "bridge_rtage", bridge_rtage_work, sc,
                                           PRI_SOFTNET, IPL_SOFTNET, WQ_MPSAFE)) {
        printf("%s: workqueue_create %d\n", __func__, error);
        bridge_rtable_fini(sc);
        kmem_delete(sc);
        return error;
    }
    callout_init(&sc->sc_brcallout, CALLOUT_MPSAFE);
    callout_init(&sc->sc_bstpcallout, CALLOUT_MPSAFE);
    mutex_init(&sc->sc_iflist_lock, MUTEX_DEFAULT, IPL_NONE);
    sc->sc_iflist_psz = pserialize_create();

    ifnet* ifp = &sc->sc_if;
    if_initname(ifp, bridge_cloner.ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_extflags = IFEF_MPSAFE;
    ifp->if_mtu = ETHERMTU;
    ifp->if_output = [](ifnet*, mbuf* m, const sockaddr*, const rtentry*) {
        m_freem(m);
        return 0;
    };
    ifp->if_start = bridge_start;
    ifp->if_ioctl = bridge_ioctl;
    ifp->if_init = bridge_init;
    ifp->if_stop = bridge_stop;
    ifp->if_type = IFT_BRIDGE;
    ifp->if_addrlen = 0;
    ifp->if_hdrlen = ETHER_HDR_LEN;
    ifp->if_dlt = DLT_EN10MB;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_initialize(ifp);
    ifp->if_link_state = LINK_STATE_DOWN;
    if_alloc_sadl(ifp);
    if_register(ifp);
    bpf_attach(ifp, DLT_EN10MB, ETHER_HDR_LEN);
    return 0;
}

static int bridge_clone_destroy(ifnet* ifp)
{
    bridge_softc* sc = bridge_of(ifp);
    if (ifp->if_flags & IFF_RUNNING) {
        mutex_guard held(ifp->if_ioctl_lock);
        bridge_stop(ifp, 1);
    }
    {
        mutex_guard held(&sc->sc_iflist_lock);
        while (bridge_member* bif = sc->sc_iflist.first()) {
            ifnet* ifs = bif->bif_ifp;
            bridge_delete_member(sc, bif);
            mutex_released unlocked(&sc->sc_iflist_lock);
            bridge_rtdelete(sc, ifs);
        }
    }
    if_detach(ifp);
    bridge_rtflush(sc, true);
    bridge_rtable_fini(sc);
    pserialize_destroy(sc->sc_iflist_psz);
    mutex_destroy(&sc->sc_iflist_lock);
    callout_halt(&sc->sc_bstpcallout, nullptr);
    callout_destroy(&sc->sc_brcallout);
    callout_destroy(&sc->sc_bstpcallout);
    workqueue_destroy(sc->sc_rtage_wq);
    kmem_delete(sc);
    return 0;
}

void bridgeattach(int)
{
    bridge_rtnode_pool_init();
    bridge_psref_class = psref_class_create("bridge", IPL_SOFTNET);
    ether_hook.bridge_output = bridge_output;
    if_clone_attach(&bridge_cloner);
}
