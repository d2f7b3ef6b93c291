// IPv4 interface addresses: the list and hash, the address requests, and the routes that go with each
// address.
#include "abi/sockio.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/psref.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/if_llatbl.h"
#include "net/pfil.h"
#include "net/route.h"
#include "netinet/if_inarp.h"
#include "netinet/igmp_var.h"
#include "netinet/in_var.h"
#include "netinet/ip_var.h"

// Maintains the IPv4 addresses of interfaces in a global list, a hash by address and each
// interface's own list. in_control checks privilege and passes the request to in_control_request,
// which holds softnet_lock while in_add_address, in_ifinit or in_purgeaddr does the work.
// in_ifinit rehashes the record, tells the driver, derives the network and broadcast address and
// adds the routes; in_purgeaddr takes routes, neighbours and list entries away again. Among
// addresses on one network, IFA_ROUTE marks the one that owns the prefix route, and in_scrubprefix
// passes it on when the owner goes.
in_ifaddr_list in_ifaddrhead;
in_ifaddr_chain in_ifaddrhashtbl[IN_IFADDR_HASH_SIZE];

// Does 0.0.0.0 count as a broadcast address, as very old hosts had it?
int ip_hostzeroisbroadcast = 0;

// The chain is picked from the current ia_addr, so the address must be set before this and must
// not change while the record is linked.
void in_addrhash_insert(in_ifaddr* ia) { in_ifaddr_hash(ia_addr_of(ia)).push_front(ia); }

void in_addrhash_remove(in_ifaddr* ia)
{
    // A record that is not hashed is left alone, so callers need not check first.
    if (ia->ia_hash.linked())
        in_ifaddr_chain::remove(ia);
}

in_ifaddr* in_get_ia(in_addr address)
{
    // The record is not pinned: the caller needs a read section or softnet_lock for as long as it
    // uses the pointer, or the psref form below.
    return in_ifaddr_hash(address.s_addr).find([&](in_ifaddr* ia) {
        return ia_addr_of(ia) == address.s_addr;
    });
}

in_ifaddr* in_get_ia_on_iface(in_addr address, ifnet* ifp)
{
    return in_ifaddr_hash(address.s_addr).find([&](in_ifaddr* ia) {
        return ia_addr_of(ia) == address.s_addr && ia->ia_ifa.ifa_ifp == ifp;
    });
}

in_ifaddr* in_get_ia_from_ifp(ifnet* ifp)
{
    for (ifaddr* ifa : ifp->if_addrlist)
        if (ifa->ifa_addr->sa_family == AF_INET)
            return ifatoia(ifa);
    return nullptr;
}

static in_ifaddr* pinned(in_ifaddr* ia, psref* ref)
{
    // Must run inside the read section that found the record, since after it the record could be
    // freed before the reference is taken. Null passes through and takes no reference.
    if (ia)
        ifa_acquire(&ia->ia_ifa, ref);
    return ia;
}

in_ifaddr* in_get_ia_psref(in_addr address, psref* ref)
{
    pserialize_read_guard reading;
    return pinned(in_get_ia(address), ref);
}

in_ifaddr* in_get_ia_from_ifp_psref(ifnet* ifp, psref* ref)
{
    pserialize_read_guard reading;
    return pinned(in_get_ia_from_ifp(ifp), ref);
}

bool in_broadcast(in_addr address, const ifnet* ifp)
{
    const in_addr_t a = address.s_addr;
    if (a == htonl(INADDR_BROADCAST) || a == htonl(INADDR_ANY))
        return true;
    // Without an interface only the two addresses above count as broadcast.
    if (!ifp || !(ifp->if_flags & IFF_BROADCAST))
        return false;
    for (ifaddr* ifa : ifp->if_addrlist) {
        if (ifa->ifa_addr->sa_family != AF_INET)
            continue;
        const in_ifaddr* ia = ifatoia(ifa);
        if (ia->ia_netmask == htonl(INADDR_BROADCAST))
            continue; // a host address has no broadcast address
        // ia_dstaddr can hold a broadcast address chosen by request, so the computed one is tested
        // as well. In host order, net 0x0a010200 with mask 0xffffff00 gives 0x0a0102ff.
        if (a == ia->ia_dstaddr.sin_addr.s_addr || a == (ia->ia_net | ~ia->ia_netmask) ||
            (ip_hostzeroisbroadcast && a == ia->ia_net))
            return true;
    }
    return false;
}

