// The routing tables: one radix tree for each family that has one, made when the family's first route is
// added. Every change of any table moves rtcache_generation on, which invalidates every route cache.
#include "net/route.h"

#include "kern/alloc/kmem.h"
#include "kern/alloc/percpu.h"
#include "kern/alloc/pool.h"
#include "kern/log/printf.h"
#include "kern/socket/socket.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if.h"

uint64_t rtcache_generation = 1; // a zeroed cache is never valid

struct rtable {
    radix_node_head head;
};

static rtable* rt_tables[AF_MAX];
static constinit object_cache<rtentry> rtentries{}; // ready once a table exists
// Raised in rt_add and lowered in rt_destroy, so it also counts routes that have left their table
// but are still referenced.
static unsigned rtentries_out;

// Makes a table unless `*table` already holds one, in which case it succeeds and changes nothing.
// The allocation does not sleep, so it can fail with ENOMEM. Keys may count up to
// SOCKADDR_MAX_SIZE bytes until rt_gettable narrows that.
int rt_inithead(void** table, int offset_bits)
{
    if (*table)
        return 0;
    auto* made = static_cast<rtable*>(kmem_zalloc(sizeof(rtable), KM_NOSLEEP));
    if (!made)
        return ENOMEM;
    rn_inithead(&made->head, offset_bits, SOCKADDR_MAX_SIZE);
    *table = made;
    return 0;
}

// Without `make` this is a plain look-up that returns null for a family with no table yet. With
// it, the family's domain builds the table on first use. The range check comes first because the
// family indexes rt_tables.
static rtable* rt_gettable(int family, bool make)
{
    if (family <= AF_UNSPEC || family >= AF_MAX)
        return nullptr;
    if (rt_tables[family] || !make)
        return rt_tables[family];
    const domain* dom = pffinddomain(family);
    if (!dom || !dom->rtattach)
        return nullptr;
    // The entry cache is set up once, on the way to the first table. rt_add asks for a table
    // before it creates an entry, so the cache is ready by then.
    static bool rtentries_ready;
    if (!rtentries_ready) {
        rtentries.init("rtentpl", IPL_NET);
        rtentries_ready = true;
    }
    void* table = nullptr;
    if (dom->rtattach(&table, dom->rtoffset) != 0)
        return nullptr;
    auto* made = static_cast<rtable*>(table);
    if (dom->maxrtkey)
        made->head.rnh_keylength = dom->maxrtkey;
    return rt_tables[family] = made;
}

// The cast holds only while rt_nodes is the first member of rtentry, and for the first of its two
// nodes, which is the one that stands for the entry.
static rtentry* route_of(radix_node* node) { return reinterpret_cast<rtentry*>(node); }

// No cache is visited here. Each one compares its stored generation with this counter the next
// time it is validated, and drops its route if they differ.
static void rt_changed() { rtcache_generation++; }

void rt_ref(rtentry* rt)
{
    KASSERT(rt->rt_refcnt > 0);
    rt->rt_refcnt++;
}

// Runs when the last reference goes, or on an entry that rt_add could not finish, so the optional
// fields may still be null. The tree points at the key and mask, which is why the entry must be
// out of it before they are freed.
static void rt_destroy(rtentry* rt)
{
    KASSERT(!(rt->rt_nodes[0].rn_flags & RNF_ACTIVE));
    KASSERT(rt->rt_timers.empty());
    if (rt->rt_ifa)
        ifafree(rt->rt_ifa);
    sockaddr_free(rt->rt_key);
    if (rt->rt_mask)
        sockaddr_free(rt->rt_mask);
    if (rt->rt_gateway)
        sockaddr_free(rt->rt_gateway);
    if (rt->rt_tag)
        sockaddr_free(rt->rt_tag);
    rtentries.put(rt);
    rtentries_out--;
}

unsigned rt_allocated() { return rtentries_out; }

void rt_unref(rtentry* rt)
{
    KASSERT(rt->rt_refcnt > 0);
    if (--rt->rt_refcnt == 0)
        rt_destroy(rt);
}

// Drops a reference that is not the table's own: while the entry is in the tree, one more must
// remain after this call.
void rt_free(rtentry* rt)
{
    KASSERT(rt->rt_refcnt > 1 || !(rt->rt_nodes[0].rn_flags & RNF_ACTIVE));
    rt_unref(rt);
}

