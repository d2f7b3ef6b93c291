// The IPv6 interface requests: addresses, their flags, lifetimes and counters, the prefix-form requests,
// and the dispatch to neighbour discovery and the address-selection policy.
#include "abi/errno.h"
#include "abi/ip6.h"
#include "abi/ip6_mroute.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "kern/time/time.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/pfil.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// The requests on the IPv4 record that an IPv6 socket refuses.
constexpr ioctl_word OLD_SIOCSIFADDR = 0x8090690c, OLD_SIOCSIFDSTADDR = 0x8090690e;
constexpr ioctl_word OLD_SIOCSIFBRDADDR = 0x80906913, OLD_SIOCSIFNETMASK = 0x80906916;
// State bits that a request may not carry; add_address refuses them with EINVAL. Code in the
// kernel that calls in6_update_ifa directly is not held to this, which is how the loopback address
// gets IN6_IFF_NODAD.
constexpr uint32_t ADD_FORBIDDEN_FLAGS =
    IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED | IN6_IFF_DETACHED | IN6_IFF_NODAD;

// Any refusal from kauth comes back as EPERM, whatever its own code was. The interface may be null
// here, because in6_control asks before it looks at ifp.
static int authorize(ifnet* ifp, ioctl_word command)
{
    if (kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET, ifp,
                                reinterpret_cast<void*>(uintptr_t{command}), nullptr) != 0)
        return EPERM;
    return 0;
}

// Requests that in6_control passes to authorize before anything else looks at them. A new request
// that changes state has to be added here as well as to its handler, since the default is to let
// it through.
static bool is_privileged(ioctl_word command)
{
    switch (command) {
    case SIOCAADDRCTL_POLICY:
    case SIOCDADDRCTL_POLICY:
    case SIOCALIFADDR:
    case SIOCDLIFADDR:
    case SIOCAIFADDR_IN6:
    case OSIOCAIFADDR_IN6:
    case SIOCDIFADDR_IN6:
    case SIOCSNDFLUSH_IN6:
    case SIOCSPFXFLUSH_IN6:
    case SIOCSRTRFLUSH_IN6:
    case SIOCSDEFIFACE_IN6:
    case SIOCSIFINFO_FLAGS:
    case SIOCSIFINFO_IN6:
    case SIOCSIFINFO_SHORT_IN6:
    case SIOCSIFINFO_SHORT_FLAGS:
        return true;
    default:
        return false;
    }
}

// Requests that in6_control hands whole to nd6_ioctl. The ones that change something are listed in
// is_privileged too, and the two lists have to be kept in step.
static bool is_nd_request(ioctl_word command)
{
    switch (command) {
    case SIOCGDRLST_IN6:
    case SIOCGPRLST_IN6:
    case OSIOCGIFINFO_IN6:
    case SIOCSNDFLUSH_IN6:
    case SIOCGNBRINFO_IN6:
    case SIOCSPFXFLUSH_IN6:
    case SIOCSRTRFLUSH_IN6:
    case SIOCSDEFIFACE_IN6:
    case SIOCGDEFIFACE_IN6:
    case SIOCSIFINFO_FLAGS:
    case SIOCGIFINFO_IN6:
    case SIOCSIFINFO_IN6:
    case SIOCGIFINFO_SHORT_IN6:
    case SIOCSIFINFO_SHORT_IN6:
    case SIOCSIFINFO_SHORT_FLAGS:
        return true;
    default:
        return false;
    }
}

// Uptime and wall-clock seconds, both ways, saturating on hostile values.
static int64_t saturating_add(int64_t a, int64_t b)
{
    // The limit is moved by b instead of adding first, since signed overflow is undefined. With b
    // positive, INT64_MAX - b cannot itself overflow, and the same holds for INT64_MIN - b with b
    // negative.
    if (b > 0 && a > INT64_MAX - b)
        return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b)
        return INT64_MIN;
    return a + b;
}
static int64_t to_wall(int64_t uptime)
{
    // Zero stands for no time at all and stays zero. Otherwise the boot offset is added: with
    // time_second 10000 and time_uptime 400, uptime 500 becomes 500 + 9600 = 10100, still 100
    // seconds ahead.
    return uptime == 0 ? 0 : saturating_add(uptime, time_second - time_uptime);
}
static int64_t to_uptime(int64_t wall)
{
    // The inverse of to_wall: with the same clocks, 10100 becomes 10100 - 9600 = 500.
    return wall == 0 ? 0 : saturating_add(wall, time_uptime - time_second);
}

