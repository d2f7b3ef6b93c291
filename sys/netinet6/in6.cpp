// IPv6 interface addresses: creating, changing and removing them with their routes and groups, looking them
// up, and following their interfaces up, down and through link changes.
#include "netinet6/in6_var.h"

#include "abi/errno.h"
#include "abi/route.h"
#include "abi/syslog.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/sysctl/identity.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if_llatbl.h"
#include "net/pfil.h"
#include "net/route.h"
#include "netinet6/in6_llatbl.h"
#include "netinet6/ip6_private.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Keeps the IPv6 addresses of interfaces in step with the routes, multicast groups and duplicate
// address detection that go with them. A request enters at in6_update_ifa(), which looks for the
// address on the interface; in6_update_ifa1() then checks the request, changes or creates the
// record, adds its routes, puts it on the lists, joins its groups and starts the detection, in
// that order. in6_purgeaddr() takes the same things away again while the address is still listed.
// Link changes leave the records in place and move them between detached, tentative and usable.
// Lookups walk the lists in pserialize read sections, while insertions and removals are made under
// in6_ifaddr_lock.
in6_ifaddr_list_t in6_ifaddr_list;
// Guards changes to in6_ifaddr_list and to the ia6_memberships chain of the addresses. A reader in
// a pserialize section does not take it, and has to take a reference before leaving the section if
// it keeps the address.
mutex in6_ifaddr_lock;
uint8_t in6_present;

constexpr uint32_t NEIGHBOUR_TABLE_BUCKETS = 32;
constexpr int PREFIX_MASK_MAX_LEN = sizeof(sockaddr_in6);

static const sockaddr* as_sa(const sockaddr_in6* sin6) { return reinterpret_cast<const sockaddr*>(sin6); }

// With a format that has a single %s, `b` may be left out: a surplus argument is ignored.
static void log_debug(int priority, const char* format, const char* a, const char* b = "")
{
    if (nd6_debug)
        log(priority, format, a, b);
}

// Masks and prefixes.

int in6_mask2len(const in6_addr& mask, const uint8_t* limit)
{
    const uint8_t* end = limit && limit <= mask.s6_addr + 16 ? limit : mask.s6_addr + 16;
    int length = 0;
    const uint8_t* p = mask.s6_addr;
    for (; p < end && *p == 0xff; p++)
        length += 8;
    if (p < end) {
        uint8_t byte = *p;
        while (byte & 0x80) {
            length++;
            byte <<= 1;
        }
        if (byte != 0)
            return -1;
        for (p++; p < end; p++)
            if (*p != 0)
                return -1;
    }
    return length;
}

// A length outside 0 to 128 is logged and `mask` keeps its old value, so a caller cannot tell the
// failure from the result.
void in6_prefixlen2mask(in6_addr& mask, int length)
{
    if (length < 0 || length > 128) {
        log(LOG_ERR, "in6_prefixlen2mask: invalid prefix length(%d)\n", length);
        return;
    }
    mask = in6_prefix_mask(length);
}

// The number of leading bits the two have in common, 128 when they are equal. 2001:db8:: and
// 2001:db9:: share three whole bytes (24); the fourth differs by b8 ^ b9 = 01, which has seven
// leading zeros, so the result is 31.
int in6_matchlen(const in6_addr& a, const in6_addr& b)
{
    int match = 0;
    for (int i = 0; i < 16; i++) {
        const uint8_t differ = a.s6_addr[i] ^ b.s6_addr[i];
        if (differ == 0) {
            match += 8;
            continue;
        }
        // Ends without a bound on `bit`, since `differ` is not zero here and so has a bit to be
        // found.
        for (uint8_t bit = 0x80; !(differ & bit); bit >>= 1)
            match++;
        break;
    }
    return match;
}

bool in6_are_prefix_equal(const in6_addr& a, const in6_addr& b, int length)
{
    const in6_addr mask = in6_prefix_mask(length);
    for (int i = 0; i < 16; i++)
        if ((a.s6_addr[i] ^ b.s6_addr[i]) & mask.s6_addr[i])
            return false;
    return true;
}

// Compares under a mask that is already at hand, as the addresses store it. An all-zero mask makes
// any two addresses equal.
static bool masked_equal(const in6_addr& a, const in6_addr& b, const in6_addr& mask)
{
    for (int i = 0; i < 16; i++)
        if ((a.s6_addr[i] ^ b.s6_addr[i]) & mask.s6_addr[i])
            return false;
    return true;
}

// The stored mask is made by in6_update_ifa1() from a checked length, so the -1 of a mask with
// holes is not expected here.
static int prefix_length(const in6_ifaddr* ia) { return in6_mask2len(ia->ia_prefixmask.sin6_addr, nullptr); }

// IPv4-mapped forms.

void in6_in_2_v4mapin6(const in_addr& in, in6_addr& out)
{
    out = {};
    out.s6_addr[10] = out.s6_addr[11] = 0xff;
    memcpy(&out.s6_addr[12], &in, sizeof in);
}

// Takes the last four bytes as the IPv4 address without looking at the ::ffff: prefix, so the
// caller must know that the address is a mapped one. The port is copied as it stands, in network
// order.
void in6_sin6_2_sin(sockaddr_in* out, const sockaddr_in6* in)
{
    *out = {};
    out->sin_len = sizeof(sockaddr_in);
    out->sin_family = AF_INET;
    out->sin_port = in->sin6_port;
    memcpy(&out->sin_addr, &in->sin6_addr.s6_addr[12], sizeof out->sin_addr);
}

void in6_sin_2_v4mapsin6(const sockaddr_in* in, sockaddr_in6* out)
{
    *out = {};
    out->sin6_len = sizeof(sockaddr_in6);
    out->sin6_family = AF_INET6;
    out->sin6_port = in->sin_port;
    in6_in_2_v4mapin6(in->sin_addr, out->sin6_addr);
}

