// CARP, the interfaces: virtual hosts as cloned interfaces on a parent, their configuration requests, the
// virtual MAC, the HMAC prefix, multicast membership and the shared addresses' routes. What the link layer
// sees of them is in ip_carp_link.cpp.
//
// Configuration runs in the caller's thread with the CARP interface's ioctl lock held and softnet_lock
// free; the steps that run the state machine or join groups take softnet_lock. The parent's list changes at
// splnet.
#include "abi/in.h"
#include "abi/in6.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "lib/endian.h"
#include "lib/string.h"
#include "net/net_stats.h"
#include "net/route.h"
#include "netinet/carp/ip_carp.h"
#include "netinet/carp/ip_carp_mac.h"
#include "netinet/ip_var.h"
#include "netinet6/in6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"

// Creates and configures virtual hosts that share addresses on a real parent interface.
// Configuration requests attach a host to a parent, change its settings or move its state machine,
// and carp_ioctl rebuilds the HMAC prefix after each one. The field if_carp links both ways: on a
// virtual host it points to the parent, on a parent to the list of its virtual hosts, so if_type
// tells which meaning applies. The first host on a parent creates that list and turns on
// promiscuous mode; the last to leave undoes both. Leaving a parent is the work of carpdetach,
// whoever asks for it.
constexpr in_addr_t INADDR_CARP_GROUP = 0xe0000012; // 224.0.0.18
constexpr uint64_t CARP_CAPABILITIES = 0x7ff80;     // the checksum and segmentation offloads
constexpr uint8_t HMAC_IPAD = 0x36, HMAC_OPAD = 0x5c;
// The vhid enters the HMAC as a single byte, so a value above 255 would be cut off there.
// set_vhost enforces both limits.
constexpr int CARP_VHID_MAX = 255, CARP_ADV_MAX = 255;
constexpr in6_addr CARP6_GROUP = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12}};
constexpr in6_addr SOLICITED_PREFIX = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0, 0, 0}};

static int carp_clone_create(if_clone* cloner, int unit);
static int carp_clone_destroy(ifnet* ifp);

static if_clone carp_cloner = {
    .ifc_name = "carp",
    .ifc_create = carp_clone_create,
    .ifc_destroy = carp_clone_destroy,
};

// The HMAC prefix: the inner hash of the pad, version, type, vhid and the shared addresses in ascending
// order, each value once; then the pad becomes the outer pad.
void carp_hmac_prepare(carp_vhost* sc)
{
    ifnet* ifp = carp_ifnet(sc);
    memset(sc->sc_pad, 0, sizeof sc->sc_pad);
    memcpy(sc->sc_pad, sc->sc_key, sizeof sc->sc_key);
    // The pad was zeroed first, so bytes behind the key hold just the inner pad value. The full
    // pad, not only the key, goes into the hash.
    for (uint8_t& byte : sc->sc_pad)
        byte ^= HMAC_IPAD;
    SHA1Init(&sc->sc_sha1);
    SHA1Update(&sc->sc_sha1, sc->sc_pad, sizeof sc->sc_pad);
    const uint8_t version = CARP_VERSION, type = CARP_ADVERTISEMENT, vhid = uint8_t(sc->sc_vhid);
    SHA1Update(&sc->sc_sha1, &version, 1);
    SHA1Update(&sc->sc_sha1, &type, 1);
    // The hash is finished on a copy, so sc_sha1 stays open for the vhid and the addresses. The
    // copy is taken before the vhid goes in: virtual hosts with the same key therefore get the
    // same sc_hashkey, and carp_iamatch needs that for them to agree on which one answers a
    // sender.
    SHA1_CTX copy = sc->sc_sha1;
    uint8_t digest[SHA1_DIGEST_LENGTH];
    SHA1Final(digest, &copy);
    uint32_t words[5];
    memcpy(words, digest, sizeof words);
    sc->sc_hashkey[0] = words[0] ^ words[1];
    sc->sc_hashkey[1] = words[2] ^ words[3];
    SHA1Update(&sc->sc_sha1, &vhid, 1);

    pserialize_read_guard reading;
    for (uint32_t last = 0;;) {
        uint32_t best = UINT32_MAX;
        for (ifaddr* ifa : ifp->if_addrlist)
            if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET) {
                const uint32_t value = ntohl(address4(ifa).s_addr);
                if (value > last && value < best)
                    best = value;
            }
        if (best == UINT32_MAX)
            break;
        const uint32_t network = htonl(best);
        SHA1Update(&sc->sc_sha1, &network, sizeof network);
        last = best;
    }
    // The kernel keeps a link-local address's scope in its third and fourth bytes. That index is
    // local to one machine, so it is cleared before sorting and hashing; otherwise two peers
    // sharing the address could compute different digests.
    const auto cleared = [](in6_addr a) {
        if (IN6_IS_ADDR_LINKLOCAL(a))
            a.s6_addr[2] = a.s6_addr[3] = 0;
        return a;
    };
    in6_addr last = {};
    in6_addr all_ones;
    memset(&all_ones, 0xff, sizeof all_ones);
    // The same selection for IPv6. The bytes are in network order, so memcmp orders them
    // numerically; all zeros and all ones serve as the bounds and are not hashed.
    for (;;) {
        in6_addr best = all_ones;
        for (ifaddr* ifa : ifp->if_addrlist)
            if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET6) {
                const in6_addr value = cleared(address6(ifa));
                if (memcmp(&value, &last, sizeof value) > 0 && memcmp(&value, &best, sizeof value) < 0)
                    best = value;
            }
        if (memcmp(&best, &all_ones, sizeof best) == 0)
            break;
        SHA1Update(&sc->sc_sha1, &best, sizeof best);
        last = best;
    }
    // XOR with both constants removes the inner pad and applies the outer one in a single pass: a
    // byte k ^ 0x36 becomes k ^ 0x5c. sc_pad is left ready for the outer hash, while sc_sha1 still
    // holds the unfinished inner hash.
    for (uint8_t& byte : sc->sc_pad)
        byte ^= HMAC_IPAD ^ HMAC_OPAD;
}

