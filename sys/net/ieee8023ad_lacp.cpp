// IEEE 802.3ad link aggregation control (clause 43) and the marker responder, for the ports of an Ethernet
// aggregation. Each port runs the receive, periodic-transmit, mux and transmit machines once a second from
// the aggregation's monitor; ports whose ends agree on (system, key) share an aggregator, and the aggregator
// with the most bandwidth carries the traffic. Everything here runs under the aggregation's sc_lock.
#include "abi/if_media.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if_agrvar.h"
#include "net/if_media.h"

static_assert(MHLEN >= 124);

int lacpdebug = 0;

namespace {

constexpr uint8_t LACP_STATE_ACTIVITY = 0x01;
constexpr uint8_t LACP_STATE_TIMEOUT = 0x02;
constexpr uint8_t LACP_STATE_AGGREGATION = 0x04;
constexpr uint8_t LACP_STATE_SYNC = 0x08;
constexpr uint8_t LACP_STATE_COLLECTING = 0x10;
constexpr uint8_t LACP_STATE_DISTRIBUTING = 0x20;
constexpr uint8_t LACP_STATE_DEFAULTED = 0x40;
constexpr uint8_t LACP_STATE_EXPIRED = 0x80;

constexpr const char* lacp_state_bits[8] = {"ACTIVITY",   "TIMEOUT",      "AGGREGATION", "SYNC",
                                            "COLLECTING", "DISTRIBUTING", "DEFAULTED",   "EXPIRED"};

constexpr int LACP_FAST_PERIODIC_TIME = 1, LACP_SLOW_PERIODIC_TIME = 30;
constexpr int LACP_SHORT_TIMEOUT_TIME = 3, LACP_LONG_TIMEOUT_TIME = 90;
constexpr int LACP_AGGREGATE_WAIT_TIME = 2;

constexpr int SLOWPROTOCOLS_PDU_LEN = 124;
constexpr uint8_t SLOWPROTOCOLS_SUBTYPE_LACP = 1, SLOWPROTOCOLS_SUBTYPE_MARKER = 2;

// One end's information, in wire order.
struct [[gnu::packed]] lacp_peerinfo {
    uint8_t lip_systemid[8]; // priority (big-endian), then the address
    uint8_t lip_key[2];
    uint8_t lip_portid[4]; // priority, then number
    uint8_t lip_state;
    uint8_t lip_resv[3];
};
static_assert(sizeof(lacp_peerinfo) == 18);

struct [[gnu::packed]] tlvhdr {
    uint8_t type, length;
};

struct [[gnu::packed]] lacpdu {
    uint8_t ldu_eh[ETHER_HDR_LEN];
    uint8_t ldu_subtype, ldu_version;
    tlvhdr ldu_tlv_actor;
    lacp_peerinfo ldu_actor;
    tlvhdr ldu_tlv_partner;
    lacp_peerinfo ldu_partner;
    tlvhdr ldu_tlv_collector;
    uint8_t ldu_collector_maxdelay[2];
    uint8_t ldu_resv0[12];
    tlvhdr ldu_tlv_term;
    uint8_t ldu_resv[50];
};
static_assert(sizeof(lacpdu) == SLOWPROTOCOLS_PDU_LEN);

struct [[gnu::packed]] marker_pdu {
    uint8_t mdu_eh[ETHER_HDR_LEN];
    uint8_t mdu_subtype, mdu_version;
    tlvhdr mdu_tlv;
    uint8_t mdu_rq_port[2];
    uint8_t mdu_rq_system[6];
    uint8_t mdu_rq_xid[4];
    uint8_t mdu_pad[2];
    tlvhdr mdu_tlv_term;
    uint8_t mdu_resv[90];
};
static_assert(sizeof(marker_pdu) == SLOWPROTOCOLS_PDU_LEN);

constexpr tlvhdr lacp_info_tlv_template[] = {{1, 20}, {2, 20}, {3, 16}, {0, 0}};
constexpr tlvhdr marker_info_tlv_template[] = {{1, 16}, {0, 0}};
constexpr tlvhdr marker_response_tlv_template[] = {{2, 16}, {0, 0}};

constexpr lacp_peerinfo lacp_partner_admin = {{0xff, 0xff, 0, 0, 0, 0, 0, 0},
                                              {0, 0},
                                              {0xff, 0xff, 0, 0},
                                              LACP_STATE_AGGREGATION | LACP_STATE_SYNC |
                                                  LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING,
                                              {}};

} // namespace

enum lacp_mux_state : int {
    LACP_MUX_DETACHED,
    LACP_MUX_WAITING,
    LACP_MUX_ATTACHED,
    LACP_MUX_COLLECTING,
    LACP_MUX_DISTRIBUTING
};
enum lacp_selected : int { LACP_UNSELECTED = 0, LACP_SELECTED = 2 };
enum lacp_timer : int { LACP_TIMER_CURRENT_WHILE, LACP_TIMER_PERIODIC, LACP_TIMER_WAIT_WHILE, LACP_NTIMER };
constexpr uint32_t LACP_PORT_NTT = 0x1;

