// gif: the tunnel interface itself. Creation and destruction, the configuration requests, the output path
// down to the outer family's routine (netinet/in_gif.cpp, netinet6/in6_gif.cpp) and the common input path.
#include "net/if_gif.h"

#include "abi/in.h"
#include "abi/in6.h"
#include "abi/sockio.h"
#include "arch/mips/intr.h"
#include "kern/alloc/kmem.h"
#include "kern/log/printf.h"
#include "kern/module/module.h"
#include "kern/socket/domain.h"
#include "kern/socket/mbuf.h"
#include "kern/sync/pserialize.h"
#include "kern/sysctl/sysctl.h"
#include "lib/atomic.h"
#include "lib/string.h"
#include "net/bpf.h"
#include "net/pktqueue.h"
#include "netinet/in_gif.h"
#include "netinet/ip_encap.h"
#include "netinet/ip_var.h"
#include "netinet6/in6_gif.h"
#include "netinet6/ip6_var.h"

// Implements a tunnel interface whose addresses, outer-family handle and output routine live in
// one variant object, replaced as a whole and never edited once published. Configuration requests
// build a new variant, register it with the outer family, swap it in, wait for readers of the old
// one, then detach and free that. Outgoing packets pass from gif_output, which prepends the inner
// family as a 32-bit word, through gif_transmit, which strips it, to the variant's output routine.
// Decapsulated packets enter through gif_input and join the IPv4 or IPv6 input queue. Variant
// changes are serialized by the encapsulation lock, then the interface's gif_lock.
int ip6_gif_hlim = 30;
int ip6_gif_pmtu = GIF_PMTU_MINMTU;
psref_class* gv_psref_class;
static pktq_rps_hash_func_t gif_pktq_rps_hash_p;
static sysctllog* gif_sysctl;

constexpr int GIF_NESTING_LIMIT = 1; // a packet may pass through two gif interfaces
// Length of the address family word that precedes the packet between gif_output and gif_transmit;
// it is also the link header length given to the packet taps.
constexpr size_t GIF_FAMILY_WORD = sizeof(uint32_t);
constexpr size_t RPS_HASH_NAME_SIZE = 32;
constexpr uint8_t IFT_GENERIC_TUNNEL = 0xf0;
constexpr uint8_t IPV6CTL_GIFHLIM = 19;
constexpr uint8_t IPV6CTL_GIFPMTU = 45;

// The lock guards the list alone, not the variants its members point to. gif_set_tunnel takes it
// innermost, after the encapsulation lock and gif_lock, so code holding it must not go on to take
// either of those.
static constinit struct {
    mutex lock{};
    list<gif_softc, &gif_softc::gif_list> all;
} gif_softcs;

static int gif_clone_create(if_clone* cloner, int unit);
static int gif_clone_destroy(ifnet* ifp);

static if_clone gif_cloner = {
    .ifc_name = "gif",
    .ifc_create = gif_clone_create,
    .ifc_destroy = gif_clone_destroy,
};

static gif_softc* gif_of(ifnet* ifp) { return static_cast<gif_softc*>(ifp->if_softc); }

// The pointer is loaded and the reference taken inside one read section. Without it,
// gif_update_variant could finish waiting between the two steps and the variant would be freed
// before it was counted. After the section ends, the reference alone keeps the variant alive, so
// the caller must give it back with the same `ref`.
gif_variant* gif_getref_variant(gif_softc* sc, psref* ref)
{
    pserialize_read_guard reading;
    gif_variant* var = sc->gif_var;
    psref_acquire(ref, &var->gv_psref, gv_psref_class);
    return var;
}

void gif_putref_variant(gif_variant* var, psref* ref) { psref_release(ref, &var->gv_psref, gv_psref_class); }

static gif_variant* new_variant(gif_softc* sc)
{
    auto* var = kmem_new<gif_variant>();
    var->gv_softc = sc;
    return var;
}