bool in_localaddr(in_addr address)
{
    pserialize_read_guard reading;
    // A record whose address is 0 can have mask 0 and net 0, which would match every address, so
    // it is skipped.
    for (const in_ifaddr* ia : in_ifaddrhead)
        if ((address.s_addr & ia->ia_netmask) == ia->ia_net && ia_addr_of(ia) != 0)
            return true;
    return false;
}

// Not multicast, experimental, broadcast, 0/8 or loopback.
bool in_canforward(in_addr address)
{
    const in_addr_t a = ntohl(address.s_addr);
    // The limited broadcast address is caught here too, as its top four bits are ones like those
    // of the experimental range.
    if (IN_MULTICAST(a) || IN_EXPERIMENTAL(a))
        return false;
    if (IN_CLASSA(a)) {
        const in_addr_t net = a & IN_CLASSA_NET;
        if (net == 0 || net == in_addr_t{IN_LOOPBACKNET} << IN_CLASSA_NSHIFT)
            return false;
    }
    return true;
}

in_addr_t in_netof(in_addr address)
{
    const in_addr_t a = ntohl(address.s_addr);
    // A first octet of 10 keeps 8 bits, 172 keeps 16 and 192 keeps 24. Whatever is neither class A
    // nor B gets the 24-bit mask.
    const in_addr_t mask = IN_CLASSA(a) ? IN_CLASSA_NET : IN_CLASSB(a) ? IN_CLASSB_NET : IN_CLASSC_NET;
    return htonl(a & mask);
}

// The mask that classful addressing gives an address.
static in_addr_t in_classful_mask(in_addr_t address)
{
    const in_addr_t a = ntohl(address);
    return htonl(IN_CLASSA(a) ? IN_CLASSA_NET : IN_CLASSB(a) ? IN_CLASSB_NET : IN_CLASSC_NET);
}

static sockaddr_in make_sin(in_addr_t address)
{
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    return sin;
}

// A multicast-capable interface is a member of all-hosts while it has an address.
static in_multi* all_hosts_membership(ifnet* ifp)
{
    const in_addr group{htonl(INADDR_ALLHOSTS_GROUP)};
    return in_lookup_multi(group, ifp);
}

// Reached through ifa_free; the size must match the block that spare_ifaddr allocates.
static void in_ifaddr_free(ifaddr* ifa) { kmem_free(ifatoia(ifa), sizeof(in_ifaddr)); }

// The zeroed block of a new address's record, had before softnet_lock: the network's timers take that lock
// too, and a wait for memory under it would stop every callout, the page daemon's next try among them. It
// is given back unless an address takes it.
namespace {
struct spare_ifaddr {
    void* block;
    explicit spare_ifaddr(bool wanted) : block(wanted ? kmem_zalloc(sizeof(in_ifaddr), KM_SLEEP) : nullptr) {}
    ~spare_ifaddr()
    {
        if (block)
            kmem_free(block, sizeof(in_ifaddr));
    }
    spare_ifaddr(const spare_ifaddr&) = delete;
    spare_ifaddr& operator=(const spare_ifaddr&) = delete;
    // Leaves null behind, so the destructor does not free a block that an address now owns.
    void* take() { return std::exchange(block, nullptr); }
};
} // namespace

static in_ifaddr* in_ifaddr_alloc(ifnet* ifp, spare_ifaddr& spare)
{
    auto* ia = static_cast<in_ifaddr*>(spare.take());
    // Holds because in_control_request asks for a block for both requests that can lead here.
    KASSERT(ia);
    ia->ia_addr = make_sin(0);
    ia->ia_sockmask = make_sin(0);
    ia->ia_dstaddr = make_sin(0);
    // The generic pointers lead into the record itself, so when in_ifinit assigns ia_addr or
    // ia_sockmask, users of the ifaddr see the new value with no relinking.
    ia->ia_ifa.ifa_addr = reinterpret_cast<sockaddr*>(&ia->ia_addr);
    ia->ia_ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&ia->ia_sockmask);
    ia->ia_ifa.ifa_dstaddr = reinterpret_cast<sockaddr*>(&ia->ia_dstaddr);
    ia->ia_ifa.ifa_ifp = ifp;
    ia->ia_ifa.ifa_free = in_ifaddr_free;
    ia->ia_ifa.ifa_refcnt = 1; // the caller's, until the lists hold it
    if (!(ifp->if_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) && ifp->if_type == IFT_ETHER)
        ia->ia_ifa.ifa_rtrequest = arp_rtrequest;
    ifa_psref_init(&ia->ia_ifa);
    return ia;
}

