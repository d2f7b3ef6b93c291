// The addresses of interfaces: the lists, their references, the link-level address, and the searches the
// protocols make.
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/device/pmf.h"
#include "kern/socket/domain.h"
#include "kern/socket/socket.h"
#include "kern/sync/mutex.h"
#include "kern/sync/pserialize.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/if.h"
#include "net/route.h"

void ifa_psref_init(ifaddr* ifa) { psref_target_init(&ifa->ifa_psref, ifa_psref_class); }

void ifaref(ifaddr* ifa) { atomic_inc_uint(reinterpret_cast<unsigned*>(&ifa->ifa_refcnt)); }

void ifafree(ifaddr* ifa)
{
    if (atomic_dec_uint_nv(reinterpret_cast<unsigned*>(&ifa->ifa_refcnt)) != 0)
        return;
    if (ifa->ifa_free)
        ifa->ifa_free(ifa);
    else
        kmem_delete(ifa);
}

void ifa_insert(ifnet* ifp, ifaddr* ifa)
{
    ifa->ifa_ifp = ifp;
    ifaref(ifa);
    mutex_guard held(ifnet_mtx);
    ifp->if_addrlist.push_back(ifa);
}

void ifa_remove(ifnet* ifp, ifaddr* ifa)
{
    {
        mutex_guard held(ifnet_mtx);
        ifp->if_addrlist.remove(ifa);
    }
    pserialize_perform(ifnet_psz);
    psref_target_destroy(&ifa->ifa_psref, ifa_psref_class);
    ifafree(ifa);
}

void ifa_acquire(ifaddr* ifa, psref* ref) { psref_acquire(ref, &ifa->ifa_psref, ifa_psref_class); }

void ifa_release(ifaddr* ifa, psref* ref)
{
    if (ifa)
        psref_release(ref, &ifa->ifa_psref, ifa_psref_class);
}

bool ifa_held(ifaddr* ifa) { return psref_held(&ifa->ifa_psref, ifa_psref_class); }

// The link-level address lives in one block with its record and its mask.
namespace {
struct link_ifaddr {
    ifaddr ifa;
    sockaddr_buffer address;
    sockaddr_buffer mask;
};
} // namespace

static void free_link_ifaddr(ifaddr* ifa) { kmem_delete(reinterpret_cast<link_ifaddr*>(ifa)); }

ifaddr* if_dl_create(const ifnet* ifp, const sockaddr_dl** sdlp)
{
    const uint8_t name_length = strnlen(ifp->if_xname, IFNAMSIZ);
    const uint8_t zeroes[UINT8_MAX] = {};
    auto* block = kmem_new<link_ifaddr>();

    auto* sdl = reinterpret_cast<sockaddr_dl*>(&block->address);
    sockaddr_dl_init(sdl, sizeof block->address, ifp->if_index, ifp->if_type, ifp->if_xname, name_length,
                     zeroes, ifp->if_addrlen);
    auto* mask = reinterpret_cast<sockaddr_dl*>(&block->mask);
    mask->sdl_len = sockaddr_dl_measure(name_length, 0);
    memset(mask->sdl_data, 0xff, name_length);

    ifaddr* ifa = &block->ifa;
    ifa->ifa_addr = &block->address.head;
    ifa->ifa_netmask = &block->mask.head;
    ifa->ifa_free = free_link_ifaddr;
    ifa->ifa_rtrequest = link_rtrequest;
    ifa_psref_init(ifa);
    *sdlp = sdl;
    return ifa;
}

// The active address is swapped with a reference of its own; the old one is released.
void if_activate_sadl(ifnet* ifp, ifaddr* ifa, const sockaddr_dl* sdl)
{
    ifaref(ifa);
    ifaddr* old;
    {
        spl_guard quiet(IPL_NET);
        old = std::exchange(ifp->if_dl, ifa);
        ifp->if_sadl = sdl;
    }
    if (old)
        ifafree(old);
}