// Accepts a half-filled or empty variant, since either address may be null. Nothing here waits for
// users: the variant must either never have been published or have been through
// psref_target_destroy.
static void free_variant(gif_variant* var)
{
    if (var->gv_psrc)
        sockaddr_free(var->gv_psrc);
    if (var->gv_pdst)
        sockaddr_free(var->gv_pdst);
    kmem_delete(var);
}

// Publishes the new variant and waits until nobody uses the old one, which the caller then frees.
static void gif_update_variant(gif_softc* sc, gif_variant* fresh)
{
    // Both callers hold gif_lock, so the pointer can't change between this load and the store
    // below.
    gif_variant* old = sc->gif_var;
    // Makes the variant's fields visible before the pointer to it; otherwise a reader on another
    // CPU could follow the new pointer to stale contents.
    membar_producer();
    sc->gif_var = fresh;
    // Two waits are needed, in this order. The first outlasts readers that loaded the old pointer
    // but have not yet taken a reference; the second outlasts the references themselves. Reversed,
    // a late reader could acquire a target already destroyed.
    pserialize_perform(sc->gif_psz);
    psref_target_destroy(&old->gv_psref, gv_psref_class);
    // The interface counts as running only with both ends set, so publishing the empty variant of
    // a deletion clears the flag.
    if (fresh->gv_psrc && fresh->gv_pdst)
        sc->gif_if.if_flags |= IFF_RUNNING;
    else
        sc->gif_if.if_flags &= ~IFF_RUNNING;
}

// The source's family alone picks the routine; check_pair has already made sure that the
// destination's family is the same.
static int gif_encap_attach(gif_variant* var)
{
    if (var->gv_psrc == nullptr)
        return EINVAL;
    switch (var->gv_psrc->sa_family) {
    case AF_INET:
        return in_gif_attach(var);
    case AF_INET6:
        return in6_gif_attach(var);
    default:
        return EINVAL;
    }
}

// An unconfigured variant was never attached and is passed over, which is what happens to the old
// variant when a tunnel is set for the first time.
static void gif_encap_detach(gif_variant* var)
{
    if (var == nullptr || var->gv_psrc == nullptr)
        return;
    if (var->gv_psrc->sa_family == AF_INET)
        (void)in_gif_detach(var);
    else if (var->gv_psrc->sa_family == AF_INET6)
        (void)in6_gif_detach(var);
}

// Direction matters: a tunnel from A to B does not match one from B to A. An unconfigured variant
// matches nothing.
static bool same_pair(const gif_variant* var, const sockaddr* src, const sockaddr* dst)
{
    return var->gv_psrc && var->gv_pdst && sockaddr_cmp(var->gv_psrc, src) == 0 &&
           sockaddr_cmp(var->gv_pdst, dst) == 0;
}

// Holds the encapsulation configuration lock for a scope.
struct encap_lock_scope : noncopyable {
    // Result of the attempt to take the lock. It must be tested before any protected work, because
    // the scope is entered even when the lock was not obtained; the destructor unlocks only when
    // this is zero.
    int error;
    encap_lock_scope() : error(encap_lock_enter()) {}
    ~encap_lock_scope()
    {
        if (error == 0)
            encap_lock_exit();
    }
};