struct lacp_port {
    list_link<lacp_port> lp_dist_q;
    agr_port* lp_agrport;
    lacp_peerinfo lp_partner;
    lacp_peerinfo lp_actor;
    int lp_last_lacpdu_sent;
    lacp_mux_state lp_mux_state;
    lacp_selected lp_selected;
    uint32_t lp_flags;
    int lp_media;
    int lp_timer[LACP_NTIMER];
    lacp_aggregator* lp_aggregator;
};

struct lacp_aggregator {
    list_link<lacp_aggregator> la_q;
    int la_refcnt;
    int la_nports; // distributing
    list<lacp_port, &lacp_port::lp_dist_q> la_ports;
    lacp_peerinfo la_partner;
    lacp_peerinfo la_actor;
    int la_pending;
};

struct lacp_softc {
    lacp_aggregator* lsc_active_aggregator;
    list<lacp_aggregator, &lacp_aggregator::la_q> lsc_aggregators;
    volatile bool lsc_suppress_distributing;
    callout lsc_transit_callout;
};

namespace {

lacp_softc* lacp_of(agr_softc* sc) { return sc->sc_lacp; }
agr_softc* agr_of_port(lacp_port* lp) { return lp->lp_agrport->port_agr; }

// Byte-wise, as memcmp: the system, key and port; the system alone.
int lacp_compare_peerinfo(const lacp_peerinfo& a, const lacp_peerinfo& b) { return memcmp(&a, &b, 14); }
int lacp_compare_systemid(const lacp_peerinfo& a, const lacp_peerinfo& b) { return memcmp(&a, &b, 8); }
bool compare(const void* a, const void* b, size_t n) { return memcmp(a, b, n) != 0; }

bool active(const lacp_peerinfo& p) { return p.lip_state & LACP_STATE_ACTIVITY; }
bool aggregatable(const lacp_peerinfo& p) { return p.lip_state & LACP_STATE_AGGREGATION; }
bool timeout_short(const lacp_peerinfo& p) { return p.lip_state & LACP_STATE_TIMEOUT; }

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Debugging output.
[[gnu::format(printf, 2, 3)]] void lacp_dprintf(const lacp_port* lp, const char* format, ...)
{
    if (!lacpdebug)
        return;
    if (lp)
        printf("%s: ", lp->lp_agrport->port_ifp->if_xname);
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

constexpr size_t LACP_LAGIDSTR_MAX = 82, LACP_STATESTR_MAX = 256;

const char* lacp_format_mac(const uint8_t* mac, char* buf, size_t size)
{
    snprintf(buf, size, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

const char* lacp_format_systemid(const lacp_peerinfo& p, char* buf, size_t size)
{
    char mac[24];
    snprintf(buf, size, "%04X,%s", get16(p.lip_systemid),
             lacp_format_mac(p.lip_systemid + 2, mac, sizeof mac));
    return buf;
}

const char* lacp_format_portid(const lacp_peerinfo& p, char* buf, size_t size)
{
    snprintf(buf, size, "%04X,%04X", get16(p.lip_portid), get16(p.lip_portid + 2));
    return buf;
}

const char* lacp_format_partner(const lacp_peerinfo& p, char* buf, size_t size)
{
    char system[40];
    char port[12];
    snprintf(buf, size, "(%s,%04X,%s)", lacp_format_systemid(p, system, sizeof system), get16(p.lip_key),
             lacp_format_portid(p, port, sizeof port));
    return buf;
}

const char* lacp_format_lagid(const lacp_peerinfo& a, const lacp_peerinfo& b, char* buf, size_t size)
{
    char x[LACP_LAGIDSTR_MAX], y[LACP_LAGIDSTR_MAX];
    snprintf(buf, size, "[%s,%s]", lacp_format_partner(a, x, sizeof x), lacp_format_partner(b, y, sizeof y));
    return buf;
}

const char* lacp_format_lagid_aggregator(const lacp_aggregator* la, char* buf, size_t size)
{
    if (la == nullptr) {
        snprintf(buf, size, "(none)");
        return buf;
    }
    return lacp_format_lagid(la->la_actor, la->la_partner, buf, size);
}

const char* lacp_format_state(uint8_t state, char* buf, size_t size)
{
    size_t used = 0;
    buf[0] = '\0';
    for (int bit = 0; bit < 8; bit++)
        if (state & (1u << bit))
            used += size_t(snprintf(buf + used, used < size ? size - used : 0, "%s%s", used ? "," : "",
                                    lacp_state_bits[bit]));
    return buf;
}

void lacp_dump_lacpdu(const lacpdu* du)
{
    if (!lacpdebug)
        return;
    char buf[LACP_LAGIDSTR_MAX], state[LACP_STATESTR_MAX];
    printf("actor=%s\n", lacp_format_partner(du->ldu_actor, buf, sizeof buf));
    printf("actor.state=%s\n", lacp_format_state(du->ldu_actor.lip_state, state, sizeof state));
    printf("partner=%s\n", lacp_format_partner(du->ldu_partner, buf, sizeof buf));
    printf("partner.state=%s\n", lacp_format_state(du->ldu_partner.lip_state, state, sizeof state));
    printf("maxdelay=%d\n", get16(du->ldu_collector_maxdelay));
}

int tlv_check(const void* start, size_t size, const tlvhdr* tlv, const tlvhdr* tmpl, bool check_type)
{
    const auto* base = static_cast<const uint8_t*>(start);
    for (;; tmpl++) {
        const auto* at = reinterpret_cast<const uint8_t*>(tlv);
        if (at + sizeof(tlvhdr) > base + size)
            return EINVAL;
        if ((check_type && tlv->type != tmpl->type) || tlv->length != tmpl->length)
            return EINVAL;
        if (tmpl->type == 0)
            return 0;
        tlv = reinterpret_cast<const tlvhdr*>(at + tlv->length);
    }
}

void lacp_sm_assert_ntt(lacp_port* lp) { lp->lp_flags |= LACP_PORT_NTT; }

uint16_t lacp_compose_key(lacp_port* lp)
{
    const agr_port* port = lp->lp_agrport;
    if (!aggregatable(lp->lp_actor))
        return uint16_t(port->port_ifp->if_index | 0x8000);
    const int media = lp->lp_media;
    const unsigned subtype_mask = (media & IFM_NMASK) == IFM_ETHER ? IFM_SMASK | IFM_ETH_XSMASK : IFM_SMASK;
    unsigned key = unsigned(media) & subtype_mask;
    key |= (port->port_agr->sc_ec.ec_if.if_index * 32u) & 0x7fe0;
    return uint16_t(key);
}

// Distribution. The active aggregator's set changing holds back ordinary output for a second.
void lacp_suppress_distributing(lacp_softc* lsc, lacp_aggregator* la)
{
    if (la != lsc->lsc_active_aggregator)
        return;
    lacp_dprintf(nullptr, "%s\n", "lacp_suppress_distributing");
    lsc->lsc_suppress_distributing = true;
    callout_schedule(&lsc->lsc_transit_callout, hz);
}

void lacp_transit_expire(void* arg) { static_cast<lacp_softc*>(arg)->lsc_suppress_distributing = false; }

void lacp_select_active_aggregator(lacp_softc* lsc)
{
    lacp_aggregator* best = nullptr;
    uint64_t best_speed = 0;
    char buf[LACP_LAGIDSTR_MAX];
    for (lacp_aggregator* la : lsc->lsc_aggregators) {
        if (la->la_nports == 0)
            continue;
        const int media = la->la_ports.first()->lp_media;
        uint64_t speed = ifmedia_baudrate(media) * uint64_t(la->la_nports);
        if (speed == 0) {
            // A medium of no known rate (a fixed-speed controller's "manual") still carries traffic: it
            // counts one per port, so that any known rate beats it and more ports beat fewer.
            lacp_dprintf(nullptr, "speed 0? media=0x%x nports=%d\n", media, la->la_nports);
            speed = uint64_t(la->la_nports);
        }
        lacp_dprintf(nullptr, "%s, speed=%llu, nports=%d\n",
                     lacp_format_lagid_aggregator(la, buf, sizeof buf), (unsigned long long)speed,
                     la->la_nports);
        if (speed > best_speed || (speed == best_speed && la == lsc->lsc_active_aggregator)) {
            best = la;
            best_speed = speed;
        }
    }
    if (best != lsc->lsc_active_aggregator) {
        lacp_dprintf(nullptr, "active aggregator changed\n");
        lacp_dprintf(nullptr, "old %s\n",
                     lacp_format_lagid_aggregator(lsc->lsc_active_aggregator, buf, sizeof buf));
        lacp_dprintf(nullptr, "new %s\n", lacp_format_lagid_aggregator(best, buf, sizeof buf));
        lsc->lsc_active_aggregator = best;
        if (best)
            lacp_suppress_distributing(lsc, best);
    } else {
        lacp_dprintf(nullptr, "active aggregator not changed\n");
    }
}

void lacp_enable_collecting(lacp_port* lp)
{
    lp->lp_actor.lip_state |= LACP_STATE_COLLECTING;
    lp->lp_agrport->port_flags |= AGRPORT_COLLECTING;
}

void lacp_disable_collecting(lacp_port* lp)
{
    lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_COLLECTING);
    lp->lp_agrport->port_flags &= ~AGRPORT_COLLECTING;
}

void lacp_enable_distributing(lacp_port* lp)
{
    if (lp->lp_actor.lip_state & LACP_STATE_DISTRIBUTING)
        return;
    lacp_softc* lsc = lacp_of(agr_of_port(lp));
    lacp_aggregator* la = lp->lp_aggregator;
    char buf[LACP_LAGIDSTR_MAX];
    lacp_dprintf(lp, "enable distributing on aggregator %s, nports %d -> %d\n",
                 lacp_format_lagid_aggregator(la, buf, sizeof buf), la->la_nports, la->la_nports + 1);
    la->la_ports.push_front(lp);
    la->la_nports++;
    lacp_suppress_distributing(lsc, la);
    lp->lp_actor.lip_state |= LACP_STATE_DISTRIBUTING;
    lp->lp_agrport->port_flags |= AGRPORT_DISTRIBUTING;
    if (lsc->lsc_active_aggregator != la)
        lacp_select_active_aggregator(lsc);
}

void lacp_disable_distributing(lacp_port* lp)
{
    if (!(lp->lp_actor.lip_state & LACP_STATE_DISTRIBUTING))
        return;
    lacp_softc* lsc = lacp_of(agr_of_port(lp));
    lacp_aggregator* la = lp->lp_aggregator;
    char buf[LACP_LAGIDSTR_MAX];
    lacp_dprintf(lp, "disable distributing on aggregator %s, nports %d -> %d\n",
                 lacp_format_lagid_aggregator(la, buf, sizeof buf), la->la_nports, la->la_nports - 1);
    la->la_ports.remove(lp);
    la->la_nports--;
    lacp_suppress_distributing(lsc, la);
    lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_DISTRIBUTING);
    lp->lp_agrport->port_flags &= ~AGRPORT_DISTRIBUTING;
    if (lsc->lsc_active_aggregator == la)
        lacp_select_active_aggregator(lsc);
}

// Selection: the port's (system, key) pairs at both ends name its aggregator.
void lacp_select(lacp_port* lp)
{
    if (lp->lp_aggregator)
        return;
    lacp_softc* lsc = lacp_of(agr_of_port(lp));
    char buf[LACP_LAGIDSTR_MAX];
    lacp_dprintf(lp, "port lagid=%s\n", lacp_format_lagid(lp->lp_actor, lp->lp_partner, buf, sizeof buf));
    auto compatible = [&](const lacp_aggregator* la) {
        return aggregatable(lp->lp_actor) && aggregatable(lp->lp_partner) && aggregatable(la->la_actor) &&
               !compare(&la->la_partner, &lp->lp_partner, 10) && !compare(&la->la_actor, &lp->lp_actor, 10);
    };
    lacp_aggregator* la = lsc->lsc_aggregators.find(compatible);
    if (la) {
        lacp_dprintf(lp, "compatible aggregator found\n");
        lacp_dprintf(lp, "%s: lagid=%s, refcnt %d -> %d\n", "lacp_aggregator_addref",
                     lacp_format_lagid_aggregator(la, buf, sizeof buf), la->la_refcnt, la->la_refcnt + 1);
        la->la_refcnt++;
    } else {
        la = static_cast<lacp_aggregator*>(kmem_zalloc(sizeof(lacp_aggregator), KM_NOSLEEP));
        if (la == nullptr) {
            lacp_dprintf(lp, "aggregator creation failed\n");
            return;
        }
        la->la_refcnt = 1;
        memcpy(&la->la_partner, &lp->lp_partner, 10);
        memcpy(&la->la_actor, &lp->lp_actor, 10);
        la->la_actor.lip_state = lp->lp_actor.lip_state & LACP_STATE_AGGREGATION;
        lsc->lsc_aggregators.push_back(la);
        lacp_dprintf(lp, "aggregator created\n");
    }
    lp->lp_aggregator = la;
    lp->lp_selected = LACP_SELECTED;
    lacp_dprintf(lp, "aggregator lagid=%s\n", lacp_format_lagid_aggregator(la, buf, sizeof buf));
}

void lacp_unselect(lacp_port* lp)
{
    lp->lp_selected = LACP_UNSELECTED;
    lacp_aggregator* la = lp->lp_aggregator;
    if (la == nullptr)
        return;
    lp->lp_aggregator = nullptr;
    char buf[LACP_LAGIDSTR_MAX];
    lacp_dprintf(lp, "%s: lagid=%s, refcnt %d -> %d\n", "lacp_aggregator_delref",
                 lacp_format_lagid_aggregator(la, buf, sizeof buf), la->la_refcnt, la->la_refcnt - 1);
    if (--la->la_refcnt > 0)
        return;
    lacp_softc* lsc = lacp_of(agr_of_port(lp));
    lsc->lsc_aggregators.remove(la);
    if (lsc->lsc_active_aggregator == la)
        lsc->lsc_active_aggregator = nullptr;
    kmem_free(la, sizeof *la);
}

// Mux machine.
void lacp_set_mux(lacp_port* lp, lacp_mux_state next)
{
    lacp_aggregator* la = lp->lp_aggregator;
    if (lp->lp_mux_state == next)
        return;
    lacp_dprintf(lp, "mux_state %d -> %d\n", lp->lp_mux_state, next);
    switch (next) {
    case LACP_MUX_DETACHED:
        lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_SYNC);
        lacp_disable_distributing(lp);
        lacp_disable_collecting(lp);
        lacp_sm_assert_ntt(lp);
        if (lp->lp_timer[LACP_TIMER_WAIT_WHILE] && la)
            la->la_pending--;
        lp->lp_timer[LACP_TIMER_WAIT_WHILE] = 0;
        lacp_unselect(lp);
        break;
    case LACP_MUX_WAITING:
        lp->lp_timer[LACP_TIMER_WAIT_WHILE] = LACP_AGGREGATE_WAIT_TIME;
        la->la_pending++;
        break;
    case LACP_MUX_ATTACHED:
        lp->lp_actor.lip_state |= LACP_STATE_SYNC;
        lacp_disable_collecting(lp);
        lacp_sm_assert_ntt(lp);
        break;
    case LACP_MUX_COLLECTING:
        lacp_enable_collecting(lp);
        lacp_disable_distributing(lp);
        lacp_sm_assert_ntt(lp);
        break;
    case LACP_MUX_DISTRIBUTING:
        lacp_enable_distributing(lp);
        break;
    }
    lp->lp_mux_state = next;
}

void lacp_sm_mux(lacp_port* lp)
{
    const lacp_selected selected = lp->lp_selected;
    const bool p_sync = lp->lp_partner.lip_state & LACP_STATE_SYNC;
    const bool p_collecting = lp->lp_partner.lip_state & LACP_STATE_COLLECTING;
    for (;;) {
        lacp_mux_state next = lp->lp_mux_state;
        switch (lp->lp_mux_state) {
        case LACP_MUX_DETACHED:
            if (selected != LACP_UNSELECTED)
                next = LACP_MUX_WAITING;
            break;
        case LACP_MUX_WAITING:
            if (selected == LACP_SELECTED && lp->lp_aggregator && lp->lp_aggregator->la_pending == 0)
                next = LACP_MUX_ATTACHED;
            else if (selected == LACP_UNSELECTED)
                next = LACP_MUX_DETACHED;
            break;
        case LACP_MUX_ATTACHED:
            if (selected == LACP_SELECTED && p_sync)
                next = LACP_MUX_COLLECTING;
            else if (selected != LACP_SELECTED)
                next = LACP_MUX_DETACHED;
            break;
        case LACP_MUX_COLLECTING:
            if (selected == LACP_SELECTED && p_sync && p_collecting)
                next = LACP_MUX_DISTRIBUTING;
            else if (selected != LACP_SELECTED || !p_sync)
                next = LACP_MUX_ATTACHED;
            break;
        case LACP_MUX_DISTRIBUTING:
            if (selected != LACP_SELECTED || !p_sync || !p_collecting)
                next = LACP_MUX_COLLECTING;
            break;
        default:
            panic("%s: unknown state", "lacp_sm_mux");
        }
        if (next == lp->lp_mux_state)
            return;
        lacp_set_mux(lp, next);
    }
}

void lacp_sm_mux_timer(lacp_port* lp)
{
    lacp_aggregator* la = lp->lp_aggregator;
    if (la == nullptr)
        return;
    char buf[LACP_LAGIDSTR_MAX];
    lacp_dprintf(lp, "%s: aggregator %s, pending %d -> %d\n", "lacp_sm_mux_timer",
                 lacp_format_lagid_aggregator(la, buf, sizeof buf), la->la_pending, la->la_pending - 1);
    la->la_pending--;
}

// Periodic transmission.
void lacp_sm_ptx_tx_schedule(lacp_port* lp)
{
    if (!active(lp->lp_actor) && !active(lp->lp_partner)) {
        lp->lp_timer[LACP_TIMER_PERIODIC] = 0;
        return;
    }
    if (lp->lp_timer[LACP_TIMER_PERIODIC] == 0)
        lp->lp_timer[LACP_TIMER_PERIODIC] =
            timeout_short(lp->lp_partner) ? LACP_FAST_PERIODIC_TIME : LACP_SLOW_PERIODIC_TIME;
}

void lacp_sm_ptx_update_timeout(lacp_port* lp, uint8_t old_pstate)
{
    if (((old_pstate ^ lp->lp_partner.lip_state) & LACP_STATE_TIMEOUT) == 0)
        return;
    lacp_dprintf(lp, "partner timeout changed\n");
    lp->lp_timer[LACP_TIMER_PERIODIC] = 0;
    if (timeout_short(lp->lp_partner))
        lacp_sm_assert_ntt(lp);
}

void lacp_sm_ptx_timer(lacp_port* lp) { lacp_sm_assert_ntt(lp); }

// Receive machine.
void lacp_sm_rx_set_expired(lacp_port* lp)
{
    lp->lp_partner.lip_state &= uint8_t(~LACP_STATE_SYNC);
    lp->lp_partner.lip_state |= LACP_STATE_TIMEOUT;
    lp->lp_timer[LACP_TIMER_CURRENT_WHILE] = LACP_SHORT_TIMEOUT_TIME;
    lp->lp_actor.lip_state |= LACP_STATE_EXPIRED;
}

void lacp_sm_tx(lacp_port* lp);

void lacp_sm_rx_timer(lacp_port* lp)
{
    if (!(lp->lp_actor.lip_state & LACP_STATE_EXPIRED)) {
        lacp_dprintf(lp, "%s: CURRENT -> EXPIRED\n", "lacp_sm_rx_timer");
        lacp_sm_rx_set_expired(lp);
        return;
    }
    lacp_dprintf(lp, "%s: EXPIRED -> DEFAULTED\n", "lacp_sm_rx_timer");
    const uint8_t old_pstate = lp->lp_partner.lip_state;
    if (lacp_compare_peerinfo(lacp_partner_admin, lp->lp_partner) != 0 ||
        aggregatable(lacp_partner_admin) != aggregatable(lp->lp_partner))
        lp->lp_selected = LACP_UNSELECTED;
    lp->lp_partner = lacp_partner_admin;
    lp->lp_actor.lip_state |= LACP_STATE_DEFAULTED;
    lacp_sm_ptx_update_timeout(lp, old_pstate);
    lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_EXPIRED);
}

