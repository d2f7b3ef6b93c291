// VLAN interfaces: each carries the frames of one IEEE 802.1Q virtual LAN over a parent Ethernet interface,
// tagging what it sends and taking what arrives on the parent with its identifier.
//
// Locking: the link record (parent, tag, operations) is replaced whole, never changed once published; readers
// pin it with a psref inside a read section on the interface's pserialize object. Writers hold the
// interface's ioctl lock, then ifv_lock. The global hash of configured interfaces is written under
// vlan_hash_lock and read under vlan_psz.
#include "abi/if_vlan.h"
#include "abi/sockio.h"
#include "arch/mips/copy.h"
#include "arch/mips/curlwp.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/entropy/cprng.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/proc/lwp.h"
#include "kern/security/kauth.h"
#include "kern/socket/mbuf.h"
#include "kern/socket/socket.h"
#include "kern/sync/condvar.h"
#include "kern/sync/pserialize.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/if_ether.h"
#include "net/pfil.h"

struct vlan_softc;

struct vlan_mcast_ops {
    int (*add)(vlan_softc* ifv, ifreq* ifr);
    int (*del)(vlan_softc* ifv, ifreq* ifr);
    void (*purge)(vlan_softc* ifv);
};

struct vlan_linkmib {
    vlan_softc* ifvm_ifvlan;
    const vlan_mcast_ops* ifvm_msw;
    int32_t ifvm_mtufudge; // 4 when the parent cannot carry tagged frames of full size
    int32_t ifvm_mintu;
    uint16_t ifvm_proto;
    uint16_t ifvm_tag;
    ifnet* ifvm_p; // the parent, or null
    psref_target ifvm_psref;
};

constexpr size_t VLAN_MCAST_ADDR_MAX = 128;

struct vlan_mcast_entry {
    list_link<vlan_mcast_entry> mc_entries;
    ether_multi* mc_enm;
    union {
        sockaddr sa;
        uint8_t bytes[VLAN_MCAST_ADDR_MAX];
    } mc_addr;
};

constexpr uint32_t IFVF_PROMISC = 0x1; // the parent was made promiscuous for this interface

struct vlan_softc {
    ether_common ifv_ec; // first
    uint8_t ifv_lladdr[ETHER_ADDR_LEN];
    vlan_linkmib* ifv_mib;
    mutex ifv_lock;
    pserialize* ifv_psz;
    void* ifv_linkstate_hook;
    void* ifv_ifdetach_hook;
    list<vlan_mcast_entry, &vlan_mcast_entry::mc_entries> ifv_mc_listhead;
    hlist_link<vlan_softc> ifv_hash;
    uint32_t ifv_flags;
    bool ifv_stopping; // while an unconfiguring has let the locks go; waited for on ifv_stopped
    condvar ifv_stopped;
    bool ifv_dying; // once its destruction has begun: it is configured no more
};

inline vlan_softc* vlan_of(ifnet* ifp) { return static_cast<vlan_softc*>(ifp->if_softc); }

constexpr unsigned VLAN_HASH_SIZE = 32;
constexpr int32_t VLAN_MINTU = int32_t(ETHERMIN);
constexpr uint64_t VLAN_HWTAGGING_CAPS = 0x7ff80; // checksum offloads and segmentation, IPv4 and IPv6

static constinit mutex vlan_hash_lock{};
using vlan_chain = hlist<vlan_softc, &vlan_softc::ifv_hash>;
static vlan_chain* vlan_hash;
static pserialize* vlan_psz;
static psref_class* ifvm_psref_class;
static volatile unsigned nvlanifs;

static int vlan_clone_create(if_clone* cloner, int unit);
static int vlan_clone_destroy(ifnet* ifp);

static if_clone vlan_cloner = {
    .ifc_name = "vlan",
    .ifc_create = vlan_clone_create,
    .ifc_destroy = vlan_clone_destroy,
};

static unsigned tag_hash(uint16_t tag)
{
    const unsigned folded = tag ^ (tag >> 8);
    return (folded ^ (folded >> 2)) & (VLAN_HASH_SIZE - 1);
}

// A pinned link record, released at the end of the scope.
struct mib_ref : noncopyable {
    vlan_linkmib* mib = nullptr;
    psref ref;