void if_alloc_sadl(ifnet* ifp)
{
    if (ifp->if_sadl)
        if_free_sadl(ifp, false);
    const sockaddr_dl* sdl;
    ifaddr* ifa = if_dl_create(ifp, &sdl);
    ifa_insert(ifp, ifa);
    if_activate_sadl(ifp, ifa, sdl);
}

void if_set_sadl(ifnet* ifp, const void* address, uint8_t length, bool factory)
{
    ifp->if_addrlen = length;
    if_alloc_sadl(ifp);
    auto* sdl = const_cast<sockaddr_dl*>(ifp->if_sadl);
    sockaddr_dl_setaddr(sdl, sdl->sdl_len, address, length);
    if (!factory)
        return;
    if (ifp->if_hwdl)
        ifafree(std::exchange(ifp->if_hwdl, nullptr));
    const sockaddr_dl* hardware;
    ifaddr* ifa = if_dl_create(ifp, &hardware);
    sockaddr_dl_setaddr(const_cast<sockaddr_dl*>(hardware), hardware->sdl_len, address, length);
    ifaref(ifa);
    ifp->if_hwdl = ifa;
}

void if_free_sadl(ifnet* ifp, bool factory)
{
    if (factory && ifp->if_hwdl)
        ifafree(std::exchange(ifp->if_hwdl, nullptr));
    ifaddr* ifa = ifp->if_dl;
    if (ifa == nullptr)
        return;
    if (ifp->if_addrlist.contains(ifa))
        ifa_remove(ifp, ifa);
    {
        spl_guard quiet(IPL_NET);
        ifp->if_dl = nullptr;
        ifp->if_sadl = nullptr;
    }
    ifafree(ifa);
}

// Searches. All are made in read sections; the _psref forms hold what they found.
static bool same_address(const sockaddr* a, const sockaddr* b)
{
    return a && b && a->sa_family == b->sa_family && sockaddr_cmp(a, b) == 0;
}

ifaddr* ifa_ifwithaddr(const sockaddr* address)
{
    for (ifnet* ifp : ifnet_pslist)
        for (ifaddr* ifa : ifp->if_addrlist) {
            if (same_address(ifa->ifa_addr, address))
                return ifa;
            if ((ifp->if_flags & IFF_BROADCAST) && same_address(ifa->ifa_dstaddr, address))
                return ifa;
        }
    return nullptr;
}

ifaddr* ifa_ifwithaddr_psref(const sockaddr* address, psref* ref)
{
    pserialize_read_guard reading;
    ifaddr* ifa = ifa_ifwithaddr(address);
    if (ifa)
        ifa_acquire(ifa, ref);
    return ifa;
}

ifaddr* ifa_ifwithdstaddr(const sockaddr* address)
{
    for (ifnet* ifp : ifnet_pslist)
        if (ifp->if_flags & IFF_POINTOPOINT)
            for (ifaddr* ifa : ifp->if_addrlist)
                if (same_address(ifa->ifa_dstaddr, address))
                    return ifa;
    return nullptr;
}

// Whether `address` lies in the network of `ifa`, comparing the bytes that its mask covers.
static bool in_network(const ifaddr* ifa, const sockaddr* address)
{
    const sockaddr* mask = ifa->ifa_netmask;
    if (mask == nullptr || ifa->ifa_addr->sa_family != address->sa_family)
        return false;
    const auto* a = reinterpret_cast<const uint8_t*>(address);
    const auto* b = reinterpret_cast<const uint8_t*>(ifa->ifa_addr);
    const auto* m = reinterpret_cast<const uint8_t*>(mask);
    for (unsigned i = SOCKADDR_HEAD_SIZE; i < mask->sa_len; i++) {
        const uint8_t left = i < address->sa_len ? a[i] : 0, right = i < ifa->ifa_addr->sa_len ? b[i] : 0;
        if ((left ^ right) & m[i])
            return false;
    }
    return true;
}