// Derives the link-level address from the vhid and the parent's interface type, so it has to run
// again whenever either changes. Before a vhid is set (-1) the interface has an address of length
// zero; without a parent the Ethernet form is used.
static void carp_set_enaddr(carp_vhost* sc)
{
    ifnet* ifp = carp_ifnet(sc);
    if (sc->sc_vhid == -1) {
        ifp->if_addrlen = 0;
        if_alloc_sadl(ifp);
        return;
    }
    const ifnet* parent = carp_parent(sc);
    uint8_t mac[CARP_MAC_LEN];
    carp_virtual_mac(parent ? parent->if_type : CARP_IFT_ETHER, sc->sc_vhid, mac);
    if_set_sadl(ifp, mac, ETHER_ADDR_LEN, false);
}

// Counts how often the IPv4 address of ia occurs on the virtual hosts of one parent.
// CARP_COUNT_RUNNING takes hosts that are both up and running, whatever their state; any other
// mode takes the masters.
int carp_addrcount(carp_vhost_list* cif, in_ifaddr* ia, int mode)
{
    int count = 0;
    for (carp_vhost* vh : cif->vhif_vrs) {
        ifnet* ifp = carp_ifnet(vh);
        const bool counted = mode == CARP_COUNT_RUNNING
                                 ? (ifp->if_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING)
                                 : vh->sc_state == CARP_STATE_MASTER;
        if (!counted)
            continue;
        for (ifaddr* ifa : ifp->if_addrlist)
            if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET &&
                address4(ifa).s_addr == ia_addr_of(ia))
                count++;
    }
    return count;
}

// The shared addresses' routes follow the state: an IPv6 address's local route is there while its
// virtual host is master. The IPv4 addresses keep the routes the address layer gave them in every state: a
// backup never receives their frames, since only the master takes its virtual MAC.
void carp_setroute(carp_vhost* sc, int command)
{
    ifnet* ifp = carp_ifnet(sc);
    pserialize_read_guard reading;
    for (ifaddr* ifa : ifp->if_addrlist) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        if (command == RTM_ADD)
            (void)rt_ifa_addlocal(ifa);
        else
            (void)rt_ifa_remlocal(ifa, nullptr);
    }
}

// Joins the IPv4 advertisement group on the virtual host's own interface and fills in the options
// for sending. It takes softnet_lock itself, so callers must not hold it. It writes slot 0 without
// looking, so it may run only while no membership is held.
static int join_inet(carp_vhost* sc)
{
    ifnet* ifp = carp_ifnet(sc);
    mutex_guard net(softnet_lock);
    in_multi* inm = in_addmulti(in_addr{htonl(INADDR_CARP_GROUP)}, ifp);
    if (inm == nullptr)
        return ENOBUFS;
    sc->sc_imo.imo_membership[0] = inm;
    sc->sc_imo.imo_num_memberships = 1;
    sc->sc_imo.imo_multicast_if_index = ifp->if_index;
    sc->sc_imo.imo_multicast_ttl = CARP_DFLTTL;
    sc->sc_imo.imo_multicast_loop = false;
    return 0;
}