// Converts in place. The buffer must hold a whole sockaddr_in6, as that much is read whatever its
// family says; the copy is needed because the result is written over the input.
void in6_sin6_2_sin_in_sock(sockaddr* sa)
{
    sockaddr_in6 sin6;
    memcpy(&sin6, sa, sizeof sin6);
    sockaddr_in sin;
    in6_sin6_2_sin(&sin, &sin6);
    memcpy(sa, &sin, sizeof sin);
}

// Replaces *sa by a new allocation, as a sockaddr_in6 (28 bytes) does not fit where a sockaddr_in
// (16) was. The old one must come from kmem_alloc with exactly sa_len bytes, since that is the
// size it is freed with. May sleep; the new address belongs to the caller.
void in6_sin_2_v4mapsin6_in_sock(sockaddr** sa)
{
    auto* sin6 = static_cast<sockaddr_in6*>(kmem_alloc(sizeof(sockaddr_in6), KM_SLEEP));
    in6_sin_2_v4mapsin6(reinterpret_cast<const sockaddr_in*>(*sa), sin6);
    kmem_free(*sa, (*sa)->sa_len);
    *sa = reinterpret_cast<sockaddr*>(sin6);
}

// The comparison is crosswise: `source` and `destination` are those of the tunnel as this end
// sends, so a packet coming in must have them the other way round. Anything but a full match of
// both gives 0.
int in6_tunnel_validate(const ip6_hdr* header, const in6_addr& source, const in6_addr& destination)
{
    constexpr int MATCHED = 32;
    in6_addr dst, src;
    memcpy(&dst, reinterpret_cast<const uint8_t*>(header) + offsetof(ip6_hdr, ip6_dst), sizeof dst);
    memcpy(&src, reinterpret_cast<const uint8_t*>(header) + offsetof(ip6_hdr, ip6_src), sizeof src);
    return IN6_ARE_ADDR_EQUAL(dst, source) && IN6_ARE_ADDR_EQUAL(src, destination) ? MATCHED : 0;
}

// Lookups.