static unsigned mask_bits(const sockaddr* mask)
{
    unsigned bits = 0;
    const auto* m = reinterpret_cast<const uint8_t*>(mask);
    for (unsigned i = SOCKADDR_HEAD_SIZE; i < mask->sa_len; i++)
        bits += __builtin_popcount(m[i]);
    return bits;
}

ifaddr* ifa_ifwithnet(const sockaddr* address)
{
    if (address->sa_family == AF_LINK) {
        const auto* sdl = reinterpret_cast<const sockaddr_dl*>(address);
        if (sdl->sdl_index)
            if (ifnet* ifp = if_byindex(sdl->sdl_index))
                return ifp->if_dl;
    }
    ifaddr* best = nullptr;
    for (ifnet* ifp : ifnet_pslist)
        for (ifaddr* ifa : ifp->if_addrlist) {
            if (ifa->ifa_addr->sa_family != address->sa_family)
                continue;
            if (ifp->if_flags & IFF_POINTOPOINT) {
                if (same_address(ifa->ifa_dstaddr, address))
                    return ifa;
                continue;
            }
            if (in_network(ifa, address) &&
                (best == nullptr || mask_bits(ifa->ifa_netmask) > mask_bits(best->ifa_netmask)))
                best = ifa;
        }
    return best;
}

ifaddr* ifa_ifwithnet_psref(const sockaddr* address, psref* ref)
{
    pserialize_read_guard reading;
    ifaddr* ifa = ifa_ifwithnet(address);
    if (ifa)
        ifa_acquire(ifa, ref);
    return ifa;
}

ifaddr* ifa_ifwithaf(int family)
{
    for (ifnet* ifp : ifnet_pslist)
        for (ifaddr* ifa : ifp->if_addrlist)
            if (ifa->ifa_addr->sa_family == family)
                return ifa;
    return nullptr;
}

// The address of the interface nearest to `address`: one equal to it or its peer, else one whose network
// holds it, else the interface's first of the family.
ifaddr* ifaof_ifpforaddr(const sockaddr* address, ifnet* ifp)
{
    if (address->sa_family >= AF_MAX)
        return nullptr;
    ifaddr* first = nullptr;
    for (ifaddr* ifa : ifp->if_addrlist) {
        if (ifa->ifa_addr->sa_family != address->sa_family)
            continue;
        if (first == nullptr)
            first = ifa;
        if (ifa->ifa_netmask == nullptr) {
            if (same_address(ifa->ifa_addr, address) || same_address(ifa->ifa_dstaddr, address))
                return ifa;
            continue;
        }
        if (ifp->if_flags & IFF_POINTOPOINT) {
            if (same_address(ifa->ifa_dstaddr, address))
                return ifa;
        } else if (in_network(ifa, address)) {
            return ifa;
        }
    }
    return first;
}

ifaddr* ifaof_ifpforaddr_psref(const sockaddr* address, ifnet* ifp, psref* ref)
{
    pserialize_read_guard reading;
    ifaddr* ifa = ifaof_ifpforaddr(address, ifp);
    if (ifa)
        ifa_acquire(ifa, ref);
    return ifa;
}

void if_purgeaddrs(ifnet* ifp, int family, void (*purge)(ifaddr*))
{
    for (ifaddr* ifa : ifp->if_addrlist.removable())
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == family)
            purge(ifa);
}

// The address part of an interface request.
int ifreq_setaddr(ioctl_word, ifreq* ifr, const sockaddr* sa)
{
    if (sa->sa_len > sizeof ifr->ifr_ifru.ifru_space)
        return EFBIG;
    memset(&ifr->ifr_ifru.ifru_space, 0, sizeof ifr->ifr_ifru.ifru_space);
    memcpy(&ifr->ifr_ifru.ifru_space, sa, sa->sa_len);
    return 0;
}

const sockaddr* ifreq_getaddr(ioctl_word, const ifreq* ifr) { return &ifr->ifr_ifru.ifru_addr; }