void lacp_sm_rx(lacp_port* lp, const lacpdu* du)
{
    if (!aggregatable(lp->lp_actor))
        return;
    if (lacp_compare_systemid(du->ldu_actor, lp->lp_actor) == 0)
        return; // our own, looped back
    // Update selected.
    if (lacp_compare_peerinfo(du->ldu_actor, lp->lp_partner) != 0 ||
        aggregatable(du->ldu_actor) != aggregatable(lp->lp_partner))
        lp->lp_selected = LACP_UNSELECTED;
    // Update need-to-transmit.
    constexpr uint8_t checked = LACP_STATE_ACTIVITY | LACP_STATE_SYNC | LACP_STATE_AGGREGATION;
    if (lacp_compare_peerinfo(du->ldu_partner, lp->lp_actor) != 0 ||
        ((du->ldu_partner.lip_state ^ lp->lp_actor.lip_state) & checked)) {
        lacp_dprintf(lp, "%s: assert ntt\n", "lacp_sm_rx_update_ntt");
        lacp_sm_assert_ntt(lp);
    }
    // Record the partner.
    const uint8_t old_pstate = lp->lp_partner.lip_state;
    lp->lp_partner = du->ldu_actor;
    const bool exchange_active = active(du->ldu_actor) || (active(lp->lp_actor) && active(du->ldu_partner));
    const bool matched =
        !aggregatable(du->ldu_partner) || (aggregatable(du->ldu_partner) == aggregatable(lp->lp_actor) &&
                                           lacp_compare_peerinfo(du->ldu_partner, lp->lp_actor) == 0);
    if (!(exchange_active && matched))
        lp->lp_partner.lip_state &= uint8_t(~LACP_STATE_SYNC);
    lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_DEFAULTED);
    char state[LACP_STATESTR_MAX];
    lacp_dprintf(lp, "old pstate %s\n", lacp_format_state(old_pstate, state, sizeof state));
    lacp_dprintf(lp, "new pstate %s\n", lacp_format_state(lp->lp_partner.lip_state, state, sizeof state));
    lacp_sm_ptx_update_timeout(lp, old_pstate);

    lp->lp_timer[LACP_TIMER_CURRENT_WHILE] =
        timeout_short(lp->lp_actor) ? LACP_SHORT_TIMEOUT_TIME : LACP_LONG_TIMEOUT_TIME;
    lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_EXPIRED);
    lacp_sm_tx(lp);
}