template <typename Visit>
static in6_ifaddr* best_of_interface(const ifnet* ifp, Visit wanted)
{
    in6_ifaddr* best = nullptr;
    for (ifaddr* ifa : ifp->if_addrlist) {
        if (ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        in6_ifaddr* ia = ifatoia6(ifa);
        if (wanted(ia) && (!best || ia->ia_ifa.ifa_preference > best->ia_ifa.ifa_preference))
            best = ia;
    }
    return best;
}

in6_ifaddr* in6ifa_ifpforlinklocal(const ifnet* ifp, uint32_t ignoreflags)
{
    return best_of_interface(ifp, [&](in6_ifaddr* ia) {
        return IN6_IS_ADDR_LINKLOCAL(ia6_addr(ia)) && !(ia->ia6_flags & ignoreflags);
    });
}

in6_ifaddr* in6ifa_ifpwithaddr(const ifnet* ifp, const in6_addr& address)
{
    return best_of_interface(ifp, [&](in6_ifaddr* ia) { return IN6_ARE_ADDR_EQUAL(ia6_addr(ia), address); });
}

// Must be called in the same read section as the lookup: after it the address could be freed
// before the reference is taken. Null passes through, and `ref` is then left unused and must not
// be released.
static in6_ifaddr* acquired(in6_ifaddr* ia, psref* ref)
{
    if (ia)
        ifa_acquire(&ia->ia_ifa, ref);
    return ia;
}

in6_ifaddr* in6ifa_ifpforlinklocal_psref(const ifnet* ifp, uint32_t ignoreflags, psref* ref)
{
    pserialize_read_guard read;
    return acquired(in6ifa_ifpforlinklocal(ifp, ignoreflags), ref);
}

in6_ifaddr* in6ifa_ifpwithaddr_psref(const ifnet* ifp, const in6_addr& address, psref* ref)
{
    pserialize_read_guard read;
    return acquired(in6ifa_ifpwithaddr(ifp, address), ref);
}

// Unlike the lookups by interface, this returns the address with a reference that the caller drops
// with ifafree(). Zone 0 accepts the address on whichever interface is found first.
in6_ifaddr* in6ifa_ifwithaddr(const in6_addr& address, uint32_t zone)
{
    pserialize_read_guard read;
    for (in6_ifaddr* ia : in6_ifaddr_list)
        if (IN6_ARE_ADDR_EQUAL(ia6_addr(ia), address) && (zone == 0 || ia->ia_addr.sin6_scope_id == zone)) {
            ifaref(&ia->ia_ifa);
            return ia;
        }
    return nullptr;
}

// Whether the address is on this node or on a link it is attached to, judged by the prefixes of
// its own addresses. Loopback and link-local destinations count without a look at the list.
bool in6_localaddr(const in6_addr& address)
{
    if (IN6_IS_ADDR_LOOPBACK(address) || IN6_IS_ADDR_LINKLOCAL(address))
        return true;
    pserialize_read_guard read;
    for (in6_ifaddr* ia : in6_ifaddr_list)
        if (masked_equal(address, ia6_addr(ia), ia->ia_prefixmask.sin6_addr))
            return true;
    return false;
}

bool in6_is_addr_deprecated(const sockaddr_in6* sin6)
{
    pserialize_read_guard read;
    for (in6_ifaddr* ia : in6_ifaddr_list)
        if (IN6_ARE_ADDR_EQUAL(ia6_addr(ia), sin6->sin6_addr) && ia->ia6_flags & IN6_IFF_DEPRECATED)
            return true;
    return false;
}

// Picks a source address on `ifp` in three steps: the longest match among addresses of the
// destination's scope, then the most preferred of whatever scope, then a deprecated one if
// ip6_use_deprecated allows it. For 2001:db8:1::9, 2001:db8:1::5 matches 124 bits and
// 2001:db8:2::5 only 46, so the first wins whatever their preferences. No reference is taken.
in6_ifaddr* in6_ifawithifp(ifnet* ifp, const in6_addr& destination)
{
    constexpr uint32_t UNUSABLE = IN6_IFF_ANYCAST | IN6_IFF_NOTREADY | IN6_IFF_DETACHED;
    const int scope = in6_addrscope(destination);
    in6_ifaddr* deprecated = nullptr;
    in6_ifaddr* best = nullptr;
    int best_match = -1;
    const auto candidates = [&](auto visit) {
        for (ifaddr* ifa : ifp->if_addrlist) {
            if (ifa->ifa_addr->sa_family != AF_INET6)
                continue;
            in6_ifaddr* ia = ifatoia6(ifa);
            if (ia->ia6_flags & UNUSABLE)
                continue;
            // Deprecated addresses are set aside and not shown to `visit`, so they cannot win over
            // a usable address, however well they match.
            if (ia->ia6_flags & IN6_IFF_DEPRECATED) {
                if (ip6_use_deprecated)
                    deprecated = ia;
                continue;
            }
            visit(ia);
        }
    };
    candidates([&](in6_ifaddr* ia) {
        if (in6_addrscope(ia6_addr(ia)) != scope)
            return;
        const int match = in6_matchlen(ia6_addr(ia), destination);
        if (!best || match > best_match ||
            (match == best_match && ia->ia_ifa.ifa_preference > best->ia_ifa.ifa_preference)) {
            best = ia;
            best_match = match;
        }
    });
    // The second pass starts only with `best` null, so what it collects is not mixed with a match
    // by scope.
    if (best)
        return best;
    candidates([&](in6_ifaddr* ia) {
        if (!best || ia->ia_ifa.ifa_preference > best->ia_ifa.ifa_preference)
            best = ia;
    });
    return best ? best : deprecated;
}

// Routes of an address.

// Whether a route refers to the address: rt_*_matched_entries() ask this of every route of the family.
static int in6_rt_ifa_matcher(rtentry* rt, void* argument) { return rt->rt_ifa == argument; }

// The unspecified address, and a point-to-point address that is its own destination, get no local
// route; listeners on the routing socket are just told of the address.
static void in6_ifaddlocal(in6_ifaddr* ia)
{
    const bool p2p_self = ia->ia_ifa.ifa_ifp->if_flags & IFF_POINTOPOINT && ia->ia_dstaddr.sin6_len &&
                          IN6_ARE_ADDR_EQUAL(ia6_addr(ia), ia->ia_dstaddr.sin6_addr);
    if (IN6_IS_ADDR_UNSPECIFIED(ia6_addr(ia)) || p2p_self) {
        rt_addrmsg(RTM_NEWADDR, &ia->ia_ifa);
        return;
    }
    (void)rt_ifa_addlocal(&ia->ia_ifa);
}

// Removes the local route, or hands it to the same address on another interface. Expects `ia` to
// be still on in6_ifaddr_list, where it counts itself: with one more copy elsewhere `equal` is 2
// and `other` takes over, while an address that is not listed gives 0 and nothing is done.
static void in6_ifremlocal(in6_ifaddr* ia)
{
    int equal = 0;
    in6_ifaddr* other = nullptr;
    {
        pserialize_read_guard read;
        for (in6_ifaddr* it : in6_ifaddr_list) {
            if (!IN6_ARE_ADDR_EQUAL(ia6_addr(it), ia6_addr(ia)))
                continue;
            equal++;
            if (!other && it->ia_ifa.ifa_ifp != ia->ia_ifa.ifa_ifp)
                other = it;
        }
        // The reference lets `other` outlive the read section, which ends before the routing table
        // is changed.
        if (other)
            ifaref(&other->ia_ifa);
    }
    if (equal < 1)
        return;
    (void)rt_ifa_remlocal(&ia->ia_ifa, equal >= 2 && other ? &other->ia_ifa : nullptr);
    if (other)
        ifafree(&other->ia_ifa);
}

// Adds the route to the address's prefix, or to its destination. A /64 gets a network route; a
// /128 with a destination gets a host route to that destination; a /128 without one has nothing
// further to reach, and the call succeeds without a route.
static int in6_ifaddprefix(in6_ifaddr* ia)
{
    const int length = prefix_length(ia);
    if (length == 128 && ia->ia_dstaddr.sin6_family != AF_INET6)
        return 0;
    int flags = RTF_UP;
    if (length == 128)
        flags |= RTF_HOST;
    if (nd6_need_cache(ia->ia_ifa.ifa_ifp))
        flags |= RTF_CONNECTED;
    // A route that is already there is no error, but it is another address's: this one is not marked as
    // holding it, so that it can take the route over when that address goes.
    const int error = rtinit(&ia->ia_ifa, RTM_ADD, flags);
    if (error == EEXIST)
        return 0;
    TRY(error);
    ia->ia_ifa.ifa_flags |= IFA_ROUTE;
    return 0;
}

// Deletes the prefix route that `target` holds and looks for an heir, another address with the
// same destination or prefix that has no route of its own. If 2001:db8::1/64 goes and
// 2001:db8::2/64 was added later, the second got EEXIST then, was left without IFA_ROUTE, and is
// found here. It must run while the mask and destination are still the ones the route was made
// with.
static void in6_ifremprefix(in6_ifaddr* target)
{
    const bool has_destination = target->ia_dstaddr.sin6_family == AF_INET6;
    const int host = prefix_length(target) == 128 ? RTF_HOST : 0;
    in6_ifaddr* heir = nullptr;
    {
        mutex_guard held(in6_ifaddr_lock);
        for (in6_ifaddr* ia : in6_ifaddr_list) {
            if (ia == target || ia->ia_ifa.ifa_flags & IFA_ROUTE)
                continue;
            const bool same =
                has_destination
                    ? ia->ia_dstaddr.sin6_family == AF_INET6 &&
                          IN6_ARE_ADDR_EQUAL(ia->ia_dstaddr.sin6_addr, target->ia_dstaddr.sin6_addr)
                    : masked_equal(ia6_addr(ia), ia6_addr(target), target->ia_prefixmask.sin6_addr);
            if (same) {
                heir = ia;
                // Keeps the heir once the lock is released, as the routing calls below are made
                // without it.
                ifaref(&heir->ia_ifa);
                break;
            }
        }
    }
    (void)rtinit(&target->ia_ifa, RTM_DELETE, host);
    target->ia_ifa.ifa_flags &= ~IFA_ROUTE;
    // Other routes may refer to the address too. When the address itself is going they move to the
    // heir or are deleted; when just its mask or destination changes they may stay, as the address
    // does.
    const bool removing = target->ia_ifa.ifa_flags & IFA_REMOVING;
    if (heir) {
        (void)in6_ifaddprefix(heir);
        if (removing)
            rt_replace_ifa_matched_entries(AF_INET6, in6_rt_ifa_matcher, &target->ia_ifa, &heir->ia_ifa);
        ifafree(&heir->ia_ifa);
    } else if (removing)
        rt_delete_matched_entries(AF_INET6, in6_rt_ifa_matcher, &target->ia_ifa, true);
}

// The groups every address joins.

static int join_with_route(ifnet* ifp, in6_ifaddr* ia, in6_addr group, int fatal_priority)
{
    TRY(in6_setscope(group, ifp, nullptr));
    const sockaddr_in6 dst = sin6_of(group);
    const sockaddr_in6 mask = sin6_of(in6mask32);
    rtentry* rt = rtalloc1(as_sa(&dst), 0);
    // The lookup may return a less specific route, such as the default one. Comparing the first 4
    // bytes, those under the /32 mask, tells whether it is the group's own. The answer is kept in
    // a bool because `rt` is released before it is used.
    const bool exists =
        rt && memcmp(&reinterpret_cast<const sockaddr_in6*>(rt_getkey(rt))->sin6_addr, &group, 4) == 0;
    if (exists && rt->rt_ifp != ifp)
        rt_replace_ifa(rt, &ia->ia_ifa);
    if (rt)
        rt_unref(rt);
    if (!exists) {
        rt_addrinfo info{};
        info.rti_info[RTAX_DST] = as_sa(&dst);
        info.rti_info[RTAX_GATEWAY] = as_sa(&ia->ia_addr);
        info.rti_info[RTAX_NETMASK] = as_sa(&mask);
        info.rti_flags = RTF_UP | RTF_CONNECTED;
        info.rti_ifa = &ia->ia_ifa;
        rtentry* added = nullptr;
        const int error = rtrequest1(RTM_ADD, &info, &added);
        // EEXIST means that the route has appeared since the lookup, which serves as well.
        if (error != 0 && error != EEXIST)
            return error;
        if (added)
            rt_unref(added);
    }
    int error = 0;
    in6_membership* m = in6_joingroup(ifp, group, &error, 0);
    if (!m) {
        if (nd6_debug) {
            char text[INET6_ADDRSTRLEN];
            in6_print(text, sizeof text, group.s6_addr);
            log(fatal_priority, "%s: addmulti failed for %s on %.*s (errno=%d)\n", "in6_join_mcastgroups",
                text, int(IFNAMSIZ), ifp->if_xname, error);
        }
        return error;
    }
    mutex_guard held(in6_ifaddr_lock);
    m->next = ia->ia6_memberships;
    ia->ia6_memberships = m;
    return 0;
}

static void add_membership(in6_ifaddr* ia, in6_membership* m)
{
    mutex_guard held(in6_ifaddr_lock);
    m->next = ia->ia6_memberships;
    ia->ia6_memberships = m;
}

// Joins the solicited-node group, the link-local all-nodes group, the node information group and
// the node-local all-nodes group. Memberships already made stay on the address when a later join
// fails; in6_update_ifa1() then purges the address, which leaves them.
static int in6_join_mcastgroups(ifnet* ifp, in6_ifaddr* ia, int flags)
{
    // A random wait of 0 to hz - 1 ticks, under a second, so that nodes starting together do not
    // all report at once.
    const int delay = flags & IN6_IFAUPDATE_DADDELAY ? int(cprng_fast32() % unsigned(hz)) : 0;

    in6_addr solicited = in6_solicited_node(ia6_addr(ia));
    if (in6_setscope(solicited, ifp, nullptr) != 0) {
        log(LOG_ERR, "%s: in6_setscope failed\n", "in6_get_llsol_addr");
        return EINVAL;
    }
    int error = 0;
    in6_membership* m = in6_joingroup(ifp, solicited, &error, delay);
    if (!m) {
        if (nd6_debug) {
            char text[INET6_ADDRSTRLEN];
            in6_print(text, sizeof text, solicited.s6_addr);
            log(LOG_ERR, "%s: addmulti failed for %s on %.*s (errno=%d)\n", "in6_join_mcastgroups", text,
                int(IFNAMSIZ), ifp->if_xname, error);
        }
        return error;
    }
    add_membership(ia, m);

    TRY(join_with_route(ifp, ia, IN6ADDR_LINKLOCAL_ALLNODES_INIT, LOG_WARNING));

    sockaddr_in6 nigroup;
    // The node information group is optional: without it the address still works, so a failure is
    // at most logged and the remaining join goes on.
    if (in6_nigroup(ifp, hostname, hostnamelen, &nigroup) == 0) {
        if (in6_membership* ni = in6_joingroup(ifp, nigroup.sin6_addr, &error, delay))
            add_membership(ia, ni);
        else if (nd6_debug)
            log(LOG_WARNING, "%s: addmulti failed for the node information group on %.*s (errno=%d)\n",
                "in6_join_mcastgroups", int(IFNAMSIZ), ifp->if_xname, error);
    }

    return join_with_route(ifp, ia, IN6ADDR_NODELOCAL_ALLNODES_INIT, LOG_WARNING);
}

// Creating and changing.

static void in6_ifaddr_free(ifaddr* ifa) { kern_free(ifa); }

// Whether a new address is to be checked. The interface's up hook runs before its driver has set it
// running, so asking for running as well (if_do_dad) would leave every address made by bringing an
// interface up unchecked; the probes themselves wait until it runs.
static bool dad_applies(const ifnet* ifp)
{
    return if_do_dad(const_cast<ifnet*>(ifp)) || (ifp->if_flags & IFF_UP && !(ifp->if_flags & IFF_LOOPBACK));
}

// Starts duplicate address detection, which needs the solicited-node group to be joined already.
// With a delay asked for, the first probe is put after the pending group report: with hz 100 and
// 30 ticks left on the report, the delay is 31 plus 0 to 69, so 31 to 100 ticks.
static void start_dad(ifnet* ifp, in6_ifaddr* ia, int flags)
{
    int delay = 0;
    if (flags & IN6_IFAUPDATE_DADDELAY) {
        int minimum = 0;
        in6_addr solicited = in6_solicited_node(ia6_addr(ia));
        if (in6_setscope(solicited, ifp, nullptr) != 0)
            log(LOG_ERR, "%s: in6_setscope failed\n", "in6_update_ifa");
        else {
            in6_multi_lock(RW_READER);
            if (in6_multi* in6m = in6_lookup_multi(solicited, ifp);
                in6m && in6m->in6m_state == MLD_REPORTPENDING)
                minimum = int(in6m->in6m_timer);
            in6_multi_unlock();
        }
        // The case of minimum == hz is taken apart because the remainder would otherwise be by
        // zero.
        delay = minimum == hz ? 1 : minimum + 1 + int(cprng_fast32() % unsigned(hz - minimum));
    }
    nd6_dad_start(&ia->ia_ifa, delay);
}

// Creates an address when `ia` is null, else changes it. The checks of the request come before the
// first write, so a refused request leaves an existing address as it was. The caller holds a
// reference on a non-null `ia`.
static int in6_update_ifa1(ifnet* ifp, const in6_addr_request* request, in6_ifaddr* ia, psref* ref, int flags)
{
    if (!ifp || !request)
        return EINVAL;
    if (ifp->if_flags & IFF_POINTOPOINT && request->ifra_dstaddr.sin6_family != AF_UNSPEC &&
        request->ifra_dstaddr.sin6_family != AF_INET6)
        return EAFNOSUPPORT;
    if (request->ifra_prefixmask.sin6_len > PREFIX_MASK_MAX_LEN)
        return EINVAL;

    int plen = 128;
    if (request->ifra_prefixmask.sin6_len) {
        // The bytes past sin6_len are not part of the mask. The address starts 8 bytes into the
        // structure, so a length of 16 covers 8 mask bytes, and eight of ff give a /64. A length
        // that ends before the address gives 0 and is refused below.
        plen = in6_mask2len(request->ifra_prefixmask.sin6_addr,
                            reinterpret_cast<const uint8_t*>(&request->ifra_prefixmask) +
                                request->ifra_prefixmask.sin6_len);
        if (plen <= 0)
            return EINVAL;
    } else if (!ia)
        return EINVAL;
    else
        plen = prefix_length(ia);

    sockaddr_in6 destination = request->ifra_dstaddr;
    if (!(ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK)) && destination.sin6_family == AF_INET6) {
        log_debug(LOG_INFO, "%s: a destination can be specified for a p2p or a loopback IF only\n",
                  "in6_update_ifa");
        return EINVAL;
    }
    if (destination.sin6_family == AF_INET6) {
        uint32_t zone;
        // in6_setscope() changes the address it is given, and here just the zone is wanted;
        // sa6_embedscope() then puts it into the real one. A scope id given by the caller must
        // name the zone of this interface.
        in6_addr copy = destination.sin6_addr;
        if (in6_setscope(copy, ifp, &zone) != 0)
            return EINVAL;
        if (destination.sin6_scope_id != 0 && destination.sin6_scope_id != zone)
            return EINVAL;
        destination.sin6_scope_id = zone;
        if (sa6_embedscope(&destination, false) != 0)
            return EINVAL;
        if (plen != 128) {
            log_debug(LOG_INFO, "%s: prefixlen should be 128 when dstaddr is specified\n", "in6_update_ifa");
            return EINVAL;
        }
    }

    const in6_addrlifetime& lt = request->ifra_lifetime;
    if (lt.ia6t_vltime < lt.ia6t_pltime)
        return EINVAL;
    // Zero ends an existing address, whose expiry becomes the present moment further down. For an
    // address that does not exist there is nothing to do, and that counts as success.
    if (lt.ia6t_vltime == 0) {
        if (nd6_debug) {
            char text[INET6_ADDRSTRLEN];
            in6_print(text, sizeof text, request->ifra_addr.sin6_addr.s6_addr);
            log(LOG_INFO, "%s: valid lifetime is 0 for %s\n", "in6_update_ifa", text);
        }
        if (!ia)
            return 0;
    }

    bool unchanged = false;
    uint32_t old_flags = 0;
    const bool created = ia == nullptr;
    if (!created) {
        old_flags = ia->ia6_flags;
        // With ip6_param_rt_msg at 1 `unchanged` stays false, so a mere refresh is announced on
        // the routing socket as well. A request without a full mask does not count as unchanged
        // either.
        if (ip6_param_rt_msg != 1)
            unchanged = request->ifra_addr.sin6_len == sizeof(sockaddr_in6) &&
                        request->ifra_prefixmask.sin6_len == sizeof(sockaddr_in6) &&
                        IN6_ARE_ADDR_EQUAL(request->ifra_addr.sin6_addr, ia6_addr(ia)) &&
                        IN6_ARE_ADDR_EQUAL(request->ifra_prefixmask.sin6_addr, ia->ia_prefixmask.sin6_addr);
    } else {
        ia = static_cast<in6_ifaddr*>(kern_malloc(sizeof(in6_ifaddr), M_NOWAIT | M_ZERO));
        if (!ia)
            return ENOBUFS;
        ia->ia_ifa.ifa_addr = reinterpret_cast<sockaddr*>(&ia->ia_addr);
        if (ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK))
            ia->ia_ifa.ifa_dstaddr = reinterpret_cast<sockaddr*>(&ia->ia_dstaddr);
        ia->ia_ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&ia->ia_prefixmask);
        ia->ia_ifa.ifa_ifp = ifp;
        ia->ia_ifa.ifa_free = in6_ifaddr_free;
        ia->ia6_createtime = time_uptime;
        ia->ia6_memberships = nullptr;
        ifa_psref_init(&ia->ia_ifa);
    }

    ia->ia6_updatetime = time_uptime;
    if (request->ifra_prefixmask.sin6_len) {
        // The old route is taken out before the new mask is stored, since in6_ifremprefix() works
        // from the stored one. in6_ifaddprefix() adds the new route near the end. The destination
        // below is treated alike.
        if (!created && ia->ia_ifa.ifa_flags & IFA_ROUTE &&
            !IN6_ARE_ADDR_EQUAL(ia->ia_prefixmask.sin6_addr, request->ifra_prefixmask.sin6_addr))
            in6_ifremprefix(ia);
        ia->ia_prefixmask = sin6_of(in6_prefix_mask(plen));
        ia->ia_prefixmask.sin6_len = sizeof(sockaddr_in6);
    }
    if (destination.sin6_family == AF_INET6) {
        if (!created && ia->ia_ifa.ifa_flags & IFA_ROUTE &&
            !IN6_ARE_ADDR_EQUAL(ia->ia_dstaddr.sin6_addr, destination.sin6_addr))
            in6_ifremprefix(ia);
        ia->ia_dstaddr = destination;
    }

    // Times are in seconds of uptime, and 0 stands for no end. With an uptime of 500, a valid
    // lifetime of 3600 gives an expiry at 4100.
    ia->ia6_lifetime = {.expire = lt.ia6t_vltime == ND6_INFINITE_LIFETIME ? 0 : time_uptime + lt.ia6t_vltime,
                        .preferred =
                            lt.ia6t_pltime == ND6_INFINITE_LIFETIME ? 0 : time_uptime + lt.ia6t_pltime,
                        .vltime = lt.ia6t_vltime,
                        .pltime = lt.ia6t_pltime};

    // A caller cannot declare an address duplicated. While the link is down the address is
    // detached instead of tentative, as no probe could be answered; in6_if_link_up() takes it from
    // there.
    uint32_t new_flags = request->ifra_flags & ~IN6_IFF_DUPLICATED;
    if (ifp->if_link_state == LINK_STATE_DOWN) {
        new_flags &= ~IN6_IFF_TENTATIVE;
        new_flags |= IN6_IFF_DETACHED;
    } else if ((old_flags & (IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED) || created) && dad_applies(ifp) &&
               ip6_dad_count > 0)
        new_flags |= IN6_IFF_TENTATIVE;
    if (new_flags & IN6_IFF_DEPRECATED) {
        // The lifetime has to agree with the flag: `preferred` is set to now, because 0 would mean
        // preferred for ever.
        ia->ia6_lifetime.pltime = 0;
        ia->ia6_lifetime.preferred = time_uptime;
    }
    ia->ia6_flags = new_flags;

    // Nothing visible has changed, so the routes are left alone and no message is sent. The new
    // lifetimes are already stored.
    if (unchanged && new_flags == old_flags)
        return 0;

    if (created) {
        ifaref(&ia->ia_ifa); // the list's
        bool first = true;
        {
            pserialize_read_guard reading;
            for (ifaddr* ifa : ifp->if_addrlist)
                if (ifa->ifa_addr->sa_family == AF_INET6)
                    first = false;
        }
        // The driver may sleep in its init, so it is called outside in6_ifaddr_lock (and without
        // softnet_lock); the new record is on no list yet.
        ia->ia_addr = request->ifra_addr;
        // The driver is set up with the interface's first IPv6 address only.
        if (first) {
            if (const int error = if_addr_init(ifp, &ia->ia_ifa, true); error != 0) {
                kern_free(ia);
                return error;
            }
        }
        mutex_guard held(in6_ifaddr_lock);
        ia->ia_addr = request->ifra_addr;
    } else
        ia->ia_addr = request->ifra_addr;
    ia->ia_ifa.ifa_metric = ifp->if_metric;

    if (!created) {
        rt_addrmsg(RTM_NEWADDR, &ia->ia_ifa);
        return in6_ifaddprefix(ia);
    }

    // The hook is set before the routes are added, because the routing code calls it for routes
    // that use this address.
    if (ifp->if_flags & IFF_POINTOPOINT)
        ia->ia_ifa.ifa_rtrequest = p2p_rtrequest;
    else if (!(ifp->if_flags & IFF_LOOPBACK)) {
        ia->ia_ifa.ifa_rtrequest = nd6_rtrequest;
        ia->ia_ifa.ifa_flags |= IFA_NEEDS_ND;
    }
    in6_ifaddlocal(ia);
    // The address is on no list until its routes exist, so a failure has just the local route to
    // undo; dropping the one reference then frees the record.
    if (const int error = in6_ifaddprefix(ia); error != 0) {
        (void)rt_ifa_remlocal(&ia->ia_ifa, nullptr);
        ifafree(&ia->ia_ifa);
        return error;
    }
    {
        mutex_guard held(in6_ifaddr_lock);
        in6_ifaddr_list.push_back(ia);
        ifa_insert(ifp, &ia->ia_ifa);
    }

    if (ifp->if_flags & IFF_MULTICAST) {
        // From here on the address is listed and has routes, so a failure needs the whole of
        // in6_purgeaddr().
        if (const int error = in6_join_mcastgroups(ifp, ia, flags); error != 0) {
            in6_purgeaddr(&ia->ia_ifa);
            return error;
        }
    }

    if (nd6_need_cache(ifp)) {
        ia->ia_ifa.ifa_rtrequest = nd6_rtrequest;
        ia->ia_ifa.ifa_flags |= IFA_NEEDS_ND;
    }

    // Comes after the joins, since start_dad() reads the timer of the group report that they may
    // have scheduled.
    if (dad_applies(ifp) && !(request->ifra_flags & IN6_IFF_NODAD) && ia->ia6_flags & IN6_IFF_TENTATIVE)
        start_dad(ifp, ia, flags);

    if (ref)
        ifa_acquire(&ia->ia_ifa, ref);
    return 0;
}