// The new gateway is copied before the old one is freed. A failed copy therefore leaves the route
// as it was, and `gateway` may even point at the route's present gateway.
int rt_setgate(rtentry* rt, const sockaddr* gateway)
{
    sockaddr* copy = sockaddr_dup(gateway, M_NOWAIT);
    if (!copy)
        return ENOMEM;
    if (rt->rt_gateway)
        sockaddr_free(rt->rt_gateway);
    rt->rt_gateway = copy;
    rt_changed();
    return 0;
}

// Moves the route to another interface address and to that address's interface. The same address
// returns early, which spares the route caches a needless invalidation.
void rt_replace_ifa(rtentry* rt, ifaddr* ifa)
{
    if (rt->rt_ifa == ifa)
        return;
    // The new reference is taken before the old one is dropped, so the route never holds an
    // address it has no reference to.
    ifaref(ifa);
    if (rt->rt_ifa)
        ifafree(rt->rt_ifa);
    rt->rt_ifa = ifa;
    rt->rt_ifp = ifa->ifa_ifp;
    rt_changed();
}

int rt_check_reject_route(const rtentry* rt, const ifnet* ifp)
{
    if (!(rt->rt_flags & RTF_REJECT))
        return 0;
    // An expiry of 0 means the route never runs out. With an expiry of 100, packets are refused at
    // uptime 99 and let through from 100 on.
    if (rt->rt_rmx.rmx_expire != 0 && time_uptime >= rt->rt_rmx.rmx_expire)
        return 0; // a reject route that has run out lets packets try again
    // EHOSTDOWN is kept for a host route on the very interface the caller names; a network route,
    // another interface or a null `ifp` gives EHOSTUNREACH.
    return ifp && rt->rt_ifp == ifp && (rt->rt_flags & RTF_HOST) ? EHOSTDOWN : EHOSTUNREACH;
}

// Finds the most specific route and returns it with a reference that the caller must drop with
// rt_unref. A family without a table counts as a miss, and no table is made for it. `report`
// decides whether a miss is announced with RTM_MISS.
rtentry* rtalloc1(const sockaddr* destination, int report)
{
    rtable* table = rt_gettable(destination->sa_family, false);
    if (radix_node* node = table ? rn_match(destination, &table->head) : nullptr) {
        rtentry* rt = route_of(node);
        rt_ref(rt);
        return rt;
    }
    if (report) {
        rt_addrinfo info{};
        info.rti_info[RTAX_DST] = destination;
        info.rti_addrs = RTA_DST;
        rt_missmsg(RTM_MISS, &info, 0, 0);
    }
    return nullptr;
}

// The interface address that a route to `destination` through `gateway` leaves by.
static ifaddr* ifa_ifwithroute(int flags, const sockaddr* destination, const sockaddr* gateway)
{
    // The address is returned without a reference of its own; rt_add takes one before it stores
    // it. The searches below run from the most exact to the loosest, and each runs only if those
    // before it found nothing.
    ifaddr* ifa = nullptr;
    if (gateway->sa_family == AF_LINK) {
        // "link#N": the interface named by its index; its address of the destination's family.
        const auto* sdl = reinterpret_cast<const sockaddr_dl*>(gateway);
        // The sender may have given a short address, so the length must reach past the index
        // before the index is read.
        if (gateway->sa_len < offsetof(sockaddr_dl, sdl_data))
            return nullptr;
        ifnet* ifp = if_byindex(sdl->sdl_index);
        return ifp ? ifaof_ifpforaddr(destination, ifp) : nullptr;
    }
    if (!(flags & RTF_GATEWAY)) {
        // An interface route: the gateway is our own address (or the far end of a point-to-point link).
        if (flags & RTF_HOST)
            ifa = ifa_ifwithdstaddr(destination);
        if (!ifa)
            ifa = ifa_ifwithaddr(gateway);
    } else {
        ifa = ifa_ifwithdstaddr(gateway);
    }
    if (!ifa)
        ifa = ifa_ifwithnet(gateway);
    if (!ifa) {
        // The last resort is the route to the gateway itself. Passing 0 keeps a miss from being
        // announced, since this is only an internal question.
        rtentry* rt = rtalloc1(gateway, 0);
        if (!rt)
            return nullptr;
        // Only a route that reaches the gateway directly says which interface that is.
        if (!(rt->rt_flags & RTF_GATEWAY))
            ifa = rt->rt_ifa;
        rt_unref(rt);
        if (!ifa)
            return nullptr;
    }
    // The address found may be of another family than the destination. One of the right family on
    // the same interface is preferred, and if there is none the first find stands.
    if (ifa->ifa_addr->sa_family != destination->sa_family)
        if (ifaddr* same = ifaof_ifpforaddr(destination, ifa->ifa_ifp))
            ifa = same;
    return ifa;
}