static int carp_join_multicast6(carp_vhost* sc)
{
    ifnet* ifp = carp_ifnet(sc);
    mutex_guard net(softnet_lock);
    // Scoping writes the interface into the group addresses, so it works on local copies and
    // leaves the constants alone.
    in6_addr group = CARP6_GROUP, solicited = SOLICITED_PREFIX;
    int error = in6_setscope(group, ifp, nullptr);
    if (error == 0)
        error = in6_setscope(solicited, ifp, nullptr);
    if (error)
        return error;
    in6_membership* first = in6_joingroup(ifp, group, &error, 0);
    if (first == nullptr)
        return error ? error : ENOBUFS;
    in6_membership* second = in6_joingroup(ifp, solicited, &error, 0);
    // Both groups or neither: if the second join fails, the first is given back before anything is
    // linked into sc_im6o.
    if (second == nullptr) {
        in6_leavegroup(first);
        return error ? error : ENOBUFS;
    }
    first->next = sc->sc_im6o.im6o_memberships;
    second->next = first;
    sc->sc_im6o.im6o_memberships = second;
    sc->sc_im6o.im6o_multicast_if_index = ifp->if_index;
    return 0;
}

// Gives back all memberships and the addresses that carp_addmulti passed to the parent. The counts
// and lists end up empty, so it can run after a partly finished join, or twice. It must run while
// the virtual host still knows its parent, or the parent would keep the extra multicast addresses.
static void carp_multicast_cleanup(carp_vhost* sc)
{
    {
        mutex_guard net(softnet_lock);
        for (int n = 0; n < sc->sc_imo.imo_num_memberships; n++)
            in_delmulti(std::exchange(sc->sc_imo.imo_membership[n], nullptr));
        sc->sc_imo.imo_num_memberships = 0;
        sc->sc_imo.imo_multicast_if_index = 0;
        while (in6_membership* m = sc->sc_im6o.im6o_memberships) {
            sc->sc_im6o.im6o_memberships = m->next;
            in6_leavegroup(m);
        }
        sc->sc_im6o.im6o_multicast_if_index = 0;
    }
    ifnet* parent = carp_parent(sc);
    while (carp_mcast_entry* mc = sc->carp_mc_listhead.pop_front()) {
        if (parent)
            (void)if_mcast_op(parent, SIOCDELMULTI, &mc->mc_addr.sa);
        kmem_delete(mc);
    }
}

static void carp_ifdetach_hook(void* arg);

// Takes the virtual host off its parent: timers first, then state, memberships, link hook and list
// entry. The caller must not hold softnet_lock. Without a parent it stops after the memberships,
// so it may be called on a host that was never attached.
static void carpdetach(carp_vhost* sc)
{
    carp_timers_stop(sc);
    // carp_suppress_preempt is a sum over all virtual hosts. This one may have added to it twice,
    // once for a parent that is down and once for failed advertisements, and each share is taken
    // back exactly once. A share left behind would outlive the host that caused it.
    if (sc->sc_suppress) {
        carp_suppress_preempt--;
        sc->sc_suppress = false;
    }
    if (sc->sc_sendad_errors >= CARP_DEMOTE_AFTER) {
        carp_suppress_preempt--;
        sc->sc_sendad_errors = 0;
    }
    ifnet* ifp = carp_ifnet(sc);
    {
        mutex_guard net(softnet_lock);
        carp_set_state(sc, CARP_STATE_INIT);
        ifp->if_flags &= ~IFF_UP;
        carp_setrun(sc, 0);
    }
    carp_multicast_cleanup(sc);
    ifnet* parent = carp_parent(sc);
    if (parent == nullptr)
        return;
    carp_vhost_list* cif = cif_of(parent);
    if (sc->linkstate_hook)
        if_linkstate_change_disestablish(parent, std::exchange(sc->linkstate_hook, nullptr), nullptr);
    bool last;
    {
        // The input soft interrupt walks this list without a lock, so the entry, the count and
        // both if_carp pointers change together at splnet. The list itself is freed further down,
        // after the parent has stopped pointing to it.
        spl_guard net(IPL_NET);
        cif->vhif_vrs.remove(sc);
        last = --cif->vhif_nvrs == 0;
        if (last)
            parent->if_carp = nullptr;
        ifp->if_carp = nullptr;
    }
    if (last) {
        (void)ifpromisc(parent, false);
        kmem_delete(cif);
    }
}