// Transmit machine.
int lacp_xmit_lacpdu(lacp_port* lp)
{
    agr_port* port = lp->lp_agrport;
    if (port->port_agr->sc_ec.ec_if.if_flags & AGR_STATIC)
        return 0;
    mbuf* m = m_gethdr(MB_DONTWAIT, MBT_DATA);
    if (m == nullptr)
        return ENOMEM;
    m->len = m->pkthdr.len = SLOWPROTOCOLS_PDU_LEN;
    auto* du = m->data_as<lacpdu>();
    memset(du, 0, sizeof *du);
    memcpy(du->ldu_eh, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN);
    memcpy(du->ldu_eh + ETHER_ADDR_LEN, port->port_origlladdr, ETHER_ADDR_LEN);
    put16(du->ldu_eh + 12, ETHERTYPE_SLOWPROTOCOLS);
    du->ldu_subtype = SLOWPROTOCOLS_SUBTYPE_LACP;
    du->ldu_version = 1;
    du->ldu_tlv_actor = {1, 20};
    du->ldu_actor = lp->lp_actor;
    du->ldu_tlv_partner = {2, 20};
    du->ldu_partner = lp->lp_partner;
    du->ldu_tlv_collector = {3, 16};
    du->ldu_tlv_term = {0, 0};
    lacp_dprintf(lp, "lacpdu transmit\n");
    lacp_dump_lacpdu(du);
    m->flags |= MF_MCAST;
    return agr_xmit_frame(port->port_ifp, m);
}

