// AppleTalk interface addresses: the address requests, choosing a free address by probing, the routes of a
// network range, and the look-ups by network that AARP, DDP and Ethernet output make.
#include "abi/errno.h"
#include "abi/sockio.h"
#include "appletalk/at_var.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/socket.h"
#include "kern/sync/pserialize.h"
#include "kern/sync/sleepq.h"
#include "kern/time/time.h"
#include "lib/endian.h"
#include "lib/string.h"

constinit list<atalk_ifaddr, &atalk_ifaddr::link> at_ifaddr;

constexpr int PROBES_PER_ADDRESS = 10;
constexpr int NODE_VALUES = 256;
constexpr uint8_t FIRST_RESERVED_NODE = 254; // 254 and 255 are never ours
constexpr uint16_t WHOLE_NETWORK = 0xffff;

sockaddr_at at_sockaddr(uint16_t net, uint8_t node, uint8_t port)
{
    sockaddr_at sat{};
    sat.sat_len = sizeof sat;
    sat.sat_family = AF_APPLETALK;
    sat.sat_port = port;
    sat.sat_addr.s_net = net;
    sat.sat_addr.s_node = node;
    return sat;
}

static const sockaddr* sa_of(const sockaddr_at* sat) { return reinterpret_cast<const sockaddr*>(sat); }

bool at_net_in(uint16_t net, uint16_t first, uint16_t last)
{
    return ntohs(net) >= ntohs(first) && ntohs(net) <= ntohs(last);
}

static bool is_appletalk(const ifaddr* ifa)
{
    return ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_APPLETALK;
}

atalk_ifaddr* at_first_on(ifnet* ifp)
{
    for (atalk_ifaddr* aa : at_ifaddr)
        if (aa->ifaddr.ifa_ifp == ifp)
            return aa;
    return nullptr;
}

atalk_ifaddr* at_ifawithnet(const sockaddr_at* sat, ifnet* ifp)
{
    for (ifaddr* ifa : ifp->if_addrlist) {
        if (!is_appletalk(ifa))
            continue;
        atalk_ifaddr* aa = aa_of(ifa);
        if (aa->addr.sat_addr.s_net == sat->sat_addr.s_net)
            return aa;
        if (aa->flags & AAF_PHASE2 && at_net_in(sat->sat_addr.s_net, aa->first_net, aa->last_net))
            return aa;
    }
    return nullptr;
}

bool at_broadcast(const sockaddr_at* sat)
{
    if (sat->sat_addr.s_node != ATADDR_BCAST)
        return false;
    if (sat->sat_addr.s_net == ATADDR_ANYNET)
        return true;
    for (const atalk_ifaddr* aa : at_ifaddr)
        if (aa->ifaddr.ifa_ifp->if_flags & IFF_BROADCAST &&
            at_net_in(sat->sat_addr.s_net, aa->first_net, aa->last_net))
            return true;
    return false;
}

int at_print(char* buffer, size_t size, const at_addr* address)
{
    return snprintf(buffer, size, "%hu.%hhu", ntohs(address->s_net), address->s_node);
}

int sat_print(char* buffer, size_t size, const sockaddr* sa)
{
    const auto* sat = reinterpret_cast<const sockaddr_at*>(sa);
    constexpr size_t ADDRESS_TEXT = 10; // "65535.255" and its end
    char address[ADDRESS_TEXT];
    at_print(address, sizeof address, &sat->sat_addr);
    if (sat->sat_port == ATADDR_ANYPORT)
        return snprintf(buffer, size, "%s", address);
    return snprintf(buffer, size, "%s:%hhu", address, sat->sat_port);
}

int sockaddr_at_cmp(const sockaddr* a, const sockaddr* b)
{
    constexpr size_t FIRST = offsetof(sockaddr_at, sat_addr), MOST = 8;
    const size_t shorter = min(a->sa_len, b->sa_len);
    const size_t length = shorter > FIRST ? min(shorter - FIRST, MOST) : 0;
    if (const int order = memcmp(reinterpret_cast<const uint8_t*>(a) + FIRST,
                                 reinterpret_cast<const uint8_t*>(b) + FIRST, length))
        return order;
    return int(a->sa_len) - int(b->sa_len);
}

