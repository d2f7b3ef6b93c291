// Choosing the route, the outgoing interface and the source address of a packet, the hop limit of a
// socket's packets, and the address-selection policy table that labels addresses.
#include "abi/errno.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/sysctl.h"
#include "kern/time/time.h"
#include "lib/list.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/route.h"
#include "netinet/in_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Policies, in the order they were added. The table changes under softnet_lock; lookups hold it too.
struct addrsel_policy_entry {
    // The link is part of the entry, so an entry has to leave the list before its memory is freed.
    list_link<addrsel_policy_entry> link;
    in6_addr_policy policy;
};
static constinit list<addrsel_policy_entry, &addrsel_policy_entry::link> addrsel_policytab;
static in6_addr_policy defaultaddrpolicy;

// Has to run before the first source selection. The label marks the fallback as no policy at all,
// and in6_src_ioctl refuses that label, so no table entry can be mistaken for it.
void addrsel_policy_init()
{
    defaultaddrpolicy = {};
    defaultaddrpolicy.label = ADDR_LABEL_NOTAPP;
}

// Finds the policy with the longest matching prefix by scanning the whole table. It never returns
// null, and the result points into the table, so it holds only while softnet_lock keeps the entry
// from being deleted.
static in6_addr_policy* lookup_addrsel_policy(const in6_addr& key)
{
    in6_addr_policy* best = nullptr;
    // Starts below zero so that an entry with an empty mask, ::/0 with length 0, still wins over
    // having no match.
    int best_length = -1;
    for (addrsel_policy_entry* entry : addrsel_policytab) {
        const in6_addr& mask = entry->policy.addrmask.sin6_addr;
        const in6_addr& address = entry->policy.addr.sin6_addr;
        int length = 0;
        bool matched = true;
        // Stopping at the first zero mask byte relies on masks without holes, which in6_src_ioctl
        // enforces. For 2002::/16 two bytes are compared and the length comes to 16.
        for (int i = 0; i < 16 && mask.s6_addr[i] != 0; i++) {
            // Only the key is masked, because the stored address was masked when it was added.
            if ((key.s6_addr[i] & mask.s6_addr[i]) != address.s6_addr[i]) {
                matched = false;
                break;
            }
            // Counts the leading one bits of this mask byte: 0xfe, the first byte of a /7 mask,
            // adds 7. The loop also ends when bit is shifted out to zero, after eight steps for
            // 0xff.
            for (uint8_t bit = 0x80; bit && mask.s6_addr[i] & bit; bit >>= 1)
                length++;
        }
        if (matched && length > best_length) {
            best = &entry->policy;
            best_length = length;
        }
    }
    if (!best)
        return &defaultaddrpolicy;
    // Counts the hits of table entries, which the sysctl reports; the default policy is not
    // counted.
    best->use++;
    return best;
}

// Address and mask alone identify an entry. Adding a known prefix with a new label therefore gives
// EEXIST: to change a label, delete the entry and add it again.
static bool same_key(const in6_addr_policy& a, const in6_addr_policy& b)
{
    return IN6_ARE_ADDR_EQUAL(a.addr.sin6_addr, b.addr.sin6_addr) &&
           IN6_ARE_ADDR_EQUAL(a.addrmask.sin6_addr, b.addrmask.sin6_addr);
}