    explicit mib_ref(vlan_softc* ifv)
    {
        pserialize_read_guard reading;
        mib = ifv->ifv_mib;
        if (mib)
            psref_acquire(&ref, &mib->ifvm_psref, ifvm_psref_class);
    }
    mib_ref() = default;
    ~mib_ref()
    {
        if (mib)
            psref_release(&ref, &mib->ifvm_psref, ifvm_psref_class);
    }
};

// Finds the interface of (parent, tag); the caller's ref pins its record.
static vlan_linkmib* vlan_lookup_tag_psref(ifnet* parent, uint16_t tag, psref* ref)
{
    pserialize_read_guard reading;
    for (vlan_softc* ifv : vlan_hash[tag_hash(tag)]) {
        vlan_linkmib* mib = ifv->ifv_mib;
        if (mib && mib->ifvm_tag == tag && mib->ifvm_p == parent) {
            psref_acquire(ref, &mib->ifvm_psref, ifvm_psref_class);
            return mib;
        }
    }
    return nullptr;
}

static vlan_linkmib* new_linkmib(vlan_softc* ifv)
{
    auto* mib = kmem_new<vlan_linkmib>();
    mib->ifvm_ifvlan = ifv;
    psref_target_init(&mib->ifvm_psref, ifvm_psref_class);
    return mib;
}

static void free_linkmib(vlan_linkmib* mib)
{
    psref_target_destroy(&mib->ifvm_psref, ifvm_psref_class);
    kmem_delete(mib);
}

// Publishes a new link record and waits until nobody uses the old one, which the caller then frees.
static vlan_linkmib* publish_linkmib(vlan_softc* ifv, vlan_linkmib* fresh)
{
    vlan_linkmib* old = ifv->ifv_mib;
    compiler_barrier();
    ifv->ifv_mib = fresh;
    pserialize_perform(ifv->ifv_psz);
    psref_target_destroy(&old->ifvm_psref, ifvm_psref_class);
    return old;
}

// Multicast on Ethernet parents: what the VLAN interface adds, it adds on the parent too.
static int vlan_ether_addmulti(vlan_softc* ifv, ifreq* ifr)
{
    const sockaddr* sa = ifreq_getaddr(SIOCADDMULTI, ifr);
    if (sa->sa_len > VLAN_MCAST_ADDR_MAX)
        return EINVAL;
    const int added = ether_addmulti(sa, &ifv->ifv_ec);
    if (added != ENETRESET)
        return added;
    auto* entry = static_cast<vlan_mcast_entry*>(kmem_zalloc(sizeof(vlan_mcast_entry), KM_NOSLEEP));
    int error = ENOMEM;
    if (entry) {
        uint8_t low[ETHER_ADDR_LEN], high[ETHER_ADDR_LEN];
        (void)ether_multiaddr(sa, low, high);
        {
            mutex_guard held(ifv->ifv_ec.ec_lock);
            entry->mc_enm = ether_lookup_multi(low, high, &ifv->ifv_ec);
        }
        memcpy(entry->mc_addr.bytes, sa, sa->sa_len);
        ifv->ifv_mc_listhead.push_front(entry);
        error = if_mcast_op(ifv->ifv_mib->ifvm_p, SIOCADDMULTI, &entry->mc_addr.sa);
        if (error == 0)
            return 0;
        ifv->ifv_mc_listhead.remove(entry);
        kmem_free(entry, sizeof *entry);
    }
    (void)ether_delmulti(sa, &ifv->ifv_ec);
    return error;
}

static int vlan_ether_delmulti(vlan_softc* ifv, ifreq* ifr)
{
    const sockaddr* sa = ifreq_getaddr(SIOCDELMULTI, ifr);
    uint8_t low[ETHER_ADDR_LEN], high[ETHER_ADDR_LEN];
    TRY(ether_multiaddr(sa, low, high));
    ether_multi* enm;
    {
        mutex_guard held(ifv->ifv_ec.ec_lock);
        enm = ether_lookup_multi(low, high, &ifv->ifv_ec);
    }
    if (enm == nullptr)
        return EINVAL;
    vlan_mcast_entry* entry = nullptr;
    for (vlan_mcast_entry* mc : ifv->ifv_mc_listhead)
        if (mc->mc_enm == enm)
            entry = mc;
    if (entry == nullptr)
        return EINVAL;
    const int removed = ether_delmulti(sa, &ifv->ifv_ec);
    if (removed != ENETRESET)
        return removed;
    const int error = if_mcast_op(ifv->ifv_mib->ifvm_p, SIOCDELMULTI, sa);
    if (error == 0) {
        ifv->ifv_mc_listhead.remove(entry);
        kmem_free(entry, sizeof *entry);
    } else {
        (void)ether_addmulti(sa, &ifv->ifv_ec);
    }
    return error;
}