// The routes of an address: to its network (or its peer, or itself alone), and the local one through the
// loopback interface. The unspecified address, which a host has while it asks for one, gets none.
static bool prefix_held_elsewhere(const in_ifaddr* ia)
{
    // Only an address that owns its route counts; one that merely shares the network would leave
    // the prefix without a route.
    for (const in_ifaddr* other : in_ifaddrhead)
        if (other != ia && other->ia_ifa.ifa_flags & IFA_ROUTE && other->ia_net == ia->ia_net &&
            other->ia_netmask == ia->ia_netmask)
            return true;
    return false;
}

static int in_addprefix(in_ifaddr* ia)
{
    if (ia_addr_of(ia) == 0)
        return 0;
    ifnet* ifp = ia->ia_ifa.ifa_ifp;
    const int flags = ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK) ? RTF_HOST : 0;
    // Another address on the same network may hold the prefix route already.
    if (flags & RTF_HOST || !prefix_held_elsewhere(ia)) {
        const int error = rtinit(&ia->ia_ifa, RTM_ADD, flags | RTF_UP);
        // EEXIST means that the route is there but was not added for this address. That is no
        // failure, but IFA_ROUTE stays clear so that in_scrubprefix will not delete a route this
        // address does not own.
        if (error && error != EEXIST)
            return error;
        if (error == 0)
            ia->ia_ifa.ifa_flags |= IFA_ROUTE;
    }
    // A loopback address already has a host route to itself, so it needs no separate local one.
    if (!(ifp->if_flags & IFF_LOOPBACK))
        (void)rt_ifa_addlocal(&ia->ia_ifa);
    return 0;
}

// Gives the prefix route to another address of the same network, if there is one.
static void in_scrubprefix(in_ifaddr* ia)
{
    ifnet* ifp = ia->ia_ifa.ifa_ifp;
    if (ia_addr_of(ia) != 0 && !(ifp->if_flags & IFF_LOOPBACK)) {
        in_ifaddr* same = nullptr;
        // The same address may be held by another record, which rt_ifa_remlocal is told of. The
        // record being scrubbed is still in the list and has to be passed over.
        for (in_ifaddr* other : in_ifaddrhead)
            if (other != ia && ia_addr_of(other) == ia_addr_of(ia))
                same = other;
        (void)rt_ifa_remlocal(&ia->ia_ifa, same ? &same->ia_ifa : nullptr);
    }
    if (!(ia->ia_ifa.ifa_flags & IFA_ROUTE))
        return;
    // Worked out as in in_addprefix, so that the deletion asks for the same kind of route that was
    // added.
    const int flags = ifp->if_flags & (IFF_POINTOPOINT | IFF_LOOPBACK) ? RTF_HOST : 0;
    (void)rtinit(&ia->ia_ifa, RTM_DELETE, flags);
    ia->ia_ifa.ifa_flags &= ~IFA_ROUTE;
    // A host route belongs to one address, so there is no heir to look for.
    if (flags & RTF_HOST)
        return;
    // An heir must have the same net and mask, a real address and no route of its own.
    for (in_ifaddr* other : in_ifaddrhead)
        if (other != ia && !(other->ia_ifa.ifa_flags & IFA_ROUTE) && other->ia_net == ia->ia_net &&
            other->ia_netmask == ia->ia_netmask && ia_addr_of(other) != 0) {
            if (rtinit(&other->ia_ifa, RTM_ADD, RTF_UP) == 0)
                other->ia_ifa.ifa_flags |= IFA_ROUTE;
            break;
        }
}