int in6_src_ioctl(ioctl_word command, void* data)
{
    if (command != SIOCAADDRCTL_POLICY && command != SIOCDADDRCTL_POLICY)
        return EOPNOTSUPP;
    // Works on a copy, so the masking below does not alter the caller's request.
    in6_addr_policy policy = *static_cast<const in6_addr_policy*>(data);
    if (policy.label == ADDR_LABEL_NOTAPP)
        return EINVAL;
    // A negative length means a mask with holes, which the prefix scan in lookup_addrsel_policy
    // could not handle.
    if (in6_mask2len(policy.addrmask.sin6_addr, nullptr) < 0)
        return EINVAL;
    // Clears the bits outside the prefix: 2001:db8::1 with a 32-bit mask becomes 2001:db8::.
    // Lookups depend on this, and so does same_key, which would otherwise take two spellings of
    // one prefix for different entries.
    for (int i = 0; i < 16; i++)
        policy.addr.sin6_addr.s6_addr[i] &= policy.addrmask.sin6_addr.s6_addr[i];
    policy.use = 0;

    // A new entry is had before softnet_lock, which the network's timers take too: a wait for memory under
    // it would stop every callout, the page daemon's next try among them.
    kmem_ptr<addrsel_policy_entry> fresh(command == SIOCAADDRCTL_POLICY ? kmem_new<addrsel_policy_entry>()
                                                                        : nullptr);
    mutex_guard net(softnet_lock);
    addrsel_policy_entry* existing =
        addrsel_policytab.find([&](addrsel_policy_entry* entry) { return same_key(entry->policy, policy); });
    // Only an add allocates an entry, so fresh also tells the two commands apart.
    if (fresh) {
        // On this return the unused entry is freed after softnet_lock is released, since the guard
        // was declared later and is destroyed first.
        if (existing)
            return EEXIST;
        // From here the table owns the entry, until a delete request removes and frees it.
        addrsel_policy_entry* entry = fresh.release();
        entry->policy = policy;
        addrsel_policytab.push_back(entry);
        return 0;
    }
    if (!existing)
        return ESRCH;
    // Lookups run under softnet_lock as well, so no reader can still hold the entry.
    addrsel_policytab.remove(existing);
    kmem_free(existing, sizeof *existing);
    return 0;
}

int sysctl_net_inet6_addrctlpolicy(const sysctl_request& rq)
{
    if (rq.newp)
        return EPERM;
    spl_guard level(IPL_SOFTNET);
    mutex_guard net(softnet_lock);
    size_t total = 0;
    for (addrsel_policy_entry* entry : addrsel_policytab) {
        (void)entry;
        total += sizeof(in6_addr_policy);
    }
    // A null buffer asks for the size only.
    if (!rq.oldp) {
        *rq.oldlenp = total;
        return 0;
    }
    // Read before *oldlenp is overwritten with the full size.
    const size_t room = *rq.oldlenp;
    size_t written = 0;
    for (addrsel_policy_entry* entry : addrsel_policytab) {
        // Only whole entries are copied. With room for two and a half, two are written, and the
        // call ends in ENOMEM with the full size reported, so the caller can retry with a larger
        // buffer.
        if (written + sizeof(in6_addr_policy) > room)
            break;
        TRY(sysctl_copyout(rq.l, &entry->policy, static_cast<char*>(rq.oldp) + written,
                           sizeof(in6_addr_policy)));
        written += sizeof(in6_addr_policy);
    }
    *rq.oldlenp = total;
    return room < total ? ENOMEM : 0;
}

// Routes.