static void vlan_ether_purgemulti(vlan_softc* ifv)
{
    vlan_linkmib* mib = ifv->ifv_mib;
    if (mib == nullptr)
        return;
    while (vlan_mcast_entry* entry = ifv->ifv_mc_listhead.pop_front()) {
        if (mib->ifvm_p)
            (void)if_mcast_op(mib->ifvm_p, SIOCDELMULTI, &entry->mc_addr.sa);
        kmem_free(entry, sizeof *entry);
    }
}

static constexpr vlan_mcast_ops vlan_ether_multisw = {vlan_ether_addmulti, vlan_ether_delmulti,
                                                      vlan_ether_purgemulti};
// A parent without a multicast filter of its own (L2TP) has nothing to program.
static int vlan_multi_nothing_ifreq(vlan_softc*, ifreq*) { return 0; }
static void vlan_multi_nothing(vlan_softc*) {}
static constexpr vlan_mcast_ops vlan_nothing_multisw = {vlan_multi_nothing_ifreq, vlan_multi_nothing_ifreq,
                                                        vlan_multi_nothing};

// The parent's hooks.
static void vlan_link_state_changed(void* arg)
{
    auto* ifv = static_cast<vlan_softc*>(arg);
    mib_ref held(ifv);
    if (held.mib && held.mib->ifvm_p)
        if_link_state_change(&ifv->ifv_ec.ec_if, held.mib->ifvm_p->if_link_state);
}

static void vlan_unconfig(ifnet* ifp);

static void vlan_ifdetach(void* arg)
{
    auto* ifp = static_cast<ifnet*>(arg);
    mutex_guard held(ifp->if_ioctl_lock);
    vlan_unconfig(ifp);
}

static int vlan_set_promisc(ifnet* ifp)
{
    vlan_softc* ifv = vlan_of(ifp);
    mib_ref held(ifv);
    if (held.mib == nullptr)
        return EBUSY;
    if (held.mib->ifvm_p == nullptr)
        return 0;
    if ((ifp->if_flags & IFF_PROMISC) && !(ifv->ifv_flags & IFVF_PROMISC)) {
        TRY(ifpromisc(held.mib->ifvm_p, true));
        ifv->ifv_flags |= IFVF_PROMISC;
    } else if (!(ifp->if_flags & IFF_PROMISC) && (ifv->ifv_flags & IFVF_PROMISC)) {
        TRY(ifpromisc(held.mib->ifvm_p, false));
        ifv->ifv_flags &= ~IFVF_PROMISC;
    }
    return 0;
}

static int vlan_ioctl(ifnet* ifp, ioctl_word command, void* data);

// Whether the parent is the interface or lies over it through VLAN interfaces. A VLAN interface may be
// another's parent and be unconfigured and configured again beneath it; over such a parent every frame
// sent would go round for ever. Each link record on the way is pinned until the next one is, which keeps
// the parent it names in place. A chain longer than there are VLAN interfaces counts as leading back.
static bool leads_back(ifnet* parent, const ifnet* ifp)
{
    psref refs[2];
    vlan_linkmib* pinned[2] = {nullptr, nullptr};
    const auto unpin = [&](unsigned slot) {
        if (vlan_linkmib* mib = std::exchange(pinned[slot], nullptr))
            psref_release(&refs[slot], &mib->ifvm_psref, ifvm_psref_class);
    };
    bool found = true;
    for (unsigned hop = 0; hop <= atomic_load_relaxed(&nvlanifs); hop++) {
        if (parent == ifp)
            break;
        if (parent->if_ioctl != vlan_ioctl) {
            found = false;
            break;
        }
        const unsigned slot = hop % 2;
        {
            pserialize_read_guard reading;
            pinned[slot] = vlan_of(parent)->ifv_mib;
            if (pinned[slot])
                psref_acquire(&refs[slot], &pinned[slot]->ifvm_psref, ifvm_psref_class);
        }
        unpin(!slot);
        if (pinned[slot] == nullptr || pinned[slot]->ifvm_p == nullptr) {
            found = false;
            break;
        }
        parent = pinned[slot]->ifvm_p;
    }
    unpin(0);
    unpin(1);
    return found;
}

