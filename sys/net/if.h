// Network interfaces: the record every driver embeds first in its state, its addresses, its queues, and the
// life cycle that the network core runs it through.
//
// Locking:
// - The interface list and each interface's address list are read in pserialize read sections (no sleep)
//   and pinned beyond them with psref (classes "ifnet" and "ifa"); they change under ifnet_mtx.
// - Each interface's if_ioctl_lock serialises its requests, including up, down and flag changes.
// - Order: ifnet_mtx, then an ioctl lock, then softnet_lock, then lltable_rwlock, then entry locks, then the
//   send-queue lock (a spin lock at IPL_NET), then a driver's splvm. Code holding softnet_lock never takes an
//   ioctl lock: it defers to the "iflnkst" or "ifwdog" work queue.
// - A VLAN interface calls its parent with its own ioctl lock held. Capture's bpf_lock comes after every
//   ioctl lock: interfaces attach to capture, detach and change link type with theirs held, and capture lets
//   bpf_lock go before it calls an interface (to change its promiscuous count).
// - Under softnet_lock or in a soft interrupt nothing waits for memory and nothing copies to or from user
//   space.
// - A driver's init may sleep (a USB adapter waits for its control transfers and set delays), and the
//   protocols' timers wait for softnet_lock in the clock's soft interrupt, which is also what wakes sleepers
//   at set times: the driver is therefore called under its ioctl lock only, never with softnet_lock held.
//   if_addr_init lets go of softnet_lock for the call when its caller, an address request, holds it; the
//   caller holds no lock below softnet_lock then, and its tables are whole.
// - The 64-bit counters are updated at splnet: there are no 64-bit atomics.
//
// Drivers call if_initialize(), if_percpuq_create() and if_register() (or if_attach() for all three), or
// ether_ifattach() after them for Ethernet. Received frames go to if_percpuq_enqueue() from the interrupt;
// the "ifinput" soft interrupt hands them to if_input. Output runs in the caller, through if_output to
// ifq_enqueue() and the start routine.
#pragma once

#include "abi/if.h"
#include "abi/ioctl.h"
#include "abi/socket.h"
#include "kern/module/hook.h"
#include "kern/sched/workqueue.h"
#include "kern/sync/psref.h"
#include "lib/base.h"
#include "lib/list.h"

struct callout;
struct device;
struct if_clone;
struct if_deferred_start;
struct if_percpuq;
struct ifaddr;
struct ifnet;
struct lwp;
struct mbuf;
struct mutex;
struct percpu;
struct pfil_head;
struct pserialize;
struct psref_class;
struct rt_addrinfo;
struct route;
struct rtentry;
struct socket;
struct sysctllog;
struct workqueue;

inline constexpr int IFQ_MAXLEN = 256;
extern int ifqmaxlen; // the default limit of send queues, IFQ_MAXLEN

// A queue of packets linked through mbuf::nextpkt. With a lock, it is a spin lock at IPL_NET held around
// every change; without one, the user blocks network interrupts.
struct if_send_queue {
    mbuf* ifq_head;
    mbuf* ifq_tail;
    int ifq_len;
    int ifq_maxlen;
    uint64_t ifq_drops;
    mutex* ifq_lock;
};

bool ifq_is_full(const if_send_queue* q);
void ifq_put(if_send_queue* q, mbuf* m);       // at the tail; the caller holds the lock
void ifq_put_front(if_send_queue* q, mbuf* m); // likewise, at the head
mbuf* ifq_take(if_send_queue* q);              // from the head or null; the caller holds the lock
mbuf* ifq_dequeue(if_send_queue* q);           // takes the lock itself
mbuf* ifq_poll(if_send_queue* q);              // looks at the head; takes the lock itself
void ifq_purge(if_send_queue* q);              // frees everything, counting no drops

// Per-CPU statistics: if_stats holds IF_NSTATS 64-bit counters.
enum if_stat_t : unsigned {
    if_ipackets,
    if_ierrors,
    if_opackets,
    if_oerrors,
    if_collisions,
    if_ibytes,
    if_obytes,
    if_imcasts,
    if_omcasts,
    if_iqdrops,
    if_noproto,
    IF_NSTATS
};
static_assert(if_ipackets == 0 && if_ierrors == 1 && if_opackets == 2 && if_oerrors == 3);