// Finds whether the request means a new address or an existing one. All 16 bytes are compared, so
// a link-local address must carry its zone in the same form as the stored one. The reference keeps
// the address over the update, which runs outside the read section.
int in6_update_ifa(ifnet* ifp, const in6_addr_request* request, int flags)
{
    spl_guard level(IPL_SOFTNET);
    in6_ifaddr* existing = nullptr;
    {
        pserialize_read_guard read;
        existing = in6ifa_ifpwithaddr(ifp, request->ifra_addr.sin6_addr);
        if (existing)
            ifaref(&existing->ia_ifa);
    }
    const int error = in6_update_ifa1(ifp, request, existing, nullptr, flags);
    if (existing)
        ifafree(&existing->ia_ifa);
    return error;
}

// Removing.

void in6_purgeaddr(ifaddr* ifa)
{
    in6_ifaddr* ia = ifatoia6(ifa);
    ia->ia_ifa.ifa_flags |= IFA_REMOVING;
    nd6_dad_stop(ifa);
    if (ia->ia_ifa.ifa_flags & IFA_ROUTE)
        in6_ifremprefix(ia);
    in6_ifremlocal(ia);
    for (;;) {
        in6_membership* m;
        {
            // Each membership is unlinked under the lock and left without it, so the head is read
            // afresh in every round.
            mutex_guard held(in6_ifaddr_lock);
            m = ia->ia6_memberships;
            if (!m)
                break;
            ia->ia6_memberships = m->next;
        }
        in6_leavegroup(m);
    }
    {
        spl_guard level(IPL_SOFTNET);
        mutex_guard held(in6_ifaddr_lock);
        in6_ifaddr_list.remove(ia);
        ifa_remove(ia->ia_ifa.ifa_ifp, &ia->ia_ifa);
    }
    // The message is built from the address, so it is sent before the reference is dropped.
    rt_addrmsg(RTM_DELADDR, ifa);
    ifafree(ifa); // the list's
}