// Everything that can fail happens before the swap, so an error leaves the old tunnel in use. Up
// to that point the new variant is private and can be freed directly.
static int gif_set_tunnel(ifnet* ifp, const sockaddr* src, const sockaddr* dst)
{
    gif_softc* sc = gif_of(ifp);
    encap_lock_scope locked;
    TRY(locked.error);

    gif_variant* fresh = new_variant(sc);
    fresh->gv_psrc = sockaddr_dup(src, KM_SLEEP);
    fresh->gv_pdst = sockaddr_dup(dst, KM_SLEEP);
    gif_variant* old;
    {
        mutex_guard held(sc->gif_lock);
        old = sc->gif_var;
        // Setting the pair the interface already has succeeds without a swap, so the variant in
        // use and its registration stay as they are.
        if (same_pair(old, src, dst)) {
            free_variant(fresh);
            if_link_state_change(ifp, LINK_STATE_UP);
            return 0;
        }
        {
            // Two interfaces may not share one address pair. Reading another interface's variant
            // without its gif_lock works because replacements need the encapsulation lock, held
            // here, and destruction unlinks the interface under this list lock before freeing its
            // variant.
            mutex_guard listed(gif_softcs.lock);
            for (gif_softc* other : gif_softcs.all)
                if (other != sc && same_pair(other->gif_var, src, dst)) {
                    free_variant(fresh);
                    return EADDRNOTAVAIL;
                }
        }
        fresh->gv_output = old->gv_output;
        if (const int error = gif_encap_attach(fresh)) {
            free_variant(fresh);
            return error;
        }
        // Initialized only once the attach has succeeded, so the error paths above have no
        // reference target to destroy, and before publication, since readers may acquire it at
        // once.
        psref_target_init(&fresh->gv_psref, gv_psref_class);
        gif_update_variant(sc, fresh);
    }
    // The new handle is in the table before the old one leaves it.
    gif_encap_detach(old);
    // Must follow the detach, which still reads the old source address to choose the family.
    free_variant(old);
    if_link_state_change(ifp, LINK_STATE_UP);
    return 0;
}

// The error of an interrupted wait for the configuration lock, with nothing deleted.
static int gif_delete_tunnel(ifnet* ifp)
{
    gif_softc* sc = gif_of(ifp);
    encap_lock_scope locked;
    TRY(locked.error);
    gif_variant* old;
    {
        mutex_guard held(sc->gif_lock);
        old = sc->gif_var;
        // Deleting a tunnel that is not configured counts as success, which lets gif_clone_destroy
        // call this unconditionally.
        if (old->gv_psrc == nullptr || old->gv_pdst == nullptr)
            return 0;
        // An empty variant takes the old one's place rather than a null pointer, so
        // gif_getref_variant needs no null check.
        gif_variant* fresh = new_variant(sc);
        psref_target_init(&fresh->gv_psref, gv_psref_class);
        gif_update_variant(sc, fresh);
    }
    gif_encap_detach(old);
    free_variant(old);
    return 0;
}

// The checks that the three set requests share, in their order.
static int check_pair(ioctl_word command, const sockaddr* src, const sockaddr* dst)
{
    if (src->sa_family != dst->sa_family)
        return EINVAL;
    if (src->sa_family == AF_INET &&
        (src->sa_len != sizeof(sockaddr_in) || dst->sa_len != sizeof(sockaddr_in)))
        return EINVAL;
    if (src->sa_family == AF_INET6 &&
        (src->sa_len != sizeof(sockaddr_in6) || dst->sa_len != sizeof(sockaddr_in6)))
        return EINVAL;
    if (src->sa_family == AF_INET6 && command == SIOCSIFPHYADDR)
        return EAFNOSUPPORT;
    if (src->sa_family != AF_INET && src->sa_family != AF_INET6)
        return EAFNOSUPPORT;
    if (command == SIOCSIFPHYADDR_IN6 && src->sa_family != AF_INET6)
        return EAFNOSUPPORT;
    return 0;
}

// Copies one tunnel address out into a field of `room` bytes.
static int copy_address(void* field, size_t room, const sockaddr* sa)
{
    if (sa == nullptr)
        return EADDRNOTAVAIL;
    // An IPv6 address of 28 bytes does not fit the 16-byte sockaddr of SIOCGIFPSRCADDR and gives
    // EINVAL, while a 16-byte IPv4 address fits the larger field of the IPv6 requests. Bytes past
    // sa_len are left as they were.
    if (sa->sa_len > room)
        return EINVAL;
    memcpy(field, sa, sa->sa_len);
    return 0;
}

