// Bridges: the records that the bridge, its address cache and its spanning tree share.
//
// Locking:
// - The member list is written under sc_iflist_lock and read lock-free in pserialize read sections on
//   sc_iflist_psz; a member used beyond a read section is pinned with a psref of bridge_psref_class, and
//   freed only after the list's readers and its references have drained.
// - All spanning-tree state, the bridge's and the members', is guarded by sc_iflist_lock, which the tree
//   releases around each transmission.
// - The address cache is written under sc_rtlist_lock and read lock-free on sc_rtlist_psz; entries go back
//   to the pool only after pserialize_perform, never with the lock held.
// - The member list lock is adaptive: nothing takes it from a hard interrupt.
#pragma once

#include "abi/if_bridge.h"
#include "kern/sched/workqueue.h"
#include "kern/sync/mutex.h"
#include "kern/sync/psref.h"
#include "kern/time/callout.h"
#include "lib/list.h"
#include "net/if.h"

struct mbuf;
struct pool;
struct pserialize;

// A spanning-tree timer: its elapsed time in 1/256 s while active.
struct bstp_timer {
    uint16_t active;
    uint16_t value;
};

// What a port last prepared to send.
struct bstp_config_unit {
    uint64_t cu_rootid;
    uint64_t cu_bridge_id;
    uint32_t cu_root_path_cost;
    uint16_t cu_message_age;
    uint16_t cu_max_age;
    uint16_t cu_hello_time;
    uint16_t cu_forward_delay;
    uint16_t cu_port_id;
    uint8_t cu_message_type;
    uint8_t cu_topology_change_acknowledgment;
    uint8_t cu_topology_change;
};

struct bridge_member {
    hlist_link<bridge_member> bif_next;

    // The spanning tree's view of the port.
    uint64_t bif_designated_root;
    uint64_t bif_designated_bridge;
    uint32_t bif_path_cost;
    uint32_t bif_designated_cost;
    bstp_timer bif_hold_timer;
    bstp_timer bif_message_age_timer;
    bstp_timer bif_forward_delay_timer;
    uint16_t bif_port_id;
    uint16_t bif_designated_port;
    bstp_config_unit bif_config_bpdu;
    uint8_t bif_state;
    uint8_t bif_topology_change_acknowledge;
    uint8_t bif_config_pending;
    uint8_t bif_change_detection_enabled;
    uint8_t bif_priority;

    ifnet* bif_ifp;
    uint32_t bif_flags; // IFBIF_*
    psref_target bif_psref;
    void* bif_linkstate_hook;
    void* bif_ifdetach_hook;
};

// One entry of the address cache.
struct bridge_rtnode {
    hlist_link<bridge_rtnode> brt_hash;
    list_link<bridge_rtnode> brt_list;
    ifnet* brt_ifp;
    uint64_t brt_expire; // in time_uptime seconds; 0 for a static entry
    uint8_t brt_flags;   // IFBAF_*
    uint8_t brt_addr[6];
};
static_assert(sizeof(bridge_rtnode) == 40);

inline constexpr unsigned BRIDGE_RTHASH_SIZE = 1024;
using bridge_rtchain = hlist<bridge_rtnode, &bridge_rtnode::brt_hash>;

struct bridge_softc {
    ifnet sc_if; // first: the interface and the bridge are one object

    // The spanning tree's view of the bridge.
    uint64_t sc_designated_root;
    uint64_t sc_bridge_id;
    bridge_member* sc_root_port;
    uint32_t sc_root_path_cost;
    uint16_t sc_max_age;
    uint16_t sc_hello_time;
    uint16_t sc_forward_delay;
    uint16_t sc_bridge_max_age;
    uint16_t sc_bridge_hello_time;
    uint16_t sc_bridge_forward_delay;
    uint32_t sc_topology_change_time; // max age and forward delay, which together pass 16 bits
    uint16_t sc_hold_time;
    uint16_t sc_bridge_priority;
    uint8_t sc_topology_change_detected;
    uint8_t sc_topology_change;
    bstp_timer sc_hello_timer;
    bstp_timer sc_topology_change_timer;
    bstp_timer sc_tcn_timer;

    uint32_t cache_max;     // the most address entries
    uint32_t cache_count;   // entries present
    uint32_t cache_timeout; // seconds a learned entry lives
    callout sc_brcallout;   // ageing
    callout sc_bstpcallout; // the spanning tree's tick