// One route: a host route through the record's destination when the mask names a node, else a network
// route through our address.
static int aa_dosingleroute(atalk_ifaddr* aa, const at_addr& address, const at_addr& mask, int command,
                            int flags)
{
    const sockaddr_at destination = at_sockaddr(address.s_net, address.s_node);
    const sockaddr_at netmask = at_sockaddr(mask.s_net, mask.s_node);
    const bool host = mask.s_node != 0;
    const sockaddr* gateway = host ? aa->ifaddr.ifa_dstaddr : sa_of(&aa->addr);
    return rtrequest(command, sa_of(&destination), gateway, sa_of(&netmask), flags | (host ? RTF_HOST : 0),
                     nullptr);
}

// Routes for a range of networks (host order), each a block of 2^k networks aligned on its size. An add that
// fails takes out again the routes it put in, and only those: the one refused may be another address's.
static int aa_dorangeroute(atalk_ifaddr* aa, unsigned first, unsigned last, int command)
{
    if (first > last)
        return EINVAL;
    for (unsigned net = first; net <= last;) {
        unsigned size = 1;
        while (size < 0x10000 && net % (size * 2) == 0 && net + size * 2 - 1 <= last)
            size *= 2;
        const at_addr address = {.s_net = htons(uint16_t(net)), .s_node = 0, .s_pad = 0};
        const at_addr mask = {.s_net = htons(uint16_t(~(size - 1))), .s_node = 0, .s_pad = 0};
        if (command != RTM_ADD) {
            (void)aa_dosingleroute(aa, address, mask, command, 0);
        } else if (const int error = aa_dosingleroute(aa, address, mask, RTM_ADD, RTF_UP)) {
            if (net > first)
                (void)aa_dorangeroute(aa, first, net - 1, RTM_DELETE);
            return error;
        }
        net += size;
    }
    return 0;
}

static const at_addr ANY_ADDRESS = {};

static void at_scrub(ifnet* ifp, atalk_ifaddr* aa)
{
    if (!(aa->flags & AAF_ROUTE))
        return;
    if (ifp->if_flags & IFF_LOOPBACK)
        (void)aa_dosingleroute(aa, aa->addr.sat_addr, aa->netmask.sat_addr, RTM_DELETE, 0);
    else if (ifp->if_flags & IFF_POINTOPOINT)
        (void)aa_dosingleroute(aa, ANY_ADDRESS, ANY_ADDRESS, RTM_DELETE, 0);
    else if (ifp->if_flags & IFF_BROADCAST)
        (void)aa_dorangeroute(aa, ntohs(aa->first_net), ntohs(aa->last_net), RTM_DELETE);
    aa->flags &= ~AAF_ROUTE;
    aa->ifaddr.ifa_flags &= ~IFA_ROUTE;
}

static int install_routes(ifnet* ifp, atalk_ifaddr* aa)
{
    if (ifp->if_flags & IFF_BROADCAST)
        return aa_dorangeroute(aa, ntohs(aa->first_net), ntohs(aa->last_net), RTM_ADD);
    if (ifp->if_flags & IFF_POINTOPOINT)
        return aa_dosingleroute(aa, ANY_ADDRESS, ANY_ADDRESS, RTM_ADD, RTF_UP);
    if (ifp->if_flags & IFF_LOOPBACK)
        return aa_dosingleroute(aa, aa->addr.sat_addr, aa->netmask.sat_addr, RTM_ADD, RTF_UP);
    return 0;
}

// Probes for one address: 0 when it is free, EAGAIN when someone defends it, or why probing stopped.
static int probe_one(ifnet* ifp, atalk_ifaddr* aa)
{
    aa->probe_count = PROBES_PER_ADDRESS;
    aa->flags |= AAF_PROBING;
    callout_reset(&aa->probe_timer, hz / 5, aarpprobe, ifp);
    if (mtsleep(aa, SLEEP_CATCH, "at_ifinit", 0, softnet_lock)) {
        printf("at_ifinit: timeout?!\n");
        return EINTR;
    }
    if (aa->dying || if_is_detaching(ifp))
        return ENXIO;
    return aa->flags & AAF_PROBING ? EAGAIN : 0;
}

