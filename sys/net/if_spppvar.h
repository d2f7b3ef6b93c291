// Synchronous PPP: the link control machinery (LCP, IPCP, IPv6CP, PAP and CHAP) over a lower layer that
// moves whole PPP frames. The lower layer (PPPoE here) embeds the sppp record first in its own record,
// zero-filled, and passes the embedded interface to every call.
//
// Rules for the lower layer:
// - set pp_flags, pp_framebytes, its callbacks, if_start, if_ioctl and the MTU before sppp_attach();
// - call sppp_detach() before freeing the record;
// - sppp_input() consumes the frame; its start routine drains sppp_dequeue();
// - the up and down callbacks only queue events, so they may be called from any thread with its own locks
//   held; the layer calls the lower layer's callbacks with the record lock released.
//
// Locking: pp_lock (reader/writer) guards the record. Every protocol event runs in the interface's work
// queue with pp_lock held as writer. Order: spppq_lock, then an interface's ioctl lock, then softnet_lock,
// then pp_lock; code holding pp_lock that needs one of the others lets go of pp_lock first.
#pragma once

#include "abi/if_sppp.h"
#include "kern/sched/workqueue.h"
#include "kern/sync/rwlock.h"
#include "kern/time/callout.h"
#include "net/if.h"

struct mbuf;
struct sppp;

// The protocol indexes of the control-protocol states.
enum sppp_cp_index : uint8_t { IDX_LCP, IDX_IPCP, IDX_IPV6CP, IDX_PAP, IDX_CHAP, IDX_COUNT };

// A deferred event: queued at most once until it has run.
inline constexpr uint32_t SPPP_WK_FREE = 0, SPPP_WK_BUSY = 1, SPPP_WK_UNAVAIL = 2;

struct sppp_work {
    work work_link;
    void* arg;
    void (*func)(sppp* sp, void* arg);
    volatile uint32_t state;
};

enum sppp_cp_event : uint8_t {
    SPPP_EV_UP,
    SPPP_EV_DOWN,
    SPPP_EV_OPEN,
    SPPP_EV_CLOSE,
    SPPP_EV_TO,
    SPPP_EV_RCR,
    SPPP_EV_RCA,
    SPPP_EV_RCN,
    SPPP_EV_RTR,
    SPPP_EV_RTA,
    SPPP_EV_RXJ,
    SPPP_EV_COUNT
};

struct sppp_cpstate {
    uint32_t seq;    // the last identifier this side allocated
    uint32_t rseq;   // of the last Terminate-Request received
    int state;       // STATE_*
    uint8_t confid;  // of our last request
    uint8_t rconfid; // of the peer's last request
    int rst_counter;
    int fail_counter;
    callout ch;       // the restart timer
    uint8_t rcr_type; // the verdict on the last received request
    mbuf* mbuf_confreq;
    mbuf* mbuf_confnak; // or the Configure-Reject
    sppp_work work[SPPP_EV_COUNT];
};

struct sppp_auth {
    uint16_t proto; // 0, PPP_PAP or PPP_CHAP
    uint16_t flags; // SPPP_AUTHFLAG_*
    char* name;
    char* secret;
    // Lengths without the NUL. They are 16 bits wide, so that the longest string a request allows keeps its
    // length; a protocol that carries less refuses to send what does not fit.
    uint16_t name_len;
    uint16_t secret_len;
};

struct sppp_lcp {
    uint32_t opts; // bit n: we request LCP option n
    uint32_t magic;
    uint32_t mru, their_mru;
    uint32_t protos; // bit i: protocol index i is started
    uint8_t echoid;
    int timeout; // ticks, of every protocol's restart timer
    int max_terminate, max_configure, max_failure;
    bool reestablish;
    bool tlf_sent; // this-layer-finished ran while LCP was Closed or Stopped
};

struct sppp_ipcp {
    uint32_t opts;
    uint32_t flags;
    uint32_t saved_hisaddr; // network order
    uint32_t req_hisaddr;   // host order
    uint32_t req_myaddr;    // host order
};

struct sppp_ipv6cp {
    uint32_t opts;
    uint8_t my_ifid[8];
    uint8_t his_ifid[8];
};

