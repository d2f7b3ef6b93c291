// Routes: one table per address family, route caches, route timers, and the routing socket's announcements.
//
// Everything here is called with softnet_lock held, and nothing here sleeps; the announcements may also be
// made from a soft interrupt. A route returned by rtalloc1(), rtrequest() or rtrequest1() carries a
// reference, dropped with rt_unref(); a deleted route stays valid (but not in its table) until the last one
// goes. Routes hold references on their interface address.
#pragma once

#include "abi/route.h"
#include "kern/log/printf.h"
#include "lib/list.h"
#include "net/radix.h"

struct ifaddr;
struct ifnet;
struct mutex;
struct percpu;
struct rttimer;
struct rttimer_queue;

// Requests of rtrequest() and rtrequest1().
inline constexpr int RTM_NOTHING = 0;

// Route timers: a route on a queue is given to the callback once it has been there for the queue's time, or
// when the queue is destroyed. The callback owns the timer record no longer: it is freed after the call.
struct rtentry;
using rt_timer_callback = void (*)(rtentry* rt, rttimer* timer);

struct rttimer {
    list_link<rttimer> rtt_link;       // on rtentry::rt_timers
    list_link<rttimer> rtt_queue_link; // on rttimer_queue::rtq_head, oldest first
    rttimer_queue* rtt_queue;
    rtentry* rtt_rt; // referenced
    rt_timer_callback rtt_func;
    uint64_t rtt_time; // uptime seconds when added
};

struct rttimer_queue {
    unsigned rtq_timeout; // seconds
    unsigned rtq_count;
    list<rttimer, &rttimer::rtt_queue_link> rtq_head;
    list_link<rttimer_queue> rtq_link;
};

struct rtentry {
    radix_node rt_nodes[2]; // first: routes are found through their node
    sockaddr* rt_key;       // owned; rt_nodes point into it
    sockaddr* rt_mask;      // owned; null for a host route
    sockaddr* rt_gateway;   // owned
    sockaddr* rt_tag;       // owned, or null
    int rt_flags;           // RTF_*
    int rt_refcnt;          // the table's, and callers'
    uint64_t rt_use;        // packets sent
    ifnet* rt_ifp;
    ifaddr* rt_ifa; // referenced
    rt_metrics rt_rmx;
    void* rt_llinfo; // the link layer's
    list<rttimer, &rttimer::rtt_link> rt_timers;
    list_link<rtentry> rt_link; // on the table's list of routes being freed, or none
};

constexpr const sockaddr* rt_getkey(const rtentry* rt) { return rt->rt_key; }
constexpr const sockaddr* rt_mask(const rtentry* rt) { return rt->rt_mask; }
constexpr ifaddr* rt_get_ifa(const rtentry* rt) { return rt->rt_ifa; }

// A gateway route's next hop in the given family, or null. A request may store a gateway of any family, and
// an output path that reads it as its own address would read past a shorter one: a packet whose route has
// none of its family goes to its destination, as on a route without a gateway.
inline const sockaddr* rt_gateway_of_family(const rtentry* rt, int family)
{
    const sockaddr* gateway = rt->rt_gateway;
    return rt->rt_flags & RTF_GATEWAY && gateway && gateway->sa_family == family ? gateway : nullptr;
}

// What a request or a message is about: the addresses by RTAX_* index (null where absent).
struct rt_addrinfo {
    int rti_addrs; // RTA_* of those present
    const sockaddr* rti_info[RTAX_MAX];
    int rti_flags;
    ifaddr* rti_ifa;
    ifnet* rti_ifp;
};

// The domain's table attach hook: domain::rtattach, with the key offset in bits.
int rt_inithead(void** table, int offset_bits);

// Route look-up. A miss is announced (RTM_MISS) when `report` is set.
rtentry* rtalloc1(const sockaddr* destination, int report);
void rt_ref(rtentry* rt);
void rt_unref(rtentry* rt);
// Drops a reference that the caller knows is not the table's.
void rt_free(rtentry* rt);
// Routes not yet freed, in their tables or not.
unsigned rt_allocated();

