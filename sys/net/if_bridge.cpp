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
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_bridgevar.h"
#include "net/if_ether.h"
#include "net/pfil.h"

// Received frames enter at bridge_input, which either hands them to a local stack or passes them
// to bridge_forward; the host's own frames enter at bridge_output. Both paths end in
// bridge_enqueue, and both fall back to flooding when the address cache names no member. The data
// path walks the member list in pserialize read sections and pins a member with a psref before it
// leaves the section. Changes to the list are made under sc_iflist_lock, and a removed member is
// freed only after readers and pins have drained. Ageing of the address cache runs from a callout
// through a work queue while the bridge is running.
psref_class* bridge_psref_class;
static int bridge_rtable_prune_period = 300; // seconds between ageing runs

static int bridge_clone_create(if_clone* cloner, int unit);
static int bridge_clone_destroy(ifnet* ifp);

static if_clone bridge_cloner = {
    .ifc_name = "bridge",
    .ifc_create = bridge_clone_create,
    .ifc_destroy = bridge_clone_destroy,
};

// True while spanning tree keeps the member from learning and forwarding. Without IFBIF_STP the
// state is ignored and the answer is false.
bool bridge_member_before_learning(const bridge_member* bif)
{
    return (bif->bif_flags & IFBIF_STP) &&
           (bif->bif_state == BSTP_IFSTATE_DISABLED || bif->bif_state == BSTP_IFSTATE_LISTENING ||
            bif->bif_state == BSTP_IFSTATE_BLOCKING);
}

// Narrower than bridge_member_before_learning: a member that is listening passes this test, so
// only the disabled and blocking states stop a send.
bool bridge_member_does_not_send(const bridge_member* bif)
{
    return (bif->bif_flags & IFBIF_STP) &&
           (bif->bif_state == BSTP_IFSTATE_DISABLED || bif->bif_state == BSTP_IFSTATE_BLOCKING);
}

static bool is_group(const uint8_t* address) { return address[0] & 1; }

// Sets exactly one of the two flags on a group frame, so a broadcast does not count as a multicast
// in bridge_enqueue. The Ethernet header must already be contiguous, which both callers ensure
// with m_pullup.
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
    // One member that is up settles the result; otherwise a single unknown outweighs any number
    // that are down. A bridge without members is down.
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
    // Reported after sc_iflist_lock is released, so the lock is not held across the change of
    // state.
    if_link_state_change(&sc->sc_if, state);
}

static void bridge_calc_csum_flags(bridge_softc* sc)
{
    mutex_guard held(&sc->sc_iflist_lock);
    // Starting from all ones, each member clears the bits it lacks: transmit sets 0x7 and 0x5
    // leave 0x5. With no member the offload mask stays all ones, while the capabilities are forced
    // to 0.
    uint32_t tx = ~0u;
    uint64_t capenable = ~uint64_t(0);
    bool any = false;
    for (bridge_member* bif : sc->sc_iflist) {
        tx &= bif->bif_ifp->if_csum_flags_tx;
        capenable &= bif->bif_ifp->if_capenable;
        any = true;
    }
    sc->member_csum_tx = tx;
    sc->member_capenable = any ? capenable : 0;
}

// Finds a member by name and pins it.
bridge_member* bridge_lookup_member(bridge_softc* sc, const char* name, psref* ref)
{
    pserialize_read_guard reading;
    for (bridge_member* bif : sc->sc_iflist)
        if (strncmp(bif->bif_ifp->if_xname, name, IFNAMSIZ) == 0) {
            // The reference must be taken inside the read section; after it, a concurrent removal
            // could free the member before it is pinned. The caller has to release the reference.
            psref_acquire(ref, &bif->bif_psref, bridge_psref_class);
            return bif;
        }
    return nullptr;
}

// Holds an interface reference for a scope. Whoever sets ifp must have filled ref in the same
// lookup, since the destructor hands both to if_put; a null ifp releases nothing.
struct interface_ref : noncopyable {
    ifnet* ifp = nullptr;
    psref ref;

    ~interface_ref()
    {
        if (ifp)
            if_put(ifp, &ref);
    }
};