int in6_selectroute(const sockaddr_in6* dst, ip6_pktopts* options, route** ro, rtentry** rtp,
                    bool count_discard)
{
    *rtp = nullptr;
    // A next hop given in the options replaces the destination in the lookup. Its route is cached
    // in the options, and *ro is redirected to that cache, so a caller must release the route
    // through *ro and not through the cache it passed in.
    if (options && options->ip6po_nexthop) {
        const sockaddr* nexthop = options->ip6po_nexthop;
        if (nexthop->sa_family != AF_INET6) {
            ip6_statinc(ip6_stat::out_dropped);
            return EAFNOSUPPORT;
        }
        rtentry* rt = rtcache_lookup(&options->ip6po_nextroute, nexthop);
        // The next hop must be directly reachable: a route through a gateway, or an address that
        // is no neighbour on that interface, counts as unreachable.
        if (rt && !(rt->rt_flags & RTF_GATEWAY) &&
            nd6_is_addr_neighbor(reinterpret_cast<const sockaddr_in6*>(nexthop), rt->rt_ifp)) {
            *ro = &options->ip6po_nextroute;
            *rtp = rt;
            return 0;
        }
        if (rt) {
            if (count_discard)
                in6_ifstat_inc(rt->rt_ifp, ifs6::out_discards);
            rtcache_unref(rt, &options->ip6po_nextroute);
        }
        rtcache_free(&options->ip6po_nextroute);
        ip6_statinc(ip6_stat::no_route);
        return EHOSTUNREACH;
    }

    // The scope id is cleared in a copy, which leaves dst untouched; the zone is carried inside
    // the address.
    sockaddr_in6 key6 = *dst;
    key6.sin6_scope_id = 0;
    sockaddr_in key4;
    const sockaddr* key = reinterpret_cast<const sockaddr*>(&key6);
    if (IN6_IS_ADDR_V4MAPPED(dst->sin6_addr)) {
        in6_sin6_2_sin(&key4, dst);
        key = reinterpret_cast<const sockaddr*>(&key4);
    }
    rtentry* rt = rtcache_lookup(*ro, key);
    if (!rt) {
        ip6_statinc(ip6_stat::no_route);
        return EHOSTUNREACH;
    }
    // The route must leave by the interface the options ask for: index 3 against a route out of
    // interface 2 fails. Loopback routes are exempt.
    if (options && options->ip6po_pktinfo && options->ip6po_pktinfo->ipi6_ifindex &&
        !(rt->rt_ifp->if_flags & IFF_LOOPBACK) &&
        rt->rt_ifp->if_index != options->ip6po_pktinfo->ipi6_ifindex) {
        // Counted before the reference is dropped, as the interface is read through the route.
        // choose_interface passes false, so looking for a source address adds no discards.
        if (count_discard)
            in6_ifstat_inc(rt->rt_ifp, ifs6::out_discards);
        rtcache_unref(rt, *ro);
        ip6_statinc(ip6_stat::no_route);
        return EHOSTUNREACH;
    }
    *rtp = rt;
    return 0;
}

// Sources.

static bool deprecated(const in6_ifaddr* ia)
{
    // An infinite lifetime is a reserved value and must be tested before the arithmetic. An
    // address updated at 1000 with a preferred lifetime of 600 is still preferred at 1600 and
    // deprecated at 1601.
    return ia->ia6_lifetime.pltime != ND6_INFINITE_LIFETIME &&
           time_uptime - ia->ia6_updatetime > int64_t(ia->ia6_lifetime.pltime);
}

static bool validated(const in6_ifaddr* ia)
{
    return !(ia->ia6_flags & (IN6_IFF_TENTATIVE | IN6_IFF_DETACHED));
}

// Finds the zone an address would have on ifp. The address comes by value, so clearing its
// embedded zone does not touch the caller's; false means it cannot be placed on that interface.
static bool zone_of(in6_addr address, const ifnet* ifp, uint32_t* zone)
{
    in6_clearscope(address);
    return in6_setscope(address, ifp, zone) == 0;
}

// Tries the interface named in the options, then the socket's multicast interface, then the route.
// The interface comes back held by ref. An error may come with an interface, for a reject route,
// or without one, when no route was found.
static int choose_interface(const sockaddr_in6* dst, ip6_pktopts* options, ip6_multicast_options* mopts,
                            route* ro, ifnet** ifp, psref* ref)
{
    *ifp = nullptr;
    if (options && options->ip6po_pktinfo && options->ip6po_pktinfo->ipi6_ifindex) {
        *ifp = if_get_byindex(options->ip6po_pktinfo->ipi6_ifindex, ref);
        // An index that names no interface falls through to the route, where in6_selectroute still
        // refuses any non-loopback route because its index differs.
        if (*ifp)
            return 0;
    }
    if (IN6_IS_ADDR_MULTICAST(dst->sin6_addr) && mopts && mopts->im6o_multicast_if_index) {
        *ifp = if_get_byindex(mopts->im6o_multicast_if_index, ref);
        if (*ifp)
            return 0;
    }
    route scratch{};
    route* used = ro ? ro : &scratch;
    rtentry* rt = nullptr;
    const int error = in6_selectroute(dst, options, &used, &rt, false);
    if (error) {
        rtcache_free(&scratch);
        return error;
    }
    int result = 0;
    if (rt->rt_flags & (RTF_REJECT | RTF_BLACKHOLE))
        result = rt->rt_flags & RTF_HOST ? EHOSTUNREACH : ENETUNREACH;
    ifnet* chosen = rt->rt_ifp;
    // Prefers the interface that owns the route's address. For one of the host's own addresses the
    // route may point at loopback while the address belongs to another interface.
    if (rt->rt_ifa && rt->rt_ifa->ifa_ifp != chosen && !if_is_deactivated(rt->rt_ifa->ifa_ifp))
        chosen = rt->rt_ifa->ifa_ifp;
    // The interface is held before the route is released, because until then only the route keeps
    // it in place.
    if_acquire(chosen, ref);
    *ifp = chosen;
    rtcache_unref(rt, used);
    rtcache_free(&scratch);
    return result;
}

