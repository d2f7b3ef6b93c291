// The bridge's spanning tree: the classic protocol of IEEE 802.1D, with configuration and topology-change
// notification BPDUs, and the elements of procedure of its clause 8 under their own names.
//
// Everything here runs with the bridge's member-list lock held, which is released only around a
// transmission; a walk that transmits pins its member with a psref across the release.
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if_bridgevar.h"
#include "net/if_ether.h"

// Works out, from received BPDUs and a once-a-second callout, which ports of a bridge forward
// frames and which block. bstp_input and bstp_tick are the two drivers, and both work under
// sc_iflist_lock. When better information arrives, stored information ages out or a port is
// disabled, the same steps run in the same order: root selection, designated port selection, port
// state selection, with each step reading what the one before it wrote. The outcome is kept in the
// bridge_softc and in the members' bif_designated_* fields, from which bstp_transmit_config builds
// what neighbours hear. bstp_initialization has to set the bridge id first, since the comparisons
// rest on it.
const uint8_t bstp_etheraddr[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

// The frames, after their Ethernet header, whose type field is the BPDU's length.
constexpr uint8_t LLC_SAP_BSTP = 0x42, LLC_UI = 0x03;
constexpr uint8_t BSTP_PROTO_VERSION = 0;
constexpr uint8_t BSTP_MSGTYPE_CFG = 0x00, BSTP_MSGTYPE_TCN = 0x80;
constexpr uint8_t BSTP_FLAG_TC = 0x01, BSTP_FLAG_TCA = 0x80;

// The header shared by both kinds of BPDU, and the whole of a topology-change notification.
// bstp_input copies this much first, so that it can check the header and branch on the type before
// it asks for the longer layout.
struct bstp_tcn_unit {
    uint8_t dsap, ssap, control;
    be16 protocol;
    uint8_t version;
    uint8_t type;
};
// The be16 sits at offset 3, so the sum 3 + 2 + 1 + 1 = 7 holds only without padding. The struct
// is copied to and from the frame as raw bytes and relies on that.
static_assert(sizeof(bstp_tcn_unit) == 7);

// Begins with the same seven bytes as bstp_tcn_unit. The four times are carried in the units the
// timers count in, BSTP_TICK_VAL to the second, so they are copied in both directions without
// conversion.
struct bstp_cbpdu {
    uint8_t dsap, ssap, control;
    be16 protocol;
    uint8_t version;
    uint8_t type;
    uint8_t flags;
    be16 root_priority;
    uint8_t root_address[6];
    be32 root_path_cost;
    be16 bridge_priority;
    uint8_t bridge_address[6];
    be16 port_id;
    be16 message_age;
    be16 max_age;
    be16 hello_time;
    be16 forward_delay;
};
// 7 bytes of header, 1 of flags, 8 of root id, 4 of cost, 8 of bridge id, 2 of port id and 4 times
// 2 of times make 38.
static_assert(sizeof(bstp_cbpdu) == 38);

// Timers count up from value towards a limit given at expiry time. Starting a running timer
// restarts it, and a message-age timer starts at the received age instead of zero.
static void timer_start(bstp_timer* t, uint16_t value) { *t = {.active = 1, .value = value}; }
static void timer_stop(bstp_timer* t) { *t = {}; }

// A timer's value one second on. A peer may start a message-age timer anywhere in 16 bits: the sum must not
// wrap round to a young age.
static uint32_t one_second_on(const bstp_timer& t) { return uint32_t{t.value} + BSTP_TICK_VAL; }

// Advances by one second; true when the timer reaches its limit, and it then stops.
static bool timer_expired(bstp_timer* t, uint32_t limit)
{
    if (!t->active)
        return false;
    // The limit is not stored in the timer, so a max age or forward delay newly learned from the
    // root also applies to timers that are already running.
    if (one_second_on(*t) >= limit) {
        timer_stop(t);
        return true;
    }
    t->value = uint16_t(one_second_on(*t));
    return false;
}

static bool uses_stp(const bridge_member* bif) { return bif->bif_flags & IFBIF_STP; }

// Callers that must notice a change of role sample this before bstp_root_selection and compare it
// with the value afterwards.
static bool is_root_bridge(const bridge_softc* sc) { return sc->sc_designated_root == sc->sc_bridge_id; }

// True when the record kept for the port names this bridge and this very port, which is what
// bstp_become_designated_port writes. Any other record was learned from a received BPDU.
static bool is_designated_port(const bridge_softc* sc, const bridge_member* bif)
{
    return bif->bif_designated_bridge == sc->sc_bridge_id && bif->bif_designated_port == bif->bif_port_id;
}

// Puts the priority in the top 16 bits and the address in the low 48, so one integer comparison
// ranks by priority first and address second, and the lower id wins. Priority 0x8000 with address
// bytes 0, 0, 0, 0, 0, 5 gives 0x8000000000000005.
static uint64_t id_of(uint16_t priority, const uint8_t* address)
{
    uint64_t id = priority;
    for (int i = 0; i < 6; i++)
        id = id << 8 | address[i];
    return id;
}

// Takes the low 48 bits from the last byte backwards. The priority above them is dropped here, and
// the caller sends it separately as id >> 48.
static void id_to_address(uint64_t id, uint8_t* address)
{
    for (int i = 5; i >= 0; i--, id >>= 8)
        address[i] = uint8_t(id);
}

// Sends a BPDU out of a member with the lock released; the member stays pinned meanwhile.
static void bstp_send(bridge_softc* sc, bridge_member* bif, mbuf* m)
{
    psref ref;
    // Pinned before the lock is let go, so that the member cannot be freed and a caller walking
    // sc_iflist can step on from it. Other threads may change the tree while the lock is free, so
    // state read before this call may be stale after it.
    psref_acquire(&ref, &bif->bif_psref, bridge_psref_class);
    mutex_exit(&sc->sc_iflist_lock);
    bridge_enqueue(sc, bif->bif_ifp, m, false);
    mutex_enter(&sc->sc_iflist_lock);
    psref_release(&ref, &bif->bif_psref, bridge_psref_class);
}

// A frame with its Ethernet header and LLC length, or null.
static mbuf* bstp_frame(ifnet* ifp, size_t length)
{
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    // The allocation does not wait, so a shortage gives null and the callers then send nothing
    // this time.
    if (m == nullptr)
        return nullptr;
    m->pkthdr.rcvif = ifp->if_index;
    m->pkthdr.len = m->len = int(ETHER_HDR_LEN + length);
    auto* eh = m->data_as<ether_header>();
    memcpy(eh->ether_dhost, bstp_etheraddr, ETHER_ADDR_LEN);
    memcpy(eh->ether_shost, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    // The length leaves out the Ethernet header, high byte first: a configuration BPDU gives 0x00,
    // 0x26. A receiver uses it to tell the BPDU from the padding of a short frame.
    eh->ether_type[0] = uint8_t(length >> 8);
    eh->ether_type[1] = uint8_t(length);
    m->flags |= MF_MCAST;
    return m;
}

// Fills the member's bif_config_bpdu from the bridge's present state, then lays it out for the
// wire. While the hold timer runs it only marks the request pending; bstp_tick sends once the
// timer expires, so several requests within the hold time collapse into one BPDU.
static void bstp_transmit_config(bridge_softc* sc, bridge_member* bif)
{
    if (bif->bif_hold_timer.active) {
        bif->bif_config_pending = 1;
        return;
    }
    bstp_config_unit& cu = bif->bif_config_bpdu;
    cu.cu_message_type = BSTP_MSGTYPE_CFG;
    cu.cu_rootid = sc->sc_designated_root;
    cu.cu_root_path_cost = sc->sc_root_path_cost;
    cu.cu_bridge_id = sc->sc_bridge_id;
    cu.cu_port_id = bif->bif_port_id;
    // The root sends age 0. Another bridge sends the age held at its root port plus one second, so
    // information grows older at each hop and dies out even if it circulates after the root is
    // gone. The root port is tested for null because the timer is read through it.
    const uint32_t message_age = is_root_bridge(sc) || sc->sc_root_port == nullptr
                                     ? 0
                                     : one_second_on(sc->sc_root_port->bif_message_age_timer);
    cu.cu_message_age = uint16_t(message_age);
    cu.cu_max_age = sc->sc_max_age;
    cu.cu_hello_time = sc->sc_hello_time;
    cu.cu_forward_delay = sc->sc_forward_delay;
    cu.cu_topology_change_acknowledgment = bif->bif_topology_change_acknowledge;
    cu.cu_topology_change = sc->sc_topology_change;
    // Compares the 32-bit age, so that one too large for the 16-bit field cannot pass as young.
    // Returning here leaves the acknowledgment and pending flags set and the hold timer untouched.
    if (message_age >= sc->sc_max_age)
        return; // what the root said is too old to pass on

    // Both flags are cleared before the send, which drops the lock: a notification that arrives
    // meanwhile sets its flag again, and clearing afterwards would lose it. The value to send was
    // already copied into cu.
    bif->bif_topology_change_acknowledge = 0;
    bif->bif_config_pending = 0;
    ifnet* ifp = bif->bif_ifp;
    if (ifp->if_flags & IFF_RUNNING) {
        if (mbuf* m = bstp_frame(ifp, sizeof(bstp_cbpdu))) {
            bstp_cbpdu bpdu;
            memset(&bpdu, 0, sizeof bpdu);
            bpdu.dsap = bpdu.ssap = LLC_SAP_BSTP;
            bpdu.control = LLC_UI;
            bpdu.protocol = 0;
            bpdu.version = BSTP_PROTO_VERSION;
            bpdu.type = cu.cu_message_type;
            bpdu.flags = uint8_t((cu.cu_topology_change ? BSTP_FLAG_TC : 0) |
                                 (cu.cu_topology_change_acknowledgment ? BSTP_FLAG_TCA : 0));
            bpdu.root_priority = uint16_t(cu.cu_rootid >> 48);
            id_to_address(cu.cu_rootid, bpdu.root_address);
            bpdu.root_path_cost = cu.cu_root_path_cost;
            bpdu.bridge_priority = uint16_t(cu.cu_bridge_id >> 48);
            id_to_address(cu.cu_bridge_id, bpdu.bridge_address);
            bpdu.port_id = cu.cu_port_id;
            bpdu.message_age = cu.cu_message_age;
            bpdu.max_age = cu.cu_max_age;
            bpdu.hello_time = cu.cu_hello_time;
            bpdu.forward_delay = cu.cu_forward_delay;
            memcpy(m->data + ETHER_HDR_LEN, &bpdu, sizeof bpdu);
            bstp_send(sc, bif, m);
        }
    }
    // Started whether or not a frame went out, so an interface that is not running or a missing
    // buffer does not lead to an immediate retry.
    timer_start(&bif->bif_hold_timer, 0);
}

// Reports a change towards the root through the root port, and does nothing when there is none, as
// on the root itself. It does not wait for an answer: sc_tcn_timer makes bstp_tick call it again
// until a configuration BPDU on the root port carries the acknowledgment.
static void bstp_transmit_tcn(bridge_softc* sc)
{
    bridge_member* bif = sc->sc_root_port;
    if (bif == nullptr)
        return;
    ifnet* ifp = bif->bif_ifp;
    if (!(ifp->if_flags & IFF_RUNNING))
        return;
    mbuf* m = bstp_frame(ifp, sizeof(bstp_tcn_unit));
    if (m == nullptr)
        return;
    bstp_tcn_unit bpdu;
    bpdu.dsap = bpdu.ssap = LLC_SAP_BSTP;
    bpdu.control = LLC_UI;
    bpdu.protocol = 0;
    bpdu.version = BSTP_PROTO_VERSION;
    bpdu.type = BSTP_MSGTYPE_TCN;
    memcpy(m->data + ETHER_HDR_LEN, &bpdu, sizeof bpdu);
    bstp_send(sc, bif, m);
}

static void bstp_config_bpdu_generation(bridge_softc* sc)
{
    for (bridge_member* bif : sc->sc_iflist) {
        if (!uses_stp(bif) || !is_designated_port(sc, bif) || bif->bif_state == BSTP_IFSTATE_DISABLED)
            continue;
        if (bif->bif_hold_timer.active)
            bif->bif_config_pending = 1;
        else
            bstp_transmit_config(sc, bif);
    }
}

// Records this bridge's own view as the port's information, after which is_designated_port holds.
// The root and cost are copies, so they go stale when root selection changes them, and
// bstp_designated_port_selection rewrites them.
static void bstp_become_designated_port(bridge_softc* sc, bridge_member* bif)
{
    bif->bif_designated_root = sc->sc_designated_root;
    bif->bif_designated_cost = sc->sc_root_path_cost;
    bif->bif_designated_bridge = sc->sc_bridge_id;
    bif->bif_designated_port = bif->bif_port_id;
}

static void bstp_root_selection(bridge_softc* sc)
{
    bridge_member* best = nullptr;
    for (bridge_member* bif : sc->sc_iflist) {
        // A candidate is an enabled port that heard of a root with a lower id than ours. Ports we
        // are designated on only repeat our own claim, and a root id equal to or above ours means
        // that we are the better root.
        if (!uses_stp(bif) || is_designated_port(sc, bif) || bif->bif_state == BSTP_IFSTATE_DISABLED ||
            bif->bif_designated_root >= sc->sc_bridge_id)
            continue;
        if (best == nullptr) {
            best = bif;
            continue;
        }
        // The cost of reaching the root through this port: what the neighbour advertises plus the
        // port's own cost. An advertised 10 over a port of cost 19 gives 29 and beats an
        // advertised 0 over a port of cost 100.
        const uint32_t cost = bif->bif_designated_cost + bif->bif_path_cost;
        const uint32_t best_cost = best->bif_designated_cost + best->bif_path_cost;
        // The first field that differs decides, and the lower value wins: root id, cost,
        // neighbour's bridge id, neighbour's port id, then our own port id.
        bool better;
        if (bif->bif_designated_root != best->bif_designated_root)
            better = bif->bif_designated_root < best->bif_designated_root;
        else if (cost != best_cost)
            better = cost < best_cost;
        else if (bif->bif_designated_bridge != best->bif_designated_bridge)
            better = bif->bif_designated_bridge < best->bif_designated_bridge;
        else if (bif->bif_designated_port != best->bif_designated_port)
            better = bif->bif_designated_port < best->bif_designated_port;
        else
            better = bif->bif_port_id < best->bif_port_id;
        if (better)
            best = bif;
    }
    // Null means that no port offers a better root, so this bridge takes the role itself with cost
    // 0.
    sc->sc_root_port = best;
    if (best == nullptr) {
        sc->sc_designated_root = sc->sc_bridge_id;
        sc->sc_root_path_cost = 0;
    } else {
        sc->sc_designated_root = best->bif_designated_root;
        sc->sc_root_path_cost = best->bif_designated_cost + best->bif_path_cost;
    }
}

static void bstp_designated_port_selection(bridge_softc* sc)
{
    for (bridge_member* bif : sc->sc_iflist) {
        if (!uses_stp(bif))
            continue;
        // The port becomes ours if it already was, which refreshes its root and cost, if its
        // record names a root other than the chosen one, or if we offer the better path by cost,
        // then bridge id, then port id. With a root path cost of 29 we take over a segment that
        // advertises 38 and leave one that advertises 19.
        if (is_designated_port(sc, bif) || bif->bif_designated_root != sc->sc_designated_root ||
            sc->sc_root_path_cost < bif->bif_designated_cost ||
            (sc->sc_root_path_cost == bif->bif_designated_cost &&
             (sc->sc_bridge_id < bif->bif_designated_bridge ||
              (sc->sc_bridge_id == bif->bif_designated_bridge &&
               bif->bif_port_id <= bif->bif_designated_port))))
            bstp_become_designated_port(sc, bif);
    }
}

static void bstp_topology_change_detection(bridge_softc* sc)
{
    // The root announces the change itself, through the flag in its configuration BPDUs, for as
    // long as the timer runs. Another bridge sends a notification and starts the repeat timer, but
    // not while an earlier change is still unacknowledged.
    if (is_root_bridge(sc)) {
        sc->sc_topology_change = 1;
        timer_start(&sc->sc_topology_change_timer, 0);
    } else if (!sc->sc_topology_change_detected) {
        bstp_transmit_tcn(sc);
        timer_start(&sc->sc_tcn_timer, 0);
    }
    sc->sc_topology_change_detected = 1;
}

static void bstp_make_forwarding(bridge_member* bif)
{
    // Acts on a blocking port only. State selection calls this again and again, and a port already
    // listening or learning must not have its forward delay restarted, nor a disabled one be
    // woken.
    if (bif->bif_state == BSTP_IFSTATE_BLOCKING) {
        bif->bif_state = BSTP_IFSTATE_LISTENING;
        timer_start(&bif->bif_forward_delay_timer, 0);
    }
}

static void bstp_make_blocking(bridge_softc* sc, bridge_member* bif)
{
    if (bif->bif_state == BSTP_IFSTATE_DISABLED || bif->bif_state == BSTP_IFSTATE_BLOCKING)
        return;
    // Tested before the state is overwritten. A port that was merely listening had neither learned
    // addresses nor forwarded frames, so its blocking is not a change worth reporting.
    if ((bif->bif_state == BSTP_IFSTATE_FORWARDING || bif->bif_state == BSTP_IFSTATE_LEARNING) &&
        bif->bif_change_detection_enabled)
        bstp_topology_change_detection(sc);
    bif->bif_state = BSTP_IFSTATE_BLOCKING;
    timer_stop(&bif->bif_forward_delay_timer);
}

static void bstp_port_state_selection(bridge_softc* sc)
{
    for (bridge_member* bif : sc->sc_iflist) {
        if (!uses_stp(bif))
            continue;
        if (bif == sc->sc_root_port) {
            // The root port does not send configuration BPDUs. A pending request left set would
            // make bstp_tick send one when the hold timer expires.
            bif->bif_config_pending = 0;
            bif->bif_topology_change_acknowledge = 0;
            bstp_make_forwarding(bif);
        } else if (is_designated_port(sc, bif)) {
            // The information on a designated port is our own and does not age. Disabled ports
            // come through here too, since disabling records them as designated, and
            // bstp_make_forwarding leaves them as they are.
            timer_stop(&bif->bif_message_age_timer);
            bstp_make_forwarding(bif);
        } else {
            bif->bif_config_pending = 0;
            bif->bif_topology_change_acknowledge = 0;
            bstp_make_blocking(sc, bif);
        }
    }
}

// What follows when this bridge has just become the root.
static void bstp_became_root(bridge_softc* sc)
{
    // The times in use until now came from the former root; a root uses its own configured ones
    // and hands them to the others.
    sc->sc_max_age = sc->sc_bridge_max_age;
    sc->sc_hello_time = sc->sc_bridge_hello_time;
    sc->sc_forward_delay = sc->sc_bridge_forward_delay;
    // is_root_bridge already holds here, so this sets the topology-change flag, and it comes
    // before the BPDUs are generated so that they carry it. The notification timer then stops,
    // because there is no root port left to notify through.
    bstp_topology_change_detection(sc);
    timer_stop(&sc->sc_tcn_timer);
    bstp_config_bpdu_generation(sc);
    timer_start(&sc->sc_hello_timer, 0);
}

// The port starts out designated and blocking, and state selection then moves it on to listening.
// No root selection is needed, since a port that holds our own record is not a candidate for root
// port.
static void bstp_enable_port(bridge_softc* sc, bridge_member* bif)
{
    bstp_become_designated_port(sc, bif);
    bif->bif_state = BSTP_IFSTATE_BLOCKING;
    bif->bif_topology_change_acknowledge = 0;
    bif->bif_config_pending = 0;
    bif->bif_change_detection_enabled = 1;
    timer_stop(&bif->bif_message_age_timer);
    timer_stop(&bif->bif_forward_delay_timer);
    timer_stop(&bif->bif_hold_timer);
    bstp_port_state_selection(sc);
}

static void bstp_disable_port(bridge_softc* sc, bridge_member* bif)
{
    // Sampled before root selection, because losing the root port may turn this bridge into the
    // root, and bstp_became_root must run on that change only.
    const bool was_root = is_root_bridge(sc);
    bstp_become_designated_port(sc, bif);
    bif->bif_state = BSTP_IFSTATE_DISABLED;
    bif->bif_topology_change_acknowledge = 0;
    bif->bif_config_pending = 0;
    timer_stop(&bif->bif_message_age_timer);
    timer_stop(&bif->bif_forward_delay_timer);
    bstp_root_selection(sc);
    bstp_designated_port_selection(sc);
    bstp_port_state_selection(sc);
    if (is_root_bridge(sc) && !was_root)
        bstp_became_root(sc);
}

static bool bstp_supersedes_port_info(const bridge_softc* sc, const bridge_member* bif,
                                      const bstp_config_unit& cu)
{
    if (cu.cu_rootid != bif->bif_designated_root)
        return cu.cu_rootid < bif->bif_designated_root;
    if (cu.cu_root_path_cost != bif->bif_designated_cost)
        return cu.cu_root_path_cost < bif->bif_designated_cost;
    if (cu.cu_bridge_id != bif->bif_designated_bridge)
        return cu.cu_bridge_id < bif->bif_designated_bridge;
    // Root, cost and bridge all equal the stored record here. If another bridge sent it, this is
    // the designated bridge repeating itself, and accepting it restarts the message-age timer. If
    // we sent it, two of our ports share a segment, and the one with the lower port id keeps it.
    if (cu.cu_bridge_id != sc->sc_bridge_id)
        return true;
    return cu.cu_port_id <= bif->bif_designated_port;
}

static void bstp_received_config_bpdu(bridge_softc* sc, bridge_member* bif, const bstp_config_unit& cu)
{
    const bool was_root = is_root_bridge(sc);
    if (!bstp_supersedes_port_info(sc, bif, cu)) {
        // The sender knows less than we do. On a segment we are designated for, answering with our
        // own configuration corrects it; elsewhere that is left to the designated bridge.
        if (is_designated_port(sc, bif))
            bstp_transmit_config(sc, bif);
        return;
    }
    bif->bif_designated_root = cu.cu_rootid;
    bif->bif_designated_cost = cu.cu_root_path_cost;
    bif->bif_designated_bridge = cu.cu_bridge_id;
    bif->bif_designated_port = cu.cu_port_id;
    // Starts from the age the BPDU brought, so the time spent on earlier hops counts towards max
    // age.
    timer_start(&bif->bif_message_age_timer, cu.cu_message_age);
    bstp_root_selection(sc);
    bstp_designated_port_selection(sc);
    bstp_port_state_selection(sc);
    // Only the root sends hellos on its own timer. From now on BPDUs are passed along when they
    // arrive on the root port. A change still being announced is handed to the new root as a
    // notification.
    if (was_root && !is_root_bridge(sc)) {
        timer_stop(&sc->sc_hello_timer);
        if (sc->sc_topology_change_detected) {
            timer_stop(&sc->sc_topology_change_timer);
            bstp_transmit_tcn(sc);
            timer_start(&sc->sc_tcn_timer, 0);
        }
    }
    // Tested after selection, since this very BPDU may have made the port the root port. The
    // root's times and flag are stored before the BPDUs are generated, because those are built
    // from them.
    if (bif == sc->sc_root_port) {
        sc->sc_max_age = cu.cu_max_age;
        sc->sc_hello_time = cu.cu_hello_time;
        sc->sc_forward_delay = cu.cu_forward_delay;
        sc->sc_topology_change = cu.cu_topology_change;
        bstp_config_bpdu_generation(sc);
        if (cu.cu_topology_change_acknowledgment) {
            sc->sc_topology_change_detected = 0;
            timer_stop(&sc->sc_tcn_timer);
        }
    }
}

static void bstp_received_tcn_bpdu(bridge_softc* sc, bridge_member* bif)
{
    if (!is_designated_port(sc, bif))
        return;
    bstp_topology_change_detection(sc);
    // Set before transmitting, so that the reply carries the acknowledgment. If the hold timer
    // delays the reply, the flag stays set until the BPDU is really built.
    bif->bif_topology_change_acknowledge = 1;
    bstp_transmit_config(sc, bif);
}

void bstp_input(bridge_softc* sc, bridge_member* bif, mbuf* m0)
{
    mbuf_chain m(m0);
    // The packet length is checked before m_pullup, which fails and frees the chain when asked for
    // more bytes than there are.
    if (!uses_stp(bif) || m->pkthdr.len < int(ETHER_HDR_LEN))
        return;
    if (m->len < int(ETHER_HDR_LEN) && !(*m.out() = m_pullup(m.release(), ETHER_HDR_LEN)))
        return;
    const auto* eh = m->data_as<ether_header>();
    // In this framing the field is a length. A frame whose field is an Ethernet type, such as
    // 0x0800, reads as 2048 and goes on to be rejected by the LLC and protocol checks.
    const unsigned length = unsigned(eh->ether_type[0]) << 8 | eh->ether_type[1];
    if (length < sizeof(bstp_tcn_unit))
        return;
    m_adj(m, ETHER_HDR_LEN);
    if (m->pkthdr.len > int(length))
        m_adj(m, int(length) - int(m->pkthdr.len)); // the padding, from the back
    if (m->pkthdr.len < int(sizeof(bstp_tcn_unit)) ||
        (m->len < int(sizeof(bstp_tcn_unit)) && !(*m.out() = m_pullup(m.release(), sizeof(bstp_tcn_unit)))))
        return;
    bstp_tcn_unit head;
    memcpy(&head, m->data, sizeof head);
    if (head.dsap != LLC_SAP_BSTP || head.ssap != LLC_SAP_BSTP || head.control != LLC_UI ||
        uint16_t(head.protocol) != 0 || head.version != BSTP_PROTO_VERSION)
        return;
    if (head.type != BSTP_MSGTYPE_CFG && head.type != BSTP_MSGTYPE_TCN)
        return;

    bstp_config_unit cu = {};
    if (head.type == BSTP_MSGTYPE_CFG) {
        // Checks the whole packet's length only, as m_copydata gathers the bytes even when they
        // lie in several buffers.
        if (m->pkthdr.len < int(sizeof(bstp_cbpdu)))
            return;
        bstp_cbpdu bpdu;
        m_copydata(m, 0, sizeof bpdu, &bpdu);
        cu.cu_rootid = id_of(bpdu.root_priority, bpdu.root_address);
        cu.cu_root_path_cost = bpdu.root_path_cost;
        cu.cu_bridge_id = id_of(bpdu.bridge_priority, bpdu.bridge_address);
        cu.cu_port_id = bpdu.port_id;
        cu.cu_message_age = bpdu.message_age;
        cu.cu_max_age = bpdu.max_age;
        cu.cu_hello_time = bpdu.hello_time;
        cu.cu_forward_delay = bpdu.forward_delay;
        cu.cu_topology_change_acknowledgment = bpdu.flags & BSTP_FLAG_TCA ? 1 : 0;
        cu.cu_topology_change = bpdu.flags & BSTP_FLAG_TC ? 1 : 0;
    }

    // Parsing touches nothing but the frame, so the lock is taken only here. The port's state is
    // read under it because bstp_tick may be disabling the port.
    mutex_guard held(&sc->sc_iflist_lock);
    if (bif->bif_state == BSTP_IFSTATE_DISABLED)
        return;
    if (head.type == BSTP_MSGTYPE_CFG)
        bstp_received_config_bpdu(sc, bif, cu);
    else
        bstp_received_tcn_bpdu(sc, bif);
}

// The member that was the root port leaves the bridge: the lock is let go of before the member is freed and
// before the tree is computed afresh, and the timers must not find it meanwhile.
void bstp_member_removed(bridge_softc* sc, const bridge_member* bif)
{
    // The pointer is only compared, and a port other than the root port needs no new election
    // here. The member must already be off sc_iflist, or root selection could pick it again.
    if (sc->sc_root_port != bif)
        return;
    bstp_root_selection(sc);
    bstp_designated_port_selection(sc);
    bstp_port_state_selection(sc);
    if (is_root_bridge(sc))
        bstp_became_root(sc);
}

// Polls the links first, so that the later steps work on the present set of enabled ports, then
// runs the bridge's timers and after them the members' timers. It rearms itself at the end.
static void bstp_tick(void* arg)
{
    auto* sc = static_cast<bridge_softc*>(arg);
    mutex_enter(&sc->sc_iflist_lock);

    for (bridge_member* bif : sc->sc_iflist) {
        if (!uses_stp(bif))
            continue;
        const ifnet* ifp = bif->bif_ifp;
        const bool link_usable = (ifp->if_flags & IFF_UP) && ifp->if_link_state != LINK_STATE_DOWN;
        if (link_usable && bif->bif_state == BSTP_IFSTATE_DISABLED)
            bstp_enable_port(sc, bif);
        else if (!link_usable && bif->bif_state != BSTP_IFSTATE_DISABLED)
            bstp_disable_port(sc, bif);
    }

    if (timer_expired(&sc->sc_hello_timer, sc->sc_hello_time)) {
        bstp_config_bpdu_generation(sc);
        timer_start(&sc->sc_hello_timer, 0);
    }
    if (timer_expired(&sc->sc_tcn_timer, sc->sc_bridge_hello_time)) {
        bstp_transmit_tcn(sc);
        timer_start(&sc->sc_tcn_timer, 0);
    }
    // Computed afresh at each tick, because the root's times may have changed, and in 32 bits,
    // because 40000 + 30000 would not fit in 16.
    sc->sc_topology_change_time = uint32_t{sc->sc_max_age} + sc->sc_forward_delay;
    if (timer_expired(&sc->sc_topology_change_timer, sc->sc_topology_change_time)) {
        sc->sc_topology_change_detected = 0;
        sc->sc_topology_change = 0;
    }

    for (bridge_member* bif : sc->sc_iflist) {
        if (!uses_stp(bif) || !timer_expired(&bif->bif_message_age_timer, sc->sc_max_age))
            continue;
        const bool was_root = is_root_bridge(sc);
        // The neighbour has gone silent for too long, so its claim is replaced by ours and the
        // tree is elected again. The role is sampled per port, as one expiry may already have made
        // this bridge the root.
        bstp_become_designated_port(sc, bif);
        bstp_root_selection(sc);
        bstp_designated_port_selection(sc);
        bstp_port_state_selection(sc);
        if (is_root_bridge(sc) && !was_root)
            bstp_became_root(sc);
    }

    for (bridge_member* bif : sc->sc_iflist) {
        if (!uses_stp(bif))
            continue;
        if (timer_expired(&bif->bif_forward_delay_timer, sc->sc_forward_delay)) {
            // A port waits out the forward delay twice, once listening and once learning. With a
            // delay of 15 seconds it forwards after about 30.
            if (bif->bif_state == BSTP_IFSTATE_LISTENING) {
                bif->bif_state = BSTP_IFSTATE_LEARNING;
                timer_start(&bif->bif_forward_delay_timer, 0);
            } else if (bif->bif_state == BSTP_IFSTATE_LEARNING) {
                bif->bif_state = BSTP_IFSTATE_FORWARDING;
                bool designated_somewhere = false;
                for (bridge_member* other : sc->sc_iflist)
                    if (uses_stp(other) && other->bif_designated_bridge == sc->sc_bridge_id)
                        designated_somewhere = true;
                if (designated_somewhere && bif->bif_change_detection_enabled)
                    bstp_topology_change_detection(sc);
            }
        }
        // The timer is tested first, so that it advances even when nothing is pending.
        // Transmitting a pending BPDU starts it again.
        if (timer_expired(&bif->bif_hold_timer, sc->sc_hold_time) && bif->bif_config_pending)
            bstp_transmit_config(sc, bif);
    }

    const bool running = sc->sc_if.if_flags & IFF_RUNNING;
    mutex_exit(&sc->sc_iflist_lock);
    // A bridge that is no longer running lets the callout lapse; bstp_initialization arms it
    // again.
    if (running)
        callout_schedule(&sc->sc_bstpcallout, hz);
}

void bstp_initialization(bridge_softc* sc)
{
    const uint8_t* lowest = nullptr;
    {
        mutex_guard held(&sc->sc_iflist_lock);
        for (bridge_member* bif : sc->sc_iflist) {
            if (!uses_stp(bif) || bif->bif_ifp->if_type != IFT_ETHER)
                continue;
            // Priority in the high byte and the low byte of the interface index below it: priority
            // 128 on index 3 gives 0x8003, so priority outranks the index when port ids are
            // compared.
            bif->bif_port_id = uint16_t(bif->bif_priority << 8 | (bif->bif_ifp->if_index & 0xff));
            const uint8_t* address = CLLADDR(bif->bif_ifp->if_sadl);
            if (lowest == nullptr || memcmp(address, lowest, ETHER_ADDR_LEN) < 0)
                lowest = address;
        }
        if (lowest)
            sc->sc_bridge_id = id_of(sc->sc_bridge_priority, lowest);
    }
    // No Ethernet member runs the protocol, so there is no address to build an id from. The lock
    // was released at the end of the block above because bstp_stop takes it itself.
    if (lowest == nullptr) {
        bstp_stop(sc);
        return;
    }

    mutex_guard held(&sc->sc_iflist_lock);
    // The bridge starts by claiming to be the root, at cost 0 and without a root port, until a
    // received BPDU shows a better one.
    sc->sc_designated_root = sc->sc_bridge_id;
    sc->sc_root_path_cost = 0;
    sc->sc_root_port = nullptr;
    sc->sc_max_age = sc->sc_bridge_max_age;
    sc->sc_hello_time = sc->sc_bridge_hello_time;
    sc->sc_forward_delay = sc->sc_bridge_forward_delay;
    sc->sc_topology_change_time = uint32_t{sc->sc_max_age} + sc->sc_forward_delay;
    sc->sc_topology_change_detected = 0;
    sc->sc_topology_change = 0;
    timer_stop(&sc->sc_tcn_timer);
    timer_stop(&sc->sc_topology_change_timer);
    if (!callout_pending(&sc->sc_bstpcallout))
        callout_reset(&sc->sc_bstpcallout, hz, bstp_tick, sc);

    for (bridge_member* bif : sc->sc_iflist) {
        if (uses_stp(bif))
            bstp_enable_port(sc, bif);
        else
            bstp_disable_port(sc, bif);
    }
    bstp_port_state_selection(sc);
    bstp_config_bpdu_generation(sc);
    timer_start(&sc->sc_hello_timer, 0);
}

void bstp_stop(bridge_softc* sc)
{
    mutex_guard held(&sc->sc_iflist_lock);
    // With the ports marked disabled, bstp_input drops the BPDUs that still arrive.
    for (bridge_member* bif : sc->sc_iflist) {
        bif->bif_state = BSTP_IFSTATE_DISABLED;
        timer_stop(&bif->bif_hold_timer);
        timer_stop(&bif->bif_message_age_timer);
        timer_stop(&bif->bif_forward_delay_timer);
    }
    callout_stop(&sc->sc_bstpcallout);
    timer_stop(&sc->sc_topology_change_timer);
    timer_stop(&sc->sc_tcn_timer);
    timer_stop(&sc->sc_hello_timer);
}