// A copy of the key with the bits outside the mask cleared, so that a route's key is its network.
static sockaddr* masked_copy(const sockaddr* key, const sockaddr* mask)
{
    sockaddr* copy = sockaddr_dup(key, M_NOWAIT);
    if (!copy || !mask)
        return copy;
    auto* bytes = reinterpret_cast<uint8_t*>(copy);
    const auto* bits = reinterpret_cast<const uint8_t*>(mask);
    for (unsigned i = SOCKADDR_HEAD_SIZE; i < copy->sa_len; i++)
        bytes[i] &= i < mask->sa_len ? bits[i] : 0;
    return copy;
}

// Takes the route out of use but leaves the table's reference in place, which the caller must then
// drop or hand on. The entry therefore stays readable for the messages sent after this.
static void rt_remove_from_table(rtable* table, rtentry* rt)
{
    rn_delete(rt->rt_key, rt->rt_mask, &table->head);
    // Whoever still holds a reference, such as a route cache, can tell from the cleared flag that
    // the route is gone.
    rt->rt_flags &= ~RTF_UP;
    // rt_destroy asserts that no timers are left, so they go now, whoever turns out to drop the
    // last reference.
    rt_timer_remove_all(rt);
    if (rt->rt_ifa && rt->rt_ifa->ifa_rtrequest)
        rt->rt_ifa->ifa_rtrequest(RTM_DELETE, rt, nullptr);
    rt_changed();
}

// Builds the entry completely before it enters the tree, so that a look-up cannot find it half
// made. Each failure after the creation goes through rt_destroy, which releases whatever was
// filled in so far.
static int rt_add(rt_addrinfo* info, rtentry** result)
{
    const sockaddr* destination = info->rti_info[RTAX_DST];
    const sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    // RTF_HOST overrides a mask that was passed along with it, and the entry is stored as a host.
    const sockaddr* netmask = info->rti_flags & RTF_HOST ? nullptr : info->rti_info[RTAX_NETMASK];
    if (!gateway)
        return EINVAL;
    rtable* table = rt_gettable(destination->sa_family, true);
    if (!table)
        return EAFNOSUPPORT;
    ifaddr* ifa = info->rti_ifa ? info->rti_ifa : ifa_ifwithroute(info->rti_flags, destination, gateway);
    if (!ifa)
        return ENETUNREACH;

    rtentry* rt = rtentries.create(PR_NOWAIT);
    if (!rt)
        return ENOBUFS;
    rtentries_out++;
    // This first reference belongs to the table, and is given up when the route is deleted.
    rt->rt_refcnt = 1;
    rt->rt_flags = (info->rti_flags & ~RTF_DONE) | RTF_UP;
    rt->rt_key = masked_copy(destination, netmask);
    rt->rt_mask = netmask ? sockaddr_dup(netmask, M_NOWAIT) : nullptr;
    if (!rt->rt_key || (netmask && !rt->rt_mask) || rt_setgate(rt, gateway) != 0) {
        rt_destroy(rt);
        return ENOBUFS;
    }
    if (info->rti_info[RTAX_TAG])
        rt->rt_tag = sockaddr_dup(info->rti_info[RTAX_TAG], M_NOWAIT);
    // The reference is taken before the insertion, so that rt_destroy can drop it again if the
    // tree refuses the entry.
    ifaref(ifa);
    rt->rt_ifa = ifa;
    // An interface given by the caller wins over the address's own. rt_ifa_addlocal uses this to
    // send local traffic through loopback while the route keeps the real address.
    rt->rt_ifp = info->rti_ifp ? info->rti_ifp : ifa->ifa_ifp;

    if (!rn_addroute(rt->rt_key, rt->rt_mask, &table->head, rt->rt_nodes)) {
        const int error = rn_prefix_bits(&table->head, reinterpret_cast<const uint8_t*>(rt->rt_key),
                                         reinterpret_cast<const uint8_t*>(rt->rt_mask)) < 0
                              ? EINVAL
                              : EEXIST;
        rt_destroy(rt);
        return error;
    }
    if (ifa->ifa_rtrequest)
        ifa->ifa_rtrequest(RTM_ADD, rt, info);
    rt_changed();
    if (result) {
        // The caller gets a second reference beside the table's, so the route outlives a deletion
        // for as long as the caller needs it.
        rt_ref(rt);
        *result = rt;
    }
    return 0;
}