// Tries the nodes of each network of the range in turn until one is free. The caller holds a reference.
static int probe_range(ifnet* ifp, atalk_ifaddr* aa, const sockaddr_at* sat, int networks)
{
    const unsigned first = ntohs(aa->first_net);
    const unsigned seconds = unsigned(time_second);
    unsigned net;
    if (aa->flags & AAF_PHASE2) {
        if (sat->sat_addr.s_net == ATADDR_ANYNET)
            net = networks == 1 ? first : first + seconds % unsigned(networks - 1);
        else if (at_net_in(sat->sat_addr.s_net, aa->first_net, aa->last_net))
            net = ntohs(sat->sat_addr.s_net);
        else
            return EINVAL;
    } else {
        net = ntohs(sat->sat_addr.s_net);
    }
    unsigned node = sat->sat_addr.s_node ? sat->sat_addr.s_node : seconds & 0xff;
    const unsigned step = seconds | 1;
    for (int tried = 0; tried < networks; tried++) {
        aa->addr.sat_addr.s_net = htons(uint16_t(net));
        for (int value = 0; value < NODE_VALUES; value++, node = (node + step) % NODE_VALUES) {
            if (node == ATADDR_ANYNODE || node >= FIRST_RESERVED_NODE)
                continue;
            aa->addr.sat_addr.s_node = uint8_t(node);
            const int error = probe_one(ifp, aa);
            if (error != EAGAIN)
                return error;
        }
        node = seconds & 0xff;
        net = (net - first + 1) % unsigned(networks) + first;
    }
    return EADDRINUSE;
}

// Phase 2 nodes probe, ask and answer on the AppleTalk multicast address, which an Ethernet interface
// filters out unless it has joined it. The driver may sleep: softnet_lock is let go meanwhile, while the
// caller's ioctl lock keeps the interface's other requests out.
static void at_multicast(ifnet* ifp, atalk_ifaddr* aa, bool join)
{
    if (!(aa->flags & AAF_PHASE2) || ifp->if_type != IFT_ETHER || aa->joined == join)
        return;
    sockaddr group{};
    group.sa_len = sizeof group;
    group.sa_family = AF_UNSPEC;
    memcpy(group.sa_data, atmulticastaddr, sizeof atmulticastaddr);
    aa->joined = join;
    mutex_exit(softnet_lock);
    (void)if_mcast_op(ifp, join ? SIOCADDMULTI : SIOCDELMULTI, &group);
    mutex_enter(softnet_lock);
}

static int at_ifinit(ifnet* ifp, atalk_ifaddr* aa, const sockaddr_at* sat)
{
    const sockaddr_at old_addr = aa->addr;
    const uint16_t old_first = aa->first_net, old_last = aa->last_net;
    auto restore = [&] {
        spl_guard raised(IPL_NET);
        aa->addr = old_addr;
        aa->first_net = old_first;
        aa->last_net = old_last;
    };

    {
        spl_guard raised(IPL_NET);
        aa->addr = at_sockaddr(0, 0);
        aa->addr.sat_range = sat->sat_range;
        aa->addr.sat_range.nr_phase = aa->flags & AAF_PHASE2 ? 2 : 1;
        aa->first_net = sat->sat_range.nr_firstnet;
        aa->last_net = sat->sat_range.nr_lastnet;
    }
    const int networks = int(ntohs(aa->last_net)) - int(ntohs(aa->first_net)) + 1;

    if (ifp->if_flags & IFF_LOOPBACK) {
        aa->addr.sat_addr.s_net = sat->sat_addr.s_net;
        aa->addr.sat_addr.s_node = sat->sat_addr.s_node;
    } else {
        // The record stays ours while we sleep on it, and at_purgeaddr waits for us to leave.
        ifaref(&aa->ifaddr);
        aa->probers++;
        at_multicast(ifp, aa, true);
        int error = probe_range(ifp, aa, sat, networks);
        callout_halt(&aa->probe_timer, softnet_lock);
        aa->flags &= ~AAF_PROBING;
        aa->probers--;
        if (aa->probers == 0)
            wakeup(&aa->probers);
        if (error == 0 && aa->dying)
            error = ENXIO;
        if (error) {
            restore();
            ifafree(&aa->ifaddr);
            return error;
        }
        ifafree(&aa->ifaddr);
    }

    if (const int error = if_addr_init(ifp, &aa->ifaddr, true)) {
        restore();
        return error;
    }

    aa->netmask = at_sockaddr(htons(WHOLE_NETWORK), 0);
    aa->broadaddr = at_sockaddr(0, 0);
    aa->ifaddr.ifa_metric = ifp->if_metric;
    if (ifp->if_flags & IFF_BROADCAST) {
        aa->broadaddr.sat_addr.s_node = ATADDR_BCAST;
        aa->ifaddr.ifa_dstaddr = reinterpret_cast<sockaddr*>(&aa->broadaddr);
    }
    if (const int error = install_routes(ifp, aa)) {
        restore();
        return error;
    }
    aa->ifaddr.ifa_flags |= IFA_ROUTE;
    aa->flags |= AAF_ROUTE;
    return 0;
}

