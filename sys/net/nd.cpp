// The neighbour engine's state machine and timers.
#include "net/nd.h"

#include "kern/log/printf.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_llatbl.h"
#include "net/route.h"

constexpr int MILLISECONDS = 1000;
constexpr int TRIM_BUDGET = 10; // entries let go for each one made

// Only IPv4 and IPv6 have neighbours.
static const nd_domain* nd_domains[2];

static unsigned nd_slot(int family) { return family == AF_INET6 ? 1 : 0; }

void nd_attach_domain(const nd_domain* nd)
{
    KASSERT(nd->nd_family == AF_INET || nd->nd_family == AF_INET6);
    nd_domains[nd_slot(nd->nd_family)] = nd;
}

static const nd_domain* nd_find_domain(const llentry* lle)
{
    const nd_domain* nd = nd_domains[nd_slot(lle->lle_tbl->llt_af)];
    KASSERT(nd != nullptr);
    return nd;
}

static int ms_to_ticks(uint64_t ms) { return max<uint64_t>(ms * hz / MILLISECONDS, 1); }

static void nd_timer(void* arg);

void nd_set_timer(llentry* lle, nd_timer_type type)
{
    const nd_domain* nd = nd_find_domain(lle);
    ifnet* ifp = lle->lle_tbl->llt_ifp;
    uint64_t ms = 0;
    switch (type) {
    case ND_TIMER_IMMEDIATE:
    case ND_TIMER_TICK:
        break;
    case ND_TIMER_REACHABLE:
        ms = nd->nd_reachable(ifp);
        break;
    case ND_TIMER_RETRANS:
        ms = nd->nd_retrans(ifp);
        break;
    case ND_TIMER_RETRANS_BACKOFF: {
        ms = nd->nd_retrans(ifp);
        for (int i = 1; i < lle->la_asked && ms < uint64_t(nd->nd_maxretrans); i++)
            ms *= nd->nd_retransmultiple;
        ms = min<uint64_t>(ms, nd->nd_maxretrans);
        break;
    }
    case ND_TIMER_EXPIRE:
        if (lle->la_expire > uint64_t(time_uptime))
            ms = (lle->la_expire - time_uptime) * MILLISECONDS;
        break;
    case ND_TIMER_DELAY:
        ms = uint64_t(nd->nd_delay) * MILLISECONDS;
        break;
    case ND_TIMER_GC:
        ms = ND_GC_SECONDS * MILLISECONDS;
        break;
    }
    // The armed timer holds a reference.
    if (!callout_pending(&lle->lle_timer))
        llentry_ref(lle);
    callout_reset(&lle->lle_timer, ms_to_ticks(ms), nd_timer, lle);
}

static void nd_solicit(const nd_domain* nd, llentry* lle, bool unicast)
{
    sockaddr_buffer source;
    const sockaddr* from = lle->la_hold ? nd->nd_holdsrc(lle, &source.head) : nullptr;
    lle->la_asked++;
    nd->nd_output(lle->lle_tbl->llt_ifp, unicast, from, lle);
}

// Resolution failed: the family hears of it with the first held packet, and the entry goes now or after the
// family's down time, during which sends fail at once.
static void nd_fail(const nd_domain* nd, llentry* lle)
{
    mbuf* held = lle->la_hold;
    if (held) {
        lle->la_hold = held->nextpkt;
        held->nextpkt = nullptr;
        lle->la_numheld--;
    }
    lltable_drop_entry_queue(lle);
    nd->nd_missed(lle->lle_tbl->llt_ifp, lle, ND_LLINFO_TIMER, held);
    lle->la_flags &= ~LLE_VALID;
    if (nd->nd_down > 0 && lle->ln_state == ND_LLINFO_INCOMPLETE) {
        lle->la_expire = time_uptime + nd->nd_down;
        nd_set_timer(lle, ND_TIMER_EXPIRE);
        return;
    }
    lle->ln_state = ND_LLINFO_WAITDELETE;
    nd_set_timer(lle, ND_TIMER_IMMEDIATE);
}

// Runs with the timer's reference, which it drops at the end; a step that re-arms takes another.
static void nd_timer(void* arg)
{
    auto* lle = static_cast<llentry*>(arg);
    mutex_guard net(softnet_lock);
    lle_wlock(lle);
    if (callout_pending(&lle->lle_timer)) {
        // Re-armed after it fired, while this run waited for the locks: the new arming took a reference of
        // its own, and this run's goes.
        llentry_unref_locked(lle);
        return;
    }
    if (lle->la_flags & LLE_DELETED || lle->la_flags & LLE_STATIC) {
        llentry_unref_locked(lle);
        return;
    }

    const nd_domain* nd = nd_find_domain(lle);
    ifnet* ifp = lle->lle_tbl->llt_ifp;
    bool release = false;
    switch (lle->ln_state) {
    case ND_LLINFO_INCOMPLETE:
        if (lle->la_asked < nd->nd_mmaxtries) {
            nd_solicit(nd, lle, false);
            nd_set_timer(lle, ND_TIMER_RETRANS);
        } else if (!lle->la_expire)
            nd_fail(nd, lle);
        else if (lle->la_expire <= uint64_t(time_uptime))
            release = true; // the down time is over
        else
            nd_set_timer(lle, ND_TIMER_EXPIRE);
        break;
    case ND_LLINFO_REACHABLE:
        lle->ln_state = ND_LLINFO_STALE;
        nd_set_timer(lle, ND_TIMER_GC);
        break;
    case ND_LLINFO_STALE:
        release = true; // unused for a day
        break;
    case ND_LLINFO_DELAY:
        if (nd->nd_nud_enabled(ifp)) {
            lle->ln_state = ND_LLINFO_PROBE;
            lle->la_asked = 0;
            nd_solicit(nd, lle, true);
            nd_set_timer(lle, ND_TIMER_RETRANS);
        } else {
            lle->ln_state = ND_LLINFO_STALE;
            nd_set_timer(lle, ND_TIMER_GC);
        }
        break;
    case ND_LLINFO_PROBE:
        if (lle->la_asked < nd->nd_umaxtries) {
            nd_solicit(nd, lle, true);
            nd_set_timer(lle, ND_TIMER_RETRANS);
        } else {
            lle->ln_state = ND_LLINFO_UNREACHABLE;
            nd_fail(nd, lle);
        }
        break;
    default:
        release = true;
        break;
    }

    if (release) {
        // nd_free() drops the table's reference; the timer's keeps the entry until the end.
        nd->nd_free(lle, true);
        lle_wlock(lle);
    }
    llentry_unref_locked(lle);
}