// Turns the older request layout into the current one, member by member, so that address_request
// and add_address deal with a single form. Whatever is not copied stays zero.
static in6_addr_request widened(const in6_addr_request_old& old)
{
    in6_addr_request request{};
    memcpy(request.ifra_name, old.ifra_name, IFNAMSIZ);
    request.ifra_addr = old.ifra_addr;
    request.ifra_dstaddr = old.ifra_dstaddr;
    request.ifra_prefixmask = old.ifra_prefixmask;
    request.ifra_flags = old.ifra_flags;
    request.ifra_lifetime = {.ia6t_expire = old.ifra_lifetime.ia6t_expire,
                             .ia6t_preferred = old.ifra_lifetime.ia6t_preferred,
                             .ia6t_vltime = old.ifra_lifetime.ia6t_vltime,
                             .ia6t_pltime = old.ifra_lifetime.ia6t_pltime};
    return request;
}

// Takes the request by value, so the changes to its times never reach the caller's buffer. The
// address must already have its zone embedded, which address_request does by storing its lookup
// key there.
static int add_address(ifnet* ifp, in6_addr_request request, in6_ifaddr* existing, ioctl_word command)
{
    if (request.ifra_addr.sin6_family != AF_INET6 || request.ifra_addr.sin6_len != sizeof(sockaddr_in6))
        return EAFNOSUPPORT;
    if (request.ifra_flags & ADD_FORBIDDEN_FLAGS)
        return EINVAL;
    // Programs give the two absolute times in wall-clock seconds, while the kernel's records count
    // in uptime. A zero passes through unchanged.
    request.ifra_lifetime.ia6t_expire = to_uptime(request.ifra_lifetime.ia6t_expire);
    request.ifra_lifetime.ia6t_preferred = to_uptime(request.ifra_lifetime.ia6t_preferred);
    // The embedded zone was put into the request's address by the lookup.
    int error;
    {
        spl_guard level(IPL_SOFTNET);
        error = in6_update_ifa(ifp, &request, 0);
    }
    // Looked up afresh, because an add may just have created the record and an earlier lookup
    // would have found nothing. If it is already gone again the hooks are skipped and the add
    // still counts as done. The read section keeps the record in place while the hooks use it.
    if (error == 0) {
        pserialize_read_guard read;
        if (in6_ifaddr* ia = in6ifa_ifpwithaddr(ifp, request.ifra_addr.sin6_addr))
            pfil_run_addrhooks(if_pfil, command, &ia->ia_ifa);
    }
    (void)existing;
    return error;
}