int in_ifinit(ifnet* ifp, in_ifaddr* ia, const sockaddr_in* sin, const sockaddr_in* dst, int scrub)
{
    const sockaddr_in old_addr = ia->ia_addr;
    // A hashed record has been through here before and may have routes, so they are taken down
    // even if the caller did not ask for it.
    const bool was_hashed = ia->ia_hash.linked();
    if (scrub || was_hashed)
        in_scrubprefix(ia);
    // Has to come before ia_addr changes, because the chain follows from the address.
    in_addrhash_remove(ia);

    ia->ia_addr = make_sin(sin->sin_addr.s_addr);
    in_addrhash_insert(ia);

    // The driver learns the address, and ARP announces it.
    if (int error = if_addr_init(ifp, &ia->ia_ifa, true)) {
        in_addrhash_remove(ia);
        ia->ia_addr = old_addr;
        if (was_hashed)
            in_addrhash_insert(ia);
        return error;
    }

    const in_addr_t address = ia->ia_addr.sin_addr.s_addr;
    // The classful mask is only a fallback: a mask set by the caller, or left from an earlier
    // address, is kept. With none, a first octet of 10 gets 0xff000000.
    if (ia->ia_sockmask.sin_addr.s_addr == 0 && address != 0)
        ia->ia_sockmask = make_sin(in_classful_mask(address));
    // in_addprefix compares ia_net and ia_netmask with those of other addresses, so both must be
    // set before it runs. Address 0x0a010203 with mask 0xffffff00 gives net 0x0a010200.
    ia->ia_netmask = ia->ia_sockmask.sin_addr.s_addr;
    ia->ia_net = address & ia->ia_netmask;
    if (ifp->if_flags & IFF_BROADCAST) {
        // ia_dstaddr serves as broadcast address here and as the peer's address on a
        // point-to-point link. An interface with address 0 has no network yet, so it uses the
        // limited broadcast.
        if (!dst || dst->sin_addr.s_addr == 0)
            ia->ia_dstaddr = make_sin(address == 0 ? htonl(INADDR_BROADCAST) : ia->ia_net | ~ia->ia_netmask);
        else
            ia->ia_dstaddr = make_sin(dst->sin_addr.s_addr);
    } else if (ifp->if_flags & IFF_LOOPBACK)
        ia->ia_dstaddr = ia->ia_addr; // the host route of a loopback address leads to itself
    else if (dst)
        ia->ia_dstaddr = make_sin(dst->sin_addr.s_addr);

    TRY(in_addprefix(ia));

    // The lookup keeps a second address on the interface from joining all-hosts again;
    // in_purgeaddr leaves the group when the last address goes.
    if (ifp->if_flags & IFF_MULTICAST && !all_hosts_membership(ifp))
        (void)in_addmulti(in_addr{htonl(INADDR_ALLHOSTS_GROUP)}, ifp);
    return 0;
}

static void in_ifaddr_unlink(in_ifaddr* ia)
{
    in_addrhash_remove(ia);
    // The list's reference is dropped only if the record was in the list, so a second call cannot
    // drop it twice.
    if (in_ifaddrhead.contains(ia)) {
        in_ifaddrhead.remove(ia);
        ifafree(&ia->ia_ifa);
    }
}

void in_purgeaddr(ifaddr* ifa)
{
    in_ifaddr* ia = ifatoia(ifa);
    // Kept in a local because the record must not be touched after ifa_remove, yet the interface
    // is needed for the all-hosts check.
    ifnet* ifp = ifa->ifa_ifp;
    ia->ia4_flags |= IN_IFF_DETACHED;
    // Comes before the address is cleared from the lists, while its net, mask and IFA_ROUTE still
    // tell which routes to remove or pass on.
    in_scrubprefix(ia);
    rt_addrmsg(RTM_DELADDR, ifa);
    // Neighbours of the address's network go with it.
    if (ia_addr_of(ia) != 0) {
        const sockaddr_in net = make_sin(ia->ia_net), mask = make_sin(ia->ia_netmask);
        lltable_prefix_free(AF_INET, reinterpret_cast<const sockaddr*>(&net),
                            reinterpret_cast<const sockaddr*>(&mask), LLE_IFADDR);
    }
    in_ifaddr_unlink(ia);
    ifa_remove(ifp, ifa);
    // Without an address, the interface leaves all-hosts.
    if (!in_get_ia_from_ifp(ifp))
        if (in_multi* inm = all_hosts_membership(ifp))
            in_delmulti(inm);
}

