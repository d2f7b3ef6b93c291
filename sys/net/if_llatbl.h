// Link-layer tables: for each interface and family, the neighbours' link-level addresses and their
// reachability, which the neighbour engine (net/nd.h) keeps up to date.
//
// The tables' list and every table's buckets are guarded by lltable_rwlock; each entry by its own lock.
// Order: softnet_lock, then lltable_rwlock, then entry locks. Nothing here sleeps: entries come from a pool
// without waiting, and their timers are callouts that take softnet_lock themselves. An entry is counted: its
// table holds one reference while it is linked, and an armed timer holds another.
#pragma once

#include "abi/in.h"
#include "kern/sync/rwlock.h"
#include "kern/time/callout.h"
#include "lib/list.h"

struct ifnet;
struct lltable;
struct rt_walkarg;
struct mbuf;
struct rt_addrinfo;
struct rt_msghdr;
struct sockaddr;

// llentry::la_flags
inline constexpr uint16_t LLE_DELETED = 0x1; // unlinked, waiting for its last reference
inline constexpr uint16_t LLE_STATIC = 0x2;  // set by hand; never expires
inline constexpr uint16_t LLE_IFADDR = 0x4;  // one of our own addresses
inline constexpr uint16_t LLE_VALID = 0x8;   // ll_addr holds an address
inline constexpr uint16_t LLE_PUB = 0x20;    // answered for on behalf of another host (proxy)
inline constexpr uint16_t LLE_LINKED = 0x40; // in its table

// Flags of look-ups.
inline constexpr unsigned LLE_EXCLUSIVE = 0x2000; // return the entry locked as writer, else as reader

// The neighbour engine's states (llentry::ln_state).
enum : int16_t {
    ND_LLINFO_PURGE = -3,
    ND_LLINFO_NOSTATE = -2,
    ND_LLINFO_WAITDELETE = -1,
    ND_LLINFO_INCOMPLETE = 0,
    ND_LLINFO_REACHABLE = 1,
    ND_LLINFO_STALE = 2,
    ND_LLINFO_DELAY = 3,
    ND_LLINFO_PROBE = 4,
    ND_LLINFO_UNREACHABLE = 5,
};

inline constexpr size_t LLE_ADDR_SIZE = 16; // the largest link-level address kept

struct llentry {
    hlist_link<llentry> lle_next; // in its bucket
    union {
        in_addr addr4;
        uint8_t addr6[16];
    } r_l3addr;
    uint8_t ll_addr[LLE_ADDR_SIZE];
    uint16_t la_flags;
    void (*lle_free)(llentry* lle); // called locked as writer at the last reference; unlocks and frees
    mbuf* la_hold;                  // packets waiting for resolution, linked through nextpkt
    int la_numheld;
    uint64_t la_expire; // uptime seconds; 0: none
    int16_t la_asked;   // solicitations sent since resolution began
    int16_t ln_byhint;  // reachability hints taken since the last confirmation
    int16_t ln_state;
    int16_t ln_router;
    int lle_refcnt;
    callout lle_timer;
    rwlock lle_lock;
    lltable* lle_tbl;
};

inline in_addr_t lle_inet_addr(const llentry* lle) { return lle->r_l3addr.addr4.s_addr; }

// The table of one family on one interface.
struct lltable {
    list_link<lltable> llt_link; // on the list of all tables
    int llt_af;
    uint32_t llt_hsize;
    int llt_entries;
    hlist<llentry, &llentry::lle_next>* lle_head;
    ifnet* llt_ifp;

    // The family's methods. All run with lltable_rwlock held; look-up returns the entry locked (as writer
    // with LLE_EXCLUSIVE) and referenced only by the table.
    llentry* (*llt_lookup)(lltable* llt, unsigned flags, const sockaddr* l3addr);
    llentry* (*llt_alloc_entry)(lltable* llt, unsigned flags, const sockaddr* l3addr);
    int (*llt_delete)(lltable* llt, unsigned flags, const sockaddr* l3addr);
    void (*llt_free_entry)(lltable* llt, llentry* lle);
    uint32_t (*llt_hash)(const llentry* lle, uint32_t hsize);
    bool (*llt_match_prefix)(const sockaddr* prefix, const sockaddr* mask, unsigned flags,
                             const llentry* lle);
    void (*llt_fill_sa_entry)(const llentry* lle, sockaddr* sa);
    // Writes the entry into a routing dump (lltable_dump_entry) with its address as the family forms it.
    int (*llt_dump_entry)(lltable* llt, llentry* lle, rt_walkarg* w);
};

