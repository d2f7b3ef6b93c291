// IPv6 group memberships of interfaces and their multicast listener discovery (version 1).
//
// Group records live on their interface's if_multiaddrs list (newest first, linked through in6m_next) under
// in6_multilock; a record is counted, and
// the last leave sends a done when this node reported last, then frees it. Joins and leaves run in thread
// context or the ICMPv6 worker: never with in6_ifaddr_lock held.
#pragma once

#include "abi/in6.h"
#include "abi/time.h"
#include "kern/sync/mutex.h"
#include "kern/sync/rwlock.h"
#include "kern/time/callout.h"
#include "lib/list.h"

#include <optional>

struct ifnet;
struct mbuf;

// in6_multi::in6m_state
enum mld_state : int { MLD_OTHERLISTENER = 0, MLD_IREPORTEDLAST = 1, MLD_REPORTPENDING = 2 };

inline constexpr int IN6M_TIMER_UNDEF = -1;

struct in6_multi {
    in6_multi* in6m_next; // on the interface's list, or null once unlinked
    sockaddr_in6 in6m_sa; // the group, zone embedded
    ifnet* in6m_ifp;
    unsigned in6m_refcount;
    int in6m_timer;            // ticks until our report, IN6M_TIMER_UNDEF for none
    timeval in6m_timer_expire; // when the report is due
    mld_state in6m_state;
    callout in6m_timer_ch;
};
inline const in6_addr& in6m_addr(const in6_multi* in6m) { return in6m->in6m_sa.sin6_addr; }

// One holder's (an address's or a socket's) membership of a group.
struct in6_membership {
    in6_multi* in6m;
    in6_membership* next;
};

extern mutex in6_multilock;

// The group lock for other parts of the stack. Readers and writers take the one mutex alike, so a held lock
// is held in every mode; `mode` left empty asks whether it is held at all.
void in6_multi_lock(rw_op mode);
void in6_multi_unlock();
bool in6_multi_locked(std::optional<rw_op> mode);

void mld_init();
void mld_input(mbuf* m, int offset);

in6_multi* in6_lookup_multi(const in6_addr& group, const ifnet* ifp); // in6_multilock held
bool in6_multi_group(const in6_addr& group, const ifnet* ifp);
in6_multi* in6_addmulti(const in6_addr& group, ifnet* ifp, int* error, int delay_ticks);
void in6_delmulti(in6_multi* in6m);
void in6_lookup_and_delete_multi(const in6_addr& group, const ifnet* ifp);
in6_membership* in6_joingroup(ifnet* ifp, const in6_addr& group, int* error, int delay_ticks);
void in6_leavegroup(in6_membership* membership);
void in6_purge_multi(ifnet* ifp);
void in6_sysctl_multicast_setup();