// The prefix-form requests.
static int in6_lifaddr_ioctl(socket* so, ioctl_word command, void* data, ifnet* ifp)
{
    // in6_control has turned away a null interface before it calls this, so a null ifp here is a
    // mistake in the kernel and not in a program.
    if (!ifp || !data)
        panic("invalid argument to in6_lifaddr_ioctl");
    if (command != SIOCALIFADDR && command != SIOCDLIFADDR && command != SIOCGLIFADDR)
        return EOPNOTSUPP;
    // Both pointers look into the caller's buffer, which SIOCGLIFADDR later overwrites with its
    // answer. Anything needed from the request must therefore be taken out first, as mask and
    // match are.
    auto* request = static_cast<laddr_request*>(data);
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(&request->addr);
    const auto* dstaddr = reinterpret_cast<const sockaddr_in6*>(&request->dstaddr);
    const bool prefix = request->flags & IFLR_PREFIX;
    // A get without IFLR_PREFIX just asks for the first address, so what the address fields hold
    // does not matter and is not checked.
    if (command != SIOCGLIFADDR || prefix) {
        if (addr->sin6_family != AF_INET6 || addr->sin6_len != sizeof(sockaddr_in6))
            return EINVAL;
        if ((dstaddr->sin6_family != AF_UNSPEC && dstaddr->sin6_family != AF_INET6) ||
            (dstaddr->sin6_len != 0 && dstaddr->sin6_len != sizeof(sockaddr_in6)))
            return EINVAL;
    }
    // Bounds the length by the 128 bits of an address before it is cast to int and made into a
    // mask.
    if (request->prefixlen > 128)
        return EINVAL;

    // An add is rewritten as SIOCAIFADDR_IN6 and sent through in6_control again, so the privilege
    // check, the zone and the flag check are the same as for a direct request.
    if (command == SIOCALIFADDR) {
        in6_addr_request add{};
        memcpy(add.ifra_name, request->iflr_name, IFNAMSIZ);
        add.ifra_addr = *addr;
        if (dstaddr->sin6_family == AF_INET6)
            add.ifra_dstaddr = *dstaddr;
        // With IFLR_PREFIX the caller gives only the upper half, and the interface identifier
        // comes from the link-local address. For example 2001:db8:1:2:: on an interface with
        // fe80::211:22ff:fe33:4455 becomes 2001:db8:1:2:211:22ff:fe33:4455.
        if (prefix) {
            in6_addr low;
            {
                // The address is copied out inside the read section, since ll may not be used once
                // the section ends.
                pserialize_read_guard read;
                in6_ifaddr* ll = in6ifa_ifpforlinklocal(ifp, 0);
                if (!ll)
                    return EADDRNOTAVAIL;
                low = ia6_addr(ll);
            }
            // The identifier fills the lower 64 bits, so a longer prefix would overlap it. For the
            // same reason the loop below insists that those eight bytes are zero, and nothing the
            // caller set is silently replaced.
            if (request->prefixlen > 64)
                return EINVAL;
            for (int i = 8; i < 16; i++)
                if (addr->sin6_addr.s6_addr[i] != 0)
                    return EINVAL;
            memcpy(&add.ifra_addr.sin6_addr.s6_addr[8], &low.s6_addr[8], 8);
            if (add.ifra_dstaddr.sin6_family == AF_INET6)
                memcpy(&add.ifra_dstaddr.sin6_addr.s6_addr[8], &low.s6_addr[8], 8);
        }
        add.ifra_prefixmask.sin6_len = sizeof(sockaddr_in6);
        in6_prefixlen2mask(add.ifra_prefixmask.sin6_addr, int(request->prefixlen));
        // IFLR_PREFIX describes the request and not the address, so it is taken out. The other
        // bits still have to pass the check against ADD_FORBIDDEN_FLAGS.
        add.ifra_flags = request->flags & ~IFLR_PREFIX;
        // The prefix form has no lifetime fields, so such an address never expires.
        add.ifra_lifetime.ia6t_vltime = add.ifra_lifetime.ia6t_pltime = ND6_INFINITE_LIFETIME;
        return in6_control(so, SIOCAIFADDR_IN6, &add, ifp);
    }

    // Three ways to choose the address: a prefix compares the leading prefixlen bits, a get
    // without one takes the first IPv6 address, and a delete without one compares all 128 bits.
    in6_addr mask{}, match{};
    bool first = false;
    if (prefix) {
        in6_prefixlen2mask(mask, int(request->prefixlen));
        for (int i = 0; i < 16; i++)
            match.s6_addr[i] = addr->sin6_addr.s6_addr[i] & mask.s6_addr[i];
        // Bits beyond the prefix must be zero: 2001:db8::1 with length 64 masks to 2001:db8::,
        // which differs, so it is refused.
        if (!IN6_ARE_ADDR_EQUAL(match, addr->sin6_addr))
            return EINVAL;
    } else if (command == SIOCGLIFADDR)
        first = true;
    else {
        memset(&mask, 0xff, sizeof mask);
        match = addr->sin6_addr;
    }

    in6_ifaddr* found = nullptr;
    psref ref;
    {
        // The read section covers only the walk. The passive reference has to be taken before it
        // ends, because it alone keeps the record in place afterwards.
        pserialize_read_guard read;
        for (ifaddr* ifa : ifp->if_addrlist) {
            if (ifa->ifa_addr->sa_family != AF_INET6)
                continue;
            in6_ifaddr* ia = ifatoia6(ifa);
            if (!first) {
                // Works on a copy with the zone cleared, because a caller gives fe80::1 while the
                // stored form has the zone inside the address. The record itself must keep its
                // zone.
                in6_addr candidate = ia6_addr(ia);
                in6_clearscope(candidate);
                bool equal = true;
                for (int i = 0; i < 16; i++)
                    equal = equal && (candidate.s6_addr[i] & mask.s6_addr[i]) == match.s6_addr[i];
                if (!equal)
                    continue;
            }
            found = ia;
            ifa_acquire(ifa, &ref);
            break;
        }
    }
    if (!found)
        return EADDRNOTAVAIL;

    int error = 0;
    if (command == SIOCGLIFADDR) {
        // The storage is larger than a sockaddr_in6, so it is cleared first and no byte of the
        // request is left behind in the answer.
        memset(&request->addr, 0, sizeof request->addr);
        memcpy(&request->addr, &found->ia_addr, sizeof found->ia_addr);
        error = sa6_recoverscope(reinterpret_cast<sockaddr_in6*>(&request->addr));
        memset(&request->dstaddr, 0, sizeof request->dstaddr);
        // The destination is filled in for point-to-point interfaces only; elsewhere it goes back
        // as zeros.
        if (error == 0 && ifp->if_flags & IFF_POINTOPOINT) {
            memcpy(&request->dstaddr, &found->ia_dstaddr, sizeof found->ia_dstaddr);
            error = sa6_recoverscope(reinterpret_cast<sockaddr_in6*>(&request->dstaddr));
        }
        request->prefixlen = uint32_t(in6_mask2len(found->ia_prefixmask.sin6_addr, nullptr));
        // Replaces the caller's flags altogether, IFLR_PREFIX included, with those of the address.
        request->flags = found->ia6_flags;
        ifa_release(&found->ia_ifa, &ref);
        return error;
    }
    // The address is copied and the reference released before the nested request, which does its
    // own lookup. If the address goes away in between, that request answers EADDRNOTAVAIL.
    in6_if_request del{};
    memcpy(del.ifr_name, request->iflr_name, IFNAMSIZ);
    del.ifr_ifru.ifru_addr = found->ia_addr;
    ifa_release(&found->ia_ifa, &ref);
    // The address goes back to the form a program gives, as SIOCDIFADDR_IN6 expects.
    TRY(sa6_recoverscope(&del.ifr_ifru.ifru_addr));
    return in6_control(so, SIOCDIFADDR_IN6, &del, ifp);
}