static void atalk_ifaddr_free(ifaddr* ifa) { kmem_free(aa_of(ifa), sizeof(atalk_ifaddr)); }

void at_purgeaddr(ifaddr* ifa)
{
    KASSERT(mutex_owned(softnet_lock));
    atalk_ifaddr* aa = aa_of(ifa);
    ifnet* ifp = ifa->ifa_ifp;
    // A prober gives up; its callout must not outlive the record or the interface.
    aa->dying = true;
    callout_halt(&aa->probe_timer, softnet_lock);
    wakeup(aa);
    while (aa->probers)
        (void)mtsleep(&aa->probers, 0, "atpurge", 0, softnet_lock);
    at_scrub(ifp, aa);
    ifa_remove(ifp, ifa);
    if (at_ifaddr.contains(aa)) {
        spl_guard raised(IPL_NET);
        at_ifaddr.remove(aa);
        ifafree(ifa);
    }
}

void at_purgeif(ifnet* ifp)
{
    KASSERT(mutex_owned(softnet_lock));
    if_purgeaddrs(ifp, AF_APPLETALK, at_purgeaddr);
}

// Links a record allocated before softnet_lock was taken.
static atalk_ifaddr* new_record(atalk_ifaddr* aa, ifnet* ifp, bool phase2)
{
    callout_init(&aa->probe_timer, CALLOUT_MPSAFE);
    aa->addr = aa->broadaddr = aa->netmask = at_sockaddr(0, 0);
    aa->ifaddr.ifa_addr = reinterpret_cast<sockaddr*>(&aa->addr);
    aa->ifaddr.ifa_dstaddr = reinterpret_cast<sockaddr*>(&aa->addr);
    aa->ifaddr.ifa_netmask = reinterpret_cast<sockaddr*>(&aa->netmask);
    aa->ifaddr.ifa_ifp = ifp;
    aa->ifaddr.ifa_free = atalk_ifaddr_free;
    aa->ifaddr.ifa_refcnt = 1; // the list's
    ifa_psref_init(&aa->ifaddr);
    if (phase2)
        aa->flags |= AAF_PHASE2;
    {
        spl_guard raised(IPL_NET);
        atalk_ifaddr* head = at_ifaddr.first();
        if (head && head->ifaddr.ifa_ifp->if_flags & IFF_LOOPBACK)
            at_ifaddr.push_front(aa);
        else
            at_ifaddr.push_back(aa);
    }
    ifa_insert(ifp, &aa->ifaddr);
    return aa;
}

static bool same_address(const sockaddr_at* a, const sockaddr_at* b)
{
    return a->sat_len == b->sat_len && a->sat_family == b->sat_family &&
           a->sat_addr.s_net == b->sat_addr.s_net && a->sat_addr.s_node == b->sat_addr.s_node;
}

// From `from` on, the first record of the interface that passes `wanted`.
template <typename Wanted>
static atalk_ifaddr* scan_from(atalk_ifaddr* from, ifnet* ifp, Wanted wanted)
{
    for (atalk_ifaddr* aa = from; aa; aa = at_ifaddr.next(aa))
        if (aa->ifaddr.ifa_ifp == ifp && wanted(aa))
            return aa;
    return nullptr;
}