// Sockets' memberships on the interface go through their protocols' purgeif; the addresses go here. The
// caller holds softnet_lock.
void in_purgeif(ifnet* ifp)
{
    KASSERT(mutex_owned(softnet_lock));
    if_purgeaddrs(ifp, AF_INET, in_purgeaddr);
}

static const sockaddr_in* as_sin(const sockaddr* sa)
{
    // Both family and length must fit, or the result is null, which callers take as a missing or
    // unusable address.
    return sa->sa_family == AF_INET && sa->sa_len == sizeof(sockaddr_in)
               ? reinterpret_cast<const sockaddr_in*>(sa)
               : nullptr;
}

static in_ifaddr* in_find_on(ifnet* ifp, in_addr_t address)
{
    for (ifaddr* ifa : ifp->if_addrlist)
        if (ifa->ifa_addr->sa_family == AF_INET && ia_addr_of(ifatoia(ifa)) == address)
            return ifatoia(ifa);
    return nullptr;
}

// SIOCAIFADDR: a new address, or new mask and broadcast address for one the interface has.
static int in_add_address(ifnet* ifp, const ifaliasreq* ifra, spare_ifaddr& spare)
{
    const sockaddr_in* addr = as_sin(&ifra->ifra_addr);
    if (!addr)
        return EINVAL;
    const sockaddr_in* mask =
        ifra->ifra_mask.sa_len ? reinterpret_cast<const sockaddr_in*>(&ifra->ifra_mask) : nullptr;
    const sockaddr_in* dst = ifra->ifra_dstaddr.sa_len && ifra->ifra_dstaddr.sa_family == AF_INET
                                 ? reinterpret_cast<const sockaddr_in*>(&ifra->ifra_dstaddr)
                                 : nullptr;
    if (mask && mask->sin_len > sizeof(sockaddr_in))
        return EINVAL;
    if (mask) {
        // A mask has its ones at the top.
        const in_addr_t m = ntohl(mask->sin_addr.s_addr);
        // The complement of a proper mask is a run of low ones, and adding 1 clears them all. For
        // 0xffffff00, 0xff & 0x100 is 0; for 0xff00ff00, 0x00ff00ff & 0x00ff0100 is 0x00ff0000, so
        // it is refused.
        if ((~m & (~m + 1)) != 0)
            return EINVAL;
    }
    if (IN_MULTICAST(ntohl(addr->sin_addr.s_addr)) || addr->sin_addr.s_addr == htonl(INADDR_BROADCAST))
        return EINVAL;

    in_ifaddr* ia = in_find_on(ifp, addr->sin_addr.s_addr);
    // An address may sit on one interface only, except 0, which several can hold at once while
    // they ask for an address.
    if (in_ifaddr* elsewhere = in_get_ia(addr->sin_addr);
        elsewhere && elsewhere->ia_ifa.ifa_ifp != ifp && addr->sin_addr.s_addr != 0)
        return EEXIST;
    if (ia) {
        // What the caller left out counts as unchanged, so repeating an address with nothing new
        // ends in EEXIST.
        const bool same_mask = !mask || mask->sin_addr.s_addr == ia->ia_netmask;
        const bool same_dst = !dst || dst->sin_addr.s_addr == ia->ia_dstaddr.sin_addr.s_addr;
        if (same_mask && same_dst)
            return EEXIST;
        if (mask)
            ia->ia_sockmask = make_sin(mask->sin_addr.s_addr);
        TRY(in_ifinit(ifp, ia, addr, dst, 1));
        rt_addrmsg(RTM_CHGADDR, &ia->ia_ifa);
        return 0;
    }

    // The record starts with one reference, ours, which keeps it alive through the steps below
    // whatever becomes of the lists.
    ia = in_ifaddr_alloc(ifp, spare);
    if (mask)
        ia->ia_sockmask = make_sin(mask->sin_addr.s_addr);
    in_ifaddrhead.push_back(ia);
    ifaref(&ia->ia_ifa); // the list's
    ifa_insert(ifp, &ia->ia_ifa);
    // Undone in full: the hash and global list with its reference, then the interface's list, and
    // our own reference last, as it may be the one that frees the record.
    if (int error = in_ifinit(ifp, ia, addr, dst, 0)) {
        in_ifaddr_unlink(ia);
        ifa_remove(ifp, &ia->ia_ifa);
        ifafree(&ia->ia_ifa);
        return error;
    }
    // The lists keep the record alive from here, and softnet_lock is still held, so the message
    // below can use it.
    ifafree(&ia->ia_ifa); // ours
    rt_addrmsg(RTM_NEWADDR, &ia->ia_ifa);
    return 0;
}