// The address a request names, with its zone embedded for the interface.
static int embed_request_address(sockaddr_in6* sin6, const ifnet* ifp)
{
    // Another family is no error here. address_request then makes no lookup, so the interface
    // counters can be read without naming an address.
    if (sin6->sin6_family != AF_INET6)
        return 0;
    // Without a zone from the program the interface decides it; a zone that was given is embedded
    // as it stands.
    if (sin6->sin6_scope_id == 0)
        return in6_setscope(sin6->sin6_addr, ifp, nullptr);
    return sa6_embedscope(sin6, false);
}

// Selects what goes to address_request, including requests which that method only refuses.
// Anything not listed ends as ENOTTY in in6_control.
static bool names_address(ioctl_word command)
{
    switch (command) {
    case SIOCAIFADDR_IN6:
    case OSIOCAIFADDR_IN6:
    case SIOCDIFADDR_IN6:
    case SIOCSIFADDR_IN6:
    case SIOCSIFDSTADDR_IN6:
    case SIOCSIFNETMASK_IN6:
    case SIOCGIFADDR_IN6:
    case SIOCGIFDSTADDR_IN6:
    case SIOCGIFNETMASK_IN6:
    case SIOCGIFAFLAG_IN6:
    case SIOCGIFALIFETIME_IN6:
    case OSIOCGIFALIFETIME_IN6:
    case SIOCGIFSTAT_IN6:
    case SIOCGIFSTAT_ICMP6:
    case SIOCSIFALIFETIME_IN6_OLD:
    case SIOCSIFPHYADDR_IN6:
    case SIOCGIFPSRCADDR_IN6:
    case SIOCGIFPDSTADDR_IN6:
        return true;
    default:
        return false;
    }
}