static void nd_hold(const nd_domain* nd, llentry* lle, mbuf* m)
{
    m->nextpkt = nullptr;
    mbuf** tail = &lle->la_hold;
    while (*tail)
        tail = &(*tail)->nextpkt;
    *tail = m;
    lle->la_numheld++;
    while (lle->la_numheld > nd->nd_maxqueuelen) {
        mbuf* oldest = lle->la_hold;
        lle->la_hold = oldest->nextpkt;
        oldest->nextpkt = nullptr;
        m_freem(oldest);
        lle->la_numheld--;
    }
}

int nd_resolve(llentry* lle, const rtentry* rt, mbuf* m, uint8_t* lladdr, size_t size)
{
    KASSERT(lle_wlocked(lle));
    const nd_domain* nd = nd_find_domain(lle);
    const size_t length = min<size_t>(size, lle->lle_tbl->llt_ifp->if_addrlen);

    if (lle->la_flags & LLE_VALID) {
        switch (lle->ln_state) {
        case ND_LLINFO_STALE:
            // First use after it went stale: confirm it unless somebody else does meanwhile.
            lle->ln_state = ND_LLINFO_DELAY;
            lle->la_asked = 0;
            nd_set_timer(lle, ND_TIMER_DELAY);
            [[fallthrough]];
        case ND_LLINFO_REACHABLE:
        case ND_LLINFO_DELAY:
        case ND_LLINFO_PROBE:
        case ND_LLINFO_NOSTATE: // static
            memcpy(lladdr, lle->ll_addr, length);
            lle_unlock(lle);
            return 0;
        default:
            break;
        }
    }

    if (lle->ln_state == ND_LLINFO_NOSTATE || lle->ln_state == ND_LLINFO_UNREACHABLE) {
        lle->ln_state = ND_LLINFO_INCOMPLETE;
        lle->la_asked = 0;
        lle->la_expire = 0;
    }

    if (lle->la_asked >= nd->nd_mmaxtries) {
        // Failed not long ago.
        m_freem(m);
        lle_unlock(lle);
        return rt && rt->rt_flags & RTF_GATEWAY ? EHOSTUNREACH : EHOSTDOWN;
    }

    nd_hold(nd, lle, m);
    if (!callout_pending(&lle->lle_timer)) {
        nd_solicit(nd, lle, false);
        nd_set_timer(lle, ND_TIMER_RETRANS);
    }
    lle_unlock(lle);
    return EWOULDBLOCK;
}

void nd_nud_hint(llentry* lle)
{
    if (!lle)
        return;
    const nd_domain* nd = nd_find_domain(lle);
    if (lle->la_flags & LLE_VALID && !(lle->la_flags & LLE_STATIC) && lle->ln_state >= ND_LLINFO_REACHABLE &&
        lle->ln_state <= ND_LLINFO_PROBE && ++lle->ln_byhint <= nd->nd_maxnudhint) {
        lle->ln_state = ND_LLINFO_REACHABLE;
        nd_set_timer(lle, ND_TIMER_REACHABLE);
    }
    lle_unlock(lle);
}

mbuf* nd_confirm(llentry* lle)
{
    KASSERT(lle_wlocked(lle));
    lle->la_asked = 0;
    lle->ln_byhint = 0;
    lle->la_expire = 0;
    if (lle->la_flags & LLE_STATIC)
        lle->ln_state = ND_LLINFO_NOSTATE;
    else {
        lle->ln_state = ND_LLINFO_REACHABLE;
        nd_set_timer(lle, ND_TIMER_REACHABLE);
    }
    mbuf* held = std::exchange(lle->la_hold, nullptr);
    lle->la_numheld = 0;
    return held;
}

namespace {
struct trim_state {
    int budget;
    const llentry* exempt;
};
} // namespace

static int nd_purge_entry(lltable*, llentry* lle, void* argument)
{
    auto* state = static_cast<trim_state*>(argument);
    if (state->budget <= 0)
        return 0;
    // Only entries made by hand are permanent. The engine gives the others no expiry time while they are
    // reachable or stale, so that expiry cannot tell them apart.
    if (lle->la_flags & LLE_STATIC || lle == state->exempt)
        return 0;
    if (!rw_tryenter(&lle->lle_lock, RW_WRITER))
        return 0;
    lle->ln_state = lle->ln_state <= ND_LLINFO_INCOMPLETE ? ND_LLINFO_PURGE : ND_LLINFO_STALE;
    nd_set_timer(lle, ND_TIMER_IMMEDIATE);
    lle_unlock(lle);
    state->budget--;
    return 0;
}

void nd_trim(lltable* llt, int limit, const llentry* exempt)
{
    if (!llt || limit < 0 || llt->llt_entries < limit)
        return;
    trim_state state{TRIM_BUDGET, exempt};
    (void)lltable_foreach_lle(llt, nd_purge_entry, &state);
}