void lacp_sm_tx(lacp_port* lp)
{
    if (!aggregatable(lp->lp_actor) || (!active(lp->lp_actor) && !active(lp->lp_partner))) {
        lp->lp_flags &= ~LACP_PORT_NTT;
        return;
    }
    if (!(lp->lp_flags & LACP_PORT_NTT))
        return;
    const int now = hardclock_ticks;
    if (now - lp->lp_last_lacpdu_sent <= hz / 3)
        return;
    lp->lp_last_lacpdu_sent = now;
    const int error = lacp_xmit_lacpdu(lp);
    if (error == 0)
        lp->lp_flags &= ~LACP_PORT_NTT;
    else
        lacp_dprintf(lp, "lacpdu transmit failure, error %d\n", error);
}

void (*const lacp_timer_funcs[LACP_NTIMER])(lacp_port*) = {lacp_sm_rx_timer, lacp_sm_ptx_timer,
                                                           lacp_sm_mux_timer};

void lacp_run_timers(lacp_port* lp)
{
    for (int i = 0; i < LACP_NTIMER; i++)
        if (lp->lp_timer[i] && --lp->lp_timer[i] == 0)
            lacp_timer_funcs[i](lp);
}

void lacp_portinit(agr_port* port)
{
    lacp_port* lp = port->port_lacp;
    ifnet* ifp = port->port_ifp;
    lp->lp_agrport = port;
    put16(lp->lp_actor.lip_systemid, 0x8000);
    memcpy(lp->lp_actor.lip_systemid + 2, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN);
    put16(lp->lp_actor.lip_portid, 0x8000);
    put16(lp->lp_actor.lip_portid + 2, uint16_t(ifp->if_index));
    lp->lp_actor.lip_state = LACP_STATE_ACTIVITY;
    lp->lp_media = port->port_media;
    put16(lp->lp_actor.lip_key, lacp_compose_key(lp));
    lacp_sm_rx_set_expired(lp);
}