// Attaches the virtual host to a parent, moving it off its old one if needed; a null parent only
// detaches. The checks come before the first change, so a refused request leaves the current
// attachment as it was.
static int carp_set_ifp(carp_vhost* sc, ifnet* parent)
{
    ifnet* ifp = carp_ifnet(sc);
    if (parent == carp_parent(sc))
        return 0;
    if (parent == nullptr) {
        carpdetach(sc);
        ifp->if_flags &= ~(IFF_UP | IFF_RUNNING);
        return 0;
    }
    if (!(parent->if_flags & IFF_MULTICAST))
        return EADDRNOTAVAIL;
    // A CARP interface can't be a parent, since its if_carp already points to a parent of its own
    // and not to a list.
    if (parent->if_type == IFT_CARP)
        return EINVAL;
    carp_vhost_list* cif = cif_of(parent);
    bool made = false;
    if (cif == nullptr) {
        cif = kmem_new<carp_vhost_list>();
        cif->vhif_ifp = parent;
        // Frames for a virtual MAC are not addressed to the parent's own MAC, so the parent has to
        // receive everything. Done once per parent, when its list is made.
        if (const int error = ifpromisc(parent, true)) {
            kmem_delete(cif);
            return error;
        }
        made = true;
    } else {
        // A vhid may appear once per parent, because the virtual MAC is derived from it. A newly
        // made list is empty and needs no such check.
        for (carp_vhost* other : cif->vhif_vrs)
            if (other != sc && other->sc_vhid == sc->sc_vhid)
                return EINVAL;
    }
    if (carp_parent(sc))
        carpdetach(sc);
    // Undoes a failed attachment. The new list has not been published in parent->if_carp at this
    // point, so it can be freed directly; an existing list belongs to the other virtual hosts and
    // is left alone.
    const auto undo = [&](int error) {
        carp_multicast_cleanup(sc);
        if (made) {
            (void)ifpromisc(parent, false);
            kmem_delete(cif);
        }
        return error;
    };
    // A host that already has addresses joins its groups again here, since carpdetach dropped
    // them. For a host without addresses, carp_set_addr joins when the first one arrives.
    if (sc->sc_naddrs && join_inet(sc) != 0)
        return undo(ENOBUFS);
    if (sc->sc_naddrs6)
        if (const int error = carp_join_multicast6(sc))
            return undo(error);
    {
        spl_guard net(IPL_NET);
        // A new list becomes visible to the input path only now, after every step that can fail.
        // The detach hook is set once per parent and covers all the virtual hosts that join later.
        if (made) {
            parent->if_carp = cif;
            (void)if_detachhook_establish(parent, carp_ifdetach_hook, parent);
        }
        ifp->if_carp = parent;
        // The new entry goes behind the last one with a lower vhid: with 1, 5 and 9 on the list, 7
        // is placed after 5. If no vhid is lower, it goes to the front.
        carp_vhost* after = nullptr;
        for (carp_vhost* vh : cif->vhif_vrs)
            if (vh->sc_vhid < sc->sc_vhid)
                after = vh;
        if (!cif->vhif_vrs.contains(sc)) {
            if (after)
                cif->vhif_vrs.insert_after(after, sc);
            else
                cif->vhif_vrs.push_front(sc);
            cif->vhif_nvrs++;
        }
    }
    ifp->if_capabilities = parent->if_capabilities & CARP_CAPABILITIES;
    ifp->if_capenable = 0;
    if (sc->sc_naddrs || sc->sc_naddrs6)
        ifp->if_flags |= IFF_UP;
    carp_set_enaddr(sc);
    sc->linkstate_hook = if_linkstate_change_establish(parent, carp_carpdev_state, parent);
    // Applies the parent's present link state at once instead of waiting for the next change. This
    // walks every virtual host on the parent, so the others go back through CARP_STATE_INIT as
    // well.
    carp_carpdev_state(parent);
    return 0;
}

// The first address of the system, on an interface that could be a parent, whose network holds `wanted`.
static ifnet* parent_for(carp_vhost* sc, int family, const void* wanted, int* error)
{
    ifnet* ifp = carp_ifnet(sc);
    ifnet* found = nullptr;
    {
        pserialize_read_guard reading;
        for (ifnet* candidate : ifnet_pslist) {
            if (candidate == ifp || candidate->if_type == IFT_CARP || !(candidate->if_flags & IFF_MULTICAST))
                continue;
            for (ifaddr* ifa : candidate->if_addrlist) {
                if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family ||
                    ifa->ifa_netmask == nullptr)
                    continue;
                if (family == AF_INET) {
                    const in_ifaddr* ia = ifatoia(ifa);
                    const in_addr_t a = static_cast<const in_addr*>(wanted)->s_addr;
                    if ((a & ia->ia_netmask) == ia->ia_net)
                        found = candidate;
                } else {
                    const in6_addr& a = *static_cast<const in6_addr*>(wanted);
                    const in6_ifaddr* ia6 = ifatoia6(ifa);
                    bool covered = true;
                    // XOR leaves the bits that differ and the mask keeps those inside the prefix;
                    // a single remaining bit rules the candidate out.
                    for (size_t i = 0; i < sizeof a.s6_addr; i++)
                        if ((a.s6_addr[i] ^ ia6->ia_addr.sin6_addr.s6_addr[i]) &
                            ia6->ia_prefixmask.sin6_addr.s6_addr[i])
                            covered = false;
                    if (covered)
                        found = candidate;
                }
                if (found)
                    break;
            }
            if (found)
                break;
        }
    }
    *error = 0;
    // The read section has ended by now, as it must: carp_set_ifp takes softnet_lock and may
    // sleep, which a passive reader is not allowed to do.
    if (found && carp_parent(sc) && carp_parent(sc) != found)
        *error = EADDRNOTAVAIL;
    else if (found && !carp_parent(sc))
        *error = carp_set_ifp(sc, found);
    else if (!found && !carp_parent(sc))
        *error = EADDRNOTAVAIL;
    return found;
}