struct sppp_chap_state {
    uint8_t challenge[16];
    uint8_t digest[16];
    uint8_t digest_len; // 0 while no response is pending
    uint8_t rechallenging;
    // The identifier of the peer's response to our challenge, which our Success or Failure carries; the
    // peer's own challenge keeps its identifier for our response in the protocol's state.
    uint8_t response_id;
};

struct sppp {
    ifnet pp_if; // first: the interface and the record share an address
    if_send_queue pp_fastq;
    if_send_queue pp_cpq;
    sppp* pp_next;          // on spppq
    uint32_t pp_flags;      // PP_*
    uint32_t pp_ncpflags;   // SPPP_NCP_*
    uint32_t pp_framebytes; // the lower layer's bytes around each frame
    uint32_t pp_alivecnt;   // echo requests outstanding
    uint32_t pp_alive_interval;
    uint32_t pp_loopcnt;
    uint32_t pp_maxalive;
    uint64_t pp_saved_mtu;
    uint64_t pp_last_receive;  // time_uptime
    uint64_t pp_max_noreceive; // seconds
    uint64_t pp_last_activity;
    uint64_t pp_idle_timeout;
    int pp_auth_failures;
    int pp_max_auth_fail;
    int pp_phase; // SPPP_PHASE_*
    rwlock pp_lock;
    uint32_t query_dns; // bit 0 primary, bit 1 secondary
    uint32_t dns_addrs[2];
    workqueue* wq_cp;
    sppp_work work_ifdown;
    sppp_cpstate scp[IDX_COUNT];
    sppp_lcp lcp_params;
    sppp_ipcp ipcp_params;
    sppp_ipv6cp ipv6cp_params;
    sppp_auth myauth;
    sppp_auth hisauth;
    sppp_chap_state chap_params;
    sppp_work chap_challenge_work;

    void (*pp_up)(sppp* sp);
    void (*pp_down)(sppp* sp);
    void (*pp_tls)(sppp* sp);
    void (*pp_tlf)(sppp* sp);
    void (*pp_con)(sppp* sp);
    void (*pp_chg)(sppp* sp, int new_phase);
};

inline sppp* sppp_of(ifnet* ifp) { return reinterpret_cast<sppp*>(ifp); }

// Lower-layer flags.
inline constexpr uint32_t PP_KEEPALIVE = 0x001;
inline constexpr uint32_t PP_CALLIN = 0x008;
inline constexpr uint32_t PP_NEEDAUTH = 0x010;
inline constexpr uint32_t PP_NOFRAMING = 0x020;
inline constexpr uint32_t PP_LOOPBACK = 0x040;
inline constexpr uint32_t PP_LOOPBACK_IFDOWN = 0x080;
inline constexpr uint32_t PP_KEEPALIVE_IFDOWN = 0x100;
inline constexpr uint32_t PP_ADMIN_UP = 0x200;

// PPP protocol numbers.
inline constexpr uint16_t PPP_IP = 0x0021;
inline constexpr uint16_t PPP_IPV6 = 0x0057;
inline constexpr uint16_t PPP_IPCP = 0x8021;
inline constexpr uint16_t PPP_IPV6CP = 0x8057;
inline constexpr uint16_t PPP_LCP = 0xc021;
inline constexpr uint16_t PPP_PAP = 0xc023;
inline constexpr uint16_t PPP_CHAP = 0xc223;

// The lower layer's entries.
[[nodiscard]] int sppp_attach(ifnet* ifp); // fails only when its work queue cannot be made
void sppp_detach(ifnet* ifp);
void sppp_input(ifnet* ifp, mbuf* m);
[[nodiscard]] int sppp_ioctl(ifnet* ifp, ioctl_word command, void* data);
mbuf* sppp_dequeue(ifnet* ifp);
int sppp_isempty(ifnet* ifp);
void sppp_flush(ifnet* ifp);

// The older layouts of the idle-timeout and keepalive requests, served by the compatibility module.
[[nodiscard]] int sppp_compat50_params(sppp* sp, ioctl_word command, void* data);
inline constinit module_hook<int(sppp* sp, ioctl_word command, void* data)> sppp_params_50_hook;