// Gives the interface a parent and a tag.
static int vlan_config(vlan_softc* ifv, ifnet* parent, uint16_t tag)
{
    ifnet* ifp = &ifv->ifv_ec.ec_if;
    const uint16_t vid = tag & EVL_VLID_MASK;
    if (vid == EVL_VLID_NULL || vid == EVL_VLID_RESERVED)
        return EINVAL;
    vlan_linkmib* fresh = new_linkmib(ifv);
    mutex_guard held(&ifv->ifv_lock);
    auto failed = [&](int error) {
        free_linkmib(fresh);
        return error;
    };
    vlan_linkmib* old = ifv->ifv_mib;
    if (ifv->ifv_dying)
        return failed(ENXIO);
    if (old->ifvm_p || ifv->ifv_stopping)
        return failed(EBUSY);
    {
        psref ref;
        if (vlan_linkmib* other = vlan_lookup_tag_psref(parent, vid, &ref)) {
            psref_release(&ref, &other->ifvm_psref, ifvm_psref_class);
            return failed(EEXIST);
        }
    }
    const uint8_t* address;
    switch (parent->if_type) {
    case IFT_ETHER:
        fresh->ifvm_msw = &vlan_ether_multisw;
        address = CLLADDR(parent->if_sadl);
        break;
    case IFT_L2TP:
        fresh->ifvm_msw = &vlan_nothing_multisw;
        address = ifv->ifv_lladdr;
        break;
    default:
        return failed(EPROTONOSUPPORT);
    }
    if (leads_back(parent, ifp))
        return failed(ELOOP);
    fresh->ifvm_mintu = VLAN_MINTU;
    if (const int error = ether_add_vlantag(parent, tag, nullptr))
        return failed(error);
    ether_common* pec = ether_of(parent);
    fresh->ifvm_mtufudge = pec->ec_capenable & ETHERCAP_VLAN_MTU ? 0 : int32_t(ETHER_VLAN_ENCAP_LEN);
    if (pec->ec_capabilities & ETHERCAP_VLAN_HWTAGGING)
        ifp->if_capabilities = parent->if_capabilities & VLAN_HWTAGGING_CAPS;

    ether_ifattach(ifp, address);
    ifp->if_hdrlen = ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
    fresh->ifvm_tag = vid;
    fresh->ifvm_p = parent;
    ifp->if_mtu = uint32_t(int32_t(parent->if_mtu) - fresh->ifvm_mtufudge);
    ifp->if_flags = parent->if_flags & (IFF_UP | IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_type = IFT_ETHER;
    {
        mutex_guard hash(&vlan_hash_lock);
        vlan_hash[tag_hash(vid)].push_front(ifv);
    }
    free_linkmib(publish_linkmib(ifv, fresh));
    ifv->ifv_ifdetach_hook = if_detachhook_establish(parent, vlan_ifdetach, ifp);
    ifv->ifv_linkstate_hook = if_linkstate_change_establish(parent, vlan_link_state_changed, ifv);
    if_link_state_change(ifp, parent->if_link_state);
    return 0;
}

// Takes parent and tag away; called with the interface's ioctl lock held, which it lets go of meanwhile.
static void vlan_unconfig(ifnet* ifp)
{
    vlan_softc* ifv = vlan_of(ifp);
    vlan_linkmib* fresh = new_linkmib(ifv);
    mutex_enter(&ifv->ifv_lock);
    // Another unconfiguring is under way with the locks let go: it ends before this one looks, and before
    // a destruction goes on to free the interface beneath it. It takes the ioctl lock back at its end.
    while (ifv->ifv_stopping) {
        mutex_exit(ifp->if_ioctl_lock);
        cv_wait(&ifv->ifv_stopped, &ifv->ifv_lock);
        mutex_exit(&ifv->ifv_lock);
        mutex_enter(ifp->if_ioctl_lock);
        mutex_enter(&ifv->ifv_lock);
    }
    vlan_linkmib* old = ifv->ifv_mib;
    if (old->ifvm_p == nullptr) {
        mutex_exit(&ifv->ifv_lock);
        free_linkmib(fresh);
        return;
    }
    ifp->if_flags &= ~(IFF_UP | IFF_RUNNING);
    // The parent is pinned until its hooks are gone: its own departure, meanwhile, would find this
    // interface stopping or without a parent, pass over it and free the parent under the calls below.
    ifnet* parent = old->ifvm_p;
    psref parent_ref;
    if_acquire(parent, &parent_ref);
    fresh->ifvm_msw = old->ifvm_msw;
    old->ifvm_msw->purge(ifv);

    (void)ether_del_vlantag(parent, old->ifvm_tag);
    ifv->ifv_stopping = true;
    mutex_exit(&ifv->ifv_lock);
    mutex_exit(ifp->if_ioctl_lock);
    ether_ifdetach(ifp);
    mutex_enter(ifp->if_ioctl_lock);
    mutex_enter(&ifv->ifv_lock);
    if_free_sadl(ifp, true);
    ifp->if_ioctl = vlan_ioctl;
    ifp->if_type = IFT_L2VLAN;
    ifp->if_addrlen = 0;
    ifp->if_dlt = 0;
    if_alloc_sadl(ifp);

    ifp->if_mtu = 0;
    ifv->ifv_flags = 0;
    {
        mutex_guard hash(&vlan_hash_lock);
        vlan_chain::remove(ifv);
    }
    pserialize_perform(vlan_psz);
    (void)publish_linkmib(ifv, fresh);
    if_link_state_change(ifp, LINK_STATE_DOWN);

    // The parent's hooks go without the ioctl lock: taking the link-state hook away waits for the link-state
    // work, which may be handing a change to this very interface and waits for its ioctl lock. Meanwhile the
    // interface may be configured again, with hooks of its own on another parent: these are taken first.
    void* const linkstate_hook = std::exchange(ifv->ifv_linkstate_hook, nullptr);
    void* const detach_hook = std::exchange(ifv->ifv_ifdetach_hook, nullptr);
    mutex_exit(ifp->if_ioctl_lock);
    if_linkstate_change_disestablish(parent, linkstate_hook, &ifv->ifv_lock);
    if_detachhook_disestablish(parent, detach_hook, &ifv->ifv_lock);
    mutex_exit(&ifv->ifv_lock);
    if_put(parent, &parent_ref);
    mutex_enter(ifp->if_ioctl_lock);

    kmem_delete(old);
    {
        // The groups its IPv6 addresses joined left the parent with the multicast list: they go with the
        // addresses, which a new link gets anew.
        mutex_guard net(softnet_lock);
        in6_ifdetach(ifp);
    }
    if_down_locked(ifp);
    ifp->if_capabilities = ifp->if_capenable = 0;
    mutex_guard held(&ifv->ifv_lock);
    ifv->ifv_stopping = false;
    cv_broadcast(&ifv->ifv_stopped);
}

static int vlan_setvlan(ifnet* ifp, ifreq* ifr)
{
    vlan_softc* ifv = vlan_of(ifp);
    TRY(kauth_authorize_network(curlwp->cred, KAUTH_NETWORK_INTERFACE, KAUTH_NETWORK_INTERFACE_SET_PRIVATE,
                                ifp, SIOCSETVLAN, nullptr));
    vlan_req vlr;
    TRY(copyin(user_ptr<const void>(ifr->ifr_ifru.ifru_data), &vlr, sizeof vlr));
    if (vlr.vlr_parent[0] == '\0') {
        int error = 0;
        {
            mib_ref held(ifv);
            if (held.mib == nullptr)
                return EBUSY;
            if (held.mib->ifvm_p && (ifp->if_flags & IFF_PROMISC) && (ifv->ifv_flags & IFVF_PROMISC))
                error = ifpromisc(held.mib->ifvm_p, false);
        }
        vlan_unconfig(ifp);
        return error;
    }
    if (vlr.vlr_tag & ~EVL_VLID_MASK)
        return EINVAL;
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, vlr.vlr_parent, IFNAMSIZ);
    // The parent is held until it knows of this interface: configuring sleeps, and a parent destroyed
    // meanwhile would be freed under it. Once configured, the parent's detach hook takes the interface off it
    // first, and that waits for this interface's ioctl lock.
    psref parent_ref;
    ifnet* parent;
    {
        pserialize_read_guard reading;
        parent = ifunit(name);
        if (parent == nullptr)
            return ENOENT;
        if_acquire(parent, &parent_ref);
    }
    const int configured = vlan_config(ifv, parent, vlr.vlr_tag);
    if_put(parent, &parent_ref);
    TRY(configured);
    const int error = vlan_set_promisc(ifp);
    if (error == 0)
        ifp->if_flags |= IFF_RUNNING;
    // Its IPv4 groups, kept with its addresses while it had no parent, left the old parent's filter. They
    // are reported on the new link once the interface runs.
    mutex_guard net(softnet_lock);
    in_restore_groups(ifp);
    return error;
}