// Adds a shared address. An unspecified address adds nothing and only runs the state machine
// again, marking the interface up for IPv6, or for IPv4 if it has addresses.
static int carp_set_addr(carp_vhost* sc, const sockaddr* sa)
{
    ifnet* ifp = carp_ifnet(sc);
    const bool inet = sa->sa_family == AF_INET;
    const bool unspecified =
        inet ? reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == INADDR_ANY
             : IN6_IS_ADDR_UNSPECIFIED(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    if (unspecified) {
        if (!inet || sc->sc_naddrs)
            ifp->if_flags |= IFF_UP;
        mutex_guard net(softnet_lock);
        carp_setrun(sc, 0);
        return 0;
    }
    int error;
    if (inet)
        (void)parent_for(sc, AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, &error);
    else
        (void)parent_for(sc, AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, &error);
    TRY(error);
    // The groups are joined once per family. For the first IPv4 address sc_naddrs is 0, so
    // carp_set_ifp skipped the join and it happens here; the count then becomes 1 and later
    // addresses pass by.
    if (inet && sc->sc_naddrs == 0)
        TRY(join_inet(sc));
    if (!inet && sc->sc_naddrs6 == 0)
        TRY(carp_join_multicast6(sc));
    (inet ? sc->sc_naddrs : sc->sc_naddrs6)++;
    ifp->if_flags |= IFF_UP;
    // Taken only at the end, because finding a parent and joining groups acquire softnet_lock
    // themselves.
    mutex_guard net(softnet_lock);
    carp_set_state(sc, CARP_STATE_INIT);
    carp_setrun(sc, 0);
    return 0;
}

// Adds a multicast address to the virtual host and passes it on to the parent, remembering it so
// that carp_multicast_cleanup can withdraw it. Each failure undoes the steps before it.
static int carp_addmulti(carp_vhost* sc, ifreq* ifr)
{
    ifnet* parent = carp_parent(sc);
    if (parent == nullptr)
        return EINVAL;
    const sockaddr* sa = ifreq_getaddr(SIOCADDMULTI, ifr);
    // The address is copied into the entry by its own length further down, so that length is
    // bounded here.
    if (sa->sa_len > sizeof(carp_mcast_entry::mc_addr))
        return EINVAL;
    const int added = ether_addmulti(sa, &sc->sc_ac);
    // ENETRESET means the address is new to the receive filter. Zero means it was there already
    // and only gained a reference, so the parent has been told before; anything else is an error.
    if (added != ENETRESET)
        return added;
    auto* mc = static_cast<carp_mcast_entry*>(kmem_zalloc(sizeof(carp_mcast_entry), KM_NOSLEEP));
    if (mc == nullptr) {
        (void)ether_delmulti(sa, &sc->sc_ac);
        return ENOMEM;
    }
    uint8_t low[ETHER_ADDR_LEN], high[ETHER_ADDR_LEN];
    (void)ether_multiaddr(sa, low, high);
    {
        mutex_guard held(sc->sc_ac.ec_lock);
        // The entry keeps a pointer to the Ethernet layer's record, and carp_delmulti finds it
        // again by that pointer. Different socket addresses can map to the same Ethernet address,
        // so comparing the socket addresses would not do.
        mc->mc_enm = ether_lookup_multi(low, high, &sc->sc_ac);
    }
    memcpy(mc->mc_addr.bytes, sa, sa->sa_len);
    sc->carp_mc_listhead.push_front(mc);
    if (const int error = if_mcast_op(parent, SIOCADDMULTI, &mc->mc_addr.sa)) {
        sc->carp_mc_listhead.remove(mc);
        kmem_delete(mc);
        (void)ether_delmulti(sa, &sc->sc_ac);
        return error;
    }
    return 0;
}

static int carp_delmulti(carp_vhost* sc, ifreq* ifr)
{
    ifnet* parent = carp_parent(sc);
    if (parent == nullptr)
        return EINVAL;
    const sockaddr* sa = ifreq_getaddr(SIOCDELMULTI, ifr);
    uint8_t low[ETHER_ADDR_LEN], high[ETHER_ADDR_LEN];
    TRY(ether_multiaddr(sa, low, high));
    ether_multi* enm;
    {
        mutex_guard held(sc->sc_ac.ec_lock);
        enm = ether_lookup_multi(low, high, &sc->sc_ac);
    }
    if (enm == nullptr)
        return EINVAL;
    // The record has to be looked up and matched before ether_delmulti, which may free it.
    carp_mcast_entry* mc = sc->carp_mc_listhead.find([&](carp_mcast_entry* e) { return e->mc_enm == enm; });
    if (mc == nullptr)
        return EINVAL;
    int error = ether_delmulti(sa, &sc->sc_ac);
    if (error == ENETRESET)
        error = if_mcast_op(parent, SIOCDELMULTI, sa);
    if (error && error != ENETRESET) {
        (void)ether_addmulti(sa, &sc->sc_ac);
        return error;
    }
    sc->carp_mc_listhead.remove(mc);
    kmem_delete(mc);
    return 0;
}

static int authorise(ifnet* ifp, ioctl_word command)
{
    return kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET_PRIVATE,
                                   ifp, command, nullptr);
}