using if_output_fn = int (*)(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry* rt);

// A hook run when the link state changes (in the "iflnkst" work queue) or the interface goes away.
struct if_hook {
    void (*function)(void* arg);
    void* arg;
    list_link<if_hook> link;
};

// Addresses of an interface. A protocol embeds this first in its own record and gives ifa_free to
// release it; the address list holds one reference.
struct ifaddr {
    sockaddr* ifa_addr;
    sockaddr* ifa_dstaddr; // of the peer, or the broadcast address
    sockaddr* ifa_netmask;
    ifnet* ifa_ifp;
    void (*ifa_rtrequest)(int command, rtentry* rt, const rt_addrinfo* info);
    void (*ifa_free)(ifaddr* ifa); // at the last reference
    uint32_t ifa_flags;            // IFA_*
    int ifa_refcnt;
    int ifa_metric;
    int16_t ifa_preference; // as a source: higher is better
    list_link<ifaddr> ifa_list;
    psref_target ifa_psref;
};

inline constexpr uint32_t IFA_ROUTE = 0x1;       // its route is installed
inline constexpr uint32_t IFA_CONNECTED = 0x100; // its connected route is installed

struct ifnet {
    void* if_softc;
    char if_xname[IFNAMSIZ]; // may be unterminated: compare within IFNAMSIZ
    uint16_t if_index;
    uint8_t if_type;    // IFT_*
    uint8_t if_addrlen; // of the link-level address
    uint8_t if_hdrlen;  // of the link header
    uint16_t if_flags;  // IFF_*
    uint32_t if_extflags;
    int if_link_state;
    uint32_t if_mtu;
    int if_metric;
    uint64_t if_baudrate;
    uint64_t if_capabilities, if_capenable; // IFCAP_*
    uint32_t if_csum_flags_tx, if_csum_flags_rx;
    uint16_t if_timer; // seconds until the watchdog runs; 0 stops it

    // The driver's entries. if_output is the link layer's (ether_output); if_input is called from the
    // input soft interrupt. All but if_output and if_input are called with the ioctl lock held, and
    // if_start also at splnet.
    if_output_fn if_output;
    void (*if_input)(ifnet* ifp, mbuf* m);
    void (*if_start)(ifnet* ifp);
    int (*if_transmit)(ifnet* ifp, mbuf* m);
    int (*if_ioctl)(ifnet* ifp, ioctl_word command, void* data);
    int (*if_init)(ifnet* ifp);
    void (*if_stop)(ifnet* ifp, int disable);
    void (*if_watchdog)(ifnet* ifp);
    void (*if_drain)(ifnet* ifp);

    if_send_queue if_snd;
    pfil_head* if_pfil;
    struct if_percpuq* if_percpuq;
    struct if_deferred_start* if_deferred_start;
    percpu* if_stats; // uint64_t[IF_NSTATS]

    // Link-level addresses: the one the address list holds, the active one, and the factory one.
    ifaddr* if_dl;
    const sockaddr_dl* if_sadl;
    ifaddr* if_hwdl;

    // Capture: the attachment, its link type, and a tap routine that wins over bpf_ops's.
    void* if_bpf;
    uint32_t if_dlt;
    void (*if_bpf_mtap)(void* bpf, mbuf* m, int direction);

    void* if_bridge;   // the bridge this is a member of
    void* if_bridgeif; // its member record
    void* if_carp;     // the CARP interfaces on this one, or, on one, its parent
    void* if_agrprivate;

    mutex* if_ioctl_lock;
    list<ifaddr, &ifaddr::ifa_list> if_addrlist; // read as a pserialize list
    void* if_afdata[AF_MAX];
    void* if_multiaddrs; // IPv6 group records
    list<if_hook, &if_hook::link> if_linkstate_hooks;
    list<if_hook, &if_hook::link> if_detach_hooks;
    void* if_pf_kif; // the packet filter's

    sysctllog* if_sysctl_log;
    timespec if_lastchange;

    // The core's own.
    list_link<ifnet> if_list; // on ifnet_pslist
    psref_target if_psref;
    int if_pcount; // promiscuous requests
    bool if_deactivated;
    bool if_detaching; // see if_mark_detaching
    bool if_domains_attached;
    int if_pending_link_state; // for the "iflnkst" work queue, -1 when none
    bool if_link_work_queued, if_watchdog_work_queued;
    work if_link_work, if_watchdog_work;
    callout* if_slowtimo;
};