// The source preference of one of the interface's addresses.
int ifaddrpref_ioctl(socket*, ioctl_word command, void* data, ifnet* ifp)
{
    auto* request = static_cast<ifaddrprefreq*>(data);
    const auto* wanted = reinterpret_cast<const sockaddr*>(&request->ifap_addr);
    if (command != SIOCSIFADDRPREF && command != SIOCGIFADDRPREF)
        return EOPNOTSUPP;
    if (wanted->sa_len > sizeof request->ifap_addr || wanted->sa_len < SOCKADDR_HEAD_SIZE)
        return EINVAL;
    if (wanted->sa_family == AF_LINK)
        return EINVAL;
    psref ref;
    ifaddr* found = nullptr;
    {
        pserialize_read_guard reading;
        for (ifaddr* ifa : ifp->if_addrlist)
            if (same_address(ifa->ifa_addr, wanted)) {
                found = ifa;
                ifa_acquire(ifa, &ref);
                break;
            }
    }
    if (found == nullptr)
        return EADDRNOTAVAIL;
    if (command == SIOCSIFADDRPREF)
        found->ifa_preference = request->ifap_preference;
    else
        request->ifap_preference = found->ifa_preference;
    ifa_release(found, &ref);
    return 0;
}

// Network interfaces as devices: suspend stops them, resume brings back those that were up.
static bool network_suspend(device_t dev, const pmf_qual*)
{
    auto* ifp = static_cast<ifnet*>(device_pmf_class_private(dev));
    mutex_guard held(ifp->if_ioctl_lock);
    spl_guard quiet(IPL_VM);
    if_stop(ifp, 0);
    return true;
}

static bool network_resume(device_t dev, const pmf_qual*)
{
    auto* ifp = static_cast<ifnet*>(device_pmf_class_private(dev));
    {
        mutex_guard held(ifp->if_ioctl_lock);
        spl_guard quiet(IPL_VM);
        if (!(ifp->if_flags & IFF_UP))
            return true;
        ifp->if_flags &= ~IFF_RUNNING;
        if (if_init(ifp) != 0)
            aprint_normal_ifnet(ifp, "resume failed\n");
    }
    if_start_lock(ifp);
    return true;
}

static void network_deregister(device_t) {}

bool pmf_class_network_register(device* dev, ifnet* ifp)
{
    device_pmf_class_register(dev, ifp, network_suspend, network_resume, network_deregister);
    return true;
}

// A route through a link-level address really goes through the interface's address nearest to its
// destination: hand the route to that address and its own hook.
void link_rtrequest(int command, rtentry* rt, const rt_addrinfo* info)
{
    if (command != RTM_ADD || rt == nullptr || rt->rt_ifp == nullptr)
        return;
    ifaddr* ifa;
    {
        pserialize_read_guard reading;
        ifa = ifaof_ifpforaddr(rt_getkey(rt), rt->rt_ifp);
        if (ifa)
            ifaref(ifa);
    }
    if (ifa == nullptr)
        return;
    if (ifa != rt->rt_ifa)
        rt_replace_ifa(rt, ifa);
    if (ifa->ifa_rtrequest && ifa->ifa_rtrequest != link_rtrequest)
        ifa->ifa_rtrequest(command, rt, info);
    ifafree(ifa);
}

// The local route of an address of a point-to-point or loopback interface goes through the loopback, and
// keeps the address it is for.
void p2p_rtrequest(int command, rtentry* rt, const rt_addrinfo*)
{
    if (command != RTM_ADD || rt == nullptr || !(rt->rt_flags & RTF_LOCAL) || lo0ifp == nullptr)
        return;
    rt->rt_ifp = lo0ifp;
    ifaddr* ifa;
    {
        pserialize_read_guard reading;
        ifa = ifa_ifwithaddr(rt_getkey(rt));
        if (ifa)
            ifaref(ifa);
    }
    if (ifa == nullptr)
        return;
    if (ifa != rt->rt_ifa)
        rt_replace_ifa(rt, ifa);
    ifafree(ifa);
}