static int address_request(socket* so, ioctl_word command, void* data, ifnet* ifp)
{
    // Declared out here because add and named point into it for the rest of the method.
    in6_addr_request widened_request;
    in6_addr_request* add = nullptr;
    sockaddr_in6* named;
    // The address lies at a different place in each request layout, so the command has to settle
    // the layout before data is read. Every command not named here uses in6_if_request.
    if (command == OSIOCAIFADDR_IN6) {
        widened_request = widened(*static_cast<const in6_addr_request_old*>(data));
        add = &widened_request;
        named = &add->ifra_addr;
    } else if (command == SIOCAIFADDR_IN6 || command == SIOCSIFPHYADDR_IN6) {
        add = static_cast<in6_addr_request*>(data);
        named = &add->ifra_addr;
    } else if (command == SIOCSIFALIFETIME_IN6_OLD) {
        named = &static_cast<in6_addr_request_old*>(data)->ifra_addr;
    } else
        named = &static_cast<in6_if_request*>(data)->ifr_ifru.ifru_addr;

    // The zone goes into a copy, so the caller's buffer keeps the address in the form the program
    // wrote it.
    sockaddr_in6 key = *named;
    TRY(embed_request_address(&key, ifp));
    psref ref;
    in6_ifaddr* ia =
        key.sin6_family == AF_INET6 ? in6ifa_ifpwithaddr_psref(ifp, key.sin6_addr, &ref) : nullptr;
    // Every return from here on goes through done, which gives back the passive reference if the
    // lookup took one. It captures ia by reference, so the delete below can disarm it by setting
    // ia to null.
    const auto done = [&](int error) {
        if (ia)
            ifa_release(&ia->ia_ifa, &ref);
        return error;
    };

    auto* ifr = static_cast<in6_if_request*>(data);
    // The first switch answers what does not need an existing address; the second runs only once
    // ia is known to be set.
    switch (command) {
    case SIOCSIFADDR_IN6:
    case SIOCSIFDSTADDR_IN6:
    case SIOCSIFNETMASK_IN6:
        return done(EINVAL);
    case SIOCSIFALIFETIME_IN6_OLD:
    case SIOCSIFPHYADDR_IN6:
    case SIOCGIFPSRCADDR_IN6:
    case SIOCGIFPDSTADDR_IN6:
        return done(ENOTTY);
    // The counters belong to the whole interface. They are written over the union that held the
    // address, which is fine only because key was copied out before.
    case SIOCGIFSTAT_IN6:
        ifr->ifr_ifru.ifru_stat = *in6_ifdata(ifp)->ip6_counters;
        return done(0);
    case SIOCGIFSTAT_ICMP6:
        ifr->ifr_ifru.ifru_icmp6stat = *in6_ifdata(ifp)->icmp6_counters;
        return done(0);
    case SIOCAIFADDR_IN6:
    case OSIOCAIFADDR_IN6: {
        in6_addr_request request = *add;
        request.ifra_addr = key;
        return done(add_address(ifp, request, ia, command));
    }
    default:
        break;
    }
    if (!ia)
        return done(EADDRNOTAVAIL);
    switch (command) {
    case SIOCDIFADDR_IN6: {
        if (named->sin6_family != AF_INET6 || named->sin6_len != sizeof(sockaddr_in6))
            return done(EAFNOSUPPORT);
        // Trades the passive reference for a counted one. Destroying a psref target waits for its
        // holders, so holding on through in6_purgeaddr could wait for ourselves, while the counted
        // one keeps the memory valid for the hooks until ifafree.
        ifaref(&ia->ia_ifa);
        ifaddr* ifa = &ia->ia_ifa;
        ifa_release(ifa, &ref);
        ia = nullptr;
        in6_purgeaddr(ifa);
        pfil_run_addrhooks(if_pfil, command, ifa);
        ifafree(ifa);
        return 0;
    }
    case SIOCGIFADDR_IN6:
        ifr->ifr_ifru.ifru_addr = ia->ia_addr;
        return done(sa6_recoverscope(&ifr->ifr_ifru.ifru_addr));
    case SIOCGIFDSTADDR_IN6:
        if (!(ifp->if_flags & IFF_POINTOPOINT))
            return done(EINVAL);
        ifr->ifr_ifru.ifru_dstaddr = ia->ia_dstaddr;
        return done(sa6_recoverscope(&ifr->ifr_ifru.ifru_dstaddr));
    case SIOCGIFNETMASK_IN6:
        ifr->ifr_ifru.ifru_addr = ia->ia_prefixmask;
        return done(0);
    case SIOCGIFAFLAG_IN6:
        ifr->ifr_ifru.ifru_flags6 = ia->ia6_flags;
        return done(0);
    case SIOCGIFALIFETIME_IN6:
    case OSIOCGIFALIFETIME_IN6: {
        // Durations are copied as they are, and the two absolute times are worked out from the
        // last update. With ia6_updatetime 1000 and vltime 3600 the address ends at uptime 4600,
        // which to_wall turns into wall-clock time. An infinite lifetime leaves the absolute time
        // at 0.
        in6_addrlifetime& out = ifr->ifr_ifru.ifru_lifetime;
        const in6_lifetime& lt = ia->ia6_lifetime;
        out = {.ia6t_expire = 0, .ia6t_preferred = 0, .ia6t_vltime = lt.vltime, .ia6t_pltime = lt.pltime};
        if (lt.vltime != ND6_INFINITE_LIFETIME)
            out.ia6t_expire = to_wall(saturating_add(ia->ia6_updatetime, lt.vltime));
        if (lt.pltime != ND6_INFINITE_LIFETIME)
            out.ia6t_preferred = to_wall(saturating_add(ia->ia6_updatetime, lt.pltime));
        return done(0);
    }
    default:
        return done(ENOTTY);
    }
    (void)so;
}