// The list of all interfaces, by attach order, and what guards it.
extern list<ifnet, &ifnet::if_list> ifnet_pslist;
extern mutex ifnet_mtx;
extern pserialize* ifnet_psz;
extern psref_class* ifnet_psref_class;
extern psref_class* ifa_psref_class;
extern ifnet* lo0ifp;
extern int if_index_limit; // one past the highest index in use

// What the interface layer tells the routing layer: announcements of arrival and departure, interface
// information, address changes (1 add, 2 delete, 3 change), and the removal of every route through a
// departing interface. The routing layer fills them in at start-up; until then nobody is told.
struct if_route_hooks {
    void (*ifannounce)(ifnet* ifp, bool arrival);
    void (*ifmsg)(ifnet* ifp);
    void (*addrmsg)(int command, ifaddr* ifa);
    void (*purge_routes)(ifnet* ifp);
};
extern if_route_hooks if_route_hook;

// The checksums a packet's csum_flags ask of the interface, made in software instead: for a driver whose
// hardware cannot make them for this packet. The family that sets the flags registers its routine at
// start-up (IPv4 and IPv6); `header_length` is where the network header starts.
using if_csum_undefer_fn = void (*)(mbuf* m, size_t header_length, uint32_t flags);
void if_register_csum_undefer(int family, if_csum_undefer_fn undefer);
void if_csum_undefer(int family, mbuf* m, size_t header_length, uint32_t flags);

// Asks every interface's driver to give back what memory it can; for the mbuf allocator when it runs short.
// Drivers' drain routines must not sleep.
void if_drain_all();

// Start-up, in this order: ifinit1() early, ifinit() with the protocols, if_attachdomain() once the
// domains are attached, ifinit_post() when the interfaces of the configuration are there.
void ifinit1();
void ifinit(); // with encapinit(), the tunnels' table
void encapinit();
void if_attachdomain();
void ifinit_post();

// Life cycle. if_initialize() panics with "too many interfaces" when no index is left.
ifnet* if_alloc(uint8_t type); // zeroed
void if_free(ifnet* ifp);
void if_initname(ifnet* ifp, const char* name, int unit);
void if_initialize(ifnet* ifp);
void if_register(ifnet* ifp);
void if_attach(ifnet* ifp);
void if_deactivate(ifnet* ifp);
bool if_is_deactivated(const ifnet* ifp);
// A request that sleeps under the ioctl lock gives up once its interface is detaching. if_detach marks it so
// before it waits for that lock; a driver that takes the lock first on its way there marks it itself.
void if_mark_detaching(ifnet* ifp);
bool if_is_detaching(const ifnet* ifp);
void if_detach(ifnet* ifp);

// Link-level addresses.
ifaddr* if_dl_create(const ifnet* ifp, const sockaddr_dl** sdl);
void if_activate_sadl(ifnet* ifp, ifaddr* ifa, const sockaddr_dl* sdl);
void if_alloc_sadl(ifnet* ifp);
void if_set_sadl(ifnet* ifp, const void* address, uint8_t length, bool factory);
void if_free_sadl(ifnet* ifp, bool factory);
inline const uint8_t* CLLADDR(const sockaddr_dl* sdl)
{
    return reinterpret_cast<const uint8_t*>(sdl->sdl_data) + sdl->sdl_nlen;
}

// Finding interfaces. if_byindex and ifunit are for read sections; the others return held references.
ifnet* if_byindex(unsigned index);
ifnet* if_get_byindex(unsigned index, psref* ref);
ifnet* if_get(const char* name, psref* ref);
ifnet* if_get_bylla(const void* address, uint8_t length, psref* ref);
void if_acquire(ifnet* ifp, psref* ref);
void if_put(const ifnet* ifp, psref* ref);
ifnet* ifunit(const char* name); // a name of digits is an index

// The interface of an index, held while the record lives; `ifp` is null when there is none.
struct held_interface : noncopyable {
    psref ref;
    ifnet* ifp;
    explicit held_interface(unsigned index) : ifp(if_get_byindex(index, &ref)) {}
    ~held_interface()
    {
        if (ifp)
            if_put(ifp, &ref);
    }
};