// The route with exactly this destination and mask; without a mask, the most specific one.
static rtentry* rt_find(rtable* table, const sockaddr* destination, const sockaddr* netmask)
{
    radix_node* node =
        netmask ? rn_lookup(destination, netmask, &table->head) : rn_match(destination, &table->head);
    return node ? route_of(node) : nullptr;
}

// Carries out one request on the table of the destination's family. Only RTM_ADD may make a table;
// the others answer ESRCH if there is none. On success a non-null `result` receives a reference
// that the caller must drop, and on failure it is left untouched.
int rtrequest1(int request, rt_addrinfo* info, rtentry** result)
{
    const sockaddr* destination = info->rti_info[RTAX_DST];
    if (!destination)
        return EINVAL;
    const sockaddr* netmask = info->rti_flags & RTF_HOST ? nullptr : info->rti_info[RTAX_NETMASK];
    switch (request) {
    case RTM_ADD:
        return rt_add(info, result);
    case RTM_DELETE: {
        rtable* table = rt_gettable(destination->sa_family, false);
        radix_node* node = table ? rn_lookup(destination, netmask, &table->head) : nullptr;
        if (!node)
            return ESRCH;
        rtentry* rt = route_of(node);
        rt_remove_from_table(table, rt);
        if (result)
            *result = rt; // the table's reference passes to the caller
        else
            rt_unref(rt);
        return 0;
    }
    case RTM_GET: {
        rtable* table = rt_gettable(destination->sa_family, false);
        rtentry* rt = table ? rt_find(table, destination, netmask) : nullptr;
        if (!rt)
            return ESRCH;
        if (result) {
            rt_ref(rt);
            *result = rt;
        }
        return 0;
    }
    default:
        return EOPNOTSUPP;
    }
}

// Packs the arguments for rtrequest1. No interface address is named, so an addition works one out
// from the gateway.
int rtrequest(int request, const sockaddr* destination, const sockaddr* gateway, const sockaddr* netmask,
              int flags, rtentry** result)
{
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = destination;
    info.rti_info[RTAX_GATEWAY] = gateway;
    info.rti_info[RTAX_NETMASK] = netmask;
    info.rti_flags = flags;
    return rtrequest1(request, &info, result);
}

// Changes a route in place, so its key and mask stay as they are. A null `request` leaves the
// flags and metrics alone.
int rt_update(rtentry* rt, rt_addrinfo* info, const rt_msghdr* request)
{
    const sockaddr* gateway = info->rti_info[RTAX_GATEWAY];
    ifaddr* ifa = info->rti_ifa;
    // The new interface address is sought in a fixed order: the one the caller resolved, the
    // address named by RTAX_IFA, the interface named by RTAX_IFP, then the gateway. All of this
    // precedes the first change, so ENETUNREACH leaves the route untouched.
    if (!ifa && (gateway || info->rti_info[RTAX_IFA] || info->rti_info[RTAX_IFP])) {
        if (const sockaddr* named = info->rti_info[RTAX_IFA])
            ifa = ifa_ifwithaddr(named);
        if (const sockaddr* named = info->rti_info[RTAX_IFP];
            !ifa && named && named->sa_family == AF_LINK &&
            named->sa_len >= offsetof(sockaddr_dl, sdl_data)) {
            const auto* sdl = reinterpret_cast<const sockaddr_dl*>(named);
            if (ifnet* ifp = if_byindex(sdl->sdl_index))
                ifa = ifaof_ifpforaddr(gateway ? gateway : rt_getkey(rt), ifp);
        }
        if (!ifa && gateway)
            ifa = ifa_ifwithroute(rt->rt_flags, rt_getkey(rt), gateway);
        if (!ifa)
            return ENETUNREACH;
    }
    if (gateway)
        TRY(rt_setgate(rt, gateway));
    if (ifa && ifa != rt->rt_ifa) {
        // The old address is told while the route still points at it, and the new one only after
        // the switch, so each callback sees the route as its own.
        if (rt->rt_ifa->ifa_rtrequest)
            rt->rt_ifa->ifa_rtrequest(RTM_DELETE, rt, info);
        rt_replace_ifa(rt, ifa);
        if (ifa->ifa_rtrequest)
            ifa->ifa_rtrequest(RTM_ADD, rt, info);
    }
    if (request) {
        // Only the flags a program may set by hand change.
        constexpr int CHANGEABLE = RTF_GATEWAY | RTF_REJECT | RTF_BLACKHOLE | RTF_STATIC | RTF_PROXY;
        // A changeable flag that the request leaves out is cleared, not kept: a route with RTF_UP
        // and RTF_STATIC, given a request with only RTF_REJECT, ends with RTF_UP and RTF_REJECT.
        rt->rt_flags = (rt->rt_flags & ~CHANGEABLE) | (request->rtm_flags & CHANGEABLE);
        rt_setmetrics(request->rtm_inits, request->rtm_rmx, rt);
    }
    rt_changed();
    return 0;
}