static int vlan_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    vlan_softc* ifv = vlan_of(ifp);
    auto* ifr = static_cast<ifreq*>(data);
    switch (command) {
    case SIOCSETVLAN:
        return vlan_setvlan(ifp, ifr);
    case SIOCGETVLAN: {
        vlan_req vlr;
        memset(&vlr, 0, sizeof vlr);
        {
            mib_ref held(ifv);
            if (held.mib == nullptr)
                return EBUSY;
            if (held.mib->ifvm_p) {
                snprintf(vlr.vlr_parent, sizeof vlr.vlr_parent, "%s", held.mib->ifvm_p->if_xname);
                vlr.vlr_tag = held.mib->ifvm_tag;
            }
        }
        return copyout(&vlr, user_ptr<void>(ifr->ifr_ifru.ifru_data), sizeof vlr);
    }
    case SIOCSIFFLAGS: {
        TRY(ifioctl_common(ifp, command, data));
        mib_ref held(ifv);
        if (held.mib == nullptr)
            return EBUSY;
        return held.mib->ifvm_p ? vlan_set_promisc(ifp) : 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        mutex_guard held(&ifv->ifv_lock);
        vlan_linkmib* mib = ifv->ifv_mib;
        // An unconfiguring takes the Ethernet half away with the locks let go, while the old link is still
        // published.
        if (mib == nullptr || ifv->ifv_stopping)
            return EBUSY;
        if (mib->ifvm_p == nullptr)
            return EINVAL;
        return command == SIOCADDMULTI ? mib->ifvm_msw->add(ifv, ifr) : mib->ifvm_msw->del(ifv, ifr);
    }
    case SIOCSIFMTU: {
        mib_ref held(ifv);
        if (held.mib == nullptr)
            return EBUSY;
        if (held.mib->ifvm_p == nullptr)
            return EINVAL;
        const int32_t mtu = ifr->ifr_ifru.ifru_mtu;
        if (mtu > int32_t(held.mib->ifvm_p->if_mtu) - held.mib->ifvm_mtufudge ||
            mtu < held.mib->ifvm_mintu - held.mib->ifvm_mtufudge)
            return EINVAL;
        const int error = ifioctl_common(ifp, command, data);
        return error == ENETRESET ? 0 : error;
    }
    case SIOCSIFCAP: {
        mib_ref held(ifv);
        if (held.mib == nullptr)
            return EBUSY;
        if (held.mib->ifvm_p == nullptr)
            return EINVAL;
        const auto* request = static_cast<ifcapreq*>(data);
        if ((request->ifcr_capabilities & held.mib->ifvm_p->if_capenable) != request->ifcr_capabilities)
            return EINVAL;
        const int error = ifioctl_common(ifp, command, data);
        return error == ENETRESET ? 0 : error;
    }
    case SIOCINITIFADDR: {
        mib_ref held(ifv);
        if (held.mib == nullptr)
            return EBUSY;
        if (held.mib->ifvm_p == nullptr)
            return EINVAL;
        ifp->if_flags |= IFF_UP;
        auto* ifa = static_cast<ifaddr*>(data);
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET && ether_hook.arp_ifinit)
            ether_hook.arp_ifinit(ifp, ifa);
        return 0;
    }
    default:
        return ether_ioctl(ifp, command, data);
    }
}