int at_control(ioctl_word command, void* data, ifnet* ifp)
{
    const bool is_set = command == SIOCSIFADDR, is_delete = command == SIOCDIFADDR,
               is_alias = command == SIOCAIFADDR, is_get = command == SIOCGIFADDR;
    if (!is_set && !is_delete && !is_alias && !is_get)
        return ENOTTY;
    if (!ifp)
        return ENXIO;
    // The address sits at the same place in both records.
    static_assert(offsetof(ifreq, ifr_ifru) == offsetof(ifaliasreq, ifra_addr));
    auto* sat = reinterpret_cast<sockaddr_at*>(&static_cast<ifreq*>(data)->ifr_ifru.ifru_addr);

    // Nothing waits for memory under softnet_lock: a record that may be needed is made first.
    struct spare_record {
        atalk_ifaddr* aa = nullptr;
        ~spare_record()
        {
            if (aa)
                kmem_free(aa, sizeof *aa);
        }
    } spare;
    if (is_set || is_alias)
        spare.aa = static_cast<atalk_ifaddr*>(kmem_zalloc(sizeof(atalk_ifaddr), KM_SLEEP));

    mutex_guard net(softnet_lock);
    atalk_ifaddr* aa = at_first_on(ifp);
    if ((is_delete || is_alias) && sat->sat_family == AF_APPLETALK) {
        aa = scan_from(aa, ifp, [&](atalk_ifaddr* candidate) { return same_address(&candidate->addr, sat); });
        if (is_delete && !aa)
            return EADDRNOTAVAIL;
    }

    if (is_get) {
        const uint8_t phase = sat->sat_range.nr_phase;
        aa = scan_from(aa, ifp, [&](atalk_ifaddr* candidate) {
            const bool phase2 = candidate->flags & AAF_PHASE2;
            return phase == 1 ? !phase2 : phase == 2 ? phase2 : true;
        });
        if (!aa)
            return EADDRNOTAVAIL;
        *sat = aa->addr;
        sat->sat_range.nr_phase = aa->flags & AAF_PHASE2 ? 2 : 1;
        sat->sat_range.nr_firstnet = aa->first_net;
        sat->sat_range.nr_lastnet = aa->last_net;
        return 0;
    }

    TRY(kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET, ifp,
                                reinterpret_cast<void*>(uintptr_t{command}), nullptr));
    if (is_delete) {
        if (!aa)
            return EADDRNOTAVAIL;
        ifaref(&aa->ifaddr); // across the multicast request, which lets go of softnet_lock
        at_multicast(ifp, aa, false);
        if (!aa->dying)
            at_purgeaddr(&aa->ifaddr);
        ifafree(&aa->ifaddr);
        return 0;
    }

    const bool phase1 = sat->sat_range.nr_phase == 1;
    aa = scan_from(aa, ifp,
                   [&](atalk_ifaddr* candidate) { return !(candidate->flags & AAF_PHASE2) == phase1; });
    if (aa && is_alias && same_address(sat, &aa->addr))
        return 0;
    const bool fresh = !aa;
    bool had_routes = false;
    if (fresh) {
        if (!spare.aa)
            return ENOBUFS;
        aa = new_record(std::exchange(spare.aa, nullptr), ifp, !phase1);
    } else {
        had_routes = aa->flags & AAF_ROUTE;
        at_scrub(ifp, aa);
    }
    const int error = at_ifinit(ifp, aa, sat);
    // A request that fails leaves the interface as it was: a record it made goes again, so that no address
    // of 0.0 stays behind to be bound to, and one that was there gets back the routes of its old address.
    if (error && fresh && !aa->dying) {
        ifaref(&aa->ifaddr);
        at_multicast(ifp, aa, false);
        if (!aa->dying)
            at_purgeaddr(&aa->ifaddr);
        ifafree(&aa->ifaddr);
    } else if (error && had_routes && !aa->dying && install_routes(ifp, aa) == 0) {
        aa->ifaddr.ifa_flags |= IFA_ROUTE;
        aa->flags |= AAF_ROUTE;
    }
    return error;
}