// Calling the driver. if_flags_set, if_mcast_op and if_addr_init take the ioctl lock themselves when not
// held; if_addr_init runs the driver without softnet_lock (see Locking above).
void if_up(ifnet* ifp);
void if_down(ifnet* ifp);
void if_down_locked(ifnet* ifp);
[[nodiscard]] int if_init(ifnet* ifp);
void if_stop(ifnet* ifp, int disable);
[[nodiscard]] int if_ioctl(ifnet* ifp, ioctl_word command, void* data);
[[nodiscard]] int if_flags_set(ifnet* ifp, uint16_t flags);
[[nodiscard]] int if_mcast_op(ifnet* ifp, ioctl_word command, const sockaddr* group);
[[nodiscard]] int if_addr_init(ifnet* ifp, ifaddr* ifa, bool source);
[[nodiscard]] int ifpromisc(ifnet* ifp, bool on);
[[nodiscard]] int ifpromisc_locked(ifnet* ifp, bool on);

// Requests. doifioctl is what sockets call for group 'i'. It authorises, finds the interface, takes its
// ioctl lock and asks the socket's protocol; a protocol answers EPASSON (or ENOTTY, EOPNOTSUPP) for a
// request that is not its own, which then goes to the driver. ifioctl_common answers the requests every
// interface shares, ENOTTY for others, and ENETRESET when the driver must reprogram.
[[nodiscard]] int doifioctl(socket* so, ioctl_word command, void* data, lwp* l);
[[nodiscard]] int ifioctl_common(ifnet* ifp, ioctl_word command, void* data);
[[nodiscard]] int ifreq_setaddr(ioctl_word command, ifreq* ifr, const sockaddr* sa);
const sockaddr* ifreq_getaddr(ioctl_word command, const ifreq* ifr);
[[nodiscard]] int ifaddrpref_ioctl(socket* so, ioctl_word command, void* data, ifnet* ifp);
void if_export_if_data(ifnet* ifp, if_data* out, bool zero);

// Statistics.
void if_statinc(ifnet* ifp, if_stat_t which);
void if_statadd(ifnet* ifp, if_stat_t which, uint64_t amount);
void if_statadd2(ifnet* ifp, if_stat_t first, uint64_t first_amount, if_stat_t second,
                 uint64_t second_amount);
uint64_t if_stat_sum(ifnet* ifp, if_stat_t which);

// Link state, and hooks on it and on departure.
void if_link_state_change(ifnet* ifp, int state); // queued to "iflnkst"
void* if_linkstate_change_establish(ifnet* ifp, void (*function)(void*), void* arg);
void if_linkstate_change_disestablish(ifnet* ifp, void* handle, mutex* lock);
void* if_detachhook_establish(ifnet* ifp, void (*function)(void*), void* arg);
void if_detachhook_disestablish(ifnet* ifp, void* handle, mutex* lock);
bool if_do_dad(ifnet* ifp);

// Input: a driver's interrupt enqueues; the "ifinput" soft interrupt calls if_input.
if_percpuq* if_percpuq_create(ifnet* ifp);
void if_percpuq_destroy(if_percpuq* q);
void if_percpuq_enqueue(if_percpuq* q, mbuf* m); // drops (and counts) when full
void if_input(ifnet* ifp, mbuf* m);

// Output. Each consumes the packet whatever it answers.
[[nodiscard]] int ifq_enqueue(ifnet* ifp, mbuf* m);
[[nodiscard]] int ifq_enqueue2(ifnet* ifp, if_send_queue* q, mbuf* m);
[[nodiscard]] int if_transmit_lock(ifnet* ifp, mbuf* m);
void if_deferred_start_init(ifnet* ifp, void (*function)(ifnet*));
void if_schedule_deferred_start(ifnet* ifp);
void if_deferred_start_destroy(ifnet* ifp);
void if_start_lock(ifnet* ifp);