// Applies a configuration request in a fixed order: parent, state, vhid, intervals, key. Zero for
// the vhid or for both intervals means no change, whereas the key is taken from every request that
// gets that far.
static int set_vhost(carp_vhost* sc, ifreq* ifr)
{
    ifnet* ifp = carp_ifnet(sc);
    if (curlwp == nullptr)
        return 0;
    TRY(authorise(ifp, SIOCSVH));
    carp_config_request request;
    TRY(copyin(user_ptr<const void>(ifr->ifr_ifru.ifru_data), &request, sizeof request));
    if (request.carpr_carpdev[0] == '\0') {
        if (carp_parent(sc)) {
            carpdetach(sc);
            ifp->if_flags &= ~(IFF_UP | IFF_RUNNING);
        }
    } else {
        // The name in the request may fill all IFNAMSIZ bytes without a terminator; the extra zero
        // byte supplies one.
        char name[IFNAMSIZ + 1] = {};
        memcpy(name, request.carpr_carpdev, IFNAMSIZ);
        psref ref;
        ifnet* parent = if_get(name, &ref);
        if (parent == nullptr)
            return EINVAL;
        int error = 0;
        if (parent != carp_parent(sc)) {
            if (!(parent->if_flags & IFF_MULTICAST))
                error = EADDRNOTAVAIL;
            else if (parent->if_type == IFT_CARP)
                error = EINVAL;
            else
                error = carp_set_ifp(sc, parent);
        }
        // The reference keeps the parent from going away during the attachment. It is dropped
        // before TRY, which would otherwise return with it still held.
        if_put(parent, &ref);
        TRY(error);
    }
    if (sc->sc_state != CARP_STATE_INIT && request.carpr_state != sc->sc_state) {
        mutex_guard net(softnet_lock);
        if (request.carpr_state == CARP_STATE_BACKUP) {
            callout_stop(&sc->sc_ad_tmo);
            carp_set_state(sc, CARP_STATE_BACKUP);
            carp_setrun(sc, 0);
            carp_setroute(sc, RTM_DELETE);
        } else if (request.carpr_state == CARP_STATE_MASTER) {
            // carp_master_down is also a timer handler and is entered there without softnet_lock,
            // so the lock is let go for the call and taken again when the block ends.
            mutex_released unlocked(softnet_lock);
            carp_master_down(sc);
        }
    }
    if (request.carpr_vhid > 0) {
        if (request.carpr_vhid > CARP_VHID_MAX)
            return EINVAL;
        if (ifnet* parent = carp_parent(sc))
            for (carp_vhost* other : cif_of(parent)->vhif_vrs)
                if (other != sc && other->sc_vhid == request.carpr_vhid)
                    return EINVAL;
        sc->sc_vhid = request.carpr_vhid;
        carp_set_enaddr(sc);
        mutex_guard net(softnet_lock);
        // With a new vhid the host is a member of a different group, so its state starts over;
        // carp_setrun at the end of the function sets it going again.
        carp_set_state(sc, CARP_STATE_INIT);
    }
    if (request.carpr_advbase > 0 || request.carpr_advskew > 0) {
        // Accepted are a base of 1 to 255 and a skew of 0 to 254. A skew of 100 with a base of 0
        // is refused, since giving one of them means giving both.
        if (request.carpr_advskew >= CARP_ADV_MAX || request.carpr_advbase > CARP_ADV_MAX)
            return EINVAL;
        // Negative intervals, or none at all, have no meaning on the wire or for the timers.
        if (request.carpr_advbase <= 0 || request.carpr_advskew < 0)
            return EINVAL;
        sc->sc_advbase = request.carpr_advbase;
        sc->sc_advskew = request.carpr_advskew;
    } else if (request.carpr_advbase < 0 || request.carpr_advskew < 0) {
        return EINVAL;
    }
    memcpy(sc->sc_key, request.carpr_key, sizeof sc->sc_key);
    mutex_guard net(softnet_lock);
    carp_setrun(sc, 0);
    return 0;
}