static int gif_ioctl(ifnet* ifp, ioctl_word command, void* data)
{
    gif_softc* sc = gif_of(ifp);
    // The real type of `data` depends on the command; this view holds only for the requests that
    // carry an ifreq, and the other cases cast `data` again.
    auto* ifr = static_cast<ifreq*>(data);
    switch (command) {
    case SIOCINITIFADDR: {
        auto* ifa = static_cast<ifaddr*>(data);
        ifp->if_flags |= IFF_UP;
        ifa->ifa_rtrequest = p2p_rtrequest;
        return 0;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        // Only the family is checked; no multicast filter is kept for the tunnel.
        const int family = ifreq_getaddr(command, ifr)->sa_family;
        return family == AF_INET || family == AF_INET6 ? 0 : EAFNOSUPPORT;
    }
    case SIOCSIFMTU: {
        const int32_t mtu = ifr->ifr_ifru.ifru_mtu;
        // The casts keep the comparison signed, so a negative MTU falls below the minimum instead
        // of turning into a large unsigned number.
        if (mtu < int32_t(GIF_MTU_MIN) || mtu > int32_t(GIF_MTU_MAX))
            return EINVAL;
        const int error = ifioctl_common(ifp, command, data);
        // ENETRESET means the change was accepted and the hardware should be reprogrammed; a
        // tunnel has none, so it becomes success.
        return error == ENETRESET ? 0 : error;
    }
    case SIOCSIFPHYADDR:
    case SIOCSIFPHYADDR_IN6:
    case SIOCSLIFPHYADDR: {
        const sockaddr *src, *dst;
        if (command == SIOCSIFPHYADDR) {
            const auto* request = static_cast<const ifaliasreq*>(data);
            src = &request->ifra_addr;
            dst = &request->ifra_dstaddr;
        } else if (command == SIOCSIFPHYADDR_IN6) {
            const auto* request = static_cast<const in6_addr_request*>(data);
            src = reinterpret_cast<const sockaddr*>(&request->ifra_addr);
            dst = reinterpret_cast<const sockaddr*>(&request->ifra_dstaddr);
        } else {
            const auto* request = static_cast<const laddr_request*>(data);
            src = reinterpret_cast<const sockaddr*>(&request->addr);
            dst = reinterpret_cast<const sockaddr*>(&request->dstaddr);
        }
        TRY(check_pair(command, src, dst));
        return gif_set_tunnel(ifp, src, dst);
    }
    case SIOCDIFPHYADDR:
        // A failed deletion returns here, leaving the link state alone because the tunnel is still
        // in place.
        TRY(gif_delete_tunnel(ifp));
        if_link_state_change(ifp, LINK_STATE_DOWN);
        return 0;
    case SIOCGIFPSRCADDR:
    case SIOCGIFPDSTADDR: {
        gif_variant_ref held(sc);
        const sockaddr* sa = command == SIOCGIFPSRCADDR ? held.var->gv_psrc : held.var->gv_pdst;
        return copy_address(&ifr->ifr_ifru, sizeof(sockaddr), sa);
    }
    case SIOCGIFPSRCADDR_IN6:
    case SIOCGIFPDSTADDR_IN6: {
        gif_variant_ref held(sc);
        const sockaddr* sa = command == SIOCGIFPSRCADDR_IN6 ? held.var->gv_psrc : held.var->gv_pdst;
        return copy_address(&static_cast<in6_if_request*>(data)->ifr_ifru, sizeof(sockaddr_in6), sa);
    }
    case SIOCGLIFPHYADDR: {
        // One reference covers both copies, so source and destination come from the same variant
        // even if the tunnel is being changed meanwhile.
        gif_variant_ref held(sc);
        if (!held.configured())
            return EADDRNOTAVAIL;
        auto* request = static_cast<laddr_request*>(data);
        TRY(copy_address(&request->addr, sizeof request->addr, held.var->gv_psrc));
        return copy_address(&request->dstaddr, sizeof request->dstaddr, held.var->gv_pdst);
    }
    default:
        return ifioctl_common(ifp, command, data);
    }
}