// Copies only the metrics whose bit is set in `which`; the others keep their values. Caches are
// invalidated even if no bit is set.
void rt_setmetrics(uint32_t which, const rt_metrics& in, rtentry* rt)
{
    rt_metrics& out = rt->rt_rmx;
    if (which & RTV_MTU)
        out.rmx_mtu = in.rmx_mtu;
    if (which & RTV_HOPCOUNT)
        out.rmx_hopcount = in.rmx_hopcount;
    if (which & RTV_EXPIRE)
        out.rmx_expire = in.rmx_expire;
    if (which & RTV_RPIPE)
        out.rmx_recvpipe = in.rmx_recvpipe;
    if (which & RTV_SPIPE)
        out.rmx_sendpipe = in.rmx_sendpipe;
    if (which & RTV_SSTHRESH)
        out.rmx_ssthresh = in.rmx_ssthresh;
    if (which & RTV_RTT)
        out.rmx_rtt = in.rmx_rtt;
    if (which & RTV_RTTVAR)
        out.rmx_rttvar = in.rmx_rttvar;
    rt_changed();
}

// Applies a redirect: it checks the new gateway, then adds a host route or changes the one there
// is, and reports the outcome either way. On success a non-null `result` receives the route with a
// reference; otherwise it stays null.
void rtredirect(const sockaddr* destination, const sockaddr* gateway, const sockaddr* netmask, int flags,
                const sockaddr* source, rtentry** result)
{
    int error = 0;
    rtentry* rt = nullptr;
    if (result)
        *result = nullptr;
    ifaddr* ifa = ifa_ifwithnet(gateway);
    if (!ifa) {
        error = ENETUNREACH; // the new gateway must be on a network we are on
    } else {
        rt = rtalloc1(destination, 0);
        // Only the gateway we use for the destination may redirect us, and never to ourselves.
        if (!(flags & RTF_DONE) && rt &&
            (!rt->rt_gateway || sockaddr_cmp(source, rt->rt_gateway) != 0 || rt->rt_ifa != ifa))
            error = EINVAL;
        else if (ifa_ifwithaddr(gateway))
            error = EHOSTUNREACH;
    }
    if (!error && (!rt || !(rt->rt_flags & RTF_HOST))) {
        // A network route, or none: make a host route for the destination alone.
        if (rt) {
            // The network route is left as it is, since other destinations use it. Its reference
            // is dropped here because `rt` is about to receive the new host route.
            rt_unref(rt);
            rt = nullptr;
        }
        rt_addrinfo info{};
        info.rti_info[RTAX_DST] = destination;
        info.rti_info[RTAX_GATEWAY] = gateway;
        info.rti_ifa = ifa;
        info.rti_flags = RTF_UP | RTF_GATEWAY | RTF_DYNAMIC | RTF_HOST | (flags & RTF_STATIC);
        error = rtrequest1(RTM_ADD, &info, &rt);
        if (!error)
            rt_newmsg(RTM_ADD, rt);
    } else if (!error) {
        // The host route exists: point it at the new gateway.
        rt->rt_flags |= RTF_MODIFIED;
        error = rt_setgate(rt, gateway);
    }

    rt_addrinfo report{};
    report.rti_info[RTAX_DST] = destination;
    report.rti_info[RTAX_GATEWAY] = gateway;
    report.rti_info[RTAX_NETMASK] = netmask;
    report.rti_info[RTAX_AUTHOR] = source;
    report.rti_addrs = RTA_DST | RTA_GATEWAY | (netmask ? RTA_NETMASK : 0) | RTA_AUTHOR;
    // Listeners hear of refused redirects as well, with the error that stopped them.
    rt_missmsg(RTM_REDIRECT, &report, flags, error);

    // The reference in `rt`, whether from the look-up or the addition, either passes to the caller
    // or is dropped here.
    if (rt && result && !error)
        *result = rt;
    else if (rt)
        rt_unref(rt);
}