static int get_vhost(carp_vhost* sc, ifreq* ifr)
{
    carp_config_request request = {};
    if (ifnet* parent = carp_parent(sc))
        strlcpy(request.carpr_carpdev, parent->if_xname, sizeof request.carpr_carpdev);
    request.carpr_state = sc->sc_state;
    request.carpr_vhid = sc->sc_vhid;
    request.carpr_advbase = sc->sc_advbase;
    request.carpr_advskew = sc->sc_advskew;
    // The state can be read by anyone, but the key is filled in only for a caller who would be
    // allowed to set it. For others the field keeps the zeros of the initialiser, and the request
    // still succeeds.
    if (authorise(carp_ifnet(sc), SIOCSVH) == 0)
        memcpy(request.carpr_key, sc->sc_key, sizeof request.carpr_key);
    return copyout(&request, user_ptr<void>(ifr->ifr_ifru.ifru_data), sizeof request);
}

static int set_flags(carp_vhost* sc, ifreq* ifr)
{
    ifnet* ifp = carp_ifnet(sc);
    const uint16_t wanted = uint16_t(ifr->ifr_ifru.ifru_flags);
    TRY(ifioctl_common(ifp, SIOCSIFFLAGS, ifr));
    mutex_guard net(softnet_lock);
    if (sc->sc_state == CARP_STATE_INIT && wanted & IFF_UP) {
        ifp->if_flags |= IFF_UP;
        carp_setrun(sc, 0);
    } else if (sc->sc_state != CARP_STATE_INIT && !(wanted & IFF_UP)) {
        carp_timers_stop(sc);
        if (sc->sc_state == CARP_STATE_MASTER) {
            // A goodbye, so that a backup takes over at once.
            ifp->if_flags |= IFF_UP;
            sc->sc_bow_out = true;
            // carp_send_ad is called without softnet_lock, as from its timer. The inner block ends
            // right after the call, so the lock is held again before the flag is cleared and the
            // state changes.
            mutex_released unlocked(softnet_lock);
            carp_send_ad(sc);
        }
        ifp->if_flags &= ~IFF_UP;
        carp_set_state(sc, CARP_STATE_INIT);
        carp_setrun(sc, 0);
    }
    // Users of the interface see its link as up only while it is master.
    if_link_state_change(ifp, sc->sc_state == CARP_STATE_MASTER ? LINK_STATE_UP : LINK_STATE_DOWN);
    return 0;
}

// The entry point for configuration; unknown commands go on to the Ethernet layer.
static int carp_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    carp_vhost* sc = carp_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    int error;
    switch (command) {
    case SIOCINITIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        if (ifa->ifa_addr->sa_family == AF_INET) {
            ifp->if_flags |= IFF_UP;
            memcpy(ifa->ifa_dstaddr, ifa->ifa_addr, sizeof(sockaddr_in));
            error = carp_set_addr(sc, ifa->ifa_addr);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            ifp->if_flags |= IFF_UP;
            error = carp_set_addr(sc, ifa->ifa_addr);
        } else {
            error = EAFNOSUPPORT;
        }
        break;
    }
    case SIOCSIFFLAGS:
        error = set_flags(sc, ifr);
        break;
    case SIOCADDMULTI:
        error = carp_addmulti(sc, ifr);
        break;
    case SIOCDELMULTI:
        error = carp_delmulti(sc, ifr);
        break;
    case SIOCSIFCAP:
        error = ifioctl_common(ifp, command, data);
        // ENETRESET reports a change that would call for reinitialising the hardware. There is
        // none here, so it counts as success.
        if (error == ENETRESET)
            error = 0;
        break;
    case SIOCSVH:
        error = set_vhost(sc, ifr);
        break;
    case SIOCGVH:
        error = get_vhost(sc, ifr);
        break;
    default:
        error = ether_ioctl(ifp, command, data);
        break;
    }
    // Key, vhid and addresses all feed the prefix and several commands change them, so it is
    // rebuilt after every command, including failed ones that may have changed something before
    // they stopped.
    carp_hmac_prepare(sc);
    return error;
}

// carp_output hands packets straight to the parent, so there is no queue to start.
static void carp_start(ifnet*) {}

// Sends through the parent's output routine but passes the virtual host as the interface, so the
// packet goes out under its identity. In any state but master the packet is consumed and freed
// here, and the caller gets ENETUNREACH.
static int carp_output(ifnet* ifp, mbuf* m, const sockaddr* dst, const rtentry* rt)
{
    carp_vhost* sc = carp_of(ifp);
    ifnet* parent = carp_parent(sc);
    if (parent && sc->sc_state == CARP_STATE_MASTER)
        return parent->if_output(ifp, m, dst, rt);
    m_freem(m);
    return ENETUNREACH;
}