int in6_control(socket* so, ioctl_word command, void* data, ifnet* ifp)
{
    spl_guard level(IPL_SOFTNET);
    // Comes before every other test, so a caller without the right gets EPERM even when the
    // interface is null or does not run IPv6.
    if (is_privileged(command))
        TRY(authorize(ifp, command));

    // These requests are settled before ifp is required; the address preference pair checks it for
    // itself.
    switch (command) {
    case SIOCAADDRCTL_POLICY:
    case SIOCDADDRCTL_POLICY:
        return in6_src_ioctl(command, data);
    case SIOCGETSGCNT_IN6:
    case SIOCGETMIFCNT_IN6:
        return mrt6_ioctl(command, data);
    case OLD_SIOCSIFADDR:
    case OLD_SIOCSIFDSTADDR:
    case OLD_SIOCSIFBRDADDR:
    case OLD_SIOCSIFNETMASK:
        return EOPNOTSUPP;
    case SIOCSIFADDRPREF:
    case SIOCGIFADDRPREF:
        return ifp ? ifaddrpref_ioctl(so, command, data, ifp) : EINVAL;
    default:
        break;
    }
    if (!ifp)
        return EOPNOTSUPP;
    // Has to stay ahead of taking softnet_lock: in6_lifaddr_ioctl calls in6_control again, and
    // that inner call takes the lock, which must not be held already.
    if (command == SIOCALIFADDR || command == SIOCDLIFADDR || command == SIOCGLIFADDR)
        return in6_lifaddr_ioctl(so, command, data, ifp);
    // address_request reads the counters through in6_ifdata without a test of its own and relies
    // on this one.
    if (!in6_ifdata(ifp))
        return EAFNOSUPPORT;
    if (is_nd_request(command))
        return nd6_ioctl(command, data, ifp);
    if (names_address(command)) {
        mutex_guard net(softnet_lock);
        return address_request(so, command, data, ifp);
    }
    return ENOTTY;
}
