// The neighbour engine: the reachability state machine of neighbour unreachability detection (RFC 4861,
// section 7.3), shared by ARP and IPv6 neighbour discovery. A family hands it its parameters and callbacks
// once; from then on the entries of its link-layer tables move through the states of net/if_llatbl.h.
//
// INCOMPLETE: solicitations are multicast (broadcast) until an answer or the tries run out. REACHABLE for the
// family's reachable time after a confirmation, then STALE. A packet sent to a STALE entry makes it DELAY;
// unless upper layers confirm it meanwhile, it becomes PROBE after the family's delay and is asked by
// unicast; when the tries run out the entry goes. Everything runs with softnet_lock held.
#pragma once

#include "lib/base.h"

struct ifnet;
struct llentry;
struct lltable;
struct mbuf;
struct rtentry;
struct sockaddr;

// What nd_set_timer() arms.
enum nd_timer_type : int {
    ND_TIMER_IMMEDIATE = 0,
    ND_TIMER_TICK = 1,
    ND_TIMER_REACHABLE = 2,
    ND_TIMER_RETRANS = 3,
    ND_TIMER_RETRANS_BACKOFF = 4,
    ND_TIMER_EXPIRE = 5,
    ND_TIMER_DELAY = 6,
    ND_TIMER_GC = 7,
};

inline constexpr uint64_t ND_GC_SECONDS = 24 * 60 * 60;

// Why nd_domain::nd_missed is called.
enum nd_missed_type { ND_LLINFO_TIMER, ND_LLINFO_NOSTATE_FREE };

struct nd_domain {
    int nd_family;
    int nd_delay;     // seconds in DELAY before the first probe
    int nd_mmaxtries; // multicast solicitations
    int nd_umaxtries; // unicast solicitations
    int nd_retransmultiple;
    int nd_maxretrans;  // milliseconds
    int nd_maxnudhint;  // reachability hints taken before a real confirmation is wanted
    int nd_maxqueuelen; // packets held by an unresolved entry

    bool (*nd_nud_enabled)(ifnet* ifp);
    unsigned (*nd_reachable)(ifnet* ifp); // milliseconds
    unsigned (*nd_retrans)(ifnet* ifp);   // milliseconds
    // The source of the held packet, to solicit from; null if none.
    const sockaddr* (*nd_holdsrc)(llentry* lle, sockaddr* buffer);
    // Sends a solicitation for the entry, locked as writer; `unicast` says where to.
    void (*nd_output)(ifnet* ifp, bool unicast, const sockaddr* source, llentry* lle);
    // Resolution gave up. The entry's held packet, if any, is handed over.
    void (*nd_missed)(ifnet* ifp, const llentry* lle, nd_missed_type type, mbuf* held);
    // Releases an entry (locked as writer) that the engine is done with: unlocks it.
    void (*nd_free)(llentry* lle, bool gc);

    // Seconds a failed entry stays to answer sends at once with the error; 0: it goes when it fails.
    int nd_down;
};

// Registers a family; nd_attach_domain() is called once for each at start-up.
void nd_attach_domain(const nd_domain* nd);

// Arms the entry's timer for `type`; 0 ticks become 1.
void nd_set_timer(llentry* lle, nd_timer_type type);

// For an entry locked as writer: 0 with its link-level address copied to `lladdr` when the packet may be
// sent. Otherwise the packet is held (dropping the oldest beyond the family's limit), a solicitation is sent
// or scheduled, and the result is EWOULDBLOCK while tries remain, then EHOSTUNREACH through a gateway route
// or EHOSTDOWN. The entry is unlocked either way.
[[nodiscard]] int nd_resolve(llentry* lle, const rtentry* rt, mbuf* m, uint8_t* lladdr, size_t size);

// An upper layer has confirmed the neighbour (a TCP acknowledgement, say): a valid entry, locked as writer,
// goes back to REACHABLE at most nd_maxnudhint times. The entry is unlocked; null is allowed.
void nd_nud_hint(llentry* lle);

// Keeps a table near its bound after an entry was made: when it holds `limit` entries or more (a negative
// limit: no bound), up to ten entries not made by hand, other than `exempt`, are let go at once. Reachable
// ones are included: otherwise a flood of new neighbours would keep growing the table.
void nd_trim(lltable* llt, int limit, const llentry* exempt);

// For the families' input: the neighbour answered, so `lle` (locked as writer) becomes REACHABLE and its held
// packets are returned for sending, in order.
mbuf* nd_confirm(llentry* lle);