// Walking.

struct walk_state {
    int (*visit)(rtentry*, void*);
    void* argument;
};

static int walk_one(radix_node* node, void* argument)
{
    auto* state = static_cast<walk_state*>(argument);
    return state->visit(route_of(node), state->argument);
}

// Family 0 walks every family that has a table, from 1 to AF_MAX - 1; any other value makes a
// single pass, so 2 runs the loop for 2 alone. `visit` may delete the route it is given and no
// other, as rn_walktree demands.
int rt_walktree(int family, int (*visit)(rtentry* rt, void* argument), void* argument)
{
    walk_state state{visit, argument};
    for (int each = family ? family : 1; each < (family ? family + 1 : AF_MAX); each++)
        if (rtable* table = rt_gettable(each, false))
            TRY(rn_walktree(&table->head, walk_one, &state));
    return 0;
}

// Shared by the two walks below: only the replacement reads `ifa`, and only the deletion reads
// `announce`.
struct matched_state {
    int (*match)(rtentry*, void*);
    void* argument;
    ifaddr* ifa;
    bool announce;
};

static int delete_if_matched(rtentry* rt, void* argument)
{
    auto* state = static_cast<matched_state*>(argument);
    if (!state->match(rt, state->argument))
        return 0;
    rtable* table = rt_gettable(rt_getkey(rt)->sa_family, false);
    rt_remove_from_table(table, rt);
    // The message reads the route, so it must go out before the table's reference is dropped,
    // which may free the entry.
    if (state->announce)
        rt_newmsg(RTM_DELETE, rt);
    rt_unref(rt);
    return 0;
}

void rt_delete_matched_entries(int family, int (*match)(rtentry* rt, void* argument), void* argument,
                               bool announce)
{
    matched_state state{match, argument, nullptr, announce};
    (void)rt_walktree(family, delete_if_matched, &state);
}

static int replace_if_matched(rtentry* rt, void* argument)
{
    auto* state = static_cast<matched_state*>(argument);
    // Routes that already use the new address are passed over, so no change is announced for them.
    if (state->match(rt, state->argument) && rt->rt_ifa != state->ifa) {
        rt_replace_ifa(rt, state->ifa);
        rt_newmsg(RTM_CHANGE, rt);
    }
    return 0;
}

void rt_replace_ifa_matched_entries(int family, int (*match)(rtentry* rt, void* argument), void* argument,
                                    ifaddr* ifa)
{
    matched_state state{match, argument, ifa, true};
    (void)rt_walktree(family, replace_if_matched, &state);
}

// The routes of interface addresses.

int rtinit(ifaddr* ifa, int command, int flags)
{
    const sockaddr* destination = flags & RTF_HOST && ifa->ifa_dstaddr ? ifa->ifa_dstaddr : ifa->ifa_addr;
    const sockaddr* netmask = flags & RTF_HOST ? nullptr : ifa->ifa_netmask;
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = destination;
    info.rti_info[RTAX_GATEWAY] = ifa->ifa_addr;
    info.rti_info[RTAX_NETMASK] = netmask;
    info.rti_ifa = ifa;
    info.rti_flags = flags | RTF_UP | RTF_CONNECTED;
    if (command == RTM_DELETE) {
        // Only the route this address made: another address may have one to the same network.
        rtentry* rt = nullptr;
        if (rtrequest1(RTM_GET, &info, &rt) != 0)
            return ESRCH;
        // The look-up was exact for a network; for a host it may have found a covering network.
        const bool ours = rt->rt_ifa == ifa && (netmask || (rt->rt_flags & RTF_HOST));
        rt_unref(rt);
        if (!ours)
            return ESRCH;
    }
    rtentry* rt = nullptr;
    const int error = rtrequest1(command, &info, &rt);
    if (error == 0) {
        rt_newaddrmsg(command, ifa, 0, rt);
        // After an addition this drops the extra reference and the table keeps the route. After a
        // deletion it drops the one the table gave up, so the entry may be freed here, once the
        // message is out.
        rt_unref(rt);
    }
    return error;
}