    hlist<bridge_member, &bridge_member::bif_next> sc_iflist;
    mutex sc_iflist_lock;
    pserialize* sc_iflist_psz;

    bridge_rtchain* sc_rthash; // BRIDGE_RTHASH_SIZE buckets, each in descending order of address
    list<bridge_rtnode, &bridge_rtnode::brt_list> sc_rtlist; // newest first
    mutex* sc_rtlist_lock;
    pserialize* sc_rtlist_psz;

    workqueue* sc_rtage_wq;
    work sc_rtage_wk;
    bool sc_rtage_queued;

    uint32_t hash_key;
    uint32_t filter_flags; // IFBF_*
    uint32_t member_csum_tx;
    uint64_t member_capenable;
};

inline bridge_softc* bridge_of(ifnet* ifp) { return reinterpret_cast<bridge_softc*>(ifp); }

// Spanning-tree timer values are in 1/256 s.
inline constexpr uint16_t BSTP_TICK_VAL = 1 << 8;
inline constexpr uint16_t BSTP_DEFAULT_MAX_AGE = 20 * BSTP_TICK_VAL;
inline constexpr uint16_t BSTP_DEFAULT_HELLO_TIME = 2 * BSTP_TICK_VAL;
inline constexpr uint16_t BSTP_DEFAULT_FORWARD_DELAY = 15 * BSTP_TICK_VAL;
inline constexpr uint16_t BSTP_DEFAULT_HOLD_TIME = 1 * BSTP_TICK_VAL;
inline constexpr uint16_t BSTP_DEFAULT_BRIDGE_PRIORITY = 0x8000;
inline constexpr uint8_t BSTP_DEFAULT_PORT_PRIORITY = 0x80;
inline constexpr uint32_t BSTP_DEFAULT_PATH_COST = 55;

extern psref_class* bridge_psref_class;
extern const uint8_t bstp_etheraddr[6];

// A member is before learning when the tree holds it in disabled, listening or blocking, and does not send
// in disabled or blocking.
bool bridge_member_before_learning(const bridge_member* bif);
bool bridge_member_does_not_send(const bridge_member* bif);

inline bool is_member_type(uint8_t type) { return type == IFT_ETHER || type == IFT_L2TP; }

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

// Finds a member by name and pins it.
bridge_member* bridge_lookup_member(bridge_softc* sc, const char* name, psref* ref);
[[nodiscard]] int bridge_ioctl_add(bridge_softc* sc, void* arg); // bridge_member_req
[[nodiscard]] int bridge_ioctl_del(bridge_softc* sc, void* arg);
[[nodiscard]] int bridge_ioctl(ifnet* ifp, ioctl_word command, void* data);

// The packet-filter hook that runs bridged IPv4 and IPv6 through the protocols' filters; an error answer
// has freed the frame.
[[nodiscard]] int bridge_ipf(void* arg, mbuf** mp, ifnet* ifp, int direction);

// The common transmit step: consumes the frame. Called with softnet_lock held or at IPL_SOFTNET.
void bridge_enqueue(bridge_softc* sc, ifnet* dst_ifp, mbuf* m, bool runfilt);

// The address cache.
void bridge_rtnode_pool_init();
void bridge_rtable_init(bridge_softc* sc);
void bridge_rtable_fini(bridge_softc* sc);
ifnet* bridge_rtlookup(bridge_softc* sc, const uint8_t* address); // in a read section
[[nodiscard]] int bridge_rtupdate(bridge_softc* sc, const uint8_t* address, ifnet* ifp, bool setflags,
                                  uint8_t flags);
void bridge_rtflush(bridge_softc* sc, bool total);
void bridge_rtage(bridge_softc* sc);
void bridge_rttrim(bridge_softc* sc);
void bridge_rtdelete(bridge_softc* sc, ifnet* ifp); // every entry behind ifp
[[nodiscard]] int bridge_rtdaddr(bridge_softc* sc, const uint8_t* address);
[[nodiscard]] int bridge_rtlist(bridge_softc* sc, bridge_list_req* request);

// The spanning tree.
void bstp_initialization(bridge_softc* sc);
void bstp_stop(bridge_softc* sc);
void bstp_input(bridge_softc* sc, bridge_member* bif, mbuf* m);
// With the member-list lock held, once `bif` is off the list and before it is freed.
void bstp_member_removed(bridge_softc* sc, const bridge_member* bif);