// Tags a frame for the parent, in the packet header when the parent's hardware inserts it.
static int vlan_tag_frame(const vlan_linkmib* mib, mbuf** mp)
{
    if (ether_of(mib->ifvm_p)->ec_capenable & ETHERCAP_VLAN_HWTAGGING) {
        (*mp)->pkthdr.vlan_tag = mib->ifvm_tag;
        (*mp)->flags |= MF_VLANTAG;
        return 0;
    }
    const int error = ether_inject_vlantag(mp, ETHERTYPE_VLAN, mib->ifvm_tag);
    if (error)
        printf("%s: unable to inject VLAN tag", mib->ifvm_p->if_xname);
    return error;
}

static bool is_tagged(const mbuf* m)
{
    const auto* eh = m->data_as<ether_header>();
    return (eh->ether_type[0] << 8 | eh->ether_type[1]) == ETHERTYPE_VLAN;
}

static int vlan_transmit(ifnet* ifp, mbuf* m)
{
    if (m->len < int(ETHER_HDR_LEN) && !(m = m_pullup(m, ETHER_HDR_LEN))) {
        if_statinc(ifp, if_oerrors);
        return ENOBUFS;
    }
    if (is_tagged(m)) {
        m_freem(m);
        if_statinc(ifp, if_noproto);
        return EPROTONOSUPPORT;
    }
    mib_ref held(vlan_of(ifp));
    if (held.mib == nullptr || held.mib->ifvm_p == nullptr) {
        m_freem(m);
        return ENETDOWN;
    }
    const uint64_t length = uint64_t(m->pkthdr.len);
    const bool multicast = m->flags & MF_MCAST;
    bpf_mtap(ifp, m, BPF_TAP_OUT);
    TRY(pfil_run_hooks(ifp->if_pfil, &m, ifp, PFIL_OUT));
    if (m == nullptr)
        return 0;
    TRY(vlan_tag_frame(held.mib, &m));
    ifnet* parent = held.mib->ifvm_p;
    if (!(parent->if_flags & IFF_RUNNING)) {
        m_freem(m);
        return ENETDOWN;
    }
    const int error = if_transmit_lock(parent, m);
    if (error) {
        if_statinc(ifp, if_oerrors);
        return error;
    }
    if_statadd2(ifp, if_opackets, 1, if_obytes, length);
    if (multicast)
        if_statinc(ifp, if_omcasts);
    return 0;
}