// Clears the pointers to a group that is going away. The memberships themselves stay chained to
// their addresses until in6_purgeaddr() takes them off.
void in6_purge_mcast_references(in6_multi* group)
{
    mutex_guard held(in6_ifaddr_lock);
    for (in6_ifaddr* ia : in6_ifaddr_list)
        for (in6_membership* m = ia->ia6_memberships; m; m = m->next)
            if (m->in6m == group)
                m->in6m = nullptr;
}

void in6_purgeif(ifnet* ifp)
{
    mutex_guard config(ifp->if_ioctl_lock);
    in6_ifdetach(ifp);
}

// The interface's state.

template <typename Visit>
static void each_address(ifnet* ifp, Visit visit)
{
    // Held while the read section is left for the call; the list may change meanwhile.
    in6_ifaddr* held[32];
    psref refs[32];
    int count = 0;
    {
        pserialize_read_guard read;
        for (ifaddr* ifa : ifp->if_addrlist)
            if (ifa->ifa_addr->sa_family == AF_INET6 && count < 32) {
                held[count] = ifatoia6(ifa);
                // Taken within the read section, so that the address cannot go away between being
                // found and being visited.
                ifa_acquire(ifa, &refs[count++]);
            }
    }
    for (int i = 0; i < count; i++) {
        visit(held[i]);
        ifa_release(&held[i]->ia_ifa, &refs[i]);
    }
}