static bool is_address_change(ioctl_word command)
{
    return command == SIOCAIFADDR || command == SIOCDIFADDR || command == SIOCSIFADDR ||
           command == SIOCSIFNETMASK || command == SIOCSIFBRDADDR || command == SIOCSIFDSTADDR;
}

static int in_control_request(ioctl_word command, void* data, ifnet* ifp);

int in_control(socket* so, ioctl_word command, void* data, ifnet* ifp)
{
    (void)so;
    if (!ifp)
        return command == SIOCAIFADDR || command == SIOCGIFADDR ? ENXIO : EOPNOTSUPP;
    // Only requests that change something need the privilege; reading addresses is open to
    // everyone.
    if (is_address_change(command))
        TRY(kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET, ifp,
                                    reinterpret_cast<void*>(uintptr_t{command}), nullptr));
    TRY(in_control_request(command, data, ifp));
    // Those who keep tables of addresses hear of the change, with no lock of ours held.
    if (command == SIOCAIFADDR || command == SIOCDIFADDR || command == SIOCSIFADDR)
        pfil_run_addrhooks(if_pfil, command, nullptr);
    return 0;
}

static int in_control_request(ioctl_word command, void* data, ifnet* ifp)
{
    auto* ifr = static_cast<ifreq*>(data);
    // Declared before the guard so that it is destroyed after it: an unused block is then freed
    // with softnet_lock already released.
    spare_ifaddr spare(command == SIOCAIFADDR || command == SIOCSIFADDR);
    mutex_guard net(softnet_lock);
    if (command == SIOCAIFADDR)
        return in_add_address(ifp, static_cast<const ifaliasreq*>(data), spare);

    // The rest name an address, or take the interface's first.
    const sockaddr_in* named = as_sin(&ifr->ifr_ifru.ifru_addr);
    // Deletion may name address 0 itself, as an interface can hold it; for other requests 0 stands
    // for the first address. A name that the interface lacks gives null.
    in_ifaddr* ia = named && (command == SIOCDIFADDR || named->sin_addr.s_addr != 0)
                        ? in_find_on(ifp, named->sin_addr.s_addr)
                        : in_get_ia_from_ifp(ifp);
    if (command == SIOCDIFADDR && !named)
        ia = in_get_ia_from_ifp(ifp);

    // The answer goes into the field that named the address, so the lookup has to be over by now.
    sockaddr_in* out = reinterpret_cast<sockaddr_in*>(&ifr->ifr_ifru.ifru_addr);
    switch (command) {
    case SIOCGIFADDR:
        if (!ia)
            return EADDRNOTAVAIL;
        *out = ia->ia_addr;
        return 0;
    case SIOCGIFNETMASK:
        if (!ia)
            return EADDRNOTAVAIL;
        *out = ia->ia_sockmask;
        return 0;
    case SIOCGIFBRDADDR:
        if (!ia)
            return EADDRNOTAVAIL;
        // Without IFF_BROADCAST, ia_dstaddr is no broadcast address but a peer's or the
        // interface's own.
        if (!(ifp->if_flags & IFF_BROADCAST))
            return EINVAL;
        *out = ia->ia_dstaddr;
        return 0;
    case SIOCGIFDSTADDR:
        if (!ia)
            return EADDRNOTAVAIL;
        if (!(ifp->if_flags & IFF_POINTOPOINT))
            return EINVAL;
        *out = ia->ia_dstaddr;
        return 0;
    case SIOCDIFADDR:
        if (!ia)
            return EADDRNOTAVAIL;
        in_purgeaddr(&ia->ia_ifa);
        return 0;
    case SIOCSIFADDR: {
        const sockaddr_in* sin = as_sin(&ifr->ifr_ifru.ifru_addr);
        if (!sin)
            return EINVAL;
        // The request carries the new address, which the lookup above would normally not find, so
        // the interface's first address is the one replaced.
        ia = in_get_ia_from_ifp(ifp);
        if (!ia) {
            // Zeroed, so mask and destination have length 0 and in_add_address takes them as not
            // given; in_ifinit then derives them.
            ifaliasreq request{};
            memcpy(&request.ifra_addr, sin, sizeof *sin);
            return in_add_address(ifp, &request, spare);
        }
        return in_ifinit(ifp, ia, sin, nullptr, 1);
    }
    case SIOCSIFNETMASK: {
        if (!ia)
            return EADDRNOTAVAIL;
        const auto* mask = reinterpret_cast<const sockaddr_in*>(&ifr->ifr_ifru.ifru_addr);
        ia->ia_sockmask = make_sin(mask->sin_addr.s_addr);
        const sockaddr_in address = ia->ia_addr;
        return in_ifinit(ifp, ia, &address, nullptr, 1);
    }
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR: {
        if (!ia)
            return EADDRNOTAVAIL;
        const sockaddr_in* sin = as_sin(&ifr->ifr_ifru.ifru_addr);
        if (!sin)
            return EINVAL;
        const sockaddr_in address = ia->ia_addr;
        return in_ifinit(ifp, ia, &address, sin, 1);
    }
    default:
        return EOPNOTSUPP;
    }
}