// Adds the host route through which a machine reaches its own address. The look-up may return a
// covering network, so flags, interface and key must all fit before an existing route is taken as
// good enough.
int rt_ifa_addlocal(ifaddr* ifa)
{
    rtentry* existing = rtalloc1(ifa->ifa_addr, 0);
    if (existing && (existing->rt_flags & RTF_HOST) && (existing->rt_ifp->if_flags & IFF_LOOPBACK) &&
        sockaddr_cmp(rt_getkey(existing), ifa->ifa_addr) == 0) {
        rt_unref(existing);
        rt_newaddrmsg(RTM_NEWADDR, ifa, 0, nullptr);
        return 0;
    }
    if (existing)
        rt_unref(existing);
    rt_addrinfo info{};
    info.rti_info[RTAX_DST] = ifa->ifa_addr;
    const sockaddr_dl* link = ifa->ifa_ifp->if_sadl;
    info.rti_info[RTAX_GATEWAY] = link ? reinterpret_cast<const sockaddr*>(link) : ifa->ifa_addr;
    info.rti_ifa = ifa;
    info.rti_flags = RTF_UP | RTF_HOST | RTF_LOCAL;
    if (lo0ifp)
        info.rti_ifp = lo0ifp; // what is sent to ourselves goes through the loopback interface
    rtentry* rt = nullptr;
    const int error = rtrequest1(RTM_ADD, &info, &rt);
    // Sent on failure too, with the error and a null route.
    rt_newaddrmsg(RTM_ADD, ifa, error, rt);
    if (rt)
        rt_unref(rt);
    return error;
}

// Removes the local route of `ifa`, or hands it to `other`. Finding no route, or one that is not
// local or belongs to another address, counts as success, since there is nothing of ours to
// remove.
int rt_ifa_remlocal(ifaddr* ifa, ifaddr* other)
{
    rtentry* rt = nullptr;
    if (rtrequest(RTM_GET, ifa->ifa_addr, nullptr, nullptr, RTF_HOST, &rt) != 0)
        return 0;
    if (!(rt->rt_flags & RTF_LOCAL) || rt->rt_ifa != ifa) {
        rt_unref(rt);
        return 0;
    }
    int error = 0;
    if (other) {
        // Another address of the same value keeps the route.
        rt_replace_ifa(rt, other);
        rt_newmsg(RTM_CHANGE, rt);
        rt_unref(rt);
    } else {
        rt_unref(rt);
        rtentry* gone = nullptr;
        error = rtrequest(RTM_DELETE, ifa->ifa_addr, nullptr, nullptr, RTF_HOST, &gone);
        rt_newaddrmsg(RTM_DELETE, ifa, error, gone);
        if (gone)
            rt_unref(gone);
    }
    return error;
}

// Route caches.

rtentry* rtcache_validate(route* ro)
{
    rtentry* rt = ro->ro_rt;
    if (!rt)
        return nullptr;
    if (ro->ro_generation != rtcache_generation || !(rt->rt_flags & RTF_UP)) {
        ro->ro_rt = nullptr;
        rt_unref(rt);
        return nullptr;
    }
    return rt;
}