void lacp_portfini(lacp_port* lp)
{
    lacp_dprintf(lp, "portfini\n");
    if (lp->lp_timer[LACP_TIMER_WAIT_WHILE] && lp->lp_aggregator)
        lp->lp_aggregator->la_pending--;
    for (int& timer : lp->lp_timer)
        timer = 0;
    if (lp->lp_aggregator) {
        lacp_disable_distributing(lp);
        lacp_unselect(lp);
    }
}

// A slow-protocols frame from the port as a contiguous copy of its 124 bytes, or the error that dropped it.
int lacp_take_pdu(ifnet* ifp, mbuf** mp)
{
    mbuf* m = *mp;
    agr_port* port = static_cast<agr_port*>(ifp->if_agrprivate);
    if (port == nullptr || (port->port_flags & AGRPORT_DETACHING))
        return EINVAL;
    if (m->pkthdr.len != SLOWPROTOCOLS_PDU_LEN || !(m->flags & MF_MCAST))
        return EINVAL;
    if (m->len < SLOWPROTOCOLS_PDU_LEN && !(*mp = m_pullup(m, SLOWPROTOCOLS_PDU_LEN)))
        return ENOMEM;
    if (memcmp((*mp)->data_as<uint8_t>(), ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN) != 0)
        return EINVAL;
    return 0;
}

} // namespace