// Adds (RTM_ADD), deletes (RTM_DELETE) or finds exactly (RTM_GET) a route. EEXIST for an add of a key and
// mask that are there, ESRCH for a delete or get of one that is not, ENETUNREACH when no interface address
// fits the gateway, EINVAL for a mask with holes. The route is returned, referenced, through `result` if it
// is not null; a deleted one is no longer in its table.
[[nodiscard]] int rtrequest1(int request, rt_addrinfo* info, rtentry** result);
[[nodiscard]] int rtrequest(int request, const sockaddr* destination, const sockaddr* gateway,
                            const sockaddr* netmask, int flags, rtentry** result);

// Changes a route's gateway, interface, flags and metrics from an RTM_CHANGE request.
[[nodiscard]] int rt_update(rtentry* rt, rt_addrinfo* info, const rt_msghdr* request);

// Sets the metrics named by RTV_* bits in `which`.
void rt_setmetrics(uint32_t which, const rt_metrics& in, rtentry* rt);

// 0 or ENOMEM.
[[nodiscard]] int rt_setgate(rtentry* rt, const sockaddr* gateway);
// Gives the route a new interface address (taking a reference on it).
void rt_replace_ifa(rtentry* rt, ifaddr* ifa);

// The error a packet meets on a reject or blackhole route, 0 otherwise.
int rt_check_reject_route(const rtentry* rt, const ifnet* ifp);

// Acts on a redirect from `source`: makes or changes a dynamic host route to `destination`. The result is
// announced (RTM_REDIRECT) whether or not it was taken.
void rtredirect(const sockaddr* destination, const sockaddr* gateway, const sockaddr* netmask, int flags,
                const sockaddr* source, rtentry** result);

// Routes of interface addresses. rtinit() adds (RTM_ADD) or deletes (RTM_DELETE) the route to the address's
// network, or to its destination on a point-to-point link (RTF_HOST in `flags`), and announces it.
[[nodiscard]] int rtinit(ifaddr* ifa, int command, int flags);
// The host route to one of our own addresses through the loopback interface, and its removal or handing over
// to another address of the same value.
[[nodiscard]] int rt_ifa_addlocal(ifaddr* ifa);
[[nodiscard]] int rt_ifa_remlocal(ifaddr* ifa, ifaddr* other);

// Walks the family's routes (0: every family). The visitor may delete the route it is given.
int rt_walktree(int family, int (*visit)(rtentry* rt, void* argument), void* argument);
void rt_delete_matched_entries(int family, int (*match)(rtentry* rt, void* argument), void* argument,
                               bool announce);
void rt_replace_ifa_matched_entries(int family, int (*match)(rtentry* rt, void* argument), void* argument,
                                    ifaddr* ifa);

// Route caches. A cache holds its destination and the route for it; it is valid while no route of any table
// has changed since it was filled.
struct route {
    rtentry* ro_rt;
    sockaddr* ro_sa; // owned
    uint64_t ro_generation;
};

using rtcache = route;

// Counts every change of every table.
extern uint64_t rtcache_generation;

rtentry* rtcache_validate(route* ro);
rtentry* rtcache_lookup2(route* ro, const sockaddr* destination, int clone, int* hit);
inline rtentry* rtcache_lookup(route* ro, const sockaddr* destination)
{
    return rtcache_lookup2(ro, destination, 1, nullptr);
}
rtentry* rtcache_init(route* ro);
rtentry* rtcache_init_noclone(route* ro);
rtentry* rtcache_update(route* ro, int clone);
void rtcache_unref(rtentry* rt, route* ro);
[[nodiscard]] int rtcache_setdst(route* ro, const sockaddr* destination);
inline const sockaddr* rtcache_getdst(const route* ro) { return ro->ro_sa; }
void rtcache_copy(route* to, route* from);
void rtcache_free(route* ro);