static void vlan_start(ifnet* ifp)
{
    mib_ref held(vlan_of(ifp));
    if (held.mib == nullptr || held.mib->ifvm_p == nullptr)
        return;
    ifp->if_flags |= IFF_OACTIVE;
    while (mbuf* m = ifq_dequeue(&ifp->if_snd)) {
        if (m->len < int(ETHER_HDR_LEN) && !(m = m_pullup(m, ETHER_HDR_LEN))) {
            if_statinc(ifp, if_oerrors);
            continue;
        }
        if (is_tagged(m)) {
            m_freem(m);
            if_statinc(ifp, if_noproto);
            continue;
        }
        bpf_mtap(ifp, m, BPF_TAP_OUT);
        if (vlan_tag_frame(held.mib, &m) != 0)
            continue;
        if (!(held.mib->ifvm_p->if_flags & IFF_RUNNING)) {
            m_freem(m);
            continue;
        }
        if (if_transmit_lock(held.mib->ifvm_p, m) != 0)
            if_statinc(ifp, if_oerrors);
        else
            if_statinc(ifp, if_opackets);
    }
    ifp->if_flags &= ~IFF_OACTIVE;
}

// A tagged frame from a parent: taken (null) when an interface of its identifier has it.
static mbuf* vlan_input(ifnet* parent, mbuf* m)
{
    const uint16_t vid = m->pkthdr.vlan_tag & EVL_VLID_MASK;
    psref ref;
    vlan_linkmib* mib = vlan_lookup_tag_psref(parent, vid, &ref);
    if (mib == nullptr)
        return m;
    struct release {
        vlan_linkmib* mib;
        psref* ref;
        ~release() { psref_release(ref, &mib->ifvm_psref, ifvm_psref_class); }
    } held{mib, &ref};
    ifnet* ifp = &mib->ifvm_ifvlan->ifv_ec.ec_if;
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) {
        m_freem(m);
        if_statinc(parent, if_noproto);
        return nullptr;
    }
    m->flags &= ~MF_VLANTAG;
    const auto* eh = m->data_as<ether_header>();
    if (!(m->flags & (MF_BCAST | MF_MCAST)) && (parent->if_flags & IFF_PROMISC) &&
        !(ifp->if_flags & IFF_PROMISC) &&
        memcmp(eh->ether_dhost, CLLADDR(ifp->if_sadl), ETHER_ADDR_LEN) != 0) {
        m_freem(m);
        if_statinc(ifp, if_ierrors);
        return nullptr;
    }
    m->pkthdr.rcvif = ifp->if_index;
    if (pfil_run_hooks(parent->if_pfil, &m, parent, PFIL_IN) != 0 || m == nullptr) {
        m_freem(m);
        return nullptr;
    }
    m->flags &= ~MF_PROMISC;
    if_input(ifp, m);
    return nullptr;
}