int ieee8023ad_ctor(agr_softc* sc)
{
    auto* lsc = kmem_new<lacp_softc>();
    callout_init(&lsc->lsc_transit_callout, 0);
    callout_setfunc(&lsc->lsc_transit_callout, lacp_transit_expire, lsc);
    sc->sc_lacp = lsc;
    return 0;
}

void ieee8023ad_dtor(agr_softc* sc)
{
    lacp_softc* lsc = sc->sc_lacp;
    if (lsc == nullptr)
        return;
    callout_halt(&lsc->lsc_transit_callout, nullptr);
    callout_destroy(&lsc->lsc_transit_callout);
    while (lacp_aggregator* la = lsc->lsc_aggregators.pop_front())
        kmem_free(la, sizeof *la);
    kmem_delete(lsc);
    sc->sc_lacp = nullptr;
}

int ieee8023ad_portinit(agr_port* port)
{
    auto* lp = static_cast<lacp_port*>(kmem_zalloc(sizeof(lacp_port), KM_NOSLEEP));
    if (lp == nullptr)
        return ENOMEM;
    port->port_lacp = lp;
    lacp_portinit(port);
    return 0;
}

void ieee8023ad_portfini(agr_port* port)
{
    lacp_port* lp = port->port_lacp;
    if (lp == nullptr)
        return;
    lacp_portfini(lp);
    port->port_flags &= ~(AGRPORT_COLLECTING | AGRPORT_DISTRIBUTING);
    kmem_free(lp, sizeof *lp);
    port->port_lacp = nullptr;
}