// One cache for each processor.
percpu* rtcache_percpu_alloc();
route* rtcache_percpu_getref(percpu* caches);
void rtcache_percpu_putref(percpu* caches);

// Timer queues; rt_timer_add() replaces the route's timer on the same queue. The route timer walks the queues
// and fires their timers under softnet_lock: every change of a queue or its timers, after start-up, holds it.
rttimer_queue* rt_timer_queue_create(unsigned timeout);
void rt_timer_queue_change(rttimer_queue* queue, unsigned timeout);
void rt_timer_queue_destroy(rttimer_queue* queue);
// A queue for a timeout that may be 0, meaning no timer: changes the queue's timeout, or destroys it (null
// then), or makes one where there was none; returns the queue to keep.
[[nodiscard]] rttimer_queue* rt_timer_queue_retime(rttimer_queue* queue, unsigned timeout);
unsigned rt_timer_count(const rttimer_queue* queue);
[[nodiscard]] int rt_timer_add(rtentry* rt, rt_timer_callback callback, rttimer_queue* queue);
void rt_timer_remove_all(rtentry* rt);

// Routes learned from the network, which a timer takes away again. rt_clone_host() returns the host route to
// `destination`, cloned (RTF_DYNAMIC, with the metrics) from the network route that covers it when there is
// no host route yet, and announced; null when there is no route, or when it rejects or discards what goes
// there; `cloned`, when not null, tells whether the route was made now. rt_delete_dynamic() deletes and
// announces one.
rtentry* rt_clone_host(const sockaddr* destination, bool* cloned = nullptr);
void rt_delete_dynamic(rtentry* rt);
// A path MTU reported for `destination` (RFC 1191, RFC 8201): its host route, cloned if need be, takes `mtu`
// when that is below what the route and its interface allow, and the route goes on `queue`, whose timer
// takes the clone away (or forgets the MTU of a host route that was there before) so that a larger MTU is
// tried again. `queue_lock`, when not null, guards the queue. True when the MTU was lowered.
bool rt_learn_mtu(const sockaddr* destination, uint32_t mtu, rttimer_queue* queue, mutex* queue_lock);
void rt_mtu_timeout(rtentry* rt, rttimer* timer);
// A redirect for `destination` from `source` towards `gateway`, taken by rtredirect(): the host route it
// makes or changes goes on `queue` (none: kept for good), whose timer calls `expire`; only a dynamic route
// when `dynamic_only`. When no timer can be had, a dynamic route that no timer would take away goes again.
// `queue_lock`, when not null, guards the queue.
void rt_learn_redirect(const sockaddr* destination, const sockaddr* gateway, const sockaddr* source,
                       rttimer_queue* queue, mutex* queue_lock, rt_timer_callback expire, bool dynamic_only);

// Announcements on the routing socket; none is made when nobody listens to the family. Commands of the
// address messages are RTM_NEWADDR, RTM_DELADDR and RTM_CHGADDR, or RTM_ADD, RTM_DELETE and RTM_CHANGE for
// the same.
void rt_missmsg(int type, const rt_addrinfo* info, int flags, int error);
void rt_ifmsg(ifnet* ifp);
void rt_ifannouncemsg(ifnet* ifp, int what);
void rt_ieee80211msg(ifnet* ifp, int what, const void* data, size_t length);
void rt_addrmsg(int command, ifaddr* ifa);
void rt_addrmsg_rt(int command, ifaddr* ifa, int error, rtentry* rt);
void rt_addrmsg_src(int command, ifaddr* ifa, const sockaddr* source);
void rt_newaddrmsg(int command, ifaddr* ifa, int error, rtentry* rt);
void rt_newmsg(int type, rtentry* rt);
void rt_newmsg_dynamic(int type, rtentry* rt);
void rt_clonedmsg(int type, const sockaddr* source, const sockaddr* destination, const uint8_t* lladdr,
                  const ifnet* ifp);

// The length of the header of a message type, or -1 for a type this socket does not build.
int rt_getlen(int type);

// Prints every table, for the debugger.
void db_show_routes(print_function print);