// Expects the family word at the front of the packet and consumes the packet on success and on
// failure alike, except that a null packet is refused with EINVAL.
static int gif_transmit(ifnet* ifp, mbuf* m0)
{
    if (m0 == nullptr)
        return EINVAL;
    mbuf_chain m(m0);
    gif_variant_ref held(gif_of(ifp));
    // The word may be split across buffers, so it is made contiguous first. m_pullup frees the
    // chain when it fails, hence the release of ownership before the call.
    if (m->len < int(GIF_FAMILY_WORD) && !(*m.out() = m_pullup(m.release(), GIF_FAMILY_WORD))) {
        if_statinc(ifp, if_oerrors);
        return ENOBUFS;
    }
    uint32_t family;
    memcpy(&family, m->data, sizeof family);
    // The taps run before the word is stripped, since they were attached with a DLT_NULL header of
    // that size.
    bpf_mtap(ifp, m, BPF_TAP_OUT);
    m_adj(m, GIF_FAMILY_WORD);
    // gif_output dropped its reference before the packet got here, so the tunnel may have been
    // deleted in between; the check is made again on the variant now held.
    if (held.var->gv_output == nullptr) {
        if_statinc(ifp, if_oerrors);
        return ENETDOWN;
    }
    // Read before the output routine takes the packet, and after the word is gone: a 1500-byte
    // packet travels here as 1504 bytes and is counted as 1500.
    const int length = m->pkthdr.len;
    const int error = held.var->gv_output(held.var, int(family), m.release());
    if (error == 0)
        if_statadd2(ifp, if_opackets, 1, if_obytes, uint64_t(length));
    else
        if_statinc(ifp, if_oerrors);
    return error;
}

// Empties the send queue. Errors can be ignored because gif_transmit has by then consumed the
// packet and counted the failure.
static void gif_start(ifnet* ifp)
{
    while (mbuf* m = ifq_dequeue(&ifp->if_snd))
        (void)gif_transmit(ifp, m);
}

// Checks nesting, the up flag and the configuration before touching the packet. Early returns free
// it through the mbuf_chain that owns it.
static int gif_output(ifnet* ifp, mbuf* m0, const sockaddr* dst, const rtentry*)
{
    mbuf_chain m(m0);
    if (const int error = if_tunnel_check_nesting(ifp, m, GIF_NESTING_LIMIT)) {
        if_statinc(ifp, if_oerrors);
        return error;
    }
    if (!(ifp->if_flags & IFF_UP))
        return ENETDOWN;
    {
        // Held just for this test, not across the transmit, which takes its own reference.
        gif_variant_ref held(gif_of(ifp));
        if (!held.configured())
            return ENETDOWN;
    }
    // These flags describe how the inner packet was addressed; the outer packet goes to the
    // tunnel's single far end.
    m->flags &= ~(MF_BCAST | MF_MCAST);
    if (!(*m.out() = mbuf_prepend_fast(m.release(), GIF_FAMILY_WORD, MB_DONTWAIT)))
        return ENOBUFS;
    // Widened to 32 bits in host byte order, the form DLT_NULL uses and gif_transmit reads back.
    // It is the inner packet's family, which may differ from the tunnel's outer one.
    const uint32_t family = dst->sa_family;
    memcpy(m->data, &family, sizeof family);
    m->pkthdr.csum_flags = 0;
    m->pkthdr.csum_data = 0;
    const int error = if_transmit_lock(ifp, m.release());
    if (error)
        if_statinc(ifp, if_oerrors);
    return error;
}