// Takes the source from the packet's options, then from the bound address, and only then chooses
// among the interface addresses. A caller that passes ifpp and ref gets the interface held in ref
// even when the call fails, and must release it.
int in6_selectsrc(const sockaddr_in6* dst, ip6_pktopts* options, ip6_multicast_options* mopts, route* ro,
                  const in6_addr* laddr, ifnet** ifpp, psref* ref, in6_addr* out)
{
    psref own_ref;
    psref* hold = ref ? ref : &own_ref;
    ifnet* ifp = nullptr;
    // The error is kept for later, since an explicit or bound source needs no route.
    const int route_error = choose_interface(dst, options, mopts, ro, &ifp, hold);
    if (ifpp)
        *ifpp = ifp;
    // Its destructor drops the interface on each return path when the caller did not ask for it.
    struct release_unless_asked {
        ifnet** ifp;
        psref* ref;
        bool asked;
        ~release_unless_asked()
        {
            if (!asked && *ifp)
                if_put(*ifp, ref);
        }
    } release{&ifp, hold, ifpp != nullptr};

    if (options && options->ip6po_pktinfo && !IN6_IS_ADDR_UNSPECIFIED(options->ip6po_pktinfo->ipi6_addr)) {
        in6_addr source = options->ip6po_pktinfo->ipi6_addr;
        if (ifp)
            TRY(in6_setscope(source, ifp, nullptr));
        // Keeps the address found below from going away while its flags are read.
        pserialize_read_guard read;
        sockaddr_in6 sin6{};
        sin6.sin6_len = sizeof sin6;
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = source;
        ifaddr* ifa = ifa_ifwithaddr(reinterpret_cast<const sockaddr*>(&sin6));
        if (!ifa || ifatoia6(ifa)->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_NOTREADY))
            return EADDRNOTAVAIL;
        *out = source;
        return 0;
    }
    if (laddr && !IN6_IS_ADDR_UNSPECIFIED(*laddr)) {
        *out = *laddr;
        return 0;
    }
    if (!ifp)
        return route_error ? route_error : EADDRNOTAVAIL;

    in6_addr destination = dst->sin6_addr;
    uint32_t dst_zone;
    if (!zone_of(destination, ifp, &dst_zone))
        return EADDRNOTAVAIL;
    (void)in6_setscope(destination, ifp, nullptr);
    const int dst_scope = in6_addrscope(destination);
    const in6_addr_policy* dst_policy = lookup_addrsel_policy(dst->sin6_addr);
    // A value of -1 in the options leaves the choice to the system-wide setting.
    const bool prefer_temporary = options && options->ip6po_prefer_tempaddr != -1
                                      ? options->ip6po_prefer_tempaddr != 0
                                      : ip6_prefer_tempaddr != 0;

    const in6_ifaddr* best = nullptr;
    int best_scope = 0, best_match = 0;
    const in6_addr_policy* best_policy = nullptr;
    // Held until the function returns, because best is still read after the loop.
    pserialize_read_guard read;
    for (in6_ifaddr* ia : in6_ifaddr_list) {
        ifnet* candidate_ifp = ia->ia_ifa.ifa_ifp;
        uint32_t zone_there, zone_here, own_zone;
        // The destination must lie in the same zone seen from the candidate's interface, so for a
        // link-local destination the addresses of other links drop out.
        if (!zone_of(dst->sin6_addr, candidate_ifp, &zone_there) || zone_there != dst_zone)
            continue;
        if (IN6_IS_ADDR_LOOPBACK(ia6_addr(ia)) && !(ifp->if_flags & IFF_LOOPBACK))
            continue;
        // The candidate's own zone must also hold on the outgoing interface, which bars a
        // link-local address of another link.
        if (!zone_of(ia6_addr(ia), ifp, &zone_here) || !zone_of(ia6_addr(ia), candidate_ifp, &own_zone) ||
            zone_here != own_zone)
            continue;
        // Tentative and detached addresses stay in the running and merely lose to validated ones
        // below.
        if (ia->ia6_flags & (IN6_IFF_ANYCAST | IN6_IFF_DUPLICATED))
            continue;
        const bool candidate_deprecated = deprecated(ia);
        if (candidate_deprecated && !ip6_use_deprecated)
            continue;

        if (IN6_ARE_ADDR_EQUAL(ia6_addr(ia), destination)) {
            best = ia;
            break;
        }
        const int scope = in6_addrscope(ia6_addr(ia));
        const in6_addr_policy* policy = lookup_addrsel_policy(ia6_addr(ia));
        const int match = in6_matchlen(ia6_addr(ia), destination);
        // The rules run in order of weight, and the first one on which the two addresses differ
        // decides.
        const auto decide = [&]() -> bool { // true: the candidate replaces the best
            if (!best)
                return true;
            // A wider scope wins only if the best falls short of the destination. For a global
            // destination (scope 14), a global candidate replaces a link-local best (scope 2); for
            // a link-local destination the link-local best stays.
            if (best_scope < scope)
                return best_scope < dst_scope;
            // The reverse case: a narrower candidate wins if it still covers the destination, such
            // as scope 2 against a best of 14 for a destination of 2.
            if (scope < best_scope)
                return !(scope < dst_scope);
            if (validated(best) != validated(ia))
                return validated(ia);
            if (deprecated(best) != candidate_deprecated)
                return !candidate_deprecated;
            const bool best_here = best->ia_ifa.ifa_ifp == ifp, here = candidate_ifp == ifp;
            if (best_here != here)
                return here;
            if (dst_policy->label != ADDR_LABEL_NOTAPP) {
                const bool best_label = best_policy->label == dst_policy->label;
                const bool label = policy->label == dst_policy->label;
                if (best_label != label)
                    return label;
            }
            const bool best_temporary = best->ia6_flags & IN6_IFF_TEMPORARY;
            const bool temporary = ia->ia6_flags & IN6_IFF_TEMPORARY;
            if (best_temporary != temporary)
                return temporary == prefer_temporary;
            const bool best_up = best->ia_ifa.ifa_ifp->if_flags & IFF_UP;
            const bool up = candidate_ifp->if_flags & IFF_UP;
            if (best_up != up)
                return up;
            // The comparison is strict, so on a tie the address earlier in the list stays.
            return match > best_match;
        };
        if (decide()) {
            best = ia;
            best_scope = scope;
            best_policy = policy;
            best_match = match;
        }
    }
    if (!best)
        return EADDRNOTAVAIL;
    *out = ia6_addr(best);
    return 0;
}

// Hop limits.

int in6pcb_selecthlim(const inpcb* inp, const ifnet* ifp)
{
    // A negative value means the socket set no limit; zero is a real setting.
    if (inp && inp->in6p_hops >= 0)
        return inp->in6p_hops;
    if (ifp)
        if (const nd6_interface_info* info = nd6_ifinfo(ifp))
            return info->chlim;
    return ip6_defhlim;
}

// Uses only the route already cached in the block and looks up no new one; without a valid one the
// system default applies.
int in6pcb_selecthlim_rt(inpcb* inp)
{
    if (inp && inp->in6p_hops >= 0)
        return inp->in6p_hops;
    if (inp) {
        if (rtentry* rt = rtcache_validate(&inp->inp_route)) {
            // Worked out before the route is released, as the interface is reached through it.
            const int hlim = in6pcb_selecthlim(inp, rt->rt_ifp);
            rtcache_unref(rt, &inp->inp_route);
            return hlim;
        }
    }
    return ip6_defhlim;
}
