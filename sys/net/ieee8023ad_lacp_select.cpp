// Selection of aggregators, the active aggregator, and turning collecting and distributing on and off.
#include "kern/alloc/kmem.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/ieee8023ad_impl.h"
#include "net/if_media.h"

// Distribution. The active aggregator's set changing holds back ordinary output for a second.
void lacp_suppress_distributing(lacp_agr_state* lsc, lacp_aggregator* la)
{
    // Only the active aggregator carries ordinary output, so a change in any other set holds
    // nothing back.
    if (la != lsc->lsc_active_aggregator)
        return;
    lacp_dprintf(nullptr, "%s\n", "lacp_suppress_distributing");
    lsc->lsc_suppress_distributing = true;
    // Scheduling again while the callout is pending starts the second over: changes at 0 s and 0.5
    // s keep output held until 1.5 s.
    callout_schedule(&lsc->lsc_transit_callout, hz);
}

// The transit callout: a second after the active set changed, ordinary output may go again.
void lacp_transit_expire(void* arg)
{
    auto* sc = static_cast<agr_softc*>(arg);
    // This runs from the callout and not from a state machine, so it takes the lock itself before
    // touching the flag.
    agr_lock(sc);
    lacp_state_of(sc)->lsc_suppress_distributing = false;
    agr_unlock(sc);
}

// Picks the aggregator with the highest total rate among those with distributing ports. If none
// has a port, best stays null and the link is left with no active aggregator.
void lacp_select_active_aggregator(lacp_agr_state* lsc)
{
    lacp_aggregator* best = nullptr;
    uint64_t best_speed = 0;
    char buf[LACP_LAGIDSTR_MAX];
    for (lacp_aggregator* la : lsc->lsc_aggregators) {
        if (la->la_nports == 0)
            continue;
        // The rate of the first port stands for the whole set: two ports whose first runs at 1
        // Gb/s count as 2 Gb/s.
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
        // On a tie the present active aggregator wins wherever it stands in the list, so equal
        // rivals cause no switch and no needless pause in output.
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
        // This must come before the call below, which does nothing for an aggregator that is not
        // yet the active one.
        lsc->lsc_active_aggregator = best;
        if (best)
            lacp_suppress_distributing(lsc, best);
    } else {
        lacp_dprintf(nullptr, "active aggregator not changed\n");
    }
}

// The bit is kept in two places that must change together: lp_actor, which lacp_xmit_lacpdu copies
// into the PDU for the partner, and the port_flags of the aggregation port.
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

// The port must already have its aggregator, which is used here without a null test.
void lacp_enable_distributing(lacp_port* lp)
{
    // A repeated call must not put the port on the list twice or count it twice in la_nports.
    if (lp->lp_actor.lip_state & LACP_STATE_DISTRIBUTING)
        return;
    lacp_agr_state* lsc = lacp_state_of(lacp_agr_of(lp));
    lacp_aggregator* la = lp->lp_aggregator;
    char buf[LACP_LAGIDSTR_MAX];
    lacp_dprintf(lp, "enable distributing on aggregator %s, nports %d -> %d\n",
                 lacp_format_lagid_aggregator(la, buf, sizeof buf), la->la_nports, la->la_nports + 1);
    // The newest port goes to the front, so its medium is the one lacp_select_active_aggregator
    // reads for the set.
    la->la_ports.push_front(lp);
    la->la_nports++;
    lacp_suppress_distributing(lsc, la);
    lp->lp_actor.lip_state |= LACP_STATE_DISTRIBUTING;
    lp->lp_agrport->port_flags |= AGRPORT_DISTRIBUTING;
    // If the set is already active, the call above has held output back. Otherwise the new port
    // may make this set the best, and the selection does the holding back when it switches.
    if (lsc->lsc_active_aggregator != la)
        lacp_select_active_aggregator(lsc);
}