// Takes ownership of the packet in every case. `family` is that of the inner packet, with the
// outer header already removed.
void gif_input(mbuf* m, int family, ifnet* ifp)
{
    if (ifp == nullptr) {
        m_freem(m);
        return;
    }
    // From here on the packet counts as received on the tunnel, not on the interface that brought
    // the outer packet.
    m->pkthdr.rcvif = ifp->if_index;
    bpf_mtap_af(ifp, uint32_t(family), m, BPF_TAP_IN);
    // The taps have already seen the packet, so one of another family shows up in a capture
    // although it is dropped here uncounted.
    pktqueue* queue = family == AF_INET ? ip_pktq : family == AF_INET6 ? ip6_pktq : nullptr;
    if (queue == nullptr) {
        m_freem(m);
        return;
    }
    // Saved first because a queued packet belongs to the queue and may be gone before the
    // statistics are updated. A refused packet still belongs to this function and is freed below.
    const int length = m->pkthdr.len;
    if (!pktq_enqueue(queue, m, pktq_rps_hash(&gif_pktq_rps_hash_p, m))) {
        m_freem(m);
        return;
    }
    if_statadd2(ifp, if_ipackets, 1, if_ibytes, uint64_t(length));
}

// net.interfaces.<name>.pmtu: -1 follows the global setting.
static int sysctl_gif_pmtu(const sysctl_request& rq)
{
    auto* sc = static_cast<gif_softc*>(rq.node->sysctl_data);
    // The exchange works on a copy, so a rejected value never reaches the packet path.
    int value = sc->gif_pmtu;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    if (value != GIF_PMTU_SYSDEFAULT && value != GIF_PMTU_MINMTU && value != GIF_PMTU_OUTERMTU)
        return EINVAL;
    sc->gif_pmtu = value;
    return 0;
}

static int sysctl_ip6_gif_pmtu(const sysctl_request& rq)
{
    int value = ip6_gif_pmtu;
    TRY(sysctl_exchange(rq, &value));
    if (!rq.is_write())
        return 0;
    // Unlike the per-interface setting, GIF_PMTU_SYSDEFAULT is refused: this is the global value
    // that it refers to.
    if (value != GIF_PMTU_MINMTU && value != GIF_PMTU_OUTERMTU)
        return EINVAL;
    ip6_gif_pmtu = value;
    return 0;
}

static int gif_clone_create(if_clone*, int unit)
{
    auto* sc = kmem_new<gif_softc>();
    ifnet* ifp = &sc->gif_if;
    if_initname(ifp, gif_cloner.ifc_name, unit);
    ifp->if_softc = sc;
    ifp->if_type = IFT_GENERIC_TUNNEL;
    ifp->if_addrlen = 0;
    ifp->if_hdrlen = 0;
    ifp->if_mtu = GIF_MTU;
    ifp->if_flags = IFF_POINTOPOINT | IFF_MULTICAST;
    ifp->if_extflags = IFEF_MPSAFE;
    ifp->if_output = gif_output;
    ifp->if_start = gif_start;
    ifp->if_transmit = gif_transmit;
    ifp->if_ioctl = gif_ioctl;
    ifp->if_snd.ifq_maxlen = ifqmaxlen;
    ifp->if_dlt = DLT_NULL;
    if_initialize(ifp);
    ifp->if_link_state = LINK_STATE_DOWN;
    if_alloc_sadl(ifp);
    bpf_attach(ifp, DLT_NULL, GIF_FAMILY_WORD);
    if_register(ifp);

    sc->gif_pmtu = GIF_PMTU_SYSDEFAULT;
    const auto node = sysctl_dir(&ifp->if_sysctl_log, {CTL_NET})
                          .node("interfaces", "Per-interface controls")
                          .node(ifp->if_xname, "Interface controls")
                          .leaf(SYSCTL_TYPE_INT, "pmtu", "Path MTU setting for this gif tunnel", sc, 0,
                                {.flags = SYSCTL_F_READWRITE, .handler = sysctl_gif_pmtu});
    // A missing sysctl node is only logged; the interface is still created and keeps the default
    // path MTU setting.
    if (node.error())
        log(LOG_WARNING, "%s: could not attach sysctl node pmtu\n", ifp->if_xname);

    // The interface starts with an empty variant, so the first gif_set_tunnel has an old one to
    // replace like any later call.
    sc->gif_var = new_variant(sc);
    psref_target_init(&sc->gif_var->gv_psref, gv_psref_class);
    mutex_init(&sc->gif_lock, MUTEX_DEFAULT, IPL_NONE);
    sc->gif_psz = pserialize_create();
    sc->gif_ro_percpu = if_tunnel_alloc_ro_percpu();
    // Listed last, so that the search for duplicate pairs in gif_set_tunnel meets only interfaces
    // that already have a variant.
    mutex_guard listed(gif_softcs.lock);
    gif_softcs.all.push_front(sc);
    return 0;
}