static int vlan_clone_create(if_clone*, int unit)
{
    auto* ifv = kmem_new<vlan_softc>();
    ifv->ifv_mib = new_linkmib(ifv);
    const uint32_t random[2] = {cprng_fast32(), cprng_fast32()};
    memcpy(ifv->ifv_lladdr, random, sizeof ifv->ifv_lladdr);
    ifv->ifv_lladdr[0] = uint8_t((ifv->ifv_lladdr[0] & ~0x01) | 0x02); // unicast, locally administered
    mutex_init(&ifv->ifv_lock, MUTEX_DEFAULT, IPL_NONE);
    cv_init(&ifv->ifv_stopped, "vlanstop");
    ifv->ifv_psz = pserialize_create();
    atomic_inc_uint(&nvlanifs);

    ifnet* ifp = &ifv->ifv_ec.ec_if;
    if_initname(ifp, vlan_cloner.ifc_name, unit);
    ifp->if_softc = ifv;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_extflags = IFEF_MPSAFE;
    ifp->if_start = vlan_start;
    ifp->if_transmit = vlan_transmit;
    ifp->if_ioctl = vlan_ioctl;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_initialize(ifp);
    ifp->if_percpuq = if_percpuq_create(ifp);
    ifp->if_link_state = LINK_STATE_DOWN;
    ifp->if_type = IFT_L2VLAN;
    ifp->if_addrlen = 0;
    ifp->if_dlt = 0;
    if_alloc_sadl(ifp);
    if_register(ifp);
    return 0;
}

static int vlan_clone_destroy(ifnet* ifp)
{
    vlan_softc* ifv = vlan_of(ifp);
    atomic_dec_uint(&nvlanifs);
    {
        // A request that found the interface before it went could configure it again after this
        // unconfiguring, and leave it in the hash and on a parent's hooks when it is freed.
        mutex_guard held(ifp->if_ioctl_lock);
        {
            mutex_guard config(&ifv->ifv_lock);
            ifv->ifv_dying = true;
        }
        vlan_unconfig(ifp);
    }
    if_detach(ifp);
    free_linkmib(ifv->ifv_mib);
    pserialize_destroy(ifv->ifv_psz);
    cv_destroy(&ifv->ifv_stopped);
    mutex_destroy(&ifv->ifv_lock);
    kmem_delete(ifv);
    return 0;
}

MODULE(MODULE_CLASS_DRIVER, if_vlan, nullptr);

static int if_vlan_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        nvlanifs = 0;
        mutex_init(&vlan_hash_lock, MUTEX_DEFAULT, IPL_NONE);
        vlan_psz = pserialize_create();
        ifvm_psref_class = psref_class_create("vlanlinkmib", IPL_SOFTNET);
        if_clone_attach(&vlan_cloner);
        vlan_hash = static_cast<vlan_chain*>(kmem_zalloc(VLAN_HASH_SIZE * sizeof vlan_hash[0], KM_SLEEP));
        if_vlan_vlan_input_hook.set(vlan_input);
        return 0;
    case MODULE_CMD_FINI:
        if (nvlanifs)
            return EBUSY;
        for (unsigned i = 0; i < VLAN_HASH_SIZE; i++)
            if (!vlan_hash[i].empty())
                return EBUSY;
        if_vlan_vlan_input_hook.unset();
        kmem_free(vlan_hash, VLAN_HASH_SIZE * sizeof vlan_hash[0]);
        if_clone_detach(&vlan_cloner);
        psref_class_destroy(ifvm_psref_class);
        pserialize_destroy(vlan_psz);
        mutex_destroy(&vlan_hash_lock);
        return 0;
    default:
        return ENOTTY;
    }
}

// Everything starts with the module.
void vlanattach(int) {}