void lacp_disable_distributing(lacp_port* lp)
{
    // lacp_set_mux also calls this for ports on their way up that have not distributed yet;
    // without the test they would be taken off a list they are not on, and la_nports would drop
    // too low.
    if (!(lp->lp_actor.lip_state & LACP_STATE_DISTRIBUTING))
        return;
    lacp_agr_state* lsc = lacp_state_of(lacp_agr_of(lp));
    lacp_aggregator* la = lp->lp_aggregator;
    char buf[LACP_LAGIDSTR_MAX];
    lacp_dprintf(lp, "disable distributing on aggregator %s, nports %d -> %d\n",
                 lacp_format_lagid_aggregator(la, buf, sizeof buf), la->la_nports, la->la_nports - 1);
    la->la_ports.remove(lp);
    la->la_nports--;
    lacp_suppress_distributing(lsc, la);
    lp->lp_actor.lip_state &= uint8_t(~LACP_STATE_DISTRIBUTING);
    lp->lp_agrport->port_flags &= ~AGRPORT_DISTRIBUTING;
    // Losing a port can cost the active aggregator its lead, while one that was not active has no
    // lead to lose.
    if (lsc->lsc_active_aggregator == la)
        lacp_select_active_aggregator(lsc);
}

// Selection: the port's (system, key) pairs at both ends name its aggregator.
void lacp_select(lacp_port* lp)
{
    // A port keeps its aggregator even after the receive machine marks it unselected. The mux has
    // to detach it first, through lacp_unselect, before a new one can be chosen here.
    if (lp->lp_aggregator)
        return;
    lacp_agr_state* lsc = lacp_state_of(lacp_agr_of(lp));
    char buf[LACP_LAGIDSTR_MAX];
    lacp_dprintf(lp, "port lagid=%s\n", lacp_format_lagid(lp->lp_actor, lp->lp_partner, buf, sizeof buf));
    // A port that is individual at either end matches nothing and so gets an aggregator of its
    // own.
    auto compatible = [&](const lacp_aggregator* la) {
        return lacp_aggregatable(lp->lp_actor) && lacp_aggregatable(lp->lp_partner) &&
               lacp_aggregatable(la->la_actor) && memcmp(&la->la_partner, &lp->lp_partner, 10) == 0 &&
               memcmp(&la->la_actor, &lp->lp_actor, 10) == 0;
    };
    lacp_aggregator* la = lsc->lsc_aggregators.find(compatible);
    if (la) {
        lacp_dprintf(lp, "compatible aggregator found\n");
        lacp_dprintf(lp, "%s: lagid=%s, refcnt %d -> %d\n", "lacp_aggregator_addref",
                     lacp_format_lagid_aggregator(la, buf, sizeof buf), la->la_refcnt, la->la_refcnt + 1);
        // la_refcnt counts the ports that selected this aggregator, la_nports only those now
        // distributing on it.
        la->la_refcnt++;
    } else {
        // The allocation may fail because it does not sleep; the port then stays without an
        // aggregator, and a later call can try again. Zeroed memory starts la_nports and
        // la_pending at 0.
        la = static_cast<lacp_aggregator*>(kmem_zalloc(sizeof(lacp_aggregator), KM_NOSLEEP));
        if (la == nullptr) {
            lacp_dprintf(lp, "aggregator creation failed\n");
            return;
        }
        la->la_refcnt = 1;
        memcpy(&la->la_partner, &lp->lp_partner, 10);
        memcpy(&la->la_actor, &lp->lp_actor, 10);
        // Of the state bits only aggregation is kept, for the test in compatible; the others
        // belong to single ports.
        la->la_actor.lip_state = lp->lp_actor.lip_state & LACP_STATE_AGGREGATION;
        lsc->lsc_aggregators.push_back(la);
        lacp_dprintf(lp, "aggregator created\n");
    }
    lp->lp_aggregator = la;
    lp->lp_selected = LACP_SELECTED;
    lacp_dprintf(lp, "aggregator lagid=%s\n", lacp_format_lagid_aggregator(la, buf, sizeof buf));
}

// Distributing must be off before this is called, since lacp_disable_distributing finds the port's
// set through lp_aggregator.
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
    // The last port out frees the aggregator: with two ports the first call takes 2 to 1 and
    // returns, the second reaches 0 and goes on.
    if (--la->la_refcnt > 0)
        return;
    lacp_agr_state* lsc = lacp_state_of(lacp_agr_of(lp));
    lsc->lsc_aggregators.remove(la);
    // The pointer is cleared before the memory is freed, so that nothing later compares with or
    // follows a stale one.
    if (lsc->lsc_active_aggregator == la)
        lsc->lsc_active_aggregator = nullptr;
    kmem_free(la, sizeof *la);
}