// The domain's interface hooks.
void in_if_up(ifnet*) {}

// These three run with softnet_lock held.
void in_if_down(ifnet* ifp)
{
    // Cached neighbours of a link that went down may be wrong when it comes back.
    if (in_interface_data* data = in_ifdata(ifp))
        lltable_purge_entries(data->neighbours);
}

void in_if_link_state_change(ifnet* ifp, int state)
{
    // Only the loss of the link matters; coming up or an unknown state leaves the cache as it is.
    if (state == LINK_STATE_DOWN)
        in_if_down(ifp);
}

void* in_domifattach(ifnet* ifp)
{
    auto* data = static_cast<in_interface_data*>(kmem_zalloc(sizeof(in_interface_data), KM_SLEEP));
    // The returned block comes back as the argument of in_domifdetach, which frees it.
    data->neighbours = static_cast<lltable*>(arp_domifattach(ifp));
    return data;
}

void in_domifdetach(ifnet* ifp, void* argument)
{
    auto* data = static_cast<in_interface_data*>(argument);
    {
        // Addresses go first, since in_purgeaddr still clears neighbours by prefix and
        // arp_domifdetach takes the table away. The inner scope releases the lock before that
        // call.
        mutex_guard net(softnet_lock);
        in_purgeif(ifp);
    }
    arp_domifdetach(ifp, data->neighbours);
    kmem_free(data, sizeof *data);
}

int sin_print(char* text, size_t size, const sockaddr_in* sin)
{
    const auto* a = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    const int n = in_print(text, size, a);
    // n is the length the text needs, so n >= size means it was cut and no room is left for a
    // port. Port 0 is not printed.
    if (sin->sin_port == 0 || n < 0 || size_t(n) >= size)
        return n;
    return n + snprintf(text + n, size - n, ":%u", unsigned{ntohs(sin->sin_port)});
}

bool in_tunnel_validate(const struct ip* header, in_addr local, in_addr remote)
{
    // Seen from the receiver: the packet must come from the remote end and be addressed to the
    // local one.
    if (header->ip_dst.s_addr != local.s_addr || header->ip_src.s_addr != remote.s_addr)
        return false;
    const in_addr_t source = ntohl(header->ip_src.s_addr);
    if (IN_MULTICAST(source) || IN_EXPERIMENTAL(source))
        return false;
    // Sources whose first octet is 0, 127 or 255 cannot be a real tunnel end.
    const in_addr_t net = source & IN_CLASSA_NET;
    if (net == 0 || net == in_addr_t{IN_LOOPBACKNET} << IN_CLASSA_NSHIFT || net == IN_CLASSA_NET)
        return false;
    pserialize_read_guard reading;
    // ia_dstaddr is a broadcast address only on interfaces with IFF_BROADCAST; elsewhere it may be
    // a peer, which is a valid source.
    for (const in_ifaddr* ia : in_ifaddrhead)
        if (ia->ia_ifa.ifa_ifp->if_flags & IFF_BROADCAST &&
            header->ip_src.s_addr == ia->ia_dstaddr.sin_addr.s_addr)
            return false;
    return true;
}