void ieee8023ad_lacp_porttick(agr_softc*, agr_port* port)
{
    lacp_port* lp = port->port_lacp;
    if (lp == nullptr)
        return;
    lacp_run_timers(lp);
    lacp_select(lp);
    lacp_sm_mux(lp);
    lacp_sm_tx(lp);
    lacp_sm_ptx_tx_schedule(lp);
}

void ieee8023ad_lacp_portstate(agr_port* port)
{
    lacp_port* lp = port->port_lacp;
    if (lp == nullptr)
        return;
    const uint8_t old_state = lp->lp_actor.lip_state;
    const uint16_t old_key = get16(lp->lp_actor.lip_key);
    lp->lp_media = port->port_media;
    if (port->port_media & IFM_HDX)
        lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_AGGREGATION);
    else
        lp->lp_actor.lip_state |= LACP_STATE_AGGREGATION;
    put16(lp->lp_actor.lip_key, lacp_compose_key(lp));
    if (old_state != lp->lp_actor.lip_state || old_key != get16(lp->lp_actor.lip_key))
        lp->lp_selected = LACP_UNSELECTED;
}

agr_port* ieee8023ad_select_tx_port(agr_softc* sc, mbuf* m)
{
    lacp_softc* lsc = sc->sc_lacp;
    ifnet* ifp = &sc->sc_ec.ec_if;
    const bool round_robin = ifp->if_flags & AGR_ROUNDROBIN;
    if (lsc == nullptr)
        return nullptr;
    if (lsc->lsc_suppress_distributing && !round_robin) {
        lacp_dprintf(nullptr, "%s: waiting transit\n", "ieee8023ad_select_tx_port");
        if_statinc(ifp, if_collisions);
        return nullptr;
    }
    lacp_aggregator* la = lsc->lsc_active_aggregator;
    if (la == nullptr || la->la_nports == 0) {
        lacp_dprintf(nullptr, "%s: no active aggregator\n", "ieee8023ad_select_tx_port");
        return nullptr;
    }
    const uint32_t index = round_robin ? sc->sc_rr_counter++ : agrether_hashmbuf(sc, m);
    unsigned position = index % unsigned(la->la_nports);
    lacp_port* lp = la->la_ports.first();
    while (position--)
        lp = la->la_ports.next(lp);
    return lp->lp_agrport;
}

void ieee8023ad_lacp_input(ifnet* ifp, mbuf* m)
{
    agr_port* port = static_cast<agr_port*>(ifp->if_agrprivate);
    if (port == nullptr) {
        if_statinc(ifp, if_noproto);
        m_freem(m);
        return;
    }
    agr_softc* sc = port->port_agr;
    mbuf_chain owned{m};
    if (lacp_take_pdu(ifp, owned.out()) != 0)
        return;
    if (sc->sc_ec.ec_if.if_flags & AGR_STATIC)
        return;
    const auto* du = (*owned.out())->data_as<lacpdu>();
    if (tlv_check(du, sizeof *du, &du->ldu_tlv_actor, lacp_info_tlv_template, false) != 0)
        return;
    mutex_guard held(&sc->sc_lock);
    if (port->port_lacp == nullptr)
        return;
    lacp_dprintf(port->port_lacp, "lacpdu receive\n");
    lacp_dump_lacpdu(du);
    lacp_sm_rx(port->port_lacp, du);
}

void ieee8023ad_marker_input(ifnet* ifp, mbuf* m)
{
    agr_port* port = static_cast<agr_port*>(ifp->if_agrprivate);
    if (port == nullptr) {
        if_statinc(ifp, if_noproto);
        m_freem(m);
        return;
    }
    mbuf_chain owned{m};
    if (lacp_take_pdu(ifp, owned.out()) != 0)
        return;
    auto* du = (*owned.out())->data_as<marker_pdu>();
    if (du->mdu_version != 1)
        return;
    if (du->mdu_tlv.type != 1) // responses, and anything else, end here
        return;
    if (tlv_check(du, sizeof *du, &du->mdu_tlv, marker_info_tlv_template, true) != 0)
        return;
    du->mdu_tlv.type = 2;
    memcpy(du->mdu_eh, ethermulticastaddr_slowprotocols, ETHER_ADDR_LEN);
    memcpy(du->mdu_eh + ETHER_ADDR_LEN, port->port_origlladdr, ETHER_ADDR_LEN);
    (void)agr_xmit_frame(ifp, owned.release());
}