// A detached address becomes tentative again if detection applies; otherwise it is usable at once
// and is announced. Tentative ones, including those that were so before, lose an old duplicate
// mark and are probed anew, since the link may now lead to other neighbours.
void in6_if_link_up(ifnet* ifp)
{
    each_address(ifp, [&](in6_ifaddr* ia) {
        if (ia->ia6_flags & IN6_IFF_DETACHED) {
            ia->ia6_flags &= ~IN6_IFF_DETACHED;
            if (ip6_dad_count >= 1 && if_do_dad(ifp)) {
                ia->ia6_flags |= IN6_IFF_TENTATIVE;
                if (nd6_debug) {
                    char text[INET6_ADDRSTRLEN];
                    in6_print(text, sizeof text, ia6_addr(ia).s6_addr);
                    log(LOG_ERR, "%s: %s marked tentative\n", "in6_if_link_up", text);
                }
            } else if (!(ia->ia6_flags & IN6_IFF_TENTATIVE))
                rt_addrmsg(RTM_NEWADDR, &ia->ia_ifa);
        }
        if (ia->ia6_flags & IN6_IFF_TENTATIVE) {
            ia->ia6_flags &= ~IN6_IFF_DUPLICATED;
            // 1 to hz ticks, so that the probes of several addresses, and of nodes whose link
            // returns at the same moment, are spread over a second.
            nd6_dad_start(&ia->ia_ifa, int(cprng_fast32() % unsigned(hz)) + 1);
        }
    });
}