// Looks the cached destination up afresh, whatever the cache held. A miss is announced and leaves
// ro_rt null, so the next use searches again.
rtentry* rtcache_init(route* ro)
{
    if (!ro->ro_sa)
        return nullptr;
    if (ro->ro_rt) {
        rt_unref(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
    ro->ro_rt = rtalloc1(ro->ro_sa, 1);
    ro->ro_generation = rtcache_generation;
    return ro->ro_rt;
}

rtentry* rtcache_init_noclone(route* ro) { return rtcache_init(ro); }

rtentry* rtcache_update(route* ro, int clone)
{
    (void)clone;
    return rtcache_init(ro);
}

// Returns the cached route if the destination is the same and the route still valid, and otherwise
// points the cache at the destination and looks it up. The result is borrowed from the cache and
// lasts only until the cache is changed or freed.
rtentry* rtcache_lookup2(route* ro, const sockaddr* destination, int clone, int* hit)
{
    if (ro->ro_sa && sockaddr_cmp(ro->ro_sa, destination) == 0)
        if (rtentry* rt = rtcache_validate(ro)) {
            if (hit)
                *hit = 1;
            return rt;
        }
    if (hit)
        *hit = 0;
    if (rtcache_setdst(ro, destination) != 0)
        return nullptr;
    return rtcache_update(ro, clone);
}

void rtcache_unref(rtentry* rt, route* ro)
{
    // The cache keeps its own reference; the caller borrowed it.
    (void)rt;
    (void)ro;
}

// The old route is dropped first, since it belongs to the old destination. An address of equal
// length is overwritten in place, which needs no memory and cannot fail; otherwise a failed copy
// leaves the old address with no route.
int rtcache_setdst(route* ro, const sockaddr* destination)
{
    if (ro->ro_rt) {
        rt_unref(ro->ro_rt);
        ro->ro_rt = nullptr;
    }
    if (ro->ro_sa && ro->ro_sa->sa_len == destination->sa_len) {
        memcpy(ro->ro_sa, destination, destination->sa_len);
        return 0;
    }
    sockaddr* copy = sockaddr_dup(destination, M_NOWAIT);
    if (!copy)
        return ENOMEM;
    if (ro->ro_sa)
        sockaddr_free(ro->ro_sa);
    ro->ro_sa = copy;
    return 0;
}

// `to` loses its own route in any case once its destination is set. If the route of `from` is
// stale, only the destination is copied, and `to` has to look it up itself.
void rtcache_copy(route* to, route* from)
{
    if (!from->ro_sa || rtcache_setdst(to, from->ro_sa) != 0)
        return;
    if (rtentry* rt = rtcache_validate(from)) {
        rt_ref(rt);
        to->ro_rt = rt;
        to->ro_generation = from->ro_generation;
    }
}

// Leaves the cache zeroed, so it can be given a destination and used again.
void rtcache_free(route* ro)
{
    if (ro->ro_rt)
        rt_unref(ro->ro_rt);
    if (ro->ro_sa)
        sockaddr_free(ro->ro_sa);
    *ro = {};
}

percpu* rtcache_percpu_alloc() { return percpu_alloc(sizeof(route)); }

route* rtcache_percpu_getref(percpu* caches) { return static_cast<route*>(percpu_getref(caches)); }

void rtcache_percpu_putref(percpu* caches) { percpu_putref(caches); }

// The debugger's listing.

static int show_route(rtentry* rt, void* argument)
{
    // The print function travels through the walk as its untyped argument; db_show_routes makes
    // the opposite cast.
    auto print = reinterpret_cast<print_function>(argument);
    char destination[ADDRESS_TEXT_SIZE + 8], gateway[ADDRESS_TEXT_SIZE + 8], mask[ADDRESS_TEXT_SIZE + 8];
    sockaddr_format(rt_getkey(rt), destination, sizeof(destination));
    if (rt->rt_gateway)
        sockaddr_format(rt->rt_gateway, gateway, sizeof(gateway));
    else
        strlcpy(gateway, "-", sizeof(gateway));
    if (rt_mask(rt))
        sockaddr_format(rt_mask(rt), mask, sizeof(mask));
    else
        strlcpy(mask, "host", sizeof(mask));
    char name[IFNAMSIZ + 1] = "-";
    if (rt->rt_ifp)
        strlcpy(name, rt->rt_ifp->if_xname, sizeof(name));
    print("%p %s mask %s gateway %s flags %#x refs %d use %llu %s\n", rt, destination, mask, gateway,
          rt->rt_flags, rt->rt_refcnt, (unsigned long long)rt->rt_use, name);
    return 0;
}

void db_show_routes(print_function print)
{
    (void)rt_walktree(0, show_route, reinterpret_cast<void*>(print));
}