extern rwlock lltable_rwlock;

void lltableinit();

// A table with the generic hash methods and `buckets` chains, for the family to complete and link.
lltable* lltable_allocate_htbl(uint32_t buckets);
void lltable_link(lltable* llt);
void lltable_free(lltable* llt); // unlinks it, frees every entry and the table

void lltable_link_entry(lltable* llt, llentry* lle);
void lltable_unlink_entry(lltable* llt, llentry* lle);
void lltable_free_entry(lltable* llt, llentry* lle);
// Calls `visit` on every entry with lltable_rwlock held; a non-zero result stops the walk and is returned.
int lltable_foreach_lle(lltable* llt, int (*visit)(lltable*, llentry*, void*), void* argument);
void lltable_purge_entries(lltable* llt);
// Frees the entries of the family's tables that lie within a prefix, those of our own addresses only when
// `flags` has LLE_IFADDR.
void lltable_prefix_free(int family, const sockaddr* prefix, const sockaddr* mask, unsigned flags);
size_t lltable_count(int family); // entries of the family on every interface

// Calls `visit` on every live entry of the family (0: every family) with lltable_rwlock held as reader, for
// dumps and sweeps of the tables; the first non-zero result ends the walk and is returned.
using lltable_visit_fn = int (*)(lltable* llt, llentry* lle, void* argument);
int lltable_walk(int family, lltable_visit_fn visit, void* argument);

// One neighbour of a routing dump: a host route to `l3addr` whose gateway is the interface's name and the
// entry's link-level address (absent while it is being resolved). Returns the dump's error.
int lltable_dump_entry(lltable* llt, llentry* lle, rt_walkarg* w, const sockaddr* l3addr);

// Entries.
llentry* llentry_pool_get(); // zeroed, or null; never waits
void llentry_pool_put(llentry* lle);
// A zeroed entry of `llt` with one reference, its lock and timer set up and no state yet, which `destroy`
// frees; null when the pool is empty. The family fills in the address.
llentry* llentry_new(lltable* llt, void (*destroy)(llentry*));
// The usual destroy: unlocks the entry, tears down its lock and timer and gives it back to the pool.
void llentry_destroy(llentry* lle);
// An entry a family's look-up found, locked as LLE_EXCLUSIVE in `flags` asks; null stays null.
llentry* llentry_lock_found(llentry* lle, unsigned flags);
void llentry_ref(llentry* lle);
// Drops a reference of an entry locked as writer, and unlocks it; the last one frees it.
void llentry_unref_locked(llentry* lle);
// On an entry locked as writer: unlinks it, stops its timer and drops its held packets, then unlocks it and
// drops the table's reference.
void llentry_free(llentry* lle);
// Frees the packets held on an entry locked as writer; returns how many there were.
int lltable_drop_entry_queue(llentry* lle);

// Through the family's methods, with lltable_rwlock taken here.
llentry* lla_lookup(lltable* llt, unsigned flags, const sockaddr* l3addr);
llentry* lla_create(lltable* llt, unsigned flags, const sockaddr* l3addr); // linked, locked as writer
int lla_delete(lltable* llt, unsigned flags, const sockaddr* l3addr);

inline void lle_wlock(llentry* lle) { rw_enter(&lle->lle_lock, RW_WRITER); }
inline void lle_rlock(llentry* lle) { rw_enter(&lle->lle_lock, RW_READER); }
inline void lle_unlock(llentry* lle) { rw_exit(&lle->lle_lock); }
inline bool lle_wlocked(const llentry* lle) { return rw_write_held(&lle->lle_lock); }

// Static and proxy entries set through the routing socket: RTM_ADD with a link-level gateway (RTF_STATIC
// makes it permanent, RTF_ANNOUNCE a proxy entry), RTM_DELETE.
[[nodiscard]] int lla_rt_output(const rt_msghdr* request, const rt_addrinfo* info);

// "a.b.c.d at xx:..:xx on le0", for messages.
int lle_snprintf(char* text, size_t size, const llentry* lle);