static int gif_clone_destroy(ifnet* ifp)
{
    gif_softc* sc = gif_of(ifp);
    // Comes first because it is the one step that can fail: an interrupted wait for the lock
    // returns with the interface whole and still listed.
    TRY(gif_delete_tunnel(ifp));
    {
        mutex_guard listed(gif_softcs.lock);
        gif_softcs.all.remove(sc);
    }
    bpf_detach(ifp);
    if_detach(ifp);
    if_tunnel_free_ro_percpu(sc->gif_ro_percpu);
    pserialize_destroy(sc->gif_psz);
    mutex_destroy(&sc->gif_lock);
    // This is the empty variant that the deletion left in place, or the one from creation if no
    // tunnel was ever set.
    psref_target_destroy(&sc->gif_var->gv_psref, gv_psref_class);
    free_variant(sc->gif_var);
    kmem_delete(sc);
    return 0;
}

// Every node is recorded in the gif_sysctl log, so the single teardown at module unload removes
// them all.
static void gif_sysctl_setup()
{
    const auto ip6 = sysctl_dir(&gif_sysctl, {CTL_NET})
                         .node("inet6", "PF_INET6 related settings", {.number = AF_INET6})
                         .node("ip6", "IPv6 related settings", {.number = IPPROTO_IPV6});
    ip6.value("gifhlim", "Default hop limit for a gif tunnel datagram", &ip6_gif_hlim,
              {.number = IPV6CTL_GIFHLIM, .flags = SYSCTL_F_READWRITE});
    ip6.leaf(SYSCTL_TYPE_INT, "gifpmtu", "Default Path MTU setting for gif tunnels", nullptr, 0,
             {IPV6CTL_GIFPMTU, SYSCTL_F_READWRITE, sysctl_ip6_gif_pmtu});
    sysctl_dir(&gif_sysctl, {CTL_NET})
        .node("gif", "gif global control")
        .leaf(SYSCTL_TYPE_STRING, "rps_hash", "Interface rps hash function control", &gif_pktq_rps_hash_p,
              RPS_HASH_NAME_SIZE, {.flags = SYSCTL_F_READWRITE, .handler = sysctl_pktq_rps_hash_handler});
}

MODULE(MODULE_CLASS_DRIVER, if_gif, "ip_ecn");

static int if_gif_modcmd(module_cmd command, void*)
{
    switch (command) {
    case MODULE_CMD_INIT:
        mutex_init(&gif_softcs.lock, MUTEX_DEFAULT, IPL_NONE);
        if_clone_attach(&gif_cloner);
        gv_psref_class = psref_class_create("gifvar", IPL_SOFTNET);
        gif_pktq_rps_hash_p = pktq_rps_hash_default;
        gif_sysctl_setup();
        return 0;
    case MODULE_CMD_FINI: {
        {
            mutex_guard listed(gif_softcs.lock);
            // Refuses to unload while an interface exists, before anything is torn down, so the
            // module goes on working after EBUSY.
            if (!gif_softcs.all.empty())
                return EBUSY;
        }
        psref_class_destroy(gv_psref_class);
        if_clone_detach(&gif_cloner);
        sysctl_teardown(&gif_sysctl);
        mutex_destroy(&gif_softcs.lock);
        return 0;
    }
    default:
        return ENOTTY;
    }
}

// Everything starts with the module.
void gifattach(int) {}