// Whether a frame's destination (or source) is one of a member's own addresses, or a CARP virtual host's
// on it.
static bool bridge_ourether(const bridge_member* bif, const ether_header* eh, bool source)
{
    ifnet* ifp = bif->bif_ifp;
    if (ifp->if_sadl &&
        memcmp(source ? eh->ether_shost : eh->ether_dhost, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN) == 0)
        return true;
    // The CARP hook is optional, so it is tested before the call, and only an interface with CARP
    // state asks it.
    return ifp->if_carp && ether_hook.carp_ourether && ether_hook.carp_ourether(ifp, eh, source);
}

// Transmission.
void bridge_enqueue(bridge_softc* sc, ifnet* dst_ifp, mbuf* m, bool runfilt)
{
    if (runfilt) {
        // The hooks may replace the frame or consume it, so m is passed by address and can come
        // back null without an error.
        const int error = pfil_run_hooks(sc->sc_if.if_pfil, &m, dst_ifp, PFIL_OUT);
        if (error) {
            m_freem(m);
            return;
        }
        if (m == nullptr)
            return;
    }
    // A destination that cannot insert tags itself needs the tag written into the frame. The flag
    // is cleared first so that the tag is not added a second time by the driver.
    if ((m->flags & MF_VLANTAG) && !(ether_of(dst_ifp)->ec_capenable & ETHERCAP_VLAN_HWTAGGING)) {
        m->flags &= ~MF_VLANTAG;
        if (ether_inject_vlantag(&m, ETHERTYPE_VLAN, m->pkthdr.vlan_tag) != 0) {
            if_statinc(&sc->sc_if, if_oerrors);
            return;
        }
    }
    // Read before the transmit call, which takes the frame over; m must not be touched after it.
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

// The receive path comes here without softnet_lock, so it is taken around the send, with soft
// network interrupts blocked. Frames sent this way pass the outgoing filter hooks, unlike those
// the host sends.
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
        // Sending may block, which a read section must not do. The pin keeps the member alive
        // while the section is left, and the section is entered again before the pin is dropped
        // and the walk goes on.
        psref_acquire(&ref, &bif->bif_psref, bridge_psref_class);
        pserialize_read_exit(bound);

        ifnet* dst_ifp = bif->bif_ifp;
        // A member without IFBIF_DISCOVER still gets group frames, but not a unicast frame whose
        // destination is unknown.
        const bool usable = !bridge_member_does_not_send(bif) &&
                            ((bif->bif_flags & IFBIF_DISCOVER) || group) && (dst_ifp->if_flags & IFF_RUNNING);
        if (usable && dst_ifp != src_ifp) {
            if (mbuf* copy = m_copypacket(m, MB_DONTWAIT)) {
                // On a received frame these flags describe checks the hardware made; on
                // transmission they would be read as requests for offload.
                copy->pkthdr.csum_flags = 0;
                enqueue_from_input(sc, dst_ifp, copy);
            } else {
                if_statinc(&sc->sc_if, if_oerrors);
            }
        }
        // The receiving member is not excluded here, so its own stack also gets a copy. Each copy
        // names the member it goes up as the receiving interface.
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
    // The holder owns the frame, which is why the early returns below free nothing themselves.
    // Handing the frame on goes through release().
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
        // The interface may have left the bridge since bridge_input looked, so its membership is
        // checked again and pinned within one read section.
        if (src_ifp->if_bridge == sc && src_ifp->if_bridgeif)
            src_member.pin(static_cast<bridge_member*>(src_ifp->if_bridgeif));
    }
    bridge_member* bif = src_member.bif;
    if (bif == nullptr || bridge_member_before_learning(bif))
        return;

    const auto* eh = m->data_as<ether_header>();
    static constexpr uint8_t zero_address[ETHER_ADDR_LEN] = {};
    // Group and all-zero source addresses cannot name a station and must not enter the cache.
    // Learning comes before the state test below because a member in the learning state fills the
    // cache but forwards nothing.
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
        // The destination lies on the side the frame came from, so it has no need of the bridge.
        if (dst_ifp == src_ifp)
            return;
        known = dst_ifp != nullptr;
        // If the interface is known but no longer a member here, known stays true with nothing
        // pinned, and the frame is dropped below, not flooded.
        if (known && dst_ifp->if_bridge == sc && dst_ifp->if_bridgeif)
            dst.pin(static_cast<bridge_member*>(dst_ifp->if_bridgeif));
    } else {
        if_statinc(&sc->sc_if, if_imcasts);
    }

    {
        // The hooks may swap or free the packet, so eh is not valid past this point. Whatever
        // comes back is returned to the holder, which frees it if the hooks report an error.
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
    // An interface whose bridge is gone or stopped behaves like an ordinary one and keeps its
    // traffic.
    if (sc == nullptr || !(sc->sc_if.if_flags & IFF_RUNNING)) {
        deliver_locally(ifp, m, true);
        return;
    }
    // m_pullup frees the frame when it fails, so only the error is counted here.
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

    // Looks for a unicast frame that belongs to this host. Group frames skip the search, since the
    // flood hands them to the local stacks, and so do frames on a member that spanning tree holds
    // back.
    if (!(m->flags & (MF_BCAST | MF_MCAST)) && !bridge_member_before_learning(port.bif)) {
        int bound = pserialize_read_enter();
        for (bridge_member* bif : sc->sc_iflist) {
            if (bridge_ourether(bif, eh, false)) {
                member_ref local;
                // Delivery happens outside the read section, so the owner of the address is pinned
                // before the section ends.
                local.pin(bif);
                pserialize_read_exit(bound);
                if (local.bif->bif_flags & IFBIF_LEARNING)
                    (void)bridge_rtupdate(sc, eh->ether_shost, ifp, false, IFBAF_DYNAMIC);
                // The frame may have arrived on a different member; from here on it counts as
                // received by the one whose address it carries, and no longer as overheard.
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
        // This test has to precede the state test: a blocked member must still hear spanning tree
        // messages, or it could never learn that it should change state.
        if (memcmp(eh->ether_dhost, bstp_etheraddr, ETHER_ADDR_LEN) == 0) {
            bstp_input(sc, port.bif, m);
            return;
        }
        // A held-back member forwards nothing, but the host can still receive on it.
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
    // CSUMF_NO_PSEUDOHDR only qualifies a request and is no offload by itself. A destination that
    // can do the requested segmentation gets the frame whole even if it lacks another requested
    // bit; a request for a checksum alone that it lacks gives true.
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
    // The final false skips the outgoing filter hooks for frames the host itself sends.
    bridge_enqueue(sc, ifp, m, false);
}

// Frames that go to everybody: every running member that may send gets one, and for a group frame every
// member but the sender gets a copy for its own stack.
static void bridge_output_flood(bridge_softc* sc, ifnet* ifp, mbuf* m)
{
    // The original frame is spent on the last member to save a copy. With running members A, B and
    // C and a unicast frame sent on C, A and B get copies and C gets the frame itself. For a group
    // frame sent on A, C is sent a copy and its stack takes the original.
    const bool group = m->flags & (MF_BCAST | MF_MCAST);
    bool taken = false;
    int bound = pserialize_read_enter();
    for (bridge_member* bif : sc->sc_iflist) {
        ifnet* dst_ifp = bif->bif_ifp;
        if (!(dst_ifp->if_flags & IFF_RUNNING))
            continue;
        // The interface the host chose is exempt from the spanning tree test; the other members
        // are not.
        if (dst_ifp != ifp && bridge_member_before_learning(bif))
            continue;
        // New members are put at the front of the list, so none can appear behind the one found to
        // be last.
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
    // Reached with the frame unspent when the list is empty or its last member was skipped.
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
    // Without a running bridge the frame leaves by the interface it was meant for, if that is
    // running. A stopped bridge still counts it through bridge_enqueue.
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
        // Pinned in the same read section as the lookup. If the interface is no longer a member,
        // nothing is pinned and the frame is flooded.
        if (dst_ifp && dst_ifp->if_bridge == sc && dst_ifp->if_bridgeif)
            dst.pin(static_cast<bridge_member*>(dst_ifp->if_bridgeif));
    }
    if (dst.bif) {
        ifnet* dst_ifp = dst.bif->bif_ifp;
        // A frame leaving by the interface it was addressed to is sent without an offload check;
        // only a diversion to another member can meet a lack of capability.
        if (dst_ifp == ifp || !needs_software_offload(m, dst_ifp->if_csum_flags_tx)) {
            send_as_is(sc, dst_ifp, m);
            return 0;
        }
        for (mbuf *next, *frame = ether_sw_offload_tx(ifp, m); frame; frame = next) {
            // Software offload can yield several frames linked by nextpkt. Each is unlinked before
            // it is sent, because sending gives it away and its link could not be read afterwards.
            next = std::exchange(frame->nextpkt, nullptr);
            send_as_is(sc, dst_ifp, frame);
        }
        return 0;
    }

    // A flooded frame has to suit all the members at once, hence the test against the offloads
    // they have in common.
    if (!needs_software_offload(m, sc->member_csum_tx)) {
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
    // The callout only queues the ageing; the work queue's thread does it and then arms the
    // callout again. The period therefore counts from the end of one run, and runs do not pile up.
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
    // The callout counts in ticks: at hz = 100 the default of 300 seconds is 30000 ticks.
    callout_reset(&sc->sc_brcallout, bridge_rtable_prune_period * hz, bridge_timer, sc);
    ifp->if_flags |= IFF_RUNNING;
    bstp_initialization(sc);
    return 0;
}

static void bridge_stop(ifnet* ifp, int)
{
    bridge_softc* sc = bridge_of(ifp);
    // The flag goes first because the ageing work arms the callout again only while it is set. The
    // wait then lets a queued run finish before the cache is flushed.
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
    // Frames cross the bridge without being fragmented, so an Ethernet member is brought to the
    // bridge's MTU. A refusal by the driver ends the attempt to add it.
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
        // Only a positive value is an error that stops the addition; a negative one lets the
        // interface join without the larger VLAN frames.
        if (error > 0)
            return error;
    }
    // A member has to receive frames addressed to other stations, or there would be nothing to
    // forward.
    return ifpromisc(ifs, true);
}

int bridge_ioctl_add(bridge_softc* sc, void* arg)
{
    auto* req = static_cast<bridge_member_req*>(arg);
    interface_ref member;
    // The requested name may fill all IFNAMSIZ bytes with no terminator; the extra zeroed byte
    // supplies one.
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
    // Removal puts ether_input back unconditionally, so an interface with some other input routine
    // cannot join: that routine would be lost.
    if (ifs->if_input != ether_input || !(ifs->if_flags & IFF_SIMPLEX) || !is_member_type(ifs->if_type))
        return EINVAL;

    auto* bif = kmem_new<bridge_member>();
    if (const int error = bridge_member_prepare(sc, ifs)) {
        kmem_delete(bif);
        return error;
    }
    // The record is filled in before it goes on the list, because readers walk the list without
    // taking sc_iflist_lock.
    bif->bif_ifp = ifs;
    bif->bif_flags = IFBIF_DEFAULT;
    bif->bif_priority = BSTP_DEFAULT_PORT_PRIORITY;
    bif->bif_path_cost = BSTP_DEFAULT_PATH_COST;
    bif->bif_linkstate_hook = if_linkstate_change_establish(ifs, bridge_calc_link_state, sc);
    psref_target_init(&bif->bif_psref, bridge_psref_class);
    {
        mutex_guard held(&sc->sc_iflist_lock);
        // Both back pointers are in place before the input routine changes, so frames redirected
        // to bridge_input find their bridge and member.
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
    // New frames go straight to the interface's own stack from here on, while those already inside
    // the bridge are waited for below.
    ifs->if_input = ether_input;
    ifs->if_bridge = nullptr;
    ifs->if_bridgeif = nullptr;
    decltype(sc->sc_iflist)::remove(bif);
    // Waits out readers that may have found the member on the list but not pinned it yet. After
    // this no new pin can be taken from a list walk, so psref_target_destroy has only the existing
    // ones to wait for.
    pserialize_perform(sc->sc_iflist_psz);
    bstp_member_removed(sc, bif);

    // Taking the hooks off waits for the link-state work queue, whose work for the bridge itself may need
    // the bridge's ioctl lock: a request that holds it lets go of it meanwhile. The member is off the list
    // already, so no other request finds it.
    mutex_exit(&sc->sc_iflist_lock);
    mutex* const request_lock = mutex_owned(sc->sc_if.if_ioctl_lock) ? sc->sc_if.if_ioctl_lock : nullptr;
    if (request_lock)
        mutex_exit(request_lock);
    if_linkstate_change_disestablish(ifs, bif->bif_linkstate_hook, nullptr);
    if_detachhook_disestablish(ifs, bif->bif_ifdetach_hook, nullptr);
    if (request_lock)
        mutex_enter(request_lock);

    // Undoes the promiscuous mode and VLAN setting made by bridge_member_prepare.
    if (is_member_type(ifs->if_type)) {
        (void)ifpromisc(ifs, false);
        mutex_guard held(ifs->if_ioctl_lock);
        ether_disable_vlan_mtu(ifs);
    }
    // Must come before the free: it waits until the last pinned user, perhaps in the middle of a
    // send, has let go.
    psref_target_destroy(&bif->bif_psref, bridge_psref_class);
    kmem_delete(bif);
    // The list may have changed while the lock was free, so a caller must not carry a position in
    // it across this call.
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
        // Saved now because the deletion frees the member record, while the cache still has to be
        // cleared of this interface.
        ifs = found->bif_ifp;
        bridge_delete_member(sc, found);
    }
    bridge_rtdelete(sc, ifs);
    // The common offloads and the link state depend on who is a member, so both are worked out
    // again after the removal.
    bridge_calc_csum_flags(sc);
    bridge_calc_link_state(sc);
    if (sc->sc_if.if_flags & IFF_RUNNING)
        bstp_initialization(sc);
    return 0;
}

int bridge_ioctl_del(bridge_softc* sc, void* arg)
{
    return bridge_delete_by_name(sc, static_cast<bridge_member_req*>(arg)->ifbr_ifsname);
}

// A member's interface goes away.
static void bridge_ifdetach(void* arg)
{
    auto* ifs = static_cast<ifnet*>(arg);
    // Null if the interface has already left its bridge, in which case nothing remains to be done.
    if (auto* sc = static_cast<bridge_softc*>(ifs->if_bridge)) {
        char name[IFNAMSIZ];
        memcpy(name, ifs->if_xname, IFNAMSIZ);
        (void)bridge_delete_by_name(sc, name);
    }
}

// Creation and destruction.
static int bridge_clone_create(if_clone*, int unit)
{
    auto* sc = kmem_new<bridge_softc>();
    sc->cache_max = 100;
    sc->cache_timeout = 1200;
    sc->sc_bridge_max_age = BSTP_DEFAULT_MAX_AGE;
    sc->sc_bridge_hello_time = BSTP_DEFAULT_HELLO_TIME;
    sc->sc_bridge_forward_delay = BSTP_DEFAULT_FORWARD_DELAY;
    sc->sc_hold_time = BSTP_DEFAULT_HOLD_TIME;
    sc->sc_bridge_priority = BSTP_DEFAULT_BRIDGE_PRIORITY;
    sc->filter_flags = 0;
    // The same value bridge_calc_csum_flags gives a bridge with no members.
    sc->member_csum_tx = ~0u;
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
    // Nothing is sent through the bridge interface itself: the frame is freed and success
    // returned.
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
    // Agrees with bridge_calc_link_state for an empty list; adding a member works it out afresh.
    ifp->if_link_state = LINK_STATE_DOWN;
    if_alloc_sadl(ifp);
    // Registration makes the interface visible to others, so its routines and address are set up
    // beforehand.
    if_register(ifp);
    bpf_attach(ifp, DLT_EN10MB, ETHER_HDR_LEN);
    return 0;
}

static int bridge_clone_destroy(ifnet* ifp)
{
    bridge_softc* sc = bridge_of(ifp);
    if (ifp->if_flags & IFF_RUNNING) {
        // The stop routine is run under the ioctl lock, which is released again before the members
        // are taken off.
        mutex_guard held(ifp->if_ioctl_lock);
        bridge_stop(ifp, 1);
    }
    {
        mutex_guard held(&sc->sc_iflist_lock);
        // Starts again from the head each time, because bridge_delete_member gives up the list
        // lock and the list may change meanwhile. The lock is also dropped around bridge_rtdelete
        // and is held again when the scope ends.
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
    // Only now, since each removal above still needed it to wait for readers.
    pserialize_destroy(sc->sc_iflist_psz);
    mutex_destroy(&sc->sc_iflist_lock);
    callout_halt(&sc->sc_bstpcallout, nullptr);
    callout_destroy(&sc->sc_brcallout);
    callout_destroy(&sc->sc_bstpcallout);
    // The callout that queues ageing work is destroyed first, so nothing can be queued on a work
    // queue that is gone.
    workqueue_destroy(sc->sc_rtage_wq);
    kmem_delete(sc);
    return 0;
}

void bridgeattach(int)
{
    // The node pool and the reference class must exist before the cloner is attached, because from
    // then on bridges can be created and members added.
    bridge_rtnode_pool_init();
    bridge_psref_class = psref_class_create("bridge", IPL_SOFTNET);
    ether_hook.bridge_output = bridge_output;
    if_clone_attach(&bridge_cloner);
}