// The parent goes away: its virtual hosts lose it.
void carp_ifdetach(ifnet* parent)
{
    // The list is read anew on each turn because carpdetach frees it along with its last entry and
    // clears parent->if_carp, which ends the loop.
    while (carp_vhost_list* cif = cif_of(parent)) {
        carp_vhost* sc = cif->vhif_vrs.first();
        if (sc == nullptr)
            break;
        carpdetach(sc);
    }
}

static void carp_ifdetach_hook(void* arg) { carp_ifdetach(static_cast<ifnet*>(arg)); }

static int carp_clone_create(if_clone*, int unit)
{
    auto* sc = static_cast<carp_vhost*>(kmem_zalloc(sizeof(carp_vhost), KM_SLEEP));
    if (sc == nullptr)
        return ENOMEM;
    sc->sc_state = CARP_STATE_INIT;
    // No vhid yet; carp_set_enaddr reads -1 as having no link-level address.
    sc->sc_vhid = -1;
    sc->sc_advbase = 1;
    sc->sc_init_counter = true;
    sc->sc_imo.imo_multicast_ttl = CARP_DFLTTL;
    sc->sc_im6o.im6o_multicast_hlim = CARP_DFLTTL;
    callout_init(&sc->sc_ad_tmo, CALLOUT_MPSAFE);
    callout_init(&sc->sc_md_tmo, CALLOUT_MPSAFE);
    callout_init(&sc->sc_md6_tmo, CALLOUT_MPSAFE);
    callout_setfunc(&sc->sc_ad_tmo, carp_send_ad, sc);
    callout_setfunc(&sc->sc_md_tmo, carp_master_down, sc);
    callout_setfunc(&sc->sc_md6_tmo, carp_master_down, sc);

    ifnet* ifp = carp_ifnet(sc);
    if_initname(ifp, carp_cloner.ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = carp_ioctl;
    ifp->if_start = carp_start;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_initialize(ifp);
    ether_ifattach(ifp, nullptr);
    // ether_ifattach fills in Ethernet's own type and output routine, so CARP's values have to be
    // set after it.
    ifp->if_type = IFT_CARP;
    ifp->if_output = carp_output;
    ifp->if_link_state = LINK_STATE_DOWN;
    carp_set_enaddr(sc);
    if_register(ifp);
    return 0;
}

static int carp_clone_destroy(ifnet* ifp)
{
    carp_vhost* sc = carp_of(ifp);
    {
        mutex_guard held(ifp->if_ioctl_lock);
        carpdetach(sc);
    }
    ether_ifdetach(ifp);
    if_detach(ifp);
    // carpdetach stops the timers, but a handler may already be running. callout_halt waits for it
    // to finish, and only then may the memory holding the callouts be freed.
    callout_halt(&sc->sc_ad_tmo, nullptr);
    callout_halt(&sc->sc_md_tmo, nullptr);
    callout_halt(&sc->sc_md6_tmo, nullptr);
    callout_destroy(&sc->sc_ad_tmo);
    callout_destroy(&sc->sc_md_tmo);
    callout_destroy(&sc->sc_md6_tmo);
    kmem_free(sc, sizeof *sc);
    return 0;
}

// The Ethernet layer's and neighbour discovery's ways in.
static int carp_ether_input(ifnet* parent, mbuf* m) { return carp_input(parent, m); }

static ifnet* carp_bridge_ourether(ifnet* parent, const ether_header* eh, bool source)
{
    // The type is tested first: on a CARP interface if_carp is the parent, and reading it as a
    // list would be wrong.
    if (parent->if_type == IFT_CARP || parent->if_carp == nullptr)
        return nullptr;
    return carp_ourether(cif_of(parent), eh, parent->if_type, source);
}

static ifaddr* carp_nd6_answer(ifnet* carp_interface, const in6_addr& target)
{
    ifnet* parent = static_cast<ifnet*>(carp_interface->if_carp);
    if (parent == nullptr || parent->if_carp == nullptr)
        return nullptr;
    // Another virtual host on the same parent may be the one that holds the target; the answer is
    // given only if the match lies on the interface that was asked about.
    ifaddr* ifa = carp_iamatch6(cif_of(parent), target);
    return ifa && ifa->ifa_ifp == carp_interface ? ifa : nullptr;
}

void carpattach(int)
{
    // Counters come before the hooks, which can bring in frames as soon as they are set. A second
    // call keeps the existing counters.
    if (carpstat_percpu == nullptr)
        carpstat_percpu = netstat_alloc(CARP_NSTATS);
    ether_hook.carp_input = carp_ether_input;
    ether_hook.carp_ourether = carp_bridge_ourether;
    nd6_carp_answer = carp_nd6_answer;
    if_clone_attach(&carp_cloner);
}