// Detection is stopped first, so that no probe is left to run for a detached address. An address
// that is detached already is not announced again, which makes a repeated call harmless.
void in6_if_link_down(ifnet* ifp)
{
    each_address(ifp, [&](in6_ifaddr* ia) {
        nd6_dad_stop(&ia->ia_ifa);
        if (!(ia->ia6_flags & IN6_IFF_DETACHED)) {
            if (nd6_debug) {
                char text[INET6_ADDRSTRLEN];
                in6_print(text, sizeof text, ia6_addr(ia).s6_addr);
                log(LOG_DEBUG, "%s: %s marked detached\n", "in6_if_link_down", text);
            }
            ia->ia6_flags &= ~(IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED);
            ia->ia6_flags |= IN6_IFF_DETACHED;
            rt_addrmsg(RTM_NEWADDR, &ia->ia_ifa);
        }
    });
    // Goes with the duplicate marks cleared above: what was found on the lost link does not bind
    // the next one.
    if (nd6_interface_info* info = nd6_ifinfo(ifp))
        info->flags &= ~ND6_IFF_IFDISABLED;
}

// A link state that is unknown counts as usable, for drivers that do not report one; just a
// definite down rules it out. Up and running must both be set.
static bool link_usable(const ifnet* ifp)
{
    return ifp->if_link_state != LINK_STATE_DOWN &&
           (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
}

// Attaching comes first, so that addresses it makes are among those in6_if_link_up() goes through.
// If the interface is not running yet, the later link state change does that part.
void in6_if_up(ifnet* ifp)
{
    in6_ifattach(ifp, nullptr);
    if (link_usable(ifp))
        in6_if_link_up(ifp);
}

// Beyond what a lost link does, the neighbours learned are forgotten; the table itself stays until
// in6_domifdetach().
void in6_if_down(ifnet* ifp)
{
    in6_if_link_down(ifp);
    if (in6_interface_data* data = in6_ifdata(ifp))
        lltable_purge_entries(data->neighbours);
}

void in6_if_link_state_change(ifnet* ifp, int state)
{
    if (state == LINK_STATE_DOWN)
        in6_if_link_down(ifp);
    else if (link_usable(ifp))
        in6_if_link_up(ifp);
}

// Allocates the interface's IPv6 state. The allocations wait for memory instead of failing, so
// this must be called where sleeping is allowed. in6_domifdetach() gets the same pointer back and
// frees all of it.
void* in6_domifattach(ifnet* ifp)
{
    auto* data = static_cast<in6_interface_data*>(kmem_zalloc(sizeof(in6_interface_data), KM_SLEEP));
    data->ip6_counters = static_cast<in6_ifstat*>(kmem_zalloc(sizeof(in6_ifstat), KM_SLEEP));
    data->icmp6_counters = static_cast<icmp6_if_counters*>(kmem_zalloc(sizeof(icmp6_if_counters), KM_SLEEP));
    data->nd_ifinfo = nd6_ifattach(ifp);
    data->zones = scope6_ifattach(ifp);
    data->neighbours = in6_lltable_create(ifp, NEIGHBOUR_TABLE_BUCKETS);
    return data;
}

void in6_domifdetach(ifnet* ifp, void* argument)
{
    auto* data = static_cast<in6_interface_data*>(argument);
    lltable_free(data->neighbours);
    {
        // softnet_lock is taken here for nd6_ifdetach() alone, so the caller must not hold it
        // already.
        mutex_guard net(softnet_lock);
        nd6_ifdetach(ifp, data->nd_ifinfo);
    }
    kmem_free(data->ip6_counters, sizeof(in6_ifstat));
    kmem_free(data->icmp6_counters, sizeof(icmp6_if_counters));
    scope6_ifdetach(data->zones);
    kmem_free(data, sizeof *data);
}

// A null interface, or one without IPv6 state, is passed over. `counter` is used as an index as it
// comes, so it must be a valid one.
void in6_ifstat_inc(const ifnet* ifp, unsigned counter)
{
    if (in6_interface_data* data = ifp ? in6_ifdata(ifp) : nullptr) {
        // The increment reads, adds and writes; the raised level keeps the network soft interrupt
        // from counting in between and losing one.
        spl_guard level(IPL_SOFTNET);
        data->ip6_counters->counters[counter]++;
    }
}

void icmp6_ifstat_inc(const ifnet* ifp, unsigned counter)
{
    if (in6_interface_data* data = ifp ? in6_ifdata(ifp) : nullptr) {
        spl_guard level(IPL_SOFTNET);
        data->icmp6_counters->counters[counter]++;
    }
}

void in6_init()
{
    mutex_init(&in6_ifaddr_lock, MUTEX_DEFAULT, IPL_NONE);
    in6_sysctl_multicast_setup();
}

// Joins the prefix ff02::1:ff00:0 to the last three bytes of the address: 2001:db8::1234:5678
// gives ff02::1:ff34:5678. Addresses that end alike share a group. The zone is not filled in, so
// callers pass the result through in6_setscope() before using it on an interface.
in6_addr in6_solicited_node(const in6_addr& address)
{
    in6_addr group{};
    group.s6_addr[0] = 0xff;
    group.s6_addr[1] = 0x02;
    group.s6_addr[11] = 0x01;
    group.s6_addr[12] = 0xff;
    memcpy(&group.s6_addr[13], &address.s6_addr[13], 3);
    return group;
}