// Address lists. ifa_ifwith* and ifaof_ifpforaddr are for read sections.
void ifa_psref_init(ifaddr* ifa);
void ifa_insert(ifnet* ifp, ifaddr* ifa);
void ifa_remove(ifnet* ifp, ifaddr* ifa);
void ifaref(ifaddr* ifa);
void ifafree(ifaddr* ifa);
void ifa_acquire(ifaddr* ifa, psref* ref);
void ifa_release(ifaddr* ifa, psref* ref); // null is allowed
bool ifa_held(ifaddr* ifa);
ifaddr* ifa_ifwithaddr(const sockaddr* address);
ifaddr* ifa_ifwithaddr_psref(const sockaddr* address, psref* ref);
ifaddr* ifa_ifwithdstaddr(const sockaddr* address);
ifaddr* ifa_ifwithnet(const sockaddr* address);
ifaddr* ifa_ifwithnet_psref(const sockaddr* address, psref* ref);
ifaddr* ifa_ifwithaf(int family);
ifaddr* ifaof_ifpforaddr(const sockaddr* address, ifnet* ifp);
ifaddr* ifaof_ifpforaddr_psref(const sockaddr* address, ifnet* ifp, psref* ref);
void if_purgeaddrs(ifnet* ifp, int family, void (*purge)(ifaddr*));
void p2p_rtrequest(int command, rtentry* rt, const rt_addrinfo* info);
void link_rtrequest(int command, rtentry* rt, const rt_addrinfo* info);

// Interface kinds created on request. The core calls create and destroy one at a time under the cloner's
// mutex.
struct if_clone {
    const char* ifc_name;
    int (*ifc_create)(if_clone* cloner, int unit);
    int (*ifc_destroy)(ifnet* ifp);
    list_link<if_clone> ifc_list;
    mutex* ifc_mutex;
};

void if_clone_attach(if_clone* cloner);
void if_clone_detach(if_clone* cloner);
[[nodiscard]] int if_clone_create(const char* name);
[[nodiscard]] int if_clone_destroy(const char* name);

// Loopback.
[[nodiscard]] int looutput(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry* rt);
void loopattach(int count);

// Tunnels. A packet's passages through tunnels are counted in a tag of this type.
inline constexpr int PACKET_TAG_TUNNEL_INFO = 27;
struct if_tunnel_ro;
percpu* if_tunnel_alloc_ro_percpu();
void if_tunnel_free_ro_percpu(percpu* ro_percpu);
void if_tunnel_ro_percpu_rtcache_free(percpu* ro_percpu);
// This processor's route cache of a tunnel with its lock held, until if_tunnel_put_ro(); no sleeping between.
route* if_tunnel_get_ro(percpu* ro_percpu, mutex** lock);
void if_tunnel_put_ro(percpu* ro_percpu, mutex* lock);
[[nodiscard]] int if_tunnel_check_nesting(ifnet* ifp, mbuf* m, int limit);

// Messages about an interface, with its name in front.
void aprint_normal_ifnet(const ifnet* ifp, const char* format, ...) __attribute__((format(printf, 2, 3)));
void aprint_verbose_ifnet(const ifnet* ifp, const char* format, ...) __attribute__((format(printf, 2, 3)));
void aprint_debug_ifnet(const ifnet* ifp, const char* format, ...) __attribute__((format(printf, 2, 3)));
void aprint_error_ifnet(const ifnet* ifp, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The device class of network interfaces: suspend stops, resume brings it up again if it was.
bool pmf_class_network_register(device* dev, ifnet* ifp);

// Where the compatibility modules convert old requests: the 32-byte request words, the old list and
// statistics requests, and the old media words. doifioctl authorises a request on its converted command
// before any of these see it.
inline constinit module_hook<int(ioctl_word* converted, ioctl_word command)> if_cvtcmd_43_hook;
inline constinit module_hook<int(socket* so, ioctl_word old_command, ioctl_word command, void* data, lwp* l)>
    if_ifioctl_43_hook;
inline constinit module_hook<int(ioctl_word command, void* data)> uipc_syscalls_40_hook;
inline constinit module_hook<int(lwp* l, ioctl_word command, void* data)> uipc_syscalls_50_hook;
// The pre hook gives the caller's list length when the post hook must convert the list: the post hook
// converts no more words than that, whatever count the driver returns.
inline constinit module_hook<int(void* data, ioctl_word* command, int* saved_count)> ifmedia_80_pre_hook;
inline constinit module_hook<int(void* data, ioctl_word command, int saved_count)> ifmedia_80_post_hook;
